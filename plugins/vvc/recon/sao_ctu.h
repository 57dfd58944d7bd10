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

// Loop-filter module context of the block decoder: the kernel table and the
// SAO buffers of one picture geometry, carved from the module block.
struct VVCD_LPF_Context {
  VVCD_LPF_Kernels kernels;
  int32_t width, height, ctuSize, bitDepth;
  void* saoBuffers;  // VVCD_LPF_SaoBufferBytes bytes, 128-byte aligned
};

// Bytes of the context with its SAO buffers for the geometry. 0, or -3
// (logged) when the width is 7 or less, the height not positive, log2 of the
// CTU size outside 4..7 or the size pointer null.
int VVCD_LPF_BufferSize(int width, int height, int log2CtuSize, uint32_t* size, uint8_t bitDepth);
// Carves the context from `block` (128-byte aligned, VVCD_LPF_BufferSize
// bytes; the thread count is not used), fills its kernel table for the bit
// depth and stores its address in *out. 0, or -3 (logged) for a null block
// or out pointer or a geometry VVCD_LPF_BufferSize refuses.
int VVCD_LPF_Init(int width, int height, int log2CtuSize, int threads, void* block,
                  VVCD_LPF_Context** out, uint8_t bitDepth);

// Filters the window of CTU `ctuAddr` (raster). The CTUs before it in raster
// order must have been processed. 0, or -3 (logged) for a null argument or an
// address outside the picture.
int VVCD_LPF_SaoProcessCtu(const VVCD_LPF_Kernels* k, const VVCD_LPF_SaoFrame* f, int ctuAddr);
