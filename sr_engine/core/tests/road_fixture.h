// A current headless GL context, SDK level 30, a clean log and no back-end
// creators around every test; the context's proxies are dropped afterwards.
#pragma once

#include <GLES3/gl3.h>
#include <gtest/gtest.h>
#include <orvia_platform/headless_egl.h>
#include <orvia_platform/log_capture.h>
#include <orvia_platform/properties.h>

#include <memory>
#include <string>
#include <vector>

#include "scripted_backend.h"
#include "srqiv/backend_factory.h"
#include "srqiv/srqiv.h"

namespace srqiv_test {

class RoadTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Registers a scripted instance through init_instance; returns its handle.
    uint64_t create(std::shared_ptr<ScriptedBackend> backend);
    // A w x h RGBA8 texture of one colour.
    GLuint make_texture(int width, int height, uint8_t r, uint8_t g, uint8_t b);
    // The texture's pixels as RGBA bytes / RGBA floats.
    std::vector<uint8_t> read_rgba8(GLuint texture, int width, int height);
    std::vector<float> read_rgba_float(GLuint texture, int width, int height);
    SRTextureParams frame(GLuint input, int width, int height);

    static int count_logged(const std::string& text);

    std::unique_ptr<orvia::platform::HeadlessEgl> egl_;
    std::vector<GLuint> textures_;
};

}  // namespace srqiv_test
