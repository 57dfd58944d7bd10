// Intra block copy: block-vector derivation (the IBC candidate list from
// A1, B1 and the IBC history list, block-vector prediction with rounding)
// and the prediction from the per-CTU-row IBC reference buffer, which wraps
// horizontally. Block vectors live in the list-0 half of the 4x4 motion
// entries (1/16 luma units, whole samples in valid streams).
#pragma once

#include <cstdint>

#include "inter_mc.h"
#include "inter_motion.h"

// IBC reference buffer of one CTU row: luma lumaWidth x ctbSize samples
// (lumaWidth = 32768 / ctbSize), Cb and Cr half that in both directions;
// rows contiguous (stride = width). Picture sample (x, y) of the row lies at
// column x mod width, row y mod height.
struct VVCD_IbcBufferView {
  const void* plane[3];
  int32_t lumaWidth;
  int32_t ctbSize;
  int32_t bitDepth;
};

// IBC candidate list of cu up to candidate neededIdx.
void VVCD_INTER_BuildIbcList(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                             const VVCD_HmvpLut& ibcLut, const VVCD_CuEntry& cu, int neededIdx,
                             VVCD_MergeCandList* list);

// Block-vector derivation of an IBC CU (merge or predictor mode) into its
// top-left 4x4 entry (and mvdL0 in predictor mode), then the IBC history
// update. Returns 0; -3 for a null argument; -5 for a CU that is not IBC.
int VVCD_INTER_DeriveIbc(const VVCD_InterMotionParams* p, const VVCD_InterMotionView* v,
                         VVCD_HmvpLut* ibcLut, VVCD_CuEntry* cu);

// Copies the top-left entry's motion to every 4x4 unit of the CU.
void VVCD_INTER_SpreadCuMotion(const VVCD_InterMotionView& v, const VVCD_CuEntry& cu);

// Prediction of one IBC block of component comp (0 luma; 1 Cb, 2 Cr at
// chroma position (x, y) and size w x h) with block vector bv into dst.
// Source rows wrap inside the buffer's height and columns inside its width,
// so any vector reads inside the buffer.
void VVCD_INTER_IbcPredict(const VVCD_IbcBufferView& buf, int comp, VVCD_Mv bv, int x, int y,
                           int w, int h, const VVCD_PlaneView& dst);
