// Dialogue enhancement: its latency and overlap-add gain with the
// enhancement held at zero, the boost of a centred signal, and no boost for a
// signal in opposite phase.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "dialoguenhance.h"
#include "zel_log.h"

namespace {

std::vector<short> run(void* h, const std::vector<short>& in, int callFrames) {
    std::vector<short> out(in.size());
    const int frames = static_cast<int>(in.size() / 2);
    for (int f = 0; f < frames; f += callFrames) {
        int n = std::min(callFrames, frames - f);
        std::vector<short> chunk(in.begin() + 2 * f, in.begin() + 2 * (f + n));
        EXPECT_EQ(zel_ProcessDialoguEnhance(h, chunk.data(), out.data() + 2 * f, n, 48000), 2 * n);
    }
    return out;
}

std::vector<short> noiseStereo(int frames, unsigned seed, int amp, int relation) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> u(-amp, amp);
    std::vector<short> v(2 * frames);
    for (int i = 0; i < frames; ++i) {
        short l = static_cast<short>(u(rng));
        v[2 * i] = l;
        v[2 * i + 1] = relation == 0 ? static_cast<short>(u(rng)) : static_cast<short>(relation * l);
    }
    return v;
}

double rms(const std::vector<short>& v, size_t from) {
    double e = 0;
    for (size_t i = from; i < v.size(); ++i) e += double(v[i]) * v[i];
    return std::sqrt(e / (v.size() - from));
}

TEST(Dialogue, TransformLengthByRate) {
    struct Case {
        int rate, n;
    } cases[] = {{44100, 2048}, {48000, 2048}, {50000, 2048}, {50001, 4096}, {100000, 4096}, {100001, 8192}};
    for (const Case& c : cases) {
        auto* h = static_cast<DialogueEnhanceHandle*>(zel_CreateDialoguEnhance(2, c.rate, 1.0, 1.0, 1.0));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->N, c.n) << c.rate;
        EXPECT_EQ(h->hop, c.n / 4);
        zel_ReleaseDialoguEnhance(h);
    }
}

// With voice 0 the presence stays 0 and every bin gain is `base`: the output
// is the input delayed by N - hop = 1536 frames, times the window's
// overlap-add sum / 1.5 and the limiter's idle gain.
TEST(Dialogue, NeutralSettingIsDelayedOverlapAdd) {
    void* h = zel_CreateDialoguEnhance(2, 48000, 1.0, 1.0, 0.0);
    auto in = noiseStereo(512 * 16, 1, 6000, 0);
    auto out = run(h, in, 512);
    zel_ReleaseDialoguEnhance(h);
    const int N = 2048, hop = 512, delay = N - hop;
    std::vector<float> w(N);
    for (int i = 0; i < N; ++i) w[i] = static_cast<float>(std::sin(M_PI * i / (N - 1)));
    const double idle = 0.0999 / 0.1001;
    int worst = 0;
    for (int i = delay + 200; i < 512 * 16; ++i) {
        const int p = (i - delay) % hop;
        double ola = 0;
        for (int k = 0; k < 4; ++k) ola += double(w[p + k * hop]) * w[p + k * hop];
        for (int c = 0; c < 2; ++c) {
            short x = in[2 * (i - delay) + c];
            double xf = x >= 0 ? x / 32767.0 : x / 32768.0;
            double y = xf * ola / 1.5;
            double expect = (y < 0 ? y * 32768.0 : y * 32767.0) * idle;
            worst = std::max(worst, int(std::fabs(out[2 * i + c] - expect) + 0.5));
        }
    }
    EXPECT_LE(worst, 2);
    for (int i = 0; i < 2 * (delay - hop); ++i) ASSERT_EQ(out[i], 0) << i;
}

TEST(Dialogue, CentredSignalIsRaisedAndOppositePhaseIsNot) {
    auto measure = [](double voice, int relation) {
        void* h = zel_CreateDialoguEnhance(2, 48000, 1.0, 1.0, voice);
        auto out = run(h, noiseStereo(512 * 80, 2, 3000, relation), 1024);
        zel_ReleaseDialoguEnhance(h);
        return rms(out, 2 * 512 * 60);
    };
    // Identical channels: the difference part is 0, u = 0.5 x voice, the
    // presence approaches it and every gain becomes presence + base.
    const double neutral = measure(0.0, 1);
    EXPECT_NEAR(measure(1.0, 1) / neutral, 1.5, 0.02);
    EXPECT_NEAR(measure(2.0, 1) / neutral, 2.0, 0.03);
    // Opposite phase: no centre, u clamps to 0, the gains stay at base.
    EXPECT_NEAR(measure(2.0, -1) / measure(0.0, -1), 1.0, 0.005);
}

TEST(Dialogue, ShortInputGivesSilenceAndNullIsRefused) {
    void* h = zel_CreateDialoguEnhance(2, 48000, 1.0, 1.0, 1.0);
    std::vector<short> in(2 * 300, 1000), out(2 * 300, 7);
    EXPECT_EQ(zel_ProcessDialoguEnhance(h, in.data(), out.data(), 300, 48000), 600);
    for (short v : out) ASSERT_EQ(v, 0);
    zel_ReleaseDialoguEnhance(h);
    std::string log;
    static std::string* sink = &log;
    zel_SetLogCallback([](const char* t, size_t) {
        *sink += t;
        return 0;
    });
    EXPECT_EQ(zel_ProcessDialoguEnhance(nullptr, in.data(), out.data(), 1, 48000), -1);
    zel_ReleaseDialoguEnhance(nullptr);
    zel_ResetLogCallback();
    EXPECT_NE(log.find("[SorellZel]: (dialoguenhance: "), std::string::npos);
    EXPECT_NE(log.find("[audio]::tb dialoguenhance handle is NULL.\n"), std::string::npos);
}

}  // namespace
