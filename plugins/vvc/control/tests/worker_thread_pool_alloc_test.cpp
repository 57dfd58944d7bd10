// The pool allocates only when its ring of task slots is full: queueing,
// claiming and running tasks, and the passes of a pool without threads over
// its queued tasks, reuse what is there. Counted by replacing the global
// allocation functions of this test program; only allocations made while a
// test has counting on are counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "worker_thread_pool.h"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gAllocations{0};

void* countedAllocation(std::size_t size) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return countedAllocation(size); }
void* operator new[](std::size_t size) { return countedAllocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vvc {
namespace {

using Flag = std::atomic<uint8_t>;

// Not done while its gate is set; counts its runs.
struct GatedTask {
  Flag* gate = nullptr;
  int runs = 0;
  static int run(int, void* p) {
    auto* self = static_cast<GatedTask*>(p);
    ++self->runs;
    return (self->gate->load(std::memory_order_acquire) & 1) ? 0 : 1;
  }
};

// Counts the allocations made between construction and count().
class AllocationCount {
 public:
  AllocationCount() {
    gAllocations.store(0);
    gCounting.store(true);
  }
  ~AllocationCount() { gCounting.store(false); }
  uint64_t count() {
    gCounting.store(false);
    return gAllocations.load();
  }
};

// Tasks that keep reporting "not done" are run once per pass and remembered
// as stalled; a pass over them allocates nothing, and neither does one in
// which some of them finish.
TEST(PoolAllocation, RunPendingPassesAllocateNothing) {
  WorkerThreadPool pool(0, "WorkerThread", 5);
  Flag closed{1};
  std::vector<GatedTask> tasks(6);
  for (GatedTask& t : tasks) t.gate = &closed;
  const std::vector<std::atomic<uint8_t>*> none;
  for (GatedTask& t : tasks)
    pool.submit(GatedTask::run, &t, nullptr, nullptr, none, nullptr, false);

  {
    AllocationCount allocations;
    EXPECT_EQ(pool.runPending(), 0);
    EXPECT_EQ(pool.runPending(), 0);
    EXPECT_EQ(allocations.count(), 0u);
  }
  for (const GatedTask& t : tasks) EXPECT_GE(t.runs, 3) << "each submission and pass runs it";

  closed.store(0, std::memory_order_release);
  {
    AllocationCount allocations;
    EXPECT_EQ(pool.runPending(), 1);
    EXPECT_EQ(allocations.count(), 0u);
  }
}

// Once a slot has held a dependency list as long as the next one, queueing
// a task into it, claiming it and running it allocate nothing, in a pool
// with threads too; only a full ring takes a new chunk.
TEST(PoolAllocation, SubmitAndClaimReuseTheSlots) {
  WorkerThreadPool pool(2, "WorkerThread", 5);
  PoolBarrier barrier;
  Flag clear{0};
  const std::vector<std::atomic<uint8_t>*> deps = {&clear, &clear};
  std::vector<GatedTask> tasks(PoolTaskChunk::kSlots);
  for (GatedTask& t : tasks) t.gate = &clear;
  auto submitAll = [&] {
    for (GatedTask& t : tasks)
      pool.submit(GatedTask::run, &t, &barrier, nullptr, deps, nullptr, true);
    std::unique_lock<std::mutex> lock(barrier.mutex);
    barrier.cond.wait(lock, [&barrier] { return barrier.count == 0; });
  };
  submitAll();  // every slot of the first chunk has held a list of two
  AllocationCount allocations;
  submitAll();
  EXPECT_EQ(allocations.count(), 0u);
  for (const GatedTask& t : tasks) EXPECT_EQ(t.runs, 2);
}

}  // namespace
}  // namespace vvc
