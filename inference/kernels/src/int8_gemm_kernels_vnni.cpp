// The int8 tile product for x86 processors with 512-bit byte dot products
// (AVX-512 VNNI with BW, DQ and VL). This object alone is compiled for that
// target; the int8 table installs it only when the processor reports those
// features, so the library still runs on the x86-64 baseline.
//
// vpdpbusd multiplies unsigned by signed bytes and adds four products into a
// 32-bit lane without saturation. The weights are made unsigned by adding
// 128 (flipping their top bit), so each lane sums (w + 128) x s; the extra
// 128 x (sum of the pixel's bytes) is the same for every output channel and
// is taken off at the end. Every step is exact for any byte values (weights
// of -128 included), so the results equal the portable kernel's.
#include <immintrin.h>

// GCC 12's AVX-512 headers start some results from an undefined register
// value, which its own uninitialised-use warnings then report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>

#include "hnq_kernels/int8_kernels_simd.h"

namespace hnq {

namespace {

// Output quads per pass: 4 pixel accumulators each, 16 of the 32 registers.
constexpr size_t kQuadGroup = 4;

// acc[q][p] lane 4c + k holds part k of pixel p's sum for channel c of quad
// q; the 16 pixel x channel sums of one quad come out as [p][c].
inline __m512i reduceQuad(const __m512i* acc) {
  const __m512i t0 = _mm512_add_epi32(_mm512_unpacklo_epi32(acc[0], acc[1]), _mm512_unpackhi_epi32(acc[0], acc[1]));
  const __m512i t1 = _mm512_add_epi32(_mm512_unpacklo_epi32(acc[2], acc[3]), _mm512_unpackhi_epi32(acc[2], acc[3]));
  // 128-bit lane c: the sums of pixels 0..3 for channel c.
  const __m512i u = _mm512_add_epi32(_mm512_unpacklo_epi64(t0, t1), _mm512_unpackhi_epi64(t0, t1));
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return _mm512_permutexvar_epi32(order, u);
}

// float(int64(sum) + bias) for the 16 [p][c] lanes, as the portable kernel
// converts them.
inline __m512 sumPlusBias(__m512i sums, __m512i bias) {
  const __m512i lo = _mm512_add_epi64(_mm512_cvtepi32_epi64(_mm512_castsi512_si256(sums)),
                                      _mm512_cvtepi32_epi64(_mm512_castsi512_si256(bias)));
  const __m512i hi = _mm512_add_epi64(_mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(sums, 1)),
                                      _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(bias, 1)));
  return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtepi64_ps(lo)), _mm512_cvtepi64_ps(hi), 1);
}

// float(sum + bias): where no lane's 32-bit sum wraps (the usual case) the
// 32-bit sum converts to the same float as the 64-bit one.
inline __m512 biasedSum(__m512i sums, __m512i bias) {
  const __m512i s = _mm512_add_epi32(sums, bias);
  const __m512i wrapped = _mm512_and_si512(_mm512_xor_si512(sums, s), _mm512_xor_si512(bias, s));
  if (_mm512_movepi32_mask(wrapped) == 0) return _mm512_cvtepi32_ps(s);
  return sumPlusBias(sums, bias);
}

// Round half away from zero, clamp to [lo, hi] as 32-bit lanes; NaN counts
// as 0 and values are held to +-256 first (the portable kernel's steps).
// Adding the float just below one half, with the value's sign, and then
// truncating rounds every float of that range as the portable steps do: a
// fraction under one half stays short of the next integer (the sum's
// rounding error is smaller than its distance there), and an exact half
// rounds up to it (the sum lies halfway and rounds to the even neighbour,
// the integer).
inline __m512i quantizeLanes(__m512 v, __m512i lo, __m512i hi) {
  v = _mm512_maskz_min_ps(_mm512_cmp_ps_mask(v, v, _CMP_ORD_Q), v, _mm512_set1_ps(256.0f));
  v = _mm512_max_ps(v, _mm512_set1_ps(-256.0f));
  // (sign of v) | (0.5 - 2^-25).
  const __m512i half = _mm512_ternarylogic_epi32(_mm512_castps_si512(v), _mm512_set1_epi32(int(0x80000000u)),
                                                 _mm512_set1_epi32(0x3EFFFFFF), 0xEA);
  const __m512i r = _mm512_cvttps_epi32(_mm512_add_ps(v, _mm512_castsi512_ps(half)));
  return _mm512_max_epi32(_mm512_min_epi32(r, hi), lo);
}

// Four quads' clamped [p][c] lanes to bytes: the saturating packs put quad
// q's four channel bytes of pixel p in word q of 128-bit lane p, and one
// word permutation gathers each quad's sixteen bytes into 128-bit lane q.
// Packing the quads together takes a quarter of the shuffles that packing
// each alone took. A whole tile takes plain stores: masked stores to lines
// not yet in the cache are much slower on some processors (and the narrowing
// store vpmovsdb, which a compiler may otherwise make, is slower still).
inline void storeQuadBytes(uint8_t* dst, size_t dstStep, const __m512i* r, size_t n, size_t count) {
  const __m512i a = _mm512_packs_epi32(r[0], r[1]), b = _mm512_packs_epi32(r[2], r[3]);
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m512i bytes = _mm512_permutexvar_epi32(order, _mm512_packs_epi16(a, b));
  const __m128i q0 = _mm512_castsi512_si128(bytes);
  const __m128i q1 = _mm512_extracti32x4_epi32(bytes, 1);
  const __m128i q2 = _mm512_extracti32x4_epi32(bytes, 2);
  const __m128i q3 = _mm512_extracti32x4_epi32(bytes, 3);
  if (count == 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), q0);
    if (n > 1) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + dstStep), q1);
    if (n > 2) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * dstStep), q2);
    if (n > 3) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * dstStep), q3);
  } else {
    const __mmask16 m = __mmask16((1u << (4 * count)) - 1);
    _mm_mask_storeu_epi8(dst, m, q0);
    if (n > 1) _mm_mask_storeu_epi8(dst + dstStep, m, q1);
    if (n > 2) _mm_mask_storeu_epi8(dst + 2 * dstStep, m, q2);
    if (n > 3) _mm_mask_storeu_epi8(dst + 3 * dstStep, m, q3);
  }
}

// Weights, flipped to unsigned, of one output quad for block b, times the
// four pixels' broadcast bytes into that quad's four accumulators.
#define HNQ_QUAD_STEP(w, a0, a1, a2, a3)                                                          \
  do {                                                                                                \
    const __m512i wq = _mm512_xor_si512(_mm512_loadu_si512((w) + b * 64), flip);                   \
    a0 = _mm512_dpbusd_epi32(a0, wq, x0);                                                            \
    a1 = _mm512_dpbusd_epi32(a1, wq, x1);                                                            \
    a2 = _mm512_dpbusd_epi32(a2, wq, x2);                                                            \
    a3 = _mm512_dpbusd_epi32(a3, wq, x3);                                                            \
  } while (0)

// The [p][c] sums, less the pixels' correction, of N output quads.
template <size_t N>
void quadSums(__m512i* sums, const int8_t* tile, const int8_t* weight, size_t blocks, __m512i correction) {
  const __m512i flip = _mm512_set1_epi8(char(0x80));
  // Sixteen named accumulators rather than an array: GCC 12 kept an array's
  // values in registers but copied every one of them between registers (and
  // some to the stack) on each pass of the block loop, two moves for each
  // dot product.
  __m512i a00 = _mm512_setzero_si512(), a01 = a00, a02 = a00, a03 = a00, a10 = a00, a11 = a00, a12 = a00,
          a13 = a00, a20 = a00, a21 = a00, a22 = a00, a23 = a00, a30 = a00, a31 = a00, a32 = a00, a33 = a00;
  const int8_t* w0 = weight;
  const int8_t* w1 = weight + std::min<size_t>(1, N - 1) * blocks * 64;
  const int8_t* w2 = weight + std::min<size_t>(2, N - 1) * blocks * 64;
  const int8_t* w3 = weight + std::min<size_t>(3, N - 1) * blocks * 64;
  for (size_t b = 0; b < blocks; ++b) {
    const int8_t* t = tile + 64 * b;
    const __m512i x0 = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
    const __m512i x1 = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16)));
    const __m512i x2 = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 32)));
    const __m512i x3 = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 48)));
    HNQ_QUAD_STEP(w0, a00, a01, a02, a03);
    if (N > 1) HNQ_QUAD_STEP(w1, a10, a11, a12, a13);
    if (N > 2) HNQ_QUAD_STEP(w2, a20, a21, a22, a23);
    if (N > 3) HNQ_QUAD_STEP(w3, a30, a31, a32, a33);
  }
  const __m512i acc[4][4] = {{a00, a01, a02, a03}, {a10, a11, a12, a13}, {a20, a21, a22, a23}, {a30, a31, a32, a33}};
  for (size_t q = 0; q < N; ++q) sums[q] = _mm512_sub_epi32(reduceQuad(acc[q]), correction);
}

void groupSums(__m512i* sums, size_t n, const int8_t* tile, const int8_t* weight, size_t blocks,
               __m512i correction) {
  switch (n) {
    case 4: quadSums<4>(sums, tile, weight, blocks, correction); break;
    case 3: quadSums<3>(sums, tile, weight, blocks, correction); break;
    case 2: quadSums<2>(sums, tile, weight, blocks, correction); break;
    default: quadSums<1>(sums, tile, weight, blocks, correction); break;
  }
}

// Bias, scale, rounding and clamping of n (up to 8) quads' sums, and their
// stores. Run for two groups of quads together, so that the two groups'
// dependent shuffle and conversion chains overlap rather than each one
// waiting out its own at the end of its block loop.
void finishQuads(uint8_t* dst, size_t dstStep, const __m512i* sums, size_t n, const Int8PostParameters* post,
                 const int32_t* bias, const float* scale, size_t count) {
  if (scale == nullptr) {
    const __mmask16 floats = __mmask16((1u << (4 * count)) - 1);
    for (size_t q = 0; q < n; ++q) {
      const __m512i b4 = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bias + 4 * q)));
      _mm512_mask_storeu_ps(dst + q * dstStep, floats, sumPlusBias(sums[q], b4));
    }
    return;
  }
  const __m512i lo = _mm512_set1_epi32(post->minValue), hi = _mm512_set1_epi32(post->maxValue);
  __m512i r[2 * kQuadGroup];
  // Unrolled, so that r stays in registers between the rounding and the packs.
#pragma GCC unroll 8
  for (size_t q = 0; q < 2 * kQuadGroup; ++q) {
    if (q < n) {
      const __m512i b4 = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bias + 4 * q)));
      const __m512 s4 = _mm512_broadcast_f32x4(_mm_loadu_ps(scale + 4 * q));
      r[q] = quantizeLanes(_mm512_mul_ps(biasedSum(sums[q], b4), s4), lo, hi);
    } else {
      r[q] = _mm512_setzero_si512();
    }
  }
  storeQuadBytes(dst, dstStep, r, std::min(n, kQuadGroup), count);
  if (n > kQuadGroup) storeQuadBytes(dst + kQuadGroup * dstStep, dstStep, r + kQuadGroup, n - kQuadGroup, count);
}

}  // namespace

#undef HNQ_QUAD_STEP

void int8GemmTile_vnni(void* dst, const int8_t* tile, const int8_t* weight, size_t blocks, size_t dstStep,
                       size_t ocQuads, const Int8PostParameters* post, size_t count) {
  count = std::min<size_t>(std::max<size_t>(count, 1), 4);
  // 128 x the sum of each pixel's bytes, in the [p][c] lanes of pixel p.
  // Four sums in turn: one chain of dependent dot products over every block
  // held the product's start back by its whole latency.
  __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0, s3 = s0;
  const __m512i ones = _mm512_set1_epi8(1);
  size_t b = 0;
  for (; b + 4 <= blocks; b += 4) {
    s0 = _mm512_dpbusd_epi32(s0, ones, _mm512_loadu_si512(tile + 64 * b));
    s1 = _mm512_dpbusd_epi32(s1, ones, _mm512_loadu_si512(tile + 64 * b + 64));
    s2 = _mm512_dpbusd_epi32(s2, ones, _mm512_loadu_si512(tile + 64 * b + 128));
    s3 = _mm512_dpbusd_epi32(s3, ones, _mm512_loadu_si512(tile + 64 * b + 192));
  }
  for (; b < blocks; ++b) s0 = _mm512_dpbusd_epi32(s0, ones, _mm512_loadu_si512(tile + 64 * b));
  __m512i pixelSums = _mm512_add_epi32(_mm512_add_epi32(s0, s1), _mm512_add_epi32(s2, s3));
  pixelSums = _mm512_add_epi32(pixelSums, _mm512_shuffle_epi32(pixelSums, _MM_PERM_BADC));
  pixelSums = _mm512_add_epi32(pixelSums, _mm512_shuffle_epi32(pixelSums, _MM_PERM_CDAB));
  const __m512i correction = _mm512_slli_epi32(pixelSums, 7);
  uint8_t* out = static_cast<uint8_t*>(dst);
  const size_t chunk = 2 * kQuadGroup;
  __m512i sums[2 * kQuadGroup];
  for (size_t o = 0; o < ocQuads; o += chunk) {
    const size_t n = std::min(chunk, ocQuads - o);
    const int8_t* w = weight + o * blocks * 64;
    groupSums(sums, std::min(n, kQuadGroup), tile, w, blocks, correction);
    if (n > kQuadGroup) groupSums(sums + kQuadGroup, n - kQuadGroup, tile, w + kQuadGroup * blocks * 64, blocks, correction);
    finishQuads(out + o * dstStep, dstStep, sums, n, post, post->bias + 4 * o,
                post->scale != nullptr ? post->scale + 4 * o : nullptr, count);
  }
  // Leave the upper register halves clean whatever path the compiler took:
  // it placed its own vzeroupper where the loop's exit jumps past it (the
  // quad groups, which take a 512-bit argument, return with the upper state
  // in use), and baseline SSE code run after a dirty upper state, the
  // column kernel and the float conversions of the next steps included, ran
  // 3 to 4 times slower on this processor.
  _mm256_zeroupper();
}

}  // namespace hnq
