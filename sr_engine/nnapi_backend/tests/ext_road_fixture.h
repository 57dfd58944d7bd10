// A current headless GL context, SDK level 30, the NNAPI-accelerator back end
// as the only creator, and model containers written from the known-weights
// networks in sr_model_container/tests/known_weights.
#pragma once

#include <GLES3/gl3.h>
#include <gtest/gtest.h>
#include <orvia_platform/headless_egl.h>

#include <memory>
#include <string>
#include <vector>

#include "srqiv_test_support/known_weights_container.h"
#include "srqiv/srqiv.h"

namespace srqiv_ext_test {

class ExtRoadTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes a sealed container file and returns its path.
    std::string write_container(const ContainerOptions& options);
    uint64_t create(const std::string& path, int update_interval_s = 5);
    GLuint make_texture(int width, int height, const std::vector<uint8_t>& rgba);
    SRTextureParams frame(GLuint input, int width, int height);
    // Frames until one returns something else than 2, waiting for the build
    // between them; returns that code and counts the 2s.
    int run_until_built(uint64_t handle, SRTextureParams* params, int* twos);

    static int count_logged(const std::string& text);

    std::unique_ptr<orvia::platform::HeadlessEgl> egl_;
    std::vector<GLuint> textures_;
    std::vector<uint64_t> handles_;
    std::vector<std::string> files_;
};

}  // namespace srqiv_ext_test
