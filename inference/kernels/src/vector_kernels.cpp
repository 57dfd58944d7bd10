// Portable matrix-vector products, sparse weight packing and float vector
// routines of the kernel table.
#include <cmath>
#include <cstring>

#include "hnq_kernels/core_kernel_table.h"
#include "hnq_kernels/core_kernels_neon.h"

namespace hnq {

// Computes matrix-vector products, packs sparse weights and runs normalisation, exponential,
// softmax, transpose and block transform loops over buffers the caller has sized. The two products
// divide their outputs among p->partCount calls, and the result is complete only when each part
// has run. countSparseBlocks gives the sizes for the buffers that packSparseWeights then fills.
// expVector sends groups of eight through the kernel table and handles the remainder itself with
// the same arithmetic. The block transforms share one element routine and differ in which side the
// matrix is applied to.
void matMulSingleColumn(float* C, const float* A, const float* B, const float* bias,
                        const MatMulParameters* p, int part) {
  const int e = p->e, l = p->l, T = p->partCount;
  // The output is a single column, so one bias value serves all of its rows.
  const float b = bias != nullptr ? bias[0] : 0.0f;
  if (!p->transposeA) {
    const int l4 = l / 4 * 4;
    // Rows are dealt out in turn: with four parts, part 1 takes rows 1, 5, 9 and so on, and no two
    // parts write the same output.
    for (int i = part; i < e; i += T) {
      const float* row = A + size_t(i) * l;
      float lane[4] = {0, 0, 0, 0};
      for (int k = 0; k < l4; k += 4) {
        for (int j = 0; j < 4; ++j) lane[j] += row[k + j] * B[k + j];
      }
      // The order of additions decides the rounding, so changing this pairing can change the
      // result bits.
      float sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
      for (int k = l4; k < l; ++k) sum = std::fma(row[k], B[k], sum);
      C[i] = sum + b;
    }
    return;
  }
  // Here A holds l rows of e values, so one group of four outputs reads four adjacent values from
  // each row. Parts take whole groups in turn.
  const int groups = e / 4;
  for (int q = part; q < groups; q += T) {
    float acc[4] = {b, b, b, b};
    for (int k = 0; k < l; ++k) {
      const float* a = A + size_t(k) * e + 4 * q;
      for (int j = 0; j < 4; ++j) acc[j] += a[j] * B[k];
    }
    std::memcpy(C + 4 * q, acc, sizeof(acc));
  }
  // Part 0 alone computes the outputs left after the groups of four: with e = 10 these are 8 and
  // 9.
  if (part == 0) {
    for (int i = groups * 4; i < e; ++i) {
      float sum = b;
      for (int k = 0; k < l; ++k) sum += B[k] * A[size_t(k) * e + i];
      C[i] = sum;
    }
  }
}

void matMulSingleRow(float* C, const float* A, const float* B, const float* bias,
                     const MatMulParameters* p, int part) {
  const int l = p->l, h = p->h, T = p->partCount;
  // Each output has its own contiguous row of l values in B, so this is a plain dot product.
  if (p->transposeB) {
    const int l4 = l / 4 * 4;
    for (int j = part; j < h; j += T) {
      const float* row = B + size_t(j) * l;
      float lane[4] = {0, 0, 0, 0};
      for (int k = 0; k < l4; k += 4) {
        for (int m = 0; m < 4; ++m) lane[m] += A[k + m] * row[k + m];
      }
      float scalar = 0.0f;
      for (int k = l4; k < l; ++k) scalar += A[k] * row[k];
      if (bias != nullptr) scalar += bias[j];
      // The leftover products and the bias are summed first and join the upper lane pair, which
      // fixes the rounding order.
      C[j] = (lane[0] + lane[1]) + ((lane[2] + lane[3]) + scalar);
    }
    return;
  }
  const int groups = h / 4;
  for (int q = part; q < groups; q += T) {
    float acc[4];
    for (int m = 0; m < 4; ++m) acc[m] = bias != nullptr ? bias[4 * q + m] : 0.0f;
    for (int k = 0; k < l; ++k) {
      const float* b = B + size_t(k) * h + 4 * q;
      for (int m = 0; m < 4; ++m) acc[m] += b[m] * A[k];
    }
    std::memcpy(C + 4 * q, acc, sizeof(acc));
  }
  // Unlike in matMulSingleColumn, the leftover outputs are shared among the parts. With h = 11 and
  // two parts, part 0 takes 8 and 10 and part 1 takes 9.
  for (int j = part + groups * 4; j < h; j += T) {
    float sum = bias != nullptr ? bias[j] : 0.0f;
    for (int k = 0; k < l; ++k) sum += B[size_t(k) * h + j] * A[k];
    C[j] = sum;
  }
}

// A block is bs consecutive rows of one column and counts as soon as one of its weights is
// non-zero. Its zeros are stored too, so a block of four with a single non-zero weight adds 4 to
// totalValues and 1 to entries.
void countSparseBlocks(int* totalValues, int* entries, const float* weights, int bs, int h,
                       int l) {
  int c = 0, n = 0, r = 0;
  // Without this test a bs of 0 would never advance r. When it fails, all rows are counted singly
  // below.
  if (bs >= 1) {
    for (; r + bs <= h; r += bs) {
      for (int j = 0; j < l; ++j) {
        for (int k = 0; k < bs; ++k) {
          if (weights[size_t(r + k) * l + j] != 0.0f) {
            ++c;
            break;
          }
        }
      }
    }
  }
  // Rows that do not fill a block are counted weight by weight. packSparseWeights must split the
  // rows in the same way for these sizes to fit.
  for (; r < h; ++r) {
    for (int j = 0; j < l; ++j) n += weights[size_t(r) * l + j] != 0.0f;
  }
  *totalValues = n + bs * c;
  *entries = c + n;
}

void packSparseWeights(float* values, int* counts, int* deltas, int bs, const float* weights,
                       int h, int l, int step, bool transposed) {
  // Only the row-major layout is ever packed; the transposed one is refused.
  if (transposed) return;
  // d is the distance, in units of step, from the last stored column to the current one. It
  // carries across rows, so a row without weights only adds a zero count.
  int d = 0, r = 0;
  // Packs the rows starting at r, which is captured by reference; the loops below advance r after
  // each call. The output pointers move on with every write.
  auto packRows = [&](int rows) {
    int count = 0;
    for (int j = 0; j < l; ++j) {
      bool any = false;
      for (int k = 0; k < rows; ++k) any = any || weights[size_t(r + k) * l + j] != 0.0f;
      if (any) {
        for (int k = 0; k < rows; ++k) *values++ = weights[size_t(r + k) * l + j];
        ++count;
        *deltas++ = d;
        d = 0;
      }
      d += step;
    }
    // Steps back to column 0 for the next row. With l = 4 and step 1, a row with weights in
    // columns 1 and 3 stores 1 and 2 and leaves d = -3, which is what a weight in column 0 of the
    // next row stores.
    d -= l * step;
    *counts++ = count;
  };
  if (bs >= 1) {
    for (; r + bs <= h; r += bs) packRows(bs);
  }
  // After the last row, one more delta leads back to the starting column, so deltas needs room for
  // entries + 1 values.
  for (; r < h; ++r) packRows(1);
  *deltas = d;
}

void layerNormVector(float* dst, const float* src, const float* gamma, const float* beta, size_t n,
                     float epsilon) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += src[i];
  const float mean = sum / float(n);
  float var = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float d = src[i] - mean;
    var += d * d;
  }
  // The population variance, divided by n and not n - 1. Adding epsilon under the root keeps the
  // scale finite when all inputs are equal.
  var /= float(n);
  const float r = 1.0f / std::sqrt(var + epsilon);
  // gamma and beta apply only as a pair; if either is null, both are ignored.
  if (gamma != nullptr && beta != nullptr) {
    for (size_t i = 0; i < n; ++i) dst[i] = (src[i] - mean) * r * gamma[i] + beta[i];
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = (src[i] - mean) * r;
  }
}

void expVector(float* dst, const float* src, const float* scaleBias, size_t n) {
  // {ln 2, 1 / ln 2, then the coefficients of degree 0 to 5}: the constants
  // of the element loop below, so both parts give the same bits.
  static const float kCoefficients[8] = {0.6931472f, 1.442695f, 1.0f, 1.0f,
                                         0.5f,       0.16666667f, 0.041666668f, 0.008333334f};
  // With n = 19 the table kernel does 16 elements and the loop below does the last 3.
  const size_t blocks = n / 8;
  if (blocks > 0) directKernels().expVectorBlocks8(dst, src, scaleBias, kCoefficients, blocks);
  const float scale = scaleBias[0], bias = scaleBias[1];
  for (size_t i = blocks * 8; i < n; ++i) {
    float v = src[i] * scale;
    // The limit keeps k within -125 to 125, so k + 127 below is always the exponent field of a
    // normal float.
    v = v < -87.0f ? -87.0f : (v > 87.0f ? 87.0f : v);
    // NaN passes the clamp; converting it to int is undefined, so it takes
    // k = 0 (as the NEON conversion gives) and the result stays NaN.
    const int k = v == v ? int(v * 1.442695f) : 0;
    // Splits v into k ln 2 + r, so that e^v = 2^k e^r. For v = 1, k is 1 and r is 0.3069; the
    // polynomial gives about 1.3591, and doubling it gives 2.718.
    const float r = std::fma(-float(k), 0.6931472f, v);
    float p = std::fma(r, 0.008333334f, 0.041666668f);
    p = std::fma(r, p, 0.16666667f);
    p = std::fma(r, p, 0.5f);
    p = std::fma(r, p, 1.0f);
    p = std::fma(r, p, 1.0f);
    // Builds 2^k directly from its exponent bits: k = 1 gives 128 in the exponent field, which is
    // 2.0.
    const uint32_t bits = uint32_t(k + 127) << 23;
    float twoK;
    std::memcpy(&twoK, &bits, 4);
    dst[i] = p * twoK + bias;
  }
}

}  // namespace hnq

namespace hnq {

// Moves 32-bit words unchanged, whatever type they hold. Both strides count words, not bytes, and
// the buffers must not overlap.
void transposeWordsPortable(void* dstV, const void* srcV, const int32_t* dims) {
  uint32_t* dst = static_cast<uint32_t*>(dstV);
  const uint32_t* src = static_cast<const uint32_t*>(srcV);
  const int rows = dims[0], columns = dims[1], srcStride = dims[2], dstStride = dims[3];
  // 4 x 4 blocks where both counts allow, element by element at the edges.
  const int rows4 = rows >= 4 && columns >= 4 ? rows / 4 * 4 : 0;
  const int cols4 = rows >= 4 && columns >= 4 ? columns / 4 * 4 : 0;
  for (int r = 0; r < rows4; r += 4)
    for (int c = 0; c < cols4; c += 4)
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) dst[size_t(c + j) * dstStride + r + i] = src[size_t(r + i) * srcStride + c + j];
  // Rows inside the blocks need only their last columns, later rows need all of them. For 6 x 5,
  // the block moves 16 words, rows 0 to 3 one each and rows 4 and 5 five each.
  for (int r = 0; r < rows; ++r)
    for (int c = (r < rows4 ? cols4 : 0); c < columns; ++c) dst[size_t(c) * dstStride + r] = src[size_t(r) * srcStride + c];
}

void transposeWords(void* dst, const void* src, const int32_t* dims) {
  // The NEON form everywhere: through SIMDe it also ran faster here than the
  // portable loops (1.2 to 1.9 x on a 64 x 300 transpose).
  transposeWords_neon(dst, src, dims);
}

namespace {
// A comparison with NaN is false, so this and minLikeStd return their first argument. A NaN is
// kept when passed first and dropped when passed second, so the argument order matters to callers.
inline float maxLikeStd(float a, float b) { return a < b ? b : a; }
inline float minLikeStd(float a, float b) { return b < a ? b : a; }
// 2^k (|k| <= 126) times p by adding k to the exponent field of p.
inline float scaleByPowerOfTwo(float p, int32_t k) {
  // A negative k wraps as unsigned, and the addition then lowers the exponent field. This holds
  // only while the result is a normal number.
  uint32_t bits;
  std::memcpy(&bits, &p, 4);
  bits += uint32_t(k) << 23;
  float out;
  std::memcpy(&out, &bits, 4);
  return out;
}
}  // namespace

// Handles blocks * 8 elements with the constants passed in c: ln 2, its reciprocal, then the
// coefficients by rising degree. The steps must match the remainder loop of expVector, or results
// would depend on position.
void expVectorBlocks8(float* dst, const float* src, const float* params, const float* c,
                      size_t blocks) {
  for (size_t i = 0; i < blocks * 8; ++i) {
    float x = src[i] * params[0];
    x = maxLikeStd(minLikeStd(x, 87.0f), -87.0f);
    // NaN passes the clamp and takes k = 0, as the vector conversion gives.
    const int32_t k = x == x ? int32_t(x * c[1]) : 0;
    const float r = std::fma(-float(k), c[0], x);
    float p = std::fma(r, c[7], c[6]);
    p = std::fma(r, p, c[5]);
    p = std::fma(r, p, c[4]);
    p = std::fma(r, p, c[3]);
    p = std::fma(r, p, c[2]);
    dst[i] = scaleByPowerOfTwo(p, k) + params[1];
  }
}

void softmaxVector(float* dst, const float* src, int n) {
  // Also protects the read of src[0] below.
  if (n <= 0) return;
  const int vectorEnd = n / 4 * 4;
  // The maximum: four lanes over the vector part, combined lane 0 to 3, then
  // the remaining elements.
  float m = src[0];
  if (vectorEnd > 0) {
    float lane[4] = {src[0], src[1], src[2], src[3]};
    for (int i = 4; i < vectorEnd; i += 4)
      for (int l = 0; l < 4; ++l) lane[l] = maxLikeStd(lane[l], src[i + l]);
    m = maxLikeStd(maxLikeStd(maxLikeStd(lane[0], lane[1]), lane[2]), lane[3]);
  }
  for (int i = vectorEnd; i < n; ++i) m = maxLikeStd(m, src[i]);
  // Subtracting the maximum leaves no exponent above 0, so nothing overflows and the sum is about
  // 1 or more. Inputs 1000 and 1001 become 0.3679 and 1, which normalise to 0.2689 and 0.7311.
  auto expOf = [m](float v) {
    float x = v - m;
    x = minLikeStd(maxLikeStd(x, -87.0f), 87.0f);
    const int32_t k = x == x ? int32_t(x * 1.442695f) : 0;
    const float r = x + float(k) * -0.6931472f;
    const float p = r * (1.0f + r * (0.5f + r * (0.16666667f + r * (0.041666668f + r * 0.008333334f)))) + 1.0f;
    return p * scaleByPowerOfTwo(1.0f, k);
  };
  // Four partial sums run side by side and are joined before the tail is added. dst can be written
  // here because m was already taken over the whole input.
  float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int i = 0; i < vectorEnd; i += 4)
    for (int l = 0; l < 4; ++l) {
      dst[i + l] = expOf(src[i + l]);
      lanes[l] += dst[i + l];
    }
  float sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (int i = vectorEnd; i < n; ++i) {
    dst[i] = expOf(src[i]);
    sum += dst[i];
  }
  const float inverse = 1.0f / sum;
  for (int i = 0; i < n; ++i) dst[i] *= inverse;
}

namespace {

// One element (c C4 vectors, 4c floats) of a block transform: cleared, then
// the b terms coefficient(q) x vector(q) added four a step (the products
// summed in pairs, the pairs summed, then added), then three, then one by one.
template <class Coefficient, class Source>
inline void blockTransformElement(float* d, size_t floats, size_t b, Coefficient m, Source s) {
  // Clearing first means b = 0 yields zeros, and also that d must not overlap the sources.
  for (size_t v = 0; v < floats; ++v) d[v] = 0.0f;
  size_t q = 0;
  for (; q + 4 <= b; q += 4) {
    const float m0 = m(q), m1 = m(q + 1), m2 = m(q + 2), m3 = m(q + 3);
    const float *s0 = s(q), *s1 = s(q + 1), *s2 = s(q + 2), *s3 = s(q + 3);
    for (size_t v = 0; v < floats; ++v) d[v] += (m0 * s0[v] + m1 * s1[v]) + (m2 * s2[v] + m3 * s3[v]);
  }
  // Only a remainder of exactly three is summed together: b = 7 runs as four and three, b = 6 as
  // four, one and one.
  if (b - q == 3) {
    const float m0 = m(q), m1 = m(q + 1), m2 = m(q + 2);
    const float *s0 = s(q), *s1 = s(q + 1), *s2 = s(q + 2);
    for (size_t v = 0; v < floats; ++v) d[v] += (m0 * s0[v] + m1 * s1[v]) + m2 * s2[v];
    q += 3;
  }
  for (; q < b; ++q) {
    const float m0 = m(q);
    const float* s0 = s(q);
    for (size_t v = 0; v < floats; ++v) d[v] += m0 * s0[v];
  }
}

}  // namespace

// Combines rows of elements: output (j, i) is the sum over q of M[q * a + j] times source (q, i).
// The source is b x n elements, M is b x a and the output is a x n.
void blockTransformLeftPortable(const float* src, const float* M, float* dst, size_t n, size_t a, size_t b,
                                size_t c) {
  const size_t e = 4 * c;
  for (size_t j = 0; j < a; ++j)
    for (size_t i = 0; i < n; ++i)
      blockTransformElement(
          dst + (j * n + i) * e, e, b, [&](size_t q) { return M[q * a + j]; },
          [&](size_t q) { return src + (q * n + i) * e; });
}

// Combines elements within a row: output (r, j) is the sum over q of M[q * n + j] times source (r,
// q). Here the source is a x b and M is b x n, so n is the output width.
void blockTransformRightPortable(const float* src, const float* M, float* dst, size_t n, size_t a, size_t b,
                                 size_t c) {
  const size_t e = 4 * c;
  for (size_t r = 0; r < a; ++r)
    for (size_t j = 0; j < n; ++j)
      blockTransformElement(
          dst + (r * n + j) * e, e, b, [&](size_t q) { return M[q * n + j]; },
          [&](size_t q) { return src + (r * b + q) * e; });
}

// The NEON forms on aarch64; through SIMDe they ran slower here (0.6 to
// 0.9 x) than the portable loops, which the compiler vectorises itself.
void blockTransformLeft(const float* src, const float* M, float* dst, size_t n, size_t a, size_t b, size_t c) {
#if defined(__aarch64__)
  blockTransformLeft_neon(src, M, dst, n, a, b, c);
#else
  blockTransformLeftPortable(src, M, dst, n, a, b, c);
#endif
}

// Chooses by target as blockTransformLeft does; both forms take the same arguments.
void blockTransformRight(const float* src, const float* M, float* dst, size_t n, size_t a, size_t b, size_t c) {
#if defined(__aarch64__)
  blockTransformRight_neon(src, M, dst, n, a, b, c);
#else
  blockTransformRightPortable(src, M, dst, n, a, b, c);
#endif
}

}  // namespace hnq
