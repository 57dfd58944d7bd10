#include "hnq_kernels/core_kernel_table.h"
#include "hnq_kernels/core_kernels_neon.h"
#include "hnq_kernels/int8_kernel_table.h"
#include "hnq_kernels/int8_kernels_simd.h"
#include "hnq_kernels/pool_kernels.h"
#include "hnq_kernels/quantized_kernels.h"
#include "hnq_kernels/image_kernels.h"
#include "kernel_check/kernel_check.h"
#include "portable_by_design.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace hnq {
namespace {

TEST(CoreKernelTable, ConstantsAndFilledWords) {
  initCoreKernelTable();
  const CoreKernelTable* t = getCoreKernelTable();
  ASSERT_NE(t, nullptr);
  initCoreKernelTable();  // once only
  EXPECT_EQ(getCoreKernelTable(), t);
  EXPECT_EQ(t->floatBytes, 4);
  EXPECT_EQ(t->channelPack, 4);
  EXPECT_EQ(t->capabilityFlag0, 0);
  EXPECT_EQ(t->capabilityFlag1, 0);
  EXPECT_EQ(t->strassenCostFactor, 1.5f);
  EXPECT_EQ(t->floatToLowPrecision, nullptr);
  EXPECT_EQ(t->lowPrecisionToFloat, nullptr);
  EXPECT_EQ(t->selectStridedCopy, nullptr);
  EXPECT_EQ(t->packNHWCToNC4HW4, &packNHWCToNC4HW4);
  EXPECT_EQ(t->unpackNC4HW4ToNHWCInt8, &unpackNC4HW4ToNHWCInt8);
  EXPECT_EQ(t->matMulSingleRow, &matMulSingleRow);
}

// Every NEON form in each word of the three tables that has one, the other
// words as they were; then the chosen tables themselves again.
TEST(CoreKernelTable, EveryNeonFormAndBack) {
  initCoreKernelTable();
  const CoreKernelTable* chosen = getCoreKernelTable();
  const Int8KernelTable* chosenInt8 = getInt8KernelTable();
  selectKernelForms(KernelForms::kEveryNeon);
  const CoreKernelTable* t = getCoreKernelTable();
  EXPECT_EQ(t->avgPoolC4, &avgPoolC4_neon);
  EXPECT_EQ(t->depthwiseOutputPixel, &depthwiseOutputPixel_neon);
  EXPECT_EQ(t->convertNV21ToRGBA, &convertNV21ToRGBA_neon);
  EXPECT_EQ(t->packNHWCToNC4HW4, &packNHWCToNC4HW4);  // no NEON form
  EXPECT_EQ(t->floatBytes, 4);
  EXPECT_EQ(getInt8KernelTable()->int8GemmTile, &int8GemmTile_neon);
  EXPECT_EQ(getInt8KernelTable()->int8DepthwiseLine, &int8DepthwiseLine_neon);
  EXPECT_EQ(quantizedKernels().quantizedDepthwiseLine, &quantizedDepthwiseLine_neon);
  EXPECT_EQ(quantizedKernels().tfQuantizedRequantize, &tfQuantizedRequantize_neon);
  EXPECT_EQ(directKernels().softmaxVector, &softmaxVector_neon);
  EXPECT_EQ(directKernels().normalizeGrayToC4, &normalizeGrayToC4_neon);
  selectKernelForms(KernelForms::kChosen);
  EXPECT_EQ(getCoreKernelTable(), chosen);
  EXPECT_EQ(getInt8KernelTable(), chosenInt8);
#if !defined(__aarch64__)
  // Here average pooling, the uint8 depthwise line and the directly called
  // kernels keep their portable forms.
  EXPECT_EQ(chosen->avgPoolC4, &avgPoolC4);
  EXPECT_EQ(quantizedKernels().quantizedDepthwiseLine, &quantizedDepthwiseLine);
  EXPECT_EQ(directKernels().argMaxInt32, &argMaxInt32);
  EXPECT_EQ(directKernels().expVectorBlocks8, &expVectorBlocks8);
#else
  EXPECT_EQ(directKernels().argMaxInt32, &argMaxInt32_neon);
#endif
}

// The words a NEON fill writes: every kernel word of a table starts as a
// marker, and those still holding it afterwards have no NEON form. Words in
// `notKernels` (constants, families not built) stay out of the count.
template <class Table, class Fill>
kcheck::Coverage filledByNeon(Fill fill, std::vector<size_t> notKernels, const char* table) {
  static const char kNoNeonForm = 0;
  std::vector<const void*> before(sizeof(Table) / sizeof(void*), &kNoNeonForm), after(before.size());
  for (size_t w : notKernels) before[w] = nullptr;
  Table t;
  std::memcpy(static_cast<void*>(&t), before.data(), sizeof(Table));
  fill(&t);
  std::memcpy(after.data(), &t, sizeof(Table));
  return kcheck::neon_coverage(before.data(), after.data(), before.size(), table, portableByDesign(table));
}

void expectCovered(const kcheck::Coverage& c) {
  for (const std::string& problem : c.problems) ADD_FAILURE() << problem << " (portable_by_design.h)";
  std::printf("%s\n", c.line.c_str());
}

// Counts, as checkasm does, the words of each table whose every-NEON form is
// still the portable one, and checks them against portable_by_design.h: the
// NEON twin checks cover the others.
TEST(KernelTables, NeonCoverage) {
  constexpr size_t w = sizeof(void*);
  expectCovered(filledByNeon<CoreKernelTable>(
      installNeonKernels,
      {offsetof(CoreKernelTable, capabilityFlag0) / w, offsetof(CoreKernelTable, floatToLowPrecision) / w,
       offsetof(CoreKernelTable, lowPrecisionToFloat) / w, offsetof(CoreKernelTable, floatBytes) / w,
       offsetof(CoreKernelTable, selectStridedCopy) / w, offsetof(CoreKernelTable, strassenCostFactor) / w},
      "core"));
  expectCovered(filledByNeon<Int8KernelTable>(installInt8NeonKernels, {}, "int8"));
  // The directly called kernels: their portable forms by name against the
  // forms selectKernelForms(kEveryNeon) gives.
  const QuantizedKernels quantized{clampInt8AtZero,        eltwiseInt8AddC4,      tfQuantizedPrepareSource,
                                   tfQuantizedGemmTile,    tfQuantizedRequantize, widenUint8MinusZero,
                                   quantizedDepthwiseLine, quantizedDepthwisePixel};
  const DirectKernels direct{multiplyMatricesElementwiseC4, maxMatricesC4, maxFloatC4Blocks,
                             minFloatC4Blocks,              argMaxFloat,   argMaxInt32,
                             expVectorBlocks8,              softmaxVector, normalizeGrayToC4};
  selectKernelForms(KernelForms::kEveryNeon);
  const QuantizedKernels quantizedNeon = quantizedKernels();
  const DirectKernels directNeon = directKernels();
  selectKernelForms(KernelForms::kChosen);
  expectCovered(kcheck::neon_coverage(quantized, quantizedNeon, "quantized", portableByDesign("quantized")));
  expectCovered(kcheck::neon_coverage(direct, directNeon, "direct", portableByDesign("direct")));
}

// Reference position of channel c, pixel x in a C4 buffer whose groups are
// `plane` pixels apart.
size_t c4Index(size_t c, size_t x, size_t plane) { return ((c / 4) * plane + x) * 4 + c % 4; }

struct PackCase {
  int width;  // element bytes
  size_t area, depth, srcPlane, dstPlane;
};

class PackFamily : public ::testing::TestWithParam<PackCase> {};

template <typename T>
void checkPack(const PackCase& c, PackKernel pack, PackKernel unpack, PackKernel packI,
               PackKernel unpackI) {
  std::mt19937 rng(unsigned(c.area * 31 + c.depth));
  const size_t groups = (c.depth + 3) / 4;
  // Planar source with channel planes srcPlane apart.
  std::vector<T> planar(c.depth * c.srcPlane);
  for (auto& v : planar) v = T(rng() % 250 + 1);
  std::vector<T> packed(groups * c.dstPlane * 4, T(0x55));
  const int32_t off[2] = {int32_t(c.srcPlane), int32_t(c.dstPlane)};
  pack(packed.data(), planar.data(), c.area, c.depth, off);
  for (size_t ch = 0; ch < groups * 4; ++ch)
    for (size_t x = 0; x < c.area; ++x) {
      const T expected = ch < c.depth ? planar[ch * c.srcPlane + x] : T(0);
      ASSERT_EQ(packed[c4Index(ch, x, c.dstPlane)], expected) << ch << "," << x;
    }
  // Unpack back into planar planes: the round trip is the identity.
  std::vector<T> back(c.depth * c.srcPlane, T(0));
  const int32_t offBack[2] = {int32_t(c.dstPlane), int32_t(c.srcPlane)};
  unpack(back.data(), packed.data(), c.area, c.depth, offBack);
  for (size_t ch = 0; ch < c.depth; ++ch)
    for (size_t x = 0; x < c.area; ++x) ASSERT_EQ(back[ch * c.srcPlane + x], planar[ch * c.srcPlane + x]);
  // Interleaved: pixel i holds depth consecutive values.
  std::vector<T> inter(c.area * c.depth);
  for (auto& v : inter) v = T(rng() % 250 + 1);
  std::vector<T> packed2(groups * c.dstPlane * 4, T(0x55));
  const int32_t offI[2] = {int32_t(c.area), int32_t(c.dstPlane)};
  packI(packed2.data(), inter.data(), c.area, c.depth, offI);
  for (size_t ch = 0; ch < groups * 4; ++ch)
    for (size_t x = 0; x < c.area; ++x) {
      const T expected = ch < c.depth ? inter[x * c.depth + ch] : T(0);
      ASSERT_EQ(packed2[c4Index(ch, x, c.dstPlane)], expected);
    }
  std::vector<T> inter2(c.area * c.depth, T(0));
  const int32_t offU[2] = {int32_t(c.dstPlane), int32_t(c.area)};
  unpackI(inter2.data(), packed2.data(), c.area, c.depth, offU);
  ASSERT_EQ(inter2, inter);
}

TEST_P(PackFamily, MatchesTheLayoutFormulaAndRoundTrips) {
  const PackCase& c = GetParam();
  switch (c.width) {
    case 1:
      checkPack<uint8_t>(c, packToNC4HW4Int8, unpackFromNC4HW4Int8, packNHWCToNC4HW4Int8,
                         unpackNC4HW4ToNHWCInt8);
      break;
    case 2:
      checkPack<uint16_t>(c, packToNC4HW4Int16, unpackFromNC4HW4Int16, packNHWCToNC4HW4Int16,
                          unpackNC4HW4ToNHWCInt16);
      break;
    default:
      checkPack<uint32_t>(c, packToNC4HW4, unpackFromNC4HW4, packNHWCToNC4HW4, unpackNC4HW4ToNHWC);
  }
}

std::vector<PackCase> packCases() {
  std::vector<PackCase> v;
  for (int w : {1, 2, 4})
    for (size_t depth : {1u, 3u, 4u, 5u, 6u, 8u, 9u})
      for (size_t area : {1u, 4u, 7u}) {
        v.push_back({w, area, depth, area, area});
        v.push_back({w, area, depth, area + 3, area * 2 + 1});  // planes further apart
      }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Widths, PackFamily, ::testing::ValuesIn(packCases()),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(PackFamily, SixChannelsOfATwoByTwoPlane) {
  float planar[24];
  for (int i = 0; i < 24; ++i) planar[i] = float(i + 1);
  float packed[32];
  std::memset(packed, 0xff, sizeof(packed));
  const int32_t off[2] = {4, 4};
  packToNC4HW4(packed, planar, 4, 6, off);
  // Group 1, pixel 3: channels 4 and 5 then two zero lanes.
  EXPECT_EQ(packed[(4 + 3) * 4 + 0], planar[4 * 4 + 3]);
  EXPECT_EQ(packed[(4 + 3) * 4 + 1], planar[5 * 4 + 3]);
  EXPECT_EQ(packed[(4 + 3) * 4 + 2], 0.0f);
  EXPECT_EQ(packed[(4 + 3) * 4 + 3], 0.0f);
}

double dotRef(const float* a, const float* b, int n, int sa, int sb) {
  double s = 0;
  for (int k = 0; k < n; ++k) s += double(a[k * sa]) * double(b[k * sb]);
  return s;
}

TEST(MatMulSingleColumn, RowsColumnsAndParts) {
  const float A[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};  // 5 x 3
  const float B[3] = {0.5f, -1, 2};
  const float bias = 1;
  float C[5] = {};
  MatMulParameters p;
  p.e = 5;
  p.l = 3;
  p.h = 1;
  p.partCount = 2;
  for (int part = 0; part < 2; ++part) matMulSingleColumn(C, A, B, &bias, &p, part);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(C[i], float(dotRef(A + 3 * i, B, 3, 1, 1) + 1)) << i;
  // Transposed A (stored 3 x 5): part 1 has no group beyond group 0 (one
  // group of four rows), and only part 0 writes row 4.
  float At[15];
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 3; ++k) At[k * 5 + i] = A[i * 3 + k];
  p.transposeA = 1;
  float D[5] = {-7, -7, -7, -7, -7};
  matMulSingleColumn(D, At, B, &bias, &p, 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(D[i], -7.0f);
  matMulSingleColumn(D, At, B, &bias, &p, 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(D[i], C[i]) << i;
}

TEST(MatMulSingleRow, BothLayoutsAgainstDouble) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> small(-8, 8);
  for (int h : {1, 3, 4, 9}) {
    for (int l : {1, 4, 7}) {
      // Small integers: every sum is exact, so float and double agree exactly.
      std::vector<float> A(l), B(size_t(l) * h), Bt(size_t(h) * l), bias(h), C(h), D(h);
      for (auto& v : A) v = float(small(rng));
      for (int k = 0; k < l; ++k)
        for (int j = 0; j < h; ++j) Bt[size_t(j) * l + k] = B[size_t(k) * h + j] = float(small(rng));
      for (auto& v : bias) v = float(small(rng));
      MatMulParameters p;
      p.e = 1;
      p.l = l;
      p.h = h;
      p.partCount = 3;
      for (int part = 0; part < 3; ++part) matMulSingleRow(C.data(), A.data(), B.data(), bias.data(), &p, part);
      p.transposeB = 1;
      for (int part = 0; part < 3; ++part) matMulSingleRow(D.data(), A.data(), Bt.data(), bias.data(), &p, part);
      for (int j = 0; j < h; ++j) {
        const double ref = dotRef(A.data(), B.data() + j, l, 1, h) + bias[j];
        EXPECT_EQ(C[j], float(ref)) << h << "," << l << "," << j;
        EXPECT_EQ(D[j], float(ref)) << h << "," << l << "," << j;
      }
    }
  }
}

TEST(SparseWeights, CountAndPack) {
  // 5 rows x 3 columns; blocks of 4 rows, then one row alone.
  const float W[15] = {0, 1, 0,  //
                       0, 0, 0,  //
                       0, 2, 0,  //
                       0, 0, 3,  //
                       4, 0, 5};
  int total = 0, entries = 0;
  countSparseBlocks(&total, &entries, W, 4, 5, 3);
  EXPECT_EQ(total, 2 + 4 * 2);  // two non-zeros in row 4; columns 1 and 2 in the block
  EXPECT_EQ(entries, 2 + 2);
  std::vector<float> values(total);
  std::vector<int> counts(2), deltas(entries + 1);
  packSparseWeights(values.data(), counts.data(), deltas.data(), 4, W, 5, 3, 10, false);
  EXPECT_EQ(values, (std::vector<float>{1, 0, 2, 0, 0, 0, 0, 3, 4, 5}));
  EXPECT_EQ(counts, (std::vector<int>{2, 2}));
  // Step 10: the block emits columns 1 and 2 (deltas 10, 10) and leaves
  // d = 10 - 30; row 4 emits column 0 (delta -20) and column 2 (delta 20) and
  // leaves -20 again, the final delta.
  EXPECT_EQ(deltas, (std::vector<int>{10, 10, -20, 20, -20}));
}

// The routine's own formula (truncated exponent, fifth-order polynomial)
// evaluated in double precision.
double expFormula(double v) {
  v = std::fmax(-87.0, std::fmin(87.0, v));
  // The constants as the routine stores them (floats).
  const double ln2 = 0.6931472f, c3 = 0.16666667f, c4 = 0.041666668f,
               c5 = 0.008333334f;
  const int k = int(float(v) * 1.442695f);
  const double r = v - k * ln2;
  const double p = 1 + r * (1 + r * (0.5 + r * (c3 + r * (c4 + r * c5))));
  return std::ldexp(p, k);
}

TEST(VectorRoutines, ExpClampsAndMatchesItsFormula) {
  const float scaleBias[2] = {1.0f, 0.0f};
  std::vector<float> x = {100.0f, 87.0f, 0.0f, -1.5f, 3.25f, -100.0f, 0.693f, -0.693f};
  for (int i = -200; i <= 200; ++i) x.push_back(float(i) * 0.37f);
  std::vector<float> y(x.size());
  expVector(y.data(), x.data(), scaleBias, x.size());
  EXPECT_EQ(y[0], y[1]);  // 100 is clamped to 87
  for (size_t i = 0; i < x.size(); ++i) {
    const double formula = expFormula(x[i]);
    // Float evaluation of the formula: a few float roundings.
    EXPECT_NEAR(y[i], formula, formula * 6e-7) << x[i];
    // And the formula itself is exp within its truncation error (r up to ln 2).
    const double ref = std::exp(std::fmax(-87.0, std::fmin(87.0, double(x[i]))));
    EXPECT_NEAR(formula, ref, ref * 3e-4) << x[i];
  }
  const float sb[2] = {-2.0f, -1.0f};
  float z;
  const float half = 0.5f;
  expVector(&z, &half, sb, 1);
  EXPECT_NEAR(z, expFormula(-1.0) - 1.0, 1e-7);
}

TEST(VectorRoutines, LayerNormOfAConstantIsBeta) {
  const float x[5] = {3, 3, 3, 3, 3};
  const float gamma[5] = {2, 2, 2, 2, 2};
  const float beta[5] = {0.5f, 1, 1.5f, 2, 2.5f};
  float y[5];
  layerNormVector(y, x, gamma, beta, 5, 1e-5f);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(y[i], beta[i]);
  const float v[4] = {1, 2, 3, 4};
  layerNormVector(y, v, nullptr, nullptr, 4, 0.0f);
  // mean 2.5, variance 1.25
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(y[i], (v[i] - 2.5) / std::sqrt(1.25), 1e-6);
}

}  // namespace
}  // namespace hnq
