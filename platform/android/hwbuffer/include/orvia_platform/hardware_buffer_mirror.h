// The hook through which a GPU-side copy of a hardware buffer stays in step
// with the buffer's host memory. The EGL-image layer attaches a mirror when a
// buffer is bound to a texture; the buffer calls it at the lock points.
#pragma once

#include <android/hardware_buffer.h>

#include <cstdint>

namespace orvia::platform {

class HardwareBufferMirror {
 public:
  virtual ~HardwareBufferMirror() = default;
  // Called when the buffer is locked for CPU reading: bring the GPU's
  // pixels into `pixels` (rows of `desc.stride` pixels).
  virtual void to_cpu(const AHardwareBuffer_Desc& desc, uint8_t* pixels) = 0;
  // Called when the last lock ends after a CPU write lock: bring `pixels`
  // to the GPU.
  virtual void to_gpu(const AHardwareBuffer_Desc& desc, const uint8_t* pixels) = 0;
};

// Attaches (or, with null, detaches) the buffer's mirror. The caller keeps
// ownership and detaches before the mirror dies.
void hardware_buffer_set_mirror(AHardwareBuffer* buffer, HardwareBufferMirror* mirror);

// The buffer's host memory, for the first upload when a mirror is attached.
const uint8_t* hardware_buffer_pixels(const AHardwareBuffer* buffer);

// Bytes per pixel of a supported format, 0 for any other.
uint32_t hardware_buffer_bytes_per_pixel(uint32_t format);

}  // namespace orvia::platform
