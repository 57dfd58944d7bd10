// The controllable machine the test builds of libsrlite link in place of the
// real one (see src/machine.h).
#pragma once

#include <cstdint>

namespace srlite::testing {

// The clock: null restores the real one.
void set_clock(int64_t (*clock)());

// The n-th framebuffer made from now on (1 = the next) is reported
// incomplete, as a driver that rejects it would; 0 turns this off.
void reject_framebuffer_at(int n);

// The next n resize threads fail to start, as when the process is out of
// threads.
void fail_thread_starts(int n);

// The n-th pixel buffer mapping from now on (1 = the next) fails, as a
// driver that cannot map it; 0 turns this off.
void fail_buffer_map_at(int n);

}  // namespace srlite::testing
