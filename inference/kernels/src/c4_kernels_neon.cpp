// Advanced SIMD forms of the convolution, depthwise, bias, activation and
// strided C4 kernels. Each does its portable twin's float operations in the
// same order, lane for lane.
#include <arm_neon.h>

#include "hnq_kernels/core_kernels_neon.h"
#include "neon_clamp.h"

namespace hnq {

using neon::maxLikeStd;
using neon::minLikeStd;

// Runs the float steps of convolution, depthwise convolution, activation and softmax on NEON
// vectors, mostly one vector per pixel with four channels in it. Parameters named Step or Stride
// count floats, not bytes or vectors. Unrolled loops and the loops that finish their remainders
// apply the same operations, so a pixel's value does not depend on which loop reaches it. The 3x3
// depthwise path has two stages: the source transform writes groups of four vectors, which
// depthwise3x3Tile_neon multiplies by the weights and folds back into output pixels.
void preluPerChannelC4_neon(float* dst, const float* src, const float* slope, size_t planeSize,
                            size_t depthQuads) {
  const float32x4_t zero = vdupq_n_f32(0.0f);
  for (size_t z = 0; z < depthQuads; ++z) {
    const float* s = src + z * planeSize * 4;
    float* d = dst + z * planeSize * 4;
    const float32x4_t k = vld1q_f32(slope + 4 * z);
    size_t x = 0;
    for (; x + 4 <= planeSize; x += 4)
      for (int i = 0; i < 4; ++i) {
        const float32x4_t v = vld1q_f32(s + 4 * (x + i));
        // The comparison builds a mask that picks the product or the input lane by lane. With
        // slope 0.5, lanes -2, 0, 3 and NaN become -1, 0, 3 and NaN, because NaN fails the
        // comparison and passes through.
        vst1q_f32(d + 4 * (x + i), vbslq_f32(vcleq_f32(v, zero), vmulq_f32(v, k), v));
      }
    for (; x < planeSize; ++x) {
      const float32x4_t v = vld1q_f32(s + 4 * x);
      vst1q_f32(d + 4 * x, vbslq_f32(vcleq_f32(v, zero), vmulq_f32(v, k), v));
    }
  }
}

void addBiasAndClamp_neon(float* dst, const float* src, const float* bias, size_t planeSize,
                          size_t srcZStep, size_t dstZStep, size_t depthQuads, const float* post) {
  const float32x4_t lo = vdupq_n_f32(post[2]), hi = vdupq_n_f32(post[3]);
  for (size_t z = 0; z < depthQuads; ++z) {
    const float* s = src + z * srcZStep;
    float* d = dst + z * dstZStep;
    // The bias is scaled by post[1] once per channel block; post[2] and post[3] are the lower and
    // upper bounds, and post[0] is not read.
    const float32x4_t b = vmulq_n_f32(vld1q_f32(bias + 4 * z), post[1]);
    size_t x = 0;
    // The max and min used here return the number when the other operand is NaN, so a NaN sum
    // comes out as the lower bound. Plain vmaxq_f32 would pass the NaN on and differ from the
    // portable form.
    for (; x + 8 <= planeSize; x += 8)
      for (int i = 0; i < 8; ++i)
        vst1q_f32(d + 4 * (x + i),
                  vminnmq_f32(vmaxnmq_f32(vaddq_f32(vld1q_f32(s + 4 * (x + i)), b), lo), hi));
    for (; x < planeSize; ++x)
      vst1q_f32(d + 4 * x, vminnmq_f32(vmaxnmq_f32(vaddq_f32(vld1q_f32(s + 4 * x), b), lo), hi));
  }
}

// Multiply and add are written as two operations, each with its own rounding, like the portable
// form. A fused multiply-add could change the last bit.
void channelScaleBiasC4_neon(float* dst, const float* src, const float* bias, const float* scale,
                             size_t planeSize, size_t depthQuads) {
  for (size_t z = 0; z < depthQuads; ++z) {
    const float* s = src + z * planeSize * 4;
    float* d = dst + z * planeSize * 4;
    const float32x4_t b = vld1q_f32(bias + 4 * z), k = vld1q_f32(scale + 4 * z);
    size_t x = 0;
    for (; x + 8 <= planeSize; x += 8)
      for (int i = 0; i < 8; ++i)
        vst1q_f32(d + 4 * (x + i), vaddq_f32(vmulq_f32(vld1q_f32(s + 4 * (x + i)), k), b));
    for (; x < planeSize; ++x)
      vst1q_f32(d + 4 * x, vaddq_f32(vmulq_f32(vld1q_f32(s + 4 * x), k), b));
  }
}

void copyStridedC4_neon(const float* src, float* dst, size_t srcStride, size_t dstStride,
                        size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8)
    for (size_t j = i; j < i + 8; ++j) vst1q_f32(dst + j * dstStride, vld1q_f32(src + j * srcStride));
  for (; i < count; ++i) vst1q_f32(dst + i * dstStride, vld1q_f32(src + i * srcStride));
}

void accumulateStridedC4_neon(const float* src, float* dst, size_t srcStride, size_t dstStride,
                              size_t count) {
  for (size_t i = 0; i < count; ++i) {
    float* d = dst + i * dstStride;
    // Each sum is stored before the next is loaded, so outputs that share a position, for example
    // with a dstStride of 0, accumulate in order.
    vst1q_f32(d, vaddq_f32(vld1q_f32(d), vld1q_f32(src + i * srcStride)));
  }
}

// Adds factor x src into a grid of outputs. The source vectors of a row are packed, while the
// outputs may lie dstColumnStep apart.
void multiplyAddBroadcastC4_neon(const float* factor, float* dst, const float* src, size_t width,
                                 size_t height, size_t srcRowStep, size_t dstColumnStep,
                                 size_t dstRowStep) {
  const float32x4_t f = vld1q_f32(factor);
  for (size_t y = 0; y < height; ++y) {
    const float* s = src + y * srcRowStep;
    float* d = dst + y * dstRowStep;
    for (size_t x = 0; x < width; ++x) {
      float* o = d + x * dstColumnStep;
      vst1q_f32(o, vaddq_f32(vld1q_f32(o), vmulq_f32(vld1q_f32(s + 4 * x), f)));
    }
  }
}

// Spreads each source pixel over an fw x fh window of outputs, as a transposed depthwise
// convolution does. The pixel is passed as the factor and the weights as the source. Neighbouring
// windows may overlap and nothing is cleared here, so dst must hold its starting values on entry.
void multiplyAddBroadcastRows_neon(float* dst, const float* src, const float* weight, size_t width,
                                   size_t dstStep, size_t fw, size_t fh, size_t dilateXStep,
                                   size_t dilateYStep) {
  for (size_t x = 0; x < width; ++x)
    multiplyAddBroadcastC4_neon(src + 4 * x, dst + x * dstStep, weight, fw, fh, 4 * fw,
                                dilateXStep, dilateYStep);
}

// Computes one output over an fw x fh window. Weight rows have their own step, so a window
// narrower than the kernel can still walk the full kernel's rows. An empty window writes zero, and
// neither bias nor clamp is applied.
void depthwiseOutputPixel_neon(float* dst, const float* src, const float* weight, size_t fw,
                               size_t fh, size_t weightYStep, size_t dilateXStep,
                               size_t dilateYStep) {
  float32x4_t acc = vdupq_n_f32(0.0f);
  for (size_t y = 0; y < fh; ++y)
    for (size_t x = 0; x < fw; ++x)
      acc = vaddq_f32(acc, vmulq_f32(vld1q_f32(src + y * dilateYStep + x * dilateXStep),
                                     vld1q_f32(weight + y * weightYStep + 4 * x)));
  vst1q_f32(dst, acc);
}

namespace {

// N consecutive outputs of one row: every tap's weight loaded once, the N
// accumulators kept in registers.
template <int N>
inline void depthwiseOutputs(float* d, const float* s, const float* weight, size_t srcWStep,
                             size_t fw, size_t fh, size_t dilateXStep, size_t dilateYStep) {
  float32x4_t acc[N];
  for (int i = 0; i < N; ++i) acc[i] = vdupq_n_f32(0.0f);
  for (size_t fy = 0; fy < fh; ++fy)
    for (size_t fx = 0; fx < fw; ++fx) {
      // Weight rows are taken as packed, fw vectors each, so fw must be the full kernel width
      // here, unlike in depthwiseOutputPixel_neon.
      const float32x4_t w = vld1q_f32(weight + (fy * fw + fx) * 4);
      const float* sp = s + fy * dilateYStep + fx * dilateXStep;
      for (int i = 0; i < N; ++i)
        acc[i] = vaddq_f32(acc[i], vmulq_f32(vld1q_f32(sp + size_t(i) * srcWStep), w));
    }
  for (int i = 0; i < N; ++i) vst1q_f32(d + 4 * i, acc[i]);
}

}  // namespace

void depthwiseOutputRow_neon(float* dst, const float* src, const float* weight, size_t width,
                             size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                             size_t dilateYStep, size_t height, size_t srcHStep, size_t dstHStep) {
  for (size_t row = 0; row < height; ++row) {
    float* d = dst + row * dstHStep;
    const float* s = src + row * srcHStep;
    size_t x = 0;
    // Sixteen accumulators, the weight and a loaded source vector fit in the 32 vector registers
    // of aarch64.
    for (; x + 16 <= width; x += 16)
      depthwiseOutputs<16>(d + 4 * x, s + x * srcWStep, weight, srcWStep, fw, fh, dilateXStep,
                           dilateYStep);
    for (; x + 8 <= width; x += 8)
      depthwiseOutputs<8>(d + 4 * x, s + x * srcWStep, weight, srcWStep, fw, fh, dilateXStep,
                          dilateYStep);
    // At most seven outputs remain. Width 29 runs as 16 + 8 + 4 + 1, while a remainder of exactly
    // four goes through the single-output loop. Each output adds its taps in the same order in
    // every block size.
    if (width - x > 4) {
      depthwiseOutputs<4>(d + 4 * x, s + x * srcWStep, weight, srcWStep, fw, fh, dilateXStep,
                          dilateYStep);
      x += 4;
    }
    for (; x < width; ++x)
      depthwiseOutputs<1>(d + 4 * x, s + x * srcWStep, weight, srcWStep, fw, fh, dilateXStep,
                          dilateYStep);
  }
}

// One-dimensional Winograd transform for two outputs of a three-tap filter. Each tile reads four
// pixels but advances by two, so src must hold 2 x tiles + 2 pixels, and dst receives four vectors
// per tile. Pixels 1, 2, 3, 4 become -2, 5, 1, 2.
void depthwise3x3SourceTransformLine_neon(const float* src, float* dst, size_t tiles) {
  for (size_t t = 0; t < tiles; ++t, src += 8, dst += 16) {
    const float32x4_t d0 = vld1q_f32(src), d1 = vld1q_f32(src + 4);
    const float32x4_t d2 = vld1q_f32(src + 8), d3 = vld1q_f32(src + 12);
    vst1q_f32(dst, vsubq_f32(d0, d2));
    vst1q_f32(dst + 4, vaddq_f32(d1, d2));
    vst1q_f32(dst + 8, vsubq_f32(d2, d1));
    vst1q_f32(dst + 12, vsubq_f32(d3, d1));
  }
}

void depthwise3x3SourceTransform_neon(const float* src, float* dst, size_t tiles, int width,
                                      int pad, int tileStart, int tileEnd) {
  // Only the line step is supplied here; the walk over the tiles and the use of width and pad
  // belong to the called function.
  depthwise3x3SourceTransformUsing(depthwise3x3SourceTransformLine_neon, src, dst, tiles, width,
                                   pad, tileStart, tileEnd);
}

void depthwise3x3Tile_neon(const float* const* rows, const float* weights, float* dst,
                           size_t width, const float* bias, const float* post) {
  const float* r0 = rows[0];
  const float* r1 = rows[1];
  const float* r2 = rows[2];
  // Three kernel rows of four transformed vectors each, 48 floats in all.
  float32x4_t w[12];
  for (int i = 0; i < 4; ++i) {
    w[i] = vld1q_f32(weights + 4 * i);
    w[4 + i] = vld1q_f32(weights + 16 + 4 * i);
    w[8 + i] = vld1q_f32(weights + 32 + 4 * i);
  }
  const float32x4_t b = vld1q_f32(bias);
  const float32x4_t lo = vdupq_n_f32(post[2]), hi = vdupq_n_f32(post[3]);
  // Sums one transformed column over the three rows. Only the horizontal direction is transformed,
  // so vertically this is a plain three-tap sum. The order, rows 0 and 1 first and then row 2,
  // fixes the rounding.
  auto product = [&](int c) {
    return vaddq_f32(vaddq_f32(vmulq_f32(vld1q_f32(r0 + 4 * c), w[c]),
                               vmulq_f32(vld1q_f32(r1 + 4 * c), w[4 + c])),
                     vmulq_f32(vld1q_f32(r2 + 4 * c), w[8 + c]));
  };
  // The upper bound is applied before the lower one, the reverse of addBiasAndClamp_neon, and the
  // bias is added unscaled.
  auto finish = [&](float32x4_t y) { return maxLikeStd(minLikeStd(vaddq_f32(y, b), hi), lo); };
  const size_t pairs = width / 2;
  for (size_t p = 0; p < pairs; ++p, r0 += 16, r1 += 16, r2 += 16, dst += 8) {
    const float32x4_t m0 = product(0), m1 = product(1), m2 = product(2), m3 = product(3);
    // Folds four products into two outputs: m0 + m1 + m2 and m1 - m2 + m3. Pixels 1, 2, 3, 4 under
    // weights 1, 1, 1, which transform to 1, 1.5, 0.5, 1, give products -2, 7.5, 0.5, 2 and
    // outputs 6 and 9, the sums 1 + 2 + 3 and 2 + 3 + 4.
    vst1q_f32(dst, finish(vaddq_f32(vaddq_f32(m0, m1), m2)));
    vst1q_f32(dst + 4, finish(vaddq_f32(vsubq_f32(m1, m2), m3)));
  }
  // An odd width needs just the first output of the last tile, which does not use the fourth
  // product; writing a second pixel would run past the row.
  if (width % 2 != 0) {
    const float32x4_t m0 = product(0), m1 = product(1), m2 = product(2);
    vst1q_f32(dst, finish(vaddq_f32(vaddq_f32(m0, m1), m2)));
  }
}

namespace {
// Multiplies by 2^k by adding k to the float's exponent bits: 1.5 with k = 2 becomes 6. It holds
// only while p is nonzero and both p and the result are normal floats, so callers clamp their
// input first.
inline float32x4_t scaleByPowerOfTwo(float32x4_t p, int32x4_t k) {
  return vreinterpretq_f32_s32(vaddq_s32(vreinterpretq_s32_f32(p), vshlq_n_s32(k, 23)));
}
// Keeps a on ties and whenever a comparison with NaN fails, so a NaN in b is skipped and one in a
// stays.
inline float maxScalar(float a, float b) { return a < b ? b : a; }
}  // namespace

// Writes exp(src x params[0]) + params[1] for blocks x 8 floats. The caller supplies the
// constants: c[1] turns x into a count of powers of two, c[0] is the size of one such step, and
// c[2] to c[7] are the polynomial's coefficients from the constant term up.
void expVectorBlocks8_neon(float* dst, const float* src, const float* params, const float* c,
                           size_t blocks) {
  const float32x4_t lo = vdupq_n_f32(-87.0f), hi = vdupq_n_f32(87.0f);
  const float32x4_t bias = vdupq_n_f32(params[1]);
  for (size_t i = 0; i < blocks * 8; i += 4) {
    float32x4_t x = vmulq_n_f32(vld1q_f32(src + i), params[0]);
    // Within -87 to 87 the exponential is a normal float, about 1.6e-38 to 6e37, as the exponent
    // arithmetic below requires.
    x = maxLikeStd(minLikeStd(x, hi), lo);
    const int32x4_t k = vcvtq_s32_f32(vmulq_n_f32(x, c[1]));
    // The range reduction and the polynomial fused, as the portable kernel
    // fuses them.
    const float32x4_t r = vfmaq_f32(x, vnegq_f32(vcvtq_f32_s32(k)), vdupq_n_f32(c[0]));
    float32x4_t p = vfmaq_f32(vdupq_n_f32(c[6]), r, vdupq_n_f32(c[7]));
    p = vfmaq_f32(vdupq_n_f32(c[5]), r, p);
    p = vfmaq_f32(vdupq_n_f32(c[4]), r, p);
    p = vfmaq_f32(vdupq_n_f32(c[3]), r, p);
    p = vfmaq_f32(vdupq_n_f32(c[2]), r, p);
    vst1q_f32(dst + i, vaddq_f32(scaleByPowerOfTwo(p, k), bias));
  }
}

void softmaxVector_neon(float* dst, const float* src, int n) {
  // Must come before src[0] is read for the starting maximum.
  if (n <= 0) return;
  const int vectorEnd = n / 4 * 4;
  float m = src[0];
  if (vectorEnd > 0) {
    float32x4_t lane = vld1q_f32(src);
    for (int i = 4; i < vectorEnd; i += 4) lane = maxLikeStd(lane, vld1q_f32(src + i));
    m = maxScalar(maxScalar(maxScalar(vgetq_lane_f32(lane, 0), vgetq_lane_f32(lane, 1)),
                            vgetq_lane_f32(lane, 2)),
                  vgetq_lane_f32(lane, 3));
  }
  for (int i = vectorEnd; i < n; ++i) m = maxScalar(m, src[i]);
  const float32x4_t mv = vdupq_n_f32(m);
  const float32x4_t lo = vdupq_n_f32(-87.0f), hi = vdupq_n_f32(87.0f);
  const float32x4_t one = vdupq_n_f32(1.0f);
  auto expOf = [&](float32x4_t v) {
    // Subtracting the maximum makes the largest exponent 0, so that element contributes 1. For
    // finite input the sum is therefore at least 1, and the exponentials cannot overflow.
    float32x4_t x = vsubq_f32(v, mv);
    x = minLikeStd(maxLikeStd(x, lo), hi);
    // The conversion truncates toward zero. For x = -1, k is -1, r is about -0.307, the polynomial
    // gives about 0.736, and scaling by 2^-1 yields 0.368. The lowest x, -87, gives k = -125,
    // still a normal power of two.
    const int32x4_t k = vcvtq_s32_f32(vmulq_n_f32(x, 1.442695f));
    const float32x4_t r = vaddq_f32(x, vmulq_n_f32(vcvtq_f32_s32(k), -0.6931472f));
    // Taylor coefficients of exp from 1/120 down to 1, evaluated from the highest power with
    // separate multiplies and adds, not fused as in expVectorBlocks8_neon.
    float32x4_t p = vaddq_f32(vdupq_n_f32(0.041666668f), vmulq_n_f32(r, 0.008333334f));
    p = vaddq_f32(vdupq_n_f32(0.16666667f), vmulq_f32(r, p));
    p = vaddq_f32(vdupq_n_f32(0.5f), vmulq_f32(r, p));
    p = vaddq_f32(one, vmulq_f32(r, p));
    p = vaddq_f32(vmulq_f32(r, p), one);
    return vmulq_f32(p, scaleByPowerOfTwo(one, k));
  };
  float32x4_t lanes = vdupq_n_f32(0.0f);
  for (int i = 0; i < vectorEnd; i += 4) {
    const float32x4_t e = expOf(vld1q_f32(src + i));
    vst1q_f32(dst + i, e);
    lanes = vaddq_f32(lanes, e);
  }
  // Lanes are added in order 0 to 3 and the remaining elements after them; another order could
  // round the sum differently.
  float sum = vgetq_lane_f32(lanes, 0) + vgetq_lane_f32(lanes, 1) + vgetq_lane_f32(lanes, 2) +
              vgetq_lane_f32(lanes, 3);
  for (int i = vectorEnd; i < n; ++i) {
    // One element through the vector arithmetic, lane 0 used.
    dst[i] = vgetq_lane_f32(expOf(vdupq_n_f32(src[i])), 0);
    sum += dst[i];
  }
  // Both loops multiply by this one reciprocal, so the remaining elements are normalised exactly
  // like the vector ones.
  const float32x4_t inverse = vdupq_n_f32(1.0f / sum);
  int i = 0;
  for (; i < vectorEnd; i += 4) vst1q_f32(dst + i, vmulq_f32(vld1q_f32(dst + i), inverse));
  for (; i < n; ++i) dst[i] *= vgetq_lane_f32(inverse, 0);
}

}  // namespace hnq
