// Addressing shared by the resampling, region and detection executions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hnq {

// Index of the plane of batch n and channel block c in an NC4HW4 tensor of
// batch N: the back end keeps all batches inside each channel block.
inline size_t nc4PlaneIndex(int n, int c, int N) { return size_t(c) * size_t(N) + size_t(n); }

// Float to int for positions computed from data: held inside int32, a NaN
// giving INT32_MIN (outside every tensor).
inline int clampToInt(float v) {
  if (!(v == v)) return INT32_MIN;
  if (v >= 2147483520.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return int(v);
}

}  // namespace hnq
