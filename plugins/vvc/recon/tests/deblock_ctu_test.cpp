// Deblocking by CTU windows against deblocking of the whole picture in the
// standard's order (every vertical edge, then every horizontal edge), both
// reading the same edge records and calling the same kernels: every segment
// is filtered exactly once, with the QPs of its two coding units, the offsets
// of the slice holding q0, the CTU-top flag on CTU boundaries, and edges
// between two BDPCM-coded units left alone (H.266: strength 0; an edge with
// BDPCM on one side is filtered as usual). Two stage orders, both bit depths, pictures that are not multiples of
// the CTU size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "deblock_ctu.h"
#include "kernel_check/kernel_check.h"
#include "partition_util.h"

namespace {

using lftest::Block;
using lftest::partition;

// One picture geometry. Width and height are in luma samples and even, because the chroma planes
// are allocated as W / 2 by H / 2.
struct DbkCase {
  const char* name;
  int bitDepth, ctuSize, width, height;
};

// Lets gtest print the case name in failure messages instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const DbkCase& c) { return os << c.name; }

class DeblockCtu : public ::testing::TestWithParam<DbkCase> {};

// Planes in the order luma, Cb, Cr. Rows are packed without padding, so a plane's stride equals
// its width.
template <class T>
struct Picture {
  std::vector<T> p[3];
};

// Builds one random picture, derives the edge records from its transform blocks, filters one copy
// segment by segment and the other through the CTU calls, then compares them. The ASSERT macros
// only return from this function, so the caller has to check for failure itself.
template <class T>
void runCase(const DbkCase& dc, kcheck::Rng& rng, bool interleaved) {
  const int S = dc.ctuSize, W = dc.width, H = dc.height, bd = dc.bitDepth;
  // Rounded up so that partial CTUs count: 136x104 with 32-sample CTUs gives 5 columns and 4 rows,
  // the last of each covering 8 samples.
  const int cols = (W + S - 1) / S, rows = (H + S - 1) / S, n = cols * rows;
  const int maxVal = (1 << bd) - 1;
  const int unitsW = (W + 3) / 4, unitsH = (H + 3) / 4;

  // Slice numbers never decrease in raster order, and the whole picture is one tile.
  std::vector<int32_t> slice(n), tile(n, 0);
  int s = 0;
  for (int i = 0; i < n; ++i) {
    if (i > 0 && rng.chance(20)) ++s;
    slice[i] = s;
  }
  std::vector<VVCD_LPF_DeblockOffsets> sliceOffsets(s + 1);
  for (auto& o : sliceOffsets)
    o = {int8_t(rng.range(-6, 6)), int8_t(rng.range(-6, 6)), int8_t(rng.range(-6, 6)),
         int8_t(rng.range(-6, 6)), int8_t(rng.range(-6, 6)), int8_t(rng.range(-6, 6))};
  // Offsets are drawn per slice but looked up per CTU, so each CTU gets a copy of its slice's set.
  std::vector<VVCD_LPF_DeblockOffsets> offsets(n);
  for (int i = 0; i < n; ++i) offsets[i] = sliceOffsets[slice[i]];

  // One record per CTU, then the zero record at n and the scratch record at n + 1. The frames keep
  // pointers into this vector, so it must not be resized afterwards.
  std::vector<VVCD_LPF_CtuEdgeInfo> records(n + 2);
  std::memset(records.data(), 0, records.size() * sizeof(VVCD_LPF_CtuEdgeInfo));
  VVCD_LPF_EdgeFrame ef{};
  ef.width = W;
  ef.height = H;
  ef.ctuSize = S;
  ef.widthInCtus = cols;
  ef.heightInCtus = rows;
  // With crossing allowed, edges between slices stay filtered, which is where the choice of
  // offsets by the q0 side matters.
  ef.loopFilterAcrossSlices = 1;
  ef.loopFilterAcrossTiles = 1;
  ef.sliceIdx = slice.data();
  ef.tileIdx = tile.data();
  ef.records = records.data();
  ef.zero = &records[n];
  ef.scratch = &records[n + 1];

  // All five maps, chroma included, hold one entry per 4x4 luma unit, which is a 2x2 square of
  // chroma samples.
  std::vector<int8_t> qpY(unitsW * unitsH), qpCb(qpY.size()), qpCr(qpY.size());
  std::vector<uint8_t> bdY(qpY.size()), bdC(qpY.size());
  Picture<T> pic;
  pic.p[0].resize(W * H);
  pic.p[1].resize((W / 2) * (H / 2));
  pic.p[2].resize(pic.p[1].size());
  // The lowest QP falls by 6 per extra bit: 0 at 8 bits, -12 at 10 bits.
  const int qpMin = -6 * (bd - 8);
  // Blocks differ by small steps, so that the filters change samples.
  const int picBase = rng.range(maxVal / 8, maxVal - maxVal / 8), step = maxVal / 40;
  for (int a = 0; a < n; ++a) {
    const int x0 = (a % cols) * S, y0 = (a / cols) * S;
    std::vector<Block> luma, chroma;
    partition(rng, x0, y0, S, S, W, H, 4, 64, luma);
    // Chroma is split on its own in chroma samples, so its edges need not line up with the luma
    // ones.
    partition(rng, x0 / 2, y0 / 2, S / 2, S / 2, W / 2, H / 2, 4, 32, chroma);
    std::vector<VVCD_LumaTuEntry> lt;
    std::vector<VVCD_ChromaTuEntry> ct;
    for (const Block& b : luma) {
      VVCD_LumaTuEntry e{};
      // Entries hold positions relative to the CTU; with CTUs of at most 128 samples they fit in 8
      // bits.
      e.x = uint8_t(b.x - x0), e.y = uint8_t(b.y - y0), e.width = uint8_t(b.w), e.height = uint8_t(b.h);
      // Flag 4 gives strength 2 and flag 1 gives strength 1. With 0 the edge is filtered only if
      // the neighbour has a flag set.
      e.flags = uint8_t(rng.chance(60) ? 4 : (rng.chance(50) ? 1 : 0));
      lt.push_back(e);
      // The lower bound works out as 20 at both bit depths. In H.266 very low QPs give zero
      // thresholds, which would leave the luma filters idle.
      const int8_t qp = int8_t(rng.range(std::max(qpMin, 20), 63));
      const uint8_t bdp = rng.chance(10);
      const int base = picBase + rng.range(-step, step);
      const int gx = rng.range(-2, 2), gy = rng.range(-2, 2);
      for (int y = b.y; y < b.y + b.h; ++y)
        for (int x = b.x; x < b.x + b.w; ++x) {
          // A gentle slope with noise of at most 1 keeps each side smooth enough for the filter
          // decisions. The clamp is needed: a slope of -2 across 64 samples drops by 126, which
          // can pass below zero from a dark base.
          pic.p[0][y * W + x] = T(std::clamp(base + gx * (x - b.x) + gy * (y - b.y) + rng.range(-1, 1), 0, maxVal));
          qpY[(y / 4) * unitsW + x / 4] = qp;
          bdY[(y / 4) * unitsW + x / 4] = bdp;
        }
    }
    for (const Block& b : chroma) {
      VVCD_ChromaTuEntry e{};
      e.x = uint8_t(b.x - x0 / 2), e.y = uint8_t(b.y - y0 / 2), e.width = uint8_t(b.w), e.height = uint8_t(b.h);
      // Flag 32 gives strength 2. Of the low bits, 1 counts for both components, 2 for Cb and 4
      // for Cr, so the two can differ in strength on the same edge.
      e.flags = uint8_t(rng.chance(60) ? 32 : rng.range(0, 7));
      ct.push_back(e);
      const int8_t cb = int8_t(rng.range(qpMin, 63)), cr = int8_t(rng.range(qpMin, 63));
      const uint8_t bdp = rng.chance(10);
      const int base1 = picBase + rng.range(-step, step), base2 = picBase + rng.range(-step, step);
      for (int y = b.y; y < b.y + b.h; ++y)
        for (int x = b.x; x < b.x + b.w; ++x) {
          pic.p[1][y * (W / 2) + x] = T(std::clamp(base1 + rng.range(-1, 1), 0, maxVal));
          pic.p[2][y * (W / 2) + x] = T(std::clamp(base2 + rng.range(-1, 1), 0, maxVal));
          // Chroma x is luma 2x, and 2x / 4 is x / 2: chroma (12, 6) is luma (24, 12), unit column
          // 6, row 3.
          const int u = (y / 2) * unitsW + x / 2;
          qpCb[u] = cb, qpCr[u] = cr, bdC[u] = bdp;
        }
    }
    // All records must be filled before the reference below starts, since it reads them across the
    // whole picture.
    ASSERT_EQ(VVCD_LPF_DeriveTransformEdgesCtu(&ef, a, lt.data(), int(lt.size()), ct.data(), int(ct.size())), 0);
  }

  VVCD_LPF_SeqParams seq{};
  seq.bitDepth = uint8_t(bd);
  seq.chromaQpOffset = uint8_t(rng.range(0, 2));
  VVCD_LPF_Kernels k;
  VVCD_LPF_Init(&k, bd);

  // Reference: the whole picture, vertical edges then horizontal edges.
  const Picture<T> original = pic;
  // The reference filters this copy in place; pic stays unfiltered for the CTU calls further down.
  Picture<T> ref = pic;
  auto unit = [&](int lx, int ly) { return (ly / 4) * unitsW + lx / 4; };
  auto ctuOf = [&](int lx, int ly) { return (ly / S) * cols + lx / S; };
  // Runs a kernel call unless both sides are BDPCM-coded.
  auto keep = [&](std::vector<T>&, T*, ptrdiff_t, ptrdiff_t, int, bool bP, bool bQ, auto call) {
    if (bP && bQ) return;
    call();
  };
  // The direction is the outermost loop because horizontal edges must see samples already changed
  // by every vertical edge.
  for (int dir = 0; dir < 2; ++dir) {
    // Luma.
    for (int y = 0; y < H; y += 4)
      for (int x = 0; x < W; x += 4) {
        const VVCD_LPF_CtuEdgeInfo& rec = records[ctuOf(x, y)];
        const int col = (x % S) / 4, row = (y % S) / 4;
        // Strength words are picked by the position across the edge and read at the position along
        // it, so row and column swap with the direction. The length tables below stay [row][col]
        // for both.
        const int bs = VVCD_LPF_EdgeStrength(dir == 0 ? rec.lumaVerBs[col] : rec.lumaHorBs[row], dir == 0 ? row : col, S);
        // Edges on the picture boundary have strength 0, so this skip also keeps the P lookup
        // below from using x - 1 or y - 1 at -1.
        if (!bs) continue;
        const int uP = dir == 0 ? unit(x - 1, y) : unit(x, y - 1), uQ = unit(x, y);
        const VVCD_LPF_DeblockOffsets& o = offsets[ctuOf(x, y)];
        T* q0 = ref.p[0].data() + y * W + x;
        if (dir == 0)
          keep(ref.p[0], q0, 1, W, 4, bdY[uP], bdY[uQ], [&] {
            // A strength of 3 has both bits set and counts as 2. The steps 1 and W go across and
            // along the edge; the horizontal call swaps them.
            k.deblockLumaVer(&seq, bs >= 2 ? 2 : 1, rec.lumaVerP[row][col], rec.lumaVerQ[row][col], o.betaY, o.tcY, qpY[uP], qpY[uQ], 1, W, q0);
          });
        else
          keep(ref.p[0], q0, W, 1, 4, bdY[uP], bdY[uQ], [&] {
            k.deblockLumaHor(&seq, bs >= 2 ? 2 : 1, rec.lumaHorP[row][col], rec.lumaHorQ[row][col], o.betaY, o.tcY, qpY[uP], qpY[uQ], W, 1, y % S == 0, q0);
          });
      }
    // Chroma.
    const int Wc = W / 2, Hc = H / 2, Sc = S / 2;
    for (int c = 1; c <= 2; ++c)
      for (int y = 0; y < Hc; y += (dir == 0 ? 2 : 8))
        for (int x = 0; x < Wc; x += (dir == 0 ? 8 : 2)) {
          const VVCD_LPF_CtuEdgeInfo& rec = records[ctuOf(2 * x, 2 * y)];
          const int across = dir == 0 ? (x % Sc) / 8 : (y % Sc) / 8;
          // A segment of 2 chroma samples spans 4 luma samples, so the index along the edge has
          // the same scale as for luma.
          const int along = dir == 0 ? (y % Sc) / 2 : (x % Sc) / 2;
          const uint32_t* words = dir == 0 ? (c == 1 ? rec.cbVerBs[across] : rec.crVerBs[across])
                                           : (c == 1 ? rec.cbHorBs[across] : rec.crHorBs[across]);
          const int bs = VVCD_LPF_EdgeStrength(words, along, S);
          if (!bs) continue;
          // P is one chroma sample away, hence the doubling after the subtraction: x = 8 gives
          // luma 14, unit column 3.
          const int uP = dir == 0 ? unit(2 * (x - 1), 2 * y) : unit(2 * x, 2 * (y - 1)), uQ = unit(2 * x, 2 * y);
          const VVCD_LPF_DeblockOffsets& o = offsets[ctuOf(2 * x, 2 * y)];
          const int8_t* qp = c == 1 ? qpCb.data() : qpCr.data();
          T* q0 = ref.p[c].data() + y * Wc + x;
          const int beta = c == 1 ? o.betaCb : o.betaCr, tc = c == 1 ? o.tcCb : o.tcCr;
          if (dir == 0)
            keep(ref.p[c], q0, 1, Wc, 2, bdC[uP], bdC[uQ], [&] {
              // Cb and Cr have their own strengths, QPs and offsets but share one pair of filter
              // lengths.
              k.deblockChromaVer(&seq, bs >= 2 ? 2 : 1, rec.chromaVerP[along][across], rec.chromaVerQ[along][across], beta, tc, qp[uP], qp[uQ], 1, Wc, q0);
            });
          else
            keep(ref.p[c], q0, Wc, 1, 2, bdC[uP], bdC[uQ], [&] {
              k.deblockChromaHor(&seq, bs >= 2 ? 2 : 1, rec.chromaHorP[across][along], rec.chromaHorQ[across][along], beta, tc, qp[uP], qp[uQ], Wc, 1, y % Sc == 0, q0);
            });
        }
  }

  VVCD_LPF_DeblockFrame f{};
  f.width = W;
  f.height = H;
  f.ctuSize = S;
  f.widthInCtus = cols;
  f.heightInCtus = rows;
  f.seq = &seq;
  for (int c = 0; c < 3; ++c) {
    f.plane[c] = pic.p[c].data();
    // Strides count samples, not bytes, for 16-bit pictures too.
    f.stride[c] = c ? W / 2 : W;
  }
  f.records = records.data();
  f.zero = &records[n];
  f.offsets = offsets.data();
  f.qpY = qpY.data();
  f.qpCb = qpCb.data();
  f.qpCr = qpCr.data();
  f.bdpcmLuma = bdY.data();
  f.bdpcmChroma = bdC.data();
  if (!interleaved) {
    for (int a = 0; a < n; ++a) ASSERT_EQ(VVCD_LPF_DeblockCtuVert(&k, &f, a), 0);
    for (int a = 0; a < n; ++a) ASSERT_EQ(VVCD_LPF_DeblockCtuHorz(&k, &f, a), 0);
  } else {
    // A CTU row's vertical stage, then the horizontal stage of the row above.
    for (int r = 0; r <= rows; ++r) {
      // The loop runs one step past the last row, so with 4 rows the step r = 4 only does the
      // horizontal stage of row 3.
      if (r < rows) {
        for (int cx = 0; cx < cols; ++cx) ASSERT_EQ(VVCD_LPF_DeblockCtuVert(&k, &f, r * cols + cx), 0);
      }
      if (r > 0) {
        for (int cx = 0; cx < cols; ++cx) ASSERT_EQ(VVCD_LPF_DeblockCtuHorz(&k, &f, (r - 1) * cols + cx), 0);
      }
    }
  }
  for (int c = 0; c < 3; ++c) {
    const int w = c ? W / 2 : W;
    int changed = 0;
    for (size_t i = 0; i < ref.p[c].size(); ++i) {
      ASSERT_EQ(pic.p[c][i], ref.p[c][i]) << "component " << c << " at " << i % w << "," << i / w;
      // Counted against the unfiltered picture.
      changed += ref.p[c][i] != original.p[c][i];
    }
    // The comparison is not vacuous: deblocking changed the component.
    EXPECT_GT(changed, 0) << "component " << c;
  }
}

TEST_P(DeblockCtu, WindowsMatchWholePicture) {
  const DbkCase& dc = GetParam();
  // Mixing in the geometry gives the cases different random streams while one environment seed
  // still reproduces them all.
  kcheck::Rng rng(kcheck::seed_from_env() ^ (dc.width * 5 + dc.height * 3 + dc.ctuSize + dc.bitDepth));
  for (int rep = 0; rep < 4; ++rep) {
    // Odd repetitions use the interleaved order, so each order runs twice per case.
    if (dc.bitDepth == 8) runCase<uint8_t>(dc, rng, rep & 1);
    else runCase<uint16_t>(dc, rng, rep & 1);
    if (::testing::Test::HasFailure()) return;
  }
}

// Three of the pictures end in partial CTUs; 256x128 is exactly two whole 128-sample CTUs.
INSTANTIATE_TEST_SUITE_P(
    Pictures, DeblockCtu,
    ::testing::Values(DbkCase{"ctu32_8", 8, 32, 136, 104}, DbkCase{"ctu64_10", 10, 64, 200, 136},
                      DbkCase{"ctu128_8", 8, 128, 264, 200}, DbkCase{"ctu128_10", 10, 128, 256, 128}),
    [](const ::testing::TestParamInfo<DbkCase>& i) { return std::string(i.param.name); });

}  // namespace
