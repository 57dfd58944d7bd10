// Test controls of the host hardware-buffer substitute.
#pragma once

#include <cstddef>

namespace orvia::platform {

// Rows of new buffers start on multiples of this many bytes (default 64), so
// the stride in pixels differs from the width whenever the width's row is not
// already a multiple of it. 0 restores the default.
void hardware_buffer_set_row_alignment(size_t bytes);

// While set, AHardwareBuffer_allocate fails with -ENOMEM / AHardwareBuffer_lock
// with -EINVAL.
void hardware_buffer_fail_allocations(bool fail);
void hardware_buffer_fail_locks(bool fail);

// Number of buffers allocated and not yet released for good.
int hardware_buffer_live_count();

}  // namespace orvia::platform
