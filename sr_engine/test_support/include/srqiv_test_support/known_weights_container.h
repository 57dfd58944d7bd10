// Sealed model containers of the known-weights networks (2x bilinear
// interpolation, in sr_model_container/tests/known_weights), with the build's model key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "srqiv/container_writer.h"

namespace srqiv_ext_test {

struct ContainerOptions {
    int channels = 1;
    int model_pad = 0;
    bool with_quant = true;          // the quantisation JSON
    std::string quant_override;      // replaces it when not empty
    std::string dcnn_name = "dcnn.weight";
    int dcnn_count = -1;             // -1: the network's own count
    int dcnn_offset = 0;
    int dcnn_kind = 0;               // 0: 32-bit floats, 1: half floats
    float kernel_input_scale = 0.5f;
};

// A container with one common entry (kind 3, what the SR filter asks for).
std::vector<uint8_t> known_weights_container(const ContainerOptions& options);

// A container holding `entry` alone, sealed with the build's model key;
// empty (and a failure recorded) when the build has no key.
std::vector<uint8_t> sealed_single_entry(const srqiv::BackendContents& entry);

}  // namespace srqiv_ext_test
