// Addressing shared by the resampling, region and detection executions.
#pragma once

#include <algorithm>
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

#include <vector>

#include "hnq_core/tensor.h"

namespace hnq {

// Greedy suppression over boxes of four floats (either corner order): at most
// maxOutput indices with a score above scoreThreshold, in descending score
// order, none overlapping a kept box by an IoU above iouThreshold. `heap` and
// `kept` are the caller's planned storage.
void nonMaxSuppression(const float* boxes, const float* scores, int count, int maxOutput, float iouThreshold,
                       float scoreThreshold, std::vector<int32_t>* heap, std::vector<int32_t>* kept);

// Channel c of batch 0 of an NC4HW4 (or, when planar, NCHW) float tensor,
// copied to dst as area floats.
void copyBatch0Channel(const Tensor* t, int c, float* dst);

// Product of a tensor's extents (its element count): 0 when an extent is not
// positive, held at 2^40 so hostile extents cannot overflow it.
inline int64_t extentProduct(const Tensor* t) {
  int64_t n = 1;
  for (int i = 0; i < t->dimensionCount; ++i)
    if (t->dims[i].extent <= 0) return 0;
  for (int i = 0; i < t->dimensionCount; ++i) n = std::min<int64_t>(n * t->dims[i].extent, int64_t(1) << 40);
  return n;
}

// Sort key of a score from data: NaN orders below every number.
inline float scoreKey(float s) { return s == s ? s : -__builtin_inff(); }

}  // namespace hnq
