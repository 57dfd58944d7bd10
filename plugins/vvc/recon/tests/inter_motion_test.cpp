// Motion-vector derivation against cases worked by hand from H.266's merge,
// MMVD, GPM, temporal, predictor and history processes, on a small picture
// of CU entries and 4x4 motion entries laid out as the parser lays them out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "h266_data.h"
#include "inter_motion.h"
#include "inter_motion_fixture.h"

namespace {

using inter_test::World;
using inter_test::current;

// ---------------------------------------------------------------------------
// Vector arithmetic

TEST(InterMotionArith, StoredFormWorkedValues) {
  EXPECT_EQ(VVCD_MvToStored(31), 496);
  EXPECT_EQ(VVCD_MvToStored(-32), -512);
  EXPECT_EQ(VVCD_MvToStored(100), 290);
  EXPECT_EQ(VVCD_MvToStored(0), 0);
  for (int v : {31, -32, 100, 0, 5, -7}) {
    const int back = VVCD_MvFromStored(VVCD_MvToStored(v));
    if (v >= -32 && v <= 31) {
      EXPECT_EQ(back, v);
    }
  }
  EXPECT_EQ(VVCD_MvFromStored(290), 100);
  // 1018 rounds to the mantissa 64: exponent 6, read back as 1024.
  EXPECT_EQ(VVCD_MvToStored(1018), 6);
  EXPECT_EQ(VVCD_MvFromStored(6), 1024);
  // Large values keep 6 significant bits: the read-back is within half a unit
  // of the last kept bit, for every magnitude up to 2^17.
  for (int64_t v = -131072; v <= 131071; v += 37) {
    const int32_t back = VVCD_MvFromStored(VVCD_MvToStored(static_cast<int32_t>(v)));
    int64_t mag = v < 0 ? ~v : v;
    int n = 4;
    while ((mag >> (n + 1)) != 0) ++n;
    const int64_t half = n < 5 ? 0 : (int64_t{1} << (n - 5)) / 2;
    ASSERT_LE(std::llabs(back - v), half) << v;
  }
}

TEST(InterMotionArith, WrapClipRound) {
  EXPECT_EQ(VVCD_MvWrap18(131072), -131072);
  EXPECT_EQ(VVCD_MvWrap18(-131073), 131071);
  EXPECT_EQ(VVCD_MvWrap18(262144 + 5), 5);
  EXPECT_EQ(VVCD_MvClip18(200000), 131071);
  EXPECT_EQ(VVCD_MvClip18(-200000), -131072);
  // ((v + 2^(s-1) - (v >= 0)) >> s) << s: halves round toward zero.
  struct R { int v, s, want; };
  for (R r : {R{2, 2, 0}, R{-2, 2, 0}, R{3, 2, 4}, R{6, 2, 4}, R{-6, 2, -4}, R{-7, 2, -8},
              R{8, 4, 0}, R{9, 4, 16}, R{-9, 4, -16}, R{5, 0, 5}, R{32, 6, 0}, R{33, 6, 64}})
    EXPECT_EQ(VVCD_MvRoundAmvr(r.v, r.s), r.want) << r.v << " >> " << r.s;
}

TEST(InterMotionArith, DistanceScaling) {
  // td 2, tb 1: tx 8192, factor 128; 9 * 128 = 1152 -> (1152 + 127) >> 8 = 4.
  EXPECT_EQ(VVCD_MvScale({9, -9}, 2, 1), (VVCD_Mv{4, -4}));
  // td -3, tb 5: tx = 16385 / -3 = -5461, factor = (-27305 + 32) >> 6 = -427;
  // 100 * -427 = -42700 -> -((42700 + 127) >> 8) = -167.
  EXPECT_EQ(VVCD_MvScale({100, 0}, -3, 5), (VVCD_Mv{-167, 0}));
  // Factor clipped to 4095, product clipped to 18 bits.
  EXPECT_EQ(VVCD_MvScale({131071, -131072}, 1, 127), (VVCD_Mv{131071, -131072}));
  // POC distances clip to [-128, 127]: 300 / 150 scales like 127 / 127... and
  // 1 / 1 is the identity factor 256.
  EXPECT_EQ(VVCD_MvScale({-77, 55}, 1, 1), (VVCD_Mv{-77, 55}));
}

// ---------------------------------------------------------------------------
// Regular merge list

TEST(InterMerge, FirstCandidateIsB1) {
  World w;
  w.add(16, 12, 16, 4, 0, {5, 6}, 1, {7, 8}, 0, /*bcw*/ 4, /*hpel*/ 1);  // B1 of (16, 16) 16x16
  VVCD_CuEntry cu = current(16, 16, 16, 16);
  VVCD_MergeCandList list;
  w.p.maxNumMergeCand = 6;
  VVCD_INTER_BuildMergeList(w.p, w.view(), w.lut, cu, 0, &list);
  ASSERT_EQ(list.count, 1);  // stops at the needed index
  EXPECT_EQ(list.cand[0].mv[0], (VVCD_Mv{5, 6}));
  EXPECT_EQ(list.cand[0].mv[1], (VVCD_Mv{7, 8}));
  EXPECT_EQ(list.cand[0].refIdx[0], 1);
  EXPECT_EQ(list.cand[0].interDir, 3);
  EXPECT_EQ(list.cand[0].bcwIdx, 4);
  EXPECT_EQ(list.cand[0].hpel, 1);
  // In a P slice list 1 is not copied and the BCW index falls back to 2.
  w.p.sliceIsP = 1;
  VVCD_INTER_BuildMergeList(w.p, w.view(), w.lut, cu, 0, &list);
  EXPECT_EQ(list.cand[0].interDir, 1);
  EXPECT_EQ(list.cand[0].refIdx[1], -1);
  EXPECT_EQ(list.cand[0].bcwIdx, 2);
}

TEST(InterMerge, PruningComparesMotionNotWeights) {
  World w;
  // B1 above, A1 left with the same motion and another BCW index: dropped.
  w.add(16, 12, 16, 4, 0, {5, 6}, 0, {1, 1}, 0, 1);
  w.add(12, 16, 4, 16, 0, {5, 6}, 0, {1, 1}, 0, 3);
  VVCD_CuEntry cu = current(16, 16, 16, 16);
  VVCD_MergeCandList list;
  w.p.temporalMvp = 0;
  VVCD_INTER_BuildMergeList(w.p, w.view(), w.lut, cu, 1, &list);
  ASSERT_EQ(list.count, 2);
  // Second candidate is not A1 (one candidate left, so no pairwise) but the
  // first zero candidate.
  EXPECT_EQ(list.cand[1].bcwIdx, 2);
  EXPECT_EQ(list.cand[1].mv[0], (VVCD_Mv{0, 0}));
  EXPECT_EQ(list.cand[1].interDir, 3);
  // The same vectors with another reference index stay.
  World w2;
  w2.add(16, 12, 16, 4, 0, {5, 6}, 0, {1, 1}, 0, 1);
  w2.add(12, 16, 4, 16, 0, {5, 6}, 1, {1, 1}, 0, 3);
  w2.p.temporalMvp = 0;
  VVCD_INTER_BuildMergeList(w2.p, w2.view(), w2.lut, cu, 1, &list);
  EXPECT_EQ(list.cand[1].refIdx[0], 1);
  EXPECT_EQ(list.cand[1].bcwIdx, 3);
}

TEST(InterMerge, PairwiseTruncatesTowardZero) {
  World w;
  w.p.temporalMvp = 0;
  w.p.sliceIsP = 1;
  w.add(16, 12, 16, 4, 0, {-3, 5}, 0);
  w.add(12, 16, 4, 16, 0, {0, 0}, 0);
  VVCD_CuEntry cu = current(16, 16, 16, 16);
  VVCD_MergeCandList list;
  VVCD_INTER_BuildMergeList(w.p, w.view(), w.lut, cu, 5, &list);
  ASSERT_EQ(list.count, 6);
  EXPECT_EQ(list.cand[2].mv[0], (VVCD_Mv{-1, 2}));
  EXPECT_EQ(list.cand[2].interDir, 1);
  // Zero candidates: reference index 0, 1, then 0 (two active references).
  EXPECT_EQ(list.cand[3].refIdx[0], 0);
  EXPECT_EQ(list.cand[4].refIdx[0], 1);
  EXPECT_EQ(list.cand[5].refIdx[0], 0);
  EXPECT_EQ(list.cand[5].refIdx[1], -1);
  EXPECT_EQ(list.cand[5].mv[0], (VVCD_Mv{0, 0}));
}

TEST(InterMerge, MergeEstimationRegionSkipsNeighbours) {
  World w;
  w.p.temporalMvp = 0;
  w.p.log2ParMrgLevel = 5;  // 32x32 regions: B1 at (31, 15) shares the region of (16, 16)
  w.add(16, 12, 16, 4, 0, {5, 6}, 0);
  VVCD_CuEntry cu = current(16, 16, 16, 16);
  VVCD_MergeCandList list;
  VVCD_INTER_BuildMergeList(w.p, w.view(), w.lut, cu, 0, &list);
  EXPECT_EQ(list.cand[0].mv[0], (VVCD_Mv{0, 0}));  // a zero candidate
  EXPECT_EQ(list.cand[0].interDir, 3);
}

TEST(InterMerge, IntraAndIbcNeighboursAreNotCandidates) {
  World w;
  w.p.temporalMvp = 0;
  w.add(16, 12, 16, 4, 1);                    // intra above
  w.add(12, 16, 4, 16, 2, {64, 0}, 0);        // IBC left
  VVCD_CuEntry cu = current(16, 16, 16, 16);
  VVCD_MergeCandList list;
  VVCD_INTER_BuildMergeList(w.p, w.view(), w.lut, cu, 0, &list);
  EXPECT_EQ(list.cand[0].mv[0], (VVCD_Mv{0, 0}));
  EXPECT_EQ(list.cand[0].refIdx[0], 0);
}

// Five spatial and temporal candidates with merge_idx 5: no history candidate
// (fewer than two free slots), the pairwise average fills slot 5.
TEST(InterMerge, FullSpatialListLeavesNoRoomForHistory) {
  World w;
  w.p.temporalMvp = 1;
  w.add(16, 12, 16, 4, 0, {1, 0}, 0);   // B1
  w.add(12, 16, 4, 16, 0, {2, 0}, 0);   // A1
  w.add(32, 12, 8, 4, 0, {3, 0}, 0);    // B0
  w.add(12, 32, 4, 8, 0, {4, 0}, 0);    // A0
  // Collocated motion at the bottom-right (32, 32).
  w.colField.resize(16 * 16);
  for (auto& m : w.colField) m.list[0].refIdx = m.list[1].refIdx = -1;
  VVCD_StoredMotion& c = w.colField[(32 / 8) * 16 + 32 / 8];
  c.list[0].refIdx = 0;
  c.list[0].mvx = VVCD_MvToStored(8);
  c.list[0].mvy = 0;
  w.p.col.field = w.colField.data();
  w.p.col.widthIn8 = 16;
  w.p.col.poc = 12;
  w.p.col.refPoc[0][0] = 8;  // distance 4, the current one to reference 0 of list 0 is 4
  w.p.sliceIsP = 1;
  w.lut.count = 1;
  w.lut.entry[0] = {1, 0, {{99, 99}, {0, 0}}, {0, -1}, 2};
  VVCD_CuEntry cu = current(16, 16, 16, 16);
  VVCD_MergeCandList list;
  VVCD_INTER_BuildMergeList(w.p, w.view(), w.lut, cu, 5, &list);
  ASSERT_EQ(list.count, 6);
  EXPECT_EQ(list.cand[4].mv[0], (VVCD_Mv{8, 0}));  // temporal, unscaled
  EXPECT_EQ(list.cand[5].mv[0], (VVCD_Mv{1, 0}));  // (1 + 2) / 2 truncated
  for (int i = 0; i < 6; ++i) EXPECT_NE(list.cand[i].mv[0].x, 99);
}

TEST(InterMerge, SmallBiCandidateBecomesUni) {
  World w;
  w.add(16, 12, 8, 4, 0, {5, 6}, 0, {7, 8}, 1, 4);
  VVCD_CuEntry cu = current(16, 16, 8, 4);
  w.cus.push_back(cu);
  VVCD_MergeCandList list;
  VVCD_INTER_BuildMergeList(w.p, w.view(), w.lut, cu, 0, &list);
  VVCD_INTER_ApplyMergeCandidate(list, 0, w.view(), &cu);
  EXPECT_EQ(VVCD_GetBits(cu.modeBits, vvcd_mode::predList), 1u);
  EXPECT_EQ(VVCD_GetBits(cu.modeBits, vvcd_mode::bcwIdx), 2u);
  EXPECT_EQ(w.at(16, 16).refIdx[1], -1);
  EXPECT_EQ(w.at(16, 16).mv[0], (VVCD_Mv{5, 6}));
}

// ---------------------------------------------------------------------------
// Temporal motion

TEST(InterTemporal, ScalingAndFallbackToCentre) {
  World w;
  w.colField.resize(16 * 16);
  for (auto& m : w.colField) m.list[0].refIdx = m.list[1].refIdx = -1;
  w.p.col.field = w.colField.data();
  w.p.col.widthIn8 = 16;
  w.p.col.poc = 16;
  w.p.col.refPoc[1][2] = 12;  // col distance 4
  // Centre of the CU at (32, 48) 16x16: (40, 56). Bottom-right (48, 64) lies in
  // the next CTU row and is not used even though it holds motion.
  VVCD_StoredMotion& centre = w.colField[(56 / 8) * 16 + 40 / 8];
  centre.list[1].refIdx = 2;
  centre.list[1].mvx = VVCD_MvToStored(20);
  centre.list[1].mvy = VVCD_MvToStored(-20);
  VVCD_StoredMotion& below = w.colField[(64 / 8) * 16 + 48 / 8];
  below.list[0].refIdx = 0;
  w.p.col.refPoc[0][0] = 0;
  below.list[0].mvx = VVCD_MvToStored(1000);
  VVCD_CuEntry cu = current(32, 48, 16, 16);
  w.p.temporalMvp = 1;
  VVCD_MergeCandList list;
  w.p.sliceIsP = 1;
  VVCD_INTER_BuildMergeList(w.p, w.view(), w.lut, cu, 0, &list);
  // Target: list 0 index 0, POC 4, current distance 4 = col distance: unscaled.
  EXPECT_EQ(list.cand[0].mv[0], (VVCD_Mv{20, -20}));
  // Target list 0 index 1 (POC 0, distance 8): factor 512, 20 -> 40.
  VVCD_Mv mv;
  ASSERT_TRUE(VVCD_INTER_GetTemporalMv(w.p, 40, 56, 0, 1, false, &mv));
  EXPECT_EQ(mv, (VVCD_Mv{40, -40}));
  // A long-term target against a short-term collocated reference: none.
  w.p.ref[0][1].longTerm = 1;
  EXPECT_FALSE(VVCD_INTER_GetTemporalMv(w.p, 40, 56, 0, 1, false, &mv));
  // No motion (never written, intra) gives nothing.
  EXPECT_FALSE(VVCD_INTER_GetTemporalMv(w.p, 0, 0, 0, 0, false, &mv));
  w.p.col.field = nullptr;
  EXPECT_FALSE(VVCD_INTER_GetTemporalMv(w.p, 40, 56, 0, 0, false, &mv));
}

TEST(InterTemporal, SourceListChoice) {
  World w;
  w.colField.resize(16 * 16);
  VVCD_StoredMotion& m = w.colField[0];
  m.list[0] = {VVCD_MvToStored(4), 0, 0, {0, 0, 0}};
  m.list[1] = {VVCD_MvToStored(8), 0, 0, {0, 0, 0}};
  w.p.col.field = w.colField.data();
  w.p.col.widthIn8 = 16;
  w.p.col.poc = 8;
  w.p.col.refPoc[0][0] = 4;
  w.p.col.refPoc[1][0] = 4;
  w.p.ref[0][0] = {4, 0};
  VVCD_Mv mv;
  // Both used, NoBackwardPredFlag clear: list sh_collocated_from_l0_flag.
  w.p.colFromL0 = 1;
  ASSERT_TRUE(VVCD_INTER_GetTemporalMv(w.p, 0, 0, 0, 0, false, &mv));
  EXPECT_EQ(mv.x, 8);
  w.p.colFromL0 = 0;
  ASSERT_TRUE(VVCD_INTER_GetTemporalMv(w.p, 0, 0, 0, 0, false, &mv));
  EXPECT_EQ(mv.x, 4);
  // NoBackwardPredFlag: list X.
  w.p.noBackwardPred = 1;
  w.p.colFromL0 = 1;
  ASSERT_TRUE(VVCD_INTER_GetTemporalMv(w.p, 0, 0, 0, 0, false, &mv));
  EXPECT_EQ(mv.x, 4);
  // Subblock flag without NoBackwardPredFlag: only list X.
  w.p.noBackwardPred = 0;
  m.list[0].refIdx = -1;
  EXPECT_FALSE(VVCD_INTER_GetTemporalMv(w.p, 0, 0, 0, 0, true, &mv));
  ASSERT_TRUE(VVCD_INTER_GetTemporalMv(w.p, 0, 0, 0, 0, false, &mv));
  EXPECT_EQ(mv.x, 8);
}

// ---------------------------------------------------------------------------
// History list

VVCD_CuEntry history_cu(World& w, int x, int dir, VVCD_Mv mv, int ref) {
  VVCD_CuEntry cu = current(x, 0, 8, 8);
  VVCD_SetBits(cu.modeBits, vvcd_mode::predList, static_cast<uint64_t>(dir));
  VVCD_MotionEntry& e = w.at(x, 0);
  e.mv[0] = mv;
  e.refIdx[0] = static_cast<int8_t>(ref);
  e.refIdx[1] = -1;
  return cu;
}

TEST(InterHistory, FiveEntriesMoveToFrontOnMatch) {
  World w;
  for (int i = 0; i < 6; ++i) {
    VVCD_CuEntry cu = history_cu(w, 8 * i, 1, {i, i}, 0);
    VVCD_INTER_UpdateHistory(w.p, cu, w.at(8 * i, 0), false, &w.lut);
  }
  ASSERT_EQ(w.lut.count, 5);
  EXPECT_EQ(w.lut.entry[0].mv[0].x, 1);  // the oldest (0) dropped
  EXPECT_EQ(w.lut.entry[4].mv[0].x, 5);
  // Equal to entry 2 (motion 3): moved to the end, count unchanged.
  VVCD_CuEntry cu = history_cu(w, 64, 1, {3, 3}, 0);
  VVCD_SetBits(cu.modeBits, vvcd_mode::hpelFilter, 1);
  VVCD_INTER_UpdateHistory(w.p, cu, w.at(64, 0), false, &w.lut);
  ASSERT_EQ(w.lut.count, 5);
  const int want[5] = {1, 2, 4, 5, 3};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(w.lut.entry[i].mv[0].x, want[i]);
  EXPECT_EQ(w.lut.entry[4].hpel, 1);
  // A CU inside one merge-estimation region updates nothing.
  w.p.log2ParMrgLevel = 5;
  VVCD_CuEntry small = history_cu(w, 72, 1, {77, 0}, 0);
  VVCD_INTER_UpdateHistory(w.p, small, w.at(72, 0), false, &w.lut);
  EXPECT_EQ(w.lut.entry[4].mv[0].x, 3);
}

TEST(InterHistory, MergeTakesNewestPredictorTakesOldest) {
  World w;
  w.p.temporalMvp = 0;
  w.p.sliceIsP = 1;
  w.lut.count = 3;
  for (int i = 0; i < 3; ++i) w.lut.entry[i] = {1, 0, {{10 * (i + 1), 0}, {0, 0}}, {0, -1}, 2};
  VVCD_CuEntry cu = current(16, 16, 16, 16);
  VVCD_MergeCandList list;
  VVCD_INTER_BuildMergeList(w.p, w.view(), w.lut, cu, 0, &list);
  EXPECT_EQ(list.cand[0].mv[0].x, 30);
  VVCD_AmvpCandList amvp;
  VVCD_INTER_BuildAmvpList(w.p, w.view(), w.lut, cu, 0, 0, 2, &amvp);
  ASSERT_EQ(amvp.count, 2);
  EXPECT_EQ(amvp.mv[0].x, 8);  // oldest (10) rounded to quarter precision: (10 + 1) >> 2 << 2
  EXPECT_EQ(amvp.mv[1].x, 20);
}

// ---------------------------------------------------------------------------
// Ordinary predictor mode

TEST(InterAmvp, SpatialTemporalAndFinalVector) {
  World w;
  w.p.temporalMvp = 0;
  // A1 refers to list 1 index 0 (POC 12); the target is list 0 index 1 (POC 0):
  // A1 gives nothing, B1 with list 0 index 1 gives its vector.
  w.add(12, 16, 4, 16, 0, {0, 0}, -1, {40, 40}, 0);
  w.add(16, 12, 16, 4, 0, {-17, 9}, 1);
  VVCD_CuEntry cu = current(16, 16, 16, 16);
  VVCD_AmvpCandList list;
  VVCD_INTER_BuildAmvpList(w.p, w.view(), w.lut, cu, 0, 1, 4, &list);
  ASSERT_EQ(list.count, 2);
  EXPECT_EQ(list.mv[0], (VVCD_Mv{-16, 16}));  // integer precision rounding
  EXPECT_EQ(list.mv[1], (VVCD_Mv{0, 0}));
  // The other list's vector counts when its reference has the target POC.
  VVCD_INTER_BuildAmvpList(w.p, w.view(), w.lut, cu, 0, 0, 0, &list);
  EXPECT_EQ(list.mv[0], (VVCD_Mv{0, 0}));  // target POC 4: neither neighbour refers to it
  w.p.ref[1][0].poc = 4;
  VVCD_INTER_BuildAmvpList(w.p, w.view(), w.lut, cu, 0, 0, 0, &list);
  EXPECT_EQ(list.mv[0], (VVCD_Mv{40, 40}));
  // Final vector: mvp + (mvd << AmvrShift), 18-bit wrap. Integer AMVR (code 1).
  w.p.ref[1][0].poc = 12;
  w.cus.push_back(cu);
  VVCD_CuEntry& c = w.cus.back();
  VVCD_SetBits(c.modeBits, vvcd_mode::predList, 1);
  VVCD_SetBits(c.modeBits, vvcd_mode::amvrCode, 1);
  VVCD_SetBits(c.flagBits, vvcd_flag::mvpL0, 0);
  c.refIdxL0 = 1;
  c.refIdxL1 = -1;
  c.mvdL0[0] = 8193;  // -16 + (8193 << 4) = 131072 wraps to -131072
  c.mvdL0[1] = -3;    // 16 - 48
  const VVCD_InterMotionView v = w.view();
  ASSERT_EQ(VVCD_INTER_InferMotion(&w.p, &v, &w.lut, &c), 0);
  EXPECT_EQ(w.at(16, 16).mv[0], (VVCD_Mv{-131072, -32}));
  EXPECT_EQ(w.at(16, 16).refIdx[0], 1);
  EXPECT_EQ(w.at(16, 16).refIdx[1], -1);
  EXPECT_EQ(c.mvdL0[0], -131072);
  ASSERT_EQ(w.lut.count, 1);
  EXPECT_EQ(w.lut.entry[0].mv[0], (VVCD_Mv{-131072, -32}));
  EXPECT_EQ(VVCD_INTER_InferMotion(&w.p, nullptr, &w.lut, &c), -3);
}

TEST(InterAmvp, EqualSpatialCandidatesCollapse) {
  World w;
  w.p.temporalMvp = 0;
  w.add(12, 16, 4, 16, 0, {9, 9}, 0);  // A1
  w.add(16, 12, 16, 4, 0, {9, 9}, 0);  // B1, same vector
  VVCD_CuEntry cu = current(16, 16, 16, 16);
  VVCD_AmvpCandList list;
  VVCD_INTER_BuildAmvpList(w.p, w.view(), w.lut, cu, 0, 0, 0, &list);
  EXPECT_EQ(list.mv[0], (VVCD_Mv{9, 9}));
  EXPECT_EQ(list.mv[1], (VVCD_Mv{0, 0}));
  // Equal only after rounding to the AMVR precision: also collapsed.
  w.at(16, 12).mv[0] = {10, 12};
  VVCD_INTER_BuildAmvpList(w.p, w.view(), w.lut, cu, 0, 0, 4, &list);
  EXPECT_EQ(list.mv[0], (VVCD_Mv{16, 16}));
  EXPECT_EQ(list.mv[1], (VVCD_Mv{0, 0}));
}

// ---------------------------------------------------------------------------
// MMVD

TEST(InterMmvd, UniAndScaledBiOffsets) {
  World w;
  w.p.temporalMvp = 0;
  w.add(16, 12, 16, 4, 0, {5, 6}, 0);
  VVCD_CuEntry cu = current(16, 16, 16, 16);
  VVCD_SetBits(cu.flagBits, vvcd_flag::mmvdDistanceIdx, 2);   // 16
  VVCD_SetBits(cu.flagBits, vvcd_flag::mmvdDirectionIdx, 3);  // -y
  VVCD_CuEntry c1 = cu;
  VVCD_INTER_DeriveMmvd(w.p, w.view(), w.lut, &c1);
  EXPECT_EQ(w.at(16, 16).mv[0], (VVCD_Mv{5, -10}));
  EXPECT_EQ(VVCD_GetBits(c1.modeBits, vvcd_mode::predList), 1u);
  EXPECT_EQ(VVCD_GetBits(c1.modeBits, vvcd_mode::mmvd), 1u);
  w.p.mmvdFullpelOnly = 1;
  c1 = cu;
  VVCD_INTER_DeriveMmvd(w.p, w.view(), w.lut, &c1);
  EXPECT_EQ(w.at(16, 16).mv[0], (VVCD_Mv{5, -58}));
  // Bi-predicted base, list 0 at POC distance 4, list 1 at -8 (larger): list
  // 1 gets the offset (4, 0); list 0 the scaled one: tx = 16388 / -8 = -2048,
  // factor (4 * -2048 + 32) >> 6 = -128, -128 * 4 = -512 -> -2.
  World b;
  b.p.temporalMvp = 0;
  b.add(16, 12, 16, 4, 0, {5, 6}, 0, {-7, 1}, 1, 3, 1);
  VVCD_CuEntry c2 = cu;
  VVCD_SetBits(c2.flagBits, vvcd_flag::mmvdDistanceIdx, 0);
  VVCD_SetBits(c2.flagBits, vvcd_flag::mmvdDirectionIdx, 0);
  VVCD_INTER_DeriveMmvd(b.p, b.view(), b.lut, &c2);
  EXPECT_EQ(b.at(16, 16).mv[0], (VVCD_Mv{3, 6}));
  EXPECT_EQ(b.at(16, 16).mv[1], (VVCD_Mv{-3, 1}));
  EXPECT_EQ(VVCD_GetBits(c2.modeBits, vvcd_mode::bcwIdx), 3u);
  EXPECT_EQ(VVCD_GetBits(c2.modeBits, vvcd_mode::amvrCode), 3u);  // base's half-sample flag
  EXPECT_EQ(VVCD_GetBits(c2.modeBits, vvcd_mode::hpelFilter), 1u);
  // A long-term reference: the offset itself, negated for opposite directions.
  b.p.ref[1][1].longTerm = 1;
  c2 = cu;
  VVCD_SetBits(c2.flagBits, vvcd_flag::mmvdDistanceIdx, 0);
  VVCD_SetBits(c2.flagBits, vvcd_flag::mmvdDirectionIdx, 0);
  VVCD_INTER_DeriveMmvd(b.p, b.view(), b.lut, &c2);
  EXPECT_EQ(b.at(16, 16).mv[0], (VVCD_Mv{1, 6}));
  EXPECT_EQ(b.at(16, 16).mv[1], (VVCD_Mv{-3, 1}));
}

// ---------------------------------------------------------------------------
// GPM

TEST(InterGpm, PartitionTableIsTheStandards) {
  const std::vector<int>& angle = h266::table("angleIdx", 64);
  const std::vector<int>& dist = h266::table("distanceIdx", 64);
  ASSERT_EQ(angle.size(), 64u);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(VVCD_INTER_GpmPartition[i][0], angle[i]) << i;
    EXPECT_EQ(VVCD_INTER_GpmPartition[i][1], dist[i]) << i;
  }
}

// Partition 0 (angle 0, distance 1) of a 16x16 CU: offsetX = -8 + 2 = -6,
// motionIdx = ((4 xs - 6) * 2 + 5) * 8 = -56, 8, 72, 136 by column: column 0
// partition B, column 1 on the line, columns 2 and 3 partition A.
TEST(InterGpm, MotionStorageByColumn) {
  World w;
  VVCD_CuEntry cu = current(0, 0, 16, 16);
  VVCD_INTER_StoreGpmMotion(w.view(), cu, 0, 1, {1, 1}, 0, 0, {2, 2}, 1, 1);
  for (int y = 0; y < 16; y += 4) {
    const VVCD_MotionEntry& b = w.at(0, y);
    EXPECT_EQ(b.refIdx[0], -1);
    EXPECT_EQ(b.refIdx[1], 1);
    EXPECT_EQ(b.mv[1], (VVCD_Mv{2, 2}));
    const VVCD_MotionEntry& line = w.at(4, y);  // both lists: A in 0, B in 1
    EXPECT_EQ(line.refIdx[0], 0);
    EXPECT_EQ(line.mv[0], (VVCD_Mv{1, 1}));
    EXPECT_EQ(line.refIdx[1], 1);
    for (int x : {8, 12}) {
      EXPECT_EQ(w.at(x, y).refIdx[0], 0);
      EXPECT_EQ(w.at(x, y).refIdx[1], -1);
    }
  }
  // Same list for both partitions: the line carries B only.
  VVCD_INTER_StoreGpmMotion(w.view(), cu, 0, 1, {1, 1}, 0, 0, {2, 2}, 1, 0);
  EXPECT_EQ(w.at(4, 0).refIdx[0], 1);
  EXPECT_EQ(w.at(4, 0).mv[0], (VVCD_Mv{2, 2}));
  EXPECT_EQ(w.at(4, 0).refIdx[1], -1);
  // Angle 16 flips the sides: column 0 (motionIdx <= 0) is partition A.
  // (offsetX = -8 - 2 = -10; disLut[16] = -8: motionIdx = -(8 xs - 15) * 8 > 0
  // at column 0.)
  VVCD_INTER_StoreGpmMotion(w.view(), cu, 16, 1, {1, 1}, 0, 0, {2, 2}, 1, 1);
  EXPECT_EQ(w.at(0, 0).refIdx[0], -1);
  EXPECT_EQ(w.at(0, 0).refIdx[1], 1);
  EXPECT_EQ(w.at(12, 0).refIdx[0], 0);
}

// The side flip starts at angle 13. Distance 0, 16x16: at unit (0, 0)
// angle 12 gives motionIdx (-11)(-4) + (-11)(-4) = 88 > 0, partition A;
// angle 13 gives (-11)(-8) + (-11)(-4) = 132 > 0 but flipped, partition B;
// unit (3, 3) the other way round (-104 and -156).
TEST(InterGpm, FlipStartsAtAngle13) {
  World w;
  VVCD_CuEntry cu = current(0, 0, 16, 16);
  VVCD_INTER_StoreGpmMotion(w.view(), cu, 12, 0, {1, 1}, 0, 0, {2, 2}, 1, 1);
  EXPECT_EQ(w.at(0, 0).refIdx[0], 0);
  EXPECT_EQ(w.at(0, 0).refIdx[1], -1);
  EXPECT_EQ(w.at(12, 12).refIdx[1], 1);
  EXPECT_EQ(w.at(12, 12).refIdx[0], -1);
  VVCD_INTER_StoreGpmMotion(w.view(), cu, 13, 0, {1, 1}, 0, 0, {2, 2}, 1, 1);
  EXPECT_EQ(w.at(0, 0).refIdx[1], 1);
  EXPECT_EQ(w.at(0, 0).refIdx[0], -1);
  EXPECT_EQ(w.at(12, 12).refIdx[0], 0);
}

TEST(InterGpm, CandidatesAlternateLists) {
  World w;
  w.p.temporalMvp = 0;
  w.add(16, 12, 16, 4, 0, {1, 1}, 0, {2, 2}, 0);  // B1: candidate 0, bi
  w.add(12, 16, 4, 16, 0, {3, 3}, 1);             // A1: candidate 1, list 0 only
  VVCD_CuEntry cu = current(16, 16, 16, 16);
  VVCD_SetBits(cu.flagBits, vvcd_flag::gpmIdx0, 1);
  VVCD_SetBits(cu.flagBits, vvcd_flag::gpmIdx1, 0);
  cu.gpmPartitionIdx = 0;
  VVCD_INTER_DeriveGpm(w.p, w.view(), w.lut, &cu);
  // A = candidate 1 from list 1 if used, else list 0: (3, 3) index 1 list 0;
  // B = candidate 0 from list 0: (1, 1) index 0.
  EXPECT_EQ(cu.refIdxL0, 1);
  EXPECT_EQ(cu.refIdxL1, 0);
  EXPECT_EQ(VVCD_GetBits(cu.flagBits, vvcd_flag::gpmPartAList0), 1u);
  EXPECT_EQ(VVCD_GetBits(cu.flagBits, vvcd_flag::gpmPartBList0), 1u);
  const size_t slot = (static_cast<size_t>(16 / 8) * (128 / 8) + 16 / 8) * 12;
  EXPECT_EQ(w.slots[slot + 0], 3);
  EXPECT_EQ(w.slots[slot + 2], 1);
  EXPECT_EQ(w.at(16, 16).mv[0], (VVCD_Mv{1, 1}));  // column 0: B
  EXPECT_EQ(w.at(28, 16).mv[0], (VVCD_Mv{3, 3}));  // column 3: A
}

// ---------------------------------------------------------------------------
// Stored motion

TEST(InterStoredMotion, IntraAndCuStores) {
  std::vector<VVCD_StoredMotion> field(16 * 16);
  std::memset(field.data(), 0xff, field.size() * sizeof(field[0]));
  VVCD_INTER_StoreIntraMotion(field.data(), 16, 4, 0, 4, 16);  // no 8x8 corner inside
  for (const auto& m : field) EXPECT_EQ(m.list[0].mvx, -1);
  VVCD_INTER_StoreIntraMotion(field.data(), 16, 8, 8, 16, 8);
  EXPECT_EQ(field[16 + 1].list[0].refIdx, -1);
  EXPECT_EQ(field[16 + 1].list[0].mvx, 0);
  EXPECT_EQ(field[16 + 2].list[1].mvy, 0);
  EXPECT_EQ(field[16 + 3].list[0].mvx, -1);
  World w;
  VVCD_CuEntry& cu = w.add(32, 32, 16, 8, 0, {100, -32}, 1);
  VVCD_INTER_StoreCuMotion(w.view(), cu, field.data(), 16);
  for (int bx : {4, 5}) {
    const VVCD_StoredMotion& m = field[4 * 16 + bx];
    EXPECT_EQ(m.list[0].mvx, 290);
    EXPECT_EQ(m.list[0].mvy, -512);
    EXPECT_EQ(m.list[0].refIdx, 1);
    EXPECT_EQ(m.list[1].refIdx, -1);
  }
}

}  // namespace
