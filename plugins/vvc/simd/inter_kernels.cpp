// Fill of the INTER kernel table.
#include "inter_kernels.h"

#include <cstring>

#include "inter_kernels_internal.h"
#include "kernel_neon.h"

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

namespace {

// The families' NEON fills, each writing its routines over the portable slots
// (see kernel_neon.h for which slots a fill takes on which machine).
void fillNeon(VVCD_INTER_Kernels* k, int bitDepth, VvcdNeonSlots which) {
    if (bitDepth == 8) {
        VVCD_INTER_FillCombineKernels_neon_8bit(k, which);
        VVCD_INTER_FillMcKernels_neon_8bit(k, which);
        VVCD_INTER_FillDmvrKernels_neon_8bit(k, which);
        VVCD_INTER_FillBdofKernels_neon_8bit(k, which);
        VVCD_INTER_FillBlendKernels_neon_8bit(k, which);
        VVCD_INTER_FillFetchKernels_neon_8bit(k, which);
    } else {
        VVCD_INTER_FillCombineKernels_neon_10bit(k, which);
        VVCD_INTER_FillMcKernels_neon_10bit(k, which);
        VVCD_INTER_FillDmvrKernels_neon_10bit(k, which);
        VVCD_INTER_FillBdofKernels_neon_10bit(k, which);
        VVCD_INTER_FillBlendKernels_neon_10bit(k, which);
        VVCD_INTER_FillFetchKernels_neon_10bit(k, which);
    }
}

}  // namespace

bool VVCD_INTER_InitKernels(VVCD_INTER_Kernels* k, int bitDepth) {
    if (!VVCD_INTER_InitKernelsPortable(k, bitDepth)) return false;
    if (vvcd_neon_usable()) fillNeon(k, bitDepth, vvcdDecoderNeonSlots);
    return true;
}

bool VVCD_INTER_InitKernelsNeon(VVCD_INTER_Kernels* k, int bitDepth) {
    if (!vvcd_neon_usable() || !VVCD_INTER_InitKernelsPortable(k, bitDepth)) return false;
    fillNeon(k, bitDepth, VvcdNeonSlots::All);
    return true;
}
