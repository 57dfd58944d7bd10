// Inter prediction of one CU (see inter_predict.h).
#include "inter_predict.h"

#include "inter_gpm.h"
#include "inter_motion_internal.h"

using namespace vvcd_inter_detail;

// The kernel takes the block in 4-sample units, so the divisions are exact only for multiples of
// 4: a 16x8 block at (64, 32) is passed as 16, 8, 4, 2.
void VVCD_INTER_LumaForwardMap(const VVCD_INTER_Kernels& k, const VVCD_PlaneView& luma, int x, int y,
                               int w, int h, const void* lut, int bitDepth) {
  const VVCD_INTER_FwdMapParams params{bitDepth};
  const VVCD_INTER_FwdMapSlice slice{lut};
  const VVCD_INTER_FwdMapCu cu{static_cast<uint16_t>(x / 4), static_cast<uint16_t>(y / 4),
                               static_cast<uint8_t>(w / 4), static_cast<uint8_t>(h / 4)};
  VVCD_INTER_FwdMapThread thread{luma.origin, luma.stride};
  k.lumaFwdMap(&params, &slice, &cu, &thread);
}

// The first matching branch wins, so order matters. The paths shown here overwrite mc's pred and
// fetch buffers, so concurrent calls need separate mc objects.
int VVCD_INTER_PredictCu(VVCD_InterMc* mc, const VVCD_InterCuJob& job, const VVCD_CuEntry& cu) {
  if (!mc || !job.slice || !job.view || !job.motionField) return -3;
  const VVCD_InterPredSlice& s = *job.slice;
  const VVCD_InterMotionView& v = *job.view;
  const CuGeom g = geom_of(cu);
  // Twelve int32 values per 8x8 cell, in raster order: in a 1920-wide picture, a CU at (32, 16)
  // starts at (2 * 240 + 4) * 12 = 5808.
  const int32_t* slot =
      v.cuMotionSlots + (static_cast<size_t>(cu.posY4 / 2) * (s.pictureWidth / 8) + cu.posX4 / 2) * 12;
  const VVCD_MotionEntry& e = *entry_at(v, g.x, g.y);
  if (VVCD_GetBits(cu.modeBits, vvcd_mode::gpm)) {
    VVCD_INTER_GpmPredict(mc, s, cu, slot, job.dst);
  } else if (flag(cu, vvcd_flag::ciip) && !s.wpBi && !s.wpUni) {
    // With wpBi or wpUni set, a CIIP CU moves on to the later tests, where both refinement checks
    // reject it.
    VVCD_INTER_PredictTranslational(mc, s, cu, e, job.dst);
  } else if (flag(cu, vvcd_flag::affine)) {
    VVCD_INTER_AffinePredict(mc, s, v, cu, slot, job.prof, job.dst);
  } else if (VVCD_GetBits(cu.flagBits, vvcd_flag::motionKind) == 1) {
    VVCD_INTER_SbTmvpPredict(mc, s, v, cu, job.dst);
  } else if (e.refIdx[0] >= 0 && e.refIdx[1] >= 0 && VVCD_INTER_DmvrAllowed(job.refine, s, cu, e)) {
    // Only a permission: each subblock still skips BDOF when its best cost is under twice its
    // area, 512 for 16x16.
    const bool bdof = VVCD_INTER_BdofAllowed(job.refine, s, cu, e);
    VVCD_INTER_PredictDmvr(mc, s, cu, e, bdof, job.dst, job.motionField, job.motionFieldWidthIn8,
                           nullptr);
    if (job.fwdLut) VVCD_INTER_LumaForwardMap(mc->kernels, job.dst[0], g.x, g.y, g.w, g.h, job.fwdLut, mc->bitDepth);
    // Returns before StoreCuMotion because the refined vectors are already in motionField and are
    // kept nowhere else.
    return 0;
  } else if (e.refIdx[0] >= 0 && e.refIdx[1] >= 0 && VVCD_INTER_BdofAllowed(job.refine, s, cu, e)) {
    VVCD_INTER_PredictBdof(mc, s, cu, e, job.dst);
  } else {
    VVCD_INTER_PredictTranslational(mc, s, cu, e, job.dst);
  }
  VVCD_INTER_StoreCuMotion(v, cu, job.motionField, job.motionFieldWidthIn8);
  // Maps the predicted luma in place, so it must follow prediction and run once per CU.
  if (job.fwdLut) VVCD_INTER_LumaForwardMap(mc->kernels, job.dst[0], g.x, g.y, g.w, g.h, job.fwdLut, mc->bitDepth);
  return 0;
}
