/*
 * Copies pictures between main memory and GL textures on the current context. Uploading makes a
 * fresh texture and hands its name to the caller, who then owns it. Reading back attaches a
 * texture to a temporary framebuffer and reads its pixels into the caller's image. Both directions
 * empty GL's error queue first and leave the binding they used at 0, so a later error code belongs
 * to their own calls.
 */
#include "gl_texture.h"

#include <cstdio>

namespace orvia_host {
namespace {

std::string glFailure(const char* what, GLenum code) {
    char text[96];
    std::snprintf(text, sizeof text, "%s failed (GL error 0x%04x)", what, code);
    return text;
}

// GL can hold several error flags and glGetError returns and resets one at a time, hence the loop.
void clearErrors() {
    while (glGetError() != GL_NO_ERROR) {
    }
}

}  // namespace

GLuint uploadTexture(const orvia_testcard::RgbaImage& image, std::string* error) {
    clearErrors();
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // The default minifying filter expects mipmaps. With level 0 alone the texture would be
    // incomplete and sample as black, so the filter must be set.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);  // rows of RGBA are whole words
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, image.rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    const GLenum code = glGetError();
    if (code != GL_NO_ERROR) {
        // The name exists even when the upload failed. Deleting it here keeps the caller from
        // having to free anything on a 0 result.
        glDeleteTextures(1, &texture);
        *error = glFailure("uploading the picture as a texture", code);
        return 0;
    }
    return texture;
}

bool readTexture(GLuint texture, int width, int height, orvia_testcard::RgbaImage* image,
                 std::string* error) {
    if (texture == 0 || width <= 0 || height <= 0) {
        *error = "the filter returned no texture to read";
        return false;
    }
    clearErrors();
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    bool ok = status == GL_FRAMEBUFFER_COMPLETE;
    if (!ok) {
        char text[96];
        std::snprintf(text, sizeof text, "the output texture cannot be read (framebuffer status 0x%04x)",
                      status);
        *error = text;
    } else {
        image->width = width;
        image->height = height;
        image->rgba.assign(static_cast<size_t>(width) * height * 4, 0);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, image->rgba.data());
        GLenum code = glGetError();
        if (code == GL_INVALID_OPERATION) {
            // A floating-point picture (the SR engine's half-float output)
            // reads only as floats; bring it to 8 bits as a display would.
            std::vector<float> values(image->rgba.size());
            glReadPixels(0, 0, width, height, GL_RGBA, GL_FLOAT, values.data());
            code = glGetError();
            for (size_t i = 0; i < values.size(); ++i) {
                // Clamp, then round to nearest: 0.5 gives 127.5 + 0.5 = 128, and 1.7 is clamped to
                // 1.0 and gives 255.
                const float v = values[i] < 0.0f ? 0.0f : (values[i] > 1.0f ? 1.0f : values[i]);
                image->rgba[i] = static_cast<uint8_t>(v * 255.0f + 0.5f);
            }
        }
        if (code != GL_NO_ERROR) {
            *error = glFailure("reading the output texture", code);
            ok = false;
        }
    }
    // Reached on success and failure alike, so the temporary framebuffer is released either way.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    return ok;
}

}  // namespace orvia_host
