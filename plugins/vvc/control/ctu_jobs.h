// The rules of the CTU-region jobs of one picture. The CTU grid is cut into
// regions, one CTU row by a group of consecutive columns; one job per region
// walks the region's CTUs, left to right, through the reconstruction and
// loop-filter stages. A region's progress value is the next stage it has to
// run (10: finished); a stage may run only when the neighbouring regions have
// progressed far enough that every sample, motion entry and edge record the
// stage reads is final and nothing it overwrites is still to be read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vvc {

// Progress values: the stage a region runs next.
enum CtuStage : int32_t {
  kStageMotion = 0,        // motion derivation
  kStageDeblockParams = 1, // QP and BDPCM maps of the CTUs (their edges follow reconstruction)
  kStageMotionComp = 2,    // motion compensation
  kStageRecon = 3,         // prediction and reconstruction
  kStageInvMap = 4,        // inverse luma mapping
  kStageDeblockVert = 5,   // vertical-edge deblocking
  kStageDeblockHorz = 6,   // horizontal-edge deblocking (then 8 at once)
  kStageSao = 8,
  kStageAlf = 9,
  kStageDone = 10,
};

// The value a region holds after running the stage of `value`.
int32_t ctuStageAfter(int32_t value);

// How a picture of widthInCtus x heightInCtus CTUs is cut for a pool of
// poolThreads threads (0: every stage on the caller's thread): intra pictures
// get narrow regions (many per row), inter pictures wide ones, and small
// inter pictures with ALF one-CTU regions.
struct CtuRegionLayout {
  int32_t widthInCtus = 0, heightInCtus = 0;
  int32_t groupWidth = 0;  // CTUs per region (the last of a row may have fewer)
  int32_t groups = 0;      // regions per CTU row
};
CtuRegionLayout ctuRegionLayout(int widthInCtus, int heightInCtus, int poolThreads,
                                bool intraSlice, bool alfEnabled);

// One past the last CTU column of a region's row whose parse the region
// waits for, for a region ending before column `endColumn` of a row
// `widthInCtus` CTUs wide: the intra-block-copy reach (a row's IBC buffer
// width in CTUs, 32768 / ctbSize / ctbSize) beyond the region, or the whole
// row when the row is known to use intra block copy (ibcRow).
int ctuParseDependencyEnd(int endColumn, int widthInCtus, int ctbSize, bool ibcRow);

// Regions (row, group) in submission order: anti-diagonals, so that rows
// advance as a wavefront.
void ctuRegionOrder(int rows, int groups, std::vector<std::pair<int, int>>* order);

// One region's progress value, alone on its cache line: a region's job
// stores it after every stage while the jobs and readiness checks of its
// neighbours, on other cores, keep reading it; packed together, every store
// of any region would take the line away from all of them.
struct alignas(64) CtuProgress : std::atomic<int32_t> {
  CtuProgress() : std::atomic<int32_t>(0) {}
};
static_assert(sizeof(CtuProgress) == 64, "one region's progress per cache line");

// Whether region (row, group) of a rows x groups grid may run the stage of
// its progress `value` now, given the grid's progress (row-major). A
// neighbour outside the grid imposes nothing. ctbSize is the CTU size in
// luma samples (small CTUs make the ALF stage reach two rows down).
bool ctuStageReady(const CtuProgress* progress, int rows, int groups, int row,
                   int group, int32_t value, int ctbSize);

// The progress grid of one picture: one atomic value per region.
class CtuJobContext {
 public:
  // Sizes the grid to rows x groups (allocating only when it grows) and
  // stores `initial` in every entry.
  void reset(int rows, int groups, int32_t initial);
  CtuProgress* progress() { return grid_.get(); }
  const CtuProgress* progress() const { return grid_.get(); }
  int rows() const { return rows_; }
  int groups() const { return groups_; }

 private:
  std::unique_ptr<CtuProgress[]> grid_;
  size_t capacity_ = 0;
  int rows_ = 0, groups_ = 0;
};

}  // namespace vvc
