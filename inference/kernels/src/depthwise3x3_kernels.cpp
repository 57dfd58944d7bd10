// The 3x3 depthwise convolution along rows as F(2,3): each input line is
// transformed once (four C4 vectors per two outputs) and used by the three
// output lines under it; an output pair then costs four products per kernel
// row instead of six. Every inner loop runs over the 4 or 16 lanes of a tile
// so the compiler keeps them in vector registers.
#include <algorithm>
#include <cstring>

#include "hnq_kernels/core_kernel_table.h"
#include "hnq_kernels/core_kernels_neon.h"

// One clone per vector width (ORVIA_CLONES_AVX2): the 16 lanes of a tile in
// two 256-bit registers where the processor has AVX2. The arithmetic
// (separate products and sums, the same order) is identical in every clone.
#include "orvia_common/cpu_level.h"

namespace hnq {

namespace {

inline void transformTile(const float d0[4], const float d1[4], const float d2[4], const float d3[4],
                          float* __restrict out) {
  for (int l = 0; l < 4; ++l) {
    out[l] = d0[l] - d2[l];
    out[4 + l] = d1[l] + d2[l];
    out[8 + l] = d2[l] - d1[l];
    out[12 + l] = d3[l] - d1[l];
  }
}

// Outputs from the 16 products of a tile: y0 = m0 + m1 + m2, y1 = m1 - m2 + m3,
// then bias, min with the upper and max with the lower clamp.
inline void finishPair(const float* __restrict m, const float* __restrict bias, float lo, float hi,
                       float* __restrict dst, bool second) {
  for (int l = 0; l < 4; ++l)
    dst[l] = std::max(std::min(m[l] + m[4 + l] + m[8 + l] + bias[l], hi), lo);
  if (second)
    for (int l = 0; l < 4; ++l)
      dst[4 + l] = std::max(std::min(m[4 + l] - m[8 + l] + m[12 + l] + bias[l], hi), lo);
}

}  // namespace

ORVIA_CLONES_AVX2
static void depthwise3x3SourceTransformLineClones(const float* src, float* dst, size_t tiles) {
  const float* __restrict s = src;
  float* __restrict d = dst;
  for (size_t t = 0; t < tiles; ++t, s += 8, d += 16) transformTile(s, s + 4, s + 8, s + 12, d);
}

void depthwise3x3SourceTransformLine(const float* src, float* dst, size_t tiles) {
  ORVIA_CLONE_AVX2(depthwise3x3SourceTransformLineClones)(src, dst, tiles);
}

void depthwise3x3SourceTransform(const float* src, float* dst, size_t tiles, int width, int pad,
                                 int tileStart, int tileEnd) {
  depthwise3x3SourceTransformUsing(depthwise3x3SourceTransformLine, src, dst, tiles, width, pad,
                                   tileStart, tileEnd);
}

void depthwise3x3SourceTransformUsing(void (*line)(const float* src, float* dst, size_t tiles),
                                      const float* src, float* dst, size_t tiles, int width,
                                      int pad, int tileStart, int tileEnd) {
  const int count = int(tiles);
  // The unchecked range never leaves the line, whatever the caller passes.
  const int inside = width + pad - 4 >= 0 ? (width + pad - 4) / 2 + 1 : 0;
  const int first = std::min(std::max({tileStart, (pad + 1) / 2, 0}), count);
  const int last = std::max(std::min({tileEnd, inside, count}), first);
  // Edge tiles: columns outside [0, width) read as zero.
  auto edge = [&](int t) {
    float d[4][4];
    for (int i = 0; i < 4; ++i) {
      const int x = 2 * t - pad + i;
      if (x >= 0 && x < width)
        std::memcpy(d[i], src + size_t(x) * 4, 16);
      else
        std::memset(d[i], 0, 16);
    }
    transformTile(d[0], d[1], d[2], d[3], dst + size_t(t) * 16);
  };
  for (int t = 0; t < first; ++t) edge(t);
  if (last > first)
    line(src + (size_t(2 * first) - size_t(pad)) * 4, dst + size_t(first) * 16,
         size_t(last - first));
  for (int t = last; t < count; ++t) edge(t);
}

ORVIA_CLONES_AVX2
static void depthwise3x3TileClones(const float* const* rows, const float* weights, float* dst, size_t width,
                      const float* bias, const float* post) {
  const float* __restrict r0 = rows[0];
  const float* __restrict r1 = rows[1];
  const float* __restrict r2 = rows[2];
  float w[48], b[4];
  std::memcpy(w, weights, sizeof(w));
  std::memcpy(b, bias, sizeof(b));
  const float lo = post[2], hi = post[3];
  float* __restrict o = dst;
  const size_t pairs = width / 2;
  for (size_t p = 0; p < pairs; ++p, r0 += 16, r1 += 16, r2 += 16, o += 8) {
    float m[16];
    for (int i = 0; i < 16; ++i) m[i] = r0[i] * w[i] + r1[i] * w[16 + i] + r2[i] * w[32 + i];
    finishPair(m, b, lo, hi, o, true);
  }
  if (width % 2 != 0) {
    float m[16] = {};
    for (int i = 0; i < 12; ++i) m[i] = r0[i] * w[i] + r1[i] * w[16 + i] + r2[i] * w[32 + i];
    finishPair(m, b, lo, hi, o, false);
  }
}

void depthwise3x3Tile(const float* const* rows, const float* weights, float* dst, size_t width,
                      const float* bias, const float* post) {
  ORVIA_CLONE_AVX2(depthwise3x3TileClones)(rows, weights, dst, width, bias, post);
}

void depthwise3x3Line(const float* const* rows, const float* weights, float* dst, size_t rowCount,
                      size_t width, const float* bias, const float* post) {
  const float lo = post[2], hi = post[3];
  const size_t n = std::min<size_t>(rowCount, 3);
  for (size_t x = 0; x < width; x += 2) {
    float m[16] = {};
    for (size_t r = 0; r < n; ++r) {
      const float* __restrict t = rows[r] + x * 8;
      const float* __restrict w = weights + r * 16;
      for (int i = 0; i < 16; ++i) m[i] += t[i] * w[i];
    }
    finishPair(m, bias, lo, hi, dst + x * 4, x + 1 < width);
  }
}

}  // namespace hnq
