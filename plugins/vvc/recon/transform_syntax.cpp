/*
 * Parses the residual part of one coding unit from the CABAC stream and records the result as TU
 * entries, CU bit fields and QP maps. VVCD_IQT_Parse resets the per-CU parse state, reads the
 * CU-level flags and hands the block to VVCD_IQT_transform_tree, which splits it recursively and
 * calls VVCD_IQT_transform_unit for each piece. Units append entries at the CTU's running TU
 * counts and pass facts to later steps through VVCD_ParseState, such as the QP predictor, ISP
 * history and coded areas. Once the tree is done, Parse reads the LFNST and MTS indices, which
 * depend on what the units found, and then writes the QPs. CABAC decoding is sequential, so each
 * read and each inferred value must keep its place and condition, or everything decoded afterwards
 * is wrong.
 */
#include "transform_syntax.h"

#include "cabac_elements.h"
#include "log.h"
#include "pps.h"
#include "residual_coding.h"
#include "slice.h"
#include "sps.h"
#include "syntax_helpers.h"

namespace {

inline bool flagOf(uint64_t word, VVCD_BitField f) { return VVCD_GetBits(word, f) != 0; }

inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

using vvcd_syntax::minInt;
inline int maxInt(int a, int b) { return a > b ? a : b; }

// Chroma TU entry flags.
constexpr uint8_t kJointCbCr = 1, kCbCoded = 2, kCrCoded = 4, kTsCb = 8, kTsCr = 16;
constexpr uint8_t kChromaIntra = 32, kChromaCiip = 64;
// Luma TU entry flags.
constexpr uint8_t kYCoded = 1, kTsY = 2, kLumaIntra = 4, kLumaCiip = 8;

// Neither coded chroma component of the TU uses transform skip.
inline bool chromaNotTs(const VVCD_ChromaTuEntry& t) {
  // The transform-skip bits are preset from BDPCM before it is known whether a component has
  // coefficients, so a bit counts here only together with its coded bit.
  return !((t.flags & kCbCoded) && (t.flags & kTsCb)) &&
         !((t.flags & kCrCoded) && (t.flags & kTsCr));
}

// Qp'Cb, Qp'Cr (Qp'CbCr for TUs coded jointly with both components) of the
// CU's chroma TUs into the CTU's QP maps, over every 4x4 luma unit they cover.
void storeChromaQps(const vvc::VvcSps& sps, const vvc::VvcPps& pps, const vvc::VvcSlice& slice,
                    VVCD_CtuRecord* ctu, int qpY, int32_t firstTu) {
  VVCD_ParseState* ps = ctu->parseState;
  const int offset = sps.qpBdOffset;
  // The mapping is indexed by the luma QP, which can be negative at higher bit depths, down to
  // -qpBdOffset.
  const int qPi = clip3(-offset, 63, qpY);
  const int qpCb =
      sps.chromaQp.lookupChromaQpMapping(0, qPi) + pps.pps_cb_qp_offset + slice.cbQpOffset;
  const int qpCr =
      sps.chromaQp.lookupChromaQpMapping(1, qPi) + pps.pps_cr_qp_offset + slice.crQpOffset;
  const int qpCbCr = sps.chromaQp.lookupChromaQpMapping(2, qPi) +
                     pps.pps_joint_cbcr_qp_offset_value + slice.jointCbCrQpOffset;
  // These are kept without the CU-level offsets and without clipping, and are stored before the
  // map check, so the parse state is current even when there are no maps to fill.
  ps->qpCb = static_cast<int8_t>(qpCb);
  ps->qpCr = static_cast<int8_t>(qpCr);
  ps->qpCbCr = static_cast<int8_t>(qpCbCr);
  ps->lastQpY = static_cast<int8_t>(qpY);
  if (ctu->qpMapCb == nullptr || ctu->qpMapCr == nullptr) return;

  // The map holds the QP after the CU offset, clipped and shifted to be non-negative. With
  // qpBdOffset 12, a sum of -15 clips to -12 and is stored as 0, and the top value is 63 + 12 =
  // 75, which fits the byte.
  const uint8_t primeCb =
      static_cast<uint8_t>(clip3(-offset, 63, qpCb + ps->cuQpOffsetCb) + offset);
  const uint8_t primeCr =
      static_cast<uint8_t>(clip3(-offset, 63, qpCr + ps->cuQpOffsetCr) + offset);
  const uint8_t primeCbCr =
      static_cast<uint8_t>(clip3(-offset, 63, qpCbCr + ps->cuQpOffsetCbCr) + offset);
  const int unitsPerRow = ps->ctuSize >> 2;
  // The maps are laid out CTU after CTU, unitsPerCtu bytes each, not as picture rows. The 64-bit
  // product keeps the offset from overflowing int in large pictures.
  uint8_t* mapCb = ctu->qpMapCb + static_cast<int64_t>(ctu->ctuAddr) * ps->unitsPerCtu;
  uint8_t* mapCr = ctu->qpMapCr + static_cast<int64_t>(ctu->ctuAddr) * ps->unitsPerCtu;
  // Covers just the TUs appended since firstTu, so this has to run after the CU's transform tree
  // and before another CU adds entries.
  for (int32_t i = firstTu; i < ctu->chromaTuCount; ++i) {
    const VVCD_ChromaTuEntry& t = ctu->chromaTuEntries[i];
    // The joint QP applies when both components are coded along with the joint flag. A joint TU
    // with a single coded component keeps the separate Cb and Cr values.
    const bool joint =
        (t.flags & (kJointCbCr | kCbCoded | kCrCoded)) == (kJointCbCr | kCbCoded | kCrCoded);
    const uint8_t cb = joint ? primeCbCr : primeCb;
    const uint8_t cr = joint ? primeCbCr : primeCr;
    // A chroma sample pair spans one 4x4 luma unit per two chroma samples.
    const int x4End = minInt((t.x + t.width) >> 1, unitsPerRow);
    // Chroma position 8 with size 4 gives units 4 and 5. The limit keeps the writes inside this
    // CTU's part of the map.
    const int y4End = minInt((t.y + t.height) >> 1, unitsPerRow);
    for (int y4 = t.y >> 1; y4 < y4End; ++y4) {
      for (int x4 = t.x >> 1; x4 < x4End; ++x4) {
        mapCb[y4 * unitsPerRow + x4] = cb;
        mapCr[y4 * unitsPerRow + x4] = cr;
      }
    }
  }
}

// Residual of one component of a coded TU: transform_skip_flag when it can be
// coded, then the regular or the transform-skip residual coding.
int componentResidual(const vvc::VvcSps& sps, const vvc::VvcSlice& slice, VVCD_CtuRecord* ctu,
                      VVCD_CABAC_Ctx* cabac, int cIdx, int width, int height, bool bdpcm,
                      bool tsAllowed, bool* ts, int* maxX, int* maxY) {
  *ts = bdpcm;
  // BDPCM implies transform skip, so *ts is already true and no flag is read in that case.
  // Otherwise the flag is present only if both sides fit the limit, for example 32 when the log2
  // value is 5, and the caller permits it.
  const int maxTsSize = 1 << sps.log2MaxTransformSkipSize;
  if (sps.sps_transform_skip_enabled_flag && !bdpcm && width <= maxTsSize && height <= maxTsSize &&
      tsAllowed)
    *ts = VVCD_CABAC_transform_skip_flag(cabac, cIdx) != 0;
  // A transform-skip block still goes through the regular residual syntax when the slice disables
  // the dedicated one; *ts is passed along so that the regular parser knows.
  if (!*ts || slice.tsResidualCodingDisabled)
    return VVCD_IQT_residual_coding(width, height, cIdx, sps.sps_mts_enabled_flag, *ts, &slice, ctu,
                                    cabac, maxX, maxY);
  return VVCD_IQT_residual_ts_coding(width, height, cIdx, ctu, cabac, maxX, maxY, bdpcm);
}

}  // namespace

void VVCD_IQT_InitSliceParam(VVCD_ParseState* ps, const vvc::VvcSlice& slice) {
  // qpPrev is the base for the next decoded QP delta and the QP given to CUs without one, so it
  // must be set before the first CU of the slice is parsed.
  if (ps != nullptr) ps->qpPrev = slice.sliceQpY;
}

// Syntax order is fixed: chroma coded flags, luma coded flag, QP delta, chroma QP offset, joint
// flag, then luma, Cb and Cr coefficients. New entries come from the CTU's counts, not from the
// slot arguments. A count moves on only after its entry is complete, so on an error the entry
// being filled is not counted, though a finished luma entry of the same unit may be.
int VVCD_IQT_transform_unit(const vvc::VvcSps* sps, const vvc::VvcPps* pps,
                            const vvc::VvcPicHeader* ph, VVCD_CtuRecord* ctu, VVCD_CuEntry* cu,
                            VVCD_ChromaCuEntry* chromaCu, VVCD_LumaTuEntry* lumaTuSlot,
                            VVCD_ChromaTuEntry* chromaTuSlot, int x, int y, int width, int height,
                            int treeType, int subTuIndex, VVCD_CABAC_Ctx* cabac) {
  (void)ph;
  (void)lumaTuSlot;
  (void)chromaTuSlot;
  VVCD_ParseState* ps = ctu->parseState;
  const vvc::VvcSlice& slice = *ctu->sliceHeader;
  const bool chromaTree = treeType == VVCD_TREE_CHROMA;
  // Parse accepts a null cu for the chroma tree and a null chromaCu for the luma tree, so each is
  // read only in the trees that guarantee it. The zero words then act as "no flags set".
  const uint64_t mode = chromaTree ? 0 : cu->modeBits;
  const uint64_t flags = chromaTree ? 0 : cu->flagBits;
  const uint64_t chromaWord = treeType != VVCD_TREE_LUMA ? *chromaCu : 0;
  // A chroma-tree block has no luma CU to ask and is treated as intra and coded.
  const bool intra = chromaTree || VVCD_GetBits(mode, vvcd_mode::predMode) == 1;
  const bool coded = chromaTree || flagOf(flags, vvcd_flag::coded);
  const bool bdpcm = flagOf(flags, vvcd_flag::bdpcm);
  const bool bdpcmC = flagOf(chromaWord, vvcd_chroma::bdpcmC);
  const bool ciip = flagOf(flags, vvcd_flag::ciip);
  const int ispType = static_cast<int>(VVCD_GetBits(mode, vvcd_mode::ispType));
  const int numParts = 1 << ps->ispLog2Parts;
  // CU size in luma samples for either tree: chroma fields count chroma samples and are doubled,
  // luma fields count units of four. The size tests below are on the whole CU, not on this unit.
  const int cuWidth = chromaTree
                          ? 2 * static_cast<int>(VVCD_GetBits(chromaWord, vvcd_chroma::widthC))
                          : 4 * static_cast<int>(VVCD_GetBits(mode, vvcd_mode::width4));
  const int cuHeight = chromaTree
                           ? 2 * static_cast<int>(VVCD_GetBits(chromaWord, vvcd_chroma::heightC))
                           : 4 * static_cast<int>(VVCD_GetBits(mode, vvcd_mode::height4));
  const bool lastIsp = ispType != 0 && subTuIndex == numParts - 1;
  const bool chromaAvailable = treeType != VVCD_TREE_LUMA && (ispType == 0 || lastIsp);
  // The SBT half without residual.
  const bool sbtEmpty =
      ps->sbtFlag && ((subTuIndex == 0 && ps->sbtPos) || (subTuIndex == 1 && !ps->sbtPos));

  VVCD_LumaTuEntry* lumaTu = nullptr;
  if (!chromaTree) {
    // The count is checked before the entry is touched, since a damaged stream could otherwise
    // push the write past the CTU's entries.
    if (ctu->lumaTuCount >= ps->unitsPerCtu) return VVC_FAIL(-26);
    lumaTu = ctu->lumaTuEntries + ctu->lumaTuCount;
    lumaTu->x = static_cast<uint8_t>(x);
    lumaTu->y = static_cast<uint8_t>(y);
    lumaTu->width = static_cast<uint8_t>(width);
    lumaTu->height = static_cast<uint8_t>(height);
    lumaTu->maxCoeffX = lumaTu->maxCoeffY = 0;
    // Every field is rewritten because entries are reused storage. The transform-skip bit is a
    // BDPCM default that is replaced if luma turns out to be coded.
    lumaTu->flags = static_cast<uint8_t>((bdpcm ? kTsY : 0) | (intra ? kLumaIntra : 0) |
                                         (ciip ? kLumaCiip : 0));
  }
  VVCD_ChromaTuEntry* chromaTu = nullptr;
  if (chromaAvailable) {
    if (ctu->chromaTuCount >= ps->unitsPerCtu) return VVC_FAIL(-26);
    chromaTu = ctu->chromaTuEntries + ctu->chromaTuCount;
    // The unit comes in luma samples for the single tree and is halved for chroma; the chroma tree
    // already works in chroma samples.
    int xC = x >> 1, yC = y >> 1, wC = width >> 1, hC = height >> 1;
    if (chromaTree) {
      xC = x;
      yC = y;
      wC = width;
      hC = height;
    } else if (lastIsp) {
      // The chroma of an ISP CU is one block, coded with the last partition.
      xC = 2 * static_cast<int>(VVCD_GetBits(mode, vvcd_mode::xInCtu4));
      // One unit of four luma samples is two chroma samples, so a CU at unit 3 has its chroma at
      // 6. The CU's own origin is used because x and y point at the last partition.
      yC = 2 * static_cast<int>(VVCD_GetBits(mode, vvcd_mode::yInCtu4));
      wC = cuWidth >> 1;
      hC = cuHeight >> 1;
    }
    chromaTu->x = static_cast<uint8_t>(xC);
    chromaTu->y = static_cast<uint8_t>(yC);
    chromaTu->width = static_cast<uint8_t>(wC);
    chromaTu->height = static_cast<uint8_t>(hC);
    chromaTu->maxCoeffXCb = chromaTu->maxCoeffXCr = 0;
    chromaTu->maxCoeffYCb = chromaTu->maxCoeffYCr = 0;
    chromaTu->flags = static_cast<uint8_t>((bdpcmC ? kTsCb | kTsCr : 0) |
                                           (intra ? kChromaIntra : 0) | (ciip ? kChromaCiip : 0));
  }
  // Nothing is read for such a unit, but its entries still count, so that later passes over the TU
  // list, such as storeChromaQps, cover the whole CU.
  if (!coded) {
    // The coefficient offsets of a CU without residual move in one step.
    if (lumaTu != nullptr) ++ctu->lumaTuCount;
    if (chromaTu != nullptr) ++ctu->chromaTuCount;
    return 0;
  }

  bool cbCoded = false, crCoded = false;
  if (chromaAvailable && !sbtEmpty) {
    // Cb comes first because its value is an input to decoding the Cr flag.
    cbCoded = VVCD_CABAC_tu_cb_coded_flag(cabac, bdpcmC) != 0;
    crCoded = VVCD_CABAC_tu_cr_coded_flag(cabac, bdpcmC, cbCoded) != 0;
  }
  const bool chromaCoded = chromaAvailable && (cbCoded || crCoded);

  bool yCoded = false;
  if (!chromaTree) {
    // The luma flag is skipped when its value follows from the others. An inter CU within the
    // transform size limit and without coded chroma must have coded luma, or the CU would not be
    // marked coded. With ISP, if four partitions start with flags 0, 0, 0, the last one is taken
    // as 1 without a read.
    bool read;
    if (ispType == 0)
      read = !sbtEmpty && ((intra && !ps->actFlag) || chromaCoded || cuWidth > sps->maxTbSizeY ||
                           cuHeight > sps->maxTbSizeY);
    else
      read = subTuIndex < numParts - 1 || !ps->ispCbfAllZero;
    // The previous partition's flag feeds context selection. It is updated only for ISP and reset
    // by Parse, so it stays 0 for other CUs.
    if (read)
      yCoded = VVCD_CABAC_tu_y_coded_flag(cabac, bdpcm, ispType != 0,
                                          !ps->firstTuOfCu && ps->prevTuCbfY) != 0;
    else
      yCoded = !sbtEmpty;
    // This must follow the read, which depends on the state left by the earlier partitions.
    if (ispType != 0) {
      ps->ispCbfAllZero = ps->ispCbfAllZero && !yCoded;
      ps->prevTuCbfY = yCoded;
    }
  }

  // At most one delta is read until cuQpDeltaCoded is cleared again. A CU wider or taller than 64
  // carries it even if this unit has no coded component.
  if (!chromaTree && pps->pps_cu_qp_delta_enabled_flag && !ctu->cuQpDeltaCoded &&
      (cuWidth > 64 || cuHeight > 64 || yCoded || chromaCoded)) {
    const int qpBdOffset = sps->qpBdOffset;
    const uint32_t magnitude = VVCD_CABAC_cu_qp_delta_abs(cabac);
    // Bounds the unsigned value before it becomes an int. The range is asymmetric, so the signed
    // value is tested again below: with qpBdOffset 12 it is -38 to 37.
    if (magnitude > static_cast<uint32_t>(32 + qpBdOffset / 2)) return VVC_FAIL(-26);
    int delta = static_cast<int>(magnitude);
    if (magnitude != 0 && VVCD_CABAC_cu_qp_delta_sign_flag(cabac)) delta = -delta;
    if (delta < -(32 + qpBdOffset / 2) || delta > 31 + qpBdOffset / 2) return VVC_FAIL(-26);
    ctu->cuQpDeltaCoded = 1;
    // Wraps the sum into -qpBdOffset..63. With offset 12, predictor 60 and delta 10 give (60 + 10
    // + 64 + 24) % 76 - 12 = -6. The added 64 + 2 * qpBdOffset keeps the dividend non-negative,
    // which the C++ remainder needs here.
    ps->qpPrev = ((ps->qpPrev + delta + 64 + 2 * qpBdOffset) % (64 + qpBdOffset)) - qpBdOffset;
  }

  if (treeType != VVCD_TREE_LUMA && slice.cuChromaQpOffsetEnabled && !ctu->chromaQpOffsetCoded &&
      (cuWidth > 64 || cuHeight > 64 || chromaCoded)) {
    int cb = 0, cr = 0, joint = 0;
    if (VVCD_CABAC_cu_chroma_qp_offset_flag(cabac)) {
      const int length = pps->chromaQpOffsetListLen;
      // With a single list entry the index is not in the stream and is 0.
      const uint32_t idx = length > 1 ? VVCD_CABAC_cu_chroma_qp_offset_idx(cabac, length) : 0;
      // Checked before the lists are read, so idx + 1 stays within 1..6.
      if (length < 1 || length > 6 || idx >= static_cast<uint32_t>(length)) return VVC_FAIL(-26);
      // Entry 0 of the PPS lists stands for "no offset".
      cb = pps->pps_cb_qp_offset_list[idx + 1];
      cr = pps->pps_cr_qp_offset_list[idx + 1];
      joint = pps->pps_joint_cbcr_qp_offset_list[idx + 1];
    }
    // A decoded flag of 0 stores zeros and so cancels earlier offsets. Parse does not reset these
    // values, so CUs that read no flag inherit them.
    ps->cuQpOffsetCb = static_cast<int8_t>(cb);
    ps->cuQpOffsetCr = static_cast<int8_t>(cr);
    ps->cuQpOffsetCbCr = static_cast<int8_t>(joint);
    ctu->chromaQpOffsetCoded = 1;
  }

  // For intra one coded chroma component is enough for the flag to be present; for other CUs both
  // must be coded.
  bool joint = false;
  if (sps->sps_joint_cbcr_enabled_flag && chromaAvailable &&
      ((intra && (cbCoded || crCoded)) || (cbCoded && crCoded)))
    joint = VVCD_CABAC_tu_joint_cbcr_residual_flag(cabac, cbCoded, crCoded) != 0;

  if (!chromaTree) {
    if (yCoded) {
      // Luma transform skip is not signalled for ISP partitions or SBT parts, so for them it can
      // come only from BDPCM.
      bool ts;
      int maxX = 0, maxY = 0;
      const int status = componentResidual(*sps, slice, ctu, cabac, 0, width, height, bdpcm,
                                           ispType == 0 && !ps->sbtFlag, &ts, &maxX, &maxY);
      if (status != 0) return VVC_FAIL(status);
      lumaTu->flags = static_cast<uint8_t>((lumaTu->flags & ~kTsY) | kYCoded | (ts ? kTsY : 0));
      lumaTu->maxCoeffX = static_cast<uint8_t>(maxX);
      lumaTu->maxCoeffY = static_cast<uint8_t>(maxY);
    }
    // The area grows by the full block even if luma has no coefficients, in step with Parse, which
    // adds the whole CU at once when it is not coded.
    ps->codedAreaY += width * height;
    ++ctu->lumaTuCount;
  }

  if (chromaTu != nullptr) {
    const int wC = chromaTu->width, hC = chromaTu->height;
    uint8_t f = static_cast<uint8_t>(chromaTu->flags | (joint ? kJointCbCr : 0) |
                                     (cbCoded ? kCbCoded : 0) | (crCoded ? kCrCoded : 0));
    if (cbCoded) {
      bool ts;
      int maxX = 0, maxY = 0;
      const int status = componentResidual(*sps, slice, ctu, cabac, 1, wC, hC, bdpcmC, !ps->sbtFlag,
                                           &ts, &maxX, &maxY);
      if (status != 0) return VVC_FAIL(status);
      f = static_cast<uint8_t>((f & ~kTsCb) | (ts ? kTsCb : 0));
      chromaTu->maxCoeffXCb = static_cast<uint8_t>(maxX);
      chromaTu->maxCoeffYCb = static_cast<uint8_t>(maxY);
    }
    // When both components are coded jointly, one residual is sent and it is recorded in the Cb
    // fields; reading a second one here would desynchronise CABAC.
    if (crCoded && !(cbCoded && joint)) {
      bool ts;
      int maxX = 0, maxY = 0;
      const int status = componentResidual(*sps, slice, ctu, cabac, 2, wC, hC, bdpcmC, !ps->sbtFlag,
                                           &ts, &maxX, &maxY);
      if (status != 0) return VVC_FAIL(status);
      f = static_cast<uint8_t>((f & ~kTsCr) | (ts ? kTsCr : 0));
      chromaTu->maxCoeffXCr = static_cast<uint8_t>(maxX);
      chromaTu->maxCoeffYCr = static_cast<uint8_t>(maxY);
    }
    chromaTu->flags = f;
    ps->codedAreaCb += wC * hC;
    ps->codedAreaCr += wC * hC;
    ++ctu->chromaTuCount;
  }
  // Cleared after the unit so that the next ISP partition may use prevTuCbfY.
  ps->firstTuOfCu = 0;
  return 0;
}

// The cases are tested in order: chroma tree, SBT, ISP, then the size limit. Only the size limit
// recurses; SBT and ISP go straight to units, whose index tells the unit which part it is.
int VVCD_IQT_transform_tree(const vvc::VvcSps* sps, const vvc::VvcPps* pps,
                            const vvc::VvcPicHeader* ph, VVCD_CtuRecord* ctu, VVCD_CuEntry* cu,
                            VVCD_ChromaCuEntry* chromaCu, VVCD_LumaTuEntry* lumaTuSlot,
                            VVCD_ChromaTuEntry* chromaTuSlot, int treeType, VVCD_CABAC_Ctx* cabac,
                            int x, int y, int width, int height) {
  const VVCD_ParseState* ps = ctu->parseState;
  auto unit = [&](int tx, int ty, int tw, int th, int subTuIndex) {
    const int status =
        VVCD_IQT_transform_unit(sps, pps, ph, ctu, cu, chromaCu, lumaTuSlot, chromaTuSlot, tx, ty,
                                tw, th, treeType, subTuIndex, cabac);
    return status == 0 ? 0 : VVC_FAIL_AS("VVCD_IQT_transform_tree", status);
  };
  auto halves = [&](int maxSize) {
    // Split in two, vertically first when the width exceeds the limit and
    // is the longer side.
    const bool vertical = width > maxSize && width > height;
    // A 128x128 block with limit 64 is not wider than high, so it is first cut into two 128x64
    // blocks, each then cut vertically: four 64x64 units in raster order. Only blocks over the
    // limit get here, so the recursion ends.
    const int w = vertical ? width / 2 : width, h = vertical ? height : height / 2;
    int status = VVCD_IQT_transform_tree(sps, pps, ph, ctu, cu, chromaCu, lumaTuSlot, chromaTuSlot,
                                         treeType, cabac, x, y, w, h);
    if (status == 0)
      status = VVCD_IQT_transform_tree(sps, pps, ph, ctu, cu, chromaCu, lumaTuSlot, chromaTuSlot,
                                       treeType, cabac, vertical ? x + w : x, vertical ? y : y + h,
                                       w, h);
    return status;
  };

  if (treeType == VVCD_TREE_CHROMA) {
    // Chroma sides are half the luma sides, so the limit is halved too. This branch must come
    // first, as cu may be null in the chroma tree.
    const int maxChroma = sps->maxTbSizeY >> 1;
    if (width > maxChroma || height > maxChroma) return halves(maxChroma);
    return unit(x, y, width, height, 0);
  }
  if (ps->sbtFlag) {
    // Size of the first part in quarters of the split side. With width 32 and 3 quarters the units
    // are 24 and 8 wide. The part without residual is visited as well, so that it gets its TU
    // entries.
    const int quarters = ps->sbtPartSize[0];
    if (!ps->sbtHorizontal) {
      const int w0 = width * quarters / 4;
      const int status = unit(x, y, w0, height, 0);
      return status != 0 ? status : unit(x + w0, y, width - w0, height, 1);
    }
    const int h0 = height * quarters / 4;
    const int status = unit(x, y, width, h0, 0);
    return status != 0 ? status : unit(x, y + h0, width, height - h0, 1);
  }
  const int ispType = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::ispType));
  if (ispType != 0) {
    // Type 1 stacks partitions from top to bottom, type 2 puts them side by side: a 16x16 CU in
    // four parts gives 16x4 or 4x16 units. They must run in order, since the last one's luma flag
    // depends on those before it.
    const int parts = 1 << ps->ispLog2Parts;
    const bool horizontal = ispType == 1;
    const int w = horizontal ? width : width >> ps->ispLog2Parts;
    const int h = horizontal ? height >> ps->ispLog2Parts : height;
    for (int p = 0; p < parts; ++p) {
      const int status = unit(horizontal ? x : x + p * w, horizontal ? y + p * h : y, w, h, p);
      if (status != 0) return status;
    }
    return 0;
  }
  if (width > sps->maxTbSizeY || height > sps->maxTbSizeY) return halves(sps->maxTbSizeY);
  return unit(x, y, width, height, 0);
}

int VVCD_IQT_Parse(const vvc::VvcSps* sps, const vvc::VvcPps* pps, const vvc::VvcPicHeader* ph,
                   VVCD_CtuRecord* ctu, VVCD_CuEntry* cu, VVCD_ChromaCuEntry* chromaCu,
                   VVCD_LumaTuEntry* lumaTuSlot, VVCD_ChromaTuEntry* chromaTuSlot, int treeType,
                   VVCD_CABAC_Ctx* cabac) {
  if (sps == nullptr) return VVC_FAIL(-3);
  if (pps == nullptr) return VVC_FAIL(-3);
  if (ph == nullptr) return VVC_FAIL(-3);
  if (ctu == nullptr) return VVC_FAIL(-3);
  if (cabac == nullptr) return VVC_FAIL(-3);
  // The tree type decides which of the pointers below are required, so it is validated first.
  if (treeType < 0 || treeType > 2) return VVC_FAIL(-26);
  // The luma-side arguments are needed outside the chroma tree, the chroma
  // ones outside the luma tree.
  if (treeType != VVCD_TREE_CHROMA && cu == nullptr) return VVC_FAIL(-3);
  if (treeType != VVCD_TREE_CHROMA && lumaTuSlot == nullptr) return VVC_FAIL(-3);
  if (treeType != VVCD_TREE_LUMA && chromaCu == nullptr) return VVC_FAIL(-3);
  if (treeType != VVCD_TREE_LUMA && chromaTuSlot == nullptr) return VVC_FAIL(-3);
  if (ctu->parseState == nullptr || ctu->sliceHeader == nullptr) return VVC_FAIL(-3);
  VVCD_ParseState* ps = ctu->parseState;
  const vvc::VvcSlice& slice = *ctu->sliceHeader;

  // Clears what belongs to one CU, also for the chroma tree, whose units test sbtFlag. The QP
  // predictor, the CU chroma offsets and the coded areas run on across CUs and must not be reset
  // here.
  ps->sbtFlag = ps->sbtQuad = ps->sbtHorizontal = ps->sbtPos = 0;
  ps->sbtPartSize[0] = ps->sbtPartSize[1] = 0;
  ps->actFlag = 0;
  ps->ispLog2Parts = 0;
  ps->ispCbfAllZero = 1;
  ps->prevTuCbfY = 0;
  ps->firstTuOfCu = 1;
  // Starting values for the conditions on the LFNST and MTS indices. While the DC-only flags stay
  // 1, no MTS index is read, and no LFNST index outside ISP.
  ps->lfnstDcOnly = ps->lfnstZeroOutSigCoeffFlag = 1;
  ps->mtsDcOnly = ps->mtsZeroOutSigCoeffFlag = 1;
  // Taken before the tree appends anything; these mark the CU's first TU for the checks and the QP
  // maps below.
  const int32_t firstLumaTu = ctu->lumaTuCount;
  const int32_t firstChromaTu = ctu->chromaTuCount;

  if (treeType == VVCD_TREE_CHROMA) {
    const int x = static_cast<int>(VVCD_GetBits(*chromaCu, vvcd_chroma::xInCtuC));
    const int y = static_cast<int>(VVCD_GetBits(*chromaCu, vvcd_chroma::yInCtuC));
    const int w = static_cast<int>(VVCD_GetBits(*chromaCu, vvcd_chroma::widthC));
    const int h = static_cast<int>(VVCD_GetBits(*chromaCu, vvcd_chroma::heightC));
    int status = VVCD_IQT_transform_tree(sps, pps, ph, ctu, cu, chromaCu, lumaTuSlot, chromaTuSlot,
                                         treeType, cabac, x, y, w, h);
    if (status != 0) return VVC_FAIL(status);
    uint32_t lfnstIdx = 0;
    // The sides are in chroma samples, hence the factor 2 against the luma limit: with limit 64, a
    // 32x32 chroma block still qualifies.
    if (ctu->chromaTuCount > firstChromaTu && minInt(w, h) >= 4 && sps->sps_lfnst_enabled_flag &&
        chromaNotTs(ctu->chromaTuEntries[firstChromaTu]) && 2 * maxInt(w, h) <= sps->maxTbSizeY &&
        !ps->lfnstDcOnly && ps->lfnstZeroOutSigCoeffFlag)
      lfnstIdx = VVCD_CABAC_lfnst_idx(cabac, true);
    VVCD_SetBits(*chromaCu, vvcd_chroma::lfnstIdxC, lfnstIdx);
    // The chroma tree takes the QP of the luma CU at the centre of the block.
    int qpY = ps->qpPrev;
    // Chroma x is doubled to luma, and w chroma samples are half the luma width. For x = 8 and w =
    // 16 the luma span is 16..47 and the centre is at 32. The luma CU there must already have its
    // QP, so the luma tree has to be parsed first.
    const int xCentre = static_cast<int>(ctu->ctuX4) * 4 + 2 * x + w;
    const int yCentre = static_cast<int>(ctu->ctuY4) * 4 + 2 * y + h;
    // If no CU is found at that place, the running predictor is used.
    if (const VVCD_CuEntry* luma = VVCD_CuAt(ctu, *sps, xCentre, yCentre)) qpY = luma->qpY;
    storeChromaQps(*sps, *pps, slice, ctu, qpY, firstChromaTu);
    return 0;
  }

  uint64_t& mode = cu->modeBits;
  uint64_t& flags = cu->flagBits;
  const int predMode = static_cast<int>(VVCD_GetBits(mode, vvcd_mode::predMode));
  const bool intra = predMode == 1;
  // Gives 0 for no ISP, 1 for a horizontal and 2 for a vertical split, the values the transform
  // tree tests.
  const int ispType = flagOf(mode, vvcd_mode::isp) ? 1 + flagOf(mode, vvcd_mode::ispSplitFlag) : 0;
  VVCD_SetBits(mode, vvcd_mode::ispType, static_cast<uint64_t>(ispType));
  // Defaults for everything that may not be read below, so that no earlier contents of the CU
  // record survive.
  VVCD_SetBits(mode, vvcd_mode::numIntraParts, 1);
  VVCD_SetBits(mode, vvcd_mode::lfnstIdx, 0);
  VVCD_SetBits(flags, vvcd_flag::mtsIdx, 0);
  VVCD_SetBits(flags, vvcd_flag::sbt, 0);
  VVCD_SetBits(flags, vvcd_flag::sbtPos, 0);
  VVCD_SetBits(flags, vvcd_flag::sbtHorizontal, 0);
  if (treeType != VVCD_TREE_LUMA) VVCD_SetBits(*chromaCu, vvcd_chroma::lfnstIdxC, 0);

  // Skipped CUs have no residual. Intra and non-skipped merge CUs are coded by implication; the
  // flag is read only for the remaining inter CUs.
  bool coded = !flagOf(flags, vvcd_flag::skip);
  if (!intra && !flagOf(flags, vvcd_flag::merge)) coded = VVCD_CABAC_cu_coded_flag(cabac) != 0;
  // Must be stored before the tree runs, because each luma-side unit reads it back from the CU.
  VVCD_SetBits(flags, vvcd_flag::coded, coded);

  const int x = 4 * static_cast<int>(VVCD_GetBits(mode, vvcd_mode::xInCtu4));
  const int y = 4 * static_cast<int>(VVCD_GetBits(mode, vvcd_mode::yInCtu4));
  const int w = 4 * static_cast<int>(VVCD_GetBits(mode, vvcd_mode::width4));
  const int h = 4 * static_cast<int>(VVCD_GetBits(mode, vvcd_mode::height4));
  const int maxTb = sps->maxTbSizeY;

  if (coded) {
    if (predMode == 0 && sps->sps_sbt_enabled_flag && !flagOf(flags, vvcd_flag::ciip) &&
        w <= maxTb && h <= maxTb) {
      // A half split needs a side of 8 and a quarter split one of 16, so that the smallest part is
      // still 4 samples wide or high.
      const bool verHalf = w >= 8, verQuarter = w >= 16;
      const bool horHalf = h >= 8, horQuarter = h >= 16;
      if ((verHalf || horHalf) && VVCD_CABAC_cu_sbt_flag(cabac, w, h)) {
        // The direction is read only if both are possible at the chosen fraction. A 16x8 CU with a
        // quarter split can only be split vertically, so horizontal is inferred as false.
        const bool quad = (verQuarter || horQuarter) && VVCD_CABAC_cu_sbt_quad_flag(cabac);
        bool horizontal;
        if ((quad && verQuarter && horQuarter) || (!quad && verHalf && horHalf))
          horizontal = VVCD_CABAC_cu_sbt_horizontal_flag(cabac, w, h) != 0;
        else
          horizontal = quad ? horQuarter : horHalf;
        const bool pos = VVCD_CABAC_cu_sbt_pos_flag(cabac) != 0;
        // The part with residual takes one quarter or two. With a quarter split, pos 0 gives parts
        // of 1 and 3 quarters and pos 1 gives 3 and 1, which puts the residual in the second part.
        const int minQuarters = quad ? 1 : 2;
        ps->sbtFlag = 1;
        ps->sbtQuad = quad;
        ps->sbtHorizontal = horizontal;
        ps->sbtPos = pos;
        ps->sbtPartSize[0] = pos ? 4 - minQuarters : minQuarters;
        ps->sbtPartSize[1] = 4 - ps->sbtPartSize[0];
        VVCD_SetBits(flags, vvcd_flag::sbt, 1);
        VVCD_SetBits(flags, vvcd_flag::sbtPos, pos);
        VVCD_SetBits(flags, vvcd_flag::sbtHorizontal, horizontal);
      }
    }
    if (sps->sps_act_enabled_flag && !intra && treeType == VVCD_TREE_SINGLE)
      ps->actFlag = static_cast<uint8_t>(VVCD_CABAC_cu_act_enabled_flag(cabac));
    if (ispType != 0) {
      // A 32-sample CU (4x8 or 8x4) gets two partitions, other sizes four.
      ps->ispLog2Parts = w * h == 32 ? 1 : 2;
      VVCD_SetBits(mode, vvcd_mode::numIntraParts, 1u << ps->ispLog2Parts);
    }
    int status = VVCD_IQT_transform_tree(sps, pps, ph, ctu, cu, chromaCu, lumaTuSlot, chromaTuSlot,
                                         treeType, cabac, x, y, w, h);
    if (status != 0) return VVC_FAIL(status);

    // LFNST and MTS look at the CU's first TU ([x0][y0]); where either can be
    // coded the CU has one TU, or ISP sub-partitions without transform skip.
    const VVCD_LumaTuEntry& firstTu = ctu->lumaTuEntries[firstLumaTu];
    const bool lumaTs = (firstTu.flags & kTsY) != 0;
    // A transform-skip bit left from BDPCM does not count if the TU has no luma coefficients.
    bool notTs = !((firstTu.flags & kYCoded) && lumaTs);
    if (treeType == VVCD_TREE_SINGLE && ctu->chromaTuCount > firstChromaTu)
      notTs = notTs && chromaNotTs(ctu->chromaTuEntries[firstChromaTu]);
    // LFNST works on partitions, so their size is tested: a 16x16 CU split horizontally has 16x4
    // parts and passes the minimum of 4, while an 8x8 one has 8x2 parts and fails.
    const int lfnstW = ispType == 2 ? w >> ps->ispLog2Parts : w;
    const int lfnstH = ispType == 1 ? h >> ps->ispLog2Parts : h;
    uint32_t lfnstIdx = 0;
    // MIP blocks need at least 16 on the shorter side. ISP CUs are exempt from the DC-only test.
    // The flags tested here are final only after all units are parsed.
    if (minInt(lfnstW, lfnstH) >= 4 && sps->sps_lfnst_enabled_flag && intra && notTs &&
        (!flagOf(mode, vvcd_mode::mip) || minInt(lfnstW, lfnstH) >= 16) && maxInt(w, h) <= maxTb &&
        (ispType != 0 || !ps->lfnstDcOnly) && ps->lfnstZeroOutSigCoeffFlag)
      lfnstIdx = VVCD_CABAC_lfnst_idx(cabac, treeType != VVCD_TREE_SINGLE);
    VVCD_SetBits(mode, vvcd_mode::lfnstIdx, lfnstIdx);

    // Read after the LFNST index because a non-zero one rules out an explicit MTS choice. It also
    // needs a CU of at most 32x32 without ISP or SBT.
    if (lfnstIdx == 0 && !lumaTs && maxInt(w, h) <= 32 && ispType == 0 && !ps->sbtFlag &&
        ps->mtsZeroOutSigCoeffFlag && !ps->mtsDcOnly &&
        ((predMode == 0 && sps->sps_explicit_mts_inter_enabled_flag) ||
         (intra && sps->sps_explicit_mts_intra_enabled_flag)))
      VVCD_SetBits(flags, vvcd_flag::mtsIdx, VVCD_CABAC_mts_idx(cabac));
  } else {
    // The tree reads nothing here and just appends entries. Its units return before adding to the
    // coded areas, so the whole CU is added below: 256 luma and 64 samples per chroma component
    // for a 16x16 CU.
    const int status = VVCD_IQT_transform_tree(sps, pps, ph, ctu, cu, chromaCu, lumaTuSlot,
                                               chromaTuSlot, treeType, cabac, x, y, w, h);
    if (status != 0) return VVC_FAIL(status);
    ps->codedAreaY += w * h;
    if (treeType != VVCD_TREE_LUMA) {
      ps->codedAreaCb += w * h / 4;
      ps->codedAreaCr += w * h / 4;
    }
  }

  // The CU's QP, and the QP predictor's neighbour lines of the CTU.
  cu->qpY = static_cast<int8_t>(ps->qpPrev);
  // Done after the tree, since a QP delta may have changed qpPrev in one of its units. The lines
  // hold one value per 4 luma samples, and the bound of 32 covers a CTU side of 128.
  const int x4 = x >> 2, y4 = y >> 2;
  for (int i = x4; i < x4 + (w >> 2) && i < 32; ++i)
    ps->qpAbove[i] = static_cast<int8_t>(ps->qpPrev);
  for (int i = y4; i < y4 + (h >> 2) && i < 32; ++i)
    ps->qpLeft[i] = static_cast<int8_t>(ps->qpPrev);
  // The luma tree adds no chroma TUs; their QPs are stored when the chroma tree is parsed.
  if (treeType == VVCD_TREE_LUMA) return 0;
  storeChromaQps(*sps, *pps, slice, ctu, ps->qpPrev, firstChromaTu);
  return 0;
}
