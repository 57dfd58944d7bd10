// The effects' sample ring: 81920 int16 slots, holding at most 81919 samples.
// A push stops where the ring is full (the rest of that push is dropped).
#pragma once

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    // Samples taken. The slots after `write`, in at most two runs (the
    // second from the ring's start).
    int32_t push(const int16_t* samples, int32_t n) {
        const int32_t space = kSize - 1 - count();
        const int32_t taken = n <= 0 ? 0 : n < space ? n : space;
        if (taken == 0) return 0;
        const int32_t start = write + 1 == kSize ? 0 : write + 1;
        const int32_t first = taken < kSize - start ? taken : kSize - start;
        std::memcpy(data + start, samples, sizeof(int16_t) * static_cast<size_t>(first));
        std::memcpy(data, samples + first, sizeof(int16_t) * static_cast<size_t>(taken - first));
        write = (write + taken) % kSize;
        return taken;
    }
    // Takes n samples; the caller has checked count() >= n.
    void pop(int16_t* out, int32_t n) {
        if (n <= 0) return;
        const int32_t start = read + 1 == kSize ? 0 : read + 1;
        const int32_t first = n < kSize - start ? n : kSize - start;
        std::memcpy(out, data + start, sizeof(int16_t) * static_cast<size_t>(first));
        std::memcpy(out + first, data, sizeof(int16_t) * static_cast<size_t>(n - first));
        read = (read + n) % kSize;
    }
};

// int16 to float as the effects take it: v / 32767 for v >= 0, v / 32768 below.
inline float zelSampleToFloat(int16_t v) { return v >= 0 ? v / 32767.f : v * (1.f / 32768.f); }
// zelSampleToFloat over n samples, eight at a time where SSE2 is there (the
// same division and product on each lane, so the same floats).
inline void zelSamplesToFloat(const int16_t* in, float* out, int n) {
    int i = 0;
#if defined(__SSE2__)
    const __m128 positive = _mm_set1_ps(32767.f), negative = _mm_set1_ps(1.f / 32768.f), zero = _mm_setzero_ps();
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i sign = _mm_srai_epi16(v, 15);
        const __m128i halves[2] = {_mm_unpacklo_epi16(v, sign), _mm_unpackhi_epi16(v, sign)};
        for (int h = 0; h < 2; ++h) {
            const __m128 f = _mm_cvtepi32_ps(halves[h]);
            const __m128 below = _mm_cmplt_ps(f, zero);
            const __m128 r = _mm_or_ps(_mm_and_ps(below, _mm_mul_ps(f, negative)),
                                       _mm_andnot_ps(below, _mm_div_ps(f, positive)));
            _mm_storeu_ps(out + i + 4 * h, r);
        }
    }
#endif
    for (; i < n; ++i) out[i] = zelSampleToFloat(in[i]);
}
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
