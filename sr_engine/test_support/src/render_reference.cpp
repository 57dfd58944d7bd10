/*
 * Evaluates the render formulas one output pixel at a time in double precision. Output coordinates
 * are flipped vertically first, so output row 0 reads the last row of the inputs; the third stage
 * then combines network luma with stage-1 chroma. Results are not clamped to [0, 1].
 */
#include "srqiv_test_support/render_reference.h"

#include <algorithm>
#include <cmath>

namespace srqiv_test {
namespace {

// Texture coordinates of output pixel (x, y) after the vertical flip.
std::array<double, 2> flipped_texcoord(int x, int y, int width, int height) {
  return {(x + 0.5) / width, 1.0 - (y + 0.5) / height};
}

}  // namespace

const Texel& Picture::sample(double s, double t) const {
  const int x = std::clamp(static_cast<int>(std::floor(s * width)), 0, width - 1);
  const int y = std::clamp(static_cast<int>(std::floor(t * height)), 0, height - 1);
  return at(x, y);
}

std::array<double, 3> rgb_to_yuv(const Texel& c) {
  return {0.2567882 * c[0] + 0.504129 * c[1] + 0.0979062 * c[2] + 0.0625,
          -0.1482226 * c[0] - 0.2909921 * c[1] + 0.4392148 * c[2] + kChromaZero,
          0.4392148 * c[0] - 0.3677890 * c[1] - 0.0714257 * c[2] + kChromaZero};
}

int stage3_channel(int lr_width, int lr_height, int x, int y) {
  const auto v = flipped_texcoord(x, y, 2 * lr_width, 2 * lr_height);
  // At twice the size each fraction is 0.25 or 0.75, and the 0.01 margin only absorbs rounding.
  // For a 4 x 4 input, pixel (0, 0) gives zx = 0.25 and zy = 3.75: left but not top, so channel 2.
  const double zx = v[0] * lr_width, zy = v[1] * lr_height;
  const double fx = zx - std::floor(zx), fy = zy - std::floor(zy);
  const int left = std::fabs(fx - 0.25) < 0.01 ? 1 : 0;
  const int top = std::fabs(fy - 0.25) < 0.01 ? 1 : 0;
  static const int kChannels[4] = {3, 1, 2, 0};
  return kChannels[left * 2 + top];
}

std::array<double, 3> stage3_pixel(const Stage3Inputs& in, int x, int y) {
  const int lw = in.origin->width, lh = in.origin->height;
  const auto v = flipped_texcoord(x, y, 2 * lw, 2 * lh);
  // Pixel centres stay strictly inside (0, 1), so these indices need no clamp as long as x and y
  // are within the output.
  const int cx = static_cast<int>(std::floor(v[0] * lw));
  const int cy = static_cast<int>(std::floor(v[1] * lh));
  const double s = in.network->at(cx, cy)[stage3_channel(lw, lh, x, y)];
  const Texel& o = in.origin->sample(v[0], v[1]);

  double luma;
  if (in.quantised) {
    // s * 255 is the network's byte, so the tanh argument equals (byte - zero point) * scale.
    const double y_scale = in.out_scale * 255.0, y_zp = in.out_zero_point * in.out_scale;
    luma = std::tanh(s * y_scale - y_zp);
    if (in.low_freq != nullptr) {
      const double w = in.low_freq->sample(v[0], v[1])[0];
      // The stage-1 Y is stretched from [0, 1] to [-1, 1] to match the range of tanh before
      // blending.
      luma = luma * w + (o[0] * 2.0 - 1.0) * (1.0 - w);
    }
  } else {
    luma = std::tanh(s);
  }
  // Same as 1.1643 * ((luma + 1) / 2 - 0.0625), which takes off the offset that rgb_to_yuv adds.
  luma = luma * 0.58215 + 0.5093812499999999;
  const double u = o[1] - kChromaZero, w = o[2] - kChromaZero;
  std::array<double, 3> rgb = {luma + 1.5958 * w, luma - 0.39173 * u - 0.81290 * w,
                               luma + 2.017 * u};
  if (in.watermark != nullptr) {
    const double qx = in.quantised ? v[0] * 4.0 : (v[0] - 0.75) * 4.0;
    // The factor lh / lw gives the mark the same size in pixels on both axes.
    const double qy = v[1] * 4.0 * lh / lw;
    const int tx = std::clamp(static_cast<int>(std::floor(qx * 256)), 0, 255);
    const int ty = std::clamp(static_cast<int>(std::floor(qy * 256)), 0, 255);
    // Byte 0 leaves the pixel unchanged and 255 turns it black.
    const double a = 1.0 - in.watermark[ty * 256 + tx] / 255.0;
    for (double& c : rgb) c *= a;
  }
  return rgb;
}

double blur_pixel(const Picture& source, int x, int y) {
  const int sx = x, sy = source.height - 1 - y;  // the flip
  double sum = 0;
  for (int i = -1; i <= 1; ++i) {
    for (int j = -1; j <= 1; ++j) {
      const int tx = std::clamp(sx + i, 0, source.width - 1);
      const int ty = std::clamp(sy + j, 0, source.height - 1);
      sum += source.at(tx, ty)[0];
    }
  }
  // The maximum keeps the blur from lowering a texel: a lone 1 among zeros stays 1, while its
  // neighbours rise to 1 / 9.
  return std::max(source.at(sx, sy)[0], sum / 9.0);
}

}  // namespace srqiv_test
