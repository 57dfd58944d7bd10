// The Advanced SIMD twins of the core table's float kernels. Each computes
// what its portable namesake computes, in the same order of float operations
// (separate products and sums), so both give the same bits; the kernel checks
// compare them word by word. On aarch64 the table set-up installs these; on
// other machines they are built only for the checks (through SIMDe).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hnq_kernels/core_kernel_table.h"

namespace hnq {

// Replaces the words that have a NEON form.
void installNeonKernels(CoreKernelTable* table);

void packLeftMatrix_neon(float* dest, const float** sourceGroup, const int32_t* info,
                         const int32_t* el);
void multiplyPackedTile_neon(float* C, const float* A, const float* B, const size_t* parameter,
                             const float* post, const float* bias);
void multiplyPackedTilePartial_neon(float* C, const float* A, const float* B, size_t eSize,
                                    const size_t* parameter, const float* post, const float* bias);
void sparseMatMulBlock1_neon(float* C, const float* A, const float* values, size_t eSize,
                             const size_t* parameter, const float* post, const float* bias,
                             const int32_t* nnz, const int32_t* deltas);
void sparseMatMulBlock4_neon(float* C, const float* A, const float* values, size_t eSize,
                             const size_t* parameter, const float* post, const float* bias,
                             const int32_t* nnz, const int32_t* deltas);
SparseMatMulKernel selectSparseMatMul_neon(int* blockSize);
void combineStrassenProducts_neon(const float* c11, float* c12, float* c21, float* c22,
                                  const float* x, size_t cStride, size_t widthC4, size_t height);
void addMatricesC4_neon(float* C, const float* A, const float* B, size_t widthC4, size_t cStride,
                        size_t aStride, size_t bStride, size_t height);
void subtractMatricesC4_neon(float* C, const float* A, const float* B, size_t widthC4,
                             size_t cStride, size_t aStride, size_t bStride, size_t height);

}  // namespace hnq
