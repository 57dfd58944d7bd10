/*
 * Renders small pictures through the engine's GL stages (stage 1 from RGB to YUV, stage 3 from
 * network output to picture, and the blur) and compares the results with CPU formulas such as
 * rgb_to_yuv, stage3_pixel and blur_pixel. Inputs are seeded random or hand-picked byte values,
 * put in a GL texture or written into a proxy under a write lock. Stage 1 and blur results come
 * back through a read lock, stage 3 results through a framebuffer. The stage 3 tests put the
 * origin and network proxies in place first, because the output proxy samples both when it draws.
 */
#include "gl_test_support.h"
#include "srqiv_test_support/render_reference.h"

#include <srqiv/gl_programs.h>
#include <srqiv/sr_texture_params.h>
#include <srqiv/watermark_image.h>

#include <EGL/eglext.h>
#include <GLES2/gl2ext.h>

#include <cmath>
#include <random>
#include <iterator>

namespace {

using namespace srqiv_test;

// Usage words for make_key. The first goes to proxies that stage 1 draws and read_proxy reads, the
// second to network and low-frequency proxies that write_proxy fills, the third to stage 3
// outputs, which are read through a framebuffer and not locked.
constexpr uint64_t kStage1Usage = 0x203;
constexpr uint64_t kStage2Usage = 0x130;
constexpr uint64_t kStage3Usage = 0x300;
constexpr uint32_t kRgba8 = AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM;
constexpr uint32_t kRgba16f = AHARDWAREBUFFER_FORMAT_R16G16B16A16_FLOAT;
// One step of an 8-bit channel on the 0..1 scale: storing a value rounds it by up to half a step,
// which leaves the other half for shader arithmetic.
constexpr double kTolerance8 = 1.0 / 255;
// About a quarter of an 8-bit level, or two half-float steps just below 1 (each 1/2048, about
// 0.0005).
constexpr double kToleranceHalf = 1e-3;

// The same seed gives the same picture on each run, so a failing pixel can be reproduced. Channels
// are whole bytes over 255, which an RGBA8 texture stores without loss.
Picture random_picture(int width, int height, uint32_t seed, int low = 0, int high = 255) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(low, high);
  Picture p{width, height, {}};
  for (int i = 0; i < width * height; ++i) {
    // Braced initialisers are evaluated left to right, so the four draws land in channels 0 to 3
    // in a fixed order.
    p.texels.push_back({byte(random) / 255.0, byte(random) / 255.0, byte(random) / 255.0,
                        byte(random) / 255.0});
  }
  return p;
}

// Rows come out tightly packed, four bytes per texel. Channels must lie in 0..1: the cast keeps
// only the low eight bits, so 258 would become 2.
std::vector<uint8_t> to_bytes(const Picture& p) {
  std::vector<uint8_t> bytes;
  for (const Texel& t : p.texels) {
    // Rounding, not truncation, brings k / 255.0 back to k even when the product falls a hair
    // below the whole number.
    for (double c : t) bytes.push_back(static_cast<uint8_t>(std::lround(c * 255)));
  }
  return bytes;
}

// The caller owns the returned texture and deletes it. Row 0 of the picture becomes the row at t =
// 0.
GLuint make_texture(const Picture& p) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  const std::vector<uint8_t> bytes = to_bytes(p);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, p.width, p.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               bytes.data());
  // Only level 0 exists, and GL's default minifying filter expects mipmaps, so without this line
  // the texture would be incomplete. Nearest filtering also keeps neighbouring texels out of the
  // expected values.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glBindTexture(GL_TEXTURE_2D, 0);
  return texture;
}

// Writes an RGBA8 picture into a proxy through a write lock.
void write_proxy(EGLTextureProxy& proxy, const Picture& p) {
  // The copy below assumes four bytes per texel. A failed ASSERT only leaves this helper and marks
  // the test failed; the calling test runs on.
  ASSERT_EQ(proxy.format(), kRgba8);
  void* pixels = nullptr;
  ASSERT_TRUE(proxy.lock_write(&pixels));
  const std::vector<uint8_t> bytes = to_bytes(p);
  for (int y = 0; y < p.height; ++y) {
    // The stride counts texels and may exceed the width, so each row is copied on its own. With
    // width 24 and stride 32, row 1 starts at byte 128 of the buffer but at byte 96 of the packed
    // source.
    std::memcpy(static_cast<uint8_t*>(pixels) + size_t(y) * proxy.stride() * 4,
                bytes.data() + size_t(y) * p.width * 4, size_t(p.width) * 4);
  }
  proxy.unlock();
}

// Reads a proxy through a read lock.
Picture read_proxy(EGLTextureProxy& proxy) {
  Picture p{proxy.width(), proxy.height(), {}};
  void* pixels = nullptr;
  // EXPECT and not ASSERT, since ASSERT can only be used in a function returning void. When no
  // pointer comes back, the picture returned has its size but no texels.
  EXPECT_TRUE(proxy.lock_read(&pixels));
  if (pixels == nullptr) return p;
  const auto* row0 = static_cast<const uint8_t*>(pixels);
  for (int y = 0; y < p.height; ++y) {
    // Unlike write_proxy this takes the texel size from the proxy, as half-float buffers hold 8
    // bytes per texel and RGBA8 ones hold 4.
    const uint8_t* row = row0 + size_t(y) * proxy.stride() * proxy.bytes_per_pixel();
    for (int x = 0; x < p.width; ++x) {
      Texel t{};
      for (int c = 0; c < 4; ++c) {
        if (proxy.format() == kRgba16f) {
          uint16_t h;
          // Copies the two bytes instead of casting the pointer, which avoids alignment and
          // aliasing trouble. Half floats are taken as they are, while the bytes in the other
          // branch are scaled to 0..1.
          std::memcpy(&h, row + x * 8 + c * 2, 2);
          t[c] = half_to_float(h);
        } else {
          t[c] = row[x * 4 + c] / 255.0;
        }
      }
      p.texels.push_back(t);
    }
  }
  proxy.unlock();
  return p;
}

// Reads a float texture through a framebuffer.
Picture read_float_texture(GLuint texture, int width, int height) {
  // Works on a temporary framebuffer, so the texture itself needs no CPU access. On return
  // framebuffer 0 is bound, whatever was bound before.
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  std::vector<float> values(size_t(width) * height * 4);
  // GL_FLOAT returns the stored values without squeezing them into bytes, which the comparison at
  // kToleranceHalf needs. Row 0 of the result is the texture's row at t = 0.
  glReadPixels(0, 0, width, height, GL_RGBA, GL_FLOAT, values.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  Picture p{width, height, {}};
  for (size_t i = 0; i < values.size(); i += 4) {
    p.texels.push_back({values[i], values[i + 1], values[i + 2], values[i + 3]});
  }
  return p;
}

// Fields not set here stay zero. The transform pointer is stored as given, so the array must
// outlive the params; null makes stage 1 flip the picture vertically, as the kFlip cases expect.
SRTextureParams params_for(GLuint texture, int width, int height, int is_external = 0,
                           const float* transform = nullptr) {
  SRTextureParams params{};
  params.width = width;
  params.height = height;
  params.input_texture = texture;
  params.is_external = is_external;
  params.texture_transform = transform;
  return params;
}

// --- stage 1 ---------------------------------------------------------------

enum class Transform { kFlip, kIdentity, kMirror };

// One stage 1 run: the buffer format drawn into, the texture transform, and whether the input is
// sampled as an external image. The name becomes the test's suffix, so it must be unique and made
// of letters, digits or underscores.
struct Stage1Case {
  const char* name;
  uint32_t format;
  Transform transform;
  bool external;
};

// GoogleTest finds this by argument-dependent lookup and prints the name; otherwise it would dump
// the struct's raw bytes.
void PrintTo(const Stage1Case& c, std::ostream* os) { *os << c.name; }

class Stage1 : public GlTest, public ::testing::WithParamInterface<Stage1Case> {};

// Both matrices are column-major, as GL expects: element 0 scales s and element 12 shifts it. In
// kMirror these are -1 and 1, so s = 0.25 becomes -0.25 + 1 = 0.75.
const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// Maps s to 1 - s.
const float kMirror[16] = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1};

// The input texture as an external image (how a player's frames arrive).
GLuint as_external(GLuint texture, EGLImageKHR* image) {
  // Both calls are extension entry points, so they are looked up at run time.
  auto create = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
  auto target = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
      eglGetProcAddress("glEGLImageTargetTexture2DOES"));
  *image = create(eglGetCurrentDisplay(), eglGetCurrentContext(), EGL_GL_TEXTURE_2D_KHR,
                  reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(texture)), nullptr);
  // Texture name 0 signals failure, which the calling test asserts against.
  if (*image == EGL_NO_IMAGE_KHR) return 0;
  GLuint external = 0;
  glGenTextures(1, &external);
  // An external texture has its own binding target. It shares the texels of the 2D texture through
  // the image, with no copy; the caller must destroy the image and delete this texture.
  glBindTexture(GL_TEXTURE_EXTERNAL_OES, external);
  target(GL_TEXTURE_EXTERNAL_OES, *image);
  glBindTexture(GL_TEXTURE_EXTERNAL_OES, 0);
  return external;
}

TEST_P(Stage1, RendersTheInputAsYuv) {
  const Stage1Case& c = GetParam();
  const int width = 24, height = 10;  // stride differs from width in both formats
  const Picture input = random_picture(width, height, 11);
  const GLuint input_texture = make_texture(input);
  EGLImageKHR image = EGL_NO_IMAGE_KHR;
  GLuint sampled = input_texture;
  if (c.external) {
    sampled = as_external(input_texture, &image);
    ASSERT_NE(sampled, 0u);
  }
  // kFlip passes no matrix at all, so it covers the flip stage 1 makes by default.
  const float* transform = c.transform == Transform::kIdentity ? kIdentity
                           : c.transform == Transform::kMirror ? kMirror
                                                               : nullptr;

  const EGLProxyKey key = make_key(width, height, context(), c.format, 1, kStage1Usage);
  EGLTextureProxy* proxy = srqiv::acquire_proxy(&key, true, nullptr);
  ASSERT_NE(proxy, nullptr);
  const SRTextureParams params = params_for(sampled, width, height, c.external ? 1 : 0, transform);
  ASSERT_TRUE(proxy->render_first_stage(&params, true, 0.0f))
      << ::testing::PrintToString(engine_log());
  EXPECT_TRUE(logged("input texture is valid\n"));
  EXPECT_TRUE(logged("1st stage render finished\n"));
  // A 2D input does not bind as an external image; that is only logged.
  EXPECT_EQ(logged("unable binding texture\n"), !c.external);

  const Picture yuv = read_proxy(*proxy);
  // The tolerance follows the buffer stage 1 draws into; the input is 8-bit in each case, and
  // exact there.
  const double tolerance = c.format == kRgba16f ? kToleranceHalf : kTolerance8;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Finds the input texel that output (x, y) must show. In this 24 x 10 picture kFlip makes
      // output row 0 show input row 9, and kMirror makes column 0 show column 23.
      int sx = x, sy = y;
      if (c.transform == Transform::kFlip) sy = height - 1 - y;
      if (c.transform == Transform::kMirror) sx = width - 1 - x;
      const auto expected = rgb_to_yuv(input.at(sx, sy));
      // Only Y, U and V are compared; the fourth channel is left unchecked.
      for (int k = 0; k < 3; ++k) {
        ASSERT_NEAR(yuv.at(x, y)[k], expected[k], tolerance) << x << "," << y << " channel " << k;
      }
    }
  }
  // Only the external cases hold an image and a second texture. In the others sampled is the same
  // name as input_texture, which is deleted once below.
  if (image != EGL_NO_IMAGE_KHR) {
    auto destroy =
        reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
    destroy(eglGetCurrentDisplay(), image);
    glDeleteTextures(1, &sampled);
  }
  glDeleteTextures(1, &input_texture);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Stage1,
    ::testing::Values(Stage1Case{"Rgba8Flip", kRgba8, Transform::kFlip, false},
                      Stage1Case{"Rgba8Identity", kRgba8, Transform::kIdentity, false},
                      Stage1Case{"Rgba8Mirror", kRgba8, Transform::kMirror, false},
                      Stage1Case{"HalfFlip", kRgba16f, Transform::kFlip, false},
                      Stage1Case{"Rgba8ExternalFlip", kRgba8, Transform::kFlip, true},
                      Stage1Case{"HalfExternalIdentity", kRgba16f, Transform::kIdentity, true}),
    [](const ::testing::TestParamInfo<Stage1Case>& info) { return info.param.name; });

using StageRenderTest = GlTest;

TEST_F(StageRenderTest, Stage1LogsAnInvalidInputAndStillDraws) {
  const EGLProxyKey key = make_key(8, 8, context(), kRgba8, 1, kStage1Usage);
  EGLTextureProxy* proxy = srqiv::acquire_proxy(&key, true, nullptr);
  // Nothing here generated texture 4242, so the name stands for an input that does not exist.
  const SRTextureParams params = params_for(4242, 8, 8);
  EXPECT_TRUE(proxy->render_first_stage(&params, false, 0.0f));
  EXPECT_TRUE(logged("input texture is invalid\n"));
  // The render built the program before drawing; a proxy that has not rendered yet gives false
  // here, as ExternalProgramBuildsAndValidates checks.
  EXPECT_TRUE(proxy->validate_program());
}

// Stage 1's Y is BT.601 luma in studio range: a grey g (0..255) gives
// 16 + 219 g / 255 and black and white the range ends 16 and 235, pure red,
// green and blue their BT.601 shares of 219 (65.481, 128.553, 24.966), and
// greys carry no colour (U = V = 128). The third stage turns Y back with
// 255 / 219, so a Y short of this darkens the picture in proportion.
TEST_F(StageRenderTest, Stage1LumaIsStudioRangeBt601) {
  struct Case {
    uint8_t r, g, b;
    double y;  // studio-range luma in 8-bit levels
  };
  // For example grey 128 gives 16 + 109.93 = 125.93 and pure red 16 + 65.481 = 81.48.
  const Case cases[] = {{0, 0, 0, 16.0},         {255, 255, 255, 235.0}, {128, 128, 128, 16.0 + 219.0 * 128 / 255},
                        {200, 200, 200, 16.0 + 219.0 * 200 / 255},      {255, 0, 0, 16.0 + 65.481},
                        {0, 255, 0, 16.0 + 128.553}, {0, 0, 255, 16.0 + 24.966}};
  // The picture is a single row, so the default vertical flip changes nothing and column i holds
  // case i.
  const int n = static_cast<int>(std::size(cases));
  Picture input{n, 1, {}};
  for (const Case& c : cases) input.texels.push_back({c.r / 255.0, c.g / 255.0, c.b / 255.0, 1.0});
  const GLuint input_texture = make_texture(input);
  // Half floats are needed for the 0.3 tolerance: their steps are at most an eighth of a level
  // here, whereas 8-bit storage alone could be off by half a level.
  const EGLProxyKey key = make_key(n, 1, context(), kRgba16f, 1, kStage1Usage);
  EGLTextureProxy* proxy = srqiv::acquire_proxy(&key, true, nullptr);
  ASSERT_NE(proxy, nullptr);
  const SRTextureParams params = params_for(input_texture, n, 1, 0, nullptr);
  ASSERT_TRUE(proxy->render_first_stage(&params, true, 0.0f));
  const Picture yuv = read_proxy(*proxy);
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(yuv.at(i, 0)[0] * 255.0, cases[i].y, 0.3) << "case " << i;
    // Only the grey cases have a known chroma of 128; the pure colours are checked for luma alone.
    if (cases[i].r == cases[i].g && cases[i].g == cases[i].b) {
      EXPECT_NEAR(yuv.at(i, 0)[1] * 255.0, 128.0, 0.3) << "case " << i;
      EXPECT_NEAR(yuv.at(i, 0)[2] * 255.0, 128.0, 0.3) << "case " << i;
    }
  }
  glDeleteTextures(1, &input_texture);
}

// A grey picture stays grey through both stages, as BT.601 has it: a grey's
// chroma is the byte 128 in the 8-bit stage buffer (the NNAPI-accelerator
// road) and exactly zero after stage 3, so R = G = B = the luma stage 3
// makes, on the 8-bit and on the half-float stage-1 buffer alike.
TEST_F(StageRenderTest, GreyStaysGreyThroughBothStages) {
  const uint8_t greys[] = {0, 1, 64, 127, 128, 200, 254, 255};
  // Both rows hold the same greys, so the flip cannot change which grey a column shows.
  const int lw = static_cast<int>(std::size(greys)), lh = 2;
  Picture input{lw, lh, {}};
  for (int y = 0; y < lh; ++y) {
    for (uint8_t g : greys) input.texels.push_back({g / 255.0, g / 255.0, g / 255.0, 1.0});
  }
  const GLuint input_texture = make_texture(input);
  // One network value for every sub-pixel: stage 3's luma is then known.
  const double s = 100 / 255.0;
  // tanh(100 / 255) is about 0.3732, so the luma is about 0.7267, or level 185.3. It is the same
  // for each input grey, because the network value sets it.
  const double luma = std::tanh(s) * 0.58215 + 0.5093812499999999;
  for (uint32_t format : {kRgba8, kRgba16f}) {
    SCOPED_TRACE(format == kRgba8 ? "8-bit stage 1" : "half-float stage 1");
    // The network and output keys would be the same in both rounds but for the owner; a separate
    // owner keeps the second round's keys distinct.
    SRBackend* owner = fake_owner(format == kRgba8 ? 7 : 8);
    const EGLProxyKey k1 = make_key(lw, lh, context(), format, 1, kStage1Usage, owner);
    const EGLProxyKey k2 = make_key(lw, lh, context(), kRgba8, 2, kStage2Usage, owner);
    const EGLProxyKey k3 = make_key(2 * lw, 2 * lh, context(), kRgba16f, 3, kStage3Usage, owner);
    EGLTextureProxy* origin = srqiv::acquire_proxy(&k1, true, nullptr);
    EGLTextureProxy* network = srqiv::acquire_proxy(&k2, true, nullptr);
    EGLTextureProxy* output = srqiv::acquire_proxy(&k3, true, nullptr);
    ASSERT_NE(origin, nullptr);
    ASSERT_NE(network, nullptr);
    ASSERT_NE(output, nullptr);
    const SRTextureParams params = params_for(input_texture, lw, lh);
    ASSERT_TRUE(origin->render_first_stage(&params, true, 0.0f));
    // The byte 128 exactly; in half floats within one step at 0.5 (1/2048,
    // an eighth of a level), which medium-precision arithmetic may cost.
    const double chroma_tolerance = format == kRgba8 ? 0.0 : 255.0 / 2048 + 1e-6;
    const Picture yuv = read_proxy(*origin);
    for (int x = 0; x < lw; ++x) {
      // The unary plus promotes the uint8_t to int, so the message shows a number and not a
      // character.
      EXPECT_NEAR(yuv.at(x, 0)[1] * 255.0, 128.0, chroma_tolerance) << "grey " << +greys[x];
      EXPECT_NEAR(yuv.at(x, 0)[2] * 255.0, 128.0, chroma_tolerance) << "grey " << +greys[x];
    }
    write_proxy(*network, Picture{lw, lh, std::vector<Texel>(lw * lh, Texel{s, s, s, s})});
    // Target 0 draws into the output proxy's own texture, and the pair -1, -1 selects the program
    // without quantisation.
    ASSERT_TRUE(output->render_third_stage(network, origin, 0, nullptr, false, 0, -1.0f, -1.0f));
    const Picture drawn = read_float_texture(output->texture(), 2 * lw, 2 * lh);
    for (int y = 0; y < 2 * lh; ++y) {
      for (int x = 0; x < 2 * lw; ++x) {
        // Within 0.3 of a level: the half-float output holds about a tenth
        // of one here, and a half-float stage 1's step at most a quarter
        // (blue: 2.017 x 1/8). A chroma zero of 127.5 tinted greys by about a
        // level (R +0.8, G -0.6, B +1.0).
        for (int k = 0; k < 3; ++k) {
          ASSERT_NEAR(drawn.at(x, y)[k] * 255.0, luma * 255.0, 0.3) << x << "," << y << " channel " << k;
        }
      }
    }
  }
  glDeleteTextures(1, &input_texture);
}

// --- stage 3 ---------------------------------------------------------------

struct Stage3Case {
  // One stage 3 run. Going by the cases below, a positive scale with a zero point of 0 or more
  // selects the quantised program, and a negative zero point the plain one, even when the scale is
  // valid.
  const char* name;
  float out_scale;
  float out_zero_point;
  bool quantised;  // the program the pair must select
  bool low_freq;
  bool watermark;
  bool caller_target;
};

void PrintTo(const Stage3Case& c, std::ostream* os) { *os << c.name; }

class Stage3 : public GlTest, public ::testing::WithParamInterface<Stage3Case> {};

TEST_P(Stage3, MatchesTheFormulaPixelForPixel) {
  const Stage3Case& c = GetParam();
  const int lw = 16, lh = 12;
  SRBackend* owner = fake_owner(5);

  // The origin comes from a real stage-1 render of an RGB picture.
  const Picture rgb = random_picture(lw, lh, 21);
  const GLuint input = make_texture(rgb);
  const EGLProxyKey k1 = make_key(lw, lh, context(), kRgba8, 1, kStage1Usage, owner);
  EGLTextureProxy* origin = srqiv::acquire_proxy(&k1, true, nullptr);
  ASSERT_NE(origin, nullptr);
  const SRTextureParams params = params_for(input, lw, lh);
  ASSERT_TRUE(origin->render_first_stage(&params, true, 0.0f));
  // The formula is fed what stage 1 really stored, not the ideal YUV, so 8-bit rounding in the
  // origin does not count as a stage 3 error.
  const Picture yuv = read_proxy(*origin);

  const EGLProxyKey k2 = make_key(lw, lh, context(), kRgba8, 2, kStage2Usage, owner);
  EGLTextureProxy* network = srqiv::acquire_proxy(&k2, true, nullptr);
  const Picture net = random_picture(lw, lh, 22);
  write_proxy(*network, net);

  EGLTextureProxy* low_freq = nullptr;
  Picture weights;
  if (c.low_freq) {
    // The low-frequency picture has a quarter of the network's width and height, here 4 x 3 for 16
    // x 12, so both sizes must be multiples of 4.
    const EGLProxyKey k10 = make_key(lw / 4, lh / 4, context(), kRgba8, 10, kStage2Usage, owner);
    low_freq = srqiv::acquire_proxy(&k10, true, nullptr);
    weights = random_picture(lw / 4, lh / 4, 23);
    write_proxy(*low_freq, weights);
  }
  const GLuint watermark = c.watermark ? srqiv::get_watermark_texture(context(), owner) : 0;

  const EGLProxyKey k3 = make_key(2 * lw, 2 * lh, context(), kRgba16f, 3, kStage3Usage, owner);
  EGLTextureProxy* output = srqiv::acquire_proxy(&k3, true, nullptr);
  ASSERT_NE(output, nullptr);
  GLuint target = 0;
  if (c.caller_target) {
    glGenTextures(1, &target);
    glBindTexture(GL_TEXTURE_2D, target);
    // Same size and format as the proxy's output, so either target can be read and compared in the
    // same way.
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA16F, 2 * lw, 2 * lh);
  }
  ASSERT_TRUE(output->render_third_stage(network, origin, target, low_freq, c.watermark, watermark,
                                         c.out_scale, c.out_zero_point))
      << ::testing::PrintToString(engine_log());
  EXPECT_TRUE(logged("3rd stage render done\n"));

  const Picture drawn =
      read_float_texture(target != 0 ? target : output->texture(), 2 * lw, 2 * lh);
  // Holds pointers to the pictures above, which must stay alive while stage3_pixel is called.
  const Stage3Inputs in{&net,   &yuv, c.low_freq ? &weights : nullptr,
                        c.watermark ? srqiv::kWatermarkImage : nullptr,
                        c.quantised, c.out_scale, c.out_zero_point};
  int darkened = 0;
  for (int y = 0; y < 2 * lh; ++y) {
    for (int x = 0; x < 2 * lw; ++x) {
      const auto expected = stage3_pixel(in, x, y);
      for (int k = 0; k < 3; ++k) {
        ASSERT_NEAR(drawn.at(x, y)[k], expected[k], kToleranceHalf)
            << x << "," << y << " channel " << k;
      }
      // Stage 3 writes an alpha of exactly 1, a value half floats hold without error; the
      // caller-target check below relies on this.
      ASSERT_EQ(drawn.at(x, y)[3], 1.0);
      if (c.watermark) {
        Stage3Inputs bare = in;
        bare.watermark = nullptr;
        // Compares two reference values, with and without the mark, so exact inequality is sound.
        // It counts the pixels whose expected red the mark changes, and so proves that a watermark
        // case really covers the mark.
        darkened += stage3_pixel(bare, x, y)[0] != expected[0];
      }
    }
  }
  if (c.watermark) {
    EXPECT_GT(darkened, 4);  // the mark is in the sampled corner
  }

  if (target != 0) {
    // The proxy's own texture stayed untouched.
    const Picture own = read_float_texture(output->texture(), 2 * lw, 2 * lh);
    // A draw would have left alpha 1 here, so 0 shows that the render went to the caller's texture
    // only.
    EXPECT_EQ(own.at(3, 3)[3], 0.0);
    glDeleteTextures(1, &target);
  }
  glDeleteTextures(1, &input);
}

// The zero-point cases 0 and -3 sit on either side of the program choice, while the other cases
// combine low-frequency input, watermark and caller target with both programs.
INSTANTIATE_TEST_SUITE_P(
    Cases, Stage3,
    ::testing::Values(
        Stage3Case{"Quantised", 0.02f, 128.0f, true, false, false, false},
        Stage3Case{"QuantisedZeroPointZero", 0.02f, 0.0f, true, false, false, false},
        Stage3Case{"QuantisedLowFrequency", 0.02f, 128.0f, true, true, false, false},
        Stage3Case{"QuantisedLowFrequencyWatermark", 0.02f, 100.0f, true, true, true, false},
        Stage3Case{"QuantisedWatermarkCallerTarget", 0.02f, 128.0f, true, false, true, true},
        Stage3Case{"Plain", -1.0f, -1.0f, false, false, false, false},
        Stage3Case{"PlainNegativeZeroPoint", 0.02f, -3.0f, false, false, false, false},
        Stage3Case{"PlainWatermark", -1.0f, -1.0f, false, false, true, false},
        Stage3Case{"PlainLowFrequencyIgnoredCallerTarget", -1.0f, -1.0f, false, true, false,
                   true}),
    [](const ::testing::TestParamInfo<Stage3Case>& info) { return info.param.name; });

// Needs no GL context, as it checks only the reference function. With 12 input and 24 output rows,
// output row 1 samples at (24 - 1 - 1 + 0.5) / 2 = 11.25 and row 0 at 11.75, hence the fractions
// 0.25 and 0.75.
TEST(Stage3Channel, SubPixelOrderIsThreeOneTwoZero) {
  // With the vertical flip, odd output rows sit at 0.25 inside their texel.
  EXPECT_EQ(stage3_channel(16, 12, 0, 1), 0);  // (0.25, 0.25)
  EXPECT_EQ(stage3_channel(16, 12, 1, 1), 1);  // (0.75, 0.25)
  EXPECT_EQ(stage3_channel(16, 12, 0, 0), 2);  // (0.25, 0.75)
  EXPECT_EQ(stage3_channel(16, 12, 1, 0), 3);  // (0.75, 0.75)
}

TEST_F(StageRenderTest, Stage3TakesEachSubPixelFromItsChannel) {
  const int lw = 4, lh = 4;
  // The test writes this origin itself instead of drawing it with stage 1, so the key has a usage
  // other than kStage1Usage.
  const EGLProxyKey k1 = make_key(lw, lh, context(), kRgba8, 1, 0x333);
  const EGLProxyKey k2 = make_key(lw, lh, context(), kRgba8, 2, kStage2Usage);
  const EGLProxyKey k3 = make_key(2 * lw, 2 * lh, context(), kRgba16f, 3, kStage3Usage);
  EGLTextureProxy* origin = srqiv::acquire_proxy(&k1, true, nullptr);
  EGLTextureProxy* network = srqiv::acquire_proxy(&k2, true, nullptr);
  EGLTextureProxy* output = srqiv::acquire_proxy(&k3, true, nullptr);
  // Grey origin (u = v = 0) and a network texel of four distinct channels.
  Picture grey{lw, lh, std::vector<Texel>(lw * lh, Texel{0.5, 128 / 255.0, 128 / 255.0, 1})};
  write_proxy(*origin, grey);
  // All texels are alike, so neither the flip nor the choice of texel matters, only the channel
  // picked.
  Picture net{lw, lh, std::vector<Texel>(lw * lh, Texel{0.0, 60 / 255.0, 120 / 255.0, 180 / 255.0})};
  write_proxy(*network, net);
  ASSERT_TRUE(output->render_third_stage(network, origin, 0, nullptr, false, 0, -1.0f, -1.0f));
  const Picture drawn = read_float_texture(output->texture(), 2 * lw, 2 * lh);
  // Channels 0 to 3 give about 0.5094, 0.6439, 0.7648 and 0.8634. These lie far more than
  // kToleranceHalf apart, so a swapped channel cannot pass.
  auto luma_of = [](double s) { return std::tanh(s) * 0.58215 + 0.5093812499999999; };
  // Blue carries only luma and u (0 here): the channel shows through it.
  EXPECT_NEAR(drawn.at(0, 1)[2], luma_of(0.0), kToleranceHalf);          // (0.25, 0.25): 0
  EXPECT_NEAR(drawn.at(1, 1)[2], luma_of(60 / 255.0), kToleranceHalf);   // (0.75, 0.25): 1
  EXPECT_NEAR(drawn.at(0, 0)[2], luma_of(120 / 255.0), kToleranceHalf);  // (0.25, 0.75): 2
  EXPECT_NEAR(drawn.at(1, 0)[2], luma_of(180 / 255.0), kToleranceHalf);  // (0.75, 0.75): 3
}

TEST_F(StageRenderTest, Stage3NeedsBothPictures) {
  const EGLProxyKey k3 = make_key(8, 8, context(), kRgba16f, 3, kStage3Usage);
  EGLTextureProxy* output = srqiv::acquire_proxy(&k3, true, nullptr);
  // The output proxy serves as the other, non-null picture, so each call lacks exactly one input.
  EXPECT_FALSE(output->render_third_stage(nullptr, output, 0, nullptr, false, 0, -1, -1));
  EXPECT_FALSE(output->render_third_stage(output, nullptr, 0, nullptr, false, 0, -1, -1));
}

// --- blur and failures -------------------------------------------------------

TEST_F(StageRenderTest, BlurTakesTheMaxOfTexelAndNeighbourhoodMean) {
  const int w = 9, h = 7;
  // Built directly and not through acquire_proxy, so both proxies are destroyed when the test body
  // ends, before the fixture is torn down.
  EGLTextureProxy source(w, h, kRgba8, 0x333, GL_NEAREST);
  EGLTextureProxy target(w, h, kRgba8, 0x333, GL_NEAREST);
  const Picture picture = random_picture(w, h, 31);
  write_proxy(source, picture);
  // Called on the proxy being sampled, with the one drawn into as the argument.
  ASSERT_TRUE(source.render_blur_stage(&target, true));
  const Picture blurred = read_proxy(target);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Only the first channel is compared with the reference.
      ASSERT_NEAR(blurred.at(x, y)[0], blur_pixel(picture, x, y), kTolerance8) << x << "," << y;
    }
  }
}

TEST_F(StageRenderTest, UnknownUniformFailsTheRender) {
  EGLTextureProxy source(8, 8, kRgba8, 0x333, GL_NEAREST);
  // The version directive must be the first line of a GLSL ES 3.00 shader, so the raw string
  // starts right at it. The shader uses strength in its output, since a linker may drop an unused
  // uniform and then there would be nothing to reject.
  const char* fragment = R"(#version 300 es
precision mediump float;
uniform sampler2D u_image;
uniform float strength;
in highp vec2 v_texcoord;
layout(location = 0) out vec4 fragColor;
void main() { fragColor = texture(u_image, v_texcoord) * strength; }
)";
  // build_program reports failure as -1 converted to GLuint.
  ASSERT_NE(source.build_program(srqiv::kVertexShader, fragment), static_cast<GLuint>(-1));
  // The proxy draws only with the program it built first.
  EXPECT_FALSE(source.render_blur_stage(&source, false));
  EXPECT_TRUE(logged("Invalid uniform named:strength\n"));
}

TEST_F(StageRenderTest, ExternalProgramBuildsAndValidates) {
  EGLTextureProxy proxy(8, 8, kRgba8, 0x333, GL_NEAREST);
  EXPECT_FALSE(proxy.validate_program());
  // Texture 0 is enough because the test looks only at the external-sampler program and reads no
  // pixels.
  const SRTextureParams params = params_for(0, 8, 8, /*is_external=*/1);
  EXPECT_TRUE(proxy.render_first_stage(&params, false, 0.0f));
  EXPECT_TRUE(proxy.validate_program());
}

}  // namespace
