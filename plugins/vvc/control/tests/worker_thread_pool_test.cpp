#include "worker_thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vvc {
namespace {

using namespace std::chrono_literals;
using Flag = std::atomic<uint8_t>;

// Waits until every task counted by the barrier has finished, however long a
// loaded machine takes; a pool that loses a task is caught by the test's
// time-out, not by a time of its own.
void waitAll(PoolBarrier& barrier) {
  std::unique_lock<std::mutex> lock(barrier.mutex);
  barrier.cond.wait(lock, [&barrier] { return barrier.count == 0; });
}

// A task that records when it ran and can be told to report "not done" a
// number of times, or until a gate opens.
struct Probe {
  std::atomic<int> runs{0};
  std::atomic<int> pendingRuns{0};  // runs that still report not done
  Flag* gate = nullptr;             // not done while bit 0 is set
  std::atomic<int> order{-1};
  std::atomic<int>* sequence = nullptr;
  std::atomic<int> threadIndex{-1};
  std::string threadName;
  std::mutex nameMutex;

  static int run(int index, void* p) {
    auto* self = static_cast<Probe*>(p);
    self->runs.fetch_add(1);
    self->threadIndex.store(index);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    {
      std::lock_guard<std::mutex> lock(self->nameMutex);
      self->threadName = name;
    }
    if (self->pendingRuns.load() > 0) {
      self->pendingRuns.fetch_sub(1);
      return 0;
    }
    if (self->gate != nullptr && (self->gate->load(std::memory_order_acquire) & 1)) return 0;
    if (self->sequence != nullptr) self->order.store(self->sequence->fetch_add(1));
    return 1;
  }
};

// A task that opens a gate flag when it runs.
struct Opener {
  Flag* gate;
  static int run(int, void* p) {
    static_cast<Opener*>(p)->gate->store(0, std::memory_order_release);
    return 1;
  }
};

struct PoolCase {
  int threads;
  int mode;
};

class PoolModes : public ::testing::TestWithParam<PoolCase> {};

// Dependencies order a chain of tasks; the barrier counts them; the doneFlags
// clear as each finishes.
TEST_P(PoolModes, DependencyChainRunsInOrderAndBarrierCompletes) {
  const PoolCase c = GetParam();
  constexpr int kTasks = 300;  // more than one chunk of slots
  std::vector<std::unique_ptr<Probe>> probes;
  std::vector<std::unique_ptr<Flag>> done;
  std::atomic<int> sequence{0};
  PoolBarrier barrier;
  Flag gate{1};
  WorkerThreadPool pool(c.threads, "WorkerThread", c.mode);  // stops before the data goes
  for (int i = 0; i < kTasks; ++i) {
    probes.push_back(std::make_unique<Probe>());
    probes.back()->sequence = &sequence;
    probes.back()->pendingRuns = i % 7 == 0 ? 3 : 0;  // some report "not done" first
    done.push_back(std::make_unique<Flag>(1));
    std::vector<Flag*> deps{i == 0 ? &gate : done[i - 1].get(), nullptr};
    pool.submit(Probe::run, probes.back().get(), &barrier, done.back().get(), deps, nullptr, true);
  }
  EXPECT_EQ(barrier.flag.load(), 1);
  gate.store(0, std::memory_order_release);
  pool.wake();
  // Without threads the decoder keeps calling runPending until all is done.
  for (int k = 0; c.threads == 0 && k < 100000 && !pool.runPending(); ++k) {
  }
  waitAll(barrier);
  EXPECT_EQ(barrier.flag.load(), 0);
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(probes[i]->order.load(), i);
    EXPECT_EQ(done[i]->load(), 0);
    EXPECT_EQ(probes[i]->runs.load(), i % 7 == 0 ? 4 : 1);
  }
}

// Tasks that poll for a flag set by a task submitted after them never hold a
// thread: with one worker the opener still gets to run.
TEST_P(PoolModes, NotDoneTasksDoNotBlockThreads) {
  const PoolCase c = GetParam();
  Flag gate{1};
  PoolBarrier barrier;
  std::vector<std::unique_ptr<Probe>> pollers;
  Opener opener{&gate};
  WorkerThreadPool pool(c.threads, "WorkerThread", c.mode);
  for (int i = 0; i < 5; ++i) {
    pollers.push_back(std::make_unique<Probe>());
    pollers.back()->gate = &gate;
    pool.submit(Probe::run, pollers.back().get(), &barrier, nullptr, {}, nullptr, true);
  }
  pool.submit(Opener::run, &opener, &barrier, nullptr, {}, nullptr, true);
  if (c.threads == 0) {
    EXPECT_EQ(pool.runPending(), 1);
  }
  waitAll(barrier);
  for (auto& p : pollers) EXPECT_GE(p->runs.load(), 1);
}

// Worker threads carry the pool's name and their index.
TEST_P(PoolModes, TasksRunOnNamedWorkers) {
  const PoolCase c = GetParam();
  PoolBarrier barrier;
  std::vector<std::unique_ptr<Probe>> probes;
  WorkerThreadPool pool(c.threads, "WorkerThread", c.mode);
  for (int i = 0; i < 64; ++i) {
    probes.push_back(std::make_unique<Probe>());
    pool.submit(Probe::run, probes.back().get(), &barrier, nullptr, {}, nullptr, true);
  }
  waitAll(barrier);
  for (auto& p : probes) {
    const int index = p->threadIndex.load();
    if (c.threads == 0) {
      EXPECT_EQ(index, 0);  // the submitting thread
      continue;
    }
    ASSERT_GE(index, 0);
    ASSERT_LT(index, c.threads);
    std::lock_guard<std::mutex> lock(p->nameMutex);
    EXPECT_EQ(p->threadName, "WorkerThread" + std::to_string(index));
  }
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndModes, PoolModes,
                         ::testing::Values(PoolCase{0, 3}, PoolCase{0, 5}, PoolCase{0, 1},
                                           PoolCase{1, 0}, PoolCase{1, 1}, PoolCase{1, 2},
                                           PoolCase{1, 3}, PoolCase{1, 4}, PoolCase{1, 5},
                                           PoolCase{2, 1}, PoolCase{2, 3}, PoolCase{2, 5},
                                           PoolCase{8, 0}, PoolCase{8, 1}, PoolCase{8, 2},
                                           PoolCase{8, 3}, PoolCase{8, 4}, PoolCase{8, 5}),
                         [](const ::testing::TestParamInfo<PoolCase>& info) {
                           return "threads" + std::to_string(info.param.threads) + "_mode" +
                                  std::to_string(info.param.mode);
                         });

// Without threads a task that can finish runs inside submit and leaves the
// barrier alone; one that cannot is queued for runPending.
TEST(PoolWithoutThreads, RunsAtOnceOrQueues) {
  WorkerThreadPool pool(0, "WorkerThread", 3);
  PoolBarrier barrier;
  Probe now;
  Flag doneNow{1};
  pool.submit(Probe::run, &now, &barrier, &doneNow, {}, nullptr, true);
  EXPECT_EQ(now.runs.load(), 1);
  EXPECT_EQ(doneNow.load(), 0);
  EXPECT_EQ(barrier.count, 0);
  EXPECT_EQ(barrier.flag.load(), 0);

  Flag dep{1};
  Probe later;
  Flag doneLater{1};
  pool.submit(Probe::run, &later, &barrier, &doneLater, {&dep}, nullptr, true);
  EXPECT_EQ(later.runs.load(), 0);
  EXPECT_EQ(barrier.count, 1);
  EXPECT_EQ(pool.runPending(), 0);
  EXPECT_EQ(later.runs.load(), 0);
  dep.store(0);
  EXPECT_EQ(pool.runPending(), 1);
  EXPECT_EQ(later.runs.load(), 1);
  EXPECT_EQ(doneLater.load(), 0);
  EXPECT_EQ(barrier.count, 0);
}

std::atomic<int> g_readyCalls{0};
std::atomic<bool> g_readyAnswer{false};
int answerReady(int, void*) {
  g_readyCalls.fetch_add(1);
  return g_readyAnswer.load() ? 1 : 0;
}

// A readiness check that says no keeps the task from running; a later
// submission first runs what became ready.
TEST(PoolWithoutThreads, ReadinessCheckGatesTheTask) {
  WorkerThreadPool pool(0, "WorkerThread", 5);
  g_readyAnswer = false;
  Probe gated;
  pool.submit(Probe::run, &gated, nullptr, nullptr, {}, answerReady, true);
  EXPECT_EQ(gated.runs.load(), 0);
  EXPECT_GT(g_readyCalls.load(), 0);
  g_readyAnswer = true;
  Probe next;
  pool.submit(Probe::run, &next, nullptr, nullptr, {}, nullptr, true);
  EXPECT_EQ(gated.runs.load(), 1);
  EXPECT_EQ(next.runs.load(), 1);
  EXPECT_EQ(pool.runPending(), 1);
}

// A task that never finishes does not make runPending spin forever, and a
// task behind it in the ring still runs.
TEST(PoolWithoutThreads, RunPendingStopsOnATaskThatMakesNoProgress) {
  WorkerThreadPool pool(0, "WorkerThread", 3);
  Flag never{1};
  Probe stuck;
  stuck.gate = &never;
  Flag dep{1};
  Probe other;
  pool.submit(Probe::run, &stuck, nullptr, nullptr, {}, nullptr, true);
  pool.submit(Probe::run, &other, nullptr, nullptr, {&dep}, nullptr, true);
  EXPECT_EQ(other.runs.load(), 0);
  dep.store(0);
  EXPECT_EQ(pool.runPending(), 0);
  EXPECT_EQ(other.runs.load(), 1);
  EXPECT_GE(stuck.runs.load(), 2);
  EXPECT_LE(stuck.runs.load(), 6);
}

TEST(PoolSetup, ModeZeroAndOutOfRangeModesRunAsModeFive) {
  for (int mode : {0, 5, 6, 99, -1}) {
    PoolBarrier barrier;
    Probe p;
    WorkerThreadPool pool(2, "WorkerThread", mode);
    EXPECT_EQ(pool.mode(), 5) << mode;
    pool.submit(Probe::run, &p, &barrier, nullptr, {}, nullptr, true);
    waitAll(barrier);
  }
  WorkerThreadPool pool3(1, "WorkerThread", 3);
  EXPECT_EQ(pool3.mode(), 3);
}

struct SleepCase {
  const char* value;  // null: variable unset
  int expected;
};

class PoolBusySleep : public ::testing::TestWithParam<SleepCase> {};

// BUSY_SLEEP_TIME sets the idle sleep; 0 and negative values spin (mode 3)
// and still run every task.
TEST_P(PoolBusySleep, IdleSleepFromEnvironment) {
  const SleepCase c = GetParam();
  if (c.value != nullptr) {
    setenv("BUSY_SLEEP_TIME", c.value, 1);
  } else {
    unsetenv("BUSY_SLEEP_TIME");
  }
  for (int mode : {3, 5}) {
    PoolBarrier barrier;
    std::vector<std::unique_ptr<Probe>> probes;
    WorkerThreadPool pool(2, "WorkerThread", mode);
    EXPECT_EQ(pool.busySleepMs(), c.expected);
    for (int i = 0; i < 20; ++i) {
      probes.push_back(std::make_unique<Probe>());
      probes.back()->pendingRuns = 2;
      pool.submit(Probe::run, probes.back().get(), &barrier, nullptr, {}, nullptr, true);
    }
    waitAll(barrier);
  }
  unsetenv("BUSY_SLEEP_TIME");
}

std::string sleepCaseName(const ::testing::TestParamInfo<SleepCase>& info) {
  if (info.param.value == nullptr) return "unset";
  const int v = info.param.expected;
  return v < 0 ? "minus" + std::to_string(-v) : std::to_string(v);
}

INSTANTIATE_TEST_SUITE_P(Values, PoolBusySleep,
                         ::testing::Values(SleepCase{nullptr, 1}, SleepCase{"0", 0},
                                           SleepCase{"-4", -4}, SleepCase{"3", 3}),
                         sleepCaseName);

// Stopping with tasks still queued: the workers exit without running them.
TEST(PoolShutdown, QueuedTasksAreDropped) {
  for (int mode : {1, 2, 3, 4, 5}) {
    Flag never{1};
    Probe blocked;
    {
      WorkerThreadPool pool(4, "WorkerThread", mode);
      pool.submit(Probe::run, &blocked, nullptr, nullptr, {&never}, nullptr, true);
      std::this_thread::sleep_for(20ms);
      pool.stop(true);
    }
    EXPECT_EQ(blocked.runs.load(), 0) << mode;
  }
}

// The readiness check is called with the thread index of the claiming thread
// (the dispatcher's index, the thread count, in the queue modes).
TEST(PoolSetup, ReadinessCheckGetsThreadIndex) {
  for (int mode : {1, 3}) {
    std::atomic<int> index{-1};
    PoolBarrier barrier;
    Probe p;
    struct Both {
      Probe* probe;
      std::atomic<int>* index;
    } both{&p, &index};
    WorkerThreadPool pool(3, "WorkerThread", mode);
    auto ready = [](int i, void* param) -> int {
      static_cast<Both*>(param)->index->store(i);
      return 1;
    };
    auto run = [](int i, void* param) -> int { return Probe::run(i, static_cast<Both*>(param)->probe); };
    pool.submit(run, &both, &barrier, nullptr, {}, ready, true);
    waitAll(barrier);
    if (mode == 1) {
      EXPECT_EQ(index.load(), 3);
    } else {
      EXPECT_EQ(index.load(), p.threadIndex.load());
    }
  }
}

}  // namespace
}  // namespace vvc
