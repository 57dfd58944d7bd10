// The NEON fills of the loop-filter kernel families, each writing its
// routines over the portable slots (kernel_neon.h says which slots a fill
// takes where).
#pragma once

#include "kernel_neon.h"
#include "lpf_kernels.h"

#define VVCD_LPF_DECLARE_NEON_FILLS(sfx)                                                  \
  void VVCD_LPF_FillDeblockKernels_neon_##sfx(VVCD_LPF_Kernels* k, VvcdNeonSlots which);   \
  void VVCD_LPF_FillSaoKernels_neon_##sfx(VVCD_LPF_Kernels* k, VvcdNeonSlots which);       \
  void VVCD_LPF_FillInvMapKernels_neon_##sfx(VVCD_LPF_Kernels* k, VvcdNeonSlots which);
VVCD_LPF_DECLARE_NEON_FILLS(8bit)
VVCD_LPF_DECLARE_NEON_FILLS(10bit)
#undef VVCD_LPF_DECLARE_NEON_FILLS
