// Moves an RGBA picture into a GL texture and back, in the EGL context current
// on the calling thread.
#pragma once

#include <GLES3/gl3.h>

#include <string>

#include <orvia_testcard/rgba_image.h>

namespace orvia_host {

// A new RGBA8 texture holding the picture; 0 (with the reason) on failure.
GLuint uploadTexture(const orvia_testcard::RgbaImage& image, std::string* error);

// Reads a width x height texture back as RGBA through a framebuffer. False,
// with the reason, when the texture cannot be read as 8-bit RGBA.
bool readTexture(GLuint texture, int width, int height, orvia_testcard::RgbaImage* image,
                 std::string* error);

}  // namespace orvia_host
