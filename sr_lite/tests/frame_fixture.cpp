#include "frame_fixture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>

#include "orvia_platform/tflite_faults.h"
#include "testing_machine.h"

namespace srlite_test {

namespace {
// The library's clock in every test: one microsecond per reading, so that
// measured frame times are tiny and the same on any machine, however loaded.
// Tests of the time budget set a clock of their own.
std::atomic<int64_t> g_steady_us{0};
}  // namespace

int64_t stepping_clock() { return g_steady_us += 1; }

void SrLiteTest::SetUp() {
  srlite::testing::set_clock(stepping_clock);
  egl_ = std::make_unique<orvia::platform::HeadlessEgl>();
  ASSERT_TRUE(egl_->ok()) << egl_->error();
  sr_ = std::make_unique<srlite::SRPlugin>();
}

void SrLiteTest::TearDown() {
  sr_.reset();
  orvia::tflite_faults::reset();
  srlite::testing::set_clock(stepping_clock);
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

// Waits for the last resize task however long it takes (the test's own
// time-out is the only limit), so a loaded machine only makes it slower.
void SrLiteTest::wait_for_resize() {
  if (sr_->resize_future.valid()) sr_->resize_future.wait();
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
