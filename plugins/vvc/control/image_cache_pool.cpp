#include "image_cache_pool.h"

#include <algorithm>

#include <cstdlib>
#include <cstring>

#include "image_cache.h"
#include "large_block.h"
#include "log.h"
#include "picture.h"

namespace vvc {

namespace {

constexpr size_t kMotionEntryBytes = 24;  // two 12-byte halves per 8x8 block
constexpr int kMaxImageCaches = 29;
constexpr size_t kMotionAlignment = 128;

size_t motionBytes(const VvcPicture& picture) {
  return static_cast<size_t>(picture.width / 8) * (picture.height / 8) * kMotionEntryBytes;
}

size_t planeBytes(const VvcPicture& picture, const PlaneRows& rows) {
  return (static_cast<size_t>(rows.luma) * picture.lumaStride +
          static_cast<size_t>(rows.cb) * picture.cbStride +
          static_cast<size_t>(rows.cr) * picture.crStride) *
         picture.bytesPerSample;
}

int failure(int line) {
  logFailure("malloc_img_cache", line, -3);
  return 253;
}

}  // namespace

size_t motionFieldBytes(const VvcPicture& picture) { return motionBytes(picture); }

void concealDamagedPicture(VvcPicture& picture) {
  // Its CTUs were reconstructed only as far as the parse and the jobs got
  // (or not at all, the memory holding an earlier picture's samples or
  // nothing written yet): the picture shows mid-grey instead, the same
  // whatever the threads did, and carries no motion for the pictures that
  // predict from it.
  // The samples are filled where output and prediction read them: displaced
  // by the picture's ALF shifts, which stay as they are (a picture predicting
  // from this one may have set its views up from them already).
  if (picture.lumaOrigin == nullptr) return;
  const int bd = picture.bitDepth;
  const uint16_t grey = static_cast<uint16_t>(1u << (bd - 1));
  for (int c = 0; c < 3; ++c) {
    uint8_t* origin = c == 0 ? picture.lumaOrigin : c == 1 ? picture.cbOrigin : picture.crOrigin;
    const int32_t stride = c == 0 ? picture.lumaStride : c == 1 ? picture.cbStride : picture.crStride;
    const int32_t* shift = c == 0 ? picture.lumaAlfShift : picture.chromaAlfShift;
    const uint32_t w = c == 0 ? picture.width : picture.width / 2;
    const uint32_t h = c == 0 ? picture.height : picture.height / 2;
    if (origin == nullptr) continue;
    uint8_t* first =
        origin - (static_cast<ptrdiff_t>(shift[1]) * stride + shift[0]) * picture.bytesPerSample;
    for (uint32_t y = 0; y < h; ++y) {
      uint8_t* row = first + static_cast<ptrdiff_t>(y) * stride * picture.bytesPerSample;
      if (picture.bytesPerSample == 1) {
        std::memset(row, grey, w);
      } else {
        uint16_t* r16 = reinterpret_cast<uint16_t*>(row);
        std::fill(r16, r16 + w, grey);
      }
    }
  }
  if (picture.motionField != nullptr)
    std::memset(picture.motionField, 0xFF, motionFieldBytes(picture));
}

std::mutex& pictureListMutex() {
  static std::mutex mutex;
  return mutex;
}

std::mutex& imageCacheMutex() {
  static std::mutex mutex;
  return mutex;
}

ImageCachePool::~ImageCachePool() {
  for (ImageCacheEntry& e : entries) std::free(e.planes);
}

PlaneRows planeRowsFor(uint32_t height) {
  PlaneRows rows;
  rows.luma = ((height + 63) & ~63u) + 8;
  rows.cb = (((height / 2) + 31) & ~31u) + 8;
  rows.cr = rows.cb + 2;
  return rows;
}

ImageCacheEntry* allocImageCache(ImageCachePool& pool, const VvcPicture& picture,
                                 const PlaneRows& rows, int index) {
  if (index < 0 || index >= ImageCachePool::kEntries) return nullptr;
  ImageCacheEntry& e = pool.entries[index];
  // The motion field follows the planes in the same block: a 1080p picture's
  // planes leave most of their last huge page free for it.
  const size_t motionOffset = (planeBytes(picture, rows) + kMotionAlignment - 1) /
                              kMotionAlignment * kMotionAlignment;
  e.planes = static_cast<uint8_t*>(largeBlockAlloc(motionOffset + motionBytes(picture)));
  if (e.planes == nullptr) {
    e = ImageCacheEntry();
    return nullptr;
  }
  e.motion = e.planes + motionOffset;
  e.inUse = true;
  e.width = static_cast<int32_t>(picture.width);
  e.height = static_cast<int32_t>(picture.height);
  e.bytesPerSample = picture.bytesPerSample;
  return &e;
}

ImageCacheEntry* acquireImageCache(ImageCachePool& pool, const VvcPicture& picture,
                                   const PlaneRows& rows) {
  for (int i = 0; i < pool.count; ++i) {
    ImageCacheEntry& e = pool.entries[i];
    if (e.inUse) continue;
    --pool.freeCount;
    if (e.width == static_cast<int32_t>(picture.width) &&
        e.height == static_cast<int32_t>(picture.height) &&
        e.bytesPerSample == picture.bytesPerSample) {
      e.inUse = true;
      return &e;
    }
    std::free(e.planes);
    e = ImageCacheEntry();
    return allocImageCache(pool, picture, rows, i);
  }
  return nullptr;
}

void releaseImageCache(ImageCachePool& pool, VvcPicture& picture) {
  ImageCacheEntry* e = picture.bufferSlot;
  if (e == nullptr) return;
  e->inUse = false;
  ++pool.freeCount;
  picture.bufferSlot = nullptr;
  picture.lumaBase = picture.cbBase = picture.crBase = nullptr;
  picture.lumaOrigin = picture.cbOrigin = picture.crOrigin = nullptr;
  picture.motionField = nullptr;
}

int malloc_img_cache(VvcPicture& picture, const std::list<std::unique_ptr<VvcPicture>>& pictures,
                     ImageCachePool& pool) {
  std::lock_guard<std::mutex> listLock(pictureListMutex());
  if (picture.lumaBase == nullptr) {
    const PlaneRows rows = planeRowsFor(picture.height);
    ImageCacheEntry* entry = nullptr;
    {
      std::lock_guard<std::mutex> cacheLock(imageCacheMutex());
      for (int i = 0; i < 2; ++i) picture.lumaAlfShift[i] = picture.chromaAlfShift[i] = 0;
      if (pool.freeCount > 0) {
        entry = acquireImageCache(pool, picture, rows);
      } else {
        if (pool.count >= kMaxImageCaches) return failure(__LINE__);
        entry = allocImageCache(pool, picture, rows, pool.count);
        if (entry != nullptr) ++pool.count;
      }
    }
    if (entry == nullptr) return failure(__LINE__);
    const size_t bps = picture.bytesPerSample;
    picture.bufferSlot = entry;
    picture.lumaBase = entry->planes;
    picture.cbBase = picture.lumaBase + static_cast<size_t>(rows.luma) * picture.lumaStride * bps;
    picture.crBase = picture.cbBase + static_cast<size_t>(rows.cb) * picture.cbStride * bps;
    picture.lumaOrigin = picture.lumaBase + (4 * static_cast<size_t>(picture.lumaStride) + 4) * bps;
    picture.cbOrigin = picture.cbBase + (4 * static_cast<size_t>(picture.cbStride) + 4) * bps;
    picture.crOrigin = picture.crBase + (4 * static_cast<size_t>(picture.crStride) + 4) * bps;
    picture.motionField = entry->motion;
  }
  std::memset(picture.motionField, 0xFF, motionBytes(picture));

  if (picture.ctuWorkBlock == nullptr) {
    for (const std::unique_ptr<VvcPicture>& other : pictures) {
      VvcPicture* p = other.get();
      if (p == &picture || p->ctuWorkBlock == nullptr || p->workBlockSize != picture.workBlockSize)
        continue;
      if (!p->reconstructed && !p->pendingAdmission.load(std::memory_order_acquire)) continue;
      picture.ctuWorkBlock = p->ctuWorkBlock;
      p->ctuWorkBlock = nullptr;
      p->parseState.ctuRecords = nullptr;
      break;
    }
  }
  if (picture.ctuWorkBlock == nullptr) {
    // On huge pages like the planes: a picture writes only part of its work
    // block (the entries are sized for the smallest CUs everywhere), but
    // clearing the rest of each 2 MiB page costs less than the thousands of
    // page faults of the parts it writes, which on a busy picture come from
    // the parsing and reconstructing threads at once.
    picture.ctuWorkBlock = static_cast<uint8_t*>(largeBlockAlloc(picture.workBlockSize));
    if (picture.ctuWorkBlock == nullptr) return failure(__LINE__);
  }
  assign_img_cache(static_cast<int>(picture.ctuSize), static_cast<int>(picture.ctuColumns),
                   static_cast<int>(picture.ctuRows), static_cast<int>(picture.width),
                   static_cast<int>(picture.height), &picture.parseState, picture.ctuWorkBlock,
                   nullptr);
  return 0;
}

}  // namespace vvc
