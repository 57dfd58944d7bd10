// Which admitted picture starts next on a frame context, on constructed
// pending queues: a parsed picture whose references are all reconstructed
// overtakes pictures that still wait for theirs, at most as often as the
// overtaking limit allows each of them; a picture still parsed ends the
// scan; parse-ahead and the start of a picture whose slice is still parsed.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "parsed_picture_queue.h"
#include "picture.h"

namespace vvc {
namespace test {
namespace {

// Reference pictures in the three states the scan tells apart.
enum class Ref { None, Busy, FinishedOnContext, Complete };

struct PendingPicture {
  Ref firstSlice = Ref::Complete;
  Ref secondSlice = Ref::None;  // None: a picture of one slice
  bool parsed = true;
  int32_t skipCount = 0;
};

struct Queue {
  std::unique_ptr<VvcPicture> refs[4];
  std::vector<std::unique_ptr<VvcPicture>> owned;
  std::deque<VvcPicture*> pending;

  Queue() {
    for (auto& r : refs) r = std::make_unique<VvcPicture>();
    setFlag(*refs[static_cast<int>(Ref::Busy)], 1);
    setFlag(*refs[static_cast<int>(Ref::FinishedOnContext)], 0);
    refs[static_cast<int>(Ref::FinishedOnContext)]->inFrameContext = true;
    setFlag(*refs[static_cast<int>(Ref::Complete)], 0);
  }
  static void setFlag(VvcPicture& p, uint8_t value) { p.reconstructing.flag.store(value); }

  void addSlice(VvcPicture& p, Ref ref) {
    auto slice = std::make_unique<VvcPictureSlice>();
    slice->picture = &p;
    slice->header.sliceType = ref == Ref::None ? 2 : 1;
    if (ref != Ref::None) {
      slice->header.numRefIdxActive[0] = 1;
      slice->refPicList[0][0] = refs[static_cast<int>(ref)].get();
    }
    p.slices.push_back(std::move(slice));
  }

  VvcPicture& add(const PendingPicture& shape) {
    owned.push_back(std::make_unique<VvcPicture>());
    VvcPicture& p = *owned.back();
    p.poc = static_cast<int32_t>(owned.size() - 1);
    setFlag(p, 1);  // not started
    addSlice(p, shape.firstSlice);
    if (shape.secondSlice != Ref::None) addSlice(p, shape.secondSlice);
    p.lastSliceSeen = true;
    p.closed = shape.parsed;
    p.slicesSubmitted = static_cast<int32_t>(p.slices.size());
    p.slicesFinished.store(shape.parsed ? p.slicesSubmitted : 0);
    p.skipCount = shape.skipCount;
    pending.push_back(&p);
    return p;
  }

  // The POC (index) of the picture taken, or -1.
  int take(const ParsedPictureRules& rules) {
    VvcPicture* p = xTakeParsedPicture(pending, rules);
    return p == nullptr ? -1 : p->poc;
  }
  std::vector<int32_t> skipCounts() const {
    std::vector<int32_t> out;
    for (const auto& p : owned) out.push_back(p->skipCount);
    return out;
  }
};

ParsedPictureRules limit(int32_t overtakingLimit) {
  ParsedPictureRules r;
  r.overtakingLimit = overtakingLimit;
  return r;
}

struct TakeCase {
  std::string name;
  int32_t overtakingLimit;
  std::vector<PendingPicture> queue;
  int taken;                         // index in the queue, -1 none
  std::vector<int32_t> skipCounts;   // after the take
};

void PrintTo(const TakeCase& c, std::ostream* os) { *os << c.name; }

class PictureOvertaking : public ::testing::TestWithParam<TakeCase> {};

TEST_P(PictureOvertaking, TakesThePictureTheRuleSays) {
  const TakeCase& c = GetParam();
  Queue q;
  for (const PendingPicture& s : c.queue) q.add(s);
  EXPECT_EQ(q.take(limit(c.overtakingLimit)), c.taken);
  EXPECT_EQ(q.skipCounts(), c.skipCounts);
  // The taken picture has left the queue; the others keep their order.
  std::vector<int32_t> left;
  for (const VvcPicture* p : q.pending) left.push_back(p->poc);
  std::vector<int32_t> expected;
  for (int i = 0; i < static_cast<int>(c.queue.size()); ++i)
    if (i != c.taken) expected.push_back(i);
  EXPECT_EQ(left, expected);
}

const PendingPicture kWaiting{Ref::Busy};
const PendingPicture kReady{Ref::Complete};
const PendingPicture kIntra{Ref::None};
const PendingPicture kParsing{Ref::Complete, Ref::None, false};

INSTANTIATE_TEST_SUITE_P(
    OutputRule, PictureOvertaking,
    ::testing::Values(
        // One frame context and no extra term: decode order, always.
        TakeCase{"LimitZeroKeepsDecodeOrder", 0, {kWaiting, kReady}, 0, {0, 0}},
        TakeCase{"ReadyPictureOvertakesAWaitingOne", 1, {kWaiting, kReady}, 1, {1, 0}},
        TakeCase{"IntraPictureOvertakes", 1, {kWaiting, kIntra}, 1, {1, 0}},
        TakeCase{"FrontPictureReadyIsTakenUncounted", 1, {kReady, kReady}, 0, {0, 0}},
        TakeCase{"OvertakenAtTheLimitGoesFirst", 1,
                 {PendingPicture{Ref::Busy, Ref::None, true, 1}, kReady}, 0, {1, 0}},
        // Every picture passed over counts one more overtaking.
        TakeCase{"EveryPicturePassedOverCounts", 2, {kWaiting, kWaiting, kReady}, 2, {1, 1, 0}},
        TakeCase{"AStillParsedPictureEndsTheScan", 1, {kWaiting, kParsing, kReady}, 0, {0, 0, 0}},
        TakeCase{"NothingReadyTakesTheFront", 1, {kWaiting, kWaiting}, 0, {0, 0}},
        // A reference whose reconstruction has ended but which has not been
        // completed on its frame context is still in reconstruction.
        TakeCase{"FinishedReferenceNotYetCompletedWaits", 1,
                 {kWaiting, PendingPicture{Ref::FinishedOnContext}}, 0, {0, 0}},
        // A reference named only by the second slice counts too.
        TakeCase{"ReferenceOfALaterSliceCounts", 1,
                 {kWaiting, PendingPicture{Ref::Complete, Ref::Busy}}, 0, {0, 0}},
        TakeCase{"EmptyQueue", 1, {}, -1, {}}),
    [](const ::testing::TestParamInfo<TakeCase>& i) { return i.param.name; });

TEST(PictureOvertakingOrder, AnOvertakenPictureIsNotStarved) {
  // Limit 1: the waiting picture is passed over once, then starts before
  // the next ready picture, although its references are still busy.
  Queue q;
  q.add(kWaiting);
  q.add(kReady);
  q.add(kReady);
  const ParsedPictureRules rules = limit(1);
  EXPECT_EQ(q.take(rules), 1);
  EXPECT_EQ(q.take(rules), 0);
  EXPECT_EQ(q.take(rules), 2);
  EXPECT_EQ(q.take(rules), -1);
  EXPECT_EQ(q.skipCounts(), (std::vector<int32_t>{1, 0, 0}));
}

TEST(PictureOvertakingOrder, ParseAheadWaitsForEnoughPendingPictures) {
  Queue q;
  q.add(kReady);
  ParsedPictureRules rules = limit(1);
  rules.parseAhead = true;
  rules.parseAheadMinimum = 2;
  EXPECT_EQ(q.take(rules), -1);
  q.add(kReady);
  EXPECT_EQ(q.take(rules), 0);
  EXPECT_EQ(q.take(rules), -1);  // one left
  rules.parseAhead = false;
  EXPECT_EQ(q.take(rules), 1);
}

TEST(PictureOvertakingOrder, AStillParsedFrontStartsOnlyWhenItCanHoldOneSlice) {
  struct PpsCase {
    bool noPartition, rect, singlePerSubpic;
    uint32_t slices;
    bool starts;
  };
  const PpsCase cases[] = {
      {true, true, true, 1, true},     // no partitioning
      {false, true, false, 1, true},   // rectangular, one slice in the picture
      {false, true, false, 2, false},  // two slices
      {false, false, false, 1, false}, // raster-scan slices
      {false, true, true, 1, false},   // one slice per subpicture
  };
  for (const PpsCase& c : cases) {
    for (bool startWhileParsing : {false, true}) {
      Queue q;
      VvcPicture& p = q.add(kParsing);
      auto pps = std::make_shared<VvcPps>();
      pps->pps_no_pic_partition_flag = c.noPartition;
      pps->pps_rect_slice_flag = c.rect;
      pps->pps_single_slice_per_subpic_flag = c.singlePerSubpic;
      pps->numSlicesInPic = c.slices;
      p.cs = std::make_unique<PicDecodeState>();
      p.cs->pps = pps;
      ParsedPictureRules rules = limit(1);
      rules.startWhileParsing = startWhileParsing;
      EXPECT_EQ(q.take(rules), c.starts && startWhileParsing ? 0 : -1)
          << c.noPartition << c.rect << c.singlePerSubpic << c.slices << startWhileParsing;
      // Once parsed whole, it starts whatever its PPS.
      p.closed = true;
      p.slicesFinished.store(p.slicesSubmitted);
      if (!q.pending.empty()) {
        EXPECT_EQ(q.take(rules), 0);
      }
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace vvc
