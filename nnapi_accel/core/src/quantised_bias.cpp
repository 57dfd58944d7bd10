/*
 * Turns the real bias values into 32-bit integers and stores them in the bias tensor.
 * requantise_bias takes the count from the tensor's shape and has quantise_bias compute everything
 * first, then replaces data and scale together.
 */
#include "quantised_bias.h"

#include <cmath>

namespace QIV {
namespace {

bool per_channel(const QuantisedBias& b) { return b.weight && b.weight->get_dtype() == QInt8PerChannel; }

float first_weight_scale(const QuantisedBias& b) {
    return b.weight && !b.weight->get_scales().empty() ? b.weight->get_scale(0) : 0.0f;
}

}  // namespace

int32_t truncate_to_int32(double v) {
    if (std::isnan(v)) return 0;
    // The limits are tested before the cast, because converting an out-of-range double to int32_t
    // is undefined.
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return int32_t(v);
}

std::vector<int32_t> quantise_bias(const QuantisedBias& b, size_t count) {
    const bool channels = per_channel(b);
    if (channels && b.weight->get_scales().size() < count) return {};
    std::vector<int32_t> q(count, 0);
    if (b.values.empty()) return q;
    // Single-precision sources are quantised in single precision.
    const float product = b.input_scale * first_weight_scale(b);
    // A zero product makes the reciprocal infinite: nonzero values then saturate, and zeros turn
    // into NaN and end as 0.
    const float reciprocal = 1.0f / product;
    const double reciprocal_wide = 1.0 / double(product);
    for (size_t c = 0; c < count; ++c) {
        // With 4 values, channel 6 takes value 6 % 4 = 2.
        const double v = b.values[c % b.values.size()];
        if (channels) {
            const float s = b.weight->get_scale(int(c)) * b.input_scale;
            q[c] = truncate_to_int32(b.wide ? v / double(s) : double(float(v) / s));
        } else {
            q[c] = truncate_to_int32(b.wide ? v * reciprocal_wide : double(float(v) * reciprocal));
        }
    }
    return q;
}

float bias_operand_scale(const QuantisedBias& b) {
    return per_channel(b) ? 0.0f : b.input_scale * first_weight_scale(b);
}

bool requantise_bias(QuantisedBias& b) {
    if (!b.bias) return false;
    const size_t count = size_t(b.bias->get_shape().element_count());
    const std::vector<int32_t> q = quantise_bias(b, count);
    // A short result means missing channel scales, so the tensor is left untouched.
    if (q.size() != count) return false;
    b.bias->set_data(q.data(), q.size() * sizeof(int32_t));
    b.bias->set_scales({bias_operand_scale(b)});
    return true;
}

}  // namespace QIV
