// Memories over shared-memory descriptors: the substitute maps the region
// itself, so bytes the caller writes through its own mapping are the bytes an
// execution reads, with no copy on either side.
#include <sys/mman.h>

#include "objects.h"

using nnsub::counters;

extern "C" int ANeuralNetworksMemory_createFromFd(size_t size, int protect, int fd,
                                                  size_t offset, ANeuralNetworksMemory** memory) {
    if (!memory) return ANEURALNETWORKS_UNEXPECTED_NULL;
    *memory = nullptr;
    if (size == 0 || fd < 0 || (protect & ~(PROT_READ | PROT_WRITE)) != 0 || protect == 0) {
        return ANEURALNETWORKS_BAD_DATA;
    }
    if (nnsub::inject_failure("memory_create_from_fd")) return ANEURALNETWORKS_UNMAPPABLE;
    // Write-only is not a mapping x86 offers; writing implies reading here.
    const int prot = (protect & PROT_WRITE) ? PROT_READ | PROT_WRITE : PROT_READ;
    void* addr = mmap(nullptr, size, prot, MAP_SHARED, fd, off_t(offset));
    if (addr == MAP_FAILED) return ANEURALNETWORKS_UNMAPPABLE;
    *memory = new ANeuralNetworksMemory{addr, size, protect};
    ++counters().memories;
    return ANEURALNETWORKS_NO_ERROR;
}

extern "C" int ANeuralNetworksMemory_createFromAHardwareBuffer(const AHardwareBuffer*,
                                                               ANeuralNetworksMemory** memory) {
    // Hardware buffers do not exist on this machine.
    if (memory) *memory = nullptr;
    return ANEURALNETWORKS_BAD_DATA;
}

#ifndef NNSUB_OMIT_MEMORY_FREE
extern "C" void ANeuralNetworksMemory_free(ANeuralNetworksMemory* memory) {
    if (!memory) return;
    munmap(memory->addr, memory->size);
    delete memory;
    --counters().memories;
}
#endif
