// Intra prediction-data syntax: bins coded with the test CABAC encoder are
// parsed into hand-built CU entries, and the stored fields are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "cclm_allowed.h"
#include "intra_syntax.h"
#include "pred_syntax_fixture.h"

namespace {

// Checks the intra syntax parser and its helpers for the MPM list, the remainder mapping and the
// CCLM allowance. A parser test enables tools in pic, builds neighbours and their modes, adds the
// luma or chroma CU and codes the expected bins in parsing order. IntraFixture::parse() then runs
// the parser, requires the script to be used up exactly and keeps the transform unit slots, so
// that the test can check their intra marks along with the CU fields. Tests with only a chroma CU
// must set chromaCtu before calling it. The helper tests call their functions directly, without
// bins.
uint64_t chroma(VVCD_ChromaCuEntry e, VVCD_BitField f) { return VVCD_GetBits(e, f); }

// A picture of 128x128 luma samples in 64x64 CTUs, I slice, every intra tool
// off; tests switch on what they exercise.
struct IntraFixture : ::testing::Test {
  IntraFixture() : pic(64, 128, 128) {
    pic.slice.sliceType = 2;
    // Bounds the sizes for which ISP is read: the 64x64 case of IspTest lies above it.
    pic.sps.maxTbSizeY = 32;
  }

  // Parses the CU with the script's bins and checks every bin was used.
  void parse(BinScript& script, VVCD_CuEntry* cu, VVCD_ChromaCuEntry* chromaCu, int treeType,
             int expectedStatus = 0) {
    const std::vector<uint8_t> bytes = script.finish();
    BinReader reader(bytes, 2);
    // The CTU is found from the luma CU's position. A chroma-tree parse has none, so it uses
    // chromaCtu instead.
    VVCD_CtuRecord* ctu = cu != nullptr ? pic.ctuAt(cu->posX4 * 4, cu->posY4 * 4) : chromaCtu;
    // The slots are looked up before the parse and kept in the fixture, so the test can inspect
    // the entries that were handed to the parser.
    lumaSlot = pic.lumaTuSlot(ctu);
    chromaSlot = pic.chromaTuSlot(ctu);
    // ASSERT_EQ needs a function returning void, so the expected status is passed in rather than
    // returned to the test.
    ASSERT_EQ(VVCD_INTRA_Parse(cu, chromaCu, &pic.sps, reader.ctx.get(), treeType, &pic.ph, ctu,
                               lumaSlot, chromaSlot),
              expectedStatus);
    if (expectedStatus == 0) {
      EXPECT_TRUE(reader.atScriptEnd()) << "bins left over or missing";
    }
  }

  // Luma MPM coding of the list entry idx (no MRL).
  static void codeMpmIdx(BinScript& s, uint32_t idx, bool isp = false) {
    s.bin(VVCD_CTX_INTRA_LUMA_MPM_FLAG, 1);
    // The not-planar flag has one context for ISP CUs and another for the rest, so isp must match
    // the ISP flag coded just before.
    s.bin(VVCD_CTX_INTRA_LUMA_NOT_PLANAR_FLAG + (isp ? 0 : 1), 1);
    s.truncUnaryBypass(idx, 4);
  }
  // Planar is not part of the five-entry list: it is signalled by this flag being 0, and no index
  // follows.
  static void codePlanar(BinScript& s, bool isp = false) {
    s.bin(VVCD_CTX_INTRA_LUMA_MPM_FLAG, 1);
    s.bin(VVCD_CTX_INTRA_LUMA_NOT_PLANAR_FLAG + (isp ? 0 : 1), 0);
  }
  // Mode 4 derives the chroma mode from luma and costs one bin. The others add two bypass bits: 0
  // planar, 1 vertical, 2 horizontal, 3 DC.
  static void codeChromaPredMode(BinScript& s, uint32_t predMode) {
    if (predMode == 4) {
      s.bin(VVCD_CTX_INTRA_CHROMA_PRED_MODE, 0);
    } else {
      s.bin(VVCD_CTX_INTRA_CHROMA_PRED_MODE, 1);
      s.bypassBits(predMode, 2);
    }
  }

  TestPicture pic;
  // Must be set before parse() is called with a null luma CU; otherwise it is not used.
  VVCD_CtuRecord* chromaCtu = nullptr;
  VVCD_LumaTuEntry* lumaSlot = nullptr;
  VVCD_ChromaTuEntry* chromaSlot = nullptr;
};

// ---------------------------------------------------------------------------
// MPM list and remainder mapping

struct MpmCase {
  int a, b;
  // The list leaves out planar, which has its own flag, so an entry is chosen by an index from 0
  // to 4.
  int list[5];
};

class MpmListTest : public ::testing::TestWithParam<MpmCase> {};

TEST_P(MpmListTest, FollowsTheStandardsDerivation) {
  const MpmCase& c = GetParam();
  int list[5];
  VVCD_INTRA_MpmList(c.a, c.b, list);
  EXPECT_EQ(std::vector<int>(list, list + 5), std::vector<int>(c.list, c.list + 5));
}

// Angular modes run from 2 to 66 and neighbours wrap modulo 64. For 2, one step down is 2 + (2 +
// 61) % 64 = 65 and one step up is 2 + (2 - 1) % 64 = 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, MpmListTest,
    ::testing::Values(MpmCase{0, 0, {1, 50, 18, 46, 54}},     // both planar
                      MpmCase{1, 0, {1, 50, 18, 46, 54}},     // DC and planar
                      MpmCase{50, 50, {50, 49, 51, 48, 52}},  // equal angular
                      MpmCase{2, 2, {2, 65, 3, 64, 4}},       // wraps below 2
                      MpmCase{66, 66, {66, 65, 3, 64, 4}},    // wraps above 66
                      MpmCase{0, 40, {40, 39, 41, 38, 42}},   // one angular
                      MpmCase{30, 31, {30, 31, 29, 32, 28}},  // adjacent
                      MpmCase{30, 32, {30, 32, 31, 29, 33}},  // two apart
                      MpmCase{2, 66, {2, 66, 3, 65, 4}},      // 64 apart
                      MpmCase{18, 50, {18, 50, 17, 19, 49}}));  // far apart

TEST(MpmRemainderTest, CodesEveryOtherModeOnceInIncreasingOrder) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    int list[5];
    VVCD_INTRA_MpmList(static_cast<int>(rng() % 67), static_cast<int>(rng() % 67), list);
    std::set<int> inList(list, list + 5);
    // Starting from planar's number, the first comparison already rules out planar as a result.
    int previous = 0;
    // Modes 1 to 66 less the five list entries leave 61, matching remainders 0 to 60. Strictly
    // rising results that stay in range and avoid the list must therefore cover all of them.
    for (int remainder = 0; remainder <= 60; ++remainder) {
      const int m = VVCD_INTRA_ModeFromRemainder(remainder, list);
      ASSERT_GT(m, previous) << "round " << round;
      ASSERT_LE(m, 66);
      ASSERT_EQ(inList.count(m), 0u) << "mode " << m << " is an MPM";
      previous = m;
    }
  }
}

// ---------------------------------------------------------------------------
// Luma: MRL

class MrlTest : public IntraFixture, public ::testing::WithParamInterface<int> {};

TEST_P(MrlTest, NonZeroReferenceLineSkipsIspAndMpmFlags) {
  const int mrlIdx = GetParam();
  pic.sps.sps_mrl_enabled_flag = true;
  pic.sps.sps_isp_enabled_flag = true;
  // Left and above both have mode 34, which gives the list {34, 33, 35, 32, 36}. Index 2 then
  // selects 35 whichever reference line is used.
  pic.setIntraMode(pic.addCu(0, 16, 16, 16, 1), 34);
  pic.setIntraMode(pic.addCu(16, 0, 16, 16, 1), 34);
  VVCD_CuEntry* cu = pic.addCu(16, 16, 16, 16, 1);

  BinScript s;
  s.start(2);
  s.bin(VVCD_CTX_INTRA_LUMA_REF_IDX, mrlIdx > 0);
  // The line index is truncated unary up to 2 with a context for each bin, so index 0 ends after
  // its first bin.
  if (mrlIdx > 0) s.bin(VVCD_CTX_INTRA_LUMA_REF_IDX + 1, mrlIdx > 1);
  if (mrlIdx == 0) {
    s.bin(VVCD_CTX_INTRA_SUBPARTITIONS_MODE_FLAG, 0);
    codeMpmIdx(s, 2);
  } else {
    // A non-zero line implies an MPM mode other than planar and no ISP, so none of those flags is
    // coded.
    s.truncUnaryBypass(2, 4);  // straight to the MPM index
  }
  parse(s, cu, nullptr, VVCD_TREE_LUMA);

  EXPECT_EQ(mode(cu, vvcd_mode::mrlIdx), static_cast<uint64_t>(mrlIdx));
  EXPECT_EQ(mode(cu, vvcd_mode::isp), 0u);
  EXPECT_EQ(mode(cu, vvcd_mode::intraLumaMode), 35u);  // {34, 33, 35, 32, 36}[2]
  // The mode lines hold one value per 4 samples. The CU starts at 16, unit 4, and spans four
  // units, so 4 + 3 is its last one. A parser that filled only the first unit would fail here.
  EXPECT_EQ(pic.aboveModes[4 + 3], 35);
  EXPECT_EQ(pic.leftModes[4 + 3], 35);
}

INSTANTIATE_TEST_SUITE_P(RefIdx, MrlTest, ::testing::Values(0, 1, 2));

// At the top of a CTU no reference line index is read and the above MPM
// candidate is planar even when the CU above is intra.
class CtuTopTest : public IntraFixture, public ::testing::WithParamInterface<bool> {};

// With 64x64 CTUs, y = 64 is the first row of a CTU and y = 80 lies inside it. The neighbours have
// the same modes in both runs, so only the position changes the result.
TEST_P(CtuTopTest, AboveCandidateAndMrl) {
  const bool atTop = GetParam();
  pic.sps.sps_mrl_enabled_flag = true;
  const int y = atTop ? 64 : 80;
  pic.addCu(0, y, 16, 16, 0);  // left neighbour inter: planar candidate
  pic.setIntraMode(pic.addCu(16, y - 16, 16, 16, 1), 34);
  VVCD_CuEntry* cu = pic.addCu(16, y, 16, 16, 1);

  BinScript s;
  s.start(2);
  // At the CTU top the script leaves this bin out even though MRL is enabled.
  if (!atTop) s.bin(VVCD_CTX_INTRA_LUMA_REF_IDX, 0);
  codeMpmIdx(s, 0);
  parse(s, cu, nullptr, VVCD_TREE_LUMA);
  // Planar + 34 gives {34, 33, 35, 32, 36}; planar + planar {1, 50, 18, 46, 54}.
  EXPECT_EQ(mode(cu, vvcd_mode::intraLumaMode), atTop ? 1u : 34u);
}

INSTANTIATE_TEST_SUITE_P(Position, CtuTopTest, ::testing::Bool());

TEST_F(IntraFixture, MipNeighbourAndBdpcmNeighbourAsMpmCandidates) {
  // Left neighbour MIP (its stored mode is a MIP mode, not an angular one):
  // planar. Above neighbour BDPCM vertical: mode 50.
  VVCD_CuEntry* left = pic.addCu(0, 16, 16, 16, 1);
  VVCD_SetBits(left->modeBits, vvcd_mode::mip, 1);
  pic.setIntraMode(left, 40);
  // The neighbour's BDPCM flag is not set here: the mode stored for it, 50, is what stands for
  // vertical BDPCM.
  pic.setIntraMode(pic.addCu(16, 0, 16, 16, 1), 50);
  VVCD_CuEntry* cu = pic.addCu(16, 16, 16, 16, 1);
  BinScript s;
  s.start(2);
  // Index 1 tells the two possible lists apart: 49 in the right one, 50 if the MIP mode were taken
  // as angular.
  codeMpmIdx(s, 1);
  parse(s, cu, nullptr, VVCD_TREE_LUMA);
  // {50, 49, 51, 48, 52}; with the MIP mode 40 taken as angular it would be
  // {40, 50, 39, 41, 49}.
  EXPECT_EQ(mode(cu, vvcd_mode::intraLumaMode), 49u);
}

// ---------------------------------------------------------------------------
// Luma: ISP

struct IspCase {
  int w, h;
  // Whether ISP syntax is present at all. When it is not, a single part is still expected.
  bool read;
  int parts;
};

class IspTest : public IntraFixture, public ::testing::WithParamInterface<IspCase> {};

// The split flag is coded as 1 and stored as ISP type 2. The part count then drives the intra
// marks in the transform unit slots.
TEST_P(IspTest, PartCountsAndIntraTus) {
  const IspCase& c = GetParam();
  pic.sps.sps_isp_enabled_flag = true;
  VVCD_CuEntry* cu = pic.addCu(0, 0, c.w, c.h, 1);
  BinScript s;
  s.start(2);
  if (c.read) {
    s.bin(VVCD_CTX_INTRA_SUBPARTITIONS_MODE_FLAG, 1);
    s.bin(VVCD_CTX_INTRA_SUBPARTITIONS_SPLIT_FLAG, 1);
  }
  // The flag is passed on because planar signalling picks its context by ISP.
  codePlanar(s, c.read);
  parse(s, cu, nullptr, VVCD_TREE_LUMA);

  EXPECT_EQ(mode(cu, vvcd_mode::isp), c.read ? 1u : 0u);
  EXPECT_EQ(mode(cu, vvcd_mode::ispSplitFlag), c.read ? 1u : 0u);
  EXPECT_EQ(mode(cu, vvcd_mode::ispType), c.read ? 2u : 0u);
  EXPECT_EQ(mode(cu, vvcd_mode::numIntraParts), static_cast<uint64_t>(c.parts));
  // Bit 2 marks a luma transform unit as intra. Five slots are checked, one more than the largest
  // part count, so a mark set too far is noticed.
  for (int i = 0; i < 5; ++i) EXPECT_EQ((lumaSlot[i].flags >> 2) & 1, i < c.parts ? 1 : 0) << i;
}

// A 4x4 block is too small to split, 4x8 and 8x4 give two parts and the larger permitted sizes
// four. 16x4 has four parts since its area is 64, not 32.
INSTANTIATE_TEST_SUITE_P(Sizes, IspTest,
                         ::testing::Values(IspCase{4, 4, false, 1}, IspCase{4, 8, true, 2},
                                           IspCase{8, 4, true, 2}, IspCase{8, 8, true, 4},
                                           IspCase{16, 4, true, 4}, IspCase{4, 16, true, 4},
                                           IspCase{32, 32, true, 4},
                                           IspCase{64, 64, false, 1}));  // above MaxTbSizeY

// ---------------------------------------------------------------------------
// Luma: BDPCM and MIP

class BdpcmTest : public IntraFixture, public ::testing::WithParamInterface<int> {};

// Direction 0 is horizontal, mode 18, and direction 1 vertical, mode 50. The direction settles the
// luma mode, so neither a MIP flag nor MPM syntax follows, although MIP is enabled.
TEST_P(BdpcmTest, DirectionGivesModeAndSkipsMip) {
  const int dir = GetParam();
  pic.sps.sps_bdpcm_enabled_flag = true;
  // Log2 of the size limit: 3 allows sides up to 8 samples, which this 8x8 CU just meets.
  pic.sps.log2MaxTransformSkipSize = 3;
  pic.sps.sps_mip_enabled_flag = true;
  VVCD_CuEntry* cu = pic.addCu(0, 0, 8, 8, 1);
  BinScript s;
  s.start(2);
  s.bin(VVCD_CTX_INTRA_BDPCM_LUMA_FLAG, 1);
  s.bin(VVCD_CTX_INTRA_BDPCM_LUMA_DIR_FLAG, static_cast<uint32_t>(dir));
  parse(s, cu, nullptr, VVCD_TREE_LUMA);
  EXPECT_EQ(flag(cu, vvcd_flag::bdpcm), 1u);
  // Stored one higher than coded, so that 0 can mean no BDPCM.
  EXPECT_EQ(flag(cu, vvcd_flag::bdpcmDir), static_cast<uint64_t>(dir + 1));
  EXPECT_EQ(mode(cu, vvcd_mode::intraLumaMode), dir ? 50u : 18u);
  EXPECT_EQ(mode(cu, vvcd_mode::mip), 0u);
}

INSTANTIATE_TEST_SUITE_P(Direction, BdpcmTest, ::testing::Values(0, 1));

// One side over the limit is enough: 16 exceeds 8 while the height still fits, so the first bin is
// already the MPM flag.
TEST_F(IntraFixture, BdpcmNotReadAboveTransformSkipSize) {
  pic.sps.sps_bdpcm_enabled_flag = true;
  pic.sps.log2MaxTransformSkipSize = 3;
  VVCD_CuEntry* cu = pic.addCu(0, 0, 16, 8, 1);
  BinScript s;
  s.start(2);
  codePlanar(s);
  parse(s, cu, nullptr, VVCD_TREE_LUMA);
  EXPECT_EQ(flag(cu, vvcd_flag::bdpcm), 0u);
}

// ---------------------------------------------------------------------------
// Chroma: DM and its substitution, MIP and IBC luma, CCLM

struct DmCase {
  bool lumaPlanar;
  // The CU has no neighbours, so both candidates are planar and the list is the fixed one given
  // here.
  uint32_t lumaMpmIdx;  // into {1, 50, 18, 46, 54}
  uint32_t chromaPredMode;
  int expected;
};

class ChromaDmTest : public IntraFixture, public ::testing::WithParamInterface<DmCase> {};

// An explicit chroma mode equal to the luma mode would duplicate DM, so 66 takes its place. Luma
// index 1 is mode 50; chroma mode 1, vertical, is also 50 and becomes 66, while chroma mode 0
// stays planar.
TEST_P(ChromaDmTest, SingleTreeModeFromItsLuma) {
  const DmCase& c = GetParam();
  VVCD_CuEntry* cu = pic.addCu(0, 0, 16, 16, 1);
  VVCD_ChromaCuEntry* chromaCu = pic.addChromaCu(0, 0, 16, 16, false);
  BinScript s;
  s.start(2);
  if (c.lumaPlanar) {
    codePlanar(s);
  } else {
    codeMpmIdx(s, c.lumaMpmIdx);
  }
  codeChromaPredMode(s, c.chromaPredMode);
  parse(s, cu, chromaCu, VVCD_TREE_SINGLE);
  EXPECT_EQ(chroma(*chromaCu, vvcd_chroma::intraChromaMode), static_cast<uint64_t>(c.expected));
  EXPECT_EQ(chroma(*chromaCu, vvcd_chroma::cclm), 0u);
  // The chroma slot carries its intra mark in bit 5 and the luma slot in bit 2. A single-tree
  // parse has to set both.
  EXPECT_EQ((chromaSlot->flags >> 5) & 1, 1);
  EXPECT_EQ((lumaSlot->flags >> 2) & 1, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ChromaDmTest,
    ::testing::Values(DmCase{false, 1, 1, 66},   // vertical equals luma 50
                      DmCase{false, 1, 0, 0},    // planar
                      DmCase{false, 1, 4, 50},   // DM
                      DmCase{false, 2, 2, 66},   // horizontal equals luma 18
                      DmCase{false, 2, 1, 50},   // vertical
                      DmCase{false, 0, 3, 66},   // DC equals luma DC
                      DmCase{true, 0, 0, 66},    // planar equals luma planar
                      DmCase{true, 0, 3, 1}));   // DC

TEST_F(IntraFixture, MipLumaGivesPlanarDm) {
  pic.sps.sps_mip_enabled_flag = true;
  VVCD_CuEntry* cu = pic.addCu(0, 0, 16, 16, 1);
  VVCD_ChromaCuEntry* chromaCu = pic.addChromaCu(0, 0, 16, 16, false);
  // Both rounds parse into the same entries, so the second must overwrite the chroma mode left by
  // the first.
  for (uint32_t predMode : {4u, 0u}) {
    BinScript s;
    s.start(2);
    s.bin(VVCD_CTX_INTRA_MIP_FLAG, 1);
    s.bypass(1);          // transposed
    // Truncated binary over six values spends two bits on 0 and 1 and three on the rest, so mode 5
    // also covers the longer code.
    s.truncBinary(5, 5);  // mode 5 of 6
    codeChromaPredMode(s, predMode);
    parse(s, cu, chromaCu, VVCD_TREE_SINGLE);
    EXPECT_EQ(mode(cu, vvcd_mode::mip), 1u);
    EXPECT_EQ(mode(cu, vvcd_mode::mipTransposed), 1u);
    EXPECT_EQ(flag(cu, vvcd_flag::mipMode), 5u);
    // The luma mode field holds the MIP mode number, which is why chroma cannot take it as an
    // ordinary mode: 5 would be read as angular.
    EXPECT_EQ(mode(cu, vvcd_mode::intraLumaMode), 5u);
    // DM is planar; coded planar equals it and becomes 66.
    EXPECT_EQ(chroma(*chromaCu, vvcd_chroma::intraChromaMode), predMode == 4 ? 0u : 66u);
  }
}

// Chroma tree: the luma CU covering the chroma block's centre decides.
struct DualDmCase {
  int centreKind;  // 0 intra mode 34, 1 MIP, 2 IBC
  int expected;
};

class DualTreeDmTest : public IntraFixture, public ::testing::WithParamInterface<DualDmCase> {};

// The chroma CU covers 16x16 luma samples, whose centre (8, 8) falls in the fourth 8x8 CU. An MIP
// CU there gives planar, and an IBC CU gives DC.
TEST_P(DualTreeDmTest, CentreLumaCu) {
  pic.sps.sps_qtbtt_dual_tree_intra_flag = true;
  // The three other CUs sit at (0, 0), (8, 0) and (0, 8) with mode 10. No case expects 10, so
  // looking up the wrong CU is noticed.
  for (int i = 0; i < 3; ++i) pic.setIntraMode(pic.addCu(8 * (i & 1), 8 * (i >> 1), 8, 8, 1), 10);
  VVCD_CuEntry* centre = pic.addCu(8, 8, 8, 8, GetParam().centreKind == 2 ? 2 : 1);
  // Mode 34 is stored for all three kinds, so the MIP and IBC cases also prove that it is ignored.
  pic.setIntraMode(centre, 34);
  if (GetParam().centreKind == 1) VVCD_SetBits(centre->modeBits, vvcd_mode::mip, 1);
  VVCD_ChromaCuEntry* chromaCu = pic.addChromaCu(0, 0, 16, 16, true);
  // There is no luma CU to find the CTU from, so parse() takes this one.
  chromaCtu = pic.ctuAt(0, 0);
  BinScript s;
  s.start(2);
  codeChromaPredMode(s, 4);
  parse(s, nullptr, chromaCu, VVCD_TREE_CHROMA);
  EXPECT_EQ(chroma(*chromaCu, vvcd_chroma::intraChromaMode), static_cast<uint64_t>(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DualTreeDmTest,
                         ::testing::Values(DualDmCase{0, 34}, DualDmCase{1, 0}, DualDmCase{2, 1}));

class CclmModeTest : public IntraFixture, public ::testing::WithParamInterface<int> {};

// The CCLM index takes the place of intra_chroma_pred_mode, so the script ends after it. Indices 0
// to 2 become modes 67 to 69.
TEST_P(CclmModeTest, IndexGivesMode) {
  pic.sps.sps_cclm_enabled_flag = true;
  VVCD_CuEntry* cu = pic.addCu(0, 0, 16, 16, 1);
  VVCD_ChromaCuEntry* chromaCu = pic.addChromaCu(0, 0, 16, 16, false);
  BinScript s;
  s.start(2);
  codePlanar(s);
  s.bin(VVCD_CTX_CCLM_MODE_FLAG, 1);
  s.truncUnaryFirstCtx(VVCD_CTX_CCLM_MODE_IDX, static_cast<uint32_t>(GetParam()), 2);
  parse(s, cu, chromaCu, VVCD_TREE_SINGLE);
  EXPECT_EQ(chroma(*chromaCu, vvcd_chroma::cclm), 1u);
  EXPECT_EQ(chroma(*chromaCu, vvcd_chroma::cclmIdx), static_cast<uint64_t>(GetParam()));
  EXPECT_EQ(chroma(*chromaCu, vvcd_chroma::intraChromaMode), static_cast<uint64_t>(67 + GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Index, CclmModeTest, ::testing::Values(0, 1, 2));

TEST_F(IntraFixture, ChromaBdpcmClearsModeAndEndsChroma) {
  pic.sps.sps_bdpcm_enabled_flag = true;
  // The limit of 8 samples admits the 8x8 chroma block but not the 16x16 luma block, so the script
  // has a BDPCM flag for chroma only.
  pic.sps.log2MaxTransformSkipSize = 3;
  pic.sps.sps_cclm_enabled_flag = true;
  VVCD_CuEntry* cu = pic.addCu(0, 0, 16, 16, 1);  // chroma 8x8
  VVCD_ChromaCuEntry* chromaCu = pic.addChromaCu(0, 0, 16, 16, false);
  BinScript s;
  s.start(2);
  codeMpmIdx(s, 1);
  s.bin(VVCD_CTX_INTRA_BDPCM_CHROMA_FLAG, 1);
  // Direction 1 is stored as 2, as for luma, but the chroma mode field is cleared instead of
  // receiving an angular mode. Neither the CCLM flag nor a chroma mode follows.
  s.bin(VVCD_CTX_INTRA_BDPCM_CHROMA_DIR_FLAG, 1);
  parse(s, cu, chromaCu, VVCD_TREE_SINGLE);
  EXPECT_EQ(chroma(*chromaCu, vvcd_chroma::bdpcmC), 1u);
  EXPECT_EQ(chroma(*chromaCu, vvcd_chroma::bdpcmDirC), 2u);
  EXPECT_EQ(chroma(*chromaCu, vvcd_chroma::intraChromaMode), 0u);
  EXPECT_EQ((chromaSlot->flags >> 5) & 1, 1);
}

// An unknown tree type gives -26 and a missing pointer -3. Tree type 0 needs both the luma and the
// chroma CU, so leaving out either one is refused.
TEST_F(IntraFixture, RefusesBadTreeTypeAndMissingArguments) {
  VVCD_CuEntry* cu = pic.addCu(0, 0, 16, 16, 1);
  VVCD_ChromaCuEntry* chromaCu = pic.addChromaCu(0, 0, 16, 16, false);
  VVCD_CtuRecord* ctu = pic.ctuAt(0, 0);
  BinScript s;
  s.start(2);
  const std::vector<uint8_t> bytes = s.finish();
  BinReader r(bytes, 2);
  EXPECT_EQ(VVCD_INTRA_Parse(cu, chromaCu, &pic.sps, r.ctx.get(), 3, &pic.ph, ctu,
                             pic.lumaTuSlot(ctu), pic.chromaTuSlot(ctu)),
            -26);
  EXPECT_EQ(VVCD_INTRA_Parse(cu, chromaCu, nullptr, r.ctx.get(), 0, &pic.ph, ctu,
                             pic.lumaTuSlot(ctu), pic.chromaTuSlot(ctu)),
            -3);
  EXPECT_EQ(VVCD_INTRA_Parse(nullptr, chromaCu, &pic.sps, r.ctx.get(), 0, &pic.ph, ctu,
                             pic.lumaTuSlot(ctu), pic.chromaTuSlot(ctu)),
            -3);
  EXPECT_EQ(VVCD_INTRA_Parse(cu, nullptr, &pic.sps, r.ctx.get(), 0, &pic.ph, ctu,
                             pic.lumaTuSlot(ctu), pic.chromaTuSlot(ctu)),
            -3);
}

// ---------------------------------------------------------------------------
// CCLM allowance in the intra dual tree

struct CclmAllowedCase {
  const char* name;
  int ctuSize;
  int treeType;
  // Counted from the CTU root: the 64x64 node is at depth 1 in a 128 CTU and depth 0 in a 64 CTU.
  // A CU at that depth is an unsplit node.
  int chromaDepth;
  // Splits recorded for the chroma tree's 64x64 node, its 64x32 halves and the luma tree's 64x64
  // node.
  uint8_t split64, split64x32, split64Luma;
  int lumaW, lumaH, lumaDepth;
  bool lumaIsp;
  bool allowed;
};

class CclmAllowedTest : public ::testing::TestWithParam<CclmAllowedCase> {};

// Fills only the fields that the decision is given: three recorded splits, the luma CU's size,
// depth and ISP flag, and the chroma depth. Everything else stays zero.
TEST_P(CclmAllowedTest, Decides) {
  const CclmAllowedCase& c = GetParam();
  VVCD_CtuRecord ctu{};
  ctu.split64 = c.split64;
  ctu.split64x32 = c.split64x32;
  ctu.split64Luma = c.split64Luma;
  VVCD_CuEntry luma{};
  // Sizes are stored in units of 4 samples, so 64 is written as 16.
  VVCD_SetBits(luma.modeBits, vvcd_mode::width4, static_cast<uint64_t>(c.lumaW / 4));
  VVCD_SetBits(luma.modeBits, vvcd_mode::height4, static_cast<uint64_t>(c.lumaH / 4));
  VVCD_SetBits(luma.modeBits, vvcd_mode::isp, c.lumaIsp);
  VVCD_SetBits(luma.flagBits, vvcd_flag::depth, static_cast<uint64_t>(c.lumaDepth));
  VVCD_ChromaCuEntry chromaCu = 0;
  VVCD_SetBits(chromaCu, vvcd_chroma::depth, static_cast<uint64_t>(c.chromaDepth));
  EXPECT_EQ(VVCD_INTRA_CclmAllowed(c.ctuSize, c.treeType, 1, &luma, chromaCu, &ctu), c.allowed);
  // Parse stage 0 never restricts.
  EXPECT_TRUE(VVCD_INTRA_CclmAllowed(c.ctuSize, c.treeType, 0, &luma, chromaCu, &ctu));
}

constexpr uint8_t QT = VVCD_SPLIT_QT, BTH = VVCD_SPLIT_BT_HOR, BTV = VVCD_SPLIT_BT_VER,
                  TTH = VVCD_SPLIT_TT_HOR, NONE = VVCD_SPLIT_NONE;

// Split fields of nodes the chroma depth shows as unsplit must not count: Unsplit64Luma64 records
// QT at depth 1 and is still allowed. A quad-split chroma node needs a quad-split luma node with
// the luma CU below the root. A horizontal binary split passes only if its halves stay whole or
// split vertically. A CTU of 32 and a tree type other than 2 bypass all this.
INSTANTIATE_TEST_SUITE_P(
    Cases, CclmAllowedTest,
    ::testing::Values(
        CclmAllowedCase{"Ctu32", 32, 2, 3, TTH, TTH, TTH, 8, 8, 3, false, true},
        CclmAllowedCase{"NotDualTree", 128, 0, 3, TTH, TTH, TTH, 8, 8, 3, false, true},
        CclmAllowedCase{"Unsplit64Luma64", 128, 2, 1, QT, QT, NONE, 64, 64, 1, false, true},
        CclmAllowedCase{"Unsplit64LumaIsp", 128, 2, 1, QT, QT, NONE, 64, 64, 1, true, false},
        CclmAllowedCase{"QtChromaQtLuma", 128, 2, 2, QT, NONE, QT, 32, 32, 2, false, true},
        CclmAllowedCase{"QtChromaBtLuma", 128, 2, 2, QT, NONE, BTV, 32, 64, 2, false, false},
        CclmAllowedCase{"BtVerChroma", 128, 2, 2, BTV, NONE, QT, 32, 32, 2, false, false},
        CclmAllowedCase{"BtHorUnsplitHalves", 128, 2, 2, BTH, QT, QT, 32, 32, 2, false, true},
        CclmAllowedCase{"BtHorThenBtVer", 128, 2, 3, BTH, BTV, QT, 32, 32, 2, false, true},
        CclmAllowedCase{"BtHorThenBtHor", 128, 2, 3, BTH, BTH, QT, 32, 32, 2, false, false},
        CclmAllowedCase{"TtHorChroma", 128, 2, 3, TTH, NONE, QT, 32, 32, 2, false, false},
        CclmAllowedCase{"Ctu64Unsplit", 64, 2, 0, TTH, TTH, NONE, 64, 64, 0, false, true},
        CclmAllowedCase{"Ctu64QtBoth", 64, 2, 1, QT, NONE, QT, 32, 32, 1, false, true},
        CclmAllowedCase{"Ctu64QtLumaAtRoot", 64, 2, 1, QT, NONE, QT, 32, 32, 0, false, false}),
    [](const ::testing::TestParamInfo<CclmAllowedCase>& info) { return info.param.name; });

TEST_F(IntraFixture, DualTreeChromaSkipsCclmFlagWhenNotAllowed) {
  // 64x64 luma CU with ISP collocated with an unsplit chroma node: CCLM is
  // not allowed, so the flag is not read and intra_chroma_pred_mode follows.
  pic.sps.sps_qtbtt_dual_tree_intra_flag = true;
  pic.sps.sps_cclm_enabled_flag = true;
  VVCD_CuEntry* luma = pic.addCu(0, 0, 64, 64, 1);
  VVCD_SetBits(luma->modeBits, vvcd_mode::isp, 1);
  pic.setIntraMode(luma, 18);
  // Depth 0 in a 64x64 CTU makes this the whole, unsplit chroma node.
  VVCD_ChromaCuEntry* chromaCu = pic.addChromaCu(0, 0, 64, 64, true, 0);
  chromaCtu = pic.ctuAt(0, 0);
  BinScript s;
  s.start(2);
  // Coded as one 0 bin. A parser that wrongly read a CCLM flag would take this bin for it and run
  // on into the sentinel.
  codeChromaPredMode(s, 4);
  parse(s, nullptr, chromaCu, VVCD_TREE_CHROMA);
  EXPECT_EQ(chroma(*chromaCu, vvcd_chroma::intraChromaMode), 18u);
}

}  // namespace
