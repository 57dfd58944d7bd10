// CONV_2D's fast path against its direct loops, bit for bit, on a table of
// shapes: odd channel counts, strides, dilations, SAME-style and uneven
// padding, activations, batches, with and without bias. The direct loops are
// checked against a double-precision reference in ops_test.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ops/conv2d_paths.h"

namespace {

using tflite::internal::Activation;
using tflite::internal::Conv2DArgs;

struct Shape {
  const char* name;
  int n, h, w, in_c, out_c, kh, kw, sh, sw, dh, dw, pad_top, pad_bottom, pad_left, pad_right;
  Activation act;
  bool bias;
};

std::ostream& operator<<(std::ostream& os, const Shape& s) { return os << s.name; }

class Conv2DPaths : public ::testing::TestWithParam<Shape> {};

TEST_P(Conv2DPaths, FastPathGivesTheDirectLoopsBits) {
  const Shape& s = GetParam();
  const int out_h = (s.h + s.pad_top + s.pad_bottom - ((s.kh - 1) * s.dh + 1)) / s.sh + 1;
  const int out_w = (s.w + s.pad_left + s.pad_right - ((s.kw - 1) * s.dw + 1)) / s.sw + 1;
  for (uint32_t seed : {1u, 2u}) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> v(-2.0f, 2.0f);
    std::uniform_int_distribution<int> pick(0, 9);
    // Some exact zeros of both signs: the order of additions and the skipped
    // taps decide the sign of a zero sum.
    auto value = [&] {
      const int p = pick(rng);
      return p == 0 ? 0.0f : p == 1 ? -0.0f : v(rng);
    };
    std::vector<float> input(size_t(s.n) * s.h * s.w * s.in_c), filter(size_t(s.out_c) * s.kh * s.kw * s.in_c),
        bias(size_t(s.out_c));
    for (float& x : input) x = value();
    for (float& x : filter) x = value();
    for (size_t i = 0; i < bias.size(); ++i) bias[i] = i % 3 == 0 ? -0.0f : value();
    const size_t count = size_t(s.n) * out_h * out_w * s.out_c;
    std::vector<float> want(count, 7.0f), got(count, -7.0f);
    Conv2DArgs a{s.n, s.h, s.w, s.in_c, s.out_c, s.kh, s.kw, out_h, out_w, s.sh, s.sw, s.dh, s.dw,
                 s.pad_top, s.pad_left, s.act, input.data(), filter.data(),
                 s.bias ? bias.data() : nullptr, want.data()};
    tflite::internal::conv2d_reference(a);
    a.out = got.data();
    for (unsigned threads : {1u, 3u}) {
      std::fill(got.begin(), got.end(), -7.0f);
      tflite::internal::conv2d_fast(a, threads);
      ASSERT_EQ(0, std::memcmp(want.data(), got.data(), count * sizeof(float)))
          << "seed " << seed << ", " << threads << " threads";
    }
    std::set<float> distinct(want.begin(), want.end());
    EXPECT_GT(distinct.size(), 5u);
  }
}

// name, n h w in_c, out_c, kernel h w, stride h w, dilation h w, padding top
// bottom left right, activation, bias
const Shape kShapes[] = {
    {"same_3x3_32to32", 1, 9, 13, 32, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, Activation::kRelu, true},
    {"odd_channels_relu6", 1, 7, 11, 3, 17, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, Activation::kRelu6, true},
    {"stride2_uneven", 2, 10, 9, 5, 12, 3, 3, 2, 2, 1, 1, 0, 1, 0, 1, Activation::kNone, true},
    {"dilated_5x3", 1, 12, 14, 4, 9, 5, 3, 1, 2, 2, 1, 4, 4, 2, 2, Activation::kReluN1To1, true},
    {"valid_1x1_no_bias", 1, 4, 21, 19, 4, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, Activation::kNone, false},
    {"one_channel_in", 1, 15, 18, 1, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, Activation::kRelu, true},
    {"window_beyond_input", 1, 2, 3, 2, 3, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2, Activation::kNone, true},
};

INSTANTIATE_TEST_SUITE_P(Shapes, Conv2DPaths, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
