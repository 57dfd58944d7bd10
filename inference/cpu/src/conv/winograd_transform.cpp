/*
 * Builds the matrices A, G and B for Winograd convolution and applies G to convolution weights.
 * The constructor picks interpolation points, fills a_ and g_ from tables of their powers and
 * derives b_ from Lagrange polynomials over the same points, so the three only fit together when
 * built from one point list. allocateTransformedWeight then shapes the packed tensor, and
 * transformWeight fills it one kernel at a time with G K G^T. Matrices are addressed row first,
 * although createMatrix takes the column count first.
 */
#include "hnq_cpu/conv/winograd_transform.h"

#include <cmath>
#include <cstring>

#include "hnq_core/matrix.h"

namespace hnq {

Matrix matrixTranspose(const Matrix& a) {
  Matrix t(a.columns, a.rows);
  for (int r = 0; r < a.rows; ++r)
    for (int c = 0; c < a.columns; ++c) t.at(c, r) = a.at(r, c);
  return t;
}

namespace {

// A power of 0 gives 1 even for x = 0, which the first row of the power table needs for the point
// 0.
float integerPower(float x, int n) {
  float r = 1.0f;
  for (int i = 0; i < n; ++i) r *= x;
  return r;
}

using MatrixPtr = std::shared_ptr<Tensor>;

// A rows x columns matrix, cleared.
MatrixPtr zeros(int rows, int columns) {
  MatrixPtr m(createMatrix(columns, rows));
  std::memset(m->host, 0, size_t(rows) * size_t(columns) * sizeof(float));
  return m;
}

float& at(const MatrixPtr& m, int r, int c) { return m->data<float>()[size_t(r) * m->dims[0].stride + size_t(c)]; }

MatrixPtr transposed(const Tensor* a) {
  MatrixPtr t(createMatrix(a->dims[0].extent, a->dims[1].extent));
  matrixTranspose(t.get(), a);
  return t;
}

MatrixPtr product(const Tensor* a, const Tensor* b) {
  MatrixPtr c(createMatrix(b->dims[1].extent, a->dims[0].extent));
  matrixMultiply(c.get(), a, b);
  return c;
}

// A 1 x n matrix of the values.
MatrixPtr rowOf(const std::vector<float>& v) {
  MatrixPtr m(createMatrix(int(v.size()), 1));
  std::memcpy(m->host, v.data(), v.size() * sizeof(float));
  return m;
}

}  // namespace

// Entry (i, j) is point j to the power i. The last column is the point at infinity, which sees
// only the highest power. Points 0, 1, -1 with alpha 4 and two rows give 1 1 1 0 over 0 1 -1 1.
MatrixPtr powerTableWithInfinity(const std::vector<float>& points, int alpha, int rows) {
  MatrixPtr m = zeros(rows, alpha);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < alpha - 1; ++j) at(m, i, j) = integerPower(points[size_t(j)], i);
    at(m, i, alpha - 1) = i == rows - 1 ? 1.0f : 0.0f;
  }
  return m;
}

WinogradTransformBuilder::WinogradTransformBuilder(int unit, int kernelSize, bool denominatorsInG,
                                                   float scale)
    : unit_(unit), kernelSize_(kernelSize) {
  const int alpha = unit + kernelSize - 1;
  const int n = alpha - 1;
  std::vector<float> p(size_t(alpha), 0.0f);
  // For alpha 4 this yields 0, s, -s, 2s with s the scale; the last entry goes unread because
  // infinity takes its column.
  for (int i = 0; i + 1 < alpha; ++i)
    p[size_t(i + 1)] = float(i / 2 + 1) * (i % 2 == 0 ? 1.0f : -1.0f) * scale;
  a_ = transposed(powerTableWithInfinity(p, alpha, unit).get());
  std::vector<float> d(size_t(alpha), 1.0f);
  // Each d(i) is the product of the distances from point i to the other finite points. Points 0,
  // 1, -1 give -1, 2, 2, and infinity keeps 1.
  for (int i = 0; i < n; ++i) {
    float prod = 1.0f;
    for (int j = 0; j < n; ++j)
      if (j != i) prod *= p[size_t(i)] - p[size_t(j)];
    d[size_t(i)] = prod;
  }
  // The sign may be dropped because G is divided and B multiplied by the same value, so it
  // cancels.
  d[0] = std::fabs(d[0]);
  const MatrixPtr denominators = rowOf(d);
  g_ = transposed(powerTableWithInfinity(p, alpha, kernelSize).get());
  if (denominatorsInG) matrixDivideRows(g_.get(), g_.get(), denominators.get());
  // Lagrange basis polynomials of the finite points, one coefficient row
  // (ascending powers) per point.
  MatrixPtr coefficients = zeros(n, n);
  for (int i = 0; i < n; ++i) {
    MatrixPtr poly = rowOf({1.0f});
    float denominator = 1.0f;
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      const MatrixPtr factor = rowOf({-p[size_t(j)], 1.0f});
      poly = polynomialMultiply(poly.get(), factor.get());
      denominator *= p[size_t(i)] - p[size_t(j)];
    }
    for (int k = 0; k < n; ++k) at(coefficients, i, k) = poly->data<float>()[k] / denominator;
  }
  const MatrixPtr N = transposed(coefficients.get());
  MatrixPtr Q = zeros(n, alpha);
  for (int i = 0; i < n; ++i) {
    at(Q, i, i) = 1.0f;
    // The value at infinity is the coefficient of x^n, so its share is taken off every finite
    // value before interpolation. For points 0, 1, -1 the last column of V becomes 0, -1, 0, since
    // x^3 equals x there.
    at(Q, i, n) = -integerPower(p[size_t(i)], n);
  }
  const MatrixPtr V = product(N.get(), Q.get());
  MatrixPtr Y = zeros(alpha, alpha);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < alpha; ++j) at(Y, i, j) = at(V, i, j);
  at(Y, n, n) = 1.0f;
  // The Lagrange basis carries the denominators; when G takes them, B gives
  // them back (column j times d(j)).
  if (denominatorsInG) {
    MatrixPtr columns = transposed(Y.get());
    matrixMultiplyRows(columns.get(), columns.get(), denominators.get());
    Y = transposed(columns.get());
  }
  b_ = Y;
}

Matrix WinogradTransformBuilder::copyOf(const Tensor* m) {
  Matrix out(m->dims[0].extent, m->dims[1].extent);
  for (int r = 0; r < out.rows; ++r)
    for (int c = 0; c < out.columns; ++c)
      out.at(r, c) = m->data<float>()[size_t(r) * m->dims[0].stride + size_t(c)];
  return out;
}

std::shared_ptr<Tensor> WinogradTransformBuilder::allocateTransformedWeight(const Tensor* weights, int ciPack,
                                                                            int coPack, bool allocate) const {
  const int alpha = unit_ + kernelSize_ - 1;
  const int co = weights->dims[0].extent;
  const int ci = weights->dimensionOrder() == 0 ? weights->dims[3].extent : weights->dims[1].extent;
  // Both channel counts round up to whole packs: 10 outputs in packs of 4 take 3 blocks.
  const std::vector<int> shape = {alpha * alpha, (co + coPack - 1) / coPack, (ci + ciPack - 1) / ciPack, ciPack,
                                  coPack};
  if (allocate) return std::shared_ptr<Tensor>(Tensor::createHost(shape, kFloat32, nullptr, DIMENSION_NHWC));
  return std::shared_ptr<Tensor>(Tensor::createUnallocated(shape, kFloat32, DIMENSION_NHWC));
}

void WinogradTransformBuilder::transformWeight(Tensor* dest, const Tensor* weights, bool outputChannelMajor) const {
  const int alpha = unit_ + kernelSize_ - 1, r = kernelSize_;
  const int co = weights->dims[0].extent, ci = weights->dims[1].extent;
  const int ciPack = dest->dims[3].extent, coPack = dest->dims[4].extent;
  // Incomplete packs have lanes the loop below never writes, so they are zeroed first.
  if (ci % ciPack != 0 || co % coPack != 0) std::memset(dest->host, 0, size_t(dest->byteSize()));
  const MatrixPtr GT = transposed(g_.get());
  const size_t stride0 = size_t(dest->dims[0].stride), stride1 = size_t(dest->dims[1].stride),
               stride2 = size_t(dest->dims[2].stride);
  float* out = dest->data<float>();
  const float* w = weights->data<float>();
  std::unique_ptr<Tensor> kernel(createMatrixWithData(r, r, nullptr));
  MatrixPtr GK(createMatrix(r, alpha));
  MatrixPtr M(createMatrix(alpha, alpha));
  for (int oz = 0; oz < co; ++oz)
    for (int sz = 0; sz < ci; ++sz) {
      // One matrix header is moved over the weights, which must lie densely in the order co, ci,
      // r, r.
      kernel->host = reinterpret_cast<uint8_t*>(const_cast<float*>(w + (size_t(oz) * ci + sz) * size_t(r * r)));
      matrixMultiply(GK.get(), g_.get(), kernel.get());
      matrixMultiply(M.get(), GK.get(), GT.get());
      // With packs of 4, oz = 5 and sz = 2 land in output block 1, input block 0, at offset 1 * 4
      // + 2 = 6 when output channels are the outer index and 1 + 2 * 4 = 9 otherwise.
      const size_t base = size_t(oz / coPack) * stride1 + size_t(sz / ciPack) * stride2 +
                          size_t(oz % coPack) * size_t(outputChannelMajor ? ciPack : 1) +
                          size_t(sz % ciPack) * size_t(outputChannelMajor ? 1 : coPack);
      const float* m = M->data<float>();
      for (int k = 0; k < alpha * alpha; ++k) out[base + size_t(k) * stride0] = m[k];
    }
}

}  // namespace hnq
