// SN3D real spherical harmonics in double precision from the C++ library's
// associated Legendre functions (which carry no Condon-Shortley phase): the
// reference the renderer's polynomials are checked against.
#pragma once

#include <cmath>
#include <vector>

namespace vivid_test {

inline double factorialRatio(int n, int m) {  // (n-m)! / (n+m)!
  double r = 1.0;
  for (int i = n - m + 1; i <= n + m; ++i) r /= i;
  return r;
}

// Direction in the ambisonic frame (X front, Y left, Z up), any length > 0.
inline std::vector<double> sn3d(int order, double X, double Y, double Z) {
  const double r = std::sqrt(X * X + Y * Y + Z * Z);
  const double azimuth = std::atan2(Y, X);
  const double sinElevation = Z / r;
  std::vector<double> out;
  for (int n = 0; n <= order; ++n) {
    for (int m = -n; m <= n; ++m) {
      const int am = std::abs(m);
      const double norm = std::sqrt((am == 0 ? 1.0 : 2.0) * factorialRatio(n, am));
      const double p = std::assoc_legendre(static_cast<unsigned>(n), static_cast<unsigned>(am),
                                           sinElevation);
      out.push_back(norm * p * (m >= 0 ? std::cos(am * azimuth) : std::sin(am * azimuth)));
    }
  }
  return out;
}

}  // namespace vivid_test
