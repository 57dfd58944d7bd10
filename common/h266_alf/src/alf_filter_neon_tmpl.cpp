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
#include <cstring>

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

// With kProduct16 (coefficients within +-63, or clips that keep pair sums
// within +-64) each pair product is formed in 16 bits and only widened to be
// added.
template <bool kProduct16>
inline void macTap(int32x4_t& lo, int32x4_t& hi, int16x8_t c, int16x8_t d) {
  if (kProduct16) {
    const int16x8_t p = vmulq_s16(c, d);
    lo = vaddw_s16(lo, vget_low_s16(p));
    hi = vaddw_s16(hi, vget_high_s16(p));
  } else {
    mac(lo, hi, c, d);
  }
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

template <bool kClip, bool kProduct16 = false>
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
#define VVCD_ALF_TAP(i, a, b) macTap<kProduct16>(lo, hi, c[i], pairSum<kClip>(loadSigned8(a), loadSigned8(b), cur, kClip ? l[i] : zero))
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


#if VVCD_BITDEPTH == 8
// Sixteen bytes of a buffer's four 4-byte groups: the clip bytes of four
// 4x4 blocks, masked to 7 bits (255 becomes 127, which clips no difference
// of a small-range region).
inline int8x16_t clipBytes(const uint8_t* b0, const uint8_t* b1, const uint8_t* b2,
                           const uint8_t* b3) {
  alignas(16) uint8_t v[16];
  std::memcpy(v, b0, 4);
  std::memcpy(v + 4, b1, 4);
  std::memcpy(v + 8, b2, 4);
  std::memcpy(v + 12, b3, 4);
  return vreinterpretq_s8_u8(vandq_u8(vld1q_u8(v), vdupq_n_u8(0x7F)));
}

// The 8-bit luma filter of regions whose samples (with a margin of 3) span
// less than 128, sixteen samples (four 4x4 blocks) per step: differences
// from the centre in signed bytes (clipped against the masked byte clips),
// pair sums widened to 16 bits. kTriple (coefficients within +-42): for each
// sample four 16-bit partials of three pair products each, each started at
// 16, widened only to be added (at most 3 * 42 * 254 + 16 = 32,020 each);
// otherwise the products are formed in 32 bits.
template <bool kClip, bool kTriple>
void lumaNarrow(int rowsToCtbBottom, int width, int height, const uint8_t* classMap,
                ptrdiff_t classStride, const uint8_t* transMap, ptrdiff_t transStride,
                uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride,
                const AlfLumaCoeffSet* coeffs, const AlfLumaClipSet* clips) {
  const int vb = (rowsToCtbBottom & 0xFF) - 4;
  for (int x0 = 0; x0 < width; x0 += 16) {
    // Filled at the first row of every band of 4 (zeroed first only so the
    // compiler sees them set).
    int16x8_t cv[12][2] = {};
    int8x16_t lv[kClip ? 12 : 1] = {};
    for (int y = 0; y < height; ++y) {
      if ((y & 3) == 0) {
        const uint8_t* cls = classMap + (y >> 2) * classStride + (x0 >> 2);
        const uint8_t* trn = transMap + (y >> 2) * transStride + (x0 >> 2);
        const int k0 = cls[0], k1 = cls[1], k2 = cls[2], k3 = cls[3];
        const int t0 = trn[0], t1 = trn[1], t2 = trn[2], t3 = trn[3];
        for (int i = 0; i < 12; ++i) {
          cv[i][0] = vcombine_s16(vld1_s16(coeffs->broadcast[t0][k0][i]), vld1_s16(coeffs->broadcast[t1][k1][i]));
          cv[i][1] = vcombine_s16(vld1_s16(coeffs->broadcast[t2][k2][i]), vld1_s16(coeffs->broadcast[t3][k3][i]));
          if (kClip)
            lv[i] = clipBytes(clips->bytes[t0][k0][i], clips->bytes[t1][k1][i], clips->bytes[t2][k2][i],
                              clips->bytes[t3][k3][i]);
        }
      }
      const RowReach r = lumaReach(y, vb);
      const uint8_t* s0 = src + y * srcStride + x0;
      const uint8_t* sU1 = s0 - r.y1 * srcStride;
      const uint8_t* sD1 = s0 + r.y1 * srcStride;
      const uint8_t* sU2 = s0 - r.y2 * srcStride;
      const uint8_t* sD2 = s0 + r.y2 * srcStride;
      const uint8_t* sU3 = s0 - r.y3 * srcStride;
      const uint8_t* sD3 = s0 + r.y3 * srcStride;
      const uint8x16_t cur = vld1q_u8(s0);
      int16x8_t p[12][2];
      auto tap = [&](int i, const uint8_t* a, const uint8_t* b) {
        int8x16_t da = vreinterpretq_s8_u8(vsubq_u8(vld1q_u8(a), cur));
        int8x16_t db = vreinterpretq_s8_u8(vsubq_u8(vld1q_u8(b), cur));
        if (kClip) {
          const int8x16_t hi = lv[kClip ? i : 0], lo = vnegq_s8(hi);
          da = vmaxq_s8(vminq_s8(da, hi), lo);
          db = vmaxq_s8(vminq_s8(db, hi), lo);
        }
        p[i][0] = vaddl_s8(vget_low_s8(da), vget_low_s8(db));
        p[i][1] = vaddl_s8(vget_high_s8(da), vget_high_s8(db));
      };
      tap(0, sD3, sU3);
      tap(1, sD2 + 1, sU2 - 1);
      tap(2, sD2, sU2);
      tap(3, sD2 - 1, sU2 + 1);
      tap(4, sD1 + 2, sU1 - 2);
      tap(5, sD1 + 1, sU1 - 1);
      tap(6, sD1, sU1);
      tap(7, sD1 - 1, sU1 + 1);
      tap(8, sD1 - 2, sU1 + 2);
      tap(9, s0 + 3, s0 - 3);
      tap(10, s0 + 2, s0 - 2);
      tap(11, s0 + 1, s0 - 1);
      int32x4_t acc[4];
      if (kTriple) {
        // The partials carry the rounding 64; next to the virtual boundary
        // 448 more makes it 512 for the shift by 10.
        const int32x4_t extra = vdupq_n_s32(r.shift == 10 ? 448 : 0);
        for (int h = 0; h < 4; ++h) acc[h] = extra;
        for (int q = 0; q < 4; ++q)
          for (int h = 0; h < 2; ++h) {
            int16x8_t a = vdupq_n_s16(16);
            a = vmlaq_s16(a, cv[3 * q][h], p[3 * q][h]);
            a = vmlaq_s16(a, cv[3 * q + 1][h], p[3 * q + 1][h]);
            a = vmlaq_s16(a, cv[3 * q + 2][h], p[3 * q + 2][h]);
            acc[2 * h] = vaddw_s16(acc[2 * h], vget_low_s16(a));
            acc[2 * h + 1] = vaddw_s16(acc[2 * h + 1], vget_high_s16(a));
          }
      } else {
        for (int h = 0; h < 4; ++h) acc[h] = vdupq_n_s32(r.round);
        for (int i = 0; i < 12; ++i)
          for (int h = 0; h < 2; ++h) {
            acc[2 * h] = vmlal_s16(acc[2 * h], vget_low_s16(cv[i][h]), vget_low_s16(p[i][h]));
            acc[2 * h + 1] = vmlal_s16(acc[2 * h + 1], vget_high_s16(cv[i][h]), vget_high_s16(p[i][h]));
          }
      }
      const int32x4_t vShift = vdupq_n_s32(-r.shift);
      const int16x8_t lo = vcombine_s16(vqmovn_s32(vshlq_s32(acc[0], vShift)), vqmovn_s32(vshlq_s32(acc[1], vShift)));
      const int16x8_t hi = vcombine_s16(vqmovn_s32(vshlq_s32(acc[2], vShift)), vqmovn_s32(vshlq_s32(acc[3], vShift)));
      const int16x8_t curLo = vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(cur)));
      const int16x8_t curHi = vreinterpretq_s16_u16(vmovl_u8(vget_high_u8(cur)));
      vst1q_u8(dst + y * dstStride + x0,
               vcombine_u8(vqmovun_s16(vqaddq_s16(curLo, lo)), vqmovun_s16(vqaddq_s16(curHi, hi))));
    }
  }
}

// Range of the chroma samples the filter may read: the block and 2 around it.
inline int chromaRange(const uint8_t* src, ptrdiff_t stride, int width, int height) {
  uint8x16_t vLo = vdupq_n_u8(255), vHi = vdupq_n_u8(0);
  int lo = 255, hi = 0;
  const int n = width + 4;
  for (int y = -2; y < height + 2; ++y) {
    const uint8_t* row = src + y * stride - 2;
    int x = 0;
    for (; x + 16 <= n; x += 16) {
      const uint8x16_t v = vld1q_u8(row + x);
      vLo = vminq_u8(vLo, v);
      vHi = vmaxq_u8(vHi, v);
    }
    if (x < n && n >= 16) {
      const uint8x16_t v = vld1q_u8(row + n - 16);
      vLo = vminq_u8(vLo, v);
      vHi = vmaxq_u8(vHi, v);
    } else {
      for (; x < n; ++x) {
        lo = row[x] < lo ? row[x] : lo;
        hi = row[x] > hi ? row[x] : hi;
      }
    }
  }
  alignas(16) uint8_t l[16], h[16];
  vst1q_u8(l, vLo);
  vst1q_u8(h, vHi);
  for (int i = 0; i < 16; ++i) {
    lo = l[i] < lo ? l[i] : lo;
    hi = h[i] > hi ? h[i] : hi;
  }
  return hi - lo;
}

// Whether the byte chroma form holds: every |c| <= 31, range <= 127 and every
// |c| * min(range, clip) <= 63, so that each product of a coefficient with its
// (byte, wrapping) pair sum lies within +-126.
inline bool chromaNarrowFits(const int16_t* c, const int16_t* cl, int range) {
  if (range > 127) return false;
  for (int j = 0; j < 6; ++j) {
    const int a = c[j] < 0 ? -c[j] : c[j];
    const int m = cl[j] < range ? cl[j] : range;
    if (a > 31 || a * m > 63) return false;
  }
  return true;
}

// Sixteen chroma samples in bytes: clipped differences, pair sums and
// products with the coefficients (a pair sum wraps only where its
// coefficient is 0), their sum with the rounding in 16 bits.
inline void chromaNarrow16(const uint8_t* s0, ptrdiff_t stride, const RowReach& r,
                           const int8x16_t* cb, const int8x16_t* lb, uint8_t* out) {
  const uint8_t* sU1 = s0 - r.y1 * stride;
  const uint8_t* sD1 = s0 + r.y1 * stride;
  const uint8_t* sU2 = s0 - r.y2 * stride;
  const uint8_t* sD2 = s0 + r.y2 * stride;
  const uint8x16_t cur = vld1q_u8(s0);
  int16x8_t lo = vdupq_n_s16(static_cast<int16_t>(r.round)), hi = lo;
  auto tap = [&](int j, const uint8_t* a, const uint8_t* b) {
    const int8x16_t l = lb[j], nl = vnegq_s8(l);
    const int8x16_t da = vmaxq_s8(vminq_s8(vreinterpretq_s8_u8(vsubq_u8(vld1q_u8(a), cur)), l), nl);
    const int8x16_t db = vmaxq_s8(vminq_s8(vreinterpretq_s8_u8(vsubq_u8(vld1q_u8(b), cur)), l), nl);
    const int8x16_t pr = vmulq_s8(cb[j], vaddq_s8(da, db));
    lo = vaddw_s8(lo, vget_low_s8(pr));
    hi = vaddw_s8(hi, vget_high_s8(pr));
  };
  tap(0, sD2, sU2);
  tap(1, sD1 + 1, sU1 - 1);
  tap(2, sD1, sU1);
  tap(3, sD1 - 1, sU1 + 1);
  tap(4, s0 + 2, s0 - 2);
  tap(5, s0 + 1, s0 - 1);
  const int16x8_t vShift = vdupq_n_s16(static_cast<int16_t>(-r.shift));
  lo = vaddq_s16(vshlq_s16(lo, vShift), vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(cur))));
  hi = vaddq_s16(vshlq_s16(hi, vShift), vreinterpretq_s16_u16(vmovl_u8(vget_high_u8(cur))));
  vst1q_u8(out, vcombine_u8(vqmovun_s16(lo), vqmovun_s16(hi)));
}
#endif

void luma_filter_neon(int rowsToCtbBottom, int width, int height, const uint8_t* classMap,
                      ptrdiff_t classStride, const uint8_t* transMap, ptrdiff_t transStride,
                      void* dst, ptrdiff_t dstStride, const void* src, ptrdiff_t srcStride,
                      const AlfLumaCoeffSet* coeffs, const AlfLumaClipSet* /*clips*/,
                      int smallRange, int coeffRange, int bitDepth) {
#if VVCD_BITDEPTH == 8
  if (smallRange && width % 16 == 0) {
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    if (coeffRange == 1)
      lumaNarrow<false, true>(rowsToCtbBottom, width, height, classMap, classStride, transMap,
                              transStride, d, dstStride, s, srcStride, coeffs, nullptr);
    else
      lumaNarrow<false, false>(rowsToCtbBottom, width, height, classMap, classStride, transMap,
                               transStride, d, dstStride, s, srcStride, coeffs, nullptr);
    return;
  }
#else
  (void)smallRange;
  (void)coeffRange;
#endif
  lumaFilter<false>(rowsToCtbBottom, width, height, classMap, classStride, transMap, transStride,
                    static_cast<pixel*>(dst), dstStride, static_cast<const pixel*>(src), srcStride,
                    coeffs, nullptr, vvcd_depth(bitDepth));
}

void luma_filter_clip_neon(int rowsToCtbBottom, int width, int height, const uint8_t* classMap,
                           ptrdiff_t classStride, const uint8_t* transMap, ptrdiff_t transStride,
                           void* dst, ptrdiff_t dstStride, const void* src, ptrdiff_t srcStride,
                           const AlfLumaCoeffSet* coeffs, const AlfLumaClipSet* clips,
                           int smallRange, int coeffRange, int bitDepth) {
#if VVCD_BITDEPTH == 8
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  if (smallRange && width % 16 == 0) {
    if (coeffRange == 1)
      lumaNarrow<true, true>(rowsToCtbBottom, width, height, classMap, classStride, transMap,
                             transStride, d, dstStride, s, srcStride, coeffs, clips);
    else
      lumaNarrow<true, false>(rowsToCtbBottom, width, height, classMap, classStride, transMap,
                              transStride, d, dstStride, s, srcStride, coeffs, clips);
    return;
  }
  if (coeffRange != 0) {
    lumaFilter<true, true>(rowsToCtbBottom, width, height, classMap, classStride, transMap,
                           transStride, d, dstStride, s, srcStride, coeffs, clips, 8);
    return;
  }
#else
  (void)smallRange;
  (void)coeffRange;
#endif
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
#if VVCD_BITDEPTH == 8
  // The byte form where the block's range and the coefficients allow it
  // (clips above 128 become 127: no difference exceeds the range).
  const bool narrow = chromaNarrowFits(coeff, clip, chromaRange(src, srcStride, width, height));
  int8x16_t cb[6], lb[6];
  for (int j = 0; j < 6; ++j) {
    cb[j] = vdupq_n_s8(static_cast<int8_t>(coeff[j]));
    lb[j] = vdupq_n_s8(static_cast<int8_t>(clip[j] > 128 ? 127 : clip[j]));
  }
#endif
  for (int y = 0; y < height; ++y) {
    const RowReach r = chromaReach(y, vb);
    const int32x4_t vRound = vdupq_n_s32(r.round), vShift = vdupq_n_s32(-r.shift);
    const pixel* s0 = src + y * srcStride;
    pixel* out = dst + y * dstStride;
    int x = 0;
#if VVCD_BITDEPTH == 8
    if (narrow)
      for (; x + 16 <= width; x += 16) chromaNarrow16(s0 + x, srcStride, r, cb, lb, out + x);
#endif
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
