// A frame context: where one picture at a time is reconstructed. A decoder
// has one or two, so that a picture can be reconstructed while the previous
// one still is (its region jobs wait for the reference pictures it predicts
// from). Every frame context has its own reconstruction buffers and per-thread
// scratch, and its own binding of the vendor ALF library.
#pragma once

#include <cstdint>

#include "hw_alf_binding.h"
#include "picture_recon.h"

namespace vvc {

class VvcPicture;
class WorkerThreadPool;

struct VvcFrameContext {
  VvcFrameContext() = default;
  VvcFrameContext(const VvcFrameContext&) = delete;
  VvcFrameContext& operator=(const VvcFrameContext&) = delete;

  // Starts the picture's reconstruction here (the context must be free).
  // Its region jobs wait for every reference picture whose `reconstructing`
  // flag is still set (collected into the picture's referenceJobFlags). With
  // a pool without threads the picture is finished when this returns.
  // Returns 0, or the set-up's failure (the picture is then finished, not
  // good).
  int startPicture(VvcPicture* picture);
  // No picture: *free = true, null. Still reconstructing: *free = false,
  // null. Finished: *free = true and the picture, detached.
  VvcPicture* pollPicture(bool* free);
  // Waits until the picture (if any) is finished and returns it, detached
  // unless `keep`. The wait has no time limit: a failed stage ends every job
  // of the picture at once, so a finished picture always comes.
  VvcPicture* waitPicture(bool keep);
  // What became of the picture last started; read after it was seen finished.
  ReconOutcome outcome() const { return recon.outcome(); }

  int32_t index = 0;
  WorkerThreadPool* pool = nullptr;
  int32_t poolThreads = 0;
  HwAlfBinding hwAlf{};
  // Its block-decoder context (VVCD_DECODER_Init); the reconstruction's
  // module contexts live in its module block.
  VVCD_DECODER_Ctx* blockContext = nullptr;
  PictureReconstructor recon;
  VvcPicture* picture = nullptr;  // in reconstruction or finished, not yet detached
};

// Collects into the picture's referenceJobFlags the `reconstructing` flags of
// its slices' reference pictures (both lists, 16 entries each) that are on a
// frame context and still set.
void collectReferenceBarriers(VvcPicture& picture);

}  // namespace vvc
