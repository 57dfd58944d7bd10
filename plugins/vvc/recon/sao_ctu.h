// SAO of one CTU's window (stage 8 of the CTU job): the window lags the CTU by
// 16 samples up and left (so that deblocking of the right and lower
// neighbours, which still changes those samples, has finished), is cut at the
// CTU's corner into up to four rectangles, each filtered with the SAO
// parameters of the CTU that contains it, component by component, through
// the SAO kernels. Picture-wide buffers keep the pre-SAO samples the next
// rectangles classify with. 4:2:0 only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lpf_kernels.h"

// SAO state of one CTU: its parameters and whether its slice has SAO on.
struct VVCD_LPF_SaoCtu {
  const VVCD_LPF_SaoParams* params;
  uint8_t lumaOn;
  uint8_t chromaOn;
};

// The picture, its CTU grid and the SAO buffers.
struct VVCD_LPF_SaoFrame {
  int32_t width, height;  // luma samples
  int32_t ctuSize;        // 32, 64 or 128
  int32_t widthInCtus, heightInCtus;
  int32_t bitDepth;
  void* plane[3];  // Y, Cb, Cr
  ptrdiff_t stride[3];
  uint8_t loopFilterAcrossSlices;
  uint8_t loopFilterAcrossTiles;
  const int32_t* sliceIdx;      // per CTU, raster order
  const int32_t* tileIdx;       // per CTU, raster order
  const VVCD_LPF_SaoCtu* ctus;  // per CTU, raster order
  // Carved by VVCD_LPF_SaoCarveBuffers: per component a column buffer (one
  // entry per picture row), a row buffer (one per picture column) and two
  // corner entries per CTU row.
  void* colBuf[3];
  void* rowBuf[3];
  void* corner[3];
};

// Bytes of the SAO buffers of a picture geometry.
size_t VVCD_LPF_SaoBufferBytes(int width, int height, int ctuSize, int bitDepth);
// Points the frame's buffers into `block` (VVCD_LPF_SaoBufferBytes bytes, any
// alignment of 2). The frame's geometry and bit depth must be set.
void VVCD_LPF_SaoCarveBuffers(VVCD_LPF_SaoFrame* frame, void* block);

// Filters the window of CTU `ctuAddr` (raster). The CTUs before it in raster
// order must have been processed. 0, or -3 (logged) for a null argument or an
// address outside the picture.
int VVCD_LPF_SaoProcessCtu(const VVCD_LPF_Kernels* k, const VVCD_LPF_SaoFrame* f, int ctuAddr);
