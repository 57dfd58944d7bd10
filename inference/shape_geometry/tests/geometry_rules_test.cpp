// Geometry rule registry, the pass-through rule, the lowered-step makers and
// the linear slice makers.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "hnq_geometry/geometry.h"

namespace hnq {
namespace {

// A rule that only says who it is.
class MarkerRule : public GeometryRule {
 public:
  bool lower(const ModelOp*, const std::vector<Tensor*>&, const std::vector<Tensor*>&, GeometryContext&,
             LoweredOpList&) const override {
    return false;
  }
};

TEST(GeometryRegistry, LookupByMode) {
  // Op types 600..604 are not used by any registered rule of the engine.
  GeometryRule* fallback = findGeometryRule(600, GeometryMode::Basic);
  EXPECT_EQ(findGeometryRule(600, GeometryMode::WithLoops), fallback);
  EXPECT_EQ(findGeometryRule(600, GeometryMode::PassThrough), fallback);

  auto basic = std::make_shared<MarkerRule>();
  auto loops = std::make_shared<MarkerRule>();
  registerGeometryRule(basic, {601, 602}, 0);
  registerGeometryRule(loops, {602, 603}, 2);
  registerGeometryRule(std::make_shared<MarkerRule>(), {604}, 1);  // mode 1 stores nothing

  const struct {
    int type;
    GeometryMode mode;
    GeometryRule* expected;
  } cases[] = {
      {601, GeometryMode::Basic, basic.get()},      {601, GeometryMode::WithLoops, basic.get()},
      {601, GeometryMode::PassThrough, fallback},   {602, GeometryMode::Basic, basic.get()},
      {602, GeometryMode::WithLoops, loops.get()},  {603, GeometryMode::Basic, fallback},
      {603, GeometryMode::WithLoops, loops.get()},  {604, GeometryMode::Basic, fallback},
      {604, GeometryMode::WithLoops, fallback},     {605, GeometryMode::WithLoops, fallback},
      {-1, GeometryMode::Basic, fallback},          {601, GeometryMode(7), basic.get()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(findGeometryRule(c.type, c.mode), c.expected) << c.type << " mode " << int(c.mode);

  // A later registration of the same type and mode replaces the earlier one.
  auto later = std::make_shared<MarkerRule>();
  registerGeometryRule(later, {601}, 0);
  EXPECT_EQ(findGeometryRule(601, GeometryMode::Basic), later.get());
  EXPECT_EQ(findGeometryRule(602, GeometryMode::Basic), basic.get());
}

TEST(GeometryRegistry, PassThroughKeepsTheOpWhole) {
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_NONE, 0, 0, 0, OpType_ReLU));
  const ModelOp* op = flatbuffers::GetRoot<ModelOp>(fbb.GetBufferPointer());
  Tensor a, b, c;
  PassThroughRule rule;
  // The pass-through rule never touches the context; no context type exists yet to make one.
  alignas(16) unsigned char contextStorage[64] = {};
  GeometryContext* noContext = reinterpret_cast<GeometryContext*>(contextStorage);
  LoweredOpList list;
  EXPECT_FALSE(rule.relower(op, {&a}, {&b}, *noContext, list));
  ASSERT_TRUE(rule.lower(op, {&a, &c}, {&b}, *noContext, list));
  ASSERT_EQ(list.ops.size(), 1u);
  EXPECT_EQ(list.ops[0]->op, op);
  EXPECT_EQ(list.ops[0]->inputs, (std::vector<Tensor*>{&a, &c}));
  EXPECT_EQ(list.ops[0]->outputs, (std::vector<Tensor*>{&b}));
  EXPECT_EQ(list.ops[0]->opBytes, nullptr);
  EXPECT_EQ(list.ops[0]->refCount(), 1);
  EXPECT_TRUE(rule.relower(op, {&a, &c}, {&b}, *noContext, list));
  ASSERT_TRUE(rule.lower(op, {&a}, {&b}, *noContext, list));
  EXPECT_FALSE(rule.relower(op, {&a}, {&b}, *noContext, list));

  // clear drops the list's reference only.
  LoweredOp* kept = list.ops[0];
  kept->retain();
  list.tensors.push_back(std::make_shared<Tensor>());
  list.clear();
  EXPECT_TRUE(list.ops.empty());
  EXPECT_TRUE(list.tensors.empty());
  EXPECT_EQ(kept->refCount(), 1);
  kept->release();
}

bool verified(const LoweredOp* step) {
  flatbuffers::Verifier verifier(step->opBytes.get(), 1 << 16);
  return step->op->Verify(verifier);
}

TEST(GeometrySteps, MakersBuildTheStatedOps) {
  Tensor a, b, c, bias;
  // Op types and parameter types as numbers, independently of the generated enums.
  LoweredOp* add = makeBinaryOp(7, &a, &b, &c);
  ASSERT_TRUE(verified(add));
  EXPECT_EQ(int(add->op->type()), 7);
  EXPECT_EQ(int(add->op->paramsType()), 6);
  EXPECT_EQ(add->op->paramsAsBinaryOpParams()->opType(), 7);
  EXPECT_EQ(add->inputs, (std::vector<Tensor*>{&a, &b}));
  EXPECT_EQ(add->outputs, (std::vector<Tensor*>{&c}));
  EXPECT_EQ(add->refCount(), 1);

  LoweredOp* unary = makeUnaryOp(4, &a, &c);
  ASSERT_TRUE(verified(unary));
  EXPECT_EQ(int(unary->op->type()), 101);
  EXPECT_EQ(int(unary->op->paramsType()), 70);
  EXPECT_EQ(unary->op->paramsAsUnaryOpParams()->opType(), 4);
  EXPECT_EQ(unary->inputs.size(), 1u);

  LoweredOp* reduce = makeReduceOp(0, &a, &c);
  ASSERT_TRUE(verified(reduce));
  EXPECT_EQ(int(reduce->op->type()), 68);
  EXPECT_EQ(int(reduce->op->paramsType()), 50);
  const auto* rp = reduce->op->paramsAsReductionParams();
  EXPECT_EQ(rp->operation(), 0);
  ASSERT_NE(rp->dims(), nullptr);
  EXPECT_EQ(std::vector<int>(rp->dims()->begin(), rp->dims()->end()), std::vector<int>{1});
  EXPECT_TRUE(rp->keepDims());

  LoweredOp* mm = makeMatMulOp(&a, &b, &c, nullptr, true, false);
  LoweredOp* mmBias = makeMatMulOp(&a, &b, &c, &bias, false, true);
  for (LoweredOp* step : {mm, mmBias}) {
    ASSERT_TRUE(verified(step));
    EXPECT_EQ(int(step->op->type()), 39);
    EXPECT_EQ(int(step->op->paramsType()), 25);
  }
  EXPECT_TRUE(mm->op->paramsAsMatMulParams()->transposeA());
  EXPECT_FALSE(mm->op->paramsAsMatMulParams()->transposeB());
  EXPECT_EQ(mm->inputs, (std::vector<Tensor*>{&a, &b}));
  EXPECT_FALSE(mmBias->op->paramsAsMatMulParams()->transposeA());
  EXPECT_TRUE(mmBias->op->paramsAsMatMulParams()->transposeB());
  EXPECT_EQ(mmBias->inputs, (std::vector<Tensor*>{&a, &b, &bias}));

  // The op bytes outlive the step while someone shares them.
  std::shared_ptr<const uint8_t> bytes = add->opBytes;
  const ModelOp* op = add->op;
  for (LoweredOp* step : {add, unary, reduce, mm, mmBias}) step->release();
  EXPECT_EQ(flatbuffers::GetRoot<ModelOp>(bytes.get()), op);
  EXPECT_EQ(op->paramsAsBinaryOpParams()->opType(), 7);
}

TEST(GeometrySteps, LinearSlices) {
  Tensor origin, t;
  RasterSlice s = makeLinearSlice(&origin, 3, 10, 5);
  EXPECT_EQ(s.origin, &origin);
  EXPECT_EQ((std::vector<int>{s.size[0], s.size[1], s.size[2]}), (std::vector<int>{1, 1, 10}));
  EXPECT_EQ(s.src.offset, 3);
  EXPECT_EQ(s.dst.offset, 5);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.src.stride[i], 1);
    EXPECT_EQ(s.dst.stride[i], 1);
  }
  EXPECT_EQ(s.flag, 0);

  setLinearView(&t, &origin, 0, 4, 0);
  setLinearView(&t, &origin, 7, 2, 1);
  const TensorDescription* d = getTensorDescription(&t);
  EXPECT_EQ(d->memoryKind, MEMORY_VIRTUAL);
  ASSERT_EQ(d->regions.size(), 1u);
  EXPECT_EQ(d->regions[0].src.offset, 7);
  EXPECT_EQ(d->regions[0].size[2], 2);
  EXPECT_EQ(d->regions[0].dst.offset, 1);
}

}  // namespace
}  // namespace hnq
