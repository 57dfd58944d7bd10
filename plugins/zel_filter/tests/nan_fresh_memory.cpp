// The program's operator new and delete, over malloc and free (so that the
// pairs stay matched whichever checker watches the heap), filling fresh blocks
// with 0xff while a NanFreshMemory is alive. They are compiled on their own
// and never inlined, so that a checker that takes over the program's
// allocator (valgrind with --soname-synonyms=somalloc=NONE) sees every call.
#include "nan_fresh_memory.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

bool g_fill = false;

void* allocate(std::size_t size) noexcept {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr && g_fill) std::memset(p, 0xff, size);
    return p;
}

void* allocateOrThrow(std::size_t size) {
    void* p = allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace zel_test {
NanFreshMemory::NanFreshMemory() { g_fill = true; }
NanFreshMemory::~NanFreshMemory() { g_fill = false; }
}  // namespace zel_test

#define NAN_FRESH_MEMORY_ENTRY __attribute__((noinline))
NAN_FRESH_MEMORY_ENTRY void* operator new(std::size_t size) { return allocateOrThrow(size); }
NAN_FRESH_MEMORY_ENTRY void* operator new[](std::size_t size) { return allocateOrThrow(size); }
NAN_FRESH_MEMORY_ENTRY void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
NAN_FRESH_MEMORY_ENTRY void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
NAN_FRESH_MEMORY_ENTRY void operator delete(void* p) noexcept { std::free(p); }
NAN_FRESH_MEMORY_ENTRY void operator delete[](void* p) noexcept { std::free(p); }
NAN_FRESH_MEMORY_ENTRY void operator delete(void* p, std::size_t) noexcept { std::free(p); }
NAN_FRESH_MEMORY_ENTRY void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
NAN_FRESH_MEMORY_ENTRY void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
NAN_FRESH_MEMORY_ENTRY void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
