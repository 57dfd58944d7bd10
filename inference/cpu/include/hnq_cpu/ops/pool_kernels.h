// The pooling kernels over one channel-packed plane (width x height vectors
// of four lanes, rows contiguous).
#pragma once

#include <cstdint>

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
  int countMode() const;
};

void avgPoolC4(const float* src, float* dst, const PoolWindow& window);
void maxPoolC4(const float* src, float* dst, const PoolWindow& window);
void avgPoolInt8C4(const int8_t* src, int8_t* dst, const PoolWindow& window);
void maxPoolInt8C4(const int8_t* src, int8_t* dst, const PoolWindow& window);

}  // namespace hnq
