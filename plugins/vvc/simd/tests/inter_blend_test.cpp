// CIIP and GPM blending against H.266's formulas in 64-bit arithmetic: CIIP
// (w * intra + (4 - w) * inter + 2) >> 2, GPM blending of predSamples
// (intermediate + 8192) with shift Max(5, 17 - bitDepth). The GPM weights are
// read from a weight table of 112-entry rows the way the block decoder walks it
// (left to right or right to left, top-down or bottom-up, every entry for luma
// or every other one for 4:2:0 chroma).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "inter_kernels.h"
#include "kernel_check/kernel_check.h"

namespace {

using kcheck::Rng;

// Each width from 4 to 64 is blended in place with each intra weight from 1 to 3, then every
// sample is recomputed from the saved inputs. The two strides differ, so a kernel that mixes them
// up picks up wrong samples.
template <class Pixel>
void ciip_all(int bd) {
    VVCD_INTER_Kernels k;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k, bd));
    Rng rng(kcheck::seed_from_env() + 801 + bd);
    const int maxVal = (1 << bd) - 1;
    for (int log2w = 2; log2w <= 6; ++log2w)
        for (int wIntra = 1; wIntra <= 3; ++wIntra) {
            const int w = 1 << log2w, h = 4 << rng.range(0, 2), is = w + 1, ds = w + 3;
            std::vector<Pixel> intra(static_cast<size_t>(is) * h), dst(static_cast<size_t>(ds) * h);
            for (Pixel& v : intra) v = static_cast<Pixel>(rng.chance(30) ? maxVal * rng.range(0, 1) : rng.range(0, maxVal));
            for (Pixel& v : dst) v = static_cast<Pixel>(rng.chance(30) ? maxVal * rng.range(0, 1) : rng.range(0, maxVal));
            // dst holds the inter prediction on entry and the blend on return, so the expected
            // values need this copy taken before the call.
            const std::vector<Pixel> inter = dst;
            // Entry 0 is for width 4, hence log2w - 2; the two weights add up to 4, which the
            // final shift by 2 divides out.
            k.ciipBlend[log2w - 2](intra.data(), is, dst.data(), w, h, ds, wIntra, 4 - wIntra, bd);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < ds; ++x) {
                    const size_t i = static_cast<size_t>(y) * ds + x;
                    const int64_t want =
                        x < w ? (int64_t{wIntra} * intra[static_cast<size_t>(y) * is + x] +
                                 int64_t{4 - wIntra} * inter[i] + 2) >> 2
                              : inter[i];
                    ASSERT_EQ(dst[i], want) << "ciip width " << w << " w " << wIntra;
                }
        }
}

TEST(InterCiip, EightBit) { ciip_all<uint8_t>(8); }
TEST(InterCiip, TenBit) { ciip_all<uint16_t>(10); }

TEST(InterCiip, WorkedValues) {
    VVCD_INTER_Kernels k;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k, 8));
    uint8_t intra[16] = {}, dst[16];
    std::fill(dst, dst + 16, 255);
    // Black intra at weight 1 over white inter at weight 3: (0 + 765 + 2) >> 2 = 767 >> 2 = 191,
    // the fraction being dropped.
    k.ciipBlend[0](intra, 4, dst, 4, 4, 4, 1, 3, 8);
    EXPECT_EQ(dst[5], 191);
    std::fill(intra, intra + 16, 255);
    std::fill(dst, dst + 16, 0);
    // White intra and black inter at equal weights: (510 + 0 + 2) >> 2 = 128, so 127.5 rounds up.
    k.ciipBlend[0](intra, 4, dst, 4, 4, 4, 2, 2, 8);
    EXPECT_EQ(dst[10], 128);
}

template <class Pixel>
void gpm_all(int bd) {
    VVCD_INTER_Kernels k;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k, bd));
    Rng rng(kcheck::seed_from_env() + 901 + bd);
    constexpr int kRow = 112;
    std::vector<uint8_t> table(static_cast<size_t>(kRow) * kRow);
    for (uint8_t& v : table) v = static_cast<uint8_t>(rng.range(0, 8));
    // 9 at 8 bits and 7 at 10: 14 - bitDepth to leave the 14-bit intermediate scale, plus 3 for
    // weights that add up to 8.
    const int64_t shift1 = std::max(5, 17 - bd);
    const int top = (((1 << bd) - 1) << (14 - bd)) - 8192;
    for (int slot = 0; slot < 4; ++slot)
        for (int log2w = 1; log2w <= 6; ++log2w)
            for (int upward = 0; upward < 2; ++upward) {
                // Bit 1 of the slot doubles the step along the row and between rows, bit 0 makes
                // the walk run right to left: 1, -1, 2, -2 for slots 0 to 3.
                const int step = (slot & 2 ? 2 : 1) * (slot & 1 ? -1 : 1);
                const int rowsPerRow = slot & 2 ? 2 : 1;
                const int w = 1 << log2w, h = 2 << rng.range(0, 4), ds = w + 2;
                // Width 64 at step 2 would need 128 entries of a 112-entry row, so slots 2 and 3
                // skip it.
                if (w * std::abs(step) > kRow || h * rowsPerRow > kRow) continue;
                // Start so that the walk stays in the table.
                const int x0 = step > 0 ? 0 : kRow - 1, y0 = upward ? kRow - 1 : 0;
                const int rowMove = (upward ? -kRow : kRow) * rowsPerRow;
                const uint8_t* start = table.data() + static_cast<size_t>(y0) * kRow + x0;
                std::vector<int16_t> p0(static_cast<size_t>(w) * h), p1(p0.size());
                for (size_t i = 0; i < p0.size(); ++i) {
                    // With 8192 added the random values span -6138 to 22522, beyond black and
                    // white, so both ends of the clamp can be reached.
                    p0[i] = static_cast<int16_t>(rng.chance(25) ? top : rng.range(-14330, 14330));
                    p1[i] = static_cast<int16_t>(rng.chance(25) ? -8192 : rng.range(-14330, 14330));
                }
                std::vector<Pixel> dst(static_cast<size_t>(ds) * h, 0x5a);
                // After a row the weight pointer has already moved by w * step, so only the
                // remainder is passed: for width 8 at step -1 going down, 112 + 8 = 120.
                k.gpmBlend[slot](p0.data(), p1.data(), w, h, dst.data(), ds, start, step,
                                 rowMove - w * step, bd);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < ds; ++x) {
                        const Pixel got = dst[static_cast<size_t>(y) * ds + x];
                        if (x >= w) {
                            ASSERT_EQ(got, Pixel{0x5a});
                            continue;
                        }
                        // rowMove / kRow gives back the signed row step without remainder, so the
                        // entry is indexed directly, independent of the kernel's pointer walk.
                        const int64_t m = table[static_cast<size_t>(y0 + y * (rowMove / kRow)) * kRow +
                                                x0 + x * step];
                        const size_t i = static_cast<size_t>(y) * w + x;
                        const int64_t a = p0[i] + 8192, b = p1[i] + 8192;
                        const int64_t want = std::clamp<int64_t>(
                            (a * m + b * (8 - m) + (int64_t{1} << (shift1 - 1))) >> shift1, 0,
                            (1 << bd) - 1);
                        ASSERT_EQ(got, want) << "gpm slot " << 158 + slot << " width " << w
                                             << " upward " << upward << " at " << x << "," << y;
                    }
            }
}

TEST(InterGpm, EightBit) { gpm_all<uint8_t>(8); }
TEST(InterGpm, TenBit) { gpm_all<uint16_t>(10); }

}  // namespace
