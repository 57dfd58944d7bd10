// The matrices of a one-dimensional Winograd minimal filtering F(m, r):
// y = A^T [(G g) . (B^T x)] for an input tile x of alpha = m + r - 1 values
// and an r-tap kernel g; the 2-D form applies them along both axes. Built
// with the engine's matrix operations; also turns a convolution's weights
// into the transformed, channel-packed layout its Winograd execution reads.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "hnq_core/tensor.h"

namespace hnq {

// Row-major float matrix: a copy of a builder matrix for callers that index
// it directly.
struct Matrix {
  int rows = 0, columns = 0;
  std::vector<float> values;
  Matrix() = default;
  Matrix(int r, int c) : rows(r), columns(c), values(size_t(r) * size_t(c), 0.0f) {}
  float& at(int r, int c) { return values[size_t(r) * size_t(columns) + size_t(c)]; }
  float at(int r, int c) const { return values[size_t(r) * size_t(columns) + size_t(c)]; }
};

Matrix matrixTranspose(const Matrix& a);

class WinogradTransformBuilder {
 public:
  // Points 0, s, -s, 2s, -2s, ... and infinity. The Lagrange denominators
  // go to G when denominatorsInG, else to B.
  WinogradTransformBuilder(int unit, int kernelSize, bool denominatorsInG, float scale);
  const std::shared_ptr<Tensor>& transformA() const { return a_; }  // alpha x unit
  const std::shared_ptr<Tensor>& transformG() const { return g_; }  // alpha x kernelSize
  const std::shared_ptr<Tensor>& transformB() const { return b_; }  // alpha x alpha
  // Copies of the three matrices.
  Matrix A() const { return copyOf(a_.get()); }
  Matrix G() const { return copyOf(g_.get()); }
  Matrix B() const { return copyOf(b_.get()); }
  int unit() const { return unit_; }
  int kernelSize() const { return kernelSize_; }

  // The transformed weights' tensor for weights of co output and ci input
  // channels (extent 0; extent 3 when channel-last, else extent 1):
  // {alpha^2, ceil(co / coPack), ceil(ci / ciPack), ciPack, coPack}, dense.
  // With `allocate`, host storage (not cleared); without, none.
  std::shared_ptr<Tensor> allocateTransformedWeight(const Tensor* weights, int ciPack, int coPack,
                                                    bool allocate) const;
  // Fills dest from dense weights [co][ci][r][r]: G K G^T of every kernel,
  // value k at stride 0 of its (output block, input block) position; each
  // pack block is [coPack][ciPack] when outputChannelMajor, else
  // [ciPack][coPack]. Padded lanes read 0.
  void transformWeight(Tensor* dest, const Tensor* weights, bool outputChannelMajor) const;

 private:
  static Matrix copyOf(const Tensor* m);
  std::shared_ptr<Tensor> a_, g_, b_;
  int unit_, kernelSize_;
};

// rows x alpha matrix: (i, j) = p(j)^i for j < alpha - 1; last column 1 in the
// last row, 0 above.
std::shared_ptr<Tensor> powerTableWithInfinity(const std::vector<float>& points, int alpha, int rows);

}  // namespace hnq
