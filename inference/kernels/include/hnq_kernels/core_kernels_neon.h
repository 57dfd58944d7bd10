// The Advanced SIMD twins of the core table's float kernels. Each computes
// what its portable namesake computes, in the same order of float operations
// (separate products and sums, fused only where the portable kernel calls
// std::fma), so both give the same bits; the kernel checks compare them word
// by word. On aarch64 the table set-up installs these; on x86 they compile
// through SIMDe, and the table takes one only for the words where it measured
// faster than the portable kernel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hnq_kernels/core_kernel_table.h"

namespace hnq {

// Replaces the words that have a NEON form.
void installNeonKernels(CoreKernelTable* table);

void packLeftMatrix_neon(float* dest, const float** sourceGroup, const int32_t* info,
                         const int32_t* el);
// B packed into 8-column blocks; the transposed source's whole 8 x 8 blocks
// go through the block kernel, the rest element by element.
void packRightMatrix_neon(float* dest, const float* source, size_t h, size_t l, int transpose);
void transposeRightBlocks8x8_neon(float* dest, const float* source, size_t l, size_t h);
void multiplyPackedTile_neon(float* C, const float* A, const float* B, const size_t* parameter,
                             const float* post, const float* bias);
void multiplyPackedTilePartial_neon(float* C, const float* A, const float* B, size_t eSize,
                                    const size_t* parameter, const float* post, const float* bias);
void sparseMatMulBlock1_neon(float* C, const float* A, const float* values, size_t eSize,
                             const size_t* parameter, const float* post, const float* bias,
                             const int32_t* nnz, const int32_t* deltas);
void sparseMatMulBlock4_neon(float* C, const float* A, const float* values, size_t eSize,
                             const size_t* parameter, const float* post, const float* bias,
                             const int32_t* nnz, const int32_t* deltas);
SparseMatMulKernel selectSparseMatMul_neon(int* blockSize);
void combineStrassenProducts_neon(const float* c11, float* c12, float* c21, float* c22,
                                  const float* x, size_t cStride, size_t widthC4, size_t height);
void addMatricesC4_neon(float* C, const float* A, const float* B, size_t widthC4, size_t cStride,
                        size_t aStride, size_t bStride, size_t height);
void subtractMatricesC4_neon(float* C, const float* A, const float* B, size_t widthC4,
                             size_t cStride, size_t aStride, size_t bStride, size_t height);

void preluPerChannelC4_neon(float* dst, const float* src, const float* slope, size_t planeSize,
                            size_t depthQuads);
void addBiasAndClamp_neon(float* dst, const float* src, const float* bias, size_t planeSize,
                          size_t srcZStep, size_t dstZStep, size_t depthQuads, const float* post);
void channelScaleBiasC4_neon(float* dst, const float* src, const float* bias, const float* scale,
                             size_t planeSize, size_t depthQuads);
void copyStridedC4_neon(const float* src, float* dst, size_t srcStride, size_t dstStride,
                        size_t count);
void accumulateStridedC4_neon(const float* src, float* dst, size_t srcStride, size_t dstStride,
                              size_t count);
void multiplyAddBroadcastC4_neon(const float* factor, float* dst, const float* src, size_t width,
                                 size_t height, size_t srcRowStep, size_t dstColumnStep,
                                 size_t dstRowStep);
void multiplyAddBroadcastRows_neon(float* dst, const float* src, const float* weight, size_t width,
                                   size_t dstStep, size_t fw, size_t fh, size_t dilateXStep,
                                   size_t dilateYStep);
void depthwiseOutputPixel_neon(float* dst, const float* src, const float* weight, size_t fw,
                               size_t fh, size_t weightYStep, size_t dilateXStep,
                               size_t dilateYStep);
void depthwiseOutputRow_neon(float* dst, const float* src, const float* weight, size_t width,
                             size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                             size_t dilateYStep, size_t height, size_t srcHStep, size_t dstHStep);
void depthwise3x3SourceTransformLine_neon(const float* src, float* dst, size_t tiles);
void depthwise3x3SourceTransform_neon(const float* src, float* dst, size_t tiles, int width,
                                      int pad, int tileStart, int tileEnd);
void depthwise3x3Tile_neon(const float* const* rows, const float* weights, float* dst,
                           size_t width, const float* bias, const float* post);
void packToNC4HW4_neon(void* dst, const void* src, size_t area, size_t depth,
                       const int32_t* areaOffset);
void unpackFromNC4HW4_neon(void* dst, const void* src, size_t area, size_t depth,
                           const int32_t* areaOffset);
// NV21 to 8-bit RGB orders: the block kernels take the luma row, the output,
// the count of 16-pixel blocks and the V,U row; the table words (src = the
// luma bytes followed by the V,U pairs) convert the blocks with them and the
// remaining pixels one by one.
void convertNV21ToRGBABlocks_neon(const uint8_t* y, uint8_t* dst, size_t blocks, const uint8_t* vu);
void convertNV21ToRGBBlocks_neon(const uint8_t* y, uint8_t* dst, size_t blocks, const uint8_t* vu);
void convertNV21ToBGRABlocks_neon(const uint8_t* y, uint8_t* dst, size_t blocks, const uint8_t* vu);
void convertNV21ToBGRBlocks_neon(const uint8_t* y, uint8_t* dst, size_t blocks, const uint8_t* vu);
void convertNV21ToRGBA_neon(const uint8_t* src, uint8_t* dst, size_t count);
void convertNV21ToRGB_neon(const uint8_t* src, uint8_t* dst, size_t count);
void convertNV21ToBGRA_neon(const uint8_t* src, uint8_t* dst, size_t count);
void convertNV21ToBGR_neon(const uint8_t* src, uint8_t* dst, size_t count);
// Bytes to C4 floats: gray (x - mean0) * normal0 in lane 0; three channels
// in lanes 0 .. 2; the other lanes 0.
void normalizeGrayToC4_neon(const uint8_t* src, float* dst, const float* mean, const float* normal,
                            size_t count);
void normalizePixelsC4_neon(const uint8_t* src, float* dst, const float* mean, const float* normal,
                            size_t count);
// Nearest (ties to even) and bilinear samplers of 1- and 4-byte pixels:
// (source, destination, {x, y, dx, dy}, count, xMax, yMax, row bytes).
void sampleNearestC1_neon(const uint8_t* src, uint8_t* dst, const float* points, size_t count, int xMax,
                          int yMax, int stride);
void sampleNearestC4_neon(const uint8_t* src, uint8_t* dst, const float* points, size_t count, int xMax,
                          int yMax, int stride);
void sampleBilinearC1_neon(const uint8_t* src, uint8_t* dst, const float* points, size_t count, int xMax,
                           int yMax, int stride);
void sampleBilinearC4_neon(const uint8_t* src, uint8_t* dst, const float* points, size_t count, int xMax,
                           int yMax, int stride);
// 4-byte transpose (same contract as transposeWords); the 4 x 4 blocks in
// registers, the edges element by element.
void transposeWords_neon(void* dst, const void* src, const int32_t* dims);
// Pooling of one C4 plane and grid sampling (contracts in pool_kernels.h).
void avgPoolC4_neon(const float* src, float* dst, const PoolWindow& window);
void maxPoolC4_neon(const float* src, float* dst, const PoolWindow& window);
void gridSampleCoordinates_neon(float* dst, const float* grid, int IH, int IW, int OH, int OW,
                                size_t gridRowStride, bool alignCorners);
void gridSampleInterpolate_neon(float* dst, const float* src, const float* coords, int IH, int IW, int pixels,
                                int blocks, size_t srcBlockStride, size_t dstBlockStride, bool nearest,
                                bool zeros);
void blockTransformLeft_neon(const float* src, const float* M, float* dst, size_t n, size_t a, size_t b,
                             size_t c);
void blockTransformRight_neon(const float* src, const float* M, float* dst, size_t n, size_t a, size_t b,
                              size_t c);
// The Winograd selectors returning the NEON transforms.
WinogradPackedSourceKernel selectWinogradSourceTransform_neon(int alphaY, int alphaX, int eP, int lP,
                                                              int pack);
WinogradTileSourceKernel selectWinogradTileSourceTransform_neon(int alphaY, int alphaX);
void chooseWinoDestUnrollTransform_neon(WinogradDestKernel* destination, size_t count, int k, int h);
void multiplyMatricesElementwiseC4_neon(float* C, const float* A, const float* B, size_t widthC4,
                                        size_t cStride, size_t aStride, size_t bStride,
                                        size_t height);
void maxMatricesC4_neon(float* C, const float* A, const float* B, size_t widthC4, size_t cStride,
                        size_t aStride, size_t bStride, size_t height);
void maxFloatC4Blocks_neon(const float* src, float* accumulator, size_t blocks);
void minFloatC4Blocks_neon(const float* src, float* accumulator, size_t blocks);
void argMaxFloat_neon(const float* src, float* maxValue, int32_t* maxIndex, size_t count);
void argMaxInt32_neon(const int32_t* src, int32_t* maxValue, int32_t* maxIndex, size_t count);
void expVectorBlocks8_neon(float* dst, const float* src, const float* params,
                           const float* coefficients, size_t blocks);
void softmaxVector_neon(float* dst, const float* src, int n);

// The 3x3 depthwise source transform with the given interior-line kernel
// (the edge tiles are portable in both forms).
void depthwise3x3SourceTransformUsing(void (*line)(const float* src, float* dst, size_t tiles),
                                      const float* src, float* dst, size_t tiles, int width,
                                      int pad, int tileStart, int tileEnd);

}  // namespace hnq
