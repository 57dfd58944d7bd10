// Shared memory the way the libraries reach it on a device: libandroid.so
// opened by name, ASharedMemory_create looked up in it, the descriptor mapped.
#include <android/sharedmem.h>
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace {

using CreateFn = int (*)(const char*, size_t);
using SizeFn = size_t (*)(int);

// Keeps the library open while functions from it are in use. The destructor's dlclose may unload
// the code, so pointers taken with get must not be called after the object is gone.
struct Libandroid {
    void* handle = dlopen("libandroid.so", RTLD_NOW | RTLD_LOCAL);
    ~Libandroid() {
        if (handle) dlclose(handle);
    }
    template <class F>
    F get(const char* name) {
        // Nothing checks this cast: F has to match the function's real signature. An unknown name
        // gives a null pointer.
        return reinterpret_cast<F>(dlsym(handle, name));
    }
};

}  // namespace

TEST(SharedMemory, FoundByNameMappedTwiceAndZeroFilled) {
    Libandroid lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto create = lib.get<CreateFn>("ASharedMemory_create");
    auto size_of = lib.get<SizeFn>("ASharedMemory_getSize");
    ASSERT_NE(create, nullptr);
    ASSERT_NE(size_of, nullptr);

    // That is 12305 bytes, and getSize must return exactly this, not the 16384 of the four pages a
    // mapping covers.
    const size_t size = 3 * 4096 + 17;  // not a page multiple
    int fd = create(nullptr, size);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(size_of(fd), size);

    auto* a = static_cast<unsigned char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    // This view is read-only, so the bytes it shows later can only have arrived through the shared
    // region.
    auto* b = static_cast<unsigned char*>(mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
    ASSERT_NE(a, MAP_FAILED);
    ASSERT_NE(b, MAP_FAILED);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(b[i], 0) << i;
    a[0] = 0x5A;
    a[size - 1] = 0xC3;
    EXPECT_EQ(b[0], 0x5A);  // one region, two views
    EXPECT_EQ(b[size - 1], 0xC3);
    munmap(a, size);
    munmap(b, size);
    close(fd);
}

TEST(SharedMemory, ZeroSizeIsRefusedAndLongNamesAreAccepted) {
    // The error is the return value itself, so errno is not looked at.
    EXPECT_EQ(ASharedMemory_create("x", 0), -EINVAL);
    // memfd_create refuses names over 249 bytes, so a 400-character name works only because it is
    // shortened first.
    int fd = ASharedMemory_create(std::string(400, 'n').c_str(), 64);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ASharedMemory_getSize(fd), 64u);
    close(fd);
    EXPECT_EQ(ASharedMemory_getSize(-1), 0u);
}
