/*
 * Widens each row in steps of sixteen, then at most one step of eight, then single samples,
 * reading and writing nothing at or past w.
 */
#include <arm_neon.h>

#include "widen.h"

namespace kcheck {

void widen_plane_neon(uint16_t* dst, ptrdiff_t dst_stride, const uint8_t* src,
                      ptrdiff_t src_stride, int w, int h, int shift) {
    // vshlq_u16 takes signed counts per lane, where a negative one would shift right.
    const int16x8_t sh = vdupq_n_s16(static_cast<int16_t>(shift));
    for (int y = 0; y < h; ++y, dst += dst_stride, src += src_stride) {
        int x = 0;
        for (; x + 16 <= w; x += 16) {
            uint8x16_t v = vld1q_u8(src + x);
            vst1q_u16(dst + x, vshlq_u16(vmovl_u8(vget_low_u8(v)), sh));
            vst1q_u16(dst + x + 8, vshlq_u16(vmovl_u8(vget_high_u8(v)), sh));
        }
        if (x + 8 <= w) {
            vst1q_u16(dst + x, vshlq_u16(vmovl_u8(vld1_u8(src + x)), sh));
            x += 8;
        }
        for (; x < w; ++x) dst[x] = static_cast<uint16_t>(src[x] << shift);
    }
}

}  // namespace kcheck
