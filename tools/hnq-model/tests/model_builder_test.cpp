/*
 * Checks the builder by making one small network in code and looking at the result in two ways: by
 * reading fields back from the loaded graph, and by comparing its bytes with those made from
 * equivalent JSON. Both depend on the order of the calls, which fixes the op order and the tensor
 * numbers.
 */
#include "hnq_model_toolkit/model_builder.h"

#include <gtest/gtest.h>

#include "hnq_model_toolkit/flatc_json.h"

namespace hnq::toolkit {
namespace {

// A small SR-like network: input, 1x1 convolution, a constant offset added.
ModelBuilder smallNetwork() {
  ModelBuilder model;
  model.input("x", {1, 2, 4, 4});
  ConvParamsObject conv;
  conv.common = std::make_unique<ConvCommonObject>();
  // Only the channel counts are set, and the kernel size keeps its default of 1. That makes 2 x 2
  // x 1 x 1 = 4 weights, and 2 biases for the outputs.
  conv.common->outputCount = 2;
  conv.common->inputCount = 2;
  conv.weight = {1.0f, 0.5f, -0.5f, 2.0f};
  conv.bias = {0.25f, 0.0f};
  model.op(OpType_Convolution, "conv", {"x"}, {"c"}, std::move(conv));
  model.constant("k", {1, 2, 1, 1}, {1.0f, -1.0f});
  BinaryOpParamsObject add;
  add.opType = 0;
  model.op(OpType_BinaryOp, "add", {"c", "k"}, {"y"}, std::move(add));
  model.output("y");
  return model;
}

TEST(ModelBuilder, BuildsAModelThatLoads) {
  const std::vector<uint8_t> bytes = smallNetwork().finish();
  const ModelGraph* graph = checkedModelGraph(bytes.data(), bytes.size());
  ASSERT_NE(graph, nullptr);
  // Names are numbered by first use: x is 0, c is 1, k is 2 and y is 3. The add op therefore reads
  // 1 and 2 and writes 3.
  ASSERT_EQ(graph->tensorName()->size(), 4u);
  EXPECT_EQ(graph->tensorName()->Get(3)->str(), "y");
  const ModelOp* add = graph->oplist()->Get(3);
  EXPECT_EQ(add->inputIndexes()->Get(0), 1);
  EXPECT_EQ(add->inputIndexes()->Get(1), 2);
  EXPECT_EQ(add->outputIndexes()->Get(0), 3);
  EXPECT_EQ(graph->oplist()->Get(0)->paramsAsInputParams()->format(), DataFormat_NC4HW4);
  EXPECT_EQ(graph->oplist()->Get(1)->paramsAsConvParams()->common()->kernelX(), 1);
}

// The JSON lists ops and names in the order smallNetwork creates them. Its empty params for add
// stand for the opType of 0 set there, so a change to one side needs the same change in the other.
TEST(ModelBuilder, WritesTheBytesFlatcWritesForTheSameJson) {
  const std::string json = R"({
    "oplist": [
      { "params_type": "InputParams", "params": { "dims": [1, 2, 4, 4] },
        "name": "x", "outputIndexes": [0], "type": "Input" },
      { "inputIndexes": [0], "params_type": "ConvParams",
        "params": { "common": { "outputCount": 2, "inputCount": 2 },
                    "weight": [1.0, 0.5, -0.5, 2.0], "bias": [0.25, 0.0] },
        "name": "conv", "outputIndexes": [1], "type": "Convolution" },
      { "params_type": "TensorData", "params": { "dims": [1, 2, 1, 1], "floats": [1.0, -1.0] },
        "name": "k", "outputIndexes": [2], "type": "Const" },
      { "inputIndexes": [1, 2], "params_type": "BinaryOpParams", "params": {},
        "name": "add", "outputIndexes": [3], "type": "BinaryOp" } ],
    "outputNames": ["y"],
    "tensorName": ["x", "c", "k", "y"] })";
  std::vector<uint8_t> expected;
  std::string error;
  ASSERT_TRUE(modelFromJson(json, &expected, &error)) << error;
  EXPECT_EQ(smallNetwork().finish(), expected);
}

TEST(ModelBuilder, NamesTensorsOnce) {
  ModelBuilder model;
  EXPECT_EQ(model.tensor("a"), 0);
  EXPECT_EQ(model.tensor("b"), 1);
  // Asking again for a known name returns its first index and adds nothing.
  EXPECT_EQ(model.tensor("a"), 0);
}

}  // namespace
}  // namespace hnq::toolkit
