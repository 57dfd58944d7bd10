/*
 * Allocates a hardware buffer, wraps it in an EGL image and attaches that image to a GL texture,
 * so CPU and GL reach the same pixels. The constructor sets valid_ as its last step, and the lock
 * functions refuse a proxy without it. Each successful lock needs an unlock(); copy_from() pairs
 * its own. The destructor frees whatever was made, handing the GL names to dispose_gl_objects()
 * because their context may not be current on this thread.
 */
#include <srqiv/egl_texture_proxy.h>

#include <srqiv/egl_image_api.h>
#include <srqiv/qiv_log.h>
#include <srqiv/gl_object_disposal.h>
#include <srqiv/hardware_buffer_api.h>

#include <cstring>

namespace srqiv {

int32_t proxy_bytes_per_pixel(uint32_t format) {
  switch (format) {
    case AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM:
    case AHARDWAREBUFFER_FORMAT_R8G8B8X8_UNORM:
      return 4;
    case AHARDWAREBUFFER_FORMAT_R8G8B8_UNORM:
      return 3;
    case AHARDWAREBUFFER_FORMAT_R5G6B5_UNORM:
      return 2;
    case AHARDWAREBUFFER_FORMAT_R16G16B16A16_FLOAT:
      return 8;
    case AHARDWAREBUFFER_FORMAT_R8_UNORM:
      return 1;
    default:
      return 0;
  }
}

}  // namespace srqiv

using srqiv::egl_image_api;
using srqiv::hardware_buffer_api;

// A failed step returns early and leaves valid_ false instead of throwing, so callers must check
// valid(). Handles are stored as they are made, so the destructor can tell what to free.
EGLTextureProxy::EGLTextureProxy(int width, int height, uint32_t format, uint64_t usage,
                                 int filter)
    : format_(format),
      usage_(static_cast<uint32_t>(usage)),
      width_(width),
      height_(height),
      filter_(filter) {
  if (!srqiv::hardware_buffer_available()) {
    QIV_LOGE("Hardware buffer is not available.\n");
    return;
  }
  if (eglGetCurrentContext() == EGL_NO_CONTEXT) {
    QIV_LOGE("GLContext is missing.\n");
    return;
  }
  if (!srqiv::load_egl_image_api()) return;
  bytes_per_pixel_ = srqiv::proxy_bytes_per_pixel(format);
  if (bytes_per_pixel_ == 0) {
    QIV_LOGE("Unexpected hardware color format:%d\n", static_cast<int>(format));
    return;
  }

  AHardwareBuffer_Desc desc{};
  desc.width = static_cast<uint32_t>(width);
  desc.height = static_cast<uint32_t>(height);
  desc.layers = 1;
  desc.format = format;
  desc.usage = usage;
  desc.stride = static_cast<uint32_t>(width);
  if (hardware_buffer_api().allocate(&desc, &buffer_) != 0 || buffer_ == nullptr) {
    buffer_ = nullptr;
    QIV_LOGE("HardwareBuffer allocation failed.\n");
    return;
  }
  // The allocator may pad rows, so the stride is read back, in pixels. Width 100, height 10, 4
  // bytes per pixel and a stride of 128 give 4 * 10 * 128 = 5120 bytes, not 4000.
  hardware_buffer_api().describe(buffer_, &desc);
  stride_ = static_cast<int32_t>(desc.stride);
  byte_size_ = int64_t{bytes_per_pixel_} * height_ * stride_;

  const srqiv::EglImageApi& egl = egl_image_api();
  const EGLint attributes[] = {EGL_IMAGE_PRESERVED_KHR, EGL_TRUE, EGL_NONE};
  image_ = egl.create_image(eglGetDisplay(EGL_DEFAULT_DISPLAY), EGL_NO_CONTEXT,
                            EGL_NATIVE_BUFFER_ANDROID, egl.get_native_client_buffer(buffer_),
                            attributes);
  if (image_ == EGL_NO_IMAGE_KHR) {
    QIV_LOGE("Fail to create EGLImage.\n");
    return;
  }

  // Recorded before any GL name exists, so the destructor knows where to delete the texture.
  context_ = eglGetCurrentContext();
  GLuint texture = 0;
  glGenTextures(1, &texture);
  if (GLenum error = glGetError(); error != GL_NO_ERROR) {
    QIV_LOGE("Proxy generate texture2d failed with code:%d\n", static_cast<int>(error));
    return;
  }
  texture_ = texture;  // from here on the destructor deletes it
  glBindTexture(GL_TEXTURE_2D, texture_);
  if (GLenum error = glGetError(); error != GL_NO_ERROR) {
    QIV_LOGE("Proxy bind texture2d failed with code:%d\n", static_cast<int>(error));
    return;
  }
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLfloat>(filter));
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLfloat>(filter));
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLfloat>(GL_CLAMP_TO_EDGE));
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLfloat>(GL_CLAMP_TO_EDGE));
  // Acts on the texture currently bound, so it must follow glBindTexture; the texture then takes
  // its pixels from the hardware buffer.
  egl.image_target_texture_2d(GL_TEXTURE_2D, image_);
  valid_ = true;
}

EGLTextureProxy::~EGLTextureProxy() {
  if (buffer_ != nullptr) hardware_buffer_api().release(buffer_);
  if (image_ != EGL_NO_IMAGE_KHR) {
    egl_image_api().destroy_image(eglGetDisplay(EGL_DEFAULT_DISPLAY), image_);
  }
  // The texture, framebuffer and program die with the proxy, in its context.
  srqiv::dispose_gl_objects(context_, {texture_, framebuffer_, program_}, context_ending_);
}

bool EGLTextureProxy::lock(uint64_t usage, void** pixels) {
  if (!valid_) return false;
  // The -1 means there is no fence to wait for, and the null rectangle locks the whole buffer.
  return hardware_buffer_api().lock(buffer_, usage, -1, nullptr, pixels) == 0;
}

bool EGLTextureProxy::lock_read(void** pixels) {
  return lock(AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN, pixels);
}

bool EGLTextureProxy::lock_write(void** pixels) {
  return lock(AHARDWAREBUFFER_USAGE_CPU_WRITE_OFTEN, pixels);
}

void EGLTextureProxy::unlock() {
  if (valid_) hardware_buffer_api().unlock(buffer_, nullptr);
}

bool EGLTextureProxy::copy_from(const EGLTextureProxy* source) {
  if (source == nullptr) return false;
  if (source->format_ != format_ || source->width_ != width_ || source->height_ != height_) {
    QIV_LOGE("Fail to copy data from incompatible proxy.\n");
    return false;
  }
  void* destination_pixels = nullptr;
  void* source_pixels = nullptr;
  // Each flag records a lock taken by this call, so the cleanup below releases just those, also
  // when the other side failed.
  const bool locked_here = valid_ && lock_write(&destination_pixels);
  // Locking the source changes only its buffer's state, not the proxy.
  auto* readable = const_cast<EGLTextureProxy*>(source);
  const bool locked_there = readable->valid_ && readable->lock_read(&source_pixels);

  if (locked_here && locked_there && destination_pixels != nullptr && source_pixels != nullptr) {
    auto* to = static_cast<uint8_t*>(destination_pixels);
    const auto* from = static_cast<const uint8_t*>(source_pixels);
    // With format and size already equal, equal strides make byte_size_ right for both sides, so
    // one copy covers everything, padding included. Otherwise rows go singly: with width 100, 4
    // bytes per pixel and strides 128 and 112, each copies 400 bytes while the offsets grow by 512
    // and 448.
    if (stride_ == source->stride_) {
      std::memcpy(to, from, static_cast<size_t>(byte_size_));
    } else {
      const size_t row = size_t(width_) * bytes_per_pixel_;
      for (int32_t y = 0; y < height_; ++y) {
        std::memcpy(to + size_t(y) * stride_ * bytes_per_pixel_,
                    from + size_t(y) * source->stride_ * source->bytes_per_pixel_, row);
      }
    }
  }
  if (locked_here) unlock();
  if (locked_there) readable->unlock();
  return locked_here && locked_there;
}

// Makes the framebuffer on first use, in the current context, which must be context_ for the
// destructor to delete it there. After an error framebuffer_ stays 0, so the next call tries
// again.
GLuint EGLTextureProxy::ensure_framebuffer() {
  if (framebuffer_ == 0) {
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    if (glGetError() != GL_NO_ERROR) {
      QIV_LOGE("Fail to generate fbo.\n");
      return framebuffer;
    }
    framebuffer_ = framebuffer;
  }
  return framebuffer_;
}

bool EGLTextureProxy::validate_program() {
  if (program_ == 0) return false;
  // Validation judges the program against the current GL state, so textures and samplers must be
  // set up first.
  glValidateProgram(program_);
  GLint status = 0;
  glGetProgramiv(program_, GL_VALIDATE_STATUS, &status);
  return status == 1;
}

// The count starts at 0 and has no lock of its own; threads sharing a proxy must change it under
// the cache mutex.
int EGLTextureProxy::add_hold() { return ++holds_; }

int EGLTextureProxy::drop_hold() { return --holds_; }
