// The machine of the test builds: the real one unless a test says otherwise.
#include "testing_machine.h"

#include <atomic>
#include <chrono>
#include <system_error>

#include "machine.h"

namespace srlite {
namespace {
// Puts switchable faults between the library and the real clock, threads and OpenGL. The setters
// store into process-wide atomics, which the four machine functions read at each call; null or
// zero means the real behaviour. Calls count a fault down, so one not used up stays armed for
// later tests until zero is stored.
std::atomic<int64_t (*)()> g_clock{nullptr};
std::atomic<int> g_fail_thread_starts{0};
std::atomic<int> g_reject_framebuffer_at{0};
std::atomic<int> g_fail_buffer_map_at{0};
}  // namespace

int64_t now_us() {
  if (auto c = g_clock.load()) return c();
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::future<void> start_thread(std::function<void()> task) {
  // fetch_sub returns the value before the decrement: with 2 stored, two calls throw and the third
  // starts its task.
  if (g_fail_thread_starts.load() > 0 && g_fail_thread_starts.fetch_sub(1) > 0)
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  // The future's destructor waits for the task, so a caller that drops it blocks here.
  return std::async(std::launch::async, std::move(task));
}

GLenum new_framebuffer_status() {
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  // Only the step from 1 to 0 rejects: with 3 stored, two framebuffers keep their real status and
  // the third is refused.
  if (g_reject_framebuffer_at.load() > 0 && g_reject_framebuffer_at.fetch_sub(1) == 1)
    return GL_FRAMEBUFFER_UNSUPPORTED;
  return status;
}

void* map_pixel_buffer(GLenum target, GLsizeiptr length, GLbitfield access) {
  if (g_fail_buffer_map_at.load() > 0 && g_fail_buffer_map_at.fetch_sub(1) == 1) return nullptr;
  return glMapBufferRange(target, 0, length, access);
}

namespace testing {
void set_clock(int64_t (*clock)()) { g_clock.store(clock); }
void reject_framebuffer_at(int n) { g_reject_framebuffer_at.store(n); }
void fail_thread_starts(int n) { g_fail_thread_starts.store(n); }
void fail_buffer_map_at(int n) { g_fail_buffer_map_at.store(n); }
}  // namespace testing

}  // namespace srlite
