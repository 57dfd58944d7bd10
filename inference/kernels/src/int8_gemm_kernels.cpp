// Portable int8 product kernels: the dense GEMM tile, the sparse products and
// the depthwise line. Written as int16 dot products over contiguous rows so
// that the compiler turns them into multiply-and-add-pairs vector code; every
// sum is exact in 32 bits, except in the word that keeps 16-bit lane sums
// (int8GemmTileAlt).
#include <algorithm>
#include <cstring>

#include "hnq_kernels/int8_kernel_table.h"

namespace hnq {

namespace {

// Round half away from zero, clamp to [lo, hi], saturate to int8. The value
// is held to +-256 first, which changes no result (everything outside
// -128..127 saturates the same way) and keeps the conversion defined; NaN (a
// model's NaN or infinite scale) counts as 0.
inline int8_t quantizeResult(float v, int32_t lo, int32_t hi) {
  v = v == v ? v : 0.0f;
  v = v > 256.0f ? 256.0f : (v < -256.0f ? -256.0f : v);
  int32_t t = int32_t(v);
  const float d = v - float(t);
  t += int32_t(d >= 0.5f) - int32_t(d <= -0.5f);
  t = t > hi ? hi : t;
  t = t < lo ? lo : t;
  return int8_t(t > 127 ? 127 : (t < -128 ? -128 : t));
}

// Two pixel rows (widened) against the four weight rows of one output quad:
// eight sums sharing every load, which the compiler turns into
// multiply-and-add-pairs vector code.
inline void dot2x4(int32_t* __restrict s, const int16_t* __restrict x0, const int16_t* __restrict x1,
                   const int8_t* __restrict w0, const int8_t* __restrict w1, const int8_t* __restrict w2,
                   const int8_t* __restrict w3, size_t n) {
  int32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0, b0 = 0, b1 = 0, b2 = 0, b3 = 0;
  for (size_t j = 0; j < n; ++j) {
    const int32_t p = x0[j], q = x1[j];
    a0 += p * w0[j];
    a1 += p * w1[j];
    a2 += p * w2[j];
    a3 += p * w3[j];
    b0 += q * w0[j];
    b1 += q * w1[j];
    b2 += q * w2[j];
    b3 += q * w3[j];
  }
  s[0] += a0;
  s[1] += a1;
  s[2] += a2;
  s[3] += a3;
  s[4] += b0;
  s[5] += b1;
  s[6] += b2;
  s[7] += b3;
}

// Depth handled per pass (bytes of one row), bounding the row copies.
constexpr size_t kChunkBlocks = 32;
constexpr size_t kChunk = kChunkBlocks * 16;

// Output quads taken together (their sums stay on the stack).
constexpr size_t kQuadGroup = 16;

// At most kQuadGroup output quads; weight, bias and scale already point at the
// first of them.
void gemmQuads(void* dst, const int8_t* tile, const int8_t* weight, size_t blocks, size_t dstStep, size_t ocQuads,
               const Int8PostParameters* post, size_t count) {
  // Pixel rows (widened) and weight rows, each contiguous over the chunk.
  alignas(64) int16_t x16[4][kChunk];
  alignas(64) int8_t w8[4][kChunk];
  // Sums for every quad: [quad][pixel][channel].
  int32_t sums[kQuadGroup * 16];
  std::memset(sums, 0, ocQuads * 16 * sizeof(int32_t));
  const size_t pairs = (count + 1) / 2;
  for (size_t b0 = 0; b0 < blocks; b0 += kChunkBlocks) {
    const size_t nb = std::min(kChunkBlocks, blocks - b0), n = nb * 16;
    // Every slot of the tile is present (those beyond the count hold the
    // fill), so whole pairs of pixels are computed.
    for (size_t p = 0; p < 2 * pairs; ++p)
      for (size_t b = 0; b < nb; ++b) {
        const int8_t* s = tile + (b0 + b) * 64 + p * 16;
        int16_t* d = x16[p] + b * 16;
        for (int j = 0; j < 16; ++j) d[j] = s[j];
      }
    for (size_t o = 0; o < ocQuads; ++o) {
      const int8_t* w = weight + (o * blocks + b0) * 64;
      for (size_t b = 0; b < nb; ++b)
        for (int c = 0; c < 4; ++c) std::memcpy(w8[c] + b * 16, w + b * 64 + c * 16, 16);
      int32_t* q = sums + o * 16;
      for (size_t pair = 0; pair < pairs; ++pair)
        dot2x4(q + pair * 8, x16[2 * pair], x16[2 * pair + 1], w8[0], w8[1], w8[2], w8[3], n);
    }
  }
  for (size_t o = 0; o < ocQuads; ++o) {
    const int32_t* q = sums + o * 16;
    const int32_t* bias = post->bias + 4 * o;
    if (post->scale == nullptr) {
      float* out = reinterpret_cast<float*>(static_cast<uint8_t*>(dst) + o * dstStep);
      for (size_t p = 0; p < count; ++p)
        for (int c = 0; c < 4; ++c) out[p * 4 + c] = float(int64_t(q[p * 4 + c]) + bias[c]);
    } else {
      const float* scale = post->scale + 4 * o;
      int8_t* out = static_cast<int8_t*>(dst) + o * dstStep;
      // All 16 values in one straight loop (vectorised), then the count's
      // share stored.
      const int32_t lo = post->minValue, hi = post->maxValue;
      int8_t result[16];
      for (int i = 0; i < 16; ++i) result[i] = quantizeResult(float(int64_t(q[i]) + bias[i % 4]) * scale[i % 4], lo, hi);
      std::memcpy(out, result, count * 4);
    }
  }
}

void gemmTile(void* dst, const int8_t* tile, const int8_t* weight, size_t blocks, size_t dstStep, size_t ocQuads,
              const Int8PostParameters* post, size_t count) {
  count = std::min<size_t>(std::max<size_t>(count, 1), 4);
  for (size_t o = 0; o < ocQuads; o += kQuadGroup) {
    Int8PostParameters group = *post;
    group.bias = post->bias + 4 * o;
    if (post->scale != nullptr) group.scale = post->scale + 4 * o;
    gemmQuads(static_cast<uint8_t*>(dst) + o * dstStep, tile, weight + o * blocks * 64, blocks, dstStep,
              std::min(kQuadGroup, ocQuads - o), &group, count);
  }
}

// Pixel p of the sparse column tile region: tile (p / 16) x tileBytes +
// depth row x 16 + p mod 16.
template <int B>
void sparseProduct(int8_t* dst, const int8_t* tile, const int8_t* values, const SparseInt8MatMulParameter* p,
                   const Int8PostParameters* post, const uint32_t* counts, const int32_t* deltas) {
  const size_t h = p->outputChannels, eSize = p->count, eP = p->eP;
  for (size_t start = 0; start < eSize; start += eP) {
    const size_t n = std::min(eP, eSize - start);
    const int8_t* a = tile + (start / eP) * p->tileBytes;
    int8_t* out = dst + 4 * start;
    const int8_t* w = values;
    const int32_t* delta = deltas;
    const int8_t* cursor = a + *delta++;
    const uint32_t* count = counts;
    size_t c = 0;
    auto finish = [&](size_t channel, const int64_t* acc) {
      const float scale = post->scale != nullptr ? post->scale[channel] : 0.0f;
      int8_t* o = out + p->cStride * (channel / 4) + channel % 4;
      for (size_t i = 0; i < n; ++i) {
        int8_t r;
        if (post->scale != nullptr) {
          r = quantizeResult(float(acc[i]) * scale, post->minValue, post->maxValue);
        } else {
          int64_t v = std::min<int64_t>(acc[i], post->maxValue);
          v = std::max<int64_t>(v, post->minValue);
          r = int8_t(v > 127 ? 127 : (v < -128 ? -128 : v));
        }
        o[4 * i] = r;
      }
    };
    if (B == 4) {
      for (; c + 4 <= h; c += 4) {
        int64_t acc[4][16];
        for (int k = 0; k < 4; ++k) {
          const int32_t b0 = post->bias != nullptr ? post->bias[c + k] : 0;
          for (int i = 0; i < 16; ++i) acc[k][i] = b0;
        }
        for (uint32_t e = 0, m = *count++; e < m; ++e) {
          for (int k = 0; k < 4; ++k) {
            const int32_t wv = w[k];
            for (size_t i = 0; i < 16; ++i) acc[k][i] += wv * int32_t(cursor[i]);
          }
          w += 4;
          cursor += *delta++;
        }
        for (int k = 0; k < 4; ++k) finish(c + k, acc[k]);
      }
    }
    for (; c < h; ++c) {
      int64_t acc[16];
      const int32_t b0 = post->bias != nullptr ? post->bias[c] : 0;
      for (int i = 0; i < 16; ++i) acc[i] = b0;
      for (uint32_t e = 0, m = *count++; e < m; ++e) {
        const int32_t wv = *w++;
        for (size_t i = 0; i < 16; ++i) acc[i] += wv * int32_t(cursor[i]);
        cursor += *delta++;
      }
      finish(c, acc);
    }
  }
}

}  // namespace

void int8GemmTile(void* dst, const int8_t* tile, const int8_t* weight, size_t blocks, size_t dstStep,
                  size_t ocQuads, const Int8PostParameters* post, size_t count) {
  gemmTile(dst, tile, weight, blocks, dstStep, ocQuads, post, count);
}

void int8GemmTileAlt(void* dst, const int8_t* tile, const int8_t* weight, size_t blocks, size_t dstStep,
                     size_t ocQuads, const Int8PostParameters* post, size_t count) {
  count = std::min<size_t>(std::max<size_t>(count, 1), 4);
  for (size_t o = 0; o < ocQuads; ++o) {
    // sums[p][c] of this quad, each from eight 16-bit lanes.
    int32_t sums[16] = {};
    for (size_t p = 0; p < count; ++p) {
      // lanes[c][j] holds, modulo 2^16, the products of bytes j and j + 8 of
      // every depth step: no widening until the whole depth is summed.
      uint16_t lanes[4][8] = {};
      for (size_t b = 0; b < blocks; ++b) {
        const int8_t* __restrict x = tile + 64 * b + 16 * p;
        const int8_t* __restrict w = weight + (o * blocks + b) * 64;
        for (int c = 0; c < 4; ++c)
          for (int j = 0; j < 8; ++j)
            lanes[c][j] = uint16_t(lanes[c][j] + uint16_t(int32_t(x[j]) * w[16 * c + j] +
                                                          int32_t(x[j + 8]) * w[16 * c + j + 8]));
      }
      for (int c = 0; c < 4; ++c) {
        int32_t s = 0;
        for (int j = 0; j < 8; ++j) s += int16_t(lanes[c][j]);
        sums[p * 4 + c] = s;
      }
    }
    const int32_t* bias = post->bias + 4 * o;
    if (post->scale == nullptr) {
      float* out = reinterpret_cast<float*>(static_cast<uint8_t*>(dst) + o * dstStep);
      for (size_t p = 0; p < count; ++p)
        for (int c = 0; c < 4; ++c) out[p * 4 + c] = float(int64_t(sums[p * 4 + c]) + bias[c]);
    } else {
      const float* scale = post->scale + 4 * o;
      int8_t* out = static_cast<int8_t*>(dst) + o * dstStep;
      const int32_t lo = post->minValue, hi = post->maxValue;
      for (size_t i = 0; i < count * 4; ++i)
        out[i] = quantizeResult(float(int64_t(sums[i]) + bias[i % 4]) * scale[i % 4], lo, hi);
    }
  }
}

void sparseInt8MatMulBlock1(int8_t* dst, const int8_t* tile, const int8_t* values, const SparseInt8MatMulParameter* p,
                            const Int8PostParameters* post, const uint32_t* counts, const int32_t* deltas) {
  sparseProduct<1>(dst, tile, values, p, post, counts, deltas);
}

void sparseInt8MatMulBlock4(int8_t* dst, const int8_t* tile, const int8_t* values, const SparseInt8MatMulParameter* p,
                            const Int8PostParameters* post, const uint32_t* counts, const int32_t* deltas) {
  sparseProduct<4>(dst, tile, values, p, post, counts, deltas);
}

void int8DepthwiseLine(int8_t* dst, const int8_t* src, const int8_t* weight, const Int8PostParameters* post,
                       size_t width, size_t srcStep, size_t kernelX, size_t kernelY, size_t dilateXStep,
                       size_t dilateYStep) {
  for (size_t x = 0; x < width; ++x) {
    int64_t acc[4];
    for (int c = 0; c < 4; ++c) acc[c] = post->bias[c];
    const int8_t* origin = src + x * srcStep;
    for (size_t ky = 0; ky < kernelY; ++ky)
      for (size_t kx = 0; kx < kernelX; ++kx) {
        const int8_t* s = origin + ky * dilateYStep + kx * dilateXStep;
        const int8_t* w = weight + (ky * kernelX + kx) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += int32_t(w[c]) * int32_t(s[c]);
      }
    for (int c = 0; c < 4; ++c)
      dst[x * 4 + c] = quantizeResult(float(acc[c]) * post->scale[c], post->minValue, post->maxValue);
  }
}

}  // namespace hnq
