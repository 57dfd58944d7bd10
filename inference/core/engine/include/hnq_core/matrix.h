// Dense two-dimensional float matrices held in Tensors: dimension 0 is the row
// count, dimension 1 the column count, and dimension 0's stride the row pitch
// in elements, which the operations honour unless said otherwise. No
// operation checks that shapes agree: callers pass consistent matrices.
#pragma once

#include <memory>

#include "hnq_core/tensor.h"

namespace hnq {

// An h x w matrix with its own 64-byte aligned storage (not cleared); the
// caller owns the tensor.
Tensor* createMatrix(int w, int h);
// An h x w matrix over the caller's memory (not owned; data may be null and
// set later through Tensor::host).
Tensor* createMatrixWithData(int w, int h, float* data);

// C = A x B: C has A's rows and B's columns; the inner size is A's column
// count. Each element sums in increasing k with fused multiply-adds.
void matrixMultiply(Tensor* C, const Tensor* A, const Tensor* B);
// C = A + B over A's rows and columns. B's rows advance only when B has as
// many dimensions as A; otherwise B's first row is added to every row.
void matrixAdd(Tensor* C, const Tensor* A, const Tensor* B);
// C[i][j] = A[i][j] x B[i][j] over A's rows and columns.
void matrixMultiplyElementwise(Tensor* C, const Tensor* A, const Tensor* B);
// C[i][j] = A[j][i] over C's rows and columns.
void matrixTranspose(Tensor* C, const Tensor* A);
// C[i][j] = A[i][j] x v[i] (and / v[i]) over C's rows and columns.
void matrixMultiplyRows(Tensor* C, const Tensor* A, const Tensor* v);
void matrixDivideRows(Tensor* C, const Tensor* A, const Tensor* v);
// C = the inverse of the n x n matrix A (both dense, rows n floats apart),
// by Gauss-Jordan elimination with partial pivoting. A singular A logs once
// and leaves C in its partial state.
void matrixInverse(Tensor* C, const Tensor* A);
// The product of two polynomials given as 1-row matrices of ascending
// coefficients.
std::shared_ptr<Tensor> polynomialMultiply(const Tensor* a, const Tensor* b);
// Sarrus' rule over n wrapped diagonals (the determinant for n = 2 and 3; 0
// for n <= 1).
float matrixSarrusSum(const Tensor* A);
// Info-level log lines: the name, then one line per row.
void matrixPrint(const Tensor* A, const char* name);

}  // namespace hnq
