// The int8 conversions for x86 processors with AVX2 but without the AVX-512
// set the VNNI forms need: the same bytes and floats as the portable
// kernels, sixteen values a step. Compiled without FMA, so a product and the
// zero point's sum round apart, as in the portable kernels.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "hnq_kernels/int8_kernel_table.h"
#include "hnq_kernels/int8_kernels_simd.h"

namespace hnq {

namespace {

// Eight values: NaN products count as 0, the value plus the zero point is
// clamped to [min, max] (rounding commutes with that clamp, both bounds being
// whole), then rounded half away from zero as truncation plus a step where
// the dropped fraction reaches one half.
inline __m256i quantizeEight(const float* src, __m256 s, __m256 zero, __m256 lo, __m256 hi) {
  const __m256 half = _mm256_set1_ps(0.5f), minusHalf = _mm256_set1_ps(-0.5f);
  __m256 product = _mm256_mul_ps(_mm256_loadu_ps(src), s);
  product = _mm256_and_ps(product, _mm256_cmp_ps(product, product, _CMP_ORD_Q));
  const __m256 v = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(product, zero), lo), hi);
  __m256i t = _mm256_cvttps_epi32(v);
  const __m256 d = _mm256_sub_ps(v, _mm256_cvtepi32_ps(t));
  // A true comparison is all ones, -1 as an integer.
  t = _mm256_sub_epi32(t, _mm256_castps_si256(_mm256_cmp_ps(d, half, _CMP_GE_OQ)));
  t = _mm256_add_epi32(t, _mm256_castps_si256(_mm256_cmp_ps(d, minusHalf, _CMP_LE_OQ)));
  return t;
}

inline __m256 dequantizeEight(const int8_t* src, __m256 s, __m256 zero) {
  const __m256i codes = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src)));
  return _mm256_mul_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(codes), zero), s);
}

}  // namespace

void quantizeFloatToInt8_avx2(const float* src, int8_t* dst, size_t groups, const float* scale, int8_t min,
                              int8_t max, int8_t zeroPoint) {
  // Crossed bounds (every value min or max) are left to the portable kernel.
  if (min > max) {
    quantizeFloatToInt8(src, dst, groups, scale, min, max, zeroPoint);
    return;
  }
  const __m128 s4 = _mm_loadu_ps(scale);
  const __m256 s = _mm256_set_m128(s4, s4), zero = _mm256_set1_ps(float(zeroPoint));
  const __m256 lo = _mm256_set1_ps(float(min)), hi = _mm256_set1_ps(float(max));
  size_t g = 0;
  for (; g + 4 <= groups; g += 4) {
    const __m256i a = quantizeEight(src + 4 * g, s, zero, lo, hi);
    const __m256i b = quantizeEight(src + 4 * g + 8, s, zero, lo, hi);
    // Every value is within int8, so the saturating packs only narrow; the
    // 16-bit pack works per 128-bit half, the permutation puts it in order.
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
    const __m128i bytes = _mm_packs_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * g), bytes);
  }
  if (g < groups) quantizeFloatToInt8(src + 4 * g, dst + 4 * g, groups - g, scale, min, max, zeroPoint);
  _mm256_zeroupper();
}

void dequantizeInt8ToFloat_avx2(float* dst, const int8_t* src, const float* scale, size_t groups,
                                int8_t zeroPoint) {
  const __m128 s4 = _mm_loadu_ps(scale);
  const __m256 s = _mm256_set_m128(s4, s4), zero = _mm256_set1_ps(float(zeroPoint));
  size_t g = 0;
  // As the AVX-512 form: a large output is stored past the caches, from the
  // first 32-byte aligned pair of groups on.
  const size_t misaligned = reinterpret_cast<uintptr_t>(dst) & 31;
  if (groups * 16 >= kDequantizeStreamBytes && misaligned % 16 == 0) {
    if (misaligned != 0) {
      dequantizeInt8ToFloat(dst, src, scale, 1, zeroPoint);
      g = 1;
    }
    for (; g + 2 <= groups; g += 2) _mm256_stream_ps(dst + 4 * g, dequantizeEight(src + 4 * g, s, zero));
    _mm_sfence();
  } else {
    for (; g + 2 <= groups; g += 2) _mm256_storeu_ps(dst + 4 * g, dequantizeEight(src + 4 * g, s, zero));
  }
  if (g < groups) dequantizeInt8ToFloat(dst + 4 * g, src + 4 * g, scale, groups - g, zeroPoint);
  _mm256_zeroupper();
}

}  // namespace hnq
