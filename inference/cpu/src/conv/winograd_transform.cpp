#include "hnq_cpu/conv/winograd_transform.h"

#include <cmath>

namespace hnq {

Matrix matrixTranspose(const Matrix& a) {
  Matrix t(a.columns, a.rows);
  for (int r = 0; r < a.rows; ++r)
    for (int c = 0; c < a.columns; ++c) t.at(c, r) = a.at(r, c);
  return t;
}

Matrix matrixMultiply(const Matrix& a, const Matrix& b) {
  Matrix c(a.rows, b.columns);
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < b.columns; ++j) {
      float s = 0.0f;
      for (int k = 0; k < a.columns; ++k) s += a.at(i, k) * b.at(k, j);
      c.at(i, j) = s;
    }
  return c;
}

Matrix polynomialMultiply(const Matrix& a, const Matrix& b) {
  Matrix c(1, a.columns + b.columns - 1);
  for (int i = 0; i < a.columns; ++i)
    for (int j = 0; j < b.columns; ++j) c.at(0, i + j) += a.at(0, i) * b.at(0, j);
  return c;
}

namespace {
float integerPower(float x, int n) {
  float r = 1.0f;
  for (int i = 0; i < n; ++i) r *= x;
  return r;
}
}  // namespace

Matrix powerTableWithInfinity(const std::vector<float>& points, int alpha, int rows) {
  Matrix m(rows, alpha);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < alpha - 1; ++j) m.at(i, j) = integerPower(points[size_t(j)], i);
    m.at(i, alpha - 1) = i == rows - 1 ? 1.0f : 0.0f;
  }
  return m;
}

WinogradTransformBuilder::WinogradTransformBuilder(int unit, int kernelSize, bool denominatorsInG,
                                                   float scale)
    : unit_(unit), kernelSize_(kernelSize) {
  const int alpha = unit + kernelSize - 1;
  const int n = alpha - 1;
  std::vector<float> p(size_t(alpha), 0.0f);
  for (int i = 0; i + 1 < alpha; ++i)
    p[size_t(i + 1)] = float(i / 2 + 1) * (i % 2 == 0 ? 1.0f : -1.0f) * scale;
  a_ = matrixTranspose(powerTableWithInfinity(p, alpha, unit));
  std::vector<float> d(size_t(alpha), 1.0f);
  for (int i = 0; i < n; ++i) {
    float prod = 1.0f;
    for (int j = 0; j < n; ++j)
      if (j != i) prod *= p[size_t(i)] - p[size_t(j)];
    d[size_t(i)] = prod;
  }
  d[0] = std::fabs(d[0]);
  g_ = matrixTranspose(powerTableWithInfinity(p, alpha, kernelSize));
  if (denominatorsInG)
    for (int i = 0; i < alpha; ++i)
      for (int c = 0; c < kernelSize; ++c) g_.at(i, c) /= d[size_t(i)];
  // Lagrange basis polynomials of the finite points.
  Matrix coefficients(n, n);
  for (int i = 0; i < n; ++i) {
    Matrix poly(1, 1);
    poly.at(0, 0) = 1.0f;
    float denominator = 1.0f;
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      Matrix factor(1, 2);
      factor.at(0, 0) = -p[size_t(j)];
      factor.at(0, 1) = 1.0f;
      poly = polynomialMultiply(poly, factor);
      denominator *= p[size_t(i)] - p[size_t(j)];
    }
    for (int k = 0; k < n; ++k) coefficients.at(i, k) = poly.at(0, k) / denominator;
  }
  const Matrix N = matrixTranspose(coefficients);
  Matrix Q(n, alpha);
  for (int i = 0; i < n; ++i) {
    Q.at(i, i) = 1.0f;
    Q.at(i, n) = -integerPower(p[size_t(i)], n);
  }
  const Matrix V = matrixMultiply(N, Q);
  Matrix Y(alpha, alpha);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < alpha; ++j) Y.at(i, j) = V.at(i, j);
  Y.at(n, n) = 1.0f;
  // The Lagrange basis carries the denominators; when G takes them, B gives
  // them back (column j times d(j)).
  if (denominatorsInG)
    for (int i = 0; i < alpha; ++i)
      for (int j = 0; j < alpha; ++j) Y.at(i, j) *= d[size_t(j)];
  b_ = Y;
}

void WinogradTransformBuilder::transformKernel(const float* kernel, float* out) const {
  Matrix k(kernelSize_, kernelSize_);
  for (int i = 0; i < kernelSize_ * kernelSize_; ++i) k.values[size_t(i)] = kernel[i];
  const Matrix m = matrixMultiply(matrixMultiply(g_, k), matrixTranspose(g_));
  for (size_t i = 0; i < m.values.size(); ++i) out[i] = m.values[i];
}

}  // namespace hnq
