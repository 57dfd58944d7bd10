// Int8 kernels written for x86-64's baseline vector set (SSE2), each giving
// the same bytes as its portable twin.
//
// The float-to-int8 conversion: the compiler's vectorisation of the portable
// loop emulated the integer minimum and maximum SSE2 lacks with compares and
// masks, spilled registers and narrowed compare results through word
// shuffles: about 1.4 ns a value, three times this form's time (16.6 M
// values, one core).
//
// The general column kernel: where a tile's four pixels lie in one output
// row at stride 1 with every window inside the input and the channel quads
// fill whole blocks, each block of the tile is the transpose of four 16-byte
// rows of the input (four pixels of four consecutive channel quads): four
// loads, eight unpacks and four stores in place of 16 word copies.
#include <emmintrin.h>

#include <algorithm>

#include "hnq_kernels/int8_kernel_table.h"
#include "hnq_kernels/int8_kernels_simd.h"

namespace hnq {

namespace {

// Four values, with min <= max: NaN products count as 0, the value plus the
// zero point is clamped to [min, max] in float, then rounded half away from
// zero as truncation plus a step where the dropped fraction reaches one half.
// Rounding is monotonic and keeps whole numbers, so rounding the clamped
// value equals the portable kernel's clamping of the rounded one, and inside
// [-128, 127] the fraction is exact, so the step is std::round's.
inline __m128i quantizeFour(const float* src, __m128 scale, __m128 zero, __m128 lo, __m128 hi) {
  __m128 product = _mm_mul_ps(_mm_loadu_ps(src), scale);
  product = _mm_and_ps(_mm_cmpeq_ps(product, product), product);
  const __m128 v = _mm_min_ps(_mm_max_ps(_mm_add_ps(product, zero), lo), hi);
  const __m128i t = _mm_cvttps_epi32(v);
  const __m128 d = _mm_sub_ps(v, _mm_cvtepi32_ps(t));
  // The compare masks are -1 where true: subtracting the first adds one.
  const __m128i up = _mm_castps_si128(_mm_cmpge_ps(d, _mm_set1_ps(0.5f)));
  const __m128i down = _mm_castps_si128(_mm_cmple_ps(d, _mm_set1_ps(-0.5f)));
  return _mm_add_epi32(_mm_sub_epi32(t, up), down);
}

}  // namespace

void quantizeFloatToInt8_sse2(const float* src, int8_t* dst, size_t groups, const float* scale, int8_t min,
                              int8_t max, int8_t zeroPoint) {
  // Crossed bounds (every value min or max) are left to the portable kernel.
  if (min > max) {
    quantizeFloatToInt8(src, dst, groups, scale, min, max, zeroPoint);
    return;
  }
  const __m128 s = _mm_loadu_ps(scale), zero = _mm_set1_ps(float(zeroPoint));
  const __m128 lo = _mm_set1_ps(float(min)), hi = _mm_set1_ps(float(max));
  size_t g = 0;
  for (; g + 4 <= groups; g += 4) {
    const float* p = src + 4 * g;
    // Values within int8 already: the saturating packs only narrow.
    const __m128i a = _mm_packs_epi32(quantizeFour(p, s, zero, lo, hi), quantizeFour(p + 4, s, zero, lo, hi));
    const __m128i b = _mm_packs_epi32(quantizeFour(p + 8, s, zero, lo, hi), quantizeFour(p + 12, s, zero, lo, hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * g), _mm_packs_epi16(a, b));
  }
  if (g < groups) quantizeFloatToInt8(src + 4 * g, dst + 4 * g, groups - g, scale, min, max, zeroPoint);
}

void int8Im2ColGeneral_sse2(int8_t* tile, const int8_t* src, int8_t fill, const Int8Im2ColParameters* p,
                            size_t xStart, size_t count) {
  const bool done = int8Im2ColInsideTile(tile, src, p, xStart, count,
                                         [](int8_t* block, const int8_t* s, size_t quadStride) {
    // Row j: pixels 0..3 of channel quad m + j.
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + quadStride));
    const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * quadStride));
    const __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * quadStride));
    const __m128i t0 = _mm_unpacklo_epi32(a0, a1), t1 = _mm_unpacklo_epi32(a2, a3);
    const __m128i t2 = _mm_unpackhi_epi32(a0, a1), t3 = _mm_unpackhi_epi32(a2, a3);
    // Pixel i's 16 bytes: its words of quads m..m+3.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), _mm_unpacklo_epi64(t0, t1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 16), _mm_unpackhi_epi64(t0, t1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 32), _mm_unpacklo_epi64(t2, t3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 48), _mm_unpackhi_epi64(t2, t3));
  });
  if (!done) int8Im2ColGeneral(tile, src, fill, p, xStart, count);
}

Int8Im2ColKernel selectInt8Im2Col_sse2(const Int8Im2ColParameters* p, int inputChannels) {
  const Int8Im2ColKernel portable = selectInt8Im2Col(p, inputChannels);
  return portable == int8Im2ColGeneral ? int8Im2ColGeneral_sse2 : portable;
}

}  // namespace hnq
