// Motion of CUs whose motion varies inside the CU: the subblock merge list
// (subblock temporal, inherited and constructed affine, zero candidates),
// the affine predictor mode, inheritance of control points from affine
// neighbours and the expansion of control points into one vector per 4x4
// unit with the bounding-box fallback. Same records and views as
// inter_motion.h.
#pragma once

#include <cstdint>

#include "inter_motion.h"

struct VVCD_SubblockMergeCand {
  VVCD_Mv cp[2][3];  // per list: CP0, CP1, CP2
  int8_t refIdx[2];
  uint8_t interDir;
  int32_t model;  // 0 four-parameter, 1 six-parameter, 2 subblock temporal
  uint8_t bcwIdx;
  int16_t kind;  // 0 affine, 1 subblock temporal
};
struct VVCD_SubblockMergeList {
  VVCD_SubblockMergeCand cand[5];
  uint8_t count;
  uint8_t max;
};

// Bounding-box test of the affine model: true when the CU falls back to one
// vector.
bool VVCD_INTER_AffineFallbackTest(int32_t dHorX, int32_t dHorY, int32_t dVerX, int32_t dVerY,
                                   int interDir);

// Every 4x4 entry of the CU gets its list-X vector from the control points
// (18-bit wrapped first when `wrap`) and reference index refIdx; sets the
// list's fallback bit of the CU.
void VVCD_INTER_DeriveAffineSubblockMv(const VVCD_InterMotionView& v, VVCD_CuEntry* cu, int listX,
                                       const VVCD_Mv cp[3], int refIdx, bool wrap);

// Control points of the current CU (position and size from cu, six-parameter
// when sixParam) inherited from the affine neighbour nb's list L.
void VVCD_INTER_InheritAffineCpmv(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                                  const VVCD_CuEntry& cu, bool sixParam, const VVCD_CuEntry& nb,
                                  int listL, VVCD_Mv out[3]);

// Subblock temporal candidate; with `subblocks` the per-8x8 motion is
// written into the CU's 4x4 entries. False when there is none.
bool VVCD_INTER_DeriveSbTmvp(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                             const VVCD_CuEntry& cu, bool subblocks, VVCD_SubblockMergeCand* c);

// Subblock merge list up to candidate neededIdx.
void VVCD_INTER_BuildSubblockMergeList(const VVCD_InterMotionParams& p,
                                       const VVCD_InterMotionView& v, const VVCD_CuEntry& cu,
                                       int neededIdx, VVCD_SubblockMergeList* list);

// Candidate n of the list becomes the CU's motion.
void VVCD_INTER_ApplySubblockMerge(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                                   const VVCD_SubblockMergeList& list, int n, VVCD_CuEntry* cu);

// The two affine predictors of list X toward reference refIdx, rounded to
// 2^amvrShift.
void VVCD_INTER_BuildAffineAmvpList(const VVCD_InterMotionParams& p,
                                    const VVCD_InterMotionView& v, const VVCD_CuEntry& cu,
                                    int listX, int refIdx, int amvrShift, VVCD_Mv out[2][3]);

// Affine predictor mode: control points from predictor and the parsed
// differences in the CU motion slot, then the 4x4 vectors.
void VVCD_INTER_DeriveAffineAmvp(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                                 VVCD_CuEntry* cu);
