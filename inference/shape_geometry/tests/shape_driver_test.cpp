#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <cmath>
#include <memory>
#include <string>

#include "hnq_shape/shape_rules.h"

namespace hnq::shape_driver_test {
namespace {

using orvia::platform::log_clear;
using orvia::platform::log_contains;

struct OwnedOp {
  flatbuffers::DetachedBuffer buffer;
  const ModelOp* op() const { return flatbuffers::GetRoot<ModelOp>(buffer.data()); }
};

OwnedOp bareOp(OpType type, const char* name = "n") {
  flatbuffers::FlatBufferBuilder fbb;
  auto nm = fbb.CreateString(name);
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_NONE, 0, nm, 0, type));
  return OwnedOp{fbb.Release()};
}

TEST(ShapeDriver, DefaultCopiesInputZero) {
  initShapeRules();
  std::unique_ptr<Tensor> in(Tensor::createUnallocated({2, 3, 4}, kInt32, DIMENSION_NHWC));
  Tensor out(4, DIMENSION_NCHW);
  auto op = bareOp(OpType_ReLU);
  ASSERT_TRUE(computeOpOutputShape(op.op(), {in.get()}, {&out}));
  EXPECT_EQ(out.shape(), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(out.type, kInt32);
  EXPECT_EQ(getTensorDescription(&out)->format, DataFormat_NHWC);
  EXPECT_TRUE(computeOpOutputShape(op.op(), {in.get()}, {in.get()}));
  Tensor second(4);
  log_clear();
  EXPECT_FALSE(computeOpOutputShape(op.op(), {in.get()}, {&out, &second}));
  EXPECT_TRUE(log_contains("HNQJNI", "Can't compute size for 69, name=n\n"));
}

TEST(ShapeDriver, NegativeExtentsAndLoopsFail) {
  initShapeRules();
  std::unique_ptr<Tensor> in(Tensor::createUnallocated({2, -1}, kFloat32));
  Tensor out(4);
  auto relu = bareOp(OpType_ReLU);
  EXPECT_FALSE(computeOpOutputShape(relu.op(), {in.get()}, {&out}));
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
  int32_t entries[8] = {2, 3, 1, 1, 1, 1, 1, 1};
  float value = 1.0f;
  std::unique_ptr<Tensor> v(Tensor::createHost({1}, kFloat32, &value));
  struct Case {
    std::vector<int> dims;
    bool accepted;
  };
  for (const Case& c : {Case{{2000000000, 0}, false}, Case{{7}, false}, Case{{3, 0}, false}, Case{{2}, true}}) {
    std::unique_ptr<Tensor> shape(Tensor::createHost(c.dims, kInt32, entries));
    Tensor out(4);
    EXPECT_EQ(computeOpOutputShape(fill.op(), {shape.get(), v.get()}, {&out}), c.accepted) << c.dims[0];
    if (c.accepted) {
      EXPECT_EQ(out.shape(), (std::vector<int>{2, 3}));
    }
  }
}

TEST(ShapeDriver, LoopFlopsFromItsCommands) {
  flatbuffers::FlatBufferBuilder fbb;
  std::vector<flatbuffers::Offset<LoopCommand>> commands;
  for (auto s : {std::vector<int>{2, 3, 4}, std::vector<int>{1, 1024, 1024}}) {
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
  const ModelOp* op = flatbuffers::GetRoot<ModelOp>(fbb.GetBufferPointer());
  const double expected = 3.0 * (24.0 + 1048576.0) / 1048576.0;
  EXPECT_NEAR(estimateOpFlops(op, {}, {}), expected, expected * 1e-6);
  // Without a rule or a loop: the outputs' element counts x 2^-20.
  std::unique_ptr<Tensor> a(Tensor::createUnallocated({1024, 512}, kFloat32));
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

INSTANTIATE_TEST_SUITE_P(
    Shapes, Broadcast,
    ::testing::Values(BroadcastCase{{{2, 1, 4}, {3, 1}}, true, {2, 3, 4}},
                      BroadcastCase{{{2, 3}, {4, 3}}, false, {}},
                      BroadcastCase{{{2, 3}, {}}, true, {2, 3}},
                      BroadcastCase{{{5, 1, 1}, {1, 6, 1}, {7}}, true, {5, 6, 7}},
                      BroadcastCase{{{1}, {2, 2}}, true, {2, 2}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Broadcast, ErrorMessage) {
  std::unique_ptr<Tensor> a(Tensor::createUnallocated({2, 3}, kFloat32));
  std::unique_ptr<Tensor> b(Tensor::createUnallocated({4, 3}, kFloat32));
  Tensor out(4);
  log_clear();
  EXPECT_FALSE(broadcastShape(nullptr, {a.get(), b.get()}, {&out}));
  EXPECT_TRUE(log_contains("HNQJNI", "Broad cast error, dim1 = 4, dim2 = 2\n"));
}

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
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>&,
                          const std::vector<Tensor*>& outputs) const override {
    setShapeAndStrides(outputs[0], {7, 7});
    return true;
  }
};

TEST(ShapeDriver, InstalledRuleIsUsed) {
  initShapeRules();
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
  installShapeRule(shapeRuleTable(), original, OpType_ArgMin);
  EXPECT_EQ(shapeRuleTable()->slots[OpType_ArgMin], original);
  installShapeRule(shapeRuleTable(), &rule, 9999);  // ignored
}

}  // namespace
}  // namespace hnq::shape_driver_test
