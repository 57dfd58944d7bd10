// The x86 forms of core table words, built on x86-64 only, each in an object
// of its own compiled for its instruction set; the table set-up installs them
// only when the processor reports that set. Each computes what its portable
// namesake computes in the same order of float operations (separate products
// and sums: no fused multiply-adds), so both give the same bits.
#pragma once

#include <cstddef>

namespace hnq {

#if defined(__x86_64__)
// The packed tile product with 256-bit vectors: each pixel's eight output
// columns in one register, 12 pixels a pass.
void multiplyPackedTile_avx2(float* C, const float* A, const float* B, const size_t* parameter,
                             const float* post, const float* bias);
void multiplyPackedTilePartial_avx2(float* C, const float* A, const float* B, size_t eSize,
                                    const size_t* parameter, const float* post, const float* bias);
// True when this processor (and its operating system) runs the AVX2 forms
// and the level cap (ORVIA_CPU_LEVEL, orvia_common/cpu_level.h) allows them.
bool cpuHasAvx2();
#endif

}  // namespace hnq
