// An EGL image over an Android native (hardware) buffer, emulated on Mesa:
// binding it to a texture gives that texture real GL storage of the matching
// format, filled from the buffer, and the image then mirrors the buffer at
// its lock points (GPU to CPU when locked for reading, CPU to GPU when a
// write lock ends).
//
// The mirror does its GL work in the current context, which must be the
// context the image was bound in: on the frame road every lock happens on
// the thread that owns that context.
#pragma once

#include <android/hardware_buffer.h>
#include <orvia_platform/hardware_buffer_mirror.h>

#include <EGL/egl.h>
#include <GLES3/gl3.h>

namespace orvia::platform {

class NativeBufferImage final : public HardwareBufferMirror {
 public:
  // Takes one reference on `buffer` for the image's life.
  explicit NativeBufferImage(AHardwareBuffer* buffer);
  ~NativeBufferImage() override;
  NativeBufferImage(const NativeBufferImage&) = delete;
  NativeBufferImage& operator=(const NativeBufferImage&) = delete;

  // Gives the texture bound to `target` (GL_TEXTURE_2D) storage for this
  // image, mutable or immutable, and fills it from the buffer.
  bool bind_to_texture(GLenum target, bool immutable);

  void to_cpu(const AHardwareBuffer_Desc& desc, uint8_t* pixels) override;
  void to_gpu(const AHardwareBuffer_Desc& desc, const uint8_t* pixels) override;

 private:
  bool bound_here() const;

  AHardwareBuffer* buffer_;
  GLuint texture_ = 0;
  EGLContext context_ = EGL_NO_CONTEXT;
};

// True when `format` is a buffer format with a GL texture equivalent.
bool native_buffer_format_supported(uint32_t format);

}  // namespace orvia::platform
