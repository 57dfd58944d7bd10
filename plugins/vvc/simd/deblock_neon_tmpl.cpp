// NEON forms of the deblocking kernels of one sample size (compiled once per
// depth, see kernel_bitdepth.h and kernel_neon.h).
#include <arm_neon.h>

#include "kernel_bitdepth.h"
#include "kernel_neon.h"
#include "lpf_kernels.h"
#include "lpf_neon_fill.h"

void VVCD_BD_FN(VVCD_LPF_FillDeblockKernels_neon)(VVCD_LPF_Kernels* k, VvcdNeonSlots which) {
  (void)k;
  (void)which;
}
