// Test hooks: faults the library cannot otherwise be driven into on a
// healthy machine.
#pragma once

namespace srlite::testing {

// The n-th framebuffer made from now on (1 = the next) is reported
// incomplete, as a driver that rejects it would; 0 turns this off.
void reject_framebuffer_at(int n);

// The next n resize threads fail to start, as when the process is out of
// threads.
void fail_thread_starts(int n);

}  // namespace srlite::testing
