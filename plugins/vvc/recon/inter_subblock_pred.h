// Prediction of CUs whose motion varies inside the CU: affine CUs (4x4
// luma subblocks with the affine filter, refined by PROF; chroma 4x4
// subblocks from the average of two luma vectors) and subblock-temporal CUs
// (runs of 8x8 subblocks with equal motion).
#pragma once

#include <cstdint>

#include "inter_mc.h"
#include "inter_motion.h"

// PROF switches: sps_affine_prof_enabled_flag and ph_prof_disabled_flag.
struct VVCD_ProfFlags {
  uint8_t enabled;
  uint8_t disabled;
};

// PROF offsets of a 4x4 subblock from the model steps (1/128 units per
// sample): dvX/dvY[y * 4 + x], rounded and clipped to [-31, 31].
void VVCD_INTER_ProfOffsets(int32_t dHorX, int32_t dHorY, int32_t dVerX, int32_t dVerY,
                            int16_t dvX[16], int16_t dvY[16]);

// Luma of one list of an affine CU: toBuffer -> mc->pred[list][0] (stride
// w) as intermediate samples, else final samples into dst. cp: the list's
// control points.
void VVCD_INTER_AffineLuma(VVCD_InterMc* mc, const VVCD_InterPredSlice& s, const VVCD_InterMotionView& v,
                           const VVCD_CuEntry& cu, const VVCD_Mv cp[3], const VVCD_ProfFlags& prof,
                           int list, bool toBuffer, const VVCD_PlaneView& dst);

// Cb or Cr (comp 1, 2) of one list of an affine CU.
void VVCD_INTER_AffineChroma(VVCD_InterMc* mc, const VVCD_InterPredSlice& s, const VVCD_InterMotionView& v,
                             const VVCD_CuEntry& cu, int list, int comp, bool toBuffer,
                             const VVCD_PlaneView& dst);

// A whole affine CU (both lists or one; CU weights or explicit weights)
// into dst. cpSlot: the CU motion slot (CP0 L0, CP0 L1, CP1 L0, ...).
void VVCD_INTER_AffinePredict(VVCD_InterMc* mc, const VVCD_InterPredSlice& s, const VVCD_InterMotionView& v,
                              const VVCD_CuEntry& cu, const int32_t* cpSlot, const VVCD_ProfFlags& prof,
                              const VVCD_PlaneView dst[3]);

// A subblock-temporal CU, run by run, into dst.
void VVCD_INTER_SbTmvpPredict(VVCD_InterMc* mc, const VVCD_InterPredSlice& s, const VVCD_InterMotionView& v,
                              const VVCD_CuEntry& cu, const VVCD_PlaneView dst[3]);
