// Intra prediction of transform blocks (regular modes, MIP and CCLM) over the
// per-thread intra context: the reference line the fill leaves in the context
// is filtered, projected and handed to the INTRA kernel table.
//
// Reference line layout (refLine and filteredRefLine alike), for a block of
// prediction size W x H, reference line index r and extension W2 x H2 (the
// CU's size): the above part starts at the corner (x = -1 - r, y = -1 - r) and
// runs right for r + 1 + W + W2 samples, element r + 1 + x above column x; the
// left part follows at once, starting again at the corner and running down for
// r + 1 + H + H2 samples, element r + 1 + y left of row y. Samples are bytes for
// bit depth 8 and 16-bit values for 10.
#pragma once

#include <cstdint>

#include "ctu_records.h"
#include "intra_kernels.h"

// Longest reference line: index up to 2, transform block up to 64, CU up to 128.
constexpr int VVCD_INTRA_REF_LINE_SAMPLES = 2 * (3 + 64 + 128);

struct VVCD_INTRA_Context {
    alignas(16) uint8_t refLine[VVCD_INTRA_REF_LINE_SAMPLES * 2];
    alignas(16) uint8_t filteredRefLine[VVCD_INTRA_REF_LINE_SAMPLES * 2];
    uint32_t availBitmap[69];
    uint8_t ispToggle;
    uint8_t ispCounter;
    alignas(16) uint8_t mipTop[64 * 2];
    alignas(16) uint8_t mipLeft[64 * 2];
    int16_t mipInput[8];
    int32_t mipTopLeft;
    uint8_t mipPredSize, mipUpHor, mipUpVer;
    alignas(16) uint8_t mipPred[64 * 2];
    uint8_t cclmCount;
    int32_t cclmAlpha, cclmShift, cclmBeta;
    uint16_t cclmLuma[4];
    uint16_t cclmChroma[4];
    alignas(16) uint8_t cclmDsLuma[32 * 32 * 2];
    VVCD_INTRA_Kernels kernels;
};

constexpr uint32_t VVCD_INTRA_CONTEXT_PITCH = 5504;
static_assert(sizeof(VVCD_INTRA_Context) <= VVCD_INTRA_CONTEXT_PITCH, "context pitch");

// Writes the per-context pitch (5504); -3 for a null pointer.
int VVCD_INTRA_BufferSize(uint32_t* size);
// Carves `count` contexts from `block` (5504 bytes apart), clears each, fills
// its kernel table for bit depth 8 or 10 (empty for other depths) and stores
// its address in contexts[i]; -3 for a null block or array.
int VVCD_INTRA_Init(void* block, VVCD_INTRA_Context** contexts, int count, uint8_t bitDepth);
// Clears the availability bitmap before a CTU; -3 for a null argument.
int VVCD_INTRA_AvailCheckInitPerCtb(const VVCD_CtuRecord* ctu, VVCD_INTRA_Context* ctx);
// Marks a transform block (component 0 luma, 1 chroma) as reconstructed.
void VVCD_INTRA_AvailUpdateTb(VVCD_INTRA_Context* ctx, const VVCD_LumaTuEntry* tu,
                              const VVCD_ChromaTuEntry* tuC, int component);
// Marks a whole CU (luma, or the chroma CU's extent) as reconstructed.
void VVCD_INTRA_AvailUpdateCu(VVCD_INTRA_Context* ctx, const VVCD_CuEntry* cu,
                              const VVCD_ChromaCuEntry* cuC, int component);

// Where the block lies, in samples of its component (chroma halved), for the
// neighbour tests and the reference fill.
struct VVCD_INTRA_BlockPlace {
    int component;           // 0 luma (4x4 units, words 2..), 1 chroma (2x2 units, words 36..)
    int x, y;                // block position inside the CTU
    int W, H;                // prediction size
    int extW, extH;          // samples that the fill makes valid beyond W (H): W2 (H2) for ISP, else W (H)
    int ctuSize;             // CTU size in the component's samples
    int picRight, picBottom; // picture width (height) minus the CTU's x (y), component samples
};

// The nine neighbour flags of a block: bit 0 below-left first unit, 1 below-left
// last unit, 2 left, 3 above, 4 above-right last unit, 5 above-right first unit,
// 6 corner, 7 first unit below the CU's left column, 8 first unit right of the
// CU's above line (cuW, cuH: the CU's size in component samples, at the block's
// CU position cuX, cuY). 511 selects the straight copy, 0 the constant fill.
int VVCD_INTRA_NeighbourAvail(const VVCD_INTRA_BlockPlace& place, int cuX, int cuY, int cuW,
                              int cuH, const VVCD_CtuRecord* ctu, const VVCD_INTRA_Context* ctx);

// Fills ctx->refLine for reference line r from the picture (origin: the block's
// top-left sample, stride in samples) with the standard's substitution of
// unavailable samples; W2 is the CU width that places the left part.
void VVCD_INTRA_FillRefSamples(const void* origin, int stride, VVCD_INTRA_Context* ctx, int r,
                               int flags, const VVCD_INTRA_BlockPlace& place, int W2,
                               const VVCD_CtuRecord* ctu, uint8_t bitDepth);

// The picture as the intra stage needs it: plane origins and strides (in
// samples), the picture size in luma samples, the CTU size, the bit depth and
// sps_chroma_vertical_collocated_flag. Only 4:2:0 is handled.
struct VVCD_INTRA_Picture {
    void* plane[3];
    int stride[3];
    int width, height;
    int ctuSize;
    int bitDepth;
    int chromaVerticalCollocated;
};

// Predicts one luma transform block (component 0) or the Cb and Cr blocks of a
// chroma transform block (component 1) into the picture and marks them
// reconstructed: the neighbour test, the reference fill, smoothing, and the
// regular, MIP or CCLM prediction. 0, -3 for a null argument, -26 for a
// component above 1.
int VVCD_INTRA_PredictTransformBlock(VVCD_INTRA_Context* ctx, const VVCD_INTRA_Picture& pic,
                                     const VVCD_CuEntry* cu, const VVCD_ChromaCuEntry* cuC,
                                     const VVCD_LumaTuEntry* tu, const VVCD_ChromaTuEntry* tuC,
                                     const VVCD_CtuRecord* ctu, int component);

// Copies a reconstructed CU (component 0 luma, 1 its chroma rectangle for Cb
// and Cr) from the picture into the IBC reference buffers: luma 32768 / ctuSize
// samples wide and ctuSize high, sample (x, y) at column x mod width, row
// y mod ctuSize; the chroma buffers half as wide and high by the same rule.
void VVCD_INTRA_CopyToIbcBuffers(const VVCD_INTRA_Picture& pic, void* const ibc[3],
                                 const VVCD_CtuRecord* ctu, const VVCD_CuEntry* cu,
                                 const VVCD_ChromaCuEntry* cuC, int component);

// [1 2 1] smoothing of the luma reference line in place (through
// filteredRefLine) when the CU's mode, the block's size and the reference line
// call for it.
void VVCD_INTRA_FilterRefSamples(const VVCD_CuEntry* cu, const VVCD_LumaTuEntry* tu,
                                 uint8_t bitDepth, VVCD_INTRA_Context* ctx,
                                 void* filteredRefLine);

// Regular prediction (planar, DC, angular with wide angles, PDPC, BDPCM) of a
// W x H block from ctx->refLine into dst. mode is 0..66; component 0 luma.
void VVCD_INTRA_PredictBlock(void* dst, int dstStride, VVCD_INTRA_Context* ctx, int W, int H,
                             int W2, int H2, int r, int mode, int isp, int component,
                             const VVCD_INTRA_Kernels* kernels, uint8_t bitDepth, int bdpcm,
                             int bdpcmDir);

// PDPC of a planar or DC prediction four samples wide (in place).
void VVCD_INTRA_PdpcNarrow(void* dst, int dstStride, const VVCD_INTRA_Context* ctx, int H, int W2,
                           uint8_t bitDepth);

// MIP: the reduced boundary and input vector of a W x H luma block from
// `src`'s reference line into `dst`'s MIP fields; -3 (logged) when an
// upsampling factor is 0 or not a power of two.
int VVCD_INTRA_generate_input_for_mip(int sizeId, const VVCD_CuEntry* cu,
                                      const VVCD_LumaTuEntry* tu, const VVCD_INTRA_Context* src,
                                      VVCD_INTRA_Context* dst, uint8_t bitDepth);
// MIP prediction of the W x H block whose input the context holds, written to
// dst (the block's position in the luma plane).
void VVCD_INTRA_MipPredictBlock(int sizeId, int mipMode, VVCD_INTRA_Context* ctx, int W, int H,
                                int transposed, void* dst, int dstStride, uint8_t bitDepth);

// CCLM neighbours of a chroma block (mode 67 left and above, 68 left only, 69
// above only): selects the neighbour pairs (cclmLuma, cclmChroma, cclmCount)
// and, when there are any, downsamples the collocated luma block into
// cclmDsLuma. luma points at the luma sample collocated with the block's top-
// left chroma sample, chroma at the block's top-left sample in its plane;
// flags are the block's neighbour flags (VVCD_INTRA_NeighbourAvail).
void VVCD_INTRA_CclmNeighbours(const VVCD_INTRA_BlockPlace& place, int mode, int collocated,
                               VVCD_INTRA_Context* ctx, const void* luma, const void* chroma,
                               int lumaStride, int chromaStride, int flags,
                               const VVCD_CtuRecord* ctu, uint8_t bitDepth);

// CCLM linear model (cclmAlpha, cclmShift, cclmBeta) from the selected
// neighbour pairs (cclmCount 2 or 4).
void VVCD_INTRA_CclmParams(VVCD_INTRA_Context* ctx, uint8_t bitDepth);
// Chroma prediction of a W x H block from cclmDsLuma with the model, or
// mid-grey when cclmCount is 0.
void VVCD_INTRA_CclmPredictBlock(const VVCD_INTRA_Context* ctx, int W, int H, void* dst,
                                 int dstStride, uint8_t bitDepth);
