// Raster-slice helpers. mergeRasterSlices is checked against a brute-force
// evaluator: whenever it merges, reading the origin through the merged slice
// must give what the two slices give one after the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>

#include "hnq_core/tensor.h"

namespace hnq {
namespace {

// Walks the slice's three axes and copies one element per step at offset + i*stride[0] +
// j*stride[1] + k*stride[2], with separate strides for reading and writing. Cells of the target
// that no step reaches keep their old value. A failed ASSERT returns from this helper only, so the
// calling test goes on with a partly filled target.
void apply(const RasterSlice& s, const std::vector<int>& from, std::vector<int>& to) {
  for (int i = 0; i < s.size[0]; ++i)
    for (int j = 0; j < s.size[1]; ++j)
      for (int k = 0; k < s.size[2]; ++k) {
        const int src = s.src.offset + i * s.src.stride[0] + j * s.src.stride[1] + k * s.src.stride[2];
        const int dst = s.dst.offset + i * s.dst.stride[0] + j * s.dst.stride[1] + k * s.dst.stride[2];
        ASSERT_GE(src, 0);
        ASSERT_LT(src, int(from.size()));
        ASSERT_GE(dst, 0);
        ASSERT_LT(dst, int(to.size()));
        to[dst] = from[src];
      }
}

// A whole-tensor slice puts all 2*3*4 = 24 elements on the innermost axis, and the origin is the
// tensor itself. Coverage is judged from the regions in the description: false while there are
// none, true once this slice is added.
TEST(RasterSlice, WholeTensorAndCover) {
  std::unique_ptr<Tensor> t(Tensor::createUnallocated({2, 3, 4}, kFloat32));
  RasterSlice s = makeWholeTensorSlice(t.get());
  EXPECT_EQ(s.size[2], 24);
  EXPECT_EQ(s.src.stride[0], 24);
  EXPECT_EQ(s.dst.stride[2], 1);
  EXPECT_EQ(s.origin, t.get());
  EXPECT_FALSE(slicesCoverTensor(t.get()));
  getTensorDescription(t.get())->regions.push_back(s);
  EXPECT_TRUE(slicesCoverTensor(t.get()));
}

// The three requested extents are not in axis order: asking for (2, 3, 4) gives sizes {2, 4, 3}.
// The new strides are products of the inner sizes times the old innermost stride, so a source step
// of 2 becomes {4*3*2, 3*2, 2} = {24, 6, 2}. Asking again for the same split succeeds, while a
// different split of an already split slice is refused.
TEST(RasterSlice, FitSliceSize) {
  RasterSlice s;
  s.size[2] = 24;
  s.src.stride[2] = 2;
  ASSERT_TRUE(fitSliceSize(s, 2, 3, 4));
  EXPECT_EQ(std::vector<int>(s.size, s.size + 3), (std::vector<int>{2, 4, 3}));
  EXPECT_EQ(std::vector<int>(s.dst.stride, s.dst.stride + 3), (std::vector<int>{12, 3, 1}));
  EXPECT_EQ(std::vector<int>(s.src.stride, s.src.stride + 3), (std::vector<int>{24, 6, 2}));
  EXPECT_TRUE(fitSliceSize(s, 2, 3, 4));
  EXPECT_FALSE(fitSliceSize(s, 4, 3, 2));
}

// The inner slice fills X[2..11] from S[5..14] and the outer one reads X from 3, so the merged
// slice must read S from 3 - 2 + 5 = 6. An outer offset of 1 gives 1 - 2 = -1, a cell the inner
// slice never writes, and the merge has to refuse and leave the slice as it was.
TEST(MergeRasterSlices, PlainInnerMovesOriginAndOffset) {
  Tensor s0(1), x(1);
  RasterSlice inner;
  inner.origin = &s0;
  inner.size[2] = 10;
  inner.src.offset = 5;
  inner.dst.offset = 2;
  RasterSlice outer;
  outer.origin = &x;
  outer.size[2] = 4;
  outer.src.offset = 3;
  ASSERT_TRUE(mergeRasterSlices(inner, outer));
  EXPECT_EQ(outer.origin, &s0);
  EXPECT_EQ(outer.src.offset, 6);
  RasterSlice before = outer;
  before.src.offset = 1;  // d < 0
  RasterSlice copy = before;
  before.origin = &x;
  copy.origin = &x;
  EXPECT_FALSE(mergeRasterSlices(inner, before));
  EXPECT_EQ(before.src.offset, copy.src.offset);
  EXPECT_EQ(before.origin, copy.origin);
}

// X is a transpose of S (inner covers X exactly once); outer reads a box or a
// regrouping of X into Y.
TEST(MergeRasterSlices, AgreesWithTwoStepEvaluation) {
  // The fixed seed lets a failing trial number be found again by rerunning the same build. Both
  // bounds of pick are inclusive, and the lower must not exceed the upper.
  std::mt19937 rng(1234);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Tensor sTensor(1), xTensor(1);
  int merged = 0, general = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    int e[3] = {pick(1, 4), pick(1, 5), pick(1, 6)};
    const int n = e[0] * e[1] * e[2];
    const int sStride[3] = {e[1] * e[2], e[2], 1};
    int perm[3] = {0, 1, 2};
    std::shuffle(perm, perm + 3, rng);
    RasterSlice inner;
    inner.origin = &sTensor;
    // X has the extents of S in permuted order, and each X axis walks S with the stride of the
    // axis it came from. With e = {2, 3, 4} and perm = {2, 0, 1}, X is {4, 2, 3}, the source
    // strides are {1, 12, 4} and the target strides {6, 3, 1}.
    const int xe[3] = {e[perm[0]], e[perm[1]], e[perm[2]]};
    for (int a = 0; a < 3; ++a) {
      inner.size[a] = xe[a];
      inner.src.stride[a] = sStride[perm[a]];
    }
    inner.dst.stride[0] = xe[1] * xe[2];
    inner.dst.stride[1] = xe[2];
    inner.dst.stride[2] = 1;
    inner.src.offset = pick(0, 3);
    inner.dst.offset = pick(0, 2);
    const int xSize = inner.dst.offset + n;
    RasterSlice outer;
    outer.origin = &xTensor;
    if (pick(0, 1) == 0) {
      // A box of X with steps.
      int count[3], start[3], step[3];
      // The count is at most the extent divided by the step, rounded up, and the start is then
      // limited so that the last read stays inside the axis. For an extent of 5 and a step of 2, a
      // count of 3 forces start 0 and reads 0, 2, 4.
      for (int a = 0; a < 3; ++a) {
        step[a] = pick(1, 2);
        count[a] = pick(1, std::max(1, (xe[a] + step[a] - 1) / step[a]));
        start[a] = pick(0, xe[a] - 1 - (count[a] - 1) * step[a]);
        if (start[a] < 0) start[a] = 0, count[a] = 1;
      }
      const int xs[3] = {xe[1] * xe[2], xe[2], 1};
      outer.src.offset = inner.dst.offset;
      for (int a = 0; a < 3; ++a) {
        outer.size[a] = count[a];
        outer.src.stride[a] = xs[a] * step[a];
        outer.src.offset += start[a] * xs[a];
      }
      outer.dst.stride[0] = count[1] * count[2];
      outer.dst.stride[1] = count[2];
      outer.dst.stride[2] = 1;
    } else {
      // All of X regrouped as (n / g, g) and transposed into Y.
      std::vector<int> divisors;
      for (int g = 1; g <= n; ++g)
        if (n % g == 0) divisors.push_back(g);
      // The group size must divide n so that every element of X is read exactly once. With n = 6
      // and g = 2 the cells are read in the order 0, 2, 4, 1, 3, 5; g = 1 and g = n both give a
      // plain sequential read.
      const int g = divisors[pick(0, int(divisors.size()) - 1)];
      outer.src.offset = inner.dst.offset;
      outer.size[0] = 1;
      outer.size[1] = g;
      outer.size[2] = n / g;
      outer.src.stride[1] = 1;
      outer.src.stride[2] = g;
      outer.dst.stride[1] = n / g;
      outer.dst.stride[2] = 1;
    }
    outer.dst.offset = pick(0, 2);
    // The extra n cells at the end leave room for a wrong merge to write past the real result,
    // where the comparison then finds something other than -1.
    const int ySize = outer.dst.offset + outer.size[0] * outer.size[1] * outer.size[2] * 1 + n;
    std::vector<int> S(inner.src.offset + n);
    // Every source cell holds a different value, and none equals the -1 filler, so a wrong index
    // or a skipped write shows up as a mismatch.
    std::iota(S.begin(), S.end(), 100);
    std::vector<int> X(xSize, -1), Y(ySize, -1), Ymerged(ySize, -1);
    apply(inner, S, X);
    apply(outer, X, Y);
    // The merge rewrites its second argument in place, so it works on a copy and the untouched
    // outer slice stays available for the checks below.
    RasterSlice m = outer;
    const bool isPlainInner = sliceIsPlainCopy(inner);
    if (!mergeRasterSlices(inner, m)) {
      // Unchanged on failure.
      EXPECT_EQ(m.origin, outer.origin);
      EXPECT_EQ(m.src.offset, outer.src.offset);
      continue;
    }
    ++merged;
    // Counts merges in which neither slice is a plain copy, the cases that take more than moving
    // an offset.
    if (!isPlainInner && !sliceIsPlainCopy(outer)) ++general;
    EXPECT_EQ(m.origin, &sTensor);
    apply(m, S, Ymerged);
    ASSERT_EQ(Ymerged, Y) << "trial " << trial;
  }
  // The check must not pass by refusing everything.
  EXPECT_GT(merged, 1000);
  // Without this second bound, merges with a plain copy on one side could satisfy the total alone.
  EXPECT_GT(general, 100);
}

}  // namespace
}  // namespace hnq
