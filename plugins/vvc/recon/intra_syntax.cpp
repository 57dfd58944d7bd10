/*
 * Reads the intra prediction syntax of one coding unit from the CABAC decoder and stores the
 * resulting modes in the packed CU, transform-unit and CTU records. The entry point checks its
 * arguments, then runs a parse step and a store step for luma, followed by the same pair for
 * chroma. Parsing fills a local result, so a rejected element leaves that component's records
 * untouched. Luma modes also go into the CTU's two mode lines, from which later CUs build their
 * candidate lists, so CUs must arrive in decoding order. CABAC reads must keep their order and
 * conditions, because each one consumes bitstream data.
 */
#include "intra_syntax.h"

#include <algorithm>

#include "cabac_elements.h"
#include "cclm_allowed.h"
#include "log.h"
#include "slice.h"
#include "sps.h"
#include "syntax_helpers.h"

// Failures in the helpers are also reported under the entry point's name.
#define INTRA_FAIL(status) VVC_FAIL_AS("VVCD_INTRA_Parse", (status))

namespace {

// Mode numbers follow VVC: 0 planar, 1 DC, 2 to 66 angular. Tests against kDc rely on this, since
// a mode greater than kDc is angular.
constexpr int kPlanar = 0;
constexpr int kDc = 1;
constexpr int kHor = 18;
constexpr int kVer = 50;

using vvcd_syntax::modeOf;
using vvcd_syntax::flagOf;

// Values from one luma parse, held back from the CU until parsing succeeds. The defaults describe
// a plain planar CU, so an early return only has to set what differs.
struct LumaResult {
  int mode = kPlanar;
  bool bdpcm = false;
  int bdpcmDir = 0;  // intra_bdpcm_luma_dir_flag + 1
  bool mip = false;
  bool mipTransposed = false;
  // Below 16. For a MIP CU the same number is also copied to mode, where it is not a direction.
  int mipMode = 0;
  int mrlIdx = 0;
  bool isp = false;
  bool ispSplit = false;
};

// A neighbour's luma mode as an MPM candidate: planar unless it is an intra
// CU without MIP.
bool intraWithoutMip(const VVCD_CuEntry* e) {
  // The null test comes first because a position lookup may find no CU.
  return e != nullptr && modeOf(e, vvcd_mode::predMode) == 1 && !modeOf(e, vvcd_mode::mip);
}

// Reads the luma elements as a chain of exclusive choices: BDPCM, then MIP, then regular modes
// with an optional extra reference line or ISP split. BDPCM and MIP return early, so the later
// elements keep their defaults.
int parseLuma(const VVCD_CuEntry* cu, const vvc::VvcSps& sps, VVCD_CABAC_Ctx* cabac,
              const VVCD_CtuRecord* ctu, LumaResult* out) {
  const int x = cu->posX4 * 4;
  const int y = cu->posY4 * 4;
  const int w4 = static_cast<int>(modeOf(cu, vvcd_mode::width4));
  const int h4 = static_cast<int>(modeOf(cu, vvcd_mode::height4));
  const int w = w4 * 4;
  const int h = h4 * 4;
  const int ctuSize = ctu->parseState->ctuSize;
  // The mask works because a CTU size is a power of two: with size 128, y = 256 gives 0 and y =
  // 260 gives 4.
  const bool atCtuTop = (y & (ctuSize - 1)) == 0;
  const bool availLeft = flagOf(cu, vvcd_flag::availLeft) != 0;
  const bool availAbove = flagOf(cu, vvcd_flag::availAbove) != 0;

  const int maxTsSize = 1 << sps.log2MaxTransformSkipSize;
  // The flag is read last, so a disabled tool or an oversized block consumes no bin. Moving the
  // call forward would desynchronise everything parsed after it.
  if (sps.sps_bdpcm_enabled_flag && w <= maxTsSize && h <= maxTsSize &&
      VVCD_CABAC_intra_bdpcm_luma_flag(cabac)) {
    const int dir = static_cast<int>(VVCD_CABAC_intra_bdpcm_luma_dir_flag(cabac));
    out->bdpcm = true;
    out->bdpcmDir = dir + 1;
    // Direction 1 gives mode 50 and a stored direction of 2; direction 0 gives mode 18 and 1.
    // Storing a real angular mode lets later neighbours and the chroma derivation use a BDPCM CU
    // like any other.
    out->mode = dir ? kVer : kHor;
    return VVCD_OK;
  }

  if (sps.sps_mip_enabled_flag) {
    // The MIP flag looks at the neighbours beside the CU's top-left sample, unlike the MPM
    // candidates below, which sit at the far ends of the left and top edges.
    const VVCD_CuEntry* left = availLeft ? VVCD_CuAt(ctu, sps, x - 1, y) : nullptr;
    const VVCD_CuEntry* above = availAbove ? VVCD_CuAt(ctu, sps, x, y - 1) : nullptr;
    const bool leftMip = left != nullptr && modeOf(left, vvcd_mode::mip);
    const bool aboveMip = above != nullptr && modeOf(above, vvcd_mode::mip);
    if (VVCD_CABAC_intra_mip_flag(cabac, w, h, leftMip, aboveMip)) {
      out->mip = true;
      out->mipTransposed = VVCD_CABAC_intra_mip_transposed_flag(cabac) != 0;
      const uint32_t mipMode = VVCD_CABAC_intra_mip_mode(cabac, w, h);
      if (mipMode >= 16) return INTRA_FAIL(VVCD_ERR_RANGE);
      out->mipMode = static_cast<int>(mipMode);
      out->mode = out->mipMode;
      return VVCD_OK;
    }
  }

  // The above reference lines of a CU at the top of its CTU are not kept:
  // no extra reference line there, and no above MPM candidate.
  if (sps.sps_mrl_enabled_flag && !atCtuTop) {
    out->mrlIdx = static_cast<int>(VVCD_CABAC_intra_luma_ref_idx(cabac));
  }
  if (sps.sps_isp_enabled_flag && out->mrlIdx == 0 && w <= sps.maxTbSizeY && h <= sps.maxTbSizeY &&
      w * h > 16 && VVCD_CABAC_intra_subpartitions_mode_flag(cabac)) {
    out->isp = true;
    out->ispSplit = VVCD_CABAC_intra_subpartitions_split_flag(cabac) != 0;
  }

  // A nonzero reference line implies an MPM mode other than planar, so neither the MPM flag nor
  // the not-planar flag is read and parsing goes straight to the index.
  const bool mpmFlag = out->mrlIdx != 0 || VVCD_CABAC_intra_luma_mpm_flag(cabac);
  if (mpmFlag) {
    const bool notPlanar = out->mrlIdx != 0 || VVCD_CABAC_intra_luma_not_planar_flag(cabac, out->isp);
    if (!notPlanar) {
      out->mode = kPlanar;
      return VVCD_OK;
    }
  }

  // MPM candidates: left at (x - 1, y + h - 1), above at (x + w - 1, y - 1),
  // their modes from the CTU's mode lines.
  int candA = kPlanar;
  // The CU lookup decides whether the mode line entry is usable: for a MIP neighbour the line
  // holds a MIP mode number, which must not be taken as an angular mode. Otherwise the candidate
  // stays planar.
  if (x > 0 && availLeft && intraWithoutMip(VVCD_CuAt(ctu, sps, x - 1, y + h - 1))) {
    candA = ctu->leftLumaModes[modeOf(cu, vvcd_mode::yInCtu4) + h4 - 1];
  }
  int candB = kPlanar;
  if (!atCtuTop && intraWithoutMip(VVCD_CuAt(ctu, sps, x + w - 1, y - 1))) {
    // Line entries cover 4 samples each. A CU 16 wide at column unit 8 reads entry 8 + 4 - 1 = 11,
    // the unit above its last column.
    candB = ctu->aboveLumaModes[modeOf(cu, vvcd_mode::xInCtu4) + w4 - 1];
  }
  int list[5];
  VVCD_INTRA_MpmList(candA, candB, list);

  if (mpmFlag) {
    const uint32_t idx = VVCD_CABAC_intra_luma_mpm_idx(cabac);
    if (idx > 4) return INTRA_FAIL(VVCD_ERR_RANGE);
    out->mode = list[idx];
  } else {
    const uint32_t remainder = VVCD_CABAC_intra_luma_mpm_remainder(cabac);
    if (remainder > 60) return INTRA_FAIL(VVCD_ERR_RANGE);
    out->mode = VVCD_INTRA_ModeFromRemainder(static_cast<int>(remainder), list);
  }
  return VVCD_OK;
}

// Packs the parsed values into the CU's two bit words and publishes the mode to later CUs. Every
// field is written, including zeros, so nothing stale remains from earlier contents.
void storeLuma(VVCD_CuEntry* cu, const LumaResult& r, VVCD_CtuRecord* ctu,
               VVCD_LumaTuEntry* lumaTuSlot) {
  const int w4 = static_cast<int>(modeOf(cu, vvcd_mode::width4));
  const int h4 = static_cast<int>(modeOf(cu, vvcd_mode::height4));
  // ISP gives two parts for 4x8 and 8x4 blocks and four for larger ones. lumaTuSlot must therefore
  // point at that many consecutive entries, as each gets its flag set below.
  const int numParts = !r.isp ? 1 : ((w4 == 1 && h4 == 2) || (w4 == 2 && h4 == 1) ? 2 : 4);

  uint64_t mode = cu->modeBits;
  VVCD_SetBits(mode, vvcd_mode::mip, r.mip);
  VVCD_SetBits(mode, vvcd_mode::mipTransposed, r.mipTransposed);
  VVCD_SetBits(mode, vvcd_mode::isp, r.isp);
  VVCD_SetBits(mode, vvcd_mode::ispSplitFlag, r.ispSplit);
  VVCD_SetBits(mode, vvcd_mode::mrlIdx, static_cast<uint64_t>(r.mrlIdx));
  // 0 means no ISP, 1 a split flag of 0, and 2 a split flag of 1.
  VVCD_SetBits(mode, vvcd_mode::ispType, r.isp ? 1u + r.ispSplit : 0u);
  VVCD_SetBits(mode, vvcd_mode::numIntraParts, static_cast<uint64_t>(numParts));
  VVCD_SetBits(mode, vvcd_mode::intraLumaMode, static_cast<uint64_t>(r.mode));
  cu->modeBits = mode;

  uint64_t flags = cu->flagBits;
  VVCD_SetBits(flags, vvcd_flag::mipMode, static_cast<uint64_t>(r.mipMode));
  VVCD_SetBits(flags, vvcd_flag::bdpcm, r.bdpcm);
  VVCD_SetBits(flags, vvcd_flag::bdpcmDir, static_cast<uint64_t>(r.bdpcmDir));
  cu->flagBits = flags;

  for (int i = 0; i < numParts; ++i) lumaTuSlot[i].flags |= 4;

  const int x4 = static_cast<int>(modeOf(cu, vvcd_mode::xInCtu4));
  const int y4 = static_cast<int>(modeOf(cu, vvcd_mode::yInCtu4));
  // Overwrites the entries for the columns and rows this CU spans, so each line keeps the mode of
  // the latest CU stored there.
  std::fill(ctu->aboveLumaModes + x4, ctu->aboveLumaModes + x4 + w4, static_cast<uint8_t>(r.mode));
  std::fill(ctu->leftLumaModes + y4, ctu->leftLumaModes + y4 + h4, static_cast<uint8_t>(r.mode));
}

struct ChromaResult {
  bool bdpcm = false;
  int bdpcmDir = 0;
  bool cclm = false;
  int cclmIdx = 0;
  int mode = kPlanar;
};

// The luma mode the chroma mode derives from: that of the luma CU covering
// the chroma block's centre; DC for intra block copy, planar for MIP.
int collocatedLumaMode(const VVCD_CuEntry* luma) {
  // The prediction type is tested before the mode field, and MIP before the angular value, because
  // intraLumaMode of a MIP CU holds its MIP mode number.
  if (modeOf(luma, vvcd_mode::predMode) == 2) return kDc;
  if (modeOf(luma, vvcd_mode::mip)) return kPlanar;
  return static_cast<int>(modeOf(luma, vvcd_mode::intraLumaMode));
}

// Tries BDPCM, then CCLM, then the regular chroma modes. The chroma record is passed by value and
// only read here; on BDPCM the mode stays planar and the direction field carries the choice.
int parseChroma(const VVCD_CuEntry* cu, VVCD_ChromaCuEntry chromaCu, const vvc::VvcSps& sps,
                VVCD_CABAC_Ctx* cabac, int treeType, const VVCD_CtuRecord* ctu,
                ChromaResult* out) {
  const int xC = static_cast<int>(VVCD_GetBits(chromaCu, vvcd_chroma::xInCtuC));
  const int yC = static_cast<int>(VVCD_GetBits(chromaCu, vvcd_chroma::yInCtuC));
  const int wC = static_cast<int>(VVCD_GetBits(chromaCu, vvcd_chroma::widthC));
  const int hC = static_cast<int>(VVCD_GetBits(chromaCu, vvcd_chroma::heightC));
  // Luma position of the chroma block (4:2:0).
  const int xL = static_cast<int>(ctu->ctuX4) * 4 + 2 * xC;
  const int yL = static_cast<int>(ctu->ctuY4) * 4 + 2 * yC;

  const int maxTsSize = 1 << sps.log2MaxTransformSkipSize;
  if (sps.sps_bdpcm_enabled_flag && wC <= maxTsSize && hC <= maxTsSize &&
      VVCD_CABAC_intra_bdpcm_chroma_flag(cabac)) {
    out->bdpcm = true;
    out->bdpcmDir = static_cast<int>(VVCD_CABAC_intra_bdpcm_chroma_dir_flag(cabac)) + 1;
    return VVCD_OK;
  }

  if (sps.sps_cclm_enabled_flag) {
    // Only the chroma tree of an intra dual tree restricts CCLM; the chroma
    // of a local dual tree is treated as the single tree.
    const bool intraDualTree = treeType == VVCD_TREE_CHROMA && sps.sps_qtbtt_dual_tree_intra_flag &&
                               ctu->sliceHeader->sliceType == 2;
    const VVCD_CuEntry* colLuma = intraDualTree ? VVCD_CuAt(ctu, sps, xL, yL) : cu;
    if (VVCD_INTRA_CclmAllowed(ctu->parseState->ctuSize,
                               intraDualTree ? VVCD_TREE_CHROMA : VVCD_TREE_SINGLE, 1, colLuma,
                               chromaCu, ctu) &&
        VVCD_CABAC_cclm_mode_flag(cabac)) {
      const uint32_t idx = VVCD_CABAC_cclm_mode_idx(cabac);
      if (idx > 2) return INTRA_FAIL(VVCD_ERR_RANGE);
      out->cclm = true;
      out->cclmIdx = static_cast<int>(idx);
      // Index 0, 1 or 2 becomes mode 67, 68 or 69, just above the last angular mode.
      out->mode = 67 + out->cclmIdx;
      return VVCD_OK;
    }
  }

  const uint32_t predMode = VVCD_CABAC_intra_chroma_pred_mode(cabac);
  if (predMode > 4) return INTRA_FAIL(VVCD_ERR_RANGE);
  // The luma area is 2 * wC by 2 * hC, so adding wC and hC reaches its centre: an 8x8 chroma block
  // looks 8 luma samples right and down. With a single tree the CU itself already holds its stored
  // luma mode.
  const VVCD_CuEntry* luma =
      treeType == VVCD_TREE_CHROMA ? VVCD_CuAt(ctu, sps, xL + wC, yL + hC) : cu;
  if (luma == nullptr) return INTRA_FAIL(VVCD_ERR_RANGE);
  const int lumaMode = collocatedLumaMode(luma);
  if (predMode == 4) {
    out->mode = lumaMode;
  } else {
    static const int kModes[4] = {kPlanar, kVer, kHor, kDc};
    const int mode = kModes[predMode];
    // Value 4 already selects the luma mode, so a listed mode equal to it would be redundant and
    // is replaced by 66. With luma mode 50, value 1 yields 66 instead of 50.
    out->mode = mode == lumaMode ? 66 : mode;
  }
  return VVCD_OK;
}

void storeChroma(VVCD_ChromaCuEntry* chromaCu, const ChromaResult& r,
                 VVCD_ChromaTuEntry* chromaTuSlot) {
  uint64_t word = *chromaCu;
  VVCD_SetBits(word, vvcd_chroma::bdpcmC, r.bdpcm);
  VVCD_SetBits(word, vvcd_chroma::bdpcmDirC, static_cast<uint64_t>(r.bdpcmDir));
  VVCD_SetBits(word, vvcd_chroma::cclm, r.cclm);
  VVCD_SetBits(word, vvcd_chroma::cclmIdx, static_cast<uint64_t>(r.cclmIdx));
  VVCD_SetBits(word, vvcd_chroma::intraChromaMode, static_cast<uint64_t>(r.mode));
  *chromaCu = word;
  chromaTuSlot->flags |= 1u << 5;
}

}  // namespace

// Builds five distinct non-planar modes from two neighbour modes in 0 to 66. Planar is left out
// because it has its own flag.
void VVCD_INTRA_MpmList(int candA, int candB, int list[5]) {
  // Angular neighbours of a mode, wrapping around the 65 angular modes.
  auto wrap = [](int v) { return 2 + v % 64; };
  if (candA == candB && candA > kDc) {
    list[0] = candA;
    list[1] = wrap(candA + 61);
    list[2] = wrap(candA - 1);
    list[3] = wrap(candA + 60);
    list[4] = wrap(candA);
  } else if (candA != candB && (candA > kDc || candB > kDc)) {
    const int minAB = std::min(candA, candB);
    const int maxAB = std::max(candA, candB);
    if (candA > kDc && candB > kDc) {
      list[0] = candA;
      list[1] = candB;
      // The gap selects neighbours that do not repeat a candidate. For 50 and 51, one up from 50
      // would be 51 again, so the list continues outward with 49, 52 and 48.
      const int diff = maxAB - minAB;
      if (diff == 1) {
        list[2] = wrap(minAB + 61);
        list[3] = wrap(maxAB - 1);
        list[4] = wrap(minAB + 60);
      } else if (diff >= 62) {
        list[2] = wrap(minAB - 1);
        list[3] = wrap(maxAB + 61);
        list[4] = wrap(minAB);
      } else if (diff == 2) {
        // The single mode between the two comes first: 50 and 52 add 51, 49 and 53.
        list[2] = wrap(minAB - 1);
        list[3] = wrap(minAB + 61);
        list[4] = wrap(maxAB - 1);
      } else {
        list[2] = wrap(minAB + 61);
        list[3] = wrap(minAB - 1);
        list[4] = wrap(maxAB + 61);
      }
    } else {
      // Just one candidate is angular, and it is the larger because planar and DC are 0 and 1.
      list[0] = maxAB;
      list[1] = wrap(maxAB + 61);
      list[2] = wrap(maxAB - 1);
      list[3] = wrap(maxAB + 60);
      list[4] = wrap(maxAB);
    }
  } else {
    list[0] = kDc;
    list[1] = kVer;
    list[2] = kHor;
    list[3] = 46;
    list[4] = 54;
  }
}

// Maps a remainder of 0 to 60 onto the modes that are neither planar nor in the list. The
// ascending sort matters, since each step past a candidate can land on the next. With 48 to 52
// listed, remainder 46 gives 47, while 47 starts at 48 and is pushed to 53. Remainder 60 reaches
// 66 at most.
int VVCD_INTRA_ModeFromRemainder(int remainder, const int mpmList[5]) {
  int sorted[5];
  std::copy(mpmList, mpmList + 5, sorted);
  std::sort(sorted, sorted + 5);
  // Planar is never in the remainder's alphabet either.
  int mode = remainder + 1;
  for (int candidate : sorted) {
    if (mode >= candidate) ++mode;
  }
  return mode;
}

int VVCD_INTRA_Parse(VVCD_CuEntry* cu, VVCD_ChromaCuEntry* chromaCu, const vvc::VvcSps* sps,
                     VVCD_CABAC_Ctx* cabac, int treeType, const vvc::VvcPicHeader* ph,
                     VVCD_CtuRecord* ctu, VVCD_LumaTuEntry* lumaTuSlot,
                     VVCD_ChromaTuEntry* chromaTuSlot) {
  if (sps == nullptr) return INTRA_FAIL(VVCD_ERR_NULL);
  if (cabac == nullptr) return INTRA_FAIL(VVCD_ERR_NULL);
  if (ph == nullptr) return INTRA_FAIL(VVCD_ERR_NULL);
  if (ctu == nullptr) return INTRA_FAIL(VVCD_ERR_NULL);
  if (ctu->parseState == nullptr) return INTRA_FAIL(VVCD_ERR_NULL);
  if (treeType < 0 || treeType > 2) return INTRA_FAIL(VVCD_ERR_RANGE);
  const bool doLuma = treeType != VVCD_TREE_CHROMA;
  // A chroma format of 0 is monochrome, so no chroma syntax is read and the chroma pointers may be
  // null.
  const bool doChroma = treeType != VVCD_TREE_LUMA && sps->sps_chroma_format_idc != 0;
  if (doLuma && cu == nullptr) return INTRA_FAIL(VVCD_ERR_NULL);
  if (doLuma && lumaTuSlot == nullptr) return INTRA_FAIL(VVCD_ERR_NULL);
  if (doChroma && chromaCu == nullptr) return INTRA_FAIL(VVCD_ERR_NULL);
  if (doChroma && chromaTuSlot == nullptr) return INTRA_FAIL(VVCD_ERR_NULL);
  if (doChroma && ctu->sliceHeader == nullptr) return INTRA_FAIL(VVCD_ERR_NULL);

  // The luma result is stored before the chroma part runs: the chroma mode of
  // a single-tree CU derives from it.
  if (doLuma) {
    LumaResult luma;
    const int status = parseLuma(cu, *sps, cabac, ctu, &luma);
    if (status != VVCD_OK) return status;
    storeLuma(cu, luma, ctu, lumaTuSlot);
  }
  if (doChroma) {
    ChromaResult chroma;
    const int status = parseChroma(cu, *chromaCu, *sps, cabac, treeType, ctu, &chroma);
    // A chroma failure returns after the luma result and mode lines have been updated; they are
    // not rolled back.
    if (status != VVCD_OK) return status;
    storeChroma(chromaCu, chroma, chromaTuSlot);
  }
  return VVCD_OK;
}
