// Sample and motion memory of pictures, recycled through a pool of at most
// 29 blocks per decoder, and the set-up of a picture's work buffers (its
// planes, its motion field and its CTU work block) before its first slice is
// parsed.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace vvc {

class VvcPicture;

// Process-wide: the picture-list mutex is taken before the image-cache mutex
// where both are held.
std::mutex& pictureListMutex();
std::mutex& imageCacheMutex();

struct ImageCacheEntry {
  uint8_t* planes = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  bool inUse = false;
  int32_t bytesPerSample = 0;
  uint8_t* motion = nullptr;  // inside the block of `planes`
};

struct ImageCachePool {
  static constexpr int kEntries = 30;
  ImageCacheEntry entries[kEntries];
  int32_t count = 0;      // entries created
  int32_t freeCount = 0;  // entries created but not in use

  ImageCachePool() = default;
  ImageCachePool(const ImageCachePool&) = delete;
  ImageCachePool& operator=(const ImageCachePool&) = delete;
  ~ImageCachePool();
};

// Plane rows of a picture of this height: luma, Cb, Cr.
struct PlaneRows {
  uint32_t luma, cb, cr;
};
PlaneRows planeRowsFor(uint32_t height);
// Bytes of the picture's motion field (one stored-motion entry per 8x8 block).
size_t motionFieldBytes(const VvcPicture& picture);
// A picture given up (its parse failed, or its reconstruction was abandoned)
// before its CTUs were all reconstructed: its samples become mid-grey and
// its motion field empty, so that it shows the same whatever the threads
// did, and never memory of an earlier picture. Runs before the picture is
// marked finished, so nothing predicts from it yet.
void concealDamagedPicture(VvcPicture& picture);

ImageCacheEntry* acquireImageCache(ImageCachePool& pool, const VvcPicture& picture,
                                   const PlaneRows& rows);
ImageCacheEntry* allocImageCache(ImageCachePool& pool, const VvcPicture& picture,
                                 const PlaneRows& rows, int index);
// Gives the picture's entry back to the pool (caller holds imageCacheMutex).
void releaseImageCache(ImageCachePool& pool, VvcPicture& picture);

// Sets up the picture's planes, motion field and CTU work block, taking a
// work block of the same size from a finished picture of `pictures` where
// one exists. 0, or 253 (-3 as a byte) after a logged failure.
int malloc_img_cache(VvcPicture& picture, const std::list<std::unique_ptr<VvcPicture>>& pictures,
                     ImageCachePool& pool);

}  // namespace vvc
