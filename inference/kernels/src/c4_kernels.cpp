// Four-lane kernels of the activation and scale executions, and the float
// vector routines built on them.
#include <algorithm>
#include <cmath>

#include "hnq_kernels/core_kernel_table.h"

namespace hnq {

void preluPerChannelC4(float* dst, const float* src, const float* slope, size_t planeSize,
                       size_t depthQuads) {
  for (size_t z = 0; z < depthQuads; ++z) {
    const float* s = src + z * planeSize * 4;
    float* d = dst + z * planeSize * 4;
    const float* k = slope + 4 * z;
    for (size_t x = 0; x < planeSize; ++x)
      for (int lane = 0; lane < 4; ++lane) {
        // Zero takes the slope as well: a negative slope makes it -0.
        const float v = s[4 * x + lane];
        d[4 * x + lane] = v <= 0.0f ? v * k[lane] : v;
      }
  }
}

namespace {
// fmax and fmin (a NaN operand gives the other one) as comparisons the
// compiler keeps inline and vectorises; the library calls cost about 20 ns
// per element here. Which of two zeros comes back is left open, as for fmax.
inline float maxNumber(float a, float b) { return (a >= b || b != b) ? a : b; }
inline float minNumber(float a, float b) { return (a <= b || b != b) ? a : b; }
}  // namespace

void addBiasAndClamp(float* dst, const float* src, const float* bias, size_t planeSize,
                     size_t srcZStep, size_t dstZStep, size_t depthQuads, const float* post) {
  for (size_t z = 0; z < depthQuads; ++z) {
    const float* s = src + z * srcZStep;
    float* d = dst + z * dstZStep;
    const float* b = bias + 4 * z;
    for (size_t x = 0; x < planeSize; ++x)
      for (int lane = 0; lane < 4; ++lane) {
        float v = s[4 * x + lane] + b[lane] * post[1];
        v = maxNumber(v, post[2]);
        d[4 * x + lane] = minNumber(v, post[3]);
      }
  }
}

void channelScaleBiasC4(float* dst, const float* src, const float* bias, const float* scale,
                        size_t planeSize, size_t depthQuads) {
  for (size_t z = 0; z < depthQuads; ++z) {
    const float* s = src + z * planeSize * 4;
    float* d = dst + z * planeSize * 4;
    for (size_t x = 0; x < planeSize; ++x)
      for (int lane = 0; lane < 4; ++lane) {
        const float product = s[4 * x + lane] * scale[4 * z + lane];
        d[4 * x + lane] = product + bias[4 * z + lane];
      }
  }
}

void clampInt8AtZero(int8_t* dst, const int8_t* src, size_t count) {
  for (size_t i = 0; i < count; ++i) dst[i] = src[i] < 0 ? int8_t(0) : src[i];
}

namespace {
// The process-wide table, built on first use: the helpers below run whole
// groups of four through its words, so they take the forms the back ends do.
const CoreKernelTable& processTable() {
  const CoreKernelTable* t = getCoreKernelTable();
  if (t == nullptr) {
    initCoreKernelTable();
    t = getCoreKernelTable();
  }
  return *t;
}
}  // namespace

void reluWithScalarSlope(float* dst, const float* src, size_t n, float slope) {
  const float slopes[4] = {slope, slope, slope, slope};
  const size_t groups = n / 4;
  if (groups > 0) processTable().preluPerChannelC4(dst, src, slopes, groups, 1);
  for (size_t i = groups * 4; i < n; ++i) dst[i] = src[i] >= 0.0f ? src[i] : src[i] * slope;
}

void scaleAndBiasScalar(float* dst, const float* src, size_t n, float bias, float scale) {
  const size_t groups = n / 4;
  const float b[4] = {bias, bias, bias, bias}, s[4] = {scale, scale, scale, scale};
  if (groups > 0) processTable().channelScaleBiasC4(dst, src, b, s, groups, 1);
  for (size_t i = groups * 4; i < n; ++i) dst[i] = std::fma(src[i], scale, bias);
}

void multiplyMatricesElementwise(float* C, const float* A, const float* B, size_t width,
                                 size_t cStride, size_t aStride, size_t bStride, size_t height) {
  // Whole groups of four through the C4 kernel, the rest of each row here.
  const size_t widthC4 = width / 4;
  if (widthC4 > 0 && height > 0)
    directKernels().multiplyMatricesElementwiseC4(C, A, B, widthC4, cStride, aStride, bStride, height);
  for (size_t y = 0; y < height; ++y)
    for (size_t x = widthC4 * 4; x < width; ++x) C[y * cStride + x] = A[y * aStride + x] * B[y * bStride + x];
}

void addMatricesElementwise(float* C, const float* A, const float* B, size_t width, size_t cStride,
                            size_t aStride, size_t bStride, size_t height) {
  const size_t widthC4 = width / 4;
  if (widthC4 > 0 && height > 0) processTable().addMatricesC4(C, A, B, widthC4, cStride, aStride, bStride, height);
  for (size_t y = 0; y < height; ++y)
    for (size_t x = widthC4 * 4; x < width; ++x) C[y * cStride + x] = A[y * aStride + x] + B[y * bStride + x];
}

void maxMatricesElementwise(float* C, const float* A, const float* B, size_t width, size_t cStride,
                            size_t aStride, size_t bStride, size_t height) {
  const size_t widthC4 = width / 4;
  if (widthC4 > 0 && height > 0)
    directKernels().maxMatricesC4(C, A, B, widthC4, cStride, aStride, bStride, height);
  for (size_t y = 0; y < height; ++y)
    for (size_t x = widthC4 * 4; x < width; ++x) C[y * cStride + x] = std::max(A[y * aStride + x], B[y * bStride + x]);
}

}  // namespace hnq
