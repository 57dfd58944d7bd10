// What the library takes from the machine it runs on: the clock its stage
// times are measured with, the start of the background resize thread, and
// the completeness of a freshly made framebuffer, the mapping of a pixel
// buffer. machine.cpp is the real
// thing; the builds the tests use link a controllable one in its place, so
// that slow frames, a process out of threads and a driver that turns a
// framebuffer down or cannot map a buffer can be had on a healthy machine.
#pragma once

#include <GLES3/gl3.h>

#include <cstdint>
#include <functional>
#include <future>

namespace srlite {

// Microseconds of a monotonic clock.
int64_t now_us();

// Runs `task` on a new thread; throws std::system_error when no thread can
// be started.
std::future<void> start_thread(std::function<void()> task);

// glCheckFramebufferStatus of the bound GL_FRAMEBUFFER, right after it was
// made.
GLenum new_framebuffer_status();

// glMapBufferRange of the buffer bound to `target` from offset 0: null when
// the driver cannot map it.
void* map_pixel_buffer(GLenum target, GLsizeiptr length, GLbitfield access);

}  // namespace srlite
