/*
 * Provides ASharedMemory regions as memfd files, whose file size serves as the region's size.
 */
#include <android/sharedmem.h>

#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {
// The kernel keeps at most 249 bytes of a memfd name; ashmem kept 255.
constexpr size_t kMaxName = 249;
}

extern "C" int ASharedMemory_create(const char* name, size_t size) {
    // A zero size is reported in the return value itself, whereas the failures below return -1 and
    // leave the reason in errno.
    if (size == 0) return -EINVAL;
    std::string n = name ? name : "";
    if (n.size() > kMaxName) n.resize(kMaxName);
    int fd = memfd_create(n.c_str(), MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // close may overwrite errno, so the ftruncate error is kept across it.
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

extern "C" size_t ASharedMemory_getSize(int fd) {
    struct stat st;
    // Descriptors that are not regular files, such as pipes, give 0 just as a bad descriptor does.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<size_t>(st.st_size);
}
