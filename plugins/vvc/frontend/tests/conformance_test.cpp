// Every conformance stream goes through the front end: `decode` streams parse
// completely and match info.txt; `refuse` streams are refused at the
// parameter set that uses the unsupported feature; `discard` streams parse,
// but no picture of theirs is output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "log.h"
#include "nal_driver.h"
#include "stream_scanner.h"
#include "test_streams.h"

namespace vvc {
namespace {

using test::knownRefusal;
using test::loadStreamCases;
using test::StreamCase;
using test::testDataDir;

TEST(ConformanceStreams, TestMaterialIsPresent) {
  const std::vector<StreamCase> cases = loadStreamCases();
  EXPECT_GE(cases.size(), 150u) << "expected.txt missing or short in " << testDataDir();
  // The streams marked unsupported are exactly those whose refused feature
  // the tests name.
  int unsupported = 0;
  for (const StreamCase& c : cases) {
    EXPECT_EQ(c.unsupported, knownRefusal(c.name) != nullptr) << c.name;
    unsupported += c.unsupported;
  }
  EXPECT_EQ(unsupported, 4);
}

class ConformanceTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ConformanceTest, FrontEnd) {
  const StreamCase& c = GetParam();
  const std::vector<uint8_t> bytes = test::readStream(c.name);
  ASSERT_FALSE(bytes.empty()) << c.name;

  // Stream diagnostics (filler data notes) are not part of the test output.
  FILE* sink = std::fopen("/dev/null", "w");
  setDiagnosticStream(sink);
  VvcStreamScanner scanner;
  uint32_t slicesOutsideUnit = 0;
  scanner.onSlice = [&](const VvcSlice& slice, const VvcNalUnit& nal) {
    // Entry points must lie inside the unit (in RBSP bytes).
    uint64_t end = slice.sliceDataByteOffset;
    for (int32_t size : slice.substreamSizes) end += static_cast<uint64_t>(size);
    if (end >= nal.payload.data.size() + (slice.substreamSizes.empty() ? 1 : 0)) ++slicesOutsideUnit;
    EXPECT_EQ(slice.substreamSizes.size(), static_cast<size_t>(slice.numEntryPoints));
  };
  const int status = scanner.scan(bytes.data(), bytes.size());
  setDiagnosticStream(nullptr);
  if (sink) std::fclose(sink);
  const VvcScanResult& r = scanner.result();

  if (const char* feature = knownRefusal(c.name)) {
    ASSERT_NE(status, 0) << c.name;
    ASSERT_NE(r.refusedFeature, nullptr) << r.failureLine;
    EXPECT_EQ(std::string(r.refusedFeature), feature);
    EXPECT_EQ(r.failedNalType, NAL_SPS);
    return;
  }
  if (c.discard) {
    // Accepted, but every picture (info.txt counts what H.266 itself would
    // output: all of them) comes before the first IDR or CRA picture.
    ASSERT_EQ(status, 0) << c.name << ": " << r.failureLine;
    ASSERT_TRUE(r.haveFirstPicture);
    EXPECT_EQ(r.width, c.info.width);
    EXPECT_EQ(r.height, c.info.height);
    EXPECT_EQ(r.codedPictures, c.info.pictures);
    EXPECT_EQ(r.discardedBeforeRandomAccess, r.codedPictures);
    EXPECT_EQ(r.outputPictures, 0u);
    return;
  }
  if (!c.decode) {
    EXPECT_NE(status, 0) << c.name << " was not refused";
    EXPECT_NE(r.refusedFeature, nullptr)
        << c.name << " failed without a refused feature: " << r.failureLine;
    EXPECT_TRUE(r.failedNalType == NAL_SPS || r.failedNalType == NAL_PPS)
        << c.name << " refused at NAL type " << r.failedNalType;
    return;
  }
  ASSERT_EQ(status, 0) << c.name << ": " << r.failureLine << " (NAL type " << r.failedNalType << ")";
  EXPECT_EQ(slicesOutsideUnit, 0u);
  ASSERT_TRUE(r.haveFirstPicture);
  EXPECT_EQ(r.width, c.info.width) << c.name;
  EXPECT_EQ(r.height, c.info.height) << c.name;
  EXPECT_EQ(r.bitDepth, c.info.bitDepth) << c.name;
  EXPECT_EQ(r.outputPictures, c.info.pictures) << c.name;
  // Every coded picture is either output or kept from output by the stream's
  // own syntax (output flag, RASL pictures of an opening CRA) or by the
  // random-access rule (pictures before the first IDR or CRA picture).
  EXPECT_EQ(r.codedPictures,
            r.outputPictures + r.notOutputByFlag + r.skippedRasl + r.discardedBeforeRandomAccess)
      << c.name;
}

std::string caseName(const ::testing::TestParamInfo<StreamCase>& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

// A stream that opens with a CRA and its RASL pictures, then an end of
// sequence, then the same stream again: the second CRA opens a new coded
// video sequence, so its RASL pictures are kept from output like the first
// one's and every count doubles. Without the end of sequence the second CRA
// is an ordinary CRA whose RASL pictures are output.
TEST(ConformanceStreams, EndOfSequenceOpensANewCodedVideoSequence) {
  for (const char* name : {"RAP_A_HHI_1.bit", "RAP_B_HHI_1.bit"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = test::readStream(name);
    ASSERT_FALSE(bytes.empty());
    const VvcScanResult once = test::scanStream(bytes);
    ASSERT_EQ(once.status, 0) << once.failureLine;
    ASSERT_GT(once.skippedRasl, 0u);

    const std::vector<std::vector<uint8_t>> units = splitNalUnits(bytes);
    std::vector<std::vector<uint8_t>> withEos = units, withoutEos = units;
    withEos.push_back(test::makeNalUnit(NAL_EOS, {}));
    withEos.insert(withEos.end(), units.begin(), units.end());
    withoutEos.insert(withoutEos.end(), units.begin(), units.end());

    const VvcScanResult twice = test::scanStream(test::annexB(withEos));
    ASSERT_EQ(twice.status, 0) << twice.failureLine;
    EXPECT_EQ(twice.nalUnitsByType[NAL_EOS], 1u);
    EXPECT_EQ(twice.codedPictures, 2 * once.codedPictures);
    EXPECT_EQ(twice.outputPictures, 2 * once.outputPictures);
    EXPECT_EQ(twice.skippedRasl, 2 * once.skippedRasl);
    EXPECT_EQ(twice.notOutputByFlag, 2 * once.notOutputByFlag);

    const VvcScanResult joined = test::scanStream(test::annexB(withoutEos));
    ASSERT_EQ(joined.status, 0) << joined.failureLine;
    EXPECT_EQ(joined.skippedRasl, once.skippedRasl);
    EXPECT_EQ(joined.outputPictures, 2 * once.outputPictures + once.skippedRasl);
  }
}

INSTANTIATE_TEST_SUITE_P(AllStreams, ConformanceTest, ::testing::ValuesIn(test::streamSample(loadStreamCases())), caseName);

}  // namespace
}  // namespace vvc
