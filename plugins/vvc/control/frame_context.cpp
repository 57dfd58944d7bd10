/*
 * Runs one picture at a time through a frame context's reconstruction and lets the decoder poll or
 * wait for its end. startPicture sets the picture's flag, gathers the flags of references still
 * being made and hands both to the reconstructor; pollPicture and waitPicture then watch bit 0 of
 * that same flag and detach the picture once it is clear. When progress stops, waitPicture has
 * abandonPicture release the picture and the references it depends on. Beside this, a process-wide
 * count under one mutex and condition variable throttles how many pictures are in reconstruction.
 */
#include "frame_context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "log.h"
#include "picture.h"
#include "worker_thread_pool.h"

namespace vvc {

namespace {

std::mutex& countMutex() {
  static std::mutex m;
  return m;
}

std::condition_variable& countChanged() {
  static std::condition_variable c;
  return c;
}

}  // namespace

std::atomic<int32_t>& picturesInReconstructionCount() {
  static std::atomic<int32_t> count{0};
  return count;
}

void countPictureInReconstruction() {
  std::lock_guard<std::mutex> lock(countMutex());
  picturesInReconstructionCount().fetch_add(1, std::memory_order_acq_rel);
}

void uncountPictureInReconstruction() {
  {
    // The count falls under the mutex that waiters test it under; otherwise the fall and its
    // notify could land between a waiter's test and its sleep, and the wake-up would be lost.
    std::lock_guard<std::mutex> lock(countMutex());
    picturesInReconstructionCount().fetch_sub(1, std::memory_order_acq_rel);
  }
  countChanged().notify_all();
}

namespace {
std::atomic<uint64_t> g_countWaits{0};
}  // namespace

uint64_t picturesInReconstructionWaits() { return g_countWaits.load(std::memory_order_acquire); }

void waitPicturesInReconstructionBelow(int32_t limit) {
  std::unique_lock<std::mutex> lock(countMutex());
  // Counts the call once, however often the wait below is woken and finds the count still too
  // high.
  if (picturesInReconstructionCount().load(std::memory_order_acquire) >= limit)
    g_countWaits.fetch_add(1, std::memory_order_acq_rel);
  countChanged().wait(lock, [limit] {
    return picturesInReconstructionCount().load(std::memory_order_acquire) < limit;
  });
}

void collectReferenceBarriers(VvcPicture& picture) {
  std::vector<std::atomic<uint8_t>*>& flags = picture.referenceJobFlags;
  flags.clear();
  for (const auto& slice : picture.slices)
    for (int l = 0; l < 2; ++l)
      for (int i = 0; i < 16; ++i) {
        VvcPicture* ref = slice->refPicList[l][i];
        // Only a picture on a frame context will clear its flag; any other
        // reference is complete or is refused by the set-up.
        if (ref == nullptr || ref == &picture || !ref->inFrameContext) continue;
        std::atomic<uint8_t>* flag = &ref->reconstructing.flag;
        if ((flag->load(std::memory_order_acquire) & 1) == 0) continue;
        // Several slices, or both lists, can name the same picture; its flag is listed once.
        if (std::find(flags.begin(), flags.end(), flag) == flags.end()) flags.push_back(flag);
      }
}

int VvcFrameContext::startPicture(VvcPicture* p) {
  picture = p;
  {
    std::lock_guard<std::mutex> lock(p->reconstructing.mutex);
    p->reconstructing.flag.store(1, std::memory_order_release);
  }
  collectReferenceBarriers(*p);
  // Counted before any job can finish it (uncounted by its final step).
  countPictureInReconstruction();
  return recon.start(*p, pool, p->referenceJobFlags);
}

VvcPicture* VvcFrameContext::pollPicture(bool* free) {
  if (picture == nullptr) {
    *free = true;
    return nullptr;
  }
  if (picture->reconstructing.flag.load(std::memory_order_acquire) & 1) {
    *free = false;
    return nullptr;
  }
  *free = true;
  VvcPicture* done = picture;
  picture = nullptr;
  return done;
}

bool waitFlagCleared(PoolBarrier& b, std::chrono::milliseconds limit) {
  // A fixed point in time, so wake-ups that find the flag still set do not stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(b.mutex);
  return b.cond.wait_until(lock, deadline, [&b] {
    return (b.flag.load(std::memory_order_acquire) & 1) == 0;
  });
}

namespace {

void abandonOne(VvcPicture& picture, std::vector<VvcPicture*>* seen) {
  // A picture reached by more than one path is handled once, which also ends the recursion.
  if (std::find(seen->begin(), seen->end(), &picture) != seen->end()) return;
  seen->push_back(&picture);
  // Failed first: a job that finds a released CTU then also finds the
  // picture failed, and ends without reading the CTU.
  picture.decodeOk.store(false, std::memory_order_release);
  const uint32_t n = std::min(picture.ctuCount(), picture.progressSize);
  for (uint32_t i = 0; i < n; ++i)
    picture.ctuParsePending[i].store(0, std::memory_order_release);
  // The references whose flags its jobs wait for.
  for (const auto& slice : picture.slices)
    for (int l = 0; l < 2; ++l)
      for (int i = 0; i < 16; ++i) {
        VvcPicture* ref = slice->refPicList[l][i];
        if (ref == nullptr || ref == &picture || !ref->inFrameContext) continue;
        if ((ref->reconstructing.flag.load(std::memory_order_acquire) & 1) == 0) continue;
        abandonOne(*ref, seen);
      }
}

}  // namespace

void abandonPicture(VvcPicture& picture) {
  std::vector<VvcPicture*> seen;
  abandonOne(picture, &seen);
}

VvcPicture* VvcFrameContext::waitPicture(bool keep) {
  if (picture == nullptr) return nullptr;
  PoolBarrier& b = picture->reconstructing;
  const auto progressNow = [this]() -> uint64_t {
    if (progress) return progress();
    return pool != nullptr ? pool->tasksRun() : 0;
  };
  uint64_t seen = progressNow();
  bool stalled = false;
  // With a limit of 6000 ms and a counter of 500 at the start, 620 after the first limit buys
  // another 6000 ms; still 620 after the second means a stall.
  while (!waitFlagCleared(b, waitLimit(picture->poc))) {
    const uint64_t now = progressNow();
    if (now == seen) {
      stalled = true;
      break;
    }
    seen = now;
  }
  if (stalled) {
    logFailure("waitPicture", __LINE__, -1);
    abandonPicture(*picture);
    // abandonPicture only stores to atomics and signals nobody, so the pool is woken after those
    // stores.
    if (pool != nullptr) pool->wake();
    std::unique_lock<std::mutex> lock(b.mutex);
    b.cond.wait(lock, [&b] { return (b.flag.load(std::memory_order_acquire) & 1) == 0; });
  }
  VvcPicture* done = picture;
  if (!keep) picture = nullptr;
  return done;
}

}  // namespace vvc
