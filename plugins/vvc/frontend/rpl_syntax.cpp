// ref_pic_list_struct() and ref_pic_lists().
#include "header_parser.h"
#include "log.h"

namespace vvc {

namespace {

// Gives the smallest n with 2^n >= v, which is the bit width of a fixed-length index over v
// values: 5 gives 3, 4 gives 2 and 1 gives 0.
int ceilLog2(uint32_t v) {
  int n = 0;
  while ((1u << n) < v) ++n;
  return n;
}

}  // namespace

// Reads one structure into rpl, replacing whatever it held. An rplsIdx of 0 or more marks a
// candidate; parseRefPicLists passes -1 for a list coded directly in a header, which changes how
// ltrpInHeaderFlag is obtained. On failure rpl is left cleared.
int VvcHeaderParser::readRplStruct(const VvcSps& sps, RefPicListStruct& rpl, int listIdx,
                                   int rplsIdx) {
  SyntaxReader& r = reader;
  (void)listIdx;
  rpl.clear();
  const uint32_t numEntries = r.uvlc();
  // More entries than a structure can hold cannot be a conforming stream.
  if (numEntries > RefPicListStruct::kMaxEntries) return VVC_FAIL(-1);
  const bool candidate = rplsIdx >= 0;
  // A candidate with entries has a coded flag saying where its long-term POC LSBs are. Otherwise
  // the flag is inferred as 1 when the SPS allows long-term references, so that parseRefPicLists
  // reads the LSBs itself.
  if (sps.sps_long_term_ref_pics_flag && candidate && numEntries > 0)
    rpl.ltrpInHeaderFlag = r.flag();
  else
    rpl.ltrpInHeaderFlag = sps.sps_long_term_ref_pics_flag ? 1 : 0;
  rpl.interLayerPresentFlag = sps.sps_inter_layer_prediction_enabled_flag;
  const bool weighted = sps.sps_weighted_pred_flag || sps.sps_weighted_bipred_flag;
  // Deltas chain from one short-term entry to the next. Inter-layer and long-term entries leave
  // this value alone, because they hit continue before it is updated.
  int32_t previousDelta = 0;
  bool firstShortTerm = true;
  for (uint32_t i = 0; i < numEntries; ++i) {
    rpl.inter_layer_ref_pic_flag[i] = sps.sps_inter_layer_prediction_enabled_flag ? r.flag() : 0;
    if (rpl.inter_layer_ref_pic_flag[i]) {
      rpl.ilrp_idx[i] = static_cast<int32_t>(std::min<uint32_t>(r.uvlc(), INT32_MAX));
      rpl.isInterLayer[i] = 1;
      rpl.isLongTerm[i] = 1;
      rpl.refPicIdentifier[i] = 0;
      rpl.interLayerRefPicIdx[i] = rpl.ilrp_idx[i];
      ++rpl.numIlrpEntries;
      continue;
    }
    rpl.st_ref_pic_flag[i] = sps.sps_long_term_ref_pics_flag ? r.flag() : 1;
    if (!rpl.st_ref_pic_flag[i]) {
      // With ltrpInHeaderFlag set the LSBs are not coded here. The identifier is then 0 for the
      // moment and parseRefPicLists fills it in.
      if (!rpl.ltrpInHeaderFlag)
        rpl.rpls_poc_lsb_lt[i] =
            static_cast<int32_t>(r.code(static_cast<uint32_t>(sps.log2MaxPicOrderCntLsb)));
      rpl.isLongTerm[i] = 1;
      rpl.refPicIdentifier[i] = rpl.rpls_poc_lsb_lt[i];
      ++rpl.numLtrpEntries;
      continue;
    }
    // The cap keeps the sum of up to 29 accumulated deltas well inside int32_t.
    const uint32_t coded = std::min<uint32_t>(r.uvlc(), 1u << 16);
    rpl.abs_delta_poc_st[i] = static_cast<int32_t>(coded);
    // The coded value is the distance minus one, except after entry 0 with weighted prediction,
    // where a distance of 0 lets the same picture be listed again with other weights. A zero
    // distance has no sign flag.
    int32_t absDelta = (weighted && i != 0) ? static_cast<int32_t>(coded) : static_cast<int32_t>(coded) + 1;
    if (absDelta > 0) {
      rpl.strp_entry_sign_flag[i] = r.flag();
      if (rpl.strp_entry_sign_flag[i]) absDelta = -absDelta;
    }
    // Without weighting, coded 0 with sign 0 gives 1; a next entry coded 1 with sign 1 gives 1 - 2
    // = -1.
    const int32_t value = firstShortTerm ? absDelta : previousDelta + absDelta;
    rpl.refPicIdentifier[i] = value;
    previousDelta = value;
    firstShortTerm = false;
    ++rpl.numStrpEntries;
  }
  return 0;
}

// The deltaPocMsb arrays are not copied and stay zero from clear(), since parseRefPicLists sets
// them for each use of a list.
void duplicateRplStruct(const VvcSps& sps, const RefPicListStruct& source,
                        RefPicListStruct& target) {
  target.clear();
  target.numStrpEntries = source.numStrpEntries;
  target.numLtrpEntries = sps.sps_long_term_ref_pics_flag ? source.numLtrpEntries : 0;
  target.numIlrpEntries = sps.sps_inter_layer_prediction_enabled_flag ? source.numIlrpEntries : 0;
  target.ltrpInHeaderFlag = source.ltrpInHeaderFlag;
  target.interLayerPresentFlag = source.interLayerPresentFlag;
  const int n = source.numRefEntries();
  for (int i = 0; i < n && i < RefPicListStruct::kMaxEntries; ++i) {
    target.refPicIdentifier[i] = source.refPicIdentifier[i];
    target.isLongTerm[i] = source.isLongTerm[i];
    target.isInterLayer[i] = source.isInterLayer[i];
    target.interLayerRefPicIdx[i] = source.interLayerRefPicIdx[i];
    target.inter_layer_ref_pic_flag[i] = source.inter_layer_ref_pic_flag[i];
    target.st_ref_pic_flag[i] = source.st_ref_pic_flag[i];
    target.abs_delta_poc_st[i] = source.abs_delta_poc_st[i];
    target.strp_entry_sign_flag[i] = source.strp_entry_sign_flag[i];
    target.rpls_poc_lsb_lt[i] = source.rpls_poc_lsb_lt[i];
    target.ilrp_idx[i] = source.ilrp_idx[i];
  }
}

// Fills both lists, each either copied from an SPS candidate or read in place. rplsIdx[i] ends up
// as the candidate index, or -1 for a list read in place.
int VvcHeaderParser::parseRefPicLists(const VvcSps& sps, const VvcPps& pps,
                                      RefPicListStruct rpl[2], int rplsIdx[2]) {
  SyntaxReader& r = reader;
  bool rplSpsFlag0 = false;
  for (int i = 0; i < 2; ++i) {
    const int count = sps.numRplCandidates[i];
    if (i == 0 || pps.pps_rpl1_idx_present_flag) {
      const bool fromSps = count > 0 ? r.flag() : false;
      if (i == 0) rplSpsFlag0 = fromSps;
      if (fromSps) {
        uint32_t idx = 0;
        // Five candidates take 3 bits, so the codes 5 to 7 can be read but name no candidate; the
        // next check rejects them.
        if (count > 1) idx = r.code(static_cast<uint32_t>(ceilLog2(static_cast<uint32_t>(count))));
        if (idx >= static_cast<uint32_t>(count)) return VVC_FAIL(-1);
        // This is a copy, so the LSBs and MSB cycles written below do not alter the SPS candidate.
        rpl[i] = sps.rplCandidates[i][idx];
        rplsIdx[i] = static_cast<int>(idx);
      } else {
        const int status = readRplStruct(sps, rpl[i], i, -1);
        if (status != 0) return VVC_FAIL(status);
        rplsIdx[i] = -1;
      }
    } else {
      // List 1 follows list 0.
      rplsIdx[1] = rplsIdx[0];
      // Nothing is coded for the choice of list 1: it reuses list 0's index if list 0 came from
      // the SPS, and is read in place otherwise.
      if (!rplSpsFlag0 || count == 0) {
        const int status = readRplStruct(sps, rpl[1], 1, -1);
        if (status != 0) return VVC_FAIL(status);
        rplsIdx[1] = -1;
      } else if (rplsIdx[0] < 0 || rplsIdx[0] >= count) {
        return VVC_FAIL(-1);  // no list-1 candidate with list 0's index
      } else {
        rpl[1] = sps.rplCandidates[1][rplsIdx[0]];
      }
    }
    RefPicListStruct& l = rpl[i];
    for (int k = 0; k < RefPicListStruct::kMaxEntries; ++k) {
      l.deltaPocMsbPresentFlag[k] = 0;
      l.deltaPocMsbCycleLt[k] = 0;
    }
    const int n = l.numStrpEntries + l.numLtrpEntries;
    for (int k = 0; k < n && k < RefPicListStruct::kMaxEntries; ++k) {
      if (!l.isLongTerm[k]) continue;
      // These LSBs were left out of the structure, so each use of a candidate can name different
      // long-term pictures.
      if (l.ltrpInHeaderFlag) {
        l.refPicIdentifier[k] =
            static_cast<int32_t>(r.code(static_cast<uint32_t>(sps.log2MaxPicOrderCntLsb)));
        l.isLongTerm[k] = 1;
        l.isInterLayer[k] = 0;
      }
      l.deltaPocMsbPresentFlag[k] = r.flag();
      if (l.deltaPocMsbPresentFlag[k])
        l.deltaPocMsbCycleLt[k] = static_cast<int32_t>(std::min<uint32_t>(r.uvlc(), INT32_MAX));
    }
  }
  return 0;
}

}  // namespace vvc
