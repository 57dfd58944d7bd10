// Float64 reference of the four operators, written from their textbook
// definitions (explicit zero padding, then a plain sliding window) rather than
// from the runtime's kernels, so that the two can be compared.
#pragma once

#include <cstddef>
#include <vector>

namespace ref {

struct Tensor4 {
  int n = 1, h = 0, w = 0, c = 0;
  std::vector<double> v;
  double& at(int b, int y, int x, int k) { return v[((std::size_t(b) * h + y) * w + x) * c + k]; }
  double at(int b, int y, int x, int k) const { return v[((std::size_t(b) * h + y) * w + x) * c + k]; }
};

Tensor4 make(int n, int h, int w, int c);
// SAME padding of TensorFlow: the output has ceil(in / stride) samples and the
// padding needed for that is split with the smaller half before.
Tensor4 pad_same(const Tensor4& in, int kh, int kw, int sh, int sw);
// filter [O][KH][KW][I] flattened; bias [O].
Tensor4 conv_valid(const Tensor4& in, const std::vector<float>& filter, const std::vector<float>& bias,
                   int out_c, int kh, int kw, int sh, int sw);
// filter [1][KH][KW][I * M] flattened.
Tensor4 depthwise_valid(const Tensor4& in, const std::vector<float>& filter,
                        const std::vector<float>& bias, int mult, int kh, int kw, int sh, int sw);
Tensor4 depth_to_space(const Tensor4& in, int block);
Tensor4 add(const Tensor4& a, const Tensor4& b);
void relu6(Tensor4& t);

}  // namespace ref
