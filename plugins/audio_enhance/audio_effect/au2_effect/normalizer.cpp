/*
 * Mixes 16-bit signals in float with optional gains, limits the sum per channel, and builds a
 * block normaliser on top. zel_MixProcess does the work for the small wrappers and for
 * zel_NormalizeStep, which applies a gain remembered in the mix state and lowers it when a peak
 * would pass full scale. The normaliser handle gathers samples in a ring, sends 512-frame blocks
 * through that step and a second limiter, and serves callers from an output ring. A mix state must
 * be created and then initialised before it can mix.
 */
#include "normalizer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug_utils.h"
#include "sample_ring.h"
#include "zel_log.h"

namespace {

constexpr int kNormalizerBlockFrames = 512;
constexpr int kMaxChannels = 20;
// 512 frames x 20 channels, the largest block zel_ProcessNormalizer admits.
constexpr int kBlockValues = 10240;

// The four block buffers take 122880 bytes, so they sit in the heap handle and not on the stack.
struct NormalizerHandle {
    int channels;
    int sampleRate;
    MixState* mix;
    PeakLimiter* peakLimiter;
    float inBlock[kBlockValues];
    float outBlock[kBlockValues];
    short block[kBlockValues];
    short mixed[kBlockValues];
    SampleRing inRing;
    SampleRing outRing;
};

}  // namespace

// The new state is uninitialised memory; zel_InitMix must run before any mixing.
int zel_CreateMix(MixState** state) {
    std::printf("mix Version: %s.\n", "88");
    if (state == nullptr) return -1;
    *state = static_cast<MixState*>(std::malloc(sizeof(MixState)));
    return *state ? 0 : -1;
}

int zel_InitMix(MixState* s, int channels, int perSample, float thresholdFactor) {
    if (s == nullptr) return -1;
    // zel_MixProcess has plane pointers for 8 channels, and it divides by this count, so it must
    // stay within 1..8.
    s->channels = channels < 1 ? 1 : (channels > 8 ? 8 : channels);
    for (PeakLimiter& l : s->limiters) {
        zel_InitLimiterFloat(&l);
        // Samples are mixed on the int16 scale, so a factor of 1 puts the threshold at 32440.32,
        // just under 32767. It is set after the limiter's init so that the init cannot replace it.
        l.threshold = static_cast<float>(static_cast<double>(thresholdFactor) * 32440.32);
        l.perSample = perSample;
    }
    s->gainDb = 0.f;
    s->gainInitialised = 0;
    return 0;
}

// count is the number of values over all channels, not frames. Returns 1 when a limiter reported
// non-zero (output is written all the same), and -1 or -2 when memory ran out and output is
// untouched. The inputs are read completely before output is written, so output may be one of
// them.
int zel_MixProcess(MixState* s, const short* const* inputs, const float* gains, int gainsInDb, int inputCount,
                   int count, short* output) {
    if (s == nullptr || count < 1) return 0;
    const int channels = s->channels;
    float* sum = static_cast<float*>(std::calloc(static_cast<size_t>(count), sizeof(float)));
    if (sum == nullptr) return -1;
    const int frames = count / channels;
    float* planes[8] = {};
    for (int c = 0; c < channels; ++c) {
        // malloc(0) may return null, which would look like a failure; frames is 0 when count is
        // below the channel count.
        planes[c] = static_cast<float*>(std::malloc(sizeof(float) * (frames > 0 ? frames : 1)));
        if (planes[c] == nullptr) {
            for (int k = 0; k < c; ++k) std::free(planes[k]);
            std::free(sum);
            return -2;
        }
    }
    for (int j = 0; j < inputCount; ++j) {
        const short* in = inputs[j];
        if (gains == nullptr) {
            for (int i = 0; i < count; ++i) sum[i] += in[i];
        } else if (gainsInDb) {
            // 20 dB gives a factor of 10, 0 dB a factor of 1.
            const float f = static_cast<float>(std::pow(10.0, static_cast<double>(gains[j] / 20)));
            for (int i = 0; i < count; ++i) sum[i] += in[i] * f;
        } else {
            for (int i = 0; i < count; ++i) sum[i] += gains[j] * in[i];
        }
    }
    dbg_DeinterleaveFloat(sum, count, planes, channels);
    int result = 0;
    for (int c = 0; c < channels; ++c)
        if (zel_ProcessLimiterFloat(&s->limiters[c], planes[c], frames, planes[c]) != 0) result = 1;
    dbg_InterleaveFloat(sum, count, planes, channels);
    for (int i = 0; i < count; ++i) output[i] = static_cast<short>(sum[i]);
    for (int c = 0; c < channels; ++c) std::free(planes[c]);
    std::free(sum);
    return result;
}

int zel_MixTwo(MixState* s, const short* a, const short* b, int count, short* output) {
    const short* inputs[2] = {a, b};
    return zel_MixProcess(s, inputs, nullptr, 0, 2, count, output);
}

int zel_MixGain(MixState* s, const short* input, int count, short* output, float gain) {
    const short* inputs[1] = {input};
    return zel_MixProcess(s, inputs, &gain, 0, 1, count, output);
}

int zel_MixGainDb(MixState* s, const short* input, int count, short* output, float gainDb) {
    const short* inputs[1] = {input};
    return zel_MixProcess(s, inputs, &gainDb, 1, 1, count, output);
}

// Returns the gain in dB applied to this block. It starts at startGainDb on the first call after
// zel_InitMix; from then on that argument is ignored and the gain is only ever lowered, with 0 as
// the floor of a reduction. s must be non-null and initialised.
float zel_NormalizeStep(MixState* s, const short* input, int count, short* output, float startGainDb) {
    int peakInt = 0;
    for (int i = 0; i < count; ++i) {
        // Negated as an int, because 32768 does not fit a short.
        const int a = input[i] < 0 ? -static_cast<int>(input[i]) : input[i];
        if (a > peakInt) peakInt = a;
    }
    const float peak = static_cast<float>(peakInt) * (1.f / 32768.f);
    // A silent block gives log10(0) = -infinity, so over is not positive and the gain stays as it
    // is.
    const float peakDb = static_cast<float>(20.0 * std::log10(static_cast<double>(peak)));
    if (s->gainInitialised == 0) {
        s->gainInitialised = 1;
        s->gainDb = startGainDb;
    }
    // How far the amplified peak would pass full scale, in dB. At a gain of 20 a peak of 16384 is
    // about -6 dB, over is about 14 and the gain drops to about 6, which puts that peak at full
    // scale. An excess of 1 dB still costs 3 and gives 17.
    const float over = s->gainDb + peakDb;
    if (over > 0.f) {
        s->gainDb = s->gainDb - (over > 3.f ? over : 3.f);
        if (s->gainDb < 0.f) s->gainDb = 0.f;
    }
    const short* inputs[1] = {input};
    // A mix that cannot get its buffers leaves silence, not stale samples.
    if (zel_MixProcess(s, inputs, &s->gainDb, 1, 1, count, output) < 0)
        std::memset(output, 0, sizeof(short) * static_cast<size_t>(count > 0 ? count : 0));
    return s->gainDb;
}

int zel_ReleaseMix(MixState* s) {
    if (s == nullptr) return -1;
    std::free(s);
    return 0;
}

void* zel_CreateNormalizer(int channels, int sampleRate) {
    auto* h = static_cast<NormalizerHandle*>(std::calloc(1, sizeof(NormalizerHandle)));
    if (h == nullptr) {
        std::puts("[audio]::tb normalizer handle is created failed.");
        return nullptr;
    }
    h->channels = channels;
    h->sampleRate = sampleRate;
    if (zel_CreateMix(&h->mix) != 0) {
        std::free(h);
        return nullptr;
    }
    // Set up with one channel, the mix treats the interleaved block as a single sequence, so one
    // limiter handles all channels together.
    zel_InitMix(h->mix, 1, 0, 1.f);
    if (zel_CreateLimiter(&h->peakLimiter) != 0) {
        zel_ReleaseMix(h->mix);
        std::free(h);
        return nullptr;
    }
    zel_InitLimiter(h->peakLimiter);
    h->inRing.clear();
    h->outRing.clear();
    return h;
}

// The channels argument, not the value given at creation, sets the block size. Keep it constant
// while the rings hold samples, or frames of two layouts would run together.
int zel_ProcessNormalizer(void* raw, short* input, short* output, int frames, int channels) {
    auto* h = static_cast<NormalizerHandle*>(raw);
    if (h == nullptr) {
        ZEL_LOG("normalizer", "[audio]::tb normalizer handle is NULL.\n");
        return -1;
    }
    // A block of 512 frames must fit the 10240-value block buffers.
    if (channels < 1 || channels > kMaxChannels || frames < 0) return -1;
    // Widened before multiplying, since frames x 20 can exceed an int.
    const int64_t total = static_cast<int64_t>(frames) * channels;
    if (total == 0) return 0;
    h->inRing.push(input, total > SampleRing::kSize ? SampleRing::kSize : static_cast<int32_t>(total));
    const int block = kNormalizerBlockFrames * channels;
    while (h->inRing.count() >= block) {
        h->inRing.pop(h->block, block);
        zel_NormalizeStep(h->mix, h->block, block, h->mixed, 20.f);
        for (int i = 0; i < block; ++i) h->inBlock[i] = h->mixed[i];
        zel_ProcessLimiter(h->peakLimiter, h->inBlock, block, h->outBlock);
        for (int i = 0; i < block; ++i) h->mixed[i] = static_cast<short>(h->outBlock[i]);
        h->outRing.push(h->mixed, block);
    }
    // Mono calls of 160 frames get three silent buffers while 480 values gather; the fourth brings
    // 640, one block of 512 is processed and 160 of it go out. The return value is the same in
    // both cases, so callers cannot tell silence from it.
    if (h->outRing.count() < total)
        std::memset(output, 0, sizeof(short) * static_cast<size_t>(total));
    else
        h->outRing.pop(output, static_cast<int32_t>(total));
    return static_cast<int>(total);
}

void zel_ReleaseNormalizer(void* raw) {
    if (raw == nullptr) {
        ZEL_LOG("normalizer", "[audio]::tb normalizer handle is NULL.\n");
        return;
    }
    auto* h = static_cast<NormalizerHandle*>(raw);
    // Both members exist in any handle zel_CreateNormalizer returned, so they need no test here.
    zel_ReleaseMix(h->mix);
    zel_ReleaseLimiter(h->peakLimiter);
    std::free(h);
}
