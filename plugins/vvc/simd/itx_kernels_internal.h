// Per-bit-depth fill functions of the IQT and INTRA kernel tables, one per
// template source and depth.
#pragma once

#include "intra_kernels.h"
#include "itx_kernels.h"
#include "kernel_neon.h"

void VVCD_IQT_FillDepthKernels_8bit(VVCD_IQT_Kernels* k);
void VVCD_IQT_FillDepthKernels_10bit(VVCD_IQT_Kernels* k);
void VVCD_INTRA_FillPredKernels_8bit(VVCD_INTRA_Kernels* k);
void VVCD_INTRA_FillPredKernels_10bit(VVCD_INTRA_Kernels* k);
void VVCD_INTRA_FillMipCclmKernels_8bit(VVCD_INTRA_Kernels* k);
void VVCD_INTRA_FillMipCclmKernels_10bit(VVCD_INTRA_Kernels* k);
void VVCD_IQT_ReconAddChromaScaledGeneric_8bit(int16_t* residual, void* dst, int width, int height,
                                               int dstStride, int chromaScale, int bitDepth);
void VVCD_IQT_ReconAddChromaScaledGeneric_10bit(int16_t* residual, void* dst, int width, int height,
                                                int dstStride, int chromaScale, int bitDepth);

// NEON forms, written over the portable slots (kernel_neon.h): the inverse
// transforms once for every depth, the other families per depth.
void VVCD_IQT_FillTransformKernels_neon(VVCD_IQT_Kernels* k, VvcdNeonSlots which);
void VVCD_IQT_FillDepthKernels_neon_8bit(VVCD_IQT_Kernels* k, VvcdNeonSlots which);
void VVCD_IQT_FillDepthKernels_neon_10bit(VVCD_IQT_Kernels* k, VvcdNeonSlots which);
void VVCD_INTRA_FillPredKernels_neon_8bit(VVCD_INTRA_Kernels* k, VvcdNeonSlots which);
void VVCD_INTRA_FillPredKernels_neon_10bit(VVCD_INTRA_Kernels* k, VvcdNeonSlots which);
void VVCD_INTRA_FillMipCclmKernels_neon_8bit(VVCD_INTRA_Kernels* k, VvcdNeonSlots which);
void VVCD_INTRA_FillMipCclmKernels_neon_10bit(VVCD_INTRA_Kernels* k, VvcdNeonSlots which);
