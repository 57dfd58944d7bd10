// Advanced SIMD forms of the int8 table's product, depthwise and conversion
// kernels. Integer sums are exact (but in the word that keeps 16-bit lane sums
// over the whole depth): byte products are formed in 16 bits
// (exact for any two bytes) and added pairwise into 32-bit lanes at once, so
// weights of -128, which a model may hold, give the portable kernels' sums.
// The float steps are the portable kernels' operations in the same order.
#include <arm_neon.h>

#include <algorithm>
#include <cstring>

#include "hnq_kernels/int8_kernels_simd.h"
#include "int8_dot_neon.h"

namespace hnq {

namespace {

// float(int64(sum) + bias) lane by lane, as the portable kernels convert: the
// 64-bit value is exact in double (|value| < 2^53), which rounds once to
// float.
inline float32x4_t sumPlusBias(int32x4_t sum, int32x4_t bias) {
  const int64x2_t lo = vaddl_s32(vget_low_s32(sum), vget_low_s32(bias));
  const int64x2_t hi = vaddl_s32(vget_high_s32(sum), vget_high_s32(bias));
  return vcombine_f32(vcvt_f32_f64(vcvtq_f64_s64(lo)), vcvt_f32_f64(vcvtq_f64_s64(hi)));
}

// Round half away from zero (NaN to 0), clamp with min hi then max lo in 32
// bits, saturate to int16 and int8. Saturating the rounded value gives what
// the portable kernel's hold to +-256 gives: the clamp and the saturation
// that follow keep the order of values.
inline int16x4_t quantizeToInt16(float32x4_t v, int32x4_t lo, int32x4_t hi) {
  const int32x4_t r = vmaxq_s32(vminq_s32(vcvtaq_s32_f32(v), hi), lo);
  return vqmovn_s32(r);
}

// Four C4 int8 groups (16 bytes) of pixels 0..count-1 stored.
inline void storeGroups(int8_t* out, int8x16_t bytes, size_t count) {
  if (count == 4) {
    vst1q_s8(out, bytes);
    return;
  }
  int8_t buffer[16];
  vst1q_s8(buffer, bytes);
  std::memcpy(out, buffer, count * 4);
}

// Pixel x channel sums of one output quad over the whole depth.
template <size_t Count>
inline void quadSums(int32x4_t sums[4], const int8_t* tile, const int8_t* weight, size_t blocks) {
  int32x4_t acc[Count][4];
  for (size_t p = 0; p < Count; ++p)
    for (int c = 0; c < 4; ++c) acc[p][c] = vdupq_n_s32(0);
  for (size_t b = 0; b < blocks; ++b) {
    const int8_t* w = weight + 64 * b;
    const int8x16_t w0 = vld1q_s8(w), w1 = vld1q_s8(w + 16), w2 = vld1q_s8(w + 32), w3 = vld1q_s8(w + 48);
    for (size_t p = 0; p < Count; ++p) {
      accumulateByteProducts(acc[p], vld1q_s8(tile + 64 * b + 16 * p), w0, w1, w2, w3);
    }
  }
  for (size_t p = 0; p < Count; ++p)
    sums[p] = vpaddq_s32(vpaddq_s32(acc[p][0], acc[p][1]), vpaddq_s32(acc[p][2], acc[p][3]));
  for (size_t p = Count; p < 4; ++p) sums[p] = vdupq_n_s32(0);
}

using QuadSumsFn = void (*)(int32x4_t sums[4], const int8_t* tile, const int8_t* weight, size_t blocks);

template <size_t Count, QuadSumsFn Sums>
void gemmTile(void* dst, const int8_t* tile, const int8_t* weight, size_t blocks, size_t dstStep, size_t ocQuads,
              const Int8PostParameters* post) {
  const int32x4_t lo = vdupq_n_s32(post->minValue), hi = vdupq_n_s32(post->maxValue);
  for (size_t z = 0; z < ocQuads; ++z) {
    int32x4_t sums[4];
    Sums(sums, tile, weight + z * blocks * 64, blocks);
    const int32x4_t bias = vld1q_s32(post->bias + 4 * z);
    uint8_t* out = static_cast<uint8_t*>(dst) + z * dstStep;
    if (post->scale == nullptr) {
      float* f = reinterpret_cast<float*>(out);
      for (size_t p = 0; p < Count; ++p) vst1q_f32(f + 4 * p, sumPlusBias(sums[p], bias));
      continue;
    }
    const float32x4_t scale = vld1q_f32(post->scale + 4 * z);
    int16x4_t q[4];
    for (size_t p = 0; p < 4; ++p) q[p] = quantizeToInt16(vmulq_f32(sumPlusBias(sums[p], bias), scale), lo, hi);
    const int8x16_t bytes = vcombine_s8(vqmovn_s16(vcombine_s16(q[0], q[1])), vqmovn_s16(vcombine_s16(q[2], q[3])));
    storeGroups(reinterpret_cast<int8_t*>(out), bytes, Count);
  }
}

}  // namespace

void int8GemmTile_neon(void* dst, const int8_t* tile, const int8_t* weight, size_t blocks, size_t dstStep,
                       size_t ocQuads, const Int8PostParameters* post, size_t count) {
  switch (std::min<size_t>(std::max<size_t>(count, 1), 4)) {
    case 1: gemmTile<1, quadSums<1>>(dst, tile, weight, blocks, dstStep, ocQuads, post); break;
    case 2: gemmTile<2, quadSums<2>>(dst, tile, weight, blocks, dstStep, ocQuads, post); break;
    case 3: gemmTile<3, quadSums<3>>(dst, tile, weight, blocks, dstStep, ocQuads, post); break;
    default: gemmTile<4, quadSums<4>>(dst, tile, weight, blocks, dstStep, ocQuads, post); break;
  }
}

namespace {

// Pixel x channel sums of one output quad with 16-bit lanes over the whole
// depth: each step's byte products j and j + 8 go into lane j (multiply, then
// multiply-accumulate the high halves), wrapping modulo 2^16; the lanes are
// widened and reduced once, after the last step.
template <size_t Count>
inline void quadSums16(int32x4_t sums[4], const int8_t* tile, const int8_t* weight, size_t blocks) {
  int16x8_t acc[Count][4];
  for (size_t p = 0; p < Count; ++p)
    for (int c = 0; c < 4; ++c) acc[p][c] = vdupq_n_s16(0);
  for (size_t b = 0; b < blocks; ++b) {
    const int8_t* w = weight + 64 * b;
    const int8x16_t w0 = vld1q_s8(w), w1 = vld1q_s8(w + 16), w2 = vld1q_s8(w + 32), w3 = vld1q_s8(w + 48);
    for (size_t p = 0; p < Count; ++p) {
      const int8x16_t x = vld1q_s8(tile + 64 * b + 16 * p);
      const int8x8_t xl = vget_low_s8(x);
      acc[p][0] = vmlal_high_s8(vmlal_s8(acc[p][0], xl, vget_low_s8(w0)), x, w0);
      acc[p][1] = vmlal_high_s8(vmlal_s8(acc[p][1], xl, vget_low_s8(w1)), x, w1);
      acc[p][2] = vmlal_high_s8(vmlal_s8(acc[p][2], xl, vget_low_s8(w2)), x, w2);
      acc[p][3] = vmlal_high_s8(vmlal_s8(acc[p][3], xl, vget_low_s8(w3)), x, w3);
    }
  }
  for (size_t p = 0; p < Count; ++p) {
    const int32x4_t c0 = vpaddlq_s16(acc[p][0]), c1 = vpaddlq_s16(acc[p][1]);
    const int32x4_t c2 = vpaddlq_s16(acc[p][2]), c3 = vpaddlq_s16(acc[p][3]);
    sums[p] = vpaddq_s32(vpaddq_s32(c0, c1), vpaddq_s32(c2, c3));
  }
  for (size_t p = Count; p < 4; ++p) sums[p] = vdupq_n_s32(0);
}

}  // namespace

void int8GemmTileAlt_neon(void* dst, const int8_t* tile, const int8_t* weight, size_t blocks, size_t dstStep,
                          size_t ocQuads, const Int8PostParameters* post, size_t count) {
  switch (std::min<size_t>(std::max<size_t>(count, 1), 4)) {
    case 1: gemmTile<1, quadSums16<1>>(dst, tile, weight, blocks, dstStep, ocQuads, post); break;
    case 2: gemmTile<2, quadSums16<2>>(dst, tile, weight, blocks, dstStep, ocQuads, post); break;
    case 3: gemmTile<3, quadSums16<3>>(dst, tile, weight, blocks, dstStep, ocQuads, post); break;
    default: gemmTile<4, quadSums16<4>>(dst, tile, weight, blocks, dstStep, ocQuads, post); break;
  }
}

namespace {

// acc (16 pixels) += w x the 16 bytes at x.
inline void multiplyAdd16(int32x4_t acc[4], int8_t w, const int8_t* x) {
  const int8x16_t v = vld1q_s8(x);
  const int8x8_t k = vdup_n_s8(w);
  const int16x8_t lo = vmull_s8(vget_low_s8(v), k), hi = vmull_s8(vget_high_s8(v), k);
  acc[0] = vaddw_s16(acc[0], vget_low_s16(lo));
  acc[1] = vaddw_s16(acc[1], vget_high_s16(lo));
  acc[2] = vaddw_s16(acc[2], vget_low_s16(hi));
  acc[3] = vaddw_s16(acc[3], vget_high_s16(hi));
}

// One channel's 16 results as bytes: with a scale, round(float(sum + bias) x
// scale); without, sum + bias; then min maxValue, max minValue, saturation.
inline int8x16_t finishChannel(const int32x4_t acc[4], int32_t bias, const float* scale,
                               const Int8PostParameters* post) {
  const int32x4_t lo = vdupq_n_s32(post->minValue), hi = vdupq_n_s32(post->maxValue);
  const int32x4_t b = vdupq_n_s32(bias);
  int16x4_t q[4];
  for (int i = 0; i < 4; ++i) {
    if (scale != nullptr) {
      q[i] = quantizeToInt16(vmulq_f32(sumPlusBias(acc[i], b), vdupq_n_f32(*scale)), lo, hi);
    } else {
      const int64x2_t l = vaddl_s32(vget_low_s32(acc[i]), vget_low_s32(b));
      const int64x2_t h = vaddl_s32(vget_high_s32(acc[i]), vget_high_s32(b));
      const int32x4_t v = vcombine_s32(vqmovn_s64(l), vqmovn_s64(h));
      q[i] = vqmovn_s32(vmaxq_s32(vminq_s32(v, hi), lo));
    }
  }
  return vcombine_s8(vqmovn_s16(vcombine_s16(q[0], q[1])), vqmovn_s16(vcombine_s16(q[2], q[3])));
}

template <int B>
void sparseProduct(int8_t* dst, const int8_t* tile, const int8_t* values, const SparseInt8MatMulParameter* p,
                   const Int8PostParameters* post, const uint32_t* counts, const int32_t* deltas) {
  const size_t h = p->outputChannels, eSize = p->count, eP = p->eP;
  for (size_t start = 0; start < eSize; start += eP) {
    const size_t n = std::min(eP, eSize - start);
    const int8_t* a = tile + (start / eP) * p->tileBytes;
    int8_t* out = dst + 4 * start;
    const int8_t* w = values;
    const int32_t* delta = deltas;
    const int8_t* cursor = a + *delta++;
    const uint32_t* count = counts;
    size_t c = 0;
    if (B == 4) {
      for (; c + 4 <= h; c += 4) {
        int32x4_t acc[4][4];
        for (int k = 0; k < 4; ++k)
          for (int i = 0; i < 4; ++i) acc[k][i] = vdupq_n_s32(0);
        for (uint32_t e = 0, m = *count++; e < m; ++e) {
          for (int k = 0; k < 4; ++k) multiplyAdd16(acc[k], w[k], cursor);
          w += 4;
          cursor += *delta++;
        }
        int8x16x4_t rows;
        for (int k = 0; k < 4; ++k)
          rows.val[k] = finishChannel(acc[k], post->bias != nullptr ? post->bias[c + k] : 0,
                                      post->scale != nullptr ? post->scale + c + k : nullptr, post);
        // Interleaved: the C4 group of pixel i is its four channels' bytes.
        int8_t* o = out + p->cStride * (c / 4);
        if (n == 16) {
          vst4q_s8(o, rows);
        } else {
          int8_t buffer[64];
          vst4q_s8(buffer, rows);
          std::memcpy(o, buffer, 4 * n);
        }
      }
    }
    for (; c < h; ++c) {
      int32x4_t acc[4] = {vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0)};
      for (uint32_t e = 0, m = *count++; e < m; ++e) {
        multiplyAdd16(acc, *w++, cursor);
        cursor += *delta++;
      }
      int8_t bytes[16];
      vst1q_s8(bytes, finishChannel(acc, post->bias != nullptr ? post->bias[c] : 0,
                                    post->scale != nullptr ? post->scale + c : nullptr, post));
      int8_t* o = out + p->cStride * (c / 4) + c % 4;
      for (size_t i = 0; i < n; ++i) o[4 * i] = bytes[i];
    }
  }
}

}  // namespace

void sparseInt8MatMulBlock1_neon(int8_t* dst, const int8_t* tile, const int8_t* values,
                                 const SparseInt8MatMulParameter* p, const Int8PostParameters* post,
                                 const uint32_t* counts, const int32_t* deltas) {
  sparseProduct<1>(dst, tile, values, p, post, counts, deltas);
}

void sparseInt8MatMulBlock4_neon(int8_t* dst, const int8_t* tile, const int8_t* values,
                                 const SparseInt8MatMulParameter* p, const Int8PostParameters* post,
                                 const uint32_t* counts, const int32_t* deltas) {
  sparseProduct<4>(dst, tile, values, p, post, counts, deltas);
}

void int8DepthwiseLine_neon(int8_t* dst, const int8_t* src, const int8_t* weight, const Int8PostParameters* post,
                            size_t width, size_t srcStep, size_t kernelX, size_t kernelY, size_t dilateXStep,
                            size_t dilateYStep) {
  const int32x4_t bias = vld1q_s32(post->bias);
  const float32x4_t scale = vld1q_f32(post->scale);
  const int32x4_t lo = vdupq_n_s32(post->minValue), hi = vdupq_n_s32(post->maxValue);
  // Widened weights of each tap, read once per line when they fit.
  auto widened = [](const int8_t* p) {
    int32_t word;
    std::memcpy(&word, p, 4);
    return vget_low_s16(vmovl_s8(vreinterpret_s8_s32(vdup_n_s32(word))));
  };
  size_t x = 0;
  // Four outputs at a time: one int16 x int16 multiply-add per tap and output.
  for (; x + 4 <= width; x += 4) {
    int32x4_t acc[4] = {vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0)};
    for (size_t ky = 0; ky < kernelY; ++ky)
      for (size_t kx = 0; kx < kernelX; ++kx) {
        const int16x4_t w = widened(weight + (ky * kernelX + kx) * 4);
        const int8_t* s = src + x * srcStep + ky * dilateYStep + kx * dilateXStep;
        for (int i = 0; i < 4; ++i) acc[i] = vmlal_s16(acc[i], widened(s + size_t(i) * srcStep), w);
      }
    int16x4_t q[4];
    for (int i = 0; i < 4; ++i) q[i] = quantizeToInt16(vmulq_f32(sumPlusBias(acc[i], bias), scale), lo, hi);
    vst1q_s8(dst + 4 * x, vcombine_s8(vqmovn_s16(vcombine_s16(q[0], q[1])), vqmovn_s16(vcombine_s16(q[2], q[3]))));
  }
  for (; x < width; ++x) {
    int32x4_t acc = vdupq_n_s32(0);
    for (size_t ky = 0; ky < kernelY; ++ky)
      for (size_t kx = 0; kx < kernelX; ++kx)
        acc = vmlal_s16(acc, widened(src + x * srcStep + ky * dilateYStep + kx * dilateXStep),
                        widened(weight + (ky * kernelX + kx) * 4));
    const int16x4_t q = quantizeToInt16(vmulq_f32(sumPlusBias(acc, bias), scale), lo, hi);
    const int8x8_t bytes = vqmovn_s16(vcombine_s16(q, q));
    vst1_lane_s32(reinterpret_cast<int32_t*>(dst + 4 * x), vreinterpret_s32_s8(bytes), 0);
  }
}

namespace {

// clamp(round(src x scale + zero)) of four lanes: NaN products quantise as
// 0; the clamp keeps the portable kernel's order (below min gives min, else
// above max gives max).
inline int32x4_t quantizeLanes(float32x4_t v, float32x4_t scale, float32x4_t zero, int32x4_t lo, int32x4_t hi) {
  float32x4_t product = vmulq_f32(v, scale);
  product = vbslq_f32(vceqq_f32(product, product), product, vdupq_n_f32(0.0f));
  int32x4_t r = vcvtaq_s32_f32(vaddq_f32(product, zero));
  r = vmaxq_s32(vminq_s32(r, vdupq_n_s32(127)), vdupq_n_s32(-128));
  return vbslq_s32(vcltq_s32(r, lo), lo, vminq_s32(r, hi));
}

}  // namespace

void quantizeFloatToInt8_neon(const float* src, int8_t* dst, size_t groups, const float* scale, int8_t min,
                              int8_t max, int8_t zeroPoint) {
  const float32x4_t s = vld1q_f32(scale), zero = vdupq_n_f32(float(zeroPoint));
  const int32x4_t lo = vdupq_n_s32(min), hi = vdupq_n_s32(max);
  size_t g = 0;
  // 16 values a step, then 4 at a time.
  for (; g + 4 <= groups; g += 4) {
    int16x4_t q[4];
    for (int i = 0; i < 4; ++i) q[i] = vmovn_s32(quantizeLanes(vld1q_f32(src + 4 * (g + i)), s, zero, lo, hi));
    vst1q_s8(dst + 4 * g, vcombine_s8(vmovn_s16(vcombine_s16(q[0], q[1])), vmovn_s16(vcombine_s16(q[2], q[3]))));
  }
  for (; g < groups; ++g) {
    const int16x4_t q = vmovn_s32(quantizeLanes(vld1q_f32(src + 4 * g), s, zero, lo, hi));
    vst1_lane_s32(reinterpret_cast<int32_t*>(dst + 4 * g), vreinterpret_s32_s8(vmovn_s16(vcombine_s16(q, q))), 0);
  }
}

void dequantizeInt8ToFloat_neon(float* dst, const int8_t* src, const float* scale, size_t groups,
                                int8_t zeroPoint) {
  const float32x4_t s = vld1q_f32(scale), zero = vdupq_n_f32(float(zeroPoint));
  size_t g = 0;
  for (; g + 4 <= groups; g += 4) {
    const int8x16_t v = vld1q_s8(src + 4 * g);
    const int16x8_t lo = vmovl_s8(vget_low_s8(v)), hi = vmovl_s8(vget_high_s8(v));
    const int32x4_t w[4] = {vmovl_s16(vget_low_s16(lo)), vmovl_s16(vget_high_s16(lo)), vmovl_s16(vget_low_s16(hi)),
                            vmovl_s16(vget_high_s16(hi))};
    for (int i = 0; i < 4; ++i) vst1q_f32(dst + 4 * (g + i), vmulq_f32(vsubq_f32(vcvtq_f32_s32(w[i]), zero), s));
  }
  for (; g < groups; ++g) {
    int32_t word;
    std::memcpy(&word, src + 4 * g, 4);
    const int32x4_t w = vmovl_s16(vget_low_s16(vmovl_s8(vreinterpret_s8_s32(vdup_n_s32(word)))));
    vst1q_f32(dst + 4 * g, vmulq_f32(vsubq_f32(vcvtq_f32_s32(w), zero), s));
  }
}

void installInt8NeonKernels(Int8KernelTable* t) {
  t->int8GemmTile = int8GemmTile_neon;
  t->int8GemmTileAlt = int8GemmTileAlt_neon;
  t->sparseInt8MatMulBlock1 = sparseInt8MatMulBlock1_neon;
  t->sparseInt8MatMulBlock4 = sparseInt8MatMulBlock4_neon;
  t->int8DepthwiseLine = int8DepthwiseLine_neon;
  t->quantizeFloatToInt8 = quantizeFloatToInt8_neon;
  t->dequantizeInt8ToFloat = dequantizeInt8ToFloat_neon;
}

}  // namespace hnq
