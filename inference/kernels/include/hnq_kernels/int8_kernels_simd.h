// The vector forms of the int8 and uint8 quantised kernels. Each computes
// exactly what its portable namesake computes (integer sums are exact; the
// float steps are the same operations in the same order), so the checks
// compare them byte for byte.
//
// The Advanced SIMD (NEON) forms: on aarch64 the table set-up installs them;
// elsewhere they are built through SIMDe for the checks, and the set-up takes
// those words whose twin measured faster there.
//
// The x86 form of the int8 tile product with 512-bit byte dot products is
// built on x86-64 only, in an object of its own compiled for that target; the
// set-up installs it when the processor reports the features.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hnq_kernels/int8_kernel_table.h"
#include "hnq_kernels/quantized_kernels.h"

namespace hnq {

// ---- NEON twins of the int8 table's words ----
void int8GemmTile_neon(void* dst, const int8_t* tile, const int8_t* weight, size_t blocks, size_t dstStep,
                       size_t ocQuads, const Int8PostParameters* post, size_t count);
void int8GemmTileAlt_neon(void* dst, const int8_t* tile, const int8_t* weight, size_t blocks, size_t dstStep,
                          size_t ocQuads, const Int8PostParameters* post, size_t count);
void sparseInt8MatMulBlock1_neon(int8_t* dst, const int8_t* tile, const int8_t* values,
                                 const SparseInt8MatMulParameter* p, const Int8PostParameters* post,
                                 const uint32_t* counts, const int32_t* deltas);
void sparseInt8MatMulBlock4_neon(int8_t* dst, const int8_t* tile, const int8_t* values,
                                 const SparseInt8MatMulParameter* p, const Int8PostParameters* post,
                                 const uint32_t* counts, const int32_t* deltas);
void int8DepthwiseLine_neon(int8_t* dst, const int8_t* src, const int8_t* weight, const Int8PostParameters* post,
                            size_t width, size_t srcStep, size_t kernelX, size_t kernelY, size_t dilateXStep,
                            size_t dilateYStep);
void quantizeFloatToInt8_neon(const float* src, int8_t* dst, size_t groups, const float* scale, int8_t min,
                              int8_t max, int8_t zeroPoint);
void dequantizeInt8ToFloat_neon(float* dst, const int8_t* src, const float* scale, size_t groups,
                                int8_t zeroPoint);

// Replaces the int8 table's words that have a NEON form.
void installInt8NeonKernels(Int8KernelTable* table);

// ---- NEON twins of the directly called quantised kernels ----
void clampInt8AtZero_neon(int8_t* dst, const int8_t* src, size_t count);
void eltwiseInt8AddC4_neon(int8_t* dst, const int8_t* a, const int8_t* b, const float* scaleA,
                           const float* scaleB, const float* outputScale, size_t groups);
void tfQuantizedPrepareSource_neon(int32_t* pixelSums, int8_t* tile, const uint8_t* src,
                                   size_t channelBlockStride, size_t srcDepthQuad, size_t pixels, int32_t factor);
void tfQuantizedGemmTile_neon(int32_t* dst, const int8_t* tile, const int8_t* weight, const int32_t* pixelSums,
                              size_t srcDepthQuad, size_t dstStep, size_t dstDepthQuad);
void tfQuantizedRequantize_neon(uint8_t* dst, const int32_t* src, const int32_t* bias, size_t blocks,
                                size_t pixels, size_t dstStride, size_t srcStride,
                                const QuantizedOutputStage* stage);
void widenUint8MinusZero_neon(int16_t* dst, const uint8_t* src, uint8_t zeroPoint, size_t pixels, size_t rows,
                              size_t dstRowStep, size_t srcRowStep);
void quantizedDepthwiseLine_neon(uint8_t* dst, const int16_t* src, const int16_t* weight, size_t width,
                                 const QuantizedDepthwiseParams* params, const int32_t* bias);
void quantizedDepthwisePixel_neon(uint8_t* dst, const int16_t* src, const int16_t* weight, size_t fw, size_t fh,
                                  const QuantizedDepthwiseParams* params, const int32_t* bias);

#if defined(__x86_64__)
// The int8 tile product with AVX-512 VNNI (exact for any bytes).
void int8GemmTile_vnni(void* dst, const int8_t* tile, const int8_t* weight, size_t blocks, size_t dstStep,
                       size_t ocQuads, const Int8PostParameters* post, size_t count);
// True when this processor (and its operating system) runs int8GemmTile_vnni
// and the AVX-512 conversions below, and the level cap (ORVIA_CPU_LEVEL,
// orvia_common/cpu_level.h) allows them.
bool cpuHasInt8DotProducts();
// The conversions with AVX-512: the same results as quantizeFloatToInt8 and
// dequantizeInt8ToFloat.
void quantizeFloatToInt8_avx512(const float* src, int8_t* dst, size_t groups, const float* scale, int8_t min,
                                int8_t max, int8_t zeroPoint);
// Outputs of at least this many bytes in one call are written past the
// caches (they would not stay there anyway).
constexpr size_t kDequantizeStreamBytes = size_t(4) << 20;
void dequantizeInt8ToFloat_avx512(float* dst, const int8_t* src, const float* scale, size_t groups,
                                  int8_t zeroPoint);
// The general column kernel with AVX-512 (the same tile as
// int8Im2ColGeneral), and the column kernel choice that returns it where the
// portable choice returns int8Im2ColGeneral.
void int8Im2ColGeneral_avx512(int8_t* tile, const int8_t* src, int8_t fill, const Int8Im2ColParameters* p,
                              size_t xStart, size_t count);
Int8Im2ColKernel selectInt8Im2Col_avx512(const Int8Im2ColParameters* p, int inputChannels);
// The conversions with AVX2 (installed where AVX-512 VNNI is missing): the
// same results as quantizeFloatToInt8 and dequantizeInt8ToFloat.
void quantizeFloatToInt8_avx2(const float* src, int8_t* dst, size_t groups, const float* scale, int8_t min,
                              int8_t max, int8_t zeroPoint);
void dequantizeInt8ToFloat_avx2(float* dst, const int8_t* src, const float* scale, size_t groups,
                                int8_t zeroPoint);
// The float-to-int8 conversion in SSE2 (every x86-64 processor), the same
// bytes as quantizeFloatToInt8.
void quantizeFloatToInt8_sse2(const float* src, int8_t* dst, size_t groups, const float* scale, int8_t min,
                              int8_t max, int8_t zeroPoint);
// The column tile that the x86 general column kernels write with whole
// vector loads: four pixels (count 4) with stride 1, all of whose taps lie
// inside the input, and channel quads a multiple of four. For such a tile it
// calls fourQuads(block, source, quadStride) for every tap and every four
// quads, in the tile's order (block advances 64 bytes a call; source points
// at pixel 0 of the first quad, the next quads one quad stride on), and
// answers true; for any other tile it writes nothing and answers false, and
// the caller takes the portable kernel.
template <typename FourQuads>
inline bool int8Im2ColInsideTile(int8_t* tile, const int8_t* src, const Int8Im2ColParameters* p, size_t xStart,
                                 size_t count, FourQuads fourQuads) {
  const int quads = p->inputChannelQuads, kernelX = p->kernelX, kernelY = p->kernelY;
  if (count != 4 || p->strideX != 1 || quads % 4 != 0 || p->blockCount * 4 != kernelX * kernelY * quads ||
      p->outputWidth <= 0)
    return false;
  const int oy = int(xStart) / p->outputWidth, ox = int(xStart) % p->outputWidth;
  const int sy = oy * p->strideY - p->padY, sx = ox - p->padX;
  const int lastY = sy + (kernelY - 1) * p->dilateY, lastX = sx + 3 + (kernelX - 1) * p->dilateX;
  if (ox + 3 >= p->outputWidth || sy < 0 || sx < 0 || lastY >= p->inputHeight || lastX >= p->inputWidth)
    return false;
  const size_t rowStride = size_t(p->sourceRowStride), quadStride = size_t(p->sourceQuadStride);
  int8_t* block = tile;
  for (int fy = 0; fy < kernelY; ++fy)
    for (int fx = 0; fx < kernelX; ++fx) {
      const int8_t* s = src + size_t(sy + fy * p->dilateY) * rowStride + size_t(sx + fx * p->dilateX) * 4;
      for (int m = 0; m < quads; m += 4, block += 64, s += 4 * quadStride) fourQuads(block, s, quadStride);
    }
  return true;
}

// The general column kernel in SSE2 (the same tile as int8Im2ColGeneral), and
// the column kernel choice that returns it where the portable choice returns
// int8Im2ColGeneral.
void int8Im2ColGeneral_sse2(int8_t* tile, const int8_t* src, int8_t fill, const Int8Im2ColParameters* p,
                            size_t xStart, size_t count);
Int8Im2ColKernel selectInt8Im2Col_sse2(const Int8Im2ColParameters* p, int inputChannels);
#endif

}  // namespace hnq
