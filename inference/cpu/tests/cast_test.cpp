#include "hnq_cpu/cast.h"

#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <cmath>
#include <memory>
#include <string>

#include "hnq_kernels/core_kernel_table.h"

namespace hnq {
namespace {

// The per-element rule, written out independently.
int8_t quantRef(float x, float scale, float zero, float mn, float mx) {
  const float inv = scale == 0.0f ? 0.0f : 1.0f / scale;
  const float product = x * inv;
  double v = std::round(double(product + float(int(zero))));
  v = std::fmin(127.0, std::fmax(-128.0, v));
  int q = int(v);
  q = std::max(int(mn), std::min(int(mx), q));
  return int8_t(q);
}

struct CastCase {
  int count;
  QuantInfo q;
};

class CastTest : public ::testing::TestWithParam<CastCase> {};

TEST_P(CastTest, FloatToInt8AndBack) {
  initCoreKernelTable();
  const CastCase& c = GetParam();
  std::vector<float> x(c.count);
  for (int i = 0; i < c.count; ++i) x[i] = float(i) * 1.25f - 3.5f + (i % 3) * 0.5f;  // includes halves
  std::unique_ptr<Tensor> f(Tensor::createHost({c.count}, kFloat32, x.data()));
  getTensorDescription(f.get())->quant = std::make_shared<QuantInfo>(c.q);
  std::vector<int8_t> q(c.count + 4, 99);
  std::unique_ptr<Tensor> i8(Tensor::createHost({c.count}, kInt8, q.data()));
  ASSERT_EQ(CPUCast::castWithQuantInfo(f.get(), i8.get(), nullptr, 1), 0);
  for (int i = 0; i < c.count; ++i) EXPECT_EQ(q[i], quantRef(x[i], c.q.scale, c.q.zero, c.q.min, c.q.max)) << i;
  for (int i = c.count; i < c.count + 4; ++i) EXPECT_EQ(q[i], 99);  // the staged tail writes only its rest
  getTensorDescription(i8.get())->quant = std::make_shared<QuantInfo>(c.q);
  std::vector<float> back(c.count + 4, -9.0f);
  std::unique_ptr<Tensor> fb(Tensor::createHost({c.count}, kFloat32, back.data()));
  ASSERT_EQ(CPUCast::castWithQuantInfo(i8.get(), fb.get(), nullptr, 0), 0);
  for (int i = 0; i < c.count; ++i) EXPECT_EQ(back[i], (float(q[i]) - float(int(c.q.zero))) * c.q.scale);
  for (int i = c.count; i < c.count + 4; ++i) EXPECT_EQ(back[i], -9.0f);
}

INSTANTIATE_TEST_SUITE_P(Cases, CastTest,
                         ::testing::Values(CastCase{7, {0.5f, 0, -128, 127}}, CastCase{8, {0.25f, 3, -20, 40}},
                                           CastCase{3, {0.1f, -2, -128, 127}},
                                           CastCase{5, {0.0f, 7, -128, 127}}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(CastTest, ZeroScaleGivesTheClampedZeroPoint) {
  initCoreKernelTable();
  float x[5] = {1, -100, 3, 1000, 0};
  int8_t q[5];
  ASSERT_EQ(castFloatInt8(x, q, 1, 5, nullptr, 0.0f, 50.0f, -10, 20), 0);
  for (int8_t v : q) EXPECT_EQ(v, 20);
}

// The record comes from the model. A zero point that is no int8 value (255
// used to wrap to -1; NaN and huge values were undefined) is refused with
// the destination untouched; clamp bounds beyond the int8 range, or NaN,
// bound nothing beyond the int8 saturation.
TEST(CastTest, RecordsOutsideTheInt8RangeAreRefusedOrClamped) {
  initCoreKernelTable();
  const float nan = std::nanf("");
  float x[5] = {1, -100, 3, 1000, -1000};
  for (const float zero : {255.0f, 128.0f, -129.0f, nan, 1e10f, -1e10f}) {
    SCOPED_TRACE(zero);
    int8_t q[5] = {5, 5, 5, 5, 5};
    orvia::platform::log_clear();
    EXPECT_EQ(castFloatInt8(x, q, 1, 5, nullptr, 1.0f, zero, -128, 127), 5);
    EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "is not an int8 value"));
    for (int8_t v : q) EXPECT_EQ(v, 5);
    float back[5] = {7, 7, 7, 7, 7};
    EXPECT_EQ(castFloatInt8(q, back, 0, 5, nullptr, 1.0f, zero, -128, 127), 5);
    for (float v : back) EXPECT_EQ(v, 7.0f);
  }
  // Bounds: {NaN, NaN} and {-1e10, 1e10} clamp as {-128, 127}; 300 as 127.
  struct Bounds {
    float min, max;
  };
  for (const Bounds& b : {Bounds{nan, nan}, Bounds{-1e10f, 1e10f}, Bounds{-300.0f, 300.0f}}) {
    int8_t q[5];
    ASSERT_EQ(castFloatInt8(x, q, 1, 5, nullptr, 1.0f, 127.0f, b.min, b.max), 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(q[i], quantRef(x[i], 1.0f, 127.0f, -128, 127)) << i;
  }
}

TEST(CastTest, RefusalsLeaveTheDestination) {
  initCoreKernelTable();
  float x[4] = {1, 2, 3, 4};
  int8_t q[4] = {5, 5, 5, 5};
  std::unique_ptr<Tensor> f(Tensor::createHost({4}, kFloat32, x));
  std::unique_ptr<Tensor> i8(Tensor::createHost({4}, kInt8, q));
  orvia::platform::log_clear();
  EXPECT_EQ(CPUCast::castWithQuantInfo(f.get(), i8.get(), nullptr, 1), 5);
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "No quant info for Cast\n"));
  EXPECT_EQ(q[0], 5);
  getTensorDescription(f.get())->quant = std::make_shared<QuantInfo>();
  orvia::platform::log_clear();
  EXPECT_EQ(CPUCast::castWithQuantInfo(f.get(), i8.get(), nullptr, 3), 2);
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "Don't support cast type \n"));
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "Error in CPUCast\n"));
}

// A copy's cast writes element for element into a destination the caller
// typed: int8 codes turned into floats went into a destination of bytes (a
// copy asked for the quantised type), four times past its end. A destination
// of the wrong width or too few elements is refused and left as it was.
TEST(CastTest, DestinationsTooNarrowOrShortAreRefused) {
  initCoreKernelTable();
  int8_t codes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::unique_ptr<Tensor> i8(Tensor::createHost({8}, kInt8, codes));
  getTensorDescription(i8.get())->quant = std::make_shared<QuantInfo>();
  struct Case {
    std::vector<int> shape;
    ElementType type;
    int expected;
  };
  for (const Case& c : {Case{{8}, kFloat32, 0}, Case{{8}, kInt8, 5}, Case{{7}, kFloat32, 5}, Case{{2, 4}, kFloat32, 0}}) {
    std::vector<float> out(8, -9.0f);
    std::unique_ptr<Tensor> dst(Tensor::createHost(c.shape, c.type, out.data()));
    EXPECT_EQ(CPUCast::castWithQuantInfo(i8.get(), dst.get(), nullptr, 0), c.expected) << c.shape.size();
    if (c.expected != 0) {
      EXPECT_EQ(out, std::vector<float>(8, -9.0f));
    }
  }
  // A float source quantised into a destination of floats is refused too.
  float x[8] = {};
  std::unique_ptr<Tensor> f(Tensor::createHost({8}, kFloat32, x));
  getTensorDescription(f.get())->quant = std::make_shared<QuantInfo>();
  std::vector<float> wide(8, -9.0f);
  std::unique_ptr<Tensor> dst(Tensor::createHost({8}, kFloat32, wide.data()));
  EXPECT_EQ(CPUCast::castWithQuantInfo(f.get(), dst.get(), nullptr, 1), 5);
}

}  // namespace
}  // namespace hnq
