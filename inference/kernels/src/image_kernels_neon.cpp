// Advanced SIMD forms of the NV21 converters and the C4 normalisers of the
// image-process path. The converters work on 16 pixels per step in 16-bit
// lanes (chroma terms once per pixel pair, saturating sums, a saturating
// narrowing shift that clamps negatives to 0 and large values to 255); the
// normalisers on 8 pixels per step. Both give the portable kernels' results.
#include <arm_neon.h>

#include <cstring>

#include "hnq_kernels/core_kernels_neon.h"

namespace hnq {

namespace {

// The byte order of an output pixel in memory; the two orders with an A carry a fourth byte of
// 255. It is a template argument, so the choice of order is a compile-time constant inside the
// loops.
enum class Order { RGBA, RGB, BGRA, BGR };

// Converts blocks x 16 pixels. Each block reads 16 luma bytes and 8 V,U pairs, which is why y and
// vu advance by the same 16, and writes 64 or 48 bytes. There is no tail handling here; nv21Line
// does the remainder.
template <Order kOrder>
void nv21Blocks(const uint8_t* y, uint8_t* dst, size_t blocks, const uint8_t* vu) {
  constexpr bool kBgr = kOrder == Order::BGRA || kOrder == Order::BGR;
  constexpr bool kAlpha = kOrder == Order::RGBA || kOrder == Order::BGRA;
  // Chroma is stored with an offset of 128, so subtracting it gives signed values from -128 to
  // 127.
  const int16x8_t bias = vdupq_n_s16(128);
  for (size_t b = 0; b < blocks; ++b, y += 16, vu += 16, dst += 16 * (kAlpha ? 4 : 3)) {
    const uint8x8x2_t c = vld2_u8(vu);  // V, U
    const int16x8_t v = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(c.val[0])), bias);
    const int16x8_t u = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(c.val[1])), bias);
    const int16x8_t rTerm = vmulq_n_s16(v, 73);
    const int16x8_t gTerm = vaddq_s16(vmulq_n_s16(u, 25), vmulq_n_s16(v, 37));
    // The largest of the terms: 130 x 127 = 16510. Added to the largest luma term, 255 x 64 =
    // 16320, it makes 32830, which does not fit in 16 bits. The saturating add holds it at 32767,
    // which still narrows to 255; a wrapping add would go negative and give 0.
    const int16x8_t bTerm = vmulq_n_s16(u, 130);
    // Splitting even from odd pixels lines lane j of both halves up with chroma pair j, so the
    // same three terms serve both passes of the loop below.
    const uint8x8x2_t l = vld2_u8(y);  // even and odd pixels
    uint8x8_t r2[2], g2[2], b2[2];
    for (int k = 0; k < 2; ++k) {
      const int16x8_t y64 = vreinterpretq_s16_u16(vshll_n_u8(l.val[k], 6));
      // All weights are scaled by 64, hence luma shifted left by 6 above and the shift right by 6
      // here. With y = 100 and v = 100, red is (6400 + 7300) >> 6 = 214.
      r2[k] = vqshrun_n_s16(vqaddq_s16(y64, rTerm), 6);
      g2[k] = vqshrun_n_s16(vqsubq_s16(y64, gTerm), 6);
      b2[k] = vqshrun_n_s16(vqaddq_s16(y64, bTerm), 6);
    }
    // Interleaves the even and odd results back into pixel order: val[0] holds pixels 0 to 7 and
    // val[1] pixels 8 to 15.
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

// Clamps to a byte for the scalar tail, doing what the saturating narrowing shift does in the
// vector path.
inline uint8_t saturate(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Source as the table words take it: count luma bytes, then the V,U pairs.
// Whole blocks of 16 through the vector kernel, the rest pixel by pixel.
template <Order kOrder>
void nv21Line(const uint8_t* src, uint8_t* dst, size_t count) {
  constexpr bool kBgr = kOrder == Order::BGRA || kOrder == Order::BGR;
  constexpr int kOut = kOrder == Order::RGBA || kOrder == Order::BGRA ? 4 : 3;
  // The pairs start right after the luma bytes. With an odd count the last pixel still reads a
  // full pair, so count = 17 needs 18 chroma bytes: pixel 16 reads vu[16] and vu[17].
  const uint8_t* vu = src + count;
  const size_t blocks = count / 16;
  if (blocks > 0) nv21Blocks<kOrder>(src, dst, blocks, vu);
  // Blocks cover an even number of pixels, so the tail starts on a pair boundary. For count = 18,
  // pixels 16 and 17 are left and both use the pair at vu[16].
  for (size_t k = blocks * 16; k < count; ++k) {
    // k / 2 * 2 rounds down to the even index, where V lies, with U one byte after it. Plain int
    // arithmetic cannot overflow here, so the clamp at the end is enough.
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

// Each value reaching this came from a byte, so the conversion to float is exact.
inline float32x4_t widen(uint16x4_t x) { return vcvtq_f32_u32(vmovl_u16(x)); }

}  // namespace

// The Blocks entry points take a number of 16-pixel blocks, not of pixels, and a separate chroma
// pointer, so the two planes need not be adjacent.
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

// The entry points without Blocks take a pixel count, which need not be a multiple of 16, and
// expect the chroma to follow the luma directly in src.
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

// Writes four floats per gray pixel: (src - mean[0]) * normal[0], then three zeros. normal is a
// multiplier, not a divisor: src = 128, mean = 127.5 and normal = 0.5 give 0.25. Just the first
// element of mean and of normal is read.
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
      // Interleaves the value vector with three zero vectors, giving four whole output pixels.
      // Half h starts 4 pixels, or 16 floats, further on.
      vst4q_f32(dst + 4 * (i + 4 * size_t(h)), o);
    }
  }
  for (; i < count; ++i) {
    const float v = (float(src[i]) - mean[0]) * normal[0];
    vst1q_f32(dst + 4 * i, vsetq_lane_f32(v, zero, 0));
  }
}

// Takes three interleaved bytes per pixel and writes four floats, each channel with its own mean
// and multiplier and the fourth float zero.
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
    // Reads exactly 24 bytes and separates them by channel, so the loop bound of 8 whole pixels
    // keeps the load inside the source.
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
    // The three bytes are read one by one because a four-byte load would run past the end of the
    // source on the last pixel.
    const float32x4_t x = {float(src[3 * i]), float(src[3 * i + 1]), float(src[3 * i + 2]), 0.0f};
    // Lane 3 is (0 - 0) * 0 = +0.
    vst1q_f32(dst + 4 * i, vmulq_f32(vsubq_f32(x, mv), kv));
  }
}

// Samplers of 8-bit images. Positions start + k x step come from a vector of
// k values (a product, then a sum: the portable kernels' rounding); the taps
// are gathered one by one from the computed addresses.
namespace {

// clamp(v, lo, hi) with NaN going to lo, as the portable kernels clamp.
inline float32x4_t clampLikePortable(float32x4_t v, float32x4_t lo, float32x4_t hi) {
  // A comparison with NaN is false, so this select replaces NaN by lo. It has to come before the
  // upper bound: the second select would let a NaN through. The plain vector min and max
  // instructions propagate NaN and cannot stand in for this.
  v = vbslq_f32(vcgeq_f32(v, lo), v, lo);
  return vbslq_f32(vcgtq_f32(v, hi), hi, v);
}

// Gives the positions of outputs k to k + 3. Each is computed from its index rather than by adding
// step repeatedly, so rounding errors do not build up. With start = 10, step = 0.5 and k = 4 the
// result is 12, 12.5, 13, 13.5.
inline float32x4_t positionsFrom(float start, float step, size_t k) {
  const float32x4_t ks = {float(k), float(k + 1), float(k + 2), float(k + 3)};
  return vaddq_f32(vdupq_n_f32(start), vmulq_f32(ks, vdupq_n_f32(step)));
}

// Ties to even, then clamped to [0, max] (as integers).
inline int32x4_t nearestIndex(float32x4_t v, int max) {
  // This first clamp just brings huge values and NaN into a small range before the integer
  // conversion; the one after rounding sets the final index. With max = 9, 2.5 gives 2, 3.5 gives
  // 4, 9.7 rounds to 10 and ends at 9, and NaN becomes -1 and ends at 0.
  const float32x4_t c = clampLikePortable(v, vdupq_n_f32(-1.0f), vdupq_n_f32(float(max) + 1.0f));
  const int32x4_t r = vcvtq_s32_f32(vrndnq_f32(c));
  return vminq_s32(vmaxq_s32(r, vdupq_n_s32(0)), vdupq_n_s32(max));
}

// points holds start x, start y, step x, step y. xMax and yMax are the last valid indices, not
// sizes, and stride is in bytes. kBpp must be 1 or 4, since the vector loop stores a single byte
// for any value other than 4.
template <int kBpp>
void sampleNearest(const uint8_t* src, uint8_t* dst, const float* points, size_t count, int xMax, int yMax,
                   int stride) {
  size_t k = 0;
  int32_t xs[4], ys[4];
  for (; k + 4 <= count; k += 4) {
    vst1q_s32(xs, nearestIndex(positionsFrom(points[0], points[2], k), xMax));
    vst1q_s32(ys, nearestIndex(positionsFrom(points[1], points[3], k), yMax));
    for (int i = 0; i < 4; ++i) {
      const uint8_t* p = src + size_t(ys[i]) * size_t(stride) + size_t(xs[i]) * kBpp;
      if (kBpp == 4)
        std::memcpy(dst + (k + size_t(i)) * 4, p, 4);
      else
        dst[k + size_t(i)] = *p;
    }
  }
  // The remaining outputs put one position in all lanes and go through the same nearestIndex, so
  // they round and clamp exactly as the vector loop does; lane 0 is then used.
  for (; k < count; ++k) {
    const int32x4_t cx = nearestIndex(vdupq_n_f32(points[0] + float(k) * points[2]), xMax);
    const int32x4_t cy = nearestIndex(vdupq_n_f32(points[1] + float(k) * points[3]), yMax);
    const uint8_t* p = src + size_t(vgetq_lane_s32(cy, 0)) * size_t(stride) + size_t(vgetq_lane_s32(cx, 0)) * kBpp;
    std::memcpy(dst + k * kBpp, p, kBpp);
  }
}

// Four bilinear C1 outputs from their clamped positions.
inline uint8x8_t bilinearC1Four(const uint8_t* src, int stride, float32x4_t x, float32x4_t y, float32x4_t xMax,
                                float32x4_t yMax) {
  const float32x4_t zero = vdupq_n_f32(0.0f);
  x = clampLikePortable(x, zero, xMax);
  y = clampLikePortable(y, zero, yMax);
  // The fractions are taken after clamping, so a position outside the image has a fraction of zero
  // and yields the edge pixel itself.
  const float32x4_t x0f = vrndmq_f32(x), y0f = vrndmq_f32(y);
  const float32x4_t fx = vsubq_f32(x, x0f), fy = vsubq_f32(y, y0f);
  int32_t x0[4], x1[4], y0[4], y1[4];
  vst1q_s32(x0, vcvtq_s32_f32(clampLikePortable(x0f, zero, xMax)));
  // The second tap is the ceiling, not floor + 1. At x = xMax both taps are then the last column,
  // and no byte beyond it is read.
  vst1q_s32(x1, vcvtq_s32_f32(clampLikePortable(vrndpq_f32(x), zero, xMax)));
  vst1q_s32(y0, vcvtq_s32_f32(clampLikePortable(y0f, zero, yMax)));
  vst1q_s32(y1, vcvtq_s32_f32(clampLikePortable(vrndpq_f32(y), zero, yMax)));
  float t00[4], t10[4], t01[4], t11[4];
  for (int i = 0; i < 4; ++i) {
    const uint8_t* r0 = src + size_t(y0[i]) * size_t(stride);
    const uint8_t* r1 = src + size_t(y1[i]) * size_t(stride);
    // In the tap names the first digit is the x side and the second the y side, so t10 is the
    // right tap of the upper row.
    t00[i] = r0[x0[i]];
    t10[i] = r0[x1[i]];
    t01[i] = r1[x0[i]];
    t11[i] = r1[x1[i]];
  }
  const float32x4_t p00 = vld1q_f32(t00), p10 = vld1q_f32(t10), p01 = vld1q_f32(t01), p11 = vld1q_f32(t11);
  const float32x4_t top = vaddq_f32(p00, vmulq_f32(vsubq_f32(p10, p00), fx));
  const float32x4_t bottom = vaddq_f32(p01, vmulq_f32(vsubq_f32(p11, p01), fx));
  // Blends along x in both rows, then along y. Taps 10, 20 over 30, 50 with fx = 0.5 and fy = 0.25
  // give 15 and 40, then 21.25, stored as 21.
  float32x4_t v = vaddq_f32(top, vmulq_f32(vsubq_f32(bottom, top), fy));
  // Truncated toward zero and saturated to 0 .. 255.
  v = clampLikePortable(v, vdupq_n_f32(-1.0f), vdupq_n_f32(256.0f));
  const int32x4_t i = vcvtq_s32_f32(v);
  // The four results are in the low lanes; the upper four are zero padding that callers must drop.
  return vqmovn_u16(vcombine_u16(vqmovun_s32(i), vdup_n_u16(0)));
}

}  // namespace

void sampleNearestC1_neon(const uint8_t* src, uint8_t* dst, const float* points, size_t count, int xMax,
                          int yMax, int stride) {
  sampleNearest<1>(src, dst, points, count, xMax, yMax, stride);
}

void sampleNearestC4_neon(const uint8_t* src, uint8_t* dst, const float* points, size_t count, int xMax,
                          int yMax, int stride) {
  sampleNearest<4>(src, dst, points, count, xMax, yMax, stride);
}

void sampleBilinearC1_neon(const uint8_t* src, uint8_t* dst, const float* points, size_t count, int xMax,
                           int yMax, int stride) {
  const float32x4_t xm = vdupq_n_f32(float(xMax)), ym = vdupq_n_f32(float(yMax));
  size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const uint8x8_t a = bilinearC1Four(src, stride, positionsFrom(points[0], points[2], k),
                                       positionsFrom(points[1], points[3], k), xm, ym);
    const uint8x8_t b = bilinearC1Four(src, stride, positionsFrom(points[0], points[2], k + 4),
                                       positionsFrom(points[1], points[3], k + 4), xm, ym);
    // The inner extract swaps the halves of a, the outer one takes its upper half followed by the
    // low half of b, giving a0 to a3 then b0 to b3.
    vst1_u8(dst + k, vext_u8(vext_u8(a, a, 4), b, 4));
  }
  for (; k < count; ++k) {
    const float32x4_t x = vdupq_n_f32(points[0] + float(k) * points[2]);
    const float32x4_t y = vdupq_n_f32(points[1] + float(k) * points[3]);
    // All four lanes hold the same position, so the tail repeats the vector arithmetic and keeps
    // one lane.
    dst[k] = vget_lane_u8(bilinearC1Four(src, stride, x, y, xm, ym), 0);
  }
}

void sampleBilinearC4_neon(const uint8_t* src, uint8_t* dst, const float* points, size_t count, int xMax,
                           int yMax, int stride) {
  const float xm = float(xMax), ym = float(yMax);
  const float32x4_t lo = vdupq_n_f32(-2.0f), zero = vdupq_n_f32(0.0f);
  // The range is wider than the image by 2 on each side, just enough to bound the integer
  // conversion; the indices are clamped to the image separately below.
  const float32x4_t hiPos = {xm + 2.0f, ym + 2.0f, xm + 2.0f, ym + 2.0f};
  const float32x4_t hiIdx = {xm, ym, xm, ym};
  for (size_t k = 0; k < count; ++k) {
    // Lanes x, y, x, y: floors in lanes 0, 1 and ceilings in lanes 2, 3.
    const float32x4_t p = {points[0] + float(k) * points[2], points[1] + float(k) * points[3],
                           points[0] + float(k) * points[2], points[1] + float(k) * points[3]};
    const float32x4_t c = clampLikePortable(p, lo, hiPos);
    const float32x4_t fl = vrndmq_f32(c);
    // Outside the image the fraction may be nonzero but has no effect, because both taps clamp to
    // the same edge pixel. For x = -0.3 the floor is -1 and the ceiling 0, so both indices are 0
    // and the 0.7 blends equal values.
    const float32x4_t frac = vsubq_f32(c, fl);
    const float32x4_t corners = vcombine_f32(vget_low_f32(fl), vget_high_f32(vrndpq_f32(c)));
    int32_t idx[4];
    // idx ends up as left x, upper y, right x, lower y.
    vst1q_s32(idx, vcvtq_s32_f32(clampLikePortable(corners, zero, hiIdx)));
    const uint8_t* r0 = src + size_t(idx[1]) * size_t(stride);
    const uint8_t* r1 = src + size_t(idx[3]) * size_t(stride);
    uint32_t b00, b10, b01, b11;
    std::memcpy(&b00, r0 + 4 * idx[0], 4);
    std::memcpy(&b10, r0 + 4 * idx[2], 4);
    std::memcpy(&b01, r1 + 4 * idx[0], 4);
    std::memcpy(&b11, r1 + 4 * idx[2], 4);
    // Joins the left and right pixels of a row so that one widening serves both; the low half is
    // then the left pixel and the high half the right one.
    const uint32x2_t q0 = vset_lane_u32(b10, vdup_n_u32(b00), 1);
    const uint32x2_t q1 = vset_lane_u32(b11, vdup_n_u32(b01), 1);
    const uint16x8_t w0 = vmovl_u8(vreinterpret_u8_u32(q0)), w1 = vmovl_u8(vreinterpret_u8_u32(q1));
    const float32x4_t p00 = vcvtq_f32_u32(vmovl_u16(vget_low_u16(w0)));
    const float32x4_t p10 = vcvtq_f32_u32(vmovl_u16(vget_high_u16(w0)));
    const float32x4_t p01 = vcvtq_f32_u32(vmovl_u16(vget_low_u16(w1)));
    const float32x4_t p11 = vcvtq_f32_u32(vmovl_u16(vget_high_u16(w1)));
    const float fx = vgetq_lane_f32(frac, 0), fy = vgetq_lane_f32(frac, 1);
    // One vector holds the four channels of a pixel, so each blend handles them all alike, the
    // fourth included.
    const float32x4_t top = vaddq_f32(p00, vmulq_n_f32(vsubq_f32(p10, p00), fx));
    const float32x4_t bottom = vaddq_f32(p01, vmulq_n_f32(vsubq_f32(p11, p01), fx));
    const float32x4_t v = vaddq_f32(top, vmulq_n_f32(vsubq_f32(bottom, top), fy));
    // Nearest with ties to even, saturated.
    const int32x4_t i = vcvtq_s32_f32(vrndnq_f32(v));
    const uint8x8_t out = vqmovn_u16(vcombine_u16(vqmovun_s32(i), vdup_n_u16(0)));
    const uint32_t bytes = vget_lane_u32(vreinterpret_u32_u8(out), 0);
    std::memcpy(dst + 4 * k, &bytes, 4);
  }
}

}  // namespace hnq
