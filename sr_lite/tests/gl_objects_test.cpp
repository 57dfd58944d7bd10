// The per-size GL objects, the programs, the selector mask and the EGL helper.
#include <gtest/gtest.h>

#include <GLES3/gl31.h>

#include "frame_fixture.h"
#include "orvia_platform/log_capture.h"
#include "srlite/egl_context.h"
#include "testing_machine.h"

namespace srlite_test {
namespace {

using orvia::platform::log_contains;

// Returns -1 if the query fails, since GL then leaves v untouched. The level query needs GLES 3.1.
GLint tex_size(GLuint tex, GLenum which) {
  GLint v = -1;
  glBindTexture(GL_TEXTURE_2D, tex);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, which, &v);
  glBindTexture(GL_TEXTURE_2D, 0);
  return v;
}

GLint buffer_size(GLenum target, GLuint b) {
  GLint v = -1;
  glBindBuffer(target, b);
  glGetBufferParameteriv(target, GL_BUFFER_SIZE, &v);
  glBindBuffer(target, 0);
  return v;
}

// The luma texture is a quarter of the frame's width because one RGBA texel holds four
// neighbouring values: 640 / 4 = 160. The canvas and the final texture have the doubled size.
TEST_F(SrLiteTest, OpenGLSetMakesObjectsOfTheFrameSize) {
  ASSERT_EQ(sr_->Init(""), 0);  // 640 x 360
  struct {
    GLuint tex;
    int w, h;
    GLint format;
  } want[] = {{sr_->tex_y, 160, 360, GL_RGBA32F},    {sr_->tex_m[0], 640, 360, GL_RGBA32F},
              {sr_->tex_m[1], 640, 360, GL_RGBA32F}, {sr_->tex_m[2], 640, 360, GL_RGBA32F},
              {sr_->tex_ysr, 640, 360, GL_RGBA32F},  {sr_->tex_canvas, 1280, 720, GL_RGBA},
              {sr_->tex_final, 1280, 720, GL_RGBA}};
  for (const auto& t : want) {
    EXPECT_EQ(tex_size(t.tex, GL_TEXTURE_WIDTH), t.w);
    EXPECT_EQ(tex_size(t.tex, GL_TEXTURE_HEIGHT), t.h);
    EXPECT_EQ(tex_size(t.tex, GL_TEXTURE_INTERNAL_FORMAT), t.format);
  }
  // One float per input pixel, 640 * 360 * 4 bytes, goes out to the network. Four floats per
  // pixel, one for each output sub-pixel, come back: 640 * 360 * 16 bytes.
  for (GLuint b : sr_->pbo_pack) EXPECT_EQ(buffer_size(GL_PIXEL_PACK_BUFFER, b), 921600);
  for (GLuint b : sr_->pbo_unpack) EXPECT_EQ(buffer_size(GL_PIXEL_UNPACK_BUFFER, b), 3686400);
  // The mask as uploaded.
  const std::vector<uint8_t> canvas = read_rgba(sr_->tex_canvas, 4, 2);
  // Each 2 x 2 block of output pixels has R and G set in its upper row and B and A in its lower
  // one. A pixel of the mask thus picks one of the four values the network gives for an input
  // pixel.
  const uint8_t rows[2][16] = {{255, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0},
                               {0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 0, 0, 255}};
  for (int y = 0; y < 2; ++y)
    for (int i = 0; i < 16; ++i) EXPECT_EQ(canvas[y * 16 + i], rows[y][i]) << y << "," << i;
}

// The sizes passed to make_canvas are those of the input: 1 x 1 writes a mask of 2 x 2 pixels, 16
// bytes.
TEST(MakeCanvasTest, OneHotPerPixel) {
  uint8_t one[16];
  make_canvas(one, 1, 1);
  const uint8_t want[16] = {255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255};
  EXPECT_EQ(std::vector<uint8_t>(one, one + 16), std::vector<uint8_t>(want, want + 16));
  // The largest input fills the work buffer exactly.
  std::vector<uint8_t> big(srlite::kWorkBufferBytes + 64, 0xEE);
  // The mask takes 2560 * 2560 * 4 bytes here. Its last byte is the alpha of a lower right pixel,
  // hence 255, and the 0xEE after it shows that nothing was written past the end.
  make_canvas(big.data(), 1280, 1280);
  EXPECT_EQ(big[srlite::kWorkBufferBytes - 1], 255);
  EXPECT_EQ(big[srlite::kWorkBufferBytes], 0xEE);
}

// OpenGLSet is called without Init, so the test supplies the work buffer itself, then frees it and
// clears the pointer so that the processor keeps no dangling one. Framebuffers are made in the
// order Y, M0, M1, which makes M1 the third.
TEST_F(SrLiteTest, RejectedM1FramebufferGivesMinus498) {
  sr_->work_buffer = static_cast<uint8_t*>(std::malloc(srlite::kWorkBufferBytes));
  srlite::testing::reject_framebuffer_at(3);
  EXPECT_EQ(sr_->OpenGLSet(640, 360, 2.0f), -498);
  EXPECT_TRUE(log_contains("RZ_LOG", "Error of InitTexFBO: At Tex M1"));
  EXPECT_TRUE(log_contains("RZ_LOG", "Error: FBO status abnormal! (At Init Stage)"));
  sr_->OpenGLUnSet();
  std::free(sr_->work_buffer);
  sr_->work_buffer = nullptr;
}

// The sixth framebuffer is the final one. Frames after the failed Init get -2, the same code as
// without any Init, although the device type is already set.
TEST_F(SrLiteTest, FinalFramebufferFailureInInitGivesMinus495) {
  srlite::testing::reject_framebuffer_at(6);
  EXPECT_EQ(sr_->Init(""), -495);
  EXPECT_TRUE(log_contains("RZ_LOG", "OpenGL init failed!"));
  EXPECT_EQ(sr_->GetDeviceType(), 2) << "also when Init failed";
  EXPECT_EQ(process(0, 32, 16), -2);
}

// The stages are checked in the order vertex, fragment, link, and each case breaks just one of
// them, so the code tells which stage failed.
TEST_F(SrLiteTest, ShaderErrorsGiveTheirCodes) {
  const char* good_vs = "#version 300 es\nvoid main() { gl_Position = vec4(0.0); }\n";
  const char* good_fs =
      "#version 300 es\nprecision mediump float;\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n";
  const char* bad = "#version 300 es\nvoid main() { nonsense; }\n";
  // Compiles alone, but declares an input the vertex shader never writes
  // with a different type: linking fails.
  const char* vs_out = "#version 300 es\nout vec2 v;\nvoid main() { v = vec2(0.0); gl_Position = vec4(0.0); }\n";
  const char* fs_in =
      "#version 300 es\nprecision mediump float;\nin vec3 v;\nout vec4 c;\nvoid main() { c = vec4(v, 1.0); }\n";
  GLuint vs = 0, fs = 0, p = 0;
  EXPECT_EQ(sr_->InitShader(bad, good_fs, vs, fs, p), -400);
  EXPECT_TRUE(log_contains("RZ_LOG", "ERROR::SHADER_COMPILATION_ERROR of type: vertShader"));
  // The compiler's message is kept in the processor as well as logged.
  EXPECT_NE(sr_->info_log[0], '\0');
  EXPECT_EQ(sr_->InitShader(good_vs, bad, vs, fs, p), -401);
  EXPECT_TRUE(log_contains("RZ_LOG", "ERROR::SHADER_COMPILATION_ERROR of type: fragShader"));
  EXPECT_EQ(sr_->InitShader(vs_out, fs_in, vs, fs, p), -402);
  EXPECT_TRUE(log_contains("RZ_LOG", "ERROR::SHADER_LINKING_ERROR"));
  EXPECT_EQ(sr_->InitShader(good_vs, good_fs, vs, fs, p), 0);
  EXPECT_EQ(sr_->UninitShader(vs, fs, p), 0);
}

// The fixture has already made a context current. The helper still returns a record, which the
// caller must delete, but with created at 0 and no handles in it.
TEST_F(SrLiteTest, EglHelperBindsNothingWhenAContextIsCurrent) {
  const EGLContext before = eglGetCurrentContext();
  EGLContextInfo* info = RZCreateEGLContext();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->created, 0);
  EXPECT_EQ(info->context, EGL_NO_CONTEXT);
  EXPECT_EQ(info->display, EGL_NO_DISPLAY);
  EXPECT_EQ(eglGetCurrentContext(), before);
  delete info;
}

TEST(FindMTest, MaximumAndMinimum) {
  const float v[] = {3, -1, 7, 2, -5, 7};
  float mx = 0, mn = 0;
  find_m(v, 6, mx, mn);
  EXPECT_EQ(mx, 7);
  EXPECT_EQ(mn, -5);
  // A count of 0 still reads the first element and returns it as both results, so the array must
  // hold at least one value.
  find_m(v, 0, mx, mn);
  EXPECT_EQ(mx, 3);
  EXPECT_EQ(mn, 3);
}

}  // namespace
}  // namespace srlite_test
