/*
 * Builds, combines, inverts and applies 3x3 matrices that transform 2D points, stored row by row
 * and multiplied with column vectors. Beside the nine values a matrix caches a type mask saying
 * which kinds of transform it contains, and multiplication, inversion and point mapping use it to
 * choose the cheapest formula. Code that changes the values must therefore also update the mask or
 * mark it kStale, in which case typeMask() recomputes it on demand. The pre functions apply the
 * new transform before the existing one, the post functions after it, and nearly all of them end
 * in setProduct.
 */
#include "hnq_core/transform_matrix.h"

#include <android/log.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "hnq_core/utils.h"

namespace hnq {

namespace {

constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// The map of the unit square's corners (or of two or three of them) onto the
// given points; false when four points give a degenerate basis.
bool pointBasisMatrix(const float* p, int count, TransformMatrix* out) {
  float v[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1};
  const float x0 = p[0], y0 = p[1];
  if (count == 2) {
    const float x1 = p[2], y1 = p[3];
    // Point (0, 0) goes to p0 and (0, 1) to p1. The other column is the same vector turned by 90
    // degrees, so two points determine a rotation, a uniform scale and a translation.
    v[0] = y1 - y0;
    v[1] = x1 - x0;
    v[2] = x0;
    v[3] = x0 - x1;
    v[4] = y1 - y0;
    v[5] = y0;
  } else if (count == 3) {
    const float x1 = p[2], y1 = p[3], x2 = p[4], y2 = p[5];
    // Maps (0, 0) to p0, (0, 1) to p1 and (1, 0) to p2, which is an affine basis. Points on one
    // line give a singular matrix, which invert rejects when they are the source.
    v[0] = x2 - x0;
    v[1] = x1 - x0;
    v[2] = x0;
    v[3] = y2 - y0;
    v[4] = y1 - y0;
    v[5] = y0;
  } else {
    const float x1 = p[2], y1 = p[3], x2 = p[4], y2 = p[5], x3 = p[6], y3 = p[7];
    // The corners (0, 0), (0, 1), (1, 1) and (1, 0) go to p0, p1, p2 and p3. The condition for p2
    // leaves two linear equations in the perspective terms t and r, solved below by elimination.
    const float dx = x2 - x3, ax = x2 - x1, dy = y2 - y3, ay = y2 - y1;
    float o, r;
    // Each elimination divides by the larger of two differences, which keeps the quotient at most
    // 1 in size and avoids a zero divisor when just one of them is zero.
    if (std::fabs(dx) <= std::fabs(dy)) {
      o = ax - dx * ay / dy;
      r = (x1 - x0) + dx * (y0 - y1) / dy;
    } else {
      o = dy * ax / dx - ay;
      r = (y0 - y1) + dy * (x1 - x0) / dx;
    }
    float q, t;
    if (std::fabs(ax) <= std::fabs(ay)) {
      q = dy * ax / ay - dx;
      t = ((x0 - x3) + (y3 - y0) * ax / ay) / q;
    } else {
      q = dy - dx * ay / ax;
      t = ((y3 - y0) - (x3 - x0) * ay / ax) / q;
    }
    // Squaring also rejects values so small that their square underflows to zero. t has already
    // been divided by q, but it is not used when this check fails.
    if (o * o == 0.0f || q * q == 0.0f) return false;
    r = r / o;
    // For the square (0, 0), (0, 2), (2, 2), (2, 0) both t and r come out 0, and the result is a
    // plain scale by 2.
    v[0] = x3 * t + x3 - x0;
    v[1] = x1 * r + x1 - x0;
    v[2] = x0;
    v[3] = y3 * t + y3 - y0;
    v[4] = y1 * r + y1 - y0;
    v[5] = y0;
    v[6] = t;
    v[7] = r;
    v[8] = 1;
  }
  out->setValues(v);
  return true;
}

}  // namespace

void TransformMatrix::reset() {
  std::memcpy(m_, kIdentity, sizeof m_);
  mask_ = kRectStaysRect;
}

int32_t TransformMatrix::typeMask() const {
  // The cache is refreshed inside a const method, so reading a matrix may write to mask_.
  if (mask_ & kStale) mask_ = computeTypeMask();
  return mask_;
}

void TransformMatrix::setValues(const float values[9]) {
  std::memcpy(m_, values, sizeof m_);
  mask_ = kStale;
}

// The input runs column by column while m_ runs row by row. {2, 0, 0, 3, 5, 7} means x' = 2x + 5
// and y' = 3y + 7.
void TransformMatrix::setAffineColumns(const float a[6]) {
  const float v[9] = {a[0], a[2], a[4], a[1], a[3], a[5], 0, 0, 1};
  setValues(v);
}

// Writes the top two rows in the column order that setAffineColumns takes. The bottom row is
// neither exported nor examined.
bool TransformMatrix::getAffineColumns(float* out) const {
  if (out != nullptr) {
    out[0] = m_[0];
    out[1] = m_[3];
    out[2] = m_[1];
    out[3] = m_[4];
    out[4] = m_[2];
    out[5] = m_[5];
  }
  return true;
}

void TransformMatrix::setAffineIdentityColumns(float* out) {
  const float id[6] = {1, 0, 0, 1, 0, 0};
  std::memcpy(out, id, sizeof id);
}

// Compares values and not masks, so a matrix with a pending mask can equal one whose mask is
// known. A NaN entry makes a matrix unequal even to itself.
bool TransformMatrix::equals(const TransformMatrix& other) const {
  for (int i = 0; i < 9; ++i)
    if (m_[i] != other.m_[i]) return false;
  return true;
}

int32_t TransformMatrix::computeTypeMask() const {
  // Float comparisons: -0 counts as 0.
  if (m_[6] != 0.0f || m_[7] != 0.0f || m_[8] != 1.0f) return kTranslate | kScale | kAffine | kPerspective;
  int32_t mask = (m_[2] != 0.0f || m_[5] != 0.0f) ? kTranslate : 0;
  if (m_[1] != 0.0f || m_[3] != 0.0f) {
    // kScale accompanies kAffine because the diagonal is not examined separately here.
    mask |= kAffine | kScale;
    // A 90-degree turn (possibly with mirroring) still maps rects to rects.
    if (m_[0] == 0.0f && m_[4] == 0.0f && m_[1] != 0.0f && m_[3] != 0.0f) mask |= kRectStaysRect;
  } else {
    if (!(m_[0] == 1.0f && m_[4] == 1.0f)) mask |= kScale;
    // A zero scale would flatten rectangles, so both factors must be nonzero.
    if (m_[0] != 0.0f && m_[4] != 0.0f) mask |= kRectStaysRect;
  }
  return mask;
}

int32_t TransformMatrix::perspectiveOnlyMask() const {
  // A cheap partial answer: without perspective the mask is still marked kStale, so the remaining
  // bits get computed when someone asks for them.
  return (m_[6] != 0.0f || m_[7] != 0.0f || m_[8] != 1.0f) ? 15 : (kStale | kPerspectiveAbsent);
}

void TransformMatrix::setTranslation(float dx, float dy) {
  reset();
  if (dx != 0.0f || dy != 0.0f) {
    m_[2] = dx;
    m_[5] = dy;
    mask_ = kTranslate | kRectStaysRect;
  }
}

// The offset passes through the existing transform: on a scale by 2, a pre-translation of (3, 0)
// adds 6 to m_[2], whereas postTranslation would add 3.
void TransformMatrix::preTranslation(float dx, float dy) {
  const int32_t mask = typeMask();
  // With perspective the offset also changes the bottom row, so the full product is needed.
  if (mask & kPerspective) {
    TransformMatrix t;
    t.setTranslation(dx, dy);
    preMultiply(t);
  } else if (mask & (kScale | kAffine)) {
    m_[2] += m_[0] * dx + m_[1] * dy;
    m_[5] += m_[3] * dx + m_[4] * dy;
  } else {
    m_[2] += dx;
    m_[5] += dy;
  }
  // Offsets can cancel out, so the bit is set or cleared from the new values. After a perspective
  // product the mask is still kStale and will be recomputed anyway.
  if (m_[2] != 0.0f || m_[5] != 0.0f) {
    mask_ |= kTranslate;
  } else {
    mask_ &= ~kTranslate;
  }
}

void TransformMatrix::postTranslation(float dx, float dy) {
  TransformMatrix t;
  t.setTranslation(dx, dy);
  postMultiply(t);
}

void TransformMatrix::setScaling(float sx, float sy) {
  reset();
  if (sx == 1.0f && sy == 1.0f) return;
  m_[0] = sx;
  m_[4] = sy;
  mask_ = kScale | kRectStaysRect;
}

void TransformMatrix::setScaling(float sx, float sy, float px, float py) {
  reset();
  if (sx == 1.0f && sy == 1.0f) return;
  m_[0] = sx;
  m_[4] = sy;
  // Keeps the pivot in place: for sx = 2 and px = 10 the offset is -10, and 10 * 2 - 10 = 10.
  m_[2] = px - sx * px;
  m_[5] = py - sy * py;
  mask_ = kScale | kRectStaysRect | ((m_[2] != 0.0f || m_[5] != 0.0f) ? kTranslate : 0);
}

// Multiplying on the right by a scale just scales the first two columns, so no product is needed.
// The third column, which holds the translation, stays as it is.
void TransformMatrix::preScaling(float sx, float sy) {
  if (sx == 1.0f && sy == 1.0f) return;
  m_[0] *= sx;
  m_[3] *= sx;
  m_[6] *= sx;
  m_[1] *= sy;
  m_[4] *= sy;
  m_[7] *= sy;
  // Factors can cancel back to 1, but kScale must remain while an affine or perspective bit is
  // set.
  if (m_[0] == 1.0f && m_[4] == 1.0f && (mask_ & (kAffine | kPerspective)) == 0) {
    mask_ &= ~kScale;
  } else {
    mask_ |= kScale;
  }
}

void TransformMatrix::preScaling(float sx, float sy, float px, float py) {
  if (sx == 1.0f && sy == 1.0f) return;
  TransformMatrix s;
  s.setScaling(sx, sy, px, py);
  preMultiply(s);
}

void TransformMatrix::postScaling(float sx, float sy) {
  if (sx == 1.0f && sy == 1.0f) return;
  TransformMatrix s;
  s.setScaling(sx, sy);
  postMultiply(s);
}

void TransformMatrix::postScaling(float sx, float sy, float px, float py) {
  if (sx == 1.0f && sy == 1.0f) return;
  TransformMatrix s;
  s.setScaling(sx, sy, px, py);
  postMultiply(s);
}

// Scales the first two rows by the reciprocals, as a scale applied after the matrix would. A zero
// divisor returns false and leaves the matrix unchanged.
bool TransformMatrix::postDivide(int divx, int divy) {
  if (divx == 0 || divy == 0) return false;
  const float ix = 1.0f / float(divx), iy = 1.0f / float(divy);
  m_[0] *= ix;
  m_[1] *= ix;
  m_[2] *= ix;
  m_[3] *= iy;
  m_[4] *= iy;
  m_[5] *= iy;
  mask_ = kStale;
  return true;
}

// Sends (1, 0) to (c, s). The two values are taken as given, so they must belong to one angle, or
// the result will also scale.
void TransformMatrix::setRotationSinCos(float s, float c) {
  const float v[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
  std::memcpy(m_, v, sizeof m_);
  mask_ = kStale | kPerspectiveAbsent;
}

void TransformMatrix::setRotationSinCos(float s, float c, float px, float py) {
  const float oneMinusC = 1.0f - c;
  // The translation moves the pivot back to where it was: for x, c * px - s * py + s * py + (1 -
  // c) * px = px.
  const float v[9] = {c, -s, s * py + oneMinusC * px, s, c, oneMinusC * py - s * px, 0, 0, 1};
  std::memcpy(m_, v, sizeof m_);
  mask_ = kStale | kPerspectiveAbsent;
}

namespace {
constexpr float kRadiansPerDegree = 0.017453292f;
}

// The cosine of 90 degrees computed in float is tiny but not zero, so computeTypeMask sees no
// exact quarter turn. setRotationSinCos(1, 0) does produce one.
void TransformMatrix::setRotation(float degrees) {
  const float r = degrees * kRadiansPerDegree;
  setRotationSinCos(std::sin(r), std::cos(r));
}

void TransformMatrix::setRotation(float degrees, float px, float py) {
  const float r = degrees * kRadiansPerDegree;
  setRotationSinCos(std::sin(r), std::cos(r), px, py);
}

void TransformMatrix::preRotation(float degrees) {
  TransformMatrix r;
  r.setRotation(degrees);
  preMultiply(r);
}

void TransformMatrix::preRotation(float degrees, float px, float py) {
  TransformMatrix r;
  r.setRotation(degrees, px, py);
  preMultiply(r);
}

void TransformMatrix::postRotation(float degrees) {
  TransformMatrix r;
  r.setRotation(degrees);
  postMultiply(r);
}

void TransformMatrix::postRotation(float degrees, float px, float py) {
  TransformMatrix r;
  r.setRotation(degrees, px, py);
  postMultiply(r);
}

void TransformMatrix::setShear(float kx, float ky) {
  const float v[9] = {1, kx, 0, ky, 1, 0, 0, 0, 1};
  std::memcpy(m_, v, sizeof m_);
  mask_ = kStale | kPerspectiveAbsent;
}

void TransformMatrix::setShear(float kx, float ky, float px, float py) {
  // The offsets cancel the shear at the pivot: px + kx * py - kx * py = px.
  const float v[9] = {1, kx, -kx * py, ky, 1, -ky * px, 0, 0, 1};
  std::memcpy(m_, v, sizeof m_);
  mask_ = kStale | kPerspectiveAbsent;
}

void TransformMatrix::preShear(float kx, float ky) {
  TransformMatrix s;
  s.setShear(kx, ky);
  preMultiply(s);
}

void TransformMatrix::preShear(float kx, float ky, float px, float py) {
  TransformMatrix s;
  s.setShear(kx, ky, px, py);
  preMultiply(s);
}

void TransformMatrix::postShear(float kx, float ky) {
  TransformMatrix s;
  s.setShear(kx, ky);
  postMultiply(s);
}

void TransformMatrix::postShear(float kx, float ky, float px, float py) {
  TransformMatrix s;
  s.setShear(kx, ky, px, py);
  postMultiply(s);
}

// Sets this matrix to a times b, meaning that b acts on a point first. The masks of both operands
// select one of three formulas, from the full product down to a few multiplications.
void TransformMatrix::setProduct(const TransformMatrix& aIn, const TransformMatrix& bIn) {
  // Copies: either operand may be this matrix.
  const TransformMatrix a = aIn, b = bIn;
  const int32_t am = a.typeMask(), bm = b.typeMask();
  // 0x8F covers the four kind bits and 0x80. If none is set the operand is the identity, and the
  // other one is copied together with its mask.
  if ((am & 0x8F) == 0) {
    *this = b;
    return;
  }
  if ((bm & 0x8F) == 0) {
    *this = a;
    return;
  }
  const float* A = a.m_;
  const float* B = b.m_;
  if ((am | bm) & kPerspective) {
    float r[9];
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        float s = A[3 * i] * B[j];
        s = std::fma(A[3 * i + 1], B[3 + j], s);
        r[3 * i + j] = std::fma(A[3 * i + 2], B[6 + j], s);
      }
    }
    std::memcpy(m_, r, sizeof m_);
    mask_ = kStale;
    return;
  }
  if ((am | bm) & kAffine) {
    float r[9];
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 3; ++j) {
        // Sums in double and rounds once at the end, which limits error when large terms cancel.
        double s = double(A[3 * i]) * B[j] + double(A[3 * i + 1]) * B[3 + j];
        // The bottom row of b is 0, 0, 1 here, so a's translation reaches just the third column.
        if (j == 2) s += A[3 * i + 2];
        r[3 * i + j] = float(s);
      }
    }
    r[6] = 0;
    r[7] = 0;
    r[8] = 1;
    std::memcpy(m_, r, sizeof m_);
    mask_ = kStale | kPerspectiveAbsent;
    return;
  }
  // Scales and translations only.
  const float m0 = A[0] * B[0];
  // b's offset is scaled by a before a's own is added: a scale of 2 with offset 3 after an offset
  // of 5 gives 2 * 5 + 3 = 13.
  const float m2 = A[0] * B[2] + A[2];
  const float m4 = A[4] * B[4];
  const float m5 = A[4] * B[5] + A[5];
  const float v[9] = {m0, 0, m2, 0, m4, m5, 0, 0, 1};
  std::memcpy(m_, v, sizeof m_);
  mask_ = ((m2 != 0.0f || m5 != 0.0f) ? kTranslate : 0) |
          ((m0 == 1.0f && m4 == 1.0f) ? kRectStaysRect : (kScale | kRectStaysRect));
}

void TransformMatrix::preMultiply(const TransformMatrix& m) {
  if (m.isIdentity()) return;
  setProduct(*this, m);
}

void TransformMatrix::postMultiply(const TransformMatrix& m) {
  if (m.isIdentity()) return;
  setProduct(m, *this);
}

// Rectangles are given as left, top, right, bottom. An empty source resets the matrix and returns
// false, while an empty destination succeeds with a matrix that sends every point to the origin.
bool TransformMatrix::setRectMapping(const float src[4], const float dst[4], RectFitMode mode) {
  if (src[0] >= src[2] || src[1] >= src[3]) {
    reset();
    return false;
  }
  if (dst[0] >= dst[2] || dst[1] >= dst[3]) {
    const float v[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(m_, v, sizeof m_);
    mask_ = kScale | kRectStaysRect;
    return true;
  }
  const float srcW = src[2] - src[0], srcH = src[3] - src[1];
  const float dstW = dst[2] - dst[0], dstH = dst[3] - dst[1];
  float sx = dstW / srcW, sy = dstH / srcH;
  bool slackInX = false;
  // The smaller factor is used for both axes so that the whole source fits. From 100x50 to 200x200
  // the factors 2 and 4 become 2, leaving 100 units spare in y; centring adds 50 to ty and
  // RECT_FIT_END adds 100.
  if (mode != RECT_FIT_FILL) {
    slackInX = sx > sy;
    sx = sy = std::min(sx, sy);
  }
  float tx = dst[0] - src[0] * sx;
  float ty = dst[1] - src[1] * sy;
  if (mode == RECT_FIT_CENTER || mode == RECT_FIT_END) {
    float slack = slackInX ? dstW - srcW * sx : dstH - srcH * sy;
    if (mode == RECT_FIT_CENTER) slack *= 0.5f;
    if (slackInX) {
      tx += slack;
    } else {
      ty += slack;
    }
  }
  const float v[9] = {sx, 0, tx, 0, sy, ty, 0, 0, 1};
  std::memcpy(m_, v, sizeof m_);
  // Starts from the full set and then clears what turned out to be absent, so the mask is exact
  // without a recomputation.
  mask_ = kTranslate | kScale | kRectStaysRect;
  if (tx == 0.0f && ty == 0.0f) mask_ &= ~kTranslate;
  if (sx == 1.0f && sy == 1.0f) mask_ &= ~kScale;
  return true;
}

// Points are x, y pairs. For two to four of them, the source basis is inverted to reach the unit
// square and the destination basis leads from there. The matrix is written last, so a false return
// leaves it unchanged.
bool TransformMatrix::setPolyToPoly(const float* src, const float* dst, int count) {
  if (count < 0 || count > 4) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "---::setPolyToPoly count out of range %d\n", count);
    return false;
  }
  if (count == 0) {
    reset();
    return true;
  }
  if (count == 1) {
    setTranslation(dst[0] - src[0], dst[1] - src[1]);
    return true;
  }
  TransformMatrix s, d, sInverse;
  if (!pointBasisMatrix(src, count, &s) || !s.invert(&sInverse)) return false;
  if (!pointBasisMatrix(dst, count, &d)) return false;
  setProduct(d, sInverse);
  return true;
}

// With a null out this just tests whether an inverse exists. Results are built in local arrays
// before being stored, so out may be this matrix, and on failure it is not written.
bool TransformMatrix::invert(TransformMatrix* out) const {
  const int32_t mask = typeMask();
  const int32_t kind = mask & 0x0F;
  if (kind == 0) {
    if (out != nullptr) out->reset();
    return true;
  }
  if (kind <= (kTranslate | kScale)) {
    if (out == nullptr) return !(m_[0] == 0.0f || m_[4] == 0.0f);
    if (mask & kScale) {
      if (m_[0] == 0.0f || m_[4] == 0.0f) return false;
      // Undoes x' = sx * x + tx directly: scale 2 with offset 10 inverts to scale 0.5 with offset
      // -5.
      const float v[9] = {1.0f / m_[0], 0, -m_[2] / m_[0], 0, 1.0f / m_[4], -m_[5] / m_[4], 0, 0, 1};
      std::memcpy(out->m_, v, sizeof v);
      out->mask_ = kind | kRectStaysRect;
    } else if (m_[2] != 0.0f || m_[5] != 0.0f) {
      const float v[9] = {1, 0, -m_[2], 0, 1, -m_[5], 0, 0, 1};
      std::memcpy(out->m_, v, sizeof v);
      out->mask_ = kTranslate | kRectStaysRect;
    } else {
      out->reset();
    }
    return true;
  }
  // The determinant and cofactors are differences of products, so they are computed in double to
  // keep digits that float would lose.
  const double a = m_[0], b = m_[1], c = m_[2], d = m_[3], e = m_[4], f = m_[5], g = m_[6], h = m_[7],
               i = m_[8];
  const bool perspective = (mask & kPerspective) != 0;
  const double det = perspective ? a * (e * i - f * h) + b * (f * g - d * i) + c * (d * h - e * g)
                                 : a * e - b * d;
  // A NaN or infinite determinant is no more usable than a zero one.
  if (det == 0.0 || !std::isfinite(det)) return false;
  const double r = 1.0 / det;
  if (r == 0.0) return false;
  float v[9];
  if (perspective) {
    v[0] = float((e * i - f * h) * r);
    v[1] = float((c * h - b * i) * r);
    v[2] = float((b * f - c * e) * r);
    v[3] = float((f * g - d * i) * r);
    v[4] = float((a * i - c * g) * r);
    v[5] = float((c * d - a * f) * r);
    v[6] = float((d * h - e * g) * r);
    v[7] = float((b * g - a * h) * r);
    v[8] = float((a * e - b * d) * r);
  } else {
    v[0] = float(e * r);
    v[1] = float(-b * r);
    v[2] = float((b * f - e * c) * r);
    v[3] = float(-d * r);
    v[4] = float(a * r);
    v[5] = float((d * c - a * f) * r);
    v[6] = 0;
    v[7] = 0;
    v[8] = 1;
  }
  if (out != nullptr) {
    std::memcpy(out->m_, v, sizeof v);
    // An inverse contains the same kinds of transform as the original, so the mask carries over.
    out->mask_ = mask;
  }
  return true;
}

// Picks the formula once per array from the kind bits. dst may equal src, because each formula
// reads a point's needed coordinates before overwriting them.
void TransformMatrix::mapPointArray(float* dst, const float* src, int count) const {
  const int32_t kind = typeMask() & 0x0F;
  if (count < 1) return;
  const float* m = m_;
  switch (kind) {
    case 0:
      // memmove allows the two arrays to overlap partly.
      if (dst != src) std::memmove(dst, src, sizeof(float) * 2 * size_t(count));
      return;
    case 1:
      for (int k = 0; k < count; ++k) {
        dst[2 * k] = src[2 * k] + m[2];
        dst[2 * k + 1] = src[2 * k + 1] + m[5];
      }
      return;
    case 2:
    case 3:
      for (int k = 0; k < count; ++k) {
        dst[2 * k] = src[2 * k] * m[0] + m[2];
        dst[2 * k + 1] = src[2 * k + 1] * m[4] + m[5];
      }
      return;
    case 4:
    case 5:
    case 6:
    case 7:
      for (int k = 0; k < count; ++k) {
        // Both outputs need both inputs, so the coordinates are saved before dst is written.
        const float x = src[2 * k], y = src[2 * k + 1];
        dst[2 * k] = m[0] * x + m[1] * y + m[2];
        dst[2 * k + 1] = m[3] * x + m[4] * y + m[5];
      }
      return;
    default:
      for (int k = 0; k < count; ++k) mapSinglePoint(src[2 * k], src[2 * k + 1], dst + 2 * k);
      return;
  }
}

void TransformMatrix::mapSinglePoint(float x, float y, float* out) const {
  const float* m = m_;
  switch (typeMask() & 0x0F) {
    case 0:
      out[0] = x;
      out[1] = y;
      return;
    case 1:
      out[0] = x + m[2];
      out[1] = y + m[5];
      return;
    case 2:
      out[0] = x * m[0];
      out[1] = y * m[4];
      return;
    case 3:
      out[0] = x * m[0] + m[2];
      out[1] = y * m[4] + m[5];
      return;
    case 4:
    case 5:
    case 6:
    case 7:
      out[0] = m[0] * x + m[1] * y + m[2];
      out[1] = m[3] * x + m[4] * y + m[5];
      return;
    default: {
      // The third homogeneous coordinate, by which x and y are divided: with a bottom row of 0.5,
      // 0, 1 the point (2, 0) has w = 2, which halves both results.
      float w = m[6] * x + m[7] * y + m[8];
      // A point at infinity maps to the origin.
      if (w != 0.0f) w = 1.0f / w;
      out[0] = (m[0] * x + m[1] * y + m[2]) * w;
      out[1] = (m[3] * x + m[4] * y + m[5]) * w;
      return;
    }
  }
}

// Returns false with dst untouched for affine and perspective matrices, quarter turns included,
// even though those keep rectangles rectangular.
bool TransformMatrix::mapRectBounds(float* dst, const float* src) const {
  if (typeMask() & (kAffine | kPerspective)) return false;
  float corners[4];
  mapPointArray(corners, src, 2);
  // A negative scale swaps the corners, so they are sorted again: scaling x by -1 turns {1, 2, 3,
  // 4} into {-3, 2, -1, 4}.
  dst[0] = std::min(corners[0], corners[2]);
  dst[1] = std::min(corners[1], corners[3]);
  dst[2] = std::max(corners[0], corners[2]);
  dst[3] = std::max(corners[1], corners[3]);
  return true;
}

}  // namespace hnq
