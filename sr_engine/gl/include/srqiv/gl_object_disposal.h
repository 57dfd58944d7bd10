// GL objects die in the context that owns them. A proxy or watermark texture
// may be released on a thread where that context is not current; its objects
// then wait until the context is current on a thread that calls into the
// caches again, or are forgotten when the context itself goes away.
#pragma once

#include <EGL/egl.h>
#include <GLES3/gl3.h>

namespace srqiv {

struct GlObjects {
  GLuint texture = 0;
  GLuint framebuffer = 0;
  GLuint program = 0;
};

// Deletes `objects` now when `context` is current. Otherwise they wait for
// the context, unless `context_ending` says the context is going away (its
// destruction frees them, and its address may be reused by a new context).
void dispose_gl_objects(EGLContext context, const GlObjects& objects, bool context_ending);
// Deletes what waits for the current context.
void collect_gl_objects_of_current_context();
// The context is going away: delete what waits for it when it is current,
// else forget it (the context's destruction frees it).
void settle_gl_objects_of_context(EGLContext context);
// Number of objects waiting for `context` (for tests).
int pending_gl_objects(EGLContext context);

}  // namespace srqiv
