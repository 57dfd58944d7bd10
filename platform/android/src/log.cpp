/*
 * Stands in for the Android log, keeping lines in memory for tests and echoing them to standard
 * error. __android_log_print formats through __android_log_vprint, which passes finished text to
 * __android_log_write, where the line is echoed and stored under one lock. The log_ functions read
 * or change the same state under that lock.
 */
#include <android/log.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "orvia_platform/log_capture.h"

namespace orvia::platform {
namespace {

struct LogState {
    std::mutex mutex;
    std::vector<LogEntry> entries;
    bool echo;
    int echo_priority = 0;  // lines below this priority are not echoed
    LogState() {
        // Read once, when the state is first used. A variable that is unset, empty or starts with
        // 0 leaves the echo on.
        const char* quiet = std::getenv("ORVIA_LOG_QUIET");
        echo = !(quiet && *quiet && *quiet != '0');
    }
};

// Never destroyed: libraries may log from their own static destructors.
LogState& state() {
    static LogState* s = new LogState;
    return *s;
}

char priority_letter(int prio) {
    // Indexed by priority: ANDROID_LOG_WARN is 5 and gives W, while values outside 0 to 8 give a
    // question mark.
    static const char letters[] = "??VDIWEFS";
    return prio >= 0 && prio <= ANDROID_LOG_SILENT ? letters[prio] : '?';
}

}  // namespace

std::vector<LogEntry> log_captured() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().entries;
}

void log_clear() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().entries.clear();
}

bool log_contains(const std::string& tag, const std::string& needle) {
    std::lock_guard<std::mutex> lock(state().mutex);
    for (const LogEntry& e : state().entries)
        if (e.tag == tag && e.text.find(needle) != std::string::npos) return true;
    return false;
}

void log_set_echo(bool on) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().echo = on;
}

void log_set_echo_priority(int priority) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().echo_priority = priority;
}

}  // namespace orvia::platform

using orvia::platform::LogEntry;

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
    auto& s = orvia::platform::state();
    LogEntry entry{prio, tag ? tag : "", text ? text : ""};
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.echo && prio >= s.echo_priority) {
        // One line per entry, like logcat's brief format.
        const std::string& t = entry.text;
        // A message that brings its own newline gets no second one.
        const bool newline = !t.empty() && t.back() == '\n';
        std::fprintf(stderr, "%c/%s: %s%s", orvia::platform::priority_letter(prio),
                     entry.tag.c_str(), t.c_str(), newline ? "" : "\n");
    }
    // Taken before the move, after which the entry's text is unspecified.
    const int written = static_cast<int>(entry.text.size());
    s.entries.push_back(std::move(entry));
    return written;
}

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    va_list copy;
    // Formatting uses up the argument list, and it is needed twice, to measure and then to write,
    // so the measuring pass works on a copy.
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) return n;
    // The device's log truncates long messages at about 4 KiB; keep the whole
    // text here, tests are better served by it.
    std::string text(static_cast<size_t>(n), '\0');
    // The size passed includes the terminating NUL, which lands on the string's own terminator:
    // for abc, n is 3 and 4 bytes are written.
    std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
    return __android_log_write(prio, tag, text.c_str());
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return n;
}
