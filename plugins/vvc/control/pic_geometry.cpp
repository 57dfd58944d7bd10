/*
 * Turns an SPS and PPS pair into one shared, read-only geometry record; the CTU grid is rounded up
 * so that partial CTUs at the right and bottom edges count.
 */
#include "pic_geometry.h"

#include <algorithm>

#include "pps.h"
#include "sps.h"

namespace vvc {

std::shared_ptr<const PicGeometry> buildPicGeometry(const VvcSps& sps, const VvcPps& pps,
                                                    bool callerFlag) {
  auto g = std::make_shared<PicGeometry>();
  const int32_t ctu = sps.ctbSizeY;
  g->chromaFormatIdc = sps.sps_chroma_format_idc;
  g->ctuWidth = g->ctuHeight = ctu;
  g->ctuWidthMask = g->ctuHeightMask = ctu - 1;
  g->log2CtuWidth = g->log2CtuHeight = sps.ctbLog2SizeY;
  g->ctuWidthInUnits = g->ctuHeightInUnits = ctu / 4;
  g->unitsPerCtu = (ctu / 4) * (ctu / 4);
  g->width = static_cast<int32_t>(pps.pps_pic_width_in_luma_samples);
  g->height = static_cast<int32_t>(pps.pps_pic_height_in_luma_samples);
  // With no CTU size the grid stays 0 x 0 instead of dividing by zero. A 1920x1080 picture with
  // 128-sample CTUs gives 15 x 9, so ctuCount is 135.
  if (ctu > 0) {
    g->widthInCtus = (g->width + ctu - 1) / ctu;
    g->heightInCtus = (g->height + ctu - 1) / ctu;
  }
  g->ctuCount = g->widthInCtus * g->heightInCtus;
  // For 128-sample CTUs, a minimum coding block of 8 gives 32, and one of 64 gives 64.
  g->blockRowHeight = std::min(ctu, std::max(32, 1 << sps.minCbLog2SizeY));
  g->callerFlag = callerFlag ? 1 : 0;
  g->singleTreeIntra = sps.sps_qtbtt_dual_tree_intra_flag ? 0 : 1;
  for (int i = 0; i < 3; ++i) {
    g->minCbSize[i] = 1 << sps.minCbLog2SizeY;
    g->minQtSize[i] = sps.minQtSize[i];
    g->maxBtSize[i] = sps.maxBtSize[i];
    g->maxTtSize[i] = sps.maxTtSize[i];
    g->maxMttDepth[i] = sps.maxMttDepth[i];
  }
  return g;
}

}  // namespace vvc
