// The int8 converters through whole NPU sessions: a model of int8 ops
// (FloatToInt8, the int8 convolutions, EltwiseInt8, Int8ToFloat) is
// converted, built and run on the toolkit substitute and compared with the
// engine's CPU back end running the float computation the int8 model stands
// for (the CPU back end has no executions of these op types): dequantised
// weights and bias in a float convolution, per-channel Scale ops, and
// Minimum/Maximum where the int8 steps clip to ±127.
//
// The inputs lie on the quantisation grid (integers divided by a power of two
// per channel), so quantising them is exact and the int8 sums are exact too;
// what remains is binary16 rounding on the NPU (the quantised result, the
// output scale constant and the result: |npu - cpu| <= 2e-3 |cpu|) and the
// CPU's single-precision sums (below 5e-5 here).
#include <cmath>
#include <functional>

#include "npu_test_util.h"

namespace hnq {
namespace {

using npu_test::KirinDevice;
using test::NetBuilder;

constexpr int kChannels = 4;
const std::vector<float> kInputSteps = {16.0f, 8.0f, 32.0f, 4.0f};  // FloatToInt8 factors (powers of two)

void quantStep(NetBuilder& b, OpType type, const std::string& name, const std::string& in, const std::string& out,
               const std::vector<float>& scales) {
  Int8QuantParamsObject p;
  p.x10 = scales;
  b.op(type, name, {in}, {out}, std::move(p));
}

void scaleOp(NetBuilder& b, const std::string& name, const std::string& in, const std::string& out,
             const std::vector<float>& factors) {
  ScaleParamsObject p;
  p.scaleData = factors;
  p.biasData.assign(factors.size(), 0.0f);
  b.op(OpType_Scale, name, {in}, {out}, std::move(p));
}

// The int8 tables of a convolution and their float counterpart for the CPU:
// weight[o][i] · scale[o] · outScale[o] · inputStep[i], bias · scale[o] · outScale[o].
struct Int8Conv {
  int ic, oc, k, stride, pad, padMode;
  bool depthwise, relu, relu6;
  std::vector<float> outScales;  // the Int8ToFloat factors behind the convolution

  int inPerGroup() const { return depthwise ? 1 : ic; }
  std::vector<int8_t> weights() const {
    std::vector<int8_t> w(size_t(oc * inPerGroup() * k * k));
    for (size_t i = 0; i < w.size(); ++i) w[i] = int8_t(int(i * 53 % 251) - 125);
    return w;
  }
  std::vector<int32_t> bias() const {
    std::vector<int32_t> v(static_cast<size_t>(oc));
    for (int o = 0; o < oc; ++o) v[size_t(o)] = (o * 7919) % 3001 - 1500;
    return v;
  }
  float scale(int o) const { return float(1 + o % 5) / 16384.0f; }
  float outScale(int o) const { return outScales.size() == 1 ? outScales[0] : outScales[size_t(o)]; }
  void common(ConvParamsObject& p) const {
    p.common = npu_test::convCommon(ic, oc, k, stride, pad, depthwise ? ic : 1, padMode, relu, relu6);
  }
  void int8Op(NetBuilder& b, const std::string& in, const std::string& out) const {
    ConvParamsObject p;
    common(p);
    p.int8Params = std::make_unique<Int8QuantParamsObject>();
    p.int8Params->weight = weights();
    p.int8Params->bias = bias();
    for (int o = 0; o < oc; ++o) p.int8Params->scale.push_back(scale(o));
    b.op(depthwise ? OpType_DepthwiseConvInt8 : OpType_ConvInt8, "conv", {in}, {out}, std::move(p));
  }
  void floatOp(NetBuilder& b, const std::string& in, const std::string& out) const {
    ConvParamsObject p;
    common(p);
    const std::vector<int8_t> w = weights();
    const std::vector<int32_t> bs = bias();
    const size_t taps = size_t(k * k), perOut = size_t(inPerGroup()) * taps;
    for (int o = 0; o < oc; ++o) {
      const double f = double(scale(o)) * double(outScale(o));
      for (size_t j = 0; j < perOut; ++j) {
        const int inChannel = depthwise ? o * ic / oc : int(j / taps);
        p.weight.push_back(float(f * double(w[size_t(o) * perOut + j]) * double(kInputSteps[size_t(inChannel)])));
      }
      p.bias.push_back(float(f * double(bs[size_t(o)])));
    }
    b.op(depthwise ? OpType_ConvolutionDepthwise : OpType_Convolution, "conv", {in}, {out}, std::move(p));
  }
};

struct Int8Case {
  const char* name;
  std::vector<int32_t> shape;  // of "x" (and "z")
  bool twoInputs;
  std::function<void(NetBuilder&)> npuModel;  // int8 ops: reads "x" (and "z"), writes "y"
  std::function<void(NetBuilder&)> cpuModel;  // the float computation on the CPU back end
  int range;                                  // inputs are k / step with |k| <= range
};

void convCase(NetBuilder& b, const Int8Conv& conv, bool npu) {
  if (npu) {
    quantStep(b, OpType_FloatToInt8, "quant", "x", "q", kInputSteps);
    conv.int8Op(b, "q", "c");
    quantStep(b, OpType_Int8ToFloat, "dequant", "c", "y", conv.outScales);
  } else {
    conv.floatOp(b, "x", "y");
  }
}

const Int8Conv kConv3x3{kChannels, 6, 3, 1, 1, 0, false, true, false, {0.05f, 0.04f, 0.03f, 0.06f, 0.02f, 0.05f}};
const Int8Conv kDepthwiseSame{kChannels, 4, 3, 1, 0, 2, true, false, false, {0.05f, 0.04f, 0.03f, 0.06f}};
// ReLU6 clamps on the quantised scale; with unit output factors that is the
// float ReLU6 of the CPU form.
const Int8Conv kDepthwisePaddedRelu6{kChannels, 4, 3, 2, 1, 0, true, false, true, {1.0f}};
// Above 10000 output channels the NPU form is a float convolution.
const Int8Conv kWide1x1{kChannels, 10001, 1, 1, 0, 0, false, false, false, {0.03f}};

const std::vector<float> kEltScale0 = {0.5f, 0.25f, 1.0f, 0.75f}, kEltScale1 = {0.125f, 0.5f, 0.25f, 1.0f};
const std::vector<float> kEltOut = {0.5f}, kEltDequant = {0.02f, 0.03f, 0.05f, 0.04f};
const std::vector<float> kSecondSteps = {4.0f, 32.0f, 8.0f, 16.0f};

const Int8Case kInt8Cases[] = {
    {"ConvInt8WithRelu", {1, kChannels, 6, 7}, false, [](NetBuilder& b) { convCase(b, kConv3x3, true); },
     [](NetBuilder& b) { convCase(b, kConv3x3, false); }, 100},
    {"DepthwiseConvInt8Same", {1, kChannels, 6, 7}, false, [](NetBuilder& b) { convCase(b, kDepthwiseSame, true); },
     [](NetBuilder& b) { convCase(b, kDepthwiseSame, false); }, 100},
    {"DepthwiseConvInt8PaddedStrideTwoRelu6", {1, kChannels, 7, 6}, false,
     [](NetBuilder& b) { convCase(b, kDepthwisePaddedRelu6, true); },
     [](NetBuilder& b) { convCase(b, kDepthwisePaddedRelu6, false); }, 120},
    {"ConvInt8WideIsAFloatConvolution", {1, kChannels, 2, 3}, false, [](NetBuilder& b) { convCase(b, kWide1x1, true); },
     [](NetBuilder& b) { convCase(b, kWide1x1, false); }, 100},
    {"EltwiseInt8",
     {1, kChannels, 5, 6},
     true,
     [](NetBuilder& b) {
       quantStep(b, OpType_FloatToInt8, "qx", "x", "a", kInputSteps);
       quantStep(b, OpType_FloatToInt8, "qz", "z", "c", kSecondSteps);
       EltwiseInt8ParamsObject p;
       for (auto* q : {&p.x6, &p.x8, &p.x10}) *q = std::make_unique<Int8QuantParamsObject>();
       p.x6->x10 = kEltScale0;
       p.x8->x10 = kEltScale1;
       p.x10->x10 = kEltOut;
       b.op(OpType_EltwiseInt8, "sum", {"a", "c"}, {"s"}, std::move(p));
       quantStep(b, OpType_Int8ToFloat, "dequant", "s", "y", kEltDequant);
     },
     [](NetBuilder& b) {
       std::vector<float> f0, f1;
       for (size_t k = 0; k < kChannels; ++k) {
         f0.push_back(kEltDequant[k] * kEltOut[0] * kEltScale0[k] * kInputSteps[k]);
         f1.push_back(kEltDequant[k] * kEltOut[0] * kEltScale1[k] * kSecondSteps[k]);
       }
       scaleOp(b, "sx", "x", "a", f0);
       scaleOp(b, "sz", "z", "c", f1);
       b.binary(0, "sum", "a", "c", "y");
     },
     100},
    // Quantised values beyond ±127 are clipped there (not at -128).
    {"QuantiseAndBackClipsAt127",
     {1, kChannels, 5, 6},
     false,
     [](NetBuilder& b) {
       quantStep(b, OpType_FloatToInt8, "quant", "x", "q", kInputSteps);
       quantStep(b, OpType_Int8ToFloat, "dequant", "q", "y", kEltDequant);
     },
     [](NetBuilder& b) {
       scaleOp(b, "s", "x", "a", kInputSteps);
       b.constant("hi", {1}, {127.0f});
       b.constant("lo", {1}, {-127.0f});
       b.binary(8, "min", "a", "hi", "m");
       b.binary(9, "max", "m", "lo", "c");
       scaleOp(b, "back", "c", "y", kEltDequant);
     },
     200},
};

// Integers k (|k| <= range) divided by the channel's step: exact in binary16
// and on the quantisation grid.
std::vector<float> gridInput(const std::vector<int32_t>& shape, const std::vector<float>& steps, int range,
                             double phase) {
  size_t count = 1;
  for (int32_t d : shape) count *= size_t(d);
  const size_t plane = count / size_t(shape[0] * shape[1]);
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) {
    const double k = std::round(std::sin(double(i) * 0.731 + phase) * range);
    v[i] = float(k / double(steps[(i / plane) % size_t(shape[1])]));
  }
  return v;
}

class NpuInt8Converters : public KirinDevice, public ::testing::WithParamInterface<Int8Case> {};

TEST_P(NpuInt8Converters, MatchTheFloatFormOnTheCpuBackEnd) {
  const Int8Case& c = GetParam();
  auto model = [&](const std::function<void(NetBuilder&)>& body) {
    NetBuilder b;
    b.input("x", c.shape, DataFormat_NC4HW4);
    if (c.twoInputs) b.input("z", c.shape, DataFormat_NC4HW4);
    body(b);
    b.output("y");
    return b.finish();
  };
  auto cpu = npu_test::open(model(c.cpuModel), FORWARD_CPU);
  auto npu = npu_test::open(model(c.npuModel), FORWARD_NPU);
  ASSERT_NE(cpu, nullptr);
  ASSERT_NE(npu, nullptr);
  // Every op was converted: the output is the NPU model's, and it was built.
  ASSERT_EQ(npu->forwardOf("y"), FORWARD_NPU);
  ASSERT_TRUE(getTensorDescription(npu->net->sessionOutput(npu->session, "y"))->backend->onQueryReady());
  const auto x = gridInput(c.shape, kInputSteps, c.range, 0.2);
  const auto z = gridInput(c.shape, kSecondSteps, c.range, 1.7);
  for (auto* r : {cpu.get(), npu.get()}) {
    npu_test::writePlanar(r->net->sessionInput(r->session, "x"), x);
    if (c.twoInputs) npu_test::writePlanar(r->net->sessionInput(r->session, "z"), z);
    ASSERT_EQ(r->net->runSession(r->session), NO_ERROR);
  }
  const auto want = npu_test::readPlanar(cpu->net->sessionOutput(cpu->session, "y"));
  const auto got = npu_test::readPlanar(npu->net->sessionOutput(npu->session, "y"));
  ASSERT_EQ(got.size(), want.size());
  double largest = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    largest = std::max(largest, std::fabs(double(want[i])));
    ASSERT_NEAR(got[i], want[i], 2e-3 * std::fabs(want[i]) + 5e-5) << c.name << " [" << i << "]";
  }
  EXPECT_GT(largest, 0.1) << "the case should produce values well above the tolerance";
}

INSTANTIATE_TEST_SUITE_P(Models, NpuInt8Converters, ::testing::ValuesIn(kInt8Cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hnq
