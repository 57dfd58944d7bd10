// The decoder instance parses every conformance stream marked `decode`: NAL
// dispatch, slice tasks on the worker pool and the slice-data parser, without
// worker threads and with 2 (the whole decode of every stream on 8 threads is
// in the decode API's conformance suites). Every slice must end at its last CTU, every
// picture must be parsed whole, and no picture may be marked failed. The
// `refuse` streams are refused where the front end refuses them.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "decoder_test_streams.h"
#include "stream_scanner.h"

namespace vvc {
namespace test {
namespace {

struct ParseCase {
  StreamCase stream;
  int threads = 0;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.stream.name << " on " << c.threads << " threads";
}

std::vector<ParseCase> parseCases(const std::vector<int>& threadCounts) {
  std::vector<ParseCase> cases;
  for (const StreamCase& s : test::streamSample(loadStreamCases()))
    for (int t : threadCounts) cases.push_back({s, t});
  return cases;
}

std::string caseName(const ::testing::TestParamInfo<ParseCase>& info) {
  std::string n = info.param.stream.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n + "_t" + std::to_string(info.param.threads);
}

void checkStream(const ParseCase& c) {
  const std::vector<uint8_t> bytes = readStream(c.stream.name);
  ASSERT_FALSE(bytes.empty()) << c.stream.name;
  const DecodeRun run = decodeStream(bytes, c.threads);
  const VvcScanResult scan = scanStream(bytes);
  if ((!c.stream.decode && !c.stream.discard) || knownRefusal(c.stream.name) != nullptr) {
    // Refused by the same check that refuses it in the front end.
    EXPECT_NE(run.status, 0) << c.stream.name << " was not refused";
    EXPECT_NE(scan.status, 0);
    EXPECT_EQ(run.failureLine, scan.failureLine);
    return;
  }
  ASSERT_EQ(run.status, 0) << run.failureLine;
  // The decoder parses what the front end's scan counts as neither skipped
  // nor discarded before the first random access point: nothing at all for a
  // `discard` stream.
  EXPECT_EQ(run.pictures.size(),
            scan.codedPictures - scan.skippedRasl - scan.discardedBeforeRandomAccess);
  if (c.stream.discard) {
    EXPECT_TRUE(run.pictures.empty()) << c.stream.name;
    EXPECT_EQ(scan.outputPictures, 0u);
    return;
  }
  uint32_t failed = 0;
  std::ostringstream firstFailures;
  for (const VvcPictureReport& p : run.pictures) {
    const bool good = p.decodeOk && p.failedSlices == 0 && p.lastSliceSeen &&
                      p.parsedCtus == p.ctuCount && p.ctuCount > 0;
    if (!good && failed++ < 5)
      firstFailures << " [picture " << p.decodingOrder << " POC " << p.poc << ": "
                    << p.parsedCtus << "/" << p.ctuCount << " CTUs, " << p.failedSlices << " of "
                    << p.slices << " slices failed]";
  }
  EXPECT_EQ(failed, 0u) << failed << " pictures not parsed whole:" << firstFailures.str();
  // Each picture holds the decoded picture hash messages that came with it.
  if (scan.skippedRasl == 0) {
    uint32_t hashes = 0;
    for (const VvcPictureReport& p : run.pictures) hashes += p.hashMessages;
    EXPECT_EQ(hashes, scan.pictureHashes);
  }
}

class DecoderParse : public ::testing::TestWithParam<ParseCase> {};
TEST_P(DecoderParse, EverySliceEndsAtItsLastCtu) { checkStream(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Streams, DecoderParse, ::testing::ValuesIn(parseCases({0, 2})),
                         caseName);

// A few streams with wavefronts, tiles, several slices and inter pictures,
// parsed by many threads: the subset for the thread-sanitizer build.
std::vector<ParseCase> smokeCases() {
  std::vector<ParseCase> cases;
  for (const char* name : {"WPP_A_Sharp_3.bit", "TILE_A_Nokia_2.bit", "SLICES_A_HUAWEI_3.bit",
                           "BUMP_A_LGE_2.bit", "DPB_A_Sharplabs_2.bit"})
    for (int t : {2, 8}) cases.push_back({{name, true, false, {}}, t});
  return cases;
}
class DecoderThreadSmoke : public ::testing::TestWithParam<ParseCase> {};
TEST_P(DecoderThreadSmoke, ParsesOnManyThreads) { checkStream(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Streams, DecoderThreadSmoke, ::testing::ValuesIn(smokeCases()), caseName);

}  // namespace
}  // namespace test
}  // namespace vvc
