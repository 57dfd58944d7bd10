// Parameter sets written with the test bit writer: the checks, refusals and
// derived values that the conformance streams do not reach.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "header_parser.h"
#include "log.h"
#include "syntax_builders.h"

namespace vvc::parameter_set_test {
namespace {

using test::BitWriter;
using test::PpsSpec;
using test::SpsSpec;

VvcNalUnit nalOf(int type, const std::vector<uint8_t>& rbsp, int temporalId = 0) {
  VvcNalUnit nal;
  nal.payload.data = test::makeNalUnit(type, rbsp, temporalId);
  EXPECT_EQ(read(nal), 0);
  return nal;
}

int decodeSps(VvcHeaderParser& p, const SpsSpec& s, int temporalId = 0) {
  VvcNalUnit nal = nalOf(NAL_SPS, test::writeSps(s), temporalId);
  return p.xDecodeSPS(nal);
}

int decodePps(VvcHeaderParser& p, const PpsSpec& s) {
  VvcNalUnit nal = nalOf(NAL_PPS, test::writePps(s));
  return p.xDecodePPS(nal);
}

TEST(Sps, DefaultParsesWithDerivedValues) {
  VvcHeaderParser p;
  SpsSpec s;
  s.width = 1920;
  s.height = 1080;
  s.minCbMinus2 = 1;  // MinCbSizeY 8
  ASSERT_EQ(decodeSps(p, s), 0);
  const VvcSps* sps = p.store.spsMap.lookup(0);
  ASSERT_NE(sps, nullptr);
  EXPECT_EQ(sps->ctbSizeY, 128);
  EXPECT_EQ(sps->picWidthInCtbsY, 15u);
  EXPECT_EQ(sps->picHeightInCtbsY, 9u);
  EXPECT_EQ(sps->bitDepth, 10);
  EXPECT_EQ(sps->qpBdOffset, 12);
  EXPECT_EQ(sps->log2MaxPicOrderCntLsb, 8);
  EXPECT_EQ(sps->maxNumMergeCand, 6);
  EXPECT_EQ(sps->minQtSize[0], 16);
  EXPECT_EQ(sps->maxBtSize[0], 16);  // depth 0: the minimum quadtree size
  EXPECT_EQ(sps->minQtSize[2], 0);   // no dual tree
  // 4x4 unit table: units of 32 per CTU side, one extra column and row.
  EXPECT_EQ(sps->unitAddressStride(), 15u * 32 + 1);
  const std::vector<uint32_t>& units = sps->unitAddressTable();
  EXPECT_EQ(units[0], 0u);
  EXPECT_EQ(units[33], 1024u + 1);         // (x 33, y 0): CTU 1, offset 1
  EXPECT_EQ(units[481 * 2 + 3], 2u * 32 + 3);  // (x 3, y 2) inside CTU 0
}

TEST(Sps, MinCbSizeMustDivideThePictureSize) {
  VvcHeaderParser p;
  SpsSpec s;
  s.width = 1920;
  s.height = 1080;
  s.minCbMinus2 = 2;  // 16: 1080 is no multiple
  EXPECT_EQ(decodeSps(p, s), -1);
}

struct RefusalCase {
  const char* name;
  std::function<void(SpsSpec&)> change;
  const char* feature;
};

class SpsRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SpsRefusal, RefusedWithItsFeature) {
  VvcHeaderParser p;
  SpsSpec s;
  GetParam().change(s);
  EXPECT_EQ(decodeSps(p, s), -1);
  ASSERT_NE(p.refusedFeature, nullptr);
  EXPECT_STREQ(p.refusedFeature, GetParam().feature);
  EXPECT_EQ(p.store.spsMap.lookup(0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Features, SpsRefusal,
    ::testing::Values(
        RefusalCase{"Monochrome", [](SpsSpec& s) { s.chromaFormat = 0; }, "chroma format other than 4:2:0"},
        RefusalCase{"Chroma422", [](SpsSpec& s) { s.chromaFormat = 2; }, "chroma format other than 4:2:0"},
        RefusalCase{"Chroma444", [](SpsSpec& s) { s.chromaFormat = 3; }, "chroma format other than 4:2:0"},
        RefusalCase{"ResolutionChange", [](SpsSpec& s) { s.refPicResampling = s.resChange = true; },
                    "reference picture resampling"},
        RefusalCase{"TwoSubpictures", [](SpsSpec& s) { s.subpicInfo = true; s.numSubpicsMinus1 = 1; },
                    "several subpictures"},
        RefusalCase{"Wraparound", [](SpsSpec& s) { s.wraparound = true; }, "reference picture wraparound"},
        RefusalCase{"Palette", [](SpsSpec& s) { s.palette = true; }, "palette mode"},
        RefusalCase{"VirtualBoundaries", [](SpsSpec& s) { s.virtualBoundaries = true; }, "virtual boundaries"}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

TEST(Sps, ResamplingWithoutResolutionChangeIsAccepted) {
  VvcHeaderParser p;
  SpsSpec s;
  s.refPicResampling = true;
  EXPECT_EQ(decodeSps(p, s), 0);
}

TEST(Sps, OneSubpictureWithExplicitId) {
  VvcHeaderParser p;
  SpsSpec s;
  s.subpicInfo = true;
  s.explicitSubpicId = true;
  s.subpicIdLenMinus1 = 7;
  s.subpicId = 200;
  ASSERT_EQ(decodeSps(p, s), 0);
  EXPECT_EQ(p.store.spsMap.lookup(0)->subPicId[0], 200);
  VvcHeaderParser q;
  s.explicitSubpicId = false;
  ASSERT_EQ(decodeSps(q, s), 0);
  EXPECT_EQ(q.store.spsMap.lookup(0)->subPicId[0], 0);
}

TEST(Sps, TemporalIdOtherThanZeroFails) {
  VvcHeaderParser p;
  EXPECT_EQ(decodeSps(p, SpsSpec(), 1), -1);
  EXPECT_EQ(p.store.spsMap.lookup(0), nullptr);
}

TEST(Sps, SameBytesKeepTheFirstRecordDifferentBytesReplaceIt) {
  VvcHeaderParser p;
  ASSERT_EQ(decodeSps(p, SpsSpec()), 0);
  const VvcSps* first = p.store.spsMap.lookup(0);
  ASSERT_EQ(decodeSps(p, SpsSpec()), 0);
  EXPECT_EQ(p.store.spsMap.lookup(0), first);
  SpsSpec other;
  other.width = 832;
  ASSERT_EQ(decodeSps(p, other), 0);
  EXPECT_NE(p.store.spsMap.lookup(0), first);
  EXPECT_EQ(p.store.spsMap.lookup(0)->sps_pic_width_max_in_luma_samples, 832u);
}

TEST(Sps, RangeExtensionAndOtherExtensionFlags) {
  VvcHeaderParser p;
  SpsSpec s;
  s.extension = true;
  s.rangeExtension = true;
  s.extensionFlags7 = 0x7F;  // ignored
  EXPECT_EQ(decodeSps(p, s), 0);
}

TEST(Sps, ReferencePictureListCandidates) {
  VvcHeaderParser p;
  SpsSpec s;
  s.rplCandidates = {{{0, true}, {0, true}, {0, true}}};
  ASSERT_EQ(decodeSps(p, s), 0);
  const RefPicListStruct& rpl = p.store.spsMap.lookup(0)->rplCandidates[0][0];
  EXPECT_EQ(rpl.numStrpEntries, 3);
  EXPECT_EQ(rpl.refPicIdentifier[0], -1);
  EXPECT_EQ(rpl.refPicIdentifier[1], -2);
  EXPECT_EQ(rpl.refPicIdentifier[2], -3);
  // list 1 duplicates list 0
  EXPECT_EQ(p.store.spsMap.lookup(0)->rplCandidates[1][0].refPicIdentifier[2], -3);

  VvcHeaderParser q;
  s.weightedPred = true;  // a zero delta after the first entry repeats it
  s.rplCandidates = {{{0, true}, {0, false}}};
  ASSERT_EQ(decodeSps(q, s), 0);
  const RefPicListStruct& wp = q.store.spsMap.lookup(0)->rplCandidates[0][0];
  EXPECT_EQ(wp.refPicIdentifier[0], -1);
  EXPECT_EQ(wp.refPicIdentifier[1], -1);
  EXPECT_EQ(wp.strp_entry_sign_flag[1], 0);
}

TEST(Sps, TooManyReferenceEntriesFail) {
  VvcHeaderParser p;
  SpsSpec s;
  s.rplCandidates = {std::vector<std::pair<uint32_t, bool>>(30, {0, true})};
  EXPECT_EQ(decodeSps(p, s), -1);
}

TEST(SpsRecord, CompactRecordAndConstraintRefusal) {
  VvcHeaderParser p;
  SpsSpec s;
  s.width = 1280;
  s.confWin[3] = 300;
  vvc_sps_info info = {};
  VvcNalUnit nal = nalOf(NAL_SPS, test::writeSps(s));
  ASSERT_EQ(p.xDecodeExtraSPS(nal, &info), 0);
  EXPECT_EQ(info.sps_conf_win_bottom_offset, 44);  // low 8 bits of 300
  EXPECT_EQ(p.store.spsMap.lookup(0)->conformanceWindow.bottom, 300);
  EXPECT_EQ(info.sps_pic_width_max_in_luma_samples, 1280);
  EXPECT_EQ(info.sps_log2_ctu_size_minus5, 2);
  EXPECT_EQ(info.sps_six_minus_max_num_merge_cand, 0);
  EXPECT_EQ(info.general_profile_idc, 1);

  s.gciPresent = true;
  VvcHeaderParser q;
  vvc_sps_info gci = {};
  VvcNalUnit withGci = nalOf(NAL_SPS, test::writeSps(s));
  EXPECT_EQ(q.xDecodeExtraSPS(withGci, &gci), -1);
  EXPECT_EQ(gci.gci_present_flag, 1);
  EXPECT_EQ(gci.general_level_idc, 51);
  EXPECT_EQ(gci.sps_pic_width_max_in_luma_samples, 0);  // not written
  EXPECT_NE(q.store.spsMap.lookup(0), nullptr);          // stored all the same
  EXPECT_EQ(q.store.spsMap.lookup(0)->profileTierLevel.gci.maxBitDepth, 10);
}

TEST(Ptl, MultilayerFlagWithMain10Fails) {
  VvcHeaderParser p;
  SpsSpec s;
  s.multilayer = true;
  EXPECT_EQ(decodeSps(p, s), -1);
  VvcHeaderParser q;
  s.profile = 17;
  EXPECT_EQ(decodeSps(q, s), 0);
}

class PpsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(decodeSps(parser, sps), 0); }
  SpsSpec sps;
  VvcHeaderParser parser;
};

TEST_F(PpsTest, NoPartitionGivesOneSliceOfAllCtus) {
  ASSERT_EQ(decodePps(parser, PpsSpec()), 0);
  const VvcPps* pps = parser.store.ppsMap.lookup(0);
  ASSERT_NE(pps, nullptr);
  EXPECT_EQ(pps->ctbLog2SizeY, 7);
  EXPECT_EQ(pps->numTilesInPic(), 1u);
  ASSERT_EQ(pps->sliceMap.size(), 1u);
  EXPECT_EQ(pps->sliceMap[0].ctuAddrInSlice.size(), 4u * 2);
  EXPECT_EQ(pps->subPics.size(), 1u);
  EXPECT_FALSE(pps->pps_rpl_info_in_ph_flag);
}

TEST_F(PpsTest, MissingSpsFails) {
  PpsSpec p;
  p.spsId = 3;
  EXPECT_EQ(decodePps(parser, p), -1);
}

TEST_F(PpsTest, ConformanceWindowAtFullSizeFailsOtherwiseInherited) {
  PpsSpec p;
  p.confWindowFlag = true;
  EXPECT_EQ(decodePps(parser, p), -1);
}

TEST_F(PpsTest, ChromaAndDeblockingOffsetRanges) {
  for (int v : {-12, 12}) {
    PpsSpec p;
    p.chromaToolOffsets = true;
    p.cbQpOffset = v;
    EXPECT_EQ(decodePps(parser, p), 0) << v;
  }
  PpsSpec bad;
  bad.chromaToolOffsets = true;
  bad.cbQpOffset = 13;
  EXPECT_EQ(decodePps(parser, bad), -1);
  PpsSpec beta;
  beta.deblockingControl = true;
  beta.lumaBetaOffset = -13;
  EXPECT_EQ(decodePps(parser, beta), -1);
  beta.lumaBetaOffset = -12;
  ASSERT_EQ(decodePps(parser, beta), 0);
  EXPECT_EQ(parser.store.ppsMap.lookup(0)->pps_cr_beta_offset_div2, -12);  // follows luma
}

TEST_F(PpsTest, WraparoundIsRefused) {
  PpsSpec p;
  p.wraparound = true;
  EXPECT_EQ(decodePps(parser, p), -1);
  EXPECT_STREQ(parser.refusedFeature, "reference picture wraparound");
}

TEST_F(PpsTest, TwentyOneExplicitTileColumnsFail) {
  SpsSpec wide;
  wide.id = 1;
  wide.log2CtuMinus5 = 0;
  wide.width = 32 * 24;
  ASSERT_EQ(decodeSps(parser, wide), 0);
  PpsSpec p;
  p.spsId = 1;
  p.width = wide.width;
  p.noPicPartition = false;
  p.log2CtuMinus5 = 0;
  p.tileColumnWidthsMinus1.assign(21, 0);
  EXPECT_EQ(decodePps(parser, p), -1);
  p.tileColumnWidthsMinus1.assign(20, 0);  // 20 explicit, then the last repeats: 24 columns
  EXPECT_EQ(decodePps(parser, p), -1);
  p.tileColumnWidthsMinus1 = {3, 5};  // 4, 6, then 6, 6, 2
  p.sliceLayout = [](BitWriter& w) { w.flag(false).flag(true).flag(true).flag(false); };
  ASSERT_EQ(decodePps(parser, p), 0);
  const VvcPps* pps = parser.store.ppsMap.lookup(0);
  EXPECT_EQ(pps->tileColumnWidth, (std::vector<uint32_t>{4, 6, 6, 6, 2}));
  EXPECT_EQ(pps->tileColBd, (std::vector<uint32_t>{0, 4, 10, 16, 22, 24}));
  EXPECT_EQ(pps->ctuToTileCol[9], 1u);
  EXPECT_EQ(pps->ctuToTileCol[10], 2u);
}

TEST_F(PpsTest, SixHundredAndOneSlicesFail) {
  PpsSpec p;
  p.noPicPartition = false;
  p.sliceLayout = [](BitWriter& w) { w.flag(false).ue(600); };  // rect implied, not single
  EXPECT_EQ(decodePps(parser, p), -1);
}

TEST_F(PpsTest, SlicesInsideOneTile) {
  // 416 x 256 with 32x32 CTUs: 13 x 8 CTUs in one tile, split into three
  // slices of 2, 3 and (the remaining) 3 CTU rows.
  SpsSpec tall;
  tall.id = 2;
  tall.log2CtuMinus5 = 0;
  tall.height = 256;  // 8 CTU rows: one tile
  ASSERT_EQ(decodeSps(parser, tall), 0);
  PpsSpec p;
  p.spsId = 2;
  p.height = 256;
  p.noPicPartition = false;
  p.log2CtuMinus5 = 0;
  p.tileColumnWidthsMinus1 = {12};
  p.tileRowHeightsMinus1 = {7};
  p.sliceLayout = [](BitWriter& w) {
    w.flag(false);  // not one slice per subpicture
    w.ue(2);        // three slices
    w.flag(false);  // no tile index deltas
    // Slice 0 lies in the last tile column and row: no width or height; its
    // tile has 8 rows, so explicit slice heights follow: 2 and 3.
    w.ue(2).ue(1).ue(2);
    w.flag(true);         // loop filter across slices
  };
  ASSERT_EQ(decodePps(parser, p), 0);
  const VvcPps* pps = parser.store.ppsMap.lookup(0);
  ASSERT_EQ(pps->sliceMap.size(), 3u);
  EXPECT_EQ(pps->sliceMap[0].numCtuInSlice, 13u * 2);
  EXPECT_EQ(pps->sliceMap[1].numCtuInSlice, 13u * 3);
  EXPECT_EQ(pps->sliceMap[2].numCtuInSlice, 13u * 3);
  EXPECT_EQ(pps->rectSlices[2].sliceHeightInCtu, 3u);
  EXPECT_EQ(pps->sliceMap[1].ctuAddrInSlice.front(), 13u * 2);
}

TEST(Partitioning, InitTilesEdgeCases) {
  VvcPps pps;
  pps.picWidthInCtbsY = 30;
  pps.picHeightInCtbsY = 40;
  pps.tileColumnWidth = {4, 6};
  pps.tileRowHeight = {1};
  ASSERT_EQ(pps.initTiles(), 0);
  EXPECT_EQ(pps.tileColumnWidth, (std::vector<uint32_t>{4, 6, 6, 6, 6, 2}));
  EXPECT_EQ(pps.tileColBd, (std::vector<uint32_t>{0, 4, 10, 16, 22, 28, 30}));
  EXPECT_EQ(pps.numTileRows, 40u);  // rows have no count limit
  VvcPps tooWide;
  tooWide.picWidthInCtbsY = 10;
  tooWide.picHeightInCtbsY = 1;
  tooWide.tileColumnWidth = {6, 6};
  tooWide.tileRowHeight = {1};
  EXPECT_EQ(tooWide.initTiles(), -1);
  VvcPps narrow;
  narrow.picWidthInCtbsY = 21;
  narrow.picHeightInCtbsY = 1;
  narrow.tileColumnWidth = {1};
  narrow.tileRowHeight = {1};
  EXPECT_EQ(narrow.initTiles(), -1);
}

TEST(ChromaQp, TablesBelowTheFirstPointAndSharedTable) {
  VvcChromaQpTables t;
  t.sameTableForChroma = true;
  t.numTables = 1;
  t.qp_table_start_minus26[0] = -6;  // first point at 20
  t.num_points_in_qp_table_minus1[0] = 0;
  t.delta_qp_in_val_minus1[0] = {9};  // next point at 30
  t.deltaQpOutVal[0] = {8};           // maps to 28
  t.copyChromaQpParams(t, 12);
  t.deriveChromaQpTables();
  EXPECT_EQ(t.lookupChromaQpMapping(0, 20), 20);
  EXPECT_EQ(t.lookupChromaQpMapping(0, 19), 19);
  EXPECT_EQ(t.lookupChromaQpMapping(0, 30), 28);
  EXPECT_EQ(t.lookupChromaQpMapping(0, 25), 24);  // 20 + (8 * 5 + 5) / 10
  EXPECT_EQ(t.lookupChromaQpMapping(0, 63), 61);
  EXPECT_EQ(t.lookupChromaQpMapping(0, -12), -12);
  EXPECT_EQ(t.lookupChromaQpMapping(2, 30), 28);  // joint reads table 0
  EXPECT_EQ(t.lookupChromaQpMapping(0, 64), 61);   // clipped to 63
  EXPECT_EQ(t.lookupChromaQpMapping(0, -40), -12);  // clipped to -QpBdOffsetC
}

TEST(Vps, IdZeroFailsOneLayerParses) {
  VvcHeaderParser p;
  BitWriter bad;
  bad.u(0, 4).u(0, 6).u(0, 3);
  VvcNalUnit nal0 = nalOf(NAL_VPS, bad.trailingBits().data());
  EXPECT_EQ(p.xDecodeVPS(nal0), -1);
  BitWriter w;
  w.u(1, 4).u(0, 6).u(0, 3).alignZero();  // one layer: no OLS, DPB or timing part
  w.u(0, 6);  // vps_layer_id[0]; then PTL after alignment
  w.alignZero();
  w.u(1, 7).flag(false).u(51, 8).flag(true).flag(false).flag(false).alignZero().u(0, 8);
  w.flag(false);  // vps_extension_flag
  VvcNalUnit nal1 = nalOf(NAL_VPS, w.trailingBits().data());
  ASSERT_EQ(p.xDecodeVPS(nal1), 0);
  ASSERT_NE(p.currentVps, nullptr);
  EXPECT_EQ(p.currentVps->vps_video_parameter_set_id, 1);
  EXPECT_EQ(p.currentVps->totalNumOlss, 1u);
  EXPECT_FALSE(p.currentVps->vps_timing_hrd_params_present_flag);
  VvcNalUnit tid1 = nalOf(NAL_VPS, w.data(), 1);
  EXPECT_EQ(p.xDecodeVPS(tid1), -1);
}

// Two layers, the second predicted from the first with its inter-layer
// TemporalId limit coded (vps_max_tid_il_ref_pics_plus1 = plus1): the record
// holds the limit itself, the coded value minus one.
std::vector<uint8_t> twoLayerVps(uint32_t plus1) {
  BitWriter w;
  w.u(2, 4).u(1, 6).u(0, 3);  // id 2, two layers, one sub-layer
  w.flag(false);               // vps_all_independent_layers_flag
  w.u(0, 6);                   // vps_layer_id[0]
  w.u(1, 6).flag(false);       // vps_layer_id[1], vps_independent_layer_flag[1]
  w.flag(true);                // vps_max_tid_ref_present_flag[1]
  w.flag(true).u(plus1, 3);    // vps_direct_ref_layer_flag[1][0], its plus1
  w.u(0, 2);                   // vps_ols_mode_idc 0: two output layer sets
  w.u(0, 8);                   // vps_num_ptls_minus1
  w.alignZero();
  w.u(1, 7).flag(false).u(51, 8).flag(true).flag(false).flag(false).alignZero().u(0, 8);
  w.ue(0);                            // vps_num_dpb_params_minus1
  w.ue(3).ue(1).ue(0);                // dpb_parameters of sub-layer 0
  w.ue(416).ue(240).u(1, 2).ue(2);    // the multi-layer output layer set's DPB
  w.flag(false);                      // vps_timing_hrd_params_present_flag
  w.flag(false);                      // vps_extension_flag
  return w.trailingBits().data();
}

TEST(Vps, InterLayerTemporalIdLimitIsTheCodedValueMinusOne) {
  for (uint32_t plus1 : {0u, 3u, 7u}) {
    VvcHeaderParser p;
    VvcNalUnit nal = nalOf(NAL_VPS, twoLayerVps(plus1));
    ASSERT_EQ(p.xDecodeVPS(nal), 0) << plus1;
    ASSERT_NE(p.currentVps, nullptr);
    EXPECT_EQ(p.currentVps->vps_direct_ref_layer_flag[1][0], 1);
    EXPECT_EQ(p.currentVps->maxTidIlRefPics[1][0], static_cast<int>(plus1) - 1) << plus1;
    EXPECT_EQ(p.currentVps->maxTidIlRefPics[1][1], 7) << "not coded";
    EXPECT_EQ(p.currentVps->totalNumOlss, 2u);
    EXPECT_EQ(p.currentVps->vps_ols_dpb_pic_width[0], 416u);
  }
}

std::vector<uint8_t> dciWithLevel(int level) {
  BitWriter w;
  w.u(0, 4).u(0, 4);
  w.u(1, 7).flag(false).u(level, 8).flag(true).flag(false).flag(false).alignZero().u(0, 8);
  w.flag(false);
  return w.trailingBits().data();
}

TEST(Dci, RepeatedDciMustMatch) {
  VvcHeaderParser p;
  VvcNalUnit a = nalOf(NAL_DCI, dciWithLevel(51));
  VvcNalUnit b = nalOf(NAL_DCI, dciWithLevel(51));
  VvcNalUnit c = nalOf(NAL_DCI, dciWithLevel(67));
  EXPECT_EQ(p.xDecodeDCI(a), 0);
  EXPECT_EQ(p.xDecodeDCI(b), 0);
  EXPECT_EQ(p.xDecodeDCI(c), -1);
  EXPECT_EQ(p.dci->profileTierLevel[0].general_level_idc, 51);
}

TEST(Store, IdLimitsAndDefaultVps) {
  VvcPsStore store;
  EXPECT_EQ(store.spsMap.storePS(16, std::make_unique<VvcSps>(), nullptr), -1);
  EXPECT_EQ(store.spsMap.storePS(15, std::make_unique<VvcSps>(), nullptr), 0);
  EXPECT_EQ(store.ppsMap.storePS(64, std::make_unique<VvcPps>(), nullptr), -1);
  EXPECT_EQ(store.apsMap.storePS(256, std::make_unique<VvcAps>(), nullptr), -1);
  EXPECT_EQ(store.apsMap.storePS(255, std::make_unique<VvcAps>(), nullptr), 0);
  VvcVps* created = store.getOrCreateVps(0);
  ASSERT_NE(created, nullptr);
  auto real = std::make_unique<VvcVps>();
  real->vps_video_parameter_set_id = 0;
  const std::vector<uint8_t> bytes = {1, 2, 3};
  EXPECT_EQ(store.vpsMap.storePS(0, std::move(real), &bytes), 0);
  EXPECT_NE(store.vpsMap.lookup(0), created);  // the default is always replaced
}

TEST(Store, ActiveRecordSurvivesReplacement) {
  VvcPsStore store;
  const std::vector<uint8_t> a = {1}, b = {2};
  store.spsMap.storePS(0, std::make_unique<VvcSps>(), &a);
  std::shared_ptr<VvcSps> held = store.spsMap.handle(0);
  std::weak_ptr<VvcSps> watch = held;
  held.reset();
  store.spsMap.activeIds = {0};
  store.spsMap.storePS(0, std::make_unique<VvcSps>(), &b);
  EXPECT_FALSE(watch.expired());  // kept in the last-active slot
}

}  // namespace
}  // namespace vvc::parameter_set_test
