// Convolution, pooling, activation and shape builders: results against
// double-precision direct references, the op records where the record is the
// contract, and a small network built with them run again from its saved
// model through a session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "hnq_express/builders.h"
#include "hnq_express/executor.h"
#include "hnq_express/variable_io.h"
#include "hnq_interpreter/interpreter.h"
#include "hnq_model/object_form.h"

#include "express_test_util.h"

namespace hnq::express {
namespace {

using namespace test;

// ---- references ----

struct Geometry {
  // Extents of the input in NCHW order; the output extents are worked out by convReference.
  int n, c, h, w;
};

// Direct 2-D convolution in double precision: NCHW input, weights
// {O, I / group, KH, KW}, symmetric pads {padY, padX}.
std::vector<double> convReference(const std::vector<float>& x, Geometry g, const std::vector<float>& wt,
                                  const std::vector<float>& bias, int o, int kh, int kw, int sy, int sx, int py,
                                  int px, int dy, int dx, int group, int* oh, int* ow) {
  *oh = (g.h + 2 * py - (dy * (kh - 1) + 1)) / sy + 1;
  *ow = (g.w + 2 * px - (dx * (kw - 1) + 1)) / sx + 1;
  // Input and output channels per group. With 4 inputs, 6 outputs and 2 groups these are 2 and 3:
  // outputs 0 to 2 read inputs 0 and 1, outputs 3 to 5 read inputs 2 and 3.
  const int ig = g.c / group, og = o / group;
  // The output extents above round down: width 7 with kernel 3, stride 2 and pad 1 gives (7 + 2 -
  // 3) / 2 + 1 = 4, and height 6 with kernel 1, stride 2 and no pad gives 5 / 2 + 1 = 3.
  std::vector<double> y(size_t(g.n * o * *oh * *ow), 0.0);
  for (int n = 0; n < g.n; ++n)
    for (int oc = 0; oc < o; ++oc)
      for (int yy = 0; yy < *oh; ++yy)
        for (int xx = 0; xx < *ow; ++xx) {
          // An empty bias vector stands for zero bias.
          double acc = bias.empty() ? 0.0 : bias[size_t(oc)];
          const int gi = oc / og;
          for (int ic = 0; ic < ig; ++ic)
            for (int ky = 0; ky < kh; ++ky)
              for (int kx = 0; kx < kw; ++kx) {
                // Maps an output position and a kernel cell back to the input. With pad 1, output
                // row 0 and kernel row 0 land on row -1, which the next line skips; that equals
                // padding with zeros.
                const int iy = yy * sy - py + ky * dy, ix = xx * sx - px + kx * dx;
                if (iy < 0 || iy >= g.h || ix < 0 || ix >= g.w) continue;
                // The weights are indexed by the channel within the group, the input by the
                // channel in the whole tensor.
                const int c = gi * ig + ic;
                acc += double(x[size_t(((n * g.c + c) * g.h + iy) * g.w + ix)]) *
                       wt[size_t(((oc * ig + ic) * kh + ky) * kw + kx)];
              }
          y[size_t(((n * o + oc) * *oh + yy) * *ow + xx)] = acc;
        }
  return y;
}

// Turns plain NCHW values into an NC4HW4 variable, the layout these tests feed to convolution,
// pooling and activation builders.
VarPtr packed(const std::vector<int32_t>& dims, const std::vector<float>& v) {
  return exprConvert(placeholderWith(dims, v), LAYOUT_NC4HW4);
}

// The way back from packed: the references index their values in NCHW order, so results must be
// converted before they are compared.
std::vector<float> planar(const VarPtr& v) { return readFloats(exprConvert(v, LAYOUT_NCHW)); }

// The tolerance is absolute for expected values up to 1 in size and relative above: 50 with a
// tolerance of 1e-4 may be off by 5e-3. A size mismatch ends this helper but not the test that
// called it.
void expectNear(const std::vector<float>& got, const std::vector<double>& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tol * std::max(1.0, std::fabs(want[i]))) << what << " " << i;
}

// ---- convolution ----

TEST(ExprConvBuilders, FloatConvolutionsAgainstDirectReference) {
  // Each case runs one convolution against convReference, first with the weights in the op and
  // then, where the group allows it, with weights and bias as graph variables.
  struct Case {
    const char* name;
    int c, o, kh, kw, sy, sx, py, px, dy, dx, group;
    bool relu, relu6;
  } cases[] = {
      {"3x3", 3, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, false, false},
      {"stride 2, 1x3", 2, 3, 1, 3, 2, 2, 0, 1, 1, 1, 1, false, false},
      {"dilated", 2, 2, 3, 3, 1, 1, 2, 2, 2, 2, 1, false, false},
      {"grouped relu", 4, 6, 3, 3, 1, 1, 1, 1, 1, 1, 2, true, false},
      {"depthwise relu6", 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 4, false, true},
  };
  // The channel count is a placeholder; each case puts in its own.
  const Geometry g0{1, 0, 6, 7};
  for (const Case& c : cases) {
    const Geometry g{g0.n, c.c, g0.h, g0.w};
    const std::vector<float> x = wave(g.n * g.c * g.h * g.w, 2.0f, 0.3f);
    // One kernel per output and per input channel of its group: the grouped case needs 6 * (4 / 2)
    // * 3 * 3 = 108 weights.
    const std::vector<float> wt = wave(c.o * (c.c / c.group) * c.kh * c.kw, 0.7f, 1.7f);
    const std::vector<float> bias = wave(c.o, 0.5f, 0.9f);
    int oh = 0, ow = 0;
    std::vector<double> want = convReference(x, g, wt, bias, c.o, c.kh, c.kw, c.sy, c.sx, c.py, c.px, c.dy, c.dx,
                                             c.group, &oh, &ow);
    // The builder takes the activation as a flag of the convolution, so the reference has to be
    // clamped after the bias is added.
    for (double& v : want) {
      if (c.relu) v = std::max(v, 0.0);
      if (c.relu6) v = std::min(std::max(v, 0.0), 6.0);
    }
    // Kernel, stride, dilation and pad are passed as x before y, the reverse of the case table.
    // The 1x3 case, with height 1 and width 3, would show a swap.
    VarPtr y = exprConvFloat(wt, bias, packed({g.n, g.c, g.h, g.w}, x), {c.c, c.o}, {c.kw, c.kh}, 0, {c.sx, c.sy},
                             {c.dx, c.dy}, c.group, {c.px, c.py}, c.relu, c.relu6);
    // Depthwise needs the group to equal both channel counts. The grouped case, with 4 inputs, 6
    // outputs and 2 groups, stays an ordinary convolution.
    EXPECT_EQ(int(y->node()->op()->type()),
              int(c.group == c.c && c.group == c.o ? OpType_ConvolutionDepthwise : OpType_Convolution))
        << c.name;
    ASSERT_NE(y->info(), nullptr) << c.name;
    EXPECT_EQ(y->info()->dims, (std::vector<int32_t>{g.n, c.o, oh, ow})) << c.name;
    expectNear(planar(y), want, 1e-4, c.name);

    // The same convolution with weights and bias as graph variables.
    if (c.group == 1 || (c.group == c.c && c.group == c.o)) {
      // Weights are given as {O, I / group, KH, KW}, the same order that convReference reads.
      VarPtr w = exprConst(wt.data(), {c.o, c.c / c.group, c.kh, c.kw}, LAYOUT_NCHW);
      VarPtr b = exprConst(bias.data(), {c.o}, LAYOUT_NCHW);
      VarPtr yv = exprConv(w, b, packed({g.n, g.c, g.h, g.w}, x), 0, {c.sx, c.sy}, {c.dx, c.dy}, c.group,
                           {c.px, c.py});
      ASSERT_NE(yv, nullptr) << c.name;
      // This exprConv call takes no activation flags, so its output matches the reference only in
      // cases without relu and relu6.
      if (!c.relu && !c.relu6) expectNear(planar(yv), want, 1e-4, c.name);
    }
  }
}

TEST(ExprConvBuilders, HalfAndFilledWeights) {
  const Geometry g{1, 2, 4, 5};
  const std::vector<float> x = wave(g.c * g.h * g.w, 1.5f, 0.1f);
  // Weights exactly representable in half precision.
  std::vector<float> wt(3 * 2 * 3 * 3);
  // Cycles through k / 8 for k from -3 to 3: index 0 gives -0.375, index 3 gives 0 and index 6
  // gives 0.375.
  for (size_t i = 0; i < wt.size(); ++i) wt[i] = float(int(i % 7) - 3) * 0.125f;
  std::vector<int8_t> halves;
  for (float v : wt) {
    // float -> half for values k/8 with |k| <= 3: exponent and mantissa by hand.
    uint16_t h = 0;
    // Zero has no logarithm and keeps its all-zero bits. For 0.375 = 1.5 * 2^-2 the exponent field
    // is -2 + 15 = 13 and the mantissa 0.5 * 1024 = 512, which makes 0x3600; the negative value
    // adds the sign bit, 0xB600.
    if (v != 0.0f) {
      const float a = std::fabs(v);
      int e = int(std::floor(std::log2(a)));
      const float m = a / std::ldexp(1.0f, e) - 1.0f;
      h = uint16_t(((v < 0) << 15) | ((e + 15) << 10) | uint16_t(m * 1024.0f));
    }
    // Low byte first, the order of a 16-bit value in little-endian memory.
    halves.push_back(int8_t(h & 0xff));
    halves.push_back(int8_t(h >> 8));
  }
  const std::vector<float> bias = {0.5f, -1, 2};
  int oh = 0, ow = 0;
  const std::vector<double> want = convReference(x, g, wt, bias, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, &oh, &ow);
  VarPtr y = exprConvHalf(halves, bias, packed({1, 2, 4, 5}, x), {2, 3}, {3, 3}, 0, {1, 1}, {1, 1}, 1, {1, 1});
  const ConvParams* p = y->node()->op()->paramsAsConvParams();
  // Half weights are kept in the record's quantWeights, and the plain float weight vector is
  // absent.
  ASSERT_NE(p->quantWeights(), nullptr);
  EXPECT_EQ(p->quantWeights()->type(), 3);
  EXPECT_EQ(p->weight(), nullptr);
  expectNear(planar(y), want, 1e-4, "half");

  // Filled: every output is bias + weight x (sum of the window over all inputs).
  VarPtr f = exprConvFilled(packed({1, 2, 4, 5}, x), {2, 3}, {1, 1}, 0, {1, 1}, {1, 1}, 1, 0.5f, -1.0f);
  // Three output channels of 4 x 5 = 20 pixels. With a 1 x 1 kernel the window is one pixel of
  // both inputs, so the three channels come out equal.
  std::vector<double> fw(size_t(3 * 20));
  for (int oc = 0; oc < 3; ++oc)
    for (int i = 0; i < 20; ++i) fw[size_t(oc * 20 + i)] = 0.5 * (double(x[size_t(i)]) + x[size_t(20 + i)]) - 1.0;
  expectNear(planar(f), fw, 1e-5, "filled");
  std::unique_ptr<ConvParamsObject> rec(
      exprConvFilled(exprPlaceholder({1, 8, 4, 4}), {8, 16}, {3, 3}, 0, {1, 1}, {1, 1}, 2, 1.0f, 0.0f)
          ->node()->op()->paramsAsConvParams()->UnPack());
  // 16 outputs * (8 / 2) inputs per group * 3 * 3 = 576 weights, and one bias value per output.
  EXPECT_EQ(rec->weight.size(), 576u);
  EXPECT_EQ(rec->bias.size(), 16u);
}

TEST(ExprConvBuilders, DeconvolutionAgainstScatterReference) {
  // Transposed convolution, stride 2, no pads: each input pixel scatters its
  // kernel-weighted value; weights {I, O, KH, KW}.
  const int c = 2, o = 3, h = 3, w = 4, k = 2, s = 2;
  const std::vector<float> x = wave(c * h * w, 1.0f, 0.4f);
  const std::vector<float> wt = wave(c * o * k * k, 0.8f, 2.2f);
  const std::vector<float> bias = {0.25f, -0.5f, 1};
  // Height (3 - 1) * 2 + 2 = 6 and width (4 - 1) * 2 + 2 = 8. Kernel and stride are both 2, so the
  // areas of neighbouring input pixels touch without overlapping.
  const int oh = (h - 1) * s + k, ow = (w - 1) * s + k;
  std::vector<double> want(size_t(o * oh * ow));
  // The bias is set once per output pixel before the scatter loop adds to it; adding it inside
  // that loop would count it once per input channel.
  for (int oc = 0; oc < o; ++oc)
    for (int i = 0; i < oh * ow; ++i) want[size_t(oc * oh * ow + i)] = bias[size_t(oc)];
  // Input pixel (1, 2) with kernel cell (1, 0) adds to output (1 * 2 + 1, 2 * 2 + 0) = (3, 4).
  for (int ic = 0; ic < c; ++ic)
    for (int oc = 0; oc < o; ++oc)
      for (int iy = 0; iy < h; ++iy)
        for (int ix = 0; ix < w; ++ix)
          for (int ky = 0; ky < k; ++ky)
            for (int kx = 0; kx < k; ++kx)
              want[size_t((oc * oh + iy * s + ky) * ow + ix * s + kx)] +=
                  double(x[size_t((ic * h + iy) * w + ix)]) * wt[size_t(((ic * o + oc) * k + ky) * k + kx)];
  VarPtr y = exprDeconvFloat(wt, bias, packed({1, c, h, w}, x), {c, o}, {k, k}, 0, {s, s});
  EXPECT_EQ(int(y->node()->op()->type()), int(OpType_Deconvolution));
  expectNear(planar(y), want, 1e-4, "deconv float");
  // The same weights as a graph constant, with the input channel as first extent, must give the
  // same result.
  VarPtr yv = exprDeconv(exprConst(wt.data(), {c, o, k, k}, LAYOUT_NCHW), exprConst(bias.data(), {o}, LAYOUT_NCHW),
                         packed({1, c, h, w}, x), 0, {s, s});
  ASSERT_NE(yv, nullptr);
  expectNear(planar(yv), want, 1e-4, "deconv variables");
}

TEST(ExprConvBuilders, RecordsAndDepthwiseChoice) {
  VarPtr x = exprPlaceholder({1, 32, 8, 8});
  // Returns a fresh owned copy of the record. Where several fields are checked in a row the result
  // is kept in a variable, because the common pointer is valid only as long as that copy.
  auto commonOf = [](const VarPtr& v) {
    return std::unique_ptr<ConvParamsObject>(v->node()->op()->paramsAsConvParams()->UnPack());
  };
  // One weight channel and a group of 32 make this depthwise, and both recorded channel counts are
  // 32. Without a bias the node has two inputs: the data and the weights.
  VarPtr dw = exprConv(exprPlaceholder({32, 1, 3, 3}, LAYOUT_NCHW), nullptr, x, 0, {1, 1}, {1, 1}, 32);
  EXPECT_EQ(int(dw->node()->op()->type()), int(OpType_ConvolutionDepthwise));
  EXPECT_EQ(commonOf(dw)->common->outputCount, 32);
  EXPECT_EQ(commonOf(dw)->common->inputCount, 32);
  EXPECT_EQ(dw->node()->inputs().size(), 2u);
  VarPtr plain = exprConv(exprPlaceholder({32, 1, 3, 3}, LAYOUT_NCHW), exprPlaceholder({32}, LAYOUT_NCHW), x, 3,
                          {2, 1}, {1, 1}, 1, {1, 1, 1, 1});
  EXPECT_EQ(int(plain->node()->op()->type()), int(OpType_Convolution));
  EXPECT_EQ(plain->node()->inputs().size(), 3u);
  auto pc = commonOf(plain);
  // The same weight shape with group 1: the input count comes from the weights' second extent, not
  // from the 32 channels of x.
  EXPECT_EQ(pc->common->inputCount, 1);
  EXPECT_EQ(pc->common->padMode, 0);  // 3 is not a pad mode
  EXPECT_EQ(pc->common->padX, 0);
  // Four pad values are kept as a list and padX stays 0, unlike the filter gradient below, where a
  // single value goes to padX.
  EXPECT_EQ(pc->common->pads, (std::vector<int32_t>{1, 1, 1, 1}));
  // Stride {2, 1} is x before y.
  EXPECT_EQ(pc->common->strideX, 2);
  EXPECT_EQ(pc->common->strideY, 1);
  // An NHWC weight {O, KH, KW, I} goes through a transpose first.
  VarPtr nhwcW = exprPlaceholder({4, 3, 5, 2}, LAYOUT_NHWC);
  VarPtr t = exprConv(nhwcW, nullptr, x, 2);
  ASSERT_NE(t, nullptr);
  // Input 1 is the weight operand, so this looks at what feeds it. For {4, 3, 5, 2} read as {O,
  // KH, KW, I} the checks below expect kernel 5 wide and 3 high with 2 input channels.
  EXPECT_EQ(int(t->node()->inputs()[1]->node()->op()->type()), int(OpType_Transpose));
  auto tc = commonOf(t);
  EXPECT_EQ(tc->common->kernelX, 5);
  EXPECT_EQ(tc->common->kernelY, 3);
  EXPECT_EQ(tc->common->inputCount, 2);
  EXPECT_EQ(tc->common->padMode, 2);
  VarPtr dd = exprDeconv(exprPlaceholder({16, 1, 4, 4}, LAYOUT_NCHW), nullptr, x, 0, {2, 2}, {1, 1}, 16);
  EXPECT_EQ(int(dd->node()->op()->type()), int(OpType_DeconvolutionDepthwise));
  EXPECT_EQ(commonOf(dd)->common->inputCount, 16);
  EXPECT_EQ(commonOf(dd)->common->outputCount, 16);
  // Weights without an info cannot be read.
  EXPECT_EQ(exprConv(nullptr, nullptr, x), nullptr);

  // Filter gradient: channel counts from the two inputs, pads as pad x and y.
  VarPtr bp = exprConv2DBackPropFilter(exprPlaceholder({1, 3, 8, 8}), exprPlaceholder({1, 5, 8, 8}), {3, 3}, 0,
                                       {1, 1}, {1, 1}, 1, {1});
  // The first input has 3 channels and the second 5, which become the input and output counts. The
  // single pad value sets padX, leaves padY at 0 and adds no pads list.
  auto bc = commonOf(bp);
  EXPECT_EQ(bc->common->inputCount, 3);
  EXPECT_EQ(bc->common->outputCount, 5);
  EXPECT_EQ(bc->common->padX, 1);
  EXPECT_EQ(bc->common->padY, 0);
  EXPECT_TRUE(bc->common->pads.empty());
}

TEST(ExprConvBuilders, Int8RecordsAsWritten) {
  // The records as written; builders_run_test.cpp runs an int8 convolution
  // through the graph executor and a session.
  VarPtr x = exprPlaceholder({1, 4, 6, 6}, LAYOUT_NC4HW4, kInt8);
  // This op is built but not run: the three weights are far fewer than the 4 * 4 * 3 * 3 = 144
  // such a convolution needs, and the record keeps the vectors as passed.
  VarPtr a = exprConvInt8({1, 2, 3}, {4, 5, 6, 7}, {0.5f}, x, {4, 4}, {3, 3}, 0, {1, 1}, {1, 1}, 1, {1, 1}, true, 7);
  EXPECT_EQ(int(a->node()->op()->type()), int(OpType_ConvInt8));
  std::unique_ptr<ConvParamsObject> pa(a->node()->op()->paramsAsConvParams()->UnPack());
  EXPECT_TRUE(pa->common->relu);
  EXPECT_EQ(pa->int8Params->weight, (std::vector<int8_t>{1, 2, 3}));
  EXPECT_EQ(pa->int8Params->bias, (std::vector<int32_t>{4, 5, 6, 7}));
  EXPECT_EQ(pa->int8Params->scale, (std::vector<float>{0.5f}));
  EXPECT_EQ(pa->int8Params->nbits, 7);

  // The group equals both channel counts, which selects the depthwise type. The empty bias is
  // filled with one zero per output channel, here four.
  VarPtr b = exprConvInt8ZeroPoints({1}, {}, {0.25f}, x, {4, 4}, {3, 3}, 0, {1, 1}, {1, 1}, 4, {1, 1}, false, 3, -2,
                                    -100, 90, true);
  EXPECT_EQ(int(b->node()->op()->type()), int(OpType_DepthwiseConvInt8));
  std::unique_ptr<ConvParamsObject> pb(b->node()->op()->paramsAsConvParams()->UnPack());
  EXPECT_EQ(pb->int8Params->bias, (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(pb->int8Params->nbits, 8);
  EXPECT_EQ(pb->int8Params->inputZero, 3);
  EXPECT_EQ(pb->int8Params->outputZero, -2);
  EXPECT_EQ(pb->int8Params->clampMin, -100);
  EXPECT_EQ(pb->int8Params->clampMax, 90);
  EXPECT_EQ(pb->int8Params->x12, 1);

  // The clamp decides the recorded bit width: 127 gives 8 bits and 63 gives 7.
  for (float clamp : {127.0f, 63.0f}) {
    VarPtr q = exprConvInt8QuantWeights({5, 6}, {}, {0.1f, 0.2f}, x, {4, 2}, {1, 1}, 0, {1, 1}, {1, 1}, 1, {0, 0},
                                        false, 1.5f, 2.5f, clamp, 0, 0, -128, 127, false);
    std::unique_ptr<ConvParamsObject> pq(q->node()->op()->paramsAsConvParams()->UnPack());
    EXPECT_EQ(pq->int8Params->nbits, clamp == 127.0f ? 8 : 7);
    EXPECT_EQ(pq->int8Params->weight, (std::vector<int8_t>{5, 6}));
    // In this form the scales go to quantWeights as alpha, and the bias becomes a float vector in
    // the outer record, one zero for each of the two outputs. The int8 group keeps the weights
    // alone.
    EXPECT_TRUE(pq->int8Params->bias.empty());
    EXPECT_TRUE(pq->int8Params->scale.empty());
    EXPECT_EQ(pq->bias, (std::vector<float>{0, 0}));
    ASSERT_NE(pq->quantWeights, nullptr);
    EXPECT_EQ(pq->quantWeights->alpha, (std::vector<float>{0.1f, 0.2f}));
    EXPECT_EQ(pq->quantWeights->inputScale, 1.5f);
    EXPECT_EQ(pq->quantWeights->outputScale, 2.5f);
    EXPECT_EQ(pq->quantWeights->x18, -int32_t(clamp));
  }
}

TEST(ExprConvBuilders, InnerProductAgainstReference) {
  // 2 x 3 input, 4 outputs: y = x W^T + b.
  const std::vector<float> x = {1, -2, 0.5f, 3, 0.25f, -1};
  const std::vector<float> wt = wave(12, 1.0f, 0.6f), bias = {0.1f, 0.2f, -0.3f, 0.4f};
  VarPtr y = exprInnerProduct(wt, bias, placeholderWith({2, 3}, x), {2, 4});
  const InnerProductParams* p = y->node()->op()->paramsAsInnerProductParams();
  EXPECT_EQ(p->outputCount(), 4);
  EXPECT_EQ(p->x6(), 1);
  EXPECT_EQ(p->x8(), 12);
  std::vector<double> want(8);
  // The weights are stored as one row of 3 per output, so output o of sample n is the dot product
  // of input row n with weight row o, plus the bias.
  for (int n = 0; n < 2; ++n)
    for (int o = 0; o < 4; ++o) {
      double acc = bias[size_t(o)];
      for (int i = 0; i < 3; ++i) acc += double(x[size_t(n * 3 + i)]) * wt[size_t(o * 3 + i)];
      want[size_t(n * 4 + o)] = acc;
    }
  expectNear(readFloats(y), want, 1e-5, "inner product");
}


// ---- pooling, activation, normalisation ----

TEST(ExprPoolBuilders, PoolingAgainstDirectReference) {
  const int c = 3, h = 5, w = 6;
  const std::vector<float> x = wave(c * h * w, 2.0f, 0.2f);
  struct Case {
    int type, k, s, pad;  // pad: symmetric explicit pad
    bool global;
  } cases[] = {{0, 2, 2, 0, false}, {1, 3, 1, 1, false}, {0, 3, 2, 1, false}, {1, -1, 1, 0, true}, {0, -1, 1, 0, true}};
  for (const Case& cs : cases) {
    // A global case has no kernel of its own; the window becomes the whole 5 x 6 plane and the
    // output one pixel per channel.
    const int k = cs.global ? 0 : cs.k;
    const int kh = cs.global ? h : k, kw = cs.global ? w : k;
    // Rounds up: height 5 with kernel 2 and stride 2 gives ceil(3 / 2) + 1 = 3 rows, where
    // rounding down would give 2. The last row's window then hangs over the edge.
    const int oh = cs.global ? 1 : int(std::ceil(double(h + 2 * cs.pad - kh) / cs.s)) + 1;
    const int ow = cs.global ? 1 : int(std::ceil(double(w + 2 * cs.pad - kw) / cs.s)) + 1;
    std::vector<double> want;
    for (int ch = 0; ch < c; ++ch)
      for (int yy = 0; yy < oh; ++yy)
        for (int xx = 0; xx < ow; ++xx) {
          // The maximum starts below every input value, and padding cells are skipped, so padding
          // cannot win over negative data.
          double m = -1e30, sum = 0;
          // The average divides by the window's cells inside the padded
          // input (leading padding counts, the ceiling overhang does not).
          const int ys = yy * cs.s - cs.pad, xs = xx * cs.s - cs.pad;
          // With kernel 3 and pad 1 the window of the top left pixel starts at -1 and reaches to
          // 2, so it is divided by 3 * 3 = 9 although only 4 of its cells hold data.
          const int count = (std::min(ys + kh, h + cs.pad) - ys) * (std::min(xs + kw, w + cs.pad) - xs);
          for (int ky = 0; ky < kh; ++ky)
            for (int kx = 0; kx < kw; ++kx) {
              const int iy = yy * cs.s - cs.pad + ky, ix = xx * cs.s - cs.pad + kx;
              if (iy < 0 || iy >= h || ix < 0 || ix >= w) continue;
              const double v = x[size_t((ch * h + iy) * w + ix)];
              m = std::max(m, v);
              sum += v;
            }
          want.push_back(cs.type == 0 ? m : sum / count);
        }
    // The builder is told to pool globally by a kernel of -1, -1.
    const std::vector<int32_t> kernel = cs.global ? std::vector<int32_t>{-1, -1} : std::vector<int32_t>{k, k};
    VarPtr in = packed({1, c, h, w}, x);
    VarPtr y = cs.type == 0 ? exprMaxPool(in, kernel, {cs.s, cs.s}, 0, {cs.pad, cs.pad})
                            : exprAvePool(in, kernel, {cs.s, cs.s}, 0, {cs.pad, cs.pad});
    const PoolParams* p = y->node()->op()->paramsAsPoolParams();
    EXPECT_EQ(p->isGlobal(), cs.global);
    EXPECT_EQ(p->type(), cs.type);
    ASSERT_NE(y->info(), nullptr);
    EXPECT_EQ(y->info()->dims, (std::vector<int32_t>{1, c, oh, ow})) << cs.type << " " << cs.k;
    expectNear(planar(y), want, 1e-5, cs.type == 0 ? "max" : "average");
  }
  // Records: global keeps kernel -1, -1; one pad value leaves pads 0; four use the first two.
  VarPtr g = exprMaxPool(exprPlaceholder({1, 4, 4, 4}), {-1, -1}, {1, 1}, 5, {1});
  const PoolParams* gp = g->node()->op()->paramsAsPoolParams();
  EXPECT_EQ(gp->kernelX(), -1);
  EXPECT_EQ(gp->kernelY(), -1);
  EXPECT_EQ(gp->padX(), 0);
  // The mode 5 passed above is not a pad type the record keeps; it is stored as 0, while the 2
  // passed below is kept.
  EXPECT_EQ(gp->padType(), 0);
  EXPECT_TRUE(gp->ceilModel());
  EXPECT_EQ(gp->x22(), 1);
  VarPtr four = exprPool(exprPlaceholder({1, 4, 4, 4}), {2, 2}, {2, 2}, 1, 2, {1, 2, 3, 4});  // owns the record
  const PoolParams* fp = four->node()->op()->paramsAsPoolParams();
  EXPECT_EQ(fp->padX(), 1);
  EXPECT_EQ(fp->padY(), 2);
  EXPECT_EQ(fp->pads(), nullptr);
  EXPECT_EQ(fp->padType(), 2);
  VarPtr pg = exprPoolGrad(exprPlaceholder({1, 4, 4, 4}), exprPlaceholder({1, 4, 2, 2}), exprPlaceholder({1, 4, 2, 2}),
                           {2, 2}, {2, 2}, 0);
  // The gradient op takes three inputs, in the order they are passed.
  EXPECT_EQ(int(pg->node()->op()->type()), int(OpType_PoolGrad));
  EXPECT_EQ(pg->node()->inputs().size(), 3u);
}

TEST(ExprActivationBuilders, ActivationsAgainstDoubleReferences) {
  // The values lie on both sides of each limit used in the table: 0 for the rectifiers, 0.4 for
  // the threshold, and 1 and 4 for the clamp.
  const std::vector<float> v = {-3, -1.5f, -0.25f, 0, 0.5f, 2, 5, 7.5f};
  struct Case {
    const char* name;
    VarPtr (*build)(const VarPtr&);
    double (*ref)(double);
  } cases[] = {
      {"relu slope", [](const VarPtr& x) { return exprRelu(x, 0.1f); }, [](double a) { return a > 0 ? a : 0.1 * a; }},
      {"relu6 1..4", [](const VarPtr& x) { return exprRelu6(x, 1.0f, 4.0f); },
       [](double a) { return std::min(std::max(a, 1.0), 4.0); }},
      {"elu", [](const VarPtr& x) { return exprElu(x, 0.7f); },
       [](double a) { return a > 0 ? a : 0.7 * (std::exp(a) - 1); }},
      {"threshold", [](const VarPtr& x) { return exprThreshold(x, 0.4f); }, [](double a) { return a > 0.4 ? 1.0 : 0.0; }},
      {"selu", [](const VarPtr& x) { return exprSelu(x, 1.05f, 1.67f); },
       [](double a) { return 1.05 * (a > 0 ? a : 1.67 * (std::exp(a) - 1)); }},
      {"softplus", exprSoftplus, [](double a) { return std::log(std::exp(a) + 1); }},
      {"softsign", exprSoftsign, [](double a) { return a / (std::fabs(a) + 1); }},
  };
  // The builder and its reference are paired in the table; the same eight values go through both,
  // one at a time on the reference side.
  for (const Case& c : cases) {
    // NC4HW4 input of 2 channels x 4 values: the layout these ops see in networks.
    VarPtr y = c.build(packed({1, 2, 2, 2}, v));
    // An activation keeps its input's shape and layout.
    ASSERT_NE(y->info(), nullptr) << c.name;
    EXPECT_EQ(y->info()->dims, (std::vector<int32_t>{1, 2, 2, 2})) << c.name;
    EXPECT_EQ(y->info()->layout, LAYOUT_NC4HW4) << c.name;
    std::vector<double> want;
    for (float a : v) want.push_back(c.ref(a));
    expectNear(planar(y), want, 2e-4, c.name);
  }
  // PReLU: one slope per channel.
  VarPtr pr = exprPRelu(packed({1, 2, 2, 2}, v), {0.5f, 0.25f});
  EXPECT_EQ(pr->node()->op()->paramsAsPReluParams()->slopeCount(), 2);
  // Channel 0 holds -3, -1.5, -0.25 and 0, which are multiplied by 0.5. Channel 1 holds positive
  // values, which pass through whatever the slope.
  expectNear(planar(pr), {-1.5, -0.75, -0.125, 0, 0.5, 2, 5, 7.5}, 1e-6, "prelu");
  // Scale: per channel a * x + b.
  VarPtr sc = exprScale(packed({1, 2, 2, 2}, v), 2, {2.0f, -1.0f}, {0.5f, 1.0f});
  // Channel 0 is 2x + 0.5, so -3 becomes -5.5; channel 1 is -x + 1, so 7.5 becomes -6.5.
  expectNear(planar(sc), {-5.5, -2.5, 0, 0.5, 0.5, -1, -4, -6.5}, 1e-6, "scale");
  // Softmax over the last axis of 2 x 4.
  VarPtr sm = exprSoftmax(placeholderWith({2, 4}, v), -1);
  // Each row of four is normalised by its own sum, as the axis -1 asks.
  std::vector<double> want(8);
  for (int r = 0; r < 2; ++r) {
    double z = 0;
    for (int i = 0; i < 4; ++i) z += std::exp(double(v[size_t(r * 4 + i)]));
    for (int i = 0; i < 4; ++i) want[size_t(r * 4 + i)] = std::exp(double(v[size_t(r * 4 + i)])) / z;
  }
  expectNear(readFloats(sm), want, 1e-5, "softmax");
  // Composed activations: four nodes each.
  VarPtr x = exprPlaceholder({2});
  VarPtr sp = exprSoftplus(x);
  EXPECT_EQ(int(sp->node()->op()->type()), int(OpType_UnaryOp));
  // Walks softplus, log(exp(x) + 1), back from its result: the outer unary op reads an addition,
  // whose second operand is a constant and whose first is the exponential.
  const VarPtr& add = sp->node()->inputs()[0];
  EXPECT_EQ(int(add->node()->op()->type()), int(OpType_BinaryOp));
  EXPECT_EQ(add->node()->inputs()[1]->node()->kind(), INPUT_CONSTANT);
  // Compares the variables themselves, not their values: the chain must end at the very x that was
  // passed in.
  EXPECT_EQ(add->node()->inputs()[0]->node()->inputs()[0], x);
  // Threshold and ELU share the record kind.
  EXPECT_EQ(int(exprThreshold(x, 2.0f)->node()->op()->paramsType()), int(OpParams_ELUParams));
  EXPECT_EQ(int(exprElu(x, 2.0f)->node()->op()->paramsType()), int(OpParams_ELUParams));
}

TEST(ExprActivationBuilders, MomentsOverTheSpatialAxes) {
  const std::vector<float> v = {1, 2, 3, 4, -1, 0, 5, 8};  // 2 channels of 2 x 2
  VarList m = exprMoments(packed({1, 2, 2, 2}, v), {1});
  ASSERT_EQ(m.size(), 2u);
  // Mean and variance are two outputs of a single node, so asking for one does not build a second
  // op.
  EXPECT_EQ(m[0]->node(), m[1]->node());
  std::unique_ptr<MomentsParamsObject> rec(m[0]->node()->op()->paramsAsMomentsParams()->UnPack());
  // The record holds axes 2 and 3 although the call passes {1}; the expected values below are
  // taken over the 2 x 2 plane of each channel.
  EXPECT_EQ(rec->dims, (std::vector<int32_t>{2, 3}));
  EXPECT_TRUE(rec->keepDims);
  // Means 2.5 and 3; population variances 5 / 4 and 54 / 4.
  expectNear(planar(m[0]), {2.5, 3}, 1e-6, "mean");
  // Channel 1 holds -1, 0, 5 and 8, which differ from their mean 3 by -4, -3, 2 and 5; the squares
  // sum to 16 + 9 + 4 + 25 = 54.
  expectNear(planar(m[1]), {1.25, 13.5}, 1e-5, "variance");
}

// ---- shape and layout ----



TEST(ExprShapeBuilders, DataMovementAgainstHandWorkedResults) {
  const std::vector<float> v = {0, 1, 2, 3, 4, 5};  // 2 x 3
  VarPtr x = placeholderWith({2, 3}, v);
  EXPECT_EQ(readFloats(exprTransposeList(x, {1, 0})), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(readFloats(exprPermute(x, {1, 0})), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  // The -1 is worked out from the element count: 6 / 3 = 2.
  VarPtr r = exprReshape(x, {3, -1}, LAYOUT_NCHW);
  EXPECT_EQ(r->info()->dims, (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(exprReshapeFromInput(x, intConst({6}))->info()->dims, (std::vector<int32_t>{6}));
  EXPECT_EQ(readFloats(exprConcat({x, x}, 1)), (std::vector<float>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}));
  VarPtr st = exprStack({x, x}, 0);
  EXPECT_EQ(st->info()->dims, (std::vector<int32_t>{2, 2, 3}));
  // A single number asks for that many equal parts, here the three columns; several numbers, as in
  // {2, 5} below, are the sizes of the parts.
  VarList parts = exprSplit(x, {3}, 1);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(readFloats(parts[2]), (std::vector<float>{2, 5}));
  VarList unequal = exprSplit(placeholderWith({7}, {0, 1, 2, 3, 4, 5, 6}), {2, 5}, 0);
  ASSERT_EQ(unequal.size(), 2u);
  // Axis -2 of a 2 x 3 tensor is axis 0, so the parts are its rows.
  VarList rows = exprUnstack(x, -2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(readFloats(rows[1]), (std::vector<float>{3, 4, 5}));
  EXPECT_EQ(exprUnstack(exprPlaceholder({2, 3, 4, 5}), -1).size(), 5u);
  // A negative axis is resolved before it is stored: -1 + 4 = 3.
  EXPECT_EQ(exprUnstack(exprPlaceholder({2, 3, 4, 5}), -1)[0]->node()->op()->paramsAsAxisParams()->axis(), 3);
  // A scalar has no axis to take apart, which gives an empty list.
  EXPECT_TRUE(exprUnstack(exprScalar(1.0f), 0).empty());
  // The second list holds sizes, not end positions: from (0, 1), two rows and two columns.
  EXPECT_EQ(readFloats(exprSlice(x, intConst({0, 1}), intConst({2, 2}))), (std::vector<float>{1, 2, 4, 5}));
  // Here the second list holds exclusive ends. A stride of 2 along the columns takes columns 0 and
  // 2 of both rows.
  EXPECT_EQ(readFloats(exprStridedSlice(x, intConst({0, 0}), intConst({2, 3}), intConst({1, 2}), 0, 0, 0, 0, 0)),
            (std::vector<float>{0, 2, 3, 5}));
  VarPtr e = exprExpandDims(x, 0);
  EXPECT_EQ(e->info()->dims, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(exprSqueeze(e, {0})->info()->dims, (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(exprUnsqueeze(x, {2})->info()->dims, (std::vector<int32_t>{2, 3, 1}));
  EXPECT_EQ(intValues(exprShape(x)), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(int(exprShape(x, true)->node()->op()->defaultFormat()), 0);
  EXPECT_EQ(int(exprShape(x, false)->node()->op()->defaultFormat()), 1);
  EXPECT_EQ(intValues(exprRank(x)), (std::vector<int32_t>{2}));
  EXPECT_EQ(intValues(exprSize(x)), (std::vector<int32_t>{6}));
  EXPECT_EQ(readFloats(exprTile(placeholderWith({1, 2}, {7, 8}), intConst({2, 2}))),
            (std::vector<float>{7, 8, 7, 8, 7, 8, 7, 8}));
  EXPECT_EQ(readFloats(exprFill(intConst({2, 2}), exprScalar(1.5f))), (std::vector<float>(4, 1.5f)));
  EXPECT_EQ(readFloats(exprZerosLike(x)), (std::vector<float>(6, 0.0f)));
  EXPECT_EQ(readFloats(exprZeroGrad(x)), (std::vector<float>(6, 0.0f)));
  // Constant padding of one column on each side of each row.
  EXPECT_EQ(readFloats(exprPad(x, intConst({0, 0, 1, 1}, {2, 2}), 0)),
            (std::vector<float>{0, 0, 1, 2, 0, 0, 3, 4, 5, 0}));
  // A mode the builder does not know, 7 here, is recorded as 0.
  EXPECT_EQ(exprPad(x, intConst({0, 0, 1, 1}, {2, 2}), 7)->node()->op()->paramsAsPadParams()->mode(), 0);
  // Converting to the layout a variable already has returns the variable itself and adds no node.
  EXPECT_EQ(exprConvert(x, LAYOUT_NCHW), x);
  // Reverse the first 2 and 3 elements of the two rows.
  EXPECT_EQ(readFloats(exprReverseSequence(x, intConst({2, 3}), 0, 1)), (std::vector<float>{1, 0, 2, 5, 4, 3}));
}

TEST(ExprShapeBuilders, BlockRearrangementAndResize) {
  // 1 x 1 x 4 x 4 NCHW: values 0..15.
  std::vector<float> v(16);
  for (int i = 0; i < 16; ++i) v[size_t(i)] = float(i);
  // With block 2 each 2 x 2 block becomes one pixel with four channels. Channel 1 takes the top
  // right value of each block: 1, 3, 9 and 11.
  VarPtr s2d = exprSpaceToDepth(packed({1, 1, 4, 4}, v), 2);
  EXPECT_EQ(s2d->info()->dims, (std::vector<int32_t>{1, 4, 2, 2}));
  // Channel k holds offset (k / 2, k % 2) of every 2 x 2 block.
  EXPECT_EQ(planar(s2d), (std::vector<float>{0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15}));
  EXPECT_EQ(planar(exprDepthToSpace(s2d, 2)), v);
  // Space to batch with block {2, 2}: batch k takes offset (k / 2, k % 2).
  VarPtr sb = exprSpaceToBatchND(packed({1, 1, 4, 4}, v), intConst({2, 2}), intConst({0, 0, 0, 0}, {2, 2}));
  ASSERT_NE(sb, nullptr);
  // Block shape and padding are read while the node is built and are not inputs of it. That is why
  // a placeholder without content is refused further down.
  EXPECT_EQ(sb->node()->inputs().size(), 1u);
  // The batch grows by the block size, 1 * 2 * 2 = 4, and each spatial extent is halved.
  EXPECT_EQ(sb->info()->dims, (std::vector<int32_t>{4, 1, 2, 2}));
  EXPECT_EQ(planar(sb), (std::vector<float>{0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15}));
  VarPtr bs = exprBatchToSpaceND(sb, intConst({2, 2}), intConst({0, 0, 0, 0}, {2, 2}));
  ASSERT_NE(bs, nullptr);
  // With the same block and no crops, this undoes the step above exactly.
  EXPECT_EQ(planar(bs), v);
  // Block shapes that cannot be read now are refused.
  EXPECT_EQ(exprSpaceToBatchND(packed({1, 1, 4, 4}, v), exprPlaceholder({2}, LAYOUT_NCHW, kInt32),
                               intConst({0, 0, 0, 0}, {2, 2})),
            nullptr);
  // Bilinear resize by 2 of a 2 x 2 plane; output pixel i samples source
  // position i / 2, the last source row and column repeated past the edge.
  VarPtr rs = exprResize(packed({1, 1, 2, 2}, {1, 2, 3, 4}), 2.0f, 2.0f);
  EXPECT_EQ(rs->info()->dims, (std::vector<int32_t>{1, 1, 4, 4}));
  // Row 1 samples source row 0.5, halfway between (1, 2) and (3, 4), which gives 2, 2.5, 3, 3.
  // Rows 2 and 3 both come out as source row 1.
  EXPECT_EQ(planar(rs), (std::vector<float>{1, 1.5f, 2, 2, 2, 2.5f, 3, 3, 3, 3.5f, 4, 4, 3, 3.5f, 4, 4}));
  // The scales are source steps per output pixel.
  VarPtr ip = exprInterp({packed({1, 1, 2, 2}, {1, 2, 3, 4})}, 0.5f, 0.5f, 4, 4, 1, false);
  // A step of 0.5 maps output pixels 0 to 3 to positions 0, 0.5, 1 and 1.5; the expected values
  // are those at 0, 0, 1 and 1, with nothing blended.
  EXPECT_EQ(planar(ip), (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
  EXPECT_EQ(ip->node()->op()->paramsAsInterpParams()->cubicCoeffA(), -0.75f);
  // Crop a 2 x 2 window at offset (1, 1) on the spatial axes.
  VarPtr cr = exprCrop(packed({1, 1, 4, 4}, v), packed({1, 1, 2, 2}, {0, 0, 0, 0}), 2, {1, 1});
  // The second input gives the window's size; its zeros do not appear in the result. Row 1, column
  // 1 of the 4 x 4 plane holds 5.
  EXPECT_EQ(planar(cr), (std::vector<float>{5, 6, 9, 10}));
}

TEST(ExprShapeBuilders, ChannelShuffleInterleavesGroups) {
  // NHWC 1 x 1 x 2 x 6, groups of 3 channels: (0 1 2)(3 4 5) -> 0 3 1 4 2 5.
  std::vector<float> v(12);
  for (int i = 0; i < 12; ++i) v[size_t(i)] = float(i);
  VarPtr x = exprPlaceholder({1, 1, 2, 6}, LAYOUT_NHWC);
  // 12 floats of 4 bytes. The content has to be written before the first read, because
  // RunCache::run refuses a placeholder whose content is missing.
  std::memcpy(x->writeData(), v.data(), 48);
  // The argument is the number of groups, so six channels form two groups of three.
  VarPtr y = exprChannelShuffle(x, 2);
  ASSERT_NE(y->info(), nullptr);
  EXPECT_EQ(y->info()->layout, LAYOUT_NC4HW4);
  const std::vector<float> got = readFloats(exprConvert(y, LAYOUT_NHWC));
  EXPECT_EQ(got, (std::vector<float>{0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11}));
  // Five nodes from the NHWC input: reshape, transpose, reshape, convert (the
  // first conversion is not needed).
  int nodes = 0;
  // Follows the first input back from the result and counts nodes until it meets one without an
  // op, the placeholder.
  for (VarPtr at = y; at->node()->op() != nullptr; at = at->node()->inputs()[0]) ++nodes;
  EXPECT_EQ(nodes, 4);
  VarPtr z = exprChannelShuffle(exprPlaceholder({1, 6, 8, 8}, LAYOUT_NCHW), 2);
  nodes = 0;
  for (VarPtr at = z; at->node()->op() != nullptr; at = at->node()->inputs()[0]) ++nodes;
  // An NCHW input needs the leading conversion too, one node more than the NHWC case.
  EXPECT_EQ(nodes, 5);
}

// ---- a small network through the graph and through a session ----

TEST(ExprNetwork, ConvPoolActivationReshapeMatchesReferenceAndSession) {
  // conv 3x3 (3 -> 4, pad 1) + ReLU, 2x2 max pool, depthwise 3x3 + ReLU6,
  // global average pool, reshape to {1, 4}, fully connected to 3, softmax.
  const Geometry g{1, 3, 8, 8};
  const std::vector<float> xs = wave(g.c * g.h * g.w, 1.5f, 0.3f);
  const std::vector<float> w1 = wave(4 * 3 * 9, 0.4f, 0.8f), b1 = wave(4, 0.2f, 0.1f);
  const std::vector<float> w2 = wave(4 * 9, 0.6f, 1.9f), b2 = wave(4, 0.3f, 2.5f);
  const std::vector<float> fc = wave(12, 0.9f, 0.5f), fb = {0.1f, -0.2f, 0.05f};
  // The network is built anew for each thread count, so no graph or cached result is shared
  // between the two passes.
  for (int threads : {1, 4}) {
    auto executor = GraphExecutor::create(0, nullptr, threads);
    ASSERT_NE(executor, nullptr);
    ExecutorStackGuard guard(executor);
    VarPtr x = exprPlaceholder({1, 3, 8, 8}, LAYOUT_NCHW);
    // The names matter: runSession below is given "x" and "y" to find the input and output of the
    // saved model.
    x->setName("x");
    std::memcpy(x->writeData(), xs.data(), xs.size() * 4);
    VarPtr h = exprConvert(x, LAYOUT_NC4HW4);
    h = exprConvFloat(w1, b1, h, {3, 4}, {3, 3}, 0, {1, 1}, {1, 1}, 1, {1, 1}, true, false);
    h = exprMaxPool(h, {2, 2}, {2, 2});
    h = exprConvFloat(w2, b2, h, {4, 4}, {3, 3}, 0, {1, 1}, {1, 1}, 4, {1, 1}, false, false);
    // ReLU6 is a node of its own here, since the depthwise convolution before it is built with
    // both activation flags off; the first convolution has its ReLU built in.
    h = exprRelu6(h);
    h = exprAvePool(h, {-1, -1}, {1, 1});
    h = exprConvert(h, LAYOUT_NCHW);
    h = exprReshape(h, {1, 4}, LAYOUT_NCHW);
    // The weights are stored as one row of 4 per output, so the second operand is transposed: {1,
    // 4} times {4, 3} gives {1, 3}, to which the three bias values are then added.
    h = exprMatMul(h, exprConst(fc.data(), {3, 4}, LAYOUT_NCHW), false, true);
    h = exprAdd(h, exprConst(fb.data(), {3}, LAYOUT_NCHW));
    VarPtr y = exprSoftmax(h, -1);
    y->setName("y");

    // Reference in double precision.
    int oh = 0, ow = 0;
    std::vector<double> a = convReference(xs, g, w1, b1, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, &oh, &ow);
    for (double& e : a) e = std::max(e, 0.0);
    std::vector<float> pooled(size_t(4 * 4 * 4));
    for (int c = 0; c < 4; ++c)
      for (int yy = 0; yy < 4; ++yy)
        for (int xx = 0; xx < 4; ++xx) {
          double m = -1e30;
          // k counts the four cells of a pooling window: k / 2 is the row and k % 2 the column.
          // For yy = 0 and xx = 1 these are rows 0 and 1 of columns 2 and 3.
          for (int k = 0; k < 4; ++k) m = std::max(m, a[size_t((c * 8 + 2 * yy + k / 2) * 8 + 2 * xx + k % 2)]);
          // Rounded to float because convReference takes float input; the error is far below the
          // 1e-4 allowed for the result.
          pooled[size_t((c * 4 + yy) * 4 + xx)] = float(m);
        }
    // Group 4 on four channels makes this the depthwise step: each output channel reads its own
    // input channel.
    std::vector<double> d = convReference(pooled, {1, 4, 4, 4}, w2, b2, 4, 3, 3, 1, 1, 1, 1, 1, 1, 4, &oh, &ow);
    double gap[4] = {0, 0, 0, 0};
    // The clamp is applied to each pixel before averaging, as in the graph; clamping the mean
    // would give another value. The pooled plane has 4 * 4 = 16 pixels.
    for (int c = 0; c < 4; ++c)
      for (int i = 0; i < 16; ++i) gap[c] += std::min(std::max(d[size_t(c * 16 + i)], 0.0), 6.0) / 16.0;
    double logits[3], z = 0;
    for (int o = 0; o < 3; ++o) {
      logits[o] = fb[size_t(o)];
      for (int c = 0; c < 4; ++c) logits[o] += gap[c] * fc[size_t(o * 4 + c)];
      z += std::exp(logits[o]);
    }
    std::vector<double> want(3);
    for (int o = 0; o < 3; ++o) want[size_t(o)] = std::exp(logits[o]) / z;

    const std::vector<float> graph = readFloats(y);
    expectNear(graph, want, 1e-4, "graph");
    // Passing the result variable is enough, because executionOrder collects the nodes it depends
    // on.
    const std::vector<uint8_t> model = saveVariablesToBuffer({y});
    ASSERT_FALSE(model.empty());
    const std::vector<float> session = runSession(model, "x", xs, "y", threads, DIMENSION_NCHW);
    ASSERT_EQ(session.size(), graph.size()) << threads;
    // Graph and session run the same ops, so they must agree more closely than either does with
    // the double-precision reference.
    for (size_t i = 0; i < graph.size(); ++i) EXPECT_NEAR(session[i], graph[i], 1e-6) << threads << " " << i;
  }
}

}  // namespace
}  // namespace hnq::express
