// The trained super-resolution networks (main: seven 3x3 convolutions with
// fused ReLUs and a sum; kernel: strided convolutions and a global average)
// entirely on the NPU, against the double-precision references of the
// exported weights: the accelerator entries' networks and the HiAI entry's
// own, which is what this road runs.
#include "npu_test_util.h"
#include "orvia_test/tree_paths.h"

namespace hnq {
namespace {

using test::readFile;
using test::readFloats;

struct NetworkCase {
  const char* model;
  const char* name;
  const char* output;
  // Binary16 activations and weights (relative step 2^-11) through up to
  // seven layers of 288-product sums: measured 1.1e-3 (main) and 2.4e-4
  // (kernel) relative to 1 + |reference|; the bound leaves a factor of four.
  double tolerance;
};

class NpuSrNetworks : public npu_test::KirinDevice, public ::testing::WithParamInterface<NetworkCase> {};

TEST_P(NpuSrNetworks, MatchTheReference) {
  const NetworkCase& c = GetParam();
  const std::vector<uint8_t> model = readFile(orvia_test::sourcePath(HNQ_SR_TRAINED_DIR) + "/" + c.model);
  ASSERT_FALSE(model.empty());
  const std::string data = orvia_test::sourcePath(HNQ_FIXTURE_DIR) + "/sr/" + c.name + ".";
  const std::vector<float> in = readFloats(data + "inmap.bin");
  const std::vector<float> want = readFloats(data + c.output + ".bin");
  ASSERT_EQ(in.size(), 2500u);
  auto run = npu_test::open(model, FORWARD_NPU);
  ASSERT_NE(run, nullptr);
  Tensor* x = run->net->sessionInput(run->session, "inmap");
  run->net->setTensorShape4(x, 1, 1, 50, 50);
  run->net->resizeSession(run->session);
  ASSERT_EQ(run->forwardOf(c.output), FORWARD_NPU);
  npu_test::writePlanar(x, in);
  ASSERT_EQ(run->net->runSession(run->session), NO_ERROR);
  const std::vector<float> got = npu_test::readPlanar(run->net->sessionOutput(run->session, c.output));
  ASSERT_EQ(got.size(), want.size());
  double worst = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double d = std::fabs(double(got[i]) - double(want[i]));
    worst = std::max(worst, d / (1.0 + std::fabs(want[i])));
    ASSERT_LE(d, c.tolerance * (1.0 + std::fabs(want[i]))) << i << ": " << got[i] << " vs " << want[i];
  }
  ::testing::Test::RecordProperty("worst_relative_difference", std::to_string(worst));
  std::printf("%s: worst |npu - reference| / (1 + |reference|) = %.3g\n", c.model, worst);
}

INSTANTIATE_TEST_SUITE_P(Trained, NpuSrNetworks,
                         ::testing::Values(NetworkCase{"main_c1.hnq", "trained_main", "outmap", 5e-3},
                                           NetworkCase{"kernel_c1.hnq", "trained_kernel", "kernel", 1e-3},
                                           NetworkCase{"main_hiai_c1.hnq", "trained_hiai_main", "outmap", 5e-3},
                                           NetworkCase{"kernel_hiai_c1.hnq", "trained_hiai_kernel", "kernel",
                                                       1e-3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hnq
