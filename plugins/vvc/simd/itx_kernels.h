// Kernel table of the dequantisation, inverse transform and reconstruction
// stage. One table per decoding thread, filled once for the stream's bit depth
// by VVCD_IQT_InitKernels; the block decoder calls the kernels only through it.
//
// Values: coefficients, intermediate transform values and residuals are signed
// 16-bit, row-major; sums are exact in 32 bits; a rounding shift by s is
// (v + 2^(s - 1)) >> s, arithmetic, and values returning to 16 bits are
// saturated to -32768..32767. Picture samples are bytes in 8-bit streams and
// 16-bit values in 10-bit streams (the void* arguments); strides count samples.
//
// The table's members sit at fixed slot positions (one pointer per slot, slot
// numbers in the comments) so that a vectorised twin replaces exactly the slots
// it has and a check harness can walk the table.
#pragma once

#include <cstddef>
#include <cstdint>

// One-dimensional inverse transform of `count` lines: coefficient k of line j is
// src[k * line + j], output i of line j goes to dst[j * N + i];
// dst = sat16((sum over k < nonZero of M[k][i] * x[k] + 2^(shift - 1)) >> shift).
// Coefficients from nonZero on are zero (the DCT-II kernels may read them up to
// the next multiple of four). shift is 7, 10 or 12.
using VVCD_IQT_InvTransformFn = void (*)(const int16_t* src, int16_t* dst, int shift, int line,
                                         int count, int nonZero, const int16_t* matrix);
// The same for any N (slot 0: blocks one sample wide or high).
using VVCD_IQT_InvTransform1DFn = void (*)(const int16_t* src, int16_t* dst, int shift, int line,
                                           int count, int nonZero, const int16_t* matrix, int N);
// dst[i] = sat16((src[0] * matrix[i] + 2^(shift - 1)) >> shift), i < N.
using VVCD_IQT_DcBasisFn = void (*)(const int16_t* src, int16_t* dst, int N, int shift,
                                    const int16_t* matrix);
// dst[y * W + x] = sat16((col[y] * matrix[x] + 2^(shift - 1)) >> shift).
using VVCD_IQT_OuterProductFn = void (*)(const int16_t* col, int16_t* dst, int W, int H, int shift,
                                         const int16_t* matrix);
// Inverse LFNST: 8 inputs (16 when nonZeroSize is 16) to nTrS outputs (16 or 48),
// matrix row j (input j) at matrix[j * nTrS]; out = sat16((y + 64) >> 7).
using VVCD_IQT_InvLfnstFn = void (*)(const int16_t* coeffIn, int16_t* coeffOut, int nTrS,
                                     int nonZeroSize, const int16_t* matrix);
// Flat dequantisation in place over width x height from the top-left corner:
// coeff = sat16((scale * coeff + 2^(shift - 1)) >> shift).
using VVCD_IQT_DequantFlatFn = void (*)(int16_t* coeff, unsigned stride, int32_t scale, int width,
                                        int height, int shift);
// dst = clip(dst + residual, 0, max) over width x height; residual rows contiguous.
using VVCD_IQT_ReconAddFn = void (*)(const int16_t* residual, void* dst, int width, int height,
                                     int dstStride, int bitDepth);
// The same with LMCS chroma residual scaling by chromaScale / 2048.
using VVCD_IQT_ReconAddChromaScaledFn = void (*)(const int16_t* residual, void* dst, int width,
                                                 int height, int dstStride, int chromaScale,
                                                 int bitDepth);

struct VVCD_IQT_Kernels {
    VVCD_IQT_InvTransform1DFn invTransform1D;   // slot 0
    // First (vertical) pass, slot 6 * trType + log2(N); element s - 1 holds slot s
    // (use VVCD_IQT_FirstPass).
    VVCD_IQT_InvTransformFn invTransformA[17];  // slots 1-17
    // Second (horizontal) pass, slot 18 + 6 * trType + log2(N) (element 0 empty).
    VVCD_IQT_InvTransformFn invTransformB[18];  // slots 18-35
    void (*unused36)();                         // slot 36
    VVCD_IQT_DcBasisFn dcBasis[6];              // slots 37-42
    VVCD_IQT_OuterProductFn outerProduct[3];    // slots 43-45
    VVCD_IQT_InvLfnstFn invLfnst;               // slot 46
    VVCD_IQT_DequantFlatFn dequantFlat;         // slot 47
    VVCD_IQT_ReconAddFn reconAdd[6];            // slots 48-53, log2(width) - 2
    VVCD_IQT_ReconAddChromaScaledFn reconAddChromaScaled[5];  // slots 54-58
};

static_assert(offsetof(VVCD_IQT_Kernels, invTransformB) == 18 * sizeof(void*), "slot 18");
static_assert(offsetof(VVCD_IQT_Kernels, dcBasis) == 37 * sizeof(void*), "slot 37");
static_assert(offsetof(VVCD_IQT_Kernels, invLfnst) == 46 * sizeof(void*), "slot 46");
static_assert(offsetof(VVCD_IQT_Kernels, reconAdd) == 48 * sizeof(void*), "slot 48");
static_assert(sizeof(VVCD_IQT_Kernels) == 59 * sizeof(void*), "59 slots");

inline VVCD_IQT_InvTransformFn VVCD_IQT_FirstPass(const VVCD_IQT_Kernels& k, int trType,
                                                  int log2N) {
    return k.invTransformA[6 * trType + log2N - 1];
}
inline VVCD_IQT_InvTransformFn VVCD_IQT_SecondPass(const VVCD_IQT_Kernels& k, int trType,
                                                   int log2N) {
    return k.invTransformB[6 * trType + log2N];
}

// Fills the table with the portable kernels: the transform slots identically for
// every bit depth, slots 46-58 with the depth's kernels for 8 and 10; for any
// other depth slot 47 holds VVCD_IQT_DequantFlatGeneric and 46, 48-58 stay null.
void VVCD_IQT_InitKernelsPortable(VVCD_IQT_Kernels* k, int bitDepth);
// The table the decoder uses: the portable kernels, over which the NEON forms
// are stored where this machine runs them faster (kernel_neon.h).
void VVCD_IQT_InitKernels(VVCD_IQT_Kernels* k, int bitDepth);
// The portable kernels with every NEON form over them, for the checks; false
// (the table then holds the portable kernels) where the NEON forms cannot run
// on this CPU.
bool VVCD_IQT_InitKernelsNeon(VVCD_IQT_Kernels* k, int bitDepth);

// Portable kernels of the block decoder that serve slots (and the callers' own
// cases that no slot covers).
void VVCD_IQT_InvTransform1DGeneric(const int16_t* src, int16_t* dst, int shift, int line,
                                    int count, int nonZero, const int16_t* matrix, int N);
void VVCD_IQT_InvDct2Generic(const int16_t* src, int16_t* dst, int shift, int line, int count,
                             int nonZero, const int16_t* matrix);
void VVCD_IQT_DcBasisGeneric(const int16_t* src, int16_t* dst, int N, int shift,
                             const int16_t* matrix);
void VVCD_IQT_OuterProductGeneric(const int16_t* col, int16_t* dst, int W, int H, int shift,
                                  const int16_t* matrix);
void VVCD_IQT_DequantFlatGeneric(int16_t* coeff, unsigned stride, int32_t scale, int width,
                                 int height, int shift);
// Chroma-scaled reconstruction for any width (two-sample-wide blocks), byte or
// 16-bit samples by bitDepth (8: bytes); also writes the clipped residual back.
void VVCD_IQT_ReconAddChromaScaledGeneric(int16_t* residual, void* dst, int width, int height,
                                          int dstStride, int chromaScale, int bitDepth);
