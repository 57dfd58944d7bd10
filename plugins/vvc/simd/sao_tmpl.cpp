// Sample adaptive offset of one CTB of one component, for one sample size.
//
// Classification sees only pre-SAO samples: those of the CTBs above and to the
// left come from the neighbour buffers (SAO has already changed the picture
// there), those inside the CTB from a copy of the previous row kept as the
// rows are modified, those right of or below the CTB from the picture.
#include <cstring>

#include "lpf_bitdepth.h"
#include "lpf_kernels.h"

namespace {

// Longest CTB row in samples (128 luma samples); one extra slot on each side.
constexpr int kMaxRow = 128;

inline int sign(int v) { return (v > 0) - (v < 0); }

// Offsets by edge category: categories 0, 1, 3, 4 take o1..o4, 2 takes none.
inline void edgeOffsets(const VVCD_LPF_SaoParams* prm, int c, int out[5]) {
  const int8_t* o = prm->offsets[c];
  out[0] = o[1];
  out[1] = o[2];
  out[2] = 0;
  out[3] = o[3];
  out[4] = o[4];
}

// Buffer upkeep shared by every class: keeps this CTB's pre-SAO right column,
// hands the above CTB's bottom-right sample on as the next corner and stores
// this CTB's bottom row. `rightCol` must have been saved before any change.
inline void updateNeighbours(int width, int height, ptrdiff_t stride, const pixel* bottomRow,
                             const pixel* rightCol, pixel* rowBuf, pixel* colBuf, pixel* corner) {
  *corner = rowBuf[width - 1];
  std::memcpy(rowBuf, bottomRow, sizeof(pixel) * width);
  std::memcpy(colBuf, rightCol, sizeof(pixel) * height);
  (void)stride;
}

// dx, dy of neighbour a (b is the opposite) for each class.
constexpr int kDx[4] = {-1, 0, -1, 1};
constexpr int kDy[4] = {0, -1, -1, -1};

template <int kClass>
__attribute__((always_inline)) inline void saoEdge(
    int c, ptrdiff_t stride, int width, int height, const VVCD_LPF_SaoParams* prm,
    const uint8_t* avail, pixel* rowBuf, pixel* colBuf, pixel* corner,
    const pixel* aboveRight, const pixel* belowLeft, pixel* s, int bitDepth) {
  const int maxVal = (1 << bitDepth) - 1;
  int off[5];
  edgeOffsets(prm, c, off);

  pixel rightCol[kMaxRow];
  pixel bottomRow[kMaxRow];
  for (int y = 0; y < height; ++y) rightCol[y] = s[y * stride + width - 1];
  std::memcpy(bottomRow, s + (height - 1) * stride, sizeof(pixel) * width);

  // Row above the one being modified, pre-SAO, with x = -1 and x = width.
  pixel above[kMaxRow + 2];
  // The current row's pre-SAO copy, with x = -1 and x = width.
  pixel cur[kMaxRow + 2];
  const int oldCorner = *corner;
  above[0] = static_cast<pixel>(oldCorner);
  std::memcpy(above + 1, rowBuf, sizeof(pixel) * width);
  above[width + 1] = aboveRight ? *aboveRight : 0;

  const int dxA = kDx[kClass], dyA = kDy[kClass];
  const int x0 = (kClass != 1 && !avail[VVCD_SAO_LEFT]) ? 1 : 0;
  const int x1 = (kClass != 1 && !avail[VVCD_SAO_RIGHT]) ? width - 1 : width;
  const int y0 = (kClass != 0 && !avail[VVCD_SAO_ABOVE]) ? 1 : 0;
  const int y1 = (kClass != 0 && !avail[VVCD_SAO_BELOW]) ? height - 1 : height;

  for (int y = 0; y < height; ++y) {
    pixel* row = s + y * stride;
    cur[0] = static_cast<pixel>(colBuf[y]);
    std::memcpy(cur + 1, row, sizeof(pixel) * width);
    // The sample right of the CTB exists only where that CTB does; classes
    // that compare with it skip the last column otherwise.
    cur[width + 1] = (kClass != 1 && avail[VVCD_SAO_RIGHT]) ? row[width] : row[width - 1];
    // The row below, pre-SAO (not modified yet); x = -1 from the column buffer
    // or, below the CTB, the below-left pointer.
    const bool last = y == height - 1;
    const pixel* below = row + stride;
    int belowLeftV;
    if (!last) belowLeftV = colBuf[y + 1];
    else belowLeftV = belowLeft ? *belowLeft : 0;

    auto filtered = [&](int x) {
      const int v = cur[x + 1];
      int a, b;
      if (dyA == 0) {
        a = cur[x + 1 + dxA];
        b = cur[x + 1 - dxA];
      } else {
        a = above[x + 1 + dxA];
        const int bx = x - dxA;
        b = bx < 0 ? belowLeftV : below[bx];
      }
      const int cat = 2 + sign(v - a) + sign(v - b);
      return static_cast<pixel>(clip3(0, maxVal, v + off[cat]));
    };
    if (y >= y0 && y < y1) {
      // The one column whose below neighbour is the below-left sample goes
      // first, so the row loop reads plain arrays and takes its offset by
      // selects rather than a table look-up: the compiler vectorises it.
      int xs = x0;
      if (dyA != 0 && dxA > 0 && xs == 0 && x1 > 0) row[xs++] = filtered(0);
      const pixel* an = dyA == 0 ? cur + 1 + dxA : above + 1 + dxA;
      const pixel* bn = dyA == 0 ? cur + 1 - dxA : below - dxA;
      const int16_t o0 = static_cast<int16_t>(off[0]), o1 = static_cast<int16_t>(off[1]),
                    o2 = static_cast<int16_t>(off[2]), o3 = static_cast<int16_t>(off[3]),
                    o4 = static_cast<int16_t>(off[4]), maxV = static_cast<int16_t>(maxVal);
      // Samples and sums fit 16-bit lanes up to 14 bits a sample.
      if (maxVal >= (1 << 14)) {
        for (int x = xs; x < x1; ++x) row[x] = filtered(x);
      } else {
        for (int x = xs; x < x1; ++x) {
          const int16_t v = static_cast<int16_t>(cur[x + 1]), a = static_cast<int16_t>(an[x]),
                        b = static_cast<int16_t>(bn[x]);
          const int16_t e = static_cast<int16_t>((v > a) - (v < a) + (v > b) - (v < b));
          const int16_t o = static_cast<int16_t>((e == -2) * o0 + (e == -1) * o1 + (e == 0) * o2 +
                                                 (e == 1) * o3 + (e == 2) * o4);
          int16_t r = static_cast<int16_t>(v + o);
          r = r < 0 ? 0 : r;
          r = r > maxV ? maxV : r;
          row[x] = static_cast<pixel>(r);
        }
      }
    }
    // A corner sample whose only outside neighbour lies in a diagonal CTB
    // follows that CTB's flag alone.
    if (kClass == 2) {
      if (y == 0) row[0] = avail[VVCD_SAO_ABOVE_LEFT] ? filtered(0) : cur[1];
      if (last) row[width - 1] = avail[VVCD_SAO_BELOW_RIGHT] ? filtered(width - 1) : cur[width];
    } else if (kClass == 3) {
      if (y == 0) row[width - 1] = avail[VVCD_SAO_ABOVE_RIGHT] ? filtered(width - 1) : cur[width];
      if (last) row[0] = avail[VVCD_SAO_BELOW_LEFT] ? filtered(0) : cur[1];
    }
    std::memcpy(above, cur, sizeof(pixel) * (width + 2));
  }
  updateNeighbours(width, height, stride, bottomRow, rightCol, rowBuf, colBuf, corner);
}

// The edge classes are compiler-cloned kernels; the entries take the clone
// through ORVIA_CLONE_AVX2, so that a level cap (ORVIA_CPU_LEVEL) reaches
// them (the loader alone always picks the widest).
template <int kClass>
ORVIA_CLONES_AVX2 void saoEdgeClones(int c, ptrdiff_t stride, int width, int height,
                                     const VVCD_LPF_SaoParams* prm, const uint8_t* avail,
                                     void* rowBuf, void* colBuf, void* corner,
                                     const void* aboveRight, const void* belowLeft, void* samples,
                                     int bitDepth) {
  saoEdge<kClass>(c, stride, width, height, prm, avail, static_cast<pixel*>(rowBuf),
                  static_cast<pixel*>(colBuf), static_cast<pixel*>(corner),
                  static_cast<const pixel*>(aboveRight), static_cast<const pixel*>(belowLeft),
                  static_cast<pixel*>(samples), familyDepth(bitDepth));
}

}  // namespace

#define SAO_EDGE_ENTRY(k)                                                                        \
  void VVCD_BD_FN(VVCD_LPF_SaoEdgeClass##k)(int c, ptrdiff_t stride, int width, int height,      \
                                            const VVCD_LPF_SaoParams* prm, const uint8_t* avail, \
                                            void* rowBuf, void* colBuf, void* corner,            \
                                            const void* aboveRight, const void* belowLeft,       \
                                            void* samples, int bitDepth) {                       \
    ORVIA_CLONE_AVX2(saoEdgeClones<k>)(c, stride, width, height, prm, avail, rowBuf, colBuf,     \
                                       corner, aboveRight, belowLeft, samples, bitDepth);        \
  }
SAO_EDGE_ENTRY(0)
SAO_EDGE_ENTRY(1)
SAO_EDGE_ENTRY(2)
SAO_EDGE_ENTRY(3)
#undef SAO_EDGE_ENTRY

void VVCD_BD_FN(VVCD_LPF_SaoBandOffset)(int c, ptrdiff_t stride, int width, int height,
                                   const VVCD_LPF_SaoParams* prm, void* rowBufV, void* colBufV,
                                   void* cornerV, void* samples, int bitDepthArg) {
  const int bitDepth = familyDepth(bitDepthArg);
  const int maxVal = (1 << bitDepth) - 1;
  pixel* s = static_cast<pixel*>(samples);
  pixel* rowBuf = static_cast<pixel*>(rowBufV);
  pixel* colBuf = static_cast<pixel*>(colBufV);
  pixel* corner = static_cast<pixel*>(cornerV);

  int bandTable[32] = {};
  const int pos = prm->bandPosition[c];
  for (int k = 0; k < 4; ++k) bandTable[(pos + k) & 31] = prm->offsets[c][k + 1];
  const int shift = bitDepth - 5;

  *corner = rowBuf[width - 1];
  for (int y = 0; y < height; ++y) colBuf[y] = s[y * stride + width - 1];
  std::memcpy(rowBuf, s + (height - 1) * stride, sizeof(pixel) * width);

  for (int y = 0; y < height; ++y) {
    pixel* row = s + y * stride;
    for (int x = 0; x < width; ++x) {
      const int v = row[x];
      row[x] = static_cast<pixel>(clip3(0, maxVal, v + bandTable[v >> shift]));
    }
  }
}
