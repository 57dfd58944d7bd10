#include "nnapi_data.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log.h"
#include "nnapi_binding.h"
#include "sdk_level.h"

namespace QIV {
namespace {

using SharedMemoryCreate = int (*)(const char*, size_t);

// libandroid stays open, and its function stays looked up, for the life of
// the process.
SharedMemoryCreate shared_memory_create() {
    static void* handle = [] {
        void* h = dlopen("libandroid.so", RTLD_LAZY);
        if (!h) QIV_LOGE("unable to load library %s", "libandroid.so");
        return h;
    }();
    static SharedMemoryCreate fn =
        handle ? reinterpret_cast<SharedMemoryCreate>(dlsym(handle, "ASharedMemory_create"))
               : nullptr;
    return fn;
}

// The ashmem driver's size request.
constexpr unsigned long kAshmemSetSize = 0x40087703;

}  // namespace

int create_shared_memory(size_t size) {
    const char* name = nullptr;  // regions are never named
    if (sdk_level() >= 26) {
        SharedMemoryCreate create = shared_memory_create();
        if (!create) {
            QIV_LOGE("fail to locate ASharedMemory_create() from loading libandroid.so");
        } else {
            const int fd = create(name, size);
            if (fd >= 0) return fd;
            QIV_LOGE("fail to ASharedMemory_create %s with size %zu, errno:%s", "(null)", size,
                     std::strerror(errno));
        }
    }
    // The driver's absolute path: a path relative to the working directory
    // would let whoever controls that directory choose the file.
    const int fd = open("/dev/ashmem", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        QIV_LOGE("fail to open shared memory:%s, %s", "(null)", std::strerror(errno));
        return fd;
    }
    if (ioctl(fd, kAshmemSetSize, size) < 0) {
        QIV_LOGE("fail to set shared memory:%s, size %zu, %s", "(null)", size,
                 std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

std::shared_ptr<NNAPIData> create_nnapi_data(size_t size, bool readable, bool writable) {
    std::shared_ptr<NNAPIData> block(new NNAPIData);
    block->size = size;
    const int fd = create_shared_memory(size);
    bool good;
    if (fd < 0) {
        QIV_LOGE("Fail to allocate NNAPIData, use malloc instead.");
        block->heap = std::malloc(size ? size : 1);
        block->addr = block->heap;
        good = block->heap != nullptr;
    } else {
        block->fd = fd;
        void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        block->addr = addr == MAP_FAILED ? nullptr : addr;
        const int protect = (readable ? PROT_READ : 0) | (writable ? PROT_WRITE : 0);
        if (block->addr) {
            nnapi.ANeuralNetworksMemory_createFromFd(size, protect, fd, 0, &block->memory);
        }
        good = block->addr && block->memory;
    }
    if (!good) {
        QIV_LOGE("Fail to map shmem or NNMem.");
        return nullptr;  // the block's destructor releases what was made
    }
    return block;
}

NNAPIData::~NNAPIData() {
    if (memory) {
        nnapi.ANeuralNetworksMemory_free(memory);
        memory = nullptr;
    }
    if (addr && addr != heap) munmap(addr, size);
    // The descriptor is closed whether or not the mapping was made.
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    if (heap) {
        std::free(heap);
        heap = nullptr;
    }
    addr = nullptr;
    size = 0;
}

}  // namespace QIV
