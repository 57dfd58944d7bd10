/*
 * Deletes GL names only while their owning context is current, and parks others in a map keyed by
 * context. dispose_gl_objects() fills the map; the collect and settle calls empty it. g_mutex
 * guards the map, so pending() must be called with it held.
 */
#include <srqiv/gl_object_disposal.h>

#include <map>
#include <mutex>
#include <vector>

namespace srqiv {
namespace {

std::mutex g_mutex;
std::map<EGLContext, std::vector<GlObjects>>& pending() {
  static std::map<EGLContext, std::vector<GlObjects>> map;
  return map;
}

void delete_now(const GlObjects& objects) {
  if (objects.texture != 0) glDeleteTextures(1, &objects.texture);
  if (objects.framebuffer != 0) glDeleteFramebuffers(1, &objects.framebuffer);
  if (objects.program != 0) glDeleteProgram(objects.program);
}

}  // namespace

void dispose_gl_objects(EGLContext context, const GlObjects& objects, bool context_ending) {
  if (context != EGL_NO_CONTEXT && eglGetCurrentContext() == context) {
    delete_now(objects);
    return;
  }
  if (context == EGL_NO_CONTEXT || context_ending) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  pending()[context].push_back(objects);
}

void collect_gl_objects_of_current_context() {
  const EGLContext current = eglGetCurrentContext();
  if (current == EGL_NO_CONTEXT) return;
  // The list is moved out under the lock and deleted after it, so other threads do not wait for
  // the mutex during GL calls.
  std::vector<GlObjects> objects;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = pending().find(current);
    if (it == pending().end()) return;
    objects.swap(it->second);
    pending().erase(it);
  }
  for (const GlObjects& o : objects) delete_now(o);
}

void settle_gl_objects_of_context(EGLContext context) {
  if (context != EGL_NO_CONTEXT && eglGetCurrentContext() == context) {
    collect_gl_objects_of_current_context();
    return;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  pending().erase(context);
}

int pending_gl_objects(EGLContext context) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = pending().find(context);
  // Counts parked records, not GL names: a texture and framebuffer disposed of together count as
  // 1.
  return it == pending().end() ? 0 : static_cast<int>(it->second.size());
}

}  // namespace srqiv
