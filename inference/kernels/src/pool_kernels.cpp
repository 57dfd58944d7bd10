// The float pooling kernels of one channel-packed plane (core table words
// 51 and 52) and the grid sampler's coordinate and interpolation kernels
// (words 40 and 41), in portable form.
#include "hnq_kernels/pool_kernels.h"

#include <cmath>
#include <cstdint>

namespace hnq {

// The callback turns the sum of a window and its pixel count into the output. It multiplies by the
// reciprocal instead of dividing, which can round differently; avgPoolC4_neon does the same, and
// the two must change together.
void avgPoolC4(const float* src, float* dst, const PoolWindow& w) {
  pool_detail::averagePlane<float, float>(src, dst, w, [](float* o, const float* s, int64_t count) {
    // A count of zero gives a zero output instead of a division by zero.
    const float scale = count > 0 ? 1.0f / float(count) : 0.0f;
    for (int l = 0; l < 4; ++l) o[l] = count > 0 ? s[l] * scale : 0.0f;
  });
}

void maxPoolC4(const float* src, float* dst, const PoolWindow& w) {
  pool_detail::maximumPlane<float>(src, dst, w, -16777216.0f);
}

namespace {

// A sample position to int: NaN and values beyond int32 go to the ends.
inline int clampToInt(float v) {
  if (!(v == v)) return INT32_MIN;
  if (v >= 2147483520.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return int(v);
}

}  // namespace

// Maps grid values from [-1, 1] to pixel positions, writing x, y pairs densely while grid rows lie
// gridRowStride floats apart. With IW = 4, a grid value of 1 gives (2 * 4 - 1) * 0.5 = 3.5, or 2 *
// 3 * 0.5 = 3 when alignCorners is set.
void gridSampleCoordinates(float* dst, const float* grid, int IH, int IW, int OH, int OW, size_t gridRowStride,
                           bool alignCorners) {
  const float a = alignCorners ? 1.0f : 0.0f;
  const float sw = float(IW) - a, sh = float(IH) - a, bias = 1.0f - a;
  for (int i = 0; i < OH; ++i) {
    const float* g = grid + size_t(i) * gridRowStride;
    float* d = dst + size_t(2) * i * OW;
    for (int j = 0; j < OW; ++j) {
      d[2 * j] = std::fmaf(g[2 * j] + 1.0f, sw, -bias) * 0.5f;
      d[2 * j + 1] = std::fmaf(g[2 * j + 1] + 1.0f, sh, -bias) * 0.5f;
    }
  }
}

namespace {

// The 4-float vector at (y, x) of a plane, zero or clamped outside it.
inline const float* gridTap(const float* plane, int y, int x, int IH, int IW, bool zeros, const float* zero) {
  // Clamping needs IH and IW of at least 1. A NaN coordinate arrives as INT32_MIN, so it reads
  // zero or the first row or column.
  if (y < 0 || y >= IH || x < 0 || x >= IW) {
    if (zeros) return zero;
    y = std::min(std::max(y, 0), IH - 1);
    x = std::min(std::max(x, 0), IW - 1);
  }
  return plane + (size_t(y) * IW + x) * 4;
}

}  // namespace

// Each block reuses the same coords list, and the block strides count floats.
void gridSampleInterpolate(float* dst, const float* src, const float* coords, int IH, int IW, int pixels,
                           int blocks, size_t srcBlockStride, size_t dstBlockStride, bool nearest, bool zeros) {
  static const float kZero[4] = {0, 0, 0, 0};
  for (int b = 0; b < blocks; ++b) {
    const float* plane = src + b * srcBlockStride;
    float* out = dst + b * dstBlockStride;
    for (int p = 0; p < pixels; ++p) {
      const float x = coords[2 * p], y = coords[2 * p + 1];
      float* o = out + size_t(p) * 4;
      if (nearest) {
        // Halves round upward: 1.5 picks pixel 2 and -0.5 picks pixel 0.
        const float* v = gridTap(plane, clampToInt(std::floor(y + 0.5f)), clampToInt(std::floor(x + 0.5f)), IH, IW, zeros, kZero);
        std::memcpy(o, v, 16);
        continue;
      }
      const float fx0 = std::floor(x), fx1 = std::ceil(x), fy0 = std::floor(y), fy1 = std::ceil(y);
      // dx is the weight of the left tap and dy that of the upper one. For x = 2.25 the taps are
      // columns 2 and 3 with weights 0.75 and 0.25. For a whole x both taps are the same column,
      // dx is 0 and the full weight falls on the second.
      const float dx = fx1 - x, dy = fy1 - y;
      const int x0 = clampToInt(fx0), x1 = clampToInt(fx1), y0 = clampToInt(fy0), y1 = clampToInt(fy1);
      const float* a = gridTap(plane, y0, x0, IH, IW, zeros, kZero);
      const float* b2 = gridTap(plane, y0, x1, IH, IW, zeros, kZero);
      const float* c = gridTap(plane, y1, x0, IH, IW, zeros, kZero);
      const float* d = gridTap(plane, y1, x1, IH, IW, zeros, kZero);
      for (int l = 0; l < 4; ++l) {
        // One product is rounded first and the other is fused into the sum; swapping them could
        // change the last bit against the NEON form.
        const float top = std::fmaf(a[l], dx, (1.0f - dx) * b2[l]);
        const float bottom = std::fmaf(c[l], dx, (1.0f - dx) * d[l]);
        o[l] = std::fmaf(top, dy, (1.0f - dy) * bottom);
      }
    }
  }
}

}  // namespace hnq
