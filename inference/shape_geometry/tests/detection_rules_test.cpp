// Shape rules of the image and detection ops: the worked numbers as a table,
// the post-processing messages and the image-process estimate.
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <functional>
#include <memory>
#include <vector>

#include "hnq_shape/shape_rules.h"

namespace hnq::detection_rules_test {
namespace {

// The callback runs on the same builder before CreateModelOp, because FlatBuffers does not allow a
// child table to be written while its parent is open. Release hands the bytes to the caller, and a
// ModelOp pointer read from them is valid as long as that buffer lives.
template <typename MakeParams>
flatbuffers::DetachedBuffer makeOp(OpType type, OpParams paramsType, MakeParams make) {
  flatbuffers::FlatBufferBuilder fbb;
  auto p = make(fbb);
  fbb.Finish(CreateModelOp(fbb, 0, paramsType, p, 0, 0, type));
  return fbb.Release();
}

flatbuffers::DetachedBuffer imageOp(std::vector<int> shape, int outputType) {
  return makeOp(OpType_ImageProcess, OpParams_ImageProcessParams, [&](flatbuffers::FlatBufferBuilder& b) {
    // An empty shape gives a null offset, which leaves the field out of the table instead of
    // storing an empty vector. The image_without_size case reaches its rejection this way.
    auto s = shape.empty() ? flatbuffers::Offset<flatbuffers::Vector<int32_t>>() : b.CreateVector(shape);
    return CreateImageProcessParams(b, 0, 0, 0, 0, 0, 0, 0, 0, s, outputType).Union();
  });
}

flatbuffers::DetachedBuffer priorBoxOp(std::vector<float> mins, std::vector<float> maxs, std::vector<float> ratios,
                                       bool flip) {
  return makeOp(OpType_PriorBox, OpParams_PriorBoxParams, [&](flatbuffers::FlatBufferBuilder& b) {
    return CreatePriorBoxParams(b, b.CreateVector(mins), b.CreateVector(maxs), b.CreateVector(ratios), 0, flip)
        .Union();
  });
}

flatbuffers::DetachedBuffer detectionOutputOp(int keep) {
  return makeOp(OpType_DetectionOutput, OpParams_DetectionOutputParams, [&](flatbuffers::FlatBufferBuilder& b) {
    // Only keepTopK is set, so the other fields read back as their schema defaults.
    DetectionOutputParamsBuilder p(b);
    p.add_keepTopK(keep);
    return p.Finish().Union();
  });
}

flatbuffers::DetachedBuffer postProcessOp(int maxDet, int maxClasses) {
  return makeOp(OpType_DetectionPostProcess, OpParams_DetectionPostProcessParams,
                [&](flatbuffers::FlatBufferBuilder& b) {
                  return CreateDetectionPostProcessParams(b, maxDet, maxClasses).Union();
                });
}

flatbuffers::DetachedBuffer proposalOp(int post) {
  return makeOp(OpType_Proposal, OpParams_ProposalParams, [&](flatbuffers::FlatBufferBuilder& b) {
    ProposalParamsBuilder p(b);
    p.add_postNmsTopN(post);
    return p.Finish().Union();
  });
}

// The op is a factory and not a finished buffer because gtest copies the parameters, and a
// DetachedBuffer can be moved but not copied. A case with ok false leaves expected empty, since no
// shape is read after a rejection.
struct RuleCase {
  const char* name;
  std::function<flatbuffers::DetachedBuffer()> op;
  std::vector<std::vector<int>> inputs;
  DimensionType dimType;
  int outputs;
  bool ok;
  std::vector<std::vector<int>> expected;
  ElementType type = kFloat32;
  DataFormat format = DataFormat_NC4HW4;
};

class DetectionRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(DetectionRules, Table) {
  initShapeRules();
  const RuleCase& c = GetParam();
  auto buffer = c.op();
  const ModelOp* op = flatbuffers::GetRoot<ModelOp>(buffer.data());
  // Growth of owned moves the unique_ptrs but not the tensors, so the raw pointers already handed
  // to inputs and outputs stay valid.
  std::vector<std::unique_ptr<Tensor>> owned;
  std::vector<Tensor*> inputs, outputs;
  for (const std::vector<int>& shape : c.inputs) {
    // Inputs are uint8 in every case, so a rule that copied the input type to its output would
    // fail the cases that expect float32.
    owned.emplace_back(Tensor::createUnallocated(shape, kUInt8, c.dimType));
    inputs.push_back(owned.back().get());
  }
  for (int i = 0; i < c.outputs; ++i) {
    owned.emplace_back(new Tensor(4, c.dimType));
    outputs.push_back(owned.back().get());
  }
  ASSERT_EQ(computeOpOutputShape(op, inputs, outputs), c.ok) << c.name;
  if (!c.ok) return;
  for (size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_EQ(outputs[i]->shape(), c.expected[i]) << c.name << " output " << i;
    EXPECT_EQ(outputs[i]->type, c.type) << c.name;
  }
  // The first output's format is compared unless a case has several outputs and expects the
  // default. That skips post_process, while the two-output proposal is still checked because it
  // expects NCHW.
  if (c.format != DataFormat_NC4HW4 || c.expected.size() == 1) {
    EXPECT_EQ(getTensorDescription(outputs[0])->format, c.format) << c.name;
  }
}

// Worked sizes: image_nchw_uint8 keeps the input's batch of 2 although the op says 1, and takes 4
// x 20 x 30 from the op. prior_box_no_flip has 2 minimum sizes x 2 ratios [1, 2] = 4 priors, so 3
// x 3 x 4 x 4 = 144. post_process gives 10 x 3 = 30 rows per batch, and proposal 2 x 300 = 600
// rows over both batches.
const RuleCase kCases[] = {
    // [n, c, h, w] placed by the input's layout; data type 1 is float32.
    {"image_nhwc", [] { return imageOp({1, 3, 224, 200}, 1); }, {{1, 480, 640, 4}}, DIMENSION_NHWC, 1, true,
     {{1, 224, 200, 3}}, kFloat32, DataFormat_NHWC},
    {"image_nchw_uint8", [] { return imageOp({1, 4, 20, 30}, 4); }, {{2, 3, 480, 640}}, DIMENSION_NCHW, 1, true,
     {{2, 4, 20, 30}}, kUInt8, DataFormat_NCHW},
    {"image_without_size", [] { return imageOp({}, 1); }, {{1, 4, 4, 3}}, DIMENSION_NHWC, 1, false, {}},
    // Ratios [1, 2, 0.5, 3, 1/3]: 1 x 5 + 1 = 6 priors per position.
    {"prior_box", [] { return priorBoxOp({30}, {60}, {2, 2, 3}, true); }, {{1, 8, 5, 7}, {1, 3, 300, 300}},
     DIMENSION_NCHW, 1, true, {{1, 2, 7 * 5 * 6 * 4, 1}}},
    {"prior_box_no_flip", [] { return priorBoxOp({30, 40}, {}, {2}, false); }, {{1, 8, 3, 3}}, DIMENSION_NCHW, 1,
     true, {{1, 2, 3 * 3 * 4 * 4, 1}}},
    {"detection_output", [] { return detectionOutputOp(100); }, {{1, 28, 1, 1}, {1, 21, 1, 1}, {1, 2, 28, 1}},
     DIMENSION_NCHW, 1, true, {{1, 1, 100, 6}}},
    {"detection_output_negative", [] { return detectionOutputOp(-1); }, {{1, 28, 1, 1}}, DIMENSION_NCHW, 1, false, {}},
    {"post_process", [] { return postProcessOp(10, 3); }, {{2, 50, 4}, {2, 50, 5}, {50, 4}}, DIMENSION_NCHW, 4, true,
     {{2, 30, 4}, {2, 30}, {2, 30}, {1}}},
    {"post_process_three_outputs", [] { return postProcessOp(10, 3); }, {{2, 50, 4}, {2, 50, 5}, {50, 4}},
     DIMENSION_NCHW, 3, false, {}},
    {"proposal", [] { return proposalOp(300); }, {{2, 18, 7, 9}, {2, 36, 7, 9}, {1, 3}}, DIMENSION_NCHW, 2, true,
     {{600, 5, 1, 1}, {600, 1, 1, 1}}, kFloat32, DataFormat_NCHW},
    {"proposal_one_output", [] { return proposalOp(5); }, {{1, 18, 7, 9}}, DIMENSION_NCHW, 1, true, {{5, 5, 1, 1}},
     kFloat32, DataFormat_NCHW},
};

// The case name becomes part of the gtest name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DetectionRules, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(DetectionRulesMessages, PostProcessChecksLogAndCarryOn) {
  // Clearing first means that a match below can only come from this test's own calls.
  orvia::platform::log_clear();
  initShapeRules();
  auto buffer = postProcessOp(2, 1);
  const ModelOp* op = flatbuffers::GetRoot<ModelOp>(buffer.data());
  std::unique_ptr<Tensor> boxes(Tensor::createUnallocated({1, 5, 4}, kFloat32));
  std::vector<std::unique_ptr<Tensor>> outs;
  std::vector<Tensor*> outputs;
  for (int i = 0; i < 4; ++i) {
    outs.emplace_back(new Tensor(4));
    outputs.push_back(outs.back().get());
  }
  // The same tensor is passed twice to make two inputs where the rule wants three. The check logs
  // its message but the call still succeeds, with 2 x 1 = 2 rows. Four outputs are supplied
  // because a wrong output count, unlike this one, is a rejection.
  EXPECT_TRUE(computeOpOutputShape(op, {boxes.get(), boxes.get()}, outputs));
  EXPECT_EQ(outputs[0]->shape(), (std::vector<int>{1, 2, 4}));
  EXPECT_TRUE(orvia::platform::log_contains(
      "HNQJNI", "Check failed: inputs.size() == 3 ==> \"DetectionPostProcess should have 3 inputs!\""));
}

TEST(DetectionRulesFlops, ImageProcessCountsAQuarterOfTheBase) {
  initShapeRules();
  auto buffer = imageOp({1, 4, 64, 64}, 1);
  const ModelOp* op = flatbuffers::GetRoot<ModelOp>(buffer.data());
  std::unique_ptr<Tensor> in(Tensor::createUnallocated({1, 4, 64, 64}, kUInt8));
  std::unique_ptr<Tensor> out(Tensor::createUnallocated({1, 4, 64, 64}, kFloat32));
  // 4 x 64 x 64 = 16384 elements, and 16384 / 262144 = 0.0625. Input and output have equal
  // extents, so the test does not tell which of them is counted.
  EXPECT_FLOAT_EQ(estimateOpFlops(op, {in.get()}, {out.get()}), 4.0f * 64 * 64 / 262144.0f);
}

}  // namespace
}  // namespace hnq::detection_rules_test
