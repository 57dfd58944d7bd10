// picture_header_structure().
#include <algorithm>

#include "header_parser.h"
#include "log.h"

namespace vvc {

namespace {

// Limit for the deblocking offsets; checking it first also keeps the later narrowing to int8_t
// lossless.
bool offsetInRange(int32_t v) { return v >= -12 && v <= 12; }

}  // namespace

// A record that never became valid (the parser's first, or one whose header
// failed) was handed to no slice: it is reset and used again. A valid one
// may be held by the slices parsed with it, whose pictures' jobs still read
// it on other threads, so a new record takes its place.
VvcPicHeader& VvcHeaderParser::nextPicHeader() {
  // A use count of 1 means the parser is the sole owner, so overwriting the record in place
  // changes nothing for another holder.
  if (picHeader && !picHeader->valid && picHeader.use_count() == 1)
    picHeader->resetPicHeader();
  else
    picHeader = std::make_shared<VvcPicHeader>();
  return *picHeader;
}

// Parses into a record taken from nextPicHeader and marks it valid only after full success. After
// a failure the partly filled record stays in picHeader with valid still false.
int VvcHeaderParser::xDecodePicHeader(VvcNalUnit& nal) {
  nextPicHeader();
  reader.setBitstream(&nal.payload);
  const int status = parsePictureHeader(*picHeader);
  if (status != 0) return VVC_FAIL(status);
  picHeader->valid = true;
  return 0;
}

// Reads the fields strictly in bitstream order. The PPS and SPS decide which are present, so one
// read too many or too few shifts everything after it. Many fields are written only when present,
// so ph must arrive in its reset state for the others to hold their defaults.
int VvcHeaderParser::parsePictureHeader(VvcPicHeader& ph) {
  SyntaxReader& r = reader;
  ph.ph_gdr_or_irap_pic_flag = r.flag();
  ph.ph_non_ref_pic_flag = r.flag();
  ph.ph_gdr_pic_flag = ph.ph_gdr_or_irap_pic_flag ? r.flag() : false;
  ph.ph_inter_slice_allowed_flag = r.flag();
  // With inter slices ruled out the flag is not coded, and intra slices are taken as allowed.
  ph.ph_intra_slice_allowed_flag = ph.ph_inter_slice_allowed_flag ? r.flag() : true;
  // Only the low 8 bits are kept: a coded 259 looks up PPS 3.
  ph.ph_pic_parameter_set_id = static_cast<int>(r.uvlc() & 0xFF);
  // Both parameter sets are needed before reading on: the PPS names the SPS, and the SPS gives the
  // bit length of the next field.
  const VvcPps* pps = store.ppsMap.lookup(ph.ph_pic_parameter_set_id);
  if (pps == nullptr) return VVC_FAIL(-1);
  const VvcSps* sps = store.spsMap.lookup(pps->pps_seq_parameter_set_id);
  if (sps == nullptr) return VVC_FAIL(-1);
  ph.spsId = pps->pps_seq_parameter_set_id;

  ph.ph_pic_order_cnt_lsb = r.code(static_cast<uint32_t>(sps->log2MaxPicOrderCntLsb));
  ph.ph_recovery_poc_cnt = -1;
  // Clamped so that the cast to int cannot turn negative, as -1 stands for no recovery count.
  if (ph.ph_gdr_pic_flag) ph.ph_recovery_poc_cnt = static_cast<int>(std::min<uint32_t>(r.uvlc(), INT32_MAX));
  // The values are dropped, but the bits must be consumed to stay aligned with the fields that
  // follow.
  for (int i = 0; i < sps->numExtraPhBits; ++i) r.flag();  // ph_extra_bit
  if (sps->sps_poc_msb_cycle_flag) {
    ph.ph_poc_msb_cycle_present_flag = r.flag();
    if (ph.ph_poc_msb_cycle_present_flag)
      ph.ph_poc_msb_cycle_val = r.code(static_cast<uint32_t>(sps->pocMsbCycleLen));
  }

  if (sps->sps_alf_enabled_flag && pps->pps_alf_info_in_ph_flag) {
    ph.ph_alf_enabled_flag = r.flag();
    if (ph.ph_alf_enabled_flag) {
      // A 3-bit count allows up to 7 luma APS IDs; 0 leaves the list empty.
      const uint32_t numLuma = r.code(3);
      ph.alfApsIdsLuma.resize(numLuma);
      for (int& id : ph.alfApsIdsLuma) id = static_cast<int>(r.code(3));
      ph.ph_alf_cb_enabled_flag = r.flag();
      ph.ph_alf_cr_enabled_flag = r.flag();
      // Cb and Cr share one APS ID, coded as soon as either uses it.
      if (ph.ph_alf_cb_enabled_flag || ph.ph_alf_cr_enabled_flag)
        ph.ph_alf_aps_id_chroma = static_cast<int>(r.code(3));
      if (sps->sps_ccalf_enabled_flag) {
        ph.ph_alf_cc_cb_enabled_flag = r.flag();
        if (ph.ph_alf_cc_cb_enabled_flag) ph.ph_alf_cc_cb_aps_id = static_cast<int>(r.code(3));
        ph.ph_alf_cc_cr_enabled_flag = r.flag();
        if (ph.ph_alf_cc_cr_enabled_flag) ph.ph_alf_cc_cr_aps_id = static_cast<int>(r.code(3));
      }
    }
  } else if (sps->sps_alf_enabled_flag) {
    // ALF is controlled by the slice headers, which override these.
    ph.ph_alf_enabled_flag = ph.ph_alf_cb_enabled_flag = ph.ph_alf_cr_enabled_flag = true;
  } else {
    ph.ph_alf_enabled_flag = ph.ph_alf_cb_enabled_flag = ph.ph_alf_cr_enabled_flag = false;
  }
  if (sps->sps_lmcs_enabled_flag) {
    ph.ph_lmcs_enabled_flag = r.flag();
    if (ph.ph_lmcs_enabled_flag) {
      ph.ph_lmcs_aps_id = static_cast<int>(r.code(2));
      ph.ph_chroma_residual_scale_flag = r.flag();
    }
  }
  if (sps->sps_explicit_scaling_list_enabled_flag) {
    ph.ph_explicit_scaling_list_enabled_flag = r.flag();
    if (ph.ph_explicit_scaling_list_enabled_flag)
      ph.ph_scaling_list_aps_id = static_cast<int>(r.code(3));
  }
  ph.ph_virtual_boundaries_present_flag = false;
  ph.ph_pic_output_flag = true;
  // The picture is taken as output unless this flag says otherwise, and the flag is not coded for
  // non-reference pictures.
  if (pps->pps_output_flag_present_flag && !ph.ph_non_ref_pic_flag) ph.ph_pic_output_flag = r.flag();
  // Must come before the inter fields below, which depend on the number of entries in each list.
  if (pps->pps_rpl_info_in_ph_flag) parseRefPicLists(*sps, *pps, ph.rpl, ph.rplsIdx);

  if (sps->sps_partition_constraints_override_enabled_flag)
    ph.ph_partition_constraints_override_flag = r.flag();
  const int minCb = sps->minCbLog2SizeY;
  const int ctb = sps->ctbLog2SizeY;
  // Capping at 255 keeps the sums with minCb far from int overflow, while oversized values still
  // fail the limit checks.
  auto readSmall = [&r]() { return static_cast<int>(std::min<uint32_t>(r.uvlc(), 255)); };
  if (ph.ph_partition_constraints_override_flag) {
    // With an override the values start at 0 and are filled per allowed slice type, so those of a
    // type that is not allowed stay 0. Without one the SPS values apply unchanged.
    for (int k = 0; k < 3; ++k) ph.minQtSize[k] = ph.maxMttDepth[k] = ph.maxBtSize[k] = ph.maxTtSize[k] = 0;
  } else {
    for (int k = 0; k < 3; ++k) {
      ph.minQtSize[k] = sps->minQtSize[k];
      ph.maxMttDepth[k] = sps->maxMttDepth[k];
      ph.maxBtSize[k] = sps->maxBtSize[k];
      ph.maxTtSize[k] = sps->maxTtSize[k];
    }
  }
  if (ph.ph_intra_slice_allowed_flag) {
    if (ph.ph_partition_constraints_override_flag) {
      ph.ph_log2_diff_min_qt_min_cb_intra_slice_luma = readSmall();
      const int minQtY = minCb + ph.ph_log2_diff_min_qt_min_cb_intra_slice_luma;
      // 6 is the log2 of 64, the largest minimum QT size accepted here.
      if (minQtY > 6) return VVC_FAIL(-1);
      ph.ph_max_mtt_hierarchy_depth_intra_slice_luma = readSmall();
      if (ph.ph_max_mtt_hierarchy_depth_intra_slice_luma != 0) {
        ph.ph_log2_diff_max_bt_min_qt_intra_slice_luma = readSmall();
        ph.ph_log2_diff_max_tt_min_qt_intra_slice_luma = readSmall();
        // These two bounds come before the shift below and limit its exponent to the log2 CTB
        // size.
        if (ph.ph_log2_diff_max_bt_min_qt_intra_slice_luma > ctb - minQtY) return VVC_FAIL(-1);
        if (ph.ph_log2_diff_max_tt_min_qt_intra_slice_luma > ctb - minQtY) return VVC_FAIL(-1);
        if ((1 << (minQtY + ph.ph_log2_diff_max_tt_min_qt_intra_slice_luma)) > 64) return VVC_FAIL(-1);
      }
      // Turns the log2 values into sizes in samples. With minCb 2 and a QT difference of 2,
      // minQtSize is 16, and a BT difference of 2 gives maxBtSize 64. At depth 0 the BT and TT
      // differences are not coded, and both maxima equal minQtSize.
      ph.minQtSize[0] = 1 << minQtY;
      ph.maxMttDepth[0] = ph.ph_max_mtt_hierarchy_depth_intra_slice_luma;
      ph.maxBtSize[0] = ph.maxMttDepth[0] ? ph.minQtSize[0] << ph.ph_log2_diff_max_bt_min_qt_intra_slice_luma : ph.minQtSize[0];
      ph.maxTtSize[0] = ph.maxMttDepth[0] ? ph.minQtSize[0] << ph.ph_log2_diff_max_tt_min_qt_intra_slice_luma : ph.minQtSize[0];
      // Chroma has its own limits only with a dual tree; otherwise index 2 stays 0 under an
      // override.
      if (sps->sps_qtbtt_dual_tree_intra_flag) {
        ph.ph_log2_diff_min_qt_min_cb_intra_slice_chroma = readSmall();
        const int minQtC = minCb + ph.ph_log2_diff_min_qt_min_cb_intra_slice_chroma;
        if (minQtC > 6) return VVC_FAIL(-1);
        ph.ph_max_mtt_hierarchy_depth_intra_slice_chroma = readSmall();
        if (ph.ph_max_mtt_hierarchy_depth_intra_slice_chroma != 0) {
          ph.ph_log2_diff_max_bt_min_qt_intra_slice_chroma = readSmall();
          ph.ph_log2_diff_max_tt_min_qt_intra_slice_chroma = readSmall();
          // Chroma BT and TT are capped at 64 whatever the CTB size: log2 minimum 4 plus a
          // difference of 3 makes 7 and fails.
          if (minQtC + ph.ph_log2_diff_max_bt_min_qt_intra_slice_chroma > 6) return VVC_FAIL(-1);
          if (minQtC + ph.ph_log2_diff_max_tt_min_qt_intra_slice_chroma > 6) return VVC_FAIL(-1);
        }
        ph.minQtSize[2] = 1 << minQtC;
        ph.maxMttDepth[2] = ph.ph_max_mtt_hierarchy_depth_intra_slice_chroma;
        ph.maxBtSize[2] = ph.maxMttDepth[2] ? ph.minQtSize[2] << ph.ph_log2_diff_max_bt_min_qt_intra_slice_chroma : ph.minQtSize[2];
        ph.maxTtSize[2] = ph.maxMttDepth[2] ? ph.minQtSize[2] << ph.ph_log2_diff_max_tt_min_qt_intra_slice_chroma : ph.minQtSize[2];
      }
    }
    // Presence depends on the PPS alone, so these are read with or without a partition override.
    if (pps->pps_cu_qp_delta_enabled_flag) ph.ph_cu_qp_delta_subdiv_intra_slice = r.uvlc();
    if (pps->pps_cu_chroma_qp_offset_list_enabled_flag)
      ph.ph_cu_chroma_qp_offset_subdiv_intra_slice = r.uvlc();
  }
  if (ph.ph_inter_slice_allowed_flag) {
    if (ph.ph_partition_constraints_override_flag) {
      ph.ph_log2_diff_min_qt_min_cb_inter_slice = readSmall();
      const int minQt = minCb + ph.ph_log2_diff_min_qt_min_cb_inter_slice;
      // The CTB check keeps ctb - minQt from going negative in the comparisons below.
      if (minQt > 6 || minQt > ctb) return VVC_FAIL(-1);
      ph.ph_max_mtt_hierarchy_depth_inter_slice = readSmall();
      if (ph.ph_max_mtt_hierarchy_depth_inter_slice != 0) {
        ph.ph_log2_diff_max_bt_min_qt_inter_slice = readSmall();
        ph.ph_log2_diff_max_tt_min_qt_inter_slice = readSmall();
        if (ph.ph_log2_diff_max_bt_min_qt_inter_slice > ctb - minQt) return VVC_FAIL(-1);
        if (ph.ph_log2_diff_max_tt_min_qt_inter_slice > ctb - minQt) return VVC_FAIL(-1);
        if ((1 << (minQt + ph.ph_log2_diff_max_tt_min_qt_inter_slice)) > 64) return VVC_FAIL(-1);
      }
      ph.minQtSize[1] = 1 << minQt;
      ph.maxMttDepth[1] = ph.ph_max_mtt_hierarchy_depth_inter_slice;
      ph.maxBtSize[1] = ph.maxMttDepth[1] ? ph.minQtSize[1] << ph.ph_log2_diff_max_bt_min_qt_inter_slice : ph.minQtSize[1];
      ph.maxTtSize[1] = ph.maxMttDepth[1] ? ph.minQtSize[1] << ph.ph_log2_diff_max_tt_min_qt_inter_slice : ph.minQtSize[1];
    }
    if (pps->pps_cu_qp_delta_enabled_flag) ph.ph_cu_qp_delta_subdiv_inter_slice = r.uvlc();
    if (pps->pps_cu_chroma_qp_offset_list_enabled_flag)
      ph.ph_cu_chroma_qp_offset_subdiv_inter_slice = r.uvlc();
    if (sps->sps_temporal_mvp_enabled_flag) {
      ph.ph_temporal_mvp_enabled_flag = r.flag();
      if (ph.ph_temporal_mvp_enabled_flag && pps->pps_rpl_info_in_ph_flag) {
        // With an empty list 1 there is no choice to code, and list 0 is taken.
        ph.ph_collocated_from_l0_flag = ph.rpl[1].numRefEntries() > 0 ? r.flag() : true;
        const int entries = ph.rpl[ph.ph_collocated_from_l0_flag ? 0 : 1].numRefEntries();
        // The index is coded only if the chosen list has more than one entry; otherwise it is 0.
        ph.ph_collocated_ref_idx = entries > 1 ? r.uvlc() : 0;
      }
    }
    if (sps->sps_affine_enabled_flag)
      ph.maxNumSubblockMergeCand = sps->maxNumSubblockMergeCand;
    else
      ph.maxNumSubblockMergeCand = sps->sps_sbtmvp_enabled_flag && ph.ph_temporal_mvp_enabled_flag;
    if (sps->sps_mmvd_fullpel_only_enabled_flag) ph.ph_mmvd_fullpel_only_flag = r.flag();
    // If the lists are not in this header, it is not yet known whether list 1 is used, so the
    // fields are read. A known empty list 1 skips them and sets all three flags to true.
    const bool presence = !pps->pps_rpl_info_in_ph_flag || ph.rpl[1].numRefEntries() > 0;
    if (presence) {
      ph.ph_mvd_l1_zero_flag = r.flag();
      // Without a flag in the header, the disabled state is the inverse of the SPS enabled flag.
      // DMVR and PROF below follow the same pattern.
      ph.ph_bdof_disabled_flag =
          sps->sps_bdof_control_present_in_ph_flag ? r.flag() : !sps->sps_bdof_enabled_flag;
      ph.ph_dmvr_disabled_flag =
          sps->sps_dmvr_control_present_in_ph_flag ? r.flag() : !sps->sps_dmvr_enabled_flag;
    } else {
      ph.ph_mvd_l1_zero_flag = ph.ph_bdof_disabled_flag = ph.ph_dmvr_disabled_flag = true;
    }
    ph.ph_prof_disabled_flag =
        sps->sps_prof_control_present_in_ph_flag ? r.flag() : !sps->sps_affine_prof_enabled_flag;
    if ((pps->pps_weighted_pred_flag || pps->pps_weighted_bipred_flag) && pps->pps_wp_info_in_ph_flag) {
      const int status = parsePredWeightTable(ph, *sps, *pps);
      if (status != 0) return VVC_FAIL(status);
    }
  }
  if (pps->pps_qp_delta_info_in_ph_flag) ph.ph_qp_delta = r.svlc();
  if (sps->sps_joint_cbcr_enabled_flag) ph.ph_joint_cbcr_sign_flag = r.flag();
  if (sps->sps_sao_enabled_flag) {
    if (pps->pps_sao_info_in_ph_flag) {
      ph.ph_sao_luma_enabled_flag = r.flag();
      ph.ph_sao_chroma_enabled_flag = r.flag();
    } else {
      // When the PPS does not place SAO information here, both flags are set so that this header
      // does not rule SAO out.
      ph.ph_sao_luma_enabled_flag = ph.ph_sao_chroma_enabled_flag = true;
    }
  }

  ph.ph_deblocking_params_present_flag = false;
  ph.ph_deblocking_filter_disabled_flag = false;
  std::fill(ph.deblockingOffsets, ph.deblockingOffsets + 6, 0);
  if (pps->pps_deblocking_filter_control_present_flag) {
    // Copies the PPS settings into the header, so users of ph find effective values even when
    // nothing is coded here.
    auto takePps = [&ph, pps]() {
      ph.ph_deblocking_filter_disabled_flag = pps->pps_deblocking_filter_disabled_flag;
      const int v[6] = {pps->pps_luma_beta_offset_div2, pps->pps_luma_tc_offset_div2,
                        pps->pps_cb_beta_offset_div2,   pps->pps_cb_tc_offset_div2,
                        pps->pps_cr_beta_offset_div2,   pps->pps_cr_tc_offset_div2};
      for (int k = 0; k < 6; ++k) ph.deblockingOffsets[k] = static_cast<int8_t>(v[k]);
    };
    // The header may carry its own deblocking settings only if the PPS both allows overrides and
    // places them in the picture header.
    if (!(pps->pps_deblocking_filter_override_enabled_flag && pps->pps_dbf_info_in_ph_flag)) {
      takePps();
    } else {
      ph.ph_deblocking_params_present_flag = r.flag();
      if (!ph.ph_deblocking_params_present_flag) {
        takePps();
      } else {
        // If the PPS turns the filter off, sending parameters here turns it back on, and no flag
        // is read.
        ph.ph_deblocking_filter_disabled_flag =
            pps->pps_deblocking_filter_disabled_flag ? false : r.flag();
        if (!ph.ph_deblocking_filter_disabled_flag) {
          int32_t v[6];
          v[0] = r.svlc();
          v[1] = r.svlc();
          if (!offsetInRange(v[0]) || !offsetInRange(v[1])) return VVC_FAIL(-1);
          if (pps->pps_chroma_tool_offsets_present_flag) {
            for (int k = 2; k < 6; ++k) {
              v[k] = r.svlc();
              if (!offsetInRange(v[k])) return VVC_FAIL(-1);
            }
          } else {
            // Without separate chroma offsets, Cb and Cr take the luma pair: beta -2 and tc 3 give
            // {-2, 3, -2, 3, -2, 3}.
            v[2] = v[4] = v[0];
            v[3] = v[5] = v[1];
          }
          // Stored only after all six values have passed, so a rejected header keeps zero offsets.
          for (int k = 0; k < 6; ++k) ph.deblockingOffsets[k] = static_cast<int8_t>(v[k]);
        }
      }
    }
  }
  if (pps->pps_picture_header_extension_present_flag) {
    ph.ph_extension_length = r.uvlc();
    if (ph.ph_extension_length > 256) return VVC_FAIL(-1);  // the standard allows 0..256
    // The extension content is skipped byte by byte, which leaves the reader just past the picture
    // header.
    for (uint32_t i = 0; i < ph.ph_extension_length; ++i) r.code(8);
  }
  return 0;
}

}  // namespace vvc
