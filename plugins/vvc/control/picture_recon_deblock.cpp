// Deblocking set-up: the picture's edge and deblocking frames, and per CTU
// the raster QP and BDPCM maps, the transform edges, the slice offsets, the
// boundary strengths that motion gives and the subblock edges of affine and
// subblock-temporal CUs.
//
// setUpDeblocking runs on the decoder's thread when a picture starts; the
// per-CTU steps run in the CTU-region jobs on a worker pool thread.

#include <algorithm>
#include <cstring>

#include "picture_recon_internal.h"

namespace vvc {
namespace picrecon {

namespace {

// Motion of the 4x4 unit at (x, y) with the CU that holds it.
struct UnitMotion {
  const VVCD_CuEntry* cu;
  const VVCD_MotionEntry* e;
  const InterSliceState* slice;
};

UnitMotion unitMotion(const Impl& m, const PictureView& v, int x, int y) {
  const VVCD_ParseState& ps = *v.ps;
  const int32_t unit = VVCD_UnitIndexAt(&ps, x, y);
  UnitMotion u{nullptr, nullptr, nullptr};
  if (unit < 0) return u;
  const int32_t ci = ps.ctuRecords[0].cuIndexMap[unit];
  if (ci < 0) return u;
  u.cu = ps.ctuRecords[0].cuEntries + ci;
  int32_t src = unit;
  if (bits(u.cu->modeBits, vvcd_mode::translational) || bits(u.cu->modeBits, vvcd_mode::predMode) == 2)
    src = VVCD_UnitIndexAt(&ps, u.cu->posX4 * 4, u.cu->posY4 * 4);
  u.e = &m.motion[src];
  u.slice = &m.slices[m.sliceOfCtu[unit >> (2 * ps.ctuLog2Size - 4)]];  // units per CTU: a power of 2
  return u;
}

// The CU holding the 4x4 unit at (x, y), or null: what the edge scan needs to
// decide whether a position is an edge at all, before any motion is read.
const VVCD_CuEntry* cuAt(const VVCD_ParseState& ps, int x, int y) {
  const int32_t unit = VVCD_UnitIndexAt(&ps, x, y);
  if (unit < 0) return nullptr;
  const int32_t ci = ps.ctuRecords[0].cuIndexMap[unit];
  return ci < 0 ? nullptr : ps.ctuRecords[0].cuEntries + ci;
}

inline bool farApart(VVCD_Mv a, VVCD_Mv b) { return std::abs(a.x - b.x) >= 8 || std::abs(a.y - b.y) >= 8; }

// Boundary strength 1 or 0 of a luma edge between two units that are not
// intra and carry no coefficients: from their prediction modes, reference
// pictures (the pictures, not the indices) and vectors.
int motionStrength(const Impl& m, const PictureView& v, int xp, int yp, int xq, int yq) {
  const UnitMotion p = unitMotion(m, v, xp, yp), q = unitMotion(m, v, xq, yq);
  if (!p.cu || !q.cu) return 0;
  const int modeP = bits(p.cu->modeBits, vvcd_mode::predMode);
  const int modeQ = bits(q.cu->modeBits, vvcd_mode::predMode);
  if (modeP == 1 || modeQ == 1) return 0;
  if (modeP == 2 || modeQ == 2) {
    if (modeP != modeQ) return 1;
    return farApart(p.e->mv[0], q.e->mv[0]) ? 1 : 0;
  }
  const void* refP[2] = {nullptr, nullptr};
  const void* refQ[2] = {nullptr, nullptr};
  for (int l = 0; l < 2; ++l) {
    if (p.e->refIdx[l] >= 0) refP[l] = p.slice->refs[l][p.e->refIdx[l] & 15].plane[0].origin;
    if (q.e->refIdx[l] >= 0) refQ[l] = q.slice->refs[l][q.e->refIdx[l] & 15].plane[0].origin;
  }
  const int nP = (refP[0] != nullptr) + (refP[1] != nullptr);
  const int nQ = (refQ[0] != nullptr) + (refQ[1] != nullptr);
  if (nP != nQ) return 1;
  if (nP == 1) {
    const int lp = refP[0] ? 0 : 1, lq = refQ[0] ? 0 : 1;
    if (refP[lp] != refQ[lq]) return 1;
    return farApart(p.e->mv[lp], q.e->mv[lq]) ? 1 : 0;
  }
  // Two vectors on each side.
  const bool same = (refP[0] == refQ[0] && refP[1] == refQ[1]);
  const bool crossed = (refP[0] == refQ[1] && refP[1] == refQ[0]);
  if (!same && !crossed) return 1;
  if (refP[0] != refP[1]) {
    if (same) return farApart(p.e->mv[0], q.e->mv[0]) || farApart(p.e->mv[1], q.e->mv[1]) ? 1 : 0;
    return farApart(p.e->mv[0], q.e->mv[1]) || farApart(p.e->mv[1], q.e->mv[0]) ? 1 : 0;
  }
  // Both vectors of each side name the same picture.
  const bool straight = farApart(p.e->mv[0], q.e->mv[0]) || farApart(p.e->mv[1], q.e->mv[1]);
  const bool cross = farApart(p.e->mv[0], q.e->mv[1]) || farApart(p.e->mv[1], q.e->mv[0]);
  return straight && cross ? 1 : 0;
}

// CU coded with 8x8 subblocks of their own motion (affine, subblock-temporal).
inline bool subblockCu(const VVCD_CuEntry* cu) {
  return cu && bits(cu->modeBits, vvcd_mode::predMode) == 0 &&
         (bits(cu->flagBits, vvcd_flag::affine) || bits(cu->flagBits, vvcd_flag::motionKind) == 1);
}

void setStrength(uint32_t words[2], int pos, int value, int ctuSize) {
  const int half = ctuSize / 8;
  const int w = pos >= half ? 1 : 0;
  const int p = pos - w * half;
  words[w] |= static_cast<uint32_t>(value) << (2 * (half - 1 - p));
}

// Subblocks of a subblock-coded CU along one direction: 4-sample ones for
// affine, 8-sample ones for subblock-temporal motion.
inline bool severalSubblocks(const VVCD_CuEntry* cu, int size) {
  return bits(cu->flagBits, vvcd_flag::affine) ? size > 4 : size > 8;
}

}  // namespace

// The edges of prediction: strength 1 from motion on the edges between inter
// CUs and on the internal 8x8 subblock edges of affine and subblock-temporal
// CUs, with the subblock edges' filter lengths (a CU edge next to such
// subblocks filters at most 5 samples on that side).
void motionEdges(const Impl& m, const PictureView& v, VVCD_LPF_EdgeFrame& ef, int a) {
  const VVCD_ParseState& ps = *v.ps;
  const int S = ps.ctuSize, units = S / 4;
  const int cols = ps.widthInCtus;
  const int ctuX = (a % cols) * S, ctuY = (a / cols) * S;
  VVCD_LPF_CtuEdgeInfo& rec = ef.records[a];
  auto blockedAcross = [&](int b) {
    return (!ef.loopFilterAcrossSlices && ef.sliceIdx[a] != ef.sliceIdx[b]) ||
           (!ef.loopFilterAcrossTiles && ef.tileIdx[a] != ef.tileIdx[b]);
  };
  // Off the transform edges only the insides of subblock-coded CUs have
  // edges: without one in the CTU those positions need no look-up.
  bool anySubblockCu = false;
  if (forEachInterCu(v, ps.ctuRecords[a], [&](const VVCD_CuEntry& cu) {
        anySubblockCu = anySubblockCu || subblockCu(&cu);
        return 0;
      }) != 0)
    anySubblockCu = true;  // a broken map: look every position up
  for (int dir = 0; dir < 2; ++dir) {  // 0 vertical edges, 1 horizontal
    // Transform edges as derived before the subblock edges get their lengths
    // (a subblock edge's length depends on the transform edges near it).
    bool transformAt[32][32];  // [edge line][position along]
    for (int i = 0; i < units; ++i)
      for (int j = 0; j < units; ++j)
        transformAt[i][j] = (dir == 0 ? rec.lumaVerQ[j][i] : rec.lumaHorQ[i][j]) != 0;
    for (int i = 0; i < units; ++i) {      // edge line (4-sample column or row)
      const int across = 4 * i;
      if ((dir == 0 ? ctuX + across : ctuY + across) == 0) continue;
      if ((dir == 0 ? ctuX + across : ctuY + across) >= (dir == 0 ? ps.pictureWidth : ps.pictureHeight))
        break;
      if (i == 0 && blockedAcross(dir == 0 ? a - 1 : a - cols)) continue;
      for (int j = 0; j < units; ++j) {  // position along the edge
        const int xq = dir == 0 ? ctuX + across : ctuX + 4 * j;
        const int yq = dir == 0 ? ctuY + 4 * j : ctuY + across;
        if (xq >= ps.pictureWidth || yq >= ps.pictureHeight) break;
        const int xp = dir == 0 ? xq - 1 : xq, yp = dir == 0 ? yq : yq - 1;
        uint8_t& lenP = dir == 0 ? rec.lumaVerP[j][i] : rec.lumaHorP[i][j];
        uint8_t& lenQ = dir == 0 ? rec.lumaVerQ[j][i] : rec.lumaHorQ[i][j];
        uint32_t* words = dir == 0 ? rec.lumaVerBs[i] : rec.lumaHorBs[i];
        const bool transformEdge = lenQ != 0;
        if (!transformEdge && !anySubblockCu) continue;
        const VVCD_CuEntry* q = cuAt(ps, xq, yq);
        if (!q) continue;
        const int cuQ = dir == 0 ? q->posX4 * 4 : q->posY4 * 4;
        const int sizeQ = 4 * bits(q->modeBits, dir == 0 ? vvcd_mode::width4 : vvcd_mode::height4);
        const int d = (dir == 0 ? xq : yq) - cuQ;
        if (transformEdge) {
          if (d == 0) {
            // A CU edge: at most 5 samples on the side of a CU with several
            // subblocks across it, and on the side of any subblock-coded CU
            // before it.
            if (subblockCu(q) && severalSubblocks(q, sizeQ) && lenQ > 5) lenQ = 5;
            if (subblockCu(cuAt(ps, xp, yp)) && lenP > 5) lenP = 5;
          } else if (subblockCu(q) && d % 8 == 0) {
            // A transform edge on an internal subblock edge.
            if (lenQ > 5) lenQ = 5;
            if (lenP > 5) lenP = 5;
          }
          // Motion decides only on the CU's own boundary and on the internal
          // subblock edges of a subblock-coded CU. A transform edge elsewhere
          // inside an inter CU (an SBT or maximum-size split, also inside a
          // geometric-partition CU or between two 4x4 affine subblocks) keeps
          // the strength its coefficients gave it.
          const bool motionEdge = d == 0 || (subblockCu(q) && d % 8 == 0);
          if (motionEdge && VVCD_LPF_EdgeStrength(words, j, S) == 0 &&
              motionStrength(m, v, xp, yp, xq, yq))
            setStrength(words, j, 1, S);
          continue;
        }
        // Subblock edges inside the CU: every 8 samples from the CU's own
        // corner (a CU may start on a 4-sample position), not on the
        // picture's 8x8 grid; shorter next to a transform edge or the CU's
        // ends.
        if (!subblockCu(q)) continue;
        if (d <= 0 || d >= sizeQ || d % 8 != 0) continue;
        auto transformNear = [&](int k) { return transformAt[i + k][j]; };
        uint8_t len = 3;
        if (d + 4 >= sizeQ || transformNear(-1) || transformNear(1))
          len = 1;
        else if (d == 8 || d + 8 >= sizeQ || transformNear(-2) || transformNear(2))
          len = 2;
        lenP = lenQ = len;
        if (motionStrength(m, v, xp, yp, xq, yq)) setStrength(words, j, 1, S);
      }
    }
  }
}

// The edge frame of the picture (its records cleared) and the deblocking
// frame the deblocking stages read.
void setUpDeblocking(Impl& m, const PictureView& v, VVCD_LPF_EdgeFrame& ef,
                     VVCD_LPF_DeblockFrame& f) {
  const VVCD_ParseState& ps = *v.ps;
  const VVCD_CtuRecord& first = ps.ctuRecords[0];
  std::memset(m.edges.data(), 0, m.edges.size() * sizeof(VVCD_LPF_CtuEdgeInfo));
  const int n = ps.widthInCtus * ps.heightInCtus;
  ef = VVCD_LPF_EdgeFrame{};
  setFrameGrid(ps, &ef);
  ef.loopFilterAcrossSlices = v.pps->pps_loop_filter_across_slices_enabled_flag;
  ef.loopFilterAcrossTiles = v.pps->pps_loop_filter_across_tiles_enabled_flag;
  ef.sliceIdx = first.sliceIdxMap;
  ef.tileIdx = first.tileIdxMap;
  ef.records = m.edges.data();
  ef.zero = m.edges.data() + n;
  ef.scratch = m.edges.data() + n + 1;
  f = VVCD_LPF_DeblockFrame{};
  setFrameGrid(ps, &f);
  f.seq = &m.seq;
  for (int c = 0; c < 3; ++c) {
    f.plane[c] = v.pic.plane[c];
    f.stride[c] = v.pic.stride[c];
  }
  f.records = ef.records;
  f.zero = ef.zero;
  f.offsets = m.offsets.data();
  f.qpY = m.qpY.data();
  f.qpCb = m.qpCb.data();
  f.qpCr = m.qpCr.data();
  f.bdpcmLuma = m.bdpcmY.data();
  f.bdpcmChroma = m.bdpcmC.data();
}

// Deblocking parameters of CTU a: the raster per-4x4 maps of its units that
// the deblocking stages read (QPs, chroma without the bit-depth offset, and
// BDPCM flags), its transform edges and its slice's offsets. The CTUs left
// of and above it have been derived (their edges reach into its record).
int deblockParamsCtu(Impl& m, const PictureView& v, VVCD_LPF_EdgeFrame& ef, int a) {
  const VVCD_ParseState& ps = *v.ps;
  const VVCD_CtuRecord* ctus = ps.ctuRecords;
  const VVCD_CtuRecord& first = ctus[0];
  // The chroma QP of an edge is the rounded mean of the two blocks' chroma QPs
  // (Qp'C without the bit-depth offset); the picture's chroma offsets stay in
  // (PPS_B, whose PPS has a Cb offset, matches only so).
  const int cbOff = v.sps->qpBdOffset;
  const int crOff = v.sps->qpBdOffset;
  const int units = ps.ctuSize / 4;
  const int ux0 = (a % ps.widthInCtus) * units, uy0 = (a / ps.widthInCtus) * units;
  const int ux1 = std::min(ux0 + units, m.unitsPerRow), uy1 = std::min(uy0 + units, m.unitRows);
  for (int uy = uy0; uy < uy1; ++uy) {
    for (int ux = ux0; ux < ux1; ++ux) {
      const size_t r = static_cast<size_t>(uy) * m.unitsPerRow + ux;
      const int32_t unit = VVCD_UnitIndexAt(&ps, 4 * ux, 4 * uy);
      const int32_t ci = unit < 0 ? -1 : first.cuIndexMap[unit];
      const int32_t cc = unit < 0 ? -1 : first.chromaCuIndexMap[unit];
      if (ci >= 0) {
        const VVCD_CuEntry& cu = first.cuEntries[ci];
        m.qpY[r] = cu.qpY;
        m.bdpcmY[r] = bits(cu.flagBits, vvcd_flag::bdpcm) != 0;
      } else {
        m.qpY[r] = 0;
        m.bdpcmY[r] = 0;
      }
      m.bdpcmC[r] = cc >= 0 && bits(first.chromaCuEntries[cc], vvcd_chroma::bdpcmC) != 0;
      m.qpCb[r] = static_cast<int8_t>(unit < 0 ? 0 : first.qpMapCb[unit] - cbOff);
      m.qpCr[r] = static_cast<int8_t>(unit < 0 ? 0 : first.qpMapCr[unit] - crOff);
    }
  }
  const VVCD_CtuRecord& ctu = ctus[a];
  const int s = VVCD_LPF_DeriveTransformEdgesCtu(&ef, a, ctu.lumaTuEntries, ctu.lumaTuCount,
                                                 ctu.chromaTuEntries, ctu.chromaTuCount);
  if (s != 0) return s;
  const vvc::VvcSlice& sl = *ctu.sliceHeader;
  VVCD_LPF_DeblockOffsets& o = m.offsets[a];
  o.betaY = static_cast<int8_t>(sl.deblockingOffsets[0]);
  o.tcY = static_cast<int8_t>(sl.deblockingOffsets[1]);
  o.betaCb = static_cast<int8_t>(sl.deblockingOffsets[2]);
  o.tcCb = static_cast<int8_t>(sl.deblockingOffsets[3]);
  o.betaCr = static_cast<int8_t>(sl.deblockingOffsets[4]);
  o.tcCr = static_cast<int8_t>(sl.deblockingOffsets[5]);
  m.deblockOff[a] = sl.deblockingDisabled;
  // A slice without deblocking filters none of the edges of its CTUs (the
  // edges on a CTU's left and top belong to it; no later derivation writes
  // into this record).
  if (m.deblockOff[a]) std::memset(&m.edges[a], 0, sizeof(VVCD_LPF_CtuEdgeInfo));
  return 0;
}

}  // namespace picrecon

}  // namespace vvc
