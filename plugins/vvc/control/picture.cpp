/*
 * Manages the state of a reusable picture between decodes. Setting the geometry fixes strides and
 * the work block size, and initialisation then drops the previous slices, raises the pending flags
 * and takes its own copy of the decoding state. Slice parsing clears the per-CTU bytes, which the
 * parsed count reads back. The reference checks walk the slices' active lists to tell whether
 * prediction rested on usable pictures.
 */
#include "picture.h"

#include "image_cache.h"

#include <cstdlib>
#include <cstring>

namespace vvc {

namespace {

// The lock orders the store against code that tests the flag under the same mutex; the release
// store serves readers that only load it, such as referenceInReconstruction.
void setBarrierFlag(PoolBarrier& barrier, uint8_t value) {
  std::lock_guard<std::mutex> lock(barrier.mutex);
  barrier.flag.store(value, std::memory_order_release);
}

}  // namespace

VvcPicture::VvcPicture() {
  parseState.picture = this;
  reconstructing.flag.store(1, std::memory_order_relaxed);
}

VvcPicture::~VvcPicture() {
  releaseBuffers();
  freeSeiList(seiMessages);
}

void VvcPicture::setGeometry(uint32_t lumaWidth, uint32_t lumaHeight, uint32_t ctbSize,
                             uint32_t columns, uint32_t rows, uint8_t sampleBytes) {
  width = lumaWidth;
  height = lumaHeight;
  bytesPerSample = sampleBytes;
  // Luma width is rounded up to 64 samples and chroma width to 32, each plus 8: a width of 416
  // gives strides of 456 and 232.
  lumaStride = static_cast<int32_t>(((lumaWidth + 63) & ~63u) + 8);
  cbStride = crStride = static_cast<int32_t>((((lumaWidth / 2) + 31) & ~31u) + 8);
  for (int i = 0; i < 2; ++i) lumaAlfShift[i] = chromaAlfShift[i] = 0;
  lumaOrigin = cbOrigin = crOrigin = nullptr;
  lumaBase = cbBase = crBase = nullptr;
  motionField = nullptr;
  ctuSize = ctbSize;
  ctuColumns = columns;
  ctuRows = rows;
  workBlockSize = VVCD_ImageCacheSize(static_cast<int>(ctbSize), static_cast<int>(columns),
                                      static_cast<int>(rows), static_cast<int>(lumaWidth),
                                      static_cast<int>(lumaHeight));
  // The pointer is dropped, not freed, so a block still held must go through releaseBuffers first.
  ctuWorkBlock = nullptr;
}

void VvcPicture::releaseBuffers() {
  cs.reset();
  slices.clear();
  freeSeiList(seiMessages);
  ctuParsePending.reset();
  regionJobPending.reset();
  progressSize = 0;
  // The block must come from the malloc family. Nulling it afterwards lets the destructor repeat
  // this call harmlessly.
  std::free(ctuWorkBlock);
  ctuWorkBlock = nullptr;
  parseState.ctuRecords = nullptr;
}

void VvcPicture::initForDecoding(const PicDecodeState& state) {
  freeSeiList(seiMessages);
  clearSlices();
  bitDepth = static_cast<uint8_t>(state.sps->bitDepth);
  if (!cs) cs = std::make_unique<PicDecodeState>();
  const uint32_t ctus = state.pps->numCtusInPic();
  // A recycled picture with the same CTU count keeps its arrays and their old bytes; only new
  // arrays are filled with 1 here. Reused ones need resetProgress before parsing starts.
  if (!ctuParsePending || progressSize != ctus) {
    ctuParsePending.reset(new std::atomic<uint8_t>[ctus]);
    regionJobPending.reset(new std::atomic<uint8_t>[ctus]);
    progressSize = ctus;
    for (uint32_t i = 0; i < ctus; ++i) {
      ctuParsePending[i].store(1, std::memory_order_relaxed);
      regionJobPending[i].store(1, std::memory_order_relaxed);
    }
  }
  parsing.store(1, std::memory_order_release);
  setBarrierFlag(reconstructing, 1);
  {
    std::lock_guard<std::mutex> lock(workBuffersMutex);
    workBuffersPending.store(true, std::memory_order_release);
  }
  pendingAdmission.store(true, std::memory_order_release);
  decodeOk.store(true, std::memory_order_release);
  unsupported = false;
  slicesSubmitted = 0;
  slicesFinished.store(0, std::memory_order_release);
  lastSliceSeen = false;
  closed = false;
  inFrameContext = false;
  referenceJobFlags.clear();

  *cs = state;
  // The assignment above also copied the source's picture and slice pointers, so both are set
  // again for this picture.
  cs->picture = this;
  confWindow = state.pps->conformanceWindow;
  cs->currentSlice = nullptr;
  widthInCtus = static_cast<int32_t>(state.pps->picWidthInCtbsY);
  heightInCtus = static_cast<int32_t>(state.pps->picHeightInCtbsY);
}

bool VvcPicture::referencesGood() const {
  for (const auto& slice : slices)
    for (int l = 0; l < 2; ++l)
      for (int i = 0; i < slice->header.numRefIdxActive[l] && i < kMaxRefEntries; ++i) {
        const VvcPicture* ref = slice->refPicList[l][i];
        // Empty entries and the picture itself are skipped, so a picture without other references
        // counts as good.
        if (ref != nullptr && ref != this &&
            (!ref->reconstructed || !ref->decodeOk.load(std::memory_order_acquire)))
          return false;
      }
  return true;
}

bool VvcPicture::referencesUnsupported() const {
  for (const auto& slice : slices)
    for (int l = 0; l < 2; ++l)
      for (int i = 0; i < slice->header.numRefIdxActive[l] && i < kMaxRefEntries; ++i) {
        const VvcPicture* ref = slice->refPicList[l][i];
        if (ref != nullptr && ref != this && ref->unsupported) return true;
      }
  return false;
}

void VvcPicture::resetProgress() {
  for (uint32_t i = 0; i < progressSize; ++i) {
    ctuParsePending[i].store(1, std::memory_order_release);
    regionJobPending[i].store(1, std::memory_order_release);
  }
  parsing.store(1, std::memory_order_release);
}

uint32_t VvcPicture::parsedCtuCount() const {
  uint32_t count = 0;
  // The grid and the arrays are set separately; the smaller count keeps the loop inside both.
  const uint32_t n = ctuCount() < progressSize ? ctuCount() : progressSize;
  for (uint32_t i = 0; i < n; ++i)
    if ((ctuParsePending[i].load(std::memory_order_acquire) & 1) == 0) ++count;
  return count;
}

}  // namespace vvc
