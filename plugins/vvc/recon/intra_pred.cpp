// Intra prediction of transform blocks over the per-thread context: reference
// smoothing, the regular modes with wide angles and PDPC, MIP and CCLM.
#include "intra_pred.h"

#include <cstddef>
#include <cstring>

#include "intra_tables.h"
#include "log.h"

namespace {

// Floor of the base-2 logarithm, so 12 gives 3. v must not be 0, for which __builtin_clz is
// undefined.
inline int log2i(unsigned v) { return 31 - __builtin_clz(v); }
// Limits to 0..maxVal; blends and linear models below can leave the sample range on either side.
inline int clip_sample(int v, int maxVal) { return v < 0 ? 0 : (v > maxVal ? maxVal : v); }

// |angle| by the distance d of a mode from the pure vertical (or horizontal)
// direction, 0..31, and the matching inverse angle round(16384 / angle).
constexpr int16_t kAngleByDistance[32] = {0,  1,  2,  3,  4,  6,  8,  10, 12,  14,  16,
                                          18, 20, 23, 26, 29, 32, 35, 39, 45,  51,  57,
                                          64, 73, 86, 102, 128, 171, 256, 341, 512, 1024};
// In units of 1/512 sample, which is why users add 256 and shift right by 9. Distance 5 has angle
// 6, and 16384 / 6 rounds to 2731. Entry 0 is a placeholder, since a pure direction never projects
// onto the other side.
constexpr int16_t kInvAngleByDistance[32] = {0,   16384, 8192, 5461, 4096, 2731, 2048, 1638,
                                             1365, 1170, 1024, 910,  819,  712,  630,  565,
                                             512, 468,  420,  364,  321,  287,  256,  224,
                                             191, 161,  128,  96,   64,   48,   32,   16};

// Wide-angle mapping of an angular mode by the block's shape; lower wide angles
// are numbered two above the standard's (m - 65), so that the distance below
// indexes the angle table directly.
int wide_angle_mode(int m, int W, int H) {
    // Planar and DC (0 and 1) have no direction to map, and a square block keeps its modes.
    if (m < 2 || W == H) return m;
    static const int thr[6] = {0, 6, 10, 12, 14, 15};
    const int ratio = log2i(W) > log2i(H) ? log2i(W) - log2i(H) : log2i(H) - log2i(W);
    // The threshold grows with the elongation. A 16x4 block has ratio 2 and t = 10, so modes 2..11
    // become 67..76; a 4x16 block turns modes 57..66 into -8..1.
    const int t = thr[ratio > 5 ? 5 : ratio];
    if (W > H && m < t + 2) return m + 65;
    if (H > W && m > 66 - t) return m - 65;
    return m;
}

// Signed distance from mode 18 (horizontal) or 50 (vertical). Positive values lean away from the
// corner and use one reference side alone; negative ones cross the corner and need the other side
// too. Mode 2 gives 16, mode 34 gives -16, mode 66 gives 16.
inline int mode_distance(int m) { return m < 34 ? 18 - m : m - 50; }

// Distances whose angle is 32, 64, 128, 256 or 512, that is a whole number of samples per row, so
// no interpolation is needed. Distance 0 is left out on purpose of its callers: the pure
// directions are handled separately and get no reference smoothing.
inline bool integer_slope(int d) {
    const int a = d < 0 ? -d : d;
    return a == 16 || a == 22 || a == 26 || a == 28 || a == 30;
}

// Smooths both reference parts with weights 1, 2, 1 over 4. Results go to out first and are copied
// back at the end, because each output needs its neighbours unfiltered. Covers 2 * W and 2 * H
// samples beside the corner, so W2 and H2 must be at least W and H.
template <class Pixel>
void filter_ref_line(VVCD_INTRA_Context* ctx, Pixel* out, int W, int H, int W2, int H2) {
    // r = 0 here: the corner is element 0 of both parts.
    const Pixel* above = reinterpret_cast<const Pixel*>(ctx->refLine);
    // The above part takes 1 + W + W2 places, then the left part starts. W2 is the CU's width, so
    // a transform block narrower than its CU leaves an unused gap between the two.
    const Pixel* left = above + 1 + W + W2;
    Pixel* fAbove = out;
    Pixel* fLeft = out + 1 + W + W2;
    const int corner = above[0];
    // The corner is filtered across both sides, and each part stores its own copy, so both must be
    // written.
    fAbove[0] = fLeft[0] =
        static_cast<Pixel>((left[1] + 2 * corner + above[1] + 2) >> 2);
    for (int i = 1; i < 2 * W; ++i)
        fAbove[i] = static_cast<Pixel>((above[i - 1] + 2 * above[i] + above[i + 1] + 2) >> 2);
    // The outermost sample has no neighbour further out and stays as it was.
    fAbove[2 * W] = above[2 * W];
    for (int i = 1; i < 2 * H; ++i)
        fLeft[i] = static_cast<Pixel>((left[i - 1] + 2 * left[i] + left[i + 1] + 2) >> 2);
    fLeft[2 * H] = left[2 * H];
    Pixel* ref = reinterpret_cast<Pixel*>(ctx->refLine);
    // The predictors read ctx->refLine and not the scratch line, so the smoothed samples have to
    // return there.
    std::memcpy(ref, fAbove, sizeof(Pixel) * (2 * W + 1));
    std::memcpy(ref + 1 + W + W2, fLeft, sizeof(Pixel) * (2 * H + 1));
}

// Pulls a finished planar or DC prediction towards the left and above neighbours, with weights
// that fall off with the distance from each edge. Works in place on dst.
template <class Pixel>
void pdpc_narrow(Pixel* dst, int stride, const Pixel* above, const Pixel* left, int W, int H,
                 int maxVal) {
    // Larger blocks fade more slowly. A 4x4 block has nScale 0 and column weights 32, 8, 2, 0; a
    // 4x16 block has nScale 1 and weights 32, 16, 8, 4.
    const int nScale = (log2i(W) + log2i(H) - 2) >> 2;
    for (int y = 0; y < H; ++y) {
        const int sy = (2 * y) >> nScale;
        // A shift by 32 or more is undefined for an int, and row 63 of a 4x64 block would ask for
        // 63; the weight is 0 long before that.
        const int wT = sy > 30 ? 0 : 32 >> sy;
        for (int x = 0; x < W; ++x) {
            const int sx = (2 * x) >> nScale;
            const int wL = sx > 30 ? 0 : 32 >> sx;
            Pixel& p = dst[static_cast<ptrdiff_t>(y) * stride + x];
            // Weights are in 1/64. With p = 100, left 120, above 110 and both weights 32, the sum
            // is (640 + 320 + 32) >> 6 = 15, giving 115.
            const int v = p + ((wL * (left[y] - p) + wT * (above[x] - p) + 32) >> 6);
            p = static_cast<Pixel>(clip_sample(v, maxVal));
        }
    }
}

// Predicts one block from ctx->refLine, which must already be filled for the same W, W2, r and
// sample size, since those fix where the left part begins. BDPCM and planar/DC return early; the
// angular path builds one straight reference array, projects along it, and applies PDPC at the
// end.
template <class Pixel>
void predict_block(Pixel* dst, int dstStride, VVCD_INTRA_Context* ctx, int W, int H, int W2,
                   int H2, int r, int mode, int isp, int component,
                   const VVCD_INTRA_Kernels* k, uint8_t bitDepth, int bdpcm, int bdpcmDir) {
    const int maxVal = (1 << bitDepth) - 1;
    const Pixel* abovePart = reinterpret_cast<const Pixel*>(ctx->refLine);
    const Pixel* leftPart = abovePart + r + 1 + W + W2;
    const Pixel* above = abovePart + r + 1;  // above[x]: over column x
    const Pixel* left = leftPart + r + 1;    // left[y]: beside row y
    // PDPC needs both sides to be at least 4 and the reference line directly beside the block.
    const bool pdpcAllowed = W >= 4 && H >= 4 && r == 0;

    if (bdpcm) {
        for (int y = 0; y < H; ++y) {
            // BDPCM prediction is a plain copy of the nearest neighbour along one direction, with
            // neither interpolation nor PDPC.
            Pixel* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
            for (int x = 0; x < W; ++x) d[x] = bdpcmDir == 1 ? left[y] : above[x];
        }
        return;
    }
    if (mode <= 1) {
        const VVCD_INTRA_BlockSize size{static_cast<uint16_t>(W), static_cast<uint16_t>(H)};
        const VVCD_INTRA_RefExtent ext{static_cast<int16_t>(W2), static_cast<int16_t>(H2)};
        (mode == 0 ? k->planar : k->dc)(dst, dstStride, ctx->refLine, size, ext,
                                        static_cast<unsigned>(r), bitDepth);
        if (pdpcAllowed) {
            // The kernel serves widths from 8 up; blocks 4 wide take the scalar version.
            if (W >= 8)
                k->pdpc(dst, dstStride, ctx->refLine, size, ext, 0, bitDepth);
            else
                pdpc_narrow(dst, dstStride, above, left, W, H, maxVal);
        }
        return;
    }

    // With sub-partitions the shape of the whole CU decides the mapping. A 16x16 CU split into
    // 16x4 parts keeps its mode, although a lone 16x4 block might have it remapped.
    const int m = isp ? wide_angle_mode(mode, W2, H2) : wide_angle_mode(mode, W, H);
    const int d = mode_distance(m);
    const int ad = d < 0 ? -d : d;
    const int angle = d < 0 ? -kAngleByDistance[ad] : kAngleByDistance[ad];
    const int invAngle = kInvAngleByDistance[ad];
    // Modes below 34 are predicted as vertical modes of the transposed block.
    const bool transposed = m < 34;
    // Dimensions in the predicted orientation: for a transposed block the rows run along the left
    // side, so width and height, and the main and side references, trade places.
    const int Wp = transposed ? H : W, Hp = transposed ? W : H;
    const Pixel* mainPart = transposed ? leftPart : abovePart;
    const Pixel* sidePart = transposed ? abovePart : leftPart;
    // Samples of the main reference beyond the block itself. This must equal the extension that
    // fill_ref stored: the CU's side for sub-partitions, the block's own otherwise.
    const int extLen = isp ? (transposed ? H2 : W2) : Wp;
    // Transposed prediction is built here with a fixed stride of 128 and turned into dst at the
    // end.
    Pixel tmp[128 * 64];
    Pixel* out = transposed ? tmp : dst;
    const int outStride = transposed ? 128 : dstStride;

    // Main reference: refArr[i] for i = -Hp .. ; refArr[0] is the corner.
    Pixel refStore[64 + 2 * (3 + 64 + 128) + 260];
    // Leaves 64 elements in front, so that indices down to -Hp are valid for Hp up to 64.
    Pixel* refArr = refStore + 64;
    if (angle < 0) {
        // A negative slope leads towards the corner, so the extension past the block is not needed
        // here.
        std::memcpy(refArr, mainPart, sizeof(Pixel) * (r + 2 + Wp));
        for (int kk = 1; kk <= Hp; ++kk) {
            // Continues the main reference to the left of the corner with side samples found
            // through the inverse angle. For angle -16 (inverse 1024), positions -1 and -2 take
            // side samples 2 and 4.
            int s = (kk * invAngle + 256) >> 9;
            // Keeps the projection within the side samples beside the block: with Hp = 4 and angle
            // -16, position -3 would ask for sample 6 and gets 4.
            if (s > Hp) s = Hp;
            refArr[-kk] = sidePart[s];
        }
    } else {
        const int n = r + 1 + Wp + extLen;
        std::memcpy(refArr, mainPart, sizeof(Pixel) * n);
        const int ratio = Wp / Hp > 1 ? Wp / Hp : 1;
        // Repeats the last sample past the end, because the farther reference lines and the
        // interpolation taps read beyond the n stored samples.
        for (int i = 0; i < r * ratio + 2; ++i) refArr[n + i] = refArr[n - 1];
    }

    // Pure vertical (or transposed horizontal): each row is the reference itself, starting after
    // the r + 1 corner samples.
    if (angle == 0) {
        for (int y = 0; y < Hp; ++y)
            std::memcpy(out + static_cast<ptrdiff_t>(y) * outStride, refArr + 1 + r,
                        sizeof(Pixel) * Wp);
        if (pdpcAllowed) {
            const int nScale = (log2i(W) + log2i(H) - 2) >> 2;
            // Beyond this column the weight is 0. An 8x8 block has nScale 1, so 6 columns with
            // weights 32, 16, 8, 4, 2, 1.
            const int cols = Wp < (3 << nScale) ? Wp : (3 << nScale);
            const int corner = refArr[0];
            for (int y = 0; y < Hp; ++y) {
                Pixel* o = out + static_cast<ptrdiff_t>(y) * outStride;
                // Along a pure direction PDPC adds the side's change relative to the corner, not
                // the side sample itself, so a flat side leaves the prediction unchanged.
                const int delta = sidePart[1 + y] - corner;
                for (int x = 0; x < cols; ++x)
                    o[x] = static_cast<Pixel>(clip_sample(
                        o[x] + ((delta * (32 >> ((2 * x) >> nScale)) + 32) >> 6), maxVal));
            }
        }
    } else {
        // Every row is a shifted copy of the reference. At angle 32 and r = 0, row 0 starts at
        // refArr[2] and row 1 at refArr[3]; at -32, row 0 starts at the corner and later rows run
        // into the projected part.
        if (integer_slope(d)) {
            for (int y = 0; y < Hp; ++y)
                std::memcpy(out + static_cast<ptrdiff_t>(y) * outStride,
                            refArr + 1 + r + (((y + 1 + r) * angle) >> 5), sizeof(Pixel) * Wp);
        } else if (component == 0) {
            // Mean of the two log2 sizes; it selects how far from horizontal or vertical a mode
            // must be before the smoothing filter is used.
            const int nTbS = (log2i(W) + log2i(H)) >> 1;
            const int dv = m - 50 < 0 ? 50 - m : m - 50, dh = m - 18 < 0 ? 18 - m : m - 18;
            const int minDist = dv < dh ? dv : dh;
            static const int thres[7] = {24, 24, 24, 14, 2, 0, 0};
            // A 16x16 block has nTbS 4 and threshold 2, so mode 52 keeps VVCD_INTRA_FilterC and
            // mode 53 gets VVCD_INTRA_FilterG. Sub-partitions and farther reference lines use
            // VVCD_INTRA_FilterC throughout.
            const bool smooth = !isp && r == 0 && minDist > thres[nTbS > 6 ? 6 : nTbS];
            // Positions are in 1/32 sample. The start angle * (r + 1) is that of row 0, which lies
            // r + 1 rows from the reference line, and it grows by angle per row.
            k->angularLuma(out, outStride, refArr + r, Wp, Hp, angle * (r + 1), angle,
                           smooth ? VVCD_INTRA_FilterG : VVCD_INTRA_FilterC, bitDepth);
        } else if (Wp >= 4) {
            k->angularChroma(out, outStride, refArr + r, Wp, Hp, angle * (r + 1), angle,
                             bitDepth);
        } else {
            // Chroma fewer than 4 samples wide in this orientation is interpolated here between
            // two neighbours.
            for (int y = 0; y < Hp; ++y) {
                const int pos = (y + 1 + r) * angle;
                const Pixel* p = refArr + r + (pos >> 5) + 1;
                // Stays in 0..31 for negative positions as well: pos = -6 gives pos >> 5 = -1 and
                // a fraction of 26, and -32 + 26 is -6 again.
                const int f = pos & 31;
                Pixel* o = out + static_cast<ptrdiff_t>(y) * outStride;
                for (int x = 0; x < Wp; ++x)
                    o[x] = static_cast<Pixel>(((32 - f) * p[x] + f * p[x + 1] + 16) >> 5);
            }
        }
        if (angle > 0 && pdpcAllowed) {
            // Steep angles and short blocks get less or no blending. With 16 rows and inverse
            // angle 1365, 3 * 1365 - 2 = 4093 has log2 11, so nScale is 4 - 11 + 8 = 1; with 4
            // rows it is -1 and PDPC is skipped.
            int nScale = log2i(Hp) - log2i(static_cast<unsigned>(3 * invAngle - 2)) + 8;
            if (nScale > 2) nScale = 2;
            if (nScale >= 0) {
                // Columns with a weight above 0: 3, 6 or 12 for nScale 0, 1 or 2.
                const int reach = 3 << nScale;
                const int cols = Wp < reach ? Wp : reach;
                for (int y = 0; y < Hp; ++y) {
                    Pixel* o = out + static_cast<ptrdiff_t>(y) * outStride;
                    for (int x = 0; x < cols; ++x) {
                        // The side sample hit by following the direction backwards through the
                        // pixel. With angle 32 (inverse 512), column 0 of row y uses sidePart[y +
                        // 2].
                        const int side = sidePart[1 + y + (((x + 1) * invAngle + 256) >> 9)];
                        const int w = 32 >> ((2 * x) >> nScale);
                        o[x] = static_cast<Pixel>(
                            clip_sample(o[x] + (((side - o[x]) * w + 32) >> 6), maxVal));
                    }
                }
            }
        }
    }
    // tmp holds Hp rows of Wp samples; turning it writes the W by H block to dst.
    if (transposed) k->transpose(dst, dstStride, tmp, 128, Wp, Hp, bitDepth);
}

// Prepares the matrix input of a MIP block: keeps both boundaries at full length for the later
// upsampling, averages them down to n values a side, and expresses these relative to the first.
// src and dst may be the same context, as the reference line and the MIP fields are separate.
// Returns -3 when the size does not fit sizeId.
template <class Pixel>
int mip_input(int sizeId, int W, int H, int W2, const VVCD_INTRA_Context* src,
              VVCD_INTRA_Context* dst, int transposed, uint8_t bitDepth) {
    const int ps = sizeId == 2 ? 8 : 4;
    // The matrix yields a ps by ps block; these are the factors by which it must grow. A 16x8
    // block with ps 8 has upHor 2 and upVer 1.
    const int upHor = W / ps, upVer = H / ps;
    // Later steps take log2 of these factors, so 0 or anything but a power of two is refused.
    if (upHor == 0 || upVer == 0 || (upHor & (upHor - 1)) || (upVer & (upVer - 1)))
        return vvc::logFailure("VVCD_INTRA_generate_input_for_mip", __LINE__, -3);
    dst->mipPredSize = static_cast<uint8_t>(ps);
    dst->mipUpHor = static_cast<uint8_t>(upHor);
    dst->mipUpVer = static_cast<uint8_t>(upVer);
    // MIP blocks use reference line 0.
    const Pixel* above = reinterpret_cast<const Pixel*>(src->refLine) + 1;
    // Skips the whole above part and the left part's own corner, to reach the sample beside row 0.
    const Pixel* left = reinterpret_cast<const Pixel*>(src->refLine) + 1 + W + W2 + 1;
    Pixel* top = reinterpret_cast<Pixel*>(dst->mipTop);
    Pixel* leftOut = reinterpret_cast<Pixel*>(dst->mipLeft);
    std::memcpy(top, above, sizeof(Pixel) * W);
    std::memcpy(leftOut, left, sizeof(Pixel) * H);
    // Averages per side: 2 for sizeId 0, giving 4 inputs, and 4 otherwise, giving 8.
    const int n = sizeId == 0 ? 2 : 4;
    int red[8];
    auto reduce = [n](const Pixel* side, int len, int* out) {
        const int g = len / n;
        const int lg = log2i(static_cast<unsigned>(g));
        for (int i = 0; i < n; ++i) {
            int sum = 0;
            for (int j = 0; j < g; ++j) sum += side[i * g + j];
            // With one sample per average there is nothing to round, and lg - 1 would be a
            // negative shift. Otherwise 16 samples and n = 4 give averages of 4 samples, (sum + 2)
            // >> 2.
            out[i] = g == 1 ? sum : (sum + (1 << (lg - 1))) >> lg;
        }
    };
    // The side that comes first in the input is the left one for a transposed block, so one set of
    // weights serves both orientations.
    reduce(transposed ? leftOut : top, transposed ? H : W, red);
    reduce(transposed ? top : leftOut, transposed ? W : H, red + n);
    dst->mipTopLeft = red[0];
    // The first input is the distance of the base value from mid-grey: with 8 bits and a base of
    // 100 it is 28. For sizeId 2 it is 0 and contributes nothing.
    dst->mipInput[0] =
        static_cast<int16_t>(sizeId == 2 ? 0 : (1 << (bitDepth - 1)) - red[0]);
    for (int i = 1; i < 2 * n; ++i) dst->mipInput[i] = static_cast<int16_t>(red[i] - red[0]);
    // Sizes with 4 inputs leave no stale values from an earlier block in the other 4.
    for (int i = 2 * n; i < 8; ++i) dst->mipInput[i] = 0;
    return 0;
}

// Multiplies the input that mip_input left in ctx by the mode's weights, then enlarges the small
// block by linear interpolation, first across and then down. Must follow mip_input for the same
// block, since the sizes, base value and boundaries all come from ctx.
template <class Pixel>
void mip_predict(int sizeId, int mipMode, VVCD_INTRA_Context* ctx, int W, int H, int transposed,
                 Pixel* dst, int dstStride, uint8_t bitDepth) {
    const int ps = ctx->mipPredSize, upHor = ctx->mipUpHor, upVer = ctx->mipUpVer;
    const int inSize = sizeId == 0 ? 4 : 8;
    // H.266 keeps MIP weights with a bias of 32. Passing 32 - 32 * sum as the offset cancels that
    // bias, and the remaining 32 rounds the shift by 6.
    int sum = 0;
    for (int i = 0; i < inSize; ++i) sum += ctx->mipInput[i];
    const uint8_t* weight = sizeId == 0   ? VVCD_INTRA_MipWeight0[mipMode]
                            : sizeId == 1 ? VVCD_INTRA_MipWeight1[mipMode]
                                          : VVCD_INTRA_MipWeight2[mipMode];
    Pixel* pred = reinterpret_cast<Pixel*>(ctx->mipPred);
    ctx->kernels.mipMatrix[sizeId](ctx->mipInput, weight, pred, 32 - 32 * sum, ctx->mipTopLeft,
                                   static_cast<uint8_t>(transposed), sizeId, bitDepth);
    // The matrix output already has the block's size and is copied as it is.
    if (upHor == 1 && upVer == 1) {
        for (int y = 0; y < ps; ++y)
            std::memcpy(dst + static_cast<ptrdiff_t>(y) * dstStride, pred + y * ps,
                        sizeof(Pixel) * ps);
        return;
    }
    const Pixel* left = reinterpret_cast<const Pixel*>(ctx->mipLeft);
    const void* src = pred;
    int srcStride = ps;
    // Fills the last row of each vertical group, straight in dst, so that the vertical step can
    // interpolate the rows between them. With upVer 4 these are rows 3, 7, 11 and so on.
    if (upHor >= 2) {
        const int lg = log2i(static_cast<unsigned>(upHor));
        for (int i = 0; i < ps; ++i) {
            const int row = (i + 1) * upVer - 1;
            Pixel* d = dst + static_cast<ptrdiff_t>(row) * dstStride;
            // Interpolation starts from the left neighbour of that row. With upHor 2, a neighbour
            // of 100 and a first value of 110, the two samples are 105 and 110.
            int before = left[row];
            for (int j = 0; j < ps; ++j) {
                const int s = pred[i * ps + j];
                for (int kk = 1; kk <= upHor; ++kk)
                    d[j * upHor + kk - 1] =
                        static_cast<Pixel>(((upHor - kk) * before + kk * s + upHor / 2) >> lg);
                before = s;
            }
        }
        // The vertical step now reads the rows just written; without a horizontal step it reads
        // pred directly, with stride ps.
        src = dst + static_cast<ptrdiff_t>(upVer - 1) * dstStride;
        srcStride = dstStride * upVer;
    }
    // Interpolates downwards from the above boundary. The kernel table has four entries for ps 4
    // and then those for ps 8, ordered by factor: ps 8 with upVer 4 uses entry 5.
    if (upVer >= 2)
        ctx->kernels.mipUpsample[4 * (ps == 8) + log2i(static_cast<unsigned>(upVer)) - 1](
            src, ctx->mipTop, ps, W, srcStride, dstStride, 1, upVer, dst, bitDepth);
}

// Maps each downsampled luma sample through the linear model to a chroma value. The row stride of
// 32 must match that given to the downsampling kernel in cclm_neighbours.
template <class Pixel>
void cclm_predict(const VVCD_INTRA_Context* ctx, int W, int H, Pixel* dst, int dstStride,
                  uint8_t bitDepth) {
    const int maxVal = (1 << bitDepth) - 1;
    const Pixel* ds = reinterpret_cast<const Pixel*>(ctx->cclmDsLuma);
    for (int y = 0; y < H; ++y) {
        Pixel* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        // Without a single neighbour pair there is no model, and the block becomes mid-grey (128
        // for 8 bits). The downsampled luma is not filled in that case and must not be read.
        if (ctx->cclmCount == 0) {
            for (int x = 0; x < W; ++x) d[x] = static_cast<Pixel>(1 << (bitDepth - 1));
            continue;
        }
        for (int x = 0; x < W; ++x)
            d[x] = static_cast<Pixel>(clip_sample(
                ((ctx->cclmAlpha * ds[y * 32 + x]) >> ctx->cclmShift) + ctx->cclmBeta, maxVal));
    }
}

}  // namespace

// Gives the distance between two contexts, not the total: the block handed to VVCD_INTRA_Init must
// hold count times this.
int VVCD_INTRA_BufferSize(uint32_t* size) {
    if (!size) return vvc::logFailure("VVCD_INTRA_BufferSize", __LINE__, -3);
    *size = VVCD_INTRA_CONTEXT_PITCH;
    return 0;
}

// Splits the caller's block into count contexts and stores a pointer to each. The pointers lead
// into the block, so it must outlive them and they are not to be released singly. Any kernel
// choice depends on bitDepth, fixed here.
int VVCD_INTRA_Init(void* block, VVCD_INTRA_Context** contexts, int count, uint8_t bitDepth) {
    if (!block) return vvc::logFailure("VVCD_INTRA_Init", __LINE__, -3);
    if (!contexts) return vvc::logFailure("VVCD_INTRA_Init", __LINE__, -3);
    for (int i = 0; i < count; ++i) {
        auto* ctx = reinterpret_cast<VVCD_INTRA_Context*>(static_cast<uint8_t*>(block) +
                                                          static_cast<size_t>(i) *
                                                              VVCD_INTRA_CONTEXT_PITCH);
        // Also zeroes ispCounter and ispToggle, whose starting value matters to the narrow
        // sub-partitions. It has to precede the kernel setup, which it would wipe.
        std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
        VVCD_INTRA_InitKernels(&ctx->kernels, bitDepth);
        contexts[i] = ctx;
    }
    return 0;
}

// Clears the availability of the current CTU; needed before its first block, or bits of the
// preceding CTU would pass for reconstructed samples.
int VVCD_INTRA_AvailCheckInitPerCtb(const VVCD_CtuRecord* ctu, VVCD_INTRA_Context* ctx) {
    if (!ctu) return vvc::logFailure("VVCD_INTRA_AvailCheckInitPerCtb", __LINE__, -3);
    if (!ctx) return vvc::logFailure("VVCD_INTRA_AvailCheckInitPerCtb", __LINE__, -3);
    std::memset(ctx->availBitmap, 0, sizeof(ctx->availBitmap));
    return 0;
}

namespace {

// Mask of `bits` units from unit column `col`, bit 31 the leftmost unit.
inline uint32_t unit_mask(int col, int bits) {
    // A full word is handled apart because shifting by 32 is undefined, and for the same reason
    // bits must be at least 1. Column 2 with 3 units gives 0xE0000000 >> 2 = 0x38000000.
    const uint32_t run = bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1) << (32 - bits);
    return run >> col;
}

}  // namespace

// Marks a transform block as present. Each bitmap word is one row of units: luma rows of 4x4 units
// start at word 2, chroma rows of 2x2 units at word 36, the same bases that sample_avail reads.
void VVCD_INTRA_AvailUpdateTb(VVCD_INTRA_Context* ctx, const VVCD_LumaTuEntry* tu,
                              const VVCD_ChromaTuEntry* tuC, int component) {
    if (component == 0) {
        // A partition thinner than 4 samples still marks the whole unit it lies in.
        const int rows = tu->height < 4 ? 1 : tu->height / 4;
        const uint32_t mask = unit_mask(tu->x / 4, tu->width < 4 ? 1 : tu->width / 4);
        for (int i = 0; i < rows; ++i) ctx->availBitmap[2 + tu->y / 4 + i] |= mask;
    } else {
        // A chroma block one row high does not fill a unit and marks nothing.
        if (tuC->height < 2) return;
        const int rows = tuC->height / 2;
        const uint32_t mask = unit_mask(tuC->x / 2, tuC->width < 2 ? 1 : tuC->width / 2);
        for (int i = 0; i < rows; ++i) ctx->availBitmap[36 + tuC->y / 2 + i] |= mask;
    }
}

// Marks a whole CU at once in the same bitmap rows as VVCD_INTRA_AvailUpdateTb.
void VVCD_INTRA_AvailUpdateCu(VVCD_INTRA_Context* ctx, const VVCD_CuEntry* cu,
                              const VVCD_ChromaCuEntry* cuC, int component) {
    // The kernel ORs runs of 1, 2 or a multiple of 4 words: a CU is 1, 2 or a
    // multiple of 4 units high (chroma: 2x2 units of a 4:2:0 CU).
    if (component == 0) {
        const int x4 = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::xInCtu4));
        const int y4 = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::yInCtu4));
        const int w4 = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::width4));
        const int h4 = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::height4));
        ctx->kernels.availMark(ctx->availBitmap + 2 + y4, h4, unit_mask(x4, w4));
    } else {
        const int x = static_cast<int>(VVCD_GetBits(*cuC, vvcd_chroma::xInCtuC));
        const int y = static_cast<int>(VVCD_GetBits(*cuC, vvcd_chroma::yInCtuC));
        const int w = static_cast<int>(VVCD_GetBits(*cuC, vvcd_chroma::widthC));
        const int h = static_cast<int>(VVCD_GetBits(*cuC, vvcd_chroma::heightC));
        // Half of such a height is 0, a run length the kernel does not take.
        if (h < 2) return;
        ctx->kernels.availMark(ctx->availBitmap + 36 + y / 2, h / 2,
                               unit_mask(x / 2, w < 2 ? 1 : w / 2));
    }
}

namespace {

// Whether the sample at (xs, ys) relative to the CTU's top-left has been
// reconstructed, by the availability bitmap inside the CTU and the neighbour
// CTUs' flags outside it.
bool sample_avail(const VVCD_INTRA_BlockPlace& p, const VVCD_CtuRecord* ctu,
                  const VVCD_INTRA_Context* ctx, int xs, int ys) {
    // The picture's edges are held relative to the CTU, in samples of the component, like xs and
    // ys.
    if (xs >= p.picRight || ys >= p.picBottom) return false;
    const int S = p.ctuSize;
    if (ys >= S) return false;  // the CTU row below is not decoded yet
    if (ys < 0) {
        // Samples above the CTU belong to one of three CTUs, chosen by xs: above left, above, or
        // above right.
        if (xs < 0) return ctu->aboveLeftCtuAvail;
        return xs < S ? ctu->aboveCtuAvail : ctu->aboveRightCtuAvail;
    }
    if (xs < 0) return ctu->leftCtuAvail;
    // The CTU to the right comes later in decoding order.
    if (xs >= S) return false;
    const int unit = p.component == 0 ? 4 : 2;
    const int base = p.component == 0 ? 2 : 36;
    // Bit 31 is the leftmost unit. Luma sample (20, 8) is unit column 5 of unit row 2, hence bit
    // 26 of word 4. A block inside the CTU that has not been decoded yet still has its bit at 0.
    return (ctx->availBitmap[base + ys / unit] >> (31 - xs / unit)) & 1;
}

// Gathers the reference samples of a block into ctx->refLine: the above part with the corner
// first, then the left part with a second copy of the corner. Samples are read from the picture
// around origin, the block's top-left, so the neighbours must be fully reconstructed by then.
template <class Pixel>
void fill_ref(const Pixel* origin, int stride, VVCD_INTRA_Context* ctx, int r, int flags,
              const VVCD_INTRA_BlockPlace& p, int W2, const VVCD_CtuRecord* ctu, int bitDepth) {
    Pixel* above = reinterpret_cast<Pixel*>(ctx->refLine);
    // The offset goes by W2, the CU's width, not by the extension stored. Prediction and smoothing
    // compute the same offset, so they must be given the same W2.
    Pixel* left = above + r + 1 + p.W + W2;
    const int nAbove = r + 1 + p.W + p.extW;  // corner included
    const int nLeft = r + 1 + p.H + p.extH;
    auto at = [&](int dx, int dy) { return origin[static_cast<ptrdiff_t>(dy) * stride + dx]; };
    // None of the nine probes of VVCD_INTRA_NeighbourAvail succeeded, so the whole reference is
    // mid-grey.
    if (flags == 0) {
        const Pixel mid = static_cast<Pixel>(1 << (bitDepth - 1));
        for (int k = 0; k < nAbove; ++k) above[k] = mid;
        for (int k = 0; k < nLeft; ++k) left[k] = mid;
        return;
    }
    // All nine probes succeeded, so everything is copied without single checks.
    if (flags == 511) {
        for (int k = 0; k < nAbove; ++k) above[k] = at(k - 1 - r, -1 - r);
        for (int k = 0; k < nLeft; ++k) left[k] = at(-1 - r, k - 1 - r);
        return;
    }
    // The standard's substitution: walk from the bottom of the left part up to
    // the corner and on along the above part; the first available sample
    // stands in for everything before it, every later gap repeats its
    // predecessor.
    bool any = false;
    int first = -1;  // position in the walk
    // The corner is counted once. An 8x8 block with r = 0 has 17 samples in each part and 33
    // positions, with the corner at 16.
    const int total = nLeft - 1 + nAbove;
    auto walk = [&](int i, int* dx, int* dy) {
        if (i < nLeft - 1) {
            *dx = -1 - r;
            *dy = (nLeft - 1 - i) - 1 - r;
        } else {
            *dx = (i - (nLeft - 1)) - 1 - r;
            *dy = -1 - r;
        }
    };
    auto store = [&](int i, Pixel v) {
        if (i < nLeft - 1)
            left[nLeft - 1 - i] = v;
        else {
            above[i - (nLeft - 1)] = v;
            // The left part keeps its own corner at index 0, which the walk would otherwise not
            // set.
            if (i == nLeft - 1) left[0] = v;
        }
    };
    Pixel prev = 0;
    // Availability is one value over each unit of the bitmap (4 luma, 2
    // chroma samples), whose grid the CTU's and the picture's edges follow:
    // looked up once per unit the walk enters (per sample should the
    // picture's edge fall inside a unit).
    const int unitLog2 = p.component == 0 ? 2 : 1;
    const int unitMask = (1 << unitLog2) - 1;
    // Only when both picture edges fall on the unit grid does one lookup hold for a whole unit.
    const bool perUnit = (p.picRight & unitMask) == 0 && (p.picBottom & unitMask) == 0;
    int lastUx = 0, lastUy = 0;
    bool lastOk = false, looked = false;
    for (int i = 0; i < total; ++i) {
        int dx, dy;
        walk(i, &dx, &dy);
        // Availability goes by the line the sample lies on beside the block
        // (reference lines 1 and 2 lie in the same units as line 0).
        const int xs = p.x + (dx < 0 ? -1 : dx), ys = p.y + (dy < 0 ? -1 : dy);
        const int ux = xs >> unitLog2, uy = ys >> unitLog2;  // floor for the -1 column and row
        if (!perUnit || !looked || ux != lastUx || uy != lastUy) {
            lastOk = sample_avail(p, ctu, ctx, xs, ys);
            lastUx = ux;
            lastUy = uy;
            looked = true;
        }
        const bool ok = lastOk;
        if (ok) {
            prev = at(dx, dy);
            if (!any) {
                any = true;
                first = i;
                // Everything passed so far had no predecessor to repeat and takes the first value
                // found.
                for (int j = 0; j < i; ++j) store(j, prev);
            }
            store(i, prev);
        } else if (any) {
            store(i, prev);
        }
    }
    // Possible although flags was not 0: the two probes at the CU's corners can succeed where
    // every sample on this block's own lines is missing.
    if (!any) {
        const Pixel mid = static_cast<Pixel>(1 << (bitDepth - 1));
        for (int k = 0; k < nAbove; ++k) above[k] = mid;
        for (int k = 0; k < nLeft; ++k) left[k] = mid;
    }
    (void)first;
}

}  // namespace

// Returns nine availability bits: 0 and 1 the first and last sample below left, 2 left, 3 above, 4
// and 5 the last and first above right, 6 the corner, 7 and 8 below left and above right of the
// CU. fill_ref takes shortcuts at 0 and 511, and CCLM uses bits 2 and 3. Must run before the block
// itself is marked available.
int VVCD_INTRA_NeighbourAvail(const VVCD_INTRA_BlockPlace& p, int cuX, int cuY, int cuW, int cuH,
                              const VVCD_CtuRecord* ctu, const VVCD_INTRA_Context* ctx) {
    auto av = [&](int xs, int ys) { return sample_avail(p, ctu, ctx, xs, ys) ? 1 : 0; };
    int f = 0;
    f |= av(p.x - 1, p.y + p.H) << 0;
    f |= av(p.x - 1, p.y + p.H + p.extH - 1) << 1;
    f |= av(p.x - 1, p.y) << 2;
    f |= av(p.x, p.y - 1) << 3;
    f |= av(p.x + p.W + p.extW - 1, p.y - 1) << 4;
    f |= av(p.x + p.W, p.y - 1) << 5;
    f |= av(p.x - 1, p.y - 1) << 6;
    f |= av(cuX - 1, cuY + cuH) << 7;
    f |= av(cuX + cuW, cuY - 1) << 8;
    return f;
}

// Picks the sample type by bit depth; any depth other than 8 is stored in 16 bits. origin points
// into the picture at the block and stride counts samples.
void VVCD_INTRA_FillRefSamples(const void* origin, int stride, VVCD_INTRA_Context* ctx, int r,
                               int flags, const VVCD_INTRA_BlockPlace& place, int W2,
                               const VVCD_CtuRecord* ctu, uint8_t bitDepth) {
    // The reference line keeps its previous content on this path.
    if (stride <= 0) {
        vvc::logFailure(bitDepth == 8 ? "VVCD_INTRA_fill_ref_samples_partial_avail_8bit"
                                      : "VVCD_INTRA_fill_ref_samples_partial_avail_10bit",
                        __LINE__, -3);
        return;
    }
    if (bitDepth == 8)
        fill_ref(static_cast<const uint8_t*>(origin), stride, ctx, r, flags, place, W2, ctu, 8);
    else
        fill_ref(static_cast<const uint16_t*>(origin), stride, ctx, r, flags, place, W2, ctu,
                 bitDepth);
}

// Smooths the filled reference line in place when size and mode call for it, and otherwise leaves
// it alone. filteredRefLine is scratch space and holds no result the predictors read.
void VVCD_INTRA_FilterRefSamples(const VVCD_CuEntry* cu, const VVCD_LumaTuEntry* tu,
                                 uint8_t bitDepth, VVCD_INTRA_Context* ctx,
                                 void* filteredRefLine) {
    if (VVCD_GetBits(cu->modeBits, vvcd_mode::isp) ||
        VVCD_GetBits(cu->modeBits, vvcd_mode::mrlIdx) != 0)
        return;
    const int W = tu->width, H = tu->height;
    // Leaves out 4x4, 4x8 and 8x4, the blocks of at most 32 samples; 8x8 and 4x16 pass.
    if (W / 4 + H / 4 < 4) return;
    // A CIIP block counts as planar whatever its mode field holds.
    const int mode = VVCD_GetBits(cu->flagBits, vvcd_flag::ciip)
                         ? 0
                         : static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::intraLumaMode));
    if (mode == 1) return;
    // Fractional angles are left to the interpolation filter in predict_block, which can smooth by
    // itself; smoothing here as well would blur them twice. Planar passes this test.
    if (mode >= 2 && !integer_slope(mode_distance(wide_angle_mode(mode, W, H)))) return;
    const int W2 = 4 * static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::width4));
    const int H2 = 4 * static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::height4));
    if (bitDepth == 8)
        filter_ref_line(ctx, static_cast<uint8_t*>(filteredRefLine), W, H, W2, H2);
    else
        filter_ref_line(ctx, static_cast<uint16_t*>(filteredRefLine), W, H, W2, H2);
}

// Chooses the sample type for predict_block. ctx->refLine must have been filled at the same bit
// depth, as its bytes are reinterpreted here.
void VVCD_INTRA_PredictBlock(void* dst, int dstStride, VVCD_INTRA_Context* ctx, int W, int H,
                             int W2, int H2, int r, int mode, int isp, int component,
                             const VVCD_INTRA_Kernels* kernels, uint8_t bitDepth, int bdpcm,
                             int bdpcmDir) {
    if (bitDepth == 8)
        predict_block(static_cast<uint8_t*>(dst), dstStride, ctx, W, H, W2, H2, r, mode, isp,
                      component, kernels, bitDepth, bdpcm, bdpcmDir);
    else
        predict_block(static_cast<uint16_t*>(dst), dstStride, ctx, W, H, W2, H2, r, mode, isp,
                      component, kernels, bitDepth, bdpcm, bdpcmDir);
}

// Applies the PDPC blend to a finished prediction 4 samples wide. The reference line must have
// been filled with W = 4, r = 0 and the same W2, since the left part is located from these.
void VVCD_INTRA_PdpcNarrow(void* dst, int dstStride, const VVCD_INTRA_Context* ctx, int H, int W2,
                           uint8_t bitDepth) {
    const int maxVal = (1 << bitDepth) - 1;
    if (bitDepth == 8) {
        const uint8_t* a = ctx->refLine;
        pdpc_narrow(static_cast<uint8_t*>(dst), dstStride, a + 1, a + 1 + 4 + W2 + 1, 4, H,
                    maxVal);
    } else {
        const uint16_t* a = reinterpret_cast<const uint16_t*>(ctx->refLine);
        pdpc_narrow(static_cast<uint16_t*>(dst), dstStride, a + 1, a + 1 + 4 + W2 + 1, 4, H,
                    maxVal);
    }
}

// Takes the block's size from tu and the left part's position from the CU's width, then builds the
// input for the sample type. Passes on -3 when size and sizeId do not match.
int VVCD_INTRA_generate_input_for_mip(int sizeId, const VVCD_CuEntry* cu,
                                      const VVCD_LumaTuEntry* tu, const VVCD_INTRA_Context* src,
                                      VVCD_INTRA_Context* dst, uint8_t bitDepth) {
    const int W2 = 4 * static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::width4));
    const int transposed = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::mipTransposed));
    return bitDepth == 8
               ? mip_input<uint8_t>(sizeId, tu->width, tu->height, W2, src, dst, transposed,
                                    bitDepth)
               : mip_input<uint16_t>(sizeId, tu->width, tu->height, W2, src, dst, transposed,
                                     bitDepth);
}

// Uses the input, boundaries and factors stored by VVCD_INTRA_generate_input_for_mip, which must
// have run on ctx for this block at this bit depth.
void VVCD_INTRA_MipPredictBlock(int sizeId, int mipMode, VVCD_INTRA_Context* ctx, int W, int H,
                                int transposed, void* dst, int dstStride, uint8_t bitDepth) {
    if (bitDepth == 8)
        mip_predict(sizeId, mipMode, ctx, W, H, transposed, static_cast<uint8_t*>(dst), dstStride,
                    bitDepth);
    else
        mip_predict(sizeId, mipMode, ctx, W, H, transposed, static_cast<uint16_t*>(dst), dstStride,
                    bitDepth);
}

namespace {

// Collects up to four pairs of neighbouring luma and chroma samples for the linear model, the luma
// reduced to chroma resolution, and then downsamples the block's own luma. Mode 67 uses both
// sides, 68 the left with its extension below, 69 the row above with its extension to the right.
template <class Pixel>
void cclm_neighbours(const VVCD_INTRA_BlockPlace& p, int mode, int collocated,
                     VVCD_INTRA_Context* ctx, const Pixel* luma, const Pixel* chroma,
                     int lumaStride, int chromaStride, int flags, const VVCD_CtuRecord* ctu,
                     uint8_t bitDepth) {
    const int W = p.W, H = p.H;
    const bool availL = flags & (1 << 2), availT = flags & (1 << 3);
    int numT = 0, numL = 0;
    if (mode == 67) {
        numT = availT ? W : 0;
        numL = availL ? H : 0;
    } else if (mode == 69 && availT) {
        // Available samples of the W above-right ones, of which at most H count.
        int extra = 0;
        while (extra < W && sample_avail(p, ctu, ctx, p.x + W + extra, p.y - 1)) extra += 2;
        // With W = 8, H = 4 and all 8 extra samples present, 4 count and numT is 12. The search
        // goes in steps of 2, the size of a chroma unit.
        numT = W + (extra < H ? extra : H);
    } else if (mode == 68 && availL) {
        int extra = 0;
        while (extra < H && sample_avail(p, ctu, ctx, p.x - 1, p.y + H + extra)) extra += 2;
        numL = H + (extra < W ? extra : W);
    }
    // 0 when both sides serve, each giving two pairs; 1 when one side alone has to give four.
    const int numIs4 = mode == 67 && availT && availL ? 0 : 1;
    auto picks = [&](int numSamp, int* pos) {
        if (numSamp == 0) return 0;
        // Spreads the picks evenly and starts half a step in. 12 samples on one side give start 1
        // and step 3, so 1, 4, 7, 10; two sides of 8 give 2 and 6 each.
        const int start = numSamp >> (2 + numIs4);
        const int step = (numSamp >> (1 + numIs4)) > 1 ? numSamp >> (1 + numIs4) : 1;
        // A side of only 2 samples yields 2 picks, the case VVCD_INTRA_CclmParams handles by using
        // both twice.
        const int cnt = numSamp < ((1 + numIs4) << 1) ? numSamp : (1 + numIs4) << 1;
        for (int i = 0; i < cnt; ++i) pos[i] = start + i * step;
        return cnt;
    };
    int posT[4], posL[4];
    const int cntT = picks(numT, posT), cntL = picks(numL, posL);
    ctx->cclmCount = static_cast<uint8_t>(cntT + cntL);
    // Leaves before the downsampling; cclm_predict then fills the block without luma.
    if (ctx->cclmCount == 0) return;
    auto Y = [&](int x, int y) {
        // Without a left neighbour, column 0 stands in for the columns beyond the edge that the
        // filters touch.
        if (x < 0 && !availL) x = 0;
        return static_cast<int>(luma[static_cast<ptrdiff_t>(y) * lumaStride + x]);
    };
    int n = 0;
    // Chroma column x lies over luma column 2 * x. The luma is filtered 1, 2, 1 over one row at
    // the CTU's top, 1, 2, 1 over two rows normally, and as a cross with centre weight 4 when
    // chroma is vertically collocated.
    for (int i = 0; i < cntT; ++i, ++n) {
        const int x = posT[i];
        int ds;
        if (p.y == 0)  // the CTU's first chroma row: only the luma row directly above
            ds = (Y(2 * x - 1, -1) + 2 * Y(2 * x, -1) + Y(2 * x + 1, -1) + 2) >> 2;
        else if (!collocated)
            ds = (Y(2 * x - 1, -2) + Y(2 * x - 1, -1) + 2 * Y(2 * x, -2) + 2 * Y(2 * x, -1) +
                  Y(2 * x + 1, -2) + Y(2 * x + 1, -1) + 4) >> 3;
        else
            ds = (Y(2 * x, -3) + Y(2 * x - 1, -2) + 4 * Y(2 * x, -2) + Y(2 * x + 1, -2) +
                  Y(2 * x, -1) + 4) >> 3;
        ctx->cclmLuma[n] = static_cast<uint16_t>(ds);
        ctx->cclmChroma[n] = chroma[-chromaStride + x];
    }
    // The chroma column at -1 corresponds to luma column -2, so the filters span columns -3 to -1.
    for (int i = 0; i < cntL; ++i, ++n) {
        const int y = posL[i];
        int ds;
        if (!collocated) {
            ds = (Y(-3, 2 * y) + Y(-3, 2 * y + 1) + 2 * Y(-2, 2 * y) + 2 * Y(-2, 2 * y + 1) +
                  Y(-1, 2 * y) + Y(-1, 2 * y + 1) + 4) >> 3;
        } else {
            // At the block's top the cross would reach into the row above; if that is missing, the
            // centre sample is repeated.
            const int above = y == 0 && !availT ? Y(-2, 0) : Y(-2, 2 * y - 1);
            ds = (above + Y(-3, 2 * y) + 4 * Y(-2, 2 * y) + Y(-1, 2 * y) + Y(-2, 2 * y + 1) + 4) >> 3;
        }
        ctx->cclmLuma[n] = static_cast<uint16_t>(ds);
        ctx->cclmChroma[n] = chroma[static_cast<ptrdiff_t>(y) * chromaStride - 1];
    }
    // The result has a row stride of 32 samples. The edge flags tell the kernel whether it may
    // read left of and above the block.
    ctx->kernels.cclmDownsample[collocated ? 1 : 0](luma, lumaStride, ctx->cclmDsLuma, 32, W, H,
                                                    availL, availT,
                                                    static_cast<uint8_t>(collocated), bitDepth);
}

}  // namespace

// Chooses the sample type. luma and chroma point at the same place in their planes, luma at twice
// the chroma coordinates, and the strides count samples.
void VVCD_INTRA_CclmNeighbours(const VVCD_INTRA_BlockPlace& place, int mode, int collocated,
                               VVCD_INTRA_Context* ctx, const void* luma, const void* chroma,
                               int lumaStride, int chromaStride, int flags,
                               const VVCD_CtuRecord* ctu, uint8_t bitDepth) {
    if (bitDepth == 8)
        cclm_neighbours(place, mode, collocated, ctx, static_cast<const uint8_t*>(luma),
                        static_cast<const uint8_t*>(chroma), lumaStride, chromaStride, flags, ctu,
                        bitDepth);
    else
        cclm_neighbours(place, mode, collocated, ctx, static_cast<const uint16_t*>(luma),
                        static_cast<const uint16_t*>(chroma), lumaStride, chromaStride, flags,
                        ctu, bitDepth);
}

// Derives the line chroma = ((alpha * luma) >> shift) + beta through the averages of the two
// darkest and the two brightest pairs. Needs the pairs of VVCD_INTRA_CclmNeighbours; with a count
// of 0 it must not be called, as the arrays then hold nothing for this block.
void VVCD_INTRA_CclmParams(VVCD_INTRA_Context* ctx, uint8_t bitDepth) {
    int y[4], c[4];
    if (ctx->cclmCount == 2) {
        // Two pairs are used twice: (1, 0, 1, 0).
        y[0] = y[2] = ctx->cclmLuma[1];
        y[1] = y[3] = ctx->cclmLuma[0];
        c[0] = c[2] = ctx->cclmChroma[1];
        c[1] = c[3] = ctx->cclmChroma[0];
    } else {
        for (int i = 0; i < 4; ++i) {
            y[i] = ctx->cclmLuma[i];
            c[i] = ctx->cclmChroma[i];
        }
    }
    // Four comparisons split the pairs by luma without a full sort. For luma 50, 20, 40, 30 they
    // end with 20 and 30 in mn and 40 and 50 in mx, so minY is 25 and maxY 45.
    int mn[2] = {0, 2}, mx[2] = {1, 3};
    auto swap = [](int& a, int& b) {
        const int t = a;
        a = b;
        b = t;
    };
    if (y[mn[0]] > y[mn[1]]) swap(mn[0], mn[1]);
    if (y[mx[0]] > y[mx[1]]) swap(mx[0], mx[1]);
    if (y[mn[0]] > y[mx[1]]) {
        swap(mn[0], mx[0]);
        swap(mn[1], mx[1]);
    }
    if (y[mn[1]] > y[mx[0]]) swap(mn[1], mx[0]);
    const int maxY = (y[mx[0]] + y[mx[1]] + 1) >> 1, maxC = (c[mx[0]] + c[mx[1]] + 1) >> 1;
    const int minY = (y[mn[0]] + y[mn[1]] + 1) >> 1, minC = (c[mn[0]] + c[mn[1]] + 1) >> 1;
    const int diff = maxY - minY;
    // Equal luma gives no slope, so the model is the constant minC; it also keeps 0 away from
    // log2i below.
    if (diff == 0) {
        ctx->cclmAlpha = 0;
        ctx->cclmShift = 0;
        ctx->cclmBeta = minC;
        return;
    }
    const int diffC = maxC - minC;
    int x = log2i(static_cast<unsigned>(diff));
    // Four bits of the fraction after the leading one, an index that replaces the division by a
    // table. A difference of 20 has x = 4 and normDiff 20 & 15 = 4; as it is no power of two, x
    // becomes 5.
    const int normDiff = ((diff << 4) >> x) & 15;
    x += normDiff != 0 ? 1 : 0;
    const int absC = diffC < 0 ? -diffC : diffC;
    // Number of bits of the chroma difference, 4 for 10. Shifting by it keeps the slope small, and
    // the added half rounds; with no difference the slope is 0.
    const int yy = absC > 0 ? log2i(static_cast<unsigned>(absC)) + 1 : 0;
    int a = (diffC * (VVCD_INTRA_DivSigTable[normDiff] | 8) + ((1 << yy) >> 1)) >> yy;
    int kk = 3 + x - yy;
    // A chroma change too steep for the luma change would need a shift below 1, so the slope is
    // held at 15 / 2. A luma difference of 1 with a chroma difference of 16 gives kk = 3 + 0 - 5 =
    // -2.
    if (kk < 1) {
        kk = 1;
        a = a > 0 ? 15 : (a < 0 ? -15 : 0);
    }
    ctx->cclmAlpha = a;
    ctx->cclmShift = kk;
    // Places the line through (minY, minC), with the same rounding that the prediction applies.
    ctx->cclmBeta = minC - ((a * minY) >> kk);
    (void)bitDepth;
}

// Needs the downsampled luma and the parameters of the same chroma plane, unless cclmCount is 0.
void VVCD_INTRA_CclmPredictBlock(const VVCD_INTRA_Context* ctx, int W, int H, void* dst,
                                 int dstStride, uint8_t bitDepth) {
    if (bitDepth == 8)
        cclm_predict(ctx, W, H, static_cast<uint8_t*>(dst), dstStride, bitDepth);
    else
        cclm_predict(ctx, W, H, static_cast<uint16_t*>(dst), dstStride, bitDepth);
}

// Predicts a transform block straight into the picture: component 0 is luma, 1 both chroma planes
// in one call. Availability is probed first, references gathered, then the block predicted and
// marked. Since references come from the picture, earlier blocks must be reconstructed before this
// call, and for CCLM so must the luma under the chroma block. Returns 0, -3 for a missing
// argument, -26 for a component above 1.
int VVCD_INTRA_PredictTransformBlock(VVCD_INTRA_Context* ctx, const VVCD_INTRA_Picture& pic,
                                     const VVCD_CuEntry* cu, const VVCD_ChromaCuEntry* cuC,
                                     const VVCD_LumaTuEntry* tu, const VVCD_ChromaTuEntry* tuC,
                                     const VVCD_CtuRecord* ctu, int component) {
    static const char kName[] = "VVCD_INTRA_Process";
    if (!ctx) return vvc::logFailure(kName, __LINE__, -3);
    if (!cu) return vvc::logFailure(kName, __LINE__, -3);
    if (!cuC) return vvc::logFailure(kName, __LINE__, -3);
    if (!tu) return vvc::logFailure(kName, __LINE__, -3);
    if (!tuC) return vvc::logFailure(kName, __LINE__, -3);
    if (!ctu) return vvc::logFailure(kName, __LINE__, -3);
    if (component > 1) return vvc::logFailure(kName, __LINE__, -26);
    const uint8_t bd = static_cast<uint8_t>(pic.bitDepth);
    const size_t bytes = bd > 8 ? 2 : 1;
    // CTU positions are stored in units of 4 luma samples.
    const int ctuX = static_cast<int>(ctu->ctuX4) * 4, ctuY = static_cast<int>(ctu->ctuY4) * 4;
    if (component == 0) {
        int W = tu->width;
        const int H = tu->height;
        // Sub-partitions one or two samples wide are predicted four columns at
        // a time, by the first of each group.
        if (W == 1) {
            // The first partition of width 1 predicts all 4 columns and sets the counter to 3; the
            // next three calls only count it down to 0. The calls must therefore come in order and
            // complete, or the following CU starts out of step.
            if (ctx->ispCounter > 0) {
                --ctx->ispCounter;
                return 0;
            }
            ctx->ispCounter = 3;
            W = 4;
        } else if (W == 2) {
            // The same for partitions 2 wide, where every second call has nothing left to do.
            if (ctx->ispToggle) {
                ctx->ispToggle = 0;
                return 0;
            }
            ctx->ispToggle = 1;
            W = 4;
        }
        const int isp = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::isp));
        const int W2 = 4 * static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::width4));
        const int H2 = 4 * static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::height4));
        const int r = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::mrlIdx));
        // Sub-partitions extend their reference by the CU's size, other blocks by their own. The
        // picture's edges are made relative to the CTU, as sample_avail expects.
        VVCD_INTRA_BlockPlace place{0, tu->x, tu->y, W, H, isp ? W2 : W, isp ? H2 : H,
                                    pic.ctuSize, pic.width - ctuX, pic.height - ctuY};
        const int cuX = 4 * static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::xInCtu4));
        const int cuY = 4 * static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::yInCtu4));
        const int flags = VVCD_INTRA_NeighbourAvail(place, cuX, cuY, W2, H2, ctu, ctx);
        uint8_t* dst = static_cast<uint8_t*>(pic.plane[0]) +
                       (static_cast<size_t>(ctuY + tu->y) * pic.stride[0] + ctuX + tu->x) * bytes;
        VVCD_INTRA_FillRefSamples(dst, pic.stride[0], ctx, r, flags, place, W2, ctu, bd);
        const bool mip = VVCD_GetBits(cu->modeBits, vvcd_mode::mip);
        if (mip) {
            // 4x4 is 0; 4xN, Nx4 and 8x8 are 1; all larger blocks are 2.
            const int sizeId = (W == 4 && H == 4) ? 0 : (W == 4 || H == 4 || (W == 8 && H == 8)) ? 1 : 2;
            // Carries the possibly widened W, as the input step takes its size from the transform
            // entry.
            VVCD_LumaTuEntry shaped = *tu;
            shaped.width = static_cast<uint8_t>(W);
            VVCD_INTRA_generate_input_for_mip(sizeId, cu, &shaped, ctx, ctx, bd);
            VVCD_INTRA_MipPredictBlock(
                sizeId, static_cast<int>(VVCD_GetBits(cu->flagBits, vvcd_flag::mipMode)), ctx, W, H,
                static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::mipTransposed)), dst,
                pic.stride[0], bd);
        } else {
            // Has to stand between filling and predicting: it rewrites the reference line that the
            // prediction reads.
            if (!isp) VVCD_INTRA_FilterRefSamples(cu, tu, bd, ctx, ctx->filteredRefLine);
            VVCD_INTRA_PredictBlock(
                dst, pic.stride[0], ctx, W, H, W2, H2, r,
                static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::intraLumaMode)), isp, 0,
                &ctx->kernels, bd, static_cast<int>(VVCD_GetBits(cu->flagBits, vvcd_flag::bdpcm)),
                static_cast<int>(VVCD_GetBits(cu->flagBits, vvcd_flag::bdpcmDir)));
        }
        // Marked after its own prediction, so that the probes above did not see the block itself,
        // and with the widened W, so that all predicted columns count.
        VVCD_LumaTuEntry marked = *tu;
        marked.width = static_cast<uint8_t>(W);
        VVCD_INTRA_AvailUpdateTb(ctx, &marked, tuC, 0);
        return 0;
    }
    const int W = tuC->width, H = tuC->height;
    const int cuX = static_cast<int>(VVCD_GetBits(*cuC, vvcd_chroma::xInCtuC));
    const int cuY = static_cast<int>(VVCD_GetBits(*cuC, vvcd_chroma::yInCtuC));
    const int cuW = static_cast<int>(VVCD_GetBits(*cuC, vvcd_chroma::widthC));
    const int cuH = static_cast<int>(VVCD_GetBits(*cuC, vvcd_chroma::heightC));
    VVCD_INTRA_BlockPlace place{1, tuC->x, tuC->y, W, H, W, H, pic.ctuSize / 2,
                                (pic.width - ctuX) / 2, (pic.height - ctuY) / 2};
    // One set of flags serves both chroma planes, whose blocks share place and size.
    const int flags = VVCD_INTRA_NeighbourAvail(place, cuX, cuY, cuW, cuH, ctu, ctx);
    const bool cclm = VVCD_GetBits(*cuC, vvcd_chroma::cclm);
    const int cx = ctuX / 2 + tuC->x, cy = ctuY / 2 + tuC->y;
    for (int c = 1; c <= 2; ++c) {
        uint8_t* dst = static_cast<uint8_t*>(pic.plane[c]) +
                       (static_cast<size_t>(cy) * pic.stride[c] + cx) * bytes;
        if (cclm) {
            // The luma at twice the chroma coordinates, read from the picture as reconstructed so
            // far.
            const uint8_t* luma = static_cast<const uint8_t*>(pic.plane[0]) +
                                  (static_cast<size_t>(2 * cy) * pic.stride[0] + 2 * cx) * bytes;
            VVCD_INTRA_CclmNeighbours(place,
                                      67 + static_cast<int>(VVCD_GetBits(*cuC, vvcd_chroma::cclmIdx)),
                                      pic.chromaVerticalCollocated, ctx, luma, dst, pic.stride[0],
                                      pic.stride[c], flags, ctu, bd);
            // No pairs means no parameters; the prediction then fills with mid-grey by itself.
            if (ctx->cclmCount) VVCD_INTRA_CclmParams(ctx, bd);
            VVCD_INTRA_CclmPredictBlock(ctx, W, H, dst, pic.stride[c], bd);
        } else {
            // cuW places the left part and must be the same value here and in the prediction call.
            // Chroma references are not smoothed.
            VVCD_INTRA_FillRefSamples(dst, pic.stride[c], ctx, 0, flags, place, cuW, ctu, bd);
            VVCD_INTRA_PredictBlock(
                dst, pic.stride[c], ctx, W, H, cuW, cuH, 0,
                static_cast<int>(VVCD_GetBits(*cuC, vvcd_chroma::intraChromaMode)), 0, 1,
                &ctx->kernels, bd, static_cast<int>(VVCD_GetBits(*cuC, vvcd_chroma::bdpcmC)),
                static_cast<int>(VVCD_GetBits(*cuC, vvcd_chroma::bdpcmDirC)));
        }
    }
    // Only after both planes, as the second one still relies on the same state as the first.
    VVCD_INTRA_AvailUpdateTb(ctx, tu, tuC, 1);
    return 0;
}

// Copies a reconstructed CU from the picture into the buffers that intra block copy reads. These
// are circular: a luma buffer holds 32768 samples, so a CTU of 128 gives 256 by 128, and chroma
// has half of each dimension. Run it once the CU's samples are final for this purpose, since later
// changes to the picture do not reach the copy.
void VVCD_INTRA_CopyToIbcBuffers(const VVCD_INTRA_Picture& pic, void* const ibc[3],
                                 const VVCD_CtuRecord* ctu, const VVCD_CuEntry* cu,
                                 const VVCD_ChromaCuEntry* cuC, int component) {
    const size_t bytes = pic.bitDepth > 8 ? 2 : 1;
    const int S = pic.ctuSize;
    const int ctuX = static_cast<int>(ctu->ctuX4) * 4, ctuY = static_cast<int>(ctu->ctuY4) * 4;
    auto copy = [&](int plane, int x, int y, int w, int h, int bufW, int bufH) {
        const uint8_t* src = static_cast<const uint8_t*>(pic.plane[plane]);
        uint8_t* dst = static_cast<uint8_t*>(ibc[plane]);
        // The row wraps one by one, the column only at its start: a CU stays within its CTU and
        // the buffer is a whole number of CTUs wide, so no row crosses the seam. With a CTU of
        // 128, position (300, 130) lands at (44, 2).
        for (int row = 0; row < h; ++row)
            std::memcpy(dst + (static_cast<size_t>((y + row) % bufH) * bufW + x % bufW) * bytes,
                        src + (static_cast<size_t>(y + row) * pic.stride[plane] + x) * bytes,
                        static_cast<size_t>(w) * bytes);
    };
    if (component == 0) {
        const int x = ctuX + 4 * static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::xInCtu4));
        const int y = ctuY + 4 * static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::yInCtu4));
        const int w = 4 * static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::width4));
        const int h = 4 * static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::height4));
        copy(0, x, y, w, h, 32768 / S, S);
        return;
    }
    const int x = ctuX / 2 + static_cast<int>(VVCD_GetBits(*cuC, vvcd_chroma::xInCtuC));
    const int y = ctuY / 2 + static_cast<int>(VVCD_GetBits(*cuC, vvcd_chroma::yInCtuC));
    const int w = static_cast<int>(VVCD_GetBits(*cuC, vvcd_chroma::widthC));
    const int h = static_cast<int>(VVCD_GetBits(*cuC, vvcd_chroma::heightC));
    for (int c = 1; c <= 2; ++c) copy(c, x, y, w, h, 32768 / S / 2, S / 2);
}
