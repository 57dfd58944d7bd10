// The NEON fills of the ALF kernel families, each writing its routines over
// the portable slots (kernel_neon.h says which slots a fill takes where).
#pragma once

#include "alf_kernels.h"
#include "kernel_neon.h"

#define VVCD_ALF_DECLARE_NEON_FILLS(sfx)                                               \
  void VVCD_ALF_FillFilterKernels_neon_##sfx(VVCD_ALF_Kernels* k, VvcdNeonSlots which);   \
  void VVCD_ALF_FillCcAlfKernels_neon_##sfx(VVCD_ALF_Kernels* k, VvcdNeonSlots which);    \
  void VVCD_ALF_FillClassifyKernels_neon_##sfx(VVCD_ALF_Kernels* k, VvcdNeonSlots which);
VVCD_ALF_DECLARE_NEON_FILLS(8bit)
VVCD_ALF_DECLARE_NEON_FILLS(10bit)
#undef VVCD_ALF_DECLARE_NEON_FILLS
