// Seeking through the exported interface as a player does: part of a stream
// is decoded, the decoder is flushed, and decoding goes on from a later
// random-access point. What comes out after the flush must be exactly what a
// fresh decoder gives for the same input: the pictures before the seek are
// gone (none is output, none serves as a reference), and the pictures that
// lead a CRA picture are dropped as at a stream's start, with the same
// random-access warning.
//
// Also here: the rule for a negative thread count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_api_test_support.h"
#include "test_streams.h"

// Under the thread sanitizer (VVC_TEST_THREAD_SANITIZER) the threaded cases
// that flush with pictures in flight run, the rest is left to the other
// builds.

namespace vvc {
namespace test {
namespace {

struct SeekCase {
  const char* name;
  const char* stream;
  size_t before;                // NAL units fed before the flush
  int flushes;                  // flushes in a row
  std::vector<NalRange> after;  // fed after the flush (and to a fresh decoder)
  int threads;
  bool underThreadSanitizer;    // one of the cheap cases the sanitizer runs
};

void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name << " at " << c.threads << " threads"; }

// Test names end in the thread count: the thread sanitizer stage skips the
// single-threaded ones (see CMakePresets.json).
std::string caseName(const ::testing::TestParamInfo<SeekCase>& i) {
  return std::string(i.param.name) + "_t" + std::to_string(i.param.threads);
}

// RAP_B_HHI_1: CRA pictures at NAL units 4 and 71 (POC 64), each followed by
// RASL pictures only; the second CRA's SPS is unit 68.
// RAP_C_HHI_1: IDR pictures at units 4, 44 and 114 (SPS at 0, 40 and 110),
// the last two followed by RADL pictures.
// SLICES_A_HUAWEI_3: eleven slices a picture; its first picture is units
// 5..15 (SPS at 0, picture header at 4), the second IDR picture's SPS is
// unit 70; units 310..325 hold an IDR picture (314) and four STSA pictures.
std::vector<SeekCase> seekCases() {
  const std::vector<SeekCase> base = {
      // Pictures of the first CRA period still wait for output (the whole
      // stream fed, nothing drained) or are in flight.
      {"CraAfterTheWholeStream", "RAP_B_HHI_1.bit", 103, 1, {{68, -1}}, 0, true},
      {"CraMidStream", "RAP_B_HHI_1.bit", 60, 1, {{68, -1}}, 0, true},
      {"CraTwoFlushesInARow", "RAP_B_HHI_1.bit", 60, 2, {{68, -1}}, 0, true},
      // Back to the stream's start: the whole stream's MD5.
      {"BackToTheStart", "RAP_B_HHI_1.bit", 60, 1, {{0, -1}}, 0, false},
      {"FlushBeforeAnyInput", "RAP_B_HHI_1.bit", 0, 1, {{0, -1}}, 0, false},
      // IDR with RADL pictures, forwards and backwards.
      {"IdrForwards", "RAP_C_HHI_1.bit", 60, 1, {{110, -1}}, 0, false},
      {"IdrBackwards", "RAP_C_HHI_1.bit", 120, 1, {{40, -1}}, 0, false},
      // Fed from a RADL picture whose IDR picture is not fed (its parameter
      // sets and APSs are): everything up to the next IDR picture is discarded with
      // the random-access warning.
      {"FromANonRandomAccessPicture", "RAP_C_HHI_1.bit", 60, 1, {{40, 44}, {46, -1}}, 0, false},
      // A flush after four of the first picture's eleven slices, and after
      // five of the second picture's (the first one in flight).
      {"MidFirstPicture", "SLICES_A_HUAWEI_3.bit", 9, 1, {{70, 160}}, 0, false},
      {"MidSecondPicture", "SLICES_A_HUAWEI_3.bit", 24, 1, {{70, 160}}, 0, true},
      // The same, then fed from an STSA picture (units 121 on, after the
      // parameter sets of unit 70): discarded up to the IDR picture at 314.
      {"MidPictureThenNoRandomAccessPoint", "SLICES_A_HUAWEI_3.bit", 24, 1, {{70, 74}, {121, 326}}, 0, false},
  };
  std::vector<SeekCase> all;
  for (int threads : {1, 8})
    for (SeekCase c : base) {
      if (VVC_TEST_THREAD_SANITIZER && !c.underThreadSanitizer) continue;
      c.threads = threads;
      all.push_back(c);
    }
  return all;
}

class Seek : public ::testing::TestWithParam<SeekCase> {};

TEST_P(Seek, AfterTheFlushTheOutputIsAFreshDecodersFromThatPoint) {
  const SeekCase& c = GetParam();
  const std::vector<uint8_t> stream = readStream(c.stream);
  ASSERT_FALSE(stream.empty()) << c.stream;
  ApiDecodeOptions o;
  o.threads = c.threads;
  o.frameContexts = 2;
  const ApiDecodeResult fresh = decodeWithSeek(stream, o, 0, 0, c.after);
  const ApiDecodeResult seek = decodeWithSeek(stream, o, c.before, c.flushes, c.after);
  ASSERT_EQ(fresh.initStatus, 0);
  ASSERT_EQ(seek.initStatus, 0);
  EXPECT_EQ(fresh.firstDecodeError, 0);
  EXPECT_EQ(seek.firstDecodeError, 0);
  ASSERT_GT(fresh.pictures, 0u);
  EXPECT_EQ(seek.pocs, fresh.pocs);
  EXPECT_EQ(seek.md5, fresh.md5);
  EXPECT_EQ(seek.randomAccessWarnings, fresh.randomAccessWarnings);
  EXPECT_EQ(seek.hashErrors, 0u);
  EXPECT_EQ(seek.hashOk, fresh.hashOk);
  EXPECT_EQ(seek.closeStatus, 0);
  // Fed from its start, the stream's own MD5.
  if (c.after.size() == 1 && c.after[0].from == 0 && c.after[0].to < 0) {
    EXPECT_EQ(seek.md5, expectedMd5(c.stream));
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Seek, ::testing::ValuesIn(seekCases()), caseName);

// The fresh decoder fed from the second CRA picture outputs that picture
// alone (its RASL pictures lead it and are dropped), and fed from a RADL
// picture it warns once: the references of the seek cases are the stream's
// rules, not whatever the decoder happens to do.
TEST(SeekReference, LeadingPicturesAreHandledAsAtAStreamsStart) {
  if (VVC_TEST_THREAD_SANITIZER) GTEST_SKIP() << "no worker threads: nothing for the thread sanitizer";
  ApiDecodeOptions o;
  const ApiDecodeResult cra = decodeWithSeek(readStream("RAP_B_HHI_1.bit"), o, 0, 0, {{68, -1}});
  EXPECT_EQ(cra.pocs, std::vector<int32_t>{64});
  EXPECT_EQ(cra.randomAccessWarnings, 0u);
  const ApiDecodeResult radl =
      decodeWithSeek(readStream("RAP_C_HHI_1.bit"), o, 0, 0, {{40, 44}, {46, -1}});
  EXPECT_EQ(radl.randomAccessWarnings, 1u);
  ASSERT_FALSE(radl.pocs.empty());
  EXPECT_EQ(radl.pictures, 16u);  // the last IDR picture and its 15 RADL pictures
}

// A negative thread count decodes on the caller's thread exactly as 0 does
// (one frame context, whatever frameContexts says), after the range warning.
TEST(DecodeApiThreads, ANegativeCountDecodesAsZeroDoes) {
  if (VVC_TEST_THREAD_SANITIZER) GTEST_SKIP() << "no worker threads: nothing for the thread sanitizer";
  const std::vector<uint8_t> stream = readStream("DPB_A_Sharplabs_2.bit");
  ASSERT_FALSE(stream.empty());
  ApiDecodeOptions zero;
  const ApiDecodeResult r0 = decodeThroughApi(stream, zero);
  ApiDecodeOptions negative;
  negative.threads = -1;
  negative.frameContexts = 2;
  const ApiDecodeResult rn = decodeThroughApi(stream, negative);
  EXPECT_EQ(r0.md5, expectedMd5("DPB_A_Sharplabs_2.bit"));
  EXPECT_EQ(rn.md5, r0.md5);
  EXPECT_EQ(rn.outputCall, r0.outputCall);
  EXPECT_EQ(r0.threadRangeWarnings, 0u);
  EXPECT_EQ(rn.threadRangeWarnings, 1u);
}

}  // namespace
}  // namespace test
}  // namespace vvc
