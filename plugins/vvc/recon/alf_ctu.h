// Adaptive loop filter of one CTU (stage 9 of the CTU job): picture-edge
// padding, a padded copy of the CTU where a slice or tile boundary may not be
// crossed, the chroma filters, CC-ALF, the luma classification and the luma
// filter, with the output of every plane written 4 rows above and 4 columns
// left of the CTU (copied there where a plane's ALF is off for the CTU). 4:2:0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "alf_slice_tables.h"
#include "ctu_records.h"

struct VVCD_ALF_Frame {
  int32_t width, height;  // luma samples
  int32_t ctuSize;
  int32_t widthInCtus, heightInCtus;
  // Planes with at least 4 samples of margin on every side; ALF writes the
  // picture's padding there and its output 4 rows up and 4 columns left.
  void* plane[3];
  ptrdiff_t stride[3];
  uint8_t loopFilterAcrossSlices;
  uint8_t loopFilterAcrossTiles;
  const int32_t* sliceIdx;  // per CTU, raster order
  const int32_t* tileIdx;
  const VVCD_AlfCtuParam* ctuParams;     // per CTU, raster order
  const VVCD_ALF_SliceAlf* const* slice;  // per CTU: its slice's ALF record
};

// Scratch of one worker: padded copies of a CTU and its class maps.
struct VVCD_ALF_WorkArea {
  static constexpr int kLumaStride = 128 + 8;
  static constexpr int kChromaStride = 64 + 8;
  uint16_t luma[kLumaStride * kLumaStride];  // bytes or 16-bit samples
  uint16_t chroma[2][kChromaStride * kChromaStride];
  uint8_t classMap[32 * 32];
  uint8_t transMap[32 * 32];
};

// 0, or -3 (logged) for a null argument or an address outside the picture.
int VVCD_ALF_ProcessCtu(const VVCD_ALF_Context* ctx, const VVCD_ALF_Frame* f,
                        VVCD_ALF_WorkArea* work, int ctuAddr);
