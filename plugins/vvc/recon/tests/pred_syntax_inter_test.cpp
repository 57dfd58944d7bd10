// Inter and IBC prediction-data syntax: bins coded with the test CABAC
// encoder are parsed into hand-built CU entries, and the stored fields are
// checked.
#include <gtest/gtest.h>

#include <cstring>

#include "inter_syntax.h"
#include "pred_syntax_fixture.h"

namespace {

// Checks the inter and IBC syntax parser by coding bins by hand, parsing them into a CU entry and
// comparing the stored fields. A fixture test sets up the parameter sets and slice in pic, adds
// neighbours and then the CU, starts a script with the matching slice type and appends bins in the
// order the parser has to read them. parse() closes the script, runs the parser and confirms that
// it stopped exactly at the end, so a flag read too many or too few shows up even when the fields
// look right. The last test drives the motion vector difference reader alone.
int log2Of(int v) {
  // Rounds down: 16 gives 4, 12 gives 3, and values below 2 give 0.
  int n = 0;
  while ((1 << (n + 1)) <= v) ++n;
  return n;
}

// A 256x128 picture in 128x128 CTUs, B slice with two references per list,
// every inter tool off; tests switch on what they exercise.
struct InterFixture : ::testing::Test {
  InterFixture() : pic(128, 256, 128) {
    pic.slice.sliceType = 0;
    // With two active references ref_idx is a single context-coded bin, which codeRefIdx relies
    // on. Raising these counts means changing that helper too.
    pic.slice.numRefIdxActive[0] = 2;
    pic.slice.numRefIdxActive[1] = 2;
    // Four candidates make the largest merge_idx 3, the cMax used by the regular merge and CIIP
    // scripts below.
    pic.sps.maxNumMergeCand = 4;
    pic.sps.maxNumGpmMergeCand = 0;
    pic.sps.maxNumIbcMergeCand = 0;
    pic.ph.maxNumSubblockMergeCand = 0;
  }

  // The skip flag is set in the entry before parsing because the parser takes it from there. A
  // script for such a CU therefore starts after general_merge_flag, which is not coded for skipped
  // CUs.
  VVCD_CuEntry* addSkipped(int x, int y, int w, int h) {
    VVCD_CuEntry* cu = pic.addCu(x, y, w, h, 0);
    VVCD_SetBits(cu->flagBits, vvcd_flag::skip, 1);
    return cu;
  }

  int parse(BinScript& script, VVCD_CuEntry* cu) {
    const std::vector<uint8_t> bytes = script.finish();
    // The reader initialises its contexts from pic.slice.sliceType, so this must equal the type
    // the script was started with, or the bins decode differently.
    BinReader reader(bytes, pic.slice.sliceType);
    // posX4 and posY4 count units of 4 luma samples, while ctuAt takes samples.
    VVCD_CtuRecord* ctu = pic.ctuAt(cu->posX4 * 4, cu->posY4 * 4);
    const int status = VVCD_INTER_Parse(reader.ctx.get(), &pic.sps, &pic.pps, &pic.ph, &pic.slice,
                                        ctu, cu);
    // A parse that fails may stop in the middle of the script, so the end check applies to
    // successful parses only.
    if (status == 0) {
      EXPECT_TRUE(reader.atScriptEnd()) << "bins left over or missing";
    }
    return status;
  }

  // idc is 0 for list 0, 1 for list 1 and 2 for both. The first bin separates bi-prediction from
  // the rest and the second picks the list. When w + h is 12 the first bin is absent, so idc 2
  // cannot be expressed and must not be passed.
  static void codeInterPredIdc(BinScript& s, int w, int h, uint32_t idc) {
    if (w + h > 12) {
      // The context falls as the block grows: 16x16 gives 7 - ((1 + 4 + 4) >> 1) = 3 and 16x32
      // gives 7 - ((1 + 4 + 5) >> 1) = 2.
      s.bin(VVCD_CTX_INTER_PRED_IDC + 7 - ((1 + log2Of(w) + log2Of(h)) >> 1), idc == 2);
      if (idc == 2) return;
    }
    s.bin(VVCD_CTX_INTER_PRED_IDC + 5, idc);
  }
  // ref_idx with two active references.
  static void codeRefIdx(BinScript& s, uint32_t idx) { s.bin(VVCD_CTX_REF_IDX_L0, idx); }

  TestPicture pic;
};

// ---------------------------------------------------------------------------
// Merge

class SkipMergeTest : public InterFixture, public ::testing::WithParamInterface<int> {};

// CIIP is enabled in the SPS but the CU is skipped, so no ciip_flag bin is written in either
// branch. A parser that asked for one would consume the next element's bins and fail the end
// check.
TEST_P(SkipMergeTest, SkippedCuNeverReadsCiipFlag) {
  const int sliceType = GetParam();
  pic.slice.sliceType = static_cast<uint8_t>(sliceType);
  pic.sps.sps_ciip_enabled_flag = true;
  pic.sps.sps_gpm_enabled_flag = true;
  pic.sps.maxNumGpmMergeCand = 3;
  VVCD_CuEntry* cu = addSkipped(0, 0, 16, 16);
  BinScript s;
  s.start(sliceType);
  if (sliceType == 1) {
    // P: GPM impossible, CIIP impossible when skipped: regular merge.
    s.truncUnaryFirstCtx(VVCD_CTX_MERGE_IDX, 2, 3);
  } else {
    // B: GPM possible, so regular_merge_flag; 0 means GPM without ciip_flag.
    s.bin(VVCD_CTX_REGULAR_MERGE_FLAG + 0, 0);
    // The GPM partition index is six bypass bins. With three GPM candidates the first merge index
    // has cMax 2 and the second cMax 1, as the second cannot repeat the first.
    s.bypassBits(17, 6);
    s.truncUnaryFirstCtx(VVCD_CTX_MERGE_IDX, 1, 2);
    s.truncUnaryFirstCtx(VVCD_CTX_MERGE_IDX, 1, 1);
  }
  ASSERT_EQ(parse(s, cu), 0);
  EXPECT_EQ(flag(cu, vvcd_flag::merge), 1u);
  EXPECT_EQ(flag(cu, vvcd_flag::ciip), 0u);
  if (sliceType == 1) {
    EXPECT_EQ(flag(cu, vvcd_flag::regularMerge), 1u);
    EXPECT_EQ(flag(cu, vvcd_flag::mergeIdx), 2u);
  } else {
    EXPECT_EQ(mode(cu, vvcd_mode::gpm), 1u);
    EXPECT_EQ(cu->gpmPartitionIdx, 17);
    EXPECT_EQ(flag(cu, vvcd_flag::gpmIdx0), 1u);
    EXPECT_EQ(flag(cu, vvcd_flag::gpmIdx1), 2u);  // 1 is not below idx0: skips it
  }
  // Position 2 is the equal-weight default, the same one that BCW index 0 maps to in BcwTest.
  EXPECT_EQ(mode(cu, vvcd_mode::bcwIdx), 2u);
}

INSTANTIATE_TEST_SUITE_P(SliceType, SkipMergeTest, ::testing::Values(0, 1));

struct GpmSizeCase {
  int w, h;
  bool gpmPossible;
};

class GpmSizeTest : public InterFixture, public ::testing::WithParamInterface<GpmSizeCase> {};

// Where GPM is impossible the parser must go straight from general_merge_flag to merge_idx, since
// CIIP is off as well and there is nothing left for regular_merge_flag to decide.
TEST_P(GpmSizeTest, SizeRules) {
  const GpmSizeCase& c = GetParam();
  pic.sps.sps_gpm_enabled_flag = true;
  pic.sps.maxNumGpmMergeCand = 3;
  VVCD_CuEntry* cu = pic.addCu(0, 0, c.w, c.h, 0);
  BinScript s;
  s.start(0);
  s.bin(VVCD_CTX_GENERAL_MERGE_FLAG, 1);
  if (c.gpmPossible) {
    // A CU that is not skipped uses the second regular_merge_flag context; the skipped one in
    // SkipMergeTest uses the first.
    s.bin(VVCD_CTX_REGULAR_MERGE_FLAG + 1, 0);
    s.bypassBits(5, 6);
    s.truncUnaryFirstCtx(VVCD_CTX_MERGE_IDX, 0, 2);
    s.truncUnaryFirstCtx(VVCD_CTX_MERGE_IDX, 0, 1);
  } else {
    s.truncUnaryFirstCtx(VVCD_CTX_MERGE_IDX, 1, 3);
  }
  ASSERT_EQ(parse(s, cu), 0);
  EXPECT_EQ(mode(cu, vvcd_mode::gpm), c.gpmPossible ? 1u : 0u);
  if (c.gpmPossible) {
    EXPECT_EQ(flag(cu, vvcd_flag::gpmIdx0), 0u);
    // Both indices are coded as 0. The second is not below the first, so it is stored as 0 + 1 =
    // 1.
    EXPECT_EQ(flag(cu, vvcd_flag::gpmIdx1), 1u);
  } else {
    EXPECT_EQ(flag(cu, vvcd_flag::regularMerge), 1u);
    EXPECT_EQ(flag(cu, vvcd_flag::mergeIdx), 1u);
  }
}

// Both sides must be at least 8 and below 128, and neither may reach eight times the other. 8x64
// fails because 64 equals 8 * 8, while 16x64 passes because 64 is below 128. 128x64 fails on size
// and 4x16 on its width.
INSTANTIATE_TEST_SUITE_P(Sizes, GpmSizeTest,
                         ::testing::Values(GpmSizeCase{8, 64, false}, GpmSizeCase{16, 64, true},
                                           GpmSizeCase{64, 8, false}, GpmSizeCase{64, 16, true},
                                           GpmSizeCase{8, 8, true}, GpmSizeCase{64, 64, true},
                                           GpmSizeCase{128, 64, false}, GpmSizeCase{4, 16, false}));

TEST_F(InterFixture, CiipAndGpmBothPossibleCiipFlagDecides) {
  pic.sps.sps_ciip_enabled_flag = true;
  pic.sps.sps_gpm_enabled_flag = true;
  pic.sps.maxNumGpmMergeCand = 2;
  // Both values are parsed at the same position, with a new entry and a new script for each round.
  for (uint32_t ciip : {1u, 0u}) {
    VVCD_CuEntry* cu = pic.addCu(0, 0, 16, 16, 0);
    BinScript s;
    s.start(0);
    s.bin(VVCD_CTX_GENERAL_MERGE_FLAG, 1);
    s.bin(VVCD_CTX_REGULAR_MERGE_FLAG + 1, 0);
    s.bin(VVCD_CTX_CIIP_FLAG, ciip);
    if (ciip) {
      // CIIP takes its index from the regular merge list, so 3 is the last of four candidates and
      // is coded without a terminating zero.
      s.truncUnaryFirstCtx(VVCD_CTX_MERGE_IDX, 3, 3);
    } else {
      s.bypassBits(63, 6);
      s.truncUnaryFirstCtx(VVCD_CTX_MERGE_IDX, 0, 1);  // idx1 not coded with 2 candidates
    }
    ASSERT_EQ(parse(s, cu), 0);
    EXPECT_EQ(flag(cu, vvcd_flag::ciip), ciip);
    // Exactly one of the two modes results once regular_merge_flag is 0.
    EXPECT_EQ(mode(cu, vvcd_mode::gpm), 1 - ciip);
    if (ciip) {
      EXPECT_EQ(flag(cu, vvcd_flag::mergeIdx), 3u);
    } else {
      EXPECT_EQ(cu->gpmPartitionIdx, 63);
      EXPECT_EQ(flag(cu, vvcd_flag::gpmIdx1), 1u);
    }
  }
}

// No regular_merge_flag is coded because CIIP and GPM are both off, yet regularMerge must still be
// stored as 1, as MMVD refines a regular merge candidate.
TEST_F(InterFixture, MmvdFields) {
  pic.sps.sps_mmvd_enabled_flag = true;
  VVCD_CuEntry* cu = pic.addCu(0, 0, 16, 16, 0);
  BinScript s;
  s.start(0);
  s.bin(VVCD_CTX_GENERAL_MERGE_FLAG, 1);
  s.bin(VVCD_CTX_MMVD_MERGE_FLAG, 1);
  // The candidate flag has no field of its own: it ends up in mergeIdx, checked below.
  s.bin(VVCD_CTX_MMVD_CAND_FLAG, 1);
  s.truncUnaryFirstCtx(VVCD_CTX_MMVD_DISTANCE_IDX, 5, 7);
  s.bypassBits(3, 2);
  ASSERT_EQ(parse(s, cu), 0);
  EXPECT_EQ(mode(cu, vvcd_mode::mmvd), 1u);
  EXPECT_EQ(flag(cu, vvcd_flag::mergeIdx), 1u);
  EXPECT_EQ(flag(cu, vvcd_flag::mmvdDistanceIdx), 5u);
  EXPECT_EQ(flag(cu, vvcd_flag::mmvdDirectionIdx), 3u);
  EXPECT_EQ(flag(cu, vvcd_flag::regularMerge), 1u);
}

// The left neighbour is affine and the CU above lies outside the picture, so one neighbour counts
// and the flag uses context offset 1. Five candidates give the index a cMax of 4.
TEST_F(InterFixture, SubblockMergeWithAffineNeighbourContext) {
  pic.ph.maxNumSubblockMergeCand = 5;
  VVCD_CuEntry* left = pic.addCu(0, 0, 16, 16, 0);
  VVCD_SetBits(left->flagBits, vvcd_flag::affine, 1);
  VVCD_CuEntry* cu = pic.addCu(16, 0, 16, 16, 0);
  BinScript s;
  s.start(0);
  s.bin(VVCD_CTX_GENERAL_MERGE_FLAG, 1);
  s.bin(VVCD_CTX_MERGE_SUBBLOCK_FLAG + 1, 1);
  s.truncUnaryFirstCtx(VVCD_CTX_MERGE_SUBBLOCK_IDX, 3, 4);
  ASSERT_EQ(parse(s, cu), 0);
  EXPECT_EQ(flag(cu, vvcd_flag::subblockMerge), 1u);
  EXPECT_EQ(flag(cu, vvcd_flag::subblockMergeIdx), 3u);
  EXPECT_EQ(flag(cu, vvcd_flag::regularMerge), 0u);
}

TEST_F(InterFixture, IbcMergeAndIbcVector) {
  pic.slice.sliceType = 2;
  pic.sps.sps_ibc_enabled_flag = true;
  // Six IBC candidates give merge_idx a cMax of 5. Index 4 would not fit the inter limit of 3, so
  // a parser using the wrong candidate count fails here.
  pic.sps.maxNumIbcMergeCand = 6;
  pic.sps.sps_amvr_enabled_flag = true;
  VVCD_CuEntry* merged = pic.addCu(0, 0, 16, 16, 2);
  BinScript s;
  s.start(2);
  s.bin(VVCD_CTX_GENERAL_MERGE_FLAG, 1);
  s.truncUnaryFirstCtx(VVCD_CTX_MERGE_IDX, 4, 5);
  ASSERT_EQ(parse(s, merged), 0);
  EXPECT_EQ(flag(merged, vvcd_flag::regularMerge), 1u);
  EXPECT_EQ(flag(merged, vvcd_flag::mergeIdx), 4u);

  VVCD_CuEntry* coded = pic.addCu(16, 0, 16, 16, 2);
  BinScript t;
  t.start(2);
  t.bin(VVCD_CTX_GENERAL_MERGE_FLAG, 0);
  t.mvd(-64, 8);
  t.bin(VVCD_CTX_MVP_L0_FLAG, 1);
  // IBC has no amvr_flag bin. The precision index follows the predictor flag directly, in its
  // second context, and index 1 is stored as amvrCode 2.
  t.bin(VVCD_CTX_AMVR_PRECISION_IDX + 1, 1);
  ASSERT_EQ(parse(t, coded), 0);
  EXPECT_EQ(mode(coded, vvcd_mode::predList), 1u);
  // IBC has no ref_idx bin; the parser marks the entry with list 0 and reference index 16.
  EXPECT_EQ(coded->refIdxL0, 16);
  EXPECT_EQ(coded->mvdL0[0], -64);
  EXPECT_EQ(coded->mvdL0[1], 8);
  EXPECT_EQ(flag(coded, vvcd_flag::mvpL0), 1u);
  EXPECT_EQ(mode(coded, vvcd_mode::amvrCode), 2u);
}

// ---------------------------------------------------------------------------
// Coded motion

struct MvdZeroCase {
  bool l1Zero;
  int32_t mvdL0x;
  bool amvrRead;
  uint32_t precisionIdx;
  // For regular inter CUs precision index 0 is stored as 3, 1 as 1 and 2 as 2. Code 0 means that
  // no AMVR syntax was read.
  uint64_t amvrCode;
};

class MvdL1ZeroTest : public InterFixture, public ::testing::WithParamInterface<MvdZeroCase> {};

// amvr_flag is present only when some coded difference is non-zero. In the first case list 0 is
// (0, 0) and list 1 is zeroed by the picture header, so no AMVR bins exist. In the second, (5, -3)
// of list 1 alone is enough to bring them in.
TEST_P(MvdL1ZeroTest, ZeroedListDoesNotCountForAmvr) {
  const MvdZeroCase& c = GetParam();
  pic.sps.sps_amvr_enabled_flag = true;
  pic.ph.ph_mvd_l1_zero_flag = c.l1Zero;
  VVCD_CuEntry* cu = pic.addCu(0, 0, 16, 16, 0);
  BinScript s;
  s.start(0);
  s.bin(VVCD_CTX_GENERAL_MERGE_FLAG, 0);
  codeInterPredIdc(s, 16, 16, 2);
  codeRefIdx(s, 1);
  s.mvd(c.mvdL0x, 0);
  s.bin(VVCD_CTX_MVP_L0_FLAG, 0);
  codeRefIdx(s, 0);
  // With ph_mvd_l1_zero_flag set, a bi-predicted CU carries no list-1 difference, but its ref_idx
  // and predictor flag are still coded.
  if (!c.l1Zero) s.mvd(5, -3);
  // Both lists' predictor flags share the one context.
  s.bin(VVCD_CTX_MVP_L0_FLAG, 1);
  if (c.amvrRead) {
    s.bin(VVCD_CTX_AMVR_FLAG, 1);
    // The precision index is truncated unary with cMax 2, with a separate context for each of its
    // two bins.
    s.bin(VVCD_CTX_AMVR_PRECISION_IDX, c.precisionIdx > 0);
    if (c.precisionIdx > 0) s.bin(VVCD_CTX_AMVR_PRECISION_IDX + 1, c.precisionIdx > 1);
  }
  ASSERT_EQ(parse(s, cu), 0);
  EXPECT_EQ(mode(cu, vvcd_mode::predList), 3u);
  EXPECT_EQ(cu->refIdxL0, 1);
  EXPECT_EQ(cu->refIdxL1, 0);
  EXPECT_EQ(cu->mvdL0[0], c.mvdL0x);
  EXPECT_EQ(cu->mvdL1[0], c.l1Zero ? 0 : 5);
  EXPECT_EQ(cu->mvdL1[1], c.l1Zero ? 0 : -3);
  EXPECT_EQ(flag(cu, vvcd_flag::mvpL1), 1u);
  EXPECT_EQ(mode(cu, vvcd_mode::amvrCode), c.amvrCode);
  // The half-sample interpolation filter goes with code 3 alone, reached in the last case with
  // precision index 0.
  EXPECT_EQ(mode(cu, vvcd_mode::hpelFilter), c.amvrCode == 3 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MvdL1ZeroTest,
                         ::testing::Values(MvdZeroCase{true, 0, false, 0, 0},
                                           MvdZeroCase{false, 0, true, 1, 1},
                                           MvdZeroCase{false, 0, true, 2, 2},
                                           MvdZeroCase{true, 1, true, 0, 3}));

// The reference indices come from the slice's refIdxSym values, and the list-1 difference is the
// negated list-0 one: (7, -2) gives (-7, 2).
TEST_F(InterFixture, SymmetricMvdMirrorsListZero) {
  pic.sps.sps_smvd_enabled_flag = true;
  pic.slice.refIdxSymL0 = 1;
  pic.slice.refIdxSymL1 = 0;
  VVCD_CuEntry* cu = pic.addCu(0, 0, 16, 16, 0);
  BinScript s;
  s.start(0);
  s.bin(VVCD_CTX_GENERAL_MERGE_FLAG, 0);
  codeInterPredIdc(s, 16, 16, 2);
  s.bin(VVCD_CTX_SYM_MVD_FLAG, 1);
  s.mvd(7, -2);  // no ref_idx_l0
  s.bin(VVCD_CTX_MVP_L0_FLAG, 1);
  s.bin(VVCD_CTX_MVP_L0_FLAG, 0);  // no ref_idx_l1, no list-1 difference
  ASSERT_EQ(parse(s, cu), 0);
  EXPECT_EQ(mode(cu, vvcd_mode::symMvd), 1u);
  EXPECT_EQ(cu->refIdxL0, 1);
  EXPECT_EQ(cu->refIdxL1, 0);
  EXPECT_EQ(cu->mvdL1[0], -7);
  EXPECT_EQ(cu->mvdL1[1], 2);
}

TEST_F(InterFixture, NoSymmetricMvdWithoutBothReferences) {
  pic.sps.sps_smvd_enabled_flag = true;
  pic.slice.refIdxSymL0 = 1;
  // A negative index means list 1 has no symmetric reference, so sym_mvd_flag must not be read
  // even though the SPS enables it.
  pic.slice.refIdxSymL1 = -1;
  VVCD_CuEntry* cu = pic.addCu(0, 0, 16, 16, 0);
  BinScript s;
  s.start(0);
  s.bin(VVCD_CTX_GENERAL_MERGE_FLAG, 0);
  codeInterPredIdc(s, 16, 16, 2);
  codeRefIdx(s, 0);
  s.mvd(0, 0);
  s.bin(VVCD_CTX_MVP_L0_FLAG, 0);
  codeRefIdx(s, 1);
  s.mvd(0, 0);
  s.bin(VVCD_CTX_MVP_L0_FLAG, 0);
  ASSERT_EQ(parse(s, cu), 0);
  EXPECT_EQ(mode(cu, vvcd_mode::symMvd), 0u);
  EXPECT_EQ(cu->refIdxL1, 1);
}

// A P slice has no inter_pred_idc, so the affine flag follows general_merge_flag at once. Six
// parameters mean three differences, one per control point, coded before the single predictor
// flag.
TEST_F(InterFixture, SixParameterAffineMvdsGoToTheMotionSlot) {
  pic.slice.sliceType = 1;
  pic.sps.sps_affine_enabled_flag = true;
  pic.sps.sps_6param_affine_enabled_flag = true;
  pic.sps.sps_affine_amvr_enabled_flag = true;
  pic.sps.sps_amvr_enabled_flag = true;
  VVCD_CuEntry* cu = pic.addCu(32, 16, 16, 16, 0);
  BinScript s;
  s.start(1);
  s.bin(VVCD_CTX_GENERAL_MERGE_FLAG, 0);
  s.bin(VVCD_CTX_INTER_AFFINE_FLAG, 1);
  s.bin(VVCD_CTX_CU_AFFINE_TYPE_FLAG, 1);
  codeRefIdx(s, 1);
  s.mvd(1, 2);
  s.mvd(3, -4);
  s.mvd(-5, 6);
  s.bin(VVCD_CTX_MVP_L0_FLAG, 1);
  // Affine CUs use their own AMVR contexts, offset 1 for the flag and 2 for the precision index;
  // index 1 gives code 2.
  s.bin(VVCD_CTX_AMVR_FLAG + 1, 1);
  s.bin(VVCD_CTX_AMVR_PRECISION_IDX + 2, 1);
  ASSERT_EQ(parse(s, cu), 0);
  EXPECT_EQ(flag(cu, vvcd_flag::affine), 1u);
  EXPECT_EQ(flag(cu, vvcd_flag::affine6Param), 1u);
  EXPECT_EQ(mode(cu, vvcd_mode::predList), 1u);
  EXPECT_EQ(mode(cu, vvcd_mode::amvrCode), 2u);
  // The entry's own difference field stays zero, because affine differences live in the
  // picture-wide store.
  EXPECT_EQ(cu->mvdL0[0], 0);
  const int32_t* slot = pic.affineSlot(32, 16);
  // A slot holds three control points of four values, list 0 x and y and then list 1 x and y. The
  // list-1 pairs stay zero here.
  const int32_t expected[12] = {1, 2, 0, 0, 3, -4, 0, 0, -5, 6, 0, 0};
  EXPECT_EQ(0, std::memcmp(slot, expected, sizeof(expected)));
  // No other slot was touched.
  int nonZero = 0;
  for (int32_t v : pic.affineStore) nonZero += v != 0;
  // The six coded components are all non-zero, so any larger count means a write outside the slot.
  EXPECT_EQ(nonZero, 6);
}

// The bins arrive list by list but are stored by control point: (1, 1) and (3, 3) share the first
// group, (2, 2) and (4, 4) the second. The third group stays zero with four parameters.
TEST_F(InterFixture, BiAffineListsInterleaveInTheSlot) {
  pic.sps.sps_affine_enabled_flag = true;
  VVCD_CuEntry* cu = pic.addCu(0, 0, 16, 32, 0);
  BinScript s;
  s.start(0);
  s.bin(VVCD_CTX_GENERAL_MERGE_FLAG, 0);
  codeInterPredIdc(s, 16, 32, 2);
  s.bin(VVCD_CTX_INTER_AFFINE_FLAG, 1);  // 4 parameters: no type flag
  codeRefIdx(s, 0);
  s.mvd(1, 1);
  s.mvd(2, 2);
  s.bin(VVCD_CTX_MVP_L0_FLAG, 0);
  codeRefIdx(s, 0);
  s.mvd(3, 3);
  s.mvd(4, 4);
  s.bin(VVCD_CTX_MVP_L0_FLAG, 1);
  ASSERT_EQ(parse(s, cu), 0);
  const int32_t expected[12] = {1, 1, 3, 3, 2, 2, 4, 4, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(pic.affineSlot(0, 0), expected, sizeof(expected)));
}

struct BcwCase {
  uint32_t bcwIdx;
  bool noBackwardPred;
  uint64_t position;
};

class BcwTest : public InterFixture, public ::testing::WithParamInterface<BcwCase> {};

// 16x16 is 256 samples, the smallest area for which bcw_idx is coded, so shrinking the CU would
// remove the element.
TEST_P(BcwTest, IndexMapsToWeightPosition) {
  const BcwCase& c = GetParam();
  pic.sps.sps_bcw_enabled_flag = true;
  pic.slice.noBackwardPred = c.noBackwardPred;
  VVCD_CuEntry* cu = pic.addCu(0, 0, 16, 16, 0);
  BinScript s;
  s.start(0);
  s.bin(VVCD_CTX_GENERAL_MERGE_FLAG, 0);
  codeInterPredIdc(s, 16, 16, 2);
  codeRefIdx(s, 0);
  s.mvd(0, 0);
  s.bin(VVCD_CTX_MVP_L0_FLAG, 0);
  codeRefIdx(s, 0);
  s.mvd(0, 0);
  s.bin(VVCD_CTX_MVP_L0_FLAG, 0);
  // Without backward prediction all five weights can be chosen, giving cMax 4; otherwise three
  // remain and cMax is 2.
  s.truncUnaryFirstCtx(VVCD_CTX_BCW_IDX, c.bcwIdx, c.noBackwardPred ? 4 : 2);
  ASSERT_EQ(parse(s, cu), 0);
  EXPECT_EQ(mode(cu, vvcd_mode::bcwIdx), c.position);
}

// Indices 0 to 4 map to positions 2, 3, 1, 4, 0, so the shortest code is the equal weight.
INSTANTIATE_TEST_SUITE_P(Mapping, BcwTest,
                         ::testing::Values(BcwCase{0, false, 2}, BcwCase{1, false, 3},
                                           BcwCase{2, false, 1}, BcwCase{3, true, 4},
                                           BcwCase{4, true, 0}, BcwCase{2, true, 1}));

// Explicit weights of the CU's own slice switch BCW off for the references
// that carry them; another reference index of the same list does not.
class BcwWeightsTest : public InterFixture, public ::testing::WithParamInterface<int> {};

TEST_P(BcwWeightsTest, ExplicitWeightOfTheUsedReference) {
  const int weightedComponent = GetParam();  // 0 luma, 1 Cb, 2 Cr, -1 other reference
  pic.sps.sps_bcw_enabled_flag = true;
  if (weightedComponent >= 0) {
    // The CU uses list-0 reference 0 and list-1 reference 1, so entry [1][1] applies to it and
    // [1][0] does not.
    pic.slice.weightTable[1][1].comp[weightedComponent].presentFlag = 1;
  } else {
    pic.slice.weightTable[1][0].comp[0].presentFlag = 1;
  }
  VVCD_CuEntry* cu = pic.addCu(0, 0, 16, 16, 0);
  BinScript s;
  s.start(0);
  s.bin(VVCD_CTX_GENERAL_MERGE_FLAG, 0);
  codeInterPredIdc(s, 16, 16, 2);
  codeRefIdx(s, 0);
  s.mvd(0, 0);
  s.bin(VVCD_CTX_MVP_L0_FLAG, 0);
  codeRefIdx(s, 1);
  s.mvd(0, 0);
  s.bin(VVCD_CTX_MVP_L0_FLAG, 0);
  // Only the unrelated weight leaves bcw_idx in the bitstream, and index 1 then maps to position
  // 3. In the other cases the default position 2 is expected.
  if (weightedComponent < 0) s.truncUnaryFirstCtx(VVCD_CTX_BCW_IDX, 1, 2);
  ASSERT_EQ(parse(s, cu), 0);
  EXPECT_EQ(mode(cu, vvcd_mode::bcwIdx), weightedComponent < 0 ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Components, BcwWeightsTest, ::testing::Values(0, 1, 2, -1));

// 8 + 4 is 12, so bi-prediction is excluded and a single bin selects list 1. The unused list must
// read -1, and 70000 shows that differences need more than 16 bits.
TEST_F(InterFixture, SmallCuReadsOnlyTheUniPredictionBin) {
  VVCD_CuEntry* cu = pic.addCu(0, 0, 8, 4, 0);
  BinScript s;
  s.start(0);
  s.bin(VVCD_CTX_GENERAL_MERGE_FLAG, 0);
  codeInterPredIdc(s, 8, 4, 1);
  codeRefIdx(s, 1);
  s.mvd(-300, 70000);
  s.bin(VVCD_CTX_MVP_L0_FLAG, 1);
  ASSERT_EQ(parse(s, cu), 0);
  EXPECT_EQ(mode(cu, vvcd_mode::predList), 2u);
  EXPECT_EQ(cu->refIdxL0, -1);
  EXPECT_EQ(cu->refIdxL1, 1);
  EXPECT_EQ(cu->mvdL1[0], -300);
  EXPECT_EQ(cu->mvdL1[1], 70000);
}

TEST_F(InterFixture, OversizedMvdFailsWithoutWriting) {
  VVCD_CuEntry* cu = pic.addCu(0, 0, 16, 16, 0);
  // A copy of the whole entry lets the test detect a partial write: the range has to be checked
  // before any field is stored.
  const VVCD_CuEntry before = *cu;
  BinScript s;
  s.start(1);
  pic.slice.sliceType = 1;
  s.bin(VVCD_CTX_GENERAL_MERGE_FLAG, 0);
  codeRefIdx(s, 0);
  // |mvd| = 2^17 + 1: one beyond the range.
  s.bin(VVCD_CTX_ABS_MVD_GREATER0_FLAG, 1);
  // The greater0 flags of both components come before the greater1 flag, and y is zero, so it adds
  // neither remainder nor sign.
  s.bin(VVCD_CTX_ABS_MVD_GREATER0_FLAG, 0);
  s.bin(VVCD_CTX_ABS_MVD_GREATER1_FLAG, 1);
  // The magnitude is coded minus 2 with first-order Exp-Golomb: 2^17 + 1 - 2 = 2^17 - 1.
  s.expGolomb((1u << 17) - 1, 1);
  s.bypass(0);
  EXPECT_EQ(parse(s, cu), -26);
  EXPECT_EQ(0, std::memcmp(&before, cu, sizeof(before)));
}

// Since y is the negated x, -131072 also tests +131072, so the magnitude 2^17 has to be accepted
// with either sign.
TEST(MvdTest, LargestMagnitudesAndSigns) {
  for (int32_t v : {1, -1, 2, -2, 131072 - 1, -131072}) {
    BinScript s;
    s.start(2);
    s.mvd(v, -v);
    const std::vector<uint8_t> bytes = s.finish();
    BinReader r(bytes, 2);
    int32_t mvd[2] = {};
    ASSERT_EQ(VVCD_INTER_ParseMvd(mvd, r.ctx.get()), 0) << v;
    EXPECT_EQ(mvd[0], v);
    EXPECT_EQ(mvd[1], -v);
    EXPECT_TRUE(r.atScriptEnd());
  }
}

}  // namespace
