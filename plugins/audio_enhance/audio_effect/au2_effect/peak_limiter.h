// The effect library's peak limiter: samples on the int16 scale in, samples of
// magnitude at most the threshold out. Block-peak mode judges every sample by
// the call's largest magnitude (no delay); per-sample mode judges each sample
// over a 64-sample window and delays the output by 63 samples.
#pragma once

#include <cstdint>

#include "zel_export.h"

struct PeakLimiter {
    float idleTarget;
    float gain;
    float smoothed;
    float delay[256];
    float tree[512];
    int32_t writeIndex;
    int32_t limiting;
    int32_t treeDepth;
    int32_t treeLeaves;
    int32_t indexMask;
    float threshold;
    int32_t perSample;
};

constexpr float kLimiterThreshold = 32440.32f;

ZEL_EXPORT int zel_CreateLimiter(PeakLimiter** state);
ZEL_EXPORT int zel_InitLimiter(PeakLimiter* state);
// 1 when any sample exceeded the threshold, 0 when none did or count < 1,
// -1 for a null state. Input and output may be the same array.
ZEL_EXPORT int zel_ProcessLimiter(PeakLimiter* state, const float* input, int count, float* output);
ZEL_EXPORT int zel_ReleaseLimiter(PeakLimiter* state);
// As zel_InitLimiter, leaving threshold and mode to the caller.
ZEL_EXPORT int zel_InitLimiterFloat(PeakLimiter* state);
ZEL_EXPORT int zel_ProcessLimiterFloat(PeakLimiter* state, const float* input, int count, float* output);
