// The toolkit substitute through its public calls only: graphs built with the
// IR classes, checked and compiled by the builder, loaded and run by the model
// manager; results against double-precision loops written here (tolerance of
// binary16 arithmetic), refusals of malformed graphs, and the device seams
// (Kirin chip, version and run-time properties).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hiai_ddk/graph.h"
#include "hiai_ddk/ir_build.h"
#include "hiai_ddk/model_manager.h"
#include "orvia_common/half_float.h"
#include "orvia_platform/device_files.h"
#include "orvia_platform/properties.h"

namespace {

using Ints = std::vector<int64_t>;

// The byte count follows from the values and not from the shape, so a test can make the two
// disagree on purpose, as ConstantSizeDisagreesWithShape does with three values under {1, 4, 1,
// 1}.
ge::Operator constant(const std::string& name, const Ints& shape, const std::vector<float>& values) {
  ge::Operator c(name, "Const");
  auto t = std::make_shared<ge::Tensor>(ge::TensorDesc(ge::Shape(shape), ge::FORMAT_NCHW, ge::DT_FLOAT));
  t->SetData(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4);
  c.SetAttr("value", ge::AttrValue::CreateFrom(t));
  return c;
}

// A one-dimensional int32 list, the plain form for offsets, sizes, axes and k; intBitsConstant
// makes the disguised form of the same lists.
ge::Operator intConstant(const std::string& name, const std::vector<int32_t>& values) {
  ge::Operator c(name, "Const");
  auto t = std::make_shared<ge::Tensor>(ge::TensorDesc(ge::Shape({int64_t(values.size())}), ge::FORMAT_ND, ge::DT_INT32));
  t->SetData(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4);
  c.SetAttr("value", ge::AttrValue::CreateFrom(t));
  return c;
}

// int32 values declared float32 under any shape, as converters hand over
// offsets, sizes and counts.
ge::Operator intBitsConstant(const std::string& name, const Ints& shape, const std::vector<int32_t>& values) {
  ge::Operator c(name, "Const");
  auto t = std::make_shared<ge::Tensor>(ge::TensorDesc(ge::Shape(shape), ge::FORMAT_NCHW, ge::DT_FLOAT));
  // Read as floats, the bits of 2 are a tiny subnormal near 2.8e-45 and those of -1 a NaN. The
  // numbers survive in the raw bytes alone, so these constants show whether an operator reads the
  // bytes.
  t->SetData(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4);
  c.SetAttr("value", ge::AttrValue::CreateFrom(t));
  return c;
}

// A model input. Its shape is declared on the node's own input "x", and shape inference for the
// rest of the graph starts from it.
ge::Operator data(const std::string& name, const Ints& shape) {
  ge::Operator d(name, "Data");
  d.UpdateInputDesc("x", ge::TensorDesc(ge::Shape(shape), ge::FORMAT_NCHW, ge::DT_FLOAT));
  return d;
}

// Repeatable test values within ±scale and of both signs. The step of 0.613 radians makes
// neighbours differ, so an index that is off by one shows up in the results.
std::vector<float> wave(size_t n, double scale, double phase) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = float(std::sin(double(i) * 0.613 + phase) * scale);
  return v;
}

// Gives each test a faked Kirin device and the three steps a user of the toolkit goes through:
// build turns operators into model bytes, load turns bytes into a ready client, run feeds that
// client one tensor. The steps report refusal by an empty vector or a null pointer, so the same
// helpers serve the tests that expect success and those that expect failure. Load and run agree on
// the model name "0".
class HiaiSubstitute : public ::testing::Test {
 protected:
  void SetUp() override {
    orvia::platform::override_proc_cpuinfo(orvia::platform::FileProbe{"Processor : AArch64\nHardware : Kirin 990 5G\n"});
    orvia::platform::set_property("ro.vendor.hiai.version", "100.500.010.011");
    // With no run time set, Process skips its time-out check, so tests that do not set one cannot
    // time out on a value from elsewhere.
    orvia::platform::unset_property("vendor.hiai.process_ms");
  }
  // The overrides live outside the fixture object; without the reset they would reach the next
  // test.
  void TearDown() override {
    orvia::platform::reset_device_files();
    orvia::platform::reset_properties();
  }

  // Builds the graph; the model bytes, empty when the builder refuses.
  std::vector<uint8_t> build(const std::vector<ge::Operator>& inputs, const std::vector<ge::Operator>& outputs) {
    ge::Graph graph("Graph1");
    graph.SetInputs(inputs).SetOutputs(outputs);
    ge::Model model("0", "model_v000011");
    model.SetGraph(graph);
    domi::HiaiIrBuild builder;
    domi::ModelBufferData buffer;
    if (!builder.CreateModelBuff(model, buffer)) return {};
    // The bytes are copied out before the buffer is released, and the release happens whether or
    // not the build succeeded. After a refused build the vector is still empty, which is how
    // callers recognise it.
    std::vector<uint8_t> bytes;
    if (builder.BuildIRModel(model, buffer))
      bytes.assign(static_cast<uint8_t*>(buffer.data), static_cast<uint8_t*>(buffer.data) + buffer.length);
    builder.ReleaseModelBuff(buffer);
    return bytes;
  }

  // Null means that Init or Load refused. Load parses the bytes into a graph of its own, so the
  // client does not read the vector again when it runs.
  std::shared_ptr<hiai::AiModelMngerClient> load(std::vector<uint8_t>& bytes) {
    auto client = std::make_shared<hiai::AiModelMngerClient>();
    if (client->Init(nullptr) != hiai::AI_SUCCESS) return nullptr;
    auto description = std::make_shared<hiai::AiModelDescription>("0", 3, 0, 0, 0);
    description->SetModelBuffer(bytes.data(), uint32_t(bytes.size()));
    std::vector<std::shared_ptr<hiai::AiModelDescription>> list{description};
    return client->Load(list) == hiai::AI_SUCCESS ? client : nullptr;
  }

  // Runs a one-input one-output model on float32 tensors.
  std::vector<float> run(hiai::AiModelMngerClient& client, const std::vector<float>& x, hiai::AIStatus* status = nullptr) {
    // The tensors are sized from what the loaded model reports, so a wrong inferred shape shows up
    // here as a size mismatch with x.
    std::vector<hiai::TensorDimension> ins, outs;
    EXPECT_EQ(client.GetModelIOTensorDim("0", ins, outs), hiai::AI_SUCCESS);
    auto in = std::make_shared<hiai::AiTensor>();
    auto out = std::make_shared<hiai::AiTensor>();
    in->Init(&ins[0], hiai::HIAI_DATATYPE_FLOAT32);
    out->Init(&outs[0], hiai::HIAI_DATATYPE_FLOAT32);
    EXPECT_EQ(in->GetSize(), x.size() * 4);
    // EXPECT_EQ above does not stop the test, so the copy is cut to the tensor's size in case x is
    // longer.
    std::memcpy(in->GetBuffer(), x.data(), std::min<size_t>(x.size() * 4, in->GetSize()));
    std::vector<std::shared_ptr<hiai::AiTensor>> inList{in}, outList{out};
    hiai::AiContext context;
    context.AddPara("model_name", "0");
    int32_t timedOut = 0;
    const hiai::AIStatus s = client.Process(context, inList, outList, 1000, timedOut);
    // A caller that passes status judges the result itself; for others anything but success is a
    // failure.
    if (status) *status = s;
    else EXPECT_EQ(s, hiai::AI_SUCCESS);
    const float* p = static_cast<const float*>(out->GetBuffer());
    return std::vector<float>(p, p + out->GetSize() / 4);
  }
};

// Convolution (3x3, stride 1, pad 1, 2 groups), bias, leaky ReLU, 2x2 max
// pooling: against a double-precision reference, within binary16 rounding.
TEST_F(HiaiSubstitute, ConvolutionChainMatchesDirectLoops) {
  // Height and width differ, as do input and output channels, so swapped axes cannot go unnoticed.
  // With 4 channels in 2 groups each filter sees 2 channels, which gives weights of shape {6, 2,
  // 3, 3}.
  const int n = 1, c = 4, h = 6, w = 7, oc = 6, g = 2, k = 3;
  const auto x = wave(size_t(n * c * h * w), 2.0, 0.3);
  const auto wt = wave(size_t(oc * (c / g) * k * k), 0.5, 1.1);
  const auto bias = wave(size_t(oc), 0.4, 2.0);
  ge::Operator in = data("input0", {n, c, h, w});
  ge::Operator conv("conv", "Convolution");
  ge::Operator wc = constant("conv_w_const", {oc, c / g, k, k}, wt);
  ge::Operator bc = constant("conv_b_const", {1, oc, 1, 1}, bias);
  conv.SetInput("x", in).SetInput("w", wc).SetInput("b", bc);
  conv.SetAttr("kernel", ge::AttrValue::CreateFrom(Ints{k, k}));
  conv.SetAttr("stride", ge::AttrValue::CreateFrom(Ints{1, 1}));
  conv.SetAttr("pad", ge::AttrValue::CreateFrom(Ints{1, 1, 1, 1}));
  conv.SetAttr("group", ge::AttrValue::CreateFrom(int64_t(g)));
  conv.SetAttr("num_output", ge::AttrValue::CreateFrom(int64_t(oc)));
  ge::Operator act("conv_relu", "Activation");
  // Mode 5 is the activation that uses negative_slope: the reference below multiplies negative
  // values by 0.25 and leaves the others.
  act.SetInput("x", conv).SetAttr("mode", ge::AttrValue::CreateFrom(int64_t(5)));
  act.SetAttr("negative_slope", ge::AttrValue::CreateFrom(0.25f));
  ge::Operator pool("pool", "Pooling");
  pool.SetInput("x", act);
  pool.SetAttr("window", ge::AttrValue::CreateFrom(Ints{2, 2}));
  pool.SetAttr("stride", ge::AttrValue::CreateFrom(Ints{2, 2}));
  auto bytes = build({in}, {pool});
  ASSERT_FALSE(bytes.empty());
  auto client = load(bytes);
  ASSERT_NE(client, nullptr);
  std::vector<hiai::TensorDimension> ins, outs;
  ASSERT_EQ(client->GetModelIOTensorDim("0", ins, outs), hiai::AI_SUCCESS);
  ASSERT_EQ(outs.size(), 1u);
  // Padding of 1 keeps the convolution at 6 x 7. Pooling gives (6 - 2) / 2 + 1 = 3 rows and, with
  // 5 / 2 rounded down, 3 columns, so the seventh column is in no window.
  EXPECT_TRUE(outs[0].IsEqual(hiai::TensorDimension(1, oc, 3, 3)));
  const auto y = run(*client, x);

  std::vector<double> conv2(size_t(oc * h * w));
  for (int o = 0; o < oc; ++o)
    for (int yy = 0; yy < h; ++yy)
      for (int xx = 0; xx < w; ++xx) {
        double s = bias[size_t(o)];
        // Three output channels belong to each group: outputs 0 to 2 read input channels 0 and 1,
        // outputs 3 to 5 read channels 2 and 3.
        const int grp = o / (oc / g);
        for (int i = 0; i < c / g; ++i)
          for (int ky = 0; ky < k; ++ky)
            for (int kx = 0; kx < k; ++kx) {
              const int iy = yy - 1 + ky, ix = xx - 1 + kx;
              // Positions in the padding count as zero, so leaving them out of the sum is the same
              // as adding them.
              if (iy < 0 || iy >= h || ix < 0 || ix >= w) continue;
              s += double(x[size_t(((grp * (c / g) + i) * h + iy) * w + ix)]) *
                   double(wt[size_t(((o * (c / g) + i) * k + ky) * k + kx)]);
            }
        // The activation is applied before the maximum is taken, in the order of the graph.
        // Pooling first would give the same maxima here but not the same intermediate values.
        conv2[size_t((o * h + yy) * w + xx)] = s < 0 ? 0.25 * s : s;
      }
  ASSERT_EQ(y.size(), size_t(oc * 3 * 3));
  for (int o = 0; o < oc; ++o)
    for (int py = 0; py < 3; ++py)
      for (int px = 0; px < 3; ++px) {
        // Starts below any value the convolution can reach, so a window of negative values still
        // yields its true maximum.
        double m = -1e30;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) m = std::max(m, conv2[size_t((o * h + py * 2 + dy) * w + px * 2 + dx)]);
        // Inputs, weights and every intermediate result are binary16:
        // relative error a few units of 2^-11 over 19 products.
        EXPECT_NEAR(y[size_t((o * 3 + py) * 3 + px)], m, 8e-3 * (1.0 + std::fabs(m))) << o << " " << py << " " << px;
      }
}

// The general form of constant for other element types. T and type must describe the same width,
// int8_t with DT_INT8 or int32_t with DT_INT32, because the bytes are copied as they lie in
// memory.
template <typename T>
ge::Operator typedConstant(const std::string& name, const Ints& shape, const std::vector<T>& values, ge::DataType type) {
  ge::Operator c(name, "Const");
  auto t = std::make_shared<ge::Tensor>(ge::TensorDesc(ge::Shape(shape), ge::FORMAT_NCHW, type));
  t->SetData(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(T));
  c.SetAttr("value", ge::AttrValue::CreateFrom(t));
  return c;
}

// One convolution form. The pads given to the operator and the pads expected to take effect are
// separate fields, because some modes ignore or compute them; writing the expected ones by hand
// keeps the reference independent of the operator's own pad rule.
struct QuantizedCase {
  const char* name;
  bool depthwise;
  int c, oc, group, stride;
  int64_t padMode;  // 0 explicit, 5, 6 same
  Ints pad;         // {top, bottom, left, right} given to the operator
  int top, left;    // the leading pads the reference applies
};

// The quantised convolutions against a double-precision loop: inputs
// quantised with rounding and clamping to 0..255 around the offset, exact
// integer sums with the bias, per-channel scales.
class QuantizedConvolutions : public HiaiSubstitute, public ::testing::WithParamInterface<QuantizedCase> {};

TEST_P(QuantizedConvolutions, MatchDirectLoops) {
  const QuantizedCase& q = GetParam();
  // A depthwise filter covers one input channel, and there are as many groups as input channels.
  // Otherwise each filter covers the channels of its group.
  const int h = 6, w = 7, k = 3, icg = q.depthwise ? 1 : q.c / q.group, groups = q.depthwise ? q.c : q.group;
  const float xScale = 0.5f;
  const int64_t offset = 120;
  // Up to ±80 / 0.5 = ±160 quantisation steps: both clamps are reached.
  const auto x = wave(size_t(q.c * h * w), 80.0, 0.3);
  std::vector<int8_t> filter(size_t(q.oc * icg * k * k));
  // Steps of 37 modulo 255 spread the weights over -127 to 127: the first is -127, the second -90,
  // and the eighth wraps round to -123.
  for (size_t i = 0; i < filter.size(); ++i) filter[i] = int8_t(int(i * 37 % 255) - 127);
  std::vector<int32_t> bias(size_t(q.oc));
  std::vector<float> scales(size_t(q.oc));
  for (int o = 0; o < q.oc; ++o) {
    // Biases of both signs within ±2000: channel 0 gets -2000 and channel 1 gets 7919 - 4001 -
    // 2000 = 1918.
    bias[size_t(o)] = (o * 7919) % 4001 - 2000;
    // Every channel has its own scale, so using the scale of a neighbouring channel gives a
    // visibly wrong result.
    scales[size_t(o)] = 1e-4f * float(1 + o);
  }
  ge::Operator in = data("input0", {1, q.c, h, w});
  ge::Operator conv("qconv", q.depthwise ? "QuantizedConvolutionDepthwise" : "QuantizedConvolution");
  ge::Operator fc = typedConstant("qconv_w_const", {q.oc, icg, k, k}, filter, ge::DT_INT8);
  ge::Operator bc = typedConstant("qconv_b_const", {1, q.oc, 1, 1}, bias, ge::DT_INT32);
  conv.SetInput("x", in).SetInput("filter", fc).SetInput("bias", bc);
  conv.SetAttr("kernel", ge::AttrValue::CreateFrom(Ints{k, k}));
  conv.SetAttr("stride", ge::AttrValue::CreateFrom(Ints{q.stride, q.stride}));
  conv.SetAttr("dilation", ge::AttrValue::CreateFrom(Ints{1, 1}));
  conv.SetAttr("group", ge::AttrValue::CreateFrom(int64_t(q.group)));
  conv.SetAttr("pad", ge::AttrValue::CreateFrom(q.pad));
  conv.SetAttr("pad_mode", ge::AttrValue::CreateFrom(q.padMode));
  conv.SetAttr("num_output", ge::AttrValue::CreateFrom(int64_t(q.oc)));
  conv.SetAttr("filter_quant_type", ge::AttrValue::CreateFrom(int64_t(1)));
  conv.SetAttr("x_quant_type", ge::AttrValue::CreateFrom(int64_t(1)));
  conv.SetAttr("x_quant_offset", ge::AttrValue::CreateFrom(offset));
  conv.SetAttr("x_quant_scale", ge::AttrValue::CreateFrom(xScale));
  conv.SetAttr("filter_quant_scales", ge::AttrValue::CreateFrom(scales));
  auto bytes = build({in}, {conv});
  ASSERT_FALSE(bytes.empty());
  auto client = load(bytes);
  ASSERT_NE(client, nullptr);
  std::vector<hiai::TensorDimension> ins, outs;
  ASSERT_EQ(client->GetModelIOTensorDim("0", ins, outs), hiai::AI_SUCCESS);
  // The output size is taken from the model, and the loops below then compute that many positions
  // from the expected pads.
  const int oh = int(outs[0].GetHeight()), ow = int(outs[0].GetWidth());
  const auto y = run(*client, x);
  ASSERT_EQ(y.size(), size_t(q.oc * oh * ow));
  auto quantised = [&](size_t i) {
    // The device reads its input as binary16 first.
    const double v = double(orvia::half_to_float(orvia::float_to_half(x[i])));
    // The offset is added for the clamp and taken off again, which leaves -120 to 135. An input of
    // 80 gives 160 + 120 = 280, clamped to 255 and so 135; -80 gives -40, clamped to 0 and so
    // -120.
    return std::min(255.0, std::max(0.0, std::round(v / xScale) + double(offset))) - double(offset);
  };
  const int ocg = q.oc / groups;
  for (int o = 0; o < q.oc; ++o)
    for (int yy = 0; yy < oh; ++yy)
      for (int xx = 0; xx < ow; ++xx) {
        double s = bias[size_t(o)];
        // With 6 outputs over 3 depthwise groups ocg is 2, so outputs 0 and 1 both read input
        // channel 0.
        const int g = o / ocg;
        for (int i = 0; i < icg; ++i)
          for (int ky = 0; ky < k; ++ky)
            for (int kx = 0; kx < k; ++kx) {
              const int iy = yy * q.stride - q.top + ky, ix = xx * q.stride - q.left + kx;
              // Padding stands for a real zero. That is quantised to the offset itself and
              // contributes nothing once the offset is subtracted, so these positions can be
              // skipped.
              if (iy < 0 || iy >= h || ix < 0 || ix >= w) continue;
              s += quantised(size_t(((g * icg + i) * h + iy) * w + ix)) *
                   double(filter[size_t(((o * icg + i) * k + ky) * k + kx)]);
            }
        // The bias is already in units of input scale times filter scale, so it is scaled along
        // with the products: a bias of -2000 alone in channel 0 gives -2000 * 0.5 * 1e-4 = -0.1.
        const double want = s * double(xScale) * double(scales[size_t(o)]);
        // The sum is exact; the result is rounded once to binary16.
        EXPECT_NEAR(y[size_t((o * oh + yy) * ow + xx)], want, 5e-4 * std::fabs(want) + 1e-7) << o << " " << yy << " " << xx;
      }
}

// The leading pads follow from the 6 x 7 input and the 3 x 3 kernel. Mode 6 at stride 2 gives 3
// rows, needing (3 - 1) * 2 + 3 - 6 = 1 pad that goes to the bottom, and 4 columns, needing 2
// pads, one on each side: top 0, left 1. Mode 5 drops the given pads for the ordinary convolution,
// while the depthwise one keeps its {1, 1, 2, 2}.
INSTANTIATE_TEST_SUITE_P(
    Forms, QuantizedConvolutions,
    ::testing::Values(QuantizedCase{"GroupedExplicitPads", false, 4, 6, 2, 1, 0, {1, 1, 1, 1}, 1, 1},
                      QuantizedCase{"ValidDropsThePads", false, 3, 5, 1, 2, 5, {1, 1, 1, 1}, 0, 0},
                      QuantizedCase{"SameStrideTwo", false, 3, 4, 1, 2, 6, {0, 0, 0, 0}, 0, 1},
                      QuantizedCase{"DepthwiseMultiplierTwoKeepsExplicitPads", true, 3, 6, 3, 1, 5, {1, 1, 2, 2}, 1, 2},
                      QuantizedCase{"DepthwiseSame", true, 4, 4, 4, 1, 6, {0, 0, 0, 0}, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The builder refuses quantised convolutions it cannot run.
TEST_F(HiaiSubstitute, QuantizedConvolutionRefusals) {
  // Each row changes one thing in a graph that is otherwise accepted. The first row changes
  // nothing and must build; without it, a mistake in the shared set-up would make all the refusals
  // pass for the wrong reason.
  struct Row {
    const char* why;
    std::function<void(ge::Operator&)> change;
    bool floatFilter;
  } rows[] = {
      {"accepted", [](ge::Operator&) {}, false},
      {"float filter", [](ge::Operator&) {}, true},
      {"scales short", [](ge::Operator& c) { c.SetAttr("filter_quant_scales", ge::AttrValue::CreateFrom(std::vector<float>{1.0f})); }, false},
      {"offset 256", [](ge::Operator& c) { c.SetAttr("x_quant_offset", ge::AttrValue::CreateFrom(int64_t(256))); }, false},
      {"x scale 0", [](ge::Operator& c) { c.SetAttr("x_quant_scale", ge::AttrValue::CreateFrom(0.0f)); }, false},
      {"int4 filters", [](ge::Operator& c) { c.SetAttr("filter_quant_type", ge::AttrValue::CreateFrom(int64_t(2))); }, false},
  };
  for (const Row& r : rows) {
    ge::Operator in = data("input0", {1, 2, 4, 4});
    ge::Operator conv("qconv", "QuantizedConvolution");
    // The filter has two output channels, so the base graph carries two scales; the "scales short"
    // row leaves one.
    ge::Operator fc = r.floatFilter ? constant("w", {2, 2, 1, 1}, {1, 2, 3, 4})
                                    : typedConstant("w", {2, 2, 1, 1}, std::vector<int8_t>{1, 2, 3, 4}, ge::DT_INT8);
    conv.SetInput("x", in).SetInput("filter", fc);
    conv.SetAttr("filter_quant_type", ge::AttrValue::CreateFrom(int64_t(1)));
    conv.SetAttr("x_quant_type", ge::AttrValue::CreateFrom(int64_t(1)));
    conv.SetAttr("x_quant_offset", ge::AttrValue::CreateFrom(int64_t(127)));
    conv.SetAttr("x_quant_scale", ge::AttrValue::CreateFrom(1.0f));
    conv.SetAttr("filter_quant_scales", ge::AttrValue::CreateFrom(std::vector<float>{0.5f, 0.25f}));
    // Runs after the base attributes are set, so that the row's value replaces the valid one.
    r.change(conv);
    // An empty result is wanted for all rows but "accepted", so both directions are tested by the
    // one comparison.
    EXPECT_EQ(build({in}, {conv}).empty(), std::string(r.why) != "accepted") << r.why;
  }
}

// Results are binary16 values: 1 + 2^-12 is not representable.
TEST_F(HiaiSubstitute, ComputesInHalfPrecision) {
  ge::Operator in = data("input0", {1, 1, 1, 4});
  ge::Operator add("add", "Add");
  add.SetInput("x1", in).SetInput("x2", constant("c", {1, 1, 1, 1}, {1.0f}));
  auto bytes = build({in}, {add});
  auto client = load(bytes);
  ASSERT_NE(client, nullptr);
  const auto y = run(*client, {std::ldexp(1.0f, -12), 0.1f, 3.0f, 70000.0f});
  EXPECT_EQ(y[0], 1.0f);
  // Rounding happens twice, once when 0.1 is read and once on the sum; the expected value repeats
  // both steps.
  EXPECT_EQ(y[1], orvia::half_to_float(orvia::float_to_half(1.0f + orvia::half_to_float(orvia::float_to_half(0.1f)))));
  EXPECT_EQ(y[2], 4.0f);
  // 70000 is beyond the largest finite half, 65504, so it is infinite as soon as it is read, and
  // adding 1 keeps it so.
  EXPECT_TRUE(std::isinf(y[3]));
}

// A named way to spoil a graph: make receives the input node and returns the operator to use as
// the graph's output.
struct Refusal {
  const char* name;
  std::function<ge::Operator(ge::Operator&)> make;
};

class HiaiRefusals : public HiaiSubstitute, public ::testing::WithParamInterface<Refusal> {};

// The input is 1 x 4 x 4 x 4, 64 values, and the cases count on these extents. An empty build is
// the whole evidence: the test does not see why the builder refused.
TEST_P(HiaiRefusals, BuilderRefusesMalformedGraph) {
  ge::Operator in = data("input0", {1, 4, 4, 4});
  ge::Operator out = GetParam().make(in);
  EXPECT_TRUE(build({in}, {out}).empty()) << GetParam().name;
}

// With mode 1 this is a valid operator, which other cases take as their starting point; mode 9 is
// one the builder must refuse.
ge::Operator activation(ge::Operator& in, int64_t mode) {
  ge::Operator a("a", "Activation");
  a.SetInput("x", in).SetAttr("mode", ge::AttrValue::CreateFrom(mode));
  return a;
}

// Since the test cannot tell one refusal from another, a case should have a single fault. A second
// mistake, say a misspelt port, would keep it passing even if the check it is named after were
// gone.
const Refusal kRefusals[] = {
    {"UnknownType", [](ge::Operator& in) { ge::Operator o("o", "Gelu"); o.SetInput("x", in); return o; }},
    {"WrongPort", [](ge::Operator& in) { ge::Operator o("o", "Activation"); o.SetInput("input", in); return o; }},
    {"UnconnectedInput", [](ge::Operator& in) { ge::Operator o("o", "Add"); o.SetInput("x1", in); return o; }},
    {"MissingRequiredAttribute",
     [](ge::Operator& in) { ge::Operator o("o", "Reshape"); o.SetInput("tensor", in); return o; }},
    {"AttributeOfWrongKind",
     [](ge::Operator& in) {
       // The mode is handed over as a float where activation() passes an int64.
       ge::Operator o("o", "Activation");
       o.SetInput("x", in).SetAttr("mode", ge::AttrValue::CreateFrom(1.0f));
       return o;
     }},
    {"UnknownAttribute",
     [](ge::Operator& in) {
       ge::Operator o = activation(in, 1);
       o.SetAttr("alpha", ge::AttrValue::CreateFrom(1.0f));
       return o;
     }},
    {"UnsupportedActivationMode", [](ge::Operator& in) { return activation(in, 9); }},
    {"ConstantSizeDisagreesWithShape",
     [](ge::Operator& in) {
       // Three floats make 12 bytes, but the shape {1, 4, 1, 1} calls for 16.
       ge::Operator o("o", "Mul");
       o.SetInput("x", in).SetInput("y", constant("c", {1, 4, 1, 1}, {1, 2, 3}));
       return o;
     }},
    {"ConvolutionChannelsMismatch",
     [](ge::Operator& in) {
       // The filter shape {2, 3, 1, 1} expects 3 input channels; the input has 4 and no group is
       // set.
       ge::Operator o("o", "Convolution");
       o.SetInput("x", in).SetInput("w", constant("w", {2, 3, 1, 1}, std::vector<float>(6, 1.0f)));
       return o;
     }},
    {"ReshapeChangesCount",
     [](ge::Operator& in) {
       // 1 * 5 * 4 * 4 is 80 values, against 64 in the input.
       ge::Operator o("o", "Reshape");
       o.SetInput("tensor", in).SetAttr("shape", ge::AttrValue::CreateFrom(Ints{1, 5, 4, 4}));
       return o;
     }},
    {"SplitOutputsNotDeclared",
     [](ge::Operator& in) {
       // output_num asks for two parts, but no outputs were registered with DynamicOutputRegister.
       ge::Operator o("o", "Split");
       o.SetInput("x", in).SetAttr("output_num", ge::AttrValue::CreateFrom(int64_t(2)));
       return o;
     }},
    {"SplitSizesDoNotAddUp",
     [](ge::Operator& in) {
       // The sizes 1 and 2 cover 3 of the 4 channels.
       ge::Operator o("o", "Split");
       o.DynamicOutputRegister("y", 2);
       o.SetInput("x", in)
           .SetAttr("axis", ge::AttrValue::CreateFrom(int64_t(1)))
           .SetAttr("output_num", ge::AttrValue::CreateFrom(int64_t(2)))
           .SetAttr("size_split", ge::AttrValue::CreateFrom(Ints{1, 2}));
       return o;
     }},
    {"SplitPointsOutOfOrder",
     [](ge::Operator& in) {
       // Both points lie inside the extent of 4; what is wrong is that 1 comes after 3, which
       // would give the middle part a negative size.
       ge::Operator o("o", "Split");
       o.DynamicOutputRegister("y", 3);
       o.SetInput("x", in)
           .SetAttr("axis", ge::AttrValue::CreateFrom(int64_t(2)))
           .SetAttr("output_num", ge::AttrValue::CreateFrom(int64_t(3)))
           .SetAttr("slice_point", ge::AttrValue::CreateFrom(Ints{3, 1}));
       return o;
     }},
    {"SliceBoxOutsideTheInput",
     [](ge::Operator& in) {
       // In the last dimension the box would run from 2 to 2 + 3 = 5, past the extent of 4. The
       // other dimensions fit, with -1 taking all that remains.
       ge::Operator o("o", "Slice");
       o.SetInput("input", in).SetInput("offsets", intConstant("b", {0, 1, 0, 2}));
       o.SetInput("size", intConstant("s", {1, 2, -1, 3}));
       return o;
     }},
    {"SliceComputedOffsets",
     [](ge::Operator& in) {
       // The offsets come from the model's input and not from a constant, so the output shape
       // could not be known when the graph is built.
       ge::Operator o("o", "Slice");
       o.SetInput("input", in).SetInput("offsets", in).SetInput("size", intConstant("s", {1, 1, 1, 1}));
       return o;
     }},
    {"CastToUnknownType",
     [](ge::Operator& in) {
       ge::Operator o("o", "Cast");
       o.SetInput("x", in);
       o.SetAttr("SrcT", ge::AttrValue::CreateFrom(int64_t(0))).SetAttr("DstT", ge::AttrValue::CreateFrom(int64_t(17)));
       return o;
     }},
    {"SplitDPartsDoNotDivide",
     [](ge::Operator& in) {
       // Four channels cannot be cut into three equal parts.
       ge::Operator o("o", "SplitD");
       o.DynamicOutputRegister("y", 3);
       o.SetInput("x", in)
           .SetAttr("split_dim", ge::AttrValue::CreateFrom(int64_t(1)))
           .SetAttr("num_split", ge::AttrValue::CreateFrom(int64_t(3)));
       return o;
     }},
    {"StridedSliceComputedBegin",
     [](ge::Operator& in) {
       ge::Operator o("o", "StridedSlice");
       o.SetInput("x", in).SetInput("begin", in).SetInput("end", intConstant("e", {1, 4, 4, 4}));
       o.SetInput("strides", intConstant("s", {1, 1, 1, 1}));
       return o;
     }},
    {"StridedSliceZeroStride",
     [](ge::Operator& in) {
       // A step of 0 in the second dimension would never reach the end.
       ge::Operator o("o", "StridedSlice");
       o.SetInput("x", in).SetInput("begin", intConstant("b", {0, 0, 0, 0})).SetInput("end", intConstant("e", {1, 4, 4, 4}));
       o.SetInput("strides", intConstant("s", {1, 0, 1, 1}));
       return o;
     }},
    {"MatMulInnerDimensionsDiffer",
     [](ge::Operator& in) {
       // The reshape to 8 x 8 is valid and gives MatMul two-dimensional input; the fault is 8
       // columns against the 4 rows of the constant.
       ge::Operator r("r", "Reshape");
       r.SetInput("tensor", in).SetAttr("shape", ge::AttrValue::CreateFrom(Ints{8, 8}));
       ge::Operator o("o", "MatMul");
       o.SetInput("x1", r).SetInput("x2", constant("w", {4, 2}, std::vector<float>(8, 1.0f)));
       return o;
     }},
    {"ReduceAxisOutOfRange",
     [](ge::Operator& in) {
       // With four dimensions the last axis is 3, so 4 is one too far.
       ge::Operator o("o", "ReduceSum");
       o.SetInput("x", in).SetInput("axes", intConstant("a", {4}));
       return o;
     }},
    {"ReduceSumAxesOnBothPorts",
     [](ge::Operator& in) {
       // Either port alone is a valid way to pass the axes; SliceFormsAndTheSumsAxesPort shows "w"
       // on its own being accepted.
       ge::Operator o("o", "ReduceSum");
       o.SetInput("x", in).SetInput("axes", intConstant("a", {1})).SetInput("w", intConstant("w", {1}));
       return o;
     }},
    {"ReduceSumWithoutAxes",
     [](ge::Operator& in) {
       ge::Operator o("o", "ReduceSum");
       o.SetInput("x", in);
       return o;
     }},
    // Sixteen bytes under a shape of four values with a non-zero extent
    // after a zero one: not four values.
    {"ConstantShapeWithInnerZero",
     [](ge::Operator& in) {
       ge::Operator o("o", "Slice");
       o.SetInput("input", in).SetInput("offsets", intBitsConstant("b", {4, 0, 1, 0}, {0, 0, 0, 0}));
       o.SetInput("size", intConstant("s", {1, 4, 4, 4}));
       return o;
     }},
    {"StridedSliceListsOfDifferentLengths",
     [](ge::Operator& in) {
       // begin and strides have two entries and end has three, so the entries cannot be paired.
       ge::Operator o("o", "StridedSlice");
       o.SetInput("x", in).SetInput("begin", intConstant("b", {0, 0})).SetInput("end", intConstant("e", {1, 4, 4}));
       o.SetInput("strides", intConstant("s", {1, 1}));
       return o;
     }},
    {"TopKLargerThanTheRow",
     [](ge::Operator& in) {
       // The rows hold 4 values, so the 5 largest cannot be taken.
       ge::Operator o("o", "TopK");
       o.SetInput("x", in).SetInput("k", intConstant("k", {5}));
       return o;
     }},
};

// The case name becomes part of the test's name, so names must be unique and made of letters,
// digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Graphs, HiaiRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HiaiSubstitute, TimeOutAndMismatchedTensorsAreReportedAndLeaveOutputs) {
  ge::Operator in = data("input0", {1, 2, 2, 2});
  auto bytes = build({in}, {activation(in, 1)});
  auto client = load(bytes);
  ASSERT_NE(client, nullptr);
  hiai::TensorDimension dim(1, 2, 2, 2), small(1, 1, 2, 2);
  auto x = std::make_shared<hiai::AiTensor>();
  auto y = std::make_shared<hiai::AiTensor>();
  x->Init(&dim, hiai::HIAI_DATATYPE_FLOAT32);
  y->Init(&dim, hiai::HIAI_DATATYPE_FLOAT32);
  static_cast<float*>(x->GetBuffer())[0] = 5.0f;
  // A marker that the model would not produce from 5: while it is still there, Process has not
  // written to the output.
  static_cast<float*>(y->GetBuffer())[0] = -7.0f;
  std::vector<std::shared_ptr<hiai::AiTensor>> ins{x}, outs{y};
  hiai::AiContext context;
  context.AddPara("model_name", "0");
  int32_t timedOut = 0;
  // 1500 ms exceeds the time-out of 1000 given to Process, so the run is abandoned; 900 ms below
  // is within it.
  orvia::platform::set_property("vendor.hiai.process_ms", "1500");
  EXPECT_EQ(client->Process(context, ins, outs, 1000, timedOut), hiai::AI_TIMEOUT);
  EXPECT_EQ(timedOut, 1);
  EXPECT_EQ(static_cast<float*>(y->GetBuffer())[0], -7.0f);
  orvia::platform::set_property("vendor.hiai.process_ms", "900");
  EXPECT_EQ(client->Process(context, ins, outs, 1000, timedOut), hiai::AI_SUCCESS);
  // The flag was 1 from the run before, so this also shows that Process resets it.
  EXPECT_EQ(timedOut, 0);
  EXPECT_EQ(static_cast<float*>(y->GetBuffer())[0], 5.0f);
  // This tensor has 16 bytes where the model needs 32. It is tried as input and then as output,
  // each time with the other side correct.
  auto wrong = std::make_shared<hiai::AiTensor>();
  wrong->Init(&small, hiai::HIAI_DATATYPE_FLOAT32);
  std::vector<std::shared_ptr<hiai::AiTensor>> shortIns{wrong};
  EXPECT_EQ(client->Process(context, shortIns, outs, 1000, timedOut), hiai::AI_INVALID_PARA);
  std::vector<std::shared_ptr<hiai::AiTensor>> shortOuts{wrong};
  EXPECT_EQ(client->Process(context, ins, shortOuts, 1000, timedOut), hiai::AI_INVALID_PARA);
  hiai::AiContext other;
  other.AddPara("model_name", "1");
  EXPECT_EQ(client->Process(other, ins, outs, 1000, timedOut), hiai::AI_INVALID_PARA);
  EXPECT_EQ(client->UnLoadModel(), hiai::AI_SUCCESS);
  // The client stays initialised after unloading, so the error is the one for an unknown model and
  // not AI_NOT_INIT.
  EXPECT_EQ(client->Process(context, ins, outs, 1000, timedOut), hiai::AI_INVALID_PARA);
}

TEST_F(HiaiSubstitute, DeviceSeams) {
  hiai::AiModelMngerClient client;
  ASSERT_EQ(client.Init(nullptr), hiai::AI_SUCCESS);
  ASSERT_NE(client.GetVersion(), nullptr);
  EXPECT_STREQ(client.GetVersion(), "100.500.010.011");
  orvia::platform::unset_property("ro.vendor.hiai.version");
  // The same client now returns null, because the property is read at every call and not kept from
  // Init.
  EXPECT_EQ(client.GetVersion(), nullptr);
  // The chip is looked up during Init, so a second client is needed to see the changed file.
  orvia::platform::override_proc_cpuinfo(orvia::platform::FileProbe{"Hardware : Qualcomm Technologies, Inc SM8250\n"});
  hiai::AiModelMngerClient other;
  EXPECT_NE(other.Init(nullptr), hiai::AI_SUCCESS);
  EXPECT_EQ(other.GetVersion(), nullptr);
}

// Concat of dynamic inputs x1..x3 along the channels; Eltwise (weighted sum);
// Softmax over the channels: against values worked out here.
TEST_F(HiaiSubstitute, ConcatEltwiseAndSoftmax) {
  ge::Operator in = data("input0", {1, 2, 1, 2});
  ge::Operator neg("neg", "Neg");
  neg.SetInput("x", in);
  ge::Operator cat("cat", "Concat");
  cat.DynamicInputRegister("x", 3);
  // Dynamic inputs are numbered from 1. The negated copy goes in the middle so that a wrong order
  // of parts would change the result.
  cat.SetInput("x", 1, in).SetInput("x", 2, neg).SetInput("x", 3, in);
  cat.SetAttr("axis", ge::AttrValue::CreateFrom(int64_t(1)));
  auto bytes = build({in}, {cat});
  auto client = load(bytes);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(run(*client, {1, 2, 3, 4}), (std::vector<float>{1, 2, 3, 4, -1, -2, -3, -4, 1, 2, 3, 4}));

  ge::Operator elt("elt", "Eltwise");
  elt.SetInput("x1", in).SetInput("x2", neg);
  elt.SetAttr("mode", ge::AttrValue::CreateFrom(int64_t(1)));
  elt.SetAttr("coeff", ge::AttrValue::CreateFrom(std::vector<float>{2.0f, 0.5f}));
  bytes = build({in}, {elt});
  client = load(bytes);
  ASSERT_NE(client, nullptr);
  // The first value is 2 * 1 + 0.5 * -1 = 1.5 and the last 2 * 4 + 0.5 * -4 = 6. These are exact
  // in binary16, so the comparison can be exact too.
  EXPECT_EQ(run(*client, {1, 2, 3, 4}), (std::vector<float>{1.5f, 3, 4.5f, 6}));

  ge::Operator sm("sm", "Softmax");
  sm.SetInput("x", in).SetAttr("axis", ge::AttrValue::CreateFrom(int64_t(1)));
  bytes = build({in}, {sm});
  client = load(bytes);
  ASSERT_NE(client, nullptr);
  const auto y = run(*client, {0.0f, 1.0f, 1.0f, 1.0f});
  // Channel pairs (0, 1) at position 0 and (1, 1) at position 1.
  const double e = std::exp(1.0);
  // Channels come first in memory, so y[0] and y[2] are the two channels at position 0: about
  // 0.269 and 0.731, adding up to 1.
  EXPECT_NEAR(y[0], 1.0 / (1.0 + e), 1e-3);
  EXPECT_NEAR(y[2], e / (1.0 + e), 1e-3);
  EXPECT_NEAR(y[1], 0.5, 1e-3);
  EXPECT_NEAR(y[3], 0.5, 1e-3);
}

// Parts and boxes of a 1 x 4 x 2 x 3 input holding 0 .. 23, worked out by hand.
TEST_F(HiaiSubstitute, SplitAndSliceCutTheInput) {
  std::vector<float> x(24);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(i);
  ge::Operator in = data("input0", {1, 4, 2, 3});
  // One way to split and the part to look at. Channel c, row h, column w holds 6c + 3h + w, so the
  // values name their own origin: sizes {1, 3} put channels 1 to 3 in part 1, which starts at 6;
  // points {1, 2} on the last axis leave column 2 to part 2; with neither list the two rows are
  // split evenly and part 1 is row 1.
  struct Cut {
    const char* attr;  // "size_split", "slice_point" or none
    Ints values;
    int64_t axis, parts, taken;
    std::vector<float> want;
  } const cuts[] = {
      {"size_split", {1, 3}, 1, 2, 1, {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
      {"slice_point", {1, 2}, -1, 3, 2, {2, 5, 8, 11, 14, 17, 20, 23}},
      {nullptr, {}, 2, 2, 1, {3, 4, 5, 9, 10, 11, 15, 16, 17, 21, 22, 23}},
  };
  for (const Cut& c : cuts) {
    ge::Operator split("split", "Split");
    split.DynamicOutputRegister("y", uint32_t(c.parts));
    split.SetInput("x", in)
        .SetAttr("axis", ge::AttrValue::CreateFrom(c.axis))
        .SetAttr("output_num", ge::AttrValue::CreateFrom(c.parts));
    if (c.attr) split.SetAttr(c.attr, ge::AttrValue::CreateFrom(c.values));
    ge::Operator pick("pick", "Reshape");
    // The third argument selects which output of the split is read. Flattening the part makes the
    // results of all axes comparable as plain lists.
    pick.SetInput(0, split, uint32_t(c.taken)).SetAttr("shape", ge::AttrValue::CreateFrom(Ints{-1}));
    auto bytes = build({in}, {pick});
    auto client = load(bytes);
    ASSERT_NE(client, nullptr) << (c.attr ? c.attr : "equal");
    EXPECT_EQ(run(*client, x), c.want) << (c.attr ? c.attr : "equal");
  }
  ge::Operator box("box", "Slice");
  // The box covers channels 1 and 2, row 1 (the -1 takes the rest from offset 1) and columns 1 and
  // 2. Its first value is 6 + 3 + 1 = 10.
  box.SetInput("input", in).SetInput("offsets", intConstant("b", {0, 1, 1, 1}));
  box.SetInput("size", intConstant("s", {1, 2, -1, 2}));
  auto bytes = build({in}, {box});
  auto client = load(bytes);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(run(*client, x), (std::vector<float>{10, 11, 16, 17}));
}

// The strided slice's ellipsis, new-axis and shrink masks as TensorFlow
// reads them; offsets, sizes and k handed over as int32 bits declared
// float32 (a four-value list under the shape {4, 0, 0, 0}); the sum's axes on
// its older port "w".
TEST_F(HiaiSubstitute, SliceFormsAndTheSumsAxesPort) {
  std::vector<float> x(24);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(i);
  ge::Operator in = data("input0", {1, 4, 2, 3});
  // Bit i of a mask refers to entry i of the three lists, which may be shorter than the input's
  // four dimensions. Entries marked as ellipsis or new axis do not use their begin, end and
  // stride.
  struct Strided {
    const char* name;
    std::vector<int32_t> begin, end, strides;
    int64_t beginMask, endMask, ellipsis, newAxis, shrink;
    std::vector<float> want;
  } const cases[] = {
      // The ellipsis stands for N, C and H: the last dimension from 1 by 2.
      {"Ellipsis", {0, 1}, {0, 3}, {1, 2}, 0, 0, 0b01, 0, 0, {1, 4, 7, 10, 13, 16, 19, 22}},
      // N, a new axis, then channel 1; H and W whole.
      {"NewAxis", {0, 0, 1}, {1, 0, 2}, {1, 1, 1}, 0, 0, 0, 0b010, 0, {6, 7, 8, 9, 10, 11}},
      // N whole by its masks, channel 2 kept and dropped.
      {"Shrink", {0, 2}, {0, 0}, {1, 1}, 0b01, 0b01, 0, 0, 0b10, {12, 13, 14, 15, 16, 17}},
  };
  for (const Strided& c : cases) {
    ge::Operator o("o", "StridedSlice");
    o.SetInput("x", in)
        .SetInput("begin", intConstant("b", c.begin))
        .SetInput("end", intConstant("e", c.end))
        .SetInput("strides", intConstant("s", c.strides))
        .SetAttr("begin_mask", ge::AttrValue::CreateFrom(c.beginMask))
        .SetAttr("end_mask", ge::AttrValue::CreateFrom(c.endMask))
        .SetAttr("ellipsis_mask", ge::AttrValue::CreateFrom(c.ellipsis))
        .SetAttr("new_axis_mask", ge::AttrValue::CreateFrom(c.newAxis))
        .SetAttr("shrink_axis_mask", ge::AttrValue::CreateFrom(c.shrink));
    // The masks change the number of dimensions, a new axis giving five and a dropped channel
    // three; flattening lets the values be compared whatever the rank.
    ge::Operator flat("flat", "Reshape");
    flat.SetInput("tensor", o).SetAttr("shape", ge::AttrValue::CreateFrom(Ints{-1}));
    auto bytes = build({in}, {flat});
    auto client = load(bytes);
    ASSERT_NE(client, nullptr) << c.name;
    EXPECT_EQ(run(*client, x), c.want) << c.name;
  }

  // The same box as in SplitAndSliceCutTheInput, passed as disguised integers, so it must give the
  // same four values.
  ge::Operator box("box", "Slice");
  box.SetInput("input", in).SetInput("offsets", intBitsConstant("b", {4, 0, 0, 0}, {0, 1, 1, 1}));
  box.SetInput("size", intBitsConstant("s", {4, 0, 0, 0}, {1, 2, -1, 2}));
  auto bytes = build({in}, {box});
  auto client = load(bytes);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(run(*client, x), (std::vector<float>{10, 11, 16, 17}));

  ge::Operator top("top", "TopK");
  top.SetInput("x", in).SetInput("k", intBitsConstant("k", {1, 1, 1, 1}, {2}));
  bytes = build({in}, {top});
  client = load(bytes);
  ASSERT_NE(client, nullptr);
  // The two largest of each row of three, the larger first: 0, 1, 2 gives 2, 1.
  EXPECT_EQ(run(*client, x), (std::vector<float>{2, 1, 5, 4, 8, 7, 11, 10, 14, 13, 17, 16, 20, 19, 23, 22}));

  ge::Operator sum("sum", "ReduceSum");
  sum.SetInput("x", in).SetInput("w", intConstant("w", {1})).SetAttr("keep_dims", ge::AttrValue::CreateFrom(true));
  bytes = build({in}, {sum});
  client = load(bytes);
  ASSERT_NE(client, nullptr);
  // Summed over the four channels: the first position gives 0 + 6 + 12 + 18 = 36, the last 5 + 11
  // + 17 + 23 = 56.
  EXPECT_EQ(run(*client, x), (std::vector<float>{36, 40, 44, 48, 52, 56}));
}

TEST_F(HiaiSubstitute, BuiltModelIsSerialisedAndCheckedAgainAtLoad) {
  ge::Operator in = data("input0", {1, 3, 2, 2});
  ge::Operator perm("p", "Permute");
  perm.SetInput("x", in).SetAttr("order", ge::AttrValue::CreateFrom(Ints{0, 2, 3, 1}));
  auto bytes = build({in}, {perm});
  ASSERT_FALSE(bytes.empty());
  // The bytes alone carry the model: a fresh client runs it.
  auto client = load(bytes);
  ASSERT_NE(client, nullptr);
  const auto y = run(*client, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  // The channels move to the end, so the first three values are the three channels at row 0,
  // column 0: 0, 4 and 8.
  EXPECT_EQ(y, (std::vector<float>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
  // Three bytes are too few even for the leading 4-byte magic number, half the bytes end somewhere
  // inside the model, and one byte short shows that the very end is checked as well.
  for (size_t cut : {size_t(3), bytes.size() / 2, bytes.size() - 1}) {
    std::vector<uint8_t> truncated(bytes.begin(), bytes.begin() + std::ptrdiff_t(cut));
    EXPECT_EQ(load(truncated), nullptr) << cut;
  }
  hiai::AiModelBuilder builder;
  EXPECT_EQ(builder.InputMemBufferCreate(nullptr, 0), nullptr);
}

}  // namespace
