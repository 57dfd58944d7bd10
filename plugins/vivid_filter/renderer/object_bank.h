// A fixed set of slots that a control thread fills (optionally on an insertion
// thread of its own) while the audio path reads them without a lock: a slot's
// state is published with release order after its object is stored, so a reader
// that acquires "ready" sees the whole object.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace avs3renderer {

template <typename T>
class LockFreeThreadSafeObjectBank {
 public:
  enum State : int { kEmpty = 0, kConstructing = 1, kReady = 2 };

  struct Entry {
    std::shared_ptr<T> object;
    std::atomic<int> state{kEmpty};
    // Set by the control thread when the slot is handed out: the audio path
    // asks this instead of free_ids, which insertions change under it.
    std::atomic<bool> issued{false};
  };

  explicit LockFreeThreadSafeObjectBank(size_t capacity)
      : entries(capacity), threads(capacity), mutexes(capacity), conditions(capacity) {
    for (size_t i = 0; i < capacity; ++i) free_ids.insert(static_cast<int>(i));
  }

  ~LockFreeThreadSafeObjectBank() {
    for (size_t i = 0; i < threads.size(); ++i) {
      if (threads[i].joinable()) {
        conditions[i].notify_all();
        threads[i].join();
      }
    }
  }

  LockFreeThreadSafeObjectBank(const LockFreeThreadSafeObjectBank&) = delete;
  LockFreeThreadSafeObjectBank& operator=(const LockFreeThreadSafeObjectBank&) = delete;

  // The lowest free slot, filled on the calling thread; -1 when none is left.
  template <typename... Args>
  int Insert(Args... args) {
    if (free_ids.empty()) return -1;
    const int id = *free_ids.begin();
    joinSlot(id);
    entries[static_cast<size_t>(id)].issued.store(true, std::memory_order_release);
    InsertEntry(id, args...);
    free_ids.erase(id);
    return id;
  }

  // The lowest free slot, filled on a new thread; returns at once.
  template <typename... Args>
  int InsertAsync(Args... args) {
    if (free_ids.empty()) return -1;
    const int id = *free_ids.begin();
    joinSlot(id);
    entries[static_cast<size_t>(id)].issued.store(true, std::memory_order_release);
    try {
      threads[static_cast<size_t>(id)] = std::thread([this, id, args...] { InsertEntry(id, args...); });
    } catch (const std::system_error& e) {
      entries[static_cast<size_t>(id)].issued.store(false, std::memory_order_release);
      throw std::system_error(e.code(), "thread constructor failed");
    }
    free_ids.erase(id);
    return id;
  }

  template <typename... Args>
  void InsertEntry(int id, Args... args) {
    Entry& e = entries[static_cast<size_t>(id)];
    e.state.store(kConstructing, std::memory_order_release);
    e.object = std::make_shared<T>(args...);
    e.state.store(kReady, std::memory_order_release);
  }

  // Whether the id has not been handed out yet; safe on any thread (an index
  // outside the bank counts as free).
  bool IsFree(int id) const {
    if (id < 0 || static_cast<size_t>(id) >= entries.size()) return true;
    return !entries[static_cast<size_t>(id)].issued.load(std::memory_order_acquire);
  }
  // kEmpty for an index outside the bank.
  int StateOf(int id) const {
    if (id < 0 || static_cast<size_t>(id) >= entries.size()) return kEmpty;
    return entries[static_cast<size_t>(id)].state.load(std::memory_order_acquire);
  }
  // The object of a ready slot, null otherwise.
  std::shared_ptr<T> Get(int id) const {
    if (StateOf(id) != kReady) return nullptr;
    return entries[static_cast<size_t>(id)].object;
  }
  size_t Capacity() const { return entries.size(); }

  std::vector<Entry> entries;
  std::vector<std::thread> threads;
  std::vector<std::mutex> mutexes;
  std::vector<std::condition_variable> conditions;
  std::set<int> free_ids;  // ordered: the lowest free index comes first

 private:
  void joinSlot(int id) {
    if (threads[static_cast<size_t>(id)].joinable()) threads[static_cast<size_t>(id)].join();
  }
};

}  // namespace avs3renderer
