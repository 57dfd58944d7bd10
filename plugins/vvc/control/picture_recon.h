// Reconstruction of a parsed picture from its CTU records: intra prediction
// and residuals per transform block, then the in-loop filters (luma inverse
// mapping, deblocking, SAO, ALF with CC-ALF) over the whole picture.
//
// Memory is planned once per sequence geometry (plan) and once per number of
// worker threads (one lane of scratch each); reconstructing a picture
// allocates nothing. Inter-predicted and IBC coding units have their
// seam in predictInterCu: until inter prediction exists it reports that the
// CU could not be predicted, and the picture is then not a good picture.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "alf_ctu.h"
#include "alf_slice_tables.h"
#include "deblock_ctu.h"
#include "deblock_edges.h"
#include "intra_pred.h"
#include "iqt.h"
#include "lpf_kernels.h"
#include "sao_ctu.h"

struct HwAlfBinding;
struct VVCD_DECODER_Ctx;

namespace vvc {

class VvcPicture;
class VvcSps;
class VvcPps;
class WorkerThreadPool;

// What became of one picture's reconstruction.
struct ReconOutcome {
  int status = 0;              // 0, or the first failing step's status
  uint32_t interCus = 0;       // CUs that needed inter or IBC prediction
  uint32_t unpredictedCus = 0; // of those, CUs no stage could predict
  bool good() const { return status == 0 && unpredictedCus == 0; }
};

class PictureReconstructor {
 public:
  PictureReconstructor();
  ~PictureReconstructor();
  PictureReconstructor(const PictureReconstructor&) = delete;
  PictureReconstructor& operator=(const PictureReconstructor&) = delete;

  // Sizes every buffer for the sequence's geometry and bit depth; keeps what
  // it has when nothing changed. 0, or -3 when memory cannot be had, -26 for
  // a geometry or format the reconstruction does not handle.
  int plan(const VvcSps& sps, const VvcPps& pps);

  // Starts reconstructing and filtering the parsed picture in place. The CTU
  // grid is cut into regions, one job per region walking its CTUs through
  // prediction, reconstruction and the in-loop filters as far as its
  // neighbours allow (the rules are in ctu_jobs.h). With pool threads the
  // jobs and a final task are queued and start returns at once; the jobs
  // start only when every flag of `after` (bit 0) is clear, so pictures
  // still being reconstructed that this one predicts from finish first.
  // Without threads (or without a pool) everything runs before start
  // returns. Either way, once the picture is done (a failed stage ends every
  // job at once) the picture's `reconstructing` flag is cleared under its
  // mutex and its waiters notified; outcome() then holds the result. A
  // set-up failure queues nothing and finishes the picture at once. Returns
  // the set-up's status.
  int start(VvcPicture& picture, WorkerThreadPool* pool,
            const std::vector<std::atomic<uint8_t>*>& after);
  // What became of the picture started last; read only after its
  // `reconstructing` flag has been seen clear.
  ReconOutcome outcome() const;

  // The block-decoder context whose module block the reconstruction carves
  // its per-thread and loop-filter contexts from (made again by start when
  // the sequence or the thread count changes). Not owned; without one,
  // start fails. Set it while no picture is in reconstruction.
  void setBlockContext(VVCD_DECODER_Ctx* context);
  const VVCD_DECODER_Ctx* blockContext() const;

  // The vendor ALF binding (null: none). While its use_mvpu word is set, a
  // picture the hardware takes has its ALF done by the library; a library
  // failure turns the word off and that picture takes the CPU filter.
  void setHardwareAlf(HwAlfBinding* binding) { hwAlf_ = binding; }
  // Pictures whose ALF the library did (for the tests of that road).
  uint64_t hardwareAlfPictures() const { return hwAlfPictures_.load(std::memory_order_acquire); }

  // Number of times plan() had to allocate (for the memory-planning test).
  uint64_t allocations() const { return allocations_; }

  struct Impl;  // planned buffers and contexts (opaque)

 private:
  std::unique_ptr<Impl> impl_;
  uint64_t allocations_ = 0;
  HwAlfBinding* hwAlf_ = nullptr;
  std::atomic<uint64_t> hwAlfPictures_{0};
};

}  // namespace vvc
