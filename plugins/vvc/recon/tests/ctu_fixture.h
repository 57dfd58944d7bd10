// A picture's image cache for tests: the block, its parse state and the
// slice and tile maps of a hand-made slice layout.
#pragma once

#include <cstdlib>
#include <memory>

#include "ctu_parse_state.h"
#include "image_cache.h"
#include "sps.h"

struct CtuTestPicture {
  VVCD_ParseState state{};
  void* block = nullptr;
  size_t size = 0;
  vvc::VvcSps sps;

  CtuTestPicture(int ctuSize, int width, int height) {
    const int w = (width + ctuSize - 1) / ctuSize, h = (height + ctuSize - 1) / ctuSize;
    size = VVCD_ImageCacheSize(ctuSize, w, h, width, height);
    block = std::aligned_alloc(128, size);
    size_t carved = 0;
    assign_img_cache(ctuSize, w, h, width, height, &state, block, &carved);
    VVCD_ResetPictureMaps(&state);
    sps.ctbSizeY = ctuSize;
    sps.ctbLog2SizeY = __builtin_ctz(static_cast<unsigned>(ctuSize));
  }
  ~CtuTestPicture() { std::free(block); }
  CtuTestPicture(const CtuTestPicture&) = delete;
  CtuTestPicture& operator=(const CtuTestPicture&) = delete;

  VVCD_CtuRecord* ctu(int column, int row) {
    return state.ctuRecords + row * state.widthInCtus + column;
  }
  // CTU set-up as the slice parser does it.
  VVCD_CtuRecord* start(int column, int row, int sliceIdx, int tileIdx) {
    VVCD_CtuRecord* r = ctu(column, row);
    const size_t base = static_cast<size_t>(r->ctuAddr) * state.unitsPerCtu;
    const uint32_t units = static_cast<uint32_t>(state.ctuSize / 4);
    VVCD_InitCtuParseState(column, row, column * units, row * units, state.widthInCtus,
                           state.heightInCtus, tileIdx, sliceIdx, r->cuEntries + base,
                           r->chromaCuEntries + base, r, nullptr, &sps, nullptr);
    return r;
  }
};
