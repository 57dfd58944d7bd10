// Picture header record (picture_header_structure).
#pragma once

#include <cstdint>
#include <vector>

#include "ref_pic_list.h"
#include "weight_table.h"

namespace vvc {

class VvcPicHeader {
 public:
  VvcPicHeader();
  virtual ~VvcPicHeader() = default;
  // Back to the state of a new record (every field at its constructor's
  // value, the weight table included), for a record used again.
  void resetPicHeader() { *this = VvcPicHeader(); }
  // Entry [list][refIdx] of the weight table; null for a negative index (or
  // one outside the table).
  WeightEntry* getWpEntries(int list, int refIdx);

  bool valid = false;
  bool ph_gdr_or_irap_pic_flag = false;
  bool ph_non_ref_pic_flag = false;
  bool ph_gdr_pic_flag = false;
  bool ph_inter_slice_allowed_flag = false;
  bool ph_intra_slice_allowed_flag = true;
  int ph_pic_parameter_set_id = -1;  // lookup key (read value modulo 256)
  int spsId = -1;
  uint32_t ph_pic_order_cnt_lsb = 0;
  int ph_recovery_poc_cnt = -1;
  bool ph_poc_msb_cycle_present_flag = false;
  uint32_t ph_poc_msb_cycle_val = 0;

  bool ph_alf_enabled_flag = false;
  std::vector<int> alfApsIdsLuma;  // ph_alf_aps_id_luma, ph_num_alf_aps_ids_luma entries
  bool ph_alf_cb_enabled_flag = false;
  bool ph_alf_cr_enabled_flag = false;
  int ph_alf_aps_id_chroma = 0;
  bool ph_alf_cc_cb_enabled_flag = false;
  int ph_alf_cc_cb_aps_id = -1;
  bool ph_alf_cc_cr_enabled_flag = false;
  int ph_alf_cc_cr_aps_id = -1;
  bool ph_lmcs_enabled_flag = false;
  int ph_lmcs_aps_id = 0;
  bool ph_chroma_residual_scale_flag = false;
  bool ph_explicit_scaling_list_enabled_flag = false;
  int ph_scaling_list_aps_id = 0;
  bool ph_virtual_boundaries_present_flag = false;
  bool ph_pic_output_flag = true;
  bool noOutputBeforeRecovery = false;

  RefPicListStruct rpl[2];
  int rplsIdx[2] = {-1, -1};  // -1: structure coded in the header

  bool ph_partition_constraints_override_flag = false;
  int ph_log2_diff_min_qt_min_cb_intra_slice_luma = 0;
  int ph_max_mtt_hierarchy_depth_intra_slice_luma = 0;
  int ph_log2_diff_max_bt_min_qt_intra_slice_luma = 0;
  int ph_log2_diff_max_tt_min_qt_intra_slice_luma = 0;
  int ph_log2_diff_min_qt_min_cb_intra_slice_chroma = 0;
  int ph_max_mtt_hierarchy_depth_intra_slice_chroma = 0;
  int ph_log2_diff_max_bt_min_qt_intra_slice_chroma = 0;
  int ph_log2_diff_max_tt_min_qt_intra_slice_chroma = 0;
  int ph_log2_diff_min_qt_min_cb_inter_slice = 0;
  int ph_max_mtt_hierarchy_depth_inter_slice = 0;
  int ph_log2_diff_max_bt_min_qt_inter_slice = 0;
  int ph_log2_diff_max_tt_min_qt_inter_slice = 0;
  // [0] intra luma, [1] inter, [2] intra chroma.
  int minQtSize[3] = {};
  int maxMttDepth[3] = {};
  int maxBtSize[3] = {};
  int maxTtSize[3] = {};

  uint32_t ph_cu_qp_delta_subdiv_intra_slice = 0;
  uint32_t ph_cu_chroma_qp_offset_subdiv_intra_slice = 0;
  uint32_t ph_cu_qp_delta_subdiv_inter_slice = 0;
  uint32_t ph_cu_chroma_qp_offset_subdiv_inter_slice = 0;
  bool ph_temporal_mvp_enabled_flag = false;
  bool ph_collocated_from_l0_flag = true;
  uint32_t ph_collocated_ref_idx = 0;
  int maxNumSubblockMergeCand = 5;
  bool ph_mmvd_fullpel_only_flag = false;
  bool ph_mvd_l1_zero_flag = false;
  bool ph_bdof_disabled_flag = false;
  bool ph_dmvr_disabled_flag = false;
  bool ph_prof_disabled_flag = false;
  uint32_t num_l0_weights = 0;
  uint32_t num_l1_weights = 0;
  WeightTable weights;
  int32_t ph_qp_delta = 0;
  bool ph_joint_cbcr_sign_flag = false;
  bool ph_sao_luma_enabled_flag = false;
  bool ph_sao_chroma_enabled_flag = false;
  bool ph_deblocking_params_present_flag = false;
  bool ph_deblocking_filter_disabled_flag = false;
  // luma beta, luma tc, Cb beta, Cb tc, Cr beta, Cr tc
  int8_t deblockingOffsets[6] = {};
  uint32_t ph_extension_length = 0;
};

}  // namespace vvc
