// LPC spectral shaping: LSF stabilisation, LSP/LPC against the polynomial
// identities in double, the envelope against its direct evaluation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "avs3_lpc.h"
#include "avs3_vector.h"

namespace {

// Checks the two ends by exact values and the spacing in between on random sets. LsfStabilize
// works in place on 16 values in Hz.
TEST(Avs3Lsf, StabilisationSpacingAndLimits) {
    float a[16];
    // The lowest value is lifted to 50 and each next one to 50 above its neighbour, so the stack
    // ends as 50, 100 and so on up to 800.
    for (int i = 0; i < 16; ++i) a[i] = 10.0f;  // everything below 50 and stacked
    LsfStabilize(a);
    EXPECT_EQ(a[0], 50.0f);
    for (int i = 1; i < 16; ++i) EXPECT_EQ(a[i] - a[i - 1], 50.0f);
    float b[16];
    // Here the top is pulled down to 23950 and pushes the others before it: b[0] ends at 23950 -
    // 750 = 23200.
    for (int i = 0; i < 16; ++i) b[i] = 24000.0f + i;  // all above the top
    LsfStabilize(b);
    EXPECT_EQ(b[15], 23950.0f);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(b[i + 1] - b[i], 50.0f);
    EXPECT_EQ(b[0], 23950.0f - 15 * 50.0f);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-500, 25000);
    // The values are neither sorted nor within the limits. The fixed seed gives the same sets on
    // each run.
    for (int t = 0; t < 200; ++t) {
        float c[16];
        for (float& v : c) v = u(rng);
        LsfStabilize(c);
        // The backward pass wins where both move a value.
        EXPECT_LE(c[15], 23950.0f);
        // Floats near 24000 lie 1/512 apart, so rounding can take up to 1/1024 off a gap of 50,
        // which is just within the 1e-3 allowed.
        for (int i = 0; i < 15; ++i) ASSERT_GE(c[i + 1] - c[i], 50.0f - 1e-3f);
    }
}

// Builds the band borders from their step widths, which makes 1 + 10 + 7 + 12 + 19 + 1 = 50
// borders for 49 bands. They run from 4 lines wide at the bottom to 96 lines, 928 to 1024, at the
// top.
TEST(Avs3Lsf, TablesFollowTheirRules) {
    std::vector<int> borders = {0};
    for (int b = 4; b <= 40; b += 4) borders.push_back(b);
    for (int b = 48; b <= 96; b += 8) borders.push_back(b);
    for (int b : {108, 120, 132, 144, 160, 176, 196, 216, 240, 264, 292, 320}) borders.push_back(b);
    for (int b = 352; b <= 928; b += 32) borders.push_back(b);
    borders.push_back(1024);
    ASSERT_EQ(borders.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(sfb_table_fb_long[i], borders[static_cast<size_t>(i)]);
    for (int i = 0; i < 49; ++i) EXPECT_EQ(sfb_len_fb_long[i], borders[static_cast<size_t>(i + 1)] - borders[static_cast<size_t>(i)]);
    EXPECT_EQ(mean_lsf[0], 816.5f);
    EXPECT_NEAR(mean_lsf[15], 22046.2f, 0.01f);
    EXPECT_EQ(lsf_stage1_CB1_hbr[0], 12.53f);
    EXPECT_EQ(lsf_stage1_CB1_hbr[2], -839.12f);
    // The mean LSPs are the cosines of the mean LSFs, with 24000 Hz, half the sampling rate,
    // standing at pi: 816.5 Hz gives about 0.9943.
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(mean_lsp[i], std::cos(mean_lsf[i] * M_PI / 24000), 1e-6);
}

TEST(Avs3Lsf, DecodedSetsAreStableAndOutOfRangeIndexesAreRowZero) {
    std::mt19937 rng(4);
    for (int t = 0; t < 100; ++t) {
        for (int16_t low : {0, 1}) {
            int16_t idx[7];
            const int16_t* rows = low ? lsfCodebookRowsLbr : lsfCodebookRowsHbr;
            // Each index stays below the row count of its own codebook. The low-rate set has five
            // of them and the high-rate set seven, so idx[5] and idx[6] stay unset for low and
            // must not be read.
            for (int i = 0; i < (low ? 5 : 7); ++i) idx[i] = static_cast<int16_t>(rng() % static_cast<unsigned>(rows[i]));
            float lsf[16];
            LsfQuantDec(idx, lsf, 16, low);
            EXPECT_GE(lsf[0], 50.0f);
            EXPECT_LE(lsf[15], 23950.0f);
            for (int i = 0; i < 15; ++i) ASSERT_GE(lsf[i + 1] - lsf[i], 50.0f - 1e-3f);
        }
    }
    // Indexes below zero or too large must decode exactly like zeros, so that a damaged stream
    // cannot lead to reads outside a codebook.
    const int16_t bad[7] = {-1, 9999, 300, -7, 64, 32, 32000};
    const int16_t zero[7] = {};
    float a[16], b[16];
    LsfQuantDecHbr(bad, a);
    LsfQuantDecHbr(zero, b);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(a[i], b[i]);
}

// A(z) and its mirror: P = A + z^-17 A(1/z) and Q = A - z^-17 A(1/z).
std::complex<double> Mirror(const float* a, double w, int sign) {
    // Adds up the polynomial at z = e^(jw), with sign 1 for P and -1 for Q. Coefficient j counts
    // once at power j and once at 17 - j, so a[0] enters with 1 and with e^(-j17w). Doubles keep
    // the check's own rounding far below that of the tested floats.
    std::complex<double> p = 0;
    for (int j = 0; j <= 16; ++j) {
        p += static_cast<double>(a[j]) * std::polar(1.0, -w * j);
        p += sign * static_cast<double>(a[j]) * std::polar(1.0, -w * (17 - j));
    }
    return p;
}

TEST(Avs3Lpc, SymmetricPolynomialsVanishAtTheirLsps) {
    std::mt19937 rng(5);
    for (int t = 0; t < 50; ++t) {
        float lsf[16];
        std::uniform_real_distribution<float> u(100, 23900);
        for (float& v : lsf) v = u(rng);
        // The filter needs its LSFs in rising order, since the roots of P and Q then take turns
        // around the circle. Sorting first leaves the stabiliser only the pairs that lie too
        // close.
        std::sort(lsf, lsf + 16);
        LsfStabilize(lsf);
        float lsp[16], a[17];
        LsfToLsp(lsf, lsp, 16, 48000);
        for (int i = 0; i < 16; ++i) ASSERT_NEAR(lsp[i], std::cos(lsf[i] * M_PI / 24000), 2e-6);
        LspToLpc(lsp, a, 16);
        EXPECT_EQ(a[0], 1.0f);
        // The sum of the absolute coefficients is the largest size A can reach on the unit circle,
        // so the limit below is relative to it.
        double scale = 0;
        for (float v : a) scale += std::abs(v);
        for (int i = 0; i < 16; ++i) {
            // The angle is taken from the float LSP that LspToLpc was given and not from the LSF,
            // which keeps the rounding of the first conversion out of this check.
            const double w = std::acos(static_cast<double>(lsp[i]));
            // Even-numbered LSPs are roots of P, odd-numbered of Q.
            const double r = std::abs(Mirror(a, w, i % 2 == 0 ? 1 : -1));
            ASSERT_LT(r, 2e-4 * scale) << t << " " << i;
        }
    }
}

TEST(Avs3Lpc, EnvelopeEqualsItsDirectEvaluation) {
    std::mt19937 rng(6);
    int16_t idx[7];
    for (int i = 0; i < 7; ++i) idx[i] = static_cast<int16_t>(rng() % static_cast<unsigned>(lsfCodebookRowsHbr[i]));
    float lsf[16], lsp[16], a[17];
    LsfQuantDec(idx, lsf, 16, 0);
    LsfToLsp(lsf, lsp, 16, 48000);
    LspToLpc(lsp, a, 16);
    // A spectrum of ones: direction 0 multiplies by the envelope, so the result is the envelope
    // itself and can be compared with the work array.
    std::vector<float> spectrum(1024, 1.0f), work(1024);
    SpectrumShaping(spectrum.data(), a, work.data(), 16, 2048, 0);
    std::vector<double> e(512), line(1024);
    for (int k = 0; k < 512; ++k) {
        std::complex<double> x = 0;
        // Coefficient j is weighted with 0.94 to the power j, which flattens sharp peaks. The
        // points lie at odd multiples of pi / 512, half a step off the usual bins.
        for (int j = 0; j <= 16; ++j) x += a[j] * std::pow(0.94, j) * std::polar(1.0, -M_PI * j * (2 * k + 1) / 512.0);
        e[static_cast<size_t>(k)] = 1.0 / std::abs(x);
    }
    // 256 points spread over 1024 lines, four to each, on a straight line to the next point: 1
    // followed by 2 gives 1, 1.25, 1.5, 1.75. The last point needs e[256] as its neighbour.
    for (int j = 0; j < 256; ++j)
        for (int q = 0; q < 4; ++q)
            line[static_cast<size_t>(4 * j + q)] = e[static_cast<size_t>(j)] + q * (e[static_cast<size_t>(j + 1)] - e[static_cast<size_t>(j)]) / 4;
    for (int b = 0; b < 49; ++b) {
        // Within a band the envelope is flat: its lines all take the mean, which the comparison
        // below requires to be the very same float.
        double mean = 0;
        for (int j = sfb_table_fb_long[b]; j < sfb_table_fb_long[b + 1]; ++j) mean += line[static_cast<size_t>(j)];
        mean /= sfb_len_fb_long[b];
        for (int j = sfb_table_fb_long[b]; j < sfb_table_fb_long[b + 1]; ++j) {
            ASSERT_NEAR(work[static_cast<size_t>(j)], mean, 1e-4 * mean) << b;
            ASSERT_EQ(work[static_cast<size_t>(j)], work[static_cast<size_t>(sfb_table_fb_long[b])]);
            ASSERT_EQ(spectrum[static_cast<size_t>(j)], work[static_cast<size_t>(j)]);
        }
    }
}

// The forward step gets the LPC worked out here, while the inverse gets only the indexes and has
// to derive the same filter by itself. The spectrum returns only if both chains agree.
TEST(Avs3Lpc, ShapingThenUnshapingIsTheIdentity) {
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0, 1000);
    for (int16_t low : {0, 1}) {
        int16_t idx[7];
        const int16_t* rows = low ? lsfCodebookRowsLbr : lsfCodebookRowsHbr;
        for (int i = 0; i < (low ? 5 : 7); ++i) idx[i] = static_cast<int16_t>(rng() % static_cast<unsigned>(rows[i]));
        float lsf[16], lsp[16], a[17];
        LsfQuantDec(idx, lsf, 16, low);
        LsfToLsp(lsf, lsp, 16, 48000);
        LspToLpc(lsp, a, 16);
        std::vector<float> x(1024), work(1024);
        for (auto& v : x) v = g(rng);
        std::vector<float> s = x;
        SpectrumShaping(s.data(), a, work.data(), 16, 2048, 1);  // the encoder flattens
        Avs3FdInvSpectrumShaping(idx, s.data(), low);           // the decoder restores
        // The limit is relative for large lines and absolute near zero: a line of 1000 may be off
        // by 0.101, a line of 0 by 0.001.
        for (int i = 0; i < 1024; ++i) ASSERT_NEAR(s[static_cast<size_t>(i)], x[static_cast<size_t>(i)], 1e-4 * std::abs(x[static_cast<size_t>(i)]) + 1e-3);
    }
}

// The shaping in its plain scalar form, band by band and line by line: the
// decoder's form (bands summed four at a time as vector lanes) must give its
// bits, the spectrum and the envelope left in the work array alike.
void PlainShaping(float* spectrum, const float* lpc, float* work, int direction) {
    float re[512] = {}, im[512] = {};
    float g = 1.0f;
    for (int j = 0; j <= 16; ++j) {
        // Turning coefficient j by j * pi / 512 before the transform moves the bins half a step,
        // so bin k lies at pi * (2k + 1) / 512.
        const float angle = static_cast<float>(j) * 3.14159265358979f / 512.0f;
        const float b = lpc[j] * g;
        // The float angle is widened for the cosine and the result narrowed again. Such steps, and
        // the order of the products, are part of the result: a form that is equal on paper may
        // differ in the last bit.
        re[j] = b * static_cast<float>(std::cos(static_cast<double>(angle)));
        im[j] = -b * static_cast<float>(std::sin(static_cast<double>(angle)));
        // Updated after its use, so the weights run 1, 0.94, 0.8836 and so on.
        g *= 0.94f;
    }
    FFT(re, im, 512);
    // One point more than the 256 intervals, because the last one also needs a right neighbour.
    float e[257];
    for (int k = 0; k < 257; ++k)
        e[k] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(re[k] * re[k] + im[k] * im[k])));
    for (int j = 0; j < 256; ++j) {
        const float d = (e[j + 1] - e[j]) * 0.25f;
        work[4 * j] = e[j];
        work[4 * j + 1] = e[j] + d;
        work[4 * j + 2] = e[j] + 2.0f * d;
        work[4 * j + 3] = e[j] + 3.0f * d;
    }
    for (int b = 0; b < 49; ++b) {
        float sum = 0.0f;
        // Summed from the lowest line up. Float addition depends on its order, so another order
        // could change the last bit of the mean.
        for (int j = sfb_table_fb_long[b]; j < sfb_table_fb_long[b + 1]; ++j) sum += work[j];
        const float mean = sum / static_cast<float>(sfb_len_fb_long[b]);
        for (int j = sfb_table_fb_long[b]; j < sfb_table_fb_long[b + 1]; ++j) work[j] = mean;
    }
    for (int j = 0; j < 1024; ++j) {
        if (direction == 0)
            spectrum[j] *= work[j];
        else
            spectrum[j] /= work[j];
    }
}

TEST(Avs3Lpc, ShapingGivesThePlainFormsBits) {
    std::mt19937 rng(9);
    std::normal_distribution<float> g(0, 1000);
    // Trials go in groups of four: the first two ask for form 0 and the others for form 2, while
    // low changes each time. Each form thus meets both rates, three times in twelve trials.
    for (int trial = 0; trial < 12; ++trial) {
        // Every form the machine has (as built, AVX-512).
        SCOPED_TRACE("up to " + std::to_string(Avs3FftWideForm(trial % 4 < 2 ? 0 : 2)) + " lanes");
        const int16_t low = static_cast<int16_t>(trial % 2);
        int16_t idx[7];
        const int16_t* rows = low ? lsfCodebookRowsLbr : lsfCodebookRowsHbr;
        for (int i = 0; i < (low ? 5 : 7); ++i) idx[i] = static_cast<int16_t>(rng() % static_cast<unsigned>(rows[i]));
        float lsf[16], lsp[16], a[17];
        LsfQuantDec(idx, lsf, 16, low);
        LsfToLsp(lsf, lsp, 16, 48000);
        LspToLpc(lsp, a, 16);
        std::vector<float> x(1024);
        for (auto& v : x) v = g(rng);
        for (int direction : {0, 1}) {
            // want and got start as copies of the same x, and x itself stays unchanged for the
            // second direction.
            std::vector<float> want = x, got = x, wantWork(1024), gotWork(1024);
            PlainShaping(want.data(), a, wantWork.data(), direction);
            SpectrumShaping(got.data(), a, gotWork.data(), 16, 2048, static_cast<int16_t>(direction));
            // Compares bytes and not values, so even 0 and -0 count as different.
            ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof(float) * 1024), 0) << trial << " " << direction;
            ASSERT_EQ(std::memcmp(gotWork.data(), wantWork.data(), sizeof(float) * 1024), 0) << trial;
        }
    }
    // The choice holds beyond a single call, so the form asked for is put back to 2 for whatever
    // runs next in this process.
    Avs3FftWideForm(2);
}

}  // namespace
