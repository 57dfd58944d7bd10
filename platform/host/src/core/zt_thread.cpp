// ztThread over std::thread. One mutex guards the state; the function runs
// outside it, with `inCall_` telling pause whether a call is under way.
#include <orvia_host/ztThread.h>

#include <pthread.h>

ztThread::ztThread(std::function<int()> function, const std::string& name)
    : function_(std::move(function)), name_(name) {}

ztThread::~ztThread() {
    stop();
    // Destroyed from its own function: the thread cannot join itself.
    if (thread_.joinable()) thread_.detach();
}

bool ztThread::onOwnThread() const { return thread_.get_id() == std::this_thread::get_id(); }

void ztThread::start() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ == State::Stopping) return;  // a concurrent stop wins
    state_ = State::Running;
    if (!thread_.joinable()) {
        thread_ = std::thread(&ztThread::loop, this);
    }
    changed_.notify_all();
}

void ztThread::pause() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ == State::Running) state_ = State::Paused;
    if (onOwnThread()) return;
    changed_.wait(lock, [this] { return !inCall_; });
}

void ztThread::stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable()) {
        // Another caller may be joining: return only once the thread is gone.
        changed_.wait(lock, [this] { return !joining_; });
        return;
    }
    state_ = State::Stopping;
    changed_.notify_all();
    if (onOwnThread()) return;
    joining_ = true;
    std::thread finished = std::move(thread_);
    lock.unlock();
    finished.join();
    lock.lock();
    joining_ = false;
    state_ = State::Paused;
    changed_.notify_all();
}

void ztThread::loop() {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return state_ != State::Paused; });
        if (state_ == State::Stopping) break;
        inCall_ = true;
        lock.unlock();
        function_();
        lock.lock();
        inCall_ = false;
        changed_.notify_all();
    }
}
