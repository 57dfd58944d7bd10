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

#include <cstdint>
#include <cstring>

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
  const __m512i half = _mm512_set1_epi32(0x3F000000), sign = _mm512_set1_epi32(int32_t(0x80000000u));
  size_t g = 0;
  for (; g + 4 <= groups; g += 4) {
    // As the SSE2 form: NaN products count as 0 (the zero point alone), the
    // value plus the zero point is clamped to [min, max] (rounding commutes
    // with that clamp, both bounds being whole).
    const __m512 product = _mm512_mul_ps(_mm512_loadu_ps(src + 4 * g), s);
    const __m512 v = _mm512_min_ps(
        _mm512_max_ps(_mm512_mask_add_ps(zero, _mm512_cmp_ps_mask(product, product, _CMP_ORD_Q), product, zero), lo),
        hi);
    // Rounded half away from zero: v plus one half of v's sign, that sum
    // rounded toward zero, then truncated. Rounding toward zero never
    // passes a whole number (each is a float), so the result is the whole
    // part of the exact v +- 0.5: halves go away from zero, everything
    // below a half (0.49999997 included) stays.
    const __m512 halfOfSign = _mm512_castsi512_ps(_mm512_ternarylogic_epi32(_mm512_castps_si512(v), sign, half, 0xEA));
    const __m512i t = _mm512_cvttps_epi32(_mm512_add_round_ps(v, halfOfSign, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
    // Every value is within int8: the narrowing only drops bytes.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * g), _mm512_cvtepi32_epi8(t));
  }
  if (g < groups) quantizeFloatToInt8(src + 4 * g, dst + 4 * g, groups - g, scale, min, max, zeroPoint);
  _mm256_zeroupper();
}

void dequantizeInt8ToFloat_avx512(float* dst, const int8_t* src, const float* scale, size_t groups,
                                  int8_t zeroPoint) {
  const __m512 s = _mm512_broadcast_f32x4(_mm_loadu_ps(scale)), zero = _mm512_set1_ps(float(zeroPoint));
  auto values = [&](size_t g) {
    const __m512i codes = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * g)));
    return _mm512_mul_ps(_mm512_sub_ps(_mm512_cvtepi32_ps(codes), zero), s);
  };
  size_t g = 0;
  // A large output (the planes of a picture-sized tensor) goes past the
  // caches: stores that bypass them save reading every output line in
  // before it is overwritten, a third of the memory traffic. Whole groups
  // keep the lane scales in place, so the first aligned group must exist.
  const size_t misaligned = reinterpret_cast<uintptr_t>(dst) & 63;
  if (groups * 16 >= kDequantizeStreamBytes && misaligned % 16 == 0) {
    const size_t head = ((64 - misaligned) & 63) / 16;
    for (; g < head; ++g) {
      int32_t four;
      std::memcpy(&four, src + 4 * g, 4);
      const __m128i codes = _mm_cvtepi8_epi32(_mm_cvtsi32_si128(four));
      _mm_storeu_ps(dst + 4 * g, _mm_mul_ps(_mm_sub_ps(_mm_cvtepi32_ps(codes), _mm512_castps512_ps128(zero)),
                                            _mm512_castps512_ps128(s)));
    }
    for (; g + 4 <= groups; g += 4) _mm512_stream_ps(dst + 4 * g, values(g));
    _mm_sfence();
  } else {
    for (; g + 4 <= groups; g += 4) _mm512_storeu_ps(dst + 4 * g, values(g));
  }
  if (g < groups) dequantizeInt8ToFloat(dst + 4 * g, src + 4 * g, scale, groups - g, zeroPoint);
  _mm256_zeroupper();
}

// Per tap and four quads, the four quads' 16-byte rows (pixels 0..3) go into
// one register and a word transposition gives the 64-byte block (pixel i's
// words of quads m..m+3).
void int8Im2ColGeneral_avx512(int8_t* tile, const int8_t* src, int8_t fill, const Int8Im2ColParameters* p,
                              size_t xStart, size_t count) {
  // Word i x 4 + j of the block is word j x 4 + i of the register.
  const __m512i transpose = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const bool done = int8Im2ColInsideTile(tile, src, p, xStart, count,
                                         [transpose](int8_t* block, const int8_t* s, size_t quadStride) {
    __m512i rows = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    rows = _mm512_inserti32x4(rows, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + quadStride)), 1);
    rows = _mm512_inserti32x4(rows, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * quadStride)), 2);
    rows = _mm512_inserti32x4(rows, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * quadStride)), 3);
    _mm512_storeu_si512(block, _mm512_permutexvar_epi32(transpose, rows));
  });
  _mm256_zeroupper();
  if (!done) int8Im2ColGeneral(tile, src, fill, p, xStart, count);
}

Int8Im2ColKernel selectInt8Im2Col_avx512(const Int8Im2ColParameters* p, int inputChannels) {
  const Int8Im2ColKernel portable = selectInt8Im2Col(p, inputChannels);
  return portable == int8Im2ColGeneral ? int8Im2ColGeneral_avx512 : portable;
}

}  // namespace hnq
