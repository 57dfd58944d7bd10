// The pooling walks over one channel-packed plane (width x height vectors
// of four lanes, rows contiguous), shared by the float kernels of the core
// table and the int8 kernels of the CPU back end, and the float kernels'
// and the grid sampler's declarations.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hnq {

struct PoolWindow {
  int inW = 0, inH = 0, outW = 0, outH = 0;
  int kernelX = 0, kernelY = 0, strideX = 1, strideY = 1, padX = 0, padY = 0;
  // 1 when explicit padding comes with a pads vector, else the padding mode.
  int padCountType = 0;
  // 0 default, 1 count padding, 2 count only input pixels.
  int averageCountMode = 0;
  // The effective count mode: 1 counts window positions in the padding up to
  // the padded edge, 2 only input pixels.
  int countMode() const {
    if (averageCountMode != 0) return averageCountMode;
    return padCountType != 0 ? 2 : 1;
  }
};

namespace pool_detail {

// The rows or columns of window origin s (length k) that lie inside [0, n).
inline void validSpan(int s, int k, int n, int* first, int* end) {
  *first = std::max(0, -s);
  *end = std::min(k, n - s);
}

// The element count an average divides by (see PoolWindow::countMode), in
// 64 bits: a model's kernel and padding may be as large as int32 allows.
inline int64_t averageCount(const PoolWindow& w, int xs, int ys, int validCols, int validRows) {
  if (w.countMode() == 1) {
    const int64_t y = ys, x = xs;
    return (std::min(y + w.kernelY, int64_t(w.inH) + w.padY) - y) *
           (std::min(x + w.kernelX, int64_t(w.inW) + w.padX) - x);
  }
  return int64_t(validRows) * validCols;
}

// Average over the valid part of every window; store writes one output
// vector from the four lane sums and the count.
template <typename T, typename Acc, typename Store>
void averagePlane(const T* src, T* dst, const PoolWindow& w, Store store) {
  for (int oy = 0; oy < w.outH; ++oy) {
    const int ys = oy * w.strideY - w.padY;
    int r0, r1;
    validSpan(ys, w.kernelY, w.inH, &r0, &r1);
    for (int ox = 0; ox < w.outW; ++ox) {
      const int xs = ox * w.strideX - w.padX;
      int c0, c1;
      validSpan(xs, w.kernelX, w.inW, &c0, &c1);
      Acc s[4] = {0, 0, 0, 0};
      for (int r = r0; r < r1; ++r) {
        // From the first valid column: a window that starts in the left
        // padding must not form a pointer before the row.
        const T* row = src + (size_t(ys + r) * w.inW + size_t(xs + c0)) * 4;
        for (int c = 0; c < c1 - c0; ++c) {
          for (int l = 0; l < 4; ++l) s[l] += row[c * 4 + l];
        }
      }
      const int64_t count = averageCount(w, xs, ys, std::max(0, c1 - c0), std::max(0, r1 - r0));
      store(dst + (size_t(oy) * w.outW + ox) * 4, s, count);
    }
  }
}

// Maximum over every window, starting from lowest. Window positions outside
// the input read the nearest input row or column: the clamped span covers
// exactly the pixels they read.
template <typename T>
void maximumPlane(const T* src, T* dst, const PoolWindow& w, T lowest) {
  for (int oy = 0; oy < w.outH; ++oy) {
    const int ys = oy * w.strideY - w.padY;
    const int r0 = std::min(std::max(ys, 0), w.inH - 1), r1 = std::min(std::max(ys + w.kernelY - 1, 0), w.inH - 1);
    for (int ox = 0; ox < w.outW; ++ox) {
      const int xs = ox * w.strideX - w.padX;
      const int c0 = std::min(std::max(xs, 0), w.inW - 1);
      const int c1 = std::min(std::max(xs + w.kernelX - 1, 0), w.inW - 1);
      T m[4] = {lowest, lowest, lowest, lowest};
      if (w.kernelX > 0 && w.kernelY > 0) {
        for (int r = r0; r <= r1; ++r) {
          const T* row = src + size_t(r) * w.inW * 4;
          for (int c = c0; c <= c1; ++c) {
            for (int l = 0; l < 4; ++l) m[l] = std::max(m[l], row[c * 4 + l]);
          }
        }
      }
      std::memcpy(dst + (size_t(oy) * w.outW + ox) * 4, m, sizeof(m));
    }
  }
}

}  // namespace pool_detail

// Words 51 and 52: one plane; the average over the window's counted pixels
// (zero for an empty window), the maximum over the pixels the clamped
// window reads.
void avgPoolC4(const float* src, float* dst, const PoolWindow& window);
void maxPoolC4(const float* src, float* dst, const PoolWindow& window);

// Words 40 and 41 (grid sampling). Coordinates: the grid's normalised (x, y)
// pairs of OH rows (gridRowStride floats apart) to source pixel positions.
void gridSampleCoordinates(float* dst, const float* grid, int IH, int IW, int OH, int OW, size_t gridRowStride,
                           bool alignCorners);
// pixels outputs of blocks channel blocks sampled at coords (nearest or
// bilinear; zeros or border outside the source).
void gridSampleInterpolate(float* dst, const float* src, const float* coords, int IH, int IW, int pixels,
                           int blocks, size_t srcBlockStride, size_t dstBlockStride, bool nearest, bool zeros);

}  // namespace hnq
