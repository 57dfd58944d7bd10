// ImageProcess conversions and normalisations, contiguous maximum and
// minimum reductions and the top-1 arg-max through the interpreter, once per
// kernel form (natively the NEON forms on aarch64; elsewhere the chosen forms
// and every NEON form through SIMDe). Line lengths put whole 16- and 8-pixel
// blocks and a tail through each pixel kernel, rows whole 8- and 4-value
// blocks and a tail through the fold and arg-max kernels. References are
// computed here: the NV21 formulas and the normalisation in double precision,
// NaN-skipping folds, and hand-worked arg-max rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "hnq_core/utils.h"
#include "hnq_interpreter/interpreter.h"
#include "hnq_kernels/image_kernels.h"
#include "hnq_test_support/kernel_forms.h"
#include "hnq_test_support/net_builder.h"
#include "hnq_test_support/session.h"

namespace hnq {
namespace {

using test::NetBuilder;

constexpr int kFloatType = 1, kInt32Type = 3, kUint8Type = 4;

DimensionType hostLayout(const Tensor* t) {
  return getTensorDescription(t)->format == DataFormat_NHWC ? DIMENSION_NHWC : DIMENSION_NCHW;
}

template <typename T>
void writeInput(ModelInterpreter* net, Session* s, const char* name, ElementType type, std::vector<T> v) {
  Tensor* in = net->sessionInput(s, name);
  ASSERT_NE(in, nullptr) << name;
  std::unique_ptr<Tensor> host(Tensor::createHost(in->shape(), type, v.data(), hostLayout(in)));
  ASSERT_EQ(host->byteSize(), int64_t(v.size() * sizeof(T))) << name;
  ASSERT_TRUE(in->copyFromHost(host.get())) << name;
}

// The output in its own order (NHWC for the image outputs, else NCHW).
template <typename T>
std::vector<T> readOutput(ModelInterpreter* net, Session* s, const char* name, ElementType type) {
  Tensor* out = net->sessionOutput(s, name);
  EXPECT_NE(out, nullptr) << name;
  if (out == nullptr) return {};
  std::vector<T> v(size_t(out->elementCount()));
  std::unique_ptr<Tensor> host(Tensor::createHost(out->shape(), type, v.data(), hostLayout(out)));
  EXPECT_TRUE(out->copyToHost(host.get())) << name;
  return v;
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = uint8_t(gen() & 255);
  return v;
}

using FormsParam = std::tuple<int, KernelForms>;

std::string formsName(const ::testing::TestParamInfo<FormsParam>& info) {
  return std::to_string(std::get<0>(info.param)) + "threads" + test::kernelFormsSuffix(std::get<1>(info.param));
}

// ---- ImageProcess -------------------------------------------------------

constexpr int kLumaW = 38, kLumaH = 4;  // two 16-pixel blocks and 6 more per line
constexpr int kRgbW = 21, kRgbH = 3;    // two 8-pixel steps and 5 more
constexpr int kGrayW = 19, kGrayH = 2;  // two 8-pixel steps and 3 more

void imageOp(NetBuilder& b, const std::string& name, const std::string& in, int src, int dst,
             std::vector<int32_t> shapeNchw, int outputType, std::vector<float> mean = {0, 0, 0, 0},
             std::vector<float> norm = {1, 1, 1, 1}) {
  ImageProcessParamsObject p;
  p.sourceFormat = src;
  p.destinationFormat = dst;
  p.mean = std::move(mean);
  p.normScale = std::move(norm);
  p.transform = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  p.shape = std::move(shapeNchw);
  p.outputType = outputType;
  b.op(OpType_ImageProcess, name, {in}, {name}, std::move(p));
  b.output(name);
}

// R, G, B of one NV21 pixel from the colour-difference weights 73/64,
// 37/64, 25/64 and 130/64, floored and held to a byte.
void nv21Reference(int y, int v, int u, int rgb[3]) {
  const double vv = v - 128, uu = u - 128;
  const double value[3] = {y + 73.0 / 64.0 * vv, y - (37.0 * vv + 25.0 * uu) / 64.0, y + 130.0 / 64.0 * uu};
  for (int c = 0; c < 3; ++c) rgb[c] = int(std::fmin(255.0, std::fmax(0.0, std::floor(value[c]))));
}

// The normalised float of byte x, within the one rounding of its float
// product.
void expectNormalised(float got, int x, float mean, float norm, const std::string& where) {
  const double want = (double(x) - double(mean)) * double(norm);
  EXPECT_LE(std::fabs(double(got) - want), std::ldexp(std::fabs(want), -23)) << where << ": " << got << " vs " << want;
}

class ImageProcessNets : public ::testing::TestWithParam<FormsParam> {};

TEST_P(ImageProcessNets, Nv21OrdersAndFourLaneNormalisersMatchDoublePrecision) {
  const test::KernelFormsScope forms(std::get<1>(GetParam()));
  NetBuilder b;
  b.input("nv21", {1, kLumaH * 3 / 2, kLumaW, 1}, DataFormat_NHWC, kUint8Type);
  b.input("rgb", {1, kRgbH, kRgbW, 3}, DataFormat_NHWC, kUint8Type);
  b.input("gray", {1, kGrayH, kGrayW, 1}, DataFormat_NHWC, kUint8Type);
  struct Order {
    const char* name;
    int format, bytes;
    int lane[4];  // source channel (0 R, 1 G, 2 B) of each byte; -1 alpha
  };
  const Order orders[] = {{"rgba", IMAGE_RGBA, 4, {0, 1, 2, -1}},
                          {"rgb", IMAGE_RGB, 3, {0, 1, 2, 0}},
                          {"bgra", IMAGE_BGRA, 4, {2, 1, 0, -1}},
                          {"bgr", IMAGE_BGR, 3, {2, 1, 0, 0}}};
  for (const Order& o : orders)
    imageOp(b, std::string("nv21_") + o.name, "nv21", IMAGE_YUV_NV21, o.format, {1, o.bytes, kLumaH, kLumaW},
            kUint8Type);
  // Means and scales with few bits: the float difference is exact.
  const std::vector<float> mean = {127.5f, 100.25f, 3.0f, 0.0f}, norm = {0.0078125f, 1.7f, -0.3f, 1.0f};
  imageOp(b, "rgb_c4", "rgb", IMAGE_RGB, IMAGE_RGB, {1, 4, kRgbH, kRgbW}, kFloatType, mean, norm);
  imageOp(b, "gray_c4", "gray", IMAGE_GRAY, IMAGE_GRAY, {1, 4, kGrayH, kGrayW}, kFloatType, mean, norm);

  const std::vector<uint8_t> nv21 = randomBytes(size_t(kLumaW) * kLumaH * 3 / 2, 21);
  const std::vector<uint8_t> rgb = randomBytes(size_t(kRgbW) * kRgbH * 3, 22);
  const std::vector<uint8_t> gray = randomBytes(size_t(kGrayW) * kGrayH, 23);
  auto [net, s] = test::openSession(b.finish(), std::get<0>(GetParam()));
  ASSERT_TRUE(net && s);
  writeInput(net.get(), s, "nv21", kUInt8, nv21);
  writeInput(net.get(), s, "rgb", kUInt8, rgb);
  writeInput(net.get(), s, "gray", kUInt8, gray);
  ASSERT_EQ(net->runSession(s), NO_ERROR);

  const uint8_t* chroma = nv21.data() + size_t(kLumaW) * kLumaH;
  for (const Order& o : orders) {
    const std::string name = std::string("nv21_") + o.name;
    const std::vector<uint8_t> got = readOutput<uint8_t>(net.get(), s, name.c_str(), kUInt8);
    ASSERT_EQ(got.size(), size_t(kLumaW) * kLumaH * o.bytes) << name;
    for (int y = 0; y < kLumaH; ++y)
      for (int x = 0; x < kLumaW; ++x) {
        const uint8_t* pair = chroma + size_t(y / 2) * kLumaW + 2 * (x / 2);
        int ref[3];
        nv21Reference(nv21[size_t(y) * kLumaW + x], pair[0], pair[1], ref);
        for (int c = 0; c < o.bytes; ++c) {
          const int want = o.lane[c] < 0 ? 255 : ref[o.lane[c]];
          ASSERT_EQ(int(got[(size_t(y) * kLumaW + x) * o.bytes + c]), want)
              << name << " at (" << x << ", " << y << ") byte " << c;
        }
      }
  }
  const std::vector<float> rgbC4 = readOutput<float>(net.get(), s, "rgb_c4", kFloat32);
  ASSERT_EQ(rgbC4.size(), size_t(kRgbW) * kRgbH * 4);
  for (size_t p = 0; p < size_t(kRgbW) * kRgbH; ++p) {
    for (int c = 0; c < 3; ++c)
      expectNormalised(rgbC4[4 * p + c], rgb[3 * p + c], mean[c], norm[c], "rgb_c4 " + std::to_string(p));
    EXPECT_EQ(rgbC4[4 * p + 3], 0.0f) << p;
  }
  const std::vector<float> grayC4 = readOutput<float>(net.get(), s, "gray_c4", kFloat32);
  ASSERT_EQ(grayC4.size(), size_t(kGrayW) * kGrayH * 4);
  for (size_t p = 0; p < size_t(kGrayW) * kGrayH; ++p) {
    expectNormalised(grayC4[4 * p], gray[p], mean[0], norm[0], "gray_c4 " + std::to_string(p));
    for (int c = 1; c < 4; ++c) EXPECT_EQ(grayC4[4 * p + c], 0.0f) << p << " lane " << c;
  }
  EXPECT_TRUE(net->dropSession(s));
}

INSTANTIATE_TEST_SUITE_P(Forms, ImageProcessNets,
                         ::testing::Combine(::testing::Values(1), ::testing::ValuesIn(test::kernelFormsToRun())),
                         formsName);

// ---- reductions and arg-max ------------------------------------------------

// The maximum (minimum) of the values that are not NaN; NaN when all are.
float foldSkippingNaN(const float* v, int n, bool max) {
  float best = std::nanf("");
  for (int i = 0; i < n; ++i) {
    if (std::isnan(v[i])) continue;
    if (std::isnan(best) || (max ? v[i] > best : v[i] < best)) best = v[i];
  }
  return best;
}

class FoldNets : public ::testing::TestWithParam<FormsParam> {};

TEST_P(FoldNets, ContiguousMaxMinSkipNaNAndTopOneTakesTheLaneOrder) {
  const test::KernelFormsScope forms(std::get<1>(GetParam()));
  constexpr int kRows = 5, kLength = 21;  // two 8-value blocks and 5 more per row
  constexpr int kTopRows = 3, kTopLength = 13;  // three 4-value blocks and 1 more
  NetBuilder b;
  b.input("x", {kRows, kLength}, DataFormat_NCHW, kFloatType);
  b.input("t", {kTopRows, kTopLength}, DataFormat_NCHW, kFloatType);
  for (int op : {4, 5}) {
    ReductionParamsObject p;
    p.operation = int8_t(op);
    p.dims = {1};
    const std::string name = op == 4 ? "max" : "min";
    b.op(OpType_Reduction, name, {"x"}, {name}, std::move(p));
    b.output(name);
  }
  TensorDataObject k;
  k.dims = {1};
  k.dataType = kInt32Type;
  k.int32s = {1};
  b.op(OpType_Const, "k", {}, {"k"}, std::move(k));
  b.op(OpType_TopKV2, "top", {"t", "k"}, {"value", "index"}, TopKV2ParamsObject());
  b.output("value");
  b.output("index");

  std::mt19937 gen(31);
  std::uniform_real_distribution<float> d(-50.0f, 50.0f);
  std::vector<float> x(size_t(kRows) * kLength);
  for (float& v : x) v = d(gen);
  const float nan = std::nanf("");
  x[0] = nan;                              // the first value, which starts the lanes
  x[9] = nan;                              // inside a block
  x[size_t(1) * kLength + 19] = nan;       // in the tail
  x[size_t(2) * kLength + 20] = 99.0f;     // the maximum in the tail
  x[size_t(2) * kLength + 17] = -99.0f;    // the minimum in the tail
  for (int i = 0; i < kLength; ++i) x[size_t(3) * kLength + i] = nan;  // nothing but NaN
  x[size_t(4) * kLength + 4] = x[size_t(4) * kLength + 12] = nan;      // the same lane of both blocks

  // Row 0: distinct values, the maximum in the second block; row 1: the
  // maximum in the tail; row 2: equal maxima in lanes 1 (index 1) and 0
  // (index 4), where lane 0 wins.
  std::vector<float> t = {3, -1, 4, 1.5f, -5, 9, 2, 6, 5, -3, 5.5f, 0.5f, -2,
                          3, -1, 4, 1.5f, -5, 9, 2, 6, 5, -3, 5.5f, 0.5f, 12,
                          0, 5, 0, 0,    5,  0, 0, 0, 0, 0,  0,    0,    0};
  const float wantValue[kTopRows] = {9, 12, 5};
  const int32_t wantIndex[kTopRows] = {5, 12, 4};

  auto [net, s] = test::openSession(b.finish(), std::get<0>(GetParam()));
  ASSERT_TRUE(net && s);
  writeInput(net.get(), s, "x", kFloat32, x);
  writeInput(net.get(), s, "t", kFloat32, t);
  ASSERT_EQ(net->runSession(s), NO_ERROR);
  const std::vector<float> maxima = readOutput<float>(net.get(), s, "max", kFloat32);
  const std::vector<float> minima = readOutput<float>(net.get(), s, "min", kFloat32);
  ASSERT_EQ(maxima.size(), size_t(kRows));
  ASSERT_EQ(minima.size(), size_t(kRows));
  for (int r = 0; r < kRows; ++r) {
    const float* row = x.data() + size_t(r) * kLength;
    const float wantMax = foldSkippingNaN(row, kLength, true), wantMin = foldSkippingNaN(row, kLength, false);
    if (std::isnan(wantMax)) {
      EXPECT_TRUE(std::isnan(maxima[size_t(r)])) << r;
      EXPECT_TRUE(std::isnan(minima[size_t(r)])) << r;
    } else {
      EXPECT_EQ(maxima[size_t(r)], wantMax) << r;
      EXPECT_EQ(minima[size_t(r)], wantMin) << r;
    }
  }
  const std::vector<float> values = readOutput<float>(net.get(), s, "value", kFloat32);
  const std::vector<int32_t> indices = readOutput<int32_t>(net.get(), s, "index", kInt32);
  ASSERT_EQ(values.size(), size_t(kTopRows));
  ASSERT_EQ(indices.size(), size_t(kTopRows));
  for (int r = 0; r < kTopRows; ++r) {
    EXPECT_EQ(values[size_t(r)], wantValue[r]) << r;
    EXPECT_EQ(indices[size_t(r)], wantIndex[r]) << r;
  }
  EXPECT_TRUE(net->dropSession(s));
}

INSTANTIATE_TEST_SUITE_P(Forms, FoldNets,
                         ::testing::Combine(::testing::Values(1, 4), ::testing::ValuesIn(test::kernelFormsToRun())),
                         formsName);

// ---- element-wise maximum ------------------------------------------------

// A planar value of an NC4HW4 tensor of {1, C, H, W}, for the reference.
using Planes = std::vector<float>;

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

class MaximumNets : public ::testing::TestWithParam<FormsParam> {};

// BinaryOp and Eltwise maxima over channel-packed tensors (six channels, so
// the packed blocks carry padding lanes), a single-value operand, and a
// planar one whose 21 values leave a tail after the whole groups of four.
// The reference is the double-precision maximum; where both operands are
// zeros of opposite sign the first one is the answer, the choice of the C4
// maximum kernel (its std::max lane by lane), which the compare-and-select
// of the general binary loop makes the other way.
TEST_P(MaximumNets, ChannelPackedMaximaTakeTheC4KernelAndMatchDoublePrecision) {
  const test::KernelFormsScope forms(std::get<1>(GetParam()));
  constexpr int C = 6, H = 3, W = 5, kPlanar = 21;
  NetBuilder b;
  for (const char* name : {"a", "b", "c"}) b.input(name, {1, C, H, W}, DataFormat_NC4HW4, kFloatType);
  b.input("p", {1, 1, 3, 7}, DataFormat_NCHW, kFloatType);
  b.input("q", {1, 1, 3, 7}, DataFormat_NCHW, kFloatType);
  b.constant("s", {1}, {0.25f});
  b.binary(9, "max_ab", "a", "b", "max_ab");
  b.binary(9, "max_as", "a", "s", "max_as");
  b.binary(9, "max_sa", "s", "a", "max_sa");
  b.binary(9, "max_pq", "p", "q", "max_pq");
  EltwiseParamsObject e;
  e.type = 2;  // maximum
  b.op(OpType_Eltwise, "max_abc", {"a", "b", "c"}, {"max_abc"}, std::move(e));
  for (const char* out : {"max_ab", "max_as", "max_sa", "max_pq", "max_abc"}) b.output(out);

  const size_t n = size_t(C) * H * W;
  std::mt19937 gen(41);
  std::uniform_real_distribution<float> d(-50.0f, 50.0f);
  Planes a(n), bb(n), c(n), p(kPlanar), q(kPlanar);
  for (Planes* v : {&a, &bb, &c, &p, &q})
    for (float& x : *v) x = d(gen);
  // Zeros of opposite sign: inside a packed block, in channel 5 (the last
  // block, beside its padding), and in the planar tail.
  for (size_t i : {size_t(7), size_t(5 * H * W + 2)}) {
    a[i] = -0.0f;
    bb[i] = 0.0f;
    c[i] = 0.0f;
  }
  a[size_t(2 * H * W + 4)] = 0.0f;
  bb[size_t(2 * H * W + 4)] = -0.0f;
  c[size_t(2 * H * W + 4)] = -0.0f;
  p[3] = q[20] = -0.0f;
  q[3] = p[20] = 0.0f;

  auto [net, s] = test::openSession(b.finish(), std::get<0>(GetParam()));
  ASSERT_TRUE(net && s);
  // The operands and the results stay channel-packed: no conversion stands
  // between the maximum and its tensors.
  for (const char* name : {"a", "b", "c"})
    EXPECT_EQ(getTensorDescription(net->sessionInput(s, name))->format, DataFormat_NC4HW4) << name;
  for (const char* name : {"max_ab", "max_abc"})
    EXPECT_EQ(getTensorDescription(net->sessionOutput(s, name))->format, DataFormat_NC4HW4) << name;
  writeInput(net.get(), s, "a", kFloat32, a);
  writeInput(net.get(), s, "b", kFloat32, bb);
  writeInput(net.get(), s, "c", kFloat32, c);
  writeInput(net.get(), s, "p", kFloat32, p);
  writeInput(net.get(), s, "q", kFloat32, q);
  ASSERT_EQ(net->runSession(s), NO_ERROR);

  // max over doubles, the first operand when they compare equal.
  auto maxOf = [](std::initializer_list<float> v) {
    float best = *v.begin();
    for (float x : v)
      if (double(x) > double(best)) best = x;
    return best;
  };
  struct Expected {
    const char* name;
    std::function<float(size_t)> value;
    size_t count;
  };
  const Expected expected[] = {
      {"max_ab", [&](size_t i) { return maxOf({a[i], bb[i]}); }, n},
      {"max_as", [&](size_t i) { return maxOf({a[i], 0.25f}); }, n},
      {"max_sa", [&](size_t i) { return maxOf({0.25f, a[i]}); }, n},
      {"max_pq", [&](size_t i) { return maxOf({p[i], q[i]}); }, size_t(kPlanar)},
      {"max_abc", [&](size_t i) { return maxOf({a[i], bb[i], c[i]}); }, n},
  };
  for (const Expected& x : expected) {
    const std::vector<float> got = readOutput<float>(net.get(), s, x.name, kFloat32);
    ASSERT_EQ(got.size(), x.count) << x.name;
    for (size_t i = 0; i < x.count; ++i)
      EXPECT_TRUE(sameBits(got[i], x.value(i))) << x.name << " at " << i << ": " << got[i] << " for " << x.value(i)
                                                << (got[i] == 0.0f ? (std::signbit(got[i]) ? " (-0)" : " (+0)") : "");
  }
  EXPECT_TRUE(net->dropSession(s));
}

INSTANTIATE_TEST_SUITE_P(Forms, MaximumNets,
                         ::testing::Combine(::testing::Values(1, 4), ::testing::ValuesIn(test::kernelFormsToRun())),
                         formsName);

}  // namespace
}  // namespace hnq
