// Modules: the base (parameters, cloning), the expression, NMS and empty
// kinds, pipelines from expression graphs, nets loaded as modules against
// sessions on the same model files, the partition of a net into a pipeline
// and the If and While modules. A static module's clone beside its source on
// another thread is in module_thread_test.cpp, a program of its own that the
// thread sanitizer stage also builds.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "hnq_express/builders.h"
#include "hnq_express/executor.h"
#include "hnq_express/module.h"
#include "hnq_express/object_form.h"
#include "hnq_interpreter/interpreter.h"
#include "orvia_test/tree_paths.h"

#include "express_test_util.h"

namespace hnq::express {
namespace {

using namespace test;

std::vector<uint8_t> moduleModel(const char* name) {
  return readFile(orvia_test::buildPath(HNQ_MODULE_MODEL_DIR) + "/" + name);
}

// A session's output of a one-input model; packed outputs come back in NCHW
// order, as valuesOf gives them.
std::vector<float> sessionValues(const std::vector<uint8_t>& model, const std::string& input,
                                 const std::vector<float>& in, const std::string& output, int threads,
                                 const std::vector<int>& shape = {}, bool resizeAtCreate = false) {
  std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(model.data(), model.size()));
  if (net == nullptr) return {};
  SessionConfig config;
  config.threadCount = threads;
  // Resized once, at the input's shape (executions are chosen for it), as a
  // module that defers resizing does; a module that copies its inputs in
  // resizes at load, at the model's own shape, as a session does by default.
  if (!resizeAtCreate) net->setSessionMode(SESSION_RESIZE_ON_DEMAND);
  Session* s = net->createSession(config);
  Tensor* x = s != nullptr ? net->sessionInput(s, input.c_str()) : nullptr;
  if (x == nullptr) return {};
  if (!shape.empty()) net->setTensorShape(x, shape);
  net->resizeSession(s);
  std::vector<float> storage(in);
  std::unique_ptr<Tensor> host(Tensor::createHost(x->shape(), kFloat32, storage.data(), DIMENSION_NCHW));
  x->copyFromHost(host.get());
  if (net->runSession(s) != NO_ERROR) return {};
  Tensor* y = net->sessionOutput(s, output.c_str());
  if (y == nullptr) return {};
  std::vector<float> out(size_t(y->elementCount()));
  const int type = dimensionTypeOf(y) == DIMENSION_NC4HW4 ? DIMENSION_NCHW : dimensionTypeOf(y);
  std::unique_ptr<Tensor> back(Tensor::createHost(y->shape(), kFloat32, out.data(), DimensionType(type)));
  y->copyToHost(back.get());
  return out;
}

// ---- module base ----

class Holder : public Module {
 public:
  VarList evaluate(const VarList& inputs) override { return inputs; }
};

TEST(ModuleBase, ParametersListOwnThenChildrenAndRefuseBadIndexes) {
  auto p = [](float v) { return exprConst(&v, {1}, LAYOUT_NCHW); };
  Holder root;
  EXPECT_EQ(root.addParameter(p(1)), 0);
  EXPECT_EQ(root.addParameter(p(2)), 1);
  auto a = std::make_shared<Holder>(), b = std::make_shared<Holder>();
  a->addParameter(p(3));
  b->addParameter(p(4));
  root.registerModel({a, b});
  std::vector<float> order;
  for (const VarPtr& v : root.parameters()) order.push_back(readFloats(v)[0]);
  EXPECT_EQ(order, (std::vector<float>{1, 2, 3, 4}));
  const VarPtr kept = root.parameters()[0];
  root.setParameter(p(9), -1);
  root.setParameter(p(9), 2);
  EXPECT_EQ(root.parameters()[0], kept);
  EXPECT_EQ(root.parameters().size(), 4u);
  // Empty or one too many: refused, nothing replaced.
  EXPECT_FALSE(root.loadParameters({}));
  EXPECT_FALSE(root.loadParameters({p(5), p(6), p(7), p(8), p(9)}));
  EXPECT_EQ(readFloats(root.parameters()[0])[0], 1.0f);
  EXPECT_TRUE(root.loadParameters({p(5), p(6), p(7), p(8)}));
  EXPECT_EQ(readFloats(root.parameters()[3])[0], 8.0f);
  root.setIsTraining(false);
  EXPECT_FALSE(a->isTraining());
  EmptyModule empty({p(1), p(2), p(3)});
  EXPECT_EQ(empty.parameters().size(), 3u);
  EXPECT_TRUE(empty.evaluate({p(1)}).empty());
  EXPECT_EQ(empty.forward(p(1)), nullptr);
}

TEST(ModuleBase, ExprModuleFillsOpenSlotsAndItsCloneKeepsSharing) {
  const std::vector<float> bv{10, 20, 30};
  VarPtr a = exprPlaceholder({3}, LAYOUT_NCHW);
  VarPtr b = exprConst(bv.data(), {3}, LAYOUT_NCHW);
  VarPtr c = a + b;
  ExprModule m(c->node());
  ASSERT_EQ(m.inputs().size(), 2u);
  EXPECT_EQ(m.inputs()[0], nullptr);
  EXPECT_EQ(m.inputs()[1], b);
  EXPECT_EQ(m.inputSlotIndexes(), (std::vector<int32_t>{0}));
  EXPECT_EQ(m.type(), "BinaryOp");
  EXPECT_EQ(readFloats(m.forward(placeholderWith({3}, {1, 2, 3}))), (std::vector<float>{11, 22, 33}));

  // A trainable value used twice in the graph and held as a parameter is
  // cloned once: the clone's parameter is its graph's input.
  const float w = 3.0f;
  VarPtr t = exprTrainable(&w, {1}, LAYOUT_NCHW);
  VarPtr d = exprMultiply(t, t);
  ExprModule holder(d->node());
  ASSERT_EQ(holder.parameters().size(), 2u);
  std::unique_ptr<Module> clone(holder.clone());
  ASSERT_NE(clone, nullptr);
  const VarList cp = clone->parameters();
  ASSERT_EQ(cp.size(), 2u);
  EXPECT_EQ(cp[0], cp[1]);
  EXPECT_NE(cp[0], t);
  const VarList out = clone->evaluate({});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->node()->inputs()[0], cp[0]);
  EXPECT_EQ(readFloats(out[0]), (std::vector<float>{9}));
}

// A clone's constants read the source's memory in place: they must stay
// readable when the source module and its graph are gone first (the address
// sanitizer stage sees a read of freed memory otherwise).
TEST(ModuleBase, CloneOutlivesItsSourceGraph) {
  std::vector<float> bv(64);
  for (size_t i = 0; i < bv.size(); ++i) bv[i] = float(i) * 0.5f - 7.0f;
  std::unique_ptr<Module> clone;
  const void* sourceMemory = nullptr;
  {
    VarPtr a = exprPlaceholder({64}, LAYOUT_NCHW);
    VarPtr b = exprConst(bv.data(), {64}, LAYOUT_NCHW);
    sourceMemory = b->readData();
    auto source = std::make_unique<ExprModule>((a + b)->node());
    clone.reset(source->clone());
    ASSERT_NE(clone, nullptr);
    // Read in place, not copied.
    const VarPtr& cloned = static_cast<ExprModule*>(clone.get())->inputs()[1];
    ASSERT_NE(cloned, nullptr);
    EXPECT_EQ(cloned->readData(), sourceMemory);
  }
  std::vector<float> x(64), want(64);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = float(i);
    want[i] = x[i] + bv[i];
  }
  EXPECT_EQ(readFloats(clone->forward(placeholderWith({64}, x))), want);
}

// ---- NMS ----

struct NmsCase {
  const char* name;
  std::vector<int32_t> scoreDims;
  std::vector<float> scores;
  int32_t limit;
  std::vector<float> thresholds;  // IoU, then score
  std::vector<int32_t> wantDims;
  std::vector<int32_t> want;
};

TEST(NMSModule, SelectsByScoreAndOverlap) {
  // Box 1 lies inside box 0 with IoU 0.7; boxes 2 and 3 overlap nothing;
  // box 4 has no width.
  const std::vector<float> boxes{0, 0, 1, 1, 0, 0, 1, 0.7f, 2, 2, 3, 3, 4, 4, 5, 5, 0, 0, 0, 1};
  const std::vector<NmsCase> cases{
      {"worked", {1, 1, 5}, {0.9f, 0.8f, 0.7f, 0.6f, 0.1f}, 10, {0.5f}, {4, 3}, {0, 0, 0, 0, 0, 2, 0, 0, 3, 0, 0, 4}},
      {"one_dimensional", {5}, {0.9f, 0.8f, 0.7f, 0.6f, 0.1f}, 10, {0.5f}, {4}, {0, 2, 3, 4}},
      {"limit_zero", {1, 1, 5}, {0.9f, 0.8f, 0.7f, 0.6f, 0.1f}, 0, {0.5f}, {0, 3}, {}},
      {"limit_two", {5}, {0.9f, 0.8f, 0.7f, 0.6f, 0.1f}, 2, {0.5f}, {2}, {0, 2}},
      {"loose_overlap_kept", {5}, {0.9f, 0.8f, 0.7f, 0.6f, 0.1f}, -1, {0.75f}, {5}, {0, 1, 2, 3, 4}},
      {"score_equal_threshold_out", {5}, {0.9f, 0.8f, 0.7f, 0.6f, 0.1f}, 10, {0.5f, 0.7f}, {1}, {0}},
      {"any_overlap_suppresses", {5}, {0.9f, 0.8f, 0.7f, 0.6f, 0.1f}, 10, {}, {4}, {0, 2, 3, 4}},
  };
  for (const NmsCase& c : cases) {
    SCOPED_TRACE(c.name);
    VarList in{placeholderWith({5, 4}, boxes), placeholderWith(c.scoreDims, c.scores), intScalar(c.limit)};
    for (float t : c.thresholds) in.push_back(exprConst(&t, {}, LAYOUT_NCHW));
    NMSModule m;
    const VarList out = m.evaluate(in);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_NE(out[0]->info(), nullptr);
    EXPECT_EQ(out[0]->info()->dims, c.wantDims);
    // score_equal_threshold_out: 0.7 is not above 0.7, and box 1 falls to
    // its overlap with box 0.
    if (!c.want.empty()) {
      EXPECT_EQ(intValues(out[0]), c.want);
    }
  }
}

// ---- pipeline from an expression graph ----

TEST(PipelineModule, OneStepPerNodeOverSlots) {
  VarPtr a = exprPlaceholder({2}, LAYOUT_NCHW), b = exprPlaceholder({2}, LAYOUT_NCHW);
  VarPtr y = a + b;
  std::unique_ptr<PipelineModule> p(PipelineModule::extract({a, b}, {y}));
  EXPECT_EQ(p->inputSlots, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(p->outputSlots, (std::vector<int32_t>{2}));
  EXPECT_EQ(p->stackSize, 3);
  ASSERT_EQ(p->steps.size(), 1u);
  EXPECT_EQ(p->steps[0].inputSlots, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(p->steps[0].outputSlots, (std::vector<int32_t>{2}));
  EXPECT_EQ(p->countInputUses({0, 1, 2}), (std::vector<int32_t>{1, 1, 0}));
  EXPECT_EQ(p->type(), "_pipeline_module__");

  // A constant becomes a step of its own; an output that is an input is read
  // from the input's slot.
  const std::vector<float> k{1, -1};
  VarPtr z = exprMultiply(y, exprConst(k.data(), {2}, LAYOUT_NCHW)) + a;
  std::unique_ptr<PipelineModule> q(PipelineModule::extract({a, b}, {z, a}));
  EXPECT_EQ(q->steps.size(), 4u);  // add, constant, multiply, add
  EXPECT_EQ(q->outputSlots[1], q->inputSlots[0]);
  EXPECT_EQ(q->countInputUses({q->inputSlots[0]}), (std::vector<int32_t>{2}));
  const VarList out = q->evaluate({placeholderWith({2}, {1, 2}), placeholderWith({2}, {10, 20})});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(readFloats(out[0]), (std::vector<float>{12, -20}));  // (a + b) * k + a
  EXPECT_EQ(readFloats(out[1]), (std::vector<float>{1, 2}));
  EXPECT_TRUE(q->evaluate({placeholderWith({2}, {1, 2})}).empty());  // short input list
  std::unique_ptr<Module> clone(q->clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(readFloats(clone->evaluate({placeholderWith({2}, {3, 4}), placeholderWith({2}, {5, 6})})[0]),
            (std::vector<float>{11, -6}));
}

// ---- nets as modules against sessions ----

struct NetCase {
  std::string path;
  std::string input;                 // empty: the session's only input
  std::vector<std::string> outputs;  // empty: every output of the session
  std::vector<int32_t> dims;         // empty: the model's input shape
};

// Runs the model's session and the module loaded from the same file on the
// same input; every output must agree to the last bit.
void expectModuleMatchesSession(NetCase c, int threads, const ModuleLoadConfig* config) {
  const std::vector<uint8_t> model = readFile(c.path);
  ASSERT_FALSE(model.empty()) << c.path;
  if (c.input.empty() || c.outputs.empty()) {
    std::unique_ptr<ModelInterpreter> it(ModelInterpreter::loadFromBuffer(model.data(), model.size()));
    ASSERT_NE(it, nullptr);
    Session* s = it->createSession(SessionConfig());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(it->sessionInputs(s).size(), 1u) << c.path;
    if (c.input.empty()) c.input = it->sessionInputs(s).begin()->first;
    if (c.outputs.empty())
      for (const auto& o : it->sessionOutputs(s)) c.outputs.push_back(o.first);
  }
  auto executor = GraphExecutor::create(0, nullptr, threads);
  ExecutorStackGuard guard(executor);
  std::unique_ptr<Module> net(loadModule({c.input}, c.outputs, model.data(), model.size(), config));
  ASSERT_NE(net, nullptr) << c.path;
  const NetInfo* info = net->getInfo();
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->inputInfos.size(), 1u);
  const std::vector<int32_t> dims = c.dims.empty() ? info->inputInfos[0].dims : c.dims;
  int32_t count = 1;
  for (int32_t d : dims) count *= d;
  const std::vector<float> in = wave(count, 1.3f, 0.4f);
  std::vector<std::vector<float>> session;
  for (const std::string& name : c.outputs) {
    session.push_back(sessionValues(model, c.input, in, name, threads, std::vector<int>(dims.begin(), dims.end()),
                                    config != nullptr && !config->shapesMayChange));
    ASSERT_FALSE(session.back().empty()) << name;
  }
  // Twice: the second run reuses the module's session.
  for (int round = 0; round < 2; ++round) {
    const VarList out = net->evaluate({floatInput(dims, info->inputInfos[0].layout, in)});
    ASSERT_EQ(out.size(), c.outputs.size()) << c.path;
    for (size_t k = 0; k < c.outputs.size(); ++k) {
      const std::vector<float> got = valuesOf(out[k]);
      ASSERT_EQ(got.size(), session[k].size()) << c.outputs[k];
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], session[k][i]) << c.outputs[k] << " " << i;
    }
  }
}

TEST(NetModule, LoadedNetsGiveTheSessionsOutputs) {
  const std::string sr = orvia_test::sourcePath(HNQ_SR_TRAINED_DIR);
  const std::string fx = orvia_test::buildPath(HNQ_FIXTURE_MODEL_DIR);
  const std::vector<NetCase> cases{
      // The SR networks on a smaller picture than their own 50 x 50.
      {sr + "/main_c1.hnq", "inmap", {"outmap"}, {1, 1, 12, 10}},
      {sr + "/kernel_c1.hnq", "inmap", {"kernel"}, {1, 1, 12, 12}},
      {fx + "/chain.hnq", "", {}, {}},
      {fx + "/activations.hnq", "", {}, {}},
      {fx + "/pooling.hnq", "", {}, {}},
      {fx + "/reduction.hnq", "", {}, {}},
      {fx + "/unary.hnq", "", {}, {}},
      {fx + "/packed_layout.hnq", "", {}, {}},
  };
  const std::pair<int, bool> runs[] = {{1, true}, {4, true}, {4, false}};  // threads, deferred binding
  for (const NetCase& c : cases)
    for (const auto& run : runs) {
      const int threads = run.first;
      const bool shapesMayChange = run.second;
      ModuleLoadConfig config;
      config.shapesMayChange = shapesMayChange;
      SCOPED_TRACE(c.path + " threads " + std::to_string(threads) + (shapesMayChange ? " deferred" : " copied"));
      expectModuleMatchesSession(c, threads, &config);
    }
}

TEST(NetModule, FindsNamesAndDescribesInputs) {
  // Input ops write tensors 3 and 1; tensors 4 and 5 are written and never
  // read; tensor 2 is written and read.
  ModelGraphObject g;
  g.tensorName = {"k", "b", "t", "a", "y", "z"};
  auto add = [&](OpType type, std::vector<int32_t> in, std::vector<int32_t> out) -> ModelOpObject& {
    auto op = std::make_unique<ModelOpObject>();
    op->type = type;
    op->inputIndexes = in;
    op->outputIndexes = out;
    g.oplist.push_back(std::move(op));
    return *g.oplist.back();
  };
  InputParamsObject pa;
  pa.dims = {1, 2};
  pa.format = DataFormat_NHWC;
  add(OpType_Input, {}, {3}).params.set(std::move(pa));
  InputParamsObject pb;
  pb.dims = {4};
  pb.format = DataFormat_NCHW;
  pb.dataType = 3;
  add(OpType_Input, {}, {1}).params.set(std::move(pb));
  UnaryOpParamsObject abs;
  add(OpType_UnaryOp, {3}, {2}).params.set(abs);
  add(OpType_UnaryOp, {2}, {4}).params.set(abs);
  add(OpType_UnaryOp, {1}, {5}).params.set(abs);
  g.reservedB = 2;
  flatbuffers::FlatBufferBuilder builder(1024);
  builder.Finish(packModelGraph(builder, g, nullptr));
  std::unique_ptr<Module> m(loadModule({}, {}, builder.GetBufferPointer(), builder.GetSize()));
  ASSERT_NE(m, nullptr);
  const NetInfo* info = m->getInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->defaultLayout, LAYOUT_NHWC);
  ASSERT_EQ(info->inputInfos.size(), 2u);
  // Inputs in tensor order: b (1) then a (3).
  EXPECT_EQ(info->inputInfos[0].dims, (std::vector<int32_t>{4}));
  EXPECT_EQ(info->inputInfos[0].type, kInt32);
  EXPECT_EQ(info->inputInfos[1].layout, LAYOUT_NHWC);
  EXPECT_EQ(info->inputInfos[1].size, 2);
  const VarList out = m->evaluate({intConst({-1, 2, -3, 4}), placeholderWith({1, 2}, {-5, 6})});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(readFloats(out[0]), (std::vector<float>{5, 6}));       // y = |a| (tensor 4)
  EXPECT_EQ(intValues(out[1]), (std::vector<int32_t>{1, 2, 3, 4}));  // z = |b| (tensor 5)

  // A clone shares the inner module and the info.
  std::unique_ptr<Module> clone(m->clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->getInfo(), info);
  EXPECT_EQ(static_cast<NetModule*>(clone.get())->inner(), static_cast<NetModule*>(m.get())->inner());

  // A name the net does not hold is refused; so is a module not loaded.
  EXPECT_EQ(loadModule({"a"}, {"nothing"}, builder.GetBufferPointer(), builder.GetSize()), nullptr);
  EXPECT_EQ(loadModule({"nothing"}, {"y"}, builder.GetBufferPointer(), builder.GetSize()), nullptr);
  EXPECT_EQ(Holder().getInfo(), nullptr);
  // A damaged buffer is refused before any table is read.
  std::vector<uint8_t> broken(builder.GetBufferPointer(), builder.GetBufferPointer() + 16);
  EXPECT_EQ(loadModule({}, {}, broken.data(), broken.size()), nullptr);
}

// ---- partition ----

// x -> |x| = a -> a² = b -> Where(b) = w -> float(w) = c -> sum(c) = s;
// t = x + s; y = a + t: a is read again after the Where op, and the net's
// input x by the first and the last group.
std::vector<uint8_t> whereNet() {
  ModelGraphObject g;
  g.tensorName = {"x", "a", "b", "w", "c", "s", "t", "y"};
  auto add = [&](OpType type, std::vector<int32_t> in, std::vector<int32_t> out) -> ModelOpObject& {
    auto op = std::make_unique<ModelOpObject>();
    op->type = type;
    op->name = g.tensorName[size_t(out[0])];
    op->inputIndexes = in;
    op->outputIndexes = out;
    g.oplist.push_back(std::move(op));
    return *g.oplist.back();
  };
  InputParamsObject px;
  px.dims = {1, 1, 2, 2};
  px.format = DataFormat_NCHW;
  add(OpType_Input, {}, {0}).params.set(std::move(px));
  UnaryOpParamsObject abs, square;
  square.opType = 4;
  add(OpType_UnaryOp, {0}, {1}).params.set(abs);
  add(OpType_UnaryOp, {1}, {2}).params.set(square);
  // With its parameter table the Where op's row count is the count of
  // non-zero values (without, an upper bound).
  add(OpType_Where, {2}, {3}).params.set(OpParams78Object());
  CastParamsObject cast;
  cast.dstType = 1;
  add(OpType_Cast, {3}, {4}).params.set(cast);
  ReductionParamsObject sum;
  add(OpType_Reduction, {4}, {5}).params.set(std::move(sum));
  BinaryOpParamsObject plus;
  add(OpType_BinaryOp, {0, 5}, {6}).params.set(plus);
  add(OpType_BinaryOp, {1, 6}, {7}).params.set(plus);
  flatbuffers::FlatBufferBuilder builder(1024);
  builder.Finish(packModelGraph(builder, g, nullptr));
  return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// Every op of `wanted` runs in exactly one step, and every step reads only
// slots that the net's inputs, the start values or an earlier step fill.
void expectPartitionCovers(const PipelineModule& p, std::multiset<std::string> wanted) {
  std::multiset<std::string> covered;
  for (const PipelineStep& step : p.steps) {
    ASSERT_NE(step.module, nullptr);
    if (step.module->type() != "StaticModule") {
      covered.insert(step.module->name());
      continue;
    }
    const OpBuffer& bytes = *static_cast<const StaticModule*>(step.module.get())->resource().netBytes;
    const ModelGraph* sub = flatbuffers::GetRoot<ModelGraph>(bytes.storage + bytes.offset);
    for (const ModelOp* op : *sub->oplist())
      if (op->type() != OpType_Input) covered.insert(op->name() != nullptr ? op->name()->str() : "");
  }
  EXPECT_EQ(covered, wanted);
  std::set<int32_t> ready(p.inputSlots.begin(), p.inputSlots.end());
  for (size_t i = 0; i < p.initialValues.size(); ++i) ready.insert(int32_t(i));
  for (size_t j = 0; j < p.steps.size(); ++j) {
    for (int32_t slot : p.steps[j].inputSlots) EXPECT_EQ(ready.count(slot), 1u) << "step " << j << " slot " << slot;
    ready.insert(p.steps[j].outputSlots.begin(), p.steps[j].outputSlots.end());
  }
  for (int32_t slot : p.outputSlots) EXPECT_EQ(ready.count(slot), 1u) << slot;
}

TEST(Partition, CutsAtTheWhereOpAndWiresALaterRead) {
  const std::vector<uint8_t> model = whereNet();
  ModuleLoadConfig config;
  std::unique_ptr<Module> m(loadPipelineModule({"x"}, {"y"}, model.data(), model.size(), nullptr, &config));
  ASSERT_NE(m, nullptr);
  auto* p = static_cast<PipelineModule*>(m.get());
  ASSERT_EQ(p->type(), "");
  // Hand-worked: groups {abs, square} (reads x, gives b and then a, which
  // the last group reads again), {Where} (b -> w), {cast, sum, add, add}
  // (x, a, w -> y); slots x 0, b 1, a 2, w 3, y 4.
  ASSERT_EQ(p->steps.size(), 3u);
  EXPECT_EQ(p->stackSize, 5);
  EXPECT_EQ(p->inputSlots, (std::vector<int32_t>{0}));
  EXPECT_EQ(p->outputSlots, (std::vector<int32_t>{4}));
  const std::vector<std::vector<int32_t>> ins{{0}, {1}, {0, 2, 3}}, outs{{1, 2}, {3}, {4}};
  for (size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(p->steps[j].inputSlots, ins[j]) << j;
    EXPECT_EQ(p->steps[j].outputSlots, outs[j]) << j;
    EXPECT_EQ(p->steps[j].module->type(), "StaticModule") << j;
  }
  expectPartitionCovers(*p, {"a", "b", "w", "c", "s", "t", "y"});
  // x = [0, -2, 3, 0]: Where gives the coordinates of (0,0,0,1) and
  // (0,0,1,0), whose sum is 2; y = |x| + x + 2. Then x = [1, -2, 3, 4]: all
  // four coordinates, sum 4 (the shapes after the Where op change).
  const std::vector<std::pair<std::vector<float>, std::vector<float>>> cases{
      {{0, -2, 3, 0}, {2, 2, 8, 2}}, {{1, -2, 3, 4}, {6, 4, 10, 12}}, {{0, 0, 0, 0}, {0, 0, 0, 0}}};
  for (const auto& c : cases) {
    const VarList out = p->evaluate({placeholderWith({1, 1, 2, 2}, c.first)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(valuesOf(out[0]), c.second);
    // The whole net as an expression graph, computed by the graph executor.
    VarPtr x = placeholderWith({1, 1, 2, 2}, c.first);
    VarPtr a = exprAbs(x);
    VarPtr whole = a + (x + exprReduceSum(exprCast(exprWhere(exprSquare(a)), kFloat32), {}, false));
    EXPECT_EQ(valuesOf(out[0]), readFloats(whole));
  }
}

TEST(Partition, SplitsOnlyWhenAskedOrNeeded) {
  ModelGraphObject g;
  g.tensorName = {"x", "y", "unused"};
  for (int k = 0; k < 3; ++k) {
    auto op = std::make_unique<ModelOpObject>();
    if (k == 0) {
      op->type = OpType_Input;
      op->outputIndexes = {0};
      InputParamsObject px;
      px.dims = {3};
      px.format = DataFormat_NCHW;
      op->params.set(std::move(px));
    } else {
      op->type = OpType_UnaryOp;
      op->inputIndexes = {0};
      op->outputIndexes = {k};
      op->params.set(UnaryOpParamsObject());
    }
    g.oplist.push_back(std::move(op));
  }
  flatbuffers::FlatBufferBuilder builder(1024);
  builder.Finish(packModelGraph(builder, g, nullptr));
  ModuleLoadConfig config;
  std::unique_ptr<Module> whole(
      loadPipelineModule({"x"}, {"y"}, builder.GetBufferPointer(), builder.GetSize(), nullptr, &config));
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->type(), "StaticModule");
  // Inputs of new extents, or of another layout, resize the module's
  // session, with its inputs bound in place or copied in.
  for (bool shapesMayChange : {true, false}) {
    ModuleLoadConfig c;
    c.shapesMayChange = shapesMayChange;
    std::unique_ptr<Module> m(
        loadPipelineModule({"x"}, {"y"}, builder.GetBufferPointer(), builder.GetSize(), nullptr, &c));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(readFloats(m->forward(placeholderWith({3}, {-1, 2, -3}))), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(readFloats(m->forward(placeholderWith({5}, {-4, 5, -6, 7, -8}))), (std::vector<float>{4, 5, 6, 7, 8}));
    EXPECT_EQ(readFloats(m->forward(placeholderWith({2}, {9, -1}))), (std::vector<float>{9, 1}));
    // The same extents in another layout.
    EXPECT_EQ(readFloats(m->forward(placeholderWith({1, 2, 1, 2}, {-1, 2, -3, 4}))), (std::vector<float>{1, 2, 3, 4}));
    VarPtr packed = exprConvert(placeholderWith({1, 2, 1, 2}, {-5, 6, -7, 8}), LAYOUT_NC4HW4);
    EXPECT_EQ(valuesOf(m->forward(packed)), (std::vector<float>{5, 6, 7, 8}));
  }
  config.alwaysSplit = true;
  std::unique_ptr<Module> split(
      loadPipelineModule({"x"}, {"y"}, builder.GetBufferPointer(), builder.GetSize(), nullptr, &config));
  ASSERT_NE(split, nullptr);
  auto* p = static_cast<PipelineModule*>(split.get());
  // The op that feeds no requested output is in no group.
  ASSERT_EQ(p->steps.size(), 1u);
  EXPECT_EQ(readFloats(p->evaluate({placeholderWith({3}, {-1, 2, -3})})[0]), (std::vector<float>{1, 2, 3}));
}

// ---- control flow ----

TEST(ControlFlow, IfModelRunsTheBranchTheConditionPicks) {
  const std::vector<uint8_t> model = moduleModel("if_model.hnq");
  ASSERT_FALSE(model.empty());
  const std::vector<float> x{-1, 2, -3, 0.5f};
  // then: z = 2|x| + |x|; else: z = -|x| + |x| = 0.
  for (int threads : {1, 4}) {
    auto executor = GraphExecutor::create(0, nullptr, threads);
    ExecutorStackGuard guard(executor);
    std::unique_ptr<Module> m(loadModule({"x", "cond"}, {"z"}, model.data(), model.size()));
    ASSERT_NE(m, nullptr);
    for (int32_t cond : {1, 7, 0, -3}) {
      const VarList out = m->evaluate({placeholderWith({1, 1, 1, 4}, x), intScalar(cond)});
      ASSERT_EQ(out.size(), 1u) << cond;
      const std::vector<float> want = cond >= 1 ? std::vector<float>{3, 6, 9, 1.5f} : std::vector<float>{0, 0, 0, 0};
      EXPECT_EQ(valuesOf(out[0]), want) << cond << " threads " << threads;
    }
    auto* p = static_cast<PipelineModule*>(static_cast<NetModule*>(m.get())->inner().get());
    ASSERT_EQ(p->steps.size(), 3u);
    EXPECT_EQ(p->steps[1].module->type(), "IfModule");
    // |x| is read by the If op and again by the sum after it.
    expectPartitionCovers(*p, {"abs", "choose", "sum"});
    ASSERT_EQ(p->steps[0].outputSlots.size(), 1u);
    const int32_t a = p->steps[0].outputSlots[0];
    EXPECT_EQ(p->steps[1].inputSlots, (std::vector<int32_t>{p->inputSlots[1], a}));
    EXPECT_EQ(p->steps[2].inputSlots, (std::vector<int32_t>{a, p->steps[1].outputSlots[0]}));
    // The clone runs as its source does.
    std::unique_ptr<Module> clone(m->clone());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(valuesOf(clone->evaluate({placeholderWith({1, 1, 1, 4}, x), intScalar(1)})[0]),
              (std::vector<float>{3, 6, 9, 1.5f}));
  }
}

// A control-flow model with one name of its parameters changed.
std::vector<uint8_t> withChangedAlias(const std::vector<uint8_t>& model, bool ifModel, const std::string& name) {
  ModelGraphObject g;
  unpackModelGraph(flatbuffers::GetRoot<ModelGraph>(model.data()), &g);
  for (auto& op : g.oplist) {
    if (ifModel && op->type == OpType_If) op->params.asIfParams()->x10[0]->items[1] = name;
    if (!ifModel && op->type == OpType_While) op->params.asWhileParams()->x10[0] = name;
  }
  flatbuffers::FlatBufferBuilder builder(1024);
  builder.Finish(packModelGraph(builder, g, nullptr));
  return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

TEST(ControlFlow, AliasesNamingNoValueAreRefusedAtLoad) {
  for (bool ifModel : {true, false}) {
    const std::vector<uint8_t> model = moduleModel(ifModel ? "if_model.hnq" : "while_model.hnq");
    const std::vector<std::string> in = ifModel ? std::vector<std::string>{"x", "cond"} : std::vector<std::string>{"n", "x"};
    const std::vector<std::string> out{ifModel ? "z" : "xo"};
    const std::vector<uint8_t> same = withChangedAlias(model, ifModel, ifModel ? "ey" : "bx");
    std::unique_ptr<Module> fine(loadModule(in, out, same.data(), same.size()));
    EXPECT_NE(fine, nullptr) << ifModel;
    const std::vector<uint8_t> broken = withChangedAlias(model, ifModel, "nothing");
    std::unique_ptr<Module> refused(loadModule(in, out, broken.data(), broken.size()));
    EXPECT_EQ(refused, nullptr) << ifModel;
  }
}

TEST(ControlFlow, WhileModelLoopsAsOftenAsItsInputSays) {
  const std::vector<uint8_t> model = moduleModel("while_model.hnq");
  ASSERT_FALSE(model.empty());
  const std::vector<float> x{1, -2, 0.25f, 3};
  for (int threads : {1, 4}) {
    auto executor = GraphExecutor::create(0, nullptr, threads);
    ExecutorStackGuard guard(executor);
    std::unique_ptr<Module> m(loadModule({"n", "x"}, {"xo"}, model.data(), model.size()));
    ASSERT_NE(m, nullptr);
    auto* p = static_cast<PipelineModule*>(static_cast<NetModule*>(m.get())->inner().get());
    ASSERT_EQ(p->steps.size(), 1u);
    EXPECT_EQ(p->steps[0].module->type(), "WhileModule");
    expectPartitionCovers(*p, {"loop"});
    // The constant start value is a slot filled before every run.
    ASSERT_EQ(p->initialValues.size(), 1u);
    EXPECT_EQ(intValues(p->initialValues[0]), (std::vector<int32_t>{0}));
    for (int32_t n : {0, 1, 3, 5}) {
      const VarList out = m->evaluate({intScalar(n), placeholderWith({1, 1, 1, 4}, x)});
      ASSERT_EQ(out.size(), 1u) << n;
      std::vector<float> want;
      for (float v : x) want.push_back(v * float(1 << n));
      EXPECT_EQ(valuesOf(out[0]), want) << n << " threads " << threads;
    }
  }
}

// The counted form loaded from a model: the trip count is the net's input n,
// the first condition a constant 1; the body doubles the carried x and gives
// 2x + x per iteration. Hand-worked: after n iterations xo = x * 2^n, and the
// per-iteration values stack to [3x, 6x, ..., 3x * 2^(n-1)]. With n = 0 no
// iteration runs: xo is x as it came, and the per-iteration output, of which
// no value exists, is null.
TEST(ControlFlow, CountedWhileModelRunsItsInputsTripCount) {
  const std::vector<uint8_t> model = moduleModel("counted_while_model.hnq");
  ASSERT_FALSE(model.empty());
  const std::vector<float> x{1, -2, 0.25f, 3};
  for (int threads : {1, 4}) {
    auto executor = GraphExecutor::create(0, nullptr, threads);
    ExecutorStackGuard guard(executor);
    std::unique_ptr<Module> m(loadModule({"n", "x"}, {"xo", "each"}, model.data(), model.size()));
    ASSERT_NE(m, nullptr);
    auto* p = static_cast<PipelineModule*>(static_cast<NetModule*>(m.get())->inner().get());
    ASSERT_EQ(p->steps.size(), 1u);
    EXPECT_EQ(p->steps[0].module->type(), "WhileModule");
    EXPECT_EQ(static_cast<WhileModule*>(p->steps[0].module.get())->condModule, nullptr);
    for (int32_t n : {0, 1, 3}) {
      SCOPED_TRACE("n " + std::to_string(n) + " threads " + std::to_string(threads));
      const VarList out = m->evaluate({intScalar(n), placeholderWith({1, 1, 1, 4}, x)});
      ASSERT_EQ(out.size(), 2u);
      std::vector<float> carried, each;
      for (float v : x) carried.push_back(v * float(1 << n));
      EXPECT_EQ(valuesOf(out[0]), carried);
      if (n == 0) {
        EXPECT_EQ(out[1], nullptr);
        continue;
      }
      ASSERT_NE(out[1], nullptr);
      ASSERT_NE(out[1]->info(), nullptr);
      EXPECT_EQ(out[1]->info()->dims, (std::vector<int32_t>{n, 1, 1, 1, 4}));
      for (int32_t i = 0; i < n; ++i)
        for (float v : x) each.push_back(3.0f * v * float(1 << i));
      EXPECT_EQ(valuesOf(out[1]), each);
    }
  }
}

TEST(ControlFlow, NamesTheControlFlowNetDoesNotHoldAreRefused) {
  struct Case {
    const char* model;
    std::vector<std::string> inputs, outputs;
  };
  const std::vector<Case> cases{
      {"if_model.hnq", {"x", "nothing"}, {"z"}},
      {"if_model.hnq", {"x", "cond"}, {"nothing"}},
      {"while_model.hnq", {"nothing", "x"}, {"xo"}},
      {"while_model.hnq", {"n", "x"}, {"xo", "nothing"}},
      {"counted_while_model.hnq", {"n", "x"}, {"nothing"}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> model = moduleModel(c.model);
    ASSERT_FALSE(model.empty()) << c.model;
    std::unique_ptr<Module> m(loadModule(c.inputs, c.outputs, model.data(), model.size()));
    EXPECT_EQ(m, nullptr) << c.model << " " << c.inputs[0] << " " << c.outputs.back();
    ModuleLoadConfig config;
    std::unique_ptr<Module> p(loadPipelineModule(c.inputs, c.outputs, model.data(), model.size(), nullptr, &config));
    EXPECT_EQ(p, nullptr) << c.model << " " << c.inputs[0] << " " << c.outputs.back();
  }
}

// A counted loop body: (iteration, condition, carried) -> (condition,
// carried + 1, iteration * 10); the condition turns 0 at iteration `stopAt`.
class CountedBody : public Module {
 public:
  explicit CountedBody(int32_t stopAt) : stopAt_(stopAt) {}
  VarList evaluate(const VarList& in) override {
    const int32_t i = intValues(in[0])[0];
    iterations.push_back(i);
    const float next = readFloats(in[2])[0] + 1.0f;
    const float scan = float(i) * 10.0f;
    return {intScalar(i + 1 >= stopAt_ ? 0 : 1), exprConst(&next, {1}, LAYOUT_NCHW),
            exprConst(&scan, {1}, LAYOUT_NCHW)};
  }
  std::vector<int32_t> iterations;

 private:
  int32_t stopAt_;
};

TEST(ControlFlow, CountedWhileStacksPerIterationValues) {
  struct Case {
    int32_t trip, first, stopAt;
    std::vector<int32_t> iterations;
  };
  for (const Case& c : std::vector<Case>{{3, 1, 100, {0, 1, 2}}, {5, 1, 1, {0}}, {0, 1, 100, {}}, {3, 0, 100, {}}}) {
    WhileModule m;
    m.wiring = std::make_shared<WhileWiring>();
    m.wiring->bodyInputCount = 3;
    m.wiring->outputCount = 2;
    m.wiring->inputToBody = {{0, 0}, {1, 1}, {2, 2}};
    m.wiring->bodyOutputToBody = {{2, 1}};
    auto body = std::make_shared<CountedBody>(c.stopAt);
    m.bodyModule = body;
    const float start = 5.0f;
    const VarList out = m.evaluate({intScalar(c.trip), intScalar(c.first), exprConst(&start, {1}, LAYOUT_NCHW)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(body->iterations, c.iterations) << c.trip << " " << c.first;
    // Without an iteration the carried value leaves as it came and there is
    // no per-iteration value.
    EXPECT_EQ(readFloats(out[0]), (std::vector<float>{start + float(c.iterations.size())}));
    if (c.iterations.empty()) {
      EXPECT_EQ(out[1], nullptr);
      continue;
    }
    ASSERT_NE(out[1]->info(), nullptr);
    EXPECT_EQ(out[1]->info()->dims, (std::vector<int32_t>{int32_t(c.iterations.size()), 1}));
    std::vector<float> scans;
    for (int32_t i : c.iterations) scans.push_back(float(i) * 10.0f);
    EXPECT_EQ(readFloats(out[1]), scans);
  }
}

// ---- runtimes and step callbacks ----

TEST(StaticModule, RunsOnABundleOrReportsStepsToTheExecutor) {
  const std::vector<uint8_t> model = readFile(orvia_test::buildPath(HNQ_FIXTURE_MODEL_DIR) + "/unary.hnq");
  ASSERT_FALSE(model.empty());
  std::unique_ptr<ModelInterpreter> it(ModelInterpreter::loadFromBuffer(model.data(), model.size()));
  Session* s = it->createSession(SessionConfig());
  ASSERT_NE(s, nullptr);
  const std::string input = it->sessionInputs(s).begin()->first, output = it->sessionOutputs(s).begin()->first;
  std::vector<int32_t> dims;
  for (int d : it->sessionInputs(s).begin()->second->shape()) dims.push_back(d);
  int32_t count = 1;
  for (int32_t d : dims) count *= d;
  const std::vector<float> in = wave(count, 0.9f, 0.1f);
  const std::vector<float> want = sessionValues(model, input, in, output, 1);
  ASSERT_FALSE(want.empty());

  // Without a bundle the module's session reports its steps to the current
  // executor's callbacks; with one (mode word 0 set) it never does.
  auto executor = GraphExecutor::create(0, nullptr, 1);
  int steps = 0;
  executor->setCallbacks([&](const std::vector<Tensor*>&, const OpInfo*) { return ++steps > 0; },
                         [](const std::vector<Tensor*>&, const OpInfo*) { return true; });
  ExecutorStackGuard guard(executor);
  std::unique_ptr<Module> plain(loadModule({input}, {output}, model.data(), model.size()));
  ASSERT_NE(plain, nullptr);
  const int32_t layout = plain->getInfo()->inputInfos[0].layout;
  EXPECT_EQ(valuesOf(plain->forward(floatInput(dims, layout, in))), want);
  EXPECT_GT(steps, 0);
  EXPECT_EQ(plain->getInfo()->runtimeBundle, nullptr);

  SessionConfig config;
  config.threadCount = 2;
  std::shared_ptr<RuntimeBundle> bundle(RuntimeBundle::create(config));
  ASSERT_NE(bundle, nullptr);
  std::unique_ptr<Module> bundled(loadModule({input}, {output}, model.data(), model.size(), bundle, nullptr));
  ASSERT_NE(bundled, nullptr);
  EXPECT_EQ(bundled->getInfo()->runtimeBundle, bundle);
  steps = 0;
  EXPECT_EQ(valuesOf(bundled->forward(floatInput(dims, layout, in))), want);
  EXPECT_EQ(steps, 0);
}

// ---- prebuilt convolutions ----

TEST(StaticModule, PrebuiltConvolutionsRunFromANetWithoutWeights) {
  const std::vector<uint8_t> model = readFile(orvia_test::sourcePath(HNQ_SR_TRAINED_DIR) + "/kernel_c1.hnq");
  ASSERT_FALSE(model.empty());
  ModuleLoadConfig config;
  config.prebuildConvolutions = true;
  std::unique_ptr<Module> net(loadModule({"inmap"}, {"kernel"}, model.data(), model.size(), &config));
  ASSERT_NE(net, nullptr);
  auto* inner = static_cast<StaticModule*>(static_cast<NetModule*>(net.get())->inner().get());
  ASSERT_EQ(inner->type(), "StaticModule");
  const OpBuffer& bytes = *inner->resource().netBytes;
  const ModelGraph* kept = flatbuffers::GetRoot<ModelGraph>(bytes.storage + bytes.offset);
  int convolutions = 0;
  for (const ModelOp* op : *kept->oplist()) {
    if (op->type() != OpType_Convolution) continue;
    ++convolutions;
    ASSERT_NE(op->paramsAsConvParams(), nullptr);
    EXPECT_TRUE(op->paramsAsConvParams()->weight() == nullptr || op->paramsAsConvParams()->weight()->size() == 0);
    EXPECT_TRUE(op->paramsAsConvParams()->bias() == nullptr || op->paramsAsConvParams()->bias()->size() == 0);
  }
  // Two strided 3 x 3 convolutions and the 1 x 1 prediction.
  EXPECT_EQ(convolutions, 3);
  EXPECT_EQ(inner->resource().prebuilt.size(), 3u);
  // Every session made from the module starts with the executions.
  ASSERT_NE(inner->session(), nullptr);
  EXPECT_EQ(inner->session()->executionCache().size(), 3u);
  std::unique_ptr<Module> clone(inner->clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(static_cast<StaticModule*>(clone.get())->session()->executionCache().size(), 3u);

  const std::vector<int32_t> dims{1, 1, 12, 12};
  const int32_t layout = net->getInfo()->inputInfos[0].layout;
  const std::vector<float> in = wave(dims[2] * dims[3], 1.1f, 0.3f);
  const std::vector<float> want = sessionValues(model, "inmap", in, "kernel", 4, {1, 1, 12, 12});
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(valuesOf(net->evaluate({floatInput(dims, layout, in)})[0]), want);
  EXPECT_EQ(valuesOf(clone->evaluate({floatInput(dims, layout, in)})[0]), want);
}

}  // namespace
}  // namespace hnq::express
