// Affine and subblock motion against cases worked by hand from H.266's
// affine control-point and subblock-temporal processes.
#include <gtest/gtest.h>

#include <cstdint>

#include "inter_affine.h"
#include "inter_motion_fixture.h"

namespace {

using inter_test::current;
using inter_test::World;

void set_slot(World& w, const VVCD_CuEntry& cu, int k, int l, VVCD_Mv mv) {
  const size_t slot = (static_cast<size_t>(cu.posY4 / 2) * (w.p.pictureWidth / 8) + cu.posX4 / 2) * 12;
  w.slots[slot + (k * 2 + l) * 2] = mv.x;
  w.slots[slot + (k * 2 + l) * 2 + 1] = mv.y;
}

VVCD_Mv get_slot(World& w, const VVCD_CuEntry& cu, int k, int l) {
  const size_t slot = (static_cast<size_t>(cu.posY4 / 2) * (w.p.pictureWidth / 8) + cu.posX4 / 2) * 12;
  return {w.slots[slot + (k * 2 + l) * 2], w.slots[slot + (k * 2 + l) * 2 + 1]};
}

// CP0 (0, 0), CP1 (16, 0) on a 16-wide CU: dHor = (128, 0), dVer = (0, 128);
// the unit (i, j) gets (4i + 2, 4j + 2).
TEST(InterAffine, SubblockVectorsOfALinearModel) {
  World w;
  VVCD_CuEntry cu = current(16, 16, 16, 16);
  VVCD_SetBits(cu.modeBits, vvcd_mode::predList, 1);
  const VVCD_Mv cp[3] = {{0, 0}, {16, 0}, {0, 0}};
  VVCD_INTER_DeriveAffineSubblockMv(w.view(), &cu, 0, cp, 1, false);
  EXPECT_EQ(VVCD_GetBits(cu.flagBits, vvcd_flag::affineFallbackL0), 0u);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(w.at(16 + 4 * i, 16 + 4 * j).mv[0], (VVCD_Mv{4 * i + 2, 4 * j + 2}));
      EXPECT_EQ(w.at(16 + 4 * i, 16 + 4 * j).refIdx[0], 1);
    }
  // Rounding of -3.5 toward zero at the half: CP0 (16, -4), CP1 (16, 0):
  // dHor = (0, 32), dVer = (-32, 0); unit (0, 0): x (2048 - 64 + 63) >> 7 = 15,
  // y (-512 + 64 + 64) >> 7 = -3.
  const VVCD_Mv cp2[3] = {{16, -4}, {16, 0}, {0, 0}};
  VVCD_INTER_DeriveAffineSubblockMv(w.view(), &cu, 0, cp2, 0, false);
  EXPECT_EQ(w.at(16, 16).mv[0], (VVCD_Mv{15, -3}));
}

// dHorX 2048 (CP1.x 256 on width 16): a = d = 16384, spans 17. Uni: 17 x 9 =
// 153, no fallback; bi: 17 x 17 = 289 > 225, fallback to the centre vector
// CP0 + dHor x 8 + dVer x 8 = (128, 128).
TEST(InterAffine, BoundingBoxFallback) {
  EXPECT_FALSE(VVCD_INTER_AffineFallbackTest(2048, 0, 0, 2048, 1));
  EXPECT_TRUE(VVCD_INTER_AffineFallbackTest(2048, 0, 0, 2048, 3));
  // Uni above 165: dHorX 3072 -> a = 20480, span 19, 19 x 9 = 171.
  EXPECT_TRUE(VVCD_INTER_AffineFallbackTest(3072, 0, 0, 0, 1));
  EXPECT_FALSE(VVCD_INTER_AffineFallbackTest(3071, 0, 0, 0, 1));
  // Bi at the threshold: spans 16 x 16 = 256 falls back, 15 x 15 = 225 not.
  EXPECT_TRUE(VVCD_INTER_AffineFallbackTest(1536, 0, 0, 1536, 3));
  EXPECT_FALSE(VVCD_INTER_AffineFallbackTest(1024, 0, 0, 1024, 3));
  World w;
  VVCD_CuEntry cu = current(0, 0, 16, 16);
  VVCD_SetBits(cu.modeBits, vvcd_mode::predList, 3);
  const VVCD_Mv cp[3] = {{0, 0}, {256, 0}, {0, 0}};
  VVCD_INTER_DeriveAffineSubblockMv(w.view(), &cu, 1, cp, 0, false);
  EXPECT_EQ(VVCD_GetBits(cu.flagBits, vvcd_flag::affineFallbackL1), 1u);
  for (int y = 0; y < 16; y += 4)
    for (int x = 0; x < 16; x += 4) EXPECT_EQ(w.at(x, y).mv[1], (VVCD_Mv{128, 128}));
}

TEST(InterAffine, InheritedControlPoints) {
  World w;
  VVCD_CuEntry& nb = w.add(0, 0, 16, 16, 0, {0, 0}, 0);
  VVCD_SetBits(nb.flagBits, vvcd_flag::affine, 1);
  set_slot(w, nb, 0, 0, {0, 0});
  set_slot(w, nb, 1, 0, {16, 0});
  VVCD_CuEntry cu = current(16, 0, 16, 16);
  VVCD_Mv out[3];
  VVCD_INTER_InheritAffineCpmv(w.p, w.view(), cu, true, nb, 0, out);
  EXPECT_EQ(out[0], (VVCD_Mv{16, 0}));
  EXPECT_EQ(out[1], (VVCD_Mv{32, 0}));
  EXPECT_EQ(out[2], (VVCD_Mv{16, 16}));
}

// A six-parameter neighbour in the CTU row above: its bottom 4x4 vectors
// (100, 0) and (112, 0) with the four-parameter model: dHor = (96, 0), dVer =
// (0, 96); CP2 of a six-parameter CU at (0, 80): (100, 12). The neighbour's
// own CP2 is never read.
TEST(InterAffine, InheritanceAcrossTheCtuRow) {
  World w;
  VVCD_CuEntry& nb = w.add(0, 48, 16, 16, 0, {0, 0}, 0);
  VVCD_SetBits(nb.flagBits, vvcd_flag::affine, 1);
  VVCD_SetBits(nb.flagBits, vvcd_flag::affine6Param, 1);
  set_slot(w, nb, 0, 0, {-999, 5});
  set_slot(w, nb, 1, 0, {777, 3});
  set_slot(w, nb, 2, 0, {3000, 3000});
  w.at(0, 60).mv[0] = {100, 0};
  w.at(12, 60).mv[0] = {112, 0};
  VVCD_CuEntry cu = current(0, 64, 16, 16);
  VVCD_Mv out[3];
  VVCD_INTER_InheritAffineCpmv(w.p, w.view(), cu, true, nb, 0, out);
  EXPECT_EQ(out[0], (VVCD_Mv{100, 0}));
  EXPECT_EQ(out[1], (VVCD_Mv{112, 0}));
  EXPECT_EQ(out[2], (VVCD_Mv{100, 12}));
}

// Corners of the CU at (16, 16) 16x16: CP1 from B2 (4, 4), CP2 from B1
// (8, 4), CP3 from A1 (6, 8), all list 0 index 0, P slice.
World corner_world() {
  World w;
  w.p.sliceIsP = 1;
  w.p.temporalMvp = 0;
  w.p.affineEnabled = 1;
  w.p.maxNumSubblockMergeCand = 5;
  w.add(12, 12, 4, 4, 0, {4, 4}, 0);   // B2
  w.add(24, 12, 8, 4, 0, {8, 4}, 0);   // B1
  w.add(12, 24, 4, 8, 0, {6, 8}, 0);   // A1
  return w;
}

TEST(InterAffine, ConstructedCandidates) {
  World w = corner_world();
  VVCD_CuEntry cu = current(16, 16, 16, 16);
  VVCD_SubblockMergeList list;
  // Four-parameter only: {CP1, CP2}, then {CP1, CP3} with CP2 derived:
  // k = 7, ((4 x 128 + (4 << 7)) >> 7, (4 x 128 - (2 << 7)) >> 7) = (8, 2).
  VVCD_INTER_BuildSubblockMergeList(w.p, w.view(), cu, 3, &list);
  ASSERT_EQ(list.count, 4);  // stops once candidate 3 exists
  EXPECT_EQ(list.cand[0].model, 0);
  EXPECT_EQ(list.cand[0].cp[0][0], (VVCD_Mv{4, 4}));
  EXPECT_EQ(list.cand[0].cp[0][1], (VVCD_Mv{8, 4}));
  EXPECT_EQ(list.cand[1].cp[0][1], (VVCD_Mv{8, 2}));
  // Zero candidates of a P slice.
  EXPECT_EQ(list.cand[2].interDir, 1);
  EXPECT_EQ(list.cand[2].refIdx[1], -1);
  EXPECT_EQ(list.cand[3].cp[0][1], (VVCD_Mv{0, 0}));
  // Six-parameter: {CP1, CP2, CP3} first.
  w.p.sixParamAffineEnabled = 1;
  VVCD_INTER_BuildSubblockMergeList(w.p, w.view(), cu, 0, &list);
  ASSERT_EQ(list.count, 1);
  EXPECT_EQ(list.cand[0].model, 1);
  EXPECT_EQ(list.cand[0].cp[0][2], (VVCD_Mv{6, 8}));
  // Different reference indices at the corners: no constructed candidate
  // from them.
  w.at(12, 24).refIdx[0] = 1;
  VVCD_INTER_BuildSubblockMergeList(w.p, w.view(), cu, 0, &list);
  EXPECT_EQ(list.cand[0].model, 0);
  EXPECT_EQ(list.cand[0].cp[0][1], (VVCD_Mv{8, 4}));
}

TEST(InterAffine, ApplyingAnAffineMergeCandidate) {
  World w = corner_world();
  VVCD_CuEntry cu = current(16, 16, 16, 16);
  w.cus.push_back(cu);
  VVCD_CuEntry& c = w.cus.back();
  VVCD_SetBits(c.flagBits, vvcd_flag::merge, 1);
  VVCD_SetBits(c.flagBits, vvcd_flag::subblockMerge, 1);
  VVCD_SetBits(c.flagBits, vvcd_flag::subblockMergeIdx, 0);
  const VVCD_InterMotionView v = w.view();
  ASSERT_EQ(VVCD_INTER_InferMotion(&w.p, &v, &w.lut, &c), 0);
  EXPECT_EQ(VVCD_GetBits(c.flagBits, vvcd_flag::affine), 1u);
  EXPECT_EQ(VVCD_GetBits(c.modeBits, vvcd_mode::predList), 1u);
  EXPECT_EQ(get_slot(w, c, 1, 0), (VVCD_Mv{8, 4}));
  // dHor = ((8 - 4) << 3, 0) = (32, 0), dVer = (0, 32): unit (1, 2) at
  // (6, 10): (4 x 128 + 32 x 6 + 63) >> 7 = 5, (512 + 320 + 63) >> 7 = 6.
  EXPECT_EQ(w.at(20, 24).mv[0], (VVCD_Mv{5, 6}));
  EXPECT_EQ(w.at(20, 24).refIdx[1], -1);
  EXPECT_EQ(w.lut.count, 0);  // no history update for subblock merge
}

// Affine predictor mode with only A1 (12, -4) usable: the translational
// predictor (C2, C2, C2), then zero. Differences (1, 0) and (0, 1) at quarter
// precision: CP0 = (16, -4), CP1 = (12 + 0 + 4, -4 + 4 + 0) = (16, 0).
TEST(InterAffine, PredictorModeFromATranslationalCorner) {
  World w;
  w.p.temporalMvp = 0;
  w.add(12, 24, 4, 8, 0, {12, -4}, 0);  // A1 of (16, 16) 16x16
  VVCD_CuEntry cu = current(16, 16, 16, 16);
  VVCD_Mv pred[2][3];
  VVCD_INTER_BuildAffineAmvpList(w.p, w.view(), cu, 0, 0, 2, pred);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(pred[0][k], (VVCD_Mv{12, -4}));
    EXPECT_EQ(pred[1][k], (VVCD_Mv{0, 0}));
  }
  w.cus.push_back(cu);
  VVCD_CuEntry& c = w.cus.back();
  VVCD_SetBits(c.flagBits, vvcd_flag::affine, 1);
  VVCD_SetBits(c.modeBits, vvcd_mode::predList, 1);
  c.refIdxL0 = 0;
  c.refIdxL1 = -1;
  set_slot(w, c, 0, 0, {1, 0});
  set_slot(w, c, 1, 0, {0, 1});
  const VVCD_InterMotionView v = w.view();
  ASSERT_EQ(VVCD_INTER_InferMotion(&w.p, &v, &w.lut, &c), 0);
  EXPECT_EQ(get_slot(w, c, 0, 0), (VVCD_Mv{16, -4}));
  EXPECT_EQ(get_slot(w, c, 1, 0), (VVCD_Mv{16, 0}));
  EXPECT_EQ(w.at(16, 16).mv[0], (VVCD_Mv{15, -3}));
  EXPECT_EQ(w.at(28, 28).refIdx[1], -1);
}

// A six-parameter CU with corners C0 (B2) and C1 (B1) but no C2: no
// constructed candidate; the translational ones in the order C2, C1, C0.
TEST(InterAffine, TranslationalPredictorOrder) {
  World w;
  w.p.temporalMvp = 0;
  w.add(12, 12, 4, 4, 0, {4, 4}, 0);  // B2: C0
  w.add(24, 12, 8, 4, 0, {8, 8}, 0);  // B1: C1
  VVCD_CuEntry cu = current(16, 16, 16, 16);
  VVCD_SetBits(cu.flagBits, vvcd_flag::affine6Param, 1);
  VVCD_Mv pred[2][3];
  VVCD_INTER_BuildAffineAmvpList(w.p, w.view(), cu, 0, 0, 0, pred);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(pred[0][k], (VVCD_Mv{8, 8}));
    EXPECT_EQ(pred[1][k], (VVCD_Mv{4, 4}));
  }
  // Four-parameter: C0 and C1 make the constructed candidate first.
  VVCD_SetBits(cu.flagBits, vvcd_flag::affine6Param, 0);
  VVCD_INTER_BuildAffineAmvpList(w.p, w.view(), cu, 0, 0, 0, pred);
  EXPECT_EQ(pred[0][0], (VVCD_Mv{4, 4}));
  EXPECT_EQ(pred[0][1], (VVCD_Mv{8, 8}));
  EXPECT_EQ(pred[1][0], (VVCD_Mv{8, 8}));
}

// Subblock temporal candidate: no A1, so no shift; the centre (24, 24) of the
// CU holds list-0 motion (20, 0) toward POC 0 from POC 4 (distance 4, the
// current distance to reference 0 is 8 - 4 = 4: unscaled). The 8x8 subblock
// at (16, 16) reads (16, 16) with (40, 0); the one at (24, 16) reads (24, 16)
// without motion and takes the default.
TEST(InterSbTmvp, DefaultAndSubblockMotion) {
  World w;
  w.p.sliceIsP = 1;
  w.p.temporalMvp = 1;
  w.p.sbtmvpEnabled = 1;
  w.p.maxNumSubblockMergeCand = 5;
  w.colField.resize(16 * 16);
  for (auto& m : w.colField) m.list[0].refIdx = m.list[1].refIdx = -1;
  w.p.col.field = w.colField.data();
  w.p.col.widthIn8 = 16;
  w.p.col.poc = 4;
  w.p.col.refPoc[0][0] = 0;
  auto put = [&](int x, int y, int mvx) {
    VVCD_StoredMotion& m = w.colField[static_cast<size_t>(y / 8) * 16 + x / 8];
    m.list[0].refIdx = 0;
    m.list[0].mvx = VVCD_MvToStored(mvx);
    m.list[0].mvy = 0;
  };
  put(24, 24, 20);
  put(16, 16, 40);
  VVCD_CuEntry cu = current(16, 16, 16, 16);
  VVCD_SubblockMergeList list;
  VVCD_INTER_BuildSubblockMergeList(w.p, w.view(), cu, 1, &list);
  ASSERT_GE(list.count, 1);
  EXPECT_EQ(list.cand[0].kind, 1);
  EXPECT_EQ(w.at(16, 16).refIdx[0], -1);  // not chosen: no subblock motion written
  VVCD_INTER_BuildSubblockMergeList(w.p, w.view(), cu, 0, &list);
  EXPECT_EQ(list.count, 1);
  EXPECT_EQ(list.cand[0].cp[0][0], (VVCD_Mv{20, 0}));
  for (int y : {16, 20})
    for (int x : {16, 20}) EXPECT_EQ(w.at(x, y).mv[0], (VVCD_Mv{40, 0}));
  EXPECT_EQ(w.at(24, 16).mv[0], (VVCD_Mv{20, 0}));
  EXPECT_EQ(w.at(28, 28).mv[0], (VVCD_Mv{20, 0}));
  // The current picture at the POC of reference 0: no candidate.
  w.p.ref[0][0].poc = 8;
  VVCD_SubblockMergeCand c;
  EXPECT_FALSE(VVCD_INTER_DeriveSbTmvp(w.p, w.view(), cu, false, &c));
}

}  // namespace
