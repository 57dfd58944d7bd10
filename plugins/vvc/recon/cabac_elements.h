// Readers of single CABAC-coded syntax elements: each one holds the element's
// binarisation and the choice of context for each bin. Neighbour-dependent
// context choices take the neighbour facts as arguments; a neighbour that is
// not available is passed as false (or its condition as 0).
//
// Values are returned as decoded; range checks are the syntax parsers' job.
#pragma once

#include <cstdint>

#include "cabac.h"

// --- helpers shared by several elements -----------------------------------

// Truncated unary over bypass bins: the number of leading 1 bins, at most cMax.
uint32_t VVCD_CABAC_TruncUnaryBypass(VVCD_CABAC_Ctx* ctx, uint32_t cMax);
// Truncated unary whose first bin uses ctxIdx and the rest are bypass.
uint32_t VVCD_CABAC_TruncUnaryFirstCtx(VVCD_CABAC_Ctx* ctx, int ctxIdx, uint32_t cMax);
// Truncated binary over bypass bins for cMax + 1 symbols.
uint32_t VVCD_CABAC_TruncBinaryBypass(VVCD_CABAC_Ctx* ctx, uint32_t cMax);
// k-th order Exp-Golomb over bypass bins. A prefix longer than 31 bins cannot
// code a 32-bit value: the reader stops and returns UINT32_MAX.
uint32_t VVCD_CABAC_ExpGolombBypass(VVCD_CABAC_Ctx* ctx, uint32_t k);

// --- SAO --------------------------------------------------------------------

// sao_merge_left_flag and sao_merge_up_flag.
uint32_t VVCD_CABAC_sao_merge_flag(VVCD_CABAC_Ctx* ctx);
// sao_type_idx_luma / sao_type_idx_chroma: 0 off, 1 band offset, 2 edge offset.
uint32_t VVCD_CABAC_sao_type_idx(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_sao_offset_abs(VVCD_CABAC_Ctx* ctx, int bitDepth);
uint32_t VVCD_CABAC_sao_offset_sign_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_sao_band_position(VVCD_CABAC_Ctx* ctx);
// sao_eo_class_luma / sao_eo_class_chroma.
uint32_t VVCD_CABAC_sao_eo_class(VVCD_CABAC_Ctx* ctx);

// --- coding tree -------------------------------------------------------------

// leftHeightSmaller: the left neighbour is available and lower than the node;
// aboveWidthSmaller: the above neighbour is available and narrower. The five
// allow flags are those of the node.
uint32_t VVCD_CABAC_split_cu_flag(VVCD_CABAC_Ctx* ctx, bool leftHeightSmaller,
                                  bool aboveWidthSmaller, bool allowSplitQt, bool allowSplitBtVer,
                                  bool allowSplitBtHor, bool allowSplitTtVer,
                                  bool allowSplitTtHor);
// leftDeeper / aboveDeeper: the neighbour is available and its quad-tree depth
// exceeds cqtDepth.
uint32_t VVCD_CABAC_split_qt_flag(VVCD_CABAC_Ctx* ctx, bool leftDeeper, bool aboveDeeper,
                                  int cqtDepth);
// Neighbour sizes are used only when both neighbours are available.
uint32_t VVCD_CABAC_mtt_split_cu_vertical_flag(VVCD_CABAC_Ctx* ctx, int cbWidth, int cbHeight,
                                               bool availableLeft, int leftHeight,
                                               bool availableAbove, int aboveWidth,
                                               bool allowSplitBtVer, bool allowSplitTtVer,
                                               bool allowSplitBtHor, bool allowSplitTtHor);
uint32_t VVCD_CABAC_mtt_split_cu_binary_flag(VVCD_CABAC_Ctx* ctx, bool vertical, int mttDepth);
// Either available neighbour is intra.
uint32_t VVCD_CABAC_non_inter_flag(VVCD_CABAC_Ctx* ctx, bool neighbourIntra);

// --- coding unit ---------------------------------------------------------------

uint32_t VVCD_CABAC_cu_skip_flag(VVCD_CABAC_Ctx* ctx, bool leftSkip, bool aboveSkip);
uint32_t VVCD_CABAC_pred_mode_ibc_flag(VVCD_CABAC_Ctx* ctx, bool leftIbc, bool aboveIbc);
// Either available neighbour is intra.
uint32_t VVCD_CABAC_pred_mode_flag(VVCD_CABAC_Ctx* ctx, bool neighbourIntra);
uint32_t VVCD_CABAC_cu_act_enabled_flag(VVCD_CABAC_Ctx* ctx);

// --- intra -----------------------------------------------------------------------

uint32_t VVCD_CABAC_intra_bdpcm_luma_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_intra_bdpcm_luma_dir_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_intra_mip_flag(VVCD_CABAC_Ctx* ctx, int cbWidth, int cbHeight, bool leftMip,
                                   bool aboveMip);
uint32_t VVCD_CABAC_intra_mip_transposed_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_intra_mip_mode(VVCD_CABAC_Ctx* ctx, int cbWidth, int cbHeight);
uint32_t VVCD_CABAC_intra_luma_ref_idx(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_intra_subpartitions_mode_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_intra_subpartitions_split_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_intra_luma_mpm_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_intra_luma_not_planar_flag(VVCD_CABAC_Ctx* ctx, bool isp);
uint32_t VVCD_CABAC_intra_luma_mpm_idx(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_intra_luma_mpm_remainder(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_intra_bdpcm_chroma_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_intra_bdpcm_chroma_dir_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_cclm_mode_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_cclm_mode_idx(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_intra_chroma_pred_mode(VVCD_CABAC_Ctx* ctx);

// --- inter -----------------------------------------------------------------------

uint32_t VVCD_CABAC_general_merge_flag(VVCD_CABAC_Ctx* ctx);
// 0 PRED_L0, 1 PRED_L1, 2 PRED_BI (only when cbWidth + cbHeight > 12).
uint32_t VVCD_CABAC_inter_pred_idc(VVCD_CABAC_Ctx* ctx, int cbWidth, int cbHeight);
// Neighbour conditions: available and coded with affine or subblock merge.
uint32_t VVCD_CABAC_inter_affine_flag(VVCD_CABAC_Ctx* ctx, bool leftAffine, bool aboveAffine);
uint32_t VVCD_CABAC_cu_affine_type_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_sym_mvd_flag(VVCD_CABAC_Ctx* ctx);
// ref_idx_l0 / ref_idx_l1 with numRefIdxActive > 1.
uint32_t VVCD_CABAC_ref_idx(VVCD_CABAC_Ctx* ctx, int numRefIdxActive);
// mvp_l0_flag / mvp_l1_flag.
uint32_t VVCD_CABAC_mvp_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_amvr_flag(VVCD_CABAC_Ctx* ctx, bool affine);
uint32_t VVCD_CABAC_amvr_precision_idx(VVCD_CABAC_Ctx* ctx, bool ibc, bool affine);
uint32_t VVCD_CABAC_bcw_idx(VVCD_CABAC_Ctx* ctx, bool noBackwardPred);
uint32_t VVCD_CABAC_cu_coded_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_cu_sbt_flag(VVCD_CABAC_Ctx* ctx, int cbWidth, int cbHeight);
uint32_t VVCD_CABAC_cu_sbt_quad_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_cu_sbt_horizontal_flag(VVCD_CABAC_Ctx* ctx, int cbWidth, int cbHeight);
uint32_t VVCD_CABAC_cu_sbt_pos_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_lfnst_idx(VVCD_CABAC_Ctx* ctx, bool dualTree);
uint32_t VVCD_CABAC_mts_idx(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_regular_merge_flag(VVCD_CABAC_Ctx* ctx, bool skipped);
uint32_t VVCD_CABAC_mmvd_merge_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_mmvd_cand_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_mmvd_distance_idx(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_mmvd_direction_idx(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_ciip_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_merge_subblock_flag(VVCD_CABAC_Ctx* ctx, bool leftAffine, bool aboveAffine);
uint32_t VVCD_CABAC_merge_subblock_idx(VVCD_CABAC_Ctx* ctx, int numCandidates);
// merge_idx (regular or IBC candidates), and merge_gpm_idx0 / merge_gpm_idx1
// with cMax = candidates - 1 and - 2: all read as truncated unary with cMax.
uint32_t VVCD_CABAC_merge_idx(VVCD_CABAC_Ctx* ctx, int cMax);
uint32_t VVCD_CABAC_merge_gpm_partition_idx(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_abs_mvd_greater0_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_abs_mvd_greater1_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_abs_mvd_minus2(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_mvd_sign_flag(VVCD_CABAC_Ctx* ctx);

// --- transform unit ----------------------------------------------------------------

uint32_t VVCD_CABAC_tu_y_coded_flag(VVCD_CABAC_Ctx* ctx, bool bdpcm, bool isp, bool prevTuCbfY);
uint32_t VVCD_CABAC_tu_cb_coded_flag(VVCD_CABAC_Ctx* ctx, bool bdpcmChroma);
uint32_t VVCD_CABAC_tu_cr_coded_flag(VVCD_CABAC_Ctx* ctx, bool bdpcmChroma, bool cbCoded);
// cu_qp_delta_abs: prefix and Exp-Golomb suffix combined.
uint32_t VVCD_CABAC_cu_qp_delta_abs(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_cu_qp_delta_sign_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_cu_chroma_qp_offset_flag(VVCD_CABAC_Ctx* ctx);
uint32_t VVCD_CABAC_cu_chroma_qp_offset_idx(VVCD_CABAC_Ctx* ctx, int listLength);
uint32_t VVCD_CABAC_transform_skip_flag(VVCD_CABAC_Ctx* ctx, int cIdx);
uint32_t VVCD_CABAC_tu_joint_cbcr_residual_flag(VVCD_CABAC_Ctx* ctx, bool cbCoded, bool crCoded);
// last_sig_coeff_x_prefix (y = false) and last_sig_coeff_y_prefix (y = true).
// log2TbSize is the transform block's width (height) and log2ZoSize its
// size after zero-out.
uint32_t VVCD_CABAC_last_sig_coeff_prefix(VVCD_CABAC_Ctx* ctx, bool y, int cIdx, int log2TbSize,
                                          int log2ZoSize);
// The last position from a prefix: reads the suffix when the prefix exceeds 3.
uint32_t VVCD_CABAC_last_sig_coeff_position(VVCD_CABAC_Ctx* ctx, uint32_t prefix);

namespace vvcd_cabac_detail {

// The two functions above for either kind of state (the residual coding
// calls them on its engine in locals); first is the first context of the x
// or y prefix.
template <class E>
__attribute__((always_inline)) inline uint32_t lastSigCoeffPrefix(E& e, int32_t* p0, int32_t* p1,
                                                                  int first, bool chroma,
                                                                  int log2TbSize, int log2ZoSize) {
  int offset, shift;
  if (!chroma) {
    offset = VVCD_CABAC_LastPosLumaOffset[log2TbSize < 0 ? 0 : (log2TbSize > 6 ? 6 : log2TbSize)];
    shift = (log2TbSize + 1) >> 2;
  } else {
    offset = 20;
    const int size = 1 << log2TbSize;
    shift = size >> 3 > 2 ? 2 : size >> 3;
  }
  const uint32_t cMax = static_cast<uint32_t>((log2ZoSize << 1) - 1);
  uint32_t prefix = 0;
  while (prefix < cMax && decodeBin(e, p0, p1, first + offset + static_cast<int>(prefix >> shift)))
    ++prefix;
  return prefix;
}

template <class E>
inline uint32_t lastSigCoeffPosition(E& e, uint32_t prefix) {
  if (prefix <= 3) return prefix;
  const uint32_t suffixBins = (prefix >> 1) - 1;
  const uint32_t suffix = decodeBypassBins(e, suffixBins);
  return (1u << suffixBins) * (2 + (prefix & 1)) + suffix;
}

}  // namespace vvcd_cabac_detail

// --- end of slice, tile and substream ---------------------------------------------

// end_of_slice_one_bit, end_of_tile_one_bit, end_of_subset_one_bit.
inline uint32_t VVCD_CABAC_end_of_substream_bit(VVCD_CABAC_Ctx* ctx) {
  return VVCD_CABAC_DecodeTerminate(ctx);
}
