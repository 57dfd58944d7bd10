// DMVR kernels against H.266's bilinear interpolation for decoder-side motion
// vector refinement (fbL from the data files; shift1 = bitDepth - 6, shift2 = 4,
// shift3 = 10 - bitDepth) in 64-bit arithmetic, driven as the refinement search
// drives them, and the SADs of the integer search against their definitions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "h266_data.h"
#include "inter_kernels.h"
#include "kernel_check/kernel_check.h"

namespace {

using kcheck::Rng;

// Vertical fractions run through all 16 when xf is a multiple of 3, otherwise through 0, 5, 10 and
// 15. Which fractions are zero decides both the kernel called and the formula expected, so the two
// if chains below must stay in step.
template <class Pixel>
void bilinear_all(int bd) {
    VVCD_INTER_Kernels k;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k, bd));
    Rng rng(kcheck::seed_from_env() + 1001 + bd);
    const std::vector<int>& fbL = h266::table("fbL", 16 * 2);
    const int maxVal = (1 << bd) - 1;
    // shift1 and shift3 are 2 and 2 at 8 bits, 4 and 0 at 10 bits; either way the output lands on
    // a 10-bit scale.
    const int64_t shift1 = bd - 6, offset1 = int64_t{1} << (shift1 - 1), shift3 = 10 - bd;
    for (int xf = 0; xf < 16; ++xf)
        for (int yf = 0; yf < 16; yf += (xf % 3 == 0 ? 1 : 5)) {
            const int w = rng.chance(50) ? 20 : 12, h = rng.chance(50) ? 20 : 12, ss = w + 3;
            // The filters read column x + 1 and row y + 1: the extra row and the spare columns of
            // the stride keep those reads inside.
            std::vector<Pixel> src(static_cast<size_t>(ss) * (h + 1));
            for (Pixel& v : src) v = static_cast<Pixel>(rng.chance(30) ? maxVal * rng.range(0, 1) : rng.range(0, maxVal));
            auto s = [&](int x, int y) { return int64_t{src[static_cast<size_t>(y) * ss + x]}; };
            const int16_t ch[2] = {static_cast<int16_t>(fbL[2 * xf]), static_cast<int16_t>(fbL[2 * xf + 1])};
            const int16_t cv[2] = {static_cast<int16_t>(fbL[2 * yf]), static_cast<int16_t>(fbL[2 * yf + 1])};
            // Output rows are packed at w, with no stride argument; the eight extra entries reveal
            // a write past the end.
            std::vector<int16_t> dst(static_cast<size_t>(w) * h + 8, 0x5a5a);
            if (xf && yf) k.dmvrBilinear2D(src.data(), ss, dst.data(), w, h, ch, cv, bd);
            else if (yf) k.dmvrBilinear[2](src.data(), ss, dst.data(), w, h, cv, 1, 0, bd);
            else if (xf) k.dmvrBilinear[1](src.data(), ss, dst.data(), w, h, ch, 1, 0, bd);
            else k.dmvrIntegerFetch(src.data(), ss, dst.data(), w, h, ch, 1, 0, bd);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    int64_t want;
                    // First pass, needed for row y + 1 too when yf is set. With weights adding up
                    // to 16, flat 8-bit white gives (4080 + 2) >> 2 = 1020, the second pass keeps
                    // it, (16320 + 8) >> 4 = 1020, and the integer fetch agrees: 255 << 2.
                    auto hor = [&](int yy) {
                        return (fbL[2 * xf] * s(x, yy) + fbL[2 * xf + 1] * s(x + 1, yy) + offset1) >> shift1;
                    };
                    if (xf && yf) want = (fbL[2 * yf] * hor(y) + fbL[2 * yf + 1] * hor(y + 1) + 8) >> 4;
                    else if (xf) want = hor(y);
                    else if (yf) want = (fbL[2 * yf] * s(x, y) + fbL[2 * yf + 1] * s(x, y + 1) + offset1) >> shift1;
                    else want = s(x, y) << shift3;
                    ASSERT_EQ(dst[static_cast<size_t>(y) * w + x], want)
                        << "fraction (" << xf << "," << yf << ") " << w << "x" << h << " at " << x << "," << y;
                }
            for (size_t i = static_cast<size_t>(w) * h; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0x5a5a);
        }
    // Slot 1: vertical pass over a 16-bit input, both roundings.
    std::vector<int16_t> t(20 * 13), out(20 * 12);
    for (int16_t& v : t) v = static_cast<int16_t>(rng.range(0, 1023));
    const int16_t c[2] = {5, 11};
    for (int flag = 0; flag < 2; ++flag) {
        // Flag 0 rounds like the second pass of the 2D filter, flag 1 like a single pass over
        // samples. At 10 bits both are 8 and shift 4, so only the 8-bit run, with 2 and shift 2,
        // tells them apart.
        k.dmvrBilinear[0](t.data(), 20, out.data(), 20, 12, c, flag, 0, bd);
        const int64_t sh = flag ? shift1 : 4, off = flag ? offset1 : 8;
        for (int i = 0; i < 20 * 12; ++i)
            ASSERT_EQ(out[i], (5 * int64_t{t[i]} + 11 * int64_t{t[i + 20]} + off) >> sh) << flag;
    }
}

TEST(InterDmvr, BilinearEightBit) { bilinear_all<uint8_t>(8); }
TEST(InterDmvr, BilinearTenBit) { bilinear_all<uint16_t>(10); }

void sad_all(int bd) {
    VVCD_INTER_Kernels k;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k, bd));
    Rng rng(kcheck::seed_from_env() + 1101 + bd);
    for (int wi = 0; wi < 2; ++wi) {
        // Entry 0 of the SAD tables is the 16-wide form, entry 1 the 8-wide one.
        const int w = wi ? 8 : 16, stride = w + 4;
        for (int h : {8, 16}) {
            // Four spare rows and columns let a block at row 2, column 2 move by -2 to 2 either
            // way and stay inside.
            std::vector<int16_t> a(static_cast<size_t>(stride) * (h + 4)), b(a.size());
            for (int16_t& v : a) v = static_cast<int16_t>(rng.range(0, 1023));
            for (int16_t& v : b) v = static_cast<int16_t>(rng.range(0, 1023));
            // Sums every other row from the given top-left positions, 4 rows for h = 8, without
            // doubling to make up for the skipped ones.
            auto direct = [&](int rowA, int colA, int rowB, int colB) {
                uint64_t sum = 0;
                for (int r = 0; r < h; r += 2)
                    for (int x = 0; x < w; ++x)
                        sum += std::abs(a[static_cast<size_t>(rowA + r) * stride + colA + x] -
                                        b[static_cast<size_t>(rowB + r) * stride + colB + x]);
                return sum;
            };
            const size_t centre = 2 * stride + 2;
            EXPECT_EQ(k.dmvrSad[wi](a.data() + centre, stride, b.data() + centre, stride, w, h),
                      direct(2, 2, 2, 2)) << w << "x" << h;
            // Reference-sample SAD of slots 152 and 153: the same rows over samples.
            if (bd == 8) {
                std::vector<uint8_t> sa(a.begin(), a.end()), sb(b.begin(), b.end());
                // The random values have ten bits, so only their low eight are kept; direct would
                // sum the unmasked values, hence the separate sum below.
                for (size_t i = 0; i < sa.size(); ++i) sa[i] = static_cast<uint8_t>(a[i] & 255), sb[i] = static_cast<uint8_t>(b[i] & 255);
                uint64_t want = 0;
                for (int r = 0; r < h; r += 2)
                    for (int x = 0; x < w; ++x)
                        want += std::abs(sa[static_cast<size_t>(r) * stride + x] - sb[static_cast<size_t>(r) * stride + x]);
                EXPECT_EQ(k.dmvrSadSamples[wi](sa.data(), stride, sb.data(), stride, w, h, 8), want);
            } else {
                std::vector<uint16_t> sa(a.begin(), a.end()), sb(b.begin(), b.end());
                EXPECT_EQ(k.dmvrSadSamples[wi](sa.data(), stride, sb.data(), stride, w, h, 10),
                          direct(0, 0, 0, 0));
            }
            // The two lists move in opposite directions: at dx = -2, a is read from column 0 and b
            // from column 4, so b's block ends at column w + 3, the last of the row.
            for (int dx = -2; dx <= 2; ++dx) {
                uint32_t five[5] = {}, four[4] = {};
                // Both pointers start at row 0. Entry kk must pair row kk of a with row 4 - kk of
                // b, so the vertical displacement is mirrored too: entry 0 takes rows 0 and 4.
                k.dmvrSadColumn[wi](a.data() + 2 + dx, stride, b.data() + 2 - dx, stride, w, h, five);
                k.dmvrSadColumn[2 + wi](a.data() + 2 + dx, stride, b.data() + 2 - dx, stride, w, h, four);
                int j = 0;
                for (int kk = 0; kk < 5; ++kk) {
                    const uint64_t want = direct(kk, 2 + dx, 4 - kk, 2 - dx);
                    EXPECT_EQ(five[kk], want) << "five, dx " << dx << " k " << kk;
                    // Table entries 2 and 3 leave out kk = 2, the vertically undisplaced pair, so
                    // four holds the sums for kk 0, 1, 3 and 4 and j advances only on those.
                    if (kk != 2) {
                        EXPECT_EQ(four[j++], want) << "four, dx " << dx << " k " << kk;
                    }
                }
            }
        }
    }
}

TEST(InterDmvr, SadEightBit) { sad_all(8); }
TEST(InterDmvr, SadTenBit) { sad_all(10); }

}  // namespace
