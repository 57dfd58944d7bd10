/*
 * Brings up a surfaceless EGL display and an OpenGL ES 3 context, stopping at the first step that
 * fails and leaving its message in error_.
 */
#include <orvia_platform/headless_egl.h>

#include <EGL/eglext.h>

#include <cstdio>
#include <cstdlib>

namespace orvia::platform {
namespace {

// eglGetError reports on the latest EGL call of the thread, so this must run straight after the
// failing one.
std::string egl_failure(const char* what) {
  char text[96];
  std::snprintf(text, sizeof text, "%s failed (EGL error 0x%04x)", what, eglGetError());
  return text;
}

}  // namespace

HeadlessEgl::HeadlessEgl() {
  // Code under test asks for the default display; on this machine that must
  // be the surfaceless one too.
  setenv("EGL_PLATFORM", "surfaceless", 1);
  auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (get_platform_display == nullptr) {
    error_ = "eglGetPlatformDisplayEXT is missing";
    return;
  }
  display_ = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0, minor = 0;
  if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, &major, &minor)) {
    error_ = egl_failure("surfaceless eglInitialize");
    // Clearing the display makes the destructor return early, as there is nothing to tear down.
    display_ = EGL_NO_DISPLAY;
    return;
  }
  if (!eglBindAPI(EGL_OPENGL_ES_API)) {
    error_ = egl_failure("eglBindAPI");
    return;
  }
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0,
                               EGL_NONE};
  // Without a config the context is tied to no surface format, which suits make_current, where
  // both surfaces are EGL_NO_SURFACE.
  context_ = eglCreateContext(display_, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (context_ == EGL_NO_CONTEXT) {
    error_ = egl_failure("eglCreateContext (OpenGL ES 3)");
    return;
  }
  if (!make_current()) error_ = egl_failure("eglMakeCurrent");
}

HeadlessEgl::~HeadlessEgl() {
  if (display_ == EGL_NO_DISPLAY) return;
  if (context_ != EGL_NO_CONTEXT) {
    // Released only if it is still current, so another context made current on this thread since
    // then stays in place.
    if (eglGetCurrentContext() == context_) release_current();
    eglDestroyContext(display_, context_);
  }
  // The display stays initialised: other fixtures of the process share it.
}

bool HeadlessEgl::make_current() {
  return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE;
}

void HeadlessEgl::release_current() {
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

}  // namespace orvia::platform
