// Small pieces the data-movement, tensor-array and element-wise lowerings
// share: temporaries held by the lowered list, views, int32 content reads and
// the bounds check every view passes before it is handed on (the Raster
// execution trusts its slices, so a view that would reach outside a tensor
// must be refused here, at resize).
#pragma once

#include <android/log.h>

#include <array>
#include <cstdint>
#include <vector>

#include "hnq_core/utils.h"
#include "hnq_geometry/geometry.h"

namespace hnq::views {

// Element count from the byte size (0 for a type of no width).
inline int elementsOf(const Tensor* t) {
  const int e = t->type.bytes();
  return e == 0 ? 0 : t->byteSize() / e;
}

// Extent of dimension k, 1 past the tensor's dimensions.
inline int extentOr1(const Tensor* t, int k) { return k < t->dimensionCount ? t->dims[k].extent : 1; }

// The extents in logical order.
inline std::vector<int> extentsOf(const Tensor* t) {
  std::vector<int> e(size_t(t->dimensionCount));
  for (int i = 0; i < t->dimensionCount; ++i) e[size_t(i)] = t->dims[i].extent;
  return e;
}

inline DataFormat formatOf(const Tensor* t) { return getTensorDescription(t)->format; }

// Product of the extents in 64 bits (1 for no dimensions); -1 for a negative extent.
inline int64_t logicalCount(const Tensor* t) {
  int64_t n = 1;
  for (int i = 0; i < t->dimensionCount; ++i) {
    if (t->dims[i].extent < 0) return -1;
    n *= t->dims[i].extent;
    if (n > INT32_MAX) return n;
  }
  return n;
}

// True when every extent is at least 0 and the element count fits 32-bit offsets.
inline bool addressable(const Tensor* t) {
  const int64_t n = logicalCount(t);
  return n >= 0 && n <= INT32_MAX;
}

inline Tensor* makeTemporary(LoweredOpList& list, const std::vector<int>& extents, ElementType type,
                             DataFormat format, DimensionType dimType = DIMENSION_NCHW) {
  std::shared_ptr<Tensor> t(new Tensor(int(extents.size()), dimType));
  t->dimensionCount = int(extents.size());
  for (size_t i = 0; i < extents.size(); ++i) t->dims[i].extent = extents[i];
  computeStrides(t.get());
  t->type = type;
  getTensorDescription(t.get())->format = format;
  list.tensors.push_back(t);
  return t.get();
}

inline void makeVirtual(Tensor* t, std::vector<RasterSlice> slices) {
  TensorDescription* d = getTensorDescription(t);
  d->memoryKind = MEMORY_VIRTUAL;
  d->regions = std::move(slices);
}

inline RasterSlice makeSlice(Tensor* origin, std::array<int, 3> size, int srcOffset, std::array<int, 3> srcStride,
                             int dstOffset, std::array<int, 3> dstStride) {
  RasterSlice s;
  for (int i = 0; i < 3; ++i) {
    s.size[i] = size[i];
    s.src.stride[i] = srcStride[i];
    s.dst.stride[i] = dstStride[i];
  }
  s.src.offset = srcOffset;
  s.dst.offset = dstOffset;
  s.origin = origin;
  return s;
}

// The lowest and highest element one side of a slice touches; false for a
// slice with no element (some size below 1).
inline bool viewReach(const StridedView& v, const int32_t size[3], int64_t& lo, int64_t& hi) {
  lo = hi = v.offset;
  for (int i = 0; i < 3; ++i) {
    if (size[i] < 1) return false;
    const int64_t step = int64_t(v.stride[i]) * (size[i] - 1);
    if (step < 0) lo += step;
    else hi += step;
  }
  return true;
}

// Every slice of holder reads inside its origin and writes inside holder.
// A slice of no element is harmless. Logs and gives false otherwise.
inline bool slicesInside(const Tensor* holder, const char* what) {
  const int64_t holderCount = logicalCount(holder);
  for (const RasterSlice& s : getTensorDescription(holder)->regions) {
    int64_t lo = 0, hi = 0;
    if (!viewReach(s.dst, s.size, lo, hi)) continue;
    const int64_t originCount = s.origin == nullptr ? -1 : logicalCount(s.origin);
    bool ok = lo >= 0 && hi < holderCount;
    if (ok) {
      int64_t slo = 0, shi = 0;
      viewReach(s.src, s.size, slo, shi);
      ok = slo >= 0 && shi < originCount;
    }
    if (!ok) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "%s: a view would reach outside its tensor\n", what);
      return false;
    }
  }
  return true;
}

// The first count int32 values of a tensor's host content; false when it has
// no host content, is not 32 bits wide or holds fewer values.
inline bool readInts(const Tensor* t, int count, std::vector<int>& values) {
  values.clear();
  if (t == nullptr || t->host == nullptr || t->type.bits != 32 || t->type.code == 2) return false;
  if (count < 0 || int64_t(count) * 4 > int64_t(t->byteSize())) return false;
  const int32_t* p = t->data<int32_t>();
  values.assign(p, p + count);
  return true;
}

// All int32 values of a tensor (its element count).
inline bool readAllInts(const Tensor* t, std::vector<int>& values) {
  if (t == nullptr) return false;
  return readInts(t, t->byteSize() / 4, values);
}

// Dense strides of a tensor's extents in logical order.
inline std::vector<int64_t> denseStrides(const Tensor* t) {
  std::vector<int64_t> s(size_t(t->dimensionCount), 1);
  for (int i = t->dimensionCount - 2; i >= 0; --i) s[size_t(i)] = s[size_t(i) + 1] * t->dims[i + 1].extent;
  return s;
}

}  // namespace hnq::views
