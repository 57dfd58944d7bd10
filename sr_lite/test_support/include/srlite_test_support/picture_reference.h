// Test pictures as textures, and the picture libsrlite must return for them,
// computed from the colour formulas and the known networks, independently of
// the shaders.
#pragma once

#include <GLES3/gl3.h>

#include <cstdint>
#include <vector>

namespace srlite_test {

enum class Net { kMain, kDegrade };

// w x h RGB pixels, row 0 first (texture row 0 = texture coordinate 0).
struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

Picture make_picture(int w, int h, uint32_t seed);
// The doubled picture (RGBA, 2w x 2h) the given network yields.
std::vector<uint8_t> expected_doubled(Net net, const Picture& p);
// Largest per-channel difference over R, G and B.
int max_rgb_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// How far the road's picture may lie from expected_doubled. Every stage
// between the input texture and the output (luma, chroma differences, the
// network's input and output, the combine) is held in 32-bit float textures
// and buffers; the one 8-bit rounding is the final write, to the nearest
// level, as the reference rounds its double result. Float arithmetic moves a
// value by far less than one level, so the two roundings differ by at most 1
// (measured: 1, on every picture here). A luma weight off by 0.004 already
// gives 2.
constexpr int kPictureTolerance = 1;

GLuint upload(const Picture& p);
std::vector<uint8_t> read_rgba(GLuint tex, int w, int h);

}  // namespace srlite_test
