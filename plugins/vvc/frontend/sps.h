// Sequence parameter set record: the syntax elements under their H.266
// names, plus the values derived from them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ptl_hrd_vui.h"
#include "ref_pic_list.h"

namespace vvc {

struct VvcWindow {
  uint8_t enabled = 0;
  int32_t left = 0, right = 0, top = 0, bottom = 0;  // in chroma units
};

class VvcChromaQpTables {
 public:
  int qpBdOffsetC = 12;
  bool sameTableForChroma = true;
  int numTables = 1;
  int qp_table_start_minus26[3] = {};
  int num_points_in_qp_table_minus1[3] = {};
  std::vector<int> delta_qp_in_val_minus1[3] = {{0}, {0}, {0}};
  std::vector<int> deltaQpOutVal[3] = {{0}, {0}, {0}};  // sps_delta_qp_in_val_minus1 ^ sps_delta_qp_diff_val
  std::map<int, int> table[3];
  // The three tables again as arrays over QPs -kMaxQpBdOffsetC..63, made by
  // deriveChromaQpTables: the parsing threads look up the chroma QPs of
  // every coding unit.
  static constexpr int kMaxQpBdOffsetC = 48;
  int8_t flatTable[3][kMaxQpBdOffsetC + 64] = {};
  bool flatReady = false;

  void copyChromaQpParams(const VvcChromaQpTables& source, int qpBdOffset);
  void deriveChromaQpTables();
  // component 0 Cb, 1 Cr, 2 joint Cb-Cr. Never throws (it runs on the
  // parsing threads): the QP is clipped to [-QpBdOffsetC, 63] and a table
  // that was never derived (joint Cb-Cr off with separate tables) maps a QP
  // to itself.
  int lookupChromaQpMapping(int component, int qp) const;
};

class VvcSps {
 public:
  virtual ~VvcSps() = default;

  int sps_seq_parameter_set_id = 0;
  int sps_video_parameter_set_id = 0;
  int maxSubLayers = 1;  // sps_max_sublayers_minus1 + 1
  int sps_chroma_format_idc = 1;
  int sps_log2_ctu_size_minus5 = 0;
  int ctbLog2SizeY = 5;
  int ctbSizeY = 32;
  bool sps_ptl_dpb_hrd_params_present_flag = false;
  VvcProfileTierLevel profileTierLevel;
  bool sps_gdr_enabled_flag = false;
  bool sps_ref_pic_resampling_enabled_flag = false;
  bool sps_res_change_in_clvs_allowed_flag = false;
  uint32_t sps_pic_width_max_in_luma_samples = 352;
  uint32_t sps_pic_height_max_in_luma_samples = 288;
  uint32_t picWidthInCtbsY = 0;
  uint32_t picHeightInCtbsY = 0;
  VvcWindow conformanceWindow;
  bool conformanceWindowActive = false;

  bool sps_subpic_info_present_flag = false;
  uint32_t numSubPics = 1;
  bool sps_independent_subpics_flag = true;
  bool sps_subpic_same_size_flag = false;
  std::vector<uint32_t> subPicCtuTopLeftX{0}, subPicCtuTopLeftY{0}, subPicWidth{0}, subPicHeight{0};
  std::vector<uint8_t> subPicTreatedAsPic{1};
  std::vector<uint8_t> loopFilterAcrossSubPic{0};
  int subPicIdLen = 16;  // sps_subpic_id_len_minus1 + 1
  bool sps_subpic_id_mapping_explicitly_signalled_flag = false;
  bool sps_subpic_id_mapping_present_flag = false;
  std::vector<uint16_t> subPicId{0};

  int sps_bitdepth_minus8 = 0;
  int bitDepth = 8;  // luma and chroma
  int qpBdOffset = 0;
  bool sps_entropy_coding_sync_enabled_flag = false;
  bool sps_entry_point_offsets_present_flag = false;
  int log2MaxPicOrderCntLsb = 4;  // sps_log2_max_pic_order_cnt_lsb_minus4 + 4
  bool sps_poc_msb_cycle_flag = false;
  int pocMsbCycleLen = 1;  // sps_poc_msb_cycle_len_minus1 + 1
  int sps_num_extra_ph_bytes = 0;
  int sps_num_extra_sh_bytes = 0;
  uint8_t sps_extra_ph_bit_present_flag[16] = {};
  uint8_t sps_extra_sh_bit_present_flag[16] = {};
  int numExtraPhBits = 0;
  int numExtraShBits = 0;
  bool sps_sublayer_dpb_params_flag = false;
  VvcDpbParameters dpb;

  int minCbLog2SizeY = 2;
  int minCbSizeY = 4;
  bool sps_partition_constraints_override_enabled_flag = false;
  int sps_log2_diff_min_qt_min_cb_intra_slice_luma = 0;
  int sps_max_mtt_hierarchy_depth_intra_slice_luma = 0;
  int sps_log2_diff_max_bt_min_qt_intra_slice_luma = 0;
  int sps_log2_diff_max_tt_min_qt_intra_slice_luma = 0;
  bool sps_qtbtt_dual_tree_intra_flag = false;
  int sps_log2_diff_min_qt_min_cb_intra_slice_chroma = 0;
  int sps_max_mtt_hierarchy_depth_intra_slice_chroma = 0;
  int sps_log2_diff_max_bt_min_qt_intra_slice_chroma = 0;
  int sps_log2_diff_max_tt_min_qt_intra_slice_chroma = 0;
  int sps_log2_diff_min_qt_min_cb_inter_slice = 0;
  int sps_max_mtt_hierarchy_depth_inter_slice = 0;
  int sps_log2_diff_max_bt_min_qt_inter_slice = 0;
  int sps_log2_diff_max_tt_min_qt_inter_slice = 0;
  // Derived partition limits: [0] intra luma, [1] inter, [2] intra chroma.
  int minQtSize[3] = {};
  int maxBtSize[3] = {};
  int maxTtSize[3] = {};
  int maxMttDepth[3] = {};

  bool sps_max_luma_transform_size_64_flag = false;
  int maxTbSizeY = 32;
  bool sps_transform_skip_enabled_flag = false;
  int log2MaxTransformSkipSize = 2;  // sps_log2_transform_skip_max_size_minus2 + 2
  bool sps_bdpcm_enabled_flag = false;
  bool sps_mts_enabled_flag = false;
  bool sps_explicit_mts_intra_enabled_flag = false;
  bool sps_explicit_mts_inter_enabled_flag = false;
  bool sps_lfnst_enabled_flag = false;
  bool sps_joint_cbcr_enabled_flag = false;
  VvcChromaQpTables chromaQp;

  bool sps_sao_enabled_flag = false;
  bool sps_alf_enabled_flag = false;
  bool sps_ccalf_enabled_flag = false;
  bool sps_lmcs_enabled_flag = false;
  bool sps_weighted_pred_flag = false;
  bool sps_weighted_bipred_flag = false;
  bool sps_long_term_ref_pics_flag = false;
  bool sps_inter_layer_prediction_enabled_flag = false;
  bool sps_idr_rpl_present_flag = false;
  bool sps_rpl1_same_as_rpl0_flag = false;
  int numRplCandidates[2] = {};  // sps_num_ref_pic_lists[i]
  std::vector<RefPicListStruct> rplCandidates[2];
  uint8_t rplCandidateCountsDiffer = 0;

  bool sps_ref_wraparound_enabled_flag = false;
  bool sps_temporal_mvp_enabled_flag = false;
  bool sps_sbtmvp_enabled_flag = false;
  bool sps_amvr_enabled_flag = false;
  bool sps_bdof_enabled_flag = false;
  bool sps_bdof_control_present_in_ph_flag = false;
  bool sps_smvd_enabled_flag = false;
  bool sps_dmvr_enabled_flag = false;
  bool sps_dmvr_control_present_in_ph_flag = false;
  bool sps_mmvd_enabled_flag = false;
  bool sps_mmvd_fullpel_only_enabled_flag = false;
  int maxNumMergeCand = 6;
  bool sps_sbt_enabled_flag = false;
  bool sps_affine_enabled_flag = false;
  int maxNumSubblockMergeCand = 5;
  bool sps_6param_affine_enabled_flag = false;
  bool sps_affine_amvr_enabled_flag = false;
  bool sps_affine_prof_enabled_flag = false;
  bool sps_prof_control_present_in_ph_flag = false;
  bool sps_bcw_enabled_flag = false;
  bool sps_ciip_enabled_flag = false;
  bool sps_gpm_enabled_flag = false;
  int maxNumGpmMergeCand = 0;
  int log2ParMrgLevel = 2;
  bool sps_isp_enabled_flag = false;
  bool sps_mrl_enabled_flag = false;
  bool sps_mip_enabled_flag = false;
  bool sps_cclm_enabled_flag = false;
  bool sps_chroma_horizontal_collocated_flag = true;
  bool sps_chroma_vertical_collocated_flag = true;
  bool sps_palette_enabled_flag = false;
  bool sps_act_enabled_flag = false;
  int sps_min_qp_prime_ts = 0;
  bool sps_ibc_enabled_flag = false;
  int maxNumIbcMergeCand = 0;
  bool sps_ladf_enabled_flag = false;
  int numLadfIntervals = 0;  // sps_num_ladf_intervals_minus2 + 2
  int sps_ladf_lowest_interval_qp_offset = 0;
  int sps_ladf_qp_offset[4] = {};
  int ladfIntervalLowerBound[5] = {};
  bool sps_explicit_scaling_list_enabled_flag = false;
  bool sps_scaling_matrix_for_lfnst_disabled_flag = false;
  bool sps_scaling_matrix_for_alternative_colour_space_disabled_flag = false;
  bool sps_scaling_matrix_designated_colour_space_flag = false;
  bool sps_dep_quant_enabled_flag = false;
  bool sps_sign_data_hiding_enabled_flag = false;
  bool sps_virtual_boundaries_enabled_flag = false;
  bool sps_virtual_boundaries_present_flag = false;

  bool sps_timing_hrd_params_present_flag = false;
  VvcGeneralHrd generalHrd;
  bool sps_sublayer_cpb_params_present_flag = false;
  VvcOlsHrd olsHrd[kMaxSubLayers];
  bool sps_field_seq_flag = false;
  bool sps_vui_parameters_present_flag = false;
  uint32_t sps_vui_payload_size_minus1 = 0;
  VvcVui vui;
  bool sps_extension_flag = false;
  bool sps_range_extension_flag = false;
  // The seven range-extension flags in the order read; the third is the
  // extended-precision flag, the sixth enables high-precision weighted
  // prediction offsets.
  uint8_t rangeExtensionFlags[7] = {};
  bool extendedPrecision() const { return rangeExtensionFlags[2] != 0; }
  bool highPrecisionOffsets() const { return rangeExtensionFlags[5] != 0; }

  int nuhLayerId = 0;
  int temporalId = 0;

  // 4x4-unit address table for the block decoder: for every 4x4 luma unit
  // (one extra column and row), its CTU's raster index times the units per
  // CTU plus its z-free position inside the CTU, row by row with the stride
  // below. Built once, on first use (thread-safe).
  const std::vector<uint32_t>& unitAddressTable() const;
  uint32_t unitAddressStride() const;

  // Resizes every per-subpicture list; a count above 65535 fails with -1.
  int setNumSubPics(uint32_t count);
  void setNumRplCandidates(int list, int count);

 private:
  struct UnitAddresses {
    std::once_flag once;
    std::vector<uint32_t> table;
    uint32_t stride = 0;
  };
  void buildUnitAddressTable() const;
  std::shared_ptr<UnitAddresses> unitAddresses_ = std::make_shared<UnitAddresses>();
};

}  // namespace vvc
