// The tool's progress reports and time texts, on a clock the test drives and
// a stream the test reads back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "console.h"
#include "orvia_test/temp_files.h"

namespace {

using orvia_host::Progress;

// A stream the test reads back, in the test framework's scratch folder.
class Stream {
public:
    Stream() : file_(orvia_test::tempStream()) {
        if (file_ == nullptr) {
            // Nothing to write to: no test of this file can run.
            std::perror(("no scratch stream in " + orvia_test::tempDir()).c_str());
            std::abort();
        }
    }
    ~Stream() { std::fclose(file_); }
    FILE* file() const { return file_; }
    std::string text() const {
        std::fflush(file_);
        std::string all;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) all += static_cast<char>(c);
        return all;
    }

private:
    FILE* file_;
};

struct Step {
    double at;  // seconds on the test's clock
    const char* text;
};

struct ProgressCase {
    const char* name;
    bool terminal;
    std::vector<Step> steps;
    bool done;
    std::string expected;
};

class ProgressReport : public testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressReport, ShowsWhatItShould) {
    const ProgressCase& c = GetParam();
    Stream stream;
    double now = 100.0;
    {
        Progress progress("tool: step", stream.file(), c.terminal, [&now] { return now; });
        for (const Step& s : c.steps) {
            now = 100.0 + s.at;
            progress.update(s.text);
        }
        if (c.done) progress.done();
    }
    EXPECT_EQ(stream.text(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressReport,
    testing::Values(
        // Short runs stay quiet, on a terminal or not.
        ProgressCase{"short_run_plain", false, {{0.0, "a"}, {0.99, "b"}}, true, ""},
        ProgressCase{"short_run_terminal", true, {{0.0, "a"}, {0.99, "b"}}, true, ""},
        // Plain lines: the first after a second, then at most every five.
        ProgressCase{"plain_lines",
                     false,
                     {{0.5, "a"}, {1.0, "b"}, {3.0, "c"}, {5.99, "d"}, {6.0, "e"}, {12.5, "f"}},
                     true,
                     "tool: step: b (1.00 s)\ntool: step: e (6.00 s)\ntool: step: f (12.5 s)\n"},
        // A terminal line redrawn in place at most ten times a second, erased
        // at the end (by done or by the destructor).
        ProgressCase{"terminal_line",
                     true,
                     {{1.0, "b"}, {1.05, "c"}, {1.2, "d"}},
                     true,
                     "\rtool: step: b (1.00 s)\033[K\rtool: step: d (1.20 s)\033[K\r\033[K"},
        ProgressCase{"terminal_line_erased_by_destructor",
                     true,
                     {{2.0, "x"}},
                     false,
                     "\rtool: step: x (2.00 s)\033[K\r\033[K"}),
    [](const testing::TestParamInfo<ProgressCase>& info) { return std::string(info.param.name); });

TEST(ProgressReport, DoneTwiceErasesOnce) {
    Stream stream;
    double now = 0.0;
    Progress progress("p", stream.file(), true, [&now] { return now; });
    now = 1.5;
    progress.update("t");
    progress.done();
    progress.done();
    EXPECT_EQ(stream.text(), "\rp: t (1.50 s)\033[K\r\033[K");
    EXPECT_DOUBLE_EQ(progress.seconds(), 1.5);
}

struct SecondsCase {
    double seconds;
    const char* text;
};

class SecondsText : public testing::TestWithParam<SecondsCase> {};

TEST_P(SecondsText, ReadsAsExpected) {
    EXPECT_EQ(orvia_host::formatSeconds(GetParam().seconds), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondsText,
                         testing::Values(SecondsCase{0.0, "0.00 s"}, SecondsCase{0.426, "0.43 s"},
                                         SecondsCase{9.994, "9.99 s"}, SecondsCase{10.0, "10.0 s"},
                                         SecondsCase{59.94, "59.9 s"}, SecondsCase{60.0, "1 min 00 s"},
                                         SecondsCase{125.7, "2 min 05 s"}, SecondsCase{-1.0, "0.00 s"}));

}  // namespace
