// The processor through SuperResolutionInterface on Mesa: lifecycle, the
// pipeline's code sequence and pictures, the refusals and the switch between
// networks by measured time.
#include <gtest/gtest.h>

#include <atomic>

#include "frame_fixture.h"
#include "orvia_platform/log_capture.h"
#include "orvia_platform/tflite_faults.h"
#include "testing_machine.h"

namespace srlite_test {
namespace {

using orvia::platform::log_contains;
using orvia::tflite_faults::Step;

// The object is made through the public interface, then cast to the concrete class to read its
// fields. The 640 x 360 sizes are starting values.
TEST_F(SrLiteTest, CreateGivesAnUninitialisedProcessor) {
  std::unique_ptr<SuperResolutionInterface> sr(SuperResolutionInterface::Create());
  ASSERT_TRUE(sr);
  EXPECT_EQ(sr->GetDeviceType(), 0);
  EXPECT_EQ(sr->GetSupportFormat(), 0);
  auto* p = static_cast<srlite::SRPlugin*>(sr.get());
  EXPECT_EQ(p->scale, 2.0f);
  EXPECT_EQ(p->time_budget_ms, 50.0);
  EXPECT_EQ(p->main_net.size.load(), (srlite::Size{640, 360}));
  EXPECT_EQ(p->degrade_net.size.load(), (srlite::Size{640, 360}));
  EXPECT_EQ(p->gl_size, (srlite::Size{640, 360}));
  // No frame can have this size, so none counts as too slow at the start.
  EXPECT_EQ(p->slow_size, (srlite::Size{-1, -1}));
  TextureInput r{};
  r.in_w = 64;
  r.in_h = 32;
  EXPECT_EQ(sr->ProcessDataTex(&r), -2);
  EXPECT_TRUE(log_contains("RZ_LOG", "Init failed!"));
}

// The path given to Init is ignored because the networks are embedded. The four pictures differ,
// so the test can tell which frame an output belongs to.
TEST_F(SrLiteTest, InitWithAnyPathThenFramesGive22Then1Then2Then0) {
  EXPECT_EQ(sr_->Init("/no/such/model"), 0);
  EXPECT_EQ(sr_->GetDeviceType(), 2);
  const Picture a = make_picture(64, 32, 1), b = make_picture(64, 32, 2),
                c = make_picture(64, 32, 3), d = make_picture(64, 32, 4);
  GLuint ta = upload(a), tb = upload(b), tc = upload(c), td = upload(d);

  TextureInput r{};
  // The call returns at once and the network is built and shaped on another thread. The wait makes
  // the next call's code predictable.
  EXPECT_EQ(process(ta, 64, 32, &r), 22) << "no network yet";
  wait_for_resize();
  EXPECT_EQ(sr_->resize_state.load(), 0);
  EXPECT_EQ(sr_->main_net.size.load(), (srlite::Size{64, 32}));

  EXPECT_EQ(process(ta, 64, 32, &r), 1);
  // While the pipeline fills, the caller gets its own texture back at its own size, so it can show
  // the frame unchanged.
  EXPECT_EQ(r.out_tex, ta);
  EXPECT_EQ(r.out_w, 64);
  EXPECT_EQ(r.out_h, 32);
  EXPECT_EQ(r.function_ms, 0.0);
  EXPECT_EQ(r.write_texture_ms, 0.0);
  EXPECT_EQ(process(tb, 64, 32, &r), 2);
  EXPECT_EQ(r.out_tex, tb);
  EXPECT_EQ(r.write_texture_ms, 0.0);
  // The GL objects took the new size in the first call that found the network ready.
  EXPECT_EQ(sr_->gl_size, (srlite::Size{64, 32}));

  // The third call shows the first frame, doubled by the main network.
  EXPECT_EQ(process(tc, 64, 32, &r), 0);
  EXPECT_EQ(r.out_tex, sr_->tex_final);
  EXPECT_EQ(r.out_w, 128);
  EXPECT_EQ(r.out_h, 64);
  EXPECT_GE(r.read_texture_ms, 0.0);
  // Output lags input by two frames: the call with c returns a, and the call with d returns b.
  EXPECT_LE(max_rgb_difference(read_rgba(r.out_tex, 128, 64), expected_doubled(Net::kMain, a)),
            kPictureTolerance);
  // And the next one the second.
  EXPECT_EQ(process(td, 64, 32, &r), 0);
  EXPECT_LE(max_rgb_difference(read_rgba(r.out_tex, 128, 64), expected_doubled(Net::kMain, b)),
            kPictureTolerance);
  // Guards the two checks above: if a and b gave nearly the same result, a frame in the wrong
  // order would pass unnoticed.
  EXPECT_GT(max_rgb_difference(expected_doubled(Net::kMain, a), expected_doubled(Net::kMain, b)), 2);
  for (GLuint t : {ta, tb, tc, td}) glDeleteTextures(1, &t);
}

// selected is a plain int so that a value outside NetType can be tried. done_code is what a
// finished frame returns: 0 from the main network, 3 from the degrade one.
struct NetChoice {
  int selected;
  Net net;
  int done_code;
};

class NetChoiceTest : public SrLiteTest, public ::testing::WithParamInterface<NetChoice> {};

TEST_P(NetChoiceTest, SelectedNetworkMakesThePicture) {
  const NetChoice c = GetParam();
  ASSERT_EQ(sr_->Init(""), 0);
  sr_->SelectNetType(static_cast<NetType>(c.selected));
  // Restarts the pipeline after the choice, so that the next calls count from 1 again.
  sr_->SetFrameStatus();
  const Picture a = make_picture(48, 16, 7);
  GLuint t = upload(a);
  EXPECT_EQ(process_when_ready(t, 48, 16), 1);
  // The same texture is used in every call, so the two-frame lag does not affect the comparison.
  EXPECT_EQ(process(t, 48, 16), 2);
  TextureInput r{};
  EXPECT_EQ(process(t, 48, 16, &r), c.done_code);
  EXPECT_LE(max_rgb_difference(read_rgba(r.out_tex, 96, 32), expected_doubled(c.net, a)),
            kPictureTolerance);
  glDeleteTextures(1, &t);
}

// The unknown value 7 falls back to the main network.
INSTANTIATE_TEST_SUITE_P(Choices, NetChoiceTest,
                         ::testing::Values(NetChoice{0, Net::kMain, 0}, NetChoice{1, Net::kDegrade, 3},
                                           NetChoice{7, Net::kMain, 0}));

struct SizeCase {
  int w, h;
  int code;
};

class SizeCheckTest : public SrLiteTest, public ::testing::WithParamInterface<SizeCase> {};

// Texture 0 will do, as both outcomes return before anything is drawn.
TEST_P(SizeCheckTest, RefusedOrAccepted) {
  const SizeCase c = GetParam();
  ASSERT_EQ(sr_->Init(""), 0);
  EXPECT_EQ(process(0, c.w, c.h), c.code);
  if (c.code == 11) {
    EXPECT_EQ(sr_->resize_state.load(), 0) << "no network was touched";
  }
  // An accepted size has started a task, which must end before the fixture is torn down.
  wait_for_resize();
}

// The widths 1282 and 642 leave 2 when divided by 4, and 1284 divides evenly but exceeds 1280. The
// heights 1281, 33 and 1 are odd. A width of 4 is too small. 1280 x 1280 and 8 x 2 are accepted
// and return 22, because their reshape has only started.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SizeCheckTest,
    ::testing::Values(SizeCase{1282, 720, 11}, SizeCase{642, 480, 11}, SizeCase{1280, 1281, 11},
                      SizeCase{1284, 16, 11}, SizeCase{64, 33, 11}, SizeCase{64, 1, 11},
                      SizeCase{4, 16, 11}, SizeCase{0, 0, 11}, SizeCase{-8, 16, 11},
                      SizeCase{64, -2, 11}, SizeCase{1280, 1280, 22}, SizeCase{8, 2, 22}));

TEST_F(SrLiteTest, OddHeightIsRefusedWithoutSwitchingSrOff) {
  ASSERT_EQ(sr_->Init(""), 0);
  const Picture a = make_picture(32, 16, 9);
  GLuint t = upload(a);
  // Repeated, to show that refusals do not add up to a lasting failure. No task starts, so
  // resize_state stays 0.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(process(t, 32, 15), 11);
  EXPECT_EQ(sr_->resize_state.load(), 0);
  EXPECT_EQ(process_when_ready(t, 32, 16), 1);
  EXPECT_EQ(process(t, 32, 16), 2);
  EXPECT_EQ(process(t, 32, 16), 0);
  // A refusal in the middle of a running pipeline leaves the shaped network alone: after the
  // restart the next good frame gives 1 without another 22.
  EXPECT_EQ(process(t, 32, 17), 11);
  sr_->SetFrameStatus();
  EXPECT_EQ(process(t, 32, 16), 1);
  glDeleteTextures(1, &t);
}

// The choice follows the pixel count alone: a 720p frame reshapes the degrade
// network and leaves the main one; no network runs.
TEST_F(SrLiteTest, LargeFramesForceTheDegradeNetwork) {
  // 640 x 480 is 307,200 pixels, the most the main network is given; 1280 x 720 is 921,600.
  ASSERT_EQ(sr_->Init(""), 0);
  // 640 x 480 keeps the main network (only its reshape starts).
  EXPECT_EQ(process(0, 640, 480), 22);
  wait_for_resize();
  EXPECT_EQ(sr_->main_net.size.load(), (srlite::Size{640, 480}));
  // A network is built when a frame first needs it, so the degrade one does not exist yet.
  EXPECT_EQ(sr_->degrade_net.ready.load(), 0);
  // 1280 x 720 reshapes the degrade network and leaves the main one.
  sr_->SetFrameStatus();
  EXPECT_EQ(process(0, 1280, 720), 22);
  wait_for_resize();
  EXPECT_EQ(sr_->degrade_net.size.load(), (srlite::Size{1280, 720}));
  EXPECT_EQ(sr_->main_net.size.load(), (srlite::Size{640, 480}));
  EXPECT_TRUE(sr_->use_degrade);
}

// A large frame goes through the degrade network although the main one is
// selected: the cheapest one, wide and short just above 640 x 480 pixels
// (1280 x 244, 312,320 pixels). Heavy under the sanitizers, where the asan
// preset leaves it out; the pictures of the degrade network are checked
// there at small sizes.
TEST_F(SrLiteTest, LargeFrameIsDoubledByTheDegradeNetwork) {
  ASSERT_EQ(sr_->Init(""), 0);
  const Picture a = make_picture(1280, 244, 11);
  GLuint t = upload(a);
  EXPECT_EQ(process_when_ready(t, 1280, 244), 1);
  EXPECT_TRUE(sr_->use_degrade);
  EXPECT_EQ(sr_->degrade_net.size.load(), (srlite::Size{1280, 244}));
  // The size decides before the first build, so the selected main network is not even created.
  EXPECT_EQ(sr_->main_net.ready.load(), 0);
  EXPECT_EQ(process(t, 1280, 244), 2);
  TextureInput r{};
  EXPECT_EQ(process(t, 1280, 244, &r), 3);
  EXPECT_EQ(r.out_w, 2560);
  EXPECT_EQ(r.out_h, 488);
  EXPECT_LE(max_rgb_difference(read_rgba(r.out_tex, 2560, 488), expected_doubled(Net::kDegrade, a)),
            kPictureTolerance);
  glDeleteTextures(1, &t);
}

// 644 is the next width divisible by 4, giving 309,120 pixels against the limit of 307,200.
TEST_F(SrLiteTest, JustAbove640x480ForcesDegrade) {
  ASSERT_EQ(sr_->Init(""), 0);
  EXPECT_EQ(process(0, 644, 480), 22);
  wait_for_resize();
  EXPECT_EQ(sr_->degrade_net.size.load(), (srlite::Size{644, 480}));
  EXPECT_EQ(sr_->main_net.ready.load(), 0);
}

TEST_F(SrLiteTest, SizeChangeReshapesThenRemakesGlObjects) {
  ASSERT_EQ(sr_->Init(""), 0);
  const Picture a = make_picture(32, 16, 5), b = make_picture(48, 24, 6);
  GLuint ta = upload(a), tb = upload(b);
  EXPECT_EQ(process_when_ready(ta, 32, 16), 1);
  EXPECT_EQ(process(ta, 32, 16), 2);
  EXPECT_EQ(process(ta, 32, 16), 0);
  // The new size first needs its network reshaped, which interrupts the running pipeline with 22.
  EXPECT_EQ(process(tb, 48, 24), 22);
  EXPECT_EQ(sr_->gl_size, (srlite::Size{32, 16})) << "GL objects follow only a ready network";
  sr_->SetFrameStatus();
  wait_for_resize();
  EXPECT_EQ(process(tb, 48, 24), 1);
  // Only now, with the network ready, are the textures and buffers made again for 48 x 24.
  EXPECT_EQ(sr_->gl_size, (srlite::Size{48, 24}));
  EXPECT_EQ(process(tb, 48, 24), 2);
  TextureInput r{};
  EXPECT_EQ(process(tb, 48, 24, &r), 0);
  EXPECT_LE(max_rgb_difference(read_rgba(r.out_tex, 96, 48), expected_doubled(Net::kMain, b)),
            kPictureTolerance);
  glDeleteTextures(1, &ta);
  glDeleteTextures(1, &tb);
}

// A clock that advances 20 ms at every reading: every completed frame then
// measures well above both budgets.
std::atomic<int64_t> g_fake_us{0};
int64_t slow_clock() { return g_fake_us += 20000; }

// Frames are judged by their average time once more than 30 have been counted. The main network is
// replaced first; if the degrade network is too slow as well, the size is marked and refused.
TEST_F(SrLiteTest, SlowMainGivesWayToDegradeThenSlowDegradeMarksTheSize) {
  ASSERT_EQ(sr_->Init(""), 0);
  GLuint t = upload(make_picture(32, 16, 3));
  GLuint other = upload(make_picture(48, 16, 4));
  // Build both networks for 32 x 16 first, at the fixture's fast clock.
  sr_->SelectNetType(kNetDegrade);
  // Both networks must already be shaped for this size. Otherwise the switch below would start a
  // reshape and return 22, breaking the run of finished frames.
  EXPECT_EQ(process_when_ready(t, 32, 16), 1);
  sr_->SelectNetType(kNetMain);
  sr_->SetFrameStatus();
  EXPECT_EQ(process_when_ready(t, 32, 16), 1);
  EXPECT_EQ(process(t, 32, 16), 2);
  // Drops what the fast warm-up frames may have added, so that the count of 30 starts from zero.
  sr_->total_ms = 0;
  sr_->frame_count = 0;

  srlite::testing::set_clock(slow_clock);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(process(t, 32, 16), 0) << "frame " << i;
  EXPECT_FALSE(sr_->use_degrade) << "30 frames are never judged";
  // The switch takes effect with the next frame; this one was made by the main network and still
  // returns 0.
  EXPECT_EQ(process(t, 32, 16), 0) << "the 31st is judged, and still shown";
  EXPECT_TRUE(sr_->use_degrade);
  EXPECT_TRUE(log_contains("RZ_LOG", "main net is lack of performance, use degrade net instead."));
  // The count starts over, so the degrade network is judged on its own frames only.
  EXPECT_EQ(sr_->frame_count, 0.0);

  // The degrade network is ready, so the switch holds.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(process(t, 32, 16), 3) << "frame " << i;
  // Unlike the main network's last frame, this one is not returned as a success: there is no
  // cheaper network left to fall back on.
  EXPECT_EQ(process(t, 32, 16), 41) << "the 31st degrade frame is judged";
  EXPECT_TRUE(log_contains("RZ_LOG", "degrade net is also lack of performance.. SR off."));
  EXPECT_EQ(sr_->slow_size, (srlite::Size{32, 16}));
  sr_->SetFrameStatus();
  // A restart does not lift the mark, so the caller cannot get this size processed by trying
  // again.
  EXPECT_EQ(process(t, 32, 16), 41) << "the size stays marked";

  srlite::testing::set_clock(stepping_clock);
  EXPECT_EQ(process_when_ready(other, 48, 16), 1) << "other sizes go on";
  EXPECT_EQ(process(other, 48, 16), 2);
  // Code 0, not 3: the new size is back on the main network.
  EXPECT_EQ(process(other, 48, 16), 0);
  glDeleteTextures(1, &t);
  glDeleteTextures(1, &other);
}

// A failed reshape is final. The fault strikes once only, yet later frames of any accepted size
// get 21, since resize_state stays at -1 and no new task is started.
TEST_F(SrLiteTest, FailedReshapeGives21ForEverySize) {
  ASSERT_EQ(sr_->Init(""), 0);
  orvia::tflite_faults::fail(Step::kAllocateTensors, 1, 1);  // the build passes, the reshape fails
  EXPECT_EQ(process(0, 32, 16), 22);
  wait_for_resize();
  EXPECT_EQ(sr_->resize_state.load(), -1);
  EXPECT_TRUE(log_contains("RZ_LOG", "(In resize) failed to allocate tensors!!!"));
  EXPECT_EQ(process(0, 32, 16), 21);
  EXPECT_EQ(process(0, 64, 32), 21);
  // The recorded size changes only when a reshape succeeds.
  EXPECT_EQ(sr_->main_net.size.load(), (srlite::Size{640, 360}));
}

// The build runs inside the resize task, so its failure reaches the caller in the same way as a
// failed reshape: 22 first, then 21.
TEST_F(SrLiteTest, DelegateThatCannotBeCreatedLeavesTheNetworkUnbuilt) {
  ASSERT_EQ(sr_->Init(""), 0);
  orvia::tflite_faults::fail(Step::kCreateGpuDelegate, 1);
  EXPECT_EQ(process(0, 32, 16), 22);
  wait_for_resize();
  EXPECT_EQ(sr_->resize_state.load(), -1);
  EXPECT_EQ(sr_->main_net.ready.load(), 0);
  EXPECT_TRUE(log_contains("RZ_LOG", "failed to create main delegate!!!"));
  EXPECT_EQ(process(0, 32, 16), 21);
}

TEST_F(SrLiteTest, InvokeFailureGivesMinus4AndTheNextRestartWorks) {
  ASSERT_EQ(sr_->Init(""), 0);
  const Picture a = make_picture(32, 16, 8);
  GLuint t = upload(a);
  EXPECT_EQ(process_when_ready(t, 32, 16), 1);
  orvia::tflite_faults::fail(Step::kInvoke, 1);
  TextureInput r{};
  // The network runs in the second call, on the first frame's luma, so the failure takes the place
  // of code 2.
  EXPECT_EQ(process(t, 32, 16, &r), -4);
  EXPECT_TRUE(log_contains("RZ_LOG", "failed to TFLITE invoke!!!"));
  sr_->SetFrameStatus();
  // No 22 here: the network kept its shape, and a restart of the pipeline is enough.
  EXPECT_EQ(process(t, 32, 16), 1);
  EXPECT_EQ(process(t, 32, 16), 2);
  EXPECT_EQ(process(t, 32, 16, &r), 0);
  EXPECT_LE(max_rgb_difference(read_rgba(r.out_tex, 64, 32), expected_doubled(Net::kMain, a)),
            kPictureTolerance);
  glDeleteTextures(1, &t);
}

// A pixel buffer the driver cannot map: the network's input (the previous
// frame's luma) or its output would be stale, so the frame is a failure the
// caller restarts from, never a success over old data.
TEST_F(SrLiteTest, UnmappablePixelBufferIsAFailureAndTheNextRestartWorks) {
  // map counts from the moment the hook is set. It is set after the call that returned 1, so the
  // second call's two mappings are numbers 1 and 2: first the read of the luma, then the write of
  // the result.
  struct Case {
    int map;  // 1: the net read, 2: the net write
    int code;
    const char* message;
  };
  ASSERT_EQ(sr_->Init(""), 0);
  const Picture a = make_picture(32, 16, 8);
  GLuint t = upload(a);
  for (const Case& c : {Case{1, -5, "failed to map the pixel buffer for the net read!!!"},
                        Case{2, -6, "failed to map the pixel buffer for the net write!!!"}}) {
    SCOPED_TRACE(c.code);
    // Each round must begin at the first step again, since the round before ended in a failure.
    sr_->SetFrameStatus();
    EXPECT_EQ(process_when_ready(t, 32, 16), 1);
    srlite::testing::fail_buffer_map_at(c.map);
    EXPECT_EQ(process(t, 32, 16), c.code);
    EXPECT_TRUE(log_contains("RZ_LOG", c.message));
    srlite::testing::fail_buffer_map_at(0);
  }
  sr_->SetFrameStatus();
  EXPECT_EQ(process(t, 32, 16), 1);
  EXPECT_EQ(process(t, 32, 16), 2);
  TextureInput r{};
  // Compared with the reference to show that no stale data from the failed rounds reaches the
  // picture.
  EXPECT_EQ(process(t, 32, 16, &r), 0);
  EXPECT_LE(max_rgb_difference(read_rgba(r.out_tex, 64, 32), expected_doubled(Net::kMain, a)),
            kPictureTolerance);
  glDeleteTextures(1, &t);
}

// Makes a texture's level 0 empty, so that its framebuffer is incomplete.
void break_texture(GLuint tex) {
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 0, 0, 0, GL_RGBA, GL_FLOAT, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
}

// The textures are broken from the last stage back to the first, because an earlier failure would
// hide a later one. Each stage has its own code: 34 final, 33 M, 32 Y.
TEST_F(SrLiteTest, IncompleteFramebuffersGiveTheirCodes) {
  ASSERT_EQ(sr_->Init(""), 0);
  GLuint t = upload(make_picture(32, 16, 2));
  EXPECT_EQ(process_when_ready(t, 32, 16), 1);
  EXPECT_EQ(process(t, 32, 16), 2);
  EXPECT_EQ(process(t, 32, 16), 0);

  // Final: the third call after a restart, with its output fields set.
  glBindTexture(GL_TEXTURE_2D, sr_->tex_final);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 0, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  TextureInput r{};
  // The output fields are already filled in when the check fails, so the caller must go by the
  // code and not by out_tex.
  EXPECT_EQ(process(t, 32, 16, &r), 34);
  EXPECT_EQ(r.out_tex, sr_->tex_final);
  EXPECT_EQ(r.out_w, 64);

  // M: the restart writes M0 first.
  sr_->SetFrameStatus();
  break_texture(sr_->tex_m[0]);
  EXPECT_EQ(process(t, 32, 16), 33);
  EXPECT_TRUE(log_contains("RZ_LOG", "Error: FBO status abnormal! (get M)"));

  // Y.
  glBindTexture(GL_TEXTURE_2D, sr_->tex_m[0]);
  // M0 gets its 32 x 16 image back, so that Y is the only broken target this call can meet. The
  // final texture is still empty, but the first step does not draw to it.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 32, 16, 0, GL_RGBA, GL_FLOAT, nullptr);
  break_texture(sr_->tex_y);
  EXPECT_EQ(process(t, 32, 16), 32);
  EXPECT_TRUE(log_contains("RZ_LOG", "Error: FBO status abnormal! (get Y)"));
  glDeleteTextures(1, &t);
}

// The network must be ready before the GL objects are remade, so the hook is set only after the
// wait. The factor 100 gives -49800, which sets a failure during a frame apart from the same
// failure in Init.
TEST_F(SrLiteTest, FailedGlResetForANewSizeGivesHundredTimesItsCode) {
  ASSERT_EQ(sr_->Init(""), 0);
  EXPECT_EQ(process(0, 32, 16), 22);
  wait_for_resize();
  srlite::testing::reject_framebuffer_at(3);  // Y, M0, then M1
  EXPECT_EQ(process(0, 32, 16), 100 * -498);
  EXPECT_TRUE(log_contains("RZ_LOG", "OpenGL Reset failed!"));
}

// A thread that did not start differs from a reshape that failed: resize_state stays 0 instead of
// -1, so the next frame starts a new task rather than getting 21.
TEST_F(SrLiteTest, ResizeThreadThatCannotStartIsReportedNotThrown) {
  ASSERT_EQ(sr_->Init(""), 0);
  srlite::testing::fail_thread_starts(1);
  int code = 0;
  EXPECT_NO_THROW(code = process(0, 32, 16));
  EXPECT_EQ(code, 22);
  EXPECT_EQ(sr_->resize_state.load(), 0) << "not final: the next frame tries again";
  EXPECT_TRUE(log_contains("RZ_LOG", "failed to start TF Resize thread"));
  EXPECT_EQ(process(0, 32, 16), 22);
  wait_for_resize();
  EXPECT_EQ(sr_->main_net.size.load(), (srlite::Size{32, 16}));
}

TEST_F(SrLiteTest, ClearReleasesAndInitMayRunAgain) {
  ASSERT_EQ(sr_->Init(""), 0);
  GLuint t = upload(make_picture(32, 16, 1));
  EXPECT_EQ(process_when_ready(t, 32, 16), 1);
  // Emptied first, so that the line found below was written by this Clear.
  orvia::platform::log_clear();
  EXPECT_EQ(sr_->Clear(), 0);
  EXPECT_TRUE(log_contains("RZ_LOG", "normal_sr has been destructed successfully."));
  EXPECT_EQ(sr_->main_net.ready.load(), 0);
  EXPECT_EQ(sr_->main_net.delegate, nullptr);
  EXPECT_EQ(sr_->work_buffer, nullptr);
  EXPECT_FALSE(glIsProgram(sr_->y_prog.program));
  EXPECT_EQ(process(t, 32, 16), -2);
  // The device type outlives Clear, so it does not show whether the processor can take frames; the
  // code -2 does.
  EXPECT_EQ(sr_->GetDeviceType(), 2);

  ASSERT_EQ(sr_->Init(""), 0);
  sr_->SetFrameStatus();
  // Clear dropped the networks, so the first frame after the new Init has to build one again. The
  // test's own texture is still valid, because the fixture owns the context.
  EXPECT_EQ(process_when_ready(t, 32, 16), 1);
  EXPECT_EQ(process(t, 32, 16), 2);
  EXPECT_EQ(process(t, 32, 16), 0);
  glDeleteTextures(1, &t);
}

// The delay keeps the task inside AllocateTensors when Clear is called. Clear must wait for it, or
// the task would go on using an interpreter that has been freed.
TEST_F(SrLiteTest, ClearWaitsForARunningResize) {
  ASSERT_EQ(sr_->Init(""), 0);
  orvia::tflite_faults::delay(Step::kAllocateTensors, 100);
  EXPECT_EQ(process(0, 32, 16), 22);
  EXPECT_EQ(sr_->Clear(), 0);
  EXPECT_NE(sr_->resize_state.load(), srlite::kResizeRunning);
  EXPECT_EQ(sr_->main_net.interpreter, nullptr);
}

// Set by hand after a good Init, because Init itself leaves 2. The code is -3, distinct from the
// -2 of a processor that was not initialised.
TEST_F(SrLiteTest, DeviceTypeZeroIsRefused) {
  ASSERT_EQ(sr_->Init(""), 0);
  sr_->device_type = 0;
  EXPECT_EQ(process(0, 32, 16), -3);
  EXPECT_TRUE(log_contains("RZ_LOG", "No suitable device supported."));
}

}  // namespace
}  // namespace srlite_test
