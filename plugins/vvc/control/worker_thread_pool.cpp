#include "worker_thread_pool.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>
#include <cstdlib>

namespace vvc {

// ---------------------------------------------------------------------------
// ReadyQueue

void ReadyQueue::push(Entry entry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  cond_.notify_one();
}

ReadyQueue::Entry ReadyQueue::pop() {
  std::unique_lock<std::mutex> lock(mutex_);
  cond_.wait(lock, [this] { return !entries_.empty(); });
  Entry entry = entries_.front();
  entries_.pop_front();
  return entry;
}

size_t ReadyQueue::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

// ---------------------------------------------------------------------------
// Construction and teardown

WorkerThreadPool::WorkerThreadPool(int threadCount, const std::string& name, int mode)
    : name_(name) {
  firstChunk_.ring = &firstChunk_;
  submit_ = first();
  if (const char* sleep = std::getenv("BUSY_SLEEP_TIME")) busySleepMs_ = std::atoi(sleep);

  int count = threadCount;
  if (count < 0) count = static_cast<int>(std::thread::hardware_concurrency());
  // Modes 0 and anything outside the table run as mode 5: a scanning worker
  // that blocks on the semaphore, which is always initialised and posted.
  mode_ = (mode >= 1 && mode <= 4) ? mode : 5;
  threads_.reserve(static_cast<size_t>(count));

  if (mode_ == 1 || mode_ == 2) {
    if (count > 0) {
      sem_init(&wakeSem_, 0, 0);
      wakeSemInitialised_ = true;
    }
    for (int i = 0; i < count; ++i) threads_.emplace_back(&WorkerThreadPool::queueWorkerLoop, this, i);
    if (count > 0) dispatcher_ = std::thread(&WorkerThreadPool::dispatcherLoop, this, count);
    return;
  }
  for (int i = 0; i < count; ++i) threads_.emplace_back(&WorkerThreadPool::scanWorkerLoop, this, i);
}

WorkerThreadPool::~WorkerThreadPool() {
  stop_.store(true);
  shutdown();
  if (wakeSemInitialised_) sem_destroy(&wakeSem_);
  PoolTaskChunk* chunk = firstChunk_.next.load(std::memory_order_acquire);
  while (chunk != nullptr) {
    PoolTaskChunk* next = chunk->next.load(std::memory_order_acquire);
    delete chunk;
    chunk = next;
  }
}

void WorkerThreadPool::stop(bool join) {
  stop_.store(true);
  if (join) shutdown();
}

void WorkerThreadPool::shutdown() {
  const bool queueMode = mode_ == 1 || mode_ == 2;
  if (queueMode) {
    for (size_t i = 0; i < threads_.size(); ++i) readyQueue_.push({nullptr, nullptr});
  } else {
    signalWork();
  }
  for (std::thread& t : threads_) {
    if (!queueMode) signalWork();
    if (t.joinable()) t.join();
  }
  if (queueMode && dispatcher_.joinable()) {
    postWake();
    dispatcher_.join();
  }
}

// ---------------------------------------------------------------------------
// Slots

WorkerThreadPool::Cursor WorkerThreadPool::nextSlot(Cursor c) {
  const std::ptrdiff_t index = c.slot - c.chunk->slots;
  if (index + 1 < PoolTaskChunk::kSlots) return {c.slot + 1, c.chunk};
  PoolTaskChunk* next = c.chunk->next.load(std::memory_order_acquire);
  if (next == nullptr) next = c.chunk->ring;
  return {&next->slots[0], next};
}

bool WorkerThreadPool::claim(PoolTask* task, int threadIndex) {
  int32_t expected = 2;
  if (!task->state.compare_exchange_strong(expected, 3, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
    return false;
  }
  for (std::atomic<uint8_t>* dep : task->dependencies) {
    if (dep != nullptr && (dep->load(std::memory_order_acquire) & 1)) {
      task->state.store(2, std::memory_order_release);
      return false;
    }
  }
  task->dependencies.clear();
  if (task->ready != nullptr && !task->ready(threadIndex, task->param)) {
    task->state.store(2, std::memory_order_release);
    return false;
  }
  return true;
}

bool WorkerThreadPool::finish(PoolTask* task, int threadIndex) {
  const int result = task->run(threadIndex, task->param);
  tasksRun_.fetch_add(1, std::memory_order_relaxed);
  if (result & 1) {
    // The slot is free before anyone can see the task done: a batch whose
    // barrier has opened finds all its slots free again, so queueing the next
    // batch of the same size takes no new chunk. The slot may be taken the
    // moment it is free, hence the copies.
    std::atomic<uint8_t>* doneFlag = task->doneFlag;
    PoolBarrier* barrier = task->barrier;
    task->state.store(0, std::memory_order_release);
    if (doneFlag != nullptr) doneFlag->store(0, std::memory_order_release);
    if (barrier != nullptr) {
      std::lock_guard<std::mutex> lock(barrier->mutex);
      if (--barrier->count == 0) {
        barrier->cond.notify_all();
        barrier->flag.store(0, std::memory_order_release);
      }
    }
    return true;
  }
  task->state.store(2, std::memory_order_release);
  return false;
}

bool WorkerThreadPool::scanAndClaim(Cursor start, int threadIndex, Cursor* found,
                                    bool* restored) {
  Cursor c = start;
  do {
    if (c.slot->state.load(std::memory_order_acquire) == 2) {
      if (claim(c.slot, threadIndex)) {
        *found = c;
        return true;
      }
      // Either another scanner holds it or this one put it back: in the
      // second case a concurrent scan may have passed it over.
      *restored = true;
    }
    c = nextSlot(c);
  } while (c.slot != start.slot);
  return false;
}

// ---------------------------------------------------------------------------
// Submission

int WorkerThreadPool::submit(PoolTaskFunction run, void* param, PoolBarrier* barrier,
                             std::atomic<uint8_t>* doneFlag,
                             const std::vector<std::atomic<uint8_t>*>& dependencies,
                             PoolTaskFunction ready, bool wake) {
  if (threads_.empty()) {
    if (submit_.slot != &firstChunk_.slots[0]) runPending();
    bool blocked = false;
    for (std::atomic<uint8_t>* dep : dependencies) {
      if (dep != nullptr && (dep->load(std::memory_order_acquire) & 1)) blocked = true;
    }
    if (!blocked && (ready == nullptr || ready(0, param)) && (run(0, param) & 1)) {
      if (doneFlag != nullptr) doneFlag->store(0, std::memory_order_release);
      return 1;
    }
  }

  // Claim a free slot, appending a chunk when the whole ring is in use.
  Cursor c = submit_;
  for (;;) {
    int32_t expected = 0;
    if (c.slot->state.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
      break;
    }
    c = nextSlot(c);
    if (c.slot == submit_.slot) {
      std::lock_guard<std::mutex> lock(chunkMutex_);
      PoolTaskChunk* chunk = new PoolTaskChunk;
      chunk->ring = &firstChunk_;
      lastChunk_->next.store(chunk, std::memory_order_release);
      lastChunk_ = chunk;
      c = {&chunk->slots[0], chunk};
    }
  }

  if (barrier != nullptr) {
    std::lock_guard<std::mutex> lock(barrier->mutex);
    barrier->flag.store(1, std::memory_order_release);
    ++barrier->count;
  }
  PoolTask* task = c.slot;
  task->run = run;
  task->ready = ready;
  task->barrier = barrier;
  task->doneFlag = doneFlag;
  task->param = param;
  task->dependencies.assign(dependencies.begin(), dependencies.end());
  task->stalledPass = 0;
  task->state.store(2, std::memory_order_release);
  submit_ = nextSlot(submit_);

  // A scanning worker finds every queued task by itself once woken, so the
  // scanning modes are told of every submission; the queue modes only when
  // asked.
  if (mode_ == 1 || mode_ == 2) {
    if (wake) this->wake();
  } else {
    signalWork();
  }
  return 1;
}

void WorkerThreadPool::wake() {
  if (mode_ == 1 || mode_ == 2) {
    if (readyQueue_.size() == 0) postWake();
  } else {
    signalWork();
  }
}

void WorkerThreadPool::signalWork() {
  workEvents_.fetch_add(1, std::memory_order_seq_cst);
  if (workWaiters_.load(std::memory_order_seq_cst) > 0) {
    // Taking the mutex orders this with a waiter between its test of the
    // count and its wait.
    { std::lock_guard<std::mutex> lock(workMutex_); }
    workCond_.notify_all();
  }
}

void WorkerThreadPool::waitForWork(uint64_t seen) {
  std::unique_lock<std::mutex> lock(workMutex_);
  workWaiters_.fetch_add(1, std::memory_order_seq_cst);
  const auto moved = [this, seen] {
    return stop_.load() || workEvents_.load(std::memory_order_seq_cst) != seen;
  };
  if (mode_ == 3) {
    // Mode 3 still looks again after at most busySleepMs, woken early by work.
    workCond_.wait_for(lock, std::chrono::milliseconds(busySleepMs_), moved);
  } else {
    workCond_.wait(lock, moved);
  }
  workWaiters_.fetch_sub(1, std::memory_order_seq_cst);
}

// ---------------------------------------------------------------------------
// Pool without threads

int WorkerThreadPool::runPending() {
  // A task that did not finish is not tried again until some task has
  // finished since its run (the pass number tells this call's marks from
  // those of earlier calls).
  const uint64_t pass = ++runPendingPasses_;
  uint64_t finished = 0;
  Cursor c = first();
  for (;;) {
    Cursor start = c;
    bool ran = false;
    do {
      PoolTask* task = c.slot;
      if (task->state.load(std::memory_order_acquire) == 2) {
        const bool stale = task->stalledPass == pass && task->stalledAtFinished == finished;
        if (!stale && claim(task, 0)) {
          if (finish(task, 0)) {
            ++finished;  // its slot is free again: the next submit clears the marks
          } else {
            task->stalledPass = pass;
            task->stalledAtFinished = finished;
          }
          ran = true;
          break;  // look again from this same slot
        }
      }
      c = nextSlot(c);
    } while (c.slot != start.slot);
    if (!ran) break;
  }

  Cursor s = first();
  do {
    if (s.slot->state.load(std::memory_order_acquire) != 0) return 0;
    s = nextSlot(s);
  } while (s.slot != &firstChunk_.slots[0]);
  return 1;
}

// ---------------------------------------------------------------------------
// Worker loops

void WorkerThreadPool::postWake() {
  if (wakeSemInitialised_) sem_post(&wakeSem_);
}

void WorkerThreadPool::waitWakeAndAbsorb() {
  while (sem_wait(&wakeSem_) != 0 && errno == EINTR) {
  }
  int surplus = 0;
  sem_getvalue(&wakeSem_, &surplus);
  for (int i = 0; i < surplus; ++i) sem_trywait(&wakeSem_);
}

void WorkerThreadPool::nameThread(int index) const {
  if (name_.empty()) return;
  const std::string full = (name_ + std::to_string(index)).substr(0, 15);
  pthread_setname_np(pthread_self(), full.c_str());
}

void WorkerThreadPool::scanWorkerLoop(int index) {
  nameThread(index);
  Cursor start = first();
  while (!stop_.load()) {
    Cursor found;
    bool restored = false;
    if (!scanAndClaim(start, index, &found, &restored)) {
      if (restored) signalWork();
      // One idle worker at a time waits for work; the others queue on the
      // mutex and follow one by one as it finds tasks.
      std::unique_lock<std::mutex> idle(idleMutex_);
      bool got = false;
      while (!stop_.load()) {
        uint64_t seen = workEvents_.load(std::memory_order_seq_cst);
        restored = false;
        if (scanAndClaim(start, index, &found, &restored)) {
          got = true;
          break;
        }
        if (restored) {
          // Tell other scanners, and look again at once when anything else
          // happened meanwhile.
          const uint64_t before = workEvents_.fetch_add(1, std::memory_order_seq_cst);
          if (before != seen) continue;
          seen = before + 1;
        }
        if (mode_ == 4) {
          std::this_thread::yield();
        } else if (mode_ != 3 || busySleepMs_ >= 1) {
          waitForWork(seen);
        }
      }
      idle.unlock();
      if (!got) break;
    }
    if (stop_.load()) {
      // Stopped while claiming: the task stays queued and is dropped with the pool.
      found.slot->state.store(2, std::memory_order_release);
      break;
    }
    finish(found.slot, index);
    signalWork();
    start = nextSlot(found);
  }
}

void WorkerThreadPool::dispatcherLoop(int index) {
  while (!stop_.load()) {
    Cursor c = first();
    do {
      if (c.slot->state.load(std::memory_order_acquire) == 2 && claim(c.slot, index)) {
        readyQueue_.push({c.slot, c.chunk});
      }
      c = nextSlot(c);
    } while (c.slot != &firstChunk_.slots[0]);
    waitWakeAndAbsorb();
  }
}

void WorkerThreadPool::queueWorkerLoop(int index) {
  nameThread(index);
  while (!stop_.load()) {
    ReadyQueue::Entry entry = readyQueue_.pop();
    if (entry.first == nullptr || entry.second == nullptr) break;
    if (stop_.load()) break;
    finish(entry.first, index);
    if (readyQueue_.size() < static_cast<size_t>(mode_)) postWake();
  }
}

}  // namespace vvc
