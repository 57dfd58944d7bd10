// The per-picture summary line, written for pictures put together by hand:
// the expected lines are spelled out in full here, with the ratios worked
// out by hand from the stored 1/16384 units.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "decoder.h"
#include "log.h"
#include "pic_header.h"
#include "picture.h"

namespace vvc {
namespace {

std::string g_line;

void captureTrace(int level, const char* format, va_list args) {
  if (level != kLogTrace) return;
  char buffer[512];
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  g_line += buffer;
}

std::string summaryOf(const VvcPicture& picture) {
  g_line.clear();
  vvcd_set_log_callback(captureTrace);
  logPictureSummary(picture);
  vvcd_set_log_callback(nullptr);
  return g_line;
}

struct RefCase {
  const char* name;
  int sliceType;         // 0 B, 1 P, 2 I
  bool referenced;
  bool tmvp;             // collocated reference: list 0 (P) or 1 (B), index 0
  int32_t scale[2][2];   // x, y of list 0 entry 1 and list 1 entry 0
  const char* expected;
};

void PrintTo(const RefCase& c, std::ostream* os) { *os << c.name; }

class PictureSummary : public ::testing::TestWithParam<RefCase> {};

// A picture of POC 24 with two references in list 0 (POCs 16 and 8) and,
// for a B picture, one in list 1 (POC 32).
TEST_P(PictureSummary, ListsReferencesWithTheirScalingRatios) {
  const RefCase& c = GetParam();
  VvcPicture ref16, ref8, ref32;
  ref16.poc = 16;
  ref8.poc = 8;
  ref32.poc = 32;
  VvcPicture picture;
  picture.poc = 24;
  picture.layerId = 0;
  picture.referenced = c.referenced;
  auto slice = std::make_unique<VvcPictureSlice>();
  VvcSlice& h = slice->header;
  h.poc = 24;
  h.nalUnitType = 0;  // TRAIL
  h.temporalId = 2;
  h.sliceType = static_cast<uint8_t>(c.sliceType);
  h.sliceQpY = 32;
  h.collocatedFromL0 = c.sliceType == 0 ? 0 : 1;
  h.collocatedRefIdx = 0;
  auto ph = std::make_shared<VvcPicHeader>();
  ph->ph_temporal_mvp_enabled_flag = c.tmvp;
  h.picHeader = ph;
  if (c.sliceType != 2) {
    h.numRefIdxActive[0] = 2;
    slice->refPicList[0][0] = &ref16;
    slice->refPicList[0][1] = &ref8;
    slice->refScale[0][0][0] = slice->refScale[0][0][1] = 16384;
    slice->refScale[0][1][0] = c.scale[0][0];
    slice->refScale[0][1][1] = c.scale[0][1];
  }
  if (c.sliceType == 0) {
    h.numRefIdxActive[1] = 1;
    slice->refPicList[1][0] = &ref32;
    slice->refScale[1][0][0] = c.scale[1][0];
    slice->refScale[1][0][1] = c.scale[1][1];
  }
  picture.slices.push_back(std::move(slice));
  EXPECT_EQ(summaryOf(picture), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PictureSummary,
    ::testing::Values(
        RefCase{"Intra", 2, true, false, {}, "[kemvvc] POC   24 LId:  0 TId: 2 ( TRAIL, I-SLICE, QP 32 ) [L0] [L1] "},
        RefCase{"Unscaled", 1, true, false, {{16384, 16384}, {}},
                "[kemvvc] POC   24 LId:  0 TId: 2 ( TRAIL, P-SLICE, QP 32 ) [L0 16 8] [L1] "},
        // Twice as wide a reference: the ratio of the stored 32768.
        RefCase{"ScaledHorizontally", 1, true, false, {{32768, 16384}, {}},
                "[kemvvc] POC   24 LId:  0 TId: 2 ( TRAIL, P-SLICE, QP 32 ) [L0 16 8(2.00x, 1.00x)] [L1] "},
        RefCase{"ScaledCollocatedNotReferenced", 0, false, true, {{24576, 12288}, {8192, 16384}},
                "[kemvvc] POC   24 LId:  0 TId: 2 ( TRAIL, b-SLICE, QP 32 ) [L0 16 8(1.50x, 0.75x)] "
                "[L1 32c(0.50x, 1.00x)] "},
        RefCase{"UnscaledCollocated", 0, true, true, {{16384, 16384}, {16384, 16384}},
                "[kemvvc] POC   24 LId:  0 TId: 2 ( TRAIL, B-SLICE, QP 32 ) [L0 16 8] [L1 32c] "}),
    [](const ::testing::TestParamInfo<RefCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vvc
