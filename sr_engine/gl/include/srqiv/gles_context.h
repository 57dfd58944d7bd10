// The one-time check of the calling thread's GL context, and the framebuffer
// reset after every frame.
#pragma once

#include <EGL/egl.h>

namespace srqiv {

// The current context when the process's one-time capability check passed,
// else null.
EGLContext check_gles_context();
// Binds framebuffer 0.
void unbind_framebuffer();

}  // namespace srqiv
