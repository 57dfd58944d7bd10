/*
 * Sets how much the plug-ins' logs show, turns standard output written by plug-ins into log lines,
 * and reports elapsed time and progress on long steps. The verbose flag is shared: it picks the
 * log thresholds and also decides whether a progress report may redraw its line. Both the output
 * capture and the progress report run a helper thread, and each is shut down by first giving that
 * thread its end signal and then joining it.
 */
#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <orvia_host/zt_log.h>
#include <orvia_platform/host_control.h>

extern "C" {
#include <libavutil/log.h>
}

#if ORVIA_HOST_HAVE_ANDROID_LOG
#include <android/log.h>
#include <orvia_platform/log_capture.h>
#endif

namespace orvia_host {
namespace {

// Levels of the host core's __log_print.
constexpr int kHostLogWarning = 24;
constexpr int kHostLogEverything = 1 << 30;

bool g_verbose = false;

double steadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Nothing is reported before this; a terminal line is redrawn at most this
// often; plain lines come at most this often.
constexpr double kQuietStart = 1.0;
constexpr double kRedraw = 0.1;
constexpr double kPlainEvery = 5.0;

}  // namespace

// Sets all the log levels anew on each call, so a command that wants another FFmpeg level has to
// set it afterwards, as sr does when not verbose.
void setVerbose(bool verbose) {
    g_verbose = verbose;
    orvia::host::set_log_level(verbose ? kHostLogEverything : kHostLogWarning);
    // A plug-in that cannot handle a stream may say so for every frame.
    orvia::host::set_log_collapse(true);
#if ORVIA_HOST_HAVE_ANDROID_LOG
    orvia::platform::log_set_echo_priority(verbose ? ANDROID_LOG_DEFAULT : ANDROID_LOG_WARN);
#endif
    av_log_set_level(verbose ? AV_LOG_VERBOSE : AV_LOG_WARNING);
}

bool verbose() { return g_verbose; }

bool takeVerboseFlag(const std::string& arg) {
    if (arg != "-v" && arg != "--verbose") return false;
    setVerbose(true);
    return true;
}

bool isDecoderFailureTrace(const char* line) {
    // The numbers are the lengths of the two prefixes and must change along with them.
    return std::strncmp(line, "[kemvvc] function is ", 21) == 0 ||
           (std::strncmp(line, "kemvvc_decode_api_", 18) == 0 && std::strstr(line, " failed:") != nullptr);
}

void sayRefused(const std::string& input, const std::string& feature) {
    std::fprintf(stderr, "orvia-host: %s: refused by the decoder: %s\n", input.c_str(), feature.c_str());
}

// Flushing first sends text already buffered to the real output instead of the pipe. If a step
// fails, saved_ stays -1, which tells the destructor that there is nothing to undo.
PluginStdoutToLog::PluginStdoutToLog() {
    int fds[2];
    std::fflush(stdout);
    if (pipe2(fds, O_CLOEXEC) != 0) return;  // left as it is
    saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved_ < 0 || dup2(fds[1], STDOUT_FILENO) < 0) {
        if (saved_ >= 0) close(saved_);
        saved_ = -1;
        close(fds[0]);
        close(fds[1]);
        return;
    }
    close(fds[1]);  // standard output is the pipe's only writer now
    read_ = fds[0];
    reader_ = std::thread([fd = read_] {
        std::string pending;
        char buf[4096];
        auto hand = [](const std::string& line) {
            if (!line.empty()) __log_print(ZT_LOG_INFO, "stdout", "%s", line.c_str());
        };
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            // A read may end in mid-line: from "ab\ncd" the line "ab" is handed on and "cd" waits
            // for the next read.
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                hand(pending.substr(0, end));
        }
        hand(pending);
    });
}

PluginStdoutToLog::~PluginStdoutToLog() {
    if (saved_ < 0) return;
    // Buffered text must enter the pipe before the descriptor is switched back, and read_ may be
    // closed only after the join, as the reader uses it until then.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);  // closes the pipe's writer: the reader sees its end
    close(saved_);
    reader_.join();
    close(read_);
}

std::string formatSeconds(double seconds) {
    char text[48];
    // Written as a negation so that NaN becomes zero too.
    if (!(seconds >= 0.0)) seconds = 0.0;
    if (seconds < 10.0) {
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    } else if (seconds < 60.0) {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    } else {
        // Rounds down: 125.9 gives 125, printed as "2 min 05 s".
        const long whole = static_cast<long>(std::floor(seconds));
        std::snprintf(text, sizeof text, "%ld min %02ld s", whole / 60, whole % 60);
    }
    return text;
}

Stopwatch::Stopwatch() : start_(steadySeconds()) {}

double Stopwatch::seconds() const { return steadySeconds() - start_; }

Progress::Progress(std::string prefix)
    : Progress(std::move(prefix), stderr, isatty(fileno(stderr)) == 1 && !verbose(), steadySeconds) {
    // Started in the body, when every member the thread uses has been initialised.
    ticker_ = std::thread(&Progress::tick, this);
}

// start_ calls the member clock_, so clock_ has to stay declared before it.
Progress::Progress(std::string prefix, FILE* out, bool terminal, Clock clock)
    : prefix_(std::move(prefix)), out_(out), terminal_(terminal), clock_(std::move(clock)),
      start_(clock_()) {}

Progress::~Progress() { done(); }

double Progress::seconds() const { return clock_() - start_; }

void Progress::update(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
    text_ = text;
    show();
}

void Progress::tick() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ended_) {
        // The wait releases the mutex, letting update() and done() in. An early wake-up does no
        // harm, since show() limits its own rate.
        wake_.wait_for(lock, std::chrono::duration<double>(kRedraw));
        if (!ended_ && !text_.empty()) show();
    }
}

void Progress::show() {
    const double now = clock_();
    const double elapsed = now - start_;
    if (elapsed < kQuietStart) return;
    // A negative last_shown_ means nothing was shown yet, so the first report skips this limit. A
    // plain line shown at 1.0 s holds back the next until 6.0 s.
    if (last_shown_ >= 0.0 && now - last_shown_ < (terminal_ ? kRedraw : kPlainEvery)) return;
    last_shown_ = now;
    const std::string line = prefix_ + ": " + text_ + " (" + formatSeconds(elapsed) + ")";
    if (terminal_) {
        // Back to the start of the line, the new text, and the rest of the
        // old one erased.
        std::fprintf(out_, "\r%s\033[K", line.c_str());
        line_open_ = true;
    } else {
        std::fprintf(out_, "%s\n", line.c_str());
    }
    std::fflush(out_);
}

void Progress::done() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        if (line_open_) {
            std::fputs("\r\033[K", out_);
            std::fflush(out_);
            line_open_ = false;
        }
    }
    // The mutex is released by now, because tick() needs it to see ended_; joining under the lock
    // would deadlock. The joinable test lets the destructor call this again after an explicit
    // done().
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

}  // namespace orvia_host
