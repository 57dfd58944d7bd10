/*
 * Compares the renderer's single-precision spherical harmonic polynomials with the
 * double-precision Legendre reference in sn3d. Random unit directions cover orders 0 to 7 of the
 * SN3D entry, one fixed direction covers the orthonormal family to degree 8, and a few axis
 * directions and the zero vector have values written out by hand. Channels run by degree n and
 * then m from -n to n, so channel n * n + n + m holds one function.
 */
#include "vivid_renderer/spherical_harmonics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "sh_reference.h"

namespace {

using avs3renderer::RealSphericalHarmonics;

TEST(SphericalHarmonicsTest, MatchesAssociatedLegendreAtEveryOrder) {
  // The fixed seed repeats the same directions on each run. Three Gaussian components, once
  // normalised, spread evenly over the sphere.
  std::mt19937 rng(7);
  std::normal_distribution<double> gauss;
  for (int order = 0; order <= 7; ++order) {
    for (int trial = 0; trial < 200; ++trial) {
      double v[3] = {gauss(rng), gauss(rng), gauss(rng)};
      const double r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      for (double& c : v) c /= r;
      // Order 7 needs (7 + 1)^2 = 64 channels; lower orders use the front of the array.
      float got[64];
      RealSphericalHarmonics(order, static_cast<float>(v[0]), static_cast<float>(v[1]),
                             static_cast<float>(v[2]), got);
      const std::vector<double> want = vivid_test::sn3d(order, v[0], v[1], v[2]);
      for (size_t c = 0; c < want.size(); ++c) {
        ASSERT_NEAR(got[c], want[c], 2e-5) << "order " << order << " channel " << c;
      }
    }
  }
}

// The orthonormal family is the SN3D one times sqrt((2n+1) / 4 pi), degree 8
// included (the renderer never asks for it through the SN3D entry).
TEST(SphericalHarmonicsTest, OrthonormalFamilyUpToDegreeEight) {
  // z comes out as sqrt(0.4096) = 0.64, so the direction has unit length.
  const double x = 0.48, y = -0.6, z = std::sqrt(1.0 - 0.48 * 0.48 - 0.36);
  float got[81];
  avs3renderer::Sloan2013SH::SHEval8(static_cast<float>(x), static_cast<float>(y),
                                     static_cast<float>(z), got);
  const std::vector<double> want = vivid_test::sn3d(8, x, y, z);
  for (int c = 0; c < 81; ++c) {
    // Degree of channel c. The half keeps perfect squares from rounding down: c = 8 gives 2.9,
    // degree 2, and c = 9 gives 3.08, degree 3.
    const int n = static_cast<int>(std::sqrt(c + 0.5));
    EXPECT_NEAR(got[c], want[c] * std::sqrt((2 * n + 1) / (4 * M_PI)), 1e-5) << c;
  }
  // The low rows with the family's own constants.
  EXPECT_NEAR(got[0], 0.2820948, 1e-7);
  EXPECT_NEAR(got[4], 1.0925484 * x * y, 1e-6);
  EXPECT_NEAR(got[6], 0.9461747 * z * z - 0.3153916, 1e-6);
  EXPECT_NEAR(got[8], 0.5462742 * (x * x - y * y), 1e-6);
}

TEST(SphericalHarmonicsTest, KnownDirections) {
  struct Case {
    int order;
    float x, y, z;  // ambisonic frame
    std::vector<float> want;
  };
  // With all inputs zero just the constant terms remain: the Legendre values at 0 for degrees 2, 4
  // and 6, at channels n * (n + 1) = 6, 20 and 42.
  std::vector<float> zeroOrder7(64, 0.0f);
  zeroOrder7[0] = 1.0f;
  zeroOrder7[6] = -0.5f;
  zeroOrder7[20] = 0.375f;
  zeroOrder7[42] = -0.3125f;
  const Case cases[] = {
      {2, 1, 0, 0, {1, 0, 0, 1, 0, 0, -0.5f, 0, 0.8660254f}},  // front
      {1, 0, 1, 0, {1, 1, 0, 0}},                              // left
      {7, 0, 0, 0, zeroOrder7},                                // the zero vector
      {1, 0, 0, 0, {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<float> got(c.want.size(), 99.0f);
    RealSphericalHarmonics(c.order, c.x, c.y, c.z, got.data());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i], c.want[i], 1e-6) << "order " << c.order << " channel " << i;
    }
  }
}

}  // namespace
