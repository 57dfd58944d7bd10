#include "ambisonic_encoder.h"

#include <gtest/gtest.h>
#include <spatialaudio/Ambisonics.h>

#include <cmath>
#include <vector>

#include "sh_reference.h"

namespace {

using avs3renderer::AmbisonicEncoder;
using avs3renderer::RampProcessor;

// One block of a constant 1 encoded into a zeroed planar mix.
std::vector<float> encodeOnes(AmbisonicEncoder& enc, int channels, int frames,
                              const Eigen::Vector3f& direction, float gain = 1.0f) {
  std::vector<float> in(static_cast<size_t>(frames), 1.0f);
  std::vector<float> out(static_cast<size_t>(channels * frames), 0.0f);
  enc.Process(in.data(), out.data(), channels, frames, direction, gain);
  return out;
}

TEST(AmbisonicEncoderTest, FirstBlockTakesTheCoefficientsAtOnceWithDistanceAttenuation) {
  // Renderer frame: +x left, +y up, +z front.
  struct Case {
    Eigen::Vector3f direction;
    float gain;
    std::vector<float> want;  // order 1
  };
  const Case cases[] = {
      {{0, 0, 1}, 1.0f, {1, 0, 0, 1}},          // front
      {{0, 0, 4}, 1.0f, {1, 0, 0, 1}},          // front, 4 away: 1/4
      {{1, 0, 0}, 0.5f, {0.5f, 0.5f, 0, 0}},    // left, half gain
      {{0, 0.5f, 0}, 1.0f, {1, 0, 1, 0}},       // up, inside distance 1: no attenuation
      {{0, 0, 0}, 1.0f, {1, 0, 0, 0}},          // at the listener
  };
  for (const Case& c : cases) {
    AmbisonicEncoder enc(1, 64);
    const std::vector<float> out = encodeOnes(enc, 4, 64, c.direction, c.gain);
    const float attenuation = c.direction.norm() > 1.0f ? 1.0f / c.direction.norm() : 1.0f;
    for (int ch = 0; ch < 4; ++ch) {
      for (int i = 0; i < 64; i += 21) {
        EXPECT_NEAR(out[static_cast<size_t>(ch * 64 + i)], c.want[ch] * attenuation, 1e-6)
            << "channel " << ch << " direction " << c.direction.transpose();
      }
    }
  }
}

TEST(AmbisonicEncoderTest, ACoefficientChangeRampsAtOne2048thPerSample) {
  AmbisonicEncoder enc(1, 1024);
  encodeOnes(enc, 4, 1024, {0, 0, 1});  // front: channel 1 at 0, channel 3 at 1
  std::vector<float> out = encodeOnes(enc, 4, 1024, {1, 0, 0});  // now left
  for (int i = 0; i < 1024; i += 97) {
    EXPECT_NEAR(out[static_cast<size_t>(1 * 1024 + i)], i / 2048.0f, 1e-5) << i;         // rising
    EXPECT_NEAR(out[static_cast<size_t>(3 * 1024 + i)], 1.0f - i / 2048.0f, 1e-5) << i;  // falling
    EXPECT_NEAR(out[static_cast<size_t>(i)], 1.0f, 1e-6);  // channel 0 never moves
  }
  // The ramp goes on across the next block and then holds the target exactly.
  out = encodeOnes(enc, 4, 1024, {1, 0, 0});
  EXPECT_NEAR(out[1 * 1024 + 0], 1024 / 2048.0f, 1e-5);
  EXPECT_NEAR(out[1 * 1024 + 1023], 2047 / 2048.0f, 1e-4);
  out = encodeOnes(enc, 4, 1024, {1, 0, 0});
  EXPECT_NEAR(out[1 * 1024 + 0], 1.0f, 1e-6);
  EXPECT_EQ(out[3 * 1024 + 5], 0.0f);
}

TEST(AmbisonicEncoderTest, PointerPerChannelFormAndFewerOutputChannels) {
  AmbisonicEncoder a(2, 16), b(2, 16);
  std::vector<float> in(16);
  for (int i = 0; i < 16; ++i) in[static_cast<size_t>(i)] = std::sin(0.3f * i);
  const Eigen::Vector3f d(0.3f, -0.4f, 0.8f);
  std::vector<float> planar(9 * 16, 0.0f), split(4 * 16, 0.0f);
  a.Process(in.data(), planar.data(), 9, 16, d, 1.0f);
  float* outs[4];
  for (int c = 0; c < 4; ++c) outs[c] = split.data() + c * 16;
  b.Process(in.data(), outs, 4, 16, d, 1.0f);  // only the first four channels
  for (int i = 0; i < 4 * 16; ++i) EXPECT_EQ(split[static_cast<size_t>(i)], planar[static_cast<size_t>(i)]);
}

TEST(RampProcessorTest, Modes) {
  RampProcessor fixed(avs3renderer::kRampFixedSlope);
  fixed.SetTargetValue(0.25f);
  std::vector<float> v(4096);
  EXPECT_EQ(fixed.GetRampValue(v, 4096), 0);  // the first target is taken at once
  fixed.SetTargetValue(1.0f);
  EXPECT_EQ(fixed.remaining, 1536);
  RampProcessor settled(avs3renderer::kRampFixedSlope);
  settled.SetTargetValue(1.0f);
  settled.SetTargetValue(1.0f + 1.0f / 4096.0f);  // below one step: at once
  EXPECT_EQ(settled.remaining, 0);

  RampProcessor spread(avs3renderer::kRampSpread);
  spread.SetTargetValue(0.5f);
  spread.SetTargetValue(0.5f);
  EXPECT_EQ(spread.GetRampValue(v, 4096), 0);  // equal target: no ramp
  spread.SetTargetValue(-20.0f);
  EXPECT_EQ(spread.remaining, 10240);
  EXPECT_NEAR(spread.step, -20.5f / 10240.0f, 1e-7);
  spread.current = 0.0f;
  spread.SetTargetValue(1.0f);  // step 1/10240 < 0.001: at least 0.001 per sample
  EXPECT_FLOAT_EQ(spread.step, 0.001f);
  EXPECT_EQ(spread.remaining, 999);  // 1 / 0.001 in single precision, truncated
  EXPECT_EQ(spread.GetRampValue(v, 600), 600);
  EXPECT_EQ(spread.GetRampValue(v, 600), 399);
  EXPECT_NEAR(v[398], 0.998f, 1e-4);
}

// libspatialaudio's encoder (azimuth positive to the left, elevation up,
// radians) as an outside reference at the orders it offers.
TEST(AmbisonicEncoderTest, AgreesWithLibspatialaudio) {
  const float directions[][2] = {{0.0f, 0.0f}, {0.7f, 0.2f}, {-2.1f, -0.6f}, {2.9f, 1.1f}};
  for (int order = 1; order <= 3; ++order) {
    const int channels = (order + 1) * (order + 1);
    for (const auto& azel : directions) {
      CAmbisonicEncoder ref;
      ASSERT_TRUE(ref.Configure(static_cast<unsigned>(order), true, 0));
      ref.SetPosition(PolarPoint{azel[0], azel[1], 1.0f});
      ref.Refresh();
      CBFormat bf;
      ASSERT_TRUE(bf.Configure(static_cast<unsigned>(order), true, 8));
      std::vector<float> ones(8, 1.0f);
      ref.Process(ones.data(), 8, &bf);

      AmbisonicEncoder enc(order, 8);
      const float az = azel[0], el = azel[1];
      // Renderer frame: left = sin(az) cos(el), up = sin(el), front = cos(az) cos(el).
      const Eigen::Vector3f d(std::sin(az) * std::cos(el), std::sin(el), std::cos(az) * std::cos(el));
      const std::vector<float> out = encodeOnes(enc, channels, 8, d);
      for (int c = 0; c < channels; ++c) {
        std::vector<float> want(8);
        bf.ExtractStream(want.data(), static_cast<unsigned>(c), 8);
        EXPECT_NEAR(out[static_cast<size_t>(c * 8)], want[0], 1e-5)
            << "order " << order << " channel " << c << " az " << az << " el " << el;
      }
    }
  }
}

}  // namespace
