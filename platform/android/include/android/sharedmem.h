// Anonymous shared memory, as libandroid provides it from API level 26.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// A new shared memory region of `size` bytes (zero-filled), named `name` for
// debugging (may be NULL). Returns a file descriptor that can be mapped and
// passed to other processes, -EINVAL when size is 0, or -1 with errno set.
int ASharedMemory_create(const char* name, size_t size);
// The region's size in bytes; 0 when fd is not a shared memory region.
size_t ASharedMemory_getSize(int fd);

#ifdef __cplusplus
}
#endif
