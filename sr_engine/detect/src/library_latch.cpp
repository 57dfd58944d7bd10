/*
 * Opens a library at most once with success and remembers that, so later calls return without
 * taking the lock.
 */
#include "srqiv/library_latch.h"

#include <dlfcn.h>

#include "srqiv/device_detection.h"
#include "srqiv/qiv_log.h"

namespace srqiv {

bool LibraryLatch::open() {
    if (opened_.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have opened it while this one waited for the lock.
    if (opened_.load(std::memory_order_relaxed)) return true;
    // The handle is kept open for the life of the process.
    if (dlopen(name_, RTLD_NOW) == nullptr) return false;
    opened_.store(true, std::memory_order_release);
    return true;
}

bool hiai_runtime_available() {
    static LibraryLatch hiai("libhiai.so");
    // Tested first, so other chips never attempt the dlopen.
    if (!is_kirin_soc()) return false;
    if (hiai.open()) return true;
    QIV_LOGE("libhiai.so not loaded.\n");
    return false;
}

}  // namespace srqiv
