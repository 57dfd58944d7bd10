// Decoder instance: creation and destruction, the decode step of one NAL
// unit, and the pipeline that admits pictures and finishes them once parsed.
#include "decoder.h"

#include <algorithm>
#include <cstring>

#include "decoder_contexts.h"
#include "log.h"
#include "nal_driver.h"

namespace vvc {

VvcDecoder::VvcDecoder() {
  firstSliceOfSequence_[0] = true;
  workingSlice_ = std::make_unique<VvcPictureSlice>();
  driver_.warnOnEmptyUnit = true;
}

VvcDecoder::~VvcDecoder() {
  destroy();
  freeSeiList(seiMessages_);
}

int VvcDecoder::create(int poolMode, int secondArgument, int threads, int frameContexts,
                       int schedulingMode) {
  destroy();
  threads_ = threads < 0 ? 0 : threads;
  poolMode_ = poolMode < 0 ? threads_ : poolMode;
  secondArgument_ = secondArgument;
  frameContexts_ = frameContexts < 1 ? 1 : (frameContexts > 2 ? 2 : frameContexts);
  schedulingMode_ = schedulingMode;

  randomAccessPoc_ = lastSlicePoc_ = lastSliceLayerId_ = INT32_MAX;
  prevTid0Poc_ = 0;
  sliceIndexInPicture_ = 0;
  sliceStartsPicture_ = true;
  for (int i = 0; i < kMaxLayers; ++i) firstSliceOfSequence_[i] = craNoRaslOutput_[i] = false;
  firstSliceOfSequence_[0] = true;
  lastSliceSkipped_ = randomAccessWarningShown_ = false;
  skippedPoc_ = 0;
  firstPicture_ = true;
  decodingOrderCounter_ = picturesFinished_ = 0;
  workingSlice_ = std::make_unique<VvcPictureSlice>();

  // Allocation failures fail the creation rather than leaving a null context
  // for a later use.
  int status = VVCD_DECODER_Init(&decoderCtx_, threads_);
  if (status != 0) return status;
  apsRecords_.reset(new VVCD_ApsRecord[VVCD_APS_TABLE_SIZE]());
  for (int i = 0; i < VVCD_APS_TABLE_SIZE; ++i) {
    apsTable_.records[i] = &apsRecords_[i];
    apsRecordValid_[i] = false;
  }

  pool_ = std::make_unique<WorkerThreadPool>(threads_, "WorkerThread", schedulingMode_);
  sliceParser_.pool = pool_.get();
  sliceParser_.threads = threads_;
  sliceParser_.decoder = this;
  sliceParser_.contexts.assign(static_cast<size_t>(std::max(threads_, 1)), nullptr);
  for (VVCD_DECODER_Ctx*& ctx : sliceParser_.contexts) {
    status = VVCD_DECODER_Init(&ctx, threads_);
    if (status != 0) return status;
  }
  // The frame contexts, each with its own binding of the vendor ALF library.
  frameContextList_.clear();
  for (int i = 0; i < frameContexts_; ++i) {
    auto fc = std::make_unique<VvcFrameContext>();
    fc->index = i;
    fc->pool = pool_.get();
    fc->poolThreads = threads_;
    bindHardwareAlf(&fc->hwAlf, &useMvpu, enableSubmoduleVersionNum, pool_.get(), threads_, i);
    fc->recon.setHardwareAlf(&fc->hwAlf);
    status = VVCD_DECODER_Init(&fc->blockContext, threads_);
    fc->recon.setBlockContext(fc->blockContext);
    frameContextList_.push_back(std::move(fc));
    if (status != 0) return status;
  }
  maxInReconstruction_ = 0;
  return 0;
}

void VvcDecoder::destroy() {
  // Pictures still in reconstruction finish first: their jobs use the pool
  // and the frame contexts' buffers.
  for (auto& fc : frameContextList_) fc->waitPicture(false);
  if (pool_) {
    pool_->stop(true);
    pool_.reset();
  }
  for (auto& fc : frameContextList_) {
    fc->recon.setHardwareAlf(nullptr);
    releaseHardwareAlf(&fc->hwAlf);
    fc->recon.setBlockContext(nullptr);
    if (fc->blockContext != nullptr) VVCD_DECODER_DecodeDeinit(fc->blockContext);
    fc->blockContext = nullptr;
  }
  frameContextList_.clear();
  for (VVCD_DECODER_Ctx* ctx : sliceParser_.contexts)
    if (ctx != nullptr) VVCD_DECODER_DecodeDeinit(ctx);
  sliceParser_ = SliceParser();
  if (decoderCtx_ != nullptr) VVCD_DECODER_DecodeDeinit(decoderCtx_);
  decoderCtx_ = nullptr;
  releaseAllPictures();
  pendingPrefixSei_.clear();
  freeSeiList(seiMessages_);
}

int VvcDecoder::decodeNalUnit(VvcNalUnit& nal) {
  const int status = prepareNalUnit(nal);
  if (status != 0) return status;
  return decodePreparedNalUnit(nal);
}

int VvcDecoder::decodePreparedNalUnit(VvcNalUnit& nal, bool* completed) {
  bool pictureComplete = false;
  int skip = 0;
  const int status = decode(nal, &skip, INT32_MIN + 1, 0, &pictureComplete);
  if (completed != nullptr) *completed = pictureComplete;
  if (status != 0) return logFailure("decode", __LINE__, status);
  if (pictureComplete) advancePictures(false);
  return 0;
}

int VvcDecoder::attachCallInput(const uint8_t* data, size_t size) {
  const uint32_t length = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  return VVCD_DECODER_BitStreamInit(decoderCtx_, data, length);
}

int VvcDecoder::decodeBytes(const uint8_t* data, size_t size) {
  if (pool_ == nullptr) return logFailure("decode", __LINE__, -1);
  return driver_.feed(data, size, [this](VvcNalUnit& nal) { return decodePreparedNalUnit(nal); });
}

void VvcDecoder::flush() {
  finalizeIncompletePicture();
  advancePictures(true);
}

void VvcDecoder::finalizeIncompletePicture() {
  VvcPicture* picture = currentPicture_;
  if (picture == nullptr || picture->closed) return;
  picture->closed = true;
  if (!picture->lastSliceSeen) picture->decodeOk.store(false, std::memory_order_release);
}

int VvcDecoder::busyFrameContexts() const {
  int busy = 0;
  for (const auto& fc : frameContextList_) busy += fc->picture != nullptr ? 1 : 0;
  return busy;
}

bool VvcDecoder::completeFinishedPictures() {
  bool completed = false;
  for (;;) {
    VvcFrameContext* earliest = nullptr;
    for (auto& fc : frameContextList_)
      if (fc->picture != nullptr &&
          (earliest == nullptr || fc->picture->decodingOrder < earliest->picture->decodingOrder))
        earliest = fc.get();
    if (earliest == nullptr) return completed;
    // A picture started while its slice was parsed is completed only once
    // that parse has ended and no further NAL unit (a suffix SEI with its
    // picture hash) can join it.
    const VvcPicture& busy = *earliest->picture;
    if (!busy.closed || !busy.slicesDone()) return completed;
    bool free = false;
    VvcPicture* picture = earliest->pollPicture(&free);
    if (picture == nullptr) return completed;
    const ReconOutcome outcome = earliest->outcome();
    picture->inFrameContext = false;
    completeDecodedPicture(*picture, &outcome);
    completed = true;
  }
}

VvcFrameContext* VvcDecoder::freeFrameContext() {
  completeFinishedPictures();
  for (auto& fc : frameContextList_)
    if (fc->picture == nullptr) return fc.get();
  return nullptr;
}

bool VvcDecoder::waitEarliestPicture() {
  VvcFrameContext* earliest = nullptr;
  for (auto& fc : frameContextList_)
    if (fc->picture != nullptr &&
        (earliest == nullptr || fc->picture->decodingOrder < earliest->picture->decodingOrder))
      earliest = fc.get();
  if (earliest == nullptr) return false;
  VvcPicture& picture = *earliest->picture;
  if (!picture.closed) return false;
  earliest->waitPicture(true);
  if (!picture.slicesDone()) waitForParse(picture);
  completeFinishedPictures();
  return true;
}

bool VvcDecoder::mayStartWhileParsing(const VvcPicture& picture) const {
  if (threads_ == 0 || !reconstructPictures || !picture.lastSliceSeen ||
      picture.slices.size() != 1 || !picture.cs || !picture.cs->pps ||
      picture.progressSize < picture.ctuCount())
    return false;
  const VvcPps& pps = *picture.cs->pps;
  if (pps.pps_no_pic_partition_flag) return true;
  return pps.pps_rect_slice_flag && !pps.pps_single_slice_per_subpic_flag &&
         pps.numSlicesInPic < 2;
}

void VvcDecoder::waitForWorkBuffers(VvcPicture& picture) {
  std::unique_lock<std::mutex> lock(picture.workBuffersMutex);
  picture.workBuffersCond.wait(lock, [&picture] {
    return !picture.workBuffersPending.load(std::memory_order_acquire) || picture.slicesDone();
  });
}

void VvcDecoder::advancePictures(bool drain) {
  // The current picture stays open until the next one starts (or the stream
  // ends): suffix SEI messages, its decoded picture hash among them, follow
  // its last slice. Admitted pictures start on free frame contexts in decode
  // order: a picture of one slice as soon as its buffers are set up, its
  // region jobs following the parse CTU by CTU; any other once all its slices
  // are parsed. A picture completes once closed and parsed. Without drain
  // this returns as soon as few enough pictures are in flight, so parsing,
  // reconstruction and the caller overlap.
  const size_t inFlightLimit = static_cast<size_t>(frameContexts_) + 1;
  for (;;) {
    completeFinishedPictures();
    bool moved = false;
    while (!picturesInReconstruction_.empty()) {
      VvcPicture& front = *picturesInReconstruction_.front();
      if (!front.closed || !front.slicesDone()) {
        // Its slice is still being parsed (or may still come): only a
        // single-slice picture starts now, once its buffers exist, and its
        // parse verdict is taken when it completes. One whose buffers could
        // not be set up, or whose parse already failed, waits for its parse
        // to end and is completed unreconstructed below.
        if (!mayStartWhileParsing(front)) break;
        waitForWorkBuffers(front);
        if (front.workBuffersPending.load(std::memory_order_acquire) ||
            !front.decodeOk.load(std::memory_order_acquire) || front.lumaOrigin == nullptr)
          break;
      } else if (!reconstructPictures || !parseVerdict(front) || front.lumaOrigin == nullptr) {
        picturesInReconstruction_.pop_front();
        completeDecodedPicture(front, nullptr);
        moved = true;
        continue;
      }
      VvcFrameContext* fc = freeFrameContext();
      if (fc == nullptr) break;
      picturesInReconstruction_.pop_front();
      front.inFrameContext = true;
      fc->startPicture(&front);
      maxInReconstruction_ = std::max(maxInReconstruction_, busyFrameContexts());
      moved = true;
    }
    const size_t waiting = picturesInDecoding_.size();
    admitNextPicture();
    if (moved || picturesInDecoding_.size() != waiting) continue;
    const size_t busy = static_cast<size_t>(busyFrameContexts());
    const size_t inFlight = picturesInDecoding_.size() + picturesInReconstruction_.size() + busy;
    if (inFlight == 0 || (!drain && inFlight <= inFlightLimit)) return;
    if (!picturesInReconstruction_.empty()) {
      VvcPicture& front = *picturesInReconstruction_.front();
      if (!front.closed) return;  // its remaining slices are still to come
      if (!front.slicesDone()) {
        waitForParse(front);
        if (!front.slicesDone()) return;  // no task can make progress
        continue;
      }
      // Parsed, waiting for a frame context. Its parse may also have finished
      // only after the pass above looked at it: then no frame context is busy,
      // and the next pass completes or starts it. Returning here would lose it.
      // (The pictures in the frame contexts come before it, so they are
      // closed; should one not be, more input must come first.)
      if (!waitEarliestPicture() && busyFrameContexts() > 0) return;
      continue;
    }
    if (!waitEarliestPicture()) {
      // None of this decoder's pictures is in reconstruction, and the next
      // one waits for admission only because of pictures that other
      // instances have in reconstruction: wait until one of them finishes.
      if (threads_ == 0 || picturesInDecoding_.empty() || busyFrameContexts() > 0) return;
      waitPicturesInReconstructionBelow(frameContexts_);
      continue;
    }
  }
}

bool VvcDecoder::finishNextPicture() {
  const uint64_t before = picturesFinished_;
  // Each pass starts what can start, then waits for one thing that can end:
  // the earliest picture in a frame context, or the parse of the next one.
  for (int pass = 0; pass < 16 && picturesFinished_ == before; ++pass) {
    advancePictures(false);
    if (picturesFinished_ != before) break;
    if (waitEarliestPicture()) continue;
    if (picturesInReconstruction_.empty()) break;
    VvcPicture& front = *picturesInReconstruction_.front();
    if (!front.closed) break;  // its remaining slices are still to come
    if (!front.slicesDone()) {
      waitForParse(front);
      if (!front.slicesDone()) break;
    }
  }
  return picturesFinished_ != before;
}

void VvcDecoder::waitForParse(VvcPicture& picture) {
  if (threads_ == 0) {
    // The tasks run on this thread, inside the pool.
    int32_t before = -1;
    while (!picture.slicesDone()) {
      const int32_t finished = picture.slicesFinished.load(std::memory_order_acquire);
      if (finished == before) {
        logFailure("waitForParse", __LINE__, -1);
        return;
      }
      before = finished;
      pool_->runPending();
    }
    return;
  }
  std::unique_lock<std::mutex> lock(picture.parseDoneMutex);
  picture.parseDoneCond.wait(lock, [&picture] { return picture.slicesDone(); });
}

}  // namespace vvc
