// Saving and loading expression graphs; a saved graph run through the
// engine's session gives the graph's own outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "hnq_express/builders.h"
#include "hnq_express/executor.h"
#include "hnq_express/variable_io.h"
#include "hnq_interpreter/interpreter.h"
#include "hnq_model/object_form.h"
#include "orvia_test/temp_files.h"

#include "express_test_util.h"

namespace hnq::express {
namespace {

using namespace test;

// ---- the same graph through a session, with 1 and 4 threads ----

TEST(ExprSession, SavedGraphRunsThroughASessionWithTheGraphsOutputs) {
  for (int threads : {1, 4}) {
    auto executor = GraphExecutor::create(0, nullptr, threads);
    ASSERT_NE(executor, nullptr);
    ExecutorStackGuard guard(executor);
    const std::vector<float> xs = wave(2 * 3 * 4 * 5, 1.5f, 0.7f);
    VarPtr x = placeholderWith({2, 3, 4, 5}, xs);
    x->setName("x");
    const std::vector<float> cs = wave(3 * 4 * 5, 0.8f, 2.0f);
    VarPtr c = exprConst(cs.data(), {1, 3, 4, 5}, LAYOUT_NCHW);
    VarPtr y = exprTanh(exprMaximum(x * c, exprSin(x)) - exprExp(c));
    y->setName("y");
    std::vector<float> graph = readFloats(y);
    ASSERT_EQ(graph.size(), xs.size());
    for (size_t i = 0; i < xs.size(); ++i) {
      const double xv = xs[i], cv = cs[i % cs.size()];
      EXPECT_NEAR(graph[i], std::tanh(std::max(xv * cv, std::sin(xv)) - std::exp(cv)), 2.5e-4) << i;  // the CPU tanh is an approximation
    }
    const std::vector<uint8_t> model = saveVariablesToBuffer({y});
    const std::vector<float> session = runSession(model, "x", xs, "y", threads);
    ASSERT_EQ(session.size(), graph.size()) << threads;
    for (size_t i = 0; i < graph.size(); ++i) EXPECT_NEAR(session[i], graph[i], 1e-6) << i;
  }
}

// ---- saving and loading ----

TEST(ExprIo, AnInputListingTwoOutputsGivesOneVariable) {
  // A model whose input op lists a second output tensor: the node holds one,
  // so the load makes one variable, and reading it reads that tensor.
  VarPtr x = exprPlaceholder({2, 2}, LAYOUT_NCHW);
  x->setName("x");
  ModelGraphObject g;
  saveVariables({x}, &g);
  ASSERT_EQ(g.oplist.size(), 1u);
  g.oplist[0]->outputIndexes.push_back(1);
  g.tensorName.push_back("ghost");
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(packModelGraph(builder, g));
  VarList loaded = loadVariables(builder.GetBufferPointer(), builder.GetSize());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->name(), "x");
  const float values[4] = {1, 2, 3, 4};
  std::memcpy(loaded[0]->writeData(), values, sizeof values);
  EXPECT_EQ(readFloats(loaded[0]), (std::vector<float>{1, 2, 3, 4}));
}


// A constant's data vector holds its whole shape, nothing (content unknown),
// or is damaged. Content unknown: the shape is the model's word alone, so
// the load gives it no storage (a few bytes of model asked for gigabytes),
// and what needs its content is refused, not computed from garbage.
TEST(ExprIo, ConstantDataShorterThanItsShape) {
  auto executor = GraphExecutor::create(0, nullptr, 1);
  ASSERT_NE(executor, nullptr);
  ExecutorStackGuard guard(executor);
  struct Case {
    std::vector<int32_t> dims;
    size_t floats;     // elements in the float vector
    bool loads;        // the load gives a variable
    bool hasContent;   // the variable reads back the model's values
  };
  const Case cases[] = {
      {{2, 3}, 6, true, true},                // whole shape
      {{2, 3}, 0, true, false},               // no data: content unknown
      {{256, 1024, 1024}, 0, true, false},    // 1 GB declared, no data
      {{2, 3}, 5, false, false},              // one element short
      {{256, 1024, 1024}, 1, false, false},   // 1 GB declared, one element
  };
  for (const Case& c : cases) {
    ModelGraphObject g;
    auto op = std::make_unique<ModelOpObject>();
    op->type = OpType_Const;
    op->name = "k";
    op->outputIndexes = {0};
    TensorDataObject blob;
    blob.dataType = 1;
    blob.format = DataFormat_NCHW;
    blob.dims = c.dims;
    for (size_t i = 0; i < c.floats; ++i) blob.floats.push_back(0.25f * float(i) - 1.0f);
    op->params.set(std::move(blob));
    g.oplist.push_back(std::move(op));
    g.tensorName = {"k"};
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(packModelGraph(builder, g));
    VarList loaded = loadVariables(builder.GetBufferPointer(), builder.GetSize());
    SCOPED_TRACE(std::to_string(c.dims.size()) + " dims, " + std::to_string(c.floats) + " floats");
    if (!c.loads) {
      EXPECT_TRUE(loaded.empty());
      continue;
    }
    ASSERT_EQ(loaded.size(), 1u);
    const VariableInfo* info = loaded[0]->info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->dims, c.dims);
    const auto* p = static_cast<const float*>(loaded[0]->readData());
    // An op on it is run only at the small shapes (its output would take the
    // declared size).
    const bool small = info->size <= 64;
    VarPtr negated = exprNegate(loaded[0]);
    const auto* q = small ? static_cast<const float*>(negated->readData()) : nullptr;
    if (!c.hasContent) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(q, nullptr);
      // Saved again, it stays a constant without data.
      ModelGraphObject again;
      saveVariables({loaded[0]}, &again);
      ASSERT_EQ(again.oplist.size(), 1u);
      ASSERT_NE(again.oplist[0]->params.asTensorData(), nullptr);
      EXPECT_TRUE(again.oplist[0]->params.asTensorData()->floats.empty());
      EXPECT_EQ(again.oplist[0]->params.asTensorData()->dims, c.dims);
      continue;
    }
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    for (size_t i = 0; i < c.floats; ++i) {
      EXPECT_EQ(p[i], 0.25f * float(i) - 1.0f) << i;
      EXPECT_EQ(q[i], 1.0f - 0.25f * float(i)) << i;
    }
  }
}

TEST(ExprIo, SaveIsStableAndNamesUnnamedNodes) {
  VarPtr x = exprPlaceholder({2, 2}, LAYOUT_NCHW);
  x->setName("in");
  const int32_t ints[2] = {7, -3};
  VarPtr k = exprConst(ints, {2}, LAYOUT_NCHW, kInt32);
  const int16_t shorts[2] = {1, 2};
  VarPtr s16 = exprConst(shorts, {2}, LAYOUT_NCHW, ElementType(0, 16));
  VarPtr y = exprAbs(x);
  VarPtr z = exprAdd(y, x);
  z->setName("out");
  const std::vector<uint8_t> first = saveVariablesToBuffer({z, k, s16});
  ModelGraphObject g;
  saveVariables({z, k, s16}, &g);
  ASSERT_EQ(g.oplist.size(), 5u);
  // Order: in, Abs (position 2, unnamed), out, the int32 constant, the int16 constant.
  EXPECT_EQ(g.oplist[0]->type, OpType_Input);
  EXPECT_EQ(g.oplist[1]->name, "UnaryOp2");
  EXPECT_EQ(g.tensorName[1], "UnaryOp2");
  EXPECT_EQ(g.oplist[2]->inputIndexes, (std::vector<int32_t>{1, 0}));
  ASSERT_NE(g.oplist[3]->params.asTensorData(), nullptr);
  EXPECT_EQ(g.oplist[3]->params.asTensorData()->int32s, (std::vector<int32_t>{7, -3}));
  EXPECT_EQ(g.oplist[4]->params.asTensorData()->dataType, 1);
  EXPECT_TRUE(g.oplist[4]->params.asTensorData()->floats.empty());

  VarList loaded = loadVariables(first.data(), first.size());
  ASSERT_EQ(loaded.size(), 5u);
  const std::vector<uint8_t> second = saveVariablesToBuffer({loaded[2], loaded[3], loaded[4]});
  ModelGraphObject g2;
  saveVariables({loaded[2], loaded[3], loaded[4]}, &g2);
  for (size_t i = 0; i < g.oplist.size() && i < g2.oplist.size(); ++i) EXPECT_TRUE(*g.oplist[i] == *g2.oplist[i]) << i;
  EXPECT_EQ(g.tensorName, g2.tensorName);
  EXPECT_EQ(first, second);

  VarMap map = loadVariableMap(first.data(), first.size());
  auto io = splitInputsOutputs(map);
  ASSERT_EQ(io.first.size(), 1u);
  EXPECT_EQ(io.first.begin()->first, "in");
  EXPECT_EQ(io.second.count("out"), 1u);
  EXPECT_EQ(io.second.count("in"), 0u);

  // A file round trip reads the same graph; a damaged buffer is refused.
  const std::string path = orvia_test::makeTempFile("express_save_");
  ASSERT_FALSE(path.empty());
  saveVariables({z, k, s16}, path.c_str());
  VarList fromFile = loadVariables(path.c_str());
  ASSERT_EQ(fromFile.size(), 5u);
  EXPECT_EQ(fromFile[2]->name(), "out");
  std::remove(path.c_str());
  std::vector<uint8_t> damaged = first;
  damaged[0] ^= 0x40;
  EXPECT_TRUE(loadVariables(damaged.data(), damaged.size()).empty());
  EXPECT_TRUE(loadVariables("/nonexistent/express/graph.hnq").empty());
}

TEST(ExprIo, LoadedGraphComputesAsTheOriginal) {
  VarPtr x = exprPlaceholder({4}, LAYOUT_NCHW);
  x->setName("x");
  const float w[4] = {1, 2, 3, 4};
  VarPtr y = exprSquaredDifference(x, exprConst(w, {4}, LAYOUT_NCHW));
  y->setName("y");
  const std::vector<uint8_t> bytes = saveVariablesToBuffer({y});
  VarMap map = loadVariableMap(bytes.data(), bytes.size());
  ASSERT_EQ(map.count("x"), 1u);
  const float in[4] = {0, 2, 5, -1};
  std::memcpy(map["x"]->writeData(), in, 16);
  EXPECT_EQ(readFloats(map["y"]), (std::vector<float>{1, 0, 4, 25}));
}

}  // namespace
}  // namespace hnq::express
