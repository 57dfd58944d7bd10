// Adaptive loop filter of one CTU (stage 9 of the CTU job): picture-edge
// padding, a padded copy of the CTU where a slice or tile boundary may not be
// crossed, the chroma filters, CC-ALF, the luma classification and the luma
// filter, with the output of every plane written 4 rows above and 4 columns
// left of the CTU (copied there where a plane's ALF is off for the CTU). 4:2:0.
// Shared by the VVC decoder's loop filter and the vendor ALF library's
// substitute, which filter the same pictures; it knows nothing of either.
#pragma once

#include <cstddef>
#include <cstdint>

#include "alf_kernels.h"

// ALF parameters of one CTU, as its CTU-level syntax gives them.
struct VVCD_AlfCtuParam {
  uint8_t useApsFlag;      // alf_use_aps_flag
  uint8_t apsIdx;          // alf_luma_prev_filter_idx: position in the slice's luma APS list
  uint8_t fixedFilterIdx;  // alf_luma_fixed_filter_idx
  uint8_t ctbFlag[3];      // alf_ctb_flag for Y, Cb, Cr
  uint8_t altIdx[2];       // alf_ctb_filter_alt_idx for Cb, Cr
  uint8_t ccIdc[2];        // alf_ctb_cc_cb_idc, alf_ctb_cc_cr_idc
  // The APS id at apsIdx in the list of this CTU's own slice, so that slices
  // of one picture with different luma APS lists are filtered correctly.
  uint8_t lumaApsId;
};

// What the ALF stage needs of a slice header. The two per-APS-id arrays are
// written by VVCD_ALF_ReconAPSs.
struct VVCD_ALF_SliceAlf {
  uint8_t lumaEnabled;
  uint8_t cbEnabled;
  uint8_t crEnabled;
  uint8_t ccCbEnabled;
  uint8_t ccCrEnabled;
  uint8_t numLumaAps;
  uint8_t lumaApsId[8];
  uint8_t chromaApsId;
  uint8_t ccCbApsId;
  uint8_t ccCrApsId;
  // Per APS id: 1 when every luma clip index is 0 (the linear kernel serves
  // the set), and the set's accumulation class (see alf_kernels.h).
  uint8_t noClip[8];
  uint8_t coeffRange[8];
};

// Tables indexed by APS id (not by the slice's list position).
struct VVCD_ALF_Tables {
  int16_t chromaCoeff[8][8][7];  // [aps][alternative]: c0..c5, 128
  int16_t chromaClip[8][8][7];   // clip values, then 1 << bitDepth
  int16_t ccAlfCb[8][4][8];      // [aps][filter]: seven coefficients, 0
  int16_t ccAlfCr[8][4][8];
  AlfLumaCoeffSet lumaSets[8];
  AlfLumaClipSet lumaClips[8];
  VVCD_ALF_FixedTables fixed;
};

struct VVCD_ALF_Context {
  VVCD_ALF_Kernels kernels;
  VVCD_ALF_Tables* tables;  // owned by the caller
  int bitDepth;
};

// Fills the kernel table and the fixed sets for the bit depth. 0, or -3 for a
// null argument.
int VVCD_ALF_InitContext(VVCD_ALF_Context* ctx, VVCD_ALF_Tables* tables, int bitDepth);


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

// 0, or -3 for a null argument or an address outside the picture.
int VVCD_ALF_ProcessCtu(const VVCD_ALF_Context* ctx, const VVCD_ALF_Frame* f,
                        VVCD_ALF_WorkArea* work, int ctuAddr);
