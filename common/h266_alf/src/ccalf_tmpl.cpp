// Cross-component ALF: a 7-tap filter on the luma samples around each 4:2:0
// chroma sample, whose clamped correction is added to the (ALF-filtered)
// chroma sample in place. For one sample size.
#include "alf_kernels.h"
#include "lpf_bitdepth.h"

namespace {

// Luma rows above (yM1) and below (yP1, yP2) of the taps, cut at the luma
// virtual boundary vb = 2 * ctbHeightC - 4.
inline void reach(int lumaRow, int vb, int& yM1, int& yP1, int& yP2) {
  if (lumaRow == vb) {
    yM1 = 0; yP1 = 0; yP2 = 0;
  } else if (lumaRow == vb - 2) {
    yM1 = -1; yP1 = 1; yP2 = 1;
  } else {
    yM1 = -1; yP1 = 1; yP2 = 2;
  }
}

inline int correction(const pixel* l, ptrdiff_t ls, int yM1, int yP1, int yP2, const int16_t* c,
                      int bitDepth) {
  const int cur = l[0];
  int sum = c[0] * (l[yM1 * ls] - cur) + c[1] * (l[-1] - cur) + c[2] * (l[1] - cur) +
            c[3] * (l[yP1 * ls - 1] - cur) + c[4] * (l[yP1 * ls] - cur) +
            c[5] * (l[yP1 * ls + 1] - cur) + c[6] * (l[yP2 * ls] - cur);
  const int half = 1 << (bitDepth - 1);
  return clip3(-half, half - 1, (sum + 64) >> 7);
}

#if VVCD_BITDEPTH == 8
// Coefficients within +-15 (at most 8 in magnitude, being powers of two):
// the sum stays within 7 * 15 * 255 + 64 = 26,839, so differences, products
// and sums all take 16 bits.
inline bool within15(const int16_t* const* coeffs, int planes) {
  for (int p = 0; p < planes; ++p)
    for (int i = 0; i < 7; ++i)
      if (coeffs[p][i] < -15 || coeffs[p][i] > 15) return false;
  return true;
}

template <int kPlanes>
__attribute__((always_inline)) inline void ccAlfNarrow(int ctbHeightC, int width, int height,
                                                       uint8_t* const* chroma,
                                                       const ptrdiff_t* chromaStride,
                                                       const uint8_t* luma, ptrdiff_t ls,
                                                       const int16_t* const* coeffs) {
  const int vb = 2 * ctbHeightC - 4;
  for (int y = 0; y < height; ++y) {
    int yM1, yP1, yP2;
    reach(2 * y, vb, yM1, yP1, yP2);
    const uint8_t* l = luma + 2 * y * ls;
    for (int p = 0; p < kPlanes; ++p) {
      const int16_t* c = coeffs[p];
      uint8_t* crow = chroma[p] + y * chromaStride[p];
      for (int x = 0; x < width; ++x) {
        const uint8_t* q = l + 2 * x;
        const int16_t cur = q[0];
        const int16_t sum = static_cast<int16_t>(
            64 + c[0] * static_cast<int16_t>(q[yM1 * ls] - cur) + c[1] * static_cast<int16_t>(q[-1] - cur) +
            c[2] * static_cast<int16_t>(q[1] - cur) + c[3] * static_cast<int16_t>(q[yP1 * ls - 1] - cur) +
            c[4] * static_cast<int16_t>(q[yP1 * ls] - cur) + c[5] * static_cast<int16_t>(q[yP1 * ls + 1] - cur) +
            c[6] * static_cast<int16_t>(q[yP2 * ls] - cur));
        // + 128, clamp to 0..255, - 128: the clamp to -128..127.
        const int scaled = clip3(0, 255, (sum >> 7) + 128) - 128;
        crow[x] = static_cast<uint8_t>(clip3(0, 255, crow[x] + scaled));
      }
    }
  }
}
#endif

template <int kPlanes>
__attribute__((always_inline)) inline void ccAlf(int ctbHeightC, int width, int height, pixel* const* chroma,
           const ptrdiff_t* chromaStride, const pixel* luma, ptrdiff_t lumaStride,
           const int16_t* const* coeffs, int bitDepth) {
#if VVCD_BITDEPTH == 8
  if (within15(coeffs, kPlanes)) {
    ccAlfNarrow<kPlanes>(ctbHeightC, width, height, chroma, chromaStride, luma, lumaStride, coeffs);
    return;
  }
#endif
  const int maxVal = (1 << bitDepth) - 1;
  const int vb = 2 * ctbHeightC - 4;
  for (int y = 0; y < height; ++y) {
    int yM1, yP1, yP2;
    reach(2 * y, vb, yM1, yP1, yP2);
    const pixel* lrow = luma + 2 * y * lumaStride;
    for (int p = 0; p < kPlanes; ++p) {
      pixel* crow = chroma[p] + y * chromaStride[p];
      for (int x = 0; x < width; ++x) {
        const int v = crow[x] + correction(lrow + 2 * x, lumaStride, yM1, yP1, yP2, coeffs[p], bitDepth);
        crow[x] = static_cast<pixel>(clip3(0, maxVal, v));
      }
    }
  }
}

}  // namespace

VVCD_VECTOR_CLONES void VVCD_BD_FN(VVCD_ALF_CcAlf)(int ctbHeightC, int width, int height, void* chroma,
                           ptrdiff_t chromaStride, const void* luma, ptrdiff_t lumaStride,
                           const int16_t* ccAlfCoeffs, int bitDepth) {
  pixel* planes[1] = {static_cast<pixel*>(chroma)};
  const ptrdiff_t strides[1] = {chromaStride};
  const int16_t* c[1] = {ccAlfCoeffs};
  ccAlf<1>(ctbHeightC, width, height, planes, strides, static_cast<const pixel*>(luma), lumaStride,
           c, familyDepth(bitDepth));
}

VVCD_VECTOR_CLONES void VVCD_BD_FN(VVCD_ALF_CcAlf2)(int ctbHeightC, int width, int height, void* cb, ptrdiff_t cbStride,
                            const void* luma, ptrdiff_t lumaStride, const int16_t* cbCoeffs,
                            void* cr, ptrdiff_t crStride, const int16_t* crCoeffs, int bitDepth) {
  pixel* planes[2] = {static_cast<pixel*>(cb), static_cast<pixel*>(cr)};
  const ptrdiff_t strides[2] = {cbStride, crStride};
  const int16_t* c[2] = {cbCoeffs, crCoeffs};
  ccAlf<2>(ctbHeightC, width, height, planes, strides, static_cast<const pixel*>(luma), lumaStride,
           c, familyDepth(bitDepth));
}
