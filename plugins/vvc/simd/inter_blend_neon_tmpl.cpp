// NEON forms of the CIIP and GPM blending kernels of one bit depth (compiled
// once per depth, see kernel_bitdepth.h and kernel_neon.h); every result is
// the portable kernel's.
#include <arm_neon.h>

#include <cstddef>
#include <cstring>

#include "inter_kernels_internal.h"
#include "inter_neon_store.h"
#include "kernel_bitdepth.h"
#include "kernel_neon.h"

namespace {

// (wIntra * intra + wInter * dst + 2) >> 2 on eight samples. The weights sum
// to 4, so the sum fits 16 bits for samples of either depth and needs no
// clip; the rounding shift adds the 2.
#if VVCD_BITDEPTH == 8
inline uint8x8_t ciip8(uint8x8_t intra, uint8x8_t inter, uint8x8_t wi, uint8x8_t we) {
    return vrshrn_n_u16(vmlal_u8(vmull_u8(intra, wi), inter, we), 2);
}
#else
inline uint16x8_t ciip8(uint16x8_t intra, uint16x8_t inter, uint16_t wi, uint16_t we) {
    return vrshrq_n_u16(vmlaq_n_u16(vmulq_n_u16(intra, wi), inter, we), 2);
}
#endif

void ciip_blend_neon(const void* intrav, int intraStride, void* dstv, int width, int height,
                     int dstStride, int wIntra, int wInter, int /*bitDepth*/) {
    const pixel* intra = static_cast<const pixel*>(intrav);
    pixel* dst = static_cast<pixel*>(dstv);
#if VVCD_BITDEPTH == 8
    const uint8x8_t wi = vdup_n_u8(static_cast<uint8_t>(wIntra)), we = vdup_n_u8(static_cast<uint8_t>(wInter));
#else
    const uint16_t wi = static_cast<uint16_t>(wIntra), we = static_cast<uint16_t>(wInter);
#endif
    int y = 0;
    if (width == 4) {
        // Two rows of four per vector.
        for (; y + 2 <= height; y += 2) {
            pixel a[8], b[8];
            const pixel* in = intra + static_cast<ptrdiff_t>(y) * intraStride;
            pixel* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
            std::memcpy(a, in, 4 * sizeof(pixel));
            std::memcpy(a + 4, in + intraStride, 4 * sizeof(pixel));
            std::memcpy(b, d, 4 * sizeof(pixel));
            std::memcpy(b + 4, d + dstStride, 4 * sizeof(pixel));
#if VVCD_BITDEPTH == 8
            vst1_u8(b, ciip8(vld1_u8(a), vld1_u8(b), wi, we));
#else
            vst1q_u16(b, ciip8(vld1q_u16(a), vld1q_u16(b), wi, we));
#endif
            std::memcpy(d, b, 4 * sizeof(pixel));
            std::memcpy(d + dstStride, b + 4, 4 * sizeof(pixel));
        }
    }
    for (; y < height; ++y) {
        const pixel* in = intra + static_cast<ptrdiff_t>(y) * intraStride;
        pixel* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        int x = 0;
#if VVCD_BITDEPTH == 8
        for (; x + 8 <= width; x += 8) vst1_u8(d + x, ciip8(vld1_u8(in + x), vld1_u8(d + x), wi, we));
#else
        for (; x + 8 <= width; x += 8) vst1q_u16(d + x, ciip8(vld1q_u16(in + x), vld1q_u16(d + x), wi, we));
#endif
        for (; x < width; ++x) d[x] = static_cast<pixel>((wIntra * in[x] + wInter * d[x] + 2) >> 2);
    }
}

// The eight mask weights m[0], m[step], ..., m[7 * step] as 16-bit lanes,
// reading only bytes between the first and the last weight: steps of 2 take
// the even bytes of m[0..7] and the odd ones of m[7..14] (mirrored for -2).
template <int Step>
inline int16x8_t gpm_weights(const uint8_t* m) {
    if (Step == 1) return vreinterpretq_s16_u16(vmovl_u8(vld1_u8(m)));
    if (Step == -1) return vreinterpretq_s16_u16(vmovl_u8(vrev64_u8(vld1_u8(m - 7))));
    const uint16x4_t mask = vdup_n_u16(0xff);
    if (Step == 2) {
        const uint16x4_t a = vreinterpret_u16_u8(vld1_u8(m)), b = vreinterpret_u16_u8(vld1_u8(m + 7));
        return vreinterpretq_s16_u16(vcombine_u16(vand_u16(a, mask), vshr_n_u16(b, 8)));
    }
    const uint16x4_t a = vreinterpret_u16_u8(vld1_u8(m - 7)), b = vreinterpret_u16_u8(vld1_u8(m - 14));
    return vreinterpretq_s16_u16(vcombine_u16(vrev64_u16(vshr_n_u16(a, 8)), vrev64_u16(vand_u16(b, mask))));
}

// (m * a + (8 - m) * b + 65536 + (4 << shift1)) >> (shift1 + 3), clipped;
// the byte family's slots, the mask step fixed by the slot (maskStep is
// ignored, as the portable kernels of these slots ignore it).
template <int Step>
void gpm_blend_neon(const int16_t* pred0, const int16_t* pred1, int width, int height, void* dstv,
                    int dstStride, const uint8_t* mask, int /*maskStep*/, int maskRowAdjust, int bitDepth) {
    if (width < 1 || height < 1) return;
    constexpr int step = Step;
    const int rowAdjust = static_cast<int16_t>(maskRowAdjust);
#if VVCD_BITDEPTH == 8
    (void)bitDepth;
    const int bd = 8;
#else
    const int bd = bitDepth & 0xff;
#endif
    const int shift1 = bd < 12 ? 14 - bd : 2, maxVal = (1 << bd) - 1;
    const int32_t offset = 65536 + (4 << shift1);
    const int32x4_t vOffset = vdupq_n_s32(offset), vShift = vdupq_n_s32(-(shift1 + 3));
    const int16x8_t eight = vdupq_n_s16(8);
    const uint16x8_t vMax = vdupq_n_u16(static_cast<uint16_t>(maxVal));
    const ptrdiff_t rowStep = static_cast<ptrdiff_t>(width) * step + rowAdjust;
    pixel* dst = static_cast<pixel*>(dstv);
    for (int y = 0; y < height; ++y) {
        const int16_t* a = pred0 + static_cast<ptrdiff_t>(y) * width;
        const int16_t* b = pred1 + static_cast<ptrdiff_t>(y) * width;
        const uint8_t* m = mask + y * rowStep;
        pixel* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        int x = 0;
        for (; x + 8 <= width; x += 8) {
            const int16x8_t w = gpm_weights<Step>(m + static_cast<ptrdiff_t>(x) * step), wb = vsubq_s16(eight, w);
            const int16x8_t va = vld1q_s16(a + x), vb = vld1q_s16(b + x);
            const int32x4_t lo = vmlal_s16(vmlal_s16(vOffset, vget_low_s16(w), vget_low_s16(va)),
                                           vget_low_s16(wb), vget_low_s16(vb));
            const int32x4_t hi = vmlal_s16(vmlal_s16(vOffset, vget_high_s16(w), vget_high_s16(va)),
                                           vget_high_s16(wb), vget_high_s16(vb));
            vvcd_neon::store8(d + x, vminq_u16(vcombine_u16(vqmovun_s32(vshlq_s32(lo, vShift)),
                                                            vqmovun_s32(vshlq_s32(hi, vShift))),
                                               vMax));
        }
        for (; x < width; ++x) {
            const int32_t wgt = m[static_cast<ptrdiff_t>(x) * step];
            const int v = static_cast<int16_t>((wgt * a[x] + (8 - wgt) * b[x] + offset) >> (shift1 + 3));
            d[x] = static_cast<pixel>(vvcd_clip_sample(v, maxVal));
        }
    }
}

}  // namespace

void VVCD_BD_FN(VVCD_INTER_FillBlendKernels_neon)(VVCD_INTER_Kernels* k, VvcdNeonSlots which) {
    // x86 verdicts from bench/inter_kernels_bench.cpp (portable time over the
    // SIMDe form's, one core, loaded machine).
#if VVCD_BITDEPTH == 8
    // CIIP by width 4 to 64: 0.85 (4), 1.14-1.22 (8), 0.68-0.74 (16).
    static const bool kCiip[5] = {false, true, false, false, false};
    // GPM by mask step +1, -1, +2, -2: 1.7 (width 8) but 0.4-0.5 (16, 32)
    // for +1, which the portable loop vectorises; 1.4-1.5, 1.7-1.8, 1.7-1.8
    // for the others.
    static const bool kGpm[4] = {false, true, true, true};
#else
    // CIIP: 1.7-2.5 (4), 1.9-3.6 (8), 2.4-2.6 (16).
    static const bool kCiip[5] = {true, true, true, true, true};
#endif
    for (int i = 0; i < 5; ++i)
        if (vvcd_neon_take(which, kCiip[i])) k->ciipBlend[i] = ciip_blend_neon;
    // The 16-bit family keeps its portable GPM kernel (one for every mask
    // step, the step from the argument) on every machine.
#if VVCD_BITDEPTH == 8
    static const VVCD_INTER_GpmBlendFn kGpmFn[4] = {gpm_blend_neon<1>, gpm_blend_neon<-1>, gpm_blend_neon<2>,
                                                    gpm_blend_neon<-2>};
    for (int i = 0; i < 4; ++i)
        if (vvcd_neon_take(which, kGpm[i])) k->gpmBlend[i] = kGpmFn[i];
#endif
}
