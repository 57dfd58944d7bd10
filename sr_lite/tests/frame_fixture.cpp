#include "frame_fixture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "clock.h"
#include "orvia_platform/tflite_faults.h"
#include "testing_hooks.h"

namespace srlite_test {

void SrLiteTest::SetUp() {
  egl_ = std::make_unique<orvia::platform::HeadlessEgl>();
  ASSERT_TRUE(egl_->ok()) << egl_->error();
  sr_ = std::make_unique<srlite::SRPlugin>();
}

void SrLiteTest::TearDown() {
  sr_.reset();
  orvia::tflite_faults::reset();
  srlite::testing::set_clock(nullptr);
  srlite::testing::reject_framebuffer_at(0);
  srlite::testing::fail_thread_starts(0);
  egl_.reset();
}

int SrLiteTest::process(GLuint tex, int w, int h, TextureInput* out) {
  TextureInput r{};
  r.in_w = w;
  r.in_h = h;
  r.in_tex = tex;
  const int code = sr_->ProcessDataTex(&r);
  if (out) *out = r;
  return code;
}

void SrLiteTest::wait_for_resize() {
  for (int i = 0; i < 2000 && sr_->resize_state.load() == srlite::kResizeRunning; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int SrLiteTest::process_when_ready(GLuint tex, int w, int h, TextureInput* out) {
  int code = 22;
  for (int i = 0; i < 10 && code == 22; ++i) {
    code = process(tex, w, h, out);
    if (code == 22) {
      sr_->SetFrameStatus();
      wait_for_resize();
    }
  }
  return code;
}

}  // namespace srlite_test
