#include "deblock_ctu.h"

#include "log.h"

namespace {

const VVCD_LPF_CtuEdgeInfo& record(const VVCD_LPF_DeblockFrame* f, int cx, int cy) {
  if (cx < 0 || cy < 0) return *f->zero;
  return f->records[cy * f->widthInCtus + cx];
}

int unitIndex(const VVCD_LPF_DeblockFrame* f, int lx, int ly) {
  return (ly >> 2) * ((f->width + 3) >> 2) + (lx >> 2);
}

// The slice offsets of CTU (cx, cy), whose record holds the edge: every
// segment of a record's edges has its Q samples in that CTU.
const VVCD_LPF_DeblockOffsets& offsetsOf(const VVCD_LPF_DeblockFrame* f, int cx, int cy) {
  return f->offsets[cy * f->widthInCtus + cx];
}

// Calls the kernel for one segment. An edge between two BDPCM-coded coding
// units is not filtered (its boundary strength is 0, as H.266 has it); an
// edge with BDPCM on one side only is filtered like any other (the one-side
// rule keeping that side's samples gave non-conforming pictures: the BDPCM_A
// and QUANT_D conformance streams match only without it).
template <class T, class Call>
void segment(T* /*q0*/, ptrdiff_t /*across*/, ptrdiff_t /*along*/, int /*lines*/, bool bdpcmP,
             bool bdpcmQ, int /*lenP*/, int /*lenQ*/, Call&& call) {
  if (bdpcmP && bdpcmQ) return;
  call();
}

inline int kernelStrength(int bs) { return bs >= 2 ? 2 : bs; }

// Calls fn(pos, bs) for the positions in [from, to) of a strength word pair
// whose strength is not 0, in increasing order (the order of the filters
// along one edge line), without visiting the others.
template <class Fn>
void forEachStrength(const uint32_t words[2], int ctuSize, int from, int to, Fn&& fn) {
  const int half = ctuSize / 8;
  for (int w = 0; w < 2; ++w) {
    const uint32_t word = words[w];
    uint32_t left = word;
    while (left != 0) {
      // The highest set bit belongs to the lowest position left.
      const int p = half - 1 - (31 - __builtin_clz(left)) / 2;
      const int shift = 2 * (half - 1 - p);
      left &= ~(3u << shift);
      const int pos = w * half + p;
      if (pos < from) continue;
      if (pos >= to) return;
      fn(pos, static_cast<int>((word >> shift) & 3));
    }
  }
}

// Number of steps of `step` from `start` that stay below `limit`.
inline int stepsBelow(int start, int limit, int step) { return limit > start ? (limit - start + step - 1) / step : 0; }

template <class T>
void vertical(const VVCD_LPF_Kernels* k, const VVCD_LPF_DeblockFrame* f, int cx, int cy) {
  const int S = f->ctuSize, W = f->width, H = f->height;
  const bool lastRow = cy == f->heightInCtus - 1;
  // Luma: 4-row segments from 4 rows above the CTU.
  {
    T* plane = static_cast<T*>(f->plane[0]);
    const ptrdiff_t stride = f->stride[0];
    const int x0 = cx * S, y0 = cy * S;
    const int yEnd = lastRow ? y0 + S : y0 + S - 4;
    // Per column the row above the CTU (the record above, its last
    // position), then the CTU's own rows.
    const int ownRows = stepsBelow(y0, yEnd < H ? yEnd : H, 4);
    for (int i = 0; i < S / 4; ++i) {
      const int x = x0 + 4 * i;
      if (x >= W) break;
      for (int part = y0 >= 4 ? 0 : 1; part < 2; ++part) {
        const bool above = part == 0;
        const VVCD_LPF_CtuEdgeInfo& rec = record(f, cx, above ? cy - 1 : cy);
        const VVCD_LPF_DeblockOffsets& o = offsetsOf(f, cx, above ? cy - 1 : cy);
        forEachStrength(rec.lumaVerBs[i], S, above ? S / 4 - 1 : 0, above ? S / 4 : ownRows, [&](int pos, int bs) {
        const int y = (above ? y0 - S : y0) + 4 * pos;
        const int uP = unitIndex(f, x - 1, y), uQ = unitIndex(f, x, y);
        T* q0 = plane + y * stride + x;
        segment(q0, 1, stride, 4, f->bdpcmLuma[uP], f->bdpcmLuma[uQ], rec.lumaVerP[pos][i], rec.lumaVerQ[pos][i], [&] {
          k->deblockLumaVer(f->seq, kernelStrength(bs), rec.lumaVerP[pos][i], rec.lumaVerQ[pos][i],
                            o.betaY, o.tcY, f->qpY[uP], f->qpY[uQ], 1, stride, q0);
        });
        });
      }
    }
  }
  // Chroma: 2-row segments from 2 chroma rows above the CTU, Cb then Cr.
  const int Sc = S / 2, Wc = W / 2, Hc = H / 2;
  const int x0 = cx * Sc, y0 = cy * Sc;
  const int yEnd = lastRow ? y0 + Sc : y0 + Sc - 2;
  for (int c = 1; c <= 2; ++c) {
    T* plane = static_cast<T*>(f->plane[c]);
    const ptrdiff_t stride = f->stride[c];
    const int8_t* qp = c == 1 ? f->qpCb : f->qpCr;
    const int ownRows = stepsBelow(y0, yEnd < Hc ? yEnd : Hc, 2);
    for (int j = 0; j < Sc / 8; ++j) {
      const int x = x0 + 8 * j;
      if (x >= Wc) break;
      for (int part = y0 >= 2 ? 0 : 1; part < 2; ++part) {
        const bool above = part == 0;
        const VVCD_LPF_CtuEdgeInfo& rec = record(f, cx, above ? cy - 1 : cy);
        const VVCD_LPF_DeblockOffsets& o = offsetsOf(f, cx, above ? cy - 1 : cy);
        forEachStrength(c == 1 ? rec.cbVerBs[j] : rec.crVerBs[j], S, above ? Sc / 2 - 1 : 0,
                        above ? Sc / 2 : ownRows, [&](int pos, int bs) {
        const int y = (above ? y0 - Sc : y0) + 2 * pos;
        const int uP = unitIndex(f, 2 * (x - 1), 2 * y), uQ = unitIndex(f, 2 * x, 2 * y);
        T* q0 = plane + y * stride + x;
        segment(q0, 1, stride, 2, f->bdpcmChroma[uP], f->bdpcmChroma[uQ], rec.chromaVerP[pos][j], rec.chromaVerQ[pos][j], [&] {
          k->deblockChromaVer(f->seq, kernelStrength(bs), rec.chromaVerP[pos][j],
                              rec.chromaVerQ[pos][j], c == 1 ? o.betaCb : o.betaCr,
                              c == 1 ? o.tcCb : o.tcCr, qp[uP], qp[uQ], 1, stride, q0);
        });
        });
      }
    }
  }
}

template <class T>
void horizontal(const VVCD_LPF_Kernels* k, const VVCD_LPF_DeblockFrame* f, int cx, int cy) {
  const int S = f->ctuSize, W = f->width, H = f->height;
  const bool lastRow = cy == f->heightInCtus - 1, lastCol = cx == f->widthInCtus - 1;
  {
    T* plane = static_cast<T*>(f->plane[0]);
    const ptrdiff_t stride = f->stride[0];
    const int x0 = cx * S, y0 = cy * S;
    const int yEnd = lastRow ? y0 + S : y0 + S - 4;
    const int xEnd = lastCol ? x0 + S : x0 + S - 8;
    // Per row the two positions left of the CTU (the record on the left,
    // its last two), then the CTU's own positions.
    const int ownColumns = stepsBelow(x0, xEnd < W ? xEnd : W, 4);
    for (int y = y0 - 4; y < yEnd && y < H; y += 4) {
      if (y < 0) continue;
      const bool above = y < y0;
      const int row = (y - (above ? y0 - S : y0)) / 4;
      for (int part = x0 >= 8 ? 0 : 1; part < 2; ++part) {
        const bool left = part == 0;
        const VVCD_LPF_CtuEdgeInfo& rec = record(f, left ? cx - 1 : cx, above ? cy - 1 : cy);
        const VVCD_LPF_DeblockOffsets& o = offsetsOf(f, left ? cx - 1 : cx, above ? cy - 1 : cy);
        forEachStrength(rec.lumaHorBs[row], S, left ? S / 4 - 2 : 0, left ? S / 4 : ownColumns, [&](int pos, int bs) {
        const int x = (left ? x0 - S : x0) + 4 * pos;
        const int uP = unitIndex(f, x, y - 1), uQ = unitIndex(f, x, y);
        T* q0 = plane + y * stride + x;
        segment(q0, stride, 1, 4, f->bdpcmLuma[uP], f->bdpcmLuma[uQ], rec.lumaHorP[row][pos], rec.lumaHorQ[row][pos], [&] {
          k->deblockLumaHor(f->seq, kernelStrength(bs), rec.lumaHorP[row][pos], rec.lumaHorQ[row][pos],
                            o.betaY, o.tcY, f->qpY[uP], f->qpY[uQ], stride, 1, y % S == 0, q0);
        });
        });
      }
    }
  }
  const int Sc = S / 2, Wc = W / 2, Hc = H / 2;
  const int x0 = cx * Sc, y0 = cy * Sc;
  const int yEnd = lastRow ? y0 + Sc : y0 + Sc - 8;
  const int xEnd = lastCol ? x0 + Sc : x0 + Sc - 4;
  for (int c = 1; c <= 2; ++c) {
    T* plane = static_cast<T*>(f->plane[c]);
    const ptrdiff_t stride = f->stride[c];
    const int8_t* qp = c == 1 ? f->qpCb : f->qpCr;
    const int ownColumns = stepsBelow(x0, xEnd < Wc ? xEnd : Wc, 2);
    for (int y = y0 - 8; y < yEnd && y < Hc; y += 8) {
      if (y < 0) continue;
      const bool above = y < y0;
      const int row = (y - (above ? y0 - Sc : y0)) / 8;
      for (int part = x0 >= 4 ? 0 : 1; part < 2; ++part) {
        const bool left = part == 0;
        const VVCD_LPF_CtuEdgeInfo& rec = record(f, left ? cx - 1 : cx, above ? cy - 1 : cy);
        const VVCD_LPF_DeblockOffsets& o = offsetsOf(f, left ? cx - 1 : cx, above ? cy - 1 : cy);
        forEachStrength(c == 1 ? rec.cbHorBs[row] : rec.crHorBs[row], S, left ? Sc / 2 - 2 : 0,
                        left ? Sc / 2 : ownColumns, [&](int pos, int bs) {
        const int x = (left ? x0 - Sc : x0) + 2 * pos;
        const int uP = unitIndex(f, 2 * x, 2 * (y - 1)), uQ = unitIndex(f, 2 * x, 2 * y);
        T* q0 = plane + y * stride + x;
        segment(q0, stride, 1, 2, f->bdpcmChroma[uP], f->bdpcmChroma[uQ], rec.chromaHorP[row][pos], rec.chromaHorQ[row][pos], [&] {
          k->deblockChromaHor(f->seq, kernelStrength(bs), rec.chromaHorP[row][pos],
                              rec.chromaHorQ[row][pos], c == 1 ? o.betaCb : o.betaCr,
                              c == 1 ? o.tcCb : o.tcCr, qp[uP], qp[uQ], stride, 1, y % Sc == 0, q0);
        });
        });
      }
    }
  }
}

bool valid(const VVCD_LPF_Kernels* k, const VVCD_LPF_DeblockFrame* f, int ctuAddr) {
  return k && f && f->seq && f->records && f->zero && f->offsets && f->qpY && f->qpCb && f->qpCr &&
         f->bdpcmLuma && f->bdpcmChroma && ctuAddr >= 0 &&
         ctuAddr < f->widthInCtus * f->heightInCtus;
}

}  // namespace

int VVCD_LPF_DeblockCtuVert(const VVCD_LPF_Kernels* k, const VVCD_LPF_DeblockFrame* f, int ctuAddr) {
  if (!valid(k, f, ctuAddr)) return vvc::logFailure("VVCD_LPF_DeblockCtuVert", __LINE__, -3);
  const int cx = ctuAddr % f->widthInCtus, cy = ctuAddr / f->widthInCtus;
  if (f->seq->bitDepth > 8) vertical<uint16_t>(k, f, cx, cy);
  else vertical<uint8_t>(k, f, cx, cy);
  return 0;
}

int VVCD_LPF_DeblockCtuHorz(const VVCD_LPF_Kernels* k, const VVCD_LPF_DeblockFrame* f, int ctuAddr) {
  if (!valid(k, f, ctuAddr)) return vvc::logFailure("VVCD_LPF_DeblockCtuHorz", __LINE__, -3);
  const int cx = ctuAddr % f->widthInCtus, cy = ctuAddr / f->widthInCtus;
  if (f->seq->bitDepth > 8) horizontal<uint16_t>(k, f, cx, cy);
  else horizontal<uint8_t>(k, f, cx, cy);
  return 0;
}
