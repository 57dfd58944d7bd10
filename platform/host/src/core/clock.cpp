// zt_getsteady_ms and zt_msleep over std::chrono, with a manual mode for tests
// and a sleep the host can cut short.
#include <orvia_host/zt_utils.h>
#include <orvia_platform/host_control.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvia::host {
namespace {

// The mutex guards the other three fields; now and step affect readings only while manual is true.
struct ManualClock {
    std::mutex mutex;
    bool manual = false;
    int64_t now = 0;
    int64_t step = 0;
};

ManualClock& manualClock() {
    // Never deleted, so a thread still running while statics are destroyed at exit can go on using
    // it.
    static ManualClock* c = new ManualClock;
    return *c;
}

// The sleeps of zt_msleep: how many have begun, and the host's wake calls.
struct Sleeps {
    std::mutex mutex;
    // Shared by both directions: hosts wait on it for begun to grow, sleepers for wakes to change.
    // Notifying therefore has to reach all waiters, and each one rechecks its own condition.
    std::condition_variable changed;
    uint64_t begun = 0;
    uint64_t wakes = 0;
};

Sleeps& sleeps() {
    static Sleeps* s = new Sleeps;
    return *s;
}

}  // namespace

uint64_t sleeps_begun() {
    Sleeps& s = sleeps();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.begun;
}

void wake_sleepers() {
    Sleeps& s = sleeps();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.wakes;
    s.changed.notify_all();
}

bool wait_for_sleep(uint64_t seen, int timeout_ms) {
    Sleeps& s = sleeps();
    std::unique_lock<std::mutex> lock(s.mutex);
    // A sleep begun before this call also counts if it came after `seen` was read, so read
    // sleeps_begun() before handing work to the worker.
    return s.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return s.begun > seen; });
}

void clock_set_manual(int64_t now_ms) {
    ManualClock& c = manualClock();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.manual = true;
    // The auto step is left as it was; only clock_set_real() resets it to 0.
    c.now = now_ms;
}

void clock_advance_ms(int64_t delta_ms) {
    ManualClock& c = manualClock();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.now += delta_ms;
}

void clock_set_auto_step_ms(int64_t step_ms) {
    ManualClock& c = manualClock();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.step = step_ms;
}

void clock_set_real() {
    ManualClock& c = manualClock();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.manual = false;
    c.step = 0;
}

}  // namespace orvia::host

extern "C" int64_t zt_getsteady_ms(void) {
    orvia::host::ManualClock& c = orvia::host::manualClock();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.manual) {
            int64_t now = c.now;
            // The step is added after the value is taken: from 100 with step 5, reads return 100,
            // then 105.
            c.now += c.step;
            return now;
        }
    }
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

extern "C" void zt_msleep(int milliseconds) {
    if (milliseconds <= 0) return;
    orvia::host::Sleeps& s = orvia::host::sleeps();
    std::unique_lock<std::mutex> lock(s.mutex);
    ++s.begun;
    s.changed.notify_all();
    // Read under the same lock that wait_for releases, so no wake can slip in between unnoticed.
    // Wakes made before this sleep do not shorten it.
    const uint64_t wakes = s.wakes;
    s.changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return s.wakes != wakes; });
}
