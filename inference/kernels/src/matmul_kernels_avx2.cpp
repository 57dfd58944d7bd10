// The packed tile product for x86 processors with AVX2. This object alone is
// compiled for that target (without FMA: a fused multiply-add rounds once
// where the portable kernel rounds the product and then the sum); the core
// table installs it only when the processor reports AVX2.
//
// One 8-column block of B fills one 256-bit register per depth step, and
// each of the E pixels keeps its eight column sums in a register of its own,
// so a depth step is one load, E broadcasts, E products and E sums. The
// arithmetic is the portable kernel's step for step: the first depth step
// only multiplies, every later one adds its rounded product; the bias is
// scaled by post[1] and added before the clamp, whose comparisons keep the
// operand std::max / std::min keep (a NaN sum stays NaN).
#include <immintrin.h>

#include "hnq_kernels/core_kernels_x86.h"
#include "packed_tile_walk.h"

namespace hnq {

namespace {

// E pixels (rows of A, aStride floats apart) times one 8-column block of B
// into two C4 output blocks (or one when `pair` is false).
// The bias, clamp and stores of E pixels' column sums.
template <int E>
inline __attribute__((always_inline)) void finishBlock(__m256 (&acc)[E], float* C0, float* C1, const float* post,
                                                       const float* bias, bool pair) {
  if (post != nullptr) {
    // A product planned with a clamp but without a bias adds zero; an odd
    // last block's upper four columns are never stored.
    __m256 bv = _mm256_setzero_ps();
    if (bias != nullptr) {
      const __m128 scale = _mm_set1_ps(post[1]);
      const __m128 lo = _mm_mul_ps(_mm_loadu_ps(bias), scale);
      const __m128 hi = pair ? _mm_mul_ps(_mm_loadu_ps(bias + 4), scale) : _mm_setzero_ps();
      bv = _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
    }
    const __m256 lo = _mm256_set1_ps(post[2]), hi = _mm256_set1_ps(post[3]);
#pragma GCC unroll 12
    for (int i = 0; i < E; ++i) {
      // max(lo, x) gives x unless lo > x, as std::max(x, lo) does;
      // min(hi, y) gives y unless hi < y, as std::min(y, hi) does.
      acc[i] = _mm256_min_ps(hi, _mm256_max_ps(lo, _mm256_add_ps(acc[i], bv)));
    }
  }
  // Columns 0-3 of two pixels are eight consecutive floats of C0, columns
  // 4-7 eight of C1.
#pragma GCC unroll 6
  for (int i = 0; i < E / 2; ++i) {
    _mm256_storeu_ps(C0 + 8 * i, _mm256_permute2f128_ps(acc[2 * i], acc[2 * i + 1], 0x20));
    if (pair) _mm256_storeu_ps(C1 + 8 * i, _mm256_permute2f128_ps(acc[2 * i], acc[2 * i + 1], 0x31));
  }
  if (E % 2 != 0) {
    _mm_storeu_ps(C0 + 4 * (E - 1), _mm256_castps256_ps128(acc[E - 1]));
    if (pair) _mm_storeu_ps(C1 + 4 * (E - 1), _mm256_extractf128_ps(acc[E - 1], 1));
  }
}

// E pixels (rows of A, aStride floats apart) times one 8-column block of B
// into two C4 output blocks (or one when `pair` is false).
template <int E>
inline void tileBlock(float* C0, float* C1, const float* A, size_t aStride, const float* B, size_t l,
                      const float* post, const float* bias, bool pair) {
  __m256 acc[E];
  if (l == 0) {
#pragma GCC unroll 12
    for (int i = 0; i < E; ++i) acc[i] = _mm256_setzero_ps();
    finishBlock<E>(acc, C0, C1, post, bias, pair);
    return;
  }
  const __m256 b = _mm256_loadu_ps(B);
#pragma GCC unroll 12
  for (int i = 0; i < E; ++i) acc[i] = _mm256_mul_ps(_mm256_broadcast_ss(A + i), b);
  for (size_t k = 1; k < l; ++k) {
    const float* a = A + k * aStride;
    const __m256 bk = _mm256_loadu_ps(B + 8 * k);
#pragma GCC unroll 12
    for (int i = 0; i < E; ++i) acc[i] = _mm256_add_ps(acc[i], _mm256_mul_ps(_mm256_broadcast_ss(a + i), bk));
  }
  finishBlock<E>(acc, C0, C1, post, bias, pair);
}

struct Avx2Tile {
  template <int E>
  static void block(float* C0, float* C1, const float* A, size_t aStride, const float* B, size_t l,
                    const float* post, const float* bias, bool pair) {
    tileBlock<E>(C0, C1, A, aStride, B, l, post, bias, pair);
  }
};

}  // namespace

void multiplyPackedTile_avx2(float* C, const float* A, const float* B, const size_t* parameter,
                             const float* post, const float* bias) {
  packed_tile::allChannels<Avx2Tile, 12>(C, A, 12, B, parameter, post, bias);
}

void multiplyPackedTilePartial_avx2(float* C, const float* A, const float* B, size_t eSize,
                                    const size_t* parameter, const float* post, const float* bias) {
  packed_tile::partial<Avx2Tile>(C, A, B, eSize, parameter, post, bias);
}

}  // namespace hnq
