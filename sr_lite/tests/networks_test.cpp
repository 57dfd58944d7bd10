// Building and reshaping the embedded networks.
#include <gtest/gtest.h>

#include "embedded_networks.h"
#include "frame_fixture.h"
#include "orvia_platform/log_capture.h"
#include "orvia_platform/tflite_faults.h"

namespace srlite_test {
namespace {

using orvia::platform::log_contains;
using orvia::tflite_faults::Step;

// One failing build step with the code and log line expected from each network. skip is the number
// of calls of that step that pass before the fault strikes.
struct BuildFault {
  Step step;
  int skip;
  int degrade_code;
  const char* degrade_line;
  int main_code;
  const char* main_line;
};

class BuildFaultTest : public SrLiteTest, public ::testing::WithParamInterface<BuildFault> {};

// Both networks are built in the same processor, one after the other, so a failure in one must not
// spoil the other.
TEST_P(BuildFaultTest, EachStepHasItsCodeAndLine) {
  const BuildFault f = GetParam();
  for (bool degrade : {true, false}) {
    orvia::platform::log_clear();
    // The fault is good for one failure only, which is why the second build below succeeds without
    // a reset.
    orvia::tflite_faults::fail(f.step, 1, f.skip);
    EXPECT_EQ(sr_->CreateNet20xTf(degrade), degrade ? f.degrade_code : f.main_code);
    EXPECT_TRUE(log_contains("RZ_LOG", degrade ? f.degrade_line : f.main_line));
    // A failed build must not count as ready, or frames would be sent to a half-built network.
    EXPECT_EQ(sr_->net(degrade).ready.load(), 0);
    // The next build succeeds and replaces what the failed one left.
    EXPECT_EQ(sr_->CreateNet20xTf(degrade), 0);
    EXPECT_EQ(sr_->net(degrade).ready.load(), 1);
    EXPECT_TRUE(sr_->net(degrade).interpreter->delegated());
  }
}

// Codes from -101 to -104 belong to the degrade network and from -201 to -204 to the main one.
// Loading the model and building the interpreter share a code, so only the log line tells these
// two apart.
INSTANTIATE_TEST_SUITE_P(
    Steps, BuildFaultTest,
    ::testing::Values(
        BuildFault{Step::kBuildModel, 0, -101, "failed to mmap degrade model", -201,
                   "failed to mmap main model"},
        BuildFault{Step::kBuildInterpreter, 0, -101, "failed to build degrade interpreter", -201,
                   "failed to build main interpreter"},
        BuildFault{Step::kCreateGpuDelegate, 0, -102, "failed to create degrade delegate!!!", -202,
                   "failed to create main delegate!!!"},
        BuildFault{Step::kModifyGraph, 0, -103, "failed to modify graph with degrade delegate 2!!!",
                   -203, "failed to modify graph with main delegate 2!!!"},
        BuildFault{Step::kAllocateTensors, 0, -104,
                   "(In init) failed to allocate tensors for degrade model!!!", -204,
                   "(In init) failed to allocate tensors for main model!!!"}));

// The model bytes are used where they lie in the binary, so they must be aligned there. Bytes 4 to
// 7 of a TFLite file hold its identifier, TFL3.
TEST_F(SrLiteTest, EmbeddedNetworksAreReadInPlace) {
  for (auto net : {srlite::main_network(), srlite::degrade_network()}) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(net.data) % 16, 0u);
    EXPECT_EQ(std::string(net.data + 4, 4), "TFL3");
  }
  EXPECT_GT(srlite::main_network().size, srlite::degrade_network().size);
}

TEST_F(SrLiteTest, FirstTaskBuildsSecondOnlyReshapes) {
  sr_->AsyncResize20xTf(true, 1280, 720);
  wait_for_resize();
  sr_->resize_future.wait();
  EXPECT_EQ(sr_->resize_state.load(), 0);
  EXPECT_EQ(sr_->degrade_net.size.load(), (srlite::Size{1280, 720}));
  EXPECT_TRUE(log_contains("RZ_LOG", "TF Resize model success!"));
  // Kept to compare addresses after the second task: the same interpreter and delegate show that
  // it reshaped the network and did not build it anew.
  const tflite::Interpreter* built = sr_->degrade_net.interpreter.get();
  const TfLiteDelegate* delegate = sr_->degrade_net.delegate;
  sr_->AsyncResize20xTf(true, 64, 32);
  sr_->resize_future.wait();
  EXPECT_EQ(sr_->degrade_net.interpreter.get(), built);
  EXPECT_EQ(sr_->degrade_net.delegate, delegate);
  EXPECT_EQ(sr_->degrade_net.size.load(), (srlite::Size{64, 32}));
  const TfLiteTensor* in = sr_->degrade_net.interpreter->input_tensor(0);
  // The input takes one float per pixel: 64 * 32 * 4 = 8192 bytes.
  EXPECT_EQ(in->bytes, 64u * 32u * sizeof(float));
  EXPECT_EQ(sr_->main_net.ready.load(), 0);
}

// Resize20xTf shapes the tensors but leaves the recorded size at its initial 640 x 360. Only the
// asynchronous task updates that size, so a test that calls this directly must not expect size to
// follow.
TEST_F(SrLiteTest, SynchronousResizeLeavesTheRecordedSize) {
  EXPECT_EQ(sr_->Resize20xTf(false, 852, 480), -1) << "no network yet";
  ASSERT_EQ(sr_->CreateNet20xTf(false), 0);
  EXPECT_EQ(sr_->Resize20xTf(false, 852, 480), 0);
  EXPECT_EQ(sr_->main_net.size.load(), (srlite::Size{640, 360}));
  EXPECT_EQ(sr_->resize_state.load(), 0);
  // Four floats per input pixel, one for each pixel of its doubled 2 x 2 block.
  EXPECT_EQ(sr_->main_net.interpreter->output_tensor(0)->bytes, 852u * 480u * 4u * sizeof(float));
  // An odd height cannot be shaped.
  EXPECT_EQ(sr_->Resize20xTf(false, 852, 481), -1);
}

}  // namespace
}  // namespace srlite_test
