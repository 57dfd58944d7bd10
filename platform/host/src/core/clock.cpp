// zt_getsteady_ms and zt_msleep over std::chrono, with a manual mode for tests.
#include <orvia_host/zt_utils.h>
#include <orvia_platform/host_control.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace orvia::host {
namespace {

struct ManualClock {
    std::mutex mutex;
    bool manual = false;
    int64_t now = 0;
    int64_t step = 0;
};

ManualClock& manualClock() {
    static ManualClock* c = new ManualClock;
    return *c;
}

}  // namespace

void clock_set_manual(int64_t now_ms) {
    ManualClock& c = manualClock();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.manual = true;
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
            c.now += c.step;
            return now;
        }
    }
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

extern "C" void zt_msleep(int milliseconds) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
