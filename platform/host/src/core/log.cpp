// __log_print: a level filter in front of standard error, and an optional
// in-process capture for tests.
#include <orvia_host/zt_log.h>
#include <orvia_platform/host_control.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace orvia::host {
namespace {

int initialLevel() {
    const char* env = std::getenv("ORVIA_HOST_LOG_LEVEL");
    if (env != nullptr && *env != '\0') {
        char* end = nullptr;
        long value = std::strtol(env, &end, 10);
        if (end != env && *end == '\0') return static_cast<int>(value);
    }
    return ZT_LOG_INFO;
}

std::atomic<int> g_level{initialLevel()};
std::atomic<bool> g_capture{false};

struct Capture {
    std::mutex mutex;
    std::vector<LogLine> lines;
};

Capture& capture() {
    static Capture* c = new Capture;  // outlives plug-ins logging at exit
    return *c;
}

const char* levelName(int level) {
    if (level <= ZT_LOG_ERROR) return "E";
    if (level <= ZT_LOG_WARNING) return "W";
    if (level <= ZT_LOG_INFO) return "I";
    if (level <= ZT_LOG_DEBUG) return "D";
    return "T";
}

std::string format(const char* fmt, va_list args) {
    if (fmt == nullptr) return std::string();
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(static_cast<size_t>(n));
    return text;
}

}  // namespace

void set_log_level(int level) { g_level.store(level); }
int log_level() { return g_level.load(); }
void set_log_capture(bool on) { g_capture.store(on); }

std::vector<LogLine> log_captured() {
    Capture& c = capture();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.lines;
}

void log_clear() {
    Capture& c = capture();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.lines.clear();
}

}  // namespace orvia::host

extern "C" void __log_print(int level, const char* tag, const char* fmt, ...) {
    using namespace orvia::host;
    bool shown = level <= g_level.load();
    bool captured = g_capture.load();
    if (!shown && !captured) return;

    va_list args;
    va_start(args, fmt);
    std::string text = format(fmt, args);
    va_end(args);
    std::string tagText = tag != nullptr ? tag : "";

    if (shown) {
        // One write per line so lines of different threads do not interleave.
        std::string line = std::string(levelName(level)) + "/" + tagText + ": " + text;
        if (line.empty() || line.back() != '\n') line += '\n';
        std::fputs(line.c_str(), stderr);
    }
    if (captured) {
        Capture& c = capture();
        std::lock_guard<std::mutex> lock(c.mutex);
        c.lines.push_back(LogLine{level, std::move(tagText), std::move(text)});
    }
}
