// NEON forms of sample adaptive offset of one CTB, for one sample size
// (compiled once per depth, see kernel_bitdepth.h and kernel_neon.h).
//
// Both sample sizes work on eight 16-bit lanes per step. The band offset looks
// every sample's band up in the CTB's 32-entry table with a byte table lookup;
// the edge offset forms the category from vector comparisons and maps it to
// its offset with a byte table lookup. Classification sees the pre-SAO values
// the portable kernels see (sao_tmpl.cpp): the neighbour buffers outside the
// CTB, the previous row's pre-SAO copy inside it; the corner samples decided
// by a diagonal CTB's flag and the end of a row that is not a whole step are
// done one sample at a time with the same arithmetic.
#include <arm_neon.h>

#include <cstring>

#include "kernel_bitdepth.h"
#include "kernel_neon.h"
#include "kernel_neon_lanes.h"
#include "lpf_kernels.h"
#include "lpf_neon_fill.h"

namespace {

constexpr int kMaxRow = 128;

inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }
inline int sign(int v) { return (v > 0) - (v < 0); }

void band_offset_neon(int c, ptrdiff_t stride, int width, int height,
                      const VVCD_LPF_SaoParams* prm, void* rowBufV, void* colBufV, void* cornerV,
                      void* samples, int bitDepthArg) {
  const int bitDepth = vvcd_depth(bitDepthArg);
  const int maxVal = (1 << bitDepth) - 1;
  pixel* s = static_cast<pixel*>(samples);
  pixel* rowBuf = static_cast<pixel*>(rowBufV);
  pixel* colBuf = static_cast<pixel*>(colBufV);
  pixel* corner = static_cast<pixel*>(cornerV);

  int8_t bandTable[32] = {};
  const int pos = prm->bandPosition[c];
  for (int k = 0; k < 4; ++k) bandTable[(pos + k) & 31] = prm->offsets[c][k + 1];
  const int shift = bitDepth - 5;

  *corner = rowBuf[width - 1];
  for (int y = 0; y < height; ++y) colBuf[y] = s[y * stride + width - 1];
  std::memcpy(rowBuf, s + (height - 1) * stride, sizeof(pixel) * width);

  int8x16x2_t table;
  table.val[0] = vld1q_s8(bandTable);
  table.val[1] = vld1q_s8(bandTable + 16);
  const int16x8_t vShift = vdupq_n_s16(static_cast<int16_t>(-shift));
  const int16x8_t vMax = vdupq_n_s16(static_cast<int16_t>(maxVal));
  for (int y = 0; y < height; ++y) {
    pixel* row = s + y * stride;
    int x = 0;
    for (; x + 8 <= width; x += 8) {
      const int16x8_t v = loadSigned8(row + x);
      const uint8x8_t band = vmovn_u16(vshlq_u16(vreinterpretq_u16_s16(v), vShift));
      const int16x8_t off = vmovl_s8(vqtbl2_s8(table, band));
      storeClamped8(row + x, vaddq_s16(v, off), vMax);
    }
    for (; x < width; ++x) {
      const int v = row[x];
      row[x] = static_cast<pixel>(clip3(0, maxVal, v + bandTable[v >> shift]));
    }
  }
}

constexpr int kDx[4] = {-1, 0, -1, 1};
constexpr int kDy[4] = {0, -1, -1, -1};

// -1, 0 or 1 per lane: the sign of v - a.
inline int16x8_t signOf(int16x8_t v, int16x8_t a) {
  return vsubq_s16(vreinterpretq_s16_u16(vcltq_s16(v, a)), vreinterpretq_s16_u16(vcgtq_s16(v, a)));
}

template <int kClass>
void saoEdge(int c, ptrdiff_t stride, int width, int height, const VVCD_LPF_SaoParams* prm,
             const uint8_t* avail, pixel* rowBuf, pixel* colBuf, pixel* corner,
             const pixel* aboveRight, const pixel* belowLeft, pixel* s, int bitDepth) {
  const int maxVal = (1 << bitDepth) - 1;
  const int8_t* o = prm->offsets[c];
  const int off[5] = {o[1], o[2], 0, o[3], o[4]};
  int8_t offBytes[16] = {o[1], o[2], 0, o[3], o[4]};
  const int8x16_t offTable = vld1q_s8(offBytes);
  const int16x8_t vMax = vdupq_n_s16(static_cast<int16_t>(maxVal));
  const int16x8_t two = vdupq_n_s16(2);

  pixel rightCol[kMaxRow];
  pixel bottomRow[kMaxRow];
  for (int y = 0; y < height; ++y) rightCol[y] = s[y * stride + width - 1];
  std::memcpy(bottomRow, s + (height - 1) * stride, sizeof(pixel) * width);

  // Pre-SAO rows with x = -1 at index 0: the row above the current one, the
  // current one, and (vertical classes) the b neighbours of the current row.
  pixel above[kMaxRow + 2];
  pixel cur[kMaxRow + 2];
  pixel bRow[kMaxRow + 2];
  const int oldCorner = *corner;
  above[0] = static_cast<pixel>(oldCorner);
  std::memcpy(above + 1, rowBuf, sizeof(pixel) * width);
  above[width + 1] = aboveRight ? *aboveRight : 0;

  const int dxA = kDx[kClass], dyA = kDy[kClass];
  const int x0 = (kClass != 1 && !avail[VVCD_SAO_LEFT]) ? 1 : 0;
  const int x1 = (kClass != 1 && !avail[VVCD_SAO_RIGHT]) ? width - 1 : width;
  const int y0 = (kClass != 0 && !avail[VVCD_SAO_ABOVE]) ? 1 : 0;
  const int y1 = (kClass != 0 && !avail[VVCD_SAO_BELOW]) ? height - 1 : height;

  for (int y = 0; y < height; ++y) {
    pixel* row = s + y * stride;
    cur[0] = static_cast<pixel>(colBuf[y]);
    std::memcpy(cur + 1, row, sizeof(pixel) * width);
    cur[width + 1] = (kClass != 1 && avail[VVCD_SAO_RIGHT]) ? row[width] : row[width - 1];
    const bool last = y == height - 1;
    const pixel* below = row + stride;
    const int belowLeftV = !last ? colBuf[y + 1] : (belowLeft ? *belowLeft : 0);

    auto filtered = [&](int x) {
      const int v = cur[x + 1];
      int a, b;
      if (dyA == 0) {
        a = cur[x + 1 + dxA];
        b = cur[x + 1 - dxA];
      } else {
        a = above[x + 1 + dxA];
        const int bx = x - dxA;
        b = bx < 0 ? belowLeftV : below[bx];
      }
      const int cat = 2 + sign(v - a) + sign(v - b);
      return static_cast<pixel>(clip3(0, maxVal, v + off[cat]));
    };
    if (y >= y0 && y < y1 && x0 < x1) {
      // The b neighbours of columns x0 .. x1 - 1, read where the portable
      // kernel reads them.
      const pixel* bSrc;
      if (dyA == 0) {
        bSrc = cur + 1 - dxA;
      } else {
        int from = x0 - dxA;
        if (from < 0) {
          bRow[1 + from] = static_cast<pixel>(belowLeftV);
          from = 0;
        }
        std::memcpy(bRow + 1 + from, below + from, sizeof(pixel) * (x1 - dxA - from));
        bSrc = bRow + 1;
      }
      const pixel* aSrc = dyA == 0 ? cur + 1 + dxA : above + 1 + dxA;
      int x = x0;
      for (; x + 8 <= x1; x += 8) {
        const int16x8_t v = loadSigned8(cur + 1 + x);
        const int16x8_t cat =
            vaddq_s16(two, vaddq_s16(signOf(v, loadSigned8(aSrc + x)), signOf(v, loadSigned8(bSrc + x - (dyA == 0 ? 0 : dxA)))));
        const int16x8_t offs = vmovl_s8(vqtbl1_s8(offTable, vmovn_u16(vreinterpretq_u16_s16(cat))));
        storeClamped8(row + x, vaddq_s16(v, offs), vMax);
      }
      for (; x < x1; ++x) row[x] = filtered(x);
    }
    if (kClass == 2) {
      if (y == 0) row[0] = avail[VVCD_SAO_ABOVE_LEFT] ? filtered(0) : cur[1];
      if (last) row[width - 1] = avail[VVCD_SAO_BELOW_RIGHT] ? filtered(width - 1) : cur[width];
    } else if (kClass == 3) {
      if (y == 0) row[width - 1] = avail[VVCD_SAO_ABOVE_RIGHT] ? filtered(width - 1) : cur[width];
      if (last) row[0] = avail[VVCD_SAO_BELOW_LEFT] ? filtered(0) : cur[1];
    }
    std::memcpy(above, cur, sizeof(pixel) * (width + 2));
  }
  *corner = rowBuf[width - 1];
  std::memcpy(rowBuf, bottomRow, sizeof(pixel) * width);
  std::memcpy(colBuf, rightCol, sizeof(pixel) * height);
}

template <int kClass>
void edge_offset_neon(int c, ptrdiff_t stride, int width, int height,
                      const VVCD_LPF_SaoParams* prm, const uint8_t* avail, void* rowBuf,
                      void* colBuf, void* corner, const void* aboveRight, const void* belowLeft,
                      void* samples, int bitDepth) {
  saoEdge<kClass>(c, stride, width, height, prm, avail, static_cast<pixel*>(rowBuf),
                  static_cast<pixel*>(colBuf), static_cast<pixel*>(corner),
                  static_cast<const pixel*>(aboveRight), static_cast<const pixel*>(belowLeft),
                  static_cast<pixel*>(samples), vvcd_depth(bitDepth));
}

}  // namespace

void VVCD_BD_FN(VVCD_LPF_FillSaoKernels_neon)(VVCD_LPF_Kernels* k, VvcdNeonSlots which) {
  // Through SIMDe on x86 (bench/filter_kernels_bench.cpp, one 128 x 128
  // CTB) the portable edge classes 0 to 2, whose row loop the compiler
  // vectorises in 16-bit lanes with an AVX2 clone, run 1.4 (10 bits) and 1.7
  // (8 bits) times as fast as these; class 3 runs 0.85 to 0.9 times as fast
  // and keeps its NEON form there.
  if (vvcd_neon_take(which, false)) {
    k->saoEdgeOffset[0] = edge_offset_neon<0>;
    k->saoEdgeOffset[1] = edge_offset_neon<1>;
    k->saoEdgeOffset[2] = edge_offset_neon<2>;
  }
  if (vvcd_neon_take(which, true)) k->saoEdgeOffset[3] = edge_offset_neon<3>;
  // The band offset: 1.15 times (8 bits) and 1.5 times (10 bits).
  if (vvcd_neon_take(which, true)) k->saoBandOffset = band_offset_neon;
}
