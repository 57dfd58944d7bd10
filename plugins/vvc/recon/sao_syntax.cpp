/*
 * Fills one CTU's SAO parameters, either by copying a neighbour CTU's or by decoding them
 * component by component. An accepted merge ends the parse at once, and the above neighbour is
 * asked about only when the left one was not taken. The order of the reads is fixed, since they
 * all advance the same CABAC context.
 */
#include "sao_syntax.h"

#include <algorithm>
#include <cstring>

#include "cabac_elements.h"
#include "log.h"
#include "slice.h"
#include "sps.h"

namespace {

// Bytes of VVCD_SaoCtuParam that a merge copies.
constexpr size_t kSaoUsedBytes = 33;
static_assert(sizeof(VVCD_SaoCtuParam) == kSaoUsedBytes, "SAO parameters are 33 bytes");

constexpr size_t kSaoParamBlock = 128;

// The offset counts CTUs, not bytes: parameter blocks lie 128 bytes apart although 33 are used.
// The caller must have checked that the neighbour is available.
const VVCD_SaoCtuParam* saoNeighbourParam(const VVCD_CtuRecord* ctu, ptrdiff_t ctuOffset) {
  return reinterpret_cast<const VVCD_SaoCtuParam*>(reinterpret_cast<const uint8_t*>(ctu->saoParam) +
                                                   ctuOffset * static_cast<ptrdiff_t>(kSaoParamBlock));
}

}  // namespace

int VVCD_LPF_DeriveSaoParamCtu(VVCD_CABAC_Ctx* cabac, const vvc::VvcSps* sps,
                               const vvc::VvcPps* pps, const vvc::VvcSlice* slice,
                               VVCD_CtuRecord* ctu) {
  if (cabac == nullptr || sps == nullptr || pps == nullptr || slice == nullptr || ctu == nullptr)
    return VVC_FAIL(VVCD_ERR_NULL);
  const bool lumaOn = slice->saoLumaUsed != 0;
  const bool chromaOn = slice->saoChromaUsed != 0 && sps->sps_chroma_format_idc != 0;
  if (!slice->saoLumaUsed && !slice->saoChromaUsed) return VVCD_OK;

  VVCD_SaoCtuParam& p = *ctu->saoParam;
  // Merge candidates: the CTU to the left and above in the same slice and tile.
  if (ctu->leftCtuAvail && VVCD_CABAC_sao_merge_flag(cabac)) {
    std::memcpy(&p, saoNeighbourParam(ctu, -1), kSaoUsedBytes);
    return VVCD_OK;
  }
  if (ctu->aboveCtuAvail && VVCD_CABAC_sao_merge_flag(cabac)) {
    std::memcpy(&p, saoNeighbourParam(ctu, -static_cast<ptrdiff_t>(ctu->parseState->widthInCtus)),
                kSaoUsedBytes);
    return VVCD_OK;
  }

  const int bitDepth = sps->bitDepth;
  // Zero up to 10 bits; at 12 bits it is 2, so a parsed offset of 3 is stored as 12.
  const int offsetShift = bitDepth - std::min(bitDepth, 10);
  for (int c = 0; c < 3; ++c) {
    if ((c == 0 && !lumaOn) || (c > 0 && !chromaOn)) continue;
    if (c < 2) {
      const uint32_t type = VVCD_CABAC_sao_type_idx(cabac);
      if (type > 2) return VVC_FAIL(VVCD_ERR_RANGE);
      p.typeIdx[c] = static_cast<uint8_t>(type);
      // Cr has no type of its own in the stream, but its offsets and band position are still read
      // when c is 2.
      if (c == 1) p.typeIdx[2] = p.typeIdx[1];
    }
    if (p.typeIdx[c] == 0) continue;

    int offsets[4];
    for (int& o : offsets) o = static_cast<int>(VVCD_CABAC_sao_offset_abs(cabac, bitDepth));
    if (p.typeIdx[c] == 1) {
      for (int& o : offsets)
        if (o != 0 && VVCD_CABAC_sao_offset_sign_flag(cabac)) o = -o;
      const uint32_t band = VVCD_CABAC_sao_band_position(cabac);
      if (band >= 32) return VVC_FAIL(VVCD_ERR_RANGE);
      p.bandPosition[c] = static_cast<uint8_t>(band);
    } else {
      // Edge offsets carry no sign bins: the first two stay positive and the last two are negated,
      // so 3, 1, 1, 2 becomes 3, 1, -1, -2.
      offsets[2] = -offsets[2];
      offsets[3] = -offsets[3];
      if (c < 2) {
        p.eoClass[c] = static_cast<uint8_t>(VVCD_CABAC_sao_eo_class(cabac));
        if (c == 1) p.eoClass[2] = p.eoClass[1];
      }
    }
    p.offset[c][0] = 0;
    for (int i = 0; i < 4; ++i)
      p.offset[c][i + 1] = static_cast<int8_t>(offsets[i] * (1 << offsetShift));
  }
  return VVCD_OK;
}
