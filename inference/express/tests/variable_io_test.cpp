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
