// Intra prediction kernels against the intra sample prediction equations of the
// standard, evaluated on the reference samples p[x][y] by coordinate; the
// interpolation filters are read from the H.266 data.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "h266_data.h"
#include "intra_kernels.h"
#include "intra_tables.h"
#include "kernel_check/kernel_check.h"

namespace intra_pred_test {
namespace {

using kcheck::Buffer;
using kcheck::Rng;

// Index of the highest set bit, which is the exact logarithm for the power-of-two block sizes used
// here: 8 has 28 leading zeros, so 31 - 28 = 3. v must be positive, since __builtin_clz is
// undefined for 0.
int log2i(int v) { return 31 - __builtin_clz(static_cast<unsigned>(v)); }

// Reference samples of one line: top(x) = p[x][-1 - refLine] for
// x = -1 - refLine .. W + extW - 1, left(y) = p[-1 - refLine][y] likewise.
template <class Pixel>
struct RefLine {
    int W, H, extW, extH, refLine;
    std::vector<int> top, left;  // index x + 1 + refLine
    // T(-1 - refLine) is the corner at index 0. T(W), which planar needs, exists only if extW is
    // at least 1; the same holds for L(H) and extH.
    int T(int x) const { return top[x + 1 + refLine]; }
    int L(int y) const { return left[y + 1 + refLine]; }

    RefLine(Rng& rng, int W_, int H_, int extW_, int extH_, int refLine_, int bitDepth)
        : W(W_), H(H_), extW(extW_), extH(extH_), refLine(refLine_) {
        // For W = 4, extW = 1 and refLine = 0 this gives 6 samples, the last being T(4).
        top.resize(refLine + 1 + W + extW);
        left.resize(refLine + 1 + H + extH);
        // Some draws give every reference the same value. Samples are unsigned, so -1 can mark the
        // random case without clashing with a real flat value.
        const int flat = rng.chance(10) ? rng.sample<uint16_t>(bitDepth) : -1;
        for (int& v : top) v = flat >= 0 ? flat : rng.sample<uint16_t>(bitDepth);
        for (int& v : left) v = flat >= 0 ? flat : rng.sample<uint16_t>(bitDepth);
        // Has to follow both fills, or the left fill would overwrite the shared corner.
        left[0] = top[0];  // the corner is one sample
    }
    // The kernel's array: the above row, then the left column at once.
    std::vector<Pixel> packed() const {
        // The left column begins at offset refLine + 1 + W + extW and starts with the corner
        // again. The offset depends on the extents, so the extents passed to the kernel must be
        // those the line was built with.
        std::vector<Pixel> out(top.begin(), top.end());
        out.insert(out.end(), left.begin(), left.end());
        return out;
    }
};

// Takes dst by value and returns the written copy. The caller's buffer stays as it was, so it can
// start several kernels from one state or serve as the unfiltered input in a comparison.
template <class Pixel>
std::vector<Pixel> run_ref_pred(VVCD_INTRA_RefPredFn fn, const RefLine<Pixel>& r, int stride,
                                std::vector<Pixel> dst, int bitDepth) {
    const std::vector<Pixel> refs = r.packed();
    fn(dst.data(), stride, refs.data(),
       VVCD_INTRA_BlockSize{static_cast<uint16_t>(r.W), static_cast<uint16_t>(r.H)},
       VVCD_INTRA_RefExtent{static_cast<int16_t>(r.extW), static_cast<int16_t>(r.extH)},
       static_cast<unsigned>(r.refLine), static_cast<uint8_t>(bitDepth));
    return dst;
}

// Compares planar and DC with values computed per coordinate for all power-of-two sizes from 1 to
// 64, including the one-sample-wide and one-sample-high blocks, on three reference lines.
template <class Pixel>
void check_planar_dc(int bitDepth) {
    VVCD_INTRA_Kernels k;
    // A failed assertion returns from this helper, so no kernel is called through a table that was
    // not filled.
    ASSERT_TRUE(VVCD_INTRA_InitKernels(&k, bitDepth));
    Rng rng(kcheck::seed_from_env() + bitDepth);
    for (int W = 1; W <= 64; W *= 2)
        for (int H = 1; H <= 64; H *= 2)
            for (int refLine : {0, 1, 2}) {
                // The extents start at 1 because the planar equation reads T(W) and L(H), one
                // sample past the block edge.
                const RefLine<Pixel> r(rng, W, H, rng.range(1, W), rng.range(1, H), refLine,
                                       bitDepth);
                const int stride = W + rng.range(0, 5);
                // Every row, the last one included, has its full stride, so the padding check
                // below can read up to stride in each row.
                const std::vector<Pixel> blank(static_cast<size_t>(stride) * H, 0x5A);
                const std::vector<Pixel> planar = run_ref_pred(k.planar, r, stride, blank, bitDepth);
                const std::vector<Pixel> dc = run_ref_pred(k.dc, r, stride, blank, bitDepth);
                int sum = 0;
                // A square block sums both sides; otherwise only the longer side counts, which
                // keeps the divisor a power of two. The shift is then log2 of the number of summed
                // samples, with half that number added for rounding.
                if (W >= H)
                    for (int x = 0; x < W; ++x) sum += r.T(x);
                if (H >= W)
                    for (int y = 0; y < H; ++y) sum += r.L(y);
                const int dcVal = W == H ? (sum + W) >> (log2i(W) + 1)
                                  : W > H ? (sum + (W >> 1)) >> log2i(W)
                                          : (sum + (H >> 1)) >> log2i(H);
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x) {
                        // Each direction is scaled by the other dimension so that both share the
                        // divisor 2 * W * H, and the added W * H is half of it.
                        const int predV = ((H - 1 - y) * r.T(x) + (y + 1) * r.L(H)) << log2i(W);
                        const int predH = ((W - 1 - x) * r.L(y) + (x + 1) * r.T(W)) << log2i(H);
                        const int want = (predV + predH + W * H) >> (log2i(W) + log2i(H) + 1);
                        ASSERT_EQ(planar[y * stride + x], want)
                            << "planar " << W << "x" << H << " refLine " << refLine << " at " << x
                            << "," << y;
                        ASSERT_EQ(dc[y * stride + x], dcVal)
                            << "dc " << W << "x" << H << " refLine " << refLine;
                    }
                // Samples between W and stride must keep the fill value, which shows that a kernel
                // writes no wider than the block.
                for (int y = 0; y < H; ++y)
                    for (int x = W; x < stride; ++x) {
                        ASSERT_EQ(planar[y * stride + x], 0x5A);
                        ASSERT_EQ(dc[y * stride + x], 0x5A);
                    }
            }
}

TEST(IntraPlanarDc, MatchesStandard8) { check_planar_dc<uint8_t>(8); }
TEST(IntraPlanarDc, MatchesStandard10) { check_planar_dc<uint16_t>(10); }

TEST(IntraPlanarDc, Examples) {
    VVCD_INTRA_Kernels k;
    VVCD_INTRA_InitKernels(&k, 8);
    // 4x4, TR = BL = 255, all other references 0.
    std::vector<uint8_t> refs(2 * (1 + 4 + 4), 0);
    // Index 0 is the corner, so T(x) sits at 1 + x. The left part starts at 9, again with a
    // corner.
    refs[1 + 4] = 255;           // top[4]
    refs[9 + 1 + 4] = 255;       // left[4]
    uint8_t dst[16];
    k.planar(dst, 4, refs.data(), {4, 4}, {4, 4}, 0, 8);
    // At 0,0 both directions give (3 * 0 + 1 * 255) << 2 = 1020, and (2040 + 16) >> 5 = 64. At 3,3
    // both give 4080, and (8160 + 16) >> 5 = 255.
    EXPECT_EQ(dst[0], 64);
    EXPECT_EQ(dst[15], 255);
    // DC of 8x4 averages the 8 above samples only.
    std::vector<uint8_t> r2(1 + 8 + 8 + 1 + 4 + 4, 200);
    // The above samples 0, 10 .. 70 sum to 280, while everything else is 200, so any left sample
    // drawn into the average would raise it.
    for (int x = 0; x < 8; ++x) r2[1 + x] = static_cast<uint8_t>(10 * x);
    uint8_t d2[32];
    k.dc(d2, 8, r2.data(), {8, 4}, {8, 4}, 0, 8);
    EXPECT_EQ(d2[0], (280 + 4) >> 3);
}

// The filter works in place: dst holds a prediction on entry and the blend with the references on
// return. Random predictions stand in for the output of a real mode.
template <class Pixel>
void check_pdpc(int bitDepth) {
    VVCD_INTRA_Kernels k;
    VVCD_INTRA_InitKernels(&k, bitDepth);
    Rng rng(kcheck::seed_from_env() + 40 + bitDepth);
    for (int W = 8; W <= 64; W *= 2)
        for (int H = 4; H <= 64; H *= 2)
            for (int iter = 0; iter < 2; ++iter) {
                const RefLine<Pixel> r(rng, W, H, rng.range(1, W), rng.range(1, H), 0, bitDepth);
                const int stride = W + rng.range(0, 5);
                std::vector<Pixel> pred(static_cast<size_t>(stride) * H);
                // The padding gets random samples too, and the comparison runs to stride, so it
                // must come back unchanged.
                for (Pixel& p : pred) p = static_cast<Pixel>(rng.sample<uint16_t>(bitDepth));
                const std::vector<Pixel> out = run_ref_pred(k.pdpc, r, stride, pred, bitDepth);
                // Ranges from 0 for 8x4, (3 + 2 - 2) >> 2, to 2 for 64x64, (6 + 6 - 2) >> 2.
                const int nScale = (log2i(W) + log2i(H) - 2) >> 2;
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < stride; ++x) {
                        int want = pred[y * stride + x];
                        if (x < W) {
                            // With nScale 0 the weights for rows 0 to 3 are 32, 8, 2 and 0. The
                            // cap of 31 keeps the shift count valid for an int: row 63 of an 8x64
                            // block has nScale 1 and would otherwise shift by 63.
                            const int wT = 32 >> std::min(31, (y << 1) >> nScale);
                            const int wL = 32 >> std::min(31, (x << 1) >> nScale);
                            // The three weights sum to 64. At 0,0 both reference weights are 32,
                            // so the prediction itself drops out there.
                            want = (r.L(y) * wL + r.T(x) * wT + (64 - wL - wT) * want + 32) >> 6;
                            want = std::min((1 << bitDepth) - 1, std::max(0, want));
                        }
                        ASSERT_EQ(out[y * stride + x], want)
                            << W << "x" << H << " at " << x << "," << y;
                    }
                // The reach of the filter: 3 << nScale rows and columns.
                const int reach = 3 << nScale;
                for (int y = reach; y < H; ++y)
                    for (int x = reach; x < W; ++x)
                        ASSERT_EQ(out[y * stride + x], pred[y * stride + x]);
            }
}

TEST(IntraPdpc, MatchesStandard8) { check_pdpc<uint8_t>(8); }
TEST(IntraPdpc, MatchesStandard10) { check_pdpc<uint16_t>(10); }

// ---------------------------------------------------------------------------
// Angular prediction: the main reference array ref[] of the standard (index 0
// the corner of reference line refIdx) with room on both sides; the kernel gets
// ref + refIdx. Vertical modes predict rows directly; horizontal modes predict
// the transposed block into a 128-wide temporary and transpose it.

struct AngularCase {
    // Selects the sample type as well as the kernel table: 8 means uint8_t, otherwise uint16_t.
    int bitDepth;
    bool chroma;
};

class IntraAngular : public ::testing::TestWithParam<AngularCase> {};

// Draws a random reference array, runs the kernel and, for horizontal modes, the transpose, then
// evaluates the equations on the same array. For those modes a mismatch can therefore come from
// either kernel.
template <class Pixel>
void check_angular(const AngularCase& c) {
    VVCD_INTRA_Kernels k;
    VVCD_INTRA_InitKernels(&k, c.bitDepth);
    // Both filter tables hold 32 fractions of four taps, indexed as iFact * 4 + i.
    const std::vector<int>& fC = h266::table("fC_intra", 128);
    const std::vector<int>& fG = h266::table("fG", 128);
    const std::vector<int>& angles = h266::table("intraPredAngle", 95);
    ASSERT_FALSE(fC.empty() || fG.empty() || angles.empty());
    // The offsets give each of the four parameter cases its own random sequence.
    Rng rng(kcheck::seed_from_env() + 50 + c.bitDepth + c.chroma);
    const int maxVal = (1 << c.bitDepth) - 1;
    const int sizes[] = {1, 2, 4, 8, 16, 32, 64};
    for (int mode = -14; mode <= 80; ++mode) {
        const int angle = angles[mode + 14];
        // A multiple of 32 leaves fraction 0 on every line, so such angles need no interpolation
        // and are passed over, as are modes below 2.
        if (mode < 2 || angle % 32 == 0) continue;
        for (int iter = 0; iter < 6; ++iter) {
            const int W = sizes[rng.range(c.chroma ? 1 : 0, 6)];
            const int H = sizes[rng.range(c.chroma ? 1 : 0, 6)];
            const bool vertical = mode >= 34;
            const int mainLen = vertical ? W : H, sideLen = vertical ? H : W;  // predicted W', H'
            // The chroma kernel is exercised only for predicted widths of 4 and more; sideLen may
            // still be 2.
            if (c.chroma && mainLen < 4) continue;
            const int refIdx = c.chroma ? 0 : rng.range(0, 2);
            // One flag picks both the taps for the expected value and the filter passed to the
            // kernel, so the two cannot disagree.
            const bool smooth = !c.chroma && rng.chance(50);
            const std::vector<int>& fT = smooth ? fG : fC;
            // Standard indices reached: from min(iIdx) to max(iIdx) + mainLen + 3.
            const int lo = std::min(0, ((sideLen + refIdx) * angle >> 5) + refIdx) - 2;
            const int hi = std::max(0, ((sideLen + refIdx) * angle >> 5) + refIdx) + mainLen + 4;
            std::vector<Pixel> store(static_cast<size_t>(hi - lo + 1));
            for (Pixel& p : store) p = static_cast<Pixel>(rng.sample<uint16_t>(c.bitDepth));
            // lo is at most -2, so ref points inside store and ref[lo] is its first sample.
            const Pixel* ref = store.data() - lo;  // ref[n] for n = lo .. hi
            // Prediction as the block decoder drives it.
            const int stride = W + rng.range(0, 3);
            // Ends with the last sample of the last row, without padding, so a write past it lands
            // in the guard.
            Buffer<Pixel> dst(static_cast<size_t>(stride) * (H - 1) + W);
            std::vector<Pixel> tmp(128 * 64 + 4, 0);
            Pixel* target = vertical ? dst.data() : tmp.data();
            const int tStride = vertical ? stride : 128;
            if (c.chroma)
                k.angularChroma(target, tStride, ref + refIdx, mainLen, sideLen,
                                angle * (refIdx + 1), angle, static_cast<uint8_t>(c.bitDepth));
            else
                k.angularLuma(target, tStride, ref + refIdx, mainLen, sideLen, angle * (refIdx + 1),
                              angle, smooth ? VVCD_INTRA_FilterG : VVCD_INTRA_FilterC,
                              static_cast<uint8_t>(c.bitDepth));
            if (!vertical)
                k.transpose(dst.data(), stride, tmp.data(), 128, H, W,
                            static_cast<uint8_t>(c.bitDepth));
            ASSERT_TRUE(dst.guards_intact());
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    // The standard's equations, with x and y exchanged for
                    // horizontal modes.
                    const int a = vertical ? x : y, b = vertical ? y : x;
                    // The shift rounds down and the mask gives the matching non-negative fraction:
                    // -26 splits into -1 and 6, as -32 + 6 = -26.
                    const int iIdx = (((b + 1 + refIdx) * angle) >> 5) + refIdx;
                    const int iFact = ((b + 1 + refIdx) * angle) & 31;
                    int want;
                    if (c.chroma) {
                        // The two chroma taps sit on the middle positions of the four-tap filter,
                        // hence + 1 and + 2. The weights are non-negative and sum to 32, so no
                        // clipping is needed.
                        want = ((32 - iFact) * ref[a + iIdx + 1] + iFact * ref[a + iIdx + 2] + 16) >>
                               5;
                    } else {
                        int s = 0;
                        for (int i = 0; i < 4; ++i) s += fT[iFact * 4 + i] * ref[a + iIdx + i];
                        // Negative taps can carry the sum outside the sample range, so luma is
                        // clipped.
                        want = std::min(maxVal, std::max(0, (s + 32) >> 6));
                    }
                    ASSERT_EQ(dst[y * stride + x], want)
                        << "mode " << mode << " " << W << "x" << H << " refIdx " << refIdx
                        << " at " << x << "," << y;
                }
        }
    }
}

TEST_P(IntraAngular, MatchesStandard) {
    if (GetParam().bitDepth == 8)
        check_angular<uint8_t>(GetParam());
    else
        check_angular<uint16_t>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Families, IntraAngular,
                         ::testing::Values(AngularCase{8, false}, AngularCase{10, false},
                                           AngularCase{8, true}, AngularCase{10, true}),
                         [](const ::testing::TestParamInfo<AngularCase>& i) {
                             // Yields names such as luma8 and chroma10, which must differ within
                             // the suite.
                             return std::string(i.param.chroma ? "chroma" : "luma") +
                                    std::to_string(i.param.bitDepth);
                         });

TEST(IntraAngular, SharpEdgeOvershootIsClipped) {
    VVCD_INTRA_Kernels k;
    VVCD_INTRA_InitKernels(&k, 10);
    // fC at fraction 16 is {-4, 36, 36, -4}: 0, 1023, 1023, 0 overshoots above
    // 1023, 1023, 0, 0, 1023 below 0.
    uint16_t ref[12] = {0, 1023, 1023, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint16_t dst[4];
    k.angularLuma(dst, 4, ref, 1, 1, 16, 16, VVCD_INTRA_FilterC, 10);
    // Position 16 gives iIdx 0 and fraction 16: 36 * 2046 = 73656, and (73656 + 32) >> 6 = 1151,
    // clipped to 1023.
    EXPECT_EQ(dst[0], 1023);
    uint16_t ref2[12] = {1023, 0, 0, 1023, 0, 0, 0, 0, 0, 0, 0, 0};
    k.angularLuma(dst, 4, ref2, 1, 1, 16, 16, VVCD_INTRA_FilterC, 10);
    // -4 * 2046 = -8184, and (-8184 + 32) >> 6 = -128, clipped to 0.
    EXPECT_EQ(dst[0], 0);
}

// ---------------------------------------------------------------------------

template <class Pixel>
void check_transpose(int bitDepth) {
    VVCD_INTRA_Kernels k;
    VVCD_INTRA_InitKernels(&k, bitDepth);
    Rng rng(kcheck::seed_from_env() + 60 + bitDepth);
    // These run first, in every seed. They include a width that is no multiple of four and a width
    // of 128, which the random range never reaches.
    const int fixed[][2] = {{12, 4}, {6, 3}, {16, 8}, {64, 64}, {1, 1}, {128, 2}};
    for (int iter = 0; iter < 60; ++iter) {
        const int w = iter < 6 ? fixed[iter][0] : rng.range(1, 64);
        const int h = iter < 6 ? fixed[iter][1] : rng.range(1, 64);
        // The destination has w rows of h samples, so its stride builds on h.
        const int srcStride = w + rng.range(0, 9), dstStride = h + rng.range(0, 9);
        std::vector<Pixel> src(static_cast<size_t>(srcStride) * h);
        for (Pixel& p : src) p = static_cast<Pixel>(rng.sample<uint16_t>(bitDepth));
        Buffer<Pixel> dst(static_cast<size_t>(dstStride) * (w - 1) + h);
        dst.fill([] { return Pixel{7}; });
        k.transpose(dst.data(), dstStride, src.data(), srcStride, w, h,
                    static_cast<uint8_t>(bitDepth));
        ASSERT_TRUE(dst.guards_intact());
        // The size bound is needed because the last destination row has no padding. Elsewhere the
        // padding must still hold the fill value 7.
        for (int x = 0; x < w; ++x)
            for (int y = 0; y < dstStride && x * dstStride + y < static_cast<int>(dst.size()); ++y)
                ASSERT_EQ(dst[x * dstStride + y], y < h ? src[y * srcStride + x] : Pixel{7})
                    << w << "x" << h;
    }
}

TEST(IntraTranspose, MatchesDefinition8) { check_transpose<uint8_t>(8); }
TEST(IntraTranspose, MatchesDefinition10) { check_transpose<uint16_t>(10); }

TEST(IntraAvailMark, OrsExactlyCountWords) {
    for (int bitDepth : {8, 10}) {
        VVCD_INTRA_Kernels k;
        VVCD_INTRA_InitKernels(&k, bitDepth);
        for (int count : {1, 2, 4, 8, 12, 16, 32}) {
            Buffer<uint32_t> words(32);
            // The low bits are set beforehand so that an OR, giving 0xF0010001, differs from a
            // plain store, giving 0xF0000000.
            words.fill([] { return 0x00010001u; });
            k.availMark(words.data(), count, 0xF0000000u);
            ASSERT_TRUE(words.guards_intact());
            for (int i = 0; i < 32; ++i)
                EXPECT_EQ(words[i], i < count ? 0xF0010001u : 0x00010001u) << count;
        }
    }
}

TEST(IntraInit, OtherDepthsHaveNoTable) {
    VVCD_INTRA_Kernels k;
    EXPECT_FALSE(VVCD_INTRA_InitKernels(&k, 12));
    // k starts uninitialised, so a null slot shows that the failed call cleared it.
    EXPECT_EQ(k.planar, nullptr);
    for (int bd : {8, 10}) {
        ASSERT_TRUE(VVCD_INTRA_InitKernels(&k, bd));
        // Views the table as an array of pointers, which relies on its first 20 members being
        // pointer-sized function pointers. The count has to follow changes to the struct: too high
        // reads past it, too low leaves slots unchecked.
        const void* const* slots = reinterpret_cast<const void* const*>(&k);
        for (int s = 0; s < 20; ++s) EXPECT_NE(slots[s], nullptr) << "slot " << s;
    }
}

}  // namespace
}  // namespace intra_pred_test
