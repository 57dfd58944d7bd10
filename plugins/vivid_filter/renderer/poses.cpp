/*
 * Builds world matrices from position, front and up vectors and publishes them through a two-slot
 * buffer. Listener and SoundSource pass their setters on to a PoseBuffer, which writes the
 * inactive matrix and then switches the index, and their getters read columns of the active one.
 * Only one thread may set poses on a given object, because each update derives its slot from the
 * current index.
 */
#include "poses.h"

#include <Eigen/Geometry>

namespace avs3renderer {

WorldMatrix ToWorldMatrix(const Eigen::Vector3f& position, const Eigen::Vector3f& front,
                          const Eigen::Vector3f& up) {
  WorldMatrix m = WorldMatrix::Identity();
  m.block<3, 1>(0, 3) = position;
  // A zero cross product covers both parallel and zero vectors, which define no left axis.
  if (front.cross(up).norm() == 0.0f) return m;
  Eigen::Vector3f f = front;
  if (f.norm() > 0.0f) f /= f.norm();
  // Up need not be perpendicular to front. With front (0, 0, 2) and up (0, 1, 1), f is (0, 0, 1),
  // s is (1, 0, 0) and the rebuilt u is (0, 1, 0).
  Eigen::Vector3f s = up.cross(f);
  if (s.norm() > 0.0f) s /= s.norm();
  const Eigen::Vector3f u = f.cross(s);
  m.block<3, 1>(0, 0) = s;
  m.block<3, 1>(0, 1) = u;
  m.block<3, 1>(0, 2) = f;
  return m;
}

PoseBuffer::PoseBuffer(const WorldMatrix& both) : poses(2, both) {}

PoseBuffer::PoseBuffer(const Eigen::Vector3f& position, const Eigen::Vector3f& front,
                       const Eigen::Vector3f& up)
    : poses(2, WorldMatrix::Identity()) {
  poses[1] = ToWorldMatrix(position, front, up);
  active.store(1, std::memory_order_release);
}

void PoseBuffer::publish(const WorldMatrix& m) {
  // A relaxed load is enough because the writer alone changes the index. The release store below
  // must stay after the matrix copy, or a reader could pick up a half-written pose.
  const int next = 1 - active.load(std::memory_order_relaxed);
  poses[static_cast<size_t>(next)] = m;
  active.store(next, std::memory_order_release);
}

void PoseBuffer::SetPosition(float x, float y, float z) {
  // Starts from a copy of the active pose, so the orientation carries over.
  WorldMatrix m = Active();
  m.block<4, 1>(0, 3) = Eigen::Vector4f(x, y, z, 1.0f);
  publish(m);
}

void PoseBuffer::SetPose(const Eigen::Vector3f& position, const Eigen::Vector3f& front,
                         const Eigen::Vector3f& up) {
  publish(ToWorldMatrix(position, front, up));
}

Listener::Listener(const Eigen::Vector3f& position, const Eigen::Vector3f& front,
                   const Eigen::Vector3f& up)
    : pose_(position, front, up) {}

Listener::Listener(const WorldMatrix& world) : pose_(world) {}

void Listener::SetPosition(float x, float y, float z) { pose_.SetPosition(x, y, z); }

void Listener::SetPose(const Eigen::Vector3f& position, const Eigen::Vector3f& front,
                       const Eigen::Vector3f& up) {
  pose_.SetPose(position, front, up);
}

Eigen::Vector3f Listener::Position() const { return pose_.Active().block<3, 1>(0, 3); }

// Points into the matrix active at the time of the call; after a later publish it no longer refers
// to the current pose.
float* Listener::PositionPtr() { return pose_.ActiveMutable().col(3).data(); }

float* Listener::FrontPtr() { return pose_.ActiveMutable().col(2).data(); }

Eigen::Vector3f Listener::ToWorldDirection(const Eigen::Vector3f& v) const {
  // Uses the axis columns alone, so position has no effect: (0, 0, 1) yields the front axis.
  return pose_.Active().block<3, 3>(0, 0) * v;
}

// A negative id asks for the next one from the shared counter.
SoundSource::SoundSource(const Eigen::Vector3f& position, const Eigen::Vector3f& front,
                         const Eigen::Vector3f& up, int id_)
    : id(id_ >= 0 ? id_ : IdGenerator()), pose_(position, front, up) {}

SoundSource::SoundSource(const WorldMatrix& world, int id_)
    : id(id_ >= 0 ? id_ : IdGenerator()), pose_(world) {}

void SoundSource::SetPosition(float x, float y, float z) { pose_.SetPosition(x, y, z); }

Eigen::Vector3f SoundSource::Position() const { return pose_.Active().block<3, 1>(0, 3); }

void SoundSource::SetPose(const Eigen::Vector3f& position, const Eigen::Vector3f& front,
                          const Eigen::Vector3f& up) {
  pose_.SetPose(position, front, up);
}

int SoundSource::IdGenerator() {
  static int next = 0;
  return next++;
}

}  // namespace avs3renderer
