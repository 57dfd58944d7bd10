/*
 * Builds the expected side of the picture tests on the CPU in double precision and moves pictures
 * in and out of GL. A seeded picture goes through upload to become the texture the library reads,
 * and through expected_doubled to become the reference. read_rgba then fetches the library's
 * output, and max_rgb_difference reduces the two byte arrays to one number for the tests to
 * compare with a tolerance. upload and read_rgba need a current GL context; the other functions do
 * not touch GL.
 */
#include "srlite_test_support/picture_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

namespace srlite_test {

Picture make_picture(int w, int h, uint32_t seed) {
  Picture p;
  p.w = w;
  p.h = h;
  p.rgb.resize(static_cast<size_t>(w) * h * 3);
  std::mt19937 rng(seed);
  // The standard fixes the mt19937 sequence, so a seed gives the same picture on every machine.
  for (uint8_t& v : p.rgb) v = static_cast<uint8_t>(rng() % 256);
  return p;
}

std::vector<uint8_t> expected_doubled(Net net, const Picture& p) {
  const int w = p.w, h = p.h;
  auto rgb = [&](int x, int y, int c) { return p.rgb[(static_cast<size_t>(y) * w + x) * 3 + c] / 255.0; };
  // Luma in video levels, as the network receives it.
  std::vector<double> luma(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      luma[static_cast<size_t>(y) * w + x] =
          0.257 * rgb(x, y, 0) + 0.504 * rgb(x, y, 1) + 0.098 * rgb(x, y, 2) + 16.0 / 255.0;
  // Zero outside the picture, not the edge pixel repeated, so the main network's border comes out
  // darker.
  auto at = [&](int x, int y) {
    return x < 0 || y < 0 || x >= w || y >= h ? 0.0 : luma[static_cast<size_t>(y) * w + x];
  };
  // One row per output channel: weights for R, G and B, then an offset. The weights of a row sum
  // to about 0, so a grey pixel gets its level from luma alone. The offset cancels the 16 added to
  // luma, as 1.164 * 16 = 18.624.
  const double coef[3][4] = {{0.700644, -0.58732796, -0.113316, -18.624008 / 255.0},
                             {-0.299039, 0.412965, -0.11392601, -18.623993 / 255.0},
                             {-0.29866397, -0.587238, 0.885902, -18.624023 / 255.0}};
  std::vector<uint8_t> out(static_cast<size_t>(4) * w * h * 4);
  for (int oy = 0; oy < 2 * h; ++oy)
    for (int ox = 0; ox < 2 * w; ++ox) {
      const int x = ox / 2, y = oy / 2;
      double l;
      if (net == Net::kDegrade) {
        l = at(x, y);
      } else {
        // Bilinear between the pixel and its neighbours on the sub-pixel's
        // side, a quarter of a pixel away; zero outside the picture.
        const int sx = ox % 2 ? 1 : -1, sy = oy % 2 ? 1 : -1;
        // The weights are 0.75 and 0.25 per axis, multiplied. At the picture's corner three of the
        // four samples are zero, so a white picture gives 135 there instead of 255.
        l = (9 * at(x, y) + 3 * at(x + sx, y) + 3 * at(x, y + sy) + at(x + sx, y + sy)) / 16.0;
      }
      for (int c = 0; c < 3; ++c) {
        const double m = coef[c][0] * rgb(x, y, 0) + coef[c][1] * rgb(x, y, 1) +
                         coef[c][2] * rgb(x, y, 2) + coef[c][3];
        // Clamped before the cast below, which would otherwise wrap values outside 0 to 255.
        const double v = std::min(std::max(m + 1.164 * l, 0.0), 1.0);
        out[(static_cast<size_t>(oy) * 2 * w + ox) * 4 + c] = static_cast<uint8_t>(std::lround(v * 255));
      }
      out[(static_cast<size_t>(oy) * 2 * w + ox) * 4 + 3] = 255;
    }
  return out;
}

int max_rgb_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Far above the 255 that two bytes can differ by, so a wrong size fails any tolerance.
  if (a.size() != b.size()) return 1 << 20;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (i % 4 != 3) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

GLuint upload(const Picture& p) {
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Rows are 3w bytes without padding. With the default alignment of 4, a width of 6 (18 bytes)
  // would be read in steps of 20.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, p.w, p.h, 0, GL_RGB, GL_UNSIGNED_BYTE, p.rgb.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return tex;
}

// GLES cannot read a texture directly, so it is attached to a temporary framebuffer. Framebuffer 0
// is bound on return, whatever was bound before.
std::vector<uint8_t> read_rgba(GLuint tex, int w, int h) {
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  return px;
}

}  // namespace srlite_test
