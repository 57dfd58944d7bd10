// Whole decodes of the conformance set through the exported interface
// (kemvvc_*), compared with the MD5 of each stream's cropped output-order
// planar output in md5.txt and with each picture's own decoded picture hash.
//
// Suites named FullDecode run the whole set (several minutes in all) and are
// left to the release stage: every stream once on 8 threads, and the other
// thread counts over a chosen set (FullDecodeThreads). DecodeSample runs a
// few small streams under the sanitizers too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "decode_api_test_support.h"
#include "decoder.h"
#include "kemvvc_decode_api.h"
#include "output_geometry.h"
#include "test_streams.h"

namespace vvc {
namespace test {
namespace {

// `decode` streams whose every coding unit is intra predicted (every slice an
// I slice, except IP_A, whose B slices hold only intra CUs).
const std::vector<std::string>& intraStreams() {
  static const std::vector<std::string> names = {
      "ALF_C_KDDI_3.bit",          "BDPCM_A_Orange_2.bit",     "CCLM_A_KDDI_2.bit",
      "CST_A_MediaTek_4.bit",
      "CodingToolsSets_A_Tencent_2.bit", "CodingToolsSets_C_Tencent_2.bit",
      "ENTHIGHTIER_A_Sony_3.bit",  "ENTHIGHTIER_B_Sony_3.bit", "ENTHIGHTIER_C_Sony_3.bit",
      "ENTMAINTIER_A_Sony_3.bit",  "ENTMAINTIER_B_Sony_3.bit", "ENTMAINTIER_C_Sony_3.bit",
      "IP_A_Huawei_2.bit",         "ISP_A_HHI_3.bit",          "LFNST_A_LGE_4.bit",
      "MIP_A_HHI_3.bit",           "MPM_A_LGE_3.bit",          "MTS_A_LGE_4.bit",
      "MTS_LFNST_A_LGE_4.bit",     "PDPC_A_Qualcomm_3.bit",    "PDPC_B_Qualcomm_3.bit",
      "RAP_A_HHI_1.bit",           "STILL_A_KDDI_1.bit",
  };
  return names;
}

// `decode` streams with inter or intra-block-copy pictures that decode
// MD5-exact with every picture passing its hash (the other pictures of
// ALF_A, ALF_B and JCCR_A are intra). DCI_A and OPI_A match too but carry no
// picture hashes; they have their own case below.
const std::vector<std::string>& exactInterStreams() {
  static const std::vector<std::string> names = {
      "ACTPIC_A_Huawei_3.bit", "ACTPIC_B_Huawei_3.bit", "AFF_A_HUAWEI_2.bit", "ALF_A_Huawei_3.bit",
      "ALF_B_Huawei_3.bit", "AMVR_A_HHI_3.bit", "APSMULT_A_MediaTek_4.bit", "BCW_A_MediaTek_4.bit",
      "BDOF_A_MediaTek_4.bit", "BOUNDARY_A_Huawei_3.bit", "BUMP_A_LGE_2.bit", "BUMP_B_LGE_2.bit",
      "CCALF_B_Sharp_3.bit", "CCALF_C_Sharp_3.bit", "CROP_A_Panasonic_4.bit",
      "CodingToolsSets_B_Tencent_2.bit", "CodingToolsSets_D_Tencent_2.bit",
      "DEBLOCKING_B_Sharp_2.bit", "DEBLOCKING_C_Huawei_3.bit", "DEBLOCKING_E_Ericsson_3.bit",
      "DPB_A_Sharplabs_2.bit", "DQ_A_HHI_3.bit", "ENTROPY_B_Sharp_2.bit",
      "FILLER_A_Bytedance_1.bit", "HLG_A_NHK_4.bit", "HRD_A_Fujitsu_3.bit", "IBC_A_Tencent_2.bit",
      "IBC_B_Tencent_2.bit", "IBC_C_Tencent_2.bit", "IBC_D_Tencent_2.bit", "JCCR_A_Nokia_2.bit",
      "JCCR_B_Nokia_2.bit", "JCCR_C_HHI_3.bit", "LMCS_A_Dolby_3.bit", "LOSSLESS_B_HHI_3.bit",
      "LTRP_A_ERICSSON_3.bit", "MERGE_A_Qualcomm_2.bit", "MERGE_B_Qualcomm_2.bit",
      "MERGE_C_Qualcomm_2.bit", "MERGE_D_Qualcomm_2.bit", "MERGE_E_Qualcomm_2.bit",
      "MRLP_A_HHI_2.bit", "MVCOMP_A_Sharp_2.bit", "PHSH_B_Sharp_1.bit", "PMERGE_C_MediaTek_1.bit",
      "PMERGE_D_MediaTek_1.bit", "POC_A_Nokia_1.bit", "PPS_B_Bytedance_1.bit",
      "PROF_A_Interdigital_3.bit", "QTBTT_A_MediaTek_4.bit", "QUANT_A_Huawei_2.bit",
      "QUANT_B_Huawei_2.bit", "QUANT_C_Huawei_2.bit", "QUANT_D_Huawei_4.bit", "RAP_B_HHI_1.bit",
      "RAP_C_HHI_1.bit", "RPL_A_ERICSSON_2.bit", "SAO_A_SAMSUNG_3.bit", "SAO_B_SAMSUNG_3.bit",
      "SBT_A_HUAWEI_2.bit", "SCALING_B_InterDigital_1.bit", "SDH_A_Dolby_2.bit",
      "SMVD_A_HUAWEI_2.bit", "SPS_B_Bytedance_1.bit", "SUFAPS_A_HHI_1.bit", "TILE_A_Nokia_2.bit",
      "TILE_B_Nokia_2.bit", "TILE_E_Nokia_2.bit", "TMVP_A_Chipsnmedia_3.bit",
      "TMVP_B_Chipsnmedia_3.bit", "TRANS_C_Chipsnmedia_4.bit", "WPP_A_Sharp_3.bit",
      "WP_A_InterDigital_3.bit",
      // Chroma residual scaling takes the neighbours of the coding unit that
      // covers the scaling unit's corner (128-sample coding units).
      "APSLMCS_A_Dolby_3.bit", "APSLMCS_C_Dolby_2.bit", "CIIP_A_MediaTek_4.bit",
      "DEBLOCKING_A_Sharp_3.bit", "JCCR_D_HHI_3.bit", "MERGE_F_Qualcomm_2.bit",
      "MMVD_A_SAMSUNG_3.bit", "PQ_A_Dolby_1.bit", "SLICES_A_HUAWEI_3.bit",
      // Motion sets no boundary strength on a transform edge inside an inter
      // CU (SBT and maximum-size splits, geometric partitions, 4x4 affine
      // subblocks), only on CU edges and internal 8x8 subblock edges.
      "8b420_A_Bytedance_2.bit", "APSALF_A_Qualcomm_2.bit", "APSLMCS_D_Dolby_1.bit",
      "AUD_A_Broadcom_3.bit", "CCALF_A_Sharp_3.bit", "CTU_A_MediaTek_4.bit",
      "CTU_B_MediaTek_4.bit", "GPM_A_Alibaba_3.bit", "LFNST_B_LGE_4.bit", "MERGE_G_Qualcomm_2.bit",
      "PMERGE_A_MediaTek_1.bit", "PMERGE_B_MediaTek_1.bit", "PPS_A_Bytedance_1.bit",
      "PSEXT_A_Nokia_2.bit", "SPS_A_Bytedance_1.bit", "SbTMVP_A_Bytedance_3.bit",
      "TEMPSCAL_A_Panasonic_4.bit", "TEMPSCAL_B_Panasonic_7.bit", "TILE_C_Nokia_2.bit",
      "TILE_D_Nokia_2.bit", "TMVP_C_Chipsnmedia_3.bit",
  };
  return names;
}

struct Md5Case {
  std::string stream;
  int threads;
  int frameContexts = 2;
};

void PrintTo(const Md5Case& c, std::ostream* os) {
  *os << c.stream << " on " << c.threads << " threads, " << c.frameContexts << " frame contexts";
}

std::string caseName(const std::string& stream, int threads, int frameContexts = 2) {
  std::string n = stream.substr(0, stream.find('.'));
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n + "_t" + std::to_string(threads) + (frameContexts == 2 ? "" : "_fc1");
}

// Without threads the decoder has one frame context whatever is asked.
std::vector<Md5Case> md5Cases(const std::vector<std::string>& streams,
                              const std::vector<int>& threads,
                              const std::vector<int>& frameContexts = {2}) {
  std::vector<Md5Case> cases;
  for (const std::string& s : streams)
    for (int t : threads)
      for (int fc : frameContexts)
        if (t != 0 || fc == frameContexts.front()) cases.push_back({s, t, fc});
  return cases;
}

std::string md5CaseName(const ::testing::TestParamInfo<Md5Case>& i) {
  return caseName(i.param.stream, i.param.threads, i.param.frameContexts);
}

// Decodes the case's stream with the case's threads and frame contexts and
// checks what every MD5 case checks: a clean decode and close, and the output
// MD5 of md5.txt.
void decodeAndCompareMd5(const Md5Case& c, ApiDecodeResult* r) {
  const std::vector<uint8_t> bytes = readStream(c.stream);
  ASSERT_FALSE(bytes.empty()) << c.stream;
  const std::string expected = expectedMd5(c.stream);
  ASSERT_EQ(expected.size(), 32u) << c.stream << " is not in md5.txt";
  ApiDecodeOptions o;
  o.threads = c.threads;
  o.frameContexts = c.frameContexts;
  *r = decodeThroughApi(bytes, o);
  EXPECT_EQ(r->initStatus, 0);
  EXPECT_EQ(r->firstDecodeError, 0);
  EXPECT_EQ(r->closeStatus, 0) << "close reports a hash mismatch";
  EXPECT_EQ(r->md5, expected);
}

void expectIntraStreamExact(const Md5Case& c) {
  ApiDecodeResult r;
  ASSERT_NO_FATAL_FAILURE(decodeAndCompareMd5(c, &r));
  EXPECT_GT(r.pictures, 0u);
  // Every picture passes its own decoded picture hash.
  EXPECT_EQ(r.hashErrors, 0u);
  EXPECT_EQ(r.hashOk, r.pictures);
  EXPECT_EQ(r.notGood, 0u);
}

class IntraMd5 : public ::testing::TestWithParam<Md5Case> {};

TEST_P(IntraMd5, OutputMatchesTheConformanceMd5) { expectIntraStreamExact(GetParam()); }

// Streams with inter pictures: the same checks.
class InterMd5 : public ::testing::TestWithParam<Md5Case> {};

TEST_P(InterMd5, OutputMatchesTheConformanceMd5) { expectIntraStreamExact(GetParam()); }

// A few short inter streams for the sanitizer stages: pictures predicted
// from pictures that may still be in reconstruction on the other frame
// context, with 2 and 8 threads and one or two frame contexts.
INSTANTIATE_TEST_SUITE_P(DecodeSample, InterMd5,
                         ::testing::ValuesIn(md5Cases({"MVCOMP_A_Sharp_2.bit",
                                                       "DEBLOCKING_E_Ericsson_3.bit",
                                                       "CodingToolsSets_B_Tencent_2.bit",
                                                       "DPB_A_Sharplabs_2.bit"},
                                                      {0, 2, 8}, {2, 1})),
                         md5CaseName);

// Every stream once on 8 threads with two frame contexts: the road with the
// most concurrency (slice tasks, region jobs of two pictures at once, pictures
// waiting on references still in reconstruction). The decoded samples do not
// depend on the thread count; the other counts, and one frame context, run
// over a smaller set of streams chosen for their structure (below).
INSTANTIATE_TEST_SUITE_P(FullDecode, IntraMd5,
                         ::testing::ValuesIn(md5Cases(intraStreams(), {8})), md5CaseName);

// A few small streams for the sanitizer stages: the worker pool and the
// slice tasks with 2 and 8 threads.
INSTANTIATE_TEST_SUITE_P(DecodeSample, IntraMd5,
                         ::testing::ValuesIn(md5Cases({"STILL_A_KDDI_1.bit",
                                                       "CodingToolsSets_A_Tencent_2.bit"},
                                                      {0, 2, 8})),
                         [](const ::testing::TestParamInfo<Md5Case>& i) {
                           return caseName(i.param.stream, i.param.threads);
                         });

INSTANTIATE_TEST_SUITE_P(FullDecode, InterMd5,
                         ::testing::ValuesIn(md5Cases(exactInterStreams(), {8})), md5CaseName);

// The other roads through the decoder, each over streams whose structure
// makes the road do something different: without threads (every stage on
// the caller's thread), one worker on two frame contexts, and two workers on
// one frame context (the plug-in's road, a picture's parse waiting for the
// previous picture's filters). The 8-thread runs above complete the matrix.
// Chosen for: several slices, tiles, wavefronts with entry points, intra
// block copy (its wavefront reach), long-term and many references,
// collocated motion, picture bumping and hidden pictures, leading pictures
// after a CRA, 10-bit and 8-bit, one- and several-CTU-row pictures.
const std::vector<std::string>& threadMatrixIntraStreams() {
  static const std::vector<std::string> names = {
      "STILL_A_KDDI_1.bit", "CodingToolsSets_A_Tencent_2.bit", "ENTHIGHTIER_A_Sony_3.bit",
      "IP_A_Huawei_2.bit",
  };
  return names;
}

const std::vector<std::string>& threadMatrixInterStreams() {
  static const std::vector<std::string> names = {
      "SLICES_A_HUAWEI_3.bit", "TILE_A_Nokia_2.bit",     "WPP_A_Sharp_3.bit",
      "IBC_A_Tencent_2.bit",   "LTRP_A_ERICSSON_3.bit",  "TMVP_A_Chipsnmedia_3.bit",
      "BUMP_A_LGE_2.bit",      "DPB_A_Sharplabs_2.bit",  "RAP_B_HHI_1.bit",
      "MVCOMP_A_Sharp_2.bit",  "CodingToolsSets_B_Tencent_2.bit", "8b420_A_Bytedance_2.bit",
  };
  return names;
}

std::vector<Md5Case> otherRoadCases(const std::vector<std::string>& streams) {
  std::vector<Md5Case> cases;
  for (const std::string& s : streams)
    for (const auto& [threads, frameContexts] : {std::pair{0, 2}, {1, 2}, {2, 1}})
      cases.push_back({s, threads, frameContexts});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(FullDecodeThreads, IntraMd5,
                         ::testing::ValuesIn(otherRoadCases(threadMatrixIntraStreams())),
                         md5CaseName);
INSTANTIATE_TEST_SUITE_P(FullDecodeThreads, InterMd5,
                         ::testing::ValuesIn(otherRoadCases(threadMatrixInterStreams())),
                         md5CaseName);

// The lists above name streams of the exact sets: a renamed or dropped stream
// must not leave the matrix silently smaller.
TEST(FullDecodeThreadMatrix, NamesStreamsOfTheExactSets) {
  for (const std::string& s : threadMatrixIntraStreams())
    EXPECT_NE(std::find(intraStreams().begin(), intraStreams().end(), s), intraStreams().end())
        << s;
  for (const std::string& s : threadMatrixInterStreams())
    EXPECT_NE(std::find(exactInterStreams().begin(), exactInterStreams().end(), s),
              exactInterStreams().end())
        << s;
}

// POUT_A: half of its 16 pictures have pic_output_flag 0. They are decoded
// and pass their hashes like the others, but only 8 pictures leave.
class HiddenPicturesMd5 : public ::testing::TestWithParam<Md5Case> {};

TEST_P(HiddenPicturesMd5, OutputMatchesTheConformanceMd5) {
  ApiDecodeResult r;
  ASSERT_NO_FATAL_FAILURE(decodeAndCompareMd5(GetParam(), &r));
  EXPECT_EQ(r.pictures, 8u);
  EXPECT_EQ(r.hashOk, 16u);
  EXPECT_EQ(r.hashErrors, 0u);
  EXPECT_EQ(r.notGood, 0u);
}

INSTANTIATE_TEST_SUITE_P(FullDecode, HiddenPicturesMd5,
                         ::testing::ValuesIn(md5Cases({"POUT_A_Sharplabs_2.bit"}, {0, 1, 2, 8})),
                         [](const ::testing::TestParamInfo<Md5Case>& i) {
                           return caseName(i.param.stream, i.param.threads);
                         });

// Streams without decoded picture hashes whose output matches md5.txt: the
// MD5 is the only check, and no picture may claim a hash verdict.
class StreamsWithoutHashesMd5 : public ::testing::TestWithParam<Md5Case> {};

TEST_P(StreamsWithoutHashesMd5, OutputMatchesTheConformanceMd5) {
  ApiDecodeResult r;
  ASSERT_NO_FATAL_FAILURE(decodeAndCompareMd5(GetParam(), &r));
  EXPECT_GT(r.pictures, 0u);
  EXPECT_EQ(r.hashOk, 0u);
  EXPECT_EQ(r.hashErrors, 0u);
  EXPECT_EQ(r.notGood, 0u);
}

INSTANTIATE_TEST_SUITE_P(FullDecode, StreamsWithoutHashesMd5,
                         ::testing::ValuesIn(md5Cases({"DCI_A_Tencent_3.bit", "OPI_A_Nokia_1.bit"},
                                                      {0, 2, 8})),
                         [](const ::testing::TestParamInfo<Md5Case>& i) {
                           return caseName(i.param.stream, i.param.threads);
                         });

// Every other `decode` stream: decoded to its end without crash or hang,
// every output picture passing its hash. Streams the front end refuses fail
// cleanly.
class OtherStreams : public ::testing::TestWithParam<Md5Case> {};

TEST_P(OtherStreams, DecodeWithoutFalseGoodPictures) {
  const Md5Case& c = GetParam();
  const std::vector<uint8_t> bytes = readStream(c.stream);
  ASSERT_FALSE(bytes.empty()) << c.stream;
  ApiDecodeOptions o;
  o.threads = c.threads;
  const ApiDecodeResult r = decodeThroughApi(bytes, o);
  EXPECT_EQ(r.initStatus, 0);
  if (knownRefusal(c.stream) != nullptr) {
    EXPECT_NE(r.firstDecodeError, 0) << c.stream << " was not refused";
    EXPECT_EQ(r.pictures, 0u);
    return;
  }
  EXPECT_EQ(r.firstDecodeError, 0);
  EXPECT_EQ(r.hashErrors, 0u);
  EXPECT_EQ(r.closeStatus, 0);
}

std::vector<Md5Case> otherCases() {
  std::vector<std::string> names;
  for (const std::string& n : decodeStreamNames())
    if (std::find(intraStreams().begin(), intraStreams().end(), n) == intraStreams().end() &&
        std::find(exactInterStreams().begin(), exactInterStreams().end(), n) ==
            exactInterStreams().end())
      names.push_back(n);
  return md5Cases(names, {0, 2});
}

INSTANTIATE_TEST_SUITE_P(FullDecode, OtherStreams, ::testing::ValuesIn(otherCases()),
                         [](const ::testing::TestParamInfo<Md5Case>& i) {
                           return caseName(i.param.stream, i.param.threads);
                         });

// Intra pictures dequantised with explicit scaling lists (SCALING_B: one
// list for the whole stream; APSMULT_A: several scaling-list APSs) pass their
// own decoded picture hash.
class ScalingListStreams : public ::testing::TestWithParam<Md5Case> {};

TEST_P(ScalingListStreams, IntraPicturesPassTheirHash) {
  const Md5Case& c = GetParam();
  const std::vector<uint8_t> bytes = readStream(c.stream);
  ASSERT_FALSE(bytes.empty()) << c.stream;
  ApiDecodeOptions o;
  o.threads = c.threads;
  const ApiDecodeResult r = decodeThroughApi(bytes, o);
  EXPECT_EQ(r.firstDecodeError, 0);
  EXPECT_GT(r.intraHashOk, 0u) << "no intra picture was checked";
  EXPECT_EQ(r.intraHashErrors, 0u);
  // Closing reports a mismatch exactly when some picture failed its hash.
  EXPECT_EQ(r.closeStatus, r.hashErrors != 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(FullDecode, ScalingListStreams,
                         ::testing::ValuesIn(md5Cases({"SCALING_B_InterDigital_1.bit",
                                                       "APSMULT_A_MediaTek_4.bit"},
                                                      {0, 8})),
                         [](const ::testing::TestParamInfo<Md5Case>& i) {
                           return caseName(i.param.stream, i.param.threads);
                         });

// Streams not yet MD5-exact whose B pictures partly pass their own decoded
// picture hash: a floor on the pictures that pass, so that a fault mended
// there stays mended. BUMP_A: affine CUs that start 4 samples off the 8x8
// grid (subblock deblocking edges count from the CU's corner); 6 of its 40
// pictures passed before that was right, all 40 now (it is MD5-exact too).
struct HashFloorCase {
  std::string stream;
  uint32_t minHashOk;
};

void PrintTo(const HashFloorCase& c, std::ostream* os) { *os << c.stream << " >= " << c.minHashOk; }

class PartlyExactStreams : public ::testing::TestWithParam<HashFloorCase> {};

TEST_P(PartlyExactStreams, AtLeastTheseManyPicturesPassTheirHash) {
  const HashFloorCase& c = GetParam();
  const std::vector<uint8_t> bytes = readStream(c.stream);
  ASSERT_FALSE(bytes.empty()) << c.stream;
  const ApiDecodeResult r = decodeThroughApi(bytes, ApiDecodeOptions{});
  EXPECT_EQ(r.firstDecodeError, 0);
  EXPECT_GE(r.hashOk, c.minHashOk);
}

INSTANTIATE_TEST_SUITE_P(FullDecode, PartlyExactStreams,
                         ::testing::Values(HashFloorCase{"BUMP_A_LGE_2.bit", 40}),
                         [](const ::testing::TestParamInfo<HashFloorCase>& i) {
                           return caseName(i.param.stream, 0);
                         });

// `refuse` streams: every call returns, no picture comes out, and the log
// names the refused feature as the front end's scan names it.
class RefusedStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(RefusedStreams, AreRefusedCleanly) {
  const StreamCase& c = GetParam();
  const std::vector<uint8_t> bytes = readStream(c.name);
  ASSERT_FALSE(bytes.empty()) << c.name;
  const ApiDecodeResult r = decodeThroughApi(bytes, ApiDecodeOptions());
  EXPECT_EQ(r.initStatus, 0);
  EXPECT_NE(r.firstDecodeError, 0) << c.name << " was not refused";
  EXPECT_EQ(r.pictures, 0u);
  const VvcScanResult scan = scanStream(bytes);
  ASSERT_NE(scan.refusedFeature, nullptr) << c.name;
  EXPECT_EQ(r.refused, scan.refusedFeature) << c.name;
}

std::vector<StreamCase> refuseCases() {
  std::vector<StreamCase> cases;
  for (const StreamCase& c : loadStreamCases())
    if (!c.decode && !c.discard) cases.push_back(c);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(FullDecode, RefusedStreams, ::testing::ValuesIn(refuseCases()),
                         [](const ::testing::TestParamInfo<StreamCase>& i) {
                           return caseName(i.param.name, 0);
                         });

// `discard` streams: no call fails and no picture comes out, and the
// random-access warning says why, once.
class DiscardedStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DiscardedStreams, OutputNothingAndSaySo) {
  const StreamCase& c = GetParam();
  const std::vector<uint8_t> bytes = readStream(c.name);
  ASSERT_FALSE(bytes.empty()) << c.name;
  for (int threads : {0, 2}) {
    ApiDecodeOptions o;
    o.threads = threads;
    const ApiDecodeResult r = decodeThroughApi(bytes, o);
    EXPECT_EQ(r.initStatus, 0);
    EXPECT_EQ(r.firstDecodeError, 0) << c.name;
    EXPECT_EQ(r.pictures, 0u) << c.name;
    EXPECT_EQ(r.randomAccessWarnings, 1u) << c.name;
    EXPECT_TRUE(r.refused.empty()) << r.refused;
  }
}

std::vector<StreamCase> discardCases() {
  std::vector<StreamCase> cases;
  for (const StreamCase& c : loadStreamCases())
    if (c.discard) cases.push_back(c);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(FullDecode, DiscardedStreams, ::testing::ValuesIn(discardCases()),
                         [](const ::testing::TestParamInfo<StreamCase>& i) {
                           return caseName(i.param.name, 0);
                         });

// Each call's bytes hold whole NAL units; feeding the whole stream in one
// call gives the same output as feeding it unit by unit.
TEST(DecodeSample, WholeStreamInOneCallGivesTheSameOutput) {
  const std::vector<uint8_t> bytes = readStream("CodingToolsSets_A_Tencent_2.bit");
  ASSERT_FALSE(bytes.empty());
  ApiDecodeOptions o;
  o.chunk = bytes.size();
  const ApiDecodeResult r = decodeThroughApi(bytes, o);
  EXPECT_EQ(r.firstDecodeError, 0);
  EXPECT_EQ(r.md5, expectedMd5("CodingToolsSets_A_Tencent_2.bit"));
}

TEST(DecodeSample, DamagedSliceDataEndsEveryCall) {
  // Bytes flipped in the slice data of a stream: the calls all return (with
  // zero worker threads nothing can wait on itself), and the stream's own
  // hashes report what was damaged.
  std::vector<uint8_t> bytes = readStream("CodingToolsSets_A_Tencent_2.bit");
  ASSERT_GT(bytes.size(), 4000u);
  for (size_t i = bytes.size() / 3; i < bytes.size(); i += 997) bytes[i] ^= 0x5A;
  for (int threads : {0, 2, 8}) {
    ApiDecodeOptions o;
    o.threads = threads;
    const ApiDecodeResult r = decodeThroughApi(bytes, o);
    EXPECT_EQ(r.initStatus, 0);
    EXPECT_LE(r.pictures, 2u);
  }
}

// Damaged slice data of one picture of an inter stream (its parse fails part
// way): the picture is output all the same, and so are the pictures predicted
// from it, so every picture of the stream comes out; the damaged picture
// shows the same whatever the threads did, so the output is the same bytes
// with every thread count.
TEST(DecodeSample, DamagedPicturesAreOutputLikeTheOthers) {
  const std::vector<uint8_t> clean = readStream("CodingToolsSets_B_Tencent_2.bit");
  ASSERT_FALSE(clean.empty());
  const ApiDecodeResult whole = decodeThroughApi(clean, ApiDecodeOptions{});
  ASSERT_GT(whole.pictures, 4u);
  std::vector<std::vector<uint8_t>> units = splitNalUnits(clean);
  int slices = 0;
  for (auto& unit : units) {
    const int type = unit.size() > 1 ? unit[1] >> 3 : -1;
    if (!isSliceNalUnitType(type) || ++slices != 3) continue;
    // Bytes flipped from 40 % of the unit on: slice data, past the header.
    for (size_t i = unit.size() * 2 / 5; i < unit.size(); i += 7) {
      const uint8_t flipped = unit[i] ^ 0x5A;
      unit[i] = flipped > 3 ? flipped : unit[i] ^ 0xA5;
    }
  }
  const std::vector<uint8_t> damaged = annexB(units);
  std::string md5;
  for (int threads : {0, 2, 8}) {
    ApiDecodeOptions o;
    o.threads = threads;
    const ApiDecodeResult r = decodeThroughApi(damaged, o);
    EXPECT_EQ(r.initStatus, 0);
    EXPECT_EQ(r.pictures, whole.pictures) << threads << " threads";
    EXPECT_EQ(r.notGood, 0u) << threads << " threads";
    // The damage was noticed: fewer pictures pass their hash.
    EXPECT_LT(r.hashOk, whole.hashOk) << threads << " threads";
    if (md5.empty()) md5 = r.md5;
    EXPECT_EQ(r.md5, md5) << threads << " threads";
  }
}

// ---------------------------------------------------------------------------
// The interface itself.

int noBuffer(vvc_decode_frame*) { return 1; }

TEST(DecodeApi, VersionText) { EXPECT_STREQ(kemvvc_decode_get_version(), "kemvvc-ed789be"); }

TEST(DecodeApi, InitRefusesBadParameterBlocks) {
  struct Case {
    int useMvpu, scheduleMode, threads;
    int expected;
  };
  const Case cases[] = {
      {0, 0, 0, 0},   {1, 0, 2, 0},  {2, 0, 0, 1},  {-1, 0, 0, 1},
      {0, 5, 1, 0},   {0, 6, 1, 1},  {0, -1, 0, 1}, {0, 0, 20, 0},
      {0, 0, -1, 0},
  };
  for (const Case& c : cases) {
    vvc_decode_params p{};
    p.use_mvpu = c.useMvpu;
    p.scheduleMode = c.scheduleMode;
    p.threads = c.threads;
    void* handle = reinterpret_cast<void*>(1);
    EXPECT_EQ(kemvvc_decode_api_init(&p, nullptr, noBuffer, &handle), c.expected)
        << c.useMvpu << " " << c.scheduleMode << " " << c.threads;
    if (c.expected != 0) {
      EXPECT_EQ(handle, nullptr);
    } else {
      ASSERT_NE(handle, nullptr);
      EXPECT_EQ(kemvvc_decode_api_close(handle), 0);
    }
  }
}

TEST(DecodeApi, NullHandlesAreRefused) {
  vvc_decode_frame frame{};
  vvc_stream_info info{};
  EXPECT_EQ(kemvvc_decode_api_decode(nullptr, &frame), 1);
  EXPECT_EQ(kemvvc_decode_api_extradata(nullptr, &info), 1);
  EXPECT_EQ(kemvvc_decode_api_flush(nullptr), 1);
  EXPECT_EQ(kemvvc_decode_api_close(nullptr), 1);
}

TEST(DecodeApi, CallsWithNothingToOutputEnd) {
  // Parameter sets only, then drain calls: each returns without a picture.
  vvc_decode_params p{};
  void* handle = nullptr;
  ASSERT_EQ(kemvvc_decode_api_init(&p, nullptr, noBuffer, &handle), 0);
  std::vector<uint8_t> bytes = readStream("STILL_A_KDDI_1.bit");
  int32_t got = 0;
  vvc_decode_frame frame{};
  frame.gotPicture = &got;
  for (int i = 0; i < 3; ++i) {
    frame.data = nullptr;
    frame.size = 0;
    EXPECT_EQ(kemvvc_decode_api_decode(handle, &frame), 0);
    EXPECT_EQ(got, 0);
  }
  // A callback without a buffer: the picture waits, nothing is reported.
  frame.data = bytes.data();
  frame.size = static_cast<int32_t>(bytes.size());
  EXPECT_EQ(kemvvc_decode_api_decode(handle, &frame), 0);
  frame.data = nullptr;
  frame.size = 0;
  EXPECT_EQ(kemvvc_decode_api_decode(handle, &frame), 0);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(kemvvc_decode_api_flush(handle), 0);
  EXPECT_EQ(kemvvc_decode_api_close(handle), 0);
}

TEST(OutputGeometry, CroppedDisplaySize) {
  struct Case {
    uint32_t w, h;
    int32_t left, right, top, bottom;
    bool ok;
    int64_t dw, dh;
  };
  const Case cases[] = {
      {416, 240, 0, 0, 0, 0, true, 416, 240},
      {1920, 1088, 0, 0, 0, 4, true, 1920, 1080},
      {64, 64, 16, 16, 0, 0, false, 0, 64},       // empty width
      {64, 64, 0, 0, 20, 20, false, 64, -16},     // negative height
      {64, 64, 1, 0, 0, 0, true, 62, 64},
  };
  for (const Case& c : cases) {
    VvcWindow w;
    w.left = c.left;
    w.right = c.right;
    w.top = c.top;
    w.bottom = c.bottom;
    int64_t dw = -7, dh = -7;
    EXPECT_EQ(croppedDisplaySize(c.w, c.h, w, 2, 2, &dw, &dh), c.ok);
    EXPECT_EQ(dw, c.dw);
    EXPECT_EQ(dh, c.dh);
  }
}

TEST(OutputGeometry, ChromaScalingUnitHoldsTheBlock) {
  // The unit of min(CTU size, 64) luma samples that holds a chroma block's
  // luma position; chroma residual scaling then takes the neighbours of the
  // coding unit covering the unit's corner (for a 128 x 128 coding unit at
  // (128, 256) in a CTU of 128, that coding unit's own corner for all four
  // quarters).
  struct Case {
    int x, y, ctu, ux, uy, size;
  };
  const Case cases[] = {
      {128, 256, 128, 128, 256, 64}, {200, 256, 128, 192, 256, 64},
      {128, 330, 128, 128, 320, 64}, {255, 383, 128, 192, 320, 64},
      {40, 40, 32, 32, 32, 32},      {63, 0, 64, 0, 0, 64},
  };
  for (const Case& c : cases) {
    const LumaUnitCorner u = lmcsScalingUnit(c.x, c.y, c.ctu);
    EXPECT_EQ(u.x, c.ux);
    EXPECT_EQ(u.y, c.uy);
    EXPECT_EQ(u.size, c.size);
  }
}

// Reconstruction buffers are planned once per sequence geometry: a stream of
// two coded video sequences of one size plans once, however many pictures.
TEST(DecodeSample, ReconstructionMemoryIsPlannedOncePerGeometry) {
  const std::vector<uint8_t> bytes = readStream("MTS_A_LGE_4.bit");
  ASSERT_FALSE(bytes.empty());
  VvcDecoder decoder;
  uint32_t reconstructed = 0, pictures = 0;
  decoder.onPictureFinished = [&](const VvcPictureReport& r) {
    ++pictures;
    if (r.reconstructed) ++reconstructed;
  };
  ASSERT_EQ(decoder.create(0, 0, 0, 1, 0), 0);
  EXPECT_EQ(decoder.decodeBytes(bytes.data(), bytes.size()), 0);
  decoder.flush();
  EXPECT_EQ(pictures, 21u);
  EXPECT_EQ(reconstructed, 21u);
  EXPECT_EQ(decoder.reconstructor().allocations(), 1u);
  // Pictures nobody waits for give their sample memory back for reuse.
  EXPECT_LE(decoder.imageCaches().count, 4);
  decoder.destroy();
}

TEST(DecodeApiProbe, OneStream) {
  const char* name = std::getenv("VVC_ONE_STREAM");
  if (name == nullptr) GTEST_SKIP() << "set VVC_ONE_STREAM to decode one stream and print its figures";
  ApiDecodeOptions o;
  o.threads = std::getenv("VVC_THREADS") ? std::atoi(std::getenv("VVC_THREADS")) : 0;
  o.frameContexts = std::getenv("VVC_FC") ? std::atoi(std::getenv("VVC_FC")) : 1;
  const ApiDecodeResult r = decodeThroughApi(readStream(name), o);
  std::printf("%s: init %d err %d close %d pictures %u md5 %s expected %s hashOk %u hashErr %u notGood %u\n",
              name, r.initStatus, r.firstDecodeError, r.closeStatus, r.pictures, r.md5.c_str(),
              expectedMd5(name).c_str(), r.hashOk, r.hashErrors, r.notGood);
  if (std::getenv("VVC_TEST_LOG") != nullptr) {
    for (int32_t poc : r.pocs) std::printf(" %d", poc);
    std::printf("\n");
  }
}

}  // namespace
}  // namespace test
}  // namespace vvc
