/*
 * Tests the conversion between JSON text and serialized models in both directions. The coverage
 * model serves as the reference: its JSON must build the same bytes, and dumping those bytes must
 * give JSON that builds them again. The other tests use short inline JSON to check field defaults,
 * error texts and the choice of scratch folder.
 */
#include "hnq_model_toolkit/flatc_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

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
  // Makes sure the model really holds a union, since the round trip would prove little about
  // unions without one.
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
  // The JSON leaves out minValue and defaultFormat, so these two checks read schema defaults,
  // while maxValue comes from the text.
  EXPECT_EQ(op->paramsAsRelu6Params()->minValue(), 0.0f);
  EXPECT_EQ(op->paramsAsRelu6Params()->maxValue(), 3.0f);
  EXPECT_EQ(op->defaultFormat(), DataFormat_NHWC);
}

TEST(FlatcJson, ReportsWhatFlatcRefuses) {
  Bytes bytes;
  std::string error;
  EXPECT_FALSE(modelFromJson(R"({ "oplist": [ { "noSuchField": 1 } ] })", &bytes, &error));
  // The message has to name the offending field so that a user can find it in a large file.
  EXPECT_NE(error.find("noSuchField"), std::string::npos) << error;
  EXPECT_FALSE(modelFromJsonFile("/nonexistent/model.json", &bytes, &error));
}

// flatc works in a folder under the one TEST_TMPDIR or TMPDIR names; a folder
// that does not exist is reported, not replaced by /tmp.
TEST(FlatcJson, ScratchFolderIsTheOneTheEnvironmentNames) {
  const char* old = std::getenv("TEST_TMPDIR");
  // Kept as a copy, because the pointer from getenv may no longer be good once the variable is
  // changed. An unset variable is remembered as such, apart from an empty one.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TEST_TMPDIR", "/nonexistent/orvia/scratch", 1);
  Bytes bytes;
  std::string error;
  const bool built = modelFromJson(R"({ "tensorName": [ "y" ] })", &bytes, &error);
  // The environment is put back before anything is checked, so later tests do not inherit the
  // missing folder whatever the outcome.
  if (saved) {
    ::setenv("TEST_TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TEST_TMPDIR");
  }
  EXPECT_FALSE(built);
  EXPECT_EQ(error, "cannot write a temporary file");
  // The same model builds with the folder back.
  EXPECT_TRUE(modelFromJson(R"({ "tensorName": [ "y" ] })", &bytes, &error)) << error;
}

TEST(FlatcJson, RefusesToDumpAnInvalidBuffer) {
  std::string json, error;
  // Sixteen zero bytes are not a model, and the dump must say so instead of reading them as one.
  EXPECT_FALSE(modelToJson(Bytes(16, 0), &json, &error));
  EXPECT_EQ(error, "not a valid engine model");
}

}  // namespace
}  // namespace hnq::toolkit
