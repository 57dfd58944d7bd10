// The picture geometry record against values worked out by hand from the
// sizes (CTU grid rounded up, 4x4 units per CTU, the block-row height).
#include <gtest/gtest.h>

#include "pic_geometry.h"
#include "pps.h"
#include "sps.h"

namespace vvc {
namespace {

// Builds one picture geometry record per table row from a hand-filled SPS and PPS and compares it
// with values worked out by hand. Each row goes through buildPicGeometry once, always with a false
// third argument, and the fields are then checked one by one. The rows mix sizes that fill whole
// CTUs with sizes that do not.
TEST(PicGeometry, DerivedFromSpsAndPps) {
  struct Case {
    uint32_t width, height;
    int log2Ctu, log2MinCb;
    bool dualTree;
    // The CTU counts round up: 1080 lines with 128-sample CTUs are 8.4 rows, so 9. In these rows
    // the block-row height is 32 unless the smallest coding block is larger, as with log2MinCb 6,
    // which gives 64.
    int widthInCtus, heightInCtus, units, blockRowHeight;
  } cases[] = {
      {1920, 1080, 7, 2, false, 15, 9, 1024, 32},
      {1920, 1088, 7, 2, true, 15, 9, 1024, 32},
      {416, 240, 6, 3, false, 7, 4, 256, 32},
      {3840, 2160, 7, 6, false, 30, 17, 1024, 64},
      {64, 64, 5, 5, true, 2, 2, 64, 32},
      {33, 17, 5, 2, false, 2, 1, 64, 32},
  };
  for (const Case& c : cases) {
    VvcSps sps;
    sps.sps_chroma_format_idc = 1;
    sps.ctbLog2SizeY = c.log2Ctu;
    sps.ctbSizeY = 1 << c.log2Ctu;
    sps.minCbLog2SizeY = c.log2MinCb;
    sps.minCbSizeY = 1 << c.log2MinCb;
    sps.sps_qtbtt_dual_tree_intra_flag = c.dualTree;
    for (int i = 0; i < 3; ++i) {
      // The limits differ per index (8, 16, 32 here), so a record that mixed up the three entries
      // would fail.
      sps.minQtSize[i] = 8 << i;
      sps.maxBtSize[i] = 32 << i;
      sps.maxTtSize[i] = 16 << i;
      sps.maxMttDepth[i] = i + 1;
    }
    VvcPps pps;
    pps.pps_pic_width_in_luma_samples = c.width;
    pps.pps_pic_height_in_luma_samples = c.height;
    const auto g = buildPicGeometry(sps, pps, false);
    // Stops the test before the checks below dereference an empty result.
    ASSERT_TRUE(g);
    const int ctu = 1 << c.log2Ctu;
    EXPECT_EQ(g->chromaFormatIdc, 1);
    EXPECT_EQ(g->ctuWidth, ctu);
    EXPECT_EQ(g->ctuHeight, ctu);
    EXPECT_EQ(g->ctuWidthMask, ctu - 1);
    EXPECT_EQ(g->log2CtuWidth, c.log2Ctu);
    EXPECT_EQ(g->unitWidth, 4);
    EXPECT_EQ(g->log2UnitHeight, 2);
    EXPECT_EQ(g->ctuWidthInUnits, ctu / 4);
    EXPECT_EQ(g->unitsPerCtu, c.units);
    EXPECT_EQ(g->widthInCtus, c.widthInCtus) << c.width;
    EXPECT_EQ(g->heightInCtus, c.heightInCtus) << c.height;
    EXPECT_EQ(g->ctuCount, c.widthInCtus * c.heightInCtus);
    EXPECT_EQ(g->width, static_cast<int>(c.width));
    EXPECT_EQ(g->height, static_cast<int>(c.height));
    EXPECT_EQ(g->blockRowHeight, c.blockRowHeight);
    EXPECT_EQ(g->callerFlag, 0);
    // The record holds the inverse of the SPS flag.
    EXPECT_EQ(g->singleTreeIntra, c.dualTree ? 0 : 1);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(g->minCbSize[i], 1 << c.log2MinCb);
      EXPECT_EQ(g->minQtSize[i], 8 << i);
      EXPECT_EQ(g->maxBtSize[i], 32 << i);
      EXPECT_EQ(g->maxTtSize[i], 16 << i);
      EXPECT_EQ(g->maxMttDepth[i], i + 1);
    }
  }
}

}  // namespace
}  // namespace vvc
