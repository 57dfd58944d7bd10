// Kernel table of intra prediction, matrix-based intra prediction (MIP) and the
// cross-component linear model (CCLM). One table per decoding thread, filled
// once for the stream's bit depth by VVCD_INTRA_InitKernels.
//
// Samples are bytes in the 8-bit family and 16-bit values in the 10-bit family
// (the void* arguments); strides count samples. The byte family's largest
// sample is 255 whatever bitDepth says; the 16-bit family reads bitDepth.
//
// Reference-sample array of planar, DC and PDPC: the above row of
// refLine + 1 + W + extW samples (position k: column k - 1 - refLine of reference
// row refLine), followed at once by the left column of refLine + 1 + H + extH
// samples (position k: row k - 1 - refLine of reference column refLine).
//
// Angular main reference `ref`: ref[1 + k] is the main-side sample at offset k
// along the block edge on the reference line; negative k reach the projected
// extension. Row y of the block (transposed for modes below 34) is predicted at
// pos = pos0 + y * angle in 1/32 sample, pos0 = angle * (refLine + 1).
#pragma once

#include <cstddef>
#include <cstdint>

struct VVCD_INTRA_BlockSize {
    uint16_t w;
    uint16_t h;
};
struct VVCD_INTRA_RefExtent {
    int16_t extW;
    int16_t extH;
};

// Planar, DC and the PDPC that follows them (in place on dst).
using VVCD_INTRA_RefPredFn = void (*)(void* dst, int dstStride, const void* refs,
                                      VVCD_INTRA_BlockSize size, VVCD_INTRA_RefExtent ext,
                                      unsigned refLine, uint8_t bitDepth);
// Angular with a 4-tap filter table (fC or fG, 32 fractions of 4 taps).
using VVCD_INTRA_AngularLumaFn = void (*)(void* dst, int dstStride, const void* ref, int W, int H,
                                          int32_t pos0, int32_t angle, const int16_t (*table)[4],
                                          uint8_t bitDepth);
// Angular with the two-tap linear filter.
using VVCD_INTRA_AngularChromaFn = void (*)(void* dst, int dstStride, const void* ref, int W,
                                            int H, int32_t pos0, int32_t angle, uint8_t bitDepth);
// dst[x][y] = src[y][x]; dst has srcWidth rows of srcHeight samples.
using VVCD_INTRA_TransposeFn = void (*)(void* dst, int dstStride, const void* src, int srcStride,
                                        int srcWidth, int srcHeight, uint8_t bitDepth);
// words[k] |= mask for k < count (count 1, 2 or a multiple of 4).
using VVCD_INTRA_AvailMarkFn = void (*)(uint32_t* words, int count, uint32_t mask);
// MIP reduced prediction: out[j] = clip(pTemp0 + ((sum_i weight[j][i] * input[i] + oW) >> 6)),
// transposed in place when `transposed` is set.
using VVCD_INTRA_MipMatrixFn = void (*)(const int16_t* input, const uint8_t* weight, void* out,
                                        int32_t oW, int32_t pTemp0, uint8_t transposed, int sizeId,
                                        uint8_t bitDepth);
// CCLM luma downsampling of a 4:2:0 block: luma points at the sample collocated
// with the top-left chroma sample; width and height are the chroma block's.
using VVCD_INTRA_CclmDownsampleFn = void (*)(const void* luma, int lumaStride, void* dst,
                                             int dstStride, int width, int height,
                                             uint8_t leftAvail, uint8_t topAvail,
                                             uint8_t collocated, uint8_t bitDepth);
// MIP vertical upsampling by `factor` of predSize source rows under the top
// boundary; `one` is a constant 1 that the kernels do not read.
using VVCD_INTRA_MipUpsampleFn = void (*)(const void* src, const void* top, int predSize,
                                          int blockW, int srcStride, int dstStride, int one,
                                          int factor, void* dst, uint8_t bitDepth);

struct VVCD_INTRA_Kernels {
    VVCD_INTRA_RefPredFn planar;                   // slot 0
    VVCD_INTRA_RefPredFn dc;                       // slot 1
    VVCD_INTRA_AngularLumaFn angularLuma;          // slot 2
    VVCD_INTRA_AngularChromaFn angularChroma;      // slot 3
    VVCD_INTRA_RefPredFn pdpc;                     // slot 4
    VVCD_INTRA_TransposeFn transpose;              // slot 5
    VVCD_INTRA_AvailMarkFn availMark;              // slot 6
    VVCD_INTRA_MipMatrixFn mipMatrix[3];           // slots 7-9, by sizeId
    VVCD_INTRA_CclmDownsampleFn cclmDownsample[2]; // slots 10 (6-tap), 11 (5-tap)
    // Slots 12-19: 4 * (predSize == 8) + log2(factor) - 1.
    VVCD_INTRA_MipUpsampleFn mipUpsample[8];
};

static_assert(offsetof(VVCD_INTRA_Kernels, mipMatrix) == 7 * sizeof(void*), "slot 7");
static_assert(offsetof(VVCD_INTRA_Kernels, mipUpsample) == 12 * sizeof(void*), "slot 12");
static_assert(sizeof(VVCD_INTRA_Kernels) == 20 * sizeof(void*), "20 slots");

// Fills all 20 slots with the portable kernels of bit depth 8 or 10 and returns
// true; for any other depth clears the table and returns false.
bool VVCD_INTRA_InitKernelsPortable(VVCD_INTRA_Kernels* k, int bitDepth);
// The table the decoder uses: the portable kernels, over which the NEON forms
// are stored where this machine runs them faster (kernel_neon.h).
bool VVCD_INTRA_InitKernels(VVCD_INTRA_Kernels* k, int bitDepth);
// The portable kernels with every NEON form over them, for the checks; false
// where the NEON forms cannot run on this CPU or the depth is not 8 or 10.
bool VVCD_INTRA_InitKernelsNeon(VVCD_INTRA_Kernels* k, int bitDepth);
