// Adaptation parameter sets: ALF, LMCS and scaling-list data.
#include <algorithm>

#include "header_parser.h"
#include "log.h"
#include "name_tables.h"

namespace vvc {

namespace {

// Smallest n with 2^n >= v: 1 gives 0, 5 gives 3, 8 gives 3. The caller here passes at most 25.
int ceilLog2(uint32_t v) {
  int n = 0;
  while ((1u << n) < v) ++n;
  return n;
}

// Sized for the largest matrix, 8x8; smaller matrices take the first 4 or 16 entries.
const int32_t kFlat16[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                             16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                             16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                             16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

}  // namespace

// Gives each matrix its full size from the start, flat and referring to itself, so a later copy
// from any reference finds enough coefficients.
VvcScalingList::VvcScalingList() {
  for (int id = 0; id < kNumMatrixIds; ++id) {
    const int side = matrixSide(id);
    coeff[id].assign(kFlat16, kFlat16 + side * side);
    dc[id] = 16;
    refMatrixId[id] = id;
  }
}

const int32_t* VvcScalingList::getDefaultScalingList(int /*id*/) { return kFlat16; }

// A reference to itself stands for the flat default. That case also needs its own branch because
// vector::assign must not be given iterators into the same vector. Otherwise refId must name a
// matrix with at least as many coefficients, which parseScalingList ensures by staying within one
// size class.
void VvcScalingList::copyRefScalingList(int id, int refId) {
  const int n = matrixSide(id) * matrixSide(id);
  if (refId == id)
    coeff[id].assign(kFlat16, kFlat16 + n);
  else
    coeff[id].assign(coeff[refId].begin(), coeff[refId].begin() + n);
}

// Parses into a fresh record and hands it to the store only after parseAPS succeeds, so a failed
// parse leaves the stored sets as they were.
int VvcHeaderParser::xDecodeAPS(VvcNalUnit& nal) {
  auto aps = std::make_unique<VvcAps>();
  reader.setBitstream(&nal.payload);
  const int status = parseAPS(*aps);
  if (status != 0) return VVC_FAIL(status);
  aps->temporalId = nal.temporalId;
  aps->nuhLayerId = nal.nuh_layer_id;
  aps->isPrefix = nal.nal_unit_type == NAL_PREFIX_APS;
  // Taken before the call below, since the order in which arguments are evaluated is not fixed and
  // the move may empty aps first.
  const int key = aps->key();
  store.apsMap.storePS(key, std::move(aps), &nal.payload.data);
  return 0;
}

// Reads the common fields, then lets the type choose the payload parser. The chroma flag must be
// read first because all three payload parsers depend on it.
int VvcHeaderParser::parseAPS(VvcAps& aps) {
  SyntaxReader& r = reader;
  aps.aps_params_type = static_cast<int32_t>(r.code(3));
  aps.aps_adaptation_parameter_set_id = static_cast<int32_t>(r.code(5));
  aps.aps_chroma_present_flag = r.flag();
  int status = 0;
  switch (aps.aps_params_type) {
    case APS_ALF:
      status = parseAlfAps(aps);
      if (status != 0) return VVC_FAIL(status);
      break;
    case APS_LMCS:
      status = parseLmcsAps(aps);
      if (status != 0) return VVC_FAIL(status);
      break;
    case APS_SCALING:
      status = parseScalingList(aps.scalingList, aps.aps_chroma_present_flag);
      if (status != 0) {
        logFailure("parseScalingListAps", __LINE__, status);
        return VVC_FAIL(status);
      }
      break;
    default:
      break;
  }
  r.flag();  // aps_extension_flag
  return 0;
}

// Fills a local copy and assigns it to aps.alf at the very end, so any failure on the way leaves
// the record's ALF data unchanged.
int VvcHeaderParser::parseAlfAps(VvcAps& aps) {
  SyntaxReader& r = reader;
  VvcAlfParams alf = aps.alf;
  alf.enabledFlag[0] = alf.enabledFlag[1] = alf.enabledFlag[2] = true;
  std::fill(&alf.lumaCoeff[0][0], &alf.lumaCoeff[0][0] + sizeof(alf.lumaCoeff) / sizeof(int16_t), 0);
  // The clip indexes are single bytes, so sizeof is already the element count; the 16-bit
  // coefficient arrays need the division.
  std::fill(&alf.lumaClipIdx[0][0], &alf.lumaClipIdx[0][0] + sizeof(alf.lumaClipIdx), 0);
  std::fill(&alf.chromaCoeff[0][0], &alf.chromaCoeff[0][0] + sizeof(alf.chromaCoeff) / sizeof(int16_t), 0);
  std::fill(&alf.chromaClipIdx[0][0], &alf.chromaClipIdx[0][0] + sizeof(alf.chromaClipIdx), 0);
  alf.numLumaFilters = 1;
  alf.numChromaAlts = 1;

  alf.alf_luma_filter_signal_flag = r.flag();
  alf.alf_chroma_filter_signal_flag = false;
  alf.alf_cc_cb_filter_signal_flag = false;
  alf.alf_cc_cr_filter_signal_flag = false;
  if (aps.aps_chroma_present_flag) {
    alf.alf_chroma_filter_signal_flag = r.flag();
    alf.alf_cc_cb_filter_signal_flag = r.flag();
    alf.alf_cc_cr_filter_signal_flag = r.flag();
  }
  // An ALF set that signals no filter at all is rejected.
  if (!alf.alf_luma_filter_signal_flag && !alf.alf_chroma_filter_signal_flag &&
      !alf.alf_cc_cb_filter_signal_flag && !alf.alf_cc_cr_filter_signal_flag)
    return VVC_FAIL(-1);

  if (alf.alf_luma_filter_signal_flag) {
    alf.alf_luma_clip_flag = r.flag();
    const uint32_t numMinus1 = r.uvlc();
    // Tested while still unsigned, before the + 1, so a huge code cannot wrap into a small filter
    // count.
    if (numMinus1 > kAlfNumClasses - 1) return VVC_FAIL(-1);
    alf.numLumaFilters = static_cast<int>(numMinus1) + 1;
    std::fill(alf.alf_luma_coeff_delta_idx, alf.alf_luma_coeff_delta_idx + kAlfNumClasses, 0);
    // With a single filter no indexes are coded, and the zeros filled in above send all 25 classes
    // to filter 0.
    if (alf.numLumaFilters > 1) {
      // Five filters take 3 bits per index, which can also code 5, 6 and 7; the range test below
      // rejects these.
      const uint32_t bits = static_cast<uint32_t>(ceilLog2(static_cast<uint32_t>(alf.numLumaFilters)));
      for (uint8_t& idx : alf.alf_luma_coeff_delta_idx) {
        const uint32_t v = r.code(bits);
        if (v >= static_cast<uint32_t>(alf.numLumaFilters)) return VVC_FAIL(-1);
        idx = static_cast<uint8_t>(v);
      }
    }
    // alfFilter takes the number of filters and the clip flag from alf, so both must be set before
    // this call.
    const int status = alfFilter(alf, false, 0);
    if (status != 0) return VVC_FAIL(status);
  }
  if (alf.alf_chroma_filter_signal_flag) {
    alf.alf_chroma_clip_flag = r.flag();
    const uint32_t altMinus1 = r.uvlc();
    if (altMinus1 > kAlfMaxChromaAlts - 1) return VVC_FAIL(-1);
    alf.numChromaAlts = static_cast<int>(altMinus1) + 1;
    for (int alt = 0; alt < alf.numChromaAlts; ++alt) {
      const int status = alfFilter(alf, true, alt);
      if (status != 0) return VVC_FAIL(status);
    }
  }
  const bool ccSignal[2] = {alf.alf_cc_cb_filter_signal_flag, alf.alf_cc_cr_filter_signal_flag};
  // The presence flags and count are cleared for both components, even when nothing is signalled
  // for one of them.
  for (int c = 0; c < 2; ++c) {
    std::fill(alf.ccAlfFilterPresent[c], alf.ccAlfFilterPresent[c] + kCcAlfMaxFilters, 0);
    alf.ccAlfFilterCount[c] = 0;
    if (!ccSignal[c]) continue;
    const uint32_t countMinus1 = r.uvlc();
    if (countMinus1 > kCcAlfMaxFilters - 1) return VVC_FAIL(-1);
    alf.ccAlfFilterCount[c] = static_cast<int>(countMinus1) + 1;
    for (int k = 0; k < alf.ccAlfFilterCount[c]; ++k) {
      alf.ccAlfFilterPresent[c][k] = 1;
      for (int j = 0; j < kCcAlfCoeffs; ++j) {
        // The 3-bit code is 0 or a power of two's exponent plus one: 1 gives 1, 4 gives 8, 7 gives
        // 64. A sign bit follows only a non-zero code.
        const uint32_t mapped = r.code(3);
        int16_t coeff = 0;
        if (mapped > 0) {
          coeff = static_cast<int16_t>(1 << (mapped - 1));
          if (r.flag()) coeff = static_cast<int16_t>(-coeff);
        }
        alf.ccAlfCoeff[c][k][j] = coeff;
      }
    }
  }
  aps.alf = alf;
  return 0;
}

// Reads one chroma alternative, or all numLumaFilters luma filters in a single call, where altIdx
// is not used. Each coefficient is a magnitude followed by a sign bit unless it is zero.
int VvcHeaderParser::alfFilter(VvcAlfParams& alf, bool isChroma, int altIdx) {
  SyntaxReader& r = reader;
  const int numCoeff = isChroma ? kAlfChromaCoeffs : kAlfLumaCoeffs;
  const int numFilters = isChroma ? 1 : alf.numLumaFilters;
  for (int f = 0; f < numFilters; ++f) {
    int16_t* coeff = isChroma ? alf.chromaCoeff[altIdx] : alf.lumaCoeff[f];
    for (int j = 0; j < numCoeff; ++j) {
      const uint32_t magnitude = r.uvlc();
      int64_t value = magnitude;
      if (magnitude != 0 && r.flag()) value = -value;
      if (isChroma && (value < -128 || value > 127)) return VVC_FAIL(-1);
      // Luma coefficients are not range-tested; keep them within the record.
      coeff[j] = static_cast<int16_t>(std::min<int64_t>(std::max<int64_t>(value, INT16_MIN), INT16_MAX));
    }
  }
  // The clip indexes need a loop of their own because they follow the coefficients of all filters
  // in the bitstream. Without the clip flag no bits are read and the indexes become 0.
  const bool clip = isChroma ? alf.alf_chroma_clip_flag : alf.alf_luma_clip_flag;
  for (int f = 0; f < numFilters; ++f) {
    uint8_t* clipIdx = isChroma ? alf.chromaClipIdx[altIdx] : alf.lumaClipIdx[f];
    for (int j = 0; j < numCoeff; ++j) clipIdx[j] = clip ? static_cast<uint8_t>(r.code(2)) : 0;
  }
  return 0;
}

int VvcHeaderParser::parseLmcsAps(VvcAps& aps) {
  SyntaxReader& r = reader;
  VvcLmcsParams l;
  const uint32_t minBin = r.uvlc();
  const uint32_t deltaMax = r.uvlc();
  const uint32_t precMinus1 = r.uvlc();
  // Bins 0..15, a non-empty bin range and code words of at most 15 bits.
  if (minBin > 15 || deltaMax > 15 || 15 - deltaMax < minBin || precMinus1 > 14) return VVC_FAIL(-1);
  l.lmcs_min_bin_idx = static_cast<int>(minBin);
  l.lmcsMaxBinIdx = 15 - static_cast<int>(deltaMax);
  l.deltaCwPrec = static_cast<int>(precMinus1) + 1;
  for (int i = l.lmcs_min_bin_idx; i <= l.lmcsMaxBinIdx; ++i) {
    // A magnitude of deltaCwPrec bits, then a sign bit if it is not zero: with precision 3, bits
    // 101 and 1 give -5.
    int32_t v = static_cast<int32_t>(r.code(static_cast<uint32_t>(l.deltaCwPrec)));
    if (v > 0 && r.flag()) v = -v;
    l.deltaCw[i] = v;
  }
  if (aps.aps_chroma_present_flag) {
    int32_t crs = static_cast<int32_t>(r.code(3));
    if (crs > 0 && r.flag()) crs = -crs;
    l.deltaCrs = crs;
  }
  aps.lmcs = l;
  return 0;
}

// Handles the matrices in increasing id order, which copying and prediction rely on: a reference
// is an earlier matrix that is already complete, or the matrix itself, meaning the flat default.
int VvcHeaderParser::parseScalingList(VvcScalingList& list, bool chromaPresent) {
  SyntaxReader& r = reader;
  for (int id = 0; id < VvcScalingList::kNumMatrixIds; ++id) {
    // Without chroma no bits are present for these matrices, so they are set to flat 16 as if
    // copied from the default.
    if (!chromaPresent && !VvcScalingList::isLumaScalingList(id)) {
      list.scaling_list_copy_mode_flag[id] = 1;
      list.scaling_list_pred_mode_flag[id] = 0;
      list.refMatrixId[id] = id;
      list.copyRefScalingList(id, id);
      if (id > 13) list.dc[id] = 16;
      continue;
    }
    list.scaling_list_copy_mode_flag[id] = r.flag();
    list.scaling_list_pred_mode_flag[id] = list.scaling_list_copy_mode_flag[id] ? 0 : r.flag();
    int refId = id;
    // Ids 0, 2 and 8 open their size class and have no earlier matrix to refer to, so no delta is
    // coded and refId stays id.
    if ((list.scaling_list_copy_mode_flag[id] || list.scaling_list_pred_mode_flag[id]) &&
        id != 0 && id != 2 && id != 8) {
      const uint32_t delta = r.uvlc();
      // The reference must be an earlier matrix of the same size class.
      const int firstOfClass = id < 2 ? 0 : (id < 8 ? 2 : 8);
      if (delta > static_cast<uint32_t>(id - firstOfClass)) {
        logFailure("parseScalingList", __LINE__, -1);
        return -1;
      }
      // For id 5 the class starts at 2, so delta may be 0 to 3; delta 2 refers to matrix 3, and
      // delta 0 selects the default.
      refId = id - static_cast<int>(delta);
    }
    list.refMatrixId[id] = refId;
    if (list.scaling_list_copy_mode_flag[id]) {
      list.copyRefScalingList(id, refId);
      // References 8 to 13 share the 8x8 size but have no DC of their own, so their first
      // coefficient serves: id 14 with delta 3 uses coeff[11][0].
      if (id > 13)
        list.dc[id] = refId == id ? 16 : (refId > 13 ? list.dc[refId] : list.coeff[refId][0]);
      continue;
    }
    const int status = decodeScalingList(list, id, list.scaling_list_pred_mode_flag[id]);
    if (status != 0) {
      logFailure("parseScalingList", __LINE__, status);
      return status;
    }
  }
  return 0;
}

// Decodes running differences along the diagonal scan. In prediction mode the running value is
// added to the reference matrix; otherwise the predictor is all 0 and the running value is the
// coefficient itself.
int VvcHeaderParser::decodeScalingList(VvcScalingList& list, int id, bool predMode) {
  SyntaxReader& r = reader;
  const int side = VvcScalingList::matrixSide(id);
  const int refId = list.refMatrixId[id];
  if (predMode && refId > id) return VVC_FAIL(-1);
  const std::vector<ScanPosition>& scan = diagonalScan(side, side);
  std::vector<int32_t> predictor(static_cast<size_t>(side) * side, 0);
  int32_t predictorDc = 0;
  if (predMode) {
    if (refId == id) {
      std::fill(predictor.begin(), predictor.end(), 16);
      list.dc[id] = 16;
      predictorDc = 16;
    } else {
      std::copy(list.coeff[refId].begin(), list.coeff[refId].begin() + side * side, predictor.begin());
      predictorDc = refId > 13 ? list.dc[refId] : list.coeff[refId][0];
    }
  }
  // Without prediction the running value starts at 8, so a first difference of 8 gives 16.
  int32_t next = predMode ? 0 : 8;
  if (id > 13) {
    // The DC difference stays in next, so the first coefficient is coded relative to the DC value
    // rather than to the start value.
    next += std::max(-1024, std::min(1024, r.svlc()));
    // The remainder of a negative number is negative in C++, so 256 is added and the remainder
    // taken again: -3 becomes 253.
    list.dc[id] = ((predictorDc + next) % 256 + 256) % 256;
  }
  std::vector<int32_t>& out = list.coeff[id];
  out.assign(static_cast<size_t>(side) * side, 0);
  for (const ScanPosition& p : scan) {
    // Matrices 26 and 27 carry no bits for their lower right 4x4 quarter. next is left alone, so
    // the following coded position continues from the last coded one.
    if (id > 25 && p.x >= 4 && p.y >= 4) {
      out[p.raster] = 0;
      continue;
    }
    next = (next + std::max(-1024, std::min(1024, r.svlc()))) % 256;
    out[p.raster] = ((predictor[p.raster] + next) % 256 + 256) % 256;
  }
  return 0;
}

}  // namespace vvc
