#include "ambisonic_rotator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "vivid_renderer/spherical_harmonics.h"

namespace {

using avs3renderer::AmbisonicRotator;
using avs3renderer::WorldRotation;

constexpr double kPi = 3.14159265358979323846;

// SN3D coefficients of a direction given in the renderer's frame (+x left,
// +y up, +z front): the ambisonic X, Y, Z are front, left, up.
std::vector<float> encode(int order, const Eigen::Vector3f& d) {
  std::vector<float> c(static_cast<size_t>((order + 1) * (order + 1)));
  avs3renderer::RealSphericalHarmonics(order, d.z(), d.x(), d.y(), c.data());
  return c;
}

std::vector<float> planarConstant(const std::vector<float>& coefficients, size_t frames) {
  std::vector<float> s(coefficients.size() * frames);
  for (size_t c = 0; c < coefficients.size(); ++c) {
    for (size_t i = 0; i < frames; ++i) s[c * frames + i] = coefficients[c];
  }
  return s;
}

TEST(AmbisonicRotatorTest, NearTheIdentityTheSignalPassesUntouched) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const size_t frames = 50, channels = 16;
  std::vector<float> in(channels * frames);
  for (float& v : in) v = u(rng);
  AmbisonicRotator fresh(3);
  std::vector<float> out(in.size());
  fresh.Process(in.data(), channels, frames, out.data());
  EXPECT_EQ(out, in);

  AmbisonicRotator halfDegree(3);
  halfDegree.SetYawPitchRoll(0.5f, 0.0f, 0.0f);
  halfDegree.Process(in.data(), channels, frames, out.data());
  EXPECT_EQ(out, in);
}

TEST(AmbisonicRotatorTest, YawOfNinetyDegreesTurnsTheFrontToTheLeft) {
  AmbisonicRotator rot(1);
  rot.SetYawPitchRoll(90.0f, 0.0f, 0.0f);
  const size_t frames = 100;
  std::vector<float> s = planarConstant({1, 0, 0, 1}, frames);
  rot.Process(s.data(), 4, frames, s.data());  // in place
  // The glide: chunks start at 0, 32, 64 and 96 with t = 0.32, 0.64, 0.96, 1;
  // a yaw by 90 t degrees moves the front's weight into channel 1 as sin.
  const double t[] = {0.32, 0.64, 0.96, 1.0};
  for (int k = 0; k < 4; ++k) {
    const size_t i = static_cast<size_t>(32 * k);
    EXPECT_NEAR(s[1 * frames + i], std::sin(t[k] * kPi / 2), 1e-5) << "chunk " << k;
    EXPECT_NEAR(s[3 * frames + i], std::cos(t[k] * kPi / 2), 1e-5) << "chunk " << k;
    EXPECT_NEAR(s[2 * frames + i], 0.0, 1e-6);
    EXPECT_EQ(s[0 * frames + i], 1.0f);
  }
  EXPECT_NEAR(rot.current_rotation.AngularDifferenceRad(WorldRotation()), kPi / 2, 1e-5);
}

// Rotating an encoded direction equals encoding the rotated direction, at every
// order, once the glide of the first block is over; the band matrices stay
// orthogonal.
TEST(AmbisonicRotatorTest, RotationCommutesWithEncoding) {
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  for (int order = 1; order <= 7; ++order) {
    const size_t channels = static_cast<size_t>((order + 1) * (order + 1)), frames = 40;
    for (int trial = 0; trial < 4; ++trial) {
      const Eigen::Quaternionf q = Eigen::Quaternionf(g(rng), g(rng), g(rng), g(rng)).normalized();
      const Eigen::Matrix3f R = q.toRotationMatrix();
      const Eigen::Vector3f d = Eigen::Vector3f(g(rng), g(rng), g(rng)).normalized();
      AmbisonicRotator rot(order);
      rot.SetRotationMatrix(R);
      std::vector<float> in = planarConstant(encode(order, d), frames), out(in.size());
      rot.Process(in.data(), channels, frames, out.data());  // the glide
      rot.Process(in.data(), channels, frames, out.data());  // settled
      const std::vector<float> want = encode(order, R * d);
      for (size_t c = 0; c < channels; ++c) {
        ASSERT_NEAR(out[c * frames + 17], want[c], 2e-4) << "order " << order << " channel " << c;
      }
      for (int l = 1; l <= order; ++l) {
        const Eigen::MatrixXf& b = rot.band_matrices[static_cast<size_t>(l)];
        EXPECT_TRUE((b * b.transpose()).isIdentity(1e-4f)) << "band " << l;
      }
    }
  }
}

TEST(AmbisonicRotatorTest, SmallChangesGatherUntilTheyPassADegree) {
  AmbisonicRotator rot(1);
  rot.SetYawPitchRoll(30.0f, 0.0f, 0.0f);
  const size_t frames = 64;
  std::vector<float> s = planarConstant({1, 0, 0, 1}, frames), out(s.size());
  rot.Process(s.data(), 4, frames, out.data());
  rot.SetYawPitchRoll(30.6f, 0.0f, 0.0f);  // 0.6 degrees on: the matrix stays
  rot.Process(s.data(), 4, frames, out.data());
  EXPECT_NEAR(out[1 * frames + 10], std::sin(30.0 * kPi / 180), 1e-5);
  rot.SetYawPitchRoll(31.2f, 0.0f, 0.0f);  // now 1.2 degrees from where it stands
  rot.Process(s.data(), 4, frames, out.data());
  EXPECT_NEAR(out[1 * frames + 63], std::sin(31.2 * kPi / 180), 1e-5);
}

TEST(AmbisonicRotatorTest, AngularDifference) {
  const WorldRotation identity;
  const WorldRotation q(Eigen::Quaternionf(Eigen::AngleAxisf(0.8f, Eigen::Vector3f(1, 2, 3).normalized())));
  const WorldRotation minusQ(Eigen::Quaternionf(-q.w(), -q.x(), -q.y(), -q.z()));
  EXPECT_NEAR(identity.AngularDifferenceRad(q), 0.8f, 1e-6);
  EXPECT_NEAR(q.AngularDifferenceRad(minusQ), 0.0f, 1e-6);  // q and -q: one rotation
  EXPECT_EQ(q.AngularDifferenceRad(q), 0.0f);
  const WorldRotation zero(Eigen::Quaternionf(0, 0, 0, 0));
  EXPECT_EQ(zero.AngularDifferenceRad(q), 0.0f);  // the zero quaternion's inverse is zero
}

}  // namespace
