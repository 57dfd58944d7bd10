// Builders whose ops only the engine's own executions define (the detection
// ops, the image process, the int8 conversions, element-wise sum and
// convolution): each graph is run by the graph executor and, saved, through a
// session with 1 and 4 threads; both must agree exactly, and with values
// worked out here from the ops' definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hnq_express/builders.h"
#include "hnq_express/executor.h"
#include "hnq_express/variable_io.h"
#include "hnq_interpreter/interpreter.h"

#include "express_test_util.h"

namespace hnq::express {
namespace {

using namespace test;

// Runs a saved graph with one float input `x` and reads every named output.
std::vector<std::vector<float>> sessionOutputs(const std::vector<uint8_t>& model, const std::vector<float>& xs,
                                               const std::vector<std::string>& names, int threads) {
  std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(model.data(), model.size()));
  if (net == nullptr) return {};
  SessionConfig config;
  config.threadCount = threads;
  Session* s = net->createSession(config);
  if (s == nullptr) return {};
  Tensor* x = net->sessionInput(s, "x");
  if (x == nullptr) return {};
  std::vector<float> storage(xs);
  std::unique_ptr<Tensor> host(Tensor::createHost(x->shape(), kFloat32, storage.data(), DIMENSION_NCHW));
  x->copyFromHost(host.get());
  if (net->runSession(s) != NO_ERROR) return {};
  std::vector<std::vector<float>> outs;
  for (const std::string& name : names) {
    Tensor* y = net->sessionOutput(s, name.c_str());
    if (y == nullptr) return {};
    std::vector<float> out(size_t(y->elementCount()));
    std::unique_ptr<Tensor> back(Tensor::createHost(y->shape(), kFloat32, out.data(), DIMENSION_NCHW));
    y->copyToHost(back.get());
    outs.push_back(std::move(out));
  }
  return outs;
}

using View = std::function<std::vector<float>(const std::vector<float>&)>;

// The graph's outputs (as `view` reads them, else as they are) and the same
// graph saved and run through a session (read planar) agree exactly, with 1
// and 4 threads; returns the graph's as viewed.
std::vector<std::vector<float>> graphAgreesWithSession(const std::vector<float>& xs,
                                                       const std::function<VarList(const VarPtr& x)>& build,
                                                       const View& view = nullptr) {
  std::vector<std::vector<float>> first;
  for (int threads : {1, 4}) {
    auto executor = GraphExecutor::create(0, nullptr, threads);
    ExecutorStackGuard guard(executor);
    VarPtr x = placeholderWith({int32_t(xs.size())}, xs);
    x->setName("x");
    VarList outputs = build(x);
    std::vector<std::string> names;
    std::vector<std::vector<float>> graph;
    for (size_t i = 0; i < outputs.size(); ++i) {
      names.push_back("y" + std::to_string(i));
      outputs[i]->setName(names.back());
      graph.push_back(view ? view(readFloats(outputs[i])) : readFloats(outputs[i]));
      EXPECT_FALSE(graph.back().empty()) << names.back();
    }
    const std::vector<uint8_t> model = saveVariablesToBuffer(outputs);
    const std::vector<std::vector<float>> session = sessionOutputs(model, xs, names, threads);
    EXPECT_EQ(session, graph) << threads << " threads";
    if (first.empty()) first = graph;
  }
  return first;
}

VarPtr floatConst(const std::vector<float>& v, const std::vector<int32_t>& dims) {
  return exprConst(v.data(), dims, LAYOUT_NCHW);
}

// ---- detection ----

TEST(ExprBuildersRun, DetectionOutputKeepsTheBestBoxesPerClass) {
  // Three priors; zero location offsets decode to the priors themselves.
  // Prior 1 overlaps prior 0 (IoU 0.62 > 0.45), prior 2 stands apart.
  const std::vector<float> priors = {0, 0, 0.4f, 0.4f, 0.05f, 0.05f, 0.45f, 0.45f, 0.6f, 0.6f, 1, 1,
                                     0.1f, 0.1f, 0.2f, 0.2f, 0.1f, 0.1f, 0.2f, 0.2f, 0.1f, 0.1f, 0.2f, 0.2f};
  // Per prior: background, class 1, class 2.
  const std::vector<float> conf = {0.1f, 0.9f, 0.0f, 0.2f, 0.8f, 0.1f, 0.3f, 0.05f, 0.7f};
  const auto out = graphAgreesWithSession(std::vector<float>(12, 0.0f), [&](const VarPtr& x) {
    VarPtr loc = exprReshape(x, {1, 12});
    return VarList{exprDetectionOutput(loc, floatConst(conf, {1, 9}), floatConst(priors, {1, 2, 12}), 3, true, 0,
                                       0.45f, 100, 2, false, 10, 0.01f, 0.3f)};
  }, [](const std::vector<float>& packed) {
    // Rows of {label, score, xmin, ymin, xmax, ymax}, packed four channels
    // deep (one channel: every fourth float), planned for keepTopK rows; the
    // rows past the kept ones are 0. The session reads the kept rows planar.
    std::vector<float> rows;
    for (size_t i = 0; i < packed.size(); i += 4) rows.push_back(packed[i]);
    EXPECT_EQ(rows.size(), 10u * 6u);
    for (size_t i = 24; i < rows.size(); ++i) EXPECT_EQ(rows[i], 0.0f) << i;
    rows.resize(std::min<size_t>(rows.size(), 24));
    return rows;
  });
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), 24u);
  // Class 1 keeps prior 0 (0.9) and prior 2 (0.05), prior 1 suppressed by
  // prior 0; class 2 keeps prior 2 (0.7) and prior 1 (0.1); all by score.
  const std::vector<float> want = {1, 0.9f,  0,    0,    0.4f,  0.4f,  2, 0.7f,  0.6f, 0.6f, 1, 1,
                                   2, 0.1f,  0.05f, 0.05f, 0.45f, 0.45f, 1, 0.05f, 0.6f, 0.6f, 1, 1};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(out[0][i], want[i], 1e-6) << i;
}

TEST(ExprBuildersRun, DetectionPostProcessSuppressesOverTheBestScores) {
  // Anchors (y centre, x centre, height, width); zero encodings decode to them.
  // Anchor 1 overlaps anchor 0 (IoU 0.82 > 0.6).
  const std::vector<float> anchors = {0.5f, 0.5f, 0.2f, 0.2f, 0.52f, 0.5f, 0.2f, 0.2f, 0.1f, 0.1f, 0.1f, 0.1f};
  // Per anchor: background column, class 0, class 1.
  const std::vector<float> scores = {0, 0.9f, 0.2f, 0, 0.3f, 0.8f, 0, 0.1f, 0.5f};
  const auto out = graphAgreesWithSession(std::vector<float>(12, 0.0f), [&](const VarPtr& x) {
    return exprDetectionPostProcess(exprReshape(x, {1, 3, 4}), floatConst(scores, {1, 3, 3}),
                                    floatConst(anchors, {3, 4}), 2, 5, 1, 4, false, 0.3f, 0.6f, {10, 10, 5, 5});
  });
  ASSERT_EQ(out.size(), 4u);
  ASSERT_GE(out[0].size(), 8u);
  const std::vector<float> boxes = {0.4f, 0.4f, 0.6f, 0.6f, 0.05f, 0.05f, 0.15f, 0.15f};
  for (size_t i = 0; i < boxes.size(); ++i) EXPECT_NEAR(out[0][i], boxes[i], 1e-6) << i;
  EXPECT_EQ(out[1][0], 0.0f);  // class of the best score
  EXPECT_EQ(out[1][1], 1.0f);
  EXPECT_EQ(out[2][0], 0.9f);
  EXPECT_EQ(out[2][1], 0.5f);
  EXPECT_EQ(out[3][0], 2.0f);  // detections written
}

// ---- image process ----

TEST(ExprBuildersRun, ImageProcessConvertsAndNormalisesPixels) {
  // RGBA bytes to BGR floats (output type 1), (value - mean) x normal,
  // identity transform.
  const int H = 3, W = 5;
  std::vector<uint8_t> rgba(size_t(H * W * 4));
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t((i * 37 + 11) % 256);
  ImageProcessConfig config;
  config.sourceFormat = 0;       // RGBA
  config.destinationFormat = 2;  // BGR
  const float mean[4] = {10, 20, 30, 0}, normal[4] = {0.5f, 0.25f, 2.0f, 1};
  std::memcpy(config.mean, mean, sizeof mean);
  std::memcpy(config.normal, normal, sizeof normal);
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const auto out = graphAgreesWithSession(std::vector<float>(size_t(3 * H * W), 0.0f), [&](const VarPtr& x) {
    VarPtr image = exprConst(rgba.data(), {1, H, W, 4}, LAYOUT_NHWC, kUInt8);
    VarPtr planes = exprConvert(exprImageProcess(image, config, identity, H, W, 3, 1, 0), LAYOUT_NCHW);
    return VarList{planes + exprReshape(x, {1, 3, H, W})};
  });
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), size_t(3 * H * W));
  const int fromRgba[3] = {2, 1, 0};  // B, G, R
  for (int c = 0; c < 3; ++c)
    for (int p = 0; p < H * W; ++p)
      EXPECT_FLOAT_EQ(out[0][size_t(c * H * W + p)],
                      (float(rgba[size_t(p * 4 + fromRgba[c])]) - mean[c]) * normal[c])
          << c << " " << p;
}

// ---- int8 ----

// q = round(v x scale) with halves away from zero, saturated to int8.
int quantise(float v, float scale) { return int(std::clamp(std::round(double(v) * scale), -128.0, 127.0)); }

TEST(ExprBuildersRun, Int8ConversionsAndSumRoundTrip) {
  // x quantised with scale 4 (steps of 0.25), added in int8 to a quantised
  // constant (each side scaled by 0.25, the sum by 4: exactly qa + qb),
  // then read back with scale 0.25.
  const std::vector<float> xs = {1.3f, -0.6f, 40.0f, -40.0f, 0.125f, -0.125f, 15.9f, -31.9f,
                                 0.0f, 2.2f,  -3.3f, 7.7f,   30.0f,  -30.0f,  0.37f, 12.6f};
  const std::vector<float> cs = {0.5f, 0.5f, 0.0f,  -1.0f, 0.0f, 0.0f, 20.0f, -10.0f,
                                 1.0f, -2.0f, 3.0f, -4.0f, 5.0f, -5.0f, 0.25f, 0.75f};
  const float four[4] = {4, 4, 4, 4}, quarter[4] = {0.25f, 0.25f, 0.25f, 0.25f};
  const auto out = graphAgreesWithSession(xs, [&](const VarPtr& x) {
    VarPtr s4 = exprConst(four, {4}, LAYOUT_NCHW), s025 = exprConst(quarter, {4}, LAYOUT_NCHW);
    VarPtr qa = _FloatToInt8(exprConvert(exprReshape(x, {1, 4, 2, 2}), LAYOUT_NC4HW4), s4);
    VarPtr qb = _FloatToInt8(exprConvert(floatConst(cs, {1, 4, 2, 2}), LAYOUT_NC4HW4), s4);
    const std::vector<float> q4(4, 0.25f), o4(4, 4.0f);
    VarPtr sum = exprEltwiseSumInt8(qa, qb, {1}, {0}, {1}, q4, {1}, {0}, {1}, q4, {1}, {0}, {1}, o4);
    return VarList{exprConvert(_Int8ToFloat(qa, s025), LAYOUT_NCHW), exprConvert(_Int8ToFloat(sum, s025), LAYOUT_NCHW)};
  });
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0].size(), xs.size());
  ASSERT_EQ(out[1].size(), xs.size());
  for (size_t i = 0; i < xs.size(); ++i) {
    const int qa = quantise(xs[i], 4), qb = quantise(cs[i], 4);
    EXPECT_EQ(out[0][i], 0.25f * float(qa)) << i;
    EXPECT_EQ(out[1][i], 0.25f * float(std::clamp(qa + qb, -128, 127))) << i;
  }
}

TEST(ExprBuildersRun, Int8ConvolutionWithinOneStepOfTheExactSum) {
  // 4 -> 4 channels, 3 x 3, padding 1 (pads), on a 5 x 6 int8 input: every
  // output within one int8 step of round((sum + bias) x scale), computed here
  // in int64 over the same codes.
  const int C = 4, H = 5, W = 6, K = 3;
  std::vector<float> xs(size_t(C * H * W));
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = float(int((i * 29) % 41) - 20);  // integers, codes = values
  std::vector<int8_t> w(size_t(C * C * K * K));
  for (size_t i = 0; i < w.size(); ++i) w[i] = int8_t(int((i * 13) % 15) - 7);
  const std::vector<int32_t> bias = {5, -40, 100, 0};
  const std::vector<float> scales = {0.05f, 0.02f, 0.1f, 0.03f};
  const float one[4] = {1, 1, 1, 1};
  const auto out = graphAgreesWithSession(xs, [&](const VarPtr& x) {
    VarPtr s1 = exprConst(one, {4}, LAYOUT_NCHW);
    VarPtr q = _FloatToInt8(exprConvert(exprReshape(x, {1, C, H, W}), LAYOUT_NC4HW4), s1);
    VarPtr y = exprConvInt8(w, bias, scales, q, {C, C}, {K, K}, 0, {1, 1}, {1, 1}, 1, {1, 1}, false, 8);
    return VarList{exprConvert(_Int8ToFloat(y, s1), LAYOUT_NCHW)};
  });
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), xs.size());
  for (int o = 0; o < C; ++o)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        int64_t acc = bias[size_t(o)];
        for (int i = 0; i < C; ++i)
          for (int ky = 0; ky < K; ++ky)
            for (int kx = 0; kx < K; ++kx) {
              const int iy = y + ky - 1, ix = x + kx - 1;
              if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
              acc += int64_t(w[size_t(((o * C + i) * K + ky) * K + kx)]) * int64_t(xs[size_t((i * H + iy) * W + ix)]);
            }
        const double want = std::clamp(std::round(double(acc) * scales[size_t(o)]), -128.0, 127.0);
        EXPECT_NEAR(out[0][size_t((o * H + y) * W + x)], want, 1.0) << o << " " << y << " " << x;
      }
}

}  // namespace
}  // namespace hnq::express
