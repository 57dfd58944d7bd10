// A 3 x 3 single-precision map of 2-D pixel coordinates (affine or
// perspective) with a lazily cached classification, the type mask, that lets
// every operation take a cheap road for the identity, translations and scales.
//
// Values m0..m8 in row order: m0 scale x, m1 shear x, m2 translate x, m3 shear
// y, m4 scale y, m5 translate y, m6 and m7 perspective, m8 perspective scale.
// A point (x, y) maps to ((m0 x + m1 y + m2) / w, (m3 x + m4 y + m5) / w) with
// w = m6 x + m7 y + m8.
#pragma once

#include <cstdint>

namespace hnq {

// How setRectMapping fits a source rectangle into a destination one.
enum RectFitMode : int {
  RECT_FIT_FILL = 0,    // both scales kept
  RECT_FIT_START = 1,   // the smaller scale for both, aligned at the start
  RECT_FIT_CENTER = 2,  // the smaller scale for both, centred
  RECT_FIT_END = 3,     // the smaller scale for both, aligned at the end
};

class TransformMatrix {
 public:
  // Type-mask bits.
  static constexpr int32_t kTranslate = 0x01;
  static constexpr int32_t kScale = 0x02;
  static constexpr int32_t kAffine = 0x04;
  static constexpr int32_t kPerspective = 0x08;
  static constexpr int32_t kRectStaysRect = 0x10;
  static constexpr int32_t kPerspectiveAbsent = 0x40;
  static constexpr int32_t kStale = 0x80;

  TransformMatrix() { reset(); }

  float get(int i) const { return m_[i]; }
  float operator[](int i) const { return m_[i]; }
  // Writes one value; the mask becomes stale.
  void set(int i, float v) {
    m_[i] = v;
    mask_ = kStale;
  }
  // The mask, recomputed first when stale.
  int32_t typeMask() const;
  // The stored mask as it is (possibly stale): for tests and diagnostics.
  int32_t storedMask() const { return mask_; }
  bool isIdentity() const { return (typeMask() & 0x0F) == 0; }

  void reset();
  void setValues(const float values[9]);
  // a0..a5 are the columns (m0, m3), (m1, m4), (m2, m5).
  void setAffineColumns(const float a[6]);
  bool getAffineColumns(float* out) const;
  static void setAffineIdentityColumns(float* out);
  // All nine values compared as floats; the masks are not.
  bool equals(const TransformMatrix& other) const;

  void setTranslation(float dx, float dy);
  void preTranslation(float dx, float dy);
  void postTranslation(float dx, float dy);
  void setScaling(float sx, float sy);
  void setScaling(float sx, float sy, float px, float py);
  void preScaling(float sx, float sy);
  void preScaling(float sx, float sy, float px, float py);
  void postScaling(float sx, float sy);
  void postScaling(float sx, float sy, float px, float py);
  // Rows 0 and 1 divided by divx and divy; false for a zero divisor.
  bool postDivide(int divx, int divy);
  void setRotationSinCos(float s, float c);
  void setRotationSinCos(float s, float c, float px, float py);
  void setRotation(float degrees);
  void setRotation(float degrees, float px, float py);
  void preRotation(float degrees);
  void preRotation(float degrees, float px, float py);
  void postRotation(float degrees);
  void postRotation(float degrees, float px, float py);
  void setShear(float kx, float ky);
  void setShear(float kx, float ky, float px, float py);
  void preShear(float kx, float ky);
  void preShear(float kx, float ky, float px, float py);
  void postShear(float kx, float ky);
  void postShear(float kx, float ky, float px, float py);

  // this = a x b (b applies first); a or b may be this matrix.
  void setProduct(const TransformMatrix& a, const TransformMatrix& b);
  // this = this x m.
  void preMultiply(const TransformMatrix& m);
  // this = m x this.
  void postMultiply(const TransformMatrix& m);

  // Rects are left, top, right, bottom. False (and the identity) for an
  // empty source.
  bool setRectMapping(const float src[4], const float dst[4], RectFitMode mode);
  // The map taking count (0 to 4) source points to the destination points.
  bool setPolyToPoly(const float* src, const float* dst, int count);

  // False when not invertible (out untouched); out may be null (only the
  // test) or this matrix.
  bool invert(TransformMatrix* out) const;
  int32_t computeTypeMask() const;
  // 15 when the perspective row is not (0, 0, 1), else 0xC0.
  int32_t perspectiveOnlyMask() const;

  // count points (x, y pairs) from src to dst; src and dst may be the same.
  void mapPointArray(float* dst, const float* src, int count) const;
  void mapSinglePoint(float x, float y, float* out) const;
  // The bounds of a mapped rect: false (dst untouched) for shear or
  // perspective.
  bool mapRectBounds(float* dst, const float* src) const;

 private:
  float m_[9];
  mutable int32_t mask_;
};

}  // namespace hnq
