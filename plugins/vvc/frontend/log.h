// Logging of the VVC decoder library: one process-wide callback behind one
// mutex, the failure line every parser prints, and the few diagnostics that go
// to a text stream (standard output by default) instead of the log.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "include/vvc_probe.h"  // the callback type and its setter

extern "C" {

void vvcd_log_print(int level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
}

namespace vvc {

constexpr int kLogError = 16;
constexpr int kLogWarning = 24;
constexpr int kLogInfo = 32;
constexpr int kLogVerbose = 40;
constexpr int kLogDebug = 48;
constexpr int kLogTrace = 56;

extern const char kLogTag[];  // "kemvvc"

// Logs "[kemvvc] function is <function>, line is <line>, status is <status>"
// at error level and hands the status back, so a check reads
// `return logFailure("parseSPS", __LINE__, -1);`.
int logFailure(const char* function, int line, int status);

// Logs "[kemvvc] refused: <feature> (not supported by this decoder)" at error
// level: the one line that tells a player's log, or a tool, why a stream was
// refused (the failure lines that follow only say where). `feature` names
// what the stream uses, for example "several subpictures".
void logRefusal(const char* feature);

// A few checks write "%d %s\n" lines (and "too many bits read") to a text
// stream rather than to the log; the stream is standard output unless a host
// tool redirects it (for example to keep its own standard output clean).
void setDiagnosticStream(FILE* stream);
void printDiagnostic(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// While an instance lives on a thread, the first failure line logged on that
// thread is also kept in it (for tools that report why a stream failed).
class FailureCapture {
 public:
  FailureCapture();
  ~FailureCapture();
  FailureCapture(const FailureCapture&) = delete;
  FailureCapture& operator=(const FailureCapture&) = delete;
  const char* firstLine() const { return first_; }
  bool captured() const { return first_[0] != 0; }
  void record(const char* line);
  // Forgets the line kept so far (the next failure line is kept instead).
  void clear() { first_[0] = 0; }

 private:
  FailureCapture* previous_;
  char first_[160] = {};
};

}  // namespace vvc

// Failure line named after the enclosing function.
#define VVC_FAIL(status) ::vvc::logFailure(__func__, __LINE__, (status))
// Failure line under an explicit name (for checks the standard names after a step).
#define VVC_FAIL_AS(name, status) ::vvc::logFailure((name), __LINE__, (status))
