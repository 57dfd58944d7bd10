/*
 * Checks how shape computation is dispatched by op type: computeOpOutputShape, contentInputIndices
 * and estimateOpFlops are called on small FlatBuffers ops, and the output tensor or the logged
 * text is compared with worked values. Ops without a rule of their own exercise the default, and
 * one test swaps a rule in the shared table to see it take over. The table and the captured log
 * outlive a single test, so tests that compute an op's shape call initShapeRules first, and the
 * log is cleared before a message is looked for. The broadcast tests call broadcastShape directly.
 */
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>

#include "hnq_shape/shape_rules.h"

namespace hnq::shape_driver_test {
namespace {

using orvia::platform::log_clear;
using orvia::platform::log_contains;

// Owns the serialized bytes of one op. The pointer from op() leads into buffer, so it is valid
// only while this object lives.
struct OwnedOp {
  flatbuffers::DetachedBuffer buffer;
  const ModelOp* op() const { return flatbuffers::GetRoot<ModelOp>(buffer.data()); }
};

// The string is written before CreateModelOp, because FlatBuffers cannot create a string while a
// table is open. Release hands the bytes to the result, so they survive the builder.
OwnedOp bareOp(OpType type, const char* name = "n") {
  flatbuffers::FlatBufferBuilder fbb;
  auto nm = fbb.CreateString(name);
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_NONE, 0, nm, 0, type));
  return OwnedOp{fbb.Release()};
}

TEST(ShapeDriver, DefaultCopiesInputZero) {
  initShapeRules();
  std::unique_ptr<Tensor> in(Tensor::createUnallocated({2, 3, 4}, kInt32, DIMENSION_NHWC));
  // The output starts with four dimensions in NCHW, so the three extents and the NHWC format
  // checked below must come from the input.
  Tensor out(4, DIMENSION_NCHW);
  auto op = bareOp(OpType_ReLU);
  ASSERT_TRUE(computeOpOutputShape(op.op(), {in.get()}, {&out}));
  EXPECT_EQ(out.shape(), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(out.type, kInt32);
  EXPECT_EQ(getTensorDescription(&out)->format, DataFormat_NHWC);
  EXPECT_TRUE(computeOpOutputShape(op.op(), {in.get()}, {in.get()}));
  Tensor second(4);
  log_clear();
  // With two outputs the default rule gives up and logs the op's type number and its name, here
  // the n that bareOp writes.
  EXPECT_FALSE(computeOpOutputShape(op.op(), {in.get()}, {&out, &second}));
  EXPECT_TRUE(log_contains("HNQJNI", "Can't compute size for 69, name=n\n"));
}

TEST(ShapeDriver, NegativeExtentsAndLoopsFail) {
  initShapeRules();
  std::unique_ptr<Tensor> in(Tensor::createUnallocated({2, -1}, kFloat32));
  Tensor out(4);
  auto relu = bareOp(OpType_ReLU);
  EXPECT_FALSE(computeOpOutputShape(relu.op(), {in.get()}, {&out}));
  // A valid input is used here, so the refusal of While and If comes from the op type and not from
  // an extent.
  std::unique_ptr<Tensor> ok(Tensor::createUnallocated({2, 1}, kFloat32));
  for (OpType t : {OpType_While, OpType_If}) {
    auto op = bareOp(t);
    EXPECT_FALSE(computeOpOutputShape(op.op(), {ok.get()}, {&out}));
  }
}

// Fill's shape input gives the output's rank by its first extent: one that
// is no rank (or more entries than the input holds) is refused before
// anything is sized by it. {2000000000, 0} used to ask for 16 GB.
TEST(ShapeDriver, FillRefusesAShapeInputOfNoRank) {
  initShapeRules();
  auto fill = bareOp(OpType_Fill);
  // Eight entries are more than the second case's seven, so {7} is refused as a rank and not for
  // want of data.
  int32_t entries[8] = {2, 3, 1, 1, 1, 1, 1, 1};
  float value = 1.0f;
  std::unique_ptr<Tensor> v(Tensor::createHost({1}, kFloat32, &value));
  struct Case {
    std::vector<int> dims;
    bool accepted;
  };
  // The 0 extent leaves the first case without elements although its first extent asks for two
  // billion dimensions. {3, 0} asks for a plausible rank of 3 but holds no entry to read. {2}
  // reads the entries 2 and 3 and gives the output shape {2, 3}.
  for (const Case& c : {Case{{2000000000, 0}, false}, Case{{7}, false}, Case{{3, 0}, false}, Case{{2}, true}}) {
    std::unique_ptr<Tensor> shape(Tensor::createHost(c.dims, kInt32, entries));
    Tensor out(4);
    EXPECT_EQ(computeOpOutputShape(fill.op(), {shape.get(), v.get()}, {&out}), c.accepted) << c.dims[0];
    if (c.accepted) {
      EXPECT_EQ(out.shape(), (std::vector<int>{2, 3}));
    }
  }
}

// A loop costs loopNumber times the summed products of its command sizes, scaled by 2^-20: here 3
// x (2 x 3 x 4 + 1 x 1024 x 1024) / 1048576, about 3.00007.
TEST(ShapeDriver, LoopFlopsFromItsCommands) {
  flatbuffers::FlatBufferBuilder fbb;
  std::vector<flatbuffers::Offset<LoopCommand>> commands;
  for (auto s : {std::vector<int>{2, 3, 4}, std::vector<int>{1, 1024, 1024}}) {
    // The size vector is finished before LoopCommandBuilder opens its table, since FlatBuffers
    // allows no vector to be created inside an open table.
    auto size = fbb.CreateVector(s);
    LoopCommandBuilder b(fbb);
    b.add_size(size);
    commands.push_back(b.Finish());
  }
  auto cmds = fbb.CreateVector(commands);
  LoopParamsBuilder lb(fbb);
  lb.add_loopNumber(3);
  lb.add_commands(cmds);
  auto loop = lb.Finish();
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_LoopParams, loop.Union(), 0, 0, OpType_While));
  // Nothing is released here, so op points into the builder's own memory and fbb must stay alive
  // and unchanged while op is used.
  const ModelOp* op = flatbuffers::GetRoot<ModelOp>(fbb.GetBufferPointer());
  const double expected = 3.0 * (24.0 + 1048576.0) / 1048576.0;
  // The tolerance is 1e-6 of the result. The small command's 24 elements make up about 2.3e-5 of
  // it, so losing that command would still fail the check.
  EXPECT_NEAR(estimateOpFlops(op, {}, {}), expected, expected * 1e-6);
  // Without a rule or a loop: the outputs' element counts x 2^-20.
  std::unique_ptr<Tensor> a(Tensor::createUnallocated({1024, 512}, kFloat32));
  // Three channels take up four in NC4HW4, so this tensor counts as 1 x 4 x 5 x 5 = 100 elements
  // and not 75.
  std::unique_ptr<Tensor> b(Tensor::createUnallocated({1, 3, 5, 5}, kFloat32, DIMENSION_NC4HW4));
  auto relu = bareOp(OpType_ReLU);
  EXPECT_NEAR(estimateOpFlops(relu.op(), {}, {a.get(), b.get()}), (524288.0 + 100.0) / 1048576.0, 1e-7);
}

struct BroadcastCase {
  std::vector<std::vector<int>> shapes;
  bool ok;
  std::vector<int> expected;
};

class Broadcast : public ::testing::TestWithParam<BroadcastCase> {};

TEST_P(Broadcast, NumpyRule) {
  const BroadcastCase& c = GetParam();
  std::vector<std::unique_ptr<Tensor>> owned;
  std::vector<Tensor*> inputs;
  for (const auto& s : c.shapes) {
    owned.emplace_back(Tensor::createUnallocated(s, kFloat32));
    inputs.push_back(owned.back().get());
  }
  Tensor out(4);
  ASSERT_EQ(broadcastShape(nullptr, inputs, {&out}), c.ok);
  if (c.ok) {
    EXPECT_EQ(out.shape(), c.expected);
  }
}

// Extents are aligned from the last axis, and a 1 or a missing axis gives way to the other extent.
// For {2, 1, 4} and {3, 1}, 4 against 1 gives 4, 1 against 3 gives 3, and the lone 2 stays. {2, 3}
// and {4, 3} fail because 2 and 4 differ and neither is 1.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Broadcast,
    ::testing::Values(BroadcastCase{{{2, 1, 4}, {3, 1}}, true, {2, 3, 4}},
                      BroadcastCase{{{2, 3}, {4, 3}}, false, {}},
                      BroadcastCase{{{2, 3}, {}}, true, {2, 3}},
                      BroadcastCase{{{5, 1, 1}, {1, 6, 1}, {7}}, true, {5, 6, 7}},
                      BroadcastCase{{{1}, {2, 2}}, true, {2, 2}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The message gives the second input's extent as dim1 and the first input's as dim2. The last axis
// agrees at 3, so only axis 0 can cause it.
TEST(Broadcast, ErrorMessage) {
  std::unique_ptr<Tensor> a(Tensor::createUnallocated({2, 3}, kFloat32));
  std::unique_ptr<Tensor> b(Tensor::createUnallocated({4, 3}, kFloat32));
  Tensor out(4);
  log_clear();
  EXPECT_FALSE(broadcastShape(nullptr, {a.get(), b.get()}, {&out}));
  EXPECT_TRUE(log_contains("HNQJNI", "Broad cast error, dim1 = 4, dim2 = 2\n"));
}

// The answer can differ from a rule's own contentInputs list. Deconvolution and Squeeze have empty
// lists in registrations() and CumSum has no row there, yet each can name an input here:
// Deconvolution when hasOutputShape is set and there are three inputs, Squeeze when a second input
// is present.
TEST(ContentInputs, SpecialCases) {
  initShapeRules();
  flatbuffers::FlatBufferBuilder fbb;
  ConvCommonBuilder cb(fbb);
  cb.add_hasOutputShape(true);
  auto common = cb.Finish();
  ConvParamsBuilder pb(fbb);
  pb.add_common(common);
  auto params = pb.Finish();
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_ConvParams, params.Union(), 0, 0, OpType_Deconvolution));
  const ModelOp* deconv = flatbuffers::GetRoot<ModelOp>(fbb.GetBufferPointer());
  EXPECT_EQ(contentInputIndices(deconv, 3), (std::vector<int>{2}));
  auto squeeze = bareOp(OpType_Squeeze);
  EXPECT_EQ(contentInputIndices(squeeze.op(), 1), (std::vector<int>{}));
  EXPECT_EQ(contentInputIndices(squeeze.op(), 2), (std::vector<int>{1}));
  auto cumsum = bareOp(OpType_CumSum);
  EXPECT_EQ(contentInputIndices(cumsum.op(), 2), (std::vector<int>{1}));
  EXPECT_EQ(contentInputIndices(nullptr, 2), (std::vector<int>{}));
}

// A rule installed in the table takes over from the default.
class FixedRule : public ShapeRule {
 public:
  // Sets {7, 7} whatever the input, which a copy of the test's {3} input could not give. There
  // must be at least one output.
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>&,
                          const std::vector<Tensor*>& outputs) const override {
    setShapeAndStrides(outputs[0], {7, 7});
    return true;
  }
};

TEST(ShapeDriver, InstalledRuleIsUsed) {
  initShapeRules();
  // The table holds a bare pointer, so the rule has to outlive its stay in the slot. Its list {1}
  // differs from ArgMin's empty one, which makes the swap visible in contentInputIndices too.
  static FixedRule rule;
  rule.contentInputs = {1};
  // The slot's own rule is put back afterwards (the table owns it).
  ShapeRule* const original = shapeRuleTable()->slots[OpType_ArgMin];
  installShapeRule(shapeRuleTable(), &rule, OpType_ArgMin);
  std::unique_ptr<Tensor> in(Tensor::createUnallocated({3}, kFloat32));
  Tensor out(1);
  auto op = bareOp(OpType_ArgMin);
  ASSERT_TRUE(computeOpOutputShape(op.op(), {in.get()}, {&out}));
  EXPECT_EQ(out.shape(), (std::vector<int>{7, 7}));
  EXPECT_EQ(contentInputIndices(op.op(), 2), (std::vector<int>{1}));
  EXPECT_NEAR(estimateOpFlops(op.op(), {}, {&out}), 49.0 / 1048576.0, 1e-9);
  // The table is shared by the tests of this program. Left in place, the rule could make
  // RegistrationsMatchTheRuleTable find {1} for ArgMin, where it expects an empty list.
  installShapeRule(shapeRuleTable(), original, OpType_ArgMin);
  EXPECT_EQ(shapeRuleTable()->slots[OpType_ArgMin], original);
  installShapeRule(shapeRuleTable(), &rule, 9999);  // ignored
}


// Every op type the shape families register, with the inputs each rule reads
// the contents of: 103 rules, each in a slot of its own.
struct Registration {
  int type;
  const char* name;
  std::vector<int> content;
};

// Built once on first use. The types are plain numbers, so a rule that moves to another slot shows
// up as a mismatch. Adding or removing a rule needs a change here and in the counts of the test
// below.
const std::vector<Registration>& registrations() {
  static const std::vector<Registration> all = {
    {2, "ArgMax", {}},
    {5, "BatchToSpaceND", {1, 2}},
    {7, "BinaryOp", {}},
    {9, "Cast", {}},
    {10, "Concat", {}},
    {12, "Convolution", {}},
    {13, "ConvolutionDepthwise", {}},
    {14, "Crop", {}},
    {15, "CropAndResize", {3}},
    {16, "ImageProcess", {}},
    {17, "Deconvolution", {}},
    {18, "DeconvolutionDepthwise", {}},
    {19, "Dequantize", {}},
    {20, "DetectionOutput", {}},
    {22, "Eltwise", {}},
    {24, "Unique", {0}},
    {26, "ExpandDims", {1}},
    {27, "Fill", {0}},
    {28, "Flatten", {}},
    {29, "Im2Col", {}},
    {30, "Gather", {}},
    {31, "GatherV2", {2}},
    {33, "InnerProduct", {}},
    {35, "Interp", {1}},
    {38, "LSTM", {}},
    {39, "MatMul", {}},
    {42, "NonMaxSuppressionV2", {2, 3}},
    {44, "Pack", {}},
    {45, "Padding", {1}},
    {46, "Permute", {}},
    {47, "Pooling", {}},
    {50, "PriorBox", {}},
    {51, "Proposal", {}},
    {52, "QuantizedAvgPool", {}},
    {54, "QuantizedConcat", {}},
    {55, "QuantizedDepthwiseConv2D", {}},
    {58, "QuantizedMaxPool", {}},
    {61, "QuantizedReshape", {1}},
    {65, "Range", {0, 1, 2}},
    {66, "Rank", {}},
    {68, "Reduction", {1}},
    {73, "Reshape", {1}},
    {74, "Resize", {}},
    {75, "RNN", {}},
    {76, "ROIPooling", {}},
    {80, "Shape", {}},
    {82, "Size", {}},
    {83, "Slice", {1}},
    {84, "SliceTf", {1, 2}},
    {86, "SpaceToBatchND", {1, 2}},
    {87, "SpatialProduct", {}},
    {89, "Segment", {1}},
    {90, "Squeeze", {}},
    {91, "StridedSlice", {1, 2, 3}},
    {96, "TfQuantizedConv2D", {}},
    {98, "Tile", {1}},
    {99, "TopKV2", {1}},
    {100, "Transpose", {1}},
    {102, "Unpack", {}},
    {103, "Where", {0}},
    {104, "Moments", {}},
    {105, "RNNSequenceGRU", {}},
    {106, "BatchMatMul", {}},
    {107, "Unsqueeze", {}},
    {108, "CosineSimilarity", {2}},
    {109, "DepthToSpace", {}},
    {110, "SpaceToDepth", {}},
    {112, "Pooling3D", {}},
    {113, "Convolution3D", {}},
    {115, "GatherND", {}},
    {116, "DetectionPostProcess", {}},
    {117, "UnravelIndex", {}},
    {118, "ScatterNd", {2}},
    {119, "OneHot", {1}},
    {120, "BroadcastTo", {1}},
    {121, "Dilation2D", {}},
    {129, "ConvertTensor", {}},
    {130, "ArgMin", {}},
    {131, "LinSpace", {2}},
    {132, "RandomUniform", {0}},
    {133, "TensorArray", {0}},
    {134, "TensorArraySize", {}},
    {135, "TensorArrayRead", {1}},
    {136, "TensorArrayWrite", {1}},
    {137, "TensorArrayGather", {1}},
    {138, "TensorArrayScatter", {1}},
    {139, "TensorArraySplit", {2}},
    {140, "TensorArrayConcat", {}},
    {141, "LSTMBlockCell", {}},
    {143, "ROIAlign", {}},
    {144, "RandomNormal", {0}},
    {145, "TensorArrayInsert", {1}},
    {146, "TensorArrayErase", {1}},
    {256, "Plugin", {}},
    {257, "Select", {}},
    {260, "SetDiff1D", {0, 1}},
    {265, "Conv2DBackPropFilter", {}},
    {513, "ConvInt8", {}},
    {514, "Int8ToFloat", {}},
    {515, "DepthwiseConvInt8", {}},
    {516, "PoolInt8", {}},
    {517, "FloatToInt8", {}},
    {604, "GridSample", {}}};
  return all;
}

// Compares list and table in both directions: each row must find a rule with the same content
// inputs in its slot, and each filled slot must then have a row.
TEST(ShapeDriver, RegistrationsMatchTheRuleTable) {
  initShapeRules();
  const ShapeRuleTable* table = shapeRuleTable();
  ASSERT_EQ(registrations().size(), 103u);
  std::vector<bool> listed(kShapeRuleSlots, false);
  std::set<const ShapeRule*> objects;
  for (const Registration& r : registrations()) {
    SCOPED_TRACE(r.name);
    listed[r.type] = true;
    const ShapeRule* rule = table->slots[r.type];
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->contentInputs, r.content);
    objects.insert(rule);
  }
  EXPECT_EQ(objects.size(), 103u);  // one object per registration
  int filled = 0;
  for (int t = 0; t < kShapeRuleSlots; ++t) {
    if (table->slots[t] == nullptr) continue;
    ++filled;
    EXPECT_TRUE(listed[t]) << "unexpected rule for op type " << t;
  }
  // This also catches a type listed twice: 103 rows with one repeat would name only 102 slots.
  EXPECT_EQ(filled, 103);
}

TEST(ShapeDriver, EltwiseCopiesInputZeroAndCountsItsFolds) {
  initShapeRules();
  std::unique_ptr<Tensor> a(Tensor::createUnallocated({1, 5, 4, 3}, kFloat32, DIMENSION_NC4HW4));
  std::unique_ptr<Tensor> b(Tensor::createUnallocated({1, 5, 4, 3}, kFloat32, DIMENSION_NC4HW4));
  std::unique_ptr<Tensor> c(Tensor::createUnallocated({1, 5, 4, 3}, kFloat32, DIMENSION_NC4HW4));
  for (OpType type : {OpType_Eltwise, OpType_SpatialProduct}) {
    // Layout and type start out different from the inputs', so the checks below prove that both
    // are overwritten.
    Tensor out(4, DIMENSION_NHWC);
    out.type = kInt8;
    auto op = bareOp(type);
    ASSERT_TRUE(computeOpOutputShape(op.op(), {a.get(), b.get(), c.get()}, {&out}));
    EXPECT_EQ(out.shape(), (std::vector<int>{1, 5, 4, 3}));
    EXPECT_EQ(out.type, kFloat32);
    EXPECT_EQ(getTensorDescription(&out)->format, DataFormat_NC4HW4);
    // Channels 5 round up to 8 in NC4HW4: 96 elements, folded twice with
    // three inputs and once with two.
    EXPECT_NEAR(estimateOpFlops(op.op(), {a.get(), b.get(), c.get()}, {&out}), 2.0 * 96.0 / 1048576.0, 1e-9);
    EXPECT_NEAR(estimateOpFlops(op.op(), {a.get(), b.get()}, {&out}), 96.0 / 1048576.0, 1e-9);
  }
}

TEST(ShapeDriver, PluginIsRefusedWithItsMessages) {
  initShapeRules();
  auto op = bareOp(OpType_Plugin);
  std::unique_ptr<Tensor> in(Tensor::createUnallocated({2, 2}, kFloat32));
  Tensor out(2);
  const char* unsupported = "Plugin is not supported. Please recompile with `HNQ_WITH_PLUGIN` enabled.";
  log_clear();
  EXPECT_FALSE(computeOpOutputShape(op.op(), {in.get()}, {&out}));
  EXPECT_TRUE(log_contains("HNQJNI", unsupported));
  EXPECT_FALSE(log_contains("HNQJNI", "Check failed"));
  // Without this second clear, the message logged by the first call would satisfy the last check
  // of the test.
  log_clear();
  EXPECT_FALSE(computeOpOutputShape(op.op(), {}, {}));
  EXPECT_TRUE(log_contains("HNQJNI",
                           "Check failed: inputs.size() > 0 || outputs.size() > 0 ==> \"Plugin op should has inputs or "
                           "outputs, or both of them.\"\n"));
  EXPECT_TRUE(log_contains("HNQJNI", unsupported));
}

// Cast and the random generators take their type from the model's data-type
// numbers, all of them.
TEST(ShapeDriver, CastAndRandomKnowEveryDataType) {
  initShapeRules();
  const ElementType kInt16{0, 16, 1}, kUInt16{1, 16, 1}, kHalf{2, 16, 1};
  // Several numbers share a type: 3, 9, 10 and 13 all give int32, and 1 and 2 both give float32.
  // The numbers 7 and 8 have no entry.
  const std::vector<std::pair<int, ElementType>> cases = {
      {1, kFloat32}, {2, kFloat32}, {3, kInt32},  {4, kUInt8},   {5, kInt16},   {6, kInt8},
      {9, kInt32},   {10, kInt32},  {11, kInt8},  {12, kUInt8},  {13, kInt32},  {14, kHalf},
      {15, kInt16},  {16, kUInt16}, {17, kUInt16}};
  std::unique_ptr<Tensor> in(Tensor::createUnallocated({2, 3}, kFloat32));
  int32_t extents[2] = {4, 5};
  std::unique_ptr<Tensor> shape(Tensor::createHost({2}, kInt32, extents));
  for (const auto& [code, type] : cases) {
    SCOPED_TRACE(code);
    flatbuffers::FlatBufferBuilder fbb;
    // CreateCastParams runs as an argument, so its table is complete before CreateModelOp opens
    // the next one.
    fbb.Finish(CreateModelOp(fbb, 0, OpParams_CastParams, CreateCastParams(fbb, 0, code).Union(), 0, 0, OpType_Cast));
    Tensor out(2);
    ASSERT_TRUE(computeOpOutputShape(flatbuffers::GetRoot<ModelOp>(fbb.GetBufferPointer()), {in.get()}, {&out}));
    EXPECT_EQ(out.type, type);
    flatbuffers::FlatBufferBuilder rb;
    RandomParamsBuilder pb(rb);
    pb.add_dataType(code);
    auto params = pb.Finish();
    rb.Finish(CreateModelOp(rb, 0, OpParams_RandomParams, params.Union(), 0, 0, OpType_RandomUniform));
    Tensor random(2);
    ASSERT_TRUE(computeOpOutputShape(flatbuffers::GetRoot<ModelOp>(rb.GetBufferPointer()), {shape.get()}, {&random}));
    EXPECT_EQ(random.type, type);
    EXPECT_EQ(random.shape(), (std::vector<int>{4, 5}));
  }
  // An unknown number leaves the type and says so.
  flatbuffers::FlatBufferBuilder fbb;
  // The call still succeeds for the unlisted 7, so a caller learns of the unknown number from the
  // log and not from the return value.
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_CastParams, CreateCastParams(fbb, 0, 7).Union(), 0, 0, OpType_Cast));
  Tensor out(2);
  log_clear();
  ASSERT_TRUE(computeOpOutputShape(flatbuffers::GetRoot<ModelOp>(fbb.GetBufferPointer()), {in.get()}, {&out}));
  EXPECT_EQ(out.type, kFloat32);
  EXPECT_TRUE(log_contains("HNQJNI", "Unsupported data type!"));
}

}  // namespace
}  // namespace hnq::shape_driver_test
