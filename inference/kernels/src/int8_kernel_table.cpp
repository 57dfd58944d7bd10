#include "hnq_kernels/int8_kernel_table.h"

#include "hnq_kernels/core_kernel_table.h"
#if defined(__x86_64__)
#include "hnq_kernels/core_kernels_x86.h"
#endif
#include "hnq_kernels/int8_kernels_simd.h"
#include "orvia_common/cpu_level.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace hnq {

namespace {
std::atomic<const Int8KernelTable*> gInt8Table{nullptr};
const Int8KernelTable* gChosenInt8Table = nullptr;
std::atomic<bool> gQuantizedEveryNeon{false};
}

namespace {

// One value: v = src x scale (rounded to float) + zero point, NaN counted as
// 0, rounded half away from zero, saturated to int8, then min with max and
// max with min (in that order, so crossed bounds give min). The rounding is
// written as truncation plus a step where the dropped fraction reaches one
// half: for |v| <= 256 the fraction v - trunc(v) is exact in float, so this is
// std::round's result; values beyond +-256 saturate alike either way. Written
// without calls or branches, so the loops below vectorise.
inline int8_t quantizeOne(float x, float scale, float zero, int32_t lo, int32_t hi) {
  float product = x * scale;
  product = product == product ? product : 0.0f;
  float v = product + zero;
  v = v > 256.0f ? 256.0f : (v < -256.0f ? -256.0f : v);
  int32_t t = int32_t(v);
  const float d = v - float(t);
  t += int32_t(d >= 0.5f) - int32_t(d <= -0.5f);
  t = t > 127 ? 127 : (t < -128 ? -128 : t);
  t = t < lo ? lo : (t > hi ? hi : t);
  return int8_t(t);
}

}  // namespace

void quantizeFloatToInt8(const float* src, int8_t* dst, size_t groups, const float* scale,
                         int8_t min, int8_t max, int8_t zeroPoint) {
  const float zero = float(zeroPoint);
  const int32_t lo = min, hi = max;
  // 16 values (four groups) a step against the four lane scales repeated.
  float s16[16];
  for (int i = 0; i < 16; ++i) s16[i] = scale[i % 4];
  const size_t n = groups * 4;
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int k = 0; k < 16; ++k) dst[i + k] = quantizeOne(src[i + k], s16[k], zero, lo, hi);
  for (; i < n; ++i) dst[i] = quantizeOne(src[i], s16[i % 4], zero, lo, hi);
}

void dequantizeInt8ToFloat(float* dst, const int8_t* src, const float* scale, size_t groups,
                           int8_t zeroPoint) {
  const float zero = float(zeroPoint);
  float s16[16];
  for (int i = 0; i < 16; ++i) s16[i] = scale[i % 4];
  const size_t n = groups * 4;
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int k = 0; k < 16; ++k) dst[i + k] = (float(src[i + k]) - zero) * s16[k];
  for (; i < n; ++i) dst[i] = (float(src[i]) - zero) * s16[i % 4];
}

void getInt8GemmTileShape(int* unit, int* sourceUnit, int* destinationUnit) {
  *unit = 4;
  *sourceUnit = 16;
  *destinationUnit = 4;
}

void getSparseInt8TileShape(int* eP, int* lP, int* hP) {
  *eP = 16;
  *lP = 1;
  *hP = 4;
}

void initInt8KernelTable() {
  static std::once_flag once;
  std::call_once(once, [] {
    Int8KernelTable* t = new Int8KernelTable;
    t->int8GemmTile = int8GemmTile;
    t->int8GemmTileAlt = int8GemmTileAlt;
    t->getInt8GemmTileShape = getInt8GemmTileShape;
    t->selectInt8Im2Col = selectInt8Im2Col;
    t->getSparseInt8TileShape = getSparseInt8TileShape;
    t->packSparseInt8Weights = packSparseInt8Weights;
    t->sparseInt8MatMulBlock1 = sparseInt8MatMulBlock1;
    t->sparseInt8MatMulBlock4 = sparseInt8MatMulBlock4;
    t->int8Im2ColFill = int8Im2ColFill;
    t->int8DepthwiseLine = int8DepthwiseLine;
    t->quantizeFloatToInt8 = quantizeFloatToInt8;
    t->dequantizeInt8ToFloat = dequantizeInt8ToFloat;
#if defined(__aarch64__)
    installInt8NeonKernels(t);
#elif defined(__x86_64__)
    // Byte dot products where the processor has them: the tile product runs
    // several times faster than the portable one, with the same results. Its
    // exact sums serve word 1 too: they equal the 16-bit lane sums wherever
    // the lanes do not wrap, the only place word 1 is called.
    if (cpuHasInt8DotProducts()) {
      t->int8GemmTile = int8GemmTile_vnni;
      t->int8GemmTileAlt = int8GemmTile_vnni;
    }
    // The float-to-int8 conversion in SSE2 (about 3 x the portable loop's
    // vectorisation) on the x86-64 baseline; dequantisation keeps its
    // portable form there: written to vectorise, it ran faster here than the
    // NEON form through SIMDe (the kernel checks' timings: about 2 x).
    t->quantizeFloatToInt8 = quantizeFloatToInt8_sse2;
    // With AVX2 both conversions take 16 values a step, 8 per vector
    // (quantisation about 1.7 x the SSE2 form on the 16.6 M values of the
    // 3x3 road, dequantisation about 1.3 x the portable loop).
    if (cpuHasAvx2()) {
      t->quantizeFloatToInt8 = quantizeFloatToInt8_avx2;
      t->dequantizeInt8ToFloat = dequantizeInt8ToFloat_avx2;
    }
    // With AVX-512 both conversions take 16 values a step (quantisation
    // about 2 x the SSE2 form on the 16.6 M values of the 3x3 road).
    if (cpuHasInt8DotProducts()) {
      t->quantizeFloatToInt8 = quantizeFloatToInt8_avx512;
      t->dequantizeInt8ToFloat = dequantizeInt8ToFloat_avx512;
    }
    // The general column kernel's SSE2 form, for tiles inside the input.
    t->selectInt8Im2Col = selectInt8Im2Col_sse2;
    // With AVX-512 its four-quad blocks take one word transposition each.
    if (cpuHasInt8DotProducts()) t->selectInt8Im2Col = selectInt8Im2Col_avx512;
#endif
    gChosenInt8Table = t;
    gInt8Table.store(t, std::memory_order_release);
  });
}

#if defined(__x86_64__)
// Compiled for the baseline: it runs before anything wider may.
bool cpuHasInt8DotProducts() {
  __builtin_cpu_init();
  return orvia::cpuLevelAllows(orvia::CpuLevel::kAvx512Vnni) && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512vnni");
}
#endif

namespace {
QuantizedKernels makeQuantizedKernels(bool everyNeon) {
  QuantizedKernels k;
  k.clampInt8AtZero = clampInt8AtZero;
  k.eltwiseInt8AddC4 = eltwiseInt8AddC4;
  k.tfQuantizedPrepareSource = tfQuantizedPrepareSource;
  k.tfQuantizedGemmTile = tfQuantizedGemmTile;
  k.tfQuantizedRequantize = tfQuantizedRequantize;
  k.widenUint8MinusZero = widenUint8MinusZero;
  k.quantizedDepthwiseLine = quantizedDepthwiseLine;
  k.quantizedDepthwisePixel = quantizedDepthwisePixel;
#if defined(__aarch64__)
  // Every Advanced SIMD form replaces its portable twin.
  everyNeon = true;
#elif defined(__x86_64__)
  // Through SIMDe these NEON forms ran faster here than the portable ones
  // (the kernel checks' timings: ReLU about 3 x, addition 1.5 x, the uint8
  // product 2 x, the widening 1.15 x); the others keep their portable forms.
  k.clampInt8AtZero = clampInt8AtZero_neon;
  k.eltwiseInt8AddC4 = eltwiseInt8AddC4_neon;
  k.tfQuantizedGemmTile = tfQuantizedGemmTile_neon;
  k.widenUint8MinusZero = widenUint8MinusZero_neon;
#endif
  if (everyNeon) {
    k.clampInt8AtZero = clampInt8AtZero_neon;
    k.eltwiseInt8AddC4 = eltwiseInt8AddC4_neon;
    k.tfQuantizedPrepareSource = tfQuantizedPrepareSource_neon;
    k.tfQuantizedGemmTile = tfQuantizedGemmTile_neon;
    k.tfQuantizedRequantize = tfQuantizedRequantize_neon;
    k.widenUint8MinusZero = widenUint8MinusZero_neon;
    k.quantizedDepthwiseLine = quantizedDepthwiseLine_neon;
    k.quantizedDepthwisePixel = quantizedDepthwisePixel_neon;
  }
  return k;
}
}  // namespace

const QuantizedKernels& quantizedKernels() {
  static const QuantizedKernels chosen = makeQuantizedKernels(false);
  static const QuantizedKernels everyNeon = makeQuantizedKernels(true);
  return gQuantizedEveryNeon.load(std::memory_order_acquire) ? everyNeon : chosen;
}

const Int8KernelTable* getInt8KernelTable() { return gInt8Table.load(std::memory_order_acquire); }

void selectInt8KernelForms(bool everyNeon) {
  initInt8KernelTable();
  static const Int8KernelTable* const neonTable = [] {
    Int8KernelTable* t = new Int8KernelTable(*gChosenInt8Table);
    installInt8NeonKernels(t);
    return t;
  }();
  gInt8Table.store(everyNeon ? neonTable : gChosenInt8Table, std::memory_order_release);
  gQuantizedEveryNeon.store(everyNeon, std::memory_order_release);
}

}  // namespace hnq
