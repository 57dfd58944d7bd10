// Motion compensation of inter coding units: one block of one list and one
// colour component through the inter kernel table (with padded fetches at
// picture edges), the regular uni- and bi-prediction with the CU-weight
// combine, explicit weighted prediction, and vector clamping.
//
// References and the destination are explicit plane views (4:2:0), so the
// picture code decides where samples live (ALF shifts applied by the caller
// when it builds the views of a finished reference). Scratch is allocated
// once by VVCD_INTER_McInit; prediction does not allocate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inter_kernels.h"
#include "inter_motion.h"

// Sample (x, y) of a plane is at origin + (x + y * stride) samples; samples
// are bytes for bit depth 8 and 16-bit values for 10.
struct VVCD_PlaneView {
  void* origin;
  ptrdiff_t stride;
  int32_t width, height;
};

struct VVCD_InterRefPic {
  VVCD_PlaneView plane[3];  // Y, Cb, Cr
  int32_t poc;
};

// Explicit weights of one reference index: per plane (Y, Cb, Cr) the
// weight and the offset in output sample units; log2 denominators.
struct VVCD_WeightEntry {
  uint8_t flag[3];  // luma_weight / chroma_weight flags (Y, Cb, Cr)
  int32_t log2DenomLuma, log2DenomChroma;
  int32_t weight[3];
  int32_t offset[3];
};

// What prediction reads of the CU's slice: reference lists, weights, the
// weighted-prediction switches and the geometry.
struct VVCD_InterPredSlice {
  const VVCD_InterRefPic* ref[2][16];
  VVCD_WeightEntry weights[2][16];
  uint8_t sliceIsB;
  uint8_t wpUni;  // P slice with pps_weighted_pred_flag: explicit weights
  uint8_t wpBi;   // B slice with pps_weighted_bipred_flag: explicit weights
  int32_t pictureWidth, pictureHeight;
  int32_t currentPoc;
  uint8_t refLongTerm[2][16];  // marking of each list entry in the current picture
};

// Per-thread motion-compensation state: the kernel table and the scratch
// buffers (first-pass intermediate, padded fetch window, per-list CU
// predictions of up to CTU size).
// Row stride, in samples, of VVCD_InterMc::fetch.
constexpr int VVCD_INTER_kFetchStride = 136;
struct VVCD_InterMc {
  VVCD_INTER_Kernels kernels;
  int32_t bitDepth;
  int32_t ctbSize;
  int16_t* firstPass;  // (128 + 7) rows of 128
  uint8_t* fetch;      // VVCD_INTER_kFetchStride x VVCD_INTER_kFetchStride samples
  int16_t* pred[2][3]; // list, plane: CTU-size intermediate predictions
  // GPM blending weights 0..8 of angles 0, 2, 3, 4, 5, 8 (6 x 112 x 112) and
  // per partition, height class and width class (8..64) the mask column and
  // row under the block's top-left sample.
  uint8_t* gpmMasks;
  // Affine CUs: CU-wide prediction before PROF and its gradient planes
  // (128 x 128 each).
  int16_t* affinePred;
  int16_t* profGradX;
  int16_t* profGradY;
  int16_t (*gpmOffsets)[4][4][2];
  void* storage;
};

// 0, or -1 for a bit depth other than 8 and 10, a CTU size above 128 or no
// memory.
int VVCD_INTER_McInit(VVCD_InterMc* mc, int bitDepth, int ctbSize);
void VVCD_INTER_McFree(VVCD_InterMc* mc);

// Module block of the block decoder: the bytes of one context with its
// scratch for CTUs of ctuSize (16 to 128), which is also the pitch at which
// VVCD_INTER_Init places consecutive contexts. 0, or -3 (logged) for a null
// size or a CTU size out of range.
int VVCD_INTER_BufferSize(uint32_t* size, int ctuSize, uint8_t bitDepth);
// Places `count` contexts back to back in `block` (128-byte aligned, count
// times the buffer size), fills their kernel tables for the bit depth and
// stores their addresses in contexts[0..count-1]; they own no memory
// (VVCD_INTER_McFree does nothing to them). Count 0 does nothing. 0, or -3
// (logged) for a null block or array.
int VVCD_INTER_Init(void* block, VVCD_InterMc** contexts, uint32_t count, uint32_t ctuSize,
                    uint8_t bitDepth);

// Clamp of a vector for a block at luma (bx, by): at most S + 7 samples
// beyond the left/top edge and 7 beyond the right/bottom edge.
VVCD_Mv VVCD_INTER_ClampMv(VVCD_Mv mv, int bx, int by, int pictureWidth, int pictureHeight,
                           int ctbSize);

// Window of w x h samples whose top-left is plane position (x0, y0), every
// coordinate clamped into the plane; nothing for an empty plane.
void VVCD_INTER_FetchPadded(void* dst, const VVCD_PlaneView& plane, int dstStride, int w, int h,
                            int x0, int y0, int bitDepth);

// One block of component comp (0 luma, 1 Cb, 2 Cr) at (x, y) of size w x h
// in that component's samples, predicted from `ref` with the (clamped) luma
// vector mv. toBuffer non-null: intermediate samples there at
// bufferStride (w when 0); else final samples into `dst` at (x, y).
// extendForBdof (luma into a buffer, w 8 or 16): the block's one-sample ring
// in the buffer is filled too, from the reference at integer positions, the
// position moved one sample right (down) where the horizontal (vertical)
// phase is at least 8, as BDOF extends its blocks.
void VVCD_INTER_McBlock(VVCD_InterMc* mc, const VVCD_PlaneView& ref, int comp, VVCD_Mv mv, int x,
                        int y, int w, int h, bool hpelFilter, int16_t* toBuffer,
                        const VVCD_PlaneView* dst, int bufferStride = 0,
                        bool extendForBdof = false);

// Both lists of a bi-predicted w x h block of component comp averaged
// straight from their reference samples into `dst` at (dx, dy), when both
// vectors (clamped, luma units) are whole samples, list l reading `ref[l]`
// at (x[l], y[l]) plus its vector inside the plane, and the bit depth at
// most 12: the intermediates (s << (14 - bitDepth)) then average with their
// rounding to (a + b + 1) >> 1. False (nothing written) otherwise.
bool VVCD_INTER_AverageWholeSamples(const VVCD_InterMc* mc, const VVCD_PlaneView ref[2], int comp,
                                    const VVCD_Mv mv[2], const int x[2], const int y[2], int w, int h,
                                    const VVCD_PlaneView& dst, int dx, int dy);

// The one-sample ring around a w x h block (w 16, 8 or 4) of the prediction
// intermediate at `pred` (row stride predStride), as BDOF and PROF extend
// their blocks: reference samples converted to the intermediate, `corner`
// being the sample for the ring's top-left position (row stride srcStride).
// The rows above and below the block go through the table's toIntermediate
// slot of their length; the ring's columns are converted here.
void VVCD_INTER_ExtendRing(const VVCD_InterMc& mc, const void* corner, int srcStride, int16_t* pred,
                           int predStride, int w, int h);

// Both lists name pictures of equal POC with equal vectors (B slice, no
// weighted bi-prediction): the bi-prediction equals list 0 alone.
bool VVCD_INTER_SameMotionBothLists(const VVCD_InterPredSlice& s, const VVCD_MotionEntry& e);

// The weighted condition of a CU: (weighted bi-prediction, B slice, equal
// CU weights) or weighted uni-prediction.
bool VVCD_INTER_UseExplicitWeights(const VVCD_InterPredSlice& s, const VVCD_CuEntry& cu);

// Explicit weighting of the list predictions in mc->pred (stride of the
// region's width) of the region (x, y, w, h; luma) into dst, for the lists
// whose reference index is valid.
void VVCD_INTER_WeightedCombine(VVCD_InterMc* mc, const VVCD_InterPredSlice& s, const int8_t refIdx[2],
                                int x, int y, int w, int h, const VVCD_PlaneView dst[3]);

// Prediction of a translational CU with motion e into dst (Y, Cb, Cr):
// explicit weights when the weighted condition holds, else uni-prediction
// straight into the picture or the bi-prediction average / CU-weight
// combine. The refinements (DMVR, BDOF) are not applied here.
void VVCD_INTER_PredictTranslational(VVCD_InterMc* mc, const VVCD_InterPredSlice& s,
                                     const VVCD_CuEntry& cu, const VVCD_MotionEntry& e,
                                     const VVCD_PlaneView dst[3]);
