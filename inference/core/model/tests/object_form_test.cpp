// The object form and its packers: field order, default omission, the union
// holder.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "test_buffers.h"

namespace hnq {
namespace {

using test::Bytes;

// Gives access to CheckField, which tells whether a field is stored; the typed accessors cannot,
// since they return the default for an absent scalar.
const flatbuffers::Table* asTable(const void* table) {
  return reinterpret_cast<const flatbuffers::Table*>(table);
}

template <typename T, typename Object>
Bytes packAlone(flatbuffers::Offset<T> (*pack)(flatbuffers::FlatBufferBuilder&, const Object&),
                const Object& object) {
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(pack(builder, object));
  return test::finished(builder);
}

TEST(ObjectForm, DefaultModelOpPacksWithoutFields) {
  const Bytes bytes = packAlone(&packModelOp, ModelOpObject());
  const ModelOp* op = flatbuffers::GetRoot<ModelOp>(bytes.data());
  EXPECT_EQ(test::vtableFieldCount(asTable(op)), 0);
  EXPECT_EQ(op->type(), OpType_AbsVal);
  EXPECT_EQ(op->defaultFormat(), DataFormat_NHWC);
}

TEST(ObjectForm, ScalarsEqualToTheirDefaultAreLeftOut) {
  Relu6ParamsObject relu6;
  // Setting a field to its default by hand leaves no trace: the packer looks at the value, not at
  // whether it was assigned.
  relu6.minValue = 0.0f;
  relu6.maxValue = 6.0f;
  Bytes bytes = packAlone(&packRelu6Params, relu6);
  EXPECT_EQ(test::vtableFieldCount(asTable(flatbuffers::GetRoot<Relu6Params>(bytes.data()))), 0);

  relu6.maxValue = 3.0f;
  bytes = packAlone(&packRelu6Params, relu6);
  const auto* table = asTable(flatbuffers::GetRoot<Relu6Params>(bytes.data()));
  EXPECT_FALSE(table->CheckField(Relu6Params::VT_MINVALUE));
  EXPECT_TRUE(table->CheckField(Relu6Params::VT_MAXVALUE));
  EXPECT_EQ(flatbuffers::GetRoot<Relu6Params>(bytes.data())->maxValue(), 3.0f);
}

TEST(ObjectForm, RequiredKeyIsAlwaysWrittenOtherEmptyStringsNever) {
  AttrEntryObject entry;  // empty key, empty text
  const Bytes bytes = packAlone(&packAttrEntry, entry);
  const AttrEntry* table = flatbuffers::GetRoot<AttrEntry>(bytes.data());
  // A required field must be present for verification to pass, so the packer writes even an empty
  // key; text is optional and is dropped when empty.
  ASSERT_TRUE(asTable(table)->CheckField(AttrEntry::VT_KEY));
  EXPECT_STREQ(table->key()->c_str(), "");
  EXPECT_FALSE(asTable(table)->CheckField(AttrEntry::VT_TEXT));
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  EXPECT_TRUE(table->Verify(verifier));
}

TEST(ObjectForm, EmptyVectorsAreLeftOut) {
  ConvCommonObject common;
  // Being left out depends on length, not content: outPads holds two zeros and is still written.
  common.pads = {};
  common.outPads = {0, 0};
  const Bytes bytes = packAlone(&packConvCommon, common);
  const auto* table = asTable(flatbuffers::GetRoot<ConvCommon>(bytes.data()));
  EXPECT_FALSE(table->CheckField(ConvCommon::VT_PADS));
  EXPECT_TRUE(table->CheckField(ConvCommon::VT_OUTPADS));
}

// The writing order: children in field order, then the 4-byte fields from the
// highest vtable offset down, then the 1-byte fields from the highest down.
TEST(ObjectForm, ModelOpFieldsAreAddedLargestFirstFromTheHighestOffset) {
  ModelOpObject object;
  object.inputIndexes = {0, 1};
  Relu6ParamsObject relu6;
  relu6.minValue = 1.0f;
  relu6.maxValue = 3.0f;
  object.params.set(std::move(relu6));
  object.name = "clamp";
  object.outputIndexes = {2};
  object.type = OpType_ReLU6;
  object.defaultFormat = DataFormat_NC4HW4;
  const Bytes packed = packAlone(&packModelOp, object);

  // The expected buffer is built by hand. Vectors, strings and child tables must be complete
  // before StartTable, because FlatBuffers does not allow nesting while a table is open.
  flatbuffers::FlatBufferBuilder b;
  const auto inputs = b.CreateVector(std::vector<int32_t>{0, 1});
  const auto params = createRelu6Params(b, 1.0f, 3.0f);
  const auto name = b.CreateString("clamp");
  const auto outputs = b.CreateVector(std::vector<int32_t>{2});
  const auto start = b.StartTable();
  // The third argument is the default, and a value equal to it is skipped. The four-byte fields
  // run 14, 12, 10, 8, 4 and the one-byte fields 16, 6.
  b.AddElement<int32_t>(14, OpType_ReLU6, 0);
  b.AddOffset(12, outputs);
  b.AddOffset(10, name);
  b.AddOffset(8, params.Union());
  b.AddOffset(4, inputs);
  b.AddElement<int8_t>(16, DataFormat_NC4HW4, DataFormat_NHWC);
  b.AddElement<uint8_t>(6, OpParams_Relu6Params, 0);
  b.Finish(flatbuffers::Offset<ModelOp>(b.EndTable(start)));
  // Whole buffers are compared because the order affects only the bytes; a reader going through
  // the vtable would see the same values either way.
  EXPECT_EQ(packed, test::finished(b));
}

// Kernels, strides, dilations and group avoid their default of 1, and padMode and the flags avoid
// 0, so the packer cannot drop them. A value equal to its default would be left out by the packer
// and break the comparison with the hand-built buffer, which writes them all.
ConvCommonObject fullConvCommon() {
  ConvCommonObject c;
  c.padX = 1;
  c.padY = 2;
  c.kernelX = 3;
  c.kernelY = 5;
  c.strideX = 2;
  c.strideY = 3;
  c.dilateX = 2;
  c.dilateY = 4;
  c.padMode = 2;
  c.group = 4;
  c.outputCount = 16;
  c.inputCount = 8;
  c.relu = true;
  c.relu6 = true;
  c.pads = {1, 2, 3, 4};
  c.outPads = {1, 1};
  c.hasOutputShape = true;
  return c;
}

TEST(ObjectForm, ConvCommonPackerCreatorAndSpecifiedOrderAgree) {
  const ConvCommonObject c = fullConvCommon();
  const Bytes packed = packAlone(&packConvCommon, c);

  flatbuffers::FlatBufferBuilder created;
  {
    const auto pads = created.CreateVector(c.pads);
    const auto outPads = created.CreateVector(c.outPads);
    created.Finish(createConvCommon(created, c.padX, c.padY, c.kernelX, c.kernelY, c.strideX,
                                    c.strideY, c.dilateX, c.dilateY, c.padMode, c.group,
                                    c.outputCount, c.inputCount, c.relu, c.relu6, pads, outPads,
                                    c.hasOutputShape));
  }
  EXPECT_EQ(packed, test::finished(created));

  flatbuffers::FlatBufferBuilder b;
  const auto pads = b.CreateVector(c.pads);
  const auto outPads = b.CreateVector(c.outPads);
  const auto start = b.StartTable();
  b.AddOffset(34, outPads);
  b.AddOffset(32, pads);
  // These are pairs of vtable offset and value, from 26 down to 4. Offset 20 is absent because
  // padMode takes one byte and belongs to the later group.
  const int32_t fourByte[][2] = {{26, c.inputCount}, {24, c.outputCount}, {22, c.group},
                                 {18, c.dilateY},    {16, c.dilateX},     {14, c.strideY},
                                 {12, c.strideX},    {10, c.kernelY},     {8, c.kernelX},
                                 {6, c.padY},        {4, c.padX}};
  for (const auto& field : fourByte) {
    // None of the values is -1, so passing -1 as the default forces each one to be written.
    b.AddElement<int32_t>(static_cast<flatbuffers::voffset_t>(field[0]), field[1], -1);
  }
  b.AddElement<uint8_t>(36, 1, 0);
  b.AddElement<uint8_t>(30, 1, 0);
  b.AddElement<uint8_t>(28, 1, 0);
  b.AddElement<int8_t>(20, c.padMode, 0);
  b.Finish(flatbuffers::Offset<ConvCommon>(b.EndTable(start)));
  EXPECT_EQ(packed, test::finished(b));
}

// The fields set here have the same offsets and types in both tables, so equal settings give equal
// bytes and one type can read the other's buffer. Changing the layout of one table alone breaks
// this.
TEST(ObjectForm, QuantizedMaxAndAvgPoolTablesAreInterchangeable) {
  QuantizedAvgPoolParamsObject avg;
  QuantizedMaxPoolParamsObject max;
  avg.kernelX = max.kernelX = 3;
  avg.kernelY = max.kernelY = 2;
  avg.x8 = max.x8 = 1;
  avg.padType = max.padType = 2;
  avg.x20 = max.x20 = -7;
  avg.strideY = max.strideY = 2;
  const Bytes avgBytes = packAlone(&packQuantizedAvgPoolParams, avg);
  EXPECT_EQ(packAlone(&packQuantizedMaxPoolParams, max), avgBytes);
  const auto* asMax = flatbuffers::GetRoot<QuantizedMaxPoolParams>(avgBytes.data());
  EXPECT_EQ(asMax->kernelX(), 3);
  EXPECT_EQ(asMax->padType(), 2);
  EXPECT_EQ(asMax->x20(), -7);
}

// x12 defaults to true, so passing true stores nothing, while false must be stored or it would
// read back as true.
TEST(ObjectForm, CreatorDropsAFieldWrittenWithItsDefault) {
  flatbuffers::FlatBufferBuilder b;
  b.Finish(createLoopParams(b, 3, 0, 0, 0, /*x12=*/true, 1));
  const auto* table = asTable(flatbuffers::GetRoot<LoopParams>(b.GetBufferPointer()));
  EXPECT_FALSE(table->CheckField(LoopParams::VT_X12));
  EXPECT_TRUE(table->CheckField(LoopParams::VT_LOOPNUMBER));

  flatbuffers::FlatBufferBuilder c;
  c.Finish(createLoopParams(c, 3, 0, 0, 0, /*x12=*/false, 1));
  const auto* loop = flatbuffers::GetRoot<LoopParams>(c.GetBufferPointer());
  EXPECT_TRUE(asTable(loop)->CheckField(LoopParams::VT_X12));
  EXPECT_FALSE(loop->x12());
}

TEST(ObjectForm, PackingLeavesTheObjectUnchangedAndRepeats) {
  ModelOpObject op;
  op.type = OpType_Convolution;
  ConvParamsObject conv;
  conv.common = std::make_unique<ConvCommonObject>(fullConvCommon());
  conv.weight = {0.5f, -0.25f};
  op.params.set(std::move(conv));
  // conv.common is a unique_ptr, so the copy has its own ConvCommonObject, and the comparison
  // after packing must go by content rather than by address.
  const ModelOpObject before = op;
  const Bytes first = packAlone(&packModelOp, op);
  EXPECT_TRUE(op == before);
  EXPECT_EQ(packAlone(&packModelOp, op), first);
  EXPECT_EQ(packAlone(&packModelOp, before), first) << "a copy packs to the same bytes";
}

TEST(OpParamsHolder, ResetDestroysTheMemberAndClearsTheType) {
  OpParamsHolder holder;
  // The nested common matters: the holder's value is untyped, so reset must choose the destructor
  // by type, or the inner object would leak.
  ConvParamsObject conv;
  conv.common = std::make_unique<ConvCommonObject>();
  holder.set(std::move(conv));
  ASSERT_EQ(holder.type, OpParams_ConvParams);
  ASSERT_NE(holder.asConvParams(), nullptr);
  EXPECT_EQ(holder.asPoolParams(), nullptr);
  holder.reset();  // a leak would show under the address sanitizer
  EXPECT_EQ(holder.type, OpParams_NONE);
  EXPECT_EQ(holder.value, nullptr);
}

TEST(OpParamsHolder, ResetOfAnOutOfRangeTypeDestroysNothing) {
  int notOwned = 0;
  OpParamsHolder holder;
  // 120 names no union member, so reset has no destructor to choose and must only clear the
  // fields; value points to a local int that must not be freed.
  holder.type = static_cast<OpParams>(120);
  holder.value = &notOwned;  // freeing it would be caught by the sanitizer
  holder.reset();
  EXPECT_EQ(holder.type, OpParams_NONE);
  EXPECT_EQ(holder.value, nullptr);
}

TEST(OpParamsHolder, PackOpParamsWritesNothingForNoneAndOutOfRange) {
  flatbuffers::FlatBufferBuilder b;
  OpParamsHolder none;
  EXPECT_TRUE(packOpParams(b, none).IsNull());
  OpParamsHolder outOfRange;
  outOfRange.type = static_cast<OpParams>(120);
  EXPECT_TRUE(packOpParams(b, outOfRange).IsNull());
  // A null offset alone could hide an orphaned table; size 0 shows that nothing was written.
  EXPECT_EQ(b.GetSize(), 0u);
  OpParamsHolder relu;
  relu.set(ReluParamsObject());
  EXPECT_FALSE(packOpParams(b, relu).IsNull());
}

// A valid buffer may name a member without carrying its table; its object form
// holds the type alone and must copy, compare and pack back to the same bytes.
TEST(OpParamsHolder, MemberTypeWithoutTableRoundTrips) {
  flatbuffers::FlatBufferBuilder b;
  ModelOpBuilder opBuilder(b);
  opBuilder.add_paramsType(OpParams_PoolParams);
  const auto op = opBuilder.Finish();
  // The vector is an argument, so it is finished before createModelGraph opens its own table. The
  // zero offsets leave the first three fields out.
  b.Finish(createModelGraph(b, 0, 0, 0, b.CreateVector(&op, 1)));
  const Bytes bytes = test::finished(b);
  ASSERT_TRUE(verifyModelGraph(bytes.data(), bytes.size()));
  EXPECT_EQ(GetModelGraph(bytes.data())->oplist()->Get(0)->paramsAsPoolParams(), nullptr);

  const auto graph = test::unpackModel(bytes);
  EXPECT_EQ(graph->oplist[0]->params.type, OpParams_PoolParams);
  // A type without a value is a legal state of the holder, so copying, comparing and packing must
  // each cope with a null value.
  EXPECT_EQ(graph->oplist[0]->params.value, nullptr);
  const ModelGraphObject copy = *graph;
  EXPECT_TRUE(copy == *graph);
  EXPECT_EQ(test::packModel(copy), bytes);
}

// Verification aligns vectors to 4 bytes only: a valid buffer may hold an int64
// vector on a 4-byte boundary, and unpacking must still read it correctly.
TEST(ObjectForm, Int64ValuesOnAFourByteBoundaryUnpack) {
  ModelGraphObject graph;
  graph.oplist.push_back(std::make_unique<ModelOpObject>());
  TensorDataObject data;
  // -5000000000 and INT64_MAX need more than 32 bits, so a read that loses or shifts half a value
  // gives a different result.
  data.int64s = {1, -5000000000LL, INT64_MAX};
  graph.oplist[0]->params.set(std::move(data));
  const Bytes aligned = test::packModel(graph);
  // Every offset inside the buffer is relative, so moving everything but the
  // root offset 4 bytes further keeps the buffer valid and misaligns the int64s.
  Bytes shifted(aligned.size() + 4, 0);
  std::copy(aligned.begin(), aligned.end(), shifted.begin() + 4);
  // The root offset counts from the start of the buffer, so it grows by 4: a stored 16 becomes 20.
  // Bytes 4 to 7 now hold the old root offset, which nothing reads.
  flatbuffers::WriteScalar<uint32_t>(shifted.data(),
                                     flatbuffers::ReadScalar<uint32_t>(aligned.data()) + 4);
  ASSERT_TRUE(verifyModelGraph(shifted.data(), shifted.size()));
  const auto* int64s =
      GetModelGraph(shifted.data())->oplist()->Get(0)->paramsAsTensorData()->int64s();
  ASSERT_NE(int64s, nullptr);
  // This guards the test itself: if the data happened to be 8-byte aligned, the unpacking below
  // would prove nothing.
  ASSERT_NE(reinterpret_cast<uintptr_t>(int64s->Data()) % 8, 0u);
  const auto back = test::unpackModel(shifted);
  EXPECT_EQ(back->oplist[0]->params.asTensorData()->int64s,
            (std::vector<int64_t>{1, -5000000000LL, INT64_MAX}));
}

}  // namespace
}  // namespace hnq
