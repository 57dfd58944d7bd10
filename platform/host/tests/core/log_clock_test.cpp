/*
 * Exercises host services whose state is shared by the whole process: log capture and level, the
 * steady clock in real and manual mode, the waking of sleepers, and the settings singleton. The
 * tests steer these through the control functions and observe them through the calls a plug-in
 * would use. Since the state outlives a test, the log and clock fixtures restore it in TearDown,
 * and the settings test empties the key it wrote.
 */
#include <orvia_host/globalSettings.h>
#include <orvia_host/zt_log.h>
#include <orvia_host/zt_utils.h>
#include <orvia_platform/host_control.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using orvia::host::LogLine;

class HostLog : public testing::Test {
protected:
    void SetUp() override {
        // The level is saved because a test here changes it. Clearing after capture is switched on
        // lets the tests count exact numbers of lines.
        savedLevel_ = orvia::host::log_level();
        orvia::host::set_log_capture(true);
        orvia::host::log_clear();
    }
    void TearDown() override {
        orvia::host::set_log_capture(false);
        orvia::host::log_clear();
        orvia::host::set_log_level(savedLevel_);
    }
    int savedLevel_ = 0;
};

TEST_F(HostLog, CaptureKeepsLevelTagAndFormattedText) {
    __log_print(ZT_LOG_INFO, "zelAudioFilter", "zel set option fps : %d, isOverFps : %d\n", 60, 0);
    __log_print(ZT_LOG_ERROR, nullptr, "%s", "no tag");
    std::vector<LogLine> lines = orvia::host::log_captured();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 32);
    EXPECT_EQ(lines[0].tag, "zelAudioFilter");
    EXPECT_EQ(lines[0].text, "zel set option fps : 60, isOverFps : 0\n");
    // A null tag is captured as an empty string.
    EXPECT_EQ(lines[1].tag, "");
    EXPECT_EQ(lines[1].text, "no tag");
    orvia::host::log_clear();
    EXPECT_TRUE(orvia::host::log_captured().empty());
}

TEST_F(HostLog, LongLinesAreNotCut) {
    // The result is 5002 characters with its brackets, so formatting into a small fixed buffer
    // would fail here.
    std::string longText(5000, 'x');
    __log_print(ZT_LOG_DEBUG, "t", "[%s]", longText.c_str());
    std::vector<LogLine> lines = orvia::host::log_captured();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "[" + longText + "]");
}

TEST_F(HostLog, LevelFilterDecidesWhatReachesStandardErrorButCaptureKeepsAll) {
    orvia::host::set_log_level(ZT_LOG_WARNING);
    testing::internal::CaptureStderr();
    __log_print(ZT_LOG_ERROR, "tag", "shown error");
    __log_print(ZT_LOG_WARNING, "tag", "shown warning");
    __log_print(ZT_LOG_INFO, "tag", "hidden info");
    __log_print(ZT_LOG_DEBUG, "tag", "hidden debug");
    std::string err = testing::internal::GetCapturedStderr();
    // The message was logged without a line end, so the newline found here was added on output.
    // The threshold level itself also passes, as the warning shows.
    EXPECT_NE(err.find("tag: shown error\n"), std::string::npos) << err;
    EXPECT_NE(err.find("shown warning"), std::string::npos);
    EXPECT_EQ(err.find("hidden"), std::string::npos) << err;
    EXPECT_EQ(orvia::host::log_captured().size(), 4u);
}

TEST_F(HostLog, CaptureIsSafeFromManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) __log_print(ZT_LOG_TRACE, "mt", "%d:%d", t, i);
        });
    for (auto& th : threads) th.join();
    // 4 threads * 100 lines. Only the count is checked, since the order between threads is not
    // fixed.
    EXPECT_EQ(orvia::host::log_captured().size(), 400u);
}

class HostClock : public testing::Test {
protected:
    // Runs even when an assertion ends the test early, so a manual clock cannot leak into the next
    // test.
    void TearDown() override { orvia::host::clock_set_real(); }
};

TEST_F(HostClock, RealClockIsMonotonicAndFollowsSleep) {
    // The upper bound is the time the system's steady clock saw around the
    // two reads, not a fixed figure: a loaded machine may stretch the sleep
    // without limit, but never beyond what that clock measures.
    const auto outer0 = std::chrono::steady_clock::now();
    int64_t t0 = zt_getsteady_ms();
    zt_msleep(30);
    int64_t t1 = zt_getsteady_ms();
    const auto outer1 = std::chrono::steady_clock::now();
    const int64_t outer_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(outer1 - outer0).count();
    EXPECT_GE(t1 - t0, 30);
    // Example: reads at 0.9 and 31.1 ms become 0 and 31, a difference of 31, while the 30.2 ms
    // between them is cut to 30.
    EXPECT_LE(t1 - t0, outer_ms + 1);  // whole milliseconds on each side
}

TEST_F(HostClock, ManualClockStandsStillUntilMoved) {
    orvia::host::clock_set_manual(1000);
    EXPECT_EQ(zt_getsteady_ms(), 1000);
    zt_msleep(5);
    EXPECT_EQ(zt_getsteady_ms(), 1000) << "sleeping never moves a manual clock";
    orvia::host::clock_advance_ms(27);
    EXPECT_EQ(zt_getsteady_ms(), 1027);
}

TEST_F(HostClock, AutoStepMeasuresTheStepBetweenTwoReads) {
    orvia::host::clock_set_manual(0);
    // Each read now moves the clock by 29 ms, so code that times itself between two reads sees an
    // exact duration without waiting.
    orvia::host::clock_set_auto_step_ms(29);
    int64_t t0 = zt_getsteady_ms();
    int64_t t1 = zt_getsteady_ms();
    EXPECT_EQ(t1 - t0, 29);
    orvia::host::clock_set_real();
    int64_t real0 = zt_getsteady_ms();
    int64_t real1 = zt_getsteady_ms();
    EXPECT_LT(real1 - real0, 29) << "back on the real clock the step is gone";
}

// A host converting a file wakes a worker out of its sleep when it has
// work for it, and learns that the worker's pass is over when its next sleep
// begins. The sleeps here are ten minutes long: only the wake ends them.
TEST_F(HostClock, AHostEndsASleepAndSeesTheNextOneBegin) {
    // Taken before the thread starts, because the counter also holds sleeps begun earlier in the
    // process. The wait asks whether the count has passed this number, so it succeeds even if the
    // sleep began before the wait did.
    const uint64_t before = orvia::host::sleeps_begun();
    std::thread sleeper([] {
        zt_msleep(600000);
        zt_msleep(600000);
    });
    ASSERT_TRUE(orvia::host::wait_for_sleep(before, 600000));
    orvia::host::wake_sleepers();
    // The second wake must not be sent before the second sleep has begun, or that sleep could run
    // its full ten minutes. Waiting for a count above before + 1 keeps the first sleep from being
    // taken for it.
    ASSERT_TRUE(orvia::host::wait_for_sleep(before + 1, 600000));
    orvia::host::wake_sleepers();
    sleeper.join();
    EXPECT_EQ(orvia::host::sleeps_begun(), before + 2);
    // Nobody sleeping: the wait ends at its time.
    EXPECT_FALSE(orvia::host::wait_for_sleep(before + 2, 1));
}

TEST(GlobalSettings, PropertiesAreEmptyUntilSet) {
    Orvia::globalSettings* settings = Orvia::globalSettings::GetInstance();
    ASSERT_EQ(settings, Orvia::globalSettings::GetInstance());
    const std::string key = "protected.network.cache.local.saveDir";
    EXPECT_EQ(settings->getProperty(key), "");
    settings->setProperty(key, "/tmp/dumps");
    EXPECT_EQ(settings->getProperty(key), "/tmp/dumps");
    // An empty value reads the same as a key never set, so this also leaves the singleton clean
    // for later tests.
    settings->setProperty(key, "");
    EXPECT_EQ(settings->getProperty(key), "");
}

}  // namespace
