// Decoder instance: creation and destruction, the decode step of one NAL
// unit, and the pipeline that admits pictures and finishes them once parsed.
#include "decoder.h"

#include <cstring>

#include "decoder_contexts.h"
#include "log.h"
#include "nal_driver.h"

namespace vvc {

VvcDecoder::VvcDecoder() {
  firstSliceOfSequence_[0] = true;
  workingSlice_ = std::make_unique<VvcPictureSlice>();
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
  // The vendor ALF library, once per frame context; pictures reconstruct on
  // the first one's binding.
  for (int i = 0; i < frameContexts_; ++i)
    bindHardwareAlf(&hwAlf_[i], &useMvpu, enableSubmoduleVersionNum, pool_.get(), threads_, i);
  recon_.setHardwareAlf(&hwAlf_[0]);
  return 0;
}

void VvcDecoder::destroy() {
  if (pool_) {
    pool_->stop(true);
    pool_.reset();
  }
  recon_.setHardwareAlf(nullptr);
  for (HwAlfBinding& b : hwAlf_) releaseHardwareAlf(&b);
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

int VvcDecoder::decodePreparedNalUnit(VvcNalUnit& nal) {
  bool pictureComplete = false;
  int skip = 0;
  const int status = decode(nal, &skip, INT32_MIN + 1, 0, &pictureComplete);
  if (status != 0) return logFailure("decode", __LINE__, status);
  if (pictureComplete) advancePictures(false);
  return 0;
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

void VvcDecoder::advancePictures(bool drain) {
  // The current picture stays open until the next one starts (or the stream
  // ends): suffix SEI messages, its decoded picture hash among them, follow
  // its last slice.
  const size_t inFlightLimit = static_cast<size_t>(frameContexts_) + 1;
  for (;;) {
    while (!picturesInReconstruction_.empty()) {
      VvcPicture& front = *picturesInReconstruction_.front();
      if (!front.closed || !front.slicesDone()) break;
      picturesInReconstruction_.pop_front();
      completePicture(front);
    }
    const size_t waiting = picturesInDecoding_.size();
    admitNextPicture();
    if (picturesInDecoding_.size() != waiting) continue;
    const size_t inFlight = picturesInDecoding_.size() + picturesInReconstruction_.size();
    if (inFlight == 0 || (!drain && inFlight <= inFlightLimit)) return;
    if (picturesInReconstruction_.empty()) return;
    VvcPicture& front = *picturesInReconstruction_.front();
    if (!front.closed) return;  // its remaining slices are still to come
    waitForParse(front);
    if (!front.slicesDone()) return;  // no task can make progress
  }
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
