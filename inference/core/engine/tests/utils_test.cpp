/*
 * Checks the engine's helpers for aligned memory, operator input queries, reduction grouping,
 * shape strides and packed channel layouts. The memory tests look at the block behind the returned
 * pointer, and the table tests run one parameterised body over hand-worked rows. The packed-layout
 * tests share a call order: a slice is described in plain element offsets, regionFitsPackedLayout
 * decides whether it can be moved as whole packs, and convertRegionToPackedLayout then rewrites
 * it. Most tensors there are unallocated, since shapes and offsets decide the outcome and no
 * element is read.
 */
#include "hnq_core/utils.h"

#include <gtest/gtest.h>

#include <string>

#include <cstring>
#include <memory>

namespace hnq {
namespace {

TEST(AlignedMalloc, AlignsAndKeepsRawPointer) {
  for (size_t alignment : {8u, 16u, 64u, 128u}) {
    void* p = alignedMalloc(100, alignment);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
    // The pointer-sized slot just before the aligned address holds the start of the raw block;
    // alignedFree needs it to release the right address.
    uint8_t* raw = static_cast<uint8_t**>(p)[-1];
    // The raw block holds size + alignment + 8 bytes; the aligned one starts
    // at least 8 bytes in and leaves 100 usable bytes.
    EXPECT_GE(static_cast<uint8_t*>(p) - raw, 8);
    EXPECT_LE(static_cast<uint8_t*>(p) + 100, raw + 100 + alignment + 8);
    // Fills all the usable bytes before freeing, so an overlap with the stored raw pointer or a
    // block that is too short has a chance to show up.
    std::memset(p, 0xab, 100);
    alignedFree(p);
  }
  uint8_t* z = static_cast<uint8_t*>(alignedCalloc(256, 64));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(z[i], 0);
  alignedFree(z);
  alignedFree(nullptr);
  // The padding would overflow: SIZE_MAX - 10 + 64 + 8 wraps round to 61, a size malloc would
  // happily grant. The request must fail instead.
  EXPECT_EQ(alignedMalloc(SIZE_MAX - 10, 64), nullptr);
}

TEST(AlignedStorage, ResetReplacesTheBlock) {
  AlignedStorage<float> s;
  EXPECT_TRUE(s.empty());
  s.reset(33);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.count(), 33);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s.get()) % 64, 0u);
  // Touches the last of the 33 elements, so a count taken as bytes would write past the block.
  s.get()[32] = 1.5f;
  // A smaller request must update the count as well; keeping the old 33 would be wrong for callers
  // that loop over count().
  s.reset(7);
  EXPECT_EQ(s.count(), 7);
}

// One row of the table: whether operator type needs the values of its input number index, or can
// do without them.
struct ContentCase {
  int type;
  int index;
  bool needs;
};

class OpNeedsInputContent : public ::testing::TestWithParam<ContentCase> {};

TEST_P(OpNeedsInputContent, Table) {
  EXPECT_EQ(opNeedsInputContent(GetParam().type, GetParam().index), GetParam().needs)
      << GetParam().type << "/" << GetParam().index;
}

// The answer depends on the index as well as on the operator: Reshape needs input 0 but not input
// 1, and Resize does not need input 1 but does need input 2.
INSTANTIATE_TEST_SUITE_P(
    Ops, OpNeedsInputContent,
    ::testing::Values(ContentCase{OpType_Reshape, 1, false}, ContentCase{OpType_Reshape, 0, true},
                      ContentCase{OpType_Shape, 0, false}, ContentCase{OpType_Crop, 1, false},
                      ContentCase{OpType_Interp, 1, false}, ContentCase{OpType_Interp, 0, true},
                      ContentCase{OpType_Reduction, 1, false}, ContentCase{OpType_Resize, 1, false},
                      ContentCase{OpType_Resize, 2, true}, ContentCase{OpType_Const, 0, false},
                      ContentCase{OpType_PriorBox, 1, false}, ContentCase{OpType_Rank, 0, false},
                      ContentCase{OpType_Size, 0, false}, ContentCase{OpType_ZerosLike, 0, false},
                      ContentCase{OpType_ZeroGrad, 0, false}, ContentCase{OpType_BinaryOp, 1, true},
                      ContentCase{OpType_Raster, 0, true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

struct ReductionCase {
  std::vector<int> shape;
  std::vector<int> axes;
  // One triple per reduction pass: the product of the extents before the axis, the extent reduced,
  // and the product of those after it.
  std::vector<std::array<int32_t, 3>> expected;
};

class GroupReductionAxes : public ::testing::TestWithParam<ReductionCase> {};

TEST_P(GroupReductionAxes, FromAxisTensor) {
  const ReductionCase& c = GetParam();
  std::unique_ptr<Tensor> input(Tensor::createHost(c.shape, kFloat32, nullptr));
  std::vector<int32_t> axes = c.axes;
  std::unique_ptr<Tensor> axisTensor(
      Tensor::createHost({int(axes.size())}, kInt32, axes.empty() ? nullptr : axes.data()));
  // With no axes, the tensor is replaced by one of extent 0 without memory, so the axis count must
  // be taken from the shape before any data is read.
  if (axes.empty()) axisTensor.reset(Tensor::createUnallocated({0}, kInt32));
  // The operator argument is null, so the axes can come from the second tensor alone.
  EXPECT_EQ(groupReductionAxes({input.get(), axisTensor.get()}, nullptr), c.expected);
}

// Adjacent axes merge: {1, 2} of 2x3x4x5 gives one pass of 3*4 = 12. Separate axes run in
// ascending order whatever order they are given in, and an axis already reduced counts as 1: {3,
// 1} gives {2, 3, 20} and then {2*1*4, 5, 1} = {8, 5, 1}. An axis of -1 counts from the end, no
// axes means all 120 elements, and the out-of-range 7 gives a pass that reduces nothing.
INSTANTIATE_TEST_SUITE_P(
    Shapes, GroupReductionAxes,
    ::testing::Values(
        ReductionCase{{2, 3, 4, 5}, {1, 2}, {{2, 12, 5}}},
        ReductionCase{{2, 3, 4, 5}, {-1}, {{24, 5, 1}}},
        ReductionCase{{2, 3, 4, 5}, {2, 0}, {{1, 2, 60}, {3, 4, 5}}},
        ReductionCase{{1, 3, 1, 5}, {0, 2}, {{1, 1, 15}}},
        ReductionCase{{2, 3, 4, 5}, {}, {{1, 120, 1}}},
        ReductionCase{{2, 3, 4, 5}, {7}, {{1, 1, 120}}},
        ReductionCase{{2, 3, 4, 5}, {3, 1}, {{2, 3, 20}, {8, 5, 1}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ShapeStrides, WorkedExample) {
  int strides[3];
  const int shape[3] = {2, 3, 4};
  // Each stride is the product of the extents after it, 3*4 = 12, then 4, then 1; the return value
  // is the element count, 2*3*4 = 24.
  EXPECT_EQ(computeShapeStrides(strides, shape, 3), 24);
  EXPECT_EQ(std::vector<int>(strides, strides + 3), (std::vector<int>{12, 4, 1}));
  int idx[3];
  // 17 = 1*12 + 1*4 + 1*1, hence the index 1, 1, 1.
  unravelByStrides(idx, strides, 3, 17);
  EXPECT_EQ(std::vector<int>(idx, idx + 3), (std::vector<int>{1, 1, 1}));
  // Round trip over every index.
  for (int i = 0; i < 24; ++i) {
    unravelByStrides(idx, strides, 3, i);
    EXPECT_EQ(idx[0] * 12 + idx[1] * 4 + idx[2], i);
  }
}

TEST(PackedLayout, SliceStartingInsideAChannelGroupDoesNotFit) {
  std::unique_ptr<Tensor> src(Tensor::createUnallocated({1, 8, 2, 2}, kFloat32));
  std::unique_ptr<Tensor> dst(Tensor::createUnallocated({1, 8, 2, 2}, kFloat32));
  RasterSlice s;
  s.origin = src.get();
  s.size[2] = 4;
  // Offsets count elements: channel number times the area 2 x 2 = 4. With packs of 4, channel 2
  // lies in the middle of the group 0..3, while channel 4 opens the next one.
  s.src.offset = 2 * 4;  // channel 2
  EXPECT_FALSE(regionFitsPackedLayout(s, dst.get(), 4));
  s.src.offset = 4 * 4;  // channel 4
  EXPECT_TRUE(regionFitsPackedLayout(s, dst.get(), 4));
  // The same 32 elements without a channel axis. The offset goes back to 0, so the shape is what
  // rules the slice out.
  std::unique_ptr<Tensor> flat(Tensor::createUnallocated({32}, kFloat32));
  s.origin = flat.get();
  s.src.offset = 0;
  EXPECT_FALSE(regionFitsPackedLayout(s, dst.get(), 4));
}

// Only tensors with a channel axis store whole packs: a scalar or a vector on
// either side never fits, whatever the other side is.
TEST(PackedLayout, TensorsWithoutAChannelAxisDoNotFit) {
  const std::vector<std::vector<int>> shapes = {{}, {1}, {4}, {1, 4, 1, 1}};
  for (const auto& a : shapes)
    for (const auto& b : shapes) {
      std::unique_ptr<Tensor> src(Tensor::createUnallocated(a, kFloat32));
      std::unique_ptr<Tensor> dst(Tensor::createUnallocated(b, kFloat32));
      RasterSlice s;
      s.origin = src.get();
      s.size[2] = 1;
      // Just the last shape has two or more axes, so one pair out of sixteen is expected to fit.
      const bool channels = a.size() >= 2 && b.size() >= 2;
      EXPECT_EQ(regionFitsPackedLayout(s, dst.get(), 4), channels) << a.size() << " -> " << b.size();
    }
}

// Channels 4..7 of a 1 x 8 x 3 x 1 tensor copied to channels 0..3: offsets
// move to the packed buffer (in elements), the four channels become one unit
// of pack elements and the area axis steps one unit.
TEST(PackedLayout, ChannelCopyRewrite) {
  std::unique_ptr<Tensor> src(Tensor::createUnallocated({1, 8, 3, 1}, kFloat32));
  std::unique_ptr<Tensor> dst(Tensor::createUnallocated({1, 8, 3, 1}, kFloat32));
  RasterSlice s;
  s.origin = src.get();
  s.size[0] = 1;
  s.size[1] = 8;
  s.size[2] = 3;
  // Neighbouring channels are one area, 3 x 1 = 3 elements, apart in the plain layout.
  s.src.stride[1] = 3;
  s.dst.stride[1] = 3;
  s.src.offset = 3 * 4;  // from channel 4
  s.size[1] = 4;
  // The rewrite is meant for slices that fit, so this is an ASSERT: the numbers below mean nothing
  // otherwise.
  ASSERT_TRUE(regionFitsPackedLayout(s, dst.get(), 4));
  RasterSlice out;
  convertRegionToPackedLayout(s, out, dst.get(), 4);
  EXPECT_EQ(out.origin, src.get());
  // Channel 4 of batch 0 starts group 1: offset area x (4 x 0 + 1 x 4) = 12.
  EXPECT_EQ(out.src.offset, 12);
  EXPECT_EQ(out.dst.offset, 0);
  // Four channels span one group: size 4 / 4 x 1 = 1 unit on that axis.
  EXPECT_EQ(out.size[1], 1);
  EXPECT_EQ(out.size[2], 3);
  EXPECT_EQ(out.src.stride[2], 1);
  EXPECT_EQ(out.src.stride[0], 0);
}

}  // namespace
}  // namespace hnq
