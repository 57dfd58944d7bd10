// What the quantised executions outside the convolution family share:
// the planes of channel-first and packed tensors, window limits, refusals.
//
// Channel-packed tensors keep the engine's layout: channel quad outermost,
// the batches inside each quad, so plane (quad z, batch n) starts at plane
// index z x batch + n.
#pragma once

#include <android/log.h>

#include <algorithm>
#include <cstdint>

#include "hnq_core/utils.h"
#include "hnq_cpu/cpu_backend.h"

namespace hnq {
namespace quantized_ops {

inline int extentOr1(const Tensor* t, int i) { return i < t->dimensionCount ? t->extent(i) : 1; }

inline bool isPacked(const Tensor* t) { return getTensorDescription(t)->format == DataFormat_NC4HW4; }

// batch, channels, area of a channel-first or packed tensor.
struct Planes {
  int batch = 1, channels = 1, quads = 1;
  int64_t area = 1;
};
inline Planes planesOf(const Tensor* t) {
  Planes p;
  p.batch = extentOr1(t, 0);
  p.channels = extentOr1(t, 1);
  p.quads = (p.channels + 3) / 4;
  for (int i = 2; i < t->dimensionCount; ++i) p.area *= t->extent(i);
  return p;
}

inline bool sameShape(const Tensor* a, const Tensor* b) {
  return a->shape() == b->shape() && getTensorDescription(a)->format == getTensorDescription(b)->format;
}

inline const CPUBackend* cpuOf(const Execution* e) { return static_cast<const CPUBackend*>(e->backend()); }

inline int threadsOf(const Execution* e) { return std::max(1, cpuOf(e)->threadNumber()); }

// A packed tensor whose storage holds batch x quads x area x 4 elements (a
// packed tensor of fewer than two dimensions does not).
inline bool packedPlanesFit(const Execution* e, const Tensor* t) {
  if (!isPacked(t) || t->dimensionCount < 2) return false;
  const Planes p = planesOf(t);
  return int64_t(cpuOf(e)->tensorSize(t, false)) == int64_t(p.batch) * p.quads * 4 * p.area;
}

// Window arithmetic stays in int: magnitudes of kernels, strides, pads and
// extents are held below 2^29 so that index x stride + kernel never wraps.
inline bool smallValue(int64_t v) {
  constexpr int64_t kLimit = int64_t(1) << 29;
  return v > -kLimit && v < kLimit;
}

inline ErrorCode refuse(const char* what) {
  __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "%s\n", what);
  return INVALID_VALUE;
}

// Registers the TensorFlow-style uint8 operations (tf_quantized_ops.cpp).
void registerTfQuantizedFactories();

}  // namespace quantized_ops
}  // namespace hnq
