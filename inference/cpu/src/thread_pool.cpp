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

CPUThreadPool::CPUThreadPool(int threads) : threadCount_(threads) {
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
  {
    std::lock_guard<std::mutex> lock(pool->mutex_);
    pool->activeCount_.fetch_add(1, std::memory_order_acq_rel);
  }
  pool->wake_.notify_all();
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
  for (int t = 1; t < used; ++t) s.pending[t].store(true, std::memory_order_release);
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

void CPUThreadPool::workerLoop(int index) {
  for (;;) {
    while (activeCount_.load(std::memory_order_acquire) >= 1) {
      for (auto& slot : slots_) {
        if (slot.pending[index].load(std::memory_order_acquire)) {
          slot.task.function(index);
          slot.pending[index].store(false, std::memory_order_release);
        }
      }
      sched_yield();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] {
      return activeCount_.load(std::memory_order_acquire) > 0 || stop_.load();
    });
  }
}

}  // namespace hnq
