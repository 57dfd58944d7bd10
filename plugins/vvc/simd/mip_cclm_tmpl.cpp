// MIP matrix product and vertical upsampling, CCLM luma downsampling, of one bit
// depth (compiled once per depth, see kernel_bitdepth.h).
#include <cstddef>

#include "kernel_bitdepth.h"
#include "itx_kernels_internal.h"

namespace {

// Each output sample is the dot product of the input vector with its own row of weights, the rows
// stored back to back in raster order. Size class 0 reads 4 inputs and 64 weights for a 4x4 block,
// class 1 reads 8 and 128 for 4x4, class 2 reads 8 and 512 for 8x8.
template <int SizeId>
void mip_matrix(const int16_t* input, const uint8_t* weight, void* outv, int32_t oW,
                int32_t pTemp0, uint8_t transposed, int, uint8_t bitDepth) {
    constexpr int inSize = SizeId == 0 ? 4 : 8;
    constexpr int predSize = SizeId == 2 ? 8 : 4;
    pixel* out = static_cast<pixel*>(outv);
    const int maxVal = vvcd_max_sample(bitDepth);
    pixel block[predSize * predSize];
    for (int j = 0; j < predSize * predSize; ++j) {
        const uint8_t* w = weight + j * inSize;
        int32_t s = 0;
        for (int i = 0; i < inSize; ++i) s += w[i] * input[i];
        // oW is added before the shift and pTemp0 after it: s = 640, oW = 32 and pTemp0 = 100 give
        // 100 + (672 >> 6) = 110. The sum can leave the sample range, so it is clipped before
        // narrowing to pixel.
        block[j] = static_cast<pixel>(vvcd_clip_sample(pTemp0 + ((s + oW) >> 6), maxVal));
    }
    // The output is packed with a stride of predSize. When transposed, out[1] comes from
    // block[predSize], the first sample of the second row.
    for (int y = 0; y < predSize; ++y)
        for (int x = 0; x < predSize; ++x)
            out[y * predSize + x] = transposed ? block[x * predSize + y] : block[y * predSize + x];
}

// Six taps (chroma sited between the two luma rows).
void cclm_downsample_6tap(const void* lumav, int lumaStride, void* dstv, int dstStride, int width,
                          int height, uint8_t leftAvail, uint8_t, uint8_t, uint8_t) {
    const pixel* luma = static_cast<const pixel*>(lumav);
    pixel* dst = static_cast<pixel*>(dstv);
    for (int y = 0; y < height; ++y) {
        const pixel* r0 = luma + static_cast<ptrdiff_t>(2 * y) * lumaStride;
        const pixel* r1 = r0 + lumaStride;
        pixel* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        for (int x = 0; x < width; ++x) {
            // With the left column available, x = 0 gives l = -1, a read just before the row
            // pointer; otherwise column 0 stands in and nothing outside the block is touched.
            const int l = (x == 0 && !leftAvail) ? 0 : 2 * x - 1;
            // The weights add up to 8, so the rounded mean stays within the input range and needs
            // no clip: six samples of 1023 give 8188 >> 3 = 1023.
            d[x] = static_cast<pixel>((r0[l] + r1[l] + 2 * r0[2 * x] + 2 * r1[2 * x] +
                                       r0[2 * x + 1] + r1[2 * x + 1] + 4) >> 3);
        }
    }
}

// Five taps (chroma sited on the even luma rows).
void cclm_downsample_5tap(const void* lumav, int lumaStride, void* dstv, int dstStride, int width,
                          int height, uint8_t leftAvail, uint8_t topAvail, uint8_t, uint8_t) {
    const pixel* luma = static_cast<const pixel*>(lumav);
    pixel* dst = static_cast<pixel*>(dstv);
    for (int y = 0; y < height; ++y) {
        const pixel* r = luma + static_cast<ptrdiff_t>(2 * y) * lumaStride;
        // Only the first output row can reach above the block; later ones read the odd luma row
        // between two output rows.
        const pixel* above = (y == 0 && !topAvail) ? r : r - lumaStride;
        const pixel* below = r + lumaStride;
        pixel* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        for (int x = 0; x < width; ++x) {
            const int l = (x == 0 && !leftAvail) ? 0 : 2 * x - 1;
            d[x] = static_cast<pixel>((above[2 * x] + r[l] + 4 * r[2 * x] + r[2 * x + 1] +
                                       below[2 * x] + 4) >> 3);
        }
    }
}

// Row i * factor + k - 1 is ((factor - k) * above + k * below + factor / 2) >> log2(factor);
// the source may be the destination's own rows factor - 1, 2 * factor - 1, ...
// (each is rewritten with its own value).
template <int Log2Factor>
void mip_upsample(const void* srcv, const void* topv, int predSize, int blockW, int srcStride,
                  int dstStride, int, int, void* dstv, uint8_t) {
    constexpr int factor = 1 << Log2Factor;
    const pixel* src = static_cast<const pixel*>(srcv);
    const pixel* top = static_cast<const pixel*>(topv);
    pixel* dst = static_cast<pixel*>(dstv);
    for (int i = 0; i < predSize; ++i) {
        // src holds only the predSize known rows, so the first interval starts from the separate
        // top row.
        const pixel* above = i == 0 ? top : src + static_cast<ptrdiff_t>(i - 1) * srcStride;
        const pixel* below = src + static_cast<ptrdiff_t>(i) * srcStride;
        // For factor 4, above 100 and below 140 the rows become 110, 120, 130 and 140. The last
        // step has weight 0 for above and reproduces below exactly, which is what lets the source
        // rows lie in the destination.
        for (int k = 1; k <= factor; ++k) {
            pixel* __restrict d = dst + static_cast<ptrdiff_t>(i * factor + k - 1) * dstStride;
            for (int x = 0; x < blockW; ++x)
                d[x] = static_cast<pixel>(((factor - k) * above[x] + k * below[x] + factor / 2) >>
                                          Log2Factor);
        }
    }
}

}  // namespace

void VVCD_BD_FN(VVCD_INTRA_FillMipCclmKernels)(VVCD_INTRA_Kernels* k) {
    k->mipMatrix[0] = mip_matrix<0>;
    k->mipMatrix[1] = mip_matrix<1>;
    k->mipMatrix[2] = mip_matrix<2>;
    k->cclmDownsample[0] = cclm_downsample_6tap;
    k->cclmDownsample[1] = cclm_downsample_5tap;
    // Both groups of four slots get the same functions; within a group the index is log2 of the
    // factor minus 1, so factor 8 sits at 4 * p + 2.
    for (int p = 0; p < 2; ++p) {
        k->mipUpsample[4 * p + 0] = mip_upsample<1>;
        k->mipUpsample[4 * p + 1] = mip_upsample<2>;
        k->mipUpsample[4 * p + 2] = mip_upsample<3>;
        k->mipUpsample[4 * p + 3] = mip_upsample<4>;
    }
}
