// Expression nodes, lazy computation, the run cache and the executors, against
// hand-worked counts and double-precision references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "hnq_express/builders.h"
#include "hnq_express/executor.h"
#include "hnq_model/object_form.h"

#include "express_test_util.h"

namespace hnq::express {
namespace {

using namespace test;

// ---- nodes and variables ----

TEST(ExprNodes, ElementCountRule) {
  struct Case {
    std::vector<int32_t> dims;
    int32_t layout;
    int32_t count;
  } cases[] = {
      {{2, 3, 5, 7}, LAYOUT_NC4HW4, 280}, {{2, 3, 5, 7}, LAYOUT_NCHW, 210}, {{2, 3, 5, 7}, LAYOUT_NHWC, 210},
      {{2, 0, 5}, LAYOUT_NCHW, 0},        {{}, LAYOUT_NC4HW4, 1},           {{1, -1, 8}, LAYOUT_NCHW, 0},
      {{3, 5}, LAYOUT_NC4HW4, 24},
  };
  for (const Case& c : cases) {
    VariableInfo info;
    info.dims = c.dims;
    info.layout = c.layout;
    info.syncSize();
    EXPECT_EQ(info.size, c.count) << c.dims.size() << " dims, layout " << c.layout;
  }
}

TEST(ExprNodes, CodeMappings) {
  EXPECT_EQ(layoutToFormat(LAYOUT_NHWC), DataFormat_NHWC);
  EXPECT_EQ(layoutToFormat(LAYOUT_NC4HW4), DataFormat_NC4HW4);
  EXPECT_EQ(layoutToFormat(LAYOUT_NCHW), DataFormat_NCHW);
  EXPECT_EQ(layoutToFormat(7), DataFormat_UNKNOWN);
  EXPECT_EQ(formatToLayout(DataFormat_NHWC4), LAYOUT_NCHW);
  const std::pair<int, ElementType> toType[] = {{3, kInt32}, {4, kUInt8}, {6, kInt8}, {9, kInt32},
                                                {1, kFloat32}, {5, kFloat32}, {2, kFloat32}, {12, kFloat32}};
  for (const auto& c : toType) EXPECT_EQ(dataTypeToElementType(c.first), c.second) << c.first;
  const std::pair<ElementType, int> toCode[] = {
      {ElementType(2, 16), 1}, {ElementType(0, 16), 0}, {ElementType(1, 32), 0}, {kUInt8, 4},
      {kInt8, 6},              {kInt32, 3},             {kFloat32, 1}};
  for (const auto& c : toCode) EXPECT_EQ(elementTypeToDataType(c.first), c.second) << int(c.first.bits);
}

TEST(ExprNodes, InputOpsBecomeInputNodes) {
  ModelOpObject in;
  in.type = OpType_Input;
  InputParamsObject p;
  p.dims = {-1, 3, 224, 224};
  p.format = DataFormat_NCHW;
  in.params.set(std::move(p));
  NodePtr n = ExprNode::createFromOp(in, {}, 1);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->op(), nullptr);
  EXPECT_EQ(n->kind(), INPUT_PLACEHOLDER);
  EXPECT_EQ(n->state()->outputInfos[0].dims, (std::vector<int32_t>{1, 3, 224, 224}));
  EXPECT_EQ(Variable::create(n)->readData(), nullptr);  // never written

  // Half-precision constant data widens to float: 1.0, -2.0, 0.5 as halves.
  ModelOpObject c;
  c.type = OpType_Const;
  TensorDataObject d;
  d.dims = {3};
  d.dataType = 19;
  d.uint8s = {0x00, 0x3C, 0x00, 0xC0, 0x00, 0x38};
  c.params.set(std::move(d));
  VarPtr v = Variable::create(ExprNode::createFromOp(c, {}, 1));
  EXPECT_EQ(readFloats(v), (std::vector<float>{1.0f, -2.0f, 0.5f}));

  // A trainable parameter without data stays a constant whose content is missing.
  ModelOpObject t;
  t.type = OpType_TrainableParam;
  TensorDataObject e;
  e.dims = {2};
  t.params.set(std::move(e));
  NodePtr tn = ExprNode::createFromOp(t, {}, 1);
  ASSERT_NE(tn, nullptr);
  EXPECT_EQ(tn->kind(), INPUT_CONSTANT);
  EXPECT_EQ(tn->state()->contentDirty, 1);

  // Wrong parameter kinds are refused.
  ModelOpObject bad;
  bad.type = OpType_Const;
  EXPECT_EQ(ExprNode::createFromOp(bad, {}, 1), nullptr);
}

TEST(ExprNodes, ConsumerSlotsAreReusedAndErased) {
  VarPtr x = exprPlaceholder({4}, LAYOUT_NCHW);
  VarPtr a = exprAbs(x);
  {
    VarPtr b = exprNegate(x);
    EXPECT_EQ(x->node()->consumerCount(), 2u);
  }
  // b's node is gone: the next link takes its slot instead of growing the list.
  VarPtr c = exprSquare(x);
  EXPECT_EQ(x->node()->consumerCount(), 2u);
  {
    VarPtr d = exprFloor(x);
    EXPECT_EQ(x->node()->consumerCount(), 3u);
  }
  int seen = 0;
  ExprNode::visitConsumers(x->node(), [&](const NodePtr&, int) {
    ++seen;
    return false;
  });
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(x->node()->consumerCount(), 2u);  // the expired slot was erased by the walk
}

TEST(ExprNodes, ReplaceRewiresAndInvalidatesDownstream) {
  VarPtr x = placeholderWith({3}, {1, -2, 3});
  VarPtr a = exprAbs(x);
  VarPtr b = exprNegate(a);
  EXPECT_EQ(readFloats(b), (std::vector<float>{-1, -2, -3}));
  ASSERT_NE(b->node()->state()->cache, nullptr);
  // Same output count: a's node takes the square's definition; b must
  // recompute (its cache link is dropped) and reads the new values.
  VarPtr handle = a;
  Variable::replace(handle, exprSquare(x));
  EXPECT_EQ(b->node()->state()->cache, nullptr);
  EXPECT_EQ(readFloats(b), (std::vector<float>{-1, -4, -9}));
  EXPECT_EQ(readFloats(a), (std::vector<float>{1, 4, 9}));
  // A null target takes the source handle; a null source releases the node.
  VarPtr empty;
  Variable::replace(empty, x);
  EXPECT_EQ(empty, x);
  VarPtr gone = exprFloor(x);
  Variable::replace(gone, nullptr);
  EXPECT_EQ(gone->node(), nullptr);
  EXPECT_EQ(gone->readData(), nullptr);
}

// ---- lazy computation, executor and run cache ----

TEST(ExprLazy, ReadsComputeOnDemandAndWritesInvalidate) {
  const std::vector<float> xs = wave(6, 2.0f, 0.3f);
  const float cv[3] = {0.5f, -1.5f, 2.0f};
  VarPtr x = placeholderWith({2, 3}, xs);
  VarPtr c = exprConst(cv, {3}, LAYOUT_NCHW);
  VarPtr y = (x + c) * x;
  VarPtr z = exprAbs(y - c);
  // Nothing is computed by building.
  EXPECT_EQ(z->node()->state()->cache, nullptr);

  auto reference = [&](const std::vector<float>& in) {
    std::vector<float> r;
    for (int i = 0; i < 6; ++i) {
      const double yv = (double(in[size_t(i)]) + cv[i % 3]) * in[size_t(i)];
      r.push_back(float(std::fabs(yv - cv[i % 3])));
    }
    return r;
  };
  std::vector<float> got = readFloats(z);
  std::vector<float> want = reference(xs);
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;

  std::shared_ptr<RunCache> cache = z->node()->state()->cache;
  ASSERT_NE(cache, nullptr);
  // Intermediate nodes ran inside z's cache: one cache, four units.
  EXPECT_EQ(cache->unitCount(), 4u);
  EXPECT_EQ(cache->resizeCount(), 1);
  EXPECT_EQ(cache->runCount(), 1);
  readFloats(z);
  EXPECT_EQ(cache->resizeCount(), 1);
  EXPECT_EQ(cache->runCount(), 1);

  // Writing the input reruns the cache without resizing it.
  const std::vector<float> xs2 = wave(6, 3.0f, 1.1f);
  std::memcpy(x->writeData(), xs2.data(), 24);
  EXPECT_TRUE(cache->contentDirty());
  got = readFloats(z);
  want = reference(xs2);
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;
  EXPECT_EQ(cache->resizeCount(), 1);
  EXPECT_EQ(cache->runCount(), 2);

  // Resizing to the same dims changes nothing; to new dims recomputes shapes.
  EXPECT_TRUE(x->resize({2, 3}));
  EXPECT_FALSE(cache->shapeDirty());
  EXPECT_TRUE(x->resize({4, 3}));
  EXPECT_TRUE(cache->shapeDirty());
  EXPECT_EQ(z->readData(), nullptr);  // resized placeholder has no content yet
  const std::vector<float> xs3 = wave(12, 1.0f, 0.2f);
  std::memcpy(x->writeData(), xs3.data(), 48);
  got = readFloats(z);
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(z->info()->dims, (std::vector<int32_t>{4, 3}));
  for (int i = 0; i < 12; ++i) {
    const double yv = (double(xs3[size_t(i)]) + cv[i % 3]) * xs3[size_t(i)];
    EXPECT_NEAR(got[size_t(i)], std::fabs(yv - cv[i % 3]), 1e-5) << i;
  }
  EXPECT_EQ(cache->resizeCount(), 2);
}

TEST(ExprLazy, ReadingComputesOnlyWhatTheVariableDependsOn) {
  VarPtr x = placeholderWith({4}, {1, -2, 3, -4});
  VarPtr a = exprAbs(x);
  VarPtr unrelated = exprExp(exprPlaceholder({4}, LAYOUT_NCHW));
  VarPtr b = exprSquare(a);
  VarPtr c = exprNegate(b);
  // Reading b builds one cache for abs and square only.
  EXPECT_EQ(readFloats(b), (std::vector<float>{1, 4, 9, 16}));
  std::shared_ptr<RunCache> bc = b->node()->state()->cache;
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(bc->unitCount(), 2u);
  EXPECT_EQ(bc->executionsCreated(), 2);
  EXPECT_EQ(a->node()->state()->cache, nullptr);  // computed inside b's cache
  EXPECT_EQ(unrelated->node()->state()->cache, nullptr);
  // Reading c reuses b's cache as an input: one more unit, b not rerun.
  EXPECT_EQ(readFloats(c), (std::vector<float>{-1, -4, -9, -16}));
  std::shared_ptr<RunCache> cc = c->node()->state()->cache;
  ASSERT_NE(cc, nullptr);
  EXPECT_NE(cc, bc);
  EXPECT_EQ(cc->unitCount(), 1u);
  EXPECT_EQ(bc->runCount(), 1);
  // A new input value reruns both caches once each on the next read of c.
  std::memcpy(x->writeData(), std::vector<float>{2, 2, 2, 2}.data(), 16);
  EXPECT_EQ(readFloats(c), std::vector<float>(4, -4.0f));
  EXPECT_EQ(bc->runCount(), 2);
  EXPECT_EQ(cc->runCount(), 2);
  EXPECT_EQ(bc->resizeCount(), 1);
  EXPECT_EQ(cc->resizeCount(), 1);
}

TEST(ExprLazy, FeedFreezeAndComputeAll) {
  VarPtr x = exprPlaceholder({3}, LAYOUT_NCHW);
  VarPtr y = exprSquare(x);
  EXPECT_EQ(y->readData(), nullptr);
  const float a[3] = {1, -2, 3};
  VarPtr src = exprConst(a, {3}, LAYOUT_NCHW);
  ASSERT_TRUE(x->feed(src));
  EXPECT_EQ(readFloats(y), (std::vector<float>{1, 4, 9}));
  EXPECT_FALSE(src->feed(x));  // a constant cannot be fed
  EXPECT_FALSE(y->resize({2}));

  // Freeze y as a constant: x no longer reaches y's consumers.
  VarPtr z = exprNegate(y);
  ASSERT_TRUE(y->freeze(INPUT_CONSTANT));
  const float b[3] = {5, 5, 5};
  std::memcpy(x->writeData(), b, 12);
  EXPECT_EQ(readFloats(z), (std::vector<float>{-1, -4, -9}));

  // computeAll detaches variables from their graph with their values.
  VarPtr p = placeholderWith({2}, {2.0f, 8.0f});
  VarPtr s = exprSqrt(p);
  VarPtr r = exprReciprocal(p);
  Variable::computeAll({s, r});
  EXPECT_EQ(s->node()->op(), nullptr);
  EXPECT_EQ(r->node()->op(), nullptr);
  std::vector<float> sv = readFloats(s), rv = readFloats(r);
  ASSERT_EQ(sv.size(), 2u);
  EXPECT_NEAR(sv[1], std::sqrt(8.0), 1e-6);
  EXPECT_NEAR(rv[0], 0.5, 1e-6);
}

// The reshape reads only the content of its shape input (input 1), for its
// shape; that input's producer, and the never-fed placeholder whose shape it
// gives, stay out of the reshape's run cache. Were they pulled in, the
// unfed placeholder would stop the run.
// An input's size counts every dimension it is given while its tensor holds
// at most kMaxTensorDimensions: a model's input of more dimensions left the
// tensor's storage short of the size a caller writes. Refused where inputs
// are made and resized; the most the tensor holds still works.
TEST(ExprNodes, InputsOfMoreDimensionsThanATensorHoldsAreRefused) {
  for (const size_t rank : {size_t(kMaxTensorDimensions), size_t(kMaxTensorDimensions) + 1, size_t(11)}) {
    SCOPED_TRACE(rank);
    const bool fits = rank <= size_t(kMaxTensorDimensions);
    std::vector<int32_t> dims(rank, 1);
    dims[1] = 3;
    dims[2] = 6;
    ModelOpObject in;
    in.type = OpType_Input;
    InputParamsObject p;
    p.dims = dims;
    p.format = DataFormat_NCHW;
    in.params.set(std::move(p));
    NodePtr n = ExprNode::createFromOp(in, {}, 1);
    EXPECT_EQ(n != nullptr, fits);
    VarPtr v = exprPlaceholder({1, 2}, LAYOUT_NCHW);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->resize(std::vector<int>(dims.begin(), dims.end())), fits);
    if (fits) {
      ASSERT_NE(n, nullptr);
      VarPtr w = Variable::create(n);
      auto* p = static_cast<float*>(w->writeData());
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(w->info()->size, 18);
      for (int i = 0; i < 18; ++i) p[i] = float(i);
      EXPECT_EQ(readFloats(w).back(), 17.0f);
    }
  }
}

TEST(ExprLazy, ShapeOnlyInputIsNotPulledIntoTheCache) {
  const std::vector<float> xs = wave(6, 1.0f, 0.0f);
  VarPtr x = placeholderWith({2, 3}, xs);
  VarPtr shapeSource = exprAbs(exprPlaceholder({3, 2}, LAYOUT_NCHW));  // never fed
  VarPtr shape = exprShape(shapeSource);
  VarPtr y = exprReshapeFromInput(x, shape);
  ASSERT_EQ(y->node()->inputs().size(), 2u);
  ASSERT_EQ(y->node()->inputs()[1], shape);
  VarPtr z = exprNegate(y);
  std::vector<float> got = readFloats(z);
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], -xs[i]) << i;
  EXPECT_EQ(z->info()->dims, (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(shapeSource->node()->state()->cache, nullptr);
  ASSERT_NE(z->node()->state()->cache, nullptr);
  EXPECT_NE(shape->node()->state()->cache, z->node()->state()->cache);
}

TEST(ExprRunCache, CodesForMissingInputsAndUnsupportedOps) {
  VarPtr x = exprPlaceholder({2, 2}, LAYOUT_NCHW);
  VarPtr y = exprExp(x);
  EXPECT_EQ(y->readData(), nullptr);
  ASSERT_NE(y->node()->state()->cache, nullptr);
  EXPECT_EQ(y->node()->state()->cache->run(), RUN_INPUT_NOT_READY);

  // A zero extent: no steps, the read succeeds with no elements.
  VarPtr e = exprPlaceholder({0, 3}, LAYOUT_NCHW);
  e->writeData();
  VarPtr ee = exprExp(e);
  ASSERT_NE(ee->info(), nullptr);
  EXPECT_EQ(ee->info()->size, 0);
  ee->readData();
  ASSERT_NE(ee->node()->state()->cache, nullptr);
  EXPECT_EQ(ee->node()->state()->cache->run(), RUN_OK);

  // A unary code without a kernel: no back end can create the execution.
  VarPtr u = exprUnaryOp(placeholderWith({2}, {1, 2}), 99);
  EXPECT_EQ(u->readData(), nullptr);
  ASSERT_NE(u->node()->state()->cache, nullptr);
  EXPECT_EQ(u->node()->state()->cache->run(), RUN_NO_EXECUTION);
  // The failure does not leave the cache looking ready.
  EXPECT_TRUE(u->node()->state()->cache->shapeDirty());
}

// ---- executor stack and executors ----

TEST(ExprExecutor, StackNamesAndThreadIsolation) {
  auto global = GraphExecutor::global();
  EXPECT_EQ(ExecutorStack::current(), global);
  auto four = GraphExecutor::create(0, nullptr, 4);
  ASSERT_NE(four, nullptr);
  EXPECT_EQ(four->runtimes().size(), 2u);  // (0,1) and (0,4)
  EXPECT_EQ(global->runtimes().size(), 1u);
  {
    ExecutorStackGuard outer("a", four);
    {
      ExecutorStackGuard inner("a", global);
      EXPECT_EQ(ExecutorStack::entryNames(), (std::vector<std::string>{"a/0", "a/1"}));
      EXPECT_EQ(ExecutorStack::current(), global);
    }
    EXPECT_EQ(ExecutorStack::current(), four);
    std::shared_ptr<GraphExecutor> other;
    std::thread([&] { other = ExecutorStack::current(); }).join();
    EXPECT_EQ(other, global);
  }
  EXPECT_EQ(ExecutorStack::current(), global);
  ExecutorStackGuard unnamed(four);
  EXPECT_EQ(ExecutorStack::entryNames(), (std::vector<std::string>{"scope/0"}));
}

TEST(ExprExecutor, ConfigureUnknownTypeFilesCpuUnderTheRequestedKey) {
  auto e = GraphExecutor::create(0, nullptr, 1);
  ASSERT_NE(e, nullptr);
  e->configure(77, nullptr, 2);
  EXPECT_EQ(e->current(), GraphExecutor::Key(77, 2));
  ASSERT_NE(e->runtimes()[GraphExecutor::Key(77, 2)], nullptr);
  EXPECT_EQ(GraphExecutor::create(77, nullptr, 1), nullptr);
  EXPECT_EQ(GraphExecutor::runtimeAvailability({0, 77}), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace hnq::express
