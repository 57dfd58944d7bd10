// Inter parameter records from the headers (see inter_headers.h).
#include "inter_headers.h"

#include "pic_header.h"
#include "pps.h"
#include "slice.h"
#include "sps.h"

// Copies header values into the parameter records that motion derivation, prediction and
// refinement read. Each function stands alone and can run in any order. The first two write into a
// record the caller owns and set only the fields they name, while the last two return small flag
// records by value. Picture size comes from the PPS, while the CTB size and the tool switches of
// the motion record come from the SPS.
void VVCD_INTER_MotionParamsFromHeaders(const vvc::VvcSps& sps, const vvc::VvcPps& pps,
                                        const vvc::VvcPicHeader& ph, const vvc::VvcSlice& slice,
                                        VVCD_InterMotionParams* p) {
  p->pictureWidth = static_cast<int32_t>(pps.pps_pic_width_in_luma_samples);
  p->pictureHeight = static_cast<int32_t>(pps.pps_pic_height_in_luma_samples);
  p->ctbSize = sps.ctbSizeY;
  p->log2ParMrgLevel = sps.log2ParMrgLevel;
  p->maxNumMergeCand = sps.maxNumMergeCand;
  p->maxNumGpmMergeCand = sps.maxNumGpmMergeCand;
  p->maxNumSubblockMergeCand = sps.maxNumSubblockMergeCand;
  p->maxNumIbcMergeCand = sps.maxNumIbcMergeCand;
  p->sbtmvpEnabled = sps.sps_sbtmvp_enabled_flag;
  p->affineEnabled = sps.sps_affine_enabled_flag;
  p->sixParamAffineEnabled = sps.sps_6param_affine_enabled_flag;
  p->sliceIsP = slice.sliceType == 1;
  p->temporalMvp = ph.ph_temporal_mvp_enabled_flag;
  p->mmvdFullpelOnly = ph.ph_mmvd_fullpel_only_flag;
  p->noBackwardPred = slice.noBackwardPred;
  p->colFromL0 = slice.collocatedFromL0;
  p->currentPoc = slice.poc;
  for (int l = 0; l < 2; ++l) {
    p->numRefIdxActive[l] = slice.numRefIdxActive[l];
    // All 16 POC slots are copied whatever the active count, so numRefIdxActive tells which ones
    // count.
    for (int i = 0; i < 16; ++i) p->ref[l][i].poc = slice.refPoc[l][i];
  }
}

void VVCD_INTER_PredSliceFromHeaders(const vvc::VvcSps& /*sps*/, const vvc::VvcPps& pps,
                                     const vvc::VvcSlice& slice, VVCD_InterPredSlice* s) {
  // Set first, because both weighting switches below read it back from the record.
  s->sliceIsB = slice.sliceType == 0;
  // Explicit weights: a P slice follows pps_weighted_pred_flag, a B slice
  // (its uni- and bi-predicted blocks alike) pps_weighted_bipred_flag alone.
  s->wpUni = !s->sliceIsB && pps.pps_weighted_pred_flag;
  s->wpBi = s->sliceIsB && pps.pps_weighted_bipred_flag;
  s->pictureWidth = static_cast<int32_t>(pps.pps_pic_width_in_luma_samples);
  s->pictureHeight = static_cast<int32_t>(pps.pps_pic_height_in_luma_samples);
  s->currentPoc = slice.poc;
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < 16; ++i) {
      const vvc::WeightEntry& in = slice.weightTable[l][i];
      VVCD_WeightEntry& out = s->weights[l][i];
      out.log2DenomLuma = in.comp[0].log2Denom;
      // Cb and Cr share one denominator, taken from component 1.
      out.log2DenomChroma = in.comp[1].log2Denom;
      for (int c = 0; c < 3; ++c) {
        out.flag[c] = in.comp[c].presentFlag;
        out.weight[c] = in.comp[c].w;
        out.offset[c] = in.comp[c].o;
      }
    }
}

// The sequence-level enables and picture-level disables are passed on side by side and not
// combined here, so a reader has to test both. The record starts zeroed.
VVCD_InterRefineFlags VVCD_INTER_RefineFlagsFromHeaders(const vvc::VvcSps& sps,
                                                        const vvc::VvcPicHeader& ph) {
  VVCD_InterRefineFlags f{};
  f.dmvrEnabled = sps.sps_dmvr_enabled_flag;
  f.bdofEnabled = sps.sps_bdof_enabled_flag;
  f.bcwEnabled = sps.sps_bcw_enabled_flag;
  f.dmvrDisabled = ph.ph_dmvr_disabled_flag;
  f.bdofDisabled = ph.ph_bdof_disabled_flag;
  return f;
}

// The initialiser is positional, so the sequence enable must stay the first field of
// VVCD_ProfFlags and the picture disable the second.
VVCD_ProfFlags VVCD_INTER_ProfFlagsFromHeaders(const vvc::VvcSps& sps, const vvc::VvcPicHeader& ph) {
  return {static_cast<uint8_t>(sps.sps_affine_prof_enabled_flag), static_cast<uint8_t>(ph.ph_prof_disabled_flag)};
}
