// Deblocking edge derivation from transform blocks against the standard's
// rules evaluated on the whole picture: an edge wherever two transform blocks
// meet on the 4-sample luma or 8-sample chroma grid, strength 2 next to an
// intra (or CIIP) block, 1 next to coded coefficients, none on the picture
// boundary or on a slice or tile boundary that loop filtering may not cross;
// luma lengths 1 next to a block 4 samples across, else 7 for a side of 32 or
// more and 3 otherwise; chroma length 3 when both sides are 8 or more. Random
// partitions (quad, binary and ternary splits, implicit splits at the picture
// edge) of pictures that are not multiples of the CTU size.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "deblock_edges.h"
#include "kernel_check/kernel_check.h"
#include "partition_util.h"

namespace {

using lftest::Block;
using lftest::partition;

// One picture geometry in luma samples; the name becomes the suffix of the test's name.
struct EdgeCase {
  const char* name;
  int ctuSize, width, height;
};

std::ostream& operator<<(std::ostream& os, const EdgeCase& c) { return os << c.name; }

class DeblockEdges : public ::testing::TestWithParam<EdgeCase> {};

// Brings a raw strength to 0, 1 or 2. Bit 2 wins whatever the low bit holds, so 3 becomes 2.
int norm(int bs) { return bs & 2 ? 2 : bs; }

// Each repetition draws new blocks, flags and boundaries, runs the derivation CTU by CTU, and then
// works out every edge again from the two blocks that meet there, found through per-sample maps.
TEST_P(DeblockEdges, MatchStandardRules) {
  const EdgeCase& ec = GetParam();
  kcheck::Rng rng(kcheck::seed_from_env() ^ (ec.width * 13 + ec.height + ec.ctuSize));
  const int S = ec.ctuSize, W = ec.width, H = ec.height;
  const int cols = (W + S - 1) / S, rows = (H + S - 1) / S, n = cols * rows;
  for (int rep = 0; rep < 6; ++rep) {
    std::vector<int32_t> slice(n), tile(n);
    int s = 0;
    for (int i = 0; i < n; ++i) {
      if (i > 0 && rng.chance(20)) ++s;
      slice[i] = s;
      // The left half of the CTU columns is tile 0 and the rest tile 1: with 5 columns the
      // boundary lies before column 2. A single column falls wholly into tile 1 and has no
      // boundary.
      tile[i] = (i % cols) >= cols / 2;
    }
    // The two extra records at the end are the zero and scratch records the frame points to.
    std::vector<VVCD_LPF_CtuEdgeInfo> records(n + 2);
    std::memset(records.data(), 0, records.size() * sizeof(VVCD_LPF_CtuEdgeInfo));
    VVCD_LPF_EdgeFrame f{};
    f.width = W;
    f.height = H;
    f.ctuSize = S;
    f.widthInCtus = cols;
    f.heightInCtus = rows;
    // Drawn anew for each repetition, so slice and tile boundaries are blocked separately,
    // together or not at all.
    f.loopFilterAcrossSlices = rng.chance(50);
    f.loopFilterAcrossTiles = rng.chance(50);
    f.sliceIdx = slice.data();
    f.tileIdx = tile.data();
    f.records = records.data();
    f.zero = &records[n];
    f.scratch = &records[n + 1];

    // Per-sample block maps for the reference.
    std::vector<int> lumaMap(W * H, -1), chromaMap((W / 2) * (H / 2), -1);
    // Blocks of the whole picture in picture coordinates. The maps hold indices into these lists,
    // with -1 for a sample no block covers.
    std::vector<Block> allLuma, allChroma;
    for (int a = 0; a < n; ++a) {
      const int x0 = (a % cols) * S, y0 = (a / cols) * S;
      std::vector<Block> luma, chroma;
      partition(rng, x0, y0, S, S, W, H, 4, 64, luma);
      partition(rng, x0 / 2, y0 / 2, S / 2, S / 2, W / 2, H / 2, 4, 32, chroma);
      std::vector<VVCD_LumaTuEntry> lt;
      std::vector<VVCD_ChromaTuEntry> ct;
      for (Block& b : luma) {
        // Bits 4 and 8 each force strength 2, bit 1 alone gives strength 1. The block is taken by
        // reference so that the copy kept for the reference carries the same flags as the entry.
        b.flags = static_cast<uint8_t>((rng.chance(50) ? 1 : 0) | (rng.chance(25) ? 4 : 0) |
                                       (rng.chance(5) ? 8 : 0));
        VVCD_LumaTuEntry e{};
        e.x = static_cast<uint8_t>(b.x - x0);
        e.y = static_cast<uint8_t>(b.y - y0);
        e.width = static_cast<uint8_t>(b.w);
        e.height = static_cast<uint8_t>(b.h);
        e.flags = b.flags;
        lt.push_back(e);
        // The current list size is the index this block is about to get, so the map has to be
        // filled before the push below.
        for (int y = b.y; y < b.y + b.h; ++y)
          for (int x = b.x; x < b.x + b.w; ++x) lumaMap[y * W + x] = static_cast<int>(allLuma.size());
        allLuma.push_back(b);
      }
      for (Block& b : chroma) {
        // Bits 32 and 64 force strength 2. The low three bits are coded flags: 1 for both
        // components, 2 for Cb, 4 for Cr.
        b.flags = static_cast<uint8_t>(rng.range(0, 7) | (rng.chance(25) ? 32 : 0) | (rng.chance(5) ? 64 : 0));
        VVCD_ChromaTuEntry e{};
        e.x = static_cast<uint8_t>(b.x - x0 / 2);
        e.y = static_cast<uint8_t>(b.y - y0 / 2);
        e.width = static_cast<uint8_t>(b.w);
        e.height = static_cast<uint8_t>(b.h);
        e.flags = b.flags;
        ct.push_back(e);
        for (int y = b.y; y < b.y + b.h; ++y)
          for (int x = b.x; x < b.x + b.w; ++x) chromaMap[y * (W / 2) + x] = static_cast<int>(allChroma.size());
        allChroma.push_back(b);
      }
      // Only this CTU's blocks are passed in. The P side of its left and top edges can therefore
      // come only from what earlier calls left in the records, while its right and bottom edges
      // belong to later CTUs.
      ASSERT_EQ(VVCD_LPF_DeriveTransformEdgesCtu(&f, a, lt.data(), int(lt.size()), ct.data(), int(ct.size())), 0);
    }
    // An uncovered sample would leave -1 in the map and index the block list out of range below.
    for (int i = 0; i < W * H; ++i) ASSERT_GE(lumaMap[i], 0);

    auto ctuOf = [&](int lx, int ly) { return (ly / S) * cols + lx / S; };
    // True if filtering may not cross from CTU a to CTU b. Within one CTU it is false, as both
    // numbers are equal.
    auto blockedAt = [&](int a, int b) {
      return (!f.loopFilterAcrossSlices && slice[a] != slice[b]) ||
             (!f.loopFilterAcrossTiles && tile[a] != tile[b]);
    };
    // Luma, both directions: d = 0 vertical edges, 1 horizontal edges.
    for (int d = 0; d < 2; ++d)
      for (int y = 0; y < H; y += 4)
        for (int x = 0; x < W; x += 4) {
          // P is the sample just left of or above the edge; the edge itself is stored in the
          // record of the CTU holding Q.
          const int px = d == 0 ? x - 1 : x, py = d == 0 ? y : y - 1;
          const VVCD_LPF_CtuEdgeInfo& rec = records[ctuOf(x, y)];
          const int col = (x % S) / 4, row = (y % S) / 4;
          const Block& Q = allLuma[lumaMap[y * W + x]];
          // An edge exists where the Q block starts, so comparing its origin with the position is
          // enough.
          const bool trEdge = d == 0 ? Q.x == x : Q.y == y;
          // Segment i sits in bit 31 - i, so the 32 segments of a 128-sample CTU fill the word
          // exactly. The flag is also expected on the picture boundary and on blocked boundaries,
          // where only the strength is 0.
          const uint32_t flagWord = d == 0 ? rec.lumaVerTrEdge[col] : rec.lumaHorTrEdge[row];
          ASSERT_EQ(((flagWord >> (31 - (d == 0 ? row : col))) & 1) != 0, trEdge) << "luma flag " << d << " at " << x << "," << y;
          const int got = norm(VVCD_LPF_EdgeStrength(d == 0 ? rec.lumaVerBs[col] : rec.lumaHorBs[row], d == 0 ? row : col, S));
          // Has to come before P is looked up, which would read outside the map on the picture
          // boundary.
          if (px < 0 || py < 0 || !trEdge) {
            ASSERT_EQ(got, 0) << "luma strength " << d << " at " << x << "," << y;
            continue;
          }
          const Block& P = allLuma[lumaMap[py * W + px]];
          // The strength 2 flags are tested first, so they win over coded coefficients on either
          // side.
          int want = ((P.flags | Q.flags) & 12) ? 2 : ((P.flags | Q.flags) & 1) ? 1 : 0;
          // Only the strength is cleared: the lengths are still checked below for edges that may
          // not be crossed.
          if (blockedAt(ctuOf(px, py), ctuOf(x, y))) want = 0;
          ASSERT_EQ(got, want) << "luma strength " << d << " at " << x << "," << y;
          // The size that counts is the one across the edge: width for vertical edges, height for
          // horizontal ones.
          const int sp = d == 0 ? P.w : P.h, sq = d == 0 ? Q.w : Q.h;
          // A block 4 samples across on either side shortens both sides; otherwise each side goes
          // by its own size. P 64 and Q 16 give 7 and 3, while P 4 and Q 32 give 1 and 1.
          const int wantP = (sp <= 4 || sq <= 4) ? 1 : sp >= 32 ? 7 : 3;
          const int wantQ = (sp <= 4 || sq <= 4) ? 1 : sq >= 32 ? 7 : 3;
          ASSERT_EQ(d == 0 ? rec.lumaVerP[row][col] : rec.lumaHorP[row][col], wantP) << "luma P " << d << " at " << x << "," << y;
          ASSERT_EQ(d == 0 ? rec.lumaVerQ[row][col] : rec.lumaHorQ[row][col], wantQ) << "luma Q " << d << " at " << x << "," << y;
        }
    // Chroma: vertical edges on the 8-column grid per 2 rows, horizontal on
    // the 8-row grid per 2 columns.
    const int Wc = W / 2, Hc = H / 2, Sc = S / 2;
    for (int d = 0; d < 2; ++d)
      for (int y = 0; y < Hc; y += (d == 0 ? 2 : 8))
        for (int x = 0; x < Wc; x += (d == 0 ? 8 : 2)) {
          const int px = d == 0 ? x - 1 : x, py = d == 0 ? y : y - 1;
          const VVCD_LPF_CtuEdgeInfo& rec = records[ctuOf(2 * x, 2 * y)];
          // Edges lie 8 chroma samples apart and segments are 2 long, so a block starting at
          // chroma column 4 or 12 has a left edge that is never visited.
          const int across = d == 0 ? (x % Sc) / 8 : (y % Sc) / 8;
          const int along = d == 0 ? (y % Sc) / 2 : (x % Sc) / 2;
          const Block& Q = allChroma[chromaMap[y * Wc + x]];
          const bool trEdge = d == 0 ? Q.x == x : Q.y == y;
          // Cb first, then Cr. Strengths are kept per component, the lengths checked after this
          // loop are shared.
          for (int comp = 0; comp < 2; ++comp) {
            const uint32_t* words = d == 0 ? (comp ? rec.crVerBs[across] : rec.cbVerBs[across])
                                           : (comp ? rec.crHorBs[across] : rec.cbHorBs[across]);
            const int got = norm(VVCD_LPF_EdgeStrength(words, along, S));
            if (px < 0 || py < 0 || !trEdge) {
              ASSERT_EQ(got, 0) << "chroma strength " << d << comp << " at " << x << "," << y;
              continue;
            }
            const Block& P = allChroma[chromaMap[py * Wc + px]];
            // The joint bit 1 counts for both components, next to the component's own bit: a block
            // with flags 2 gives Cb strength 1 and Cr strength 0.
            const int coded = comp ? (1 | 4) : (1 | 2);
            int want = ((P.flags | Q.flags) & 96) ? 2 : ((P.flags | Q.flags) & coded) ? 1 : 0;
            if (blockedAt(ctuOf(2 * px, 2 * py), ctuOf(2 * x, 2 * y))) want = 0;
            ASSERT_EQ(got, want) << "chroma strength " << d << comp << " at " << x << "," << y;
          }
          // The same test again, because the continue above only leaves the component loop.
          if (px < 0 || py < 0 || !trEdge) continue;
          const Block& P = allChroma[chromaMap[py * Wc + px]];
          const int sp = d == 0 ? P.w : P.h, sq = d == 0 ? Q.w : Q.h;
          // Both sides share one length, so a small block on either side shortens both: 16 against
          // 4 gives 1 and 1.
          const int want = (sp >= 8 && sq >= 8) ? 3 : 1;
          ASSERT_EQ(d == 0 ? rec.chromaVerP[along][across] : rec.chromaHorP[across][along], want) << "chroma P " << d << " at " << x << "," << y;
          ASSERT_EQ(d == 0 ? rec.chromaVerQ[along][across] : rec.chromaHorQ[across][along], want) << "chroma Q " << d << " at " << x << "," << y;
        }
    // The zero record stays clear.
    const uint8_t* z = reinterpret_cast<const uint8_t*>(f.zero);
    for (size_t i = 0; i < sizeof(VVCD_LPF_CtuEdgeInfo); ++i) ASSERT_EQ(z[i], 0);
  }
}

// The single-CTU case has only inner edges and the picture boundary; 256x128 adds a CTU boundary
// without partial CTUs.
INSTANTIATE_TEST_SUITE_P(
    Pictures, DeblockEdges,
    ::testing::Values(EdgeCase{"ctu32", 32, 136, 104}, EdgeCase{"ctu64", 64, 200, 136},
                      EdgeCase{"ctu128", 128, 392, 264}, EdgeCase{"ctu128_exact", 128, 256, 128},
                      EdgeCase{"one_ctu", 64, 64, 64}),
    [](const ::testing::TestParamInfo<EdgeCase>& i) { return std::string(i.param.name); });

// A null frame and a zeroed frame whose pointers are all null must both be refused with -3.
TEST(DeblockEdgesArgs, NullAndRange) {
  VVCD_LPF_EdgeFrame f{};
  EXPECT_EQ(VVCD_LPF_DeriveTransformEdgesCtu(nullptr, 0, nullptr, 0, nullptr, 0), -3);
  EXPECT_EQ(VVCD_LPF_DeriveTransformEdgesCtu(&f, 0, nullptr, 0, nullptr, 0), -3);
}

// The whole derivation refuses every missing record, and a CTU record whose
// picture geometry is not the edge frame's.
TEST(DeblockEdgesArgs, WholeDerivationNullAndGeometry) {
  std::vector<VVCD_LPF_CtuEdgeInfo> records(3);
  // A 64-sample CTU has 16 x 16 = 256 units of 4x4 samples. The map starts at -1 throughout,
  // meaning no coding unit anywhere.
  std::vector<int32_t> idx(1, 0), cuMap(256, -1);
  VVCD_LPF_EdgeFrame f{};
  f.width = f.height = 64;
  f.ctuSize = 64;
  f.widthInCtus = f.heightInCtus = 1;
  f.sliceIdx = f.tileIdx = idx.data();
  f.records = &records[0];
  f.zero = &records[1];
  f.scratch = &records[2];
  // Has to describe the same picture as the edge frame, or the geometry check would hide what the
  // calls below test.
  VVCD_ParseState ps{};
  ps.ctuSize = 64;
  ps.ctuLog2Size = 6;
  ps.widthInCtus = ps.heightInCtus = 1;
  ps.pictureWidth = ps.pictureHeight = 64;
  ps.unitsPerCtu = 256;
  VVCD_CtuRecord ctu{};
  ctu.cuIndexMap = cuMap.data();
  VVCD_CuEntry cu{};
  VVCD_LPF_Kernels k{};
  VVCD_LPF_Init(&k, 8);
  // Each of these five calls drops a single pointer and keeps the others valid, so the -3 can only
  // come from that one. The null motion table is no error, as the last call of the test shows.
  EXPECT_EQ(VVCD_LPF_DeriveDeblockFilterParamCtu(nullptr, &ps, &k, nullptr, &ctu, &cu), -3);
  EXPECT_EQ(VVCD_LPF_DeriveDeblockFilterParamCtu(&f, nullptr, &k, nullptr, &ctu, &cu), -3);
  EXPECT_EQ(VVCD_LPF_DeriveDeblockFilterParamCtu(&f, &ps, nullptr, nullptr, &ctu, &cu), -3);
  EXPECT_EQ(VVCD_LPF_DeriveDeblockFilterParamCtu(&f, &ps, &k, nullptr, nullptr, &cu), -3);
  EXPECT_EQ(VVCD_LPF_DeriveDeblockFilterParamCtu(&f, &ps, &k, nullptr, &ctu, nullptr), -3);
  // Leaving the motion table out is accepted, but passing one without entries is refused.
  VVCD_LPF_MotionTable empty{};  // no motion entries
  EXPECT_EQ(VVCD_LPF_DeriveDeblockFilterParamCtu(&f, &ps, &k, &empty, &ctu, &cu), -3);
  // 32 against the frame's 64 is the only mismatch here; it is put back before the call that must
  // succeed.
  ps.ctuSize = 32;
  EXPECT_EQ(VVCD_LPF_DeriveDeblockFilterParamCtu(&f, &ps, &k, nullptr, &ctu, &cu), -3);
  ps.ctuSize = 64;
  // A CTU without blocks: nothing to derive, nothing fails.
  EXPECT_EQ(VVCD_LPF_DeriveDeblockFilterParamCtu(&f, &ps, &k, nullptr, &ctu, &cu), 0);
}

}  // namespace
