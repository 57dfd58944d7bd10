// The host's named worker thread: while started it calls its function again
// and again.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class ztThread {
public:
    ztThread(std::function<int()> function, const std::string& name);
    // Stops the thread first. May be called from the function itself: the
    // object is gone at once, the running call finishes, no further call
    // starts, and the thread ends on its own.
    ~ztThread();

    ztThread(const ztThread&) = delete;
    ztThread& operator=(const ztThread&) = delete;

    // Creates the thread on first use (or after stop) and lets it call the
    // function again and again.
    void start();
    // Returns once the function is not running and keeps it from being called
    // until the next start. Called from the function itself it cannot wait for
    // the running call and returns at once.
    void pause();
    // Ends the thread: the running call finishes, no further call starts, and
    // the thread is joined (unless stop is called from the function itself).
    void stop();

    const std::string& getName() const;

private:
    // Everything the thread itself touches. The thread holds a share of it,
    // so it outlives the object when the object is destroyed from the
    // thread's own function.
    struct Shared;

    static void loop(std::shared_ptr<Shared> shared);
    bool onOwnThread() const;

    std::shared_ptr<Shared> shared_;
    std::thread thread_;  // guarded by the shared lock
};
