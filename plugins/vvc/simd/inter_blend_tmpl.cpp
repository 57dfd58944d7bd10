// CIIP and GPM blending kernels of one bit depth (compiled once per depth, see
// kernel_bitdepth.h).
#include <cstddef>

#include "inter_kernels_internal.h"
#include "kernel_bitdepth.h"

namespace {

// dst = (wIntra * intra + wInter * dst + 2) >> 2; the weights sum to 4, so no
// clip is needed.
template <int FixedW>
void ciip_blend(const void* intrav, int intraStride, void* dstv, int width, int height,
                int dstStride, int wIntra, int wInter, int /*bitDepth*/) {
    const int w = FixedW > 0 ? FixedW : width;
    for (int y = 0; y < height; ++y) {
        const pixel* in = static_cast<const pixel*>(intrav) + static_cast<ptrdiff_t>(y) * intraStride;
        pixel* d = static_cast<pixel*>(dstv) + static_cast<ptrdiff_t>(y) * dstStride;
        for (int x = 0; x < w; ++x)
            d[x] = static_cast<pixel>((wIntra * in[x] + wInter * d[x] + 2) >> 2);
    }
}

// Weight m of pred0 at mask[y * (width * step + rowAdjust) + x * step], 8 - m
// of pred1. Step != 0: the byte family's slot with its step fixed; Step == 0:
// the step from the argument.
template <int Step>
void gpm_blend(const int16_t* pred0, const int16_t* pred1, int width, int height, void* dstv,
               int dstStride, const uint8_t* mask, int maskStep, int maskRowAdjust, int bitDepth) {
    if (width < 1 || height < 1) return;
    const int step = Step != 0 ? Step : static_cast<int16_t>(maskStep);
    const int rowAdjust = static_cast<int16_t>(maskRowAdjust);
#if VVCD_BITDEPTH == 8
    (void)bitDepth;
    const int bd = 8;
#else
    const int bd = bitDepth & 0xff;
#endif
    const int shift1 = bd < 12 ? 14 - bd : 2, maxVal = (1 << bd) - 1;
    const int32_t offset = 65536 + (4 << shift1);
    const ptrdiff_t rowStep = static_cast<ptrdiff_t>(width) * step + rowAdjust;
    for (int y = 0; y < height; ++y) {
        const int16_t* a = pred0 + static_cast<ptrdiff_t>(y) * width;
        const int16_t* b = pred1 + static_cast<ptrdiff_t>(y) * width;
        const uint8_t* m = mask + y * rowStep;
        pixel* d = static_cast<pixel*>(dstv) + static_cast<ptrdiff_t>(y) * dstStride;
        for (int x = 0; x < width; ++x) {
            const int32_t wgt = m[static_cast<ptrdiff_t>(x) * step];
            const int v = static_cast<int16_t>((wgt * a[x] + (8 - wgt) * b[x] + offset) >> (shift1 + 3));
            d[x] = static_cast<pixel>(vvcd_clip_sample(v, maxVal));
        }
    }
}

}  // namespace

void VVCD_BD_FN(VVCD_INTER_FillBlendKernels)(VVCD_INTER_Kernels* k) {
    k->ciipBlend[0] = ciip_blend<4>;
    for (int i = 1; i < 5; ++i) k->ciipBlend[i] = ciip_blend<0>;
#if VVCD_BITDEPTH == 8
    k->gpmBlend[0] = gpm_blend<1>;
    k->gpmBlend[1] = gpm_blend<-1>;
    k->gpmBlend[2] = gpm_blend<2>;
    k->gpmBlend[3] = gpm_blend<-2>;
#else
    for (int i = 0; i < 4; ++i) k->gpmBlend[i] = gpm_blend<0>;
#endif
}
