/*
 * Turns a planar ambisonic block with a matrix built from a quaternion, one spherical-harmonic
 * band at a time. The setters convert their input to a quaternion and put it in the idle one of
 * two slots; Process reads the active slot and compares it with current_rotation. A small
 * difference reuses the matrix already built, while a larger one rebuilds it for each chunk along
 * an arc that ends at the target. Between blocks rotation_matrix therefore belongs to
 * current_rotation. Process changes both without a lock, so one thread at a time may run it.
 */
#include "ambisonic_rotator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace avs3renderer {
namespace {

constexpr float kOneDegree = 0.017453292f;
// Also the column count of scratch_, so rotateColumns cannot take a longer piece.
constexpr size_t kChunk = 32;
constexpr double kPi = 3.14159265358979323846;

using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Band matrices are indexed m, n = -l..l.
float at(const Eigen::MatrixXf& band, int l, int m, int n) { return band(m + l, n + l); }

}  // namespace

// Forms the rotation that leads from this one to the other and reads its angle from the vector and
// scalar parts. Against the identity, a quarter turn has both at 0.7071, so atan2 gives pi/4 and
// the result is pi/2. An all-zero quaternion has a zero inverse here, which ends in an angle of 0
// instead of a division by zero.
float WorldRotation::AngularDifferenceRad(const WorldRotation& other) const {
  const float norm2 = squaredNorm();
  Eigen::Quaternionf inv(0.0f, 0.0f, 0.0f, 0.0f);
  if (norm2 > 0.0f) {
    inv = Eigen::Quaternionf(w() / norm2, -x() / norm2, -y() / norm2, -z() / norm2);
  }
  const Eigen::Quaternionf rel = other * inv;
  float s = rel.vec().norm();
  // Squaring tiny components can underflow to 0; stableNorm scales them first.
  if (s < std::numeric_limits<float>::epsilon()) s = rel.vec().stableNorm();
  if (s == 0.0f) return 0.0f;
  // q and -q are the same rotation, so the sign of w is dropped; this also keeps the result within
  // pi.
  return 2.0f * std::atan2(s, std::fabs(rel.w()));
}

// The identity start matches current_rotation, and the zeros outside the diagonal blocks are never
// written again: a rotation does not mix bands.
AmbisonicRotator::AmbisonicRotator(int order_)
    : order(order_), target_rotations(2), band_matrices(static_cast<size_t>(order_ + 1)) {
  for (int l = 0; l <= order; ++l) {
    band_matrices[static_cast<size_t>(l)] = Eigen::MatrixXf::Identity(2 * l + 1, 2 * l + 1);
  }
  const int n = (order + 1) * (order + 1);
  rotation_matrix = Eigen::MatrixXf::Identity(n, n);
  scratch_.resize(n, static_cast<Eigen::Index>(kChunk));
}

// The slot is filled before the index is released, so a reader that acquires the new index sees
// the whole quaternion. The relaxed load is enough because this is the one place that stores the
// index, called from the control thread.
void AmbisonicRotator::publish(const WorldRotation& rotation) {
  const int next = 1 - active.load(std::memory_order_relaxed);
  target_rotations[static_cast<size_t>(next)] = rotation;
  active.store(next, std::memory_order_release);
}

void AmbisonicRotator::SetRotationMatrix(const Eigen::Matrix3f& rotation) {
  publish(WorldRotation(Eigen::Quaternionf(rotation)));
}

// The product acts on a vector from right to left: roll first, then pitch, then yaw.
void AmbisonicRotator::SetYawPitchRoll(float yaw, float pitch, float roll) {
  auto about = [](double degrees, const Eigen::Vector3f& axis) {
    return Eigen::Quaternionf(Eigen::AngleAxisf(static_cast<float>(degrees * kPi / 180.0), axis));
  };
  const Eigen::Quaternionf q = about(yaw, Eigen::Vector3f::UnitY()) *
                               about(pitch, Eigen::Vector3f::UnitX()) *
                               about(roll, Eigen::Vector3f::UnitZ());
  publish(WorldRotation(q));
}

// Expects a unit quaternion, as the 3x3 formula does not normalise. Bands must be built in rising
// order, since each reads the one below it.
void AmbisonicRotator::UpdateRotationMatrix(const Eigen::Quaternionf& q) {
  const float x = q.x(), y = q.y(), z = q.z(), w = q.w();
  Eigen::Matrix3f r;
  r << 1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),
      2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
      2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y);
  if (order < 1) return;
  // The renderer's x, y and z axes are the ambisonic channels 1, 2 and 3.
  band_matrices[1] = r;
  rotation_matrix.block(1, 1, 3, 3) = r;

  // Higher bands by the recursion of Ivanic and Ruedenberg for real spherical
  // harmonics, from band 1 and the band below.
  const Eigen::MatrixXf& b1 = band_matrices[1];
  for (int l = 2; l <= order; ++l) {
    const Eigen::MatrixXf& prev = band_matrices[static_cast<size_t>(l - 1)];
    Eigen::MatrixXf& band = band_matrices[static_cast<size_t>(l)];
    // The recursion's helper: i picks a row of band 1, a a row of the band below. That band has no
    // column l or -l, so the two outermost columns combine its columns l-1 and -(l-1) instead.
    auto P = [&](int i, int a, int b) {
      if (b == l) return at(b1, 1, i, 1) * at(prev, l - 1, a, l - 1) -
                         at(b1, 1, i, -1) * at(prev, l - 1, a, -l + 1);
      if (b == -l) return at(b1, 1, i, 1) * at(prev, l - 1, a, -l + 1) +
                          at(b1, 1, i, -1) * at(prev, l - 1, a, l - 1);
      return at(b1, 1, i, 0) * at(prev, l - 1, a, b);
    };
    for (int m = -l; m <= l; ++m) {
      const int am = std::abs(m);
      const float delta = m == 0 ? 1.0f : 0.0f;
      for (int n = -l; n <= l; ++n) {
        // The general divisor would be 0 at n = l and n = -l, so these columns use another. For l
        // = 2 it is 12 at the edges, 3 at n = 1 or -1 and 4 at n = 0.
        const float d = std::abs(n) == l ? static_cast<float>(2 * l * (2 * l - 1))
                                         : static_cast<float>((l + n) * (l - n));
        const float u = std::sqrt(static_cast<float>((l + m) * (l - m)) / d);
        const float v = 0.5f * std::sqrt((1.0f + delta) * static_cast<float>((l + am - 1) * (l + am)) / d) *
                        (1.0f - 2.0f * delta);
        // Becomes 0 for m = 0 and for |m| of l-1 or l, exactly where the rows |m|+1 used below
        // would fall outside the band below. For the same reason u is 0 at |m| = l.
        const float w = -0.5f * std::sqrt(static_cast<float>((l - am - 1) * (l - am)) / d) * (1.0f - delta);
        // A term whose coefficient is 0 (or not a number) is never evaluated, so
        // no index leaves the band below.
        auto counts = [](float c) { return c != 0.0f && !std::isnan(c); };
        float value = 0.0f;
        if (counts(u)) value += u * P(0, m, n);
        if (counts(v)) {
          float V;
          if (m == 0) {
            V = P(1, 1, n) + P(-1, -1, n);
          } else if (m > 0) {
            V = P(1, m - 1, n) * std::sqrt(m == 1 ? 2.0f : 1.0f);
            if (m != 1) V -= P(-1, -m + 1, n);
          } else {
            V = P(-1, -m - 1, n) * std::sqrt(m == -1 ? 2.0f : 1.0f);
            if (m != -1) V += P(1, m + 1, n);
          }
          value += v * V;
        }
        if (counts(w)) {
          const float W = m > 0 ? P(1, m + 1, n) + P(-1, -m - 1, n)
                                : P(1, m - 1, n) - P(-1, -m + 1, n);
          value += w * W;
        }
        band(m + l, n + l) = value;
      }
    }
    // Band l covers channels l*l to l*l + 2l, for example 4 to 8 for l = 2.
    rotation_matrix.block(l * l, l * l, 2 * l + 1, 2 * l + 1) = band;
  }
}

void AmbisonicRotator::rotateColumns(const float* input, size_t num_channels, size_t frames,
                                     size_t offset, size_t len, float* output) {
  const auto n = static_cast<Eigen::Index>(num_channels);
  const auto cols = static_cast<Eigen::Index>(len);
  Eigen::Map<const RowMajor, 0, Eigen::OuterStride<>> in(input + offset, n, cols,
                                                        Eigen::OuterStride<>(frames));
  Eigen::Map<RowMajor, 0, Eigen::OuterStride<>> out(output + offset, n, cols,
                                                    Eigen::OuterStride<>(frames));
  auto tmp = scratch_.leftCols(cols);
  // The product goes through scratch_ because each output row depends on every input row of its
  // band; writing straight to an aliased output would overwrite samples still to be read.
  tmp.noalias() = rotation_matrix * in;
  out = tmp;
}

void AmbisonicRotator::Process(const float* input, size_t num_channels, size_t frames,
                               float* output) {
  const WorldRotation identity;
  const WorldRotation target = target_rotations[static_cast<size_t>(active.load(std::memory_order_acquire))];
  // Both rotations must be near the identity: if just the target is, the glide back to it still
  // has to run.
  if (current_rotation.AngularDifferenceRad(identity) < kOneDegree &&
      target.AngularDifferenceRad(identity) < kOneDegree) {
    if (output != input) std::memcpy(output, input, num_channels * frames * sizeof(float));
    return;
  }
  const float d = current_rotation.AngularDifferenceRad(target);
  // rotation_matrix still holds current_rotation, which stays put here. With targets of 0.6 and
  // then 1.2 degrees from it, the first lands here and the second starts a glide.
  if (d < kOneDegree) {
    // Changes below a degree gather until they pass it.
    for (size_t off = 0; off < frames; off += kChunk) {
      rotateColumns(input, num_channels, frames, off, std::min(kChunk, frames - off), output);
    }
    return;
  }
  WorldRotation qt = target;
  for (size_t off = 0; off < frames; off += kChunk) {
    const size_t len = std::min(kChunk, frames - off);
    // Read again for each chunk, so a rotation published during the block steers the chunks that
    // remain.
    qt = target_rotations[static_cast<size_t>(active.load(std::memory_order_acquire))];
    // The position at the chunk's end, so the last chunk reaches exactly 1 and leaves the matrix
    // at the target. With 80 frames the steps are 0.4, 0.8 and 1.
    const float t = static_cast<float>(off + len) / static_cast<float>(frames);
    const float c = current_rotation.coeffs().dot(qt.coeffs());
    float w0, w1;
    // For nearly equal rotations sin(theta) approaches 0 and the division below would break down;
    // linear weights differ negligibly there.
    if (std::fabs(c) >= 0.99999988f) {
      w0 = 1.0f - t;
      w1 = t;
    } else {
      const float theta = std::acos(std::fabs(c));
      const float s = std::sin(theta);
      w0 = std::sin((1.0f - t) * theta) / s;
      w1 = std::sin(t * theta) / s;
    }
    // A negative dot product means the quaternions lie on opposite signs of the double cover;
    // flipping one takes the shorter way round.
    if (c < 0.0f) w1 = -w1;
    Eigen::Quaternionf q;
    q.coeffs() = w0 * current_rotation.coeffs() + w1 * qt.coeffs();
    UpdateRotationMatrix(q);
    rotateColumns(input, num_channels, frames, off, len, output);
  }
  current_rotation = qt;
}

}  // namespace avs3renderer
