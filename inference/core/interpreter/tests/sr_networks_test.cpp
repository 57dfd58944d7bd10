// The project's SR networks through the interpreter on the CPU: the
// known-weight networks against the 2x bilinear interpolation they are built
// to compute (worked out here from the taps), and the trained main network
// against the double-precision reference of tools/hnq-model/gen_sr_references.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hnq_interpreter/interpreter.h"
#include "hnq_test_support/kernel_forms.h"
#include "hnq_test_support/planar_io.h"
#include "hnq_test_support/session.h"
#include "orvia_test/tree_paths.h"

namespace hnq {
namespace {

using test::readFile;
using test::readFloats;
using test::readNCHW;
using test::writeNCHW;

// Runs a one-input network; resizes the input first when a shape is given.
std::vector<float> runNetwork(const std::vector<uint8_t>& model, const std::vector<int>& shape,
                              const std::vector<float>& input, const char* inputName, const char* outputName,
                              int threads, std::vector<int>* outShape) {
  auto [net, s] = test::openSession(model, threads);
  if (!net || s == nullptr) return {};
  Tensor* in = net->sessionInput(s, inputName);
  EXPECT_NE(in, nullptr);
  if (in == nullptr) return {};
  if (!shape.empty() && in->shape() != shape) {
    net->setTensorShape(in, shape);
    net->resizeSession(s);
  }
  writeNCHW(in, input);
  EXPECT_EQ(net->runSession(s), NO_ERROR);
  Tensor* out = net->sessionOutput(s, outputName);
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return {};
  *outShape = out->shape();
  return readNCHW(out);
}

// Luma-like values in [0, 1].
std::vector<float> picture(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = float(0.5 + 0.45 * std::sin(double(i) * 0.37) * std::cos(double(i) * 0.011));
  return v;
}

// 2x bilinear interpolation with half-pixel centres of a picture, zero
// outside it: the sample at doubled coordinate (Y, X).
double bilinear(const std::vector<double>& p, int h, int w, int Y, int X) {
  const double u = (Y + 0.5) / 2.0 - 0.5, v = (X + 0.5) / 2.0 - 0.5;
  const int y0 = int(std::floor(u)), x0 = int(std::floor(v));
  const double fy = u - y0, fx = v - x0;
  double s = 0.0;
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) {
      const int y = y0 + a, x = x0 + b;
      if (y < 0 || y >= h || x < 0 || x >= w) continue;
      s += (a ? fy : 1.0 - fy) * (b ? fx : 1.0 - fx) * p[size_t(y) * w + x];
    }
  return s;
}

// Each network runs through the chosen kernel forms and through every NEON form.
class KnownWeightNetworks : public ::testing::TestWithParam<std::tuple<int, int, KernelForms>> {};

// The main network doubles the picture: with one channel, output channel
// 2r + c is sub-pixel (r, c) of each input sample; with four channels (each
// position a 2 x 2 block, channel 2 sy + sx), output channel 4r + c is row r,
// column c of the 4 x 4 output block.
TEST_P(KnownWeightNetworks, MainNetworkInterpolates) {
  const test::KernelFormsScope forms(std::get<2>(GetParam()));
  const int C = std::get<0>(GetParam()), threads = std::get<1>(GetParam());
  const std::vector<uint8_t> model =
      readFile(orvia_test::sourcePath(HNQ_SR_KNOWN_DIR) + "/main_c" + std::to_string(C) + ".hnq");
  ASSERT_FALSE(model.empty());
  for (const std::vector<int>& shape : {std::vector<int>{1, C, 50, 50}, std::vector<int>{1, C, 19, 34}}) {
    const int H = shape[2], W = shape[3];
    const std::vector<float> in = picture(size_t(C) * H * W);
    std::vector<int> outShape;
    const std::vector<float> got = runNetwork(model, shape, in, "inmap", "outmap", threads, &outShape);
    ASSERT_EQ(outShape, (std::vector<int>{1, 4 * C, H, W}));
    const int block = C == 1 ? 1 : 2, ph = H * block, pw = W * block;
    std::vector<double> p(size_t(ph) * pw);
    for (int q = 0; q < C; ++q)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
          p[size_t(y * block + q / block) * pw + x * block + q % block] = in[(size_t(q) * H + y) * W + x];
    const int side = 2 * block;
    for (int o = 0; o < 4 * C; ++o)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const double want = bilinear(p, ph, pw, y * side + o / side, x * side + o % side);
          ASSERT_NEAR(got[(size_t(o) * H + y) * W + x], want, 1e-5)
              << "C " << C << " " << H << "x" << W << " channel " << o << " at " << y << "," << x;
        }
  }
}

// The kernel network predicts the main network's interpolation kernel
// whatever the picture: its output is the dcnn convolution's weights.
TEST_P(KnownWeightNetworks, KernelNetworkGivesTheDcnnKernel) {
  const test::KernelFormsScope forms(std::get<2>(GetParam()));
  const int C = std::get<0>(GetParam()), threads = std::get<1>(GetParam());
  const std::string dir = orvia_test::sourcePath(HNQ_SR_KNOWN_DIR);
  const std::vector<uint8_t> model = readFile(dir + "/kernel_c" + std::to_string(C) + ".hnq");
  const std::vector<uint8_t> main = readFile(dir + "/main_c" + std::to_string(C) + ".hnq");
  ASSERT_FALSE(model.empty());
  ASSERT_FALSE(main.empty());
  const ModelGraph* graph = flatbuffers::GetRoot<ModelGraph>(main.data());
  const flatbuffers::Vector<float>* dcnn = nullptr;
  for (const ModelOp* op : *graph->oplist())
    if (op->name() != nullptr && op->name()->str() == "dcnn") dcnn = op->paramsAsConvParams()->weight();
  ASSERT_NE(dcnn, nullptr);
  std::vector<int> outShape;
  const std::vector<float> got =
      runNetwork(model, {1, C, 50, 50}, picture(size_t(C) * 2500), "inmap", "kernel", threads, &outShape);
  ASSERT_EQ(got.size(), dcnn->size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], dcnn->Get(flatbuffers::uoffset_t(i))) << i;
  // Every output channel's taps sum to one (an interpolation).
  const size_t perChannel = got.size() / size_t(4 * C);
  for (int o = 0; o < 4 * C; ++o) {
    double s = 0.0;
    for (size_t k = 0; k < perChannel; ++k) s += got[size_t(o) * perChannel + k];
    EXPECT_NEAR(s, 1.0, 1e-6) << o;
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, KnownWeightNetworks,
                         ::testing::Combine(::testing::Values(1, 4), ::testing::Values(1, 4), ::testing::ValuesIn(test::kernelFormsToRun())),
                         [](const ::testing::TestParamInfo<KnownWeightNetworks::ParamType>& info) {
                           return "c" + std::to_string(std::get<0>(info.param)) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "threads" +
                                  test::kernelFormsSuffix(std::get<2>(info.param));
                         });

class TrainedNetworks : public ::testing::TestWithParam<std::tuple<int, KernelForms>> {
 protected:
  int threads() const { return std::get<0>(GetParam()); }
  // Selected for the whole test.
  const test::KernelFormsScope forms_{std::get<1>(GetParam())};
};

// Runs a trained network (a 50x50 picture in "inmap") and compares its output
// with the double-precision reference: float32 sums of a few hundred products
// per value stay within 2e-5 of it on outputs of order 1.
void expectMatchesReference(const char* modelFile, const char* name, const char* output, int threads,
                            std::vector<int>* outShape) {
  const std::vector<uint8_t> model = readFile(orvia_test::sourcePath(HNQ_SR_TRAINED_DIR) + "/" + modelFile);
  ASSERT_FALSE(model.empty());
  const std::string data = orvia_test::sourcePath(HNQ_FIXTURE_DIR) + "/sr/" + name + ".";
  const std::vector<float> in = readFloats(data + "inmap.bin");
  const std::vector<float> want = readFloats(data + output + ".bin");
  ASSERT_EQ(in.size(), 2500u);
  const std::vector<float> got = runNetwork(model, {1, 1, 50, 50}, in, "inmap", output, threads, outShape);
  ASSERT_EQ(got.size(), want.size());
  double worst = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double d = std::fabs(double(got[i]) - double(want[i]));
    worst = std::max(worst, d);
    ASSERT_LE(d, 2e-5 * (1.0 + std::fabs(want[i]))) << i << ": " << got[i] << " vs " << want[i];
  }
  ::testing::Test::RecordProperty("worst_abs_difference", std::to_string(worst));
}

// Seven float 3x3 convolutions of up to 288 products each.
TEST_P(TrainedNetworks, MainNetworkMatchesTheReference) {
  std::vector<int> outShape;
  expectMatchesReference("main_c1.hnq", "trained_main", "outmap", threads(), &outShape);
  EXPECT_EQ(outShape, (std::vector<int>{1, 4, 50, 50}));
}

// Convolutions ending in a global average over the picture.
TEST_P(TrainedNetworks, KernelNetworkMatchesTheReference) {
  std::vector<int> outShape;
  expectMatchesReference("kernel_c1.hnq", "trained_kernel", "kernel", threads(), &outShape);
}

// The HiAI road runs its own kernel network on the CPU (its main network runs
// on the NPU).
TEST_P(TrainedNetworks, HiAIKernelNetworkMatchesTheReference) {
  std::vector<int> outShape;
  expectMatchesReference("kernel_hiai_c1.hnq", "trained_hiai_kernel", "kernel", threads(), &outShape);
}

INSTANTIATE_TEST_SUITE_P(Threads, TrainedNetworks, ::testing::Combine(::testing::Values(1, 4), ::testing::ValuesIn(test::kernelFormsToRun())),
                         [](const ::testing::TestParamInfo<TrainedNetworks::ParamType>& info) {
                           return std::to_string(std::get<0>(info.param)) +
                                  test::kernelFormsSuffix(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace hnq
