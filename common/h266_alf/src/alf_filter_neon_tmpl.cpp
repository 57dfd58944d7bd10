// NEON forms of the luma and chroma adaptive loop filters of one sample size
// (compiled once per depth, see kernel_bitdepth.h and kernel_neon.h).
//
// Both sample sizes work in 16-bit lanes: samples are below 2^10, so every
// difference, clipped difference and tap-pair sum fits (at most 2 x 1023);
// the products with the coefficients and their sum are formed in 32 bits, as
// the portable kernels keep them, so every output is the portable one. Eight
// samples per step (two 4x4 luma blocks, whose coefficients come ready as
// four-lane groups from the broadcast table); rows top to bottom and steps
// left to right, the order the displaced in-place output relies on.
#include <arm_neon.h>

#include <cstddef>

#include "alf_kernels.h"
#include "alf_neon_fill.h"
#include "kernel_bitdepth.h"
#include "kernel_neon.h"
#include "kernel_neon_lanes.h"

namespace {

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

template <bool kClip>
inline int16x8_t pairSum(int16x8_t a, int16x8_t b, int16x8_t cur, int16x8_t clip) {
  int16x8_t da = vsubq_s16(a, cur), db = vsubq_s16(b, cur);
  if (kClip) {
    const int16x8_t lo = vnegq_s16(clip);
    da = vmaxq_s16(vminq_s16(da, clip), lo);
    db = vmaxq_s16(vminq_s16(db, clip), lo);
  }
  return vaddq_s16(da, db);
}

inline void mac(int32x4_t& lo, int32x4_t& hi, int16x8_t c, int16x8_t d) {
  lo = vmlal_s16(lo, vget_low_s16(c), vget_low_s16(d));
  hi = vmlal_s16(hi, vget_high_s16(c), vget_high_s16(d));
}

// cur + ((sum + round) >> shift) for eight samples, in 16 bits again
// (saturating: the clamp to the sample range follows).
inline int16x8_t finish(int16x8_t cur, int32x4_t lo, int32x4_t hi, int32x4_t vRound,
                        int32x4_t vShift) {
  lo = vshlq_s32(vaddq_s32(lo, vRound), vShift);
  hi = vshlq_s32(vaddq_s32(hi, vRound), vShift);
  return vqaddq_s16(cur, vcombine_s16(vqmovn_s32(lo), vqmovn_s32(hi)));
}

constexpr int kMaxSteps = 128 / 8;  // eight-sample steps across a CTB

template <bool kClip>
void lumaFilter(int rowsToCtbBottom, int width, int height, const uint8_t* classMap,
                ptrdiff_t classStride, const uint8_t* transMap, ptrdiff_t transStride, pixel* dst,
                ptrdiff_t dstStride, const pixel* src, ptrdiff_t srcStride,
                const AlfLumaCoeffSet* coeffs, const AlfLumaClipSet* clips, int bitDepth) {
  const int vb = (rowsToCtbBottom & 0xFF) - 4;
  const int16x8_t vMax = vdupq_n_s16(static_cast<int16_t>((1 << bitDepth) - 1));
  // Coefficients (and clips) of each step for the current band of 4 rows.
  int16x8_t cv[kMaxSteps][12];
  int16x8_t lv[kClip ? kMaxSteps : 1][12];
  for (int x0 = 0; x0 < width; x0 += 8 * kMaxSteps) {
    const int n = width - x0 < 8 * kMaxSteps ? width - x0 : 8 * kMaxSteps;
    for (int y = 0; y < height; ++y) {
      if ((y & 3) == 0) {
        const uint8_t* cls = classMap + (y >> 2) * classStride + (x0 >> 2);
        const uint8_t* trn = transMap + (y >> 2) * transStride + (x0 >> 2);
        for (int s = 0; s < n / 8; ++s) {
          const int k0 = cls[2 * s], t0 = trn[2 * s], k1 = cls[2 * s + 1], t1 = trn[2 * s + 1];
          for (int i = 0; i < 12; ++i) {
            cv[s][i] = vcombine_s16(vld1_s16(coeffs->broadcast[t0][k0][i]),
                                    vld1_s16(coeffs->broadcast[t1][k1][i]));
            if (kClip)
              lv[s][i] = vcombine_s16(vdup_n_s16(static_cast<int16_t>(clips->compact[t0][k0][i])),
                                      vdup_n_s16(static_cast<int16_t>(clips->compact[t1][k1][i])));
          }
        }
      }
      const RowReach r = lumaReach(y, vb);
      const int32x4_t vRound = vdupq_n_s32(r.round), vShift = vdupq_n_s32(-r.shift);
      const pixel* s0 = src + y * srcStride + x0;
      const pixel* sU1 = s0 - r.y1 * srcStride;
      const pixel* sD1 = s0 + r.y1 * srcStride;
      const pixel* sU2 = s0 - r.y2 * srcStride;
      const pixel* sD2 = s0 + r.y2 * srcStride;
      const pixel* sU3 = s0 - r.y3 * srcStride;
      const pixel* sD3 = s0 + r.y3 * srcStride;
      pixel* out = dst + y * dstStride + x0;
      for (int s = 0; s < n / 8; ++s) {
        const int x = 8 * s;
        const int16x8_t* c = cv[s];
        const int16x8_t* l = lv[kClip ? s : 0];
        const int16x8_t zero = vdupq_n_s16(0);
#define VVCD_ALF_TAP(i, a, b) mac(lo, hi, c[i], pairSum<kClip>(loadSigned8(a), loadSigned8(b), cur, kClip ? l[i] : zero))
        const int16x8_t cur = loadSigned8(s0 + x);
        int32x4_t lo = vdupq_n_s32(0), hi = vdupq_n_s32(0);
        VVCD_ALF_TAP(0, sD3 + x, sU3 + x);
        VVCD_ALF_TAP(1, sD2 + x + 1, sU2 + x - 1);
        VVCD_ALF_TAP(2, sD2 + x, sU2 + x);
        VVCD_ALF_TAP(3, sD2 + x - 1, sU2 + x + 1);
        VVCD_ALF_TAP(4, sD1 + x + 2, sU1 + x - 2);
        VVCD_ALF_TAP(5, sD1 + x + 1, sU1 + x - 1);
        VVCD_ALF_TAP(6, sD1 + x, sU1 + x);
        VVCD_ALF_TAP(7, sD1 + x - 1, sU1 + x + 1);
        VVCD_ALF_TAP(8, sD1 + x - 2, sU1 + x + 2);
        VVCD_ALF_TAP(9, s0 + x + 3, s0 + x - 3);
        VVCD_ALF_TAP(10, s0 + x + 2, s0 + x - 2);
        VVCD_ALF_TAP(11, s0 + x + 1, s0 + x - 1);
#undef VVCD_ALF_TAP
        storeClamped8(out + x, finish(cur, lo, hi, vRound, vShift), vMax);
      }
    }
  }
}

void luma_filter_neon(int rowsToCtbBottom, int width, int height, const uint8_t* classMap,
                      ptrdiff_t classStride, const uint8_t* transMap, ptrdiff_t transStride,
                      void* dst, ptrdiff_t dstStride, const void* src, ptrdiff_t srcStride,
                      const AlfLumaCoeffSet* coeffs, const AlfLumaClipSet* /*clips*/,
                      int /*smallRange*/, int /*coeffRange*/, int bitDepth) {
  lumaFilter<false>(rowsToCtbBottom, width, height, classMap, classStride, transMap, transStride,
                    static_cast<pixel*>(dst), dstStride, static_cast<const pixel*>(src), srcStride,
                    coeffs, nullptr, vvcd_depth(bitDepth));
}

void luma_filter_clip_neon(int rowsToCtbBottom, int width, int height, const uint8_t* classMap,
                           ptrdiff_t classStride, const uint8_t* transMap, ptrdiff_t transStride,
                           void* dst, ptrdiff_t dstStride, const void* src, ptrdiff_t srcStride,
                           const AlfLumaCoeffSet* coeffs, const AlfLumaClipSet* clips,
                           int /*smallRange*/, int /*coeffRange*/, int bitDepth) {
  lumaFilter<true>(rowsToCtbBottom, width, height, classMap, classStride, transMap, transStride,
                   static_cast<pixel*>(dst), dstStride, static_cast<const pixel*>(src), srcStride,
                   coeffs, clips, vvcd_depth(bitDepth));
}

// The chroma filter of eight samples at s0 (rows reached through the RowReach).
inline int16x8_t chroma8(const pixel* s0, ptrdiff_t stride, const RowReach& r,
                         const int16x8_t* c, const int16x8_t* l, int32x4_t vRound,
                         int32x4_t vShift) {
  const pixel* sU1 = s0 - r.y1 * stride;
  const pixel* sD1 = s0 + r.y1 * stride;
  const pixel* sU2 = s0 - r.y2 * stride;
  const pixel* sD2 = s0 + r.y2 * stride;
  const int16x8_t cur = loadSigned8(s0);
  int32x4_t lo = vdupq_n_s32(0), hi = vdupq_n_s32(0);
  mac(lo, hi, c[0], pairSum<true>(loadSigned8(sD2), loadSigned8(sU2), cur, l[0]));
  mac(lo, hi, c[1], pairSum<true>(loadSigned8(sD1 + 1), loadSigned8(sU1 - 1), cur, l[1]));
  mac(lo, hi, c[2], pairSum<true>(loadSigned8(sD1), loadSigned8(sU1), cur, l[2]));
  mac(lo, hi, c[3], pairSum<true>(loadSigned8(sD1 - 1), loadSigned8(sU1 + 1), cur, l[3]));
  mac(lo, hi, c[4], pairSum<true>(loadSigned8(s0 + 2), loadSigned8(s0 - 2), cur, l[4]));
  mac(lo, hi, c[5], pairSum<true>(loadSigned8(s0 + 1), loadSigned8(s0 - 1), cur, l[5]));
  return finish(cur, lo, hi, vRound, vShift);
}

void chroma_filter_neon(int ctbHeightC, int width, int height, void* dstV, ptrdiff_t dstStride,
                        const void* srcV, ptrdiff_t srcStride, const int16_t* coeff,
                        const int16_t* clip, int bitDepthArg) {
  const int bitDepth = vvcd_depth(bitDepthArg);
  const int16x8_t vMax = vdupq_n_s16(static_cast<int16_t>((1 << bitDepth) - 1));
  const int vb = ctbHeightC - 2;
  pixel* dst = static_cast<pixel*>(dstV);
  const pixel* src = static_cast<const pixel*>(srcV);
  int16x8_t c[6], l[6];
  for (int j = 0; j < 6; ++j) {
    c[j] = vdupq_n_s16(coeff[j]);
    l[j] = vdupq_n_s16(clip[j]);
  }
  for (int y = 0; y < height; ++y) {
    const RowReach r = chromaReach(y, vb);
    const int32x4_t vRound = vdupq_n_s32(r.round), vShift = vdupq_n_s32(-r.shift);
    const pixel* s0 = src + y * srcStride;
    pixel* out = dst + y * dstStride;
    int x = 0;
    for (; x + 8 <= width; x += 8) storeClamped8(out + x, chroma8(s0 + x, srcStride, r, c, l, vRound, vShift), vMax);
    if (x < width) {
      // A last group of 4: the eight-sample form on a copy of the 5 rows
      // and 2 + 4 + 2 columns it reads, padded, and only 4 results stored.
      pixel tmp[5][12] = {};
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx < 6; ++dx) {
          const int ry = dy < 0 ? (-dy == 1 ? r.y1 : r.y2) : (dy == 1 ? r.y1 : dy == 2 ? r.y2 : 0);
          tmp[dy + 2][dx + 2] = s0[(dy < 0 ? -ry : ry) * srcStride + x + dx];
        }
      const RowReach local{1, 2, 0, r.round, r.shift};
      const int16x8_t v = chroma8(&tmp[2][2], 12, local, c, l, vRound, vShift);
      pixel res[8];
      storeClamped8(res, v, vMax);
      for (int i = 0; i < 4; ++i) out[x + i] = res[i];
    }
  }
}

}  // namespace

void VVCD_BD_FN(VVCD_ALF_FillFilterKernels_neon)(VVCD_ALF_Kernels* k, VvcdNeonSlots which) {
  // Through SIMDe on x86 (plugins/vvc/simd/bench/filter_kernels_bench.cpp)
  // the portable kernels with their AVX2 clones are faster: the NEON luma
  // filters run at 0.47 to 0.59 times their speed, the chroma filter at 0.43
  // to 0.56 times.
  if (vvcd_neon_take(which, false)) {
    k->lumaFilter = luma_filter_neon;
    k->lumaFilterClip = luma_filter_clip_neon;
  }
  if (vvcd_neon_take(which, false)) k->chromaFilter = chroma_filter_neon;
}
