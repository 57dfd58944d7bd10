// ztThread over std::thread. One mutex guards the state; the function runs
// outside it, with `inCall` telling pause whether a call is under way. The
// function, the lock and the state live in a block the thread shares, so a
// ztThread destroyed from its own function leaves the thread something valid
// to finish with.
#include <orvia_host/ztThread.h>

#include <pthread.h>

#include <condition_variable>
#include <mutex>

struct ztThread::Shared {
    enum class State { Paused, Running, Stopping };

    Shared(std::function<int()> f, const std::string& n) : function(std::move(f)), name(n) {}

    const std::function<int()> function;
    const std::string name;
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::Paused;
    bool inCall = false;
    bool joining = false;  // a stop is waiting for the thread to end
    // The running thread's id, from its creation until a stop has joined it.
    // It stays here while a stop joins (the std::thread has left the object
    // by then), so the thread still knows itself when its function calls
    // pause, stop or the destructor during that join.
    std::thread::id worker;
};

ztThread::ztThread(std::function<int()> function, const std::string& name)
    : shared_(std::make_shared<Shared>(std::move(function), name)) {}

ztThread::~ztThread() {
    stop();
    // Destroyed from its own function: the thread cannot join itself. stop has
    // told it to end; it does so once the running call returns, on its own
    // share of the state.
    if (thread_.joinable()) thread_.detach();
}

const std::string& ztThread::getName() const { return shared_->name; }

bool ztThread::onOwnThread() const { return shared_->worker == std::this_thread::get_id(); }

void ztThread::start() {
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.state == Shared::State::Stopping) return;  // a concurrent stop wins
    s.state = Shared::State::Running;
    if (!thread_.joinable()) {
        thread_ = std::thread(&ztThread::loop, shared_);
        s.worker = thread_.get_id();
    }
    s.changed.notify_all();
}

void ztThread::pause() {
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.state == Shared::State::Running) s.state = Shared::State::Paused;
    if (onOwnThread()) return;
    s.changed.wait(lock, [&s] { return !s.inCall; });
}

void ztThread::stop() {
    // The function may destroy the object while this call joins its thread:
    // from here on only this share of the state is touched.
    const std::shared_ptr<Shared> keep = shared_;
    Shared& s = *keep;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (onOwnThread()) {
        // The thread cannot join itself, nor wait for a stop that joins it:
        // no further call starts, and the thread ends once this one returns.
        s.state = Shared::State::Stopping;
        s.changed.notify_all();
        return;
    }
    if (!thread_.joinable()) {
        // Another caller may be joining: return only once the thread is gone.
        s.changed.wait(lock, [&s] { return !s.joining; });
        return;
    }
    s.state = Shared::State::Stopping;
    s.changed.notify_all();
    s.joining = true;
    std::thread finished = std::move(thread_);
    lock.unlock();
    finished.join();
    lock.lock();
    s.joining = false;
    s.worker = std::thread::id();
    s.state = Shared::State::Paused;
    s.changed.notify_all();
}

void ztThread::loop(std::shared_ptr<Shared> shared) {
    Shared& s = *shared;
    pthread_setname_np(pthread_self(), s.name.substr(0, 15).c_str());
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.changed.wait(lock, [&s] { return s.state != Shared::State::Paused; });
        if (s.state == Shared::State::Stopping) break;
        s.inCall = true;
        lock.unlock();
        s.function();
        lock.lock();
        s.inCall = false;
        s.changed.notify_all();
    }
}
