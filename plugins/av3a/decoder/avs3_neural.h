// The neural spectrum codec: main and hyper codecs read from the model file,
// and the decoding of a channel's quantised latent into its spectrum.
#ifndef ORVIA_AV3A_AVS3_NEURAL_H
#define ORVIA_AV3A_AVS3_NEURAL_H

#include <stdint.h>
#include <stdio.h>

#include "avs3_types.h"
#include "avs3_nn.h"
#include "avs3_range_coder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NEURAL_MAX_LAYERS 10
#define NEURAL_QC_BYTES 1024
// The main synthesis output: 1024 positions of one or two channels.
#define NEURAL_OUTPUT_FLOATS (2 * AVS3_FRAME_LENGTH)

typedef struct CnnLayerList {
    int16_t numLayers;
    CnnLayer* layers[NEURAL_MAX_LAYERS];
} CnnLayerList;

typedef struct Quantizer {
    int16_t numChannels;
    float* medians;
} Quantizer;

typedef struct NeuralCodec {
    int16_t inputLength;
    int16_t latentLength;
    int16_t latentChannels;
    CnnLayerList* analysisLayers;
    CnnLayerList* synthesisLayers;
    Quantizer* quantizer;
    RangeCoderConfig* rangeCoder;
    int16_t numScales;
    float* scaleTable;
    // Per-call work arrays, sized at load: latentLength x latentChannels each.
    int16_t* cdfIndex;
    int32_t* symbols;
    float* latent;
    // A second channel's CDF numbers and symbols while two are decoded at once.
    int16_t* cdfIndexPair;
    int32_t* symbolsPair;
} NeuralCodec;

typedef struct NeuralQcData {
    uint8_t mainBytes[NEURAL_QC_BYTES];
    int16_t mainBytesLen;
    uint8_t hyperBytes[NEURAL_QC_BYTES];
    int16_t hyperBytesLen;
    float globalGain;
    int16_t gainMode;
    int16_t gainCode;
    float nfLevel[2];
    int16_t nfIndex[2];
} NeuralQcData;

// Reads the main codec (with its scale table, input length 1024) and, with
// withHyper, the hyper codec. Returns 0, or -1 for a model file that is
// short or malformed (layer counts outside 1 .. 10, layers the loader
// refuses, synthesis shapes that do not give what decoding needs, a scale
// table that is not ascending, a CDF section the range coder refuses); both
// references are then null.
AVS3_EXPORT int16_t InitNeuralCodec(FILE* modelFile, NeuralCodec** mainCodec, NeuralCodec** hyperCodec,
                                    int16_t withHyper);
AVS3_EXPORT int16_t InitModel(FILE* modelFile, NeuralCodec** codec, int16_t withScaleTable, int16_t inputLength);
AVS3_EXPORT int16_t DestroyNeuralCodec(NeuralCodec** mainCodec, NeuralCodec** hyperCodec);
AVS3_EXPORT void DestroyModel(NeuralCodec** codec);
AVS3_EXPORT int16_t InitQuantizer(FILE* modelFile, Quantizer* quantizer, int16_t numChannels);
AVS3_EXPORT int16_t DestroyQuantizer(Quantizer* quantizer);
// Encoder side: output(c, t) = floor(latent(c, t) + 0.5 - median(c)).
AVS3_EXPORT void LatentQuantize(const Quantizer* quantizer, const float* latent, int32_t* output, int16_t length,
                                int16_t channels);
AVS3_EXPORT int16_t LatentDequantize(const Quantizer* quantizer, const int32_t* input, float* output, int16_t length,
                                     int16_t channels);
AVS3_EXPORT int16_t InitNeuralQcData(NeuralQcData* data);
// The CDF of every main-latent value from the hyper codec's scales (channel
// c's at scales + c * length): the first entry of scaleTable at or above the
// scale, the last entry when none is (or the scale is not a number); written
// position-major, cdfIndex[t * channels + c]. The table must be ascending and
// free of NaN, as the model loader makes sure.
AVS3_EXPORT void LatentCdfIndices(const float* scaleTable, int16_t numScales, const float* scales, int16_t length,
                                  int16_t channels, int16_t* cdfIndex);
// Decodes the hyper latent and runs the hyper synthesis; returns the scales
// (the last hyper layer's output, channel-major, the main latent's shape).
AVS3_EXPORT const float* DecodeHyperLatent(NeuralCodec* hyperCodec, const uint8_t* bytes, int16_t length);
// output holds NEURAL_OUTPUT_FLOATS floats; the spectrum is output(2t).
AVS3_EXPORT int16_t MdctDequantDecodeHyper(NeuralCodec* mainCodec, NeuralCodec* hyperCodec, NeuralQcData* qc,
                                           float* output, int16_t codedBandwidth, int16_t windowGroupCount,
                                           const int16_t* windowGroupFlags, Avs3Random* random);
AVS3_EXPORT int16_t MdctDequantDecodeHyperLc(NeuralCodec* mainCodec, NeuralCodec* hyperCodec, NeuralQcData* qc,
                                             float* output, int16_t codedBandwidth, int16_t windowGroupCount,
                                             const int16_t* windowGroupFlags, Avs3Random* random);

// The work of MdctDequantDecodeHyper (lowComplexity 0) or
// MdctDequantDecodeHyperLc (1) for two channels, qc[0] and qc[1], both
// hyper strings decoded first, then both main strings: the same spectra, and
// the noise drawn from `random` for the first channel, then the second, as
// two calls draw it (internal: not among the plug-in's exports). Each output
// holds AVS3_FRAME_LENGTH floats, the spectrum itself: output[k][m] is what
// output(2m) of a call holds (0 where a low-complexity call leaves it).
int16_t MdctDequantDecodeHyperPair(int16_t lowComplexity, NeuralCodec* mainCodec, NeuralCodec* hyperCodec,
                                   NeuralQcData* const qc[2], float* const output[2], const int16_t codedBandwidth[2],
                                   const int16_t windowGroupCount[2], const int16_t* const windowGroupFlags[2],
                                   Avs3Random* random);

#ifdef __cplusplus
}
#endif

#endif
