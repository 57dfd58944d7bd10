// Dequantisation, inverse LFNST and inverse transform of whole blocks against
// the standard's scaling process, LFNST and transformation process written out
// in 64-bit arithmetic with the numbers read from the H.266 data files.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "h266_data.h"
#include "iqt.h"
#include "kernel_check/kernel_check.h"

namespace {

using Rng = kcheck::Rng;

// Fewer random blocks under the sanitizers, whose runs are many times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kBlocks = 800;
#else
// ChainMatchesStandard also derives its minimum number of compared blocks from this value, so
// changing it moves that bound as well.
constexpr int kBlocks = 3000;
#endif

// Floor of the base-2 logarithm: 64 has 25 leading zero bits, so the result is 6. v must not be 0,
// for which __builtin_clz is undefined.
int log2i(int v) { return 31 - __builtin_clz(static_cast<unsigned>(v)); }
int64_t clip16(int64_t v) { return std::min<int64_t>(32767, std::max<int64_t>(-32768, v)); }

// Returns an N x N matrix with one basis function per row: entry k * N + i is the weight of
// coefficient k in sample i. Type 0 is DCT-II, 1 is DST-VII and 2 is DCT-VIII.
std::vector<int> matrix(int trType, int N) {
    std::vector<int> m(N * N);
    if (trType == 0) {
        const std::vector<int>& t = h266::table("transMatrix", 64 * 64);
        // The smaller DCT-II matrices are contained in the 64-point one: row k is row k * 64 / N
        // cut to its first N columns. For N = 4, row 1 comes from row 16.
        for (int k = 0; k < N; ++k)
            for (int i = 0; i < N; ++i) m[k * N + i] = t.at((k * 64 / N) * 64 + i);
        return m;
    }
    // DST-VII and DCT-VIII have a separate table for each size, for example transMatrix_DST7_8,
    // because they can't be subsampled from a larger one in this way.
    return h266::table((trType == 1 ? "transMatrix_DST7_" : "transMatrix_DCT8_") + std::to_string(N),
                        static_cast<size_t>(N) * N);
}

// One block's levels and parameters. reference_chain and run_chain both take it, so the two chains
// start from identical input.
struct Block {
    int w, h, bd;
    int trHor, trVer;
    // lfnstIdx 0 turns LFNST off, while 1 and 2 choose between the two kernels of a set. nW and nH
    // serve only to remap the mode for non-square blocks.
    int lfnstIdx, mode, nW, nH;  // LFNST
    // bdpcmDir 0 is off, 1 accumulates along rows and 2 down columns. qP may lie outside the legal
    // range, since the chain clamps it.
    int qP, ts, depQuant, bdpcmDir;
    std::vector<int16_t> levels;  // row-major
};

// The standard's chain on `b`; residual row-major, saturated to 16 bits.
std::vector<int16_t> reference_chain(const Block& b) {
    const int w = b.w, h = b.h;
    // Widening to 64 bits keeps intermediate products and sums from overflowing, so values
    // saturate only where clip16 is called.
    std::vector<int64_t> d(b.levels.begin(), b.levels.end());
    auto D = [&](int x, int y) -> int64_t& { return d[y * w + x]; };
    // BDPCM accumulation.
    if (b.bdpcmDir == 1)
        for (int y = 0; y < h; ++y)
            for (int x = 1; x < w; ++x) D(x, y) = clip16(D(x - 1, y) + D(x, y));
    // The accumulation runs in place, so D(x, y - 1) already holds the clipped running sum.
    // Clipping once at the end would give other results after an overflow.
    if (b.bdpcmDir == 2)
        for (int x = 0; x < w; ++x)
            for (int y = 1; y < h; ++y) D(x, y) = clip16(D(x, y - 1) + D(x, y));
    // Scaling with the flat factor 16.
    const int qpBdOffset = 6 * (b.bd - 8);
    int qP = b.qP, rect = 0, bdShift = 10;
    if (b.ts) {
        // Transform skip has a lower qP floor of 4 instead of 0, and keeps the fixed shift of 10
        // and the first levelScale row whatever the block shape.
        qP = std::min(std::max(4, qP), 63 + qpBdOffset);
    } else {
        // The clamp comes before the increment for dependent quantisation, so the result can reach
        // 64 + qpBdOffset.
        qP = std::min(std::max(0, qP), 63 + qpBdOffset) + (b.depQuant ? 1 : 0);
        // An odd sum of the side logarithms means the transform gain includes a factor of sqrt(2).
        // 8x4 gives 3 + 2 = 5, so rect is 1 and the second row of levelScale is used.
        rect = (log2i(w) + log2i(h)) & 1;
        // 8x8 at 8 bits gives 8 + 0 + 3 - 5 = 6, and 8x4 at 10 bits gives 10 + 1 + 2 - 5 = 8.
        // Dependent quantisation adds one more.
        bdShift = b.bd + rect + ((log2i(w) + log2i(h)) >> 1) - 5 + b.depQuant;
    }
    // The scale doubles every 6 steps of qP: qP 27 takes column 27 % 6 = 3 and shifts left by 27 /
    // 6 = 4. The clamp above keeps both operands non-negative.
    const int64_t ls = int64_t{16 * h266::table("levelScale", 12).at(rect * 6 + qP % 6)} << (qP / 6);
    for (int64_t& v : d) v = clip16((v * ls + (int64_t{1} << (bdShift - 1))) >> bdShift);
    // Without a transform the scaled levels are already the residual. They were clipped just
    // above, so narrowing loses nothing.
    if (b.ts) return std::vector<int16_t>(d.begin(), d.end());
    // LFNST.
    if (b.lfnstIdx) {
        int m = b.mode;
        const int whRatio = std::abs(log2i(b.nW) - log2i(b.nH));
        // Wide-angle remapping. For 32x8 the ratio is 2, so modes 2 to 11 move up by 65. For 8x32,
        // modes above 56 move down by 67 and become negative. Modes 0 and 1 have no direction and
        // stay.
        if (m >= 2 && b.nW > b.nH && m < (whRatio > 1 ? 8 + 2 * whRatio : 8)) m += 65;
        else if (m >= 2 && b.nH > b.nW && m > (whRatio > 1 ? 60 - 2 * whRatio : 60)) m -= 67;
        // The offset 14 makes the remapped modes valid indices. The extremes come from a 16:1
        // shape: mode 53 becomes -14 and reads entry 0, and mode 15 becomes 80 and reads entry 94,
        // the last.
        const int set = h266::table("lfnstTrSetIdx", 95).at(m + 14);
        const bool big = w >= 8 && h >= 8;
        const int outSize = big ? 48 : 16, log2Size = big ? 3 : 2;
        // 4x4 and 8x8 blocks use only the first 8 scan positions as input; the other shapes use
        // all 16.
        const int nonZeroSize = (w == 4 && h == 4) || (w == 8 && h == 8) ? 8 : 16;
        // Up-right diagonal scan of the top-left 4 x 4.
        std::vector<std::pair<int, int>> scan;
        // Walks each anti-diagonal x + y = s from bottom left to top right and drops positions
        // outside the 4 x 4. The order begins (0,0), (0,1), (1,0), (0,2).
        for (int s = 0; s < 7; ++s)
            for (int y = s; y >= 0; --y)
                if (y < 4 && s - y < 4) scan.push_back({s - y, y});
        // The table is flat: 4 sets, 2 kernels per set, 16 rows per kernel, outSize columns. Set 1
        // with lfnstIdx 2 is kernel 1 * 2 + 1 = 3 and starts at row 48.
        const std::vector<int>& M =
            h266::table(big ? "lowFreqTransMatrix_nTrS48" : "lowFreqTransMatrix_nTrS16",
                        big ? 4 * 2 * 16 * 48 : 4 * 2 * 16 * 16);
        // The outputs are gathered here first because they overwrite the top-left 4 x 4 that every
        // sum reads from.
        std::vector<int64_t> v(outSize);
        for (int n = 0; n < outSize; ++n) {
            int64_t s = 0;
            for (int kk = 0; kk < nonZeroSize; ++kk)
                s += int64_t{M.at(((set * 2 + b.lfnstIdx - 1) * 16 + kk) * outSize + n)} *
                     D(scan[kk].first, scan[kk].second);
            v[n] = clip16((s + 64) >> 7);
        }
        const int size = 1 << log2Size;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                // Modes up to 34 store the outputs row by row, later ones transposed. In the 8 x 8
                // case the first 32 outputs fill four full lines and the last 16 a 4 x 4 beside
                // them, while the bottom-right 4 x 4 keeps its scaled levels.
                if (m <= 34)
                    D(x, y) = y < 4 ? v[x + (y << log2Size)] : (x < 4 ? v[32 + x + ((y - 4) << 2)] : D(x, y));
                else
                    D(x, y) = x < 4 ? v[y + (x << log2Size)] : (y < 4 ? v[32 + y + ((x - 4) << 2)] : D(x, y));
            }
    }
    // Transformation process.
    std::vector<int16_t> res(w * h);
    // A line one sample wide or high gets a single transform pass, so one shift of 21 - bd
    // replaces the two shifts used below. At 10 bits that is 11.
    if (w == 1 || h == 1) {
        const int n = std::max(w, h);
        const std::vector<int> M = matrix(w == 1 ? b.trVer : b.trHor, n);
        const int shift = 21 - b.bd;
        for (int i = 0; i < n; ++i) {
            int64_t s = 0;
            for (int kk = 0; kk < n; ++kk) s += int64_t{M[kk * n + i]} * d[kk];
            res[i] = static_cast<int16_t>(clip16((s + (int64_t{1} << (shift - 1))) >> shift));
        }
        return res;
    }
    // Columns are transformed first, then rows. The order matters because the intermediate values
    // are rounded and clipped between the passes.
    const std::vector<int> mv = matrix(b.trVer, h), mh = matrix(b.trHor, w);
    std::vector<int64_t> g(w * h);
    for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y) {
            int64_t e = 0;
            for (int kk = 0; kk < h; ++kk) e += int64_t{mv[kk * h + y]} * D(x, kk);
            g[y * w + x] = clip16((e + 64) >> 7);
        }
    // The second shift depends on bit depth: 12 at 8 bits and 10 at 10 bits. The first is always
    // 7.
    const int bdShift2 = 20 - b.bd;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int64_t r = 0;
            for (int kk = 0; kk < w; ++kk) r += int64_t{mh[kk * w + x]} * g[y * w + kk];
            res[y * w + x] = static_cast<int16_t>(clip16((r + (int64_t{1} << (bdShift2 - 1))) >> bdShift2));
        }
    return res;
}

// Owns the memory of one context. ctx points into block, so it is valid only as long as the
// fixture lives.
struct Fixture {
    std::unique_ptr<uint8_t[]> block{new uint8_t[VVCD_IQT_CONTEXT_PITCH + 64]};
    VVCD_IQT_Context* ctx = nullptr;
    explicit Fixture(int bd) {
        // Rounds up to the next multiple of 64, for example 0x1008 to 0x1040. This uses at most 63
        // of the 64 spare bytes.
        void* a = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block.get()) + 63) & ~uintptr_t{63});
        // An EXPECT is used because ASSERT macros return from the function, which a constructor
        // doesn't allow.
        EXPECT_EQ(VVCD_IQT_Init(a, &ctx, 1, static_cast<uint8_t>(bd)), 0);
    }
};

// Translates a Block into the library's parameter structs and runs the code under test on it.
std::vector<int16_t> run_chain(Fixture& f, Block b) {
    // Inclusive bounds of the non-zero levels, found separately per axis: levels at (3,0) and
    // (0,5) give 3 and 5, although (3,5) itself may be zero. An all-zero block gives 0 and 0.
    int lastX = 0, lastY = 0;
    for (int y = 0; y < b.h; ++y)
        for (int x = 0; x < b.w; ++x)
            if (b.levels[y * b.w + x]) {
                lastX = std::max(lastX, x);
                lastY = std::max(lastY, y);
            }
    VVCD_IQT_ScaleParams sp{};
    sp.qP = b.qP;
    sp.bitDepth = b.bd;
    sp.transformSkip = b.ts;
    sp.depQuant = b.depQuant;
    sp.bdpcmDir = b.bdpcmDir;
    sp.lastX = lastX;
    sp.lastY = lastY;
    sp.matrixDc = -1;
    VVCD_IQT_BlockParams bp{};
    bp.w = b.w;
    bp.h = b.h;
    // This copies sp, so its fields have to be complete by now.
    bp.scale = sp;
    bp.lfnstIdx = b.lfnstIdx;
    bp.lfnstMode = b.mode;
    bp.lfnstW = b.nW;
    bp.lfnstH = b.nH;
    bp.trTypeHor = b.trHor;
    bp.trTypeVer = b.trVer;
    std::vector<int16_t> coeff = b.levels;
    // The fill value makes a sample that is never written show up as a mismatch, where a zero
    // could pass for a correct result.
    std::vector<int16_t> res(b.w * b.h, 0x5A5A);
    VVCD_IQT_BlockResidual(f.ctx, coeff.data(), res.data(), bp);
    return res;
}

// The parameter is the bit depth.
class IqtBlock : public ::testing::TestWithParam<int> {};

TEST_P(IqtBlock, ChainMatchesStandard) {
    const int bd = GetParam();
    ASSERT_FALSE(h266::table("transMatrix", 64 * 64).empty());
    // One context serves every block of the run, so state wrongly carried over from one block to
    // the next would surface as a mismatch.
    Fixture f(bd);
    Rng rng(0x1D7 + bd);
    const int sizes[] = {1, 2, 4, 8, 16, 32, 64};
    int cases = 0;
    for (int iter = 0; iter < kBlocks; ++iter) {
        Block b{};
        b.bd = bd;
        b.w = sizes[rng.range(0, 6)];
        b.h = sizes[rng.range(0, 6)];
        if (b.w == 1 && b.h == 1) continue;
        if ((b.w == 1 && b.h < 4) || (b.h == 1 && b.w < 4)) continue;  // ISP lines are 4+ long
        // Kinds 0 to 2 try LFNST, 3 tries transform skip and the rest are plain transforms. LFNST
        // and transform skip therefore never meet in one block.
        const int kind = rng.range(0, 9);
        b.lfnstIdx = kind < 3 && b.w >= 4 && b.h >= 4 ? rng.range(1, 2) : 0;
        b.ts = kind == 3 && b.w <= 32 && b.h <= 32 && b.w > 1 && b.h > 1;
        b.bdpcmDir = b.ts && rng.range(0, 1) ? rng.range(1, 2) : 0;
        b.depQuant = !b.ts && rng.range(0, 1);
        // The range reaches below 0 and above 63 + 6 * (bd - 8), so both ends of the qP clamp are
        // exercised.
        b.qP = rng.range(-2, 70 + 6 * (bd - 8));
        // LFNST blocks keep type 0 in both directions. Otherwise DST-VII and DCT-VIII are drawn
        // only for sides of 4 to 32, the sizes they exist for.
        if (!b.lfnstIdx && b.w > 1 && b.h > 1) {
            b.trHor = b.w >= 4 && b.w <= 32 ? rng.range(0, 2) : 0;
            b.trVer = b.h >= 4 && b.h <= 32 ? rng.range(0, 2) : 0;
        }
        // The conditional selects the field of the long side as the target of the assignment.
        // Lines longer than 16 keep DCT-II.
        if (b.w == 1 || b.h == 1) {
            const int n = std::max(b.w, b.h);
            (b.w == 1 ? b.trVer : b.trHor) = n >= 4 && n <= 16 ? rng.range(0, 1) : 0;
        }
        b.mode = rng.range(0, 66);
        b.nW = b.w;
        b.nH = b.h;
        // Levels inside the region the syntax can code.
        b.levels.assign(b.w * b.h, 0);
        // About a quarter of the blocks use the full 16-bit range to provoke saturation; the
        // others stay small, down to levels of -2 to 1 for bits = 1.
        const int bits = rng.range(0, 3) == 0 ? 15 : rng.range(1, 10);
        auto level = [&] {
            const int v = rng.range(-(1 << bits), (1 << bits) - 1);
            return static_cast<int16_t>(std::max(-32768, std::min(32767, v)));
        };
        if (b.lfnstIdx) {
            // Levels go only to the scan positions that LFNST reads. The order is written as x, y
            // pairs and must agree with the scan in reference_chain.
            const int nonZero = (b.w == 4 && b.h == 4) || (b.w == 8 && b.h == 8) ? 8 : 16;
            const int order[16][2] = {{0, 0}, {0, 1}, {1, 0}, {0, 2}, {1, 1}, {2, 0}, {0, 3}, {1, 2},
                                      {2, 1}, {3, 0}, {1, 3}, {2, 2}, {3, 1}, {2, 3}, {3, 2}, {3, 3}};
            for (int i = 0; i < nonZero; ++i)
                if (rng.range(0, 2)) b.levels[order[i][1] * b.w + order[i][0]] = level();
        } else {
            // High frequencies are zeroed out: at most 32 coefficients per side for DCT-II and 16
            // for the other types. A 64x16 block with type 1 vertically has levels in at most
            // 32x16.
            const int zw = b.ts ? b.w : std::min(b.w, b.trHor ? 16 : 32);
            const int zh = b.ts ? b.h : std::min(b.h, b.trVer ? 16 : 32);
            // A random sub-rectangle varies the last position from the DC corner alone up to the
            // whole region.
            const int lw = rng.range(1, zw), lh = rng.range(1, zh);
            for (int y = 0; y < lh; ++y)
                for (int x = 0; x < lw; ++x)
                    if (rng.range(0, 3) == 0 || (x == 0 && y == 0)) b.levels[y * b.w + x] = level();
        }
        const std::vector<int16_t> want = reference_chain(b);
        const std::vector<int16_t> got = run_chain(f, b);
        ASSERT_EQ(got, want) << b.w << "x" << b.h << " tr " << b.trHor << "," << b.trVer
                             << " lfnst " << b.lfnstIdx << " mode " << b.mode << " qP " << b.qP
                             << " ts " << b.ts << " bdpcm " << b.bdpcmDir << " dq " << b.depQuant;
        ++cases;
    }
    // Guards against a run that skips nearly everything. Only 3 of the 49 size pairs are skipped,
    // so about 2816 of 3000 blocks should be compared, well above the bound of 2000.
    EXPECT_GT(cases, kBlocks * 2 / 3);
}

INSTANTIATE_TEST_SUITE_P(BothDepths, IqtBlock, ::testing::Values(8, 10));

TEST(IqtBlock, DcOnly64x64IsFlat) {
    Fixture f(10);
    std::vector<int16_t> coeff(64 * 64, 0), res(64 * 64);
    // The first DCT-II basis function is constant, so a lone DC coefficient has to give the same
    // value at every sample.
    coeff[0] = 1000;
    VVCD_IQT_InvTransformBlock(f.ctx, coeff.data(), res.data(), 64, 64, 0, 0, 1, 1, 10);
    for (int16_t v : res) ASSERT_EQ(v, res[0]);
    // 64 * 1000 -> (64000 + 64) >> 7 = 500; 64 * 500 -> (32000 + 512) >> 10 = 31.
    EXPECT_EQ(res[0], 31);
}

// The cases fill p by position, so a change in the field order of VVCD_IQT_TypeParams would shift
// their values. hor and ver are the expected types, numbered as in matrix().
struct TypeCase {
    VVCD_IQT_TypeParams p;
    int hor, ver;
};

TEST(IqtBlock, TransformTypes) {
    const TypeCase cases[] = {
        // 4x4 intra, lfnst 0, implicit MTS: DST-VII both ways.
        {{0, 4, 4, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0}, 1, 1},
        // 32x8 implicit: DCT-II across (32 > 16), DST-VII down.
        {{0, 32, 8, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0}, 0, 1},
        // Explicit MTS in intra: mts_idx 3 -> (1, 2).
        {{0, 8, 8, 1, 0, 0, 0, 1, 1, 0, 0, 0, 3}, 1, 2},
        // MIP turns implicit MTS off.
        {{0, 8, 8, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0}, 0, 0},
        // ISP with LFNST: DCT-II.
        {{0, 16, 4, 1, 0, 1, 1, 1, 1, 0, 0, 0, 0}, 0, 0},
        // ISP without LFNST: implicit.
        {{0, 16, 4, 1, 0, 1, 0, 1, 1, 0, 0, 0, 0}, 1, 1},
        // SBT, horizontal split, position 0: (1, 2); vertical split position 0: (2, 1).
        {{0, 16, 8, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0}, 1, 2},
        {{0, 8, 16, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0}, 2, 1},
        {{0, 8, 16, 0, 0, 0, 0, 1, 1, 1, 0, 1, 0}, 1, 1},
        // Chroma: DCT-II whatever the rest says.
        {{1, 4, 4, 1, 0, 0, 0, 1, 0, 0, 0, 0, 4}, 0, 0},
        // MTS disabled, inter: mts_idx 4 -> (2, 2).
        {{0, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}, 2, 2},
    };
    for (const TypeCase& c : cases) {
        // -1 is no transform type, so an output left unset fails the comparison.
        int h = -1, v = -1;
        VVCD_IQT_TransformTypes(c.p, &h, &v);
        EXPECT_EQ(h, c.hor) << c.p.width << "x" << c.p.height << " mts " << c.p.mtsIdx;
        EXPECT_EQ(v, c.ver) << c.p.width << "x" << c.p.height << " mts " << c.p.mtsIdx;
    }
}

TEST(IqtBlock, ContextCarving) {
    uint32_t pitch = 0;
    ASSERT_EQ(VVCD_IQT_BufferSize(&pitch), 0);
    // 58496 is 914 * 64, so when the first context is 64-byte aligned, the following ones are too.
    EXPECT_EQ(pitch, 58496u);
    std::vector<uint8_t> mem(2 * pitch + 64);
    void* base = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(mem.data()) + 63) & ~uintptr_t{63});
    VVCD_IQT_Context* ctx[2] = {};
    ASSERT_EQ(VVCD_IQT_Init(base, ctx, 2, 8), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(ctx[1]) - reinterpret_cast<uint8_t*>(ctx[0]), 58496);
    // These differences count elements, not bytes: a 128 x 128 luma plane, and a 64 x 64 chroma
    // plane directly before the scratch buffer.
    EXPECT_EQ(ctx[0]->residualCb - ctx[0]->residualY, 128 * 128);
    EXPECT_EQ(ctx[0]->transformTemp - ctx[0]->residualCr, 64 * 64);
    EXPECT_LE(reinterpret_cast<uint8_t*>(ctx[0]->transformTemp + 64 * 64),
              reinterpret_cast<uint8_t*>(ctx[0]) + pitch);
    // A non-zero value is planted so that the reset by VVCD_IQT_InitDecCtu can be seen.
    ctx[0]->residualOffset[1] = 77;
    EXPECT_EQ(VVCD_IQT_InitDecCtu(ctx[0]), 0);
    EXPECT_EQ(ctx[0]->residualOffset[1], 0);
    EXPECT_EQ(VVCD_IQT_InitDecCtu(nullptr), -3);
    EXPECT_EQ(VVCD_IQT_Init(nullptr, ctx, 1, 8), -3);
}


// ---------------------------------------------------------------------------
// LMCS tables against the standard's piecewise-linear model, written out per
// sample value.

TEST(IqtLmcs, TablesMatchTheStandardsModel) {
    // The table builder gets the bit depth as an argument, so one context is used for both depths.
    Fixture f(10);
    Rng rng(0x1AC5);
    for (int bd : {8, 10}) {
        for (int iter = 0; iter < 60; ++iter) {
            VVCD_ApsRecord aps{};
            // Width of one of the 16 equal input bins: 16 at 8 bits and 64 at 10 bits.
            const int orgCW = (1 << bd) / 16;
            aps.lmcsMinBinIdx = static_cast<uint8_t>(iter == 0 ? 0 : rng.range(0, 4));
            aps.lmcsDeltaMaxBinIdx = static_cast<uint8_t>(iter == 0 ? 0 : rng.range(0, 4));
            const int maxBin = 15 - aps.lmcsDeltaMaxBinIdx;
            // Code words within the standard's limits and a total within the range.
            int total = 0;
            for (int i = aps.lmcsMinBinIdx; i <= maxBin; ++i) {
                int cw = iter == 0 ? orgCW : rng.range(orgCW >> 3, (orgCW << 1) - 1);
                // Leaves room for the remaining bins at their minimum width. In iteration 0 at 10
                // bits, the last bin would bring the total to 960 + 64 = 1024, over 1023, so it
                // shrinks to 8.
                if (total + cw > (1 << bd) - 1 - (maxBin - i) * (orgCW >> 3)) cw = orgCW >> 3;
                total += cw;
                aps.lmcsDeltaSignCw[i] = cw < orgCW;
                aps.lmcsDeltaAbsCw[i] = static_cast<int16_t>(std::abs(cw - orgCW));
            }
            // lmcsCW + lmcsDeltaCrs stays within (OrgCW >> 3) .. (OrgCW << 3) - 1.
            aps.lmcsDeltaAbsCrs = static_cast<uint8_t>(iter == 0 ? 0 : rng.range(0, 7));
            // The offset stays positive because a negative one could cancel a small code word: at
            // 8 bits the smallest is 2, and an offset of -2 would make the chroma divisor 0.
            aps.lmcsDeltaSignCrs = 0;
            VVCD_LmcsTables t;
            ASSERT_EQ(VVCD_IQT_LmcsLutCreat(f.ctx, &aps, &t, static_cast<uint8_t>(bd)), 0);
            // The standard's variables.
            const int maxBinIdx = 15 - aps.lmcsDeltaMaxBinIdx;
            int lmcsCW[16], pivot[17] = {0}, scale[16], inv[16], cscale[16];
            const int deltaCrs = (1 - 2 * aps.lmcsDeltaSignCrs) * aps.lmcsDeltaAbsCrs;
            for (int i = 0; i < 16; ++i) {
                lmcsCW[i] = (i < aps.lmcsMinBinIdx || i > maxBinIdx)
                                ? 0
                                : orgCW + (1 - 2 * aps.lmcsDeltaSignCw[i]) * aps.lmcsDeltaAbsCw[i];
                pivot[i + 1] = pivot[i] + lmcsCW[i];
                // Slopes have 11 fractional bits, so 2048 is 1.0. At 10 bits a code word of 32
                // gives a forward scale of 1024 and an inverse of 64 * 2048 / 32 = 4096. Empty
                // bins get inverse 0 and neutral chroma scale 2048, which avoids dividing by zero.
                scale[i] = (lmcsCW[i] * (1 << 11) + (1 << (log2i(orgCW) - 1))) >> log2i(orgCW);
                inv[i] = lmcsCW[i] == 0 ? 0 : orgCW * (1 << 11) / lmcsCW[i];
                cscale[i] = lmcsCW[i] == 0 ? (1 << 11) : orgCW * (1 << 11) / (lmcsCW[i] + deltaCrs);
                ASSERT_EQ(t.lmcsPivot[i + 1], pivot[i + 1]);
                ASSERT_EQ(t.chromaScaleCoeff[i], cscale[i]);
            }
            for (int v = 0; v < (1 << bd); ++v) {
                const int idxY = v >> log2i(orgCW);
                const int fwd = std::min((1 << bd) - 1,
                                         pivot[idxY] + ((scale[idxY] * (v - idxY * orgCW) + (1 << 10)) >> 11));
                // Mapped bins differ in width, so the index is searched through the pivots instead
                // of shifted out. A value past the last used bin lands on the next, empty one:
                // with maxBinIdx 13 it maps to 14 * orgCW. Index 16 is capped to 15.
                int idxInv = aps.lmcsMinBinIdx;
                for (; idxInv <= maxBinIdx; ++idxInv)
                    if (v < pivot[idxInv + 1]) break;
                idxInv = std::min(idxInv, 15);
                const int invV = std::min((1 << bd) - 1, std::max(0, idxInv * orgCW +
                                 ((inv[idxInv] * (v - pivot[idxInv]) + (1 << 10)) >> 11)));
                // The same storage holds bytes at 8 bits and 16-bit entries at 10 bits, so the
                // read has to follow the depth.
                const int gotF = bd == 8 ? t.forward[v] : reinterpret_cast<const uint16_t*>(t.forward)[v];
                const int gotI = bd == 8 ? t.inverse[v] : reinterpret_cast<const uint16_t*>(t.inverse)[v];
                ASSERT_EQ(gotF, fwd) << "bit depth " << bd << " value " << v;
                ASSERT_EQ(gotI, invV) << "bit depth " << bd << " value " << v;
                ASSERT_EQ(VVCD_IQT_LmcsChromaScale(t, v), cscale[idxInv]);
                if (iter == 0 && v < 15 * orgCW) {
                    // Bins of the original width map their values to themselves (the
                    // last bin is narrowed to keep the total within the range).
                    ASSERT_EQ(gotF, v);
                    ASSERT_EQ(gotI, v);
                }
            }
        }
    }
    VVCD_ApsRecord aps{};
    VVCD_LmcsTables t;
    // Code words outside the limits (a malformed APS): no division by zero, and
    // chroma scales within what the reconstruction accepts.
    for (int i = 0; i < 16; ++i) {
        // Subtracting from 64 leaves code word 0 in bins 0 to 7 and 1 in bins 8 to 15.
        aps.lmcsDeltaSignCw[i] = 1;
        aps.lmcsDeltaAbsCw[i] = static_cast<int16_t>(i < 8 ? 64 : 63);
    }
    // With the sign set, the offset is -1, so the bins with code word 1 get a chroma divisor of 1
    // - 1 = 0.
    aps.lmcsDeltaAbsCrs = 1;
    aps.lmcsDeltaSignCrs = 1;
    ASSERT_EQ(VVCD_IQT_LmcsLutCreat(f.ctx, &aps, &t, 10), 0);
    for (int i = 0; i < 16; ++i) {
        EXPECT_GE(t.chromaScaleCoeff[i], 0);
        EXPECT_LE(t.chromaScaleCoeff[i], 32767);
    }
    EXPECT_EQ(VVCD_IQT_LmcsLutCreat(nullptr, &aps, &t, 10), -3);
    EXPECT_EQ(VVCD_IQT_LmcsLutCreat(f.ctx, &aps, &t, 12), -3);
}


TEST(IqtReconstruct, JointCbCrModes) {
    // The sign is applied before the halving shift: mode 1 with sign -1 turns 7 into -7 >> 1 = -4,
    // not -3. Negating -32768 has to saturate at 32767.
    struct {
        int mode, sign;
        int16_t cb, cr, wantCb, wantCr;
    } cases[] = {
        {1, 1, 7, 0, 7, 3},      {1, -1, 7, 0, 7, -4},  {2, 1, -5, 0, -5, -5},
        {2, -1, -5, 0, -5, 5},   {2, -1, -32768, 0, -32768, 32767},
        {3, 1, 0, 9, 4, 9},      {3, -1, 0, 9, -5, 9},
    };
    for (auto c : cases) {
        int16_t cb = c.cb, cr = c.cr;
        VVCD_IQT_JointCbCr(c.mode, c.sign, &cb, &cr, 1);
        EXPECT_EQ(cb, c.wantCb) << "mode " << c.mode << " sign " << c.sign;
        EXPECT_EQ(cr, c.wantCr) << "mode " << c.mode << " sign " << c.sign;
    }
}

TEST(IqtReconstruct, AllWidthsWithAndWithoutChromaScaling) {
    Rng rng(0x2EC);
    for (int bd : {8, 10}) {
        Fixture f(bd);
        for (int w : {1, 2, 4, 8, 16, 32, 64, 128})
            for (int scaled : {0, 1}) {
                if (scaled && w > 64) continue;
                const int h = w == 1 ? 16 : 2 * rng.range(1, 8);
                // Three extra columns per row serve as guards; the comparison below expects them
                // to keep their prediction values.
                const int stride = w + 3;
                // A scale of -1 means no chroma scaling, while 0 is a real factor that wipes out
                // the residual.
                const int scale = scaled ? rng.range(0, 32767) : -1;
                std::vector<int16_t> res(w * h);
                // The range exceeds the residual clip at both depths, so the clip before scaling
                // is exercised too.
                for (int16_t& r : res) r = static_cast<int16_t>(rng.range(-2000, 2000));
                std::vector<int> pred(stride * h);
                for (int& p : pred) p = rng.range(0, (1 << bd) - 1);
                std::vector<uint8_t> d8(pred.begin(), pred.end());
                std::vector<uint16_t> d16(pred.begin(), pred.end());
                // The call gets a copy, because res is needed unchanged to compute the expected
                // samples.
                std::vector<int16_t> work = res;
                VVCD_IQT_ReconstructBlock(f.ctx->kernels, work.data(),
                                          bd == 8 ? static_cast<void*>(d8.data()) : d16.data(), w, h,
                                          stride, scale, bd);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < stride; ++x) {
                        int want = pred[y * stride + x];
                        if (x < w) {
                            int r = res[y * w + x];
                            if (scaled) {
                                r = std::min((1 << bd) - 1, std::max(-(1 << bd), r));
                                // The magnitude is scaled and the sign put back, which rounds
                                // symmetrically. For r = -3 and scale 1024, (3072 + 1024) >> 11 =
                                // 2 gives -2, where shifting the signed product would give -1.
                                const int m = (std::abs(r) * scale + (1 << 10)) >> 11;
                                r = r < 0 ? -m : m;
                            }
                            want = std::min((1 << bd) - 1, std::max(0, want + r));
                        }
                        ASSERT_EQ(bd == 8 ? d8[y * stride + x] : d16[y * stride + x], want)
                            << "width " << w << (scaled ? " scaled" : "") << " at " << x << "," << y;
                    }
            }
    }
}


TEST(IqtLmcs, ChromaScaleAveragesTheUnitsOwnNeighbours) {
    Fixture f(10);
    VVCD_ApsRecord aps{};
    // Bins 0..15 with growing code words, so that each average lands in its own bin.
    for (int i = 0; i < 16; ++i) {
        // Code words run from 56 in bin 0 to 71 in bin 15, 1016 in total. With the offset of 3
        // every bin gets a different chroma scale, so choosing the wrong bin is noticed.
        aps.lmcsDeltaSignCw[i] = i < 8;
        aps.lmcsDeltaAbsCw[i] = static_cast<int16_t>(i < 8 ? 8 - i : i - 8);
    }
    aps.lmcsDeltaAbsCrs = 3;
    VVCD_LmcsTables t;
    ASSERT_EQ(VVCD_IQT_LmcsLutCreat(f.ctx, &aps, &t, 10), 0);
    // Neither side is a multiple of 32, so units at the right and bottom edges reach past the
    // picture. The unit at x = 192 has only 8 columns inside.
    const int W = 200, H = 150;
    std::vector<uint16_t> luma(W * H);
    Rng rng(0x5CA1E);
    for (uint16_t& v : luma) v = static_cast<uint16_t>(rng.range(0, 1023));
    for (int iter = 0; iter < 200; ++iter) {
        const int sizeY = rng.range(0, 1) ? 64 : 32;
        const int xCurr = sizeY * rng.range(0, (W - 1) / sizeY), yCurr = sizeY * rng.range(0, (H - 1) / sizeY);
        const int availL = xCurr > 0 && rng.range(0, 1), availT = yCurr > 0 && rng.range(0, 1);
        int64_t sum = 0;
        int cnt = 0;
        // Rows below the picture repeat the last one, so an available side always contributes
        // sizeY samples.
        if (availL)
            for (int y = 0; y < sizeY; ++y, ++cnt) sum += luma[std::min(yCurr + y, H - 1) * W + xCurr - 1];
        if (availT)
            for (int x = 0; x < sizeY; ++x, ++cnt) sum += luma[(yCurr - 1) * W + std::min(xCurr + x, W - 1)];
        // cnt is 32, 64 or 128, so the shift divides exactly by it after rounding. With no
        // neighbour the average is 512, the middle of the 10-bit range, and log2i(0) is never
        // evaluated.
        const int avg = cnt ? static_cast<int>((sum + cnt / 2) >> log2i(cnt)) : 512;
        int idx = t.minBinIdx;
        while (idx <= t.maxBinIdx && avg >= t.lmcsPivot[idx + 1]) ++idx;
        EXPECT_EQ(VVCD_IQT_ChromaScaleForUnit(luma.data(), W, W, H, xCurr, yCurr, sizeY, availL,
                                              availT, t, 10),
                  t.chromaScaleCoeff[std::min(idx, 15)])
            << xCurr << "," << yCurr << " size " << sizeY;
    }
}

}  // namespace
