/*
 * Checks tensor geometry, storage ownership, data type conversion, quantisation defaults and
 * comparison, mostly against literal expected values. Size and layout cases run as parameterised
 * tables; the rest build small tensors directly. Many tensors are created without storage, because
 * shape and stride logic needs only the extents, type and layout. Where a function reports trouble
 * through the log, the test clears the captured log first so that an earlier message cannot
 * satisfy the check.
 */
#include "hnq_core/tensor.h"

#include <gtest/gtest.h>

#include <string>
#include <orvia_platform/log_capture.h>

#include <memory>

#include "hnq_core/utils.h"

namespace hnq {
namespace {

using orvia::platform::log_clear;
using orvia::platform::log_contains;

// The expected size is in bytes, while the strides count elements.
struct SizeCase {
  std::vector<int> shape;
  DimensionType dimType;
  ElementType type;
  int bytes;
  std::vector<int> strides;
};

class TensorSize : public ::testing::TestWithParam<SizeCase> {};

// Only the first dimensionCount strides are compared, so a tensor without dimensions must match an
// empty list.
TEST_P(TensorSize, ByteSizeAndStrides) {
  const SizeCase& c = GetParam();
  std::unique_ptr<Tensor> t(Tensor::createUnallocated(c.shape, c.type, c.dimType));
  EXPECT_EQ(t->byteSize(), c.bytes);
  std::vector<int> strides;
  for (int i = 0; i < t->dimensionCount; ++i) strides.push_back(t->stride(i));
  EXPECT_EQ(strides, c.strides);
}

// In the packed layout channels are rounded up to a multiple of 4: 3 channels of 5x5 floats take
// 4*25*4 = 400 bytes against 300 unpacked, and 5 channels count as 8, giving a batch stride of 8*9
// = 72. An empty shape is a single element, 4 bytes here. In the oversized case the strides still
// fit and are reported as usual, although the size is 0.
INSTANTIATE_TEST_SUITE_P(
    Shapes, TensorSize,
    ::testing::Values(SizeCase{{1, 3, 5, 5}, DIMENSION_NC4HW4, kFloat32, 400, {100, 25, 5, 1}},
                      SizeCase{{1, 3, 5, 5}, DIMENSION_NCHW, kFloat32, 300, {75, 25, 5, 1}},
                      SizeCase{{}, DIMENSION_NCHW, kFloat32, 4, {}},
                      SizeCase{{2, 5, 3, 3}, DIMENSION_NC4HW4, kInt8, 2 * 8 * 9, {72, 9, 3, 1}},
                      SizeCase{{2, 3}, DIMENSION_NHWC, kInt32, 24, {3, 1}},
                      // A size that does not fit 31 bits reports 0, not a wrapped count.
                      SizeCase{{65536, 65536, 4}, DIMENSION_NCHW, kFloat32, 0,
                               {65536 * 4, 4, 1}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

struct ReorderCase {
  std::vector<int> shape;
  DimensionType from, to;
  std::vector<int> expected;
};

class TensorReorder : public ::testing::TestWithParam<ReorderCase> {};

// Builds a tensor from another one's shape in a new layout, without allocating, so host stays
// null. Extents past the dimension count must read 1 up to the fourth; the five-dimensional case
// has none to check.
TEST_P(TensorReorder, ExtentsFollowTheLayout) {
  const ReorderCase& c = GetParam();
  std::unique_ptr<Tensor> src(Tensor::createUnallocated(c.shape, kFloat32, c.from));
  Tensor t(src.get(), c.to, false);
  EXPECT_EQ(t.shape(), c.expected);
  EXPECT_EQ(t.host, nullptr);
  for (int i = t.dimensionCount; i < 4; ++i) EXPECT_EQ(t.dims[i].extent, 1);
}

// From NHWC the last extent moves to position 1 and the others shift right, so {2, 4, 5, 6, 7}
// becomes {2, 7, 4, 5, 6}. Two-dimensional shapes stay as they are. The packed layout keeps the
// true channel extent of 3, since its padding shows only in strides and size.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TensorReorder,
    ::testing::Values(ReorderCase{{1, 8, 6, 3}, DIMENSION_NHWC, DIMENSION_NCHW, {1, 3, 8, 6}},
                      ReorderCase{{1, 3, 8, 6}, DIMENSION_NCHW, DIMENSION_NHWC, {1, 8, 6, 3}},
                      ReorderCase{{1, 3, 8, 6}, DIMENSION_NCHW, DIMENSION_NC4HW4, {1, 3, 8, 6}},
                      ReorderCase{{2, 4, 5, 6, 7}, DIMENSION_NHWC, DIMENSION_NCHW, {2, 7, 4, 5, 6}},
                      ReorderCase{{5, 7}, DIMENSION_NCHW, DIMENSION_NHWC, {5, 7}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A tensor given a pointer borrows it: host is that very address, and the memory kind marks it as
// not owned. Given null, the tensor allocates its own block, aligned to 64 bytes, and is marked as
// the owner.
TEST(Tensor, HostStorageOwnership) {
  float data[6] = {1, 2, 3, 4, 5, 6};
  {
    std::unique_ptr<Tensor> t(Tensor::createHost({2, 3}, kFloat32, data));
    EXPECT_EQ(t->host, reinterpret_cast<uint8_t*>(data));
    EXPECT_EQ(getTensorDescription(t.get())->memoryKind, MEMORY_BACKEND);
  }
  EXPECT_EQ(data[5], 6.0f);  // still ours: not freed (ASan would object)
  std::unique_ptr<Tensor> owned(Tensor::createHost({2, 3}, kFloat32, nullptr));
  ASSERT_NE(owned->host, nullptr);
  EXPECT_EQ(getTensorDescription(owned.get())->memoryKind, MEMORY_HOST_OWNED);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(owned->host) % 64, 0u);
}

// Both tensors use one counted description, and a changed extent in the source is seen through the
// reference, so neither can be reshaped alone. The final write would touch freed memory if the
// reference had released the block.
TEST(Tensor, ReferenceSharesDescriptionAndNeverFreesTheBlock) {
  std::unique_ptr<Tensor> source(Tensor::createHost({1, 2, 3, 4}, kFloat32, nullptr));
  std::unique_ptr<Tensor> ref(Tensor::createReference(source.get()));
  EXPECT_EQ(getTensorDescription(ref.get()), getTensorDescription(source.get()));
  EXPECT_EQ(getTensorDescription(source.get())->refCount(), 2);
  source->dims[2].extent = 9;
  EXPECT_EQ(ref->shape(), (std::vector<int>{1, 2, 9, 4}));
  ref.reset();  // a reference going first leaves the block to its owner
  EXPECT_EQ(getTensorDescription(source.get())->refCount(), 1);
  source->data<float>()[0] = 1.0f;
}

// Several data types share one element type, so the conversion does not round-trip: 9 maps to
// 0/32, and 0/32 maps back to 3. Likewise 2 becomes 2/32, which maps back to 1, while 2 itself is
// the answer for 2/64.
TEST(Tensor, DataTypeTable) {
  struct Case {
    int dataType;
    ElementType type;
  };
  const Case cases[] = {{1, ElementType(2, 32)}, {2, ElementType(2, 32)}, {3, ElementType(0, 32)},
                        {9, ElementType(0, 32)}, {10, ElementType(0, 32)}, {13, ElementType(0, 32)},
                        {4, ElementType(1, 8)},   {12, ElementType(1, 8)},  {5, ElementType(0, 16)},
                        {15, ElementType(0, 16)}, {6, ElementType(0, 8)},   {11, ElementType(0, 8)},
                        {14, ElementType(2, 16)}, {16, ElementType(1, 16)}, {17, ElementType(1, 16)}};
  for (const Case& c : cases) {
    Tensor t(1);
    applyDataType(&t, c.dataType);
    EXPECT_EQ(t.type, c.type) << c.dataType;
    EXPECT_EQ(elementTypeFromDataType(c.dataType), c.type) << c.dataType;
  }
  const std::pair<ElementType, int> reverse[] = {
      {ElementType(2, 64), 2}, {ElementType(2, 32), 1}, {ElementType(2, 16), 14},
      {ElementType(1, 16), 17}, {ElementType(1, 8), 4},  {ElementType(0, 8), 6},
      {ElementType(0, 16), 5},  {ElementType(0, 32), 3}, {ElementType(0, 64), 9}};
  for (const auto& r : reverse) EXPECT_EQ(dataTypeFromElementType(r.first), r.second);
  // The two conversions treat an unsupported number differently: applyDataType leaves the tensor's
  // type alone, while elementTypeFromDataType falls back to kFloat32. Starting from kInt8 keeps
  // the two outcomes apart.
  for (int bad : {7, 8, 19, 0, 99}) {
    log_clear();
    Tensor t(1);
    t.type = kInt8;
    applyDataType(&t, bad);
    EXPECT_EQ(t.type, kInt8) << bad;
    EXPECT_TRUE(log_contains("HNQJNI", "Unsupported data type!")) << bad;
    EXPECT_EQ(elementTypeFromDataType(bad), kFloat32);
  }
  log_clear();
  // The same 2/32 type with a third argument of 4 has no data type. The result 0 is itself among
  // the unsupported numbers above.
  EXPECT_EQ(dataTypeFromElementType(ElementType(2, 32, 4)), 0);
  EXPECT_TRUE(log_contains("HNQJNI", "Unsupported data type!"));
}

// A tensor without quantisation info reports scale-like zeros and the range -127 to 127 instead of
// failing.
TEST(Tensor, QuantParameters) {
  Tensor t(4);
  EXPECT_EQ(quantParametersOf(&t), (std::vector<float>{0, 0, -127, 127}));
  getTensorDescription(&t)->quant = std::make_shared<QuantInfo>(QuantInfo{0.5f, 3, -20, 40});
  EXPECT_EQ(quantParametersOf(&t), (std::vector<float>{0.5f, 3, -20, 40}));
}

// Going to NHWC turns {2, 3, 4, 5} into {2, 4, 5, 3}, with a batch stride of 4*5*3 = 60, and the
// type comes along. Going on to the packed layout restores the extents, but the batch stride is
// 4*4*5 = 80.
TEST(Tensor, ShapeCopies) {
  std::unique_ptr<Tensor> nchw(Tensor::createUnallocated({2, 3, 4, 5}, kInt32, DIMENSION_NCHW));
  Tensor nhwc(4, DIMENSION_NHWC);
  copyShapeToFormat(nchw.get(), &nhwc, DataFormat_NHWC);
  EXPECT_EQ(nhwc.shape(), (std::vector<int>{2, 4, 5, 3}));
  EXPECT_EQ(nhwc.type, kInt32);
  EXPECT_EQ(nhwc.stride(0), 60);
  Tensor back(4, DIMENSION_NC4HW4);
  copyShapeToFormat(&nhwc, &back, DataFormat_NC4HW4);
  EXPECT_EQ(back.shape(), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(back.stride(0), 80);  // channels padded to 4 in the packed layout
  Tensor two(4, DIMENSION_NCHW);
  std::unique_ptr<Tensor> small(Tensor::createUnallocated({6, 7}, kFloat32));
  // The target starts with four dimensions and shrinks to two; the extents it no longer uses must
  // go back to 1.
  copyShape(small.get(), &two, false);
  EXPECT_EQ(two.dimensionCount, 2);
  EXPECT_EQ(two.dims[2].extent, 1);
  EXPECT_EQ(two.dims[3].extent, 1);
}

TEST(CompareTensors, Cases) {
  float a[4] = {1.0f, 2.0f, 1e-9f, 4.0f};
  float b[4] = {1.0f, 2.0f, -2e-9f, 4.0f};
  std::unique_ptr<Tensor> ta(Tensor::createHost({4}, kFloat32, a));
  std::unique_ptr<Tensor> tb(Tensor::createHost({4}, kFloat32, b));
  // The third elements differ in sign and size, yet even a tolerance of 0 accepts them: values
  // this close to zero count as equal.
  EXPECT_TRUE(compareTensors(ta.get(), tb.get(), 0.0f, false, true));
  // The tensor borrows this array, so the change is visible to the next comparison. Measured
  // against the element itself, 0.1 is about 10 %, over the 5 % allowed.
  b[0] = 1.1f;
  log_clear();
  EXPECT_FALSE(compareTensors(ta.get(), tb.get(), 0.05f, false, true));
  EXPECT_TRUE(log_contains("HNQJNI", "0: 1.000000 != 1.100000"));
  // Against the largest magnitude (4) the 0.1 difference is within 5 %.
  EXPECT_TRUE(compareTensors(ta.get(), tb.get(), 0.05f, true, false));
  // The same bytes viewed as integers: the type mismatch is reported and fails the comparison,
  // however wide the tolerance.
  std::unique_ptr<Tensor> ti(Tensor::createHost({4}, kInt32, a));
  log_clear();
  EXPECT_FALSE(compareTensors(ti.get(), tb.get(), 1.0f, false, true));
  EXPECT_TRUE(log_contains("HNQJNI", "NOT equal in type: 0/32 - 2/32."));
  std::unique_ptr<Tensor> t5(Tensor::createHost({5}, kFloat32, nullptr));
  log_clear();
  EXPECT_FALSE(compareTensors(t5.get(), tb.get(), 1.0f, false, true));
  EXPECT_TRUE(log_contains("HNQJNI", "NOT equal in dimensions[0]: 5 - 4."));
}

// Extents a damaged model can give: strides never wrap (the running product
// is held at 2^40, a negative extent counts as 0) and such a shape has no size.
TEST(TensorExtremes, StridesAndSizeOfHostileShapes) {
  // Strides build up from the last axis. In the first row they run 1, 2^30, then 2^60, which is
  // held and reported as INT32_MAX. In the second, 1, 4 and 12 are followed by 12*0 = 0 because of
  // the -5.
  const struct {
    std::vector<int> shape;
    std::vector<int> strides;
  } cases[] = {
      {{-208, 1 << 30, 1 << 30, 1 << 30}, {INT32_MAX, INT32_MAX, 1 << 30, 1}},
      {{2, -5, 3, 4}, {0, 12, 4, 1}},
      {{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, {INT32_MAX, INT32_MAX, INT32_MAX, 1}},
  };
  for (const auto& c : cases) {
    Tensor t(4, DIMENSION_NCHW);
    // The extents are written straight into the tensor, so the strides have to be computed
    // explicitly before they are read.
    for (int i = 0; i < 4; ++i) t.dims[i].extent = c.shape[size_t(i)];
    computeStrides(&t);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t.dims[i].stride, c.strides[size_t(i)]) << i;
    EXPECT_EQ(t.byteSize(), 0);
  }
}

}  // namespace
}  // namespace hnq
