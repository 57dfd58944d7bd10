// NEON form of the ALF classification of one sample size (compiled once per
// depth, see kernel_bitdepth.h and kernel_neon.h). The gradients are the
// bulk of the work: eight columns of a pair of rows per step, each column's
// one counted position taken from the row of its parity (even columns from
// the pair's first row, which is always even relative to the CTB, odd ones
// from the second) by merging the loads, so each gradient is computed once.
// Gradients stay in 16 bits (at most 2 x 1023 each); the row-pair and window
// sums and the class decision follow the portable kernel.
#include <arm_neon.h>

#include <cstddef>

#include "alf_kernels.h"
#include "alf_neon_fill.h"
#include "alf_tables.h"
#include "kernel_bitdepth.h"
#include "kernel_neon.h"
#include "kernel_neon_lanes.h"

namespace {

constexpr int kMaxCtb = 128;
constexpr int kMaxBlockCols = kMaxCtb / 4;
constexpr int kMaxPairs = (kMaxCtb + 4) / 2;
constexpr int kMaxCols = kMaxCtb + 4;

enum { kV, kH, kD0, kD1 };

// Eight columns from c on: even lanes from a, odd lanes from b.
inline int16x8_t merged(const pixel* a, const pixel* b, uint16x8_t evenLanes) {
  return vbslq_s16(evenLanes, loadSigned8(a), loadSigned8(b));
}

inline uint16_t absDiff2(int c2, int a, int b) {
  const int v = c2 - a - b;
  return static_cast<uint16_t>(v < 0 ? -v : v);
}

void classify_neon(int rowsToCtbBottom, int width, int height, const void* srcV, ptrdiff_t stride,
                   uint8_t* classMap, ptrdiff_t classStride, uint8_t* transMap,
                   ptrdiff_t transStride, int smallRange, int minSample, int bitDepthArg) {
  const int bitDepth = vvcd_depth(bitDepthArg);
  const pixel* src = static_cast<const pixel*>(srcV);
  const int vb = rowsToCtbBottom - 4;
  const int blockCols = width >> 2, blockRows = height >> 2;
  const int pairs = (height + 4) >> 1;

  uint16_t pairSum[4][kMaxPairs][kMaxBlockCols];
  alignas(16) uint16_t column[4][kMaxCols + 8];
  static const uint16_t kEven[8] = {0xFFFF, 0, 0xFFFF, 0, 0xFFFF, 0, 0xFFFF, 0};
  const uint16x8_t evenLanes = vld1q_u16(kEven);

  for (int p = 0; p < pairs; ++p) {
    const int r0 = 2 * p - 2, r1 = r0 + 1;
    const pixel* row0 = src + r0 * stride;
    const pixel* up0 = row0 - (r0 == vb ? 0 : stride);
    const pixel* dn0 = row0 + (r0 == vb - 1 ? 0 : stride);
    const pixel* row1 = src + r1 * stride;
    const pixel* up1 = row1 - (r1 == vb ? 0 : stride);
    const pixel* dn1 = row1 + (r1 == vb - 1 ? 0 : stride);
    int c = -2;
#if VVCD_BITDEPTH == 8
    if (smallRange) {
      // The CTB's samples with their margin lie within minSample ..
      // minSample + 127: offsets from it fit 7 bits, a + b and 2c a byte
      // (at most 254), and each gradient is their byte absolute difference;
      // sixteen columns per step.
      const uint8x16_t m = vdupq_n_u8(static_cast<uint8_t>(minSample));
      const uint8x16_t even = vreinterpretq_u8_u16(vdupq_n_u16(0x00FF));
      auto at = [&](const pixel* a, const pixel* b) { return vsubq_u8(vbslq_u8(even, vld1q_u8(a), vld1q_u8(b)), m); };
      auto grad = [](uint8x16_t c2, uint8x16_t a, uint8x16_t b) { return vabdq_u8(c2, vaddq_u8(a, b)); };
      auto put = [](uint16_t* d, uint8x16_t g) {
        vst1q_u16(d, vmovl_u8(vget_low_u8(g)));
        vst1q_u16(d + 8, vmovl_u8(vget_high_u8(g)));
      };
      for (; c + 16 <= width + 2; c += 16) {
        const uint8x16_t cen = at(row0 + c, row1 + c);
        const uint8x16_t c2 = vaddq_u8(cen, cen);
        put(&column[kV][c + 2], grad(c2, at(up0 + c, up1 + c), at(dn0 + c, dn1 + c)));
        put(&column[kH][c + 2], grad(c2, at(row0 + c - 1, row1 + c - 1), at(row0 + c + 1, row1 + c + 1)));
        put(&column[kD0][c + 2], grad(c2, at(up0 + c - 1, up1 + c - 1), at(dn0 + c + 1, dn1 + c + 1)));
        put(&column[kD1][c + 2], grad(c2, at(up0 + c + 1, up1 + c + 1), at(dn0 + c - 1, dn1 + c - 1)));
      }
    }
#else
    (void)smallRange;
    (void)minSample;
#endif
    // Columns -2 .. width + 1; an eight-column step reads one column either
    // side, so the steps stop where that would pass column width + 2.
    for (; c + 8 <= width + 2; c += 8) {
      const int16x8_t cen = merged(row0 + c, row1 + c, evenLanes);
      const int16x8_t c2 = vaddq_s16(cen, cen);
      const int16x8_t up = merged(up0 + c, up1 + c, evenLanes);
      const int16x8_t dn = merged(dn0 + c, dn1 + c, evenLanes);
      const int16x8_t lf = merged(row0 + c - 1, row1 + c - 1, evenLanes);
      const int16x8_t rt = merged(row0 + c + 1, row1 + c + 1, evenLanes);
      const int16x8_t upL = merged(up0 + c - 1, up1 + c - 1, evenLanes);
      const int16x8_t upR = merged(up0 + c + 1, up1 + c + 1, evenLanes);
      const int16x8_t dnL = merged(dn0 + c - 1, dn1 + c - 1, evenLanes);
      const int16x8_t dnR = merged(dn0 + c + 1, dn1 + c + 1, evenLanes);
      vst1q_u16(&column[kV][c + 2], vreinterpretq_u16_s16(vabsq_s16(vsubq_s16(c2, vaddq_s16(up, dn)))));
      vst1q_u16(&column[kH][c + 2], vreinterpretq_u16_s16(vabsq_s16(vsubq_s16(c2, vaddq_s16(lf, rt)))));
      vst1q_u16(&column[kD0][c + 2], vreinterpretq_u16_s16(vabsq_s16(vsubq_s16(c2, vaddq_s16(upL, dnR)))));
      vst1q_u16(&column[kD1][c + 2], vreinterpretq_u16_s16(vabsq_s16(vsubq_s16(c2, vaddq_s16(upR, dnL)))));
    }
    for (; c < width + 2; ++c) {
      const bool even = (c & 1) == 0;
      const pixel* row = even ? row0 : row1;
      const pixel* up = even ? up0 : up1;
      const pixel* dn = even ? dn0 : dn1;
      const int c2 = 2 * row[c];
      column[kV][c + 2] = absDiff2(c2, up[c], dn[c]);
      column[kH][c + 2] = absDiff2(c2, row[c - 1], row[c + 1]);
      column[kD0][c + 2] = absDiff2(c2, up[c - 1], dn[c + 1]);
      column[kD1][c + 2] = absDiff2(c2, up[c + 1], dn[c - 1]);
    }
    // Block b covers columns 4b - 2 .. 4b + 5: groups b and b + 1 of four.
    for (int k = 0; k < 4; ++k) {
      uint16_t quad[kMaxBlockCols + 1];
      for (int j = 0; j <= blockCols; ++j)
        quad[j] = static_cast<uint16_t>(column[k][4 * j] + column[k][4 * j + 1] +
                                        column[k][4 * j + 2] + column[k][4 * j + 3]);
      for (int b = 0; b < blockCols; ++b)
        pairSum[k][p][b] = static_cast<uint16_t>(quad[b] + quad[b + 1]);
    }
  }

  for (int by = 0; by < blockRows; ++by) {
    int pFirst = 2 * by, pLast = 2 * by + 3, ac = 64;
    if (4 * by == vb - 4) {
      pLast = 2 * by + 2;
      ac = 96;
    } else if (4 * by == vb) {
      pFirst = 2 * by + 1;
      ac = 96;
    }
    for (int bx = 0; bx < blockCols; ++bx) {
      uint32_t sum[4];
      for (int k = 0; k < 4; ++k) {
        sum[k] = 0;
        for (int p = pFirst; p <= pLast; ++p) sum[k] += pairSum[k][p][bx];
      }
      const uint32_t sumV = sum[kV], sumH = sum[kH], sumD0 = sum[kD0], sumD1 = sum[kD1];
      uint32_t act = ((sumV + sumH) * static_cast<uint32_t>(ac)) >> (bitDepth + 4);
      if (act > 15) act = 15;
      const int avgVar = VVCD_ALF_VarTab[act];
      const uint32_t hv1 = sumV > sumH ? sumV : sumH, hv0 = sumV > sumH ? sumH : sumV;
      const uint32_t d1 = sumD0 > sumD1 ? sumD0 : sumD1, d0 = sumD0 > sumD1 ? sumD1 : sumD0;
      const bool diagonal = d1 * hv0 > hv1 * d0;
      const uint32_t hvd1 = diagonal ? d1 : hv1, hvd0 = diagonal ? d0 : hv0;
      const bool strong1 = hvd1 > 2 * hvd0;
      const bool strong2 = 2 * hvd1 > 9 * hvd0;
      const int cls = avgVar + 5 * strong1 + 5 * strong2 + 10 * (strong1 && !diagonal);
      const int trn = (sumV <= sumH) + 2 * (sumD0 <= sumD1);
      classMap[by * classStride + bx] = static_cast<uint8_t>(cls);
      transMap[by * transStride + bx] = static_cast<uint8_t>(trn);
    }
  }
}

}  // namespace

void VVCD_BD_FN(VVCD_ALF_FillClassifyKernels_neon)(VVCD_ALF_Kernels* k, VvcdNeonSlots which) {
  // Through SIMDe on x86 (plugins/vvc/simd/bench/filter_kernels_bench.cpp)
  // about half as fast as the portable kernel with its AVX2 clones: the
  // portable one stays.
  if (vvcd_neon_take(which, false)) k->classify = classify_neon;
}
