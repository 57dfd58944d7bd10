// Int8 convolutions through the interpreter: models whose input is an int8
// NC4HW4 tensor run ConvInt8 (dense and sparse weights) and DepthwiseConvInt8,
// loaded from a buffer and from a file, with 1 and 4 threads; every output
// code is compared with int64 loops written here over the same codes, bias,
// scales and zero points, rounded half away from zero and clamped as the
// quantised convolution defines it. The sparse form must also give exactly
// the dense form's codes on the same weights. A float convolution whose QORB
// weights are int8 codes only runs through the int8 product as well: exactly
// its quantised arithmetic, and within the input quantisation step of the
// float convolution over the dequantised weights.
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>
#include <orvia_test/temp_files.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "hnq_core/utils.h"
#include "hnq_interpreter/interpreter.h"
#include "hnq_test_support/kernel_forms.h"
#include "hnq_test_support/net_builder.h"
#include "hnq_test_support/session.h"
#include "hnq_test_support/planar_io.h"
#include "orvia_test/tree_paths.h"

namespace hnq {
namespace int8_conv_nets {

using test::NetBuilder;

struct Int8ConvCase {
  const char* name;
  int batch, ic, oc, ih, iw;
  int kx, ky, sx, sy, dx, dy, px, py;
  int padMode;  // 0 explicit pads, 1 valid, 2 same
  bool depthwise;
  int sparseBlock;  // 0 dense; else the "sparseBlockOC" of a sparse description
  bool relu, relu6;
  int inputZero, outputZero, clampMin, clampMax;
};

int outExtent(int in, int k, int s, int d, int p, int mode) {
  const int span = (k - 1) * d + 1;
  if (mode == 2) return (in + s - 1) / s;
  if (mode == 1) return (in - span) / s + 1;
  return (in + 2 * p - span) / s + 1;
}

int padOf(int in, int out, int k, int s, int d, int p, int mode) {
  if (mode == 1) return 0;
  if (mode == 2) return std::max(0, ((out - 1) * s + (k - 1) * d + 1 - in) / 2);
  return p;
}

// Deterministic codes in [lo, hi].
std::vector<int8_t> codes(size_t n, unsigned seed, int lo, int hi) {
  std::vector<int8_t> v(n);
  uint32_t s = seed * 2654435761u + 12345u;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = int8_t(lo + int((s >> 8) % uint32_t(hi - lo + 1)));
  }
  return v;
}

struct Int8Conv {
  std::vector<int8_t> weights;  // [oc][ic or 1][ky][kx]
  std::vector<int32_t> bias;
  std::vector<float> scale;
};

// The case's weights, bias, scales and zero points as the op's int8 record
// (the clamp left at its default).
std::unique_ptr<Int8QuantParamsObject> quantParams(const Int8ConvCase& c, const Int8Conv& w) {
  auto q = std::make_unique<Int8QuantParamsObject>();
  q->weight = w.weights;
  q->bias = w.bias;
  q->scale = w.scale;
  q->inputZero = int8_t(c.inputZero);
  q->outputZero = int8_t(c.outputZero);
  return q;
}

Int8Conv makeWeights(const Int8ConvCase& c) {
  Int8Conv w;
  const int perOut = (c.depthwise ? 1 : c.ic) * c.kx * c.ky;
  w.weights = codes(size_t(c.oc) * perOut, 7, -127, 127);
  if (c.sparseBlock > 0) {
    // Most weights zero: whole depth positions of blocks of 4 rows, and single
    // entries of every row.
    for (size_t i = 0; i < w.weights.size(); ++i) {
      const size_t o = i / size_t(perOut), d = i % size_t(perOut);
      if ((d * 7 + o / 4 * 3) % 10 < 6 || (i * 13) % 7 == 0) w.weights[i] = 0;
    }
  }
  for (int o = 0; o < c.oc; ++o) {
    w.bias.push_back((o * 7919) % 4001 - 2000);
    // Factors that spread the sums over somewhat more than the int8 range.
    w.scale.push_back(float(1 + o % 3) / float(64 * perOut));
  }
  return w;
}

std::vector<uint8_t> buildModel(const Int8ConvCase& c, const Int8Conv& w, bool withSparse) {
  NetBuilder b;
  b.input("x", {c.batch, c.ic, c.ih, c.iw}, DataFormat_NC4HW4, 6);
  ConvParamsObject p;
  p.common = std::make_unique<ConvCommonObject>();
  ConvCommonObject& m = *p.common;
  m.kernelX = c.kx;
  m.kernelY = c.ky;
  m.strideX = c.sx;
  m.strideY = c.sy;
  m.dilateX = c.dx;
  m.dilateY = c.dy;
  m.padX = c.px;
  m.padY = c.py;
  m.padMode = int8_t(c.padMode);
  m.group = c.depthwise ? c.ic : 1;
  m.outputCount = c.oc;
  m.inputCount = c.ic;
  m.relu = c.relu;
  m.relu6 = c.relu6;
  p.int8Params = quantParams(c, w);
  p.int8Params->clampMin = int8_t(c.clampMin);
  p.int8Params->clampMax = int8_t(c.clampMax);
  if (withSparse) {
    int nnz = 0;
    for (int8_t v : w.weights) nnz += v != 0;
    p.sparse = std::make_unique<SparseParamsObject>();
    auto attr = [&](const char* key, int value) {
      auto e = std::make_unique<AttrEntryObject>();
      e->key = key;
      e->intValue = value;
      p.sparse->args.push_back(std::move(e));
    };
    attr("NNZElement", nnz);
    // Understated on purpose: the execution sizes its tables from the
    // weights, not from this count.
    attr("blockNumber", 1);
    attr("sparseBlockOC", c.sparseBlock);
  }
  b.op(c.depthwise ? OpType_DepthwiseConvInt8 : OpType_ConvInt8, "conv", {"x"}, {"y"}, std::move(p));
  b.output("y");
  return b.finish();
}

// The quantised convolution over int64 sums: positions outside the input
// read the input zero point.
std::vector<int8_t> reference(const Int8ConvCase& c, const Int8Conv& w, const std::vector<int8_t>& x, int oh, int ow) {
  const int padX = padOf(c.iw, ow, c.kx, c.sx, c.dx, c.px, c.padMode);
  const int padY = padOf(c.ih, oh, c.ky, c.sy, c.dy, c.py, c.padMode);
  std::vector<int8_t> y(size_t(c.batch) * c.oc * oh * ow);
  const int lo = c.relu || c.relu6 ? c.outputZero : c.clampMin, hi = c.clampMax;
  for (int n = 0; n < c.batch; ++n)
    for (int o = 0; o < c.oc; ++o)
      for (int oy = 0; oy < oh; ++oy)
        for (int ox = 0; ox < ow; ++ox) {
          int64_t acc = w.bias[size_t(o)];
          const int c0 = c.depthwise ? o : 0, c1 = c.depthwise ? o + 1 : c.ic;
          for (int ch = c0; ch < c1; ++ch)
            for (int fy = 0; fy < c.ky; ++fy)
              for (int fx = 0; fx < c.kx; ++fx) {
                const int iy = oy * c.sy - padY + fy * c.dy, ix = ox * c.sx - padX + fx * c.dx;
                const int64_t v = iy < 0 || iy >= c.ih || ix < 0 || ix >= c.iw
                                      ? c.inputZero
                                      : x[((size_t(n) * c.ic + ch) * c.ih + iy) * c.iw + ix];
                const size_t wi = ((size_t(o) * (c.depthwise ? 1 : c.ic) + (ch - c0)) * c.ky + fy) * c.kx + fx;
                acc += int64_t(w.weights[wi]) * v;
              }
          const float scaled = float(int32_t(acc)) * w.scale[size_t(o)];
          double r = std::round(double(scaled));  // halves away from zero
          r = std::min(r, double(hi));
          r = std::max(r, double(lo));
          r = std::min(127.0, std::max(-128.0, r));
          y[((size_t(n) * c.oc + o) * oh + oy) * ow + ox] = int8_t(r);
        }
  return y;
}

enum class Source { Buffer, File };

ModelInterpreter* load(const std::vector<uint8_t>& bytes, Source source, std::string* path) {
  if (source == Source::Buffer) return ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size());
  *path = orvia_test::writeTempFile("int8conv", bytes.data(), bytes.size());
  if (path->empty()) return nullptr;
  return ModelInterpreter::loadFromFile(path->c_str());
}

// Runs the model on int8 codes and returns the output codes (NCHW).
std::vector<int8_t> run(const std::vector<uint8_t>& bytes, Source source, int threads, const Int8ConvCase& c,
                        const std::vector<int8_t>& x, int oh, int ow) {
  std::string path;
  std::unique_ptr<ModelInterpreter> net(load(bytes, source, &path));
  EXPECT_NE(net, nullptr);
  if (!net) return {};
  SessionConfig config;
  config.threadCount = threads;
  Session* s = net->createSession(config);
  EXPECT_NE(s, nullptr);
  if (s == nullptr) return {};
  Tensor* in = net->sessionInput(s, "x");
  std::vector<int8_t> input(x);
  std::unique_ptr<Tensor> host(Tensor::createHost({c.batch, c.ic, c.ih, c.iw}, kInt8, input.data(), DIMENSION_NCHW));
  EXPECT_TRUE(in->copyFromHost(host.get()));
  EXPECT_EQ(net->runSession(s), NO_ERROR);
  Tensor* out = net->sessionOutput(s, "y");
  std::vector<int8_t> y(size_t(c.batch) * c.oc * oh * ow, 0);
  std::unique_ptr<Tensor> result(Tensor::createHost({c.batch, c.oc, oh, ow}, kInt8, y.data(), DIMENSION_NCHW));
  EXPECT_TRUE(out->copyToHost(result.get()));
  EXPECT_TRUE(net->dropSession(s));
  net.reset();
  if (!path.empty()) std::remove(path.c_str());
  return y;
}

// Each case runs through the chosen kernel forms and through every NEON form.
class Int8ConvNets : public ::testing::TestWithParam<std::tuple<Int8ConvCase, int, Source, KernelForms>> {};

TEST_P(Int8ConvNets, MatchInt64Loops) {
  const test::KernelFormsScope forms(std::get<3>(GetParam()));
  const Int8ConvCase& c = std::get<0>(GetParam());
  const int threads = std::get<1>(GetParam());
  const Source source = std::get<2>(GetParam());
  const int oh = outExtent(c.ih, c.ky, c.sy, c.dy, c.py, c.padMode);
  const int ow = outExtent(c.iw, c.kx, c.sx, c.dx, c.px, c.padMode);
  const Int8Conv w = makeWeights(c);
  const std::vector<int8_t> x = codes(size_t(c.batch) * c.ic * c.ih * c.iw, 3, -128, 127);
  const std::vector<int8_t> want = reference(c, w, x, oh, ow);
  const std::vector<int8_t> got = run(buildModel(c, w, c.sparseBlock > 0), source, threads, c, x, oh, ow);
  ASSERT_EQ(got.size(), want.size());
  size_t bad = 0;
  for (size_t i = 0; i < want.size(); ++i)
    if (got[i] != want[i] && bad++ < 5) ADD_FAILURE() << c.name << " [" << i << "] " << int(got[i]) << " != " << int(want[i]);
  EXPECT_EQ(bad, 0u);
  // Outputs that reach the clamp and outputs inside it both occur, so the
  // comparison covers the rounding as well as the saturation.
  int clamped = 0, inside = 0;
  for (int8_t v : want) (v == c.clampMax || v == c.clampMin ? clamped : inside)++;
  EXPECT_GT(inside, 0);
  if (c.sparseBlock > 0) {
    // The same weights (zeros included) without the sparse description.
    const std::vector<int8_t> dense = run(buildModel(c, w, false), source, threads, c, x, oh, ow);
    EXPECT_EQ(dense, got);
  }
}

// name, batch, ic, oc, ih, iw, kx, ky, sx, sy, dx, dy, px, py, padMode, depthwise, sparse, relu, relu6,
// inputZero, outputZero, clampMin, clampMax
const Int8ConvCase kCases[] = {
    {"k3Ic5Oc7Batch2", 2, 5, 7, 9, 11, 3, 3, 1, 1, 1, 1, 1, 1, 0, false, 0, false, false, 3, -2, -128, 127},
    {"k3Ic3SingleBlock", 1, 3, 6, 8, 7, 3, 3, 1, 1, 1, 1, 1, 1, 0, false, 0, true, false, -5, 4, -128, 127},
    {"k3Stride2Same", 2, 6, 10, 13, 9, 3, 3, 2, 2, 1, 1, 0, 0, 2, false, 0, false, false, 0, 0, -100, 110},
    {"k3Dilated2Valid", 1, 10, 5, 14, 12, 3, 3, 1, 1, 2, 2, 0, 0, 1, false, 0, false, true, 7, -3, -128, 127},
    {"k5x3Stride2x1Pads", 1, 17, 18, 11, 10, 5, 3, 2, 1, 1, 1, 2, 1, 0, false, 0, false, false, -1, 1, -128, 127},
    {"pointwiseFast", 1, 8, 6, 5, 7, 1, 1, 1, 1, 1, 1, 0, 0, 0, false, 0, false, false, 2, 0, -128, 127},
    {"pointwiseBatch2", 2, 8, 9, 5, 7, 1, 1, 1, 1, 1, 1, 0, 0, 0, false, 0, false, false, 2, 0, -128, 127},
    {"pointwiseIc20", 1, 20, 33, 3, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, false, 0, true, false, 0, -10, -128, 127},
    {"sparseBlock4Ic3", 2, 3, 10, 9, 8, 3, 3, 1, 1, 1, 1, 1, 1, 0, false, 4, false, false, 4, -1, -128, 127},
    {"sparseBlock1Ic6Stride2", 1, 6, 7, 12, 13, 3, 3, 2, 2, 1, 1, 1, 1, 0, false, 1, true, false, -2, 3, -128, 127},
    {"sparseBlock4Pointwise", 1, 12, 9, 6, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, false, 4, false, false, 0, 0, -120, 120},
    {"depthwise3x3Oc6Batch2", 2, 6, 6, 9, 8, 3, 3, 1, 1, 1, 1, 1, 1, 0, true, 0, false, false, 5, -4, -128, 127},
    {"depthwiseRightEdge", 1, 4, 4, 6, 8, 3, 3, 2, 2, 1, 1, 0, 0, 0, true, 0, false, false, -7, 0, -128, 127},
    {"depthwiseDilatedSame", 1, 10, 10, 10, 9, 3, 3, 1, 1, 2, 2, 0, 0, 2, true, 0, true, false, 1, 2, -128, 100},
};

INSTANTIATE_TEST_SUITE_P(Table, Int8ConvNets,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(1, 4),
                                            ::testing::Values(Source::Buffer, Source::File), ::testing::ValuesIn(test::kernelFormsToRun())),
                         [](const ::testing::TestParamInfo<Int8ConvNets::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "threads_" +
                                  (std::get<2>(info.param) == Source::File ? "file" : "buffer") +
                                  test::kernelFormsSuffix(std::get<3>(info.param));
                         });

// A float model whose tensors carry quantisation: the CPU back end turns the
// convolution with int8 tables into the int8 one, quantises the input through
// its record and dequantises the output when it is read. Inputs lie on the
// input's grid, so the codes, and with them the outputs, are exact.
TEST(Int8QuantisedTensors, ConvolutionTakesTheInt8Road) {
  const Int8ConvCase c = {"quantRecords", 2, 5, 6, 6, 7, 3, 3, 1, 1, 1, 1, 1, 1, 0, false, 0, false, false, 3, -2, -128, 127};
  const float inScale = 0.25f, outScale = 0.5f;
  const Int8Conv w = makeWeights(c);
  const std::vector<int8_t> q = codes(size_t(c.batch) * c.ic * c.ih * c.iw, 9, -128, 127);
  std::vector<float> x(q.size());
  for (size_t i = 0; i < q.size(); ++i) x[i] = float(q[i] - c.inputZero) * inScale;
  NetBuilder b;
  b.input("x", {c.batch, c.ic, c.ih, c.iw});
  ConvParamsObject p;
  p.common = std::make_unique<ConvCommonObject>();
  p.common->kernelX = p.common->kernelY = 3;
  p.common->padX = p.common->padY = 1;
  p.common->outputCount = c.oc;
  p.common->inputCount = c.ic;
  p.int8Params = quantParams(c, w);
  b.op(OpType_Convolution, "conv", {"x"}, {"y"}, std::move(p));
  b.output("y");
  for (const auto& [name, scale, zero] : {std::make_tuple("x", inScale, c.inputZero), std::make_tuple("y", outScale, c.outputZero)}) {
    auto d = std::make_unique<TensorDescObject>();
    d->index = b.tensor(name);
    d->quant = std::make_unique<TensorQuantObject>();
    d->quant->scale = scale;
    d->quant->zero = float(zero);
    b.graph().tensorDescs.push_back(std::move(d));
  }
  const std::vector<uint8_t> bytes = b.finish();
  auto [net, s] = test::openSession(bytes, 4);
  ASSERT_TRUE(net && s);
  test::writeNCHW(net->sessionInput(s, "x"), x);
  ASSERT_EQ(net->runSession(s), NO_ERROR);
  const std::vector<float> got = test::readNCHW(net->sessionOutput(s, "y"));
  const std::vector<int8_t> want = reference(c, w, q, c.ih, c.iw);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(got[i], float(want[i] - c.outputZero) * outScale) << i;
  EXPECT_TRUE(net->dropSession(s));
}

// ---------------------------------------------------------------- QORB

struct QorbCase {
  const char* name;
  int batch, ic, oc, ih, iw, k, stride, pad, group;
  bool relu6;
};

class QorbInt8Nets : public ::testing::TestWithParam<std::tuple<QorbCase, int>> {};

TEST_P(QorbInt8Nets, QuantisedArithmeticAndFloatConvolution) {
  const QorbCase& c = std::get<0>(GetParam());
  const int threads = std::get<1>(GetParam());
  const int icg = c.ic / c.group, ocg = c.oc / c.group;
  const int oh = (c.ih + 2 * c.pad - c.k) / c.stride + 1, ow = (c.iw + 2 * c.pad - c.k) / c.stride + 1;
  const size_t perOut = size_t(icg) * c.k * c.k;
  const std::vector<int8_t> q = codes(size_t(c.oc) * perOut, 11, -127, 127);
  std::vector<float> alpha, bias;
  for (int o = 0; o < c.oc; ++o) {
    alpha.push_back(0.0005f * float(1 + o % 4));
    bias.push_back(0.05f * float(o % 7) - 0.15f);
  }
  const float activationScale = 40.0f;  // codes per unit of input
  const int activationMin = -100, activationMax = 120;
  std::vector<float> x(size_t(c.batch) * c.ic * c.ih * c.iw);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(std::sin(double(i) * 0.77) * 2.4);

  NetBuilder b;
  b.input("x", {c.batch, c.ic, c.ih, c.iw});
  ConvParamsObject p;
  p.common = std::make_unique<ConvCommonObject>();
  p.common->kernelX = p.common->kernelY = c.k;
  p.common->strideX = p.common->strideY = c.stride;
  p.common->padX = p.common->padY = c.pad;
  p.common->group = c.group;
  p.common->outputCount = c.oc;
  p.common->inputCount = icg;
  p.common->relu6 = c.relu6;
  p.bias = bias;
  p.quantWeights = std::make_unique<QuantWeightsObject>();
  QuantWeightsObject& qw = *p.quantWeights;
  qw.type = 4;  // raw int8 codes
  qw.buffer = q;
  qw.alpha = alpha;
  qw.int8Ready = true;
  qw.quantScale = activationScale;
  qw.zeroPoint = activationMin;
  qw.x18 = activationMax;
  b.op(OpType_Convolution, "conv", {"x"}, {"y"}, std::move(p));
  b.output("y");
  const std::vector<uint8_t> bytes = b.finish();
  auto [net, s] = test::openSession(bytes, threads);
  ASSERT_TRUE(net && s);
  test::writeNCHW(net->sessionInput(s, "x"), x);
  ASSERT_EQ(net->runSession(s), NO_ERROR);
  const std::vector<float> got = test::readNCHW(net->sessionOutput(s, "y"));
  ASSERT_EQ(got.size(), size_t(c.batch) * c.oc * oh * ow);

  auto quantise = [&](float v) {
    const double r = std::round(double(v * activationScale));
    return int64_t(std::min(double(activationMax), std::max(double(activationMin), r)));
  };
  double worstExact = 0.0, worstFloat = 0.0;
  for (int n = 0; n < c.batch; ++n)
    for (int o = 0; o < c.oc; ++o)
      for (int oy = 0; oy < oh; ++oy)
        for (int ox = 0; ox < ow; ++ox) {
          const int g = o / ocg;
          int64_t acc = 0;
          double real = bias[size_t(o)], bound = 0.0;
          for (int ch = 0; ch < icg; ++ch)
            for (int fy = 0; fy < c.k; ++fy)
              for (int fx = 0; fx < c.k; ++fx) {
                const int iy = oy * c.stride - c.pad + fy, ix = ox * c.stride - c.pad + fx;
                if (iy < 0 || iy >= c.ih || ix < 0 || ix >= c.iw) continue;
                const float v = x[((size_t(n) * c.ic + g * icg + ch) * c.ih + iy) * c.iw + ix];
                const int8_t wq = q[size_t(o) * perOut + (size_t(ch) * c.k + fy) * c.k + fx];
                acc += wq * quantise(v);
                // The float convolution over the dequantised weights
                // wq x alpha x activationScale (the input codes are
                // x x activationScale), and how far the input's rounding
                // (half a code) can move it.
                const double wf = double(wq) * alpha[size_t(o)] * activationScale;
                real += wf * v;
                bound += std::fabs(wf) * 0.5 / activationScale;
              }
          auto clamp = [&](double v) { return c.relu6 ? std::min(6.0, std::max(0.0, v)) : v; };
          const double exact = clamp(double(acc) * alpha[size_t(o)] + bias[size_t(o)]);
          const double y = got[((size_t(n) * c.oc + o) * oh + oy) * ow + ox];
          worstExact = std::max(worstExact, std::fabs(y - exact) / (1e-6 + 1e-5 * std::fabs(exact)));
          ASSERT_NEAR(y, exact, 1e-6 + 1e-5 * std::fabs(exact)) << c.name << " " << n << "," << o << "," << oy << "," << ox;
          // Inputs lie inside the activation clamp, so only rounding remains.
          ASSERT_NEAR(y, clamp(real), bound + 1e-5 * (1.0 + std::fabs(real))) << c.name;
          worstFloat = std::max(worstFloat, std::fabs(y - clamp(real)));
        }
  EXPECT_GT(worstFloat, 0.0);  // the int8 road, not a float one
  EXPECT_TRUE(net->dropSession(s));
}

const QorbCase kQorbCases[] = {
    {"k3Ic5Oc6Batch2", 2, 5, 6, 8, 9, 3, 1, 1, 1, false},
    {"k3Stride2Relu6", 1, 8, 10, 11, 10, 3, 2, 1, 1, true},
    {"grouped2", 1, 6, 8, 7, 7, 3, 1, 1, 2, false},
    {"pointwise", 1, 12, 7, 5, 6, 1, 1, 0, 1, false},
};

INSTANTIATE_TEST_SUITE_P(Table, QorbInt8Nets, ::testing::Combine(::testing::ValuesIn(kQorbCases), ::testing::Values(1, 4)),
                         [](const ::testing::TestParamInfo<QorbInt8Nets::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "threads";
                         });


// The float convolutions, the QORB one included (only its weights are int8
// codes), read and write float tensors: a model that declares the input int8
// (so the convolution's output is int8 too, one byte an element) is refused
// when the session is sized, with the reason, instead of being read and
// written as floats past the ends of its buffers.
TEST(FloatConvolutions, Int8DeclaredTensorsAreRefused) {
  for (const bool qorb : {true, false}) {
    SCOPED_TRACE(qorb ? "QORB weights" : "float weights");
    const int ic = 5, oc = 6;
    NetBuilder b;
    b.input("x", {1, ic, 7, 9}, DataFormat_NC4HW4, 6 /* int8 */);
    ConvParamsObject p;
    p.common = std::make_unique<ConvCommonObject>();
    p.common->kernelX = p.common->kernelY = 3;
    p.common->padX = p.common->padY = 1;
    p.common->strideX = p.common->strideY = 2;
    p.common->outputCount = oc;
    p.common->inputCount = ic;
    p.bias.assign(size_t(oc), 0.5f);
    if (qorb) {
      p.quantWeights = std::make_unique<QuantWeightsObject>();
      p.quantWeights->type = 4;  // raw int8 codes
      p.quantWeights->buffer = codes(size_t(oc) * ic * 9, 21, -127, 127);
      p.quantWeights->alpha.assign(size_t(oc), 0.01f);
      p.quantWeights->int8Ready = true;
      p.quantWeights->quantScale = 40.0f;
      p.quantWeights->zeroPoint = -127;
      p.quantWeights->x18 = 127;
    } else {
      p.weight.assign(size_t(oc) * ic * 9, 0.25f);
    }
    b.op(OpType_Convolution, "conv", {"x"}, {"y"}, std::move(p));
    b.output("y");
    const std::vector<uint8_t> bytes = b.finish();
    std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    orvia::platform::log_clear();
    Session* s = net->createSession(SessionConfig{});
    ASSERT_NE(s, nullptr);
    EXPECT_NE(net->runSession(s), NO_ERROR);
    EXPECT_TRUE(orvia::platform::log_contains(kEngineLogTag, "float tensors expected"));
    EXPECT_TRUE(net->dropSession(s));
  }
}

// ---------------------------------------------------------------- SR kernel network

// The SR kernel network quantised by tools/sr-networks/quantize_kernel_network.py
// (int8 weights per output channel, one activation scale per convolution)
// runs all three convolutions through the int8 product. On the trained
// network's reference picture its 9216 outputs stay within 1% of the largest
// float output of the reference (each of the three layers rounds its input to
// 8 bits and its weights to 8 bits per channel: a few tenths of a percent per
// layer), and within 3% of each output's own size plus that 1%.
TEST(Int8SrKernelNetwork, WithinOnePercentOfTheFloatNetwork) {
  const std::vector<uint8_t> model =
      test::readFile(orvia_test::buildPath(HNQ_FIXTURE_MODEL_DIR) + "/kernel_c1_int8.hnq");
  ASSERT_FALSE(model.empty());
  const std::string data = orvia_test::sourcePath(HNQ_FIXTURE_DIR) + "/sr/trained_kernel.";
  const std::vector<float> in = test::readFloats(data + "inmap.bin");
  const std::vector<float> want = test::readFloats(data + "kernel.bin");
  ASSERT_EQ(in.size(), 2500u);
  for (int threads : {1, 4}) {
    auto [net, s] = test::openSession(model, threads);
    ASSERT_TRUE(net && s);
    test::writeNCHW(net->sessionInput(s, "inmap"), in);
    ASSERT_EQ(net->runSession(s), NO_ERROR);
    const std::vector<float> got = test::readNCHW(net->sessionOutput(s, "kernel"));
    ASSERT_EQ(got.size(), want.size());
    double range = 0.0, worst = 0.0;
    for (float v : want) range = std::max(range, double(std::fabs(v)));
    for (size_t i = 0; i < want.size(); ++i) {
      const double d = std::fabs(double(got[i]) - double(want[i]));
      worst = std::max(worst, d / range);
      ASSERT_LE(d, 0.01 * range + 0.03 * std::fabs(want[i])) << i << ": " << got[i] << " vs " << want[i];
    }
    ::testing::Test::RecordProperty("worst_relative_to_range", std::to_string(worst));
    std::printf("int8 SR kernel network, %d threads: worst |int8 - float| = %.5f of the output range %.4f\n", threads,
                worst, range);
    EXPECT_TRUE(net->dropSession(s));
  }
}

}  // namespace int8_conv_nets
}  // namespace hnq
