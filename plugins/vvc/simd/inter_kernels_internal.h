// Per-bit-depth fill functions of the INTER kernel table, and the form of the
// 8-bit affine first passes that the portable and the NEON fills share.
#pragma once

#include <cstdint>

#include "inter_kernels.h"
#include "kernel_neon.h"

namespace {

// The 8-bit luma first passes of 4x4 affine subblocks (lumaAffineHorFirst,
// slot 82, and the pair members of slots 45 and 46) are asked for `height`
// (11) rows from 3 rows above the block, but the 6-tap second pass reads only
// rows 1 to height - 2 of their output (the block's rows -2 to +6): these
// forms filter just those rows with `Pass`, which filters every row it is
// given, and leave the first and the last output row untouched.
template <VVCD_INTER_FilterFn Pass>
void vvcd_affine_first_inner_rows_8bit(const void* src, int srcStride, int16_t* tmp, int tmpStride,
                                       void* dst, int dstStride, int width, int height,
                                       const int16_t* coeff, int srcIsSamples, int final,
                                       int bitDepth) {
    Pass(static_cast<const uint8_t*>(src) + srcStride, srcStride, tmp ? tmp + tmpStride : nullptr,
         tmpStride, dst ? static_cast<uint8_t*>(dst) + dstStride : nullptr, dstStride, width,
         height - 2, coeff, srcIsSamples, final, bitDepth);
}

template <VVCD_INTER_TwinFilterFn Pass>
void vvcd_affine_first_inner_rows_twin_8bit(const void* src0, int srcStride0, const void* src1,
                                            int srcStride1, int16_t* tmp, int tmpStride, void* dst,
                                            int dstStride, int width, int height,
                                            const int16_t* coeff0, const int16_t* coeff1,
                                            int srcIsSamples, int final, int bitDepth) {
    // One-source members ignore src1, which may then be null.
    Pass(static_cast<const uint8_t*>(src0) + srcStride0, srcStride0,
         src1 ? static_cast<const uint8_t*>(src1) + srcStride1 : nullptr, srcStride1,
         tmp ? tmp + tmpStride : nullptr, tmpStride,
         dst ? static_cast<uint8_t*>(dst) + dstStride : nullptr, dstStride, width, height - 2,
         coeff0, coeff1, srcIsSamples, final, bitDepth);
}

}  // namespace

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
