// Cross-component ALF: a 7-tap filter on the luma samples around each 4:2:0
// chroma sample, whose clamped correction is added to the (ALF-filtered)
// chroma sample in place. For one sample size.
#include <cstring>
#include <type_traits>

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

// One chroma row of one or two planes. One pass over the luma rows serves
// every plane: the differences from the centre are formed once and weighted
// per plane. The chroma planes never overlap the luma plane (restrict), so
// the row loop needs no overlap checks.
template <int kPlanes>
__attribute__((always_inline)) inline void ccAlfRow(int width, pixel* __restrict c0,
                                                    pixel* __restrict c1,
                                                    const pixel* __restrict l0,
                                                    const pixel* __restrict lM,
                                                    const pixel* __restrict lP1,
                                                    const pixel* __restrict lP2,
                                                    const int16_t* k0, const int16_t* k1,
                                                    int bitDepth) {
  const int maxVal = (1 << bitDepth) - 1;
  const int half = 1 << (bitDepth - 1);
  const int a0 = k0[0], a1 = k0[1], a2 = k0[2], a3 = k0[3], a4 = k0[4], a5 = k0[5], a6 = k0[6];
  const int b0 = k1[0], b1 = k1[1], b2 = k1[2], b3 = k1[3], b4 = k1[4], b5 = k1[5], b6 = k1[6];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The luma samples 2x and 2x + 1 are read as one word of twice the sample
  // size (low half the even sample): every read is then a whole word at an
  // even sample, so the loop reads contiguous words instead of every other
  // sample, which the compiler would vectorise with shuffles and a scalar
  // tail for the unread last odd sample.
  using Word = std::conditional_t<sizeof(pixel) == 1, uint16_t, uint32_t>;
  constexpr int kBits = 8 * sizeof(pixel);
  constexpr Word kLow = static_cast<Word>((Word{1} << kBits) - 1);
  auto word = [](const pixel* p) {
    Word w;
    std::memcpy(&w, p, sizeof(w));
    return w;
  };
  for (int x = 0; x < width; ++x) {
    const Word w0 = word(l0 + 2 * x), w0l = word(l0 + 2 * x - 2);
    const Word w1 = word(lP1 + 2 * x), w1l = word(lP1 + 2 * x - 2);
    const int cur = static_cast<int>(w0 & kLow);
    const int d0 = static_cast<int>(word(lM + 2 * x) & kLow) - cur;
    const int d1 = static_cast<int>(w0l >> kBits) - cur, d2 = static_cast<int>(w0 >> kBits) - cur;
    const int d3 = static_cast<int>(w1l >> kBits) - cur, d4 = static_cast<int>(w1 & kLow) - cur;
    const int d5 = static_cast<int>(w1 >> kBits) - cur;
    const int d6 = static_cast<int>(word(lP2 + 2 * x) & kLow) - cur;
#else
  for (int x = 0; x < width; ++x) {
    const int cur = l0[2 * x];
    const int d0 = lM[2 * x] - cur, d1 = l0[2 * x - 1] - cur, d2 = l0[2 * x + 1] - cur;
    const int d3 = lP1[2 * x - 1] - cur, d4 = lP1[2 * x] - cur, d5 = lP1[2 * x + 1] - cur;
    const int d6 = lP2[2 * x] - cur;
#endif
    const int s0 = a0 * d0 + a1 * d1 + a2 * d2 + a3 * d3 + a4 * d4 + a5 * d5 + a6 * d6;
    c0[x] = static_cast<pixel>(clip3(0, maxVal, c0[x] + clip3(-half, half - 1, (s0 + 64) >> 7)));
    if (kPlanes == 2) {
      const int s1 = b0 * d0 + b1 * d1 + b2 * d2 + b3 * d3 + b4 * d4 + b5 * d5 + b6 * d6;
      c1[x] = static_cast<pixel>(clip3(0, maxVal, c1[x] + clip3(-half, half - 1, (s1 + 64) >> 7)));
    }
  }
}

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
  const int vb = 2 * ctbHeightC - 4;
  for (int y = 0; y < height; ++y) {
    int yM1, yP1, yP2;
    reach(2 * y, vb, yM1, yP1, yP2);
    const pixel* l0 = luma + 2 * y * lumaStride;
    ccAlfRow<kPlanes>(width, chroma[0] + y * chromaStride[0],
                      kPlanes == 2 ? chroma[kPlanes - 1] + y * chromaStride[kPlanes - 1] : nullptr, l0,
                      l0 + yM1 * lumaStride, l0 + yP1 * lumaStride, l0 + yP2 * lumaStride,
                      coeffs[0], coeffs[kPlanes - 1], bitDepth);
  }
}

}  // namespace

ORVIA_CLONES_AVX512 static void VVCD_BD_FN(VVCD_ALF_CcAlfClones)(int ctbHeightC, int width, int height, void* chroma,
                           ptrdiff_t chromaStride, const void* luma, ptrdiff_t lumaStride,
                           const int16_t* ccAlfCoeffs, int bitDepth) {
  pixel* planes[1] = {static_cast<pixel*>(chroma)};
  const ptrdiff_t strides[1] = {chromaStride};
  const int16_t* c[1] = {ccAlfCoeffs};
  ccAlf<1>(ctbHeightC, width, height, planes, strides, static_cast<const pixel*>(luma), lumaStride,
           c, familyDepth(bitDepth));
}

// The clone of the level cap (ORVIA_CPU_LEVEL) or the loader's choice.
void VVCD_BD_FN(VVCD_ALF_CcAlf)(int ctbHeightC, int width, int height, void* chroma,
                           ptrdiff_t chromaStride, const void* luma, ptrdiff_t lumaStride,
                           const int16_t* ccAlfCoeffs, int bitDepth) {
  ORVIA_CLONE_AVX512(VVCD_BD_FN(VVCD_ALF_CcAlfClones))(ctbHeightC, width, height, chroma,
                                                       chromaStride, luma, lumaStride, ccAlfCoeffs,
                                                       bitDepth);
}

ORVIA_CLONES_AVX512 static void VVCD_BD_FN(VVCD_ALF_CcAlf2Clones)(int ctbHeightC, int width, int height, void* cb, ptrdiff_t cbStride,
                            const void* luma, ptrdiff_t lumaStride, const int16_t* cbCoeffs,
                            void* cr, ptrdiff_t crStride, const int16_t* crCoeffs, int bitDepth) {
  pixel* planes[2] = {static_cast<pixel*>(cb), static_cast<pixel*>(cr)};
  const ptrdiff_t strides[2] = {cbStride, crStride};
  const int16_t* c[2] = {cbCoeffs, crCoeffs};
  ccAlf<2>(ctbHeightC, width, height, planes, strides, static_cast<const pixel*>(luma), lumaStride,
           c, familyDepth(bitDepth));
}

// The clone of the level cap (ORVIA_CPU_LEVEL) or the loader's choice.
void VVCD_BD_FN(VVCD_ALF_CcAlf2)(int ctbHeightC, int width, int height, void* cb, ptrdiff_t cbStride,
                            const void* luma, ptrdiff_t lumaStride, const int16_t* cbCoeffs,
                            void* cr, ptrdiff_t crStride, const int16_t* crCoeffs, int bitDepth) {
  ORVIA_CLONE_AVX512(VVCD_BD_FN(VVCD_ALF_CcAlf2Clones))(ctbHeightC, width, height, cb, cbStride,
                                                        luma, lumaStride, cbCoeffs, cr, crStride,
                                                        crCoeffs, bitDepth);
}
