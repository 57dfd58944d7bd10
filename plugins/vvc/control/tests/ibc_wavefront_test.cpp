// Intra block copy under the region wavefront at the decoder's most threads:
// with 16 pool threads the IBC streams' pictures are cut into one-CTU regions,
// so the regions of a row run level with the parse of the row and with each
// other as closely as the rules allow, and a row fills its IBC buffer only
// once its parse has met intra block copy. Each stream is decoded several
// times with one and two frame contexts and every scheduling mode family;
// the output must match the conformance MD5 every time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_api_test_support.h"
#include "test_streams.h"

namespace vvc {
namespace test {
namespace {

struct StressCase {
  std::string stream;
  int frameContexts;
  int scheduleMode;  // 0 (blocking scanners), 1 (queue workers), 4 (yielding scanners)
};

void PrintTo(const StressCase& c, std::ostream* os) {
  *os << c.stream << ", " << c.frameContexts << " frame contexts, mode " << c.scheduleMode;
}

class IbcWavefront : public ::testing::TestWithParam<StressCase> {};

TEST_P(IbcWavefront, SixteenThreadsStayMd5Exact) {
  const StressCase& c = GetParam();
  const std::vector<uint8_t> bytes = readStream(c.stream);
  ASSERT_FALSE(bytes.empty()) << c.stream;
  const std::string expected = expectedMd5(c.stream);
  ASSERT_EQ(expected.size(), 32u) << c.stream << " is not in md5.txt";
  ApiDecodeOptions o;
  o.threads = 16;
  o.frameContexts = c.frameContexts;
  o.scheduleMode = c.scheduleMode;
  for (int round = 0; round < 3; ++round) {
    const ApiDecodeResult r = decodeThroughApi(bytes, o);
    ASSERT_EQ(r.initStatus, 0);
    EXPECT_EQ(r.firstDecodeError, 0) << "round " << round;
    EXPECT_EQ(r.closeStatus, 0) << "round " << round << ": a picture hash mismatch";
    EXPECT_EQ(r.hashErrors, 0u) << "round " << round;
    ASSERT_EQ(r.md5, expected) << "round " << round;
  }
}

std::vector<StressCase> stressCases() {
  std::vector<StressCase> cases;
  for (const char* s : {"IBC_A_Tencent_2.bit", "IBC_B_Tencent_2.bit", "IBC_C_Tencent_2.bit",
                        "IBC_D_Tencent_2.bit"})
    for (const auto& [fc, mode] : {std::pair{2, 0}, {1, 1}, {2, 4}})
      cases.push_back({s, fc, mode});
  return cases;
}

std::string stressCaseName(const ::testing::TestParamInfo<StressCase>& i) {
  return i.param.stream.substr(0, 5) + "_fc" + std::to_string(i.param.frameContexts) + "_mode" +
         std::to_string(i.param.scheduleMode);
}

// The release stage only (the sanitizer stages leave FullDecode suites out).
INSTANTIATE_TEST_SUITE_P(FullDecodeIbc, IbcWavefront, ::testing::ValuesIn(stressCases()),
                         stressCaseName);

}  // namespace
}  // namespace test
}  // namespace vvc
