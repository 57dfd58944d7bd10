// libsrlite's network graph with trained weights, as the TensorFlow Lite file
// libsrlite embeds: the tensor order, names and operators of the known-weight
// networks (tools/srlite-networks), with the weights taken from a blob that
// export_lite.py writes.
//
// Blob layout: int32 channel width C (4 or 8), then per layer, in the
// network's order, its weights [out, kh, kw, in] (the depthwise first layer
// [1, 5, 5, C]) and its biases, all float32, little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sr_train {

// The model file for a blob; empty with `error` set when the blob is not one.
std::vector<uint8_t> lite_network_from_blob(const std::vector<uint8_t>& blob, std::string* error);

}  // namespace sr_train
