// The picture geometry of a sequence and picture parameter set pair: CTU and
// 4x4-unit sizes, the CTU grid and the partitioning limits the block decoder
// reads. It is built when a picture's first slice activates its parameter
// sets, kept with the PPS, and bound to every picture decoded with it.
#pragma once

#include <cstdint>
#include <memory>

namespace vvc {

class VvcSps;
class VvcPps;

struct PicGeometry {
  int32_t chromaFormatIdc = 1;
  int32_t reserved = 0;
  int32_t ctuWidth = 0, ctuHeight = 0;
  int32_t ctuWidthMask = 0, ctuHeightMask = 0;  // size - 1
  int32_t log2CtuWidth = 0, log2CtuHeight = 0;
  int32_t unitWidth = 4, unitHeight = 4;        // the 4x4 unit of side information
  int32_t log2UnitWidth = 2, log2UnitHeight = 2;
  int32_t ctuWidthInUnits = 0, ctuHeightInUnits = 0;
  int32_t unitsPerCtu = 0;
  int32_t widthInCtus = 0, heightInCtus = 0, ctuCount = 0;
  int32_t width = 0, height = 0;                // luma samples
  // Height of the rows the block decoder keeps per CTU: the CTU height, but
  // at most max(32, minimum coding block size).
  int32_t blockRowHeight = 0;
  uint8_t reservedByte = 0;
  uint8_t callerFlag = 0;
  uint8_t singleTreeIntra = 0;  // not sps_qtbtt_dual_tree_intra_flag
  // Partitioning limits: [0] intra luma, [1] inter, [2] intra chroma.
  int32_t minCbSize[3] = {};
  int32_t minQtSize[3] = {};
  int32_t maxBtSize[3] = {};
  int32_t maxTtSize[3] = {};
  int32_t maxMttDepth[3] = {};
};

std::shared_ptr<const PicGeometry> buildPicGeometry(const VvcSps& sps, const VvcPps& pps,
                                                    bool callerFlag);

}  // namespace vvc
