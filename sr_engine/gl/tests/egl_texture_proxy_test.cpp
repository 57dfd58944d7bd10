/*
 * Builds EGLTextureProxy objects directly, without the cache, and checks them against hardware
 * buffers: construction for each format, CPU locks, copies between proxies, the framebuffer made
 * on demand, and the fate of GL objects when a proxy dies. Pixels are written through a CPU lock
 * and read back through a lock or a framebuffer. The switches that make allocations or locks fail,
 * and the one that sets row alignment, outlast the call that sets them, so tests rely on the
 * fixture's teardown to reset them.
 */
#include "gl_test_support.h"

#include <srqiv/egl_image_api.h>
#include <srqiv/gl_object_disposal.h>
#include <srqiv/hardware_buffer_api.h>

namespace {

using namespace srqiv_test;
using orvia::platform::hardware_buffer_fail_allocations;
using orvia::platform::hardware_buffer_fail_locks;
using orvia::platform::hardware_buffer_set_row_alignment;

// The CPU bits let one proxy be both source and destination of a copy; the GPU bits let its
// texture be sampled and attached to a framebuffer. Tests that want a lock refused pass a narrower
// usage instead.
constexpr uint64_t kReadWrite = AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN |
                                AHARDWAREBUFFER_USAGE_CPU_WRITE_OFTEN |
                                AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE |
                                AHARDWAREBUFFER_USAGE_GPU_COLOR_OUTPUT;

using ProxyTest = GlTest;

TEST_F(ProxyTest, EntryPointsAreFoundByName) {
  // libandroid.so was opened when the library was loaded.
  ASSERT_TRUE(srqiv::hardware_buffer_available());
  const srqiv::HardwareBufferApi& hb = srqiv::hardware_buffer_api();
  // Comparing addresses with the functions linked into the test catches a table entry filled from
  // the wrong name, which a null check would miss.
  EXPECT_EQ(reinterpret_cast<void*>(hb.allocate), reinterpret_cast<void*>(&AHardwareBuffer_allocate));
  EXPECT_EQ(reinterpret_cast<void*>(hb.unlock), reinterpret_cast<void*>(&AHardwareBuffer_unlock));
  // The EGL-image names, Android's included, come through eglGetProcAddress.
  ASSERT_TRUE(srqiv::load_egl_image_api());
  const srqiv::EglImageApi& egl = srqiv::egl_image_api();
  EXPECT_NE(egl.get_native_client_buffer, nullptr);
  EXPECT_NE(egl.image_target_texture_storage, nullptr);
}

// A buffer format and the pixel size the proxy must work out from it.
struct FormatSize {
  uint32_t format;
  int32_t bytes_per_pixel;
};

class ProxyFormats : public GlTest, public ::testing::WithParamInterface<FormatSize> {};

TEST_P(ProxyFormats, TakeStrideAndSizeFromTheBuffer) {
  const FormatSize f = GetParam();
  // A width of 17 pixels is no multiple of a usual row alignment, so the stride has to come from
  // the allocated buffer and cannot be mistaken for the width.
  EGLTextureProxy proxy(17, 3, f.format, kReadWrite, GL_NEAREST);
  ASSERT_TRUE(proxy.valid());
  EXPECT_EQ(proxy.bytes_per_pixel(), f.bytes_per_pixel);
  EXPECT_GT(proxy.stride(), 17);  // the buffer pads its rows
  // The stride counts pixels, not bytes. With a stride of 64, for example, format 22 would give 8
  // * 3 * 64 = 1536 bytes.
  EXPECT_EQ(proxy.byte_size(), int64_t{f.bytes_per_pixel} * 3 * proxy.stride());
  EXPECT_NE(proxy.texture(), 0u);
  // A proxy built directly has no holds; the cache adds the first one. Framebuffer and program
  // stay 0 until ensure_framebuffer and build_program make them.
  EXPECT_EQ(proxy.holds(), 0);
  EXPECT_EQ(proxy.framebuffer(), 0u);
  EXPECT_EQ(proxy.program(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, ProxyFormats,
                         ::testing::Values(FormatSize{1, 4}, FormatSize{2, 4}, FormatSize{3, 3},
                                           FormatSize{4, 2}, FormatSize{22, 8},
                                           FormatSize{56, 1}));

TEST_F(ProxyTest, RefusesAnUnknownFormat) {
  EGLTextureProxy proxy(8, 8, 5, kReadWrite, GL_NEAREST);
  EXPECT_FALSE(proxy.valid());
  EXPECT_TRUE(logged("Unexpected hardware color format:5\n"));
  // An invalid proxy can still be called: its lock reports false.
  void* pixels = nullptr;
  EXPECT_FALSE(proxy.lock_read(&pixels));
}

TEST_F(ProxyTest, NeedsACurrentContextAndABuffer) {
  egl_.release_current();
  {
    // The inner scope destroys this failed proxy while no context is current, before the next case
    // starts.
    EGLTextureProxy proxy(8, 8, 1, kReadWrite, GL_NEAREST);
    EXPECT_FALSE(proxy.valid());
    EXPECT_TRUE(logged("GLContext is missing.\n"));
  }
  ASSERT_TRUE(egl_.make_current());
  // With the context current again, the allocation is the only step left to fail, so the second
  // message cannot come from the context check.
  hardware_buffer_fail_allocations(true);
  EGLTextureProxy proxy(8, 8, 1, kReadWrite, GL_NEAREST);
  EXPECT_FALSE(proxy.valid());
  EXPECT_TRUE(logged("HardwareBuffer allocation failed.\n"));
}

TEST_F(ProxyTest, TextureCarriesTheFilterAndTheBuffersPixels) {
  // GL_LINEAR differs from the GL_NEAREST used elsewhere in these tests, so a fixed filter would
  // be noticed.
  EGLTextureProxy proxy(4, 2, 1, kReadWrite, GL_LINEAR);
  ASSERT_TRUE(proxy.valid());
  GLint filter = 0;
  glBindTexture(GL_TEXTURE_2D, proxy.texture());
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
  EXPECT_EQ(filter, GL_LINEAR);

  void* pixels = nullptr;
  ASSERT_TRUE(proxy.lock_write(&pixels));
  auto* bytes = static_cast<uint8_t*>(pixels);
  for (int y = 0; y < 2; ++y) {
    // Rows start a full stride apart, but the values run on without a gap: row 0 holds 0 to 15 and
    // row 1 holds 16 to 31.
    for (int i = 0; i < 16; ++i) bytes[y * proxy.stride() * 4 + i] = static_cast<uint8_t>(y * 16 + i);
  }
  proxy.unlock();

  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  // OpenGL ES has no call that reads a texture back directly, so the texture is attached to a
  // framebuffer and read from there.
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, proxy.texture(), 0);
  uint8_t read[32] = {};
  // glReadPixels packs the rows: 4 pixels of 4 bytes make 16, which already fits the default pack
  // alignment of 4. The padding drops out and byte i must equal i.
  glReadPixels(0, 0, 4, 2, GL_RGBA, GL_UNSIGNED_BYTE, read);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(read[i], i);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
}

TEST_F(ProxyTest, FailedLocksReportFalse) {
  EGLTextureProxy proxy(4, 4, 1, AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN |
                                     AHARDWAREBUFFER_USAGE_GPU_COLOR_OUTPUT, GL_NEAREST);
  ASSERT_TRUE(proxy.valid());
  void* pixels = nullptr;
  EXPECT_FALSE(proxy.lock_write(&pixels));  // the buffer was not made for CPU writes
  // This proxy allows CPU reads, so only the switch can make the read lock fail. Once it is off
  // the same proxy locks again, which shows that a failed lock does not spoil it.
  hardware_buffer_fail_locks(true);
  EXPECT_FALSE(proxy.lock_read(&pixels));
  hardware_buffer_fail_locks(false);
  ASSERT_TRUE(proxy.lock_read(&pixels));
  proxy.unlock();
}

// Fills a proxy's rows (through a write lock) with a pattern of its row and
// column, leaving the padding alone.
void fill_rows(EGLTextureProxy& proxy, uint8_t seed) {
  void* pixels = nullptr;
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
  // on.
  ASSERT_TRUE(proxy.lock_write(&pixels));
  auto* bytes = static_cast<uint8_t*>(pixels);
  const int row = proxy.width() * proxy.bytes_per_pixel();
  for (int y = 0; y < proxy.height(); ++y) {
    for (int i = 0; i < row; ++i) {
      // The sum wraps at 256: with seed 200, byte 63 of row 3 is 200 + 93 + 63 = 356, stored as
      // 100. The step of 31 per row makes neighbouring rows differ, so a shifted row shows.
      bytes[size_t(y) * proxy.stride() * proxy.bytes_per_pixel() + i] =
          static_cast<uint8_t>(seed + y * 31 + i);
    }
  }
  proxy.unlock();
}

// Reads through a CPU lock and checks whole strides: the pattern in the visible bytes and one
// fixed value in the padding, so a copy that spills past the row is caught.
void expect_rows(EGLTextureProxy& proxy, uint8_t seed, uint8_t padding) {
  void* pixels = nullptr;
  ASSERT_TRUE(proxy.lock_read(&pixels));
  const auto* bytes = static_cast<const uint8_t*>(pixels);
  const int row = proxy.width() * proxy.bytes_per_pixel();
  const int row_bytes = proxy.stride() * proxy.bytes_per_pixel();
  for (int y = 0; y < proxy.height(); ++y) {
    for (int i = 0; i < row_bytes; ++i) {
      const uint8_t expected = i < row ? static_cast<uint8_t>(seed + y * 31 + i) : padding;
      ASSERT_EQ(bytes[size_t(y) * row_bytes + i], expected) << "row " << y << " byte " << i;
    }
  }
  proxy.unlock();
}

TEST_F(ProxyTest, CopiesRowByRowBetweenDifferentStrides) {
  EGLTextureProxy source(13, 5, 3, kReadWrite, GL_NEAREST);  // rows of 39 bytes, stride 64
  // The new alignment applies to buffers allocated from here on, so the source keeps its narrower
  // rows.
  hardware_buffer_set_row_alignment(256);
  EGLTextureProxy destination(13, 5, 3, kReadWrite, GL_NEAREST);
  ASSERT_TRUE(source.valid());
  ASSERT_TRUE(destination.valid());
  // Without this guard, equal strides would let the test pass without trying the case it is for.
  ASSERT_NE(source.stride(), destination.stride());

  fill_rows(source, 7);
  ASSERT_TRUE(destination.copy_from(&source));
  // Read back through the destination's texture: the copy reached the GPU.
  expect_rows(destination, 7, 0);
}

TEST_F(ProxyTest, CopiesWholeBuffersOfEqualStride) {
  EGLTextureProxy source(16, 4, 1, kReadWrite, GL_NEAREST);
  EGLTextureProxy destination(16, 4, 1, kReadWrite, GL_NEAREST);
  ASSERT_EQ(source.stride(), destination.stride());
  fill_rows(source, 200);
  ASSERT_TRUE(destination.copy_from(&source));
  expect_rows(destination, 200, 0);
}

TEST_F(ProxyTest, CopyRefusesIncompatibleProxiesAndFailedLocks) {
  EGLTextureProxy rgba(8, 8, 1, kReadWrite, GL_NEAREST);
  // Each of these two differs from rgba in one respect: this one in format, the next in width.
  EGLTextureProxy half(8, 8, 22, kReadWrite, GL_NEAREST);
  EGLTextureProxy wider(9, 8, 1, kReadWrite, GL_NEAREST);
  // A null source is refused silently, while a mismatch is logged; the empty log must be checked
  // before the first mismatch.
  EXPECT_FALSE(rgba.copy_from(nullptr));
  EXPECT_TRUE(engine_log().empty());
  EXPECT_FALSE(rgba.copy_from(&half));
  EXPECT_TRUE(logged("Fail to copy data from incompatible proxy.\n"));
  EXPECT_FALSE(rgba.copy_from(&wider));

  EGLTextureProxy write_only(8, 8, 1, AHARDWAREBUFFER_USAGE_CPU_WRITE_OFTEN |
                                          AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE, GL_NEAREST);
  EXPECT_FALSE(rgba.copy_from(&write_only));  // the source cannot be read
  // Both buffers are unlocked again.
  void* pixels = nullptr;
  ASSERT_TRUE(rgba.lock_write(&pixels));
  rgba.unlock();
}

TEST_F(ProxyTest, FramebufferIsMadeOnceAndProgramStartsUnvalidated) {
  EGLTextureProxy proxy(8, 8, 1, kReadWrite, GL_NEAREST);
  EXPECT_FALSE(proxy.validate_program());
  const GLuint framebuffer = proxy.ensure_framebuffer();
  EXPECT_NE(framebuffer, 0u);
  EXPECT_EQ(proxy.ensure_framebuffer(), framebuffer);
  EXPECT_EQ(proxy.framebuffer(), framebuffer);
  // add_hold returns the new count, which starts from 0 here because no cache took a hold first.
  EXPECT_EQ(proxy.add_hold(), 1);
  EXPECT_EQ(proxy.add_hold(), 2);
}

TEST_F(ProxyTest, GlObjectsDieInTheirOwnContext) {
  // Allocated on the heap so that the test chooses which context is current when the destructor
  // runs.
  auto* proxy = new EGLTextureProxy(8, 8, 1, kReadWrite, GL_NEAREST);
  ASSERT_TRUE(proxy->valid());
  const GLuint texture = proxy->texture();
  const GLuint framebuffer = proxy->ensure_framebuffer();

  // Destroyed while another context is current: the objects wait.
  orvia::platform::HeadlessEgl other;
  ASSERT_TRUE(other.ok());
  delete proxy;
  // One entry waits, although the proxy had both a texture and a framebuffer: the count goes by
  // proxy, not by GL name.
  EXPECT_EQ(srqiv::pending_gl_objects(context()), 1);

  // Back in the owning context, the next cache call deletes them.
  ASSERT_TRUE(egl_.make_current());
  EXPECT_EQ(glIsTexture(texture), GL_TRUE);
  // Nothing was cached under this key and creation is off, so the call finds nothing; it is made
  // for its side effect of deleting the objects that wait for the current context.
  const EGLProxyKey key = make_key(4, 4, context(), 1, 1, kReadWrite);
  EXPECT_EQ(srqiv::acquire_proxy(&key, false, nullptr), nullptr);
  EXPECT_EQ(srqiv::pending_gl_objects(context()), 0);
  EXPECT_EQ(glIsTexture(texture), GL_FALSE);
  EXPECT_EQ(glIsFramebuffer(framebuffer), GL_FALSE);

  // Destroyed in its own context: at once.
  proxy = new EGLTextureProxy(8, 8, 1, kReadWrite, GL_NEAREST);
  const GLuint second = proxy->texture();
  delete proxy;
  EXPECT_EQ(glIsTexture(second), GL_FALSE);
}

TEST_F(ProxyTest, ObjectsOfAContextThatGoesAwayAreForgotten) {
  auto* proxy = new EGLTextureProxy(8, 8, 1, kReadWrite, GL_NEAREST);
  orvia::platform::HeadlessEgl other;
  ASSERT_TRUE(other.ok());
  delete proxy;
  ASSERT_EQ(srqiv::pending_gl_objects(context()), 1);
  // The other context is still current here, so the waiting entry is cleared without going back to
  // its owner.
  srqiv::settle_gl_objects_of_context(context());
  EXPECT_EQ(srqiv::pending_gl_objects(context()), 0);
  egl_.make_current();
}

}  // namespace
