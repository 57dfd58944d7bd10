/*
 * Uploads a byte picture as a texture and reads a texture back as floats through a temporary
 * framebuffer. Both need a current context and leave binding 0 behind, not the caller's earlier
 * binding.
 */
#include "srqiv_test_support/gl_picture.h"

namespace srqiv_ext_test {

// The caller owns the texture, and `rgba` must hold width * height * 4 bytes.
GLuint make_rgba_texture(int width, int height, const std::vector<uint8_t>& rgba) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    // The default minifying filter expects mipmaps; with level 0 alone the texture would be
    // incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

std::vector<float> read_rgba_float(GLuint texture, int width, int height) {
    std::vector<float> pixels(std::size_t(width) * std::size_t(height) * 4);
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (complete) glReadPixels(0, 0, width, height, GL_RGBA, GL_FLOAT, pixels.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    // An error still pending from earlier GL calls also empties the result.
    if (!complete || glGetError() != GL_NO_ERROR) pixels.clear();
    return pixels;
}

}  // namespace srqiv_ext_test
