// The microsecond clock the library measures its stages with. Tests replace
// it to make the measured times whatever they need.
#pragma once

#include <cstdint>

namespace srlite {

int64_t now_us();

namespace testing {
// Null restores the real clock.
void set_clock(int64_t (*clock)());
}  // namespace testing

}  // namespace srlite
