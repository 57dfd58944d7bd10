// A vendor library opened by name once it is present: a successful dlopen is
// kept for the life of the process, a failed one is tried again next time.
#pragma once

#include <atomic>
#include <mutex>

namespace srqiv {

class LibraryLatch {
public:
    explicit LibraryLatch(const char* name) : name_(name) {}
    LibraryLatch(const LibraryLatch&) = delete;
    LibraryLatch& operator=(const LibraryLatch&) = delete;

    // True when the library is (now) open.
    bool open();

private:
    const char* name_;
    std::mutex mutex_;
    std::atomic<bool> opened_{false};
};

// Whether the HiAI back end may be tried: the chip is a Kirin chip and the
// HiAI DDK ("libhiai.so") opens.
bool hiai_runtime_available();

}  // namespace srqiv
