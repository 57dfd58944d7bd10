// Whole decodes with every kernel slot in its NEON form: a sample of the
// conformance set whose streams together call every slot that has a NEON
// form, compared with md5.txt. On aarch64 the decoder's tables take every
// NEON form anyway; on x86 the forms run through SIMDe, and the tables are
// asked for all of them, not only those the release takes here.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "decode_api_test_support.h"
#include "inter_kernels.h"
#include "kernel_neon.h"
#include "test_streams.h"

namespace vvc {
namespace test {
namespace {

// The sample: the fewest and cheapest streams that together call every table
// slot with a NEON form that any `decode` stream of the set calls (measured
// once by decoding the 115 streams under 700 KB with every NEON form and
// counting the calls per slot, the 8-bit forward luma mapping, whose NEON
// form came later, by hand; the DMVR search's slots counted again once the
// search called them: 8b420_A calls each at 8 bits, TILE_A and APSLMCS_D each
// at 10). No stream calls the rest: the DMVR vertical pass over an
// intermediate (slot 1) and the SADs of the full search (152, 153), the
// subblock pairs (41-54), the weighted-prediction denominators no stream
// signals (every 8-bit one), the two extension-row conversions from 16-bit
// intermediates (185, 186), intra availability marking and MIP slot 19, four
// transform slots and two 8-bit ALF slots; the kernel checks alone cover
// those. DMVR reference padding and the extension rows (178-184) are called
// by most inter streams (counted once over the 133 `decode` streams: 76 to
// 94 call each); in the sample 8b420_A calls all seven at 8 bits, TILE_A
// and APSLMCS_D at 10, WP_A slot 184 alone.
//   8b420_A   every 8-bit slot any stream calls (159, the forward luma
//             mapping among them; the smaller 8-bit streams,
//             CodingToolsSets_A and _B and QUANT_D, call fewer)
//   WP_A      10-bit weighted prediction with denominators 5 and 6 (inter
//             slots 167, 168, 175, 176), and 128 10-bit slots in all
//   MTS_A     10-bit MIP upsampling (intra slot 15)
//   TILE_A    10-bit affine and alternative half-sample vertical filters
//             (inter slots 72, 105-108, 120) and 10-bit ALF slot 4
//   APSLMCS_D 10-bit 5-tap CCLM downsampling (intra slot 11); the other
//             streams that use it are longer
// Under qemu they take about 26 s (13.6 s of it APSLMCS_D), natively through
// SIMDe about 3 s of CPU.
const char* const kSample[] = {
    "8b420_A_Bytedance_2.bit", "WP_A_InterDigital_3.bit", "MTS_A_LGE_4.bit",
    "TILE_A_Nokia_2.bit",      "APSLMCS_D_Dolby_1.bit",
};

class NeonTables : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!vvcd_neon_usable()) GTEST_SKIP() << "the NEON forms cannot run on this CPU (no AVX2 for SIMDe)";
    vvcdDecoderNeonSlots = VvcdNeonSlots::All;
  }
  void TearDown() override { vvcdDecoderNeonSlots = VvcdNeonSlots::Faster; }
};

TEST_P(NeonTables, OutputMatchesTheConformanceMd5) {
  const std::string& name = GetParam();
  const std::vector<uint8_t> bytes = readStream(name);
  ASSERT_FALSE(bytes.empty()) << name;
  ApiDecodeOptions o;
  o.threads = 0;
  const ApiDecodeResult r = decodeThroughApi(bytes, o);
  EXPECT_EQ(r.initStatus, 0);
  EXPECT_EQ(r.firstDecodeError, 0);
  EXPECT_EQ(r.hashErrors, 0u);
  EXPECT_GT(r.pictures, 0u);
  EXPECT_EQ(r.md5, expectedMd5(name)) << name << ": output differs from md5.txt";
}

std::string streamName(const ::testing::TestParamInfo<std::string>& info) {
  std::string n = info.param;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

// Named as the whole-set suites are, so that the sanitizer stages leave it to
// the release and the cross-built stages as they leave those.
INSTANTIATE_TEST_SUITE_P(FullDecodeNeonSample, NeonTables,
                         ::testing::ValuesIn(std::vector<std::string>(std::begin(kSample), std::end(kSample))),
                         streamName);

// The switch reaches the tables the decoder fills: its inter table for either
// depth then differs from the portable one in the slots that have NEON forms,
// on x86 too, where the release leaves some slots portable.
TEST(NeonTablesSwitch, EveryNeonFormTakesItsSlot) {
  if (!vvcd_neon_usable()) GTEST_SKIP() << "the NEON forms cannot run on this CPU";
  for (int depth : {8, 10}) {
    VVCD_INTER_Kernels portable, all, chosen;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&portable, depth));
    ASSERT_TRUE(VVCD_INTER_InitKernelsNeon(&all, depth));
    vvcdDecoderNeonSlots = VvcdNeonSlots::All;
    ASSERT_TRUE(VVCD_INTER_InitKernels(&chosen, depth));
    vvcdDecoderNeonSlots = VvcdNeonSlots::Faster;
    EXPECT_EQ(std::memcmp(&chosen, &all, sizeof(all)), 0) << depth << "-bit";
    EXPECT_NE(std::memcmp(&chosen, &portable, sizeof(all)), 0) << depth << "-bit";
  }
}

}  // namespace
}  // namespace test
}  // namespace vvc
