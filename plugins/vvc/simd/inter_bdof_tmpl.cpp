// BDOF and PROF kernels of one bit depth (compiled once per depth, see
// kernel_bitdepth.h). Inputs are prediction intermediates (value - 8192);
// the 8192 offset is a multiple of 64, so gradients and differences of shifted
// intermediates equal those of the 14-bit predictions.
//
// The values a vectorised twin holds in 16-bit lanes wrap modulo 2^16 here
// too (s16 below): products of gradients and offsets and their sums, the
// six-row column sums of the correlation terms and P0 + P1. For predictions
// of real samples none of them leaves the 16-bit range; the wrap only makes
// every twin agree on arbitrary inputs.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "inter_kernels_internal.h"
#include "kernel_bitdepth.h"
#include "orvia_common/cpu_level.h"

namespace {

inline int32_t s16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
inline int sign_of(int v) { return (v > 0) - (v < 0); }
inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

// Gradients of a block of width W at 8-bit precision; src and the planes at
// the area's top-left (block position (-1, -1)).
template <int W>
ORVIA_CLONES_AVX2 void bdof_gradient(const int16_t* src, int srcStride, int /*areaWidth*/, int areaHeight,
                   int gradStride, int16_t* gradX, int16_t* gradY) {
#if VVCD_BITDEPTH == 8
    const int h = (W == 8 ? 18 : areaHeight) - 2;
#else
    const int h = areaHeight - 2;
#endif
    for (int y = 1; y <= h; ++y) {
        const int16_t* p = src + static_cast<ptrdiff_t>(y) * srcStride;
        int16_t* gx = gradX + static_cast<ptrdiff_t>(y) * gradStride;
        int16_t* gy = gradY + static_cast<ptrdiff_t>(y) * gradStride;
        for (int x = 1; x <= W; ++x) {
            gx[x] = static_cast<int16_t>((p[x + 1] >> 6) - (p[x - 1] >> 6));
            gy[x] = static_cast<int16_t>((p[x + srcStride] >> 6) - (p[x - srcStride] >> 6));
        }
        gx[0] = gx[1];
        gy[0] = gy[1];
        gx[W + 1] = gx[W];
        gy[W + 1] = gy[W];
    }
#if VVCD_BITDEPTH == 8
    // The byte path's sums read the ring rows; the 16-bit path's never do.
    for (int x = 0; x < W + 2; ++x) {
        gradX[x] = gradX[gradStride + x];
        gradY[x] = gradY[gradStride + x];
        gradX[static_cast<ptrdiff_t>(h + 1) * gradStride + x] = gradX[static_cast<ptrdiff_t>(h) * gradStride + x];
        gradY[static_cast<ptrdiff_t>(h + 1) * gradStride + x] = gradY[static_cast<ptrdiff_t>(h) * gradStride + x];
    }
#endif
}

// PROF gradients of one 4x4 sub-block; src at the top-left of its 6x6 ring.
void prof_gradient(const int16_t* src, int srcStride, int /*four*/, int /*four*/, int gradStride,
                   int16_t* gradX, int16_t* gradY) {
    for (int y = 0; y < 4; ++y) {
        const int16_t* p = src + static_cast<ptrdiff_t>(y + 1) * srcStride + 1;
        for (int x = 0; x < 4; ++x) {
            gradX[y * gradStride + x] = static_cast<int16_t>((p[x + 1] >> 6) - (p[x - 1] >> 6));
            gradY[y * gradStride + x] =
                static_cast<int16_t>((p[x + srcStride] >> 6) - (p[x - srcStride] >> 6));
        }
    }
}

// The five correlation terms of one position.
struct Terms {
    int gx2, gy2, gxdi, gydi, gxgy;
};

inline Terms terms_at(const int16_t* p0, const int16_t* p1, const int16_t* gx0,
                      const int16_t* gx1, const int16_t* gy0, const int16_t* gy1, ptrdiff_t pi,
                      ptrdiff_t gi) {
    const int tH = (gx0[gi] + gx1[gi]) >> 1, tV = (gy0[gi] + gy1[gi]) >> 1;
    const int diff = (p1[pi] >> 4) - (p0[pi] >> 4);
    const int sH = sign_of(tH), sV = sign_of(tV);
    return {tH < 0 ? -tH : tH, tV < 0 ? -tV : tV, sH * diff, sV * diff, sV * tH};
}

// Adds one six-row column (16-bit column sums) to the window totals.
struct Column {
    int32_t gx2 = 0, gy2 = 0, gxdi = 0, gydi = 0, gxgy = 0;
    void add(const Terms& t) {
        gx2 = s16(gx2 + t.gx2);
        gy2 = s16(gy2 + t.gy2);
        gxdi = s16(gxdi + t.gxdi);
        gydi = s16(gydi + t.gydi);
        gxgy = s16(gxgy + t.gxgy);
    }
};

#if VVCD_BITDEPTH == 8
// Sums of one 4x4 sub-block over its 6x6 window; every pointer at the
// window's top-left (the caller has made the rings copies of the nearest
// inside values).
void bdof_sums_one(const int16_t* pred0, const int16_t* pred1, const int16_t* gradX0,
                   const int16_t* gradX1, const int16_t* gradY0, const int16_t* gradY1,
                   int predStride, int gradStride, int32_t* sGx2, int32_t* sGy2, int32_t* sGxdI,
                   int32_t* sGydI, int32_t* sGxGy, int /*ignored*/) {
    int32_t t[5] = {0, 0, 0, 0, 0};
    for (int x = 0; x < 6; ++x) {
        Column c;
        for (int y = 0; y < 6; ++y)
            c.add(terms_at(pred0, pred1, gradX0, gradX1, gradY0, gradY1,
                           static_cast<ptrdiff_t>(y) * predStride + x,
                           static_cast<ptrdiff_t>(y) * gradStride + x));
        t[0] += c.gx2;
        t[1] += c.gy2;
        t[2] += c.gxdi;
        t[3] += c.gydi;
        t[4] += c.gxgy;
    }
    *sGx2 = t[0];
    *sGy2 = t[1];
    *sGxdI = t[2];
    *sGydI = t[3];
    *sGxGy = t[4];
}
#else
// Sums of every 4x4 sub-block of the block; pointers at the area's top-left.
// Window positions on the ring take the terms of the nearest inside position.
// Per row of sub-blocks, the six-row column sums of every column are formed
// once (each 16-bit wrapped like the twins'; the wrap of a sum equals the
// wrap of the running sum) and each window adds six of them.
ORVIA_CLONES_AVX2 void bdof_sums_block(const int16_t* pred0, const int16_t* pred1, const int16_t* gradX0,
                     const int16_t* gradX1, const int16_t* gradY0, const int16_t* gradY1,
                     int predStride, int gradStride, int32_t* sGx2, int32_t* sGy2,
                     int32_t* sGxdI, int32_t* sGydI, int32_t* sGxGy, int areaHeight) {
    constexpr int kMaxW = 128;
    const int w = gradStride - 2 < kMaxW ? gradStride - 2 : kMaxW, h = areaHeight - 2;
    int32_t col[5][kMaxW];
    int i = 0;
    for (int sy = 0; sy < h; sy += 4) {
        for (int k = 0; k < 5; ++k)
            for (int x = 0; x < w; ++x) col[k][x] = 0;
        for (int y = sy - 1; y <= sy + 4; ++y) {
            const int cy = clip3(0, h - 1, y) + 1;
            const ptrdiff_t pr = static_cast<ptrdiff_t>(cy) * predStride + 1;
            const ptrdiff_t gr = static_cast<ptrdiff_t>(cy) * gradStride + 1;
            for (int x = 0; x < w; ++x) {
                const Terms t = terms_at(pred0, pred1, gradX0, gradX1, gradY0, gradY1, pr + x, gr + x);
                col[0][x] += t.gx2;
                col[1][x] += t.gy2;
                col[2][x] += t.gxdi;
                col[3][x] += t.gydi;
                col[4][x] += t.gxgy;
            }
        }
        for (int k = 0; k < 5; ++k)
            for (int x = 0; x < w; ++x) col[k][x] = s16(col[k][x]);
        for (int sx = 0; sx < w; sx += 4, ++i) {
            int32_t t[5] = {0, 0, 0, 0, 0};
            for (int x = sx - 1; x <= sx + 4; ++x) {
                const int cx = clip3(0, w - 1, x);
                for (int k = 0; k < 5; ++k) t[k] += col[k][cx];
            }
            sGx2[i] = t[0];
            sGy2[i] = t[1];
            sGxdI[i] = t[2];
            sGydI[i] = t[3];
            sGxGy[i] = t[4];
        }
    }
}
#endif

inline int floor_log2(int32_t v) {
    return 31 - __builtin_clz(static_cast<uint32_t>(v));
}

// Motion offsets of `count` sub-blocks, in groups of four like the vector
// twins (the arrays hold count rounded up to a multiple of four). Products
// and shifts in 32-bit two's complement.
void bdof_motion(int count, const int32_t* sGx2, const int32_t* sGy2, const int32_t* sGxdI,
                 const int32_t* sGydI, const int32_t* sGxGy, int16_t* vx, int16_t* vy) {
    const int n = (count + 3) & ~3;
    for (int i = 0; i < n; ++i) {
        int x = 0, y = 0;
        if (sGx2[i] != 0) {
            const int32_t num = static_cast<int32_t>(static_cast<uint32_t>(sGxdI[i]) << 2);
            x = clip3(-15, 15, num >> floor_log2(sGx2[i]));
        }
        if (sGy2[i] != 0) {
            const uint32_t ux = static_cast<uint32_t>(x);
            const uint32_t hi = static_cast<uint32_t>(sGxGy[i] >> 12), lo = static_cast<uint32_t>(sGxGy[i] & 4095);
            const int32_t cross = static_cast<int32_t>(((ux * hi) << 12) + ux * lo) >> 1;
            const int32_t num = static_cast<int32_t>((static_cast<uint32_t>(sGydI[i]) << 2) -
                                                     static_cast<uint32_t>(cross));
            y = clip3(-15, 15, num >> floor_log2(sGy2[i]));
        }
        vx[i] = static_cast<int16_t>(x);
        vy[i] = static_cast<int16_t>(y);
    }
}

// BDOF output of a W x H block; predictions at row stride gradStride + 2.
template <int W, int H>
ORVIA_CLONES_AVX2 void bdof_block(const int16_t* pred0, const int16_t* pred1, void* dstv, int dstStride,
                int gradStride, const int16_t* vx, const int16_t* vy, const int16_t* gradX0,
                const int16_t* gradX1, const int16_t* gradY0, const int16_t* gradY1,
                int bitDepth) {
    const int maxVal = vvcd_max_sample(bitDepth);
    const int predStride = gradStride + 2;
    // Each 4x4 subblock's motion spread over its columns (once per row of
    // subblocks, before its four sample rows), and each row formed in a local
    // array before it goes out: the column loop then reads and writes only
    // contiguous arrays that cannot overlap, and vectorises.
    int16_t vxc[W], vyc[W];
    pixel row[W];
    for (int sy = 0; sy < H; sy += 4) {
        for (int x = 0; x < W; ++x) {
            vxc[x] = vx[(sy >> 2) * (W / 4) + (x >> 2)];
            vyc[x] = vy[(sy >> 2) * (W / 4) + (x >> 2)];
        }
        for (int y = sy; y < sy + 4; ++y) {
            const ptrdiff_t pr = static_cast<ptrdiff_t>(y) * predStride, gr = static_cast<ptrdiff_t>(y) * gradStride;
            for (int x = 0; x < W; ++x) {
                const int32_t dgx = s16(gradX0[gr + x] - gradX1[gr + x]);
                const int32_t dgy = s16(gradY0[gr + x] - gradY1[gr + x]);
                const int32_t b = s16(s16(vxc[x] * dgx) + s16(vyc[x] * dgy));
                const int32_t sum = s16(pred0[pr + x] + pred1[pr + x]);
#if VVCD_BITDEPTH == 8
                const int32_t v = (s16(sum + b) + 16448) >> 7;
#else
                const int32_t v = (sum + b + 16400) >> 5;
#endif
                row[x] = static_cast<pixel>(vvcd_clip_sample(v, maxVal));
            }
            std::memcpy(static_cast<pixel*>(dstv) + static_cast<ptrdiff_t>(y) * dstStride, row, sizeof(row));
        }
    }
}

inline int32_t prof_delta(const int16_t* gradX, const int16_t* gradY, ptrdiff_t i,
                          const int16_t* dvX, const int16_t* dvY, int t) {
    return clip3(-8192, 8191, s16(s16(gradX[i] * dvX[t]) + s16(gradY[i] * dvY[t])));
}

// PROF into the prediction intermediate.
void prof_refine_mid(void* dstv, int dstStride, const int16_t* pred, int predStride,
                     const int16_t* gradX, const int16_t* gradY, const int16_t* dvX,
                     const int16_t* dvY, int width, int height, int /*bitDepth*/) {
    for (int y = 0; y < height; ++y) {
        int16_t* d = static_cast<int16_t*>(dstv) + static_cast<ptrdiff_t>(y) * dstStride;
        const ptrdiff_t r = static_cast<ptrdiff_t>(y) * predStride;
        for (int x = 0; x < width; ++x) {
            const int t = (y & 3) * 4 + (x & 3);
            d[x] = static_cast<int16_t>(pred[r + x] + prof_delta(gradX, gradY, r + x, dvX, dvY, t));
        }
    }
}

// PROF of a final uni-prediction into picture samples.
void prof_refine_out(void* dstv, int dstStride, const int16_t* pred, int predStride,
                     const int16_t* gradX, const int16_t* gradY, const int16_t* dvX,
                     const int16_t* dvY, int width, int height, int bitDepth) {
    const int maxVal = vvcd_max_sample(bitDepth);
#if VVCD_BITDEPTH == 8
    const int d = 6;
#else
    const int d = 14 - (bitDepth & 0xff);
#endif
    const int32_t offset = (1 << (d - 1)) + 8192;
    for (int y = 0; y < height; ++y) {
        pixel* o = static_cast<pixel*>(dstv) + static_cast<ptrdiff_t>(y) * dstStride;
        const ptrdiff_t r = static_cast<ptrdiff_t>(y) * predStride;
        for (int x = 0; x < width; ++x) {
            const int t = (y & 3) * 4 + (x & 3);
            const int32_t v = (pred[r + x] + prof_delta(gradX, gradY, r + x, dvX, dvY, t) + offset) >> d;
            o[x] = static_cast<pixel>(vvcd_clip_sample(v, maxVal));
        }
    }
}

}  // namespace

void VVCD_BD_FN(VVCD_INTER_FillBdofKernels)(VVCD_INTER_Kernels* k) {
    // The cloned kernels through ORVIA_CLONE_AVX2, so that a level cap
    // (ORVIA_CPU_LEVEL) reaches them.
    k->bdofGradient16 = ORVIA_CLONE_AVX2(bdof_gradient<16>);
    k->profGradient = prof_gradient;
    k->bdofGradient8 = ORVIA_CLONE_AVX2(bdof_gradient<8>);
    k->bdofBlock[0] = ORVIA_CLONE_AVX2(bdof_block<8, 8>);
    k->bdofBlock[1] = ORVIA_CLONE_AVX2(bdof_block<8, 16>);
    k->bdofBlock[2] = ORVIA_CLONE_AVX2(bdof_block<16, 8>);
    k->bdofBlock[3] = ORVIA_CLONE_AVX2(bdof_block<16, 16>);
    k->bdofMotion = bdof_motion;
    k->profRefine[0] = prof_refine_mid;
    k->profRefine[1] = prof_refine_out;
#if VVCD_BITDEPTH == 8
    k->bdofSums[1] = bdof_sums_one;
#else
    k->bdofSums[0] = ORVIA_CLONE_AVX2(bdof_sums_block);
#endif
}
