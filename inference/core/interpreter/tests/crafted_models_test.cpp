// Models with one hostile field each, as a crafted file could carry them:
// every one is refused with a reason (no session, or a resize or run that
// fails) or runs correctly, but never reads or writes outside a buffer,
// divides by zero or asks for an allocation it cannot make. The session
// fuzz target replays the same models (fuzz/session_regressions).
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hnq_core/utils.h"
#include "hnq_interpreter/interpreter.h"
#include "hnq_test_support/net_builder.h"

namespace hnq {
namespace crafted_models {
namespace {

using test::NetBuilder;

constexpr int kInt32Type = 3, kInt8Type = 6;

bool logged(const char* text) { return orvia::platform::log_contains(kEngineLogTag, text); }

// Loads the model and tries a session and a run: true when all of them
// succeed. A refusal at any step is false.
bool runs(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
  if (!net) return false;
  Session* s = net->createSession(SessionConfig{});
  if (s == nullptr) return false;
  const bool ok = net->runSession(s) == NO_ERROR;
  net->dropSession(s);
  return ok;
}

ModelOpObject& eltwise(NetBuilder& b, const std::vector<std::string>& inputs, int type) {
  EltwiseParamsObject p;
  p.type = int8_t(type);
  return b.op(OpType_Eltwise, "eltwise", inputs, {"z"}, std::move(p));
}

std::vector<uint8_t> eltwiseModel(const std::vector<int32_t>& x, const std::vector<int32_t>& y, int dataType) {
  NetBuilder b;
  b.input("x", x, DataFormat_NCHW, dataType);
  b.input("y", y, DataFormat_NCHW, dataType);
  eltwise(b, {"x", "y"}, 1);
  b.output("z");
  return b.finish();
}

// Eltwise folds equal inputs: a smaller second input used to be read as far
// as the first one reaches.
TEST(CraftedModels, EltwiseOfUnequalInputsIsRefused) {
  orvia::platform::log_clear();
  EXPECT_FALSE(runs(eltwiseModel({1, 8, 4, 4}, {1, 2, 4, 4}, 1)));
  EXPECT_TRUE(logged("Eltwise: input 1 holds"));
  orvia::platform::log_clear();
  EXPECT_TRUE(runs(eltwiseModel({1, 8, 4, 4}, {1, 8, 4, 4}, 1)));
  EXPECT_FALSE(logged("Eltwise:"));
}

// Int32 inputs are folded exactly (they used to go through the float kernels,
// their bits read as floats).
TEST(CraftedModels, EltwiseOfInt32IsExact) {
  const std::vector<uint8_t> bytes = eltwiseModel({1, 4}, {1, 4}, kInt32Type);
  std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
  ASSERT_NE(net, nullptr);
  Session* s = net->createSession(SessionConfig{});
  ASSERT_NE(s, nullptr);
  std::vector<int32_t> x = {16777217, -5, INT32_MAX - 1, 7}, y = {1, 3, 1, -9};
  for (const auto& [name, values] : {std::make_pair("x", &x), std::make_pair("y", &y)}) {
    Tensor* t = net->sessionInput(s, name);
    ASSERT_NE(t, nullptr);
    std::unique_ptr<Tensor> host(Tensor::createHost(t->shape(), kInt32, values->data(), DIMENSION_NCHW));
    ASSERT_TRUE(t->copyFromHost(host.get()));
  }
  ASSERT_EQ(net->runSession(s), NO_ERROR);
  Tensor* z = net->sessionOutput(s, "z");
  ASSERT_NE(z, nullptr);
  std::vector<int32_t> got(4, 0);
  std::unique_ptr<Tensor> host(Tensor::createHost(z->shape(), kInt32, got.data(), DIMENSION_NCHW));
  ASSERT_TRUE(z->copyToHost(host.get()));
  EXPECT_EQ(got, (std::vector<int32_t>{16777218, -2, INT32_MAX, -2}));
  net->dropSession(s);
}

// A resize that an execution refuses (inputs of unequal sizes) used to leave
// the inputs holding storage that the next resize handed back to its
// allocator: after the shapes were mended and the session resized, the
// inputs pointed at freed memory (the sanitizer build traps the writes).
// The mended session runs and adds exactly.
TEST(CraftedModels, RefusedResizeThenMendedShapesRuns) {
  const std::vector<uint8_t> bytes = eltwiseModel({2, 4}, {1, 4, 1, 1}, kInt32Type);
  std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
  ASSERT_NE(net, nullptr);
  net->setSessionMode(SESSION_RESIZE_ON_DEMAND);
  Session* s = net->createSession(SessionConfig{});
  ASSERT_NE(s, nullptr);
  net->resizeSession(s);
  ASSERT_TRUE(s->needsResize());
  net->setTensorShape(net->sessionInput(s, "y"), {2, 4, 1, 1});
  net->resizeSession(s);
  ASSERT_FALSE(s->needsResize());
  std::vector<int32_t> x = {1, 2, 3, 4, 5, 6, 7, 8}, y = {10, 20, 30, 40, 50, 60, 70, 80};
  for (const auto& [name, values] : {std::make_pair("x", &x), std::make_pair("y", &y)}) {
    Tensor* t = net->sessionInput(s, name);
    ASSERT_NE(t, nullptr);
    std::unique_ptr<Tensor> host(Tensor::createHost(t->shape(), kInt32, values->data(), DIMENSION_NCHW));
    ASSERT_TRUE(t->copyFromHost(host.get()));
  }
  ASSERT_EQ(net->runSession(s), NO_ERROR);
  Tensor* z = net->sessionOutput(s, "z");
  ASSERT_NE(z, nullptr);
  std::vector<int32_t> got(8, 0);
  std::unique_ptr<Tensor> host(Tensor::createHost(z->shape(), kInt32, got.data(), DIMENSION_NCHW));
  ASSERT_TRUE(z->copyToHost(host.get()));
  EXPECT_EQ(got, (std::vector<int32_t>{11, 22, 33, 44, 55, 66, 77, 88}));
  net->dropSession(s);
}

std::vector<uint8_t> im2colModel(int strideY, int padY, int height) {
  NetBuilder b;
  b.input("x", {1, 2, height, 3}, DataFormat_NCHW);
  ConvParamsObject p;
  p.common = std::make_unique<ConvCommonObject>();
  p.common->strideY = strideY;
  p.common->padY = padY;
  p.common->outputCount = 2;
  b.op(OpType_Im2Col, "im2col", {"x"}, {"y"}, std::move(p));
  b.output("y");
  return b.finish();
}

// Im2Col counts its windows from model values: a stride of -1 with
// 2 x padY + height - kernel = INT_MIN used to trap (INT_MIN / -1), and
// huge pads overflowed int; both are refused by the shape rule now.
TEST(CraftedModels, Im2ColWithHostileStrideOrPadsIsRefused) {
  EXPECT_FALSE(runs(im2colModel(-1, -(1 << 30), 1)));
  EXPECT_FALSE(runs(im2colModel(1, (1 << 30) + 5, 1)));
  EXPECT_TRUE(runs(im2colModel(1, 0, 4)));
}

// Fill's shape input gives the output's rank: a shape input of extents
// {2000000000, 0} (no entries at all) used to size a vector of two billion
// extents before anything was checked.
TEST(CraftedModels, FillWithAnUnaddressableShapeIsRefused) {
  for (const bool hostile : {true, false}) {
    SCOPED_TRACE(hostile);
    NetBuilder b;
    b.input("x", {1}, DataFormat_NCHW);
    TensorDataObject shape;
    shape.dataType = kInt32Type;
    if (hostile) {
      shape.dims = {2000000000, 0};
    } else {
      shape.dims = {2};
      shape.int32s = {2, 3};
    }
    b.op(OpType_Const, "shape", {}, {"shape"}, std::move(shape));
    b.op(OpType_Fill, "fill", {"shape", "x"}, {"y"});
    b.output("y");
    EXPECT_EQ(runs(b.finish()), !hostile);
  }
}

std::vector<uint8_t> deconvolutionModel(OpType type, int dilation, int stride, int kernel, int inputType) {
  const int channels = 2;
  NetBuilder b;
  b.input("x", {1, channels, 4, 4}, DataFormat_NC4HW4, inputType);
  ConvParamsObject p;
  p.common = std::make_unique<ConvCommonObject>();
  p.common->kernelX = p.common->kernelY = kernel;
  p.common->strideX = p.common->strideY = stride;
  p.common->dilateX = p.common->dilateY = dilation;
  p.common->outputCount = channels;
  p.common->inputCount = channels;
  if (type == OpType_DeconvolutionDepthwise) p.common->group = channels;
  const size_t weights = size_t(type == OpType_DeconvolutionDepthwise ? 1 : channels) * channels * kernel * kernel;
  p.weight.assign(weights, 0.25f);
  p.bias.assign(size_t(channels), 0.5f);
  b.op(type, "deconv", {"x"}, {"y"}, std::move(p));
  b.output("y");
  return b.finish();
}

// Transposed convolutions divide by their dilations (a dilation of 0 used
// to trap) and read their tensors as floats of the channel counts their
// weights were made for: refused at resize otherwise, with the reason.
TEST(CraftedModels, DeconvolutionsCheckTheirModelAtResize) {
  struct Case {
    const char* label;
    OpType type;
    int dilation, stride, kernel, inputType;
    const char* message;  // null: runs
  };
  for (const Case& c : {Case{"general", OpType_Deconvolution, 1, 1, 3, 1, nullptr},
                        Case{"general dilation 0", OpType_Deconvolution, 0, 1, 3, 1, "dilations 0 x 0"},
                        Case{"general int8 input", OpType_Deconvolution, 1, 1, 3, kInt8Type, "float tensors expected"},
                        Case{"strided", OpType_Deconvolution, 1, 2, 6, 1, nullptr},
                        Case{"strided int8 input", OpType_Deconvolution, 1, 2, 6, kInt8Type, "float tensors expected"},
                        Case{"depthwise", OpType_DeconvolutionDepthwise, 1, 1, 3, 1, nullptr},
                        Case{"depthwise dilation 0", OpType_DeconvolutionDepthwise, 0, 1, 3, 1, "dilations 0 x 0"},
                        Case{"depthwise int8 input", OpType_DeconvolutionDepthwise, 1, 1, 3, kInt8Type,
                             "float tensors expected"}}) {
    SCOPED_TRACE(c.label);
    orvia::platform::log_clear();
    EXPECT_EQ(runs(deconvolutionModel(c.type, c.dilation, c.stride, c.kernel, c.inputType)), c.message == nullptr);
    if (c.message != nullptr) {
      EXPECT_TRUE(logged(c.message));
    }
  }
}

// A depthwise convolution with a dilation of 0 divided by it in its border
// loop.
TEST(CraftedModels, DepthwiseConvolutionWithDilationZeroIsRefused) {
  for (const int dilation : {0, 1}) {
    NetBuilder b;
    b.input("x", {1, 4, 5, 5}, DataFormat_NC4HW4);
    ConvParamsObject p;
    p.common = std::make_unique<ConvCommonObject>();
    p.common->kernelX = p.common->kernelY = 3;
    p.common->padX = p.common->padY = 1;
    p.common->dilateX = p.common->dilateY = dilation;
    p.common->outputCount = p.common->inputCount = p.common->group = 4;
    p.weight.assign(4 * 9, 0.25f);
    p.bias.assign(4, 0.5f);
    b.op(OpType_ConvolutionDepthwise, "dw", {"x"}, {"y"}, std::move(p));
    b.output("y");
    orvia::platform::log_clear();
    EXPECT_EQ(runs(b.finish()), dilation == 1);
    if (dilation == 0) {
      EXPECT_TRUE(logged("dilations 0 x 0"));
    }
  }
}

// A kernel whose area leaves int (3 x 1980165123) was multiplied in int by
// the transposed convolutions before their weight counts were compared
// (signed overflow, which the sanitizer build traps); refused with the small
// weights it carries.
TEST(CraftedModels, KernelAreaPastIntIsRefused) {
  for (const OpType type : {OpType_Deconvolution, OpType_DeconvolutionDepthwise}) {
    SCOPED_TRACE(int(type));
    NetBuilder b;
    b.input("x", {1, 2, 4, 4}, DataFormat_NC4HW4);
    ConvParamsObject p;
    p.common = std::make_unique<ConvCommonObject>();
    p.common->kernelX = 3;
    p.common->kernelY = 1980165123;
    p.common->outputCount = p.common->inputCount = 2;
    if (type != OpType_Deconvolution) p.common->group = 2;
    p.weight.assign(2 * 2 * 9, 0.25f);
    p.bias.assign(2, 0.5f);
    b.op(type, "k", {"x"}, {"y"}, std::move(p));
    b.output("y");
    EXPECT_FALSE(runs(b.finish()));
  }
}

// ReLU and ReLU6 read and write floats (or int8 for ReLU): an int16 or int32
// input used to be read as floats as far as its element count reaches, past
// the end of a 16-bit tensor. Refused at resize with the reason; floats run.
TEST(CraftedModels, ReluOfOtherElementTypesIsRefused) {
  struct Case {
    OpType type;
    int dataType;
    bool runs;
  };
  for (const Case& c : {Case{OpType_ReLU, 5, false}, Case{OpType_ReLU, 17, false}, Case{OpType_ReLU, kInt32Type, false},
                        Case{OpType_ReLU6, 5, false}, Case{OpType_ReLU, 1, true}, Case{OpType_ReLU6, 1, true}}) {
    SCOPED_TRACE(std::to_string(int(c.type)) + " " + std::to_string(c.dataType));
    NetBuilder b;
    b.input("x", {1, 3, 4, 5}, DataFormat_NC4HW4, c.dataType);
    b.op(c.type, "r", {"x"}, {"y"});
    b.output("y");
    orvia::platform::log_clear();
    EXPECT_EQ(runs(b.finish()), c.runs);
    if (!c.runs) {
      EXPECT_TRUE(logged("are not supported"));
    }
  }
}

// Shapes are all derived before anything is set up, so the first of two ops
// naming one output was set up on the second one's shape: a softmax over
// 2x6x5x5 wrote its 300 values into the 2x6x1x1 a reduction gave the tensor.
// One writer per tensor; the same model with two outputs runs.
TEST(CraftedModels, TwoOpsWritingOneTensorAreRefused) {
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "one output" : "two outputs");
    NetBuilder b;
    b.input("x", {2, 6, 5, 5}, DataFormat_NC4HW4, 1);
    AxisParamsObject axis;
    axis.axis = 1;
    b.op(OpType_Softmax, "softmax", {"x"}, {"y"}, std::move(axis));
    ReductionParamsObject mean;
    mean.operation = 3;
    mean.dims = {2, 3};
    mean.keepDims = true;
    b.op(OpType_Reduction, "mean", {"x"}, {shared ? "y" : "z"}, std::move(mean));
    b.output("y");
    if (!shared) b.output("z");
    orvia::platform::log_clear();
    EXPECT_EQ(runs(b.finish()), !shared);
    EXPECT_EQ(logged("Output of op mean is written by an earlier op"), shared);
  }
}

// A grouped convolution splits its tensors into per-group float copies: an
// int8-declared input (one byte an element) used to be read as floats past
// its end, and channel counts that do not split into the groups left output
// channels unwritten. Both are refused at resize with the reason; the same
// convolution on six float channels runs.
TEST(CraftedModels, GroupedConvolutionChecksItsTensorsAtResize) {
  struct Case {
    int channels, dataType;
    const char* reason;
  };
  for (const Case& c : {Case{6, kInt8Type, "float tensors expected"},
                        Case{7, 1, "7 input and 6 output channels do not split into 3 groups"},
                        Case{6, 1, nullptr}}) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, type " + std::to_string(c.dataType));
    NetBuilder b;
    b.input("x", {1, c.channels, 6, 6}, DataFormat_NC4HW4, c.dataType);
    ConvParamsObject p;
    p.common = std::make_unique<ConvCommonObject>();
    p.common->kernelX = p.common->kernelY = 3;
    p.common->padX = p.common->padY = 1;
    p.common->outputCount = 6;
    p.common->group = 3;
    p.weight.assign(6 * 2 * 9, 0.25f);
    p.bias.assign(6, 0.5f);
    b.op(OpType_Convolution, "grouped", {"x"}, {"y"}, std::move(p));
    b.output("y");
    orvia::platform::log_clear();
    EXPECT_EQ(runs(b.finish()), c.reason == nullptr);
    if (c.reason != nullptr) {
      EXPECT_TRUE(logged(c.reason));
    }
  }
}

}  // namespace
}  // namespace crafted_models
}  // namespace hnq
