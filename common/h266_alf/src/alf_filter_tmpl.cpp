// Adaptive loop filter of a luma block (7x7 diamond) and of a chroma CTB (5x5
// diamond), for one sample size. The output goes 4 rows above and 4 columns
// left of the source in the same plane; rows are produced top to bottom, so no
// output overwrites a sample that a later output reads.
#include <algorithm>
#include <cstring>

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

template <bool kProduct16>
inline int product(int16_t c, int16_t p) {
  if (kProduct16) return static_cast<int16_t>(c * p);
  return static_cast<int>(c) * static_cast<int>(p);
}

// The class and transpose of a 4x4 block pick its coefficients and clips, so
// for each band of 4 rows they are spread into per-column rows first; the
// sample loop then runs over whole contiguous rows with the same arithmetic in
// every column, which the compiler turns into vector code.
constexpr int kBand = 128;  // columns per pass

template <bool kClip, bool kProduct16 = false>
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
        // Two blocks (8 columns) a store: the coefficients from their
        // four-lane copies, each clip spread over four lanes by one
        // multiplication. The width is a multiple of 8.
        for (int bx = 0; bx < n; bx += 8) {
          const int k0 = cls[bx >> 2], t0 = trn[bx >> 2];
          const int k1 = cls[(bx >> 2) + 1], t1 = trn[(bx >> 2) + 1];
          for (int i = 0; i < 12; ++i) {
            uint64_t v[2];
            std::memcpy(&v[0], coeffs->broadcast[t0][k0][i], 8);
            std::memcpy(&v[1], coeffs->broadcast[t1][k1][i], 8);
            std::memcpy(&cw[i][bx], v, sizeof(v));
            if (kClip) {
              const uint64_t l[2] = {clips->compact[t0][k0][i] * uint64_t{0x0001000100010001},
                                     clips->compact[t1][k1][i] * uint64_t{0x0001000100010001}};
              std::memcpy(&cm[i][bx], l, sizeof(l));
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
      // With kProduct16 (coefficients within +-63, or clips that keep pair
      // sums within +-64) each product also fits 16 bits.
#define VVCD_ALF_TAP(i, a, b) product<kProduct16>(cw[i][x], pair<kClip>(a, b, cur, kClip ? cm[i][x] : int16_t{0}))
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


#if VVCD_BITDEPTH == 8
// 8-bit luma over columns in steps of 16 whose samples, with the 3-sample
// margin, span less than 128 (smallRange): every difference from the centre
// fits a signed byte, and a byte clip masked to 7 bits (255 becomes 127)
// clips nothing such a difference needs. Pair sums take 16 bits. With
// kTriple (coefficients within +-42) three pair products and 16 stay within
// 3 * 42 * 254 + 16 = 32,020: four 16-bit partials carry the whole sum and
// the rounding 64, widened only to be added; otherwise the products are
// formed in 32 bits.
template <bool kClip, bool kTriple>
__attribute__((always_inline)) inline void lumaFilterNarrow(
    int rowsToCtbBottom, int width, int height, const uint8_t* classMap, ptrdiff_t classStride,
    const uint8_t* transMap, ptrdiff_t transStride, uint8_t* dst, ptrdiff_t dstStride,
    const uint8_t* src, ptrdiff_t srcStride, const AlfLumaCoeffSet* coeffs,
    const AlfLumaClipSet* clips) {
  const int vb = (rowsToCtbBottom & 0xFF) - 4;
  alignas(64) int16_t cw[12][16];
  alignas(64) int8_t cm[12][kClip ? 16 : 1];
  for (int x0 = 0; x0 < width; x0 += 16) {
    for (int y = 0; y < height; ++y) {
      if ((y & 3) == 0) {
        const uint8_t* cls = classMap + (y >> 2) * classStride + (x0 >> 2);
        const uint8_t* trn = transMap + (y >> 2) * transStride + (x0 >> 2);
        for (int b = 0; b < 4; ++b) {
          const int k = cls[b], t = trn[b];
          for (int i = 0; i < 12; ++i)
            for (int j = 0; j < 4; ++j) {
              cw[i][4 * b + j] = coeffs->broadcast[t][k][i][j];
              if (kClip) cm[i][4 * b + j] = static_cast<int8_t>(clips->bytes[t][k][i][j] & 0x7F);
            }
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
      uint8_t* out = dst + y * dstStride + x0;
      const bool atVb = r.shift == 10;
      for (int x = 0; x < 16; ++x) {
        const uint8_t cur = s0[x];
        int16_t p[12];
#define VVCD_ALF_NARROW(i, a, b)                                                       \
  {                                                                                    \
    int8_t da = static_cast<int8_t>(static_cast<uint8_t>((a) - cur));                  \
    int8_t db = static_cast<int8_t>(static_cast<uint8_t>((b) - cur));                  \
    if (kClip) {                                                                       \
      const int8_t hi = cm[i][x], lo = static_cast<int8_t>(-hi);                       \
      da = std::max(std::min(da, hi), lo);                                             \
      db = std::max(std::min(db, hi), lo);                                             \
    }                                                                                  \
    p[i] = static_cast<int16_t>(da + db);                                              \
  }
        VVCD_ALF_NARROW(0, sD3[x], sU3[x])
        VVCD_ALF_NARROW(1, sD2[x + 1], sU2[x - 1])
        VVCD_ALF_NARROW(2, sD2[x], sU2[x])
        VVCD_ALF_NARROW(3, sD2[x - 1], sU2[x + 1])
        VVCD_ALF_NARROW(4, sD1[x + 2], sU1[x - 2])
        VVCD_ALF_NARROW(5, sD1[x + 1], sU1[x - 1])
        VVCD_ALF_NARROW(6, sD1[x], sU1[x])
        VVCD_ALF_NARROW(7, sD1[x - 1], sU1[x + 1])
        VVCD_ALF_NARROW(8, sD1[x - 2], sU1[x + 2])
        VVCD_ALF_NARROW(9, s0[x + 3], s0[x - 3])
        VVCD_ALF_NARROW(10, s0[x + 2], s0[x - 2])
        VVCD_ALF_NARROW(11, s0[x + 1], s0[x - 1])
#undef VVCD_ALF_NARROW
        int v;
        if (kTriple) {
          int sum = 0;
          for (int q = 0; q < 4; ++q)
            sum += static_cast<int16_t>(16 + cw[3 * q][x] * p[3 * q] + cw[3 * q + 1][x] * p[3 * q + 1] +
                                        cw[3 * q + 2][x] * p[3 * q + 2]);
          v = atVb ? (sum + 448) >> 10 : sum >> 7;  // the partials hold the rounding 64
        } else {
          int sum = 0;
          for (int i = 0; i < 12; ++i) sum += static_cast<int>(cw[i][x]) * p[i];
          v = (sum + r.round) >> r.shift;
        }
        out[x] = static_cast<uint8_t>(clip3(0, 255, cur + v));
      }
    }
  }
}

// Range of the chroma samples the filter may read: the block and 2 around it.
inline int chromaRange(const uint8_t* src, ptrdiff_t stride, int width, int height) {
  int lo = 255, hi = 0;
  for (int y = -2; y < height + 2; ++y) {
    const uint8_t* row = src + y * stride;
    for (int x = -2; x < width + 2; ++x) {
      lo = std::min<int>(lo, row[x]);
      hi = std::max<int>(hi, row[x]);
    }
  }
  return hi - lo;
}

// Whether the byte chroma form holds: every |c| <= 31, range <= 127 and every
// |c| * min(range, clip) <= 63, so that each product of a coefficient with its
// (byte, wrapping) pair sum is within +-126.
inline bool chromaNarrowFits(const int16_t* c, const int16_t* cl, int range) {
  if (range > 127) return false;
  for (int j = 0; j < 6; ++j) {
    const int a = c[j] < 0 ? -c[j] : c[j];
    if (a > 31 || a * std::min<int>(range, cl[j]) > 63) return false;
  }
  return true;
}

// The byte chroma form: clips above 128 become 127 (no difference exceeds
// the range), differences, pair sums and products in bytes (a pair sum may
// wrap only where its coefficient is 0), their sum in 16 bits.
inline void chromaNarrow(int ctbHeightC, int width, int height, uint8_t* dst, ptrdiff_t dstStride,
                         const uint8_t* src, ptrdiff_t srcStride, const int16_t* c,
                         const int16_t* cl) {
  const int vb = ctbHeightC - 2;
  int8_t cb[6], lb[6];
  for (int j = 0; j < 6; ++j) {
    cb[j] = static_cast<int8_t>(c[j]);
    lb[j] = static_cast<int8_t>(cl[j] > 128 ? 127 : cl[j]);
  }
  for (int y = 0; y < height; ++y) {
    const RowReach r = chromaReach(y, vb);
    const uint8_t* s0 = src + y * srcStride;
    const uint8_t* sU1 = s0 - r.y1 * srcStride;
    const uint8_t* sD1 = s0 + r.y1 * srcStride;
    const uint8_t* sU2 = s0 - r.y2 * srcStride;
    const uint8_t* sD2 = s0 + r.y2 * srcStride;
    uint8_t* out = dst + y * dstStride;
    const int16_t round = static_cast<int16_t>(r.round);
    const int shift = r.shift;
    for (int x = 0; x < width; ++x) {
      const uint8_t cur = s0[x];
      int16_t sum = round;
#define VVCD_ALF_CHROMA_NARROW(j, a, b)                                              \
  {                                                                                  \
    int8_t da = static_cast<int8_t>(static_cast<uint8_t>((a) - cur));                \
    int8_t db = static_cast<int8_t>(static_cast<uint8_t>((b) - cur));                \
    da = std::max(std::min(da, lb[j]), static_cast<int8_t>(-lb[j]));                 \
    db = std::max(std::min(db, lb[j]), static_cast<int8_t>(-lb[j]));                 \
    const int8_t ps = static_cast<int8_t>(static_cast<uint8_t>(da + db));            \
    sum = static_cast<int16_t>(sum + static_cast<int8_t>(static_cast<uint8_t>(cb[j] * ps))); \
  }
      VVCD_ALF_CHROMA_NARROW(0, sD2[x], sU2[x])
      VVCD_ALF_CHROMA_NARROW(1, sD1[x + 1], sU1[x - 1])
      VVCD_ALF_CHROMA_NARROW(2, sD1[x], sU1[x])
      VVCD_ALF_CHROMA_NARROW(3, sD1[x - 1], sU1[x + 1])
      VVCD_ALF_CHROMA_NARROW(4, s0[x + 2], s0[x - 2])
      VVCD_ALF_CHROMA_NARROW(5, s0[x + 1], s0[x - 1])
#undef VVCD_ALF_CHROMA_NARROW
      out[x] = static_cast<uint8_t>(clip3(0, 255, cur + (sum >> shift)));
    }
  }
}
#endif

}  // namespace

// The byte luma filters run on 16-column regions: the x86-64-v4 clone's
// 64-lane loops never start there and its narrower tails are slower than the
// AVX2 clone (3 to 5 times per CTB), so they have no such clone.
#if VVCD_BITDEPTH == 8
#define VVCD_LUMA_CLONES ORVIA_CLONES_AVX2
#else
#define VVCD_LUMA_CLONES ORVIA_CLONES_AVX512
#endif

VVCD_LUMA_CLONES static void VVCD_BD_FN(VVCD_ALF_LumaFilterClones)(
    int rowsToCtbBottom, int width, int height, const uint8_t* classMap, ptrdiff_t classStride,
    const uint8_t* transMap, ptrdiff_t transStride, void* dst, ptrdiff_t dstStride,
    const void* src, ptrdiff_t srcStride, const AlfLumaCoeffSet* coeffs,
    const AlfLumaClipSet* /*clips*/, int smallRange, int coeffRange, int bitDepth) {
#if VVCD_BITDEPTH == 8
  if (smallRange && width % 16 == 0) {
    if (coeffRange == 1)
      lumaFilterNarrow<false, true>(rowsToCtbBottom, width, height, classMap, classStride, transMap,
                                    transStride, static_cast<uint8_t*>(dst), dstStride,
                                    static_cast<const uint8_t*>(src), srcStride, coeffs, nullptr);
    else
      lumaFilterNarrow<false, false>(rowsToCtbBottom, width, height, classMap, classStride, transMap,
                                     transStride, static_cast<uint8_t*>(dst), dstStride,
                                     static_cast<const uint8_t*>(src), srcStride, coeffs, nullptr);
    return;
  }
#else
  (void)smallRange;
  (void)coeffRange;
#endif
  lumaFilter<false>(rowsToCtbBottom, width, height, classMap, classStride, transMap, transStride,
                    static_cast<pixel*>(dst), dstStride, static_cast<const pixel*>(src), srcStride,
                    coeffs, nullptr, familyDepth(bitDepth));
}

VVCD_LUMA_CLONES static void VVCD_BD_FN(VVCD_ALF_LumaFilterClipClones)(
    int rowsToCtbBottom, int width, int height, const uint8_t* classMap, ptrdiff_t classStride,
    const uint8_t* transMap, ptrdiff_t transStride, void* dst, ptrdiff_t dstStride,
    const void* src, ptrdiff_t srcStride, const AlfLumaCoeffSet* coeffs,
    const AlfLumaClipSet* clips, int smallRange, int coeffRange, int bitDepth) {
#if VVCD_BITDEPTH == 8
  uint8_t* d8 = static_cast<uint8_t*>(dst);
  const uint8_t* s8 = static_cast<const uint8_t*>(src);
  if (smallRange && width % 16 == 0) {
    if (coeffRange == 1)
      lumaFilterNarrow<true, true>(rowsToCtbBottom, width, height, classMap, classStride, transMap,
                                   transStride, d8, dstStride, s8, srcStride, coeffs, clips);
    else
      lumaFilterNarrow<true, false>(rowsToCtbBottom, width, height, classMap, classStride, transMap,
                                    transStride, d8, dstStride, s8, srcStride, coeffs, clips);
    return;
  }
  if (coeffRange != 0) {
    lumaFilter<true, true>(rowsToCtbBottom, width, height, classMap, classStride, transMap,
                           transStride, d8, dstStride, s8, srcStride, coeffs, clips, 8);
    return;
  }
#else
  (void)smallRange;
  (void)coeffRange;
#endif
  lumaFilter<true>(rowsToCtbBottom, width, height, classMap, classStride, transMap, transStride,
                   static_cast<pixel*>(dst), dstStride, static_cast<const pixel*>(src), srcStride,
                   coeffs, clips, familyDepth(bitDepth));
}

#if VVCD_BITDEPTH == 8
#define VVCD_CLONE_LUMA ORVIA_CLONE_AVX2
#else
#define VVCD_CLONE_LUMA ORVIA_CLONE_AVX512
#endif

// The clones of the level cap (ORVIA_CPU_LEVEL) or the loader's choice.
void VVCD_BD_FN(VVCD_ALF_LumaFilter)(int rowsToCtbBottom, int width, int height,
                                     const uint8_t* classMap, ptrdiff_t classStride,
                                     const uint8_t* transMap, ptrdiff_t transStride, void* dst,
                                     ptrdiff_t dstStride, const void* src, ptrdiff_t srcStride,
                                     const AlfLumaCoeffSet* coeffs, const AlfLumaClipSet* clips,
                                     int smallRange, int coeffRange, int bitDepth) {
  VVCD_CLONE_LUMA(VVCD_BD_FN(VVCD_ALF_LumaFilterClones))(
      rowsToCtbBottom, width, height, classMap, classStride, transMap, transStride, dst, dstStride,
      src, srcStride, coeffs, clips, smallRange, coeffRange, bitDepth);
}

void VVCD_BD_FN(VVCD_ALF_LumaFilterClip)(int rowsToCtbBottom, int width, int height,
                                         const uint8_t* classMap, ptrdiff_t classStride,
                                         const uint8_t* transMap, ptrdiff_t transStride,
                                         void* dst, ptrdiff_t dstStride, const void* src,
                                         ptrdiff_t srcStride, const AlfLumaCoeffSet* coeffs,
                                         const AlfLumaClipSet* clips, int smallRange,
                                         int coeffRange, int bitDepth) {
  VVCD_CLONE_LUMA(VVCD_BD_FN(VVCD_ALF_LumaFilterClipClones))(
      rowsToCtbBottom, width, height, classMap, classStride, transMap, transStride, dst, dstStride,
      src, srcStride, coeffs, clips, smallRange, coeffRange, bitDepth);
}
#undef VVCD_CLONE_LUMA
#undef VVCD_LUMA_CLONES

ORVIA_CLONES_AVX512 static void VVCD_BD_FN(VVCD_ALF_ChromaFilterClones)(int ctbHeightC, int width, int height, void* dstV,
                                  ptrdiff_t dstStride, const void* srcV, ptrdiff_t srcStride,
                                  const int16_t* c, const int16_t* cl, int bitDepthArg) {
  const int bitDepth = familyDepth(bitDepthArg);
  const int maxVal = (1 << bitDepth) - 1;
  const int vb = ctbHeightC - 2;
  pixel* dst = static_cast<pixel*>(dstV);
  const pixel* src = static_cast<const pixel*>(srcV);
#if VVCD_BITDEPTH == 8
  if (chromaNarrowFits(c, cl, chromaRange(src, srcStride, width, height))) {
    chromaNarrow(ctbHeightC, width, height, dst, dstStride, src, srcStride, c, cl);
    return;
  }
#endif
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

// The clone of the level cap (ORVIA_CPU_LEVEL) or the loader's choice.
void VVCD_BD_FN(VVCD_ALF_ChromaFilter)(int ctbHeightC, int width, int height, void* dstV,
                                  ptrdiff_t dstStride, const void* srcV, ptrdiff_t srcStride,
                                  const int16_t* c, const int16_t* cl, int bitDepthArg) {
  ORVIA_CLONE_AVX512(VVCD_BD_FN(VVCD_ALF_ChromaFilterClones))(ctbHeightC, width, height, dstV,
                                                              dstStride, srcV, srcStride, c, cl,
                                                              bitDepthArg);
}
