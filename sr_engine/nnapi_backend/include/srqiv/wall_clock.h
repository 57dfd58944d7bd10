// Wall-clock milliseconds of the back ends' slot ages and update pauses, with
// a replacement for tests (null restores the system clock).
#pragma once

#include <cstdint>

namespace srqiv {

using ClockFn = uint64_t (*)();

uint64_t wall_clock_ms();
void set_wall_clock_for_testing(ClockFn clock);

}  // namespace srqiv
