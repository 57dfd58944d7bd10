// The effect library's log callback is one per plug-in, while every filter
// instance's worker logs through it and installs its callback when it makes
// an effect: two streams play at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zel_log.h"

namespace log_threads_test {
namespace {

std::atomic<int> g_first{0};
std::atomic<int> g_second{0};
std::atomic<int> g_torn{0};

bool whole(const char* text, size_t length) {
    return length == std::strlen(text) && std::strstr(text, "[SorellZel]: (worker: ") == text &&
           std::strstr(text, "frame ") != nullptr;
}
int first(const char* text, size_t length) {
    if (!whole(text, length)) ++g_torn;
    ++g_first;
    return 0;
}
int second(const char* text, size_t length) {
    if (!whole(text, length)) ++g_torn;
    ++g_second;
    return 0;
}

// Two workers log while two others keep installing their callbacks, as two
// filter instances do when each makes its effect: every message reaches
// one of the installed callbacks, whole.
TEST(LogCallbackThreads, InstallingWhileOthersLogLosesNoMessage) {
    constexpr int kMessages = 2000;
    zel_SetLogCallback(first);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kMessages; ++i) ZEL_LOG("dir/worker", "frame %d of worker %d\n", i, w);
        });
    for (int s = 0; s < 2; ++s)
        threads.emplace_back([&, s] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kMessages; ++i) zel_SetLogCallback((i + s) % 2 ? first : second);
        });
    go = true;
    for (std::thread& t : threads) t.join();
    zel_ResetLogCallback();
    EXPECT_EQ(g_first + g_second, 2 * kMessages);
    EXPECT_EQ(g_torn.load(), 0);
}

}  // namespace
}  // namespace log_threads_test
