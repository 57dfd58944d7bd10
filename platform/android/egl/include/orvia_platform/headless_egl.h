// A headless OpenGL ES 3 context for tests: Mesa's surfaceless platform,
// no config, no surface, current on the constructing thread.
#pragma once

#include <EGL/egl.h>

#include <string>

namespace orvia::platform {

class HeadlessEgl {
 public:
  // Makes the context current; error() tells what failed otherwise.
  HeadlessEgl();
  ~HeadlessEgl();
  HeadlessEgl(const HeadlessEgl&) = delete;
  HeadlessEgl& operator=(const HeadlessEgl&) = delete;

  bool ok() const { return context_ != EGL_NO_CONTEXT && error_.empty(); }
  const std::string& error() const { return error_; }
  EGLDisplay display() const { return display_; }
  EGLContext context() const { return context_; }

  // Makes this context current again / releases it from the thread.
  bool make_current();
  void release_current();

 private:
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
  std::string error_;
};

}  // namespace orvia::platform
