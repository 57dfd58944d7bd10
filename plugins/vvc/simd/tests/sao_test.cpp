// SAO kernels against the standard's CTB modification process applied to the
// middle CTB of a 3 x 3 grid of CTBs, where the CTBs before it in raster order
// have already been changed in the picture (so classification must come from
// the neighbour buffers), with random availability of the eight neighbours,
// all edge classes and the band offset, at both bit depths.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "filter_test_util.h"
#include "lpf_kernels.h"

namespace {

using vvcfilt::Plane;

struct SaoCase {
  const char* name;
  int bitDepth;
  int type;  // 1 band, 2 edge
  int eoClass;
};

std::ostream& operator<<(std::ostream& os, const SaoCase& c) { return os << c.name; }

int sgn(int v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Grid cell of a position: -1, 0 or 1 per axis relative to the middle CTB.
int cell(int v, int size) { return v < 0 ? -1 : (v >= size ? 1 : 0); }

int flagIndex(int cx, int cy) {
  if (cy == 0) return cx < 0 ? VVCD_SAO_LEFT : VVCD_SAO_RIGHT;
  if (cx == 0) return cy < 0 ? VVCD_SAO_ABOVE : VVCD_SAO_BELOW;
  if (cy < 0) return cx < 0 ? VVCD_SAO_ABOVE_LEFT : VVCD_SAO_ABOVE_RIGHT;
  return cx < 0 ? VVCD_SAO_BELOW_LEFT : VVCD_SAO_BELOW_RIGHT;
}

template <class T>
void runSao(const SaoCase& sc) {
  kcheck::Rng rng(kcheck::seed_from_env() ^ (sc.bitDepth * 977 + sc.type * 31 + sc.eoClass));
  VVCD_LPF_Kernels k;
  VVCD_LPF_Init(&k, sc.bitDepth);
  const int maxVal = (1 << sc.bitDepth) - 1;
  const int maxOffset = (1 << (std::min(sc.bitDepth, 10) - 5)) - 1;
  static const int kSizes[] = {4, 8, 12, 16, 32, 64, 128};
  static const int hPos[4][2] = {{-1, 1}, {0, 0}, {-1, 1}, {1, -1}};
  static const int vPos[4][2] = {{0, 0}, {-1, 1}, {-1, 1}, {-1, 1}};

  for (int n = 0; n < 150; ++n) {
    const int W = kSizes[rng.range(0, 6)], H = kSizes[rng.range(0, 6)];
    const int c = rng.range(0, 2);
    // Picture of 3 x 3 CTBs, the middle one at (W, H); neighbours W and H wide.
    const int pw = 3 * W, ph = 3 * H;
    Plane<T> pre(pw, ph);
    vvcfilt::fillContent(pre, rng, sc.bitDepth);
    uint8_t avail[8];
    for (auto& a : avail) a = static_cast<uint8_t>(rng.chance(75));
    VVCD_LPF_SaoParams prm{};
    prm.typeIdx[c] = static_cast<uint8_t>(sc.type);
    prm.bandPosition[c] = static_cast<uint8_t>(rng.range(0, 31));
    prm.eoClass[c] = static_cast<uint8_t>(sc.eoClass);
    int off[5] = {0};
    for (int i = 1; i <= 4; ++i) {
      off[i] = rng.range(-maxOffset, maxOffset);
      if (rng.chance(20)) off[i] = rng.chance(50) ? maxOffset : -maxOffset;
      prm.offsets[c][i] = static_cast<int8_t>(off[i]);
    }
    // The edge offsets follow the usual signs (positive for local minima).
    if (sc.type == 2 && rng.chance(70)) {
      off[1] = std::abs(off[1]), off[2] = std::abs(off[2]);
      off[3] = -std::abs(off[3]), off[4] = -std::abs(off[4]);
      for (int i = 1; i <= 4; ++i) prm.offsets[c][i] = static_cast<int8_t>(off[i]);
    }

    // Reference: the middle CTB from the pre-SAO picture.
    Plane<T> ref(pw, ph);
    vvcfilt::copyPlane(pre, ref);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const int v = *pre.at(W + x, H + y);
        int out = v;
        if (sc.type == 1) {
          int bandTable[32] = {0};
          for (int kk = 0; kk <= 3; kk++) bandTable[(kk + prm.bandPosition[c]) & 31] = kk + 1;
          const int bandIdx = bandTable[v >> (sc.bitDepth - 5)];
          out = std::clamp(v + off[bandIdx], 0, maxVal);
        } else {
          bool skip = false;
          int edgeIdx = 2;
          for (int kk = 0; kk < 2; ++kk) {
            const int nx = x + hPos[sc.eoClass][kk], ny = y + vPos[sc.eoClass][kk];
            const int cx = cell(nx, W), cy = cell(ny, H);
            if ((cx || cy) && !avail[flagIndex(cx, cy)]) skip = true;
            edgeIdx += sgn(v - *pre.at(W + nx, H + ny));
          }
          if (!skip) {
            if (edgeIdx == 0 || edgeIdx == 1 || edgeIdx == 2) edgeIdx = (edgeIdx == 2) ? 0 : (edgeIdx + 1);
            out = std::clamp(v + off[edgeIdx], 0, maxVal);
          }
        }
        *ref.at(W + x, H + y) = static_cast<T>(out);
      }

    // The kernel's picture: the CTBs before the middle one in raster order
    // already hold other values; their pre-SAO samples live in the buffers.
    Plane<T> got(pw, ph);
    vvcfilt::copyPlane(pre, got);
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x)
        if (y < H || (y < 2 * H && x < W)) *got.at(x, y) = static_cast<T>(rng.range(0, maxVal));
    Plane<T> expect(pw, ph);
    vvcfilt::copyPlane(got, expect);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) *expect.at(W + x, H + y) = *ref.at(W + x, H + y);

    const int lineLen = 3 * W;  // a picture-wide row buffer; the CTB uses [W, 2W)
    kcheck::Buffer<T> rowBuf(lineLen), colBuf(H), corner(1);
    for (int x = 0; x < lineLen; ++x) rowBuf[x] = *pre.at(x, H - 1);
    for (int y = 0; y < H; ++y) colBuf[y] = *pre.at(W - 1, H + y);
    corner[0] = *pre.at(W - 1, H - 1);
    const T aboveRight = *pre.at(2 * W, H - 1);
    const T belowLeft = *pre.at(W - 1, 2 * H);

    if (sc.type == 1)
      k.saoBandOffset(c, pw, W, H, &prm, rowBuf.data() + W, colBuf.data(), corner.data(),
                      got.at(W, H), sc.bitDepth);
    else
      k.saoEdgeOffset[sc.eoClass](c, pw, W, H, &prm, avail, rowBuf.data() + W, colBuf.data(),
                                  corner.data(), &aboveRight, &belowLeft, got.at(W, H),
                                  sc.bitDepth);

    std::ostringstream what;
    what << "case " << n << " ctb " << W << "x" << H << " c " << c << " avail";
    for (auto a : avail) what << int(a);
    vvcfilt::expectSame(expect, got, what.str());
    // Buffers now hold the middle CTB's pre-SAO bottom row and right column,
    // and the corner the above CTB's bottom-right sample.
    for (int x = 0; x < lineLen; ++x)
      ASSERT_EQ(rowBuf[x], (x >= W && x < 2 * W) ? *pre.at(x, 2 * H - 1) : *pre.at(x, H - 1)) << what.str() << " row buffer " << x;
    for (int y = 0; y < H; ++y) ASSERT_EQ(colBuf[y], *pre.at(2 * W - 1, H + y)) << what.str() << " column buffer " << y;
    ASSERT_EQ(corner[0], *pre.at(2 * W - 1, H - 1)) << what.str();
    ASSERT_TRUE(rowBuf.guards_intact() && colBuf.guards_intact() && corner.guards_intact());
    if (::testing::Test::HasFailure()) return;
  }
}

class SaoRandom : public ::testing::TestWithParam<SaoCase> {};

TEST_P(SaoRandom, MatchesReference) {
  if (GetParam().bitDepth == 8) runSao<uint8_t>(GetParam());
  else runSao<uint16_t>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Ctbs, SaoRandom,
    ::testing::Values(SaoCase{"band_8", 8, 1, 0}, SaoCase{"edge0_8", 8, 2, 0},
                      SaoCase{"edge1_8", 8, 2, 1}, SaoCase{"edge2_8", 8, 2, 2},
                      SaoCase{"edge3_8", 8, 2, 3}, SaoCase{"band_10", 10, 1, 0},
                      SaoCase{"edge0_10", 10, 2, 0}, SaoCase{"edge1_10", 10, 2, 1},
                      SaoCase{"edge2_10", 10, 2, 2}, SaoCase{"edge3_10", 10, 2, 3}),
    [](const ::testing::TestParamInfo<SaoCase>& i) { return std::string(i.param.name); });

// Band position 30: bands 30, 31, 0 and 1 take o1..o4.
TEST(SaoBand, WrapsFrom31To0) {
  VVCD_LPF_Kernels k;
  VVCD_LPF_Init(&k, 8);
  VVCD_LPF_SaoParams prm{};
  prm.typeIdx[0] = 1;
  prm.bandPosition[0] = 30;
  const int8_t o[5] = {0, 1, 2, 3, 4};
  for (int i = 0; i < 5; ++i) prm.offsets[0][i] = o[i];
  // One sample per band of interest (band = v >> 3) and two untouched bands.
  uint8_t s[8] = {240, 248, 0, 8, 16, 239, 255, 7};
  const uint8_t want[8] = {241, 250, 3, 12, 16, 239, 255, 10};
  uint8_t row[8] = {}, col[1] = {}, corner = 0;
  k.saoBandOffset(0, 8, 8, 1, &prm, row, col, &corner, s, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(s[i], want[i]) << i;
}

// A flat CTB has category 2 everywhere and stays as it is.
TEST(SaoEdge, FlatAreaUnchanged) {
  for (int cls = 0; cls < 4; ++cls) {
    VVCD_LPF_Kernels k;
    VVCD_LPF_Init(&k, 10);
    VVCD_LPF_SaoParams prm{};
    prm.typeIdx[0] = 2;
    for (int i = 1; i <= 4; ++i) prm.offsets[0][i] = static_cast<int8_t>(i * 7);
    std::vector<uint16_t> pic(24 * 24, 512);
    std::vector<uint16_t> row(8, 512), col(8, 512);
    uint16_t corner = 512, ar = 512, bl = 512;
    const uint8_t avail[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    k.saoEdgeOffset[cls](0, 24, 8, 8, &prm, avail, row.data(), col.data(), &corner, &ar, &bl,
                         pic.data() + 8 * 24 + 8, 10);
    for (uint16_t v : pic) ASSERT_EQ(v, 512) << "class " << cls;
  }
}

}  // namespace
