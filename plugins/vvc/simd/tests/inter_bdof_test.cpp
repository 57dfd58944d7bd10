// BDOF and PROF kernels against H.266's bi-directional optical flow and
// prediction refinement with optical flow, evaluated in 64-bit arithmetic on
// the 14-bit predictions (intermediate + 8192): the kernels are driven in the
// order the BDOF stage and the affine path use them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "inter_kernels.h"
#include "kernel_check/kernel_check.h"

namespace {

using kcheck::Rng;

int64_t sgn(int64_t v) { return (v > 0) - (v < 0); }
// Counts shifts until v is empty: 40 gives 5, and 0 gives -1, which is no valid shift count, so
// callers test for a positive sum first. A negative v would never reach zero.
int64_t floor_log2(int64_t v) {
    int64_t n = -1;
    while (v) {
        v >>= 1;
        ++n;
    }
    return n;
}

// A smooth 14-bit picture with noise, and a second one displaced by a small
// motion: the kind of pair BDOF sees, whose intermediates stay in range.
std::vector<int64_t> smooth_field(Rng& rng, int w, int h, int dx, int dy, int amp, int base) {
    std::vector<int64_t> v(static_cast<size_t>(w) * h);
    // Slopes are drawn on each call, so two fields with the same amp and base may differ in slope
    // as well as in displacement.
    const int fx = rng.range(1, 6), fy = rng.range(1, 6);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The clamp below matters for steep ramps: amp 3000 with both slopes 6 adds 3000 * 204
            // / 32 = 19125 at x = y = 17, beyond 14 bits.
            const int64_t s = base + amp * ((x + dx) * fx + (y + dy) * fy) / 32 + rng.range(-48, 48);
            v[static_cast<size_t>(y) * w + x] = std::clamp<int64_t>(s, 0, 16383);
        }
    return v;
}

// out holds w x h final pixels without the ring; vx and vy hold one entry per 4x4 sub-block in
// raster order, the order in which the kernels' motion arrays are compared.
struct BdofRef {
    std::vector<int64_t> out;
    std::vector<int> vx, vy;
};

// H.266 BDOF on extended predictions p[x][y] (x in 0..w+1, y in 0..h+1).
BdofRef bdof_reference(const std::vector<int64_t>& p0, const std::vector<int64_t>& p1, int w,
                       int h, int bd) {
    const int aw = w + 2;
    auto at = [aw](const std::vector<int64_t>& p, int x, int y) { return p[static_cast<size_t>(y) * aw + x]; };
    // Each neighbour is shifted before the subtraction, and the order matters: 64 and 63 give 1 -
    // 0 = 1, while shifting their difference would give 0.
    auto gh = [&](const std::vector<int64_t>& p, int x, int y) { return (at(p, x + 1, y) >> 6) - (at(p, x - 1, y) >> 6); };
    auto gv = [&](const std::vector<int64_t>& p, int x, int y) { return (at(p, x, y + 1) >> 6) - (at(p, x, y - 1) >> 6); };
    // Adding two 14-bit predictions gives 15 bits, so the shift down to the output is 7 at 8 bits
    // and 5 at 10 bits, with offset4 as half a step (64 or 16).
    const int shift4 = 15 - bd;
    const int64_t offset4 = int64_t{1} << (shift4 - 1), maxVal = (1 << bd) - 1;
    BdofRef r;
    r.out.assign(static_cast<size_t>(w) * h, 0);
    for (int yi = 0; yi < h / 4; ++yi)
        for (int xi = 0; xi < w / 4; ++xi) {
            const int xSb = (xi << 2) + 1, ySb = (yi << 2) + 1;
            int64_t sGx2 = 0, sGy2 = 0, sGxGy = 0, sGxdI = 0, sGydI = 0;
            // The window is 6x6: the sub-block plus one sample on each side, so neighbouring
            // sub-blocks share samples in their sums.
            for (int y = ySb - 1; y <= ySb + 4; ++y)
                for (int x = xSb - 1; x <= xSb + 4; ++x) {
                    // Positions outside the block repeat the nearest inside one. The ring
                    // therefore enters only through the gradients, which read one sample beyond hx
                    // and vy.
                    const int hx = std::clamp(x, 1, w), vy = std::clamp(y, 1, h);
                    const int64_t tH = (gh(p0, hx, vy) + gh(p1, hx, vy)) >> 1;
                    const int64_t tV = (gv(p0, hx, vy) + gv(p1, hx, vy)) >> 1;
                    const int64_t diff = (at(p0, hx, vy) >> 4) - (at(p1, hx, vy) >> 4);
                    sGx2 += tH < 0 ? -tH : tH;
                    sGy2 += tV < 0 ? -tV : tV;
                    sGxGy += sgn(tV) * tH;
                    sGxdI += -sgn(tH) * diff;
                    sGydI += -sgn(tV) * diff;
                }
            // The division by sGx2 is a shift by its floor log2: sGxdI = 100 and sGx2 = 40 give
            // 400 >> 5 = 12. Without the zero test the shift count would be -1.
            const int64_t vx = sGx2 > 0 ? std::clamp<int64_t>((sGxdI * 4) >> floor_log2(sGx2), -15, 15) : 0;
            // Splits sGxGy so that m * 4096 + s restores it, for negative sums too: -1 becomes m =
            // -1, s = 4095. The cross term below uses the already clipped vx, so vx has to be
            // computed first.
            const int64_t m = sGxGy >> 12, s = sGxGy & 4095;
            const int64_t vy = sGy2 > 0
                ? std::clamp<int64_t>((sGydI * 4 - ((vx * m * 4096 + vx * s) >> 1)) >> floor_log2(sGy2), -15, 15)
                : 0;
            r.vx.push_back(static_cast<int>(vx));
            r.vy.push_back(static_cast<int>(vy));
            for (int y = ySb; y < ySb + 4; ++y)
                for (int x = xSb; x < xSb + 4; ++x) {
                    // Here x and y stay inside the block, so no clamping is needed, and the
                    // correction uses gradient differences between the lists where the sums used
                    // averages.
                    const int64_t b = vx * (gh(p0, x, y) - gh(p1, x, y)) + vy * (gv(p0, x, y) - gv(p1, x, y));
                    // With 8-bit output, predictions 8000 and 8100 and b = 0 give (16100 + 64) >>
                    // 7 = 126.
                    r.out[static_cast<size_t>(y - 1) * w + (x - 1)] =
                        std::clamp<int64_t>((at(p0, x, y) + offset4 + at(p1, x, y) + b) >> shift4, 0, maxVal);
                }
        }
    return r;
}

// The BDOF stage's use of the kernels on one block; p0/p1 are the extended
// 14-bit predictions ((w + 2) x (h + 2)).
template <class Pixel>
std::vector<int64_t> bdof_kernels(const VVCD_INTER_Kernels& k, const std::vector<int64_t>& p0,
                                  const std::vector<int64_t>& p1, int w, int h, int bd,
                                  std::vector<int16_t>* vxOut = nullptr,
                                  std::vector<int16_t>* vyOut = nullptr) {
    // Prediction rows have one filler column on either side of the extended area; gradient rows
    // are exactly as wide as that area. Offsets into the two kinds of plane therefore differ by
    // one column as well as in stride.
    const int ps = w + 4, gs = w + 2, aw = w + 2, ah = h + 2;
    // Extended predictions at row stride w + 4, the area from column 1.
    std::vector<int16_t> e0(static_cast<size_t>(ps) * ah, 0x7777), e1(e0.size(), 0x7777);
    for (int y = 0; y < ah; ++y)
        for (int x = 0; x < aw; ++x) {
            // Subtracting 8192 turns 0..16383 into -8192..8191, the signed intermediate form the
            // kernels take.
            e0[static_cast<size_t>(y) * ps + x + 1] = static_cast<int16_t>(p0[static_cast<size_t>(y) * aw + x] - 8192);
            e1[static_cast<size_t>(y) * ps + x + 1] = static_cast<int16_t>(p1[static_cast<size_t>(y) * aw + x] - 8192);
        }
    std::vector<int16_t> gx0(static_cast<size_t>(gs) * ah, 0x3333), gy0(gx0), gx1(gx0), gy1(gx0);
    const VVCD_INTER_GradientFn grad = w > 10 ? k.bdofGradient16 : k.bdofGradient8;
    // Gradients have to be taken before the 8-bit path below overwrites the prediction rings,
    // because the outermost block samples need the real ring values.
    grad(e0.data() + 1, ps, aw, ah, gs, gx0.data(), gy0.data());
    grad(e1.data() + 1, ps, aw, ah, gs, gx1.data(), gy1.data());
    const int nsb = (w / 4) * (h / 4), n4 = (nsb + 3) & ~3;
    // The five arrays hold sGx2, sGy2, sGxdI, sGydI and sGxGy, in the order bdofMotion takes them.
    std::vector<int32_t> s[5];
    for (auto& a : s) a.assign(n4, 0);
    if (bd == 8) {
        // The byte path replaces the prediction rings by the nearest inside
        // samples, then sums per sub-block.
        for (std::vector<int16_t>* e : {&e0, &e1}) {
            auto px = [&](int x, int y) -> int16_t& { return (*e)[static_cast<size_t>(y) * ps + x + 1]; };
            // Working in place is sound: inside samples map to themselves, so a ring sample copies
            // an unchanged value whatever the loop order.
            for (int y = 0; y < ah; ++y)
                for (int x = 0; x < aw; ++x)
                    px(x, y) = px(std::clamp(x, 1, w), std::clamp(y, 1, h));
        }
        for (int sy = 0, i = 0; sy < h; sy += 4)
            for (int sx = 0; sx < w; sx += 4, ++i) {
                // Both offsets point at the top-left corner of the 6x6 window, one row and column
                // before the sub-block itself. Only the prediction offset needs the extra 1, for
                // the filler column.
                const size_t po = static_cast<size_t>(sy) * ps + sx + 1, go = static_cast<size_t>(sy) * gs + sx;
                k.bdofSums[1](e0.data() + po, e1.data() + po, gx0.data() + go, gx1.data() + go,
                              gy0.data() + go, gy1.data() + go, ps, gs, &s[0][i], &s[1][i],
                              &s[2][i], &s[3][i], &s[4][i], 0);
            }
    } else {
        // One call covers the whole block and fills the sums of all sub-blocks, unlike the call
        // per sub-block above.
        k.bdofSums[0](e0.data() + 1, e1.data() + 1, gx0.data(), gx1.data(), gy0.data(), gy1.data(),
                      ps, gs, s[0].data(), s[1].data(), s[2].data(), s[3].data(), s[4].data(), ah);
    }
    // The fill value 0x55 (85) lies outside -15..15, so an entry the kernel leaves unwritten
    // cannot match the reference.
    std::vector<int16_t> vx(n4, 0x55), vy(n4, 0x55);
    k.bdofMotion(nsb, s[0].data(), s[1].data(), s[2].data(), s[3].data(), s[4].data(), vx.data(), vy.data());
    const int ds = w + 3;
    std::vector<Pixel> dst(static_cast<size_t>(ds) * h, 0x5a);
    // Skips the ring to reach the first block sample. For w = 8, ps is 12 and b0 = 14 is row 1,
    // column 2; gs is 10 and g0 = 11 is row 1, column 1.
    const size_t b0 = static_cast<size_t>(ps) + 2, g0 = static_cast<size_t>(gs) + 1;
    // The index is 1 for 8x16, 2 for 16x8 and 3 for 16x16. ps is not among the arguments, so it
    // cannot be varied here on its own.
    k.bdofBlock[2 * (w / 16) + h / 16](e0.data() + b0, e1.data() + b0, dst.data(), ds, gs, vx.data(),
                                       vy.data(), gx0.data() + g0, gx1.data() + g0, gy0.data() + g0,
                                       gy1.data() + g0, bd);
    std::vector<int64_t> out(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) out[static_cast<size_t>(y) * w + x] = dst[static_cast<size_t>(y) * ds + x];
        // The three extra columns must keep their fill. EXPECT is used because gtest's fatal
        // ASSERT macros need a function returning void.
        for (int x = w; x < ds; ++x) EXPECT_EQ(dst[static_cast<size_t>(y) * ds + x], Pixel{0x5a}) << "wrote past width";
    }
    if (vxOut) *vxOut = vx;
    if (vyOut) *vyOut = vy;
    return out;
}

struct Size {
    int w, h;
};
const Size kSizes[] = {{8, 16}, {16, 8}, {16, 16}};

// Pixel must suit bd: the kernels write through dst at the depth they were initialised for,
// uint8_t for 8 bits and uint16_t for 10.
template <class Pixel>
void bdof_against_reference(int bd) {
    VVCD_INTER_Kernels k;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k, bd));
    Rng rng(kcheck::seed_from_env() + 1401 + bd);
    int clipped = 0, moving = 0;
    for (const Size sz : kSizes)
        for (int c = 0; c < 40; ++c) {
            const int aw = sz.w + 2, ah = sz.h + 2;
            const int amp = rng.range(0, 3000), base = rng.range(2000, 9000);
            const int dx = rng.range(-3, 3), dy = rng.range(-3, 3);
            const std::vector<int64_t> p0 = smooth_field(rng, aw, ah, 0, 0, amp, base);
            // Every fifth case feeds the same prediction twice, so the difference sums are zero
            // and no motion may result.
            const std::vector<int64_t> p1 = c % 5 == 0 ? p0 : smooth_field(rng, aw, ah, dx, dy, amp, base);
            const BdofRef want = bdof_reference(p0, p1, sz.w, sz.h, bd);
            std::vector<int16_t> vx, vy;
            const std::vector<int64_t> got = bdof_kernels<Pixel>(k, p0, p1, sz.w, sz.h, bd, &vx, &vy);
            // Motion is compared before pixels, so a wrong offset is reported by sub-block and not
            // as a pixel mismatch that follows from it.
            for (size_t i = 0; i < want.vx.size(); ++i) {
                ASSERT_EQ(vx[i], want.vx[i]) << sz.w << "x" << sz.h << " case " << c << " sub-block " << i;
                ASSERT_EQ(vy[i], want.vy[i]) << sz.w << "x" << sz.h << " case " << c << " sub-block " << i;
                // Counts sub-blocks with an offset at the limit, including one that lands on 15
                // without being cut.
                clipped += std::abs(want.vx[i]) == 15 || std::abs(want.vy[i]) == 15;
                moving += want.vx[i] != 0 || want.vy[i] != 0;
            }
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], want.out[i]) << sz.w << "x" << sz.h << " case " << c << " at " << i;
        }
    // The cases reach the motion clip and non-zero offsets.
    EXPECT_GT(clipped, 0);
    EXPECT_GT(moving, 0);
}

TEST(InterBdof, EightBitAgainstStandard) { bdof_against_reference<uint8_t>(8); }
TEST(InterBdof, TenBitAgainstStandard) { bdof_against_reference<uint16_t>(10); }

// Identical predictions: no flow, the output is the plain bi-prediction
// average of the two lists.
TEST(InterBdof, IdenticalPredictionsGiveTheAverage) {
    for (int bd : {8, 10}) {
        VVCD_INTER_Kernels k;
        ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k, bd));
        Rng rng(kcheck::seed_from_env() + 1411 + bd);
        for (const Size sz : kSizes) {
            std::vector<int64_t> p(static_cast<size_t>(sz.w + 2) * (sz.h + 2));
            // Plain noise will do here: the list difference is zero at every sample, so both
            // offsets are zero whatever the gradients are.
            for (int64_t& v : p) v = rng.range(0, 16383);
            std::vector<int16_t> vx, vy;
            const std::vector<int64_t> got = bd == 8 ? bdof_kernels<uint8_t>(k, p, p, sz.w, sz.h, bd, &vx, &vy)
                                                     : bdof_kernels<uint16_t>(k, p, p, sz.w, sz.h, bd, &vx, &vy);
            // vx has nsb rounded up to a multiple of four entries. For the sizes used that equals
            // nsb; a size with another count would bring padding entries into this check.
            for (size_t i = 0; i < vx.size(); ++i) {
                EXPECT_EQ(vx[i], 0);
                EXPECT_EQ(vy[i], 0);
            }
            const int shift = 15 - bd;
            for (int y = 0; y < sz.h; ++y)
                for (int x = 0; x < sz.w; ++x) {
                    // The 1 added to row and column skips the ring. The upper clip is needed: s =
                    // 16383 at 8 bits gives (32766 + 64) >> 7 = 256. Samples are not negative, so
                    // no lower clip is applied.
                    const int64_t s = p[static_cast<size_t>(y + 1) * (sz.w + 2) + x + 1];
                    ASSERT_EQ(got[static_cast<size_t>(y) * sz.w + x],
                              std::min<int64_t>((2 * s + (int64_t{1} << (shift - 1))) >> shift, (1 << bd) - 1));
                }
        }
    }
}

// Motion offsets at the shift and clip boundaries, in groups of four.
struct MotionCase {
    // The sums stand in bdofMotion's argument order, followed by the two expected offsets.
    int32_t sGx2, sGy2, sGxdI, sGydI, sGxGy;
    int vx, vy;
};

TEST(InterBdof, MotionOffsetBoundaries) {
    // In the rows with sGx2 = 4 the shift is 2, which cancels the factor 4, so vx equals sGxdI and
    // the cross term is easy to follow by hand.
    const MotionCase cases[] = {
        {0, 0, 100, 100, 100, 0, 0},                 // zero energy: no motion
        {1, 0, 3, 0, 0, 12, 0},                      // sGx2 = 1: shift 0
        {1, 0, 4, 0, 0, 15, 0},                      // clipped to 15
        {1, 0, -5, 0, 0, -15, 0},                    // clipped to -15
        {1 << 20, 0, 3 << 20, 0, 0, 12, 0},          // sGx2 = 2^20: shift 20
        {(1 << 21) - 1, 0, -(1 << 20), 0, 0, -4, 0}, // floor(log2) = 20, arithmetic shift
        {0, 2, 0, 3, 5000, 0, 6},                    // vx = 0: no cross term
        // Cross term: sGxGy split at bit 12 (m = 1, s = 7): (80 - 16412) >> 3 clips.
        {4, 8, 8, 20, 4096 + 7, 8, -15},
        // vx = -8, sGxGy = 8193 (m = 2, s = 1): (4 + 32772) >> 1 clips to 15.
        {4, 2, -8, 1, 8193, -8, 15},
        // vx = 4, sGxGy = 5000 (m = 1, s = 904): (12000 - 10000) >> 10 = 1.
        {4, 1 << 10, 4, 3000, 5000, 4, 1},
        // -12000 >> 10 rounds toward minus infinity.
        {4, 1 << 10, 4, -3000, 0, 4, -12},
    };
    const std::vector<MotionCase> cs(std::begin(cases), std::end(cases));
    for (int bd : {8, 10}) {
        VVCD_INTER_Kernels k;
        ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k, bd));
        // The eleven cases are padded to twelve entries; the last one keeps zero sums and its
        // result is not checked.
        const int n = static_cast<int>(cs.size()), n4 = (n + 3) & ~3;
        std::vector<int32_t> a[5];
        for (auto& v : a) v.assign(n4, 0);
        for (int i = 0; i < n; ++i) {
            a[0][i] = cs[i].sGx2;
            a[1][i] = cs[i].sGy2;
            a[2][i] = cs[i].sGxdI;
            a[3][i] = cs[i].sGydI;
            a[4][i] = cs[i].sGxGy;
        }
        std::vector<int16_t> vx(n4, 99), vy(n4, 99);
        k.bdofMotion(n, a[0].data(), a[1].data(), a[2].data(), a[3].data(), a[4].data(), vx.data(), vy.data());
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(vx[i], cs[i].vx) << "case " << i << " depth " << bd;
            EXPECT_EQ(vy[i], cs[i].vy) << "case " << i << " depth " << bd;
        }
    }
}

// PROF on an affine block: per 4x4 sub-block the gradient kernel on the
// extended sub-block, then one refinement call; against H.266 in 64 bits.
template <class Pixel>
void prof_against_reference(int bd) {
    VVCD_INTER_Kernels k;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k, bd));
    Rng rng(kcheck::seed_from_env() + 1421 + bd);
    // A single 14-bit prediction is scaled here, not the sum of two, so the shift is one less than
    // in BDOF: 6 or 4.
    const int64_t maxVal = (1 << bd) - 1, shift1 = 14 - bd;
    int saturated = 0;
    for (int c = 0; c < 60; ++c) {
        const int w = 8 << rng.range(0, 2), h = 4 << rng.range(0, 3);
        const bool edges = c % 3 == 0;  // step edges saturate dI
        // Extended sub-block predictions (14-bit), 6x6 each, raster order.
        const int nsx = w / 4, nsy = h / 4;
        // Each sub-block owns a full 6x6 patch with its own ring. Neighbouring patches are
        // unrelated, so gradients have to come from the patch and not from the assembled pred
        // plane.
        std::vector<int64_t> ext(static_cast<size_t>(nsx) * nsy * 36);
        for (int64_t& v : ext) v = edges ? (rng.chance(50) ? 0 : 16383) : rng.range(0, 16383);
        // One set of 16 differences, indexed by position within a sub-block, serves all sub-blocks
        // of the block.
        int16_t dvX[16], dvY[16];
        for (int i = 0; i < 16; ++i) {
            dvX[i] = static_cast<int16_t>(edges ? (rng.chance(50) ? 31 : -32) : rng.range(-32, 31));
            // Equal differences let both directions add up. A step gives a gradient of at most
            // 255, and 255 * 31 = 7905 alone stays within the limit, but twice that, 15810,
            // exceeds 8191.
            dvY[i] = static_cast<int16_t>(edges ? dvX[i] : rng.range(-32, 31));
        }
        auto e = [&](int sb, int x, int y) { return ext[static_cast<size_t>(sb) * 36 + y * 6 + x]; };
        // Kernels: block prediction and gradient planes at stride ps.
        const int ps = w + 2 * rng.range(0, 2);
        std::vector<int16_t> pred(static_cast<size_t>(ps) * h), gx(pred.size(), 0x4444), gy(pred.size(), 0x4444);
        for (int sb = 0; sb < nsx * nsy; ++sb) {
            const int sx = (sb % nsx) * 4, sy = (sb / nsx) * 4;
            // The patch uses 6 of the 8 columns; its inner 4x4 starts at box[9], past one row and
            // one column of ring.
            int16_t box[6 * 8];
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 6; ++x) box[y * 8 + x] = static_cast<int16_t>(e(sb, x, y) - 8192);
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x)
                    pred[static_cast<size_t>(sy + y) * ps + sx + x] = box[(y + 1) * 8 + x + 1];
            // pred, gx and gy share stride ps, so one offset places the sub-block in all three.
            const size_t o = static_cast<size_t>(sy) * ps + sx;
            k.profGradient(box, 8, 4, 4, ps, gx.data() + o, gy.data() + o);
        }
        const int ds = w + 5;
        std::vector<int16_t> mid(static_cast<size_t>(ds) * h, 0x2222);
        std::vector<Pixel> out(static_cast<size_t>(ds) * h, 0x5a);
        // Entry 0 writes signed 16-bit intermediates and entry 1 final pixels, both from the same
        // inputs, so one reference value can check the two.
        k.profRefine[0](mid.data(), ds, pred.data(), ps, gx.data(), gy.data(), dvX, dvY, w, h, bd);
        k.profRefine[1](out.data(), ds, pred.data(), ps, gx.data(), gy.data(), dvX, dvY, w, h, bd);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Finds the patch and the position inside its ring: with w = 16, x = 6 and y = 5
                // give sb = 5, ex = 3, ey = 2.
                const int sb = (y / 4) * nsx + x / 4, ex = x % 4 + 1, ey = y % 4 + 1;
                const int64_t gH = (e(sb, ex + 1, ey) >> 6) - (e(sb, ex - 1, ey) >> 6);
                const int64_t gV = (e(sb, ex, ey + 1) >> 6) - (e(sb, ex, ey - 1) >> 6);
                const int64_t raw = gH * dvX[(y % 4) * 4 + x % 4] + gV * dvY[(y % 4) * 4 + x % 4];
                const int64_t dI = std::clamp<int64_t>(raw, -8192, 8191);
                saturated += raw != dI;
                const int64_t sb14 = e(sb, ex, ey) + dI;
                const size_t i = static_cast<size_t>(y) * ds + x;
                // The refined value is not clipped to 14 bits at this stage. It spans
                // -8192..24574, which less 8192 still fits int16_t.
                ASSERT_EQ(mid[i] + 8192, sb14) << "case " << c << " at " << x << "," << y;
                ASSERT_EQ(out[i], std::clamp<int64_t>((sb14 + (int64_t{1} << (shift1 - 1))) >> shift1, 0, maxVal))
                    << "case " << c << " at " << x << "," << y;
            }
        for (int y = 0; y < h; ++y)
            for (int x = w; x < ds; ++x) {
                ASSERT_EQ(mid[static_cast<size_t>(y) * ds + x], 0x2222) << "wrote past width";
                ASSERT_EQ(out[static_cast<size_t>(y) * ds + x], Pixel{0x5a}) << "wrote past width";
            }
    }
    // Makes sure the dI limit was really reached; otherwise the comparison would say nothing about
    // that clamp.
    EXPECT_GT(saturated, 0);
}

TEST(InterProf, EightBitAgainstStandard) { prof_against_reference<uint8_t>(8); }
TEST(InterProf, TenBitAgainstStandard) { prof_against_reference<uint16_t>(10); }

// Zero motion differences: the intermediate comes back unchanged.
TEST(InterProf, ZeroDifferencesKeepThePrediction) {
    for (int bd : {8, 10}) {
        VVCD_INTER_Kernels k;
        ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k, bd));
        Rng rng(kcheck::seed_from_env() + 1431 + bd);
        std::vector<int16_t> pred(16 * 8), gx(pred.size()), gy(pred.size()), dst(pred.size());
        for (size_t i = 0; i < pred.size(); ++i) {
            pred[i] = static_cast<int16_t>(rng.range(-8192, 8191));
            // Gradients are random within the range a real one can take, so the result depends on
            // the zero differences cancelling them.
            gx[i] = static_cast<int16_t>(rng.range(-255, 255));
            gy[i] = static_cast<int16_t>(rng.range(-255, 255));
        }
        const int16_t zero[16] = {};
        k.profRefine[0](dst.data(), 16, pred.data(), 16, gx.data(), gy.data(), zero, zero, 16, 8, bd);
        // Stride and width are both 16, so the vectors have no padding and can be compared whole.
        EXPECT_EQ(dst, pred);
    }
}

}  // namespace
