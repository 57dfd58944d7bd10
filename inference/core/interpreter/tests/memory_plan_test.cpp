// A session of several pipelines on the CPU with the real dynamic allocator:
// storage is reused across ops, and no tensor shares storage with another
// while both are live. The net is built so that a wrong plan shows in the
// values too: the input and an early intermediate are read again at the end,
// after many short-lived tensors have come and gone.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hnq_interpreter/interpreter.h"
#include "hnq_test_support/net_builder.h"

namespace hnq {
namespace {

using test::NetBuilder;

std::vector<uint8_t> chainModel() {
  NetBuilder b;
  b.input("x", {2, 5, 4, 3});
  b.unary(1, "n0", "x", "t0");         // t0 = -x, read again at the very end
  b.unary(0, "a1", "t0", "t1");        // short-lived chain
  b.unary(4, "s2", "t1", "t2");
  b.binary(1, "d3", "t2", "t0", "t3");
  b.unary(1, "n4", "t3", "t4");
  b.unary(0, "a5", "t4", "mid");       // end of the first path
  b.unary(4, "s6", "mid", "t6");       // second path
  b.binary(0, "p7", "t6", "mid", "t7");
  b.unary(1, "n8", "t7", "t8");
  b.binary(2, "m9", "t8", "x", "t9");  // x and t0 live across both paths
  b.binary(0, "out", "t9", "t0", "y");
  b.output("y");
  return b.finish();
}

float reference(float x) {
  const float t0 = -x, t1 = std::fabs(t0), t2 = t1 * t1, t3 = t2 - t0, t4 = -t3, mid = std::fabs(t4);
  const float t6 = mid * mid, t7 = t6 + mid, t8 = -t7, t9 = t8 * x;
  return t9 + t0;
}

struct Live {
  int first = 1 << 30, last = -1;
};

// Checks, over the steps of all pipelines in run order, that two tensors
// whose lifetimes overlap never overlap in memory; returns how many pairs of
// tensors share storage (reuse).
int checkPlan(Session* s, const Tensor* input, const Tensor* output) {
  std::map<const Tensor*, Live> live;
  int k = 0;
  for (size_t p = 0; p < s->pipelineCount(); ++p)
    for (OpUnit& u : s->pipeline(p)->units())
      for (LoweredOp* step : u.execute.ops) {
        for (Tensor* t : step->outputs) live[t].first = std::min(live[t].first, k);
        std::vector<Tensor*> reads = step->inputs;
        if (step->op->type() == OpType_Raster)
          for (const RasterSlice& r : getTensorDescription(step->inputs[0])->regions) reads.push_back(r.origin);
        for (Tensor* t : reads) {
          live[t].last = std::max(live[t].last, k);
          live[t].first = std::min(live[t].first, k);
        }
        ++k;
      }
  // The caller fills the input before the run and reads the output after it.
  live[input].first = 0;
  live[output].last = k;
  int shared = 0;
  for (auto a = live.begin(); a != live.end(); ++a)
    for (auto b = std::next(a); b != live.end(); ++b) {
      const Tensor* ta = a->first;
      const Tensor* tb = b->first;
      if (ta->host == nullptr || tb->host == nullptr) continue;
      const uint8_t* a0 = ta->host;
      const uint8_t* a1 = a0 + ta->byteSize();
      const uint8_t* b0 = tb->host;
      const uint8_t* b1 = b0 + tb->byteSize();
      const bool memory = a0 < b1 && b0 < a1;
      const bool time = a->second.first <= b->second.last && b->second.first <= a->second.last;
      EXPECT_FALSE(memory && time) << "live tensors share storage: steps [" << a->second.first << ", "
                                   << a->second.last << "] and [" << b->second.first << ", " << b->second.last << "]";
      if (memory) ++shared;
    }
  return shared;
}

class MemoryPlan : public ::testing::TestWithParam<int> {};

TEST_P(MemoryPlan, SeveralPipelinesReuseWithoutClobbering) {
  const int threads = GetParam();
  auto bytes = chainModel();
  std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
  ASSERT_NE(net, nullptr);
  // Path 1: x -> mid; path 2: mid (and x, t0) -> y. Path names are tensors.
  SessionConfig first, second;
  first.threadCount = second.threadCount = threads;
  first.pathMode = second.pathMode = 1;
  first.pathInputs = {"x"};
  first.pathOutputs = {"mid", "t0"};
  second.pathInputs = {"mid", "x", "t0"};
  second.pathOutputs = {"y"};
  Session* s = net->createSessionForConfigs({first, second});
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->pipelineCount(), 2u);
  ASSERT_EQ(s->pipeline(0)->units().size(), 6u);
  ASSERT_EQ(s->pipeline(1)->units().size(), 5u);
  ASSERT_FALSE(s->needsResize());
  Tensor* x = net->sessionInput(s, "x");
  ASSERT_NE(x, nullptr);
  Tensor* y = net->sessionOutput(s, "y");
  ASSERT_NE(y, nullptr);
  const std::vector<int> shape = x->shape();
  std::vector<float> in(size_t(2 * 5 * 4 * 3));
  for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(float(i) * 0.71f) * 3.0f;
  for (int run = 0; run < 2; ++run) {
    std::unique_ptr<Tensor> host(Tensor::createHost(shape, kFloat32, in.data(), DIMENSION_NCHW));
    ASSERT_TRUE(x->copyFromHost(host.get()));
    ASSERT_EQ(net->runSession(s), NO_ERROR);
    std::vector<float> out(in.size());
    std::unique_ptr<Tensor> result(Tensor::createHost(shape, kFloat32, out.data(), DIMENSION_NCHW));
    ASSERT_TRUE(y->copyToHost(result.get()));
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], reference(in[i])) << i;
    for (float& v : in) v = v * 0.5f + 1.0f;
  }
  const int shared = checkPlan(s, x, y);
  EXPECT_GT(shared, 0) << "the allocator reused no storage";
}

INSTANTIATE_TEST_SUITE_P(Threads, MemoryPlan, ::testing::Values(1, 4));

}  // namespace
}  // namespace hnq
