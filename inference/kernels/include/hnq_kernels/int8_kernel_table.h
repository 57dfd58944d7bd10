// The process-wide table of int8 kernels, built right after the core kernel
// table: the int8 matrix-product tiles and the column (im2col) kernels that
// feed them, the sparse int8 kernels with their weight packer, the int8
// depthwise line and the float/int8 conversions. Words keep their fixed order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hnq {

// What ends an int8 product: per output channel float scale (null: the sum
// plus bias is written as float) and int32 bias, then the clamp. The two
// rounding offsets are kept for the record's layout; the kernels round to
// nearest with halves away from zero.
struct Int8PostParameters {
  const float* scale = nullptr;
  const int32_t* bias = nullptr;
  int32_t maxValue = 127;
  int32_t minValue = -128;
  float roundPositive = 0.5f;
  float roundNegative = -0.5f;
};

// Geometry of the column kernels, int32 fields in this order. Strides are in
// bytes. destinationChannelStride is read by the sparse path's column kernel
// only (16 x roundUp(input channels, 4)).
struct Int8Im2ColParameters {
  int32_t padX = 0, padY = 0;
  int32_t dilateX = 1, dilateY = 1;
  int32_t strideX = 1, strideY = 1;
  int32_t kernelX = 1, kernelY = 1;
  int32_t inputChannelQuads = 0;
  int32_t blockCount = 0;
  int32_t inputWidth = 0, inputHeight = 0;
  int32_t outputWidth = 0, outputHeight = 0;
  int32_t sourceQuadStride = 0;
  int32_t sourceRowStride = 0;
  int32_t packUnit = 4;
  int32_t destinationChannelStride = 0;
  int32_t tileCount = 0;
  int32_t threadCount = 0;
};

// Six words: pixels of this tile, pixels per packed tile (16), bytes of one
// packed column tile, depth L (not read by the kernels), output channels,
// bytes between output channel quads.
struct SparseInt8MatMulParameter {
  size_t count = 0;
  size_t eP = 16;
  size_t tileBytes = 0;
  size_t depth = 0;
  size_t outputChannels = 0;
  size_t cStride = 0;
};

// (destination, column tile, packed weights [ocQuads][blocks][4][16], blocks,
// destination quad stride in bytes, ocQuads, post, pixels 1..4).
using Int8GemmTileKernel = void (*)(void* dst, const int8_t* tile, const int8_t* weight, size_t blocks,
                                    size_t dstStep, size_t ocQuads, const Int8PostParameters* post,
                                    size_t count);
// (output channels per unit, input channels per source unit, destination
// pixels per tile).
using Int8TileShapeKernel = void (*)(int* unit, int* sourceUnit, int* destinationUnit);
// (column tile, source batch start, fill byte, geometry, first output pixel,
// pixel count 1..4).
using Int8Im2ColKernel = void (*)(int8_t* tile, const int8_t* src, int8_t fill, const Int8Im2ColParameters* p,
                                  size_t xStart, size_t count);
using SelectInt8Im2ColKernel = Int8Im2ColKernel (*)(const Int8Im2ColParameters* p, int inputChannels);
// (values out, per-row counts out, index deltas out, block size, weights
// [oc][ic][taps], oc, taps, ic, delta unit in bytes).
using PackSparseInt8WeightsKernel = void (*)(int8_t* values, uint32_t* counts, int32_t* deltas, int blockSize,
                                             const int8_t* weights, int oc, int taps, int ic, int unit);
// (destination, column tile [depth][16], stored values, parameters, post,
// per-row counts, index deltas).
using SparseInt8MatMulKernel = void (*)(int8_t* dst, const int8_t* tile, const int8_t* values,
                                        const SparseInt8MatMulParameter* p, const Int8PostParameters* post,
                                        const uint32_t* counts, const int32_t* deltas);
// (column tile [depth][16], source batch start, fill byte, geometry,
// parameters (count = pixels), first output pixel).
using Int8Im2ColFillKernel = void (*)(int8_t* tile, const int8_t* src, int8_t fill, const Int8Im2ColParameters* g,
                                      const SparseInt8MatMulParameter* p, size_t xStart);
// (destination, source, weights [taps][4], post, width, source pixel step,
// kernel width, kernel height, dilation steps x and y; steps in bytes).
using Int8DepthwiseLineKernel = void (*)(int8_t* dst, const int8_t* src, const int8_t* weight,
                                         const Int8PostParameters* post, size_t width, size_t srcStep,
                                         size_t kernelX, size_t kernelY, size_t dilateXStep, size_t dilateYStep);
// (source floats, destination int8, count of 4-value groups, 4 scales, min,
// max, zero point).
using QuantizeFloatToInt8Kernel = void (*)(const float* src, int8_t* dst, size_t groups,
                                           const float* scale, int8_t min, int8_t max,
                                           int8_t zeroPoint);
// (destination floats, source int8, 4 scales, count of 4-value groups, zero point).
using DequantizeInt8ToFloatKernel = void (*)(float* dst, const int8_t* src, const float* scale,
                                             size_t groups, int8_t zeroPoint);

struct Int8KernelTable {
  Int8GemmTileKernel int8GemmTile = nullptr;                    // 0
  Int8GemmTileKernel int8GemmTileAlt = nullptr;                 // 1
  Int8TileShapeKernel getInt8GemmTileShape = nullptr;           // 2
  SelectInt8Im2ColKernel selectInt8Im2Col = nullptr;            // 3
  Int8TileShapeKernel getSparseInt8TileShape = nullptr;         // 4
  PackSparseInt8WeightsKernel packSparseInt8Weights = nullptr;  // 5
  SparseInt8MatMulKernel sparseInt8MatMulBlock1 = nullptr;      // 6
  SparseInt8MatMulKernel sparseInt8MatMulBlock4 = nullptr;      // 7
  Int8Im2ColFillKernel int8Im2ColFill = nullptr;                // 8
  Int8DepthwiseLineKernel int8DepthwiseLine = nullptr;          // 9
  QuantizeFloatToInt8Kernel quantizeFloatToInt8 = nullptr;      // 10
  DequantizeInt8ToFloatKernel dequantizeInt8ToFloat = nullptr;  // 11
};

// Called by initCoreKernelTable, last.
void initInt8KernelTable();
const Int8KernelTable* getInt8KernelTable();
// The int8 and quantised halves of selectKernelForms (core_kernel_table.h):
// every Advanced SIMD form, or the forms chosen for this machine.
void selectInt8KernelForms(bool everyNeon);

void quantizeFloatToInt8(const float* src, int8_t* dst, size_t groups, const float* scale,
                         int8_t min, int8_t max, int8_t zeroPoint);
// Writes (4, 16, 4).
void getInt8GemmTileShape(int* unit, int* sourceUnit, int* destinationUnit);
// Writes (16, 1, 4): pixels per sparse tile, depth step, output channel unit.
void getSparseInt8TileShape(int* eP, int* lP, int* hP);
void dequantizeInt8ToFloat(float* dst, const int8_t* src, const float* scale, size_t groups,
                           int8_t zeroPoint);

// The product of one tile of up to 4 pixels with every output quad. Sums are
// exact int32 (the pairs of bytes j and j + 8 that a vector form adds in a
// 16-bit lane are added in 32 bits here, so weights of -128 cannot wrap).
// With a scale: round half away from zero(float(sum + bias) x scale), clamped
// to [min, max] and saturated to int8; without: float(sum + bias) into a
// 16-float block per quad.
void int8GemmTile(void* dst, const int8_t* tile, const int8_t* weight, size_t blocks, size_t dstStep,
                  size_t ocQuads, const Int8PostParameters* post, size_t count);
// The same contract with 16-bit lane sums over the whole depth: lane j of a
// pixel and channel adds the products of bytes j and j + 8 of every depth step
// modulo 2^16, and the eight lanes are widened and added only at the end. The
// results equal int8GemmTile's while no lane sum leaves -32768 .. 32767 (one
// depth step always fits with weights in [-127, 127]); beyond that the
// portable and NEON forms give the wrapped lane sums, while x86 with byte dot
// products takes the exact product for this word too. Callers use it only
// where the lanes cannot wrap.
void int8GemmTileAlt(void* dst, const int8_t* tile, const int8_t* weight, size_t blocks, size_t dstStep,
                     size_t ocQuads, const Int8PostParameters* post, size_t count);

// Column kernels of the dense int8 path and their selector.
void int8Im2Col1x1(int8_t* tile, const int8_t* src, int8_t fill, const Int8Im2ColParameters* p, size_t xStart,
                   size_t count);
void int8Im2ColSingleBlock(int8_t* tile, const int8_t* src, int8_t fill, const Int8Im2ColParameters* p,
                           size_t xStart, size_t count);
void int8Im2ColGeneral(int8_t* tile, const int8_t* src, int8_t fill, const Int8Im2ColParameters* p,
                       size_t xStart, size_t count);
Int8Im2ColKernel selectInt8Im2Col(const Int8Im2ColParameters* p, int inputChannels);

// The sparse int8 path: weight packer, column kernel, products.
// Depth runs over d = tap x roundUp(ic, 4) + channel, the order of the sparse
// column tile, so that the deltas point at the right rows for any ic.
void packSparseInt8Weights(int8_t* values, uint32_t* counts, int32_t* deltas, int blockSize, const int8_t* weights,
                           int oc, int taps, int ic, int unit);
// Non-zero entries the packer stores (values) and writes deltas for (blocks):
// a block of B rows counts B values and one delta.
void countSparseInt8Blocks(size_t* values, size_t* blocks, const int8_t* weights, int blockSize, int oc, int taps,
                           int ic);
void int8Im2ColFill(int8_t* tile, const int8_t* src, int8_t fill, const Int8Im2ColParameters* g,
                    const SparseInt8MatMulParameter* p, size_t xStart);
void sparseInt8MatMulBlock1(int8_t* dst, const int8_t* tile, const int8_t* values, const SparseInt8MatMulParameter* p,
                            const Int8PostParameters* post, const uint32_t* counts, const int32_t* deltas);
void sparseInt8MatMulBlock4(int8_t* dst, const int8_t* tile, const int8_t* values, const SparseInt8MatMulParameter* p,
                            const Int8PostParameters* post, const uint32_t* counts, const int32_t* deltas);

void int8DepthwiseLine(int8_t* dst, const int8_t* src, const int8_t* weight, const Int8PostParameters* post,
                       size_t width, size_t srcStep, size_t kernelX, size_t kernelY, size_t dilateXStep,
                       size_t dilateYStep);

}  // namespace hnq
