#include "ctu_jobs.h"

#include <algorithm>

namespace vvc {

int32_t ctuStageAfter(int32_t value) {
  if (value == kStageDeblockHorz) return kStageSao;  // nothing runs at 7
  return value >= kStageDone ? kStageDone : value + 1;
}

CtuRegionLayout ctuRegionLayout(int widthInCtus, int heightInCtus, int poolThreads,
                                bool intraSlice, bool alfEnabled) {
  CtuRegionLayout l;
  const int w = std::max(widthInCtus, 1);
  const int t = std::max(poolThreads, 0);
  l.widthInCtus = widthInCtus;
  l.heightInCtus = heightInCtus;
  int base = w / std::max(1, t * (intraSlice ? 2 : 1)) + (intraSlice ? 0 : 1);
  if (t >= 2 && alfEnabled && widthInCtus * heightInCtus < 79)
    base = intraSlice ? w / (2 * t) : 1;
  l.groupWidth = std::min(w, std::max(base, 1));
  l.groups = (w + l.groupWidth - 1) / l.groupWidth;
  return l;
}

void ctuRegionOrder(int rows, int groups, std::vector<std::pair<int, int>>* order) {
  order->clear();
  for (int d = 0; d < rows + groups - 1; ++d)
    for (int r = 0; r < rows && r <= d; ++r) {
      const int j = d - r;
      if (j < groups) order->emplace_back(r, j);
    }
}

namespace {

// Progress of region (r, j), or "far enough" for a position outside the grid.
struct Grid {
  const std::atomic<int32_t>* p;
  int rows, groups;
  bool atLeast(int r, int j, int32_t value) const {
    if (r < 0 || j < 0 || r >= rows || j >= groups) return true;
    return p[static_cast<size_t>(r) * groups + j].load(std::memory_order_acquire) >= value;
  }
};

}  // namespace

bool ctuStageReady(const std::atomic<int32_t>* progress, int rows, int groups, int r, int j,
                   int32_t value, int ctbSize) {
  const Grid g{progress, rows, groups};
  // The above-right region of the prediction stages; the last group of a row
  // has none and looks above instead.
  const int ar = std::min(j + 1, groups - 1);
  switch (value) {
    case kStageMotion:
      return g.atLeast(r, j - 1, 1) && g.atLeast(r - 1, ar, 1);
    case kStageDeblockParams:
      // Edge derivation writes the records of the CTUs right and below.
      return g.atLeast(r, j - 1, 2) && g.atLeast(r - 1, j, 2);
    case kStageMotionComp:
      return true;
    case kStageRecon:
      // Intra references, motion candidates: left, above-left, above and
      // above-right reconstructed (the above-right region waited for its own
      // left, so the whole row above up to there is done).
      return g.atLeast(r, j - 1, 4) && g.atLeast(r - 1, ar, 4);
    case kStageInvMap:
    case kStageDeblockVert:
    case kStageDeblockHorz:
    case kStageSao:
    case kStageAlf: {
      // The filters touch their CTU's neighbours' samples (their windows lag
      // up and left, they read a few samples beyond). Every neighbour before
      // the region in raster order has finished this stage and every
      // neighbour after it the stage before, so two neighbouring CTUs see
      // each other's samples exactly as a stage-by-stage pass over the
      // picture in raster order would; reconstruction of all CTUs that read
      // the region's samples as references is then done too.
      const int32_t after = ctuStageAfter(value);
      if (!g.atLeast(r, j - 1, after) || !g.atLeast(r - 1, j - 1, after) ||
          !g.atLeast(r - 1, j, after) || !g.atLeast(r - 1, j + 1, after))
        return false;
      if (!g.atLeast(r, j + 1, value) || !g.atLeast(r + 1, j - 1, value) ||
          !g.atLeast(r + 1, j, value) || !g.atLeast(r + 1, j + 1, value))
        return false;
      // With CTUs of 32 the ALF window reaches into the second row below.
      if (value == kStageAlf && ctbSize <= 32)
        return g.atLeast(r + 2, j, value) && g.atLeast(r + 2, j + 1, value);
      return true;
    }
    default:
      return true;  // 7 and 10: nothing to wait for
  }
}

void CtuJobContext::reset(int rows, int groups, int32_t initial) {
  const size_t n = static_cast<size_t>(std::max(rows, 0)) * std::max(groups, 0);
  if (n > capacity_) {
    grid_.reset(new std::atomic<int32_t>[n]);
    capacity_ = n;
  }
  rows_ = rows;
  groups_ = groups;
  for (size_t i = 0; i < n; ++i) grid_[i].store(initial, std::memory_order_relaxed);
}

}  // namespace vvc
