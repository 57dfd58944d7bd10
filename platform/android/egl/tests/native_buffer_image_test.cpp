/*
 * Checks EGL images over hardware buffers by comparing pixels on both sides of the buffer's lock
 * points. The fixture brings up a context and resolves the extension entry points before a test,
 * and afterwards expects no pending GL error and no live buffer, so a test must destroy its images
 * and release its buffers. The parameterized test sends a pattern from CPU to texture, then a
 * clear colour from texture to CPU, with helpers that encode and decode single pixels. The
 * remaining tests cover opaque alpha, immutable storage, refused arguments and an image made from
 * a GL texture.
 */
#include <android/hardware_buffer.h>
#include <orvia_platform/hardware_buffer_control.h>
#include <orvia_platform/headless_egl.h>

#include <orvia_common/half_float.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
// after gl3.h, which it builds on
#include <GLES2/gl2ext.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace orvia::platform;
using orvia::float_to_half;
using orvia::half_to_float;

// Extension functions are reached through pointers fetched at run time, so the tests call the same
// addresses an application would get from eglGetProcAddress.
struct Entry {
  PFNEGLGETNATIVECLIENTBUFFERANDROIDPROC client_buffer;
  PFNEGLCREATEIMAGEKHRPROC create_image;
  PFNEGLDESTROYIMAGEKHRPROC destroy_image;
  PFNGLEGLIMAGETARGETTEXTURE2DOESPROC target_texture;
  PFNGLEGLIMAGETARGETTEXSTORAGEEXTPROC target_storage;
  PFNGLEGLIMAGETARGETTEXTURESTORAGEEXTPROC target_texture_storage;
};

Entry look_up() {
  Entry e{};
  e.client_buffer = reinterpret_cast<PFNEGLGETNATIVECLIENTBUFFERANDROIDPROC>(
      eglGetProcAddress("eglGetNativeClientBufferANDROID"));
  e.create_image = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
  e.destroy_image =
      reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
  e.target_texture = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
      eglGetProcAddress("glEGLImageTargetTexture2DOES"));
  e.target_storage = reinterpret_cast<PFNGLEGLIMAGETARGETTEXSTORAGEEXTPROC>(
      eglGetProcAddress("glEGLImageTargetTexStorageEXT"));
  e.target_texture_storage = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURESTORAGEEXTPROC>(
      eglGetProcAddress("glEGLImageTargetTextureStorageEXT"));
  return e;
}

// Attribute lists are name and value pairs ended by EGL_NONE; without the terminator the reader
// would run past the array.
const EGLint kPreserved[] = {EGL_IMAGE_PRESERVED_KHR, EGL_TRUE, EGL_NONE};
// A lock is refused unless the buffer was allocated with the matching CPU bits, so the tests that
// lock both ways need both, next to the GPU bits for the texture side.
constexpr uint64_t kAllUsage = AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN |
                               AHARDWAREBUFFER_USAGE_CPU_WRITE_OFTEN |
                               AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE |
                               AHARDWAREBUFFER_USAGE_GPU_COLOR_OUTPUT;

class NativeBufferImageTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test calls through a null entry
  // point.
  void SetUp() override {
    ASSERT_TRUE(egl_.ok()) << egl_.error();
    e_ = look_up();
    ASSERT_NE(e_.client_buffer, nullptr);
    ASSERT_NE(e_.create_image, nullptr);
    ASSERT_NE(e_.destroy_image, nullptr);
    ASSERT_NE(e_.target_texture, nullptr);
    ASSERT_NE(e_.target_storage, nullptr);
    ASSERT_NE(e_.target_texture_storage, nullptr);
  }
  // The GL error flag is sticky, so this also catches errors that a test did not look at itself.
  // The live count reaches zero only when the image's reference is gone as well as the test's own.
  void TearDown() override {
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(hardware_buffer_live_count(), 0);
  }

  AHardwareBuffer* allocate(uint32_t width, uint32_t height, uint32_t format,
                            uint64_t usage = kAllUsage) {
    // The stride passed here is only a filler: allocation computes its own and stores that in the
    // buffer's description.
    AHardwareBuffer_Desc desc{width, height, 1, format, usage, width, 0, 0};
    AHardwareBuffer* buffer = nullptr;
    // EXPECT rather than ASSERT, because gtest's fatal assertions can't be used in a function that
    // returns a value. On failure the caller gets null.
    EXPECT_EQ(AHardwareBuffer_allocate(&desc, &buffer), 0);
    return buffer;
  }
  // Goes through the default display, and takes the context and attributes as parameters so that
  // the refusal test can pass unacceptable ones.
  EGLImageKHR create(AHardwareBuffer* buffer, EGLContext context = EGL_NO_CONTEXT,
                     const EGLint* attributes = kPreserved) {
    return e_.create_image(eglGetDisplay(EGL_DEFAULT_DISPLAY), context, EGL_NATIVE_BUFFER_ANDROID,
                           e_.client_buffer(buffer), attributes);
  }
  void destroy(EGLImageKHR image) {
    EXPECT_EQ(e_.destroy_image(eglGetDisplay(EGL_DEFAULT_DISPLAY), image), EGL_TRUE);
  }

  // Being a member, the context outlives TearDown, which still needs it current for glGetError.
  HeadlessEgl egl_;
  Entry e_{};
};

// Reads a texture through a framebuffer of its own, as RGBA floats.
std::vector<float> read_texture(GLuint texture, int width, int height, bool float_format) {
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  // Four floats per pixel whatever the texture stores, so channel c of pixel (x, y) is at (y *
  // width + x) * 4 + c, with no row padding.
  std::vector<float> out(size_t(width) * height * 4);
  if (float_format) {
    glReadPixels(0, 0, width, height, GL_RGBA, GL_FLOAT, out.data());
  } else {
    std::vector<uint8_t> bytes(out.size());
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
    for (size_t i = 0; i < out.size(); ++i) out[i] = bytes[i] / 255.0f;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  return out;
}

// Clearing through a framebuffer changes the texture on the GPU only; the buffer's host memory
// stays stale until the next read lock.
void clear_texture(GLuint texture, const float rgba[4]) {
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  glClearColor(rgba[0], rgba[1], rgba[2], rgba[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
}

// One pixel of a buffer format as RGBA floats, and back.
struct FormatCase {
  const char* name;
  uint32_t format;
  uint32_t bytes_per_pixel;
  // This can be less than the bytes suggest: RGBX8 has 4 bytes per pixel but 3 channels, so its
  // fourth byte is never compared.
  int channels;       // channels the format stores
  float clear[4];     // representable exactly in the format
};

float channel_of(uint32_t format, const uint8_t* p, int c) {
  switch (format) {
    case AHARDWAREBUFFER_FORMAT_R5G6B5_UNORM: {
      const uint16_t v = static_cast<uint16_t>(p[0] | (p[1] << 8));
      // Red sits in the top 5 bits, green in the middle 6, blue in the low 5. For v = 0x18E2 that
      // gives 3, 7 and 2, so green is scaled by 63 and the others by 31.
      const int bits[3] = {(v >> 11) & 31, (v >> 5) & 63, v & 31};
      return c == 1 ? bits[1] / 63.0f : bits[c] / 31.0f;
    }
    case AHARDWAREBUFFER_FORMAT_R16G16B16A16_FLOAT: {
      uint16_t h;
      std::memcpy(&h, p + 2 * c, 2);
      return half_to_float(h);
    }
    default:
      return p[c] / 255.0f;
  }
}

// A distinct, exactly representable value per pixel and channel.
void write_pattern(uint32_t format, uint8_t* p, int x, int y) {
  switch (format) {
    case AHARDWAREBUFFER_FORMAT_R5G6B5_UNORM: {
      // At x = 2, y = 1 the fields are 3, 7 and 2, which pack to 0x18E2 and are stored low byte
      // first as E2 18, the order channel_of reads.
      const uint16_t v = static_cast<uint16_t>((((x + y) & 31) << 11) | (((3 * x + y) & 63) << 5) |
                                               ((x * y) & 31));
      p[0] = static_cast<uint8_t>(v & 0xFF);
      p[1] = static_cast<uint8_t>(v >> 8);
      break;
    }
    case AHARDWAREBUFFER_FORMAT_R16G16B16A16_FLOAT:
      for (int c = 0; c < 4; ++c) {
        // Steps of 1/16 from -2 up to 0.4375 in a 7 by 5 image are exact in half precision, which
        // lets the float comparison use a tolerance of zero.
        const uint16_t h = float_to_half((x * 4 + y * 3 + c) / 16.0f - 2.0f);
        std::memcpy(p + 2 * c, &h, 2);
      }
      break;
    default:
      // Writes four bytes even for formats with one or three, so pixels must be written left to
      // right: the next pixel overwrites the spill, and the padding fill covers what the row's
      // last pixel leaves. Sums wrap at 256, as with 479 becoming 223.
      for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(x * 37 + y * 11 + c * 71);
      break;
  }
}

// gtest finds this by argument-dependent lookup, so it has to stay in FormatCase's namespace; it
// shows the name in messages instead of raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class NativeBufferFormats : public NativeBufferImageTest,
                            public ::testing::WithParamInterface<FormatCase> {};

TEST_P(NativeBufferFormats, StayInStepAtTheLockPoints) {
  const FormatCase fc = GetParam();
  const int width = 7, height = 5;  // rows shorter than their stride
  AHardwareBuffer* buffer = allocate(width, height, fc.format);
  ASSERT_NE(buffer, nullptr);
  AHardwareBuffer_Desc desc{};
  AHardwareBuffer_describe(buffer, &desc);
  // Without padding the test could not tell stride from width. With the default 64-byte alignment,
  // 7 RGBA8 pixels get a stride of 16, and 7 RGB8 pixels a stride of 64, since 192 is the first
  // multiple of both 64 and 3.
  ASSERT_GT(desc.stride, desc.width);
  const size_t row_bytes = size_t{desc.stride} * fc.bytes_per_pixel;

  // CPU to GPU: the pattern written under a write lock reaches the texture at unlock.
  EGLImageKHR image = create(buffer);
  ASSERT_NE(image, EGL_NO_IMAGE_KHR);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  // The buffer is still all zeros at this point, so the pattern can reach the texture only through
  // the later unlock.
  e_.target_texture(GL_TEXTURE_2D, image);
  ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  void* locked = nullptr;
  // A write-only lock does not pull from the GPU; it marks the buffer as written, which is what
  // makes the last unlock upload.
  ASSERT_EQ(AHardwareBuffer_lock(buffer, AHARDWAREBUFFER_USAGE_CPU_WRITE_OFTEN, -1, nullptr,
                                 &locked), 0);
  auto* pixels = static_cast<uint8_t*>(locked);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) write_pattern(fc.format, pixels + y * row_bytes + x * fc.bytes_per_pixel, x, y);
    std::memset(pixels + y * row_bytes + width * fc.bytes_per_pixel, 0xEE,
                row_bytes - width * fc.bytes_per_pixel);  // padding the GPU must never touch
  }
  ASSERT_EQ(AHardwareBuffer_unlock(buffer, nullptr), 0);

  const bool is_float = fc.format == AHARDWAREBUFFER_FORMAT_R16G16B16A16_FLOAT;
  std::vector<float> gpu = read_texture(texture, width, height, is_float);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < fc.channels && c < 3 + (fc.channels == 4); ++c) {
        // The pixels pointer is still readable after the unlock because it is the buffer's own
        // host memory, which lasts until the final release. The tolerance covers 8-bit rounding:
        // 3/31 reads back as 25/255, about 0.0013 away.
        ASSERT_NEAR(gpu[(y * width + x) * 4 + c],
                    channel_of(fc.format, pixels + y * row_bytes + x * fc.bytes_per_pixel, c),
                    is_float ? 0.0 : 1.0 / 255)  // the check reads 8 bits per channel
            << x << "," << y << " channel " << c;
      }
    }
  }

  // GPU to CPU: a clear of the texture is what a read lock sees.
  clear_texture(texture, fc.clear);
  // The download happens only because the earlier unlock cleared the written mark; with a write
  // still pending, a read lock keeps the CPU's pixels.
  ASSERT_EQ(AHardwareBuffer_lock(buffer, AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN, -1, nullptr,
                                 &locked), 0);
  pixels = static_cast<uint8_t*>(locked);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < fc.channels; ++c) {
        ASSERT_FLOAT_EQ(channel_of(fc.format, pixels + y * row_bytes + x * fc.bytes_per_pixel, c),
                        fc.clear[c])
            << x << "," << y << " channel " << c;
      }
    }
    // A download that copied whole strides would overwrite the 0xEE fill. For RGBA8 the pixels end
    // at byte 28 and this looks at byte 63.
    ASSERT_EQ(pixels[y * row_bytes + row_bytes - 1], 0xEE) << "padding of row " << y;
  }
  ASSERT_EQ(AHardwareBuffer_unlock(buffer, nullptr), 0);

  AHardwareBuffer_release(buffer);  // the image keeps it alive
  EXPECT_EQ(hardware_buffer_live_count(), 1);
  destroy(image);
  glDeleteTextures(1, &texture);
}

// The clear values are multiples of 1/255, 1/31 or 1/63 to suit each format. The half-float case
// goes below 0 and above 1 to show that nothing clamps. Names become part of the test names, so
// they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, NativeBufferFormats,
    ::testing::Values(
        FormatCase{"RGBA8", AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM, 4, 4,
                   {10 / 255.0f, 128 / 255.0f, 1.0f, 77 / 255.0f}},
        FormatCase{"RGBX8", AHARDWAREBUFFER_FORMAT_R8G8B8X8_UNORM, 4, 3,
                   {0.0f, 200 / 255.0f, 3 / 255.0f, 1.0f}},
        FormatCase{"RGB8", AHARDWAREBUFFER_FORMAT_R8G8B8_UNORM, 3, 3,
                   {1 / 255.0f, 254 / 255.0f, 99 / 255.0f, 1.0f}},
        FormatCase{"RGB565", AHARDWAREBUFFER_FORMAT_R5G6B5_UNORM, 2, 3,
                   {10 / 31.0f, 40 / 63.0f, 3 / 31.0f, 1.0f}},
        FormatCase{"RGBA16F", AHARDWAREBUFFER_FORMAT_R16G16B16A16_FLOAT, 8, 4,
                   {0.5f, -1.25f, 2.0f, 0.125f}},
        FormatCase{"R8", AHARDWAREBUFFER_FORMAT_R8_UNORM, 1, 1, {66 / 255.0f, 0, 0, 1}}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

TEST_F(NativeBufferImageTest, OpaqueFormatSamplesAlphaAsOne) {
  AHardwareBuffer* buffer = allocate(2, 2, AHARDWAREBUFFER_FORMAT_R8G8B8X8_UNORM);
  EGLImageKHR image = create(buffer);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  e_.target_texture(GL_TEXTURE_2D, image);
  GLint swizzle = 0;
  // Checks the texture state rather than pixels, because glReadPixels from a framebuffer does not
  // apply the swizzle.
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_A, &swizzle);
  EXPECT_EQ(swizzle, GL_ONE);
  destroy(image);
  AHardwareBuffer_release(buffer);
  glDeleteTextures(1, &texture);
}

TEST_F(NativeBufferImageTest, StorageEntryPointsGiveImmutableStorage) {
  AHardwareBuffer* buffer = allocate(3, 3, AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM);
  EGLImageKHR image = create(buffer);
  GLuint textures[2] = {0, 0};
  glGenTextures(2, textures);
  glBindTexture(GL_TEXTURE_2D, textures[0]);
  e_.target_storage(GL_TEXTURE_2D, image, nullptr);
  GLint immutable = 0;
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_IMMUTABLE_FORMAT, &immutable);
  EXPECT_EQ(immutable, GL_TRUE);

  // Unbinding first gives the next check a known value: the call below names its texture directly
  // and must not leave it bound.
  glBindTexture(GL_TEXTURE_2D, 0);
  e_.target_texture_storage(textures[1], image, nullptr);
  // Starts at -1 so that a query which writes nothing can't pass for binding 0.
  GLint bound = -1;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(bound, 0);  // the binding is left as it was
  glBindTexture(GL_TEXTURE_2D, textures[1]);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_IMMUTABLE_FORMAT, &immutable);
  EXPECT_EQ(immutable, GL_TRUE);
  destroy(image);
  AHardwareBuffer_release(buffer);
  glDeleteTextures(2, textures);
}

// In turn: a buffer with no GPU usage, a context where none is allowed, an attribute that is not
// an image attribute, and a null buffer. The live count in TearDown also shows that a refused
// image keeps no reference.
TEST_F(NativeBufferImageTest, RefusesImagesAndroidWouldRefuse) {
  AHardwareBuffer* cpu_only = allocate(4, 4, AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM,
                                       AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN);
  AHardwareBuffer* buffer = allocate(4, 4, AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(create(cpu_only), EGL_NO_IMAGE_KHR);
  EXPECT_EQ(create(buffer, egl_.context()), EGL_NO_IMAGE_KHR);
  const EGLint unknown[] = {EGL_WIDTH, 4, EGL_NONE};
  EXPECT_EQ(create(buffer, EGL_NO_CONTEXT, unknown), EGL_NO_IMAGE_KHR);
  EXPECT_EQ(create(nullptr), EGL_NO_IMAGE_KHR);
  EXPECT_EQ(e_.client_buffer(nullptr), nullptr);
  AHardwareBuffer_release(cpu_only);
  AHardwareBuffer_release(buffer);
}

TEST_F(NativeBufferImageTest, OtherImagesGoOnToMesa) {
  // An image over a GL texture, bound as an external texture, the way a
  // player's decoded frames arrive.
  GLuint source = 0, external = 0;
  glGenTextures(1, &source);
  glBindTexture(GL_TEXTURE_2D, source);
  const uint8_t texel[4] = {1, 2, 3, 4};
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  // Unlike a hardware buffer image, this kind needs the context that owns the texture, and the
  // texture's name travels as a pointer-sized client buffer.
  EGLImageKHR image =
      e_.create_image(egl_.display(), egl_.context(), EGL_GL_TEXTURE_2D_KHR,
                      reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(source)), nullptr);
  ASSERT_NE(image, EGL_NO_IMAGE_KHR);
  glGenTextures(1, &external);
  glBindTexture(GL_TEXTURE_EXTERNAL_OES, external);
  e_.target_texture(GL_TEXTURE_EXTERNAL_OES, image);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  EXPECT_EQ(e_.destroy_image(egl_.display(), image), EGL_TRUE);
  glDeleteTextures(1, &source);
  glDeleteTextures(1, &external);
  // A name outside the image extensions must still resolve through the same lookup.
  EXPECT_NE(eglGetProcAddress("glClear"), nullptr);
}

}  // namespace
