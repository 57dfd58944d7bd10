// Windows, MDCT/IMDCT and synthesis: transforms against the O(N^2) formulas
// in double, perfect reconstruction through every window switch, output
// conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "av3a_test_encoder/avs3_mdct_enc.h"
#include "avs3_decoder.h"
#include "avs3_vector.h"

namespace {

// Checks the transforms from the bottom up, starting from Kernel, the cosine that forward and
// inverse share, with t running over 2m samples and k over m lines. The parameterised tests
// compare the fast transforms with direct sums, then demand identical bits from a scalar DCT-IV
// and from windowing done as a separate step. The later tests chain windows, transforms and the
// decoder core, whose overlap buffer carries each frame's tail into the next call. Frames
// therefore have to go through one core in order, and the first output is left out of the
// reconstruction comparisons because it has no earlier tail to cancel its aliasing.
double Kernel(int m, int t, int k) { return std::cos(M_PI / m * (t + 0.5 + m / 2.0) * (k + 0.5)); }

// The parameter is the block length 2m in samples, so each test derives the number of spectral
// lines as m = len / 2.
class Avs3Transform : public ::testing::TestWithParam<int> {};

TEST_P(Avs3Transform, ImdctMatchesTheDirectFormula) {
    const int len = GetParam(), m = len / 2;
    std::mt19937 rng(static_cast<unsigned>(len));
    std::uniform_real_distribution<float> u(-100, 100);
    // The upper half is filled with 7 rather than 0: the reference sums only k < m, so a transform
    // that let the upper half into its result would miss it.
    std::vector<float> x(static_cast<size_t>(len), 7.0f);
    for (int k = 0; k < m; ++k) x[static_cast<size_t>(k)] = u(rng);
    std::vector<double> ref(static_cast<size_t>(len), 0.0);
    double peak = 0;
    for (int t = 0; t < len; ++t) {
        for (int k = 0; k < m; ++k) ref[static_cast<size_t>(t)] += x[static_cast<size_t>(k)] * Kernel(m, t, k);
        // The same factor sqrt(2 / m) is used in both directions, which is what lets a windowed
        // forward and inverse pass add up to unit gain. For len 256, m is 128 and the factor is
        // 0.125.
        ref[static_cast<size_t>(t)] *= std::sqrt(2.0 / m);
        peak = std::max(peak, std::abs(ref[static_cast<size_t>(t)]));
    }
    // The transform works in place: m lines go in at the front and len samples come out over the
    // whole buffer, so the reference has to be finished first.
    IMDCT(x.data(), static_cast<int16_t>(len));
    // Single-precision butterflies and rotation factors advanced by
    // recurrence: errors stay near 1e-5 of the peak.
    double err = 0, power = 0;
    for (int t = 0; t < len; ++t) {
        const double d = x[static_cast<size_t>(t)] - ref[static_cast<size_t>(t)];
        ASSERT_LT(std::abs(d), 1e-5 * peak) << t;
        err += d * d;
        power += ref[static_cast<size_t>(t)] * ref[static_cast<size_t>(t)];
    }
    // 100 dB means the error energy is below 1e-10 of the signal energy. This bounds the error as
    // a whole, where the assertion in the loop bounds the single worst sample.
    EXPECT_GT(10 * std::log10(power / err), 100.0);
}

TEST_P(Avs3Transform, ImdctOfOneLineIsOneCosine) {
    const int len = GetParam(), m = len / 2;
    // The two lowest lines, one inside and the last one; for m = 128 these are 0, 1, 42 and 127. A
    // single unit line shows a swapped index or a wrong sign directly, where random input would
    // only show a large error.
    for (int k : {0, 1, m / 3, m - 1}) {
        std::vector<float> x(static_cast<size_t>(len), 0.0f);
        x[static_cast<size_t>(k)] = 1.0f;
        IMDCT(x.data(), static_cast<int16_t>(len));
        for (int t = 0; t < len; ++t)
            ASSERT_NEAR(x[static_cast<size_t>(t)], std::sqrt(2.0 / m) * Kernel(m, t, k), 1e-6) << k << " " << t;
    }
}

TEST_P(Avs3Transform, MdctMatchesTheDirectFormula) {
    const int len = GetParam(), m = len / 2;
    std::mt19937 rng(static_cast<unsigned>(len) + 3);
    std::uniform_real_distribution<float> u(-100, 100);
    std::vector<float> x(static_cast<size_t>(len));
    for (auto& v : x) v = u(rng);
    std::vector<double> ref(static_cast<size_t>(m), 0.0);
    double peak = 0;
    for (int k = 0; k < m; ++k) {
        for (int t = 0; t < len; ++t) ref[static_cast<size_t>(k)] += x[static_cast<size_t>(t)] * Kernel(m, t, k);
        ref[static_cast<size_t>(k)] *= std::sqrt(2.0 / m);
        peak = std::max(peak, std::abs(ref[static_cast<size_t>(k)]));
    }
    std::vector<float> out(static_cast<size_t>(m));
    // The forward transform reads all 2m samples and writes m lines to a separate buffer. The
    // reference is complete by now, so it does not matter to it what happens to x.
    MDCT(x.data(), out.data(), static_cast<int16_t>(len));
    double err = 0, power = 0;
    for (int k = 0; k < m; ++k) {
        const double d = out[static_cast<size_t>(k)] - ref[static_cast<size_t>(k)];
        ASSERT_LT(std::abs(d), 1e-5 * peak) << k;
        err += d * d;
        power += ref[static_cast<size_t>(k)] * ref[static_cast<size_t>(k)];
    }
    EXPECT_GT(10 * std::log10(power / err), 100.0);
}

// The decoded samples depend on the transforms' every rounding: in whatever
// form (rotations four values a vector, loops split), MDCT and IMDCT must
// give the bits of the plain scalar DCT-IV written here, one value at a time
// (the rotation factors by the same recurrence in single precision, the FFT
// held to its own plain form in vector_fft_test).
void PlainDct4(const float* v, float* out, int m) {
    // The m real values are packed into h = m / 2 complex ones, even positions from the front as
    // one part and odd positions from the back as the other. With m = 8, n = 0 takes v[0] and
    // v[7], and n = 1 takes v[2] and v[5]. An FFT of length h between two rotations then does the
    // whole transform.
    const int h = m / 2;
    std::vector<float> c(h), s(h), re(h), im(h);
    // Sines and cosines are computed in double and rounded once to float; from there the
    // recurrence runs in float alone. Computing each factor directly would be more accurate but
    // would give other bits.
    const float stepC = static_cast<float>(std::cos(M_PI / m)), stepS = static_cast<float>(std::sin(M_PI / m));
    // The start angle pi / (8m) and the step pi / m make entry j the rotation by pi (j + 1/8) / m.
    // The same table serves before and after the FFT.
    float cc = static_cast<float>(std::cos(M_PI / (8.0 * m))), ss = static_cast<float>(std::sin(M_PI / (8.0 * m)));
    for (int j = 0; j < h; ++j) {
        c[j] = cc, s[j] = ss;
        // Both new values need the old pair, so the cosine waits in nc until the sine has been
        // updated. The order of the products also fixes the rounding.
        const float nc = cc * stepC - ss * stepS;
        ss = ss * stepC + cc * stepS;
        cc = nc;
    }
    for (int n = 0; n < h; ++n) {
        const float a = v[2 * n], b = v[m - 1 - 2 * n];
        re[n] = a * c[n] + b * s[n];
        im[n] = b * c[n] - a * s[n];
    }
    FFT(re.data(), im.data(), static_cast<int16_t>(h));
    for (int k = 0; k < h; ++k) {
        // Each complex result gives two outputs, an even index from the front and an odd one from
        // the back. With m = 8, k = 1 fills out[2] and out[5], and over all k each index is
        // written once.
        out[2 * k] = re[k] * c[k] + im[k] * s[k];
        out[m - 1 - 2 * k] = -(im[k] * c[k] - re[k] * s[k]);
    }
}

TEST_P(Avs3Transform, GiveThePlainScalarTransformsBits) {
    const int len = GetParam(), m = len / 2;
    // The factor is rounded to float before it is used, since multiplying by the double value
    // could round a sample differently and break the bit comparison.
    const float scale = static_cast<float>(std::sqrt(2.0 / m));
    std::mt19937 rng(static_cast<unsigned>(len) + 5);
    std::uniform_real_distribution<float> u(-3000, 3000);
    // Every form the machine has (four lanes, up to eight, up to sixteen).
    for (int trial = 0; trial < 24; ++trial) {
        // The call inside the trace text also selects the form, so removing the trace would leave
        // the trials on a single form. Requests 0, 1 and 2 take turns, which gives each of them 8
        // of the 24 random blocks.
        SCOPED_TRACE("up to " + std::to_string(Avs3FftWideForm(trial % 3)) + " lanes");
        std::vector<float> x(static_cast<size_t>(len));
        for (float& v : x) v = u(rng);
        // IMDCT of the first m values.
        std::vector<float> w(static_cast<size_t>(m)), want(static_cast<size_t>(len));
        PlainDct4(x.data(), w.data(), m);
        for (int t = 0; t < len; ++t) {
            // Unfolds m values to 2m samples through the symmetries of the cosine. With m = 8,
            // samples 0 to 3 are w[4] to w[7], samples 4 to 11 are w[7] down to w[0] negated, and
            // samples 12 to 15 are w[0] to w[3] negated.
            const int k = t + m / 2;
            const float y = k < m ? w[k] : k < 2 * m ? -w[2 * m - 1 - k] : -w[k - 2 * m];
            want[t] = y * scale;
        }
        std::vector<float> got = x;
        IMDCT(got.data(), static_cast<int16_t>(len));
        // Comparing bytes is stricter than comparing floats: +0 and -0 count as different here
        // although they are equal under ==.
        ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof(float) * len), 0) << "IMDCT, trial " << trial;
        // MDCT of all 2m.
        std::vector<float> folded(static_cast<size_t>(m)), mdct(static_cast<size_t>(m)), out(static_cast<size_t>(m));
        // Folds 2m samples to m before the DCT-IV. With m = 8, folded[0] is -x[11] - x[12] and
        // folded[3] is -x[8] - x[15]; the next loop gives folded[4] = x[0] - x[7] and folded[7] =
        // x[3] - x[4]. Each sample is used exactly once.
        for (int n = 0; n < m / 2; ++n) folded[n] = -x[3 * m / 2 - 1 - n] - x[3 * m / 2 + n];
        for (int n = m / 2; n < m; ++n) folded[n] = x[n - m / 2] - x[3 * m / 2 - 1 - n];
        PlainDct4(folded.data(), mdct.data(), m);
        for (float& v : mdct) v *= scale;
        std::vector<float> in = x;
        MDCT(in.data(), out.data(), static_cast<int16_t>(len));
        ASSERT_EQ(std::memcmp(out.data(), mdct.data(), sizeof(float) * m), 0) << "MDCT, trial " << trial;
    }
    // The selected form outlives the test, so the widest one is chosen again for whatever runs
    // next.
    Avs3FftWideForm(2);
}

// The one-pass forms with the sine window give the bits of the separate
// steps: windowing the block then MDCT; IMDCT then window and overlap-add.
TEST_P(Avs3Transform, SineWindowedFormsGiveTheSeparateStepsBits) {
    const int len = GetParam(), m = len / 2;
    std::vector<float> window(static_cast<size_t>(m));
    // Only the rising half of m values is stored. The falling half is the same table read
    // backwards, as window[m - 1 - j] does below.
    GetMdctWindow(window.data(), static_cast<int16_t>(m));
    std::mt19937 rng(static_cast<unsigned>(len) + 11);
    std::uniform_real_distribution<float> u(-3000, 3000);
    // Every form the machine has (four lanes, up to sixteen).
    for (int trial = 0; trial < 6; ++trial) {
        // Even trials ask for the narrowest form and odd ones for the widest, three random blocks
        // each. As above, the selection is a side effect of building the trace text.
        SCOPED_TRACE("up to " + std::to_string(Avs3FftWideForm(trial % 2 ? 2 : 0)) + " lanes");
        std::vector<float> x(static_cast<size_t>(len)), history(static_cast<size_t>(m));
        for (float& v : x) v = u(rng);
        for (float& v : history) v = u(rng);
        std::vector<float> block(static_cast<size_t>(len)), want(static_cast<size_t>(m)), got(static_cast<size_t>(m));
        for (int j = 0; j < m; ++j) {
            // The window goes into a copy because the one-pass form must receive x unwindowed;
            // otherwise the window would be applied twice.
            block[j] = x[j] * window[j];
            block[m + j] = x[m + j] * window[m - 1 - j];
        }
        MDCT(block.data(), want.data(), static_cast<int16_t>(len));
        MdctSineWindowed(x.data(), window.data(), got.data(), static_cast<int16_t>(len));
        ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof(float) * m), 0) << "MDCT, trial " << trial;

        // The first m values of x now serve as spectral lines. The separate inverse works on the
        // copy y, so x is still intact for the one-pass call.
        std::vector<float> y = x, wantOut(static_cast<size_t>(m)), wantHistory = history;
        IMDCT(y.data(), static_cast<int16_t>(len));
        for (int t = 0; t < m; ++t) {
            // The old history value has to be read before the next statement replaces it: one
            // buffer brings in the previous block's tail and takes away this block's.
            wantOut[t] = y[t] * window[t] + wantHistory[t];
            wantHistory[t] = y[m + t] * window[m - 1 - t];
        }
        std::vector<float> out(static_cast<size_t>(m)), gotHistory = history;
        ImdctSineOverlapAdd(x.data(), window.data(), gotHistory.data(), out.data(), static_cast<int16_t>(len));
        ASSERT_EQ(std::memcmp(out.data(), wantOut.data(), sizeof(float) * m), 0) << "IMDCT output, trial " << trial;
        ASSERT_EQ(std::memcmp(gotHistory.data(), wantHistory.data(), sizeof(float) * m), 0)
            << "IMDCT history, trial " << trial;
    }
    Avs3FftWideForm(2);
}

// These lengths correspond to 128, 512 and 1024 spectral lines. The test that follows covers a
// length between them and one above.
INSTANTIATE_TEST_SUITE_P(Lengths, Avs3Transform, ::testing::Values(256, 1024, 2048));

// An unsupported length is ignored without any error result. The marker -1 in the output shows
// that not even zeros are written, so a caller would go on with whatever its buffer held before.
TEST(Avs3Transform, OtherLengthsLeaveTheDataAlone) {
    std::vector<float> x(4096, 3.0f), out(2048, -1.0f);
    IMDCT(x.data(), 512);
    MDCT(x.data(), out.data(), 4096);
    for (float v : x) ASSERT_EQ(v, 3.0f);
    for (float v : out) ASSERT_EQ(v, -1.0f);
}

TEST(Avs3Windows, SineWindowsSatisfyPowerComplementarity) {
    for (int n : {128, 1024}) {
        std::vector<float> w(static_cast<size_t>(n));
        GetMdctWindow(w.data(), static_cast<int16_t>(n));
        for (int i = 0; i < n; ++i) {
            ASSERT_NEAR(w[static_cast<size_t>(i)], std::sin(M_PI / (2 * n) * (i + 0.5)), 2e-7);
            const double a = w[static_cast<size_t>(i)], b = w[static_cast<size_t>(n - 1 - i)];
            // The window is applied once before the forward and once after the inverse transform,
            // so each sample is weighted by a square. Two overlapping halves restore the signal
            // only if w[i]^2 + w[n - 1 - i]^2 is 1.
            ASSERT_NEAR(a * a + b * b, 1.0, 1e-6);
        }
    }
    Avs3CoreConfig cfg;
    InitCoreConfig(&cfg, 1024);
    EXPECT_EQ(cfg.shortLength, 128);
    EXPECT_EQ(cfg.frameLength, 1024);
    // The offset is (1024 - 128) / 2 = 448, the length of the constant run on either side of a
    // short slope within a long half.
    EXPECT_EQ(cfg.shortOffset, 448);
}

TEST(Avs3Windows, ShapesAndUnknownTypes) {
    Avs3CoreConfig cfg;
    InitCoreConfig(&cfg, 1024);
    std::vector<float> l(1024), r(1024), in(2048), out(2048);
    // With ones as input the output is the window itself, so the checks below can read its shape
    // at the corners.
    for (int i = 0; i < 2048; ++i) in[static_cast<size_t>(i)] = 1.0f;
    GetWindowShape(&cfg, AVS3_LONG_TO_SHORT_WINDOW, l.data(), r.data());
    WindowSignal(&cfg, in.data(), out.data(), AVS3_LONG_TO_SHORT_WINDOW, l.data(), r.data());
    // The falling half is 448 ones, a slope of 128 samples and 448 zeros. The slope runs backwards
    // through the short window, from entry 127 at offset 448 to entry 0 at offset 575.
    EXPECT_EQ(out[1024 + 447], 1.0f);
    EXPECT_EQ(out[1024 + 448], cfg.shortWindow[127]);
    EXPECT_EQ(out[1024 + 575], cfg.shortWindow[0]);
    EXPECT_EQ(out[1024 + 576], 0.0f);
    EXPECT_EQ(out[2047], 0.0f);
    GetWindowShape(&cfg, AVS3_SHORT_TO_LONG_WINDOW, l.data(), r.data());
    WindowSignal(&cfg, in.data(), out.data(), AVS3_SHORT_TO_LONG_WINDOW, l.data(), r.data());
    // The mirrored case: 448 zeros, the short slope rising from offset 448 to 575, then ones up to
    // the middle. The second half is the long slope, so the last sample is entry 0 of the long
    // window.
    EXPECT_EQ(out[447], 0.0f);
    EXPECT_EQ(out[448], cfg.shortWindow[0]);
    EXPECT_EQ(out[576], 1.0f);
    EXPECT_EQ(out[2047], cfg.longWindow[0]);
    // Type 4 is none of the four window types, and such a block is copied through unchanged. The
    // ramp differs from what the previous call left in out, so a call that wrote nothing would
    // fail.
    for (int i = 0; i < 2048; ++i) in[static_cast<size_t>(i)] = static_cast<float>(i);
    WindowSignal(&cfg, in.data(), out.data(), 4, l.data(), r.data());
    EXPECT_EQ(out, in);
}

// Frames of a signal pass the encoder twin's windowed MDCT and the decoder's
// inverse with overlap-add; from the second frame on the output is the input.
void ExpectPerfectReconstruction(const std::vector<int16_t>& types) {
    const int n = AVS3_FRAME_LENGTH;
    const int frames = static_cast<int>(types.size());
    std::mt19937 rng(17);
    std::normal_distribution<float> g(0, 3000);
    // Each block covers 2n samples and starts n after the one before, so the last frame reads one
    // frame length beyond its own start. Hence one more frame of signal than there are types.
    std::vector<float> signal(static_cast<size_t>((frames + 1) * n));
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] = g(rng) + 8000.0f * static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    auto cfg = std::make_unique<Avs3CoreConfig>();
    InitCoreConfig(cfg.get(), n);
    auto core = std::make_unique<Avs3DecoderCore>();
    // Clearing the core gives the first frame an empty overlap. It has to come before the fields
    // are set, or it would wipe the frame length and the configuration pointer again.
    std::memset(core.get(), 0, sizeof(*core));
    core->frameLength = n;
    core->coreConfig = cfg.get();
    std::vector<float> out(static_cast<size_t>(n));
    double err = 0, power = 0;
    for (int f = 0; f < frames; ++f) {
        core->transformType = types[static_cast<size_t>(f)];
        // Analysis and synthesis are given the same window type for the frame; with different
        // slopes the aliasing of neighbouring blocks would not cancel.
        av3a_test::MdctAnalysis(cfg.get(), signal.data() + static_cast<size_t>(f) * n, core->transformType,
                                core->spectrum);
        Avs3InverseMdctDecoder(core.get(), out.data());
        // The first half of a block comes back with its time-reversed alias, which disappears only
        // when the previous block's tail is added. Frame 0 has no such tail.
        if (f == 0) continue;
        for (int t = 0; t < n; ++t) {
            // The output of frame f matches the first half of the block analysed for f, so the
            // pair adds no delay beyond needing that block's second half.
            const double d = out[static_cast<size_t>(t)] - signal[static_cast<size_t>(f * n + t)];
            ASSERT_LT(std::abs(d), 0.25) << "frame " << f << " type " << types[static_cast<size_t>(f)] << " t " << t;
            err += d * d;
            power += static_cast<double>(signal[static_cast<size_t>(f * n + t)]) * signal[static_cast<size_t>(f * n + t)];
        }
    }
    EXPECT_GT(10 * std::log10(power / err), 100.0);
}

// The thirteen frames contain all eight allowed pairs of neighbours, including 2 directly followed
// by 3, where no short frame lies between the two transitions.
TEST(Avs3Synthesis, PerfectReconstructionThroughEveryWindowSwitch) {
    // Every allowed transition: a long-ending frame (0, 3) is followed by 0 or
    // 2, a short-ending one (1, 2) by 1 or 3.
    ExpectPerfectReconstruction({0, 0, 2, 1, 1, 3, 0, 2, 3, 2, 1, 3, 0});
}

TEST(Avs3Synthesis, ShortAfterLongToShortKeepsTheOverlapHead) {
    const int n = AVS3_FRAME_LENGTH;
    Avs3CoreConfig cfg;
    InitCoreConfig(&cfg, n);
    auto core = std::make_unique<Avs3DecoderCore>();
    std::memset(core.get(), 0, sizeof(*core));
    core->coreConfig = &cfg;
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-50, 50);
    for (float& v : core->spectrum) v = u(rng);
    core->transformType = AVS3_LONG_TO_SHORT_WINDOW;
    std::vector<float> out(static_cast<size_t>(n));
    Avs3InverseMdctDecoder(core.get(), out.data());
    // The part of the tail that lies before the short slope is saved here, since the next call
    // replaces the overlap buffer.
    std::vector<float> head(core->overlap, core->overlap + 448);
    for (int i = 576; i < n; ++i) EXPECT_EQ(core->overlap[i], 0.0f);
    for (float& v : core->spectrum) v = u(rng);
    core->transformType = AVS3_EIGHT_SHORT_WINDOW;
    Avs3InverseMdctDecoder(core.get(), out.data());
    // The first short block starts at sample 448, so nothing is added to the samples before it and
    // they must come out bit for bit as the previous frame left them.
    for (int i = 0; i < 448; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], head[static_cast<size_t>(i)]);
    // Eight short blocks of 256 samples start 128 apart from 448. The last begins at 448 + 7 * 128
    // = 1344 and ends at 1600, which is 576 samples into the next frame, so the rest of the
    // overlap must be zero.
    for (int i = 448 + 128; i < n; ++i) ASSERT_EQ(core->overlap[i], 0.0f);
}

TEST(Avs3Synthesis, OutputRoundsLimitsAndInterleaves) {
    // Channels lie 1024 values apart in the input however few samples are asked for; here only 8
    // per channel are converted.
    std::vector<float> ch(3 * 1024, 0.0f);
    // Halves round upwards, so 0.5 becomes 1 and -0.5 becomes 0. 32767.4 still rounds to a value
    // that fits, while 32767.5 would round to 32768 and is limited.
    const float first[] = {32767.4f, 32767.5f, -32768.6f, 0.5f, -0.5f};
    const int16_t want[] = {32767, 32767, -32768, 1, 0};
    for (int i = 0; i < 5; ++i) ch[static_cast<size_t>(i)] = first[i];
    for (int t = 0; t < 5; ++t) {
        ch[static_cast<size_t>(1024 + t)] = static_cast<float>(100 + t);
        ch[static_cast<size_t>(2048 + t)] = static_cast<float>(-200 - t);
    }
    ch[2048 + 7] = 1e6f;
    std::vector<int16_t> pcm(3 * 8, 99);
    // The result counts limited samples over all channels: 32767.5 and -32768.6 in the first and
    // 1e6 in the third. 32767.4 does not count.
    EXPECT_EQ(Avs3SynthOutput(ch.data(), 8, 3, pcm.data()), 3);
    for (int t = 0; t < 5; ++t) {
        EXPECT_EQ(pcm[static_cast<size_t>(3 * t)], want[t]);
        EXPECT_EQ(pcm[static_cast<size_t>(3 * t + 1)], 100 + t);
        EXPECT_EQ(pcm[static_cast<size_t>(3 * t + 2)], -200 - t);
    }
    EXPECT_EQ(pcm[3 * 7 + 2], 32767);
}

// The encoder's chain mirrored: MDCT, window interleaving for short
// windows, LPC flattening, TNS analysis; the decoder's post-synthesis chain
// then gives the signal back.
// Eight channels and more are interleaved through 8x8 transposes: every
// sample where the plain channel-by-channel interleave puts it, with the
// same limited count, for channel and sample counts across the blocks.
TEST(Avs3Synthesis, ManyChannelsInterleaveAsThePlainLoop) {
    std::mt19937 rng(21);
    // The range goes past 16 bits on both sides, so close to a fifth of the samples are limited
    // and the count is put to the test along with the order.
    std::uniform_real_distribution<float> u(-40000.0f, 40000.0f);
    // 8 and 16 channels are whole groups of eight, while 9 and 11 leave one and three over.
    // Likewise 1024 samples divide into eights, 1021 leave five over and 7 do not fill one block.
    for (const int channels : {8, 9, 11, 16})
        for (const int samples : {1024, 1021, 7}) {
            std::vector<float> ch(static_cast<size_t>(channels) * 1024);
            for (float& v : ch) v = u(rng);
            std::vector<int16_t> want(static_cast<size_t>(channels * samples)), one(1024);
            int limited = 0;
            for (int c = 0; c < channels; ++c) {
                // Each channel is converted on its own and its limited count added up, which gives
                // the total expected from the interleaving call.
                limited += MvFloat2Short(ch.data() + static_cast<size_t>(c) * 1024, one.data(),
                                         static_cast<int16_t>(samples));
                for (int t = 0; t < samples; ++t) want[static_cast<size_t>(t * channels + c)] = one[static_cast<size_t>(t)];
            }
            std::vector<int16_t> got(want.size(), 0x5555);
            EXPECT_EQ(Avs3SynthOutput(ch.data(), static_cast<int16_t>(samples), static_cast<int16_t>(channels), got.data()),
                      limited);
            ASSERT_EQ(got, want) << channels << " channels, " << samples << " samples";
        }
}

TEST(Avs3Synthesis, PostSynthesisChainReconstructs) {
    const int n = AVS3_FRAME_LENGTH;
    const std::vector<int16_t> types = {0, 2, 1, 1, 3, 0, 0, 2, 3};
    std::mt19937 rng(23);
    std::normal_distribution<float> g(0, 2000);
    std::vector<float> signal(static_cast<size_t>((types.size() + 1) * n));
    for (auto& v : signal) v = g(rng);
    auto cfg = std::make_unique<Avs3CoreConfig>();
    InitCoreConfig(cfg.get(), n);
    auto core = std::make_unique<Avs3DecoderCore>();
    std::memset(core.get(), 0, sizeof(*core));
    core->frameLength = n;
    core->coreConfig = cfg.get();
    core->isLowRate = 0;
    std::vector<float> out(static_cast<size_t>(n)), work(static_cast<size_t>(n));
    double err = 0, power = 0;
    for (size_t f = 0; f < types.size(); ++f) {
        core->transformType = types[f];
        const bool isShort = types[f] == AVS3_EIGHT_SHORT_WINDOW;
        // New envelope indexes are drawn for every frame, each reduced by the row count of its own
        // codebook so that the lookup stays inside the table.
        for (int i = 0; i < 7; ++i) core->lsfIndex[i] = static_cast<int16_t>(rng() % static_cast<unsigned>(lsfCodebookRowsHbr[i]));
        TnsParaInit(&core->tnsData);
        core->tnsData.filter[0].order = 4;
        core->tnsData.filter[1].order = 3;
        const int16_t idx[4] = {3, -2, 1, 0};
        for (int j = 0; j < 4; ++j) core->tnsData.filter[0].coefIndex[j] = core->tnsData.filter[1].coefIndex[j] = idx[j];
        // Writing the codewords and reading them back leaves the filters in the state a decoder
        // would have, with the indexes beyond each order set to zero.
        TnsEncodeParam(&core->tnsData);
        TnsDecodeParam(&core->tnsData);

        float* coeffs = core->spectrum;
        av3a_test::MdctAnalysis(cfg.get(), signal.data() + f * n, types[f], coeffs);
        // For short windows the lines of the eight blocks are interleaved, because the flattening
        // applies one envelope to the whole frame.
        if (isShort) MdctSpectrumInterleave(coeffs, static_cast<int16_t>(n), 8);
        float lsf[16], lsp[16], a[17];
        // The envelope is decoded from the indexes stored in the core, not from an unquantised
        // one, so flattening here and shaping in the decoder rest on the same filter.
        LsfQuantDec(core->lsfIndex, lsf, 16, 0);
        LsfToLsp(lsf, lsp, 16, 48000);
        LspToLpc(lsp, a, 16);
        SpectrumShaping(coeffs, a, work.data(), 16, 2048, 1);
        // The noise shaping filter runs along the lines of one window after another, so the
        // interleaving is undone around it and then restored, which is the order the synthesis
        // call takes.
        if (isShort) MdctSpectrumDeinterleave(coeffs, static_cast<int16_t>(n), 8);
        RunTnsFilter(&core->tnsData, coeffs, 1);
        if (isShort) MdctSpectrumInterleave(coeffs, static_cast<int16_t>(n), 8);

        Avs3PostSynthesis(core.get(), out.data(), 0);
        if (f == 0) continue;
        for (int t = 0; t < n; ++t) {
            const double d = out[static_cast<size_t>(t)] - signal[f * n + static_cast<size_t>(t)];
            err += d * d;
            power += double(signal[f * n + static_cast<size_t>(t)]) * signal[f * n + static_cast<size_t>(t)];
        }
    }
    // The limit is 10 dB lower than for the bare transforms, as the envelope and the recursive
    // filter add rounding of their own.
    EXPECT_GT(10 * std::log10(power / err), 90.0);
}

// At 48000 Hz the 1024 lines are 23.4375 Hz apart, so the 32 that remain reach up to 750 Hz. They
// must pass unscaled.
TEST(Avs3Synthesis, LfeKeepsTheLowestLines) {
    std::vector<float> s(1024, 3.0f);
    McLfeProc(s.data());
    for (int k = 0; k < 1024; ++k) ASSERT_EQ(s[static_cast<size_t>(k)], k < 32 ? 3.0f : 0.0f);
}

}  // namespace
