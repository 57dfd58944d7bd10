// Shape rules of the sliding-window ops: the worked numbers, as a table.
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <functional>
#include <random>
#include <memory>
#include <string>

#include "hnq_shape/shape_rules.h"

namespace hnq::conv_pool_rules_test {
namespace {

using orvia::platform::log_clear;
using orvia::platform::log_contains;

// One number serves both axes: convOp writes kernel, stride, pad and dilate to the X and the Y
// field alike, so the windows are square. The defaults give a 3 x 3 window at stride 1 without
// padding, which turns a 9 x 9 input into 7 x 7.
struct ConvSpec {
  int kernel = 3, stride = 1, pad = 0, dilate = 1, padMode = 0, outC = 16, inputCount = 0, group = 1;
  std::vector<int> pads, outPads;
  bool hasOutputShape = false;
};

flatbuffers::DetachedBuffer convOp(OpType type, const ConvSpec& s) {
  flatbuffers::FlatBufferBuilder fbb;
  // An empty list becomes a null offset, which FlatBuffers does not store, so the rule sees the
  // field as absent and not as a vector of length zero. Both vectors are written before
  // CreateConvCommon starts its table, because FlatBuffers does not allow a vector to be built
  // inside an open table.
  auto pads = s.pads.empty() ? flatbuffers::Offset<flatbuffers::Vector<int32_t>>() : fbb.CreateVector(s.pads);
  auto outPads = s.outPads.empty() ? flatbuffers::Offset<flatbuffers::Vector<int32_t>>() : fbb.CreateVector(s.outPads);
  auto common = CreateConvCommon(fbb, s.pad, s.pad, s.kernel, s.kernel, s.stride, s.stride, s.dilate, s.dilate,
                                 int8_t(s.padMode), s.group, s.outC, s.inputCount, false, false, pads, outPads,
                                 s.hasOutputShape);
  auto params = CreateConvParams(fbb, common);
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_ConvParams, params.Union(), 0, 0, type));
  // The returned buffer owns the bytes, so a ModelOp pointer taken from it with GetRoot is valid
  // only while the caller keeps the buffer.
  return fbb.Release();
}

// With window 3 at stride 2 the rounding mode shows: an extent of 6 gives 3 outputs with ceil and
// 2 with floor, while 7 gives 3 either way.
struct PoolSpec {
  int kernel = 3, stride = 2, pad = 0, padMode = 0;
  bool global = false, ceil = true, noKernel = false;
  std::vector<int> pads;
};

flatbuffers::DetachedBuffer poolOp(const PoolSpec& s) {
  flatbuffers::FlatBufferBuilder fbb;
  // The vector has to be finished before PoolParamsBuilder opens its table on the next line; the
  // builder then only stores the offset.
  auto pads = s.pads.empty() ? flatbuffers::Offset<flatbuffers::Vector<int32_t>>() : fbb.CreateVector(s.pads);
  PoolParamsBuilder b(fbb);
  b.add_padX(s.pad);
  b.add_padY(s.pad);
  b.add_isGlobal(s.global);
  // Skipping the setters leaves the fields out of the table, so a reader gets the schema's
  // defaults. The global pooling cases use this to show that their result does not need a window
  // size from the op.
  if (!s.noKernel) {
    b.add_kernelX(s.kernel);
    b.add_kernelY(s.kernel);
  }
  b.add_strideX(s.stride);
  b.add_strideY(s.stride);
  b.add_padType(int8_t(s.padMode));
  b.add_ceilModel(s.ceil);
  if (!s.pads.empty()) b.add_pads(pads);
  auto params = b.Finish();
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_PoolParams, params.Union(), 0, 0, OpType_Pooling));
  return fbb.Release();
}

struct ShapeCase {
  const char* name;
  // A factory and not a finished buffer: DetachedBuffer can only be moved, while gtest copies the
  // parameters. Each case therefore builds its op when it runs.
  std::function<flatbuffers::DetachedBuffer()> op;
  std::vector<std::vector<int>> inputs;
  DimensionType dimType;
  bool ok;
  // Compared only when ok is true; the refused cases leave it empty.
  std::vector<int> expected;
};

class ConvPoolShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ConvPoolShapes, Table) {
  initShapeRules();
  const ShapeCase& c = GetParam();
  // The buffer has to stay alive for the whole test, since op points into its bytes.
  auto buffer = c.op();
  const ModelOp* op = flatbuffers::GetRoot<ModelOp>(buffer.data());
  // Ownership stays here while inputs carries the raw pointers the shape function takes; both
  // lists are in the order of the case, so a second entry is the weight tensor.
  std::vector<std::unique_ptr<Tensor>> owned;
  std::vector<Tensor*> inputs;
  for (const auto& s : c.inputs) {
    owned.emplace_back(Tensor::createUnallocated(s, kFloat32, c.dimType));
    inputs.push_back(owned.back().get());
  }
  // Rank 4 is only a starting value: the im2col case expects a shape of two entries from this same
  // tensor, so the rule has to set the rank as well as the extents.
  Tensor out(4, c.dimType);
  // The assertion stops the case on a wrong verdict, so a shape is compared only after the rule
  // has accepted the op.
  ASSERT_EQ(computeOpOutputShape(op, inputs, {&out}), c.ok) << c.name;
  if (c.ok) {
    EXPECT_EQ(out.shape(), c.expected) << c.name;
  }
}

ConvSpec withPads(std::vector<int> pads, int padMode = 0) {
  ConvSpec s;
  // Stride 2 is what halves the extent: with pads of 1, (224 + 2 - 3) / 2 + 1 = 112 in integer
  // division, and without padding (224 - 3) / 2 + 1 = 111.
  s.stride = 2;
  s.pads = std::move(pads);
  s.padMode = padMode;
  return s;
}

// Worked sizes: conv_from_weight takes kernel 5 and 32 channels from the weights, 9 - 5 + 1 = 5,
// not the op's kernel 3. conv_dilated spans (3 - 1) x 2 + 1 = 5, again giving 5. deconv gives (8 -
// 1) x 2 + 4 - 2 = 16, and an output pad adds 1; in pad mode 2 the size is 8 x 2 = 16 whatever the
// pad or output pad. im2col has 3 x 3 x 3 = 27 rows and 2 x 3 x 3 = 18 columns. An inputCount that
// disagrees with the channels is refused only without a weight tensor.
const ShapeCase kCases[] = {
    {"conv_pads", [] { return convOp(OpType_Convolution, withPads({1, 1, 1, 1})); }, {{1, 3, 224, 224}}, DIMENSION_NCHW, true, {1, 16, 112, 112}},
    {"conv_same", [] { return convOp(OpType_Convolution, withPads({1, 1, 1, 1}, 2)); }, {{1, 3, 224, 224}}, DIMENSION_NCHW, true, {1, 16, 112, 112}},
    {"conv_valid", [] { return convOp(OpType_Convolution, withPads({}, 1)); }, {{1, 3, 224, 224}}, DIMENSION_NCHW, true, {1, 16, 111, 111}},
    {"conv_nhwc", [] { return convOp(OpType_Convolution, withPads({1, 1, 1, 1})); }, {{2, 224, 224, 3}}, DIMENSION_NHWC, true, {2, 112, 112, 16}},
    {"conv_from_weight", [] { ConvSpec s; s.outC = 0; return convOp(OpType_Convolution, s); }, {{1, 3, 9, 9}, {32, 3, 5, 5}}, DIMENSION_NCHW, true, {1, 32, 5, 5}},
    {"conv_channel_mismatch", [] { ConvSpec s; s.inputCount = 4; return convOp(OpType_Convolution, s); }, {{1, 3, 9, 9}}, DIMENSION_NCHW, false, {}},
    {"conv_channel_mismatch_with_weight", [] { ConvSpec s; s.inputCount = 4; return convOp(OpType_Convolution, s); }, {{1, 3, 9, 9}, {16, 3, 3, 3}}, DIMENSION_NCHW, true, {1, 16, 7, 7}},
    // A window larger than the padded input leaves no output (it used to be
    // shaped 0 x 0, or -3 x -3 without the pads list): refused.
    {"conv_pads_narrow", [] { ConvSpec s; s.kernel = 5; s.pads = {0, 0, 0, 0}; return convOp(OpType_Convolution, s); }, {{1, 3, 3, 3}}, DIMENSION_NCHW, false, {}},
    {"conv_plain_pad_negative", [] { ConvSpec s; s.kernel = 7; return convOp(OpType_Convolution, s); }, {{1, 3, 3, 3}}, DIMENSION_NCHW, false, {}},
    {"conv_dilated", [] { ConvSpec s; s.dilate = 2; return convOp(OpType_Convolution, s); }, {{1, 3, 9, 9}}, DIMENSION_NCHW, true, {1, 16, 5, 5}},
    {"conv_zero_stride", [] { ConvSpec s; s.stride = 0; return convOp(OpType_Convolution, s); }, {{1, 3, 9, 9}}, DIMENSION_NCHW, false, {}},
    {"conv_huge_pad", [] { ConvSpec s; s.pad = 2000000000; return convOp(OpType_Convolution, s); }, {{1, 3, 9, 9}}, DIMENSION_NCHW, false, {}},
    {"deconv", [] { ConvSpec s; s.kernel = 4; s.stride = 2; s.pad = 1; return convOp(OpType_Deconvolution, s); }, {{1, 8, 8, 8}}, DIMENSION_NCHW, true, {1, 16, 16, 16}},
    {"deconv_same", [] { ConvSpec s; s.kernel = 4; s.stride = 2; s.pad = 3; s.padMode = 2; return convOp(OpType_Deconvolution, s); }, {{1, 8, 8, 8}}, DIMENSION_NCHW, true, {1, 16, 16, 16}},
    {"deconv_out_pad", [] { ConvSpec s; s.kernel = 4; s.stride = 2; s.pad = 1; s.outPads = {1, 1}; return convOp(OpType_Deconvolution, s); }, {{1, 8, 8, 8}}, DIMENSION_NCHW, true, {1, 16, 17, 17}},
    {"deconv_same_out_pad", [] { ConvSpec s; s.kernel = 4; s.stride = 2; s.pad = 1; s.padMode = 2; s.outPads = {1, 1}; return convOp(OpType_Deconvolution, s); }, {{1, 8, 8, 8}}, DIMENSION_NCHW, true, {1, 16, 16, 16}},
    {"im2col", [] { ConvSpec s; return convOp(OpType_Im2Col, s); }, {{2, 3, 5, 5}}, DIMENSION_NCHW, true, {27, 18}},
    // Window area times channels past int64 (the fuzz finding): refused, not overflowed.
    {"im2col_rows_past_int64", [] { ConvSpec s; s.kernel = 524287; s.inputCount = 0; return convOp(OpType_Im2Col, s); }, {{1, 2147483646, 524287, 524287}}, DIMENSION_NCHW, false, {}},
    {"pool_ceil_7", [] { return poolOp(PoolSpec{}); }, {{1, 4, 7, 7}}, DIMENSION_NCHW, true, {1, 4, 3, 3}},
    {"pool_floor_7", [] { PoolSpec s; s.ceil = false; return poolOp(s); }, {{1, 4, 7, 7}}, DIMENSION_NCHW, true, {1, 4, 3, 3}},
    {"pool_ceil_6", [] { return poolOp(PoolSpec{}); }, {{1, 4, 6, 6}}, DIMENSION_NCHW, true, {1, 4, 3, 3}},
    {"pool_floor_6", [] { PoolSpec s; s.ceil = false; return poolOp(s); }, {{1, 4, 6, 6}}, DIMENSION_NCHW, true, {1, 4, 2, 2}},
    {"pool_global", [] { PoolSpec s; s.global = true; s.noKernel = true; return poolOp(s); }, {{1, 4, 6, 6}}, DIMENSION_NCHW, true, {1, 4, 1, 1}},
    {"pool_tf_with_pad", [] { PoolSpec s; s.padMode = 2; s.pad = 1; return poolOp(s); }, {{1, 4, 6, 6}}, DIMENSION_NCHW, false, {}},
    {"pool_zero_stride", [] { PoolSpec s; s.stride = 0; return poolOp(s); }, {{1, 4, 6, 6}}, DIMENSION_NCHW, false, {}},
};

// The case name becomes part of the test name, so gtest needs it to be unique in the table and
// made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Rules, ConvPoolShapes, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The table runs as the suite Rules/ConvPoolShapes, so this plain TEST with the same suite name
// does not clash with the parameterised fixture.
TEST(ConvPoolShapes, MessagesAndEstimates) {
  initShapeRules();
  ConvSpec s;
  s.inputCount = 4;
  auto conv = convOp(OpType_Convolution, s);
  std::unique_ptr<Tensor> in(Tensor::createUnallocated({1, 3, 9, 9}, kFloat32));
  Tensor out(4);
  // Cleared just before the call, so that the text found below comes from this refusal and not
  // from an earlier test in the process.
  log_clear();
  EXPECT_FALSE(computeOpOutputShape(flatbuffers::GetRoot<ModelOp>(conv.data()), {in.get()}, {&out}));
  // The wording and spacing are matched as written, so a change to the rule's log text needs the
  // same change here.
  EXPECT_TRUE(log_contains("HNQJNI", "Error for compute convolution shape, inputCount:4, group:1, inputChannel: 3, batch:1, width:9, height:9."));
  PoolSpec g;
  g.global = true;
  g.noKernel = true;
  auto pool = poolOp(g);
  const ModelOp* poolOpPtr = flatbuffers::GetRoot<ModelOp>(pool.data());
  // The shape has to be computed before the estimate, because out is shared by the calls in this
  // test and would otherwise still hold the shape of an earlier op.
  ASSERT_TRUE(computeOpOutputShape(poolOpPtr, {in.get()}, {&out}));
  EXPECT_EQ(estimateOpFlops(poolOpPtr, {in.get()}, {&out}), 0.0f);
  // Convolution estimate: 3 x 3 kernel, 7 x 7 output, 3 -> 16 channels.
  ConvSpec c;
  auto plain = convOp(OpType_Convolution, c);
  const ModelOp* convPtr = flatbuffers::GetRoot<ModelOp>(plain.data());
  ASSERT_TRUE(computeOpOutputShape(convPtr, {in.get()}, {&out}));
  // The kernel's 3 x 3 is split between the leading 3 and the 3e-6, which also scales to millions:
  // 9 x 49 positions x 48 channel pairs = 21168 operations, or 0.021168.
  EXPECT_NEAR(estimateOpFlops(convPtr, {in.get()}, {&out}), 3 * 3e-6 * 49 * 48, 1e-9);
}

}  // namespace
}  // namespace hnq::conv_pool_rules_test

namespace hnq::conv_pool_rules_test {
namespace {

// Hostile parameter values (extremes of int32, zero and negative strides,
// short vectors) must give a result or a refusal, never undefined arithmetic
// (the sanitizer builds run this too).
TEST(ConvPoolShapes, ExtremeParametersNeverMisbehave) {
  initShapeRules();
  // The fixed seed gives the same random sequence on each run. C++ leaves the evaluation order of
  // function arguments open, though, so another compiler may hand the pick() values to different
  // fields and build other ops from the same seed.
  std::mt19937 rng(99);
  // The ends of the range and their neighbours overflow on a single addition or negation, and
  // 65536 overflows int when squared; the small values keep some trials valid, so that accepted
  // shapes are exercised too.
  const int32_t extremes[] = {INT32_MIN, INT32_MIN + 1, -65536, -1, 0, 1, 2, 3, 65536, INT32_MAX - 1, INT32_MAX};
  auto pick = [&] { return extremes[rng() % (sizeof(extremes) / sizeof(extremes[0]))]; };
  int refused = 0, shaped = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    flatbuffers::FlatBufferBuilder fbb;
    flatbuffers::Offset<void> params;
    OpParams paramsType;
    OpType type;
    const int kind = int(rng() % 6);
    std::vector<int> vec = {pick(), pick(), pick(), pick()};
    // Cut to between 0 and 4 entries, so the rules also meet lists that are empty or too short for
    // two axes.
    vec.resize(rng() % 5);
    auto pads = fbb.CreateVector(vec);
    if (kind < 2) {
      // The two lists are dropped independently, and when both are kept they share one vector. The
      // output-shape flag is set in about half the trials although only one input is passed below,
      // so the rule also meets a flag without its tensor.
      auto common = CreateConvCommon(fbb, pick(), pick(), pick(), pick(), pick(), pick(), pick(), pick(),
                                     int8_t(rng() % 4), pick(), pick(), pick(), false, false,
                                     rng() % 2 ? pads : 0, rng() % 2 ? pads : 0, rng() % 2 == 0);
      // Union() erases the table type, so paramsType and type have to be set in step with it in
      // each branch; otherwise the op would label one table as another.
      params = CreateConvParams(fbb, common).Union();
      paramsType = OpParams_ConvParams;
      type = kind == 0 ? OpType_Convolution : OpType_Deconvolution;
    } else if (kind == 2) {
      params = CreatePoolParams(fbb, pick(), pick(), rng() % 2 == 0, pick(), pick(), pick(), pick(), 0,
                                int8_t(rng() % 4), 1, rng() % 2 == 0, rng() % 2 ? pads : 0)
                   .Union();
      paramsType = OpParams_PoolParams;
      type = OpType_Pooling;
    } else if (kind == 3) {
      auto common = CreateConvCommon(fbb, pick(), pick(), pick(), pick(), pick(), pick(), pick(), pick(),
                                     int8_t(rng() % 4));
      params = CreateConvParams(fbb, common).Union();
      paramsType = OpParams_ConvParams;
      type = OpType_Im2Col;
    } else if (kind == 4) {
      std::vector<int> three = {pick(), pick(), pick()};
      // One vector is used for all four lists, so an axis meets the same extreme as dilation,
      // stride, kernel and pad at once.
      auto v = fbb.CreateVector(three);
      auto common = CreateConv3DCommon(fbb, v, v, v, v, int8_t(rng() % 4), 0, pick());
      params = CreateConv3DParams(fbb, common).Union();
      paramsType = OpParams_Conv3DParams;
      type = OpType_Convolution3D;
    } else {
      std::vector<int> three = {pick(), pick(), pick()};
      auto v = fbb.CreateVector(three);
      params = CreatePool3DParams(fbb, v, v, v, 0, int8_t(rng() % 4), rng() % 2 == 0).Union();
      paramsType = OpParams_Pool3DParams;
      type = OpType_Pooling3D;
    }
    fbb.Finish(CreateModelOp(fbb, 0, paramsType, params, 0, 0, type));
    const ModelOp* op = flatbuffers::GetRoot<ModelOp>(fbb.GetBufferPointer());
    // About one trial in three uses 65536, whose square is 2^32 and no longer fits 32 bits; the
    // others use 1 to 9. The tensors carry only a shape, so the large extents need no storage.
    const int e = int(rng() % 3) == 0 ? 65536 : int(rng() % 9) + 1;
    std::unique_ptr<Tensor> in(kind >= 4 ? Tensor::createUnallocated({1, 3, e, e, e}, kFloat32)
                                         : Tensor::createUnallocated({1, 3, e, e}, kFloat32));
    Tensor out(5);
    // The estimate is requested only after an accepted shape, since it reads the output tensor
    // that a refusal may have left without a meaningful size.
    if (computeOpOutputShape(op, {in.get()}, {&out})) {
      ++shaped;
      (void)estimateOpFlops(op, {in.get()}, {&out});
    } else {
      ++refused;
    }
  }
  // Both counters must move: if all trials were refused, or all accepted, the loop would pass
  // without having exercised the other path.
  EXPECT_GT(shaped, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace hnq::conv_pool_rules_test
