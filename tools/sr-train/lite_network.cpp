/*
 * Turns a weight blob into a model file: the width at its start sizes a layer table, one advancing
 * offset fills the table in order, and write_network gets it only if the blob is used up exactly.
 */
#include "lite_network.h"

#include <cstring>

#include "sr_network.h"

namespace sr_train {
namespace {

using srlite_networks::LayerWeights;

size_t count(const std::vector<int>& shape) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  return n;
}

// Reads n floats at *offset; false when the blob ends first.
bool read_floats(const std::vector<uint8_t>& blob, size_t* offset, size_t n, std::vector<float>* out) {
  // The first test keeps the subtraction from wrapping below zero; dividing the remainder avoids
  // overflow in n * sizeof(float).
  if (blob.size() < *offset || (blob.size() - *offset) / sizeof(float) < n) return false;
  out->resize(n);
  std::memcpy(out->data(), blob.data() + *offset, n * sizeof(float));
  *offset += n * sizeof(float);
  return true;
}

}  // namespace

std::vector<uint8_t> lite_network_from_blob(const std::vector<uint8_t>& blob, std::string* error) {
  int32_t c = 0;
  // A blob under four bytes leaves c at 0, which the width test rejects.
  if (blob.size() >= sizeof c) std::memcpy(&c, blob.data(), sizeof c);
  if (c != 4 && c != 8) {
    *error = "not the weights of a network of width 4 or 8";
    return {};
  }
  // Entries must stay in the blob's order, since nothing in the blob names a layer.
  std::vector<LayerWeights> layers = {
      {"ecb1.0", {1, 5, 5, c}, {}, {}},              {"conv_haar0", {2 * c, 2, 2, c}, {}, {}},
      {"ch_pro0_1.0", {2 * c, 1, 1, 2 * c}, {}, {}}, {"ch_pro0_2.0", {2 * c, 3, 3, 2 * c}, {}, {}},
      {"ch_pro0_3.0", {2 * c, 1, 1, 2 * c}, {}, {}}, {"conv_ihaar0_1x1", {4 * c, 1, 1, 2 * c}, {}, {}},
      {"ecb6.0", {c, 3, 3, c}, {}, {}},              {"ecb6_1.0", {c, 3, 3, c}, {}, {}},
      {"forUp.0", {c, 3, 3, c}, {}, {}},             {"ecb7.0", {2 * c, 3, 3, c}, {}, {}},
      {"y1x1.0", {4, 1, 1, 2 * c}, {}, {}}};
  size_t offset = sizeof c;
  for (LayerWeights& l : layers) {
    // The depthwise layer has its channels last: {1, 5, 5, 4} takes 4 biases, {8, 2, 2, 4} takes
    // 8.
    const int outputs = l.shape[0] == 1 ? l.shape[3] : l.shape[0];
    if (!read_floats(blob, &offset, count(l.shape), &l.weights) ||
        !read_floats(blob, &offset, static_cast<size_t>(outputs), &l.bias)) {
      *error = std::string("too short (layer ") + l.name + ")";
      return {};
    }
  }
  if (offset != blob.size()) {
    *error = "longer than a network of width " + std::to_string(c);
    return {};
  }
  return srlite_networks::write_network(c, layers);
}

}  // namespace sr_train
