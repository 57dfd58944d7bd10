// Random bits as CABAC data, random CU geometry and random tool settings:
// the prediction-data parsers either fail with -26 or store values inside
// their ranges, and (under the address sanitizer) never touch memory outside
// the records.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "inter_syntax.h"
#include "intra_syntax.h"
#include "pred_syntax_fixture.h"

namespace {

// Position and size in luma samples. The CU records and the CTU lookup in both tests are built
// from these four values.
struct RandomCu {
  int x, y, w, h;
};

// A CU of random power-of-two size inside a 256x256 picture of 128 CTUs,
// aligned to its size.
RandomCu randomCu(std::mt19937& rng) {
  RandomCu c;
  // The shift is 0 to 5, so each side is 4 to 128. Width and height are drawn apart, so long thin
  // shapes such as 4x128 occur.
  c.w = 4 << (rng() % 6);
  c.h = 4 << (rng() % 6);
  // A width of 64 gives x of 0, 64, 128 or 192. Being a multiple of its own power-of-two size, at
  // most 128, the CU stays inside the picture and does not straddle a CTU boundary.
  c.x = static_cast<int>(rng() % (256 / c.w)) * c.w;
  c.y = static_cast<int>(rng() % (256 / c.h)) * c.h;
  return c;
}

std::vector<uint8_t> randomBytes(std::mt19937& rng) {
  // The size is 64 to 127 bytes, which keeps the fill up to byte 40 below in bounds.
  std::vector<uint8_t> bytes(64 + rng() % 64);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  // Some all-ones runs: the longest Exp-Golomb prefixes.
  if (rng() % 4 == 0) std::fill(bytes.begin() + 4, bytes.begin() + 40, 0xFF);
  return bytes;
}

void randomTools(std::mt19937& rng, TestPicture& pic) {
  vvc::VvcSps& s = pic.sps;
  s.sps_mip_enabled_flag = rng() & 1;
  s.sps_mrl_enabled_flag = rng() & 1;
  s.sps_isp_enabled_flag = rng() & 1;
  s.sps_bdpcm_enabled_flag = rng() & 1;
  // Gives 2 to 5, that is block sides from 4 to 32.
  s.log2MaxTransformSkipSize = 2 + static_cast<int>(rng() % 4);
  s.maxTbSizeY = rng() & 1 ? 64 : 32;
  s.sps_cclm_enabled_flag = rng() & 1;
  s.sps_qtbtt_dual_tree_intra_flag = rng() & 1;
  s.sps_amvr_enabled_flag = rng() & 1;
  s.sps_affine_enabled_flag = rng() & 1;
  s.sps_6param_affine_enabled_flag = rng() & 1;
  s.sps_affine_amvr_enabled_flag = rng() & 1;
  s.sps_smvd_enabled_flag = rng() & 1;
  s.sps_mmvd_enabled_flag = rng() & 1;
  s.sps_ciip_enabled_flag = rng() & 1;
  s.sps_gpm_enabled_flag = rng() & 1;
  s.sps_bcw_enabled_flag = rng() & 1;
  s.maxNumMergeCand = 1 + static_cast<int>(rng() % 6);
  // The range is 2 to maxNumMergeCand: with 6 merge candidates the remainder is 0 to 4 and the
  // result 2 to 6. The test for at least 2 comes first because a single candidate would make the
  // modulo divide by zero.
  s.maxNumGpmMergeCand = s.sps_gpm_enabled_flag && s.maxNumMergeCand >= 2
                             ? 2 + static_cast<int>(rng() % (s.maxNumMergeCand - 1))
                             : 0;
  s.maxNumIbcMergeCand = 1 + static_cast<int>(rng() % 6);
  // Zero is a possible count. The inter test requires a subblock merge index below this count, so
  // a block parsed with a count of zero must not come out with the subblock merge flag set.
  pic.ph.maxNumSubblockMergeCand = static_cast<int>(rng() % 6);
  pic.ph.ph_mvd_l1_zero_flag = rng() & 1;
  vvc::VvcSlice& sl = pic.slice;
  sl.sliceType = static_cast<uint8_t>(rng() % 3);
  sl.numRefIdxActive[0] = static_cast<uint8_t>(1 + rng() % 15);
  sl.numRefIdxActive[1] = static_cast<uint8_t>(1 + rng() % 15);
  sl.noBackwardPred = rng() & 1;
  // Symmetric references are active entries (or -1).
  sl.refIdxSymL0 = static_cast<int32_t>(rng() % (sl.numRefIdxActive[0] + 1)) - 1;
  // Adding one to the count before the modulo makes room for -1: with 3 active entries the result
  // is -1 to 2.
  sl.refIdxSymL1 = static_cast<int32_t>(rng() % (sl.numRefIdxActive[1] + 1)) - 1;
  for (auto& list : sl.weightTable)
    for (auto& entry : list)
      for (auto& comp : entry.comp) comp.presentFlag = rng() % 8 == 0;
}

// The seed is fixed, so a failing round comes back in every run. Each round builds a new picture,
// which keeps records of earlier rounds from acting as neighbours.
TEST(PredSyntaxRandom, IntraValuesStayInRange) {
  std::mt19937 rng(1234);
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    TestPicture pic(128, 256, 256);
    randomTools(rng, pic);
    // Overrides the slice type drawn by randomTools, so it has to come after that call.
    pic.slice.sliceType = 2;
    // Neighbours with random modes around the CU.
    const RandomCu c = randomCu(rng);
    // A 4 sample wide column touching the left edge of the CU. One time in three its prediction
    // mode is 2 instead of 1, the value the inter test uses for IBC blocks.
    if (c.x > 0) pic.setIntraMode(pic.addCu(c.x - 4, c.y, 4, c.h, 1 + (rng() % 3 == 0)), rng() % 67);
    if (c.y > 0) pic.setIntraMode(pic.addCu(c.x, c.y - 4, c.w, 4, 1), rng() % 67);
    VVCD_CuEntry* cu = pic.addCu(c.x, c.y, c.w, c.h, 1);
    // Tree type 1 passes no chroma record to the parser and 2 passes no luma record; 0 passes
    // both. The range checks after the parse follow the same split.
    const int treeType = static_cast<int>(rng() % 3);
    VVCD_ChromaCuEntry* chromaCu = pic.addChromaCu(c.x, c.y, c.w, c.h, treeType == 2,
                                                   static_cast<int>(rng() % 4));
    VVCD_CtuRecord* ctu = pic.ctuAt(c.x, c.y);
    ctu->split64 = static_cast<uint8_t>(rng() % 7);
    ctu->split64x32 = static_cast<uint8_t>(rng() % 7);
    ctu->split64Luma = static_cast<uint8_t>(rng() % 7);
    const std::vector<uint8_t> bytes = randomBytes(rng);
    BinReader r(bytes, 2);
    const int status = VVCD_INTRA_Parse(treeType == 2 ? nullptr : cu, treeType == 1 ? nullptr : chromaCu,
                                        &pic.sps, r.ctx.get(), treeType, &pic.ph, ctu,
                                        pic.lumaTuSlot(ctu), pic.chromaTuSlot(ctu));
    ASSERT_TRUE(status == 0 || status == -26) << status;
    if (status != 0) continue;
    ++parsed;
    if (treeType != 2) {
      // The same field is held to 15 when the MIP flag is set and to 66 otherwise, so the flag has
      // to be read with it.
      const uint64_t m = mode(cu, vvcd_mode::intraLumaMode);
      EXPECT_LE(m, mode(cu, vvcd_mode::mip) ? 15u : 66u);
      const uint64_t parts = mode(cu, vvcd_mode::numIntraParts);
      EXPECT_TRUE(parts == 1 || parts == 2 || parts == 4);
      EXPECT_LE(mode(cu, vvcd_mode::mrlIdx), 2u);
    }
    if (treeType != 1) {
      EXPECT_LE(VVCD_GetBits(*chromaCu, vvcd_chroma::intraChromaMode), 69u);
    }
  }
  // Without this count the test would still pass if nearly every parse failed, since failed rounds
  // skip the range checks.
  EXPECT_GT(parsed, 1000);
}

TEST(PredSyntaxRandom, InterValuesStayInRange) {
  std::mt19937 rng(99);
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    TestPicture pic(128, 256, 256);
    randomTools(rng, pic);
    const RandomCu c = randomCu(rng);
    if (c.x > 0) {
      VVCD_CuEntry* left = pic.addCu(c.x - 4, c.y, 4, c.h, 0);
      VVCD_SetBits(left->flagBits, vvcd_flag::affine, rng() & 1);
    }
    // Slice type 2 forces an IBC block; in the other slice types one block in four is IBC.
    const bool ibc = pic.slice.sliceType == 2 || rng() % 4 == 0;
    VVCD_CuEntry* cu = pic.addCu(c.x, c.y, c.w, c.h, ibc ? 2 : 0);
    // Skip is set before the parse, so it is an input to the parser and part of the snapshot taken
    // below.
    VVCD_SetBits(cu->flagBits, vvcd_flag::skip, rng() % 3 == 0);
    VVCD_CtuRecord* ctu = pic.ctuAt(c.x, c.y);
    const std::vector<uint8_t> bytes = randomBytes(rng);
    BinReader r(bytes, pic.slice.sliceType);
    // A failed parse must leave the CU record byte for byte as it was, which the comparison
    // against this copy checks.
    const VVCD_CuEntry before = *cu;
    const int status = VVCD_INTER_Parse(r.ctx.get(), &pic.sps, &pic.pps, &pic.ph, &pic.slice, ctu, cu);
    ASSERT_TRUE(status == 0 || status == -26) << status;
    if (status != 0) {
      EXPECT_EQ(0, std::memcmp(&before, cu, sizeof(before)));
      continue;
    }
    ++parsed;
    const int n0 = pic.slice.numRefIdxActive[0], n1 = pic.slice.numRefIdxActive[1];
    // List 0 accepts one value outside the active range besides -1, namely 16; list 1 does not.
    EXPECT_TRUE(cu->refIdxL0 == -1 || cu->refIdxL0 == 16 || cu->refIdxL0 < n0);
    EXPECT_TRUE(cu->refIdxL1 == -1 || cu->refIdxL1 < n1);
    // The limit depends on the block type, as IBC has its own candidate count. Subblock merge is
    // left out here because its index is stored apart and is checked against the picture header
    // count.
    if (flag(cu, vvcd_flag::merge) && !flag(cu, vvcd_flag::subblockMerge)) {
      const int maxIdx = ibc ? pic.sps.maxNumIbcMergeCand : pic.sps.maxNumMergeCand;
      EXPECT_LT(flag(cu, vvcd_flag::mergeIdx), static_cast<uint64_t>(maxIdx));
    }
    if (mode(cu, vvcd_mode::gpm)) {
      EXPECT_LT(flag(cu, vvcd_flag::gpmIdx0), static_cast<uint64_t>(pic.sps.maxNumGpmMergeCand));
      EXPECT_LT(flag(cu, vvcd_flag::gpmIdx1), static_cast<uint64_t>(pic.sps.maxNumGpmMergeCand));
      // The two partitions must use different candidates, which is why randomTools gives GPM
      // either no candidates or at least two.
      EXPECT_NE(flag(cu, vvcd_flag::gpmIdx0), flag(cu, vvcd_flag::gpmIdx1));
    }
    if (flag(cu, vvcd_flag::subblockMerge)) {
      EXPECT_LT(flag(cu, vvcd_flag::subblockMergeIdx),
                static_cast<uint64_t>(pic.ph.maxNumSubblockMergeCand));
    }
    EXPECT_LE(mode(cu, vvcd_mode::bcwIdx), 4u);
    // Both ends are allowed: each component lies in -131072 to 131072.
    for (int32_t v : {cu->mvdL0[0], cu->mvdL0[1], cu->mvdL1[0], cu->mvdL1[1]}) {
      EXPECT_LE(v, 1 << 17);
      EXPECT_GE(v, -(1 << 17));
    }
  }
  EXPECT_GT(parsed, 1000);
}

}  // namespace
