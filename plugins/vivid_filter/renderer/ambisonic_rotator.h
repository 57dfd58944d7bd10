// Rotates a planar ambisonic signal (ACN, SN3D) into the listener's frame. A
// control thread publishes the wanted rotation; the audio thread glides from the
// previous rotation to it within one block whenever it moves by a degree or more.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <atomic>
#include <cstddef>
#include <vector>

namespace avs3renderer {

// A unit quaternion (x, y, z, w); the identity is (0, 0, 0, 1).
struct WorldRotation : public Eigen::Quaternionf {
  WorldRotation() : Eigen::Quaternionf(1.0f, 0.0f, 0.0f, 0.0f) {}
  WorldRotation(const Eigen::Quaternionf& q) : Eigen::Quaternionf(q) {}  // NOLINT: a value type
  // The angle of the rotation between the two, 0 to pi radians.
  float AngularDifferenceRad(const WorldRotation& other) const;
};

class AmbisonicRotator {
 public:
  explicit AmbisonicRotator(int order);

  // Control thread: the rotation from world to listener coordinates in the
  // renderer's frame (+x left, +y up, +z front).
  void SetRotationMatrix(const Eigen::Matrix3f& rotation);
  // Control thread: degrees about up (yaw), left (pitch) and front (roll).
  void SetYawPitchRoll(float yaw, float pitch, float roll);

  void UpdateRotationMatrix(const Eigen::Quaternionf& q);

  // Audio thread. Channel c of input and output occupies [c*frames, (c+1)*frames);
  // num_channels is (order+1)^2. Output may be the input.
  void Process(const float* input, size_t num_channels, size_t frames, float* output);

  int order;
  WorldRotation current_rotation;
  std::vector<WorldRotation> target_rotations;
  std::atomic<int> active{0};
  std::vector<Eigen::MatrixXf> band_matrices;
  Eigen::MatrixXf rotation_matrix;

 private:
  void publish(const WorldRotation& rotation);
  // rotation_matrix times the columns [offset, offset+len) of the planar signal.
  void rotateColumns(const float* input, size_t num_channels, size_t frames, size_t offset,
                     size_t len, float* output);

  Eigen::MatrixXf scratch_;  // (order+1)^2 x 32: one chunk, so output may alias input
};

}  // namespace avs3renderer
