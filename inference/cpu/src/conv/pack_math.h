#pragma once

// Channel packing shared by the convolution and matrix-product sources:
// channels travel in groups of kPack floats, counts round up to whole groups.
namespace hnq {
namespace conv_pack {

constexpr int kPack = 4;
inline int upDiv(int a, int b) { return (a + b - 1) / b; }
inline int roundUp(int a, int b) { return upDiv(a, b) * b; }

}  // namespace conv_pack
}  // namespace hnq
