// Advanced SIMD forms of the float pooling kernels (one C4 vector per
// window pixel, sums and maxima in the portable kernels' order) and of the
// grid sampler's kernels (two coordinate pairs per step; the taps' lerps
// fused as the portable kernels fuse them).
#include <arm_neon.h>

#include <cmath>
#include <cstdint>

#include "hnq_kernels/core_kernels_neon.h"
#include "hnq_kernels/pool_kernels.h"
#include "neon_clamp.h"

namespace hnq {

// Each output pixel sums the part of its window that lies inside the plane, row by row and left to
// right. Float addition depends on order, so reordering or splitting the sum could break the match
// with the portable kernel.
void avgPoolC4_neon(const float* src, float* dst, const PoolWindow& w) {
  for (int oy = 0; oy < w.outH; ++oy) {
    const int ys = oy * w.strideY - w.padY;
    int r0, r1;
    // The span is used as a half-open range of offsets from the window start ys, so ys + r is the
    // plane row.
    pool_detail::validSpan(ys, w.kernelY, w.inH, &r0, &r1);
    for (int ox = 0; ox < w.outW; ++ox) {
      const int xs = ox * w.strideX - w.padX;
      int c0, c1;
      pool_detail::validSpan(xs, w.kernelX, w.inW, &c0, &c1);
      float32x4_t s = vdupq_n_f32(0.0f);
      for (int r = r0; r < r1; ++r) {
        const float* row = src + (size_t(ys + r) * w.inW + size_t(xs + c0)) * 4;
        for (int c = 0; c < c1 - c0; ++c) s = vaddq_f32(s, vld1q_f32(row + 4 * c));
      }
      // Span lengths are floored at zero, so a window lying off the plane never passes a negative
      // size to the count.
      const int64_t count =
          pool_detail::averageCount(w, xs, ys, c1 - c0 > 0 ? c1 - c0 : 0, r1 - r0 > 0 ? r1 - r0 : 0);
      float* o = dst + (size_t(oy) * w.outW + ox) * 4;
      if (count > 0)
        vst1q_f32(o, vmulq_n_f32(s, 1.0f / float(count)));
      else
        vst1q_f32(o, vdupq_n_f32(0.0f));
    }
  }
}

// The running maximum starts at -16777216, so smaller inputs yield that value. maxLikeStd replaces
// it only when the new value compares greater, so NaN inputs are skipped and the first of two
// equal zeros stays.
void maxPoolC4_neon(const float* src, float* dst, const PoolWindow& w) {
  const float32x4_t lowest = vdupq_n_f32(-16777216.0f);
  for (int oy = 0; oy < w.outH; ++oy) {
    const int ys = oy * w.strideY - w.padY;
    // Both ends are inclusive and clamped to the plane. With inH = 5, ys = -1 and kernelY = 3,
    // rows 0 to 1 are read; a window wholly outside reads the nearest edge row rather than
    // nothing.
    const int r0 = std::min(std::max(ys, 0), w.inH - 1), r1 = std::min(std::max(ys + w.kernelY - 1, 0), w.inH - 1);
    for (int ox = 0; ox < w.outW; ++ox) {
      const int xs = ox * w.strideX - w.padX;
      const int c0 = std::min(std::max(xs, 0), w.inW - 1);
      const int c1 = std::min(std::max(xs + w.kernelX - 1, 0), w.inW - 1);
      float32x4_t m = lowest;
      // The clamped ends alone would not rule out an empty kernel: with kernelY = 0 and ys = 0
      // both ends become 0 and one row would be read. An empty kernel leaves the starting value as
      // output.
      if (w.kernelX > 0 && w.kernelY > 0)
        for (int r = r0; r <= r1; ++r) {
          const float* row = src + size_t(r) * w.inW * 4;
          for (int c = c0; c <= c1; ++c) m = neon::maxLikeStd(m, vld1q_f32(row + 4 * c));
        }
      vst1q_f32(dst + (size_t(oy) * w.outW + ox) * 4, m);
    }
  }
}

// Computes ((g + 1) * size - bias) * 0.5, where alignCorners reduces the size by one and drops the
// bias.
void gridSampleCoordinates_neon(float* dst, const float* grid, int IH, int IW, int OH, int OW,
                                size_t gridRowStride, bool alignCorners) {
  const float a = alignCorners ? 1.0f : 0.0f;
  const float sw = float(IW) - a, sh = float(IH) - a, bias = 1.0f - a;
  // The scale lanes alternate width and height because the grid stores x, y pairs, so one vector
  // covers two pixels.
  const float32x4_t scale = {sw, sh, sw, sh}, negBias = vdupq_n_f32(-bias), one = vdupq_n_f32(1.0f);
  for (int i = 0; i < OH; ++i) {
    const float* g = grid + size_t(i) * gridRowStride;
    float* d = dst + size_t(2) * i * OW;
    int j = 0;
    for (; j + 2 <= OW; j += 2)
      vst1q_f32(d + 2 * j, vmulq_n_f32(vfmaq_f32(negBias, vaddq_f32(vld1q_f32(g + 2 * j), one), scale), 0.5f));
    // An odd OW leaves one pixel. It uses the same fused multiply and the same order of steps, so
    // a position's result does not depend on which loop handled it.
    for (; j < OW; ++j) {
      d[2 * j] = std::fmaf(g[2 * j] + 1.0f, sw, -bias) * 0.5f;
      d[2 * j + 1] = std::fmaf(g[2 * j + 1] + 1.0f, sh, -bias) * 0.5f;
    }
  }
}

namespace {

// Must agree with the portable clampToInt, since a different index for NaN or huge positions would
// select another tap.
inline int clampToInt(float v) {
  if (!(v == v)) return INT32_MIN;
  if (v >= 2147483520.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return int(v);
}

// The C4 vector at (y, x), zero or clamped outside the plane.
inline float32x4_t tap(const float* plane, int y, int x, int IH, int IW, bool zeros) {
  // Returns the vector by value, so zero mode needs no zero array in memory. The clamped branch
  // relies on IH and IW being at least 1, as otherwise the upper limit would be -1.
  if (y < 0 || y >= IH || x < 0 || x >= IW) {
    if (zeros) return vdupq_n_f32(0.0f);
    y = std::min(std::max(y, 0), IH - 1);
    x = std::min(std::max(x, 0), IW - 1);
  }
  return vld1q_f32(plane + (size_t(y) * IW + x) * 4);
}

}  // namespace

// Vectorises across the four lanes of one pixel, not across pixels, because each pixel has its own
// tap addresses. The positions and weights stay scalar and are worked out again for each block.
void gridSampleInterpolate_neon(float* dst, const float* src, const float* coords, int IH, int IW, int pixels,
                                int blocks, size_t srcBlockStride, size_t dstBlockStride, bool nearest,
                                bool zeros) {
  for (int b = 0; b < blocks; ++b) {
    const float* plane = src + b * srcBlockStride;
    float* out = dst + b * dstBlockStride;
    for (int p = 0; p < pixels; ++p) {
      const float x = coords[2 * p], y = coords[2 * p + 1];
      float* o = out + size_t(p) * 4;
      if (nearest) {
        vst1q_f32(o, tap(plane, clampToInt(std::floor(y + 0.5f)), clampToInt(std::floor(x + 0.5f)), IH, IW, zeros));
        continue;
      }
      const float fx0 = std::floor(x), fx1 = std::ceil(x), fy0 = std::floor(y), fy1 = std::ceil(y);
      // These weigh the lower-index taps. At y = 1.75, dy is 0.25, so row 1 counts for 0.25 and
      // row 2 for 0.75.
      const float dx = fx1 - x, dy = fy1 - y;
      const int x0 = clampToInt(fx0), x1 = clampToInt(fx1), y0 = clampToInt(fy0), y1 = clampToInt(fy1);
      const float32x4_t vdx = vdupq_n_f32(dx), vdy = vdupq_n_f32(dy);
      const float32x4_t a = tap(plane, y0, x0, IH, IW, zeros), b2 = tap(plane, y0, x1, IH, IW, zeros);
      const float32x4_t c = tap(plane, y1, x0, IH, IW, zeros), d = tap(plane, y1, x1, IH, IW, zeros);
      // vfmaq_f32 adds the product of its last two arguments to the first with a single rounding.
      // The b2 product is therefore rounded before the fused step, as in the portable fmaf call.
      const float32x4_t top = vfmaq_f32(vmulq_n_f32(b2, 1.0f - dx), a, vdx);
      const float32x4_t bottom = vfmaq_f32(vmulq_n_f32(d, 1.0f - dx), c, vdx);
      vst1q_f32(o, vfmaq_f32(vmulq_n_f32(bottom, 1.0f - dy), top, vdy));
    }
  }
}

}  // namespace hnq
