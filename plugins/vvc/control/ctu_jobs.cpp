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

int ctuParseDependencyEnd(int endColumn, int widthInCtus, int ctbSize, bool ibcRow) {
  if (ibcRow) return widthInCtus;
  const int reach = (32768 / ctbSize) / ctbSize;
  return std::min(widthInCtus, endColumn + reach);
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
  const CtuProgress* p;
  int rows, groups;
  bool atLeast(int r, int j, int32_t value) const {
    if (r < 0 || j < 0 || r >= rows || j >= groups) return true;
    return p[static_cast<size_t>(r) * groups + j].load(std::memory_order_acquire) >= value;
  }
};

}  // namespace

bool ctuStageReady(const CtuProgress* progress, int rows, int groups, int r, int j,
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
      // The 3-sample lag of the window leaves the last columns and rows of
      // every CTU to its right and lower neighbours. What this stage maps of
      // the region's own last CTU column (up to 4 samples from its right
      // edge) the region to the right still reads as intra references
      // (multi-reference line 3) until it has reconstructed.
      return g.atLeast(r, j + 1, 4);
    case kStageDeblockVert:
      // Left and above filtered; the last 4-column's edge reads the 3
      // columns that the right region's inverse mapping takes care of, so
      // that region has mapped them; the above-right region has mapped the
      // rows above the window.
      return g.atLeast(r, j - 1, 6) && g.atLeast(r - 1, j, 6) && g.atLeast(r, j + 1, 5) &&
             g.atLeast(r - 1, ar, 5);
    case kStageDeblockHorz:
      return g.atLeast(r - 1, j, 7);
    case kStageSao:
      // The column, row and corner buffers of the windows on the left, above
      // and above-right hold their pre-SAO samples.
      return g.atLeast(r - 1, ar, 9) && g.atLeast(r - 1, j, 9) && g.atLeast(r, j - 1, 9);
    case kStageAlf:
      // The filter output lands 4 samples up and left: the regions whose
      // input it overwrites have finished; the regions whose samples it
      // reads have passed SAO (with CTUs of 32, the chroma SAO window lags
      // a whole CTU, so two rows below).
      if (!g.atLeast(r - 1, j - 1, 10) || !g.atLeast(r - 1, j, 10) || !g.atLeast(r + 1, j, 9) ||
          !g.atLeast(r + 1, j + 1, 9) || !g.atLeast(r, j - 1, 10) || !g.atLeast(r, j + 1, 9))
        return false;
      if (ctbSize <= 32) return g.atLeast(r + 2, j, 9) && g.atLeast(r + 2, j + 1, 9);
      return true;
    default:
      return true;  // 7 and 10: nothing to wait for
  }
}

void CtuJobContext::reset(int rows, int groups, int32_t initial) {
  const size_t n = static_cast<size_t>(std::max(rows, 0)) * std::max(groups, 0);
  if (n > capacity_) {
    grid_.reset(new CtuProgress[n]);
    capacity_ = n;
  }
  rows_ = rows;
  groups_ = groups;
  for (size_t i = 0; i < n; ++i) grid_[i].store(initial, std::memory_order_relaxed);
}

}  // namespace vvc
