// Where the model reader and the interpreter send their error messages.
#pragma once

#include <cstdarg>

namespace tflite {

class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual int Report(const char* format, va_list args) = 0;
  int Report(const char* format, ...);
};

// Writes every report to standard error, one line each.
ErrorReporter* DefaultErrorReporter();

}  // namespace tflite
