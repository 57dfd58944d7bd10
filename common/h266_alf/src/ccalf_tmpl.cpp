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

template <int kPlanes>
__attribute__((always_inline)) inline void ccAlf(int ctbHeightC, int width, int height, pixel* const* chroma,
           const ptrdiff_t* chromaStride, const pixel* luma, ptrdiff_t lumaStride,
           const int16_t* const* coeffs, int bitDepth) {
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
