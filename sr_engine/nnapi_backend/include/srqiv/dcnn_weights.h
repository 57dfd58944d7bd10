// The DCNN weights on their way from the kernel network into the main
// network: folding over the channel groups, and 8-bit quantisation (signed per
// output channel, or unsigned per tensor).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <orvia_common/half_float.h>

namespace srqiv {

struct QuantisedWeights {
    std::vector<uint8_t> bytes;  // int8 or uint8 values
    std::vector<float> scales;   // one per output channel, or one
    float zero_point = 0.0f;
};

// Spreads G = d0 / f x d1 x d2 x d3 / f weights (out, ky, kx, in order of the
// unfolded convolution) over the f diagonal channel blocks of the folded
// tensor of dims d; every other element is 0. Needs d0 = d3 and d1 = d2.
std::vector<float> fold_weights(const std::vector<float>& weights, const std::array<int32_t, 4>& d, int f);

// Signed 8-bit, one scale per each of the `channels` blocks of consecutive
// weights: scale = max |w| / 127.5, values truncated toward zero and clamped.
// An all-zero channel gets the scale of a channel whose largest value is 1
// (NNAPI takes no zero scale, and every value of the channel is 0 either way).
QuantisedWeights quantise_per_channel(const std::vector<float>& weights, int channels);

// Unsigned 8-bit with one scale over [min, max] and a zero point.
QuantisedWeights quantise_per_tensor(const std::vector<float>& weights);

// IEEE half-precision conversion (round to nearest even).
using orvia::float_to_half;
using orvia::half_to_float;

}  // namespace srqiv
