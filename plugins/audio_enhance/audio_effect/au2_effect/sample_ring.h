// The effects' sample ring: 81920 int16 slots, holding at most 81919 samples.
// A push stops where the ring is full (the rest of that push is dropped).
#pragma once

#include <cstdint>
#include <cstring>

struct SampleRing {
    static constexpr int32_t kSize = 81920;
    int16_t data[kSize];
    int32_t read;
    int32_t write;

    void clear() {
        read = 0;
        write = 0;
    }
    int32_t count() const { return (write - read + kSize) % kSize; }
    // Samples taken.
    int32_t push(const int16_t* samples, int32_t n) {
        int32_t taken = 0;
        for (; taken < n; ++taken) {
            int32_t next = write + 1 == kSize ? 0 : write + 1;
            if (next == read) break;
            write = next;
            data[write] = samples[taken];
        }
        return taken;
    }
    // Takes n samples; the caller has checked count() >= n.
    void pop(int16_t* out, int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            read = read + 1 == kSize ? 0 : read + 1;
            out[i] = data[read];
        }
    }
};

// int16 to float as the effects take it: v / 32767 for v >= 0, v / 32768 below.
inline float zelSampleToFloat(int16_t v) { return v >= 0 ? v / 32767.f : v * (1.f / 32768.f); }
// Back to int16 after a clamp to [-1, 1], truncating toward zero.
inline int16_t zelFloatToSample(float x) {
    if (x < 0.f) {
        if (x < -1.f) x = -1.f;
        return static_cast<int16_t>(x * 32768.f);
    }
    if (x > 1.f) x = 1.f;
    return static_cast<int16_t>(x * 32767.f);
}
// To the int16 scale for the limiter: negative values times 32768, others 32767.
inline float zelFloatToLimiterScale(float x) { return x < 0.f ? x * 32768.f : x * 32767.f; }
