// Video parameter set and decoding capability information records.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "ptl_hrd_vui.h"

namespace vvc {

constexpr int kMaxLayers = 64;

// The coded fields are filled by the parser, with the initial values here standing for what is
// inferred when a field is not coded. The derived OLS tables are valid only after
// deriveOutputLayerSets().
class VvcVps {
 public:
  virtual ~VvcVps() = default;

  int vps_video_parameter_set_id = 0;
  int maxLayers = 1;     // vps_max_layers_minus1 + 1
  int maxSubLayers = 1;  // vps_max_sublayers_minus1 + 1
  bool vps_default_ptl_dpb_hrd_max_tid_flag = true;
  bool vps_all_independent_layers_flag = true;
  uint8_t vps_layer_id[kMaxLayers] = {};
  // Has no initializer because the constructor sets each entry to 1.
  uint8_t vps_independent_layer_flag[kMaxLayers];
  uint8_t vps_max_tid_ref_present_flag[kMaxLayers] = {};
  // Row i, column j is set when layer i refers directly to layer j; only j < i is used.
  uint8_t vps_direct_ref_layer_flag[kMaxLayers][kMaxLayers] = {};
  // Highest TemporalId of the inter-layer reference pictures of layer i in
  // layer j: vps_max_tid_il_ref_pics_plus1[i][j] - 1 where coded (-1: only
  // IRAP and GDR pictures), 7 (no limit) where not.
  int8_t maxTidIlRefPics[kMaxLayers][kMaxLayers];
  bool vps_each_layer_is_an_ols_flag = true;
  int vps_ols_mode_idc = 2;
  int numOutputLayerSets = 1;  // vps_num_output_layer_sets_minus2 + 2 when signalled
  // Indexed by OLS, then by layer. Row 0 stays zero, since OLS 0 is always the first layer alone.
  std::vector<std::array<uint8_t, kMaxLayers>> vps_ols_output_layer_flag;

  int numPtls = 1;  // vps_num_ptls_minus1 + 1
  std::vector<uint8_t> vps_pt_present_flag;
  std::vector<uint8_t> vps_ptl_max_tid;
  std::vector<VvcProfileTierLevel> profileTierLevel;
  // One entry per OLS, an index into profileTierLevel.
  std::vector<uint32_t> vps_ols_ptl_idx;

  int numDpbParams = 0;  // VpsNumDpbParams
  bool vps_sublayer_dpb_params_present_flag = false;
  std::vector<uint8_t> vps_dpb_max_tid;
  std::vector<VvcDpbParameters> dpbParameters;
  std::vector<uint32_t> vps_ols_dpb_pic_width;
  std::vector<uint32_t> vps_ols_dpb_pic_height;
  // This and the two size tables above have one entry per multi-layer OLS, so they are indexed
  // through multiLayerOlsIdx and not by the OLS number.
  std::vector<uint32_t> vps_ols_dpb_params_idx;

  bool vps_timing_hrd_params_present_flag = false;
  VvcGeneralHrd generalHrd;
  bool vps_sublayer_cpb_params_present_flag = false;
  int numOlsTimingHrdParams = 0;
  std::vector<uint8_t> vps_hrd_max_tid;
  std::vector<std::array<VvcOlsHrd, kMaxSubLayers>> olsHrd;
  std::vector<uint32_t> vps_ols_timing_hrd_idx;
  std::vector<uint8_t> hrdMaxTidInOls;
  bool vps_extension_flag = false;

  // Output layer sets (derived).
  uint32_t totalNumOlss = 1;
  uint32_t numMultiLayerOlss = 0;
  std::vector<uint32_t> numLayersInOls;
  std::vector<std::vector<uint32_t>> layerIdInOls;
  std::vector<uint32_t> numOutputLayersInOls;
  std::vector<std::vector<uint32_t>> outputLayerIdInOls;
  // Meaningful only where numLayersInOls is above 1; other entries are 0.
  std::vector<uint32_t> multiLayerOlsIdx;
  // Maps a layer id back to its position in vps_layer_id.
  int generalLayerIdx[kMaxLayers] = {};
  int targetOlsIdx = -1;

  VvcVps();
  void deriveOutputLayerSets();
};

class VvcDci {
 public:
  virtual ~VvcDci() = default;
  int numPtls = 0;
  std::vector<VvcProfileTierLevel> profileTierLevel;
};

}  // namespace vvc
