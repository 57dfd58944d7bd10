// Double-precision evaluations of the stage renders' formulas, for checking
// what the GPU draws. Pictures are rows of RGBA texels in [0, 1], row 0 first
// (texture coordinate t = 0), sampled nearest with clamp to edge.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace srqiv_test {

using Texel = std::array<double, 4>;

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<Texel> texels;

  const Texel& at(int x, int y) const { return texels[size_t(y) * width + x]; }
  // Nearest texel at texture coordinates (s, t), clamped to the edge.
  const Texel& sample(double s, double t) const;
};

// Stage 1: the YUV of an RGB texel.
// Chroma's zero in the stage pictures: the byte 128 of 8-bit BT.601 video.
constexpr double kChromaZero = 128.0 / 255.0;

std::array<double, 3> rgb_to_yuv(const Texel& rgb);

struct Stage3Inputs {
  const Picture* network;      // low resolution; four sub-pixels in r, g, b, a
  const Picture* origin;       // low resolution YUV
  const Picture* low_freq;     // optional weight map (red), quantised program only
  const uint8_t* watermark;    // optional 256 x 256 bytes
  bool quantised;
  double out_scale;
  double out_zero_point;
};

// The RGB of output pixel (x, y) of a third-stage draw at twice the origin's
// size, drawn with the vertical flip.
std::array<double, 3> stage3_pixel(const Stage3Inputs& in, int x, int y);

// The channel of the network texel that output pixel (x, y) takes.
int stage3_channel(int lr_width, int lr_height, int x, int y);

// Red of output pixel (x, y) of the blur of `source` (same size), drawn with
// the vertical flip.
double blur_pixel(const Picture& source, int x, int y);

}  // namespace srqiv_test
