/*
 * Sets the weight table entries to their defaults on construction and gives range-checked access
 * to single entries.
 */
#include "pic_header.h"

namespace vvc {

VvcPicHeader::VvcPicHeader() {
  for (auto& list : weights)
    for (WeightEntry& entry : list)
      for (WeightComponent& c : entry.comp) c = WeightComponent();
}

WeightEntry* VvcPicHeader::getWpEntries(int list, int refIdx) {
  if (refIdx < 0 || refIdx >= kMaxWeightEntries || list < 0 || list > 1) return nullptr;
  return &weights[list][refIdx];
}

}  // namespace vvc
