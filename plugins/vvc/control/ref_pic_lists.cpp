/*
 * Turns the POC-based reference entries of a slice header into pointers to decoded pictures and
 * clears the marks of pictures no longer needed. The functions share state through the referenced,
 * longTerm and retained flags of the pictures in the list. checkRefPicsAvailable comes before
 * constructRefPicList, because it can set the longTerm mark that the latter demands of a long-term
 * entry; fillRefPocs then reads the finished lists. markRetainedPictures only clears retained, and
 * unmarkStaleReferences later drops the reference marks of pictures that lost it.
 */
#include "ref_pic_lists.h"

#include <unordered_set>

#include "log.h"
#include "picture.h"

namespace vvc {

namespace {

// The LSB width comes from the candidate picture's own SPS when it has one, so a picture is
// matched by the width it was coded with; the current slice's SPS is the fallback.
int32_t log2MaxLsbOf(const VvcPicture& picture, const VvcSps& fallback) {
  if (picture.cs && picture.cs->sps) return picture.cs->sps->log2MaxPicOrderCntLsb;
  return fallback.log2MaxPicOrderCntLsb;
}

// Compares the low log2MaxLsb bits only. With 4 bits the mask is 15, so POC 35 matches identifier
// 3; a negative POC works too, as -1 & 15 is 15.
bool lsbMatches(int32_t poc, int32_t identifier, int32_t log2MaxLsb) {
  const int32_t mask = static_cast<int32_t>((int64_t{1} << log2MaxLsb) - 1);
  return (poc & mask) == (identifier & mask);
}

// Full POC of a long-term entry that carries an MSB cycle.
int64_t longTermFullPoc(const RefPicListStruct& rpl, int entry, int32_t currentPoc,
                        int32_t log2MaxLsb) {
  // Takes the current POC down to a multiple of maxLsb, goes back by the MSB cycles and adds the
  // identifier. With 4 LSB bits, current POC 37, identifier 3 and a cycle delta of 1, this gives 3
  // + 37 - 5 - 16 = 19.
  const int64_t maxLsb = int64_t{1} << log2MaxLsb;
  return int64_t{rpl.refPicIdentifier[entry]} + currentPoc - (currentPoc & (maxLsb - 1)) -
         (int64_t{rpl.deltaPocMsbCycleLt[entry]} << log2MaxLsb);
}

// An entry with an MSB cycle must match the full POC; without one, equal LSBs are enough, so
// several pictures can match and the callers take the first in list order.
bool longTermMatches(const VvcPicture& picture, const RefPicListStruct& rpl, int entry,
                     int32_t currentPoc, const VvcSps& sps) {
  const int32_t log2MaxLsb = log2MaxLsbOf(picture, sps);
  if (rpl.deltaPocMsbPresentFlag[entry])
    return picture.poc == longTermFullPoc(rpl, entry, currentPoc, log2MaxLsb);
  return lsbMatches(picture.poc, rpl.refPicIdentifier[entry], log2MaxLsb);
}

// The layer id of the interLayerIdx-th direct reference layer of `layerIdx`.
int32_t directReferenceLayer(const VvcVps& vps, int layerIdx, int interLayerIdx) {
  // Counts only the flagged layers. With flags set at j = 0 and j = 2, interLayerIdx 1 gives
  // vps_layer_id[2]; an index past the last flagged layer gives -1.
  int found = 0;
  for (int j = 0; j < kMaxLayers; ++j) {
    if (!vps.vps_direct_ref_layer_flag[layerIdx][j]) continue;
    if (found++ == interLayerIdx) return vps.vps_layer_id[j];
  }
  return -1;
}

}  // namespace

// Returns -1 when no entry is found missing, and at once for an IDR slice. Otherwise it stops at
// the first missing entry, stores its index in *entryIndex and returns its POC, or just the coded
// identifier for a long-term entry. Long-term entries are checked first, and inter-layer entries
// are skipped.
int32_t checkRefPicsAvailable(const VvcPictureSlice& slice, const PictureList& pictures,
                              const RefPicListStruct& rpl, bool printErrors, int* entryIndex,
                              int entryCount) {
  const VvcSlice& header = slice.header;
  *entryIndex = 0;
  if (header.isIdr()) return -1;
  const VvcSps& sps = *header.sps;
  const int n = entryCount < RefPicListStruct::kMaxEntries ? entryCount : RefPicListStruct::kMaxEntries;

  if (n >= 1 && rpl.numLtrpEntries >= 1) {
    for (int j = 0; j < n; ++j) {
      if (!rpl.isLongTerm[j] || rpl.isInterLayer[j]) continue;
      bool present = false;
      for (VvcPicture* p : pictures) {
        if (p == slice.picture || !p->referenced || !p->longTerm) continue;
        if (longTermMatches(*p, rpl, j, header.poc, sps)) {
          present = true;
          break;
        }
      }
      // No picture already marked long-term fits, so a short-term one is converted here. This
      // changes the picture itself: the short-term check below no longer accepts it, and
      // constructRefPicList relies on the mark.
      if (!present) {
        for (VvcPicture* p : pictures) {
          if (p == slice.picture || !p->referenced || p->longTerm) continue;
          if (longTermMatches(*p, rpl, j, header.poc, sps)) {
            p->longTerm = true;
            present = true;
            break;
          }
        }
      }
      if (!present) {
        const int32_t lsb = rpl.refPicIdentifier[j];
        if (printErrors)
          vvcd_log_print(kLogError,
                         "\n[%s] Current picture: %d Long-term reference picture with POC = %3d "
                         "seems to have been removed or not correctly decoded.",
                         kLogTag, header.poc, lsb);
        *entryIndex = j;
        return lsb;
      }
    }
  }

  if (n <= 0) return -1;
  for (int i = 0; i < n; ++i) {
    if (rpl.isLongTerm[i] || rpl.isInterLayer[i]) continue;
    const int64_t poc = int64_t{header.poc} + rpl.refPicIdentifier[i];
    bool present = false;
    for (VvcPicture* p : pictures) {
      if (p->referenced && !p->longTerm && p->poc == poc) {
        present = true;
        break;
      }
    }
    if (!present) {
      if (printErrors)
        vvcd_log_print(kLogError,
                       "\n[%s] Current picture: %d Short-term reference picture with POC = %3d "
                       "seems to have been removed or not correctly decoded.",
                       kLogTag, header.poc, static_cast<int32_t>(poc));
      *entryIndex = i;
      return static_cast<int32_t>(poc);
    }
  }
  return -1;
}

// Returns 0 once both lists are complete. On a negative return the entries resolved so far stay in
// place and the rest are null, since all slots are cleared first, also for intra slices.
int constructRefPicList(VvcPictureSlice& slice, const PictureList& pictures) {
  VvcSlice& header = slice.header;
  VvcPicture& current = *slice.picture;
  for (int l = 0; l < 2; ++l) {
    for (int i = 0; i < kMaxRefEntries; ++i) {
      slice.refIsLongTermEntry[l][i] = 0;
      slice.refPicList[l][i] = nullptr;
    }
  }
  // The picture-wide long-term marking reflects the slice that built its
  // lists last; each slice keeps its own in refIsLongTermEntry.
  for (auto& row : current.refIsLongTerm)
    for (uint8_t& v : row) v = 0;
  if (header.isIntra()) {
    header.numRefIdxActive[0] = header.numRefIdxActive[1] = 0;
    return 0;
  }
  const VvcVps* vps = current.cs ? current.cs->vps.get() : nullptr;
  const int layerIdx = vps ? vps->generalLayerIdx[current.layerId & (kMaxLayers - 1)] : 0;
  const VvcSps& sps = *header.sps;

  for (int l = 0; l < 2; ++l) {
    const RefPicListStruct& rpl = header.refPicListStruct[l];
    const int active = header.numRefIdxActive[l];
    // Bounds i for both the slice's arrays and the coded entries, and leaves the last slot of
    // refPicList always null.
    if (active > kMaxRefEntries - 1 || active > rpl.numRefEntries())
      return logFailure("constructRefPicList", __LINE__, -1);
    for (int i = 0; i < active; ++i) {
      VvcPicture* chosen = nullptr;
      bool entryLongTerm = false;
      if (rpl.isInterLayer[i]) {
        if (rpl.interLayerRefPicIdx[i] < 0 || vps == nullptr)
          return logFailure("constructRefPicList", __LINE__, -1);
        const int32_t refLayer = directReferenceLayer(*vps, layerIdx, rpl.interLayerRefPicIdx[i]);
        for (VvcPicture* p : pictures) {
          if (p->poc == header.poc && p->layerId == refLayer && p != &current) {
            chosen = p;
            break;
          }
        }
        if (chosen == nullptr) return -1;
        chosen->longTerm = true;
        entryLongTerm = true;
      } else if (rpl.isLongTerm[i]) {
        // The first picture matching by POC is taken whatever its marking, and the list fails if
        // that picture is not long-term.
        for (VvcPicture* p : pictures) {
          if (p->poc != header.poc && p->referenced && p->layerId == current.layerId &&
              longTermMatches(*p, rpl, i, header.poc, sps)) {
            chosen = p;
            break;
          }
        }
        if (chosen == nullptr || !chosen->longTerm) return -1;
        entryLongTerm = true;
      } else {
        // A picture still marked for reference wins over a stale one that
        // happens to carry the same POC (an earlier coded video sequence).
        const int64_t poc = int64_t{header.poc} + rpl.refPicIdentifier[i];
        // Pass 0 accepts only pictures marked referenced; pass 1 runs only if that found none and
        // drops the condition.
        for (int pass = 0; pass < 2 && chosen == nullptr; ++pass) {
          for (VvcPicture* p : pictures) {
            if (p->poc == poc && p->layerId == current.layerId && p != &current &&
                (pass == 1 || p->referenced)) {
              chosen = p;
              break;
            }
          }
        }
        if (chosen == nullptr) return -1;
        chosen->longTerm = false;
      }
      slice.refPicList[l][i] = chosen;
      slice.refIsLongTermEntry[l][i] = entryLongTerm;
      current.refIsLongTerm[l][i] = chosen->longTerm;
    }
  }
  return 0;
}

// Needs the lists built first. Slots past the active count and null entries get 0, which is also a
// valid POC, so only the active count tells them apart.
void fillRefPocs(VvcPictureSlice& slice) {
  for (int l = 0; l < 2; ++l) {
    for (int i = 0; i < kMaxRefEntries; ++i) {
      const VvcPicture* p = i < slice.header.numRefIdxActive[l] ? slice.refPicList[l][i] : nullptr;
      slice.header.refPoc[l][i] = p ? p->poc : 0;
    }
  }
}

// An IDR without mixed NAL unit types releases the pictures of every layer; otherwise only
// pictures of layerId that neither share the current POC nor appear in either list are released.
void markRetainedPictures(const VvcPictureSlice& slice, const PictureList& pictures,
                          int32_t layerId, bool mixedNaluTypes) {
  const VvcSlice& header = slice.header;
  if (header.isIdr() && !mixedNaluTypes) {
    for (VvcPicture* p : pictures) p->retained = false;
    return;
  }
  for (VvcPicture* r : pictures) {
    if (!r->retained) continue;
    bool named = r->poc == header.poc;
    const int32_t log2MaxLsb = log2MaxLsbOf(*r, *header.sps);
    for (int l = 0; l < 2 && !named; ++l) {
      const RefPicListStruct& rpl = header.refPicListStruct[l];
      const int count = rpl.numRefEntries() < RefPicListStruct::kMaxEntries
                            ? rpl.numRefEntries()
                            : RefPicListStruct::kMaxEntries;
      // Walks all coded entries, not just the active ones, so a picture listed for later use stays
      // retained.
      for (int i = 0; i < count && !named; ++i) {
        if (rpl.isInterLayer[i]) continue;
        // Compares LSBs even if the entry carries an MSB cycle. The full POC always has the same
        // LSBs, so this can keep extra pictures but never drops the named one.
        if (rpl.isLongTerm[i])
          named = lsbMatches(r->poc, rpl.refPicIdentifier[i], log2MaxLsb);
        else
          named = r->poc == int64_t{header.poc} + rpl.refPicIdentifier[i];
      }
    }
    if (!named && r->layerId == layerId) r->retained = false;
  }
}

// Pictures in the lists of a not yet reconstructed picture are still being read, so they keep
// their marks even when no longer retained.
void unmarkStaleReferences(const PictureList& pictures) {
  std::unordered_set<const VvcPicture*> inUse;
  inUse.max_load_factor(1.0f);
  inUse.reserve(pictures.size());
  for (const VvcPicture* p : pictures) {
    if (p->reconstructed) continue;
    for (const auto& slice : p->slices)
      for (int l = 0; l < 2; ++l)
        for (const VvcPicture* ref : slice->refPicList[l])
          if (ref != nullptr) inUse.insert(ref);
  }
  // Stops at the first unreconstructed picture, so the list order matters: with reconstructed
  // states 1, 1, 0, 1 only the first two are considered.
  for (VvcPicture* p : pictures) {
    if (!p->reconstructed) break;
    if (p->referenced && !p->retained && inUse.count(p) == 0) {
      p->referenced = false;
      p->longTerm = false;
    }
  }
}

// Returns the whole list when current is null, is not in the list, or has no IDR at or before it.
PictureList picturesFromLastIdr(const PictureList& pictures, const VvcPicture* current) {
  if (current == nullptr) return pictures;
  size_t end = pictures.size();
  for (size_t i = 0; i < pictures.size(); ++i) {
    if (pictures[i] == current) {
      end = i;
      break;
    }
  }
  size_t start = 0;
  if (end < pictures.size()) {
    // Scans backwards from current itself, down to index 0. With IDRs at 0, 3 and 6 and current at
    // 5, the result starts at 3 and still includes everything after current.
    for (size_t i = end + 1; i-- > 0;) {
      const int32_t type = pictures[i]->nalUnitType;
      if (type == NAL_IDR_W_RADL || type == NAL_IDR_N_LP) {
        start = i;
        break;
      }
    }
  }
  return PictureList(pictures.begin() + static_cast<std::ptrdiff_t>(start), pictures.end());
}

}  // namespace vvc
