// The process-wide worker pool every multi-threaded CPU execution runs on.
//
// The pool has threadCount - 1 workers and exactly two task slots: at most two
// CPU runtimes spread work at the same time, each holding one slot for its
// life. A task is split into numbered parts; the caller runs part 0 itself and
// spins (yielding) until the workers have run the others. A worker with no
// part to run spins for a short while (only while the pool is active, so the
// next step of a run finds it awake) and then sleeps until a part is flagged
// for it: an idle pool, even an active one, costs no processor time, and
// workers that were not given parts leave the cores to those that were.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace hnq {

// One unit of parallel work: a function of the part index (0-based), safe to
// call concurrently for different indices, and the number of parts.
struct CPUPoolTask {
  std::function<void(int)> function;
  int32_t partCount = 0;
};

class CPUThreadPool {
 public:
  // Largest pool the engine makes.
  static constexpr int kMaxThreads = 32;

  // threads < 2: returns 1 and leaves the pool alone. Otherwise creates the
  // pool with that many threads (at most kMaxThreads) when there is none and
  // returns the count; with a pool, returns min(pool threads, threads).
  static int ensureCreated(int threads);
  // Slot 0 when free, else slot 1 when free, else -1 (also -1 without a pool).
  static int acquireTaskSlot();
  // Frees slot 0 or 1; anything else, or no pool, is ignored.
  static void releaseTaskSlot(int slot);
  // Counted activation: while none is in force, tasks run on the caller and
  // idle workers go to sleep at once.
  static void activate();
  static void deactivate();
  // Runs every part of the task: on the workers when slot >= 0 and there are
  // at least two parts, else in order on the calling thread.
  static void runTask(CPUPoolTask task, int slot);
  static void dispatchToWorkers(CPUThreadPool* pool, CPUPoolTask&& task, int slot);

  // The pool, or null before the first ensureCreated(>= 2).
  static CPUThreadPool* instance();
  int threadCount() const { return threadCount_; }
  // Inspection for tests: how many workers are asleep waiting for a part.
  int sleepingWorkers() const { return sleepingCount_.load(); }

  CPUThreadPool(const CPUThreadPool&) = delete;
  CPUThreadPool& operator=(const CPUThreadPool&) = delete;

 private:
  struct TaskSlot {
    CPUPoolTask task;
    // One pending flag per thread index; index 0 is never set.
    std::unique_ptr<std::atomic<bool>[]> pending;
  };

  // Where worker t sleeps when it has nothing to run. `sleeping` is set under
  // the mutex before the worker checks its flags a last time, and read by a
  // dispatcher after it set them: one of the two sees the other (both
  // sequentially consistent), so no wake-up is lost.
  struct Sleeper {
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> sleeping{false};
  };

  explicit CPUThreadPool(int threads);
  void workerLoop(int index);
  bool hasPart(int index) const;
  void wakeWorker(int index);

  std::vector<std::thread> workers_;
  bool slotFree_[2] = {true, true};
  std::atomic<bool> stop_{false};
  TaskSlot slots_[2];
  std::mutex mutex_;
  int32_t threadCount_;
  std::atomic<int32_t> activeCount_{0};
  std::unique_ptr<Sleeper[]> sleepers_;
  std::atomic<int32_t> sleepingCount_{0};
};

}  // namespace hnq
