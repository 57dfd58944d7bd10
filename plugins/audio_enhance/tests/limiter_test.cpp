// The peak limiter: the bound it promises, its idle gain, the per-sample
// delay and when limiting starts and ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "peak_limiter.h"

namespace {

struct Limiter {
    PeakLimiter* s = nullptr;
    explicit Limiter(bool perSample = false) {
        EXPECT_EQ(zel_CreateLimiter(&s), 0);
        zel_InitLimiter(s);
        s->perSample = perSample ? 1 : 0;
    }
    ~Limiter() { zel_ReleaseLimiter(s); }
};

TEST(Limiter, NeverExceedsTheThreshold) {
    std::mt19937 rng(11);
    for (bool perSample : {false, true}) {
        Limiter l(perSample);
        for (int call = 0; call < 400; ++call) {
            const int n = 1 + static_cast<int>(rng() % 700);
            const float scale = (call % 5 == 0) ? 3.4e38f : (call % 3 == 0) ? 32768.f * 8 : 32768.f;
            std::uniform_real_distribution<float> u(-1.f, 1.f);
            std::vector<float> x(n), y(n);
            for (float& v : x) v = u(rng) * scale;
            if (call % 7 == 0) x[n / 2] = -scale;
            int r = zel_ProcessLimiter(l.s, x.data(), n, y.data());
            EXPECT_TRUE(r == 0 || r == 1);
            for (float v : y) ASSERT_LE(std::fabs(v), kLimiterThreshold);
        }
    }
}

TEST(Limiter, IdleGainSettlesJustBelowOne) {
    Limiter l;
    std::vector<float> x(2000, 1000.f), y(2000);
    EXPECT_EQ(zel_ProcessLimiter(l.s, x.data(), 2000, y.data()), 0);
    EXPECT_NEAR(y.back() / 1000.f, 0.0999 / 0.1001, 1e-5);
    EXPECT_EQ(l.s->limiting, 0);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(l.s->tree[i], 0.f);  // never touched
}

TEST(Limiter, BlockModeLimitsFromTheFirstSample) {
    Limiter l;
    const float x[4] = {1000.f, 40000.f, 1000.f, -1000.f};
    float y[4];
    EXPECT_EQ(zel_ProcessLimiter(l.s, x, 4, y), 1);
    const float target = 32440.32f / 40000.f;
    const float smoothed = target * 0.0999f + 1.f * 0.8999f;
    EXPECT_FLOAT_EQ(y[0], 1000.f * std::fmin(smoothed, 1.f * 0.9999f + 0.0001f));
    EXPECT_LE(std::fabs(y[1]), 32440.32f);
    EXPECT_EQ(l.s->limiting, 1);
}

TEST(Limiter, PerSampleModeDelaysBy63AndLimitsUntilTheWindowClears) {
    Limiter l(true);
    std::vector<float> x(200), y(200);
    for (int i = 0; i < 200; ++i) x[i] = 100.f + i;
    x[10] = 50000.f;
    zel_ProcessLimiter(l.s, x.data(), 200, y.data());
    for (int i = 0; i < 63; ++i) EXPECT_EQ(y[i], 0.f) << i;
    // Output i carries input i - 63, scaled by the gain.
    EXPECT_NEAR(y[63] / x[0], 1.0, 0.5);
    EXPECT_GT(y[63], 0.f);
    // The peak at 10 keeps limiting on while it is in the 64-sample window.
    Limiter k(true);
    std::vector<float> a(74, 100.f), b(74);
    a[0] = 50000.f;
    zel_ProcessLimiter(k.s, a.data(), 64, b.data());  // the peak and 63 more fill the window
    EXPECT_EQ(k.s->limiting, 1);
    zel_ProcessLimiter(k.s, a.data() + 64, 1, b.data() + 64);  // the next one pushes the peak out
    EXPECT_EQ(k.s->limiting, 0);
}

TEST(Limiter, ArgumentsAndReset) {
    Limiter l;
    float v = 5.f;
    EXPECT_EQ(zel_ProcessLimiter(l.s, &v, 0, &v), 0);
    EXPECT_EQ(zel_ProcessLimiter(nullptr, &v, 1, &v), -1);
    EXPECT_EQ(zel_ReleaseLimiter(nullptr), -1);
    l.s->threshold = 5.f;
    l.s->perSample = 1;
    zel_InitLimiterFloat(l.s);
    EXPECT_EQ(l.s->threshold, 5.f);
    EXPECT_EQ(l.s->perSample, 1);
    zel_InitLimiter(l.s);
    EXPECT_EQ(l.s->threshold, 32440.32f);
    EXPECT_EQ(l.s->perSample, 0);
    EXPECT_EQ(l.s->treeDepth, 6);
    EXPECT_EQ(l.s->indexMask, 63);
}

}  // namespace

namespace {

// The limiter's loop written plainly with the C library's fmax and fmin: the
// limiter keeps its comparisons in line for speed and must give these results
// bit for bit.
int libmLimiter(PeakLimiter* s, const float* input, int count, float* output) {
    if (count < 1) return 0;
    float peak = 0.f;
    for (int i = 0; i < count; ++i) peak = std::fmax(peak, std::fabs(input[i]));
    int exceeded = 0;
    const float threshold = s->threshold;
    for (int i = 0; i < count; ++i) {
        const float x = input[i];
        float b = s->perSample ? std::fabs(x) : peak;
        bool update = true;
        if (b > threshold) {
            if (s->limiting == 0) std::fill(std::begin(s->tree), std::end(s->tree), 0.f);
            s->limiting = 1;
            exceeded = 1;
        } else if (s->limiting == 0) {
            update = false;
        }
        if (update) {
            int c = s->writeIndex & s->indexMask;
            for (int n = s->treeDepth; n >= 1; --n) {
                float* level = s->tree + (2 * s->treeLeaves - (2 << n));
                level[c] = b;
                b = std::fmax(b, level[c ^ 1]);
                c /= 2;
            }
            if (b <= threshold) s->limiting = 0;
        }
        s->delay[s->writeIndex] = x;
        s->writeIndex = (s->writeIndex + 1) & s->indexMask;
        const float sample = s->perSample ? s->delay[s->writeIndex] : x;
        const float target = s->limiting == 1 ? threshold / b : s->idleTarget;
        s->smoothed = target * 0.0999f + s->smoothed * 0.8999f;
        float g = std::fmin(s->smoothed, s->gain * 0.9999f + 0.0001f);
        float y = sample * g;
        if (std::fabs(y) > threshold) {
            g = threshold / std::fabs(sample);
            y = sample * g;
            if (std::fabs(y) > threshold) y = std::copysign(threshold, sample);
        }
        s->gain = g;
        output[i] = y;
    }
    return exceeded;
}

}  // namespace

TEST(Limiter, SameBitsAsTheLibmForm) {
    std::mt19937 rng(5);
    for (bool perSample : {false, true}) {
        Limiter a(perSample), b(perSample);
        for (int call = 0; call < 300; ++call) {
            const int n = 1 + static_cast<int>(rng() % 900);
            const float scale = (call % 4 == 0) ? 32768.f * 6 : (call % 4 == 1) ? 20000.f : 40000.f;
            std::uniform_real_distribution<float> u(-1.f, 1.f);
            std::vector<float> x(n), ya(n), yb(n);
            for (float& v : x) v = u(rng) * scale;
            if (call % 9 == 0) x[n / 3] = 0.f * -1.f;
            if (call % 11 == 0) x[n / 2] = -3.4e38f;
            if (call % 13 == 0) x[n - 1] = std::nanf("");
            ASSERT_EQ(zel_ProcessLimiter(a.s, x.data(), n, ya.data()), libmLimiter(b.s, x.data(), n, yb.data()));
            for (int i = 0; i < n; ++i) ASSERT_EQ(std::memcmp(&ya[i], &yb[i], sizeof(float)), 0) << call << " " << i;
            // The state that carries over (the parts of the arrays in use).
            ASSERT_EQ(std::memcmp(a.s->delay, b.s->delay, 64 * sizeof(float)), 0) << call;
            ASSERT_EQ(std::memcmp(a.s->tree, b.s->tree, 128 * sizeof(float)), 0) << call;
            ASSERT_EQ(std::memcmp(&a.s->gain, &b.s->gain, sizeof(float)), 0) << call;
            ASSERT_EQ(std::memcmp(&a.s->smoothed, &b.s->smoothed, sizeof(float)), 0) << call;
            ASSERT_EQ(a.s->limiting, b.s->limiting) << call;
        }
    }
}
