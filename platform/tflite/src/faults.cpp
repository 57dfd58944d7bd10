/*
 * Holds one plan per step, behind a single mutex, that tells pass() how long to sleep and whether
 * to fail.
 */
#include "orvia_platform/tflite_faults.h"

#include <array>
#include <chrono>
#include <mutex>
#include <thread>

namespace orvia::tflite_faults {
namespace {

struct Plan {
  int skip = 0;
  int count = 0;  // < 0: always
  int delay_ms = 0;
};

// kInvoke must stay the highest Step, or a later one would index past the array.
constexpr size_t kSteps = static_cast<size_t>(Step::kInvoke) + 1;

std::mutex& lock() {
  static std::mutex m;
  return m;
}

std::array<Plan, kSteps>& plans() {
  static std::array<Plan, kSteps> p;
  return p;
}

}  // namespace

void fail(Step step, int count, int skip) {
  std::lock_guard<std::mutex> g(lock());
  Plan& p = plans()[static_cast<size_t>(step)];
  p.count = count;
  p.skip = skip;
}

void delay(Step step, int milliseconds) {
  std::lock_guard<std::mutex> g(lock());
  plans()[static_cast<size_t>(step)].delay_ms = milliseconds;
}

void reset() {
  std::lock_guard<std::mutex> g(lock());
  plans().fill(Plan{});
}

// Uses up skip first, then count: fail(step, 2, 1) gives true, false, false, then true. A negative
// count is not decremented, so it fails until changed.
bool pass(Step step) {
  int delay_ms;
  bool failing = false;
  {
    std::lock_guard<std::mutex> g(lock());
    Plan& p = plans()[static_cast<size_t>(step)];
    delay_ms = p.delay_ms;
    if (p.skip > 0) {
      --p.skip;
    } else if (p.count != 0) {
      failing = true;
      if (p.count > 0) --p.count;
    }
  }
  // Sleeps with the lock released, so other threads are not held up.
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  return !failing;
}

}  // namespace orvia::tflite_faults
