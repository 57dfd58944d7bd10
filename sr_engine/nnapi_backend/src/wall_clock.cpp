/*
 * Gives the time in milliseconds since the system clock's epoch, or whatever an injected clock
 * function returns, held in an atomic so that other threads may read while it is swapped.
 */
#include "srqiv/wall_clock.h"

#include <atomic>
#include <chrono>

namespace srqiv {
namespace {

std::atomic<ClockFn> g_clock{nullptr};

}  // namespace

uint64_t wall_clock_ms() {
    if (ClockFn clock = g_clock.load(std::memory_order_acquire)) return clock();
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count()) / 1000u;
}

void set_wall_clock_for_testing(ClockFn clock) { g_clock.store(clock, std::memory_order_release); }

}  // namespace srqiv
