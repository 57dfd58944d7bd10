/*
 * Queues interleaved 16-bit stereo, works through it in blocks of hop frames and hands back as
 * many samples as the caller gave. Creation allocates the buffers, transforms, limiter and rings
 * up front; processing pops a block from the input ring and runs step on it, which pushes the
 * result to the output ring. The handle carries the last N input frames, the unfinished
 * overlap-add sums, the previous spectra and the smoothed presence from block to block, so one
 * handle serves one stream, fed in order.
 */
#include "dialoguenhance.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

#include "peak_limiter.h"
#include "sample_ring.h"
#include "zel_log.h"

namespace {

// Added to denominators so that digital silence gives 0 / 2^-23 = 0 instead of 0 / 0.
constexpr float kEps = 1.1920929e-7f;  // 2^-23

float* allocFloats(size_t n) { return static_cast<float*>(av_mallocz(sizeof(float) * n)); }

// Also takes a half-built handle: calloc left the members not yet reached null, which the av_
// calls and free accept; the limiter is tested first. The float and short buffers go back through
// av_freep and the rings, which came from malloc, through free; the two must not be mixed.
void freeHandle(DialogueEnhanceHandle* h) {
    av_tx_uninit(&h->forwardLeft);
    av_tx_uninit(&h->forwardRight);
    av_tx_uninit(&h->inverseLeft);
    av_tx_uninit(&h->inverseRight);
    if (h->peakLimiter) zel_ReleaseLimiter(h->peakLimiter);
    float** buffers[] = {&h->window,       &h->inLeft,        &h->inRight,      &h->olaLeft,    &h->olaRight,
                         &h->winLeft,      &h->winRight,      &h->specLeft,     &h->specRight,  &h->prevSpecLeft,
                         &h->prevSpecRight, &h->center,       &h->prevCenter,   &h->outSpecLeft, &h->outSpecRight,
                         &h->inBlock,      &h->outBlock};
    for (float** b : buffers) av_freep(b);
    av_freep(&h->blockSamples);
    std::free(h->inRing);
    std::free(h->outRing);
    std::free(h);
}

// Makes one real transform of n points and returns the av_tx_init result, negative on failure. The
// inverse is scaled by 1/n, so a forward and inverse pair gives back the original level.
int initTx(AVTXContext** ctx, void (**fn)(AVTXContext*, void*, void*, ptrdiff_t), bool inverse, int n) {
    const float scale = inverse ? 1.f / static_cast<float>(n) : 1.f;
    av_tx_fn f = nullptr;
    int ret = av_tx_init(ctx, &f, AV_TX_FLOAT_RDFT, inverse ? 1 : 0, n, &scale, 0);
    *fn = reinterpret_cast<void (*)(AVTXContext*, void*, void*, ptrdiff_t)>(f);
    return ret;
}

inline float mag2(float re, float im) { return re * re + im * im; }

// Expects 2 x hop samples in blockSamples and overwrites them with the result. A frame enters at
// the end of the history and leaves once it has moved to the front, N - hop frames later (1536 for
// N = 2048), when four overlapping windows have contributed to it.
void step(DialogueEnhanceHandle* h) {
    const int N = h->N, hop = h->hop, bins = N / 2 + 1;
    zelSamplesToFloat(h->blockSamples, h->inBlock, 2 * hop);
    // Source and target overlap, hence memmove. The sums move by the same hop as the input, so
    // index i means the same moment in both, and their freed tail is zeroed before new output is
    // added.
    std::memmove(h->inLeft, h->inLeft + hop, sizeof(float) * (N - hop));
    std::memmove(h->inRight, h->inRight + hop, sizeof(float) * (N - hop));
    std::memmove(h->olaLeft, h->olaLeft + hop, sizeof(float) * (N - hop));
    std::memmove(h->olaRight, h->olaRight + hop, sizeof(float) * (N - hop));
    for (int i = 0; i < hop; ++i) {
        h->inLeft[N - hop + i] = h->inBlock[2 * i];
        h->inRight[N - hop + i] = h->inBlock[2 * i + 1];
        h->olaLeft[N - hop + i] = 0.f;
        h->olaRight[N - hop + i] = 0.f;
    }
    for (int i = 0; i < N; ++i) {
        h->winLeft[i] = h->inLeft[i] * h->window[i];
        h->winRight[i] = h->inRight[i] * h->window[i];
    }
    h->forwardLeftFn(h->forwardLeft, h->specLeft, h->winLeft, sizeof(float));
    h->forwardRightFn(h->forwardRight, h->specRight, h->winRight, sizeof(float));
    // The gains are applied to a copy, because the gain loop still needs the unmodified spectra
    // for the left-right difference.
    std::memcpy(h->outSpecLeft, h->specLeft, sizeof(float) * 2 * bins);
    std::memcpy(h->outSpecRight, h->specRight, sizeof(float) * 2 * bins);

    const float* L = h->specLeft;
    const float* R = h->specRight;
    float fluxCenter = 0.f, fluxSide = 0.f;
    for (int k = 0; k < bins; ++k) {
        const float sr = L[2 * k] + R[2 * k], si = L[2 * k + 1] + R[2 * k + 1];
        const float dr = L[2 * k] - R[2 * k], di = L[2 * k + 1] - R[2 * k + 1];
        // The centre's magnitude is half the gap between |L+R| and |L-R|. With L = R = 1 the
        // difference is 0, g = 0.5 and the centre is 1; with R = 0 both magnitudes agree, g is
        // about 0 and nothing counts as centre.
        const float g = 0.5f * (1.f - std::sqrt(mag2(dr, di) / (mag2(sr, si) + kEps)));
        h->center[2 * k] = g * sr;
        h->center[2 * k + 1] = g * si;
        // Magnitudes are compared, not complex values, so a steady tone whose phase moves between
        // blocks adds little flux.
        const float c = std::hypot(h->center[2 * k], h->center[2 * k + 1]) -
                        std::hypot(h->prevCenter[2 * k], h->prevCenter[2 * k + 1]);
        fluxCenter += c * c;
        const float pdr = h->prevSpecLeft[2 * k] - h->prevSpecRight[2 * k];
        const float pdi = h->prevSpecLeft[2 * k + 1] - h->prevSpecRight[2 * k + 1];
        const float s = std::hypot(dr, di) - std::hypot(pdr, pdi);
        fluxSide += s * s;
    }
    // A centre share of the flux counts from one half upwards. With fluxes 3 and 1 the share is
    // 0.75, and voice = 2 gives u = 0.5, which adds 0.05 to 90 % of the old presence. The clamp
    // keeps presence within 0..1, and the smoothing spreads a change over several blocks.
    float u = (fluxCenter / (fluxCenter + fluxSide + kEps) - 0.5f) * static_cast<float>(h->voice);
    u = u < 0.f ? 0.f : (u > 1.f ? 1.f : u);
    h->presence = static_cast<float>(h->presence * 0.9 + u * 0.1);
    // Has to happen before the inverse transforms, which write their output over specLeft and
    // specRight.
    std::memcpy(h->prevCenter, h->center, sizeof(float) * 2 * bins);
    std::memcpy(h->prevSpecLeft, h->specLeft, sizeof(float) * 2 * bins);
    std::memcpy(h->prevSpecRight, h->specRight, sizeof(float) * 2 * bins);

    const float boost = static_cast<float>(h->boost), base = static_cast<float>(h->base);
    for (int k = 0; k < bins; ++k) {
        const float d2 = mag2(L[2 * k] - R[2 * k], L[2 * k + 1] - R[2 * k + 1]);
        float* ol = &h->outSpecLeft[2 * k];
        float* orr = &h->outSpecRight[2 * k];
        const float pl = mag2(ol[0], ol[1]), pr = mag2(orr[0], orr[1]);
        // The fraction weighs the channel's power against that of the difference: about 1 for a
        // bin equal in both channels, 1/2 on the left for a bin present only there, 0 for an empty
        // one. With presence 0.5, boost 2 and base 1 the gains are 2, 1.5 and 1.
        const float gl = pl / (pl + d2 + kEps) * h->presence * boost + base;
        const float gr = pr / (pr + d2 + kEps) * h->presence * boost + base;
        ol[0] *= gl, ol[1] *= gl;
        orr[0] *= gr, orr[1] *= gr;
    }
    h->inverseLeftFn(h->inverseLeft, h->specLeft, h->outSpecLeft, sizeof(float));
    h->inverseRightFn(h->inverseRight, h->specRight, h->outSpecRight, sizeof(float));
    for (int i = 0; i < N; ++i) {
        // The window is applied a second time, so overlapping blocks are weighted by sin^2, which
        // at a hop of N/4 adds up to about 2.
        h->olaLeft[i] += h->specLeft[i] * h->window[i];
        h->olaRight[i] += h->specRight[i] * h->window[i];
    }
    // Only the first hop sums are complete; the later ones still receive parts from the following
    // blocks.
    for (int i = 0; i < hop; ++i) {
        h->outBlock[2 * i] = h->olaLeft[i] / 1.5f;
        h->outBlock[2 * i + 1] = h->olaRight[i] / 1.5f;
    }
    for (int i = 0; i < 2 * hop; ++i) h->outBlock[i] = zelFloatToLimiterScale(h->outBlock[i]);
    zel_ProcessLimiter(h->peakLimiter, h->outBlock, 2 * hop, h->outBlock);
    for (int i = 0; i < 2 * hop; ++i) h->blockSamples[i] = static_cast<short>(h->outBlock[i]);
    h->outRing->push(h->blockSamples, 2 * hop);
}

}  // namespace

void* zel_CreateDialoguEnhance(int channels, int sampleRate, double base, double boost, double voice) {
    // Zeroed memory matters twice: freeHandle relies on null members, and presence starts at 0.
    auto* h = static_cast<DialogueEnhanceHandle*>(std::calloc(1, sizeof(DialogueEnhanceHandle)));
    if (h == nullptr) {
        std::puts("[audio]::tb dialoguenhance handle is created failed.");
        return nullptr;
    }
    h->channels = channels;
    h->sampleRate = sampleRate;
    h->base = base;
    h->boost = boost;
    h->voice = voice;
    // Keeps the window's duration similar across rates: 2048 / 48000, 4096 / 96000 and 8192 /
    // 192000 are each about 43 ms.
    h->N = sampleRate <= 50000 ? 2048 : sampleRate <= 100000 ? 4096 : 8192;
    h->hop = h->N / 4;
    const int N = h->N, complexFloats = 2 * (N / 2 + 1);
    // The chain stops at the first failed allocation and leaves the later pointers null for
    // freeHandle.
    bool ok = (h->window = allocFloats(N)) && (h->inLeft = allocFloats(N)) && (h->inRight = allocFloats(N)) &&
              (h->olaLeft = allocFloats(N)) && (h->olaRight = allocFloats(N)) && (h->winLeft = allocFloats(N)) &&
              (h->winRight = allocFloats(N)) && (h->specLeft = allocFloats(complexFloats)) &&
              (h->specRight = allocFloats(complexFloats)) && (h->prevSpecLeft = allocFloats(complexFloats)) &&
              (h->prevSpecRight = allocFloats(complexFloats)) && (h->center = allocFloats(complexFloats)) &&
              (h->prevCenter = allocFloats(complexFloats)) && (h->outSpecLeft = allocFloats(complexFloats)) &&
              (h->outSpecRight = allocFloats(complexFloats)) && (h->inBlock = allocFloats(2 * h->hop)) &&
              (h->outBlock = allocFloats(2 * h->hop)) &&
              (h->blockSamples = static_cast<short*>(av_mallocz(sizeof(short) * 2 * h->hop))) &&
              (h->inRing = static_cast<SampleRing*>(std::malloc(sizeof(SampleRing)))) &&
              (h->outRing = static_cast<SampleRing*>(std::malloc(sizeof(SampleRing))));
    if (ok) {
        for (int i = 0; i < N; ++i) h->window[i] = static_cast<float>(std::sin(M_PI * i / (N - 1)));
        ok = initTx(&h->forwardLeft, &h->forwardLeftFn, false, N) >= 0 &&
             initTx(&h->forwardRight, &h->forwardRightFn, false, N) >= 0 &&
             initTx(&h->inverseLeft, &h->inverseLeftFn, true, N) >= 0 &&
             initTx(&h->inverseRight, &h->inverseRightFn, true, N) >= 0 && zel_CreateLimiter(&h->peakLimiter) == 0;
    }
    if (!ok) {
        freeHandle(h);
        return nullptr;
    }
    zel_InitLimiter(h->peakLimiter);
    // The rings come from malloc uninitialised, so they must be cleared before the first push.
    h->inRing->clear();
    h->outRing->clear();
    return h;
}

int zel_ProcessDialoguEnhance(void* raw, short* input, short* output, int frames, int) {
    auto* h = static_cast<DialogueEnhanceHandle*>(raw);
    if (h == nullptr) {
        ZEL_LOG("dialoguenhance", "[audio]::tb dialoguenhance handle is NULL.\n");
        return -1;
    }
    if (frames < 0) return -1;
    if (frames == 0) return 0;
    const int64_t total = 2 * static_cast<int64_t>(frames);
    // One call queues at most kSize values; input beyond that is not processed.
    h->inRing->push(input, total > SampleRing::kSize ? SampleRing::kSize : static_cast<int32_t>(total));
    while (h->inRing->count() >= 2 * h->hop) {
        h->inRing->pop(h->blockSamples, 2 * h->hop);
        step(h);
    }
    // With too few finished samples the whole buffer is silent, and those in the ring wait for a
    // later call. With hop 512 and calls of 480 frames, the first call has 960 of the 1024 values
    // a step needs and returns silence; the second reaches 1920, one step runs, and 960 of its
    // 1024 values go out.
    if (h->outRing->count() < total)
        std::memset(output, 0, sizeof(short) * static_cast<size_t>(total));
    else
        h->outRing->pop(output, static_cast<int32_t>(total));
    return static_cast<int>(total);
}

void zel_ReleaseDialoguEnhance(void* raw) {
    if (raw == nullptr) {
        ZEL_LOG("dialoguenhance", "[audio]::tb dialoguenhance handle is NULL.\n");
        return;
    }
    freeHandle(static_cast<DialogueEnhanceHandle*>(raw));
}
