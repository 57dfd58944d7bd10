// RNNSequenceGRU: the two candidate forms agree when every reset gate is 1;
// per-step states without a final-state output; refusals of short weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "cpu_test_util.h"

namespace hnq {
namespace {

using testing_util::CpuFixture;
using testing_util::OwnedOp;

OwnedOp gruOp(int units, bool linearBeforeReset, bool allSteps) {
  return testing_util::makeOp(OpType_RNNSequenceGRU, OpParams_RNNParams, [&](flatbuffers::FlatBufferBuilder& b) {
    return CreateRNNParams(b, units, false, linearBeforeReset, allSteps).Union();
  });
}

class GruOp : public ::testing::TestWithParam<int> {};

TEST_P(GruOp, ResetGatesOfOneGiveTheSameCandidateInBothForms) {
  CpuFixture f(GetParam());
  const int T = 3, B = 2, I = 3, U = 5;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  auto filled = [&](std::vector<int> shape) {
    Tensor* t = f.tensor(shape);
    for (int i = 0; i < t->elementCount(); ++i) t->data<float>()[i] = d(rng);
    return t;
  };
  Tensor* x = filled({T, B, I});
  Tensor* Wg = filled({I + U, 2 * U});
  Tensor* bg = filled({2 * U});
  Tensor* Wc = filled({I + U, U});
  Tensor* bc = filled({U});
  Tensor* rb = filled({3 * U});
  // Reset columns pushed to +100: every reset gate rounds to exactly 1.
  for (int k = U; k < 2 * U; ++k) bg->data<float>()[k] = 100.0f;
  Tensor* plain = f.tensor({1, B, U});
  Tensor* linear = f.tensor({1, B, U});
  OwnedOp a = gruOp(U, false, false), b = gruOp(U, true, false);
  ASSERT_EQ(f.run(a.op(), {x, Wg, bg, Wc, bc, rb}, {plain}), NO_ERROR);
  ASSERT_EQ(f.run(b.op(), {x, Wg, bg, Wc, bc, rb}, {linear}), NO_ERROR);
  for (int i = 0; i < B * U; ++i) EXPECT_NEAR(plain->data<float>()[i], linear->data<float>()[i], 1e-6f) << i;
  // Every step's state with one output: the last step equals the final state.
  Tensor* steps = f.tensor({T, 1, B, U});
  OwnedOp all = gruOp(U, false, true);
  ASSERT_EQ(f.run(all.op(), {x, Wg, bg, Wc, bc, rb}, {steps}), NO_ERROR);
  EXPECT_EQ(0, std::memcmp(steps->data<float>() + (T - 1) * B * U, plain->data<float>(), B * U * 4));
  // Weights shorter than (I + U) x 2U are refused.
  Tensor* shortWg = f.tensor({I + U, U});
  EXPECT_EQ(f.run(a.op(), {x, shortWg, bg, Wc, bc, rb}, {plain}), NOT_SUPPORTED);
}

INSTANTIATE_TEST_SUITE_P(Threads, GruOp, ::testing::Values(1, 4));

}  // namespace
}  // namespace hnq
