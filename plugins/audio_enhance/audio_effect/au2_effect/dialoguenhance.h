// Dialogue enhancement: raises what is common to both channels of a stereo
// signal, by an amount that grows while that common part changes more from
// frame to frame than the difference part. Short-time Fourier processing with
// a sine window, hop N/4, overlap-add, a fixed 1/1.5 output scale and the
// peak limiter; 16-bit stereo in and out behind two sample rings.
#pragma once

#include <cstddef>

#include "zel_export.h"

struct AVTXContext;
struct PeakLimiter;
struct SampleRing;

struct DialogueEnhanceHandle {
    int channels;
    int sampleRate;
    double base;
    double boost;
    double voice;
    int N;
    int hop;
    float* window;
    float *inLeft, *inRight;
    float *olaLeft, *olaRight;
    float *winLeft, *winRight;
    float *specLeft, *specRight;  // N/2 + 1 complex; also the inverse transforms' output (N floats)
    float *prevSpecLeft, *prevSpecRight;
    float *center, *prevCenter;
    float *outSpecLeft, *outSpecRight;
    float presence;
    AVTXContext *forwardLeft, *forwardRight, *inverseLeft, *inverseRight;
    void (*forwardLeftFn)(AVTXContext*, void*, void*, ptrdiff_t);
    void (*forwardRightFn)(AVTXContext*, void*, void*, ptrdiff_t);
    void (*inverseLeftFn)(AVTXContext*, void*, void*, ptrdiff_t);
    void (*inverseRightFn)(AVTXContext*, void*, void*, ptrdiff_t);
    PeakLimiter* peakLimiter;
    float* inBlock;   // 2 x hop interleaved values
    float* outBlock;  // 2 x hop interleaved values
    short* blockSamples;
    SampleRing* inRing;
    SampleRing* outRing;
};

// N is 2048 up to 50000 Hz, 4096 up to 100000 Hz, 8192 above. Each step takes
// and gives hop = N/4 frames (512 at the rates the filter uses).
ZEL_EXPORT void* zel_CreateDialoguEnhance(int channels, int sampleRate, double base, double boost, double voice);
// Returns 2 x frames, or -1 for a null handle or frames < 0.
ZEL_EXPORT int zel_ProcessDialoguEnhance(void* handle, short* input, short* output, int frames, int sampleRate);
ZEL_EXPORT void zel_ReleaseDialoguEnhance(void* handle);
