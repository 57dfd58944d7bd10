// Adaptive loop filter of a luma block (7x7 diamond) and of a chroma CTB (5x5
// diamond), for one sample size. The output goes 4 rows above and 4 columns
// left of the source in the same plane; rows are produced top to bottom, so no
// output overwrites a sample that a later output reads.
#include <algorithm>

#include "alf_kernels.h"
#include "lpf_bitdepth.h"

namespace {

// Vertical reaches and rounding of a row next to the virtual boundary.
struct RowReach {
  int y1, y2, y3;
  int round, shift;
};

inline RowReach lumaReach(int y, int vb) {
  if (y == vb - 1 || y == vb) return {0, 0, 0, 512, 10};
  if (y == vb - 2 || y == vb + 1) return {1, 1, 1, 64, 7};
  if (y == vb - 3 || y == vb + 2) return {1, 2, 2, 64, 7};
  return {1, 2, 3, 64, 7};
}

inline RowReach chromaReach(int y, int vb) {
  if (y == vb - 1 || y == vb) return {0, 0, 0, 512, 10};
  if (y == vb - 2 || y == vb + 1) return {1, 1, 0, 64, 7};
  return {1, 2, 0, 64, 7};
}

// Sum of the (clipped) differences of a tap's two samples from the centre, on
// 16-bit values.
template <bool kClip>
inline int16_t pair(pixel a, pixel b, int16_t cur, int16_t clip) {
  int16_t da = static_cast<int16_t>(static_cast<int16_t>(a) - cur);
  int16_t db = static_cast<int16_t>(static_cast<int16_t>(b) - cur);
  if (kClip) {
    const int16_t lo = static_cast<int16_t>(-clip);
    da = std::max(std::min(da, clip), lo);
    db = std::max(std::min(db, clip), lo);
  }
  return static_cast<int16_t>(da + db);
}

// The class and transpose of a 4x4 block pick its coefficients and clips, so
// for each band of 4 rows they are spread into per-column rows first; the
// sample loop then runs over whole contiguous rows with the same arithmetic in
// every column, which the compiler turns into vector code.
constexpr int kBand = 128;  // columns per pass

template <bool kClip>
__attribute__((always_inline)) inline void lumaFilter(
    int rowsToCtbBottom, int width, int height, const uint8_t* classMap, ptrdiff_t classStride,
    const uint8_t* transMap, ptrdiff_t transStride, pixel* dst, ptrdiff_t dstStride,
    const pixel* src, ptrdiff_t srcStride, const AlfLumaCoeffSet* coeffs,
    const AlfLumaClipSet* clips, int bitDepth) {
  const int maxVal = (1 << bitDepth) - 1;
  const int vb = (rowsToCtbBottom & 0xFF) - 4;
  alignas(64) int16_t cw[12][kBand];
  alignas(64) int16_t cm[12][kClip ? kBand : 1];
  // Columns of one pass are written 4 to the left of the ones it reads, and
  // a pass reads at most 3 columns left of its first: passes left to right
  // never read what an earlier one wrote.
  for (int x0 = 0; x0 < width; x0 += kBand) {
    const int n = width - x0 < kBand ? width - x0 : kBand;
    for (int y = 0; y < height; ++y) {
      if ((y & 3) == 0) {
        const uint8_t* cls = classMap + (y >> 2) * classStride + (x0 >> 2);
        const uint8_t* trn = transMap + (y >> 2) * transStride + (x0 >> 2);
        for (int bx = 0; bx < n; bx += 4) {
          const int k = cls[bx >> 2], t = trn[bx >> 2];
          for (int i = 0; i < 12; ++i) {
            const int16_t c = coeffs->compact[t][k][i];
            for (int j = 0; j < 4; ++j) cw[i][bx + j] = c;
            if (kClip) {
              const int16_t l = static_cast<int16_t>(clips->compact[t][k][i]);
              for (int j = 0; j < 4; ++j) cm[i][bx + j] = l;
            }
          }
        }
      }
      const RowReach r = lumaReach(y, vb);
      const pixel* s0 = src + y * srcStride + x0;
      const pixel* sU1 = s0 - r.y1 * srcStride;
      const pixel* sD1 = s0 + r.y1 * srcStride;
      const pixel* sU2 = s0 - r.y2 * srcStride;
      const pixel* sD2 = s0 + r.y2 * srcStride;
      const pixel* sU3 = s0 - r.y3 * srcStride;
      const pixel* sD3 = s0 + r.y3 * srcStride;
      pixel* out = dst + y * dstStride + x0;
      const int round = r.round, shift = r.shift;
      // Samples are below 2^10, so every difference, clipped difference and
      // pair sum of a tap fits 16-bit lanes (at most 2 x 1023); only the
      // products with the coefficients are widened to 32 bits.
#define VVCD_ALF_TAP(i, a, b) \
  (static_cast<int>(cw[i][x]) * static_cast<int>(pair<kClip>(a, b, cur, kClip ? cm[i][x] : int16_t{0})))
      for (int x = 0; x < n; ++x) {
        const int16_t cur = static_cast<int16_t>(s0[x]);
        int sum = VVCD_ALF_TAP(0, sD3[x], sU3[x]);
        sum += VVCD_ALF_TAP(1, sD2[x + 1], sU2[x - 1]);
        sum += VVCD_ALF_TAP(2, sD2[x], sU2[x]);
        sum += VVCD_ALF_TAP(3, sD2[x - 1], sU2[x + 1]);
        sum += VVCD_ALF_TAP(4, sD1[x + 2], sU1[x - 2]);
        sum += VVCD_ALF_TAP(5, sD1[x + 1], sU1[x - 1]);
        sum += VVCD_ALF_TAP(6, sD1[x], sU1[x]);
        sum += VVCD_ALF_TAP(7, sD1[x - 1], sU1[x + 1]);
        sum += VVCD_ALF_TAP(8, sD1[x - 2], sU1[x + 2]);
        sum += VVCD_ALF_TAP(9, s0[x + 3], s0[x - 3]);
        sum += VVCD_ALF_TAP(10, s0[x + 2], s0[x - 2]);
        sum += VVCD_ALF_TAP(11, s0[x + 1], s0[x - 1]);
        out[x] = static_cast<pixel>(clip3(0, maxVal, cur + ((sum + round) >> shift)));
      }
#undef VVCD_ALF_TAP
    }
  }
}

}  // namespace

VVCD_VECTOR_CLONES void VVCD_BD_FN(VVCD_ALF_LumaFilter)(int rowsToCtbBottom, int width, int height,
                                const uint8_t* classMap, ptrdiff_t classStride,
                                const uint8_t* transMap, ptrdiff_t transStride, void* dst,
                                ptrdiff_t dstStride, const void* src, ptrdiff_t srcStride,
                                const AlfLumaCoeffSet* coeffs, const AlfLumaClipSet* /*clips*/,
                                int /*smallRange*/, int /*coeffRange*/, int bitDepth) {
  lumaFilter<false>(rowsToCtbBottom, width, height, classMap, classStride, transMap, transStride,
                    static_cast<pixel*>(dst), dstStride, static_cast<const pixel*>(src), srcStride,
                    coeffs, nullptr, familyDepth(bitDepth));
}

VVCD_VECTOR_CLONES void VVCD_BD_FN(VVCD_ALF_LumaFilterClip)(int rowsToCtbBottom, int width, int height,
                                    const uint8_t* classMap, ptrdiff_t classStride,
                                    const uint8_t* transMap, ptrdiff_t transStride, void* dst,
                                    ptrdiff_t dstStride, const void* src, ptrdiff_t srcStride,
                                    const AlfLumaCoeffSet* coeffs, const AlfLumaClipSet* clips,
                                    int /*smallRange*/, int /*coeffRange*/, int bitDepth) {
  lumaFilter<true>(rowsToCtbBottom, width, height, classMap, classStride, transMap, transStride,
                   static_cast<pixel*>(dst), dstStride, static_cast<const pixel*>(src), srcStride,
                   coeffs, clips, familyDepth(bitDepth));
}

VVCD_VECTOR_CLONES void VVCD_BD_FN(VVCD_ALF_ChromaFilter)(int ctbHeightC, int width, int height, void* dstV,
                                  ptrdiff_t dstStride, const void* srcV, ptrdiff_t srcStride,
                                  const int16_t* c, const int16_t* cl, int bitDepthArg) {
  const int bitDepth = familyDepth(bitDepthArg);
  const int maxVal = (1 << bitDepth) - 1;
  const int vb = ctbHeightC - 2;
  pixel* dst = static_cast<pixel*>(dstV);
  const pixel* src = static_cast<const pixel*>(srcV);
  for (int y = 0; y < height; ++y) {
    const RowReach r = chromaReach(y, vb);
    const pixel* s0 = src + y * srcStride;
    const pixel* sU1 = s0 - r.y1 * srcStride;
    const pixel* sD1 = s0 + r.y1 * srcStride;
    const pixel* sU2 = s0 - r.y2 * srcStride;
    const pixel* sD2 = s0 + r.y2 * srcStride;
    pixel* out = dst + y * dstStride;
    for (int x = 0; x < width; ++x) {
      const int16_t cur = static_cast<int16_t>(s0[x]);
      int sum = c[0] * pair<true>(sD2[x], sU2[x], cur, cl[0]);
      sum += c[1] * pair<true>(sD1[x + 1], sU1[x - 1], cur, cl[1]);
      sum += c[2] * pair<true>(sD1[x], sU1[x], cur, cl[2]);
      sum += c[3] * pair<true>(sD1[x - 1], sU1[x + 1], cur, cl[3]);
      sum += c[4] * pair<true>(s0[x + 2], s0[x - 2], cur, cl[4]);
      sum += c[5] * pair<true>(s0[x + 1], s0[x - 1], cur, cl[5]);
      out[x] = static_cast<pixel>(clip3(0, maxVal, cur + ((sum + r.round) >> r.shift)));
    }
  }
}
