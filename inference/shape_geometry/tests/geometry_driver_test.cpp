// The shape-and-lowering driver on the CPU back end, the rule registration
// table, and the BinaryOp and BroadcastTo rules.
#include <gtest/gtest.h>

#include <android/log.h>

#include <cmath>
#include <memory>
#include <vector>

#include "hnq_cpu/cpu_backend.h"
#include "hnq_geometry/geometry.h"
#include "hnq_shape/shape_rules.h"

namespace hnq::geometry_driver_test {
namespace {

// One op table in its own buffer.
struct OpBytes {
  // The builder keeps the finished bytes, and op() points into them. An OpBytes must therefore
  // outlive every unit or lowered step that holds its op pointer.
  flatbuffers::FlatBufferBuilder fbb;
  const ModelOp* op() const { return flatbuffers::GetRoot<ModelOp>(fbb.GetBufferPointer()); }
};

std::unique_ptr<OpBytes> binaryOp(int code, const char* name = nullptr) {
  auto b = std::make_unique<OpBytes>();
  // Without a name the offset is 0 and the field is absent from the table. The string and the
  // parameters are written before CreateModelOp because child objects cannot be built inside an
  // open table.
  auto n = name != nullptr ? b->fbb.CreateString(name) : 0;
  auto p = CreateBinaryOpParams(b->fbb, code);
  b->fbb.Finish(CreateModelOp(b->fbb, 0, OpParams_BinaryOpParams, p.Union(), n, 0, OpType_BinaryOp));
  return b;
}

std::unique_ptr<OpBytes> plainOp(OpType type, const char* name = "op") {
  auto b = std::make_unique<OpBytes>();
  auto n = b->fbb.CreateString(name);
  // No parameter table is attached, which is enough for the ReLU and BroadcastTo ops built here.
  b->fbb.Finish(CreateModelOp(b->fbb, 0, OpParams_NONE, 0, n, 0, type));
  return b;
}

std::unique_ptr<Tensor> tensor(std::vector<int> shape, DataFormat format = DataFormat_NCHW,
                               ElementType type = kFloat32) {
  // The tensor has a shape but no memory, so its host pointer stays null until something allocates
  // it. Tests pass an empty shape for outputs whose extents the driver has to fill in.
  std::unique_ptr<Tensor> t(Tensor::createUnallocated(shape, type, DIMENSION_NCHW));
  // The format is set separately from the dimension type, so a case can ask for the packed layout
  // while the extents are still given in n, c, h, w order.
  getTensorDescription(t.get())->format = format;
  return t;
}

struct CpuFixture : ::testing::Test {
  // Both suite names below are aliases of this one class. gtest runs this once for each suite, so
  // the registration calls must tolerate being repeated in one process.
  static void SetUpTestSuite() {
    registerCPUBackend();
    initShapeRules();
    initGeometryRules();
  }
  void SetUp() override {
    RuntimeRequest request;
    request.threadCount = 1;
    // The cast is unchecked and relies on factory 0 being the CPU one registered above.
    runtime.reset(static_cast<CPUBackendRuntime*>(findRuntimeFactory(0)->onCreate(request)));
    backend.reset(runtime->onCreateBackend(nullptr));
  }
  // The runtime is declared before the backend so that the backend, which it created, is released
  // first when the fixture is destroyed.
  std::unique_ptr<CPUBackendRuntime> runtime;
  std::shared_ptr<Backend> backend;
};

using BinaryRuleTest = CpuFixture;

TEST_F(BinaryRuleTest, SingleElementAndEqualShapesKeepTheOp) {
  auto op = binaryOp(0);
  GeometryRule* rule = findGeometryRule(OpType_BinaryOp, GeometryMode::WithLoops);
  auto one = tensor({1}), a = tensor({2, 3}), b = tensor({2, 3}), c = tensor({2, 3});
  GeometryContext ctx(backend, 0);
  // The first operand is either a single element or already of the output's shape. In both cases
  // the original op and tensors go through untouched and no view tensor is created.
  for (Tensor* first : {one.get(), a.get()}) {
    LoweredOpList list;
    ASSERT_TRUE(rule->lower(op->op(), {first, b.get()}, {c.get()}, ctx, list));
    ASSERT_EQ(list.ops.size(), 1u);
    EXPECT_EQ(list.ops[0]->op, op->op());
    EXPECT_EQ(list.ops[0]->inputs, (std::vector<Tensor*>{first, b.get()}));
    EXPECT_TRUE(list.tensors.empty());
  }
}

TEST_F(BinaryRuleTest, LoopFormOnTheCpu) {
  auto op = binaryOp(0, "add");
  GeometryRule* rule = findGeometryRule(OpType_BinaryOp, GeometryMode::WithLoops);
  // One operand broadcasts and the other has the output's shape. Together with float32, plain NCHW
  // and forward type 0 this selects the loop form; GeneralFormCases changes these conditions one
  // at a time.
  auto a = tensor({1, 3, 1, 1}), b = tensor({1, 3, 4, 5}), c = tensor({1, 3, 4, 5});
  GeometryContext ctx(backend, 0);
  LoweredOpList list;
  ASSERT_TRUE(rule->lower(op->op(), {a.get(), b.get()}, {c.get()}, ctx, list));
  ASSERT_EQ(list.ops.size(), 1u);
  const ModelOp* loopOp = list.ops[0]->op;
  ASSERT_EQ(loopOp->type(), OpType_While);
  EXPECT_STREQ(loopOp->name()->c_str(), "add");
  const LoopParams* loop = loopOp->paramsAsLoopParams();
  ASSERT_NE(loop, nullptr);
  // Three tensor slots: 0 and 1 are the inputs and 2 is the output. The command's indexes below
  // name the output slot first, then the two inputs, and its views follow the same order.
  EXPECT_EQ(loop->tensorNumber(), 3);
  EXPECT_EQ(loop->loopNumber(), 1);
  EXPECT_EQ(std::vector<int>(loop->inputIndexes()->begin(), loop->inputIndexes()->end()), (std::vector<int>{0, 1}));
  EXPECT_EQ(std::vector<int>(loop->outputIndexes()->begin(), loop->outputIndexes()->end()), (std::vector<int>{2}));
  ASSERT_EQ(loop->commands()->size(), 1u);
  const LoopCommand* cmd = loop->commands()->Get(0);
  auto vec = [](const flatbuffers::Vector<int32_t>* v) { return std::vector<int>(v->begin(), v->end()); };
  // The leading extent of 1 is dropped, leaving 3 x 4 x 5.
  EXPECT_EQ(vec(cmd->size()), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(vec(cmd->indexes()), (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(vec(cmd->steps()), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(vec(cmd->iterIndexes()), (std::vector<int>{-1, -1, -1}));
  // The broadcast operand has stride 0 along the axes it repeats on. At position (2, 1, 3) the
  // output and the full operand use element 2 x 20 + 1 x 5 + 3 = 48, while the broadcast one uses
  // element 2.
  const std::vector<int> strides[3] = {{20, 5, 1}, {1, 0, 0}, {20, 5, 1}};
  for (int v = 0; v < 3; ++v) {
    EXPECT_EQ(cmd->view()->Get(v)->offset(), 0);
    EXPECT_EQ(vec(cmd->view()->Get(v)->strides()), strides[v]) << v;
  }
  EXPECT_EQ(cmd->op()->type(), OpType_BinaryOp);
  EXPECT_EQ(cmd->op()->paramsAsBinaryOpParams()->opType(), 0);
  // relower never patches a loop step.
  EXPECT_FALSE(rule->relower(op->op(), {a.get(), b.get()}, {c.get()}, ctx, list));
}

TEST_F(BinaryRuleTest, GeneralFormCases) {
  auto op = binaryOp(2);
  GeometryRule* rule = findGeometryRule(OpType_BinaryOp, GeometryMode::WithLoops);
  // Each row breaks one condition of the loop form, and one is enough to get the general form: the
  // original op reading broadcast views.
  const struct {
    const char* what;
    DataFormat format;
    ElementType type;
    int forwardType;
    bool bothBroadcast;
  } cases[] = {
      {"packed", DataFormat_NC4HW4, kFloat32, 0, false},
      {"int32", DataFormat_NCHW, kInt32, 0, false},
      {"npu", DataFormat_NCHW, kFloat32, 8, false},
      {"both", DataFormat_NCHW, kFloat32, 0, true},
  };
  for (const auto& k : cases) {
    auto a = tensor({1, 3, 1, 1}, k.format, k.type);
    // In the last row [1, 3, 1, 1] and [1, 1, 4, 5] both have to grow to reach [1, 3, 4, 5], so
    // neither operand can be used as it is.
    auto b = tensor(k.bothBroadcast ? std::vector<int>{1, 1, 4, 5} : std::vector<int>{1, 3, 4, 5}, k.format, k.type);
    auto c = tensor({1, 3, 4, 5}, k.format, k.type);
    GeometryContext ctx(backend, k.forwardType);
    LoweredOpList list;
    ASSERT_TRUE(rule->lower(op->op(), {a.get(), b.get()}, {c.get()}, ctx, list)) << k.what;
    ASSERT_EQ(list.ops.size(), 1u) << k.what;
    EXPECT_EQ(list.ops[0]->op, op->op()) << k.what;
    // One view is made for each operand that differs from the output's shape. The second operand
    // usually matches and is then passed on directly, as checked below.
    ASSERT_EQ(list.tensors.size(), k.bothBroadcast ? 2u : 1u) << k.what;
    Tensor* viewA = list.ops[0]->inputs[0];
    EXPECT_EQ(viewA, list.tensors[0].get()) << k.what;
    EXPECT_EQ(viewA->shape(), c->shape()) << k.what;
    const TensorDescription* d = getTensorDescription(viewA);
    // A virtual tensor owns no data; its regions say which tensor the elements are read from.
    EXPECT_EQ(d->memoryKind, MEMORY_VIRTUAL) << k.what;
    ASSERT_FALSE(d->regions.empty());
    EXPECT_EQ(d->regions[0].origin, a.get()) << k.what;
    EXPECT_EQ(list.ops[0]->inputs[1], k.bothBroadcast ? list.tensors[1].get() : b.get()) << k.what;

    // A second resize keeps the plain step and reuses the view tensors.
    std::vector<Tensor*> before;
    // The addresses are recorded so that a freshly allocated view would be noticed after relower.
    for (auto& t : list.tensors) before.push_back(t.get());
    ASSERT_TRUE(rule->relower(op->op(), {a.get(), b.get()}, {c.get()}, ctx, list)) << k.what;
    ASSERT_EQ(list.tensors.size(), before.size());
    // Membership is tested and not position, so relower may hand the views back in another order.
    for (size_t i = 0; i < before.size(); ++i)
      EXPECT_TRUE(std::find(before.begin(), before.end(), list.tensors[i].get()) != before.end()) << k.what;
    EXPECT_EQ(getTensorDescription(list.ops[0]->inputs[0])->regions[0].origin, a.get()) << k.what;
  }
}

TEST_F(BinaryRuleTest, BroadcastToMakesAView) {
  auto op = plainOp(OpType_BroadcastTo);
  GeometryRule* rule = findGeometryRule(OpType_BroadcastTo, GeometryMode::WithLoops);
  // The shape tensor has no values here. Lowering still succeeds, because the output already
  // carries its final extents.
  auto in = tensor({3, 1}), shape = tensor({3}, DataFormat_NCHW, kInt32), out = tensor({2, 3, 4});
  GeometryContext ctx(backend, 0);
  LoweredOpList list;
  ASSERT_TRUE(rule->lower(op->op(), {in.get(), shape.get()}, {out.get()}, ctx, list));
  // No step is produced: the output itself becomes the view, with a region that reads the input.
  EXPECT_TRUE(list.ops.empty());
  const TensorDescription* d = getTensorDescription(out.get());
  EXPECT_EQ(d->memoryKind, MEMORY_VIRTUAL);
  ASSERT_EQ(d->regions.size(), 1u);
  EXPECT_EQ(d->regions[0].origin, in.get());
  // A consumer that reads the output gets a Raster step first.
  auto relu = plainOp(OpType_ReLU);
  auto reluOut = tensor({2, 3, 4});
  LoweredOpList src, dst;
  // The ReLU is lowered alone into src. Collecting into dst is what notices its virtual input and
  // puts the Raster step, which writes that tensor, in front of it.
  findGeometryRule(OpType_ReLU, GeometryMode::WithLoops)->lower(relu->op(), {out.get()}, {reluOut.get()}, ctx, src);
  collectLoweredOps(src, dst, ctx);
  ASSERT_EQ(dst.ops.size(), 2u);
  EXPECT_EQ(dst.ops[0]->op->type(), OpType_Raster);
  EXPECT_EQ(dst.ops[0]->outputs[0], out.get());
}

TEST(GeometryRegistration, RowsOfTheTable) {
  initGeometryRules();
  initGeometryRules();  // once only
  // ReLU has no rule of its own in the table, so its lookup gives the fallback the other lookups
  // are compared with.
  GeometryRule* fallback = findGeometryRule(OpType_ReLU, GeometryMode::Basic);
  for (GeometryMode mode : {GeometryMode::Basic, GeometryMode::WithLoops}) {
    EXPECT_NE(findGeometryRule(OpType_BinaryOp, mode), fallback);
    EXPECT_NE(findGeometryRule(OpType_BroadcastTo, mode), fallback);
    EXPECT_NE(findGeometryRule(OpType_BinaryOp, mode), findGeometryRule(OpType_BroadcastTo, mode));
  }
  // PassThrough ignores even a registered rule, whereas UnaryOp gets the fallback because it has
  // no row.
  EXPECT_EQ(findGeometryRule(OpType_BinaryOp, GeometryMode::PassThrough), fallback);
  EXPECT_EQ(findGeometryRule(OpType_UnaryOp, GeometryMode::WithLoops), fallback);
}

TEST(GeometryMakers, PoolOp) {
  flatbuffers::FlatBufferBuilder fbb;
  // Pairs are given as x, then y. The two values of each pair differ, so a swap of the axes would
  // fail the checks.
  fbb.Finish(makePoolOp(fbb, {3, 5}, {2, 1}, 1, 2, {1, 0}, true, 0));
  const ModelOp* op = flatbuffers::GetRoot<ModelOp>(fbb.GetBufferPointer());
  ASSERT_EQ(op->type(), OpType_Pooling);
  const PoolParams* p = op->paramsAsPoolParams();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kernelX(), 3);
  EXPECT_EQ(p->kernelY(), 5);
  EXPECT_EQ(p->strideX(), 2);
  EXPECT_EQ(p->strideY(), 1);
  EXPECT_EQ(p->type(), 1);
  EXPECT_EQ(p->padType(), 2);
  EXPECT_EQ(p->padX(), 1);
  EXPECT_EQ(p->padY(), 0);
  EXPECT_TRUE(p->isGlobal());
  // An accessor returns the default for an absent field, so CheckField is needed to tell that a
  // last argument of 0 stores nothing. The second op shows that 3 is stored.
  EXPECT_FALSE(reinterpret_cast<const flatbuffers::Table*>(p)->CheckField(PoolParams::VT_X28));
  flatbuffers::FlatBufferBuilder fbb2;
  fbb2.Finish(makePoolOp(fbb2, {1, 1}, {1, 1}, 0, 0, {0, 0}, false, 3));
  const PoolParams* p2 = flatbuffers::GetRoot<ModelOp>(fbb2.GetBufferPointer())->paramsAsPoolParams();
  EXPECT_TRUE(reinterpret_cast<const flatbuffers::Table*>(p2)->CheckField(PoolParams::VT_X28));
  EXPECT_EQ(p2->x28(), 3);
}

using DriverTest = CpuFixture;

// Two constant inputs, one BinaryOp over them and a ReLU after it: every
// unit is constant, so folding leaves nothing to run and the outputs hold
// their values in static memory, also where the add is a loop step (the
// one-sided broadcast of [1, 3] over [2, 3]).
TEST_F(DriverTest, ConstantNetIsFolded) {
  float av[6] = {1, -2, 3, -4, 5, -6}, bv[3] = {0.5f, 0.25f, -10};
  const struct {
    std::vector<int> bShape;
    int code;
  } cases[] = {{{1}, 0}, {{2, 3}, 0}, {{1, 3}, 0}};
  for (const auto& k : cases) {
    auto add = binaryOp(0, "add");
    auto relu = plainOp(OpType_ReLU, "relu");
    float bFull[6];
    // The three values are repeated on both rows, so [2, 3] holds the same numbers that [1, 3]
    // yields by broadcasting. The [1, 3] tensor takes the first three of them.
    for (int i = 0; i < 6; ++i) bFull[i] = bv[i % 3];
    std::unique_ptr<Tensor> a(Tensor::createHost({2, 3}, kFloat32, av));
    std::unique_ptr<Tensor> b(Tensor::createHost(k.bShape, kFloat32, k.bShape.size() == 2 ? bFull : bv));
    // The roles have to be set before markConstantOps, which derives each unit's kind from its
    // inputs.
    getTensorDescription(a.get())->role = ROLE_CONSTANT;
    getTensorDescription(b.get())->role = ROLE_CONSTANT;
    auto s = tensor({}), r = tensor({});
    std::vector<OpUnit> units(2);
    units[0].op = add->op();
    units[0].inputs = {a.get(), b.get()};
    units[0].outputs = {s.get()};
    units[1].op = relu->op();
    units[1].inputs = {s.get()};
    units[1].outputs = {r.get()};
    markConstantOps(units);
    ASSERT_EQ(units[0].kind, 1);
    // The test never marks s as constant, so this shows that constness passes from the add to the
    // unit that reads its result.
    ASSERT_EQ(units[1].kind, 1);
    GeometryContext ctx(backend, 0);
    ASSERT_EQ(runShapeAndGeometry(units, ctx, backend, GeometryMode::WithLoops), k.code);
    if (k.code != 0) continue;
    EXPECT_TRUE(units[0].execute.ops.empty());
    EXPECT_TRUE(units[1].execute.ops.empty());
    ASSERT_EQ(r->shape(), (std::vector<int>{2, 3}));
    ASSERT_NE(r->host, nullptr);
    for (int i = 0; i < 6; ++i) {
      // For shape [1] only 0.5 is added, so element 4 is 5 + 0.5 = 5.5. For the other two shapes
      // it is 5 + 0.25 = 5.25, and element 2 is 3 - 10 = -7, which the ReLU turns into 0. These
      // sums are exact in float, so plain equality is enough.
      const float bi = k.bShape.size() == 2 ? (k.bShape[0] == 2 ? bFull[i] : bv[i % 3]) : bv[0];
      EXPECT_EQ(r->data<float>()[i], std::max(0.0f, av[i] + bi)) << i;
    }
  }
}

TEST_F(DriverTest, EmptyOutputsAndPassThroughAndShapeFailure) {
  auto add = binaryOp(0, "add");
  auto relu = plainOp(OpType_ReLU, "relu");
  auto a = tensor({2, 0}), b = tensor({2, 0}), s = tensor({});
  auto x = tensor({2, 3}), y = tensor({2, 3}), z = tensor({});
  getTensorDescription(z.get())->role = ROLE_OUTPUT;
  std::vector<OpUnit> units(2);
  units[0].op = add->op();
  units[0].inputs = {a.get(), b.get()};
  units[0].outputs = {s.get()};
  units[1].op = relu->op();
  units[1].inputs = {x.get()};
  units[1].outputs = {z.get()};
  GeometryContext ctx(backend, 0);
  ASSERT_EQ(runShapeAndGeometry(units, ctx, backend, GeometryMode::PassThrough), 0);
  EXPECT_TRUE(units[0].execute.ops.empty());  // an extent of 0: no steps
  ASSERT_EQ(units[1].execute.ops.size(), 1u);
  EXPECT_EQ(units[1].execute.ops[0]->op, relu->op());
  // Incompatible shapes: 3, with the op's name.
  auto c = tensor({2, 3}), d = tensor({2, 4});
  // The same units and context are run again with new inputs, as in a resize. The ReLU unit is
  // unchanged, so the failure comes from the add.
  units[0].inputs = {c.get(), d.get()};
  EXPECT_EQ(runShapeAndGeometry(units, ctx, backend, GeometryMode::WithLoops), 3);
}

// A constant chain that reads a tensor nothing has written yet (only a
// damaged model orders its ops so) fails the fold instead of reading through
// a null pointer. (Found by the fuzz target.)
TEST_F(DriverTest, FoldingAnUnwrittenTensorFails) {
  auto relu = plainOp(OpType_ReLU, "relu");
  auto in = tensor({2, 3}), out = tensor({});
  getTensorDescription(in.get())->role = ROLE_CONSTANT;
  ASSERT_EQ(in->host, nullptr);
  std::vector<OpUnit> units(1);
  units[0].op = relu->op();
  units[0].inputs = {in.get()};
  units[0].outputs = {out.get()};
  markConstantOps(units);
  // The role alone makes the unit constant, even though its input has no memory. The missing data
  // is found later, when the fold tries to run the op.
  ASSERT_EQ(units[0].kind, 1);
  GeometryContext ctx(backend, 0);
  // The result is 2, distinct from the 3 that a failed shape step returns.
  EXPECT_EQ(runShapeAndGeometry(units, ctx, backend, GeometryMode::WithLoops), 2);
}

// An op whose output is its own input (only a damaged model has one) makes a
// cycle of views: the encode fails instead of recursing without end.
TEST_F(DriverTest, CycleOfViewsFails) {
  auto op = plainOp(OpType_BroadcastTo, "loop");
  auto relu = plainOp(OpType_ReLU, "relu");
  // The shape input holds real values here, because the driver works out the output's extents
  // before it lowers the op.
  int32_t shapeValues[2] = {2, 3};
  std::unique_ptr<Tensor> shape(Tensor::createHost({2}, kInt32, shapeValues));
  getTensorDescription(shape.get())->role = ROLE_CONSTANT;
  auto t = tensor({2, 3}), out = tensor({});
  std::vector<OpUnit> units(2);
  units[0].op = op->op();
  units[0].inputs = {t.get(), shape.get()};
  // The extents stay [2, 3], so the shape step has nothing to reject. The view's region then names
  // its own tensor as origin, and the ReLU's read of it leads into the cycle.
  units[0].outputs = {t.get()};
  units[1].op = relu->op();
  units[1].inputs = {t.get()};
  units[1].outputs = {out.get()};
  GeometryContext ctx(backend, 0);
  EXPECT_EQ(runShapeAndGeometry(units, ctx, backend, GeometryMode::WithLoops), 2);
}

// Raster slices count elements in 32 bits: a tensor with more elements than
// that (channels counted padded to four, as the packed layout stores them)
// fails the shape step instead of overflowing a slice's size. (Found by the
// fuzz target, through a packed-layout wrap of a huge pooling input.)
TEST_F(DriverTest, TensorsBeyondThirtyTwoBitAddressingFailTheShape) {
  // The element count has to be computed in more than 32 bits: 65536 x 65536 is 2^32, which would
  // wrap to 0 and look like an empty tensor. With one channel, 4 x 16384 x 32767 = 2^31 - 2^16
  // still fits after padding.
  struct Case {
    std::vector<int> shape;
    int code;
  } cases[] = {
      {{1, 4, 16384, 32767}, 0},   // 2^31 - 2^16 elements: still addressable
      {{1, 4, 16384, 32768}, 3},   // 2^31 elements
      {{1, 1, 16384, 32767}, 0},   // one channel, padded to four: just fits
      {{1, 1, 16384, 32768}, 3},   // a quarter of the limit, but padded over it
      {{65536, 65536}, 3},
  };
  auto relu = plainOp(OpType_ReLU, "relu");
  for (const Case& k : cases) {
    // The tensors are unallocated, so these huge shapes cost no memory.
    auto in = tensor(k.shape), out = tensor({});
    std::vector<OpUnit> units(1);
    units[0].op = relu->op();
    units[0].inputs = {in.get()};
    units[0].outputs = {out.get()};
    GeometryContext ctx(backend, 0);
    // PassThrough keeps the ReLU as it is, so the result depends on the size check and not on a
    // lowering rule.
    EXPECT_EQ(runShapeAndGeometry(units, ctx, backend, GeometryMode::PassThrough), k.code)
        << k.shape[0] << "x" << k.shape[1];
  }
}

}  // namespace
}  // namespace hnq::geometry_driver_test
