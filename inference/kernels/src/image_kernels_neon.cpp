// Advanced SIMD forms of the NV21 converters and the C4 normalisers of the
// image-process path. The converters work on 16 pixels per step in 16-bit
// lanes (chroma terms once per pixel pair, saturating sums, a saturating
// narrowing shift that clamps negatives to 0 and large values to 255); the
// normalisers on 8 pixels per step. Both give the portable kernels' results.
#include <arm_neon.h>

#include "hnq_kernels/core_kernels_neon.h"

namespace hnq {

namespace {

enum class Order { RGBA, RGB, BGRA, BGR };

template <Order kOrder>
void nv21Blocks(const uint8_t* y, uint8_t* dst, size_t blocks, const uint8_t* vu) {
  constexpr bool kBgr = kOrder == Order::BGRA || kOrder == Order::BGR;
  constexpr bool kAlpha = kOrder == Order::RGBA || kOrder == Order::BGRA;
  const int16x8_t bias = vdupq_n_s16(128);
  for (size_t b = 0; b < blocks; ++b, y += 16, vu += 16, dst += 16 * (kAlpha ? 4 : 3)) {
    const uint8x8x2_t c = vld2_u8(vu);  // V, U
    const int16x8_t v = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(c.val[0])), bias);
    const int16x8_t u = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(c.val[1])), bias);
    const int16x8_t rTerm = vmulq_n_s16(v, 73);
    const int16x8_t gTerm = vaddq_s16(vmulq_n_s16(u, 25), vmulq_n_s16(v, 37));
    const int16x8_t bTerm = vmulq_n_s16(u, 130);
    const uint8x8x2_t l = vld2_u8(y);  // even and odd pixels
    uint8x8_t r2[2], g2[2], b2[2];
    for (int k = 0; k < 2; ++k) {
      const int16x8_t y64 = vreinterpretq_s16_u16(vshll_n_u8(l.val[k], 6));
      r2[k] = vqshrun_n_s16(vqaddq_s16(y64, rTerm), 6);
      g2[k] = vqshrun_n_s16(vqsubq_s16(y64, gTerm), 6);
      b2[k] = vqshrun_n_s16(vqaddq_s16(y64, bTerm), 6);
    }
    const uint8x8x2_t rz = vzip_u8(r2[0], r2[1]);
    const uint8x8x2_t gz = vzip_u8(g2[0], g2[1]);
    const uint8x8x2_t bz = vzip_u8(b2[0], b2[1]);
    const uint8x16_t R = vcombine_u8(rz.val[0], rz.val[1]);
    const uint8x16_t G = vcombine_u8(gz.val[0], gz.val[1]);
    const uint8x16_t B = vcombine_u8(bz.val[0], bz.val[1]);
    if (kAlpha) {
      uint8x16x4_t o;
      o.val[0] = kBgr ? B : R;
      o.val[1] = G;
      o.val[2] = kBgr ? R : B;
      o.val[3] = vdupq_n_u8(255);
      vst4q_u8(dst, o);
    } else {
      uint8x16x3_t o;
      o.val[0] = kBgr ? B : R;
      o.val[1] = G;
      o.val[2] = kBgr ? R : B;
      vst3q_u8(dst, o);
    }
  }
}

inline uint8_t saturate(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Source as the table words take it: count luma bytes, then the V,U pairs.
// Whole blocks of 16 through the vector kernel, the rest pixel by pixel.
template <Order kOrder>
void nv21Line(const uint8_t* src, uint8_t* dst, size_t count) {
  constexpr bool kBgr = kOrder == Order::BGRA || kOrder == Order::BGR;
  constexpr int kOut = kOrder == Order::RGBA || kOrder == Order::BGRA ? 4 : 3;
  const uint8_t* vu = src + count;
  const size_t blocks = count / 16;
  if (blocks > 0) nv21Blocks<kOrder>(src, dst, blocks, vu);
  for (size_t k = blocks * 16; k < count; ++k) {
    const int v = vu[(k / 2) * 2] - 128, u = vu[(k / 2) * 2 + 1] - 128, y64 = src[k] * 64;
    const uint8_t r = saturate((y64 + 73 * v) >> 6);
    const uint8_t g = saturate((y64 - (25 * u + 37 * v)) >> 6);
    const uint8_t b = saturate((y64 + 130 * u) >> 6);
    uint8_t* d = dst + k * kOut;
    d[0] = kBgr ? b : r;
    d[1] = g;
    d[2] = kBgr ? r : b;
    if (kOut == 4) d[3] = 255;
  }
}

inline float32x4_t widen(uint16x4_t x) { return vcvtq_f32_u32(vmovl_u16(x)); }

}  // namespace

void convertNV21ToRGBABlocks_neon(const uint8_t* y, uint8_t* dst, size_t blocks, const uint8_t* vu) {
  nv21Blocks<Order::RGBA>(y, dst, blocks, vu);
}
void convertNV21ToRGBBlocks_neon(const uint8_t* y, uint8_t* dst, size_t blocks, const uint8_t* vu) {
  nv21Blocks<Order::RGB>(y, dst, blocks, vu);
}
void convertNV21ToBGRABlocks_neon(const uint8_t* y, uint8_t* dst, size_t blocks, const uint8_t* vu) {
  nv21Blocks<Order::BGRA>(y, dst, blocks, vu);
}
void convertNV21ToBGRBlocks_neon(const uint8_t* y, uint8_t* dst, size_t blocks, const uint8_t* vu) {
  nv21Blocks<Order::BGR>(y, dst, blocks, vu);
}

void convertNV21ToRGBA_neon(const uint8_t* src, uint8_t* dst, size_t count) {
  nv21Line<Order::RGBA>(src, dst, count);
}
void convertNV21ToRGB_neon(const uint8_t* src, uint8_t* dst, size_t count) {
  nv21Line<Order::RGB>(src, dst, count);
}
void convertNV21ToBGRA_neon(const uint8_t* src, uint8_t* dst, size_t count) {
  nv21Line<Order::BGRA>(src, dst, count);
}
void convertNV21ToBGR_neon(const uint8_t* src, uint8_t* dst, size_t count) {
  nv21Line<Order::BGR>(src, dst, count);
}

void normalizeGrayToC4_neon(const uint8_t* src, float* dst, const float* mean, const float* normal,
                            size_t count) {
  const float32x4_t m = vdupq_n_f32(mean[0]), k = vdupq_n_f32(normal[0]);
  const float32x4_t zero = vdupq_n_f32(0.0f);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const uint16x8_t x = vmovl_u8(vld1_u8(src + i));
    const float32x4_t v[2] = {vmulq_f32(vsubq_f32(widen(vget_low_u16(x)), m), k),
                              vmulq_f32(vsubq_f32(widen(vget_high_u16(x)), m), k)};
    for (int h = 0; h < 2; ++h) {
      float32x4x4_t o;
      o.val[0] = v[h];
      o.val[1] = o.val[2] = o.val[3] = zero;
      vst4q_f32(dst + 4 * (i + 4 * size_t(h)), o);
    }
  }
  for (; i < count; ++i) {
    const float v = (float(src[i]) - mean[0]) * normal[0];
    vst1q_f32(dst + 4 * i, vsetq_lane_f32(v, zero, 0));
  }
}

void normalizePixelsC4_neon(const uint8_t* src, float* dst, const float* mean, const float* normal,
                            size_t count) {
  const float32x4_t zero = vdupq_n_f32(0.0f);
  float32x4_t m[3], k[3];
  for (int c = 0; c < 3; ++c) {
    m[c] = vdupq_n_f32(mean[c]);
    k[c] = vdupq_n_f32(normal[c]);
  }
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const uint8x8x3_t p = vld3_u8(src + 3 * i);
    uint16x8_t x[3];
    for (int c = 0; c < 3; ++c) x[c] = vmovl_u8(p.val[c]);
    for (int h = 0; h < 2; ++h) {
      float32x4x4_t o;
      for (int c = 0; c < 3; ++c) {
        const uint16x4_t half = h == 0 ? vget_low_u16(x[c]) : vget_high_u16(x[c]);
        o.val[c] = vmulq_f32(vsubq_f32(widen(half), m[c]), k[c]);
      }
      o.val[3] = zero;
      vst4q_f32(dst + 4 * (i + 4 * size_t(h)), o);
    }
  }
  const float32x4_t mv = {mean[0], mean[1], mean[2], 0.0f};
  const float32x4_t kv = {normal[0], normal[1], normal[2], 0.0f};
  for (; i < count; ++i) {
    const float32x4_t x = {float(src[3 * i]), float(src[3 * i + 1]), float(src[3 * i + 2]), 0.0f};
    // Lane 3 is (0 - 0) * 0 = +0.
    vst1q_f32(dst + 4 * i, vmulq_f32(vsubq_f32(x, mv), kv));
  }
}

}  // namespace hnq
