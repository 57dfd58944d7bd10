/*
 * Reads the time in microseconds from the function that set_clock stored in g_clock, or from
 * std::chrono::steady_clock while that pointer is null, as it is at first.
 */
#include "clock.h"

#include <atomic>
#include <chrono>

namespace srlite {
namespace {
std::atomic<int64_t (*)()> g_clock{nullptr};
}

int64_t now_us() {
  if (auto c = g_clock.load(std::memory_order_relaxed)) return c();
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace testing {
void set_clock(int64_t (*clock)()) { g_clock.store(clock); }
}  // namespace testing

}  // namespace srlite
