// Frame contexts: the time limit of waiting for a picture (with a short limit
// injected, on pictures that can never finish by themselves or with the
// progress injected, so the outcome does not depend on how busy the machine
// is), and the process-wide count of
// pictures in reconstruction shared by several decoder instances.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "decoder.h"
#include "decoder_test_streams.h"
#include "frame_context.h"
#include "picture.h"

namespace vvc {
namespace test {
namespace {

void setFlag(PoolBarrier& b, uint8_t value) {
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    b.flag.store(value, std::memory_order_release);
  }
  b.cond.notify_all();
}

// A picture of n CTUs, none parsed yet, still in reconstruction on a frame
// context.
std::unique_ptr<VvcPicture> busyPicture(int32_t poc, int ctus) {
  auto p = std::make_unique<VvcPicture>();
  p->poc = poc;
  p->widthInCtus = ctus;
  p->heightInCtus = 1;
  p->progressSize = static_cast<uint32_t>(ctus);
  p->ctuParsePending.reset(new std::atomic<uint8_t>[ctus]);
  for (int i = 0; i < ctus; ++i) p->ctuParsePending[i].store(1);
  p->inFrameContext = true;
  setFlag(p->reconstructing, 1);
  p->slices.push_back(std::make_unique<VvcPictureSlice>());
  p->slices.back()->picture = p.get();
  return p;
}

TEST(FrameContextWait, LimitIsLongerForTheFirstPicture) {
  VvcFrameContext fc;
  EXPECT_EQ(fc.waitLimit(0), std::chrono::milliseconds(12000));
  EXPECT_EQ(fc.waitLimit(1), std::chrono::milliseconds(6000));
  EXPECT_EQ(fc.waitLimit(-3), std::chrono::milliseconds(6000));
}

// A picture whose jobs wait for a reference that never finishes by itself:
// the wait gives up both (failed, CTUs released), and returns once their jobs
// (here a thread standing in for them) have ended.
TEST(FrameContextWait, StalledPictureIsAbandonedWithItsReferences) {
  auto ref = busyPicture(8, 5);
  auto cur = busyPicture(9, 6);
  cur->slices[0]->refPicList[0][0] = ref.get();
  cur->slices[0]->refPicList[1][3] = ref.get();
  std::thread jobs([&] {
    // The jobs end only once both pictures are given up.
    while (cur->decodeOk.load() || ref->decodeOk.load()) std::this_thread::yield();
    setFlag(ref->reconstructing, 0);
    setFlag(cur->reconstructing, 0);
  });
  VvcFrameContext fc;
  fc.pictureTimeout = std::chrono::milliseconds(0);
  fc.picture = cur.get();
  EXPECT_EQ(fc.waitPicture(false), cur.get());
  jobs.join();
  EXPECT_EQ(fc.picture, nullptr);
  EXPECT_FALSE(cur->decodeOk.load());
  EXPECT_FALSE(ref->decodeOk.load());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(cur->ctuParsePending[i].load(), 0) << i;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ref->ctuParsePending[i].load(), 0) << i;
}

// A picture whose reconstruction keeps advancing is waited for however long
// it takes: only a limit's time without progress gives it up. Every look at
// the progress here finds more done, and the fifth finds the picture
// finished; with a limit of 0, a wait counted in time alone gives it up at
// the first look (a busy machine turned pictures into damaged ones so).
TEST(FrameContextWait, PictureStillAdvancingIsNotAbandoned) {
  auto cur = busyPicture(9, 4);
  VvcFrameContext fc;
  fc.pictureTimeout = std::chrono::milliseconds(0);
  uint64_t looks = 0;
  fc.progress = [&] {
    if (++looks == 5) setFlag(cur->reconstructing, 0);
    return looks;
  };
  fc.picture = cur.get();
  EXPECT_EQ(fc.waitPicture(false), cur.get());
  EXPECT_EQ(looks, 5u);
  EXPECT_TRUE(cur->decodeOk.load());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cur->ctuParsePending[i].load(), 1) << i;
}

// A finished picture is returned as it is, however short the limit; with
// keep it stays on the frame context.
TEST(FrameContextWait, FinishedPictureIsNotAbandoned) {
  auto cur = busyPicture(0, 4);
  setFlag(cur->reconstructing, 0);
  VvcFrameContext fc;
  fc.pictureTimeout = fc.firstPictureTimeout = std::chrono::milliseconds(0);
  fc.picture = cur.get();
  EXPECT_EQ(fc.waitPicture(true), cur.get());
  EXPECT_EQ(fc.picture, cur.get());
  EXPECT_TRUE(cur->decodeOk.load());
  EXPECT_EQ(cur->ctuParsePending[0].load(), 1);
  EXPECT_EQ(fc.waitPicture(false), cur.get());
  EXPECT_EQ(fc.picture, nullptr);
  EXPECT_EQ(fc.waitPicture(false), nullptr);
}

TEST(FrameContextWait, WaitFlagClearedReportsTheFlag) {
  PoolBarrier b;
  EXPECT_TRUE(waitFlagCleared(b, std::chrono::milliseconds(0)));
  setFlag(b, 1);
  EXPECT_FALSE(waitFlagCleared(b, std::chrono::milliseconds(0)));
}

// --- The count shared by decoder instances ---------------------------------

struct InstanceRun {
  uint32_t pictures = 0, hashOk = 0;
  uint64_t mismatches = 0;
  int status = 0;
};

InstanceRun decodeWithHashes(const std::vector<uint8_t>& bytes, int threads, int contexts,
                             std::atomic<uint32_t>* finished = nullptr) {
  InstanceRun run;
  VvcDecoder decoder;
  run.status = decoder.create(2, 0, threads, contexts, 5);
  if (run.status != 0) return run;
  decoder.hashCheck = 1;
  decoder.onPictureFinished = [&](const VvcPictureReport& r) {
    ++run.pictures;
    if (r.hashChecked && !r.hashMismatch) ++run.hashOk;
    if (finished != nullptr) finished->fetch_add(1);
  };
  run.status = decoder.decodeBytes(bytes.data(), bytes.size());
  decoder.flush();
  run.mismatches = decoder.hashMismatches;
  decoder.destroy();
  return run;
}

// Two instances on their own threads, each with worker threads: both decode
// every picture to its own hash, and the count is back to 0 after them.
TEST(PicturesInReconstruction, TwoInstancesOnSeveralThreads) {
  const std::vector<uint8_t> a = readStream("CodingToolsSets_B_Tencent_2.bit");
  const std::vector<uint8_t> b = readStream("MVCOMP_A_Sharp_2.bit");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_EQ(picturesInReconstructionCount().load(), 0);
  for (const std::pair<int, int>& contexts : {std::pair{2, 1}, std::pair{2, 2}, std::pair{1, 1}}) {
    // Plain copies: C++17 lambdas cannot capture structured bindings.
    const int contextsA = contexts.first, contextsB = contexts.second;
    InstanceRun ra, rb;
    std::thread ta([&] { ra = decodeWithHashes(a, 3, contextsA); });
    std::thread tb([&] { rb = decodeWithHashes(b, 2, contextsB); });
    ta.join();
    tb.join();
    for (const InstanceRun* r : {&ra, &rb}) {
      EXPECT_EQ(r->status, 0);
      EXPECT_GT(r->pictures, 4u);
      EXPECT_EQ(r->hashOk, r->pictures);
      EXPECT_EQ(r->mismatches, 0u);
    }
    EXPECT_EQ(picturesInReconstructionCount().load(), 0);
  }
}

// While another instance holds as many pictures in reconstruction as this
// one has frame contexts, this one admits none: it waits (and has finished
// nothing) until they are done, then decodes everything.
TEST(PicturesInReconstruction, OtherInstancesPicturesHoldAdmissionBack) {
  const std::vector<uint8_t> bytes = readStream("CodingToolsSets_B_Tencent_2.bit");
  ASSERT_FALSE(bytes.empty());
  ASSERT_EQ(picturesInReconstructionCount().load(), 0);
  // The other instance's two pictures.
  countPictureInReconstruction();
  countPictureInReconstruction();
  const uint64_t waitsBefore = picturesInReconstructionWaits();
  std::atomic<uint32_t> finished{0};
  InstanceRun run;
  std::thread t([&] { run = decodeWithHashes(bytes, 2, 2, &finished); });
  while (picturesInReconstructionWaits() == waitsBefore) std::this_thread::yield();
  EXPECT_EQ(finished.load(), 0u);
  uncountPictureInReconstruction();
  uncountPictureInReconstruction();
  t.join();
  EXPECT_EQ(run.status, 0);
  EXPECT_GT(run.pictures, 4u);
  EXPECT_EQ(run.hashOk, run.pictures);
  EXPECT_EQ(picturesInReconstructionCount().load(), 0);
}

}  // namespace
}  // namespace test
}  // namespace vvc
