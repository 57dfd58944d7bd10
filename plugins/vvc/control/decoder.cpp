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

  resetRandomAccess();
  decodingOrderCounter_ = picturesFinished_ = 0;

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

int VvcDecoder::readNalUnitHeaderAgain(const VvcNalUnit& nal) {
  if (decoderCtx_ == nullptr) return logFailure("decode", __LINE__, -3);
  // The block decoder's reader loads whole words: it reads the two header
  // bytes from a zero-padded copy.
  uint8_t header[32] = {};
  const std::vector<uint8_t>& bytes = nal.payload.data;
  if (bytes.size() < 2) return logFailure("decode", __LINE__, -1);
  header[0] = bytes[0];
  header[1] = bytes[1];
  int status = VVCD_CABAC_BitStreamInit(&decoderCtx_->cabac, 2, header);
  uint32_t type = 0;
  if (status == 0) status = VVCD_CABAC_ParseNalu(&decoderCtx_->cabac, &type);
  if (status != 0) return logFailure("decode", __LINE__, status);
  return 0;
}

int VvcDecoder::decodePreparedNalUnit(VvcNalUnit& nal, bool* completed) {
  const int headerStatus = readNalUnitHeaderAgain(nal);
  if (headerStatus != 0) return headerStatus;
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

void VvcDecoder::resetRandomAccess() {
  randomAccessPoc_ = lastSlicePoc_ = lastSliceLayerId_ = INT32_MAX;
  prevTid0Poc_ = 0;
  sliceIndexInPicture_ = 0;
  sliceStartsPicture_ = true;
  for (int i = 0; i < kMaxLayers; ++i) firstSliceOfSequence_[i] = craNoRaslOutput_[i] = false;
  firstSliceOfSequence_[0] = true;
  lastSliceSkipped_ = randomAccessWarningShown_ = false;
  skippedPoc_ = 0;
  firstPicture_ = true;
  workingSlice_ = std::make_unique<VvcPictureSlice>();
}

void VvcDecoder::discardAllPictures() {
  // A picture cut short (the seek came between its slices) is finished as
  // damaged; every slice task and region job then ends before anything is
  // released.
  flush();
  for (auto& fc : frameContextList_)
    if (VvcPicture* p = fc->waitPicture(false)) p->inFrameContext = false;
  if (picturesInDecoding_.empty() && picturesInReconstruction_.empty()) {
    releaseAllPictures();
  } else {
    // Pictures whose parse could not end still have tasks in the pool: they
    // stay allocated, but nothing can take them as a reference or output
    // them any more.
    vvcd_log_print(kLogWarning, "[%s] flush: %zu pictures still in flight are left behind\n",
                   kLogTag, picturesInDecoding_.size() + picturesInReconstruction_.size());
    std::lock_guard<std::mutex> listLock(pictureListMutex());
    for (auto& p : pictures_) {
      p->referenced = false;
      p->retained = false;
      p->neededForOutput = false;
    }
    currentPicture_ = nullptr;
  }
  resetRandomAccess();
  pendingPrefixSei_.clear();
  freeSeiList(seiMessages_);
  phLmcsAps_.reset();
  phScalingAps_.reset();
  // A slice after the seek must bring its own picture header.
  parser_.picHeader = std::make_shared<VvcPicHeader>();
  driver_ = NalUnitDriver();
  driver_.warnOnEmptyUnit = true;
  const bool earlyIdrOutput = outputState.earlyIdrOutput;
  outputState = OutputSelectionState();
  outputState.earlyIdrOutput = earlyIdrOutput;
  resetOutputState();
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

void VvcDecoder::waitForWorkBuffers(VvcPicture& picture) {
  std::unique_lock<std::mutex> lock(picture.workBuffersMutex);
  picture.workBuffersCond.wait(lock, [&picture] {
    return !picture.workBuffersPending.load(std::memory_order_acquire) || picture.slicesDone();
  });
}

VvcPicture* VvcDecoder::xTakeParsedPicture(bool parseAhead) {
  if (picturesInDecoding_.empty() && picturesInReconstruction_.empty()) return nullptr;
  admitNextPicture();
  ParsedPictureRules rules;
  rules.overtakingLimit = frameContexts_ - 1 + outputState.extraTerm;
  rules.parseAheadMinimum = static_cast<size_t>(std::max(poolMode_, 0));
  rules.parseAhead = parseAhead;
  rules.startWhileParsing = threads_ > 0 && reconstructPictures;
  return vvc::xTakeParsedPicture(picturesInReconstruction_, rules);
}

int VvcDecoder::xDispatchToFrameContexts(VvcPicture* picture, int contexts, bool force,
                                         int* changed) {
  int moved = 0;
  // Poll: finished pictures are completed and their contexts are free.
  const uint64_t finishedBefore = picturesFinished_;
  completeFinishedPictures();
  const size_t n = std::min(static_cast<size_t>(std::max(contexts, 1)), frameContextList_.size());
  bool freeAtPoll[2] = {false, false};
  const auto poll = [&] {
    bool anyFree = false;
    for (size_t j = 0; j < n && j < 2; ++j)
      anyFree |= freeAtPoll[j] = frameContextList_[j]->picture == nullptr;
    return anyFree;
  };
  // Forced: the earliest picture in reconstruction is waited for (unless
  // more input must come first) and completed.
  if (!poll() && force && waitEarliestPicture()) poll();
  moved += static_cast<int>(picturesFinished_ - finishedBefore);
  size_t target = 0;
  VvcPicture* next = picture;
  while (next != nullptr) {
    VvcPicture& p = *next;
    if (parseFinished(p) &&
        (!reconstructPictures || !parseVerdict(p) || p.lumaOrigin == nullptr)) {
      // Parsed, but there is nothing to reconstruct: completed as it is.
      completeDecodedPicture(p, nullptr);
      ++moved;
      next = xTakeParsedPicture(false);
      continue;
    }
    while (target < n && !freeAtPoll[target]) ++target;
    if (target == n) {
      picturesInReconstruction_.push_front(next);
      break;
    }
    if (!parseFinished(p)) {
      // It starts while its slice is parsed, once the slice task has set up
      // its buffers. One whose buffers could not be set up, or whose parse
      // already failed, waits for its parse to end and is completed
      // unreconstructed.
      waitForWorkBuffers(p);
      if (p.workBuffersPending.load(std::memory_order_acquire) ||
          !p.decodeOk.load(std::memory_order_acquire) || p.lumaOrigin == nullptr) {
        picturesInReconstruction_.push_front(next);
        break;
      }
    }
    p.inFrameContext = true;
    frameContextList_[target]->startPicture(&p);
    freeAtPoll[target] = false;
    maxInReconstruction_ = std::max(maxInReconstruction_, busyFrameContexts());
    ++moved;
    ++target;
    // The other free contexts take further pictures while the parse stays
    // ahead of reconstruction (the caller's next pass takes the rest).
    next = target < n ? xTakeParsedPicture(true) : nullptr;
  }
  if (changed != nullptr) *changed = moved;
  return 0;
}

void VvcDecoder::advancePictures(bool drain) {
  // The current picture stays open until the next one starts (or the stream
  // ends): suffix SEI messages, its decoded picture hash among them, follow
  // its last slice. Admitted pictures start on free frame contexts, in
  // decode order unless one overtakes (parsed_picture_queue.h): a picture of
  // one slice as soon as its buffers are set up, its region jobs following
  // the parse CTU by CTU; any other once all its slices are parsed. A
  // picture completes once closed and parsed. Without drain this returns as
  // soon as few enough pictures are in flight, so parsing, reconstruction
  // and the caller overlap.
  const size_t inFlightLimit = static_cast<size_t>(frameContexts_) + 1;
  for (;;) {
    completeFinishedPictures();
    const size_t waiting = picturesInDecoding_.size();
    bool moved = false;
    if (VvcPicture* next = xTakeParsedPicture(false)) {
      int changed = 0;
      xDispatchToFrameContexts(next, frameContexts_, false, &changed);
      moved = changed > 0;
    }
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
    // Forced: with every frame context busy, the earliest picture in
    // reconstruction is waited for to make room for the next.
    int changed = 0;
    xDispatchToFrameContexts(xTakeParsedPicture(false), frameContexts_, true, &changed);
    if (changed > 0) continue;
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
