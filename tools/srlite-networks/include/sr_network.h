// The two super-resolution networks of libsrlite: one topology (a channel
// width C of 4 for the degrade network, 8 for the main one) with weights
// chosen so that the output is known exactly:
//   degrade: every output pixel of a 2 x 2 block is its input pixel
//            (nearest-neighbour doubling);
//   main:    each output pixel is the bilinear mix of the 2 x 2 input pixels
//            around its position (weights 9, 3, 3, 1 / 16), with zeros
//            outside the picture (the convolutions' SAME padding).
// Both scale the luma by 1.164, the factor the combine pass expects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace srlite_networks {

enum class Kind { kDegrade, kMain };

// Channel width: 4 or 8.
int channel_width(Kind kind);
// The float weights and biases of the network (1,888 or 7,132 values).
int weight_count(Kind kind);
// The whole model file.
std::vector<uint8_t> build_network(Kind kind);

// One layer's constants, [out][kh][kw][in] (depthwise: [1][kh][kw][out]).
struct LayerWeights {
  std::string name;  // "ecb1.0", "conv_haar0", ..., "y1x1.0"
  std::vector<int> shape;
  std::vector<float> weights;
  std::vector<float> bias;
};

// The model file of the topology with channel width c and the eleven layers
// in the order ecb1.0, conv_haar0, ch_pro0_1.0, ch_pro0_2.0, ch_pro0_3.0,
// conv_ihaar0_1x1, ecb6.0, ecb6_1.0, forUp.0, ecb7.0, y1x1.0 (the known
// weights above, or trained ones).
std::vector<uint8_t> write_network(int c, const std::vector<LayerWeights>& layers);

// What the network computes for a luma plane of w x h (row-major): four
// values per pixel, channel 2 * dy + dx for output pixel (2x + dx, 2y + dy).
std::vector<float> expected_output(Kind kind, const std::vector<float>& luma, int w, int h);

}  // namespace srlite_networks
