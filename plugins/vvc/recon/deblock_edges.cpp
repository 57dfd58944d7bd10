#include "deblock_edges.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "log.h"

namespace {

// Bits [lo, lo + n) set, n up to 32.
inline uint32_t bitRun(int lo, int n) {
  return static_cast<uint32_t>(((uint64_t{1} << n) - 1) << lo);
}

// ORs `value` into positions [from, to) of a strength word pair: one masked
// run per word (position p of a half sits at bits 2 * (half - 1 - p)).
void orStrength(uint32_t words[2], int from, int to, int value, int ctuSize) {
  const int half = ctuSize / 8;
  const uint32_t pattern = static_cast<uint32_t>(value) * 0x55555555u;
  for (int w = 0; w < 2; ++w) {
    const int a = std::max(from - w * half, 0), b = std::min(to - w * half, half);
    if (a < b) words[w] |= pattern & bitRun(2 * (half - b), 2 * (b - a));
  }
}

// Bit i set where byte i of the eight at `p` is not 0.
inline uint32_t nonZeroBytes(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  const uint64_t high = (((v & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | v) & 0x8080808080808080ull;
  return static_cast<uint32_t>(((high >> 7) * 0x0102040810204080ull) >> 56);
}

struct Neighbours {
  VVCD_LPF_CtuEdgeInfo* own;
  VVCD_LPF_CtuEdgeInfo* right;
  VVCD_LPF_CtuEdgeInfo* below;
};

void lumaBlock(const VVCD_LPF_EdgeFrame* f, const Neighbours& n, int ctuX, int ctuY,
               const VVCD_LumaTuEntry& tu) {
  const int S = f->ctuSize, last = S / 4;
  const int x = tu.x, y = tu.y;
  const int w = tu.width < 4 ? 4 : tu.width, h = tu.height < 4 ? 4 : tu.height;
  const int c0 = x / 4, c1 = (x + w) / 4, r0 = y / 4, r1 = (y + h) / 4;
  VVCD_LPF_CtuEdgeInfo* own = n.own;

  // Transform-edge flags of the block's top and left edges.
  // (bit 31 - c for 4-column c, bit 31 - r for 4-row r: one run each).
  const int ce = std::min(c1, 32), re = std::min(r1, 32);
  if (c0 < ce) own->lumaHorTrEdge[r0] |= bitRun(32 - ce, ce - c0);
  if (r0 < re) own->lumaVerTrEdge[c0] |= bitRun(32 - re, re - r0);

  // Horizontal edges: top at row r0, bottom at row r1 (or the lower record's row 0).
  VVCD_LPF_CtuEdgeInfo* bottomRec = r1 >= last ? n.below : own;
  const int rb = r1 >= last ? 0 : r1;
  for (int c = c0; c < c1; ++c) {
    if (h <= 4) {
      own->lumaHorP[r0][c] = own->lumaHorQ[r0][c] = 1;
      bottomRec->lumaHorP[rb][c] = bottomRec->lumaHorQ[rb][c] = 1;
    } else {
      const uint8_t len = h >= 32 ? 7 : 3;
      own->lumaHorQ[r0][c] = len;
      bottomRec->lumaHorP[rb][c] = len;
      if (own->lumaHorP[r0][c] == 1) own->lumaHorQ[r0][c] = 1;
    }
  }
  // Vertical edges: left at column c0, right at column c1 (or the right record's column 0).
  VVCD_LPF_CtuEdgeInfo* rightRec = c1 >= last ? n.right : own;
  const int cr = c1 >= last ? 0 : c1;
  for (int r = r0; r < r1; ++r) {
    if (w <= 4) {
      own->lumaVerP[r][c0] = own->lumaVerQ[r][c0] = 1;
      rightRec->lumaVerP[r][cr] = rightRec->lumaVerQ[r][cr] = 1;
    } else {
      const uint8_t len = w >= 32 ? 7 : 3;
      own->lumaVerQ[r][c0] = len;
      rightRec->lumaVerP[r][cr] = len;
      if (own->lumaVerP[r][c0] == 1) own->lumaVerQ[r][c0] = 1;
    }
  }

  const int bs = (tu.flags & (4 | 8)) ? 2 : (tu.flags & 1) ? 1 : 0;
  if (!bs) return;
  orStrength(own->lumaVerBs[c0], r0, r1, bs, S);
  if (ctuX + x + w < f->width) orStrength(rightRec->lumaVerBs[cr], r0, r1, bs, S);
  orStrength(own->lumaHorBs[r0], c0, c1, bs, S);
  if (ctuY + y + h < f->height) orStrength(bottomRec->lumaHorBs[rb], c0, c1, bs, S);
}

void chromaBlock(const VVCD_LPF_EdgeFrame* f, const Neighbours& n, int ctuX, int ctuY,
                 const VVCD_ChromaTuEntry& tu) {
  const int S = f->ctuSize, lastRow8 = S / 16;  // chroma 8-sample rows per CTU
  const int x = tu.x, y = tu.y, w = tu.width, h = tu.height;
  const int p0 = y / 2, p1 = (y + h) / 2;  // 2-chroma-row positions
  const int q0 = x / 2, q1 = (x + w) / 2;  // 2-chroma-column positions
  VVCD_LPF_CtuEdgeInfo* own = n.own;

  const int top = y / 8, bottom = (y + h) / 8;
  VVCD_LPF_CtuEdgeInfo* bottomRec = bottom >= lastRow8 ? n.below : own;
  const int rb = bottom >= lastRow8 ? 0 : bottom;
  const uint8_t lenH = h >= 8 ? 3 : 1;
  for (int c = q0; c < q1; ++c) {
    const bool wasOne = own->chromaHorP[top][c] == 1;
    own->chromaHorP[top][c] = own->chromaHorQ[top][c] = lenH;
    bottomRec->chromaHorP[rb][c] = bottomRec->chromaHorQ[rb][c] = lenH;
    if (wasOne) own->chromaHorP[top][c] = own->chromaHorQ[top][c] = 1;
  }
  const int left = x / 8, right = (x + w) / 8;
  VVCD_LPF_CtuEdgeInfo* rightRec = right >= lastRow8 ? n.right : own;
  const int cr = right >= lastRow8 ? 0 : right;
  const uint8_t lenV = w >= 8 ? 3 : 1;
  for (int r = p0; r < p1; ++r) {
    const bool wasOne = own->chromaVerP[r][left] == 1;
    own->chromaVerP[r][left] = own->chromaVerQ[r][left] = lenV;
    rightRec->chromaVerP[r][cr] = rightRec->chromaVerQ[r][cr] = lenV;
    if (wasOne) own->chromaVerP[r][left] = own->chromaVerQ[r][left] = 1;
  }

  const bool intra = tu.flags & (32 | 64);
  const int bsCb = intra ? 2 : (tu.flags & (1 | 2)) ? 1 : 0;
  const int bsCr = intra ? 2 : (tu.flags & (1 | 4)) ? 1 : 0;
  const int picWc = f->width / 2, picHc = f->height / 2;
  const int cxc = ctuX / 2, cyc = ctuY / 2;
  const int bsv[2] = {bsCb, bsCr};
  for (int comp = 0; comp < 2; ++comp) {
    const int bs = bsv[comp];
    if (!bs) continue;
    uint32_t(*ownVer)[2] = comp ? own->crVerBs : own->cbVerBs;
    uint32_t(*ownHor)[2] = comp ? own->crHorBs : own->cbHorBs;
    uint32_t(*rVer)[2] = comp ? rightRec->crVerBs : rightRec->cbVerBs;
    uint32_t(*bHor)[2] = comp ? bottomRec->crHorBs : bottomRec->cbHorBs;
    if (x % 8 == 0) orStrength(ownVer[left], p0, p1, bs, S);
    if ((x + w) % 8 == 0 && cxc + x + w < picWc) orStrength(rVer[cr], p0, p1, bs, S);
    if (y % 8 == 0) orStrength(ownHor[top], q0, q1, bs, S);
    if ((y + h) % 8 == 0 && cyc + y + h < picHc) orStrength(bHor[rb], q0, q1, bs, S);
  }
}

bool blocked(const VVCD_LPF_EdgeFrame* f, int a, int b) {
  return (!f->loopFilterAcrossSlices && f->sliceIdx[a] != f->sliceIdx[b]) ||
         (!f->loopFilterAcrossTiles && f->tileIdx[a] != f->tileIdx[b]);
}

}  // namespace

int VVCD_LPF_DeriveTransformEdgesCtu(const VVCD_LPF_EdgeFrame* f, int ctuAddr,
                                     const VVCD_LumaTuEntry* lumaTus, int lumaTuCount,
                                     const VVCD_ChromaTuEntry* chromaTus, int chromaTuCount) {
  static const char kName[] = "VVCD_LPF_DeriveTransformEdgesCtu";
  if (!f || !f->records || !f->scratch || !f->sliceIdx || !f->tileIdx ||
      (lumaTuCount > 0 && !lumaTus) || (chromaTuCount > 0 && !chromaTus))
    return vvc::logFailure(kName, __LINE__, -3);
  const int cols = f->widthInCtus, rows = f->heightInCtus;
  if (ctuAddr < 0 || ctuAddr >= cols * rows) return vvc::logFailure(kName, __LINE__, -3);
  const int cx = ctuAddr % cols, cy = ctuAddr / cols;
  Neighbours n;
  n.own = &f->records[ctuAddr];
  n.right = cx + 1 < cols ? &f->records[ctuAddr + 1] : f->scratch;
  n.below = cy + 1 < rows ? &f->records[ctuAddr + cols] : f->scratch;
  const int ctuX = cx * f->ctuSize, ctuY = cy * f->ctuSize;
  for (int i = 0; i < lumaTuCount; ++i) lumaBlock(f, n, ctuX, ctuY, lumaTus[i]);
  for (int i = 0; i < chromaTuCount; ++i) chromaBlock(f, n, ctuX, ctuY, chromaTus[i]);

  // No edge on the picture boundary, nor on a boundary loop filtering may not cross.
  if (cy == 0 || blocked(f, ctuAddr, ctuAddr - cols)) {
    std::memset(n.own->lumaHorBs[0], 0, sizeof n.own->lumaHorBs[0]);
    std::memset(n.own->cbHorBs[0], 0, sizeof n.own->cbHorBs[0]);
    std::memset(n.own->crHorBs[0], 0, sizeof n.own->crHorBs[0]);
  }
  if (cx == 0 || blocked(f, ctuAddr, ctuAddr - 1)) {
    std::memset(n.own->lumaVerBs[0], 0, sizeof n.own->lumaVerBs[0]);
    std::memset(n.own->cbVerBs[0], 0, sizeof n.own->cbVerBs[0]);
    std::memset(n.own->crVerBs[0], 0, sizeof n.own->crVerBs[0]);
  }
  return 0;
}

namespace {

// What the motion part of one CTU's derivation reads, and where the CTU's
// own units start.
struct MotionEdges {
  const VVCD_ParseState* ps;
  const VVCD_CtuRecord* ctu;
  const VVCD_CuEntry* cus;
  const VVCD_LPF_Kernels* k;
  const VVCD_LPF_MotionTable* motion;
  int ctuX, ctuY;    // the CTU's top-left sample
  int32_t firstUnit;  // its first unit's index
};

inline int field(uint64_t word, VVCD_BitField f) { return static_cast<int>(VVCD_GetBits(word, f)); }

// The 4x4 unit at (x, y); -1 outside the picture. Most look-ups fall in
// the CTU itself, whose units are indexed row by row from its first one.
inline int32_t unitAt(const MotionEdges& c, int x, int y) {
  const VVCD_ParseState& ps = *c.ps;
  const unsigned dx = static_cast<unsigned>(x - c.ctuX), dy = static_cast<unsigned>(y - c.ctuY);
  return dx < static_cast<unsigned>(ps.ctuSize) && dy < static_cast<unsigned>(ps.ctuSize) &&
                 x < ps.pictureWidth && y < ps.pictureHeight
             ? c.firstUnit + static_cast<int32_t>((dy >> 2) * static_cast<unsigned>(ps.ctuSize >> 2) + (dx >> 2))
             : VVCD_UnitIndexAt(c.ps, x, y);
}

// The CU holding a unit; null outside the picture or where no CU was parsed.
inline const VVCD_CuEntry* cuOfUnit(const MotionEdges& c, int32_t unit) {
  if (unit < 0) return nullptr;
  const int32_t ci = c.ctu->cuIndexMap[unit];
  return ci < 0 ? nullptr : c.cus + ci;
}

inline const VVCD_CuEntry* cuAt(const MotionEdges& c, int x, int y) { return cuOfUnit(c, unitAt(c, x, y)); }

// The CU last found on one side of an edge line, and the first position
// along the line past it: the positions before that lie in the same CU (the
// line crosses it straight), so they need no look-up of their own.
struct CuRun {
  const VVCD_CuEntry* cu = nullptr;
  int end = 0;
};

// The CU of `unit` at position j along an edge line of direction dir
// (0 vertical: positions run down, 1 horizontal: they run right); j only
// grows along a line.
inline const VVCD_CuEntry* cuAlong(const MotionEdges& c, CuRun& run, int dir, int j, int32_t unit) {
  if (run.cu != nullptr && j < run.end) return run.cu;
  const VVCD_CuEntry* cu = cuOfUnit(c, unit);
  run.cu = cu;
  if (cu != nullptr)
    run.end = dir == 0 ? cu->posY4 + field(cu->modeBits, vvcd_mode::height4) - c.ctuY / 4
                       : cu->posX4 + field(cu->modeBits, vvcd_mode::width4) - c.ctuX / 4;
  return cu;
}

// The unit whose motion entry stands for `unit` of its CU: a CU of uniform
// motion keeps it at its top-left unit only.
inline int32_t entryOf(const MotionEdges& c, const VVCD_CuEntry* cu, int32_t unit) {
  if (field(cu->modeBits, vvcd_mode::translational) || field(cu->modeBits, vvcd_mode::predMode) == 2)
    return VVCD_UnitIndexAt(c.ps, cu->posX4 * 4, cu->posY4 * 4);
  return unit;
}

// CU coded with subblocks of their own motion (affine, subblock-temporal).
inline bool subblockCu(const VVCD_CuEntry* cu) {
  return cu && field(cu->modeBits, vvcd_mode::predMode) == 0 &&
         (field(cu->flagBits, vvcd_flag::affine) || field(cu->flagBits, vvcd_flag::motionKind) == 1);
}

// Subblocks of a subblock-coded CU along one direction: 4-sample ones for
// affine, 8-sample ones for subblock-temporal motion.
inline bool severalSubblocks(const VVCD_CuEntry* cu, int size) {
  return field(cu->flagBits, vvcd_flag::affine) ? size > 4 : size > 8;
}

// The test between two subblocks of one CU: an affine CU's own list (its
// units share their reference pictures), the general test otherwise.
inline int internalSlot(const VVCD_CuEntry* cu) {
  if (!field(cu->flagBits, vvcd_flag::affine)) return 0;
  const int list = field(cu->modeBits, vvcd_mode::predList);
  return list >= 1 && list <= 3 ? list : 0;
}

// Strength 1 or 0 of a luma edge between two units that are not intra and
// carry no coefficients, given their CUs (looked up by the caller);
// `slot` is the motion test for two inter units.
int motionStrength(const MotionEdges& c, const VVCD_CuEntry* p, int32_t up, const VVCD_CuEntry* q,
                   int32_t uq, int slot) {
  if (!p || !q) return 0;
  const int modeP = field(p->modeBits, vvcd_mode::predMode);
  const int modeQ = field(q->modeBits, vvcd_mode::predMode);
  if (modeP == 1 || modeQ == 1) return 0;
  const int32_t ep = entryOf(c, p, up), eq = entryOf(c, q, uq);
  if (modeP == 2 || modeQ == 2) {
    if (modeP != modeQ) return 1;
    // Block vectors: list 0 of the CUs' entries (copied out of the
    // decoder's records, which have this layout).
    int32_t a[2], b[2];
    const unsigned char* units = reinterpret_cast<const unsigned char*>(c.motion->units);
    std::memcpy(a, units + static_cast<size_t>(ep) * sizeof(VVCD_LPF_MotionUnit), sizeof a);
    std::memcpy(b, units + static_cast<size_t>(eq) * sizeof(VVCD_LPF_MotionUnit), sizeof b);
    return std::abs(a[0] - b[0]) >= 8 || std::abs(a[1] - b[1]) >= 8 ? 1 : 0;
  }
  return c.k->bsMotionCheck[slot](c.motion, eq, ep);
}

// A CU whose motion entry is its top-left unit's (uniform motion, block
// vectors) or that has none (intra).
inline bool uniformMotion(const VVCD_CuEntry* cu) {
  const int mode = field(cu->modeBits, vvcd_mode::predMode);
  return mode == 1 || mode == 2 || field(cu->modeBits, vvcd_mode::translational);
}

void setStrength(uint32_t words[2], int pos, int value, int ctuSize) {
  const int half = ctuSize / 8;
  const int w = pos >= half ? 1 : 0;
  const int p = pos - w * half;
  words[w] |= static_cast<uint32_t>(value) << (2 * (half - 1 - p));
}

// The edges of prediction in CTU a, after its transform edges: strength 1
// from motion on the edges between inter CUs and on the internal 8x8
// subblock edges of affine and subblock-temporal CUs, with the subblock
// edges' filter lengths (a CU edge next to such subblocks filters at most 5
// samples on that side).
void motionEdges(const VVCD_LPF_EdgeFrame& ef, const MotionEdges& c, int a) {
  const VVCD_ParseState& ps = *c.ps;
  const int S = ps.ctuSize, units = S / 4;
  const int cols = ps.widthInCtus;
  const int ctuX = (a % cols) * S, ctuY = (a / cols) * S;
  VVCD_LPF_CtuEdgeInfo& rec = ef.records[a];
  // Off the transform edges only the insides of subblock-coded CUs have
  // edges: the CTU's CUs, walked through its transform units, mark those
  // positions (per edge line, bit j for position j along it). A unit
  // without a CU, or a CU outside the CTU: look every position up.
  uint32_t subblockEdges[2][32] = {};
  bool everywhere = false;
  const VVCD_CuEntry* lastCu = nullptr;
  for (int i = 0; i < c.ctu->lumaTuCount; ++i) {
    const VVCD_LumaTuEntry& tu = c.ctu->lumaTuEntries[i];
    const VVCD_CuEntry* cu = cuAt(c, ctuX + tu.x, ctuY + tu.y);
    if (!cu) {
      everywhere = true;
      break;
    }
    if (cu == lastCu) continue;
    lastCu = cu;
    if (!subblockCu(cu)) continue;
    const int x0 = cu->posX4 - ctuX / 4, y0 = cu->posY4 - ctuY / 4;
    const int w4 = field(cu->modeBits, vvcd_mode::width4), h4 = field(cu->modeBits, vvcd_mode::height4);
    if (x0 < 0 || y0 < 0 || x0 + w4 > units || y0 + h4 > units) {
      everywhere = true;
      break;
    }
    auto span = [](int from, int n) { return (n >= 32 ? ~0u : (1u << n) - 1) << from; };
    for (int d = 2; d < w4; d += 2) subblockEdges[0][x0 + d] |= span(y0, h4);
    for (int d = 2; d < h4; d += 2) subblockEdges[1][y0 + d] |= span(x0, w4);
  }
  // Transform edges as derived before the subblock edges get their lengths
  // (a subblock edge's length depends on the transform edges near it): per
  // edge line, bit j for position j along it, two empty lines on either side.
  // Gathered 8 positions at a time: a row's flags of 8 columns are a byte
  // (horizontal edges); for the vertical ones, 8 rows of such flags, one bit
  // per column byte, make each column's byte of 8 rows.
  uint32_t transformMask[2][32 + 4] = {};
  for (int r = 0; r < units; ++r)
    for (int g = 0; g < units; g += 8)
      transformMask[1][2 + r] |= nonZeroBytes(&rec.lumaHorQ[r][g]) << g;
  for (int r0 = 0; r0 < units; r0 += 8)
    for (int g = 0; g < units; g += 8) {
      uint64_t rows = 0;  // byte i: column g + i, bit k: row r0 + k
      for (int k = 0; k < 8 && r0 + k < units; ++k) {
        uint64_t v;
        std::memcpy(&v, &rec.lumaVerQ[r0 + k][g], 8);
        const uint64_t high = (((v & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | v) & 0x8080808080808080ull;
        rows |= (high >> 7) << k;
      }
      for (int i = 0; i < 8 && g + i < units; ++i)
        transformMask[0][2 + g + i] |= static_cast<uint32_t>((rows >> (8 * i)) & 0xFF) << r0;
    }
  const uint32_t everyPosition = units >= 32 ? ~0u : (1u << units) - 1;
  // The strength between two CUs whose motion sits in their top-left units
  // (or that are intra) depends on the pair alone: the last one is kept.
  const VVCD_CuEntry* lastP = nullptr;
  const VVCD_CuEntry* lastQ = nullptr;
  int lastStrength = 0;
  for (int dir = 0; dir < 2; ++dir) {  // 0 vertical edges, 1 horizontal
    const uint32_t* transformAt = transformMask[dir] + 2;
    for (int i = 0; i < units; ++i) {  // edge line (4-sample column or row)
      const int across = 4 * i;
      if ((dir == 0 ? ctuX + across : ctuY + across) == 0) continue;
      if ((dir == 0 ? ctuX + across : ctuY + across) >= (dir == 0 ? ps.pictureWidth : ps.pictureHeight))
        break;
      if (i == 0 && blocked(&ef, a, dir == 0 ? a - 1 : a - cols)) continue;
      CuRun runP, runQ;
      for (uint32_t todo = everywhere ? everyPosition : transformAt[i] | subblockEdges[dir][i]; todo != 0; todo &= todo - 1) {
        const int j = __builtin_ctz(todo);  // position along the edge
        const int xq = dir == 0 ? ctuX + across : ctuX + 4 * j;
        const int yq = dir == 0 ? ctuY + 4 * j : ctuY + across;
        if (xq >= ps.pictureWidth || yq >= ps.pictureHeight) break;
        const int xp = dir == 0 ? xq - 1 : xq, yp = dir == 0 ? yq : yq - 1;
        uint8_t& lenP = dir == 0 ? rec.lumaVerP[j][i] : rec.lumaHorP[i][j];
        uint8_t& lenQ = dir == 0 ? rec.lumaVerQ[j][i] : rec.lumaHorQ[i][j];
        uint32_t* words = dir == 0 ? rec.lumaVerBs[i] : rec.lumaHorBs[i];
        const bool transformEdge = lenQ != 0;
        const int32_t uq = unitAt(c, xq, yq);
        const VVCD_CuEntry* q = cuAlong(c, runQ, dir, j, uq);
        if (!q) continue;
        const int cuQ = dir == 0 ? q->posX4 * 4 : q->posY4 * 4;
        const int sizeQ = 4 * field(q->modeBits, dir == 0 ? vvcd_mode::width4 : vvcd_mode::height4);
        const int d = (dir == 0 ? xq : yq) - cuQ;
        if (transformEdge) {
          if (d == 0) {
            // A CU edge: at most 5 samples on the side of a CU with several
            // subblocks across it, and on the side of any subblock-coded CU
            // before it.
            const int32_t up = unitAt(c, xp, yp);
            const VVCD_CuEntry* p = cuAlong(c, runP, dir, j, up);
            if (subblockCu(q) && severalSubblocks(q, sizeQ) && lenQ > 5) lenQ = 5;
            if (subblockCu(p) && lenP > 5) lenP = 5;
            if (VVCD_LPF_EdgeStrength(words, j, S) != 0) continue;
            int bs;
            if (p == lastP && q == lastQ) {
              bs = lastStrength;
            } else {
              bs = motionStrength(c, p, up, q, uq, 0);
              if (p && uniformMotion(p) && uniformMotion(q)) {
                lastP = p;
                lastQ = q;
                lastStrength = bs;
              }
            }
            if (bs) setStrength(words, j, 1, S);
          } else if (subblockCu(q) && d % 8 == 0) {
            // A transform edge on an internal subblock edge.
            if (lenQ > 5) lenQ = 5;
            if (lenP > 5) lenP = 5;
            if (VVCD_LPF_EdgeStrength(words, j, S) == 0) {
              const int32_t up = unitAt(c, xp, yp);
              if (motionStrength(c, cuAlong(c, runP, dir, j, up), up, q, uq, internalSlot(q)))
                setStrength(words, j, 1, S);
            }
          }
          // Motion decides only on the CU's own boundary and on the internal
          // subblock edges of a subblock-coded CU. A transform edge elsewhere
          // inside an inter CU (an SBT or maximum-size split, also inside a
          // geometric-partition CU or between two 4x4 affine subblocks) keeps
          // the strength its coefficients gave it.
          continue;
        }
        // Subblock edges inside the CU: every 8 samples from the CU's own
        // corner (a CU may start on a 4-sample position), not on the
        // picture's 8x8 grid; shorter next to a transform edge or the CU's
        // ends.
        if (!subblockCu(q)) continue;
        if (d <= 0 || d >= sizeQ || d % 8 != 0) continue;
        auto transformNear = [&](int k) { return ((transformAt[i + k] >> j) & 1u) != 0; };
        uint8_t len = 3;
        if (d + 4 >= sizeQ || transformNear(-1) || transformNear(1))
          len = 1;
        else if (d == 8 || d + 8 >= sizeQ || transformNear(-2) || transformNear(2))
          len = 2;
        lenP = lenQ = len;
        const int32_t up = unitAt(c, xp, yp);
        if (motionStrength(c, cuAlong(c, runP, dir, j, up), up, q, uq, internalSlot(q))) setStrength(words, j, 1, S);
      }
    }
  }
}

}  // namespace

int VVCD_LPF_DeriveDeblockFilterParamCtu(const VVCD_LPF_EdgeFrame* f, const VVCD_ParseState* ps,
                                         const VVCD_LPF_Kernels* k,
                                         const VVCD_LPF_MotionTable* motion,
                                         const VVCD_CtuRecord* ctu, const VVCD_CuEntry* cus) {
  static const char kName[] = "VVCD_LPF_DeriveDeblockFilterParamCtu";
  if (!f || !ps || !k || !ctu || !cus || !ctu->cuIndexMap)
    return vvc::logFailure(kName, __LINE__, -3);
  if (motion && (!motion->units || !motion->refs || !motion->sliceOfCtu || !k->bsMotionCheck[0] ||
                 !k->bsMotionCheck[1] || !k->bsMotionCheck[2] || !k->bsMotionCheck[3]))
    return vvc::logFailure(kName, __LINE__, -3);
  const int a = static_cast<int>(ctu->ctuAddr);
  if (ps->ctuSize != f->ctuSize || ps->widthInCtus != f->widthInCtus ||
      ps->heightInCtus != f->heightInCtus || ps->ctuSize > 128)
    return vvc::logFailure(kName, __LINE__, -3);
  const int s = VVCD_LPF_DeriveTransformEdgesCtu(f, a, ctu->lumaTuEntries, ctu->lumaTuCount,
                                                 ctu->chromaTuEntries, ctu->chromaTuCount);
  if (s != 0) return vvc::logFailure(kName, __LINE__, s);
  if (motion) {
    const int ctuX = (a % ps->widthInCtus) * ps->ctuSize, ctuY = (a / ps->widthInCtus) * ps->ctuSize;
    motionEdges(*f, MotionEdges{ps, ctu, cus, k, motion, ctuX, ctuY, a * ps->unitsPerCtu}, a);
  }
  return 0;
}
