// Deblocking of one CTU's windows (stages 5 and 6 of the CTU job). Vertical
// edges are filtered over a window 4 luma rows (2 chroma rows) above the CTU,
// horizontal edges over a window 4 rows up and 8 luma columns (4 chroma
// columns) left, so that each window only needs edge records of the CTU and
// of CTUs already derived; every edge segment of the picture falls in exactly
// one window. Running the vertical stage of every CTU before the horizontal
// stage of any CTU whose window it touches gives the standard's order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deblock_edges.h"
#include "lpf_kernels.h"

// The slice's offsets (halved, as coded) for luma, Cb and Cr.
struct VVCD_LPF_DeblockOffsets {
  int8_t betaY, tcY;
  int8_t betaCb, tcCb;
  int8_t betaCr, tcCr;
};

struct VVCD_LPF_DeblockFrame {
  int32_t width, height;  // luma samples
  int32_t ctuSize;
  int32_t widthInCtus, heightInCtus;
  const VVCD_LPF_SeqParams* seq;
  void* plane[3];
  ptrdiff_t stride[3];
  const VVCD_LPF_CtuEdgeInfo* records;  // per CTU, raster order
  const VVCD_LPF_CtuEdgeInfo* zero;     // all clear
  const VVCD_LPF_DeblockOffsets* offsets;  // per CTU: its slice's offsets
  // Per 4x4 luma unit (one 2x2 chroma unit), raster, ceil(width / 4) per row:
  // the coding units' QPs and BDPCM flags.
  const int8_t* qpY;
  const int8_t* qpCb;
  const int8_t* qpCr;
  const uint8_t* bdpcmLuma;
  const uint8_t* bdpcmChroma;
};

// 0, or -3 (logged) for a null argument or an address outside the picture.
int VVCD_LPF_DeblockCtuVert(const VVCD_LPF_Kernels* k, const VVCD_LPF_DeblockFrame* f, int ctuAddr);
int VVCD_LPF_DeblockCtuHorz(const VVCD_LPF_Kernels* k, const VVCD_LPF_DeblockFrame* f, int ctuAddr);
