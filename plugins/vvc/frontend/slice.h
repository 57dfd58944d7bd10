// Slice record: the parsed slice header, what it takes over from the picture
// header, its reference picture list structures, weights and entry points.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ref_pic_list.h"
#include "weight_table.h"

namespace vvc {

class VvcPicHeader;
class VvcSps;
class VvcPps;
class VvcVps;
class VvcAps;

class VvcSlice {
 public:
  VvcSlice() = default;
  VvcSlice(const VvcSlice&) = default;
  VvcSlice& operator=(const VvcSlice&) = default;
  virtual ~VvcSlice() = default;

  int8_t sliceQpY = 26;
  int8_t cbQpOffset = 0, crQpOffset = 0, jointCbCrQpOffset = 0;
  uint8_t depQuantUsed = 0;
  uint8_t explicitScalingListUsed = 0;
  uint8_t lmcsUsed = 0;
  uint8_t cabacInitFlag = 0;
  uint8_t sliceType = 2;  // 0 B, 1 P, 2 I
  uint8_t deblockingParamsPresent = 0;
  uint8_t deblockingDisabled = 0;
  uint8_t signDataHidingUsed = 0;
  uint8_t numAlfApsIdsLuma = 0;
  uint8_t tsResidualCodingDisabled = 0;
  uint8_t saoLumaUsed = 0, saoChromaUsed = 0;
  uint8_t numRefIdxActive[2] = {};
  uint8_t collocatedFromL0 = 1;
  uint8_t collocatedRefIdx = 0;
  uint8_t alfEnabled = 0, alfCbEnabled = 0, alfCrEnabled = 0, ccAlfCbEnabled = 0,
          ccAlfCrEnabled = 0;
  uint8_t alfApsIdChroma = 0, ccAlfCbApsId = 255, ccAlfCrApsId = 255;
  uint8_t alfApsIdLumaBytes[8] = {};
  std::vector<int32_t> alfApsIdLuma;
  uint8_t cuChromaQpOffsetEnabled = 0;
  uint8_t picHeaderInSliceHeader = 0;
  int32_t deblockingOffsets[6] = {};  // luma beta, luma tc, Cb beta, Cb tc, Cr beta, Cr tc
  int32_t poc = 0;
  RefPicListStruct refPicListStruct[2];
  int32_t rplSpsIndex[2] = {-1, -1};
  int32_t nalUnitType = 7;
  int32_t nuhLayerId = 0;
  uint8_t noOutputOfPriorPics = 0;
  uint8_t noBackwardPred = 0;
  uint8_t symMvdAllowed = 0;
  int32_t refIdxSymL0 = -1, refIdxSymL1 = -1;
  int32_t refPoc[2][17] = {};
  int32_t sliceQpYWide = 26;
  uint32_t sh_subpic_id = 0;
  uint32_t sliceAddress = 0;
  uint32_t numTilesInSlice = 1;
  WeightTable weightTable;
  uint32_t sh_entry_offset_len_minus1 = 0;
  std::vector<int32_t> entryPointOffsets;  // as coded, plus one
  std::vector<int32_t> substreamSizes;     // in RBSP bytes
  int32_t numEntryPoints = 0;
  uint32_t sliceDataByteOffset = 0;  // first byte of slice_data() in the RBSP
  int32_t clipRange[2][2] = {{0, 1023}, {0, 1023}};  // luma, chroma: min, max
  int32_t bitDepth[2] = {10, 10};

  std::shared_ptr<VvcPicHeader> picHeader;
  const VvcSps* sps = nullptr;
  const VvcPps* pps = nullptr;
  const VvcVps* vps = nullptr;
  const VvcAps* alfApsLuma[8] = {};
  int32_t temporalId = 0;
  int32_t numCtus = 0;
  std::vector<uint32_t> ctuAddresses;
  int32_t sliceIndex = 0;
  uint8_t ccAlfFilterCount[2] = {4, 4};

  bool isIntra() const { return sliceType == 2; }
  bool isIrap() const { return nalUnitType >= 7 && nalUnitType <= 9; }
  bool isIdr() const { return nalUnitType == 7 || nalUnitType == 8; }
};

void resetSlice(VvcSlice& slice);
int copySliceInfo(VvcSlice* slice, const VvcSlice* previous, bool copyReferenceStructures);
void copyPictureHeaderToSlice(VvcSlice& slice, const VvcPicHeader& ph, const VvcPps& pps,
                              const VvcSps& sps);
inline void applyPicHeaderToSlice(VvcSlice& slice, const VvcPicHeader& ph, const VvcPps& pps,
                                  const VvcSps& sps) {
  copyPictureHeaderToSlice(slice, ph, pps, sps);
}
void deriveWeightTable(VvcSlice& slice, const VvcSps& sps);
inline void deriveWeights(VvcSlice& slice, const VvcSps& sps) { deriveWeightTable(slice, sps); }
WeightEntry* weightEntry(VvcSlice& slice, int list, int refIdx);
void countEntryPoints(VvcSlice& slice, const VvcSps& sps, const VvcPps& pps);
void setClipRanges(VvcSlice& slice, const VvcSps& sps);
// The symmetric-MVD reference pair of a B slice (symMvdAllowed, refIdxSymL0,
// refIdxSymL1): the nearest short-term reference before the current picture
// in list 0 and the nearest after it in list 1, or else the nearest after it
// in list 0 and before it in list 1; the first of equal distances wins.
// Needs noBackwardPred already set. `shortTermPoc(list, i, &poc)` gives the
// POC of active entry i, false for a long-term or missing entry.
void deriveSymmetricMvdRefs(VvcSlice& slice, const int activeEntries[2],
                            const std::function<bool(int, int, int64_t*)>& shortTermPoc);

}  // namespace vvc
