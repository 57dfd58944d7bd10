// Output order and time stamps: the bumping rule on constructed picture
// buffers (start-up delay, reorder depth, forced output before an IDR
// picture, early IDR output, flush), and whole streams through the exported
// interface, where every picture must come back with the time stamps of the
// call that carried it, in output order, and the output options must move
// the first output as the rule says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kemvvc_decode_api.h"

#include "decode_api_test_support.h"
#include "nal_driver.h"
#include "output_selection.h"
#include "picture.h"
#include "stream_scanner.h"
#include "test_streams.h"

namespace vvc {
namespace test {
namespace {

// ---------------------------------------------------------------------------
// The rule on a constructed buffer.

struct Buffer {
  std::vector<std::unique_ptr<VvcPicture>> owned;
  std::vector<VvcPicture*> order;  // decode order
  VvcPicture& add(int32_t poc, int32_t nalType = NAL_TRAIL, bool reconstructed = true) {
    owned.push_back(std::make_unique<VvcPicture>());
    VvcPicture& p = *owned.back();
    p.poc = poc;
    p.nalUnitType = nalType;
    p.reconstructed = reconstructed;
    p.neededForOutput = true;
    order.push_back(&p);
    return p;
  }
  // Selects and marks the result as output; the POC, or -1 for none.
  int32_t take(OutputSelectionState& st, int32_t reorder, int32_t contexts, bool flush = false,
               OutputHold* hold = nullptr) {
    VvcPicture* p = xSelectOutputPicture(order, st, reorder, contexts, flush, hold);
    if (p == nullptr) return -1;
    p->neededForOutput = false;
    return p->poc;
  }
};

TEST(OutputRule, StartUpDelayThenTwoWaitingPictures) {
  // One frame context, reorder depth 0, no extra term, no early IDR output:
  // the first three selections that find a picture waiting return nothing
  // (the delay climbs to 3); from the fourth on, a picture leaves once two
  // reconstructed pictures wait.
  Buffer b;
  OutputSelectionState st;
  EXPECT_EQ(b.take(st, 0, 1), -1);  // nothing waits: the delay stays
  EXPECT_EQ(st.outputDelay, 0);
  b.add(0, NAL_IDR_N_LP);
  OutputHold hold = OutputHold::None;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(b.take(st, 0, 1, false, &hold), -1) << i;
    EXPECT_EQ(hold, OutputHold::Delay);
    EXPECT_EQ(st.outputDelay, i);
  }
  EXPECT_EQ(b.take(st, 0, 1, false, &hold), -1);  // one picture waits: kept
  EXPECT_EQ(hold, OutputHold::Reorder);
  EXPECT_EQ(st.outputDelay, 3);
  b.add(1);
  EXPECT_TRUE(st.firstOutputPhase);
  EXPECT_EQ(b.take(st, 0, 1), 0);
  EXPECT_FALSE(st.firstOutputPhase);
  // After the first output the reorder depth alone holds pictures back.
  EXPECT_EQ(b.take(st, 0, 1), 1);
}

TEST(OutputRule, ReorderDepthFrameContextsAndExtraTermInTheFirstPhase) {
  // Depth 2, two frame contexts, extra term 1: the delay must exceed
  // 1 + 2 + 2 + 1 = 6 (seven selections), and the first picture needs more
  // than 2 + 1 + 2 = 5 waiting pictures.
  Buffer b;
  OutputSelectionState st;
  st.extraTerm = 1;
  const int32_t pocs[] = {0, 8, 4, 2, 1, 3, 6, 5};
  b.add(pocs[0], NAL_IDR_W_RADL);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(b.take(st, 2, 2), -1) << i;
  EXPECT_EQ(st.outputDelay, 6);
  for (int i = 1; i < 5; ++i) {  // the first of these is the delay's last
    b.add(pocs[i]);
    EXPECT_EQ(b.take(st, 2, 2), -1) << i;
  }
  b.add(pocs[5]);
  EXPECT_EQ(b.take(st, 2, 2), 0);  // six wait: the smallest POC leaves
  EXPECT_EQ(st.outputDelay, 7);
  // From now on three waiting pictures (depth 2) let one go, smallest POC
  // first.
  EXPECT_EQ(b.take(st, 2, 2), 1);   // 8 4 2 1 3 wait
  EXPECT_EQ(b.take(st, 2, 2), 2);   // 8 4 2 3
  EXPECT_EQ(b.take(st, 2, 2), 3);   // 8 4 3
  EXPECT_EQ(b.take(st, 2, 2), -1);  // 8 4
  b.add(pocs[6]);
  EXPECT_EQ(b.take(st, 2, 2), 4);
  b.add(pocs[7]);
  EXPECT_EQ(b.take(st, 2, 2), 5);
  EXPECT_EQ(b.take(st, 2, 2), -1);  // 8 6
}

TEST(OutputRule, AnIdrPictureForcesTheWaitingPicturesOutOneByOne) {
  Buffer b;
  OutputSelectionState st;
  st.outputDelay = 100;  // past the start-up delay
  st.firstOutputPhase = false;
  b.add(0, NAL_IDR_N_LP);
  b.add(4);
  b.add(2);
  EXPECT_EQ(b.take(st, 4, 1), -1);  // depth 4: three pictures are kept
  b.add(0, NAL_IDR_W_RADL);          // a new sequence starts
  b.add(8);
  EXPECT_EQ(b.take(st, 4, 1), 0);
  EXPECT_EQ(b.take(st, 4, 1), 2);
  EXPECT_EQ(b.take(st, 4, 1), 4);
  // The IDR picture and its follower wait for the depth again.
  EXPECT_EQ(b.take(st, 4, 1), -1);
  EXPECT_EQ(b.order[3]->neededForOutput, true);
}

TEST(OutputRule, AnUnfinishedPictureEndsTheRange) {
  Buffer b;
  OutputSelectionState st;
  st.outputDelay = 100;
  st.firstOutputPhase = false;
  b.add(0, NAL_IDR_N_LP);
  b.add(8, NAL_TRAIL, false);  // still in reconstruction
  b.add(2);
  b.add(4);
  // Depth 1: only POC 0 is in the range, one picture does not exceed it.
  EXPECT_EQ(b.take(st, 1, 1), -1);
  // Flush: every picture of the range is due, nothing behind the gap.
  EXPECT_EQ(b.take(st, 1, 1, true), 0);
  EXPECT_EQ(b.take(st, 1, 1, true), -1);
  b.order[1]->reconstructed = true;
  EXPECT_EQ(b.take(st, 1, 1, true), 2);
  EXPECT_EQ(b.take(st, 1, 1, true), 4);
  EXPECT_EQ(b.take(st, 1, 1, true), 8);
}

TEST(OutputRule, FlushSkipsTheStartUpDelay) {
  Buffer b;
  OutputSelectionState st;
  b.add(0, NAL_IDR_N_LP);
  EXPECT_EQ(b.take(st, 0, 2, true), 0);
  EXPECT_EQ(st.outputDelay, 0);
}

TEST(OutputRule, EarlyIdrOutputSendsTheFirstIdrPictureAtOnce) {
  // The switch on: the stream's first picture, an IDR picture, leaves at the
  // first selection; the first-output phase goes on for the next pictures,
  // with one picture less held back.
  for (bool early : {false, true}) {
    Buffer b;
    OutputSelectionState st;
    st.earlyIdrOutput = early;
    b.add(0, NAL_IDR_N_LP).outputAtOnce = true;
    EXPECT_EQ(b.take(st, 0, 2), early ? 0 : -1) << early;
    EXPECT_TRUE(st.firstOutputPhase);
    EXPECT_EQ(st.outputDelay, early ? 0 : 1);
  }
  // Only the picture that started the stream has outputAtOnce.
  Buffer b;
  OutputSelectionState st;
  st.earlyIdrOutput = true;
  b.add(0, NAL_IDR_N_LP);
  EXPECT_EQ(b.take(st, 0, 2), -1);
}

// ---------------------------------------------------------------------------
// Whole streams through the exported interface.

// What the front end's own scanner says of a stream fed one NAL unit per
// call: the call that carried each picture's last slice (by POC), and the
// stream's reorder depth and pictures hidden from output.
struct OrderFacts {
  std::map<int32_t, uint32_t> lastSliceCall;
  std::vector<uint32_t> firstSliceCall;  // per picture, in decode order
  int32_t reorder = -1;
  int hidden = 0;
  bool oneSequence = true;
};

OrderFacts scanOrderFacts(const std::vector<uint8_t>& bytes) {
  OrderFacts f;
  auto owned = std::make_unique<VvcStreamScanner>();  // too large for a stack
  VvcStreamScanner& scanner = *owned;
  uint32_t call = 0;
  int idrs = 0;
  scanner.onSlice = [&](const VvcSlice& s, const VvcNalUnit&) {
    if (s.ctuAddresses.front() == 0) {
      f.firstSliceCall.push_back(call);
      if (s.picHeader && !s.picHeader->ph_pic_output_flag) ++f.hidden;
      if (s.isIdr() || s.nalUnitType == NAL_CRA) ++idrs;
    }
    f.lastSliceCall[s.poc] = call;
    const int top = std::max(0, s.sps->maxSubLayers - 1);
    f.reorder = static_cast<int32_t>(s.sps->dpb.max_num_reorder_pics[top]);
  };
  std::vector<uint8_t> unit;
  for (const std::vector<uint8_t>& u : splitNalUnits(bytes)) {
    unit.assign({0, 0, 0, 1});
    unit.insert(unit.end(), u.begin(), u.end());
    EXPECT_EQ(scanner.scan(unit.data(), unit.size()), 0);
    ++call;
  }
  f.oneSequence = idrs == 1;
  return f;
}

// A random-access stream of one coded video sequence with reordering.
const char kReorderedStream[] = "DPB_A_Sharplabs_2.bit";

struct StampCase {
  int threads;
  int frameContexts;
};

class OutputTimeStamps : public ::testing::TestWithParam<StampCase> {};

TEST_P(OutputTimeStamps, EveryPictureComesBackWithItsCallsTimeStamps) {
  const std::vector<uint8_t> bytes = readStream(kReorderedStream);
  ASSERT_FALSE(bytes.empty());
  const OrderFacts facts = scanOrderFacts(bytes);
  ASSERT_TRUE(facts.oneSequence);
  ASSERT_GE(facts.reorder, 1);
  ApiDecodeOptions o;
  o.threads = GetParam().threads;
  o.frameContexts = GetParam().frameContexts;
  const ApiDecodeResult r = decodeThroughApi(bytes, o);
  EXPECT_EQ(r.firstDecodeError, 0);
  EXPECT_EQ(r.md5, expectedMd5(kReorderedStream));
  ASSERT_EQ(r.pocs.size(), facts.lastSliceCall.size());
  bool reordered = false;
  for (size_t i = 0; i < r.pocs.size(); ++i) {
    const auto it = facts.lastSliceCall.find(r.pocs[i]);
    ASSERT_NE(it, facts.lastSliceCall.end()) << r.pocs[i];
    EXPECT_EQ(r.pts[i], callPts(it->second)) << "POC " << r.pocs[i];
    EXPECT_EQ(r.dts[i], callDts(it->second)) << "POC " << r.pocs[i];
    if (i > 0 && r.pts[i] < r.pts[i - 1]) reordered = true;
  }
  EXPECT_TRUE(reordered) << "output order equals decode order: the case proves nothing";
}

INSTANTIATE_TEST_SUITE_P(DecodeSample, OutputTimeStamps,
                         ::testing::Values(StampCase{0, 1}, StampCase{2, 1}, StampCase{8, 2}),
                         [](const ::testing::TestParamInfo<StampCase>& i) {
                           return "t" + std::to_string(i.param.threads) + "_fc" +
                                  std::to_string(i.param.frameContexts);
                         });

TEST(DecodeSample, ExtraPicturesHoldTheFirstOutputBack) {
  // With worker threads the decode call forces output once more pictures
  // wait than depth + frame contexts + extra term + extra pictures + 1. With
  // no extra pictures the first picture therefore leaves at the latest in
  // the call of picture depth + 1 + 2 (one frame context, nothing hidden);
  // with 25 only the ordinary output after each picture runs, whose start-up
  // delay lets nothing out before the picture after that.
  const std::vector<uint8_t> bytes = readStream(kReorderedStream);
  ASSERT_FALSE(bytes.empty());
  const OrderFacts facts = scanOrderFacts(bytes);
  ASSERT_EQ(facts.hidden, 0);
  const size_t trigger = static_cast<size_t>(facts.reorder) + 1 + 2;  // 1-based picture
  ASSERT_GT(facts.firstSliceCall.size(), trigger + 1);
  std::string md5;
  for (int extra : {0, 25}) {
    ApiDecodeOptions o;
    o.threads = 2;
    o.frameContexts = 1;
    o.extraPictures = extra;
    const ApiDecodeResult r = decodeThroughApi(bytes, o);
    EXPECT_EQ(r.firstDecodeError, 0);
    ASSERT_FALSE(r.outputCall.empty());
    if (extra == 0) {
      EXPECT_LE(r.outputCall.front(), facts.firstSliceCall[trigger - 1]);
    } else {
      EXPECT_GE(r.outputCall.front(), facts.firstSliceCall[trigger]);
    }
    if (!md5.empty()) {
      EXPECT_EQ(r.md5, md5);
    }
    md5 = r.md5;
    EXPECT_EQ(r.md5, expectedMd5(kReorderedStream));
  }
}

TEST(DecodeSample, EarlyIdrOutputSendsTheFirstPictureSooner) {
  // Without threads the calls are deterministic: the switch lets the IDR
  // picture that starts the stream out as soon as it is reconstructed,
  // before the start-up delay has passed; the output stays the same.
  const std::vector<uint8_t> bytes = readStream(kReorderedStream);
  ASSERT_FALSE(bytes.empty());
  ApiDecodeResult r[2];
  for (int early : {0, 1}) {
    ApiDecodeOptions o;
    o.extraSwitch = static_cast<uint8_t>(early);
    r[early] = decodeThroughApi(bytes, o);
    EXPECT_EQ(r[early].firstDecodeError, 0);
    ASSERT_FALSE(r[early].outputCall.empty());
    EXPECT_EQ(r[early].md5, expectedMd5(kReorderedStream));
  }
  EXPECT_EQ(r[1].pocs.front(), 0);
  EXPECT_LT(r[1].outputCall.front(), r[0].outputCall.front());
}

// ---------------------------------------------------------------------------
// Parameter sets and units around the pictures.

std::mutex gLinesMutex;
std::vector<std::string> gLines;

void keepLine(int /*level*/, const char* format, va_list args) {
  char line[512];
  std::vsnprintf(line, sizeof(line), format, args);
  std::lock_guard<std::mutex> lock(gLinesMutex);
  gLines.emplace_back(line);
}

int noPicture(vvc_decode_frame*) { return 1; }

// The stream's first units of the given types, each with its start code.
std::vector<uint8_t> unitsOf(const std::vector<uint8_t>& stream, std::vector<int> types) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>& u : splitNalUnits(stream)) {
    const int type = u.size() > 1 ? (u[1] >> 3) : -1;
    const auto it = std::find(types.begin(), types.end(), type);
    if (it == types.end()) continue;
    types.erase(it);
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  EXPECT_TRUE(types.empty()) << "the stream lacks a unit of type " << types.front();
  return out;
}

TEST(DecodeApi, ExtradataFlagsTellWhatTheCallHeld) {
  // A stream with a VPS. The first call holds VPS, SPS and PPS, the second
  // only the PPS: the VPS and SPS the first call saw are not reported again.
  const std::vector<uint8_t> stream = readStream("OPI_A_Nokia_1.bit");
  ASSERT_FALSE(stream.empty());
  vvc_decode_params params{};
  void* handle = nullptr;
  ASSERT_EQ(kemvvc_decode_api_init(&params, nullptr, noPicture, &handle), 0);
  auto info = std::make_unique<vvc_stream_info>();
  std::vector<uint8_t> all = unitsOf(stream, {NAL_VPS, NAL_SPS, NAL_PPS});
  *info = vvc_stream_info{};
  info->data = all.data();
  info->size = static_cast<int32_t>(all.size());
  EXPECT_EQ(kemvvc_decode_api_extradata(handle, info.get()), 0);
  EXPECT_EQ(info->vpsSeen, 1);
  EXPECT_EQ(info->spsSeen, 1);
  EXPECT_EQ(info->ppsSeen, 1);
  EXPECT_EQ(info->apsSeen, 0);
  std::vector<uint8_t> pps = unitsOf(stream, {NAL_PPS});
  *info = vvc_stream_info{};
  info->data = pps.data();
  info->size = static_cast<int32_t>(pps.size());
  EXPECT_EQ(kemvvc_decode_api_extradata(handle, info.get()), 0);
  EXPECT_EQ(info->vpsSeen, 0);
  EXPECT_EQ(info->spsSeen, 0);
  EXPECT_EQ(info->ppsSeen, 1);
  EXPECT_EQ(info->apsSeen, 0);
  EXPECT_EQ(kemvvc_decode_api_close(handle), 0);
}

TEST(DecodeApi, AnEmptyNalUnitIsWarnedAndSkipped) {
  // Two start codes in a row make an empty unit: one warning, status 0, and
  // the unit after it is decoded (an extradata call then reports its SPS).
  const std::vector<uint8_t> stream = readStream("OPI_A_Nokia_1.bit");
  ASSERT_FALSE(stream.empty());
  std::vector<uint8_t> bytes = {0, 0, 0, 1};
  const std::vector<uint8_t> sps = unitsOf(stream, {NAL_SPS});
  bytes.insert(bytes.end(), sps.begin(), sps.end());
  {
    std::lock_guard<std::mutex> lock(gLinesMutex);
    gLines.clear();
  }
  vvc_decode_params params{};
  params.logCallback = keepLine;
  void* handle = nullptr;
  ASSERT_EQ(kemvvc_decode_api_init(&params, nullptr, noPicture, &handle), 0);
  int32_t got = 0;
  vvc_decode_frame frame{};
  frame.gotPicture = &got;
  frame.data = bytes.data();
  frame.size = static_cast<int32_t>(bytes.size());
  EXPECT_EQ(kemvvc_decode_api_decode(handle, &frame), 0);
  auto info = std::make_unique<vvc_stream_info>();
  *info = vvc_stream_info{};
  info->data = bytes.data();
  info->size = static_cast<int32_t>(bytes.size());
  EXPECT_EQ(kemvvc_decode_api_extradata(handle, info.get()), 0);
  EXPECT_EQ(info->spsSeen, 1);
  EXPECT_EQ(kemvvc_decode_api_close(handle), 0);
  std::lock_guard<std::mutex> lock(gLinesMutex);
  const std::string warning = "[kemvvc] Warning: Attempt to decode an empty NAL unit\n";
  EXPECT_EQ(std::count(gLines.begin(), gLines.end(), warning), 2) << "one per call";
}

}  // namespace
}  // namespace test
}  // namespace vvc
