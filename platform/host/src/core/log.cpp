// __log_print: a level filter in front of standard error, and an optional
// in-process capture for tests.
#include <orvia_host/zt_log.h>
#include <orvia_platform/host_control.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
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
std::atomic<bool> g_collapse{false};

// Lines already written to standard error while collapsing, in the order
// first seen, with the number of copies held back since.
struct Repeats {
    // Distinct lines remembered; lines beyond these are written as they come.
    static constexpr size_t kMaxLines = 1024;
    std::mutex mutex;
    std::vector<std::pair<std::string, uint64_t>> lines;
    std::unordered_map<std::string, size_t> index;
};

Repeats& repeats() {
    static Repeats* r = new Repeats;  // outlives plug-ins logging at exit
    return *r;
}

// Writes the line unless it was written before (then it is counted).
void writeCollapsed(const std::string& line) {
    Repeats& r = repeats();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.index.find(line);
    if (it != r.index.end()) {
        ++r.lines[it->second].second;
        return;
    }
    if (r.lines.size() < Repeats::kMaxLines) {
        r.index.emplace(line, r.lines.size());
        r.lines.emplace_back(line, 0);
    }
    std::fputs(line.c_str(), stderr);
}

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

void set_log_collapse(bool on) {
    static std::once_flag atExit;
    if (on) std::call_once(atExit, [] { std::atexit(log_flush_repeats); });
    g_collapse.store(on);
}

void log_flush_repeats() {
    Repeats& r = repeats();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& [line, count] : r.lines) {
        if (count == 0) continue;
        std::string text = line.substr(0, line.size() - 1);  // without its newline
        while (!text.empty() && text.back() == ' ') text.pop_back();
        std::fprintf(stderr, "%s (repeated %llu more time%s)\n", text.c_str(), static_cast<unsigned long long>(count),
                     count == 1 ? "" : "s");
        count = 0;
    }
}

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
        if (g_collapse.load())
            writeCollapsed(line);
        else
            std::fputs(line.c_str(), stderr);
    }
    if (captured) {
        Capture& c = capture();
        std::lock_guard<std::mutex> lock(c.mutex);
        c.lines.push_back(LogLine{level, std::move(tagText), std::move(text)});
    }
}
