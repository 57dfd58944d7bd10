// Fill of the INTER kernel table.
#include "inter_kernels.h"

#include <cstring>

#include "inter_kernels_internal.h"

bool VVCD_INTER_InitKernelsPortable(VVCD_INTER_Kernels* k, int bitDepth) {
    std::memset(k, 0, sizeof(*k));
    if (bitDepth == 8) {
        VVCD_INTER_FillMcKernels_8bit(k);
        VVCD_INTER_FillCombineKernels_8bit(k);
        VVCD_INTER_FillBlendKernels_8bit(k);
        VVCD_INTER_FillDmvrKernels_8bit(k);
        VVCD_INTER_FillBdofKernels_8bit(k);
        return true;
    }
    if (bitDepth == 10) {
        VVCD_INTER_FillMcKernels_10bit(k);
        VVCD_INTER_FillCombineKernels_10bit(k);
        VVCD_INTER_FillBlendKernels_10bit(k);
        VVCD_INTER_FillDmvrKernels_10bit(k);
        VVCD_INTER_FillBdofKernels_10bit(k);
        return true;
    }
    return false;
}

bool VVCD_INTER_InitKernels(VVCD_INTER_Kernels* k, int bitDepth) {
    // No architecture has vectorised twins of these slots yet.
    return VVCD_INTER_InitKernelsPortable(k, bitDepth);
}
