// One-dimensional convolution layers of the neural spectrum codec, on
// channel-major tensors (element (c, t) of a C x L tensor at c * L + t).
#ifndef ORVIA_AV3A_AVS3_NN_H
#define ORVIA_AV3A_AVS3_NN_H

#include <stdint.h>
#include <stdio.h>

#include "avs3_types.h"
#include "avs3_vector.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { CNN_FORWARD = 0, CNN_TRANSPOSED = 1 };
enum { ACT_RELU = 0, ACT_LINEAR = 1, ACT_GDN = 4, ACT_IGDN = 5 };

// Bounds on what a model file may ask a layer to allocate.
#define CNN_MAX_CHANNELS 1024
#define CNN_MAX_KERNEL 64
#define CNN_MAX_LENGTH 8192
#define CNN_MAX_ELEMENTS (1 << 22)

typedef struct GdnActFuncStruct {
    float* beta;   // C
    float* gamma;  // C x C, row i: the weights of every input channel for channel i
    int32_t channels;  // C, as read by InitGdnParam (0: nothing read)
    float* squares;   // L x C scratch, position-major
    float* products;  // L x C scratch
    int32_t scratchElements;  // capacity of each scratch array
} GdnActFuncStruct;

typedef struct CnnLayer {
    int16_t layerType;
    int16_t inChannels;
    int16_t outChannels;
    int16_t kernelSize;
    int16_t useBias;
    int16_t stride;
    int32_t paddingType;
    float* weights;  // K x A x B as stored in the file
    float* bias;
    int32_t activation;
    GdnActFuncStruct* gdnParam;
    int16_t inLength;
    int16_t outLength;
    float* output;
    // Runtime buffers, sized at load.
    float* padded;
    float* upsampled;
    float* patches;
    float* patchesOdd;
    float* matrix;     // M, or E for stride-2 transposed layers
    float* matrixOdd;  // D
    float* yEven;
    float* yOdd;
} CnnLayer;

// Reads one layer section from the model file and prepares the layer for
// an input of inLength. Returns 0, or -1 (layer left empty) for a section
// that is short, a padding type other than same padding, a kernel, stride,
// channel count or length outside what the computations and the bounds
// above allow, or a shape whose padding would be negative.
AVS3_EXPORT int16_t InitCnnLayer(FILE* modelFile, CnnLayer* layer, int16_t layerType, int16_t inLength);
AVS3_EXPORT int16_t CnnMallocRuntimeBuffer(CnnLayer* layer);
AVS3_EXPORT void CnnFreeRuntimeBuffer(CnnLayer* layer);
AVS3_EXPORT int16_t DestroyCnnLayer(CnnLayer* layer);
// Sets every field of param, then reads beta and gamma of `channels`
// channels. Returns 0, or -1 for a channel count outside 1..CNN_MAX_CHANNELS,
// a short read or no memory; param can be given to DestroyGdnParam either way.
AVS3_EXPORT int16_t InitGdnParam(FILE* modelFile, GdnActFuncStruct* param, int16_t channels);
AVS3_EXPORT int16_t DestroyGdnParam(GdnActFuncStruct* param);

AVS3_EXPORT void Conv1D(CnnLayer* layer, const float* input);
AVS3_EXPORT void Conv1DTranspose(CnnLayer* layer, const float* input);
AVS3_EXPORT void Conv1DTranspose2Part(CnnLayer* layer, const float* input);

AVS3_EXPORT void ApplyReluActFuncVec(const float* in, uint16_t n, float* out);
AVS3_EXPORT void ApplyLinearActFuncVec(const float* in, uint16_t n, float* out);
AVS3_EXPORT void ApplySigmoidActFuncVec(const float* in, uint16_t n, float* out);
AVS3_EXPORT void ApplyTanhActFuncVec(const float* in, uint16_t n, float* out);
AVS3_EXPORT void ApplyReluActFunc2D(float** in, int16_t rows, int16_t cols, float** out);
AVS3_EXPORT void ApplyLinearActFunc2D(float** in, int16_t rows, int16_t cols, float** out);
AVS3_EXPORT void ApplySigmoidActFunc2D(float** in, int16_t rows, int16_t cols, float** out);
AVS3_EXPORT void ApplyTanhActFunc2D(float** in, int16_t rows, int16_t cols, float** out);
// Normalise a C x L tensor; output must already hold the values (the layers
// pass their output as both). The scratch arrays are those sized at load, or
// grown here to C x L when the parameter has smaller ones (a parameter built
// by InitGdnParam alone has none). Returns 0, or -1 with output untouched
// when channels is not the parameter's channel count or the scratch cannot
// be allocated.
AVS3_EXPORT int16_t ApplyGdnActFunc(GdnActFuncStruct* param, const float* input, uint16_t length, uint16_t channels,
                                    float* output);
AVS3_EXPORT int16_t ApplyIgdnActFunc(GdnActFuncStruct* param, const float* input, uint16_t length, uint16_t channels,
                                     float* output);

#ifdef __cplusplus
}
#endif

#endif
