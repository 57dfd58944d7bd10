// Real spherical harmonics for the binaural renderer. ACN channel order
// (c = n^2 + n + m), no Condon-Shortley phase.
#pragma once

namespace avs3renderer {

// Orthonormal real spherical harmonics of degrees 0..N as polynomials in the
// components of (fX, fY, fZ): no trigonometric call, only products. On the unit
// sphere the azimuth runs from the X towards the Y axis and fZ is the sine of the
// elevation; off the sphere the polynomials are evaluated as they stand.
struct Sloan2013SH {
  static void SHEval0(float fX, float fY, float fZ, float* out);
  static void SHEval1(float fX, float fY, float fZ, float* out);
  static void SHEval2(float fX, float fY, float fZ, float* out);
  static void SHEval3(float fX, float fY, float fZ, float* out);
  static void SHEval4(float fX, float fY, float fZ, float* out);
  static void SHEval5(float fX, float fY, float fZ, float* out);
  static void SHEval6(float fX, float fY, float fZ, float* out);
  static void SHEval7(float fX, float fY, float fZ, float* out);
  static void SHEval8(float fX, float fY, float fZ, float* out);
};

// (order+1)^2 SN3D coefficients of the unit vector (fX, fY, fZ) given in the
// ambisonic frame (X front, Y left, Z up). Orders 0 to 7; other orders write
// nothing.
void RealSphericalHarmonics(int order, float fX, float fY, float fZ, float* out);

}  // namespace avs3renderer
