/*
 * Gives the calling thread a current OpenGL ES context when it has none, and returns a heap record
 * of the result that the caller then owns. The display comes first, then a config, then the
 * surface and context that both depend on them. A step that fails goes through one cleanup lambda
 * and ends in a null result.
 */
#include "srlite/egl_context.h"

#include <new>

EGLContextInfo* RZCreateEGLContext() {
  auto* info = new (std::nothrow) EGLContextInfo{};
  if (!info) return nullptr;
  if (eglGetCurrentContext() != EGL_NO_CONTEXT) {
    // The current context was made elsewhere, so the record carries no handle from here and
    // created stays 0.
    info->created = 0;
    return info;
  }
  info->created = 1;
  auto fail = [info] {
    // Release what the earlier steps made; the display stays initialised,
    // as other users of it in the process may rely on that.
    if (info->context != EGL_NO_CONTEXT) eglDestroyContext(info->display, info->context);
    if (info->surface != EGL_NO_SURFACE) eglDestroySurface(info->display, info->surface);
    delete info;
    return static_cast<EGLContextInfo*>(nullptr);
  };
  info->display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (info->display == EGL_NO_DISPLAY || !eglInitialize(info->display, nullptr, nullptr))
    return fail();
  const EGLint config_attribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                                   EGL_SURFACE_TYPE,    EGL_PBUFFER_BIT,
                                   EGL_RED_SIZE,        8,
                                   EGL_GREEN_SIZE,      8,
                                   EGL_BLUE_SIZE,       8,
                                   EGL_ALPHA_SIZE,      8,
                                   EGL_NONE};
  EGLint count = 0;
  if (!eglChooseConfig(info->display, config_attribs, &info->config, 1, &count) || count < 1)
    return fail();
  // A 1 x 1 pbuffer is enough to make the context current without a window; its size does not
  // limit rendering into framebuffer objects.
  const EGLint surface_attribs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  info->surface = eglCreatePbufferSurface(info->display, info->config, surface_attribs);
  if (info->surface == EGL_NO_SURFACE) return fail();
  const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  info->context = eglCreateContext(info->display, info->config, EGL_NO_CONTEXT, context_attribs);
  if (info->context == EGL_NO_CONTEXT) return fail();
  if (!eglMakeCurrent(info->display, info->surface, info->surface, info->context)) return fail();
  return info;
}
