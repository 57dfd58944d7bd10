// The process-wide table of int8 kernels, built right after the core kernel
// table. Words keep their fixed order; the int8 convolution, pooling and
// element-wise kernels are opaque slots, null until those families are built.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hnq {

// (source floats, destination int8, count of 4-value groups, 4 scales, min,
// max, zero point).
using QuantizeFloatToInt8Kernel = void (*)(const float* src, int8_t* dst, size_t groups,
                                           const float* scale, int8_t min, int8_t max,
                                           int8_t zeroPoint);
// (destination floats, source int8, 4 scales, count of 4-value groups, zero point).
using DequantizeInt8ToFloatKernel = void (*)(float* dst, const int8_t* src, const float* scale,
                                             size_t groups, int8_t zeroPoint);

// (output channels per unit, input channels per source unit, destination
// pixels per tile).
using Int8TileShapeKernel = void (*)(int* unit, int* sourceUnit, int* destinationUnit);

struct Int8KernelTable {
  const void* int8GemmTile = nullptr;           // 0
  const void* int8GemmTileAlt = nullptr;        // 1
  Int8TileShapeKernel getInt8GemmTileShape = nullptr;   // 2
  const void* selectInt8Im2Col = nullptr;       // 3
  const void* word4 = nullptr;                  // 4
  const void* word5 = nullptr;                  // 5
  const void* word6 = nullptr;                  // 6
  const void* word7 = nullptr;                  // 7
  const void* word8 = nullptr;                  // 8
  const void* int8DepthwiseLine = nullptr;      // 9
  QuantizeFloatToInt8Kernel quantizeFloatToInt8 = nullptr;      // 10
  DequantizeInt8ToFloatKernel dequantizeInt8ToFloat = nullptr;  // 11
};

// Called by initCoreKernelTable, last.
void initInt8KernelTable();
const Int8KernelTable* getInt8KernelTable();

void quantizeFloatToInt8(const float* src, int8_t* dst, size_t groups, const float* scale,
                         int8_t min, int8_t max, int8_t zeroPoint);
// Writes (4, 16, 4).
void getInt8GemmTileShape(int* unit, int* sourceUnit, int* destinationUnit);
void dequantizeInt8ToFloat(float* dst, const int8_t* src, const float* scale, size_t groups,
                           int8_t zeroPoint);

}  // namespace hnq
