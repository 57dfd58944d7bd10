// Pictures in and out of GL textures on the current context.
#pragma once

#include <GLES3/gl3.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace srqiv_ext_test {

// An RGBA8 texture of the picture (row 0 first), sampled nearest.
GLuint make_rgba_texture(int width, int height, const std::vector<uint8_t>& rgba);

// The texture's RGBA as floats, row 0 first; empty when it cannot be read.
std::vector<float> read_rgba_float(GLuint texture, int width, int height);

}  // namespace srqiv_ext_test
