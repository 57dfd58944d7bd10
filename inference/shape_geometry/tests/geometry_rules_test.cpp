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
  // The registry tests compare rule addresses and never call this, so refusing without touching
  // the list is enough.
  bool lower(const ModelOp*, const std::vector<Tensor*>&, const std::vector<Tensor*>&, GeometryContext&,
             LoweredOpList&) const override {
    return false;
  }
};

// Walks the registry through three states: nothing registered for the test's types, one rule per
// type and mode, and a replaced entry. Nothing unregisters the markers afterwards, so the types
// must not be shared with other tests.
TEST(GeometryRegistry, LookupByMode) {
  // Op types 600..604 are not used by any registered rule of the engine.
  GeometryRule* fallback = findGeometryRule(600, GeometryMode::Basic);
  // One and the same object answers in all three modes, which makes it the baseline for every miss
  // in the table below.
  EXPECT_EQ(findGeometryRule(600, GeometryMode::WithLoops), fallback);
  EXPECT_EQ(findGeometryRule(600, GeometryMode::PassThrough), fallback);

  // The local shared pointers keep both markers alive while their addresses are compared; equal
  // behaviour makes the address the only way to tell them apart.
  auto basic = std::make_shared<MarkerRule>();
  auto loops = std::make_shared<MarkerRule>();
  // Type 602 is given to both rules under different modes, 601 only under 0 and 603 only under 2,
  // so each way of finding or missing an entry has a type of its own.
  registerGeometryRule(basic, {601, 602}, 0);
  registerGeometryRule(loops, {602, 603}, 2);
  registerGeometryRule(std::make_shared<MarkerRule>(), {604}, 1);  // mode 1 stores nothing

  // WithLoops looks for its own entry first and then for the Basic one: 602 gives loops, 601 gives
  // basic. The reverse does not hold, so 603 in Basic mode falls back. PassThrough ignores
  // registrations, the unlisted mode 7 acts like Basic, and the types 605 and -1 have no entry and
  // also fall back.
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
  // A failed EXPECT does not end the loop, so the type and mode are printed to tell the rows
  // apart.
  for (const auto& c : cases)
    EXPECT_EQ(findGeometryRule(c.type, c.mode), c.expected) << c.type << " mode " << int(c.mode);

  // A later registration of the same type and mode replaces the earlier one.
  auto later = std::make_shared<MarkerRule>();
  // Replacement is per type: basic was registered for 601 and 602 in one call, yet only 601
  // changes hands.
  registerGeometryRule(later, {601}, 0);
  EXPECT_EQ(findGeometryRule(601, GeometryMode::Basic), later.get());
  EXPECT_EQ(findGeometryRule(602, GeometryMode::Basic), basic.get());
}

TEST(GeometryRegistry, PassThroughKeepsTheOpWhole) {
  // The op is read in place from the builder's buffer, so the builder has to outlive every use of
  // op, including the steps that refer to it.
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_NONE, 0, 0, 0, OpType_ReLU));
  const ModelOp* op = flatbuffers::GetRoot<ModelOp>(fbb.GetBufferPointer());
  Tensor a, b, c;
  PassThroughRule rule;
  GeometryContext context(nullptr, 0);
  GeometryContext* noContext = &context;
  LoweredOpList list;
  // relower refreshes an existing step, and the list is still empty, so it reports false.
  EXPECT_FALSE(rule.relower(op, {&a}, {&b}, *noContext, list));
  ASSERT_TRUE(rule.lower(op, {&a, &c}, {&b}, *noContext, list));
  ASSERT_EQ(list.ops.size(), 1u);
  EXPECT_EQ(list.ops[0]->op, op);
  EXPECT_EQ(list.ops[0]->inputs, (std::vector<Tensor*>{&a, &c}));
  EXPECT_EQ(list.ops[0]->outputs, (std::vector<Tensor*>{&b}));
  // The step borrows the caller's op and owns no bytes, unlike the steps of the maker functions.
  // The caller must therefore keep the op's buffer alive.
  EXPECT_EQ(list.ops[0]->opBytes, nullptr);
  // This single reference belongs to the list.
  EXPECT_EQ(list.ops[0]->refCount(), 1);
  // With exactly one step in the list relower succeeds. The second lower below appends another,
  // and with two steps it refuses again.
  EXPECT_TRUE(rule.relower(op, {&a, &c}, {&b}, *noContext, list));
  ASSERT_TRUE(rule.lower(op, {&a}, {&b}, *noContext, list));
  EXPECT_FALSE(rule.relower(op, {&a}, {&b}, *noContext, list));

  // clear drops the list's reference only.
  LoweredOp* kept = list.ops[0];
  // The count goes from 1 to 2 here and back to 1 in clear, so the step can still be read after
  // the list has let go of it.
  kept->retain();
  list.tensors.push_back(std::make_shared<Tensor>());
  list.clear();
  EXPECT_TRUE(list.ops.empty());
  EXPECT_TRUE(list.tensors.empty());
  EXPECT_EQ(kept->refCount(), 1);
  // Gives back the reference taken by retain; kept must not be used after this.
  kept->release();
}

// Meant for steps that carry their own bytes. A step from PassThroughRule has a null opBytes and
// cannot be checked this way.
bool verified(const LoweredOp* step) {
  flatbuffers::Verifier verifier(step->opBytes.get(), 1 << 16);
  return step->op->Verify(verifier);
}

TEST(GeometrySteps, MakersBuildTheStatedOps) {
  Tensor a, b, c, bias;
  // Op types and parameter types as numbers, independently of the generated enums.
  LoweredOp* add = makeBinaryOp(7, &a, &b, &c);
  // Stops the test before any field is read from a malformed table.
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
  // The maker's first argument lands in the parameter table, while the op type stays that of the
  // unary op: 4 here against 101 above.
  EXPECT_EQ(unary->op->paramsAsUnaryOpParams()->opType(), 4);
  EXPECT_EQ(unary->inputs.size(), 1u);

  LoweredOp* reduce = makeReduceOp(0, &a, &c);
  ASSERT_TRUE(verified(reduce));
  EXPECT_EQ(int(reduce->op->type()), 68);
  EXPECT_EQ(int(reduce->op->paramsType()), 50);
  const auto* rp = reduce->op->paramsAsReductionParams();
  EXPECT_EQ(rp->operation(), 0);
  ASSERT_NE(rp->dims(), nullptr);
  // The caller passes only the operation and the tensors; the maker itself fixes the reduction to
  // axis 1 with the reduced dimension kept.
  EXPECT_EQ(std::vector<int>(rp->dims()->begin(), rp->dims()->end()), std::vector<int>{1});
  EXPECT_TRUE(rp->keepDims());

  // The two products use opposite transpose flags, so swapped flags would show. A null bias gives
  // two inputs, a real one is appended as the third.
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
  // op points into bytes. Once add is released, the shared pointer copied above is what keeps this
  // address readable.
  const ModelOp* op = add->op;
  // Each maker returned its step with one reference owned by the caller, which is given back here.
  for (LoweredOp* step : {add, unary, reduce, mm, mmBias}) step->release();
  EXPECT_EQ(flatbuffers::GetRoot<ModelOp>(bytes.get()), op);
  EXPECT_EQ(op->paramsAsBinaryOpParams()->opType(), 7);
}

TEST(GeometrySteps, LinearSlices) {
  Tensor origin, t;
  // The numbers are source offset, element count and destination offset: element i of the ten
  // moves from 3 + i to 5 + i.
  RasterSlice s = makeLinearSlice(&origin, 3, 10, 5);
  EXPECT_EQ(s.origin, &origin);
  // The count sits in the innermost size and the outer two are 1, so only the innermost stride has
  // an effect.
  EXPECT_EQ((std::vector<int>{s.size[0], s.size[1], s.size[2]}), (std::vector<int>{1, 1, 10}));
  EXPECT_EQ(s.src.offset, 3);
  EXPECT_EQ(s.dst.offset, 5);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.src.stride[i], 1);
    EXPECT_EQ(s.dst.stride[i], 1);
  }
  EXPECT_EQ(s.flag, 0);

  setLinearView(&t, &origin, 0, 4, 0);
  // The second call replaces the view set by the first. Were the slice appended instead, the
  // region count below would be 2.
  setLinearView(&t, &origin, 7, 2, 1);
  const TensorDescription* d = getTensorDescription(&t);
  EXPECT_EQ(d->memoryKind, MEMORY_VIRTUAL);
  ASSERT_EQ(d->regions.size(), 1u);
  EXPECT_EQ(d->regions[0].src.offset, 7);
  EXPECT_EQ(d->regions[0].size[2], 2);
  EXPECT_EQ(d->regions[0].dst.offset, 1);
}


// A back end that hands out empty handles, or refuses.
class FakeBackend : public Backend {
 public:
  FakeBackend() : Backend(ForwardType(0)) {}
  Execution* onCreateExecution(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const ModelOp*) override {
    return nullptr;
  }
  void onBeginExecute() override {}
  void onEndExecute() override {}
  BufferHandle* onAcquireBuffer(const Tensor*, StorageKind kind) override {
    // Only static storage is served, so a request for another kind fails just as a refusal does.
    if (refuse || kind != STORAGE_STATIC) return nullptr;
    // Refused requests return before this, so the counter holds successful acquisitions only.
    ++acquired;
    return new BufferHandle();
  }
  bool onReleaseAllBuffers() override { return true; }
  void onCopyBuffer(const Tensor*, const Tensor*) const override {}
  void* onGetTensorMemory(const Tensor*) override { return nullptr; }
  bool refuse = false;
  int acquired = 0;
};

TEST(GeometryContextTest, ConstantTensors) {
  auto backend = std::make_shared<FakeBackend>();
  GeometryContext ctx(backend, 3);
  // The type comes from the constructor argument; the fake back end itself was built with 0.
  EXPECT_EQ(ctx.forwardType(), 3);
  // Only the addresses matter as keys. Both variables hold 0, so a lookup by value could not tell
  // them apart.
  int key = 0, other = 0;
  // First sight of a key: empty result, entry made; constants made under it stay in the entry.
  EXPECT_TRUE(ctx.cachedConstTensors(&key).empty());
  auto t = ctx.makeConstTensor(&key, {2, 3}, kFloat32, DIMENSION_NCHW);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(getTensorDescription(t.get())->role, ROLE_CONSTANT);
  EXPECT_EQ(getTensorDescription(t.get())->backend, backend.get());
  EXPECT_EQ(t->shape(), (std::vector<int>{2, 3}));
  ASSERT_EQ(ctx.cachedConstTensors(&key).size(), 1u);
  EXPECT_EQ(ctx.cachedConstTensors(&key)[0], t);

  // Under a key without an entry the tensor is a temporary, released by clearTemporaries.
  auto temp = ctx.makeConstTensor(&other, {4}, kFloat32, DIMENSION_NCHW);
  ASSERT_NE(temp, nullptr);
  // One owner is the local variable, the other the context's list of temporaries.
  EXPECT_EQ(temp.use_count(), 2);
  ctx.clearTemporaries();
  EXPECT_EQ(temp.use_count(), 1);
  // Clearing the temporaries leaves the cache entry alone, so t still has two owners: this
  // variable and the entry of key.
  EXPECT_EQ(t.use_count(), 2);

  // When memory is refused the maker returns null and adds nothing to the entry, which keeps its
  // single tensor.
  backend->refuse = true;
  EXPECT_EQ(ctx.makeConstTensor(&key, {2}, kFloat32, DIMENSION_NCHW), nullptr);
  EXPECT_EQ(ctx.cachedConstTensors(&key).size(), 1u);
  Tensor own;
  EXPECT_FALSE(ctx.allocConstMemory(&own));
  // A failed allocation leaves the description without a back end, so the tensor does not pass for
  // an allocated one and the later retry starts from a clean state.
  EXPECT_EQ(getTensorDescription(&own)->backend, nullptr);
  backend->refuse = false;
  EXPECT_TRUE(ctx.allocConstMemory(&own));
  EXPECT_EQ(getTensorDescription(&own)->role, ROLE_CONSTANT);
  EXPECT_EQ(getTensorDescription(&own)->backend, backend.get());
  // The three are t, temp and own; the two refused requests are not counted.
  EXPECT_EQ(backend->acquired, 3);
}

TEST(GeometryContextTest, ChainsCollapseAndOriginsComeFirst) {
  GeometryContext ctx(nullptr, 0);
  std::unique_ptr<Tensor> a(Tensor::createUnallocated({32}, kFloat32)), b(Tensor::createUnallocated({16}, kFloat32)),
      c(Tensor::createUnallocated({8}, kFloat32)), d(Tensor::createUnallocated({8}, kFloat32)),
      e(Tensor::createUnallocated({4}, kFloat32));
  // b[k] = a[3 + k]; c[k] = b[2 + k]  =>  c[k] = a[5 + k].
  setLinearView(b.get(), a.get(), 3, 16, 0);
  setLinearView(c.get(), b.get(), 2, 8, 0);
  LoweredOpList list;
  ctx.materializeVirtual(c.get(), list);
  ASSERT_EQ(list.ops.size(), 1u);
  EXPECT_EQ(list.ops[0]->op->type(), OpType_Raster);
  // A Raster step names the same tensor as input and output: the real sources are the origins in
  // the regions of its description.
  EXPECT_EQ(list.ops[0]->inputs, (std::vector<Tensor*>{c.get()}));
  EXPECT_EQ(list.ops[0]->outputs, (std::vector<Tensor*>{c.get()}));
  const RasterSlice& s = getTensorDescription(c.get())->regions[0];
  EXPECT_EQ(s.origin, a.get());
  EXPECT_EQ(s.src.offset, 5);
  // Only c gets memory. Its slice now reads a directly, so b needs no step and stays virtual.
  EXPECT_EQ(getTensorDescription(c.get())->memoryKind, MEMORY_BACKEND);
  EXPECT_EQ(getTensorDescription(b.get())->memoryKind, MEMORY_VIRTUAL);
  // A second materialisation adds nothing.
  ctx.materializeVirtual(c.get(), list);
  EXPECT_EQ(list.ops.size(), 1u);

  // d has two slices, so e (a view of d) cannot read past it: d gets its own step first.
  auto* dd = getTensorDescription(d.get());
  dd->memoryKind = MEMORY_VIRTUAL;
  // d[0..3] comes from a[0..3] and d[4..7] from a[10..13]. e covers d[2..5], which is a[2], a[3],
  // a[10], a[11], and no single linear slice of a can express that.
  dd->regions = {makeLinearSlice(a.get(), 0, 4, 0), makeLinearSlice(a.get(), 10, 4, 4)};
  setLinearView(e.get(), d.get(), 2, 4, 0);
  ctx.materializeVirtual(e.get(), list);
  // The step of c is still first; d follows and then e, because e reads the memory that the step
  // of d fills.
  ASSERT_EQ(list.ops.size(), 3u);
  EXPECT_EQ(list.ops[1]->outputs[0], d.get());
  EXPECT_EQ(list.ops[2]->outputs[0], e.get());
  EXPECT_EQ(getTensorDescription(e.get())->regions[0].origin, d.get());

  // Recycled Raster steps are reused for the next tensors.
  ctx.recycleRasterOps(list);
  LoweredOp* last = list.ops[2];
  // The list holds one reference and the context's store of recycled steps the other. clear drops
  // the first, so the step survives for reuse.
  EXPECT_EQ(last->refCount(), 2);
  list.clear();
  EXPECT_EQ(last->refCount(), 1);
  setLinearView(b.get(), a.get(), 0, 16, 0);
  LoweredOpList next;
  ctx.appendRasterOp(b.get(), next);
  ASSERT_EQ(next.ops.size(), 1u);
  // Of the three recycled steps the last one comes back first.
  EXPECT_EQ(next.ops[0], last);
  // The step served e before, so its tensors have to be overwritten on reuse.
  EXPECT_EQ(next.ops[0]->inputs, (std::vector<Tensor*>{b.get()}));
}

TEST(GeometryContextTest, CollectMaterialisesOnlyContentInputs) {
  GeometryContext ctx(nullptr, 0);
  std::unique_ptr<Tensor> a(Tensor::createUnallocated({8}, kFloat32)), x(Tensor::createUnallocated({4}, kFloat32)),
      y(Tensor::createUnallocated({4}, kFloat32)), z(Tensor::createUnallocated({4}, kFloat32)),
      v(Tensor::createUnallocated({4}, kFloat32)), shape(Tensor::createUnallocated({1}, kInt32));
  // x and v are both virtual views of a; they differ only in the op that reads them. y is not
  // virtual and needs no step.
  setLinearView(x.get(), a.get(), 4, 4, 0);
  setLinearView(v.get(), a.get(), 0, 4, 0);
  LoweredOpList src;
  src.ops.push_back(makeBinaryOp(0, x.get(), y.get(), z.get()));
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_NONE, 0, 0, 0, OpType_Shape));
  src.ops.push_back(makeLoweredOp(fbb, {v.get()}, {shape.get()}));
  src.tensors.push_back(std::make_shared<Tensor>());
  LoweredOpList dst;
  collectLoweredOps(src, dst, ctx);
  // The extra step is the Raster of x, placed before the binary op that reads it.
  ASSERT_EQ(dst.ops.size(), 3u);
  EXPECT_EQ(dst.ops[0]->op->type(), OpType_Raster);
  EXPECT_EQ(dst.ops[0]->outputs[0], x.get());
  // Steps are shared and not copied: both lists hold the same pointer, which brings the count to
  // 2.
  EXPECT_EQ(dst.ops[1], src.ops[0]);
  EXPECT_EQ(dst.ops[2], src.ops[1]);
  EXPECT_EQ(src.ops[0]->refCount(), 2);
  // The shared tensors are handed on too, so dst keeps them alive without src.
  EXPECT_EQ(dst.tensors, src.tensors);
  // Shape reads only the shape of its input: v stays virtual.
  EXPECT_EQ(getTensorDescription(v.get())->memoryKind, MEMORY_VIRTUAL);
}

TEST(GeometryConstants, MarkConstantOps) {
  // u0 ReLU(in) -> a; u1 Shape(a) -> s; u2 ReLU(in2) -> r; u3 Squeeze(a, r) -> out (reads r's content);
  // u4 Const -> k; u5 BinaryOp(k, k2) -> sum; u6 Where (no parameters) reading s.
  std::vector<flatbuffers::DetachedBuffer> ops;
  for (OpType type : {OpType_ReLU, OpType_Shape, OpType_ReLU, OpType_Squeeze, OpType_Const, OpType_BinaryOp,
                      OpType_Where}) {
    // Each op has its own builder, and Release moves the finished bytes into ops. The units point
    // into those buffers, so ops must outlive units.
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(CreateModelOp(fbb, 0, OpParams_NONE, 0, 0, 0, type));
    ops.push_back(fbb.Release());
  }
  Tensor in, a, s, in2, r, out, k, k2, sum, w;
  getTensorDescription(&in)->role = ROLE_INPUT;
  getTensorDescription(&in2)->role = ROLE_INPUT;
  getTensorDescription(&k2)->role = ROLE_CONSTANT;
  // The rows follow the order of the type list above; row i supplies the tensors of unit i.
  const std::vector<std::pair<std::vector<Tensor*>, std::vector<Tensor*>>> io = {
      {{&in}, {&a}}, {{&a}, {&s}}, {{&in2}, {&r}}, {{&a, &r}, {&out}}, {{}, {&k}}, {{&k, &k2}, {&sum}}, {{&s}, {&w}}};
  std::vector<OpUnit> units(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    units[i].op = flatbuffers::GetRoot<ModelOp>(ops[i].data());
    units[i].inputs = io[i].first;
    units[i].outputs = io[i].second;
  }
  getTensorDescription(&k)->role = ROLE_CONSTANT;  // a Const op's output is constant from the start
  // u1 folds although a is not constant, since Shape needs only the shape. u3 needs the content of
  // r to settle its output shape, which pulls u2 in and makes in2 constant, but u3 itself stays at
  // 0 because a varies. u5 folds since k and k2 are both constant.
  markConstantOps(units);
  std::vector<int> kinds;
  for (const auto& u : units) kinds.push_back(u.kind);
  // u4 (Const) is pulled in by the repeat passes because its output is constant; u6 reads only
  // the constant s, so it folds too.
  EXPECT_EQ(kinds, (std::vector<int>{0, 1, 1, 0, 1, 1, 1}));
  // in2 began with ROLE_INPUT and ends constant, while in keeps out of it: being an input does not
  // protect a tensor whose content decides a shape.
  const struct {
    Tensor* t;
    bool constant;
  } roles[] = {{&in, false}, {&a, false}, {&s, true}, {&in2, true}, {&r, true},
               {&out, false}, {&sum, true}, {&w, true}};
  for (const auto& c : roles) EXPECT_EQ(getTensorDescription(c.t)->role == ROLE_CONSTANT, c.constant);
}

// One zero extent, as in 2 * 0 * 3 = 0 elements, makes an output empty. The empty tensor comes
// second, so a check of the first output alone would miss it.
TEST(GeometryConstants, EmptyOutput) {
  OpUnit unit;
  std::unique_ptr<Tensor> full(Tensor::createUnallocated({2, 3}, kFloat32)),
      empty(Tensor::createUnallocated({2, 0, 3}, kFloat32));
  unit.outputs = {full.get()};
  EXPECT_FALSE(hasEmptyOutput(unit));
  unit.outputs = {full.get(), empty.get()};
  EXPECT_TRUE(hasEmptyOutput(unit));
}

}  // namespace
}  // namespace hnq
