/*
 * Reads from the CABAC stream which adaptive loop filters one CTU uses and stores the choice in
 * that CTU's parameter record. The luma choice comes first, then the two chroma planes, then the
 * two CC-ALF indices, and each read moves the arithmetic decoder on, so the order is fixed by the
 * bitstream. Contexts depend on the records of the left and above CTUs, so those must already be
 * parsed. Filter counts come from the APS records, and a missing one stops the parse with a range
 * error.
 */
#include "alf_ctu_syntax.h"

#include <algorithm>
#include <cstring>

#include "cabac_elements.h"
#include "log.h"
#include "slice.h"

namespace {

constexpr ptrdiff_t kAlfParamBlock = 128;

// Records lie 128 bytes apart, so the step is taken in bytes rather than by the struct's size. An
// offset of -1 is the left CTU, minus the picture width in CTUs the one above.
const VVCD_AlfCtuParam* alfNeighbourParam(const VVCD_CtuRecord* ctu, ptrdiff_t ctuOffset) {
  return reinterpret_cast<const VVCD_AlfCtuParam*>(reinterpret_cast<const uint8_t*>(ctu->alfParam) +
                                                   ctuOffset * kAlfParamBlock);
}

// The APS record of an id the slice refers to, or null when the id is out of
// range or no record is there.
const VVCD_ApsRecord* apsById(const VVCD_ApsRecord* const* table, int id) {
  if (table == nullptr || id < 0 || id >= 8) return nullptr;
  return table[id];
}

}  // namespace

int VVCD_ALF_DeriveParamCtu(VVCD_CABAC_Ctx* cabac, const vvc::VvcSlice* slice,
                            const VVCD_ApsRecord* const* alfApsById, const vvc::VvcSps* sps,
                            VVCD_CtuRecord* ctu) {
  if (cabac == nullptr || sps == nullptr || ctu == nullptr) return VVC_FAIL(VVCD_ERR_NULL);
  VVCD_AlfCtuParam& p = *ctu->alfParam;
  // Cleared before the null-slice return, so a CTU without a slice reads as unfiltered when it
  // later serves as a neighbour.
  std::memset(&p, 0, sizeof(p));
  if (slice == nullptr) return VVCD_OK;

  const VVCD_AlfCtuParam* left = ctu->leftCtuAvail ? alfNeighbourParam(ctu, -1) : nullptr;
  const VVCD_AlfCtuParam* above =
      ctu->aboveCtuAvail ? alfNeighbourParam(ctu, -ptrdiff_t{ctu->parseState->widthInCtus}) : nullptr;
  // Each component has three contexts, picked by how many available neighbours have the flag set:
  // Cr (c = 2) with both set uses base + 6 + 2.
  auto ctbFlagCtx = [&](int c) {
    return VVCD_CTX_ALF_CTB_FLAG + 3 * c + (left && left->ctbFlag[c]) +
           (above && above->ctbFlag[c]);
  };

  if (slice->alfEnabled) {
    p.ctbFlag[0] = static_cast<uint8_t>(VVCD_CABAC_DecodeBin(cabac, ctbFlagCtx(0)));
    if (p.ctbFlag[0]) {
      // The list position indexes the slice's own list of luma APS ids: it
      // is checked against that list before it is used.
      const size_t numLumaAps =
          std::min<size_t>(slice->numAlfApsIdsLuma, slice->alfApsIdLuma.size());
      // With no luma APS the flag is not coded; it stays 0 and a fixed filter index is read
      // instead.
      if (numLumaAps > 0)
        p.useApsFlag = static_cast<uint8_t>(VVCD_CABAC_DecodeBin(cabac, VVCD_CTX_ALF_USE_APS_FLAG));
      if (p.useApsFlag) {
        uint32_t idx = 0;
        // A single APS leaves nothing to choose, so no bin is read and idx stays 0.
        if (slice->numAlfApsIdsLuma > 1)
          idx = VVCD_CABAC_TruncBinaryBypass(cabac, slice->numAlfApsIdsLuma - 1u);
        if (idx >= numLumaAps) return VVC_FAIL(VVCD_ERR_RANGE);
        const int32_t id = slice->alfApsIdLuma[idx];
        if (id < 0 || id >= 8) return VVC_FAIL(VVCD_ERR_RANGE);
        p.apsIdx = static_cast<uint8_t>(idx);
        p.lumaApsId = static_cast<uint8_t>(id);
      } else {
        p.fixedFilterIdx = static_cast<uint8_t>(VVCD_CABAC_TruncBinaryBypass(cabac, 15));
      }
    }
    const bool chromaEnabled[2] = {slice->alfCbEnabled != 0, slice->alfCrEnabled != 0};
    for (int c = 1; c <= 2; ++c) {
      if (!chromaEnabled[c - 1]) continue;
      p.ctbFlag[c] = static_cast<uint8_t>(VVCD_CABAC_DecodeBin(cabac, ctbFlagCtx(c)));
      if (!p.ctbFlag[c]) continue;
      const VVCD_ApsRecord* aps = apsById(alfApsById, slice->alfApsIdChroma);
      if (aps == nullptr || aps->alfChromaNumAltFilters < 1 || aps->alfChromaNumAltFilters > 8)
        return VVC_FAIL(VVCD_ERR_RANGE);
      // Truncated unary, every bin context-coded.
      const uint32_t cMax = aps->alfChromaNumAltFilters - 1u;
      // With 4 alternatives cMax is 3: bins 1,1,0 give 2, while 1,1,1 gives 3 with no closing 0.
      const int ctxIdx = VVCD_CTX_ALF_CTB_FILTER_ALT_IDX + (c - 1);
      uint32_t alt = 0;
      while (alt < cMax && VVCD_CABAC_DecodeBin(cabac, ctxIdx)) ++alt;
      p.altIdx[c - 1] = static_cast<uint8_t>(alt);
    }
  }

  // CC-ALF has its own slice flags and is parsed even when alfEnabled is 0.
  const bool ccEnabled[2] = {slice->ccAlfCbEnabled != 0, slice->ccAlfCrEnabled != 0};
  const int ccApsId[2] = {slice->ccAlfCbApsId, slice->ccAlfCrApsId};
  const int ccCtx[2] = {VVCD_CTX_ALF_CTB_CC_CB_IDC, VVCD_CTX_ALF_CTB_CC_CR_IDC};
  for (int k = 0; k < 2; ++k) {
    if (!ccEnabled[k]) continue;
    const VVCD_ApsRecord* aps = apsById(alfApsById, ccApsId[k]);
    const int count =
        aps == nullptr ? 0 : (k == 0 ? aps->alfCcCbNumFilters : aps->alfCcCrNumFilters);
    if (count < 1 || count > 4) return VVC_FAIL(VVCD_ERR_RANGE);
    const int ctxIdx = ccCtx[k] + (left && left->ccIdc[k] != 0) + (above && above->ccIdc[k] != 0);
    uint32_t idc = VVCD_CABAC_DecodeBin(cabac, ctxIdx);
    // The first bin tells off from on; the bypass bins then raise idc to at most count, so 4
    // filters give 0..4.
    if (idc) idc += VVCD_CABAC_TruncUnaryBypass(cabac, static_cast<uint32_t>(count) - 1);
    p.ccIdc[k] = static_cast<uint8_t>(idc);
  }
  return VVCD_OK;
}
