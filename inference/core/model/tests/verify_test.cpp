// Buffer verification: limits, required key, union type range and bounds.
#include <gtest/gtest.h>

#include <cstring>

#include "orvia_test/tree_paths.h"
#include "test_buffers.h"

namespace hnq {
namespace {

using test::Bytes;

bool verify(const Bytes& bytes) { return verifyModelGraph(bytes.data(), bytes.size()); }

// A model with one op carrying the given parameter holder.
Bytes modelWithOp(OpParamsHolder params) {
  ModelGraphObject graph;
  graph.oplist.push_back(std::make_unique<ModelOpObject>());
  // The holder brings its union type along with the table, so packing writes both fields
  // consistently.
  graph.oplist[0]->params = std::move(params);
  return test::packModel(graph);
}

// An attribute whose keyed chain makes the table at `depth` the deepest one:
// AttrEntry -> AttrFunc -> AttrEntry ..., ending in an AttrEntry or in the
// TensorData value of the last AttrEntry.
std::unique_ptr<AttrEntryObject> attrChain(int depth, int deepest) {
  // Each AttrFunc adds one level and the entry inside it another, hence depth + 2. Starting at 4,
  // entries sit at even depths: for 64 the last entry is the deepest table, for 63 the entry at 62
  // gets a TensorData.
  auto entry = std::make_unique<AttrEntryObject>();
  entry->key = "k";
  if (depth + 1 == deepest) {
    entry->tensor = std::make_unique<TensorDataObject>();
  } else if (depth + 1 < deepest) {
    entry->func = std::make_unique<AttrFuncObject>();
    entry->func->attrs.push_back(attrChain(depth + 2, deepest));
  }
  return entry;
}

// ModelGraph (1) -> ModelOp (2) -> OpParams30 (3) -> AttrEntry (4) -> ...
Bytes modelNestedTo(int deepest) {
  OpParams30Object reserved;
  reserved.x6.push_back(attrChain(4, deepest));
  OpParamsHolder holder;
  holder.set(std::move(reserved));
  return modelWithOp(std::move(holder));
}

TEST(Verify, NestingDepthSixtyFourPassesSixtyFiveFails) {
  // Odd depths end in a TensorData and even ones in an AttrEntry, so the limit is tried with both
  // endings on each side.
  EXPECT_TRUE(verify(modelNestedTo(63)));
  EXPECT_TRUE(verify(modelNestedTo(64)));
  EXPECT_FALSE(verify(modelNestedTo(65)));
  EXPECT_FALSE(verify(modelNestedTo(66)));
}

// A root whose oplist refers `count` times to one empty ModelOp: every
// reference is verified, so the buffer counts 1 + count tables.
Bytes modelWithTables(size_t total) {
  flatbuffers::FlatBufferBuilder builder;
  const flatbuffers::Offset<ModelOp> op(builder.EndTable(builder.StartTable()));
  // The root is a table too, which leaves total - 1 references; total must therefore be at least
  // 1.
  const std::vector<flatbuffers::Offset<ModelOp>> ops(total - 1, op);
  const auto list = builder.CreateVector(ops);
  builder.Finish(createModelGraph(builder, 0, 0, 0, list));
  return test::finished(builder);
}

TEST(Verify, TableCountLimitIsOneMillion) {
  EXPECT_TRUE(verify(modelWithTables(kModelMaxTables)));
  EXPECT_FALSE(verify(modelWithTables(kModelMaxTables + 1)));
}

Bytes modelWithRawParamsType(uint8_t type) {
  flatbuffers::FlatBufferBuilder builder;
  ModelOpBuilder op(builder);
  // The cast lets values outside the enum reach the buffer. No params table is added, so only the
  // type value is under test.
  op.add_paramsType(static_cast<OpParams>(type));
  const auto opOffset = op.Finish();
  const auto list = builder.CreateVector(&opOffset, 1);
  builder.Finish(createModelGraph(builder, 0, 0, 0, list));
  return test::finished(builder);
}

TEST(Verify, UnionTypeAboveNinetyFourFails) {
  // 0 means no member and 94 is the highest one; 255 is the largest value the byte can hold.
  EXPECT_TRUE(verify(modelWithRawParamsType(0)));
  EXPECT_TRUE(verify(modelWithRawParamsType(94)));
  EXPECT_FALSE(verify(modelWithRawParamsType(95)));
  EXPECT_FALSE(verify(modelWithRawParamsType(255)));
}

TEST(Verify, MemberTypeWithoutTableIsAbsentToItsAccessor) {
  const Bytes bytes = modelWithRawParamsType(OpParams_ConvParams);
  ASSERT_TRUE(verify(bytes));
  const ModelOp* op = GetModelGraph(bytes.data())->oplist()->Get(0);
  EXPECT_EQ(op->paramsType(), OpParams_ConvParams);
  // Verification lets a type without its table through, so code that reads params must check for
  // null even when paramsType matches.
  EXPECT_EQ(op->paramsAsConvParams(), nullptr);
}

TEST(Verify, TypedAccessorMatchesOnlyItsOwnMember) {
  OpParamsHolder holder;
  holder.set(PoolParamsObject());
  const Bytes bytes = modelWithOp(std::move(holder));
  ASSERT_TRUE(verify(bytes));
  const ModelOp* op = GetModelGraph(bytes.data())->oplist()->Get(0);
  EXPECT_NE(op->paramsAsPoolParams(), nullptr);
  EXPECT_EQ(op->paramsAsConvParams(), nullptr);
  EXPECT_EQ(op->paramsAsQuantizedMaxPoolParams(), nullptr);
}

// OpParams30 { x6: [AttrEntry] } holding one entry written field by field.
Bytes modelWithAttr(bool withKey) {
  flatbuffers::FlatBufferBuilder builder;
  // Strings and child tables have to be complete before the entry's table is started, because
  // FlatBufferBuilder cannot nest them.
  const auto text = builder.CreateString("text");
  const auto key = builder.CreateString("NNZElement");
  const auto tensor = createTensorData(builder);
  AttrEntryBuilder entry(builder);
  entry.add_text(text);
  entry.add_intValue(5);
  entry.add_flag(true);
  if (withKey) entry.add_key(key);
  entry.add_code(3);
  entry.add_floatValue(1.5f);
  entry.add_tensor(tensor);
  // Ends the table directly: a generated Finish asserts that required fields are present, which
  // would stop the variant without a key from being built.
  const auto entryOffset = builder.EndTable(entry.start_);
  const flatbuffers::Offset<AttrEntry> entries[] = {entryOffset};
  const auto params = createOpParams30(builder, 0, builder.CreateVector(entries, 1));
  const auto op = createModelOp(builder, 0, OpParams_OpParams30, params.Union());
  builder.Finish(createModelGraph(builder, 0, 0, 0, builder.CreateVector(&op, 1)));
  return test::finished(builder);
}

TEST(Verify, AttrEntryKeyIsRequired) {
  EXPECT_TRUE(verify(modelWithAttr(true)));
  EXPECT_FALSE(verify(modelWithAttr(false)));
}

TEST(Verify, AttrEntryWithEmptyKeyFromTheObjectFormPasses) {
  OpParams30Object reserved;
  // The key stays empty but is still written as a string, so the requirement is about presence and
  // not length.
  reserved.x6.push_back(std::make_unique<AttrEntryObject>());
  OpParamsHolder holder;
  holder.set(std::move(reserved));
  EXPECT_TRUE(verify(modelWithOp(std::move(holder))));
}

TEST(Verify, FieldlessMemberPassesWithOrWithoutFields) {
  for (const bool withField : {false, true}) {
    flatbuffers::FlatBufferBuilder builder;
    const auto text = builder.CreateString("ignored");
    const auto start = builder.StartTable();
    if (withField) {
      // Vtable offsets 4 and 6 are the first two field slots. The value 7 differs from the default
      // 0, as the builder would otherwise leave the field out.
      builder.AddElement<int32_t>(4, 7, 0);
      builder.AddOffset(6, text);
    }
    const flatbuffers::Offset<OpParams16> params(builder.EndTable(start));
    const auto op = createModelOp(builder, 0, OpParams_OpParams16, params.Union());
    builder.Finish(createModelGraph(builder, 0, 0, 0, builder.CreateVector(&op, 1)));
    EXPECT_TRUE(verify(test::finished(builder))) << "with field " << withField;
  }
}

// A model whose tag string is written first, so it ends the buffer.
Bytes modelEndingInTag(const char* tag) {
  flatbuffers::FlatBufferBuilder builder;
  // The builder fills its buffer from the back, so what is written first ends up last.
  const auto text = builder.CreateString(tag);
  builder.Finish(createModelGraph(builder, text));
  return test::finished(builder);
}

TEST(Verify, StringMustEndInsideTheBuffer) {
  Bytes bytes = modelEndingInTag("abc");
  ASSERT_TRUE(verify(bytes));
  // Three characters and the terminator fill 4 bytes, so no padding follows and the last byte is
  // the terminator itself.
  ASSERT_EQ(bytes.back(), 0);
  // The same bytes with a size one shorter put the terminator outside the buffer.
  EXPECT_FALSE(verifyModelGraph(bytes.data(), bytes.size() - 1));
  bytes.back() = 'x';  // no terminator at all
  EXPECT_FALSE(verify(bytes));
}

TEST(Verify, VectorRunningPastTheEndFails) {
  flatbuffers::FlatBufferBuilder builder;
  // Written first, so its length and three values are the buffer's last 16 bytes.
  const auto inputs = builder.CreateVector(std::vector<int32_t>{1, 2, 3});
  const auto op = createModelOp(builder, inputs);
  builder.Finish(createModelGraph(builder, 0, 0, 0, builder.CreateVector(&op, 1)));
  Bytes bytes = test::finished(builder);
  ASSERT_TRUE(verify(bytes));
  // A 4-byte length and three 4-byte values make up the 16 bytes.
  uint8_t* length = bytes.data() + bytes.size() - 16;
  ASSERT_EQ(flatbuffers::ReadScalar<uint32_t>(length), 3u);
  // A fourth value would lie in the 4 bytes just past the end.
  flatbuffers::WriteScalar<uint32_t>(length, 4);
  EXPECT_FALSE(verify(bytes));
  // 0x40000000 elements of 4 bytes are 2^32 bytes, which wraps to 0 in 32-bit arithmetic, so the
  // count has to be limited before multiplying.
  flatbuffers::WriteScalar<uint32_t>(length, 0x40000000u);  // element count too large
  EXPECT_FALSE(verify(bytes));
}

TEST(Verify, RootOffsetMustBePositiveAlignedAndInside) {
  Bytes bytes = modelEndingInTag("tag");
  ASSERT_TRUE(verify(bytes));
  // The first 4 bytes of the buffer hold the offset of the root table.
  const uint32_t root = flatbuffers::ReadScalar<uint32_t>(bytes.data());
  Bytes zero = bytes;
  flatbuffers::WriteScalar<uint32_t>(zero.data(), 0);
  EXPECT_FALSE(verify(zero));
  Bytes unaligned = bytes;
  // Still inside the buffer, but no longer on the 4-byte boundary a table needs.
  flatbuffers::WriteScalar<uint32_t>(unaligned.data(), root + 2);
  EXPECT_FALSE(verify(unaligned));
  Bytes outside = bytes;
  // An offset equal to the size points just past the last byte.
  flatbuffers::WriteScalar<uint32_t>(outside.data(), static_cast<uint32_t>(bytes.size()));
  EXPECT_FALSE(verify(outside));
  Bytes negative = bytes;
  flatbuffers::WriteScalar<int32_t>(negative.data(), -4);
  EXPECT_FALSE(verify(negative));
}

TEST(Verify, TooShortOrMissingBuffersFail) {
  const Bytes bytes = modelEndingInTag("tag");
  EXPECT_FALSE(verifyModelGraph(nullptr, 64));
  EXPECT_FALSE(verifyModelGraph(bytes.data(), 0));
  // Three bytes cannot even hold the 4-byte root offset.
  EXPECT_FALSE(verifyModelGraph(bytes.data(), 3));
}

TEST(Verify, ModelsBuiltByFlatcPass) {
  for (const char* path : {HNQ_TEST_COVERAGE_MODEL, HNQ_TEST_SR_MODEL}) {
    const Bytes bytes = orvia_test::readFileBytes(orvia_test::buildPath(path));
    // Separates a file that could not be read from a model that fails verification.
    ASSERT_FALSE(bytes.empty()) << path;
    EXPECT_TRUE(verify(bytes)) << path;
  }
}

}  // namespace
}  // namespace hnq
