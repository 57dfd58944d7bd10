/*
 * Resolves the EGL image entry points into one table shared by the process. load_egl_image_api()
 * runs the look-up once, even with threads racing, and repeats that result on later calls, so a
 * failure is final.
 */
#include <srqiv/egl_image_api.h>

#include <mutex>

namespace srqiv {
namespace {

EglImageApi g_api;
bool g_available = false;
std::once_flag g_once;

template <typename Fn>
bool look_up(const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(eglGetProcAddress(name));
  return *out != nullptr;
}

void load() {
  g_available = look_up("eglGetNativeClientBufferANDROID", &g_api.get_native_client_buffer) &&
                look_up("eglCreateImageKHR", &g_api.create_image) &&
                look_up("eglDestroyImageKHR", &g_api.destroy_image) &&
                look_up("glEGLImageTargetTexture2DOES", &g_api.image_target_texture_2d) &&
                look_up("glEGLImageTargetTexStorageEXT", &g_api.image_target_tex_storage) &&
                look_up("glEGLImageTargetTextureStorageEXT", &g_api.image_target_texture_storage);
}

}  // namespace

bool load_egl_image_api() {
  std::call_once(g_once, load);
  return g_available;
}

// Entries may be null unless load_egl_image_api() has returned true.
const EglImageApi& egl_image_api() { return g_api; }

}  // namespace srqiv
