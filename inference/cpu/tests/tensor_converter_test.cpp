/*
 * Checks the CPU tensor layout converter by running CPUTensorConver on small host tensors and
 * comparing the results with index formulas written out in the tests. Data goes from planar to
 * packed, on to interleaved and back, with a loop on one thread calling convert once per part, as
 * a set of workers would. Further tests pin down which part does the work, how element width
 * affects copying and packing, and which codes and log messages a refused conversion gives. The
 * kernel table is set up before each test, and results are compared exactly because converting
 * only moves values.
 */
#include "hnq_cpu/tensor_converter.h"

#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace hnq {
namespace {

// gtest builds a fresh fixture per test, so initCoreKernelTable is called again for every test run
// in the same process and has to tolerate that.
class ConverterTest : public ::testing::Test {
 protected:
  void SetUp() override { initCoreKernelTable(); }
};

// Element (n, c, y, x) of an N x C x H x W tensor in the CPU's packed layout.
size_t packedIndex(int n, int c, int y, int x, int N, int H, int W) {
  // Blocks of four channels are outermost, then batch, row and column, with the four lanes
  // innermost. For a 2 x 5 x 3 x 3 tensor, n=1, c=4, y=0, x=2 gives ((1 * 2 + 1) * 9 + 0 + 2) * 4
  // + 0 = 116, out of 144 slots.
  return ((size_t(c / 4) * N + n) * H * W + size_t(y) * W + x) * 4 + c % 4;
}

// Logical extents, whatever the layout; parts is how many convert calls make up one whole
// conversion.
struct ConvertCase {
  int N, C, H, W;
  int parts;
};

// WithParamInterface adds only the parameter, since ConverterTest already brings in the
// ::testing::Test base.
class ConvertRoundTrip : public ConverterTest, public ::testing::WithParamInterface<ConvertCase> {};

// Each stage feeds a later one, so the order matters: packed is checked element by element first,
// then serves as source and as reference. ASSERT stops at the first mismatch, before a bad tensor
// is used further.
TEST_P(ConvertRoundTrip, PlanarPackedInterleaved) {
  const ConvertCase& k = GetParam();
  std::unique_ptr<Tensor> nchw(Tensor::createHost({k.N, k.C, k.H, k.W}, kFloat32, nullptr, DIMENSION_NCHW));
  float* p = nchw->data<float>();
  // Values start at 1, so no real element can be mistaken for the zeros expected in the padding
  // lanes.
  for (int i = 0; i < nchw->elementCount(); ++i) p[i] = float(i + 1);
  std::unique_ptr<Tensor> packed(Tensor::createHost({k.N, k.C, k.H, k.W}, kFloat32, nullptr, DIMENSION_NC4HW4));
  // A nonzero pattern in advance makes a padding lane that convert leaves unwritten show up as a
  // mismatch.
  std::memset(packed->host, 0x7f, size_t(packed->byteSize()));
  for (int t = 0; t < k.parts; ++t) ASSERT_EQ(CPUTensorConver::convert(nchw.get(), packed.get(), nullptr, t, k.parts), 0);
  const float* q = packed->data<float>();
  // Rounds the channels up to whole blocks of four: 5 gives 8, so channels 5 to 7 are padding and
  // must read 0.
  const int C4 = (k.C + 3) / 4 * 4;
  for (int n = 0; n < k.N; ++n)
    for (int c = 0; c < C4; ++c)
      for (int y = 0; y < k.H; ++y)
        for (int x = 0; x < k.W; ++x) {
          const float expected = c < k.C ? p[((n * k.C + c) * k.H + y) * k.W + x] : 0.0f;
          ASSERT_EQ(q[packedIndex(n, c, y, x, k.N, k.H, k.W)], expected) << n << c << y << x;
        }
  // Packed to NHWC, NHWC to NCHW: back where we started.
  std::unique_ptr<Tensor> nhwc(Tensor::createHost({k.N, k.H, k.W, k.C}, kFloat32, nullptr, DIMENSION_NHWC));
  for (int t = 0; t < k.parts; ++t) ASSERT_EQ(CPUTensorConver::convert(packed.get(), nhwc.get(), nullptr, t, k.parts), 0);
  const float* h = nhwc->data<float>();
  for (int n = 0; n < k.N; ++n)
    for (int c = 0; c < k.C; ++c)
      for (int y = 0; y < k.H; ++y)
        for (int x = 0; x < k.W; ++x)
          ASSERT_EQ(h[((n * k.H + y) * k.W + x) * k.C + c], p[((n * k.C + c) * k.H + y) * k.W + x]);
  std::unique_ptr<Tensor> back(Tensor::createHost({k.N, k.C, k.H, k.W}, kFloat32, nullptr, DIMENSION_NCHW));
  for (int t = 0; t < k.parts; ++t) ASSERT_EQ(CPUTensorConver::convert(nhwc.get(), back.get(), nullptr, t, k.parts), 0);
  ASSERT_EQ(std::memcmp(back->host, nchw->host, size_t(nchw->byteSize())), 0);
  // Packed to planar directly.
  std::unique_ptr<Tensor> planar(Tensor::createHost({k.N, k.C, k.H, k.W}, kFloat32, nullptr, DIMENSION_NCHW));
  for (int t = 0; t < k.parts; ++t) ASSERT_EQ(CPUTensorConver::convert(packed.get(), planar.get(), nullptr, t, k.parts), 0);
  ASSERT_EQ(std::memcmp(planar->host, nchw->host, size_t(nchw->byteSize())), 0);
  // NHWC to packed.
  std::unique_ptr<Tensor> packed2(Tensor::createHost({k.N, k.C, k.H, k.W}, kFloat32, nullptr, DIMENSION_NC4HW4));
  for (int t = 0; t < k.parts; ++t) ASSERT_EQ(CPUTensorConver::convert(nhwc.get(), packed2.get(), nullptr, t, k.parts), 0);
  // The reference was already verified above, so a byte comparison is enough to show that both
  // routes into the packed layout agree.
  ASSERT_EQ(std::memcmp(packed2->host, packed->host, size_t(packed->byteSize())), 0);
}

// The shapes mix channel counts that fill their last block (4, 8) with ones that do not (3, 5, 7,
// 9), include 1 x 1 planes, and in three cases use more parts than batches, where each part must
// still return 0.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ConvertRoundTrip,
    ::testing::Values(ConvertCase{1, 3, 2, 2, 1}, ConvertCase{2, 5, 3, 3, 2}, ConvertCase{2, 5, 3, 3, 1},
                      ConvertCase{2, 7, 1, 1, 3}, ConvertCase{1, 8, 1, 1, 1}, ConvertCase{3, 4, 2, 5, 4},
                      ConvertCase{1, 9, 3, 4, 4}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(ConverterTest, PartsSplitBatches) {
  // 2 x 5 x 3 x 3 packed to planar in 2 parts: part 0 writes batch 0 only.
  std::unique_ptr<Tensor> packed(Tensor::createHost({2, 5, 3, 3}, kFloat32, nullptr, DIMENSION_NC4HW4));
  float* q = packed->data<float>();
  // All values are 0 or more, so the -1 marker below cannot come from converted data.
  for (int i = 0; i < packed->byteSize() / 4; ++i) q[i] = float(i);
  std::unique_ptr<Tensor> planar(Tensor::createHost({2, 5, 3, 3}, kFloat32, nullptr, DIMENSION_NCHW));
  std::fill(planar->data<float>(), planar->data<float>() + 90, -1.0f);
  ASSERT_EQ(CPUTensorConver::convert(packed.get(), planar.get(), nullptr, 0, 2), 0);
  // One batch holds 5 * 3 * 3 = 45 elements, so index 45 is the first element of batch 1, which
  // belongs to part 1.
  for (int i = 0; i < 45; ++i) EXPECT_NE(planar->data<float>()[i], -1.0f);
  for (int i = 45; i < 90; ++i) EXPECT_EQ(planar->data<float>()[i], -1.0f);
}

// The two layouts differ, yet a single dimension is neither reordered nor padded to a multiple of
// four. The tensors work directly on v and out, so the result can be read from out.
TEST_F(ConverterTest, OneDimensionIsCopiedByteForByte) {
  float v[6] = {1, 2, 3, 4, 5, 6}, out[6] = {};
  std::unique_ptr<Tensor> a(Tensor::createHost({6}, kFloat32, v, DIMENSION_NC4HW4));
  std::unique_ptr<Tensor> b(Tensor::createHost({6}, kFloat32, out, DIMENSION_NHWC));
  ASSERT_EQ(CPUTensorConver::convert(a.get(), b.get(), nullptr, 0, 1), 0);
  EXPECT_EQ(std::memcmp(v, out, sizeof(v)), 0);
}

TEST_F(ConverterTest, Int16TransposeRunsOnPartZeroOnly) {
  std::unique_ptr<Tensor> nhwc(Tensor::createHost({1, 2, 3, 5}, ElementType(0, 16), nullptr, DIMENSION_NHWC));
  int16_t* s = nhwc->data<int16_t>();
  // The values run from -40 to 47 in steps of 3 and skip 0, so a zero in the output means
  // untouched.
  for (int i = 0; i < 30; ++i) s[i] = int16_t(i * 3 - 40);
  std::unique_ptr<Tensor> nchw(Tensor::createHost({1, 5, 2, 3}, ElementType(0, 16), nullptr, DIMENSION_NCHW));
  std::memset(nchw->host, 0, 60);
  // The idle parts go first; once part 0 has filled the output, a stray write of the same values
  // would go unnoticed.
  for (int t = 1; t < 4; ++t) {
    ASSERT_EQ(CPUTensorConver::convert(nhwc.get(), nchw.get(), nullptr, t, 4), 0);
    for (int i = 0; i < 30; ++i) ASSERT_EQ(nchw->data<int16_t>()[i], 0);
  }
  ASSERT_EQ(CPUTensorConver::convert(nhwc.get(), nchw.get(), nullptr, 0, 4), 0);
  for (int c = 0; c < 5; ++c)
    for (int p = 0; p < 6; ++p) EXPECT_EQ(nchw->data<int16_t>()[c * 6 + p], s[p * 5 + c]);
}

// A 16-bit float tensor (a model's half or bfloat16 input) holds two bytes an
// element, not the table's float size: a packed copy moves exactly its
// bytes, and packing places each 16-bit element as the int16 packing would.
// The guard words after each tensor's bytes stay untouched.
TEST_F(ConverterTest, SixteenBitFloatsMoveTheirOwnBytes) {
  const ElementType half(2, 16);
  const int N = 2, C = 5, H = 3, W = 4, C4 = 8;
  const size_t packedCount = size_t(N) * C4 * H * W, planarCount = size_t(N) * C * H * W, guard = 64;
  // The guard words differ between source and copy, so copying past the end would bring 0xabcd
  // into the 0x1111 area.
  std::vector<uint16_t> source(packedCount + guard, 0xabcd), copy(packedCount + guard, 0x1111);
  for (size_t i = 0; i < packedCount; ++i) source[i] = uint16_t(i * 7 + 1);
  std::unique_ptr<Tensor> a(Tensor::createHost({N, C, H, W}, half, source.data(), DIMENSION_NC4HW4));
  std::unique_ptr<Tensor> b(Tensor::createHost({N, C, H, W}, half, copy.data(), DIMENSION_NC4HW4));
  EXPECT_EQ(CPUTensorConver::elementBytes(a.get(), nullptr), 2);
  ASSERT_EQ(CPUTensorConver::convert(a.get(), b.get(), nullptr, 0, 1), 0);
  // The loop includes the padding lanes, which hold nonzero values here: a copy between equal
  // layouts keeps them and does not clear them.
  for (size_t i = 0; i < packedCount; ++i) ASSERT_EQ(copy[i], source[i]) << i;
  for (size_t i = packedCount; i < copy.size(); ++i) ASSERT_EQ(copy[i], 0x1111) << i;

  std::vector<uint16_t> planar(planarCount + guard, 0x2222), packed(packedCount + guard, 0x3333);
  for (size_t i = 0; i < planarCount; ++i) planar[i] = uint16_t(i + 100);
  std::unique_ptr<Tensor> p(Tensor::createHost({N, C, H, W}, half, planar.data(), DIMENSION_NCHW));
  std::unique_ptr<Tensor> q(Tensor::createHost({N, C, H, W}, half, packed.data(), DIMENSION_NC4HW4));
  ASSERT_EQ(CPUTensorConver::convert(p.get(), q.get(), nullptr, 0, 1), 0);
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < C; ++c)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
          ASSERT_EQ(packed[packedIndex(n, c, y, x, N, H, W)], planar[((n * C + c) * H + y) * W + x]);
  for (size_t i = packedCount; i < packed.size(); ++i) ASSERT_EQ(packed[i], 0x3333) << i;
}

TEST_F(ConverterTest, WidthWithoutKernelAndUnknownFormat) {
  std::unique_ptr<Tensor> wide(Tensor::createHost({1, 3, 2, 2}, ElementType(0, 64), nullptr, DIMENSION_NCHW));
  std::unique_ptr<Tensor> packed(Tensor::createHost({1, 3, 2, 2}, ElementType(0, 64), nullptr, DIMENSION_NC4HW4));
  std::memset(packed->host, 0x11, size_t(packed->byteSize()));
  // Clearing the log first ensures that the message found below comes from this convert call.
  orvia::platform::log_clear();
  EXPECT_EQ(CPUTensorConver::convert(wide.get(), packed.get(), nullptr, 0, 1), 2);
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "Error in CPUTensorConver\n"));
  // The refusal must come before any output is written; the first byte stands for the rest.
  EXPECT_EQ(packed->host[0], 0x11);
  std::unique_ptr<Tensor> unknown(Tensor::createHost({1, 3, 2, 2}, kFloat32, nullptr, DIMENSION_NCHW));
  std::unique_ptr<Tensor> other(Tensor::createHost({1, 3, 2, 2}, kFloat32, nullptr, DIMENSION_NCHW));
  // The format is overwritten after creation, so the tensor has ordinary storage and only its
  // description is unknown.
  getTensorDescription(unknown.get())->format = DataFormat_UNKNOWN;
  orvia::platform::log_clear();
  EXPECT_EQ(CPUTensorConver::convert(unknown.get(), other.get(), nullptr, 0, 1), 5);
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "unknown data format!\nsrc: UNKNOWN, dst: NCHW\n"));
}

// Only the shape is needed, so the tensor has no storage. The format argument decides how the same
// extents are read: 4 * 5 = 20 for NCHW, 3 * 4 = 12 for NHWC.
TEST_F(ConverterTest, SplitDims) {
  std::unique_ptr<Tensor> t(Tensor::createUnallocated({2, 3, 4, 5}, kFloat32));
  TensorSplit a = CPUTensorConver::splitDims(t.get(), DataFormat_NCHW);
  EXPECT_EQ(a.batch, 2);
  EXPECT_EQ(a.channel, 3);
  EXPECT_EQ(a.area, 20);
  TensorSplit b = CPUTensorConver::splitDims(t.get(), DataFormat_NHWC);
  EXPECT_EQ(b.channel, 5);
  EXPECT_EQ(b.area, 12);
}

}  // namespace
}  // namespace hnq
