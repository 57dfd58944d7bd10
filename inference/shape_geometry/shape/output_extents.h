// Extents of outputs whose sizes come from op parameters: each must be a
// non-negative int32.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "hnq_core/tensor.h"

namespace hnq {

inline bool setExtents(Tensor* t, std::initializer_list<int64_t> extents) {
  t->dimensionCount = int(extents.size());
  int i = 0;
  for (int64_t e : extents) {
    if (e < 0 || e > INT32_MAX) return false;
    t->dims[i++].extent = int(e);
  }
  return true;
}

}  // namespace hnq
