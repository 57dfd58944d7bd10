// slice_header(): syntax, POC, CTU list, picture-header inheritance, checks
// and entry points.
#include <algorithm>

#include "header_parser.h"
#include "log.h"

namespace vvc {

namespace {

// The 64-bit shift lets the loop end for values above 2^31 too, where n reaches 32.
int ceilLog2(uint32_t v) {
  int n = 0;
  while ((1ull << n) < v) ++n;
  return n;
}

// Both the slice offset and its sum with the PPS offset must lie in -12..12: a slice offset of 8
// is fine alone but fails with a PPS offset of 6. The slice offset is checked first, so an extreme
// value is rejected before the addition.
bool qpOffsetOk(int32_t sliceOffset, int32_t ppsOffset) {
  return sliceOffset >= -12 && sliceOffset <= 12 && sliceOffset + ppsOffset >= -12 &&
         sliceOffset + ppsOffset <= 12;
}

}  // namespace

// Checks the ALF parameter sets named by the picture header against this slice's temporal id and
// layer. It applies when ALF information is in the picture header; ids coded in the slice header
// are looked up in parseSliceHeader instead.
int VvcHeaderParser::checkAlfNaluTidAndPicTid(const VvcSlice& slice, const VvcPicHeader& ph) {
  const VvcPps* pps = store.ppsMap.lookup(ph.ph_pic_parameter_set_id);
  const VvcSps* sps = pps ? store.spsMap.lookup(pps->pps_seq_parameter_set_id) : nullptr;
  if (!pps || !sps) return 0;  // the missing set fails the slice next
  if (!sps->sps_alf_enabled_flag || !pps->pps_alf_info_in_ph_flag || !ph.ph_alf_enabled_flag)
    return 0;
  std::vector<int> ids(ph.alfApsIdsLuma.begin(), ph.alfApsIdsLuma.end());
  // Cb and Cr share one id, which is meaningful if at least one of them uses ALF.
  if (ph.ph_alf_cb_enabled_flag || ph.ph_alf_cr_enabled_flag) ids.push_back(ph.ph_alf_aps_id_chroma);
  for (int id : ids) {
    // The map key combines id and type, so sets of different types may share an id: id 3 is looked
    // up as 24 + APS_ALF.
    const VvcAps* aps = store.apsMap.lookup(id * 8 + APS_ALF);
    if (aps == nullptr) return VVC_FAIL(-1);
    // A parameter set in a higher temporal sub-layer may have been dropped from the stream while
    // this slice remains, so it must not be referenced.
    if (aps->temporalId > slice.temporalId) return VVC_FAIL(-1);
    if (aps->nuhLayerId != slice.nuhLayerId) {
      // A slice may refer to a lower layer but not to a higher one, and a lower one needs a VPS to
      // describe how the layers relate.
      if (aps->nuhLayerId > slice.nuhLayerId) return VVC_FAIL(-1);
      if (sps->sps_video_parameter_set_id == 0) return VVC_FAIL(-1);
      const VvcVps* vps = store.vpsMap.lookup(sps->sps_video_parameter_set_id);
      if (vps == nullptr) return VVC_FAIL(-1);
      // Every output layer set that contains the slice's layer must also contain the layer of the
      // parameter set; otherwise decoding that set would lack the filter data.
      for (const std::vector<uint32_t>& layers : vps->layerIdInOls) {
        const bool hasSlice = std::find(layers.begin(), layers.end(),
                                        static_cast<uint32_t>(slice.nuhLayerId)) != layers.end();
        const bool hasAps = std::find(layers.begin(), layers.end(),
                                      static_cast<uint32_t>(aps->nuhLayerId)) != layers.end();
        if (hasSlice && !hasAps) return VVC_FAIL(-1);
      }
    }
  }
  return 0;
}

// Finds the slice's CTUs and stores them in ctuAddresses in decoding order. Rectangular slices are
// looked up in the PPS slice map; otherwise the slice is a run of tiles. The extra header bits are
// consumed here in both cases because they sit between the address and the tile count.
int VvcHeaderParser::parseSliceAddress(VvcSlice& slice, const VvcSps& sps, const VvcPps& pps) {
  SyntaxReader& r = reader;
  if (pps.pps_rect_slice_flag) {
    const uint32_t subPicIdx = pps.getSubPicIdxFromId(slice.sh_subpic_id);
    // An id with no matching subpicture is caught here, before the index is used.
    if (subPicIdx >= pps.subPics.size()) return logFailure("parseSliceHeader", __LINE__, -1);
    const uint32_t numSlices = pps.subPics[subPicIdx].numSlicesInSubPic;
    uint32_t address = 0;
    if (numSlices > 1) address = r.code(static_cast<uint32_t>(ceilLog2(numSlices)));
    if (address >= std::max<uint32_t>(numSlices, 1)) return logFailure("parseSliceHeader", __LINE__, -1);
    // The coded address counts within the subpicture, while sliceMap is indexed over the whole
    // picture. With subpictures of 2 and 3 slices, address 1 in the second one becomes index 3.
    uint32_t index = address;
    for (uint32_t i = 0; i < subPicIdx; ++i) index += pps.subPics[i].numSlicesInSubPic;
    if (index >= pps.sliceMap.size()) return logFailure("parseSliceHeader", __LINE__, -1);
    slice.sliceAddress = index;
    slice.ctuAddresses = pps.sliceMap[index].ctuAddrInSlice;
    slice.numCtus = static_cast<int32_t>(slice.ctuAddresses.size());
    for (int i = 0; i < sps.numExtraShBits; ++i) r.flag();  // sh_extra_bit
    return 0;
  }
  const uint32_t numTiles = pps.numTilesInPic();
  uint32_t address = 0;
  // The width is rounded up to whole bits, so values past the last tile can be read; they are
  // rejected after the extra bits.
  if (numTiles > 1) address = r.code(static_cast<uint32_t>(ceilLog2(numTiles)));
  slice.sliceAddress = address;
  for (int i = 0; i < sps.numExtraShBits; ++i) r.flag();  // sh_extra_bit
  if (address >= numTiles) return VVC_FAIL(-1);
  uint32_t numTilesInSlice = 1;
  if (numTiles - address > 1) {
    const uint32_t minus1 = r.uvlc();
    // The run may not pass the last tile: with 6 tiles and address 4, the largest value is 1, for
    // 2 tiles.
    if (minus1 > numTiles - address - 1) return VVC_FAIL(-1);
    numTilesInSlice = minus1 + 1;
    // One slice per picture means the run must hold every tile, which also forces the address to
    // be 0.
    if (sps.profileTierLevel.gci.gci_one_slice_per_pic_constraint_flag && minus1 != numTiles - 1)
      return VVC_FAIL(-1);
  } else if (sps.profileTierLevel.gci.gci_one_slice_per_pic_constraint_flag && numTiles > 1) {
    return VVC_FAIL(-1);  // a single trailing tile cannot be the picture's only slice
  }
  slice.numTilesInSlice = numTilesInSlice;
  slice.ctuAddresses.clear();
  const uint32_t cols = pps.numTileColumns;
  for (uint32_t t = address; t < address + numTilesInSlice; ++t) {
    // Tiles are numbered row by row: with 3 columns, tile 4 is column 1 of row 1.
    const uint32_t tx = t % cols, ty = t / cols;
    if (ty >= pps.numTileRows) return VVC_FAIL(-1);
    const uint32_t x0 = pps.tileColBd[tx], x1 = pps.tileColBd[tx + 1];
    const uint32_t y0 = pps.tileRowBd[ty], y1 = pps.tileRowBd[ty + 1];
    if (x0 >= x1 || y0 >= y1) {
      logFailure("addCtusToSlice", __LINE__, -1);
      logFailure("addCtusToSlice", __LINE__, -1);
      return VVC_FAIL(-1);
    }
    // CTUs go row by row inside each tile, but their addresses count over the whole picture.
    // countEntryPoints relies on this order.
    for (uint32_t y = y0; y < y1; ++y)
      for (uint32_t x = x0; x < x1; ++x) slice.ctuAddresses.push_back(y * pps.picWidthInCtbsY + x);
  }
  slice.numCtus = static_cast<int32_t>(slice.ctuAddresses.size());
  return 0;
}

// Parses the whole slice header in syntax order; each step decides which elements the next ones
// contain, so steps cannot be swapped. prevTid0Poc supplies the POC's high part and prevPicPoc is
// used for the IRAP exception. A non-zero return leaves the slice partly filled.
int VvcHeaderParser::parseSliceHeader(VvcSlice& slice, VvcNalUnit& nal, int32_t prevTid0Poc,
                                      int32_t prevPicPoc) {
  reader.setBitstream(&nal.payload);
  SyntaxReader& r = reader;
  slice.nalUnitType = nal.nal_unit_type;
  slice.nuhLayerId = nal.nuh_layer_id;
  slice.temporalId = nal.temporalId;

  // 1. Picture header, own or current.
  slice.picHeaderInSliceHeader = r.flag();
  if (slice.picHeaderInSliceHeader) {
    const int status = parsePictureHeader(nextPicHeader());
    if (status != 0) return VVC_FAIL(status);
    // Set after a successful parse, because later slices without their own header rely on this
    // flag.
    picHeader->valid = true;
  } else if (!picHeader || !picHeader->valid) {
    return VVC_FAIL(-1);
  }
  // Shared ownership keeps the header alive for this slice after the parser moves on to another
  // one.
  slice.picHeader = picHeader;
  const VvcPicHeader& ph = *picHeader;

  // 2, 3. ALF references of the header, parameter sets.
  if (checkAlfNaluTidAndPicTid(slice, ph) != 0) return VVC_FAIL(-1);
  const VvcPps* pps = store.ppsMap.lookup(ph.ph_pic_parameter_set_id);
  if (pps == nullptr) return VVC_FAIL(-1);
  const VvcSps* sps = store.spsMap.lookup(pps->pps_seq_parameter_set_id);
  if (sps == nullptr) return VVC_FAIL(-1);
  slice.pps = pps;
  slice.sps = sps;
  // This may be null; the IRAP check below tests it before use.
  slice.vps = store.vpsMap.lookup(sps->sps_video_parameter_set_id);

  // 4. Constraints on a picture header carried in the slice header.
  if (sps->profileTierLevel.gci.gci_pic_header_in_slice_header_constraint_flag &&
      !slice.picHeaderInSliceHeader)
    return VVC_FAIL(-1);
  // Such a picture has one slice, so nothing may be moved into the picture header for sharing, and
  // subpicture information must be absent.
  if (slice.picHeaderInSliceHeader &&
      (pps->pps_rpl_info_in_ph_flag || pps->pps_dbf_info_in_ph_flag || pps->pps_sao_info_in_ph_flag ||
       pps->pps_alf_info_in_ph_flag || pps->pps_wp_info_in_ph_flag ||
       pps->pps_qp_delta_info_in_ph_flag || sps->sps_subpic_info_present_flag))
    return VVC_FAIL(-1);

  // 5. Picture order count.
  const int64_t maxLsb = int64_t{1} << sps->log2MaxPicOrderCntLsb;
  const int64_t lsb = ph.ph_pic_order_cnt_lsb;
  int64_t msb = 0;
  if (ph.ph_poc_msb_cycle_present_flag) {
    msb = static_cast<int64_t>(ph.ph_poc_msb_cycle_val) * maxLsb;
  } else if (!slice.isIdr()) {
    // Just the low bits of the POC are coded; the high part is chosen so that the result lands
    // nearest to prevTid0Poc. With maxLsb 16 and a previous POC of 30 (14 + 16), lsb 2 is 12
    // lower, at least 8, so it has wrapped: msb is 32 and the POC 34. With a previous POC of 33,
    // lsb 15 is 14 higher, so msb drops to 16 and the POC is 31.
    const int64_t prevLsb = static_cast<int64_t>(prevTid0Poc) & (maxLsb - 1);
    const int64_t prevMsb = static_cast<int64_t>(prevTid0Poc) - prevLsb;
    if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2)
      msb = prevMsb + maxLsb;
    else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2)
      msb = prevMsb - maxLsb;
    else
      msb = prevMsb;
  }
  // An IDR picture without a coded cycle gets here with msb 0. The 64-bit sum allows the range
  // checks to see the true value before it is narrowed.
  const int64_t poc = msb + lsb;
  if (poc > INT32_MAX) return VVC_FAIL(-1);
  if (poc < 0) return VVC_FAIL(-19);
  slice.poc = static_cast<int32_t>(poc);

  // 6-9. Subpicture, slice address, CTUs.
  slice.sh_subpic_id = sps->sps_subpic_info_present_flag
                           ? r.code(static_cast<uint32_t>(sps->subPicIdLen))
                           : 0;
  int status = parseSliceAddress(slice, *sps, *pps);
  if (status != 0) return status;
  // Later steps read ctuAddresses[0], so an empty list must stop here.
  if (slice.ctuAddresses.empty()) return VVC_FAIL(-1);

  // 10, 11. Slice type.
  uint32_t sliceType = 2;
  if (ph.ph_inter_slice_allowed_flag) {
    sliceType = r.uvlc();
    if (sliceType > 2) return VVC_FAIL(-1);  // B, P or I only
  }
  slice.sliceType = static_cast<uint8_t>(sliceType);
  // An IRAP slice must be intra, except in a layer that depends on others when the previous
  // picture has the same POC, since it can then be predicted from another layer.
  if (slice.isIrap() && sliceType != 2) {
    bool exempt = false;
    if (slice.vps != nullptr && sps->sps_video_parameter_set_id != 0) {
      // The mask keeps the index within 0..63, the range of a 6-bit layer id.
      const int layerIdx = slice.vps->generalLayerIdx[slice.nuhLayerId & 63];
      exempt = !slice.vps->vps_independent_layer_flag[layerIdx] && slice.poc == prevPicPoc;
    }
    if (!exempt) return VVC_FAIL(-1);
  }
  if (sliceType == 2 && !ph.ph_intra_slice_allowed_flag) return VVC_FAIL(-1);
  if (slice.nalUnitType >= NAL_IDR_W_RADL && slice.nalUnitType <= NAL_GDR)
    slice.noOutputOfPriorPics = r.flag();

  // 12. Values of the picture header.
  copyPictureHeaderToSlice(slice, ph, *pps, *sps);

  // 13. ALF.
  if (sps->sps_alf_enabled_flag && !pps->pps_alf_info_in_ph_flag) {
    slice.alfEnabled = r.flag();
    // Clears what the picture header copy left behind, so a slice with ALF off keeps no inherited
    // luma ids or chroma flags.
    slice.alfApsIdLuma.clear();
    std::fill(slice.alfApsIdLumaBytes, slice.alfApsIdLumaBytes + 8, 0);
    slice.alfCbEnabled = slice.alfCrEnabled = 0;
    slice.ccAlfCbEnabled = slice.ccAlfCrEnabled = 0;
    slice.ccAlfCbApsId = slice.ccAlfCrApsId = 255;
    slice.numAlfApsIdsLuma = 0;
    if (slice.alfEnabled) {
      // Three bits give at most 7 ids, which fits the 8 entries of alfApsIdLumaBytes.
      slice.numAlfApsIdsLuma = static_cast<uint8_t>(r.code(3));
      for (int i = 0; i < slice.numAlfApsIdsLuma; ++i) {
        const uint32_t id = r.code(3);
        // The set must exist and actually carry luma filters; the chroma id below gets the
        // matching test for chroma filters.
        const VvcAps* aps = store.apsMap.lookup(static_cast<int32_t>(id) * 8 + APS_ALF);
        if (aps == nullptr || !aps->alf.alf_luma_filter_signal_flag)
          return logFailure("parseSliceHeader", __LINE__, -1);
        slice.alfApsIdLuma.push_back(static_cast<int32_t>(id));
        slice.alfApsIdLumaBytes[i] = static_cast<uint8_t>(id);
      }
      slice.alfCbEnabled = r.flag();
      slice.alfCrEnabled = r.flag();
      if (slice.alfCbEnabled || slice.alfCrEnabled) {
        slice.alfApsIdChroma = static_cast<uint8_t>(r.code(3));
        const VvcAps* aps = store.apsMap.lookup(slice.alfApsIdChroma * 8 + APS_ALF);
        if (aps == nullptr || !aps->alf.alf_chroma_filter_signal_flag)
          return logFailure("parseSliceHeader", __LINE__, -1);
      }
      if (sps->sps_ccalf_enabled_flag) {
        slice.ccAlfCbEnabled = r.flag();
        // Without the flag the id stays at 255, as set above.
        if (slice.ccAlfCbEnabled) slice.ccAlfCbApsId = static_cast<uint8_t>(r.code(3));
        slice.ccAlfCrEnabled = r.flag();
        if (slice.ccAlfCrEnabled) slice.ccAlfCrApsId = static_cast<uint8_t>(r.code(3));
      }
    }
  }

  // 14. LMCS and scaling lists.
  if (slice.picHeaderInSliceHeader) {
    // With the picture header inside the slice header there are no separate slice flags, so the
    // picture values apply directly. Otherwise a slice may switch off a tool that the picture
    // enables, but not the reverse.
    slice.lmcsUsed = ph.ph_lmcs_enabled_flag;
    slice.explicitScalingListUsed = ph.ph_explicit_scaling_list_enabled_flag;
  } else {
    slice.lmcsUsed = ph.ph_lmcs_enabled_flag ? r.flag() : 0;
    slice.explicitScalingListUsed = ph.ph_explicit_scaling_list_enabled_flag ? r.flag() : 0;
  }

  // 15. Reference picture lists.
  if (pps->pps_rpl_info_in_ph_flag) {
    for (int i = 0; i < 2; ++i) {
      slice.refPicListStruct[i] = ph.rpl[i];
      slice.rplSpsIndex[i] = ph.rplsIdx[i];
    }
  } else if (!slice.isIdr() || sps->sps_idr_rpl_present_flag) {
    status = parseRefPicLists(*sps, *pps, slice.refPicListStruct, slice.rplSpsIndex);
    if (status != 0) return VVC_FAIL(status);
  } else {
    // An IDR slice without list syntax has no references, so anything the slice held before is
    // removed.
    slice.refPicListStruct[0].clear();
    slice.refPicListStruct[1].clear();
    slice.numRefIdxActive[0] = slice.numRefIdxActive[1] = 0;
  }

  // 16. Active reference counts.
  const bool isB = sliceType == 0, isP = sliceType == 1;
  const int entries[2] = {slice.refPicListStruct[0].numRefEntries(),
                          slice.refPicListStruct[1].numRefEntries()};
  slice.numRefIdxActive[0] = slice.numRefIdxActive[1] = 0;
  if (!slice.isIntra()) {
    // The flag is coded when a list in use has more than one entry, since otherwise there is no
    // count to choose. A P slice looks at list 0 alone and keeps 0 for list 1.
    if (entries[0] > 1 || (isB && entries[1] > 1)) {
      const bool overrideFlag = r.flag();
      for (int i = 0; i < (isB ? 2 : 1); ++i) {
        if (overrideFlag) {
          uint32_t minus1 = 0;
          // With one entry or none the count is not coded and becomes 1; an empty list is then
          // rejected by the check after this block.
          if (entries[i] > 1) minus1 = r.uvlc();
          if (minus1 > 14) return VVC_FAIL(-1);  // at most 15 active references
          slice.numRefIdxActive[i] = static_cast<uint8_t>(minus1 + 1);
        } else {
          // The PPS default is limited to what the list holds: 2 entries with a default of 4 give
          // 2, and an empty list gives 0, which fails below.
          slice.numRefIdxActive[i] =
              static_cast<uint8_t>(std::min(entries[i], pps->numRefIdxDefaultActive[i]));
        }
      }
    } else {
      // No list in use has more than one entry here, so the count is 1 without reading anything.
      slice.numRefIdxActive[0] = 1;
      slice.numRefIdxActive[1] = isB ? 1 : 0;
    }
    if (slice.numRefIdxActive[0] == 0 || (isB && slice.numRefIdxActive[1] == 0)) return VVC_FAIL(-1);
    // Every active reference must have a list entry.
    if (slice.numRefIdxActive[0] > entries[0] || slice.numRefIdxActive[1] > entries[1])
      return VVC_FAIL(-1);
  }

  // 17, 18. CABAC initialisation and collocated picture.
  slice.cabacInitFlag = (!slice.isIntra() && pps->pps_cabac_init_present_flag) ? r.flag() : 0;
  slice.collocatedFromL0 = 1;
  slice.collocatedRefIdx = 0;
  if (ph.ph_temporal_mvp_enabled_flag) {
    // A P slice has no list 1, so the choice is not coded for it.
    if (isP)
      slice.collocatedFromL0 = 1;
    else if (slice.isIntra() || pps->pps_rpl_info_in_ph_flag)
      slice.collocatedFromL0 = ph.ph_collocated_from_l0_flag;
    else
      slice.collocatedFromL0 = r.flag();
    if (pps->pps_rpl_info_in_ph_flag) {
      slice.collocatedRefIdx = static_cast<uint8_t>(std::min<uint32_t>(ph.ph_collocated_ref_idx, 255));
    } else if (!slice.isIntra() && slice.numRefIdxActive[slice.collocatedFromL0 ? 0 : 1] > 1) {
      const uint32_t idx = r.uvlc();
      if (idx >= slice.numRefIdxActive[slice.collocatedFromL0 ? 0 : 1]) return VVC_FAIL(-1);
      slice.collocatedRefIdx = static_cast<uint8_t>(idx);
    }
  }

  // 19. Weighted prediction.
  const bool weighted = (isP && pps->pps_weighted_pred_flag) || (isB && pps->pps_weighted_bipred_flag);
  if (weighted) {
    if (pps->pps_wp_info_in_ph_flag) {
      // The picture header's table is shared by slices with different active counts, so it must
      // cover at least this slice's.
      if (ph.num_l0_weights < slice.numRefIdxActive[0] || ph.num_l1_weights < slice.numRefIdxActive[1])
        return VVC_FAIL(-1);
      // Copies both lists as one contiguous run of 2 * kMaxWeightEntries entries.
      std::copy(&ph.weights[0][0], &ph.weights[0][0] + 2 * kMaxWeightEntries, &slice.weightTable[0][0]);
    } else {
      status = parsePredWeightTable(slice, *sps, *pps);
      if (status != 0) return VVC_FAIL(status);
    }
    // Both sources give coded values, so the derived weight, offset, shift and rounding are
    // computed here for either one.
    deriveWeightTable(slice, *sps);
  } else {
    for (int l = 0; l < 2; ++l)
      for (int i = 0; i < slice.numRefIdxActive[l] && i < kMaxWeightEntries; ++i)
        for (WeightComponent& c : slice.weightTable[l][i].comp) c.presentFlag = 0;
  }

  // 20-22. Quantisation.
  const int32_t qpDelta = pps->pps_qp_delta_info_in_ph_flag ? ph.ph_qp_delta : r.svlc();
  // Added in 64 bits so an extreme delta cannot overflow. With an initial QP of 26 and a delta of
  // 40 the sum is 66, above 63, and fails; with qpBdOffset 12 the lowest QP is -12.
  const int64_t sliceQp = static_cast<int64_t>(pps->initQp) + qpDelta;
  if (sliceQp < -sps->qpBdOffset || sliceQp > 63) return VVC_FAIL(-1);
  slice.sliceQpY = static_cast<int8_t>(sliceQp);
  slice.sliceQpYWide = static_cast<int32_t>(sliceQp);
  slice.cbQpOffset = slice.crQpOffset = slice.jointCbCrQpOffset = 0;
  if (pps->pps_slice_chroma_qp_offsets_present_flag) {
    // Each offset is checked at full width before it is narrowed to int8_t, where a large value
    // could wrap into range.
    const int32_t cb = r.svlc();
    if (!qpOffsetOk(cb, pps->pps_cb_qp_offset)) return VVC_FAIL(-1);
    const int32_t cr = r.svlc();
    if (!qpOffsetOk(cr, pps->pps_cr_qp_offset)) return VVC_FAIL(-1);
    slice.cbQpOffset = static_cast<int8_t>(cb);
    slice.crQpOffset = static_cast<int8_t>(cr);
    if (sps->sps_joint_cbcr_enabled_flag) {
      const int32_t joint = r.svlc();
      if (!qpOffsetOk(joint, pps->pps_joint_cbcr_qp_offset_value)) return VVC_FAIL(-1);
      slice.jointCbCrQpOffset = static_cast<int8_t>(joint);
    }
  }
  slice.cuChromaQpOffsetEnabled = pps->pps_cu_chroma_qp_offset_list_enabled_flag ? r.flag() : 0;

  // 23. SAO.
  if (sps->sps_sao_enabled_flag && !pps->pps_sao_info_in_ph_flag) {
    // Replaces the values copied from the picture header; those stand if the PPS places SAO
    // information there.
    slice.saoLumaUsed = r.flag();
    slice.saoChromaUsed = r.flag();
  }

  // 24. Deblocking.
  slice.deblockingParamsPresent = 0;
  // Without control syntax in the PPS the filter is on with zero offsets, whatever was copied from
  // the picture header.
  if (!pps->pps_deblocking_filter_control_present_flag) {
    slice.deblockingDisabled = 0;
    std::fill(slice.deblockingOffsets, slice.deblockingOffsets + 6, 0);
  } else if (pps->pps_deblocking_filter_override_enabled_flag && !pps->pps_dbf_info_in_ph_flag) {
    // If this flag is 0 the values copied from the picture header stay in force.
    slice.deblockingParamsPresent = r.flag();
    if (slice.deblockingParamsPresent) {
      // When the PPS disables the filter, an override can just mean turning it on, so no flag is
      // coded and the value is 0.
      slice.deblockingDisabled = pps->pps_deblocking_filter_disabled_flag ? 0 : r.flag();
      if (!slice.deblockingDisabled) {
        int32_t v[6];
        v[0] = r.svlc();
        v[1] = r.svlc();
        if (pps->pps_chroma_tool_offsets_present_flag) {
          for (int k = 2; k < 6; ++k) v[k] = r.svlc();
        } else {
          // Without chroma offsets, Cb and Cr follow the luma pair just read, not the one
          // inherited from the picture header.
          v[2] = v[4] = v[0];
          v[3] = v[5] = v[1];
        }
        for (int k = 0; k < 6; ++k) {
          if (v[k] < -12 || v[k] > 12) return VVC_FAIL(-1);
          slice.deblockingOffsets[k] = v[k];
        }
      }
    }
  }

  // 25. Quantisation tools.
  slice.depQuantUsed = sps->sps_dep_quant_enabled_flag ? r.flag() : 0;
  // Sign data hiding and dependent quantisation exclude each other, so the flag is not coded once
  // dependent quantisation is on.
  slice.signDataHidingUsed =
      (sps->sps_sign_data_hiding_enabled_flag && !slice.depQuantUsed) ? r.flag() : 0;
  // Coded last because it depends on both flags above being 0.
  slice.tsResidualCodingDisabled =
      (sps->sps_transform_skip_enabled_flag && !slice.depQuantUsed && !slice.signDataHidingUsed)
          ? r.flag()
          : 0;

  // 26. Sample ranges, set by the picture's first slice.
  if (slice.ctuAddresses[0] == 0) setClipRanges(slice, *sps);

  // 27. Extension.
  if (pps->pps_slice_header_extension_present_flag) {
    // The extension bytes are read and dropped so that the entry points start at the right
    // position; the limit also bounds the loop.
    const uint32_t length = r.uvlc();
    if (length > 256) return VVC_FAIL(-1);  // the standard allows 0..256
    for (uint32_t i = 0; i < length; ++i) r.code(8);
  }

  // 28. Entry points.
  countEntryPoints(slice, *sps, *pps);
  // The number of entry points is not coded: countEntryPoints derives it from the CTU list, so
  // that list must be complete by now.
  slice.entryPointOffsets.clear();
  if (slice.numEntryPoints > 0) {
    slice.sh_entry_offset_len_minus1 = r.uvlc();
    // The length is stored minus one, so 31 means 32-bit offsets, the widest that are read.
    if (slice.sh_entry_offset_len_minus1 > 31) return VVC_FAIL(-1);
    slice.entryPointOffsets.reserve(slice.numEntryPoints);
    for (int32_t i = 0; i < slice.numEntryPoints; ++i) {
      // Widened before adding one, so a 32-bit field of all ones becomes 2^32 and is rejected
      // instead of wrapping to 0.
      const uint64_t offset = static_cast<uint64_t>(r.code(slice.sh_entry_offset_len_minus1 + 1)) + 1;
      if (offset > INT32_MAX) return VVC_FAIL(-1);
      slice.entryPointOffsets.push_back(static_cast<int32_t>(offset));
    }
  }

  // 29. byte_alignment().
  if (nal.payload.readByteAlignment() < 0) return VVC_FAIL(-1);
  slice.sliceDataByteOffset = nal.payload.bytePosition();

  // 30. Substream sizes in RBSP bytes; every substream starts inside the unit.
  const std::vector<uint32_t>& epb = nal.payload.removedEpbPositions;
  // Offsets in the stream count emulation prevention bytes, which the RBSP no longer has, so the
  // start is first converted to a raw position. From RBSP offset 20 with bytes removed at 8, 21
  // and 40, it moves to 21, then 22, and stops at 40. The early break needs the positions in
  // ascending order.
  uint64_t raw = slice.sliceDataByteOffset;
  for (uint32_t p : epb) {
    if (p <= raw)
      ++raw;
    else
      break;
  }
  const uint64_t rawSize = nal.payload.data.size() + epb.size();
  slice.substreamSizes.clear();
  uint64_t start = raw;
  for (int32_t offset : slice.entryPointOffsets) {
    const uint64_t end = start + static_cast<uint64_t>(offset);
    // An end at or past the unit's raw size would leave no byte for the substream that follows.
    if (end >= rawSize) return VVC_FAIL(-1);
    int32_t removed = 0;
    for (uint32_t p : epb)
      if (p >= start && p < end) ++removed;
    // The coded size minus the emulation bytes inside it: 30 raw bytes from position 22 cover 40,
    // so 29 remain. The last substream has no entry, as it runs to the end of the data.
    slice.substreamSizes.push_back(offset - removed);
    start = end;
  }
  return 0;
}

}  // namespace vvc
