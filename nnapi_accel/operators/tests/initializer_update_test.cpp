// An initializer update that changes the scales of a quantised convolution
// weight: the 32-bit bias beside it must move to the new steps (input scale x
// weight scale), or the per-tensor model no longer compiles and the
// per-channel one adds a wrong bias. Run through the NNAPI substitute on the
// two devices the reference test's environment sets up ("devtens" quantises
// per tensor, "devchan" per channel).
#include <gtest/gtest.h>
#include <srqiv_ext/srqiv_ext.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "op_test_util.h"

namespace {

using namespace optest;

constexpr int kIn = 2, kOut = 2, kH = 2, kW = 3;
constexpr float kInputScale = 1.0f / 64.0f;
constexpr float kOutputScale = 1.0f / 32.0f;
constexpr int kOutputZeroPoint = 128;
const std::vector<float> kBias = {0.75f, -0.4f};

// Weights in [out][in] order (1 x 1 kernels), real values.
struct Weights {
    std::vector<uint8_t> bytes;
    std::vector<float> scales;
    float zero_point = 0.0f;
};

// Per tensor: unsigned bytes over [min, max].
Weights per_tensor(const std::vector<float>& w) {
    const auto [lo, hi] = std::minmax_element(w.begin(), w.end());
    Weights q;
    const float scale = (*hi - *lo) / 255.0f;
    q.scales = {scale};
    q.zero_point = std::round(-*lo / scale);
    for (float v : w) q.bytes.push_back(uint8_t(std::clamp(std::lround(v / scale + q.zero_point), 0L, 255L)));
    return q;
}

// Per channel: signed bytes, one scale per output channel.
Weights per_channel(const std::vector<float>& w) {
    Weights q;
    for (int o = 0; o < kOut; ++o) {
        float largest = 0.0f;
        for (int i = 0; i < kIn; ++i) largest = std::max(largest, std::fabs(w[size_t(o * kIn + i)]));
        q.scales.push_back(largest / 127.0f);
    }
    for (size_t k = 0; k < w.size(); ++k)
        q.bytes.push_back(uint8_t(int8_t(std::lround(w[k] / q.scales[k / kIn]))));
    return q;
}

double weight_value(const Weights& q, bool channels, size_t k) {
    if (channels) return double(int8_t(q.bytes[k])) * double(q.scales[k / kIn]);
    return (double(q.bytes[k]) - double(q.zero_point)) * double(q.scales[0]);
}

class InitializerUpdate : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        orvia::platform::set_property("ro.build.version.sdk", "30");
        channels_ = GetParam();
        onnx::GraphProto g;
        add_float_initializer(&g, "w", {kOut, kIn, 1, 1}, {0.5f, 0.25f, -0.5f, 1.0f});
        add_float_initializer(&g, "b", {kOut}, kBias);
        add_node(&g, "Conv", {"x", "w", "b"}, {"y"});
        add_io(&g, {"x"}, {"y"});
        onnx_ = serialise(g);
        QIVDeviceCapability* cap = QIVDeviceCapability_fetch(0, channels_ ? "devchan" : "devtens", nullptr);
        ASSERT_NE(cap, nullptr);
        const QIVInputShapeMap shapes{{"x", {1, kIn, kH, kW}}};
        const std::string json = "{\"x_scale\": 0.015625, \"x_zp\": 0, \"y_scale\": 0.03125, \"y_zp\": 128}";
        model_ = QIVModel_create(cap, reinterpret_cast<const uint8_t*>(onnx_.data()), int(onnx_.size()),
                                 &shapes, "onnx", json.c_str());
        ASSERT_NE(model_, nullptr);
        ASSERT_EQ(QIVModel_get_per_channel_support(model_), channels_);
    }
    void TearDown() override {
        QIVModel_free(model_);
        orvia::platform::reset_properties();
    }

    // Compiles, runs a fixed input and compares every output byte with the
    // convolution of the given weights (as the device holds them) and the
    // real bias.
    void expect_output(const Weights& q) {
        QIVModelCompilation* c = QIVModel_compile(model_);
        ASSERT_NE(c, nullptr) << "the model with these weights does not compile";
        size_t in_size = 0, out_size = 0;
        auto* in = static_cast<uint8_t*>(QIVModelCompilation_get_in_memory(c, 0, &in_size));
        auto* out = static_cast<uint8_t*>(QIVModelCompilation_get_out_memory(c, 0, &out_size));
        ASSERT_EQ(in_size, size_t(kIn * kH * kW));
        ASSERT_EQ(out_size, size_t(kOut * kH * kW));
        for (size_t k = 0; k < in_size; ++k) in[k] = uint8_t(7 + 23 * k);  // NHWC
        ASSERT_TRUE(QIVModelCompilation_inference_mem(c));
        for (size_t p = 0; p < size_t(kH * kW); ++p) {
            for (int o = 0; o < kOut; ++o) {
                double y = kBias[size_t(o)];
                for (int i = 0; i < kIn; ++i)
                    y += double(in[p * kIn + size_t(i)]) * kInputScale *
                         weight_value(q, channels_, size_t(o * kIn + i));
                const long want = std::clamp(std::lround(y / kOutputScale) + kOutputZeroPoint, 0L, 255L);
                EXPECT_NEAR(out[p * kOut + size_t(o)], want, 1) << "position " << p << " channel " << o;
            }
        }
        QIVModelCompilation_free(c);
    }

    void update(const Weights& q) {
        QIVModel_unsafe_update_initialzer(model_, "w", q.bytes.data(), int(q.bytes.size()), &q.scales,
                                          q.zero_point);
    }
    Weights quantise(const std::vector<float>& w) const { return channels_ ? per_channel(w) : per_tensor(w); }
    std::vector<int32_t> bias_values() const { return values<int32_t>(*model_->find_tensor("b")); }

    bool channels_ = false;
    std::string onnx_;
    QIVModel* model_ = nullptr;
};

TEST_P(InitializerUpdate, BiasFollowsTheNewWeightScales) {
    // The weights the model was built with, as the device holds them.
    const auto w = model_->find_tensor("w");
    Weights built{std::vector<uint8_t>(w->get_data(), w->get_data() + w->byte_size()), w->get_scales(),
                  float(w->get_zero_point())};
    expect_output(built);
    const std::vector<int32_t> built_bias = bias_values();

    // Three times the range: every scale changes.
    const Weights wider = quantise({2.0f, -1.5f, 0.75f, 3.0f});
    ASSERT_NE(wider.scales[0], built.scales[0]);
    update(wider);
    const auto b = model_->find_tensor("b");
    for (int o = 0; o < kOut; ++o) {
        const float step = kInputScale * wider.scales[channels_ ? size_t(o) : 0];
        const float b = kBias[size_t(o)];
        EXPECT_EQ(bias_values()[size_t(o)], int32_t(channels_ ? b / step : b * (1.0f / step)));
    }
    EXPECT_EQ(b->get_scales(), std::vector<float>{channels_ ? 0.0f : kInputScale * wider.scales[0]});
    expect_output(wider);

    // Back to the first weights: the bias comes from its real values again,
    // not from the integers of the update in between.
    update(built);
    EXPECT_EQ(bias_values(), built_bias);
    expect_output(built);
}

INSTANTIATE_TEST_SUITE_P(Devices, InitializerUpdate, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "per_channel" : "per_tensor");
                         });

// A folded per-tensor convolution repeats its bias per channel group; the
// update quantises every copy with the new step.
TEST(InitializerUpdateFolded, EveryBiasCopyTakesTheNewStep) {
    onnx::GraphProto g;
    add_float_initializer(&g, "w", {kOut, kIn, 1, 1}, {0.5f, 0.25f, -0.5f, 1.0f});
    add_float_initializer(&g, "b", {kOut}, kBias);
    add_node(&g, "Conv", {"x", "w", "b"}, {"y"});
    add_io(&g, {"x"}, {"y"});
    QIVDeviceCapability cap = capability(QUInt8PerTensor);
    cap.channel_folding = 2;
    const Built m = build_onnx(g, cap, QIV::NNAPIShape::nchw(1, 2 * kIn, kH, kW),
                               R"({"x_scale": 0.015625, "y_scale": 0.03125, "y_zp": 128})");
    ASSERT_TRUE(m->complete()) << m->build_error;
    const auto w = m->find_tensor("w");
    ASSERT_EQ(w->byte_size(), size_t(4 * kOut * kIn));
    std::vector<uint8_t> bytes(w->byte_size(), 40);
    const std::vector<float> scales{0.125f};
    m->unsafe_update_initialzer("w", bytes.data(), int(bytes.size()), scales, 40.0f);
    const float step = kInputScale * 0.125f;
    EXPECT_EQ(m->find_tensor("b")->get_scales(), std::vector<float>{step});
    std::vector<int32_t> want;
    for (int k = 0; k < 2 * kOut; ++k) want.push_back(int32_t(kBias[size_t(k % kOut)] * (1.0f / step)));
    EXPECT_EQ(values<int32_t>(*m->find_tensor("b")), want);
}

}  // namespace
