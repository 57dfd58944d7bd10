// Affine and subblock-temporal prediction (see inter_subblock_pred.h).
#include "inter_subblock_pred.h"

#include <algorithm>

#include "inter_motion_internal.h"
#include "inter_tables.h"

using namespace vvcd_inter_detail;

namespace {

// One 4x4 block through the 4-wide kernels: `horOnly`, `horFirst` (11 rows),
// `verOnly`, `verSecond` or the copy; src at the block's integer position.
void filter4(const VVCD_InterMc& mc, const void* src, int srcStride, int bytes, const int16_t* cx,
             const int16_t* cy, bool fx, bool fy, int rows, VVCD_INTER_FilterFn horOnly,
             VVCD_INTER_FilterFn horFirst, VVCD_INTER_FilterFn verOnly, VVCD_INTER_FilterFn verSecond,
             int lead, int16_t* tmp, int tmpStride, void* out, int outStride, int final) {
  const VVCD_INTER_Kernels& k = mc.kernels;
  const int bd = mc.bitDepth;
  if (!fx && !fy) {
    k.copyBlock[1](src, srcStride, tmp, tmpStride, out, outStride, 4, rows, nullptr, 1, final, bd);
  } else if (!fy) {
    horOnly(src, srcStride, tmp, tmpStride, out, outStride, 4, rows, cx, 1, final, bd);
  } else if (!fx) {
    verOnly(src, srcStride, tmp, tmpStride, out, outStride, 4, rows, cy, 1, final, bd);
  } else {
    const uint8_t* s0 = static_cast<const uint8_t*>(src) - static_cast<ptrdiff_t>(lead) * srcStride * bytes;
    horFirst(s0, srcStride, mc.firstPass, 4, nullptr, 0, 4, rows + 2 * lead + 1, cx, 1, 0, bd);
    verSecond(mc.firstPass + lead * 4, 4, tmp, tmpStride, out, outStride, 4, rows, cy, 0, final, bd);
  }
}

}  // namespace

void VVCD_INTER_ProfOffsets(int32_t dHorX, int32_t dHorY, int32_t dVerX, int32_t dVerY,
                            int16_t dvX[16], int16_t dvY[16]) {
  auto rnd = [](int64_t v) {
    return static_cast<int16_t>(std::clamp<int64_t>((v + 128 - (v >= 0 ? 1 : 0)) >> 8, -31, 31));
  };
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      dvX[y * 4 + x] = rnd(int64_t{4} * x * dHorX + int64_t{4} * y * dVerX - 6 * (int64_t{dHorX} + dVerX));
      dvY[y * 4 + x] = rnd(int64_t{4} * x * dHorY + int64_t{4} * y * dVerY - 6 * (int64_t{dHorY} + dVerY));
    }
}

void VVCD_INTER_AffineLuma(VVCD_InterMc* mc, const VVCD_InterPredSlice& s, const VVCD_InterMotionView& v,
                           const VVCD_CuEntry& cu, const VVCD_Mv cp[3], const VVCD_ProfFlags& prof,
                           int list, bool toBuffer, const VVCD_PlaneView& dst) {
  const CuGeom g = geom_of(cu);
  const int bd = mc->bitDepth, bytes = bd > 8 ? 2 : 1;
  const VVCD_INTER_Kernels& k = mc->kernels;
  const VVCD_INTER_FilterBlock& F = VVCD_INTER_Filters;
  const AffineModel m = model_of(cp, g.w, g.h, flag(cu, vvcd_flag::affine6Param));
  const bool fallback = flag(cu, list ? vvcd_flag::affineFallbackL1 : vvcd_flag::affineFallbackL0);
  const bool useProf = prof.enabled && !prof.disabled && !fallback;
  const VVCD_InterRefPic& r = *s.ref[list][entry_at(v, g.x, g.y)->refIdx[list]];
  const VVCD_PlaneView& ref = r.plane[0];
  int16_t* buffer = mc->pred[list][0];
  for (int ys = g.y; ys < g.y + g.h; ys += 4)
    for (int xs = g.x; xs < g.x + g.w; xs += 4) {
      const VVCD_Mv mv = VVCD_INTER_ClampMv(entry_at(v, xs, ys)->mv[list], xs, ys, s.pictureWidth,
                                            s.pictureHeight, mc->ctbSize);
      const int ix = xs + (mv.x >> 4), iy = ys + (mv.y >> 4), fx = mv.x & 15, fy = mv.y & 15;
      const void* src;
      int srcStride;
      if (ix >= 3 && ix < ref.width - 8 && iy >= 3 && iy < ref.height - 8) {
        src = sample_at(ref, ix, iy, bytes);
        srcStride = static_cast<int>(ref.stride);
      } else {
        VVCD_INTER_FetchPadded(mc->fetch, ref, 136, 11, 11, ix - 3, iy - 3, bd);
        src = mc->fetch + (3 * 136 + 3) * bytes;
        srcStride = 136;
      }
      const int bx = xs - g.x, by = ys - g.y;
      int16_t* tmp = nullptr;
      void* out = nullptr;
      int outStride = 0, final = 0;
      if (useProf) {
        tmp = mc->affinePred + by * g.w + bx;
      } else if (toBuffer) {
        tmp = buffer + by * g.w + bx;
      } else {
        out = sample_at_mut(dst, xs, ys, bytes);
        outStride = static_cast<int>(dst.stride);
        final = 1;
      }
      filter4(*mc, src, srcStride, bytes, F.affine[fx], F.affine[fy], fx != 0, fy != 0, 4, k.lumaAffineHor,
              k.lumaAffineHorFirst, k.lumaAffineVerOnly, k.lumaAffineVerSecond, 3, tmp, g.w, out, outStride,
              final);
      if (!useProf) continue;
      // Extended 6x6 block: the prediction inside a ring of integer-position
      // samples (one step toward the phase), then the subblock's gradients.
      // The ring reaches at most 2 samples beyond the subblock, inside the
      // 3 that the source (in place or the padded window) gives the filters.
      int16_t ext[6 * 8];
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) ext[(j + 1) * 8 + i + 1] = tmp[j * g.w + i];
      const ptrdiff_t corner = static_cast<ptrdiff_t>((fy >> 3) - 1) * srcStride + (fx >> 3) - 1;
      VVCD_INTER_ExtendRing(*mc, static_cast<const uint8_t*>(src) + corner * bytes, srcStride, ext + 9, 8, 4, 4);
      k.profGradient(ext, 8, 4, 4, g.w, mc->profGradX + by * g.w + bx, mc->profGradY + by * g.w + bx);
    }
  if (!useProf) return;
  int16_t dvX[16], dvY[16];
  VVCD_INTER_ProfOffsets(static_cast<int32_t>(m.hx), static_cast<int32_t>(m.hy), static_cast<int32_t>(m.vx),
                         static_cast<int32_t>(m.vy), dvX, dvY);
  if (toBuffer)
    k.profRefine[0](buffer, g.w, mc->affinePred, g.w, mc->profGradX, mc->profGradY, dvX, dvY, g.w, g.h, bd);
  else
    k.profRefine[1](sample_at_mut(dst, g.x, g.y, bytes), static_cast<int>(dst.stride), mc->affinePred, g.w,
                    mc->profGradX, mc->profGradY, dvX, dvY, g.w, g.h, bd);
}

void VVCD_INTER_AffineChroma(VVCD_InterMc* mc, const VVCD_InterPredSlice& s, const VVCD_InterMotionView& v,
                             const VVCD_CuEntry& cu, int list, int comp, bool toBuffer,
                             const VVCD_PlaneView& dst) {
  const CuGeom g = geom_of(cu);
  const int bd = mc->bitDepth, bytes = bd > 8 ? 2 : 1;
  const VVCD_INTER_Kernels& k = mc->kernels;
  const VVCD_INTER_FilterBlock& F = VVCD_INTER_Filters;
  const VVCD_InterRefPic& r = *s.ref[list][entry_at(v, g.x, g.y)->refIdx[list]];
  const VVCD_PlaneView& ref = r.plane[comp];
  const int cw = g.w / 2;
  auto avg = [](int32_t a, int32_t b) {
    const int64_t t = int64_t{a} + b;
    return static_cast<int32_t>((t + 1 - (t >= 0 ? 1 : 0)) >> 1);
  };
  for (int ys = g.y; ys < g.y + g.h; ys += 8)
    for (int xs = g.x; xs < g.x + g.w; xs += 8) {
      const VVCD_Mv a = entry_at(v, xs, ys)->mv[list], b = entry_at(v, xs + 4, ys + 4)->mv[list];
      const VVCD_Mv mv = VVCD_INTER_ClampMv({avg(a.x, b.x), avg(a.y, b.y)}, xs, ys, s.pictureWidth,
                                            s.pictureHeight, mc->ctbSize);
      const int cx = xs / 2 + (mv.x >> 5), cy = ys / 2 + (mv.y >> 5), fx = mv.x & 31, fy = mv.y & 31;
      const void* src;
      int srcStride;
      if (cx >= 1 && cx < ref.width - 6 && cy >= 1 && cy < ref.height - 6) {
        src = sample_at(ref, cx, cy, bytes);
        srcStride = static_cast<int>(ref.stride);
      } else {
        VVCD_INTER_FetchPadded(mc->fetch, ref, 136, 7, 7, cx - 1, cy - 1, bd);
        src = mc->fetch + (136 + 1) * bytes;
        srcStride = 136;
      }
      const int bx = (xs - g.x) / 2, by = (ys - g.y) / 2;
      int16_t* tmp = toBuffer ? mc->pred[list][comp] + by * cw + bx : nullptr;
      void* out = toBuffer ? nullptr : sample_at_mut(dst, xs / 2, ys / 2, bytes);
      filter4(*mc, src, srcStride, bytes, F.chroma[fx], F.chroma[fy], fx != 0, fy != 0, 4, k.chromaHor[1],
              k.chromaHor[1], k.chromaVerOnly[1], k.chromaVerSecond[1], 1, tmp, cw, out,
              toBuffer ? 0 : static_cast<int>(dst.stride), toBuffer ? 0 : 1);
    }
}

void VVCD_INTER_AffinePredict(VVCD_InterMc* mc, const VVCD_InterPredSlice& s, const VVCD_InterMotionView& v,
                              const VVCD_CuEntry& cu, const int32_t* cpSlot, const VVCD_ProfFlags& prof,
                              const VVCD_PlaneView dst[3]) {
  const CuGeom g = geom_of(cu);
  const int bd = mc->bitDepth, bytes = bd > 8 ? 2 : 1;
  const VVCD_MotionEntry& e = *entry_at(v, g.x, g.y);
  const int bcw = static_cast<int>(VVCD_GetBits(cu.modeBits, vvcd_mode::bcwIdx));
  const bool wpa = (s.wpBi && bcw == 2) || s.wpUni;
  const bool six = flag(cu, vvcd_flag::affine6Param);
  auto cps = [&](int l, VVCD_Mv out[3]) {
    for (int k = 0; k < 3; ++k) out[k] = {cpSlot[(k * 2 + l) * 2], cpSlot[(k * 2 + l) * 2 + 1]};
  };
  auto all_planes = [&](int l, bool toBuffer) {
    VVCD_Mv cp[3];
    cps(l, cp);
    VVCD_INTER_AffineLuma(mc, s, v, cu, cp, prof, l, toBuffer, dst[0]);
    for (int c = 1; c < 3; ++c) VVCD_INTER_AffineChroma(mc, s, v, cu, l, c, toBuffer, dst[c]);
  };
  if (e.refIdx[0] >= 0 && e.refIdx[1] >= 0) {
    bool same = s.sliceIsB && !s.wpBi && s.ref[0][e.refIdx[0]]->poc == s.ref[1][e.refIdx[1]]->poc;
    VVCD_Mv c0[3], c1[3];
    cps(0, c0);
    cps(1, c1);
    for (int k = 0; k < (six ? 3 : 2); ++k) same = same && c0[k] == c1[k];
    if (same && !wpa) {
      all_planes(0, false);
      return;
    }
    all_planes(0, true);
    all_planes(1, true);
    if (wpa) {
      VVCD_INTER_WeightedCombine(mc, s, e.refIdx, g.x, g.y, g.w, g.h, dst);
      return;
    }
    static const int kBcwWeight[5] = {-2, 3, 4, 5, 10};
    for (int c = 0; c < 3; ++c) {
      const int sh = c ? 1 : 0, cw = g.w >> sh, ch = g.h >> sh;
      mc->kernels.biPredWeighted[log2_of(cw) - 1](mc->pred[0][c], mc->pred[1][c],
                                                  sample_at_mut(dst[c], g.x >> sh, g.y >> sh, bytes), cw, ch,
                                                  static_cast<int>(dst[c].stride), kBcwWeight[bcw], bd);
    }
    return;
  }
  const int l = e.refIdx[0] >= 0 ? 0 : 1;
  all_planes(l, wpa);
  if (wpa) VVCD_INTER_WeightedCombine(mc, s, e.refIdx, g.x, g.y, g.w, g.h, dst);
}

void VVCD_INTER_SbTmvpPredict(VVCD_InterMc* mc, const VVCD_InterPredSlice& s, const VVCD_InterMotionView& v,
                              const VVCD_CuEntry& cu, const VVCD_PlaneView dst[3]) {
  const CuGeom g = geom_of(cu);
  const int bd = mc->bitDepth, bytes = bd > 8 ? 2 : 1;
  const bool hpel = VVCD_GetBits(cu.modeBits, vvcd_mode::hpelFilter) != 0;
  const bool weighted = (VVCD_GetBits(cu.modeBits, vvcd_mode::bcwIdx) == 2 && s.wpBi) || s.wpUni;
  const bool rows = g.w >= g.h;
  auto same = [](const VVCD_MotionEntry& a, const VVCD_MotionEntry& b) {
    return a.mv[0] == b.mv[0] && a.mv[1] == b.mv[1] && a.refIdx[0] == b.refIdx[0] && a.refIdx[1] == b.refIdx[1];
  };
  const int lines = rows ? g.h / 8 : g.w / 8, along = rows ? g.w / 8 : g.h / 8;
  for (int line = 0; line < lines; ++line)
    for (int start = 0; start < along;) {
      auto pos = [&](int i, int* px, int* py) {
        *px = g.x + 8 * (rows ? i : line);
        *py = g.y + 8 * (rows ? line : i);
      };
      int x0, y0;
      pos(start, &x0, &y0);
      const VVCD_MotionEntry e = *entry_at(v, x0, y0);
      int end = start + 1;
      for (; end < along; ++end) {
        int px, py;
        pos(end, &px, &py);
        if (!same(*entry_at(v, px, py), e)) break;
      }
      const int rw = rows ? 8 * (end - start) : 8, rh = rows ? 8 : 8 * (end - start);
      const bool bi = e.refIdx[0] >= 0 && e.refIdx[1] >= 0;
      for (int l = 0; l < 2; ++l) {
        if (e.refIdx[l] < 0) continue;
        const VVCD_Mv mv = VVCD_INTER_ClampMv(e.mv[l], x0, y0, s.pictureWidth, s.pictureHeight, mc->ctbSize);
        const VVCD_InterRefPic& r = *s.ref[l][e.refIdx[l]];
        const bool toBuffer = bi || weighted;
        for (int c = 0; c < 3; ++c) {
          const int sh = c ? 1 : 0;
          VVCD_INTER_McBlock(mc, r.plane[c], c, mv, x0 >> sh, y0 >> sh, rw >> sh, rh >> sh, hpel,
                             toBuffer ? mc->pred[l][c] : nullptr, &dst[c]);
        }
      }
      if (weighted) {
        VVCD_INTER_WeightedCombine(mc, s, e.refIdx, x0, y0, rw, rh, dst);
      } else if (bi) {
        for (int c = 0; c < 3; ++c) {
          const int sh = c ? 1 : 0;
          mc->kernels.biPredAverage[log2_of(rw >> sh) - 1](mc->pred[0][c], mc->pred[1][c],
                                                           sample_at_mut(dst[c], x0 >> sh, y0 >> sh, bytes),
                                                           rw >> sh, rh >> sh, static_cast<int>(dst[c].stride), bd);
        }
      }
      start = end;
    }
}
