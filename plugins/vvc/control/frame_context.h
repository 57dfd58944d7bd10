// A frame context: where one picture at a time is reconstructed. A decoder
// has one or two, so that a picture can be reconstructed while the previous
// one still is (its region jobs wait for the reference pictures it predicts
// from). Every frame context has its own reconstruction buffers and per-thread
// scratch, and its own binding of the vendor ALF library.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "hw_alf_binding.h"
#include "picture_recon.h"

namespace vvc {

class VvcPicture;
class WorkerThreadPool;
struct PoolBarrier;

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
  // unless `keep`. A picture still not finished after waitLimit(poc) in
  // which reconstruction made no progress is abandoned (abandonPicture) and
  // then waited for without limit: its jobs and those of the references it
  // waits for end at once. Progress restarts the limit, so a slow or busy
  // machine never turns a picture that is still being made into a damaged
  // one; only a stall does.
  VvcPicture* waitPicture(bool keep);
  // How long waitPicture waits before abandoning a picture: the first
  // picture of a sequence (POC 0) gets twice as long.
  std::chrono::milliseconds waitLimit(int32_t poc) const {
    return poc == 0 ? firstPictureTimeout : pictureTimeout;
  }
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
  std::chrono::milliseconds pictureTimeout{6000};
  // What waitPicture takes for progress; by default the task runs of the
  // pool (none without a pool).
  std::function<uint64_t()> progress;
  std::chrono::milliseconds firstPictureTimeout{12000};
};

// Waits until the barrier's flag is clear or `limit` has passed on the
// steady clock; true when the flag is clear.
bool waitFlagCleared(PoolBarrier& barrier, std::chrono::milliseconds limit);

// Gives up a picture whose reconstruction does not finish: it is marked
// failed, its CTUs are released as parsed, and every reference picture it
// still waits for is given up the same way (its jobs wait only for those),
// so that all their jobs end at once. Decoder thread only.
void abandonPicture(VvcPicture& picture);

// The process-wide count of pictures in reconstruction, shared by every
// decoder instance: a decoder admits a picture for reconstruction only while
// its admitted pictures and this count stay below its frame contexts, so
// several instances together keep no more pictures in reconstruction than
// one would. Counted up when a picture starts on a frame context, down when
// its reconstruction has finished (on whichever thread finishes it, so an
// instance whose caller is idle never holds the others back).
std::atomic<int32_t>& picturesInReconstructionCount();
void countPictureInReconstruction();
void uncountPictureInReconstruction();
// Waits until fewer than `limit` pictures are in reconstruction.
void waitPicturesInReconstructionBelow(int32_t limit);
// Times a decoder had to wait in waitPicturesInReconstructionBelow.
uint64_t picturesInReconstructionWaits();

// Collects into the picture's referenceJobFlags the `reconstructing` flags of
// its slices' reference pictures (both lists, 16 entries each) that are on a
// frame context and still set.
void collectReferenceBarriers(VvcPicture& picture);

}  // namespace vvc
