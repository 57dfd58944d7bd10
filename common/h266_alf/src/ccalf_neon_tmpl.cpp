// NEON form of the cross-component ALF of one sample size (compiled once per
// depth, see kernel_bitdepth.h and kernel_neon.h). Eight chroma samples per
// step from de-interleaving loads of their luma rows (even columns are the
// samples under the chroma ones, odd columns their right neighbours); luma
// differences in 16 bits, products and sums in 32 bits as the portable kernel
// forms them. A last group of 4 chroma samples takes the portable arithmetic
// sample by sample (an eight-wide load would read past the block's margin).
#include <arm_neon.h>

#include <cstddef>

#include "alf_kernels.h"
#include "alf_neon_fill.h"
#include "kernel_bitdepth.h"
#include "kernel_neon.h"
#include "kernel_neon_lanes.h"

namespace {

inline void reach(int lumaRow, int vb, int& yM1, int& yP1, int& yP2) {
  if (lumaRow == vb) {
    yM1 = 0; yP1 = 0; yP2 = 0;
  } else if (lumaRow == vb - 2) {
    yM1 = -1; yP1 = 1; yP2 = 1;
  } else {
    yM1 = -1; yP1 = 1; yP2 = 2;
  }
}

// Luma columns 2x (val[0]) and 2x + 1 (val[1]) of eight chroma samples x,
// starting at p, as signed 16-bit lanes.
struct Cols {
  int16x8_t even, odd;
};
inline Cols load2(const pixel* p) {
#if VVCD_BITDEPTH == 8
  const uint8x8x2_t v = vld2_u8(p);
  return {vreinterpretq_s16_u16(vmovl_u8(v.val[0])), vreinterpretq_s16_u16(vmovl_u8(v.val[1]))};
#else
  const uint16x8x2_t v = vld2q_u16(p);
  return {vreinterpretq_s16_u16(v.val[0]), vreinterpretq_s16_u16(v.val[1])};
#endif
}

// The seven luma differences from the centre of eight chroma samples.
struct Diffs {
  int16x8_t d[7];
};
inline Diffs diffs(const pixel* l, ptrdiff_t ls, int yM1, int yP1, int yP2) {
  const Cols mid = load2(l);          // 2x, 2x + 1
  const Cols left = load2(l - 1);     // 2x - 1
  const Cols up = load2(l + yM1 * ls);
  const Cols dn = load2(l + yP1 * ls);
  const Cols dnL = load2(l + yP1 * ls - 1);
  const Cols dn2 = load2(l + yP2 * ls);
  const int16x8_t cur = mid.even;
  return {{vsubq_s16(up.even, cur), vsubq_s16(left.even, cur), vsubq_s16(mid.odd, cur),
           vsubq_s16(dnL.even, cur), vsubq_s16(dn.even, cur), vsubq_s16(dn.odd, cur),
           vsubq_s16(dn2.even, cur)}};
}

inline int16x8_t correction(const Diffs& df, const int16_t* c, int half) {
  int32x4_t lo = vdupq_n_s32(0), hi = vdupq_n_s32(0);
  for (int i = 0; i < 7; ++i) {
    const int16x4_t ci = vdup_n_s16(c[i]);
    lo = vmlal_s16(lo, vget_low_s16(df.d[i]), ci);
    hi = vmlal_s16(hi, vget_high_s16(df.d[i]), ci);
  }
  lo = vrshrq_n_s32(lo, 7);  // (sum + 64) >> 7
  hi = vrshrq_n_s32(hi, 7);
  const int32x4_t vLo = vdupq_n_s32(-half), vHi = vdupq_n_s32(half - 1);
  lo = vminq_s32(vmaxq_s32(lo, vLo), vHi);
  hi = vminq_s32(vmaxq_s32(hi, vLo), vHi);
  return vcombine_s16(vmovn_s32(lo), vmovn_s32(hi));
}

#if VVCD_BITDEPTH == 8
// Coefficients within +-15 (powers of two, so at most 8): the sum stays
// within 7 * 15 * 255 + 64 = 26,839 and products and sums take 16 bits; the
// correction is clamped to -128..127.
inline int16x8_t correction16(const Diffs& df, const int16_t* c) {
  int16x8_t sum = vdupq_n_s16(64);
  for (int i = 0; i < 7; ++i) sum = vmlaq_s16(sum, df.d[i], vdupq_n_s16(c[i]));
  sum = vshrq_n_s16(sum, 7);
  return vminq_s16(vmaxq_s16(sum, vdupq_n_s16(-128)), vdupq_n_s16(127));
}

inline bool within15(const int16_t* const* coeffs, int planes) {
  for (int p = 0; p < planes; ++p)
    for (int i = 0; i < 7; ++i)
      if (coeffs[p][i] < -15 || coeffs[p][i] > 15) return false;
  return true;
}
#endif

inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

inline int correction1(const pixel* l, ptrdiff_t ls, int yM1, int yP1, int yP2, const int16_t* c,
                       int half) {
  const int cur = l[0];
  const int sum = c[0] * (l[yM1 * ls] - cur) + c[1] * (l[-1] - cur) + c[2] * (l[1] - cur) +
                  c[3] * (l[yP1 * ls - 1] - cur) + c[4] * (l[yP1 * ls] - cur) +
                  c[5] * (l[yP1 * ls + 1] - cur) + c[6] * (l[yP2 * ls] - cur);
  return clip3(-half, half - 1, (sum + 64) >> 7);
}

template <int kPlanes>
void ccAlf(int ctbHeightC, int width, int height, pixel* const* chroma,
           const ptrdiff_t* chromaStride, const pixel* luma, ptrdiff_t ls,
           const int16_t* const* coeffs, int bitDepth) {
  const int maxVal = (1 << bitDepth) - 1, half = 1 << (bitDepth - 1);
  const int16x8_t vMax = vdupq_n_s16(static_cast<int16_t>(maxVal));
  const int vb = 2 * ctbHeightC - 4;
#if VVCD_BITDEPTH == 8
  const bool narrow = within15(coeffs, kPlanes);
#else
  const bool narrow = false;
#endif
  for (int y = 0; y < height; ++y) {
    int yM1, yP1, yP2;
    reach(2 * y, vb, yM1, yP1, yP2);
    const pixel* lrow = luma + 2 * y * ls;
    int x = 0;
    for (; x + 8 <= width; x += 8) {
      const Diffs df = diffs(lrow + 2 * x, ls, yM1, yP1, yP2);
      for (int p = 0; p < kPlanes; ++p) {
        pixel* c = chroma[p] + y * chromaStride[p] + x;
#if VVCD_BITDEPTH == 8
        if (narrow) {
          storeClamped8(c, vaddq_s16(loadSigned8(c), correction16(df, coeffs[p])), vMax);
          continue;
        }
#endif
        storeClamped8(c, vqaddq_s16(loadSigned8(c), correction(df, coeffs[p], half)), vMax);
      }
    }
    (void)narrow;
    for (; x < width; ++x)
      for (int p = 0; p < kPlanes; ++p) {
        pixel* c = chroma[p] + y * chromaStride[p] + x;
        *c = static_cast<pixel>(
            clip3(0, maxVal, *c + correction1(lrow + 2 * x, ls, yM1, yP1, yP2, coeffs[p], half)));
      }
  }
}

void cc_alf_neon(int ctbHeightC, int width, int height, void* chroma, ptrdiff_t chromaStride,
                 const void* luma, ptrdiff_t lumaStride, const int16_t* ccAlfCoeffs, int bitDepth) {
  pixel* planes[1] = {static_cast<pixel*>(chroma)};
  const ptrdiff_t strides[1] = {chromaStride};
  const int16_t* c[1] = {ccAlfCoeffs};
  ccAlf<1>(ctbHeightC, width, height, planes, strides, static_cast<const pixel*>(luma), lumaStride,
           c, vvcd_depth(bitDepth));
}

void cc_alf2_neon(int ctbHeightC, int width, int height, void* cb, ptrdiff_t cbStride,
                  const void* luma, ptrdiff_t lumaStride, const int16_t* cbCoeffs, void* cr,
                  ptrdiff_t crStride, const int16_t* crCoeffs, int bitDepth) {
  pixel* planes[2] = {static_cast<pixel*>(cb), static_cast<pixel*>(cr)};
  const ptrdiff_t strides[2] = {cbStride, crStride};
  const int16_t* c[2] = {cbCoeffs, crCoeffs};
  ccAlf<2>(ctbHeightC, width, height, planes, strides, static_cast<const pixel*>(luma), lumaStride,
           c, vvcd_depth(bitDepth));
}

}  // namespace

void VVCD_BD_FN(VVCD_ALF_FillCcAlfKernels_neon)(VVCD_ALF_Kernels* k, VvcdNeonSlots which) {
  // Through SIMDe on x86 (plugins/vvc/simd/bench/filter_kernels_bench.cpp)
  // 0.68 (one plane) and 0.89 (both planes) times as fast as the portable
  // kernels with their AVX2 clones at 8 bits: the portable ones stay.
  if (vvcd_neon_take(which, false)) {
    k->ccAlf = cc_alf_neon;
    k->ccAlf2 = cc_alf2_neon;
  }
}
