#pragma once

#include <cstdint>

// Channel packing shared by the convolution and matrix-product sources:
// channels travel in groups of kPack floats, counts round up to whole groups.
namespace hnq {
namespace conv_pack {

constexpr int kPack = 4;
inline int upDiv(int a, int b) { return (a + b - 1) / b; }
// Ceiling division that is also right for negative numerators and for any
// divisor (a one-tap kernel may come with a dilation up to INT_MAX).
inline int64_t ceilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -(-a / b); }
inline int roundUp(int a, int b) { return upDiv(a, b) * b; }

}  // namespace conv_pack
}  // namespace hnq
