// Prediction combining kernels against H.266's weighted sample prediction
// (default average, BCW, explicit weighting of one and two lists) evaluated in
// 64-bit arithmetic on predSamples = intermediate + 8192, with the arguments
// the block decoder derives from the syntax.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "inter_kernels.h"
#include "kernel_check/kernel_check.h"

namespace {

using kcheck::Rng;

// Intermediates of every kind: random within the two-dimensional range, the
// extremes of integer positions and the filter overshoot bounds.
std::vector<int16_t> preds(Rng& rng, size_t n, int bd) {
    const int top = (((1 << bd) - 1) << (14 - bd)) - 8192;
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        switch (rng.range(0, 5)) {
            case 0: v[i] = -8192; break;
            case 1: v[i] = static_cast<int16_t>(top); break;
            // As predSamples these are -6138 and 22522, below black and above white, so the final
            // clip has work to do at both ends.
            case 2: v[i] = static_cast<int16_t>(rng.chance(50) ? -14330 : 14330); break;
            default: v[i] = static_cast<int16_t>(rng.range(-10000, 10000)); break;
        }
    }
    return v;
}

int64_t clip(int64_t v, int bd) { return std::clamp<int64_t>(v, 0, (1 << bd) - 1); }

// One pair of random inputs per width from 2 to 128 feeds the average, five BCW weights and eight
// weight denominators. The kernels get no input stride: both lists are packed at w values per row,
// while dst has three guard columns.
template <class Pixel>
void combine_all(int bd) {
    VVCD_INTER_Kernels k;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k, bd));
    Rng rng(kcheck::seed_from_env() + 701 + bd);
    const int shift1 = 14 - bd;
    for (int log2w = 1; log2w <= 7; ++log2w) {
        const int w = 1 << log2w, h = log2w == 7 ? 4 : 2 << rng.range(0, 3), ds = w + 3;
        const size_t n = static_cast<size_t>(w) * h;
        const std::vector<int16_t> p0 = preds(rng, n, bd), p1 = preds(rng, n, bd);
        // Calls one kernel on a fresh buffer and compares it with the formula given as want. A
        // failed ASSERT leaves only this lambda, so the remaining kernels are still run.
        auto run = [&](auto&& call, auto&& want, const std::string& what) {
            std::vector<Pixel> dst(static_cast<size_t>(ds) * h, 0x5a);
            call(dst.data());
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < ds; ++x) {
                    const Pixel got = dst[static_cast<size_t>(y) * ds + x];
                    if (x >= w) {
                        ASSERT_EQ(got, Pixel{0x5a}) << what << " wrote past width " << w;
                        continue;
                    }
                    const size_t i = static_cast<size_t>(y) * w + x;
                    ASSERT_EQ(got, want(int64_t{p0[i]} + 8192, int64_t{p1[i]} + 8192))
                        << what << " width " << w << " at " << i;
                }
        };
        // Default: (a + b + offset2) >> shift2, shift2 = 15 - bitDepth.
        run([&](Pixel* d) { k.biPredAverage[log2w - 1](p0.data(), p1.data(), d, w, h, ds, bd); },
            [&](int64_t a, int64_t b) {
                return clip((a + b + (int64_t{1} << shift1)) >> (shift1 + 1), bd);
            },
            "biPredAverage");
        // The kernel gets only w1; the other list takes 8 - w1, for example 10 against -2, and the
        // sum of 8 adds 3 to the shift. At w1 = 4 the common factor 4 cancels and the result
        // equals the average above.
        for (int w1 : {-2, 3, 4, 5, 10}) {
            run([&](Pixel* d) {
                    k.biPredWeighted[log2w - 1](p0.data(), p1.data(), d, w, h, ds, w1, bd);
                },
                [&](int64_t a, int64_t b) {
                    return clip(((8 - w1) * a + w1 * b + (int64_t{1} << (shift1 + 2))) >> (shift1 + 3), bd);
                },
                "biPredWeighted " + std::to_string(w1));
        }
        for (int denom = 0; denom < 8; ++denom) {
            // At least 4 at either depth, so the rounding term 1 << (log2WD - 1) is defined even
            // for denom 0.
            const int log2WD = denom + shift1;
            const int w0 = rng.range(-128, 127), wt1 = rng.range(-128, 127);
            // Offsets are drawn in 8-bit units, so 10-bit samples need them times 4; multiplying
            // avoids a left shift of a negative value.
            const int o0 = rng.range(-128, 127) * (1 << (bd - 8)), o1 = rng.range(-128, 127) * (1 << (bd - 8));
            run([&](Pixel* d) {
                    k.weightedUni[denom](p0.data(), d, ds, w, h, w0, o0, log2WD,
                                         1 << (log2WD - 1), bd);
                },
                [&](int64_t a, int64_t) {
                    return clip(((a * w0 + (int64_t{1} << (log2WD - 1))) >> log2WD) + o0, bd);
                },
                "weightedUni denom " + std::to_string(denom));
            run([&](Pixel* d) {
                    // The offsets go in as one sum and the rounding as 1 << log2WD, which together
                    // make up the formula's (o0 + o1 + 1) * 2^log2WD.
                    k.weightedBi[denom](p0.data(), p1.data(), d, ds, w, h, w0, o0 + o1, wt1,
                                        log2WD + 1, 1 << log2WD, bd);
                },
                [&](int64_t a, int64_t b) {
                    return clip((a * w0 + b * wt1 + (int64_t{o0} + o1 + 1) * (int64_t{1} << log2WD)) >> (log2WD + 1), bd);
                },
                "weightedBi denom " + std::to_string(denom));
            // Unit weights and no offsets reproduce the defaults.
            const int unit = 1 << denom;
            // The factor 2^denom is in both weights, the rounding term and the divisor, so it
            // cancels: at 8 bits with denom 3, (8a + 8b + 512) >> 10 is (a + b + 64) >> 7.
            run([&](Pixel* d) {
                    k.weightedBi[denom](p0.data(), p1.data(), d, ds, w, h, unit, 0, unit,
                                        log2WD + 1, 1 << log2WD, bd);
                },
                [&](int64_t a, int64_t b) {
                    return clip((a + b + (int64_t{1} << shift1)) >> (shift1 + 1), bd);
                },
                "weightedBi unit " + std::to_string(denom));
        }
    }
}

TEST(InterCombine, EightBit) { combine_all<uint8_t>(8); }
TEST(InterCombine, TenBit) { combine_all<uint16_t>(10); }

// The standard's worked values: black, white and the round-up of halves.
TEST(InterCombine, ExtremesAndHalves) {
    VVCD_INTER_Kernels k8, k10;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k8, 8));
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k10, 10));
    // With 8192 added, white8 is 16320 = 255 << 6 and white10 is 16368 = 1023 << 4.
    const int16_t black[4] = {-8192, -8192, -8192, -8192}, white8[4] = {8128, 8128, 8128, 8128},
                  white10[4] = {8176, 8176, 8176, 8176};
    const int16_t a[4] = {-1792, -1792, -1792, -1792}, b[4] = {-1728, -1728, -1728, -1728};
    uint8_t d8[4];
    uint16_t d10[4];
    k8.biPredAverage[0](black, black, d8, 2, 2, 2, 8);
    EXPECT_EQ(d8[0], 0);
    // (16320 + 16320 + 64) >> 7 = 32704 >> 7 = 255: the rounding term does not push white past the
    // top.
    k8.biPredAverage[0](white8, white8, d8, 2, 2, 2, 8);
    EXPECT_EQ(d8[3], 255);
    k10.biPredAverage[0](white10, white10, d10, 2, 2, 2, 10);
    EXPECT_EQ(d10[1], 1023);
    // a and b are samples 100 and 101 on the intermediate scale, 6400 and 6464 once 8192 is added:
    // (12864 + 64) >> 7 = 101, the half rounded up.
    k8.biPredAverage[0](a, b, d8, 2, 2, 2, 8);
    EXPECT_EQ(d8[2], 101);
}

}  // namespace
