// Inverse LFNST, flat dequantisation and reconstruction against the standard's
// formulas in 64-bit arithmetic, for both bit depths.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "h266_data.h"
#include "itx_kernels.h"
#include "itx_tables.h"
#include "kernel_check/kernel_check.h"

namespace {

using kcheck::Buffer;
using kcheck::Rng;

// The bounds come first and the value last. Taking 64-bit arguments lets callers pass sums that
// have not yet wrapped or been narrowed.
int64_t clip3(int64_t lo, int64_t hi, int64_t v) { return std::min(hi, std::max(lo, v)); }

// The test parameter is the bit depth. SetUp fills a fresh kernel table for that depth before each
// test, and the tests then call the kernels through its slots.
class DepthTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { VVCD_IQT_InitKernels(&k_, GetParam()); }
    VVCD_IQT_Kernels k_;
};

TEST_P(DepthTest, InvLfnstMatchesStandardProduct) {
    // Adding the parameter gives the two depths different random sequences from the same base
    // seed.
    Rng rng(kcheck::seed_from_env() + GetParam());
    const std::vector<int>& m16 = h266::table("lowFreqTransMatrix_nTrS16", 4 * 2 * 16 * 16);
    const std::vector<int>& m48 = h266::table("lowFreqTransMatrix_nTrS48", 4 * 2 * 16 * 48);
    // The reference loops index these tables without bounds checks, so the test has to stop here
    // if either one is empty.
    ASSERT_FALSE(m16.empty() || m48.empty());
    for (int set = 0; set < 4; ++set)
        for (int idx = 0; idx < 2; ++idx)
            for (int nTrS : {16, 48})
                for (int nonZeroSize : {8, 16}) {
                    const std::vector<int>& m = nTrS == 16 ? m16 : m48;
                    const int16_t* matrix = nTrS == 16 ? VVCD_IQT_LfnstMatrix16[set][idx]
                                                       : VVCD_IQT_LfnstMatrix48[set][idx];
                    for (int iter = 0; iter < 8; ++iter) {
                        int16_t in[16];
                        // The first two rounds use the full 16-bit range, so that large sums put
                        // the final clip to the test; later rounds vary the magnitude.
                        const int bits = iter < 2 ? 16 : rng.range(3, 15);
                        for (int16_t& v : in) v = rng.sample<int16_t>(bits);
                        Buffer<int16_t> out(nTrS);
                        k_.invLfnst(in, out.data(), nTrS, nonZeroSize, matrix);
                        ASSERT_TRUE(out.guards_intact());
                        // All sixteen inputs hold samples even when only eight count, so a kernel
                        // that wrongly reads the upper half gives a different result.
                        const int used = nonZeroSize == 16 ? 16 : 8;  // inputs 8..15 ignored
                        for (int n = 0; n < nTrS; ++n) {
                            // The reference table is flat, with 16 rows per (set, idx) pair and
                            // nTrS weights per row. For set 1, idx 1, j 2 and nTrS 48 the row is
                            // (1 * 2 + 1) * 16 + 2 = 50, which starts at element 2400.
                            int64_t y = 0;
                            for (int j = 0; j < used; ++j)
                                y += int64_t{m[((set * 2 + idx) * 16 + j) * nTrS + n]} * in[j];
                            ASSERT_EQ(out[n], clip3(-32768, 32767, (y + 64) >> 7))
                                << "set " << set << " idx " << idx << " nTrS " << nTrS;
                        }
                    }
                }
}

TEST_P(DepthTest, InvLfnstRoundingExamples) {
    // A unit-ish matrix: one input times one weight gives y directly.
    std::vector<int16_t> matrix(16 * 16, 0);
    matrix[0] = 1;
    // Adding 64 before the arithmetic shift by 7 rounds halves upwards: 64 gives 128 >> 7 = 1, -64
    // gives 0 >> 7 = 0, -65 gives -1 >> 7 = -1, and 63 gives 127 >> 7 = 0.
    struct {
        int16_t x;
        int16_t want;
    } cases[] = {{64, 1}, {-64, 0}, {-65, -1}, {63, 0}};
    for (auto c : cases) {
        int16_t in[16] = {c.x}, out[16];
        k_.invLfnst(in, out, 16, 8, matrix.data());
        EXPECT_EQ(out[0], c.want) << c.x;
    }
    // A weight of 128 cancels the shift: 32767 * 128 + 64 = 4194240, and shifting by 7 gives 32767
    // again, the largest output that needs no clipping.
    matrix[0] = 128;
    int16_t in[16] = {32767}, out[16];
    k_.invLfnst(in, out, 16, 8, matrix.data());
    EXPECT_EQ(out[0], 32767);
}

TEST_P(DepthTest, DequantFlatMatchesScalingProcess) {
    Rng rng(kcheck::seed_from_env() + 10 * GetParam());
    const std::vector<int>& levelScale = h266::table("levelScale", 12);
    ASSERT_FALSE(levelScale.empty());
    const int bitDepth = GetParam();
    for (int iter = 0; iter < 300; ++iter) {
        const int log2W = rng.range(2, 6), log2H = rng.range(0, 6);
        const int W = 1 << log2W, H = 1 << log2H;
        // The region may be smaller than the block, but its width stays a multiple of 4 and never
        // exceeds W.
        const int width = 4 * rng.range(1, W / 4), height = rng.range(1, H);
        const int qP = rng.range(0, 63 + 6 * (bitDepth - 8));
        // An odd sum of the two logarithms selects the second six entries of levelScale. An 8x4
        // block has 3 + 2 = 5, so rect is 1.
        const int rect = (log2W + log2H) & 1;
        // Every six QP steps double the scale. With qP 75, the remainder 3 picks the entry and the
        // quotient 12 is the left shift.
        const int32_t scale = (levelScale[rect * 6 + qP % 6] * 16) << (qP / 6);
        // Any shift the caller may pass; large ones with high QPs make the
        // product leave 32 bits.
        const int shift = rng.chance(20) ? rng.range(20, 31) : rng.range(1, 12);
        std::vector<int16_t> coeff(static_cast<size_t>(W) * H);
        const int bits = rng.chance(30) ? 16 : rng.range(2, 12);
        for (int16_t& c : coeff) c = rng.sample<int16_t>(bits);
        // Starting from a copy means coefficients outside the region are expected to stay
        // unchanged, and the comparison of whole vectors checks that too.
        std::vector<int16_t> want = coeff;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // The rounding term needs a shift of at least 1, which both ranges above
                // guarantee.
                const int64_t v = int64_t{coeff[y * W + x]} * scale + (int64_t{1} << (shift - 1));
                want[y * W + x] = static_cast<int16_t>(clip3(-32768, 32767, v >> shift));
            }
        k_.dequantFlat(coeff.data(), W, scale, width, height, shift);
        ASSERT_EQ(coeff, want) << "qP " << qP << " region " << width << "x" << height;
    }
}

TEST_P(DepthTest, DequantFlatExamples) {
    int16_t c[4] = {1, -1, 32767, -32768};
    // 1 * 640 + 32 = 672, and 672 >> 6 = 10; -640 + 32 = -608, and -608 >> 6 = -10. The two
    // extreme inputs overshoot 16 bits and saturate.
    k_.dequantFlat(c, 4, 640, 4, 1, 6);
    EXPECT_EQ(c[0], 10);
    EXPECT_EQ(c[1], -10);
    EXPECT_EQ(c[2], 32767);
    EXPECT_EQ(c[3], -32768);
    // A product beyond 32 bits still saturates at the right end.
    int16_t big[4] = {32767, -32768, 0, 0};
    // The multiplication binds before the shift, so the scale is 1632 << 10 = 1671168. Times 32767
    // that is about 5.5e10, still far outside 16 bits after the shift by 8.
    k_.dequantFlat(big, 4, 102 * 16 << 10, 4, 1, 8);
    EXPECT_EQ(big[0], 32767);
    EXPECT_EQ(big[1], -32768);
}

// Computes the expected picture in 64 bits, runs the kernel for the same width and compares. Slot
// log2W - 2 serves width W, so slot 0 is width 4. Plain reconstruction is covered up to width 128,
// the scaled form up to 64.
template <class Pixel>
void check_recon(const VVCD_IQT_Kernels& k, int bitDepth, Rng& rng, bool scaled) {
    const int maxVal = (1 << bitDepth) - 1;
    for (int log2W = 2; log2W <= (scaled ? 6 : 7); ++log2W) {
        const int W = 1 << log2W;
        for (int iter = 0; iter < 12; ++iter) {
            const int H = W == 4 ? 2 * rng.range(1, 8) : rng.range(1, 33);
            const int stride = W + rng.range(0, 9);
            // 2048 is a factor of one with 11 fraction bits, so the first round leaves the clipped
            // residual unchanged.
            const int chromaScale = iter == 0 ? 2048 : rng.range(0, 32767);
            std::vector<int16_t> res(static_cast<size_t>(W) * H);
            const int bits = rng.chance(50) ? 16 : bitDepth + 3;
            for (int16_t& r : res) r = rng.sample<int16_t>(bits);
            // The buffer ends with the last sample of the last row, so a write past that row lands
            // in the guard area.
            Buffer<Pixel> dst(static_cast<size_t>(stride) * (H - 1) + W);
            dst.fill([&] { return static_cast<Pixel>(rng.sample<uint16_t>(bitDepth)); });
            std::vector<Pixel> want(dst.data(), dst.data() + dst.size());
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    int64_t r = res[y * W + x];
                    if (scaled) {
                        // Clipping comes before scaling; the other order would give different
                        // results for large residuals.
                        r = clip3(-(1 << bitDepth), (1 << bitDepth) - 1, r);
                        // Rounding works on the magnitude and the sign is put back afterwards, so
                        // r and -r give opposite results. Shifting the signed product directly
                        // would round negative halves differently.
                        const int64_t m = (std::abs(r) * chromaScale + (1 << 10)) >> 11;
                        r = r > 0 ? m : -m;
                    }
                    Pixel& p = want[y * stride + x];
                    p = static_cast<Pixel>(clip3(0, maxVal, p + r));
                }
            if (scaled)
                k.reconAddChromaScaled[log2W - 2](res.data(), dst.data(), W, H, stride,
                                                  chromaScale, bitDepth);
            else
                k.reconAdd[log2W - 2](res.data(), dst.data(), W, H, stride, bitDepth);
            ASSERT_TRUE(dst.guards_intact());
            // The comparison includes the gaps between rows, so a kernel that writes past W within
            // the stride fails here.
            ASSERT_TRUE(std::equal(want.begin(), want.end(), dst.data()))
                << (scaled ? "scaled " : "") << W << "x" << H << " stride " << stride;
        }
    }
}

TEST_P(DepthTest, ReconstructionMatchesClippedSum) {
    Rng rng(kcheck::seed_from_env() + 20 * GetParam());
    if (GetParam() == 8)
        check_recon<uint8_t>(k_, 8, rng, false);
    else
        check_recon<uint16_t>(k_, 10, rng, false);
}

TEST_P(DepthTest, ChromaScaledReconstructionMatchesStandard) {
    Rng rng(kcheck::seed_from_env() + 30 * GetParam());
    if (GetParam() == 8)
        check_recon<uint8_t>(k_, 8, rng, true);
    else
        check_recon<uint16_t>(k_, 10, rng, true);
}

INSTANTIATE_TEST_SUITE_P(BothDepths, DepthTest, ::testing::Values(8, 10));

TEST(Reconstruction, Examples) {
    VVCD_IQT_Kernels k8, k10;
    VVCD_IQT_InitKernels(&k8, 8);
    VVCD_IQT_InitKernels(&k10, 10);
    uint8_t p8[4] = {250, 5, 255, 0};
    int16_t r8[4] = {10, -10, 32767, -32768};
    k8.reconAdd[0](r8, p8, 4, 1, 4, 8);
    EXPECT_EQ(p8[0], 255);
    EXPECT_EQ(p8[1], 0);
    EXPECT_EQ(p8[2], 255);  // no wrap of the sum
    EXPECT_EQ(p8[3], 0);
    uint16_t p10[4] = {1000, 0, 0, 0};
    int16_t r10[4] = {100, 0, 0, 0};
    k10.reconAdd[0](r10, p10, 4, 1, 4, 10);
    EXPECT_EQ(p10[0], 1023);
    // Scale 1024 halves the magnitude, rounding halves up; -300 is first clipped
    // to -256 in 8 bits.
    uint8_t c8[4] = {100, 100, 200, 100};
    // For -3 the magnitude is (3 * 1024 + 1024) >> 11 = 2, giving 100 - 2 = 98. For 1 it is 2048
    // >> 11 = 1, giving 101.
    int16_t s8[4] = {-3, 3, -300, 1};
    k8.reconAddChromaScaled[0](s8, c8, 4, 1, 4, 1024, 8);
    EXPECT_EQ(c8[0], 98);
    EXPECT_EQ(c8[1], 102);
    EXPECT_EQ(c8[2], 200 - 128);
    EXPECT_EQ(c8[3], 101);
    // A 16 x 1 block updates exactly one row.
    uint8_t rows[32] = {};
    int16_t one[16];
    std::fill(one, one + 16, 7);
    // Slot 2 is the 16-wide kernel; the second half of the array stands for the next row and must
    // stay zero.
    k8.reconAdd[2](one, rows, 16, 1, 16, 8);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(rows[i], i < 16 ? 7 : 0);
}

TEST(Reconstruction, GenericChromaScaledWritesClippedResidual) {
    for (int bitDepth : {8, 10}) {
        int16_t res[4] = {-3000, 3000, 5, -5};
        uint16_t d16[4] = {500, 500, 500, 500};
        uint8_t d8[4] = {100, 100, 100, 100};
        // The generic function takes an untyped destination, so the array passed must match the
        // bit depth: bytes for 8, 16-bit samples for 10.
        void* dst = bitDepth == 8 ? static_cast<void*>(d8) : static_cast<void*>(d16);
        VVCD_IQT_ReconAddChromaScaledGeneric(res, dst, 2, 2, 2, 2048, bitDepth);
        const int lim = 1 << bitDepth;
        // The residual array is modified as well as the picture. At 8 bits -3000 becomes -256 and
        // 3000 becomes 255; at 10 bits they become -1024 and 1023. The factor of one leaves 5 as
        // it is.
        EXPECT_EQ(res[0], -lim);
        EXPECT_EQ(res[1], lim - 1);
        EXPECT_EQ(res[2], 5);
        if (bitDepth == 8) {
            EXPECT_EQ(d8[0], 0);
            EXPECT_EQ(d8[1], 255);
            EXPECT_EQ(d8[2], 105);
        } else {
            EXPECT_EQ(d16[0], 0);
            EXPECT_EQ(d16[1], 1023);
            EXPECT_EQ(d16[3], 495);
        }
    }
}

}  // namespace
