// ALF classification of a luma CTB area: class and transpose of every 4x4
// block from Laplacian gradients on a checkerboard of positions in the 8x8
// window around the block. Each gradient is computed once, summed per pair of
// rows and group of 4 columns, every block column is two such groups and
// every window four pair sums. For one sample size.
#include <cstring>

#include "alf_kernels.h"
#include "lpf_bitdepth.h"

namespace {

constexpr int kMaxCtb = 128;
constexpr int kMaxBlockCols = kMaxCtb / 4;
constexpr int kMaxPairs = (kMaxCtb + 4) / 2;  // rows -2 .. ctb + 1
constexpr int kMaxCols = kMaxCtb + 4;         // columns -2 .. ctb + 1

enum { kV, kH, kD0, kD1 };

}  // namespace

ORVIA_CLONES_AVX512 static void VVCD_BD_FN(VVCD_ALF_ClassifyClones)(int rowsToCtbBottom, int width, int height, const void* srcV,
                              ptrdiff_t stride, uint8_t* classMap, ptrdiff_t classStride,
                              uint8_t* transMap, ptrdiff_t transStride, int smallRange,
                              int minSample, int bitDepthArg) {
  const int bitDepth = familyDepth(bitDepthArg);
  const pixel* src = static_cast<const pixel*>(srcV);
  const int vb = rowsToCtbBottom - 4;
  const int blockCols = width >> 2, blockRows = height >> 2;
  const int pairs = (height + 4) >> 1;

  // Gradient sums per direction, pair of rows and block column (each at most
  // 8 * 2 * max, so 16 bits hold them).
  uint16_t pairSum[4][kMaxPairs][kMaxBlockCols];
  // Per column of a pair: the gradient of its one counted position (the two
  // rows of a pair have opposite parities).
  uint16_t column[4][kMaxCols];

  for (int p = 0; p < pairs; ++p) {
    const int r0 = 2 * p - 2, r1 = r0 + 1;
    const pixel* row0 = src + r0 * stride;
    const pixel* up0 = row0 - (r0 == vb ? 0 : stride);
    const pixel* dn0 = row0 + (r0 == vb - 1 ? 0 : stride);
    const pixel* row1 = src + r1 * stride;
    const pixel* up1 = row1 - (r1 == vb ? 0 : stride);
    const pixel* dn1 = row1 + (r1 == vb - 1 ? 0 : stride);
    // Positions whose row and column (relative to the CTB) have equal
    // parity count: column c takes row r0's gradients where its parity is
    // r0's, row r1's otherwise. Both are computed and one is selected, so
    // the row is one contiguous loop the compiler vectorises. Samples are
    // below 2^10, so each gradient (at most 2 x max) fits 16 bits.
    const int parity0 = r0 & 1;
#if VVCD_BITDEPTH == 8
    if (smallRange) {
      // The CTB's samples with their margin lie within minSample ..
      // minSample + 127: offsets from it fit 7 bits, a + b and 2c fit a
      // byte (at most 254), and each gradient is their byte absolute
      // difference.
      const uint8_t m = static_cast<uint8_t>(minSample);
      auto g = [m](uint8_t c, uint8_t a, uint8_t b) -> uint8_t {
        const uint8_t c2 = static_cast<uint8_t>(2 * static_cast<uint8_t>(c - m));
        const uint8_t ab = static_cast<uint8_t>(static_cast<uint8_t>(a - m) + static_cast<uint8_t>(b - m));
        return static_cast<uint8_t>(c2 > ab ? c2 - ab : ab - c2);
      };
      for (int c = -2; c < width + 2; ++c) {
        const bool first = (c & 1) == parity0;
        const uint8_t av = g(row0[c], up0[c], dn0[c]), bv = g(row1[c], up1[c], dn1[c]);
        const uint8_t ah = g(row0[c], row0[c - 1], row0[c + 1]), bh = g(row1[c], row1[c - 1], row1[c + 1]);
        const uint8_t ad0 = g(row0[c], up0[c - 1], dn0[c + 1]), bd0 = g(row1[c], up1[c - 1], dn1[c + 1]);
        const uint8_t ad1 = g(row0[c], up0[c + 1], dn0[c - 1]), bd1 = g(row1[c], up1[c + 1], dn1[c - 1]);
        column[kV][c + 2] = first ? av : bv;
        column[kH][c + 2] = first ? ah : bh;
        column[kD0][c + 2] = first ? ad0 : bd0;
        column[kD1][c + 2] = first ? ad1 : bd1;
      }
    } else
#else
    (void)smallRange;
    (void)minSample;
#endif
    for (int c = -2; c < width + 2; ++c) {
      const bool first = (c & 1) == parity0;
      const int16_t a2 = static_cast<int16_t>(2 * row0[c]), b2 = static_cast<int16_t>(2 * row1[c]);
      const int16_t av = static_cast<int16_t>(a2 - up0[c] - dn0[c]);
      const int16_t ah = static_cast<int16_t>(a2 - row0[c - 1] - row0[c + 1]);
      const int16_t ad0 = static_cast<int16_t>(a2 - up0[c - 1] - dn0[c + 1]);
      const int16_t ad1 = static_cast<int16_t>(a2 - up0[c + 1] - dn0[c - 1]);
      const int16_t bv = static_cast<int16_t>(b2 - up1[c] - dn1[c]);
      const int16_t bh = static_cast<int16_t>(b2 - row1[c - 1] - row1[c + 1]);
      const int16_t bd0 = static_cast<int16_t>(b2 - up1[c - 1] - dn1[c + 1]);
      const int16_t bd1 = static_cast<int16_t>(b2 - up1[c + 1] - dn1[c - 1]);
      const int16_t v = first ? av : bv, h = first ? ah : bh, d0 = first ? ad0 : bd0, d1 = first ? ad1 : bd1;
      column[kV][c + 2] = static_cast<uint16_t>(v < 0 ? -v : v);
      column[kH][c + 2] = static_cast<uint16_t>(h < 0 ? -h : h);
      column[kD0][c + 2] = static_cast<uint16_t>(d0 < 0 ? -d0 : d0);
      column[kD1][c + 2] = static_cast<uint16_t>(d1 < 0 ? -d1 : d1);
    }
    // Block b covers columns 4b - 2 .. 4b + 5: groups b and b + 1. A group's
    // four 16-bit gradients are read as one 64-bit word, the two words
    // added lane by lane and the lanes folded by shifts: every lane sum
    // stays below 2^16 (at most 8 x 2 x max), so no carry crosses a lane,
    // and the loop runs over whole words, which the compiler vectorises.
    for (int k = 0; k < 4; ++k) {
      const uint16_t* col = column[k];
      for (int b = 0; b < blockCols; ++b) {
        uint64_t w0, w1;
        std::memcpy(&w0, col + 4 * b, sizeof(w0));
        std::memcpy(&w1, col + 4 * b + 4, sizeof(w1));
        const uint64_t t = w0 + w1;
        const uint64_t u = t + (t >> 16);
        pairSum[k][p][b] = static_cast<uint16_t>(u + (u >> 32));
      }
    }
  }

  // Each block row sums three or four pair rows; a row of zeros stands in
  // for the fourth where the virtual boundary cuts the window, so that every
  // block row runs the same loop, which the compiler vectorises.
  static const uint16_t zeros[kMaxBlockCols] = {};
  for (int by = 0; by < blockRows; ++by) {
    // Window rows 4by - 2 .. 4by + 5 are pairs 2by .. 2by + 3.
    int pFirst = 2 * by, pLast = 2 * by + 3;
    uint32_t ac = 64;
    if (4 * by == vb - 4) {
      pLast = 2 * by + 2;
      ac = 96;
    } else if (4 * by == vb) {
      pFirst = 2 * by + 1;
      ac = 96;
    }
    auto row = [&](int k, int q) { return pFirst + q <= pLast ? pairSum[k][pFirst + q] : zeros; };
    const uint16_t *v0 = row(kV, 0), *v1 = row(kV, 1), *v2 = row(kV, 2), *v3 = row(kV, 3);
    const uint16_t *h0 = row(kH, 0), *h1 = row(kH, 1), *h2 = row(kH, 2), *h3 = row(kH, 3);
    const uint16_t *e0 = row(kD0, 0), *e1 = row(kD0, 1), *e2 = row(kD0, 2), *e3 = row(kD0, 3);
    const uint16_t *f0 = row(kD1, 0), *f1 = row(kD1, 1), *f2 = row(kD1, 2), *f3 = row(kD1, 3);
    // Written to the maps after the loop: byte stores could alias the sums.
    uint8_t cRow[kMaxBlockCols], tRow[kMaxBlockCols];
    const int actShift = bitDepth + 4;
    for (int bx = 0; bx < blockCols; ++bx) {
      const uint32_t sumV = static_cast<uint32_t>(v0[bx]) + v1[bx] + v2[bx] + v3[bx];
      const uint32_t sumH = static_cast<uint32_t>(h0[bx]) + h1[bx] + h2[bx] + h3[bx];
      const uint32_t sumD0 = static_cast<uint32_t>(e0[bx]) + e1[bx] + e2[bx] + e3[bx];
      const uint32_t sumD1 = static_cast<uint32_t>(f0[bx]) + f1[bx] + f2[bx] + f3[bx];
      uint32_t act = ((sumV + sumH) * ac) >> actShift;
      if (act > 15) act = 15;
      // VVCD_ALF_VarTab (0, 1, 2 x 5, 3 x 8, 4) as comparisons.
      const uint32_t avgVar = (act > 0) + (act > 1) + (act > 6) + (act > 14);
      const uint32_t hv1 = sumV > sumH ? sumV : sumH, hv0 = sumV > sumH ? sumH : sumV;
      const uint32_t d1 = sumD0 > sumD1 ? sumD0 : sumD1, d0 = sumD0 > sumD1 ? sumD1 : sumD0;
      const bool diagonal = d1 * hv0 > hv1 * d0;
      const uint32_t hvd1 = diagonal ? d1 : hv1, hvd0 = diagonal ? d0 : hv0;
      const uint32_t strong1 = hvd1 > 2 * hvd0;
      const uint32_t strong2 = 2 * hvd1 > 9 * hvd0;
      const uint32_t cls = avgVar + 5 * strong1 + 5 * strong2 + 10 * (strong1 & !diagonal);
      const uint32_t trn = (sumV <= sumH) + 2 * (sumD0 <= sumD1);
      cRow[bx] = static_cast<uint8_t>(cls);
      tRow[bx] = static_cast<uint8_t>(trn);
    }
    std::memcpy(classMap + by * classStride, cRow, static_cast<size_t>(blockCols));
    std::memcpy(transMap + by * transStride, tRow, static_cast<size_t>(blockCols));
  }
}

// The clone of the level cap (ORVIA_CPU_LEVEL) or the loader's choice.
void VVCD_BD_FN(VVCD_ALF_Classify)(int rowsToCtbBottom, int width, int height, const void* srcV,
                              ptrdiff_t stride, uint8_t* classMap, ptrdiff_t classStride,
                              uint8_t* transMap, ptrdiff_t transStride, int smallRange,
                              int minSample, int bitDepthArg) {
  ORVIA_CLONE_AVX512(VVCD_BD_FN(VVCD_ALF_ClassifyClones))(rowsToCtbBottom, width, height, srcV,
                                                          stride, classMap, classStride, transMap,
                                                          transStride, smallRange, minSample,
                                                          bitDepthArg);
}
