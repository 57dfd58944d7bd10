#pragma once

#include <algorithm>
#include <cstdint>

// Channel packing shared by the convolution and matrix-product sources:
// channels travel in groups of kPack floats, counts round up to whole groups.
namespace hnq {
namespace conv_pack {

constexpr int kPack = 4;
inline int upDiv(int a, int b) { return (a + b - 1) / b; }
inline int roundUp(int a, int b) { return upDiv(a, b) * b; }
// Ceiling division that is also right for negative numerators and for any
// divisor (a one-tap kernel may come with a dilation up to INT_MAX).
inline int64_t ceilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -(-a / b); }
// The taps k in [0, kernel) whose position origin + k * step lies inside
// [0, extent). In 64 bits: a model may give a stride, or a one-tap kernel's
// dilation, near INT_MAX.
inline void tapSpan(int64_t origin, int step, int kernel, int extent, int* first, int* last) {
  *first = int(std::clamp<int64_t>(ceilDiv(-origin, step), 0, kernel));
  *last = int(std::clamp<int64_t>(ceilDiv(extent - origin, step), 0, kernel));
}

}  // namespace conv_pack
}  // namespace hnq
