// The worker pool: slot bookkeeping, the static part assignment and the
// serial fallbacks. Every test asks for a pool of 4 threads first; the pool is
// process-wide, so the first request in the process creates it.
#include "hnq_cpu/thread_pool.h"

#include <gtest/gtest.h>

#include <string>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace hnq {
namespace {

class CPUThreadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CPUThreadPool::ensureCreated(4), 4); }
};

// Runs a task of `parts` parts on slot `slot` of an active pool and returns
// which thread ran every part.
std::vector<std::thread::id> runAndRecord(int parts, int slot, bool active) {
  std::vector<std::thread::id> who(parts);
  std::vector<std::atomic<int>> calls(parts);
  if (active) CPUThreadPool::activate();
  CPUPoolTask task;
  task.partCount = parts;
  task.function = [&](int p) {
    who[p] = std::this_thread::get_id();
    calls[p].fetch_add(1);
  };
  CPUThreadPool::runTask(std::move(task), slot);
  if (active) CPUThreadPool::deactivate();
  for (int p = 0; p < parts; ++p) EXPECT_EQ(calls[p].load(), 1) << "part " << p;
  return who;
}

TEST_F(CPUThreadPoolTest, CreationRequests) {
  struct Case {
    int request;
    int expected;
  };
  for (const Case& c : {Case{1, 1}, Case{0, 1}, Case{-3, 1}, Case{2, 2}, Case{4, 4}, Case{8, 4}}) {
    EXPECT_EQ(CPUThreadPool::ensureCreated(c.request), c.expected) << c.request;
  }
  ASSERT_NE(CPUThreadPool::instance(), nullptr);
  EXPECT_EQ(CPUThreadPool::instance()->threadCount(), 4);
}

TEST_F(CPUThreadPoolTest, SlotsAreHandedOutOnceEach) {
  const int a = CPUThreadPool::acquireTaskSlot();
  const int b = CPUThreadPool::acquireTaskSlot();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(CPUThreadPool::acquireTaskSlot(), -1);
  CPUThreadPool::releaseTaskSlot(7);   // ignored
  CPUThreadPool::releaseTaskSlot(-1);  // ignored
  EXPECT_EQ(CPUThreadPool::acquireTaskSlot(), -1);
  CPUThreadPool::releaseTaskSlot(1);
  EXPECT_EQ(CPUThreadPool::acquireTaskSlot(), 1);
  CPUThreadPool::releaseTaskSlot(0);
  CPUThreadPool::releaseTaskSlot(1);
}

// Which thread index runs each part, by (parts, expected owner of part p),
// owner 0 being the caller. T = 4.
struct AssignmentCase {
  int parts;
  std::vector<int> owner;
};

class PartAssignment : public CPUThreadPoolTest,
                       public ::testing::WithParamInterface<AssignmentCase> {};

TEST_P(PartAssignment, StaticOwnerPerPart) {
  const AssignmentCase& c = GetParam();
  const int slot = CPUThreadPool::acquireTaskSlot();
  ASSERT_GE(slot, 0);
  std::vector<std::thread::id> who = runAndRecord(c.parts, slot, true);
  CPUThreadPool::releaseTaskSlot(slot);
  const std::thread::id caller = std::this_thread::get_id();
  // Parts with the same owner ran on one thread, different owners on
  // different threads, and owner 0 is the caller.
  for (int p = 0; p < c.parts; ++p) {
    EXPECT_EQ(who[p] == caller, c.owner[p] == 0) << "part " << p;
    for (int q = 0; q < c.parts; ++q) {
      EXPECT_EQ(who[p] == who[q], c.owner[p] == c.owner[q]) << p << " vs " << q;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    FourThreads, PartAssignment,
    ::testing::Values(
        // 10 parts: caller 0,4,8; thread 1 runs 1,5,9; thread 2 2,6; thread 3 3,7.
        AssignmentCase{10, {0, 1, 2, 3, 0, 1, 2, 3, 0, 1}},
        // 3 parts: only workers 1 and 2 are flagged.
        AssignmentCase{3, {0, 1, 2}},
        AssignmentCase{4, {0, 1, 2, 3}},
        AssignmentCase{2, {0, 1}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

struct SerialCase {
  const char* name;
  int parts;
  int slot;
  bool active;
};

class SerialFallback : public CPUThreadPoolTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SerialFallback, RunsInOrderOnCaller) {
  const SerialCase& c = GetParam();
  std::vector<int> order;
  const std::thread::id caller = std::this_thread::get_id();
  bool allOnCaller = true;
  if (c.active) CPUThreadPool::activate();
  CPUPoolTask task;
  task.partCount = c.parts;
  task.function = [&](int p) {
    order.push_back(p);
    allOnCaller = allOnCaller && std::this_thread::get_id() == caller;
  };
  CPUThreadPool::runTask(std::move(task), c.slot);
  if (c.active) CPUThreadPool::deactivate();
  std::vector<int> expected;
  for (int p = 0; p < c.parts; ++p) expected.push_back(p);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(allOnCaller);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialFallback,
    ::testing::Values(SerialCase{"NoSlot", 6, -1, true}, SerialCase{"OnePart", 1, 0, true},
                      SerialCase{"ZeroParts", 0, 0, true}, SerialCase{"Inactive", 6, 0, false}),
    [](const ::testing::TestParamInfo<SerialCase>& info) { return std::string(info.param.name); });

// Two callers on the two slots at once, each summing disjoint ranges: every
// part runs exactly once and the results reach each caller.
TEST_F(CPUThreadPoolTest, TwoSlotsDispatchConcurrently) {
  const int slotA = CPUThreadPool::acquireTaskSlot();
  const int slotB = CPUThreadPool::acquireTaskSlot();
  ASSERT_EQ(slotA, 0);
  ASSERT_EQ(slotB, 1);
  CPUThreadPool::activate();
  auto work = [](int slot, std::vector<int64_t>* out) {
    for (int round = 0; round < 50; ++round) {
      std::vector<int64_t> partial(7, 0);
      CPUPoolTask task;
      task.partCount = 7;
      task.function = [&](int p) {
        for (int i = p; i < 700; i += 7) partial[p] += i + round;
      };
      CPUThreadPool::runTask(std::move(task), slot);
      int64_t sum = 0;
      for (int64_t v : partial) sum += v;
      out->push_back(sum);
    }
  };
  std::vector<int64_t> a, b;
  std::thread other(work, slotB, &b);
  work(slotA, &a);
  other.join();
  CPUThreadPool::deactivate();
  CPUThreadPool::releaseTaskSlot(slotA);
  CPUThreadPool::releaseTaskSlot(slotB);
  ASSERT_EQ(a.size(), 50u);
  ASSERT_EQ(b.size(), 50u);
  for (int round = 0; round < 50; ++round) {
    const int64_t expected = 699 * 700 / 2 + 700 * round;
    EXPECT_EQ(a[round], expected);
    EXPECT_EQ(b[round], expected);
  }
}

// Waits until `count` workers sleep; false when that does not happen within
// a minute (a spinning pool never gets there).
bool waitForSleepers(int count) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (CPUThreadPool::instance()->sleepingWorkers() != count) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Idle workers of an active pool (a runtime that keeps the pool active for
// its life, or a run between two steps) stop spinning and sleep; a task
// flagged for them then wakes exactly the workers it needs, and they sleep
// again after it.
TEST_F(CPUThreadPoolTest, IdleWorkersSleepAndWakeForTheirParts) {
  const int slot = CPUThreadPool::acquireTaskSlot();
  ASSERT_GE(slot, 0);
  CPUThreadPool::activate();
  EXPECT_TRUE(waitForSleepers(3));
  for (int parts : {4, 2, 10}) {
    SCOPED_TRACE(parts);
    std::vector<std::atomic<int>> calls(static_cast<size_t>(parts));
    std::vector<int> values(size_t(parts), 0);
    CPUPoolTask task;
    task.partCount = parts;
    task.function = [&](int p) {
      values[size_t(p)] = p * p;
      calls[size_t(p)].fetch_add(1);
    };
    CPUThreadPool::runTask(std::move(task), slot);
    for (int p = 0; p < parts; ++p) {
      EXPECT_EQ(calls[size_t(p)].load(), 1) << p;
      EXPECT_EQ(values[size_t(p)], p * p) << p;
    }
    EXPECT_TRUE(waitForSleepers(3));
  }
  CPUThreadPool::deactivate();
  CPUThreadPool::releaseTaskSlot(slot);
  EXPECT_TRUE(waitForSleepers(3));
}

}  // namespace
}  // namespace hnq
