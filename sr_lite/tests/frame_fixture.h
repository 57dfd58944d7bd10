// A GL context and a processor, with helpers that drive it like the filter.
#pragma once

#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "orvia_platform/headless_egl.h"
#include "srlite_test_support/picture_reference.h"
#include "sr_plugin.h"

namespace srlite_test {

// The library's clock in every test: one microsecond per reading.
int64_t stepping_clock();

class SrLiteTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A call of ProcessDataTex with a fresh request.
  int process(GLuint tex, int w, int h, TextureInput* out = nullptr);
  // Calls until the network is shaped for this size (the filter restarts the
  // pipeline on every 22, and so does this); returns the first other code.
  int process_when_ready(GLuint tex, int w, int h, TextureInput* out = nullptr);
  void wait_for_resize();

  std::unique_ptr<orvia::platform::HeadlessEgl> egl_;
  std::unique_ptr<srlite::SRPlugin> sr_;
};

}  // namespace srlite_test
