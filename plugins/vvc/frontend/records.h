/* Records that cross the decoder library's exported interface, the
 * conformance-window unit tables and the version text. Plain C layouts. */
#pragma once

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Callers and library must agree on the order and width of these fields, so inserting or resizing
   one breaks binaries built against the old layout. */
typedef struct vvc_decode_params {
  int32_t threads;
  int32_t frameContexts;
  int32_t extraPictures;
  int32_t outBitDepth;
  int32_t hashCheck;
  /* One byte between 32-bit fields, so the compiler normally pads after it; clear the whole struct
     before filling it. */
  uint8_t extraSwitch;
  int32_t use_mvpu;
  int32_t enable_submodule_version_num;
  int32_t scheduleMode;
  /* Receives a va_list rather than variadic arguments, so an implementation has to pass it to a
     function of the vprintf family and must not keep it after returning. */
  void (*logCallback)(int level, const char* format, va_list args);
} vvc_decode_params;

/* The pointers are raw and the struct records no ownership, so copying it shares the buffers, the
   user objects and the integer behind gotPicture. */
typedef struct vvc_decode_frame {
  void* userContext;
  uint8_t* data;
  int32_t size;
  void* userFrame;
  int32_t* gotPicture;
  /* The per-plane arrays below have three slots, which is the upper bound for a plane count used
     to index them. */
  int32_t planeCount;
  int32_t bitDepth;
  int32_t fieldKind;
  int32_t chromaFormat;
  int32_t codedWidth;
  int32_t codedHeight;
  int32_t poc;
  int32_t width[3];
  int32_t height[3];
  int32_t stride[3];
  uint8_t* plane[3];
  int64_t pts;
  int64_t dts;
  int32_t outputBitDepth;
} vvc_decode_frame;

/* One reference picture list structure inside the compact sequence record. */
typedef struct vvc_rpl_info {
  /* Tells how many of the 29 slots in the parallel arrays are in use; entry i is described by
     index i in each of them. */
  uint8_t num_ref_entries;
  uint8_t ltrp_in_header_flag;
  uint8_t inter_layer_ref_pic_flag[29];
  uint8_t st_ref_pic_flag[29];
  /* Magnitude only; the sign is held separately in strp_entry_sign_flag. */
  int32_t abs_delta_poc_st[29];
  uint8_t strp_entry_sign_flag[29];
  /* Applies to long-term entries, while ilrp_idx applies to entries flagged as inter-layer
     references. */
  int32_t rpls_poc_lsb_lt[29];
  int32_t ilrp_idx[29];
} vvc_rpl_info;

/* Compact copy of the last SPS of the extradata, syntax elements in their
 * coded form. */
typedef struct vvc_sps_info {
  uint8_t sps_seq_parameter_set_id;
  uint8_t sps_video_parameter_set_id;
  uint8_t sps_max_sublayers_minus1;
  uint8_t sps_chroma_format_idc;
  /* Coded form: 2 means a log2 size of 7, a CTU of 128 samples. */
  uint8_t sps_log2_ctu_size_minus5;
  uint8_t sps_ptl_dpb_hrd_params_present_flag;
  uint8_t general_profile_idc;
  uint8_t general_tier_flag;
  uint8_t general_level_idc;
  uint8_t ptl_frame_only_constraint_flag;
  uint8_t ptl_multilayer_enabled_flag;
  uint8_t gci_present_flag;
  /* Six slots are enough because the highest of seven sublayers has no entry of its own and uses
     general_level_idc. */
  uint8_t ptl_sublayer_level_present_flag[6];
  uint8_t sublayer_level_idc[6];
  uint8_t ptl_num_sub_profiles;
  /* An eight-bit count can reach 255, so the array covers the full range of ptl_num_sub_profiles. */
  uint32_t general_sub_profile_idc[255];
  uint8_t sps_gdr_enabled_flag;
  uint8_t sps_ref_pic_resampling_enabled_flag;
  uint8_t sps_res_change_in_clvs_allowed_flag;
  uint16_t sps_pic_width_max_in_luma_samples;
  uint16_t sps_pic_height_max_in_luma_samples;
  uint8_t sps_conformance_window_flag;
  /* Offsets count chroma units, not luma samples; multiply by m_winUnitX or m_winUnitY. In 4:2:0,
     a bottom offset of 4 removes 8 luma rows, turning 1088 into 1080. */
  uint16_t sps_conf_win_left_offset;
  uint16_t sps_conf_win_right_offset;
  uint16_t sps_conf_win_top_offset;
  uint16_t sps_conf_win_bottom_offset;
  uint8_t sps_subpic_info_present_flag;
  uint16_t sps_num_subpics_minus1;
  uint8_t sps_independent_subpics_flag;
  uint8_t sps_subpic_same_size_flag;
  /* A value of 2 means 10 bits. */
  uint8_t sps_bitdepth_minus8;
  uint8_t sps_entropy_coding_sync_enabled_flag;
  uint8_t sps_entry_point_offsets_present_flag;
  /* A value of 4 means 8 LSB bits, so the picture order count LSB wraps at 256. */
  uint8_t sps_log2_max_pic_order_cnt_lsb_minus4;
  uint8_t sps_poc_msb_cycle_flag;
  uint8_t sps_poc_msb_cycle_len_minus1;
  uint8_t sps_num_extra_ph_bytes;
  /* One flag per extra header bit; 16 slots cover two extra bytes. */
  uint8_t sps_extra_ph_bit_present_flag[16];
  uint8_t sps_num_extra_sh_bytes;
  uint8_t sps_extra_sh_bit_present_flag[16];
  uint8_t sps_sublayer_dpb_params_flag;
  /* One slot per sublayer in coded minus1 form, unlike VvcDpbParameters, which stores the value
     with 1 added. */
  uint8_t dpb_max_dec_pic_buffering_minus1[7];
  uint8_t dpb_max_num_reorder_pics[7];
  uint8_t dpb_max_latency_increase_plus1[7];
  /* Base of the partition sizes: 0 means a log2 size of 2, so 4 samples. The min_qt differences
     are added to this log2 value, so a difference of 1 on top of 0 gives a minimum quadtree size
     of 8. */
  uint8_t sps_log2_min_luma_coding_block_size_minus2;
  uint8_t sps_partition_constraints_override_enabled_flag;
  uint8_t sps_log2_diff_min_qt_min_cb_intra_slice_luma;
  uint8_t sps_max_mtt_hierarchy_depth_intra_slice_luma;
  uint8_t sps_log2_diff_max_bt_min_qt_intra_slice_luma;
  uint8_t sps_log2_diff_max_tt_min_qt_intra_slice_luma;
  uint8_t sps_qtbtt_dual_tree_intra_flag;
  uint8_t sps_log2_diff_min_qt_min_cb_intra_slice_chroma;
  uint8_t sps_max_mtt_hierarchy_depth_intra_slice_chroma;
  uint8_t sps_log2_diff_max_bt_min_qt_intra_slice_chroma;
  uint8_t sps_log2_diff_max_tt_min_qt_intra_slice_chroma;
  uint8_t sps_log2_diff_min_qt_min_cb_inter_slice;
  uint8_t sps_max_mtt_hierarchy_depth_inter_slice;
  uint8_t sps_log2_diff_max_bt_min_qt_inter_slice;
  uint8_t sps_log2_diff_max_tt_min_qt_inter_slice;
  uint8_t sps_max_luma_transform_size_64_flag;
  uint8_t sps_transform_skip_enabled_flag;
  /* A value of 3 means a log2 size of 5, which allows transform skip up to 32 samples. */
  uint8_t sps_log2_transform_skip_max_size_minus2;
  uint8_t sps_bdpcm_enabled_flag;
  uint8_t sps_mts_enabled_flag;
  uint8_t sps_explicit_mts_intra_enabled_flag;
  uint8_t sps_explicit_mts_inter_enabled_flag;
  uint8_t sps_lfnst_enabled_flag;
  uint8_t sps_joint_cbcr_enabled_flag;
  uint8_t sps_same_qp_table_for_chroma_flag;
  /* Signed, as a table may start below QP 26: -6 stands for a start of 20. */
  int32_t sps_qp_table_start_minus26[3];
  /* Number of points in each table less one, and so the last index in use in the matching row of
     the two delta arrays. */
  uint8_t sps_num_points_in_qp_table_minus1[3];
  uint8_t sps_delta_qp_in_val_minus1[3][75];
  uint8_t sps_delta_qp_diff_val[3][75];
  uint8_t sps_sao_enabled_flag;
  uint8_t sps_alf_enabled_flag;
  uint8_t sps_ccalf_enabled_flag;
  uint8_t sps_lmcs_enabled_flag;
  uint8_t sps_weighted_pred_flag;
  uint8_t sps_weighted_bipred_flag;
  uint8_t sps_long_term_ref_pics_flag;
  uint8_t sps_inter_layer_prediction_enabled_flag;
  uint8_t sps_idr_rpl_present_flag;
  uint8_t sps_rpl1_same_as_rpl0_flag;
  uint8_t sps_num_ref_pic_lists[2];
  /* Up to 64 structures for each of the two lists. With usual alignment one entry takes 440 bytes
     and the table 56320, which makes this record too big for casual copies or small stacks. */
  vvc_rpl_info ref_pic_list_struct[2][64];
  uint8_t sps_ref_wraparound_enabled_flag;
  uint8_t sps_temporal_mvp_enabled_flag;
  uint8_t sps_sbtmvp_enabled_flag;
  uint8_t sps_amvr_enabled_flag;
  uint8_t sps_bdof_enabled_flag;
  uint8_t sps_bdof_control_present_in_ph_flag;
  uint8_t sps_smvd_enabled_flag;
  uint8_t sps_dmvr_enabled_flag;
  uint8_t sps_dmvr_control_present_in_ph_flag;
  uint8_t sps_mmvd_enabled_flag;
  uint8_t sps_mmvd_fullpel_only_enabled_flag;
  /* Stored as a distance from 6: a value of 1 means 5 merge candidates. */
  uint8_t sps_six_minus_max_num_merge_cand;
  uint8_t sps_sbt_enabled_flag;
  uint8_t sps_affine_enabled_flag;
  /* Counts down from 5 in the same way, so a larger number means fewer candidates. */
  uint8_t sps_five_minus_max_num_subblock_merge_cand;
  uint8_t sps_6param_affine_enabled_flag;
  uint8_t sps_affine_amvr_enabled_flag;
  uint8_t sps_affine_prof_enabled_flag;
  uint8_t sps_prof_control_present_in_ph_flag;
  uint8_t sps_bcw_enabled_flag;
  uint8_t sps_ciip_enabled_flag;
  uint8_t sps_gpm_enabled_flag;
  uint8_t sps_max_num_merge_cand_minus_max_num_gpm_cand;
  /* A value of 0 means a log2 level of 2, a merge region of 4 samples. */
  uint8_t sps_log2_parallel_merge_level_minus2;
  uint8_t sps_isp_enabled_flag;
  uint8_t sps_mrl_enabled_flag;
  uint8_t sps_mip_enabled_flag;
  uint8_t sps_cclm_enabled_flag;
  uint8_t sps_chroma_horizontal_collocated_flag;
  uint8_t sps_chroma_vertical_collocated_flag;
  uint8_t sps_palette_enabled_flag;
  uint8_t sps_act_enabled_flag;
  uint8_t sps_min_qp_prime_ts;
  uint8_t sps_ibc_enabled_flag;
  uint8_t sps_six_minus_max_num_ibc_merge_cand;
  uint8_t sps_ladf_enabled_flag;
  /* Two is added for the number of intervals. The lowest has its own offset field, so a value of 3
     means 5 intervals and fills the 4 slots of the arrays below. */
  uint8_t sps_num_ladf_intervals_minus2;
  int8_t sps_ladf_lowest_interval_qp_offset;
  int8_t sps_ladf_qp_offset[4];
  uint16_t sps_ladf_delta_threshold_minus1[4];
  uint8_t sps_explicit_scaling_list_enabled_flag;
  uint8_t sps_scaling_matrix_for_lfnst_disabled_flag;
  uint8_t sps_scaling_matrix_for_alternative_colour_space_disabled_flag;
  uint8_t sps_scaling_matrix_designated_colour_space_flag;
  uint8_t sps_dep_quant_enabled_flag;
  uint8_t sps_sign_data_hiding_enabled_flag;
  uint8_t sps_virtual_boundaries_enabled_flag;
  uint8_t sps_virtual_boundaries_present_flag;
  uint8_t sps_num_ver_virtual_boundaries;
  uint16_t sps_virtual_boundary_pos_x[3];
  uint8_t sps_num_hor_virtual_boundaries;
  uint16_t sps_virtual_boundary_pos_y[3];
  uint8_t sps_timing_hrd_params_present_flag;
  uint8_t sps_sublayer_cpb_params_present_flag;
  /* Repeats the names of VvcGeneralHrd, though the scale, divisor and count fields are narrowed to
     one byte here. */
  uint32_t num_units_in_tick;
  uint32_t time_scale;
  uint8_t general_nal_hrd_params_present_flag;
  uint8_t general_vcl_hrd_params_present_flag;
  uint8_t general_same_pic_timing_in_all_ols_flag;
  uint8_t general_du_hrd_params_present_flag;
  uint8_t tick_divisor_minus2;
  uint8_t bit_rate_scale;
  uint8_t cpb_size_scale;
  uint8_t cpb_size_du_scale;
  uint8_t hrd_cpb_cnt_minus1;
  uint8_t sps_field_seq_flag;
  uint8_t sps_vui_parameters_present_flag;
  /* A value of 0 means a one-byte payload. */
  uint16_t sps_vui_payload_size_minus1;
  uint8_t vui_progressive_source_flag;
  uint8_t vui_interlaced_source_flag;
  uint8_t vui_non_packed_constraint_flag;
  uint8_t vui_non_projected_constraint_flag;
  uint8_t vui_aspect_ratio_info_present_flag;
  uint8_t vui_aspect_ratio_constant_flag;
  uint8_t vui_aspect_ratio_idc;
  /* Meaningful only when vui_aspect_ratio_idc is 255. */
  uint16_t vui_sar_width;
  uint16_t vui_sar_height;
  uint8_t vui_overscan_info_present_flag;
  uint8_t vui_overscan_appropriate_flag;
  uint8_t vui_colour_description_present_flag;
  uint8_t vui_colour_primaries;
  uint8_t vui_transfer_characteristics;
  uint8_t vui_matrix_coeffs;
  uint8_t vui_full_range_flag;
  uint8_t vui_chroma_loc_info_present_flag;
  uint8_t vui_chroma_sample_loc_type_frame;
  uint8_t vui_chroma_sample_loc_type_top_field;
  uint8_t vui_chroma_sample_loc_type_bottom_field;
} vvc_sps_info;

/* Compact copy of the last PPS of the extradata. */
typedef struct vvc_pps_info {
  uint8_t pps_pic_parameter_set_id;
  /* Links to the SPS by id alone; compare it with sps_seq_parameter_set_id before using both
     records together. */
  uint8_t pps_seq_parameter_set_id;
  uint8_t pps_mixed_nalu_types_in_pic_flag;
  uint16_t pps_pic_width_in_luma_samples;
  uint16_t pps_pic_height_in_luma_samples;
  uint8_t pps_conformance_window_flag;
  /* In chroma units like the SPS window, so the conversion needs the chroma format, which is held
     in the SPS and not here. */
  uint16_t pps_conf_win_left_offset;
  uint16_t pps_conf_win_right_offset;
  uint16_t pps_conf_win_top_offset;
  uint16_t pps_conf_win_bottom_offset;
  uint8_t pps_scaling_window_explicit_signalling_flag;
  uint16_t pps_scaling_win_left_offset;
  uint16_t pps_scaling_win_right_offset;
  uint16_t pps_scaling_win_top_offset;
  uint16_t pps_scaling_win_bottom_offset;
  uint8_t pps_output_flag_present_flag;
  uint8_t pps_no_pic_partition_flag;
  uint8_t pps_subpic_id_mapping_present_flag;
  uint16_t pps_num_subpics_minus1;
  uint8_t pps_subpic_id_len_minus1;
  /* Holds 600 ids, so a pps_num_subpics_minus1 of 599 is the highest that fits even though its
     type allows more. */
  uint16_t pps_subpic_id[600];
  uint8_t CtbLog2SizeY;
  uint8_t pps_num_exp_tile_columns_minus1;
  uint8_t pps_num_exp_tile_rows_minus1;
  uint8_t pps_loop_filter_across_tiles_enabled_flag;
  uint8_t pps_rect_slice_flag;
  uint8_t pps_single_slice_per_subpic_flag;
  uint16_t pps_num_slices_in_pic_minus1;
  uint8_t pps_tile_idx_delta_present_flag;
  uint8_t pps_loop_filter_across_slices_enabled_flag;
  uint8_t pps_cabac_init_present_flag;
  /* Index 0 is for list 0 and index 1 for list 1; a value of 1 means two active references by
     default. */
  uint8_t pps_num_ref_idx_default_active_minus1[2];
  uint8_t pps_rpl1_idx_present_flag;
  uint8_t pps_weighted_pred_flag;
  uint8_t pps_weighted_bipred_flag;
  uint8_t pps_ref_wraparound_enabled_flag;
  uint16_t pps_pic_width_minus_wraparound_offset;
  /* Signed offset from 26: a value of 6 gives an initial QP of 32. */
  int8_t pps_init_qp_minus26;
  uint8_t pps_cu_qp_delta_enabled_flag;
  uint8_t pps_chroma_tool_offsets_present_flag;
  int8_t pps_cb_qp_offset;
  int8_t pps_cr_qp_offset;
  uint8_t pps_joint_cbcr_qp_offset_present_flag;
  int8_t pps_joint_cbcr_qp_offset_value;
  uint8_t pps_slice_chroma_qp_offsets_present_flag;
  uint8_t pps_cu_chroma_qp_offset_list_enabled_flag;
  /* Number of valid entries in the three offset lists below, which share one index and have six
     slots each. */
  uint8_t chroma_qp_offset_list_len;
  int8_t pps_cb_qp_offset_list[6];
  int8_t pps_cr_qp_offset_list[6];
  int8_t pps_joint_cbcr_qp_offset_list[6];
  uint8_t pps_deblocking_filter_control_present_flag;
  uint8_t pps_deblocking_filter_override_enabled_flag;
  uint8_t pps_deblocking_filter_disabled_flag;
  uint8_t pps_dbf_info_in_ph_flag;
  /* Deblocking offsets are stored halved: -3 stands for an offset of -6. */
  int8_t pps_luma_beta_offset_div2;
  int8_t pps_luma_tc_offset_div2;
  int8_t pps_cb_beta_offset_div2;
  int8_t pps_cb_tc_offset_div2;
  int8_t pps_cr_beta_offset_div2;
  int8_t pps_cr_tc_offset_div2;
  /* For this group of in_ph flags, 1 places the data in the picture header and 0 in the slice
     headers. */
  uint8_t pps_rpl_info_in_ph_flag;
  uint8_t pps_sao_info_in_ph_flag;
  uint8_t pps_alf_info_in_ph_flag;
  uint8_t pps_wp_info_in_ph_flag;
  uint8_t pps_qp_delta_info_in_ph_flag;
  uint8_t pps_picture_header_extension_present_flag;
  uint8_t pps_slice_header_extension_present_flag;
} vvc_pps_info;

/* Embeds both parameter records by value, so it is larger than the 56 KB reference list table
   alone; pass it by pointer. */
typedef struct vvc_stream_info {
  uint8_t* data;
  int32_t size;
  int32_t vpsSeen;
  int32_t spsSeen;
  int32_t ppsSeen;
  int32_t apsSeen;
  /* One SPS and one PPS fit here, so a later set of the same kind takes the place of an earlier
     one. */
  vvc_sps_info sequence;
  vvc_pps_info pictureParameters;
} vvc_stream_info;

/* SubWidthC and SubHeightC by chroma_format_idc. */
extern const int32_t m_winUnitX[4];
/* Both tables have four entries, so check that the format is 0 to 3 before indexing. Only 4:2:0
   (1) gives 2 here, whereas the horizontal table also gives 2 for 4:2:2 (2), which keeps full
   chroma height. */
extern const int32_t m_winUnitY[4];

/* "kemvvc-ed789be" */
extern const char kVvcDecoderVersion[];

#ifdef __cplusplus
}
#endif
