// Layout and broadcast views: the worked slices, and for random shapes the
// view evaluated slice by slice equals the broadcast (or transposed) source.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "hnq_geometry/views.h"

namespace hnq::views_test {
namespace {

// Replays the slices of a view by hand, as a reference for what a raster pass would produce. Each
// slice is a three-level loop, and a and b are linear element indices built from offset plus index
// times stride. Positions that no slice reaches keep -1, which none of the test sources contains,
// so a gap in the coverage fails the later comparison.
std::vector<int> evaluate(const Tensor* dst, const std::vector<int>& src) {
  size_t n = 1;
  for (int i = 0; i < dst->dimensionCount; ++i) n *= size_t(dst->dims[i].extent);
  std::vector<int> out(n, -1);
  for (const RasterSlice& s : getTensorDescription(dst)->regions)
    for (int i = 0; i < s.size[0]; ++i)
      for (int j = 0; j < s.size[1]; ++j)
        for (int k = 0; k < s.size[2]; ++k) {
          const int a = s.src.offset + i * s.src.stride[0] + j * s.src.stride[1] + k * s.src.stride[2];
          const int b = s.dst.offset + i * s.dst.stride[0] + j * s.dst.stride[1] + k * s.dst.stride[2];
          // The EXPECT checks report a bad index but let the loop go on, so the copy below has to
          // test the same bounds again before it indexes either vector.
          EXPECT_GE(a, 0);
          EXPECT_LT(a, int(src.size()));
          EXPECT_GE(b, 0);
          EXPECT_LT(b, int(out.size()));
          if (a >= 0 && a < int(src.size()) && b >= 0 && b < int(out.size())) out[size_t(b)] = src[size_t(a)];
        }
  return out;
}

TEST(LayoutView, WorkedSliceAndCopies) {
  std::unique_ptr<Tensor> src(Tensor::createUnallocated({2, 3, 4, 5}, kFloat32, DIMENSION_NCHW));
  std::unique_ptr<Tensor> dst(Tensor::createUnallocated({2, 4, 5, 3}, kFloat32, DIMENSION_NHWC));
  ASSERT_TRUE(makeLayoutView(src.get(), dst.get()));
  const auto& r = getTensorDescription(dst.get())->regions;
  ASSERT_EQ(r.size(), 1u);
  // Height and width are adjacent in both layouts, so they fold into one axis of 4 * 5 = 20
  // positions, leaving batch, position and channel.
  EXPECT_EQ(std::vector<int>(r[0].size, r[0].size + 3), (std::vector<int>{2, 20, 3}));
  // In the source a batch is 3 * 20 = 60 elements, the next position is 1 away and the next
  // channel a whole plane of 20 away. For batch 1, position 2, channel 1 that reads 60 + 2 + 20 =
  // 82.
  EXPECT_EQ(std::vector<int>(r[0].src.stride, r[0].src.stride + 3), (std::vector<int>{60, 1, 20}));
  // The same element lands at 60 + 2 * 3 + 1 = 67, because the three channels of a position lie
  // side by side in the destination.
  EXPECT_EQ(std::vector<int>(r[0].dst.stride, r[0].dst.stride + 3), (std::vector<int>{60, 3, 1}));
  EXPECT_EQ(getTensorDescription(dst.get())->memoryKind, MEMORY_VIRTUAL);
  // Values: dst[n][y][x][c] = src[n][c][y][x].
  std::vector<int> values(120);
  // Each value is its own source index, so a wrong element in the output tells where it was read
  // from.
  for (int i = 0; i < 120; ++i) values[size_t(i)] = i;
  const std::vector<int> out = evaluate(dst.get(), values);
  for (int n = 0; n < 2; ++n)
    for (int c = 0; c < 3; ++c)
      for (int p = 0; p < 20; ++p) EXPECT_EQ(out[size_t((n * 20 + p) * 3 + c)], values[size_t((n * 3 + c) * 20 + p)]);
  // And back from NHWC to NCHW.
  std::unique_ptr<Tensor> back(Tensor::createUnallocated({2, 3, 4, 5}, kFloat32, DIMENSION_NC4HW4));
  // The second view starts from the values already evaluated as NHWC, so the round trip must
  // restore the original order exactly. The comparison also fixes that an NC4HW4 destination is
  // addressed here as plain channel-first, without padding its 3 channels.
  ASSERT_TRUE(makeLayoutView(dst.get(), back.get()));
  EXPECT_EQ(evaluate(back.get(), out), values);
  // Same order, or 2 dimensions: one whole copy (built twice: one slice left).
  for (auto pair : {std::make_pair(DIMENSION_NCHW, DIMENSION_NC4HW4), std::make_pair(DIMENSION_NHWC, DIMENSION_NHWC)}) {
    std::unique_ptr<Tensor> a(Tensor::createUnallocated({2, 3, 4, 5}, kFloat32, pair.first));
    std::unique_ptr<Tensor> b(Tensor::createUnallocated({2, 3, 4, 5}, kFloat32, pair.second));
    makeLayoutView(a.get(), b.get());
    makeLayoutView(a.get(), b.get());
    ASSERT_EQ(getTensorDescription(b.get())->regions.size(), 1u);
    // The copy is one run along the innermost axis: 2 * 3 * 4 * 5 = 120 elements.
    EXPECT_EQ(getTensorDescription(b.get())->regions[0].size[2], 120);
  }
  std::unique_ptr<Tensor> flat(Tensor::createUnallocated({6, 7}, kFloat32, DIMENSION_NCHW));
  std::unique_ptr<Tensor> flatOut(Tensor::createUnallocated({6, 7}, kFloat32, DIMENSION_NHWC));
  makeLayoutView(flat.get(), flatOut.get());
  // With two dimensions there is no channel axis to move, so differing formats still give one run
  // of 6 * 7 = 42.
  EXPECT_EQ(getTensorDescription(flatOut.get())->regions[0].size[2], 42);
}

TEST(BroadcastView, WorkedExamples) {
  std::unique_ptr<Tensor> src(Tensor::createUnallocated({3, 1}, kFloat32));
  std::unique_ptr<Tensor> dst(Tensor::createUnallocated({2, 3, 4}, kFloat32));
  makeBroadcastView(src.get(), dst.get(), false);
  const auto& r = getTensorDescription(dst.get())->regions;
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::vector<int>(r[0].size, r[0].size + 3), (std::vector<int>{2, 3, 4}));
  // Shapes align from the right, so {3, 1} is read as {1, 3, 1}. Repeated axes get source stride
  // 0: target element (1, 2, 3) reads source 2 and is written at 12 + 8 + 3 = 23.
  EXPECT_EQ(std::vector<int>(r[0].src.stride, r[0].src.stride + 3), (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(std::vector<int>(r[0].dst.stride, r[0].dst.stride + 3), (std::vector<int>{12, 4, 1}));
  std::unique_ptr<Tensor> one(Tensor::createUnallocated({1}, kFloat32));
  std::unique_ptr<Tensor> plane(Tensor::createUnallocated({4, 5}, kFloat32));
  makeBroadcastView(one.get(), plane.get(), false);
  ASSERT_EQ(getTensorDescription(plane.get())->regions.size(), 1u);
  const RasterSlice& p = getTensorDescription(plane.get())->regions[0];
  // A target with fewer than three dimensions is padded in front with size 1, and both zero source
  // strides make all 20 positions read element 0.
  EXPECT_EQ(std::vector<int>(p.size, p.size + 3), (std::vector<int>{1, 4, 5}));
  EXPECT_EQ(p.src.stride[1], 0);
  EXPECT_EQ(p.src.stride[2], 0);
  std::unique_ptr<Tensor> five(Tensor::createUnallocated({2, 1, 3, 1, 5}, kFloat32));
  std::unique_ptr<Tensor> big(Tensor::createUnallocated({2, 4, 3, 6, 5}, kFloat32));
  makeBroadcastView(five.get(), big.get(), false);
  makeBroadcastView(five.get(), big.get(), false);  // rebuilt, not appended
  const auto& many = getTensorDescription(big.get())->regions;
  // A slice holds three axes, here the inner {3, 6, 5}. The outer axes 2 and 4 are unrolled into 2
  // * 4 = 8 slices.
  ASSERT_EQ(many.size(), 8u);
  EXPECT_EQ(std::vector<int>(many[0].size, many[0].size + 3), (std::vector<int>{3, 6, 5}));
}

TEST(BroadcastView, RandomShapesEqualNumpyBroadcast) {
  // The fixed seed gives the same 300 shapes on each run, so a reported trial number can be
  // reproduced.
  std::mt19937 rng(21);
  for (int trial = 0; trial < 300; ++trial) {
    const int P = int(rng() % 5) + 1;
    std::vector<int> de(P), se;
    for (int& e : de) e = int(rng() % 4) + 1;
    const int S = int(rng() % P) + 1;
    // The source takes the last S target axes, each with the target's extent or 1, so each
    // generated pair can be broadcast by construction.
    for (int k = P - S; k < P; ++k) se.push_back(rng() % 2 ? de[size_t(k)] : 1);
    std::unique_ptr<Tensor> src(Tensor::createUnallocated(se, kFloat32));
    std::unique_ptr<Tensor> dst(Tensor::createUnallocated(de, kFloat32));
    makeBroadcastView(src.get(), dst.get(), false);
    std::vector<int> values(size_t(src->elementCount()));
    for (size_t i = 0; i < values.size(); ++i) values[i] = int(i) + 1;
    const std::vector<int> out = evaluate(dst.get(), values);
    // The broadcast formula: target index -> source index.
    for (size_t i = 0; i < out.size(); ++i) {
      // Peels the target index apart from the last axis forward. With target {2, 3} and source {2,
      // 1}, element 5 gives index 2 on the last axis, which is ignored as its source extent is 1,
      // then index 1 on the first, so the source index is 1.
      size_t rest = i, srcIndex = 0, srcStride = 1;
      for (int k = P - 1; k >= 0; --k) {
        const size_t idx = rest % size_t(de[size_t(k)]);
        rest /= size_t(de[size_t(k)]);
        // Negative for leading axes that the source lacks; their index is dropped, which repeats
        // the source along them.
        const int sk = k - (P - S);
        if (sk >= 0) {
          if (se[size_t(sk)] != 1) srcIndex += idx * srcStride;
          srcStride *= size_t(se[size_t(sk)]);
        }
      }
      ASSERT_EQ(out[i], values[srcIndex]) << "trial " << trial << " element " << i;
    }
  }
}

}  // namespace
}  // namespace hnq::views_test
