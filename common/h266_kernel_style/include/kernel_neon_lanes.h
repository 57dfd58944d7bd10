// Samples of one bit depth in 16-bit NEON lanes: the loads and stores the
// H.266 kernels' NEON forms share. Include after kernel_bitdepth.h and
// arm_neon.h. Everything here is file-local (these sources are compiled for
// AVX2 through SIMDe on x86; see kernel_neon.h).
#pragma once

#include <cstdint>
#include <cstring>

namespace {

// Byte lanes to 16-bit lanes and back by interleaving with zero and taking
// the even bytes: one instruction each on the device, and through SIMDe the
// x86 unpack and shuffle rather than a lane-by-lane conversion.
inline uint16x8_t widen(uint8x8_t v) {
    return vreinterpretq_u16_u8(vzip1q_u8(vcombine_u8(v, v), vdupq_n_u8(0)));
}
inline uint8x8_t narrow(uint16x8_t v) {
    const uint8x16_t b = vreinterpretq_u8_u16(v);
    return vget_low_u8(vuzp1q_u8(b, b));
}

// Four, eight and sixteen samples zero-extended to unsigned 16-bit lanes,
// and the stores of values already within the sample range.
inline uint16x4_t load4(const pixel* p) {
#if VVCD_BITDEPTH == 8
    uint32_t w;
    std::memcpy(&w, p, 4);
    return vget_low_u16(widen(vreinterpret_u8_u32(vdup_n_u32(w))));
#else
    return vld1_u16(p);
#endif
}
inline uint16x8_t load8(const pixel* p) {
#if VVCD_BITDEPTH == 8
    return widen(vld1_u8(p));
#else
    return vld1q_u16(p);
#endif
}
inline uint16x8x2_t load16(const pixel* p) {
    uint16x8x2_t r;
#if VVCD_BITDEPTH == 8
    const uint8x16_t v = vld1q_u8(p);
    r.val[0] = vreinterpretq_u16_u8(vzip1q_u8(v, vdupq_n_u8(0)));
    r.val[1] = vreinterpretq_u16_u8(vzip2q_u8(v, vdupq_n_u8(0)));
#else
    r.val[0] = vld1q_u16(p);
    r.val[1] = vld1q_u16(p + 8);
#endif
    return r;
}
inline void store4(pixel* p, uint16x4_t v) {
#if VVCD_BITDEPTH == 8
    const uint32_t w = vget_lane_u32(vreinterpret_u32_u8(narrow(vcombine_u16(v, v))), 0);
    std::memcpy(p, &w, 4);
#else
    vst1_u16(p, v);
#endif
}
inline void store8(pixel* p, uint16x8_t v) {
#if VVCD_BITDEPTH == 8
    vst1_u8(p, narrow(v));
#else
    vst1q_u16(p, v);
#endif
}
inline void store16(pixel* p, uint16x8_t lo, uint16x8_t hi) {
#if VVCD_BITDEPTH == 8
    vst1q_u8(p, vuzp1q_u8(vreinterpretq_u8_u16(lo), vreinterpretq_u8_u16(hi)));
#else
    vst1q_u16(p, lo);
    vst1q_u16(p + 8, hi);
#endif
}

// Filters: eight samples as signed 16-bit lanes, and eight results stored
// clamped to 0..vMax (the byte form saturates to 0..255).
inline int16x8_t loadSigned8(const pixel* p) {
#if VVCD_BITDEPTH == 8
    return vreinterpretq_s16_u16(vmovl_u8(vld1_u8(p)));
#else
    return vreinterpretq_s16_u16(vld1q_u16(p));
#endif
}
inline void storeClamped8(pixel* d, int16x8_t v, int16x8_t vMax) {
#if VVCD_BITDEPTH == 8
    (void)vMax;
    vst1_u8(d, vqmovun_s16(v));
#else
    vst1q_u16(d, vreinterpretq_u16_s16(vminq_s16(vmaxq_s16(v, vdupq_n_s16(0)), vMax)));
#endif
}

}  // namespace
