// Layout conversion between NC4HW4 and NCHW for every element width: each
// element moves with its own size to the place the index formulas give, the
// bytes past both tensors stay untouched, and a destination of another
// element size or too small is refused with 2 rather than written past.
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <cstring>
#include <memory>
#include <vector>

#include "hnq_npu/hiai_backend.h"

namespace hnq {
namespace {

constexpr size_t kGuard = 64;
constexpr uint8_t kCanary = 0xA5;

// Host memory for a tensor with a guard region after it.
struct Guarded {
  std::vector<uint8_t> bytes;
  std::unique_ptr<Tensor> tensor;
  Guarded(const std::vector<int>& shape, ElementType type, DimensionType layout, size_t size) {
    bytes.assign(size + kGuard, kCanary);
    tensor.reset(Tensor::createHost(shape, type, bytes.data(), layout));
  }
  bool guardIntact(size_t size) const {
    for (size_t k = size; k < bytes.size(); ++k)
      if (bytes[k] != kCanary) return false;
    return true;
  }
};

struct Width {
  ElementType type;
  const char* name;
};

class PackedLayouts : public ::testing::TestWithParam<Width> {};

TEST_P(PackedLayouts, MoveEachElementWithItsOwnSize) {
  const ElementType type = GetParam().type;
  const size_t es = size_t(type.bytes());
  const int n = 2, c = 5, h = 3, w = 2, area = h * w, quads = 2;
  const size_t planarBytes = size_t(n * c * area) * es, packedBytes = size_t(n * quads * 4 * area) * es;
  Guarded planar({n, c, h, w}, type, DIMENSION_NCHW, planarBytes);
  // Element k of the planar tensor holds bytes k*es+1 .. k*es+es.
  for (size_t k = 0; k < planarBytes; ++k) planar.bytes[k] = uint8_t(k + 1);
  Guarded packed({n, c, h, w}, type, DIMENSION_NC4HW4, packedBytes);
  ASSERT_GE(size_t(packed.tensor->byteSize()), packedBytes);
  ASSERT_EQ(convertHiAiTensorLayout(planar.tensor.get(), packed.tensor.get()), 0);
  EXPECT_TRUE(packed.guardIntact(packedBytes));
  for (int b = 0; b < n; ++b)
    for (int ch = 0; ch < quads * 4; ++ch)
      for (int p = 0; p < area; ++p) {
        const size_t at = (size_t(b) * quads * 4 * area + size_t(ch / 4) * area * 4 + size_t(p) * 4 + ch % 4) * es;
        const size_t from = ((size_t(b) * c + ch) * area + p) * es;
        for (size_t i = 0; i < es; ++i)
          ASSERT_EQ(packed.bytes[at + i], ch < c ? planar.bytes[from + i] : 0) << b << " " << ch << " " << p;
      }
  Guarded back({n, c, h, w}, type, DIMENSION_NCHW, planarBytes);
  ASSERT_EQ(convertHiAiTensorLayout(packed.tensor.get(), back.tensor.get()), 0);
  EXPECT_TRUE(back.guardIntact(planarBytes));
  EXPECT_EQ(std::memcmp(back.bytes.data(), planar.bytes.data(), planarBytes), 0);
}

INSTANTIATE_TEST_SUITE_P(Widths, PackedLayouts,
                         ::testing::Values(Width{kInt8, "int8"}, Width{ElementType(0, 16), "int16"},
                                           Width{ElementType(2, 16), "half"}, Width{kFloat32, "float"},
                                           Width{ElementType(0, 64), "int64"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The copy out of the toolkit goes through a planar float tensor: a 16-bit
// NC4HW4 host tensor cannot take its elements, and is left as it was
// (it used to receive twice its size).
TEST(PackedLayouts, OtherElementSizeOrSmallerDestinationIsRefused) {
  const int c = 3, h = 2, w = 2;
  Guarded planar({1, c, h, w}, kFloat32, DIMENSION_NCHW, size_t(c * h * w) * 4);
  const size_t halfBytes = size_t(4 * h * w) * 2;
  Guarded half({1, c, h, w}, ElementType(2, 16), DIMENSION_NC4HW4, halfBytes);
  EXPECT_EQ(convertHiAiTensorLayout(planar.tensor.get(), half.tensor.get()), 2);
  EXPECT_TRUE(half.guardIntact(0));
  EXPECT_EQ(convertHiAiTensorLayout(half.tensor.get(), planar.tensor.get()), 2);
  EXPECT_TRUE(planar.guardIntact(size_t(c * h * w) * 4));
  // A destination shaped for fewer channels than the source.
  Guarded small({1, 1, h, w}, kFloat32, DIMENSION_NCHW, size_t(h * w) * 4);
  Guarded packed({1, c, h, w}, kFloat32, DIMENSION_NC4HW4, size_t(4 * h * w) * 4);
  orvia::platform::log_clear();
  EXPECT_EQ(convertHiAiTensorLayout(packed.tensor.get(), small.tensor.get()), 2);
  EXPECT_TRUE(small.guardIntact(0));
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "do not fit the tensors"));
  Guarded smallInterleaved({1, h, w, 1}, kFloat32, DIMENSION_NHWC, size_t(h * w) * 4);
  EXPECT_EQ(convertHiAiTensorLayout(planar.tensor.get(), smallInterleaved.tensor.get()), 2);
  EXPECT_TRUE(smallInterleaved.guardIntact(0));
}

}  // namespace
}  // namespace hnq
