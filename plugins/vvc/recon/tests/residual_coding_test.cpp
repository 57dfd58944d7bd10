// Round trips of the coefficient syntax: random blocks of every transform
// size are written by the reference encoder (written from the H.266 syntax
// with whole-block arrays) and must decode to the coefficients, largest
// column and row and LFNST/MTS allowances the reference derives. Several
// blocks share one stream so that context adaptation carries over, and the
// stream must end exactly at its terminating bin.
#include "residual_coding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "residual_reference.h"
#include "residual_test_support.h"

namespace {

// The modes exclude each other: a case turns on dependent quantization, sign hiding or neither,
// and the encoder and decoder flags are both derived from this value.
enum class Quant { kPlain, kDepQuant, kSignHiding };

struct RegularCase {
  int log2W, log2H, cIdx;
  Quant quant;
  bool sbt;  // residual half of an SBT luma block, MTS enabled (zero-out to 16)
};

// Builds names such as luma4x8_dq from {2, 3, 0, kDepQuant, false}. Names in a suite must be
// unique, so the _sbt suffix is needed to tell a 32x32 SBT case from the plain 32x32 luma case.
std::string regularName(const ::testing::TestParamInfo<RegularCase>& info) {
  const RegularCase& c = info.param;
  const char* q = c.quant == Quant::kPlain ? "plain" : (c.quant == Quant::kDepQuant ? "dq" : "sdh");
  return std::string(c.cIdx ? "chroma" : "luma") + std::to_string(1 << c.log2W) + "x" +
         std::to_string(1 << c.log2H) + "_" + q + (c.sbt ? "_sbt" : "");
}

// Each quantization mode adds 25 luma, 12 thin, 25 chroma and 9 SBT shapes, 71 in all, which makes
// 213 cases.
std::vector<RegularCase> regularCases() {
  std::vector<RegularCase> cases;
  const Quant quants[] = {Quant::kPlain, Quant::kDepQuant, Quant::kSignHiding};
  for (Quant q : quants) {
    // Luma: 4x4 to 64x64, and the thin ISP sub-partitions.
    for (int w = 2; w <= 6; ++w)
      for (int h = 2; h <= 6; ++h) cases.push_back({w, h, 0, q, false});
    const int thin[][2] = {{0, 4}, {0, 5}, {0, 6}, {4, 0}, {5, 0}, {6, 0},
                           {1, 3}, {3, 1}, {1, 4}, {4, 1}, {1, 5}, {5, 1}};
    for (const auto& t : thin) cases.push_back({t[0], t[1], 0, q, false});
    // Chroma: 2x2 to 32x32.
    for (int w = 1; w <= 5; ++w)
      for (int h = 1; h <= 5; ++h) cases.push_back({w, h, 1, q, false});
    // SBT residual halves with a side of 32.
    const int sbt[][2] = {{5, 2}, {5, 3}, {5, 4}, {5, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 6}, {6, 5}};
    // In the shapes 32x64 and 64x32 the reference keeps 32 columns and rows, while the other
    // shapes are cut to 16 along a side of 32. Both outcomes are therefore covered.
    for (const auto& t : sbt) cases.push_back({t[0], t[1], 0, q, true});
  }
  return cases;
}

class RegularResidualRoundTrip : public ::testing::TestWithParam<RegularCase> {};

TEST_P(RegularResidualRoundTrip, DecodesWhatTheReferenceWrote) {
  const RegularCase c = GetParam();
  const int w = 1 << c.log2W, h = 1 << c.log2H;
  // The seed comes from the case's own parameters, so a case produces the same blocks whether it
  // runs alone or with the whole suite.
  std::mt19937 rng(static_cast<uint32_t>(c.log2W * 131 + c.log2H * 17 + c.cIdx * 7 +
                                         static_cast<int>(c.quant) * 3 + c.sbt));
  const int sliceType = static_cast<int>(rng() % 3);
  const int qp = 22 + static_cast<int>(rng() % 20);
  // Density and maximum level are paired by block index: block 0 is nearly empty, block 3 is full
  // with levels up to 60, and block 4 is sparser but may reach 16000.
  const double density[] = {0.02, 0.15, 0.5, 1.0, 0.3, 0.7};
  const int maxLevel[] = {50, 200, 3000, 60, 16000, 400};
  constexpr int kBlocks = 6;

  BitWriter bits;
  TestCabacEncoder enc(&bits);
  // QP and slice type must be the same here and in the decoder's stream below, since both sides
  // set their initial context states from them.
  enc.start(qp, ResidualInitType(sliceType));
  std::vector<RefResult> expected;
  std::vector<bool> transformSkip;
  for (int k = 0; k < kBlocks; ++k) {
    RefBlock b;
    b.log2W = c.log2W;
    b.log2H = c.log2H;
    b.cIdx = c.cIdx;
    b.depQuant = c.quant == Quant::kDepQuant;
    b.signHiding = c.quant == Quant::kSignHiding;
    b.sbt = b.spsMts = c.sbt;
    // A transform-skipped block coded regularly (transform-skip residual
    // coding disabled) keeps the LFNST DC-only allowance.
    b.transformSkip = k % 3 == 2 && w <= 32 && h <= 32;
    // The size, component and SBT fields must be set before this call, because it uses them to
    // find the zeroed-out area and keeps levels out of it.
    RefFillRandomLevels(rng, &b, false, density[k], maxLevel[k]);
    expected.push_back(RefEncodeResidualCoding(enc, b));
    transformSkip.push_back(b.transformSkip);
  }
  enc.encodeTerminate(1);

  ResidualStream stream(bits, qp, sliceType);
  ASSERT_EQ(stream.startStatus, 0);
  ResidualCtu f;
  // The decoder learns the quantization mode from the slice and the SBT flag from the parse state,
  // so both have to mirror what the RefBlock carried.
  f.slice.depQuantUsed = c.quant == Quant::kDepQuant;
  f.slice.signDataHidingUsed = c.quant == Quant::kSignHiding;
  f.ps->sbtFlag = c.sbt;
  for (int k = 0; k < kBlocks; ++k) {
    SCOPED_TRACE("block " + std::to_string(k));
    VVCD_ParseState* ps = f.ps.get();
    // The four allowances live in the parse state that all six blocks share. They go back to 1
    // before each block so that a 0 left by an earlier one is not taken for this block's result.
    ps->lfnstDcOnly = ps->lfnstZeroOutSigCoeffFlag = ps->mtsDcOnly = ps->mtsZeroOutSigCoeffFlag = 1;
    int maxX = -1, maxY = -1;
    ASSERT_EQ(VVCD_IQT_residual_coding(w, h, c.cIdx, c.sbt, transformSkip[k], &f.slice, &f.ctu,
                                       &stream.cabac, &maxX, &maxY),
              0);
    // Every block is compared from the start of the plane's buffer, so each one lands on top of
    // the last. Positions without a coefficient must therefore read back as zero, not as an older
    // value.
    const int16_t* out = c.cIdx ? f.coeffCb.data() : f.coeffY.data();
    for (int i = 0; i < w * h; ++i)
      ASSERT_EQ(out[i], expected[k].coeff[i]) << "at x " << i % w << " y " << i / w;
    EXPECT_EQ(maxX, expected[k].maxX);
    EXPECT_EQ(maxY, expected[k].maxY);
    EXPECT_EQ(ps->lfnstDcOnly, expected[k].lfnstDcOnly);
    EXPECT_EQ(ps->lfnstZeroOutSigCoeffFlag, expected[k].lfnstZeroOut);
    EXPECT_EQ(ps->mtsDcOnly, expected[k].mtsDcOnly);
    EXPECT_EQ(ps->mtsZeroOutSigCoeffFlag, expected[k].mtsZeroOut);
  }
  // The terminating bin is decoded as 1 here only if the decoder consumed the bins as they were
  // written; it catches a drift that the last block's coefficients did not show.
  EXPECT_EQ(VVCD_CABAC_DecodeTerminate(&stream.cabac), 1u);
}

INSTANTIATE_TEST_SUITE_P(AllSizes, RegularResidualRoundTrip, ::testing::ValuesIn(regularCases()),
                         regularName);

struct TsCase {
  int log2W, log2H, cIdx;
  bool bdpcm;
};

std::string tsName(const ::testing::TestParamInfo<TsCase>& info) {
  const TsCase& c = info.param;
  return std::string(c.cIdx ? "chroma" : "luma") + std::to_string(1 << c.log2W) + "x" +
         std::to_string(1 << c.log2H) + (c.bdpcm ? "_bdpcm" : "");
}

// Luma covers 4x4 to 32x32 and chroma 2x2 to 32x32, each with and without BDPCM, 82 cases in all.
// Chroma uses component 2 here, so the Cr buffer gets covered, while the regular cases use Cb.
std::vector<TsCase> tsCases() {
  std::vector<TsCase> cases;
  for (int bdpcm = 0; bdpcm < 2; ++bdpcm) {
    for (int w = 2; w <= 5; ++w)
      for (int h = 2; h <= 5; ++h) cases.push_back({w, h, 0, bdpcm != 0});
    for (int w = 1; w <= 5; ++w)
      for (int h = 1; h <= 5; ++h) cases.push_back({w, h, 2, bdpcm != 0});
  }
  return cases;
}

class TsResidualRoundTrip : public ::testing::TestWithParam<TsCase> {};

TEST_P(TsResidualRoundTrip, DecodesWhatTheReferenceWrote) {
  const TsCase c = GetParam();
  const int w = 1 << c.log2W, h = 1 << c.log2H;
  std::mt19937 rng(static_cast<uint32_t>(c.log2W * 97 + c.log2H * 13 + c.cIdx + c.bdpcm * 5));
  const int sliceType = static_cast<int>(rng() % 3);
  const int qp = 22 + static_cast<int>(rng() % 20);
  // Paired by block index as in the regular test. Block 2 has a level at every position but stays
  // at 20 or below, while block 3 may reach 30000 and so long escape codes.
  const double density[] = {0.05, 0.3, 1.0, 0.6, 0.9};
  const int maxLevel[] = {30, 300, 20, 30000, 90};
  constexpr int kBlocks = 5;

  BitWriter bits;
  TestCabacEncoder enc(&bits);
  enc.start(qp, ResidualInitType(sliceType));
  std::vector<RefResult> expected;
  for (int k = 0; k < kBlocks; ++k) {
    RefBlock b;
    b.log2W = c.log2W;
    b.log2H = c.log2H;
    b.cIdx = c.cIdx;
    b.bdpcm = c.bdpcm;
    // Passing true spreads levels over the whole block, since this syntax has no zeroed-out area.
    RefFillRandomLevels(rng, &b, true, density[k], maxLevel[k]);
    expected.push_back(RefEncodeResidualTsCoding(enc, b));
  }
  enc.encodeTerminate(1);

  ResidualStream stream(bits, qp, sliceType);
  ASSERT_EQ(stream.startStatus, 0);
  ResidualCtu f;
  for (int k = 0; k < kBlocks; ++k) {
    SCOPED_TRACE("block " + std::to_string(k));
    int maxX = -1, maxY = -1;
    ASSERT_EQ(
        VVCD_IQT_residual_ts_coding(w, h, c.cIdx, &f.ctu, &stream.cabac, &maxX, &maxY, c.bdpcm), 0);
    const int16_t* out = c.cIdx ? f.coeffCr.data() : f.coeffY.data();
    for (int i = 0; i < w * h; ++i)
      ASSERT_EQ(out[i], expected[k].coeff[i]) << "at x " << i % w << " y " << i / w;
    EXPECT_EQ(maxX, expected[k].maxX);
    EXPECT_EQ(maxY, expected[k].maxY);
  }
  EXPECT_EQ(VVCD_CABAC_DecodeTerminate(&stream.cabac), 1u);
}

INSTANTIATE_TEST_SUITE_P(AllSizes, TsResidualRoundTrip, ::testing::ValuesIn(tsCases()), tsName);

// Blocks land at the running coefficient offset, and one that would run past
// the CTU's buffer is refused before anything is read or written.
TEST(ResidualCoding, WritesAtTheOffsetAndRefusesABlockBeyondTheBuffer) {
  std::mt19937 rng(7);
  BitWriter bits;
  TestCabacEncoder enc(&bits);
  // The encoder takes an init type and the stream below takes a slice type. Init type 0 goes with
  // slice type 2, and changing one without the other would start the two sides from different
  // contexts.
  enc.start(30, 0);
  RefBlock b;
  b.log2W = 3;
  b.log2H = 2;
  RefFillRandomLevels(rng, &b, false, 0.5, 40);
  const RefResult expected = RefEncodeResidualCoding(enc, b);
  enc.encodeTerminate(1);

  ResidualStream stream(bits, 30, 2);
  ResidualCtu f(32);
  int maxX, maxY;
  // An 8x4 block needs 32 coefficients. Starting at 1008 it would end at 1040, past the 1024 of
  // this buffer.
  f.ps->codedAreaY = 32 * 32 - 16;
  EXPECT_EQ(VVCD_IQT_residual_coding(8, 4, 0, false, false, &f.slice, &f.ctu, &stream.cabac, &maxX,
                                     &maxY),
            -26);
  // The last entry still holds the fill pattern, so the refused block wrote nothing there.
  EXPECT_EQ(f.coeffY[32 * 32 - 1], 0x5555);
  // Now the block ends at exactly 1024 and fits. It is decoded from the same stream, so this call
  // would go wrong if the refused one had consumed any bins.
  f.ps->codedAreaY = 32 * 32 - 32;
  ASSERT_EQ(VVCD_IQT_residual_coding(8, 4, 0, false, false, &f.slice, &f.ctu, &stream.cabac, &maxX,
                                     &maxY),
            0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(f.coeffY[32 * 32 - 32 + i], expected.coeff[i]);
  // The entry just before the offset must be untouched as well.
  EXPECT_EQ(f.coeffY[32 * 32 - 33], 0x5555);
  EXPECT_EQ(VVCD_CABAC_DecodeTerminate(&stream.cabac), 1u);
}

// Each call passes one null pointer, the slice in the first and the CTU in the second. The
// expected -3 is distinct from the -26 given for a block that does not fit.
TEST(ResidualCoding, NullArgumentsFail) {
  ResidualCtu f;
  VVCD_CABAC_Ctx cabac{};
  int maxX, maxY;
  EXPECT_EQ(VVCD_IQT_residual_coding(4, 4, 0, false, false, nullptr, &f.ctu, &cabac, &maxX, &maxY),
            -3);
  EXPECT_EQ(VVCD_IQT_residual_ts_coding(4, 4, 0, nullptr, &cabac, &maxX, &maxY, false), -3);
}

}  // namespace
