// The Advanced SIMD kernels against their portable twins, word by word, on
// random cases: every pack size and channel count (odd and even C4 block
// counts, partial 8-column blocks), tails that are not a multiple of the
// vector width, strides with gaps, and values from signed zeros and
// subnormals to magnitudes whose sums overflow. Outputs start poisoned and
// sit between guard zones; the twins must give the same bits (they do the
// same float operations in the same order). Natively on aarch64 (and under
// qemu), through SIMDe elsewhere.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "hnq_kernels/core_kernel_table.h"
#include "hnq_kernels/core_kernels_neon.h"
#include "kernel_check/kernel_check.h"

namespace hnq {
namespace {

using kcheck::Buffer;
using kcheck::Checker;
using kcheck::Rng;

constexpr int kCases = 300;

// Mostly ordinary values, with signed zeros, subnormals, large magnitudes
// and (rarely) infinities.
float extremeValue(Rng& rng) {
  switch (rng.range(0, 19)) {
    case 0: return 0.0f;
    case 1: return -0.0f;
    case 2: return (rng.chance(50) ? 1 : -1) * 1e-40f * float(rng.range(1, 100));
    case 3: return (rng.chance(50) ? 1 : -1) * 1e18f * float(rng.range(1, 1000));
    case 4:
      return rng.chance(90) ? float(rng.range(-3, 3))
                            : (rng.chance(50) ? 1 : -1) * std::numeric_limits<float>::infinity();
    default: return float(int(rng.u32() % 20001) - 10000) / 1024.0f;
  }
}

template <class T = float>
Buffer<T> filled(Rng& rng, size_t count) {
  Buffer<T> b(count, sizeof(float) * size_t(rng.range(0, 3)));
  b.fill([&] { return T(extremeValue(rng)); });
  return b;
}

// {1, bias multiplier, lower, upper}: no clamp, ReLU, ReLU6 or random bounds.
std::vector<float> randomPost(Rng& rng) {
  const float big = std::numeric_limits<float>::max();
  switch (rng.range(0, 3)) {
    case 0: return {1.0f, 1.0f, -big, big};
    case 1: return {1.0f, 1.0f, 0.0f, big};
    case 2: return {1.0f, 1.0f, 0.0f, 6.0f};
    default: {
      const float lo = float(rng.range(-50, 10)) / 4.0f;
      return {1.0f, float(rng.range(-8, 8)) / 4.0f, lo, lo + float(rng.range(0, 60)) / 4.0f};
    }
  }
}

std::string describe(std::initializer_list<std::pair<const char*, long>> fields) {
  std::ostringstream o;
  for (const auto& f : fields) o << f.first << "=" << f.second << " ";
  return o.str();
}

void expectClean(const Checker& c) {
  EXPECT_TRUE(c.ok()) << c.report();
  EXPECT_GT(c.cases(), 0);
}

TEST(NeonKernels, PackLeftMatrix) {
  Rng rng(kcheck::seed_from_env(0x3101));
  Checker checker("packLeftMatrix");
  for (int n = 0; n < kCases; ++n) {
    const int eDest = rng.chance(50) ? 12 : 16;
    const int groups = rng.range(1, 3);
    const int xStride = rng.range(1, 3);
    std::vector<int32_t> el;
    std::vector<Buffer<float>> sources;
    std::vector<const float*> pointers;
    int eMax = 0, rows = 0;
    for (int g = 0; g < groups; ++g) {
      // Whole tiles (the transposing path) or part of one (element path).
      const int e = rng.chance(50) ? eDest : rng.range(1, eDest);
      const int l = rng.range(1, 19);
      const int eOffset = rng.range(0, eDest - e);
      const int lOffset = rng.range(0, 5);
      el.insert(el.end(), {e, l, eOffset, lOffset});
      eMax = std::max(eMax, e);
      rows = std::max(rows, lOffset + l);
    }
    const int eReal = eMax * xStride + rng.range(0, 3);
    for (int g = 0; g < groups; ++g) {
      const int l = el[size_t(4 * g + 1)];
      sources.push_back(filled(rng, size_t((l + 3) / 4) * size_t(eReal) * 4));
    }
    for (auto& s : sources) pointers.push_back(s.data());
    const int32_t info[4] = {groups, eReal, eDest, xStride};
    Buffer<float> ref(size_t(rows * eDest)), opt(size_t(rows * eDest));
    packLeftMatrix(ref.data(), pointers.data(), info, el.data());
    packLeftMatrix_neon(opt.data(), pointers.data(), info, el.data());
    checker.compare(ref, opt, describe({{"eDest", eDest}, {"groups", groups}, {"xStride", xStride}}));
  }
  expectClean(checker);
}

// One packed tile product: h output channels, depth l, a B with optional
// extra stride per block, C blocks with a gap between them.
struct TileCase {
  size_t h, l, bExtra, cStride, aStride, eSize;
  bool post, bias;
};

TileCase randomTile(Rng& rng, bool partial) {
  TileCase c;
  c.h = size_t(rng.range(1, 37));
  c.l = size_t(rng.range(1, 40));
  c.bExtra = rng.chance(30) ? size_t(8 * rng.range(1, 3)) : 0;
  c.eSize = partial ? size_t(rng.range(1, 11)) : 12;
  c.aStride = partial ? c.eSize + size_t(rng.range(0, 13)) : 12;
  c.cStride = 4 * c.eSize + size_t(4 * rng.range(0, 3));
  c.post = rng.chance(70);
  c.bias = c.post && rng.chance(80);
  return c;
}

void checkTile(Checker& checker, Rng& rng, const TileCase& c, bool partial) {
  const size_t hC4 = (c.h + 3) / 4, blocks = (c.h + 7) / 8;
  Buffer<float> A = filled(rng, c.l * c.aStride);
  Buffer<float> B = filled(rng, blocks * (c.l * 8 + c.bExtra));
  Buffer<float> bias = filled(rng, hC4 * 4);
  const std::vector<float> post = randomPost(rng);
  const size_t parameter[6] = {c.aStride * 4, c.l, c.h, c.cStride * 4, 0, c.bExtra * 4};
  const size_t cSize = (hC4 - 1) * c.cStride + 4 * c.eSize;
  Buffer<float> ref(cSize), opt(cSize);
  const float* p = c.post ? post.data() : nullptr;
  const float* b = c.bias ? bias.data() : nullptr;
  if (partial) {
    multiplyPackedTilePartial(ref.data(), A.data(), B.data(), c.eSize, parameter, p, b);
    multiplyPackedTilePartial_neon(opt.data(), A.data(), B.data(), c.eSize, parameter, p, b);
  } else {
    multiplyPackedTile(ref.data(), A.data(), B.data(), parameter, p, b);
    multiplyPackedTile_neon(opt.data(), A.data(), B.data(), parameter, p, b);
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

TEST(NeonKernels, SparseMatMulBothBlockSizes) {
  Rng rng(kcheck::seed_from_env(0x3113));
  for (int bs : {1, 4}) {
    Checker checker(bs == 1 ? "sparseMatMulBlock1" : "sparseMatMulBlock4");
    int chosen = bs;
    const SparseMatMulKernel neon = selectSparseMatMul_neon(&chosen);
    ASSERT_EQ(chosen, bs);
    const SparseMatMulKernel portable = bs == 1 ? sparseMatMulBlock1 : sparseMatMulBlock4;
    for (int n = 0; n < kCases / 2; ++n) {
      const int h = rng.range(1, 14), l = rng.range(1, 24);
      const size_t eSize = size_t(rng.range(1, 40));
      // Dense weights with many zeros; whole rows or groups may be empty.
      std::vector<float> w(size_t(h * l));
      const int zeros = rng.range(0, 100);
      for (float& v : w) v = rng.chance(zeros) ? 0.0f : extremeValue(rng);
      int total = 0, entries = 0;
      countSparseBlocks(&total, &entries, w.data(), bs, h, l);
      std::vector<float> values(size_t(total) + 1);
      std::vector<int32_t> nnz(size_t(h) + 1), deltas(size_t(entries) + 1);
      packSparseWeights(values.data(), nnz.data(), deltas.data(), bs, w.data(), h, l, 16, false);
      const size_t tiles = (eSize + 15) / 16;
      Buffer<float> A = filled(rng, tiles * size_t(l) * 16);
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

TEST(NeonKernels, CombineStrassenProducts) {
  Rng rng(kcheck::seed_from_env(0x3138));
  Checker checker("combineStrassenProducts");
  for (int n = 0; n < kCases / 2; ++n) {
    const size_t widthC4 = size_t(rng.range(1, 13)), height = size_t(rng.range(1, 5));
    const size_t cStride = widthC4 * 4 + size_t(4 * rng.range(0, 2));
    const size_t size = (height - 1) * cStride + widthC4 * 4;
    Buffer<float> c11 = filled(rng, size), x = filled(rng, height * widthC4 * 4);
    Buffer<float> c12 = filled(rng, size), c21 = filled(rng, size), c22 = filled(rng, size);
    Buffer<float> r12(size), r21(size), r22(size), o12(size), o21(size), o22(size);
    for (size_t i = 0; i < size; ++i) {
      r12[i] = o12[i] = c12[i];
      r21[i] = o21[i] = c21[i];
      r22[i] = o22[i] = c22[i];
    }
    combineStrassenProducts(c11.data(), r12.data(), r21.data(), r22.data(), x.data(), cStride,
                            widthC4, height);
    combineStrassenProducts_neon(c11.data(), o12.data(), o21.data(), o22.data(), x.data(), cStride,
                                 widthC4, height);
    const std::string what = describe({{"widthC4", long(widthC4)}, {"height", long(height)}});
    checker.compare(r12, o12, what + "c12");
    checker.compare(r21, o21, what + "c21");
    checker.compare(r22, o22, what + "c22");
  }
  expectClean(checker);
}

TEST(NeonKernels, AddAndSubtractMatricesC4) {
  Rng rng(kcheck::seed_from_env(0x3136));
  using Kernel = void (*)(float*, const float*, const float*, size_t, size_t, size_t, size_t, size_t);
  const struct {
    const char* name;
    Kernel portable, neon;
  } words[] = {{"addMatricesC4", addMatricesC4, addMatricesC4_neon},
               {"subtractMatricesC4", subtractMatricesC4, subtractMatricesC4_neon}};
  for (const auto& word : words) {
    Checker checker(word.name);
    for (int n = 0; n < kCases / 2; ++n) {
      const size_t widthC4 = size_t(rng.range(1, 19)), height = size_t(rng.range(1, 4));
      const size_t cs = widthC4 * 4 + size_t(4 * rng.range(0, 2));
      const size_t as = widthC4 * 4 + size_t(4 * rng.range(0, 2));
      const size_t bs = widthC4 * 4 + size_t(4 * rng.range(0, 2));
      Buffer<float> a = filled(rng, (height - 1) * as + widthC4 * 4);
      Buffer<float> b = filled(rng, (height - 1) * bs + widthC4 * 4);
      const size_t size = (height - 1) * cs + widthC4 * 4;
      Buffer<float> ref(size), opt(size);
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
  float A[12], B[8], C1[96], C2[96];
  for (int i = 0; i < 12; ++i) A[i] = -1.0f;
  for (int j = 0; j < 8; ++j) B[j] = 0.0f;
  const size_t parameter[6] = {48, 1, 8, 48 * 4, 0, 0};
  multiplyPackedTile(C1, A, B, parameter, nullptr, nullptr);
  multiplyPackedTile_neon(C2, A, B, parameter, nullptr, nullptr);
  for (int i = 0; i < 96; ++i) {
    EXPECT_TRUE(C1[i] == 0.0f && std::signbit(C1[i])) << i;
    EXPECT_TRUE(C2[i] == 0.0f && std::signbit(C2[i])) << i;
  }
}

TEST(NeonKernels, TableHoldsTheNeonFormsOnAarch64) {
  initCoreKernelTable();
  const CoreKernelTable* t = getCoreKernelTable();
#if defined(__aarch64__)
  EXPECT_EQ(t->multiplyPackedTile, &multiplyPackedTile_neon);
  EXPECT_EQ(t->multiplyPackedTilePartial, &multiplyPackedTilePartial_neon);
  EXPECT_EQ(t->packLeftMatrix, &packLeftMatrix_neon);
  EXPECT_EQ(t->combineStrassenProducts, &combineStrassenProducts_neon);
  int bs = 4;
  EXPECT_EQ(t->selectSparseMatMul(&bs), &sparseMatMulBlock4_neon);
#else
  EXPECT_EQ(t->multiplyPackedTile, &multiplyPackedTile);
  EXPECT_EQ(t->packLeftMatrix, &packLeftMatrix);
#endif
}

}  // namespace
}  // namespace hnq
