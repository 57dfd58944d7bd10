// Records of the structures the VPS, SPS and DCI share: profile, tier and
// level with the general constraints, VUI, HRD timing and DPB sizes.
#pragma once

#include <cstdint>
#include <vector>

namespace vvc {

// Sizes the per-sublayer DPB arrays; the HRD and DPB parsers also bound their sublayer index by
// it.
constexpr int kMaxSubLayers = 7;  // TemporalId 0..6
constexpr int kMaxCpbCount = 32;  // hrd_cpb_cnt_minus1 <= 31

// The defaults describe a stream without restrictions: flags false and limits at what a coded 0
// would give. They stay in force when gci_present_flag is 0, because the parser then writes
// nothing else. The parser's pointer tables list these flags in coded order for both reading and
// operator==, so a new flag has to be added there as well.
struct VvcConstraintInfo {
  bool gci_present_flag = false;
  bool gci_intra_only_constraint_flag = false;
  bool gci_all_layers_independent_constraint_flag = false;
  bool gci_one_au_only_constraint_flag = false;
  // Runs from 16 down to 8, since the parser refuses an idc above 8.
  int maxBitDepth = 16;       // 16 - gci_sixteen_minus_max_bitdepth_constraint_idc
  int maxChromaFormat = 3;    // 3 - gci_three_minus_max_chroma_format_constraint_idc
  bool gci_no_mixed_nalu_types_in_pic_constraint_flag = false;
  bool gci_no_trail_constraint_flag = false;
  bool gci_no_stsa_constraint_flag = false;
  bool gci_no_rasl_constraint_flag = false;
  bool gci_no_radl_constraint_flag = false;
  bool gci_no_idr_constraint_flag = false;
  bool gci_no_cra_constraint_flag = false;
  bool gci_no_gdr_constraint_flag = false;
  bool gci_no_aps_constraint_flag = false;
  bool gci_no_idr_rpl_constraint_flag = false;
  bool gci_one_tile_per_pic_constraint_flag = false;
  bool gci_pic_header_in_slice_header_constraint_flag = false;
  bool gci_one_slice_per_pic_constraint_flag = false;
  bool gci_no_rectangular_slice_constraint_flag = false;
  bool gci_one_slice_per_subpic_constraint_flag = false;
  bool gci_no_subpic_info_constraint_flag = false;
  // Two coded bits give 8 down to 5; an idc of 2 gives 6, a CTU of 64 samples.
  int maxLog2CtuSize = 8;     // 8 - gci_three_minus_max_log2_ctu_size_constraint_idc
  bool gci_no_partition_constraints_override_constraint_flag = false;
  bool gci_no_mtt_constraint_flag = false;
  bool gci_no_qtbtt_dual_tree_intra_constraint_flag = false;
  bool gci_no_palette_constraint_flag = false;
  bool gci_no_ibc_constraint_flag = false;
  bool gci_no_isp_constraint_flag = false;
  bool gci_no_mrl_constraint_flag = false;
  bool gci_no_mip_constraint_flag = false;
  bool gci_no_cclm_constraint_flag = false;
  bool gci_no_ref_pic_resampling_constraint_flag = false;
  bool gci_no_res_change_in_clvs_constraint_flag = false;
  bool gci_no_weighted_prediction_constraint_flag = false;
  bool gci_no_ref_wraparound_constraint_flag = false;
  bool gci_no_temporal_mvp_constraint_flag = false;
  bool gci_no_sbtmvp_constraint_flag = false;
  bool gci_no_amvr_constraint_flag = false;
  bool gci_no_bdof_constraint_flag = false;
  bool gci_no_smvd_constraint_flag = false;
  bool gci_no_dmvr_constraint_flag = false;
  bool gci_no_mmvd_constraint_flag = false;
  bool gci_no_affine_motion_constraint_flag = false;
  bool gci_no_prof_constraint_flag = false;
  bool gci_no_bcw_constraint_flag = false;
  bool gci_no_ciip_constraint_flag = false;
  bool gci_no_gpm_constraint_flag = false;
  bool gci_no_luma_transform_size_64_constraint_flag = false;
  bool gci_no_transform_skip_constraint_flag = false;
  bool gci_no_bdpcm_constraint_flag = false;
  bool gci_no_mts_constraint_flag = false;
  bool gci_no_lfnst_constraint_flag = false;
  bool gci_no_joint_cbcr_constraint_flag = false;
  bool gci_no_sbt_constraint_flag = false;
  bool gci_no_act_constraint_flag = false;
  bool gci_no_explicit_scaling_list_constraint_flag = false;
  bool gci_no_dep_quant_constraint_flag = false;
  bool gci_no_sign_data_hiding_constraint_flag = false;
  bool gci_no_cu_qp_delta_constraint_flag = false;
  bool gci_no_chroma_qp_offset_constraint_flag = false;
  bool gci_no_sao_constraint_flag = false;
  bool gci_no_alf_constraint_flag = false;
  bool gci_no_ccalf_constraint_flag = false;
  bool gci_no_lmcs_constraint_flag = false;
  bool gci_no_ladf_constraint_flag = false;
  bool gci_no_virtual_boundaries_constraint_flag = false;
  // Count of reserved bits that followed the flags. Their values are not kept, because the parser
  // accepts only zeros.
  uint32_t gci_num_reserved_bits = 0;

  bool operator==(const VvcConstraintInfo& o) const;
};

// When parseProfileTierLevel is told that profile and tier are not coded, the profile, tier, gci
// and sub-profile fields keep what the record held before the call.
struct VvcProfileTierLevel {
  int general_profile_idc = 0;
  bool general_tier_flag = false;
  int general_level_idc = 0;
  bool ptl_frame_only_constraint_flag = false;
  bool ptl_multilayer_enabled_flag = false;
  VvcConstraintInfo gci;
  // Set for sublayers below the highest one only, which has no flag because it takes
  // general_level_idc.
  bool ptl_sublayer_level_present_flag[8] = {};
  // After a parse, the entries from 0 to the highest sublayer hold usable levels, either coded or
  // inherited from the next sublayer up.
  int sublayer_level_idc[8] = {};
  // Equals the length of general_sub_profile_idc after a parse that included profile and tier.
  int ptl_num_sub_profiles = 0;
  std::vector<uint32_t> general_sub_profile_idc;
};

// Equality used for repeated DCIs.
bool isSamePtl(const VvcProfileTierLevel& a, const VvcProfileTierLevel& b);
inline bool ptlEqual(const VvcProfileTierLevel& a, const VvcProfileTierLevel& b) {
  return isSamePtl(a, b);
}

// Defaults are what a reader sees when the matching present flag is 0; the colour codes then hold
// 2, the unspecified value.
struct VvcVui {
  bool vui_progressive_source_flag = false;
  bool vui_interlaced_source_flag = false;
  bool vui_non_packed_constraint_flag = false;
  bool vui_non_projected_constraint_flag = false;
  bool vui_aspect_ratio_info_present_flag = false;
  bool vui_aspect_ratio_constant_flag = false;
  int vui_aspect_ratio_idc = 0;
  // Coded only when vui_aspect_ratio_idc is 255; otherwise width and height stay 0 and the idc
  // alone gives the ratio.
  int vui_sar_width = 0;
  int vui_sar_height = 0;
  bool vui_overscan_info_present_flag = false;
  bool vui_overscan_appropriate_flag = false;
  bool vui_colour_description_present_flag = false;
  int vui_colour_primaries = 2;
  int vui_transfer_characteristics = 2;
  int vui_matrix_coeffs = 2;
  bool vui_full_range_flag = false;
  bool vui_chroma_loc_info_present_flag = false;
  // A progressive, non-interlaced source fills the frame type only; other combinations fill the
  // two field types and leave this one at its default.
  uint32_t vui_chroma_sample_loc_type_frame = 6;
  uint32_t vui_chroma_sample_loc_type_top_field = 6;
  uint32_t vui_chroma_sample_loc_type_bottom_field = 6;
};

// Timing and buffer settings shared by the sublayer records. If neither the NAL nor the VCL flag
// is set, the fields after those flags keep their defaults.
class VvcGeneralHrd {
 public:
  virtual ~VvcGeneralHrd() = default;
  // A clock tick lasts num_units_in_tick / time_scale seconds: 1001 over 60000 is about 16.7 ms.
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
  bool general_nal_hrd_params_present_flag = false;
  bool general_vcl_hrd_params_present_flag = false;
  bool general_same_pic_timing_in_all_ols_flag = true;
  bool general_du_hrd_params_present_flag = false;
  uint32_t tick_divisor_minus2 = 0;
  uint32_t bit_rate_scale = 0;
  uint32_t cpb_size_scale = 0;
  uint32_t cpb_size_du_scale = 0;
  uint32_t hrd_cpb_cnt_minus1 = 0;
};

// Indexed by CPB, from 0 to hrd_cpb_cnt_minus1; later slots are not written. The two du arrays are
// filled only when general_du_hrd_params_present_flag is set.
struct VvcCpbValues {
  uint32_t bit_rate_value_minus1[kMaxCpbCount] = {};
  uint32_t cpb_size_value_minus1[kMaxCpbCount] = {};
  uint32_t cpb_size_du_value_minus1[kMaxCpbCount] = {};
  uint32_t bit_rate_du_value_minus1[kMaxCpbCount] = {};
  bool cbr_flag[kMaxCpbCount] = {};
};

// One record per sublayer: the parser takes an array of these and indexes it by sublayer.
class VvcOlsHrd {
 public:
  virtual ~VvcOlsHrd() = default;
  bool fixed_pic_rate_general_flag = false;
  bool fixed_pic_rate_within_cvs_flag = false;
  uint32_t elemental_duration_in_tc_minus1 = 0;
  bool low_delay_hrd_flag = false;
  VvcCpbValues kind[2];  // 0 NAL, 1 VCL
};

// Without per-sublayer information only the entry of the highest sublayer is parsed, and the lower
// ones are left as they were.
struct VvcDpbParameters {
  uint32_t max_dec_pic_buffering[kMaxSubLayers] = {};  // dpb_max_dec_pic_buffering_minus1 + 1
  uint32_t max_num_reorder_pics[kMaxSubLayers] = {};
  uint32_t max_latency_increase_plus1[kMaxSubLayers] = {};
};

}  // namespace vvc
