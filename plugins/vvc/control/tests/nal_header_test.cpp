// The block decoder's reading of each NAL unit header in the decoder's decode
// and extradata steps, for units that the front end's `read` takes apart
// without objection but that the standard's NAL unit header rules forbid.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "decoder.h"
#include "log.h"

namespace vvc {
namespace test {
namespace {

std::string g_log;

void captureLog(int, const char* format, va_list args) {
  char buffer[512];
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  g_log += buffer;
}

struct HeaderCase {
  const char* name;
  uint8_t byte0, byte1;  // the two header bytes
  bool allowed;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

// An access unit delimiter (aud_irap_or_gdr_flag 0, aud_pic_type 0) behind
// the header bytes.
VvcNalUnit unitOf(const HeaderCase& c) {
  VvcNalUnit nal;
  nal.payload.data = {c.byte0, c.byte1, 0x08};
  read(nal);
  return nal;
}

class BlockDecoderNalHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BlockDecoderNalHeader, DecodeAndExtradataStepsApplyTheHeaderRules) {
  const HeaderCase& c = GetParam();
  VvcDecoder decoder;
  ASSERT_EQ(decoder.create(0, 0, 0, 1, 5), 0);
  g_log.clear();
  vvcd_set_log_callback(captureLog);
  VvcNalUnit unit = unitOf(c);
  const int decodeStatus = decoder.decodePreparedNalUnit(unit);
  const bool namedTheReader = g_log.find("VVCD_CABAC_ParseNalu") != std::string::npos;
  VvcNalUnit extra = unitOf(c);
  vvc_stream_info info{};
  const int extradataStatus = decoder.decodeExtradataNalUnit(extra, &info);
  vvcd_set_log_callback(nullptr);
  decoder.destroy();
  if (c.allowed) {
    EXPECT_EQ(decodeStatus, 0);
    EXPECT_EQ(extradataStatus, 0);
  } else {
    EXPECT_EQ(decodeStatus, -1);
    EXPECT_EQ(extradataStatus, -1);
    EXPECT_TRUE(namedTheReader) << g_log;
  }
}

// Byte 0: forbidden_zero_bit, nuh_reserved_zero_bit, nuh_layer_id (6 bits);
// byte 1: nal_unit_type (5 bits), nuh_temporal_id_plus1 (3 bits).
INSTANTIATE_TEST_SUITE_P(
    Headers, BlockDecoderNalHeader,
    ::testing::Values(HeaderCase{"Aud", 0x00, (20 << 3) | 1, true},
                      HeaderCase{"ForbiddenBit", 0x80, (20 << 3) | 1, false},
                      HeaderCase{"ReservedBit", 0x40, (20 << 3) | 1, false},
                      HeaderCase{"ReservedType26", 0x00, (26 << 3) | 1, false},
                      HeaderCase{"ReservedType31", 0x00, (31 << 3) | 1, false},
                      HeaderCase{"TemporalIdPlus1Zero", 0x00, (20 << 3) | 0, false}),
    [](const ::testing::TestParamInfo<HeaderCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace test
}  // namespace vvc
