// Per-bit-depth fill functions of the INTER kernel table.
#pragma once

#include "inter_kernels.h"
#include "kernel_neon.h"

void VVCD_INTER_FillMcKernels_8bit(VVCD_INTER_Kernels* k);
void VVCD_INTER_FillMcKernels_10bit(VVCD_INTER_Kernels* k);
void VVCD_INTER_FillCombineKernels_8bit(VVCD_INTER_Kernels* k);
void VVCD_INTER_FillCombineKernels_10bit(VVCD_INTER_Kernels* k);
void VVCD_INTER_FillBlendKernels_8bit(VVCD_INTER_Kernels* k);
void VVCD_INTER_FillBlendKernels_10bit(VVCD_INTER_Kernels* k);
void VVCD_INTER_FillDmvrKernels_8bit(VVCD_INTER_Kernels* k);
void VVCD_INTER_FillDmvrKernels_10bit(VVCD_INTER_Kernels* k);
void VVCD_INTER_FillBdofKernels_8bit(VVCD_INTER_Kernels* k);
void VVCD_INTER_FillBdofKernels_10bit(VVCD_INTER_Kernels* k);

// NEON forms, written over the portable slots (kernel_neon.h).
void VVCD_INTER_FillCombineKernels_neon_8bit(VVCD_INTER_Kernels* k, VvcdNeonSlots which);
void VVCD_INTER_FillCombineKernels_neon_10bit(VVCD_INTER_Kernels* k, VvcdNeonSlots which);
void VVCD_INTER_FillMcKernels_neon_8bit(VVCD_INTER_Kernels* k, VvcdNeonSlots which);
void VVCD_INTER_FillMcKernels_neon_10bit(VVCD_INTER_Kernels* k, VvcdNeonSlots which);
void VVCD_INTER_FillDmvrKernels_neon_8bit(VVCD_INTER_Kernels* k, VvcdNeonSlots which);
void VVCD_INTER_FillDmvrKernels_neon_10bit(VVCD_INTER_Kernels* k, VvcdNeonSlots which);
void VVCD_INTER_FillBdofKernels_neon_8bit(VVCD_INTER_Kernels* k, VvcdNeonSlots which);
void VVCD_INTER_FillBdofKernels_neon_10bit(VVCD_INTER_Kernels* k, VvcdNeonSlots which);
void VVCD_INTER_FillBlendKernels_neon_8bit(VVCD_INTER_Kernels* k, VvcdNeonSlots which);
void VVCD_INTER_FillBlendKernels_neon_10bit(VVCD_INTER_Kernels* k, VvcdNeonSlots which);
void VVCD_INTER_FillFetchKernels_neon_8bit(VVCD_INTER_Kernels* k, VvcdNeonSlots which);
void VVCD_INTER_FillFetchKernels_neon_10bit(VVCD_INTER_Kernels* k, VvcdNeonSlots which);
