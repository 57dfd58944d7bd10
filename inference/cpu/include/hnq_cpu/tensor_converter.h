// Copies tensor contents between the CPU layouts: planar NCHW, interleaved
// NHWC and channel-packed NC4HW4 (batches inside each channel group).
#pragma once

#include <cstdint>

#include "hnq_core/tensor.h"
#include "hnq_kernels/core_kernel_table.h"

namespace hnq {

struct TensorSplit {
  int batch;
  int area;
  int channel;
};

class CPUTensorConver {
 public:
  // 0, 5 for an UNKNOWN format, or convertData's code. A null table means the
  // process-wide one.
  static int convert(const Tensor* source, const Tensor* destination, const CoreKernelTable* table,
                     int partIndex, int partCount);
  // 0, or 2 when no kernel serves the element width.
  static int convertData(const uint8_t* source, uint8_t* destination, DataFormat sourceFormat,
                         DataFormat destinationFormat, int batch, int area, int channel,
                         int elementBytes, const CoreKernelTable* table, int partIndex,
                         int partCount);
  static TensorSplit splitDims(const Tensor* tensor, DataFormat format);
  // The bytes one element of the tensor takes in storage: the table's float
  // size for 32-bit floats (a low-precision table holds them narrower), the
  // type's own size for every other type (16-bit floats included), 1 for
  // int8-quantised tensors. A null table means the process-wide one.
  static int elementBytes(const Tensor* tensor, const CoreKernelTable* table);
};

// Planar <-> interleaved transposers for 1-, 2- and 4-byte elements.
void nhwcToNchw(const void* source, void* destination, int batch, int channel, int area,
                int elementBytes);
void nchwToNhwc(const void* source, void* destination, int batch, int channel, int area,
                int elementBytes);

}  // namespace hnq
