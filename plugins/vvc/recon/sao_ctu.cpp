/*
 * Applies sample adaptive offset to a picture in place, one CTU per call, and sizes and lays out
 * the memory for it. Each call handles a window shifted up and left by kLag samples, cut into at
 * most four rectangles per component so that each lies in one CTU and has one set of parameters.
 * Because filtering overwrites its own input, row, column and corner buffers carry unfiltered edge
 * samples between rectangles. Calls therefore have to follow raster order, with the buffers set up
 * first.
 */
#include "sao_ctu.h"

#include <cstring>
#include <new>

#include "log.h"

namespace {

constexpr int kLag = 16;  // window shift, in samples of the component

struct Rect {
  int x0, x1, y0, y1;  // component samples, half-open
};

size_t bytesPerSample(int bitDepth) { return bitDepth > 8 ? 2 : 1; }

// CTU (raster address) holding the component sample (x, y); -1 outside.
int ctuAt(const VVCD_LPF_SaoFrame* f, int c, int x, int y) {
  // Chroma has half the luma resolution both ways: chroma x 64 is luma 128, column 1 with
  // 128-sample CTUs. The range test precedes the division, which would round -1 / 128 to 0 and
  // name a real CTU.
  const int lx = c ? 2 * x : x, ly = c ? 2 * y : y;
  if (lx < 0 || ly < 0 || lx >= f->width || ly >= f->height) return -1;
  return (ly / f->ctuSize) * f->widthInCtus + lx / f->ctuSize;
}

// A negative address from ctuAt has to be turned away before it is used as an index.
bool usable(const VVCD_LPF_SaoFrame* f, int owner, int other) {
  if (other < 0) return false;
  if (!f->loopFilterAcrossSlices && f->sliceIdx[owner] != f->sliceIdx[other]) return false;
  if (!f->loopFilterAcrossTiles && f->tileIdx[owner] != f->tileIdx[other]) return false;
  return true;
}

// The corner is read first: rowBuf[x1 - 1] still holds the sample at (x1 - 1, y0 - 1), the
// above-left neighbour of the next rectangle to the right, until the memcpy replaces it.
template <class T>
void keepEdges(const Rect& r, T* plane, ptrdiff_t stride, T* rowBuf, T* colBuf, T* corner) {
  const int w = r.x1 - r.x0;
  *corner = rowBuf[r.x1 - 1];
  for (int y = r.y0; y < r.y1; ++y) colBuf[y] = plane[y * stride + r.x1 - 1];
  std::memcpy(rowBuf + r.x0, plane + (r.y1 - 1) * stride + r.x0, sizeof(T) * w);
}

// Whether SAO has already changed the component sample (x, y) when rectangle
// `curRect` (0 above-left, 1 top, 2 left, 3 own) of CTU (cx, cy)'s window is
// processed. Windows run in raster order, rectangles in that order, and every
// rectangle ends on the same cut lines, so a changed sample's pre-SAO value is
// in the row buffer (the row above a rectangle) or the column buffer (the
// column left of it).
bool processed(const VVCD_LPF_SaoFrame* f, int c, int x, int y, int cx, int cy, int curRect) {
  const int s = c ? f->ctuSize / 2 : f->ctuSize;
  // Adding the lag maps a sample to its window: with s = 128, x = 111 gives 0 and x = 112 gives 1.
  // The clamps are needed because the last window runs on to the picture edge.
  int wx = (x + kLag) / s, wy = (y + kLag) / s;
  if (wx > f->widthInCtus - 1) wx = f->widthInCtus - 1;
  if (wy > f->heightInCtus - 1) wy = f->heightInCtus - 1;
  if (wy != cy) return wy < cy;
  if (wx != cx) return wx < cx;
  // Yields the same 0 to 3 that window() passes as rectIdx; the strict comparison counts the
  // current rectangle as unchanged.
  const int ri = (x >= wx * s ? 1 : 0) + (y >= wy * s ? 2 : 0);
  return ri < curRect;
}

// One rectangle of one component; `band` picks the corner entry (0: the rows
// above the CTU, 1: its own rows).
template <class T>
void rect(const VVCD_LPF_Kernels* k, const VVCD_LPF_SaoFrame* f, int c, const Rect& r, int cx,
          int cy, int band, int rectIdx) {
  // With 32-sample CTUs the chroma size equals the lag, so rectangles can have no width or height.
  if (r.x1 <= r.x0 || r.y1 <= r.y0) return;
  T* plane = static_cast<T*>(f->plane[c]);
  const ptrdiff_t stride = f->stride[c];
  T* rowBuf = static_cast<T*>(f->rowBuf[c]);
  T* colBuf = static_cast<T*>(f->colBuf[c]);
  T* corner = static_cast<T*>(f->corner[c]) + 2 * cy + band;
  const int owner = ctuAt(f, c, r.x0, r.y0);
  const VVCD_LPF_SaoCtu& ctu = f->ctus[owner];
  const int type = ctu.params ? ctu.params->typeIdx[c] : 0;
  const bool on = (c == 0 ? ctu.lumaOn : ctu.chromaOn) && type != 0;
  if (!on) {
    // Later rectangles read their neighbours from the buffers even when this one is left
    // unfiltered.
    keepEdges(r, plane, stride, rowBuf, colBuf, corner);
    return;
  }
  const int w = r.x1 - r.x0, h = r.y1 - r.y0;
  T* samples = plane + r.y0 * stride + r.x0;
  if (type == 1) {
    k->saoBandOffset(c, stride, w, h, ctu.params, rowBuf + r.x0, colBuf + r.y0, corner, samples,
                     f->bitDepth);
    return;
  }
  const int cw = c ? (f->width + 1) / 2 : f->width;
  uint8_t avail[8];
  // One sample per side decides for the whole side, since a rectangle within one CTU borders a
  // single CTU there.
  avail[VVCD_SAO_LEFT] = usable(f, owner, ctuAt(f, c, r.x0 - 1, r.y0));
  avail[VVCD_SAO_RIGHT] = usable(f, owner, ctuAt(f, c, r.x1, r.y0));
  avail[VVCD_SAO_ABOVE] = usable(f, owner, ctuAt(f, c, r.x0, r.y0 - 1));
  avail[VVCD_SAO_BELOW] = usable(f, owner, ctuAt(f, c, r.x0, r.y1));
  avail[VVCD_SAO_ABOVE_LEFT] = usable(f, owner, ctuAt(f, c, r.x0 - 1, r.y0 - 1));
  avail[VVCD_SAO_ABOVE_RIGHT] = usable(f, owner, ctuAt(f, c, r.x1, r.y0 - 1));
  avail[VVCD_SAO_BELOW_LEFT] = usable(f, owner, ctuAt(f, c, r.x0 - 1, r.y1));
  avail[VVCD_SAO_BELOW_RIGHT] = usable(f, owner, ctuAt(f, c, r.x1, r.y1));
  // Rectangle 2, for example, takes this sample from the row buffer, where rectangle 1 has just
  // saved it; rectangle 3 reads the plane, as the window to the right is still to come.
  const T* aboveRight = nullptr;
  if (avail[VVCD_SAO_ABOVE_RIGHT] && r.x1 < cw)
    aboveRight = processed(f, c, r.x1, r.y0 - 1, cx, cy, rectIdx) ? rowBuf + r.x1
                                                                   : plane + (r.y0 - 1) * stride + r.x1;
  const T* belowLeft = nullptr;
  if (avail[VVCD_SAO_BELOW_LEFT] && r.x0 > 0)
    belowLeft = processed(f, c, r.x0 - 1, r.y1, cx, cy, rectIdx) ? colBuf + r.y1
                                                                 : plane + r.y1 * stride + r.x0 - 1;
  k->saoEdgeOffset[ctu.params->eoClass[c]](c, stride, w, h, ctu.params, avail, rowBuf + r.x0,
                                           colBuf + r.y0, corner, aboveRight, belowLeft, samples,
                                           f->bitDepth);
}

template <class T>
void window(const VVCD_LPF_Kernels* k, const VVCD_LPF_SaoFrame* f, int cx, int cy) {
  for (int c = 0; c < 3; ++c) {
    const int s = c ? f->ctuSize / 2 : f->ctuSize;
    const int pw = c ? f->width / 2 : f->width;
    const int ph = c ? f->height / 2 : f->height;
    const int x0 = cx * s, y0 = cy * s;
    const int xe = cx == f->widthInCtus - 1 ? pw : x0 + s - kLag;
    const int ye = cy == f->heightInCtus - 1 ? ph : y0 + s - kLag;
    const bool left = cx > 0, above = cy > 0;
    // The order has to match the numbering in processed(). Each band keeps its own corner entry
    // because the next window to the right continues both bands.
    if (left && above) rect<T>(k, f, c, {x0 - kLag, x0, y0 - kLag, y0}, cx, cy, 0, 0);
    if (above) rect<T>(k, f, c, {x0, xe, y0 - kLag, y0}, cx, cy, 0, 1);
    if (left) rect<T>(k, f, c, {x0 - kLag, x0, y0, ye}, cx, cy, 1, 2);
    rect<T>(k, f, c, {x0, xe, y0, ye}, cx, cy, 1, 3);
  }
}

}  // namespace

// For 1920x1080, 128-sample CTUs and 8 bits there are 9 CTU rows: luma takes 1080 + 1920 + 18 =
// 3018 bytes and each chroma plane 540 + 960 + 18 = 1518, 6054 in all.
size_t VVCD_LPF_SaoBufferBytes(int width, int height, int ctuSize, int bitDepth) {
  const size_t e = bytesPerSample(bitDepth);
  const size_t rows = static_cast<size_t>((height + ctuSize - 1) / ctuSize);
  const size_t luma = e * (static_cast<size_t>(height) + width + 2 * rows);
  const size_t chroma = e * (static_cast<size_t>(height / 2) + width / 2 + 2 * rows);
  return luma + 2 * chroma;
}

// The pieces laid out here have to add up to VVCD_LPF_SaoBufferBytes, so heightInCtus must be the
// rounded-up row count used there.
void VVCD_LPF_SaoCarveBuffers(VVCD_LPF_SaoFrame* f, void* block) {
  const size_t e = bytesPerSample(f->bitDepth);
  const size_t rows = static_cast<size_t>(f->heightInCtus);
  uint8_t* p = static_cast<uint8_t*>(block);
  for (int c = 0; c < 3; ++c) {
    const size_t w = c ? f->width / 2 : f->width;
    const size_t h = c ? f->height / 2 : f->height;
    f->colBuf[c] = p;
    p += e * h;
    f->rowBuf[c] = p;
    p += e * w;
    f->corner[c] = p;
    p += e * 2 * rows;
  }
}

namespace {
constexpr size_t kLpfContextBytes = (sizeof(VVCD_LPF_Context) + 127) / 128 * 128;
}  // namespace

int VVCD_LPF_BufferSize(int width, int height, int log2CtuSize, uint32_t* size, uint8_t bitDepth) {
  if (!size || width <= 7 || height <= 0 || log2CtuSize < 4 || log2CtuSize > 7)
    return vvc::logFailure("VVCD_LPF_BufferSize", __LINE__, -3);
  const size_t sao = VVCD_LPF_SaoBufferBytes(width, height, 1 << log2CtuSize, bitDepth);
  *size = static_cast<uint32_t>(kLpfContextBytes + (sao + 127) / 128 * 128);
  return 0;
}

// Builds the context inside the caller's block, which must hold the size VVCD_LPF_BufferSize
// reports and outlive the context. That call also checks the dimensions here.
int VVCD_LPF_Init(int width, int height, int log2CtuSize, int threads, void* block,
                  VVCD_LPF_Context** out, uint8_t bitDepth) {
  (void)threads;
  uint32_t size = 0;
  if (!block || !out || VVCD_LPF_BufferSize(width, height, log2CtuSize, &size, bitDepth) != 0)
    return vvc::logFailure("VVCD_LPF_Init", __LINE__, -3);
  auto* ctx = new (block) VVCD_LPF_Context();
  VVCD_LPF_Init(&ctx->kernels, bitDepth);
  ctx->width = width;
  ctx->height = height;
  ctx->ctuSize = 1 << log2CtuSize;
  ctx->bitDepth = bitDepth;
  ctx->saoBuffers = static_cast<uint8_t*>(block) + kLpfContextBytes;
  *out = ctx;
  return 0;
}

int VVCD_LPF_SaoProcessCtu(const VVCD_LPF_Kernels* k, const VVCD_LPF_SaoFrame* f, int ctuAddr) {
  static const char kName[] = "VVCD_LPF_SaoProcessCtu";
  if (!k || !f || !f->ctus || !f->sliceIdx || !f->tileIdx) return vvc::logFailure(kName, __LINE__, -3);
  if (ctuAddr < 0 || ctuAddr >= f->widthInCtus * f->heightInCtus)
    return vvc::logFailure(kName, __LINE__, -3);
  const int cx = ctuAddr % f->widthInCtus, cy = ctuAddr / f->widthInCtus;
  // The same depth limit as in bytesPerSample, so that T matches the element size of the buffers.
  if (f->bitDepth > 8) window<uint16_t>(k, f, cx, cy);
  else window<uint8_t>(k, f, cx, cy);
  return 0;
}
