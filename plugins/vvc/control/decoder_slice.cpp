// Slice decoding control: from a coded slice NAL unit to a slice-parse task,
// with the random-access rules, placeholders for missing references,
// activation, reference lists and the symmetric-MVD reference pair.
#include <algorithm>
#include <cstring>

#include "decoder.h"
#include "log.h"

namespace vvc {

namespace {

bool isRadlOrRasl(int32_t type) { return type == NAL_RADL || type == NAL_RASL; }

bool sameWindow(const VvcWindow& a, const VvcWindow& b) {
  return a.left == b.left && a.right == b.right && a.top == b.top && a.bottom == b.bottom;
}

// A reference the current picture can predict from without resampling: the
// same size, sample format and scaling window.
bool sameReferenceGeometry(const VvcPicture& ref, const VvcPicture& current, const VvcPps& pps) {
  if (ref.width != current.width || ref.height != current.height ||
      ref.bytesPerSample != current.bytesPerSample)
    return false;
  const VvcPps* refPps = ref.cs ? ref.cs->pps.get() : nullptr;
  return refPps == nullptr || sameWindow(refPps->scalingWindow, pps.scalingWindow);
}

}  // namespace

void VvcDecoder::deriveSymmetricMvd(VvcPictureSlice& entry) const {
  VvcSlice& slice = entry.header;
  int active[2];
  for (int list = 0; list < 2; ++list)
    active[list] = std::min<int>(slice.numRefIdxActive[list], kMaxRefEntries);
  deriveSymmetricMvdRefs(slice, active, [&](int list, int i, int64_t* poc) {
    const VvcPicture* ref = entry.refPicList[list][i];
    if (ref == nullptr || entry.refIsLongTermEntry[list][i]) return false;
    *poc = ref->poc;
    return true;
  });
}

void VvcDecoder::abandonSlice(VvcPictureSlice& slice) {
  // The slice is part of its picture but will never be parsed: its CTUs are
  // released for the next slice's task, and the picture is failed.
  VvcPicture& picture = *slice.picture;
  picture.decodeOk.store(false, std::memory_order_release);
  for (uint32_t address : slice.header.ctuAddresses)
    if (address < picture.progressSize)
      picture.ctuParsePending[address].store(0, std::memory_order_release);
}

void VvcDecoder::releaseUnstartedPicture(VvcPicture& picture) {
  std::lock_guard<std::mutex> listLock(pictureListMutex());
  picture.referenced = false;
  picture.retained = false;
  picture.neededForOutput = false;
  picture.clearSlices();
  std::lock_guard<std::mutex> lock(picture.reconstructing.mutex);
  picture.reconstructing.flag.store(0, std::memory_order_release);
}

int VvcDecoder::keepSliceData(VvcPictureSlice& entry, const VvcNalUnit& nal) {
  const std::vector<uint8_t>& rbsp = nal.payload.data;
  const VvcSlice& slice = entry.header;
  if (slice.sliceDataByteOffset > rbsp.size()) return logFailure("xDecodeSlice", __LINE__, -5);
  // The substreams must lie inside the slice data, the last one included.
  const uint64_t dataSize = rbsp.size() - slice.sliceDataByteOffset;
  uint64_t sum = 0;
  for (int32_t size : slice.substreamSizes) {
    if (size <= 0) return logFailure("xDecodeSlice", __LINE__, -5);
    sum += static_cast<uint64_t>(size);
  }
  if (slice.substreamSizes.size() != static_cast<size_t>(slice.numEntryPoints) ||
      (slice.numEntryPoints > 0 && sum >= dataSize))
    return logFailure("xDecodeSlice", __LINE__, -5);
  // The CABAC reader loads whole words: keep zero slack after the data.
  auto copy = std::make_shared<std::vector<uint8_t>>(rbsp.size() + 64, 0);
  if (!rbsp.empty()) std::memcpy(copy->data(), rbsp.data(), rbsp.size());
  entry.rbsp = std::move(copy);
  entry.rbspSize = static_cast<uint32_t>(rbsp.size());
  return 0;
}

void setPictureDpbLimits(VvcPicture& picture, const VvcSps& sps, const VvcVps* vps) {
  // A multi-layer output layer set has its own DPB parameters in the VPS;
  // otherwise the SPS's hold. Those of the highest sub-layer apply.
  const VvcDpbParameters* dpb = &sps.dpb;
  if (vps != nullptr && vps->targetOlsIdx >= 0) {
    const size_t ols = static_cast<size_t>(vps->targetOlsIdx);
    if (ols < vps->numLayersInOls.size() && vps->numLayersInOls[ols] != 1 &&
        ols < vps->vps_ols_dpb_params_idx.size() &&
        vps->vps_ols_dpb_params_idx[ols] < vps->dpbParameters.size())
      dpb = &vps->dpbParameters[vps->vps_ols_dpb_params_idx[ols]];
  }
  const int top = std::clamp(sps.maxSubLayers - 1, 0, kMaxSubLayers - 1);
  picture.maxNumReorderPics = static_cast<int32_t>(dpb->max_num_reorder_pics[top]);
  picture.maxDecPicBuffering = static_cast<int32_t>(dpb->max_dec_pic_buffering[top]);
}

int VvcDecoder::xDecodeSlice(VvcNalUnit& nal, int* skipCounter, bool* pictureComplete) {
  VvcPictureSlice& entry = *workingSlice_;
  VvcSlice& slice = entry.header;

  // The header.
  entry = VvcPictureSlice();
  resetSlice(slice);
  slice.nalUnitType = nal.nal_unit_type;
  slice.nuhLayerId = nal.nuh_layer_id;
  slice.temporalId = nal.temporalId;
  int status = parser_.parseSliceHeader(slice, nal, prevTid0Poc_);
  if (status != 0) return logFailure("xDecodeSlice", __LINE__, status);

  // Picture start, or a further slice parsed again over its predecessor.
  sliceStartsPicture_ = slice.ctuAddresses.front() == 0;
  const VvcPictureSlice* previous = nullptr;
  if (sliceStartsPicture_) {
    sliceIndexInPicture_ = 0;
  } else {
    if (currentPicture_ == nullptr || currentPicture_->slices.empty() ||
        currentPicture_->lastSliceSeen || currentPicture_->closed) {
      // The further slices of a picture whose first slice was discarded by
      // the random-access rules are discarded with it.
      if (lastSliceSkipped_ && slice.poc == skippedPoc_) return 0;
      // Otherwise the picture is gone or already whole: the slice cannot
      // join it.
      return logFailure("xDecodeSlice", __LINE__, -1);
    }
    previous = currentPicture_->slices.back().get();
    sliceIndexInPicture_ = static_cast<uint32_t>(currentPicture_->slices.size());
    const VvcPps* pps = parser_.store.ppsMap.lookup(slice.picHeader->ph_pic_parameter_set_id);
    if (slice.nalUnitType != previous->header.nalUnitType &&
        !(pps && pps->pps_mixed_nalu_types_in_pic_flag))
      return logFailure("xDecodeSlice", __LINE__, -1);
    status = copySliceInfo(&slice, &previous->header, true);
    if (status != 0) return logFailure("xDecodeSlice", __LINE__, status);
    slice.nalUnitType = nal.nal_unit_type;
    slice.nuhLayerId = nal.nuh_layer_id;
    slice.temporalId = nal.temporalId;
    nal.payload.resetReadState();
    status = readNalUnitHeader(nal);
    if (status == 0) status = parser_.parseSliceHeader(slice, nal, prevTid0Poc_);
    if (status != 0) return logFailure("xDecodeSlice", __LINE__, status);
  }
  const VvcPicHeader& phConst = *slice.picHeader;
  VvcPicHeader& ph = *slice.picHeader;

  // Parameter-set relations.
  VvcPsStore& store = parser_.store;
  const VvcPps* pps = store.ppsMap.lookup(phConst.ph_pic_parameter_set_id);
  if (pps == nullptr) return logFailure("xDecodeSlice", __LINE__, -1);
  const VvcSps* sps = store.spsMap.lookup(pps->pps_seq_parameter_set_id);
  if (sps == nullptr) return logFailure("xDecodeSlice", __LINE__, -1);
  const VvcVps* vps = store.vpsMap.lookup(sps->sps_video_parameter_set_id);
  const int layer = slice.nuhLayerId & (kMaxLayers - 1);
  if (vps != nullptr && slice.nalUnitType == NAL_STSA && slice.temporalId == 0 &&
      vps->vps_independent_layer_flag[vps->generalLayerIdx[layer] & (kMaxLayers - 1)])
    return logFailure("xDecodeSlice", __LINE__, -1);
  if (sps->sps_video_parameter_set_id != 0 && vps == nullptr)
    return logFailure("xDecodeSlice", __LINE__, -1);
  if (sps->sps_video_parameter_set_id == 0 && lastSliceLayerId_ != INT32_MAX &&
      slice.nuhLayerId != lastSliceLayerId_)
    return logFailure("xDecodeSlice", __LINE__, -1);
  const bool mixed = pps->pps_mixed_nalu_types_in_pic_flag;

  // Index in the picture; POC base of the next pictures.
  slice.sliceIndex = sliceStartsPicture_ ? 0 : previous->header.sliceIndex + 1;
  if (slice.temporalId == 0 && !isRadlOrRasl(slice.nalUnitType) && !phConst.ph_non_ref_pic_flag)
    prevTid0Poc_ = slice.poc;

  // IRAP and GDR pictures: output before recovery.
  const bool idr = slice.isIdr();
  const bool craOrGdr = slice.nalUnitType == NAL_CRA || slice.nalUnitType == NAL_GDR;
  if ((idr || craOrGdr) && !mixed) {
    ph.noOutputBeforeRecovery = firstSliceOfSequence_[layer] || idr;
    if (craOrGdr) craNoRaslOutput_[layer] = ph.noOutputBeforeRecovery;
  } else if (craOrGdr) {
    craNoRaslOutput_[layer] = ph.noOutputBeforeRecovery;
  }
  if (!mixed && craNoRaslOutput_[layer]) {
    if (slice.nalUnitType == NAL_RASL) {
      ph.ph_pic_output_flag = false;
    } else if (craOrGdr) {
      slice.poc &= static_cast<int32_t>((int64_t{1} << sps->log2MaxPicOrderCntLsb) - 1);
      if (slice.temporalId == 0 && !phConst.ph_non_ref_pic_flag) prevTid0Poc_ = slice.poc;
    }
  }

  // Random access.
  auto skip = [&]() {
    lastSliceSkipped_ = true;
    skippedPoc_ = slice.poc;
    return 0;
  };
  if (skipCounter != nullptr && *skipCounter > 0) {
    --*skipCounter;
    return skip();
  }
  if (idr) {
    randomAccessPoc_ = INT32_MIN + 1;
  } else if (randomAccessPoc_ == INT32_MAX) {
    if (slice.nalUnitType == NAL_CRA) {
      randomAccessPoc_ = slice.poc;
    } else {
      if (!randomAccessWarningShown_) {
        vvcd_log_print(kLogWarning,
                       "\n[%s] Warning: this is not a valid random access point and the data is "
                       "discarded until the first CRA picture",
                       kLogTag);
        randomAccessWarningShown_ = true;
      }
      return skip();
    }
  } else if (slice.nalUnitType == NAL_RASL && slice.poc < randomAccessPoc_) {
    return skip();
  }

  lastSliceSkipped_ = false;
  if (slice.poc != lastSlicePoc_ && !firstSliceOfSequence_[layer] && !sliceStartsPicture_)
    vvcd_log_print(kLogWarning, "[%s] Warning, the first slice of a picture might have been lost!\n",
                   kLogTag);
  lastSliceLayerId_ = slice.nuhLayerId;

  // Missing references.
  entry.picture = sliceStartsPicture_ ? nullptr : currentPicture_;
  for (int l = 0; l < 2; ++l) {
    for (;;) {
      int index = 0;
      const int32_t missing = checkRefPicsAvailable(entry, pictureList(), slice.refPicListStruct[l],
                                                    true, &index, slice.numRefIdxActive[l]);
      if (missing == -1) break;
      if (mixed || !(craOrGdr && phConst.noOutputBeforeRecovery))
        return logFailure("xDecodeSlice", __LINE__, -1);
      const RefPicListStruct& rpl = slice.refPicListStruct[l];
      status = xCreateUnavailablePicture(*pps, missing, rpl.isLongTerm[index] != 0,
                                         slice.temporalId, slice.nuhLayerId,
                                         rpl.isInterLayer[index] != 0);
      if (status != 0) return logFailure("xDecodeSlice", __LINE__, status);
    }
  }

  // Slice data, then activation.
  lastSlicePoc_ = slice.poc;
  status = keepSliceData(entry, nal);
  if (status != 0) return status;
  if (sliceStartsPicture_) finalizeIncompletePicture();
  VvcPicture* const previousPicture = currentPicture_;
  status = xActivateParameterSets(nal);
  if (status != 0) {
    // A picture taken for this slice but never started goes back to the buffer.
    if (currentPicture_ != previousPicture) releaseUnstartedPicture(*currentPicture_);
    currentPicture_ = previousPicture;
    return logFailure("xDecodeSlice", __LINE__, status);
  }

  // The slice now belongs to the picture.
  firstSliceOfSequence_[layer] = false;
  VvcPicture& picture = *currentPicture_;
  VvcPictureSlice& added = *picture.slices.back();
  VvcSlice& header = added.header;
  added.startsPicture = sliceStartsPicture_;
  // Every slice stamps the picture with the times of the call that carried
  // it: the caller gets them back with the picture in output order.
  picture.pts = callPts;
  picture.dts = callDts;
  if (sliceStartsPicture_) {
    setPictureDpbLimits(picture, *sps, sps->sps_video_parameter_set_id != 0 ? vps : nullptr);
    picture.poc = header.poc;
    picture.referenced = true;
    picture.layerId = header.nuhLayerId;
    picture.temporalId = header.temporalId;
    picture.outputAtOnce = firstPicture_;
    firstPicture_ = false;
    picture.decodingOrder = decodingOrderCounter_++;
    picture.nalUnitType = header.nalUnitType;
    picture.subPictures = pps->subPics;
  }

  // A new picture enters the admission queue with all CTUs unparsed (before
  // its lists are built, so a failure below still leaves it accounted for).
  if (sliceStartsPicture_) {
    picture.resetProgress();
    picture.parseState.ctuParsePending = picture.ctuParsePending.get();
    picture.parseState.parsing = &picture.parsing;
    picturesInDecoding_.push_back(&picture);
    // Until the first output, pictures to output are counted for the
    // forcing rule of the decode call, and a picture that is not output
    // holds one more back.
    if (keepForOutput && outputState.firstOutputPhase) {
      if (phConst.ph_pic_output_flag)
        ++outputState.pictureCount;
      else
        outputState.extraTerm = std::max(outputState.extraTerm, 1);
    }
  }

  // Reference lists.
  status = constructRefPicList(added, picturesFromLastIdr(pictureList(), &picture));
  if (status != 0) {
    abandonSlice(added);
    return logFailure("xDecodeSlice", __LINE__, status);
  }
  // The references' scaling ratios, with the constraints on the scaling
  // windows (a failure is logged with the check that failed).
  status = scaleRefPicList(added, scaledRefs_);
  if (status != 0) {
    abandonSlice(added);
    return logFailure("xDecodeSlice", __LINE__, status);
  }
  // Prediction reads references at the current picture's size: a reference
  // of another size or scaling window (resampling) is refused here.
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < header.numRefIdxActive[l] && i < kMaxRefEntries; ++i) {
      const VvcPicture* ref = added.refPicList[l][i];
      if (ref != nullptr && !sameReferenceGeometry(*ref, picture, *pps)) {
        abandonSlice(added);
        return logFailure("xDecodeSlice", __LINE__, -1);
      }
    }
  if (header.sliceType != 2) {
    bool backward = false;
    for (int l = 0; l < (header.sliceType == 0 ? 2 : 1); ++l)
      for (int i = 0; i < header.numRefIdxActive[l] && i < kMaxRefEntries; ++i)
        if (added.refPicList[l][i] && added.refPicList[l][i]->poc > header.poc) backward = true;
    header.noBackwardPred = !backward;
  }
  deriveSymmetricMvd(added);
  fillRefPocs(added);

  // The picture is complete.
  const uint32_t lastCtu = picture.ctuCount() - 1;
  if (header.ctuAddresses.back() == lastCtu) {
    picture.lastSliceSeen = true;
    if (!picturesInDecoding_.empty()) admitNextPicture();
    *pictureComplete = true;
  }
  status = submitSliceParse(added);
  sliceStartsPicture_ = false;
  return status;
}

}  // namespace vvc
