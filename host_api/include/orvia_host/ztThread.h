// The host's named worker thread: while started it calls its function again
// and again.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class ztThread {
public:
    ztThread(std::function<int()> function, const std::string& name);
    // Stops the thread first.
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

    const std::string& getName() const { return name_; }

private:
    enum class State { Paused, Running, Stopping };

    void loop();
    bool onOwnThread() const;

    std::function<int()> function_;
    std::string name_;
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Paused;
    bool inCall_ = false;
    bool joining_ = false;  // a stop is waiting for the thread to end
    std::thread thread_;
};
