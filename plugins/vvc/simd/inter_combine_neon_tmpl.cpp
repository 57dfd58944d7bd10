// NEON forms of the prediction combining kernels of one bit depth (compiled
// once per depth, see kernel_bitdepth.h and kernel_neon.h). Inputs are
// prediction intermediates (value - 8192); sums are widened to 32 bits, as the
// portable kernels keep them, so every result is the portable one.
#include <arm_neon.h>

#include <cstddef>

#include "inter_kernels_internal.h"
#include "kernel_bitdepth.h"
#include "kernel_neon.h"

namespace {

// Stores eight samples already clipped to the depth's range.
inline void store8(pixel* d, uint16x8_t v) {
#if VVCD_BITDEPTH == 8
    vst1_u8(d, vmovn_u16(v));
#else
    vst1q_u16(d, v);
#endif
}

// (a + b + offset) >> (shift1 + 1), clipped to [0, maxVal]; eight samples per
// step, the rest of a row (widths that are not a multiple of 8) one by one.
void bi_average_neon(const int16_t* pred0, const int16_t* pred1, void* dstv, int width, int height,
                     int dstStride, int bitDepth) {
    const int bd = vvcd_depth(bitDepth), shift1 = 14 - bd, maxVal = (1 << bd) - 1;
    const int32_t offset = 16384 + (1 << shift1);
    const int32x4_t vOffset = vdupq_n_s32(offset);
    const int32x4_t vShift = vdupq_n_s32(-(shift1 + 1));
    const uint16x8_t vMax = vdupq_n_u16(static_cast<uint16_t>(maxVal));
    for (int y = 0; y < height; ++y) {
        const int16_t* a = pred0 + static_cast<ptrdiff_t>(y) * width;
        const int16_t* b = pred1 + static_cast<ptrdiff_t>(y) * width;
        pixel* d = static_cast<pixel*>(dstv) + static_cast<ptrdiff_t>(y) * dstStride;
        int x = 0;
        for (; x + 8 <= width; x += 8) {
            const int16x8_t va = vld1q_s16(a + x), vb = vld1q_s16(b + x);
            const int32x4_t lo = vaddq_s32(vaddl_s16(vget_low_s16(va), vget_low_s16(vb)), vOffset);
            const int32x4_t hi = vaddq_s32(vaddl_s16(vget_high_s16(va), vget_high_s16(vb)), vOffset);
            const uint16x8_t r =
                vcombine_u16(vqmovun_s32(vshlq_s32(lo, vShift)), vqmovun_s32(vshlq_s32(hi, vShift)));
            store8(d + x, vminq_u16(r, vMax));
        }
        for (; x < width; ++x)
            d[x] = static_cast<pixel>(vvcd_clip_sample((a[x] + b[x] + offset) >> (shift1 + 1), maxVal));
    }
}

}  // namespace

void VVCD_BD_FN(VVCD_INTER_FillCombineKernels_neon)(VVCD_INTER_Kernels* k, VvcdNeonSlots which) {
    // Widths 8 to 128. Through SIMDe on x86 not yet measured against the
    // portable loop: the portable kernel keeps the slot there.
    if (vvcd_neon_take(which, false))
        for (int i = 2; i < 7; ++i) k->biPredAverage[i] = bi_average_neon;
}
