// The interpreter end to end on small nets built in the test: loading and its
// refusals, sessions, resizing, running and the memory plan.
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hnq_interpreter/interpreter.h"
#include "hnq_test_support/net_builder.h"
#include "hnq_test_support/session.h"
#include "orvia_test/temp_files.h"

namespace hnq::interpreter_test {
namespace {

using test::NetBuilder;

std::vector<float> values(int n, float scale, float offset) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[size_t(i)] = std::sin(float(i) * 0.37f + offset) * scale;
  return v;
}

// Logical NCHW contents of a tensor, whatever its layout.
std::vector<float> readNCHW(const Tensor* t) {
  std::unique_ptr<Tensor> host(Tensor::createUnallocated(t->shape(), kFloat32, DIMENSION_NCHW));
  std::vector<float> storage(static_cast<size_t>(host->elementCount()));
  host.reset(Tensor::createHost(t->shape(), kFloat32, storage.data(), DIMENSION_NCHW));
  EXPECT_TRUE(t->copyToHost(host.get()));
  return storage;
}

void writeNCHW(Tensor* t, const std::vector<float>& v) {
  std::vector<float> storage(v);
  std::unique_ptr<Tensor> host(Tensor::createHost(t->shape(), kFloat32, storage.data(), DIMENSION_NCHW));
  ASSERT_TRUE(t->copyFromHost(host.get()));
}

TEST(Interpreter, SmokeAddAbs) {
  NetBuilder b;
  b.input("x", {2, 5, 3, 3});
  b.constant("c", {1, 5, 1, 1}, {1, -2, 3, -4, 5});
  b.binary(0, "add", "x", "c", "y");
  b.unary(0, "abs", "y", "z");
  b.output("z");
  auto bytes = b.finish();
  auto [net, s] = test::openSession(bytes, 2);
  ASSERT_TRUE(net && s);
  Tensor* x = net->sessionInput(s, "x");
  ASSERT_NE(x, nullptr);
  auto in = values(90, 3.0f, 0.1f);
  writeNCHW(x, in);
  ASSERT_EQ(net->runSession(s), NO_ERROR);
  Tensor* z = net->sessionOutput(s, "z");
  ASSERT_NE(z, nullptr);
  auto out = readNCHW(z);
  const float c[5] = {1, -2, 3, -4, 5};
  for (int i = 0; i < 90; ++i) EXPECT_EQ(out[size_t(i)], std::fabs(in[size_t(i)] + c[(i / 9) % 5])) << i;
}

std::vector<uint8_t> addAbsModel() {
  NetBuilder b;
  b.input("x", {2, 5, 3, 3});
  b.constant("c", {1, 5, 1, 1}, {1, -2, 3, -4, 5});
  b.binary(0, "add", "x", "c", "y");
  b.unary(0, "abs", "y", "z");
  b.output("z");
  return b.finish();
}

// A model that describes every tensor in advance (usage 2): the session
// takes shapes, layouts and views from the descriptions and runs the ops as
// they stand, without shape inference or lowering. Here |x| and then a Raster
// op whose input is described as the transpose of the last two axes of |x|.
TEST(InterpreterSession, StaticModelRunsOnItsTensorDescriptions) {
  NetBuilder b;
  b.input("x", {1, 2, 3, 4}, DataFormat_NCHW);
  b.unary(0, "abs", "x", "y");
  b.op(OpType_Raster, "transpose", {"v"}, {"t"});
  b.output("t");
  ModelGraphObject& g = b.graph();
  g.usage = 2;
  auto describe = [&](const std::string& name, const std::vector<int32_t>& dims) -> TensorDescObject& {
    auto d = std::make_unique<TensorDescObject>();
    d->index = b.tensor(name);
    d->data = std::make_unique<TensorDataObject>();
    d->data->dims = dims;
    d->data->format = DataFormat_NCHW;
    g.tensorDescs.push_back(std::move(d));
    return *g.tensorDescs.back();
  };
  describe("x", {1, 2, 3, 4});
  describe("y", {1, 2, 3, 4});
  describe("t", {1, 2, 4, 3});
  TensorDescObject& v = describe("v", {1, 2, 4, 3});
  // v[c][w][h] = y[c][h][w]: per channel, 4 rows of 3 read down y's columns.
  auto region = std::make_unique<CopyRegionObject>();
  region->src = std::make_unique<RegionViewObject>();
  region->src->strides = {12, 1, 4};
  region->dst = std::make_unique<RegionViewObject>();
  region->dst->strides = {12, 3, 1};
  region->size = {2, 4, 3};
  region->origin = b.tensor("y");
  v.regions.push_back(std::move(region));
  auto bytes = b.finish();
  auto [net, s] = test::openSession(bytes, 1);
  ASSERT_TRUE(net && s);
  Tensor* x = net->sessionInput(s, "x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->shape(), (std::vector<int>{1, 2, 3, 4}));
  auto in = values(24, 3.0f, 0.4f);
  writeNCHW(x, in);
  ASSERT_EQ(net->runSession(s), NO_ERROR);
  Tensor* t = net->sessionOutput(s, "t");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->shape(), (std::vector<int>{1, 2, 4, 3}));
  auto out = readNCHW(t);
  for (int c = 0; c < 2; ++c)
    for (int w = 0; w < 4; ++w)
      for (int h = 0; h < 3; ++h)
        EXPECT_EQ(out[size_t((c * 4 + w) * 3 + h)], std::fabs(in[size_t((c * 3 + h) * 4 + w)])) << c << h << w;
}

TEST(InterpreterLoad, Refusals) {
  EXPECT_EQ(ModelInterpreter::loadFromBuffer(nullptr, 10), nullptr);
  std::vector<uint8_t> garbage(64, 0x5A);
  EXPECT_EQ(ModelInterpreter::loadFromBuffer(garbage.data(), 0), nullptr);
  EXPECT_EQ(ModelInterpreter::loadFromBuffer(garbage.data(), garbage.size()), nullptr);
  EXPECT_EQ(ModelInterpreter::loadFromFile(nullptr), nullptr);
  EXPECT_EQ(ModelInterpreter::loadFromFile("/nonexistent/model.hnq"), nullptr);

  // No op list at all; an empty one loads.
  NetBuilder none;
  none.tensor("a");
  auto noList = none.finish();
  EXPECT_EQ(ModelInterpreter::loadFromBuffer(noList.data(), noList.size()), nullptr);
  {
    flatbuffers::FlatBufferBuilder fbb;
    auto ops = fbb.CreateVector(std::vector<flatbuffers::Offset<ModelOp>>{});
    ModelGraphBuilder g(fbb);
    g.add_oplist(ops);
    fbb.Finish(g.Finish());
    std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(fbb.GetBufferPointer(), fbb.GetSize()));
    EXPECT_NE(net, nullptr);
  }
  // The third op without output indexes.
  {
    NetBuilder b;
    b.input("x", {1, 2});
    b.unary(0, "u1", "x", "y");
    b.unary(0, "u2", "y", "z");
    b.graph().oplist[2]->outputIndexes.clear();
    auto bytes = b.finish();
    EXPECT_EQ(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()), nullptr);
  }
  // A tensor index outside the table.
  {
    NetBuilder b;
    b.input("x", {1, 2});
    b.unary(0, "u1", "x", "y");
    b.graph().oplist[1]->inputIndexes[0] = 7;
    auto bytes = b.finish();
    EXPECT_EQ(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()), nullptr);
  }
}

TEST(InterpreterLoad, ComplementedBufferAndBlockSizedFile) {
  auto bytes = addAbsModel();
  std::vector<uint8_t> flipped(bytes);
  for (uint8_t& v : flipped) v ^= 0xFF;
  std::unique_ptr<ModelInterpreter> a(ModelInterpreter::loadFromComplementedBuffer(flipped.data(), flipped.size()));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->modelBuffer().second, bytes.size());
  EXPECT_EQ(std::memcmp(a->modelBuffer().first, bytes.data(), bytes.size()), 0);
  // A file of exactly two 4096-byte blocks (the model padded with zeros) is
  // read whole; the empty file is refused.
  const std::string path = orvia_test::makeTempFile("interpreter_block_model");
  ASSERT_FALSE(path.empty());
  std::vector<uint8_t> padded(bytes);
  padded.resize(8192, 0);
  ASSERT_TRUE(writeBufferToFile(path.c_str(), padded.data(), padded.size()));
  std::unique_ptr<ModelInterpreter> f(ModelInterpreter::loadFromFile(path.c_str()));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->modelBuffer().second, 8192u);
  ASSERT_TRUE(writeBufferToFile(path.c_str(), padded.data(), 0));
  EXPECT_EQ(ModelInterpreter::loadFromFile(path.c_str()), nullptr);
  std::remove(path.c_str());
  // A device that takes nothing: the blocks land in the stream's buffer and
  // fail when it is written out at the close, which must be reported.
  orvia::platform::log_clear();
  EXPECT_FALSE(writeBufferToFile("/dev/full", padded.data(), 100));
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "Write /dev/full error\n"));
}

TEST(InterpreterSession, ResizeOnDemandAndShapeChanges) {
  auto bytes = addAbsModel();
  std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
  ASSERT_NE(net, nullptr);
  net->setSessionMode(SESSION_RESIZE_ON_DEMAND);
  SessionConfig config;
  config.threadCount = 1;
  Session* s = net->createSession(config);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(net->runSession(s), COMPUTE_SIZE_ERROR);
  net->resizeSession(s);
  EXPECT_EQ(net->runSession(s), NO_ERROR);

  // The null name gives the input whose name sorts first.
  Tensor* x = net->sessionInput(s, nullptr);
  ASSERT_EQ(x, net->sessionInput(s, "x"));
  EXPECT_EQ(net->sessionInput(s, "nope"), nullptr);
  EXPECT_EQ(net->sessionInput(nullptr, "x"), nullptr);
  net->setTensorShape(x, {2, 5, 3, 3});  // unchanged: no resize needed
  EXPECT_EQ(net->runSession(s), NO_ERROR);
  net->setTensorShape4(x, 3, 5, 2, 7);  // batch 3, 2 x 7
  EXPECT_EQ(net->runSession(s), COMPUTE_SIZE_ERROR);
  net->resizeSession(s);
  auto in = values(3 * 5 * 14, 2.0f, 0.3f);
  writeNCHW(x, in);
  ASSERT_EQ(net->runSession(s), NO_ERROR);
  Tensor* z = net->sessionOutput(s, "z");
  ASSERT_EQ(z->shape(), (std::vector<int>{3, 5, 2, 7}));
  auto out = readNCHW(z);
  const float c[5] = {1, -2, 3, -4, 5};
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], std::fabs(in[i] + c[(i / 14) % 5])) << i;

  float flops = 0;
  EXPECT_TRUE(net->sessionInfo(s, 1, &flops));
  EXPECT_GT(flops, 0.0f);
  int32_t types[1] = {-1};
  EXPECT_TRUE(net->sessionInfo(s, 2, types));
  EXPECT_EQ(types[0], FORWARD_CPU);
  EXPECT_FALSE(net->sessionInfo(s, 9, types));
  EXPECT_TRUE(net->dropSession(s));
  EXPECT_FALSE(net->dropSession(s));
}

// Failures surface as codes: an op the CPU has no execution for fails the
// allocation with 2; the session then refuses to run.
TEST(InterpreterSession, UnsupportedStepsFailTheResize) {
  NetBuilder b;
  b.input("x", {1, 3, 4, 5}, DataFormat_NCHW);
  b.op(OpType_AsString, "text", {"x"}, {"y"});
  auto bytes = b.finish();
  auto [net, s] = test::openSession(bytes, 1);
  ASSERT_TRUE(net && s);
  EXPECT_TRUE(s->needsResize());
  EXPECT_EQ(s->resize(), NOT_SUPPORTED);
  EXPECT_EQ(net->runSession(s), COMPUTE_SIZE_ERROR);
  // A plugin op is refused earlier, when its outputs are shaped.
  NetBuilder p;
  p.input("x", {1, 3, 4, 5}, DataFormat_NCHW);
  p.op(OpType_Plugin, "plugin", {"x"}, {"y"});
  auto pluginBytes = p.finish();
  auto [pluginNet, ps] = test::openSession(pluginBytes, 1);
  ASSERT_TRUE(pluginNet && ps);
  EXPECT_EQ(ps->resize(), COMPUTE_SIZE_ERROR);
}

// A one-sided broadcast of planar float tensors is lowered into a loop step
// (one command per broadcast box, the repeated operand read through zero
// strides), which the CPU runs with 1 and 4 threads.
TEST(InterpreterSession, PlanarOneSidedBroadcastRunsAsALoop) {
  for (int threads : {1, 4}) {
    NetBuilder b;
    b.input("x", {2, 3, 4, 5}, DataFormat_NCHW);
    b.input("s", {1, 3, 1, 1}, DataFormat_NCHW);
    b.binary(0, "add", "x", "s", "y");
    b.output("y");
    auto bytes = b.finish();
    auto [net, s] = test::openSession(bytes, threads);
    ASSERT_TRUE(net && s);
    const std::vector<float> x = values(120, 2.0f, 0.3f), add = {0.5f, -1.25f, 4.0f};
    writeNCHW(net->sessionInput(s, "x"), x);
    writeNCHW(net->sessionInput(s, "s"), add);
    ASSERT_EQ(net->runSession(s), NO_ERROR);
    const std::vector<float> y = readNCHW(net->sessionOutput(s, "y"));
    ASSERT_EQ(y.size(), x.size());
    for (int i = 0; i < 120; ++i) EXPECT_EQ(y[size_t(i)], x[size_t(i)] + add[size_t((i / 20) % 3)]) << i;
  }
}

// A packed input's rank folded to a float scalar: the scalar keeps the packed
// tag but holds one element, and the folding copy into [1, 1, 1, 1] (a packed
// tensor's shape read in channel-last order has four entries) reads one
// element, not a pack of four. (Found by the fuzz target with a scalar
// target: the copy read and wrote a whole pack; the sanitizer stage sees
// that, the value below does not. The Raster tests cover the scalar target.)
TEST(InterpreterSession, PackedScalarsFoldAsOneElement) {
  NetBuilder b;
  b.input("x", {2, 5, 3, 4});
  b.op(OpType_Rank, "rank", {"x"}, {"rank_i"});
  CastParamsObject toFloat;
  toFloat.dstType = 1;
  b.op(OpType_Cast, "rank_f", {"rank_i"}, {"rank_f"}, std::move(toFloat));
  b.op(OpType_Shape, "four_shape", {"rank_f"}, {"four_shape"}).defaultFormat = DataFormat_NHWC;
  b.op(OpType_Reshape, "as_four", {"rank_f", "four_shape"}, {"as_four"});
  b.output("as_four");
  auto bytes = b.finish();
  auto [net, s] = test::openSession(bytes, 1);
  ASSERT_TRUE(net && s);
  ASSERT_EQ(net->runSession(s), NO_ERROR);
  const Tensor* r = net->sessionOutput(s, "as_four");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->shape(), (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(readNCHW(r), std::vector<float>{4.0f});
}

// A model whose op writes into a constant would reshape the constant past its
// storage: no session is made.
// (Found by the fuzz target: an Input op and a Const op naming one tensor.)
TEST(InterpreterSession, OpWritingAConstantIsRefused) {
  for (bool inputOp : {false, true}) {
    NetBuilder b;
    b.input("x", {1, 2}, DataFormat_NCHW);
    if (inputOp) b.input("c", {2, 5, 3, 4});
    b.constant("c", {1}, {1});
    if (!inputOp) b.binary(0, "add", "x", "x", "c");
    else b.binary(0, "add", "c", "c", "y");
    auto bytes = b.finish();
    std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->createSession(SessionConfig()), nullptr) << inputOp;
  }
}

TEST(InterpreterSession, ObserversSkipAndStop) {
  auto bytes = addAbsModel();
  std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
  SessionConfig config;
  config.threadCount = 1;
  Session* s = net->createSession(config);
  ASSERT_NE(s, nullptr);
  writeNCHW(net->sessionInput(s, "x"), values(90, 1.0f, 0.0f));
  std::vector<std::string> names;
  auto all = [&](const std::vector<Tensor*>&, const std::string& name) {
    names.push_back(name);
    return true;
  };
  ASSERT_EQ(net->runSessionWithObservers(s, all, [](const std::vector<Tensor*>&, const std::string&) { return true; },
                                         true),
            NO_ERROR);
  // The broadcast constant is made real by a Raster step named after its unit.
  EXPECT_EQ(names, (std::vector<std::string>{"add_raster_0", "add", "abs"}));
  int ran = 0;
  EXPECT_EQ(net->runSessionWithInfoObservers(
                s, [](const std::vector<Tensor*>&, const OpInfo*) { return true; },
                [&](const std::vector<Tensor*>&, const OpInfo* info) { return ++ran < 2; }, true),
            CALL_BACK_STOP);
  EXPECT_EQ(ran, 2);
}

// With quantised tensors in the net, records flow along single-input steps:
// a quantised input -> ReLU -> ReLU6 ends with both outputs sharing the
// input's record; a two-input step passes nothing on.
TEST(InterpreterSession, QuantisationRecordsPropagate) {
  NetBuilder b;
  b.input("x", {1, 3, 2, 2});
  b.input("w", {1, 3, 2, 2});
  ReluParamsObject relu;
  b.op(OpType_ReLU, "relu", {"x"}, {"r1"}, relu);
  Relu6ParamsObject relu6;
  b.op(OpType_ReLU6, "relu6", {"r1"}, {"r2"}, relu6);
  b.binary(0, "add", "r2", "w", "s");
  for (const char* name : {"x", "r1", "s"}) {
    auto desc = std::make_unique<TensorDescObject>();
    desc->index = b.tensor(name);
    desc->quant = std::make_unique<TensorQuantObject>();
    desc->quant->scale = 0.5f;
    b.graph().tensorDescs.push_back(std::move(desc));
  }
  b.output("s");
  auto bytes = b.finish();
  std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
  ASSERT_NE(net, nullptr);
  net->setSessionMode(SESSION_RESIZE_ON_DEMAND);
  Session* s = net->createSession(SessionConfig());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->pipeline(0)->encode(false, true), NO_ERROR);
  std::map<std::string, const Tensor*> byName;
  for (const OpUnit& u : s->pipeline(0)->units()) {
    const std::string op = u.op->name()->str();
    if (op == "relu") byName["x"] = u.inputs[0], byName["r1"] = u.outputs[0];
    if (op == "relu6") byName["r2"] = u.outputs[0];
    if (op == "add") byName["s"] = u.outputs[0];
  }
  auto quant = [&](const char* n) { return getTensorDescription(byName[n])->quant.get(); };
  ASSERT_NE(quant("x"), nullptr);
  EXPECT_EQ(quant("r1"), quant("x"));
  EXPECT_EQ(quant("r2"), quant("x"));
  EXPECT_NE(quant("s"), quant("x"));
}

}  // namespace
}  // namespace hnq::interpreter_test
