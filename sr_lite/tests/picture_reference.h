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

GLuint upload(const Picture& p);
std::vector<uint8_t> read_rgba(GLuint tex, int w, int h);

}  // namespace srlite_test
