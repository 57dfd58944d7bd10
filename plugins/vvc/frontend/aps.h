// Adaptation parameter set record: ALF, LMCS or scaling-list payload.
#pragma once

#include <cstdint>
#include <vector>

namespace vvc {

// The values are those of the 3-bit type field that parseAPS reads, and they also form the low
// part of VvcAps::key(), so they must stay below 8.
enum ApsType : int32_t { APS_ALF = 0, APS_LMCS = 1, APS_SCALING = 2 };

constexpr int kAlfNumClasses = 25;
constexpr int kAlfLumaCoeffs = 12;
constexpr int kAlfChromaCoeffs = 6;
constexpr int kAlfMaxChromaAlts = 8;
constexpr int kCcAlfMaxFilters = 4;
constexpr int kCcAlfCoeffs = 7;

// Coefficient and clip rows are one element wider than the coded count (13 for 12 luma, 7 for 6
// chroma, 8 for 7 cross-component). The parser writes only the coded ones, so the last stays 0.
struct VvcAlfParams {
  bool enabledFlag[3] = {true, true, true};
  bool alf_luma_clip_flag = false;
  bool alf_chroma_clip_flag = false;
  int numLumaFilters = 1;  // alf_luma_num_filters_signalled_minus1 + 1
  uint8_t alf_luma_coeff_delta_idx[kAlfNumClasses] = {};
  int16_t lumaCoeff[kAlfNumClasses][13] = {};
  uint8_t lumaClipIdx[kAlfNumClasses][13] = {};
  int numChromaAlts = 1;  // alf_chroma_num_alt_filters_minus1 + 1
  int16_t chromaCoeff[kAlfMaxChromaAlts][7] = {};
  uint8_t chromaClipIdx[kAlfMaxChromaAlts][7] = {};
  bool alf_luma_filter_signal_flag = false;
  bool alf_chroma_filter_signal_flag = false;
  bool alf_cc_cb_filter_signal_flag = false;
  bool alf_cc_cr_filter_signal_flag = false;
  int ccAlfFilterCount[2] = {};                     // Cb, Cr
  uint8_t ccAlfFilterPresent[2][kCcAlfMaxFilters] = {};
  int16_t ccAlfCoeff[2][kCcAlfMaxFilters][8] = {};
};

struct VvcLmcsParams {
  int lmcs_min_bin_idx = 0;
  int lmcsMaxBinIdx = 15;
  int deltaCwPrec = 1;  // lmcs_delta_cw_prec_minus1 + 1
  // Indexed by bin; bins outside lmcs_min_bin_idx..lmcsMaxBinIdx stay 0.
  int32_t deltaCw[16] = {};
  int32_t deltaCrs = 0;
};

class VvcScalingList {
 public:
  static constexpr int kNumMatrixIds = 28;
  virtual ~VvcScalingList() = default;
  VvcScalingList();

  uint8_t scaling_list_copy_mode_flag[kNumMatrixIds] = {};
  uint8_t scaling_list_pred_mode_flag[kNumMatrixIds] = {};
  int32_t refMatrixId[kNumMatrixIds] = {};
  // Coded only for ids above 13; for smaller ids the parser takes coeff[id][0] as the DC value
  // instead.
  int32_t dc[kNumMatrixIds] = {};
  std::vector<int32_t> coeff[kNumMatrixIds];  // raster order, side 2, 4 or 8
  uint8_t valid = 1;

  static int matrixSide(int id) { return id < 2 ? 2 : (id < 8 ? 4 : 8); }
  // Picks ids 2, 5, 8 and so on up to 26, plus 27, which the modulo test alone would miss.
  static bool isLumaScalingList(int id) { return id % 3 == 2 || id == 27; }
  static const int32_t* getDefaultScalingList(int id);  // flat 16
  void copyRefScalingList(int id, int refId);
};

class VvcAps {
 public:
  virtual ~VvcAps() = default;

  int32_t aps_params_type = 0;
  int32_t aps_adaptation_parameter_set_id = 0;
  bool aps_chroma_present_flag = false;
  int32_t nuhLayerId = 0;
  int32_t temporalId = 0;
  bool isPrefix = true;

  VvcAlfParams alf;
  VvcLmcsParams lmcs;
  VvcScalingList scalingList;

  // Keeps equal ids of different types apart: id 3 with type 1 gives 25, with type 2 gives 26.
  int32_t key() const { return aps_adaptation_parameter_set_id * 8 + aps_params_type; }
};

}  // namespace vvc
