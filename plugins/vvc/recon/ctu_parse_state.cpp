/*
 * Prepares the parse state of a CTU, then claims and fills the entry of each coding unit set up in
 * it. VVCD_InitCtuParseState has to run first: it zeroes the counters that number the entries and
 * records the CTU's slice and tile, which later neighbour tests compare. VVCD_InitCuEntry then
 * asks VVCD_BlockAvailability about the neighbours and writes the CU's index into the 4x4 unit
 * maps. Those maps are also what later availability queries read to tell parsed units from
 * unparsed ones, so CUs must be set up in parse order.
 */
#include "ctu_parse_state.h"

#include "decoder_ctx.h"
#include "slice.h"
#include "sps.h"

namespace {

// Clears the availability bits of a CU word (54..60) and a chroma word (26..32).
constexpr uint64_t kCuAvailMask = uint64_t{0x7F} << 54;
constexpr uint64_t kChromaAvailMask = uint64_t{0x7F} << 26;

inline int ctuAddrAt(const VVCD_ParseState* ps, int x, int y) {
  return (y >> ps->ctuLog2Size) * ps->widthInCtus + (x >> ps->ctuLog2Size);
}

// The CTU holding (x, y) lies in the same slice and tile as the CTU `cur`.
inline bool sameSliceAndTile(const VVCD_CtuRecord* ctu, int x, int y) {
  // (x, y) must lie inside the picture, because the address is not range-checked before it indexes
  // the maps. Callers test x > 0 or y > 0, or compare with the picture size, first.
  const int addr = ctuAddrAt(ctu->parseState, x, y);
  const uint32_t cur = ctu->ctuAddr;
  return ctu->sliceIdxMap[addr] == ctu->sliceIdxMap[cur] &&
         ctu->tileIdxMap[addr] == ctu->tileIdxMap[cur];
}

}  // namespace

int VVCD_InitCtuParseState(int ctuColumn, int ctuRow, uint32_t ctuX4, uint32_t ctuY4,
                           int widthInCtus, int heightInCtus, int tileIdx, int sliceIdx,
                           VVCD_CuEntry* firstCuEntry, VVCD_ChromaCuEntry* firstChromaCuEntry,
                           VVCD_CtuRecord* ctuRecord, const vvc::VvcSlice* sliceHeader,
                           const vvc::VvcSps* sps, VVCD_DECODER_Ctx* decoderCtx) {
  VVCD_CtuRecord& r = *ctuRecord;
  // Without a decoder context the record must already hold a parse state, since it is dereferenced
  // right below.
  if (decoderCtx != nullptr && decoderCtx->parseState != nullptr)
    r.parseState = decoderCtx->parseState;
  VVCD_ParseState& ps = *r.parseState;

  // 1. Counters, position, quantization-group state, SAO switches.
  r.lumaTuCount = r.chromaTuCount = r.cuCount = r.chromaCuCount = 0;
  r.ctuX4 = ctuX4;
  r.ctuY4 = ctuY4;
  r.picture = ps.picture;
  const int addr = ctuColumn + widthInCtus * ctuRow;
  r.ctuAddr = static_cast<uint32_t>(addr);
  r.cuQpDeltaCoded = r.chromaQpOffsetCoded = 0;
  r.qgStartPending = 0;
  ps.cuQpOffsetCb = ps.cuQpOffsetCr = ps.cuQpOffsetCbCr = 0;
  if (sliceHeader != nullptr) {
    r.saoLumaEnabled = sliceHeader->saoLumaUsed;
    r.saoChromaEnabled = sliceHeader->saoChromaUsed;
  }
  // These start at "none" explicitly because zero is itself a split code (horizontal ternary).
  r.split64 = r.split64x32 = r.split64Luma = VVCD_SPLIT_NONE;

  // 2. Slice and tile of this CTU.
  r.sliceIdxMap[addr] = sliceIdx;
  // Both map entries must be stored before any CU of this CTU is set up: sameSliceAndTile compares
  // a neighbour's entries with the ones stored here.
  r.tileIdxMap[addr] = tileIdx;

  // 3, 4. Neighbouring CTUs in the same slice and tile.
  auto same = [&](int other) {
    // No bounds check on the address; the column and row tests below come first in each condition
    // and short-circuit at the picture edges.
    return r.sliceIdxMap[other] == sliceIdx && r.tileIdxMap[other] == tileIdx;
  };
  const bool wpp = sps != nullptr && sps->sps_entropy_coding_sync_enabled_flag;
  r.leftCtuAvail = ctuColumn > 0 && same(addr - 1);
  r.aboveCtuAvail = ctuRow > 0 && same(addr - widthInCtus);
  r.aboveLeftCtuAvail = ctuRow > 0 && ctuColumn > 0 && same(addr - widthInCtus - 1);
  // With entropy coding sync the above-right CTU counts as unavailable, matching the narrower
  // column reach in VVCD_BlockAvailability.
  r.aboveRightCtuAvail =
      ctuRow > 0 && ctuColumn < widthInCtus - 1 && same(addr - widthInCtus + 1) && !wpp;
  if (firstCuEntry != nullptr) {
    uint64_t& f = firstCuEntry->flagBits;
    // Below-left is cleared with the other six bits and stays 0, as that CTU comes later in raster
    // order. VVCD_InitCuEntry replaces the whole word when it is given this entry.
    f &= ~kCuAvailMask;
    VVCD_SetBits(f, vvcd_flag::availLeft, r.leftCtuAvail);
    VVCD_SetBits(f, vvcd_flag::availLeft2, r.leftCtuAvail);
    VVCD_SetBits(f, vvcd_flag::availAbove, r.aboveCtuAvail);
    VVCD_SetBits(f, vvcd_flag::availAbove2, r.aboveCtuAvail);
    VVCD_SetBits(f, vvcd_flag::availAboveLeft, r.aboveLeftCtuAvail);
    VVCD_SetBits(f, vvcd_flag::availAboveRight, r.aboveRightCtuAvail);
  }
  if (firstChromaCuEntry != nullptr) {
    uint64_t& c = *firstChromaCuEntry;
    c &= ~kChromaAvailMask;
    VVCD_SetBits(c, vvcd_chroma::availLeft, r.leftCtuAvail);
    VVCD_SetBits(c, vvcd_chroma::availLeft2, r.leftCtuAvail);
    VVCD_SetBits(c, vvcd_chroma::availAbove, r.aboveCtuAvail);
    VVCD_SetBits(c, vvcd_chroma::availAbove2, r.aboveCtuAvail);
    VVCD_SetBits(c, vvcd_chroma::availAboveLeft, r.aboveLeftCtuAvail);
    VVCD_SetBits(c, vvcd_chroma::availAboveRight, r.aboveRightCtuAvail);
  }

  // 5. Picture edges.
  auto edge = [](int pos, int count) -> int8_t {
    // A single column or row is reported as 0, neither first nor last. With 5 columns the results
    // are -1, 0, 0, 0, 1.
    if (count == 1) return 0;
    if (pos == 0) return -1;
    return pos == count - 1 ? 1 : 0;
  };
  r.ctuColumnEdge = edge(ctuColumn, widthInCtus);
  r.ctuRowEdge = edge(ctuRow, heightInCtus);

  // 6. QP lines and coefficient offsets.
  for (int i = 0; i < 32; ++i) ps.qpAbove[i] = ps.qpLeft[i] = static_cast<int8_t>(ps.qpPrev);
  // The offsets restart at 0 because the coefficient buffers belong to one CTU.
  ps.codedAreaY = ps.codedAreaCb = ps.codedAreaCr = 0;
  return 0;
}

VVCD_Availability VVCD_BlockAvailability(const VVCD_CtuRecord* ctu, int x, int y, int width,
                                         int height, bool chromaTree, bool entropyCodingSync) {
  const VVCD_ParseState* ps = ctu->parseState;
  // The mask works only for a power-of-two CTU size that agrees with ctuLog2Size.
  const int mask = ps->ctuSize - 1;
  const int log2 = ps->ctuLog2Size;
  // Each tree has its own map: a luma-tree CU fills only cuIndexMap, so a unit can be set there
  // and still be -1 for the chroma tree.
  const int32_t* map = chromaTree ? ctu->chromaCuIndexMap : ctu->cuIndexMap;
  VVCD_Availability a{};

  // A non-zero offset inside the CTU means the left neighbour is in this same CTU, so no slice or
  // tile test is needed.
  a.left = x > 0 && ((x & mask) != 0 || sameSliceAndTile(ctu, x - 1, y));
  a.above = y > 0 && ((y & mask) != 0 || sameSliceAndTile(ctu, x, y - 1));
  // Both offsets must be non-zero for the corner to fall in this CTU. With 128-sample CTUs, a
  // block at (128, 64) has its corner at (127, 63), in the left CTU.
  a.aboveLeft = x > 0 && y > 0 &&
                (((x & mask) != 0 && (y & mask) != 0) || sameSliceAndTile(ctu, x - 1, y - 1));

  const int ctuTop = y & ~mask;
  const int yb = y + height;
  // The row just below the block must stay in the current CTU row, as the next one is not parsed
  // yet. With 128-sample CTUs, y = 64 and height 64 give yb = 128, which is rejected; y = 32 and
  // height 32 give 64, and the map decides.
  if (x > 0 && yb != ctuTop + ps->ctuSize && yb < ps->pictureHeight &&
      (yb >> log2) <= (y >> log2)) {
    const int32_t unit = VVCD_UnitIndexAt(ps, x - 1, yb);
    a.belowLeft = unit >= 0 && map[unit] != -1 && sameSliceAndTile(ctu, x - 1, yb);
  }

  const int xr = x + width;
  if (y > 0 && xr < ps->pictureWidth) {
    const int curColumn = x >> log2;
    const int nbColumn = xr >> log2;
    const bool rowAbove = ((y - 1) >> log2) < (y >> log2);
    // The reach is one CTU to the right, or none with entropy coding sync. For 128-sample CTUs, x
    // = 64 and width 64 give xr = 128, one column on: allowed without sync, rejected with it.
    const bool tooFar = nbColumn - curColumn > 1 - (entropyCodingSync ? 1 : 0);
    // A position in the next CTU column is usable only from the CTU row above; in the same row
    // that CTU is still to be parsed.
    if (!tooFar && !(nbColumn > curColumn && !rowAbove)) {
      const int32_t unit = VVCD_UnitIndexAt(ps, xr, y - 1);
      a.aboveRight = unit >= 0 && map[unit] != -1 && sameSliceAndTile(ctu, xr, y - 1);
    }
  }
  return a;
}

void VVCD_InitCuEntry(int width, int height, int x, int y, int ctuSize, int treeType, int qtDepth,
                      int mttDepth, VVCD_CuEntry* cuEntry, VVCD_ChromaCuEntry* chromaCuEntry,
                      VVCD_CtuRecord* ctuRecord, const vvc::VvcPps* /*pps*/,
                      const vvc::VvcSps* sps) {
  VVCD_CtuRecord& r = *ctuRecord;
  const VVCD_ParseState* ps = r.parseState;
  const bool wpp = sps != nullptr && sps->sps_entropy_coding_sync_enabled_flag;
  const VVCD_Availability a =
      VVCD_BlockAvailability(&r, x, y, width, height, treeType == VVCD_TREE_CHROMA, wpp);

  // Index maps: every 4x4 unit of the CU points at its entry.
  const int mask = ctuSize - 1;
  const int units = ps->unitsPerCtu;
  const int ctuAddr = (y >> ps->ctuLog2Size) * ps->widthInCtus + (x >> ps->ctuLog2Size);
  const int unitsPerRow = ctuSize >> 2;
  const int x4 = (x & mask) >> 2, y4 = (y & mask) >> 2;
  const int w4 = width >> 2, h4 = height >> 2;
  auto fill = [&](int32_t* map, int32_t value) {
    // The block must not cross its CTU, since rows are not clipped. With 128-sample CTUs, (144, 8)
    // lies in CTU 1 at x4 = 4, y4 = 2, so filling starts at 1024 + 2 * 32 + 4 = 1092.
    int32_t* row = map + static_cast<size_t>(ctuAddr) * units + y4 * unitsPerRow + x4;
    for (int j = 0; j < h4; ++j, row += unitsPerRow)
      for (int i = 0; i < w4; ++i) row[i] = value;
  };
  const int depth = qtDepth + mttDepth;

  if (treeType != VVCD_TREE_CHROMA) {
    // The stored index is the CTU's base plus the count before the increment, so cuEntry must be
    // that same slot of cuEntries or lookups such as VVCD_CuAt will find another entry. One slot
    // per 4x4 unit is enough, as a CU covers at least one unit.
    fill(r.cuIndexMap, ctuAddr * units + r.cuCount);
    ++r.cuCount;
    VVCD_CuEntry& cu = *cuEntry;
    cu.mvdL0[0] = cu.mvdL0[1] = cu.mvdL1[0] = cu.mvdL1[1] = 0;
    cu.posX4 = static_cast<uint16_t>(x >> 2);
    cu.posY4 = static_cast<uint16_t>(y >> 2);
    cu.gpmPartitionIdx = 0;
    cu.refIdxL0 = cu.refIdxL1 = -1;
    cu.qpY = static_cast<int8_t>(ps->qpPrev);
    // Both words are built from zero and stored whole, so nothing left in a reused slot survives.
    uint64_t m = 0, f = 0;
    VVCD_SetBits(m, vvcd_mode::width4, static_cast<uint64_t>(w4));
    VVCD_SetBits(m, vvcd_mode::height4, static_cast<uint64_t>(h4));
    VVCD_SetBits(m, vvcd_mode::xInCtu4, static_cast<uint64_t>(x4));
    VVCD_SetBits(m, vvcd_mode::yInCtu4, static_cast<uint64_t>(y4));
    VVCD_SetBits(m, vvcd_mode::qtDepth, static_cast<uint64_t>(qtDepth));
    // Equal weighting is index 2; leaving the field at 0 would select the weight -2.
    VVCD_SetBits(m, vvcd_mode::bcwIdx, 2);
    VVCD_SetBits(m, vvcd_mode::numIntraParts, 1);
    VVCD_SetBits(f, vvcd_flag::depth, static_cast<uint64_t>(depth));
    VVCD_SetBits(f, vvcd_flag::availLeft, a.left);
    VVCD_SetBits(f, vvcd_flag::availLeft2, a.left);
    VVCD_SetBits(f, vvcd_flag::availAbove, a.above);
    VVCD_SetBits(f, vvcd_flag::availAbove2, a.above);
    VVCD_SetBits(f, vvcd_flag::availAboveLeft, a.aboveLeft);
    VVCD_SetBits(f, vvcd_flag::availBelowLeft, a.belowLeft);
    VVCD_SetBits(f, vvcd_flag::availAboveRight, a.aboveRight);
    cu.modeBits = m;
    cu.flagBits = f;
  }
  if (treeType != VVCD_TREE_LUMA) {
    // The chroma map is also addressed in luma 4x4 units, so the same fill applies, but chroma CUs
    // are numbered by their own counter.
    fill(r.chromaCuIndexMap, ctuAddr * units + r.chromaCuCount);
    ++r.chromaCuCount;
    uint64_t c = 0;
    // Positions and sizes are halved on both axes, as in 4:2:0. A 128-sample width becomes 64,
    // which is why the size fields have 7 bits while the positions, at most 63, need 6.
    VVCD_SetBits(c, vvcd_chroma::xInCtuC, static_cast<uint64_t>((x & mask) >> 1));
    VVCD_SetBits(c, vvcd_chroma::yInCtuC, static_cast<uint64_t>((y & mask) >> 1));
    VVCD_SetBits(c, vvcd_chroma::widthC, static_cast<uint64_t>(width >> 1));
    VVCD_SetBits(c, vvcd_chroma::heightC, static_cast<uint64_t>(height >> 1));
    VVCD_SetBits(c, vvcd_chroma::qtDepth, static_cast<uint64_t>(qtDepth));
    VVCD_SetBits(c, vvcd_chroma::depth, static_cast<uint64_t>(depth));
    VVCD_SetBits(c, vvcd_chroma::availLeft, a.left);
    VVCD_SetBits(c, vvcd_chroma::availLeft2, a.left);
    VVCD_SetBits(c, vvcd_chroma::availAbove, a.above);
    VVCD_SetBits(c, vvcd_chroma::availAbove2, a.above);
    VVCD_SetBits(c, vvcd_chroma::availAboveLeft, a.aboveLeft);
    VVCD_SetBits(c, vvcd_chroma::availBelowLeft, a.belowLeft);
    VVCD_SetBits(c, vvcd_chroma::availAboveRight, a.aboveRight);
    *chromaCuEntry = c;
  }
}
