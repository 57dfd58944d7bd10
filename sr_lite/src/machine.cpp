/*
 * Thin forwarding to the steady clock, std::async and the GL driver, with no state of its own; the
 * GL calls act on whatever the caller has bound.
 */
#include "machine.h"

#include <chrono>

namespace srlite {

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::future<void> start_thread(std::function<void()> task) {
  // The returned future blocks in its destructor until the task has finished.
  return std::async(std::launch::async, std::move(task));
}

GLenum new_framebuffer_status() { return glCheckFramebufferStatus(GL_FRAMEBUFFER); }

void* map_pixel_buffer(GLenum target, GLsizeiptr length, GLbitfield access) {
  return glMapBufferRange(target, 0, length, access);
}

}  // namespace srlite
