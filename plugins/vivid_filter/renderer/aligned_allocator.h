// 64-byte aligned storage for the renderer's float vectors: the FFT reads its
// buffers with full-width vector loads.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace avs3renderer {

template <typename T, size_t Alignment>
struct AlignedAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = AlignedAllocator<U, Alignment>;
  };

  AlignedAllocator() = default;
  template <typename U>
  AlignedAllocator(const AlignedAllocator<U, Alignment>&) {}  // NOLINT: allocators convert

  T* allocate(size_t n) {
    void* p = nullptr;
    if (posix_memalign(&p, Alignment, n ? n * sizeof(T) : Alignment) != 0) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }

  template <typename U>
  bool operator==(const AlignedAllocator<U, Alignment>&) const { return true; }
  template <typename U>
  bool operator!=(const AlignedAllocator<U, Alignment>&) const { return false; }
};

using AlignedFloatVector = std::vector<float, AlignedAllocator<float, 64>>;

}  // namespace avs3renderer
