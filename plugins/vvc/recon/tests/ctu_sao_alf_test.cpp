// SAO and CTU-level ALF syntax over bins from the test encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "alf_ctu_syntax.h"
#include "ctu_bin_stream.h"
#include "ctu_fixture.h"
#include "pps.h"
#include "sao_syntax.h"
#include "slice.h"

namespace {

// Parses SAO and ALF parameters of single CTUs from hand-listed bins and compares the stored
// records. Each bin names the context it must be read with, or bypass, and the successful parses
// also check that the stream is used up, so a missing or extra read shows. The fixtures start all
// six CTUs in one slice and tile, so that CTU (1, 1) has a left and an upper neighbour whose
// records a test can fill in before parsing. The helpers build bypass codes: this one writes 3
// with a maximum of 7 as 1, 1, 1, 0, while 7 is seven ones with no closing zero.
std::vector<Bin> unary(uint32_t value, uint32_t cMax) {
  std::vector<Bin> bins;
  for (uint32_t i = 0; i < value; ++i) bins.push_back({kBypass, 1});
  if (value < cMax) bins.push_back({kBypass, 0});
  return bins;
}

void append(std::vector<Bin>& to, const std::vector<Bin>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The highest bit goes first: 21 in five bits is 1, 0, 1, 0, 1.
void bypassBits(std::vector<Bin>& to, uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i) to.push_back({kBypass, (value >> i) & 1});
}

class SaoSyntax : public ::testing::Test {
 protected:
  SaoSyntax() : pic(32, 96, 64) {
    // At 8 bits an SAO offset magnitude reaches at most 7, which is the maximum the tests pass to
    // unary().
    pic.sps.bitDepth = 8;
    pic.sps.sps_chroma_format_idc = 1;
    slice.saoLumaUsed = 1;
    slice.saoChromaUsed = 1;
    // Starting the CTUs fills in the neighbour availability that decides whether merge flags are
    // read.
    for (int row = 0; row < 2; ++row)
      for (int col = 0; col < 3; ++col) pic.start(col, row, 0, 0);
  }
  int parse(BinStream& s, VVCD_CtuRecord* ctu) {
    return VVCD_LPF_DeriveSaoParamCtu(s.cabac(), &pic.sps, &pps, &slice, ctu);
  }
  CtuTestPicture pic;
  vvc::VvcPps pps;
  vvc::VvcSlice slice;
};

// The fill pattern shows that nothing is written, not even zeros, and the empty stream shows that
// nothing is read. The offset is signed, hence the cast of 0xAB before the comparison.
TEST_F(SaoSyntax, BothSliceFlagsOffLeaveTheBlockUntouched) {
  slice.saoLumaUsed = slice.saoChromaUsed = 0;
  VVCD_CtuRecord* ctu = pic.ctu(1, 1);
  std::memset(ctu->saoParam, 0xAB, sizeof(VVCD_SaoCtuParam));
  BinStream s({});
  ASSERT_EQ(parse(s, ctu), 0);
  EXPECT_TRUE(s.consumedAll());
  EXPECT_EQ(ctu->saoParam->typeIdx[0], 0xAB);
  EXPECT_EQ(ctu->saoParam->offset[2][4], static_cast<int8_t>(0xAB));
}

TEST_F(SaoSyntax, FirstCtuReadsNoMergeFlagsAndParsesBandAndEdgeOffsets) {
  std::vector<Bin> bins;
  // Luma: band offset, offsets 3, 0, 7, 1 with signs -, +, - on the non-zero ones; band
  // position 21.
  bins.push_back({VVCD_CTX_SAO_TYPE_IDX_LUMA, 1});
  // After the context bin 1, a bypass 0 selects band offset (type 1) and a bypass 1 selects edge
  // offset (type 2).
  bins.push_back({kBypass, 0});
  for (uint32_t v : {3u, 0u, 7u, 1u}) append(bins, unary(v, 7));
  // The signs follow after all four magnitudes, with 1 for negative. The zero offset has no sign
  // bin, so three bins serve four offsets.
  bins.push_back({kBypass, 1});
  bins.push_back({kBypass, 0});
  bins.push_back({kBypass, 1});
  bypassBits(bins, 21, 5);
  // Cb: edge offset 1, 2, 2, 0 with class 3; Cr: 0, 0, 5, 4.
  bins.push_back({VVCD_CTX_SAO_TYPE_IDX_LUMA, 1});
  bins.push_back({kBypass, 1});
  // Edge offsets carry no sign bins: the first two are taken as positive and the last two as
  // negative, so 1, 2, 2, 0 is stored as 1, 2, -2, 0.
  for (uint32_t v : {1u, 2u, 2u, 0u}) append(bins, unary(v, 7));
  bypassBits(bins, 3, 2);
  // Cr takes its type and class from Cb, so only its four magnitudes are in the stream.
  for (uint32_t v : {0u, 0u, 5u, 4u}) append(bins, unary(v, 7));
  BinStream s(bins);
  VVCD_CtuRecord* ctu = pic.ctu(0, 0);
  ASSERT_EQ(parse(s, ctu), 0);
  EXPECT_TRUE(s.consumedAll());
  const VVCD_SaoCtuParam& p = *ctu->saoParam;
  EXPECT_EQ(p.typeIdx[0], 1);
  EXPECT_EQ(p.bandPosition[0], 21);
  // Entry 0 of the offset array stays 0 and the four parsed values go to entries 1 to 4.
  const int8_t luma[5] = {0, -3, 0, 7, -1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.offset[0][i], luma[i]) << i;
  EXPECT_EQ(p.typeIdx[1], 2);
  EXPECT_EQ(p.typeIdx[2], 2);
  EXPECT_EQ(p.eoClass[1], 3);
  EXPECT_EQ(p.eoClass[2], 3);
  const int8_t cb[5] = {0, 1, 2, -2, 0}, cr[5] = {0, 0, 0, -5, -4};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(p.offset[1][i], cb[i]) << i;
    EXPECT_EQ(p.offset[2][i], cr[i]) << i;
  }
}

// One bin set to 1 ends the syntax for the CTU, and all three components come from the left
// record. The memcmp covers the whole structure, so a field left out of the copy would show.
TEST_F(SaoSyntax, MergeLeftCopiesTheLeftCtu) {
  VVCD_SaoCtuParam left{};
  left.typeIdx[0] = 2;
  left.eoClass[0] = 1;
  left.offset[0][1] = 5;
  left.offset[2][4] = -3;
  *pic.ctu(0, 1)->saoParam = left;
  BinStream s({{VVCD_CTX_SAO_MERGE_LEFT_FLAG, 1}});
  VVCD_CtuRecord* ctu = pic.ctu(1, 1);
  ASSERT_EQ(parse(s, ctu), 0);
  EXPECT_TRUE(s.consumedAll());
  EXPECT_EQ(std::memcmp(ctu->saoParam, &left, sizeof(left)), 0);
}

TEST_F(SaoSyntax, MergeUpIsReadAfterAZeroMergeLeft) {
  VVCD_SaoCtuParam above{};
  above.typeIdx[1] = above.typeIdx[2] = 1;
  above.bandPosition[2] = 9;
  *pic.ctu(1, 0)->saoParam = above;
  // Both merge flags use the same context; only their order tells left from up.
  BinStream s({{VVCD_CTX_SAO_MERGE_LEFT_FLAG, 0}, {VVCD_CTX_SAO_MERGE_LEFT_FLAG, 1}});
  VVCD_CtuRecord* ctu = pic.ctu(1, 1);
  ASSERT_EQ(parse(s, ctu), 0);
  EXPECT_TRUE(s.consumedAll());
  EXPECT_EQ(std::memcmp(ctu->saoParam, &above, sizeof(above)), 0);
}

// A luma type bin of 0 ends that component with no offsets, and disabled chroma adds no bins. Two
// bins are therefore the entire syntax of this CTU.
TEST_F(SaoSyntax, FirstRowReadsOnlyMergeLeftAndOffComponentsReadNothing) {
  slice.saoChromaUsed = 0;
  // (1, 0): merge-left 0, no merge-up in the first row; luma off.
  BinStream s({{VVCD_CTX_SAO_MERGE_LEFT_FLAG, 0}, {VVCD_CTX_SAO_TYPE_IDX_LUMA, 0}});
  VVCD_CtuRecord* ctu = pic.ctu(1, 0);
  ASSERT_EQ(parse(s, ctu), 0);
  EXPECT_TRUE(s.consumedAll());
  EXPECT_EQ(ctu->saoParam->typeIdx[0], 0);
}

TEST_F(SaoSyntax, NullArgumentsFail) {
  BinStream s({});
  EXPECT_EQ(VVCD_LPF_DeriveSaoParamCtu(nullptr, &pic.sps, &pps, &slice, pic.ctu(0, 0)), -3);
  EXPECT_EQ(VVCD_LPF_DeriveSaoParamCtu(s.cabac(), &pic.sps, &pps, &slice, nullptr), -3);
}

// --- ALF -------------------------------------------------------------------------

class AlfCtuSyntax : public ::testing::Test {
 protected:
  AlfCtuSyntax() : pic(32, 96, 64) {
    for (int row = 0; row < 2; ++row)
      for (int col = 0; col < 3; ++col) pic.start(col, row, 0, 0);
    slice.alfEnabled = 1;
    // Three alternatives make 2 the highest index.
    chromaAps.alfChromaNumAltFilters = 3;
    ccAps.alfCcCbNumFilters = 3;
    ccAps.alfCcCrNumFilters = 1;
    // The table is indexed by APS id, and ids without a record stay null.
    table[5] = &chromaAps;
    table[2] = &ccAps;
  }
  int parse(BinStream& s, VVCD_CtuRecord* ctu) {
    return VVCD_ALF_DeriveParamCtu(s.cabac(), &slice, table, &pic.sps, ctu);
  }
  CtuTestPicture pic;
  vvc::VvcSlice slice;
  VVCD_ApsRecord chromaAps{};
  VVCD_ApsRecord ccAps{};
  const VVCD_ApsRecord* table[8] = {};
};

// The context of the CTB flag adds one for each neighbour whose flag is set, so left and above
// together give offset 2. Among three choices, position 0 is coded as 0, position 1 as 10 and
// position 2 as 11; position 2 of the list {4, 1, 6} is APS id 6.
TEST_F(AlfCtuSyntax, LumaApsPositionWithNeighbourContexts) {
  slice.numAlfApsIdsLuma = 3;
  slice.alfApsIdLuma = {4, 1, 6};
  pic.ctu(0, 1)->alfParam->ctbFlag[0] = 1;  // left
  pic.ctu(1, 0)->alfParam->ctbFlag[0] = 1;  // above
  // ctb flag with context 0 + 2; use-APS flag; position 2 of 3 (truncated binary "11").
  BinStream s(
      {{VVCD_CTX_ALF_CTB_FLAG + 2, 1}, {VVCD_CTX_ALF_USE_APS_FLAG, 1}, {kBypass, 1}, {kBypass, 1}});
  VVCD_CtuRecord* ctu = pic.ctu(1, 1);
  // The pattern makes stale data visible: chroma and cross-component fields that are not parsed
  // must end up as 0, not 0x55.
  std::memset(ctu->alfParam, 0x55, sizeof(VVCD_AlfCtuParam));
  ASSERT_EQ(parse(s, ctu), 0);
  EXPECT_TRUE(s.consumedAll());
  const VVCD_AlfCtuParam& p = *ctu->alfParam;
  EXPECT_EQ(p.ctbFlag[0], 1);
  EXPECT_EQ(p.useApsFlag, 1);
  EXPECT_EQ(p.apsIdx, 2);
  EXPECT_EQ(p.lumaApsId, 6);
  EXPECT_EQ(p.ctbFlag[1], 0);  // cleared before parsing
  EXPECT_EQ(p.ccIdc[1], 0);
}

// With no luma APS in the slice there is no use-APS flag to read, and the filter index follows at
// once in four bits: 13 is 1101.
TEST_F(AlfCtuSyntax, FixedFilterWithoutLumaAps) {
  slice.numAlfApsIdsLuma = 0;
  std::vector<Bin> bins{{VVCD_CTX_ALF_CTB_FLAG, 1}};
  bypassBits(bins, 13, 4);
  BinStream s(bins);
  VVCD_CtuRecord* ctu = pic.ctu(0, 0);
  ASSERT_EQ(parse(s, ctu), 0);
  EXPECT_TRUE(s.consumedAll());
  EXPECT_EQ(ctu->alfParam->useApsFlag, 0);
  EXPECT_EQ(ctu->alfParam->fixedFilterIdx, 13);
}

TEST_F(AlfCtuSyntax, ChromaAlternativesAndCrossComponentIndices) {
  slice.alfCbEnabled = slice.alfCrEnabled = 1;
  slice.alfApsIdChroma = 5;
  slice.ccAlfCbEnabled = slice.ccAlfCrEnabled = 1;
  slice.ccAlfCbApsId = slice.ccAlfCrApsId = 2;
  // The context only asks whether the neighbour's index is non-zero, so the value 2 raises it by
  // one, not by two.
  pic.ctu(0, 1)->alfParam->ccIdc[0] = 2;        // left Cb index non-zero
  BinStream s({{VVCD_CTX_ALF_CTB_FLAG + 1, 0},  // luma off (left luma flag 0 here)
               {VVCD_CTX_ALF_CTB_FLAG + 3, 1},  // Cb on
               {VVCD_CTX_ALF_CTB_FILTER_ALT_IDX, 1},
               {VVCD_CTX_ALF_CTB_FILTER_ALT_IDX, 1},  // alternative 2 = cMax, no stop bin
               {VVCD_CTX_ALF_CTB_FLAG + 6, 1},        // Cr on
               {VVCD_CTX_ALF_CTB_FILTER_ALT_IDX + 1, 0},
               {VVCD_CTX_ALF_CTB_CC_CB_IDC + 1, 1},
               {kBypass, 1},
               {kBypass, 0},                       // Cb index 2 of 0..3
               {VVCD_CTX_ALF_CTB_CC_CR_IDC, 1}});  // Cr index 1 = its only filter
  // The left luma flag has to be set before the parse, because it moves the luma CTB flag to
  // context offset 0 + 1. The bins are already fixed at this point.
  pic.ctu(0, 1)->alfParam->ctbFlag[0] = 1;
  VVCD_CtuRecord* ctu = pic.ctu(1, 1);
  ASSERT_EQ(parse(s, ctu), 0);
  EXPECT_TRUE(s.consumedAll());
  const VVCD_AlfCtuParam& p = *ctu->alfParam;
  EXPECT_EQ(p.ctbFlag[1], 1);
  EXPECT_EQ(p.altIdx[0], 2);
  EXPECT_EQ(p.ctbFlag[2], 1);
  EXPECT_EQ(p.altIdx[1], 0);
  EXPECT_EQ(p.ccIdc[0], 2);
  EXPECT_EQ(p.ccIdc[1], 1);
}

TEST_F(AlfCtuSyntax, PositionBeyondTheSlicesOwnListFails) {
  // The count says 3 but the slice's list holds 2 ids: position 2 must not
  // index the list.
  slice.numAlfApsIdsLuma = 3;
  slice.alfApsIdLuma = {4, 1};
  BinStream s(
      {{VVCD_CTX_ALF_CTB_FLAG, 1}, {VVCD_CTX_ALF_USE_APS_FLAG, 1}, {kBypass, 1}, {kBypass, 1}});
  EXPECT_EQ(parse(s, pic.ctu(0, 0)), -26);
}

TEST_F(AlfCtuSyntax, MissingOrBrokenApsRecordsFail) {
  slice.alfEnabled = 1;
  slice.alfCbEnabled = 1;
  slice.alfApsIdChroma = 3;  // no record
  BinStream s({{VVCD_CTX_ALF_CTB_FLAG, 0}, {VVCD_CTX_ALF_CTB_FLAG + 3, 1}});
  // Entry 3 of the table is null, so switching Cb on cannot fetch its number of alternatives, and
  // the parse has to return the error.
  EXPECT_EQ(parse(s, pic.ctu(0, 0)), -26);

  // Cb is switched off again so that the missing chroma record cannot cause the second failure;
  // the filter count alone has to.
  slice.alfCbEnabled = 0;
  slice.ccAlfCrEnabled = 1;
  slice.ccAlfCrApsId = 2;
  ccAps.alfCcCrNumFilters = 9;  // beyond the four CC-ALF filters
  BinStream s2({{VVCD_CTX_ALF_CTB_FLAG, 0}});
  EXPECT_EQ(parse(s2, pic.ctu(0, 0)), -26);
}

// A missing SPS or CTU record gives the same code, -3, as a missing CABAC engine.
TEST_F(AlfCtuSyntax, NullArgumentsFail) {
  BinStream s({});
  EXPECT_EQ(VVCD_ALF_DeriveParamCtu(nullptr, &slice, table, &pic.sps, pic.ctu(0, 0)), -3);
  EXPECT_EQ(VVCD_ALF_DeriveParamCtu(s.cabac(), &slice, table, nullptr, pic.ctu(0, 0)), -3);
  EXPECT_EQ(VVCD_ALF_DeriveParamCtu(s.cabac(), &slice, table, &pic.sps, nullptr), -3);
}

}  // namespace
