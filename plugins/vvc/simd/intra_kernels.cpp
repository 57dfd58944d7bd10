// Fill of the INTRA kernel table.
#include "intra_kernels.h"

#include <cstring>

#include "itx_kernels_internal.h"

bool VVCD_INTRA_InitKernelsPortable(VVCD_INTRA_Kernels* k, int bitDepth) {
    std::memset(k, 0, sizeof(*k));
    if (bitDepth == 8) {
        VVCD_INTRA_FillPredKernels_8bit(k);
        VVCD_INTRA_FillMipCclmKernels_8bit(k);
        return true;
    }
    if (bitDepth == 10) {
        VVCD_INTRA_FillPredKernels_10bit(k);
        VVCD_INTRA_FillMipCclmKernels_10bit(k);
        return true;
    }
    return false;
}

bool VVCD_INTRA_InitKernels(VVCD_INTRA_Kernels* k, int bitDepth) {
    // No architecture has vectorised twins of these slots yet.
    return VVCD_INTRA_InitKernelsPortable(k, bitDepth);
}
