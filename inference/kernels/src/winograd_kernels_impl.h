// The Winograd source and destination transforms for transform sizes 4, 6
// and 8, written once over a lane-operations class O (its 4-lane vector type
// O::V and O::load, store, add, sub, neg, mul by a float, transpose12x4) so
// that the portable and the Advanced SIMD forms do the same float operations
// in the same order:
// each output is the first term with a non-zero coefficient, then the others
// added in ascending order (a coefficient of 1 adds, -1 subtracts, others
// multiply first; zero coefficients are skipped). The two forms therefore
// give the same bits.
#pragma once

#include <cstddef>
#include <utility>

#include "hnq_kernels/core_kernel_table.h"

// The engine's log, when the process has one (the kernel library alone, as
// in its cross-built checks, has none and stays silent).
extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((weak));

namespace hnq {
namespace wino {

// Interpolation points 0, 1, -1, 2, -2, 3, -3; the last point is infinity.
constexpr float kPoints[7] = {0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 3.0f, -3.0f};

// B^T of each size: output o = sum over k of kBt[o][k] x input k.
constexpr float kBt4[4][4] = {{1, 0, -1, 0}, {0, 1, 1, 0}, {0, -1, 1, 0}, {0, -1, 0, 1}};
constexpr float kBt6[6][6] = {{4, 0, -5, 0, 1, 0},  {0, -4, -4, 1, 1, 0}, {0, 4, -4, -1, 1, 0},
                              {0, -2, -1, 2, 1, 0}, {0, 2, -1, -2, 1, 0}, {0, 4, 0, -5, 0, 1}};
constexpr float kBt8[8][8] = {{36, 0, -49, 0, 14, 0, -1, 0},    {0, 36, 36, -13, -13, 1, 1, 0},
                              {0, -36, 36, 13, -13, -1, 1, 0},  {0, 18, 9, -20, -10, 2, 1, 0},
                              {0, -18, 9, 20, -10, -2, 1, 0},   {0, 12, 4, -15, -5, 3, 1, 0},
                              {0, -12, 4, 15, -5, -3, 1, 0},    {0, -36, 0, 49, 0, -14, 0, 1}};

template <int ALPHA>
constexpr float bt(int o, int k) {
  return ALPHA == 4 ? kBt4[o][k] : (ALPHA == 6 ? kBt6[o][k] : kBt8[o][k]);
}

constexpr float power(float x, int n) { return n == 0 ? 1.0f : x * power(x, n - 1); }

// A^T of (ALPHA, UNIT): row r = P[i]^r over the finite points, 1 at the
// infinite point in the last row.
template <int ALPHA, int UNIT>
constexpr float at(int r, int i) {
  return i == ALPHA - 1 ? (r == UNIT - 1 ? 1.0f : 0.0f) : power(kPoints[i], r);
}

// Coefficient rows as types, so that every coefficient is a compile-time
// constant of the unrolled sums below.
template <int ALPHA, int O>
struct BtRow {
  static constexpr float get(int k) { return bt<ALPHA>(O, k); }
};
template <int ALPHA, int UNIT, int R>
struct AtRow {
  static constexpr float get(int k) { return at<ALPHA, UNIT>(R, k); }
};

// acc plus the terms K .. N - 1 of row C over x, in ascending order.
template <class O, class C, int K, int N>
inline typename O::V sumFrom(const typename O::V* x, typename O::V acc) {
  if constexpr (K == N) {
    return acc;
  } else {
    constexpr float w = C::get(K);
    if constexpr (w == 0.0f)
      return sumFrom<O, C, K + 1, N>(x, acc);
    else if constexpr (w == 1.0f)
      return sumFrom<O, C, K + 1, N>(x, O::add(acc, x[K]));
    else if constexpr (w == -1.0f)
      return sumFrom<O, C, K + 1, N>(x, O::sub(acc, x[K]));
    else
      return sumFrom<O, C, K + 1, N>(x, O::add(acc, O::mul(x[K], w)));
  }
}

// sum over k < N of C(k) x x[k]: the first non-zero term, then the others.
template <class O, class C, int K, int N>
inline typename O::V sum(const typename O::V* x) {
  static_assert(K < N, "a coefficient row without a non-zero entry");
  constexpr float w = C::get(K);
  if constexpr (w == 0.0f)
    return sum<O, C, K + 1, N>(x);
  else if constexpr (w == 1.0f)
    return sumFrom<O, C, K + 1, N>(x, x[K]);
  else if constexpr (w == -1.0f)
    return sumFrom<O, C, K + 1, N>(x, O::neg(x[K]));
  else
    return sumFrom<O, C, K + 1, N>(x, O::mul(x[K], w));
}

// Every output row of B^T (or A^T) of one line, stored step floats apart.
template <class O, int ALPHA, int... Rows>
inline void sourceRows(const typename O::V* x, float* dst, size_t step, std::integer_sequence<int, Rows...>) {
  (O::store(dst + size_t(Rows) * step, sum<O, BtRow<ALPHA, Rows>, 0, ALPHA>(x)), ...);
}
template <class O, int ALPHA, int UNIT, int... Rows>
inline void destRows(const typename O::V* x, float* dst, size_t step, std::integer_sequence<int, Rows...>) {
  (O::store(dst + size_t(Rows) * step, sum<O, AtRow<ALPHA, UNIT, Rows>, 0, ALPHA>(x)), ...);
}

// One axis for the alpha lines of one tile.
template <class O, int ALPHA>
void tileSourceTransform(const float* src, float* dst, size_t srcLineStep, size_t dstLineStep,
                         size_t srcPointStep, size_t dstPointStep) {
  for (int b = 0; b < ALPHA; ++b) {
    typename O::V x[ALPHA];
    for (int k = 0; k < ALPHA; ++k) x[k] = O::load(src + size_t(b) * srcLineStep + size_t(k) * srcPointStep);
    sourceRows<O, ALPHA>(x, dst + size_t(b) * dstLineStep, dstPointStep, std::make_integer_sequence<int, ALPHA>());
  }
}

// One axis for 12 tiles, fused with the packing of the product's A tile:
// every point's 12 x 4 block (tile-major) is turned channel-major in place,
// then transformed 4 tiles at a time.
template <class O, int ALPHA>
void packedSourceTransform(float* source, float* destination, size_t dstPointStep) {
  for (int k = 0; k < ALPHA; ++k) O::transpose12x4(source + 48 * k);
  for (int c = 0; c < 4; ++c)
    for (int g = 0; g < 3; ++g) {
      typename O::V x[ALPHA];
      for (int k = 0; k < ALPHA; ++k) x[k] = O::load(source + 48 * k + 12 * c + 4 * g);
      sourceRows<O, ALPHA>(x, destination + size_t(12 * c + 4 * g), dstPointStep,
                           std::make_integer_sequence<int, ALPHA>());
    }
}

// One axis of the destination transform for COLUMNS columns.
template <class O, int ALPHA, int UNIT, int COLUMNS>
void unrolledDestTransform(const float* src, float* dst, size_t srcColumnStep, size_t dstColumnStep,
                           size_t srcPointStep, size_t dstPointStep) {
  for (int c = 0; c < COLUMNS; ++c) {
    typename O::V x[ALPHA];
    for (int k = 0; k < ALPHA; ++k) x[k] = O::load(src + size_t(c) * srcColumnStep + size_t(k) * srcPointStep);
    destRows<O, ALPHA, UNIT>(x, dst + size_t(c) * dstColumnStep, dstPointStep,
                             std::make_integer_sequence<int, UNIT>());
  }
}

// Row UNIT of a size's destination table: entry 0 empty, entry j the
// transform of j columns.
template <class O, int ALPHA, int UNIT>
void fillDestRow(WinogradDestKernel* out) {
  if constexpr (ALPHA == 4) {
    constexpr WinogradDestKernel row[] = {nullptr, &unrolledDestTransform<O, 4, UNIT, 1>,
                                          &unrolledDestTransform<O, 4, UNIT, 2>,
                                          &unrolledDestTransform<O, 4, UNIT, 3>,
                                          &unrolledDestTransform<O, 4, UNIT, 4>};
    for (int j = 0; j <= ALPHA; ++j) out[j] = row[j];
  } else if constexpr (ALPHA == 6) {
    constexpr WinogradDestKernel row[] = {
        nullptr, &unrolledDestTransform<O, 6, UNIT, 1>, &unrolledDestTransform<O, 6, UNIT, 2>,
        &unrolledDestTransform<O, 6, UNIT, 3>, &unrolledDestTransform<O, 6, UNIT, 4>,
        &unrolledDestTransform<O, 6, UNIT, 5>, &unrolledDestTransform<O, 6, UNIT, 6>};
    for (int j = 0; j <= ALPHA; ++j) out[j] = row[j];
  } else {
    constexpr WinogradDestKernel row[] = {
        nullptr, &unrolledDestTransform<O, 8, UNIT, 1>, &unrolledDestTransform<O, 8, UNIT, 2>,
        &unrolledDestTransform<O, 8, UNIT, 3>, &unrolledDestTransform<O, 8, UNIT, 4>,
        &unrolledDestTransform<O, 8, UNIT, 5>, &unrolledDestTransform<O, 8, UNIT, 6>,
        &unrolledDestTransform<O, 8, UNIT, 7>, &unrolledDestTransform<O, 8, UNIT, 8>};
    for (int j = 0; j <= ALPHA; ++j) out[j] = row[j];
  }
}

template <class O>
WinogradPackedSourceKernel selectPackedSource(int alphaY, int alphaX, int eP, int lP, int pack) {
  if (eP != 12 || lP != 1 || pack != 4 || alphaY != alphaX) return nullptr;
  switch (alphaX) {
    case 4: return packedSourceTransform<O, 4>;
    case 6: return packedSourceTransform<O, 6>;
    case 8: return packedSourceTransform<O, 8>;
    default: return nullptr;
  }
}

template <class O>
WinogradTileSourceKernel selectTileSource(int alphaY, int alphaX) {
  if (alphaY != alphaX) return nullptr;
  switch (alphaX) {
    case 4: return tileSourceTransform<O, 4>;
    case 6: return tileSourceTransform<O, 6>;
    case 8: return tileSourceTransform<O, 8>;
    default: return nullptr;
  }
}

// False when (k, h) has no row; the caller logs.
template <class O>
bool chooseDest(WinogradDestKernel* destination, size_t count, int k, int h) {
  for (size_t i = 0; i < count; ++i) destination[i] = nullptr;
  WinogradDestKernel row[9] = {};
  switch (k * 16 + h) {
    case 4 * 16 + 2: fillDestRow<O, 4, 2>(row); break;
    case 4 * 16 + 3: fillDestRow<O, 4, 3>(row); break;
    case 6 * 16 + 2: fillDestRow<O, 6, 2>(row); break;
    case 6 * 16 + 3: fillDestRow<O, 6, 3>(row); break;
    case 6 * 16 + 4: fillDestRow<O, 6, 4>(row); break;
    case 6 * 16 + 5: fillDestRow<O, 6, 5>(row); break;
    case 8 * 16 + 2: fillDestRow<O, 8, 2>(row); break;
    case 8 * 16 + 3: fillDestRow<O, 8, 3>(row); break;
    case 8 * 16 + 4: fillDestRow<O, 8, 4>(row); break;
    case 8 * 16 + 5: fillDestRow<O, 8, 5>(row); break;
    case 8 * 16 + 6: fillDestRow<O, 8, 6>(row); break;
    case 8 * 16 + 7: fillDestRow<O, 8, 7>(row); break;
    default: return false;
  }
  // The row's k + 1 entries, whatever count is.
  for (int j = 0; j <= k; ++j) destination[j] = row[j];
  return true;
}

inline void logMissingDestRow(int k, int h) {
  if (__android_log_print)
    __android_log_print(6, "HNQJNI", "Can not find function for chooseWinoDestUnrollTransform: k:%d, h:%d\n",
                        k, h);
}

}  // namespace wino
}  // namespace hnq
