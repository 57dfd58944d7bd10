// Fill of the INTER kernel table.
#include "inter_kernels.h"

#include <cstring>

#include "inter_kernels_internal.h"
#include "kernel_neon.h"

namespace {

// s = lut[min(s, top)] over a block whose width is a multiple of 4 (CUs are),
// four independent lookups per step so that the loads of one sample do not
// wait for the store of the one before.
template <class T>
void fwdMapBlock(T* block, ptrdiff_t stride, int w, int h, const T* lut, unsigned top) {
    for (int y = 0; y < h; ++y) {
        T* row = block + y * stride;
        for (int x = 0; x < w; x += 4) {
            const unsigned a = row[x], b = row[x + 1], c = row[x + 2], d = row[x + 3];
            const T ma = lut[a < top ? a : top], mb = lut[b < top ? b : top];
            const T mc = lut[c < top ? c : top], md = lut[d < top ? d : top];
            row[x] = ma;
            row[x + 1] = mb;
            row[x + 2] = mc;
            row[x + 3] = md;
        }
    }
}

}  // namespace

void VVCD_INTER_LumaFwdMapGeneric(const void* decoder, const void* slice, const void* cu,
                                  void* thread) {
    const int bitDepth = static_cast<const VVCD_INTER_FwdMapParams*>(decoder)->bitDepth;
    const void* lut = static_cast<const VVCD_INTER_FwdMapSlice*>(slice)->fwdLut;
    const VVCD_INTER_FwdMapCu& b = *static_cast<const VVCD_INTER_FwdMapCu*>(cu);
    const VVCD_INTER_FwdMapThread& t = *static_cast<const VVCD_INTER_FwdMapThread*>(thread);
    const int w = 4 * b.widthIn4, h = 4 * b.heightIn4;
    const ptrdiff_t origin = static_cast<ptrdiff_t>(4 * b.yIn4) * t.lumaStride + 4 * b.xIn4;
    if (bitDepth > 8) {
        // The table has 1 << bitDepth entries; a damaged stream can leave
        // larger values in a prediction, which must not index past it.
        fwdMapBlock(static_cast<uint16_t*>(t.luma) + origin, t.lumaStride, w, h,
                    static_cast<const uint16_t*>(lut), (1u << bitDepth) - 1);
    } else {
        fwdMapBlock(static_cast<uint8_t*>(t.luma) + origin, t.lumaStride, w, h,
                    static_cast<const uint8_t*>(lut), 255u);
    }
}

bool VVCD_INTER_InitKernelsPortable(VVCD_INTER_Kernels* k, int bitDepth) {
    std::memset(k, 0, sizeof(*k));
    // Both sample sizes start from the portable mapping; the 8-bit NEON fill
    // replaces it.
    k->lumaFwdMap = VVCD_INTER_LumaFwdMapGeneric;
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
