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

// The blend's right shift (shift1 + 3): an immediate for eight- and ten-bit
// samples (a shift by a lane count costs a sequence of instructions where
// the NEON forms are translated to other vectors).
[[maybe_unused]] inline int32x4_t blend_shift(int32x4_t v, int32x4_t vShift, int bd) {
#if VVCD_BITDEPTH == 8
    (void)vShift;
    (void)bd;
    return vshrq_n_s32(v, 9);
#else
    return bd == 10 ? vshrq_n_s32(v, 7) : vshlq_s32(v, vShift);
#endif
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
            vvcd_neon::store8(d + x, vminq_u16(vcombine_u16(vqmovun_s32(blend_shift(lo, vShift, bd)),
                                                            vqmovun_s32(blend_shift(hi, vShift, bd))),
                                               vMax));
        }
        for (; x < width; ++x) {
            const int32_t wgt = m[static_cast<ptrdiff_t>(x) * step];
            const int v = static_cast<int16_t>((wgt * a[x] + (8 - wgt) * b[x] + offset) >> (shift1 + 3));
            d[x] = static_cast<pixel>(vvcd_clip_sample(v, maxVal));
        }
    }
}

#if VVCD_BITDEPTH == 8
// Forward luma mapping, s = FwdLUT[s], of a block of 8-bit samples. Blocks 16
// or more samples wide look the samples up in vector registers: a scan for the
// block's smallest and largest sample picks the part of the table they need,
// 64, 128, 192 or all 256 entries (one, two, three or four table-lookup
// steps per 16 samples). The part starts at the smallest sample, moved down
// where it would run past the table's end, so every index stays inside it.
// Narrower blocks are mapped sample by sample.
void luma_fwd_map_neon(const void* /*decoder*/, const void* slice, const void* cu, void* thread) {
    const uint8_t* fwd = static_cast<const uint8_t*>(static_cast<const VVCD_INTER_FwdMapSlice*>(slice)->fwdLut);
    const VVCD_INTER_FwdMapCu& b = *static_cast<const VVCD_INTER_FwdMapCu*>(cu);
    const VVCD_INTER_FwdMapThread& t = *static_cast<const VVCD_INTER_FwdMapThread*>(thread);
    const int w = 4 * b.widthIn4, h = 4 * b.heightIn4;
    const ptrdiff_t stride = t.lumaStride;
    uint8_t* block = static_cast<uint8_t*>(t.luma) + static_cast<ptrdiff_t>(4 * b.yIn4) * stride + 4 * b.xIn4;
    if (w % 16 != 0) {
        for (int y = 0; y < h; ++y) {
            uint8_t* row = block + y * stride;
            for (int x = 0; x < w; ++x) row[x] = fwd[row[x]];
        }
        return;
    }
    uint8x16_t lo = vdupq_n_u8(255), hi = vdupq_n_u8(0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 16) {
            const uint8x16_t v = vld1q_u8(block + y * stride + x);
            lo = vminq_u8(lo, v);
            hi = vmaxq_u8(hi, v);
        }
    const int smallest = vminvq_u8(lo), range = vmaxvq_u8(hi) - smallest;
    const int parts = range / 64 + 1;  // 64-entry parts of the table needed
    const int start = smallest < 256 - 64 * parts ? smallest : 256 - 64 * parts;
    uint8x16x4_t table[4];
    for (int p = 0; p < parts; ++p)
        for (int i = 0; i < 4; ++i) table[p].val[i] = vld1q_u8(fwd + start + 64 * p + 16 * i);
    const uint8x16_t vStart = vdupq_n_u8(static_cast<uint8_t>(start)), v64 = vdupq_n_u8(64);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = block + y * stride;
        for (int x = 0; x < w; x += 16) {
            // Indices past a part's 64 entries leave the lane as it is.
            uint8x16_t idx = vsubq_u8(vld1q_u8(row + x), vStart);
            uint8x16_t out = vqtbl4q_u8(table[0], idx);
            for (int p = 1; p < parts; ++p) {
                idx = vsubq_u8(idx, v64);
                out = vqtbx4q_u8(out, table[p], idx);
            }
            vst1q_u8(row + x, out);
        }
    }
}
#endif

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
    // The forward luma mapping: no x86 timing yet, so the release keeps the
    // portable loop there. The 16-bit family keeps the portable mapping on
    // every machine.
    if (vvcd_neon_take(which, false)) k->lumaFwdMap = luma_fwd_map_neon;
#endif
}
