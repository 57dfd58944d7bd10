#include <orvia_host/ztThread.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A function that takes a few milliseconds per call and tells whether a call
// is under way.
struct SlowFunction {
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> overlap{false};

    int operator()() {
        if (inside.exchange(true)) overlap = true;
        std::this_thread::sleep_for(2ms);
        ++calls;
        inside = false;
        return 0;
    }
};

// Waits for something the worker must bring about. A busy machine may take
// its time, so the bound is far beyond any wait that can happen (the test's
// own time-out comes first); it only turns a hang into a failure.
bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(ztThread, StartCallsTheFunctionAgainAndAgain) {
    SlowFunction f;
    ztThread t([&] { return f(); }, "worker");
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f.calls.load(), 0) << "nothing runs before start";
    t.start();
    EXPECT_TRUE(waitFor([&] { return f.calls >= 5; }));
    t.stop();
    EXPECT_FALSE(f.overlap);
}

TEST(ztThread, PauseReturnsOnlyWhenTheFunctionIsNotRunning) {
    SlowFunction f;
    ztThread t([&] { return f(); }, "worker");
    t.start();
    for (int round = 0; round < 50; ++round) {
        ASSERT_TRUE(waitFor([&] { return f.calls > 0; }));
        t.pause();
        EXPECT_FALSE(f.inside) << "round " << round;
        int calls = f.calls;
        std::this_thread::sleep_for(round == 0 ? 20ms : 1ms);
        EXPECT_EQ(f.calls.load(), calls) << "no call while paused, round " << round;
        t.start();
    }
    t.stop();
}

TEST(ztThread, PauseBeforeStartAndTwiceIsHarmless) {
    SlowFunction f;
    ztThread t([&] { return f(); }, "worker");
    t.pause();
    t.start();
    ASSERT_TRUE(waitFor([&] { return f.calls > 0; }));
    t.pause();
    t.pause();
    EXPECT_FALSE(f.inside);
    t.stop();
}

TEST(ztThread, StopEndsTheThreadAndStartMakesANewOne) {
    // The kernel's thread ids: std::thread::id is the thread's descriptor,
    // which the C library hands to the next thread once one is joined, so two
    // threads in turn often share it. Linux gives thread ids in sequence, so a
    // new thread's differs from one that ended a moment before.
    SlowFunction f;
    std::atomic<pid_t> lastThread{0};
    ztThread t(
        [&] {
            lastThread = gettid();
            return f();
        },
        "worker");
    t.start();
    ASSERT_TRUE(waitFor([&] { return f.calls > 0; }));
    t.stop();
    EXPECT_FALSE(f.inside);
    int calls = f.calls;
    const pid_t first = lastThread;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(f.calls.load(), calls) << "no call after stop";

    t.start();
    ASSERT_TRUE(waitFor([&] { return f.calls > calls; }));
    t.stop();
    const pid_t second = lastThread;
    EXPECT_NE(first, 0);
    EXPECT_NE(first, gettid()) << "the function ran on the caller's thread";
    EXPECT_NE(second, gettid()) << "the function ran on the caller's thread";
    EXPECT_NE(second, first) << "start after stop must run the function on a new thread";
}

TEST(ztThread, ConcurrentStopsBothReturnAfterTheThreadEnded) {
    SlowFunction f;
    ztThread t([&] { return f(); }, "worker");
    t.start();
    ASSERT_TRUE(waitFor([&] { return f.calls > 0; }));
    std::atomic<int> stillRunningAfterStop{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 4; ++i)
        stoppers.emplace_back([&] {
            t.stop();
            int calls = f.calls;
            std::this_thread::sleep_for(5ms);
            if (f.inside || f.calls != calls) ++stillRunningAfterStop;
        });
    for (auto& s : stoppers) s.join();
    EXPECT_EQ(stillRunningAfterStop.load(), 0);
}

TEST(ztThread, DestructionStopsARunningThread) {
    SlowFunction f;
    {
        ztThread t([&] { return f(); }, "worker");
        t.start();
        ASSERT_TRUE(waitFor([&] { return f.calls > 0; }));
    }
    int calls = f.calls;
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f.calls.load(), calls);
    EXPECT_FALSE(f.inside);
}

TEST(ztThread, PauseAndStopFromTheFunctionItselfDoNotDeadlock) {
    std::atomic<int> calls{0};
    ztThread* self = nullptr;
    ztThread t(
        [&] {
            if (++calls == 3) self->pause();
            return 0;
        },
        "self-pausing");
    self = &t;
    t.start();
    ASSERT_TRUE(waitFor([&] { return calls >= 3; }));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls.load(), 3) << "the thread paused itself";

    std::atomic<int> stopCalls{0};
    ztThread* stopper = nullptr;
    ztThread s(
        [&] {
            ++stopCalls;
            stopper->stop();
            return 0;
        },
        "self-stopping");
    stopper = &s;
    s.start();
    ASSERT_TRUE(waitFor([&] { return stopCalls >= 1; }));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(stopCalls.load(), 1);
}

// What a thread that deletes its own ztThread leaves behind, seen from outside.
struct SelfDeletion {
    std::mutex mutex;
    std::condition_variable changed;
    bool deleteReturned = false;    // the function got past `delete`
    bool functionGone = false;      // the function object was destroyed
    bool goneInsideDelete = false;  // ... while the function was still running
};

// Held only by the function object: its destruction is the function's.
struct FunctionLifetime {
    explicit FunctionLifetime(std::shared_ptr<SelfDeletion> s) : seen(std::move(s)) {}
    FunctionLifetime(const FunctionLifetime&) = delete;
    FunctionLifetime& operator=(const FunctionLifetime&) = delete;
    std::shared_ptr<SelfDeletion> seen;
    ~FunctionLifetime() {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->goneInsideDelete = !seen->deleteReturned;
        seen->functionGone = true;
        seen->changed.notify_all();
    }
};

// A filter's worker may be destroyed from inside its own function (a filter
// torn down from an event it reports). The object goes at once; the thread
// must neither touch it afterwards nor destroy the function that is running.
TEST(ztThread, DestructionFromItsOwnFunctionIsSafe) {
    auto seen = std::make_shared<SelfDeletion>();
    std::atomic<ztThread*> self{nullptr};
    auto lifetime = std::make_shared<FunctionLifetime>(seen);
    auto* t = new ztThread(
        [lifetime, &self] {
            ztThread* me = self.exchange(nullptr);
            if (me == nullptr) return 0;  // not handed over yet: called again
            SelfDeletion* s = lifetime->seen.get();  // kept alive by the test
            delete me;
            std::lock_guard<std::mutex> lock(s->mutex);
            s->deleteReturned = true;
            return 0;
        },
        "self-deleting");
    lifetime.reset();
    t->start();
    self = t;  // from here on t may be gone at any moment

    std::unique_lock<std::mutex> lock(seen->mutex);
    seen->changed.wait(lock, [&] { return seen->functionGone; });
    EXPECT_TRUE(seen->deleteReturned);
    EXPECT_FALSE(seen->goneInsideDelete) << "the running function was destroyed under it";
}

// While one thread is inside stop (joining the worker), the worker's own
// function calls pause or stop (the destructor calls stop too). The thread
// must still know itself then: waiting for its own call to end, or for the
// join that waits for it, never returns. The function is inside its call
// when stop begins; it then gives stop a moment before it calls, so that
// nearly every round lands inside the join (on a busy machine some may come
// first, which is just as valid). A deadlock hangs the test.
enum class SelfCall { Pause, Stop };

class ztThreadDuringStop : public ::testing::TestWithParam<SelfCall> {};

TEST_P(ztThreadDuringStop, CallFromTheFunctionReturns) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> stopping{false};
        std::atomic<bool> entered{false};
        std::atomic<bool> called{false};
        std::atomic<ztThread*> self{nullptr};
        ztThread t(
            [&] {
                ztThread* me = self.load();
                if (me == nullptr || called) return 0;
                entered = true;
                while (!stopping) std::this_thread::yield();
                std::this_thread::sleep_for(2ms);
                if (GetParam() == SelfCall::Pause)
                    me->pause();
                else
                    me->stop();
                called = true;
                return 0;
            },
            "stopped-worker");
        t.start();
        self = &t;
        ASSERT_TRUE(waitFor([&] { return entered.load(); }));
        stopping = true;
        t.stop();
        EXPECT_TRUE(called) << "round " << round << ": stop returned before the function did";
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, ztThreadDuringStop,
                         ::testing::Values(SelfCall::Pause, SelfCall::Stop),
                         [](const ::testing::TestParamInfo<SelfCall>& info) {
                             return info.param == SelfCall::Pause ? "Pause" : "Stop";
                         });

TEST(ztThread, ThreadCarriesItsName) {
    std::atomic<bool> named{false};
    ztThread t(
        [&] {
            char name[16] = {0};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            named = std::string(name) == "zelAudioFilter";
            return 0;
        },
        "zelAudioFilter");
    t.start();
    EXPECT_TRUE(waitFor([&] { return named.load(); }));
    t.stop();
    EXPECT_EQ(t.getName(), "zelAudioFilter");
}

}  // namespace
