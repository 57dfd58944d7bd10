// The process-wide table through which every CPU float kernel, layout packer
// and a few numeric constants are reached. Built once, never changed.
//
// The words keep their fixed order. Words whose kernels belong to the
// convolution, matrix-product, pooling, grid-sampling and image-process
// families are typed as opaque slots and stay null until those families are
// built; the words used by layout conversion, element-wise executions and the
// single-row/column matrix products are filled here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hnq {

// Pack family: (destination, source, area, depth or channels, areaOffset[2]).
using PackKernel = void (*)(void* dst, const void* src, size_t area, size_t depth,
                            const int32_t* areaOffset);

struct MatMulParameters {
  int32_t e = 0;
  int32_t l = 0;
  int32_t h = 0;
  int32_t partCount = 1;
  uint8_t transposeA = 0;
  uint8_t transposeB = 0;
};

using MatMulVectorKernel = void (*)(float* C, const float* A, const float* B, const float* bias,
                                    const MatMulParameters* params, int part);

// Element-wise kernels: (output, input 0, input 1, count, broadcastSide: 0
// input 0 is one value, 1 input 1 is one value, else both element by
// element) and (output, input, count).
using BinaryElementKernel = void (*)(void* out, const void* in0, const void* in1, int32_t count,
                                     int32_t broadcastSide);
using UnaryElementKernel = void (*)(void* out, const void* in, int32_t count);
using BinaryKernelSelector = BinaryElementKernel (*)(int32_t opCode);
using UnaryKernelSelector = UnaryElementKernel (*)(int32_t opCode, int32_t precisionMode);

using CountSparseBlocksKernel = void (*)(int* totalValues, int* entries, const float* weights,
                                         int blockSize, int h, int l);
using PackSparseWeightsKernel = void (*)(float* values, int* counts, int* deltas, int blockSize,
                                         const float* weights, int h, int l, int step,
                                         bool transposed);

// C4 kernels of the activation and scale executions.
// y = x >= 0 ? x : x * slope[lane of quad z], over planeSize pixels of depthQuads quads.
using PreluPerChannelC4Kernel = void (*)(float* dst, const float* src, const float* slope,
                                         size_t planeSize, size_t depthQuads);
// y = clamp(x + bias * post[1], post[2], post[3]) over quads; z steps in floats.
using AddBiasAndClampKernel = void (*)(float* dst, const float* src, const float* bias,
                                       size_t planeSize, size_t srcZStep, size_t dstZStep,
                                       size_t depthQuads, const float* post);
// y = x * scale + bias per lane (a product, then a sum).
using ChannelScaleBiasC4Kernel = void (*)(float* dst, const float* src, const float* bias,
                                          const float* scale, size_t planeSize, size_t depthQuads);

// Matrix-product family. Tile shape (eP, lP, hP).
using TileShapeKernel = void (*)(int* eP, int* lP, int* hP);
// info {groupCount, eReal, eDest, xStride}; el {e, l, eOffset, lOffset} per group.
using PackLeftKernel = void (*)(float* dest, const float** sourceGroup, const int32_t* info,
                                const int32_t* el);
using PackRightKernel = void (*)(float* dest, const float* source, size_t h, size_t l, int transpose);
// parameter: {aStride bytes, l, h, cStride bytes, 0, bExtraStride bytes}.
using PackedTileKernel = void (*)(float* C, const float* A, const float* B, const size_t* parameter,
                                  const float* post, const float* bias);
using PackedTilePartialKernel = void (*)(float* C, const float* A, const float* B, size_t eSize,
                                         const size_t* parameter, const float* post,
                                         const float* bias);
using MatrixC4Kernel = void (*)(float* C, const float* A, const float* B, size_t widthC4,
                                size_t cStride, size_t aStride, size_t bStride, size_t height);
using StrassenCombineKernel = void (*)(const float* c11, float* c12, float* c21, float* c22,
                                       const float* x, size_t cStride, size_t widthC4,
                                       size_t height);
using StridedC4Kernel = void (*)(const float* src, float* dst, size_t srcStride, size_t dstStride,
                                 size_t count);
using MultiplyAddBroadcastKernel = void (*)(const float* factor, float* dst, const float* src,
                                            size_t width, size_t height, size_t srcRowStep,
                                            size_t dstColumnStep, size_t dstRowStep);
// width input pixels (C4, consecutive) each scatter into the fw x fh window
// at dst + x * dstStep (the weight rows are fw C4 vectors).
using MultiplyAddRowsKernel = void (*)(float* dst, const float* src, const float* weight,
                                       size_t width, size_t dstStep, size_t fw, size_t fh,
                                       size_t dilateXStep, size_t dilateYStep);
using DepthwisePixelKernel = void (*)(float* dst, const float* src, const float* weight, size_t fw,
                                      size_t fh, size_t weightYStep, size_t dilateXStep,
                                      size_t dilateYStep);
using DepthwiseRowKernel = void (*)(float* dst, const float* src, const float* weight, size_t width,
                                    size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                                    size_t dilateYStep, size_t height, size_t srcHStep,
                                    size_t dstHStep);

// Sparse products: packed 16-wide left tiles against stored non-zero weights
// (per-row counts, index deltas in floats of the tile).
using SparseMatMulKernel = void (*)(float* C, const float* A, const float* values, size_t eSize,
                                   const size_t* parameter, const float* post, const float* bias,
                                   const int32_t* nnz, const int32_t* deltas);
// Block size 4 stays 4; others become 1 (not a multiple of 4) or 4.
using SparseSelectKernel = SparseMatMulKernel (*)(int* blockSize);

// The 3x3 depthwise path, F(2,3) along rows. A transformed line holds per
// tile of two outputs four C4 vectors (d0 - d2, d1 + d2, d2 - d1, d3 - d1) of
// the input columns 2t - pad .. 2t - pad + 3; weights hold per kernel row
// four C4 vectors.
// (source line, destination, tiles, width, pad, tileStart, tileEnd): tiles in
// [tileStart, tileEnd) are read without the bounds test.
using Depthwise3x3SourceKernel = void (*)(const float* src, float* dst, size_t tiles, int width,
                                          int pad, int tileStart, int tileEnd);
// (transformed rows, weights of the first row used, destination, row count
// 0..3, output width, bias, post): one output line from the rows given.
using Depthwise3x3LineKernel = void (*)(const float* const* rows, const float* weights, float* dst,
                                        size_t rowCount, size_t width, const float* bias,
                                        const float* post);
// (three transformed rows, weights, destination, output width, bias, post).
using Depthwise3x3TileKernel = void (*)(const float* const* rows, const float* weights, float* dst,
                                        size_t width, const float* bias, const float* post);

// Image-process pixel kernels: (source, destination, pixel count) and
// (source bytes, destination floats, mean, normal, pixel count).
using PixelBlitterKernel = void (*)(const uint8_t* src, uint8_t* dst, size_t count);
using PixelNormalizerKernel = void (*)(const uint8_t* src, float* dst, const float* mean,
                                       const float* normal, size_t count);

// Winograd transforms (steps in floats; every point one C4 vector).
// One axis of the source transform for 12 tiles (point k at source + 48 k,
// 12 tiles x 4 channels, turned channel-major in place), written as packed
// 12-row A tiles: destination[o x dstPointStep + 12 c + t].
using WinogradPackedSourceKernel = void (*)(float* source, float* destination, size_t dstPointStep);
// One axis of the source transform over the alpha lines of one tile.
using WinogradTileSourceKernel = void (*)(const float* src, float* dst, size_t srcLineStep,
                                          size_t dstLineStep, size_t srcPointStep, size_t dstPointStep);
// One axis of the destination transform for a fixed number of columns.
using WinogradDestKernel = void (*)(const float* src, float* dst, size_t srcColumnStep,
                                    size_t dstColumnStep, size_t srcPointStep, size_t dstPointStep);
// (alphaY, alphaX, eP, lP, pack): the packed transform for square sizes 4, 6,
// 8 when (eP, lP, pack) = (12, 1, 4), else null.
using WinogradPackedSourceSelector = WinogradPackedSourceKernel (*)(int alphaY, int alphaX, int eP,
                                                                    int lP, int pack);
// (alphaY, alphaX): the tile transform for (4, 4), (6, 6), (8, 8), else null.
using WinogradTileSourceSelector = WinogradTileSourceKernel (*)(int alphaY, int alphaX);
// (destination, count, alpha, unit): the first count entries cleared, then
// entries 0 .. alpha of the (alpha, unit) row (entry j: j columns; entry 0
// null); an unsupported pair is logged and leaves them all null.
using WinogradDestSelector = void (*)(WinogradDestKernel* destination, size_t count, int k, int h);

// Pooling of one C4 plane (words 51, 52) and grid sampling (words 40, 41);
// see pool_kernels.h.
struct PoolWindow;
using PoolC4Kernel = void (*)(const float* src, float* dst, const PoolWindow& window);
using GridSampleCoordinatesKernel = void (*)(float* dst, const float* grid, int IH, int IW, int OH, int OW,
                                             size_t gridRowStride, bool alignCorners);
using GridSampleInterpolateKernel = void (*)(float* dst, const float* src, const float* coords, int IH, int IW,
                                             int pixels, int blocks, size_t srcBlockStride,
                                             size_t dstBlockStride, bool nearest, bool zeros);

// A word whose kernel family is not built yet.
using OpaqueKernel = const void*;

struct CoreKernelTable {
  uint8_t capabilityFlag0 = 0;             // 0
  uint8_t capabilityFlag1 = 0;
  TileShapeKernel getMatMulTileShape = nullptr;     // 1
  TileShapeKernel getSparseMatMulTileShape = nullptr;  // 2
  PackLeftKernel packLeftMatrix = nullptr;          // 3
  PackRightKernel packRightMatrix = nullptr;        // 4
  PackedTileKernel multiplyPackedTile = nullptr;    // 5
  PackedTilePartialKernel multiplyPackedTilePartial = nullptr;  // 6
  MatMulVectorKernel matMulSingleColumn = nullptr;  // 7
  MatMulVectorKernel matMulSingleRow = nullptr;     // 8
  BinaryKernelSelector binaryKernelForOp = nullptr; // 9
  UnaryKernelSelector unaryKernelForOp = nullptr;   // 10
  PackSparseWeightsKernel packSparseWeights = nullptr;  // 11
  CountSparseBlocksKernel countSparseBlocks = nullptr;  // 12
  SparseSelectKernel selectSparseMatMul = nullptr;  // 13
  OpaqueKernel floatToLowPrecision = nullptr;       // 14 (never used: floatBytes is 4)
  OpaqueKernel lowPrecisionToFloat = nullptr;       // 15
  int32_t floatBytes = 4;                           // 16
  int32_t channelPack = 4;
  OpaqueKernel selectStridedCopy = nullptr;         // 17
  PackKernel packToNC4HW4Int16 = nullptr;           // 18
  PackKernel unpackFromNC4HW4Int16 = nullptr;       // 19
  PackKernel packNHWCToNC4HW4Int16 = nullptr;       // 20
  PackKernel unpackNC4HW4ToNHWCInt16 = nullptr;     // 21
  PackKernel packToNC4HW4Int8 = nullptr;            // 22
  PackKernel unpackFromNC4HW4Int8 = nullptr;        // 23
  PackKernel packNHWCToNC4HW4Int8 = nullptr;        // 24
  PackKernel unpackNC4HW4ToNHWCInt8 = nullptr;      // 25
  PackKernel packToNC4HW4 = nullptr;                // 26
  PackKernel unpackFromNC4HW4 = nullptr;            // 27
  PackKernel packNHWCToNC4HW4 = nullptr;            // 28
  PackKernel unpackNC4HW4ToNHWC = nullptr;          // 29
  DepthwisePixelKernel depthwiseOutputPixel = nullptr;  // 30
  DepthwiseRowKernel depthwiseOutputRow = nullptr;  // 31
  AddBiasAndClampKernel addBiasAndClamp = nullptr;  // 32
  Depthwise3x3LineKernel depthwise3x3Line = nullptr;          // 33
  Depthwise3x3SourceKernel depthwise3x3SourceTransform = nullptr;  // 34
  Depthwise3x3TileKernel depthwise3x3Tile = nullptr;          // 35
  MatrixC4Kernel addMatricesC4 = nullptr;           // 36
  MatrixC4Kernel subtractMatricesC4 = nullptr;      // 37
  StrassenCombineKernel combineStrassenProducts = nullptr;  // 38
  ChannelScaleBiasC4Kernel channelScaleBiasC4 = nullptr;  // 39
  GridSampleCoordinatesKernel gridSampleCoordinates = nullptr;  // 40
  GridSampleInterpolateKernel gridSampleInterpolate = nullptr;  // 41
  float strassenCostFactor = 1.5f;                  // 42
  StridedC4Kernel copyStridedC4 = nullptr;          // 43
  StridedC4Kernel accumulateStridedC4 = nullptr;    // 44
  WinogradPackedSourceSelector selectWinogradSourceTransform = nullptr;  // 45
  WinogradTileSourceSelector selectWinogradSourceRowTransform = nullptr;  // 46
  WinogradDestSelector chooseWinoDestUnrollTransform = nullptr;           // 47
  MultiplyAddBroadcastKernel multiplyAddBroadcastC4 = nullptr;  // 48
  MultiplyAddRowsKernel multiplyAddBroadcastRows = nullptr;  // 49
  PreluPerChannelC4Kernel preluPerChannelC4 = nullptr;  // 50
  PoolC4Kernel avgPoolC4 = nullptr;                 // 51
  PoolC4Kernel maxPoolC4 = nullptr;                 // 52
  PixelBlitterKernel swapRedBlueC4 = nullptr;       // 53
  PixelBlitterKernel convertNV21ToRGBA = nullptr;   // 54
  PixelBlitterKernel convertNV21ToRGB = nullptr;    // 55
  PixelBlitterKernel convertNV21ToBGRA = nullptr;   // 56
  PixelBlitterKernel convertNV21ToBGR = nullptr;    // 57
  PixelNormalizerKernel normalizePixelsC1 = nullptr;  // 58
  PixelNormalizerKernel normalizePixelsC3 = nullptr;  // 59
  // 3-byte pixels to four floats each, the fourth 0.
  PixelNormalizerKernel normalizePixelsC4 = nullptr;  // 60
};

// Builds and publishes the table (once; later calls do nothing).
void initCoreKernelTable();
// The table, or null before initCoreKernelTable.
const CoreKernelTable* getCoreKernelTable();

// Which forms the core, int8 and quantised tables give to back ends created
// after the call: per word the form chosen for this machine (the default),
// or every Advanced SIMD form there is (through SIMDe off aarch64, where the
// chosen forms already are all of them). The second lets the tests run whole
// networks through each NEON kernel against the same references. Call it
// between sessions, never while one runs; initialises the tables. Internal
// to the engine: no shipped library exports it.
enum class KernelForms { kChosen, kEveryNeon };
void selectKernelForms(KernelForms forms);

// Portable kernels of the table, also callable directly.
void packToNC4HW4Int8(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void unpackFromNC4HW4Int8(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void packNHWCToNC4HW4Int8(void* dst, const void* src, size_t area, size_t channels, const int32_t* areaOffset);
void unpackNC4HW4ToNHWCInt8(void* dst, const void* src, size_t area, size_t channels, const int32_t* areaOffset);
void packToNC4HW4Int16(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void unpackFromNC4HW4Int16(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void packNHWCToNC4HW4Int16(void* dst, const void* src, size_t area, size_t channels, const int32_t* areaOffset);
void unpackNC4HW4ToNHWCInt16(void* dst, const void* src, size_t area, size_t channels, const int32_t* areaOffset);
void packToNC4HW4(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void unpackFromNC4HW4(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void packNHWCToNC4HW4(void* dst, const void* src, size_t area, size_t channels, const int32_t* areaOffset);
void unpackNC4HW4ToNHWC(void* dst, const void* src, size_t area, size_t channels, const int32_t* areaOffset);
void unpackFromNC4HW4Strided(void* dst, const void* src, size_t area, size_t depth, int32_t offset);

void matMulSingleColumn(float* C, const float* A, const float* B, const float* bias,
                        const MatMulParameters* params, int part);
void matMulSingleRow(float* C, const float* A, const float* B, const float* bias,
                     const MatMulParameters* params, int part);

void countSparseBlocks(int* totalValues, int* entries, const float* weights, int blockSize, int h,
                       int l);
void packSparseWeights(float* values, int* counts, int* deltas, int blockSize, const float* weights,
                       int h, int l, int step, bool transposed);

void preluPerChannelC4(float* dst, const float* src, const float* slope, size_t planeSize,
                       size_t depthQuads);
void addBiasAndClamp(float* dst, const float* src, const float* bias, size_t planeSize,
                     size_t srcZStep, size_t dstZStep, size_t depthQuads, const float* post);
void channelScaleBiasC4(float* dst, const float* src, const float* bias, const float* scale,
                        size_t planeSize, size_t depthQuads);
void clampInt8AtZero(int8_t* dst, const int8_t* src, size_t count);

// Element-wise selectors (words 9 and 10) and the integer tables.
BinaryElementKernel binaryKernelForOp(int32_t opCode);
BinaryElementKernel binaryInt32KernelForOp(int32_t opCode);
UnaryElementKernel unaryKernelForOp(int32_t opCode, int32_t precisionMode);
UnaryElementKernel unaryInt32KernelForOp(int32_t opCode);

// Float vector routines outside the table.
void reluWithScalarSlope(float* dst, const float* src, size_t n, float slope);
void scaleAndBiasScalar(float* dst, const float* src, size_t n, float bias, float scale);
void multiplyMatricesElementwise(float* C, const float* A, const float* B, size_t width,
                                 size_t cStride, size_t aStride, size_t bStride, size_t height);
void addMatricesElementwise(float* C, const float* A, const float* B, size_t width, size_t cStride,
                            size_t aStride, size_t bStride, size_t height);
// C = max(A, B) element by element, A on ties and when either is NaN
// compares false (std::max's choice, which the C4 kernel and its NEON twin
// make lane for lane): whole groups of four through maxMatricesC4, the rest
// of each row here.
void maxMatricesElementwise(float* C, const float* A, const float* B, size_t width, size_t cStride,
                            size_t aStride, size_t bStride, size_t height);
void layerNormVector(float* dst, const float* src, const float* gamma, const float* beta, size_t n,
                     float epsilon);
// dst = exp(src * scaleBias[0]) + scaleBias[1]: whole groups of 8 through
// expVectorBlocks8, the rest one by one with the same arithmetic.
void expVector(float* dst, const float* src, const float* scaleBias, size_t n);
// dst = exp(src * params[0]) + params[1] over blocks of 8 floats: x clamped
// to [-87, 87], k = trunc(x * c[1]), r = x - k * c[0] and the degree-5
// polynomial c[2] + r (c[3] + ...) by fused multiply-adds, then 2^k added to
// its exponent field. dst may equal src.
void expVectorBlocks8(float* dst, const float* src, const float* params, const float* coefficients,
                      size_t blocks);
// dst = softmax of the n floats of src (the same exp approximation, the
// maximum subtracted first).
void softmaxVector(float* dst, const float* src, int n);

// Matrix-product family and strided C4 kernels.
void getMatMulTileShape(int* eP, int* lP, int* hP);
void getSparseMatMulTileShape(int* eP, int* lP, int* hP);
void packLeftMatrix(float* dest, const float** sourceGroup, const int32_t* info, const int32_t* el);
void packRightMatrix(float* dest, const float* source, size_t h, size_t l, int transpose);
void multiplyPackedTile(float* C, const float* A, const float* B, const size_t* parameter,
                        const float* post, const float* bias);
void multiplyPackedTilePartial(float* C, const float* A, const float* B, size_t eSize,
                               const size_t* parameter, const float* post, const float* bias);
void addMatricesC4(float* C, const float* A, const float* B, size_t widthC4, size_t cStride,
                   size_t aStride, size_t bStride, size_t height);
void subtractMatricesC4(float* C, const float* A, const float* B, size_t widthC4, size_t cStride,
                        size_t aStride, size_t bStride, size_t height);
void combineStrassenProducts(const float* c11, float* c12, float* c21, float* c22, const float* x,
                             size_t cStride, size_t widthC4, size_t height);
// C = A x B and C = max(A, B) over C4 rows (strides in floats).
void multiplyMatricesElementwiseC4(float* C, const float* A, const float* B, size_t widthC4,
                                   size_t cStride, size_t aStride, size_t bStride, size_t height);
void maxMatricesC4(float* C, const float* A, const float* B, size_t widthC4, size_t cStride,
                   size_t aStride, size_t bStride, size_t height);
// accumulator (4 floats) = lane-wise max (min) of itself and lanes i, i + 4
// of every 8-float block, ignoring NaN as fmax (fmin) does: a NaN gives way
// to the other operand.
void maxFloatC4Blocks(const float* src, float* accumulator, size_t blocks);
void minFloatC4Blocks(const float* src, float* accumulator, size_t blocks);
// Maximum of count C4 vectors and its element index (count >= 1); on equal
// values lane 0 is preferred, then lanes 2, 1 and 3, and within a lane the
// earliest.
void argMaxFloat(const float* src, float* maxValue, int32_t* maxIndex, size_t count);
void argMaxInt32(const int32_t* src, int32_t* maxValue, int32_t* maxIndex, size_t count);
void copyStridedC4(const float* src, float* dst, size_t srcStride, size_t dstStride, size_t count);
void accumulateStridedC4(const float* src, float* dst, size_t srcStride, size_t dstStride,
                         size_t count);
void multiplyAddBroadcastC4(const float* factor, float* dst, const float* src, size_t width,
                            size_t height, size_t srcRowStep, size_t dstColumnStep,
                            size_t dstRowStep);
void multiplyAddBroadcastRows(float* dst, const float* src, const float* weight, size_t width,
                              size_t dstStep, size_t fw, size_t fh, size_t dilateXStep,
                              size_t dilateYStep);
void depthwiseOutputPixel(float* dst, const float* src, const float* weight, size_t fw, size_t fh,
                          size_t weightYStep, size_t dilateXStep, size_t dilateYStep);
void sparseMatMulBlock1(float* C, const float* A, const float* values, size_t eSize,
                        const size_t* parameter, const float* post, const float* bias,
                        const int32_t* nnz, const int32_t* deltas);
void sparseMatMulBlock4(float* C, const float* A, const float* values, size_t eSize,
                        const size_t* parameter, const float* post, const float* bias,
                        const int32_t* nnz, const int32_t* deltas);
SparseMatMulKernel selectSparseMatMul(int* blockSize);
void depthwiseOutputRow(float* dst, const float* src, const float* weight, size_t width,
                        size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                        size_t dilateYStep, size_t height, size_t srcHStep, size_t dstHStep);
void depthwise3x3SourceTransform(const float* src, float* dst, size_t tiles, int width, int pad,
                                 int tileStart, int tileEnd);
// The interior part: tile t reads the C4 vectors 2t .. 2t + 3 of src.
void depthwise3x3SourceTransformLine(const float* src, float* dst, size_t tiles);
void depthwise3x3Line(const float* const* rows, const float* weights, float* dst, size_t rowCount,
                      size_t width, const float* bias, const float* post);
void depthwise3x3Tile(const float* const* rows, const float* weights, float* dst, size_t width,
                      const float* bias, const float* post);

// The kernels that executions and the routines above call by name rather
// than through a table word, in the forms the process runs: the NEON forms
// on aarch64, the portable forms elsewhere, and every NEON form after
// selectKernelForms(kEveryNeon) like the tables' words.
struct DirectKernels {
  MatrixC4Kernel multiplyMatricesElementwiseC4;
  MatrixC4Kernel maxMatricesC4;
  void (*maxFloatC4Blocks)(const float* src, float* accumulator, size_t blocks);
  void (*minFloatC4Blocks)(const float* src, float* accumulator, size_t blocks);
  void (*argMaxFloat)(const float* src, float* maxValue, int32_t* maxIndex, size_t count);
  void (*argMaxInt32)(const int32_t* src, int32_t* maxValue, int32_t* maxIndex, size_t count);
  void (*expVectorBlocks8)(float* dst, const float* src, const float* params, const float* coefficients,
                           size_t blocks);
  void (*softmaxVector)(float* dst, const float* src, int n);
  // One gray byte to (v, 0, 0, 0) floats (image_kernels.h).
  PixelNormalizerKernel normalizeGrayToC4;
};
const DirectKernels& directKernels();

}  // namespace hnq

namespace hnq {

// Small-matrix products over elements of c C4 vectors (4c floats):
// left: dst[j][i] = sum over r < b of M[r a + j] x src[r][i] (src b rows,
// dst a rows, n elements each); right: dst[r][j] = sum over q < b of
// src[r][q] x M[q n + j] (src a rows of b elements, dst a rows of n).
void blockTransformLeft(const float* src, const float* M, float* dst, size_t n, size_t a, size_t b, size_t c);
void blockTransformRight(const float* src, const float* M, float* dst, size_t n, size_t a, size_t b, size_t c);
// Their portable forms (the two above take the NEON forms on aarch64).
void blockTransformLeftPortable(const float* src, const float* M, float* dst, size_t n, size_t a, size_t b,
                                size_t c);
void blockTransformRightPortable(const float* src, const float* M, float* dst, size_t n, size_t a, size_t b,
                                 size_t c);

// The Winograd selectors (words 45 to 47) with the portable transforms.
WinogradPackedSourceKernel selectWinogradSourceTransform(int alphaY, int alphaX, int eP, int lP, int pack);
WinogradTileSourceKernel selectWinogradTileSourceTransform(int alphaY, int alphaX);
void chooseWinoDestUnrollTransform(WinogradDestKernel* destination, size_t count, int k, int h);

// 4-byte transpose: for r < rows, c < columns,
// dst[c * dims[3] + r] = src[r * dims[2] + c]; dims = {rows, columns, source
// row stride, destination column stride}.
void transposeWords(void* dst, const void* src, const int32_t* dims);
// The portable form (the NEON form is chosen on aarch64).
void transposeWordsPortable(void* dst, const void* src, const int32_t* dims);

}  // namespace hnq
