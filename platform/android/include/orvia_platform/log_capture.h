// What the log substitute keeps of every line written in this process, so
// tests can check the messages a library logs.
#pragma once

#include <string>
#include <vector>

namespace orvia::platform {

struct LogEntry {
    int priority;
    std::string tag;
    std::string text;
};

// A copy of every entry since the last log_clear(), oldest first.
std::vector<LogEntry> log_captured();
void log_clear();
// True when some captured entry has this tag and its text contains `needle`.
bool log_contains(const std::string& tag, const std::string& needle);
// Standard error echo (on by default; ORVIA_LOG_QUIET=1 turns it off).
void log_set_echo(bool on);
// Only entries of this priority or above are echoed (like logcat's filter,
// e.g. ANDROID_LOG_WARN); every entry is still captured. Default: all.
void log_set_echo_priority(int priority);

}  // namespace orvia::platform
