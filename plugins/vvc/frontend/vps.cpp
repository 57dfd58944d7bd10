/*
 * Sets the inferred values of a video parameter set and works out which layers each output layer
 * set (OLS) decodes and which it outputs. The derivation reads the layer ids, reference flags and
 * OLS mode, so it must run after these are parsed. It completes the layer dependencies first,
 * because explicitly coded sets need them to pull in reference layers.
 */
#include "vps.h"

#include <cstring>

namespace vvc {

VvcVps::VvcVps() {
  std::memset(vps_independent_layer_flag, 1, sizeof(vps_independent_layer_flag));
  std::memset(maxTidIlRefPics, 7, sizeof(maxTidIlRefPics));
}

void VvcVps::deriveOutputLayerSets() {
  if (maxLayers == 1 || vps_each_layer_is_an_ols_flag || vps_ols_mode_idc < 2)
    totalNumOlss = static_cast<uint32_t>(maxLayers);
  else if (vps_ols_mode_idc == 2)
    totalNumOlss = static_cast<uint32_t>(numOutputLayerSets);

  // Direct and indirect dependencies between layers.
  bool dependency[kMaxLayers][kMaxLayers] = {};
  // Rows are built in ascending order, so row j already holds its indirect references: if layer 2
  // refers to 1 and 1 to 0, dependency[2][0] becomes true.
  for (int i = 0; i < maxLayers; ++i) {
    for (int j = 0; j < i; ++j) {
      dependency[i][j] = vps_direct_ref_layer_flag[i][j] != 0;
      for (int k = 0; k < j; ++k)
        if (dependency[i][j] && dependency[j][k]) dependency[i][k] = true;
    }
  }
  for (int i = 0; i < maxLayers; ++i) generalLayerIdx[vps_layer_id[i] & 63] = i;

  numLayersInOls.assign(totalNumOlss, 0);
  layerIdInOls.assign(totalNumOlss, {});
  numOutputLayersInOls.assign(totalNumOlss, 0);
  outputLayerIdInOls.assign(totalNumOlss, {});
  multiLayerOlsIdx.assign(totalNumOlss, 0);
  if (totalNumOlss == 0) return;

  numLayersInOls[0] = 1;
  layerIdInOls[0] = {vps_layer_id[0]};
  numOutputLayersInOls[0] = 1;
  outputLayerIdInOls[0] = {vps_layer_id[0]};
  numMultiLayerOlss = 0;
  for (uint32_t i = 1; i < totalNumOlss; ++i) {
    std::vector<uint32_t>& layers = layerIdInOls[i];
    std::vector<uint32_t>& outputs = outputLayerIdInOls[i];
    if (vps_each_layer_is_an_ols_flag) {
      layers = {vps_layer_id[i % kMaxLayers]};
      outputs = layers;
    } else if (vps_ols_mode_idc == 0 || vps_ols_mode_idc == 1) {
      for (uint32_t j = 0; j <= i && j < static_cast<uint32_t>(maxLayers); ++j)
        layers.push_back(vps_layer_id[j]);
      if (vps_ols_mode_idc == 0)
        outputs = {vps_layer_id[i % kMaxLayers]};
      else
        outputs = layers;
    } else if (i < vps_ols_output_layer_flag.size()) {
      bool inOls[kMaxLayers] = {};
      for (int k = 0; k < maxLayers; ++k) {
        if (vps_ols_output_layer_flag[i][k]) {
          inOls[k] = true;
          outputs.push_back(vps_layer_id[k]);
          // Layers needed only for reference join the set without becoming outputs.
          for (int m = 0; m < k; ++m)
            if (dependency[k][m]) inOls[m] = true;
        }
      }
      for (int k = 0; k < maxLayers; ++k)
        if (inOls[k]) layers.push_back(vps_layer_id[k]);
    }
    numLayersInOls[i] = static_cast<uint32_t>(layers.size());
    numOutputLayersInOls[i] = static_cast<uint32_t>(outputs.size());
    // With three layers in mode 0 the sets hold 1, 2 and 3 layers, so sets 1 and 2 get indices 0
    // and 1. A single-layer set keeps a 0 that is no index.
    if (numLayersInOls[i] > 1) multiLayerOlsIdx[i] = numMultiLayerOlss++;
  }
}

}  // namespace vvc
