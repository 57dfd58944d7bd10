// The CTU-region job rules checked against an independent model of what the
// stages read and write.
//
// The model knows nothing of regions or progress values: every stage of
// every CTU is an instance that reads and writes samples (with motion) and
// deblocking edge records of CTUs around it, and the reference order is the
// one-thread road: prediction and reconstruction CTU by CTU in raster order
// (motion, deblocking parameters, compensation, reconstruction), then each
// filter over the whole picture in raster order. Random interleavings of the
// region jobs, as far as the readiness rules let them run, must finish (no
// region waits for ever) and must order every two instances that touch the
// same data with one writing it as the reference order does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ctu_jobs.h"

namespace vvc {
namespace {

TEST(CtuRegionLayout, GroupWidths) {
  struct Case {
    int w, h, threads;
    bool intra, alf;
    int groupWidth, groups;
  } cases[] = {
      {15, 9, 4, false, false, 4, 4},   // 1920 wide, CTU 128, P: 15 / 4 + 1
      {15, 9, 4, true, false, 1, 15},   // I: 15 / 8
      {15, 9, 1, true, false, 7, 3},    // I, one thread: 15 / 2
      {15, 9, 0, false, true, 15, 1},   // no threads: one region per row
      {15, 9, 0, true, true, 15, 1},
      {3, 9, 8, false, false, 1, 3},    // narrower than the group: 3 / 8 + 1
      {2, 2, 8, true, false, 1, 2},
      {13, 6, 2, false, true, 1, 13},   // 78 CTUs with ALF, 2 threads: one-CTU regions
      {13, 6, 2, true, true, 3, 5},     // intra: 13 / 4
      {79, 1, 2, false, true, 40, 2},   // 79 CTUs: the normal formula
      {13, 6, 2, false, false, 7, 2},   // no ALF: the normal formula
      {13, 6, 1, false, true, 13, 1},   // one thread, P: 13 / 1 + 1, never more than W
  };
  for (const Case& c : cases) {
    const CtuRegionLayout l = ctuRegionLayout(c.w, c.h, c.threads, c.intra, c.alf);
    EXPECT_EQ(l.groupWidth, c.groupWidth) << c.w << "x" << c.h << " t" << c.threads;
    EXPECT_EQ(l.groups, c.groups) << c.w << "x" << c.h << " t" << c.threads;
    EXPECT_EQ(l.heightInCtus, c.h);
    // Every column belongs to exactly one region.
    EXPECT_GE(l.groupWidth * l.groups, c.w);
    EXPECT_LT(l.groupWidth * (l.groups - 1), c.w);
  }
}

TEST(CtuRegionOrder, AntiDiagonals) {
  for (auto [rows, groups] : {std::pair{1, 1}, std::pair{3, 5}, std::pair{6, 2}, std::pair{4, 4}}) {
    std::vector<std::pair<int, int>> order;
    ctuRegionOrder(rows, groups, &order);
    ASSERT_EQ(order.size(), static_cast<size_t>(rows * groups));
    std::set<std::pair<int, int>> seen(order.begin(), order.end());
    EXPECT_EQ(seen.size(), order.size());
    for (size_t i = 1; i < order.size(); ++i) {
      const auto& a = order[i - 1];
      const auto& b = order[i];
      // By diagonal, then by row within a diagonal.
      EXPECT_TRUE(a.first + a.second < b.first + b.second ||
                  (a.first + a.second == b.first + b.second && a.first < b.first));
    }
  }
}

// The parse a region waits for: its columns plus the IBC buffer's width in
// CTUs (256 luma samples for CTU 128: 2 CTUs; 512 for 64: 8; 1024 for 32:
// 32), clipped to the row; the whole row once the row uses intra block copy.
TEST(CtuParseDependencyEnd, ReachOrWholeRow) {
  struct Case {
    int endColumn, width, ctbSize;
    bool ibcRow;
    int expected;
  };
  for (const Case& c : {Case{4, 15, 128, false, 6}, Case{15, 15, 128, false, 15},
                        Case{1, 30, 64, false, 9}, Case{1, 60, 32, false, 33},
                        Case{5, 40, 32, false, 37}, Case{1, 15, 128, true, 15},
                        Case{3, 7, 64, true, 7}})
    EXPECT_EQ(ctuParseDependencyEnd(c.endColumn, c.width, c.ctbSize, c.ibcRow), c.expected)
        << c.endColumn << " of " << c.width << ", CTU " << c.ctbSize << ", ibc " << c.ibcRow;
}

TEST(CtuStageAfter, SkipsSeven) {
  const int32_t expected[11] = {1, 2, 3, 4, 5, 6, 8, 8, 9, 10, 10};
  for (int v = 0; v <= 10; ++v) EXPECT_EQ(ctuStageAfter(v), expected[v]) << v;
}

// --- The independent model -------------------------------------------------

struct Rect {
  int x0, y0, x1, y1;  // samples, end exclusive
};

struct GridCase {
  int w, h, threads;
  bool intra, alf;
  int ctbSize;
};

// What one stage of one CTU reads and writes: rectangles of samples (motion
// goes with the samples) and parts of the deblocking edge records of CTUs
// (3 x CTU + part; part 0 the left column's edges, 1 the top row's, 2 the
// rest: a CTU's derivation writes the left column of the record on its right
// and the top row of the one below).
struct StageAccess {
  std::vector<Rect> reads, writes;
  std::vector<int> recordReads, recordWrites;
};

StageAccess touches(const GridCase& g, int stage, int cx, int cy) {
  const int s = g.ctbSize, picW = g.w * s, picH = g.h * s;
  const int x0 = cx * s, y0 = cy * s;
  const bool lastCol = cx == g.w - 1, lastRow = cy == g.h - 1;
  StageAccess a;
  auto record = [&](std::vector<int>& list, int dx, int dy, int part = -1) {
    const int x = cx + dx, y = cy + dy;
    if (x < 0 || y < 0 || x >= g.w || y >= g.h) return;
    for (int p = 0; p < 3; ++p)
      if (part < 0 || p == part) list.push_back(3 * (y * g.w + x) + p);
  };
  // A window lagging (lagX, lagY) samples up and left of the CTU; the first
  // column and row start at the picture's edge, the last end at it.
  auto window = [&](int lagX, int lagY) {
    return Rect{cx == 0 ? 0 : x0 - lagX, cy == 0 ? 0 : y0 - lagY,
                lastCol ? picW : x0 + s - lagX, lastRow ? picH : y0 + s - lagY};
  };
  auto grow = [](Rect r, int left, int top, int right, int bottom) {
    return Rect{r.x0 - left, r.y0 - top, r.x1 + right, r.y1 + bottom};
  };
  switch (stage) {
    case 1:  // edge derivation: its own record and those right and below
      record(a.recordWrites, 0, 0);
      record(a.recordWrites, 1, 0, 0);
      record(a.recordWrites, 0, 1, 1);
      break;
    case 3:  // prediction and reconstruction; the CTU's motion edges
      a.writes.push_back({x0, y0, x0 + s, y0 + s});
      // Above and above-right: one row (at a CTU's top edge H.266 allows
      // no farther reference line, and the cross-component model reads one
      // luma row there); left: up to reference line 3.
      a.reads.push_back({x0 - 1, y0 - 1, x0 + 2 * s, y0});
      a.reads.push_back({x0 - 4, y0, x0, y0 + s});
      record(a.recordWrites, 0, 0);
      break;
    case 4:  // inverse mapping, 3 samples of lag
      a.writes.push_back(window(3, 3));
      a.reads.push_back(window(3, 3));
      break;
    case 5: {  // vertical edges: 4 rows of lag, up to 8 samples each side
      const Rect r = window(0, 4);
      a.reads.push_back({x0 - 8, r.y0, x0 + s, r.y1});
      a.writes.push_back({x0 - 7, r.y0, x0 + s, r.y1});
      for (int d : {0, 1}) record(a.recordReads, 0, -d), record(a.recordReads, -1, -d);
      break;
    }
    case 6: {  // horizontal edges: 8 columns and 4 rows of lag
      const Rect r = window(8, 4);
      a.reads.push_back({r.x0, r.y0 - 4, r.x1, r.y1});
      a.writes.push_back({r.x0, r.y0 - 3, r.x1, r.y1 - 1});
      for (int d : {0, 1}) record(a.recordReads, 0, -d), record(a.recordReads, -1, -d);
      break;
    }
    case 8:  // SAO: 16 samples of lag, one sample around
      a.writes.push_back(window(16, 16));
      a.reads.push_back(grow(window(16, 16), 1, 1, 1, 1));
      break;
    case 9:  // ALF: the CTU's own samples filtered (7x7 diamond and the
             // classification, 3 samples around), the output written 4
             // samples up and left
      a.writes.push_back(window(4, 4));
      a.reads.push_back({x0 - 3, y0 - 3, x0 + s + 3, y0 + s + 3});
      break;
    default:
      break;  // motion and compensation are part of reconstruction here
  }
  return a;
}

// The one-thread road's order of stage instances: prediction and
// reconstruction CTU by CTU, then each filter over the picture.
int64_t referenceKey(const GridCase& g, int stage, int ctu) {
  const int64_t n = static_cast<int64_t>(g.w) * g.h;
  if (stage <= 3) return static_cast<int64_t>(ctu) * 16 + stage;
  return (stage * n + ctu) * 16;
}

// Runs one random interleaving of the region jobs; returns the stage
// instances (stage, CTU) in the order they ran, or an empty list when some
// region could never go on.
std::vector<std::pair<int, int>> randomOrder(const GridCase& g, std::mt19937& rng) {
  const CtuRegionLayout l = ctuRegionLayout(g.w, g.h, g.threads, g.intra, g.alf);
  CtuJobContext jobs;
  jobs.reset(l.heightInCtus, l.groups, kStageMotion);
  std::vector<std::pair<int, int>> ran;
  for (;;) {
    std::vector<int> ready;
    bool done = true;
    for (int i = 0; i < l.heightInCtus * l.groups; ++i) {
      const int32_t v = jobs.progress()[i].load();
      if (v >= kStageDone) continue;
      done = false;
      if (ctuStageReady(jobs.progress(), l.heightInCtus, l.groups, i / l.groups, i % l.groups, v,
                        g.ctbSize))
        ready.push_back(i);
    }
    if (done) return ran;
    if (ready.empty()) return {};
    const int i = ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(rng)];
    const int r = i / l.groups, j = i % l.groups;
    const int32_t v = jobs.progress()[i].load();
    const int c0 = j * l.groupWidth, c1 = std::min(c0 + l.groupWidth, g.w);
    for (int c = c0; c < c1; ++c) ran.emplace_back(v, r * g.w + c);
    jobs.progress()[i].store(ctuStageAfter(v));
  }
}

// Walks the run keeping, per sample and per record, the latest reference
// position of what read and wrote it so far: an instance that writes what an
// instance later in the reference order already read or wrote, or reads what
// such an instance already wrote, ran out of order. Returns the first such.
std::string firstMisorder(const GridCase& g, const std::vector<std::pair<int, int>>& ran) {
  const int picW = g.w * g.ctbSize, picH = g.h * g.ctbSize;
  std::vector<int64_t> readBy(static_cast<size_t>(picW) * picH, -1), writtenBy(readBy.size(), -1);
  std::vector<int64_t> recordReadBy(static_cast<size_t>(g.w) * g.h * 3, -1),
      recordWrittenBy(recordReadBy.size(), -1);
  for (const auto& [stage, ctu] : ran) {
    const int64_t key = referenceKey(g, stage, ctu);
    const StageAccess a = touches(g, stage, ctu % g.w, ctu / g.w);
    const std::string where = "stage " + std::to_string(stage) + " of CTU " + std::to_string(ctu);
    auto visit = [&](const Rect& r, bool write) -> std::string {
      for (int y = std::max(r.y0, 0); y < std::min(r.y1, picH); ++y)
        for (int x = std::max(r.x0, 0); x < std::min(r.x1, picW); ++x) {
          const size_t d = static_cast<size_t>(y) * picW + x;
          if (writtenBy[d] > key || (write && readBy[d] > key))
            return where + " touched sample (" + std::to_string(x) + ", " + std::to_string(y) +
                   ") too late";
          (write ? writtenBy : readBy)[d] = std::max((write ? writtenBy : readBy)[d], key);
        }
      return "";
    };
    for (const Rect& r : a.reads)
      if (std::string e = visit(r, false); !e.empty()) return e;
    for (const Rect& r : a.writes)
      if (std::string e = visit(r, true); !e.empty()) return e;
    for (int rec : a.recordReads) {
      if (recordWrittenBy[rec] > key) return where + " read record " + std::to_string(rec) + " too late";
      recordReadBy[rec] = std::max(recordReadBy[rec], key);
    }
    for (int rec : a.recordWrites) {
      if (recordWrittenBy[rec] > key || recordReadBy[rec] > key)
        return where + " wrote record " + std::to_string(rec) + " too late";
      recordWrittenBy[rec] = std::max(recordWrittenBy[rec], key);
    }
  }
  return "";
}

TEST(CtuStageReady, RandomInterleavingsFinishInTheReferenceOrder) {
  const GridCase cases[] = {
      {1, 1, 4, false, true, 32},  {5, 1, 2, true, true, 32},   {1, 6, 8, false, true, 32},
      {15, 9, 4, false, true, 32}, {15, 9, 4, true, true, 32},  {13, 6, 2, false, true, 32},
      {7, 5, 8, true, false, 32},  {9, 7, 3, false, true, 32},  {6, 8, 0, false, true, 32},
      {5, 4, 2, false, true, 64},  {4, 3, 8, true, true, 128},  {4, 4, 1, true, true, 128},
  };
  std::mt19937 rng(20261215);
  for (const GridCase& g : cases) {
    for (int trial = 0; trial < 12; ++trial) {
      const std::vector<std::pair<int, int>> ran = randomOrder(g, rng);
      ASSERT_FALSE(ran.empty()) << g.w << "x" << g.h << " t" << g.threads
                                << ": a region waits for ever";
      // Every stage of every CTU ran once (nothing runs at 7).
      EXPECT_EQ(ran.size(), static_cast<size_t>(g.w * g.h * 9));
      ASSERT_EQ(firstMisorder(g, ran), "")
          << g.w << "x" << g.h << " t" << g.threads << " ctb" << g.ctbSize;
    }
  }
}

// The model does catch an order the one-thread road would not give.
TEST(CtuStageReady, ModelRefusesReorderedRuns) {
  const GridCase g{4, 3, 2, false, true, 32};
  std::mt19937 rng(7);
  const std::vector<std::pair<int, int>> ran = randomOrder(g, rng);
  ASSERT_FALSE(ran.empty());
  ASSERT_EQ(firstMisorder(g, ran), "");
  const std::pair<int, int> swaps[][2] = {
      {{3, 0}, {3, 1}},  // reconstruction of CTU 1 before that of its left neighbour
      {{3, 5}, {4, 1}},  // inverse mapping of CTU 1 before CTU 5 read it as a reference
      {{5, 0}, {6, 1}},  // horizontal edges of CTU 1 before the vertical ones left of it
      {{8, 4}, {9, 0}},  // ALF of CTU 0 before SAO of the CTU below
  };
  for (const auto& swap : swaps) {
    std::vector<std::pair<int, int>> bad = ran;
    auto a = std::find(bad.begin(), bad.end(), swap[0]);
    auto b = std::find(bad.begin(), bad.end(), swap[1]);
    ASSERT_TRUE(a != bad.end() && b != bad.end());
    std::iter_swap(a, b);
    EXPECT_NE(firstMisorder(g, bad), "") << swap[0].first << "/" << swap[0].second;
  }
}

TEST(CtuStageReady, NeighboursOutsideTheGridImposeNothing) {
  CtuJobContext jobs;
  jobs.reset(1, 1, kStageMotion);
  for (int32_t v = 0; v < kStageDone; v = ctuStageAfter(v))
    EXPECT_TRUE(ctuStageReady(jobs.progress(), 1, 1, 0, 0, v, 32)) << v;
}

}  // namespace
}  // namespace vvc
