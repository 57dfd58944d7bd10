// AHardwareBuffer over host memory. Rows carry a real stride (rounded up to a
// byte alignment), so code that assumes stride == width is caught here as it
// would be on a device. A GPU mirror, when attached, is brought into step at
// the lock points: GPU to CPU at a read lock, CPU to GPU when the last lock
// after a write lock ends.
#include <android/hardware_buffer.h>

#include <orvia_platform/hardware_buffer_control.h>
#include <orvia_platform/hardware_buffer_mirror.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>

struct AHardwareBuffer {
  AHardwareBuffer_Desc desc{};  // stride filled in
  uint8_t* pixels = nullptr;
  size_t byte_size = 0;
  std::atomic<int> refs{1};
  std::mutex mutex;
  int lock_count = 0;
  bool written = false;  // a write lock was taken since the last upload
  orvia::platform::HardwareBufferMirror* mirror = nullptr;
};

namespace {

constexpr size_t kDefaultRowAlignment = 64;
constexpr uint64_t kCpuReadMask = AHARDWAREBUFFER_USAGE_CPU_READ_MASK;
constexpr uint64_t kCpuWriteMask = AHARDWAREBUFFER_USAGE_CPU_WRITE_MASK;
constexpr uint32_t kMaxDimension = 16384;

std::atomic<size_t> g_row_alignment{kDefaultRowAlignment};
std::atomic<bool> g_fail_allocations{false};
std::atomic<bool> g_fail_locks{false};
std::atomic<int> g_live{0};

}  // namespace

namespace orvia::platform {

uint32_t hardware_buffer_bytes_per_pixel(uint32_t format) {
  switch (format) {
    case AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM:
    case AHARDWAREBUFFER_FORMAT_R8G8B8X8_UNORM:
      return 4;
    case AHARDWAREBUFFER_FORMAT_R8G8B8_UNORM:
      return 3;
    case AHARDWAREBUFFER_FORMAT_R5G6B5_UNORM:
      return 2;
    case AHARDWAREBUFFER_FORMAT_R16G16B16A16_FLOAT:
      return 8;
    case AHARDWAREBUFFER_FORMAT_R8_UNORM:
      return 1;
    default:
      return 0;
  }
}

void hardware_buffer_set_row_alignment(size_t bytes) {
  g_row_alignment = bytes == 0 ? kDefaultRowAlignment : bytes;
}
void hardware_buffer_fail_allocations(bool fail) { g_fail_allocations = fail; }
void hardware_buffer_fail_locks(bool fail) { g_fail_locks = fail; }
int hardware_buffer_live_count() { return g_live.load(); }

void hardware_buffer_set_mirror(AHardwareBuffer* buffer, HardwareBufferMirror* mirror) {
  if (buffer == nullptr) return;
  std::lock_guard<std::mutex> lock(buffer->mutex);
  buffer->mirror = mirror;
}

const uint8_t* hardware_buffer_pixels(const AHardwareBuffer* buffer) {
  return buffer == nullptr ? nullptr : buffer->pixels;
}

}  // namespace orvia::platform

using orvia::platform::hardware_buffer_bytes_per_pixel;

extern "C" int AHardwareBuffer_allocate(const AHardwareBuffer_Desc* desc,
                                        AHardwareBuffer** outBuffer) {
  if (desc == nullptr || outBuffer == nullptr) return -EINVAL;
  *outBuffer = nullptr;
  const uint32_t bpp = hardware_buffer_bytes_per_pixel(desc->format);
  if (bpp == 0 || desc->width == 0 || desc->height == 0 || desc->layers != 1 ||
      desc->width > kMaxDimension || desc->height > kMaxDimension) {
    return -EINVAL;
  }
  if (g_fail_allocations) return -ENOMEM;

  // The stride in pixels is the smallest multiple of the width whose row is
  // a multiple of the row alignment.
  const size_t alignment = g_row_alignment.load();
  const size_t pixel_step = std::lcm(alignment, size_t{bpp}) / bpp;
  const size_t stride = (desc->width + pixel_step - 1) / pixel_step * pixel_step;
  if (stride > UINT32_MAX) return -EINVAL;
  const size_t bytes = stride * desc->height * bpp;

  auto* buffer = new AHardwareBuffer;
  buffer->pixels = static_cast<uint8_t*>(std::calloc(bytes, 1));
  if (buffer->pixels == nullptr) {
    delete buffer;
    return -ENOMEM;
  }
  buffer->desc = *desc;
  buffer->desc.stride = static_cast<uint32_t>(stride);
  buffer->desc.rfu0 = 0;
  buffer->desc.rfu1 = 0;
  buffer->byte_size = bytes;
  ++g_live;
  *outBuffer = buffer;
  return 0;
}

extern "C" void AHardwareBuffer_acquire(AHardwareBuffer* buffer) {
  if (buffer != nullptr) buffer->refs.fetch_add(1, std::memory_order_relaxed);
}

extern "C" void AHardwareBuffer_release(AHardwareBuffer* buffer) {
  if (buffer == nullptr) return;
  if (buffer->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::free(buffer->pixels);
  delete buffer;
  --g_live;
}

extern "C" void AHardwareBuffer_describe(const AHardwareBuffer* buffer,
                                         AHardwareBuffer_Desc* outDesc) {
  if (buffer != nullptr && outDesc != nullptr) *outDesc = buffer->desc;
}

extern "C" int AHardwareBuffer_lock(AHardwareBuffer* buffer, uint64_t usage, int32_t fence,
                                    const ARect* rect, void** outVirtualAddress) {
  if (buffer == nullptr || outVirtualAddress == nullptr) return -EINVAL;
  *outVirtualAddress = nullptr;
  // Only CPU usage may be asked for, and only what the buffer was made for.
  const uint64_t read = usage & kCpuReadMask;
  const uint64_t write = usage & kCpuWriteMask;
  if ((usage & ~(kCpuReadMask | kCpuWriteMask)) != 0 || (read == 0 && write == 0) ||
      (read != 0 && (buffer->desc.usage & kCpuReadMask) == 0) ||
      (write != 0 && (buffer->desc.usage & kCpuWriteMask) == 0)) {
    return -EINVAL;
  }
  // Host memory has no pending GPU work to wait for: only "no fence" is valid.
  if (fence != -1) return -EINVAL;
  if (rect != nullptr &&
      (rect->left < 0 || rect->top < 0 || rect->left > rect->right || rect->top > rect->bottom ||
       static_cast<uint32_t>(rect->right) > buffer->desc.width ||
       static_cast<uint32_t>(rect->bottom) > buffer->desc.height)) {
    return -EINVAL;
  }
  if (g_fail_locks) return -EINVAL;

  std::lock_guard<std::mutex> lock(buffer->mutex);
  if (read != 0 && buffer->mirror != nullptr && !buffer->written) {
    buffer->mirror->to_cpu(buffer->desc, buffer->pixels);
  }
  if (write != 0) buffer->written = true;
  ++buffer->lock_count;
  // As on a device, the address is that of the whole buffer whatever the rect.
  *outVirtualAddress = buffer->pixels;
  return 0;
}

extern "C" int AHardwareBuffer_unlock(AHardwareBuffer* buffer, int32_t* fence) {
  if (buffer == nullptr) return -EINVAL;
  std::lock_guard<std::mutex> lock(buffer->mutex);
  if (buffer->lock_count == 0) return -EINVAL;
  if (--buffer->lock_count == 0 && buffer->written) {
    if (buffer->mirror != nullptr) buffer->mirror->to_gpu(buffer->desc, buffer->pixels);
    buffer->written = false;
  }
  if (fence != nullptr) *fence = -1;  // the CPU work is complete
  return 0;
}
