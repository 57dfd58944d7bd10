// Kernel table of inter prediction: interpolation, block fetch, prediction
// combining, CIIP/GPM blending, DMVR, BDOF and PROF. One table per decoding
// thread, filled once for the stream's bit depth by VVCD_INTER_InitKernels.
//
// Samples are bytes in the 8-bit family and 16-bit values in the 10-bit family
// (the void* arguments); strides count elements, never bytes.
//
// Prediction intermediate: int16 holding the 14-bit prediction minus 8192. A
// sample s enters as (s << (14 - bitDepth)) - 8192; a filter pass over samples
// stores (S >> Min(4, bitDepth - 8)) - 8192; a second pass over stored values
// stores V >> 6 (the taps sum to 64, so the 8192 offset carries through).
//
// Interpolation and block-copy slots take twelve arguments: src, srcStride,
// tmp (intermediate destination), tmpStride, dst (final samples), dstStride,
// width, height (rows produced), coeff (one row of 8 luma or 4 chroma taps),
// srcIsSamples (1: src holds samples; 0: intermediate values), final (1: write
// clipped samples to dst; 0: intermediate to tmp) and bitDepth (low byte). A
// call writes dst or tmp, never both.
#pragma once

#include <cstddef>
#include <cstdint>

using VVCD_INTER_FilterFn = void (*)(const void* src, int srcStride, int16_t* tmp, int tmpStride,
                                     void* dst, int dstStride, int width, int height,
                                     const int16_t* coeff, int srcIsSamples, int final,
                                     int bitDepth);
// Two horizontally adjacent 4x4 subblocks: columns 0-3 from src0 (coeff0),
// columns 4-7 from src1 (coeff1).
using VVCD_INTER_TwinCopyFn = void (*)(const void* src0, int srcStride0, const void* src1,
                                       int srcStride1, int16_t* tmp, int tmpStride, void* dst,
                                       int dstStride, int width, int height, int srcIsSamples,
                                       int final, int bitDepth);
using VVCD_INTER_TwinFilterFn = void (*)(const void* src0, int srcStride0, const void* src1,
                                         int srcStride1, int16_t* tmp, int tmpStride, void* dst,
                                         int dstStride, int width, int height,
                                         const int16_t* coeff0, const int16_t* coeff1,
                                         int srcIsSamples, int final, int bitDepth);
// Copies a width x height block and replicates its edge samples into a border.
using VVCD_INTER_RefPadFn = void (*)(const void* src, int srcStride, void* dst, int dstStride,
                                     int width, int height);
// One row of samples into the intermediate.
using VVCD_INTER_ToIntermediateFn = void (*)(const void* src, int16_t* tmp, int count,
                                             unsigned shift, int bitDepth);

// Combining of prediction intermediates into samples.
using VVCD_INTER_BiAverageFn = void (*)(const int16_t* pred0, const int16_t* pred1, void* dst,
                                        int width, int height, int dstStride, int bitDepth);
using VVCD_INTER_BiWeightedFn = void (*)(const int16_t* pred0, const int16_t* pred1, void* dst,
                                         int width, int height, int dstStride, int bcwWeight,
                                         int bitDepth);
using VVCD_INTER_WeightedUniFn = void (*)(const int16_t* pred, void* dst, int dstStride, int width,
                                          int height, int weight, int offset, int shift,
                                          int rounding, int bitDepth);
using VVCD_INTER_WeightedBiFn = void (*)(const int16_t* pred0, const int16_t* pred1, void* dst,
                                         int dstStride, int width, int height, int weight0,
                                         int offsetSum, int weight1, int shift, int rounding,
                                         int bitDepth);
// CIIP, GPM and forward luma mapping.
using VVCD_INTER_CiipBlendFn = void (*)(const void* intra, int intraStride, void* dst, int width,
                                        int height, int dstStride, int wIntra, int wInter,
                                        int bitDepth);
using VVCD_INTER_GpmBlendFn = void (*)(const int16_t* pred0, const int16_t* pred1, int width,
                                       int height, void* dst, int dstStride, const uint8_t* mask,
                                       int maskStep, int maskRowAdjust, int bitDepth);
using VVCD_INTER_LumaFwdMapFn = void (*)(const void* decoder, const void* slice, const void* cu,
                                         void* thread);
// What the forward luma mapping reads through its four record pointers: the
// sample size from the decoder's parameters, the forward mapping table
// (FwdLUT: 256 bytes for 8-bit samples, 1 << bitDepth 16-bit values
// otherwise) from the slice, the block from the coding unit (position and
// size in units of 4 luma samples) and the luma plane of the picture being
// decoded from the thread's context.
struct VVCD_INTER_FwdMapParams {
    int32_t bitDepth;
};
struct VVCD_INTER_FwdMapSlice {
    const void* fwdLut;
};
struct VVCD_INTER_FwdMapCu {
    uint16_t xIn4, yIn4;
    uint8_t widthIn4, heightIn4;
};
struct VVCD_INTER_FwdMapThread {
    void* luma;
    ptrdiff_t lumaStride;  // in samples
};
// DMVR.
using VVCD_INTER_DmvrBilinear2DFn = void (*)(const void* src, int srcStride, int16_t* dst,
                                             int width, int height, const int16_t* coeffH,
                                             const int16_t* coeffV, int bitDepth);
using VVCD_INTER_DmvrBilinearFn = void (*)(const void* src, int srcStride, int16_t* dst, int width,
                                           int height, const int16_t* coeff, int bitDepthShift,
                                           int ignored, int bitDepth);
using VVCD_INTER_DmvrSadFn = uint32_t (*)(const int16_t* a, int strideA, const int16_t* b,
                                          int strideB, int width, int height);
using VVCD_INTER_DmvrSadSamplesFn = uint32_t (*)(const void* a, int strideA, const void* b,
                                                 int strideB, int width, int height, int bitDepth);
using VVCD_INTER_DmvrSadColumnFn = void (*)(const int16_t* a, int strideA, const int16_t* b,
                                            int strideB, int width, int height, uint32_t* counters);
// BDOF and PROF.
using VVCD_INTER_GradientFn = void (*)(const int16_t* src, int srcStride, int areaWidth,
                                       int areaHeight, int gradStride, int16_t* gradX,
                                       int16_t* gradY);
using VVCD_INTER_BdofBlockFn = void (*)(const int16_t* pred0, const int16_t* pred1, void* dst,
                                        int dstStride, int gradStride, const int16_t* vx,
                                        const int16_t* vy, const int16_t* gradX0,
                                        const int16_t* gradX1, const int16_t* gradY0,
                                        const int16_t* gradY1, int bitDepth);
using VVCD_INTER_BdofMotionFn = void (*)(int count, const int32_t* sGx2, const int32_t* sGy2,
                                         const int32_t* sGxdI, const int32_t* sGydI,
                                         const int32_t* sGxGy, int16_t* vx, int16_t* vy);
using VVCD_INTER_ProfRefineFn = void (*)(void* dst, int dstStride, const int16_t* pred,
                                         int predStride, const int16_t* gradX,
                                         const int16_t* gradY, const int16_t* dvX,
                                         const int16_t* dvY, int width, int height, int bitDepth);
using VVCD_INTER_BdofSumsFn = void (*)(const int16_t* pred0, const int16_t* pred1,
                                       const int16_t* gradX0, const int16_t* gradX1,
                                       const int16_t* gradY0, const int16_t* gradY1,
                                       int predStride, int gradStride, int32_t* sGx2,
                                       int32_t* sGy2, int32_t* sGxdI, int32_t* sGydI,
                                       int32_t* sGxGy, int areaHeight);

// Slot groups indexed by width start at their first slot with log2 of the
// width less the group's smallest log2 (luma 4, chroma and copies 2).
struct VVCD_INTER_Kernels {
    VVCD_INTER_DmvrBilinear2DFn dmvrBilinear2D;   // slot 0
    VVCD_INTER_DmvrBilinearFn dmvrBilinear[3];    // slots 1-3: vertical over int16, hor, ver
    void* unfilled4[7];                           // slots 4-10
    VVCD_INTER_CiipBlendFn ciipBlend[5];          // slots 11-15, width 4..64
    void* unfilled16[18];                         // slots 16-33
    VVCD_INTER_FilterFn copyBlock[7];             // slots 34-40, width 2..128
    VVCD_INTER_TwinCopyFn subblockTwinCopy[2];    // slots 41-42
    VVCD_INTER_TwinFilterFn subblockTwin[12];     // slots 43-54
    VVCD_INTER_FilterFn lumaHorFirst[6];          // slots 55-60, width 4..128
    VVCD_INTER_FilterFn chromaHor[6];             // slots 61-66, width 2..64
    VVCD_INTER_FilterFn lumaHorAltHpel[6];        // slots 67-72
    VVCD_INTER_FilterFn lumaHorByPhase[4];        // slots 73-76, by phase class
    VVCD_INTER_FilterFn lumaVerSecondByPhase[4];  // slots 77-80, by phase class
    VVCD_INTER_FilterFn lumaAffineHor;            // slot 81
    // Slot 82 (and the pair slots 45, 46): asked for 11 rows from 3 rows
    // above a 4x4 subblock, the 8-bit forms write rows 1 to 9 only, all that
    // the 6-tap second pass reads; the 10-bit ones write all 11.
    VVCD_INTER_FilterFn lumaAffineHorFirst;       // slot 82
    VVCD_INTER_FilterFn lumaAffineVerOnly;        // slot 83
    VVCD_INTER_FilterFn lumaAffineVerSecond;      // slot 84
    VVCD_INTER_FilterFn lumaVerOnly[6];           // slots 85-90
    VVCD_INTER_FilterFn chromaVerOnly[6];         // slots 91-96
    VVCD_INTER_FilterFn lumaVerOnlyAltHpel[6];    // slots 97-102
    VVCD_INTER_FilterFn lumaVerSecond[6];         // slots 103-108
    VVCD_INTER_FilterFn chromaVerSecond[6];       // slots 109-114
    VVCD_INTER_FilterFn lumaVerSecondAltHpel[6];  // slots 115-120
    VVCD_INTER_DmvrBilinearFn dmvrIntegerFetch;   // slot 121
    VVCD_INTER_GradientFn bdofGradient16;         // slot 122
    VVCD_INTER_GradientFn profGradient;           // slot 123
    VVCD_INTER_GradientFn bdofGradient8;          // slot 124
    VVCD_INTER_BiWeightedFn biPredWeighted[7];    // slots 125-131, width 2..128
    VVCD_INTER_BiAverageFn biPredAverage[7];      // slots 132-138, width 2..128
    VVCD_INTER_BdofBlockFn bdofBlock[4];          // slots 139-142: 8x8, 8x16, 16x8, 16x16
    VVCD_INTER_BdofMotionFn bdofMotion;           // slot 143
    void* unfilled144;                            // slot 144
    VVCD_INTER_ProfRefineFn profRefine[2];        // slots 145 (intermediate), 146 (samples)
    VVCD_INTER_BdofSumsFn bdofSums[2];            // slots 147 (whole block), 148 (one 4x4)
    VVCD_INTER_LumaFwdMapFn lumaFwdMap;           // slot 149
    VVCD_INTER_DmvrSadFn dmvrSad[2];              // slots 150-151, width 16, 8
    VVCD_INTER_DmvrSadSamplesFn dmvrSadSamples[2];  // slots 152-153, width 16, 8
    VVCD_INTER_DmvrSadColumnFn dmvrSadColumn[4];  // slots 154-157: five (16, 8), four (16, 8)
    VVCD_INTER_GpmBlendFn gpmBlend[4];            // slots 158-161, mask step +1, -1, +2, -2
    VVCD_INTER_WeightedBiFn weightedBi[8];        // slots 162-169, by log2WeightDenom
    VVCD_INTER_WeightedUniFn weightedUni[8];      // slots 170-177, by log2WeightDenom
    VVCD_INTER_RefPadFn dmvrRefPad[4];            // slots 178-181: luma W 8, 16; chroma W 8, 16
    VVCD_INTER_ToIntermediateFn toIntermediate[5];  // slots 182-186: 16, 8, 4; 16, 8 from int16
};

static_assert(offsetof(VVCD_INTER_Kernels, ciipBlend) == 11 * sizeof(void*), "slot 11");
static_assert(offsetof(VVCD_INTER_Kernels, copyBlock) == 34 * sizeof(void*), "slot 34");
static_assert(offsetof(VVCD_INTER_Kernels, subblockTwin) == 43 * sizeof(void*), "slot 43");
static_assert(offsetof(VVCD_INTER_Kernels, lumaHorFirst) == 55 * sizeof(void*), "slot 55");
static_assert(offsetof(VVCD_INTER_Kernels, chromaHor) == 61 * sizeof(void*), "slot 61");
static_assert(offsetof(VVCD_INTER_Kernels, lumaHorByPhase) == 73 * sizeof(void*), "slot 73");
static_assert(offsetof(VVCD_INTER_Kernels, lumaAffineHor) == 81 * sizeof(void*), "slot 81");
static_assert(offsetof(VVCD_INTER_Kernels, lumaVerOnly) == 85 * sizeof(void*), "slot 85");
static_assert(offsetof(VVCD_INTER_Kernels, chromaVerSecond) == 109 * sizeof(void*), "slot 109");
static_assert(offsetof(VVCD_INTER_Kernels, dmvrIntegerFetch) == 121 * sizeof(void*), "slot 121");
static_assert(offsetof(VVCD_INTER_Kernels, biPredAverage) == 132 * sizeof(void*), "slot 132");
static_assert(offsetof(VVCD_INTER_Kernels, bdofMotion) == 143 * sizeof(void*), "slot 143");
static_assert(offsetof(VVCD_INTER_Kernels, lumaFwdMap) == 149 * sizeof(void*), "slot 149");
static_assert(offsetof(VVCD_INTER_Kernels, gpmBlend) == 158 * sizeof(void*), "slot 158");
static_assert(offsetof(VVCD_INTER_Kernels, weightedUni) == 170 * sizeof(void*), "slot 170");
static_assert(offsetof(VVCD_INTER_Kernels, dmvrRefPad) == 178 * sizeof(void*), "slot 178");
static_assert(offsetof(VVCD_INTER_Kernels, toIntermediate) == 182 * sizeof(void*), "slot 182");
static_assert(sizeof(VVCD_INTER_Kernels) == 187 * sizeof(void*), "187 slots");

// The portable forward luma mapping of either sample size (slot 149 of both
// depths' portable tables): s = FwdLUT[s] on every sample of the block.
void VVCD_INTER_LumaFwdMapGeneric(const void* decoder, const void* slice, const void* cu,
                                  void* thread);
// Fills the slots that have portable kernels for bit depth 8 or 10 (the others
// stay null) and returns true; for any other depth clears the table and
// returns false.
bool VVCD_INTER_InitKernelsPortable(VVCD_INTER_Kernels* k, int bitDepth);
// The table the decoder uses: the portable kernels, over which the NEON forms
// are stored where this machine runs them faster (kernel_neon.h).
bool VVCD_INTER_InitKernels(VVCD_INTER_Kernels* k, int bitDepth);
// The portable kernels with every NEON form over them, for the checks; false
// where the NEON forms cannot run on this CPU or the depth is not 8 or 10.
bool VVCD_INTER_InitKernelsNeon(VVCD_INTER_Kernels* k, int bitDepth);
