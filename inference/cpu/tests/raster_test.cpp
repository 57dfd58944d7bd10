// The Raster execution against a brute-force evaluation of its slices over
// the tensors' logical (NCHW-ordered for packed tensors) element order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "cpu_test_util.h"
#include "hnq_cpu/ops/raster.h"

namespace hnq {
namespace {

using testing_util::CpuFixture;
using testing_util::makeBareOp;

size_t storageIndex(const Tensor* t, size_t logical) {
  if (getTensorDescription(t)->format != DataFormat_NC4HW4 || t->dimensionCount < 2) return logical;
  const size_t N = size_t(t->dims[0].extent), C = size_t(t->dims[1].extent);
  size_t area = 1;
  for (int i = 2; i < t->dimensionCount; ++i) area *= size_t(t->dims[i].extent);
  const size_t p = logical % area, c = (logical / area) % C, n = logical / area / C;
  return ((c / 4 * N + n) * area + p) * 4 + c % 4;
}

size_t logicalCount(const Tensor* t) {
  size_t n = 1;
  for (int i = 0; i < t->dimensionCount; ++i) n *= size_t(t->dims[i].extent);
  return n;
}

struct TensorSpec {
  std::vector<int> shape;
  DimensionType dimType;
};

struct SliceSpec {
  int origin;
  StridedView src, dst;
  int size[3];
};

struct RasterCase {
  const char* name;
  std::vector<TensorSpec> origins;
  TensorSpec output;
  std::vector<SliceSpec> slices;
  int elementBytes;
  float zeroPoint;  // int8 outputs
};

StridedView view(int offset, int s0, int s1, int s2) {
  StridedView v;
  v.offset = offset;
  v.stride[0] = s0;
  v.stride[1] = s1;
  v.stride[2] = s2;
  return v;
}

class RasterCases : public ::testing::TestWithParam<std::tuple<RasterCase, int>> {};

TEST_P(RasterCases, EqualsSliceByElementEvaluation) {
  const RasterCase& c = std::get<0>(GetParam());
  CpuFixture f(std::get<1>(GetParam()));
  const ElementType type = c.elementBytes == 1 ? kInt8 : kFloat32;
  std::vector<Tensor*> origins;
  std::vector<std::vector<uint32_t>> logical;
  for (size_t k = 0; k < c.origins.size(); ++k) {
    Tensor* t = f.tensor(c.origins[k].shape, type, c.origins[k].dimType);
    ASSERT_NE(t, nullptr);
    std::memset(t->host, 0x5a, size_t(f.backend->tensorSize(t, true)));
    std::vector<uint32_t> values(logicalCount(t));
    for (size_t i = 0; i < values.size(); ++i) {
      values[i] = c.elementBytes == 1 ? uint32_t((i * 7 + k * 31 + 1) & 0x7f) : uint32_t(1000 * (k + 1) + i);
      if (c.elementBytes == 1) t->host[storageIndex(t, i)] = uint8_t(values[i]);
      else std::memcpy(t->host + 4 * storageIndex(t, i), &values[i], 4);
    }
    origins.push_back(t);
    logical.push_back(values);
  }
  std::unique_ptr<Tensor> virt(Tensor::createUnallocated(c.output.shape, type, c.output.dimType));
  Tensor* out = f.tensor(c.output.shape, type, c.output.dimType);
  if (c.elementBytes == 1) {
    // An int8 raster: origins and output share one quantisation record.
    auto quant = std::make_shared<QuantInfo>(QuantInfo{1.0f, c.zeroPoint, -128, 127});
    getTensorDescription(out)->quant = quant;
    getTensorDescription(out)->quantDataType = 6;
    for (Tensor* t : origins) {
      getTensorDescription(t)->quant = quant;
      getTensorDescription(t)->quantDataType = 6;
    }
  }
  TensorDescription* vd = getTensorDescription(virt.get());
  vd->memoryKind = MEMORY_VIRTUAL;
  for (const SliceSpec& s : c.slices) {
    RasterSlice r;
    r.origin = origins[size_t(s.origin)];
    r.src = s.src;
    r.dst = s.dst;
    std::memcpy(r.size, s.size, sizeof(r.size));
    vd->regions.push_back(r);
  }
  // Reference: zero (or the zero point), then each slice in order.
  const uint32_t zero = c.elementBytes == 1 ? uint32_t(uint8_t(int8_t(int(c.zeroPoint)))) : 0u;
  std::vector<uint32_t> expected(logicalCount(out), zero);
  for (const SliceSpec& s : c.slices)
    for (int i = 0; i < s.size[0]; ++i)
      for (int j = 0; j < s.size[1]; ++j)
        for (int k = 0; k < s.size[2]; ++k) {
          const int src = s.src.offset + i * s.src.stride[0] + j * s.src.stride[1] + k * s.src.stride[2];
          const int dst = s.dst.offset + i * s.dst.stride[0] + j * s.dst.stride[1] + k * s.dst.stride[2];
          expected[size_t(dst)] = logical[size_t(s.origin)][size_t(src)];
        }
  auto op = makeBareOp(OpType_Raster);
  std::unique_ptr<Execution> e(f.backend->onCreateExecution({virt.get()}, {out}, op.op()));
  ASSERT_TRUE(e);
  // Twice: a second resize must take the slices it rewrote on the first.
  for (int round = 0; round < 2; ++round) {
    std::memset(out->host, 0x33, size_t(f.backend->tensorSize(out, true)));
    ASSERT_EQ(e->onResize({virt.get()}, {out}), NO_ERROR);
    f.backend->onBeginExecute();
    ASSERT_EQ(e->onExecute({virt.get()}, {out}), NO_ERROR);
    f.backend->onEndExecute();
    for (size_t i = 0; i < expected.size(); ++i) {
      uint32_t got = 0;
      if (c.elementBytes == 1) got = out->host[storageIndex(out, i)];
      else std::memcpy(&got, out->host + 4 * storageIndex(out, i), 4);
      ASSERT_EQ(got, expected[i]) << c.name << " round " << round << " element " << i;
    }
  }
}

const RasterCase kCases[] = {
    // NCHW [1,3,4,5] to NHWC [1,4,5,3]: a transpose.
    {"transpose", {{{1, 3, 4, 5}, DIMENSION_NCHW}}, {{1, 4, 5, 3}, DIMENSION_NHWC},
     {{0, view(0, 0, 1, 20), view(0, 0, 3, 1), {1, 20, 3}}}, 4, 0},
    // Identity from packed to planar: one layout conversion.
    {"unpack", {{{2, 3, 2, 2}, DIMENSION_NC4HW4}}, {{2, 3, 2, 2}, DIMENSION_NCHW},
     {{0, view(0, 24, 12, 1), view(0, 24, 12, 1), {1, 2, 12}}}, 4, 0},
    // Packed [1,6,2,3] into channel-last order: the transposing conversion.
    {"packed_to_nhwc", {{{1, 6, 2, 3}, DIMENSION_NC4HW4}}, {{1, 2, 3, 6}, DIMENSION_NHWC},
     {{0, view(0, 36, 6, 1), view(0, 36, 1, 6), {1, 6, 6}}}, 4, 0},
    // Concatenation of two packed 4-channel tensors along channels: packed path.
    {"concat_packed", {{{1, 4, 2, 3}, DIMENSION_NC4HW4}, {{1, 4, 2, 3}, DIMENSION_NC4HW4}},
     {{1, 8, 2, 3}, DIMENSION_NC4HW4},
     {{0, view(0, 24, 6, 1), view(0, 48, 6, 1), {1, 4, 6}}, {1, view(0, 24, 6, 1), view(24, 48, 6, 1), {1, 4, 6}}},
     4, 0},
    // Concatenation of 3-channel packed tensors, batch 2, into planar: converted copies.
    {"concat_odd_channels", {{{2, 3, 2, 2}, DIMENSION_NC4HW4}, {{2, 3, 2, 2}, DIMENSION_NC4HW4}},
     {{2, 6, 2, 2}, DIMENSION_NCHW},
     {{0, view(0, 12, 4, 1), view(0, 24, 4, 1), {2, 3, 4}}, {1, view(0, 12, 4, 1), view(12, 24, 4, 1), {2, 3, 4}}},
     4, 0},
    // Channels 4..7 of a packed 8-channel tensor, batch 1: read directly.
    {"channel_slice_direct", {{{1, 8, 3, 2}, DIMENSION_NC4HW4}}, {{1, 4, 3, 2}, DIMENSION_NCHW},
     {{0, view(24, 6, 6, 1), view(0, 6, 6, 1), {1, 4, 6}}}, 4, 0},
    // Padding: the centre of a 5x5 plane, the border zero.
    {"pad", {{{1, 2, 3, 3}, DIMENSION_NCHW}}, {{1, 2, 5, 5}, DIMENSION_NCHW},
     {{0, view(0, 9, 3, 1), view(6, 25, 5, 1), {2, 3, 3}}}, 4, 0},
    // Int8 padding with zero point -128: uncovered bytes 0x80.
    {"pad_int8", {{{1, 2, 3, 3}, DIMENSION_NCHW}}, {{1, 2, 5, 5}, DIMENSION_NCHW},
     {{0, view(0, 9, 3, 1), view(6, 25, 5, 1), {2, 3, 3}}}, 1, -128},
    // Padding into a packed output from a planar origin: planar temporary.
    {"pad_into_packed", {{{2, 5, 3, 3}, DIMENSION_NCHW}}, {{2, 5, 4, 4}, DIMENSION_NC4HW4},
     {{0, view(0, 9, 3, 1), view(0, 16, 4, 1), {10, 3, 3}}}, 4, 0},
    // One large slice (H/W swap, 2 x 5 x 12 x 10): cut over the threads.
    {"large_swap", {{{2, 5, 12, 10}, DIMENSION_NCHW}}, {{2, 5, 10, 12}, DIMENSION_NCHW},
     {{0, view(0, 120, 1, 10), view(0, 120, 12, 1), {10, 10, 12}}}, 4, 0},
    // Packed output with no slices: zero fill only.
    {"empty_packed", {}, {{1, 5, 2, 2}, DIMENSION_NC4HW4}, {}, 4, 0},
};

INSTANTIATE_TEST_SUITE_P(Slices, RasterCases,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(1, 2, 4)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_t" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST(Raster, SliceOutsideItsTensorsIsRefused) {
  CpuFixture f(1);
  Tensor* origin = f.tensor({1, 2, 3, 3});
  Tensor* out = f.tensor({1, 2, 3, 3});
  std::unique_ptr<Tensor> virt(Tensor::createUnallocated({1, 2, 3, 3}, kFloat32));
  RasterSlice r;
  r.origin = origin;
  r.size[2] = 18;
  r.src.offset = 1;  // reads one element past the end
  getTensorDescription(virt.get())->memoryKind = MEMORY_VIRTUAL;
  getTensorDescription(virt.get())->regions.push_back(r);
  auto op = makeBareOp(OpType_Raster);
  std::unique_ptr<Execution> e(f.backend->onCreateExecution({virt.get()}, {out}, op.op()));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->onResize({virt.get()}, {out}), INVALID_VALUE);
  getTensorDescription(virt.get())->regions[0].src.offset = 0;
  getTensorDescription(virt.get())->regions[0].dst.stride[2] = -1;  // writes before the start
  EXPECT_EQ(e->onResize({virt.get()}, {out}), INVALID_VALUE);
}

// An int8 output's zero point fills what no slice covers. One that is no
// int8 value (from the model's record) is refused at resize.
TEST(Raster, Int8ZeroPointOutsideTheRangeIsRefused) {
  CpuFixture f(1);
  Tensor* origin = f.tensor({1, 1, 2, 2}, kInt8, DIMENSION_NCHW);
  Tensor* out = f.tensor({1, 1, 2, 4}, kInt8, DIMENSION_NCHW);
  std::unique_ptr<Tensor> virt(Tensor::createUnallocated({1, 1, 2, 4}, kInt8, DIMENSION_NCHW));
  RasterSlice r;
  r.origin = origin;
  r.size[2] = 4;  // half of the output
  getTensorDescription(virt.get())->memoryKind = MEMORY_VIRTUAL;
  getTensorDescription(virt.get())->regions.push_back(r);
  // Origin and output share one record, as an int8 raster's do.
  auto quant = std::make_shared<QuantInfo>(QuantInfo{1.0f, 0.0f, -128, 127});
  for (Tensor* t : {origin, out}) {
    getTensorDescription(t)->quant = quant;
    getTensorDescription(t)->quantDataType = 6;
  }
  auto op = makeBareOp(OpType_Raster);
  std::unique_ptr<Execution> e(f.backend->onCreateExecution({virt.get()}, {out}, op.op()));
  ASSERT_TRUE(e);
  struct Case {
    float zero;
    ErrorCode code;
  };
  for (const Case& c : {Case{255.0f, INVALID_VALUE}, Case{-129.0f, INVALID_VALUE}, Case{std::nanf(""), INVALID_VALUE},
                        Case{1e10f, INVALID_VALUE}, Case{127.0f, NO_ERROR}, Case{-128.0f, NO_ERROR}}) {
    quant->zero = c.zero;
    EXPECT_EQ(e->onResize({virt.get()}, {out}), c.code) << c.zero;
  }
}

// Scalars and vectors tagged with the packed format hold their elements
// plainly (no channel axis to pad). Copies between them and packed tensors
// must move exactly the logical elements: each tensor lives in a buffer of
// its storage size followed by guard words that must stay untouched.
struct PackedTagCase {
  const char* name;
  std::vector<int> src, dst;
};

class RasterPackedTagWithoutChannels : public ::testing::TestWithParam<std::tuple<PackedTagCase, int>> {};

TEST_P(RasterPackedTagWithoutChannels, CopiesOnlyTheLogicalElements) {
  const PackedTagCase& c = std::get<0>(GetParam());
  CpuFixture f(std::get<1>(GetParam()));
  constexpr size_t kGuard = 8;
  constexpr uint32_t kGuardWord = 0xdeadbeefu, kSourceFill = 0x5a5a5a5au;
  std::unique_ptr<Tensor> src(Tensor::createUnallocated(c.src, kFloat32, DIMENSION_NC4HW4));
  std::unique_ptr<Tensor> out(Tensor::createUnallocated(c.dst, kFloat32, DIMENSION_NC4HW4));
  const size_t srcStored = size_t(f.backend->tensorSize(src.get()));
  const size_t outStored = size_t(f.backend->tensorSize(out.get()));
  // The source's words past its storage differ from the guard, so a copy
  // that reads and writes too much shows in the output's guard.
  std::vector<uint32_t> srcBuffer(srcStored + kGuard, kSourceFill), outBuffer(outStored + kGuard, kGuardWord);
  const size_t n = logicalCount(src.get());
  ASSERT_EQ(n, logicalCount(out.get()));
  for (size_t i = 0; i < n; ++i) srcBuffer[storageIndex(src.get(), i)] = uint32_t(100 + i);
  for (Tensor* t : {src.get(), out.get()}) getTensorDescription(t)->backend = f.backend.get();
  src->host = reinterpret_cast<uint8_t*>(srcBuffer.data());
  out->host = reinterpret_cast<uint8_t*>(outBuffer.data());
  std::unique_ptr<Tensor> virt(Tensor::createUnallocated(c.dst, kFloat32, DIMENSION_NC4HW4));
  getTensorDescription(virt.get())->memoryKind = MEMORY_VIRTUAL;
  RasterSlice r;
  r.origin = src.get();
  r.size[2] = int(n);
  getTensorDescription(virt.get())->regions.push_back(r);
  auto op = makeBareOp(OpType_Raster);
  std::unique_ptr<Execution> e(f.backend->onCreateExecution({virt.get()}, {out.get()}, op.op()));
  ASSERT_TRUE(e);
  ASSERT_EQ(e->onResize({virt.get()}, {out.get()}), NO_ERROR);
  f.backend->onBeginExecute();
  ASSERT_EQ(e->onExecute({virt.get()}, {out.get()}), NO_ERROR);
  f.backend->onEndExecute();
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(outBuffer[storageIndex(out.get(), i)], uint32_t(100 + i)) << c.name << " element " << i;
  for (size_t i = outStored; i < outBuffer.size(); ++i) EXPECT_EQ(outBuffer[i], kGuardWord) << c.name << " guard " << i;
  src->host = nullptr;
  out->host = nullptr;
}

const PackedTagCase kPackedTagCases[] = {
    {"scalar_to_scalar", {}, {}},
    {"vector_to_vector", {3}, {3}},
    {"scalar_to_packed", {}, {1, 1, 1, 1}},
    {"packed_to_scalar", {1, 1, 1, 1}, {}},
    {"vector_to_packed", {5}, {1, 5, 1, 1}},
};

INSTANTIATE_TEST_SUITE_P(Slices, RasterPackedTagWithoutChannels,
                         ::testing::Combine(::testing::ValuesIn(kPackedTagCases), ::testing::Values(1, 4)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_t" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST(Raster, CopyRegionWordTransposeAndSplit) {
  // 6 x 5 words transposed through copyRegion equals the element formula.
  float src[30], dst[30];
  for (int i = 0; i < 30; ++i) src[i] = float(i);
  RasterSlice r;
  r.size[0] = 1;
  r.size[1] = 6;
  r.size[2] = 5;
  r.src.stride[1] = 5;
  r.src.stride[2] = 1;
  r.dst.stride[1] = 1;
  r.dst.stride[2] = 6;
  copyRegion(r, 4, reinterpret_cast<uint8_t*>(src), reinterpret_cast<uint8_t*>(dst), stridedCopy32);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(dst[x * 6 + y], src[y * 5 + x]);
  int32_t b = 1, c = 1, a = 1;
  std::unique_ptr<Tensor> t(Tensor::createUnallocated({2, 1, 3, 1, 5}, kFloat32));
  splitBatchChannelArea(t.get(), &b, &c, &a);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(a, 5);
}

}  // namespace
}  // namespace hnq
