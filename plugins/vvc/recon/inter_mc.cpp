// Motion compensation of inter coding units (see inter_mc.h).
#include "inter_mc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "inter_gpm.h"
#include "inter_motion_internal.h"
#include "inter_tables.h"
#include "log.h"

namespace {

using vvcd_inter_detail::log2_of;

// 8-bit samples take one byte and deeper ones two. Strides and positions in this code count
// samples, so byte addresses are scaled by this value.
int bytes_of(int bitDepth) { return bitDepth > 8 ? 2 : 1; }

// There is no bounds check: callers clamp or test the coordinates first. The row offset is formed
// in ptrdiff_t so that row times stride cannot overflow an int, and the sum is scaled to bytes
// last.
const uint8_t* at(const VVCD_PlaneView& p, int x, int y, int bytes) {
  return static_cast<const uint8_t*>(p.origin) + (static_cast<ptrdiff_t>(y) * p.stride + x) * bytes;
}

uint8_t* at_mut(const VVCD_PlaneView& p, int x, int y, int bytes) {
  return static_cast<uint8_t*>(p.origin) + (static_cast<ptrdiff_t>(y) * p.stride + x) * bytes;
}

}  // namespace

namespace {

// Next multiple of 128: 1 gives 128, 128 stays 128, 129 gives 256.
size_t round128(size_t n) { return (n + 127) / 128 * 128; }

// Scratch of one context for CTUs of ctbSize, each buffer on a 128-byte
// boundary: first pass, fetch window, per list the luma and two chroma
// predictions, GPM offsets and masks, the affine prediction and gradients.
struct McScratch {
  // All sizes are in bytes; luma and chroma are those of one plane of one list, hence the factors
  // in total().
  size_t firstPass, fetch, luma, chroma, offsets, masks, affine;
  size_t total() const { return firstPass + fetch + 2 * (luma + 2 * chroma) + offsets + masks + affine; }
};

// Only the per-list predictions scale with the CTU size; the other buffers are sized for 128 x 128
// blocks. The first pass has 135 rows because an 8-tap vertical filter needs 7 rows more than the
// block. For ctbSize 128, one list takes 32768 bytes of luma and 8192 for each chroma plane. Each
// part is rounded up, so the total is a multiple of 128 as well.
McScratch mcScratch(int ctbSize) {
  const size_t lumaBytes = static_cast<size_t>(ctbSize) * ctbSize * sizeof(int16_t);
  return {round128(size_t{135} * 128 * sizeof(int16_t)),
          round128(size_t{VVCD_INTER_kFetchStride} * VVCD_INTER_kFetchStride * 2),
          round128(lumaBytes),
          round128(lumaBytes / 4),
          round128(size_t{64} * 4 * 4 * 2 * sizeof(int16_t)),
          round128(size_t{6} * 112 * 112),
          round128(size_t{3} * 128 * 128 * sizeof(int16_t))};
}

// Points the context's buffers into `block` (mcScratch(ctbSize).total()
// bytes, 128-byte aligned) and builds the GPM tables there.
void carveMc(VVCD_InterMc* mc, uint8_t* block, int ctbSize) {
  // The order and sizes of the steps below must add up to total(); a buffer added to one place and
  // not the other would make neighbours overlap or run past the block.
  const McScratch s = mcScratch(ctbSize);
  mc->firstPass = reinterpret_cast<int16_t*>(block);
  mc->fetch = block + s.firstPass;
  uint8_t* p = block + s.firstPass + s.fetch;
  for (int l = 0; l < 2; ++l) {
    mc->pred[l][0] = reinterpret_cast<int16_t*>(p);
    mc->pred[l][1] = reinterpret_cast<int16_t*>(p + s.luma);
    mc->pred[l][2] = reinterpret_cast<int16_t*>(p + s.luma + s.chroma);
    p += s.luma + 2 * s.chroma;
  }
  mc->gpmOffsets = reinterpret_cast<int16_t(*)[4][4][2]>(p);
  mc->gpmMasks = p + s.offsets;
  // One allocation of three 128 x 128 planes: the prediction, then the horizontal and the vertical
  // gradient.
  int16_t* a = reinterpret_cast<int16_t*>(p + s.offsets + s.masks);
  mc->affinePred = a;
  mc->profGradX = a + 128 * 128;
  mc->profGradY = a + 2 * 128 * 128;
  // Runs last because it writes through the two GPM pointers set above.
  VVCD_INTER_InitGpmTables(mc->gpmMasks, mc->gpmOffsets);
}

// The context is padded to a 128-byte boundary so that the scratch placed directly behind it
// starts aligned.
constexpr size_t kMcFixedBytes = (sizeof(VVCD_InterMc) + 127) / 128 * 128;

}  // namespace

// The context is cleared before any check, so storage is null after a failure and
// VVCD_INTER_McFree may still be called. A CTU size below 16 is refused too. The context must not
// already own a block, since clearing it would lose the pointer.
int VVCD_INTER_McInit(VVCD_InterMc* mc, int bitDepth, int ctbSize) {
  std::memset(mc, 0, sizeof(*mc));
  if ((bitDepth != 8 && bitDepth != 10) || ctbSize < 16 || ctbSize > 128) return -1;
  if (!VVCD_INTER_InitKernels(&mc->kernels, bitDepth)) return -1;
  // aligned_alloc wants a size that is a multiple of the alignment, which the rounding of each
  // part provides.
  uint8_t* block = static_cast<uint8_t*>(std::aligned_alloc(128, mcScratch(ctbSize).total()));
  if (!block) return -1;
  mc->storage = block;
  mc->bitDepth = bitDepth;
  mc->ctbSize = ctbSize;
  carveMc(mc, block, ctbSize);
  return 0;
}

// A null storage makes this a no-op, so a second call does no harm. The other pointers keep their
// old addresses into the released block, so the context has to be initialised again before it
// predicts.
void VVCD_INTER_McFree(VVCD_InterMc* mc) {
  std::free(mc->storage);
  mc->storage = nullptr;
}

// The result is the context rounded to 128 bytes plus its scratch. Being a multiple of 128, it
// keeps consecutive contexts aligned when used as a pitch.
int VVCD_INTER_BufferSize(uint32_t* size, int ctuSize, uint8_t bitDepth) {
  (void)bitDepth;  // every scratch buffer holds 16-bit samples
  if (!size || ctuSize < 16 || ctuSize > 128)
    return vvc::logFailure("VVCD_INTER_BufferSize", __LINE__, -3);
  *size = static_cast<uint32_t>(kMcFixedBytes + mcScratch(ctuSize).total());
  return 0;
}

int VVCD_INTER_Init(void* block, VVCD_InterMc** contexts, uint32_t count, uint32_t ctuSize,
                    uint8_t bitDepth) {
  if (!block || !contexts) return vvc::logFailure("VVCD_INTER_Init", __LINE__, -3);
  // Checked after the pointers but before the CTU size: null pointers fail even for count 0, while
  // an out-of-range CTU size then goes unnoticed.
  if (count == 0) return 0;
  uint32_t pitch = 0;
  // Supplies the pitch and also does the range check of ctuSize, which has to come before anything
  // is written to the block.
  if (VVCD_INTER_BufferSize(&pitch, static_cast<int>(ctuSize), bitDepth) != 0)
    return vvc::logFailure("VVCD_INTER_Init", __LINE__, -3);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* at = static_cast<uint8_t*>(block) + static_cast<size_t>(i) * pitch;
    // The parentheses value-initialise the context, so storage is null and VVCD_INTER_McFree
    // releases nothing of the caller's block.
    auto* mc = new (at) VVCD_InterMc();
    // Depths other than 8 and 10 keep only the depth-independent entries;
    // the reconstruction refuses such streams before it predicts.
    VVCD_INTER_InitKernels(&mc->kernels, bitDepth);
    mc->bitDepth = bitDepth;
    mc->ctbSize = static_cast<int32_t>(ctuSize);
    carveMc(mc, at + kMcFixedBytes, static_cast<int>(ctuSize));
    contexts[i] = mc;
  }
  return 0;
}

// Limits are in 1/16 luma samples. With bx 64, picture width 1920 and CTU size 128, x is kept
// within -16 * 199 = -3184 and 16 * 1863 = 29808. A block at either limit already lies wholly in
// the padding. The fraction bits change when a limit applies, so phases must be taken after the
// clamp.
VVCD_Mv VVCD_INTER_ClampMv(VVCD_Mv mv, int bx, int by, int pictureWidth, int pictureHeight,
                           int ctbSize) {
  return {std::clamp(mv.x, -16 * (bx + ctbSize + 7), 16 * (pictureWidth - bx + 7)),
          std::clamp(mv.y, -16 * (by + ctbSize + 7), 16 * (pictureHeight - by + 7))};
}

namespace {

// n bytes (n > 0) of a row copied inline in fixed-size moves, the last one
// overlapping the one before: a padded fetch copies a short run per row, for
// which the library call costs more than the copy.
inline void copyRun(uint8_t* d, const uint8_t* s, size_t n) {
  // For n = 20 one move covers bytes 0 to 15 and the last covers 4 to 19; for n = 11 the two
  // 8-byte moves cover 0 to 7 and 3 to 10. Overlapped bytes are written twice with the same value,
  // and nothing outside the n bytes is touched. Source and destination must not overlap.
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) std::memcpy(d + i, s + i, 16);
    if (i < n) std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  }
}

}  // namespace

void VVCD_INTER_FetchPadded(void* dst, const VVCD_PlaneView& plane, int dstStride, int w, int h,
                            int x0, int y0, int bitDepth) {
  if (plane.width <= 0 || plane.height <= 0 || w <= 0) return;
  const int bytes = bytes_of(bitDepth);
  // Each row is the clamped source row: a run of its first sample, the part
  // inside the plane, a run of its last sample.
  const int inLo = std::clamp(x0, 0, plane.width), inHi = std::clamp(x0 + w, 0, plane.width);
  // Clamping to w handles a block wholly left of the plane. Plane width 100, w 8: x0 = -3 gives
  // left 3, mid 5, right 0; x0 = -20 gives left 8 and nothing else; x0 = 120 gives left 0, mid 0,
  // right 8.
  const int left = std::clamp(-x0, 0, w);
  const int mid = inHi > inLo ? inHi - inLo : 0;
  const int right = w - left - mid;
  for (int j = 0; j < h; ++j) {
    // Rows above the plane repeat row 0 and rows below it repeat the last row.
    const int sy = std::clamp(y0 + j, 0, plane.height - 1);
    uint8_t* d = static_cast<uint8_t*>(dst) + static_cast<ptrdiff_t>(j) * dstStride * bytes;
    const uint8_t* first = at(plane, 0, sy, bytes);
    const uint8_t* last = at(plane, plane.width - 1, sy, bytes);
    if (bytes == 2) {
      // The row's end samples are read only where the block reaches past
      // them: they lie in other cache lines than the block's part.
      uint16_t* d16 = reinterpret_cast<uint16_t*>(d);
      if (left > 0) {
        uint16_t a;
        std::memcpy(&a, first, 2);
        for (int i = 0; i < left; ++i) d16[i] = a;
      }
      // copyRun needs at least one byte, so an empty middle part is skipped.
      if (mid > 0) copyRun(d + 2 * left, at(plane, inLo, sy, bytes), static_cast<size_t>(mid) * 2);
      if (right > 0) {
        uint16_t b;
        std::memcpy(&b, last, 2);
        for (int i = 0; i < right; ++i) d16[left + mid + i] = b;
      }
    } else {
      if (left > 0) std::memset(d, *first, static_cast<size_t>(left));
      if (mid > 0) copyRun(d + left, at(plane, inLo, sy, bytes), static_cast<size_t>(mid));
      if (right > 0) std::memset(d + left + mid, *last, static_cast<size_t>(right));
    }
  }
}

// Writes only the ring, not the w x h interior. The buffer therefore needs a spare row above and
// below and a spare column on each side, which means a predStride of at least w + 2.
void VVCD_INTER_ExtendRing(const VVCD_InterMc& mc, const void* corner, int srcStride, int16_t* pred,
                           int predStride, int w, int h) {
  const int bd = mc.bitDepth, bytes = bytes_of(bd);
  const unsigned shift = static_cast<unsigned>(14 - bd);
  const uint8_t* s = static_cast<const uint8_t*>(corner);
  const ptrdiff_t ss = static_cast<ptrdiff_t>(srcStride) * bytes;
  int16_t* t = pred - predStride - 1;  // the ring's top-left
  // Slots 0, 1 and 2 serve widths 16, 8 and 4; any other width would fall into the slot for 4.
  const VVCD_INTER_ToIntermediateFn row = mc.kernels.toIntermediate[w == 16 ? 0 : (w == 8 ? 1 : 2)];
  row(s + bytes, t + 1, w, shift, bd);
  row(s + (h + 1) * ss + bytes, t + static_cast<ptrdiff_t>(h + 1) * predStride + 1, w, shift, bd);
  auto convert = [&](const uint8_t* q) {
    const int v = bytes == 2 ? *reinterpret_cast<const uint16_t*>(q) : *q;
    // Scales to 14 bits and centres on zero so the value fits int16_t: at 10 bits, 512 becomes
    // 8192 - 8192 = 0 and 1023 becomes 16368 - 8192 = 8176.
    return static_cast<int16_t>((v << shift) - 8192);
  };
  // Runs over h + 2 rows so that the four corners, which the two row conversions leave out, are
  // filled as well.
  for (int j = 0; j < h + 2; ++j) {
    const uint8_t* r = s + j * ss;
    int16_t* o = t + static_cast<ptrdiff_t>(j) * predStride;
    o[0] = convert(r);
    o[w + 1] = convert(r + (w + 1) * bytes);
  }
}

// Splits the vector into a whole-sample position and a phase, picks a source the filter taps can
// read, then runs a copy, a single pass or two passes depending on which phases are zero. Kernel
// tables are indexed by log2 of the width, so w must be a power of two: from 2 for chroma and from
// 4 for luma.
void VVCD_INTER_McBlock(VVCD_InterMc* mc, const VVCD_PlaneView& ref, int comp, VVCD_Mv mv, int x,
                        int y, int w, int h, bool hpelFilter, int16_t* toBuffer,
                        const VVCD_PlaneView* dst, int bufferStride, bool extendForBdof) {
  const VVCD_INTER_Kernels& k = mc->kernels;
  const VVCD_INTER_FilterBlock& F = VVCD_INTER_Filters;
  const int bd = mc->bitDepth, bytes = bytes_of(bd);
  const bool luma = comp == 0;
  // Chroma has half the resolution, so the same luma vector counts 1/32 chroma samples.
  const int fracBits = luma ? 4 : 5, mask = luma ? 15 : 31;
  // The arithmetic shift rounds down and the mask keeps the phase non-negative, so the two agree
  // for negative vectors: luma mv.x = -5 gives position -1 and phase 11, that is -16/16 + 11/16.
  const int ix = x + (mv.x >> fracBits), iy = y + (mv.y >> fracBits);
  const int fx = mv.x & mask, fy = mv.y & mask;
  // Source: in place when the filter window lies inside the plane, else a
  // padded copy of the window.
  const int margin = luma ? 3 : 1;
  // The 8-tap luma filter reads 3 samples before and 4 after a position, the 4-tap chroma filter 1
  // and 2. The right and bottom tests are one sample stricter than that needs; such a block merely
  // takes the padded path.
  const bool inside = luma ? (ix > 2 && iy > 2 && ix < ref.width - w - 4 && iy < ref.height - h - 4)
                           : (ix > 0 && iy > 0 && ix < ref.width - w - 2 && iy < ref.height - h - 2);
  const void* src;
  int srcStride;
  if (inside) {
    src = at(ref, ix, iy, bytes);
    srcStride = static_cast<int>(ref.stride);
  } else {
    // The window is w + 7 luma or w + 3 chroma samples wide, at most 135 for a block of 128, which
    // fits the stride of 136.
    VVCD_INTER_FetchPadded(mc->fetch, ref, VVCD_INTER_kFetchStride, w + 2 * margin + 1, h + 2 * margin + 1,
                           ix - margin, iy - margin, bd);
    // Points at the block's own first sample within the window, so filters can step back by the
    // margin just as they do in a plane.
    src = mc->fetch + (margin * VVCD_INTER_kFetchStride + margin) * bytes;
    srcStride = VVCD_INTER_kFetchStride;
  }
  // Zero asks the kernels for intermediates in tmp, one for finished samples in out. dst is not
  // read when a buffer is given.
  const int final = toBuffer ? 0 : 1;
  void* out = toBuffer ? nullptr : at_mut(*dst, x, y, bytes);
  const int outStride = toBuffer ? 0 : static_cast<int>(dst->stride);
  int16_t* tmp = toBuffer;
  const int tmpStride = bufferStride > 0 ? bufferStride : w;
  auto src_rows = [&](int rows) {
    return static_cast<const void*>(static_cast<const uint8_t*>(src) -
                                    static_cast<ptrdiff_t>(rows) * srcStride * bytes);
  };
  if (extendForBdof) {
    // The ring reaches one sample (two toward the phase) beyond the block,
    // within the filters' reach of the source.
    const ptrdiff_t corner = static_cast<ptrdiff_t>((fy >> 3) - 1) * srcStride + (fx >> 3) - 1;
    VVCD_INTER_ExtendRing(*mc, static_cast<const uint8_t*>(src) + corner * bytes, srcStride, tmp, tmpStride, w, h);
  }
  if (fx == 0 && fy == 0) {
    k.copyBlock[log2_of(w) - 1](src, srcStride, tmp, tmpStride, out, outStride, w, h, nullptr, 1,
                                final, bd);
    return;
  }
  if (luma) {
    const int kw = log2_of(w) - 2;
    const bool wide = w >= 16;
    // The alternative filter replaces only the half-sample phase, and each direction decides
    // separately.
    const bool altX = hpelFilter && fx == 8, altY = hpelFilter && fy == 8;
    const int16_t* cx = altX ? F.altHpel : F.luma[fx];
    const int16_t* cy = altY ? F.altHpel : F.luma[fy];
    const VVCD_INTER_FilterFn hor =
        altX ? k.lumaHorAltHpel[kw] : (wide ? k.lumaHorByPhase[F.phaseClass[fx]] : k.lumaHorFirst[kw]);
    if (fy == 0) {
      hor(src, srcStride, tmp, tmpStride, out, outStride, w, h, cx, 1, final, bd);
    } else if (fx == 0) {
      const VVCD_INTER_FilterFn ver = altY ? k.lumaVerOnlyAltHpel[kw] : k.lumaVerOnly[kw];
      ver(src, srcStride, tmp, tmpStride, out, outStride, w, h, cy, 1, final, bd);
    } else {
      // First pass over the rows the vertical taps reach (6-tap: 2 above, 3
      // below, stored from row 1), second pass from the block's first row.
      if (altY)
        hor(src_rows(2), srcStride, mc->firstPass + w, w, nullptr, 0, w, h + 5, cx, 1, 0, bd);
      else
        hor(src_rows(3), srcStride, mc->firstPass, w, nullptr, 0, w, h + 7, cx, 1, 0, bd);
      const VVCD_INTER_FilterFn second =
          altY ? k.lumaVerSecondAltHpel[kw]
               : (wide && !altX ? k.lumaVerSecondByPhase[F.phaseClass[fy]] : k.lumaVerSecond[kw]);
      // The argument after the coefficients is 1 where the input is reference samples and 0 here,
      // where it is first-pass intermediates.
      second(mc->firstPass + 3 * w, w, tmp, tmpStride, out, outStride, w, h, cy, 0, final, bd);
    }
    return;
  }
  const int kc = log2_of(w) - 1;
  if (fy == 0) {
    k.chromaHor[kc](src, srcStride, tmp, tmpStride, out, outStride, w, h, F.chroma[fx], 1, final, bd);
  } else if (fx == 0) {
    k.chromaVerOnly[kc](src, srcStride, tmp, tmpStride, out, outStride, w, h, F.chroma[fy], 1, final, bd);
  } else {
    // Four taps need one row above and two below, hence h + 3 rows, with the block's first row at
    // row 1 of firstPass.
    k.chromaHor[kc](src_rows(1), srcStride, mc->firstPass, w, nullptr, 0, w, h + 3, F.chroma[fx], 1, 0, bd);
    k.chromaVerSecond[kc](mc->firstPass + w, w, tmp, tmpStride, out, outStride, w, h, F.chroma[fy], 0,
                          final, bd);
  }
}

namespace {

// The rows of both references advance together; the output never overlaps
// the references (the picture being predicted is not among them). The plain
// per-sample form is what the compiler turns into rounding-average vector
// instructions (a fixed 8-sample step through a temporary array stayed
// scalar, one load and insert per sample).
template <class Pixel>
void average_whole(const uint8_t* a, ptrdiff_t aStride, const uint8_t* b, ptrdiff_t bStride, uint8_t* d,
                   ptrdiff_t dStride, int w, int h) {
  // Strides are in bytes here, whatever the pixel type. The sum is taken as unsigned so it cannot
  // wrap in the pixel type; 100 and 101 give (201 + 1) >> 1 = 101.
  for (int j = 0; j < h; ++j) {
    const Pixel* __restrict ra = reinterpret_cast<const Pixel*>(a + j * aStride);
    const Pixel* __restrict rb = reinterpret_cast<const Pixel*>(b + j * bStride);
    Pixel* __restrict rd = reinterpret_cast<Pixel*>(d + j * dStride);
    for (int i = 0; i < w; ++i) rd[i] = static_cast<Pixel>((static_cast<unsigned>(ra[i]) + rb[i] + 1) >> 1);
  }
}

}  // namespace

// All tests run before the first write, so on false the caller can fall back to the buffered path.
// The shortcut matches that path: at 10 bits, samples 100 and 101 scale to 1600 and 1616, and
// (1600 + 1616 + 16) >> 5 is 101, the same as the direct average.
bool VVCD_INTER_AverageWholeSamples(const VVCD_InterMc* mc, const VVCD_PlaneView ref[2], int comp,
                                    const VVCD_Mv mv[2], const int x[2], const int y[2], int w, int h,
                                    const VVCD_PlaneView& dst, int dx, int dy) {
  const int bd = mc->bitDepth, bytes = bytes_of(bd);
  if (bd > 12) return false;
  const int fracBits = comp == 0 ? 4 : 5, mask = comp == 0 ? 15 : 31;
  const uint8_t* src[2];
  for (int l = 0; l < 2; ++l) {
    if ((mv[l].x & mask) != 0 || (mv[l].y & mask) != 0) return false;
    const int ix = x[l] + (mv[l].x >> fracBits), iy = y[l] + (mv[l].y >> fracBits);
    // No filter margin is needed for whole samples, so a block flush with the plane's edge still
    // qualifies.
    if (ix < 0 || iy < 0 || ix > ref[l].width - w || iy > ref[l].height - h) return false;
    src[l] = at(ref[l], ix, iy, bytes);
  }
  uint8_t* out = at_mut(dst, dx, dy, bytes);
  // The reference rows are mostly outside the caches and the average does
  // little per row: asking for every row of both blocks (first and last byte)
  // up front lets their misses overlap instead of one row's at a time.
  {
    // Offset of a row's last byte, so that a row straddling a cache line boundary has both ends
    // requested.
    const ptrdiff_t last = static_cast<ptrdiff_t>(w) * bytes - 1;
    for (int j = 0; j < h; ++j)
      for (int l = 0; l < 2; ++l) {
        const uint8_t* r = src[l] + static_cast<ptrdiff_t>(j) * ref[l].stride * bytes;
        __builtin_prefetch(r);
        __builtin_prefetch(r + last);
      }
  }
  if (bytes == 2)
    average_whole<uint16_t>(src[0], ref[0].stride * 2, src[1], ref[1].stride * 2, out, dst.stride * 2, w, h);
  else
    average_whole<uint8_t>(src[0], ref[0].stride, src[1], ref[1].stride, out, dst.stride, w, h);
  return true;
}

// Reads the intermediates already stored in mc->pred for each valid list, so those predictions
// must be complete first. At least one index must be valid: when list 0 is not, list 1 is used
// without a test.
void VVCD_INTER_WeightedCombine(VVCD_InterMc* mc, const VVCD_InterPredSlice& s, const int8_t refIdx[2],
                                int x, int y, int w, int h, const VVCD_PlaneView dst[3]) {
  const int bd = mc->bitDepth, bytes = bytes_of(bd), s1 = 14 - bd;
  const VVCD_INTER_Kernels& k = mc->kernels;
  const bool bi = refIdx[0] >= 0 && refIdx[1] >= 0;
  for (int c = 0; c < 3; ++c) {
    const int sh = c ? 1 : 0, cw = w >> sh, ch = h >> sh;
    void* out = at_mut(dst[c], x >> sh, y >> sh, bytes);
    const int ds = static_cast<int>(dst[c].stride);
    if (bi) {
      const VVCD_WeightEntry& a = s.weights[0][refIdx[0]];
      const VVCD_WeightEntry& b = s.weights[1][refIdx[1]];
      // The denominator is taken from list 0's entry and applies to both lists.
      const int d = c ? a.log2DenomChroma : a.log2DenomLuma;
      // The rounding term is half the divisor. At 10 bits with d = 6, s1 is 4, so the shift is 11
      // and the rounding 1 << 10.
      k.weightedBi[d](mc->pred[0][c], mc->pred[1][c], out, ds, cw, ch, a.weight[c],
                      a.offset[c] + b.offset[c], b.weight[c], s1 + d + 1, 1 << (s1 + d), bd);
    } else {
      const int l = refIdx[0] >= 0 ? 0 : 1;
      const VVCD_WeightEntry& a = s.weights[l][refIdx[l]];
      const int d = c ? a.log2DenomChroma : a.log2DenomLuma;
      k.weightedUni[d](mc->pred[l][c], out, ds, cw, ch, a.weight[c], a.offset[c], s1 + d,
                       s1 + d >= 1 ? 1 << (s1 + d - 1) : 0, bd);
    }
  }
}

// Averaging a prediction with itself returns it, and VVC's two CU weights sum to 8, so unequal
// ones change nothing either. Explicit bi-prediction is excluded because its weights and offsets
// may differ per list. Null references give false.
bool VVCD_INTER_SameMotionBothLists(const VVCD_InterPredSlice& s, const VVCD_MotionEntry& e) {
  if (!s.sliceIsB || s.wpBi || e.refIdx[0] < 0 || e.refIdx[1] < 0) return false;
  const VVCD_InterRefPic* r0 = s.ref[0][e.refIdx[0]];
  const VVCD_InterRefPic* r1 = s.ref[1][e.refIdx[1]];
  return r0 && r1 && r0->poc == r1->poc && e.mv[0] == e.mv[1];
}

// Index 2 stands for equal CU weights; a CU with unequal ones keeps them and skips the explicit
// weights of a B slice.
bool VVCD_INTER_UseExplicitWeights(const VVCD_InterPredSlice& s, const VVCD_CuEntry& cu) {
  return (s.wpBi && s.sliceIsB && VVCD_GetBits(cu.modeBits, vvcd_mode::bcwIdx) == 2) || s.wpUni;
}

// Tries the cases in order: explicit weights, one list, identical motion in both lists, then a
// true bi-prediction. The first two must stay ahead of the rest, since the last part dereferences
// both reference pictures.
void VVCD_INTER_PredictTranslational(VVCD_InterMc* mc, const VVCD_InterPredSlice& s,
                                     const VVCD_CuEntry& cu, const VVCD_MotionEntry& e,
                                     const VVCD_PlaneView dst[3]) {
  const int x = cu.posX4 * 4, y = cu.posY4 * 4;
  const int w = static_cast<int>(VVCD_GetBits(cu.modeBits, vvcd_mode::width4)) * 4;
  const int h = static_cast<int>(VVCD_GetBits(cu.modeBits, vvcd_mode::height4)) * 4;
  const bool hpel = VVCD_GetBits(cu.modeBits, vvcd_mode::hpelFilter) != 0;
  const int bd = mc->bitDepth, bytes = bytes_of(bd);
  const VVCD_INTER_Kernels& k = mc->kernels;
  VVCD_Mv mv[2];
  // An unused list is clamped too, but its vector is never read.
  for (int l = 0; l < 2; ++l)
    mv[l] = VVCD_INTER_ClampMv(e.mv[l], x, y, s.pictureWidth, s.pictureHeight, mc->ctbSize);
  auto predict = [&](int l, bool toBuffer) {
    const VVCD_InterRefPic& r = *s.ref[l][e.refIdx[l]];
    for (int c = 0; c < 3; ++c) {
      const int sh = c ? 1 : 0;
      VVCD_INTER_McBlock(mc, r.plane[c], c, mv[l], x >> sh, y >> sh, w >> sh, h >> sh, hpel,
                         toBuffer ? mc->pred[l][c] : nullptr, &dst[c]);
    }
  };
  const bool bi = e.refIdx[0] >= 0 && e.refIdx[1] >= 0;
  if (VVCD_INTER_UseExplicitWeights(s, cu)) {
    // The predictions go to the buffers even for a single list, because the weights apply to
    // intermediates rather than finished samples.
    for (int l = 0; l < 2; ++l)
      if (e.refIdx[l] >= 0) predict(l, true);
    VVCD_INTER_WeightedCombine(mc, s, e.refIdx, x, y, w, h, dst);
    return;
  }
  if (!bi) {
    predict(e.refIdx[0] >= 0 ? 0 : 1, false);
    return;
  }
  if (VVCD_INTER_SameMotionBothLists(s, e)) {
    predict(0, false);
    return;
  }
  const int bcw = static_cast<int>(VVCD_GetBits(cu.modeBits, vvcd_mode::bcwIdx));
  // A CIIP block is averaged equally whatever its weight index says.
  const bool average = VVCD_GetBits(cu.flagBits, vvcd_flag::ciip) != 0 || bcw == 2;
  // List 1's weight in eighths, list 0 having the rest up to 8: index 3 gives 5 and 3, index 0
  // gives -2 and 10.
  static const int kBcwWeight[5] = {-2, 3, 4, 5, 10};
  const VVCD_InterRefPic& r0 = *s.ref[0][e.refIdx[0]];
  const VVCD_InterRefPic& r1 = *s.ref[1][e.refIdx[1]];
  for (int c = 0; c < 3; ++c) {
    const int sh = c ? 1 : 0, cw = w >> sh, ch = h >> sh;
    const int px[2] = {x >> sh, x >> sh}, py[2] = {y >> sh, y >> sh};
    const VVCD_PlaneView planes[2] = {r0.plane[c], r1.plane[c]};
    // Decided per component: a vector of 16 is one whole luma sample but half a chroma sample, so
    // luma can take the shortcut while chroma is filtered.
    if (average && VVCD_INTER_AverageWholeSamples(mc, planes, c, mv, px, py, cw, ch, dst[c], px[0], py[0]))
      continue;
    // The buffers are packed at the block's width, as the combining kernels are given no stride
    // for them.
    for (int l = 0; l < 2; ++l)
      VVCD_INTER_McBlock(mc, planes[l], c, mv[l], px[0], py[0], cw, ch, hpel, mc->pred[l][c], &dst[c]);
    void* out = at_mut(dst[c], x >> sh, y >> sh, bytes);
    const int ds = static_cast<int>(dst[c].stride);
    if (average)
      k.biPredAverage[log2_of(cw) - 1](mc->pred[0][c], mc->pred[1][c], out, cw, ch, ds, bd);
    else
      k.biPredWeighted[log2_of(cw) - 1](mc->pred[0][c], mc->pred[1][c], out, cw, ch, ds,
                                        kBcwWeight[bcw], bd);
  }
}
