// The ALF module context of the block decoder and the per-slice conversion of
// the ALF APSs a slice refers to into the tables the ALF kernels read.
#pragma once

#include <cstdint>

#include "alf_kernels.h"
#include "aps_payload.h"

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

// Fills the kernel table and the fixed sets for the bit depth. 0, or -3
// (logged) for a null argument.
int VVCD_ALF_InitContext(VVCD_ALF_Context* ctx, VVCD_ALF_Tables* tables, int bitDepth);

// Module block of the block decoder: the bytes of the context with its
// tables (the same for every geometry). 0, or -3 (logged) when the width is
// 7 or less or the size pointer null.
int VVCD_ALF_BufferSize(int width, int height, int bitDepth, int log2CtuSize, uint32_t* size);
// Carves the context and its tables from `block` (128-byte aligned,
// VVCD_ALF_BufferSize bytes), initialises them as VVCD_ALF_InitContext and
// stores the context's address in *out. Only the bit depth, the block and
// out are used. 0, or -3 (logged) for a null block or out pointer.
int VVCD_ALF_Init(int setUpA, int setUpB, int width, int height, int bitDepth, int log2CtuSize,
                  int threads, void* block, VVCD_ALF_Context** out);

// Converts the luma, chroma and CC-ALF APSs the slice refers to (alfAps by APS
// id; null where the slice refers to none) and writes the slice's per-APS
// no-clipping flags and accumulation classes. 0, or -3 (logged) for a null
// context or slice record, or an APS the slice names but that is missing.
int VVCD_ALF_ReconAPSs(VVCD_ALF_Context* ctx, VVCD_ALF_SliceAlf* slice,
                       const VVCD_ApsRecord* const alfAps[8]);
