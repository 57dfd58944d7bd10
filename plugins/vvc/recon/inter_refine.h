// Refinements of bi-predicted CUs and combined inter/intra prediction: the
// DMVR and BDOF enabling tests, the BDOF prediction path (per subblock of at
// most 16x16, extended predictions with their integer-position border, the
// BDOF kernels into the picture), the CIIP weights and blend, and the reset
// of the history lists at the start of a CTU row.
#pragma once

#include <cstdint>

#include "inter_mc.h"
#include "inter_motion.h"

// Sequence and picture switches of the refinements.
struct VVCD_InterRefineFlags {
  uint8_t dmvrEnabled;   // sps_dmvr_enabled_flag
  uint8_t bdofEnabled;   // sps_bdof_enabled_flag
  uint8_t bcwEnabled;    // sps_bcw_enabled_flag
  uint8_t dmvrDisabled;  // ph_dmvr_disabled_flag
  uint8_t bdofDisabled;  // ph_bdof_disabled_flag
};

bool VVCD_INTER_DmvrAllowed(const VVCD_InterRefineFlags& f, const VVCD_InterPredSlice& s,
                            const VVCD_CuEntry& cu, const VVCD_MotionEntry& e);
bool VVCD_INTER_BdofAllowed(const VVCD_InterRefineFlags& f, const VVCD_InterPredSlice& s,
                            const VVCD_CuEntry& cu, const VVCD_MotionEntry& e);

// Bi-prediction of a CU with BDOF on the luma (chroma: the plain average),
// subblock by subblock, into dst (Y, Cb, Cr).
void VVCD_INTER_PredictBdof(VVCD_InterMc* mc, const VVCD_InterPredSlice& s,
                            const VVCD_CuEntry& cu, const VVCD_MotionEntry& e,
                            const VVCD_PlaneView dst[3]);

// DMVR of a bi-predicted CU, per subblock of at most 16x16: the bilinear
// search of +-2 samples around both vectors (mirrored), the parametric
// sub-sample offset, the refined vectors (clipped to 18 bits) into the
// stored field (`widthIn8` entries per row) and, when `refined` is given,
// per subblock in raster order; then the final prediction, which reads only
// the windows of the initial vectors (samples beyond them repeat their
// edges), with BDOF on the subblocks where `bdof` and the search costs allow.
void VVCD_INTER_PredictDmvr(VVCD_InterMc* mc, const VVCD_InterPredSlice& s, const VVCD_CuEntry& cu,
                            const VVCD_MotionEntry& e, bool bdof, const VVCD_PlaneView dst[3],
                            VVCD_StoredMotion* field, int widthIn8, VVCD_Mv (*refined)[2]);

// CIIP intra weight: 1 + one for each of the left (x - 1, y + h - 1) and
// above (x + w - 1, y - 1) neighbours that is available and intra.
int VVCD_INTER_CiipIntraWeight(const VVCD_InterMotionView& v, const VVCD_CuEntry& cu);

// Blend of an intra prediction (samples, intraStride) into the inter
// prediction already in `dst` at (x, y), w x h: (wIntra intra + wInter
// inter + 2) >> 2. Nothing for a width below 4 (4-wide CUs' chroma).
void VVCD_INTER_CiipBlend(const VVCD_InterMc& mc, const void* intra, int intraStride,
                          const VVCD_PlaneView& dst, int x, int y, int w, int h, int wIntra);

// Empties the ordinary history list, and the IBC one when IBC is enabled,
// at the first CTU of a CTU row of a tile.
void VVCD_INTER_InitLut(VVCD_HmvpLut* ordinary, VVCD_HmvpLut* ibc, bool ibcEnabled);
