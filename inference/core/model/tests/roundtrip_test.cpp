// Models built by flatc from JSON read back into the object form and pack to
// exactly the bytes flatc wrote.
#include <gtest/gtest.h>

#include <set>

#include "orvia_test/tree_paths.h"
#include "test_buffers.h"

namespace hnq {
namespace {

using test::Bytes;

// The parameter is the model's path, which buildPath turns into the file to read.
class FlatcModelTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FlatcModelTest, ObjectFormPacksToTheSameBytes) {
  const Bytes bytes = orvia_test::readFileBytes(orvia_test::buildPath(GetParam()));
  ASSERT_FALSE(bytes.empty());
  // Unpacking follows offsets without bounds checks, so verification has to come first and stop
  // the test when it fails.
  ASSERT_TRUE(verifyModelGraph(bytes.data(), bytes.size()));
  const auto graph = test::unpackModel(bytes);
  const Bytes packed = test::packModel(*graph);
  EXPECT_EQ(packed.size(), bytes.size());
  EXPECT_TRUE(packed == bytes);
  // Both sides are dereferenced, so the object trees are compared by value and not by pointer.
  EXPECT_TRUE(*test::unpackModel(packed) == *graph);
}

INSTANTIATE_TEST_SUITE_P(Models, FlatcModelTest,
                         ::testing::Values(HNQ_TEST_COVERAGE_MODEL, HNQ_TEST_SR_MODEL),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Names go by position in Values above: a third model would also be
                           // called SrLike, and gtest refuses duplicate names.
                           return info.index == 0 ? std::string("Coverage") : std::string("SrLike");
                         });

TEST(CoverageModel, CarriesEveryUnionMemberWithFields) {
  const Bytes bytes = orvia_test::readFileBytes(orvia_test::buildPath(HNQ_TEST_COVERAGE_MODEL));
  ASSERT_TRUE(verifyModelGraph(bytes.data(), bytes.size()));
  const auto* ops = GetModelGraph(bytes.data())->oplist();
  ASSERT_NE(ops, nullptr);
  std::set<int> members;
  for (const ModelOp* op : *ops) {
    ASSERT_NE(op->params(), nullptr);
    members.insert(op->paramsType());
    const auto* params = reinterpret_cast<const flatbuffers::Table*>(op->params());
    // These members are exempt from the field count below; they still need a params table and
    // still count as seen.
    const bool fieldless =
        op->paramsType() == OpParams_OpParams16 || op->paramsType() == OpParams_OpParams26 ||
        op->paramsType() == OpParams_OpParams48 || op->paramsType() == OpParams_OpParams53 ||
        op->paramsType() == OpParams_OpParams54;
    if (!fieldless) {
      EXPECT_GT(test::vtableFieldCount(params), 0) << op->name()->str();
    }
  }
  // Together the three checks prove full coverage: N distinct integers with smallest 1 and largest
  // N leave no gap.
  EXPECT_EQ(members.size(), static_cast<size_t>(kOpParamsMemberCount));
  EXPECT_EQ(*members.begin(), 1);
  EXPECT_EQ(*members.rbegin(), kOpParamsMemberCount);
}

}  // namespace
}  // namespace hnq
