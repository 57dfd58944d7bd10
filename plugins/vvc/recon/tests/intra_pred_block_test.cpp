// Intra prediction of whole transform blocks (reference smoothing, wide-angle
// mapping, the projected main reference, interpolation and PDPC; MIP with its
// boundary reduction and upsampling; the CCLM model) against the intra sample
// prediction processes of the standard written out on the reference samples
// p[x][y] by coordinate, with the numbers read from the H.266 data files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "h266_data.h"
#include "intra_pred.h"
#include "kernel_check/kernel_check.h"

namespace {

// The kernel checks' xorshift; samples favour the ends of the range.
struct Rng : kcheck::Rng {
    using kcheck::Rng::Rng;
    // One draw in eight gives 0 and one in eight the maximum, on top of the uniform draw that can
    // reach both. At 10 bits 0 and 1023 are thus common, which drives the clipping and rounding
    // paths harder than even noise would.
    int sample(int bitDepth) {
        const int v = static_cast<int>(u32() & 7);
        if (v == 0) return 0;
        if (v == 1) return (1 << bitDepth) - 1;
        return range(0, (1 << bitDepth) - 1);
    }
};

// Fewer random blocks under the sanitizers, whose runs are many times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kBlocksPerMode = 12;
// RegularModesMatchStandard picks the block kind from iter % 4, so a block count per mode that is
// a multiple of 4 keeps the mix: 12 gives 3 chroma, 3 ISP and 6 plain luma blocks. Keep that when
// changing these numbers.
constexpr int kFillScenes = 100;
constexpr int kCclmScenes = 100;
constexpr int kPictureScenes = 80;
#else
constexpr int kPictureScenes = 200;
constexpr int kCclmScenes = 300;
constexpr int kFillScenes = 300;
constexpr int kBlocksPerMode = 40;
#endif

// Floor of the base-2 logarithm, so log2i(12) is 3. The argument must be positive, because
// __builtin_clz is undefined for 0; callers test for a zero difference first.
int log2i(int v) { return 31 - __builtin_clz(static_cast<unsigned>(v)); }
// Clamps to the sample range 0 .. 2^bd - 1, for instance 300 to 255 at 8 bits.
int clip1(int v, int bd) { return std::min((1 << bd) - 1, std::max(0, v)); }

// Reference samples of line r: top(x) = p[x][-1-r], left(y) = p[-1-r][y], for
// x (y) from -1 - r on.
struct Refs {
    // Index 0 of both vectors is the corner p[-1-r][-1-r], so it is held twice and both copies
    // must agree. With r = 2, T(-3) is top[0] and T(0) is top[3].
    int r;
    std::vector<int> top, left;
    // The access goes through at(), so an index outside the stored line throws instead of reading
    // stray memory. RegularModesMatchStandard relies on that to report a reference that leaves its
    // samples.
    int& T(int x) { return top.at(x + 1 + r); }
    int& L(int y) { return left.at(y + 1 + r); }
};

// ---------------------------------------------------------------------------
// The standard's regular intra prediction of a W x H block (mode 0..66).

struct Case {
    // W x H is the block being predicted and W2 x H2 the CU or extension size that sets how long
    // the stored reference lines are. The order matters, since several tests fill this by brace
    // initialisation.
    int W, H, W2, H2, r, mode, isp, cIdx, bd;
};

// Returns the block row by row. The references come in by value because the smoothing step
// replaces them and the accessors are not const.
std::vector<int> reference_predict(const Case& c, Refs p) {
    const int W = c.W, H = c.H, r = c.r, bd = c.bd;
    // The two angle tables hold 95 entries for modes -14 to 80, which is why lookups below add 14
    // to the mode after wide-angle mapping.
    const std::vector<int>& angles = h266::table("intraPredAngle", 95);
    const std::vector<int>& invAngles = h266::table("invAngle", 95);
    const std::vector<int>& fC = h266::table("fC_intra", 128);
    const std::vector<int>& fG = h266::table("fG", 128);
    const std::vector<int>& thres = h266::table("intraHorVerDistThres", 5);
    // Wide-angle mapping with nW x nH (the CU's size for ISP).
    const int nW = c.isp ? c.W2 : W, nH = c.isp ? c.H2 : H;
    // Modes 0 and 1 have no direction and skip the mapping, as do square blocks. For 16x4, whRatio
    // is 2 and the limit 8 + 4 = 12, so modes 2 to 11 become 67 to 76. For 4x16 the limit is 60 -
    // 4 = 56, so modes 57 to 66 become -10 to -1.
    int m = c.mode;
    if (m >= 2) {
        const int whRatio = std::abs(log2i(nW) - log2i(nH));
        if (nW > nH && m < (whRatio > 1 ? 8 + 2 * whRatio : 8))
            m += 65;
        else if (nH > nW && m > (whRatio > 1 ? 60 - 2 * whRatio : 60))
            m -= 67;
    }
    // An ISP sub-partition sees references as long as the CU side plus its own side; other blocks
    // see twice their own side. W2 has no influence on the expected samples outside ISP.
    const int refW = c.isp && c.cIdx == 0 ? c.W2 + W : 2 * W;
    const int refH = c.isp && c.cIdx == 0 ? c.H2 + H : 2 * H;
    // The modes that take the smoothed reference line. The same flag turns off the smoothing
    // interpolation filter further down, so a block is not smoothed twice.
    const int intFilterModes[] = {0, -14, -12, -10, -6, 2, 34, 66, 72, 76, 78, 80};
    const bool refFilterFlag =
        std::find(std::begin(intFilterModes), std::end(intFilterModes), m) !=
        std::end(intFilterModes);
    // The area test is strict: 4x8 has 32 samples and stays unfiltered, 8x8 has 64 and is
    // filtered. Chroma, ISP and the farther reference lines are left out as well.
    if (r == 0 && W * H > 32 && c.cIdx == 0 && !c.isp && refFilterFlag) {
        // The filter writes to a copy, because each output needs the unfiltered neighbours on both
        // sides. The corner blends the first left and first top sample and is stored in both
        // lines.
        Refs f = p;
        f.T(-1) = f.L(-1) = (p.L(0) + 2 * p.T(-1) + p.T(0) + 2) >> 2;
        // Starts at x = 0, whose left neighbour is the corner, and stops one short of the end: the
        // last sample has no right neighbour and keeps its unfiltered value.
        for (int x = 0; x < refW - 1; ++x) f.T(x) = (p.T(x - 1) + 2 * p.T(x) + p.T(x + 1) + 2) >> 2;
        for (int y = 0; y < refH - 1; ++y) f.L(y) = (p.L(y - 1) + 2 * p.L(y) + p.L(y + 1) + 2) >> 2;
        p = f;
    }
    std::vector<int> pred(W * H);
    auto P = [&](int x, int y) -> int& { return pred[y * W + x]; };
    const bool pdpc = W >= 4 && H >= 4 && r == 0;
    int angle = 0, invAngle = 0;
    // Planar mixes a vertical blend towards p.L(H) with a horizontal blend towards p.T(W), the
    // first samples past the block's ends. In a 4x4 block with all references 100, each blend
    // gives 400 << 2 = 1600, and (3200 + 16) >> 5 is 100 again.
    if (m == 0) {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // The blend weights sum to H here and to W in predH. Shifting each by the
                // logarithm of the other side brings both to the scale W * H, so they can be added
                // for non-square blocks too.
                const int predV = ((H - 1 - y) * p.T(x) + (y + 1) * p.L(H)) << log2i(W);
                const int predH = ((W - 1 - x) * p.L(y) + (x + 1) * p.T(W)) << log2i(H);
                P(x, y) = (predV + predH + W * H) >> (log2i(W) + log2i(H) + 1);
            }
    } else if (m == 1) {
        // DC averages both edges of a square block but just the longer edge otherwise. The sample
        // count is then a power of two and the division a shift: an 8x4 block sums its 8 top
        // samples, adds 4 and shifts by 3.
        int sum = 0, dcVal;
        if (W == H) {
            // There are 2 * W samples in this sum, hence the rounding term W and the extra bit in
            // the shift.
            for (int i = 0; i < W; ++i) sum += p.T(i) + p.L(i);
            dcVal = (sum + W) >> (log2i(W) + 1);
        } else if (W > H) {
            for (int i = 0; i < W; ++i) sum += p.T(i);
            dcVal = (sum + (W >> 1)) >> log2i(W);
        } else {
            for (int i = 0; i < H; ++i) sum += p.L(i);
            dcVal = (sum + (H >> 1)) >> log2i(H);
        }
        std::fill(pred.begin(), pred.end(), dcVal);
    } else {
        // From here m may be negative or above 66; the offset 14 maps mode -14 to entry 0 and mode
        // 80 to entry 94.
        angle = angles.at(m + 14);
        invAngle = invAngles.at(m + 14);
        const bool vert = m >= 34;
        // Horizontal and vertical modes share one loop by naming the axes after the reference they
        // read: a runs along the main reference, b counts the distance from it. For modes from 34
        // up the main reference is the top row, below that the left column.
        const int nM = vert ? W : H, nS = vert ? H : W;  // main and side lengths
        auto main = [&](int i) { return vert ? p.T(i) : p.L(i); };
        auto side = [&](int i) { return vert ? p.L(i) : p.T(i); };
        const int refLen = vert ? refW : refH;
        // A map allows negative indices, and ref.at throws on an entry that was not filled, so a
        // wrong extension length surfaces as an exception. Entry 0 is the corner of line r and
        // entry r + 1 is main(0).
        std::map<int, int> ref;
        for (int x = 0; x <= nM + r + 1; ++x) ref[x] = main(-1 - r + x);
        if (angle < 0) {
            // A negative angle points past the corner, so entries below 0 are projected from the
            // side reference. With an inverse angle of -512 and r = 0, x = -1 gives (512 + 256) >>
            // 9 = 1 and reads side(0). The bound nS keeps the projection from running beyond the
            // block's side.
            for (int x = -nS; x <= -1; ++x)
                ref[x] = side(-1 - r + std::min((x * invAngle + 256) >> 9, nS));
        } else {
            // A positive angle needs the main reference beyond the block, up to its last sample
            // main(refLen - 1).
            for (int x = nM + 2 + r; x <= refLen + r; ++x) ref[x] = main(-1 - r + x);
            // The last sample is repeated because farther reference lines and the filter taps
            // reach beyond the line's end. For nM = 16, nS = 4 and r = 1 this adds 4 + 2 = 6
            // entries.
            for (int x = 1; x <= std::max(1, nM / nS) * r + 2; ++x)
                ref[refLen + r + x] = main(refLen - 1);
        }
        // Mean of the two log sizes, rounded down, used to pick the distance threshold. 64x64
        // gives 6 and so the last of the five entries.
        const int nTbS = (log2i(W) + log2i(H)) >> 1;
        // Distance to the nearer of the pure vertical mode 50 and the pure horizontal mode 18.
        // Directions far from both get the smoothing taps, near ones the sharper taps.
        const int minDist = std::min(std::abs(m - 50), std::abs(m - 18));
        const bool smooth = !refFilterFlag && r == 0 && !c.isp &&
                            minDist > thres.at(std::max(0, nTbS - 2));
        const std::vector<int>& fT = smooth ? fG : fC;
        for (int b = 0; b < nS; ++b)
            for (int a = 0; a < nM; ++a) {
                // The displacement is counted in 1/32 samples and split into whole samples and a
                // fraction. At distance 4 and angle 10 it is 40, so one whole sample and 8/32. For
                // a negative angle the shift rounds down: -10 gives -1 and 22/32.
                const int iIdx = (((b + 1 + r) * angle) >> 5) + r;
                const int iFact = ((b + 1 + r) * angle) & 31;
                int v;
                // Luma applies four taps, starting one entry before the sample that the whole
                // displacement points to. The weights sum to 64, and the clip is needed because
                // sharpening taps can overshoot the sample range.
                if (c.cIdx == 0) {
                    int s = 0;
                    for (int i = 0; i < 4; ++i) s += fT.at(iFact * 4 + i) * ref.at(a + iIdx + i);
                    v = clip1((s + 32) >> 6, bd);
                } else {
                    // Chroma blends two neighbours linearly. With a zero fraction the blend would
                    // return the first one anyway, but this way the second entry is not read. The
                    // result stays between its two inputs, so no clip follows.
                    v = iFact ? ((32 - iFact) * ref.at(a + iIdx + 1) +
                                 iFact * ref.at(a + iIdx + 2) + 16) >> 5
                              : ref.at(a + iIdx + 1);
                }
                // For horizontal modes a runs down the left column and b to the right, so the
                // coordinates are swapped when the sample is stored.
                if (vert)
                    P(a, b) = v;
                else
                    P(b, a) = v;
            }
    }
    // Position-dependent prediction combination.
    if (pdpc && (m <= 18 || m >= 50)) {
        // nScale sets how far the neighbours' influence reaches into the block. The symmetric
        // modes take it from the area: 8x8 gives (3 + 3 - 2) >> 2 = 1. Angular modes take it from
        // the block side and the inverse angle: with invAngle 512, log2i(1534) is 10, so a side of
        // 16 gives 4 - 10 + 8 = 2.
        int nScale;
        if (m == 0 || m == 1 || m == 18 || m == 50)
            nScale = (log2i(W) + log2i(H) - 2) >> 2;
        else
            nScale = std::min(2, log2i(m > 50 ? H : W) - log2i(3 * invAngle - 2) + 8);
        // Close to vertical or horizontal the inverse angle is large and nScale can fall below 0,
        // which means that no blending takes place. With invAngle 16384 and a side of 64 it is 6 -
        // 15 + 8 = -1.
        if (nScale >= 0)
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    // A weight left at 0 removes its reference from the sum, so a branch sets just
                    // what its modes use.
                    int refL = 0, refT = 0, wT = 0, wL = 0;
                    // The blend at a position uses the prediction of that same position alone, so
                    // working in place does not disturb later samples.
                    const int cur = P(x, y);
                    if (m == 0 || m == 1) {
                        refL = p.L(y);
                        refT = p.T(x);
                        // The weight halves with distance: at nScale 1 the rows get 32, 16, 8, 4,
                        // 2, 1 and then 0. The cap at 31 keeps the shift count legal, since (y <<
                        // 1) reaches 126 in a block 64 high.
                        wT = 32 >> std::min(31, (y << 1) >> nScale);
                        wL = 32 >> std::min(31, (x << 1) >> nScale);
                    } else if (m == 18 || m == 50) {
                        // For the pure directions the reference is the current prediction plus the
                        // change along the edge, measured from the corner. Mode 18 corrects with
                        // the top row and mode 50 with the left column; the other weight is 0.
                        refL = p.L(y) - p.L(-1) + cur;
                        refT = p.T(x) - p.T(-1) + cur;
                        wT = m == 18 ? 32 >> std::min(31, (y << 1) >> nScale) : 0;
                        wL = m == 50 ? 32 >> std::min(31, (x << 1) >> nScale) : 0;
                    } else if (m < 18) {
                        // Follows the prediction direction on through the sample to the top row,
                        // giving the reference opposite to the one predicted from. With invAngle
                        // 512, row 0 reads one column to the right.
                        const int dX = x + (((y + 1) * invAngle + 256) >> 9);
                        // From y = 3 << nScale on, the shift below is 6 or more and the weight 0.
                        // The condition therefore changes no result; it avoids reading positions
                        // beyond the stored line.
                        refT = y < (3 << nScale) ? p.T(dX) : 0;
                        wT = 32 >> std::min(31, (y << 1) >> nScale);
                    } else {
                        // Mirror of the case above for directions past vertical: the reference
                        // comes from the left column and the weight fades with x.
                        const int dY = y + (((x + 1) * invAngle + 256) >> 9);
                        refL = x < (3 << nScale) ? p.L(dY) : 0;
                        wL = 32 >> std::min(31, (x << 1) >> nScale);
                    }
                    // The weights add up to 64. In the corner sample of a planar or DC block both
                    // neighbours weigh 32 and the prediction itself drops out. The gradient
                    // references may leave the sample range, hence the clip.
                    P(x, y) = clip1((refL * wL + refT * wT + (64 - wL - wT) * cur + 32) >> 6, bd);
                }
    }
    return pred;
}

// Owns the memory of one intra context. ctx points into block, so it is valid as long as the
// fixture lives and must not be freed on its own.
struct IntraFixture {
    // The 64 spare bytes let the start be rounded up to a 64-byte boundary, which moves it by at
    // most 63.
    std::unique_ptr<uint8_t[]> block{new uint8_t[VVCD_INTRA_CONTEXT_PITCH + 64]};
    VVCD_INTRA_Context* ctx = nullptr;
    explicit IntraFixture(int bd) {
        void* aligned = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block.get()) + 63) &
                                                ~uintptr_t{63});
        // A constructor cannot use the ASSERT macros, since they return from the function, so a
        // failed set-up is recorded and the test carries on.
        EXPECT_EQ(VVCD_INTRA_Init(aligned, &ctx, 1, static_cast<uint8_t>(bd)), 0);
    }
};

// Stores the references the way the kernels read them: the top line from its corner on, then
// directly the left line from its own copy of the corner. The left part starts at r + 1 + W + W2,
// so the size of top must match the W2 given to the kernel.
template <class Pixel>
void write_ref_line(VVCD_INTRA_Context* ctx, const Refs& p) {
    Pixel* out = reinterpret_cast<Pixel*>(ctx->refLine);
    for (size_t i = 0; i < p.top.size(); ++i) out[i] = static_cast<Pixel>(p.top[i]);
    for (size_t i = 0; i < p.left.size(); ++i) out[p.top.size() + i] = static_cast<Pixel>(p.left[i]);
}

// Runs the kernels under test on one case and returns the block without its row padding. The
// reference line has to be written first, since both the filter and the prediction take it from
// the context.
template <class Pixel>
std::vector<int> run_predict(const Case& c, const Refs& p, IntraFixture& f) {
    write_ref_line<Pixel>(f.ctx, p);
    // Luma also prepares the filtered line that the prediction may choose. The filter learns the
    // mode, line, ISP flag and CU size from packed fields, so they must describe the same case as
    // the arguments of the prediction call.
    if (c.cIdx == 0) {
        VVCD_CuEntry cu{};
        VVCD_SetBits(cu.modeBits, vvcd_mode::isp, c.isp);
        VVCD_SetBits(cu.modeBits, vvcd_mode::mrlIdx, c.r);
        VVCD_SetBits(cu.modeBits, vvcd_mode::intraLumaMode, c.mode);
        // CU sizes are packed in units of 4 samples: a width of 128 is stored as 32.
        VVCD_SetBits(cu.modeBits, vvcd_mode::width4, c.W2 / 4);
        VVCD_SetBits(cu.modeBits, vvcd_mode::height4, c.H2 / 4);
        VVCD_LumaTuEntry tu{};
        tu.width = static_cast<uint8_t>(c.W);
        tu.height = static_cast<uint8_t>(c.H);
        VVCD_INTRA_FilterRefSamples(&cu, &tu, static_cast<uint8_t>(c.bd), f.ctx,
                                    f.ctx->filteredRefLine);
    }
    // The row pitch differs from the block width, so a kernel that mixes up the two puts its rows
    // in the wrong place.
    const int stride = c.W + 3;
    std::vector<Pixel> dst(static_cast<size_t>(stride) * c.H, 0);
    // The last two arguments are 0 for ordinary prediction; the BDPCM test below passes 1 and a
    // direction there.
    VVCD_INTRA_PredictBlock(dst.data(), stride, f.ctx, c.W, c.H, c.W2, c.H2, c.r, c.mode, c.isp,
                            c.cIdx, &f.ctx->kernels, static_cast<uint8_t>(c.bd), 0, 0);
    std::vector<int> out(c.W * c.H);
    for (int y = 0; y < c.H; ++y)
        for (int x = 0; x < c.W; ++x) out[y * c.W + x] = dst[y * stride + x];
    return out;
}

// Draws reference lines for a case. Their lengths follow W + W2 and H + H2, which covers what
// reference_predict reads and also fixes where write_ref_line puts the left samples.
Refs random_refs(Rng& rng, const Case& c) {
    Refs p;
    p.r = c.r;
    p.top.resize(c.r + 1 + c.W + c.W2);
    p.left.resize(c.r + 1 + c.H + c.H2);
    // About one case in ten has a single value everywhere, where prediction should give that value
    // back. -1 marks the other cases, as samples are not negative.
    const int flat = rng.range(0, 9) == 0 ? rng.sample(c.bd) : -1;
    // Smooth runs as well as noise, so that interpolation errors show.
    int v = rng.sample(c.bd);
    // About three samples in four continue a random walk with steps of up to 40; the rest are
    // independent draws that leave the walk's value alone. The left line carries on from where the
    // top line's walk ended.
    for (int& t : p.top) t = flat >= 0 ? flat : (rng.range(0, 3) ? (v = clip1(v + rng.range(-40, 40), c.bd)) : rng.sample(c.bd));
    for (int& l : p.left) l = flat >= 0 ? flat : (rng.range(0, 3) ? (v = clip1(v + rng.range(-40, 40), c.bd)) : rng.sample(c.bd));
    // Both lines begin with the same picture sample, the corner, so the copies are made equal.
    p.left[0] = p.top[0];
    return p;
}

// The parameter is the bit depth.
class IntraPredictBlock : public ::testing::TestWithParam<int> {};

// Compares the kernels with reference_predict sample by sample for the 67 signalled modes. The
// wide-angle modes are reached through the non-square sizes, where the mapping replaces some of
// these modes.
TEST_P(IntraPredictBlock, RegularModesMatchStandard) {
    const int bd = GetParam();
    // Ends the test at the start when the tables are not there, rather than failing later inside
    // the reference.
    ASSERT_FALSE(h266::table("fC_intra", 128).empty());
    IntraFixture f(bd);
    // The seed is fixed per bit depth, so a failing block comes up again at the same mode and
    // iteration.
    Rng rng(0xC0FFEE + bd);
    const int sizes[] = {4, 8, 16, 32, 64};
    const int csizes[] = {2, 4, 8, 16, 32};
    int checked = 0;
    for (int mode = 0; mode <= 66; ++mode)
        for (int iter = 0; iter < kBlocksPerMode; ++iter) {
            Case c{};
            c.bd = bd;
            c.mode = mode;
            // Out of four iterations one is chroma, one is ISP and two are plain luma blocks.
            c.cIdx = iter % 4 == 3 ? 1 : 0;
            if (c.cIdx) {
                c.W = csizes[rng.range(0, 4)];
                c.H = csizes[rng.range(0, 4)];
                // Doubling W2 or H2 leaves the expected samples as they are but lengthens the
                // stored lines, which moves the left samples. This checks that the kernel finds
                // them from W2 and not from W.
                c.W2 = c.W * (c.W < 32 && rng.range(0, 3) == 0 ? 2 : 1);
                c.H2 = c.H * (c.H < 32 && rng.range(0, 3) == 0 ? 2 : 1);
            } else if (iter % 4 == 2) {
                // ISP: a CU split into 2 or 4 sub-partitions at least 4 wide.
                const int cw = sizes[rng.range(0, 4)], ch = sizes[rng.range(0, 4)];
                // A CU of 32 samples, 4x8 or 8x4, splits in two and the others in four.
                const int parts = cw * ch == 32 ? 2 : 4;
                // A vertical split is possible only if the parts stay at least 4 wide: 16 / 4 = 4
                // may split either way, 8x8 would give parts 2 wide and is split horizontally.
                const bool hor = rng.range(0, 1) || cw / parts < 4;
                c.W = hor ? cw : cw / parts;
                c.H = hor ? ch / parts : ch;
                c.W2 = cw;
                c.H2 = ch;
                c.isp = 1;
            } else {
                c.W = sizes[rng.range(0, 4)];
                c.H = sizes[rng.range(0, 4)];
                // A 64-wide block may belong to a 128-wide CU, in which case the stored top line
                // is longer than the part that is read.
                c.W2 = c.W == 64 && rng.range(0, 1) ? 128 : c.W;
                c.H2 = c.H == 64 && rng.range(0, 1) ? 128 : c.H;
                c.r = mode == 0 ? 0 : (rng.range(0, 2) == 0 ? rng.range(1, 2) : 0);
            }
            const Refs p = random_refs(rng, c);
            std::vector<int> want;
            // An index error in the reference is reported together with its case, so it is not
            // mistaken for a wrong prediction of the kernel.
            try {
                want = reference_predict(c, p);
            } catch (const std::exception& e) {
                FAIL() << "reference reads outside its samples: mode " << mode << " " << c.W
                       << "x" << c.H << " CU " << c.W2 << "x" << c.H2 << " r " << c.r << " isp "
                       << c.isp << " cIdx " << c.cIdx;
            }
            // 8-bit samples are stored in bytes and 10-bit samples in 16-bit words, so the bit
            // depth also selects the pixel type.
            const std::vector<int> got = bd == 8 ? run_predict<uint8_t>(c, p, f)
                                                 : run_predict<uint16_t>(c, p, f);
            for (int i = 0; i < c.W * c.H; ++i)
                ASSERT_EQ(got[i], want[i])
                    << "mode " << mode << " " << c.W << "x" << c.H << " CU " << c.W2 << "x"
                    << c.H2 << " r " << c.r << " isp " << c.isp << " cIdx " << c.cIdx << " at "
                    << i % c.W << "," << i / c.W;
            ++checked;
        }
    // Guards against a change to the loops that would silently skip blocks.
    EXPECT_EQ(checked, 67 * kBlocksPerMode);
}

// With BDPCM on, direction 1 repeats the left column across the rows and direction 2 repeats the
// top row downwards. Mode 34 is passed along, yet the expected samples depend on the direction
// alone.
TEST_P(IntraPredictBlock, BdpcmCopiesTheNeighbours) {
    const int bd = GetParam();
    IntraFixture f(bd);
    Rng rng(7);
    Case c{8, 4, 8, 4, 0, 0, 0, 0, bd};
    const Refs p = random_refs(rng, c);
    for (int dir : {1, 2}) {
        // The filter step is not run here; the copies must come straight from the unfiltered line.
        if (bd == 8) write_ref_line<uint8_t>(f.ctx, p); else write_ref_line<uint16_t>(f.ctx, p);
        std::vector<uint16_t> d16(32);
        std::vector<uint8_t> d8(32);
        void* dst = bd == 8 ? static_cast<void*>(d8.data()) : static_cast<void*>(d16.data());
        VVCD_INTRA_PredictBlock(dst, 8, f.ctx, 8, 4, 8, 4, 0, 34, 0, 0, &f.ctx->kernels,
                                static_cast<uint8_t>(bd), 1, dir);
        // A copy is needed because the coordinate accessors are not const.
        Refs q = p;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 8; ++x)
                EXPECT_EQ(bd == 8 ? d8[y * 8 + x] : d16[y * 8 + x], dir == 1 ? q.L(y) : q.T(x));
    }
}

INSTANTIATE_TEST_SUITE_P(BothDepths, IntraPredictBlock, ::testing::Values(8, 10));


// ---------------------------------------------------------------------------
// MIP: boundary reduction, the matrix product with the standard's weights
// (7 per row in size class 2), transposition and the two upsampling steps.

std::vector<int> reference_mip(int W, int H, const std::vector<int>& refT,
                               const std::vector<int>& refL, int mode, bool transposed, int bd) {
    // 4x4 is class 0; blocks with one side of 4, and 8x8, are class 1; all larger ones are class
    // 2. check_mip uses the same rule to choose the size class it passes on.
    const int sizeId = (W == 4 && H == 4) ? 0 : (W == 4 || H == 4 || (W == 8 && H == 8)) ? 1 : 2;
    // Class 0 keeps 2 averaged samples per edge and the others 4. The matrix yields 4x4 samples,
    // or 8x8 in class 2.
    const int boundary = sizeId == 0 ? 2 : 4, predSize = sizeId == 2 ? 8 : 4;
    // Gives 4, 8 and 7 inputs for the three classes; class 2 has one fewer because its first value
    // serves solely as the base.
    const int inSize = 2 * boundary - (sizeId == 2 ? 1 : 0);
    auto reduce = [&](const std::vector<int>& ref, int n) {
        std::vector<int> red(boundary);
        // An edge that already has the reduced length is returned as it is. Going on would make
        // bDwn 1 and the rounding term a shift by -1.
        if (n == boundary) return ref;
        const int bDwn = n / boundary;
        for (int x = 0; x < boundary; ++x) {
            int sum = 0;
            for (int i = 0; i < bDwn; ++i) sum += ref[x * bDwn + i];
            // Rounded mean of bDwn neighbouring samples. An edge of 16 reduced to 4 averages
            // groups of 4: (sum + 2) >> 2.
            red[x] = (sum + (1 << (log2i(bDwn) - 1))) >> log2i(bDwn);
        }
        return red;
    };
    const std::vector<int> redT = reduce(refT, W), redL = reduce(refL, H);
    // The transposed form puts the left edge first and turns the matrix result around afterwards,
    // so one set of weights serves both orientations.
    std::vector<int> pTemp = transposed ? redL : redT;
    const std::vector<int>& second = transposed ? redT : redL;
    pTemp.insert(pTemp.end(), second.begin(), second.end());
    std::vector<int> p(inSize);
    if (sizeId == 2) {
        // The inputs are differences from the first reduced sample. Class 2 leaves that sample
        // out, while the other classes replace it by its distance to mid-grey, for example 128 -
        // 100 = 28 at 8 bits.
        for (int i = 0; i < inSize; ++i) p[i] = pTemp[i + 1] - pTemp[0];
    } else {
        p[0] = (1 << (bd - 1)) - pTemp[0];
        for (int i = 1; i < inSize; ++i) p[i] = pTemp[i] - pTemp[0];
    }
    // Class 2 has 6 modes of 64 outputs with 7 weights. Class 0 has 16 modes of 16 outputs with 4
    // weights and class 1 has 8 modes with 8 weights, so both come to 1024 entries.
    const std::vector<int>& mWeight = h266::table("mWeight_sizeId" + std::to_string(sizeId),
                                                  sizeId == 2 ? 6 * 64 * 7 : 16 * 16 * 4);
    int sumP = 0;
    for (int v : p) sumP += v;
    // Subtracting 32 times the input sum undoes the offset of 32 in the stored weights, and the
    // other 32 rounds the shift by 6. For a flat edge of 100 in class 2 the inputs are 0, so (0 +
    // 32) >> 6 is 0 and the output is 100.
    const int oW = (1 << 5) - 32 * sumP;
    std::vector<int> predMip(predSize * predSize);  // [y * predSize + x]
    for (int y = 0; y < predSize; ++y)
        for (int x = 0; x < predSize; ++x) {
            int s = 0;
            // The weights are ordered by mode, then by output sample row by row, then by input.
            for (int i = 0; i < inSize; ++i)
                s += mWeight.at(((mode * predSize * predSize) + y * predSize + x) * inSize + i) * p[i];
            predMip[y * predSize + x] = clip1(((s + oW) >> 6) + pTemp[0], bd);
        }
    if (transposed) {
        std::vector<int> t(predMip.size());
        for (int y = 0; y < predSize; ++y)
            for (int x = 0; x < predSize; ++x) t[y * predSize + x] = predMip[x * predSize + y];
        predMip = t;
    }
    // predSamples with row -1 and column -1 for the boundaries.
    const int upHor = W / predSize, upVer = H / predSize;
    // One extra row and column hold the unreduced edges at coordinate -1. The element at (-1, -1)
    // keeps its -1, as neither interpolation step reads it.
    std::vector<int> ps((W + 1) * (H + 1), -1);
    auto S = [&](int x, int y) -> int& { return ps.at((y + 1) * (W + 1) + x + 1); };
    for (int y = 0; y < H; ++y) S(-1, y) = refL[y];
    for (int x = 0; x < W; ++x) S(x, -1) = refT[x];
    // A matrix output belongs to the bottom right sample of its cell. With upHor = 2 the columns
    // 1, 3, 5 and so on are filled, and the gaps before them lie between two known samples.
    for (int y = 0; y < predSize; ++y)
        for (int x = 0; x < predSize; ++x)
            S((x + 1) * upHor - 1, (y + 1) * upVer - 1) = predMip[y * predSize + x];
    // The horizontal step comes first and works just on the rows that hold matrix outputs, with
    // the left edge as the starting point of the first cell.
    if (upHor > 1)
        for (int m = 0; m < predSize; ++m)
            for (int n = 1; n <= predSize; ++n)
                for (int dX = 1; dX < upHor; ++dX) {
                    // xHor is the known sample left of the cell. Between 100 and 140 with upHor =
                    // 4 the three gaps become 110, 120 and 130.
                    const int xHor = m * upHor - 1, yHor = n * upVer - 1;
                    S(xHor + dX, yHor) = ((upHor - dX) * S(xHor, yHor) +
                                          dX * S(xHor + upHor, yHor) + upHor / 2) >> log2i(upHor);
                }
    // The vertical step covers all columns and so needs the rows completed by the horizontal step.
    // The first cell starts from the top edge.
    if (upVer > 1)
        for (int m = 0; m < W; ++m)
            for (int n = 0; n < predSize; ++n)
                for (int dY = 1; dY < upVer; ++dY) {
                    const int yVer = n * upVer - 1;
                    S(m, yVer + dY) = ((upVer - dY) * S(m, yVer) + dY * S(m, yVer + upVer) +
                                       upVer / 2) >> log2i(upVer);
                }
    std::vector<int> out(W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) out[y * W + x] = S(x, y);
    return out;
}

// Checks the 25 pairs of sides from 4 to 64 with six random draws of mode, orientation and
// references. The order per block is fixed: write the reference line, generate the reduced input,
// then predict, as each step uses what the one before left in the context.
template <class Pixel>
void check_mip(int bd) {
    IntraFixture f(bd);
    Rng rng(0xA11CE + bd);
    const int sizes[] = {4, 8, 16, 32, 64};
    for (int W : sizes)
        for (int H : sizes)
            for (int iter = 0; iter < 6; ++iter) {
                const int sizeId = (W == 4 && H == 4) ? 0
                                   : (W == 4 || H == 4 || (W == 8 && H == 8)) ? 1 : 2;
                // The valid modes depend on the class: 16, 8 and 6 of them. A larger number would
                // index past the weights.
                const int mode = rng.range(0, sizeId == 0 ? 15 : sizeId == 1 ? 7 : 5);
                const bool transposed = rng.range(0, 1);
                // A CU width of 128 lengthens the stored top line and moves the left samples. The
                // input step has to take that from the packed CU width.
                const int W2 = W == 64 && rng.range(0, 1) ? 128 : W;
                Case c{W, H, W2, H, 0, 0, 0, 0, bd};
                Refs p = random_refs(rng, c);
                write_ref_line<Pixel>(f.ctx, p);
                VVCD_CuEntry cu{};
                VVCD_SetBits(cu.modeBits, vvcd_mode::mip, 1);
                VVCD_SetBits(cu.modeBits, vvcd_mode::mipTransposed, transposed);
                VVCD_SetBits(cu.modeBits, vvcd_mode::width4, W2 / 4);
                VVCD_SetBits(cu.modeBits, vvcd_mode::height4, H / 4);
                VVCD_LumaTuEntry tu{};
                tu.width = static_cast<uint8_t>(W);
                tu.height = static_cast<uint8_t>(H);
                ASSERT_EQ(VVCD_INTRA_generate_input_for_mip(sizeId, &cu, &tu, f.ctx, f.ctx,
                                                            static_cast<uint8_t>(bd)), 0);
                const int stride = W + 5;
                std::vector<Pixel> dst(static_cast<size_t>(stride) * H, 0);
                VVCD_INTRA_MipPredictBlock(sizeId, mode, f.ctx, W, H, transposed, dst.data(),
                                           stride, static_cast<uint8_t>(bd));
                // The reference model takes plain edges without the corner or the samples beyond
                // the block, since MIP uses none of those.
                std::vector<int> refT(W), refL(H);
                for (int x = 0; x < W; ++x) refT[x] = p.T(x);
                for (int y = 0; y < H; ++y) refL[y] = p.L(y);
                const std::vector<int> want = reference_mip(W, H, refT, refL, mode, transposed, bd);
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x)
                        ASSERT_EQ(dst[y * stride + x], want[y * W + x])
                            << "MIP " << W << "x" << H << " mode " << mode
                            << (transposed ? " transposed" : "") << " at " << x << "," << y;
            }
}

TEST(IntraMipBlock, MatchesStandard8) { check_mip<uint8_t>(8); }
TEST(IntraMipBlock, MatchesStandard10) { check_mip<uint16_t>(10); }

// Class 2 produces 8x8 samples, which a 4x4 block cannot hold, so the input step must return -3.
TEST(IntraMipBlock, RefusesBlocksSmallerThanTheReducedSize) {
    IntraFixture f(8);
    VVCD_CuEntry cu{};
    VVCD_LumaTuEntry tu{};
    tu.width = 4;
    tu.height = 4;
    EXPECT_EQ(VVCD_INTRA_generate_input_for_mip(2, &cu, &tu, f.ctx, f.ctx, 8), -3);
}

// ---------------------------------------------------------------------------
// CCLM: the linear model from four (or two, used twice) neighbour pairs, and
// the prediction from the downsampled luma.

struct Model {
    // Chroma is predicted as ((a * luma) >> k) + b, clipped to the sample range.
    int a, k, b;
};

// Derives the model from two or four pairs by sorting them by luma. With equal luma values the
// sort could group the chroma values differently from the standard's comparisons, so callers must
// pass distinct ones.
Model reference_cclm_model(std::vector<int> y, std::vector<int> c) {
    const std::vector<int>& divSig = h266::table("divSigTable", 16);
    // Two pairs are used twice, so that the averages of two below give the pairs themselves: (y +
    // y + 1) >> 1 is y.
    if (y.size() == 2) {
        y = {y[1], y[0], y[1], y[0]};
        c = {c[1], c[0], c[1], c[0]};
    }
    // Distinct luma values: the two smallest and the two largest, by sorting.
    std::vector<int> idx = {0, 1, 2, 3};
    std::sort(idx.begin(), idx.end(), [&](int i, int j) { return y[i] < y[j]; });
    const int minY = (y[idx[0]] + y[idx[1]] + 1) >> 1, minC = (c[idx[0]] + c[idx[1]] + 1) >> 1;
    const int maxY = (y[idx[2]] + y[idx[3]] + 1) >> 1, maxC = (c[idx[2]] + c[idx[3]] + 1) >> 1;
    const int diff = maxY - minY;
    // Without a luma difference there is no slope, and the division steps below would take the
    // logarithm of 0. The model becomes the constant minC.
    if (diff == 0) return {0, 0, minC};
    const int diffC = maxC - minC;
    // The division by diff is replaced by a table lookup on its leading bits. For diff = 100, x is
    // 6 and normDiff is (1600 >> 6) & 15 = 9; as that is not 0, x goes up to 7.
    int x = log2i(diff);
    const int normDiff = ((diff << 4) >> x) & 15;
    x += normDiff != 0;
    const int yy = diffC != 0 ? log2i(std::abs(diffC)) + 1 : 0;
    // Continuing with diffC = 50 and a table entry of 2: yy is 6, a is (50 * 10 + 32) >> 6 = 8 and
    // k is 3 + 7 - 6 = 4. The slope 8/16 matches 50/100.
    int a = (diffC * (divSig.at(normDiff) | 8) + ((1 << yy) >> 1)) >> yy;
    int k = 3 + x - yy;
    // The shift may not drop below 1. A slope this steep is replaced by the largest factor of the
    // same sign, 15 or -15.
    if (k < 1) {
        k = 1;
        a = a > 0 ? 15 : (a < 0 ? -15 : 0);
    }
    // The offset makes the line pass through the averaged lower pair.
    return {a, k, minC - ((a * minY) >> k)};
}

// Feeds neighbour pairs straight into the context and checks the derived model and then the
// prediction. Finding the neighbours in a picture is left to check_cclm_block.
TEST(IntraCclmBlock, ModelAndPredictionMatchStandard) {
    for (int bd : {8, 10}) {
        IntraFixture f(bd);
        Rng rng(0xCC1 + bd);
        for (int iter = 0; iter < 2000; ++iter) {
            // Every third iteration uses the two-pair form.
            const int count = iter % 3 == 0 ? 2 : 4;
            std::vector<int> y, c;
            while (static_cast<int>(y.size()) < count) {
                const int v = rng.sample(bd);
                // Repeated luma values are drawn again, because reference_cclm_model needs them to
                // be distinct.
                if (std::find(y.begin(), y.end(), v) != y.end()) continue;
                y.push_back(v);
                c.push_back(rng.sample(bd));
            }
            f.ctx->cclmCount = static_cast<uint8_t>(count);
            for (int i = 0; i < count; ++i) {
                f.ctx->cclmLuma[i] = static_cast<uint16_t>(y[i]);
                f.ctx->cclmChroma[i] = static_cast<uint16_t>(c[i]);
            }
            // Must run after the pairs and their count are set and before the prediction, which
            // uses the alpha, shift and beta it writes.
            VVCD_INTRA_CclmParams(f.ctx, static_cast<uint8_t>(bd));
            const Model m = reference_cclm_model(y, c);
            ASSERT_EQ(f.ctx->cclmAlpha, m.a) << "iteration " << iter;
            ASSERT_EQ(f.ctx->cclmShift, m.k);
            ASSERT_EQ(f.ctx->cclmBeta, m.b);
            // Prediction over a block of random downsampled luma.
            const int W = 2 << rng.range(0, 4), H = 2 << rng.range(0, 4);
            // The downsampled luma is held in rows of 32 whatever the block width, so position (x,
            // yy) is element yy * 32 + x.
            std::vector<int> ds(32 * 32);
            for (int i = 0; i < 32 * 32; ++i) {
                ds[i] = rng.sample(bd);
                // Above 8 bits the same storage is filled with 16-bit samples through a cast.
                if (bd == 8)
                    f.ctx->cclmDsLuma[i] = static_cast<uint8_t>(ds[i]);
                else
                    reinterpret_cast<uint16_t*>(f.ctx->cclmDsLuma)[i] = static_cast<uint16_t>(ds[i]);
            }
            std::vector<uint16_t> d16(32 * 32);
            std::vector<uint8_t> d8(32 * 32);
            VVCD_INTRA_CclmPredictBlock(f.ctx, W, H,
                                        bd == 8 ? static_cast<void*>(d8.data()) : d16.data(), 32,
                                        static_cast<uint8_t>(bd));
            for (int yy = 0; yy < H; ++yy)
                for (int x = 0; x < W; ++x)
                    ASSERT_EQ(bd == 8 ? d8[yy * 32 + x] : d16[yy * 32 + x],
                              clip1(((m.a * ds[yy * 32 + x]) >> m.k) + m.b, bd));
        }
        // No neighbours: mid-grey.
        f.ctx->cclmCount = 0;
        // Starting from 1 means that an untouched buffer cannot pass. The context still holds the
        // last iteration's model, which a count of 0 must override with 128 or 512.
        std::vector<uint16_t> d(16, 1);
        std::vector<uint8_t> d8(16, 1);
        VVCD_INTRA_CclmPredictBlock(f.ctx, 4, 4, bd == 8 ? static_cast<void*>(d8.data()) : d.data(),
                                    4, static_cast<uint8_t>(bd));
        for (int i = 0; i < 16; ++i) EXPECT_EQ(bd == 8 ? d8[i] : d[i], 1 << (bd - 1));
    }
}

// Four equal luma values make the difference 0, so the slope is 0 and the offset is the shared
// chroma value 700.
TEST(IntraCclmBlock, EqualLumaGivesFlatModel) {
    IntraFixture f(10);
    f.ctx->cclmCount = 4;
    for (int i = 0; i < 4; ++i) {
        f.ctx->cclmLuma[i] = 300;
        f.ctx->cclmChroma[i] = 700;
    }
    VVCD_INTRA_CclmParams(f.ctx, 10);
    EXPECT_EQ(f.ctx->cclmAlpha, 0);
    EXPECT_EQ(f.ctx->cclmBeta, 700);
}

// ---------------------------------------------------------------------------
// Context carving and availability marking.

TEST(IntraContext, CarvesContextsAtTheReportedPitch) {
    uint32_t pitch = 0;
    ASSERT_EQ(VVCD_INTRA_BufferSize(&pitch), 0);
    // 5504 is 86 * 64, so contexts laid out at this pitch keep the 64-byte alignment of the first
    // one. A change to the context's size shows up here.
    EXPECT_EQ(pitch, 5504u);
    EXPECT_EQ(VVCD_INTRA_BufferSize(nullptr), -3);
    // Room for three contexts plus the bytes lost when the start is rounded up.
    std::vector<uint8_t> block(3 * pitch + 64);
    void* base = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block.data()) + 63) &
                                         ~uintptr_t{63});
    VVCD_INTRA_Context* ctx[3] = {};
    ASSERT_EQ(VVCD_INTRA_Init(base, ctx, 3, 10), 0);
    for (int i = 0; i < 3; ++i) {
        // The contexts lie back to back, context i at i * pitch from the aligned base.
        EXPECT_EQ(reinterpret_cast<uint8_t*>(ctx[i]), static_cast<uint8_t*>(base) + i * pitch);
        EXPECT_NE(ctx[i]->kernels.planar, nullptr);
    }
    EXPECT_EQ(VVCD_INTRA_Init(nullptr, ctx, 1, 8), -3);
    EXPECT_EQ(VVCD_INTRA_Init(base, nullptr, 1, 8), -3);
    VVCD_INTRA_Context* other = nullptr;
    // Depth 12 is accepted by the call itself but leaves the kernel pointers empty, so success
    // alone does not tell a caller that prediction can run.
    ASSERT_EQ(VVCD_INTRA_Init(base, &other, 1, 12), 0);
    EXPECT_EQ(other->kernels.planar, nullptr);
}

// Pins the bitmap layout: a word per row of units, with the leftmost unit in the top bit. Luma
// rows of 4x4 units start at word 2 and chroma rows of 2x2 units at word 36.
TEST(IntraContext, AvailabilityMarksTheBlockUnits) {
    IntraFixture f(8);
    VVCD_CtuRecord ctu{};
    ASSERT_EQ(VVCD_INTRA_AvailCheckInitPerCtb(&ctu, f.ctx), 0);
    EXPECT_EQ(VVCD_INTRA_AvailCheckInitPerCtb(nullptr, f.ctx), -3);
    VVCD_LumaTuEntry tu{};
    tu.x = 8;
    tu.y = 16;
    tu.width = 16;
    tu.height = 8;
    VVCD_INTRA_AvailUpdateTb(f.ctx, &tu, nullptr, 0);
    // The block at (8, 16) of 16x8 covers unit rows 4 and 5, thus words 6 and 7, and columns 2 to
    // 5, thus bits 29 to 26: 0x3C000000.
    for (int w = 0; w < 69; ++w)
        EXPECT_EQ(f.ctx->availBitmap[w], (w == 6 || w == 7) ? 0x3C000000u : 0u) << w;
    VVCD_ChromaTuEntry tuC{};
    tuC.x = 2;
    tuC.y = 0;
    tuC.width = 2;
    tuC.height = 4;
    VVCD_INTRA_AvailUpdateTb(f.ctx, nullptr, &tuC, 1);
    // Chroma x = 2 with width 2 is unit column 1, bit 30. A height of 4 covers two rows, words 36
    // and 37.
    EXPECT_EQ(f.ctx->availBitmap[36], 0x40000000u);
    EXPECT_EQ(f.ctx->availBitmap[37], 0x40000000u);
    EXPECT_EQ(f.ctx->availBitmap[38], 0u);
    // A 32x128 CU at column 96, row 0: 32 rows of 8 units.
    VVCD_CuEntry cu{};
    VVCD_SetBits(cu.modeBits, vvcd_mode::xInCtu4, 24);
    VVCD_SetBits(cu.modeBits, vvcd_mode::width4, 8);
    VVCD_SetBits(cu.modeBits, vvcd_mode::height4, 32);
    VVCD_INTRA_AvailUpdateCu(f.ctx, &cu, nullptr, 0);
    // Columns 24 to 31 are the low 8 bits of words 2 to 33. The mask leaves out the bits that the
    // earlier luma block set in words 6 and 7.
    for (int w = 2; w < 34; ++w) EXPECT_EQ(f.ctx->availBitmap[w] & 0xFFu, 0xFFu) << w;
    EXPECT_EQ(f.ctx->availBitmap[34], 0u);
}


// ---------------------------------------------------------------------------
// Reference fill: the standard's substitution process over samples whose
// availability follows the CTU's decoded area (a staircase of 4x4 or 2x2 units,
// as blocks are decoded) and the neighbour CTUs' flags.

struct FillScene {
    // Sizes and limits are in samples of the component and measured from the CTU's top left
    // corner, so picRight and picBottom are distances to the picture's edges.
    int comp, S, picRight, picBottom;
    int cutY, cutY2, cutX;  // units: rows < cutY all decoded; rows < cutY2 up to column cutX
    int leftCtu, aboveCtu, aboveLeftCtu, aboveRightCtu;
    // The order of the tests matters: picture limits and anything below the CTU are excluded
    // before a neighbour flag is asked. Otherwise an available left CTU would also vouch for rows
    // that come later in decoding order.
    bool avail(int xs, int ys) const {
        if (xs >= picRight || ys >= picBottom || ys >= S) return false;
        if (ys < 0) return xs < 0 ? aboveLeftCtu : (xs < S ? aboveCtu : aboveRightCtu);
        if (xs < 0) return leftCtu;
        if (xs >= S) return false;
        const int u = comp == 0 ? 4 : 2;
        // With cutY = 2, cutY2 = 4, cutX = 3 and 4x4 units, rows 0 to 7 are complete and rows 8 to
        // 15 are decoded up to column 11.
        return ys / u < cutY || (ys / u < cutY2 && xs / u < cutX);
    }
};

// Builds random scenes and compares the reference line filled by the kernel with a direct
// rendering of the substitution process. The scene's flags go to the kernel as a CTU record and
// bitmap, while avail() answers for the expected side.
template <class Pixel>
void check_fill(int bd) {
    IntraFixture f(bd);
    Rng rng(0xF111 + bd);
    for (int iter = 0; iter < kFillScenes; ++iter) {
        FillScene sc{};
        sc.comp = iter % 3 == 2 ? 1 : 0;
        // Luma CTUs of 32, 64 or 128. Both 128 / 4 luma units and 64 / 2 chroma units make at most
        // 32 columns, one bitmap word.
        const int lumaS = 32 << rng.range(0, 2);
        sc.S = sc.comp ? lumaS / 2 : lumaS;
        const int u = sc.comp ? 2 : 4;
        // Three times in four the picture's edge lies far beyond the CTU; otherwise it cuts
        // through it at a unit boundary.
        sc.picRight = rng.range(0, 3) ? 4 * sc.S : rng.range(1, sc.S / u) * u;
        sc.picBottom = rng.range(0, 3) ? 4 * sc.S : rng.range(1, sc.S / u) * u;
        const int units = sc.S / u;
        sc.cutY = rng.range(0, units);
        sc.cutY2 = rng.range(sc.cutY, units);
        sc.cutX = rng.range(0, units);
        sc.leftCtu = rng.range(0, 1);
        sc.aboveCtu = rng.range(0, 1);
        // The above-left CTU is available when both its neighbours are, and it is not drawn as
        // available without the CTU above.
        sc.aboveLeftCtu = sc.leftCtu && sc.aboveCtu ? 1 : rng.range(0, 1) & sc.aboveCtu;
        sc.aboveRightCtu = rng.range(0, 1);
        VVCD_CtuRecord ctu{};
        ctu.leftCtuAvail = static_cast<uint8_t>(sc.leftCtu);
        ctu.aboveCtuAvail = static_cast<uint8_t>(sc.aboveCtu);
        ctu.aboveLeftCtuAvail = static_cast<uint8_t>(sc.aboveLeftCtu);
        ctu.aboveRightCtuAvail = static_cast<uint8_t>(sc.aboveRightCtu);
        // The context is reused from scene to scene, so the marks of the last one must be cleared.
        std::memset(f.ctx->availBitmap, 0, sizeof(f.ctx->availBitmap));
        const int base = sc.comp ? 36 : 2;
        for (int uy = 0; uy < units; ++uy)
            for (int ux = 0; ux < units; ++ux)
                if (sc.avail(ux * u, uy * u) && ux * u < sc.picRight && uy * u < sc.picBottom)
                    f.ctx->availBitmap[base + uy] |= 1u << (31 - ux);
        // A block inside the CTU and inside the picture.
        VVCD_INTRA_BlockPlace pl{};
        pl.component = sc.comp;
        pl.W = std::min(sc.S, (sc.comp ? 2 : 4) << rng.range(0, 4));
        pl.H = std::min(sc.S, (sc.comp ? 2 : 4) << rng.range(0, 4));
        // Positions are multiples of the block's own size, which keeps the block inside the CTU.
        pl.x = rng.range(0, (sc.S - pl.W) / pl.W) * pl.W;
        pl.y = rng.range(0, (sc.S - pl.H) / pl.H) * pl.H;
        // For some luma blocks the CU is up to twice as large as the block, as in ISP. The
        // reference then extends by the CU's side instead of the block's.
        const bool isp = sc.comp == 0 && rng.range(0, 3) == 0;
        const int W2 = isp ? std::min(64, pl.W * 2) : pl.W;
        const int H2 = isp ? std::min(64, pl.H * 2) : pl.H;
        pl.extW = isp ? W2 : pl.W;
        pl.extH = isp ? H2 : pl.H;
        pl.ctuSize = sc.S;
        pl.picRight = sc.picRight;
        pl.picBottom = sc.picBottom;
        // Farther reference lines are drawn only below the CTU's first row, as they would
        // otherwise lie in the CTU above.
        const int r = sc.comp == 0 && pl.y > 0 ? rng.range(0, 2) : 0;
        // Picture around the CTU with a margin of 4 on the left and top.
        const int pw = 4 + sc.S + 136, ph = 4 + sc.S + 136;
        std::vector<Pixel> pic(static_cast<size_t>(pw) * ph);
        for (Pixel& v : pic) v = static_cast<Pixel>(rng.sample(bd));
        const Pixel* origin = pic.data() + static_cast<size_t>(4 + pl.y) * pw + 4 + pl.x;
        const int flags = VVCD_INTRA_NeighbourAvail(pl, pl.x, pl.y, W2, H2, &ctu, f.ctx);
        Pixel* line = reinterpret_cast<Pixel*>(f.ctx->refLine);
        // Overwrites what the last scene left, so a sample that the fill skips shows as 7 instead
        // of as an old value.
        std::fill(line, line + VVCD_INTRA_REF_LINE_SAMPLES, static_cast<Pixel>(7));
        VVCD_INTRA_FillRefSamples(origin, pw, f.ctx, r, flags, pl, W2, &ctu,
                                  static_cast<uint8_t>(bd));
        // The standard's process on p[x][y], x = -1 - r, y = -1 - r .. refH - 1 and
        // y = -1 - r, x = -r .. refW - 1.
        const int refW = pl.W + pl.extW, refH = pl.H + pl.extH;
        // The scan runs from the bottom of the left column up to the corner and then along the top
        // row. The order decides which neighbour a missing sample copies.
        std::vector<std::pair<int, int>> pos;
        for (int y = refH - 1; y >= -1 - r; --y) pos.push_back({-1 - r, y});
        for (int x = -r; x < refW; ++x) pos.push_back({x, -1 - r});
        std::vector<int> val(pos.size());
        std::vector<bool> ok(pos.size());
        for (size_t i = 0; i < pos.size(); ++i) {
            const int x = pos[i].first, y = pos[i].second;
            // Samples of reference lines 1 and 2 lie in the units of line 0.
            ok[i] = sc.avail(pl.x + std::max(x, -1), pl.y + std::max(y, -1));
            val[i] = origin[static_cast<ptrdiff_t>(y) * pw + x];
        }
        std::vector<int> sub(pos.size());
        // With no neighbour at all the line becomes mid-grey, 128 at 8 bits and 512 at 10.
        if (std::none_of(ok.begin(), ok.end(), [](bool b) { return b; })) {
            std::fill(sub.begin(), sub.end(), 1 << (bd - 1));
        } else {
            // The first available sample fills the start of the scan, and later gaps copy the
            // sample before them. If just the third of four is available, with value c, the line
            // becomes c, c, c, c.
            size_t firstOk = 0;
            while (!ok[firstOk]) ++firstOk;
            sub[0] = val[firstOk];
            for (size_t i = 1; i < pos.size(); ++i) sub[i] = ok[i] ? val[i] : sub[i - 1];
            if (ok[0]) sub[0] = val[0];
        }
        const Pixel* above = line;
        // The left line starts after the r + 1 corner samples and the W + W2 samples of the top
        // line, the same layout that write_ref_line uses.
        const Pixel* left = line + r + 1 + pl.W + W2;
        for (size_t i = 0; i < pos.size(); ++i) {
            const int x = pos[i].first, y = pos[i].second;
            const int got = x == -1 - r ? left[y + 1 + r] : above[x + 1 + r];
            ASSERT_EQ(got, sub[i]) << "comp " << sc.comp << " block " << pl.W << "x" << pl.H
                                   << " at " << pl.x << "," << pl.y << " r " << r << " flags "
                                   << flags << " sample " << x << "," << y;
        }
    }
}

TEST(IntraFill, SubstitutionMatchesStandard8) { check_fill<uint8_t>(8); }
TEST(IntraFill, SubstitutionMatchesStandard10) { check_fill<uint16_t>(10); }

// The first block of a picture has no neighbours, so no flag is set and the fill must not take the
// value 3 from the picture.
TEST(IntraFill, TopLeftOfThePictureIsMidGrey) {
    IntraFixture f(10);
    VVCD_CtuRecord ctu{};
    std::memset(f.ctx->availBitmap, 0, sizeof(f.ctx->availBitmap));
    VVCD_INTRA_BlockPlace pl{0, 0, 0, 8, 8, 8, 8, 64, 64, 64};
    EXPECT_EQ(VVCD_INTRA_NeighbourAvail(pl, 0, 0, 8, 8, &ctu, f.ctx), 0);
    std::vector<uint16_t> pic(100 * 100, 3);
    VVCD_INTRA_FillRefSamples(pic.data() + 10 * 100 + 10, 100, f.ctx, 0, 0, pl, 8, &ctu, 10);
    const uint16_t* line = reinterpret_cast<const uint16_t*>(f.ctx->refLine);
    // Both lines have 1 + 8 + 8 = 17 samples and follow each other, and mid-grey at 10 bits is
    // 512.
    for (int i = 0; i < 2 * 17; ++i) EXPECT_EQ(line[i], 512);
    // A non-positive stride is refused and leaves the line as it was.
    VVCD_INTRA_FillRefSamples(pic.data(), 0, f.ctx, 0, 5, pl, 8, &ctu, 10);
    EXPECT_EQ(line[0], 512);
}


// CCLM of a whole chroma block: neighbour counts and picks, the neighbours'
// downsampled luma (one row at a CTU's top), the model and the prediction,
// against the standard's process on a scene of decoded units.
template <class Pixel>
void check_cclm_block(int bd) {
    // Everything here is in chroma samples measured from the CTU, with a luma plane of twice the
    // size in both directions. The expected side repeats the neighbour choice, downsampling, model
    // and prediction on its own, so a mismatch shows which stage is off.
    IntraFixture f(bd);
    Rng rng(0xCC1B + bd);
    const std::vector<int>& divSig = h266::table("divSigTable", 16);
    for (int iter = 0; iter < kCclmScenes; ++iter) {
        FillScene sc{};
        sc.comp = 1;
        sc.S = 16 << rng.range(0, 2);
        const int units = sc.S / 2;
        sc.picRight = rng.range(0, 3) ? 4 * sc.S : rng.range(1, units) * 2;
        sc.picBottom = rng.range(0, 3) ? 4 * sc.S : rng.range(1, units) * 2;
        sc.cutY = rng.range(0, units);
        sc.cutY2 = rng.range(sc.cutY, units);
        sc.cutX = rng.range(0, units);
        sc.leftCtu = rng.range(0, 1);
        sc.aboveCtu = rng.range(0, 1);
        sc.aboveLeftCtu = sc.leftCtu & sc.aboveCtu;
        sc.aboveRightCtu = rng.range(0, 1);
        VVCD_CtuRecord ctu{};
        ctu.leftCtuAvail = static_cast<uint8_t>(sc.leftCtu);
        ctu.aboveCtuAvail = static_cast<uint8_t>(sc.aboveCtu);
        ctu.aboveLeftCtuAvail = static_cast<uint8_t>(sc.aboveLeftCtu);
        ctu.aboveRightCtuAvail = static_cast<uint8_t>(sc.aboveRightCtu);
        std::memset(f.ctx->availBitmap, 0, sizeof(f.ctx->availBitmap));
        // Marks the decoded 2x2 units in the chroma rows, which start at word 36.
        for (int uy = 0; uy < units; ++uy)
            for (int ux = 0; ux < units; ++ux)
                if (sc.avail(ux * 2, uy * 2)) f.ctx->availBitmap[36 + uy] |= 1u << (31 - ux);
        VVCD_INTRA_BlockPlace pl{};
        pl.component = 1;
        pl.W = std::min(sc.S, 2 << rng.range(0, 4));
        pl.H = std::min(sc.S, 2 << rng.range(0, 4));
        pl.x = rng.range(0, (sc.S - pl.W) / pl.W) * pl.W;
        pl.y = rng.range(0, (sc.S - pl.H) / pl.H) * pl.H;
        pl.extW = pl.W;
        pl.extH = pl.H;
        pl.ctuSize = sc.S;
        pl.picRight = sc.picRight;
        pl.picBottom = sc.picBottom;
        // Mode 67 takes neighbours from both sides, 68 from the left side with its extension
        // downwards and 69 from above with its extension to the right.
        const int mode = rng.range(67, 69), collocated = rng.range(0, 1);
        const int cw = 4 + sc.S + 70, chh = 4 + sc.S + 70;
        std::vector<Pixel> chroma(static_cast<size_t>(cw) * chh), luma(4 * chroma.size());
        for (Pixel& v : chroma) v = static_cast<Pixel>(rng.sample(bd));
        int lv = rng.sample(bd);
        // About three luma samples in four repeat the one before. Equal neighbours and zero
        // differences become common this way, cases that the distinct values of the earlier model
        // test leave out.
        for (Pixel& v : luma) v = static_cast<Pixel>(lv = rng.range(0, 3) ? lv : rng.sample(bd));
        const Pixel* cOrg = chroma.data() + static_cast<size_t>(4 + pl.y) * cw + 4 + pl.x;
        const int ls = 2 * cw;
        // Chroma position (x, y) corresponds to luma (2x, 2y), so the margin of 4 chroma samples
        // is 8 luma samples.
        const Pixel* lOrg = luma.data() + static_cast<size_t>(2 * (4 + pl.y)) * ls + 2 * (4 + pl.x);
        const int flags = VVCD_INTRA_NeighbourAvail(pl, pl.x, pl.y, pl.W, pl.H, &ctu, f.ctx);
        VVCD_INTRA_CclmNeighbours(pl, mode, collocated, f.ctx, lOrg, cOrg, ls, cw, flags, &ctu,
                                  static_cast<uint8_t>(bd));
        // The parameters are derived only if there are pairs. With a count of 0 the prediction
        // takes its mid-grey path and needs no model.
        if (f.ctx->cclmCount) VVCD_INTRA_CclmParams(f.ctx, static_cast<uint8_t>(bd));
        std::vector<Pixel> out(32 * 32, 0);
        VVCD_INTRA_CclmPredictBlock(f.ctx, pl.W, pl.H, out.data(), 32, static_cast<uint8_t>(bd));

        // The standard's process.
        const int W = pl.W, H = pl.H;
        const bool availL = sc.avail(pl.x - 1, pl.y), availT = sc.avail(pl.x, pl.y - 1);
        // Counted in steps of one 2-sample unit, stopping at the first gap: available units behind
        // a gap do not count.
        int numTopRight = 0, numLeftBelow = 0;
        // The standard counts the available ones among the W above-right (H
        // below-left) samples.
        while (numTopRight < W && sc.avail(pl.x + W + numTopRight, pl.y - 1)) numTopRight += 2;
        while (numLeftBelow < H && sc.avail(pl.x - 1, pl.y + H + numLeftBelow)) numLeftBelow += 2;
        int numSampT, numSampL;
        if (mode == 67) {
            numSampT = availT ? W : 0;
            numSampL = availL ? H : 0;
        } else {
            // An extension counts only if the side itself is available, and is capped by the
            // block's other dimension. For an 8x4 block in mode 69 with 8 samples above right, 8 +
            // min(8, 4) = 12 are used.
            numSampT = availT && mode == 69 ? W + std::min(numTopRight, H) : 0;
            numSampL = availL && mode == 68 ? H + std::min(numLeftBelow, W) : 0;
        }
        // 0 when both sides contribute two pairs each, 1 when a single side has to supply four.
        const int numIs4 = availT && availL && mode == 67 ? 0 : 1;
        // Luma beyond an unavailable edge is replaced by the block's first column or row, so the
        // downsampling filters need no special cases at the border.
        auto pY = [&](int x, int y) {
            if (x < 0 && !availL) x = 0;
            if (y < 0 && !availT) y = 0;
            return static_cast<int>(lOrg[y * ls + x]);
        };
        // Two filters, both with weights summing to 8: a five-sample cross when chroma is
        // collocated vertically with luma, otherwise six samples over two luma rows.
        auto dsBlock = [&](int x, int y) {  // pDsY of the block
            return collocated
                       ? (pY(2 * x, 2 * y - 1) + pY(2 * x - 1, 2 * y) + 4 * pY(2 * x, 2 * y) +
                          pY(2 * x + 1, 2 * y) + pY(2 * x, 2 * y + 1) + 4) >> 3
                       : (pY(2 * x - 1, 2 * y) + pY(2 * x - 1, 2 * y + 1) + 2 * pY(2 * x, 2 * y) +
                          2 * pY(2 * x, 2 * y + 1) + pY(2 * x + 1, 2 * y) +
                          pY(2 * x + 1, 2 * y + 1) + 4) >> 3;
        };
        std::vector<int> selY, selC;
        // Spreads the picks evenly. With 8 samples and both sides in use, start is 2 and step 4,
        // giving 2 and 6; with one side it gives 1, 3, 5 and 7. A side of just 2 samples gives 0
        // and 1, the two-pair case.
        if (numSampT) {
            const int start = numSampT >> (2 + numIs4);
            const int step = std::max(1, numSampT >> (1 + numIs4));
            const int cnt = std::min(numSampT, (1 + numIs4) << 1);
            for (int i = 0; i < cnt; ++i) {
                const int x = start + i * step;
                selC.push_back(cOrg[-cw + x]);
                // At the top of the CTU a single luma row above is used, with weights 1, 2, 1.
                // Further down the block's regular filter applies.
                selY.push_back(pl.y == 0
                                   ? (pY(2 * x - 1, -1) + 2 * pY(2 * x, -1) + pY(2 * x + 1, -1) + 2) >> 2
                                   : dsBlock(x, -1));
            }
        }
        // Same spacing down the left column. There is no special case at the CTU's edge, since the
        // regular filter is used for all rows.
        if (numSampL) {
            const int start = numSampL >> (2 + numIs4);
            const int step = std::max(1, numSampL >> (1 + numIs4));
            const int cnt = std::min(numSampL, (1 + numIs4) << 1);
            for (int i = 0; i < cnt; ++i) {
                const int y = start + i * step;
                selC.push_back(cOrg[y * cw - 1]);
                selY.push_back(dsBlock(-1, y));
            }
        }
        // Checked before the pairs themselves, so that the loop compares only entries that both
        // sides filled.
        ASSERT_EQ(static_cast<int>(selY.size()), f.ctx->cclmCount) << "mode " << mode;
        for (size_t i = 0; i < selY.size(); ++i) {
            ASSERT_EQ(f.ctx->cclmLuma[i], selY[i]) << "pair " << i << " mode " << mode << " y " << pl.y;
            ASSERT_EQ(f.ctx->cclmChroma[i], selC[i]) << "pair " << i;
        }
        // The model through the comparison network of the standard.
        int a = 0, k = 0, b = 1 << (bd - 1);
        if (!selY.empty()) {
            std::vector<int> Yv = selY, Cv = selC;
            if (Yv.size() == 2) {
                Yv = {selY[1], selY[0], selY[1], selY[0]};
                Cv = {selC[1], selC[0], selC[1], selC[0]};
            }
            // Ends with the two smallest in mn and the two largest in mx. For 30, 10, 20, 40 the
            // pairs begin as (30, 20) and (10, 40), the first is ordered to (20, 30), and the last
            // exchange gives (20, 10) and (30, 40). Ties are settled by position, which decides
            // the chroma values that are averaged, so a sort cannot replace it.
            int mn0 = 0, mn1 = 2, mx0 = 1, mx1 = 3;
            if (Yv[mn0] > Yv[mn1]) std::swap(mn0, mn1);
            if (Yv[mx0] > Yv[mx1]) std::swap(mx0, mx1);
            // If even the smaller of the first pair exceeds the larger of the second, the pairs
            // change places as a whole.
            if (Yv[mn0] > Yv[mx1]) {
                std::swap(mn0, mx0);
                std::swap(mn1, mx1);
            }
            if (Yv[mn1] > Yv[mx0]) std::swap(mn1, mx0);
            const int maxY = (Yv[mx0] + Yv[mx1] + 1) >> 1, maxC = (Cv[mx0] + Cv[mx1] + 1) >> 1;
            const int minY = (Yv[mn0] + Yv[mn1] + 1) >> 1, minC = (Cv[mn0] + Cv[mn1] + 1) >> 1;
            const int diff = maxY - minY;
            b = minC;
            if (diff) {
                const int diffC = maxC - minC;
                int xx = log2i(diff);
                const int normDiff = ((diff << 4) >> xx) & 15;
                xx += normDiff != 0;
                const int yy = diffC ? log2i(std::abs(diffC)) + 1 : 0;
                a = (diffC * (divSig.at(normDiff) | 8) + ((1 << yy) >> 1)) >> yy;
                // The lower bound on k and the saturation of a belong together, so both test the
                // value before it is bounded.
                k = 3 + xx - yy < 1 ? 1 : 3 + xx - yy;
                if (3 + xx - yy < 1) a = a > 0 ? 15 : (a < 0 ? -15 : 0);
                b = minC - ((a * minY) >> k);
            }
        }
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const int want = selY.empty() ? 1 << (bd - 1) : clip1(((a * dsBlock(x, y)) >> k) + b, bd);
                ASSERT_EQ(out[y * 32 + x], want) << "mode " << mode << " " << W << "x" << H
                                                 << " at " << x << "," << y;
            }
    }
}

TEST(IntraCclmBlock, WholeBlockMatchesStandard8) { check_cclm_block<uint8_t>(8); }
TEST(IntraCclmBlock, WholeBlockMatchesStandard10) { check_cclm_block<uint16_t>(10); }


// ---------------------------------------------------------------------------
// Whole transform blocks through VVCD_INTRA_PredictTransformBlock: the
// standard's substitution of the picture's neighbours followed by its
// prediction, in a CTU with a staircase of decoded units.

template <class Pixel>
Refs standard_refs(const FillScene& sc, int x0, int y0, int W, int H, int extW, int extH, int r,
                   int W2, int H2, const Pixel* origin, int stride, int bd) {
    // Does the same substitution as check_fill, but in one pass and into a Refs that the reference
    // predictors can read. extW and extH set how far the scan goes, W2 and H2 how long the stored
    // lines are.
    Refs p;
    p.r = r;
    p.top.assign(r + 1 + W + W2, 0);
    p.left.assign(r + 1 + H + H2, 0);
    std::vector<std::pair<int, int>> pos;
    for (int y = H + extH - 1; y >= -1 - r; --y) pos.push_back({-1 - r, y});
    for (int x = -r; x < W + extW; ++x) pos.push_back({x, -1 - r});
    std::vector<int> sub(pos.size());
    // Holds the last available sample; -1 means that none has been met yet, which no sample value
    // can be.
    int last = -1;
    for (size_t i = 0; i < pos.size(); ++i) {
        const int x = pos[i].first, y = pos[i].second;
        if (sc.avail(x0 + std::max(x, -1), y0 + std::max(y, -1))) {
            const int v = origin[static_cast<ptrdiff_t>(y) * stride + x];
            // The first available sample also fills the positions scanned before it.
            if (last < 0)
                for (size_t j = 0; j < i; ++j) sub[j] = v;
            sub[i] = v;
            last = v;
        } else if (last >= 0) {
            sub[i] = last;
        }
    }
    if (last < 0) std::fill(sub.begin(), sub.end(), 1 << (bd - 1));
    for (size_t i = 0; i < pos.size(); ++i) {
        const int x = pos[i].first, y = pos[i].second;
        // Two separate tests and not an else: the corner meets both conditions and must be stored
        // in both lines.
        if (x == -1 - r)
            p.L(y) = sub[i];
        if (y == -1 - r)
            p.T(x) = sub[i];
    }
    return p;
}

// Runs the full chain on a picture: gather neighbours, substitute, filter, predict and write back
// in place. The expected block comes from standard_refs followed by reference_mip or
// reference_predict.
template <class Pixel>
void check_transform_blocks(int bd) {
    IntraFixture f(bd);
    Rng rng(0x7B + bd);
    int predicted = 0;
    for (int iter = 0; iter < kPictureScenes; ++iter) {
        const int S = 64;
        // The CTU at (S, S) of a picture 3S x 3S, or cut by the picture's edge.
        VVCD_INTRA_Picture pic{};
        // Two pictures in three have the full size; the others end 8 to 64 samples past the CTU's
        // origin, so the edge can cut off the references above right or below left.
        pic.width = rng.range(0, 2) ? 3 * S : S + 8 * rng.range(1, 8);
        pic.height = rng.range(0, 2) ? 3 * S : S + 8 * rng.range(1, 8);
        pic.ctuSize = S;
        pic.bitDepth = bd;
        pic.chromaVerticalCollocated = rng.range(0, 1);
        std::vector<Pixel> planes[3];
        for (int c = 0; c < 3; ++c) {
            const int w = c ? 3 * S / 2 + 8 : 3 * S + 16, h = c ? 3 * S / 2 + 8 : 3 * S + 16;
            planes[c].resize(static_cast<size_t>(w) * h);
            int v = rng.sample(bd);
            for (Pixel& s : planes[c]) s = static_cast<Pixel>(v = rng.range(0, 4) ? clip1(v + rng.range(-30, 30), bd) : rng.sample(bd));
            pic.plane[c] = planes[c].data();
            pic.stride[c] = w;
        }
        VVCD_CtuRecord ctu{};
        // The position is stored in units of 4 samples, so 16 stands for 64.
        ctu.ctuX4 = ctu.ctuY4 = S / 4;
        FillScene sc{};
        const bool chroma = iter % 3 == 2;
        sc.comp = chroma ? 1 : 0;
        sc.S = chroma ? S / 2 : S;
        // The scene measures from the CTU, so its offset in the picture is taken off, and for
        // chroma the rest is halved.
        sc.picRight = chroma ? (pic.width - S) / 2 : pic.width - S;
        sc.picBottom = chroma ? (pic.height - S) / 2 : pic.height - S;
        sc.leftCtu = rng.range(0, 1);
        sc.aboveCtu = rng.range(0, 1);
        sc.aboveLeftCtu = sc.leftCtu & sc.aboveCtu;
        sc.aboveRightCtu = rng.range(0, 1) & sc.aboveCtu;
        ctu.leftCtuAvail = static_cast<uint8_t>(sc.leftCtu);
        ctu.aboveCtuAvail = static_cast<uint8_t>(sc.aboveCtu);
        ctu.aboveLeftCtuAvail = static_cast<uint8_t>(sc.aboveLeftCtu);
        ctu.aboveRightCtuAvail = static_cast<uint8_t>(sc.aboveRightCtu);
        // Block size and position; decoded area: the rows above it, and the
        // units left of it on its own rows.
        const int unit = chroma ? 2 : 4;
        int W = chroma ? 2 << rng.range(0, 4) : 4 << rng.range(0, 4);
        int H = chroma ? 2 << rng.range(0, 4) : 4 << rng.range(0, 4);
        W = std::min(W, sc.S);
        H = std::min(H, sc.S);
        const int x = rng.range(0, (sc.S - W) / W) * W, y = rng.range(0, (sc.S - H) / H) * H;
        // Rows above the block are fully decoded, and on the block's rows the units left of it.
        // The random extra in cutY2 lets part of the below-left area be decoded as well.
        sc.cutY = y / unit;
        sc.cutY2 = std::min(sc.S / unit, (y + H + rng.range(0, H)) / unit);
        sc.cutX = x / unit;
        std::memset(f.ctx->availBitmap, 0, sizeof(f.ctx->availBitmap));
        for (int uy = 0; uy < sc.S / unit; ++uy)
            for (int ux = 0; ux < sc.S / unit; ++ux)
                if (sc.avail(ux * unit, uy * unit))
                    f.ctx->availBitmap[(chroma ? 36 : 2) + uy] |= 1u << (31 - ux);
        if ((chroma ? S / 2 : S) + y >= (chroma ? pic.height / 2 : pic.height) ||
            (chroma ? S / 2 : S) + x >= (chroma ? pic.width / 2 : pic.width))
            continue;  // the block must lie in the picture
        VVCD_CuEntry cu{};
        VVCD_ChromaCuEntry cuC = 0;
        VVCD_LumaTuEntry tu{};
        VVCD_ChromaTuEntry tuC{};
        const int mode = rng.range(0, 66);
        const bool mip = !chroma && rng.range(0, 3) == 0;
        const int r = !chroma && !mip && mode != 0 && y > 0 ? rng.range(0, 2) : 0;
        // Modes 0 to 5 exist in all three MIP size classes, so the draw need not look at the block
        // size.
        const int mipMode = rng.range(0, 5), transposed = rng.range(0, 1);
        if (!chroma) {
            // Luma CU positions and sizes are packed in units of 4 samples, while the chroma
            // fields below take samples directly.
            VVCD_SetBits(cu.modeBits, vvcd_mode::xInCtu4, x / 4);
            VVCD_SetBits(cu.modeBits, vvcd_mode::yInCtu4, y / 4);
            VVCD_SetBits(cu.modeBits, vvcd_mode::width4, W / 4);
            VVCD_SetBits(cu.modeBits, vvcd_mode::height4, H / 4);
            VVCD_SetBits(cu.modeBits, vvcd_mode::intraLumaMode, mode);
            VVCD_SetBits(cu.modeBits, vvcd_mode::mrlIdx, r);
            VVCD_SetBits(cu.modeBits, vvcd_mode::mip, mip);
            VVCD_SetBits(cu.modeBits, vvcd_mode::mipTransposed, transposed);
            VVCD_SetBits(cu.flagBits, vvcd_flag::mipMode, mipMode);
            tu.x = static_cast<uint8_t>(x);
            tu.y = static_cast<uint8_t>(y);
            tu.width = static_cast<uint8_t>(W);
            tu.height = static_cast<uint8_t>(H);
        } else {
            VVCD_SetBits(cuC, vvcd_chroma::xInCtuC, x);
            VVCD_SetBits(cuC, vvcd_chroma::yInCtuC, y);
            VVCD_SetBits(cuC, vvcd_chroma::widthC, W);
            VVCD_SetBits(cuC, vvcd_chroma::heightC, H);
            VVCD_SetBits(cuC, vvcd_chroma::intraChromaMode, mode);
            tuC.x = static_cast<uint8_t>(x);
            tuC.y = static_cast<uint8_t>(y);
            tuC.width = static_cast<uint8_t>(W);
            tuC.height = static_cast<uint8_t>(H);
        }
        // One chroma call predicts both planes 1 and 2, so both are compared; luma uses the first
        // entry alone.
        const int comps[2] = {chroma ? 1 : 0, chroma ? 2 : 0};
        std::vector<Refs> refs;
        for (int ci = 0; ci < (chroma ? 2 : 1); ++ci) {
            const int c = comps[ci];
            const int off = chroma ? S / 2 : S;
            const Pixel* origin = planes[c].data() + static_cast<size_t>(off + y) * pic.stride[c] + off + x;
            // References are taken from the picture before the call, because the prediction is
            // written into the same planes.
            refs.push_back(standard_refs(sc, x, y, W, H, W, H, r, W, H, origin, pic.stride[c], bd));
        }
        ASSERT_EQ(VVCD_INTRA_PredictTransformBlock(f.ctx, pic, &cu, &cuC, &tu, &tuC, &ctu, chroma ? 1 : 0), 0);
        for (int ci = 0; ci < (chroma ? 2 : 1); ++ci) {
            const int c = comps[ci];
            const int off = chroma ? S / 2 : S;
            std::vector<int> want;
            if (mip) {
                std::vector<int> refT(W), refL(H);
                Refs q = refs[ci];
                for (int i = 0; i < W; ++i) refT[i] = q.T(i);
                for (int i = 0; i < H; ++i) refL[i] = q.L(i);
                want = reference_mip(W, H, refT, refL, mipMode, transposed, bd);
            } else {
                want = reference_predict(Case{W, H, W, H, r, mode, 0, chroma ? 1 : 0, bd}, refs[ci]);
            }
            // The result is read back from the picture itself, at the CTU's origin plus the
            // block's position.
            for (int yy = 0; yy < H; ++yy)
                for (int xx = 0; xx < W; ++xx)
                    ASSERT_EQ(planes[c][static_cast<size_t>(off + y + yy) * pic.stride[c] + off + x + xx],
                              want[yy * W + xx])
                        << (chroma ? "chroma " : "luma ") << (mip ? "MIP " : "") << "mode " << mode
                        << " " << W << "x" << H << " at " << x << "," << y << " r " << r
                        << " sample " << xx << "," << yy;
        }
        // The block is marked as reconstructed.
        const int word = (chroma ? 36 : 2) + y / unit;
        // Later blocks use this bit to decide whether they may read the block, so a successful
        // prediction has to set it. The unit at the block's top left corner is looked at.
        EXPECT_TRUE((f.ctx->availBitmap[word] >> (31 - x / unit)) & 1);
        ++predicted;
    }
    // Scenes whose block starts outside the picture are skipped. This makes sure that more than
    // half were really predicted.
    EXPECT_GT(predicted, kPictureScenes / 2);
}

TEST(IntraTransformBlock, PredictsFromThePicture8) { check_transform_blocks<uint8_t>(8); }
TEST(IntraTransformBlock, PredictsFromThePicture10) { check_transform_blocks<uint16_t>(10); }

// A missing context or CTU record returns -3. A last argument of 2, beyond the 0 for luma and 1
// for chroma used above, returns -26.
TEST(IntraTransformBlock, RefusesBadArguments) {
    IntraFixture f(8);
    VVCD_INTRA_Picture pic{};
    VVCD_CuEntry cu{};
    VVCD_ChromaCuEntry cuC = 0;
    VVCD_LumaTuEntry tu{};
    VVCD_ChromaTuEntry tuC{};
    VVCD_CtuRecord ctu{};
    EXPECT_EQ(VVCD_INTRA_PredictTransformBlock(nullptr, pic, &cu, &cuC, &tu, &tuC, &ctu, 0), -3);
    EXPECT_EQ(VVCD_INTRA_PredictTransformBlock(f.ctx, pic, &cu, &cuC, &tu, &tuC, nullptr, 0), -3);
    EXPECT_EQ(VVCD_INTRA_PredictTransformBlock(f.ctx, pic, &cu, &cuC, &tu, &tuC, &ctu, 2), -26);
}


TEST(IntraIbc, CopiesTheCuIntoTheWrappedBuffers) {
    for (int bd : {8, 10}) {
        const int S = 64;
        VVCD_INTRA_Picture pic{};
        pic.width = pic.height = 1024;
        pic.ctuSize = S;
        pic.bitDepth = bd;
        std::vector<uint16_t> planes[3];
        std::vector<uint8_t> planes8[3];
        for (int c = 0; c < 3; ++c) {
            const int w = c ? 512 : 1024;
            planes[c].resize(static_cast<size_t>(w) * w);
            planes8[c].resize(planes[c].size());
            for (size_t i = 0; i < planes[c].size(); ++i) {
                // Values depend on position and plane, so a copy from a shifted position or the
                // wrong plane shows up.
                planes[c][i] = static_cast<uint16_t>((i * 7 + c) & 1023);
                planes8[c][i] = static_cast<uint8_t>(planes[c][i]);
            }
            pic.plane[c] = bd == 8 ? static_cast<void*>(planes8[c].data()) : planes[c].data();
            pic.stride[c] = w;
        }
        // The luma buffer holds 32768 samples in rows as high as a CTU: 512 columns by 64 rows.
        // Chroma halves both sides, to 256 by 32.
        const int bufW = 32768 / S;
        std::vector<uint16_t> ibc16[3];
        std::vector<uint8_t> ibc8[3];
        void* ibc[3];
        for (int c = 0; c < 3; ++c) {
            const size_t n = c ? static_cast<size_t>(bufW / 2) * (S / 2) : static_cast<size_t>(bufW) * S;
            // The picture's 16-bit samples stay below 1024, so 0xFFFF marks a position that was
            // not written.
            ibc16[c].assign(n, 0xFFFF);
            ibc8[c].assign(n, 0xFF);
            ibc[c] = bd == 8 ? static_cast<void*>(ibc8[c].data()) : ibc16[c].data();
        }
        // The CTU at (640, 192): columns wrap at 512, rows at 64.
        VVCD_CtuRecord ctu{};
        ctu.ctuX4 = 640 / 4;
        ctu.ctuY4 = 192 / 4;
        VVCD_CuEntry cu{};
        // The CU lies at (16, 8) in the CTU and measures 32x16; the chroma fields describe the
        // same area in chroma samples.
        VVCD_SetBits(cu.modeBits, vvcd_mode::xInCtu4, 4);
        VVCD_SetBits(cu.modeBits, vvcd_mode::yInCtu4, 2);
        VVCD_SetBits(cu.modeBits, vvcd_mode::width4, 8);
        VVCD_SetBits(cu.modeBits, vvcd_mode::height4, 4);
        VVCD_ChromaCuEntry cuC = 0;
        VVCD_SetBits(cuC, vvcd_chroma::xInCtuC, 8);
        VVCD_SetBits(cuC, vvcd_chroma::yInCtuC, 4);
        VVCD_SetBits(cuC, vvcd_chroma::widthC, 16);
        VVCD_SetBits(cuC, vvcd_chroma::heightC, 8);
        // The last argument selects the planes: 0 copies luma, 1 copies both chroma planes.
        VVCD_INTRA_CopyToIbcBuffers(pic, ibc, &ctu, &cu, &cuC, 0);
        VVCD_INTRA_CopyToIbcBuffers(pic, ibc, &ctu, &cu, &cuC, 1);
        auto get = [&](int c, size_t i) { return bd == 8 ? ibc8[c][i] : ibc16[c][i]; };
        auto pix = [&](int c, size_t i) { return bd == 8 ? planes8[c][i] : planes[c][i]; };
        size_t copied = 0;
        for (int y = 0; y < S; ++y)
            for (int x = 0; x < bufW; ++x) {
                // The CU's left edge is at picture column 640 + 16 = 656, and 656 % 512 is 144, so
                // it fills buffer columns 144 to 175. Its top row 200 becomes 200 % 64 = 8.
                const int px = 640 + 16 + (x - (656 % bufW)), py = 192 + 8 + (y - 8);
                const bool inside = x >= 656 % bufW && x < 656 % bufW + 32 && y >= 8 && y < 24;
                if (inside) {
                    ASSERT_EQ(get(0, static_cast<size_t>(y) * bufW + x), pix(0, static_cast<size_t>(py) * 1024 + px));
                    ++copied;
                } else {
                    // Outside the CU the buffer must keep its fill value, as other blocks' samples
                    // may lie there.
                    ASSERT_EQ(get(0, static_cast<size_t>(y) * bufW + x), bd == 8 ? 0xFF : 0xFFFF);
                }
            }
        EXPECT_EQ(copied, 32u * 16u);
        for (int c = 1; c <= 2; ++c)
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 16; ++x) {
                    // In chroma the CU starts at (328, 100), which wraps to column 328 % 256 = 72
                    // and row 100 % 32 = 4.
                    const int cx = 320 + 8 + x, cy = 96 + 4 + y;
                    ASSERT_EQ(get(c, static_cast<size_t>(cy % (S / 2)) * (bufW / 2) + cx % (bufW / 2)),
                              pix(c, static_cast<size_t>(cy) * 512 + cx));
                }
    }
}

}  // namespace
