// Advanced SIMD forms of the packed matrix-product kernels, the sparse
// products, the Strassen combination and the C4 matrix sums. The arithmetic
// is that of the portable kernels step for step (a product, then a sum; the
// first depth step only multiplies; the clamps are the same comparisons), so
// both give identical bits.
#include <arm_neon.h>

#include <algorithm>
#include <cstring>

#include "hnq_kernels/core_kernels_neon.h"
#include "neon_clamp.h"
#include "packed_tile_walk.h"

namespace hnq {

using neon::maxLikeStd;
using neon::minLikeStd;

namespace {

// Four C4 vectors of four pixels turned into four rows of four pixels.
inline void transpose4(float32x4_t v0, float32x4_t v1, float32x4_t v2, float32x4_t v3,
                       float32x4_t out[4]) {
  // The trn steps pair lanes of two pixels: t0 is {v0[0], v1[0], v0[2], v1[2]} and t1 holds the
  // odd lanes. Joining the low halves of t0 and t2 gives channel 0 of all four pixels, and joining
  // their high halves gives channel 2.
  const float32x4_t t0 = vtrn1q_f32(v0, v1);
  const float32x4_t t1 = vtrn2q_f32(v0, v1);
  const float32x4_t t2 = vtrn1q_f32(v2, v3);
  const float32x4_t t3 = vtrn2q_f32(v2, v3);
  out[0] = vcombine_f32(vget_low_f32(t0), vget_low_f32(t2));
  out[1] = vcombine_f32(vget_low_f32(t1), vget_low_f32(t3));
  out[2] = vcombine_f32(vget_high_f32(t0), vget_high_f32(t2));
  out[3] = vcombine_f32(vget_high_f32(t1), vget_high_f32(t3));
}

// E pixels times one 8-column block of B into one or two C4 blocks.
template <int E>
inline void tileBlock(float* C0, float* C1, const float* A, size_t aStride, const float* B,
                      size_t l, const float* post, const float* bias, bool pair) {
  // lo4 holds a pixel's columns 0 to 3 and hi4 its columns 4 to 7. Both halves are computed even
  // without a second output block; hi4 is then simply not stored.
  float32x4_t lo4[E], hi4[E];
  if (l == 0) {
    for (int i = 0; i < E; ++i) lo4[i] = hi4[i] = vdupq_n_f32(0.0f);
  } else {
    // The first product is stored rather than added to zero, because +0 plus -0 is +0 and the sign
    // of a lone -0 product would be lost.
    const float32x4_t b0 = vld1q_f32(B), b1 = vld1q_f32(B + 4);
    for (int i = 0; i < E; ++i) {
      lo4[i] = vmulq_n_f32(b0, A[i]);
      hi4[i] = vmulq_n_f32(b1, A[i]);
    }
    // a is the row of the packed tile for depth k, one float per pixel, and c0 and c1 are the
    // eight weights of that depth.
    for (size_t k = 1; k < l; ++k) {
      const float* a = A + k * aStride;
      const float32x4_t c0 = vld1q_f32(B + 8 * k), c1 = vld1q_f32(B + 8 * k + 4);
      for (int i = 0; i < E; ++i) {
        lo4[i] = vmlaq_n_f32(lo4[i], c0, a[i]);
        hi4[i] = vmlaq_n_f32(hi4[i], c1, a[i]);
      }
    }
  }
  // As in the portable kernel, a null post skips bias and clamp together.
  if (post != nullptr) {
    // A product planned with a clamp but without a bias adds zero.
    float32x4_t bl = vdupq_n_f32(0.0f), bh = vdupq_n_f32(0.0f);
    if (bias != nullptr) {
      bl = vmulq_n_f32(vld1q_f32(bias), post[1]);
      // The second half of the bias is read only when a second output block exists, since the
      // array may end after the first four channels.
      if (pair) bh = vmulq_n_f32(vld1q_f32(bias + 4), post[1]);
    }
    const float32x4_t lo = vdupq_n_f32(post[2]), hi = vdupq_n_f32(post[3]);
    for (int i = 0; i < E; ++i) {
      // The sum goes first and the bound second, as in the portable std::max and std::min calls,
      // because the operand order decides what a NaN or a signed zero gives.
      lo4[i] = minLikeStd(maxLikeStd(vaddq_f32(lo4[i], bl), lo), hi);
      hi4[i] = minLikeStd(maxLikeStd(vaddq_f32(hi4[i], bh), lo), hi);
    }
  }
  // The vectors already have the C4 layout, so pixel i's columns go out in one store at float 4 *
  // i of each block.
  for (int i = 0; i < E; ++i) vst1q_f32(C0 + 4 * i, lo4[i]);
  if (pair)
    for (int i = 0; i < E; ++i) vst1q_f32(C1 + 4 * i, hi4[i]);
}

// Passes the NEON tileBlock to the shared tile walk, which picks the pixel count E.
struct NeonTile {
  template <int E>
  static void block(float* C0, float* C1, const float* A, size_t aStride, const float* B, size_t l,
                    const float* post, const float* bias, bool pair) {
    tileBlock<E>(C0, C1, A, aStride, B, l, post, bias, pair);
  }
};

}  // namespace

// Reads info and el as packLeftMatrix does and fills the same positions. Groups that cover a whole
// tile width go through 4 x 4 transposes; the rest are copied pixel by pixel.
void packLeftMatrix_neon(float* dest, const float** sourceGroup, const int32_t* info,
                         const int32_t* el) {
  const int groups = info[0];
  const size_t eReal = size_t(info[1]);
  const size_t eDest = size_t(info[2]);
  const size_t xStride = size_t(info[3]);
  for (int g = 0; g < groups; ++g) {
    const int32_t* r = el + 4 * g;
    const int e = r[0], l = r[1];
    float* d = dest + size_t(r[3]) * eDest + size_t(r[2]);
    const float* s = sourceGroup[g];
    // Both widths are multiples of four, so the transposes leave no pixels over. A group of, say,
    // 5 pixels in a 12-wide tile must not take this path, as its third and later four-float stores
    // would reach past its own columns.
    if (size_t(e) == eDest && (e == 12 || e == 16)) {
      // Whole tiles: 4 x 4 transposes, full C4 vectors read even where the
      // last step has fewer than four channels left (only those rows stored).
      for (int k4 = 0; k4 < l; k4 += 4) {
        const float* block = s + size_t(k4 / 4) * eReal * 4;
        // For l = 6 the second step reads four channels but stores rows 4 and 5 only. The source
        // must have complete C4 vectors in its last channel block.
        const int lanes = std::min(4, l - k4);
        float* row = d + size_t(k4) * eDest;
        for (int i = 0; i < e; i += 4) {
          const float* v = block + size_t(i) * xStride * 4;
          float32x4_t t[4];
          transpose4(vld1q_f32(v), vld1q_f32(v + xStride * 4), vld1q_f32(v + 2 * xStride * 4),
                     vld1q_f32(v + 3 * xStride * 4), t);
          // Row q of the transpose is channel k4 + q for pixels i to i + 3, so it is one
          // contiguous store in that channel's row.
          for (int q = 0; q < lanes; ++q) vst1q_f32(row + size_t(q) * eDest + i, t[q]);
        }
      }
      continue;
    }
    // Here the pixel is the outer loop: v steps through its channel blocks, eReal * 4 floats
    // apart, while the writes go down one column of the tile.
    for (int i = 0; i < e; ++i) {
      const float* v = s + size_t(i) * xStride * 4;
      float* column = d + i;
      for (int k4 = 0; k4 < l; k4 += 4, v += eReal * 4) {
        const int lanes = std::min(4, l - k4);
        if (lanes == 4) {
          const float32x4_t x = vld1q_f32(v);
          column[size_t(k4) * eDest] = vgetq_lane_f32(x, 0);
          column[size_t(k4 + 1) * eDest] = vgetq_lane_f32(x, 1);
          column[size_t(k4 + 2) * eDest] = vgetq_lane_f32(x, 2);
          column[size_t(k4 + 3) * eDest] = vgetq_lane_f32(x, 3);
        } else {
          // The last incomplete step reads just the channels that exist, one float at a time.
          for (int q = 0; q < lanes; ++q) column[size_t(k4 + q) * eDest] = v[q];
        }
      }
    }
  }
}

// Handles only complete 8 x 8 blocks and leaves the remaining rows and columns to the caller. The
// sizes come as l, then h, the reverse of packRightMatrix_neon.
void transposeRightBlocks8x8_neon(float* dest, const float* source, size_t l, size_t h) {
  for (size_t jb = 0; jb + 8 <= h; jb += 8)
    for (size_t kb = 0; kb + 8 <= l; kb += 8) {
      // Source rows jb .. jb + 7, columns kb .. kb + 7, in four 4 x 4
      // quadrants; each destination row k holds column k of the 8 rows.
      const float* s = source + jb * l + kb;
      // Each group of eight source rows fills one weight block of l * 8 floats. For l = 16, jb = 8
      // and kb = 8 the block starts at (1 * 16 + 8) * 8 = 192.
      float* d = dest + ((jb / 8) * l + kb) * 8;
      for (int rq = 0; rq < 2; ++rq)
        for (int cq = 0; cq < 2; ++cq) {
          const float* q = s + size_t(4 * rq) * l + size_t(4 * cq);
          float32x4_t t[4];
          transpose4(vld1q_f32(q), vld1q_f32(q + l), vld1q_f32(q + 2 * l), vld1q_f32(q + 3 * l), t);
          // A quadrant's column half selects the destination rows and its row half selects the
          // lanes. The float at source row 5, column 2 of the block is in quadrant rq = 1, cq = 0,
          // lane 1 of t[2], and lands at 2 * 8 + 4 + 1 = 21.
          for (int k = 0; k < 4; ++k) vst1q_f32(d + size_t(4 * cq + k) * 8 + 4 * rq, t[k]);
        }
    }
}

// Gives the layout of packRightMatrix. Whole groups of eight are moved with vectors and the edges
// with scalar loops.
void packRightMatrix_neon(float* dest, const float* source, size_t h, size_t l, int transpose) {
  const size_t blocks = (h + 7) / 8;
  // Clears the lanes past h in the last block, which the tile kernel still multiplies. It has to
  // come before the copies, since it covers the whole destination.
  if (h % 8 != 0) std::memset(dest, 0, blocks * 8 * l * sizeof(float));
  const size_t hFull = h / 8 * 8, lFull = l / 8 * 8;
  if (transpose & 1) {
    if (h >= 8 && l >= 8) transposeRightBlocks8x8_neon(dest, source, l, h);
    for (size_t j = 0; j < h; ++j) {
      float* d = dest + (j / 8) * l * 8 + j % 8;
      const float* s = source + j * l;
      // Rows in whole groups of eight already have their first lFull columns from the 8 x 8
      // transposes, while the rows after hFull have none. With h = 20 and l = 13, rows 0 to 15
      // continue at k = 8 and rows 16 to 19 start at 0.
      for (size_t k = j < hFull ? lFull : 0; k < l; ++k) d[k * 8] = s[k];
    }
    return;
  }
  for (size_t k = 0; k < l; ++k) {
    const float* s = source + k * h;
    // In this layout a source row already holds the columns in order, so each run of eight floats
    // is copied as two vectors into its block's row k.
    for (size_t j = 0; j < hFull; j += 8) {
      float* d = dest + ((j / 8) * l + k) * 8;
      vst1q_f32(d, vld1q_f32(s + j));
      vst1q_f32(d + 4, vld1q_f32(s + j + 4));
    }
    // The columns of the narrow last block are written singly, leaving its zero padding in place
    // and reading nothing past the source row.
    for (size_t j = hFull; j < h; ++j) dest[((j / 8) * l + k) * 8 + j % 8] = s[j];
  }
}

// The 12 has to agree with the tile width used by packLeftMatrix_neon's callers, which
// getMatMulTileShape gives as eP.
void multiplyPackedTile_neon(float* C, const float* A, const float* B, const size_t* parameter,
                             const float* post, const float* bias) {
  packed_tile::allChannels<NeonTile, 12>(C, A, 12, B, parameter, post, bias);
}

void multiplyPackedTilePartial_neon(float* C, const float* A, const float* B, size_t eSize,
                                    const size_t* parameter, const float* post,
                                    const float* bias) {
  packed_tile::partial<NeonTile>(C, A, B, eSize, parameter, post, bias);
}

namespace {

// n pixels (n <= 16) of a packed 16-wide tile against the stored weights;
// block 4 keeps one C4 accumulator per pixel (the four channels of a group),
// block 1 four accumulators of four pixels per channel.
template <int BS>
void sparseGroup(float* C, const float* A, const float* values, int n, size_t h, size_t cStride,
                 const float* post, const float* bias, const int32_t* nnz, const int32_t* deltas) {
  // The first delta is the starting offset, and the later ones are applied after each use of a
  // weight, as in the portable sparseGroup. They are signed, so the pointer can move back up the
  // tile for the next channels.
  const float* a = A + deltas[0];
  ++deltas;
  const float32x4_t lo = vdupq_n_f32(post[2]), hi = vdupq_n_f32(post[3]);
  size_t c = 0;
  if (BS == 4) {
    for (; c + 4 <= h; c += 4) {
      // One vector per pixel holds the group's four channels, which is already the output order,
      // so the results need no transpose. All 16 pixels are computed whatever n is, and the tile
      // rows must be 16 floats wide.
      float32x4_t acc[16];
      const float32x4_t b = bias != nullptr ? vld1q_f32(bias + c) : vdupq_n_f32(0.0f);
      for (int p = 0; p < 16; ++p) acc[p] = b;
      const int count = *nnz++;
      for (int e = 0; e < count; ++e) {
        const float32x4_t w = vld1q_f32(values);
        // One tile value multiplies the four weights of its index step, one weight for each
        // channel of the group.
        for (int p = 0; p < 16; ++p) acc[p] = vmlaq_n_f32(acc[p], w, a[p]);
        values += 4;
        a += *deltas++;
      }
      float* dst = C + (c / 4) * cStride;
      // The upper bound comes first and the lower bound second, matching the portable sparse
      // kernel and not tileBlock, where the order is reversed. post must not be null.
      for (int p = 0; p < n; ++p) vst1q_f32(dst + 4 * p, maxLikeStd(minLikeStd(acc[p], hi), lo));
    }
  }
  // Takes up at the channel where the groups of four stopped, reading one weight per index step
  // and one nnz count per channel.
  for (; c < h; ++c) {
    float32x4_t acc[4];
    const float32x4_t b = vdupq_n_f32(bias != nullptr ? bias[c] : 0.0f);
    for (int q = 0; q < 4; ++q) acc[q] = b;
    const int count = *nnz++;
    for (int e = 0; e < count; ++e) {
      const float w = *values++;
      for (int q = 0; q < 4; ++q) acc[q] = vmlaq_n_f32(acc[q], vld1q_f32(a + 4 * q), w);
      a += *deltas++;
    }
    // A channel's results belong in every fourth float of the output, and only n of them are
    // wanted. They go through a local array so that the other three lanes and the pixels past n
    // stay untouched.
    float out[16];
    for (int q = 0; q < 4; ++q) vst1q_f32(out + 4 * q, maxLikeStd(minLikeStd(acc[q], hi), lo));
    float* dst = C + (c / 4) * cStride + c % 4;
    for (int p = 0; p < n; ++p) dst[4 * p] = out[p];
  }
}

// Lets the shared sparse walk choose between the two block sizes at compile time through run<BS>.
struct NeonSparseGroup {
  template <int BS>
  static void run(float* C, const float* A, const float* values, int n, size_t h, size_t cStride,
                  const float* post, const float* bias, const int32_t* nnz, const int32_t* deltas) {
    sparseGroup<BS>(C, A, values, n, h, cStride, post, bias, nnz, deltas);
  }
};

}  // namespace

void sparseMatMulBlock1_neon(float* C, const float* A, const float* values, size_t eSize,
                             const size_t* parameter, const float* post, const float* bias,
                             const int32_t* nnz, const int32_t* deltas) {
  packed_tile::sparse<NeonSparseGroup, 1>(C, A, values, eSize, parameter, post, bias, nnz, deltas);
}

void sparseMatMulBlock4_neon(float* C, const float* A, const float* values, size_t eSize,
                             const size_t* parameter, const float* post, const float* bias,
                             const int32_t* nnz, const int32_t* deltas) {
  packed_tile::sparse<NeonSparseGroup, 4>(C, A, values, eSize, parameter, post, bias, nnz, deltas);
}

// Applies the same block size rule as the portable selector: 8 becomes 4 and 6 becomes 1. Weights
// laid out for the size written back therefore fit either set of kernels.
SparseMatMulKernel selectSparseMatMul_neon(int* blockSize) {
  if (*blockSize != 4) *blockSize = *blockSize % 4 != 0 ? 1 : 4;
  return *blockSize == 4 ? sparseMatMulBlock4_neon : sparseMatMulBlock1_neon;
}

// Vector form of combineStrassenProducts, four floats per step. The row length is widthC4 * 4, so
// no tail is left. c12, c21 and c22 are overwritten and c11 is only read.
void combineStrassenProducts_neon(const float* c11, float* c12, float* c21, float* c22,
                                  const float* x, size_t cStride, size_t widthC4, size_t height) {
  for (size_t y = 0; y < height; ++y) {
    const size_t o = y * cStride;
    const float* xr = x + y * widthC4 * 4;
    for (size_t i = 0; i < widthC4 * 4; i += 4) {
      const float32x4_t t = vaddq_f32(vld1q_f32(c12 + o + i), vld1q_f32(xr + i));
      // Loaded before c22 is stored below, because the new c12 is built from the old value.
      const float32x4_t old22 = vld1q_f32(c22 + o + i);
      const float32x4_t n21 = vaddq_f32(vld1q_f32(c21 + o + i), t);
      vst1q_f32(c21 + o + i, n21);
      vst1q_f32(c22 + o + i, vaddq_f32(old22, n21));
      // The order (t + old22) + c11 is the portable one; grouping the terms differently could
      // change the rounding.
      vst1q_f32(c12 + o + i, vaddq_f32(vaddq_f32(t, old22), vld1q_f32(c11 + o + i)));
    }
  }
}

namespace {
// Common row walk of the four matrix operations, with the operation passed in as a lambda. widthC4
// counts vectors and the strides count floats, so a row covers 4 * widthC4 floats and anything
// between rows is left alone.
template <class Op>
inline void matrixC4(float* C, const float* A, const float* B, size_t widthC4, size_t cStride,
                     size_t aStride, size_t bStride, size_t height, Op op) {
  for (size_t y = 0; y < height; ++y) {
    float* c = C + y * cStride;
    const float* a = A + y * aStride;
    const float* b = B + y * bStride;
    size_t i = 0;
    // Takes four vectors per pass and leaves up to three for the loop below. A widthC4 of 7 is one
    // pass of four and three single vectors.
    for (; i + 4 <= widthC4; i += 4)
      for (int j = 0; j < 4; ++j)
        vst1q_f32(c + 4 * (i + j), op(vld1q_f32(a + 4 * (i + j)), vld1q_f32(b + 4 * (i + j))));
    for (; i < widthC4; ++i) vst1q_f32(c + 4 * i, op(vld1q_f32(a + 4 * i), vld1q_f32(b + 4 * i)));
  }
}
}  // namespace

void addMatricesC4_neon(float* C, const float* A, const float* B, size_t widthC4, size_t cStride,
                        size_t aStride, size_t bStride, size_t height) {
  matrixC4(C, A, B, widthC4, cStride, aStride, bStride, height,
           [](float32x4_t a, float32x4_t b) { return vaddq_f32(a, b); });
}

// The lambda keeps A as the left operand, so the result is A minus B.
void subtractMatricesC4_neon(float* C, const float* A, const float* B, size_t widthC4,
                             size_t cStride, size_t aStride, size_t bStride, size_t height) {
  matrixC4(C, A, B, widthC4, cStride, aStride, bStride, height,
           [](float32x4_t a, float32x4_t b) { return vsubq_f32(a, b); });
}

void multiplyMatricesElementwiseC4_neon(float* C, const float* A, const float* B, size_t widthC4,
                                        size_t cStride, size_t aStride, size_t bStride,
                                        size_t height) {
  matrixC4(C, A, B, widthC4, cStride, aStride, bStride, height,
           [](float32x4_t a, float32x4_t b) { return vmulq_f32(a, b); });
}

// maxLikeStd takes the place of a plain vmaxq, which returns NaN when either operand is NaN,
// whereas std::max(a, b) returns a when b is NaN.
void maxMatricesC4_neon(float* C, const float* A, const float* B, size_t widthC4, size_t cStride,
                        size_t aStride, size_t bStride, size_t height) {
  matrixC4(C, A, B, widthC4, cStride, aStride, bStride, height,
           [](float32x4_t a, float32x4_t b) { return maxLikeStd(a, b); });
}

namespace {
// The portable kernels' fmax and fmin comparisons: a when a >= b (a <= b)
// or b is NaN, else b. Unlike vmaxnmq/vminnmq they give the portable
// kernels' choice between signed zeros too.
inline float32x4_t maxIgnoringNaN(float32x4_t a, float32x4_t b) {
  // Comparing b with itself is false only for NaN, so the inverted mask marks the NaN lanes of b.
  // For a = -0 and b = +0 the first test holds and -0 is returned, as in the scalar form.
  return vbslq_f32(vorrq_u32(vcgeq_f32(a, b), vmvnq_u32(vceqq_f32(b, b))), a, b);
}
// A NaN in a fails the first test, and with an ordered b the second mask is clear too, so b is
// selected.
inline float32x4_t minIgnoringNaN(float32x4_t a, float32x4_t b) {
  return vbslq_f32(vorrq_u32(vcleq_f32(a, b), vmvnq_u32(vceqq_f32(b, b))), a, b);
}
}  // namespace

// The running maxima stay in a register across the blocks and are written back once. With no
// blocks the accumulator is neither read nor written.
void maxFloatC4Blocks_neon(const float* src, float* accumulator, size_t blocks) {
  if (blocks == 0) return;
  float32x4_t acc = vld1q_f32(accumulator);
  for (size_t k = 0; k < blocks; ++k, src += 8)
    acc = maxIgnoringNaN(maxIgnoringNaN(acc, vld1q_f32(src)), vld1q_f32(src + 4));
  vst1q_f32(accumulator, acc);
}

// The caller's values in the accumulator take part in the minimum, so they act as its starting
// point.
void minFloatC4Blocks_neon(const float* src, float* accumulator, size_t blocks) {
  if (blocks == 0) return;
  float32x4_t acc = vld1q_f32(accumulator);
  for (size_t k = 0; k < blocks; ++k, src += 8)
    acc = minIgnoringNaN(minIgnoringNaN(acc, vld1q_f32(src)), vld1q_f32(src + 4));
  vst1q_f32(accumulator, acc);
}

namespace {
// The four lanes' maxima and indices combined as the portable kernel does:
// lanes 0/2 and 1/3, then the two survivors; a later lane wins only when
// strictly greater.
template <typename T>
void combineLanes(T v[4], int32_t i[4], T* maxValue, int32_t* maxIndex) {
  // The pairing order matters for ties: equal maxima in different lanes must lead to the same
  // index as in argMaxC4. Both arrays are changed in place, each value moving together with its
  // index.
  for (int l = 0; l < 2; ++l)
    if (v[l + 2] > v[l]) {
      v[l] = v[l + 2];
      i[l] = i[l + 2];
    }
  if (v[1] > v[0]) {
    v[0] = v[1];
    i[0] = i[1];
  }
  *maxValue = v[0];
  *maxIndex = i[0];
}
}  // namespace

// Each lane keeps its maximum and index in registers and takes a later
// vector only when strictly greater.
void argMaxFloat_neon(const float* src, float* maxValue, int32_t* maxIndex, size_t count) {
  // The first vector is loaded before count is looked at, so at least one C4 vector is required.
  float32x4_t value = vld1q_f32(src);
  const int32_t first[4] = {0, 1, 2, 3};
  int32x4_t index = vld1q_s32(first), current = index;
  const int32x4_t four = vdupq_n_s32(4);
  for (size_t k = 1; k < count; ++k) {
    // Advances on every step, whether or not a lane takes the new value, so lane i always holds 4
    // * k + i.
    current = vaddq_s32(current, four);
    const float32x4_t x = vld1q_f32(src + 4 * k);
    // A comparison with NaN is false, so later NaN values are passed over, and a NaN from the
    // first vector stays in its lane. Equal values keep the earlier index.
    const uint32x4_t take = vcgtq_f32(x, value);
    // One mask drives both selections, which keeps every index attached to its value.
    value = vbslq_f32(take, x, value);
    index = vbslq_s32(take, current, index);
  }
  float v[4];
  int32_t i[4];
  vst1q_f32(v, value);
  vst1q_s32(i, index);
  combineLanes(v, i, maxValue, maxIndex);
}

// Same steps as argMaxFloat_neon on integers, where the comparison is signed and no unordered case
// exists.
void argMaxInt32_neon(const int32_t* src, int32_t* maxValue, int32_t* maxIndex, size_t count) {
  int32x4_t value = vld1q_s32(src);
  const int32_t first[4] = {0, 1, 2, 3};
  int32x4_t index = vld1q_s32(first), current = index;
  const int32x4_t four = vdupq_n_s32(4);
  for (size_t k = 1; k < count; ++k) {
    current = vaddq_s32(current, four);
    const int32x4_t x = vld1q_s32(src + 4 * k);
    const uint32x4_t take = vcgtq_s32(x, value);
    value = vbslq_s32(take, x, value);
    index = vbslq_s32(take, current, index);
  }
  int32_t v[4], i[4];
  vst1q_s32(v, value);
  vst1q_s32(i, index);
  combineLanes(v, i, maxValue, maxIndex);
}

namespace {

// One element of a block transform, one C4 vector at a time, with the
// portable kernel's grouping of the products.
template <class Coefficient, class Source>
inline void blockTransformElementNeon(float* d, size_t c, size_t b, Coefficient m, Source s) {
  // Writes the sum over q of m(q) times source block s(q), one C4 vector after another. m and s
  // are callables, so the left and right transforms differ only in how they find coefficients and
  // blocks. With b = 0 the output is zero.
  for (size_t v = 0; v < c; ++v) {
    float32x4_t acc = vdupq_n_f32(0.0f);
    size_t q = 0;
    // Four products are summed as (p0 + p1) + (p2 + p3) before they join acc. Adding them one
    // after another could round differently.
    for (; q + 4 <= b; q += 4) {
      const float32x4_t p01 = vaddq_f32(vmulq_n_f32(vld1q_f32(s(q) + 4 * v), m(q)),
                                        vmulq_n_f32(vld1q_f32(s(q + 1) + 4 * v), m(q + 1)));
      const float32x4_t p23 = vaddq_f32(vmulq_n_f32(vld1q_f32(s(q + 2) + 4 * v), m(q + 2)),
                                        vmulq_n_f32(vld1q_f32(s(q + 3) + 4 * v), m(q + 3)));
      acc = vaddq_f32(acc, vaddq_f32(p01, p23));
    }
    // Three leftover terms form one group, (p0 + p1) + p2, while one or two are added singly
    // below. So b = 7 is a group of four and a group of three, and b = 6 is a group of four and
    // two single terms.
    if (b - q == 3) {
      const float32x4_t p01 = vaddq_f32(vmulq_n_f32(vld1q_f32(s(q) + 4 * v), m(q)),
                                        vmulq_n_f32(vld1q_f32(s(q + 1) + 4 * v), m(q + 1)));
      acc = vaddq_f32(acc, vaddq_f32(p01, vmulq_n_f32(vld1q_f32(s(q + 2) + 4 * v), m(q + 2))));
      // Moves q to b so that the single-term loop does not add these three again.
      q += 3;
    }
    for (; q < b; ++q) acc = vaddq_f32(acc, vmulq_n_f32(vld1q_f32(s(q) + 4 * v), m(q)));
    vst1q_f32(d + 4 * v, acc);
  }
}

}  // namespace

// Output block (j, i) is the sum over q of M[q * a + j] times source block (q, i): the transpose
// of the b x a matrix M times a b x n grid of blocks. Each block is c vectors of four floats.
// Sources are read again for later outputs, so dst must not overlap src.
void blockTransformLeft_neon(const float* src, const float* M, float* dst, size_t n, size_t a, size_t b,
                             size_t c) {
  const size_t e = 4 * c;
  for (size_t j = 0; j < a; ++j)
    for (size_t i = 0; i < n; ++i)
      blockTransformElementNeon(
          dst + (j * n + i) * e, c, b, [&](size_t q) { return M[q * a + j]; },
          [&](size_t q) { return src + (q * n + i) * e; });
}

// Multiplies from the other side: an a x b grid of blocks times the b x n matrix M gives an a x n
// grid. Here n is the transformed size, while in the left form it is the size that stays the same.
void blockTransformRight_neon(const float* src, const float* M, float* dst, size_t n, size_t a, size_t b,
                              size_t c) {
  const size_t e = 4 * c;
  for (size_t r = 0; r < a; ++r)
    for (size_t j = 0; j < n; ++j)
      blockTransformElementNeon(
          dst + (r * n + j) * e, c, b, [&](size_t q) { return M[q * n + j]; },
          [&](size_t q) { return src + (r * b + q) * e; });
}

// Overwrites the listed entries of a table the caller owns; entries not assigned here keep what
// they held, so the table should be filled with its defaults first.
void installNeonKernels(CoreKernelTable* t) {
  t->packLeftMatrix = packLeftMatrix_neon;
  t->packRightMatrix = packRightMatrix_neon;
  t->multiplyPackedTile = multiplyPackedTile_neon;
  t->multiplyPackedTilePartial = multiplyPackedTilePartial_neon;
  // The selectors are replaced as well as the plain kernels, because each hands out a further
  // function pointer; leaving this one portable would keep the sparse products portable too.
  t->selectSparseMatMul = selectSparseMatMul_neon;
  t->combineStrassenProducts = combineStrassenProducts_neon;
  t->addMatricesC4 = addMatricesC4_neon;
  t->subtractMatricesC4 = subtractMatricesC4_neon;
  t->depthwiseOutputPixel = depthwiseOutputPixel_neon;
  t->depthwiseOutputRow = depthwiseOutputRow_neon;
  t->addBiasAndClamp = addBiasAndClamp_neon;
  t->depthwise3x3SourceTransform = depthwise3x3SourceTransform_neon;
  t->depthwise3x3Tile = depthwise3x3Tile_neon;
  t->channelScaleBiasC4 = channelScaleBiasC4_neon;
  t->copyStridedC4 = copyStridedC4_neon;
  t->accumulateStridedC4 = accumulateStridedC4_neon;
  t->multiplyAddBroadcastC4 = multiplyAddBroadcastC4_neon;
  t->multiplyAddBroadcastRows = multiplyAddBroadcastRows_neon;
  t->preluPerChannelC4 = preluPerChannelC4_neon;
  t->packToNC4HW4 = packToNC4HW4_neon;
  t->unpackFromNC4HW4 = unpackFromNC4HW4_neon;
  t->convertNV21ToRGBA = convertNV21ToRGBA_neon;
  t->convertNV21ToRGB = convertNV21ToRGB_neon;
  t->convertNV21ToBGRA = convertNV21ToBGRA_neon;
  t->convertNV21ToBGR = convertNV21ToBGR_neon;
  t->normalizePixelsC4 = normalizePixelsC4_neon;
  t->selectWinogradSourceTransform = selectWinogradSourceTransform_neon;
  t->selectWinogradSourceRowTransform = selectWinogradTileSourceTransform_neon;
  t->chooseWinoDestUnrollTransform = chooseWinoDestUnrollTransform_neon;
  t->gridSampleCoordinates = gridSampleCoordinates_neon;
  t->gridSampleInterpolate = gridSampleInterpolate_neon;
  t->avgPoolC4 = avgPoolC4_neon;
  t->maxPoolC4 = maxPoolC4_neon;
}

}  // namespace hnq
