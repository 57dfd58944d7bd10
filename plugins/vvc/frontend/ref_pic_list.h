// Reference picture list structure (ref_pic_list_struct) as a record: the
// derived entries the list construction uses, plus the raw elements as read.
#pragma once

#include <cstdint>

namespace vvc {

struct RefPicListStruct {
  static constexpr int kMaxEntries = 29;

  int32_t numStrpEntries = 0;
  int32_t numLtrpEntries = 0;
  int32_t numIlrpEntries = 0;
  // Short-term: signed POC delta to the current picture (accumulated);
  // long-term: POC LSBs; inter-layer: 0.
  int32_t refPicIdentifier[kMaxEntries] = {};
  uint8_t isLongTerm[kMaxEntries] = {};
  uint8_t isInterLayer[kMaxEntries] = {};
  int32_t interLayerRefPicIdx[kMaxEntries] = {};
  uint8_t deltaPocMsbPresentFlag[kMaxEntries] = {};
  int32_t deltaPocMsbCycleLt[kMaxEntries] = {};
  uint8_t ltrpInHeaderFlag = 0;
  uint8_t interLayerPresentFlag = 0;

  // Raw elements.
  uint8_t inter_layer_ref_pic_flag[kMaxEntries] = {};
  uint8_t st_ref_pic_flag[kMaxEntries] = {};
  int32_t abs_delta_poc_st[kMaxEntries] = {};
  uint8_t strp_entry_sign_flag[kMaxEntries] = {};
  int32_t rpls_poc_lsb_lt[kMaxEntries] = {};
  int32_t ilrp_idx[kMaxEntries] = {};

  int32_t numRefEntries() const { return numStrpEntries + numLtrpEntries + numIlrpEntries; }
  void clear() { *this = RefPicListStruct(); }
};

}  // namespace vvc
