// The Advanced SIMD kernels against their portable twins, word by word, on
// random cases: every pack size and channel count (odd and even C4 block
// counts, partial 8-column blocks), tails that are not a multiple of the
// vector width, strides with gaps, and values from signed zeros and
// subnormals to magnitudes whose sums overflow. Outputs start poisoned and
// sit between guard zones; the twins must give the same bits (they do the
// same float operations in the same order). Natively on aarch64 (and under
// qemu), through SIMDe elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "hnq_kernels/core_kernel_table.h"
#include "hnq_kernels/core_kernels_neon.h"
#include "hnq_kernels/core_kernels_x86.h"
#include "hnq_kernels/image_kernels.h"
#include "hnq_kernels/pool_kernels.h"
#include "kernel_check/kernel_check.h"

namespace hnq {
namespace {

using kcheck::Buffer;
using kcheck::Checker;
using kcheck::Rng;

// Loop count for the random tests. Some divide it by 2 or 4 (150 or 75 rounds) because one round
// there runs several kernels or forms. A quotient of 0 would leave a Checker without cases, which
// expectClean rejects.
constexpr int kCases = 300;

// Mostly ordinary values, with signed zeros, subnormals, large magnitudes
// and (rarely) infinities.
float extremeValue(Rng& rng) {
  // The range includes both ends, so there are 20 equally likely draws: 0 to 4 give the special
  // values and the other 15 an ordinary one. Infinity needs draw 4 and then the 10 percent branch,
  // about one value in 200.
  switch (rng.range(0, 19)) {
    case 0: return 0.0f;
    case 1: return -0.0f;
    // The smallest normal float is about 1.18e-38, so even the largest value here, 100 times 1e-40
    // = 1e-38, stays subnormal. A form that flushed subnormals to zero would differ in its bits.
    case 2: return (rng.chance(50) ? 1 : -1) * 1e-40f * float(rng.range(1, 100));
    // Magnitudes run from 1e18 to 1e21. A product of two of them can reach 1e42, past the float
    // maximum of about 3.4e38, so kernels that multiply also meet infinities that arise inside the
    // sum.
    case 3: return (rng.chance(50) ? 1 : -1) * 1e18f * float(rng.range(1, 1000));
    case 4:
      return rng.chance(90) ? float(rng.range(-3, 3))
                            : (rng.chance(50) ? 1 : -1) * std::numeric_limits<float>::infinity();
    // Steps of 1/1024 between about -9.77 and 9.77. The inputs are exact floats, but sums of their
    // products soon need more than 24 bits, so the order of additions shows in the last bits.
    default: return float(int(rng.u32() % 20001) - 10000) / 1024.0f;
  }
}

// Makes a source buffer of count extreme values. The second constructor argument varies between 0
// and 12 bytes in whole floats, so buffers made for one case need not be set up alike.
template <class T = float>
Buffer<T> filled(Rng& rng, size_t count) {
  Buffer<T> b(count, sizeof(float) * size_t(rng.range(0, 3)));
  b.fill([&] { return T(extremeValue(rng)); });
  return b;
}

// {1, bias multiplier, lower, upper}: no clamp, ReLU, ReLU6 or random bounds.
std::vector<float> randomPost(Rng& rng) {
  // The open bounds are the largest finite floats rather than infinities. A min/max clamp with
  // them leaves finite sums alone but still cuts an infinite sum to the largest finite value, so
  // both forms have to apply the clamp even here.
  const float big = std::numeric_limits<float>::max();
  switch (rng.range(0, 3)) {
    case 0: return {1.0f, 1.0f, -big, big};
    case 1: return {1.0f, 1.0f, 0.0f, big};
    case 2: return {1.0f, 1.0f, 0.0f, 6.0f};
    default: {
      // The lower bound lies between -12.5 and 2.5 and the upper is 0 to 15 above it, so lower <=
      // upper holds in each draw. Equal bounds do occur and force the outputs to one value. The
      // bias multiplier runs from -2 to 2 in quarters, zero and negatives included.
      const float lo = float(rng.range(-50, 10)) / 4.0f;
      return {1.0f, float(rng.range(-8, 8)) / 4.0f, lo, lo + float(rng.range(0, 60)) / 4.0f};
    }
  }
}

// Builds the label that goes with a compared case, for example "h=13 l=4 ". Each field ends in a
// space, so callers can append a suffix such as "c12" or "in place" directly.
std::string describe(std::initializer_list<std::pair<const char*, long>> fields) {
  std::ostringstream o;
  for (const auto& f : fields) o << f.first << "=" << f.second << " ";
  return o.str();
}

// The second check guards against a test that passes because it compared nothing, for example
// after a change to a loop bound or a skipped branch.
void expectClean(const Checker& c) {
  EXPECT_TRUE(c.ok()) << c.report();
  EXPECT_GT(c.cases(), 0);
}

// Each case packs one to three groups into one tile buffer. The groups have their own extents and
// offsets, so they may leave holes or overlap. Holes keep their starting contents in both outputs,
// and overlaps make the order in which groups are written part of what is compared.
TEST(NeonKernels, PackLeftMatrix) {
  Rng rng(kcheck::seed_from_env(0x3101));
  Checker checker("packLeftMatrix");
  for (int n = 0; n < kCases; ++n) {
    const int eDest = rng.chance(50) ? 12 : 16;
    const int groups = rng.range(1, 3);
    const int xStride = rng.range(1, 3);
    // Four integers per group, in the order e, l, eOffset, lOffset. The second loop reads a
    // group's l back as el[4 * g + 1], so the insertion order and that index have to change
    // together.
    std::vector<int32_t> el;
    std::vector<Buffer<float>> sources;
    std::vector<const float*> pointers;
    // The first loop gathers the largest e, which fixes the source row length, and the furthest
    // row reached, which fixes the output size. Both are needed before a buffer can be allocated,
    // hence two loops over the groups.
    int eMax = 0, rows = 0;
    for (int g = 0; g < groups; ++g) {
      // Whole tiles (the transposing path) or part of one (element path).
      const int e = rng.chance(50) ? eDest : rng.range(1, eDest);
      const int l = rng.range(1, 19);
      // Offset plus extent never passes eDest, so a group stays inside the tile width. With eDest
      // = 12 and e = 9 the offset is 0 to 3; a full-width group gets offset 0.
      const int eOffset = rng.range(0, eDest - e);
      const int lOffset = rng.range(0, 5);
      el.insert(el.end(), {e, l, eOffset, lOffset});
      eMax = std::max(eMax, e);
      rows = std::max(rows, lOffset + l);
    }
    // The row length has to cover eMax points taken xStride apart, plus up to three unused ones.
    // With eMax = 12 and xStride = 2 it is 24 to 27. All groups of a case share it.
    const int eReal = eMax * xStride + rng.range(0, 3);
    for (int g = 0; g < groups; ++g) {
      const int l = el[size_t(4 * g + 1)];
      // Depth is rounded up to whole C4 blocks: l = 19 needs 5 blocks of eReal points with 4
      // floats each.
      sources.push_back(filled(rng, size_t((l + 3) / 4) * size_t(eReal) * 4));
    }
    // The pointers are taken in a separate pass, after sources has stopped growing. A push_back
    // that reallocates moves the Buffer objects, so a pointer taken earlier would rest on how
    // Buffer moves its storage.
    for (auto& s : sources) pointers.push_back(s.data());
    const int32_t info[4] = {groups, eReal, eDest, xStride};
    Buffer<float> ref(size_t(rows * eDest)), opt(size_t(rows * eDest));
    packLeftMatrix(ref.data(), pointers.data(), info, el.data());
    packLeftMatrix_neon(opt.data(), pointers.data(), info, el.data());
    checker.compare(ref, opt, describe({{"eDest", eDest}, {"groups", groups}, {"xStride", xStride}}));
  }
  expectClean(checker);
}

TEST(NeonKernels, PackRightMatrixBothLayouts) {
  Rng rng(kcheck::seed_from_env(0x3104));
  Checker checker("packRightMatrix");
  for (int n = 0; n < kCases; ++n) {
    // Whole and partial 8 x 8 blocks on both sides, short and long depths.
    const size_t h = size_t(rng.range(1, 35)), l = size_t(rng.range(1, 35));
    const int transpose = rng.range(0, 1);
    Buffer<float> src(h * l);
    // Packing moves values without arithmetic, so plain integers do. With 2001 possible values,
    // two elements put in each other's place will almost surely differ and show.
    src.fill([&] { return float(int(rng.u32() % 2001) - 1000); });
    // The h side is rounded up to a multiple of 8 and l is kept as it is: h = 35, l = 10 gives 40
    // * 10 floats. The padding rows lie inside the compared range, so both forms have to treat
    // them alike.
    const size_t size = (h + 7) / 8 * 8 * l;
    Buffer<float> ref(size), opt(size);
    packRightMatrix(ref.data(), src.data(), h, l, transpose);
    packRightMatrix_neon(opt.data(), src.data(), h, l, transpose);
    checker.compare(ref, opt, describe({{"h", long(h)}, {"l", long(l)}, {"transpose", transpose}}));
  }
  expectClean(checker);
}

// One packed tile product: h output channels, depth l, a B with optional
// extra stride per block, C blocks with a gap between them.
struct TileCase {
  // The strides and bExtra are counted in floats; checkTile multiplies them by 4 when it fills the
  // byte-based parameter array. cStride leads from one block of 4 output channels to the next,
  // bExtra is added after a block of 8.
  size_t h, l, bExtra, cStride, aStride, eSize;
  bool post, bias;
};

TileCase randomTile(Rng& rng, bool partial) {
  // Draws sizes that keep the tile contract: the A stride is at least the pixel count, the C
  // stride at least 4 floats per pixel, and bExtra is a multiple of 8 floats.
  TileCase c;
  c.h = size_t(rng.range(1, 37));
  c.l = size_t(rng.range(1, 40));
  c.bExtra = rng.chance(30) ? size_t(8 * rng.range(1, 3)) : 0;
  // A partial tile has 1 to 11 pixels, since 12 is the whole tile. Its A stride may exceed the
  // pixel count, so a form that assumed tightly packed pixels would read the wrong column.
  c.eSize = partial ? size_t(rng.range(1, 11)) : 12;
  c.aStride = partial ? c.eSize + size_t(rng.range(0, 13)) : 12;
  c.cStride = 4 * c.eSize + size_t(4 * rng.range(0, 3));
  c.post = rng.chance(70);
  // A bias is used only together with post, because its multiplier is the second value of post.
  // Dropping the c.post condition would produce a bias with no multiplier to scale it.
  c.bias = c.post && rng.chance(80);
  return c;
}

// The form under check: the NEON twin unless another is named.
struct TileForm {
  // The defaults let most callers omit the form. The AVX2 test replaces both pointers, so the same
  // cases and the same portable reference serve for it too.
  PackedTileKernel whole = multiplyPackedTile_neon;
  PackedTilePartialKernel partial = multiplyPackedTilePartial_neon;
};

// Runs one case through the portable kernel and the chosen form with the same inputs and compares
// the outputs. The inputs are drawn here rather than in randomTile, so the case fixes only sizes
// and flags.
void checkTile(Checker& checker, Rng& rng, const TileCase& c, bool partial, const TileForm& form = {}) {
  // Output counts channels in fours and B in eights: h = 13 gives 4 output blocks and 2 B blocks,
  // h = 37 gives 10 and 5. An odd number of output blocks means that the last B block feeds a
  // single output block.
  const size_t hC4 = (c.h + 3) / 4, blocks = (c.h + 7) / 8;
  Buffer<float> A = filled(rng, c.l * c.aStride);
  Buffer<float> B = filled(rng, blocks * (c.l * 8 + c.bExtra));
  // The bias is rounded up to whole groups of 4, so loading a full vector for the last block stays
  // inside the buffer when h is not a multiple of 4.
  Buffer<float> bias = filled(rng, hC4 * 4);
  const std::vector<float> post = randomPost(rng);
  // Slots 0, 3 and 5 are in bytes, hence the factors of 4; slots 1 and 2 are plain counts. Passing
  // a stride in floats here would make both kernels step a quarter of the intended distance.
  const size_t parameter[6] = {c.aStride * 4, c.l, c.h, c.cStride * 4, 0, c.bExtra * 4};
  // There is no gap after the last block, so the buffer ends right where the last pixel does. With
  // h = 5, 12 pixels and a stride of 52 floats the size is 1 * 52 + 48 = 100. A kernel that wrote
  // the gap after the last block would run past the end.
  const size_t cSize = (hC4 - 1) * c.cStride + 4 * c.eSize;
  Buffer<float> ref(cSize), opt(cSize);
  // A null pointer tells the kernels to leave the step out: without post there is no clamp,
  // without bias nothing is added.
  const float* p = c.post ? post.data() : nullptr;
  const float* b = c.bias ? bias.data() : nullptr;
  if (partial) {
    multiplyPackedTilePartial(ref.data(), A.data(), B.data(), c.eSize, parameter, p, b);
    form.partial(opt.data(), A.data(), B.data(), c.eSize, parameter, p, b);
  } else {
    multiplyPackedTile(ref.data(), A.data(), B.data(), parameter, p, b);
    form.whole(opt.data(), A.data(), B.data(), parameter, p, b);
  }
  checker.compare(ref, opt,
                  describe({{"h", long(c.h)}, {"l", long(c.l)}, {"e", long(c.eSize)},
                            {"bExtra", long(c.bExtra)}, {"post", c.post}, {"bias", c.bias}}));
}

TEST(NeonKernels, MultiplyPackedTile) {
  Rng rng(kcheck::seed_from_env(0x3105));
  Checker checker("multiplyPackedTile");
  for (int n = 0; n < kCases; ++n) checkTile(checker, rng, randomTile(rng, false), false);
  expectClean(checker);
}

TEST(NeonKernels, MultiplyPackedTilePartial) {
  Rng rng(kcheck::seed_from_env(0x3106));
  Checker checker("multiplyPackedTilePartial");
  for (int n = 0; n < kCases; ++n) checkTile(checker, rng, randomTile(rng, true), true);
  expectClean(checker);
}

#if defined(__x86_64__)
// The AVX2 form: the same bits as the portable kernel (separate products and
// sums, no fused multiply-adds), whole and partial tiles, with the NEON
// twin's cases.
TEST(NeonKernels, MultiplyPackedTileAvx2) {
  // The check has to come before the first call: an AVX2 instruction on a processor without it
  // raises an illegal-instruction fault and ends the whole test program, not just this test.
  if (!cpuHasAvx2()) GTEST_SKIP() << "this processor has no AVX2: that form is not checked here";
  Rng rng(kcheck::seed_from_env(0x3121));
  const TileForm avx2{multiplyPackedTile_avx2, multiplyPackedTilePartial_avx2};
  // Two checkers, because whole and partial tiles alternate on one random stream. expectClean is
  // then applied to each, so neither form can pass for lack of cases.
  Checker whole("multiplyPackedTile_avx2"), partial("multiplyPackedTilePartial_avx2");
  for (int n = 0; n < kCases; ++n) {
    checkTile(whole, rng, randomTile(rng, false), false, avx2);
    checkTile(partial, rng, randomTile(rng, true), true, avx2);
  }
  expectClean(whole);
  expectClean(partial);
}

// Against sums in double on small integers (every product and partial sum
// exact in float), so that a fault shared with the portable kernel shows:
// a whole tile and five pixels, 20 channels (an odd last block), a halved
// bias and ReLU6.
TEST(NeonKernels, MultiplyPackedTileAvx2MatchesDoubleSums) {
  if (!cpuHasAvx2()) GTEST_SKIP() << "this processor has no AVX2: that form is not checked here";
  // 20 channels fill two B blocks and half of a third; B starts as zeros, so the four unused lanes
  // of the last block are defined. The output has 5 blocks of 4 channels.
  const size_t l = 9, h = 20, hC4 = 5, blocks = 3, e = 12;
  std::vector<float> A(l * e), B(blocks * l * 8, 0.0f), bias(hC4 * 4);
  // A holds quarters up to 1.25 in size and B eighths up to 0.5, so products are multiples of 1/32
  // no larger than 0.625. Nine of them plus a bias term that is a multiple of 1/4 fit easily in 24
  // bits, which is what permits exact equality below.
  for (size_t i = 0; i < A.size(); ++i) A[i] = float(int(i * 7 % 11) - 5) / 4.0f;
  for (size_t c = 0; c < h; ++c)
    for (size_t k = 0; k < l; ++k) B[(c / 8) * l * 8 + k * 8 + c % 8] = float(int((c * 5 + k * 3) % 9) - 4) / 8.0f;
  for (size_t c = 0; c < bias.size(); ++c) bias[c] = float(int(c % 5) - 2) / 2.0f;
  const float post[4] = {1.0f, 0.5f, 0.0f, 6.0f};
  // The A stride stays at 12 floats (48 bytes) in the partial run as well, although only 5 pixels
  // are used, so both runs can share one A and one index formula.
  const size_t parameter[6] = {e * 4, l, h, e * 4 * 4, 0, 0};
  for (const bool partial : {false, true}) {
    // -99 lies outside the clamp range of 0 to 6, so an element the kernel failed to write cannot
    // match the expected value by accident.
    std::vector<float> C(hC4 * e * 4, -99.0f);
    if (partial)
      multiplyPackedTilePartial_avx2(C.data(), A.data(), B.data(), 5, parameter, post, bias.data());
    else
      multiplyPackedTile_avx2(C.data(), A.data(), B.data(), parameter, post, bias.data());
    const size_t pixels = partial ? 5 : e;
    for (size_t c = 0; c < h; ++c)
      for (size_t i = 0; i < pixels; ++i) {
        // The bias is scaled before the products are added, as post[1] = 0.5 asks. For channel 6,
        // bias is (6 % 5 - 2) / 2 = -0.5, so the sum starts at -0.25.
        double sum = 0.5 * bias[c];
        // B is indexed by block of 8, then depth, then lane. Channel 13 is block 1, lane 5, so its
        // weight at depth k is B[72 + 8k + 5].
        for (size_t k = 0; k < l; ++k) sum += double(A[k * e + i]) * B[(c / 8) * l * 8 + k * 8 + c % 8];
        // The output is indexed by block of 4, then pixel, then lane: channel 13 at pixel 2 is at
        // 3 * 48 + 2 * 4 + 1 = 153. The clamp is applied in double, after the full sum, before the
        // conversion to float.
        EXPECT_EQ(C[(c / 4) * e * 4 + i * 4 + c % 4], float(std::min(std::max(sum, 0.0), 6.0)))
            << "channel " << c << ", pixel " << i << (partial ? ", partial" : "");
      }
  }
}

// The processor's record of which register states are in use (XGETBV with
// ECX = 1): bit 2 the upper halves of ymm0-15. Read without touching a
// vector register.
bool ymmUpperHalvesInUse() {
  uint32_t lo, hi;
  // The volatile matters: the inputs are the same at each call, so without it the compiler could
  // reuse an earlier reading. The result arrives split over eax and edx, and the bit wanted is in
  // the low half.
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
  return (lo & 0x4u) != 0;
}

// The AVX2 form returns with the upper halves clean (baseline SSE code run
// after it in their presence runs slower), for every pixel count.
TEST(NeonKernels, MultiplyPackedTileAvx2LeavesUpperHalvesClean) {
  if (!cpuHasAvx2()) GTEST_SKIP() << "this processor has no AVX2: that form is not checked here";
  uint32_t a, b, c, d;
  // CPUID leaf 0xD, subleaf 1, bit 2 of eax reports whether XGETBV accepts ECX = 1. Where it does
  // not, that instruction faults, so this test has to come before the first call to
  // ymmUpperHalvesInUse.
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0xd), "c"(1));
  if ((a & 4u) == 0) GTEST_SKIP() << "this processor does not report its register states in use";
  // Small sizes that still cover an incomplete last block: 13 channels need 2 B blocks and 4
  // output blocks, at a depth of 3. The values do not matter here; the results are not looked at.
  std::vector<float> A(12 * 3, 0.5f), B(2 * 3 * 8, 0.25f), C(4 * 12 * 4);
  const size_t parameter[6] = {12 * 4, 3, 13, 12 * 4 * 4, 0, 0};
  multiplyPackedTile_avx2(C.data(), A.data(), B.data(), parameter, nullptr, nullptr);
  // The state is read directly after the kernel returns. Other work placed between the two could
  // itself use or clear the ymm registers and change the answer.
  EXPECT_FALSE(ymmUpperHalvesInUse()) << "whole tile";
  // The partial kernel may take a different path for different pixel counts, and each path has to
  // clear the upper halves before it returns, so the counts 1 to 11 are tried one by one.
  for (size_t count = 1; count <= 11; ++count) {
    multiplyPackedTilePartial_avx2(C.data(), A.data(), B.data(), count, parameter, nullptr, nullptr);
    EXPECT_FALSE(ymmUpperHalvesInUse()) << count << " pixels";
  }
}
#endif

TEST(NeonKernels, SparseMatMulBothBlockSizes) {
  Rng rng(kcheck::seed_from_env(0x3113));
  for (int bs : {1, 4}) {
    Checker checker(bs == 1 ? "sparseMatMulBlock1" : "sparseMatMulBlock4");
    // The selector takes the block size by pointer and may change it. The ASSERT stops the test if
    // it does, since the weights are packed for bs and a kernel expecting another block size would
    // misread them.
    int chosen = bs;
    const SparseMatMulKernel neon = selectSparseMatMul_neon(&chosen);
    ASSERT_EQ(chosen, bs);
    const SparseMatMulKernel portable = bs == 1 ? sparseMatMulBlock1 : sparseMatMulBlock4;
    for (int n = 0; n < kCases / 2; ++n) {
      // h up to 14 is often not a multiple of 4, so with a block size of 4 there are leftover rows
      // after the grouped ones.
      const int h = rng.range(1, 14), l = rng.range(1, 24);
      const size_t eSize = size_t(rng.range(1, 40));
      // Dense weights with many zeros; whole rows or groups may be empty.
      std::vector<float> w(size_t(h * l));
      // One zero percentage is drawn per case, so the cases range from fully dense to weights that
      // are all zero. extremeValue can add a few zeros of either sign on top.
      const int zeros = rng.range(0, 100);
      for (float& v : w) v = rng.chance(zeros) ? 0.0f : extremeValue(rng);
      int total = 0, entries = 0;
      // Counting comes first because its two results size the arrays: total for the stored values,
      // entries for the index deltas. Packing then has to see the same weights and block size, or
      // it would not fit them.
      countSparseBlocks(&total, &entries, w.data(), bs, h, l);
      // The extra element keeps the vectors non-empty when the weights are all zero, so data()
      // yields a valid pointer in that case too.
      std::vector<float> values(size_t(total) + 1);
      std::vector<int32_t> nnz(size_t(h) + 1), deltas(size_t(entries) + 1);
      packSparseWeights(values.data(), nnz.data(), deltas.data(), bs, w.data(), h, l, 16, false);
      // A is laid out in tiles of 16 pixels and rounded up to whole ones: 40 pixels take 3 tiles,
      // the last half used. The 64 in slot 0 of parameter is the same 16 pixels in bytes.
      const size_t tiles = (eSize + 15) / 16;
      Buffer<float> A = filled(rng, tiles * size_t(l) * 16);
      // Exactly h values here, not rounded up to a block of 4 as in checkTile, so this test relies
      // on the sparse kernels reading the bias by channel.
      Buffer<float> bias = filled(rng, size_t(h));
      const std::vector<float> post = randomPost(rng);
      const size_t cStride = 4 * eSize + size_t(4 * rng.range(0, 2));
      const size_t parameter[6] = {64, size_t(l), size_t(h), cStride * 4, 0, 0};
      const size_t cSize = size_t((h + 3) / 4 - 1) * cStride + 4 * eSize;
      const float* b = rng.chance(70) ? bias.data() : nullptr;
      Buffer<float> ref(cSize), opt(cSize);
      // Channels beyond h in the last block are not written by either.
      portable(ref.data(), A.data(), values.data(), eSize, parameter, post.data(), b, nnz.data(),
               deltas.data());
      neon(opt.data(), A.data(), values.data(), eSize, parameter, post.data(), b, nnz.data(),
           deltas.data());
      checker.compare(ref, opt, describe({{"h", h}, {"l", l}, {"e", long(eSize)}}));
    }
    expectClean(checker);
  }
}

// Checks an update in place: c12, c21 and c22 are read and overwritten while c11 and x are inputs.
// Both forms get their own copies of the three outputs but share the inputs.
TEST(NeonKernels, CombineStrassenProducts) {
  Rng rng(kcheck::seed_from_env(0x3138));
  Checker checker("combineStrassenProducts");
  for (int n = 0; n < kCases / 2; ++n) {
    const size_t widthC4 = size_t(rng.range(1, 13)), height = size_t(rng.range(1, 5));
    // One stride in floats serves the four C blocks, while x is tightly packed at widthC4 * 4
    // floats per row. Mixing up the two shows whenever the drawn gap is not zero.
    const size_t cStride = widthC4 * 4 + size_t(4 * rng.range(0, 2));
    const size_t size = (height - 1) * cStride + widthC4 * 4;
    Buffer<float> c11 = filled(rng, size), x = filled(rng, height * widthC4 * 4);
    Buffer<float> c12 = filled(rng, size), c21 = filled(rng, size), c22 = filled(rng, size);
    Buffer<float> r12(size), r21(size), r22(size), o12(size), o21(size), o22(size);
    for (size_t i = 0; i < size; ++i) {
      // The working copies take the gaps between rows along with the data, so a write into a gap
      // changes a known value and turns up in the comparison.
      r12[i] = o12[i] = c12[i];
      r21[i] = o21[i] = c21[i];
      r22[i] = o22[i] = c22[i];
    }
    combineStrassenProducts(c11.data(), r12.data(), r21.data(), r22.data(), x.data(), cStride,
                            widthC4, height);
    combineStrassenProducts_neon(c11.data(), o12.data(), o21.data(), o22.data(), x.data(), cStride,
                                 widthC4, height);
    const std::string what = describe({{"widthC4", long(widthC4)}, {"height", long(height)}});
    // Each output is compared under its own suffix, so a report tells which of the three went
    // wrong. One round therefore adds three comparisons to the checker.
    checker.compare(r12, o12, what + "c12");
    checker.compare(r21, o21, what + "c21");
    checker.compare(r22, o22, what + "c22");
  }
  expectClean(checker);
}

TEST(NeonKernels, AddAndSubtractMatricesC4) {
  Rng rng(kcheck::seed_from_env(0x3136));
  using Kernel = void (*)(float*, const float*, const float*, size_t, size_t, size_t, size_t, size_t);
  // The two kernels share one signature, so a table row of name and function pair is enough to run
  // another kernel of this shape through the same loop.
  const struct {
    const char* name;
    Kernel portable, neon;
  } words[] = {{"addMatricesC4", addMatricesC4, addMatricesC4_neon},
               {"subtractMatricesC4", subtractMatricesC4, subtractMatricesC4_neon}};
  for (const auto& word : words) {
    Checker checker(word.name);
    for (int n = 0; n < kCases / 2; ++n) {
      const size_t widthC4 = size_t(rng.range(1, 19)), height = size_t(rng.range(1, 4));
      // The three strides are drawn separately. If a kernel swapped them, equal strides would hide
      // it; here they differ in most cases with more than one row.
      const size_t cs = widthC4 * 4 + size_t(4 * rng.range(0, 2));
      const size_t as = widthC4 * 4 + size_t(4 * rng.range(0, 2));
      const size_t bs = widthC4 * 4 + size_t(4 * rng.range(0, 2));
      Buffer<float> a = filled(rng, (height - 1) * as + widthC4 * 4);
      Buffer<float> b = filled(rng, (height - 1) * bs + widthC4 * 4);
      const size_t size = (height - 1) * cs + widthC4 * 4;
      Buffer<float> ref(size), opt(size);
      // The strides follow the order of the pointers: output, a, b. Width is in C4 vectors while
      // the strides are in floats.
      word.portable(ref.data(), a.data(), b.data(), widthC4, cs, as, bs, height);
      word.neon(opt.data(), a.data(), b.data(), widthC4, cs, as, bs, height);
      checker.compare(ref, opt, describe({{"widthC4", long(widthC4)}, {"height", long(height)}}));
    }
    expectClean(checker);
  }
}

// Hand-worked: a depth of one whose only product is -0 keeps its sign
// (the first depth step multiplies; it does not add to +0), on both forms.
TEST(NeonKernels, LoneNegativeZeroProductKeepsItsSign) {
  // -1 * 0 is -0, but +0 + -0 is +0 under the usual rounding. A kernel that cleared its
  // accumulators and then added each product would therefore return +0, and this test would fail.
  float A[12], B[8], C1[96], C2[96];
  for (int i = 0; i < 12; ++i) A[i] = -1.0f;
  for (int j = 0; j < 8; ++j) B[j] = 0.0f;
  // One depth step, 8 channels: two output blocks of 48 floats each, which fill the 96 elements
  // exactly. Slots 0 and 3 are again in bytes.
  const size_t parameter[6] = {48, 1, 8, 48 * 4, 0, 0};
  multiplyPackedTile(C1, A, B, parameter, nullptr, nullptr);
  multiplyPackedTile_neon(C2, A, B, parameter, nullptr, nullptr);
  for (int i = 0; i < 96; ++i) {
    // -0 == +0 holds, so the first half shows only that the value is a zero. The sign has to be
    // read separately with signbit.
    EXPECT_TRUE(C1[i] == 0.0f && std::signbit(C1[i])) << i;
    EXPECT_TRUE(C2[i] == 0.0f && std::signbit(C2[i])) << i;
  }
#if defined(__x86_64__)
  if (cpuHasAvx2()) {
    float C3[96];
    multiplyPackedTile_avx2(C3, A, B, parameter, nullptr, nullptr);
    for (int i = 0; i < 96; ++i) EXPECT_TRUE(C3[i] == 0.0f && std::signbit(C3[i])) << i;
  }
#endif
}

// Compares two outputs with the harness, but lets +0 and -0 stand for each
// other: the portable clamp is fmax/fmin, whose choice between two zeros the
// C library leaves open, while the vector form's maxnm/minnm picks +0.
bool compareZerosAlike(Checker& checker, Buffer<float>& ref, Buffer<float>& opt,
                       const std::string& what) {
  // Overwrites opt where both elements are zeros, so opt must not be used afterwards as the
  // kernel's own result. A zero against a non-zero value, or against NaN, is left as it is and
  // still fails the comparison.
  for (size_t i = 0; i < ref.size(); ++i)
    if (ref[i] == 0.0f && opt[i] == 0.0f) opt[i] = ref[i];
  return checker.compare(ref, opt, what);
}

TEST(NeonKernels, BiasScaleAndActivationOverC4Planes) {
  Rng rng(kcheck::seed_from_env(0x3132));
  Checker bias("addBiasAndClamp"), scale("channelScaleBiasC4"), prelu("preluPerChannelC4");
  for (int n = 0; n < kCases; ++n) {
    const size_t plane = size_t(rng.range(1, 27)), blocks = size_t(rng.range(1, 4));
    // Source and destination steps are drawn separately, so the two may have different gaps
    // between their planes. The last plane has no gap behind it.
    const size_t srcStep = plane * 4 + size_t(4 * rng.range(0, 2));
    const size_t dstStep = plane * 4 + size_t(4 * rng.range(0, 2));
    Buffer<float> src = filled(rng, (blocks - 1) * srcStep + plane * 4);
    Buffer<float> b = filled(rng, blocks * 4), k = filled(rng, blocks * 4);
    const std::vector<float> post = randomPost(rng);
    const std::string what = describe({{"plane", long(plane)}, {"blocks", long(blocks)}});
    {
      const size_t size = (blocks - 1) * dstStep + plane * 4;
      Buffer<float> ref(size), opt(size);
      addBiasAndClamp(ref.data(), src.data(), b.data(), plane, srcStep, dstStep, blocks, post.data());
      addBiasAndClamp_neon(opt.data(), src.data(), b.data(), plane, srcStep, dstStep, blocks,
                           post.data());
      compareZerosAlike(bias, ref, opt, what);
      // In place.
      Buffer<float> inRef(src.size()), inOpt(src.size());
      // For the in-place run both pointers are the same, so both steps have to be srcStep. The
      // source is copied with its gaps, and the gaps are expected to come out the same from both
      // forms.
      for (size_t i = 0; i < src.size(); ++i) inRef[i] = inOpt[i] = src[i];
      addBiasAndClamp(inRef.data(), inRef.data(), b.data(), plane, srcStep, srcStep, blocks,
                      post.data());
      addBiasAndClamp_neon(inOpt.data(), inOpt.data(), b.data(), plane, srcStep, srcStep, blocks,
                           post.data());
      compareZerosAlike(bias, inRef, inOpt, what + "in place");
    }
    const size_t size = blocks * plane * 4;
    Buffer<float> ref(size), opt(size);
    // These two kernels take no steps: they read src as planes packed end to end. Where srcStep
    // leaves gaps, the gap values become ordinary input; src always holds at least blocks * plane
    // * 4 floats, so the reads stay inside it.
    channelScaleBiasC4(ref.data(), src.data(), b.data(), k.data(), plane, blocks);
    channelScaleBiasC4_neon(opt.data(), src.data(), b.data(), k.data(), plane, blocks);
    scale.compare(ref, opt, what);
    Buffer<float> pr(size), po(size);
    // k now serves as the slopes, one per channel, four per block. Negative, zero and huge slopes
    // all occur since it comes from filled.
    preluPerChannelC4(pr.data(), src.data(), k.data(), plane, blocks);
    preluPerChannelC4_neon(po.data(), src.data(), k.data(), plane, blocks);
    prelu.compare(pr, po, what);
  }
  for (const Checker* c : {&bias, &scale, &prelu}) expectClean(*c);
}

TEST(NeonKernels, StridedCopiesAndBroadcastProducts) {
  Rng rng(kcheck::seed_from_env(0x3143));
  Checker copy("copyStridedC4"), acc("accumulateStridedC4"), mad("multiplyAddBroadcastC4"),
      rows("multiplyAddBroadcastRows");
  for (int n = 0; n < kCases; ++n) {
    const size_t count = size_t(rng.range(1, 21));
    // Strides of 4, 8 or 12 floats between vectors of 4: the smallest is contiguous, the others
    // leave one or two vectors untouched between writes.
    const size_t ss = size_t(4 * rng.range(1, 3)), ds = size_t(4 * rng.range(1, 3));
    Buffer<float> src = filled(rng, (count - 1) * ss + 4);
    Buffer<float> start = filled(rng, (count - 1) * ds + 4);
    Buffer<float> ref(start.size()), opt(start.size());
    copyStridedC4(src.data(), ref.data(), ss, ds, count);
    copyStridedC4_neon(src.data(), opt.data(), ss, ds, count);
    const std::string what = describe({{"count", long(count)}, {"ss", long(ss)}, {"ds", long(ds)}});
    copy.compare(ref, opt, what);
    // Accumulation reads its destination, so both buffers are set to the same start values first.
    // This also replaces what the copy test left in them.
    for (size_t i = 0; i < start.size(); ++i) ref[i] = opt[i] = start[i];
    accumulateStridedC4(src.data(), ref.data(), ss, ds, count);
    accumulateStridedC4_neon(src.data(), opt.data(), ss, ds, count);
    acc.compare(ref, opt, what);

    const size_t w = size_t(rng.range(1, 9)), h = size_t(rng.range(1, 4));
    const size_t srcRow = 4 * w + size_t(4 * rng.range(0, 2));
    // Here destination pixels may themselves be 8 floats apart, apart from the gap between rows.
    // The buffer size below follows: (w - 1) * col + 4 for the last row, not col * w.
    const size_t col = size_t(4 * rng.range(1, 2)), dstRow = col * w + size_t(4 * rng.range(0, 2));
    Buffer<float> f = filled(rng, 4), s2 = filled(rng, (h - 1) * srcRow + 4 * w);
    Buffer<float> d0 = filled(rng, (h - 1) * dstRow + (w - 1) * col + 4);
    Buffer<float> mr(d0.size()), mo(d0.size());
    for (size_t i = 0; i < d0.size(); ++i) mr[i] = mo[i] = d0[i];
    multiplyAddBroadcastC4(f.data(), mr.data(), s2.data(), w, h, srcRow, col, dstRow);
    multiplyAddBroadcastC4_neon(f.data(), mo.data(), s2.data(), w, h, srcRow, col, dstRow);
    mad.compare(mr, mo, describe({{"w", long(w)}, {"h", long(h)}}));

    // Rows: width input pixels scatter through fw x fh taps.
    const size_t width = size_t(rng.range(1, 6)), fw = size_t(rng.range(1, 3)),
                 fh = size_t(rng.range(1, 3));
    // Output pixels and taps are both 4 floats apart, so the taps of neighbouring inputs land on
    // the same output: with fw = 2, pixel 1 takes tap 1 of input 0 and tap 0 of input 1. The order
    // of those additions is then part of the result.
    const size_t dx = 4, dy = 4 * (width + fw + 2), step = 4;
    Buffer<float> in = filled(rng, 4 * width), weight = filled(rng, 4 * fw * fh);
    // A row of taps reaches width + fw - 1 pixels and dy leaves three more; one whole extra row
    // follows the last. Strays to the side or below thus land on start values that are compared.
    Buffer<float> base = filled(rng, dy * (fh + 1));
    Buffer<float> rr(base.size()), ro(base.size());
    for (size_t i = 0; i < base.size(); ++i) rr[i] = ro[i] = base[i];
    multiplyAddBroadcastRows(rr.data(), in.data(), weight.data(), width, step, fw, fh, dx, dy);
    multiplyAddBroadcastRows_neon(ro.data(), in.data(), weight.data(), width, step, fw, fh, dx, dy);
    rows.compare(rr, ro, describe({{"width", long(width)}, {"fw", long(fw)}, {"fh", long(fh)}}));
  }
  for (const Checker* c : {&copy, &acc, &mad, &rows}) expectClean(*c);
}

TEST(NeonKernels, DepthwisePixelAndRow) {
  Rng rng(kcheck::seed_from_env(0x3130));
  Checker pixel("depthwiseOutputPixel"), row("depthwiseOutputRow");
  for (int n = 0; n < kCases; ++n) {
    // Widths around the 16, 8 and 4 output steps; strides 1 and 2; dilation.
    const size_t width = size_t(rng.range(1, 45)), height = size_t(rng.range(1, 3));
    const size_t fw = size_t(rng.range(1, 5)), fh = size_t(rng.range(1, 5));
    const size_t sx = size_t(rng.range(1, 2)), dil = size_t(rng.range(1, 2));
    // The smallest source width that holds the last window: 5 outputs at stride 2 with 3 taps at
    // dilation 2 need 4 * 2 + 2 * 2 + 1 = 13 pixels. srcRows uses the same formula vertically, so
    // the source has nothing to spare.
    const size_t srcW = (width - 1) * sx + (fw - 1) * dil + 1;
    // All steps are in floats. dilateY moves dil source rows down for the next tap row, while srcH
    // moves sx rows down for the next output row, so the vertical stride equals the horizontal one
    // here.
    const size_t dilateX = 4 * dil, dilateY = 4 * srcW * dil;
    const size_t srcH = 4 * srcW * sx;
    const size_t srcRows = (height - 1) * sx + (fh - 1) * dil + 1;
    Buffer<float> src = filled(rng, 4 * srcW * srcRows), weight = filled(rng, 4 * fw * fh);
    const size_t dstH = 4 * width + size_t(4 * rng.range(0, 2));
    const size_t size = (height - 1) * dstH + 4 * width;
    Buffer<float> ref(size), opt(size);
    depthwiseOutputRow(ref.data(), src.data(), weight.data(), width, 4 * sx, fw, fh, dilateX,
                       dilateY, height, srcH, dstH);
    depthwiseOutputRow_neon(opt.data(), src.data(), weight.data(), width, 4 * sx, fw, fh, dilateX,
                            dilateY, height, srcH, dstH);
    const std::string what = describe({{"width", long(width)}, {"fw", long(fw)}, {"fh", long(fh)},
                                       {"sx", long(sx)}, {"dil", long(dil)}});
    row.compare(ref, opt, what);
    // One pixel, with fw or fh 0 now and then (a window wholly outside).
    const size_t pw = rng.chance(10) ? 0 : fw, ph = rng.chance(10) ? 0 : fh;
    Buffer<float> pr(4), po(4);
    // The pixel kernel writes exactly one vector of 4 channels, so its outputs are just 4 floats
    // long.
    depthwiseOutputPixel(pr.data(), src.data(), weight.data(), pw, ph, 4 * fw, dilateX, dilateY);
    depthwiseOutputPixel_neon(po.data(), src.data(), weight.data(), pw, ph, 4 * fw, dilateX, dilateY);
    pixel.compare(pr, po, what);
  }
  expectClean(pixel);
  expectClean(row);
}

TEST(NeonKernels, Depthwise3x3TransformAndTile) {
  Rng rng(kcheck::seed_from_env(0x3135));
  Checker line("depthwise3x3SourceTransform"), tile("depthwise3x3Tile");
  for (int n = 0; n < kCases; ++n) {
    const int width = rng.range(1, 30), pad = rng.range(0, 2);
    // The upper limit goes two tiles beyond half the padded width, so the last tiles may lie
    // partly or wholly to the right of the line.
    const size_t tiles = size_t(rng.range(1, (width + 2 * pad) / 2 + 2));
    Buffer<float> src = filled(rng, size_t(4 * width));
    // The two bounds are drawn independently: the start may lie past the end, and the end may pass
    // the tile count by one. Such empty or overlong ranges have to give the same result in both
    // forms.
    const int tileStart = rng.range(0, 3), tileEnd = rng.range(0, int(tiles) + 1);
    Buffer<float> ref(tiles * 16), opt(tiles * 16);
    depthwise3x3SourceTransform(src.data(), ref.data(), tiles, width, pad, tileStart, tileEnd);
    depthwise3x3SourceTransform_neon(src.data(), opt.data(), tiles, width, pad, tileStart, tileEnd);
    line.compare(ref, opt, describe({{"width", width}, {"pad", pad}, {"tiles", long(tiles)}}));

    const size_t outW = size_t(rng.range(1, 25));
    // A tile is 16 floats, four vectors, and yields two output pixels, so an odd width needs half
    // a tile more: 25 pixels take 13 tiles, 208 floats, of which the last gives a single pixel.
    const size_t rowFloats = ((outW + 1) / 2) * 16;
    // The three rows are random data, not output of the transform above, so a difference in one
    // kernel cannot spread into the comparison of the other.
    Buffer<float> r0 = filled(rng, rowFloats), r1 = filled(rng, rowFloats), r2 = filled(rng, rowFloats);
    Buffer<float> w = filled(rng, 48), b = filled(rng, 4);
    const std::vector<float> post = randomPost(rng);
    const float* rows[3] = {r0.data(), r1.data(), r2.data()};
    Buffer<float> tr(4 * outW), to(4 * outW);
    depthwise3x3Tile(rows, w.data(), tr.data(), outW, b.data(), post.data());
    depthwise3x3Tile_neon(rows, w.data(), to.data(), outW, b.data(), post.data());
    tile.compare(tr, to, describe({{"width", long(outW)}}));
  }
  expectClean(line);
  expectClean(tile);
}

// Hand-worked: PReLU takes the slope for zero too, so a negative slope
// turns +0 into -0; positive inputs pass, negative ones are scaled.
TEST(NeonKernels, PreluOfZeroTakesTheSlope) {
  // Two points of four channels in one block, so element i uses slope[i % 4]. Channel 3 shows
  // plain scaling, -2 * 3 = -6 and -4 * 3 = -12; channel 1 shows -0 * -0.5 = +0.
  const float src[8] = {0.0f, -0.0f, 2.0f, -2.0f, 0.0f, 1.0f, -1.0f, -4.0f};
  const float slope[4] = {-0.5f, -0.5f, 0.25f, 3.0f};
  const float expected[8] = {-0.0f, 0.0f, 2.0f, -6.0f, -0.0f, 1.0f, -0.25f, -12.0f};
  float a[8], b[8];
  preluPerChannelC4(a, src, slope, 2, 1);
  preluPerChannelC4_neon(b, src, slope, 2, 1);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(a[i], expected[i]) << i;
    // EXPECT_EQ takes +0 and -0 as equal, so the sign is checked on its own. The memcmp after it
    // then ties the NEON result to the portable one bit for bit.
    EXPECT_EQ(std::signbit(a[i]), std::signbit(expected[i])) << i;
    EXPECT_EQ(std::memcmp(&a[i], &b[i], 4), 0) << i;
  }
}

TEST(NeonKernels, PackAndUnpackNC4HW4) {
  Rng rng(kcheck::seed_from_env(0x3126));
  Checker pack("packToNC4HW4"), unpack("unpackFromNC4HW4");
  for (int n = 0; n < kCases; ++n) {
    // Every channel remainder, areas around the 4-pixel step, gaps between
    // planes; the elements are arbitrary 32-bit patterns (NaNs included).
    const size_t area = size_t(rng.range(0, 23)), depth = size_t(rng.range(0, 13));
    // off[0] is the plane stride of the source and off[1] that of the destination, in both
    // directions: the same array goes to pack and unpack. Each is at least area, so planes do not
    // overlap.
    const int32_t off[2] = {int32_t(area) + rng.range(0, 3), int32_t(area) + rng.range(0, 3)};
    const size_t blocks = (depth + 3) / 4;
    Buffer<uint32_t> planar(depth * size_t(off[0]) + 4), packed(blocks * 4 * size_t(off[0]) + 4);
    // The buffers hold integers rather than floats so that NaN patterns are copied and compared as
    // bits. As floats, a NaN would not equal itself.
    planar.fill([&] { return rng.sample<uint32_t>(); });
    packed.fill([&] { return rng.sample<uint32_t>(); });
    const std::string what = describe({{"area", long(area)}, {"depth", long(depth)},
                                       {"srcOff", off[0]}, {"dstOff", off[1]}});
    // Whole blocks of 4 planes are allocated even if depth is not a multiple of 4: depth 13 gives
    // 16 planes. What the forms put into the three surplus channels is compared as well.
    Buffer<uint32_t> pr(blocks * 4 * size_t(off[1]) + 1), po(pr.size());
    packToNC4HW4(pr.data(), planar.data(), area, depth, off);
    packToNC4HW4_neon(po.data(), planar.data(), area, depth, off);
    pack.compare(pr, po, what);
    Buffer<uint32_t> ur(depth * size_t(off[1]) + 1), uo(ur.size());
    unpackFromNC4HW4(ur.data(), packed.data(), area, depth, off);
    unpackFromNC4HW4_neon(uo.data(), packed.data(), area, depth, off);
    unpack.compare(ur, uo, what);
  }
  expectClean(pack);
  expectClean(unpack);
}

TEST(NeonKernels, NV21ConvertersAllOrders) {
  Rng rng(kcheck::seed_from_env(0x3154));
  // The last column is the number of bytes per output pixel, used to size the output buffers. The
  // four kernels otherwise run through the same loop.
  const struct {
    const char* name;
    PixelBlitterKernel portable, neon;
    size_t bytes;
  } words[] = {{"convertNV21ToRGBA", convertNV21ToRGBA, convertNV21ToRGBA_neon, 4},
               {"convertNV21ToRGB", convertNV21ToRGB, convertNV21ToRGB_neon, 3},
               {"convertNV21ToBGRA", convertNV21ToBGRA, convertNV21ToBGRA_neon, 4},
               {"convertNV21ToBGR", convertNV21ToBGR, convertNV21ToBGR_neon, 3}};
  for (const auto& word : words) {
    Checker checker(word.name);
    for (int n = 0; n < kCases / 4; ++n) {
      // Whole 16-pixel blocks and odd tails; bytes favouring 0 and 255.
      const size_t count = size_t(rng.range(1, 70));
      // Luma bytes come first, then one chroma pair for each two pixels, rounded up: 7 pixels take
      // 7 + 8 = 15 bytes. The kernel gets just one pointer and the count, so the chroma part has
      // to start right at src + count.
      Buffer<uint8_t> src(count + (count + 1) / 2 * 2, size_t(rng.range(0, 3)));
      src.fill([&] { return rng.sample<uint8_t>(); });
      Buffer<uint8_t> ref(count * word.bytes), opt(count * word.bytes);
      word.portable(src.data(), ref.data(), count);
      word.neon(src.data(), opt.data(), count);
      checker.compare(ref, opt, describe({{"count", long(count)}}));
    }
    expectClean(checker);
  }
}

// Hand-worked pixels (Y, U, V) -> (R, G, B) through the 16-pixel block kernel.
TEST(NeonKernels, NV21BlockKernelHandWorkedPixels) {
  // The first case has neutral V and the highest U: red stays 255, blue would exceed 255 and is
  // cut, green drops. In the second, both chroma values are far below 128, so red and blue are cut
  // at 0 while green rises. The third is grey and has to stay unchanged.
  const struct {
    uint8_t y, u, v, r, g, b;
  } cases[] = {{255, 255, 128, 255, 205, 255}, {0, 0, 0, 0, 124, 0}, {128, 128, 128, 128, 128, 128}};
  for (const auto& c : cases) {
    uint8_t y[16], vu[16], rgba[64], bgr[48];
    std::memset(y, c.y, 16);
    for (int i = 0; i < 8; ++i) {
      // V comes before U in each pair, and 8 pairs serve 16 pixels. Swapping these two lines would
      // exchange the roles of red and blue in the first case.
      vu[2 * i] = c.v;
      vu[2 * i + 1] = c.u;
    }
    // The count argument is in blocks of 16 pixels, so 1 stands for the whole of y. One block
    // gives 64 bytes in the four-channel form and 48 in the three-channel one.
    convertNV21ToRGBABlocks_neon(y, rgba, 1, vu);
    convertNV21ToBGRBlocks_neon(y, bgr, 1, vu);
    for (int p = 0; p < 16; ++p) {
      EXPECT_EQ(rgba[4 * p], c.r);
      EXPECT_EQ(rgba[4 * p + 1], c.g);
      EXPECT_EQ(rgba[4 * p + 2], c.b);
      EXPECT_EQ(rgba[4 * p + 3], 255);
      EXPECT_EQ(bgr[3 * p], c.b);
      EXPECT_EQ(bgr[3 * p + 1], c.g);
      EXPECT_EQ(bgr[3 * p + 2], c.r);
    }
  }
}

TEST(NeonKernels, NormalizersToC4) {
  Rng rng(kcheck::seed_from_env(0x3160));
  Checker gray("normalizeGrayToC4"), rgb("normalizePixelsC4");
  for (int n = 0; n < kCases / 2; ++n) {
    const size_t count = size_t(rng.range(1, 37));
    // Sized for three bytes per pixel, which the colour kernel needs; the grey kernel is given the
    // same buffer. Both write 4 floats per pixel whatever the number of source channels.
    Buffer<uint8_t> src(3 * count, size_t(rng.range(0, 3)));
    src.fill([&] { return rng.sample<uint8_t>(); });
    float mean[3], normal[3];
    for (int c = 0; c < 3; ++c) {
      // Means are halves from 0 to 255, so subtracting them from a byte is exact. The scale is
      // mostly a fraction with denominator 64, and now and then an extreme value that brings in
      // overflow, subnormals or signed zeros.
      mean[c] = float(rng.range(0, 510)) / 2.0f;
      normal[c] = rng.chance(10) ? extremeValue(rng) : float(rng.range(1, 64)) / 64.0f;
    }
    Buffer<float> gr(4 * count), go(4 * count), rr(4 * count), ro(4 * count);
    normalizeGrayToC4(src.data(), gr.data(), mean, normal, count);
    normalizeGrayToC4_neon(src.data(), go.data(), mean, normal, count);
    gray.compare(gr, go, describe({{"count", long(count)}}));
    normalizePixelsC4(src.data(), rr.data(), mean, normal, count);
    normalizePixelsC4_neon(src.data(), ro.data(), mean, normal, count);
    rgb.compare(rr, ro, describe({{"count", long(count)}}));
  }
  expectClean(gray);
  expectClean(rgb);
}

TEST(NeonKernels, ElementwiseMaxMinAndArgMax) {
  Rng rng(kcheck::seed_from_env(0x3170));
  using Kernel = void (*)(float*, const float*, const float*, size_t, size_t, size_t, size_t, size_t);
  const struct {
    const char* name;
    Kernel portable, neon;
  } words[] = {{"multiplyMatricesElementwiseC4", multiplyMatricesElementwiseC4,
                multiplyMatricesElementwiseC4_neon},
               {"maxMatricesC4", maxMatricesC4, maxMatricesC4_neon}};
  for (const auto& word : words) {
    Checker checker(word.name);
    for (int n = 0; n < kCases / 4; ++n) {
      const size_t widthC4 = size_t(rng.range(1, 11)), height = size_t(rng.range(1, 3));
      // A single stride is used for the output and both inputs here; separate strides are tried in
      // AddAndSubtractMatricesC4.
      const size_t st = widthC4 * 4 + size_t(4 * rng.range(0, 1));
      Buffer<float> a = filled(rng, (height - 1) * st + widthC4 * 4);
      Buffer<float> b = filled(rng, (height - 1) * st + widthC4 * 4);
      Buffer<float> ref(a.size()), opt(a.size());
      word.portable(ref.data(), a.data(), b.data(), widthC4, st, st, st, height);
      word.neon(opt.data(), a.data(), b.data(), widthC4, st, st, st, height);
      checker.compare(ref, opt, describe({{"widthC4", long(widthC4)}, {"height", long(height)}}));
    }
    expectClean(checker);
  }
  Checker blocks("max/minFloatC4Blocks"), argF("argMaxFloat"), argI("argMaxInt32");
  for (int n = 0; n < kCases / 2; ++n) {
    // A count of 0 is allowed: the source keeps 4 spare floats so that it is not empty, and the
    // accumulator is compared like in the other cases.
    const size_t count = size_t(rng.range(0, 9));
    Buffer<float> src = filled(rng, 8 * count + 4), start = filled(rng, 4);
    // NaN now and then, in the source and in the accumulator: it gives way
    // to the other operand in both forms.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (size_t i = 0; i < src.size(); ++i)
      if (rng.chance(10)) src[i] = nan;
    if (rng.chance(25)) start[size_t(rng.range(0, 3))] = nan;
    for (auto kernels : {std::make_pair(maxFloatC4Blocks, maxFloatC4Blocks_neon),
                         std::make_pair(minFloatC4Blocks, minFloatC4Blocks_neon)}) {
      Buffer<float> ref(4), opt(4);
      // The output is also an input, the running maximum or minimum, so both forms start from the
      // same four values, NaN included, and reset them for the second pair of kernels.
      for (size_t i = 0; i < 4; ++i) ref[i] = opt[i] = start[i];
      kernels.first(src.data(), ref.data(), count);
      kernels.second(src.data(), opt.data(), count);
      blocks.compare(ref, opt, describe({{"blocks", long(count)}}));
    }
    // Few distinct values, so ties across and within lanes are common.
    const size_t vectors = size_t(rng.range(1, 9));
    Buffer<float> fv(4 * vectors);
    fv.fill([&] { return float(rng.range(-2, 2)); });
    Buffer<int32_t> iv(4 * vectors);
    // Half of the integers come from -2 to 2 for ties, the other half from the full range, where
    // converting to float before comparing would merge neighbouring large values.
    iv.fill([&] { return rng.chance(50) ? rng.range(-2, 2) : rng.sample<int32_t>(); });
    Buffer<float> fr(1), fo(1);
    Buffer<int32_t> ir(1), io(1), xr(1), xo(1), yr(1), yo(1);
    argMaxFloat(fv.data(), fr.data(), xr.data(), vectors);
    argMaxFloat_neon(fv.data(), fo.data(), xo.data(), vectors);
    // Value and index are compared separately. With many ties the value can agree while the index
    // does not, and the index is where a different tie rule shows.
    argF.compare(fr, fo, "value");
    argF.compare(xr, xo, "index");
    argMaxInt32(iv.data(), ir.data(), yr.data(), vectors);
    argMaxInt32_neon(iv.data(), io.data(), yo.data(), vectors);
    argI.compare(ir, io, "value");
    argI.compare(yr, yo, "index");
  }
  for (const Checker* c : {&blocks, &argF, &argI}) expectClean(*c);
}

// Hand-worked arg-max cases: ties go to the earliest vector within a lane
// and across lanes to lane 0, then 2, then 1, then 3.
TEST(NeonKernels, ArgMaxTiePreference) {
  // In the first case 7 stands in lanes 1 and 2, and lane 2 wins, so the index is 2 and not the
  // smaller 1. In the fourth, 4 stands at 5, 7 and 10, that is in lanes 1, 3 and 2, and again lane
  // 2 wins although its vector comes last.
  const struct {
    std::vector<float> v;
    float value;
    int32_t index;
  } cases[] = {{{3, 7, 7, 1}, 7, 2},
               {{5, 0, 0, 0, 5, 0, 0, 0}, 5, 0},
               {{0, 9, 0, 9}, 9, 1},
               {{0, 0, 0, 0, 0, 4, 0, 4, 0, 0, 4, 0}, 4, 10},
               {{-3, -2, -5, -1}, -1, 3}};
  for (const auto& c : cases) {
    const size_t count = c.v.size() / 4;
    float v1, v2;
    int32_t i1, i2, vi, ii;
    // The float cases are small whole numbers, so they convert to integers exactly and one table
    // serves both element types. The integer kernel is checked here in its NEON form; the random
    // test compares it with the portable one.
    std::vector<int32_t> ints(c.v.begin(), c.v.end());
    argMaxFloat(c.v.data(), &v1, &i1, count);
    argMaxFloat_neon(c.v.data(), &v2, &i2, count);
    argMaxInt32_neon(ints.data(), &vi, &ii, count);
    EXPECT_EQ(v1, c.value);
    EXPECT_EQ(i1, c.index);
    EXPECT_EQ(v2, c.value);
    EXPECT_EQ(i2, c.index);
    EXPECT_EQ(vi, int32_t(c.value));
    EXPECT_EQ(ii, c.index);
  }
}

TEST(NeonKernels, ExpBlocksAndSoftmax) {
  Rng rng(kcheck::seed_from_env(0x3180));
  // ln 2 and its reciprocal for splitting off the power of two, then the Taylor coefficients 1, 1,
  // 1/2, 1/6, 1/24 and 1/120. The array is an argument, so both forms compute with the very same
  // constants.
  const float coefficients[8] = {0.6931472f, 1.442695f, 1.0f, 1.0f, 0.5f, 0.16666667f, 0.041666668f,
                                 0.008333334f};
  Checker ex("expVectorBlocks8"), soft("softmaxVector");
  for (int n = 0; n < kCases / 2; ++n) {
    const size_t blocks = size_t(rng.range(1, 6));
    Buffer<float> src = filled(rng, 8 * blocks);
    // The pair {1, 0} gives plain exp, as the test against double below uses it. Other pairs are
    // drawn here, a zero or negative first value among them, together with sources that include
    // infinities and huge magnitudes.
    const float params[2] = {float(rng.range(-8, 8)) / 4.0f, float(rng.range(-4, 4))};
    Buffer<float> er(src.size()), eo(src.size());
    expVectorBlocks8(er.data(), src.data(), params, coefficients, blocks);
    expVectorBlocks8_neon(eo.data(), src.data(), params, coefficients, blocks);
    ex.compare(er, eo, describe({{"blocks", long(blocks)}}));
    // Softmax rows of every length remainder; values spread over more than
    // the clamp's range now and then.
    const int len = rng.range(1, 23);
    // The braces are needed: with parentheses, Buffer<float> row(size_t(len)) would declare a
    // function with a parameter named len instead of a buffer.
    Buffer<float> row{size_t(len)};
    // Values are sixteenths within plus or minus 8, or in a fifth of the cases 200. Two entries
    // can then lie up to 400 apart.
    const int spread = rng.chance(20) ? 200 : 8;
    row.fill([&] { return float(rng.range(-spread * 16, spread * 16)) / 16.0f; });
    Buffer<float> sr{size_t(len)}, so{size_t(len)};
    softmaxVector(sr.data(), row.data(), len);
    softmaxVector_neon(so.data(), row.data(), len);
    soft.compare(sr, so, describe({{"n", len}}));
  }
  expectClean(ex);
  expectClean(soft);
}

// Against double-precision exp: the degree-5 Taylor polynomial on |r| < ln 2
// is good to r^6 / 720 x e^|r|, 3e-4 relative; the softmax cases are
// hand-worked.
TEST(NeonKernels, ExpAndSoftmaxAgainstDouble) {
  const float coefficients[8] = {0.6931472f, 1.442695f, 1.0f, 1.0f, 0.5f, 0.16666667f, 0.041666668f,
                                 0.008333334f};
  float src[16], out[16], outNeon[16];
  // Sixteen points from -20 to 20.5, two blocks of 8. The results run from about 2e-9 to 8e8,
  // which is why the tolerance below is relative and not absolute.
  for (int i = 0; i < 16; ++i) src[i] = -20.0f + 2.7f * float(i);
  const float params[2] = {1.0f, 0.0f};
  expVectorBlocks8(out, src, params, coefficients, 2);
  expVectorBlocks8_neon(outNeon, src, params, coefficients, 2);
  for (int i = 0; i < 16; ++i) {
    const double want = std::exp(double(src[i]));
    EXPECT_NEAR(out[i], want, 3e-4 * want) << src[i];
    EXPECT_NEAR(outNeon[i], want, 3e-4 * want) << src[i];
  }
  // The first case has just very negative inputs: e^-100 is subnormal as a float, so dividing
  // unshifted exponentials would lose nearly all precision. Shifted by the maximum, the answer is
  // about 0.731 and 0.269.
  const struct {
    std::vector<float> in;
    std::vector<double> want;
  } cases[] = {
      {{-100.0f, -101.0f}, {1.0 / (1.0 + std::exp(-1.0)), std::exp(-1.0) / (1.0 + std::exp(-1.0))}},
      // 200 below the maximum contributes exp(-87), not exp(-200).
      {{0.0f, -200.0f}, {1.0 / (1.0 + std::exp(-87.0)), std::exp(-87.0) / (1.0 + std::exp(-87.0))}},
      {{1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, {}},
  };
  for (const auto& c : cases) {
    const int n = int(c.in.size());
    std::vector<float> a(c.in.size()), b(c.in.size());
    softmaxVector(a.data(), c.in.data(), n);
    softmaxVector_neon(b.data(), c.in.data(), n);
    double total = 0.0, ref = 0.0;
    // The reference is taken relative to the last element. In the case without listed answers that
    // element is also the largest, so the terms are e^-4 up to 1, the sum is about 1.571 and the
    // last share about 0.636.
    for (float v : c.in) ref += std::exp(double(v) - double(c.in[size_t(n) - 1]));
    for (int i = 0; i < n; ++i) {
      const double want = c.want.empty() ? std::exp(double(c.in[size_t(i)]) - double(c.in[size_t(n) - 1])) / ref
                                         : c.want[size_t(i)];
      // The tolerance scales with the expected value, so the tiny share of exp(-87), about
      // 1.6e-38, is really checked: a result of 0 would be outside it.
      EXPECT_NEAR(a[size_t(i)], want, 3e-4 * want) << i;
      EXPECT_EQ(std::memcmp(&a[size_t(i)], &b[size_t(i)], 4), 0) << i;
      total += a[size_t(i)];
    }
    EXPECT_NEAR(total, 1.0, 1e-6);
  }
}

// The samplers over random images and lines: positions inside, outside and
// exactly half-way between pixels (ties), steps of every sign, counts off the
// 4- and 8-output steps.
TEST(NeonKernels, SamplersNearestAndBilinear) {
  Rng rng(kcheck::seed_from_env(0x3190));
  const struct {
    const char* name;
    int bpp;
    SamplerKernel portable, neon;
  } words[] = {{"sampleNearestC1", 1, sampleNearestC1, sampleNearestC1_neon},
               {"sampleNearestC4", 4, sampleNearestC4, sampleNearestC4_neon},
               {"sampleBilinearC1", 1, sampleBilinearC1, sampleBilinearC1_neon},
               {"sampleBilinearC4", 4, sampleBilinearC4, sampleBilinearC4_neon}};
  for (const auto& word : words) {
    Checker checker(word.name);
    for (int n = 0; n < kCases / 2; ++n) {
      const int w = rng.range(1, 9), h = rng.range(1, 6);
      // Rows may have up to three unused bytes at the end, so a kernel that took the width times
      // the pixel size as row distance would drift from row to row.
      const int stride = w * word.bpp + rng.range(0, 3);
      Buffer<uint8_t> image(size_t(stride) * size_t(h));
      image.fill([&] { return uint8_t(rng.chance(20) ? (rng.chance(50) ? 0 : 255) : rng.range(0, 255)); });
      // Halves and quarters make ties; a few NaN and huge starts.
      float points[4] = {float(rng.range(-12, 4 * w + 12)) / 4.0f, float(rng.range(-12, 4 * h + 12)) / 4.0f,
                         float(rng.range(-9, 9)) / 8.0f, float(rng.range(-9, 9)) / 8.0f};
      // NaN and 3e9 have no int32 value, and converting them directly is undefined in C++ while
      // vector instructions give a fixed result. The forms agree only if the position is brought
      // into range before the conversion.
      if (rng.chance(5)) points[rng.range(0, 1)] = rng.chance(50) ? NAN : 3e9f;
      if (rng.chance(30)) {
        // These steps are not exact binary fractions, so positions pick up rounding errors. Adding
        // the step repeatedly and multiplying it by the index then differ, and both forms have to
        // use the same way.
        points[2] = float(rng.u32() % 1000) / 997.0f;
        points[3] = -float(rng.u32() % 1000) / 991.0f;
      }
      const size_t count = size_t(rng.range(0, 21));
      Buffer<uint8_t> ref(count * size_t(word.bpp)), opt(count * size_t(word.bpp));
      // The limits passed are the last valid column and row, w - 1 and h - 1, not the sizes.
      word.portable(image.data(), ref.data(), points, count, w - 1, h - 1, stride);
      word.neon(image.data(), opt.data(), points, count, w - 1, h - 1, stride);
      checker.compare(ref, opt, describe({{"w", w}, {"h", h}, {"count", long(count)}}));
    }
    expectClean(checker);
  }
}

// Hand-worked sampler cases: ties to even for nearest, the 2 x 2 bilinear
// weights 0.1875, 0.0625, 0.5625, 0.1875, clamping beyond the last column.
TEST(NeonKernels, SamplersHandWorked) {
  const uint8_t row[8] = {10, 20, 30, 40, 50, 60, 70, 80};
  for (SamplerKernel k : {SamplerKernel(sampleNearestC1), SamplerKernel(sampleNearestC1_neon)}) {
    // Ties go to the even neighbour: 2.5 to 2, 3.5 and 4.5 to 4, 5.5 and 6.5 to 6, which picks 30,
    // 50, 50, 70, 70. Rounding halves up would give 40 for the first.
    const float at[4] = {2.5f, 0.0f, 1.0f, 0.0f};  // 2.5, 3.5, 4.5, 5.5, 6.5
    uint8_t out[5];
    k(row, out, at, 5, 7, 0, 8);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{30, 50, 50, 70, 70}));
    const float neg[4] = {-3.0f, 0.0f, 0.0f, 0.0f};
    k(row, out, neg, 1, 7, 0, 8);
    EXPECT_EQ(out[0], 10);
  }
  // 2 x 2 RGBA source; channel c of pixel (x, y) = 16 (2y + x) + 4c.
  uint8_t image[16];
  for (int p = 0; p < 4; ++p)
    for (int c = 0; c < 4; ++c) image[4 * p + c] = uint8_t(16 * p + 4 * c);
  for (SamplerKernel k : {SamplerKernel(sampleBilinearC4), SamplerKernel(sampleBilinearC4_neon)}) {
    // At (0.25, 0.75) the weights are 0.75 * 0.25, 0.25 * 0.25, 0.75 * 0.75 and 0.25 * 0.75 for
    // the pixels in row order. For channel 0 this is 0 + 1 + 18 + 9 = 28, and 4 more for each
    // further channel.
    const float at[4] = {0.25f, 0.75f, 0.0f, 0.0f};
    uint8_t out[4];
    k(image, out, at, 1, 1, 1, 8);
    for (int c = 0; c < 4; ++c) {
      const double v = 0.1875 * (4 * c) + 0.0625 * (16 + 4 * c) + 0.5625 * (32 + 4 * c) + 0.1875 * (48 + 4 * c);
      EXPECT_EQ(out[c], uint8_t(std::nearbyint(v))) << c;
    }
  }
  for (SamplerKernel k : {SamplerKernel(sampleBilinearC1), SamplerKernel(sampleBilinearC1_neon)}) {
    // The start is already two columns beyond the last one and the step leads further out, so each
    // output is the last pixel, 80. Nine outputs are one more than the 8-output step, so the tail
    // is covered too.
    const float beyond[4] = {9.0f, 0.0f, 0.25f, 0.0f};
    uint8_t out[9];
    k(row, out, beyond, 9, 7, 0, 8);
    for (uint8_t v : out) EXPECT_EQ(v, 80);
  }
}

TEST(NeonKernels, TransposeWords) {
  Rng rng(kcheck::seed_from_env(0x3191));
  Checker checker("transposeWords");
  for (int n = 0; n < kCases; ++n) {
    const int rows = rng.range(1, 13), columns = rng.range(1, 13);
    const int srcStride = columns + rng.range(0, 3), dstStride = rows + rng.range(0, 3);
    Buffer<int32_t> src(size_t(rows) * size_t(srcStride));
    src.fill([&] { return int32_t(rng.u32()); });
    // The last output row ends after its rows elements without a gap, like the other outputs with
    // strides in these tests.
    const size_t size = size_t(columns - 1) * size_t(dstStride) + size_t(rows);
    Buffer<int32_t> ref(size), opt(size);
    const int32_t dims[4] = {rows, columns, srcStride, dstStride};
    transposeWordsPortable(ref.data(), src.data(), dims);
    transposeWords_neon(opt.data(), src.data(), dims);
    checker.compare(ref, opt, describe({{"rows", rows}, {"columns", columns}}));
    // A direct check of the NEON result against the definition. The comparison above cannot tell
    // if both forms make the same mistake; this one can.
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c)
        if (opt[size_t(c) * size_t(dstStride) + size_t(r)] != src[size_t(r) * size_t(srcStride) + size_t(c)])
          ADD_FAILURE() << "element " << r << "," << c << " of " << rows << "x" << columns;
  }
  expectClean(checker);
}

// Every Winograd transform of both forms: random C4 points with gaps
// between lines and points, outputs poisoned around the written vectors.
TEST(NeonKernels, WinogradTransforms) {
  Rng rng(kcheck::seed_from_env(0x3192));
  Checker packed("packedSourceTransform"), tile("tileSourceTransform"), dest("unrolledDestTransform");
  for (int alpha : {4, 6, 8}) {
    for (int n = 0; n < 20; ++n) {
      // 48 floats per point: 12 tiles of 4 channels. The transform also rewrites its source, so
      // each form works on its own copy, and src keeps the original for the checks below.
      Buffer<float> src = filled(rng, size_t(48 * alpha));
      Buffer<float> srcRef(src.size()), srcOpt(src.size());
      for (size_t i = 0; i < src.size(); ++i) srcRef[i] = srcOpt[i] = src[i];
      const size_t dstStep = size_t(48 + 4 * rng.range(0, 2));
      Buffer<float> ref(dstStep * size_t(alpha - 1) + 48), opt(ref.size());
      selectWinogradSourceTransform(alpha, alpha, 12, 1, 4)(srcRef.data(), ref.data(), dstStep);
      selectWinogradSourceTransform_neon(alpha, alpha, 12, 1, 4)(srcOpt.data(), opt.data(), dstStep);
      packed.compare(ref, opt, describe({{"alpha", alpha}}));
      // The same sums as the tile transform with one line per tile (tiles 4
      // floats apart, points 48): only the layouts differ.
      std::vector<float> padded(size_t(48 * alpha + 64), 0.0f), lines(size_t(64 * alpha));
      for (size_t i = 0; i < src.size(); ++i) padded[i] = src[i];
      for (int t = 0; t < 12; t += alpha)
        selectWinogradTileSourceTransform(alpha, alpha)(padded.data() + 4 * t, lines.data() + 4 * t, 4, 4, 48, 64);
      // The packed output puts the 12 tiles of one channel together, the tile transform the 4
      // channels of one tile, hence 12 * c + t against 4 * t + c. memcmp demands the same bits,
      // signed zeros included.
      for (int o = 0; o < alpha; ++o)
        for (int c = 0; c < 4; ++c)
          for (int t = 0; t < 12; ++t)
            if (std::memcmp(&ref[size_t(o) * dstStep + size_t(12 * c + t)], &lines[size_t(64 * o + 4 * t + c)], 4) != 0)
              ADD_FAILURE() << "packed alpha " << alpha << " o " << o << " c " << c << " t " << t;
      // The source has to be left rearranged from tile-major to channel-major within each point.
      // Channel 2 of tile 5 moves from offset 4 * 5 + 2 = 22 to 12 * 2 + 5 = 29.
      for (int t = 0; t < 12; ++t)
        for (int c = 0; c < 4; ++c)
          for (int k = 0; k < alpha; ++k)
            if (std::memcmp(&srcRef[size_t(48 * k + 12 * c + t)], &src[size_t(48 * k + 4 * t + c)], 4) != 0)
              ADD_FAILURE() << "source not channel-major after the packed transform";
      packed.compare(srcRef, srcOpt, describe({{"alpha", alpha}, {"in-place source", 1}}));
    }
    for (int n = 0; n < 20; ++n) {
      // Steps in C4 vectors, lines and points interleaved either way.
      const bool pointsInner = rng.chance(50);
      // Either the points of a line are adjacent and the lines alpha vectors apart, or the other
      // way round. The destination order is drawn separately, so a call may also transpose.
      const size_t sp = pointsInner ? 4 : size_t(4 * alpha), sl = pointsInner ? size_t(4 * alpha) : 4;
      const size_t dp = rng.chance(50) ? 4 : size_t(4 * alpha + 4), dl = dp == 4 ? size_t(4 * alpha) : 4;
      Buffer<float> src = filled(rng, size_t(4 * alpha * alpha));
      // The furthest vector is the last line of the last point, and its 4 floats end the buffer.
      // When the points are the outer step, 4 floats between them belong to no line and stay
      // untouched.
      const size_t size = dl * size_t(alpha - 1) + dp * size_t(alpha - 1) + 4;
      Buffer<float> ref(size), opt(size);
      selectWinogradTileSourceTransform(alpha, alpha)(src.data(), ref.data(), sl, dl, sp, dp);
      selectWinogradTileSourceTransform_neon(alpha, alpha)(src.data(), opt.data(), sl, dl, sp, dp);
      tile.compare(ref, opt, describe({{"alpha", alpha}, {"pointsInner", pointsInner}}));
    }
    for (int unit = 2; unit < alpha; ++unit) {
      // The table is indexed directly by the number of columns, so it needs alpha + 1 entries; 9
      // covers alpha = 8. Entry 0 has no meaning as a column count, and the loop starts at 1.
      WinogradDestKernel rowRef[9], rowOpt[9];
      chooseWinoDestUnrollTransform(rowRef, 9, alpha, unit);
      chooseWinoDestUnrollTransform_neon(rowOpt, 9, alpha, unit);
      for (int columns = 1; columns <= alpha; ++columns) {
        Buffer<float> src = filled(rng, size_t(4 * alpha * alpha));
        const size_t sc = 4, sp = size_t(4 * alpha);
        // Each column gives unit vectors, adjacent in the output, so the column step is at least 4
        // * unit floats. Half of the cases add a gap of one vector.
        const size_t dc = size_t(4 * unit + 4 * rng.range(0, 1)), dp = 4;
        const size_t size = dc * size_t(columns - 1) + dp * size_t(unit - 1) + 4;
        Buffer<float> ref(size), opt(size);
        rowRef[columns](src.data(), ref.data(), sc, dc, sp, dp);
        rowOpt[columns](src.data(), opt.data(), sc, dc, sp, dp);
        dest.compare(ref, opt, describe({{"alpha", alpha}, {"unit", unit}, {"columns", columns}}));
      }
    }
  }
  for (const Checker* c : {&packed, &tile, &dest}) expectClean(*c);
}

// The selectors' answers and the hand-worked size-4 lines.
TEST(NeonKernels, WinogradSelectorsAndSize4Lines) {
  for (auto selectPacked : {selectWinogradSourceTransform, selectWinogradSourceTransform_neon}) {
    EXPECT_NE(selectPacked(6, 6, 12, 1, 4), nullptr);
    // A refused size is answered with a null pointer, so callers have to test the result before
    // calling it. Of the variants tried, the packed selector takes 6 by 6 with 12 tiles and
    // declines 16 tiles or unequal sides.
    EXPECT_EQ(selectPacked(6, 6, 16, 1, 4), nullptr);
    EXPECT_EQ(selectPacked(6, 4, 12, 1, 4), nullptr);
  }
  for (auto selectTile : {selectWinogradTileSourceTransform, selectWinogradTileSourceTransform_neon}) {
    EXPECT_EQ(selectTile(5, 5), nullptr);
    EXPECT_NE(selectTile(8, 8), nullptr);
    // Lane l of point k is k + 1 + 10 l: (x0 - x2, x1 + x2, x2 - x1, x3 - x1).
    float line[16], out[16];
    for (int k = 0; k < 4; ++k)
      for (int l = 0; l < 4; ++l) line[4 * k + l] = float(k * k + 1 + 10 * l);
    // With both line steps 0, the lines the kernel goes through all read and write the same place,
    // so buffers for a single line of 4 points are enough.
    selectTile(4, 4)(line, out, 0, 0, 4, 4);
    for (int l = 0; l < 4; ++l) {
      const float x0 = line[l], x1 = line[4 + l], x2 = line[8 + l], x3 = line[12 + l];
      EXPECT_EQ(out[l], x0 - x2);
      EXPECT_EQ(out[4 + l], x1 + x2);
      EXPECT_EQ(out[8 + l], x2 - x1);
      EXPECT_EQ(out[12 + l], x3 - x1);
    }
  }
  for (auto choose : {chooseWinoDestUnrollTransform, chooseWinoDestUnrollTransform_neon}) {
    // Entries start as a stand-in kernel, so that clearing shows.
    const WinogradDestKernel standIn = [](const float*, float*, size_t, size_t, size_t, size_t) {};
    WinogradDestKernel row[9];
    for (auto& r : row) r = standIn;
    // For an unsupported unit the whole row has to be cleared, not left as it was. Otherwise a
    // caller testing for null would find a stale kernel and run it.
    choose(row, 9, 8, 1);
    for (auto r : row) EXPECT_EQ(r, nullptr);
    for (auto& r : row) r = standIn;
    choose(row, 9, 4, 3);
    EXPECT_EQ(row[0], nullptr);
    // Entries 1 to alpha are replaced and the rest cleared, even though the row is longer than
    // this alpha needs.
    for (int j = 1; j <= 4; ++j) EXPECT_TRUE(row[j] != nullptr && row[j] != standIn);
    for (int j = 5; j < 9; ++j) EXPECT_EQ(row[j], nullptr);
    // alpha 4, unit 2, one column (x0 .. x3): (x0 + x1 + x2, x1 - x2 + x3).
    choose(row, 9, 4, 2);
    float column[16], out[8];
    for (int i = 0; i < 16; ++i) column[i] = float(i * i % 23) - 7.0f;
    // One column, so its steps can be 0. In lane 0 the points are -7, 9, 11 and -1, which gives -7
    // + 9 + 11 = 13 and 9 - 11 - 1 = -3. The values are small whole numbers, so equality is exact.
    row[1](column, out, 0, 0, 4, 4);
    for (int l = 0; l < 4; ++l) {
      EXPECT_EQ(out[l], column[l] + column[4 + l] + column[8 + l]);
      EXPECT_EQ(out[4 + l], column[4 + l] - column[8 + l] + column[12 + l]);
    }
  }
}

// B^T on both axes, times G g G^T, A^T on both axes gives the direct
// correlation of the tile with the kernel, for every (alpha, unit); G is the
// pairing weight transform worked out by hand (rows P^j / n, the last row
// (0, .., 0, 1)) and the product is taken in double.
TEST(NeonKernels, WinogradRoundTripIsCorrelation) {
  const double points[7] = {0, 1, -1, 2, -2, 3, -3};
  // One divisor for each finite point, so the lists have 3, 5 and 7 entries for alpha 4, 6 and 8,
  // found at index alpha / 2 - 2. They belong with the scaling of the source transforms: changing
  // one without the other breaks the round trip.
  const std::vector<double> norms[3] = {{1, 2, 2}, {4, -6, -6, 24, 24}, {36, 48, 48, -120, -120, 720, 720}};
  Rng rng(kcheck::seed_from_env(0x3193));
  for (int form = 0; form < 2; ++form)
    for (int alpha : {4, 6, 8}) {
      const std::vector<double>& n = norms[alpha / 2 - 2];
      const WinogradTileSourceKernel source =
          form == 0 ? selectWinogradTileSourceTransform(alpha, alpha) : selectWinogradTileSourceTransform_neon(alpha, alpha);
      for (int unit = 2; unit < alpha; ++unit) {
        // The kernel size that goes with a tile: alpha = 6 and unit = 4 leave k = 3. Each of the
        // unit by unit outputs then sees a full k by k window inside the alpha by alpha input.
        const int k = alpha - unit + 1;
        std::vector<double> G(size_t(alpha * k), 0.0);
        // Row i holds the powers of its point, 1, P, P^2 and so on, divided by the norm; pow(0, 0)
        // is 1, so row 0 is 1 over the norm followed by zeros. The last row stands apart and picks
        // the highest kernel coefficient.
        for (int i = 0; i + 1 < alpha; ++i)
          for (int j = 0; j < k; ++j) G[size_t(i * k + j)] = std::pow(points[i], j) / n[size_t(i)];
        G[size_t((alpha - 1) * k + k - 1)] = 1.0;
        std::vector<float> d(size_t(4 * alpha * alpha)), g(size_t(k * k));
        for (auto& v : d) v = float(rng.range(-64, 64)) / 16.0f;
        for (auto& v : g) v = float(rng.range(-64, 64)) / 16.0f;
        // V = B^T d B (rows, then columns; position m x alpha + c).
        std::vector<float> mid(d.size()), V(d.size());
        source(d.data(), mid.data(), size_t(4 * alpha), 4, 4, size_t(4 * alpha));
        source(mid.data(), V.data(), size_t(4 * alpha), 4, 4, size_t(4 * alpha));
        std::vector<float> M(d.size());
        for (int a = 0; a < alpha; ++a)
          for (int b = 0; b < alpha; ++b) {
            double u = 0.0;
            for (int i = 0; i < k; ++i)
              for (int j = 0; j < k; ++j) u += G[size_t(a * k + i)] * g[size_t(i * k + j)] * G[size_t(b * k + j)];
            // The product is taken point by point, with one weight u for the four lanes, so four
            // independent planes are filtered by the same kernel at once.
            for (int l = 0; l < 4; ++l) M[size_t((a * alpha + b) * 4 + l)] = float(u) * V[size_t((a * alpha + b) * 4 + l)];
          }
        WinogradDestKernel row[9];
        if (form == 0)
          chooseWinoDestUnrollTransform(row, 9, alpha, unit);
        else
          chooseWinoDestUnrollTransform_neon(row, 9, alpha, unit);
        std::vector<float> half(size_t(4 * alpha * unit)), y(size_t(4 * unit * unit));
        // The first pass runs down the columns and cuts alpha rows to unit, with alpha columns
        // still to go, hence row[alpha]. The second runs along the unit rows that remain, hence
        // row[unit]. half is sized for the state between them.
        row[alpha](M.data(), half.data(), 4, 4, size_t(4 * alpha), size_t(4 * alpha));
        row[unit](half.data(), y.data(), size_t(4 * alpha), size_t(4 * unit), 4, 4);
        for (int r = 0; r < unit; ++r)
          for (int c = 0; c < unit; ++c)
            for (int l = 0; l < 4; ++l) {
              // scale sums the magnitudes of the terms, while want may cancel to near zero.
              // Rounding errors follow the magnitudes, so the tolerance is built on scale, with 1
              // as a floor and a factor alpha for the larger transforms.
              double want = 0.0, scale = 0.0;
              for (int i = 0; i < k; ++i)
                for (int j = 0; j < k; ++j) {
                  const double term = double(d[size_t(((r + i) * alpha + c + j) * 4 + l)]) * g[size_t(i * k + j)];
                  want += term;
                  scale += std::fabs(term);
                }
              EXPECT_NEAR(y[size_t((r * unit + c) * 4 + l)], want, 2e-4 * (scale + 1.0) * alpha)
                  << "form " << form << " alpha " << alpha << " unit " << unit << " at " << r << "," << c;
            }
      }
    }
}

// Pooling windows of every size, stride and padding (windows reaching into
// the padding and past the edge, count modes), planes of extreme values.
TEST(NeonKernels, PoolingC4) {
  Rng rng(kcheck::seed_from_env(0x3194));
  Checker avg("avgPoolC4"), max("maxPoolC4");
  for (int n = 0; n < kCases / 2; ++n) {
    PoolWindow w;
    w.inW = rng.range(1, 9), w.inH = rng.range(1, 7);
    w.kernelX = rng.range(1, 4), w.kernelY = rng.range(1, 4);
    w.strideX = rng.range(1, 3), w.strideY = rng.range(1, 3);
    w.padX = rng.range(0, 2), w.padY = rng.range(0, 2);
    // The usual output size, sometimes with one window more, which then reaches past the padded
    // edge. A kernel larger than the padded input would give zero or less: input 1, no padding,
    // kernel 4, stride 1 gives -2. The maximum with 1 keeps the output non-empty.
    w.outW = std::max(1, (w.inW + 2 * w.padX - w.kernelX) / w.strideX + 1 + rng.range(0, 1));
    w.outH = std::max(1, (w.inH + 2 * w.padY - w.kernelY) / w.strideY + 1 + rng.range(0, 1));
    // Both count settings are drawn for the maximum kernels too, since the two pairs share the
    // window; there they serve to show that both forms still agree.
    w.padCountType = rng.range(0, 2);
    w.averageCountMode = rng.range(0, 2);
    Buffer<float> plane = filled(rng, size_t(4 * w.inW * w.inH));
    const size_t size = size_t(4 * w.outW * w.outH);
    // The two pairs have the same type, so one loop runs both. The portable pointer of the pair
    // then decides which checker receives the result.
    for (auto kernels : {std::make_pair(avgPoolC4, avgPoolC4_neon), std::make_pair(maxPoolC4, maxPoolC4_neon)}) {
      Buffer<float> ref(size), opt(size);
      kernels.first(plane.data(), ref.data(), w);
      kernels.second(plane.data(), opt.data(), w);
      (kernels.first == avgPoolC4 ? avg : max)
          .compare(ref, opt, describe({{"in", w.inW * 100 + w.inH}, {"k", w.kernelX * 10 + w.kernelY},
                                       {"s", w.strideX * 10 + w.strideY}, {"pad", w.padX * 10 + w.padY}}));
    }
  }
  expectClean(avg);
  expectClean(max);
}

// Grid coordinates (rows with gaps, odd widths, corners aligned or not) and
// the sampling at them: nearest and bilinear, zeros and border, positions
// inside, on pixel centres, outside and NaN.
TEST(NeonKernels, GridSampleCoordinatesAndInterpolation) {
  Rng rng(kcheck::seed_from_env(0x3195));
  Checker coordinates("gridSampleCoordinates"), interpolate("gridSampleInterpolate");
  for (int n = 0; n < kCases / 2; ++n) {
    const int IH = rng.range(1, 6), IW = rng.range(1, 6), OH = rng.range(1, 4), OW = rng.range(1, 7);
    // Two floats, x and y, per grid point, with room for up to two unused points at the end of a
    // row. The coordinate output has no such gaps.
    const size_t rowStride = size_t(2 * OW + 2 * rng.range(0, 2));
    Buffer<float> grid(rowStride * size_t(OH));
    // Full mantissas (so that a product rounded before the sum shows) and
    // now and then a pixel centre or NaN.
    grid.fill([&] {
      if (rng.chance(3)) return NAN;
      // Steps of 1/64 from -1.25 to 1.25 hit -1, 0 and 1 exactly, where positions fall on edges
      // and centres. The next line covers the same range with arbitrary fractions, so about a
      // fifth of those lie outside -1 to 1.
      if (rng.chance(20)) return float(rng.range(-80, 80)) / 64.0f;
      return float(rng.u32()) / 4294967296.0f * 2.5f - 1.25f;
    });
    const bool align = rng.chance(50);
    Buffer<float> cr(size_t(2 * OH * OW)), co(size_t(2 * OH * OW));
    gridSampleCoordinates(cr.data(), grid.data(), IH, IW, OH, OW, rowStride, align);
    gridSampleCoordinates_neon(co.data(), grid.data(), IH, IW, OH, OW, rowStride, align);
    coordinates.compare(cr, co, describe({{"OH", OH}, {"OW", OW}, {"align", align}}));
    const int blocks = rng.range(1, 3), pixels = OH * OW;
    const size_t srcBlock = size_t(4 * IH * IW + 4 * rng.range(0, 1)), dstBlock = size_t(4 * pixels);
    Buffer<float> src = filled(rng, srcBlock * size_t(blocks));
    const bool nearest = rng.chance(40), zeros = rng.chance(50);
    Buffer<float> ir(dstBlock * size_t(blocks)), io(dstBlock * size_t(blocks));
    // Both forms get cr, the portable coordinates, so a difference in the coordinate kernel is
    // reported there and does not show up a second time as an interpolation failure.
    gridSampleInterpolate(ir.data(), src.data(), cr.data(), IH, IW, pixels, blocks, srcBlock, dstBlock, nearest, zeros);
    gridSampleInterpolate_neon(io.data(), src.data(), cr.data(), IH, IW, pixels, blocks, srcBlock, dstBlock, nearest,
                               zeros);
    interpolate.compare(ir, io, describe({{"IH", IH}, {"IW", IW}, {"nearest", nearest}, {"zeros", zeros}}));
  }
  expectClean(coordinates);
  expectClean(interpolate);
}

// The strided deconvolution's small-matrix products: term counts 1 .. 9
// (steps of four, three and one), elements of 1 .. 3 C4 vectors; NEON against
// portable bit for bit, both against a double-precision product.
TEST(NeonKernels, BlockTransforms) {
  Rng rng(kcheck::seed_from_env(0x3196));
  Checker left("blockTransformLeft"), right("blockTransformRight");
  for (int t = 0; t < kCases / 2; ++t) {
    const size_t n = size_t(rng.range(1, 5)), a = size_t(rng.range(1, 5)), b = size_t(rng.range(1, 9));
    const size_t c = size_t(rng.range(1, 3)), e = 4 * c;
    const bool isLeft = rng.chance(50);
    // Left: src b x n, M b x a, dst a x n. Right: src a x b, M b x n, dst a x n.
    Buffer<float> src(isLeft ? b * n * e : a * b * e), M(isLeft ? b * a : b * n);
    // Full mantissas, so that another grouping of the sums rounds otherwise.
    src.fill([&] { return (float(rng.u32()) / 4294967296.0f - 0.5f) * 12.0f; });
    // A fifth of the matrix entries are exactly zero, so a form that skipped zero terms, or did
    // not, has to give the same bits as the other.
    M.fill([&] { return rng.chance(20) ? 0.0f : (float(rng.u32()) / 4294967296.0f - 0.5f) * 4.0f; });
    Buffer<float> ref(a * n * e), opt(a * n * e);
    if (isLeft) {
      blockTransformLeftPortable(src.data(), M.data(), ref.data(), n, a, b, c);
      blockTransformLeft_neon(src.data(), M.data(), opt.data(), n, a, b, c);
    } else {
      blockTransformRightPortable(src.data(), M.data(), ref.data(), n, a, b, c);
      blockTransformRight_neon(src.data(), M.data(), opt.data(), n, a, b, c);
    }
    (isLeft ? left : right).compare(ref, opt, describe({{"n", long(n)}, {"a", long(a)}, {"b", long(b)}, {"c", long(c)}}));
    // Only the portable result is measured against the double sum; the NEON result is tied to it
    // by the bitwise comparison above.
    for (size_t r = 0; r < a; ++r)
      for (size_t j = 0; j < n; ++j)
        for (size_t v = 0; v < e; ++v) {
          double want = 0.0;
          // On the left M is used transposed: output row r takes M[q][r] * src[q][j] over q. On
          // the right it is used as stored: src[r][q] * M[q][j]. The two indexings in this line
          // are the definition the kernels have to meet.
          for (size_t q = 0; q < b; ++q)
            want += isLeft ? double(M[q * a + r]) * src[(q * n + j) * e + v] : double(src[(r * b + q) * e + v]) * M[q * n + j];
          // The tolerance has an absolute part of 1e-4, because terms of up to 12 in size may
          // cancel to a result near zero, where a purely relative limit would be too strict.
          EXPECT_NEAR(ref[(r * n + j) * e + v], want, 1e-4 * (std::fabs(want) + 1.0)) << (isLeft ? "left" : "right");
        }
  }
  expectClean(left);
  expectClean(right);
}

TEST(NeonKernels, TableChoosesItsForms) {
  // The table is filled by this call, so it comes before the first look at the pointers. The
  // expectations below compare function addresses: they pin which form was chosen, not what it
  // computes.
  initCoreKernelTable();
  const CoreKernelTable* t = getCoreKernelTable();
#if defined(__aarch64__)
  EXPECT_EQ(t->multiplyPackedTile, &multiplyPackedTile_neon);
  EXPECT_EQ(t->multiplyPackedTilePartial, &multiplyPackedTilePartial_neon);
  EXPECT_EQ(t->packLeftMatrix, &packLeftMatrix_neon);
  EXPECT_EQ(t->packRightMatrix, &packRightMatrix_neon);
  EXPECT_EQ(t->combineStrassenProducts, &combineStrassenProducts_neon);
  EXPECT_EQ(t->depthwiseOutputRow, &depthwiseOutputRow_neon);
  EXPECT_EQ(t->depthwise3x3Tile, &depthwise3x3Tile_neon);
  EXPECT_EQ(t->addBiasAndClamp, &addBiasAndClamp_neon);
  EXPECT_EQ(t->preluPerChannelC4, &preluPerChannelC4_neon);
  EXPECT_EQ(t->packToNC4HW4, &packToNC4HW4_neon);
  EXPECT_EQ(t->unpackFromNC4HW4, &unpackFromNC4HW4_neon);
  EXPECT_EQ(t->convertNV21ToBGR, &convertNV21ToBGR_neon);
  EXPECT_EQ(t->normalizePixelsC4, &normalizePixelsC4_neon);
  EXPECT_EQ(t->avgPoolC4, &avgPoolC4_neon);
  EXPECT_EQ(t->maxPoolC4, &maxPoolC4_neon);
  EXPECT_EQ(t->gridSampleCoordinates, &gridSampleCoordinates_neon);
  EXPECT_EQ(t->gridSampleInterpolate, &gridSampleInterpolate_neon);
  EXPECT_EQ(t->selectWinogradSourceRowTransform, &selectWinogradTileSourceTransform_neon);
  EXPECT_EQ(t->chooseWinoDestUnrollTransform, &chooseWinoDestUnrollTransform_neon);
  EXPECT_EQ(t->selectWinogradSourceTransform, &selectWinogradSourceTransform_neon);
  // The selector takes the wanted block size by pointer, so it needs a variable rather than a
  // constant.
  int bs = 4;
  EXPECT_EQ(t->selectSparseMatMul(&bs), &sparseMatMulBlock4_neon);
#else
  // Through SIMDe: the twins measured faster than the portable kernels;
  // the tile product's AVX2 form faster again, where the processor has it.
#if defined(__x86_64__)
  if (cpuHasAvx2()) {
    // The choice is made at run time, so the expectation follows the same processor test. The else
    // before the #endif joins the block after it; on other architectures that block stands alone
    // and is always run.
    EXPECT_EQ(t->multiplyPackedTile, &multiplyPackedTile_avx2);
    EXPECT_EQ(t->multiplyPackedTilePartial, &multiplyPackedTilePartial_avx2);
  } else
#endif
  {
    EXPECT_EQ(t->multiplyPackedTile, &multiplyPackedTile_neon);
    EXPECT_EQ(t->multiplyPackedTilePartial, &multiplyPackedTilePartial_neon);
  }
  EXPECT_EQ(t->depthwiseOutputRow, &depthwiseOutputRow_neon);
  EXPECT_EQ(t->addBiasAndClamp, &addBiasAndClamp_neon);
  // Here the portable forms are expected although NEON twins exist, so a table that took the twin
  // for each kernel would fail. Moving a kernel to another form means changing its line in the
  // matching branch.
  EXPECT_EQ(t->packLeftMatrix, &packLeftMatrix);
  EXPECT_EQ(t->packToNC4HW4, &packToNC4HW4);
  EXPECT_EQ(t->convertNV21ToBGR, &convertNV21ToBGR);
  EXPECT_EQ(t->normalizePixelsC4, &normalizePixelsC4);
  EXPECT_EQ(t->avgPoolC4, &avgPoolC4);
  EXPECT_EQ(t->maxPoolC4, &maxPoolC4_neon);
  EXPECT_EQ(t->gridSampleCoordinates, &gridSampleCoordinates_neon);
  EXPECT_EQ(t->gridSampleInterpolate, &gridSampleInterpolate_neon);
  EXPECT_EQ(t->selectWinogradSourceRowTransform, &selectWinogradTileSourceTransform_neon);
  EXPECT_EQ(t->chooseWinoDestUnrollTransform, &chooseWinoDestUnrollTransform_neon);
  EXPECT_EQ(t->selectWinogradSourceTransform, &selectWinogradSourceTransform_neon);
#endif
#if defined(__aarch64__)
  EXPECT_EQ(samplerKernels().bilinearC4, &sampleBilinearC4_neon);
  EXPECT_EQ(samplerKernels().nearestC1, &sampleNearestC1_neon);
#else
  // The samplers are reached through their own accessor, not the core table, and outside aarch64
  // both entries checked are the portable ones.
  EXPECT_EQ(samplerKernels().bilinearC4, &sampleBilinearC4);
  EXPECT_EQ(samplerKernels().nearestC1, &sampleNearestC1);
#endif
  // Words of the image-process path filled in both builds.
  EXPECT_EQ(t->swapRedBlueC4, &swapRedBlueC4);
  EXPECT_EQ(t->normalizePixelsC1, &normalizePixelsC1);
  EXPECT_EQ(t->normalizePixelsC3, &normalizePixelsC3);
}

}  // namespace
}  // namespace hnq
