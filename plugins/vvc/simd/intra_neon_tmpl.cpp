// NEON forms of the intra prediction kernels of one bit depth (compiled once
// per depth, see kernel_bitdepth.h and kernel_neon.h).
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "itx_kernels_internal.h"
#include "kernel_bitdepth.h"
#include "kernel_neon.h"

void VVCD_BD_FN(VVCD_INTRA_FillPredKernels_neon)(VVCD_INTRA_Kernels* k, VvcdNeonSlots which) {
    (void)k;
    (void)which;
}
