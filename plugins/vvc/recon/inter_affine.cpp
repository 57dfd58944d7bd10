// Affine and subblock motion derivation (see inter_affine.h).
#include "inter_affine.h"

#include <algorithm>

#include "inter_motion_internal.h"

using namespace vvcd_inter_detail;

namespace {

// A CU's control-point vectors live in the slot of the 8x8 luma block holding its top-left corner,
// twelve int32 per slot. For a CU at (64, 32) in a picture 416 wide, posX4 is 16 and posY4 is 8,
// so the slot starts at (4 * 52 + 8) * 12 = 2592.
int32_t* slot_of(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                 const VVCD_CuEntry& cu) {
  return v.cuMotionSlots +
         (static_cast<size_t>(cu.posY4 / 2) * (p.pictureWidth / 8) + cu.posX4 / 2) * 12;
}

// Within a slot the order is control point, list, component: control point 2 of list 1 sits at
// indices 10 and 11.
VVCD_Mv slot_cp(const int32_t* slot, int k, int l) {
  return {slot[(k * 2 + l) * 2], slot[(k * 2 + l) * 2 + 1]};
}

// True when the position falls in the same square region as the CU's corner: with a level of 6, x
// values 64 and 127 share a region while 63 does not.
bool in_mer(const VVCD_InterMotionParams& p, const CuGeom& g, int xn, int yn) {
  const int s = p.log2ParMrgLevel;
  return (xn >> s) == (g.x >> s) && (yn >> s) == (g.y >> s);
}

// The neighbour CU at (xn, yn) when available (availability bit), inter and
// (for merge) outside the merge-estimation region.
const VVCD_CuEntry* nb_cu(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                          const VVCD_CuEntry& cu, VVCD_BitField avail, int xn, int yn, bool mer,
                          VVCD_MotionEntry* e) {
  if (!flag(cu, avail)) return nullptr;
  if (mer && in_mer(p, geom_of(cu), xn, yn)) return nullptr;
  const VVCD_CuEntry* n = nullptr;
  VVCD_MotionEntry tmp;
  if (!neighbour(v, xn, yn, e ? e : &tmp, &n)) return nullptr;
  return n;
}

// The affine flag alone is not enough: a subblock-temporal CU has motionKind 1 and is given no
// control points in its slot, so it cannot serve as the source of an affine model.
bool is_affine_nb(const VVCD_CuEntry& n) {
  return flag(n, vvcd_flag::affine) && VVCD_GetBits(n.flagBits, vvcd_flag::motionKind) == 0;
}

// Evaluates the model at an offset from control point 0. Gradients are in 1/128 of a vector unit
// per sample, so cp0 is scaled to match and round7 brings the sum back: cp0.x = 16, hx = 64, dx =
// 8, dy = 0 gives (2048 + 512) / 128 = 20.
VVCD_Mv eval(VVCD_Mv cp0, const AffineModel& m, int64_t dx, int64_t dy) {
  return {round7(int64_t{cp0.x} * 128 + m.hx * dx + m.vx * dy),
          round7(int64_t{cp0.y} * 128 + m.hy * dx + m.vy * dy)};
}

VVCD_Mv round_mv(VVCD_Mv m, int s) { return {VVCD_MvRoundAmvr(m.x, s), VVCD_MvRoundAmvr(m.y, s)}; }

bool col_has_motion(const VVCD_InterMotionParams& p, int x, int y) {
  if (!p.col.field) return false;
  const VVCD_StoredMotion& m = p.col.field[static_cast<size_t>(y >> 3) * p.col.widthIn8 + (x >> 3)];
  return m.list[0].refIdx >= 0 || m.list[1].refIdx >= 0;
}

}  // namespace

// Tests whether the subblock vectors spread so far that the reference area grows too large.
// Vectors are in 1/16 sample and gradients in 1/128 of that, so 2048 is one sample and 8192 is the
// subblock's own 4 samples. Each span is the extent in whole samples plus 9. Zero gradients in
// bi-prediction give 13 * 13 = 169, within 225; dHorX = 1536 and dVerY = 1024 give 16 * 15 = 240,
// and the fallback applies.
bool VVCD_INTER_AffineFallbackTest(int32_t dHorX, int32_t dHorY, int32_t dVerX, int32_t dVerY,
                                   int interDir) {
  const int64_t a = 4 * int64_t{dHorX} + 8192, b = 4 * int64_t{dHorY};
  const int64_t c = 4 * int64_t{dVerX}, d = 4 * int64_t{dVerY} + 8192;
  auto span = [](int64_t p, int64_t q) {
    const int64_t hi = std::max({int64_t{0}, p, q, p + q}), lo = std::min({int64_t{0}, p, q, p + q});
    return ((hi - lo) >> 11) + 9;
  };
  auto span1 = [](int64_t p) { return ((std::max<int64_t>(0, p) - std::min<int64_t>(0, p)) >> 11) + 9; };
  if (interDir == 3) return span(a, c) * span(b, d) > 225;
  return span1(a) * span1(b) > 165 || span1(c) * span1(d) > 165;
}

// Fills the CU's 4x4 motion entries for one list from its control points. It reads affine6Param
// and predList from the CU, so both must be set first, and it leaves the other list's fields
// alone. With wrap set, the points are brought into the 18-bit range before the model is built.
void VVCD_INTER_DeriveAffineSubblockMv(const VVCD_InterMotionView& v, VVCD_CuEntry* cu, int listX,
                                       const VVCD_Mv cpIn[3], int refIdx, bool wrap) {
  const CuGeom g = geom_of(*cu);
  VVCD_Mv cp[3];
  for (int k = 0; k < 3; ++k)
    cp[k] = wrap ? VVCD_Mv{VVCD_MvWrap18(cpIn[k].x), VVCD_MvWrap18(cpIn[k].y)} : cpIn[k];
  const bool six = flag(*cu, vvcd_flag::affine6Param);
  const AffineModel m = model_of(cp, g.w, g.h, six);
  const int interDir = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::predList));
  const bool fallback = VVCD_INTER_AffineFallbackTest(static_cast<int32_t>(m.hx), static_cast<int32_t>(m.hy),
                                                      static_cast<int32_t>(m.vx), static_cast<int32_t>(m.vy),
                                                      interDir);
  VVCD_SetBits(cu->flagBits, listX ? vvcd_flag::affineFallbackL1 : vvcd_flag::affineFallbackL0, fallback);
  // On fallback every subblock gets the vector at the CU centre; otherwise each gets the one at
  // its own centre, x = 14 for i = 3.
  const VVCD_Mv one = eval(cp[0], m, g.w / 2, g.h / 2);
  for (int j = 0; j < g.h / 4; ++j)
    for (int i = 0; i < g.w / 4; ++i) {
      VVCD_MotionEntry* e = entry_at(v, g.x + 4 * i, g.y + 4 * j);
      e->mv[listX] = fallback ? one : eval(cp[0], m, 4 * i + 2, 4 * j + 2);
      e->refIdx[listX] = static_cast<int8_t>(refIdx);
    }
}

// Extends the neighbour's affine model to the corners of the current CU, evaluating it at each
// corner's offset from the neighbour's top-left. The neighbour's slot must already hold its final
// vectors. Without sixParam the third output is zero.
void VVCD_INTER_InheritAffineCpmv(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                                  const VVCD_CuEntry& cu, bool sixParam, const VVCD_CuEntry& nb,
                                  int listL, VVCD_Mv out[3]) {
  const CuGeom g = geom_of(cu), n = geom_of(nb);
  const int32_t* slot = slot_of(p, v, nb);
  VVCD_Mv cp[3] = {slot_cp(slot, 0, listL), slot_cp(slot, 1, listL), slot_cp(slot, 2, listL)};
  int yN = n.y;
  bool nbSix = flag(nb, vvcd_flag::affine6Param);
  // A neighbour at y = 96 with height 32 and 128-sample CTUs ends at 128, the boundary of a CTU
  // row. yN then becomes the CU's top, so the upper two corners have a vertical offset of 0.
  if (n.y + n.h == g.y && (n.y + n.h) % p.ctbSize == 0) {
    // The neighbour lies in the CTU row above: its bottom 4x4 vectors, with
    // the four-parameter model.
    cp[0] = entry_at(v, n.x, n.y + n.h - 4)->mv[listL];
    cp[1] = entry_at(v, n.x + n.w - 4, n.y + n.h - 4)->mv[listL];
    yN = g.y;
    nbSix = false;
  }
  const AffineModel m = model_of(cp, n.w, n.h, nbSix);
  out[0] = eval(cp[0], m, g.x - n.x, g.y - yN);
  out[1] = eval(cp[0], m, g.x + g.w - n.x, g.y - yN);
  out[2] = sixParam ? eval(cp[0], m, g.x - n.x, g.y + g.h - yN) : VVCD_Mv{0, 0};
}

// Builds the subblock-temporal candidate from the motion at the CU centre in the collocated
// picture. With subblocks set it also writes the CU's motion entries straight away, so
// VVCD_INTER_ApplySubblockMerge has only bit fields left to set. On false, *c and the motion
// entries are unchanged.
bool VVCD_INTER_DeriveSbTmvp(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                             const VVCD_CuEntry& cu, bool subblocks, VVCD_SubblockMergeCand* c) {
  const CuGeom g = geom_of(cu);
  if (!p.sbtmvpEnabled || !p.temporalMvp || p.currentPoc == p.ref[0][0].poc || g.w < 8 || g.h < 8 ||
      !p.col.field)
    return false;
  // Motion shift from A1 toward the collocated picture.
  VVCD_Mv shift{0, 0};
  VVCD_MotionEntry a1;
  // The neighbour's vector counts only if it points to the collocated picture; list 0 is tried
  // first, and list 1 only outside P slices. Otherwise the shift stays zero.
  if (nb_cu(p, v, cu, vvcd_flag::availLeft, g.x - 1, g.y + g.h - 1, true, &a1)) {
    if (a1.refIdx[0] >= 0 && p.ref[0][a1.refIdx[0]].poc == p.col.poc)
      shift = a1.mv[0];
    else if (!p.sliceIsP && a1.refIdx[1] >= 0 && p.ref[1][a1.refIdx[1]].poc == p.col.poc)
      shift = a1.mv[1];
  }
  // Rounds 1/16 sample to whole samples with halves toward zero: 8 gives 0, 9 gives 1, -8 gives 0
  // and -9 gives -1.
  shift = {(shift.x + 8 - (shift.x >= 0 ? 1 : 0)) >> 4, (shift.y + 8 - (shift.y >= 0 ? 1 : 0)) >> 4};
  const int ctuLeft = g.x & ~(p.ctbSize - 1), ctuTop = g.y & ~(p.ctbSize - 1);
  // Keeps the shifted position inside the collocated CTU, plus one 8x8 column to its right, and
  // inside the picture, then aligns it to the 8x8 motion grid. For a CTU at x = 128 with size 128,
  // x ends at 259, aligned to 256; y has no such extra row.
  auto col_pos = [&](int x, int y, int* cx, int* cy) {
    *cx = std::clamp(x + shift.x, ctuLeft, std::min(ctuLeft + p.ctbSize + 3, p.pictureWidth - 1)) & ~7;
    *cy = std::clamp(y + shift.y, ctuTop, std::min(ctuTop + p.ctbSize, p.pictureHeight) - 1) & ~7;
  };
  int cx, cy;
  col_pos(g.x + g.w / 2, g.y + g.h / 2, &cx, &cy);
  // Without motion at the centre there is no default for the subblocks, so the whole candidate is
  // dropped.
  if (!col_has_motion(p, cx, cy)) return false;
  VVCD_MotionEntry def{};
  def.refIdx[0] = def.refIdx[1] = -1;
  for (int l = 0; l < (p.sliceIsP ? 1 : 2); ++l)
    if (VVCD_INTER_GetTemporalMv(p, cx, cy, l, 0, true, &def.mv[l])) def.refIdx[l] = 0;
  if (def.refIdx[0] < 0 && def.refIdx[1] < 0) return false;
  *c = VVCD_SubblockMergeCand{};
  for (int l = 0; l < 2; ++l) {
    c->refIdx[l] = def.refIdx[l];
    for (int k = 0; k < 3; ++k) c->cp[l][k] = def.mv[l];
  }
  c->interDir = static_cast<uint8_t>((def.refIdx[0] >= 0 ? 1 : 0) | (def.refIdx[1] >= 0 ? 2 : 0));
  c->model = 2;
  c->bcwIdx = 2;
  c->kind = 1;
  if (!subblocks) return true;
  for (int ys = g.y; ys < g.y + g.h; ys += 8)
    for (int xs = g.x; xs < g.x + g.w; xs += 8) {
      col_pos(xs + 4, ys + 4, &cx, &cy);
      VVCD_MotionEntry e{};
      e.refIdx[0] = e.refIdx[1] = -1;
      if (col_has_motion(p, cx, cy))
        for (int l = 0; l < (p.sliceIsP ? 1 : 2); ++l)
          if (VVCD_INTER_GetTemporalMv(p, cx, cy, l, 0, true, &e.mv[l])) e.refIdx[l] = 0;
      // A subblock with no usable motion takes the centre's.
      if (e.refIdx[0] < 0 && e.refIdx[1] < 0) e = def;
      for (int yy = ys; yy < ys + 8 && yy < g.y + g.h; yy += 4)
        for (int xx = xs; xx < xs + 8 && xx < g.x + g.w; xx += 4) *entry_at(v, xx, yy) = e;
    }
  return true;
}

// The order is fixed, because the merge index counts positions: temporal, one inherited from the
// left, one from above, the constructed ones, then zero vectors. Building stops once neededIdx is
// stored, so later entries are not filled. With a maximum of 0 nothing is stored and no entry may
// be applied.
void VVCD_INTER_BuildSubblockMergeList(const VVCD_InterMotionParams& p,
                                       const VVCD_InterMotionView& v, const VVCD_CuEntry& cu,
                                       int neededIdx, VVCD_SubblockMergeList* list) {
  const CuGeom g = geom_of(cu);
  list->max = static_cast<uint8_t>(std::clamp(p.maxNumSubblockMergeCand, 0, 5));
  list->count = 0;
  if (list->max == 0) return;
  auto push = [&](const VVCD_SubblockMergeCand& c) {
    list->cand[list->count++] = c;
    return list->count - 1 >= neededIdx || list->count >= list->max;
  };
  const int lists = p.sliceIsP ? 1 : 2;
  VVCD_SubblockMergeCand c;
  // The temporal candidate can only be entry 0, so its subblock motion is written only when that
  // entry is wanted.
  if (VVCD_INTER_DeriveSbTmvp(p, v, cu, neededIdx == 0, &c) && push(c)) return;
  if (p.affineEnabled) {
    // Inherited: left (A0, A1), then above (B0, B1, B2).
    struct Pos {
      VVCD_BitField avail;
      int x, y;
    };
    const Pos left[2] = {{vvcd_flag::availBelowLeft, g.x - 1, g.y + g.h},
                         {vvcd_flag::availLeft, g.x - 1, g.y + g.h - 1}};
    const Pos above[3] = {{vvcd_flag::availAboveRight, g.x + g.w, g.y - 1},
                          {vvcd_flag::availAbove, g.x + g.w - 1, g.y - 1},
                          {vvcd_flag::availAboveLeft, g.x - 1, g.y - 1}};
    // The first affine neighbour on a side ends that side's search, giving at most one candidate
    // from the left and one from above.
    for (int side = 0; side < 2; ++side) {
      const Pos* pos = side ? above : left;
      for (int i = 0; i < (side ? 3 : 2); ++i) {
        const VVCD_CuEntry* n = nb_cu(p, v, cu, pos[i].avail, pos[i].x, pos[i].y, true, nullptr);
        if (!n || !is_affine_nb(*n)) continue;
        const bool six = flag(*n, vvcd_flag::affine6Param);
        const VVCD_MotionEntry* tl = entry_at(v, n->posX4 * 4, n->posY4 * 4);
        c = VVCD_SubblockMergeCand{};
        c.interDir = static_cast<uint8_t>(VVCD_GetBits(n->modeBits, vvcd_mode::predList) & (p.sliceIsP ? 1 : 3));
        for (int l = 0; l < 2; ++l) {
          c.refIdx[l] = (c.interDir & (1 << l)) ? tl->refIdx[l] : -1;
          if (c.interDir & (1 << l)) VVCD_INTER_InheritAffineCpmv(p, v, cu, six, *n, l, c.cp[l]);
        }
        c.model = six ? 1 : 0;
        c.bcwIdx = static_cast<uint8_t>(VVCD_GetBits(n->modeBits, vvcd_mode::bcwIdx));
        c.kind = 0;
        if (push(c)) return;
        break;
      }
    }
    // Constructed: corner motions CP1..CP4.
    struct Corner {
      bool ok = false;
      VVCD_MotionEntry e{};
      uint8_t bcw = 2;
    };
    // Entry 0 stays unset: corners are numbered 1 to 4, and a 0 in kCombos means there is no third
    // corner.
    Corner k[5];
    auto take = [&](Corner& cr, const Pos* cand, int n) {
      for (int i = 0; i < n && !cr.ok; ++i) {
        VVCD_MotionEntry e;
        const VVCD_CuEntry* nb = nb_cu(p, v, cu, cand[i].avail, cand[i].x, cand[i].y, true, &e);
        if (!nb) continue;
        if (p.sliceIsP) e.refIdx[1] = -1;
        cr.ok = true;
        cr.e = e;
        cr.bcw = static_cast<uint8_t>(VVCD_GetBits(nb->modeBits, vvcd_mode::bcwIdx));
      }
    };
    const Pos c1[3] = {{vvcd_flag::availAboveLeft, g.x - 1, g.y - 1},
                       {vvcd_flag::availAbove2, g.x, g.y - 1},
                       {vvcd_flag::availLeft2, g.x - 1, g.y}};
    const Pos c2[2] = {{vvcd_flag::availAbove, g.x + g.w - 1, g.y - 1},
                       {vvcd_flag::availAboveRight, g.x + g.w, g.y - 1}};
    const Pos c3[2] = {{vvcd_flag::availLeft, g.x - 1, g.y + g.h - 1},
                       {vvcd_flag::availBelowLeft, g.x - 1, g.y + g.h}};
    take(k[1], c1, 3);
    take(k[2], c2, 2);
    take(k[3], c3, 2);
    if (p.temporalMvp) {
      const int xBr = g.x + g.w, yBr = g.y + g.h;
      // The bottom-right position must be inside the picture and not in the next CTU row. With
      // 128-sample CTUs, yBr = 128 gives 124 + 4 = 128 and is refused; yBr = 64 gives 64 and
      // passes.
      if (xBr < p.pictureWidth && yBr < p.pictureHeight && ((yBr - 4) & (p.ctbSize - 1)) + 4 < p.ctbSize) {
        k[4].e.refIdx[0] = k[4].e.refIdx[1] = -1;
        for (int l = 0; l < lists; ++l)
          if (VVCD_INTER_GetTemporalMv(p, xBr, yBr, l, 0, false, &k[4].e.mv[l])) k[4].e.refIdx[l] = 0;
        k[4].ok = k[4].e.refIdx[0] >= 0 || k[4].e.refIdx[1] >= 0;
      }
    }
    static const int kCombos[6][3] = {{1, 2, 3}, {1, 2, 4}, {1, 3, 4}, {2, 3, 4}, {1, 2, 0}, {1, 3, 0}};
    const int log2w = log2_of(g.w), log2h = log2_of(g.h);
    for (int ci = p.sixParamAffineEnabled ? 0 : 4; ci < 6; ++ci) {
      const int* cb = kCombos[ci];
      const int n = cb[2] ? 3 : 2;
      bool all = true;
      for (int i = 0; i < n; ++i) all = all && k[cb[i]].ok;
      if (!all) continue;
      c = VVCD_SubblockMergeCand{};
      c.refIdx[0] = c.refIdx[1] = -1;
      for (int l = 0; l < lists; ++l) {
        // A list survives only if all corners of the combination use the same reference index in
        // it; the candidate survives if either list does.
        const int r = k[cb[0]].e.refIdx[l];
        bool pass = r >= 0;
        for (int i = 1; i < n; ++i) pass = pass && k[cb[i]].e.refIdx[l] == r;
        if (!pass) continue;
        c.interDir = static_cast<uint8_t>(c.interDir | (1 << l));
        c.refIdx[l] = static_cast<int8_t>(r);
        auto mv = [&](int corner) { return k[corner].e.mv[l]; };
        // The missing corner completes a parallelogram. In case 1, corner 3 is mv(4) + mv(1) -
        // mv(2): x values 20, 10 and 14 give 16.
        auto add3 = [](VVCD_Mv a, VVCD_Mv b, VVCD_Mv s) {
          return VVCD_Mv{VVCD_MvClip18(int64_t{a.x} + b.x - s.x), VVCD_MvClip18(int64_t{a.y} + b.y - s.y)};
        };
        VVCD_Mv* out = c.cp[l];
        switch (ci) {
          case 0: out[0] = mv(1); out[1] = mv(2); out[2] = mv(3); break;
          case 1: out[0] = mv(1); out[1] = mv(2); out[2] = add3(mv(4), mv(1), mv(2)); break;
          case 2: out[0] = mv(1); out[1] = add3(mv(4), mv(1), mv(3)); out[2] = mv(3); break;
          case 3: out[0] = add3(mv(2), mv(3), mv(4)); out[1] = mv(2); out[2] = mv(3); break;
          case 4: out[0] = mv(1); out[1] = mv(2); break;
          default: {
            // Corner 2 comes from turning the difference between corners 1 and 3 by 90 degrees and
            // scaling it by width over height. For a 16x32 CU s is 6, so a y difference of 10 adds
            // 640 / 128 = 5 to x.
            const int s = 7 + log2w - log2h;
            const VVCD_Mv a = mv(1), b = mv(3);
            out[0] = a;
            out[1] = {round7(int64_t{a.x} * 128 + shl(int64_t{b.y} - a.y, s)),
                      round7(int64_t{a.y} * 128 - shl(int64_t{b.x} - a.x, s))};
            break;
          }
        }
      }
      if (!c.interDir) continue;
      c.model = n == 3 ? 1 : 0;
      // The weight index comes from corner 1, or from corner 2 for the one combination without
      // corner 1.
      c.bcwIdx = c.interDir == 3 ? k[ci == 3 ? 2 : 1].bcw : 2;
      c.kind = 0;
      if (push(c)) return;
    }
  }
  while (list->count < list->max) {
    c = VVCD_SubblockMergeCand{};
    c.refIdx[0] = 0;
    c.refIdx[1] = p.sliceIsP ? -1 : 0;
    c.interDir = p.sliceIsP ? 1 : 3;
    c.bcwIdx = 2;
    if (push(c)) return;
  }
}

void VVCD_INTER_ApplySubblockMerge(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                                   const VVCD_SubblockMergeList& list, int n, VVCD_CuEntry* cu) {
  const VVCD_SubblockMergeCand& c = list.cand[n];
  // The motion entries were written while the list was built, which holds only if neededIdx was 0
  // then; the temporal candidate is entry 0, so that matches n.
  if (c.kind == 1) {
    VVCD_SetBits(cu->modeBits, vvcd_mode::bcwIdx, c.bcwIdx);
    VVCD_SetBits(cu->flagBits, vvcd_flag::affine6Param, 0);
    VVCD_SetBits(cu->flagBits, vvcd_flag::motionKind, 1);
    return;
  }
  // predList and affine6Param have to be in place before the subblock derivation below, whose
  // fallback test and model read them.
  VVCD_SetBits(cu->flagBits, vvcd_flag::affine, 1);
  VVCD_SetBits(cu->flagBits, vvcd_flag::affine6Param, c.model == 1);
  VVCD_SetBits(cu->flagBits, vvcd_flag::motionKind, static_cast<uint64_t>(c.kind));
  VVCD_SetBits(cu->modeBits, vvcd_mode::predList, c.interDir);
  VVCD_SetBits(cu->modeBits, vvcd_mode::bcwIdx, c.bcwIdx);
  if (v.cuMotionSlots) {
    int32_t* slot = slot_of(p, v, *cu);
    for (int k = 0; k < 3; ++k)
      for (int l = 0; l < 2; ++l) {
        slot[(k * 2 + l) * 2] = c.cp[l][k].x;
        slot[(k * 2 + l) * 2 + 1] = c.cp[l][k].y;
      }
  }
  const CuGeom g = geom_of(*cu);
  for (int l = 0; l < 2; ++l) {
    if (c.interDir & (1 << l)) {
      VVCD_INTER_DeriveAffineSubblockMv(v, cu, l, c.cp[l], c.refIdx[l], false);
    } else {
      for (int yy = g.y; yy < g.y + g.h; yy += 4)
        for (int xx = g.x; xx < g.x + g.w; xx += 4) {
          VVCD_MotionEntry* e = entry_at(v, xx, yy);
          e->mv[l] = {0, 0};
          e->refIdx[l] = -1;
        }
    }
  }
}

// Fills exactly two predictors, so either value of the CU's predictor flag selects a filled one.
// Sources in order: inherited from the left and above, constructed from corners, one corner's
// vector for all three points, temporal, zero. Spatial motion counts only if it refers to a
// picture with the target's POC.
void VVCD_INTER_BuildAffineAmvpList(const VVCD_InterMotionParams& p,
                                    const VVCD_InterMotionView& v, const VVCD_CuEntry& cu,
                                    int listX, int refIdx, int amvrShift, VVCD_Mv out[2][3]) {
  const CuGeom g = geom_of(cu);
  const bool six = flag(cu, vvcd_flag::affine6Param);
  const int32_t targetPoc = p.ref[listX][refIdx].poc;
  int count = 0;
  auto add = [&](const VVCD_Mv cp[3]) {
    // Predictors are rounded to the precision of the coded differences, so that their sum keeps
    // it.
    for (int k = 0; k < 3; ++k) out[count][k] = round_mv(cp[k], amvrShift);
    ++count;
  };
  struct Pos {
    VVCD_BitField avail;
    int x, y;
  };
  // Inherited: A0 else A1, then B0 else B1 else B2.
  const Pos groups[2][3] = {{{vvcd_flag::availBelowLeft, g.x - 1, g.y + g.h},
                             {vvcd_flag::availLeft, g.x - 1, g.y + g.h - 1},
                             {vvcd_flag::availLeft, 0, 0}},
                            {{vvcd_flag::availAboveRight, g.x + g.w, g.y - 1},
                             {vvcd_flag::availAbove, g.x + g.w - 1, g.y - 1},
                             {vvcd_flag::availAboveLeft, g.x - 1, g.y - 1}}};
  // The left group's third entry is padding; the inner loop stops at two there.
  for (int side = 0; side < 2 && count < 2; ++side)
    for (int i = 0; i < (side ? 3 : 2); ++i) {
      const Pos& ps = groups[side][i];
      const VVCD_CuEntry* n = nb_cu(p, v, cu, ps.avail, ps.x, ps.y, false, nullptr);
      if (!n || !is_affine_nb(*n)) continue;
      const VVCD_MotionEntry* tl = entry_at(v, n->posX4 * 4, n->posY4 * 4);
      int use = -1;
      for (int kk = 0; kk < 2 && use < 0; ++kk) {
        const int l = kk ? 1 - listX : listX;
        if (tl->refIdx[l] >= 0 && tl->refIdx[l] < 16 && p.ref[l][tl->refIdx[l]].poc == targetPoc) use = l;
      }
      if (use < 0) continue;
      VVCD_Mv cp[3];
      // Unlike in merge, the number of parameters is the current CU's own; the neighbour's model
      // is only sampled at its corners.
      VVCD_INTER_InheritAffineCpmv(p, v, cu, six, *n, use, cp);
      add(cp);
      break;
    }
  // Constructed corners (same-POC test, no merge-estimation region).
  auto corner = [&](const Pos* cand, int n, VVCD_Mv* mv) {
    // A neighbour without a matching reference does not end the search; the next position is
    // tried.
    for (int i = 0; i < n; ++i) {
      VVCD_MotionEntry e;
      if (!nb_cu(p, v, cu, cand[i].avail, cand[i].x, cand[i].y, false, &e)) continue;
      for (int kk = 0; kk < 2; ++kk) {
        const int l = kk ? 1 - listX : listX;
        if (e.refIdx[l] >= 0 && e.refIdx[l] < 16 && p.ref[l][e.refIdx[l]].poc == targetPoc) {
          *mv = e.mv[l];
          return true;
        }
      }
    }
    return false;
  };
  const Pos p0[3] = {{vvcd_flag::availAboveLeft, g.x - 1, g.y - 1},
                     {vvcd_flag::availAbove2, g.x, g.y - 1},
                     {vvcd_flag::availLeft2, g.x - 1, g.y}};
  const Pos p1[2] = {{vvcd_flag::availAbove, g.x + g.w - 1, g.y - 1},
                     {vvcd_flag::availAboveRight, g.x + g.w, g.y - 1}};
  const Pos p2[2] = {{vvcd_flag::availLeft, g.x - 1, g.y + g.h - 1},
                     {vvcd_flag::availBelowLeft, g.x - 1, g.y + g.h}};
  VVCD_Mv cc[3] = {};
  const bool has0 = corner(p0, 3, &cc[0]), has1 = corner(p1, 2, &cc[1]), has2 = corner(p2, 2, &cc[2]);
  if (count < 2 && ((has0 && has1 && has2) || (has0 && has1 && !six))) add(cc);
  // Bottom-left goes first, then top-right, then top-left, each as a pure translation.
  for (int k : {2, 1, 0}) {
    const bool has = k == 2 ? has2 : (k == 1 ? has1 : has0);
    if (count < 2 && has) {
      const VVCD_Mv same[3] = {cc[k], cc[k], cc[k]};
      add(same);
    }
  }
  VVCD_Mv t;
  if (count < 2 && p.temporalMvp && temporal_at_cu(p, g, listX, refIdx, &t)) {
    const VVCD_Mv same[3] = {t, t, t};
    add(same);
  }
  while (count < 2) {
    const VVCD_Mv zero[3] = {};
    add(zero);
  }
}

// On entry the slot holds the coded vector differences, on return the final control points that
// later CUs inherit. Running it twice on a CU would read vectors as differences.
void VVCD_INTER_DeriveAffineAmvp(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                                 VVCD_CuEntry* cu) {
  const CuGeom g = geom_of(*cu);
  const int dir = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::predList));
  const int amvr = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::amvrCode));
  // The shift lifts a coded difference to the internal vector precision: with a shift of 2, a
  // coded 3 becomes 12.
  const int shift = 6 - VVCD_INTER_AmvrAffine[amvr < 3 ? amvr : 0];
  const bool six = flag(*cu, vvcd_flag::affine6Param);
  int32_t* slot = slot_of(p, v, *cu);
  for (int l = 0; l < 2; ++l) {
    const int8_t refIdx = l ? cu->refIdxL1 : cu->refIdxL0;
    if (!(dir & (1 << l)) || p.numRefIdxActive[l] == 0 || refIdx < 0) {
      for (int yy = g.y; yy < g.y + g.h; yy += 4)
        for (int xx = g.x; xx < g.x + g.w; xx += 4) {
          VVCD_MotionEntry* e = entry_at(v, xx, yy);
          e->mv[l] = {0, 0};
          e->refIdx[l] = -1;
        }
      continue;
    }
    VVCD_Mv pred[2][3];
    VVCD_INTER_BuildAffineAmvpList(p, v, *cu, l, refIdx, shift, pred);
    const VVCD_Mv* mvp = pred[VVCD_GetBits(cu->flagBits, l ? vvcd_flag::mvpL1 : vvcd_flag::mvpL0)];
    VVCD_Mv d[3];
    for (int k = 0; k < 3; ++k) {
      const VVCD_Mv raw = slot_cp(slot, k, l);
      d[k] = {static_cast<int32_t>(shl(raw.x, shift)), static_cast<int32_t>(shl(raw.y, shift))};
    }
    VVCD_Mv cp[3];
    // The other points' differences are relative to the first one's, so d[0] is added to them too:
    // predictor 20, d[1] = 4 and d[0] = 8 give 32. A four-parameter CU adds no difference to its
    // third point.
    cp[0] = {mvp[0].x + d[0].x, mvp[0].y + d[0].y};
    cp[1] = {mvp[1].x + d[1].x + d[0].x, mvp[1].y + d[1].y + d[0].y};
    cp[2] = six ? VVCD_Mv{mvp[2].x + d[2].x + d[0].x, mvp[2].y + d[2].y + d[0].y} : mvp[2];
    VVCD_INTER_DeriveAffineSubblockMv(v, cu, l, cp, refIdx, true);
    for (int k = 0; k < 3; ++k) {
      // This is the same 18-bit wrap the subblock derivation applied, so slot and motion entries
      // agree.
      slot[(k * 2 + l) * 2] = VVCD_MvWrap18(cp[k].x);
      slot[(k * 2 + l) * 2 + 1] = VVCD_MvWrap18(cp[k].y);
    }
  }
}
