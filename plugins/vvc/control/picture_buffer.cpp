// The decoder's picture buffer: obtaining a picture (new or recycled),
// placeholders for missing references, finishing a picture and releasing
// them all.
#include <algorithm>
#include <cstring>

#include "decoder.h"
#include "log.h"
#include "name_tables.h"
#include "picture_hash.h"

namespace vvc {

namespace {

uint8_t bytesPerSampleOf(const VvcSps& sps) { return sps.bitDepth == 8 ? 1 : 2; }

void createPictureGeometry(VvcPicture& picture, const VvcSps& sps, const VvcPps& pps, int layerId) {
  picture.setGeometry(pps.pps_pic_width_in_luma_samples, pps.pps_pic_height_in_luma_samples,
                      static_cast<uint32_t>(sps.ctbSizeY), pps.picWidthInCtbsY,
                      pps.picHeightInCtbsY, bytesPerSampleOf(sps));
  picture.layerId = layerId;
}

char sliceTypeLetter(const VvcSlice& slice, bool referenced) {
  const char letter = slice.sliceType == 2 ? 'I' : (slice.sliceType == 1 ? 'P' : 'B');
  return referenced ? letter : static_cast<char>(letter - 'A' + 'a');
}

}  // namespace

void logPictureSummary(const VvcPicture& picture) {
  if (picture.slices.empty()) return;
  const VvcPictureSlice& first = *picture.slices.front();
  const VvcSlice& s = first.header;
  vvcd_log_print(kLogTrace, "[%s] POC %4d LId: %2d TId: %1d ( %s, %c-SLICE, QP%3d ) ", kLogTag,
                 picture.poc, picture.layerId, s.temporalId, nalUnitTypeName(s.nalUnitType),
                 sliceTypeLetter(s, picture.referenced), static_cast<int>(s.sliceQpY));
  const bool tmvp = s.picHeader && s.picHeader->ph_temporal_mvp_enabled_flag;
  const int colList = (s.sliceType == 0 && !s.collocatedFromL0) ? 1 : 0;
  constexpr int32_t kUnscaled = 1 << 14;
  for (int l = 0; l < 2; ++l) {
    vvcd_log_print(kLogTrace, "[L%d", l);
    for (int i = 0; i < s.numRefIdxActive[l] && i < kMaxRefEntries; ++i) {
      const VvcPicture* ref = first.refPicList[l][i];
      if (ref == nullptr) continue;
      const bool col = tmvp && l == colList && i == static_cast<int>(s.collocatedRefIdx);
      const int32_t sx = first.refScale[l][i][0], sy = first.refScale[l][i][1];
      if (sx != kUnscaled || sy != kUnscaled) {
        vvcd_log_print(kLogTrace, col ? " %dc(%1.2lfx, %1.2lfx)" : " %d(%1.2lfx, %1.2lfx)",
                       ref->poc, static_cast<double>(sx) / kUnscaled,
                       static_cast<double>(sy) / kUnscaled);
      } else {
        vvcd_log_print(kLogTrace, col ? " %dc" : " %d", ref->poc);
      }
      if (ref->poc == s.poc) vvcd_log_print(kLogTrace, ".%d", ref->layerId);
    }
    vvcd_log_print(kLogTrace, "] ");
  }
}

PictureList VvcDecoder::pictureList() const {
  PictureList list;
  list.reserve(pictures_.size());
  for (const auto& p : pictures_) list.push_back(p.get());
  return list;
}

size_t VvcDecoder::dpbCapacity(const VvcSps& sps, const VvcVps* vps, int temporalLayer) const {
  uint32_t size = 0;
  if (vps != nullptr && vps->targetOlsIdx >= 0 &&
      static_cast<size_t>(vps->targetOlsIdx) < vps->numLayersInOls.size() &&
      vps->numLayersInOls[vps->targetOlsIdx] > 1 &&
      static_cast<size_t>(vps->targetOlsIdx) < vps->vps_ols_dpb_params_idx.size()) {
    const uint32_t idx = vps->vps_ols_dpb_params_idx[vps->targetOlsIdx];
    if (idx < vps->dpbParameters.size())
      size = vps->dpbParameters[idx].max_dec_pic_buffering[std::clamp(temporalLayer, 0, kMaxSubLayers - 1)];
  }
  if (size == 0) {
    const int layer = std::clamp(temporalLayer, 0, sps.maxSubLayers - 1);
    size = sps.dpb.max_dec_pic_buffering[layer] + 1;  // sps_max_dec_pic_buffering_minus1 + 2
  }
  return size + static_cast<size_t>(poolMode_);
}

VvcPicture* VvcDecoder::XGetCachedPic(const VvcSps& sps, const VvcPps& pps, int temporalLayer,
                                      int layerId, const VvcVps* vps) {
  std::lock_guard<std::mutex> listLock(pictureListMutex());
  VvcPicture* chosen = nullptr;
  if (pictures_.size() >= dpbCapacity(sps, vps, temporalLayer)) {
    for (auto it = pictures_.begin(); it != pictures_.end(); ++it) {
      VvcPicture& p = **it;
      if (p.referenced || p.neededForOutput || p.inFrameContext ||
          p.reconstructing.flag.load(std::memory_order_acquire) != 0)
        continue;
      {
        std::lock_guard<std::mutex> cacheLock(imageCacheMutex());
        releaseImageCache(imageCaches_, p);
      }
      pictures_.splice(pictures_.end(), pictures_, it);
      bool keep = true;
      if (p.slices.empty()) {
        vvcd_log_print(kLogError, "[%s] [XGetCachedPic] pcPic->slices[0] is NULL\n", kLogTag);
        keep = false;
      }
      const bool sameSize = p.width == pps.pps_pic_width_in_luma_samples &&
                            p.height == pps.pps_pic_height_in_luma_samples;
      if (keep && !(sameSize && p.ctuSize == static_cast<uint32_t>(sps.ctbSizeY) &&
                    p.layerId == layerId && p.bytesPerSample == bytesPerSampleOf(sps))) {
        vvcd_log_print(kLogError, "[%s] resolution changed! from %dx%d to %dx%d\n", kLogTag,
                       static_cast<int>(p.width), static_cast<int>(p.height),
                       static_cast<int>(sameSize ? p.width : pps.pps_pic_width_in_luma_samples),
                       static_cast<int>(sameSize ? p.height : pps.pps_pic_height_in_luma_samples));
        keep = false;
      }
      if (!keep) {
        p.releaseBuffers();
        createPictureGeometry(p, sps, pps, layerId);
      }
      p.neededForOutput = true;
      p.reconstructed = false;
      p.skipCount = 0;
      p.longTerm = false;
      p.interLayer = false;
      {
        std::lock_guard<std::mutex> lock(p.reconstructing.mutex);
        p.reconstructing.flag.store(1, std::memory_order_release);
      }
      chosen = &p;
      break;
    }
  }
  if (chosen == nullptr) {
    pictures_.push_back(std::make_unique<VvcPicture>());
    chosen = pictures_.back().get();
    createPictureGeometry(*chosen, sps, pps, layerId);
  }
  return chosen;
}

int VvcDecoder::xCreateUnavailablePicture(const VvcPps& requestedPps, int32_t poc, bool longTerm,
                                          int temporalId, int layerId, bool interLayer) {
  vvcd_log_print(kLogInfo, "\n[%s] inserting unavailable poc : %d\n", kLogTag, poc);
  VvcPsStore& store = parser_.store;
  std::shared_ptr<VvcSps> sps;
  std::shared_ptr<VvcPps> pps;
  for (int id = 0; id < 16 && !sps; ++id) sps = store.spsMap.handle(id);
  for (int id = 0; id < 64 && !pps; ++id) pps = store.ppsMap.handle(id);
  if (!sps || !pps) return logFailure("xCreateUnavailablePicture", __LINE__, -1);
  VvcPicture* picture = XGetCachedPic(*sps, *pps, 0, layerId, parser_.currentVps);
  // A fresh picture has no slice yet; it gets one instead of failing, so a
  // recovering picture can start on a decoder that never reused a picture.
  PicDecodeState state;
  state.sps = sps;
  state.pps = store.ppsMap.handle(requestedPps.pps_pic_parameter_set_id);
  if (!state.pps) state.pps = pps;
  picture->initForDecoding(state);
  // A generated picture is its own unscaled picture, as a decoded one.
  picture->unscaledPicture = picture;
  auto slice = std::make_unique<VvcPictureSlice>();
  resetSlice(slice->header);
  slice->header.poc = poc;
  slice->header.temporalId = temporalId;
  slice->header.nuhLayerId = layerId;
  slice->header.nalUnitType = NAL_TRAIL;
  slice->header.sps = state.sps.get();
  slice->header.pps = state.pps.get();
  slice->picture = picture;
  slice->spsRef = state.sps;
  slice->ppsRef = state.pps;
  picture->slices.push_back(std::move(slice));
  picture->referenced = true;
  picture->retained = true;
  picture->longTerm = longTerm;
  picture->interLayer = interLayer;
  picture->poc = poc;
  picture->temporalId = temporalId;
  picture->layerId = layerId;
  picture->nalUnitType = NAL_TRAIL;
  setPictureDpbLimits(*picture, *state.sps,
                      state.sps->sps_video_parameter_set_id != 0 ? parser_.currentVps : nullptr);
  // The generated picture counts as the previous TemporalId-0 picture for
  // the POC of the pictures that follow, as a decoded one would.
  const VvcPicHeader* ph = workingSlice_ ? workingSlice_->header.picHeader.get() : nullptr;
  if (temporalId == 0 && ph != nullptr && !ph->ph_non_ref_pic_flag) prevTid0Poc_ = poc;
  picture->neededForOutput = false;
  picture->pendingAdmission.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> listLock(pictureListMutex());
    picture->reconstructed = true;
  }
  {
    std::lock_guard<std::mutex> lock(picture->reconstructing.mutex);
    picture->reconstructing.flag.store(0, std::memory_order_release);
  }
  if (randomAccessPoc_ == INT32_MAX) randomAccessPoc_ = poc;
  return 0;
}

bool VvcDecoder::parseVerdict(VvcPicture& picture) const {
  uint32_t parsedCtus = 0, failedSlices = 0;
  for (const auto& slice : picture.slices) {
    parsedCtus += static_cast<uint32_t>(slice->parsedCtus);
    if (!slice->parsed || slice->parseStatus != 0) ++failedSlices;
  }
  // A picture is good only when every slice parsed to its end and together
  // they covered the picture; anything else marks it failed for good.
  if (failedSlices != 0 || !picture.lastSliceSeen || parsedCtus != picture.ctuCount())
    picture.decodeOk.store(false, std::memory_order_release);
  return picture.decodeOk.load(std::memory_order_acquire);
}

void VvcDecoder::completeDecodedPicture(VvcPicture& picture, const ReconOutcome* outcome) {
  VvcPictureReport report;
  report.poc = picture.poc;
  report.decodingOrder = picture.decodingOrder;
  report.nalUnitType = picture.nalUnitType;
  report.layerId = picture.layerId;
  report.ctuCount = picture.ctuCount();
  report.slices = static_cast<uint32_t>(picture.slices.size());
  report.lastSliceSeen = picture.lastSliceSeen;
  if (!picture.slices.empty() && picture.slices.front()->header.picHeader)
    report.noOutputBeforeRecovery = picture.slices.front()->header.picHeader->noOutputBeforeRecovery;
  for (const auto& slice : picture.slices) {
    report.parsedCtus += static_cast<uint32_t>(slice->parsedCtus);
    if (!slice->parsed || slice->parseStatus != 0) ++report.failedSlices;
  }
  report.decodeOk = parseVerdict(picture);

  logPictureSummary(picture);

  // Reconstruction of a picture whose every slice parsed: prediction,
  // residuals and the in-loop filters. A picture that could not be fully
  // reconstructed is not counted as good (decodeOk of the picture is
  // cleared; the report keeps the parse verdict apart) and its hash is not
  // checked. A picture completes after the pictures it predicts from (one
  // that overtook others started only once they had all completed), so the
  // references' verdicts are final.
  bool unsupported = false;
  if (reconstructPictures) {
    if (report.decodeOk && outcome != nullptr) {
      report.interCus = outcome->interCus;
      report.unpredictedCus = outcome->unpredictedCus;
      report.reconstructed = outcome->good();
      // A whole parse this decoder could not reconstruct.
      unsupported = !outcome->good();
      // Inter prediction from a picture that is not good gives no good
      // picture, whatever its own CUs gave.
      if (outcome->interCus != 0 && !picture.referencesGood()) report.reconstructed = false;
    }
    if (outcome != nullptr && outcome->interCus != 0 && picture.referencesUnsupported())
      unsupported = true;
    // One never started on a frame context (its parse failed before):
    // see concealDamagedPicture.
    if (!report.decodeOk && outcome == nullptr) concealDamagedPicture(picture);
    if (!report.reconstructed) picture.decodeOk.store(false, std::memory_order_release);
  }
  picture.unsupported = unsupported;
  const bool good = picture.decodeOk.load(std::memory_order_acquire) && report.reconstructed;

  const SeiMessageList hashes = collectSeiByType(picture.seiMessages, 132);
  report.hashMessages = static_cast<uint32_t>(hashes.size());
  if (hashes.size() > 1)
    vvcd_log_print(kLogWarning,
                   "[%s] Warning: Got multiple decoded picture hash SEI messages. Using first.",
                   kLogTag);
  const auto* hash =
      hashes.empty() ? nullptr : static_cast<const VvcSeiDecodedPictureHash*>(hashes.front());
  if (hash != nullptr) report.hashType = hash->dph_sei_hash_type;
  if (good) {
    if (hashCheck != 0 && hash != nullptr) {
      const int bd = picture.bitDepth;
      report.hashChecked = true;
      report.hashMismatch =
          checkPictureHash(pictureHashViewOf(picture), hash, bd, bd, kLogTrace) != 0;
      if (report.hashMismatch) {
        ++hashMismatches;
        static const char* const kHashNames[] = {"MD5", "CRC", "checksum"};
        const int type = hash->dph_sei_hash_type;
        vvcd_log_print(kLogWarning, "[%s] POC %d does not match its decoded picture hash SEI (%s)\n", kLogTag,
                       picture.poc, type >= 0 && type <= 2 ? kHashNames[type] : "unknown hash");
      }
    }
  } else if (reconstructPictures) {
    vvcd_log_print(kLogTrace, "[not reconstructed: %u of %u CUs unpredicted] ",
                   report.unpredictedCus, report.interCus);
  }
  vvcd_log_print(kLogTrace, "\n");

  {
    std::lock_guard<std::mutex> listLock(pictureListMutex());
    picture.reconstructed = true;
    // A picture whose slice data was damaged (its parse failed) is output
    // all the same, as are the pictures predicted from it: the stream goes
    // on without a gap. Only a picture this decoder cannot reconstruct, or
    // one without samples, stays back.
    bool output = reconstructPictures
                      ? keepForOutput && !unsupported && picture.lumaOrigin != nullptr
                      : good && keepForOutput;
    if (!picture.slices.empty() && picture.slices.front()->header.picHeader)
      output = output && picture.slices.front()->header.picHeader->ph_pic_output_flag;
    picture.neededForOutput = output;
  }
  if (reconstructPictures && unsupported)
    vvcd_log_print(kLogWarning, "[%s] POC %d is not a good picture and is not output\n", kLogTag,
                   picture.poc);
  {
    std::lock_guard<std::mutex> lock(picture.reconstructing.mutex);
    picture.reconstructing.flag.store(0, std::memory_order_release);
  }
  picture.reconstructing.cond.notify_all();
  unmarkStaleReferences(pictureList());
  ++picturesFinished_;
  if (onPictureFinished) onPictureFinished(report);
}

void VvcDecoder::releaseAllPictures() {
  // With the pool still running (a flush), the thread that finished a
  // picture's last task may still be waking waiters or leaving a lock of
  // the picture: every such step is done under one of these locks, so taking
  // each once waits for it to end before the picture is deleted.
  for (auto& p : pictures_) {
    std::lock_guard<std::mutex> a(p->reconstructing.mutex);
    std::lock_guard<std::mutex> b(p->parseDoneMutex);
    std::lock_guard<std::mutex> c(p->workBuffersMutex);
    std::lock_guard<std::mutex> d(p->ctuJobBarrier.mutex);
    std::lock_guard<std::mutex> e(p->parseBarrier.mutex);
  }
  std::lock_guard<std::mutex> listLock(pictureListMutex());
  {
    std::lock_guard<std::mutex> cacheLock(imageCacheMutex());
    for (auto& p : pictures_) releaseImageCache(imageCaches_, *p);
  }
  pictures_.clear();
  picturesInDecoding_.clear();
  picturesInReconstruction_.clear();
  currentPicture_ = nullptr;
}

}  // namespace vvc

namespace vvc {

void VvcDecoder::collectDecodeOrder() {
  // Pictures in decode order; the buffer list is not. (The vector keeps its
  // capacity from call to call.)
  std::vector<VvcPicture*>& order = outputOrder_;
  order.clear();
  for (const auto& p : pictures_)
    if (!p->slices.empty() && p->cs) order.push_back(p.get());
  std::sort(order.begin(), order.end(), [](const VvcPicture* a, const VvcPicture* b) {
    return a->decodingOrder < b->decodingOrder;
  });
}

VvcPicture* VvcDecoder::xSelectOutputPicture(int32_t numReorder, bool flush, OutputHold* hold) {
  std::lock_guard<std::mutex> listLock(pictureListMutex());
  collectDecodeOrder();
  return vvc::xSelectOutputPicture(outputOrder_, outputState, numReorder, frameContexts_, flush,
                                  hold);
}

int32_t VvcDecoder::outputReorderDepth() {
  std::lock_guard<std::mutex> listLock(pictureListMutex());
  collectDecodeOrder();
  // The buffer keeps pictures of earlier sequences for reuse: the depth is
  // that of the oldest picture still waiting for output.
  for (const VvcPicture* p : outputOrder_)
    if (p->neededForOutput) return p->maxNumReorderPics;
  return outputOrder_.empty() ? 0 : outputOrder_.front()->maxNumReorderPics;
}

void VvcDecoder::resetOutputState() {
  outputState.pictureCount = 0;
  outputState.pictureOutput = false;
  outputState.outputDelay = 0;
  outputState.firstOutputPhase = true;
  firstPicture_ = true;
}

void VvcDecoder::pictureOutput(VvcPicture& picture) {
  std::lock_guard<std::mutex> listLock(pictureListMutex());
  picture.neededForOutput = false;
  std::lock_guard<std::mutex> cacheLock(imageCacheMutex());
  for (auto& p : pictures_)
    if (p->bufferSlot != nullptr && !p->referenced && !p->neededForOutput && p->reconstructed &&
        p->reconstructing.flag.load(std::memory_order_acquire) == 0)
      releaseImageCache(imageCaches_, *p);
}

}  // namespace vvc
