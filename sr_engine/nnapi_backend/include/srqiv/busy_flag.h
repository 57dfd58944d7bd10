// A flag taken on one thread and released on another (the model lock: the
// frame thread takes it when it starts an update, the update thread releases
// it when it ends), so it cannot be a mutex owned by a thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace srqiv {

class BusyFlag {
public:
    bool try_take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (busy_) return false;
        busy_ = true;
        return true;
    }
    void take() {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [this] { return !busy_; });
        busy_ = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
        }
        freed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool busy_ = false;
};

}  // namespace srqiv
