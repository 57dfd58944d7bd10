// MIP and CCLM kernels against the standard's equations: the MIP product with
// the H.266 weights read from the data (7 weights per row in size class 2) and
// its vertical upsampling, and the 4:2:0 luma downsampling of CCLM with the
// standard's padding of unavailable neighbours.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "h266_data.h"
#include "intra_kernels.h"
#include "intra_tables.h"
#include "kernel_check/kernel_check.h"

namespace mip_cclm_test {
namespace {

using kcheck::Buffer;
using kcheck::Rng;

// Position of the highest set bit, which is the exact logarithm for powers of two: 8 has 28
// leading zeros, giving 3. v must not be 0, for which __builtin_clz is undefined.
int log2i(int v) { return 31 - __builtin_clz(static_cast<unsigned>(v)); }

// Runs each mode of the three size classes on six reduced boundaries and recomputes every output
// sample from the reference weights. Pixel has to suit bitDepth, as the tests below pair them,
// because the kernels are set up for the depth while the output buffer takes its element type from
// Pixel.
template <class Pixel>
void check_mip_matrix(int bitDepth) {
    VVCD_INTRA_Kernels k;
    ASSERT_TRUE(VVCD_INTRA_InitKernels(&k, bitDepth));
    Rng rng(kcheck::seed_from_env() + 70 + bitDepth);
    const int modes[3] = {16, 8, 6};
    const int predSizes[3] = {4, 4, 8};
    const int inSizes[3] = {4, 8, 7};  // the standard's inSize
    const uint8_t* weights[3] = {VVCD_INTRA_MipWeight0[0], VVCD_INTRA_MipWeight1[0],
                                 VVCD_INTRA_MipWeight2[0]};
    // Weights per row in the kernel's own tables. Size class 2 has 8 where the reference has 7, so
    // the same mode starts at different places: mode 1 is at 8 * 8 * 8 = 512 in the kernel's table
    // and at 8 * 8 * 7 = 448 in mWeight.
    const int kernelRow[3] = {4, 8, 8};
    const int maxVal = (1 << bitDepth) - 1;
    for (int sizeId = 0; sizeId < 3; ++sizeId) {
        const std::vector<int>& mWeight = h266::table(
            "mWeight_sizeId" + std::to_string(sizeId),
            static_cast<size_t>(modes[sizeId]) * predSizes[sizeId] * predSizes[sizeId] *
                inSizes[sizeId]);
        ASSERT_FALSE(mWeight.empty());
        const int ps = predSizes[sizeId], in = inSizes[sizeId];
        for (int mode = 0; mode < modes[sizeId]; ++mode)
            for (int iter = 0; iter < 6; ++iter) {
                // Reduced boundary pTemp (2 * boundarySize values) and the input p.
                const int nTemp = sizeId == 0 ? 4 : 8;
                int pTemp[8];
                // The first boundary of each mode is flat; -1 marks the others, since samples are
                // not negative. In size class 2 a flat boundary makes every p zero, so oW is 32
                // and each sample must come out as (32 >> 6) + pTemp[0], the flat value itself.
                const int flat = iter == 0 ? rng.sample<uint16_t>(bitDepth) : -1;
                for (int i = 0; i < nTemp; ++i)
                    pTemp[i] = flat >= 0 ? flat : rng.sample<uint16_t>(bitDepth);
                int p[8];
                if (sizeId < 2) {
                    // Size classes 0 and 1 use the distance to mid-range in place of the first
                    // difference, which would be zero. Size class 2 drops that entry, which leaves
                    // 7 inputs from 8 boundary values.
                    p[0] = (1 << (bitDepth - 1)) - pTemp[0];
                    for (int i = 1; i < in; ++i) p[i] = pTemp[i] - pTemp[0];
                } else {
                    for (int i = 0; i < in; ++i) p[i] = pTemp[i + 1] - pTemp[0];
                }
                int sum = 0;
                for (int i = 0; i < in; ++i) sum += p[i];
                // The 32 rounds the later shift by 6, and -32 * sum takes out an offset of 32 in
                // the stored weights: the total equals the sum of (weight - 32) * p, so a stored
                // 32 counts as zero and a stored 30 as -2.
                const int oW = (1 << 5) - 32 * sum;
                // The kernel's input: size class 2 gets a leading 0.
                int16_t input[8] = {};
                for (int i = 0; i < in; ++i) input[sizeId == 2 ? i + 1 : i] = static_cast<int16_t>(p[i]);
                const bool transposed = rng.chance(50);
                Buffer<Pixel> out(static_cast<size_t>(ps) * ps);
                k.mipMatrix[sizeId](input,
                                    weights[sizeId] + static_cast<size_t>(mode) * ps * ps *
                                                          kernelRow[sizeId],
                                    out.data(), oW, pTemp[0], transposed ? 1 : 0, sizeId,
                                    static_cast<uint8_t>(bitDepth));
                ASSERT_TRUE(out.guards_intact());
                for (int y = 0; y < ps; ++y)
                    for (int x = 0; x < ps; ++x) {
                        // predMip[x][y] before the transposition.
                        auto pred = [&](int xx, int yy) {
                            int s = 0;
                            const int j = yy * ps + xx;
                            for (int i = 0; i < in; ++i)
                                s += mWeight[(static_cast<size_t>(mode) * ps * ps + j) * in + i] * p[i];
                            // The boundary sample is added after the shift and before the clamp.
                            // Clamping first would lose negative differences: with pTemp[0] = 100,
                            // a shifted sum of -20 has to give 80, not 100.
                            return std::min(maxVal, std::max(0, ((s + oW) >> 6) + pTemp[0]));
                        };
                        // The reference is computed untransposed, so a transposed output is
                        // checked by swapping the coordinates: its sample at x = 3, y = 1 must
                        // equal pred(1, 3).
                        const int want = transposed ? pred(y, x) : pred(x, y);
                        ASSERT_EQ(out[y * ps + x], want)
                            << "sizeId " << sizeId << " mode " << mode << " at " << x << "," << y
                            << (transposed ? " transposed" : "");
                    }
            }
    }
}

TEST(MipMatrix, MatchesStandard8) { check_mip_matrix<uint8_t>(8); }
TEST(MipMatrix, MatchesStandard10) { check_mip_matrix<uint16_t>(10); }

// Checks the vertical step for both places its source rows can be: a separate ps x ps buffer, or
// rows already sitting in the destination. The reference interpolates linearly between
// neighbouring source rows, with the top boundary as the row before the first.
template <class Pixel>
void check_mip_upsample(int bitDepth) {
    VVCD_INTRA_Kernels k;
    VVCD_INTRA_InitKernels(&k, bitDepth);
    Rng rng(kcheck::seed_from_env() + 80 + bitDepth);
    for (int ps : {4, 8})
        for (int factor = 2; factor <= 16; factor *= 2)
            for (int W = ps; W <= 64; W *= 2)
                for (bool inPlace : {false, true}) {
                    if (!inPlace && W != ps) continue;  // reduced buffer: no horizontal step
                    const int H = ps * factor;
                    const int dstStride = W + rng.range(0, 6);
                    std::vector<Pixel> top(W);
                    for (Pixel& t : top) t = static_cast<Pixel>(rng.sample<uint16_t>(bitDepth));
                    std::vector<Pixel> reduced(static_cast<size_t>(ps) * ps);
                    // Ends with the last row's W samples, without the stride's spare elements, so
                    // a write just past the block in that row leaves the buffer.
                    Buffer<Pixel> dst(static_cast<size_t>(dstStride) * (H - 1) + W);
                    dst.fill([&] { return static_cast<Pixel>(rng.sample<uint16_t>(bitDepth)); });
                    // src(i, x): the source row i (the block's row (i + 1) * factor - 1).
                    std::vector<int> srcRows(static_cast<size_t>(ps) * W);
                    // The source rows are copied before the call, since the kernel writes into the
                    // same buffer. Each is the last row of its group: with ps 4 and factor 2 they
                    // are rows 1, 3, 5 and 7.
                    if (inPlace) {
                        for (int i = 0; i < ps; ++i)
                            for (int x = 0; x < W; ++x)
                                srcRows[i * W + x] = dst[((i + 1) * factor - 1) * dstStride + x];
                    } else {
                        for (size_t i = 0; i < reduced.size(); ++i) {
                            reduced[i] = static_cast<Pixel>(rng.sample<uint16_t>(bitDepth));
                            srcRows[i] = reduced[i];
                        }
                    }
                    const Pixel* src = inPlace ? dst.data() + (factor - 1) * dstStride
                                               : reduced.data();
                    const int srcStride = inPlace ? dstStride * factor : ps;
                    // Four slots per prediction size, for factors 2, 4, 8 and 16: size 4 uses
                    // slots 0 to 3 and size 8 slots 4 to 7, so size 8 with factor 4 is 4 + 2 - 1 =
                    // 5.
                    k.mipUpsample[4 * (ps == 8) + log2i(factor) - 1](
                        src, top.data(), ps, W, srcStride, dstStride, 1, factor, dst.data(),
                        static_cast<uint8_t>(bitDepth));
                    ASSERT_TRUE(dst.guards_intact());
                    for (int yVer = 0; yVer < ps; ++yVer)
                        for (int dY = 1; dY <= factor; ++dY)
                            for (int x = 0; x < W; ++x) {
                                const int above = yVer == 0 ? top[x] : srcRows[(yVer - 1) * W + x];
                                const int below = srcRows[yVer * W + x];
                                // With factor 4, dY 1, above 100 and below 120 this is (300 + 120
                                // + 2) >> 2 = 105. At dY = factor the result is the source row
                                // itself, so in-place source rows must keep their values.
                                const int want =
                                    ((factor - dY) * above + dY * below + factor / 2) >> log2i(factor);
                                ASSERT_EQ(dst[(yVer * factor + dY - 1) * dstStride + x], want)
                                    << "predSize " << ps << " factor " << factor << " W " << W
                                    << (inPlace ? " in place" : "");
                            }
                }
}

TEST(MipUpsample, MatchesStandard8) { check_mip_upsample<uint8_t>(8); }
TEST(MipUpsample, MatchesStandard10) { check_mip_upsample<uint16_t>(10); }

// Compares both luma downsampling filters over power-of-two block sizes from 2 to 32 and the four
// availability combinations. w and h count output samples, so the luma block is 2w x 2h.
template <class Pixel>
void check_cclm(int bitDepth) {
    VVCD_INTRA_Kernels k;
    VVCD_INTRA_InitKernels(&k, bitDepth);
    Rng rng(kcheck::seed_from_env() + 90 + bitDepth);
    for (int collocated : {0, 1})
        for (int w = 2; w <= 32; w *= 2)
            for (int h = 2; h <= 32; h *= 2)
                for (int avail = 0; avail < 4; ++avail) {
                    const bool availL = avail & 1, availT = avail & 2;
                    // Luma with one row above and one column left of the block.
                    const int lumaStride = 2 * w + 2 + rng.range(0, 4);
                    std::vector<Pixel> plane(static_cast<size_t>(lumaStride) * (2 * h + 2));
                    for (Pixel& p : plane) p = static_cast<Pixel>(rng.sample<uint16_t>(bitDepth));
                    const Pixel* luma = plane.data() + lumaStride + 1;
                    // An unavailable neighbour is replaced by the nearest column or row of the
                    // block. The plane still holds random samples there, so a kernel that ignores
                    // the flags can be told apart.
                    auto Y = [&](int x, int y) {
                        if (x < 0 && !availL) x = 0;
                        if (y < 0 && !availT) y = 0;
                        return static_cast<int>(luma[y * lumaStride + x]);
                    };
                    const int dstStride = 32;
                    Buffer<Pixel> dst(static_cast<size_t>(dstStride) * (h - 1) + w);
                    k.cclmDownsample[collocated](luma, lumaStride, dst.data(), dstStride, w, h,
                                                 availL, availT, static_cast<uint8_t>(collocated),
                                                 static_cast<uint8_t>(bitDepth));
                    ASSERT_TRUE(dst.guards_intact());
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x) {
                            // Both sets of weights add up to 8, so the rounded shift by 3 cannot
                            // leave the sample range and no clamp is needed.
                            const int want =
                                collocated
                                    ? (Y(2 * x, 2 * y - 1) + Y(2 * x - 1, 2 * y) + 4 * Y(2 * x, 2 * y) +
                                       Y(2 * x + 1, 2 * y) + Y(2 * x, 2 * y + 1) + 4) >> 3
                                    : (Y(2 * x - 1, 2 * y) + Y(2 * x - 1, 2 * y + 1) +
                                       2 * Y(2 * x, 2 * y) + 2 * Y(2 * x, 2 * y + 1) +
                                       Y(2 * x + 1, 2 * y) + Y(2 * x + 1, 2 * y + 1) + 4) >> 3;
                            ASSERT_EQ(dst[y * dstStride + x], want)
                                << (collocated ? "5-tap " : "6-tap ") << w << "x" << h
                                << " availL " << availL << " availT " << availT;
                        }
                }
}

TEST(CclmDownsample, MatchesStandard8) { check_cclm<uint8_t>(8); }
TEST(CclmDownsample, MatchesStandard10) { check_cclm<uint16_t>(10); }

TEST(CclmDownsample, SixTapNeverReadsTheRowAbove) {
    VVCD_INTRA_Kernels k;
    VVCD_INTRA_InitKernels(&k, 8);
    // Row above full of 255, block of 0: the 6-tap filter gives 0 everywhere.
    std::vector<uint8_t> plane(10 * 6, 0);
    std::fill(plane.begin(), plane.begin() + 10, 255);
    uint8_t dst[4 * 2];
    // Both neighbours are flagged available, so only the filter's shape keeps the 255s out. A
    // single one with weight 1 would show as (255 + 4) >> 3 = 32.
    k.cclmDownsample[0](plane.data() + 10 + 1, 10, dst, 4, 4, 2, 1, 1, 0, 8);
    for (uint8_t v : dst) EXPECT_EQ(v, 0);
}

}  // namespace
}  // namespace mip_cclm_test
