// Whole-tensor conversion between float and int8 through the source tensor's
// quantisation record.
#pragma once

#include <cstdint>

#include "hnq_core/backend.h"

namespace hnq {

class CPUCast {
 public:
  // direction 1: float to int8, 0: int8 to float. 0 on success, 5 without a
  // quantisation record, 2 for another direction. The CPU back end's kernel
  // tables are the process-wide ones.
  static int castWithQuantInfo(const Tensor* source, const Tensor* destination,
                               const Backend* backend, int32_t direction);
};

int castFloatInt8(const void* source, void* destination, int32_t direction, int count,
                  const Backend* backend, float scale, float zero, float min, float max);

}  // namespace hnq
