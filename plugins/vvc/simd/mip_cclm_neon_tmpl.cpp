// NEON forms of the MIP matrix product and vertical upsampling and of the
// CCLM luma downsampling, of one bit depth (compiled once per depth, see
// kernel_bitdepth.h and kernel_neon.h).
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "itx_kernels_internal.h"
#include "kernel_bitdepth.h"
#include "kernel_neon.h"
#include "kernel_neon_lanes.h"

namespace {

// Even and odd samples of 16 consecutive ones.
inline uint16x8x2_t load_pairs8(const pixel* p) {
#if VVCD_BITDEPTH == 8
    const uint8x8x2_t v = vld2_u8(p);
    uint16x8x2_t r;
    r.val[0] = widen(v.val[0]);
    r.val[1] = widen(v.val[1]);
    return r;
#else
    return vld2q_u16(p);
#endif
}

// MIP product: one weight row (8 bytes) per output, multiplied lane-wise with
// the input (products and sums in 32-bit lanes, exact), four outputs' sums
// formed by pairwise additions. Size class 0 has rows of 4 weights: two
// outputs per 8-byte load.
inline int32x4_t row_products(const uint8_t* w, int16x8_t in) {
    const int16x8_t wv = vreinterpretq_s16_u16(widen(vld1_u8(w)));
    return vaddq_s32(vmull_s16(vget_low_s16(wv), vget_low_s16(in)),
                     vmull_s16(vget_high_s16(wv), vget_high_s16(in)));
}
inline int32x4_t sum4(int32x4_t a, int32x4_t b, int32x4_t c, int32x4_t d) {
    return vpaddq_s32(vpaddq_s32(a, b), vpaddq_s32(c, d));
}

template <int SizeId>
void mip_matrix_neon(const int16_t* input, const uint8_t* weight, void* outv, int32_t oW,
                     int32_t pTemp0, uint8_t transposed, int, uint8_t bitDepth) {
    constexpr int predSize = SizeId == 2 ? 8 : 4;
    constexpr int n = predSize * predSize;
    pixel* out = static_cast<pixel*>(outv);
    const int32x4_t vOW = vdupq_n_s32(oW), vP = vdupq_n_s32(pTemp0);
    const uint16x4_t vMax = vdup_n_u16(static_cast<uint16_t>(vvcd_max_sample(bitDepth)));
    // Size class 0 reads its four inputs only.
    const int16x8_t in = SizeId == 0 ? vcombine_s16(vld1_s16(input), vdup_n_s16(0)) : vld1q_s16(input);
    alignas(16) uint16_t block[64];
    for (int j = 0; j < n; j += 4) {
        int32x4_t s;
        if (SizeId == 0) {
            // Rows j, j + 1 in one load, rows j + 2, j + 3 in the next; each
            // half's products belong to one row.
            const int16x8_t wa = vreinterpretq_s16_u16(widen(vld1_u8(weight + j * 4)));
            const int16x8_t wb = vreinterpretq_s16_u16(widen(vld1_u8(weight + j * 4 + 8)));
            const int16x4_t x = vget_low_s16(in);
            s = sum4(vmull_s16(vget_low_s16(wa), x), vmull_s16(vget_high_s16(wa), x),
                     vmull_s16(vget_low_s16(wb), x), vmull_s16(vget_high_s16(wb), x));
        } else {
            const uint8_t* w = weight + j * 8;
            s = sum4(row_products(w, in), row_products(w + 8, in), row_products(w + 16, in),
                     row_products(w + 24, in));
        }
        // pTemp0 + ((s + oW) >> 6), clipped by saturation and the maximum.
        const int32x4_t v = vaddq_s32(vP, vshrq_n_s32(vaddq_s32(s, vOW), 6));
        vst1_u16(block + j, vmin_u16(vqmovun_s32(v), vMax));
    }
    for (int y = 0; y < predSize; ++y)
        for (int x = 0; x < predSize; ++x)
            out[y * predSize + x] =
                static_cast<pixel>(transposed ? block[x * predSize + y] : block[y * predSize + x]);
}

// CCLM, six taps: (l0 + l1 + 2 c0 + 2 c1 + r0 + r1 + 4) >> 3 with l the
// samples left of the even columns (the first column's own sample when the
// left column is not available); at most 8 x 1023 + 4, in 16-bit lanes.
// Eight outputs per step; blocks narrower than eight sample by sample.
void cclm_downsample_6tap_neon(const void* lumav, int lumaStride, void* dstv, int dstStride,
                               int width, int height, uint8_t leftAvail, uint8_t, uint8_t,
                               uint8_t) {
    const pixel* luma = static_cast<const pixel*>(lumav);
    pixel* dst = static_cast<pixel*>(dstv);
    for (int y = 0; y < height; ++y) {
        const pixel* r0 = luma + static_cast<ptrdiff_t>(2 * y) * lumaStride;
        const pixel* r1 = r0 + lumaStride;
        pixel* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        if (width < 8) {
            for (int x = 0; x < width; ++x) {
                const int l = (x == 0 && !leftAvail) ? 0 : 2 * x - 1;
                d[x] = static_cast<pixel>((r0[l] + r1[l] + 2 * r0[2 * x] + 2 * r1[2 * x] +
                                           r0[2 * x + 1] + r1[2 * x + 1] + 4) >> 3);
            }
            continue;
        }
        for (int x = 0; x < width; x += 8) {
            const uint16x8x2_t a = load_pairs8(r0 + 2 * x), b = load_pairs8(r1 + 2 * x);
            const int l = (x == 0 && !leftAvail) ? 0 : 2 * x - 1;
            const uint16x8_t la = vextq_u16(vdupq_n_u16(r0[l]), a.val[1], 7);
            const uint16x8_t lb = vextq_u16(vdupq_n_u16(r1[l]), b.val[1], 7);
            uint16x8_t s = vaddq_u16(vaddq_u16(la, lb), vaddq_u16(a.val[1], b.val[1]));
            s = vaddq_u16(s, vshlq_n_u16(vaddq_u16(a.val[0], b.val[0]), 1));
            store8(d + x, vrshrq_n_u16(s, 3));
        }
    }
}

// CCLM, five taps: (above + left + 4 c + right + below + 4) >> 3, the row
// above replaced by the row itself in the first output row when the top is
// not available, the left sample as for six taps.
void cclm_downsample_5tap_neon(const void* lumav, int lumaStride, void* dstv, int dstStride,
                               int width, int height, uint8_t leftAvail, uint8_t topAvail, uint8_t,
                               uint8_t) {
    const pixel* luma = static_cast<const pixel*>(lumav);
    pixel* dst = static_cast<pixel*>(dstv);
    for (int y = 0; y < height; ++y) {
        const pixel* r = luma + static_cast<ptrdiff_t>(2 * y) * lumaStride;
        const pixel* above = (y == 0 && !topAvail) ? r : r - lumaStride;
        const pixel* below = r + lumaStride;
        pixel* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        if (width < 8) {
            for (int x = 0; x < width; ++x) {
                const int l = (x == 0 && !leftAvail) ? 0 : 2 * x - 1;
                d[x] = static_cast<pixel>((above[2 * x] + r[l] + 4 * r[2 * x] + r[2 * x + 1] +
                                           below[2 * x] + 4) >> 3);
            }
            continue;
        }
        for (int x = 0; x < width; x += 8) {
            const uint16x8x2_t c = load_pairs8(r + 2 * x);
            const uint16x8_t up = load_pairs8(above + 2 * x).val[0];
            const uint16x8_t down = load_pairs8(below + 2 * x).val[0];
            const int l = (x == 0 && !leftAvail) ? 0 : 2 * x - 1;
            const uint16x8_t left = vextq_u16(vdupq_n_u16(r[l]), c.val[1], 7);
            uint16x8_t s = vaddq_u16(vaddq_u16(up, down), vaddq_u16(left, c.val[1]));
            s = vaddq_u16(s, vshlq_n_u16(c.val[0], 2));
            store8(d + x, vrshrq_n_u16(s, 3));
        }
    }
}

// Vertical upsampling: row i x factor + k - 1 is ((factor - k) above + k below
// + factor / 2) >> log2(factor), at most 16 x 1023 + 8 in 16-bit lanes.
// Rows in the same order as the portable kernel, so that a source holding
// the destination's own rows is read before it is rewritten (with its own
// value).
template <int Log2Factor>
void mip_upsample_neon(const void* srcv, const void* topv, int predSize, int blockW, int srcStride,
                       int dstStride, int, int, void* dstv, uint8_t) {
    constexpr int factor = 1 << Log2Factor;
    const pixel* src = static_cast<const pixel*>(srcv);
    const pixel* top = static_cast<const pixel*>(topv);
    pixel* dst = static_cast<pixel*>(dstv);
    for (int i = 0; i < predSize; ++i) {
        const pixel* above = i == 0 ? top : src + static_cast<ptrdiff_t>(i - 1) * srcStride;
        const pixel* below = src + static_cast<ptrdiff_t>(i) * srcStride;
        for (int k = 1; k <= factor; ++k) {
            pixel* d = dst + static_cast<ptrdiff_t>(i * factor + k - 1) * dstStride;
            const uint16_t wa = static_cast<uint16_t>(factor - k), wb = static_cast<uint16_t>(k);
            int x = 0;
            for (; x + 16 <= blockW; x += 16) {
                const uint16x8x2_t a = load16(above + x), b = load16(below + x);
                store16(d + x,
                        vrshrq_n_u16(vmlaq_n_u16(vmulq_n_u16(a.val[0], wa), b.val[0], wb), Log2Factor),
                        vrshrq_n_u16(vmlaq_n_u16(vmulq_n_u16(a.val[1], wa), b.val[1], wb), Log2Factor));
            }
            for (; x + 8 <= blockW; x += 8)
                store8(d + x, vrshrq_n_u16(vmlaq_n_u16(vmulq_n_u16(load8(above + x), wa),
                                                       load8(below + x), wb), Log2Factor));
            for (; x + 4 <= blockW; x += 4)
                store4(d + x, vrshr_n_u16(vmla_n_u16(vmul_n_u16(load4(above + x), wa),
                                                     load4(below + x), wb), Log2Factor));
            for (; x < blockW; ++x)
                d[x] = static_cast<pixel>((wa * above[x] + wb * below[x] + factor / 2) >> Log2Factor);
        }
    }
}

}  // namespace

void VVCD_BD_FN(VVCD_INTRA_FillMipCclmKernels_neon)(VVCD_INTRA_Kernels* k, VvcdNeonSlots which) {
    // x86 choices from bench/intra_kernels_bench.cpp (portable time / SIMDe
    // time, one core, minimum of seven runs): MIP product 0.81 / 0.91 / 0.94
    // (size classes 0-2, 8-bit), 0.81 / 0.94 / 0.92 (16-bit); upsampling by 4
    // of a 16-wide and by 8 of a 64-wide block 1.21 / 0.83 (8-bit), 3.80 /
    // 4.57 (16-bit); CCLM 6-tap / 5-tap 2.99 / 3.54 (8-bit), 4.57 / 3.68
    // (16-bit).
    if (vvcd_neon_take(which, false)) {
        k->mipMatrix[0] = mip_matrix_neon<0>;
        k->mipMatrix[1] = mip_matrix_neon<1>;
        k->mipMatrix[2] = mip_matrix_neon<2>;
    }
    if (vvcd_neon_take(which, true)) k->cclmDownsample[0] = cclm_downsample_6tap_neon;
    if (vvcd_neon_take(which, true)) k->cclmDownsample[1] = cclm_downsample_5tap_neon;
    if (vvcd_neon_take(which, VVCD_BITDEPTH != 8))
        for (int p = 0; p < 2; ++p) {
            k->mipUpsample[4 * p + 0] = mip_upsample_neon<1>;
            k->mipUpsample[4 * p + 1] = mip_upsample_neon<2>;
            k->mipUpsample[4 * p + 2] = mip_upsample_neon<3>;
            k->mipUpsample[4 * p + 3] = mip_upsample_neon<4>;
        }
}
