// Refinements and CIIP (see inter_refine.h).
#include "inter_refine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "inter_motion_internal.h"

using namespace vvcd_inter_detail;

namespace {

// Equal and opposite POC distances to two short-term references, and no
// explicit weights on either.
bool symmetric_short_term(const VVCD_InterPredSlice& s, const VVCD_MotionEntry& e) {
  if (e.refIdx[0] < 0 || e.refIdx[1] < 0) return false;
  if (s.refLongTerm[0][e.refIdx[0]] || s.refLongTerm[1][e.refIdx[1]]) return false;
  const VVCD_InterRefPic* r0 = s.ref[0][e.refIdx[0]];
  const VVCD_InterRefPic* r1 = s.ref[1][e.refIdx[1]];
  if (!r0 || !r1) return false;
  const int64_t d0 = s.currentPoc - r0->poc, d1 = s.currentPoc - r1->poc;
  return d0 * d1 < 0 && std::llabs(d0) == std::llabs(d1);
}

bool no_explicit_weights(const VVCD_InterPredSlice& s, const VVCD_MotionEntry& e) {
  const VVCD_WeightEntry& a = s.weights[0][e.refIdx[0]];
  const VVCD_WeightEntry& b = s.weights[1][e.refIdx[1]];
  for (int c = 0; c < 3; ++c)
    if (a.flag[c] || b.flag[c]) return false;
  return true;
}

}  // namespace

bool VVCD_INTER_DmvrAllowed(const VVCD_InterRefineFlags& f, const VVCD_InterPredSlice& s,
                            const VVCD_CuEntry& cu, const VVCD_MotionEntry& e) {
  if (!f.dmvrEnabled || f.dmvrDisabled) return false;
  // Merge, not subblock merge, affine or CIIP, motion kind 0, no MMVD.
  if (!flag(cu, vvcd_flag::merge) || flag(cu, vvcd_flag::subblockMerge) || flag(cu, vvcd_flag::affine) ||
      flag(cu, vvcd_flag::ciip) || VVCD_GetBits(cu.flagBits, vvcd_flag::motionKind) != 0 ||
      VVCD_GetBits(cu.modeBits, vvcd_mode::mmvd))
    return false;
  if (!symmetric_short_term(s, e)) return false;
  if (VVCD_GetBits(cu.modeBits, vvcd_mode::bcwIdx) != 2) return false;
  const CuGeom g = geom_of(cu);
  if (g.w * g.h < 128 || g.w < 8 || g.h < 8) return false;
  return no_explicit_weights(s, e);
}

bool VVCD_INTER_BdofAllowed(const VVCD_InterRefineFlags& f, const VVCD_InterPredSlice& s,
                            const VVCD_CuEntry& cu, const VVCD_MotionEntry& e) {
  if (!f.bdofEnabled || f.bdofDisabled || VVCD_GetBits(cu.modeBits, vvcd_mode::symMvd) ||
      flag(cu, vvcd_flag::ciip))
    return false;
  if (VVCD_GetBits(cu.modeBits, vvcd_mode::bcwIdx) != 2 && f.bcwEnabled) return false;
  if (s.wpUni && !s.sliceIsB) return false;
  if (!symmetric_short_term(s, e)) return false;
  if (s.sliceIsB && !no_explicit_weights(s, e)) return false;
  const CuGeom g = geom_of(cu);
  return g.w > 7 && g.h > 7 && g.w * g.h > 127;
}

namespace {

// Where one list of a bi-predicted subblock reads: its luma and chroma
// planes, the positions the block sits at in them and the vector.
struct ListSource {
  VVCD_PlaneView luma, chroma[2];
  int lx, ly, cx, cy;
  VVCD_Mv mv, chromaMv;  // luma and chroma read the same motion from their own origins
};

// Both lists of one subblock predicted into the picture: luma with BDOF
// when `bdof`, else their average; chroma averaged.
void bi_subblock(VVCD_InterMc* mc, const ListSource src[2], bool hpel, bool bdof, int sx, int sy,
                 int sbW, int sbH, const VVCD_PlaneView dst[3]) {
  const int bd = mc->bitDepth, bytes = bd > 8 ? 2 : 1;
  const VVCD_INTER_Kernels& k = mc->kernels;
  const int ps = sbW + 4, gs = sbW + 2, ah = sbH + 2;
  int16_t ext[2][20 * 20];  // stride sbW + 4, the block at row 2, column 2
  int16_t grad[4][18 * 18];  // horizontal L0, L1, vertical L0, L1
  int32_t sums[5][16];
  int16_t vx[16], vy[16];
  // Components whose two blocks are averaged straight from whole-sample
  // positions (luma only without BDOF).
  bool whole[3];
  for (int c = 0; c < 3; ++c) {
    whole[c] = false;
    if (c == 0 && bdof) continue;
    const VVCD_PlaneView planes[2] = {c ? src[0].chroma[c - 1] : src[0].luma,
                                      c ? src[1].chroma[c - 1] : src[1].luma};
    const VVCD_Mv mvs[2] = {c ? src[0].chromaMv : src[0].mv, c ? src[1].chromaMv : src[1].mv};
    const int px[2] = {c ? src[0].cx : src[0].lx, c ? src[1].cx : src[1].lx};
    const int py[2] = {c ? src[0].cy : src[0].ly, c ? src[1].cy : src[1].ly};
    const int sh = c ? 1 : 0;
    whole[c] = VVCD_INTER_AverageWholeSamples(mc, planes, c, mvs, px, py, sbW >> sh, sbH >> sh, dst[c], sx >> sh,
                                              sy >> sh);
  }
  for (int l = 0; l < 2; ++l) {
    const ListSource& r = src[l];
    const VVCD_Mv mv = r.mv;
    if (bdof) {
      // With the one-sample ring from integer positions (rounded toward the phase).
      VVCD_INTER_McBlock(mc, r.luma, 0, mv, r.lx, r.ly, sbW, sbH, hpel, ext[l] + 2 * ps + 2, nullptr, ps,
                         true);
    } else if (!whole[0]) {
      VVCD_INTER_McBlock(mc, r.luma, 0, mv, r.lx, r.ly, sbW, sbH, hpel, mc->pred[l][0], nullptr);
    }
    for (int c = 1; c < 3; ++c)
      if (!whole[c])
        VVCD_INTER_McBlock(mc, r.chroma[c - 1], c, r.chromaMv, r.cx, r.cy, sbW / 2, sbH / 2, hpel,
                           mc->pred[l][c], nullptr);
  }
  uint8_t* out = static_cast<uint8_t*>(dst[0].origin) + (static_cast<ptrdiff_t>(sy) * dst[0].stride + sx) * bytes;
  if (bdof) {
    // Gradients of each list, then (8-bit) the ring replaced by the nearest
    // inside samples, sums, offsets and the output.
    const VVCD_INTER_GradientFn gradient = sbW > 10 ? k.bdofGradient16 : k.bdofGradient8;
    for (int l = 0; l < 2; ++l) {
      gradient(ext[l] + ps + 1, ps, gs, ah, gs, grad[l], grad[2 + l]);
      if (bd == 8) {
        int16_t* b = ext[l] + ps + 1;  // area top-left
        for (int j = 1; j <= sbH; ++j) {
          b[j * ps] = b[j * ps + 1];
          b[j * ps + sbW + 1] = b[j * ps + sbW];
        }
        std::memcpy(b, b + ps, sizeof(int16_t) * (sbW + 2));
        std::memcpy(b + (sbH + 1) * ps, b + sbH * ps, sizeof(int16_t) * (sbW + 2));
      }
    }
    const int nsb = (sbW / 4) * (sbH / 4);
    std::memset(sums, 0, sizeof(sums));
    if (bd == 8) {
      for (int j = 0, i = 0; j < sbH; j += 4)
        for (int q = 0; q < sbW; q += 4, ++i) {
          const int po = (j + 1) * ps + q + 1, go = j * gs + q;  // the 4x4 block's ring corner
          k.bdofSums[1](ext[0] + po, ext[1] + po, grad[0] + go, grad[1] + go, grad[2] + go, grad[3] + go,
                        ps, gs, &sums[0][i], &sums[1][i], &sums[2][i], &sums[3][i], &sums[4][i], 0);
        }
    } else {
      k.bdofSums[0](ext[0] + ps + 1, ext[1] + ps + 1, grad[0], grad[1], grad[2], grad[3], ps, gs,
                    sums[0], sums[1], sums[2], sums[3], sums[4], ah);
    }
    k.bdofMotion(nsb, sums[0], sums[1], sums[2], sums[3], sums[4], vx, vy);
    const int o = 2 * ps + 2, go = gs + 1;
    k.bdofBlock[2 * (sbW >= 16) + (sbH >= 16)](ext[0] + o, ext[1] + o, out, static_cast<int>(dst[0].stride), gs,
                                               vx, vy, grad[0] + go, grad[1] + go, grad[2] + go, grad[3] + go, bd);
  } else if (!whole[0]) {
    k.biPredAverage[log2_of(sbW) - 1](mc->pred[0][0], mc->pred[1][0], out, sbW, sbH,
                                      static_cast<int>(dst[0].stride), bd);
  }
  for (int c = 1; c < 3; ++c) {
    if (whole[c]) continue;
    uint8_t* oc = static_cast<uint8_t*>(dst[c].origin) +
                  (static_cast<ptrdiff_t>(sy / 2) * dst[c].stride + sx / 2) * bytes;
    k.biPredAverage[log2_of(sbW / 2) - 1](mc->pred[0][c], mc->pred[1][c], oc, sbW / 2, sbH / 2,
                                          static_cast<int>(dst[c].stride), bd);
  }
}

// The bw x bh block whose top-left is plane position (x0, y0) lies inside the
// plane with a column to spare.
bool window_in_plane(const VVCD_PlaneView& plane, int bw, int bh, int x0, int y0) {
  return x0 >= 0 && y0 >= 0 && x0 < plane.width - bw && y0 < plane.height - bh;
}

// Window of one list of a DMVR subblock of width sbW: the bw x bh reference
// samples whose top-left is plane position (x0, y0), copied by the table's
// reference-padding slot into `buf` (row stride sbW + 12 for luma, sbW / 2 +
// 12 for chroma) at row 2, column 2, its edge samples repeated outward by 2
// (luma) or 1 (chroma), so that the final filters at any refined vector read
// only window samples. The block is read in place when it lies inside the
// plane with a column to spare (the slot may read one sample beyond a row),
// else from the fetch buffer's copy clamped into the plane. The view returned
// covers the block and its border.
VVCD_PlaneView dmvr_window(VVCD_InterMc* mc, uint8_t* buf, const VVCD_PlaneView& plane, int sbW, bool luma,
                           int bw, int bh, int x0, int y0) {
  const int bd = mc->bitDepth, bytes = bd > 8 ? 2 : 1;
  const int stride = (luma ? sbW : sbW / 2) + 12, border = luma ? 2 : 1;
  const void* source;
  int sourceStride;
  if (window_in_plane(plane, bw, bh, x0, y0)) {
    source = sample_at(plane, x0, y0, bytes);
    sourceStride = static_cast<int>(plane.stride);
  } else {
    VVCD_INTER_FetchPadded(mc->fetch, plane, VVCD_INTER_kFetchStride, bw, bh, x0, y0, bd);
    source = mc->fetch;
    sourceStride = VVCD_INTER_kFetchStride;
  }
  const VVCD_INTER_RefPadFn pad = mc->kernels.dmvrRefPad[(luma ? 0 : 2) + (sbW == 16 ? 1 : 0)];
  pad(source, sourceStride, buf + (2 * stride + 2) * bytes, stride, bw, bh);
  VVCD_PlaneView v{};
  v.origin = buf + ((2 - border) * stride + 2 - border) * bytes;
  v.stride = stride;
  v.width = bw + 2 * border;
  v.height = bh + 2 * border;
  return v;
}

// Parametric sub-sample offset (1/16) from the costs left of, at and right
// of the best integer offset.
int subpel_offset(int64_t left, int64_t centre, int64_t right) {
  const int64_t den = left + right - 2 * centre;
  if (den == 0) return 0;
  if (left == centre) return -8;
  if (right == centre) return 8;
  int64_t num = 16 * std::llabs(left - right);
  int q = 0;
  for (int bit = 2; bit >= 0; --bit) {
    const int64_t step = (2 * den) << bit;
    if (num >= step) {
      num -= step;
      q |= 1 << bit;
    }
  }
  return left > right ? q : -q;
}

}  // namespace

void VVCD_INTER_PredictBdof(VVCD_InterMc* mc, const VVCD_InterPredSlice& s,
                            const VVCD_CuEntry& cu, const VVCD_MotionEntry& e,
                            const VVCD_PlaneView dst[3]) {
  const CuGeom g = geom_of(cu);
  const bool hpel = VVCD_GetBits(cu.modeBits, vvcd_mode::hpelFilter) != 0;
  const int sbW = std::min(16, g.w), sbH = std::min(16, g.h);
  for (int sy = g.y; sy < g.y + g.h; sy += sbH)
    for (int sx = g.x; sx < g.x + g.w; sx += sbW) {
      ListSource src[2];
      for (int l = 0; l < 2; ++l) {
        const VVCD_InterRefPic& r = *s.ref[l][e.refIdx[l]];
        src[l].luma = r.plane[0];
        src[l].chroma[0] = r.plane[1];
        src[l].chroma[1] = r.plane[2];
        src[l].lx = sx;
        src[l].ly = sy;
        src[l].cx = sx / 2;
        src[l].cy = sy / 2;
        src[l].mv = VVCD_INTER_ClampMv(e.mv[l], sx, sy, s.pictureWidth, s.pictureHeight, mc->ctbSize);
        src[l].chromaMv = src[l].mv;
      }
      bi_subblock(mc, src, hpel, true, sx, sy, sbW, sbH, dst);
    }
}

void VVCD_INTER_PredictDmvr(VVCD_InterMc* mc, const VVCD_InterPredSlice& s, const VVCD_CuEntry& cu,
                            const VVCD_MotionEntry& e, bool bdof, const VVCD_PlaneView dst[3],
                            VVCD_StoredMotion* field, int widthIn8, VVCD_Mv (*refined)[2]) {
  const CuGeom g = geom_of(cu);
  const int bd = mc->bitDepth, bytes = bd > 8 ? 2 : 1;
  const bool hpel = VVCD_GetBits(cu.modeBits, vvcd_mode::hpelFilter) != 0;
  const int sbW = std::min(16, g.w), sbH = std::min(16, g.h);
  // Padded windows (dmvr_window): luma (sbW + 12) x (sbH + 11), chroma
  // (sbW / 2 + 12) x (sbH / 2 + 6) samples at most.
  alignas(16) uint8_t lumaWin[2][28 * 27 * 2];
  alignas(16) uint8_t chromaWin[2][2][20 * 14 * 2];
  // The refinement arrays of both lists, (sbW + 4) x (sbH + 4) values at
  // 10-bit precision from the integer offset (-2, -2), rows packed.
  const VVCD_INTER_Kernels& k = mc->kernels;
  const int sw = sbW + 4, sh = sbH + 4, wi = sbW == 16 ? 0 : 1;
  alignas(16) int16_t search[2][20 * 20];
  // The array each list's search reads and its row stride: a ten-bit list at
  // a whole-sample vector searches its reference rows (plane or padded
  // window) in place, the samples being the array's values already.
  const int16_t* arr[2];
  int arrStride[2];
  int index = 0;
  for (int sy = g.y; sy < g.y + g.h; sy += sbH)
    for (int sx = g.x; sx < g.x + g.w; sx += sbW, ++index) {
      ListSource src[2];
      bool inPlace[2];
      for (int l = 0; l < 2; ++l) {
        const VVCD_InterRefPic& r = *s.ref[l][e.refIdx[l]];
        const VVCD_Mv mv = e.mv[l];
        // Luma window around the initial integer position: 3 samples before,
        // 4 after the block (the 8-tap filter's reach); in the view, that
        // position is at (5, 5). Inside the plane with a column to spare, the
        // search reads the plane in place and the padded window is made only
        // if the final prediction reaches past it (see below).
        const int ix = sx + (mv.x >> 4), iy = sy + (mv.y >> 4);
        const uint8_t* area;
        int ws;
        if (window_in_plane(r.plane[0], sbW + 7, sbH + 7, ix - 3, iy - 3)) {
          inPlace[l] = true;
          src[l].luma = r.plane[0];
          src[l].lx = ix;
          src[l].ly = iy;
          area = sample_at(r.plane[0], ix - 2, iy - 2, bytes);
          ws = static_cast<int>(r.plane[0].stride);
        } else {
          inPlace[l] = false;
          src[l].luma = dmvr_window(mc, lumaWin[l], r.plane[0], sbW, true, sbW + 7, sbH + 7, ix - 3, iy - 3);
          src[l].lx = 5;
          src[l].ly = 5;
          area = sample_at(src[l].luma, 3, 3, bytes);
          ws = static_cast<int>(src[l].luma.stride);
        }
        // Refinement array: the bilinear kernel the vector's fractions call
        // for (H.266's luma bilinear pair (16 - p, p) per direction), from 2
        // samples before the integer position; it reads (sw + 1) x (sh + 1)
        // samples, inside the window's sbW + 7 by sbH + 7.
        const int fx = mv.x & 15, fy = mv.y & 15;
        const int16_t coeffH[2] = {static_cast<int16_t>(16 - fx), static_cast<int16_t>(fx)};
        const int16_t coeffV[2] = {static_cast<int16_t>(16 - fy), static_cast<int16_t>(fy)};
        arr[l] = search[l];
        arrStride[l] = sw;
        if (fx == 0 && fy == 0 && bd > 8) {
          arr[l] = reinterpret_cast<const int16_t*>(area);
          arrStride[l] = ws;
        } else if (fx != 0 && fy != 0)
          k.dmvrBilinear2D(area, ws, search[l], sw, sh, coeffH, coeffV, bd);
        else if (fx != 0)
          k.dmvrBilinear[1](area, ws, search[l], sw, sh, coeffH, 1, 0, bd);
        else if (fy != 0)
          k.dmvrBilinear[2](area, ws, search[l], sw, sh, coeffV, 1, 0, bd);
        else
          k.dmvrIntegerFetch(area, ws, search[l], sw, sh, coeffH, 1, 0, bd);
      }
      // Costs of the offsets (dx, dy) within +-2: list 0 moved by (dx, dy),
      // list 1 by the mirrored (-dx, -dy), on every second row. The centre
      // first, lowered by a quarter; the 5 x 5 table only when it is not
      // already below the block's area, a column of offsets per call.
      uint32_t costs[5][5];
      // (Eight-bit arrays always are the packed copies: those kernels step
      // both by the first stride.)
      const int s0 = arrStride[0], s1 = arrStride[1];
      uint32_t c0 = k.dmvrSad[wi](arr[0] + 2 * s0 + 2, s0, arr[1] + 2 * s1 + 2, s1, sbW, sbH);
      c0 -= c0 / 4;
      costs[2][2] = c0;
      const uint32_t area = static_cast<uint32_t>(sbW * sbH);
      int bx = 0, by = 0;
      uint32_t best = c0;
      if (c0 >= area) {
        for (int dx = -2; dx <= 2; ++dx) {
          uint32_t column[5] = {};
          const int16_t* a = arr[0] + 2 + dx;
          const int16_t* b = arr[1] + 2 - dx;
          if (dx != 0) {
            k.dmvrSadColumn[wi](a, s0, b, s1, sbW, sbH, column);
            for (int r = 0; r < 5; ++r) costs[r][dx + 2] = column[r];
          } else {
            k.dmvrSadColumn[2 + wi](a, s0, b, s1, sbW, sbH, column);
            costs[0][2] = column[0];
            costs[1][2] = column[1];
            costs[3][2] = column[2];
            costs[4][2] = column[3];
          }
        }
        for (int dy = -2; dy <= 2; ++dy)
          for (int dx = -2; dx <= 2; ++dx) {
            if (dx == 0 && dy == 0) continue;
            const uint32_t c = costs[dy + 2][dx + 2];
            if (c < best) {
              best = c;
              bx = dx;
              by = dy;
            }
          }
      }
      const bool sbBdof = bdof && best >= 2 * area;
      VVCD_Mv delta{16 * bx, 16 * by};
      if (c0 >= area && std::abs(bx) < 2 && std::abs(by) < 2) {
        delta.x += subpel_offset(costs[by + 2][bx + 1], costs[by + 2][bx + 2], costs[by + 2][bx + 3]);
        delta.y += subpel_offset(costs[by + 1][bx + 2], costs[by + 2][bx + 2], costs[by + 3][bx + 2]);
      }
      VVCD_Mv mvR[2];
      mvR[0] = {VVCD_MvClip18(int64_t{e.mv[0].x} + delta.x), VVCD_MvClip18(int64_t{e.mv[0].y} + delta.y)};
      mvR[1] = {VVCD_MvClip18(int64_t{e.mv[1].x} - delta.x), VVCD_MvClip18(int64_t{e.mv[1].y} - delta.y)};
      if (refined) {
        refined[index][0] = mvR[0];
        refined[index][1] = mvR[1];
      }
      for (int yy = (sy + 7) & ~7; yy < sy + sbH; yy += 8)
        for (int xx = (sx + 7) & ~7; xx < sx + sbW; xx += 8) {
          VVCD_StoredMotion& m = field[static_cast<size_t>(yy >> 3) * widthIn8 + (xx >> 3)];
          m = VVCD_StoredMotion{};
          for (int l = 0; l < 2; ++l) {
            m.list[l].refIdx = e.refIdx[l];
            m.list[l].mvx = VVCD_MvToStored(mvR[l].x);
            m.list[l].mvy = VVCD_MvToStored(mvR[l].y);
          }
        }
      // The final prediction reads the windows at the refined vectors: the
      // vectors relative to the initial integer positions keep their phases.
      // Where the refined integer offset is 0 the filters read only samples
      // of the window's inside, which in the plane are the same samples: the
      // plane serves in place. Any other offset reaches the window's
      // repeated edge, and reads the padded window (H.266 clamps the final
      // filter's reach to the initial window).
      for (int l = 0; l < 2; ++l) {
        const VVCD_InterRefPic& r = *s.ref[l][e.refIdx[l]];
        const VVCD_Mv mv = e.mv[l];
        src[l].mv = {mvR[l].x - (mv.x >> 4) * 16, mvR[l].y - (mv.y >> 4) * 16};
        src[l].chromaMv = {mvR[l].x - (mv.x >> 5) * 32, mvR[l].y - (mv.y >> 5) * 32};
        if (inPlace[l] && ((src[l].mv.x >> 4) != 0 || (src[l].mv.y >> 4) != 0)) {
          src[l].luma = dmvr_window(mc, lumaWin[l], r.plane[0], sbW, true, sbW + 7, sbH + 7, src[l].lx - 3,
                                    src[l].ly - 3);
          src[l].lx = 5;
          src[l].ly = 5;
        }
        // Chroma windows around the initial chroma integer position: 1
        // sample before, 2 after; (2, 2) in the views.
        const int cxi = sx / 2 + (mv.x >> 5), cyi = sy / 2 + (mv.y >> 5);
        const int cw = sbW / 2 + 3, ch = sbH / 2 + 3;
        if ((src[l].chromaMv.x >> 5) == 0 && (src[l].chromaMv.y >> 5) == 0 &&
            window_in_plane(r.plane[1], cw, ch, cxi - 1, cyi - 1) &&
            window_in_plane(r.plane[2], cw, ch, cxi - 1, cyi - 1)) {
          src[l].chroma[0] = r.plane[1];
          src[l].chroma[1] = r.plane[2];
          src[l].cx = cxi;
          src[l].cy = cyi;
        } else {
          for (int c = 0; c < 2; ++c)
            src[l].chroma[c] = dmvr_window(mc, chromaWin[l][c], r.plane[1 + c], sbW, false, cw, ch, cxi - 1, cyi - 1);
          src[l].cx = 2;
          src[l].cy = 2;
        }
      }
      bi_subblock(mc, src, hpel, sbBdof, sx, sy, sbW, sbH, dst);
    }
}

int VVCD_INTER_CiipIntraWeight(const VVCD_InterMotionView& v, const VVCD_CuEntry& cu) {
  const CuGeom g = geom_of(cu);
  auto intra_at = [&](VVCD_BitField avail, int x, int y) {
    if (!flag(cu, avail)) return 0;
    const int32_t unit = VVCD_UnitIndexAt(v.parseState, x, y);
    if (unit < 0 || v.cuIndexMap[unit] < 0) return 0;
    return VVCD_GetBits(v.cuEntries[v.cuIndexMap[unit]].modeBits, vvcd_mode::predMode) == 1 ? 1 : 0;
  };
  return 1 + intra_at(vvcd_flag::availLeft, g.x - 1, g.y + g.h - 1) +
         intra_at(vvcd_flag::availAbove, g.x + g.w - 1, g.y - 1);
}

void VVCD_INTER_CiipBlend(const VVCD_InterMc& mc, const void* intra, int intraStride,
                          const VVCD_PlaneView& dst, int x, int y, int w, int h, int wIntra) {
  if (w < 4) return;
  const int bytes = mc.bitDepth > 8 ? 2 : 1;
  uint8_t* d = static_cast<uint8_t*>(dst.origin) + (static_cast<ptrdiff_t>(y) * dst.stride + x) * bytes;
  mc.kernels.ciipBlend[log2_of(w) - 2](intra, intraStride, d, w, h, static_cast<int>(dst.stride), wIntra,
                                       4 - wIntra, mc.bitDepth);
}

void VVCD_INTER_InitLut(VVCD_HmvpLut* ordinary, VVCD_HmvpLut* ibc, bool ibcEnabled) {
  if (ordinary) ordinary->count = 0;
  if (ibc && ibcEnabled) ibc->count = 0;
}
