#include "parsed_picture_queue.h"

#include "picture.h"

namespace vvc {

bool parseFinished(const VvcPicture& picture) { return picture.closed && picture.slicesDone(); }

bool referenceInReconstruction(const VvcPicture& reference) {
  return (reference.reconstructing.flag.load(std::memory_order_acquire) & 1) != 0 ||
         reference.inFrameContext;
}

bool referencesInReconstruction(const VvcPicture& picture) {
  // Every slice counts, not only the first: a reference that only a later
  // slice names must be reconstructed as well before the picture may pass
  // the pictures before it.
  for (const auto& slice : picture.slices)
    for (const auto& list : slice->refPicList)
      for (const VvcPicture* ref : list)
        if (ref != nullptr && ref != &picture && referenceInReconstruction(*ref)) return true;
  return false;
}

bool mayStartWhileParsing(const VvcPicture& picture) {
  if (!picture.lastSliceSeen || picture.slices.size() != 1 || !picture.cs || !picture.cs->pps ||
      picture.progressSize < picture.ctuCount())
    return false;
  const VvcPps& pps = *picture.cs->pps;
  if (pps.pps_no_pic_partition_flag) return true;
  return pps.pps_rect_slice_flag && !pps.pps_single_slice_per_subpic_flag &&
         pps.numSlicesInPic < 2;
}

VvcPicture* xTakeParsedPicture(std::deque<VvcPicture*>& pending, const ParsedPictureRules& rules) {
  if (pending.empty()) return nullptr;
  if (rules.parseAhead && pending.size() < rules.parseAheadMinimum) return nullptr;
  for (size_t i = 0; i < pending.size(); ++i) {
    VvcPicture* picture = pending[i];
    if (picture->skipCount >= rules.overtakingLimit || !parseFinished(*picture)) break;
    if (referencesInReconstruction(*picture)) continue;
    for (size_t j = 0; j < i; ++j) ++pending[j]->skipCount;
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    return picture;
  }
  // The front picture, whatever its references: its region jobs wait for
  // those still in reconstruction.
  VvcPicture* front = pending.front();
  if (!parseFinished(*front) && !(rules.startWhileParsing && mayStartWhileParsing(*front)))
    return nullptr;
  pending.pop_front();
  return front;
}

}  // namespace vvc
