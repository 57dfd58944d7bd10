/*
 * Sends each log message to one process-wide callback under a mutex, and writes a few diagnostics
 * to a separate text stream. A failure line is also copied into the FailureCapture alive on the
 * calling thread, if there is one. The mutex stays held while the callback runs, so a callback
 * must not log or replace itself, or it would deadlock.
 */
#include "log.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<vvcd_log_callback> g_callback{nullptr};

std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

std::atomic<FILE*> g_diagnostics{nullptr};

thread_local vvc::FailureCapture* t_capture = nullptr;

}  // namespace

extern "C" void vvcd_set_log_callback(vvcd_log_callback callback) {
  std::lock_guard<std::mutex> lock(logMutex());
  g_callback.store(callback);
}

extern "C" void vvcd_log_print(int level, const char* format, ...) {
  if (g_callback.load() == nullptr) return;
  std::lock_guard<std::mutex> lock(logMutex());
  // Read again under the lock, because the setter may have cleared the callback since the unlocked
  // check above.
  vvcd_log_callback callback = g_callback.load();
  if (callback == nullptr) return;
  va_list args;
  va_start(args, format);
  callback(level, format, args);
  va_end(args);
}

namespace vvc {

const char kLogTag[] = "kemvvc";

// Captures form a stack per thread, so they must be destroyed in reverse order on the thread that
// made them.
FailureCapture::FailureCapture() : previous_(t_capture) { t_capture = this; }
FailureCapture::~FailureCapture() { t_capture = previous_; }

void FailureCapture::record(const char* line) {
  // Callers log their own lines after the check that failed, so the first line is the one nearest
  // the cause.
  if (first_[0] == 0) std::snprintf(first_, sizeof(first_), "%s", line);
}

int logFailure(const char* function, int line, int status) {
  if (t_capture != nullptr) {
    char text[160];
    std::snprintf(text, sizeof(text), "[%s] function is %s, line is %d, status is %d", kLogTag,
                  function, line, status);
    t_capture->record(text);
  }
  vvcd_log_print(kLogError, "[%s] function is %s, line is %d, status is %d\n", kLogTag, function,
                 line, status);
  return status;
}

void logRefusal(const char* feature) {
  vvcd_log_print(kLogError, "[%s] refused: %s (not supported by this decoder)\n", kLogTag, feature);
}

void setDiagnosticStream(FILE* stream) { g_diagnostics.store(stream); }

void printDiagnostic(const char* format, ...) {
  FILE* stream = g_diagnostics.load();
  if (stream == nullptr) stream = stdout;
  va_list args;
  va_start(args, format);
  std::vfprintf(stream, format, args);
  va_end(args);
}

}  // namespace vvc
