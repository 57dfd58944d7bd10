/*
 * Allocates through aligned_alloc in one of two ways: aligned to huge pages for big blocks where
 * the system offers them, at 128 bytes otherwise.
 */
#include "large_block.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vvc {

namespace {

constexpr size_t kAlignment = 128;
constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void* largeBlockAlloc(size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size >= kHugePage / 2 && size <= std::numeric_limits<size_t>::max() - kHugePage) {
    // aligned_alloc is given a multiple of its alignment, so 3 MiB becomes 4 MiB.
    const size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
    return p;
  }
#endif
  if (size > std::numeric_limits<size_t>::max() - kAlignment) return nullptr;
  const size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
  return std::aligned_alloc(kAlignment, rounded == 0 ? kAlignment : rounded);
}

}  // namespace vvc
