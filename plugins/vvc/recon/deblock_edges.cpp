#include "deblock_edges.h"

#include <cstring>

#include "log.h"

namespace {

// ORs `value` into positions [from, to) of a strength word pair.
void orStrength(uint32_t words[2], int from, int to, int value, int ctuSize) {
  const int half = ctuSize / 8;
  for (int pos = from; pos < to; ++pos) {
    const int w = pos >= half ? 1 : 0;
    const int p = pos - w * half;
    words[w] |= static_cast<uint32_t>(value) << (2 * (half - 1 - p));
  }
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
  for (int c = c0; c < c1 && c < 32; ++c) own->lumaHorTrEdge[r0] |= 1u << (31 - c);
  for (int r = r0; r < r1 && r < 32; ++r) own->lumaVerTrEdge[c0] |= 1u << (31 - r);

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
