// Fixed-point requantisation as the published NNAPI and TensorFlow Lite
// reference kernels do it: a real multiplier becomes a 31-bit fixed-point
// multiplier and a power-of-two shift; products are rounded with a saturating
// rounding doubling high multiply and a rounding right shift.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace nnsub {

inline void quantize_multiplier(double m, int32_t* multiplier, int* shift) {
    if (m == 0.0) {
        *multiplier = 0;
        *shift = 0;
        return;
    }
    const double q = std::frexp(m, shift);
    int64_t q_fixed = int64_t(std::round(q * double(1ll << 31)));
    if (q_fixed == (1ll << 31)) {
        q_fixed /= 2;
        ++*shift;
    }
    if (*shift < -31) {
        *shift = 0;
        q_fixed = 0;
    }
    *multiplier = int32_t(q_fixed);
}

inline int32_t saturating_rounding_doubling_high_mul(int32_t a, int32_t b) {
    if (a == b && a == std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::max();
    }
    const int64_t ab = int64_t(a) * int64_t(b);
    const int64_t nudge = ab >= 0 ? (1ll << 30) : (1 - (1ll << 30));
    return int32_t((ab + nudge) / (1ll << 31));
}

inline int32_t rounding_divide_by_pot(int32_t x, int exponent) {
    const int32_t mask = int32_t((1ll << exponent) - 1);
    const int32_t remainder = x & mask;
    const int32_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
    return (x >> exponent) + (remainder > threshold ? 1 : 0);
}

inline int32_t multiply_by_quantized_multiplier(int32_t x, int32_t multiplier, int shift) {
    const int left = shift > 0 ? shift : 0;
    const int right = shift > 0 ? 0 : -shift;
    const int64_t shifted = int64_t(x) * (int64_t(1) << left);
    const int32_t clamped = shifted > std::numeric_limits<int32_t>::max()
                                ? std::numeric_limits<int32_t>::max()
                                : shifted < std::numeric_limits<int32_t>::min()
                                      ? std::numeric_limits<int32_t>::min()
                                      : int32_t(shifted);
    return rounding_divide_by_pot(saturating_rounding_doubling_high_mul(clamped, multiplier), right);
}

// The quantised range a fused activation leaves, in codes of (scale, zero point).
inline void activation_range_u8(int32_t fuse, float scale, int32_t zero_point, int32_t* lo,
                                int32_t* hi) {
    auto quantize = [&](float f) { return zero_point + int32_t(std::round(f / scale)); };
    *lo = 0;
    *hi = 255;
    if (fuse == 1) {
        *lo = std::max(0, quantize(0.0f));
    } else if (fuse == 2) {
        *lo = std::max(0, quantize(-1.0f));
        *hi = std::min(255, quantize(1.0f));
    } else if (fuse == 3) {
        *lo = std::max(0, quantize(0.0f));
        *hi = std::min(255, quantize(6.0f));
    }
}

}  // namespace nnsub
