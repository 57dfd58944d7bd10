/*
 * Holds a signal under a threshold by multiplying each sample by a gain that falls quickly and
 * climbs back slowly. The window maximum behind that gain sits in a small binary tree, fed only
 * while limiting is under way. Everything is carried from call to call in the state, so a state
 * must be created, then initialised, then given one stream's samples in order.
 */
#include "peak_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// fmax/fmin as the C library defines them (a NaN argument yields the other
// one; equal values yield the first), written so the compiler emits them in
// line: the libm calls dominated the per-sample loop.
inline float maxOf(float a, float b) { return (a >= b || b != b) ? a : b; }
inline float minOf(float a, float b) { return (a <= b || b != b) ? a : b; }

// treeLeaves is 1 << treeDepth and indexMask is treeLeaves - 1. These and the filled lengths must
// change together, or the tree offsets and the ring's wrap no longer agree.
void resetCommon(PeakLimiter* s) {
    s->idleTarget = 1.f;
    s->gain = 1.f;
    s->smoothed = 1.f;
    std::fill_n(s->delay, 64, 0.f);
    std::fill_n(s->tree, 128, 0.f);
    s->writeIndex = 0;
    s->limiting = 0;
    s->treeDepth = 6;
    s->treeLeaves = 64;
    s->indexMask = 63;
}

int process(PeakLimiter* s, const float* input, int count, float* output) {
    if (count < 1) return 0;
    float peak = 0.f;
    for (int i = 0; i < count; ++i) peak = maxOf(peak, std::fabs(input[i]));
    int exceeded = 0;
    const float threshold = s->threshold;
    for (int i = 0; i < count; ++i) {
        const float x = input[i];
        float b = s->perSample ? std::fabs(x) : peak;
        bool update = true;
        if (b > threshold) {
            if (s->limiting == 0) std::memset(s->tree, 0, sizeof(s->tree));
            s->limiting = 1;
            exceeded = 1;
        } else if (s->limiting == 0) {
            update = false;
        }
        if (update) {
            int c = s->writeIndex & s->indexMask;
            // Level n has 2^n entries, leaves first: n = 6 starts at 0, n = 5 at 64, n = 1 at 124.
            // Each step stores the maximum so far and compares it with its sibling c ^ 1, so after
            // six steps b is the maximum of the whole window.
            for (int n = s->treeDepth; n >= 1; --n) {
                float* level = s->tree + (2 * s->treeLeaves - (2 << n));
                level[c] = b;
                b = maxOf(b, level[c ^ 1]);
                c /= 2;
            }
            if (b <= threshold) s->limiting = 0;
        }
        s->delay[s->writeIndex] = x;
        s->writeIndex = (s->writeIndex + 1) & s->indexMask;
        const float sample = s->perSample ? s->delay[s->writeIndex] : x;
        const float target = s->limiting == 1 ? threshold / b : s->idleTarget;
        // The weights add up to 0.9998, so at a target of 1 smoothed settles near 0.998. The
        // second bound below lets the gain recover by only 1/10000 of its distance to 1 per
        // sample: 0.5 becomes 0.50005.
        s->smoothed = target * 0.0999f + s->smoothed * 0.8999f;
        float g = minOf(s->smoothed, s->gain * 0.9999f + 0.0001f);
        float y = sample * g;
        if (std::fabs(y) > threshold) {
            g = threshold / std::fabs(sample);
            y = sample * g;
            // The quotient can round a hair above the threshold; the bound is
            // what callers rely on when they truncate to int16.
            if (std::fabs(y) > threshold) y = std::copysign(threshold, sample);
        }
        // Stored after the clamp, so recovery starts from the gain really applied.
        s->gain = g;
        output[i] = y;
    }
    return exceeded;
}

}  // namespace

int zel_CreateLimiter(PeakLimiter** state) {
    if (state == nullptr) return -1;
    *state = static_cast<PeakLimiter*>(std::malloc(sizeof(PeakLimiter)));
    return *state ? 0 : -1;
}

int zel_InitLimiter(PeakLimiter* state) {
    if (state == nullptr) return -1;
    resetCommon(state);
    state->threshold = kLimiterThreshold;
    state->perSample = 0;
    return 0;
}

int zel_InitLimiterFloat(PeakLimiter* state) {
    if (state == nullptr) return -1;
    resetCommon(state);
    return 0;
}

int zel_ProcessLimiter(PeakLimiter* state, const float* input, int count, float* output) {
    if (state == nullptr) return -1;
    return process(state, input, count, output);
}

int zel_ProcessLimiterFloat(PeakLimiter* state, const float* input, int count, float* output) {
    return process(state, input, count, output);
}

int zel_ReleaseLimiter(PeakLimiter* state) {
    if (state == nullptr) return -1;
    std::free(state);
    return 0;
}
