/*
 * Writes through the Android log functions and compares what the capture buffer and standard error
 * receive. The buffer is shared by all threads and outlasts a single test, so each test clears it
 * before writing and counts entries from zero. Echoing to standard error is controlled separately
 * from capturing.
 */
#include <android/log.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "orvia_platform/log_capture.h"

using orvia::platform::log_captured;
using orvia::platform::log_clear;
using orvia::platform::log_contains;

TEST(AndroidLog, CapturesPriorityTagAndFormattedText) {
    log_clear();
    __android_log_print(ANDROID_LOG_ERROR, "QIVJNI", "Can't find %s information.%c", "cpu cost", '\n');
    __android_log_print(ANDROID_LOG_INFO, "HNQJNI", "%d x %d", 1280, 720);
    auto entries = log_captured();
    ASSERT_EQ(entries.size(), 2u);
    // The plain numbers behind ANDROID_LOG_ERROR (6) and, below, ANDROID_LOG_INFO (4).
    EXPECT_EQ(entries[0].priority, 6);
    EXPECT_EQ(entries[0].tag, "QIVJNI");
    // The newline passed through %c stays part of the captured text.
    EXPECT_EQ(entries[0].text, "Can't find cpu cost information.\n");
    EXPECT_EQ(entries[1].priority, 4);
    EXPECT_EQ(entries[1].text, "1280 x 720");
    EXPECT_TRUE(log_contains("HNQJNI", "1280"));
    EXPECT_FALSE(log_contains("QIVJNI", "1280"));  // tag must match too
    log_clear();
    EXPECT_TRUE(log_captured().empty());
}

TEST(AndroidLog, LongMessagesAreKeptWholeAndWriteReturnsLength) {
    log_clear();
    std::string big(10000, 'x');
    EXPECT_EQ(__android_log_print(ANDROID_LOG_INFO, "T", "%s", big.c_str()), 10000);
    // A null tag is accepted and captured as an empty one; the result counts the text alone, 5 for
    // "plain".
    EXPECT_EQ(__android_log_write(ANDROID_LOG_INFO, nullptr, "plain"), 5);
    auto entries = log_captured();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, big);
    EXPECT_EQ(entries[1].tag, "");
}

TEST(AndroidLog, ConcurrentWritersLoseNothing) {
    log_clear();
    // Keeps the 1000 lines out of the test output. The switch is global, so it is turned back on
    // once the writers are done.
    orvia::platform::log_set_echo(false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 250; ++i) __android_log_print(ANDROID_LOG_INFO, "T", "%d:%d", t, i);
        });
    // All writers must have finished before the entries are counted: 4 threads of 250 lines make
    // 1000.
    for (auto& th : threads) th.join();
    orvia::platform::log_set_echo(true);
    EXPECT_EQ(log_captured().size(), 1000u);
}

// The echo filter hides lines below a priority from standard error and still
// captures them.
TEST(AndroidLog, EchoPriorityFiltersStandardErrorOnly) {
    log_clear();
    orvia::platform::log_set_echo(true);
    orvia::platform::log_set_echo_priority(ANDROID_LOG_WARN);
    testing::internal::CaptureStderr();
    __android_log_print(ANDROID_LOG_INFO, "T", "hidden %d", 1);
    __android_log_print(ANDROID_LOG_WARN, "T", "shown %d", 2);
    __android_log_print(ANDROID_LOG_ERROR, "T", "shown %d", 3);
    // Priority 0 lies below VERBOSE, so every line is echoed again and no filter is left behind
    // for later tests.
    orvia::platform::log_set_echo_priority(0);
    __android_log_print(ANDROID_LOG_VERBOSE, "T", "shown %d", 4);
    const std::string err = testing::internal::GetCapturedStderr();
    // Each echoed line is the priority's letter, the tag and the text. The line breaks come from
    // the echo, as the messages have none.
    EXPECT_EQ(err, "W/T: shown 2\nE/T: shown 3\nV/T: shown 4\n");
    EXPECT_EQ(log_captured().size(), 4u);
}
