// Intra block copy: the IBC candidate list and block-vector prediction
// against hand-worked cases, and the prediction from the wrapping IBC buffer
// against a per-sample modulo reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "inter_ibc.h"
#include "inter_motion_fixture.h"
#include "kernel_check/kernel_check.h"

namespace {

using inter_test::current;
using inter_test::World;

VVCD_CuEntry ibc_cu(int x, int y, int w, int h) {
  VVCD_CuEntry cu = current(x, y, w, h);
  VVCD_SetBits(cu.modeBits, vvcd_mode::predMode, 2);
  VVCD_SetBits(cu.modeBits, vvcd_mode::predList, 1);
  return cu;
}

TEST(InterIbc, SpatialCandidatesAndPruningWithoutTiles) {
  World w;
  w.p.maxNumIbcMergeCand = 6;
  w.add(12, 16, 4, 16, 2, {-256, 0}, 0);  // A1
  w.add(16, 12, 16, 4, 2, {-256, 0}, 0);  // B1, same vector: pruned
  VVCD_CuEntry cu = ibc_cu(16, 16, 16, 16);
  VVCD_MergeCandList list;
  VVCD_INTER_BuildIbcList(w.p, w.view(), w.lut, cu, 1, &list);
  ASSERT_EQ(list.count, 2);
  EXPECT_EQ(list.cand[0].mv[0], (VVCD_Mv{-256, 0}));
  EXPECT_EQ(list.cand[0].kind, 2);
  EXPECT_EQ(list.cand[1].mv[0], (VVCD_Mv{0, 0}));  // zero candidate
  EXPECT_EQ(list.cand[1].refIdx[0], -1);
  EXPECT_EQ(list.cand[1].interDir, 1);
  // An inter (not IBC) neighbour is no IBC candidate.
  World w2;
  w2.p.maxNumIbcMergeCand = 6;
  w2.add(12, 16, 4, 16, 0, {-256, 0}, 0);
  w2.add(16, 12, 16, 4, 2, {-512, 16}, 0);
  VVCD_INTER_BuildIbcList(w2.p, w2.view(), w2.lut, cu, 0, &list);
  EXPECT_EQ(list.cand[0].mv[0], (VVCD_Mv{-512, 16}));
}

// Only the newest history entry is compared with A1 and B1.
TEST(InterIbc, HistoryPruningOnlyForTheNewestEntry) {
  World w;
  w.p.maxNumIbcMergeCand = 6;
  w.add(12, 16, 4, 16, 2, {-64, 0}, 0);  // A1
  w.lut.count = 2;
  w.lut.entry[0] = {1, 0, {{-64, 0}, {0, 0}}, {0, -1}, 2};
  w.lut.entry[1] = {1, 0, {{-64, 0}, {0, 0}}, {0, -1}, 2};
  VVCD_CuEntry cu = ibc_cu(16, 16, 16, 16);
  VVCD_MergeCandList list;
  VVCD_INTER_BuildIbcList(w.p, w.view(), w.lut, cu, 1, &list);
  ASSERT_EQ(list.count, 2);
  EXPECT_EQ(list.cand[1].mv[0], (VVCD_Mv{-64, 0}));  // the older entry, not compared
  EXPECT_EQ(list.cand[1].refIdx[0], 0);
}

TEST(InterIbc, SmallCusHaveNoSpatialCandidatesAndNoHistoryUpdate) {
  World w;
  w.p.maxNumIbcMergeCand = 6;
  w.add(12, 16, 4, 4, 2, {-256, 0}, 0);
  w.lut.count = 2;
  w.lut.entry[0] = {1, 0, {{-64, 0}, {0, 0}}, {0, -1}, 2};
  w.lut.entry[1] = {1, 0, {{-128, 0}, {0, 0}}, {0, -1}, 2};
  VVCD_CuEntry cu = ibc_cu(16, 16, 4, 4);
  VVCD_MergeCandList list;
  VVCD_INTER_BuildIbcList(w.p, w.view(), w.lut, cu, 2, &list);
  ASSERT_EQ(list.count, 3);
  EXPECT_EQ(list.cand[0].mv[0], (VVCD_Mv{-128, 0}));  // newest history first
  EXPECT_EQ(list.cand[1].mv[0], (VVCD_Mv{-64, 0}));
  EXPECT_EQ(list.cand[2].refIdx[0], -1);
  w.cus.push_back(cu);
  VVCD_CuEntry& c = w.cus.back();
  VVCD_SetBits(c.flagBits, vvcd_flag::merge, 1);
  VVCD_SetBits(c.flagBits, vvcd_flag::mergeIdx, 1);
  const VVCD_InterMotionView v = w.view();
  ASSERT_EQ(VVCD_INTER_DeriveIbc(&w.p, &v, &w.lut, &c), 0);
  EXPECT_EQ(w.at(16, 16).mv[0], (VVCD_Mv{-64, 0}));
  EXPECT_EQ(VVCD_GetBits(c.flagBits, vvcd_flag::motionKind), 2u);
  EXPECT_EQ(w.lut.count, 2);  // 16 samples: no update
  EXPECT_EQ(w.lut.entry[1].mv[0].x, -128);
}

// Predictor mode: predictor (-100, 37) rounded to integer samples (-96, 32),
// difference (-3, 1) << 4: block vector (-144, 48); four-sample AMVR rounds
// (-100, 37) to (-128, 64) and scales the difference by 64.
TEST(InterIbc, BlockVectorPrediction) {
  for (int amvr : {0, 2}) {
    World w;
    w.p.maxNumIbcMergeCand = 6;
    w.add(12, 16, 4, 16, 2, {-100, 37}, 0);
    w.cus.push_back(ibc_cu(16, 16, 16, 16));
    VVCD_CuEntry& c = w.cus.back();
    VVCD_SetBits(c.modeBits, vvcd_mode::amvrCode, amvr);
    c.mvdL0[0] = -3;
    c.mvdL0[1] = 1;
    const VVCD_InterMotionView v = w.view();
    ASSERT_EQ(VVCD_INTER_DeriveIbc(&w.p, &v, &w.lut, &c), 0);
    const VVCD_Mv want = amvr == 0 ? VVCD_Mv{-144, 48} : VVCD_Mv{-128 - 192, 64 + 64};
    EXPECT_EQ(w.at(16, 16).mv[0], want);
    EXPECT_EQ(c.mvdL0[0], want.x);
    EXPECT_EQ(w.at(16, 16).refIdx[1], -1);
    ASSERT_EQ(w.lut.count, 1);
    EXPECT_EQ(w.lut.entry[0].refIdx[0], 0);
    VVCD_INTER_SpreadCuMotion(v, c);
    EXPECT_EQ(w.at(28, 28).mv[0], want);
  }
}

// Prediction from a 128-CTU buffer (256 x 128 luma, 128 x 64 chroma)
// against buf[(y + dy) mod H][(x + dx) mod W] per sample.
TEST(InterIbc, PredictionWrapsInsideTheBuffer) {
  kcheck::Rng rng(kcheck::seed_from_env() + 2201);
  for (int bd : {8, 10}) {
    const int ctb = 128, wb = 32768 / ctb;
    std::vector<uint16_t> b16[3];
    std::vector<uint8_t> b8[3];
    VVCD_IbcBufferView buf{{nullptr, nullptr, nullptr}, wb, ctb, bd};
    for (int c = 0; c < 3; ++c) {
      const size_t n = static_cast<size_t>(wb >> (c ? 1 : 0)) * (ctb >> (c ? 1 : 0));
      b16[c].resize(n);
      b8[c].resize(n);
      for (size_t i = 0; i < n; ++i) {
        b16[c][i] = static_cast<uint16_t>(rng.range(0, 1023));
        b8[c][i] = static_cast<uint8_t>(b16[c][i]);
      }
      buf.plane[c] = bd == 8 ? static_cast<const void*>(b8[c].data()) : b16[c].data();
    }
    const int pw = 512, ph = 256;
    std::vector<uint16_t> pic(static_cast<size_t>(pw) * ph);
    const VVCD_PlaneView dst{pic.data(), pw, pw, ph};
    struct Case {
      int comp, x, y, w, h;
      VVCD_Mv bv;
    };
    const Case cases[] = {
        {0, 240, 128, 32, 8, {0, 0}},          // columns 240..271: split at 256
        {0, 300, 136, 16, 16, {-256 * 16, 0}}, // -256 samples: the block's own columns
        {0, 64, 200, 16, 16, {-16 * 20, 16 * 50}},   // rows 122..137: past the bottom, wrapped
        {1, 100, 70, 8, 8, {-48, 0}},          // chroma: -1.5 samples -> -2
        {2, 120, 60, 16, 8, {16 * 10, -16 * 90}},
        {0, 8, 8, 16, 16, {-131072, -131072}},  // any vector stays inside the buffer
    };
    for (const Case& t : cases) {
      VVCD_INTER_IbcPredict(buf, t.comp, t.bv, t.x, t.y, t.w, t.h,
                            bd == 8 ? VVCD_PlaneView{pic.data(), pw * 2, pw, ph} : dst);
      const int sh = t.comp ? 1 : 0, bw = wb >> sh, bh = ctb >> sh;
      // floor(v / 16) then floor again by 2 for chroma.
      auto fl = [](int v, int d) { return v >= 0 ? v / d : -((-v + d - 1) / d); };
      const int dx = fl(fl(t.bv.x + 8 - (t.bv.x >= 0 ? 1 : 0), 16), 1 << sh);
      const int dy = fl(fl(t.bv.y + 8 - (t.bv.y >= 0 ? 1 : 0), 16), 1 << sh);
      for (int j = 0; j < t.h; ++j)
        for (int i = 0; i < t.w; ++i) {
          const int sx = ((t.x + i + dx) % bw + bw) % bw, sy = ((t.y + j + dy) % bh + bh) % bh;
          const uint16_t want = b16[t.comp][static_cast<size_t>(sy) * bw + sx];
          const uint16_t got = bd == 8 ? reinterpret_cast<const uint8_t*>(pic.data())[(t.y + j) * pw * 2 + t.x + i]
                                       : pic[static_cast<size_t>(t.y + j) * pw + t.x + i];
          ASSERT_EQ(got, bd == 8 ? static_cast<uint8_t>(want) : want)
              << "depth " << bd << " comp " << t.comp << " at " << i << "," << j;
        }
    }
    // The worked chroma shift: -48 (1/16 luma) is -3 luma samples, -2 chroma.
    EXPECT_EQ(((-48 + 8) >> 4) >> 1, -2);
  }
}

}  // namespace
