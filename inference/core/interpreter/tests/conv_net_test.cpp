// Convolution-family models through the interpreter: weights in the op (one
// step on NC4HW4 copies of planar tensors, or on NC4HW4 tensors as they are),
// weights as tensors (im2col view and a matrix product; the deconvolution's
// scatter and sum), with 1 and 4 threads, against double-precision direct
// loops written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <orvia_platform/log_capture.h>

#include "hnq_core/utils.h"
#include "hnq_interpreter/interpreter.h"
#include "hnq_test_support/kernel_forms.h"
#include "hnq_test_support/net_builder.h"
#include "hnq_test_support/session.h"
#include "hnq_test_support/planar_io.h"

namespace hnq {
namespace {

using test::NetBuilder;
using test::readNCHW;
using test::writeNCHW;

// Runs small convolution and deconvolution models through the interpreter and compares the results
// with plain loops in double precision. wave() makes repeatable weights, biases and inputs; a
// table row sets the shape of the model, NetBuilder turns it into bytes, and the same arrays feed
// both the session and the reference loops. A second table holds models that must be refused at
// resize with a given log message. Reference data is channel-first throughout, whatever layout the
// session tensors have.
std::vector<float> wave(size_t n, double scale, double phase) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = float(std::sin(double(i) * 0.731 + phase) * scale);
  return v;
}

// Kernel size, stride, dilation and padding each apply to both axes. group has to divide ic and
// oc, and format is the layout of the input tensor.
struct ConvCase {
  const char* name;
  int batch, ic, oc, ih, iw, k, stride, dilate, pad, group;
  bool relu6;
  DataFormat format;
  bool deconv;
  bool weightsAsInput;
};

// The dilated kernel spans (k - 1) * d + 1 positions, and the division rounds down. Width 10 with
// k 5, stride 2 and pad 2 gives (10 + 4 - 5) / 2 + 1 = 5.
int convOut(int in, int k, int s, int d, int p) { return (in + 2 * p - ((k - 1) * d + 1)) / s + 1; }
// The inverse relation: height 6 with k 3, stride 2 and pad 1 gives 5 * 2 + 2 + 1 - 2 = 11.
int deconvOut(int in, int k, int s, int d, int p) { return (in - 1) * s + (k - 1) * d + 1 - 2 * p; }

// Direct convolution in double, weights (oc, ic/group, k, k), channel-first data.
std::vector<double> directConv(const ConvCase& c, const std::vector<float>& x, const std::vector<float>& w,
                               const std::vector<float>& bias, int oh, int ow) {
  const int icg = c.ic / c.group, ocg = c.oc / c.group;
  std::vector<double> y(size_t(c.batch) * c.oc * oh * ow);
  for (int b = 0; b < c.batch; ++b)
    for (int o = 0; o < c.oc; ++o)
      for (int oy = 0; oy < oh; ++oy)
        for (int ox = 0; ox < ow; ++ox) {
          // An output channel reads the inputs of its own group only. With 6 inputs, 10 outputs
          // and 2 groups, icg is 3 and ocg is 5, so output 7 is in group 1 and reads inputs 3 to
          // 5.
          const int g = o / ocg;
          double s = bias[size_t(o)];
          for (int i = 0; i < icg; ++i)
            for (int ky = 0; ky < c.k; ++ky)
              for (int kx = 0; kx < c.k; ++kx) {
                const int iy = oy * c.stride - c.pad + ky * c.dilate, ix = ox * c.stride - c.pad + kx * c.dilate;
                // Skipping positions outside the input is the same as padding with zeros. With pad
                // 1, output row 0 and kernel row 0 give iy = -1, which adds nothing.
                if (iy < 0 || iy >= c.ih || ix < 0 || ix >= c.iw) continue;
                s += double(x[((size_t(b) * c.ic + g * icg + i) * c.ih + iy) * c.iw + ix]) *
                     double(w[((size_t(o) * icg + i) * c.k + ky) * c.k + kx]);
              }
          // The clamp comes after bias and all products, since clamping partial sums would give
          // another result.
          if (c.relu6) s = std::min(6.0, std::max(0.0, s));
          y[((size_t(b) * c.oc + o) * oh + oy) * ow + ox] = s;
        }
  return y;
}

// Direct transposed convolution in double, weights (ic, oc, k, k).
std::vector<double> directDeconv(const ConvCase& c, const std::vector<float>& x, const std::vector<float>& w,
                                 const std::vector<float>& bias, int oh, int ow) {
  // The output starts as the bias, because the loops below scatter: each input value adds to
  // several outputs, and no single step finishes one.
  std::vector<double> y(size_t(c.batch) * c.oc * oh * ow);
  for (int b = 0; b < c.batch; ++b)
    for (int o = 0; o < c.oc; ++o)
      for (int p = 0; p < oh * ow; ++p) y[(size_t(b) * c.oc + o) * oh * ow + p] = bias[size_t(o)];
  for (int b = 0; b < c.batch; ++b)
    for (int i = 0; i < c.ic; ++i)
      for (int iy = 0; iy < c.ih; ++iy)
        for (int ix = 0; ix < c.iw; ++ix)
          for (int o = 0; o < c.oc; ++o)
            for (int ky = 0; ky < c.k; ++ky)
              for (int kx = 0; kx < c.k; ++kx) {
                // Scattering mirrors the gather above, with the roles of input and output
                // exchanged. For 6 input rows, k 3, stride 2 and pad 1, the last row and last
                // kernel row give 5 * 2 - 1 + 2 = 11, just past the 11 output rows, and are
                // dropped.
                const int y0 = iy * c.stride - c.pad + ky * c.dilate, x0 = ix * c.stride - c.pad + kx * c.dilate;
                if (y0 < 0 || y0 >= oh || x0 < 0 || x0 >= ow) continue;
                y[((size_t(b) * c.oc + o) * oh + y0) * ow + x0] +=
                    double(x[((size_t(b) * c.ic + i) * c.ih + iy) * c.iw + ix]) *
                    double(w[((size_t(i) * c.oc + o) * c.k + ky) * c.k + kx]);
              }
  // Done as a separate pass, because an output is complete only after all inputs have been
  // scattered.
  if (c.relu6)
    for (double& v : y) v = std::min(6.0, std::max(0.0, v));
  return y;
}

// Each case runs through the chosen kernel forms and through every NEON form.
class ConvNets : public ::testing::TestWithParam<std::tuple<ConvCase, int, KernelForms>> {};

TEST_P(ConvNets, MatchDirectLoops) {
  // Declared first so that the chosen kernel forms stay in scope while the session is created, run
  // and dropped.
  const test::KernelFormsScope forms(std::get<2>(GetParam()));
  const ConvCase& c = std::get<0>(GetParam());
  const int threads = std::get<1>(GetParam());
  const int oh = c.deconv ? deconvOut(c.ih, c.k, c.stride, c.dilate, c.pad) : convOut(c.ih, c.k, c.stride, c.dilate, c.pad);
  const int ow = c.deconv ? deconvOut(c.iw, c.k, c.stride, c.dilate, c.pad) : convOut(c.iw, c.k, c.stride, c.dilate, c.pad);
  // For 6 inputs, 10 outputs, 2 groups and k 3 this is 10 * 3 * 9 = 270. For a deconvolution with
  // group 1 the product is the same and only the order of the axes differs.
  const size_t weightCount = size_t(c.oc) * (c.ic / c.group) * c.k * c.k;
  const std::vector<float> w = wave(weightCount, 0.4, 0.3);
  const std::vector<float> bias = wave(size_t(c.oc), 0.5, 1.1);
  const std::vector<float> x = wave(size_t(c.batch) * c.ic * c.ih * c.iw, 2.0, 0.7);

  NetBuilder b;
  std::vector<int32_t> dims = {c.batch, c.ic, c.ih, c.iw};
  // Only the declared shape follows the format. The values in x stay channel-first, and writeNCHW
  // reorders them for such a tensor.
  if (c.format == DataFormat_NHWC) dims = {c.batch, c.ih, c.iw, c.ic};
  b.input("x", dims, c.format);
  ConvParamsObject params;
  params.common = std::make_unique<ConvCommonObject>();
  ConvCommonObject& common = *params.common;
  common.kernelX = common.kernelY = c.k;
  common.strideX = common.strideY = c.stride;
  common.dilateX = common.dilateY = c.dilate;
  common.padX = common.padY = c.pad;
  common.group = c.group;
  common.outputCount = c.oc;
  common.inputCount = c.ic;
  common.relu6 = c.relu6;
  const OpType type = c.deconv ? OpType_Deconvolution : OpType_Convolution;
  if (c.weightsAsInput) {
    // The two kinds store their weights with input and output channels exchanged, as the reference
    // loops index them. Both shapes use the full ic and oc, so a row with weightsAsInput must have
    // group 1 to match weightCount.
    if (c.deconv)
      b.constant("w", {c.ic, c.oc, c.k, c.k}, w);
    else
      b.constant("w", {c.oc, c.ic, c.k, c.k}, w);
    b.constant("bias", {c.oc}, bias);
    b.op(type, "conv", {"x", "w", "bias"}, {"y"}, std::move(params));
  } else {
    // w and bias are copied rather than moved, since the reference loops still need them after the
    // run.
    params.weight = w;
    params.bias = bias;
    b.op(type, "conv", {"x"}, {"y"}, std::move(params));
  }
  b.output("y");
  const std::vector<uint8_t> bytes = b.finish();
  auto [net, s] = test::openSession(bytes, threads);
  // openSession only records its failures, so the test has to stop here itself before using either
  // pointer.
  ASSERT_TRUE(net && s);
  Tensor* in = net->sessionInput(s, "x");
  ASSERT_NE(in, nullptr);
  writeNCHW(in, x);
  ASSERT_EQ(net->runSession(s), NO_ERROR);
  Tensor* out = net->sessionOutput(s, "y");
  ASSERT_NE(out, nullptr);
  const std::vector<float> got = readNCHW(out);
  const std::vector<double> want =
      c.deconv ? directDeconv(c, x, w, bias, oh, ow) : directConv(c, x, w, bias, oh, ow);
  // Equal sizes are asserted first because the loop indexes got by the length of want. The
  // tolerance grows with the value: 2e-4 near zero, 1e-3 for an expected 4.
  ASSERT_EQ(got.size(), want.size());
  // Float sums of at most a few hundred products of magnitude below 1.
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_NEAR(got[i], want[i], 2e-4 * (1.0 + std::fabs(want[i]))) << c.name << " [" << i << "]";
  EXPECT_TRUE(net->dropSession(s));
}

// Deconvolution rows keep group at 1, because directDeconv has no notion of groups. The name
// becomes part of the test name, so it must be unique and made of letters, digits or underscores.
const ConvCase kCases[] = {
    // name, batch, ic, oc, ih, iw, k, stride, dilate, pad, group, relu6, format, deconv, weights as input
    {"planar3x3", 2, 5, 7, 9, 11, 3, 1, 1, 1, 1, false, DataFormat_NCHW, false, false},
    {"packed3x3", 1, 8, 8, 12, 10, 3, 1, 1, 1, 1, false, DataFormat_NC4HW4, false, false},
    {"nhwcStride2", 2, 3, 6, 13, 9, 3, 2, 1, 1, 1, true, DataFormat_NHWC, false, false},
    {"dilated", 1, 6, 5, 14, 12, 3, 1, 2, 2, 1, false, DataFormat_NCHW, false, false},
    {"grouped", 2, 6, 10, 8, 8, 3, 1, 1, 1, 2, false, DataFormat_NCHW, false, false},
    {"pointwise", 2, 6, 9, 7, 5, 1, 1, 1, 0, 1, false, DataFormat_NCHW, false, false},
    {"im2col3x3", 2, 5, 7, 9, 11, 3, 1, 1, 1, 1, true, DataFormat_NCHW, false, true},
    {"im2colStride2Dilated", 1, 3, 4, 15, 13, 3, 2, 2, 3, 1, false, DataFormat_NCHW, false, true},
    {"im2colNhwc", 2, 3, 5, 7, 6, 3, 1, 1, 1, 1, false, DataFormat_NHWC, false, true},
    {"deconvStride2", 2, 5, 3, 6, 7, 3, 2, 1, 1, 1, false, DataFormat_NCHW, true, false},
    {"deconvPacked", 1, 4, 6, 5, 5, 4, 2, 1, 1, 1, true, DataFormat_NC4HW4, true, false},
    // Packed input with weight tensors: kept as one convolution step that
    // repacks its weights at every run.
    {"packedWeightsAsInput", 2, 5, 7, 9, 11, 3, 1, 1, 1, 1, true, DataFormat_NC4HW4, false, true},
    {"packedWeightsAsInputStride2", 1, 6, 9, 13, 10, 5, 2, 1, 2, 1, false, DataFormat_NC4HW4, false, true},
};

// Every row is combined with 1 and 4 threads and with each kernel form, so the 13 rows give 26
// tests per form.
INSTANTIATE_TEST_SUITE_P(Table, ConvNets,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(1, 4), ::testing::ValuesIn(test::kernelFormsToRun())),
                         [](const ::testing::TestParamInfo<ConvNets::ParamType>& info) {
                           // Builds names such as planar3x3_4threads, followed by the suffix of
                           // the kernel form, so that a failing combination can be selected by
                           // name.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "threads" +
                                  test::kernelFormsSuffix(std::get<2>(info.param));
                         });

// Convolutions the CPU back end does not compute: the session refuses them at
// resize with a message that names what is missing, and never runs them (a
// depthwise op with more outputs than inputs used to read past its input and
// bias buffers).
struct RefusedCase {
  // One model that must be refused. weightCount is stated by hand instead of computed, and message
  // is a text the log has to contain after the resize.
  const char* name;
  OpType type;
  int ic, oc, k, stride, group;
  int weightCount;  // as a model of that kind would carry them
  bool weightsAsInput;
  const char* message;
};
// GoogleTest finds this overload through the type's namespace and prints the case name in failure
// reports in place of the raw bytes of the struct.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedConvNets : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedConvNets, FailToResizeWithAMessage) {
  const RefusedCase& c = GetParam();
  NetBuilder b;
  b.input("x", {1, c.ic, 6, 7}, DataFormat_NCHW);
  ConvParamsObject params;
  params.common = std::make_unique<ConvCommonObject>();
  ConvCommonObject& common = *params.common;
  common.kernelX = common.kernelY = c.k;
  common.strideX = common.strideY = c.stride;
  common.padX = common.padY = 1;
  common.group = c.group;
  common.outputCount = c.oc;
  common.inputCount = c.ic;
  if (c.weightsAsInput) {
    // The weight tensor is flat here and carries just the number of values, unlike the
    // four-dimensional one in the matching test above.
    b.constant("w", {c.weightCount}, wave(size_t(c.weightCount), 0.4, 0.3));
    b.constant("bias", {c.oc}, wave(size_t(c.oc), 0.5, 1.1));
    b.op(c.type, "conv", {"x", "w", "bias"}, {"y"}, std::move(params));
  } else {
    params.weight = wave(size_t(c.weightCount), 0.4, 0.3);
    params.bias = wave(size_t(c.oc), 0.5, 1.1);
    b.op(c.type, "conv", {"x"}, {"y"}, std::move(params));
  }
  b.output("y");
  const std::vector<uint8_t> bytes = b.finish();
  std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
  ASSERT_NE(net, nullptr);
  // Cleared after loading, so that a match below must come from creating, resizing or running this
  // session and not from an earlier case.
  orvia::platform::log_clear();
  SessionConfig config;
  config.threadCount = 2;
  Session* s = net->createSession(config);
  // Creation is expected to succeed even for these models; the refusal belongs to the resize.
  ASSERT_NE(s, nullptr);
  net->resizeSession(s);
  // A failed resize leaves the flag set, which is how the refusal shows here, since the call above
  // is not checked for a result. The run must then fail too.
  EXPECT_TRUE(s->needsResize()) << c.name;
  EXPECT_NE(net->runSession(s), NO_ERROR) << c.name;
  EXPECT_TRUE(orvia::platform::log_contains(kEngineLogTag, c.message)) << c.name << ": no log line with \"" << c.message << "\"";
  EXPECT_TRUE(net->dropSession(s));
}

// Depthwise rows carry oc * k * k weights, for example 8 * 9 = 72. The grouped deconvolutions
// carry ic * (oc / group) * k * k, which is 4 * 3 * 9 = 108. The messages repeat the channel or
// group numbers of their row, so changing a row means changing its text as well.
const RefusedCase kRefused[] = {
    // A depthwise channel multiplier of 2: weights [8][3][3], 4 input channels.
    {"depthwiseMultiplierStride1", OpType_ConvolutionDepthwise, 4, 8, 3, 1, 4, 8 * 9, false,
     "ConvolutionDepthwise \"conv\": 4 input channels give 8 output channels: a depthwise channel multiplier is not supported"},
    {"depthwiseMultiplierStride2", OpType_ConvolutionDepthwise, 4, 8, 3, 2, 4, 8 * 9, false,
     "ConvolutionDepthwise \"conv\": 4 input channels give 8 output channels: a depthwise channel multiplier is not supported"},
    {"depthwiseMultiplier5x5", OpType_ConvolutionDepthwise, 3, 6, 5, 1, 3, 6 * 25, false,
     "ConvolutionDepthwise \"conv\": 3 input channels give 6 output channels: a depthwise channel multiplier is not supported"},
    {"depthwiseTransposedMultiplier", OpType_DeconvolutionDepthwise, 4, 8, 3, 2, 4, 8 * 9, false,
     "DeconvolutionDepthwise \"conv\": 4 input channels give 8 output channels: a depthwise channel multiplier is not supported"},
    // Two groups, weights [in][out / group][k][k].
    {"groupedDeconvolution", OpType_Deconvolution, 4, 6, 3, 2, 2, 4 * 3 * 9, false,
     "Deconvolution \"conv\": grouped deconvolution (group 2) is not supported"},
    {"groupedDeconvolutionWeightTensor", OpType_Deconvolution, 4, 6, 3, 2, 2, 4 * 3 * 9, true,
     "Deconvolution \"conv\": grouped deconvolution (group 2) is not supported"},
    {"depthwiseMultiplierWeightTensor", OpType_ConvolutionDepthwise, 4, 8, 3, 1, 4, 8 * 9, true,
     "ConvolutionDepthwise \"conv\": 4 input channels give 8 output channels: a depthwise channel multiplier is not supported"},
};

// Thread count and kernel form are not varied here, so the case name alone identifies a test.
INSTANTIATE_TEST_SUITE_P(Table, RefusedConvNets, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedConvNets::ParamType>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace hnq
