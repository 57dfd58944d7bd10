// The decoder's worker-thread pool. Tasks are re-runnable: a task body reports
// whether it is done, and one that is not stays queued and is tried again
// later. Before a task runs, the pool checks its dependency flags and an
// optional readiness function, so waiting tasks never block a thread. With
// zero threads every task runs on the submitting thread.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vvc {

// Task body and readiness check: (thread index, parameter). For a body bit 0
// of the result means done; for a readiness check non-zero means ready.
using PoolTaskFunction = int (*)(int threadIndex, void* param);

// Counts outstanding tasks submitted with it.
struct PoolBarrier {
  std::atomic<uint8_t> flag{0};  // 1 while counted tasks are outstanding
  std::condition_variable cond;
  std::mutex mutex;
  int32_t count = 0;

  // Waits until every counted task has finished or the timeout has passed;
  // true when none is outstanding.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, timeout, [this] { return count == 0; });
  }
};

// Each slot on cache lines of its own: scanning workers claim and put back
// neighbouring slots all the time, and slots sharing a line would take it
// from each other's cores at every claim.
struct alignas(64) PoolTask {
  PoolTaskFunction run = nullptr;
  PoolTaskFunction ready = nullptr;
  void* param = nullptr;
  PoolBarrier* barrier = nullptr;
  std::atomic<uint8_t>* doneFlag = nullptr;
  std::vector<std::atomic<uint8_t>*> dependencies;
  // 0 free, 1 being filled, 2 queued, 3 claimed (running or handed to a worker).
  std::atomic<int32_t> state{0};
  // Pool without threads only (runPending, on the calling thread): the pass
  // in which the task last ran without finishing, and how many tasks had
  // finished in that pass at that moment. Kept in the slot so that a pass
  // allocates nothing.
  uint64_t stalledPass = 0;
  uint64_t stalledAtFinished = 0;
};

struct PoolTaskChunk {
  static constexpr int kSlots = 128;
  PoolTask slots[kSlots];
  std::atomic<PoolTaskChunk*> next{nullptr};
  PoolTaskChunk* ring = nullptr;  // the first chunk
};

class ReadyQueue {
 public:
  using Entry = std::pair<PoolTask*, PoolTaskChunk*>;
  void push(Entry entry);
  Entry pop();  // waits while the queue is empty
  size_t size();

 private:
  std::deque<Entry> entries_;
  std::mutex mutex_;
  std::condition_variable cond_;
};

class WorkerThreadPool {
 public:
  // threadCount < 0 means one thread per hardware thread. Scheduling modes:
  // 1, 2 queue workers fed by a dispatcher (which waits on the semaphore);
  // 3 scanning workers whose idle one waits for work at most busySleepMs at a
  // time (and scans without pause below 1); 4 scanning workers that yield;
  // 5 (and 0) scanning workers whose idle one blocks on the pool's condition
  // variable until a submission, a task run or a wake moves the work-event
  // count. A mode outside 0..5 runs as mode 5.
  WorkerThreadPool(int threadCount, const std::string& name, int mode);
  ~WorkerThreadPool();
  WorkerThreadPool(const WorkerThreadPool&) = delete;
  WorkerThreadPool& operator=(const WorkerThreadPool&) = delete;

  // Queues a task, or with no threads runs it at once when it can finish.
  // Dependencies are flags whose bit 0 must be clear before the task starts.
  // Always returns 1.
  int submit(PoolTaskFunction run, void* param, PoolBarrier* barrier,
             std::atomic<uint8_t>* doneFlag,
             const std::vector<std::atomic<uint8_t>*>& dependencies, PoolTaskFunction ready,
             bool wake);

  // Pool without threads: runs queued tasks on the calling thread; 1 when
  // every slot is free afterwards.
  int runPending();

  // Wakes an idle worker (modes 1 and 2 when the ready queue is empty, the
  // scanning modes always) after something outside the pool made a queued
  // task ready. Cheap when no worker is idle.
  void wake();

  void stop(bool join);
  void shutdown();

  int threadCount() const { return static_cast<int>(threads_.size()); }
  // Task bodies run so far (finished or not): while it moves, the work the
  // pool holds is advancing.
  uint64_t tasksRun() const { return tasksRun_.load(std::memory_order_relaxed); }
  int mode() const { return mode_; }
  int busySleepMs() const { return busySleepMs_; }

 private:
  struct Cursor {
    PoolTask* slot;
    PoolTaskChunk* chunk;
  };

  Cursor first() { return {&firstChunk_.slots[0], &firstChunk_}; }
  static Cursor nextSlot(Cursor c);
  bool claim(PoolTask* task, int threadIndex);
  // Runs a claimed task; true when it finished (its slot is free again).
  bool finish(PoolTask* task, int threadIndex);
  // Scans one full turn from start and claims the first runnable task;
  // *restored tells whether a claimed task went back to the queue unready.
  bool scanAndClaim(Cursor start, int threadIndex, Cursor* found, bool* restored);
  void waitWakeAndAbsorb();
  void postWake();
  // Work events of the scanning modes: anything that may make a queued task
  // runnable (a submission, a task run, a wake from outside, a claim that
  // put a task back) advances the event count; the idle worker sleeps until
  // the count moves.
  void signalWork();
  void waitForWork(uint64_t seen);

  void scanWorkerLoop(int index);
  void dispatcherLoop(int index);
  void queueWorkerLoop(int index);
  void nameThread(int index) const;

  int busySleepMs_ = 1;
  std::string name_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  PoolTaskChunk firstChunk_;
  PoolTaskChunk* lastChunk_ = &firstChunk_;
  std::mutex chunkMutex_;
  Cursor submit_;
  ReadyQueue readyQueue_;
  std::mutex idleMutex_;
  std::atomic<uint64_t> workEvents_{0};
  std::atomic<uint64_t> tasksRun_{0};
  std::atomic<int> workWaiters_{0};
  uint64_t runPendingPasses_ = 0;  // runPending calls so far
  std::mutex workMutex_;
  std::condition_variable workCond_;
  int mode_ = 5;
  std::thread dispatcher_;
  sem_t wakeSem_;
  bool wakeSemInitialised_ = false;
};

}  // namespace vvc
