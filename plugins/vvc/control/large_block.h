// Memory for the decoder's large buffers: sample planes with their motion
// fields, the module block and the picture-wide maps of reconstruction. They
// are written all over on first use, where a fault per 4 KiB page costs more
// than filling the page; where the system offers huge pages, such a block
// sits on them and takes a fault per 2 MiB instead (it also keeps reads
// spread over a picture within a few TLB entries).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>

namespace vvc {

// At least `size` bytes, 128-byte aligned; free with std::free. Blocks of
// 1 MiB and more are rounded up to whole 2 MiB pages and aligned to them.
void* largeBlockAlloc(size_t size);

// For standard containers of such maps.
template <class T>
struct LargeBlockAllocator {
  using value_type = T;
  LargeBlockAllocator() = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* p = largeBlockAlloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { std::free(p); }
  template <class U>
  bool operator==(const LargeBlockAllocator<U>&) const noexcept { return true; }
  template <class U>
  bool operator!=(const LargeBlockAllocator<U>&) const noexcept { return false; }
};

}  // namespace vvc
