/*
 * Keeps a GL texture and the pixels of an AHardwareBuffer in step by copying between them.
 * bind_to_texture uploads the buffer into the texture bound to GL_TEXTURE_2D, remembers that
 * texture and its context, and registers the image as the buffer's mirror. From then on to_cpu
 * reads the texture back into buffer memory and to_gpu uploads that memory again. Both do nothing
 * before a successful bind or outside the context of that bind, and both put back the GL bindings
 * and pixel-store values they change.
 */
#include "native_buffer_image.h"

#include <orvia_common/half_float.h>

#include <cstdio>
#include <vector>

namespace orvia::platform {
namespace {

struct GlFormat {
  GLenum internal_format;
  GLenum format;
  GLenum type;
  bool opaque;  // the buffer has no alpha: sampling sees 1
};

// Single list of the formats that can be bound; native_buffer_format_supported asks it too, so an
// image is not created for a format that bind_to_texture would refuse. On false, out is left as it
// was.
bool gl_format_of(uint32_t format, GlFormat* out) {
  switch (format) {
    case AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM:
      *out = {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, false};
      return true;
    case AHARDWAREBUFFER_FORMAT_R8G8B8X8_UNORM:
      *out = {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, true};
      return true;
    case AHARDWAREBUFFER_FORMAT_R8G8B8_UNORM:
      *out = {GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, false};
      return true;
    case AHARDWAREBUFFER_FORMAT_R5G6B5_UNORM:
      *out = {GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, false};
      return true;
    case AHARDWAREBUFFER_FORMAT_R16G16B16A16_FLOAT:
      *out = {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, false};
      return true;
    case AHARDWAREBUFFER_FORMAT_R8_UNORM:
      *out = {GL_R8, GL_RED, GL_UNSIGNED_BYTE, false};
      return true;
    default:
      return false;
  }
}

GLint get_integer(GLenum name) {
  GLint value = 0;
  glGetIntegerv(name, &value);
  return value;
}

// Unpack state for rows of `stride` pixels, restored on destruction.
class UnpackRows {
 public:
  explicit UnpackRows(uint32_t stride)
      : alignment_(get_integer(GL_UNPACK_ALIGNMENT)),
        row_length_(get_integer(GL_UNPACK_ROW_LENGTH)),
        buffer_(get_integer(GL_PIXEL_UNPACK_BUFFER_BINDING)) {
    // With an unpack buffer bound, GL would take the pixel pointer as an offset into it. Alignment
    // 1 keeps GL from padding rows: five RGB8 pixels are 15 bytes, which an alignment of 4 would
    // read as 16. The row length skips the buffer's padding when the stride exceeds the width.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(stride));
  }
  ~UnpackRows() {
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment_);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length_);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(buffer_));
  }
  UnpackRows(const UnpackRows&) = delete;
  UnpackRows& operator=(const UnpackRows&) = delete;

 private:
  GLint alignment_, row_length_, buffer_;
};

// 8-bit unorm channel back to a 5- or 6-bit one (exact inverse of the
// expansion GL applies when it reads a 565 texture as 8 bits).
uint16_t narrow_unorm(uint8_t value, uint32_t max) {
  // Adding 127 rounds to nearest. A 5-bit 16 expands to 132, and (132 * 31 + 127) / 255 gives 16
  // again.
  return static_cast<uint16_t>((value * max + 127) / 255);
}

// Packs RGBA rows read from GL (tightly, `width` pixels each) into the
// buffer's layout.
void pack_rows(uint32_t format, const AHardwareBuffer_Desc& desc, const uint8_t* rgba,
               uint8_t* pixels) {
  const uint32_t bpp = hardware_buffer_bytes_per_pixel(format);
  for (uint32_t y = 0; y < desc.height; ++y) {
    const uint8_t* src = rgba + size_t{y} * desc.width * 4;
    // The stride counts pixels, so it is scaled to bytes; the source rows have no padding.
    uint8_t* dst = pixels + size_t{y} * desc.stride * bpp;
    for (uint32_t x = 0; x < desc.width; ++x, src += 4) {
      switch (format) {
        case AHARDWAREBUFFER_FORMAT_R8G8B8_UNORM:
          dst[3 * x] = src[0];
          dst[3 * x + 1] = src[1];
          dst[3 * x + 2] = src[2];
          break;
        case AHARDWAREBUFFER_FORMAT_R5G6B5_UNORM: {
          // Red takes the top five bits, green the middle six and blue the low five, stored low
          // byte first. Full red is 0xF800, written as 0x00, 0xF8.
          const uint16_t v = static_cast<uint16_t>((narrow_unorm(src[0], 31) << 11) |
                                                   (narrow_unorm(src[1], 63) << 5) |
                                                   narrow_unorm(src[2], 31));
          dst[2 * x] = static_cast<uint8_t>(v & 0xFF);
          dst[2 * x + 1] = static_cast<uint8_t>(v >> 8);
          break;
        }
        case AHARDWAREBUFFER_FORMAT_R8_UNORM:
          dst[x] = src[0];
          break;
        default:
          break;
      }
    }
  }
}

void pack_half_rows(const AHardwareBuffer_Desc& desc, const float* rgba, uint8_t* pixels) {
  for (uint32_t y = 0; y < desc.height; ++y) {
    const float* src = rgba + size_t{y} * desc.width * 4;
    // A pixel is four halves, 8 bytes, hence the factor on the stride.
    auto* dst = reinterpret_cast<uint16_t*>(pixels + size_t{y} * desc.stride * 8);
    for (uint32_t i = 0; i < desc.width * 4; ++i) dst[i] = float_to_half(src[i]);
  }
}

}  // namespace

bool native_buffer_format_supported(uint32_t format) {
  GlFormat unused;
  return gl_format_of(format, &unused);
}

NativeBufferImage::NativeBufferImage(AHardwareBuffer* buffer) : buffer_(buffer) {
  // The image holds its own reference, so the buffer stays alive even if the caller releases
  // theirs before destroying the image.
  AHardwareBuffer_acquire(buffer_);
}

NativeBufferImage::~NativeBufferImage() {
  // The buffer may live on through other references, so it must stop pointing at this object
  // before the object goes.
  hardware_buffer_set_mirror(buffer_, nullptr);
  AHardwareBuffer_release(buffer_);
}

bool NativeBufferImage::bind_to_texture(GLenum target, bool immutable) {
  AHardwareBuffer_Desc desc{};
  AHardwareBuffer_describe(buffer_, &desc);
  GlFormat gl{};
  // GL offers no image handle to attach here, so the texture is found through the current binding.
  // A binding of 0 means there is no texture to fill, and the bind fails with nothing changed.
  const GLuint texture = static_cast<GLuint>(get_integer(GL_TEXTURE_BINDING_2D));
  if (target != GL_TEXTURE_2D || texture == 0 || !gl_format_of(desc.format, &gl) ||
      eglGetCurrentContext() == EGL_NO_CONTEXT) {
    return false;
  }
  {
    UnpackRows rows(desc.stride);
    const auto width = static_cast<GLsizei>(desc.width);
    const auto height = static_cast<GLsizei>(desc.height);
    const uint8_t* pixels = hardware_buffer_pixels(buffer_);
    if (immutable) {
      // glTexStorage2D only allocates, so the pixels need a second call. The storage has a single
      // level, whose size and format can't be changed afterwards.
      glTexStorage2D(target, 1, gl.internal_format, width, height);
      glTexSubImage2D(target, 0, 0, 0, width, height, gl.format, gl.type, pixels);
    } else {
      glTexImage2D(target, 0, static_cast<GLint>(gl.internal_format), width, height, 0, gl.format,
                   gl.type, pixels);
    }
  }
  // An opaque format still has a fourth byte per pixel, which must not show up as alpha. The other
  // case sets GL_ALPHA explicitly, undoing the swizzle an earlier opaque image may have left on
  // this texture.
  glTexParameteri(target, GL_TEXTURE_SWIZZLE_A, gl.opaque ? GL_ONE : GL_ALPHA);
  texture_ = texture;
  context_ = eglGetCurrentContext();
  hardware_buffer_set_mirror(buffer_, this);
  return true;
}

bool NativeBufferImage::bound_here() const {
  if (texture_ == 0) return false;
  // A texture name has meaning only in its own context or share group, so the context is compared
  // before GL is asked about the name.
  if (eglGetCurrentContext() != context_) {
    std::fprintf(stderr,
                 "native buffer image: lock outside the context the image is bound in; "
                 "the buffer is not brought into step\n");
    return false;
  }
  // False once the texture has been deleted; the copy is then skipped without a message.
  return glIsTexture(texture_) == GL_TRUE;
}

void NativeBufferImage::to_cpu(const AHardwareBuffer_Desc& desc, uint8_t* pixels) {
  if (!bound_here()) return;
  const GLint read_fbo = get_integer(GL_READ_FRAMEBUFFER_BINDING);
  const GLint pack_alignment = get_integer(GL_PACK_ALIGNMENT);
  const GLint pack_row_length = get_integer(GL_PACK_ROW_LENGTH);
  const GLint pack_buffer = get_integer(GL_PIXEL_PACK_BUFFER_BINDING);

  GLuint fbo = 0;
  // GL ES has no glGetTexImage, so the texture is attached to a temporary framebuffer and read
  // from there.
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);

  const auto width = static_cast<GLsizei>(desc.width);
  const auto height = static_cast<GLsizei>(desc.height);
  if (glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
    if (desc.format == AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM ||
        desc.format == AHARDWAREBUFFER_FORMAT_R8G8B8X8_UNORM) {
      // These formats match the buffer's layout, so GL writes straight into it, with the row
      // length stepping over the stride padding.
      glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(desc.stride));
      glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    } else if (desc.format == AHARDWAREBUFFER_FORMAT_R16G16B16A16_FLOAT) {
      // Half-float pixels are read as full floats, a combination GL ES accepts for float
      // attachments, and narrowed by pack_half_rows.
      std::vector<float> rgba(size_t{desc.width} * desc.height * 4);
      glPixelStorei(GL_PACK_ROW_LENGTH, 0);
      glReadPixels(0, 0, width, height, GL_RGBA, GL_FLOAT, rgba.data());
      pack_half_rows(desc, rgba.data(), pixels);
    } else {
      // The remaining formats are read as RGBA bytes, which GL ES accepts for normalised
      // attachments, into a tight temporary; pack_rows then drops the extra channels and applies
      // the stride.
      std::vector<uint8_t> rgba(size_t{desc.width} * desc.height * 4);
      glPixelStorei(GL_PACK_ROW_LENGTH, 0);
      glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
      pack_rows(desc.format, desc, rgba.data(), pixels);
    }
  } else {
    std::fprintf(stderr, "native buffer image: texture of format %u cannot be read back\n",
                 desc.format);
  }

  // Reached after an incomplete framebuffer too, so the caller's state returns on both paths. The
  // old binding comes back first, so the temporary framebuffer is no longer bound when it is
  // deleted.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_fbo));
  glDeleteFramebuffers(1, &fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, pack_alignment);
  glPixelStorei(GL_PACK_ROW_LENGTH, pack_row_length);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(pack_buffer));
}

void NativeBufferImage::to_gpu(const AHardwareBuffer_Desc& desc, const uint8_t* pixels) {
  GlFormat gl{};
  if (!bound_here() || !gl_format_of(desc.format, &gl)) return;
  const GLint bound = get_integer(GL_TEXTURE_BINDING_2D);
  glBindTexture(GL_TEXTURE_2D, texture_);
  {
    UnpackRows rows(desc.stride);
    // Replaces the contents without reallocating, which works for immutable storage as well as
    // mutable.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(desc.width),
                    static_cast<GLsizei>(desc.height), gl.format, gl.type, pixels);
  }
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
}

}  // namespace orvia::platform
