// The executor's fast convolution against its direct loops, bit for bit, on a
// table of shapes: 8-bit with a per-tensor or per-channel filter, float and
// half precision; odd channel counts, strides, dilations, uneven padding,
// groups, fused activations, batches and the fully connected form. The direct
// loops are checked against independent references in reference_ops_test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <orvia_common/half_float.h>
#include "conv.h"

namespace {

using nnsub::ConvGeometry;

// The two quantised kinds differ only in the filter's type, scales and zero point; input, bias and
// output are built alike. The kind also fixes the element size the test compares with: one byte
// for both quantised kinds, four for Float32, two for Float16.
enum class Kind { QuantTensor, QuantChannel, Float32, Float16 };

// Rows of kShapes fill this struct by position, so the field order is part of the table: swapping
// two int fields would still compile and silently change the shapes tested. The last field has a
// default, so a row may leave it out. Both channel counts must be divisible by groups.
struct Shape {
    const char* name;
    Kind kind;
    size_t batch, in_h, in_w, in_c, out_c, kh, kw;
    int stride_h, stride_w, dil_h, dil_w;
    int pad_top, pad_bottom, pad_left, pad_right;
    size_t groups;
    int fuse;
    int32_t input_zero_point;  // quantised cases
    // Output scale against the usual one; below about 1/100 the real
    // multiplier exceeds one (the requantisation's left-shift form) and most
    // outputs saturate.
    double out_scale = 1.0;
};

// GoogleTest prints a failing parameter through this operator, so a failure shows the row's name
// instead of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const Shape& s) { return os << s.name; }

// The dilated kernel covers (k - 1) * dil + 1 inputs, and the division drops a last partial step.
// With in 10, k 3, stride 2, dil 1 and padding 0 and 2, the cover is 3 and the result is 9 / 2 + 1
// = 5. The padded input must be at least as long as the cover; the cast to an unsigned size would
// hide a negative count.
size_t out_extent(size_t in, size_t k, int stride, int dil, int pa, int pb) {
    const int64_t eff = int64_t(k - 1) * dil + 1;
    return size_t((int64_t(in) + pa + pb - eff) / stride + 1);
}

// Operands hold the type, dims and quantisation, while the element bytes sit in the vectors beside
// them. The test pairs the two by pointer, so a Tensors must outlive the In views made from it.
// Output has no bytes here because each path writes to its own buffer.
struct Tensors {
    nnsub::Operand in, filter, bias, out;
    std::vector<uint8_t> in_data, filter_data, bias_data;
    ConvGeometry g{};
};

// The index counts elements, not bytes, and the vector must already be sized for them. Copying
// with memcpy avoids any alignment demand on the byte buffer.
void put_float(std::vector<uint8_t>& v, size_t i, float f, bool half) {
    if (half) {
        const uint16_t h = orvia::float_to_half(f);
        std::memcpy(&v[2 * i], &h, 2);
    } else {
        std::memcpy(&v[4 * i], &f, 4);
    }
}

// One generator feeds all draws in a fixed order, so a shape and seed give the same tensors on
// each run with the same standard library. Adding or moving a draw changes the data that follows
// it, and with it what a failing seed reproduces.
Tensors make(const Shape& s, uint32_t seed) {
    Tensors t;
    ConvGeometry& g = t.g;
    g.batch = s.batch;
    g.in_h = s.in_h;
    g.in_w = s.in_w;
    g.in_c = s.in_c;
    g.out_c = s.out_c;
    g.out_h = out_extent(s.in_h, s.kh, s.stride_h, s.dil_h, s.pad_top, s.pad_bottom);
    g.out_w = out_extent(s.in_w, s.kw, s.stride_w, s.dil_w, s.pad_left, s.pad_right);
    g.groups = s.groups;
    g.depth_multiplier = 1;
    g.depthwise = false;
    g.w.kernel_h = int32_t(s.kh);
    g.w.kernel_w = int32_t(s.kw);
    g.w.stride_h = s.stride_h;
    g.w.stride_w = s.stride_w;
    g.w.dilation_h = s.dil_h;
    g.w.dilation_w = s.dil_w;
    g.w.pad_top = s.pad_top;
    g.w.pad_bottom = s.pad_bottom;
    g.w.pad_left = s.pad_left;
    g.w.pad_right = s.pad_right;
    g.w.groups = int32_t(s.groups);
    g.w.fuse = s.fuse;

    // A filter sees only its own group's channels. For q_channel_grouped, 6 inputs in 3 groups
    // give icg 2, so k is 3 * 3 * 2 = 18 taps per output channel and the filter has 9 * 18 = 162
    // elements.
    const size_t icg = s.in_c / s.groups;
    const size_t k = s.kh * s.kw * icg;
    const size_t n_in = s.batch * s.in_h * s.in_w * s.in_c;
    const size_t n_f = s.out_c * k;
    std::mt19937 rng(seed);
    const bool quant = s.kind == Kind::QuantTensor || s.kind == Kind::QuantChannel;
    if (quant) {
        std::uniform_int_distribution<int> byte(0, 255);
        t.in.type = ANEURALNETWORKS_TENSOR_QUANT8_ASYMM;
        t.in.scale = 0.05f;
        t.in.zero_point = s.input_zero_point;
        t.in_data.resize(n_in);
        for (auto& v : t.in_data) v = uint8_t(byte(rng));
        t.filter_data.resize(n_f);
        // The same draw serves both filter types: read as signed per-channel values, bytes 128 to
        // 255 are the negative half, so the full range including -128 occurs.
        for (auto& v : t.filter_data) v = uint8_t(byte(rng));
        float fscale = 0.01f;
        if (s.kind == Kind::QuantChannel) {
            t.filter.type = ANEURALNETWORKS_TENSOR_QUANT8_SYMM_PER_CHANNEL;
            // The scales spread over a factor of ten, so each output channel needs its own
            // multiplier, and a path that applied a neighbour's would give different bytes.
            std::uniform_real_distribution<float> sc(0.002f, 0.02f);
            for (size_t oc = 0; oc < s.out_c; ++oc) t.filter.channel_scales.push_back(sc(rng));
            t.filter.has_channel_quant = true;
        } else {
            t.filter.type = ANEURALNETWORKS_TENSOR_QUANT8_ASYMM;
            t.filter.scale = fscale;
            // A nonzero zero point makes the filter offset contribute to each sum, so a path that
            // dropped that correction would be caught.
            t.filter.zero_point = 131;
        }
        t.bias.type = ANEURALNETWORKS_TENSOR_INT32;
        t.bias_data.resize(4 * s.out_c);
        std::uniform_int_distribution<int32_t> b(-40000, 40000);
        for (size_t oc = 0; oc < s.out_c; ++oc) {
            const int32_t v = b(rng);
            std::memcpy(&t.bias_data[4 * oc], &v, 4);
        }
        // An output scale that spreads the sums over the 8-bit range.
        t.out.type = ANEURALNETWORKS_TENSOR_QUANT8_ASYMM;
        // Sums of random terms grow with the square root of their number, hence sqrt(k). With k 27
        // and out_scale 1 the scale is about 0.104. In the row with k 3 and out_scale 0.005 it is
        // about 0.00017, and the real multiplier 0.0005 / 0.00017 is about 2.9, above one.
        t.out.scale = float(0.05 * 0.01 * std::sqrt(double(k)) * 40.0 * s.out_scale);
        t.out.zero_point = 120;
    } else {
        const bool half = s.kind == Kind::Float16;
        const int32_t type = half ? ANEURALNETWORKS_TENSOR_FLOAT16 : ANEURALNETWORKS_TENSOR_FLOAT32;
        const size_t es = half ? 2 : 4;
        t.in.type = t.filter.type = t.bias.type = t.out.type = type;
        std::uniform_real_distribution<float> v(-2.0f, 2.0f);
        std::uniform_int_distribution<int> pick(0, 9);
        auto value = [&] {
            // Some exact zeros of both signs, where the order of additions and
            // the skipped taps decide the sign of a zero sum.
            const int p = pick(rng);
            return p == 0 ? 0.0f : p == 1 ? -0.0f : v(rng);
        };
        t.in_data.resize(n_in * es);
        for (size_t i = 0; i < n_in; ++i) put_float(t.in_data, i, value(), half);
        t.filter_data.resize(n_f * es);
        for (size_t i = 0; i < n_f; ++i) put_float(t.filter_data, i, value(), half);
        t.bias_data.resize(s.out_c * es);
        // A third of the biases are negative zero because adding positive zero to it gives
        // positive zero, while adding negative zero keeps the sign. A path that adds the bias at
        // another point, or adds a padded tap as zero, can then differ in the sign bit.
        for (size_t i = 0; i < s.out_c; ++i) put_float(t.bias_data, i, i % 3 == 0 ? -0.0f : value(), half);
    }
    t.in.dims = {uint32_t(s.batch), uint32_t(s.in_h), uint32_t(s.in_w), uint32_t(s.in_c)};
    // The filter puts the output channel first and the per-group input depth last, while input and
    // output keep channels last. The element order in filter_data is read by these dims.
    t.filter.dims = {uint32_t(s.out_c), uint32_t(s.kh), uint32_t(s.kw), uint32_t(icg)};
    t.bias.dims = {uint32_t(s.out_c)};
    t.out.dims = {uint32_t(s.batch), uint32_t(g.out_h), uint32_t(g.out_w), uint32_t(s.out_c)};
    return t;
}

class ConvPaths : public ::testing::TestWithParam<Shape> {};

// The direct loops run once per seed and the fast path twice against that one result, so neither
// the algorithm nor the number of threads may change a bit.
TEST_P(ConvPaths, FastPathGivesTheDirectLoopsBits) {
    const Shape& s = GetParam();
    for (uint32_t seed : {1u, 2u}) {
        const Tensors t = make(s, seed);
        const size_t es = s.kind == Kind::Float32 ? 4 : s.kind == Kind::Float16 ? 2 : 1;
        const size_t bytes = s.batch * t.g.out_h * t.g.out_w * s.out_c * es;
        // The two fills differ, so a byte that one path leaves unwritten shows up as a mismatch
        // instead of passing by chance.
        std::vector<uint8_t> want(bytes, 0xA5), got(bytes, 0x5A);
        const nnsub::In in{&t.in, t.in_data.data()}, f{&t.filter, t.filter_data.data()},
            b{&t.bias, t.bias_data.data()};
        nnsub::conv_reference(t.g, in, f, b, {&t.out, want.data()});
        for (unsigned threads : {1u, 3u}) {
            // Refilled before each run, or correct bytes left from the single-thread run could
            // hide elements that the three-thread run skipped.
            std::fill(got.begin(), got.end(), 0x5A);
            nnsub::conv_fast(t.g, in, f, b, {&t.out, got.data()}, threads);
            // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different.
            // A mismatch ends the test for this shape at once.
            ASSERT_EQ(0, std::memcmp(want.data(), got.data(), bytes))
                << "seed " << seed << ", " << threads << " threads";
        }
        // The case must exercise the arithmetic, not a saturated or constant output.
        std::set<uint8_t> distinct(want.begin(), want.end());
        // This counts distinct byte values, not elements, also for the float kinds. A normal row
        // needs at least six; the row with a tiny output scale mostly saturates, so two are
        // enough.
        EXPECT_GT(distinct.size(), s.out_scale < 0.1 ? 1u : 5u);
    }
}

// name, kind, batch, in h w c, out c, kernel h w, stride h w, dilation h w,
// padding top bottom left right, groups, fused activation, input zero point
const Shape kShapes[] = {
    {"q_channel_3x3_32to32", Kind::QuantChannel, 1, 9, 11, 32, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 128},
    {"q_channel_odd_channels", Kind::QuantChannel, 1, 7, 13, 5, 17, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 3},
    {"q_channel_1_to_4", Kind::QuantChannel, 1, 6, 9, 1, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 255},
    {"q_tensor_stride2_uneven_pad", Kind::QuantTensor, 2, 10, 9, 3, 33, 3, 3, 2, 2, 1, 1, 0, 2, 1, 0, 1, 1, 77},
    {"q_tensor_5x3_dilated", Kind::QuantTensor, 1, 12, 14, 7, 9, 5, 3, 1, 2, 2, 1, 2, 2, 3, 1, 1, 3, 0},
    {"q_tensor_relu1", Kind::QuantTensor, 1, 5, 6, 4, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 140},
    {"q_channel_grouped", Kind::QuantChannel, 1, 6, 7, 6, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 3, 1, 100},
    {"q_tensor_1x1_valid", Kind::QuantTensor, 1, 4, 21, 19, 23, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 128},
    {"q_channel_fully_connected", Kind::QuantChannel, 5, 1, 1, 37, 11, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 128},
    {"q_tensor_multiplier_above_one", Kind::QuantTensor, 1, 5, 9, 3, 20, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 128, 0.005},
    {"q_channel_window_beyond_input", Kind::QuantChannel, 1, 2, 3, 3, 5, 3, 3, 1, 1, 1, 1, 2, 2, 2, 2, 1, 0, 60},
    {"f32_3x3_32to32", Kind::Float32, 1, 9, 11, 32, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0},
    {"f32_odd_stride2", Kind::Float32, 2, 11, 10, 3, 13, 3, 3, 2, 2, 1, 1, 1, 1, 1, 0, 1, 1, 0},
    {"f32_dilated_uneven", Kind::Float32, 1, 12, 13, 5, 7, 3, 5, 1, 2, 2, 1, 0, 3, 2, 1, 1, 3, 0},
    {"f32_grouped_relu1", Kind::Float32, 1, 7, 9, 4, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 0},
    {"f32_fully_connected", Kind::Float32, 3, 1, 1, 16, 37, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0},
    {"f32_window_beyond_input", Kind::Float32, 1, 2, 3, 2, 3, 3, 3, 1, 1, 1, 1, 2, 2, 2, 2, 1, 0, 0},
    {"f16_1_to_8_stride2", Kind::Float16, 1, 27, 48, 1, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 0},
    {"f16_8_to_16_stride2", Kind::Float16, 1, 14, 24, 8, 16, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 0},
    {"f16_fully_connected", Kind::Float16, 1, 1, 1, 16, 70, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0},
};

// The names become part of the test names, so they must be unique in the table and keep to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, ConvPaths, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
