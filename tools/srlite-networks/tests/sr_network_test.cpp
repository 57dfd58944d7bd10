// The generated networks: the committed files are what the generator makes,
// their structure is the one libsrlite relies on, and they compute what they
// are meant to.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "sr_network.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"
#include "tflite_subset_generated.h"
#include "orvia_test/files.h"
#include "orvia_test/tree_paths.h"

namespace {

using srlite_networks::Kind;

// Width and weight count are written out as literals, so a wrong formula in the generator cannot
// also change what the test expects.
struct NetCase {
  Kind kind;
  const char* file;
  int channels;
  int weights;
};

class SrNetworkTest : public ::testing::TestWithParam<NetCase> {};

TEST_P(SrNetworkTest, CommittedFileIsTheGeneratorsOutput) {
  const NetCase c = GetParam();
  const std::vector<uint8_t> committed =
      orvia_test::readFileBytes(orvia_test::sourcePath(SRLITE_NETWORKS_DIR) + "/" + c.file);
  // Stops on an empty result, so that it is reported by file name instead of as a mismatch of the
  // whole contents.
  ASSERT_FALSE(committed.empty()) << c.file;
  EXPECT_EQ(committed, srlite_networks::build_network(c.kind))
      << "run tools/srlite-networks to refresh " << c.file;
}

TEST_P(SrNetworkTest, HasTheExpectedTopology) {
  const NetCase c = GetParam();
  EXPECT_EQ(srlite_networks::channel_width(c.kind), c.channels);
  EXPECT_EQ(srlite_networks::weight_count(c.kind), c.weights);
  const std::vector<uint8_t> bytes = srlite_networks::build_network(c.kind);
  // The model is read in place: m and everything reached from it point into bytes, which must stay
  // alive and unchanged throughout the test.
  const tflite::Model* m = tflite::GetModel(bytes.data());
  EXPECT_EQ(m->version(), 3u);
  EXPECT_EQ(m->description()->str(), "TOCO Converted.");
  ASSERT_EQ(m->metadata()->size(), 1u);
  EXPECT_EQ(m->metadata()->Get(0)->name()->str(), "min_runtime_version");
  const auto* version = m->buffers()->Get(m->metadata()->Get(0)->buffer())->data();
  // Compares as a C string, so the buffer has to contain a terminating zero after the version.
  EXPECT_STREQ(reinterpret_cast<const char*>(version->data()), "1.5.0");
  ASSERT_EQ(m->subgraphs()->size(), 1u);
  const tflite::SubGraph* sg = m->subgraphs()->Get(0);
  // 14 intermediates, 22 constants, the input and the output make 38.
  ASSERT_EQ(sg->tensors()->size(), 38u);
  // Eleven convolutions, three additions and one depth-to-space make 15 operators, using four
  // distinct operator codes.
  EXPECT_EQ(sg->operators()->size(), 15u);
  EXPECT_EQ(m->operator_codes()->size(), 4u);
  ASSERT_EQ(sg->inputs()->size(), 1u);
  EXPECT_EQ(sg->inputs()->Get(0), 34);
  ASSERT_EQ(sg->outputs()->size(), 1u);
  EXPECT_EQ(sg->outputs()->Get(0), 35);
  EXPECT_EQ(sg->tensors()->Get(34)->name()->str(), "input");
  EXPECT_EQ(sg->tensors()->Get(35)->name()->str(), "y1x1.0/BiasAdd");
  int floats = 0, variables = 0, biases = 0;
  for (const tflite::Tensor* t : *sg->tensors()) {
    EXPECT_EQ(t->type(), tflite::TensorType_FLOAT32);
    const auto* data = m->buffers()->Get(t->buffer())->data();
    // Tensors without stored data are filled at run time; skipping them leaves just the constants
    // to count.
    if (!data) continue;
    floats += static_cast<int>(data->size() / 4);
    const std::string n = t->name()->str();
    // Adds 1 when the name ends in the suffix. The strict length test also demands a layer name in
    // front of it.
    variables += n.size() > 9 && n.substr(n.size() - 9) == "/Variable";
    biases += n.size() > 12 && n.substr(n.size() - 12) == "/Conv2D_bias";
  }
  EXPECT_EQ(floats, c.weights);
  EXPECT_EQ(variables, 11);
  EXPECT_EQ(biases, 11);
  const auto* in_shape = sg->tensors()->Get(34)->shape();
  EXPECT_EQ(std::vector<int>(in_shape->begin(), in_shape->end()), (std::vector<int>{1, 360, 640, 1}));
  const auto* out_shape = sg->tensors()->Get(35)->shape();
  EXPECT_EQ(std::vector<int>(out_shape->begin(), out_shape->end()),
            (std::vector<int>{1, 360, 640, 4}));
}

TEST_P(SrNetworkTest, ComputesItsKnownFunction) {
  const NetCase c = GetParam();
  const std::vector<uint8_t> bytes = srlite_networks::build_network(c.kind);
  // FlatBufferModel does not copy the buffer, so bytes must outlive the model, and the model must
  // outlive the interpreter. The order of declaration ensures both.
  auto model = tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(bytes.data()),
                                                        bytes.size());
  ASSERT_TRUE(model);
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interp;
  ASSERT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interp, 1), kTfLiteOk);
  // Both sizes must be even: the branch halves and then doubles them, so a height of 11 would come
  // back as 12 and no longer match in the addition.
  const int w = 12, h = 10;
  // Resizing must precede AllocateTensors, and the input can be filled only after it. Here 34 is a
  // tensor number, while typed_input_tensor takes a position in the input list.
  ASSERT_EQ(interp->ResizeInputTensor(34, {1, h, w, 1}), kTfLiteOk);
  ASSERT_EQ(interp->AllocateTensors(), kTfLiteOk);
  // The fixed seed gives the same picture on each run with a given library. The values lie between
  // about 0.06 and 0.92, far below the ReLU6 limit, so clamping at 6 is not exercised.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(16.0f / 255, 235.0f / 255);
  std::vector<float> luma(w * h);
  for (float& v : luma) v = d(rng);
  std::copy(luma.begin(), luma.end(), interp->typed_input_tensor<float>(0));
  ASSERT_EQ(interp->Invoke(), kTfLiteOk);
  const std::vector<float> want = srlite_networks::expected_output(c.kind, luma, w, h);
  const float* got = interp->typed_output_tensor<float>(0);
  // Must hold before the loop, which reads as many values from got as want contains.
  ASSERT_EQ(interp->output_tensor(0)->bytes, want.size() * sizeof(float));
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5) << i;
}

INSTANTIATE_TEST_SUITE_P(Networks, SrNetworkTest,
                         ::testing::Values(NetCase{Kind::kDegrade, "degrade.tflite", 4, 1888},
                                           NetCase{Kind::kMain, "main.tflite", 8, 7132}));

}  // namespace
