/*
 * Decides whether the current context can be used for rendering, and returns to the default
 * framebuffer after a draw. check_gles_context runs the extension and version check once and keeps
 * the result for the whole process, so contexts made current later share the first one's verdict.
 */
#include <srqiv/gles_context.h>

#include <srqiv/qiv_log.h>

#include <GLES3/gl3.h>

#include <cstring>
#include <mutex>

namespace srqiv {
namespace {

// The extensions the renders rely on, in the order they are checked.
const char* const kRequiredExtensions[] = {"GL_OES_texture_npot", "GL_OES_EGL_image_external",
                                           "GL_OES_EGL_image_external_essl3"};

bool contains(const char* text, const char* part) {
  return text != nullptr && std::strstr(text, part) != nullptr;
}

// Checked once per process, against the context current at the first frame.
bool run_capability_check() {
  const auto* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  QIV_LOGI("GL Extensions:%s\n", extensions != nullptr ? extensions : "");
  bool extensions_valid = true;
  for (const char* requested : kRequiredExtensions) {
    // After the first missing extension the flag stays false, so the later ones are logged as
    // failed without a search. If the second of three is missing, two failures are logged.
    if (!extensions_valid || !contains(extensions, requested)) {
      extensions_valid = false;
      QIV_LOGE("Check failed: %s ==> %s\n\n", "ext_valid", "requested_exts[i]");
    }
  }
  if (!extensions_valid) return false;
  const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  QIV_LOGI("GL Version:%s\n", version != nullptr ? version : "");
  if (!contains(version, "OpenGL ES 3.") && !contains(version, "OpenGL ES 4.")) {
    QIV_LOGE("Check failed: %s ==> %s\n\n", "gles_3", "\"GLES 3.x is not available\"");
    return false;
  }
  return true;
}

}  // namespace

EGLContext check_gles_context() {
  const EGLContext context = eglGetCurrentContext();
  // Leaving before call_once matters: a call without a context does not use up the single check,
  // and the next call with a context can still run it.
  if (context == EGL_NO_CONTEXT) return EGL_NO_CONTEXT;
  static std::once_flag once;
  static bool passed = false;
  std::call_once(once, [] { passed = run_capability_check(); });
  return passed ? context : EGL_NO_CONTEXT;
}

void unbind_framebuffer() {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  QIV_LOGI("Unbind framebuffer\n");
}

}  // namespace srqiv
