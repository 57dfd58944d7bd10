#include "cclm_allowed.h"

bool VVCD_INTRA_CclmAllowed(int ctuSize, int treeType, int parseStage,
                            const VVCD_CuEntry* colLumaCu, VVCD_ChromaCuEntry chromaCu,
                            const VVCD_CtuRecord* ctu) {
  if (ctuSize <= 32 || treeType != VVCD_TREE_CHROMA || parseStage == 0) return true;
  if (ctu == nullptr || colLumaCu == nullptr) return false;

  // Depth of the 64x64 node: 1 below a 128 CTU's implicit quad split, else 0.
  const uint32_t e = ctuSize == 128 ? 1 : 0;
  const uint32_t depth = static_cast<uint32_t>(VVCD_GetBits(chromaCu, vvcd_chroma::depth));
  const uint8_t s1 = depth > e ? (ctu->split64 < 4 ? ctu->split64 : 4) : VVCD_SPLIT_NONE;
  const uint8_t s2 = depth > e + 1 ? (ctu->split64x32 < 4 ? ctu->split64x32 : 4) : VVCD_SPLIT_NONE;

  // The chroma 64x64 node: unsplit, quad split, or split in two 64x32
  // halves that are unsplit or split vertically in two.
  const bool chromaAligned =
      s1 == VVCD_SPLIT_QT || s1 == VVCD_SPLIT_NONE ||
      (s1 == VVCD_SPLIT_BT_HOR && (s2 == VVCD_SPLIT_NONE || s2 == VVCD_SPLIT_BT_VER));
  if (!chromaAligned) return false;

  // The luma of the region: one 64x64 CU without ISP, or a quad split.
  const uint32_t width = static_cast<uint32_t>(VVCD_GetBits(colLumaCu->modeBits, vvcd_mode::width4)) * 4;
  const uint32_t height = static_cast<uint32_t>(VVCD_GetBits(colLumaCu->modeBits, vvcd_mode::height4)) * 4;
  if (width >= 64 && height >= 64) {
    return !(width == 64 && height == 64 && VVCD_GetBits(colLumaCu->modeBits, vvcd_mode::isp));
  }
  const uint32_t lumaDepth = static_cast<uint32_t>(VVCD_GetBits(colLumaCu->flagBits, vvcd_flag::depth));
  return ctu->split64Luma > VVCD_SPLIT_BT_VER && lumaDepth > e;
}
