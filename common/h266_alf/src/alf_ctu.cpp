/*
 * Applies the adaptive loop filter to one CTU of a picture, writing the result into the same
 * planes 4 samples up and to the left of its input. The margins are padded first, then each plane
 * is read either in place or from a copy in the work area. Chroma is filtered next, then corrected
 * from the unfiltered luma, and luma comes last because its output overwrites that input. The
 * left, upper and upper-left CTUs must be processed before this one, since its output reaches 4
 * samples into their area. The finished planes therefore start at (-4, -4).
 */
#include "alf_ctu.h"

#include <cstring>

namespace {

constexpr int kPad = 3;    // filter reach
// Must exceed kPad: row 10 reads rows 7 to 13 and is written to row 6, which no later row reads.
constexpr int kShift = 4;  // output displacement

// Repeats the edge rows/columns of the area [x0, x1) x [y0, y1) of `p` into
// the kPad samples beyond each side flagged in `sides` (top, bottom, left,
// right); rows first, so the corners take the nearest row's padding.
template <class T>
void padSides(T* p, ptrdiff_t stride, int x0, int x1, int y0, int y1, const bool sides[4]) {
  // Top and bottom copies span the side margins too, so a corner beside an unflagged side gets
  // real neighbour columns.
  const int xa = x0 - kPad, xb = x1 + kPad;
  if (sides[0])
    for (int y = y0 - kPad; y < y0; ++y) std::memcpy(p + y * stride + xa, p + y0 * stride + xa, sizeof(T) * (xb - xa));
  if (sides[1])
    for (int y = y1; y < y1 + kPad; ++y)
      std::memcpy(p + y * stride + xa, p + (y1 - 1) * stride + xa, sizeof(T) * (xb - xa));
  // Includes the rows padded above, so with top and left both flagged the corner repeats the
  // sample at (x0, y0).
  for (int y = y0 - kPad; y < y1 + kPad; ++y) {
    T* row = p + y * stride;
    if (sides[2])
      for (int x = xa; x < x0; ++x) row[x] = row[x0];
    if (sides[3])
      for (int x = x1; x < xb; ++x) row[x] = row[x1 - 1];
  }
}

// Copies top to bottom; with the displaced destination, a row is overwritten only after it has
// been copied.
template <class T>
void copyRows(T* dst, ptrdiff_t dstStride, const T* src, ptrdiff_t srcStride, int w, int h) {
  for (int y = 0; y < h; ++y) std::memcpy(dst + y * dstStride, src + y * srcStride, sizeof(T) * w);
}

bool blocked(const VVCD_ALF_Frame* f, int a, int b) {
  return (!f->loopFilterAcrossSlices && f->sliceIdx[a] != f->sliceIdx[b]) ||
         (!f->loopFilterAcrossTiles && f->tileIdx[a] != f->tileIdx[b]);
}

template <class T>
void process(const VVCD_ALF_Context* ctx, const VVCD_ALF_Frame* f, VVCD_ALF_WorkArea* work,
             int ctuAddr) {
  const VVCD_ALF_Kernels& k = ctx->kernels;
  const VVCD_ALF_Tables& t = *ctx->tables;
  const int bitDepth = ctx->bitDepth;
  const int S = f->ctuSize, cols = f->widthInCtus, rows = f->heightInCtus;
  const int cx = ctuAddr % cols, cy = ctuAddr / cols;
  const int x0 = cx * S, y0 = cy * S;
  // The last column and row may be partial: with 128-sample CTUs and height 1080, row 8 starts at
  // 1024 and h is 56.
  const int w = (x0 + S > f->width ? f->width : x0 + S) - x0;
  const int h = (y0 + S > f->height ? f->height : y0 + S) - y0;
  const VVCD_AlfCtuParam& prm = f->ctuParams[ctuAddr];
  const VVCD_ALF_SliceAlf& sl = *f->slice[ctuAddr];

  // Which sides border the picture edge, and which a boundary not to cross.
  const bool edge[4] = {cy == 0, cy == rows - 1, cx == 0, cx == cols - 1};
  // The edge test comes first because a CTU at the picture edge has no neighbour index to look up.
  const bool cut[4] = {!edge[0] && blocked(f, ctuAddr, ctuAddr - cols),
                       !edge[1] && blocked(f, ctuAddr, ctuAddr + cols),
                       !edge[2] && blocked(f, ctuAddr, ctuAddr - 1),
                       !edge[3] && blocked(f, ctuAddr, ctuAddr + 1)};
  // Padding at a cut side would overwrite samples that belong to a neighbouring CTU, so it is done
  // in a private copy.
  const bool useCopy = cut[0] || cut[1] || cut[2] || cut[3];

  const T* src[3];
  ptrdiff_t srcStride[3];
  for (int c = 0; c < 3; ++c) {
    const int sub = c ? 1 : 0;
    const int px = x0 >> sub, py = y0 >> sub, pw = w >> sub, ph = h >> sub;
    T* plane = static_cast<T*>(f->plane[c]);
    const ptrdiff_t stride = f->stride[c];
    // Picture-edge padding goes into the plane itself, before the copy, so the copy inherits it.
    // The plane needs room for it outside the picture.
    padSides(plane, stride, px, px + pw, py, py + ph, edge);
    if (useCopy) {
      T* copy = c == 0 ? reinterpret_cast<T*>(work->luma) : reinterpret_cast<T*>(work->chroma[c - 1]);
      const ptrdiff_t cs = c == 0 ? VVCD_ALF_WorkArea::kLumaStride : VVCD_ALF_WorkArea::kChromaStride;
      T* origin = copy + kPad * cs + kPad;
      copyRows(copy, cs, plane + (py - kPad) * stride + px - kPad, stride, pw + 2 * kPad, ph + 2 * kPad);
      padSides(origin, cs, 0, pw, 0, ph, cut);
      src[c] = origin;
      srcStride[c] = cs;
    } else {
      src[c] = plane + py * stride + px;
      srcStride[c] = stride;
    }
  }

  // Chroma planes.
  const int wc = w / 2, hc = h / 2;
  for (int c = 1; c <= 2; ++c) {
    T* plane = static_cast<T*>(f->plane[c]);
    const ptrdiff_t stride = f->stride[c];
    T* dst = plane + ((y0 / 2) - kShift) * stride + (x0 / 2) - kShift;
    const bool on = prm.ctbFlag[c] && (c == 1 ? sl.cbEnabled : sl.crEnabled);
    if (on) {
      const int id = sl.chromaApsId & 7, alt = prm.altIdx[c - 1] & 7;
      // The kernel places its virtual boundary from the full CTB height, so S / 2 is passed even
      // when hc is smaller.
      k.chromaFilter(S / 2, wc, hc, dst, stride, src[c], srcStride[c], t.chromaCoeff[id][alt],
                     t.chromaClip[id][alt], bitDepth);
    } else {
      // An unfiltered CTB must still move by the displacement, or it would not line up with its
      // filtered neighbours.
      copyRows(dst, stride, src[c], srcStride[c], wc, hc);
    }
  }
  // Cross-component filter on the chroma output, from the luma input.
  const bool ccCb = sl.ccCbEnabled && prm.ccIdc[0] != 0;
  const bool ccCr = sl.ccCrEnabled && prm.ccIdc[1] != 0;
  T* cbOut = static_cast<T*>(f->plane[1]) + ((y0 / 2) - kShift) * f->stride[1] + (x0 / 2) - kShift;
  T* crOut = static_cast<T*>(f->plane[2]) + ((y0 / 2) - kShift) * f->stride[2] + (x0 / 2) - kShift;
  // ccIdc is 0 for off and otherwise one more than the filter index, so 1 selects filter 0.
  const int16_t* cbCoeff = ccCb ? t.ccAlfCb[sl.ccCbApsId & 7][(prm.ccIdc[0] - 1) & 3] : nullptr;
  const int16_t* crCoeff = ccCr ? t.ccAlfCr[sl.ccCrApsId & 7][(prm.ccIdc[1] - 1) & 3] : nullptr;
  // Runs after the chroma loop, whose output it modifies, and before the luma stage, which may
  // overwrite src[0].
  if (ccCb && ccCr)
    k.ccAlf2(S / 2, wc, hc, cbOut, f->stride[1], src[0], srcStride[0], cbCoeff, crOut, f->stride[2],
             crCoeff, bitDepth);
  else if (ccCb)
    k.ccAlf(S / 2, wc, hc, cbOut, f->stride[1], src[0], srcStride[0], cbCoeff, bitDepth);
  else if (ccCr)
    k.ccAlf(S / 2, wc, hc, crOut, f->stride[2], src[0], srcStride[0], crCoeff, bitDepth);

  // Luma.
  T* lumaPlane = static_cast<T*>(f->plane[0]);
  const ptrdiff_t lumaStride = f->stride[0];
  T* lumaOut = lumaPlane + (y0 - kShift) * lumaStride + x0 - kShift;
  if (!(prm.ctbFlag[0] && sl.lumaEnabled)) {
    copyRows(lumaOut, lumaStride, src[0], srcStride[0], w, h);
    return;
  }
  // One map entry per 4x4 block: 32 per row for a 128-sample CTU.
  const int mapStride = S / 4;
  // 8-bit: a range flag per 16x16 region (window with a 3-sample margin),
  // and the CTU's overall range for the classification.
  uint8_t smallRange[8][8] = {};
  int ctuMin = 1 << 30, ctuMax = -1;
  if (bitDepth == 8) {
    for (int ry = 0; ry < h; ry += 16)
      for (int rx = 0; rx < w; rx += 16) {
        int lo = 1 << 30, hi = -1;
        const int rw = w - rx < 16 ? w - rx : 16, rh = h - ry < 16 ? h - ry : 16;
        for (int y = ry - kPad; y < ry + rh + kPad; ++y)
          for (int x = rx - kPad; x < rx + rw + kPad; ++x) {
            const int v = src[0][y * srcStride[0] + x];
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
          }
        // Samples from 40 to 167 differ by at most 127, so differences fit a signed byte; 40 to
        // 168 does not qualify.
        smallRange[ry / 16][rx / 16] = hi - lo < 128;
        ctuMin = lo < ctuMin ? lo : ctuMin;
        ctuMax = hi > ctuMax ? hi : ctuMax;
      }
  }
  // Classifies the whole CTU before any luma is written, as gradients need unfiltered samples. The
  // minimum is passed so that 8-bit samples can be taken as offsets from it.
  k.classify(S, w, h, src[0], srcStride[0], work->classMap, mapStride, work->transMap, mapStride,
             bitDepth == 8 && ctuMax - ctuMin < 128, bitDepth == 8 ? ctuMin : 0, bitDepth);

  const AlfLumaCoeffSet* set;
  const AlfLumaClipSet* clips;
  int coeffRange;
  bool linear;
  if (prm.useApsFlag) {
    const int id = prm.lumaApsId & 7;
    set = &t.lumaSets[id];
    clips = &t.lumaClips[id];
    coeffRange = sl.coeffRange[id];
    linear = sl.noClip[id] != 0;
  } else {
    // Fixed filters have no clipping, so they pair with the noClip set and the linear kernel.
    const int fi = prm.fixedFilterIdx & 15;
    set = &t.fixed.fixedSets[fi];
    clips = &t.fixed.noClip;
    coeffRange = t.fixed.fixedCoeffRange[fi];
    linear = true;
  }
  const VVCD_ALF_LumaFn fn = linear ? k.lumaFilter : k.lumaFilterClip;
  if (bitDepth == 8) {
    // Regions go in raster order: each writes 4 samples up and left, so the 3-sample margin read
    // by the next one is still unfiltered.
    for (int ry = 0; ry < h; ry += 16)
      for (int rx = 0; rx < w; rx += 16) {
        const int rw = w - rx < 16 ? w - rx : 16, rh = h - ry < 16 ? h - ry : 16;
        // S - ry is the distance from the region's top row to the CTB bottom. For S = 128 and ry =
        // 112 it is 16, and the kernel's boundary at 16 - 4 = 12 is CTU row 124.
        fn(S - ry, rw, rh, work->classMap + (ry / 4) * mapStride + rx / 4, mapStride,
           work->transMap + (ry / 4) * mapStride + rx / 4, mapStride,
           lumaOut + ry * lumaStride + rx, lumaStride, src[0] + ry * srcStride[0] + rx,
           srcStride[0], set, clips, smallRange[ry / 16][rx / 16], coeffRange, bitDepth);
      }
  } else {
    fn(S, w, h, work->classMap, mapStride, work->transMap, mapStride, lumaOut, lumaStride, src[0],
       srcStride[0], set, clips, 0, coeffRange, bitDepth);
  }
}

}  // namespace

// Returns 0, or -3 with nothing written when a checked pointer is null or ctuAddr is out of range.
// The context must first be set up by VVCD_ALF_InitContext, which fills the kernels called here.
int VVCD_ALF_ProcessCtu(const VVCD_ALF_Context* ctx, const VVCD_ALF_Frame* f,
                        VVCD_ALF_WorkArea* work, int ctuAddr) {
  if (!ctx || !ctx->tables || !f || !work || !f->ctuParams || !f->slice || !f->sliceIdx ||
      !f->tileIdx)
    return -3;
  if (ctuAddr < 0 || ctuAddr >= f->widthInCtus * f->heightInCtus || !f->slice[ctuAddr])
    return -3;
  // The sample type also sets the unit of the strides, which count samples, not bytes.
  if (ctx->bitDepth > 8) process<uint16_t>(ctx, f, work, ctuAddr);
  else process<uint8_t>(ctx, f, work, ctuAddr);
  return 0;
}

int VVCD_ALF_InitContext(VVCD_ALF_Context* ctx, VVCD_ALF_Tables* tables, int bitDepth) {
  if (!ctx || !tables) return -3;
  // Only the pointer is kept, so the tables must outlive the context.
  ctx->tables = tables;
  ctx->bitDepth = bitDepth;
  VVCD_ALF_Init(&ctx->kernels, &tables->fixed, bitDepth);
  return 0;
}
