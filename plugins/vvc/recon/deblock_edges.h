// Deblocking edge derivation (stage 1 of the CTU job): from a CTU's luma and
// chroma transform blocks, the boundary strengths, transform-edge flags and
// maximum filter lengths of every edge segment, written into per-CTU edge
// records. A CTU writes its own record and the first column / first row of its
// right and lower neighbours' records, so that each CTU's filter stages find
// all edges of their windows in records without looking at other CTUs' blocks.
// 4:2:0, CTUs of up to 128 luma samples.
#pragma once

#include <cstdint>

#include "ctu_records.h"
#include "lpf_kernels.h"

// Positions count 4 luma samples; chroma positions 2 chroma samples along an
// edge and 8 across. Strength words: 2 bits per position (bit 1 intra, bit 0
// coefficients; 3 acts as 2); the first word of a column or row holds positions
// 0 .. ctu/8 - 1, the second the rest, right-aligned: the last position of a
// half in bits 1-0. Lengths: 1, 2, 3, 5 or 7 (luma), 1 or 3 (chroma); 0 where
// no edge was seen.
struct VVCD_LPF_CtuEdgeInfo {
  uint32_t lumaVerBs[32][2];  // [4-column][half]
  uint32_t cbVerBs[8][2];     // [8-chroma-column][half]
  uint32_t crVerBs[8][2];
  uint32_t lumaHorBs[32][2];  // [4-row][half]
  uint32_t cbHorBs[8][2];     // [8-chroma-row][half]
  uint32_t crHorBs[8][2];
  uint32_t lumaHorTrEdge[32];  // per 4-row: bit 31 - c for 4-column c
  uint32_t lumaVerTrEdge[32];  // per 4-column: bit 31 - r for 4-row r
  uint8_t lumaVerP[32][32];    // [4-row][4-column]
  uint8_t chromaVerP[32][8];   // [2-chroma-row][8-chroma-column]
  uint8_t lumaVerQ[32][32];
  uint8_t chromaVerQ[32][8];
  uint8_t lumaHorP[32][32];    // [4-row][4-column]
  uint8_t chromaHorP[8][32];   // [8-chroma-row][2-chroma-column]
  uint8_t lumaHorQ[32][32];
  uint8_t chromaHorQ[8][32];
};
static_assert(sizeof(VVCD_LPF_CtuEdgeInfo) == 6144, "edge record layout");

// The picture's CTU grid and its edge records: one per CTU in raster order,
// plus a zero record (the neighbour above the top row and left of the left
// column) and a scratch record (writes beyond the last column or row).
struct VVCD_LPF_EdgeFrame {
  int32_t width, height;  // luma samples
  int32_t ctuSize;        // 32, 64 or 128
  int32_t widthInCtus, heightInCtus;
  uint8_t loopFilterAcrossSlices;
  uint8_t loopFilterAcrossTiles;
  const int32_t* sliceIdx;  // per CTU, raster order
  const int32_t* tileIdx;
  VVCD_LPF_CtuEdgeInfo* records;  // widthInCtus * heightInCtus, cleared per picture
  VVCD_LPF_CtuEdgeInfo* zero;     // cleared, never written
  VVCD_LPF_CtuEdgeInfo* scratch;  // written, never read
};

// Strength (0..3) of a position in a strength word pair.
inline int VVCD_LPF_EdgeStrength(const uint32_t words[2], int pos, int ctuSize) {
  const int half = ctuSize / 8;
  const int w = pos >= half ? 1 : 0;
  const int p = pos - w * half;
  return static_cast<int>((words[w] >> (2 * (half - 1 - p))) & 3);
}

// Derives the edges of the transform blocks of CTU `ctuAddr` (raster), the
// CTUs before it in raster order having been derived. Clears the strengths of
// the CTU's top row and left column where they lie on the picture boundary or
// on a slice or tile boundary that loop filtering may not cross. 0, or -3
// (logged) for a null argument or an address outside the picture.
int VVCD_LPF_DeriveTransformEdgesCtu(const VVCD_LPF_EdgeFrame* f, int ctuAddr,
                                     const VVCD_LumaTuEntry* lumaTus, int lumaTuCount,
                                     const VVCD_ChromaTuEntry* chromaTus, int chromaTuCount);

// The whole deblocking edge derivation of one CTU (raster address
// ctu->ctuAddr), once its motion and that of the CTUs left and above it are
// final and those CTUs were derived: the transform edges as above, then the
// strengths that motion gives on the CU edges between inter and IBC CUs and on
// the internal 8x8 subblock edges of affine and subblock-temporal CUs, with
// those edges' filter lengths. The motion tests are slots 10-13 of `k`, on
// the picture's motion entries in `motion` (null: the picture has no inter
// or IBC CU, only transform edges). `cus` holds the picture's CU entries,
// which ctu->cuIndexMap indexes. 0, or -3 (logged) for a null argument or a
// geometry the edge frame does not share.
int VVCD_LPF_DeriveDeblockFilterParamCtu(const VVCD_LPF_EdgeFrame* f, const VVCD_ParseState* ps,
                                         const VVCD_LPF_Kernels* k,
                                         const VVCD_LPF_MotionTable* motion,
                                         const VVCD_CtuRecord* ctu, const VVCD_CuEntry* cus);
