// Column (im2col) kernels of the int8 convolutions and the sparse int8 weight
// packer. The tiles are pre-filled with the input zero point and only taps
// inside the input are copied, four channels (one 32-bit word) at a time.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "hnq_kernels/int8_kernel_table.h"

namespace hnq {

namespace {

inline int64_t ceilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

// Kernel rows (or columns) whose sample lies inside [0, extent), both within
// [0, kernel]. Worked in 64 bits: a one-tap kernel may come with any
// dilation up to INT_MAX, and a window may start before the input by up to
// its padding.
inline void tapRange(int64_t start, int dilate, int kernel, int extent, int* first, int* last) {
  *first = int(std::min<int64_t>(kernel, std::max<int64_t>(0, ceilDiv(-start, dilate))));
  *last = int(std::max<int64_t>(0, std::min<int64_t>(kernel, ceilDiv(extent - start, dilate))));
}

template <bool SingleBlock>
void im2colTaps(int8_t* tile, const int8_t* src, int8_t fill, const Int8Im2ColParameters* p, size_t xStart,
                size_t count) {
  // The geometry in locals: the byte stores below may alias *p, which would
  // otherwise be read again after every one of them.
  const int blocks = SingleBlock ? 1 : p->inputChannelQuads;
  const int kernelX = p->kernelX, kernelY = p->kernelY, dilateX = p->dilateX, dilateY = p->dilateY;
  const int strideX = p->strideX, strideY = p->strideY, padX = p->padX, padY = p->padY;
  const int width = p->inputWidth, height = p->inputHeight, outputWidth = p->outputWidth;
  const size_t rowStride = size_t(p->sourceRowStride), quadStride = size_t(p->sourceQuadStride);
  const size_t tileBytes = size_t(p->blockCount) * 64;
  struct Window {
    int64_t sy, sx;
    int fy0, fy1, fx0, fx1;
  } windows[4];
  // The fill can be left out only when every slot's every word is copied:
  // four pixels whose windows lie inside the input and a depth that ends on
  // a whole block.
  bool whole = count == 4 && size_t(kernelX) * kernelY * blocks == tileBytes / 16;
  for (size_t i = 0; i < count; ++i) {
    const int index = int(xStart + i);
    const int oy = index / outputWidth, ox = index % outputWidth;
    Window& w = windows[i];
    w.sy = int64_t(oy) * strideY - padY;
    w.sx = int64_t(ox) * strideX - padX;
    tapRange(w.sy, dilateY, kernelY, height, &w.fy0, &w.fy1);
    tapRange(w.sx, dilateX, kernelX, width, &w.fx0, &w.fx1);
    whole = whole && w.fy0 == 0 && w.fx0 == 0 && w.fy1 == kernelY && w.fx1 == kernelX;
  }
  if (!whole) std::memset(tile, fill, tileBytes);
  for (size_t i = 0; i < count; ++i) {
    const Window& w = windows[i];
    int8_t* slot = tile + 16 * i;
    for (int fy = w.fy0; fy < w.fy1; ++fy)
      for (int fx = w.fx0; fx < w.fx1; ++fx) {
        const int8_t* s = src + size_t(w.sy + int64_t(fy) * dilateY) * rowStride +
                            size_t(w.sx + int64_t(fx) * dilateX) * 4;
        int l = (fy * kernelX + fx) * blocks;
        for (int m = 0; m < blocks; ++m, ++l) {
          uint32_t word;
          std::memcpy(&word, s + size_t(m) * quadStride, 4);
          std::memcpy(slot + size_t(l >> 2) * 64 + size_t(l & 3) * 4, &word, 4);
        }
      }
  }
}

}  // namespace

void int8Im2Col1x1(int8_t* tile, const int8_t* src, int8_t fill, const Int8Im2ColParameters* p, size_t xStart,
                   size_t count) {
  std::memset(tile, fill, size_t(p->blockCount) * 64);
  const size_t plane = size_t(p->inputWidth) * p->inputHeight * 4;
  const int pairs = p->inputChannelQuads / 2;
  for (size_t i = 0; i < count; ++i) {
    const int8_t* s = src + (xStart + i) * 4;
    for (int j = 0; j < pairs; ++j) {
      int8_t* d = tile + size_t(j / 2) * 64 + size_t(j % 2) * 8 + 16 * i;
      std::memcpy(d, s + size_t(2 * j) * plane, 4);
      std::memcpy(d + 4, s + size_t(2 * j + 1) * plane, 4);
    }
  }
}

void int8Im2ColSingleBlock(int8_t* tile, const int8_t* src, int8_t fill, const Int8Im2ColParameters* p,
                           size_t xStart, size_t count) {
  im2colTaps<true>(tile, src, fill, p, xStart, count);
}

void int8Im2ColGeneral(int8_t* tile, const int8_t* src, int8_t fill, const Int8Im2ColParameters* p, size_t xStart,
                       size_t count) {
  im2colTaps<false>(tile, src, fill, p, xStart, count);
}

Int8Im2ColKernel selectInt8Im2Col(const Int8Im2ColParameters* p, int inputChannels) {
  if (p->kernelX == 1 && p->kernelY == 1 && p->strideX == 1 && p->strideY == 1 && p->padX == 0 && p->padY == 0 &&
      p->inputChannelQuads % 2 == 0 && p->sourceRowStride == 4 * p->inputWidth &&
      p->sourceQuadStride == p->sourceRowStride * p->inputHeight)
    return int8Im2Col1x1;
  if (inputChannels < 5) return int8Im2ColSingleBlock;
  return int8Im2ColGeneral;
}

void int8Im2ColFill(int8_t* tile, const int8_t* src, int8_t fill, const Int8Im2ColParameters* g,
                    const SparseInt8MatMulParameter* p, size_t xStart) {
  const size_t eP = p->eP;
  std::memset(tile, fill, p->depth * eP);
  for (size_t i = 0; i < p->count; ++i) {
    const int index = int(xStart + i);
    const int oy = index / g->outputWidth, ox = index % g->outputWidth;
    const int64_t sy = int64_t(oy) * g->strideY - g->padY, sx = int64_t(ox) * g->strideX - g->padX;
    int fy0, fy1, fx0, fx1;
    tapRange(sy, g->dilateY, g->kernelY, g->inputHeight, &fy0, &fy1);
    tapRange(sx, g->dilateX, g->kernelX, g->inputWidth, &fx0, &fx1);
    for (int fy = fy0; fy < fy1; ++fy)
      for (int fx = fx0; fx < fx1; ++fx) {
        const int8_t* s = src + size_t(sy + int64_t(fy) * g->dilateY) * g->sourceRowStride +
                            size_t(sx + int64_t(fx) * g->dilateX) * 4;
        int8_t* area = tile + size_t(fy * g->kernelX + fx) * g->destinationChannelStride + i;
        for (int l = 0; l < g->inputChannelQuads; ++l) {
          const int8_t* word = s + size_t(l) * g->sourceQuadStride;
          for (int b = 0; b < 4; ++b) area[size_t(4 * l + b) * eP] = word[b];
        }
      }
  }
}

namespace {

// Calls visit(row block, depth) for every stored depth of every full block
// of B rows, then visit(leftover row, depth) for the single rows; depth d
// is tap x roundUp(ic, 4) + channel.
template <typename BlockFn, typename RowFn>
void walkSparse(const int8_t* weights, int blockSize, int oc, int taps, int ic, BlockFn onBlock, RowFn onRow) {
  const int B = std::max(blockSize, 1);
  const int icAligned = (ic + 3) / 4 * 4;
  auto at = [&](int row, int k, int c) { return weights[(size_t(row) * ic + c) * taps + k]; };
  const int fullBlocks = oc / B;
  for (int blk = 0; blk < fullBlocks; ++blk) {
    for (int k = 0; k < taps; ++k)
      for (int c = 0; c < ic; ++c) {
        bool any = false;
        for (int r = 0; r < B; ++r) any = any || at(blk * B + r, k, c) != 0;
        if (any) onBlock(blk, k * icAligned + c, [&](int r) { return at(blk * B + r, k, c); });
      }
    onBlock(blk, -1, [](int) { return int8_t(0); });
  }
  for (int row = fullBlocks * B; row < oc; ++row) {
    for (int k = 0; k < taps; ++k)
      for (int c = 0; c < ic; ++c)
        if (at(row, k, c) != 0) onRow(row, k * icAligned + c, at(row, k, c));
    onRow(row, -1, int8_t(0));
  }
}

}  // namespace

void countSparseInt8Blocks(size_t* values, size_t* blocks, const int8_t* weights, int blockSize, int oc, int taps,
                           int ic) {
  const int B = std::max(blockSize, 1);
  size_t v = 0, n = 0;
  walkSparse(
      weights, B, oc, taps, ic,
      [&](int, int d, auto) {
        if (d < 0) return;
        v += size_t(B);
        ++n;
      },
      [&](int, int d, int8_t) {
        if (d < 0) return;
        ++v;
        ++n;
      });
  *values = v;
  *blocks = n;
}

void packSparseInt8Weights(int8_t* values, uint32_t* counts, int32_t* deltas, int blockSize, const int8_t* weights,
                           int oc, int taps, int ic, int unit) {
  const int B = std::max(blockSize, 1);
  int previous = 0;
  uint32_t running = 0;
  size_t countIndex = 0;
  int32_t* delta = deltas;
  auto stored = [&](int d) {
    *delta++ = (d - previous) * unit;
    previous = d;
    ++running;
  };
  walkSparse(
      weights, B, oc, taps, ic,
      [&](int, int d, auto value) {
        if (d < 0) {
          counts[countIndex++] = running;
          running = 0;
          return;
        }
        for (int r = 0; r < B; ++r) *values++ = value(r);
        stored(d);
      },
      [&](int, int d, int8_t value) {
        if (d < 0) {
          counts[countIndex++] = running;
          running = 0;
          return;
        }
        *values++ = value;
        stored(d);
      });
  *delta = -previous * unit;
}

}  // namespace hnq
