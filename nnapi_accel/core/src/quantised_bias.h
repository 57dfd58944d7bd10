// A 32-bit quantised bias counts in steps of input scale x weight scale: one
// step for a per-tensor weight, one per output channel for a per-channel
// weight. The model keeps every such bias with its real values, so that when
// an update gives the weight new scales the bias is quantised again from them
// (quantising the old integers again would lose a little more at every update).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tensor.h"

namespace QIV {

struct QuantisedBias {
    std::shared_ptr<NNAPITensor> bias;
    const NNAPITensor* weight = nullptr;  // owned by the model
    float input_scale = 0.0f;
    // Real values, one per unfolded output channel; a folded bias repeats them.
    std::vector<double> values;
    bool wide = false;  // the source held double-precision values
};

// Truncation toward zero, saturating at the 32-bit limits (NaN gives 0).
int32_t truncate_to_int32(double v);

// `count` quantised values with the weight's current scales (value k % the
// number of values for channel k); empty when a per-channel weight has fewer
// than `count` scales.
std::vector<int32_t> quantise_bias(const QuantisedBias& bias, size_t count);

// The scale the bias operand carries: 0 beside a per-channel weight (the steps
// come from the weight's channel scales), else input scale x weight scale.
float bias_operand_scale(const QuantisedBias& bias);

// Quantises the bias tensor again with the weight's current scales, into a new
// buffer (compilations made before keep theirs). False, leaving it as it was,
// when a per-channel weight has fewer scales than the bias has values.
bool requantise_bias(QuantisedBias& bias);

}  // namespace QIV
