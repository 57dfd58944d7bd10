// The compact SPS and PPS records handed back by the extradata path: syntax
// elements in their coded form, counts limited to the records' room.
#include <algorithm>

#include "header_parser.h"
#include "log.h"

namespace vvc {

namespace {

// Makes each narrowing explicit. The value is not checked: one that does not fit loses its high
// bits, so 256 as uint8_t becomes 0.
template <typename T, typename V>
T narrow(V v) {
  return static_cast<T>(v);
}

// Copies one reference picture list field by field. The stored count is the limited one, so it
// always matches the number of entries written; entries after it in dst keep their old content.
void copyRpl(const RefPicListStruct& src, vvc_rpl_info& dst) {
  const int n = std::min(src.numRefEntries(), RefPicListStruct::kMaxEntries);
  dst.num_ref_entries = narrow<uint8_t>(n);
  dst.ltrp_in_header_flag = src.ltrpInHeaderFlag;
  for (int i = 0; i < n; ++i) {
    dst.inter_layer_ref_pic_flag[i] = src.inter_layer_ref_pic_flag[i];
    dst.st_ref_pic_flag[i] = src.st_ref_pic_flag[i];
    dst.abs_delta_poc_st[i] = src.abs_delta_poc_st[i];
    dst.strp_entry_sign_flag[i] = src.strp_entry_sign_flag[i];
    dst.rpls_poc_lsb_lt[i] = src.rpls_poc_lsb_lt[i];
    dst.ilrp_idx[i] = src.ilrp_idx[i];
  }
}

}  // namespace

// Turns the parsed SPS back into coded form: where the parser's record holds a finished value, the
// offset in the element's name is applied again here. Many fields are written only when the flag
// that governs them is set, and nothing is cleared first, so the others keep what the caller's
// record held. info must point to a record. Returns 0, or -1 when general constraint information
// is present.
int setParsedSPS(const VvcSps& sps, vvc_sps_info* info) {
  vvc_sps_info& o = *info;
  const VvcProfileTierLevel& ptl = sps.profileTierLevel;
  o.sps_seq_parameter_set_id = narrow<uint8_t>(sps.sps_seq_parameter_set_id);
  o.sps_video_parameter_set_id = narrow<uint8_t>(sps.sps_video_parameter_set_id);
  // The parsed record holds the real number of sublayers, so one sublayer is stored as 0.
  o.sps_max_sublayers_minus1 = narrow<uint8_t>(sps.maxSubLayers - 1);
  o.sps_chroma_format_idc = narrow<uint8_t>(sps.sps_chroma_format_idc);
  // A CTU of 128 samples has log2 size 7 and is stored as 2.
  o.sps_log2_ctu_size_minus5 = narrow<uint8_t>(sps.ctbLog2SizeY - 5);
  o.sps_ptl_dpb_hrd_params_present_flag = sps.sps_ptl_dpb_hrd_params_present_flag;
  // Profile, tier and level exist only when the SPS carries them; otherwise these fields of the
  // record are not touched.
  if (sps.sps_ptl_dpb_hrd_params_present_flag) {
    o.general_profile_idc = narrow<uint8_t>(ptl.general_profile_idc);
    o.general_tier_flag = ptl.general_tier_flag;
    o.general_level_idc = narrow<uint8_t>(ptl.general_level_idc);
    o.ptl_frame_only_constraint_flag = ptl.ptl_frame_only_constraint_flag;
    o.ptl_multilayer_enabled_flag = ptl.ptl_multilayer_enabled_flag;
    o.gci_present_flag = ptl.gci.gci_present_flag;
    // The constraint flags themselves are not converted, so a stream that has them is refused. By
    // then the record is already partly filled, and the caller must not use it after a non-zero
    // result.
    if (ptl.gci.gci_present_flag) {
      vvcd_log_print(kLogError, "[%s]  not support gci_present_flag = 1!!\n", kLogTag);
      return logFailure("setParsedSPS", __LINE__, -1);
    }
    // The highest sublayer takes the general level and has no entry here: with 4 sublayers,
    // indexes 0 to 2 are copied. A level is written only if its flag is set.
    for (int i = 0; i < sps.maxSubLayers - 1 && i < 6; ++i) {
      o.ptl_sublayer_level_present_flag[i] = ptl.ptl_sublayer_level_present_flag[i];
      if (ptl.ptl_sublayer_level_present_flag[i])
        o.sublayer_level_idc[i] = narrow<uint8_t>(ptl.sublayer_level_idc[i]);
    }
    o.ptl_num_sub_profiles = narrow<uint8_t>(ptl.ptl_num_sub_profiles);
    // The count above is an 8-bit field, so 255 is the most it can announce; the copy is held to
    // the same limit.
    const size_t subProfiles = std::min<size_t>(ptl.general_sub_profile_idc.size(), 255);
    for (size_t i = 0; i < subProfiles; ++i) o.general_sub_profile_idc[i] = ptl.general_sub_profile_idc[i];
  }
  o.sps_gdr_enabled_flag = sps.sps_gdr_enabled_flag;
  o.sps_ref_pic_resampling_enabled_flag = sps.sps_ref_pic_resampling_enabled_flag;
  o.sps_res_change_in_clvs_allowed_flag = sps.sps_res_change_in_clvs_allowed_flag;
  // Sizes are kept in luma samples and cut to 16 bits, so the record can express at most 65535 in
  // each direction.
  o.sps_pic_width_max_in_luma_samples = narrow<uint16_t>(sps.sps_pic_width_max_in_luma_samples);
  o.sps_pic_height_max_in_luma_samples = narrow<uint16_t>(sps.sps_pic_height_max_in_luma_samples);
  o.sps_conformance_window_flag = sps.conformanceWindow.enabled;
  o.sps_conf_win_left_offset = narrow<uint16_t>(sps.conformanceWindow.left & 0xFF);
  o.sps_conf_win_right_offset = narrow<uint16_t>(sps.conformanceWindow.right & 0xFF);
  o.sps_conf_win_top_offset = narrow<uint16_t>(sps.conformanceWindow.top & 0xFF);
  o.sps_conf_win_bottom_offset = narrow<uint16_t>(sps.conformanceWindow.bottom & 0xFF);
  o.sps_subpic_info_present_flag = sps.sps_subpic_info_present_flag;
  o.sps_num_subpics_minus1 = 0;
  o.sps_independent_subpics_flag = sps.sps_independent_subpics_flag;
  o.sps_subpic_same_size_flag = sps.sps_subpic_same_size_flag;
  o.sps_bitdepth_minus8 = narrow<uint8_t>(sps.sps_bitdepth_minus8);
  o.sps_entropy_coding_sync_enabled_flag = sps.sps_entropy_coding_sync_enabled_flag;
  o.sps_entry_point_offsets_present_flag = sps.sps_entry_point_offsets_present_flag;
  // The parsed value is the full bit length: 8 bits are stored as 4.
  o.sps_log2_max_pic_order_cnt_lsb_minus4 = narrow<uint8_t>(sps.log2MaxPicOrderCntLsb - 4);
  o.sps_poc_msb_cycle_flag = sps.sps_poc_msb_cycle_flag;
  o.sps_poc_msb_cycle_len_minus1 = narrow<uint8_t>(sps.pocMsbCycleLen - 1);
  o.sps_num_extra_ph_bytes = narrow<uint8_t>(sps.sps_num_extra_ph_bytes);
  // Each extra picture header byte brings 8 presence flags, so 2 bytes bring 16, the most copied
  // here. The slice header flags below follow the same rule.
  for (int i = 0; i < std::min(8 * sps.sps_num_extra_ph_bytes, 16); ++i)
    o.sps_extra_ph_bit_present_flag[i] = sps.sps_extra_ph_bit_present_flag[i];
  o.sps_num_extra_sh_bytes = narrow<uint8_t>(sps.sps_num_extra_sh_bytes);
  for (int i = 0; i < std::min(8 * sps.sps_num_extra_sh_bytes, 16); ++i)
    o.sps_extra_sh_bit_present_flag[i] = sps.sps_extra_sh_bit_present_flag[i];
  if (sps.sps_ptl_dpb_hrd_params_present_flag) {
    o.sps_sublayer_dpb_params_flag = sps.sps_sublayer_dpb_params_flag;
    const int top = sps.maxSubLayers - 1;
    // With the sublayer flag set, entries 0 to top are written. Without it only the top one is
    // coded: for 3 sublayers that is entry 2, and entries 0 and 1 are left untouched.
    for (int i = sps.sps_sublayer_dpb_params_flag ? 0 : top; i <= top; ++i) {
      // The parsed value is the buffer size itself, one more than the coded element; the reorder
      // and latency values need no such step.
      o.dpb_max_dec_pic_buffering_minus1[i] = narrow<uint8_t>(sps.dpb.max_dec_pic_buffering[i] - 1);
      o.dpb_max_num_reorder_pics[i] = narrow<uint8_t>(sps.dpb.max_num_reorder_pics[i]);
      o.dpb_max_latency_increase_plus1[i] = narrow<uint8_t>(sps.dpb.max_latency_increase_plus1[i]);
    }
  }
  // The smallest coding block of 4 samples has log2 size 2 and is stored as 0.
  o.sps_log2_min_luma_coding_block_size_minus2 = narrow<uint8_t>(sps.minCbLog2SizeY - 2);
  o.sps_partition_constraints_override_enabled_flag = sps.sps_partition_constraints_override_enabled_flag;
  // The parsed record keeps the block split limits as the coded log2 differences, so they pass
  // through without conversion. The chroma ones are copied whether or not the dual tree flag is
  // set.
  o.sps_log2_diff_min_qt_min_cb_intra_slice_luma = narrow<uint8_t>(sps.sps_log2_diff_min_qt_min_cb_intra_slice_luma);
  o.sps_max_mtt_hierarchy_depth_intra_slice_luma = narrow<uint8_t>(sps.sps_max_mtt_hierarchy_depth_intra_slice_luma);
  o.sps_log2_diff_max_bt_min_qt_intra_slice_luma = narrow<uint8_t>(sps.sps_log2_diff_max_bt_min_qt_intra_slice_luma);
  o.sps_log2_diff_max_tt_min_qt_intra_slice_luma = narrow<uint8_t>(sps.sps_log2_diff_max_tt_min_qt_intra_slice_luma);
  o.sps_qtbtt_dual_tree_intra_flag = sps.sps_qtbtt_dual_tree_intra_flag;
  o.sps_log2_diff_min_qt_min_cb_intra_slice_chroma = narrow<uint8_t>(sps.sps_log2_diff_min_qt_min_cb_intra_slice_chroma);
  o.sps_max_mtt_hierarchy_depth_intra_slice_chroma = narrow<uint8_t>(sps.sps_max_mtt_hierarchy_depth_intra_slice_chroma);
  o.sps_log2_diff_max_bt_min_qt_intra_slice_chroma = narrow<uint8_t>(sps.sps_log2_diff_max_bt_min_qt_intra_slice_chroma);
  o.sps_log2_diff_max_tt_min_qt_intra_slice_chroma = narrow<uint8_t>(sps.sps_log2_diff_max_tt_min_qt_intra_slice_chroma);
  o.sps_log2_diff_min_qt_min_cb_inter_slice = narrow<uint8_t>(sps.sps_log2_diff_min_qt_min_cb_inter_slice);
  o.sps_max_mtt_hierarchy_depth_inter_slice = narrow<uint8_t>(sps.sps_max_mtt_hierarchy_depth_inter_slice);
  o.sps_log2_diff_max_bt_min_qt_inter_slice = narrow<uint8_t>(sps.sps_log2_diff_max_bt_min_qt_inter_slice);
  o.sps_log2_diff_max_tt_min_qt_inter_slice = narrow<uint8_t>(sps.sps_log2_diff_max_tt_min_qt_inter_slice);
  o.sps_max_luma_transform_size_64_flag = sps.sps_max_luma_transform_size_64_flag;
  o.sps_transform_skip_enabled_flag = sps.sps_transform_skip_enabled_flag;
  // Held as a log2 size like the coding block size above, so 4 samples become 0 and 32 samples
  // become 3.
  o.sps_log2_transform_skip_max_size_minus2 = narrow<uint8_t>(sps.log2MaxTransformSkipSize - 2);
  o.sps_bdpcm_enabled_flag = sps.sps_bdpcm_enabled_flag;
  o.sps_mts_enabled_flag = sps.sps_mts_enabled_flag;
  o.sps_explicit_mts_intra_enabled_flag = sps.sps_explicit_mts_intra_enabled_flag;
  o.sps_explicit_mts_inter_enabled_flag = sps.sps_explicit_mts_inter_enabled_flag;
  o.sps_lfnst_enabled_flag = sps.sps_lfnst_enabled_flag;
  o.sps_joint_cbcr_enabled_flag = sps.sps_joint_cbcr_enabled_flag;
  const VvcChromaQpTables& qp = sps.chromaQp;
  o.sps_same_qp_table_for_chroma_flag = qp.sameTableForChroma;
  // One pass per signalled table, at most three. Tables that are not signalled stay untouched in
  // the record, so a reader must first look at sps_same_qp_table_for_chroma_flag.
  for (int t = 0; t < qp.numTables && t < 3; ++t) {
    o.sps_qp_table_start_minus26[t] = qp.qp_table_start_minus26[t];
    o.sps_num_points_in_qp_table_minus1[t] = narrow<uint8_t>(qp.num_points_in_qp_table_minus1[t]);
    // The element is one less than the number of points, so a value of 0 still means one point.
    // The limit of 75 bounds the loop for both arrays.
    const int points = std::min<int>(qp.num_points_in_qp_table_minus1[t] + 1, 75);
    for (int j = 0; j < points; ++j) {
      o.sps_delta_qp_in_val_minus1[t][j] = narrow<uint8_t>(qp.delta_qp_in_val_minus1[t][j]);
      // The parsed output step is the coded difference XORed with the input step. Applying the
      // same XOR again gives the coded value back: input 5 and coded 3 make an output step of 6,
      // and 6 ^ 5 is 3.
      o.sps_delta_qp_diff_val[t][j] = narrow<uint8_t>(qp.deltaQpOutVal[t][j] ^ qp.delta_qp_in_val_minus1[t][j]);
    }
  }
  o.sps_sao_enabled_flag = sps.sps_sao_enabled_flag;
  o.sps_alf_enabled_flag = sps.sps_alf_enabled_flag;
  o.sps_ccalf_enabled_flag = sps.sps_ccalf_enabled_flag;
  o.sps_lmcs_enabled_flag = sps.sps_lmcs_enabled_flag;
  o.sps_weighted_pred_flag = sps.sps_weighted_pred_flag;
  o.sps_weighted_bipred_flag = sps.sps_weighted_bipred_flag;
  o.sps_long_term_ref_pics_flag = sps.sps_long_term_ref_pics_flag;
  o.sps_inter_layer_prediction_enabled_flag = sps.sps_inter_layer_prediction_enabled_flag;
  o.sps_idr_rpl_present_flag = sps.sps_idr_rpl_present_flag;
  o.sps_rpl1_same_as_rpl0_flag = sps.sps_rpl1_same_as_rpl0_flag;
  // When list 1 repeats list 0, only list 0 is written; the count and entries of list 1 in the
  // record are then not set and must not be read.
  for (int l = 0; l < (sps.sps_rpl1_same_as_rpl0_flag ? 1 : 2); ++l) {
    // The limited count is both stored and used for the loop, so the record never announces more
    // lists than were copied.
    const int count = std::min(sps.numRplCandidates[l], 64);
    o.sps_num_ref_pic_lists[l] = narrow<uint8_t>(count);
    for (int j = 0; j < count; ++j) copyRpl(sps.rplCandidates[l][j], o.ref_pic_list_struct[l][j]);
  }
  o.sps_ref_wraparound_enabled_flag = sps.sps_ref_wraparound_enabled_flag;
  o.sps_temporal_mvp_enabled_flag = sps.sps_temporal_mvp_enabled_flag;
  o.sps_sbtmvp_enabled_flag = sps.sps_sbtmvp_enabled_flag;
  o.sps_amvr_enabled_flag = sps.sps_amvr_enabled_flag;
  o.sps_bdof_enabled_flag = sps.sps_bdof_enabled_flag;
  o.sps_bdof_control_present_in_ph_flag = sps.sps_bdof_control_present_in_ph_flag;
  o.sps_smvd_enabled_flag = sps.sps_smvd_enabled_flag;
  o.sps_dmvr_enabled_flag = sps.sps_dmvr_enabled_flag;
  o.sps_dmvr_control_present_in_ph_flag = sps.sps_dmvr_control_present_in_ph_flag;
  o.sps_mmvd_enabled_flag = sps.sps_mmvd_enabled_flag;
  o.sps_mmvd_fullpel_only_enabled_flag = sps.sps_mmvd_fullpel_only_enabled_flag;
  // The coded element counts down from the maximum: 6 merge candidates are stored as 0, and 1
  // candidate as 5.
  o.sps_six_minus_max_num_merge_cand = narrow<uint8_t>(6 - sps.maxNumMergeCand);
  o.sps_sbt_enabled_flag = sps.sps_sbt_enabled_flag;
  o.sps_affine_enabled_flag = sps.sps_affine_enabled_flag;
  // The same kind of countdown, but from 5 for the subblock merge candidates.
  o.sps_five_minus_max_num_subblock_merge_cand = narrow<uint8_t>(5 - sps.maxNumSubblockMergeCand);
  o.sps_6param_affine_enabled_flag = sps.sps_6param_affine_enabled_flag;
  o.sps_affine_amvr_enabled_flag = sps.sps_affine_amvr_enabled_flag;
  o.sps_affine_prof_enabled_flag = sps.sps_affine_prof_enabled_flag;
  o.sps_prof_control_present_in_ph_flag = sps.sps_prof_control_present_in_ph_flag;
  o.sps_bcw_enabled_flag = sps.sps_bcw_enabled_flag;
  o.sps_ciip_enabled_flag = sps.sps_ciip_enabled_flag;
  o.sps_gpm_enabled_flag = sps.sps_gpm_enabled_flag;
  // The GPM candidate number has a meaning only when the tool is on, so the difference is forced
  // to 0 otherwise. With 6 merge and 4 GPM candidates the result is 2.
  o.sps_max_num_merge_cand_minus_max_num_gpm_cand =
      narrow<uint8_t>(sps.sps_gpm_enabled_flag ? sps.maxNumMergeCand - sps.maxNumGpmMergeCand : 0);
  // Stored relative to the smallest level, 2, which stands for 4x4 samples.
  o.sps_log2_parallel_merge_level_minus2 = narrow<uint8_t>(sps.log2ParMrgLevel - 2);
  o.sps_isp_enabled_flag = sps.sps_isp_enabled_flag;
  o.sps_mrl_enabled_flag = sps.sps_mrl_enabled_flag;
  o.sps_mip_enabled_flag = sps.sps_mip_enabled_flag;
  o.sps_cclm_enabled_flag = sps.sps_cclm_enabled_flag;
  o.sps_chroma_horizontal_collocated_flag = sps.sps_chroma_horizontal_collocated_flag;
  o.sps_chroma_vertical_collocated_flag = sps.sps_chroma_vertical_collocated_flag;
  o.sps_palette_enabled_flag = sps.sps_palette_enabled_flag;
  o.sps_act_enabled_flag = sps.sps_act_enabled_flag;
  o.sps_min_qp_prime_ts = narrow<uint8_t>(sps.sps_min_qp_prime_ts);
  o.sps_ibc_enabled_flag = sps.sps_ibc_enabled_flag;
  // Counts down from 6 as for ordinary merge candidates, but gives 0 when IBC is off, so that an
  // unused candidate number is not turned into a coded value.
  o.sps_six_minus_max_num_ibc_merge_cand =
      narrow<uint8_t>(sps.sps_ibc_enabled_flag ? 6 - sps.maxNumIbcMergeCand : 0);
  o.sps_ladf_enabled_flag = sps.sps_ladf_enabled_flag;
  // At least two intervals exist when the tool is on, hence the offset of 2. When it is off, 0 is
  // stored instead of a wrapped negative number.
  o.sps_num_ladf_intervals_minus2 = narrow<uint8_t>(sps.sps_ladf_enabled_flag ? sps.numLadfIntervals - 2 : 0);
  o.sps_ladf_lowest_interval_qp_offset = narrow<int8_t>(sps.sps_ladf_lowest_interval_qp_offset);
  if (sps.sps_ladf_enabled_flag) {
    // The lowest interval has its own QP offset, stored above, so one entry fewer than there are
    // intervals remains: 5 intervals give 4 entries, which is also the limit.
    for (int i = 0; i < sps.numLadfIntervals - 1 && i < 4; ++i) {
      o.sps_ladf_qp_offset[i] = narrow<int8_t>(sps.sps_ladf_qp_offset[i]);
      // The parsed record holds absolute lower bounds, while the coded form is the gap between
      // neighbours less one: bounds 100 and 164 give 63.
      o.sps_ladf_delta_threshold_minus1[i] =
          narrow<uint16_t>(sps.ladfIntervalLowerBound[i + 1] - sps.ladfIntervalLowerBound[i] - 1);
    }
  }
  o.sps_explicit_scaling_list_enabled_flag = sps.sps_explicit_scaling_list_enabled_flag;
  o.sps_scaling_matrix_for_lfnst_disabled_flag = sps.sps_scaling_matrix_for_lfnst_disabled_flag;
  o.sps_scaling_matrix_for_alternative_colour_space_disabled_flag =
      sps.sps_scaling_matrix_for_alternative_colour_space_disabled_flag;
  o.sps_scaling_matrix_designated_colour_space_flag = sps.sps_scaling_matrix_designated_colour_space_flag;
  o.sps_dep_quant_enabled_flag = sps.sps_dep_quant_enabled_flag;
  o.sps_sign_data_hiding_enabled_flag = sps.sps_sign_data_hiding_enabled_flag;
  o.sps_virtual_boundaries_enabled_flag = sps.sps_virtual_boundaries_enabled_flag;
  o.sps_virtual_boundaries_present_flag = sps.sps_virtual_boundaries_present_flag;
  o.sps_num_ver_virtual_boundaries = 0;
  // The timing flag belongs to the same optional group as profile and buffer parameters, so it is
  // looked at only when that group is present.
  if (sps.sps_ptl_dpb_hrd_params_present_flag) {
    o.sps_timing_hrd_params_present_flag = sps.sps_timing_hrd_params_present_flag;
    if (sps.sps_timing_hrd_params_present_flag) {
      // Coded only when there is more than one sublayer; with a single one the field keeps its
      // previous content.
      if (sps.maxSubLayers > 1) o.sps_sublayer_cpb_params_present_flag = sps.sps_sublayer_cpb_params_present_flag;
      const VvcGeneralHrd& h = sps.generalHrd;
      o.num_units_in_tick = h.num_units_in_tick;
      o.time_scale = h.time_scale;
      o.general_nal_hrd_params_present_flag = h.general_nal_hrd_params_present_flag;
      o.general_vcl_hrd_params_present_flag = h.general_vcl_hrd_params_present_flag;
      o.general_same_pic_timing_in_all_ols_flag = h.general_same_pic_timing_in_all_ols_flag;
      o.general_du_hrd_params_present_flag = h.general_du_hrd_params_present_flag;
      o.tick_divisor_minus2 = narrow<uint8_t>(h.tick_divisor_minus2);
      o.bit_rate_scale = narrow<uint8_t>(h.bit_rate_scale);
      o.cpb_size_scale = narrow<uint8_t>(h.cpb_size_scale);
      o.cpb_size_du_scale = narrow<uint8_t>(h.cpb_size_du_scale);
      o.hrd_cpb_cnt_minus1 = narrow<uint8_t>(h.hrd_cpb_cnt_minus1);
    }
  }
  o.sps_field_seq_flag = sps.sps_field_seq_flag;
  o.sps_vui_parameters_present_flag = sps.sps_vui_parameters_present_flag;
  // Each group of VUI values below is copied only under its own presence flag, so a reader of the
  // record has to test the same flags in the same nesting.
  if (sps.sps_vui_parameters_present_flag) {
    const VvcVui& v = sps.vui;
    o.sps_vui_payload_size_minus1 = narrow<uint16_t>(sps.sps_vui_payload_size_minus1);
    o.vui_progressive_source_flag = v.vui_progressive_source_flag;
    o.vui_interlaced_source_flag = v.vui_interlaced_source_flag;
    o.vui_non_packed_constraint_flag = v.vui_non_packed_constraint_flag;
    o.vui_non_projected_constraint_flag = v.vui_non_projected_constraint_flag;
    o.vui_aspect_ratio_info_present_flag = v.vui_aspect_ratio_info_present_flag;
    if (v.vui_aspect_ratio_info_present_flag) {
      o.vui_aspect_ratio_constant_flag = v.vui_aspect_ratio_constant_flag;
      o.vui_aspect_ratio_idc = narrow<uint8_t>(v.vui_aspect_ratio_idc);
      // Index 255 means that the sample aspect ratio is given explicitly; any other index stands
      // for itself, and width and height are then not written.
      if (v.vui_aspect_ratio_idc == 255) {
        o.vui_sar_width = narrow<uint16_t>(v.vui_sar_width);
        o.vui_sar_height = narrow<uint16_t>(v.vui_sar_height);
      }
    }
    o.vui_overscan_info_present_flag = v.vui_overscan_info_present_flag;
    if (v.vui_overscan_info_present_flag) o.vui_overscan_appropriate_flag = v.vui_overscan_appropriate_flag;
    o.vui_colour_description_present_flag = v.vui_colour_description_present_flag;
    if (v.vui_colour_description_present_flag) {
      o.vui_colour_primaries = narrow<uint8_t>(v.vui_colour_primaries);
      o.vui_transfer_characteristics = narrow<uint8_t>(v.vui_transfer_characteristics);
      o.vui_matrix_coeffs = narrow<uint8_t>(v.vui_matrix_coeffs);
      o.vui_full_range_flag = v.vui_full_range_flag;
    }
    o.vui_chroma_loc_info_present_flag = v.vui_chroma_loc_info_present_flag;
    if (v.vui_chroma_loc_info_present_flag) {
      // Purely progressive content has one chroma location for the frame. All other combinations,
      // also both source flags set or both clear, use separate locations for the top and bottom
      // field.
      if (v.vui_progressive_source_flag && !v.vui_interlaced_source_flag) {
        o.vui_chroma_sample_loc_type_frame = narrow<uint8_t>(v.vui_chroma_sample_loc_type_frame);
      } else {
        o.vui_chroma_sample_loc_type_top_field = narrow<uint8_t>(v.vui_chroma_sample_loc_type_top_field);
        o.vui_chroma_sample_loc_type_bottom_field = narrow<uint8_t>(v.vui_chroma_sample_loc_type_bottom_field);
      }
    }
  }
  return 0;
}

// Counterpart of setParsedSPS for the PPS: the same return to coded form, into a record that is
// not cleared first. It has no failing case and always returns 0.
int setParsedPPS(const VvcPps& pps, vvc_pps_info* info) {
  vvc_pps_info& o = *info;
  o.pps_pic_parameter_set_id = narrow<uint8_t>(pps.pps_pic_parameter_set_id);
  o.pps_seq_parameter_set_id = narrow<uint8_t>(pps.pps_seq_parameter_set_id);
  o.pps_mixed_nalu_types_in_pic_flag = pps.pps_mixed_nalu_types_in_pic_flag;
  o.pps_pic_width_in_luma_samples = narrow<uint16_t>(pps.pps_pic_width_in_luma_samples);
  o.pps_pic_height_in_luma_samples = narrow<uint16_t>(pps.pps_pic_height_in_luma_samples);
  o.pps_conformance_window_flag = pps.pps_conformance_window_flag;
  const VvcWindow& c = pps.conformanceWindow;
  // The offsets are written only from an active window and are 0 otherwise, so the record never
  // shows values left in an inactive one. The signalling flag above is copied separately, as
  // parsed.
  const bool confActive = pps.conformanceWindowActive;
  o.pps_conf_win_left_offset = narrow<uint16_t>(confActive ? c.left : 0);
  o.pps_conf_win_right_offset = narrow<uint16_t>(confActive ? c.right : 0);
  o.pps_conf_win_top_offset = narrow<uint16_t>(confActive ? c.top : 0);
  o.pps_conf_win_bottom_offset = narrow<uint16_t>(confActive ? c.bottom : 0);
  o.pps_scaling_window_explicit_signalling_flag = pps.pps_scaling_window_explicit_signalling_flag;
  const VvcWindow& s = pps.scalingWindow;
  // The scaling window follows the same rule, with its own active state. Its offsets may be
  // negative; stored in 16 unsigned bits, -2 appears as 65534.
  const bool scaleActive = pps.scalingWindowActive;
  o.pps_scaling_win_left_offset = narrow<uint16_t>(scaleActive ? s.left : 0);
  o.pps_scaling_win_right_offset = narrow<uint16_t>(scaleActive ? s.right : 0);
  o.pps_scaling_win_top_offset = narrow<uint16_t>(scaleActive ? s.top : 0);
  o.pps_scaling_win_bottom_offset = narrow<uint16_t>(scaleActive ? s.bottom : 0);
  o.pps_output_flag_present_flag = pps.pps_output_flag_present_flag;
  o.pps_no_pic_partition_flag = pps.pps_no_pic_partition_flag;
  o.pps_subpic_id_mapping_present_flag = pps.pps_subpic_id_mapping_present_flag;
  o.pps_num_subpics_minus1 = narrow<uint16_t>(pps.numSubPics - 1);
  o.pps_subpic_id_len_minus1 = narrow<uint8_t>(pps.subPicIdLen - 1);
  // Subpicture ids are copied only if the PPS itself carries the mapping; otherwise the array
  // keeps its old content.
  if (pps.pps_subpic_id_mapping_present_flag) {
    const size_t n = std::min<size_t>(pps.subPicId.size(), 600);  // the record's room
    for (size_t i = 0; i < n; ++i) o.pps_subpic_id[i] = pps.subPicId[i];
  }
  // Unlike the SPS record's field, this one holds the log2 size itself: a CTU of 128 samples is 7
  // here and 2 there.
  o.CtbLog2SizeY = narrow<uint8_t>(pps.ctbLog2SizeY);
  o.pps_num_exp_tile_columns_minus1 = narrow<uint8_t>(pps.numExpTileColumns - 1);
  o.pps_num_exp_tile_rows_minus1 = narrow<uint8_t>(pps.numExpTileRows - 1);
  o.pps_loop_filter_across_tiles_enabled_flag = pps.pps_loop_filter_across_tiles_enabled_flag;
  o.pps_rect_slice_flag = pps.pps_rect_slice_flag;
  o.pps_single_slice_per_subpic_flag = pps.pps_single_slice_per_subpic_flag;
  // A slice count of 0 is stored as 0, the same as one slice; without the test the subtraction
  // would wrap to 65535.
  o.pps_num_slices_in_pic_minus1 = narrow<uint16_t>(pps.numSlicesInPic > 0 ? pps.numSlicesInPic - 1 : 0);
  o.pps_tile_idx_delta_present_flag = pps.pps_tile_idx_delta_present_flag;
  o.pps_loop_filter_across_slices_enabled_flag = pps.pps_loop_filter_across_slices_enabled_flag;
  o.pps_cabac_init_present_flag = pps.pps_cabac_init_present_flag;
  // Index 0 is for reference list 0 and index 1 for list 1; one active entry is stored as 0.
  o.pps_num_ref_idx_default_active_minus1[0] = narrow<uint8_t>(pps.numRefIdxDefaultActive[0] - 1);
  o.pps_num_ref_idx_default_active_minus1[1] = narrow<uint8_t>(pps.numRefIdxDefaultActive[1] - 1);
  o.pps_rpl1_idx_present_flag = pps.pps_rpl1_idx_present_flag;
  o.pps_weighted_pred_flag = pps.pps_weighted_pred_flag;
  o.pps_weighted_bipred_flag = pps.pps_weighted_bipred_flag;
  o.pps_ref_wraparound_enabled_flag = pps.pps_ref_wraparound_enabled_flag;
  o.pps_pic_width_minus_wraparound_offset = narrow<uint16_t>(pps.pps_pic_width_minus_wraparound_offset);
  // The parsed record holds the finished QP, so 26 is taken off again: 32 becomes 6 and 20 becomes
  // -6, which is why the field is signed.
  o.pps_init_qp_minus26 = narrow<int8_t>(pps.initQp - 26);
  o.pps_cu_qp_delta_enabled_flag = pps.pps_cu_qp_delta_enabled_flag;
  o.pps_chroma_tool_offsets_present_flag = pps.pps_chroma_tool_offsets_present_flag;
  o.pps_cb_qp_offset = narrow<int8_t>(pps.pps_cb_qp_offset);
  o.pps_cr_qp_offset = narrow<int8_t>(pps.pps_cr_qp_offset);
  o.pps_joint_cbcr_qp_offset_present_flag = pps.pps_joint_cbcr_qp_offset_present_flag;
  o.pps_joint_cbcr_qp_offset_value = narrow<int8_t>(pps.pps_joint_cbcr_qp_offset_value);
  o.pps_slice_chroma_qp_offsets_present_flag = pps.pps_slice_chroma_qp_offsets_present_flag;
  o.pps_cu_chroma_qp_offset_list_enabled_flag = pps.pps_cu_chroma_qp_offset_list_enabled_flag;
  o.chroma_qp_offset_list_len = narrow<uint8_t>(pps.chromaQpOffsetListLen);
  // Both flags must be set for the lists to be copied. The length above is stored in either case,
  // so a reader must check the flags before using it to walk the lists.
  if (pps.pps_cu_chroma_qp_offset_list_enabled_flag && pps.pps_chroma_tool_offsets_present_flag) {
    for (int i = 0; i < pps.chromaQpOffsetListLen && i < 6; ++i) {
      // The parsed lists start at index 1, entry 0 not being a coded one, while the record starts
      // at 0: with a length of 2, entries 1 and 2 go to 0 and 1.
      o.pps_cb_qp_offset_list[i] = narrow<int8_t>(pps.pps_cb_qp_offset_list[i + 1]);
      o.pps_cr_qp_offset_list[i] = narrow<int8_t>(pps.pps_cr_qp_offset_list[i + 1]);
      o.pps_joint_cbcr_qp_offset_list[i] = narrow<int8_t>(pps.pps_joint_cbcr_qp_offset_list[i + 1]);
    }
  }
  o.pps_deblocking_filter_control_present_flag = pps.pps_deblocking_filter_control_present_flag;
  o.pps_deblocking_filter_override_enabled_flag = pps.pps_deblocking_filter_override_enabled_flag;
  o.pps_deblocking_filter_disabled_flag = pps.pps_deblocking_filter_disabled_flag;
  o.pps_dbf_info_in_ph_flag = pps.pps_dbf_info_in_ph_flag;
  // The deblocking offsets stay in their halved, coded form and are signed. They are copied
  // without regard to the control flags above, so those decide whether the values count.
  o.pps_luma_beta_offset_div2 = narrow<int8_t>(pps.pps_luma_beta_offset_div2);
  o.pps_luma_tc_offset_div2 = narrow<int8_t>(pps.pps_luma_tc_offset_div2);
  o.pps_cb_beta_offset_div2 = narrow<int8_t>(pps.pps_cb_beta_offset_div2);
  o.pps_cb_tc_offset_div2 = narrow<int8_t>(pps.pps_cb_tc_offset_div2);
  o.pps_cr_beta_offset_div2 = narrow<int8_t>(pps.pps_cr_beta_offset_div2);
  o.pps_cr_tc_offset_div2 = narrow<int8_t>(pps.pps_cr_tc_offset_div2);
  // Each of these flags tells whether the named parameters are coded once in the picture header or
  // in the slice headers; they are copied as parsed.
  o.pps_rpl_info_in_ph_flag = pps.pps_rpl_info_in_ph_flag;
  o.pps_sao_info_in_ph_flag = pps.pps_sao_info_in_ph_flag;
  o.pps_alf_info_in_ph_flag = pps.pps_alf_info_in_ph_flag;
  o.pps_wp_info_in_ph_flag = pps.pps_wp_info_in_ph_flag;
  o.pps_qp_delta_info_in_ph_flag = pps.pps_qp_delta_info_in_ph_flag;
  o.pps_picture_header_extension_present_flag = pps.pps_picture_header_extension_present_flag;
  o.pps_slice_header_extension_present_flag = pps.pps_slice_header_extension_present_flag;
  return 0;
}

}  // namespace vvc
