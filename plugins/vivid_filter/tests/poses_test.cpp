/*
 * Checks how position, front and up vectors become a world matrix, and how listeners and sources
 * keep and return such a pose. The expected matrices hold left, up, front and position in columns
 * 0 to 3, so front +z with up +y gives an identity rotation. The object tests set a pose, change
 * part of it and read it back through the vector, pointer and direction accessors.
 */
#include "poses.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using avs3renderer::OmniListener;
using avs3renderer::OmniSoundSource;
using avs3renderer::ToWorldMatrix;
using Eigen::Vector3f;

TEST(PosesTest, WorldMatrices) {
  const Eigen::Matrix4f d = ToWorldMatrix({1, 2, 3}, {0, 0, 1}, {0, 1, 0});
  EXPECT_TRUE((d.block<3, 3>(0, 0).isIdentity()));
  // Front and up are normalised.
  EXPECT_TRUE(ToWorldMatrix({0, 0, 0}, {0, 0, 2}, {0, 3, 0}).isIdentity());
  // Front (1, 0, 1) has length sqrt(2), so its unit form is (h, 0, h); left is up x front = (h, 0,
  // -h).
  const Eigen::Matrix4f m = ToWorldMatrix({0, 0, 0}, {1, 0, 1}, {0, 1, 0});
  const float h = std::sqrt(0.5f);
  EXPECT_TRUE((m.block<3, 1>(0, 2).isApprox(Vector3f(h, 0, h))));   // front
  EXPECT_TRUE((m.block<3, 1>(0, 0).isApprox(Vector3f(h, 0, -h))));  // left
  EXPECT_TRUE((m.block<3, 1>(0, 1).isApprox(Vector3f(0, 1, 0))));   // up
  // Parallel front and up: only the position is set.
  const Eigen::Matrix4f p = ToWorldMatrix({4, 5, 6}, {0, 1, 0}, {0, 2, 0});
  EXPECT_TRUE((p.block<3, 3>(0, 0).isIdentity()));
  EXPECT_EQ(p(0, 3), 4.0f);
  EXPECT_EQ(p(3, 3), 1.0f);
}

TEST(PosesTest, ListenerDoubleBuffer) {
  OmniListener listener;
  EXPECT_TRUE(listener.Position().isZero());
  EXPECT_EQ(listener.FrontPtr()[2], 1.0f);
  listener.SetPose({1, 2, 3}, {1, 0, 0}, {0, 1, 0});
  listener.SetPosition(7, 8, 9);  // keeps the orientation
  EXPECT_TRUE(listener.Position().isApprox(Vector3f(7, 8, 9)));
  EXPECT_TRUE(listener.ToWorldDirection({0, 0, 1}).isApprox(Vector3f(1, 0, 0)));  // front is +x now
  EXPECT_EQ(listener.PositionPtr()[1], 8.0f);

  Eigen::Matrix4f world = Eigen::Matrix4f::Identity();
  world(1, 3) = -2.0f;
  OmniListener fromMatrix(world);
  EXPECT_EQ(fromMatrix.Position().y(), -2.0f);
}

TEST(PosesTest, SourcesTakeTheirIdOrDrawOne) {
  OmniSoundSource named({0, 0, 1}, {0, 0, 1}, {0, 1, 0}, 42);
  EXPECT_EQ(named.id, 42);
  // This call itself uses up an id, so the next source that draws one gets one more. Nothing else
  // may draw an id between these two lines.
  const int drawn = avs3renderer::SoundSource::IdGenerator() + 1;
  OmniSoundSource unnamed(Eigen::Matrix4f::Identity(), -1);
  EXPECT_EQ(unnamed.id, drawn);
  named.SetPosition(0, 0, 3);
  EXPECT_TRUE(named.Position().isApprox(Vector3f(0, 0, 3)));
}

}  // namespace
