/*
 * Drives the AHardwareBuffer calls from allocation to the last release and checks stride
 * arithmetic, error codes, reference counting and what the memory holds between locks. Hooks such
 * as hardware_buffer_fail_locks force failures that valid arguments would not give. Their settings
 * would carry over into later tests, so the shared fixture puts them back after each test and then
 * expects that no buffer is still alive.
 */
#include <android/hardware_buffer.h>
#include <orvia_platform/hardware_buffer_control.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

using namespace orvia::platform;

// Builds a single-layer description that a test can then spoil one field at a time. The stride set
// here is just the width; the tests expect allocation to work out its own, such as 32 for a width
// of 17.
AHardwareBuffer_Desc make_desc(uint32_t width, uint32_t height, uint32_t format,
                               uint64_t usage = AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN |
                                                AHARDWAREBUFFER_USAGE_CPU_WRITE_OFTEN) {
  AHardwareBuffer_Desc desc{};
  desc.width = width;
  desc.height = height;
  desc.layers = 1;
  desc.format = format;
  desc.usage = usage;
  desc.stride = width;
  return desc;
}

class HardwareBufferTest : public ::testing::Test {
 protected:
  // The live count makes a forgotten release fail the test that forgot it. The alignment must go
  // back because the stride cases count on 64-byte rows.
  void TearDown() override {
    hardware_buffer_set_row_alignment(0);
    hardware_buffer_fail_allocations(false);
    hardware_buffer_fail_locks(false);
    EXPECT_EQ(hardware_buffer_live_count(), 0);
  }
};

// Strides are in pixels, not bytes: a 64-byte row is 16 for a four-byte format and 64 for a
// one-byte one.
struct StrideCase {
  uint32_t format;
  uint32_t width;
  uint32_t expected_stride;  // with the default 64-byte rows
};

class HardwareBufferStride : public HardwareBufferTest,
                             public ::testing::WithParamInterface<StrideCase> {};

TEST_P(HardwareBufferStride, RowsAreAlignedToSixtyFourBytes) {
  const StrideCase c = GetParam();
  const AHardwareBuffer_Desc desc = make_desc(c.width, 3, c.format);
  AHardwareBuffer* buffer = nullptr;
  ASSERT_EQ(AHardwareBuffer_allocate(&desc, &buffer), 0);
  AHardwareBuffer_Desc out{};
  AHardwareBuffer_describe(buffer, &out);
  EXPECT_EQ(out.width, c.width);
  EXPECT_EQ(out.height, 3u);
  EXPECT_EQ(out.format, c.format);
  EXPECT_EQ(out.usage, desc.usage);
  EXPECT_EQ(out.stride, c.expected_stride);
  AHardwareBuffer_release(buffer);
}

// A row is padded to a multiple of 64 bytes that also holds whole pixels. Seventeen RGBA pixels
// take 68 bytes, padded to 128, which is 32 pixels. Twenty RGB pixels take 60 bytes, but 64 does
// not divide by 3, so the row grows to 192 bytes, or 64 pixels.
INSTANTIATE_TEST_SUITE_P(
    Formats, HardwareBufferStride,
    ::testing::Values(StrideCase{AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM, 16, 16},
                      StrideCase{AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM, 17, 32},
                      StrideCase{AHARDWAREBUFFER_FORMAT_R8G8B8X8_UNORM, 1, 16},
                      StrideCase{AHARDWAREBUFFER_FORMAT_R8G8B8_UNORM, 20, 64},
                      StrideCase{AHARDWAREBUFFER_FORMAT_R5G6B5_UNORM, 33, 64},
                      StrideCase{AHARDWAREBUFFER_FORMAT_R16G16B16A16_FLOAT, 9, 16},
                      StrideCase{AHARDWAREBUFFER_FORMAT_R8_UNORM, 64, 64},
                      StrideCase{AHARDWAREBUFFER_FORMAT_R8_UNORM, 65, 128}));

// Five RGB pixels take 15 bytes; 16 would satisfy the alignment of 4 but would not hold whole
// pixels.
TEST_F(HardwareBufferTest, RowAlignmentIsAdjustable) {
  hardware_buffer_set_row_alignment(4);
  const AHardwareBuffer_Desc desc = make_desc(5, 2, AHARDWAREBUFFER_FORMAT_R8G8B8_UNORM);
  AHardwareBuffer* buffer = nullptr;
  ASSERT_EQ(AHardwareBuffer_allocate(&desc, &buffer), 0);
  AHardwareBuffer_Desc out{};
  AHardwareBuffer_describe(buffer, &out);
  EXPECT_EQ(out.stride, 8u);  // 24 bytes is the first multiple of 4 and of 3 past 15
  AHardwareBuffer_release(buffer);
}

TEST_F(HardwareBufferTest, RefusesInvalidDescriptions) {
  // The non-null start value shows that a refused allocation sets the pointer to null; it is never
  // dereferenced.
  AHardwareBuffer* buffer = reinterpret_cast<AHardwareBuffer*>(0x1);
  AHardwareBuffer_Desc desc = make_desc(4, 4, 5);  // format 5 is not supported
  EXPECT_EQ(AHardwareBuffer_allocate(&desc, &buffer), -EINVAL);
  EXPECT_EQ(buffer, nullptr);
  desc = make_desc(0, 4, AHARDWAREBUFFER_FORMAT_R8_UNORM);
  EXPECT_EQ(AHardwareBuffer_allocate(&desc, &buffer), -EINVAL);
  desc = make_desc(4, 4, AHARDWAREBUFFER_FORMAT_R8_UNORM);
  desc.layers = 2;
  EXPECT_EQ(AHardwareBuffer_allocate(&desc, &buffer), -EINVAL);
  EXPECT_EQ(AHardwareBuffer_allocate(nullptr, &buffer), -EINVAL);
  // The description is valid again, so -ENOMEM can come only from the hook.
  desc.layers = 1;
  hardware_buffer_fail_allocations(true);
  EXPECT_EQ(AHardwareBuffer_allocate(&desc, &buffer), -ENOMEM);
}

// Allocation hands over the first reference, so the references go 1, 2, 1, 0, while the live count
// is of buffers and drops only at the last release.
TEST_F(HardwareBufferTest, LivesUntilTheLastReference) {
  const AHardwareBuffer_Desc desc = make_desc(8, 8, AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM);
  AHardwareBuffer* buffer = nullptr;
  ASSERT_EQ(AHardwareBuffer_allocate(&desc, &buffer), 0);
  EXPECT_EQ(hardware_buffer_live_count(), 1);
  AHardwareBuffer_acquire(buffer);
  AHardwareBuffer_release(buffer);
  EXPECT_EQ(hardware_buffer_live_count(), 1);
  AHardwareBuffer_release(buffer);
  EXPECT_EQ(hardware_buffer_live_count(), 0);
}

TEST_F(HardwareBufferTest, LockGivesTheWholeZeroedBufferAndKeepsWrites) {
  const AHardwareBuffer_Desc desc = make_desc(5, 4, AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM);
  AHardwareBuffer* buffer = nullptr;
  ASSERT_EQ(AHardwareBuffer_allocate(&desc, &buffer), 0);
  AHardwareBuffer_Desc out{};
  AHardwareBuffer_describe(buffer, &out);
  // Uses the stride, not the width, so that row padding is covered: 5 pixels of 4 bytes pad to 64
  // bytes, a stride of 16, and 16 * 4 * 4 gives 256 bytes.
  const size_t bytes = size_t{out.stride} * out.height * 4;

  void* pixels = nullptr;
  ASSERT_EQ(AHardwareBuffer_lock(buffer, AHARDWAREBUFFER_USAGE_CPU_WRITE_OFTEN, -1, nullptr,
                                 &pixels), 0);
  auto* bytes_out = static_cast<uint8_t*>(pixels);
  for (size_t i = 0; i < bytes; ++i) EXPECT_EQ(bytes_out[i], 0) << i;
  std::memset(pixels, 0x5A, bytes);
  // Starts at 7 so that the -1, meaning no fence to wait for, is seen to come from unlock.
  int32_t fence = 7;
  EXPECT_EQ(AHardwareBuffer_unlock(buffer, &fence), 0);
  EXPECT_EQ(fence, -1);

  const ARect rect{1, 1, 3, 2};
  void* again = nullptr;
  ASSERT_EQ(AHardwareBuffer_lock(buffer, AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN, -1, &rect, &again),
            0);
  EXPECT_EQ(again, pixels);  // the buffer's address whatever the rectangle
  // Byte 255 lies in the padding of the last row, whose pixels end at byte 211, so padding keeps
  // its contents across the unlock too.
  EXPECT_EQ(static_cast<uint8_t*>(again)[bytes - 1], 0x5A);
  EXPECT_EQ(AHardwareBuffer_unlock(buffer, nullptr), 0);
  AHardwareBuffer_release(buffer);
}

TEST_F(HardwareBufferTest, LockRefusesWhatTheBufferWasNotMadeFor) {
  // CPU writes are left out of the usage, so the write lock below has to fail on that alone.
  const AHardwareBuffer_Desc desc =
      make_desc(4, 4, AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM,
                AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN | AHARDWAREBUFFER_USAGE_GPU_COLOR_OUTPUT);
  AHardwareBuffer* buffer = nullptr;
  ASSERT_EQ(AHardwareBuffer_allocate(&desc, &buffer), 0);
  void* pixels = nullptr;
  EXPECT_EQ(AHardwareBuffer_lock(buffer, AHARDWAREBUFFER_USAGE_CPU_WRITE_OFTEN, -1, nullptr,
                                 &pixels), -EINVAL);
  EXPECT_EQ(AHardwareBuffer_lock(buffer, AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE, -1, nullptr,
                                 &pixels), -EINVAL);
  EXPECT_EQ(AHardwareBuffer_lock(buffer, AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN, 3, nullptr,
                                 &pixels), -EINVAL);
  // The right edge of 5 is one past the width of 4 yet within the padded 16-pixel row, so the
  // limit is the width, not the stride.
  const ARect outside{0, 0, 5, 4};
  EXPECT_EQ(AHardwareBuffer_lock(buffer, AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN, -1, &outside,
                                 &pixels), -EINVAL);
  EXPECT_EQ(pixels, nullptr);
  EXPECT_EQ(AHardwareBuffer_unlock(buffer, nullptr), -EINVAL);  // not locked

  // The same arguments fail with the hook on and succeed with it off, which pins the failure on
  // the hook.
  hardware_buffer_fail_locks(true);
  EXPECT_EQ(AHardwareBuffer_lock(buffer, AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN, -1, nullptr,
                                 &pixels), -EINVAL);
  hardware_buffer_fail_locks(false);
  EXPECT_EQ(AHardwareBuffer_lock(buffer, AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN, -1, nullptr,
                                 &pixels), 0);
  EXPECT_NE(pixels, nullptr);
  EXPECT_EQ(AHardwareBuffer_unlock(buffer, nullptr), 0);
  AHardwareBuffer_release(buffer);
}

}  // namespace
