// ALF classification of a luma CTB area: class and transpose of every 4x4
// block from Laplacian gradients on a checkerboard of positions in the 8x8
// window around the block. Each gradient is computed once, summed per pair of
// rows and block column, and every window is four such pair sums. For one
// sample size.
#include <cstdlib>

#include "alf_kernels.h"
#include "lpf_bitdepth.h"
#include "recon_filter_tables.h"

namespace {

constexpr int kMaxCtb = 128;
constexpr int kMaxBlockCols = kMaxCtb / 4;
constexpr int kMaxPairs = (kMaxCtb + 4) / 2;  // rows -2 .. ctb + 1
constexpr int kMaxCols = kMaxCtb + 4;         // columns -2 .. ctb + 1

enum { kV, kH, kD0, kD1 };

}  // namespace

VVCD_VECTOR_CLONES void BITFN(VVCD_ALF_Classify)(int rowsToCtbBottom, int width, int height, const void* srcV,
                              ptrdiff_t stride, uint8_t* classMap, ptrdiff_t classStride,
                              uint8_t* transMap, ptrdiff_t transStride, int /*smallRange*/,
                              int /*minSample*/, int bitDepthArg) {
  const int bitDepth = familyDepth(bitDepthArg);
  const pixel* src = static_cast<const pixel*>(srcV);
  const int vb = rowsToCtbBottom - 4;
  const int blockCols = width >> 2, blockRows = height >> 2;
  const int pairs = (height + 4) >> 1;

  // Gradient sums per pair of rows and block column (each at most 8 * 2 * max).
  uint16_t pairSum[kMaxPairs][kMaxBlockCols][4];
  uint16_t grad[4][kMaxCols];

  for (int p = 0; p < pairs; ++p) {
    for (int b = 0; b < blockCols; ++b)
      pairSum[p][b][0] = pairSum[p][b][1] = pairSum[p][b][2] = pairSum[p][b][3] = 0;
    for (int r = 2 * p - 2; r <= 2 * p - 1; ++r) {
      const pixel* row = src + r * stride;
      const pixel* up = row - (r == vb ? 0 : stride);
      const pixel* dn = row + (r == vb - 1 ? 0 : stride);
      // Positions whose row and column (relative to the CTB) have equal
      // parity count; the others are computed too and masked to zero, so
      // the row is one contiguous loop the compiler vectorises.
      const int parity = r & 1;
      for (int c = -2; c < width + 2; ++c) {
        const int on = (c & 1) == parity;
        const int s2 = 2 * row[c];
        grad[kV][c + 2] = static_cast<uint16_t>(on * std::abs(s2 - up[c] - dn[c]));
        grad[kH][c + 2] = static_cast<uint16_t>(on * std::abs(s2 - row[c - 1] - row[c + 1]));
        grad[kD0][c + 2] = static_cast<uint16_t>(on * std::abs(s2 - up[c - 1] - dn[c + 1]));
        grad[kD1][c + 2] = static_cast<uint16_t>(on * std::abs(s2 - up[c + 1] - dn[c - 1]));
      }
      for (int b = 0; b < blockCols; ++b) {
        for (int k = 0; k < 4; ++k) {
          int s = 0;
          for (int c = 4 * b; c < 4 * b + 8; ++c) s += grad[k][c];  // columns 4b - 2 .. 4b + 5
          pairSum[p][b][k] = static_cast<uint16_t>(pairSum[p][b][k] + s);
        }
      }
    }
  }

  for (int by = 0; by < blockRows; ++by) {
    // Window rows 4by - 2 .. 4by + 5 are pairs 2by .. 2by + 3.
    int pFirst = 2 * by, pLast = 2 * by + 3, ac = 64;
    if (4 * by == vb - 4) {
      pLast = 2 * by + 2;
      ac = 96;
    } else if (4 * by == vb) {
      pFirst = 2 * by + 1;
      ac = 96;
    }
    for (int bx = 0; bx < blockCols; ++bx) {
      uint32_t sum[4] = {0, 0, 0, 0};
      for (int p = pFirst; p <= pLast; ++p)
        for (int k = 0; k < 4; ++k) sum[k] += pairSum[p][bx][k];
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
