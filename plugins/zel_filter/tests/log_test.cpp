// The effect library's log line: prefix, truncation and the callback.
#include <gtest/gtest.h>

#include <string>

#include "zel_log.h"

namespace log_test {
namespace {

std::string g_last;
size_t g_length = 0;
// Keeps the reported length apart from the text, so that a test can check the two against each
// other.
int capture(const char* text, size_t length) {
    g_last = text;
    g_length = length;
    return 0;
}

// Nothing clears the captured line between tests, so each test logs before it reads it.
struct LogTest : ::testing::Test {
    void SetUp() override { zel_SetLogCallback(capture); }
    void TearDown() override { zel_ResetLogCallback(); }
};

// Slash and backslash both separate, and whichever comes last wins, even when mixed:
// "x\\y/z\\norm.c" gives "norm.c".
TEST_F(LogTest, PrefixTakesTheLastPathComponent) {
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {{"a/b/surround.cpp", "surround.cpp"},
                 {"a\\b\\dialog.c", "dialog.c"},
                 {"x\\y/z\\norm.c", "norm.c"},
                 {"x/y\\z/mix.c", "mix.c"},
                 {"plain.c", "plain.c"}};
    for (const Case& c : cases) {
        char prefix[256];
        zel_FormatLogPrefix(prefix, c.path, 42);
        EXPECT_EQ(std::string(prefix), std::string("[SorellZel]: (") + c.name + ": 42) ");
    }
}

// The 5000 characters overrun the line, and the callback must get the length after the cut, not
// the length asked for.
TEST_F(LogTest, LineIsCutAt2047Characters) {
    char prefix[256];
    zel_FormatLogPrefix(prefix, "m.c", 7);
    std::string big(5000, 'x');
    zel_LogPrint(prefix, "%s", big.c_str());
    EXPECT_EQ(g_length, 2047u);
    EXPECT_EQ(g_last.size(), 2047u);
    EXPECT_EQ(g_last.substr(0, 20), "[SorellZel]: (m.c: 7");
    // A prefix of the longest possible name leaves room for 1792 characters.
    std::string longName(400, 'n');
    // The 400-character name is cut so that 255 characters and the terminator fill the 256-byte
    // prefix, which leaves 2047 - 255 = 1792 for the message.
    zel_FormatLogPrefix(prefix, longName.c_str(), 1);
    EXPECT_EQ(std::string(prefix).size(), 255u);
    zel_LogPrint(prefix, "%s", big.c_str());
    EXPECT_EQ(g_length, 2047u);
    EXPECT_EQ(g_last.size() - 255, 1792u);
}

TEST_F(LogTest, MacroFormatsAndNullRestoresTheDefault) {
    ZEL_LOG("dir/surround", "[audio]::value %d\n", 5);
    EXPECT_NE(g_last.find("[SorellZel]: (surround: "), std::string::npos);
    EXPECT_NE(g_last.find(") [audio]::value 5\n"), std::string::npos);
    // Emptied so that the last check can tell whether the old callback still ran after null
    // replaced it.
    g_last.clear();
    zel_SetLogCallback(nullptr);
    testing::internal::CaptureStdout();
    ZEL_LOG("m", "to stdout\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("to stdout"), std::string::npos);
    EXPECT_TRUE(g_last.empty());
}

}  // namespace
}  // namespace log_test
