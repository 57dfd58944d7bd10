// Slice-parse tasks on the worker pool: submission with the dependency on the
// previous slice's CTUs, admission of pictures, the task body with the work
// buffer set-up of a picture's first slice, and its readiness check.
#include "decoder.h"
#include "log.h"
#include "slice_data_parser.h"

namespace vvc {

namespace {

bool referencesPending(const VvcPictureSlice& slice) {
  for (const auto& list : slice.refPicList)
    for (const VvcPicture* ref : list)
      if (ref != nullptr && ref->pendingAdmission.load(std::memory_order_acquire)) return true;
  return false;
}

// Counts the slice's parsed CTUs; after a failure releases the rest, so the
// next slice's task (which waits on them) can run. The picture is marked
// failed before: a region job that sees a released CTU also sees the
// failure, and stops instead of reconstructing a CTU that was never parsed.
void publishSlice(VvcPictureSlice& slice, int status) {
  VvcPicture& picture = *slice.picture;
  if (status != 0) picture.decodeOk.store(false, std::memory_order_release);
  int32_t parsed = 0;
  for (uint32_t address : slice.header.ctuAddresses) {
    if (address >= picture.progressSize) continue;
    std::atomic<uint8_t>& pending = picture.ctuParsePending[address];
    if ((pending.load(std::memory_order_acquire) & 1) == 0) {
      ++parsed;
    } else if (status != 0) {
      pending.store(0, std::memory_order_release);
    }
  }
  slice.parseStatus = status;
  slice.parsedCtus = parsed;
  slice.parsed = true;
  // Counted and woken under the lock: once the decoder has taken the lock
  // after the last slice, no task touches the picture any more.
  std::lock_guard<std::mutex> lock(picture.parseDoneMutex);
  picture.slicesFinished.fetch_add(1, std::memory_order_acq_rel);
  picture.parseDoneCond.notify_all();
}

int parseSlice(int threadIndex, SliceParseJob& job) {
  VvcPictureSlice& slice = *job.slice;
  VvcPicture& picture = *slice.picture;
  SliceParser& parser = *job.parser;
  if (slice.startsPicture || picture.workBuffersPending.load(std::memory_order_acquire)) {
    if (picture.pendingAdmission.load(std::memory_order_acquire) || referencesPending(slice))
      return 0;
    const int status = malloc_img_cache(picture, parser.decoder->pictures(),
                                        parser.decoder->imageCaches());
    {
      std::lock_guard<std::mutex> lock(picture.workBuffersMutex);
      picture.workBuffersPending.store(false, std::memory_order_release);
      picture.workBuffersCond.notify_all();
    }
    // Without buffers nothing can be parsed into the picture.
    if (status != 0) {
      publishSlice(slice, -3);
      return 1;
    }
  }
  const size_t index = threadIndex >= 0 && static_cast<size_t>(threadIndex) < parser.contexts.size()
                           ? static_cast<size_t>(threadIndex)
                           : 0;
  VVCD_DECODER_Ctx* ctx = parser.contexts[index];
  ctx->threadIndex = static_cast<int32_t>(index);
  int status = setupParserThread(ctx, slice.header, &picture.parseState, slice.alfApsById,
                                 slice.startsPicture);
  if (status == 0) {
    const uint32_t offset = slice.header.sliceDataByteOffset;
    status = decparser_parse_slice(ctx, slice.header, slice.rbsp->data() + offset,
                                   slice.rbspSize - offset);
  }
  publishSlice(slice, status);
  return 1;
}

}  // namespace

int sliceParseTask(int threadIndex, void* param) {
  SliceParseJob& job = *static_cast<SliceParseJob*>(param);
  // Nothing may escape a pool thread: a throwing parse fails its slice.
  try {
    return parseSlice(threadIndex, job);
  } catch (...) {
    logFailure("sliceParseTask", __LINE__, -1);
    if (!job.slice->parsed) publishSlice(*job.slice, -1);
    return 1;
  }
}

int sliceParseReady(int /*threadIndex*/, void* param) {
  const SliceParseJob& job = *static_cast<const SliceParseJob*>(param);
  const VvcPicture& picture = *job.slice->picture;
  return picture.workBuffersPending.load(std::memory_order_acquire) &&
         !picture.pendingAdmission.load(std::memory_order_acquire) &&
         !referencesPending(*job.slice);
}

int VvcDecoder::submitSliceParse(VvcPictureSlice& slice) {
  VvcPicture& picture = *slice.picture;
  std::vector<std::atomic<uint8_t>*> dependencies = picture.sliceTaskFlags;
  const size_t index = picture.slices.size() - 1;
  if (index > 0) {
    // Slices of a picture parse one after another.
    const VvcPictureSlice& previous = *picture.slices[index - 1];
    for (uint32_t address : previous.header.ctuAddresses)
      if (address < picture.progressSize) dependencies.push_back(&picture.ctuParsePending[address]);
  }
  slice.job.parser = &sliceParser_;
  slice.job.slice = &slice;
  slice.job.firstRow = 0;
  slice.job.lastRow = picture.heightInCtus - 1;
  ++picture.slicesSubmitted;
  pool_->submit(sliceParseTask, &slice.job, nullptr, nullptr, dependencies,
                index == 0 ? sliceParseReady : nullptr, true);
  return 0;
}

void VvcDecoder::admitNextPicture() {
  const size_t inReconstruction = picturesInReconstruction_.size();
  const bool room =
      threads_ == 0
          ? inReconstruction < 2
          : inReconstruction + static_cast<size_t>(std::max(
                                   0, picturesInReconstructionCount().load(std::memory_order_acquire))) <
                static_cast<size_t>(frameContexts_);
  if (room && !picturesInDecoding_.empty()) {
    VvcPicture* picture = picturesInDecoding_.front();
    picturesInDecoding_.pop_front();
    picturesInReconstruction_.push_back(picture);
    picture->pendingAdmission.store(false, std::memory_order_release);
  }
  if (pool_) pool_->wake();
}

}  // namespace vvc
