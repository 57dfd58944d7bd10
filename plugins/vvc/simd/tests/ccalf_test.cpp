// Cross-component ALF and the ALF classification against references written
// here from the standard's processes: the 7-tap luma filter around each 4:2:0
// chroma sample with its clamped correction and reduced reaches at the virtual
// boundary; the gradients on the checkerboard of positions, activity,
// direction and transpose of every 4x4 block, with the six-row windows next
// to the virtual boundary. Both bit depths, random and extreme content.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "alf_kernels.h"
#include "filter_test_util.h"
#include "alf_tables.h"

namespace ccalf_test {
namespace {

using vvcfilt::Plane;

// The border must cover the farthest read outside a block. Classification goes deepest: its window
// starts 2 samples before the block and each gradient looks 1 further, so 3 samples, and the luma
// taps reach at most 2 rows down.
constexpr int kMargin = 8;

// Gives zero or a signed power of two between 1 and 1 << maxLog2, so maxLog2 = 3 yields 0, ±1, ±2,
// ±4 or ±8.
int16_t ccCoeff(kcheck::Rng& rng, int maxLog2) {
  if (rng.chance(25)) return 0;
  const int mag = 1 << rng.range(0, maxLog2);
  return static_cast<int16_t>(rng.chance(50) ? mag : -mag);
}

// Reference correction of one chroma plane, applied to `chroma` in place.
template <class T>
void refCcAlf(Plane<T>& chroma, const Plane<T>& luma, int w, int h, int ctbHeightC,
              const int16_t* f, int bitDepth) {
  // The CTB height arrives in chroma rows, while the boundary tests below work in luma rows: 16
  // chroma rows mean a 32-row luma CTB.
  const int ctbSizeY = 2 * ctbHeightC;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int xL = 2 * x, yL = 2 * y;
      int yM1 = -1, yP1 = 1, yP2 = 2;
      // The virtual boundary lies above luma row ctbSizeY - 4. On that row all vertical offsets
      // collapse to 0, so taps 0, 4 and 6 add nothing. Two rows higher, only the tap two rows down
      // would cross, and it falls back to one row down. For a 32-row CTB these are rows 28 and 26.
      if (yL == ctbSizeY - 4) yM1 = 0, yP1 = 0, yP2 = 0;
      else if (yL == ctbSizeY - 6) yP2 = 1;
      auto L = [&](int dx, int dy) { return int(*luma.at(kMargin + xL + dx, kMargin + yL + dy)); };
      const int curr = L(0, 0);
      // Each tap weighs a difference from the centre luma sample, so flat luma gives a sum of 0
      // and leaves chroma unchanged whatever the coefficients are.
      const int sum = f[0] * (L(0, yM1) - curr) + f[1] * (L(-1, 0) - curr) + f[2] * (L(1, 0) - curr) +
                      f[3] * (L(-1, yP1) - curr) + f[4] * (L(0, yP1) - curr) +
                      f[5] * (L(1, yP1) - curr) + f[6] * (L(0, yP2) - curr);
      const int scaled = std::clamp((sum + 64) >> 7, -(1 << (bitDepth - 1)), (1 << (bitDepth - 1)) - 1);
      // Writing in place is fine because the filter reads luma alone; no later chroma sample
      // depends on this result.
      T* c = chroma.at(kMargin + x, kMargin + y);
      *c = static_cast<T>(std::clamp(*c + scaled, 0, (1 << bitDepth) - 1));
    }
}

struct CcCase {
  const char* name;
  int bitDepth;
  bool both;       // ccAlf2
  int cbMaxLog2;   // coefficient magnitudes up to 1 << this
  // A value of 6 also makes runCc force one Cr coefficient to 64.
  int crMaxLog2;
};

std::ostream& operator<<(std::ostream& os, const CcCase& c) { return os << c.name; }

class CcAlf : public ::testing::TestWithParam<CcCase> {};

// Draws random blocks, filters copies with the reference and the originals with the kernel, then
// compares both chroma planes. T must match the bit depth: uint8_t for 8 bits, uint16_t for 10.
template <class T>
void runCc(const CcCase& cc) {
  kcheck::Rng rng(kcheck::seed_from_env() ^ (cc.bitDepth * 3 + cc.both * 101 + cc.crMaxLog2));
  VVCD_ALF_Kernels k;
  VVCD_ALF_Init(&k, nullptr, cc.bitDepth);
  static const int kCtbC[3] = {16, 32, 64};
  static const int kWidths[5] = {4, 8, 12, 32, 64};
  for (int n = 0; n < 60; ++n) {
    const int ctbC = kCtbC[rng.range(0, 2)];
    // The block may not be wider than its CTB, so for a 16-wide chroma CTB the choices 32 and 64
    // become 16.
    const int w = std::min(ctbC, kWidths[rng.range(0, 4)]);
    // A reduced height is a multiple of 4 and at most ctbC - 4, which ends above the rows with
    // shortened taps (ctbC - 3 and ctbC - 2). Those rows are therefore reached by the full-height
    // blocks.
    const int h = rng.chance(60) ? ctbC : ctbC - 4 * rng.range(1, ctbC / 4 - 1);
    Plane<T> luma(2 * w + 2 * kMargin, 2 * h + 2 * kMargin);
    Plane<T> cb(w + 2 * kMargin, h + 2 * kMargin), cr(w + 2 * kMargin, h + 2 * kMargin);
    vvcfilt::fillContent(luma, rng, cc.bitDepth);
    vvcfilt::fillContent(cb, rng, cc.bitDepth);
    vvcfilt::fillContent(cr, rng, cc.bitDepth);
    int16_t fcb[8], fcr[8];
    for (int i = 0; i < 7; ++i) fcb[i] = ccCoeff(rng, cc.cbMaxLog2), fcr[i] = ccCoeff(rng, cc.crMaxLog2);
    // The filter has seven taps; the eighth entry is padding and gets a defined value.
    fcb[7] = fcr[7] = 0;
    if (cc.crMaxLog2 == 6) fcr[rng.range(0, 6)] = 64;

    // Both filters work in place, so the reference needs its own copies, taken before either one
    // runs.
    Plane<T> cbRef(cb.w, cb.h), crRef(cr.w, cr.h);
    vvcfilt::copyPlane(cb, cbRef);
    vvcfilt::copyPlane(cr, crRef);
    refCcAlf(cbRef, luma, w, h, ctbC, fcb, cc.bitDepth);
    // With one plane, crRef stays a plain copy of the input, and the Cr comparison below then
    // expects an untouched plane.
    if (cc.both) refCcAlf(crRef, luma, w, h, ctbC, fcr, cc.bitDepth);

    // The pointers address the block's first sample inside the margin, so taps at negative offsets
    // still land in the plane.
    if (cc.both)
      k.ccAlf2(ctbC, w, h, cb.at(kMargin, kMargin), cb.w, luma.at(kMargin, kMargin), luma.w, fcb,
               cr.at(kMargin, kMargin), cr.w, fcr, cc.bitDepth);
    else
      k.ccAlf(ctbC, w, h, cb.at(kMargin, kMargin), cb.w, luma.at(kMargin, kMargin), luma.w, fcb,
              cc.bitDepth);
    std::ostringstream what;
    what << "case " << n << " ctbC " << ctbC << " block " << w << "x" << h;
    vvcfilt::expectSame(cbRef, cb, what.str() + " cb");
    vvcfilt::expectSame(crRef, cr, what.str() + " cr");
    if (::testing::Test::HasFailure()) return;
  }
}

TEST_P(CcAlf, MatchesReference) {
  if (GetParam().bitDepth == 8) runCc<uint8_t>(GetParam());
  else runCc<uint16_t>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Planes, CcAlf,
    ::testing::Values(CcCase{"one_plane_small_8", 8, false, 3, 3},
                      CcCase{"one_plane_full_8", 8, false, 6, 6},
                      CcCase{"two_planes_8", 8, true, 6, 6},
                      CcCase{"two_planes_cr64_8", 8, true, 3, 6},
                      CcCase{"one_plane_10", 10, false, 6, 6},
                      CcCase{"two_planes_10", 10, true, 6, 6}),
    [](const ::testing::TestParamInfo<CcCase>& i) { return std::string(i.param.name); });

// A correction beyond the sample's half range is clamped before it is added:
// a bright luma sample among dark ones with c = 64 gives a sum far outside.
TEST(CcAlfClamp, CorrectionClamped) {
  for (int bitDepth : {8, 10}) {
    VVCD_ALF_Kernels k;
    VVCD_ALF_Init(&k, nullptr, bitDepth);
    const int maxVal = (1 << bitDepth) - 1;
    // The luma block starts at (4, 4) of a 16x16 buffer, leaving room for the taps. The CTB height
    // of 32 passed below keeps the four chroma rows far from the virtual boundary.
    std::vector<uint16_t> luma16(16 * 16, 0), cb16(4 * 4, 0);
    std::vector<uint8_t> luma8(16 * 16, 0), cb8(4 * 4, 0);
    // Chroma (1, 1) sits on luma (2, 2); its tap (0, -1) is luma (2, 1).
    const int16_t f[8] = {64, 0, 0, 0, 0, 0, 0, 0};
    const int mid = 1 << (bitDepth - 1);
    for (int i = 0; i < 16; ++i) cb16[i] = static_cast<uint16_t>(mid), cb8[i] = static_cast<uint8_t>(mid);
    // Row 1 is odd, so this sample is no chroma sample's centre. With only the upper tap nonzero,
    // it affects chroma (1, 1) alone.
    luma16[(4 + 1) * 16 + 4 + 2] = static_cast<uint16_t>(maxVal);
    luma8[(4 + 1) * 16 + 4 + 2] = static_cast<uint8_t>(maxVal);
    // Sum 64 * maxVal, (sum + 64) >> 7 = maxVal / 2 + ..., clamped to half - 1.
    if (bitDepth == 8)
      k.ccAlf(32, 4, 4, cb8.data(), 4, luma8.data() + 4 * 16 + 4, 16, f, 8);
    else
      k.ccAlf(32, 4, 4, cb16.data(), 4, luma16.data() + 4 * 16 + 4, 16, f, 10);
    const int got = bitDepth == 8 ? cb8[1 * 4 + 1] : cb16[1 * 4 + 1];
    // At 8 bits (64 * 255 + 64) >> 7 = 128 is limited to 127, and 128 + 127 = 255. At 10 bits 512
    // is limited to 511, and 512 + 511 = 1023.
    EXPECT_EQ(got, mid + std::min((64 * maxVal + 64) >> 7, mid - 1)) << bitDepth;
    EXPECT_EQ(got, maxVal) << bitDepth;
  }
}

// Classification reference: per block, straight from the window.
template <class T>
void refClassify(const Plane<T>& pl, int w, int h, int ctb, int bitDepth, std::vector<uint8_t>& cls,
                 std::vector<uint8_t>& trn, int stride) {
  const int vb = ctb - 4;
  auto R = [&](int x, int y) { return int(*pl.at(kMargin + x, kMargin + y)); };
  for (int by = 0; by < h / 4; ++by)
    for (int bx = 0; bx < w / 4; ++bx) {
      // The normal window is 8x8, from 2 samples before the 4x4 block to 2 after it. Blocks
      // touching the virtual boundary lose the two rows beyond it, and the factor ac rises from 2
      // to 3 to make up for the smaller sums.
      int minY = -2, maxY = 5, ac = 2;
      if (4 * by == vb - 4) maxY = 3, ac = 3;
      else if (4 * by == vb) minY = 0, ac = 3;
      int64_t sumV = 0, sumH = 0, sumD0 = 0, sumD1 = 0;
      for (int i = minY; i <= maxY; ++i)
        for (int j = -2; j <= 5; ++j) {
          const int y = 4 * by + i, x = 4 * bx + j;
          // Half the positions are skipped, which leaves 32 of the 64 in a full window.
          if (((x + y) & 1) != 0) continue;
          // A neighbour row across the boundary is replaced by the current row, also for the
          // diagonals, so no gradient mixes samples from both sides.
          const int up = y == vb ? y : y - 1;
          const int dn = y == vb - 1 ? y : y + 1;
          const int c2 = R(x, y) << 1;
          sumV += std::abs(c2 - R(x, up) - R(x, dn));
          sumH += std::abs(c2 - R(x - 1, y) - R(x + 1, y));
          sumD0 += std::abs(c2 - R(x - 1, up) - R(x + 1, dn));
          sumD1 += std::abs(c2 - R(x + 1, up) - R(x - 1, dn));
        }
      int64_t hv1, hv0, d1, d0;
      int dirHV, dirD;
      // The strict comparisons settle ties: equal sums choose direction 3 here and 2 for the
      // diagonals. Flat blocks depend on this.
      if (sumV > sumH) hv1 = sumV, hv0 = sumH, dirHV = 1;
      else hv1 = sumH, hv0 = sumV, dirHV = 3;
      if (sumD0 > sumD1) d1 = sumD0, d0 = sumD1, dirD = 0;
      else d1 = sumD1, d0 = sumD0, dirD = 2;
      int64_t hvd1, hvd0;
      int dir1, dir2;
      // Compares the ratios d1 / d0 and hv1 / hv0 by cross-multiplying, which needs no division
      // and copes with zero sums. For 8 / 2 against 9 / 3, 8 * 3 > 9 * 2 picks the diagonal pair.
      // The products are the reason for 64 bits.
      if (d1 * hv0 > hv1 * d0) hvd1 = d1, hvd0 = d0, dir1 = dirD, dir2 = dirHV;
      else hvd1 = hv1, hvd0 = hv0, dir1 = dirHV, dir2 = dirD;
      // Strength is 2 above a ratio of 4.5 and 1 above 2. With hvd1 = 10, hvd0 = 2 gives 2, hvd0 =
      // 3 gives 1 and hvd0 = 5 gives 0.
      const int dirS = (hvd1 * 2 > 9 * hvd0) ? 2 : ((hvd1 > 2 * hvd0) ? 1 : 0);
      const int64_t act = std::min<int64_t>(15, ((sumV + sumH) * ac) >> (bitDepth - 1));
      int filtIdx = VVCD_ALF_VarTab[act];
      // Bit 0 of dir1 separates horizontal/vertical (1, 3) from diagonal (0, 2). The offsets are 5
      // and 10 for weak and strong diagonals, 15 and 20 for the other pair.
      if (dirS != 0) filtIdx += (((dir1 & 0x1) << 1) + dirS) * 5;
      cls[by * stride + bx] = static_cast<uint8_t>(filtIdx);
      trn[by * stride + bx] = VVCD_ALF_TransposeTable[dir1 * 2 + (dir2 >> 1)];
    }
}

struct ClassifyCase {
  const char* name;
  int bitDepth;
};

std::ostream& operator<<(std::ostream& os, const ClassifyCase& c) { return os << c.name; }

class AlfClassify : public ::testing::TestWithParam<ClassifyCase> {};

template <class T>
void runClassify(int bitDepth) {
  kcheck::Rng rng(kcheck::seed_from_env() ^ (bitDepth * 71));
  VVCD_ALF_Kernels k;
  VVCD_ALF_Init(&k, nullptr, bitDepth);
  static const int kCtb[3] = {32, 64, 128};
  for (int n = 0; n < 40; ++n) {
    const int ctb = kCtb[rng.range(0, 2)];
    const int w = rng.chance(50) ? ctb : 8 * rng.range(1, ctb / 8);
    const int h = rng.chance(60) ? ctb : ctb - 8 * rng.range(1, ctb / 8 - 1);
    Plane<T> pl(w + 2 * kMargin, h + 2 * kMargin);
    vvcfilt::fillContent(pl, rng, bitDepth);
    // The result arrays hold one entry per 4x4 block, so a 128-wide CTB has a stride of 32.
    const int stride = ctb / 4;
    // Reference and kernel outputs start from the same filler, so an entry the kernel writes
    // outside a partial area shows up as a mismatch.
    std::vector<uint8_t> clsRef(stride * stride, 0xEE), trnRef(clsRef.size(), 0xEE);
    std::vector<uint8_t> cls(clsRef.size(), 0xEE), trn(clsRef.size(), 0xEE);
    refClassify(pl, w, h, ctb, bitDepth, clsRef, trnRef, stride);
    // The minimum and maximum cover the area plus 3 samples on each side, which is exactly what
    // the gradients can read.
    int lo = 1 << 30, hi = 0;
    for (int y = -3; y < h + 3; ++y)
      for (int x = -3; x < w + 3; ++x)
        lo = std::min(lo, int(*pl.at(kMargin + x, kMargin + y))), hi = std::max(hi, int(*pl.at(kMargin + x, kMargin + y)));
    // Set for 8-bit content when every sample minus lo fits in 0..127. The range must include the
    // border, since those samples enter the gradients too.
    const int smallRange = bitDepth == 8 && hi - lo < 128;
    k.classify(ctb, w, h, pl.at(kMargin, kMargin), pl.w, cls.data(), stride, trn.data(), stride,
               smallRange, bitDepth == 8 ? lo : 0, bitDepth);
    std::ostringstream what;
    what << "case " << n << " ctb " << ctb << " area " << w << "x" << h;
    ASSERT_EQ(cls, clsRef) << what.str();
    ASSERT_EQ(trn, trnRef) << what.str();
  }
}

TEST_P(AlfClassify, MatchesReference) {
  if (GetParam().bitDepth == 8) runClassify<uint8_t>(8);
  else runClassify<uint16_t>(10);
}

INSTANTIATE_TEST_SUITE_P(Ctbs, AlfClassify,
                         ::testing::Values(ClassifyCase{"classify_8", 8},
                                           ClassifyCase{"classify_10", 10}),
                         [](const ::testing::TestParamInfo<ClassifyCase>& i) {
                           return std::string(i.param.name);
                         });

// A flat CTB has no gradients: class 0 and transpose 3 everywhere.
TEST(AlfClassifyFlat, ClassZeroTransposeThree) {
  VVCD_ALF_Kernels k;
  VVCD_ALF_Init(&k, nullptr, 10);
  // A 128x128 area with 4 samples of border on each side, enough for the reach of 3.
  std::vector<uint16_t> pl(136 * 136, 700);
  std::vector<uint8_t> cls(32 * 32, 0xEE), trn(32 * 32, 0xEE);
  k.classify(128, 128, 128, pl.data() + 4 * 136 + 4, 136, cls.data(), 32, trn.data(), 32, 0, 0, 10);
  // All sums are 0, so activity and strength are 0. The ties give dir1 = 3 and dir2 = 2, which is
  // entry 3 * 2 + 1 = 7 of the transpose table.
  for (int i = 0; i < 32 * 32; ++i) {
    ASSERT_EQ(cls[i], 0) << i;
    ASSERT_EQ(trn[i], 3) << i;
  }
}

}  // namespace
}  // namespace ccalf_test
