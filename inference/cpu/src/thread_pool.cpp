#include "hnq_cpu/thread_pool.h"

#include <sched.h>

#include <utility>

namespace hnq {

namespace {

std::mutex& creationMutex() {
  static std::mutex m;
  return m;
}

// Written under the creation mutex, read without it by the slot and
// activation calls: an atomic pointer makes the publication well defined.
std::atomic<CPUThreadPool*> gPool{nullptr};

}  // namespace

CPUThreadPool* CPUThreadPool::instance() { return gPool.load(std::memory_order_acquire); }

// How long an idle worker of an active pool stays awake for the next part:
// passes over its flags, each followed by a yield. A few hundred yields are a
// few hundred microseconds on a free core, longer than the gap between two
// steps of a run and much shorter than the gap between two runs.
constexpr int kIdleSpinPasses = 256;

CPUThreadPool::CPUThreadPool(int threads) : threadCount_(threads), sleepers_(new Sleeper[threads]) {
  for (auto& slot : slots_) {
    slot.pending.reset(new std::atomic<bool>[threads]);
    for (int t = 0; t < threads; ++t) slot.pending[t].store(false, std::memory_order_relaxed);
  }
  workers_.reserve(threads - 1);
  // A worker that cannot be started ends the process (std::thread's failure).
  for (int t = 1; t < threads; ++t) workers_.emplace_back([this, t] { workerLoop(t); });
}

int CPUThreadPool::ensureCreated(int threads) {
  if (threads < 2) return 1;
  if (threads > kMaxThreads) threads = kMaxThreads;
  std::lock_guard<std::mutex> lock(creationMutex());
  CPUThreadPool* pool = gPool.load(std::memory_order_acquire);
  if (pool == nullptr) {
    // Never destroyed: its workers serve the process until it ends.
    gPool.store(new CPUThreadPool(threads), std::memory_order_release);
    return threads;
  }
  return pool->threadCount_ < threads ? pool->threadCount_ : threads;
}

int CPUThreadPool::acquireTaskSlot() {
  CPUThreadPool* pool = instance();
  if (pool == nullptr) return -1;
  std::lock_guard<std::mutex> lock(pool->mutex_);
  for (int s = 0; s < 2; ++s) {
    if (pool->slotFree_[s]) {
      pool->slotFree_[s] = false;
      return s;
    }
  }
  return -1;
}

void CPUThreadPool::releaseTaskSlot(int slot) {
  if (slot != 0 && slot != 1) return;
  CPUThreadPool* pool = instance();
  if (pool == nullptr) return;
  std::lock_guard<std::mutex> lock(pool->mutex_);
  pool->slotFree_[slot] = true;
}

void CPUThreadPool::activate() {
  CPUThreadPool* pool = instance();
  if (pool == nullptr) return;
  // Nothing to wake: a worker sleeps until a part is flagged for it.
  std::lock_guard<std::mutex> lock(pool->mutex_);
  pool->activeCount_.fetch_add(1, std::memory_order_acq_rel);
}

void CPUThreadPool::deactivate() {
  CPUThreadPool* pool = instance();
  if (pool == nullptr) return;
  pool->activeCount_.fetch_sub(1, std::memory_order_acq_rel);
}

void CPUThreadPool::runTask(CPUPoolTask task, int slot) {
  if (slot >= 0 && task.partCount > 1) {
    CPUThreadPool* pool = instance();
    if (pool != nullptr && slot < 2) {
      dispatchToWorkers(pool, std::move(task), slot);
      return;
    }
  }
  for (int p = 0; p < task.partCount; ++p) task.function(p);
}

void CPUThreadPool::dispatchToWorkers(CPUThreadPool* pool, CPUPoolTask&& task, int slot) {
  if (pool->activeCount_.load(std::memory_order_acquire) == 0) {
    for (int p = 0; p < task.partCount; ++p) task.function(p);
    return;
  }
  TaskSlot& s = pool->slots_[slot];
  const int threads = pool->threadCount_;
  const int parts = task.partCount;
  int used;
  if (parts > threads) {
    // Static assignment: thread t runs parts t, t + T, t + 2T, ...
    s.task.function = [fn = std::move(task.function), parts, threads](int t) {
      for (int p = t; p < parts; p += threads) fn(p);
    };
    s.task.partCount = threads;
    used = threads;
  } else {
    s.task = std::move(task);
    used = parts;
  }
  for (int t = 1; t < used; ++t) {
    s.pending[t].store(true, std::memory_order_seq_cst);
    pool->wakeWorker(t);
  }
  s.task.function(0);
  sched_yield();
  for (int t = 1; t < used;) {
    if (s.pending[t].load(std::memory_order_acquire)) {
      sched_yield();
      t = 1;
    } else {
      ++t;
    }
  }
}

bool CPUThreadPool::hasPart(int index) const {
  for (const auto& slot : slots_)
    if (slot.pending[index].load(std::memory_order_seq_cst)) return true;
  return false;
}

void CPUThreadPool::wakeWorker(int index) {
  Sleeper& s = sleepers_[index];
  if (!s.sleeping.load(std::memory_order_seq_cst)) return;
  // Taking the mutex orders this wake-up after the worker's last look at its
  // flags (made under the mutex) or before it, never in between.
  { std::lock_guard<std::mutex> lock(s.mutex); }
  s.wake.notify_one();
}

void CPUThreadPool::workerLoop(int index) {
  Sleeper& sleeper = sleepers_[index];
  int idlePasses = 0;
  for (;;) {
    bool ran = false;
    for (auto& slot : slots_) {
      if (slot.pending[index].load(std::memory_order_acquire)) {
        slot.task.function(index);
        slot.pending[index].store(false, std::memory_order_release);
        ran = true;
      }
    }
    if (ran) {
      idlePasses = 0;
      continue;
    }
    if (activeCount_.load(std::memory_order_acquire) >= 1 && ++idlePasses < kIdleSpinPasses) {
      sched_yield();
      continue;
    }
    idlePasses = 0;
    std::unique_lock<std::mutex> lock(sleeper.mutex);
    sleeper.sleeping.store(true, std::memory_order_seq_cst);
    sleepingCount_.fetch_add(1);
    sleeper.wake.wait(lock, [this, index] { return hasPart(index) || stop_.load(); });
    sleepingCount_.fetch_sub(1);
    sleeper.sleeping.store(false, std::memory_order_relaxed);
    if (stop_.load()) return;
  }
}

}  // namespace hnq
