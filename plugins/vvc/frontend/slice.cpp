// Slice record operations: reset, copy, values taken from the picture
// header, weighted-prediction derivation and entry-point count.
#include "slice.h"

#include "log.h"
#include "pic_header.h"
#include "pps.h"
#include "sps.h"

namespace vvc {

// An id of 255 means no CC-ALF parameter set, as coded ids have 3 bits and end at 7.
void resetSlice(VvcSlice& slice) {
  slice = VvcSlice();
  slice.ccAlfCbApsId = slice.ccAlfCrApsId = 255;
}

// Copies everything from previous but keeps the slice's own sliceIndex and, unless
// copyReferenceStructures is set, its own reference lists. Both slices then share the same picture
// header and parameter set objects.
int copySliceInfo(VvcSlice* slice, const VvcSlice* previous, bool copyReferenceStructures) {
  if (previous == nullptr || slice == nullptr) return logFailure("copySliceInfo", __LINE__, -1);
  const int32_t sliceIndex = slice->sliceIndex;
  // Saved before the assignment below overwrites them.
  RefPicListStruct keep[2] = {slice->refPicListStruct[0], slice->refPicListStruct[1]};
  *slice = *previous;
  slice->sliceIndex = sliceIndex;
  if (!copyReferenceStructures) {
    slice->refPicListStruct[0] = keep[0];
    slice->refPicListStruct[1] = keep[1];
  }
  return 0;
}

// Gives the slice the picture-level values. parseSliceHeader calls it before reading the slice's
// own ALF, SAO and deblocking fields, which then replace these; a later call would undo them.
void copyPictureHeaderToSlice(VvcSlice& slice, const VvcPicHeader& ph, const VvcPps& pps,
                              const VvcSps& sps) {
  (void)sps;
  if (pps.pps_rpl_info_in_ph_flag) {
    for (int i = 0; i < 2; ++i) {
      slice.rplSpsIndex[i] = ph.rplsIdx[i];
      slice.refPicListStruct[i] = ph.rpl[i];
    }
  }
  slice.deblockingDisabled = ph.ph_deblocking_filter_disabled_flag;
  slice.deblockingOffsets[0] = ph.deblockingOffsets[0];
  slice.deblockingOffsets[1] = ph.deblockingOffsets[1];
  if (pps.pps_chroma_tool_offsets_present_flag) {
    for (int k = 2; k < 6; ++k) slice.deblockingOffsets[k] = ph.deblockingOffsets[k];
  } else {
    // Without separate chroma offsets, Cb and Cr take the luma pair: even indices hold beta, odd
    // ones tc.
    slice.deblockingOffsets[2] = slice.deblockingOffsets[4] = ph.deblockingOffsets[0];
    slice.deblockingOffsets[3] = slice.deblockingOffsets[5] = ph.deblockingOffsets[1];
  }
  slice.saoLumaUsed = ph.ph_sao_luma_enabled_flag;
  slice.saoChromaUsed = ph.ph_sao_chroma_enabled_flag;
  slice.alfEnabled = ph.ph_alf_enabled_flag;
  slice.alfCbEnabled = ph.ph_alf_cb_enabled_flag;
  slice.alfCrEnabled = ph.ph_alf_cr_enabled_flag;
  slice.numAlfApsIdsLuma = static_cast<uint8_t>(ph.alfApsIdsLuma.size());
  slice.alfApsIdLuma.assign(ph.alfApsIdsLuma.begin(), ph.alfApsIdsLuma.end());
  // Unused slots are set to 0, which is also a valid id, so numAlfApsIdsLuma must be used to tell
  // how many count.
  for (int k = 0; k < 8; ++k)
    slice.alfApsIdLumaBytes[k] =
        k < static_cast<int>(ph.alfApsIdsLuma.size()) ? static_cast<uint8_t>(ph.alfApsIdsLuma[k]) : 0;
  slice.alfApsIdChroma = static_cast<uint8_t>(ph.ph_alf_aps_id_chroma);
  slice.ccAlfCbEnabled = ph.ph_alf_cc_cb_enabled_flag;
  slice.ccAlfCrEnabled = ph.ph_alf_cc_cr_enabled_flag;
  slice.ccAlfCbApsId = static_cast<uint8_t>(ph.ph_alf_cc_cb_aps_id);
  slice.ccAlfCrApsId = static_cast<uint8_t>(ph.ph_alf_cc_cr_aps_id);
}

// Turns the coded weights into the values used for prediction. presentFlag and log2Denom must
// already be set.
void deriveWeightTable(VvcSlice& slice, const VvcSps& sps) {
  const bool highPrecision = sps.highPrecisionOffsets();
  for (auto& list : slice.weightTable) {
    for (WeightEntry& entry : list) {
      for (int c = 0; c < 3; ++c) {
        WeightComponent& comp = entry.comp[c];
        if (!comp.presentFlag) {
          // An absent weight becomes exactly 1.0: with log2Denom 6 that is 64, and 64 >> 6 is 1.
          comp.weight = 1 << comp.log2Denom;
          comp.offset = 0;
        }
        comp.w = comp.weight;
        // Offsets are coded on an 8-bit scale unless high precision is on: at 10 bits, 3 becomes
        // 12. A multiplication is used because offsets can be negative.
        comp.o = highPrecision ? comp.offset : comp.offset * (1 << (sps.bitDepth - 8));
        comp.shift = comp.log2Denom;
        // Half of the divisor, 32 for a shift of 6. A shift of 0 needs no rounding and would
        // otherwise shift by -1.
        comp.round = comp.shift > 0 ? 1 << (comp.shift - 1) : 0;
      }
    }
  }
}

// Returns null for an index out of range. The pointer leads into the slice itself and lives no
// longer than it does.
WeightEntry* weightEntry(VvcSlice& slice, int list, int refIdx) {
  if (refIdx < 0 || refIdx >= kMaxWeightEntries || list < 0 || list > 1) return nullptr;
  return &slice.weightTable[list][refIdx];
}

// Needs ctuAddresses in decoding order, since each CTU is compared with the one before it. A slice
// of one tile with 3 CTU rows has 2 entry points with entropy sync on, and 0 with it off.
void countEntryPoints(VvcSlice& slice, const VvcSps& sps, const VvcPps& pps) {
  slice.numEntryPoints = 0;
  if (!sps.sps_entry_point_offsets_present_flag || pps.picWidthInCtbsY == 0) return;
  const uint32_t width = pps.picWidthInCtbsY;
  for (size_t i = 1; i < slice.ctuAddresses.size(); ++i) {
    const uint32_t x = slice.ctuAddresses[i] % width, y = slice.ctuAddresses[i] / width;
    const uint32_t px = slice.ctuAddresses[i - 1] % width, py = slice.ctuAddresses[i - 1] / width;
    const bool tileChanged =
        pps.ctuToTileCol[x] != pps.ctuToTileCol[px] || pps.ctuToTileRow[y] != pps.ctuToTileRow[py];
    // One test for both causes, so a CTU that starts a new tile and a new row counts once.
    if (tileChanged || (sps.sps_entropy_coding_sync_enabled_flag && y != py)) ++slice.numEntryPoints;
  }
}

void setClipRanges(VvcSlice& slice, const VvcSps& sps) {
  slice.bitDepth[0] = slice.bitDepth[1] = sps.bitDepth;
  // 10 bits give 1023. From 31 bits on, the shift would overflow int32_t.
  const int32_t maxValue = sps.bitDepth >= 31 ? INT32_MAX : (1 << sps.bitDepth) - 1;
  slice.clipRange[0][0] = slice.clipRange[1][0] = 0;
  slice.clipRange[0][1] = slice.clipRange[1][1] = maxValue;
}

void deriveSymmetricMvdRefs(VvcSlice& slice, const int activeEntries[2],
                            const std::function<bool(int, int, int64_t*)>& shortTermPoc) {
  slice.symMvdAllowed = 0;
  slice.refIdxSymL0 = slice.refIdxSymL1 = -1;
  if (slice.sps == nullptr || !slice.sps->sps_smvd_enabled_flag || slice.sliceType != 0 ||
      slice.noBackwardPred || (slice.picHeader && slice.picHeader->ph_mvd_l1_zero_flag))
    return;
  // Finds the closest active entry strictly on one side of the current POC, or -1. Entries with
  // the current POC itself fit neither side.
  auto nearest = [&](int list, bool before) {
    int best = -1;
    int64_t bestPoc = 0;
    for (int i = 0; i < activeEntries[list]; ++i) {
      int64_t poc = 0;
      if (!shortTermPoc(list, i, &poc)) continue;
      if (before ? poc >= slice.poc : poc <= slice.poc) continue;
      if (best < 0 || (before ? poc > bestPoc : poc < bestPoc)) {
        best = i;
        bestPoc = poc;
      }
    }
    return best;
  };
  // With POC 8, list 0 holding 4 and 6 and list 1 holding 12 and 16, this gives l0 = 1 and l1 = 0.
  int l0 = nearest(0, true), l1 = nearest(1, false);
  // Both indices are searched again, so the pair always has one reference on each side of the
  // picture.
  if (l0 < 0 || l1 < 0) {
    l0 = nearest(0, false);
    l1 = nearest(1, true);
  }
  if (l0 >= 0 && l1 >= 0) {
    slice.symMvdAllowed = 1;
    slice.refIdxSymL0 = l0;
    slice.refIdxSymL1 = l1;
  }
}

}  // namespace vvc
