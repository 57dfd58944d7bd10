// A picture that is at once an Android hardware buffer (CPU-lockable), an EGL
// image over it and a GL texture bound to that image. Proxies are made by the
// proxy cache and used on the thread that owns their EGL context.
#pragma once

#include <srqiv/gl_programs.h>

#include <android/hardware_buffer.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <cstdint>
#include <memory>
#include <vector>

struct SRTextureParams;

class EGLTextureProxy {
 public:
  EGLTextureProxy(int width, int height, uint32_t format, uint64_t usage, int filter);
  virtual ~EGLTextureProxy();
  EGLTextureProxy(const EGLTextureProxy&) = delete;
  EGLTextureProxy& operator=(const EGLTextureProxy&) = delete;

  bool lock_read(void** pixels);
  bool lock_write(void** pixels);
  void unlock();
  bool copy_from(const EGLTextureProxy* source);
  GLuint ensure_framebuffer();
  bool validate_program();
  int add_hold();
  // Drops one hold and returns the new count (the caches decide what follows).
  int drop_hold();
  // The proxy's context is going away: its GL objects are not kept for it.
  void mark_context_ending() { context_ending_ = true; }

  // Programs and renders.
  GLuint build_program(const char* vertex_source, const char* fragment_source);
  bool render_first_stage(const SRTextureParams* params, bool finish, float render_param);
  bool render_third_stage(EGLTextureProxy* model_output, EGLTextureProxy* origin,
                          GLuint target_texture, EGLTextureProxy* low_freq_map, bool add_watermark,
                          GLuint watermark_texture, float out_scale, float out_zero_point);
  bool render_blur_stage(EGLTextureProxy* target, bool finish);

  uint32_t format() const { return format_; }
  uint32_t usage() const { return usage_; }
  int64_t byte_size() const { return byte_size_; }
  int32_t bytes_per_pixel() const { return bytes_per_pixel_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t stride() const { return stride_; }
  bool valid() const { return valid_; }
  int32_t holds() const { return holds_; }
  GLuint texture() const { return texture_; }
  GLuint framebuffer() const { return framebuffer_; }
  GLuint program() const { return program_; }
  int32_t filter() const { return filter_; }
  EGLContext context() const { return context_; }

 private:
  // What the three renders share: framebuffer, viewport, target, program and
  // attributes. Returns false (with the log line written) on failure.
  bool prepare_draw(GLuint target_texture, const char* fragment_source);
  // Sets every uniform through `set_value` (which returns false for a name
  // the render does not know: the render then fails) and binds it.
  template <typename SetValue>
  bool bind_uniforms(SetValue set_value);
  bool lock(uint64_t usage, void** pixels);

  uint32_t format_ = 0;
  uint32_t usage_ = 0;
  int64_t byte_size_ = 0;
  int32_t bytes_per_pixel_ = 0;
  AHardwareBuffer* buffer_ = nullptr;
  EGLImageKHR image_ = EGL_NO_IMAGE_KHR;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t stride_ = 0;
  bool valid_ = false;
  int32_t holds_ = 0;
  GLuint texture_ = 0;
  GLuint framebuffer_ = 0;
  GLuint program_ = 0;
  std::vector<std::unique_ptr<srqiv::GLAttribute>> attributes_;
  int32_t attribute_count_ = 0;
  std::vector<std::unique_ptr<srqiv::GLUniform>> uniforms_;
  int32_t uniform_count_ = 0;
  bool rendered_once_ = false;
  int32_t filter_ = 0;
  // The context the GL objects belong to: they are deleted there.
  EGLContext context_ = EGL_NO_CONTEXT;
  bool context_ending_ = false;
};

namespace srqiv {

// Bytes per pixel of the buffer formats a proxy accepts; 0 for any other.
int32_t proxy_bytes_per_pixel(uint32_t format);

}  // namespace srqiv
