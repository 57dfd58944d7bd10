#include "vivid_renderer/spherical_harmonics.h"

#include <cmath>

namespace avs3renderer {
namespace {

constexpr int kMaxDegree = 8;
constexpr double kPi = 3.14159265358979323846;

// K(n, m) * sqrt(2) for m > 0 (K(n, 0) for m = 0): the one constant of each
// term, computed once in double precision.
struct Constants {
  float k[kMaxDegree + 1][kMaxDegree + 1];
  Constants() {
    for (int n = 0; n <= kMaxDegree; ++n) {
      for (int m = 0; m <= n; ++m) {
        double ratio = 1.0;  // (n-m)! / (n+m)!
        for (int i = n - m + 1; i <= n + m; ++i) ratio /= i;
        double v = std::sqrt((2.0 * n + 1.0) / (4.0 * kPi) * ratio);
        if (m > 0) v *= std::sqrt(2.0);
        k[n][m] = static_cast<float>(v);
      }
    }
  }
};
const Constants& constants() {
  static const Constants table;
  return table;
}

// Degrees 0..N. The m-th derivative D(n, m) of the Legendre polynomial of degree
// n comes from the recurrences D(m, m) = (2m-1)!!, D(m+1, m) = (2m+1) z D(m, m),
// (n-m) D(n, m) = (2n-1) z D(n-1, m) - (n+m-1) D(n-2, m); the powers
// (fX + i fY)^m by complex multiplication.
template <int N>
void evaluate(float fX, float fY, float fZ, float* out) {
  const auto& k = constants().k;
  float re = 1.0f, im = 0.0f;  // (fX + i fY)^m
  float dmm = 1.0f;            // D(m, m)
  for (int m = 0; m <= N; ++m) {
    float prev2 = 0.0f, prev1 = dmm;  // D(n-2, m), D(n-1, m) starting at n = m
    for (int n = m; n <= N; ++n) {
      float d;
      if (n == m) {
        d = dmm;
      } else if (n == m + 1) {
        d = static_cast<float>(2 * m + 1) * fZ * dmm;
      } else {
        d = (static_cast<float>(2 * n - 1) * fZ * prev1 - static_cast<float>(n + m - 1) * prev2) /
            static_cast<float>(n - m);
      }
      if (n > m) {
        prev2 = prev1;
        prev1 = d;
      }
      const float kd = k[n][m] * d;
      const int c = n * n + n;
      if (m == 0) {
        out[c] = kd;
      } else {
        out[c + m] = kd * re;
        out[c - m] = kd * im;
      }
    }
    const float nre = re * fX - im * fY;
    im = re * fY + im * fX;
    re = nre;
    dmm *= static_cast<float>(2 * m + 1);
  }
}

}  // namespace

void Sloan2013SH::SHEval0(float, float, float, float* out) { out[0] = constants().k[0][0]; }
void Sloan2013SH::SHEval1(float x, float y, float z, float* out) { evaluate<1>(x, y, z, out); }
void Sloan2013SH::SHEval2(float x, float y, float z, float* out) { evaluate<2>(x, y, z, out); }
void Sloan2013SH::SHEval3(float x, float y, float z, float* out) { evaluate<3>(x, y, z, out); }
void Sloan2013SH::SHEval4(float x, float y, float z, float* out) { evaluate<4>(x, y, z, out); }
void Sloan2013SH::SHEval5(float x, float y, float z, float* out) { evaluate<5>(x, y, z, out); }
void Sloan2013SH::SHEval6(float x, float y, float z, float* out) { evaluate<6>(x, y, z, out); }
void Sloan2013SH::SHEval7(float x, float y, float z, float* out) { evaluate<7>(x, y, z, out); }
void Sloan2013SH::SHEval8(float x, float y, float z, float* out) { evaluate<8>(x, y, z, out); }

void RealSphericalHarmonics(int order, float fX, float fY, float fZ, float* out) {
  using Eval = void (*)(float, float, float, float*);
  static const Eval kEval[] = {Sloan2013SH::SHEval0, Sloan2013SH::SHEval1, Sloan2013SH::SHEval2,
                               Sloan2013SH::SHEval3, Sloan2013SH::SHEval4, Sloan2013SH::SHEval5,
                               Sloan2013SH::SHEval6, Sloan2013SH::SHEval7};
  if (order < 0 || order > 7) return;
  kEval[order](fX, fY, fZ, out);
  // Orthonormal to SN3D: sqrt(4 pi / (2n + 1)) for the channel's degree n.
  const int channels = (order + 1) * (order + 1);
  for (int c = 0; c < channels; ++c) {
    const int n = static_cast<int>(std::sqrt(static_cast<float>(c)));
    out[c] *= 3.5449078f / std::sqrt(static_cast<float>(2 * n + 1));
  }
}

}  // namespace avs3renderer
