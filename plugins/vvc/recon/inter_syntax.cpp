/*
 * Reads the inter prediction syntax of one coding unit from the CABAC decoder, either as merge
 * data or as explicit references and vector differences. The entry point copies the CU's bit
 * fields into a local result, and one of two parsers fills it. The CU and the affine difference
 * store are written only after the parser succeeds, so a failure leaves them as they were,
 * although the decoder has already moved on. Elements must be read in exactly this order and under
 * exactly these conditions, because one read too many or too few throws off everything decoded
 * after it.
 */
#include "inter_syntax.h"

#include <cstring>

#include "cabac_elements.h"
#include "log.h"
#include "pic_header.h"
#include "pps.h"
#include "slice.h"
#include "sps.h"
#include "syntax_helpers.h"

// Gives failures in the helpers the name of the public entry point, so a log shows one source for
// them.
#define INTER_FAIL(status) VVC_FAIL_AS("VVCD_INTER_Parse", (status))

namespace {

constexpr int kPredL0 = 0;
constexpr int kPredL1 = 1;
constexpr int kPredBi = 2;
// Checked in VVCD_INTER_ParseMvd against the coded remainder, which is the magnitude less 2; the
// largest remainder accepted is therefore 131070.
constexpr int32_t kMaxMvdMagnitude = 1 << 17;

using vvcd_syntax::modeOf;
using vvcd_syntax::flagOf;

// Everything the parse decides, written to the CU entry only on success.
struct InterResult {
  // Both bit fields start as copies of the CU's, so fields that the parse does not set keep their
  // earlier values.
  uint64_t modeBits;
  uint64_t flagBits;
  int32_t mvd[2][2] = {};
  // -1 marks a list that is not used. Merge CUs leave both at -1, as their references are not
  // coded here.
  int8_t refIdx[2] = {-1, -1};
  uint8_t gpmPartitionIdx = 0;
  // Decides whether cpMvd is copied to the picture's store at the end.
  bool affineMvd = false;
  int32_t cpMvd[6][2] = {};  // CP0 L0, CP0 L1, CP1 L0, CP1 L1, CP2 L0, CP2 L1
};

struct CuGeometry {
  int x, y, w, h;
};

// Context condition of inter_affine_flag and merge_subblock_flag: the left
// (x - 1, y) or above (x, y - 1) neighbour uses affine or subblock merge.
void affineNeighbours(const VVCD_CuEntry* cu, const vvc::VvcSps& sps, const VVCD_CtuRecord* ctu,
                      const CuGeometry& g, bool* left, bool* above) {
  // The lookup may give null, so the entry is tested before its flags are read.
  auto affineLike = [](const VVCD_CuEntry* e) {
    return e != nullptr && (flagOf(e, vvcd_flag::affine) || flagOf(e, vvcd_flag::subblockMerge));
  };
  *left = flagOf(cu, vvcd_flag::availLeft) && affineLike(VVCD_CuAt(ctu, sps, g.x - 1, g.y));
  *above = flagOf(cu, vvcd_flag::availAbove) && affineLike(VVCD_CuAt(ctu, sps, g.x, g.y - 1));
}

// Tries the merge kinds in coding order: IBC, subblock, regular or MMVD, then CIIP or GPM. Each
// branch returns as soon as its own elements are read.
int parseMerge(VVCD_CABAC_Ctx* cabac, const vvc::VvcSps& sps, const vvc::VvcPicHeader& ph,
               const vvc::VvcSlice& slice, const VVCD_CtuRecord* ctu, const VVCD_CuEntry* cu,
               const CuGeometry& g, InterResult* r) {
  const bool skip = flagOf(cu, vvcd_flag::skip) != 0;

  if (modeOf(cu, vvcd_mode::predMode) == 2) {
    VVCD_SetBits(r->flagBits, vvcd_flag::regularMerge, 1);
    // With a single candidate no index is coded and the cleared value 0 stands. Otherwise the
    // largest index is the count less 1, which is what the reader is given.
    if (sps.maxNumIbcMergeCand > 1) {
      const uint32_t idx = VVCD_CABAC_merge_idx(cabac, sps.maxNumIbcMergeCand - 1);
      if (idx >= static_cast<uint32_t>(sps.maxNumIbcMergeCand)) return INTER_FAIL(VVCD_ERR_RANGE);
      VVCD_SetBits(r->flagBits, vvcd_flag::mergeIdx, idx);
    }
    return VVCD_OK;
  }

  const int maxSubblock = ph.maxNumSubblockMergeCand;
  // The subblock flag is coded only for CUs of at least 8x8; when it is absent or zero, parsing
  // goes on with the other merge kinds.
  if (maxSubblock > 0 && g.w >= 8 && g.h >= 8) {
    bool left, above;
    affineNeighbours(cu, sps, ctu, g, &left, &above);
    if (VVCD_CABAC_merge_subblock_flag(cabac, left, above)) {
      uint32_t idx = 0;
      if (maxSubblock > 1) {
        idx = VVCD_CABAC_merge_subblock_idx(cabac, maxSubblock);
        if (idx >= static_cast<uint32_t>(maxSubblock)) return INTER_FAIL(VVCD_ERR_RANGE);
      }
      VVCD_SetBits(r->flagBits, vvcd_flag::subblockMerge, 1);
      VVCD_SetBits(r->flagBits, vvcd_flag::subblockMergeIdx, idx);
      return VVCD_OK;
    }
  }

  const int maxMerge = sps.maxNumMergeCand;
  const int maxGpm = sps.maxNumGpmMergeCand;
  // The area limit admits 8x8 and 4x16, both 64 samples, but not 4x8. Skipped CUs are excluded.
  const bool ciipPossible =
      sps.sps_ciip_enabled_flag && !skip && g.w < 128 && g.h < 128 && g.w * g.h >= 64;
  // Slice type 0 is the one that can use two lists. The strict ratio tests exclude 64x8, since 64
  // < 64 is false, and admit 32x8.
  const bool gpmPossible = sps.sps_gpm_enabled_flag && slice.sliceType == 0 && g.w >= 8 &&
                           g.h >= 8 && g.w <= 64 && g.h <= 64 && g.w < 8 * g.h && g.h < 8 * g.w &&
                           maxGpm > 1;
  // The flag is read only if there is an alternative to choose; with neither CIIP nor GPM possible
  // the CU is regular without a bit being spent.
  const bool regular = !(ciipPossible || gpmPossible) || VVCD_CABAC_regular_merge_flag(cabac, skip);

  if (regular) {
    VVCD_SetBits(r->flagBits, vvcd_flag::regularMerge, 1);
    if (sps.sps_mmvd_enabled_flag && VVCD_CABAC_mmvd_merge_flag(cabac)) {
      const uint32_t cand = maxMerge > 1 ? VVCD_CABAC_mmvd_cand_flag(cabac) : 0;
      if (cand > 1) return INTER_FAIL(VVCD_ERR_RANGE);
      const uint32_t distance = VVCD_CABAC_mmvd_distance_idx(cabac);
      const uint32_t direction = VVCD_CABAC_mmvd_direction_idx(cabac);
      VVCD_SetBits(r->modeBits, vvcd_mode::mmvd, 1);
      // The base candidate shares the mergeIdx field with ordinary merge; the mmvd bit tells a
      // reader of the CU which meaning applies.
      VVCD_SetBits(r->flagBits, vvcd_flag::mergeIdx, cand);
      VVCD_SetBits(r->flagBits, vvcd_flag::mmvdDistanceIdx, distance);
      VVCD_SetBits(r->flagBits, vvcd_flag::mmvdDirectionIdx, direction);
    } else if (maxMerge > 1) {
      const uint32_t idx = VVCD_CABAC_merge_idx(cabac, maxMerge - 1);
      if (idx >= static_cast<uint32_t>(maxMerge)) return INTER_FAIL(VVCD_ERR_RANGE);
      VVCD_SetBits(r->flagBits, vvcd_flag::mergeIdx, idx);
    }
    return VVCD_OK;
  }

  // Not regular: CIIP or GPM, chosen by ciip_flag only when both are possible.
  const bool ciip = ciipPossible && (!gpmPossible || VVCD_CABAC_ciip_flag(cabac));
  if (ciip) {
    VVCD_SetBits(r->flagBits, vvcd_flag::ciip, 1);
    if (maxMerge > 1) {
      const uint32_t idx = VVCD_CABAC_merge_idx(cabac, maxMerge - 1);
      if (idx >= static_cast<uint32_t>(maxMerge)) return INTER_FAIL(VVCD_ERR_RANGE);
      VVCD_SetBits(r->flagBits, vvcd_flag::mergeIdx, idx);
    }
    return VVCD_OK;
  }

  r->gpmPartitionIdx = static_cast<uint8_t>(VVCD_CABAC_merge_gpm_partition_idx(cabac));
  // gpmPossible required at least two candidates, so the largest index passed here is 1 or more.
  const uint32_t idx0 = VVCD_CABAC_merge_idx(cabac, maxGpm - 1);
  if (idx0 >= static_cast<uint32_t>(maxGpm)) return INTER_FAIL(VVCD_ERR_RANGE);
  // One candidate fewer is left for the second index, so with two in total nothing is read and the
  // shift below picks the other one. With idx0 = 1, a coded 0 stays 0 and a coded 1 becomes 2, so
  // the two never coincide.
  uint32_t idx1 = maxGpm > 2 ? VVCD_CABAC_merge_idx(cabac, maxGpm - 2) : 0;
  // The second candidate is coded without the first one.
  if (idx1 >= idx0) ++idx1;
  // Checked after the shift, because the shift can push an index just past the end.
  if (idx1 >= static_cast<uint32_t>(maxGpm)) return INTER_FAIL(VVCD_ERR_RANGE);
  VVCD_SetBits(r->modeBits, vvcd_mode::gpm, 1);
  VVCD_SetBits(r->flagBits, vvcd_flag::gpmIdx0, idx0);
  VVCD_SetBits(r->flagBits, vvcd_flag::gpmIdx1, idx1);
  return VVCD_OK;
}

bool nonZero(const int32_t v[2]) { return v[0] != 0 || v[1] != 0; }

// Whether a reference has explicit weights in the slice's weight table.
bool hasExplicitWeights(const vvc::VvcSlice& slice, int list, int refIdx) {
  // Covers the -1 of an unused list as well as an index beyond the table, so neither is used as a
  // subscript.
  if (refIdx < 0 || refIdx >= vvc::kMaxWeightEntries) return false;
  const vvc::WeightEntry& e = slice.weightTable[list][refIdx];
  return e.comp[0].presentFlag || e.comp[1].presentFlag || e.comp[2].presentFlag;
}

// Reads, in order, the lists used, the affine type, the symmetric flag, then for each list its
// reference, differences and predictor flag, and last the vector precision and BCW index. The last
// two depend on values read before them.
int parseAmvp(VVCD_CABAC_Ctx* cabac, const vvc::VvcSps& sps, const vvc::VvcPicHeader& ph,
              const vvc::VvcSlice& slice, const VVCD_CtuRecord* ctu, const VVCD_CuEntry* cu,
              const CuGeometry& g, InterResult* r) {
  int status;
  if (modeOf(cu, vvcd_mode::predMode) == 2) {
    // Intra block copy: one block vector difference against the current picture.
    VVCD_SetBits(r->modeBits, vvcd_mode::predList, 1);
    r->refIdx[0] = 16;
    if ((status = VVCD_INTER_ParseMvd(r->mvd[0], cabac)) != VVCD_OK) return INTER_FAIL(status);
    if (sps.maxNumIbcMergeCand > 1) VVCD_SetBits(r->flagBits, vvcd_flag::mvpL0, VVCD_CABAC_mvp_flag(cabac));
    // Precision is not coded for a zero difference, and amvrCode then stays 0. The two coded
    // values are stored as 1 and 2.
    if (sps.sps_amvr_enabled_flag && nonZero(r->mvd[0])) {
      const uint32_t idx = VVCD_CABAC_amvr_precision_idx(cabac, true, false);
      if (idx >= 2) return INTER_FAIL(VVCD_ERR_RANGE);
      VVCD_SetBits(r->modeBits, vvcd_mode::amvrCode, idx + 1);
    }
    return VVCD_OK;
  }

  const uint32_t interPredIdc = slice.sliceType == 0 ? VVCD_CABAC_inter_pred_idc(cabac, g.w, g.h) : kPredL0;
  if (interPredIdc > kPredBi) return INTER_FAIL(VVCD_ERR_RANGE);
  // Adding one turns the value into a mask with bit 0 for list 0 and bit 1 for list 1: 0, 1 and 2
  // become 1, 2 and 3.
  VVCD_SetBits(r->modeBits, vvcd_mode::predList, interPredIdc + 1);
  const bool bi = interPredIdc == kPredBi;

  bool affine = false;
  bool sixParam = false;
  // This limit of 16 for coded affine is higher than the 8 for subblock merge above.
  if (sps.sps_affine_enabled_flag && g.w >= 16 && g.h >= 16) {
    bool left, above;
    affineNeighbours(cu, sps, ctu, g, &left, &above);
    affine = VVCD_CABAC_inter_affine_flag(cabac, left, above) != 0;
    if (affine && sps.sps_6param_affine_enabled_flag) sixParam = VVCD_CABAC_cu_affine_type_flag(cabac) != 0;
  }
  VVCD_SetBits(r->flagBits, vvcd_flag::affine, affine);
  VVCD_SetBits(r->flagBits, vvcd_flag::affine6Param, sixParam);
  const int numCp = !affine ? 1 : (sixParam ? 3 : 2);
  r->affineMvd = affine;

  bool symMvd = false;
  // Symmetric differences need two lists, a reference chosen by the slice for each, and list 1
  // differences that are not forced to zero.
  if (sps.sps_smvd_enabled_flag && !ph.ph_mvd_l1_zero_flag && bi && !affine &&
      slice.refIdxSymL0 > -1 && slice.refIdxSymL1 > -1) {
    symMvd = VVCD_CABAC_sym_mvd_flag(cabac) != 0;
  }
  VVCD_SetBits(r->modeBits, vvcd_mode::symMvd, symMvd);

  // The differences of a list: the CU's own, or its control points.
  auto readMvds = [&](int list) -> int {
    for (int cp = 0; cp < numCp; ++cp) {
      int32_t* dst = affine ? r->cpMvd[2 * cp + list] : r->mvd[list];
      const int s = VVCD_INTER_ParseMvd(dst, cabac);
      if (s != VVCD_OK) return s;
    }
    return VVCD_OK;
  };
  auto readRefIdx = [&](int list, int8_t* out) -> int {
    // With one active reference the index is 0 and nothing is read. With none, the test below
    // fails as 0 >= 0, so an empty list is rejected.
    const int active = slice.numRefIdxActive[list];
    const uint32_t idx = active > 1 ? VVCD_CABAC_ref_idx(cabac, active) : 0;
    if (idx >= static_cast<uint32_t>(active)) return VVCD_ERR_RANGE;
    *out = static_cast<int8_t>(idx);
    return VVCD_OK;
  };

  bool l1Zeroed = false;
  if (interPredIdc != kPredL1) {
    if (symMvd) {
      r->refIdx[0] = static_cast<int8_t>(slice.refIdxSymL0);
    } else if ((status = readRefIdx(0, &r->refIdx[0])) != VVCD_OK) {
      return INTER_FAIL(status);
    }
    if ((status = readMvds(0)) != VVCD_OK) return INTER_FAIL(status);
    VVCD_SetBits(r->flagBits, vvcd_flag::mvpL0, VVCD_CABAC_mvp_flag(cabac));
  }
  if (interPredIdc != kPredL0) {
    if (symMvd) {
      r->refIdx[1] = static_cast<int8_t>(slice.refIdxSymL1);
    } else if ((status = readRefIdx(1, &r->refIdx[1])) != VVCD_OK) {
      return INTER_FAIL(status);
    }
    // Only the differences are left out here; the predictor flag of list 1 is still read below.
    if (ph.ph_mvd_l1_zero_flag && bi) {
      l1Zeroed = true;  // differences stay zero
    } else if (symMvd) {
      // Mirrors list 0, which has been parsed by now: (5, -3) becomes (-5, 3).
      r->mvd[1][0] = -r->mvd[0][0];
      r->mvd[1][1] = -r->mvd[0][1];
    } else if ((status = readMvds(1)) != VVCD_OK) {
      return INTER_FAIL(status);
    }
    VVCD_SetBits(r->flagBits, vvcd_flag::mvpL1, VVCD_CABAC_mvp_flag(cabac));
  }

  if (!affine) {
    const bool anyMvd = nonZero(r->mvd[0]) || (!l1Zeroed && nonZero(r->mvd[1]));
    if (sps.sps_amvr_enabled_flag && anyMvd && VVCD_CABAC_amvr_flag(cabac, false)) {
      // The index is remapped on storing: 0 becomes code 3 together with hpelFilter, while 1 and 2
      // are kept. Code 0 is left to mean that no precision was signalled.
      const uint32_t idx = VVCD_CABAC_amvr_precision_idx(cabac, false, false);
      if (idx > 2) return INTER_FAIL(VVCD_ERR_RANGE);
      // 0 is half-sample precision with the alternative interpolation filter.
      VVCD_SetBits(r->modeBits, vvcd_mode::amvrCode, idx == 0 ? 3 : idx);
      VVCD_SetBits(r->modeBits, vvcd_mode::hpelFilter, idx == 0);
    }
  } else {
    bool anyMvd = false;
    // Control points that were not read are still zero, so all six can be tested without regard to
    // the list or model.
    for (const auto& v : r->cpMvd) anyMvd = anyMvd || nonZero(v);
    if (sps.sps_affine_amvr_enabled_flag && anyMvd && VVCD_CABAC_amvr_flag(cabac, true)) {
      const uint32_t idx = VVCD_CABAC_amvr_precision_idx(cabac, false, true);
      if (idx >= 2) return INTER_FAIL(VVCD_ERR_RANGE);
      VVCD_SetBits(r->modeBits, vvcd_mode::amvrCode, idx + 1);
    }
  }

  // BCW, unless explicit weights of the CU's own slice apply to either reference.
  if (sps.sps_bcw_enabled_flag && bi && g.w * g.h >= 256 && slice.sliceType == 0 &&
      !hasExplicitWeights(slice, 0, r->refIdx[0]) && !hasExplicitWeights(slice, 1, r->refIdx[1])) {
    // Without backward prediction five weights can be chosen, otherwise three. The coded index is
    // then translated to a weight position, since coding order and table order differ.
    const uint32_t cMax = slice.noBackwardPred ? 4 : 2;
    const uint32_t idx = VVCD_CABAC_bcw_idx(cabac, slice.noBackwardPred != 0);
    if (idx > cMax) return INTER_FAIL(VVCD_ERR_RANGE);
    VVCD_SetBits(r->modeBits, vvcd_mode::bcwIdx, static_cast<uint64_t>(VVCD_INTER_BcwPosition(static_cast<int>(idx))));
  }
  return VVCD_OK;
}

}  // namespace

int VVCD_INTER_ParseMvd(int32_t mvd[2], VVCD_CABAC_Ctx* cabac) {
  // A braced list is evaluated from left to right, so the horizontal flag is read first. Both
  // greater0 flags come before the greater1 flags, and the remainders and signs follow per
  // component.
  const uint32_t greater0[2] = {VVCD_CABAC_abs_mvd_greater0_flag(cabac),
                                VVCD_CABAC_abs_mvd_greater0_flag(cabac)};
  uint32_t greater1[2] = {0, 0};
  for (int c = 0; c < 2; ++c) {
    if (greater0[c]) greater1[c] = VVCD_CABAC_abs_mvd_greater1_flag(cabac);
  }
  for (int c = 0; c < 2; ++c) {
    mvd[c] = 0;
    if (!greater0[c]) continue;
    uint32_t magnitude = 1;
    if (greater1[c]) {
      const uint32_t minus2 = VVCD_CABAC_abs_mvd_minus2(cabac);
      // Tested before 2 is added, so the sum cannot wrap. A remainder of 3 with the sign set gives
      // -(3 + 2) = -5.
      if (minus2 > static_cast<uint32_t>(kMaxMvdMagnitude) - 2) return VVC_FAIL(VVCD_ERR_RANGE);
      magnitude = minus2 + 2;
    }
    const int32_t value = static_cast<int32_t>(magnitude);
    mvd[c] = VVCD_CABAC_mvd_sign_flag(cabac) ? -value : value;
  }
  return VVCD_OK;
}

int VVCD_INTER_Parse(VVCD_CABAC_Ctx* cabac, const vvc::VvcSps* sps, const vvc::VvcPps* pps,
                     const vvc::VvcPicHeader* ph, const vvc::VvcSlice* slice, VVCD_CtuRecord* ctu,
                     VVCD_CuEntry* cu) {
  if (cabac == nullptr) return INTER_FAIL(VVCD_ERR_NULL);
  if (sps == nullptr) return INTER_FAIL(VVCD_ERR_NULL);
  if (pps == nullptr) return INTER_FAIL(VVCD_ERR_NULL);
  if (ph == nullptr) return INTER_FAIL(VVCD_ERR_NULL);
  if (slice == nullptr) return INTER_FAIL(VVCD_ERR_NULL);
  if (ctu == nullptr) return INTER_FAIL(VVCD_ERR_NULL);
  if (cu == nullptr) return INTER_FAIL(VVCD_ERR_NULL);
  // Checked before anything is read, although only the affine store at the end needs it for the
  // picture width.
  if (ctu->parseState == nullptr) return INTER_FAIL(VVCD_ERR_NULL);

  const CuGeometry g{cu->posX4 * 4, cu->posY4 * 4,
                     static_cast<int>(modeOf(cu, vvcd_mode::width4)) * 4,
                     static_cast<int>(modeOf(cu, vvcd_mode::height4)) * 4};
  InterResult r;
  r.modeBits = cu->modeBits;
  r.flagBits = cu->flagBits;
  // These fields are written only in some branches, so they are cleared first; otherwise an index
  // that is not coded would keep a value from the CU's earlier contents.
  VVCD_SetBits(r.modeBits, vvcd_mode::amvrCode, 0);
  VVCD_SetBits(r.flagBits, vvcd_flag::mergeIdx, 0);
  VVCD_SetBits(r.flagBits, vvcd_flag::gpmIdx1, 0);

  // A skipped CU is always merged, and the flag is not read for it.
  const bool merge = flagOf(cu, vvcd_flag::skip) || VVCD_CABAC_general_merge_flag(cabac);
  VVCD_SetBits(r.flagBits, vvcd_flag::merge, merge);
  const int status = merge ? parseMerge(cabac, *sps, *ph, *slice, ctu, cu, g, &r)
                           : parseAmvp(cabac, *sps, *ph, *slice, ctu, cu, g, &r);
  if (status != VVCD_OK) return status;

  // Nothing can fail from here on, so the CU receives the result as a whole.
  cu->modeBits = r.modeBits;
  cu->flagBits = r.flagBits;
  std::memcpy(cu->mvdL0, r.mvd[0], sizeof(cu->mvdL0));
  std::memcpy(cu->mvdL1, r.mvd[1], sizeof(cu->mvdL1));
  cu->refIdxL0 = r.refIdx[0];
  cu->refIdxL1 = r.refIdx[1];
  cu->gpmPartitionIdx = r.gpmPartitionIdx;
  if (r.affineMvd) {
    // The CU's motion slot: one per 8x8 luma block, raster over the picture.
    const int slotsPerRow = ctu->parseState->pictureWidth / 8;
    // A slot holds 12 integers, six vectors of two components. In a picture 1920 wide a row has
    // 240 slots, so a CU at (64, 16) uses slot 2 * 240 + 8 = 488. Only the slot of the CU's
    // top-left corner is written.
    int32_t* slot = ctu->affineMvdStore + 12 * ((g.y / 8) * slotsPerRow + g.x / 8);
    std::memcpy(slot, r.cpMvd, sizeof(r.cpMvd));
  }
  return VVCD_OK;
}
