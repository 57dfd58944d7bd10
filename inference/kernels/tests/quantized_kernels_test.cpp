// The quantised kernels: fixed-point primitives and functions against
// gemmlowp's published fixed-point library, the multiplier against double
// precision, the uint8 logistic and softmax against double-precision
// functions, and the pooling and int8 addition rules on hand-worked values.
#include <gtest/gtest.h>

#include <gemmlowp/fixedpoint/fixedpoint.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "hnq_kernels/core_kernel_table.h"
#include "hnq_kernels/quantized_kernels.h"

namespace hnq {
namespace {

std::vector<int32_t> sampleInts(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<int32_t> v = {0, 1, -1, 2, -2, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                            1 << 30, -(1 << 30), (1 << 30) + 1, -(1 << 30) - 1, 3, -3};
  for (size_t i = 0; i < n; ++i) {
    int32_t x = int32_t(gen());
    // Mix magnitudes: full range, medium and small.
    if (i % 3 == 1) x >>= 12;
    if (i % 3 == 2) x >>= 24;
    v.push_back(x);
  }
  return v;
}

TEST(FixedPoint, MulHighMatchesGemmlowp) {
  const std::vector<int32_t> v = sampleInts(600, 7);
  for (int32_t a : v)
    for (size_t j = 0; j < v.size(); j += 7) {
      const int32_t b = v[j];
      ASSERT_EQ(fixedMulHigh(a, b), gemmlowp::SaturatingRoundingDoublingHighMul(a, b)) << a << " x " << b;
    }
}

TEST(FixedPoint, DivPow2MatchesGemmlowp) {
  for (int32_t x : sampleInts(3000, 11))
    for (int n = 0; n <= 31; ++n) ASSERT_EQ(fixedDivPow2(x, n), gemmlowp::RoundingDivideByPOT(x, n)) << x << " >> " << n;
}

TEST(FixedPoint, ExpOnNegativeValuesMatchesGemmlowp) {
  std::mt19937 gen(3);
  std::vector<int32_t> a = {0, -1, std::numeric_limits<int32_t>::min(), -(1 << 25), -(1 << 27), -(1 << 26) - 1};
  for (int i = 0; i < 4000; ++i) a.push_back(-int32_t(gen() >> 1));
  for (int32_t x : a) {
    using F4 = gemmlowp::FixedPoint<int32_t, 4>;
    using F5 = gemmlowp::FixedPoint<int32_t, 5>;
    ASSERT_EQ(fixedPointExpNegative(x, 4), gemmlowp::exp_on_negative_values(F4::FromRaw(x)).raw()) << x;
    ASSERT_EQ(fixedPointExpNegative(x, 5), gemmlowp::exp_on_negative_values(F5::FromRaw(x)).raw()) << x;
  }
  int32_t four[4] = {0, -(1 << 27), a[10], a[11]}, got[4];
  fixedPointExpNegativeX4(four, got);
  for (int l = 0; l < 4; ++l) EXPECT_EQ(got[l], fixedPointExpNegative(four[l], 4));
  // exp(0) is one, exp(-1) with 4 integer bits is 0.3679 in Q0.31.
  EXPECT_EQ(fixedPointExpNegative(0, 4), std::numeric_limits<int32_t>::max());
  EXPECT_NEAR(fixedPointExpNegative(-(1 << 27), 4) / 2147483648.0, std::exp(-1.0), 1e-6);
}

TEST(FixedPoint, LogisticAndReciprocalMatchGemmlowp) {
  std::mt19937 gen(5);
  std::vector<int32_t> a = {0, 1, -1, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min() + 1};
  for (int i = 0; i < 4000; ++i) a.push_back(int32_t(gen()));
  for (int32_t x : a) {
    using F4 = gemmlowp::FixedPoint<int32_t, 4>;
    ASSERT_EQ(fixedPointLogistic(x), gemmlowp::logistic(F4::FromRaw(x)).raw()) << x;
    const int32_t u = int32_t(uint32_t(x) >> 1);  // [0, 1) in Q0.31
    using F0 = gemmlowp::FixedPoint<int32_t, 0>;
    ASSERT_EQ(reciprocalOfOnePlus(u), gemmlowp::one_over_one_plus_x_for_x_in_0_1(F0::FromRaw(u)).raw()) << u;
  }
  EXPECT_EQ(fixedPointLogistic(0), 1 << 30);
}

TEST(QuantizeMultiplier, WorkedValuesAndDoublePrecision) {
  struct Case {
    double r;
    int32_t multiplier;
    int leftShift, rightShift;
  };
  const Case cases[] = {
      {0.75, 1610612736, 0, 0}, {0.25, 1073741824, 0, -1}, {3.0, 1610612736, 2, 0}, {0.0, 0, 0, 0},
      // Mantissa 1 - 2^-33 rounds to 2^31: 2^30 with the exponent one higher.
      {1.0 - std::ldexp(1.0, -33), 1073741824, 1, 0},
  };
  for (const Case& c : cases) {
    QuantizedOutputStage s;
    makeOutputStage(c.r, &s);
    EXPECT_EQ(s.multiplier, c.multiplier) << c.r;
    EXPECT_EQ(s.leftShift, c.leftShift) << c.r;
    EXPECT_EQ(s.rightShift, c.rightShift) << c.r;
  }
  std::mt19937 gen(9);
  std::uniform_real_distribution<double> mantissa(0.5, 2.0);
  for (int i = 0; i < 2000; ++i) {
    const double r = std::ldexp(mantissa(gen), int(gen() % 40) - 30);
    int32_t q;
    int e;
    quantizeMultiplier(r, &q, &e);
    ASSERT_GE(q, 1 << 30);
    ASSERT_LE(std::fabs(std::ldexp(double(q), e - 31) - r), std::ldexp(r, -31)) << r;
  }
}

TEST(Requantize, HalvingRoundsHalvesUpAndClamps) {
  QuantizedOutputStage s;
  s.multiplier = 1 << 30;
  s.activationMin = 0, s.activationMax = 255;
  s.outputZeroPoint = 100;
  // 3 / 2 = 1.5 rounds to 2; -3 / 2 = -1.5 rounds to -1 (halves toward +inf).
  EXPECT_EQ(requantizeUint8(3, s), 102);
  EXPECT_EQ(requantizeUint8(-3, s), 99);
  s.outputZeroPoint = 0;
  EXPECT_EQ(requantizeUint8(-3, s), 0);
  EXPECT_EQ(requantizeUint8(10000, s), 255);
  // Activation ranges: relu6 on scale 0.1, zero point 0 is [0, 60].
  int32_t lo, hi;
  quantizedActivationRange(3, 0, 0.1f, &lo, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 60);
  quantizedActivationRange(2, 128, 0.05f, &lo, &hi);
  EXPECT_EQ(lo, 108);
  EXPECT_EQ(hi, 148);
}

// Logistic parameters as the execution derives them from the input scale.
void logisticParams(double scale, int32_t* multiplier, int32_t* shift, int32_t* radius) {
  int e;
  quantizeMultiplier(scale * double(1 << 27), multiplier, &e);
  *shift = e;
  *radius = int32_t(std::floor(15.0 * double(1 << 27) / std::ldexp(1.0, e)));
}

TEST(LogisticUint8, WithinOneStepOfDoublePrecision) {
  for (const double scale : {0.5 / 16, 0.1, 0.02, 0.35}) {
    for (const int32_t zero : {0, 100, 128, 255}) {
      int32_t m, shift, radius;
      logisticParams(scale, &m, &shift, &radius);
      std::vector<uint8_t> in(256), out(256);
      for (int i = 0; i < 256; ++i) in[size_t(i)] = uint8_t(i);
      logisticUint8(in.data(), in.size(), zero, radius, m, shift, out.data());
      for (int i = 0; i < 256; ++i) {
        const double want = std::min(255.0, 256.0 / (1.0 + std::exp(-scale * double(i - zero))));
        ASSERT_NEAR(double(out[size_t(i)]), want, 1.0) << "scale " << scale << " zero " << zero << " input " << i;
      }
      EXPECT_EQ(out[size_t(zero)], 128);
    }
  }
}

TEST(LogisticUint8, RadiusBoundsAreInclusive) {
  // A multiplier of 2^30 with shift 0 and radius 3: d = 3 is computed, 4
  // saturates, -4 gives 0.
  const uint8_t in[] = {10, 13, 14, 6, 7};
  uint8_t out[5];
  logisticUint8(in, 5, 10, 3, 1 << 30, 0, out);
  EXPECT_EQ(out[0], 128);
  EXPECT_LT(out[1], 255);  // computed: tiny positive centred value
  EXPECT_EQ(out[2], 255);
  EXPECT_EQ(out[3], 0);
  EXPECT_GT(out[4], 0);
}

TEST(SoftmaxUint8, WithinOneStepOfDoublePrecision) {
  std::mt19937 gen(13);
  for (const double inputScale : {0.1, 0.05, 0.3}) {
    for (const float beta : {1.0f, 0.5f}) {
      const double x = std::min(double(beta) * (double(1 << 26) * inputScale), 2147483647.0);
      int32_t m;
      int e;
      quantizeMultiplier(x, &m, &e);
      const int32_t diffMin = -int32_t(std::floor(31.0 * double(1 << 26) / std::ldexp(1.0, e)));
      const size_t rows = 3, depth = 19;
      std::vector<uint8_t> in(rows * depth), out(rows * depth);
      for (auto& v : in) v = uint8_t(gen());
      softmaxUint8(in.data(), rows, depth, m, e, diffMin, out.data());
      for (size_t r = 0; r < rows; ++r) {
        double maxv = 0, sum = 0;
        for (size_t i = 0; i < depth; ++i) maxv = std::max(maxv, double(in[r * depth + i]));
        for (size_t i = 0; i < depth; ++i) sum += std::exp(beta * inputScale * (in[r * depth + i] - maxv));
        for (size_t i = 0; i < depth; ++i) {
          const double p = std::exp(beta * inputScale * (in[r * depth + i] - maxv)) / sum;
          ASSERT_NEAR(double(out[r * depth + i]), std::min(255.0, 256.0 * p), 1.0)
              << "scale " << inputScale << " beta " << beta << " row " << r << " [" << i << "]";
        }
      }
    }
  }
  // A row of equal values gives equal outputs.
  std::vector<uint8_t> flat(8, 77), out(8);
  int32_t m;
  int e;
  quantizeMultiplier(double(1 << 26) * 0.1, &m, &e);
  softmaxUint8(flat.data(), 1, 8, m, e, -int32_t(std::floor(31.0 * double(1 << 26) / std::ldexp(1.0, e))), out.data());
  for (uint8_t v : out) EXPECT_EQ(v, out[0]);
  EXPECT_NEAR(out[0], 32, 1);
}

TEST(AveragePoolUint8C4, RoundsClipsAndClamps) {
  // One 2x2 plane, lanes 0..3 hold different values.
  const int32_t dims[4] = {1, 2, 2, 4};
  const uint8_t src[16] = {1, 3, 250, 0, 2, 3, 250, 0, 2, 3, 250, 0, 0, 3, 250, 0};
  const int32_t outDims[4] = {1, 1, 1, 4};
  uint8_t dst[4];
  averagePoolUint8C4(src, dims, 2, 2, 0, 0, 2, 2, 0, 255, dst, outDims);
  EXPECT_EQ(dst[0], 1);  // (5 + 2) / 4
  EXPECT_EQ(dst[1], 3);
  EXPECT_EQ(dst[2], 250);
  averagePoolUint8C4(src, dims, 2, 2, 0, 0, 2, 2, 10, 200, dst, outDims);
  EXPECT_EQ(dst[0], 10);
  EXPECT_EQ(dst[2], 200);
  // A 3x3 window at the top-left corner with padding 1 covers the 2x2 input:
  // the count is 4, not 9.
  averagePoolUint8C4(src, dims, 2, 2, 1, 1, 3, 3, 0, 255, dst, outDims);
  EXPECT_EQ(dst[0], 1);
  EXPECT_EQ(dst[1], 3);
  // A 1x2 window at the border: (1 + 2 + 1) / 2 = 2.
  const int32_t outRow[4] = {1, 1, 1, 4};
  averagePoolUint8C4(src, dims, 1, 1, 0, 0, 2, 1, 0, 255, dst, outRow);
  EXPECT_EQ(dst[0], 2);
}

TEST(Int8Kernels, AddTruncatesAndPoolRoundsAwayFromZero) {
  const int8_t a[8] = {100, 19, -19, 10, 0, 0, 0, 0};
  const int8_t b[8] = {100, 0, 0, 0, 0, 0, 0, 0};
  const float one[4] = {1, 1, 1, 1}, tenth[4] = {1, 0.1f, 0.1f, -0.27f};
  int8_t d[8];
  eltwiseInt8AddC4(d, a, b, one, one, tenth, 2);
  EXPECT_EQ(d[0], 127);  // 200 saturates
  EXPECT_EQ(d[1], 1);    // 1.9 truncates
  EXPECT_EQ(d[2], -1);   // -1.9 truncates
  EXPECT_EQ(d[3], -2);   // -2.7 truncates toward zero

  // 3x3 average at a corner without padding covers 4 values.
  Int8PoolGeometry g{2, 2, 1, 1, 2, 3, 3, 1, 1, 0, 0};
  const int8_t src[8] = {1, -1, 2, -2, 2, -2, 2, -2};
  int8_t out[2];
  averagePoolInt8NHWC(src, out, g);
  EXPECT_EQ(out[0], 2);   // (7 + 2) / 4
  EXPECT_EQ(out[1], -2);  // (-7 - 2) / 4
  maxPoolInt8NHWC(src, out, g);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], -1);
}

TEST(DepthwiseUint8, PixelOrderDiffersFromLineOnlyWithALeftShift) {
  // A 1x1 tap on one pixel; acc = 3 x 5 + 1 = 16.
  QuantizedDepthwiseParams p{};
  p.kernelX = p.kernelY = 1;
  p.weightRowStep = 4, p.dilateXStep = 4, p.dilateYStep = 4, p.sourcePixelStep = 4;
  p.stage.multiplier = 1 << 30;  // one half
  p.stage.leftShift = 0;
  p.stage.activationMax = 255;
  const int16_t src[4] = {3, 3, 3, 3}, w[4] = {5, 5, 5, 5};
  const int32_t bias[4] = {1, 1, 1, 1};
  uint8_t line[4], pixel[4];
  quantizedDepthwiseLine(line, src, w, 1, &p, bias);
  quantizedDepthwisePixel(pixel, src, w, 1, 1, &p, bias);
  EXPECT_EQ(line[0], 8);
  EXPECT_EQ(pixel[0], 8);
  // With multiplier 0.75 and a left shift of 1: shift first gives
  // round(32 x 0.75) = 24; multiply first gives round(16 x 0.75) x 2 = 24,
  // but for acc 15: 22.5 -> 23 against round(11.25) x 2 = 22.
  p.stage.multiplier = 1610612736;
  p.stage.leftShift = 1;
  const int32_t bias15[4] = {0, 0, 0, 0};
  const int16_t s5[4] = {3, 3, 3, 3};
  quantizedDepthwiseLine(line, s5, w, 1, &p, bias15);
  quantizedDepthwisePixel(pixel, s5, w, 1, 1, &p, bias15);
  EXPECT_EQ(line[0], 23);
  EXPECT_EQ(pixel[0], 22);
  int16_t wide[8];
  const uint8_t bytes[8] = {0, 255, 7, 9, 1, 2, 3, 4};
  widenUint8MinusZero(wide, bytes, 255, 2, 1, 0, 0);
  EXPECT_EQ(wide[0], -255);
  EXPECT_EQ(wide[1], 0);
}

// Whole windows: every tap of a 3 x 2 window (dilation 2 across) counts.
// Multiplier one half after a left shift of one passes the sum through, so
// each byte of the line is the sum plus the zero point 128, against sums
// written out (the pixel halves first, then doubles).
TEST(DepthwiseUint8, EveryTapOfTheWindowCounts) {
  QuantizedDepthwiseParams p{};
  p.kernelX = 3;
  p.kernelY = 2;
  p.weightRowStep = 12;
  p.dilateXStep = 8;    // two pixels across
  p.dilateYStep = 4 * 9;  // rows of 9 pixels
  p.sourcePixelStep = 4;
  p.stage.multiplier = 1 << 30;
  p.stage.leftShift = 1;
  p.stage.outputZeroPoint = 128;
  p.stage.activationMax = 255;
  int16_t src[4 * 9 * 2], w[24];
  for (int i = 0; i < 72; ++i) src[i] = int16_t(i % 7 - 3);
  for (int i = 0; i < 24; ++i) w[i] = int16_t(i % 5 - 2);
  const int32_t bias[4] = {1, -2, 3, 0};
  const size_t width = 3;
  uint8_t line[12], pixel[4];
  quantizedDepthwiseLine(line, src, w, width, &p, bias);
  quantizedDepthwisePixel(pixel, src + 4, w, 3, 2, &p, bias);
  for (size_t x = 0; x < width; ++x)
    for (int l = 0; l < 4; ++l) {
      int64_t sum = bias[l];
      for (int ky = 0; ky < 2; ++ky)
        for (int kx = 0; kx < 3; ++kx) sum += int64_t(src[x * 4 + size_t(ky) * 36 + size_t(kx) * 8 + size_t(l)]) * w[ky * 12 + kx * 4 + l];
      EXPECT_EQ(line[x * 4 + size_t(l)], sum + 128) << x << "," << l;
      if (x == 1) {
        // The pixel multiplies first: the halved sum, halves rounded up, doubled.
        const int64_t halved = sum >= -1 ? (sum + 1) / 2 : -((-sum) / 2);
        EXPECT_EQ(pixel[l], 2 * halved + 128) << l;
      }
    }
}

// ---- Cubic line kernels ----

// Keys' cubic convolution kernel for parameter a, in double precision:
// (a + 2)|x|^3 - (a + 3)|x|^2 + 1 inside 1, a|x|^3 - 5a|x|^2 + 8a|x| - 4a
// from 1 to 2, 0 beyond.
double keysKernel(double x, double a) {
  x = std::fabs(x);
  if (x <= 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return ((a * x - 5.0 * a) * x + 8.0 * a) * x - 4.0 * a;
  return 0.0;
}

// Taps at distances 1 + t, t, 1 - t and 2 - t from the sampled position.
double cubicReference(const double p[4], double t) {
  const double a = -0.75;
  return p[0] * keysKernel(1.0 + t, a) + p[1] * keysKernel(t, a) + p[2] * keysKernel(1.0 - t, a) +
         p[3] * keysKernel(2.0 - t, a);
}

// Unit pixels: lane k of the result is then weight k alone.
const float kUnit[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};

TEST(CubicKernels, WeightsFollowKeysKernel) {
  for (int i = 0; i <= 64; ++i) {
    const float t = float(i) / 64.0f;
    const FloatC4 w = cubicCombineC4(kUnit[0], kUnit[1], kUnit[2], kUnit[3], t);
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) {
      const double dist[4] = {1.0 + t, t, 1.0 - t, 2.0 - t};
      EXPECT_NEAR(w.v[k], keysKernel(dist[k], -0.75), 2e-6) << "t " << t << " tap " << k;
      sum += w.v[k];
    }
    EXPECT_NEAR(sum, 1.0, 2e-6) << "t " << t;
  }
}

TEST(CubicKernels, HandWorkedFractions) {
  const float p0[4] = {1, -2, 10, 0}, p1[4] = {3, 5, -7, 0.25f}, p2[4] = {8, 6, 2, 1000}, p3[4] = {-4, 1, 9, 3};
  // t = 0 reproduces the second pixel exactly.
  FloatC4 r = cubicCombineC4(p0, p1, p2, p3, 0.0f);
  for (int l = 0; l < 4; ++l) EXPECT_EQ(r.v[l], p1[l]);
  // t = 0.5: weights -3/32, 19/32, 19/32, -3/32, all exact in float.
  r = cubicCombineC4(kUnit[0], kUnit[1], kUnit[2], kUnit[3], 0.5f);
  EXPECT_EQ(r.v[0], -0.09375f);
  EXPECT_EQ(r.v[1], 0.59375f);
  EXPECT_EQ(r.v[2], 0.59375f);
  EXPECT_EQ(r.v[3], -0.09375f);
  // The negative outer lobe is not clamped: 1, 0, 0, 0 at t = 0.5 gives
  // -3/32 in every lane.
  const float one[4] = {1, 1, 1, 1}, zero[4] = {0, 0, 0, 0};
  r = cubicCombineC4(one, zero, zero, zero, 0.5f);
  for (int l = 0; l < 4; ++l) EXPECT_EQ(r.v[l], -0.09375f);
}

TEST(CubicKernels, ResampleRowAgainstReference) {
  // A row of 6 source pixels, 9 output pixels with edge-clamped indices.
  const int sourceWidth = 6, count = 9;
  std::vector<float> source(4 * sourceWidth);
  for (int i = 0; i < 4 * sourceWidth; ++i) source[size_t(i)] = float((i * 37) % 23) - 7.5f;
  std::vector<int32_t> index(4 * count);
  std::vector<float> fraction(count);
  for (int x = 0; x < count; ++x) {
    const double position = (x + 0.5) * sourceWidth / count - 0.5;
    const int base = int(std::floor(position));
    fraction[size_t(x)] = float(position - base);
    for (int k = 0; k < 4; ++k) index[size_t(4 * x + k)] = std::clamp(base - 1 + k, 0, sourceWidth - 1);
  }
  const float sentinel = 12345.0f;
  std::vector<float> dst(4 * (count + 1), sentinel);
  cubicResampleRowC4(source.data(), dst.data(), index.data(), fraction.data(), size_t(count));
  for (int x = 0; x < count; ++x)
    for (int l = 0; l < 4; ++l) {
      double p[4];
      for (int k = 0; k < 4; ++k) p[k] = source[size_t(4 * index[size_t(4 * x + k)] + l)];
      EXPECT_NEAR(dst[size_t(4 * x + l)], cubicReference(p, fraction[size_t(x)]), 1e-4) << x << " lane " << l;
    }
  for (int l = 0; l < 4; ++l) EXPECT_EQ(dst[size_t(4 * count + l)], sentinel);
  // A count of 0 writes nothing.
  std::vector<float> untouched(8, sentinel);
  cubicResampleRowC4(source.data(), untouched.data(), index.data(), fraction.data(), 0);
  for (float v : untouched) EXPECT_EQ(v, sentinel);
}

TEST(CubicKernels, BlendLinesAgainstReference) {
  for (size_t count : {size_t(1), size_t(5), size_t(7)}) {
    std::vector<float> lines[4];
    for (int k = 0; k < 4; ++k) {
      lines[k].resize(4 * count);
      for (size_t i = 0; i < 4 * count; ++i) lines[k][i] = float((int(i) * 13 + k * 29) % 31) * 0.5f - 6.0f;
    }
    const float sentinel = -999.0f;
    for (float t : {0.0f, 0.25f, 0.6f, 0.9921875f}) {
      std::vector<float> dst(4 * count + 4, sentinel);
      cubicBlendLinesC4(dst.data(), lines[0].data(), lines[1].data(), lines[2].data(), lines[3].data(), &t, count);
      for (size_t i = 0; i < 4 * count; ++i) {
        const double p[4] = {lines[0][i], lines[1][i], lines[2][i], lines[3][i]};
        EXPECT_NEAR(dst[i], cubicReference(p, t), 1e-4) << "count " << count << " t " << t << " at " << i;
      }
      for (size_t i = 4 * count; i < dst.size(); ++i) EXPECT_EQ(dst[i], sentinel);
    }
  }
  float untouched[4] = {1, 2, 3, 4};
  const float t = 0.5f;
  cubicBlendLinesC4(untouched, kUnit[0], kUnit[1], kUnit[2], kUnit[3], &t, 0);
  EXPECT_EQ(untouched[0], 1.0f);
  EXPECT_EQ(untouched[3], 4.0f);
}

// ---- Int8 ReLU ----

TEST(Int8Relu, ClampAtZeroTable) {
  // Extremes and neighbours of zero, over lengths that are and are not
  // multiples of the 16-, 8- and 4-byte steps.
  const int8_t pattern[] = {-128, 0, 127, -1, 1, 5, -127, 126};
  for (size_t n : {size_t(0), size_t(4), size_t(12), size_t(16), size_t(20), size_t(28), size_t(33)}) {
    std::vector<int8_t> src(n), dst(n + 3, int8_t(77));
    for (size_t i = 0; i < n; ++i) src[i] = pattern[i % 8];
    clampInt8AtZero(dst.data(), src.data(), n);
    for (size_t i = 0; i < n; ++i) {
      const int expected = src[i] < 0 ? 0 : src[i];
      EXPECT_EQ(int(dst[i]), expected) << "n " << n << " at " << i;
    }
    for (size_t i = n; i < n + 3; ++i) EXPECT_EQ(dst[i], int8_t(77)) << "n " << n << " wrote past the end";
  }
  // Hand-worked: -1, 0, 5 become 0, 0, 5; the extremes -128 and 127 become 0
  // and 127.
  const int8_t in[12] = {-1, 0, 5, -128, 127, -1, 0, 5, -128, 127, 0, 0};
  const int8_t out[12] = {0, 0, 5, 0, 127, 0, 0, 5, 0, 127, 0, 0};
  int8_t got[12];
  clampInt8AtZero(got, in, 12);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(got[i], out[i]) << i;
  // In place.
  int8_t buffer[4] = {-128, 127, -2, 3};
  clampInt8AtZero(buffer, buffer, 4);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], 127);
  EXPECT_EQ(buffer[2], 0);
  EXPECT_EQ(buffer[3], 3);
}

}  // namespace
}  // namespace hnq
