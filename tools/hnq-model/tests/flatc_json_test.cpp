#include "hnq_model_toolkit/flatc_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "hnq_model/model_format.h"
#include "orvia_test/files.h"
#include "orvia_test/tree_paths.h"

namespace hnq::toolkit {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(FlatcJson, BuildsTheSameBytesAsTheBuildTimeStep) {
  Bytes bytes;
  std::string error;
  ASSERT_TRUE(modelFromJsonFile(orvia_test::buildPath(HNQ_TEST_COVERAGE_JSON), &bytes, &error)) << error;
  EXPECT_EQ(bytes, orvia_test::readFileBytes(orvia_test::buildPath(HNQ_TEST_COVERAGE_MODEL)));
}

TEST(FlatcJson, DumpedJsonBuildsTheSameModelAgain) {
  const Bytes original = orvia_test::readFileBytes(orvia_test::buildPath(HNQ_TEST_COVERAGE_MODEL));
  ASSERT_FALSE(original.empty());
  std::string json, error;
  ASSERT_TRUE(modelToJson(original, &json, &error)) << error;
  EXPECT_NE(json.find("\"params_type\""), std::string::npos) << "no union written";
  Bytes again;
  ASSERT_TRUE(modelFromJson(json, &again, &error)) << error;
  EXPECT_EQ(again, original);
}

TEST(FlatcJson, NamesAndDefaultsOfASmallModel) {
  const std::string json = R"({
    "oplist": [ { "params_type": "Relu6Params", "params": { "maxValue": 3.0 },
                  "name": "clamp", "outputIndexes": [0], "type": "ReLU6" } ],
    "tensorName": [ "y" ] })";
  Bytes bytes;
  std::string error;
  ASSERT_TRUE(modelFromJson(json, &bytes, &error)) << error;
  const ModelGraph* graph = checkedModelGraph(bytes.data(), bytes.size());
  ASSERT_NE(graph, nullptr);
  const ModelOp* op = graph->oplist()->Get(0);
  EXPECT_EQ(op->type(), OpType_ReLU6);
  ASSERT_NE(op->paramsAsRelu6Params(), nullptr);
  EXPECT_EQ(op->paramsAsRelu6Params()->minValue(), 0.0f);
  EXPECT_EQ(op->paramsAsRelu6Params()->maxValue(), 3.0f);
  EXPECT_EQ(op->defaultFormat(), DataFormat_NHWC);
}

TEST(FlatcJson, ReportsWhatFlatcRefuses) {
  Bytes bytes;
  std::string error;
  EXPECT_FALSE(modelFromJson(R"({ "oplist": [ { "noSuchField": 1 } ] })", &bytes, &error));
  EXPECT_NE(error.find("noSuchField"), std::string::npos) << error;
  EXPECT_FALSE(modelFromJsonFile("/nonexistent/model.json", &bytes, &error));
}

TEST(FlatcJson, RefusesToDumpAnInvalidBuffer) {
  std::string json, error;
  EXPECT_FALSE(modelToJson(Bytes(16, 0), &json, &error));
  EXPECT_EQ(error, "not a valid engine model");
}

}  // namespace
}  // namespace hnq::toolkit
