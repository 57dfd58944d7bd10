#include "frame_context.h"

#include <algorithm>

#include "picture.h"

namespace vvc {

void collectReferenceBarriers(VvcPicture& picture) {
  std::vector<std::atomic<uint8_t>*>& flags = picture.referenceJobFlags;
  flags.clear();
  for (const auto& slice : picture.slices)
    for (int l = 0; l < 2; ++l)
      for (int i = 0; i < 16; ++i) {
        VvcPicture* ref = slice->refPicList[l][i];
        // Only a picture on a frame context will clear its flag; any other
        // reference is complete or is refused by the set-up.
        if (ref == nullptr || ref == &picture || !ref->inFrameContext) continue;
        std::atomic<uint8_t>* flag = &ref->reconstructing.flag;
        if ((flag->load(std::memory_order_acquire) & 1) == 0) continue;
        if (std::find(flags.begin(), flags.end(), flag) == flags.end()) flags.push_back(flag);
      }
}

int VvcFrameContext::startPicture(VvcPicture* p) {
  picture = p;
  {
    std::lock_guard<std::mutex> lock(p->reconstructing.mutex);
    p->reconstructing.flag.store(1, std::memory_order_release);
  }
  collectReferenceBarriers(*p);
  return recon.start(*p, pool, p->referenceJobFlags);
}

VvcPicture* VvcFrameContext::pollPicture(bool* free) {
  if (picture == nullptr) {
    *free = true;
    return nullptr;
  }
  if (picture->reconstructing.flag.load(std::memory_order_acquire) & 1) {
    *free = false;
    return nullptr;
  }
  *free = true;
  VvcPicture* done = picture;
  picture = nullptr;
  return done;
}

VvcPicture* VvcFrameContext::waitPicture(bool keep) {
  if (picture == nullptr) return nullptr;
  PoolBarrier& b = picture->reconstructing;
  {
    std::unique_lock<std::mutex> lock(b.mutex);
    b.cond.wait(lock, [&b] { return (b.flag.load(std::memory_order_acquire) & 1) == 0; });
  }
  VvcPicture* done = picture;
  if (!keep) picture = nullptr;
  return done;
}

}  // namespace vvc
