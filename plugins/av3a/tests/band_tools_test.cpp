// Grouping, interleaving, noise filling and bandwidth extension.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "avs3_band_tools.h"
#include "avs3_vector.h"

namespace {

// The values run from 1 to n, so no element is 0 and an element's value tells where it started.
// These integers are exact in float, which lets the tests compare whole vectors with ==.
std::vector<float> Ramp(int n) {
    std::vector<float> s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<float>(i + 1);
    return s;
}

TEST(Avs3Interleave, FollowsTheIndexFormulaAndInverts) {
    for (int blocks : {2, 4, 8}) {
        const int n = 1024, c = n / blocks;
        std::vector<float> s = Ramp(n);
        MdctSpectrumInterleave(s.data(), static_cast<int16_t>(n), static_cast<int16_t>(blocks));
        for (int i = 0; i < blocks; ++i)
            for (int m = 0; m < c; ++m) ASSERT_EQ(s[static_cast<size_t>(m * blocks + i)], static_cast<float>(i * c + m + 1));
        MdctSpectrumDeinterleave(s.data(), static_cast<int16_t>(n), static_cast<int16_t>(blocks));
        EXPECT_EQ(s, Ramp(n));
    }
    std::vector<float> s = Ramp(1024);
    // These three calls must leave the data alone: no blocks, a block count that does not divide
    // 1024, and a length of 2048. The vector holds 1024 floats, so acting on the last call would
    // also run past its end.
    MdctSpectrumInterleave(s.data(), 1024, 0);
    MdctSpectrumInterleave(s.data(), 1024, 3);
    MdctSpectrumDeinterleave(s.data(), 2048, 8);
    EXPECT_EQ(s, Ramp(1024));
}

TEST(Avs3Grouping, SingleGroupOrdersAreUnchanged) {
    // Eight equal flags describe one group whether they are all 0 or all 1, so there is nothing to
    // reorder.
    for (int16_t flag : {0, 1}) {
        const int16_t flags[8] = {flag, flag, flag, flag, flag, flag, flag, flag};
        std::vector<float> s = Ramp(1024);
        SpectrumDegroupingDec(s.data(), 1024, 1, flags);
        EXPECT_EQ(s, Ramp(1024));
    }
    const int16_t flags[8] = {1, 0, 1, 0, 0, 0, 0, 0};
    std::vector<float> s = Ramp(1024);
    SpectrumDegroupingDec(s.data(), 1024, 0, flags);  // long windows: untouched
    EXPECT_EQ(s, Ramp(1024));
}

TEST(Avs3Grouping, OneWindowApartIsTheLastBlock) {
    // Flags 1,0,..,0: windows 1..7 interleaved with stride 7, then window 0.
    const int16_t flags[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    std::vector<float> grouped(1024);
    for (int k = 0; k < 128; ++k) {
        // The value 1000 * window + line names the place a sample belongs to. Seven windows of 128
        // lines fill slots 0 to 895, and window 0 takes the 128 slots after them.
        for (int g = 0; g < 7; ++g) grouped[static_cast<size_t>(k * 7 + g)] = static_cast<float>(1000 * (g + 1) + k);
        grouped[static_cast<size_t>(7 * 128 + k)] = static_cast<float>(k);
    }
    SpectrumDegroupingDec(grouped.data(), 1024, 1, flags);
    for (int k = 0; k < 128; ++k)
        for (int w = 0; w < 8; ++w) ASSERT_EQ(grouped[static_cast<size_t>(8 * k + w)], static_cast<float>(1000 * w + k));
}

TEST(Avs3Grouping, EncoderGroupingInvertsThroughTheDecoder) {
    std::mt19937 rng(6);
    std::normal_distribution<float> g(0, 1);
    int grouped = 0;
    for (int trial = 0; trial < 40; ++trial) {
        std::vector<float> s(1024);
        float gain[8];
        // About one window in three is made 100 times louder, which is 10000 times the energy, so
        // loud and quiet windows are far apart on either side of the threshold.
        for (auto& v : gain) v = (rng() % 3 == 0) ? 100.0f : 1.0f;
        // The input is already interleaved by window, so i % 8 is the window number both here and
        // in the energy sums below.
        for (int i = 0; i < 1024; ++i) s[static_cast<size_t>(i)] = g(rng) * gain[i % 8];
        const std::vector<float> orig = s;
        int16_t flags[8], count = 0;
        SpectrumGroupingEnc(s.data(), 1024, 1, flags, &count);
        // Flag 0 for the windows above 1.5 times the mean energy of the
        // windows other than the strongest.
        double e[8] = {}, sum = 0, peak = 0;
        for (int i = 0; i < 1024; ++i) e[i % 8] += double(orig[static_cast<size_t>(i)]) * orig[static_cast<size_t>(i)];
        for (double v : e) {
            sum += v;
            peak = std::max(peak, v);
        }
        int zeros = 0;
        // Leaving out the strongest window keeps a single loud one from raising its own threshold.
        // With seven windows at energy 128 and one at 1280000, the threshold is 1.5 * 896 / 7 =
        // 192 and one window passes. With eight equal windows at 128 the threshold is also 192,
        // none passes, and the count stays 1.
        for (double v : e) zeros += v > 1.5 * (sum - peak) / 7;
        ASSERT_EQ(count, (zeros > 0 && zeros < 8) ? 2 : 1);
        grouped += count == 2;
        if (count == 2) {
            for (int w = 0; w < 8; ++w) ASSERT_EQ(flags[w], e[w] > 1.5 * (sum - peak) / 7 ? 0 : 1) << trial;
        }
        // The flags are all the decoder gets to undo the reordering. Samples are moved and not
        // recomputed, so the round trip has to be exact.
        SpectrumDegroupingDec(s.data(), 1024, 1, flags);
        ASSERT_EQ(s, orig);
    }
    // Makes sure the two-group path was really taken in more than half of the 40 trials; otherwise
    // the loop could pass on unchanged spectra.
    EXPECT_GT(grouped, 20);
    int16_t flags[8], count = 0;
    std::vector<float> s = Ramp(1024);
    SpectrumGroupingEnc(s.data(), 1024, 0, flags, &count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(s, Ramp(1024));
}

TEST(Avs3NoiseFilling, TouchesOnlyMedianValuesInsideTheRegions) {
    const int L = 64, C = 3;
    const float medians[C] = {0.25f, -1.0f, 0.0f};
    std::mt19937 rng(2);
    for (int groups : {1, 2}) {
        // Latents are stored channel after channel, so position t of channel c is at c * L + t.
        std::vector<float> latent(static_cast<size_t>(L * C));
        for (int c = 0; c < C; ++c)
            for (int t = 0; t < L; ++t)
                latent[static_cast<size_t>(c * L + t)] = (rng() % 2) ? medians[c] : medians[c] + 1.0f + static_cast<float>(t);
        const std::vector<float> orig = latent;
        // Flag 0 marks the windows of the first group. The three zeros give it 3/8 of the
        // positions and leave 5/8 to the second group.
        const int16_t flags[8] = {0, 1, 0, 1, 1, 0, 1, 1};  // d = 3 windows with flag 0
        const int16_t nfIndex[2] = {7, 3};
        // Starts at -1, a value no index can produce, so a level that was not written shows up in
        // the checks.
        float level[2] = {-1, -1};
        const int16_t bandwidth = 40;
        LatentNoiseFilling(latent.data(), medians, L, C, bandwidth, static_cast<int16_t>(groups), flags, level, nfIndex, nullptr);
        EXPECT_FLOAT_EQ(level[0], 7 / 23.34f);
        if (groups == 2) {
            EXPECT_FLOAT_EQ(level[1], 3 / 23.34f);
        }
        // Regions: [0, 40) for one group; [0, 15) and [24, 24 + 25) for two.
        auto region = [&](int t) {
            if (groups == 1) return t < 40 ? 0 : -1;
            // The group bounds come from eighths: 40 / 8 * 3 = 15 positions for the first group
            // and 40 / 8 * 5 = 25 for the second, which starts at 64 / 8 * 3 = 24. Positions 15 to
            // 23 lie in neither region and must keep their values.
            if (t < 15) return 0;
            if (t >= 24 && t < 49) return 1;
            return -1;
        };
        int filled = 0;
        for (int c = 0; c < C; ++c)
            for (int t = 0; t < L; ++t) {
                const size_t i = static_cast<size_t>(c * L + t);
                const int r = region(t);
                // The comparison with the median is exact. Values that were not set to the median
                // lie at least 1 above it, so they cannot be taken for it.
                if (r < 0 || orig[i] != medians[c]) {
                    ASSERT_EQ(latent[i], orig[i]) << groups << " " << c << " " << t;
                } else {
                    // Noise is at most one level away from the median in either direction; the
                    // factor 1.0001 allows for float rounding when it is added.
                    ASSERT_LE(std::abs(latent[i] - medians[c]), level[r] * 1.0001f);
                    filled += latent[i] != orig[i];
                }
            }
        // Without this count, a filler that did nothing would pass the bounds above.
        EXPECT_GT(filled, 10);
    }
}

TEST(Avs3NoiseFilling, DrawsTheNoisePositionByPositionChannelByChannel) {
    // More values than one pass lists (1500 x 2), about half at the median:
    // the generator's values go to them in the order position, then channel.
    const int L = 1500, C = 2;
    const float medians[C] = {0.0f, 0.5f};
    std::mt19937 rng(5);
    std::vector<float> latent(static_cast<size_t>(L * C));
    for (int c = 0; c < C; ++c)
        for (int t = 0; t < L; ++t)
            latent[static_cast<size_t>(c * L + t)] = (rng() % 2) ? medians[c] : static_cast<float>(t % 7) - 3.25f;
    // The expected result is built by hand in this copy, from a second generator that starts in
    // the same state as the one passed to the filler.
    std::vector<float> want = latent;
    const int16_t flags[8] = {};
    const int16_t nfIndex[2] = {11, 0};
    float level[2] = {};
    Avs3Random mine, reference;
    Avs3RandomInit(&mine);
    Avs3RandomInit(&reference);
    const float scale = 11 / 23.34f;
    // Position is the outer loop although the memory is laid out by channel. Swapping the loops
    // would hand the same draws to different values.
    for (int t = 0; t < 1400; ++t)
        for (int c = 0; c < C; ++c) {
            float& v = want[static_cast<size_t>(c * L + t)];
            // The product maps a draw from 0 .. 2^31 - 1 to 0 .. 1, and the rest stretches it to
            // -1 .. 1. A draw of 2^30 gives 0.5 and so no noise, while a draw of 0 gives -scale.
            if (v == medians[c])
                v += scale * (static_cast<float>(Avs3RandomNext(&reference)) * 4.656612873077393e-10f * 2.0f - 1.0f);
        }
    LatentNoiseFilling(latent.data(), medians, L, C, 1400, 1, flags, level, nfIndex, &mine);
    ASSERT_EQ(level[0], scale);
    // Equality is exact, so the filler has to round as the expression above does, not merely come
    // close.
    for (size_t i = 0; i < latent.size(); ++i) ASSERT_EQ(latent[i], want[i]) << i;
    // Both generators drew the same number of values.
    EXPECT_EQ(Avs3RandomNext(&mine), Avs3RandomNext(&reference));
}

// The two-channel form for machines with AVX-512 fills what the four-lane
// form fills, with the same draws: regions of one and two window groups
// whose bounds fall at every place of a sixteen-position step, more than
// 1024 positions, values of either sign of 0 beside medians of 0.
TEST(Avs3NoiseFilling, WideTwoChannelFormFillsAsThePlainForm) {
    const int L = 1500, C = 2;
    std::mt19937 rng(31);
    const int16_t oneGroup[8] = {}, twoGroups[8] = {0, 1, 1, 0, 1, 0, 1, 1};
    for (int trial = 0; trial < 48; ++trial) {
        // The first median is 0 in every third trial and the second in every fourth, so trials
        // such as 0 and 12 have both at 0.
        const float medians[C] = {trial % 3 ? 0.25f : 0.0f, trial % 4 ? -0.5f : 0.0f};
        std::vector<float> latent(static_cast<size_t>(L * C));
        for (int c = 0; c < C; ++c)
            for (int t = 0; t < L; ++t) {
                const unsigned r = rng() % 4;
                // Half of the values sit on the median and a quarter are -0.0f, which compares
                // equal to a median of 0 although its bits differ. The remaining quarter cycles
                // through -4 .. 4 and so includes +0.
                latent[static_cast<size_t>(c * L + t)] =
                    r < 2 ? medians[c] : r == 2 ? -0.0f : static_cast<float>(t % 9) - 4.0f;
            }
        // A step of 17 moves the bound by one place within a sixteen-position step each trial: 1,
        // 18 and 35 lie 1, 2 and 3 past a multiple of sixteen. From trial 34 on the bandwidth
        // starts at 1542, beyond the 1500 positions, so with one group the region has to end at
        // the latent's end.
        const int16_t bandwidth = static_cast<int16_t>(trial < 34 ? 1 + trial * 17 : 1100 + 13 * trial);
        const int16_t* flags = trial % 2 ? twoGroups : oneGroup;
        const int16_t groups = trial % 2 ? 2 : 1;
        // The second index is 0 in every fifth trial, which makes that region's level 0.
        const int16_t nfIndex[2] = {static_cast<int16_t>(1 + trial % 7), static_cast<int16_t>(trial % 5)};
        std::vector<float> out[2];
        Avs3Random random[2];
        for (int form = 0; form < 2; ++form) {
            // The choice of form is not tied to an object, so it is set before each run. Both runs
            // then start from the same latent and a freshly initialised generator.
            Avs3FftWideForm(form == 0 ? 0 : 2);
            out[form] = latent;
            Avs3RandomInit(&random[form]);
            float level[2] = {};
            LatentNoiseFilling(out[form].data(), medians, L, C, bandwidth, groups, flags, level, nfIndex,
                               &random[form]);
        }
        // Set ahead of the assertions because a failing ASSERT returns from the test at once;
        // later tests find the value 2 either way.
        Avs3FftWideForm(2);
        // Comparing bytes also tells 0.0f from -0.0f, which == would treat as equal.
        ASSERT_EQ(std::memcmp(out[0].data(), out[1].data(), sizeof(float) * out[0].size()), 0) << trial;
        ASSERT_EQ(Avs3RandomNext(&random[0]), Avs3RandomNext(&random[1])) << trial;
    }
}

TEST(Avs3NoiseFilling, TwoGroupsDrawInRegionOrder) {
    // Two window groups (three windows flagged 0) over 1500 positions of two
    // channels, bandwidth 1001: regions [0, 375) and [561, 1186), whose
    // bounds fall inside the four-position steps; the first region's values
    // take the first draws at its level, the second's the next at its own.
    const int L = 1500, C = 2;
    const float medians[C] = {0.25f, 0.0f};
    std::mt19937 rng(8);
    std::vector<float> latent(static_cast<size_t>(L * C));
    for (int c = 0; c < C; ++c)
        for (int t = 0; t < L; ++t)
            latent[static_cast<size_t>(c * L + t)] = (rng() % 3) ? medians[c] : static_cast<float>(t % 5) - 2.5f;
    std::vector<float> want = latent;
    const int16_t flags[8] = {0, 1, 1, 0, 1, 0, 1, 1};
    const int16_t nfIndex[2] = {11, 5};
    float level[2] = {};
    Avs3Random mine, reference;
    Avs3RandomInit(&mine);
    Avs3RandomInit(&reference);
    // The division by 8 comes before the multiplication and drops the remainder. 1001 / 8 = 125
    // gives lengths 375 and 625; 1500 / 8 = 187 gives the second start 187 * 3 = 561, not the 562
    // that 1500 * 3 / 8 would give. The second end is 561 + 625 = 1186.
    const int begin[2] = {0, 561}, end[2] = {375, 1186};
    // The reference generator is not restarted between regions, so the number of medians in the
    // first decides which draws the second receives.
    for (int r = 0; r < 2; ++r) {
        const float scale = static_cast<float>(nfIndex[r]) / 23.34f;
        for (int t = begin[r]; t < end[r]; ++t)
            for (int c = 0; c < C; ++c) {
                float& v = want[static_cast<size_t>(c * L + t)];
                if (v == medians[c])
                    v += scale * (static_cast<float>(Avs3RandomNext(&reference)) * 4.656612873077393e-10f * 2.0f - 1.0f);
            }
    }
    LatentNoiseFilling(latent.data(), medians, L, C, 1001, 2, flags, level, nfIndex, &mine);
    for (size_t i = 0; i < latent.size(); ++i) ASSERT_EQ(latent[i], want[i]) << i;
    EXPECT_EQ(Avs3RandomNext(&mine), Avs3RandomNext(&reference));
}

TEST(Avs3NoiseFilling, RegionsNeverPassTheLatent) {
    const int L = 16;
    // Four extra elements follow the 16 positions. They equal the median, so a fill that followed
    // the bandwidth of 1000 past the latent would change them.
    std::vector<float> latent(L + 4, 0.0f);
    const float medians[1] = {0.0f};
    const int16_t nfIndex[2] = {7, 7};
    const int16_t flags[8] = {};
    float level[2];
    LatentNoiseFilling(latent.data(), medians, L, 1, 1000, 1, flags, level, nfIndex, nullptr);
    for (int t = L; t < L + 4; ++t) EXPECT_EQ(latent[static_cast<size_t>(t)], 0.0f);
}

// The encoder's noise levels against the rule computed here in double, on
// the same regions the decoder fills (worked regions as above).
TEST(Avs3NoiseFilling, EncoderLevelsAreTheMeanDistanceOfZeroSymbols) {
    const int L = 64, C = 3;
    const float medians[C] = {0.25f, -1.0f, 0.0f};
    const int16_t flags[8] = {0, 1, 0, 1, 1, 0, 1, 1};
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    for (int groups : {1, 2})
        for (float spread : {0.05f, 0.2f, 1.0f}) {
            std::vector<float> latent(static_cast<size_t>(L * C));
            std::vector<int32_t> q(latent.size());
            for (int c = 0; c < C; ++c)
                for (int t = 0; t < L; ++t) {
                    const size_t i = static_cast<size_t>(c * L + t);
                    // Channel 2 has no zero symbol in the regions: it adds 0.
                    const float d = c == 2 ? 3.0f + spread : (rng() % 3 ? spread * u(rng) : 2.0f * u(rng) + 1.5f);
                    latent[i] = medians[c] + d;
                    // In channels 0 and 1, about two thirds of the offsets are small and round to
                    // symbol 0, apart from an exact -0.5, which lround takes to -1. The others are
                    // at least 0.5 and round to 1 or more. Channel 2 is offset by more than 3
                    // throughout.
                    q[i] = static_cast<int32_t>(std::lround(d));
                }
            float level[2] = {-1, -1};
            int16_t index[2] = {-1, -1};
            ExtractNfParam(latent.data(), q.data(), medians, L, C, 40, static_cast<int16_t>(groups), flags, level, index);
            const int begin[2] = {0, 24}, end[2] = {groups == 1 ? 40 : 15, 49};
            for (int r = 0; r < groups; ++r) {
                double sum = 0;
                for (int c = 0; c < C; ++c) {
                    double d = 0;
                    int n = 0;
                    for (int t = begin[r]; t < end[r]; ++t) {
                        const size_t i = static_cast<size_t>(c * L + t);
                        // Distances are averaged over the zero symbols alone, since these are the
                        // values the decoder will see at the median.
                        if (q[i] == 0) d += std::fabs(double(latent[i]) - medians[c]), ++n;
                    }
                    // A channel without zero symbols adds nothing, which also avoids 0 / 0, yet it
                    // still counts in the division by C below.
                    if (n) sum += d / n;
                }
                // With spread 1 the mean distance is about 0.25 in two channels and 0 in the
                // third, so the average is 0.167, times 23.34 is 3.9, and the index is about 4.
                // With spread 0.05 the same steps give 0.19 and index 0. The clamp keeps the index
                // within 0 .. 7.
                const double want = std::clamp(std::floor(sum / C * 23.34 + 0.5), 0.0, 7.0);
                EXPECT_EQ(index[r], want) << groups << " groups, spread " << spread << ", region " << r;
                // The level returned is the one the index stands for, not the unrounded mean, so
                // encoder and decoder work with the same number.
                EXPECT_FLOAT_EQ(level[r], index[r] / 23.34f);
            }
            if (groups == 1) {
                EXPECT_EQ(index[1], -1);  // one region: the second stays
            }
        }
}

// Tonal spectra lower both indices by one: the single-peak spectrum's
// flatness / peak ratio is about 1.4e-4 (worked: 2^(log2(1e4)/512 + 0.5) /
// (10001/512) over 512); noise-like and flat ones keep theirs, and so does
// every spectrum above 32000 bit/s per channel.
TEST(Avs3NoiseFilling, TonalSpectraGetQuieterNoise) {
    std::vector<float> peak(1024, 0.0f), noise(1024), flat(1024, 3.0f);
    peak[100] = 100.0f;
    peak[300] = 1e-20f;  // a power below the smallest normal float counts as 0
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0, 1);
    for (auto& v : noise) v = g(rng);
    // The bit rate is the total over the channels. 64000 for two is exactly 32000 each and still
    // within the limit, whereas 64001 is just above it, a difference that a truncating division
    // would lose.
    struct Case {
        const char* name;
        const std::vector<float>* spectrum;
        int16_t lines;
        int32_t bitrate;
        int16_t channels;
        int16_t before[2], after[2];
    };
    const Case cases[] = {
        {"peak", &peak, 512, 32000, 1, {3, 1}, {2, 0}},
        {"peak, zero indices stay", &peak, 512, 64000, 2, {0, 0}, {0, 0}},
        {"peak above 32000 per channel", &peak, 512, 64001, 2, {3, 1}, {3, 1}},
        {"noise", &noise, 1024, 24000, 1, {5, 6}, {5, 6}},
        {"flat", &flat, 768, 16000, 1, {7, 7}, {7, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rule in double, as a check of the cases' premise.
        double s = 0, p = 1, sum = 0, top = 0;
        for (int k = 0; k < c.lines; ++k) {
            double pw = double((*c.spectrum)[static_cast<size_t>(k)]) * (*c.spectrum)[static_cast<size_t>(k)];
            if (pw < 1.1754944e-38) pw = 0;
            // Powers below 1 count as 0 in the log sum, so the many empty lines of the peak
            // spectrum do not pull it towards minus infinity.
            s += pw > 0 ? std::max(0.0, std::log2(pw)) : 0.0;
            p += pw, sum += pw, top = std::max(top, pw);
        }
        // For the flat spectrum of power 9 the quotient is about 1.41, cut to 1. Its peak ratio is
        // also 1, so the result is 1, far above the limit of 0.003.
        const double sfm = std::min(1.0, std::pow(2.0, s / c.lines + 0.5) / (p / c.lines));
        const double ratio = std::max(1.0, top / (sum / c.lines));
        const bool tonal = sfm / ratio < 0.003;
        EXPECT_EQ(tonal, c.spectrum == &peak);
        int16_t index[2] = {c.before[0], c.before[1]};
        float level[2] = {index[0] / 23.34f, index[1] / 23.34f};
        NfParamPostProc(c.spectrum->data(), c.lines, c.bitrate, c.channels, level, index);
        EXPECT_EQ(index[0], c.after[0]);
        EXPECT_EQ(index[1], c.after[1]);
        // The level has to follow the lowered index: going from 3 to 2 takes it from about 0.129
        // to 0.086.
        EXPECT_FLOAT_EQ(level[0], c.after[0] / 23.34f);
        EXPECT_FLOAT_EQ(level[1], c.after[1] / 23.34f);
    }
}

struct BweCase {
    int16_t mode;
    int32_t bitrate;
    int16_t channels;
    // Kept apart from configIndex because the two can disagree: mode 0 at 40000 reports presence
    // but has no row, and mode 5 at 256000 with two channels has a row but reports no presence.
    int present;
    int configIndex;  // -1: no configuration
};

class Avs3BweConfig : public ::testing::TestWithParam<BweCase> {};

TEST_P(Avs3BweConfig, PresenceAndRow) {
    const auto p = GetParam();
    EXPECT_EQ(GetBwePresent(p.mode, p.bitrate, p.channels), p.present);
    BweConfig cfg;
    // Fills the struct with a nonzero pattern, so numTiles can be 0 on failure only if
    // BweGetConfig wrote it.
    std::memset(&cfg, 0x7F, sizeof(cfg));
    const int16_t r = BweGetConfig(&cfg, p.mode, p.bitrate, p.channels);
    if (p.configIndex < 0) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(cfg.numTiles, 0);
        return;
    }
    ASSERT_EQ(r, 0);
    // A table row holds the tile count, then the start line and the end of each tile. The last end
    // is therefore in column 1 + numTiles, which is column 2 for a single tile.
    EXPECT_EQ(cfg.numTiles, bweTargetTileTable[p.configIndex][0]);
    EXPECT_EQ(cfg.startLine, bweTargetTileTable[p.configIndex][1]);
    EXPECT_EQ(cfg.endLine, bweTargetTileTable[p.configIndex][1 + cfg.numTiles]);
    EXPECT_EQ(cfg.sfbBorder[cfg.numSfb], cfg.endLine);
    EXPECT_EQ(cfg.sfbBorder[0], cfg.startLine);
    // sfbTileWrap[t] is the index of the band border where tile t begins. The loop includes
    // numTiles, so the border after the last band must coincide with the end of the last tile.
    for (int t = 0; t <= cfg.numTiles; ++t) EXPECT_EQ(cfg.sfbBorder[cfg.sfbTileWrap[t]], cfg.tileBorder[t]);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Avs3BweConfig,
    ::testing::Values(BweCase{0, 16000, 1, 1, 0}, BweCase{0, 44000, 1, 1, 1}, BweCase{0, 56000, 1, 1, 1},
                      BweCase{0, 72000, 1, 1, 2}, BweCase{0, 96000, 1, 1, 3}, BweCase{0, 128000, 1, 0, -1},
                      BweCase{0, 40000, 1, 1, -1}, BweCase{1, 48000, 2, 1, 4}, BweCase{1, 128000, 2, 1, 7},
                      BweCase{1, 144000, 2, 0, -1}, BweCase{2, 192000, 6, 1, 9}, BweCase{2, 448000, 6, 0, -1},
                      BweCase{4, 160000, 6, 1, 8}, BweCase{5, 128000, 4, 1, 13}, BweCase{5, 256000, 2, 0, 15},
                      BweCase{6, 384000, 9, 1, 15}, BweCase{6, 640000, 9, 0, -1}, BweCase{7, 896000, 16, 1, 15},
                      BweCase{3, 96000, 1, 0, -1}));

TEST(Avs3Bwe, BandsReachTheirTransmittedEnergy) {
    BweConfig cfg;
    ASSERT_EQ(BweGetConfig(&cfg, 0, 32000, 1), 0);
    auto data = std::make_unique<BweDecData>();
    InitBweDecData(data.get());
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0, 3);
    for (int s = 0; s < cfg.numSfb; ++s) data->sfbEnergyIndex[s] = static_cast<int16_t>(10 + 15 * s);
    // Gives each tile a different mode, so the energy check below is not limited to plain copying.
    for (int t = 0; t < cfg.numTiles; ++t) data->tileMode[t] = static_cast<int16_t>(t);
    std::vector<float> lines(1024);
    for (auto& v : lines) v = g(rng);
    const std::vector<float> orig = lines;
    BweApplyDec(&cfg, data.get(), lines.data(), nullptr);
    // Lines below the start line must come through bit for bit, and lines from the end line on are
    // cleared whatever they held before.
    for (int j = 0; j < cfg.startLine; ++j) ASSERT_EQ(lines[static_cast<size_t>(j)], orig[static_cast<size_t>(j)]);
    for (int j = cfg.endLine; j < 1024; ++j) ASSERT_EQ(lines[static_cast<size_t>(j)], 0.0f);
    for (int s = 0; s < cfg.numSfb; ++s) {
        double e = 0;
        for (int j = cfg.sfbBorder[s]; j < cfg.sfbBorder[s + 1]; ++j) e += double(lines[static_cast<size_t>(j)]) * lines[static_cast<size_t>(j)];
        e /= cfg.sfbBorder[s + 1] - cfg.sfbBorder[s];
        // The index is logarithmic: 10 stands for 2^(10 / 4.24966 - 4), about 0.32, and 25 for
        // about 3.69. Dividing by the target makes the tolerance relative, which suits energies
        // that grow this quickly from band to band.
        EXPECT_NEAR(e / std::pow(2.0, data->sfbEnergyIndex[s] / 4.24966 - 4), 1.0, 1e-4) << s;
    }
    // Tile 0 (mode 0) is a scaled copy of its source lines.
    const double ratio = lines[static_cast<size_t>(cfg.startLine)] / orig[static_cast<size_t>(cfg.srcTileStart[0])];
    for (int j = 0; j < 64; ++j)
        EXPECT_NEAR(lines[static_cast<size_t>(cfg.startLine + j)], ratio * orig[static_cast<size_t>(cfg.srcTileStart[0] + j)], 1e-3);
}

TEST(Avs3Bwe, SilentSourcesStaySilentAndNoConfigurationChangesNothing) {
    BweConfig cfg;
    ASSERT_EQ(BweGetConfig(&cfg, 0, 96000, 1), 0);  // one tile from line 192
    auto data = std::make_unique<BweDecData>();
    InitBweDecData(data.get());
    data->tileMode[0] = 2;
    // Index 100 asks for a mean energy of about 7.6e5, while the source lines hold nothing that
    // could be scaled up to it.
    data->sfbEnergyIndex[0] = data->sfbEnergyIndex[1] = 100;
    std::vector<float> lines(1024, 0.0f);
    for (int j = 0; j < 100; ++j) lines[static_cast<size_t>(j)] = 1.0f;  // source lines 192.. are zero
    for (int j = 672; j < 1024; ++j) lines[static_cast<size_t>(j)] = 5.0f;
    BweApplyDec(&cfg, data.get(), lines.data(), nullptr);
    for (int j = 672; j < 1024; ++j) ASSERT_EQ(lines[static_cast<size_t>(j)], 0.0f);
    BweConfig none;
    // This call must come before BweApplyDec: none is uninitialised until the failed lookup sets
    // its tile count to 0, and with no tiles the spectrum is left as it is, upper lines included.
    EXPECT_EQ(BweGetConfig(&none, 9, 1, 1), -1);
    std::vector<float> s2(1024, 2.0f);
    BweApplyDec(&none, data.get(), s2.data(), nullptr);
    for (float v : s2) ASSERT_EQ(v, 2.0f);
}

TEST(Avs3Bwe, FlatnessAndPeakRatio) {
    std::vector<float> p(8, 1.0f), lp(8, 0.0f);
    // The raw value would be 2^0.5 / (9 / 8), about 1.26, since 1 is added to the power sum; the
    // result is capped at 1.
    EXPECT_EQ(BweGetSfm(p.data(), lp.data(), 0, 8), 1.0f);
    std::vector<float> peaky(8, 0.0f), lpeaky(8, 0.0f);
    peaky[3] = 1000.0f;
    lpeaky[3] = std::log2(1000.0f);
    const float sfm = BweGetSfm(peaky.data(), lpeaky.data(), 0, 8);
    // One line of power 1000 among eight: 2^(9.966 / 8 + 0.5) is about 3.35, and divided by 125.1
    // gives about 0.027.
    EXPECT_NEAR(sfm, std::pow(2.0, std::log2(1000.0) / 8 + 0.5) / (1001.0 / 8), 1e-5);
    const float v[] = {1, 1, 4};
    // The peak 4 over the mean 6 / 3 = 2 gives 2.
    EXPECT_FLOAT_EQ(BweGetPeakAvgRatio(v, 0, 3), 2.0f);
    const float z[] = {0, 0};
    // An all-zero range has no mean to divide by and must give 1, the ratio of a flat one.
    EXPECT_EQ(BweGetPeakAvgRatio(z, 0, 2), 1.0f);
}

}  // namespace

namespace {

#ifdef __GLIBC__
// The decoder's generator draws the sequence the C library's rand() gives
// from its start (srand(1) restarts it there).
TEST(Avs3Random, DrawsTheSequenceOfAFreshRand) {
    Avs3Random r;
    Avs3RandomInit(&r);
    // rand() keeps one state for the whole process, so draws made earlier by other code would
    // shift the sequence without this restart.
    srand(1);
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(Avs3RandomNext(&r), rand()) << i;
}
#endif

// Drawing n values at once gives the values of n single draws, and leaves
// the generator where they leave it, from any point of its ring.
TEST(Avs3Random, FillDrawsWhatSingleDrawsDraw) {
    Avs3Random a, b;
    Avs3RandomInit(&a);
    Avs3RandomInit(&b);
    // The lengths lie just below, at and above the 31 words of state and the powers of two 512,
    // 1024 and 2048. The generators are not restarted between them, so each fill begins where the
    // previous one left the ring, and a length of 0 must change nothing.
    for (int n : {0, 1, 2, 3, 27, 28, 30, 31, 32, 33, 62, 100, 511, 512, 513, 1024, 2048, 5}) {
        // The extra last element is a guard: draws are not negative, so -7 survives only if the
        // fill stops after n values.
        std::vector<int32_t> filled(static_cast<size_t>(n) + 1, -7);
        Avs3RandomFill(&a, filled.data(), n);
        for (int k = 0; k < n; ++k) ASSERT_EQ(filled[static_cast<size_t>(k)], Avs3RandomNext(&b)) << n << " " << k;
        EXPECT_EQ(filled[static_cast<size_t>(n)], -7);
        ASSERT_EQ(a.front, b.front);
        ASSERT_EQ(a.rear, b.rear);
        // Equal outputs alone could hide a state that goes wrong later, so both positions and the
        // 31 words are compared too.
        for (int k = 0; k < 31; ++k) ASSERT_EQ(a.state[k], b.state[k]) << n;
    }
}

// Every value lies in 0 .. 2^31 - 1 and two generators started alike agree.
TEST(Avs3Random, RangeAndRestart) {
    Avs3Random a, b;
    Avs3RandomInit(&a);
    Avs3RandomInit(&b);
    int32_t low = INT32_MAX, high = 0;
    for (int i = 0; i < 200000; ++i) {
        const int32_t v = Avs3RandomNext(&a);
        ASSERT_EQ(v, Avs3RandomNext(&b));
        low = std::min(low, v), high = std::max(high, v);
    }
    EXPECT_GE(low, 0);
    // With 200000 draws over 2^31 values, the smallest should lie near 10000, far below 2^20, and
    // the largest equally near the top. The start state is fixed, so the outcome does not vary
    // between runs.
    EXPECT_LT(low, 1 << 20);
    EXPECT_GT(high, INT32_MAX - (1 << 20));
}

}  // namespace
