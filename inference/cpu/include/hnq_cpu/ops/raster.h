// The Raster execution: materialises a virtual tensor from its slices.
#pragma once

#include <cstdint>

#include "hnq_core/tensor.h"

namespace hnq {

// (destination, source, count, source stride, destination stride), strides in units.
using UnitCopy = void (*)(uint8_t* dst, const uint8_t* src, int32_t count, int32_t srcStride,
                          int32_t dstStride);

void stridedCopy8(uint8_t* dst, const uint8_t* src, int32_t count, int32_t srcStride, int32_t dstStride);
void stridedCopy16(uint8_t* dst, const uint8_t* src, int32_t count, int32_t srcStride, int32_t dstStride);
void stridedCopy32(uint8_t* dst, const uint8_t* src, int32_t count, int32_t srcStride, int32_t dstStride);
void stridedCopy64(uint8_t* dst, const uint8_t* src, int32_t count, int32_t srcStride, int32_t dstStride);
void stridedCopy128(uint8_t* dst, const uint8_t* src, int32_t count, int32_t srcStride, int32_t dstStride);

// Copies one slice; src and dst already point at the views' offsets.
void copyRegion(const RasterSlice& slice, int elementBytes, const uint8_t* src, uint8_t* dst,
                UnitCopy unitCopy);

// (batch, channel, area) view; the caller presets channel and area to 1.
void splitBatchChannelArea(const Tensor* tensor, int32_t* batch, int32_t* channel, int32_t* area);

}  // namespace hnq
