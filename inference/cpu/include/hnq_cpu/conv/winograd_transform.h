// The matrices of a one-dimensional Winograd minimal filtering F(m, r):
// y = A^T [(G g) . (B^T x)] for an input tile x of alpha = m + r - 1 values
// and an r-tap kernel g; the 2-D form applies them along both axes.
#pragma once

#include <cstddef>
#include <vector>

namespace hnq {

// Row-major float matrix.
struct Matrix {
  int rows = 0, columns = 0;
  std::vector<float> values;
  Matrix() = default;
  Matrix(int r, int c) : rows(r), columns(c), values(size_t(r) * size_t(c), 0.0f) {}
  float& at(int r, int c) { return values[size_t(r) * size_t(columns) + size_t(c)]; }
  float at(int r, int c) const { return values[size_t(r) * size_t(columns) + size_t(c)]; }
};

Matrix matrixTranspose(const Matrix& a);
Matrix matrixMultiply(const Matrix& a, const Matrix& b);
// Ascending coefficients of the product of two polynomials.
Matrix polynomialMultiply(const Matrix& a, const Matrix& b);

class WinogradTransformBuilder {
 public:
  // Points 0, s, -s, 2s, -2s, ... and infinity. The Lagrange denominators
  // go to G when denominatorsInG, else to B.
  WinogradTransformBuilder(int unit, int kernelSize, bool denominatorsInG, float scale);
  const Matrix& A() const { return a_; }  // alpha x unit
  const Matrix& G() const { return g_; }  // alpha x kernelSize
  const Matrix& B() const { return b_; }  // alpha x alpha
  int unit() const { return unit_; }
  int kernelSize() const { return kernelSize_; }
  // G K G^T of one r x r kernel (alpha x alpha, row order).
  void transformKernel(const float* kernel, float* out) const;

 private:
  Matrix a_, g_, b_;
  int unit_, kernelSize_;
};

// rows x alpha matrix: (i, j) = p(j)^i for j < alpha - 1; last column 1 in the
// last row, 0 above.
Matrix powerTableWithInfinity(const std::vector<float>& points, int alpha, int rows);

}  // namespace hnq
