// Every operator of the runtime against the float64 reference, on one-op
// models written to "TFL3" and read back.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "model_writer.h"
#include "reference_ops.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"

namespace {

namespace tw = orvia::tflite_writer;

// The generator is taken by reference and moves on with each call, so the order of calls in a test
// decides which values the input, filter and bias get.
std::vector<float> random_values(size_t n, std::mt19937& rng, float lo = -3.0f, float hi = 3.0f) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Widening float to double is exact, so the reference starts from the same numbers as the runtime.
// The vector must hold h * w * c values for a batch of one.
ref::Tensor4 to_ref(const std::vector<float>& v, int h, int w, int c) {
  ref::Tensor4 t = ref::make(1, h, w, c);
  for (size_t i = 0; i < v.size(); ++i) t.v[i] = v[i];
  return t;
}

// Loads the model, feeds `inputs` (in graph-input order) and returns the
// output tensor's values and shape.
struct RunResult {
  std::vector<int> shape;
  std::vector<float> values;
};

// Uses EXPECT throughout because ASSERT cannot be used in a function that returns a value. Callers
// pass the result of finish() directly, and that temporary lives until the whole call expression
// ends, so it outlasts the model and interpreter here.
RunResult run(const std::vector<uint8_t>& bytes, const std::vector<std::vector<float>>& inputs) {
  auto model = tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(bytes.data()),
                                                        bytes.size());
  EXPECT_TRUE(model);
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interp;
  EXPECT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interp, 1), kTfLiteOk);
  EXPECT_TRUE(interp);
  EXPECT_EQ(interp->AllocateTensors(), kTfLiteOk);
  for (size_t i = 0; i < inputs.size(); ++i) {
    TfLiteTensor* t = interp->input_tensor(i);
    // Compares sizes in bytes ahead of the copy below, which writes as many floats as the caller
    // supplied.
    EXPECT_EQ(t->bytes, inputs[i].size() * sizeof(float));
    std::copy(inputs[i].begin(), inputs[i].end(), t->data.f);
  }
  EXPECT_EQ(interp->Invoke(), kTfLiteOk);
  const TfLiteTensor* out = interp->output_tensor(0);
  RunResult r;
  r.shape.assign(out->dims->data, out->dims->data + out->dims->size);
  // The values are copied out because the interpreter is local and is destroyed on return.
  r.values.assign(out->data.f, out->data.f + out->bytes / sizeof(float));
  return r;
}

// The tolerance is absolute near zero and relative for large values: a wanted 0 allows 0.0001, a
// wanted 100 allows 0.0101. Shape and size are asserted first so the loop stays inside both
// vectors.
void expect_near(const RunResult& got, const ref::Tensor4& want) {
  ASSERT_EQ(got.shape, (std::vector<int>{want.n, want.h, want.w, want.c}));
  ASSERT_EQ(got.values.size(), want.v.size());
  for (size_t i = 0; i < want.v.size(); ++i)
    ASSERT_NEAR(got.values[i], want.v[i], 1e-4 * (1.0 + std::fabs(want.v[i]))) << "element " << i;
}

struct ConvCase {
  int h, w, in_c, out_c, k_h, k_w, stride;
  bool same;
  bool relu6;
};

class Conv2DTest : public ::testing::TestWithParam<ConvCase> {};

TEST_P(Conv2DTest, MatchesReference) {
  const ConvCase c = GetParam();
  // Seeding from the shape gives a case the same data on each run, whichever other cases run.
  std::mt19937 rng(c.h * 131 + c.w * 7 + c.k_h);
  const auto input = random_values(size_t(c.h) * c.w * c.in_c, rng);
  const auto filter = random_values(size_t(c.out_c) * c.k_h * c.k_w * c.in_c, rng, -1.0f, 1.0f);
  const auto bias = random_values(size_t(c.out_c), rng);

  tw::ModelWriter m;
  const int in = m.add_tensor("input", {1, c.h, c.w, c.in_c});
  const int f = m.add_tensor("conv/Variable", {c.out_c, c.k_h, c.k_w, c.in_c}, filter);
  const int b = m.add_tensor("conv/Conv2D_bias", {c.out_c}, bias);
  // The declared height and width are 1 whatever the case, so for the 6 x 10 input the shape check
  // in expect_near passes only if the runtime works out the output shape itself.
  const int out = m.add_tensor("out", {1, 1, 1, c.out_c});
  tw::OpOptions o;
  o.padding = c.same ? tw::Padding::kSame : tw::Padding::kValid;
  o.stride_w = o.stride_h = c.stride;
  o.activation = c.relu6 ? tw::Activation::kRelu6 : tw::Activation::kNone;
  m.add_op(tw::Op::kConv2D, {in, f, b}, {out}, o);
  m.set_inputs({in});
  m.set_outputs({out});

  ref::Tensor4 x = to_ref(input, c.h, c.w, c.in_c);
  // The reference knows only sliding windows without padding, so SAME is done by padding the
  // picture first. For VALID the input goes in as it is.
  if (c.same) x = ref::pad_same(x, c.k_h, c.k_w, c.stride, c.stride);
  ref::Tensor4 want = ref::conv_valid(x, filter, bias, c.out_c, c.k_h, c.k_w, c.stride, c.stride);
  if (c.relu6) ref::relu6(want);
  expect_near(run(m.finish(), {input}), want);
}

// The cases differ in how padding falls. Height 7 with kernel 2 and stride 2 needs one row, which
// goes after; height 9 with kernel 3 and stride 2 needs two, one on each side. In the 1 x 1
// picture under a 3 x 3 kernel only the centre tap meets input.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Conv2DTest,
    ::testing::Values(ConvCase{6, 10, 8, 16, 1, 1, 1, true, true},
                      ConvCase{8, 12, 4, 8, 2, 2, 2, true, true},   // the haar layer
                      ConvCase{7, 9, 4, 8, 2, 2, 2, true, false},   // odd sizes: pad after
                      ConvCase{9, 7, 8, 8, 3, 3, 1, true, true},
                      ConvCase{5, 6, 16, 4, 1, 1, 1, true, false},  // the output layer
                      ConvCase{9, 11, 3, 5, 3, 3, 2, true, false},
                      ConvCase{9, 11, 3, 5, 3, 3, 1, false, false},
                      ConvCase{1, 1, 2, 3, 3, 3, 1, true, true}));

// The kernel is square and k is its side; the stride holds for both axes.
struct DepthwiseCase {
  int h, w, in_c, mult, k, stride;
};

class DepthwiseTest : public ::testing::TestWithParam<DepthwiseCase> {};

TEST_P(DepthwiseTest, MatchesReference) {
  const DepthwiseCase c = GetParam();
  std::mt19937 rng(c.h * 17 + c.mult);
  const int out_c = c.in_c * c.mult;
  const auto input = random_values(size_t(c.h) * c.w * c.in_c, rng);
  const auto filter = random_values(size_t(c.k) * c.k * out_c, rng, -1.0f, 1.0f);
  const auto bias = random_values(size_t(out_c), rng);

  tw::ModelWriter m;
  const int in = m.add_tensor("input", {1, c.h, c.w, c.in_c});
  const int f = m.add_tensor("dw/Variable", {1, c.k, c.k, out_c}, filter);
  const int b = m.add_tensor("dw/Conv2D_bias", {out_c}, bias);
  const int out = m.add_tensor("out", {1, c.h, c.w, out_c});
  tw::OpOptions o;
  // Padding is left at the writer's default, SAME, which is why the reference input goes through
  // pad_same with the same kernel and stride.
  o.stride_w = o.stride_h = c.stride;
  o.depth_multiplier = c.mult;
  o.activation = tw::Activation::kRelu6;
  m.add_op(tw::Op::kDepthwiseConv2D, {in, f, b}, {out}, o);
  m.set_inputs({in});
  m.set_outputs({out});

  ref::Tensor4 x = ref::pad_same(to_ref(input, c.h, c.w, c.in_c), c.k, c.k, c.stride, c.stride);
  ref::Tensor4 want = ref::depthwise_valid(x, filter, bias, c.mult, c.k, c.k, c.stride, c.stride);
  ref::relu6(want);
  expect_near(run(m.finish(), {input}), want);
}

// The 3 x 3 picture under a 5 x 5 kernel gets two rows and columns of padding on each side, so
// taps are skipped at every output. The last case is the only one with several input channels, so
// it alone shows a wrong mapping from output to input channel.
INSTANTIATE_TEST_SUITE_P(Shapes, DepthwiseTest,
                         ::testing::Values(DepthwiseCase{9, 12, 1, 8, 5, 1},  // the first layer
                                           DepthwiseCase{6, 7, 1, 4, 5, 1},
                                           DepthwiseCase{3, 3, 1, 4, 5, 1},  // kernel larger than picture
                                           DepthwiseCase{8, 6, 3, 2, 3, 2}));

TEST(DepthToSpaceTest, MatchesReference) {
  std::mt19937 rng(5);
  // With one output channel the order of channels inside a block position cannot show; 2 and 8
  // bring it out. The block size is the writer's default of 2, matching the 2 passed to the
  // reference.
  for (int c : {1, 2, 8}) {
    const auto input = random_values(size_t(3) * 5 * 4 * c, rng);
    tw::ModelWriter m;
    const int in = m.add_tensor("input", {1, 3, 5, 4 * c});
    const int out = m.add_tensor("out", {1, 6, 10, c});
    m.add_op(tw::Op::kDepthToSpace, {in}, {out});
    m.set_inputs({in});
    m.set_outputs({out});
    expect_near(run(m.finish(), {input}), ref::depth_to_space(to_ref(input, 3, 5, 4 * c), 2));
  }
}

TEST(AddTest, MatchesReferenceWithAndWithoutActivation) {
  std::mt19937 rng(9);
  for (bool relu6 : {false, true}) {
    // Sums of two values from -8 to 8 reach from -16 to 16, so the RELU6 pass can meet both of its
    // limits.
    const auto a = random_values(4 * 6 * 3, rng, -8.0f, 8.0f);
    const auto b = random_values(4 * 6 * 3, rng, -8.0f, 8.0f);
    tw::ModelWriter m;
    const int ta = m.add_tensor("a", {1, 4, 6, 3});
    const int tb = m.add_tensor("b", {1, 4, 6, 3});
    const int out = m.add_tensor("out", {1, 4, 6, 3});
    tw::OpOptions o;
    o.activation = relu6 ? tw::Activation::kRelu6 : tw::Activation::kNone;
    m.add_op(tw::Op::kAdd, {ta, tb}, {out}, o);
    // The graph inputs are listed in the order in which run() is given a and b.
    m.set_inputs({ta, tb});
    m.set_outputs({out});
    ref::Tensor4 want = ref::add(to_ref(a, 4, 6, 3), to_ref(b, 4, 6, 3));
    if (relu6) ref::relu6(want);
    expect_near(run(m.finish(), {a, b}), want);
  }
}

}  // namespace
