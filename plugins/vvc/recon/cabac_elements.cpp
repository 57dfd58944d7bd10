/*
 * Turns bins into syntax element values: a function picks a context from block shape, neighbours
 * or coding mode, then undoes the element's binarisation with the helpers at the top. Decoding
 * moves the reader and engine in ctx, and context-coded bins also adapt their model, so calls must
 * follow bitstream order and an element must be decoded once. Whether an element is present at all
 * is mostly for the caller to decide, as an unwanted call would consume bins of the next element.
 * Range checks on the results and overrun checks are not done here; an Exp-Golomb code that is too
 * long comes back as UINT32_MAX.
 */
#include "cabac_elements.h"

namespace {

// v must not be 0, for which __builtin_clz is undefined.
inline int floorLog2(uint32_t v) { return 31 - __builtin_clz(v); }

inline uint32_t bin(VVCD_CABAC_Ctx* ctx, int ctxIdx) { return VVCD_CABAC_DecodeBin(ctx, ctxIdx); }

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

uint32_t VVCD_CABAC_TruncUnaryBypass(VVCD_CABAC_Ctx* ctx, uint32_t cMax) {
  // Reaching cMax ends the code without a closing 0: with cMax 4, bins 1111 give 4 and bins 10
  // give 1. This also bounds the loop on damaged data.
  uint32_t value = 0;
  while (value < cMax && VVCD_CABAC_DecodeBypass(ctx)) ++value;
  return value;
}

uint32_t VVCD_CABAC_TruncUnaryFirstCtx(VVCD_CABAC_Ctx* ctx, int ctxIdx, uint32_t cMax) {
  // With cMax 0 nothing is read and no context adapts; the test also keeps cMax - 1 from wrapping
  // below.
  if (cMax == 0 || !bin(ctx, ctxIdx)) return 0;
  return 1 + VVCD_CABAC_TruncUnaryBypass(ctx, cMax - 1);
}

uint32_t VVCD_CABAC_TruncBinaryBypass(VVCD_CABAC_Ctx* ctx, uint32_t cMax) {
  const uint32_t n = cMax + 1;
  const int k = floorLog2(n);
  // The first u values take k bits and the rest k + 1. For cMax 60, n is 61, k is 5 and u is 3:
  // values 0..2 use 5 bits, while 11111 followed by 1 gives 63 - 3 = 60. When n is a power of two,
  // u equals n and the code is plain k-bit.
  const uint32_t u = (1u << (k + 1)) - n;
  // cMax 0 makes k 0, and the multi-bin decoder needs at least one bin, so that case reads
  // nothing.
  uint32_t value = k > 0 ? VVCD_CABAC_DecodeBypassBins(ctx, static_cast<uint32_t>(k)) : 0;
  if (value >= u) value = ((value << 1) | VVCD_CABAC_DecodeBypass(ctx)) - u;
  return value;
}

uint32_t VVCD_CABAC_ExpGolombBypass(VVCD_CABAC_Ctx* ctx, uint32_t k) {
  uint64_t value = 0;
  while (VVCD_CABAC_DecodeBypass(ctx)) {
    // Each leading 1 skips a group of 2^k values and doubles the next group. Starting from k = 1,
    // bins 1 0 give 2 with k now 2, and suffix 11 makes the result 5.
    value += uint64_t{1} << k;
    // Stops an endless run of ones and keeps the suffix to 31 bits. The largest regular result
    // from k = 0 is 2^32 - 2, so UINT32_MAX stays free as a failure mark.
    if (++k > 31) return UINT32_MAX;
  }
  if (k > 0) value += VVCD_CABAC_DecodeBypassBins(ctx, k);
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// ---------------------------------------------------------------------------
// SAO

uint32_t VVCD_CABAC_sao_merge_flag(VVCD_CABAC_Ctx* ctx) {
  return bin(ctx, VVCD_CTX_SAO_MERGE_LEFT_FLAG);
}

uint32_t VVCD_CABAC_sao_type_idx(VVCD_CABAC_Ctx* ctx) {
  if (!bin(ctx, VVCD_CTX_SAO_TYPE_IDX_LUMA)) return 0;
  // Bin 0 gives 0, bins 10 give 1 and bins 11 give 2; the second bin is bypass coded.
  return VVCD_CABAC_DecodeBypass(ctx) ? 2 : 1;
}

uint32_t VVCD_CABAC_sao_offset_abs(VVCD_CABAC_Ctx* ctx, int bitDepth) {
  // The largest offset grows with bit depth up to 10: 7 at 8 bits, 31 at 10 bits and above. A
  // depth below 5 would make the shift count negative.
  const int depth = bitDepth < 10 ? bitDepth : 10;
  return VVCD_CABAC_TruncUnaryBypass(ctx, (1u << (depth - 5)) - 1);
}

uint32_t VVCD_CABAC_sao_offset_sign_flag(VVCD_CABAC_Ctx* ctx) { return VVCD_CABAC_DecodeBypass(ctx); }
uint32_t VVCD_CABAC_sao_band_position(VVCD_CABAC_Ctx* ctx) { return VVCD_CABAC_DecodeBypass5(ctx); }
uint32_t VVCD_CABAC_sao_eo_class(VVCD_CABAC_Ctx* ctx) { return VVCD_CABAC_DecodeBypass2(ctx); }

// ---------------------------------------------------------------------------
// Coding tree

uint32_t VVCD_CABAC_split_cu_flag(VVCD_CABAC_Ctx* ctx, bool leftHeightSmaller,
                                  bool aboveWidthSmaller, bool allowSplitQt, bool allowSplitBtVer,
                                  bool allowSplitBtHor, bool allowSplitTtVer,
                                  bool allowSplitTtHor) {
  // Allowed splits weighted with the quad split counting twice; the flag is
  // only coded when at least one split is allowed.
  const int allowed = 2 * allowSplitQt + allowSplitBtVer + allowSplitBtHor + allowSplitTtVer +
                      allowSplitTtHor;
  // Picks one of three sets of three contexts. One allowed binary split gives set 0; all five
  // splits weigh 6 and give (6 - 1) / 2 = 2.
  const int ctxSetIdx = allowed > 0 ? (allowed - 1) / 2 : 0;
  return bin(ctx, VVCD_CTX_SPLIT_CU_FLAG + leftHeightSmaller + aboveWidthSmaller + 3 * ctxSetIdx);
}

uint32_t VVCD_CABAC_split_qt_flag(VVCD_CABAC_Ctx* ctx, bool leftDeeper, bool aboveDeeper,
                                  int cqtDepth) {
  // Three contexts count the deeper neighbours, with a second set of three from quadtree depth 2
  // on.
  return bin(ctx, VVCD_CTX_SPLIT_QT_FLAG + leftDeeper + aboveDeeper + (cqtDepth >= 2 ? 3 : 0));
}

uint32_t VVCD_CABAC_mtt_split_cu_vertical_flag(VVCD_CABAC_Ctx* ctx, int cbWidth, int cbHeight,
                                               bool availableLeft, int leftHeight,
                                               bool availableAbove, int aboveWidth,
                                               bool allowSplitBtVer, bool allowSplitTtVer,
                                               bool allowSplitBtHor, bool allowSplitTtHor) {
  // The direction with more allowed splits decides the context; neighbour sizes matter only on a
  // tie.
  const int vertical = allowSplitBtVer + allowSplitTtVer;
  const int horizontal = allowSplitBtHor + allowSplitTtHor;
  int ctxInc;
  if (vertical > horizontal) {
    ctxInc = 4;
  } else if (vertical < horizontal) {
    ctxInc = 3;
  } else if (!availableLeft || !availableAbove || leftHeight <= 0 || aboveWidth <= 0) {
    // Besides missing neighbours, this catches sizes of 0 or less, which would break the divisions
    // below.
    ctxInc = 0;
  } else {
    // Compares how often the neighbour's size fits into the block along each edge. A 16x16 block
    // with an above neighbour 8 wide and a left one 16 high has dA 2 and dL 1, so context 2.
    const int dA = cbWidth / aboveWidth;
    const int dL = cbHeight / leftHeight;
    ctxInc = dA == dL ? 0 : (dA < dL ? 1 : 2);
  }
  return bin(ctx, VVCD_CTX_MTT_SPLIT_CU_VERTICAL_FLAG + ctxInc);
}

uint32_t VVCD_CABAC_mtt_split_cu_binary_flag(VVCD_CABAC_Ctx* ctx, bool vertical, int mttDepth) {
  // Four contexts: a vertical split at depth 0 or 1 uses 3, a deeper one uses 2.
  return bin(ctx, VVCD_CTX_MTT_SPLIT_CU_BINARY_FLAG + 2 * vertical + (mttDepth <= 1));
}

uint32_t VVCD_CABAC_non_inter_flag(VVCD_CABAC_Ctx* ctx, bool neighbourIntra) {
  return bin(ctx, VVCD_CTX_NON_INTER_FLAG + neighbourIntra);
}

// ---------------------------------------------------------------------------
// Coding unit

uint32_t VVCD_CABAC_cu_skip_flag(VVCD_CABAC_Ctx* ctx, bool leftSkip, bool aboveSkip) {
  // The context is the number of skipped neighbours, 0 to 2. H.266 counts an unavailable neighbour
  // as not skipped, so the caller passes false for it.
  return bin(ctx, VVCD_CTX_CU_SKIP_FLAG + leftSkip + aboveSkip);
}

uint32_t VVCD_CABAC_pred_mode_ibc_flag(VVCD_CABAC_Ctx* ctx, bool leftIbc, bool aboveIbc) {
  return bin(ctx, VVCD_CTX_PRED_MODE_IBC_FLAG + leftIbc + aboveIbc);
}

uint32_t VVCD_CABAC_pred_mode_flag(VVCD_CABAC_Ctx* ctx, bool neighbourIntra) {
  return bin(ctx, VVCD_CTX_PRED_MODE_FLAG + neighbourIntra);
}

uint32_t VVCD_CABAC_cu_act_enabled_flag(VVCD_CABAC_Ctx* ctx) {
  return bin(ctx, VVCD_CTX_CU_ACT_ENABLED_FLAG);
}

// ---------------------------------------------------------------------------
// Intra

uint32_t VVCD_CABAC_intra_bdpcm_luma_flag(VVCD_CABAC_Ctx* ctx) {
  return bin(ctx, VVCD_CTX_INTRA_BDPCM_LUMA_FLAG);
}

uint32_t VVCD_CABAC_intra_bdpcm_luma_dir_flag(VVCD_CABAC_Ctx* ctx) {
  return bin(ctx, VVCD_CTX_INTRA_BDPCM_LUMA_DIR_FLAG);
}

uint32_t VVCD_CABAC_intra_mip_flag(VVCD_CABAC_Ctx* ctx, int cbWidth, int cbHeight, bool leftMip,
                                   bool aboveMip) {
  // The ratio must exceed 2:1: 16x8 still counts its neighbours, while 32x8 takes context 3
  // whatever they are.
  const bool elongated = cbWidth > 2 * cbHeight || cbHeight > 2 * cbWidth;
  return bin(ctx, VVCD_CTX_INTRA_MIP_FLAG + (elongated ? 3 : leftMip + aboveMip));
}

uint32_t VVCD_CABAC_intra_mip_transposed_flag(VVCD_CABAC_Ctx* ctx) {
  return VVCD_CABAC_DecodeBypass(ctx);
}

uint32_t VVCD_CABAC_intra_mip_mode(VVCD_CABAC_Ctx* ctx, int cbWidth, int cbHeight) {
  uint32_t modes = 6;
  if (cbWidth == 4 && cbHeight == 4) {
    modes = 16;
  } else if (cbWidth == 4 || cbHeight == 4 || (cbWidth == 8 && cbHeight == 8)) {
    modes = 8;
  }
  // 16 and 8 modes give fixed codes of 4 and 3 bits. With 6 modes, 0 and 1 take two bits and 2 to
  // 5 take three.
  return VVCD_CABAC_TruncBinaryBypass(ctx, modes - 1);
}

uint32_t VVCD_CABAC_intra_luma_ref_idx(VVCD_CABAC_Ctx* ctx) {
  // Values 0, 1 and 2 are coded as 0, 10 and 11, each bin with a context of its own.
  if (!bin(ctx, VVCD_CTX_INTRA_LUMA_REF_IDX)) return 0;
  return bin(ctx, VVCD_CTX_INTRA_LUMA_REF_IDX + 1) ? 2 : 1;
}

uint32_t VVCD_CABAC_intra_subpartitions_mode_flag(VVCD_CABAC_Ctx* ctx) {
  return bin(ctx, VVCD_CTX_INTRA_SUBPARTITIONS_MODE_FLAG);
}

uint32_t VVCD_CABAC_intra_subpartitions_split_flag(VVCD_CABAC_Ctx* ctx) {
  return bin(ctx, VVCD_CTX_INTRA_SUBPARTITIONS_SPLIT_FLAG);
}

uint32_t VVCD_CABAC_intra_luma_mpm_flag(VVCD_CABAC_Ctx* ctx) {
  return bin(ctx, VVCD_CTX_INTRA_LUMA_MPM_FLAG);
}

uint32_t VVCD_CABAC_intra_luma_not_planar_flag(VVCD_CABAC_Ctx* ctx, bool isp) {
  return bin(ctx, VVCD_CTX_INTRA_LUMA_NOT_PLANAR_FLAG + (isp ? 0 : 1));
}

uint32_t VVCD_CABAC_intra_luma_mpm_idx(VVCD_CABAC_Ctx* ctx) {
  return VVCD_CABAC_TruncUnaryBypass(ctx, 4);
}

uint32_t VVCD_CABAC_intra_luma_mpm_remainder(VVCD_CABAC_Ctx* ctx) {
  // H.266 has 67 luma modes, 6 of them most probable; the other 61 are indexed 0..60.
  return VVCD_CABAC_TruncBinaryBypass(ctx, 60);
}

uint32_t VVCD_CABAC_intra_bdpcm_chroma_flag(VVCD_CABAC_Ctx* ctx) {
  return bin(ctx, VVCD_CTX_INTRA_BDPCM_CHROMA_FLAG);
}

uint32_t VVCD_CABAC_intra_bdpcm_chroma_dir_flag(VVCD_CABAC_Ctx* ctx) {
  return bin(ctx, VVCD_CTX_INTRA_BDPCM_CHROMA_DIR_FLAG);
}

uint32_t VVCD_CABAC_cclm_mode_flag(VVCD_CABAC_Ctx* ctx) { return bin(ctx, VVCD_CTX_CCLM_MODE_FLAG); }

uint32_t VVCD_CABAC_cclm_mode_idx(VVCD_CABAC_Ctx* ctx) {
  return VVCD_CABAC_TruncUnaryFirstCtx(ctx, VVCD_CTX_CCLM_MODE_IDX, 2);
}

uint32_t VVCD_CABAC_intra_chroma_pred_mode(VVCD_CABAC_Ctx* ctx) {
  // The one-bin code stands for 4, so the two bypass bins only need to cover 0..3.
  if (!bin(ctx, VVCD_CTX_INTRA_CHROMA_PRED_MODE)) return 4;
  return VVCD_CABAC_DecodeBypass2(ctx);
}

// ---------------------------------------------------------------------------
// Inter

uint32_t VVCD_CABAC_general_merge_flag(VVCD_CABAC_Ctx* ctx) {
  return bin(ctx, VVCD_CTX_GENERAL_MERGE_FLAG);
}

uint32_t VVCD_CABAC_inter_pred_idc(VVCD_CABAC_Ctx* ctx, int cbWidth, int cbHeight) {
  // 8x4 and 4x8 blocks cannot be bi-predicted in H.266, so the bin that signals value 2 is absent
  // for them.
  if (cbWidth + cbHeight > 12) {
    // Larger blocks get lower contexts: 8x8 gives 7 - (7 >> 1) = 4 and 128x128 gives 7 - (15 >> 1)
    // = 0. Context 5 is kept for the list choice below.
    const int ctxInc = 7 - ((1 + floorLog2(static_cast<uint32_t>(cbWidth)) +
                             floorLog2(static_cast<uint32_t>(cbHeight))) >> 1);
    if (bin(ctx, VVCD_CTX_INTER_PRED_IDC + ctxInc)) return 2;
  }
  return bin(ctx, VVCD_CTX_INTER_PRED_IDC + 5);
}

uint32_t VVCD_CABAC_inter_affine_flag(VVCD_CABAC_Ctx* ctx, bool leftAffine, bool aboveAffine) {
  return bin(ctx, VVCD_CTX_INTER_AFFINE_FLAG + leftAffine + aboveAffine);
}

uint32_t VVCD_CABAC_cu_affine_type_flag(VVCD_CABAC_Ctx* ctx) {
  return bin(ctx, VVCD_CTX_CU_AFFINE_TYPE_FLAG);
}

uint32_t VVCD_CABAC_sym_mvd_flag(VVCD_CABAC_Ctx* ctx) { return bin(ctx, VVCD_CTX_SYM_MVD_FLAG); }

uint32_t VVCD_CABAC_ref_idx(VVCD_CABAC_Ctx* ctx, int numRefIdxActive) {
  const uint32_t cMax = numRefIdxActive > 1 ? static_cast<uint32_t>(numRefIdxActive - 1) : 0;
  // A single active reference picture needs no bins, and the index is 0.
  if (cMax == 0 || !bin(ctx, VVCD_CTX_REF_IDX_L0)) return 0;
  // With two active pictures the index is settled after one bin; returning here also keeps cMax -
  // 2 from wrapping.
  if (cMax == 1 || !bin(ctx, VVCD_CTX_REF_IDX_L0 + 1)) return 1;
  return 2 + VVCD_CABAC_TruncUnaryBypass(ctx, cMax - 2);
}

uint32_t VVCD_CABAC_mvp_flag(VVCD_CABAC_Ctx* ctx) { return bin(ctx, VVCD_CTX_MVP_L0_FLAG); }

uint32_t VVCD_CABAC_amvr_flag(VVCD_CABAC_Ctx* ctx, bool affine) {
  return bin(ctx, VVCD_CTX_AMVR_FLAG + affine);
}

uint32_t VVCD_CABAC_amvr_precision_idx(VVCD_CABAC_Ctx* ctx, bool ibc, bool affine) {
  // IBC and affine blocks code one bin, so they return 0 or 1; other blocks reach 2 with a second
  // bin. That second bin shares context 1 with IBC.
  if (ibc) return bin(ctx, VVCD_CTX_AMVR_PRECISION_IDX + 1);
  if (affine) return bin(ctx, VVCD_CTX_AMVR_PRECISION_IDX + 2);
  if (!bin(ctx, VVCD_CTX_AMVR_PRECISION_IDX)) return 0;
  return 1 + bin(ctx, VVCD_CTX_AMVR_PRECISION_IDX + 1);
}

uint32_t VVCD_CABAC_bcw_idx(VVCD_CABAC_Ctx* ctx, bool noBackwardPred) {
  // Without backward prediction the index runs to 4, otherwise to 2, so a wrong flag would also
  // misplace the following bins.
  return VVCD_CABAC_TruncUnaryFirstCtx(ctx, VVCD_CTX_BCW_IDX, noBackwardPred ? 4 : 2);
}

uint32_t VVCD_CABAC_cu_coded_flag(VVCD_CABAC_Ctx* ctx) { return bin(ctx, VVCD_CTX_CU_CODED_FLAG); }

uint32_t VVCD_CABAC_cu_sbt_flag(VVCD_CABAC_Ctx* ctx, int cbWidth, int cbHeight) {
  // Blocks of up to 256 samples, such as 16x16, use context 1; a 32x16 block uses context 0.
  return bin(ctx, VVCD_CTX_CU_SBT_FLAG + (cbWidth * cbHeight <= 256));
}

uint32_t VVCD_CABAC_cu_sbt_quad_flag(VVCD_CABAC_Ctx* ctx) {
  return bin(ctx, VVCD_CTX_CU_SBT_QUAD_FLAG);
}

uint32_t VVCD_CABAC_cu_sbt_horizontal_flag(VVCD_CABAC_Ctx* ctx, int cbWidth, int cbHeight) {
  // Square blocks use context 0, tall ones 1 and wide ones 2.
  const int ctxInc = cbWidth == cbHeight ? 0 : (cbWidth < cbHeight ? 1 : 2);
  return bin(ctx, VVCD_CTX_CU_SBT_HORIZONTAL_FLAG + ctxInc);
}

uint32_t VVCD_CABAC_cu_sbt_pos_flag(VVCD_CABAC_Ctx* ctx) { return bin(ctx, VVCD_CTX_CU_SBT_POS_FLAG); }

uint32_t VVCD_CABAC_lfnst_idx(VVCD_CABAC_Ctx* ctx, bool dualTree) {
  // The tree type selects the context of the first bin only; the second bin has one context for
  // both cases.
  if (!bin(ctx, VVCD_CTX_LFNST_IDX + dualTree)) return 0;
  return 1 + bin(ctx, VVCD_CTX_LFNST_IDX + 2);
}

uint32_t VVCD_CABAC_mts_idx(VVCD_CABAC_Ctx* ctx) {
  // Truncated unary up to 4 with a separate context per bin position; four ones end the code
  // without a closing 0.
  uint32_t value = 0;
  while (value < 4 && bin(ctx, VVCD_CTX_MTS_IDX + static_cast<int>(value))) ++value;
  return value;
}

uint32_t VVCD_CABAC_regular_merge_flag(VVCD_CABAC_Ctx* ctx, bool skipped) {
  // The skipped case takes context 0, the reverse of adding the flag itself.
  return bin(ctx, VVCD_CTX_REGULAR_MERGE_FLAG + (skipped ? 0 : 1));
}

uint32_t VVCD_CABAC_mmvd_merge_flag(VVCD_CABAC_Ctx* ctx) { return bin(ctx, VVCD_CTX_MMVD_MERGE_FLAG); }
uint32_t VVCD_CABAC_mmvd_cand_flag(VVCD_CABAC_Ctx* ctx) { return bin(ctx, VVCD_CTX_MMVD_CAND_FLAG); }

uint32_t VVCD_CABAC_mmvd_distance_idx(VVCD_CABAC_Ctx* ctx) {
  return VVCD_CABAC_TruncUnaryFirstCtx(ctx, VVCD_CTX_MMVD_DISTANCE_IDX, 7);
}

uint32_t VVCD_CABAC_mmvd_direction_idx(VVCD_CABAC_Ctx* ctx) { return VVCD_CABAC_DecodeBypass2(ctx); }

uint32_t VVCD_CABAC_ciip_flag(VVCD_CABAC_Ctx* ctx) { return bin(ctx, VVCD_CTX_CIIP_FLAG); }

uint32_t VVCD_CABAC_merge_subblock_flag(VVCD_CABAC_Ctx* ctx, bool leftAffine, bool aboveAffine) {
  return bin(ctx, VVCD_CTX_MERGE_SUBBLOCK_FLAG + leftAffine + aboveAffine);
}

uint32_t VVCD_CABAC_merge_subblock_idx(VVCD_CABAC_Ctx* ctx, int numCandidates) {
  // Takes a candidate count, so one candidate or fewer reads no bins and gives 0.
  const uint32_t cMax = numCandidates > 1 ? static_cast<uint32_t>(numCandidates - 1) : 0;
  return VVCD_CABAC_TruncUnaryFirstCtx(ctx, VVCD_CTX_MERGE_SUBBLOCK_IDX, cMax);
}

uint32_t VVCD_CABAC_merge_idx(VVCD_CABAC_Ctx* ctx, int cMax) {
  // Takes the largest index itself, not a count; negative values are treated as 0 and read
  // nothing.
  return VVCD_CABAC_TruncUnaryFirstCtx(ctx, VVCD_CTX_MERGE_IDX,
                                       cMax > 0 ? static_cast<uint32_t>(cMax) : 0);
}

uint32_t VVCD_CABAC_merge_gpm_partition_idx(VVCD_CABAC_Ctx* ctx) {
  return VVCD_CABAC_DecodeBypass6(ctx);
}

uint32_t VVCD_CABAC_abs_mvd_greater0_flag(VVCD_CABAC_Ctx* ctx) {
  return bin(ctx, VVCD_CTX_ABS_MVD_GREATER0_FLAG);
}

uint32_t VVCD_CABAC_abs_mvd_greater1_flag(VVCD_CABAC_Ctx* ctx) {
  return bin(ctx, VVCD_CTX_ABS_MVD_GREATER1_FLAG);
}

// The caller adds the 2. UINT32_MAX must be tested before that, as adding 2 would wrap it to 1.
uint32_t VVCD_CABAC_abs_mvd_minus2(VVCD_CABAC_Ctx* ctx) { return VVCD_CABAC_ExpGolombBypass(ctx, 1); }
uint32_t VVCD_CABAC_mvd_sign_flag(VVCD_CABAC_Ctx* ctx) { return VVCD_CABAC_DecodeBypass(ctx); }

// ---------------------------------------------------------------------------
// Transform unit

uint32_t VVCD_CABAC_tu_y_coded_flag(VVCD_CABAC_Ctx* ctx, bool bdpcm, bool isp, bool prevTuCbfY) {
  // BDPCM takes priority over ISP. Only ISP looks at the previous coded flag, choosing context 2
  // or 3.
  const int ctxInc = bdpcm ? 1 : (isp ? 2 + prevTuCbfY : 0);
  return bin(ctx, VVCD_CTX_TU_Y_CODED_FLAG + ctxInc);
}

uint32_t VVCD_CABAC_tu_cb_coded_flag(VVCD_CABAC_Ctx* ctx, bool bdpcmChroma) {
  return bin(ctx, VVCD_CTX_TU_CB_CODED_FLAG + bdpcmChroma);
}

uint32_t VVCD_CABAC_tu_cr_coded_flag(VVCD_CABAC_Ctx* ctx, bool bdpcmChroma, bool cbCoded) {
  // Without chroma BDPCM the context follows the Cb flag, so Cb has to be decoded first.
  return bin(ctx, VVCD_CTX_TU_CR_CODED_FLAG + (bdpcmChroma ? 2 : cbCoded));
}

uint32_t VVCD_CABAC_cu_qp_delta_abs(VVCD_CABAC_Ctx* ctx) {
  // The first bin has its own context and the next four share another. Five ones without a closing
  // 0 announce an Exp-Golomb suffix: 11111 then 0 gives 5, and 11111 then 100 gives 6.
  uint32_t prefix = 0;
  while (prefix < 5 && bin(ctx, VVCD_CTX_CU_QP_DELTA_ABS + (prefix == 0 ? 0 : 1))) ++prefix;
  if (prefix < 5) return prefix;
  const uint32_t suffix = VVCD_CABAC_ExpGolombBypass(ctx, 0);
  // Adding the prefix to the failure mark would wrap it to 4, a plausible value, so the mark is
  // passed on unchanged.
  return suffix == UINT32_MAX ? UINT32_MAX : prefix + suffix;
}

uint32_t VVCD_CABAC_cu_qp_delta_sign_flag(VVCD_CABAC_Ctx* ctx) { return VVCD_CABAC_DecodeBypass(ctx); }

uint32_t VVCD_CABAC_cu_chroma_qp_offset_flag(VVCD_CABAC_Ctx* ctx) {
  return bin(ctx, VVCD_CTX_CU_CHROMA_QP_OFFSET_FLAG);
}

uint32_t VVCD_CABAC_cu_chroma_qp_offset_idx(VVCD_CABAC_Ctx* ctx, int listLength) {
  const uint32_t cMax = listLength > 1 ? static_cast<uint32_t>(listLength - 1) : 0;
  // Unlike the other truncated unary elements, all bins here use the same context.
  uint32_t value = 0;
  while (value < cMax && bin(ctx, VVCD_CTX_CU_CHROMA_QP_OFFSET_IDX)) ++value;
  return value;
}

uint32_t VVCD_CABAC_transform_skip_flag(VVCD_CABAC_Ctx* ctx, int cIdx) {
  // Both chroma components share context 1.
  return bin(ctx, VVCD_CTX_TRANSFORM_SKIP_FLAG + (cIdx > 0));
}

uint32_t VVCD_CABAC_tu_joint_cbcr_residual_flag(VVCD_CABAC_Ctx* ctx, bool cbCoded, bool crCoded) {
  // Coded only when at least one chroma component is coded.
  const int ctxInc = 2 * cbCoded + crCoded - 1;
  // Cr alone gives 0, Cb alone 1 and both 2. With neither coded the sum is -1, and the clamp keeps
  // it from reaching the context before this group.
  return bin(ctx, VVCD_CTX_TU_JOINT_CBCR_RESIDUAL_FLAG + (ctxInc < 0 ? 0 : ctxInc));
}

uint32_t VVCD_CABAC_last_sig_coeff_prefix(VVCD_CABAC_Ctx* ctx, bool y, int cIdx, int log2TbSize,
                                          int log2ZoSize) {
  // The state arrays are passed apart from the engine, as decodeBin expects them; y only changes
  // the context base, and both chroma components are treated alike.
  return vvcd_cabac_detail::lastSigCoeffPrefix(
      *ctx, ctx->pStateIdx0, ctx->pStateIdx1,
      y ? VVCD_CTX_LAST_SIG_COEFF_Y_PREFIX : VVCD_CTX_LAST_SIG_COEFF_X_PREFIX, cIdx != 0,
      log2TbSize, log2ZoSize);
}

uint32_t VVCD_CABAC_last_sig_coeff_position(VVCD_CABAC_Ctx* ctx, uint32_t prefix) {
  // prefix is the value decoded for the same coordinate. H.266 places both prefixes ahead of
  // either suffix, so decode the x and y prefixes before the first call here.
  return vvcd_cabac_detail::lastSigCoeffPosition(*ctx, prefix);
}
