// Temporal noise shaping: the lattices against direct-form filters in
// double, the encoder/decoder round trip and the codeword tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "avs3_band_tools.h"
#include "avs3_tns.h"

namespace {

// Tests noise shaping in three layers: the coding of filter indexes, the single lattice steps and
// the filtering of a whole spectrum. Most tests take a seeded random spectrum and filter set, run
// a filter on a copy and compare with a slow reference or with the original. The references keep
// one rule of the code under test: filter 1 runs over the upper region first, and filter 0
// continues over the lower region from the lattice state it left. Fixed seeds make each run repeat
// the same data, and tolerances scale with the peak where recursive filtering magnifies rounding.
std::vector<float> RandomSpectrum(unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0, 100);
    std::vector<float> s(1024);
    for (auto& v : s) v = g(rng);
    return s;
}

// Draws indexes from -8 to 7 and limits them to maxIndex on both sides. With the default of 7 an
// index of -8 becomes -7, which keeps the one codeword that begins with another codeword out of
// the round trips. A smaller maxIndex keeps the reflection coefficients, and so the gain of the
// recursive filter, lower.
TnsData Filters(int order0, int order1, unsigned seed, int maxIndex = 7) {
    std::mt19937 rng(seed);
    TnsData tns;
    TnsParaInit(&tns);
    const int orders[2] = {order0, order1};
    for (int f = 0; f < 2; ++f) {
        tns.filter[f].order = static_cast<int16_t>(orders[f]);
        for (int j = 0; j < orders[f]; ++j) tns.filter[f].coefIndex[j] = static_cast<int16_t>(static_cast<int>(rng() % 16) - 8);
        for (int j = 0; j < orders[f]; ++j)
            tns.filter[f].coefIndex[j] = static_cast<int16_t>(std::clamp<int>(tns.filter[f].coefIndex[j], -maxIndex, maxIndex));
    }
    // The coded fields are derived from the orders and indexes, so this comes last; a test that
    // changes an index afterwards has to encode again.
    TnsEncodeParam(&tns);
    return tns;
}

TEST(Avs3Tns, RegionsAndCoefficientTable) {
    // The regions in Hz, and as lines trunc(b * 2048 / 48000) of the 1024
    // lines spanning 0 to 24000 Hz.
    const int16_t borders[2][2] = {{660, 5400}, {5400, 20000}};
    for (int f = 0; f < 2; ++f)
        for (int e = 0; e < 2; ++e) {
            EXPECT_EQ(FilterBorders[f][e], borders[f][e]) << f << " " << e;
            EXPECT_EQ(tnsFilterLines[f][e], static_cast<int>(std::floor(borders[f][e] * 2048.0 / 48000.0)));
        }
    EXPECT_EQ(tnsFilterLines[0][0], 28);
    EXPECT_EQ(tnsFilterLines[0][1], 230);
    EXPECT_EQ(tnsFilterLines[1][0], 230);
    EXPECT_EQ(tnsFilterLines[1][1], 853);
    // Positive indexes are divided by 15 and negative ones by 17, so the ends are sin(7 pi / 15) =
    // 0.9945 and -sin(8 pi / 17) = -0.9957. No coefficient reaches 1 in magnitude, which an
    // all-pole lattice needs to be stable.
    for (int i = -8; i < 8; ++i)
        EXPECT_EQ(tnsCoeff4[i + 8], static_cast<float>(std::sin(i * M_PI / (i >= 0 ? 15 : 17))));
}

TEST(Avs3Tns, CodewordsRoundTripThroughTheCodedFields) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        TnsData tns = Filters(static_cast<int>(rng() % 9), static_cast<int>(rng() % 9), static_cast<unsigned>(trial));
        const TnsData sent = tns;
        // The decoded side is overwritten with a pattern, so that whatever matches afterwards can
        // only have come from the coded fields.
        std::memset(tns.filter, 0x5A, sizeof(tns.filter));
        TnsDecodeParam(&tns);
        for (int f = 0; f < 2; ++f) {
            ASSERT_EQ(tns.filter[f].order, sent.filter[f].order);
            ASSERT_EQ(tns.coded[f].enable, sent.filter[f].order > 0 ? 1 : 0);
            // All eight positions are checked: those at or beyond the order must be decoded as 0
            // and not keep the pattern.
            for (int j = 0; j < 8; ++j)
                ASSERT_EQ(tns.filter[f].coefIndex[j], j < sent.filter[f].order ? sent.filter[f].coefIndex[j] : 0);
        }
    }
}

TEST(Avs3Tns, CodeTablesHoldTheirIndexesInOrderAndSatisfyKraft) {
    for (int t = 0; t < 8; ++t) {
        double kraft = 0;
        for (int e = 0; e < 16; ++e) {
            // Entry e stands for coefficient index e - 8, so entry 0 is -8 and entry 8 is 0.
            EXPECT_EQ(tnsCodingTable[t][e].index, e);
            ASSERT_GE(tnsCodingTable[t][e].length, 1);
            ASSERT_LE(tnsCodingTable[t][e].length, 15);
            // A codeword must fit into its stated length; a set bit above it would be lost when
            // only that many bits are written.
            ASSERT_LT(tnsCodingTable[t][e].codeWord, 1u << tnsCodingTable[t][e].length);
            // A codeword of length L takes up 2^-L of the code space, so one of 2 bits counts
            // 0.25. A code in which no codeword begins with another cannot add up to more than 1.
            kraft += std::ldexp(1.0, -tnsCodingTable[t][e].length);
        }
        // Table 7's -8 codeword extends another codeword, so its sum may
        // exceed 1 by that entry alone.
        EXPECT_LE(kraft, t == 7 ? 1.0 + std::ldexp(1.0, -tnsCodingTable[7][0].length) : 1.0) << t;
    }
    EXPECT_EQ(tnsCodingTable0[8].codeWord, 0x2);
    EXPECT_EQ(tnsCodingTable0[8].length, 2);
    // Dropping the last 8 of 14 bits leaves the first six, which equal the complete codeword of
    // entry 11, that is index 3.
    EXPECT_EQ(tnsCodingTable7[0].codeWord >> (14 - 6), 0x28);  // 101000...: begins with index 3's codeword
    EXPECT_EQ(tnsCodingTable7[11].codeWord, 0x28);
}

TEST(Avs3Tns, UnmatchedCodewordGivesAZeroCoefficient) {
    TnsData tns = Filters(3, 0, 1);
    // The second codeword is replaced by fifteen ones after encoding. The decoder is expected to
    // keep the order and give up only this one coefficient.
    tns.coded[0].codeWord[1] = 0x7FFF;
    tns.coded[0].codeLength[1] = 15;
    TnsDecodeParam(&tns);
    EXPECT_EQ(tns.filter[0].order, 3);
    EXPECT_EQ(tns.filter[0].coefIndex[1], 0);
}

TEST(Avs3Tns, FiltersOffLeaveTheSpectrum) {
    TnsData tns = Filters(0, 0, 2);
    // Exact equality is right here: with both orders at zero no arithmetic may touch the lines at
    // all.
    std::vector<float> s = RandomSpectrum(1), orig = s;
    TnsDec(&tns, s.data(), 0);
    EXPECT_EQ(s, orig);
}

// One filter setup with the lines it may change, from touchedBegin up to but not including
// touchedEnd.
struct RegionCase {
    int order0, order1;
    int touchedBegin, touchedEnd;
};

class Avs3TnsRegion : public ::testing::TestWithParam<RegionCase> {};

TEST_P(Avs3TnsRegion, OnlyTheFilterRegionChanges) {
    const auto p = GetParam();
    TnsData tns = Filters(p.order0, p.order1, 9);
    // An index of 0 gives a reflection coefficient of 0, a stage that alters nothing. With an
    // order of 1 that would leave the whole region as it was, so zeros are replaced by 3.
    for (int f = 0; f < 2; ++f)
        for (int j = 0; j < tns.filter[f].order; ++j)
            if (tns.filter[f].coefIndex[j] == 0) tns.filter[f].coefIndex[j] = 3;
    TnsEncodeParam(&tns);
    std::vector<float> s = RandomSpectrum(4), orig = s;
    TnsDec(&tns, s.data(), 0);
    int changed = 0;
    for (int i = 0; i < 1024; ++i) {
        // Outside the region the lines must keep their exact values, since they are not meant to
        // pass through the filter.
        if (i < p.touchedBegin || i >= p.touchedEnd) {
            ASSERT_EQ(s[static_cast<size_t>(i)], orig[static_cast<size_t>(i)]) << i;
        }
        changed += s[static_cast<size_t>(i)] != orig[static_cast<size_t>(i)];
    }
    EXPECT_GT(changed, (p.touchedEnd - p.touchedBegin) / 2);
}

INSTANTIATE_TEST_SUITE_P(Filters, Avs3TnsRegion,
                         ::testing::Values(RegionCase{4, 0, 28, 230}, RegionCase{0, 8, 230, 853},
                                           RegionCase{8, 1, 28, 853}));

// Direct-form coefficients of the all-zero lattice by the step-up recursion:
// A_{i+1}(z) = A_i(z) + k_i z^-(i+1) A_i(1/z).
std::vector<double> StepUp(const std::vector<double>& k) {
    // Each stage lengthens the polynomial by one and adds its own reversal times k. With k = {0.5,
    // 0.2} the steps are {1}, {1, 0.5} and {1, 0.6, 0.2}; the leading coefficient stays 1.
    std::vector<double> a = {1.0};
    for (size_t i = 0; i < k.size(); ++i) {
        std::vector<double> next(a.size() + 1, 0.0);
        for (size_t j = 0; j < a.size(); ++j) next[j] += a[j];
        for (size_t j = 0; j < a.size(); ++j) next[i + 1 - j] += k[i] * a[j];
        a = next;
    }
    return a;
}

TEST(Avs3Tns, LatticesEqualTheDirectFormFilters) {
    // Filter 1 alone starts from a zero state: its encoder output is the FIR
    // filter A(z) and its decoder output the all-pole filter 1/A(z).
    TnsData tns = Filters(0, 6, 21);
    std::vector<double> k;
    // Indexes run from -8 while the table starts at 0, hence the offset of 8.
    for (int j = 0; j < 6; ++j) k.push_back(tnsCoeff4[tns.filter[1].coefIndex[j] + 8]);
    const std::vector<double> a = StepUp(k);
    const std::vector<float> x = RandomSpectrum(8);
    const int b = tnsFilterLines[1][0], e = tnsFilterLines[1][1];

    std::vector<float> enc = x;
    // Direction 1 is the encoder's analysis filter and direction 0 the decoder's synthesis. Each
    // gets its own copy because the filter works in place.
    RunTnsFilter(&tns, enc.data(), 1);
    std::vector<float> dec = x;
    RunTnsFilter(&tns, dec.data(), 0);
    std::vector<double> y(1024, 0.0);
    double peak = 0;
    for (int n = b; n < e; ++n) {
        double iir = x[static_cast<size_t>(n)];
        // The recursion uses earlier outputs and stops at the start of the region. The lines below
        // b are not zero in x, but the lattice starts with an empty state, so they must not enter.
        for (size_t j = 1; j < a.size(); ++j)
            if (n - static_cast<int>(j) >= b) iir -= a[j] * y[static_cast<size_t>(n) - j];
        y[static_cast<size_t>(n)] = iir;
        peak = std::max(peak, std::abs(iir));
    }
    // The all-pole filter amplifies single-precision rounding: the bound is
    // relative to the output's peak.
    for (int n = b; n < e; ++n) {
        double fir = 0;
        for (size_t j = 0; j < a.size(); ++j)
            if (n - static_cast<int>(j) >= b) fir += a[j] * x[static_cast<size_t>(n) - j];
        // The analysis filter has no feedback, so rounding does not build up and a fixed bound
        // will do.
        ASSERT_NEAR(enc[static_cast<size_t>(n)], fir, 1e-3) << n;
        ASSERT_NEAR(dec[static_cast<size_t>(n)], y[static_cast<size_t>(n)], 2e-5 * peak) << n;
    }
}

TEST(Avs3Tns, EncoderThenDecoderReturnsTheSpectrum) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 50; ++trial) {
        // Coefficients up to sin(5 pi / 15): poles well inside the unit
        // circle, so rounding is not amplified beyond recognition.
        TnsData tns = Filters(static_cast<int>(rng() % 9), static_cast<int>(rng() % 9), static_cast<unsigned>(100 + trial), 5);
        const std::vector<float> x = RandomSpectrum(static_cast<unsigned>(trial));
        std::vector<float> s = x;
        // Odd trials treat the spectrum as eight short windows, even ones as a single long one.
        const int16_t isShort = static_cast<int16_t>(trial % 2);
        // The encoder filters short-window spectra in window-major order too.
        if (isShort) MdctSpectrumDeinterleave(s.data(), 1024, 8);
        RunTnsFilter(&tns, s.data(), 1);
        // TnsDec takes a short-window spectrum interleaved and returns it in the same order, which
        // is why the result can be compared with x without reordering it.
        if (isShort) MdctSpectrumInterleave(s.data(), 1024, 8);
        TnsDec(&tns, s.data(), isShort);
        // Single-precision rounding through the all-pole filter: within
        // 1e-4 of the spectrum's peak.
        float peak = 0;
        for (float v : x) peak = std::max(peak, std::abs(v));
        for (int i = 0; i < 1024; ++i) ASSERT_NEAR(s[static_cast<size_t>(i)], x[static_cast<size_t>(i)], 1e-4 * peak) << trial << " " << i;
    }
}

TEST(Avs3Tns, BothFiltersShareTheStateLikeTheDoubleReference) {
    // Filter 1, then filter 0 starting from the state filter 1 left, in
    // double precision from the all-pole lattice's definition.
    for (unsigned seed : {1u, 2u, 3u}) {
        TnsData tns = Filters(5, 8, seed, 6);
        const std::vector<float> x = RandomSpectrum(seed + 50);
        std::vector<double> ref(x.begin(), x.end());
        // The state is declared outside the filter loop and is not cleared in between: filter 1
        // with order 8 leaves eight values, and filter 0 with order 5 continues from the first
        // five.
        double s[8] = {};
        for (int f = 1; f >= 0; --f) {
            const int n = tns.filter[f].order;
            double k[8];
            for (int i = 0; i < n; ++i) k[i] = tnsCoeff4[tns.filter[f].coefIndex[i] + 8];
            for (int line = tnsFilterLines[f][0]; line < tnsFilterLines[f][1]; ++line) {
                // The last stage has no following state to update, so it is handled before the
                // loop. This also makes order 1 work, where the loop does not run.
                double t = ref[static_cast<size_t>(line)] - k[n - 1] * s[n - 1];
                for (int i = n - 2; i >= 0; --i) {
                    t -= k[i] * s[i];
                    // Going downwards, each state is computed from the one below before that one
                    // is replaced. With k = {0.5, 0.2}, s = {10, 5} and an input of 100, t becomes
                    // 99 and then 94, s[1] becomes 10 + 0.5 * 94 = 57 and s[0] becomes 94.
                    s[i + 1] = s[i] + k[i] * t;
                }
                s[0] = t;
                ref[static_cast<size_t>(line)] = t;
            }
        }
        double peak = 0;
        for (double v : ref) peak = std::max(peak, std::abs(v));
        std::vector<float> got = x;
        TnsDec(&tns, got.data(), 0);
        for (int i = 0; i < 1024; ++i) ASSERT_NEAR(got[static_cast<size_t>(i)], ref[static_cast<size_t>(i)], 1e-5 * peak) << seed << " " << i;
    }
}

// The exported lattice steps, line by line, for every order.
class Avs3TnsLattice : public ::testing::TestWithParam<int> {};

TEST_P(Avs3TnsLattice, SynthesisStepFollowsTheDoubleReference) {
    const int n = GetParam();
    std::mt19937 rng(static_cast<unsigned>(40 + n));
    float k[8];
    // The double coefficients are copies of the float ones, so the comparison measures only the
    // arithmetic and not the rounding of the table. The drawn table entries 3 to 13 stand for
    // indexes -5 to 5.
    double kd[8];
    // Coefficients up to sin(5 pi / 15), as the round trip above.
    for (int i = 0; i < n; ++i) kd[i] = k[i] = tnsCoeff4[static_cast<int>(rng() % 11) + 3];
    const std::vector<float> x = RandomSpectrum(static_cast<unsigned>(n));
    float s[8] = {};
    double sd[8] = {};
    double peak = 0;
    std::vector<double> ref(x.size());
    // The reference runs over the whole spectrum first, because the tolerance depends on its peak.
    // The tested step moves its state on with every call, so it is called once per line, in order.
    for (size_t line = 0; line < x.size(); ++line) {
        double t = x[line] - kd[n - 1] * sd[n - 1];
        for (int i = n - 2; i >= 0; --i) {
            t -= kd[i] * sd[i];
            sd[i + 1] = sd[i] + kd[i] * t;
        }
        sd[0] = t;
        ref[line] = t;
        peak = std::max(peak, std::abs(t));
    }
    for (size_t line = 0; line < x.size(); ++line)
        ASSERT_NEAR(TnsLatticeSynthesis(static_cast<int16_t>(n), k, s, x[line]), ref[line], 1e-5 * peak) << line;
}

TEST_P(Avs3TnsLattice, AnalysisThenSynthesisReturnsTheInput) {
    const int n = GetParam();
    std::mt19937 rng(static_cast<unsigned>(60 + n));
    float k[8];
    for (int i = 0; i < n; ++i) k[i] = tnsCoeff4[static_cast<int>(rng() % 11) + 3];
    const std::vector<float> x = RandomSpectrum(static_cast<unsigned>(70 + n));
    // Analysis and synthesis each keep their own state, and both have to start from zero and
    // advance together. Sharing one array would let the two steps overwrite each other's history.
    float sa[8] = {}, ss[8] = {};
    float peak = 0;
    for (float v : x) peak = std::max(peak, std::abs(v));
    for (size_t line = 0; line < x.size(); ++line) {
        // The synthesis step needs only this residual and its own past to give back x[line], so
        // every line can be checked at once.
        const float e = TnsLatticeAnalysis(static_cast<int16_t>(n), k, sa, x[line]);
        ASSERT_NEAR(TnsLatticeSynthesis(static_cast<int16_t>(n), k, ss, e), x[line], 1e-4 * peak) << line;
    }
}

TEST_P(Avs3TnsLattice, TheFilterRunsTheExportedSteps) {
    // RunTnsFilter is filter 1's region then filter 0's through one state:
    // the same as calling the exported steps line by line.
    const int n = GetParam();
    // The orders add up to 9 and n runs from 1 to 8, so both filters are active every time. The
    // state passes from a longer to a shorter filter in some cases and the other way round in
    // others.
    const TnsData tns = Filters(n, 9 - n, static_cast<unsigned>(80 + n), 6);
    for (int16_t direction : {int16_t{0}, int16_t{1}}) {
        const std::vector<float> x = RandomSpectrum(static_cast<unsigned>(90 + n));
        std::vector<float> want = x;
        // The state is cleared once per direction and then kept across both filters; clearing it
        // for each filter would change the first lines of region 0.
        float s[8] = {};
        for (int f = 1; f >= 0; --f) {
            const int16_t order = tns.filter[f].order;
            if (order == 0) continue;
            float k[8];
            for (int i = 0; i < order; ++i) k[i] = tnsCoeff4[tns.filter[f].coefIndex[i] + 8];
            for (int line = tnsFilterLines[f][0]; line < tnsFilterLines[f][1]; ++line) {
                float& v = want[static_cast<size_t>(line)];
                v = direction == 0 ? TnsLatticeSynthesis(order, k, s, v) : TnsLatticeAnalysis(order, k, s, v);
            }
        }
        std::vector<float> got = x;
        RunTnsFilter(&tns, got.data(), direction);
        // The values must be exactly equal, as both sides are expected to do the same float
        // operations in the same order.
        EXPECT_EQ(got, want) << direction;
    }
}

// The end of the range is excluded, so this covers orders 1 to 8, the size of the state arrays.
INSTANTIATE_TEST_SUITE_P(Orders, Avs3TnsLattice, ::testing::Range(1, 9));

TEST(Avs3TnsEncoder, AnalysisFindsTheFilterAndTheDecoderUndoesIt) {
    // A spectrum with a strong correlation along frequency (an AR(2)
    // process) pays for both filters; white noise pays for none.
    std::mt19937 rng(12);
    std::normal_distribution<float> g(0, 100);
    std::vector<float> x(1024, 0.0f);
    // The recursion has complex poles of radius sqrt(0.8), about 0.89, and gives a process with
    // roughly 13 times the power of the noise that drives it. That leaves plenty for a predictor
    // to remove.
    for (int i = 2; i < 1024; ++i) x[static_cast<size_t>(i)] = 1.6f * x[static_cast<size_t>(i - 1)] - 0.8f * x[static_cast<size_t>(i - 2)] + g(rng);
    TnsData tns;
    TnsParaInit(&tns);
    std::vector<float> s = x;
    TnsEnc(&tns, s.data(), 0);
    for (int f = 0; f < 2; ++f) {
        EXPECT_GT(tns.filter[f].order, 0) << f;
        EXPECT_GT(tns.analysis[f].predGain, 1.35f) << f;
        EXPECT_EQ(tns.coded[f].enable, 1);
    }
    double before = 0, after = 0;
    for (int i = 28; i < 853; ++i) {
        before += double(x[static_cast<size_t>(i)]) * x[static_cast<size_t>(i)];
        after += double(s[static_cast<size_t>(i)]) * s[static_cast<size_t>(i)];
    }
    EXPECT_LT(after, before / 4);  // the residual is much whiter than the input
    // The filters are read back from the coded fields before the inverse runs, so the spectrum is
    // restored from what would be transmitted.
    TnsDecodeParam(&tns);
    TnsDec(&tns, s.data(), 0);
    float peak = 0;
    for (float v : x) peak = std::max(peak, std::abs(v));
    for (int i = 0; i < 1024; ++i) ASSERT_NEAR(s[static_cast<size_t>(i)], x[static_cast<size_t>(i)], 1e-4 * peak) << i;

    std::vector<float> white(1024);
    for (auto& v : white) v = g(rng);
    // The structure still holds the filters found for the first spectrum, so it is reset before
    // being used again.
    TnsParaInit(&tns);
    std::vector<float> w = white;
    TnsEnc(&tns, w.data(), 0);
    EXPECT_EQ(tns.coded[0].enable, 0);
    EXPECT_EQ(tns.coded[1].enable, 0);
    // If neither filter is enabled the encoder must leave the spectrum exactly as it was, because
    // the decoder will not undo anything.
    EXPECT_EQ(w, white);
}

}  // namespace
