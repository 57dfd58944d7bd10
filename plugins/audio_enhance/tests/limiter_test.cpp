// The peak limiter: the bound it promises, its idle gain, the per-sample
// delay and when limiting starts and ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>
#include <string>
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

// The limiter's rules in double precision, written without the max tree: the
// judged magnitudes since limiting last started sit in a plain 64-slot ring
// (zero where nothing was written) and the window's maximum is found by a
// scan; the delay line is a ring of its own. Only the four smoothing
// constants and the threshold are taken as the floats the limiter uses.
struct ReferenceLimiter {
    explicit ReferenceLimiter(bool perSampleMode) : perSample(perSampleMode) {}

    // Returns 1 when any judged magnitude exceeded the threshold; `carried`
    // gets the input sample each output was made from.
    int process(const float* input, int count, std::vector<double>* out, std::vector<double>* carried) {
        out->assign(static_cast<size_t>(std::max(count, 0)), 0.0);
        carried->assign(out->size(), 0.0);
        if (count < 1) return 0;
        double peak = 0.0;  // a NaN sample does not count, as with fmax
        for (int i = 0; i < count; ++i)
            if (!std::isnan(input[i])) peak = std::max(peak, std::fabs(static_cast<double>(input[i])));
        int exceeded = 0;
        for (int i = 0; i < count; ++i) {
            const double x = input[i];
            const double magnitude = perSample ? std::fabs(x) : peak;
            if (magnitude > threshold) {
                if (!limiting) std::fill(std::begin(judged), std::end(judged), 0.0);
                limiting = true;
                exceeded = 1;
            }
            double windowMax = 0.0;
            if (limiting) {
                judged[slot] = magnitude;
                for (double v : judged)
                    if (!std::isnan(v)) windowMax = std::max(windowMax, v);
                if (windowMax <= threshold) limiting = false;
            }
            delayed[slot] = x;
            slot = (slot + 1) % 64;
            const double sample = perSample ? delayed[slot] : x;  // 63 samples old in per-sample mode
            const double target = limiting ? threshold / windowMax : 1.0;
            smoothed = kAttack * target + kKeep * smoothed;
            double g = std::min(smoothed, kRelease * gain + kStep);
            double y = sample * g;
            if (std::fabs(y) > threshold) {
                g = threshold / std::fabs(sample);
                y = sample * g;
            }
            gain = g;
            (*out)[static_cast<size_t>(i)] = y;
            (*carried)[static_cast<size_t>(i)] = sample;
        }
        return exceeded;
    }

    static constexpr double threshold = 32440.32f;
    static constexpr double kAttack = 0.0999f;
    static constexpr double kKeep = 0.8999f;
    static constexpr double kRelease = 0.9999f;
    static constexpr double kStep = 0.0001f;

    bool perSample;
    bool limiting = false;
    double gain = 1.0;
    double smoothed = 1.0;
    double judged[64] = {};
    double delayed[64] = {};
    int slot = 0;
};

}  // namespace

// Long runs of calls, loud, barely over the threshold and quiet, with extreme
// values, negative zero and NaN: the single-precision limiter must follow the
// double-precision model within rounding. Output and model differ by the gain
// difference times the sample the output carries, so the error is measured
// relative to that sample. Single-precision rounding in the 10000-sample
// release recursion leaves gain differences of about 2e-5 here; a wrong
// constant, window or delay moves the gain by far more than the 1e-4 allowed.
TEST(Limiter, FollowsADoublePrecisionModel) {
    std::mt19937 rng(5);
    for (bool perSample : {false, true}) {
        Limiter limiter(perSample);
        ReferenceLimiter model(perSample);
        double worst = 0.0;
        for (int call = 0; call < 300; ++call) {
            const int n = 1 + static_cast<int>(rng() % 900);
            // Far above, below, above, just above the threshold, and quiet.
            const float scales[] = {32768.f * 6, 20000.f, 40000.f, 33000.f, 500.f};
            const float scale = scales[call % 5];
            std::uniform_real_distribution<float> u(-1.f, 1.f);
            std::vector<float> x(n), y(n);
            for (float& v : x) v = u(rng) * scale;
            if (call % 9 == 0) x[n / 3] = 0.f * -1.f;
            if (call % 11 == 0) x[n / 2] = -3.4e38f;
            if (call % 13 == 0) x[n - 1] = std::nanf("");
            std::vector<double> expected, carried;
            ASSERT_EQ(zel_ProcessLimiter(limiter.s, x.data(), n, y.data()),
                      model.process(x.data(), n, &expected, &carried))
                << call;
            ASSERT_EQ(limiter.s->limiting, model.limiting ? 1 : 0) << call;
            for (int i = 0; i < n; ++i) {
                const double sample = carried[static_cast<size_t>(i)];
                if (std::isnan(sample)) {
                    ASSERT_TRUE(std::isnan(y[i])) << call << " " << i;
                    continue;
                }
                ASSERT_LE(std::fabs(y[i]), kLimiterThreshold) << call << " " << i;
                const double error = std::fabs(y[i] - expected[i]);
                ASSERT_LE(error, 1e-4 * std::fabs(sample)) << call << " " << i << " " << y[i] << " " << expected[i];
                if (sample != 0.0) worst = std::max(worst, error / std::fabs(sample));
            }
        }
        RecordProperty(perSample ? "worst_per_sample" : "worst_block", std::to_string(worst));
    }
}
