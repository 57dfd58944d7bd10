#pragma once

#include "hnq_core/tensor.h"

namespace hnq {
namespace cpu_ops {

// Element count from the byte size, 0 for a type without a byte width.
inline int elementsOf(const Tensor* t) {
  const int e = t->type.bytes();
  return e > 0 ? t->byteSize() / e : 0;
}

}  // namespace cpu_ops
}  // namespace hnq
