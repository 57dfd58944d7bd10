// The frame road's working buffers, allocated without throwing: a device out
// of memory fails one frame (code 14), never the process. Tests can make the
// allocation of one kind of buffer fail.
#pragma once

#include <cstddef>
#include <new>

namespace srqiv {

enum class ExtBuffer {
    kModelInput,   // the byte model input kept across frames
    kFrameBytes,   // the byte input of a frame that starts a build
    kHalfFloats,   // the half-float copy handed to an update
    kGradients,    // the low-frequency map's gradient energies
};

// Whether an allocation of this kind is to fail; null (the default) fails none.
using BufferFailureFn = bool (*)(ExtBuffer buffer);
void set_buffer_failure_for_testing(BufferFailureFn fails);
bool buffer_fails_for_testing(ExtBuffer buffer);

// n elements of T, or null when out of memory.
template <typename T>
T* allocate_buffer(ExtBuffer buffer, size_t n) {
    if (buffer_fails_for_testing(buffer)) return nullptr;
    return new (std::nothrow) T[n];
}

}  // namespace srqiv
