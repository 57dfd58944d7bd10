// The int8 pooling kernels over one channel-packed plane; the window record
// and the float kernels (core table words 51 and 52) are the kernel
// library's.
#pragma once

#include <cstdint>

#include "hnq_kernels/pool_kernels.h"

namespace hnq {

void avgPoolInt8C4(const int8_t* src, int8_t* dst, const PoolWindow& window);
void maxPoolInt8C4(const int8_t* src, int8_t* dst, const PoolWindow& window);

}  // namespace hnq
