// Poses of the listener and the sources: 4x4 world matrices whose columns are
// the object's left, up and front axes and its position, each held twice so that
// one thread can change a pose while another reads it without a lock.
#pragma once

#include <Eigen/Core>
#include <atomic>
#include <vector>

namespace avs3renderer {

using WorldMatrix = Eigen::Matrix4f;  // column-major: columns left, up, front, position

// The world matrix of an object at `position` looking along `front` with `up`
// above it. When front and up are parallel or either is zero only the position is
// set and the orientation stays the identity.
WorldMatrix ToWorldMatrix(const Eigen::Vector3f& position, const Eigen::Vector3f& front,
                          const Eigen::Vector3f& up);

// Single-writer double buffer of a world matrix: the writer fills the inactive
// matrix and publishes its index with release order; readers acquire it.
class PoseBuffer {
 public:
  explicit PoseBuffer(const WorldMatrix& both);
  PoseBuffer(const Eigen::Vector3f& position, const Eigen::Vector3f& front,
             const Eigen::Vector3f& up);

  void SetPosition(float x, float y, float z);
  void SetPose(const Eigen::Vector3f& position, const Eigen::Vector3f& front,
               const Eigen::Vector3f& up);
  const WorldMatrix& Active() const { return poses[static_cast<size_t>(active.load(std::memory_order_acquire))]; }
  WorldMatrix& ActiveMutable() { return poses[static_cast<size_t>(active.load(std::memory_order_acquire))]; }

  std::vector<WorldMatrix, Eigen::aligned_allocator<WorldMatrix>> poses;
  std::atomic<int> active{0};

 private:
  void publish(const WorldMatrix& m);
};

class Listener {
 public:
  Listener(const Eigen::Vector3f& position = Eigen::Vector3f::Zero(),
           const Eigen::Vector3f& front = Eigen::Vector3f::UnitZ(),
           const Eigen::Vector3f& up = Eigen::Vector3f::UnitY());
  explicit Listener(const WorldMatrix& world);
  virtual ~Listener() = default;

  virtual void SetPosition(float x, float y, float z);
  virtual void SetPose(const Eigen::Vector3f& position, const Eigen::Vector3f& front,
                       const Eigen::Vector3f& up);
  virtual Eigen::Vector3f Position() const;
  virtual float* PositionPtr();
  virtual float* FrontPtr();
  // The active orientation applied to v (the axis columns weighted by v).
  virtual Eigen::Vector3f ToWorldDirection(const Eigen::Vector3f& v) const;

  // The active world matrix (a complete old or new pose).
  const WorldMatrix& World() const { return pose_.Active(); }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

 protected:
  PoseBuffer pose_;
};

class OmniListener : public Listener {
 public:
  using Listener::Listener;
};

class SoundSource {
 public:
  SoundSource(const Eigen::Vector3f& position, const Eigen::Vector3f& front,
              const Eigen::Vector3f& up, int id);
  SoundSource(const WorldMatrix& world, int id);

  virtual void SetPosition(float x, float y, float z);
  virtual Eigen::Vector3f Position() const;
  virtual void SetPose(const Eigen::Vector3f& position, const Eigen::Vector3f& front,
                       const Eigen::Vector3f& up);

  // A process-wide counter for sources created without an id (not synchronised:
  // the renderer always passes one).
  static int IdGenerator();

  const WorldMatrix& World() const { return pose_.Active(); }

  int id;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

 protected:
  // Owners destroy a source through its exact type.
  ~SoundSource() = default;

  PoseBuffer pose_;
};

class OmniSoundSource final : public SoundSource {
 public:
  using SoundSource::SoundSource;
  ~OmniSoundSource() = default;
};

}  // namespace avs3renderer
