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

const uint8_t* sample_at(const VVCD_PlaneView& p, int x, int y, int bytes) {
  return static_cast<const uint8_t*>(p.origin) + (static_cast<ptrdiff_t>(y) * p.stride + x) * bytes;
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

void VVCD_INTER_PredictBdof(VVCD_InterMc* mc, const VVCD_InterPredSlice& s,
                            const VVCD_CuEntry& cu, const VVCD_MotionEntry& e,
                            const VVCD_PlaneView dst[3]) {
  const CuGeom g = geom_of(cu);
  const int bd = mc->bitDepth, bytes = bd > 8 ? 2 : 1, s1 = 14 - bd;
  const VVCD_INTER_Kernels& k = mc->kernels;
  const bool hpel = VVCD_GetBits(cu.modeBits, vvcd_mode::hpelFilter) != 0;
  const int sbW = std::min(16, g.w), sbH = std::min(16, g.h);
  const int ps = sbW + 4, gs = sbW + 2, ah = sbH + 2;
  int16_t ext[2][20 * 20];  // stride sbW + 4, the block at row 2, column 2
  int16_t grad[4][18 * 18];  // horizontal L0, L1, vertical L0, L1
  int32_t sums[5][16];
  int16_t vx[16], vy[16];
  for (int sy = g.y; sy < g.y + g.h; sy += sbH)
    for (int sx = g.x; sx < g.x + g.w; sx += sbW) {
      for (int l = 0; l < 2; ++l) {
        const VVCD_InterRefPic& r = *s.ref[l][e.refIdx[l]];
        const VVCD_Mv mv = VVCD_INTER_ClampMv(e.mv[l], sx, sy, s.pictureWidth, s.pictureHeight, mc->ctbSize);
        int16_t* x0 = ext[l];
        VVCD_INTER_McBlock(mc, r.plane[0], 0, mv, sx, sy, sbW, sbH, hpel, x0 + 2 * ps + 2, nullptr, ps);
        // One-sample border from integer positions (rounded toward the phase).
        const VVCD_PlaneView& p = r.plane[0];
        const int ix = sx + (mv.x >> 4) + ((mv.x & 15) >> 3), iy = sy + (mv.y >> 4) + ((mv.y & 15) >> 3);
        auto border = [&](int i, int j) {
          const int px = std::clamp(ix + i, 0, p.width - 1), py = std::clamp(iy + j, 0, p.height - 1);
          const uint8_t* q = sample_at(p, px, py, bytes);
          const int v = bytes == 2 ? *reinterpret_cast<const uint16_t*>(q) : *q;
          x0[(j + 2) * ps + i + 2] = static_cast<int16_t>((v << s1) - 8192);
        };
        for (int i = -1; i <= sbW; ++i) {
          border(i, -1);
          border(i, sbH);
        }
        for (int j = 0; j < sbH; ++j) {
          border(-1, j);
          border(sbW, j);
        }
        for (int c = 1; c < 3; ++c)
          VVCD_INTER_McBlock(mc, r.plane[c], c, mv, sx / 2, sy / 2, sbW / 2, sbH / 2, hpel, mc->pred[l][c], nullptr);
      }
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
      uint8_t* out = static_cast<uint8_t*>(dst[0].origin) + (static_cast<ptrdiff_t>(sy) * dst[0].stride + sx) * bytes;
      k.bdofBlock[2 * (sbW >= 16) + (sbH >= 16)](ext[0] + o, ext[1] + o, out, static_cast<int>(dst[0].stride), gs,
                                                 vx, vy, grad[0] + go, grad[1] + go, grad[2] + go, grad[3] + go, bd);
      for (int c = 1; c < 3; ++c) {
        uint8_t* oc = static_cast<uint8_t*>(dst[c].origin) +
                      (static_cast<ptrdiff_t>(sy / 2) * dst[c].stride + sx / 2) * bytes;
        k.biPredAverage[log2_of(sbW / 2) - 1](mc->pred[0][c], mc->pred[1][c], oc, sbW / 2, sbH / 2,
                                              static_cast<int>(dst[c].stride), bd);
      }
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
