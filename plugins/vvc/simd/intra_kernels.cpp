// Fill of the INTRA kernel table.
#include "intra_kernels.h"

#include <cstring>

#include "itx_kernels_internal.h"

// Builds the table of intra prediction function pointers for samples of 8 or 10 bits. The portable
// fills go first, because this step clears the table; the NEON fills then store their forms over
// some of the slots. Any other depth gives false and a zeroed table, so a caller has to test the
// result before it calls through a slot.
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

namespace {

// The families' NEON fills over the portable slots (see kernel_neon.h for
// which slots a fill takes on which machine).
void fillNeon(VVCD_INTRA_Kernels* k, int bitDepth, VvcdNeonSlots which) {
    if (bitDepth == 8) {
        VVCD_INTRA_FillPredKernels_neon_8bit(k, which);
        VVCD_INTRA_FillMipCclmKernels_neon_8bit(k, which);
    } else {
        // Means depth 10 alone: both callers return before this point when the portable fill
        // refuses the depth.
        VVCD_INTRA_FillPredKernels_neon_10bit(k, which);
        VVCD_INTRA_FillMipCclmKernels_neon_10bit(k, which);
    }
}

}  // namespace

bool VVCD_INTRA_InitKernels(VVCD_INTRA_Kernels* k, int bitDepth) {
    if (!VVCD_INTRA_InitKernelsPortable(k, bitDepth)) return false;
    if (vvcd_neon_usable()) fillNeon(k, bitDepth, vvcdDecoderNeonSlots);
    return true;
}

bool VVCD_INTRA_InitKernelsNeon(VVCD_INTRA_Kernels* k, int bitDepth) {
    // The CPU test comes first, so a machine without usable NEON leaves the table untouched, while
    // a refused depth leaves it cleared.
    if (!vvcd_neon_usable() || !VVCD_INTRA_InitKernelsPortable(k, bitDepth)) return false;
    fillNeon(k, bitDepth, VvcdNeonSlots::All);
    return true;
}
