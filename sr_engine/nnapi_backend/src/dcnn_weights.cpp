/*
 * Turns predicted float weights into the bytes and scales a quantised network takes. fold_weights
 * spreads a weight block over a channel-folded tensor. Each quantiser then yields bytes with
 * either one symmetric signed scale per channel or one scale and zero point for the whole tensor.
 */
#include "srqiv/dcnn_weights.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace srqiv {

// Assumes d[0] == d[3] and d[1] == d[2], which make both index sums row-major. With d = {8, 3, 3,
// 8} and f = 2, w holds 4 x 3 x 3 x 4 values, repeated in two diagonal blocks.
std::vector<float> fold_weights(const std::vector<float>& w, const std::array<int32_t, 4>& d, int f) {
    const int32_t J = d[0] / f, K = d[3] / f;
    std::vector<float> t(size_t(d[0]) * d[1] * d[2] * d[3], 0.0f);
    for (int32_t i = 0; i < d[0]; ++i)
        for (int32_t j = 0; j < d[1]; ++j)
            for (int32_t k = 0; k < d[2]; ++k)
                for (int32_t l = 0; l < d[3]; ++l) {
                    // Pairs from different folds stay zero, so the folded halves do not mix: i =
                    // 5, l = 6 reads source row 1, column 2; i = 5, l = 2 is skipped.
                    if (i / J != l / K) continue;
                    const size_t target = ((size_t(i) * d[2] + j) * d[1] + k) * d[0] + l;
                    const size_t source = ((size_t(i % J) * d[2] + j) * d[1] + k) * J + (l - K * (l / K));
                    t[target] = w[source];
                }
    return t;
}

QuantisedWeights quantise_per_channel(const std::vector<float>& w, int channels) {
    constexpr float kInv127_5 = 0.007843138f;
    QuantisedWeights q;
    q.bytes.resize(w.size());
    const size_t block = channels > 0 ? w.size() / size_t(channels) : 0;
    for (int c = 0; c < channels; ++c) {
        const float* values = w.data() + size_t(c) * block;
        float largest = -1.0f;
        for (size_t k = 0; k < block; ++k) largest = std::max(largest, std::fabs(values[k]));
        float scale = largest * kInv127_5;
        // An all-zero or empty block would otherwise give a zero or negative scale to divide by.
        if (!(scale > 0.0f)) scale = kInv127_5;
        q.scales.push_back(scale);
        for (size_t k = 0; k < block; ++k) {
            const float v = std::trunc(values[k] / scale);
            const int32_t clamped = int32_t(std::min(127.0f, std::max(-128.0f, v)));
            q.bytes[size_t(c) * block + k] = uint8_t(int8_t(clamped));
        }
    }
    return q;
}

QuantisedWeights quantise_per_tensor(const std::vector<float>& w) {
    QuantisedWeights q;
    if (w.empty()) return q;
    // The small offset keeps the range above zero when all weights are 0.
    float lo = w[0], hi = w[0] + 1e-5f;
    for (float v : w) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    const float range = hi - lo;
    const float scale = range * (1.0f / 255.0f);
    // For weights {-1, 3} the range is 4 and z = floor(63.75) = 63, so -1 becomes 0, 0 becomes 63
    // and 3 becomes 254.
    const float z = std::min(255.0f, std::max(0.0f, std::floor(-lo / scale)));
    const float inverse = 1.0f / range;
    q.bytes.resize(w.size());
    for (size_t k = 0; k < w.size(); ++k) {
        const float v = std::trunc(w[k] * 254.99998f * inverse + z);
        q.bytes[k] = uint8_t(std::min(255.0f, std::max(0.0f, v)));
    }
    q.scales.push_back(scale);
    q.zero_point = z;
    return q;
}

}  // namespace srqiv
