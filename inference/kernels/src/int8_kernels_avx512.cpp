// The int8 conversions for x86 processors with AVX-512 (F and BW), the same
// bytes and floats as the portable kernels. The int8 table installs them
// with the VNNI tile product, on processors that report every feature this
// object is compiled for. Sixteen values a step: the SSE2 float-to-int8
// form is bound by its arithmetic (about 14 vector operations per four
// values) on the large tensors around an int8 convolution.
#include <immintrin.h>

// GCC 12's AVX-512 headers start some results from an undefined register
// value, which its own uninitialised-use warnings then report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "hnq_kernels/int8_kernel_table.h"
#include "hnq_kernels/int8_kernels_simd.h"

namespace hnq {

void quantizeFloatToInt8_avx512(const float* src, int8_t* dst, size_t groups, const float* scale, int8_t min,
                                int8_t max, int8_t zeroPoint) {
  // Crossed bounds (every value min or max) are left to the portable kernel.
  if (min > max) {
    quantizeFloatToInt8(src, dst, groups, scale, min, max, zeroPoint);
    return;
  }
  const __m512 s = _mm512_broadcast_f32x4(_mm_loadu_ps(scale)), zero = _mm512_set1_ps(float(zeroPoint));
  const __m512 lo = _mm512_set1_ps(float(min)), hi = _mm512_set1_ps(float(max));
  const __m512 half = _mm512_set1_ps(0.5f), minusHalf = _mm512_set1_ps(-0.5f);
  const __m512i one = _mm512_set1_epi32(1);
  size_t g = 0;
  for (; g + 4 <= groups; g += 4) {
    // As the SSE2 form: NaN products count as 0, the value plus the zero
    // point is clamped to [min, max] (rounding commutes with that clamp),
    // then rounded half away from zero as truncation plus a step.
    __m512 product = _mm512_mul_ps(_mm512_loadu_ps(src + 4 * g), s);
    product = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(product, product, _CMP_ORD_Q), product);
    const __m512 v = _mm512_min_ps(_mm512_max_ps(_mm512_add_ps(product, zero), lo), hi);
    __m512i t = _mm512_cvttps_epi32(v);
    const __m512 d = _mm512_sub_ps(v, _mm512_cvtepi32_ps(t));
    t = _mm512_mask_add_epi32(t, _mm512_cmp_ps_mask(d, half, _CMP_GE_OQ), t, one);
    t = _mm512_mask_sub_epi32(t, _mm512_cmp_ps_mask(d, minusHalf, _CMP_LE_OQ), t, one);
    // Every value is within int8: the narrowing only drops bytes.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * g), _mm512_cvtepi32_epi8(t));
  }
  if (g < groups) quantizeFloatToInt8(src + 4 * g, dst + 4 * g, groups - g, scale, min, max, zeroPoint);
  _mm256_zeroupper();
}

void dequantizeInt8ToFloat_avx512(float* dst, const int8_t* src, const float* scale, size_t groups,
                                  int8_t zeroPoint) {
  const __m512 s = _mm512_broadcast_f32x4(_mm_loadu_ps(scale)), zero = _mm512_set1_ps(float(zeroPoint));
  size_t g = 0;
  for (; g + 4 <= groups; g += 4) {
    const __m512i codes = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * g)));
    _mm512_storeu_ps(dst + 4 * g, _mm512_mul_ps(_mm512_sub_ps(_mm512_cvtepi32_ps(codes), zero), s));
  }
  if (g < groups) dequantizeInt8ToFloat(dst + 4 * g, src + 4 * g, scale, groups - g, zeroPoint);
  _mm256_zeroupper();
}

}  // namespace hnq
