// Parameter-set activation: at the first slice of a picture the parameter
// sets, the picture buffer and the prefix SEI messages; at every slice the
// APSs the slice refers to.
#include "decoder.h"
#include "log.h"
#include "pic_geometry.h"

namespace vvc {

namespace {

// SEI payload type handed to collectSeiByType. The messages it returns are cast to
// VvcSeiFrameFieldInfo, so the number and that type must stay paired.
constexpr int kFrameFieldInfo = 168;

// The slice may not use an APS of a higher temporal sub-layer.
bool temporalOk(const VvcSlice& slice, const VvcAps& aps) {
  return slice.temporalId >= aps.temporalId;
}

// Rejects an ALF APS that carries data the sequence cannot use: chroma filters in a monochrome
// sequence, or cross-component filters when the SPS turns CC-ALF off.
bool alfApsOk(const VvcSlice& slice, const VvcSps& sps, const VvcAps& aps) {
  if (!temporalOk(slice, aps)) return false;
  if (sps.sps_chroma_format_idc == 0 && aps.aps_chroma_present_flag) return false;
  if (!sps.sps_ccalf_enabled_flag &&
      (aps.alf.alf_cc_cb_filter_signal_flag || aps.alf.alf_cc_cr_filter_signal_flag))
    return false;
  return true;
}

}  // namespace

// Resolves the slice's APS IDs to handles in `entry`, then copies the matching block-decoder
// records. LMCS and scaling-list handles are looked up only with `firstSlice` and kept in
// phLmcsAps_ and phScalingAps_, from which later slices of the picture take them. Returns 0, or
// nonzero at the first failure, which can leave `entry` partly filled.
int VvcDecoder::activateAPS(VvcPictureSlice& entry, bool firstSlice) {
  VvcSlice& slice = entry.header;
  const VvcSps& sps = *slice.sps;
  const VvcPicHeader& ph = *slice.picHeader;
  VvcPsStore& store = parser_.store;
  // The record loop further down treats every non-null slot as an APS in use, so all slots start
  // empty.
  for (auto& aps : entry.alfAps) aps.reset();

  // Fetches, activates and checks one ALF APS. An APS already taken for luma may be taken again
  // for chroma or CC-ALF; it lands in the same slot, since slots are indexed by ID.
  auto takeAlf = [&](int id, int printCode, bool required, int missingCode,
                     const char* missingText) -> int {
    // The ID indexes eight-entry arrays, so it is checked before any access.
    if (id < 0 || id > 7) return logFailure("activateAPS", __LINE__, -1);
    // The key is the ID times 8 plus the type, so ALF ID 3 becomes 24 + APS_ALF and equal IDs of
    // different types stay apart.
    std::shared_ptr<VvcAps> aps = store.apsMap.handle(id * 8 + APS_ALF);
    if (!aps) {
      // An absent optional APS counts as success and leaves its slot null. The CC-ALF callers pass
      // `required` because they dereference the slot straight afterwards.
      if (!required) return 0;
      printDiagnostic("%d %s\n", missingCode, missingText);
      return -1;
    }
    entry.alfAps[id] = aps;
    // The store gets a bare pointer while `entry` shares ownership. These pointers are cleared
    // when the next picture starts.
    store.alfAps[id] = aps.get();
    if (!store.setApsActive(id, APS_ALF)) {
      printDiagnostic("%d %s\n", printCode, "APS activation failed!");
      return -1;
    }
    if (!alfApsOk(slice, sps, *aps)) return logFailure("activateAPS", __LINE__, -1);
    return 0;
  };

  int status = 0;
  if (slice.alfEnabled) {
    for (int32_t id : slice.alfApsIdLuma)
      if ((status = takeAlf(id, 549, false, 0, nullptr)) != 0) return status;
    if (slice.alfCbEnabled || slice.alfCrEnabled)
      if ((status = takeAlf(slice.alfApsIdChroma, 574, false, 0, nullptr)) != 0) return status;
  }
  // A component without CC-ALF keeps a count of 0.
  slice.ccAlfFilterCount[0] = slice.ccAlfFilterCount[1] = 0;
  if (slice.ccAlfCbEnabled) {
    if ((status = takeAlf(slice.ccAlfCbApsId, 604, true, 620, "CC ALF Cb APS not available!")) != 0)
      return status;
    slice.ccAlfFilterCount[0] = static_cast<uint8_t>(entry.alfAps[slice.ccAlfCbApsId]->alf.ccAlfFilterCount[0]);
  }
  if (slice.ccAlfCrEnabled) {
    if ((status = takeAlf(slice.ccAlfCrApsId, 634, true, 650, "CC ALF Cr APS not available!")) != 0)
      return status;
    slice.ccAlfFilterCount[1] = static_cast<uint8_t>(entry.alfAps[slice.ccAlfCrApsId]->alf.ccAlfFilterCount[1]);
  }

  // LMCS and scaling lists are looked up once per picture header.
  if (firstSlice) {
    // Cleared first, so a picture that does not enable a tool cannot inherit the previous
    // picture's APS.
    phLmcsAps_.reset();
    phScalingAps_.reset();
    if (ph.ph_lmcs_enabled_flag) {
      std::shared_ptr<VvcAps> aps = store.apsMap.handle(ph.ph_lmcs_aps_id * 8 + APS_LMCS);
      if (!aps) return logFailure("activateAPS", __LINE__, -1);
      if (!store.setApsActive(ph.ph_lmcs_aps_id, APS_LMCS)) {
        printDiagnostic("%d %s\n", 664, "LMCS APS activation failed!");
        return -1;
      }
      if (sps.sps_chroma_format_idc == 0 && aps->aps_chroma_present_flag)
        return logFailure("activateAPS", __LINE__, -1);
      // With 10-bit samples, precisions 1 to 9 pass, while 0 and 10 are refused.
      if (aps->lmcs.deltaCwPrec < 1 || aps->lmcs.deltaCwPrec > sps.bitDepth - 1)
        return logFailure("activateAPS", __LINE__, -1);
      if (!temporalOk(slice, *aps)) return logFailure("activateAPS", __LINE__, -1);
      phLmcsAps_ = aps;
    }
    if (ph.ph_explicit_scaling_list_enabled_flag) {
      std::shared_ptr<VvcAps> aps =
          store.apsMap.handle(ph.ph_scaling_list_aps_id * 8 + APS_SCALING);
      if (!aps) return logFailure("activateAPS", __LINE__, -1);
      if (!store.setApsActive(ph.ph_scaling_list_aps_id, APS_SCALING)) {
        printDiagnostic("%d %s\n", 688, "SCALING LIST APS activation failed!");
        return -1;
      }
      // Stricter than the LMCS check: chroma lists must be present exactly when the sequence has
      // chroma, so their absence in a colour sequence fails too.
      if (aps->aps_chroma_present_flag != (sps.sps_chroma_format_idc != 0))
        return logFailure("activateAPS", __LINE__, -1);
      if (!temporalOk(slice, *aps)) return logFailure("activateAPS", __LINE__, -1);
      phScalingAps_ = aps;
    }
  }
  // The block decoder reads the slice's ALF APSs from its own copies.
  entry.alfApsRecords.reset();
  // These pointers lead into the record array just released, so they are cleared with it.
  for (int id = 0; id < 8; ++id) entry.alfApsById[id] = nullptr;
  for (int id = 0; id < 8; ++id) {
    if (!entry.alfAps[id]) continue;
    const int index = VVCD_ApsIndex(APS_ALF, id);
    // Finding the APS in the parser's store is not enough; the block decoder's table must hold a
    // valid record for the same type and ID.
    if (!apsRecordValid_[index]) return logFailure("activateAPS", __LINE__, -1);
    // Allocated only once an ALF APS is in use, with all eight places so that the ID serves as
    // index.
    if (!entry.alfApsRecords) entry.alfApsRecords.reset(new VVCD_ApsRecord[8]);
    entry.alfApsRecords[id] = *apsTable_.records[index];
    entry.alfApsById[id] = &entry.alfApsRecords[id];
  }
  entry.lmcsAps = phLmcsAps_;
  entry.scalingAps = phScalingAps_;
  entry.lmcsApsRecord.reset();
  if (slice.picHeader && slice.picHeader->ph_lmcs_enabled_flag) {
    const int index = VVCD_ApsIndex(1, slice.picHeader->ph_lmcs_aps_id & 7);
    if (!apsRecordValid_[index]) return logFailure("activateAPS", __LINE__, -1);
    entry.lmcsApsRecord = std::make_shared<const VVCD_ApsRecord>(*apsTable_.records[index]);
  }
  return 0;
}

// Parses the queued prefix SEI units in arrival order into seiMessages_. Callers run it after APS
// activation succeeds, so a failed activation leaves the queue untouched.
void VvcDecoder::processPendingPrefixSei() {
  while (!pendingPrefixSei_.empty()) {
    std::unique_ptr<VvcNalUnit> nal = std::move(pendingPrefixSei_.front());
    pendingPrefixSei_.pop_front();
    parser_.parseSEImessage(*nal, seiMessages_);  // the parser logs its own failures
  }
}

// Turns the parsed working slice into a slice of the current picture. A first slice also activates
// the parameter sets and obtains and initialises the picture; a later one reuses that picture.
// Only at the end is the slice moved into the picture's list and a fresh working slice created, so
// an earlier failure leaves workingSlice_ in place.
int VvcDecoder::xActivateParameterSets(VvcNalUnit& nal) {
  VvcPictureSlice& entry = *workingSlice_;
  VvcSlice& slice = entry.header;
  VvcPsStore& store = parser_.store;
  const VvcPicHeader& ph = *slice.picHeader;

  if (sliceStartsPicture_) {
    for (auto& aps : store.alfAps) aps = nullptr;
    std::shared_ptr<VvcPps> pps = store.ppsMap.handle(ph.ph_pic_parameter_set_id);
    if (!pps) return logFailure("xActivateParameterSets", __LINE__, -1);
    std::shared_ptr<VvcSps> sps = store.spsMap.handle(pps->pps_seq_parameter_set_id);
    if (!sps) return logFailure("xActivateParameterSets", __LINE__, -1);
    std::shared_ptr<VvcVps> vps;
    if (sps->sps_video_parameter_set_id != 0) vps = store.vpsMap.handle(sps->sps_video_parameter_set_id);
    // The picture geometry goes with the PPS, derived afresh for this picture.
    pps->geometry = buildPicGeometry(*sps, *pps, false);

    // The second argument is true for IDR and CRA units; a GDR unit, whose type follows CRA, gives
    // false.
    if (!store.activatePpsAndSps(ph.ph_pic_parameter_set_id,
                                 nal.nal_unit_type >= NAL_IDR_W_RADL && nal.nal_unit_type <= NAL_CRA)) {
      printDiagnostic("%d %s\n", 785, "Parameter set activation failed!");
      return -1;
    }
    // Emptied before activateAPS, which activates this picture's APSs anew.
    store.apsMap.activeIds.clear();
    int status = activateAPS(entry, true);
    if (status != 0) return logFailure("xActivateParameterSets", __LINE__, status);
    processPendingPrefixSei();
    // Tested before a picture buffer is requested. A depth of 12 passes and 13 is refused.
    if (sps->extendedPrecision() || sps->bitDepth > 12) {
      printDiagnostic("%d %s\n", 801,
                      "High bit depth support must be enabled at compile-time in order to decode "
                      "this bitstream\n");
      return -1;
    }

    VvcPicture* picture = XGetCachedPic(*sps, *pps, slice.temporalId, slice.nuhLayerId, vps.get());
    currentPicture_ = picture;
    // The shared handles go into the picture's state, from which every slice later takes its SPS,
    // PPS and VPS.
    PicDecodeState state;
    state.sps = sps;
    state.pps = pps;
    state.vps = vps;
    state.geometry = pps->geometry;
    state.picHeader = slice.picHeader;
    for (int i = 0; i < 8; ++i) state.alfAps[i] = entry.alfAps[i];
    state.lmcsAps = phLmcsAps_;
    state.scalingAps = phScalingAps_;
    picture->initForDecoding(state);
    picture->layerId = slice.nuhLayerId;
    picture->nalUnitType = slice.nalUnitType;
    picture->poc = slice.poc;
    markRetainedPictures(entry, pictureList(), slice.nuhLayerId, pps->pps_mixed_nalu_types_in_pic_flag);
    // Set after the marking pass, so the picture header alone decides the current picture's final
    // value.
    picture->retained = !ph.ph_non_ref_pic_flag;

    // Frame-field information of the access unit, then the SEI messages.
    picture->isField = false;
    picture->topField = false;
    for (VvcSeiMessage* m : collectSeiByType(seiMessages_, kFrameFieldInfo)) {
      const auto* ffi = static_cast<const VvcSeiFrameFieldInfo*>(m);
      if (ffi->ffi_field_pic_flag) {
        picture->isField = true;
        // The output stage reports field kind 1 for a top field, 2 for a bottom field and 0 when
        // isField is false.
        picture->topField = !ffi->ffi_bottom_field_flag;
      }
      // Only the first frame-field message counts.
      break;
    }
    // Frees messages the picture still holds before the new ones move in. The splice empties
    // seiMessages_, so the picture becomes their sole holder.
    freeSeiList(picture->seiMessages);
    picture->seiMessages.splice(picture->seiMessages.end(), seiMessages_);
  } else {
    // A later slice needs the picture its first slice set up.
    if (currentPicture_ == nullptr) return logFailure("xActivateParameterSets", __LINE__, -1);
    const int status = activateAPS(entry, false);
    if (status != 0) return logFailure("xActivateParameterSets", __LINE__, status);
    processPendingPrefixSei();
    freeSeiList(seiMessages_);  // prefix SEI between the slices of a picture
  }

  VvcPicture* picture = currentPicture_;
  // Slices must arrive without gaps: the one with index 2 is accepted only when two are already
  // stored.
  if (picture->slices.size() != sliceIndexInPicture_)
    return logFailure("xActivateParameterSets", __LINE__, -1);
  entry.picture = picture;
  entry.spsRef = picture->cs->sps;
  entry.ppsRef = picture->cs->pps;
  entry.vpsRef = picture->cs->vps;
  // `entry` still refers to the same object after this move, now owned by the picture;
  // workingSlice_ is null until the next line refills it.
  picture->slices.push_back(std::move(workingSlice_));
  workingSlice_ = std::make_unique<VvcPictureSlice>();
  if (sliceStartsPicture_) picture->cs->currentSlice = picture->slices.front().get();
  return 0;
}

}  // namespace vvc
