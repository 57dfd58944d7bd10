// Image-cache carving, CTU set-up and coding-unit entry set-up.
#include <gtest/gtest.h>

#include <cstdint>

#include "ctu_fixture.h"

namespace {

// Checks the carving of one allocation into picture and CTU pieces, then the records that CTU and
// CU set-up write into them. The carving tests keep a running address: a piece begins where the
// one before it, rounded up to 128 bytes, ends. The later tests start CTUs in raster order, since
// neighbour availability depends on the slice and tile indices of CTUs already started. CU set-up
// then fills the index maps, and the position lookups and the last group's availability checks
// build on those cells.
size_t roundUp(size_t n) { return (n + 127) / 128 * 128; }

// Turns pointers to different record types into plain integers, so that distances between pieces
// can be compared in bytes.
uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The two expected counts are worked out by hand from the size, so the test does not repeat the
// arithmetic under test. Units are the 4x4 luma blocks of one full CTU.
struct CarvingCase {
  int ctuSize, width, height;
  int expectedCtus, expectedUnits;
};

class ImageCacheCarving : public ::testing::TestWithParam<CarvingCase> {};

TEST_P(ImageCacheCarving, PiecesFollowEachOtherOn128ByteBoundaries) {
  const CarvingCase c = GetParam();
  CtuTestPicture pic(c.ctuSize, c.width, c.height);
  const VVCD_ParseState& ps = pic.state;
  const size_t n = static_cast<size_t>(ps.widthInCtus) * ps.heightInCtus;
  // The count has to be right before going on: n scales the expected offsets below and n - 1 picks
  // the last record.
  ASSERT_EQ(n, static_cast<size_t>(c.expectedCtus));
  ASSERT_EQ(ps.unitsPerCtu, c.expectedUnits);
  const size_t units = static_cast<size_t>(c.expectedUnits);
  const size_t samples = static_cast<size_t>(c.ctuSize) * c.ctuSize;

  const VVCD_CtuRecord& r0 = ps.ctuRecords[0];
  const VVCD_CtuRecord& rl = ps.ctuRecords[n - 1];
  // The fixture allocates the block on a 128-byte boundary, so offsets rounded to 128 also give
  // pieces whose addresses are multiples of 128.
  const uintptr_t base = addr(pic.block);
  EXPECT_EQ(addr(ps.ctuRecords), base);
  // Consecutive pieces, each rounded up to 128 bytes.
  EXPECT_EQ(addr(r0.qpMapCb), base + roundUp(n * sizeof(VVCD_CtuRecord)));
  // The QP maps take one byte per 4x4 unit, and the slice and tile maps after them four bytes per
  // CTU. With 135 CTUs a slice map is 540 bytes and takes 640.
  EXPECT_EQ(addr(r0.qpMapCr), addr(r0.qpMapCb) + roundUp(n * units));
  EXPECT_EQ(addr(r0.sliceIdxMap), addr(r0.qpMapCr) + roundUp(n * units));
  EXPECT_EQ(addr(r0.tileIdxMap), addr(r0.sliceIdxMap) + roundUp(n * 4));
  EXPECT_EQ(addr(r0.ibcRowUsedA), addr(r0.tileIdxMap) + roundUp(n * 4));
  EXPECT_EQ(addr(r0.ibcRowUsedB), addr(r0.ibcRowUsedA) + 128);
  EXPECT_EQ(addr(r0.chromaCuIndexMap), addr(r0.ibcRowUsedB) + 128);
  // Both CU index maps hold a 4-byte cell per unit and cover whole CTUs, including the part of an
  // edge CTU that lies outside the picture.
  EXPECT_EQ(addr(r0.cuIndexMap), addr(r0.chromaCuIndexMap) + roundUp(n * units * 4));
  EXPECT_EQ(addr(r0.lumaTuEntries), addr(r0.cuIndexMap) + roundUp(n * units * 4));
  EXPECT_EQ(addr(r0.chromaTuEntries),
            addr(r0.lumaTuEntries) + roundUp(n * units * sizeof(VVCD_LumaTuEntry)));
  EXPECT_EQ(addr(r0.cuEntries),
            addr(r0.chromaTuEntries) + roundUp(n * units * sizeof(VVCD_ChromaTuEntry)));
  EXPECT_EQ(addr(r0.chromaCuEntries),
            addr(r0.cuEntries) + roundUp(n * units * sizeof(VVCD_CuEntry)));
  EXPECT_EQ(addr(r0.affineMvdStore), addr(r0.chromaCuEntries) + roundUp(n * units * 8));
  // The affine store is sized by the real picture in 8x8 blocks, not by whole CTUs, and partial
  // blocks are dropped: 100 x 36 gives 12 x 4 = 48 slots, or 2304 bytes.
  const size_t affineSlots = static_cast<size_t>(c.width / 8) * (c.height / 8);
  EXPECT_EQ(addr(r0.aboveLumaModes), addr(r0.affineMvdStore) + roundUp(affineSlots * 48));
  EXPECT_EQ(addr(r0.leftLumaModes), addr(r0.aboveLumaModes) + 128);
  EXPECT_EQ(addr(r0.saoParam), addr(r0.leftLumaModes) + 128);
  EXPECT_EQ(addr(r0.coeffY), addr(r0.saoParam) + roundUp(n * 128));
  // Luma coefficients take two bytes per sample. Each chroma plane has a quarter of the samples,
  // hence samples / 2 bytes: a 32x32 CTU needs 2048 bytes for luma and 512 for each chroma plane.
  EXPECT_EQ(addr(r0.coeffCb), addr(r0.coeffY) + roundUp(n * samples * 2));
  EXPECT_EQ(addr(r0.coeffCr), addr(r0.coeffCb) + roundUp(n * samples / 2));
  EXPECT_EQ(addr(r0.alfParam), addr(r0.coeffCr) + roundUp(n * samples / 2));
  // The total includes the padding after the last piece, so the size function has to round that
  // one up as well.
  EXPECT_EQ(pic.size, addr(r0.alfParam) + roundUp(n * 128) - base);

  // Per-CTU pieces: unrounded strides; shared pieces: one pointer.
  EXPECT_EQ(addr(rl.saoParam), addr(r0.saoParam) + (n - 1) * 128);
  EXPECT_EQ(addr(rl.alfParam), addr(r0.alfParam) + (n - 1) * 128);
  // These pointers are typed, so the strides count elements, not bytes. Only the start of a whole
  // piece is rounded; the CTU slices inside it lie back to back.
  EXPECT_EQ(rl.coeffY, r0.coeffY + (n - 1) * samples);
  EXPECT_EQ(rl.coeffCr, r0.coeffCr + (n - 1) * samples / 4);
  EXPECT_EQ(rl.lumaTuEntries, r0.lumaTuEntries + (n - 1) * units);
  EXPECT_EQ(rl.chromaTuEntries, r0.chromaTuEntries + (n - 1) * units);
  // The CU entry arrays and maps are shared by the picture, and each record holds the same base
  // pointer. A CTU finds its own entries by adding ctuAddr * unitsPerCtu, as the fixture's start()
  // does.
  EXPECT_EQ(rl.cuEntries, r0.cuEntries);
  EXPECT_EQ(rl.cuIndexMap, r0.cuIndexMap);
  EXPECT_EQ(rl.qpMapCb, r0.qpMapCb);
  EXPECT_EQ(rl.reconSlots[1], static_cast<void*>(r0.qpMapCb));
  EXPECT_EQ(rl.reconSlots[2], static_cast<void*>(r0.qpMapCr));
  EXPECT_EQ(rl.parseState, &pic.state);
  EXPECT_EQ(rl.ctuAddr, n - 1);
  EXPECT_EQ(VVCD_ImageCacheSize(c.ctuSize, ps.widthInCtus, ps.heightInCtus, c.width, c.height),
            pic.size);
}

// Counts round up in both directions: 1920x1080 is 15 x 9 = 135 CTUs of 128, 30 x 17 = 510 of 64,
// and 416x240 is 13 x 8 = 104 of 32. In the last case neither side is a multiple of the CTU size:
// 100x36 gives 2 x 1.
INSTANTIATE_TEST_SUITE_P(Sizes, ImageCacheCarving,
                         ::testing::Values(CarvingCase{128, 1920, 1080, 135, 1024},
                                           CarvingCase{64, 1920, 1080, 510, 256},
                                           CarvingCase{32, 416, 240, 104, 64},
                                           CarvingCase{64, 100, 36, 2, 256}));

// Repeats two piece sizes with literal numbers, so a mistake shared by the carving and the
// parameterised formulas would still show. The cell count is 135 CTUs times 1024 units.
TEST(ImageCacheCarving, FullHdWithLargeCtusHasTheDocumentedMapSizes) {
  CtuTestPicture pic(128, 1920, 1080);
  const VVCD_CtuRecord& r = pic.state.ctuRecords[0];
  // 138,240 int32 cells in each index map and 240 x 135 affine slots of 48 bytes.
  EXPECT_EQ(addr(r.cuIndexMap) - addr(r.chromaCuIndexMap), roundUp(138240u * 4));
  EXPECT_EQ(addr(r.aboveLumaModes) - addr(r.affineMvdStore), roundUp(240u * 135 * 48));
}

// The fixture has already reset the maps once, so the test dirties a few cells first to prove that
// a second reset clears them. The 2 x 2 CTUs of 64 units make 256 cells, and index 4 * 64 - 1 is
// the last one.
TEST(ImageCacheCarving, PictureMapsResetAtTheFirstSlice) {
  CtuTestPicture pic(32, 64, 64);
  VVCD_CtuRecord* r = pic.ctu(0, 0);
  r->cuIndexMap[5] = 3;
  // Zero is a valid slice index, which is why an unset cell has to read -1 and not 0.
  r->sliceIdxMap[1] = 0;
  r->ibcRowUsedB[1] = 1;
  VVCD_ResetPictureMaps(&pic.state);
  EXPECT_EQ(r->cuIndexMap[5], -1);
  EXPECT_EQ(r->chromaCuIndexMap[4 * 64 - 1], -1);
  EXPECT_EQ(r->sliceIdxMap[1], -1);
  EXPECT_EQ(r->tileIdxMap[3], -1);
  EXPECT_EQ(r->ibcRowUsedB[1], 0);
}

// --- CTU set-up --------------------------------------------------------------

TEST(CtuParseState, EdgesAndNeighbourCtusInOneSlice) {
  CtuTestPicture pic(64, 192, 128);  // 3 x 2 CTUs
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 3; ++col) pic.start(col, row, 0, 0);
  const VVCD_CtuRecord* first = pic.ctu(0, 0);
  // The edge fields are -1 in the first column or row, 1 in the last and 0 in between.
  EXPECT_EQ(first->ctuColumnEdge, -1);
  EXPECT_EQ(first->ctuRowEdge, -1);
  EXPECT_FALSE(first->leftCtuAvail || first->aboveCtuAvail);
  // CTU (1, 1) of a picture three CTUs wide has address 1 * 3 + 1 = 4, and its origin at sample 64
  // is unit 16.
  const VVCD_CtuRecord* mid = pic.ctu(1, 1);
  EXPECT_EQ(mid->ctuColumnEdge, 0);
  EXPECT_EQ(mid->ctuRowEdge, 1);
  EXPECT_TRUE(mid->leftCtuAvail && mid->aboveCtuAvail && mid->aboveLeftCtuAvail &&
              mid->aboveRightCtuAvail);
  EXPECT_EQ(mid->ctuAddr, 4u);
  EXPECT_EQ(mid->ctuX4, 16u);
  EXPECT_EQ(mid->ctuY4, 16u);
  EXPECT_EQ(pic.ctu(2, 1)->ctuColumnEdge, 1);
  EXPECT_FALSE(pic.ctu(2, 1)->aboveRightCtuAvail);  // no column to the right
  // The first CU entry carries the CTU's neighbour bits.
  const VVCD_CuEntry& e = mid->cuEntries[4 * 256];
  // Entry 4 * 256 is the first slot of CTU 4, at 256 units per CTU.
  EXPECT_EQ(VVCD_GetBits(e.flagBits, vvcd_flag::availLeft), 1u);
  EXPECT_EQ(VVCD_GetBits(e.flagBits, vvcd_flag::availLeft2), 1u);
  EXPECT_EQ(VVCD_GetBits(e.flagBits, vvcd_flag::availAbove2), 1u);
  EXPECT_EQ(VVCD_GetBits(e.flagBits, vvcd_flag::availAboveRight), 1u);
}

// A single column is both first and last, and the expected value is then 0, neither -1 nor 1. The
// three rows show that the row edges are still marked.
TEST(CtuParseState, OneCtuWidePictureHasNoColumnEdges) {
  CtuTestPicture pic(64, 64, 192);
  for (int row = 0; row < 3; ++row) pic.start(0, row, 0, 0);
  for (int row = 0; row < 3; ++row) EXPECT_EQ(pic.ctu(0, row)->ctuColumnEdge, 0);
  EXPECT_EQ(pic.ctu(0, 0)->ctuRowEdge, -1);
  EXPECT_EQ(pic.ctu(0, 2)->ctuRowEdge, 1);
}

TEST(CtuParseState, NewSliceOrTileCutsTheNeighbours) {
  CtuTestPicture pic(32, 128, 64);  // 4 x 2 CTUs
  // Slice 0: row 0; slice 1 starts at (0, 1) but (1, 1) and on are another tile.
  for (int col = 0; col < 4; ++col) pic.start(col, 0, 0, col < 2 ? 0 : 1);
  pic.start(0, 1, 1, 0);
  pic.start(1, 1, 1, 0);
  pic.start(2, 1, 1, 1);
  // CTU (0, 1) and the one above it share tile 0, so the slice index alone cuts them apart.
  EXPECT_FALSE(pic.ctu(0, 1)->aboveCtuAvail);  // other slice
  EXPECT_TRUE(pic.ctu(1, 1)->leftCtuAvail);
  EXPECT_FALSE(pic.ctu(1, 1)->aboveRightCtuAvail);
  EXPECT_FALSE(pic.ctu(2, 1)->leftCtuAvail);  // other tile, CTU exists to its left
  // Both CTUs here belong to slice 0, so only the change from tile 0 to tile 1 can make the left
  // one unavailable.
  EXPECT_FALSE(pic.ctu(2, 0)->leftCtuAvail);
}

TEST(CtuParseState, WavefrontsDisableTheAboveRightCtu) {
  CtuTestPicture pic(32, 96, 64);
  // The flag has to be set before start(), because CTU set-up receives the SPS and stores the
  // availability in the record.
  pic.sps.sps_entropy_coding_sync_enabled_flag = true;
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 3; ++col) pic.start(col, row, 0, 0);
  EXPECT_FALSE(pic.ctu(1, 1)->aboveRightCtuAvail);
  EXPECT_TRUE(pic.ctu(1, 1)->aboveLeftCtuAvail);
}

// --- CU set-up -----------------------------------------------------------------

TEST(CuEntrySetup, IndexMapsCountersAndGeometry) {
  CtuTestPicture pic(64, 128, 64);
  VVCD_CtuRecord* r = pic.start(1, 0, 0, 0);
  // The CTU at column 1 has address 1, so its entries begin at 1 * 256.
  VVCD_CuEntry* cu = r->cuEntries + 256;
  VVCD_ChromaCuEntry* cc = r->chromaCuEntries + 256;
  VVCD_InitCuEntry(16, 8, 64 + 32, 8, 64, VVCD_TREE_SINGLE, 2, 1, cu, cc, r, nullptr, &pic.sps);
  EXPECT_EQ(r->cuCount, 1);
  EXPECT_EQ(r->chromaCuCount, 1);
  // Positions in the entry are in 4-sample units of the picture: 96 / 4 = 24 and 8 / 4 = 2. The
  // in-CTU fields first subtract the CTU origin: (96 - 64) / 4 = 8.
  EXPECT_EQ(cu->posX4, 24);
  EXPECT_EQ(cu->posY4, 2);
  EXPECT_EQ(VVCD_GetBits(cu->modeBits, vvcd_mode::width4), 4u);
  EXPECT_EQ(VVCD_GetBits(cu->modeBits, vvcd_mode::height4), 2u);
  EXPECT_EQ(VVCD_GetBits(cu->modeBits, vvcd_mode::xInCtu4), 8u);
  EXPECT_EQ(VVCD_GetBits(cu->modeBits, vvcd_mode::yInCtu4), 2u);
  EXPECT_EQ(VVCD_GetBits(cu->modeBits, vvcd_mode::qtDepth), 2u);
  EXPECT_EQ(VVCD_GetBits(cu->modeBits, vvcd_mode::bcwIdx), 2u);
  EXPECT_EQ(VVCD_GetBits(cu->modeBits, vvcd_mode::numIntraParts), 1u);
  // Depth is the sum of the quadtree depth 2 and the further split depth 1 given in the call.
  EXPECT_EQ(VVCD_GetBits(cu->flagBits, vvcd_flag::depth), 3u);
  // Chroma fields count chroma samples at half the luma resolution: the luma offset 32 becomes 16
  // and the 16x8 block becomes 8x4.
  EXPECT_EQ(VVCD_GetBits(*cc, vvcd_chroma::xInCtuC), 16u);
  EXPECT_EQ(VVCD_GetBits(*cc, vvcd_chroma::yInCtuC), 4u);
  EXPECT_EQ(VVCD_GetBits(*cc, vvcd_chroma::widthC), 8u);
  EXPECT_EQ(VVCD_GetBits(*cc, vvcd_chroma::heightC), 4u);
  // Every covered cell, and only those, points at entry 256 + 0.
  for (int y = 0; y < 64; y += 4)
    for (int x = 64; x < 128; x += 4) {
      // The 16x8 block covers 4 x 2 = 8 cells. Checking the whole CTU also catches writes that
      // spill past the block.
      const bool inside = x >= 96 && x < 112 && y >= 8 && y < 16;
      EXPECT_EQ(VVCD_CuIndexAt(r, pic.sps, x, y), inside ? 256 : -1) << x << "," << y;
      EXPECT_EQ(VVCD_ChromaCuIndexAt(r, pic.sps, x, y), inside ? 256 : -1);
    }
  EXPECT_EQ(VVCD_CuAt(r, pic.sps, 100, 12), cu);
  // The picture is 128 wide, so x = 128 is the first column outside it. The lookup has to return
  // null here and not read the next row's cell.
  EXPECT_EQ(VVCD_CuAt(r, pic.sps, 128, 12), nullptr);  // outside the picture
}

// With separate trees, each call passes null for the entry of the tree it does not write. Sizes
// and positions are given in luma samples for chroma as well, so the two chroma blocks of 32x64
// sit side by side in the 64x64 CTU.
TEST(CuEntrySetup, DualTreesMoveOnlyTheirOwnCounter) {
  CtuTestPicture pic(64, 64, 64);
  VVCD_CtuRecord* r = pic.start(0, 0, 0, 0);
  VVCD_InitCuEntry(64, 64, 0, 0, 64, VVCD_TREE_LUMA, 0, 0, r->cuEntries, nullptr, r, nullptr,
                   &pic.sps);
  VVCD_InitCuEntry(32, 64, 0, 0, 64, VVCD_TREE_CHROMA, 0, 1, nullptr, r->chromaCuEntries, r,
                   nullptr, &pic.sps);
  VVCD_InitCuEntry(32, 64, 32, 0, 64, VVCD_TREE_CHROMA, 0, 1, nullptr, r->chromaCuEntries + 1, r,
                   nullptr, &pic.sps);
  EXPECT_EQ(r->cuCount, 1);
  EXPECT_EQ(r->chromaCuCount, 2);
  EXPECT_EQ(VVCD_CuIndexAt(r, pic.sps, 40, 40), 0);
  // Position (40, 40) lies in the second chroma block but in the only luma block, so the two maps
  // give different indices.
  EXPECT_EQ(VVCD_ChromaCuIndexAt(r, pic.sps, 40, 40), 1);
  EXPECT_EQ(VVCD_GetBits(r->chromaCuEntries[1], vvcd_chroma::xInCtuC), 16u);
  EXPECT_EQ(VVCD_GetBits(r->chromaCuEntries[1], vvcd_chroma::availLeft), 1u);
}

// x, y, w and h describe the queried block in picture luma samples, wpp turns wavefronts on, and
// the last five flags are the expected answers.
struct AvailCase {
  const char* name;
  int x, y, w, h;
  bool wpp;
  bool left, above, aboveLeft, belowLeft, aboveRight;
};

class CuAvailability : public ::testing::TestWithParam<AvailCase> {};

// 3 x 3 CTUs of 32, one slice: CTUs (0..2, 0) and (0, 1) fully parsed as one
// CU each; CTU (1, 1) is being parsed and holds one CU at (32, 32) 8x8.
TEST_P(CuAvailability, FollowsParseOrderSliceAndCtuRules) {
  const AvailCase c = GetParam();
  CtuTestPicture pic(32, 96, 96);
  pic.sps.sps_entropy_coding_sync_enabled_flag = c.wpp;
  const int done[4][2] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}};
  // Set-up follows raster order so that each CTU sees its earlier neighbours. One CU of the full
  // CTU size fills all 64 cells of the CTU, which marks it as parsed in the index map.
  for (const auto& d : done) {
    VVCD_CtuRecord* r = pic.start(d[0], d[1], 0, 0);
    VVCD_InitCuEntry(32, 32, d[0] * 32, d[1] * 32, 32, VVCD_TREE_SINGLE, 0, 0,
                     r->cuEntries + r->ctuAddr * 64, r->chromaCuEntries + r->ctuAddr * 64, r,
                     nullptr, &pic.sps);
  }
  VVCD_CtuRecord* cur = pic.start(1, 1, 0, 0);
  // Only the four cells of this 8x8 block are filled in the current CTU. The others keep -1, so a
  // below-left or above-right position there counts as not parsed.
  VVCD_InitCuEntry(8, 8, 32, 32, 32, VVCD_TREE_SINGLE, 2, 0, cur->cuEntries + 4 * 64,
                   cur->chromaCuEntries + 4 * 64, cur, nullptr, &pic.sps);
  const VVCD_Availability a = VVCD_BlockAvailability(cur, c.x, c.y, c.w, c.h, false, c.wpp);
  EXPECT_EQ(a.left, c.left);
  EXPECT_EQ(a.above, c.above);
  EXPECT_EQ(a.aboveLeft, c.aboveLeft);
  EXPECT_EQ(a.belowLeft, c.belowLeft);
  EXPECT_EQ(a.aboveRight, c.aboveRight);
}

// TopRightNoWpp looks up to the right at (64, 31), in the parsed CTU (2, 0); BottomEdge looks at
// (31, 64), in a CTU that was never started. The top-right cases expect left to be true though the
// cell at (55, 32) is still -1, so left inside the CTU must not depend on the index map. The case
// names become test names and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CuAvailability,
    ::testing::Values(
        // At the CTU's top-left: the left, above and above-left CTUs are parsed.
        AvailCase{"TopLeft", 32, 32, 8, 8, false, true, true, true, true, true},
        // Wavefronts: the above-right CTU (next column) does not count.
        AvailCase{"TopRightWpp", 56, 32, 8, 8, true, true, true, true, false, false},
        AvailCase{"TopRightNoWpp", 56, 32, 8, 8, false, true, true, true, false, true},
        // Inside the CTU: below-left inside the left CTU row is parsed.
        AvailCase{"BelowLeftInLeftCtu", 32, 40, 8, 8, false, true, true, true, true, false},
        // Bottom edge of the CTU: below-left is never available.
        AvailCase{"BottomEdge", 32, 56, 8, 8, false, true, true, true, false, false},
        // Above-right inside the current CTU not parsed yet.
        AvailCase{"AboveRightUnparsed", 32, 48, 8, 8, false, true, true, true, true, false}),
    [](const ::testing::TestParamInfo<AvailCase>& i) { return std::string(i.param.name); });

}  // namespace
