// Clones of the float convolutions that keep transformed or packed weights
// (sessions sharing a model, static modules): a clone on another runtime's
// back end takes no storage of its own for the weights, runs after its
// source is gone and gives the source's output bit for bit, which a direct
// double-precision convolution confirms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "conv_test_util.h"
#include "hnq_cpu/conv/convolution.h"

namespace hnq {
namespace {

using conv_test::ConvShape;
using testing_util::CpuFixture;
using testing_util::OwnedOp;

struct CloneCase {
  const char* name;
  OpType type;
  int C, OC, H, W;
  ConvShape s;
  ConvolutionKind kind;
};

void PrintTo(const CloneCase& c, std::ostream* os) { *os << c.name; }

ConvShape square(int k, int stride, int pad) {
  ConvShape s;
  s.kx = s.ky = k;
  s.sx = s.sy = stride;
  s.px = s.py = pad;
  return s;
}

// An NC4HW4 tensor of NCHW values; padding lanes NaN, so a read of them shows.
Tensor* packed(CpuFixture& f, const std::vector<float>& values, int C, int H, int W) {
  Tensor* t = f.tensor({1, C, H, W}, kFloat32, DIMENSION_NC4HW4);
  float* d = t->data<float>();
  std::fill(d, d + size_t((C + 3) / 4) * 4 * H * W, std::numeric_limits<float>::quiet_NaN());
  if (!values.empty()) conv_test::packNCHW(d, values, 1, C, H, W);
  return t;
}

bool resizeAndRun(CpuFixture& f, Execution* e, Tensor* in, Tensor* out) {
  if (e->onResize({in}, {out}) != NO_ERROR) return false;
  f.backend->onBeginExecute();
  const ErrorCode code = e->onExecute({in}, {out});
  f.backend->onEndExecute();
  return code == NO_ERROR;
}

class ConvolutionClone : public ::testing::TestWithParam<CloneCase> {};

TEST_P(ConvolutionClone, SharesTheWeightsAndGivesTheSourceOutput) {
  const CloneCase& c = GetParam();
  const bool depthwise = c.type == OpType_ConvolutionDepthwise;
  ConvShape s = c.s;
  if (depthwise) s.group = c.C;
  const int OH = (c.H + 2 * s.py - s.ky) / s.sy + 1, OW = (c.W + 2 * s.px - s.kx) / s.sx + 1;
  const auto x = conv_test::randomFloats(size_t(c.C) * c.H * c.W, 21);
  const auto w = conv_test::randomFloats(size_t(c.OC) * (c.C / s.group) * s.kx * s.ky, 22);
  const auto bias = conv_test::randomFloats(size_t(c.OC), 23);
  OwnedOp op = conv_test::convOp(c.type, s, c.C / s.group, c.OC, w, &bias);

  CpuFixture source(2);
  CpuFixture target(2);
  Tensor* in = packed(source, x, c.C, c.H, c.W);
  Tensor* out = packed(source, {}, c.OC, OH, OW);
  std::unique_ptr<Execution> original(source.backend->onCreateExecution({in}, {out}, op.op()));
  ASSERT_TRUE(original != nullptr && original->valid());
  ASSERT_EQ(static_cast<ConvolutionExecutionBase*>(original.get())->kind(), c.kind);
  ASSERT_TRUE(resizeAndRun(source, original.get(), in, out));
  const size_t count = size_t((c.OC + 3) / 4) * 4 * OH * OW;
  const std::vector<float> want(out->data<float>(), out->data<float>() + count);

  // The clone is made on a back end of another runtime, whose static pool
  // holds every packed weight its executions own: it stays empty.
  ASSERT_EQ(target.runtime->staticAllocator->usedCount(), 0u);
  EXPECT_TRUE(original->onClone(nullptr, op.op(), nullptr));
  // Without the op's convolution parameters there is nothing to clone from.
  const OwnedOp bare = testing_util::makeBareOp(c.type);
  for (const ModelOp* without : {static_cast<const ModelOp*>(nullptr), bare.op()}) {
    Execution* none = nullptr;
    EXPECT_FALSE(original->onClone(target.backend.get(), without, &none));
    EXPECT_EQ(none, nullptr);
  }
  Execution* made = nullptr;
  ASSERT_TRUE(original->onClone(target.backend.get(), op.op(), &made));
  std::unique_ptr<Execution> clone(made);
  ASSERT_TRUE(clone != nullptr && clone->valid());
  EXPECT_EQ(clone->backend(), target.backend.get());
  EXPECT_EQ(static_cast<ConvolutionExecutionBase*>(clone.get())->kind(), c.kind);
  EXPECT_EQ(target.runtime->staticAllocator->usedCount(), 0u) << "the clone packed its own weights";
  EXPECT_EQ(target.runtime->staticAllocator->totalBytes(), 0u);

  // The source goes first; the clone still reads the shared weights.
  original.reset();
  Tensor* in2 = packed(target, x, c.C, c.H, c.W);
  Tensor* out2 = packed(target, {}, c.OC, OH, OW);
  ASSERT_TRUE(resizeAndRun(target, clone.get(), in2, out2));
  EXPECT_EQ(std::memcmp(out2->data<float>(), want.data(), count * sizeof(float)), 0) << c.name;

  const conv_test::Reference ref =
      conv_test::directConvolution(x, 1, c.C, c.H, c.W, w, bias, c.OC, OH, OW, s, s.px, s.py);
  const std::vector<float> got = conv_test::unpackNCHW(out2->data<float>(), 1, c.OC, OH, OW);
  ASSERT_EQ(got.size(), ref.value.size());
  size_t bad = 0;
  for (size_t i = 0; i < got.size(); ++i)
    if (!(std::fabs(double(got[i]) - ref.value[i]) <= 1e-4 * ref.magnitude[i] + 1e-6) && bad++ < 5)
      ADD_FAILURE() << c.name << " at " << i << ": got " << got[i] << ", want " << ref.value[i];
  EXPECT_EQ(bad, 0u);
}

// Winograd needs a few tiles per thread to be chosen; depthwise with stride 2
// takes the general depthwise execution, 3x3 with stride 1 the F(2,3) one.
const CloneCase kCloneCases[] = {
    {"depthwise_3x3", OpType_ConvolutionDepthwise, 6, 6, 9, 10, square(3, 1, 1), ConvolutionKind::Depthwise3x3},
    {"winograd_k3", OpType_Convolution, 8, 12, 24, 20, square(3, 1, 1), ConvolutionKind::Winograd},
    {"depthwise_k3_s2", OpType_ConvolutionDepthwise, 6, 6, 13, 11, square(3, 2, 1), ConvolutionKind::Depthwise},
    {"depthwise_k5", OpType_ConvolutionDepthwise, 5, 5, 9, 10, square(5, 1, 2), ConvolutionKind::Depthwise},
};

INSTANTIATE_TEST_SUITE_P(Kinds, ConvolutionClone, ::testing::ValuesIn(kCloneCases),
                         [](const ::testing::TestParamInfo<CloneCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hnq
