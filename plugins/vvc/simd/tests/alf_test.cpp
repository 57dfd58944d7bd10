// ALF luma and chroma kernels against the standard's CTB filtering processes
// (7x7 and 5x5 diamonds, clipping, the virtual-boundary rows), written here
// from the signalled coefficients with the standard's transposition, on random
// blocks and classes at both bit depths; the output lands 4 rows above and 4
// columns left of the source in the same plane.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "alf_kernels.h"
#include "filter_test_util.h"
#include "alf_tables.h"

namespace {

using vvcfilt::Plane;

// The standard's coefficient order per transpose index.
const int kIdx[4][12] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                         {9, 4, 10, 8, 1, 5, 11, 7, 3, 0, 2, 6},
                         {0, 3, 2, 1, 8, 7, 6, 5, 4, 9, 10, 11},
                         {9, 8, 10, 4, 3, 7, 11, 5, 1, 0, 2, 6}};

// Clip limit for a 2-bit clip index. Index 0 gives 1 << bitDepth, which exceeds any sample
// difference and so clips nothing. At 8 bits the four limits are 256, 32, 8, 2; at 10 bits 1024,
// 128, 32, 8.
int alfClip(int bitDepth, int idx) {
  static const int shifts[4] = {0, 3, 5, 7};
  return 1 << (bitDepth - shifts[idx]);
}

// Border around the tested block on each side. It has to cover both the 3 samples the luma diamond
// reads outside the block and the output area, which starts 4 rows up and 4 columns left.
constexpr int kMargin = 8;

// Reference luma filter of a block whose first row is `r0` rows below its
// CTB's top (CTB height ctb); coefficients coeff[class][12], clip indices
// clipIdx[class][12] (null: no clipping).
template <class T>
std::vector<int> refLuma(const Plane<T>& pl, int bx0, int by0, int w, int h, int r0, int ctb,
                         const std::vector<uint8_t>& cls, const std::vector<uint8_t>& trn,
                         int mapStride, const int16_t (*coeff)[12], const uint8_t (*clipIdx)[12],
                         int bitDepth) {
  // Results go to a separate array, so the reference never reads a sample it has already filtered.
  std::vector<int> out(static_cast<size_t>(w) * h);
  auto R = [&](int x, int y) { return int(*pl.at(bx0 + x, by0 + y)); };
  for (int y = 0; y < h; ++y) {
    const int yc = r0 + y;  // row within the CTB
    int y1 = 1, y2 = 2, y3 = 3, shift = 7;
    // The virtual boundary lies between rows ctb - 5 and ctb - 4, and vertical offsets shrink
    // symmetrically so no tap crosses it. For a CTB of 32, rows 27 and 28 use only their own row
    // with shift 10, rows 26 and 29 reach one row, and rows 25 and 30 reach two.
    if (yc == ctb - 5 || yc == ctb - 4) y1 = y2 = y3 = 0, shift = 10;
    else if (yc == ctb - 6 || yc == ctb - 3) y1 = y2 = y3 = 1;
    else if (yc == ctb - 7 || yc == ctb - 2) y1 = 1, y2 = y3 = 2;
    for (int x = 0; x < w; ++x) {
      // One map entry covers a 4x4 cell. Indices count from the block's first row, not from the
      // CTB's, so r0 plays no part here.
      const int k = cls[(y >> 2) * mapStride + (x >> 2)];
      const int t = trn[(y >> 2) * mapStride + (x >> 2)];
      int f[12], c[12];
      for (int j = 0; j < 12; ++j) {
        // Coefficient and clip limit go through the same permutation; a limit must stay with its
        // own coefficient when the diamond is transposed.
        f[j] = coeff[k][kIdx[t][j]];
        c[j] = clipIdx ? alfClip(bitDepth, clipIdx[k][kIdx[t][j]]) : alfClip(bitDepth, 0);
      }
      const int curr = R(x, y);
      // The difference to the centre is clamped, not the sample itself, and each of the two
      // opposite taps is clamped separately before they are added.
      auto C = [&](int j, int v) { return std::clamp(v - curr, -c[j], c[j]); };
      int sum = f[0] * (C(0, R(x, y + y3)) + C(0, R(x, y - y3))) +
                f[1] * (C(1, R(x + 1, y + y2)) + C(1, R(x - 1, y - y2))) +
                f[2] * (C(2, R(x, y + y2)) + C(2, R(x, y - y2))) +
                f[3] * (C(3, R(x - 1, y + y2)) + C(3, R(x + 1, y - y2))) +
                f[4] * (C(4, R(x + 2, y + y1)) + C(4, R(x - 2, y - y1))) +
                f[5] * (C(5, R(x + 1, y + y1)) + C(5, R(x - 1, y - y1))) +
                f[6] * (C(6, R(x, y + y1)) + C(6, R(x, y - y1))) +
                f[7] * (C(7, R(x - 1, y + y1)) + C(7, R(x + 1, y - y1))) +
                f[8] * (C(8, R(x - 2, y + y1)) + C(8, R(x + 2, y - y1))) +
                f[9] * (C(9, R(x + 3, y)) + C(9, R(x - 3, y))) +
                f[10] * (C(10, R(x + 2, y)) + C(10, R(x - 2, y))) +
                f[11] * (C(11, R(x + 1, y)) + C(11, R(x - 1, y)));
      // Rounds to nearest by adding half the divisor before the shift: with shift 7, a sum of 64
      // gives +1 and 63 gives 0. Shift 10 makes the correction eight times weaker on the two rows
      // next to the boundary.
      sum = curr + ((sum + (1 << (shift - 1))) >> shift);
      out[y * w + x] = std::clamp(sum, 0, (1 << bitDepth) - 1);
    }
  }
  return out;
}

// Spread (largest minus smallest sample) over the block and m samples around it. The start values
// lie outside the sample range, so the first sample replaces both; the area must not be empty.
template <class T>
int rangeAround(const Plane<T>& pl, int x0, int y0, int w, int h, int m) {
  int lo = 1 << 30, hi = -1;
  for (int y = y0 - m; y < y0 + h + m; ++y)
    for (int x = x0 - m; x < x0 + w + m; ++x) {
      lo = std::min(lo, int(*pl.at(x, y)));
      hi = std::max(hi, int(*pl.at(x, y)));
    }
  return hi - lo;
}

// What a luma set admits of the 8-bit narrow arithmetic, by its definition:
// 1 when every coefficient lies in -42..42; else 2 when every clip value is
// at most 128 or every coefficient lies in -63..63; else 0.
int coeffRangeOf(const int16_t (*coeff)[12], int maxClip) {
  int peak = 0;
  for (int c = 0; c < 25; ++c)
    for (int j = 0; j < 12; ++j) peak = std::max(peak, std::abs(int(coeff[c][j])));
  // Tested before the clip values, so small coefficients give 1 whatever the clipping.
  if (peak <= 42) return 1;
  // A peak of 100 gives 2 with a largest clip value of 32, but 0 with 255.
  return maxClip <= 128 || peak <= 63 ? 2 : 0;
}

struct LumaCase {
  const char* name;
  int bitDepth;
  int mode;  // 0 APS without clipping, 1 APS with clipping, 2 fixed sets
};

// Lets googletest print the case by its name in reports instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const LumaCase& c) { return os << c.name; }

class AlfLuma : public ::testing::TestWithParam<LumaCase> {};

// Runs random blocks of one case: draws geometry, filters and maps, computes the expected plane
// with refLuma, then lets the kernel filter in place and compares the planes. T must match the bit
// depth, uint8_t for 8 and uint16_t above.
template <class T>
void runLuma(const LumaCase& lc) {
  // Depth and mode enter the seed, so each of the six cases draws its own sequence while a given
  // base seed still reproduces it.
  kcheck::Rng rng(kcheck::seed_from_env() ^ (lc.bitDepth * 5 + lc.mode));
  VVCD_ALF_Kernels k;
  auto fixed = std::make_unique<VVCD_ALF_FixedTables>();
  VVCD_ALF_Init(&k, fixed.get(), lc.bitDepth);
  auto coeffSet = std::make_unique<AlfLumaCoeffSet>();
  auto clipSet = std::make_unique<AlfLumaClipSet>();
  static const int kCtb[3] = {32, 64, 128};
  static const int kWidths[6] = {8, 16, 24, 32, 64, 128};
  const int maxVal = (1 << lc.bitDepth) - 1;

  for (int n = 0; n < 120; ++n) {
    const int ctb = kCtb[rng.range(0, 2)];
    int w = std::min(ctb, kWidths[rng.range(0, 5)]);
    int r0 = 0, h = ctb;
    switch (rng.range(0, 3)) {
      case 0: break;                                               // whole CTB
      // The height is at most ctb - 8, so such a block ends before row ctb - 7 and no row has its
      // vertical reach shortened.
      case 1: h = ctb - 8 * rng.range(1, ctb / 8 - 1); break;      // short last CTB row
      case 2: r0 = 16 * rng.range(0, ctb / 16 - 1); h = 16; w = std::min(w, 16); break;  // 16x16 region
      // Starts on any multiple of 4, so a block may begin directly below the virtual boundary: ctb
      // 32 with r0 28 covers only the last four rows.
      default: r0 = 4 * rng.range(0, ctb / 4 - 1); h = std::min(ctb - r0, 4 * rng.range(1, 6)); break;
    }
    Plane<T> pl(w + 2 * kMargin, h + 2 * kMargin);
    vvcfilt::fillContent(pl, rng, lc.bitDepth);

    int16_t coeff[25][12];
    uint8_t clipIdx[25][12];
    uint16_t clipVal[25][12];
    const AlfLumaCoeffSet* set = coeffSet.get();
    // Kept for modes 0 and 2. Only mode 1 replaces it with a set built from the drawn clip values.
    const AlfLumaClipSet* clips = &fixed->noClip;
    int fixedIdx = -1;
    if (lc.mode == 2) {
      fixedIdx = rng.range(0, 15);
      // The reference needs plain coefficients per class, so they are looked up through the class
      // map, while the kernel gets the prebuilt set of the same index. clipIdx and clipVal stay
      // unset in this mode and must not be read.
      for (int c = 0; c < 25; ++c)
        for (int j = 0; j < 12; ++j) coeff[c][j] = VVCD_ALF_FixFiltCoeff[VVCD_ALF_ClassToFiltMap[fixedIdx][c]][j];
      set = &fixed->fixedSets[fixedIdx];
    } else {
      static const int kSpans[3] = {42, 63, 128};
      const int span = kSpans[rng.range(0, 2)];
      for (int c = 0; c < 25; ++c)
        for (int j = 0; j < 12; ++j) {
          // The upper end stops at 127, so coefficients stay within the signed 8-bit range
          // -128..127.
          coeff[c][j] = static_cast<int16_t>(rng.range(-span, std::min(span, 127)));
          if (rng.chance(5)) coeff[c][j] = rng.chance(50) ? -128 : 127;
          clipIdx[c][j] = static_cast<uint8_t>(lc.mode == 1 ? rng.range(0, 3) : 0);
          // Stored clip values: index 0 as the largest sample value.
          clipVal[c][j] = static_cast<uint16_t>(clipIdx[c][j] == 0 ? maxVal : alfClip(lc.bitDepth, clipIdx[c][j]));
        }
      VVCD_ALF_BuildLumaCoeffSet(coeffSet.get(), coeff);
      if (lc.mode == 1) {
        VVCD_ALF_BuildLumaClipSet(clipSet.get(), clipVal, lc.bitDepth);
        clips = clipSet.get();
      }
    }
    const int mapStride = ctb / 4;
    std::vector<uint8_t> cls(static_cast<size_t>(mapStride) * (h / 4 + 1)), trn(cls.size());
    for (auto& v : cls) v = static_cast<uint8_t>(rng.range(0, 24));
    for (auto& v : trn) v = static_cast<uint8_t>(rng.range(0, 3));

    // Has to run before the kernel, which overwrites part of the source: output row y lands on
    // source row y - 4.
    const std::vector<int> out = refLuma(pl, kMargin, kMargin, w, h, r0, ctb, cls, trn, mapStride,
                                         coeff, lc.mode == 1 ? clipIdx : nullptr, lc.bitDepth);
    // Starts as a full copy of the input, so samples outside the output area are expected to keep
    // their values.
    Plane<T> expect(pl.w, pl.h);
    vvcfilt::copyPlane(pl, expect);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) *expect.at(kMargin - 4 + x, kMargin - 4 + y) = static_cast<T>(out[y * w + x]);

    // The margin of 3 matches the diamond's reach, so the spread covers every sample the filter
    // can read. Samples from 20 to 147 (spread 127) qualify, 20 to 148 do not; 10-bit cases never
    // do.
    const int smallRange = lc.bitDepth == 8 && rangeAround(pl, kMargin, kMargin, w, h, 3) < 128;
    int maxClip = maxVal;
    if (lc.mode == 1) {
      maxClip = 0;
      for (int c = 0; c < 25; ++c)
        for (int j = 0; j < 12; ++j) maxClip = std::max(maxClip, int(clipVal[c][j]));
    }
    // Fixed sets bring their class from the tables filled at init; drawn sets get theirs from the
    // coefficients and the largest clip value in use.
    const int coeffRange = fixedIdx >= 0 ? fixed->fixedCoeffRange[fixedIdx] : coeffRangeOf(coeff, maxClip);
    auto fn = lc.mode == 1 ? k.lumaFilterClip : k.lumaFilter;
    // The first argument is the number of CTB rows from the block's first row down to the CTB's
    // end. With ctb 64 and r0 48 it is 16, which puts the rows beside the boundary at block rows
    // 11 and 12.
    fn(ctb - r0, w, h, cls.data(), mapStride, trn.data(), mapStride, pl.at(kMargin - 4, kMargin - 4),
       pl.w, pl.at(kMargin, kMargin), pl.w, set, clips, smallRange, coeffRange, lc.bitDepth);
    std::ostringstream what;
    what << "case " << n << " ctb " << ctb << " block " << w << "x" << h << " from row " << r0
         << " fixed " << fixedIdx;
    vvcfilt::expectSame(expect, pl, what.str());
    // Ends at the first failing case, so later random cases don't bury its message.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST_P(AlfLuma, MatchesReference) {
  if (GetParam().bitDepth == 8) runLuma<uint8_t>(GetParam());
  else runLuma<uint16_t>(GetParam());
}

// The last argument turns each case name into the test's suffix; googletest accepts only unique
// names of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Blocks, AlfLuma,
    ::testing::Values(LumaCase{"aps_8", 8, 0}, LumaCase{"aps_clip_8", 8, 1},
                      LumaCase{"fixed_8", 8, 2}, LumaCase{"aps_10", 10, 0},
                      LumaCase{"aps_clip_10", 10, 1}, LumaCase{"fixed_10", 10, 2}),
    [](const ::testing::TestParamInfo<LumaCase>& i) { return std::string(i.param.name); });

// Clip indices all 0 give the same output through both luma slots.
TEST(AlfLumaSlots, ClipIndexZeroSameAsNoClip) {
  for (int bitDepth : {8, 10}) {
    kcheck::Rng rng(11 + bitDepth);
    VVCD_ALF_Kernels k;
    // Null is passed for the fixed tables, as this test builds its own coefficient and clip sets.
    VVCD_ALF_Init(&k, nullptr, bitDepth);
    auto set = std::make_unique<AlfLumaCoeffSet>();
    auto clips = std::make_unique<AlfLumaClipSet>();
    int16_t coeff[25][12];
    uint16_t clipVal[25][12];
    for (int c = 0; c < 25; ++c)
      for (int j = 0; j < 12; ++j) {
        coeff[c][j] = static_cast<int16_t>(rng.range(-128, 127));
        // The largest sample value is also the largest possible difference, so clamping to it
        // changes nothing.
        clipVal[c][j] = static_cast<uint16_t>((1 << bitDepth) - 1);
      }
    VVCD_ALF_BuildLumaCoeffSet(set.get(), coeff);
    VVCD_ALF_BuildLumaClipSet(clips.get(), clipVal, bitDepth);
    std::vector<uint8_t> cls(16 * 16), trn(16 * 16);
    for (auto& v : cls) v = static_cast<uint8_t>(rng.range(0, 24));
    for (auto& v : trn) v = static_cast<uint8_t>(rng.range(0, 3));
    // The typed null pointer only carries the sample type into the lambda and is never
    // dereferenced.
    auto run = [&](auto* tag, VVCD_ALF_LumaFn fn) {
      using T = std::remove_pointer_t<decltype(tag)>;
      // Seeded anew in each run, so both slots filter an identical plane.
      kcheck::Rng content(99);
      Plane<T> pl(64 + 16, 64 + 16);
      // Samples take only the two end values, so differences hit exactly the clip limit, where a
      // limit one too small would show.
      for (int i = 0; i < pl.w * pl.h; ++i)
        pl.buf[i] = static_cast<T>(content.chance(50) ? 0 : (1 << bitDepth) - 1);
      // Both range flags are 0 because the samples span the full range and the coefficients reach
      // -128.
      fn(64, 64, 64, cls.data(), 16, trn.data(), 16, pl.at(4, 4), pl.w, pl.at(8, 8), pl.w, set.get(),
         clips.get(), 0, 0, bitDepth);
      // The whole plane is returned, so a stray write in the border makes the comparison fail too.
      std::vector<int> v(pl.w * pl.h);
      for (int i = 0; i < pl.w * pl.h; ++i) v[i] = pl.buf[i];
      return v;
    };
    if (bitDepth == 8)
      EXPECT_EQ(run((uint8_t*)nullptr, k.lumaFilter), run((uint8_t*)nullptr, k.lumaFilterClip));
    else
      EXPECT_EQ(run((uint16_t*)nullptr, k.lumaFilter), run((uint16_t*)nullptr, k.lumaFilterClip));
  }
}

// The fixed sets hold the standard's filters permuted per transpose. Their
// accumulation class follows the coefficients: four fixed sets reach 45, past
// the 42 that the narrowest form allows, and take the next one.
TEST(AlfFixedSets, LayoutAndRange) {
  auto fixed = std::make_unique<VVCD_ALF_FixedTables>();
  VVCD_ALF_Kernels k;
  VVCD_ALF_Init(&k, fixed.get(), 10);
  for (int s = 0; s < 16; ++s) {
    int peak = 0;
    for (int c = 0; c < 25; ++c)
      for (int j = 0; j < 12; ++j) peak = std::max(peak, std::abs(int(VVCD_ALF_FixFiltCoeff[VVCD_ALF_ClassToFiltMap[s][c]][j])));
    EXPECT_EQ(fixed->fixedCoeffRange[s], peak <= 42 ? 1 : 2) << "set " << s;
    EXPECT_EQ(peak > 42, s == 6 || s == 7 || s == 13 || s == 14) << "set " << s;
    for (int t = 0; t < 4; ++t)
      for (int c = 0; c < 25; ++c) {
        for (int j = 0; j < 12; ++j) {
          const int want = VVCD_ALF_FixFiltCoeff[VVCD_ALF_ClassToFiltMap[s][c]][kIdx[t][j]];
          // The compact form holds each coefficient once, the broadcast form four times in a row;
          // both are already permuted for transpose t.
          ASSERT_EQ(fixed->fixedSets[s].compact[t][c][j], want);
          for (int l = 0; l < 4; ++l) ASSERT_EQ(fixed->fixedSets[s].broadcast[t][c][j][l], want);
        }
        ASSERT_EQ(fixed->fixedSets[s].compact[t][c][12], 128);
      }
  }
  // At the depth of 10 given to init, the unclipped limit is 1 << 10 = 1024, above the largest
  // difference of 1023. All 13 slots hold it.
  for (int t = 0; t < 4; ++t)
    for (int c = 0; c < 25; ++c)
      for (int j = 0; j < 13; ++j) ASSERT_EQ(fixed->noClip.compact[t][c][j], 1024);
}

// Chroma: the 5x5 diamond on a whole CTB of a chroma plane.
struct ChromaCase {
  const char* name;
  int bitDepth;
};

std::ostream& operator<<(std::ostream& os, const ChromaCase& c) { return os << c.name; }

class AlfChroma : public ::testing::TestWithParam<ChromaCase> {};

// Chroma counterpart of runLuma: one filter for the whole block, no class or transpose maps, and
// blocks that always start at the CTB's top row.
template <class T>
void runChroma(int bitDepth) {
  kcheck::Rng rng(kcheck::seed_from_env() ^ (bitDepth * 17));
  VVCD_ALF_Kernels k;
  VVCD_ALF_Init(&k, nullptr, bitDepth);
  static const int kCtbC[3] = {16, 32, 64};
  static const int kWidths[5] = {4, 8, 12, 32, 64};
  for (int n = 0; n < 60; ++n) {
    const int ctbC = kCtbC[rng.range(0, 2)];
    const int w = std::min(ctbC, kWidths[rng.range(0, 4)]);
    // Shorter blocks lose at least 4 rows and so end before row ctbC - 4, the first one with a
    // reduced reach.
    const int h = rng.chance(60) ? ctbC : ctbC - 4 * rng.range(1, ctbC / 4 - 1);
    Plane<T> pl(w + 2 * kMargin, h + 2 * kMargin);
    vvcfilt::fillContent(pl, rng, bitDepth);
    int16_t coeff[7], clip[7];
    int f[6], c[6];
    // About one case in five uses coefficients of +-31 without effective clipping and plants one
    // sample at an end of the range inside the block.
    const bool extreme = rng.chance(20);
    for (int j = 0; j < 6; ++j) {
      f[j] = extreme ? (rng.chance(50) ? 31 : -31) : rng.range(-128, 127);
      const int idx = extreme ? 0 : rng.range(0, 3);
      c[j] = alfClip(bitDepth, idx);
      coeff[j] = static_cast<int16_t>(f[j]);
      clip[j] = static_cast<int16_t>(c[j]);
    }
    // The reference sum uses the first six entries only; the seventh is filled for the kernel's
    // 7-entry arrays.
    coeff[6] = 128;
    clip[6] = 0;
    if (extreme) *pl.at(kMargin + rng.range(0, w - 1), kMargin + rng.range(0, h - 1)) = static_cast<T>(rng.chance(50) ? 0 : (1 << bitDepth) - 1);

    Plane<T> expect(pl.w, pl.h);
    vvcfilt::copyPlane(pl, expect);
    auto R = [&](int x, int y) { return int(*pl.at(kMargin + x, kMargin + y)); };
    for (int y = 0; y < h; ++y) {
      int y1 = 1, y2 = 2, shift = 7;
      // Here the boundary lies between rows ctbC - 3 and ctbC - 2. For a chroma CTB of 16, rows 13
      // and 14 stay within their own row with shift 10, and rows 12 and 15 reach one row instead
      // of two.
      if (y == ctbC - 3 || y == ctbC - 2) y1 = y2 = 0, shift = 10;
      else if (y == ctbC - 4 || y == ctbC - 1) y1 = y2 = 1;
      for (int x = 0; x < w; ++x) {
        const int curr = R(x, y);
        auto C = [&](int j, int v) { return std::clamp(v - curr, -c[j], c[j]); };
        int sum = f[0] * (C(0, R(x, y + y2)) + C(0, R(x, y - y2))) +
                  f[1] * (C(1, R(x + 1, y + y1)) + C(1, R(x - 1, y - y1))) +
                  f[2] * (C(2, R(x, y + y1)) + C(2, R(x, y - y1))) +
                  f[3] * (C(3, R(x - 1, y + y1)) + C(3, R(x + 1, y - y1))) +
                  f[4] * (C(4, R(x + 2, y)) + C(4, R(x - 2, y))) +
                  f[5] * (C(5, R(x + 1, y)) + C(5, R(x - 1, y)));
        sum = curr + ((sum + (1 << (shift - 1))) >> shift);
        *expect.at(kMargin - 4 + x, kMargin - 4 + y) = static_cast<T>(std::clamp(sum, 0, (1 << bitDepth) - 1));
      }
    }
    // ctbC is passed unreduced because the block begins at the CTB's top; the expected plane is
    // already complete, since this call overwrites source samples.
    k.chromaFilter(ctbC, w, h, pl.at(kMargin - 4, kMargin - 4), pl.w, pl.at(kMargin, kMargin), pl.w,
                   coeff, clip, bitDepth);
    std::ostringstream what;
    what << "case " << n << " ctbC " << ctbC << " block " << w << "x" << h;
    vvcfilt::expectSame(expect, pl, what.str());
    if (::testing::Test::HasFailure()) return;
  }
}

TEST_P(AlfChroma, MatchesReference) {
  if (GetParam().bitDepth == 8) runChroma<uint8_t>(8);
  else runChroma<uint16_t>(10);
}

INSTANTIATE_TEST_SUITE_P(Ctbs, AlfChroma,
                         ::testing::Values(ChromaCase{"chroma_8", 8}, ChromaCase{"chroma_10", 10}),
                         [](const ::testing::TestParamInfo<ChromaCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
