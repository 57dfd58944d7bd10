// The fill of the two records that carry one picture's adaptive loop filter
// to the vendor ALF library (voreDoProcess). The records' layouts are the
// library's (alf_vore/vore_alf_records.h); the luma sets they point at are
// the ALF context's tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "alf_slice_tables.h"
#include "alf_vore/vore_alf_records.h"
#include "ctu_records.h"

// What the fill reads of a picture: its planes after SAO, its geometry, the
// ALF syntax of its CTUs, its (one) slice's ALF record and the ALF context's
// tables (converted from the slice's APSs).
struct HwAlfPicture {
  void* plane[3];
  int stride[3];  // samples
  int width, height;
  int ctuSize;
  int bitDepth;
  int poc;
  const VVCD_AlfCtuParam* ctuParams;  // raster order
  const VVCD_ALF_SliceAlf* slice;
  const VVCD_ALF_Tables* tables;
};

// Zeroes bytes 0..6, 8 and 9 of every CTU entry.
void clearHwAlfRequest(HwAlfRequest* request);

// Fills both records for `ctuCount` CTUs from (firstCol, firstRow) on, in
// raster order (the decoder passes 0, 0 and all CTUs of the picture). Always 0.
int fillHwAlfRequest(const HwAlfPicture& picture, int firstCol, int firstRow, int ctuCount,
                     HwAlfRequest* request, HwAlfTable* table);
