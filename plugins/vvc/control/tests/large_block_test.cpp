// Large decoder buffers: alignment and usable size of the blocks, the
// allocator of the picture-wide maps, and the motion field that shares its
// picture's plane block (it must start past every plane row).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "image_cache_pool.h"
#include "large_block.h"
#include "picture.h"

namespace vvc {
namespace {

bool alignedTo(const void* p, uintptr_t alignment) {
  return reinterpret_cast<uintptr_t>(p) % alignment == 0;
}

TEST(LargeBlock, EverySizeIsAlignedAndWritableToItsEnd) {
  // The sizes sit on both sides of the 128-byte and 1 MiB limits. The last, 7340033, is 7 MiB plus
  // one byte, so it is a multiple of no alignment.
  const size_t sizes[] = {0,           1,           127,         128,          4095,
                          (1u << 20) - 1, 1u << 20, (2u << 20) + 1, 6u << 20, 7340033};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    auto* p = static_cast<uint8_t*>(largeBlockAlloc(size));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(alignedTo(p, 128));
#if defined(__linux__)
    // From 1 MiB up a block must start on a 2 MiB boundary; one byte less needs only the 128
    // checked above.
    if (size >= (1u << 20)) {
      EXPECT_TRUE(alignedTo(p, 2u << 20));
    }
#endif
    // Size 0 must still yield a non-null pointer, but it has no last byte: size - 1 would wrap
    // around.
    if (size > 0) {
      std::memset(p, 0x5a, size);
      EXPECT_EQ(p[0], 0x5a);
      EXPECT_EQ(p[size - 1], 0x5a);
    }
    std::free(p);
  }
}

TEST(LargeBlock, VectorsOfMapsKeepTheirContents) {
  std::vector<int32_t, LargeBlockAllocator<int32_t>> map;
  // 400000 elements of 4 bytes take 1,600,000 bytes, past 1 MiB, and each reallocation on the way
  // must carry the earlier values over.
  for (int32_t i = 0; i < 400000; ++i) map.push_back(i * 7);  // grows through both kinds of block
  ASSERT_EQ(map.size(), 400000u);
  EXPECT_TRUE(alignedTo(map.data(), 2u << 20));
  for (int32_t i = 0; i < 400000; ++i) ASSERT_EQ(map[static_cast<size_t>(i)], i * 7);
}

struct PictureSize {
  uint32_t width, height;
  uint8_t bytesPerSample;
};

TEST(ImageCacheBlock, MotionFieldLiesPastEveryPlaneRow) {
  const PictureSize cases[] = {{1920, 1080, 2}, {1920, 1080, 1}, {832, 480, 2}, {416, 240, 1},
                               {3840, 2160, 2}, {64, 64, 1}};
  for (const PictureSize& c : cases) {
    // The braces turn the uint8_t into an int, which prints as a number and not as a character.
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << int{c.bytesPerSample});
    VvcPicture picture;
    picture.width = c.width;
    picture.height = c.height;
    picture.bytesPerSample = c.bytesPerSample;
    picture.lumaStride = static_cast<int32_t>(c.width + 16);
    picture.cbStride = picture.crStride = static_cast<int32_t>(c.width / 2 + 16);
    const PlaneRows rows = planeRowsFor(c.height);
    // Strides count samples, so the sum over the three planes is scaled to bytes only at the end.
    const size_t planes = (size_t{rows.luma} * picture.lumaStride + size_t{rows.cb} * picture.cbStride +
                           size_t{rows.cr} * picture.crStride) *
                          c.bytesPerSample;
    // 24 bytes for each 8x8 luma block: 1920x1080 gives 240 * 135 * 24 = 777600.
    const size_t motion = size_t{c.width / 8} * (c.height / 8) * 24;
    ImageCachePool pool;
    ImageCacheEntry* e = allocImageCache(pool, picture, rows, 0);
    ASSERT_NE(e, nullptr);
    pool.count = 1;
    EXPECT_TRUE(alignedTo(e->planes, 128));
    EXPECT_TRUE(alignedTo(e->motion, 128));
    ASSERT_GE(e->motion, e->planes + planes);
    // Planes and motion written with different bytes: neither overwrites the other.
    std::memset(e->planes, 0x11, planes);
    // Motion is written second, so a field starting too low would change the last plane byte
    // checked below.
    std::memset(e->motion, 0xFF, motion);
    EXPECT_EQ(e->planes[planes - 1], 0x11);
    EXPECT_EQ(e->motion[0], 0xFF);
    EXPECT_EQ(e->motion[motion - 1], 0xFF);
  }
}

}  // namespace
}  // namespace vvc
