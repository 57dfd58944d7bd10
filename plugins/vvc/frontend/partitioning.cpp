// Picture partitioning of a PPS: tile grid, rectangular slice CTU lists and
// subpictures.
#include <algorithm>

#include "log.h"
#include "pps.h"

namespace vvc {

// Drops the tile grid and slice layout but keeps the picture size in CTBs, the CTB size and
// subPics. finalizePPSPartitioning calls it before it lays out an unpartitioned picture.
void VvcPps::resetPartitioning() {
  tileColumnWidth.clear();
  tileRowHeight.clear();
  tileColBd.clear();
  tileRowBd.clear();
  ctuToTileCol.clear();
  ctuToTileRow.clear();
  ctuToSubPicIdx.clear();
  numExpTileColumns = numExpTileRows = 0;
  numTileColumns = numTileRows = 0;
  numSlicesInPic = 0;
  rectSlices.clear();
  sliceMap.clear();
}

// numSlicesInPic must be set first. initRectSliceMap fails when rectSlices has fewer entries than
// that.
void VvcPps::resizeRectSliceInfo() { rectSlices.resize(numSlicesInPic); }

// Turns the explicitly given tile sizes into a full grid, then derives the boundaries and the
// CTU-to-tile maps from it. It needs at least one column width and one row height, and the picture
// size in CTBs. Slice building depends on its results.
int VvcPps::initTiles() {
  if (tileColumnWidth.empty() || tileRowHeight.empty()) return VVC_FAIL(-1);
  // The last given size repeats until the picture is covered, and the final tile takes what is
  // left. A total of 10 with {3, 2} becomes {3, 2, 2, 2, 1}. Sizes that add up to more than the
  // total fail.
  auto complete = [](std::vector<uint32_t>& sizes, uint32_t total, size_t limit) {
    uint32_t remaining = total;
    for (uint32_t s : sizes) {
      if (remaining < s) return false;
      remaining -= s;
    }
    const uint32_t last = sizes.back();
    while (remaining > 0) {
      if (sizes.size() >= limit) return false;
      const uint32_t s = std::min(last, remaining);
      sizes.push_back(s);
      remaining -= s;
    }
    return true;
  };
  if (!complete(tileColumnWidth, picWidthInCtbsY, kMaxTileColumns)) return VVC_FAIL(-1);
  if (!complete(tileRowHeight, picHeightInCtbsY, SIZE_MAX)) return VVC_FAIL(-1);
  numTileColumns = static_cast<uint32_t>(tileColumnWidth.size());
  numTileRows = static_cast<uint32_t>(tileRowHeight.size());
  // Running sums with a leading 0: {3, 2, 2, 2, 1} gives {0, 3, 5, 7, 9, 10}. There is one more
  // entry than tiles, so bd[t + 1] is the exclusive end of tile t.
  auto boundaries = [](const std::vector<uint32_t>& sizes, std::vector<uint32_t>& bd) {
    bd.assign(1, 0);
    for (uint32_t s : sizes) bd.push_back(bd.back() + s);
  };
  boundaries(tileColumnWidth, tileColBd);
  boundaries(tileRowHeight, tileRowBd);
  auto ctuToTile = [](const std::vector<uint32_t>& bd, uint32_t count, std::vector<uint32_t>& map) {
    // The extra entry lets the position just past the picture be looked up as well.
    map.assign(count + 1, 0);
    uint32_t t = 0;
    for (uint32_t x = 0; x <= count; ++x) {
      if (t + 1 < bd.size() && x == bd[t + 1]) ++t;
      map[x] = t;
    }
  };
  ctuToTile(tileColBd, picWidthInCtbsY, ctuToTileCol);
  ctuToTile(tileRowBd, picHeightInCtbsY, ctuToTileRow);
  return 0;
}

// Appends the raster addresses of a rectangle with exclusive stop values; in a picture 10 CTBs
// wide, x 3..5 and y 1..2 add 13 and 14. The range is checked before anything is added. Repeated
// calls append, so the order of calls sets the CTU order within the slice.
int VvcPps::addCtusToSlice(VvcSliceMap& slice, uint32_t startX, uint32_t stopX, uint32_t startY,
                           uint32_t stopY) {
  if (startX >= stopX || startY >= stopY || stopX > picWidthInCtbsY || stopY > picHeightInCtbsY)
    return VVC_FAIL(-1);
  for (uint32_t y = startY; y < stopY; ++y)
    for (uint32_t x = startX; x < stopX; ++x) {
      slice.ctuAddrInSlice.push_back(y * picWidthInCtbsY + x);
      ++slice.numCtuInSlice;
    }
  return 0;
}

int VvcPps::addTileToSlice(VvcSliceMap& slice, uint32_t tileX, uint32_t tileY) {
  // Checked first because the boundary lookups below also read the entry after the tile's own.
  if (tileX >= numTileColumns || tileY >= numTileRows) return logFailure("addCtusToSlice", __LINE__, -1);
  return addCtusToSlice(slice, tileColBd[tileX], tileColBd[tileX + 1], tileRowBd[tileY],
                        tileRowBd[tileY + 1]);
}

// Fills sliceMap with the CTUs of each slice, taken either from rectSlices or, with one slice per
// subpicture, from the SPS layout. initTiles must have run. A null sps is accepted only in the
// first case, and ctuToSubPicIdx is then left as it was.
int VvcPps::initRectSliceMap(const VvcSps* sps) {
  if (sps != nullptr) {
    ctuToSubPicIdx.assign(static_cast<size_t>(picWidthInCtbsY) * picHeightInCtbsY, 0);
    if (sps->numSubPics >= 2) {
      for (uint32_t i = 0; i < sps->numSubPics; ++i) {
        const uint32_t x0 = sps->subPicCtuTopLeftX[i], y0 = sps->subPicCtuTopLeftY[i];
        const uint32_t x1 = std::min(x0 + sps->subPicWidth[i], picWidthInCtbsY);
        const uint32_t y1 = std::min(y0 + sps->subPicHeight[i], picHeightInCtbsY);
        for (uint32_t y = y0; y < y1; ++y)
          for (uint32_t x = x0; x < x1; ++x) ctuToSubPicIdx[y * picWidthInCtbsY + x] = i;
      }
    }
  }
  const uint32_t cols = numTileColumns;
  if (cols == 0 || numTileRows == 0) return VVC_FAIL(-1);
  if (!pps_single_slice_per_subpic_flag) {
    if (rectSlices.size() < numSlicesInPic) return VVC_FAIL(-1);
    sliceMap.assign(numSlicesInPic, VvcSliceMap());
    // The body also advances i when one tile holds several slices, so one pass may fill several
    // entries.
    for (uint32_t i = 0; i < numSlicesInPic; ++i) {
      sliceMap[i].sliceId = i;
      VvcRectSliceInfo& desc = rectSlices[i];
      // Tile indices count row by row: with 4 columns, index 6 is column 2, row 1.
      const uint32_t tx = desc.tileIdx % cols;
      const uint32_t ty = desc.tileIdx / cols;
      if (ty >= numTileRows) return VVC_FAIL(-1);
      // The last slice has its size derived, not taken from the descriptor: it reaches to the
      // bottom right tile of the picture.
      if (i == numSlicesInPic - 1) {
        desc.sliceWidthInTiles = cols - tx;
        desc.sliceHeightInTiles = numTileRows - ty;
        desc.numSlicesInTile = 1;
      }
      if (desc.sliceWidthInTiles <= 1 && desc.sliceHeightInTiles <= 1) {
        // The count sits in the descriptor of the first slice in the tile. All slices but the last
        // use their own height, and the last gets the remaining rows. For a tile of 8 rows with 3
        // slices and heights 3 and 2, the slices cover rows 0-2, 3-4 and 5-7.
        const uint32_t n = std::max<uint32_t>(desc.numSlicesInTile, 1);
        const uint32_t tileBottom = tileRowBd[ty + 1];
        uint32_t y = tileRowBd[ty];
        for (uint32_t k = 0; k + 1 < n; ++k) {
          // Read through i, not desc, because desc stays on the tile's first slice while i moves
          // on.
          const uint32_t h = rectSlices[i].sliceHeightInCtu;
          if (h == 0 || y + h > tileBottom) return VVC_FAIL(-1);
          if (addCtusToSlice(sliceMap[i], tileColBd[tx], tileColBd[tx + 1], y, y + h) != 0)
            return VVC_FAIL(-1);
          y += h;
          if (++i >= numSlicesInPic) return VVC_FAIL(-1);
          sliceMap[i] = VvcSliceMap();
          sliceMap[i].sliceId = i;
        }
        // At least one CTU row must be left for the tile's last slice.
        if (y >= tileBottom) return VVC_FAIL(-1);
        if (addCtusToSlice(sliceMap[i], tileColBd[tx], tileColBd[tx + 1], y, tileBottom) != 0)
          return VVC_FAIL(-1);
        // Stores the derived height, so this descriptor also describes its slice fully.
        rectSlices[i].sliceHeightInCtu = tileBottom - y;
      } else {
        for (uint32_t dy = 0; dy < desc.sliceHeightInTiles; ++dy)
          for (uint32_t dx = 0; dx < desc.sliceWidthInTiles; ++dx)
            if (addTileToSlice(sliceMap[i], tx + dx, ty + dy) != 0) return VVC_FAIL(-1);
      }
    }
    return 0;
  }

  if (sps == nullptr) return VVC_FAIL(-1);
  // The slice count now follows the number of subpictures and replaces any earlier value.
  numSlicesInPic = sps->numSubPics;
  sliceMap.assign(numSlicesInPic, VvcSliceMap());
  if (sps->numSubPics < 2) {
    if (sliceMap.empty()) return VVC_FAIL(-1);
    // CTUs are appended tile by tile, so with several tile columns the list is not in picture
    // raster order.
    for (uint32_t ty = 0; ty < numTileRows; ++ty)
      for (uint32_t tx = 0; tx < cols; ++tx)
        if (addTileToSlice(sliceMap[0], tx, ty) != 0) return VVC_FAIL(-1);
    return 0;
  }
  for (uint32_t i = 0; i < sps->numSubPics; ++i) {
    const uint32_t x0 = sps->subPicCtuTopLeftX[i], y0 = sps->subPicCtuTopLeftY[i];
    const uint32_t w = sps->subPicWidth[i], h = sps->subPicHeight[i];
    if (w == 0 || h == 0 || x0 + w > picWidthInCtbsY || y0 + h > picHeightInCtbsY)
      return VVC_FAIL(-1);
    // The -1 makes these the last column and row inside the subpicture, so the tile loops below
    // include them.
    const uint32_t firstCol = ctuToTileCol[x0], lastCol = ctuToTileCol[x0 + w - 1];
    const uint32_t firstRow = ctuToTileRow[y0], lastRow = ctuToTileRow[y0 + h - 1];
    // A subpicture lower than its single tile row covers only part of a tile, so its CTUs are
    // added directly. Otherwise whole tiles are added.
    const bool partialTile = firstRow == lastRow && h < tileRowHeight[firstRow];
    if (partialTile) {
      if (addCtusToSlice(sliceMap[i], x0, x0 + w, y0, y0 + h) != 0) return VVC_FAIL(-1);
    } else {
      for (uint32_t ty = firstRow; ty <= lastRow; ++ty)
        for (uint32_t tx = firstCol; tx <= lastCol; ++tx)
          if (addTileToSlice(sliceMap[i], tx, ty) != 0) return VVC_FAIL(-1);
    }
  }
  return 0;
}

// Derives position, ID, luma bounds and CTU list of each subpicture. It reads numSlicesInPic and
// sliceMap, so for rectangular slices initRectSliceMap must come first.
int VvcPps::initSubPic(const VvcSps& sps) {
  if (pps_subpic_id_mapping_present_flag) {
    if (numSubPics != sps.numSubPics) return VVC_FAIL(-1);
  } else {
    if (sps.numSubPics >= 65536) {
      logFailure("setNumSubPics", __LINE__, -1);
      return VVC_FAIL(-1);
    }
    numSubPics = sps.numSubPics;
    subPicId.resize(numSubPics);
  }
  subPics.assign(numSubPics, VvcSubPic());
  // Fills in sizes that are still unset, rounding up: a height of 1080 with 128x128 CTBs gives 9
  // rows.
  if (ctbSizeY == 0 || picWidthInCtbsY == 0 || picHeightInCtbsY == 0) {
    ctbSizeY = sps.ctbSizeY;
    picWidthInCtbsY = (pps_pic_width_in_luma_samples + ctbSizeY - 1) / ctbSizeY;
    picHeightInCtbsY = (pps_pic_height_in_luma_samples + ctbSizeY - 1) / ctbSizeY;
  }
  const uint32_t ctb = static_cast<uint32_t>(ctbSizeY);
  for (uint32_t i = 0; i < numSubPics; ++i) {
    VvcSubPic& sp = subPics[i];
    sp.subPicIdx = i;
    // The ID equals the index unless the SPS signals explicit IDs; then the PPS mapping, if
    // present, wins over the one in the SPS.
    sp.subPicId = i;
    if (sps.sps_subpic_id_mapping_explicitly_signalled_flag)
      sp.subPicId = pps_subpic_id_mapping_present_flag ? subPicId[i] : sps.subPicId[i];
    sp.ctuTopLeftX = sps.subPicCtuTopLeftX[i];
    sp.ctuTopLeftY = sps.subPicCtuTopLeftY[i];
    sp.widthInCtus = std::min(sps.subPicWidth[i], picWidthInCtbsY);
    sp.heightInCtus = std::min(sps.subPicHeight[i], picHeightInCtbsY);
    if (sp.widthInCtus == 0 || sp.heightInCtus == 0) return VVC_FAIL(-1);
    sp.firstCtuAddr = sp.ctuTopLeftX + sp.ctuTopLeftY * picWidthInCtbsY;
    // Address of the bottom right CTU. In a picture 10 CTBs wide, a 3x2 subpicture at (2, 1) runs
    // from 12 to 24.
    sp.lastCtuAddr = sp.ctuTopLeftX + (sp.ctuTopLeftY + sp.heightInCtus - 1) * picWidthInCtbsY +
                     sp.widthInCtus - 1;
    sp.left = sp.ctuTopLeftX * ctb;
    // Inclusive bounds, clipped because the last CTU may extend past the picture: 9 rows of 128
    // end at 1151, but a height of 1080 gives 1079.
    sp.right = std::min((sp.ctuTopLeftX + sp.widthInCtus) * ctb - 1, pps_pic_width_in_luma_samples - 1);
    sp.widthInLuma = sp.right - sp.left + 1;
    sp.top = sp.ctuTopLeftY * ctb;
    sp.bottom = std::min((sp.ctuTopLeftY + sp.heightInCtus) * ctb - 1, pps_pic_height_in_luma_samples - 1);
    sp.heightInLuma = sp.bottom - sp.top + 1;
    sp.ctuAddrs.clear();
    // A single slice covers the whole picture, so the list is simply every address in raster order
    // and sliceMap is not consulted.
    if (numSlicesInPic == 1) {
      if (numSubPics != 1) return VVC_FAIL(-1);
      if (picWidthInCtbsY == 0 || picHeightInCtbsY == 0) {
        logFailure("addAllCtusInPicToSubPic", __LINE__, -1);
        return VVC_FAIL(-1);
      }
      sp.ctuAddrs.resize(static_cast<size_t>(picWidthInCtbsY) * picHeightInCtbsY);
      for (size_t a = 0; a < sp.ctuAddrs.size(); ++a) sp.ctuAddrs[a] = static_cast<int32_t>(a);
      sp.numSlicesInSubPic = 1;
    } else if (numSlicesInPic > 1) {
      bool inside = false, left = false;
      for (const VvcSliceMap& slice : sliceMap) {
        if (slice.ctuAddrInSlice.empty()) continue;
        // The first CTU alone decides which subpicture a slice belongs to; all its CTUs then
        // follow it.
        const uint32_t x = slice.ctuAddrInSlice[0] % picWidthInCtbsY;
        const uint32_t y = slice.ctuAddrInSlice[0] / picWidthInCtbsY;
        const bool in = x >= sp.ctuTopLeftX && x < sp.ctuTopLeftX + sp.widthInCtus &&
                        y >= sp.ctuTopLeftY && y < sp.ctuTopLeftY + sp.heightInCtus;
        if (in) {
          if (left) return VVC_FAIL(-1);  // the slices of a subpicture are consecutive
          inside = true;
          for (uint32_t a : slice.ctuAddrInSlice) sp.ctuAddrs.push_back(static_cast<int32_t>(a));
          ++sp.numSlicesInSubPic;
        } else if (inside) {
          left = true;
        }
      }
    }
    sp.treatedAsPic = sps.subPicTreatedAsPic[i];
    sp.loopFilterAcross = sps.loopFilterAcrossSubPic[i];
  }
  return 0;
}

// Completes the PPS once its SPS is known. An unpartitioned picture gets one tile and one slice
// built from the SPS; a partitioned one must already use the CTB size of the SPS.
int VvcPps::finalizePPSPartitioning(const VvcSps& sps) {
  if (pps_no_pic_partition_flag) {
    resetPartitioning();
    int log2 = 0;
    while ((1 << log2) < sps.ctbSizeY) ++log2;
    ctbLog2SizeY = log2;
    ctbSizeY = 1 << log2;
    picWidthInCtbsY = (pps_pic_width_in_luma_samples + ctbSizeY - 1) / ctbSizeY;
    picHeightInCtbsY = (pps_pic_height_in_luma_samples + ctbSizeY - 1) / ctbSizeY;
    numExpTileColumns = numExpTileRows = 1;
    tileColumnWidth = {picWidthInCtbsY};
    tileRowHeight = {picHeightInCtbsY};
    if (initTiles() != 0) return VVC_FAIL(-1);
    pps_rect_slice_flag = true;
    numSlicesInPic = 1;
    rectSlices.assign(1, VvcRectSliceInfo());
    pps_tile_idx_delta_present_flag = false;
    if (initRectSliceMap(&sps) != 0) return VVC_FAIL(-1);
    // Several subpictures would need several slices, which an unpartitioned picture does not have.
    if (numSubPics >= 2) return VVC_FAIL(-1);
    if (initSubPic(sps) != 0) return VVC_FAIL(-1);
    return 0;
  }
  if (ctbSizeY != sps.ctbSizeY) return VVC_FAIL(-1);
  if (pps_rect_slice_flag) initRectSliceMap(&sps);
  if (initSubPic(sps) != 0) return VVC_FAIL(-1);
  return 0;
}

// The first match wins. An unknown ID gives 0, which callers cannot tell from the first
// subpicture.
uint32_t VvcPps::getSubPicIdxFromId(uint32_t id) const {
  for (const VvcSubPic& sp : subPics)
    if (sp.subPicId == id) return sp.subPicIdx;
  return 0;
}

}  // namespace vvc
