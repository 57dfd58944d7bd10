// Inverse transform kernels against the transformation process written out as
// plain matrix products in 64-bit arithmetic, with the matrices read from the
// H.266 data (the DCT-II of N points subsampled from the 64-point matrix here,
// independently of the generated tables).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

#include "h266_data.h"
#include "itx_kernels.h"
#include "itx_tables.h"
#include "kernel_check/kernel_check.h"

namespace {

using kcheck::Buffer;
using kcheck::Rng;

// M[k][i] of the N-point transform of trType (0 DCT-II, 1 DST-VII, 2 DCT-VIII).
std::vector<int> ref_matrix(int trType, int N) {
    std::vector<int> m(N * N);
    if (trType == 0) {
        const std::vector<int>& t = h266::table("transMatrix", 64 * 64);
        // With an empty table the matrix stays N x N zeros, so callers can still index it.
        if (t.empty()) return m;
        // Row k of the N-point matrix is row k * 64 / N of the 64-point one, cut to its first N
        // columns. For N = 4 these are rows 0, 16, 32 and 48, columns 0 to 3.
        for (int k = 0; k < N; ++k)
            for (int i = 0; i < N; ++i) m[k * N + i] = t[(k * 64 / N) * 64 + i];
    } else {
        m = h266::table((trType == 1 ? "transMatrix_DST7_" : "transMatrix_DCT8_") +
                            std::to_string(N),
                        N * N);
    }
    return m;
}

int64_t sat16(int64_t v) { return std::min<int64_t>(32767, std::max<int64_t>(-32768, v)); }
// Adds half the divisor before an arithmetic shift, so ties go towards positive infinity: with s =
// 7, 64 gives 1 and -64 gives 0. s must be at least 1, because s - 1 is itself a shift count.
int64_t round_shift(int64_t v, int s) { return (v + (int64_t{1} << (s - 1))) >> s; }

// The upper limit for DCT-II comes from the callers, whose loops stop at 64.
bool valid(int trType, int N) { return trType == 0 ? N >= 2 : (N >= 4 && N <= 32); }

// Exact for the powers of two used here (64 gives 6). v must not be 0, for which __builtin_clz is
// undefined.
int log2i(int v) { return 31 - __builtin_clz(static_cast<unsigned>(v)); }

// ---------------------------------------------------------------------------
// One slot of either pass against the contract's product.

struct SlotCase {
    int pass;  // 0 first (A), 1 second (B)
    int trType;
    int N;
};

std::vector<SlotCase> all_slots();

// One test over all slots (each CTest entry is a process of its own).
void check_slot(const SlotCase& c) {
    VVCD_IQT_Kernels k;
    VVCD_IQT_InitKernels(&k, 10);
    const int log2N = log2i(c.N);
    VVCD_IQT_InvTransformFn fn = c.pass == 0 ? VVCD_IQT_FirstPass(k, c.trType, log2N)
                                             : VVCD_IQT_SecondPass(k, c.trType, log2N);
    ASSERT_NE(fn, nullptr);
    // Sizes start at two points, so the size index is log2N - 1: N = 2 is entry 0 and N = 64 is
    // entry 5.
    const int16_t* matrix = VVCD_IQT_TransformMatrix[c.trType][log2N - 1];
    ASSERT_NE(matrix, nullptr);
    const std::vector<int> M = ref_matrix(c.trType, c.N);
    // Every combination of pass, type and size gets its own seed, so the data of one slot does not
    // depend on which slots ran before it.
    Rng rng(kcheck::seed_from_env() + 977 * c.N + 31 * c.trType + c.pass);
    // 7 is the shift of the first pass; 10 and 12 are the second-pass shifts 20 - bitDepth for 10
    // and 8 bits. Both passes are tried with all three.
    const int shifts[3] = {7, 10, 12};
    for (int iter = 0; iter < 40; ++iter) {
        const int shift = shifts[iter % 3];
        const int count = rng.chance(20) ? 2 : 4 * rng.range(1, 16);
        // line is the distance between coefficient rows and count the number of columns to
        // transform. Letting line exceed count catches a kernel that mixes up the two.
        const int line = count + (rng.chance(50) ? 0 : rng.range(1, 8));
        int nonZero = rng.range(c.trType == 0 ? 1 : 0, c.N);
        if (c.N == 2) nonZero = 2;  // the two-point kernel always takes both
        if (c.trType == 0 && c.N == 4) nonZero = rng.range(1, 4);
        // Rows from nonZero on stay zero, so the reference sum below may stop at nonZero as well.
        std::vector<int16_t> src(static_cast<size_t>(c.N) * line + 8, 0);
        const int bits = rng.range(2, 16);
        for (int kk = 0; kk < nonZero; ++kk)
            for (int j = 0; j < line; ++j) src[kk * line + j] = rng.sample<int16_t>(bits);
        // The buffer holds exactly count * N samples, so a kernel that also produced the columns
        // between count and line would write past its end.
        Buffer<int16_t> dst(static_cast<size_t>(count) * c.N, 2 * rng.range(0, 3));
        fn(src.data(), dst.data(), shift, line, count, nonZero, matrix);
        ASSERT_TRUE(dst.guards_intact()) << "wrote outside count lines";
        for (int j = 0; j < count; ++j)
            for (int i = 0; i < c.N; ++i) {
                // Input column j becomes output row j: coefficients are read at src[kk * line + j]
                // and results are stored at dst[j * N + i]. This transposition is what lets the
                // second pass work on the output of the first with the same layout rule.
                int64_t y = 0;
                for (int kk = 0; kk < nonZero; ++kk)
                    y += int64_t{M[kk * c.N + i]} * src[kk * line + j];
                const int64_t want = nonZero > 0 ? sat16(round_shift(y, shift)) : 0;
                ASSERT_EQ(dst[j * c.N + i], want)
                    << "line " << j << " output " << i << " shift " << shift << " nonZero "
                    << nonZero << " count " << count << " line " << line;
            }
    }
}

// Gives 14 slots per pass, 28 in total: six sizes for DCT-II and four each for the other two
// types.
std::vector<SlotCase> all_slots() {
    std::vector<SlotCase> out;
    for (int pass = 0; pass < 2; ++pass)
        for (int t = 0; t < 3; ++t)
            for (int N = 2; N <= 64; N *= 2)
                if (valid(t, N)) out.push_back({pass, t, N});
    return out;
}

TEST(InvTransformSlot, MatchesMatrixProduct) {
    for (const SlotCase& c : all_slots()) {
        SCOPED_TRACE(std::string(c.pass ? "second pass" : "first pass") + " trType " +
                     std::to_string(c.trType) + " N " + std::to_string(c.N));
        check_slot(c);
        // A failed ASSERT in check_slot returns only from that helper, so the loop has to stop
        // itself here.
        if (HasFatalFailure()) return;
    }
}

// ---------------------------------------------------------------------------
// The two passes chained as the block decoder chains them, against the 2-D
// transformation process: columns, (e + 64) >> 7 clipped to 16 bits, rows, then
// the residual shift 20 - bitDepth.

std::vector<int16_t> reference_2d(const std::vector<int16_t>& coeff, int W, int H, int trHor,
                                  int trVer, int bitDepth) {
    // The vertical type goes with the height and the horizontal type with the width, giving an H x
    // H and a W x W matrix.
    const std::vector<int> mv = ref_matrix(trVer, H), mh = ref_matrix(trHor, W);
    std::vector<int64_t> g(static_cast<size_t>(W) * H);
    for (int x = 0; x < W; ++x)
        for (int y = 0; y < H; ++y) {
            int64_t e = 0;
            for (int kk = 0; kk < H; ++kk) e += int64_t{mv[kk * H + y]} * coeff[kk * W + x];
            // The clip between the stages is part of the result: without it, large coefficients
            // would give the row stage different input and the final samples would differ.
            g[y * W + x] = sat16((e + 64) >> 7);
        }
    std::vector<int16_t> res(static_cast<size_t>(W) * H);
    const int bdShift = 20 - bitDepth;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            int64_t r = 0;
            for (int kk = 0; kk < W; ++kk) r += int64_t{mh[kk * W + x]} * g[y * W + kk];
            // Saturates before narrowing; the cast alone would wrap values outside 16 bits.
            res[y * W + x] = static_cast<int16_t>(sat16(round_shift(r, bdShift)));
        }
    return res;
}

struct BlockCase {
    int W, H, trHor, trVer;
};

void check_block(const BlockCase& c) {
    Rng rng(kcheck::seed_from_env() + 131 * c.W + 7 * c.H + 3 * c.trHor + c.trVer);
    for (int bitDepth : {8, 10}) {
        VVCD_IQT_Kernels k;
        VVCD_IQT_InitKernels(&k, bitDepth);
        for (int iter = 0; iter < 3; ++iter) {
            // Nonzero region: zero-out bounds (32 for DCT-II, 16 otherwise), then a
            // random last position inside it.
            const int boundW = std::min(c.W, c.trHor == 0 ? 32 : 16);
            const int boundH = std::min(c.H, c.trVer == 0 ? 32 : 16);
            // The first round fills the region up to its bounds, so the largest allowed extent is
            // tested for each block and not left to chance.
            const int nzW = iter == 0 ? boundW : rng.range(1, boundW);
            const int nzH = iter == 0 ? boundH : rng.range(1, boundH);
            std::vector<int16_t> coeff(static_cast<size_t>(c.W) * c.H, 0);
            const int bits = iter == 2 ? 16 : rng.range(4, 12);
            for (int y = 0; y < nzH; ++y)
                for (int x = 0; x < nzW; ++x)
                    if (rng.chance(70)) coeff[y * c.W + x] = rng.sample<int16_t>(bits);
            // Rounds the extent up to a multiple of four but not past the block: 5 becomes 8,
            // while 1 in a block two samples wide becomes 2. The added rows and columns hold
            // zeros, so the result is unchanged.
            const int nzW4 = std::min(c.W, (nzW + 3) & ~3), nzH4 = std::min(c.H, (nzH + 3) & ~3);
            // The first pass writes only nzW4 lines of H samples to tmp. The rest relies on this
            // zero fill.
            std::vector<int16_t> tmp(static_cast<size_t>(c.W) * c.H, 0), res(tmp.size(), 0);
            VVCD_IQT_FirstPass(k, c.trVer, log2i(c.H))(
                coeff.data(), tmp.data(), 7, c.W, nzW4, nzH4,
                VVCD_IQT_TransformMatrix[c.trVer][log2i(c.H) - 1]);
            // tmp is transposed, with coefficient column x at tmp[x * H + y], so the row distance
            // and the line count are both H and the nonzero extent is nzW4. The second
            // transposition puts res back in raster order.
            VVCD_IQT_SecondPass(k, c.trHor, log2i(c.W))(
                tmp.data(), res.data(), 20 - bitDepth, c.H, c.H, nzW4,
                VVCD_IQT_TransformMatrix[c.trHor][log2i(c.W) - 1]);
            const std::vector<int16_t> want = reference_2d(coeff, c.W, c.H, c.trHor, c.trVer,
                                                           bitDepth);
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_EQ(res[i], want[i]) << "bitDepth " << bitDepth << " nz " << nzW << "x"
                                           << nzH << " at " << i % c.W << "," << i / c.W;
        }
    }
}

// Covers 196 blocks: each dimension has 14 valid pairs of size and type, and they combine freely.
std::vector<BlockCase> all_blocks() {
    std::vector<BlockCase> out;
    for (int W = 2; W <= 64; W *= 2)
        for (int H = 2; H <= 64; H *= 2)
            for (int th = 0; th < 3; ++th)
                for (int tv = 0; tv < 3; ++tv)
                    if (valid(th, W) && valid(tv, H)) out.push_back({W, H, th, tv});
    return out;
}

TEST(InvTransform2D, ChainedPassesMatchTransformationProcess) {
    for (const BlockCase& c : all_blocks()) {
        std::ostringstream s;
        s << c.W << "x" << c.H << " trTypeHor " << c.trHor << " trTypeVer " << c.trVer;
        SCOPED_TRACE(s.str());
        check_block(c);
        if (HasFatalFailure()) return;
    }
}

// ---------------------------------------------------------------------------
// Kernels of the special cases.

TEST(InvTransformSpecial, FirstCoefficientOnlyPathEqualsFullTransform) {
    Rng rng(kcheck::seed_from_env() + 5);
    for (int bitDepth : {8, 10}) {
        VVCD_IQT_Kernels k;
        VVCD_IQT_InitKernels(&k, bitDepth);
        for (const BlockCase& c : all_blocks()) {
            std::vector<int16_t> coeff(static_cast<size_t>(c.W) * c.H, 0);
            coeff[0] = rng.sample<int16_t>();
            std::vector<int16_t> col(c.H, 0), res(coeff.size(), 0);
            // With only coeff[0] set, the column stage leaves a single nonzero column, so H
            // samples describe it completely. Entries from 3 on are used here with the column
            // shift 7; entries 0 to 2 serve one-sample-wide blocks in the next test.
            k.dcBasis[3 + c.trVer](coeff.data(), col.data(), c.H, 7,
                                   VVCD_IQT_TransformMatrix[c.trVer][log2i(c.H) - 1]);
            // Each row then has one input, col[y], so sample (x, y) is col[y] times entry x of the
            // first horizontal basis row, rounded and clipped.
            k.outerProduct[c.trHor](col.data(), res.data(), c.W, c.H, 20 - bitDepth,
                                    VVCD_IQT_TransformMatrix[c.trHor][log2i(c.W) - 1]);
            EXPECT_EQ(res, reference_2d(coeff, c.W, c.H, c.trHor, c.trVer, bitDepth))
                << c.W << "x" << c.H << " level " << coeff[0];
        }
    }
}

TEST(InvTransformSpecial, OneSampleWideBlocksUseOneProduct) {
    // Slot 0 and the single-coefficient dcBasis slots of one-sample-wide blocks:
    // one product and the shift 21 - bitDepth.
    Rng rng(kcheck::seed_from_env() + 6);
    VVCD_IQT_Kernels k;
    // One table serves both depths of the loop, since the depth enters these calls only through
    // the shift argument: 13 for 8 bits and 11 for 10.
    VVCD_IQT_InitKernels(&k, 8);
    for (int trType = 0; trType < 3; ++trType)
        for (int N = 4; N <= (trType ? 16 : 64); N *= 2)
            for (int bitDepth : {8, 10}) {
                const std::vector<int> M = ref_matrix(trType, N);
                const int16_t* matrix = VVCD_IQT_TransformMatrix[trType][log2i(N) - 1];
                std::vector<int16_t> src(N);
                const int nonZero = rng.range(1, N);
                for (int i = 0; i < N; ++i) src[i] = i < nonZero ? rng.sample<int16_t>() : 0;
                std::vector<int16_t> dst(N), dc(N);
                k.invTransform1D(src.data(), dst.data(), 21 - bitDepth, 1, 1, nonZero, matrix, N);
                // Unlike the call above, this one is expected to use src[0] alone, even when
                // further coefficients are nonzero; the two outputs therefore have separate
                // references.
                k.dcBasis[trType](src.data(), dc.data(), N, 21 - bitDepth, matrix);
                for (int i = 0; i < N; ++i) {
                    int64_t y = 0;
                    for (int kk = 0; kk < nonZero; ++kk) y += int64_t{M[kk * N + i]} * src[kk];
                    ASSERT_EQ(dst[i], sat16(round_shift(y, 21 - bitDepth)));
                    ASSERT_EQ(dc[i], sat16(round_shift(int64_t{M[i]} * src[0], 21 - bitDepth)));
                }
                // The fill value 7 reveals samples left unwritten. With nonZero 0 the kernel must
                // store zeros, although src still holds coefficients.
                std::vector<int16_t> zeros(N, 7);
                k.invTransform1D(src.data(), zeros.data(), 13, 1, 1, 0, matrix, N);
                EXPECT_EQ(zeros, std::vector<int16_t>(N, 0));
            }
}

TEST(InvTransformSpecial, RoundingAndSaturationOfTheFourPointKernel) {
    VVCD_IQT_Kernels k;
    VVCD_IQT_InitKernels(&k, 8);
    auto dct4 = VVCD_IQT_FirstPass(k, 0, 2);
    // One column (line 1): y = 64 * x0 on every output.
    struct {
        int16_t x0;
        int16_t want;
    } cases[] = {{-1, 0}, {1, 1}, {32767, 16384}, {-32768, -16384}};
    // Worked results of (64 * x0 + 64) >> 7: -1 gives 0 >> 7 = 0, 1 gives 128 >> 7 = 1, 32767
    // gives 2097152 >> 7 = 16384, and -32768 gives -2097088 >> 7, which is -16383.5 rounded down
    // to -16384.
    for (auto c : cases) {
        int16_t src[4] = {c.x0, 0, 0, 0}, dst[4];
        // The matrix argument is null, so this test requires a four-point kernel that does not
        // read it.
        dct4(src, dst, 7, 1, 1, 4, nullptr);
        for (int16_t v : dst) EXPECT_EQ(v, c.want) << c.x0;
    }
    // E0 + O0 = 64 * 65534 + 83 * 32767 + 36 * 32767 saturates, E0 - O0 does not.
    int16_t src[4] = {32767, 32767, 32767, 32767}, dst[4];
    dct4(src, dst, 7, 1, 1, 4, nullptr);
    // The sum is 8093449, which shifts to 63230 and is clipped.
    EXPECT_EQ(dst[0], 32767);
    // 119 is 83 + 36. The difference is 294903, giving 2304, well inside the range.
    EXPECT_EQ(dst[3], (64 * 65534 - 119 * 32767 + 64) >> 7);
    int16_t neg[4] = {-32768, -32768, -32768, -32768};
    dct4(neg, dst, 7, 1, 1, 4, nullptr);
    EXPECT_EQ(dst[0], -32768);
}

TEST(InvTransformSpecial, TransformSlotsAreTheSameForBothDepths) {
    VVCD_IQT_Kernels k8, k10, k12;
    VVCD_IQT_InitKernels(&k8, 8);
    VVCD_IQT_InitKernels(&k10, 10);
    VVCD_IQT_InitKernels(&k12, 12);
    // Compares all bytes in front of invLfnst, so this relies on member order: a slot that varies
    // with depth must not be placed before that member.
    const size_t transformBytes = offsetof(VVCD_IQT_Kernels, invLfnst);
    EXPECT_EQ(std::memcmp(&k8, &k10, transformBytes), 0);
    EXPECT_EQ(std::memcmp(&k8, &k12, transformBytes), 0);
    // Empty slots: 7, 12, 13 of the first pass, 18, 25, 30, 31 of the second, 36.
    for (int s : {7, 12, 13}) EXPECT_EQ(k8.invTransformA[s - 1], nullptr) << s;
    // Index i of the first-pass array is slot i + 1, and index i of the second-pass array is slot
    // i + 18.
    for (int s : {0, 7, 12, 13}) EXPECT_EQ(k8.invTransformB[s], nullptr) << s + 18;
    EXPECT_EQ(k8.unused36, nullptr);
    // Other depths: only the generic dequantisation beyond the transforms.
    EXPECT_NE(k12.dequantFlat, nullptr);
    EXPECT_EQ(k12.invLfnst, nullptr);
    // At 12 bits these entries are null, so code using such a table has to test them before
    // calling.
    for (auto fn : k12.reconAdd) EXPECT_EQ(fn, nullptr);
    for (auto fn : k8.reconAdd) EXPECT_NE(fn, nullptr);
}

}  // namespace
