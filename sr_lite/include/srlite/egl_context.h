// An off-screen EGL context for callers that have none.
#pragma once

#include <EGL/egl.h>
#include <cstdint>

struct EGLContextInfo {
  EGLConfig config;
  EGLSurface surface;
  EGLContext context;
  EGLDisplay display;
  int32_t created;  // 1: made and bound here; 0: the thread already had one
};

// Returns a record (the caller frees it with delete), or null when a context
// could not be made. When the thread already has a current context, nothing
// is made and the handles stay null.
EGLContextInfo* RZCreateEGLContext();
