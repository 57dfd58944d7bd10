// SAO over whole pictures, CTU window by CTU window, against the standard's
// CTB modification applied to the whole picture at once: per-CTU parameters,
// slices with SAO on and off, slice and tile boundaries with loop filtering
// across them on or off, picture sizes that are not multiples of the CTU size,
// both bit depths.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "kernel_check/kernel_check.h"
#include "sao_ctu.h"

namespace {

// One test picture. Width and height are in luma samples and need not be multiples of ctuSize; the
// chroma planes are taken as half of each, so both must be even.
struct PicCase {
  const char* name;
  int bitDepth, ctuSize, width, height;
};

std::ostream& operator<<(std::ostream& os, const PicCase& c) { return os << c.name; }

int sgn(int v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Fills a random picture, computes the expected samples into ref, then filters planes in place and
// compares the two. T has to match the bit depth: uint8_t for 8 bits, uint16_t above. The ASSERTs
// return from this helper alone, so the caller must check for failure itself.
template <class T>
void runPicture(const PicCase& pc, kcheck::Rng& rng, int forcedClass) {
  const int S = pc.ctuSize, W = pc.width, H = pc.height, bd = pc.bitDepth;
  // Rounds up so that partial CTUs count: 136x104 with 32x32 CTUs gives 5 columns and 4 rows, 20
  // CTUs.
  const int cols = (W + S - 1) / S, rows = (H + S - 1) / S, n = cols * rows;
  const int maxVal = (1 << bd) - 1;
  // Largest offset magnitude: 7 for 8 bits, 31 for 10 bits, so it fits the int8_t offsets.
  const int maxOff = (1 << (std::min(bd, 10) - 5)) - 1;

  std::vector<int32_t> slice(n), tile(n);
  int s = 0;
  for (int i = 0; i < n; ++i) {
    // The index never falls in raster order, so a slice is a run of consecutive CTUs and s + 1 is
    // the number of slices afterwards.
    if (i > 0 && rng.chance(15)) ++s;
    slice[i] = s;
  }
  // With two or more columns both tiles get at least one; with a single column the split is 1 and
  // all CTUs land in tile 0.
  const int tileSplit = rng.range(1, std::max(1, cols - 1));
  for (int i = 0; i < n; ++i) tile[i] = (i % cols) >= tileSplit;
  std::vector<uint8_t> lumaOn(s + 1), chromaOn(s + 1);
  for (int i = 0; i <= s; ++i) lumaOn[i] = rng.chance(80), chromaOn[i] = rng.chance(80);
  std::vector<VVCD_LPF_SaoParams> prm(n);
  std::vector<VVCD_LPF_SaoCtu> ctus(n);
  for (int i = 0; i < n; ++i) {
    VVCD_LPF_SaoParams& p = prm[i];
    p = VVCD_LPF_SaoParams{};
    for (int c = 0; c < 3; ++c) {
      // Cr copies type and class from Cb, which the previous pass of this loop has already set.
      // Band position and offsets stay separate per component.
      p.typeIdx[c] = static_cast<uint8_t>(c == 2 ? p.typeIdx[1] : rng.range(0, 2));
      p.eoClass[c] = static_cast<uint8_t>(c == 2 ? p.eoClass[1] : rng.range(0, 3));
      p.bandPosition[c] = static_cast<uint8_t>(rng.range(0, 31));
      for (int k = 1; k <= 4; ++k) p.offsets[c][k] = static_cast<int8_t>(rng.range(-maxOff, maxOff));
      // Diagonal classes with large offsets on busy content: the neighbours
      // that earlier windows changed are compared often.
      if (forcedClass >= 0) {
        p.typeIdx[c] = 2;
        p.eoClass[c] = static_cast<uint8_t>(forcedClass);
        for (int k = 1; k <= 4; ++k) p.offsets[c][k] = static_cast<int8_t>(k <= 2 ? maxOff : -maxOff);
      }
    }
    ctus[i] = {&p, lumaOn[slice[i]], chromaOn[slice[i]]};
  }
  const uint8_t acrossSlices = rng.chance(50), acrossTiles = rng.chance(50);

  std::vector<T> planes[3], ref[3];
  for (int c = 0; c < 3; ++c) {
    const int w = c ? W / 2 : W, h = c ? H / 2 : H;
    planes[c].resize(static_cast<size_t>(w) * h);
    const int base = rng.range(0, maxVal);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // The forced classes use a range of 0 to 3 above base, so neighbours differ by at most 3
        // while offsets are 7 or 31. Comparing with an already filtered neighbour instead of the
        // deblocked one then easily flips a sign.
        int v = forcedClass >= 0 ? base + rng.range(0, 3)
                : rng.chance(30) ? rng.range(0, maxVal) : base + rng.range(-3, 3) + (x + y) % 5;
        planes[c][y * w + x] = static_cast<T>(std::clamp(v, 0, maxVal));
      }
    ref[c] = planes[c];
  }

  // Reference: the whole picture from its deblocked samples.
  static const int hPos[4][2] = {{-1, 1}, {0, 0}, {-1, 1}, {1, -1}};
  // With hPos this gives the two neighbours per class: 0 is left and right, 1 above and below, 2
  // upper left and lower right, 3 upper right and lower left.
  static const int vPos[4][2] = {{0, 0}, {-1, 1}, {-1, 1}, {-1, 1}};
  for (int c = 0; c < 3; ++c) {
    const int w = c ? W / 2 : W, h = c ? H / 2 : H, sub = c ? 2 : 1;
    // Chroma positions are scaled to luma first: with 32x32 CTUs, chroma x = 20 is luma 40 and
    // falls in column 1.
    auto ctuOf = [&](int x, int y) { return (y * sub / S) * cols + x * sub / S; };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int owner = ctuOf(x, y);
        const VVCD_LPF_SaoParams& p = prm[owner];
        const bool on = (c ? chromaOn : lumaOn)[slice[owner]] && p.typeIdx[c] != 0;
        if (!on) continue;
        // Reads come from planes and writes go to ref, so no sample sees a neighbour that SAO has
        // already changed.
        const int v = planes[c][y * w + x];
        int out = v;
        if (p.typeIdx[c] == 1) {
          int bandTable[32] = {0};
          // Four consecutive bands get offsets 1 to 4, wrapping at 32: band position 30 covers
          // bands 30, 31, 0 and 1.
          for (int k = 0; k <= 3; k++) bandTable[(k + p.bandPosition[c]) & 31] = k + 1;
          const int bandIdx = bandTable[v >> (bd - 5)];
          out = std::clamp(v + (bandIdx ? p.offsets[c][bandIdx] : 0), 0, maxVal);
        } else {
          bool skip = false;
          int edgeIdx = 2;
          for (int k = 0; k < 2; ++k) {
            const int nx = x + hPos[p.eoClass[c]][k], ny = y + vPos[p.eoClass[c]][k];
            // Leaves before ctuOf is called, because a position outside the picture would map to a
            // wrong CTU or past the slice and tile arrays.
            if (nx < 0 || ny < 0 || nx >= w || ny >= h) { skip = true; break; }
            const int other = ctuOf(nx, ny);
            if (!acrossSlices && slice[other] != slice[owner]) skip = true;
            if (!acrossTiles && tile[other] != tile[owner]) skip = true;
            edgeIdx += sgn(v - planes[c][ny * w + nx]);
          }
          if (skip) continue;
          // The sum of signs runs from 0 (below both neighbours) to 4 (above both). Remapping 0,
          // 1, 2 to 1, 2, 0 gives a valley offset 1 and a peak offset 4, and leaves a sum of 2
          // unchanged.
          if (edgeIdx == 0 || edgeIdx == 1 || edgeIdx == 2) edgeIdx = (edgeIdx == 2) ? 0 : (edgeIdx + 1);
          out = std::clamp(v + (edgeIdx ? p.offsets[c][edgeIdx] : 0), 0, maxVal);
        }
        ref[c][y * w + x] = static_cast<T>(out);
      }
  }

  VVCD_LPF_Kernels k;
  VVCD_LPF_Init(&k, bd);
  VVCD_LPF_SaoFrame f{};
  f.width = W;
  f.height = H;
  f.ctuSize = S;
  f.widthInCtus = cols;
  f.heightInCtus = rows;
  f.bitDepth = bd;
  for (int c = 0; c < 3; ++c) {
    f.plane[c] = planes[c].data();
    f.stride[c] = c ? W / 2 : W;
  }
  f.loopFilterAcrossSlices = acrossSlices;
  f.loopFilterAcrossTiles = acrossTiles;
  f.sliceIdx = slice.data();
  f.tileIdx = tile.data();
  f.ctus = ctus.data();
  // The working buffers start as 0xA5 rather than zero, so a result that depends on cleared memory
  // would differ from the reference.
  std::vector<uint8_t> block(VVCD_LPF_SaoBufferBytes(W, H, S, bd), 0xA5);
  VVCD_LPF_SaoCarveBuffers(&f, block.data());
  for (int i = 0; i < n; ++i) ASSERT_EQ(VVCD_LPF_SaoProcessCtu(&k, &f, i), 0);

  for (int c = 0; c < 3; ++c) {
    const int w = c ? W / 2 : W;
    for (size_t i = 0; i < planes[c].size(); ++i)
      ASSERT_EQ(planes[c][i], ref[c][i]) << "component " << c << " at " << i % w << "," << i / w
                                         << " across slices " << int(acrossSlices) << " tiles "
                                         << int(acrossTiles);
  }
}

class SaoPicture : public ::testing::TestWithParam<PicCase> {};

TEST_P(SaoPicture, MatchesWholePictureReference) {
  const PicCase& pc = GetParam();
  // The geometry is mixed into the seed, so each case has its own sequence and the same
  // environment seed repeats it.
  kcheck::Rng rng(kcheck::seed_from_env() ^ (pc.width * 31 + pc.height * 7 + pc.ctuSize + pc.bitDepth));
  for (int rep = 0; rep < 10; ++rep) {
    // Of the ten rounds, four force class 3, three force class 2 and three use random parameters.
    const int forcedClass = rep % 3 == 0 ? 3 : rep % 3 == 1 ? 2 : -1;
    if (pc.bitDepth == 8) runPicture<uint8_t>(pc, rng, forcedClass);
    else runPicture<uint16_t>(pc, rng, forcedClass);
    if (::testing::Test::HasFailure()) return;
  }
}

// Most sizes leave partial CTUs: 136x104 with 32 has a last column and a last row of 8 luma
// samples, 4 in chroma. The 256x128 case divides evenly.
INSTANTIATE_TEST_SUITE_P(
    Pictures, SaoPicture,
    ::testing::Values(PicCase{"ctu32_8", 8, 32, 136, 104}, PicCase{"ctu32_10", 10, 32, 96, 72},
                      PicCase{"ctu64_8", 8, 64, 200, 136}, PicCase{"ctu64_10", 10, 64, 256, 128},
                      PicCase{"ctu128_8", 8, 128, 264, 200},
                      PicCase{"ctu128_10", 10, 128, 392, 136},
                      PicCase{"one_ctu_8", 8, 64, 64, 48},
                      PicCase{"narrow_last_column_10", 10, 32, 72, 40}),
    [](const ::testing::TestParamInfo<PicCase>& i) { return std::string(i.param.name); });

// A missing frame and a zeroed frame without planes or CTU size must both return -3.
TEST(SaoPictureArgs, NullAndRange) {
  VVCD_LPF_Kernels k;
  VVCD_LPF_Init(&k, 8);
  VVCD_LPF_SaoFrame f{};
  EXPECT_EQ(VVCD_LPF_SaoProcessCtu(&k, nullptr, 0), -3);
  EXPECT_EQ(VVCD_LPF_SaoProcessCtu(&k, &f, 0), -3);
}

}  // namespace
