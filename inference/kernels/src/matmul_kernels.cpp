// Packed matrix-product kernels (12-pixel tiles against 8-column weight
// blocks), the C4 matrix additions of the Strassen recursion and the strided
// C4 copies of the convolution family. Written so the compiler keeps the
// 12 x 8 accumulator block in vector registers: the inner loops run over
// contiguous, fixed-size arrays.
#include <algorithm>
#include <cstring>

#include "hnq_kernels/core_kernel_table.h"
#include "packed_tile_walk.h"

// One clone per vector width (ORVIA_CLONES_AVX2); the arithmetic (separate
// multiply and add, the same order) is identical in every clone.
#include "orvia_common/cpu_level.h"

namespace hnq {

// The tile sizes are repeated as literals in this code: multiplyPackedTile hands 12 to the tile
// walk and packRightMatrix rounds h up to a multiple of 8. A change here has to be made there too.
void getMatMulTileShape(int* eP, int* lP, int* hP) {
  *eP = 12;
  *lP = 1;
  *hP = 8;
}

// Sixteen pixels match the fixed 16-wide accumulators of sparseGroup, which reads whole rows of 16
// from the left tile. The four is the number of output channels a block-4 group computes together.
void getSparseMatMulTileShape(int* eP, int* lP, int* hP) {
  *eP = 16;
  *lP = 1;
  *hP = 4;
}

// Turns C4 pixels into one row per channel, eDest floats long. info holds the group count, eReal,
// eDest and xStride; el holds four numbers per group: pixels e, channels l, then the column and
// row offset in the tile. With eDest 12 and el {5, 6, 3, 2}, the group starts at float 2 * 12 + 3
// = 27, and its pixel 4, channel 5 lands at 27 + 5 * 12 + 4 = 91.
void packLeftMatrix(float* dest, const float** sourceGroup, const int32_t* info, const int32_t* el) {
  const int groups = info[0];
  const size_t eReal = size_t(info[1]);
  const size_t eDest = size_t(info[2]);
  const size_t xStride = size_t(info[3]);
  for (int g = 0; g < groups; ++g) {
    const int32_t* r = el + 4 * g;
    const int e = r[0], l = r[1];
    float* d = dest + size_t(r[3]) * eDest + size_t(r[2]);
    const float* s = sourceGroup[g];
    for (int k4 = 0; k4 < l; k4 += 4) {
      // Channel blocks lie eReal pixels apart in the source, while neighbouring pixels of one
      // block lie xStride pixels apart. Both are multiplied by 4 because a pixel holds four
      // floats.
      const float* block = s + size_t(k4 / 4) * eReal * 4;
      // With l = 6 the second step has k4 = 4 and two lanes, so only rows 4 and 5 are written.
      // Writing all four would overwrite rows that may belong to another group.
      const int lanes = std::min(4, l - k4);
      if (lanes == 4) {
        float* d0 = d + size_t(k4) * eDest;
        float* d1 = d0 + eDest;
        float* d2 = d1 + eDest;
        float* d3 = d2 + eDest;
        for (int i = 0; i < e; ++i) {
          const float* v = block + size_t(i) * xStride * 4;
          d0[i] = v[0];
          d1[i] = v[1];
          d2[i] = v[2];
          d3[i] = v[3];
        }
      } else {
        for (int i = 0; i < e; ++i) {
          const float* v = block + size_t(i) * xStride * 4;
          for (int q = 0; q < lanes; ++q) d[size_t(k4 + q) * eDest + i] = v[q];
        }
      }
    }
  }
}

// Float (j, k) goes to block j / 8, depth k, lane j % 8. With h = 10 and l = 3 there are two
// blocks, and column 9 at depth 2 lands at (1 * 3 + 2) * 8 + 1 = 41.
void packRightMatrix(float* dest, const float* source, size_t h, size_t l, int transpose) {
  const size_t blocks = (h + 7) / 8;
  // tileBlock multiplies all eight lanes, so the unused lanes of a last narrow block must hold
  // defined values. When h is a multiple of 8 the loops below write every float and the clearing
  // is skipped.
  if (h % 8 != 0) std::memset(dest, 0, blocks * 8 * l * sizeof(float));
  // Only the lowest bit counts. When it is set the source holds h rows of l floats, so each source
  // row is spread over one lane with a step of 8; otherwise it holds l rows of h floats.
  if (transpose & 1) {
    for (size_t j = 0; j < h; ++j) {
      float* d = dest + (j / 8) * l * 8 + j % 8;
      const float* s = source + j * l;
      for (size_t k = 0; k < l; ++k) d[k * 8] = s[k];
    }
    return;
  }
  // Row by row: contiguous reads, eight-float runs written per block.
  for (size_t k = 0; k < l; ++k) {
    const float* s = source + k * h;
    for (size_t j = 0; j < h; ++j) dest[((j / 8) * l + k) * 8 + j % 8] = s[j];
  }
}

namespace {

// E pixels (rows of A, aStride floats apart) times one 8-column block of B
// into two C4 output blocks (or one when `pair` is false).
template <int E>
inline void tileBlock(float* __restrict C0, float* __restrict C1, const float* __restrict A,
                      size_t aStride, const float* __restrict B, size_t l, const float* post,
                      const float* bias, bool pair) {
  // The first depth step only multiplies (a lone product of -0 keeps its
  // sign, as a sum starting from +0 would not).
  float acc[E][8];
  for (int i = 0; i < E; ++i)
    for (int j = 0; j < 8; ++j) acc[i][j] = l > 0 ? A[i] * B[j] : 0.0f;
  // Depth step k uses row k of the packed tile, aStride floats long, and row k of the weight
  // block, eight floats long. Step 0 is already in acc, so nothing runs here for l of 0 or 1.
  for (size_t k = 1; k < l; ++k) {
    const float* __restrict a = A + k * aStride;
    const float* __restrict b = B + k * 8;
#pragma GCC unroll 12
    for (int i = 0; i < E; ++i) {
      const float ai = a[i];
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) acc[i][j] += ai * b[j];
    }
  }
  // A null post leaves out the bias as well as the clamp, so a bias passed without post has no
  // effect. Otherwise post[1] scales the bias and post[2] and post[3] are the lower and upper
  // bound.
  if (post != nullptr) {
    float bv[8];
    // Without a second output block only four bias values are read; the other four columns get
    // zero and are never stored.
    const int n = pair ? 8 : 4;
    // A product planned with a clamp but without a bias (MatMul without a
    // bias input) adds nothing.
    for (int j = 0; j < 8; ++j) bv[j] = j < n && bias != nullptr ? bias[j] * post[1] : 0.0f;
    const float lo = post[2], hi = post[3];
    // The sum is the first operand of both std::max and std::min, so a NaN sum passes through
    // unchanged. The upper bound is applied last and would win if the bounds crossed.
    for (int i = 0; i < E; ++i)
      for (int j = 0; j < 8; ++j) acc[i][j] = std::min(std::max(acc[i][j] + bv[j], lo), hi);
  }
  // Pixel i takes four consecutive floats in each output block. Column 5 of pixel 2, for example,
  // goes to C1[2 * 4 + 1] = C1[9].
  for (int i = 0; i < E; ++i)
    for (int j = 0; j < 4; ++j) C0[i * 4 + j] = acc[i][j];
  if (pair)
    for (int i = 0; i < E; ++i)
      for (int j = 0; j < 4; ++j) C1[i * 4 + j] = acc[i][j + 4];
}

// Gives the shared tile walk a type through which it can reach tileBlock with the pixel count as a
// template argument. The AVX2 and NEON kernels supply types of the same shape, so the walk is
// written once.
struct PortableTile {
  template <int E>
  static void block(float* C0, float* C1, const float* A, size_t aStride, const float* B, size_t l,
                    const float* post, const float* bias, bool pair) {
    tileBlock<E>(C0, C1, A, aStride, B, l, post, bias, pair);
  }
};

}  // namespace

ORVIA_CLONES_AVX2
static void multiplyPackedTileClones(float* C, const float* A, const float* B, const size_t* parameter,
                        const float* post, const float* bias) {
  packed_tile::allChannels<PortableTile, 12>(C, A, 12, B, parameter, post, bias);
}

void multiplyPackedTile(float* C, const float* A, const float* B, const size_t* parameter,
                        const float* post, const float* bias) {
  ORVIA_CLONE_AVX2(multiplyPackedTileClones)(C, A, B, parameter, post, bias);
}

// eSize is known only at run time while PortableTile::block needs its pixel count at compile time;
// the packed_tile walk joins the two.
ORVIA_CLONES_AVX2
static void multiplyPackedTilePartialClones(float* C, const float* A, const float* B, size_t eSize,
                               const size_t* parameter, const float* post, const float* bias) {
  packed_tile::partial<PortableTile>(C, A, B, eSize, parameter, post, bias);
}

void multiplyPackedTilePartial(float* C, const float* A, const float* B, size_t eSize,
                               const size_t* parameter, const float* post, const float* bias) {
  ORVIA_CLONE_AVX2(multiplyPackedTilePartialClones)(C, A, B, eSize, parameter, post, bias);
}

// widthC4 counts vectors of four floats, but the three strides count floats. With widthC4 = 3 and
// cStride = 20 each row writes 12 floats and leaves the next 8 untouched. The restrict pointer
// promises the compiler that the output row does not overlap the inputs.
void addMatricesC4(float* C, const float* A, const float* B, size_t widthC4, size_t cStride,
                   size_t aStride, size_t bStride, size_t height) {
  for (size_t y = 0; y < height; ++y) {
    float* __restrict c = C + y * cStride;
    const float* a = A + y * aStride;
    const float* b = B + y * bStride;
    for (size_t i = 0; i < widthC4 * 4; ++i) c[i] = a[i] + b[i];
  }
}

// Computes A minus B, so the operands cannot be swapped. Strides and width are measured as in
// addMatricesC4.
void subtractMatricesC4(float* C, const float* A, const float* B, size_t widthC4, size_t cStride,
                        size_t aStride, size_t bStride, size_t height) {
  for (size_t y = 0; y < height; ++y) {
    float* __restrict c = C + y * cStride;
    const float* a = A + y * aStride;
    const float* b = B + y * bStride;
    for (size_t i = 0; i < widthC4 * 4; ++i) c[i] = a[i] - b[i];
  }
}

void multiplyMatricesElementwiseC4(float* C, const float* A, const float* B, size_t widthC4,
                                   size_t cStride, size_t aStride, size_t bStride, size_t height) {
  for (size_t y = 0; y < height; ++y) {
    float* __restrict c = C + y * cStride;
    const float* a = A + y * aStride;
    const float* b = B + y * bStride;
    for (size_t i = 0; i < widthC4 * 4; ++i) c[i] = a[i] * b[i];
  }
}

// std::max returns its first argument unless the second is greater. A NaN in A is therefore kept,
// a NaN in B is dropped, and zeros of either sign give A's zero, so swapping A and B can change
// the result.
void maxMatricesC4(float* C, const float* A, const float* B, size_t widthC4, size_t cStride,
                   size_t aStride, size_t bStride, size_t height) {
  for (size_t y = 0; y < height; ++y) {
    float* __restrict c = C + y * cStride;
    const float* a = A + y * aStride;
    const float* b = B + y * bStride;
    for (size_t i = 0; i < widthC4 * 4; ++i) c[i] = std::max(a[i], b[i]);
  }
}

namespace {
// fmax and fmin as comparisons (a NaN operand gives the other one), which
// the NEON twins repeat lane for lane.
inline float maxIgnoringNaN(float a, float b) { return (a >= b || b != b) ? a : b; }
// A NaN in a fails both tests and gives b; a NaN in b passes the second test and gives a. Equal
// values, including zeros of opposite sign, give a.
inline float minIgnoringNaN(float a, float b) { return (a <= b || b != b) ? a : b; }
}  // namespace

// Each block is two C4 vectors, eight floats, folded lane by lane into the accumulator. The
// accumulator is input as well as output: the caller seeds it, and zero blocks leave it unchanged.
// If lane 1 holds 2 and the block brings 5 and NaN for it, the lane ends at 5.
void maxFloatC4Blocks(const float* src, float* accumulator, size_t blocks) {
  for (size_t k = 0; k < blocks; ++k, src += 8)
    for (int i = 0; i < 4; ++i)
      accumulator[i] = maxIgnoringNaN(maxIgnoringNaN(accumulator[i], src[i]), src[i + 4]);
}

// Works as maxFloatC4Blocks does, so a seed smaller than all the data survives as the result.
void minFloatC4Blocks(const float* src, float* accumulator, size_t blocks) {
  for (size_t k = 0; k < blocks; ++k, src += 8)
    for (int i = 0; i < 4; ++i)
      accumulator[i] = minIgnoringNaN(minIgnoringNaN(accumulator[i], src[i]), src[i + 4]);
}

namespace {
// Four lanes, each with its own maximum and index (the earliest wins within
// a lane), then lanes 0/2 and 1/3 paired, then the two survivors: a later
// lane wins only when strictly greater.
template <typename T>
void argMaxC4(const T* src, T* maxValue, int32_t* maxIndex, size_t count) {
  // count is a number of C4 vectors and must be at least 1, because the first vector is read
  // before the loop tests it.
  T value[4];
  int32_t index[4];
  for (int i = 0; i < 4; ++i) {
    value[i] = src[i];
    index[i] = i;
  }
  // Strict comparison keeps the earlier index on a tie within a lane and never takes a later NaN.
  // A NaN in the first vector stays in its lane, since nothing compares greater than it.
  for (size_t k = 1; k < count; ++k)
    for (int i = 0; i < 4; ++i)
      if (src[4 * k + i] > value[i]) {
        value[i] = src[4 * k + i];
        index[i] = int32_t(4 * k) + i;
      }
  // Ties between lanes go to the lower lane, not the lower index. For {0, 5, 0, 0, 5, 0, 0, 0}
  // lane 0 holds 5 at index 4 and lane 1 holds 5 at index 1, and the result is index 4.
  for (int i = 0; i < 2; ++i)
    if (value[i + 2] > value[i]) {
      value[i] = value[i + 2];
      index[i] = index[i + 2];
    }
  if (value[1] > value[0]) {
    value[0] = value[1];
    index[0] = index[1];
  }
  *maxValue = value[0];
  *maxIndex = index[0];
}
}  // namespace

void argMaxFloat(const float* src, float* maxValue, int32_t* maxIndex, size_t count) {
  argMaxC4(src, maxValue, maxIndex, count);
}

void argMaxInt32(const int32_t* src, int32_t* maxValue, int32_t* maxIndex, size_t count) {
  argMaxC4(src, maxValue, maxIndex, count);
}

// Updates three quadrants in place from c11 and x. With c11 = 1, c12 = 2, c21 = 3, c22 = 4 and x =
// 5, t is 7, c21 becomes 10, c22 becomes 14 and c12 becomes 7 + 4 + 1 = 12. The quadrants share
// cStride, while the rows of x are packed without gaps.
void combineStrassenProducts(const float* c11, float* c12, float* c21, float* c22, const float* x,
                             size_t cStride, size_t widthC4, size_t height) {
  for (size_t y = 0; y < height; ++y) {
    const size_t o = y * cStride;
    const float* xr = x + y * widthC4 * 4;
    for (size_t i = 0; i < widthC4 * 4; ++i) {
      const float t = c12[o + i] + xr[i];
      // The new c12 needs c22 as it was before this step, so it is saved ahead of the store.
      const float old22 = c22[o + i];
      const float n21 = c21[o + i] + t;
      c21[o + i] = n21;
      c22[o + i] = old22 + n21;
      c12[o + i] = t + old22 + c11[o + i];
    }
  }
}

// Moves count vectors of four floats; both strides are in floats, so a stride of 4 means
// neighbouring vectors.
void copyStridedC4(const float* src, float* dst, size_t srcStride, size_t dstStride, size_t count) {
  for (size_t i = 0; i < count; ++i)
    for (int j = 0; j < 4; ++j) dst[i * dstStride + j] = src[i * srcStride + j];
}

// Adds to what dst already holds, so the caller has to fill it beforehand.
void accumulateStridedC4(const float* src, float* dst, size_t srcStride, size_t dstStride,
                         size_t count) {
  for (size_t i = 0; i < count; ++i)
    for (int j = 0; j < 4; ++j) dst[i * dstStride + j] += src[i * srcStride + j];
}

// One factor vector scales the whole width x height patch, lane by lane. Source pixels are
// adjacent within a row, while the destination has its own column and row steps, which lets the
// patch land on a dilated window.
void multiplyAddBroadcastC4(const float* factor, float* dst, const float* src, size_t width,
                            size_t height, size_t srcRowStep, size_t dstColumnStep,
                            size_t dstRowStep) {
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x)
      for (int j = 0; j < 4; ++j)
        dst[y * dstRowStep + x * dstColumnStep + j] += src[y * srcRowStep + 4 * x + j] * factor[j];
}

// Windows overlap when dstStep is smaller than their width: with fw = 3 and both steps 4, pixel 0
// adds to floats 0 to 11 and pixel 1 to floats 4 to 15. The results accumulate, so dst must be
// initialised first.
void multiplyAddBroadcastRows(float* dst, const float* src, const float* weight, size_t width,
                              size_t dstStep, size_t fw, size_t fh, size_t dilateXStep,
                              size_t dilateYStep) {
  // Input pixel x scatters src[x] times the fw x fh taps into the window
  // starting at dst + x * dstStep.
  for (size_t x = 0; x < width; ++x)
    multiplyAddBroadcastC4(src + 4 * x, dst + x * dstStep, weight, fw, fh, 4 * fw, dilateXStep,
                           dilateYStep);
}

// Sums in a local array and writes dst once at the end, replacing its contents. An empty window
// gives zeros, and neither bias nor clamp is applied here.
void depthwiseOutputPixel(float* dst, const float* src, const float* weight, size_t fw, size_t fh,
                          size_t weightYStep, size_t dilateXStep, size_t dilateYStep) {
  float acc[4] = {0, 0, 0, 0};
  for (size_t y = 0; y < fh; ++y)
    for (size_t x = 0; x < fw; ++x) {
      const float* s = src + y * dilateYStep + x * dilateXStep;
      const float* w = weight + y * weightYStep + 4 * x;
      for (int j = 0; j < 4; ++j) acc[j] += s[j] * w[j];
    }
  for (int j = 0; j < 4; ++j) dst[j] = acc[j];
}

ORVIA_CLONES_AVX2
static void depthwiseOutputRowClones(float* dst, const float* src, const float* weight, size_t width,
                        size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                        size_t dilateYStep, size_t height, size_t srcHStep, size_t dstHStep) {
  // Eight outputs at a time: the accumulators stay in registers and every
  // weight vector is loaded once per eight outputs.
  for (size_t row = 0; row < height; ++row) {
    float* d = dst + row * dstHStep;
    const float* s = src + row * srcHStep;
    size_t x = 0;
    // Only at a source step of 4 are the inputs of neighbouring outputs adjacent in memory. This
    // loop leaves fewer than eight outputs, so the next one finds nothing to do; a width of 19 is
    // handled as 8, 8 and then three single pixels.
    if (srcWStep == 4) {
      // Stride 1: eight consecutive outputs read 32 consecutive floats per
      // tap, one flat vector loop against the tap's weights repeated.
      for (; x + 8 <= width; x += 8) {
        float acc[32] = {};
        for (size_t fy = 0; fy < fh; ++fy)
          for (size_t fx = 0; fx < fw; ++fx) {
            const float* w = weight + (fy * fw + fx) * 4;
            float wr[32];
            // k & 3 repeats the tap's four channel weights eight times, so float k always meets
            // the weight of its own channel.
            for (int k = 0; k < 32; ++k) wr[k] = w[k & 3];
            const float* __restrict sp = s + x * 4 + fy * dilateYStep + fx * dilateXStep;
            for (int k = 0; k < 32; ++k) acc[k] += sp[k] * wr[k];
          }
        for (int k = 0; k < 32; ++k) d[x * 4 + k] = acc[k];
      }
    }
    for (; x + 8 <= width; x += 8) {
      float acc[8][4] = {};
      // The taps are visited in the same row-then-column order as in depthwiseOutputPixel, so an
      // output's sum does not depend on whether it falls in a group of eight or in the tail.
      for (size_t fy = 0; fy < fh; ++fy)
        for (size_t fx = 0; fx < fw; ++fx) {
          const float* w = weight + (fy * fw + fx) * 4;
          const float* sp = s + x * srcWStep + fy * dilateYStep + fx * dilateXStep;
#pragma GCC unroll 8
          for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 4; ++j) acc[i][j] += sp[i * srcWStep + j] * w[j];
        }
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) d[(x + i) * 4 + j] = acc[i][j];
    }
    for (; x < width; ++x)
      depthwiseOutputPixel(d + x * 4, s + x * srcWStep, weight, fw, fh, fw * 4, dilateXStep,
                           dilateYStep);
  }
}

void depthwiseOutputRow(float* dst, const float* src, const float* weight, size_t width,
                        size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                        size_t dilateYStep, size_t height, size_t srcHStep, size_t dstHStep) {
  ORVIA_CLONE_AVX2(depthwiseOutputRowClones)(dst, src, weight, width, srcWStep, fw, fh, dilateXStep,
                                             dilateYStep, height, srcHStep, dstHStep);
}

}  // namespace hnq

namespace hnq {

namespace {
// One group of n pixels (n <= 16) of a packed 16-wide left tile against the
// stored weights of every output channel (block 1) or block of four
// (block 4), walking the tile with the index deltas.
template <int B>
void sparseGroup(float* C, const float* A, const float* values, int n, size_t h, size_t cStride,
                 const float* post, const float* bias, const int32_t* nnz, const int32_t* deltas) {
  // The first delta places the pointer on the first stored weight's row of the tile; each later
  // one is applied after a weight has been used. The array therefore holds one entry more than
  // there are index steps. Rows are 16 floats, so weights at depths 0 and 3 followed by a channel
  // starting at depth 1 give 0, 48, -32.
  const float* a = A + deltas[0];
  ++deltas;
  size_t c = 0;
  if (B == 4) {
    for (; c + 4 <= h; c += 4) {
      float acc[4][16];
      // The bias is added as it is, without the post[1] factor tileBlock applies. All 16 lanes are
      // computed even when n is smaller, so the tile must have full rows.
      for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 16; ++i) acc[k][i] = bias != nullptr ? bias[c + k] : 0.0f;
      const int count = *nnz++;
      for (int e = 0; e < count; ++e) {
        for (int k = 0; k < 4; ++k)
          for (int i = 0; i < 16; ++i) acc[k][i] += a[i] * values[k];
        values += 4;
        // The step after a group's last weight leads to the first weight of the next group, which
        // is why the pointer is never reset between channels.
        a += *deltas++;
      }
      float* dst = C + (c / 4) * cStride;
      // Only n pixels are stored. The lower bound is applied last here, the reverse of tileBlock,
      // and post is read without a null test.
      for (int i = 0; i < n; ++i)
        for (int k = 0; k < 4; ++k) dst[i * 4 + k] = std::max(std::min(acc[k][i], post[3]), post[2]);
    }
  }
  // Runs for every channel with block 1, and for the last h % 4 channels with block 4. Those
  // channels have one weight per index step: h = 10 gives two groups of four, then channels 8 and
  // 9 singly.
  for (; c < h; ++c) {
    float acc[16];
    for (int i = 0; i < 16; ++i) acc[i] = bias != nullptr ? bias[c] : 0.0f;
    const int count = *nnz++;
    for (int e = 0; e < count; ++e) {
      const float w = *values++;
      for (int i = 0; i < 16; ++i) acc[i] += a[i] * w;
      a += *deltas++;
    }
    // Channel 9 belongs to output block 2, lane 1, so it starts at 2 * cStride + 1 and takes every
    // fourth float.
    float* dst = C + (c / 4) * cStride + c % 4;
    for (int i = 0; i < n; ++i) dst[i * 4] = std::max(std::min(acc[i], post[3]), post[2]);
  }
}

struct PortableSparseGroup {
  template <int B>
  static void run(float* C, const float* A, const float* values, int n, size_t h, size_t cStride, const float* post,
                  const float* bias, const int32_t* nnz, const int32_t* deltas) {
    sparseGroup<B>(C, A, values, n, h, cStride, post, bias, nnz, deltas);
  }
};
}  // namespace

ORVIA_CLONES_AVX2
static void sparseMatMulBlock1Clones(float* C, const float* A, const float* values, size_t eSize,
                        const size_t* parameter, const float* post, const float* bias,
                        const int32_t* nnz, const int32_t* deltas) {
  packed_tile::sparse<PortableSparseGroup, 1>(C, A, values, eSize, parameter, post, bias, nnz, deltas);
}

void sparseMatMulBlock1(float* C, const float* A, const float* values, size_t eSize,
                        const size_t* parameter, const float* post, const float* bias,
                        const int32_t* nnz, const int32_t* deltas) {
  ORVIA_CLONE_AVX2(sparseMatMulBlock1Clones)(C, A, values, eSize, parameter, post, bias, nnz, deltas);
}

ORVIA_CLONES_AVX2
static void sparseMatMulBlock4Clones(float* C, const float* A, const float* values, size_t eSize,
                        const size_t* parameter, const float* post, const float* bias,
                        const int32_t* nnz, const int32_t* deltas) {
  packed_tile::sparse<PortableSparseGroup, 4>(C, A, values, eSize, parameter, post, bias, nnz, deltas);
}

void sparseMatMulBlock4(float* C, const float* A, const float* values, size_t eSize,
                        const size_t* parameter, const float* post, const float* bias,
                        const int32_t* nnz, const int32_t* deltas) {
  ORVIA_CLONE_AVX2(sparseMatMulBlock4Clones)(C, A, values, eSize, parameter, post, bias, nnz, deltas);
}

// The block size is rewritten in place, and the weights must be laid out for the value that comes
// back. Multiples of four such as 8 become 4, others such as 6 become 1, and 0 also counts as a
// multiple.
SparseMatMulKernel selectSparseMatMul(int* blockSize) {
  if (*blockSize != 4) *blockSize = *blockSize % 4 != 0 ? 1 : 4;
  return *blockSize == 4 ? sparseMatMulBlock4 : sparseMatMulBlock1;
}

}  // namespace hnq
