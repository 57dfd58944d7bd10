// The inter parameter records filled from parameter sets and headers.
#include <gtest/gtest.h>

#include <string>

#include "inter_headers.h"
#include "pic_header.h"
#include "pps.h"
#include "slice.h"
#include "sps.h"

namespace {

// Builds the motion, prediction and refinement records from one set of header objects. Numeric
// inputs mostly differ from each other, such as merge list sizes 5, 3, 4 and 2, so a value copied
// from a neighbouring field shows up as a mismatch.
TEST(InterHeaders, RecordsFollowTheHeaders) {
  vvc::VvcSps sps;
  vvc::VvcPps pps;
  vvc::VvcPicHeader ph;
  vvc::VvcSlice slice;
  sps.ctbSizeY = 128;
  sps.log2ParMrgLevel = 4;
  sps.maxNumMergeCand = 5;
  sps.maxNumGpmMergeCand = 3;
  sps.maxNumSubblockMergeCand = 4;
  sps.maxNumIbcMergeCand = 2;
  sps.sps_sbtmvp_enabled_flag = true;
  sps.sps_affine_enabled_flag = true;
  sps.sps_dmvr_enabled_flag = true;
  sps.sps_affine_prof_enabled_flag = true;
  sps.bitDepth = 10;
  pps.pps_pic_width_in_luma_samples = 1920;
  pps.pps_pic_height_in_luma_samples = 1080;
  pps.pps_weighted_bipred_flag = true;
  ph.ph_temporal_mvp_enabled_flag = true;
  // The sequence switch and the picture switch are carried apart and not merged. For BDOF no
  // sequence flag is set here, which gives enabled 0 and disabled 1. For PROF both are set, which
  // gives enabled 1 and disabled 1.
  ph.ph_bdof_disabled_flag = true;
  ph.ph_prof_disabled_flag = true;
  slice.sliceType = 0;
  slice.poc = 17;
  slice.numRefIdxActive[0] = 2;
  slice.numRefIdxActive[1] = 1;
  slice.collocatedFromL0 = 0;
  slice.noBackwardPred = 1;
  slice.refPoc[0][1] = 9;
  slice.refPoc[1][0] = 25;
  vvc::WeightComponent& wc = slice.weightTable[1][0].comp[2];
  wc.presentFlag = 1;
  wc.log2Denom = 3;
  wc.weight = 11;
  wc.offset = -5;
  slice.weightTable[1][0].comp[1].log2Denom = 3;
  slice.weightTable[1][0].comp[0].log2Denom = 6;
  // Runs after the raw entries and the bit depth are in place, since it works from both, and
  // before the slice is converted. The raw offset -5 then comes out as -20 at 10 bits.
  vvc::deriveWeightTable(slice, sps);

  VVCD_InterMotionParams p{};
  VVCD_INTER_MotionParamsFromHeaders(sps, pps, ph, slice, &p);
  EXPECT_EQ(p.pictureWidth, 1920);
  EXPECT_EQ(p.pictureHeight, 1080);
  EXPECT_EQ(p.ctbSize, 128);
  EXPECT_EQ(p.log2ParMrgLevel, 4);
  EXPECT_EQ(p.maxNumMergeCand, 5);
  EXPECT_EQ(p.maxNumGpmMergeCand, 3);
  EXPECT_EQ(p.maxNumSubblockMergeCand, 4);
  EXPECT_EQ(p.maxNumIbcMergeCand, 2);
  EXPECT_EQ(p.sbtmvpEnabled, 1);
  // Affine was switched on above but the six-parameter switch was not, so this pins that the one
  // does not imply the other.
  EXPECT_EQ(p.sixParamAffineEnabled, 0);
  EXPECT_EQ(p.sliceIsP, 0);
  EXPECT_EQ(p.temporalMvp, 1);
  EXPECT_EQ(p.noBackwardPred, 1);
  EXPECT_EQ(p.colFromL0, 0);
  EXPECT_EQ(p.currentPoc, 17);
  EXPECT_EQ(p.numRefIdxActive[1], 1);
  EXPECT_EQ(p.ref[0][1].poc, 9);
  EXPECT_EQ(p.ref[1][0].poc, 25);

  VVCD_InterPredSlice s{};
  VVCD_INTER_PredSliceFromHeaders(sps, pps, slice, &s);
  EXPECT_EQ(s.sliceIsB, 1);
  EXPECT_EQ(s.wpBi, 1);
  // The weighted uni-prediction switch stays off because the picture set only has its
  // bi-prediction flag set and the slice is a B slice.
  EXPECT_EQ(s.wpUni, 0);
  EXPECT_EQ(s.currentPoc, 17);
  const VVCD_WeightEntry& we = s.weights[1][0];
  EXPECT_EQ(we.flag[2], 1);
  EXPECT_EQ(we.flag[0], 0);
  EXPECT_EQ(we.weight[2], 11);
  EXPECT_EQ(we.offset[2], -5 * 4);  // offsets in 10-bit output units
  EXPECT_EQ(we.weight[0], 1 << 6);  // no flag: unit weight
  EXPECT_EQ(we.log2DenomLuma, 6);
  EXPECT_EQ(we.log2DenomChroma, 3);

  const VVCD_InterRefineFlags f = VVCD_INTER_RefineFlagsFromHeaders(sps, ph);
  EXPECT_EQ(f.dmvrEnabled, 1);
  EXPECT_EQ(f.bdofEnabled, 0);
  EXPECT_EQ(f.bdofDisabled, 1);
  const VVCD_ProfFlags pf = VVCD_INTER_ProfFlagsFromHeaders(sps, ph);
  EXPECT_EQ(pf.enabled, 1);
  EXPECT_EQ(pf.disabled, 1);
}

// Which switch turns explicit weights on: pps_weighted_pred_flag in P
// slices, pps_weighted_bipred_flag in B slices (for their uni-predicted
// blocks too); the other switch has no effect there.
TEST(InterHeaders, ExplicitWeightsFollowTheSwitchOfTheSliceType) {
  // One row is a slice type, the two picture switches and the two outputs wanted. The eight rows
  // cover both slice types with all four switch combinations.
  struct Case {
    uint8_t sliceType;  // 0 B, 1 P
    bool predFlag, bipredFlag;
    uint8_t wpUni, wpBi;
  };
  const Case cases[] = {
      {1, true, false, 1, 0}, {1, false, true, 0, 0}, {1, true, true, 1, 0},
      {0, true, false, 0, 0}, {0, false, true, 0, 1}, {0, true, true, 0, 1},
      {0, false, false, 0, 0}, {1, false, false, 0, 0},
  };
  // Parameter sets, slice and output record are built anew per row, so no switch carries over from
  // the row before.
  for (const Case& c : cases) {
    vvc::VvcSps sps;
    vvc::VvcPps pps;
    vvc::VvcSlice slice;
    pps.pps_weighted_pred_flag = c.predFlag;
    pps.pps_weighted_bipred_flag = c.bipredFlag;
    slice.sliceType = c.sliceType;
    VVCD_InterPredSlice s{};
    VVCD_INTER_PredSliceFromHeaders(sps, pps, slice, &s);
    const std::string what = "slice type " + std::to_string(c.sliceType) + " pred " +
                             std::to_string(c.predFlag) + " bipred " + std::to_string(c.bipredFlag);
    EXPECT_EQ(s.wpUni, c.wpUni) << what;
    EXPECT_EQ(s.wpBi, c.wpBi) << what;
  }
}

}  // namespace
