/*
 * Computes the expected results in double precision with plain nested loops. Padding and filtering
 * are separate steps: a caller wanting SAME first runs pad_same, which returns a larger
 * zero-bordered copy, and passes that to one of the sliding-window functions, which read only
 * inside their input. Results are new tensors, except that relu6 clamps in place. Sizes are not
 * checked, so callers must pass shapes that fit together.
 */
#include "reference_ops.h"

#include <algorithm>

namespace ref {

Tensor4 make(int n, int h, int w, int c) {
  Tensor4 t;
  t.n = n, t.h = h, t.w = w, t.c = c;
  t.v.assign(size_t(n) * h * w * c, 0.0);
  return t;
}

// For in = 7, k = 2, s = 2 the output is 4 and the padding 3 * 2 + 2 - 7 = 1. A stride wider than
// the kernel can make this negative, as with 4, 1, 2, hence the clamp to 0.
static int pad_total(int in, int k, int s) {
  const int out = (in + s - 1) / s;
  return std::max((out - 1) * s + k - in, 0);
}

Tensor4 pad_same(const Tensor4& in, int kh, int kw, int sh, int sw) {
  const int ph = pad_total(in.h, kh, sh), pw = pad_total(in.w, kw, sw);
  Tensor4 out = make(in.n, in.h + ph, in.w + pw, in.c);
  for (int b = 0; b < in.n; ++b)
    for (int y = 0; y < in.h; ++y)
      for (int x = 0; x < in.w; ++x)
        for (int k = 0; k < in.c; ++k) out.at(b, y + ph / 2, x + pw / 2, k) = in.at(b, y, x, k);
  return out;
}

Tensor4 conv_valid(const Tensor4& in, const std::vector<float>& filter, const std::vector<float>& bias,
                   int out_c, int kh, int kw, int sh, int sw) {
  Tensor4 out = make(in.n, (in.h - kh) / sh + 1, (in.w - kw) / sw + 1, out_c);
  for (int b = 0; b < out.n; ++b)
    for (int y = 0; y < out.h; ++y)
      for (int x = 0; x < out.w; ++x)
        for (int o = 0; o < out_c; ++o) {
          // The sum starts from the bias, while the runtime adds it last; expect_near's tolerance
          // absorbs the rounding difference.
          double s = bias.empty() ? 0.0 : bias[o];
          for (int i = 0; i < kh; ++i)
            for (int j = 0; j < kw; ++j)
              for (int k = 0; k < in.c; ++k)
                s += in.at(b, y * sh + i, x * sw + j, k) *
                     double(filter[((size_t(o) * kh + i) * kw + j) * in.c + k]);
          out.at(b, y, x, o) = s;
        }
  return out;
}

Tensor4 depthwise_valid(const Tensor4& in, const std::vector<float>& filter,
                        const std::vector<float>& bias, int mult, int kh, int kw, int sh, int sw) {
  const int out_c = in.c * mult;
  Tensor4 out = make(in.n, (in.h - kh) / sh + 1, (in.w - kw) / sw + 1, out_c);
  for (int b = 0; b < out.n; ++b)
    for (int y = 0; y < out.h; ++y)
      for (int x = 0; x < out.w; ++x)
        for (int k = 0; k < in.c; ++k)
          for (int m = 0; m < mult; ++m) {
            // With mult = 2, input channel 1 feeds outputs 2 and 3.
            const int o = k * mult + m;
            double s = bias.empty() ? 0.0 : bias[o];
            for (int i = 0; i < kh; ++i)
              for (int j = 0; j < kw; ++j)
                s += in.at(b, y * sh + i, x * sw + j, k) *
                     double(filter[(size_t(i) * kw + j) * out_c + o]);
            out.at(b, y, x, o) = s;
          }
  return out;
}

Tensor4 depth_to_space(const Tensor4& in, int block) {
  const int c = in.c / (block * block);
  Tensor4 out = make(in.n, in.h * block, in.w * block, c);
  for (int b = 0; b < in.n; ++b)
    for (int y = 0; y < in.h; ++y)
      for (int x = 0; x < in.w; ++x)
        for (int k = 0; k < in.c; ++k) {
          // For block 2 and c = 2, input channel 5 gives sub = 2: row 1, column 0 of the block,
          // output channel 1.
          const int sub = k / c;  // which position inside the block
          out.at(b, y * block + sub / block, x * block + sub % block, k % c) = in.at(b, y, x, k);
        }
  return out;
}

Tensor4 add(const Tensor4& a, const Tensor4& b) {
  Tensor4 out = a;
  // Elements pair up by flat index, so both tensors need the same shape.
  for (size_t i = 0; i < out.v.size(); ++i) out.v[i] += b.v[i];
  return out;
}

void relu6(Tensor4& t) {
  for (double& x : t.v) x = std::min(std::max(x, 0.0), 6.0);
}

}  // namespace ref
