// Intra block copy (see inter_ibc.h).
#include "inter_ibc.h"

#include <algorithm>
#include <cstring>

#include "inter_motion_internal.h"

using namespace vvcd_inter_detail;

namespace {

// An IBC neighbour's block vector (its top-left entry).
bool ibc_neighbour(const VVCD_InterMotionView& v, const VVCD_CuEntry& cu, VVCD_BitField avail,
                   int xn, int yn, VVCD_MergeCand* c) {
  if (!flag(cu, avail)) return false;
  const int32_t unit = VVCD_UnitIndexAt(v.parseState, xn, yn);
  // Either index is negative where no CU is recorded, and must be caught before it is used as a
  // subscript.
  if (unit < 0 || v.cuIndexMap[unit] < 0) return false;
  const VVCD_CuEntry& n = v.cuEntries[v.cuIndexMap[unit]];
  if (VVCD_GetBits(n.modeBits, vvcd_mode::predMode) != 2) return false;
  const VVCD_MotionEntry* e = entry_at(v, n.posX4 * 4, n.posY4 * 4);
  *c = VVCD_MergeCand{};
  c->mv[0] = e->mv[0];
  c->refIdx[0] = 0;
  c->refIdx[1] = -1;
  // interDir follows the stored list-1 index even though the candidate's own is -1; same_ibc
  // compares it.
  c->interDir = e->refIdx[1] >= 0 ? 3 : 1;
  c->bcwIdx = 2;
  c->kind = 2;
  return true;
}

bool same_ibc(const VVCD_MergeCand& a, const VVCD_MergeCand& b) {
  return a.interDir == b.interDir && a.mv[0] == b.mv[0];
}

}  // namespace

// Fills the list in fixed order: left neighbour, above neighbour, history from the newest entry
// back, then zero vectors. It stops as soon as neededIdx is present, so later slots keep their
// reset values.
void VVCD_INTER_BuildIbcList(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                             const VVCD_HmvpLut& ibcLut, const VVCD_CuEntry& cu, int neededIdx,
                             VVCD_MergeCandList* list) {
  const int maxCand = std::clamp(p.maxNumIbcMergeCand, 1, 6);
  for (VVCD_MergeCand& c : list->cand) {
    c = VVCD_MergeCand{};
    c.refIdx[0] = c.refIdx[1] = -1;
    c.bcwIdx = 2;
    c.kind = 2;
  }
  list->count = 0;
  int& count = list->count;
  auto push = [&](const VVCD_MergeCand& c) {
    list->cand[count++] = c;
    // True tells the caller to stop: with neededIdx = 1 the second push makes count 2, and 2 - 1
    // >= 1 ends the build.
    return count - 1 >= neededIdx || count >= maxCand;
  };
  const CuGeom g = geom_of(cu);
  // A 4x4 CU (area 16) skips its neighbours, while a 4x8 one (32) uses them.
  const bool spatial = g.w * g.h > 16;
  VVCD_MergeCand a1, b1;
  bool hasA1 = false, hasB1 = false;
  if (spatial) {
    hasA1 = ibc_neighbour(v, cu, vvcd_flag::availLeft, g.x - 1, g.y + g.h - 1, &a1);
    if (hasA1 && push(a1)) return;
    // Pruned against A1 by interDir and vector alone, whatever the tiles.
    hasB1 = ibc_neighbour(v, cu, vvcd_flag::availAbove, g.x + g.w - 1, g.y - 1, &b1) &&
            !(hasA1 && same_ibc(a1, b1));
    if (hasB1 && push(b1)) return;
  }
  for (int i = 1; i <= ibcLut.count && count < maxCand; ++i) {
    const VVCD_HmvpEntry& h = ibcLut.entry[ibcLut.count - i];
    VVCD_MergeCand c{};
    c.mv[0] = h.mv[0];
    c.refIdx[0] = h.refIdx[0];
    c.refIdx[1] = -1;
    c.interDir = h.interDir;
    c.bcwIdx = h.interDir == 3 ? h.bcwIdx : 2;
    c.kind = 2;
    // Only the newest history entry is pruned, so older ones may repeat a vector. A B1 dropped as
    // equal to A1 is still covered by the A1 test.
    if (i == 1 && spatial && ((hasA1 && same_ibc(c, a1)) || (hasB1 && same_ibc(c, b1)))) continue;
    if (push(c)) return;
  }
  // Padding also stops at maxCand, so the list can end before neededIdx.
  while (count <= neededIdx && count < maxCand) {
    VVCD_MergeCand c{};
    c.refIdx[0] = c.refIdx[1] = -1;
    c.interDir = 1;
    c.bcwIdx = 2;
    c.kind = 2;
    list->cand[count++] = c;
  }
}

// Turns merge index or predictor plus difference into the CU's block vector, then records it in
// the IBC history. Returns -3 on missing inputs and -5 unless predMode is 2.
int VVCD_INTER_DeriveIbc(const VVCD_InterMotionParams* p, const VVCD_InterMotionView* v,
                         VVCD_HmvpLut* ibcLut, VVCD_CuEntry* cu) {
  if (!p || !v || !ibcLut || !cu || !v->parseState || !v->cuIndexMap || !v->cuEntries || !v->motion)
    return -3;
  if (VVCD_GetBits(cu->modeBits, vvcd_mode::predMode) != 2) return -5;
  VVCD_MotionEntry* e = entry_at(*v, cu->posX4 * 4, cu->posY4 * 4);
  VVCD_MergeCandList list;
  if (flag(*cu, vvcd_flag::merge)) {
    const int idx = static_cast<int>(VVCD_GetBits(cu->flagBits, vvcd_flag::mergeIdx));
    VVCD_INTER_BuildIbcList(*p, *v, *ibcLut, *cu, idx, &list);
    VVCD_INTER_ApplyMergeCandidate(list, std::min(idx, list.count - 1), *v, cu);
  } else {
    // The predictor choice is one of two, so building up to index 1 is enough; a shorter list
    // gives a zero predictor below.
    VVCD_INTER_BuildIbcList(*p, *v, *ibcLut, *cu, 1, &list);
    const int amvr = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::amvrCode));
    const int shift = 6 - VVCD_INTER_AmvrIbc[amvr < 3 ? amvr : 0];
    const int pick = static_cast<int>(VVCD_GetBits(cu->flagBits, vvcd_flag::mvpL0));
    const VVCD_Mv pred = pick < list.count ? list.cand[pick].mv[0] : VVCD_Mv{0, 0};
    const int32_t px = VVCD_MvRoundAmvr(pred.x, shift), py = VVCD_MvRoundAmvr(pred.y, shift);
    // The final vector replaces the parsed difference in place, so a second run on the same CU
    // would add the predictor again. Multiplying in 64 bits scales negative differences without
    // overflow: at shift 4, -3 adds -48.
    cu->mvdL0[0] = VVCD_MvWrap18(int64_t{px} + int64_t{cu->mvdL0[0]} * (int64_t{1} << shift));
    cu->mvdL0[1] = VVCD_MvWrap18(int64_t{py} + int64_t{cu->mvdL0[1]} * (int64_t{1} << shift));
    e->mv[0] = {cu->mvdL0[0], cu->mvdL0[1]};
    e->refIdx[0] = 0;
    e->mv[1] = {0, 0};
    e->refIdx[1] = -1;
  }
  VVCD_INTER_UpdateHistory(*p, *cu, *e, true, ibcLut);
  return 0;
}

void VVCD_INTER_SpreadCuMotion(const VVCD_InterMotionView& v, const VVCD_CuEntry& cu) {
  const CuGeom g = geom_of(cu);
  // Copied by value, since the loop also writes the entry it came from.
  const VVCD_MotionEntry e = *entry_at(v, g.x, g.y);
  for (int yy = g.y; yy < g.y + g.h; yy += 4)
    for (int xx = g.x; xx < g.x + g.w; xx += 4) *entry_at(v, xx, yy) = e;
}

void VVCD_INTER_IbcPredict(const VVCD_IbcBufferView& buf, int comp, VVCD_Mv bv, int x, int y,
                           int w, int h, const VVCD_PlaneView& dst) {
  const int bytes = buf.bitDepth > 8 ? 2 : 1;
  const int sh = comp ? 1 : 0;
  const int bw = buf.lumaWidth >> sh, bh = buf.ctbSize >> sh;
  // Rounds sixteenths to whole luma samples with halves toward zero: 24 gives 31 >> 4 = 1 and -24
  // gives -16 >> 4 = -1. Chroma then halves the result.
  const int dx = ((bv.x + 8 - (bv.x >= 0 ? 1 : 0)) >> 4) >> sh;
  const int dy = ((bv.y + 8 - (bv.y >= 0 ? 1 : 0)) >> 4) >> sh;
  // Masking works as a modulo only if both buffer sides are powers of two; at width 256, column -4
  // becomes 252.
  const int c0 = (x + dx) & (bw - 1), r0 = (y + dy) & (bh - 1);
  const uint8_t* src = static_cast<const uint8_t*>(buf.plane[comp]);
  // Rows as well as columns wrap, so no vector reads outside the buffer.
  const int first = std::min(w, bw - c0);
  for (int j = 0; j < h; ++j) {
    const uint8_t* row = src + static_cast<size_t>((r0 + j) & (bh - 1)) * bw * bytes;
    uint8_t* d = static_cast<uint8_t*>(dst.origin) + (static_cast<ptrdiff_t>(y + j) * dst.stride + x) * bytes;
    std::memcpy(d, row + static_cast<size_t>(c0) * bytes, static_cast<size_t>(first) * bytes);
    // The rest of the row continues from column 0. With bw = 128, c0 = 120 and w = 16, 8 samples
    // come from the end and 8 from the start.
    for (int done = first; done < w;) {
      const int n = std::min(w - done, bw);
      std::memcpy(d + static_cast<size_t>(done) * bytes, row, static_cast<size_t>(n) * bytes);
      done += n;
    }
  }
}
