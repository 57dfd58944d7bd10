// The surround and bass effect against direct convolution in double precision
// with the same tables, its block latency, and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ir_tables.h"
#include "surround.h"
#include "zel_log.h"

namespace {

using Signal = std::vector<double>;

// Positive and negative samples have different divisors, so 32767 becomes exactly 1.0 and -32768
// exactly -1.0.
double toFloat(int16_t v) { return v >= 0 ? v / 32767.0 : v / 32768.0; }
// Reverses toFloat with the same two scales. Values are clamped first so the cast stays in range,
// and the cast truncates toward zero: 0.5 gives 16383.5, stored as 16383.
int16_t toInt(double y) {
    if (y < 0) return static_cast<int16_t>(std::max(y, -1.0) * 32768.0);
    return static_cast<int16_t>(std::min(y, 1.0) * 32767.0);
}

// Sums the products directly, so it is slow but easy to trust as a reference. Samples before the
// start count as zero, and the result is cut to the input's length, dropping the tail. The divisor
// turns the table's stored values into filter coefficients.
Signal convolve(const Signal& x, const IrTable& t, double divisor) {
    Signal y(x.size(), 0.0);
    for (size_t n = 0; n < x.size(); ++n) {
        double s = 0;
        for (size_t k = 0; k < t.size() && k <= n; ++k) s += (t[k] / divisor) * x[n - k];
        y[n] = s;
    }
    return y;
}
// The first signal is taken by value and serves as the accumulator, so the caller's copy is
// unchanged. The second must be at least as long as the first.
Signal add(Signal a, const Signal& b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
}

// n counts samples over all channels, so callers multiply frames by channels. The range is
// symmetric, so even amplitude 32767 never yields -32768.
std::vector<int16_t> randomPcm(size_t n, unsigned seed, int amplitude) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> u(-amplitude, amplitude);
    std::vector<int16_t> v(n);
    for (auto& s : v) s = static_cast<int16_t>(u(rng));
    return v;
}

// Picks channel c out of interleaved samples, where stride is the channel count, and scales it to
// the -1 to 1 range the reference convolutions work in.
Signal plane(const std::vector<int16_t>& pcm, int stride, int c) {
    Signal p(pcm.size() / stride);
    for (size_t i = 0; i < p.size(); ++i) p[i] = toFloat(pcm[i * stride + c]);
    return p;
}

// Feeds the signal through one handle in consecutive calls, so the effect's history carries over
// from call to call. The output is stereo whatever the input's channel count, which is why it
// advances by 2 * f and each call must report 2 * n samples. The last call may be shorter.
std::vector<int16_t> run(void* h, std::vector<int16_t> pcm, int samplesPerFrame, int callFrames) {
    const int frames = static_cast<int>(pcm.size()) / samplesPerFrame;
    std::vector<int16_t> out(2 * frames);
    for (int f = 0; f < frames; f += callFrames) {
        int n = std::min(callFrames, frames - f);
        EXPECT_EQ(zel_ProcessSurround(h, pcm.data() + f * samplesPerFrame, out.data() + 2 * f, n), 2 * n);
    }
    return out;
}

// Compares against the references starting at their frame from, which lines up with the first
// output frame. One step of difference is allowed because toInt truncates: a tiny float error just
// below a whole number changes the stored sample by 1. Only the worst difference is reported, not
// one failure per sample.
void expectClose(const std::vector<int16_t>& got, const Signal& left, const Signal& right, size_t from = 0) {
    int worst = 0;
    for (size_t i = from; i < left.size(); ++i) {
        worst = std::max(worst, std::abs(got[2 * (i - from)] - toInt(left[i])));
        worst = std::max(worst, std::abs(got[2 * (i - from) + 1] - toInt(right[i])));
    }
    EXPECT_LE(worst, 1);
}

// Reference convolutions are the cost; under the sanitizers the signals are
// shorter (still several blocks, and past the head stage of the convolver).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kFrames = 2400 / 2;
#else
// Keep this a multiple of 240: a shorter final call would not complete its block, and its output
// would not match the reference. 2400 frames make ten blocks, the shorter signal five.
constexpr size_t kFrames = 2400;
#endif

// The surround sets hold a left and a right table per input channel: 4 for two channels, 12 for
// six, 16 for eight. The 84 bass tables are 28 for each of three modes. Only the first of the bass
// pair enters the total, as the second is identical and is checked separately.
TEST(Surround, TablesHaveTheirSizes) {
    size_t total = 0;
    struct Group {
        const IrTable* tables;
        size_t count, taps;
    } groups[] = {{StereoSurroundIrSet, 4, 13000}, {Surround51IrSet, 12, 8544}, {Surround71IrSet, 16, 8640},
                  {BassIrPair, 1, 6000}, {MegaBassIrSets, 84, 7000}};
    for (const Group& g : groups) {
        for (size_t k = 0; k < g.count; ++k) {
            EXPECT_EQ(g.tables[k].size(), g.taps);
            total += g.tables[k].size();
        }
    }
    EXPECT_EQ(BassIrPair[1].size(), 6000u);
    EXPECT_EQ(total, kIrTapsTotal);
    EXPECT_EQ(BassIrPair[0], BassIrPair[1]);
}

// Type 1 on stereo: left = L*T0 + R*T2, right = L*T1 + R*T3. With 240-frame
// calls every call completes one block, so there is no latency.
TEST(Surround, StereoSurroundIsTheTwoByTwoConvolution) {
    // The final 0 leaves the limiter off. With it on, the output would no longer be a plain
    // convolution and could not be held to the reference.
    void* h = zel_CreateSurround(2, 48000, 1, 1, 0);
    ASSERT_NE(h, nullptr);
    auto pcm = randomPcm(2 * kFrames, 1, 4000);
    auto out = run(h, pcm, 2, 240);
    Signal L = plane(pcm, 2, 0), R = plane(pcm, 2, 1);
    const auto& T = StereoSurroundIrSet;
    expectClose(out, add(convolve(L, T[0], 1e4), convolve(R, T[2], 1e4)),
                add(convolve(L, T[1], 1e4), convolve(R, T[3], 1e4)));
    zel_ReleaseSurround(h);
}

// Type 13 on stereo: left = (L*S2 + L*S0)*B0, right = (R*S3 + R*S1)*B1.
TEST(Surround, MegaBassStereoIsTheDownmixThroughTheBassFilter) {
    for (int mode : {1, 2, 3}) {
        void* h = zel_CreateSurround(2, 48000, 13, mode, 0);
        ASSERT_NE(h, nullptr);
        auto pcm = randomPcm(2 * kFrames, 2, 3000);
        auto out = run(h, pcm, 2, 240);
        Signal L = plane(pcm, 2, 0), R = plane(pcm, 2, 1);
        // Each mode owns 28 consecutive tables, and the stereo ones are its last four: 24 to 27
        // for mode 1, 52 to 55 for mode 2, 80 to 83 for mode 3.
        const IrTable* S = &MegaBassIrSets[28 * (mode - 1) + 24];
        Signal left = convolve(add(convolve(L, S[2], 2e4), convolve(L, S[0], 2e4)), BassIrPair[0], 24000);
        Signal right = convolve(add(convolve(R, S[3], 2e4), convolve(R, S[1], 2e4)), BassIrPair[1], 24000);
        SCOPED_TRACE(mode);
        expectClose(out, left, right);
        zel_ReleaseSurround(h);
    }
}

// A unit impulse on one channel brings that channel's tables out unchanged.
TEST(Surround, ImpulsePerChannelGivesItsTablePair) {
    struct Case {
        int channels;
        const IrTable* set;
    } cases[] = {{6, Surround51IrSet}, {8, Surround71IrSet}};
    for (const Case& c : cases) {
        for (int ch = 0; ch < c.channels; ++ch) {
            // A new handle for each channel keeps the tail of the previous impulse out of the
            // result.
            void* h = zel_CreateSurround(c.channels, 48000, 1, 1, 0);
            ASSERT_NE(h, nullptr);
            std::vector<int16_t> pcm(c.channels * 960, 0);
            pcm[ch] = 32767;  // 1.0
            auto out = run(h, pcm, c.channels, 240);
            for (int i = 0; i < 960; ++i) {
                // With an input of exactly 1.0 at frame 0, output frame i is simply tap i divided
                // by 2e4. Channel ch uses tables 2 * ch and 2 * ch + 1, so channel 5 uses 10 and
                // 11. The 960 frames cover the first 960 taps.
                ASSERT_NEAR(out[2 * i], toInt(c.set[2 * ch][i] / 2e4), 1) << c.channels << " ch " << ch << " @" << i;
                ASSERT_NEAR(out[2 * i + 1], toInt(c.set[2 * ch + 1][i] / 2e4), 1);
            }
            zel_ReleaseSurround(h);
        }
    }
}

// MegaBass on 5.1 and 7.1: channel 3 reaches both sides through the bass
// filter alone; channel 0 through its pair of the mode's set.
TEST(Surround, MegaBassMultichannelWiring) {
    struct Case {
        // The offset is where a layout's tables start within a mode's 28: eight channels at 0, six
        // at 14, stereo at 24. That leaves 14, 10 and 4 tables, which is seven, five and two
        // pairs, channel 3 having none of its own.
        int channels, offset, pairOfChannel0;
    } cases[] = {{6, 14, 4}, {8, 0, 6}};
    for (const Case& c : cases) {
        void* h = zel_CreateSurround(c.channels, 48000, 13, 2, 0);
        ASSERT_NE(h, nullptr);
        auto pcm = randomPcm(c.channels * 1200, 3, 3000);
        for (size_t i = 0; i < pcm.size(); ++i)
            if (i % c.channels != 3 && i % c.channels != 0) pcm[i] = 0;
        auto out = run(h, pcm, c.channels, 240);
        Signal lfe = plane(pcm, c.channels, 3), front = plane(pcm, c.channels, 0);
        // 28 skips mode 1's tables, matching the mode 2 requested above. Channel 0 then uses
        // tables 50 and 51 of the whole array for six channels, and 40 and 41 for eight.
        const IrTable* S = &MegaBassIrSets[28 + c.offset];
        // Channel 3 joins at unit gain after the surround tables but before the bass filter, so it
        // passes through one convolution and channel 0 through two.
        Signal left = convolve(add(lfe, convolve(front, S[2 * c.pairOfChannel0], 2e4)), BassIrPair[0], 24000);
        Signal right = convolve(add(lfe, convolve(front, S[2 * c.pairOfChannel0 + 1], 2e4)), BassIrPair[1], 24000);
        SCOPED_TRACE(c.channels);
        expectClose(out, left, right);
        zel_ReleaseSurround(h);
    }
}

TEST(Surround, LatencyOfOneCallAt1024Frames) {
    void* h = zel_CreateSurround(2, 48000, 1, 1, 0);
    void* ref = zel_CreateSurround(2, 48000, 1, 1, 0);
    auto pcm = randomPcm(2 * 4096, 4, 3000);
    // The reference uses 240-frame calls and so has no latency. Its last call has only 16 frames
    // and completes no block, but the comparison below stops at frame 3071, well before it.
    auto direct = run(ref, pcm, 2, 240);
    std::vector<int16_t> out(2 * 1024);
    for (int call = 0; call < 4; ++call) {
        // 1024 frames complete only four blocks, 960 frames, which is less than the call asks for,
        // so the first call returns silence. From then on each call delivers the previous call's
        // audio. The match is exact because the blocks start at the same frames whatever the call
        // size.
        zel_ProcessSurround(h, pcm.data() + 2 * 1024 * call, out.data(), 1024);
        for (int i = 0; i < 2 * 1024; ++i) {
            if (call == 0)
                ASSERT_EQ(out[i], 0);
            else
                ASSERT_EQ(out[i], direct[2 * 1024 * (call - 1) + i]) << call << " " << i;
        }
    }
    // Fewer than 240 frames: silence, input kept.
    void* s = zel_CreateSurround(2, 48000, 1, 1, 0);
    std::vector<int16_t> small(2 * 100, 1000), smallOut(2 * 100, 5);
    EXPECT_EQ(zel_ProcessSurround(s, small.data(), smallOut.data(), 100), 200);
    for (short v : smallOut) EXPECT_EQ(v, 0);
    EXPECT_EQ(zel_ProcessSurround(s, small.data(), smallOut.data(), 0), 0);
    zel_ReleaseSurround(s);
    zel_ReleaseSurround(h);
    zel_ReleaseSurround(ref);
}

TEST(Surround, LimiterSwitchAndModes) {
    auto loud = randomPcm(2 * 2400, 5, 32767);
    // Returns the lowest sample first and the highest second. Both start at 0, so they bracket
    // silence.
    auto peakOf = [](const std::vector<int16_t>& v) {
        int p = 0, lo = 0;
        for (short s : v) p = std::max(p, int(s)), lo = std::min(lo, int(s));
        return std::make_pair(lo, p);
    };
    // Only the value 1 turns the limiter on; 0, 2 and -1 all leave it off, and the loud signal
    // then hits both ends of the 16-bit range.
    for (int limiter : {0, 2, -1}) {
        void* h = zel_CreateSurround(2, 48000, 13, 3, limiter);
        auto r = peakOf(run(h, loud, 2, 240));
        EXPECT_EQ(r.second, 32767) << limiter;  // clamped, not limited
        EXPECT_EQ(r.first, -32768) << limiter;
        zel_ReleaseSurround(h);
    }
    void* h = zel_CreateSurround(2, 48000, 13, 3, 1);
    auto r = peakOf(run(h, loud, 2, 240));
    EXPECT_LE(r.second, 32440);
    EXPECT_GE(r.first, -32440);
    zel_ReleaseSurround(h);
    // Type 1 ignores the mode; type 13 takes every mode but 1 and 2 as 3.
    auto pcm = randomPcm(2 * 960, 6, 3000);
    // Each run gets its own handle, so two configurations start from the same empty history and
    // equal settings must give identical samples.
    auto outFor = [&](int type, int mode) {
        void* e = zel_CreateSurround(2, 48000, type, mode, 1);
        auto o = run(e, pcm, 2, 240);
        zel_ReleaseSurround(e);
        return o;
    };
    EXPECT_EQ(outFor(1, 1), outFor(1, 3));
    EXPECT_EQ(outFor(13, 3), outFor(13, 0));
    EXPECT_EQ(outFor(13, 3), outFor(13, 7));
    // Without this check the equalities above would also hold if the mode had no effect at all.
    EXPECT_NE(outFor(13, 1), outFor(13, 3));
}

// The log callback is a plain function and cannot carry state, so the text collects in this
// global. Clear it before each check, or an earlier message could satisfy a later search.
std::string g_log;
int capture(const char* t, size_t) {
    g_log += t;
    return 0;
}

TEST(Surround, RefusedConfigurations) {
    // The callback stays installed until it is reset at the end of the test; otherwise later tests
    // would keep writing into g_log.
    zel_SetLogCallback(capture);
    g_log.clear();
    EXPECT_EQ(zel_CreateSurround(2, 48000, 2, 1, 1), nullptr);
    EXPECT_NE(g_log.find("[TumbraSurround]::tb surround type is not supported.\n"), std::string::npos);
    // Position 0 means the configuration line comes first in the log, ahead of the refusal, so it
    // is written for refused requests too.
    EXPECT_EQ(g_log.find("[SorellZel]: (surround: "), 0u);
    // These are the counts around the supported 2, 6 and 8.
    for (int ch : {0, 3, 4, 5, 7, 9}) {
        g_log.clear();
        EXPECT_EQ(zel_CreateSurround(ch, 48000, 1, 1, 1), nullptr);
        // The three escaped bytes are the UTF-8 form of a full-width exclamation mark, which the
        // message contains in place of the ASCII one, so the text must match byte for byte.
        EXPECT_NE(g_log.find("[TumbraSurround]::The input audio channel number is not supported\xEF\xBC\x81\n"),
                  std::string::npos);
    }
    g_log.clear();
    zel_ReleaseSurround(nullptr);
    EXPECT_NE(g_log.find("[audio]::tb surround handle is NULL.\n"), std::string::npos);
    short buf[4] = {};
    // Processing with a null handle returns 0, meaning no samples, and logs the reason.
    EXPECT_EQ(ProcessSurround_Tumbra_Darvo_2(nullptr, buf, buf, 1), 0);
    EXPECT_NE(g_log.find("[TumbraSurround]::tb surround handle is NULL.\n"), std::string::npos);
    zel_ResetLogCallback();
}

}  // namespace
