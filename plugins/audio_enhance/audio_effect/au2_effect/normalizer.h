// Loudness normaliser and its mix stage. The normaliser starts every stream
// at +20 dB, lowers the gain (never below 0 dB, never raising it again) when a
// raised 512-frame block would pass full scale, applies it through the mix
// stage and limits the result once more.
#pragma once

#include "peak_limiter.h"
#include "zel_export.h"

struct MixState {
    float gainDb;
    int gainInitialised;
    PeakLimiter limiters[8];
    int channels;
};

ZEL_EXPORT void* zel_CreateNormalizer(int channels, int sampleRate);
// Takes frames x channels interleaved samples (channels 1..20), writes as
// many; returns frames x channels, or -1 for a null handle or a channel count
// outside 1..20.
ZEL_EXPORT int zel_ProcessNormalizer(void* handle, short* input, short* output, int frames, int channels);
ZEL_EXPORT void zel_ReleaseNormalizer(void* handle);

ZEL_EXPORT int zel_CreateMix(MixState** state);
ZEL_EXPORT int zel_InitMix(MixState* state, int channels, int perSample, float thresholdFactor);
ZEL_EXPORT int zel_MixProcess(MixState* state, const short* const* inputs, const float* gains, int gainsInDb,
                              int inputCount, int count, short* output);
ZEL_EXPORT int zel_MixTwo(MixState* state, const short* a, const short* b, int count, short* output);
ZEL_EXPORT int zel_MixGain(MixState* state, const short* input, int count, short* output, float gain);
ZEL_EXPORT int zel_MixGainDb(MixState* state, const short* input, int count, short* output, float gainDb);
ZEL_EXPORT float zel_NormalizeStep(MixState* state, const short* input, int count, short* output, float startGainDb);
ZEL_EXPORT int zel_ReleaseMix(MixState* state);
