// Advanced SIMD forms of the directly called quantised kernels: the int8
// ReLU and element-wise addition, and the uint8 kernels of the
// TensorFlow-style convolution and depthwise convolution. Each gives its
// portable twin's bytes: integer steps are exact or wrap as the twin's do,
// the fixed-point steps are the instructions whose definitions the portable
// primitives spell out (saturating rounding doubling high multiply, rounding
// shift with the halves moved away from zero).
#include <arm_neon.h>

#include <algorithm>
#include <cstring>

#include "hnq_kernels/int8_kernels_simd.h"
#include "int8_dot_neon.h"

namespace hnq {

void clampInt8AtZero_neon(int8_t* dst, const int8_t* src, size_t count) {
  const int8x16_t zero = vdupq_n_s8(0);
  size_t i = 0;
  // 16 bytes, then 8, then 4, then single ones (the data is C4: whole words).
  for (; i + 16 <= count; i += 16) vst1q_s8(dst + i, vmaxq_s8(vld1q_s8(src + i), zero));
  if (i + 8 <= count) {
    vst1_s8(dst + i, vmax_s8(vld1_s8(src + i), vget_low_s8(zero)));
    i += 8;
  }
  for (; i + 4 <= count; i += 4) {
    int32_t word;
    std::memcpy(&word, src + i, 4);
    const int8x8_t v = vmax_s8(vreinterpret_s8_s32(vdup_n_s32(word)), vget_low_s8(zero));
    vst1_lane_s32(reinterpret_cast<int32_t*>(dst + i), vreinterpret_s32_s8(v), 0);
  }
  for (; i < count; ++i) dst[i] = src[i] < 0 ? int8_t(0) : src[i];
}

void eltwiseInt8AddC4_neon(int8_t* dst, const int8_t* a, const int8_t* b, const float* scaleA,
                           const float* scaleB, const float* outputScale, size_t groups) {
  const float32x4_t sa = vld1q_f32(scaleA), sb = vld1q_f32(scaleB), so = vld1q_f32(outputScale);
  auto widen = [](const int8_t* p) {
    int32_t word;
    std::memcpy(&word, p, 4);
    return vcvtq_f32_s32(vmovl_s16(vget_low_s16(vmovl_s8(vreinterpret_s8_s32(vdup_n_s32(word))))));
  };
  for (size_t g = 0; g < groups; ++g) {
    const float32x4_t v = vmulq_f32(vaddq_f32(vmulq_f32(widen(a + 4 * g), sa), vmulq_f32(widen(b + 4 * g), sb)), so);
    // Toward zero (NaN to 0), then saturated to int8.
    const int16x4_t h = vqmovn_s32(vcvtq_s32_f32(v));
    const int8x8_t bytes = vqmovn_s16(vcombine_s16(h, h));
    vst1_lane_s32(reinterpret_cast<int32_t*>(dst + 4 * g), vreinterpret_s32_s8(bytes), 0);
  }
}

void tfQuantizedPrepareSource_neon(int32_t* pixelSums, int8_t* tile, const uint8_t* src,
                                   size_t channelBlockStride, size_t srcDepthQuad, size_t pixels, int32_t factor) {
  const uint8x16_t offset = vdupq_n_u8(0x80);
  for (size_t p = 0; p < pixels; ++p) {
    int32x4_t sum = vdupq_n_s32(0);
    for (size_t d = 0; d < srcDepthQuad; ++d) {
      // The pixel's words of four channel blocks, minus 128.
      uint32x4_t words = vdupq_n_u32(0);
      uint32_t w;
      const uint8_t* s = src + 4 * d * channelBlockStride + 4 * p;
      std::memcpy(&w, s, 4);
      words = vsetq_lane_u32(w, words, 0);
      std::memcpy(&w, s + channelBlockStride, 4);
      words = vsetq_lane_u32(w, words, 1);
      std::memcpy(&w, s + 2 * channelBlockStride, 4);
      words = vsetq_lane_u32(w, words, 2);
      std::memcpy(&w, s + 3 * channelBlockStride, 4);
      words = vsetq_lane_u32(w, words, 3);
      const int8x16_t x = vreinterpretq_s8_u8(veorq_u8(vreinterpretq_u8_u32(words), offset));
      vst1q_s8(tile + d * 64 + 16 * p, x);
      sum = vpadalq_s16(sum, vpaddlq_s8(x));
    }
    const uint32_t total = uint32_t(vaddvq_s32(sum));
    pixelSums[p] = int32_t(uint32_t(factor) * total);
  }
}

void tfQuantizedGemmTile_neon(int32_t* dst, const int8_t* tile, const int8_t* weight, const int32_t* pixelSums,
                              size_t srcDepthQuad, size_t dstStep, size_t dstDepthQuad) {
  for (size_t z = 0; z < dstDepthQuad; ++z) {
    const int8_t* w = weight + z * srcDepthQuad * 64;
    int32x4_t acc[4][4];
    for (int p = 0; p < 4; ++p)
      for (int c = 0; c < 4; ++c) acc[p][c] = vdupq_n_s32(0);
    for (size_t d = 0; d < srcDepthQuad; ++d) {
      const int8_t* wd = w + d * 64;
      const int8x16_t w0 = vld1q_s8(wd), w1 = vld1q_s8(wd + 16), w2 = vld1q_s8(wd + 32), w3 = vld1q_s8(wd + 48);
      for (int p = 0; p < 4; ++p) {
        accumulateByteProducts(acc[p], vld1q_s8(tile + d * 64 + 16 * p), w0, w1, w2, w3);
      }
    }
    int32_t* out = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(dst) + z * dstStep);
    for (int p = 0; p < 4; ++p) {
      const int32x4_t sums = vpaddq_s32(vpaddq_s32(acc[p][0], acc[p][1]), vpaddq_s32(acc[p][2], acc[p][3]));
      vst1q_s32(out + 4 * p, vsubq_s32(sums, vdupq_n_s32(pixelSums[p])));
    }
  }
}

namespace {

// The uint8 output stage on four lanes, before the narrowing: saturating
// left shift, doubling high multiply, rounding right shift (halves away from
// zero), zero point, clamp to the activation bounds. The shifts are held to
// 0 .. 31 as the portable primitives hold them.
struct Stage {
  int32x4_t left, right, multiplier, zero, lo, hi;
  int32x4_t mask;  // 2^n - 1 for the right shift n
  explicit Stage(const QuantizedOutputStage& s) {
    const int l = std::max(0, std::min(31, int(s.leftShift)));
    const int r = std::max(0, std::min(31, int(-s.rightShift)));
    left = vdupq_n_s32(l);
    right = vdupq_n_s32(-r);
    mask = vdupq_n_s32(int32_t((int64_t(1) << r) - 1));
    multiplier = vdupq_n_s32(s.multiplier);
    zero = vdupq_n_s32(s.outputZeroPoint);
    lo = vdupq_n_s32(s.activationMin);
    hi = vdupq_n_s32(s.activationMax);
  }
  // x / 2^n rounded to nearest with halves away from zero: the truncated
  // quotient, plus one where the remainder is more than half (more than
  // half plus one for negative x).
  int32x4_t divide(int32x4_t x) const {
    const int32x4_t remainder = vandq_s32(x, mask);
    const int32x4_t threshold = vsubq_s32(vshrq_n_s32(mask, 1), vshrq_n_s32(x, 31));
    return vsubq_s32(vshlq_s32(x, right), vreinterpretq_s32_u32(vcgtq_s32(remainder, threshold)));
  }
  int32x4_t finish(int32x4_t x) const { return vminq_s32(vmaxq_s32(vqaddq_s32(x, zero), lo), hi); }
  int32x4_t apply(int32x4_t x) const { return finish(divide(vqrdmulhq_s32(vqshlq_s32(x, left), multiplier))); }
  // The depthwise pixel's order: the multiply before the left shift.
  int32x4_t applyMultiplyFirst(int32x4_t x) const {
    return finish(divide(vqshlq_s32(vqrdmulhq_s32(x, multiplier), left)));
  }
};

inline uint8x8_t narrowUint8(int32x4_t a, int32x4_t b) {
  return vqmovn_u16(vcombine_u16(vqmovun_s32(a), vqmovun_s32(b)));
}

inline void storeWord(uint8_t* dst, uint8x8_t v) {
  vst1_lane_u32(reinterpret_cast<uint32_t*>(dst), vreinterpret_u32_u8(v), 0);
}

}  // namespace

void tfQuantizedRequantize_neon(uint8_t* dst, const int32_t* src, const int32_t* bias, size_t blocks,
                                size_t pixels, size_t dstStride, size_t srcStride,
                                const QuantizedOutputStage* stage) {
  const Stage s(*stage);
  for (size_t z = 0; z < blocks; ++z) {
    const int32_t* in = reinterpret_cast<const int32_t*>(reinterpret_cast<const uint8_t*>(src) + z * srcStride);
    uint8_t* out = dst + z * dstStride;
    const int32x4_t b = vld1q_s32(bias + 4 * z);
    size_t p = 0;
    // Four pixels a step.
    for (; p + 4 <= pixels; p += 4) {
      int32x4_t r[4];
      for (int i = 0; i < 4; ++i) r[i] = s.apply(vaddq_s32(vld1q_s32(in + 4 * (p + i)), b));
      vst1q_u8(out + 4 * p, vcombine_u8(narrowUint8(r[0], r[1]), narrowUint8(r[2], r[3])));
    }
    for (; p < pixels; ++p) {
      const int32x4_t r = s.apply(vaddq_s32(vld1q_s32(in + 4 * p), b));
      storeWord(out + 4 * p, narrowUint8(r, r));
    }
  }
}

void widenUint8MinusZero_neon(int16_t* dst, const uint8_t* src, uint8_t zeroPoint, size_t pixels, size_t rows,
                              size_t dstRowStep, size_t srcRowStep) {
  const uint8x8_t zero = vdup_n_u8(zeroPoint);
  for (size_t r = 0; r < rows; ++r) {
    int16_t* d = reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(dst) + r * dstRowStep);
    const uint8_t* s = src + r * srcRowStep;
    const size_t n = pixels * 4;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) vst1q_s16(d + i, vreinterpretq_s16_u16(vsubl_u8(vld1_u8(s + i), zero)));
    for (; i < n; ++i) d[i] = int16_t(int(s[i]) - int(zeroPoint));
  }
}

void quantizedDepthwiseLine_neon(uint8_t* dst, const int16_t* src, const int16_t* weight, size_t width,
                                 const QuantizedDepthwiseParams* p, const int32_t* bias) {
  const Stage s(p->stage);
  const int32x4_t b = vld1q_s32(bias);
  size_t x = 0;
  // Eight outputs a step, then one at a time.
  for (; x + 8 <= width; x += 8) {
    int32x4_t acc[8];
    for (int i = 0; i < 8; ++i) acc[i] = b;
    for (size_t ky = 0; ky < p->kernelY; ++ky) {
      const int16_t* w = weight + ky * p->weightRowStep;
      for (size_t kx = 0; kx < p->kernelX; ++kx) {
        const int16x4_t k = vld1_s16(w + kx * 4);
        const int16_t* tap = src + x * p->sourcePixelStep + ky * p->dilateYStep + kx * p->dilateXStep;
        for (int i = 0; i < 8; ++i) acc[i] = vmlal_s16(acc[i], vld1_s16(tap + size_t(i) * p->sourcePixelStep), k);
      }
    }
    for (int i = 0; i < 8; i += 2) {
      const uint8x8_t v = narrowUint8(s.apply(acc[i]), s.apply(acc[i + 1]));
      vst1_u8(dst + 4 * (x + size_t(i)), v);
    }
  }
  for (; x < width; ++x) {
    int32x4_t acc = b;
    for (size_t ky = 0; ky < p->kernelY; ++ky) {
      const int16_t* w = weight + ky * p->weightRowStep;
      const int16_t* row = src + x * p->sourcePixelStep + ky * p->dilateYStep;
      for (size_t kx = 0; kx < p->kernelX; ++kx)
        acc = vmlal_s16(acc, vld1_s16(row + kx * p->dilateXStep), vld1_s16(w + kx * 4));
    }
    const int32x4_t r = s.apply(acc);
    storeWord(dst + 4 * x, narrowUint8(r, r));
  }
}

void quantizedDepthwisePixel_neon(uint8_t* dst, const int16_t* src, const int16_t* weight, size_t fw, size_t fh,
                                  const QuantizedDepthwiseParams* p, const int32_t* bias) {
  const Stage s(p->stage);
  int32x4_t acc = vld1q_s32(bias);
  for (size_t ky = 0; ky < fh; ++ky) {
    const int16_t* row = src + ky * p->dilateYStep;
    const int16_t* w = weight + ky * p->weightRowStep;
    for (size_t kx = 0; kx < fw; ++kx) acc = vmlal_s16(acc, vld1_s16(row + kx * p->dilateXStep), vld1_s16(w + kx * 4));
  }
  const int32x4_t r = s.applyMultiplyFirst(acc);
  storeWord(dst, narrowUint8(r, r));
}

}  // namespace hnq
