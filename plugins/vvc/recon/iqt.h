// Dequantisation, inverse LFNST and inverse transforms of one block over the
// per-thread IQT context, through the IQT kernel table. The record-reading
// driver of a transform unit (QP, scaling list, modes from the CU entries)
// calls these with the values it has resolved.
#pragma once

#include <cstdint>

#include "aps_payload.h"
#include "itx_kernels.h"

struct VVCD_IQT_Context {
    uint8_t tuCResMode;
    int32_t residualOffset[3];
    int16_t* residualY;
    int16_t* residualCb;
    int16_t* residualCr;
    int16_t* transformTemp;
    int16_t lfnstWork[16 + 48];
    const uint8_t* scalingMatrices;  // 28 x 64 bytes
    const uint8_t* scalingDc;        // 28
    VVCD_IQT_Kernels kernels;
    alignas(16) int16_t buffers[128 * 128 + 3 * 64 * 64];
};

constexpr uint32_t VVCD_IQT_CONTEXT_PITCH = 58496;
static_assert(sizeof(VVCD_IQT_Context) <= VVCD_IQT_CONTEXT_PITCH, "context pitch");

// Writes the per-context pitch (58496); -3 for a null pointer.
int VVCD_IQT_BufferSize(uint32_t* size);
// Carves `count` contexts (58,496 bytes apart): clears the fields, points the
// residual and intermediate buffers into the context, fills the kernel table
// for the bit depth and stores each address; -3 for a null block or array.
int VVCD_IQT_Init(void* block, VVCD_IQT_Context** contexts, int count, uint8_t bitDepth);
// Rewinds the residual offsets before a CTU; -3 for a null context.
int VVCD_IQT_InitDecCtu(VVCD_IQT_Context* ctx);

// What decides the transform types of a block.
struct VVCD_IQT_TypeParams {
    int component;       // 0 luma
    int width, height;   // transform block
    int intra, mip, isp, lfnstIdx;
    int mtsEnabled, explicitMtsIntra;  // sps_mts_enabled_flag, sps_explicit_mts_intra_enabled_flag
    int sbt, sbtHorizontal, sbtPos;
    int mtsIdx;
};
// trType per direction: 0 DCT-II, 1 DST-VII, 2 DCT-VIII.
void VVCD_IQT_TransformTypes(const VVCD_IQT_TypeParams& p, int* trTypeHor, int* trTypeVer);

// Scaling of a w x h coefficient block in place.
struct VVCD_IQT_ScaleParams {
    int qP;              // QP of the block including QpBdOffset
    int bitDepth;
    int transformSkip;
    int minQpPrimeTs;    // sps_min_qp_prime_ts
    int depQuant;        // sh_dep_quant_used_flag
    int bdpcmDir;        // 0 none, 1 horizontal (along rows), 2 vertical
    int lastX, lastY;    // largest column and row holding a nonzero level
    const uint8_t* matrix;  // scaling matrix (G x G raster) or null for the flat 16
    int matrixSize;         // G: 2, 4 or 8
    int matrixDc;           // replaces m[0][0] when >= 0
};
void VVCD_IQT_Dequant(const VVCD_IQT_Kernels& k, int16_t* coeff, int w, int h,
                      const VVCD_IQT_ScaleParams& p);

// Inverse LFNST of a w x h block (lfnstIdx 1 or 2) whose intra mode predModeIntra
// (0..66) is mapped to a wide angle by nW x nH (the CU's size for ISP): the top-
// left 4 x 4 is read in diagonal order and the 16 or 48 outputs are written back
// (transposed for mapped modes above 34).
void VVCD_IQT_InvLfnst(VVCD_IQT_Context* ctx, int16_t* coeff, int w, int h, int lfnstIdx,
                       int predModeIntra, int nW, int nH);

// Inverse primary transform of a w x h block into `residual` (w values per row),
// with nonzero columns and rows counted from the top-left (nzW, nzH >= 1).
void VVCD_IQT_InvTransformBlock(VVCD_IQT_Context* ctx, const int16_t* coeff, int16_t* residual,
                                int w, int h, int trTypeHor, int trTypeVer, int nzW, int nzH,
                                int bitDepth);

// Nonzero extent that the transform may assume: the last position, the
// zero-out bounds (32 for DCT-II, 16 otherwise) and the LFNST region.
void VVCD_IQT_NonZeroRegion(int w, int h, int trTypeHor, int trTypeVer, int lastX, int lastY,
                            int lfnstIdx, int* nzW, int* nzH);

// Luma mapping with chroma scaling: the forward and inverse luma tables
// (2^bitDepth entries: bytes for bit depth 8, 16-bit values otherwise) and the
// piecewise-linear model they come from.
struct VVCD_LmcsTables {
    alignas(16) uint8_t forward[1024 * 2];
    alignas(16) uint8_t inverse[1024 * 2];
    int16_t inputPivot[17];
    int16_t lmcsPivot[17];
    int16_t scaleCoeff[16];
    int16_t invScaleCoeff[16];
    int16_t chromaScaleCoeff[16];
    uint8_t minBinIdx;
    uint8_t maxBinIdx;
};

// Builds the tables from an LMCS APS record for bit depth 8 or 10 (earlier
// contents cleared); -3 for a null pointer or another depth.
int VVCD_IQT_LmcsLutCreat(const VVCD_IQT_Context* ctx, const VVCD_ApsRecord* aps,
                          VVCD_LmcsTables* tables, uint8_t bitDepth);
// The piece of the mapped domain that holds luma value v (the first bin from
// minBinIdx up to maxBinIdx with v < lmcsPivot[bin + 1], at most 15).
int VVCD_IQT_LmcsPieceIndex(const VVCD_LmcsTables& t, int v);
// varScale of a chroma block whose neighbouring luma averages to avgY.
int VVCD_IQT_LmcsChromaScale(const VVCD_LmcsTables& t, int avgY);

// The residual of one block from its stored levels, with everything the
// transform-unit driver resolves from the records: scaling, LFNST (lfnstIdx 0
// for none), then transform skip (a copy) or the primary transform.
struct VVCD_IQT_BlockParams {
    int w, h;
    VVCD_IQT_ScaleParams scale;  // lastX / lastY: the stored extent
    int lfnstIdx, lfnstMode, lfnstW, lfnstH;  // mode 0..66 and the size for wide angles
    int trTypeHor, trTypeVer;
};
// coeff is scaled in place; residual receives w x h values.
void VVCD_IQT_BlockResidual(VVCD_IQT_Context* ctx, int16_t* coeff, int16_t* residual,
                            const VVCD_IQT_BlockParams& p);

// Joint Cb-Cr: the second chroma residual from the first, by TuCResMode (1: Cr =
// (CSign * Cb) >> 1, 2: Cr = CSign * Cb, 3: Cb = (CSign * Cr) >> 1).
void VVCD_IQT_JointCbCr(int tuCResMode, int cSign, int16_t* cb, int16_t* cr, int count);

// Adds a w x h residual to the prediction in the picture: through the width's
// kernel for widths that are multiples of 4, inline for widths 1 and 2; with
// chroma residual scaling when chromaScale >= 0.
void VVCD_IQT_ReconstructBlock(const VVCD_IQT_Kernels& k, int16_t* residual, void* dst, int w,
                               int h, int stride, int chromaScale, int bitDepth);

// varScale of the chroma blocks of one luma unit of sizeY = min(CTU size, 64)
// samples whose top-left is (xCurr, yCurr): the average of the sizeY luma
// samples left of it (rows clamped to the picture) when availLeft, and of the
// sizeY above it (columns clamped) when availAbove, or mid-grey when neither,
// looked up in the LMCS model. Every such unit of a larger CU uses its own
// corner and neighbours.
int VVCD_IQT_ChromaScaleForUnit(const void* lumaPlane, int lumaStride, int picWidth,
                                int picHeight, int xCurr, int yCurr, int sizeY, int availLeft,
                                int availAbove, const VVCD_LmcsTables& t, int bitDepth);
