/*
 * Routes printf-style reports to the va_list overload that reporters override, and supplies a
 * shared default reporter that writes each message to stderr.
 */
#include "tensorflow/lite/core/api/error_reporter.h"

#include <cstdio>

namespace tflite {

int ErrorReporter::Report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = Report(format, args);
  va_end(args);
  return n;
}

namespace {

class StderrReporter : public ErrorReporter {
 public:
  int Report(const char* format, va_list args) override {
    int n = std::vfprintf(stderr, format, args);
    // Messages arrive without a newline; the returned count leaves this one out.
    std::fputc('\n', stderr);
    return n;
  }
};

}  // namespace

ErrorReporter* DefaultErrorReporter() {
  static StderrReporter reporter;
  return &reporter;
}

}  // namespace tflite
