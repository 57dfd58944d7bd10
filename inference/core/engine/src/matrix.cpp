/*
 * Small dense float matrix routines over tensors, with rows in dimension 0 and columns in
 * dimension 1. Results go into a tensor that the caller has already sized, except for
 * polynomialMultiply, which creates its own. Most routines step from row to row by the stride of
 * dimension 0, so rows may be padded. Shapes are not checked against each other, which leaves
 * matching them to the caller.
 */
#include "hnq_core/matrix.h"

#include <android/log.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "hnq_core/utils.h"

namespace hnq {

namespace {

int rowsOf(const Tensor* t) { return t->dims[0].extent; }
// A tensor with one dimension counts as a single column.
int columnsOf(const Tensor* t) { return t->dimensionCount >= 2 ? t->dims[1].extent : 1; }
int pitchOf(const Tensor* t) { return t->dims[0].stride; }
const float* rowOf(const Tensor* t, int i) { return t->data<float>() + size_t(i) * size_t(pitchOf(t)); }
float* mutableRowOf(Tensor* t, int i) { return t->data<float>() + size_t(i) * size_t(pitchOf(t)); }

}  // namespace

Tensor* createMatrix(int w, int h) { return Tensor::createHost({h, w}, kFloat32, nullptr, DIMENSION_NCHW); }

// The tensor points at the caller's buffer without copying it, so the buffer must stay valid while
// the tensor is in use.
Tensor* createMatrixWithData(int w, int h, float* data) {
  Tensor* t = Tensor::createUnallocated({h, w}, kFloat32, DIMENSION_NCHW);
  t->host = reinterpret_cast<uint8_t*>(data);
  return t;
}

// C must not share memory with A or B, since their elements are read again after parts of C are
// written.
void matrixMultiply(Tensor* C, const Tensor* A, const Tensor* B) {
  const int rows = rowsOf(A), columns = columnsOf(B), inner = columnsOf(A);
  const float* b = B->data<float>();
  const size_t bPitch = size_t(pitchOf(B));
  for (int i = 0; i < rows; ++i) {
    const float* a = rowOf(A, i);
    float* c = mutableRowOf(C, i);
    for (int j = 0; j < columns; ++j) {
      float s = 0.0f;
      for (int k = 0; k < inner; ++k) s = std::fma(a[k], b[size_t(k) * bPitch + size_t(j)], s);
      c[j] = s;
    }
  }
}

void matrixAdd(Tensor* C, const Tensor* A, const Tensor* B) {
  const int rows = rowsOf(A), columns = columnsOf(A);
  // When B has a different number of dimensions, its first row is added to each row of A, as with
  // a bias vector.
  const bool bRows = B->dimensionCount == A->dimensionCount;
  for (int i = 0; i < rows; ++i) {
    const float* a = rowOf(A, i);
    const float* b = bRows ? rowOf(B, i) : B->data<float>();
    float* c = mutableRowOf(C, i);
    for (int j = 0; j < columns; ++j) c[j] = a[j] + b[j];
  }
}

void matrixMultiplyElementwise(Tensor* C, const Tensor* A, const Tensor* B) {
  const int rows = rowsOf(A), columns = columnsOf(A);
  for (int i = 0; i < rows; ++i) {
    const float* a = rowOf(A, i);
    const float* b = rowOf(B, i);
    float* c = mutableRowOf(C, i);
    for (int j = 0; j < columns; ++j) c[j] = a[j] * b[j];
  }
}

// The extents come from C, so C must already have the transposed shape, and it must not be A
// itself.
void matrixTranspose(Tensor* C, const Tensor* A) {
  const int rows = rowsOf(C), columns = columnsOf(C);
  for (int i = 0; i < rows; ++i) {
    float* c = mutableRowOf(C, i);
    for (int j = 0; j < columns; ++j) c[j] = rowOf(A, j)[i];
  }
}

// Scales row i by the i-th element of v, whose elements are read one after another.
void matrixMultiplyRows(Tensor* C, const Tensor* A, const Tensor* v) {
  const int rows = rowsOf(C), columns = columnsOf(C);
  const float* s = v->data<float>();
  for (int i = 0; i < rows; ++i) {
    const float* a = rowOf(A, i);
    float* c = mutableRowOf(C, i);
    for (int j = 0; j < columns; ++j) c[j] = a[j] * s[i];
  }
}

void matrixDivideRows(Tensor* C, const Tensor* A, const Tensor* v) {
  const int rows = rowsOf(C), columns = columnsOf(C);
  const float* s = v->data<float>();
  for (int i = 0; i < rows; ++i) {
    const float* a = rowOf(A, i);
    float* c = mutableRowOf(C, i);
    for (int j = 0; j < columns; ++j) c[j] = a[j] / s[i];
  }
}

// Gauss-Jordan elimination: the steps that turn a copy of A into the identity turn C from the
// identity into the inverse. Both matrices must have tightly packed rows, because N * N elements
// are addressed without the stride. A is copied before C is written, so the two may be the same.
void matrixInverse(Tensor* C, const Tensor* A) {
  const int n = rowsOf(A);
  if (n <= 0) return;
  const size_t N = size_t(n);
  std::vector<float> work(A->data<float>(), A->data<float>() + N * N);
  float* c = C->data<float>();
  for (size_t i = 0; i < N; ++i)
    for (size_t j = 0; j < N; ++j) c[i * N + j] = i == j ? 1.0f : 0.0f;
  for (size_t l = 0; l < N; ++l) {
    size_t pivotRow = l;
    // Taking the largest entry of the column limits rounding errors and avoids a zero pivot where
    // a row swap can help. For rows (0, 2) and (4, 0) the swap brings 4 up, and the result is (0,
    // 0.25) and (0.5, 0).
    for (size_t i = l + 1; i < N; ++i)
      if (std::fabs(work[i * N + l]) > std::fabs(work[pivotRow * N + l])) pivotRow = i;
    if (pivotRow != l) {
      for (size_t j = 0; j < N; ++j) {
        std::swap(work[l * N + j], work[pivotRow * N + j]);
        std::swap(c[l * N + j], c[pivotRow * N + j]);
      }
    }
    const float pivot = work[l * N + l];
    // The largest candidate is zero, so the matrix is singular. C then holds a half-finished
    // reduction, and the log line is the only sign of it.
    if (pivot == 0.0f) {
      __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "This matrix have no inverse!\n");
      return;
    }
    const float inverse = 1.0f / pivot;
    for (size_t j = 0; j < N; ++j) {
      work[l * N + j] *= inverse;
      c[l * N + j] *= inverse;
    }
    for (size_t i = 0; i < N; ++i) {
      if (i == l) continue;
      // Saved first because the loop below overwrites this very element.
      const float factor = work[i * N + l];
      for (size_t j = 0; j < N; ++j) {
        work[i * N + j] -= factor * work[l * N + j];
        c[i * N + j] -= factor * c[l * N + j];
      }
    }
  }
}

// Multiplies coefficient lists by convolution: (1, 2) and (3, 4) give 3, 10, 8, which is na + nb -
// 1 coefficients.
std::shared_ptr<Tensor> polynomialMultiply(const Tensor* a, const Tensor* b) {
  const int na = columnsOf(a), nb = columnsOf(b);
  std::shared_ptr<Tensor> r(createMatrix(na + nb - 1, 1));
  float* out = r->data<float>();
  for (int i = 0; i < na + nb - 1; ++i) out[i] = 0.0f;
  const float* pa = a->data<float>();
  const float* pb = b->data<float>();
  for (int i = 0; i < nb; ++i)
    for (int k = 0; k < na; ++k) out[i + k] += pa[k] * pb[i];
  return r;
}

// Adds the products along the wrapped diagonals and subtracts those along the wrapped
// anti-diagonals. This equals the determinant for n = 2 and n = 3, but not in general for larger
// n.
float matrixSarrusSum(const Tensor* A) {
  const int n = rowsOf(A);
  if (n <= 1) return 0.0f;
  auto at = [A](int i, int j) { return rowOf(A, i)[j]; };
  // The wrapped loops would visit both diagonals in each direction for n = 2 and always cancel to
  // 0, hence the direct formula.
  if (n == 2) return at(0, 0) * at(1, 1) - at(0, 1) * at(1, 0);
  float positive = 0.0f, negative = 0.0f;
  for (int i = 0; i < n; ++i) {
    float p = 1.0f;
    for (int j = 0; j < n; ++j) p *= at(j, (i + j) % n);
    positive += p;
  }
  for (int j = 0; j < n; ++j) {
    float p = 1.0f;
    // Starting from 2 * n keeps the index positive before the remainder: n = 3 with j = k = 2
    // gives 1.
    for (int k = 0; k < n; ++k) p *= at(k, (2 * n - 1 - j - k) % n);
    negative += p;
  }
  return positive - negative;
}

void matrixPrint(const Tensor* A, const char* name) {
  __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "%s\n", name);
  const int rows = rowsOf(A);
  int columns = 1;
  // Dimensions after the first are flattened into one printed line per row.
  for (int d = 1; d < A->dimensionCount; ++d) columns *= A->dims[d].extent;
  char number[64];
  for (int i = 0; i < rows; ++i) {
    const float* row = rowOf(A, i);
    std::string line;
    for (int j = 0; j < columns; ++j) {
      std::snprintf(number, sizeof number, "%.7f\t", double(row[j]));
      line += number;
    }
    __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "%s\n", line.c_str());
  }
}

}  // namespace hnq
