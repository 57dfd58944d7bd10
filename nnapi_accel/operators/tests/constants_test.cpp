// Constant operands: the bias element cast, quantised biases, and channel
// folding of weights and biases (once per tensor, also when shared).
#include <gtest/gtest.h>

#include "cast_bias.h"
#include <orvia_common/half_float.h>
#include "op_test_util.h"

namespace {

using namespace optest;

// Casts a one-element bias. The pointer starts out null and stays so when cast_bias produces no
// tensor, which is how the tests recognise a rejected pair of types.
std::shared_ptr<QIV::NNAPITensor> cast(QIV_DTYPE source, QIV_DTYPE target, const void* data) {
    std::shared_ptr<QIV::NNAPITensor> bias;
    QIV::cast_bias(source, target, data, {1}, bias, "b", QIV::NNAPIShape::vector({1}));
    return bias;
}

TEST(CastBias, PlainElementConversions) {
    const double d = 0.1;
    auto h = cast(FP64, FP16, &d);
    ASSERT_TRUE(h);
    EXPECT_EQ(values<uint16_t>(*h), std::vector<uint16_t>{orvia::double_to_half(0.1)});
    const int64_t three = 3;
    EXPECT_EQ(values<float>(*cast(Int64, FP32, &three)), std::vector<float>{3.0f});
    const float f = -2.7f;
    // Conversion to an integer drops the fraction, so -2.7 gives -2 and not -3. The unsigned byte
    // below then wraps that -2 modulo 256 to 254.
    EXPECT_EQ(values<int32_t>(*cast(FP32, Int32, &f)), std::vector<int32_t>{-2});
    EXPECT_EQ(values<uint8_t>(*cast(FP32, QUInt8PerTensor, &f)), std::vector<uint8_t>{254});
    const uint16_t half_one = 0x3C00;
    EXPECT_EQ(values<float>(*cast(FP16, FP32, &half_one)), std::vector<float>{1.0f});
    // FP32 to FP16 rounds once, to nearest even.
    const float between = 1.0f + 1.0f / 2048.0f;
    // 1 + 1/2048 lies exactly halfway between the half-precision neighbours 0x3C00 (1.0) and
    // 0x3C01 (1 + 1/1024); the tie goes to the even pattern 0x3C00.
    EXPECT_EQ(values<uint16_t>(*cast(FP32, FP16, &between)), std::vector<uint16_t>{0x3C00});
    EXPECT_FALSE(cast(QIV_DTYPE_NONE, FP32, &f));
    EXPECT_FALSE(cast(FP32, QIV_DTYPE(7), &f));
}

TEST(QuantisedBias, DepthwiseTruncatesTowardZero) {
    onnx::GraphProto g;
    add_float_initializer(&g, "w", {2, 1, 1, 1}, {1.0f, 0.0f});
    add_float_initializer(&g, "b", {2}, {0.7f, -0.7f});
    // Two groups over the two input channels, with one filter each, make this convolution
    // depthwise.
    add_int(add_node(&g, "Conv", {"x", "w", "b"}, {"c"}), "group", 2);
    add_node(&g, "Add", {"c", "c"}, {"y"});
    add_io(&g, {"x"}, {"y"});
    QIVDeviceCapability cap = capability(QUInt8PerTensor);
    cap.per_channel_supported = true;  // depthwise filters stay per tensor
    const Built b = build_onnx(g, cap, QIV::NNAPIShape::nchw(1, 2, 2, 2), R"({"x_scale": 64.0})");
    ASSERT_TRUE(b->complete()) << b->build_error;
    const auto w = b->find_tensor("w");
    EXPECT_EQ(w->get_dtype(), QUInt8PerTensor);
    const float product = 64.0f * w->get_scale(0);
    // The expectation multiplies by the reciprocal, as dividing can round differently and shift a
    // value across an integer before truncation. Were the weight scale 1/255, the product would be
    // about 0.251 and 0.7 would map to 2.79: truncation gives 2, rounding would give 3.
    const float reciprocal = 1.0f / product;
    EXPECT_EQ(b->find_tensor("b")->get_scales(), std::vector<float>{product});
    EXPECT_EQ(values<int32_t>(*b->find_tensor("b")),
              (std::vector<int32_t>{int32_t(0.7f * reciprocal), int32_t(-0.7f * reciprocal)}));
    // Without a "_scale" entry the depthwise output gets 0.0001.
    EXPECT_EQ(b->find_tensor("c")->get_scales(), std::vector<float>{0.0001f});
}

TEST(ChannelFolding, ConvolutionWeightIsBlockDiagonalWithTheZeroPoint) {
    onnx::GraphProto g;
    add_float_initializer(&g, "w", {2, 1, 1, 1}, {0.5f, -0.25f});  // out 2, in 1: not depthwise
    add_node(&g, "Conv", {"x", "w"}, {"y"});
    add_io(&g, {"x"}, {"y"});
    QIVDeviceCapability cap = capability(QUInt8PerTensor);
    cap.channel_folding = 2;
    const Built b = build_onnx(g, cap, QIV::NNAPIShape::nchw(1, 2, 3, 3), R"({"x_scale": 0.5})");
    ASSERT_TRUE(b->complete()) << b->build_error;
    const auto w = b->find_tensor("w");
    // Folding by 2 doubles both the output count, 2 to 4, and the input count, 1 to 2. The order
    // here is output, height, width, input, so with a 1 x 1 kernel element [o][i] sits at o * 2 +
    // i.
    ASSERT_EQ(w->get_shape().to_dims(false), (std::vector<int32_t>{4, 1, 1, 2}));
    const std::vector<uint8_t> v = values<uint8_t>(*w);
    const uint8_t zp = uint8_t(w->get_zero_point());
    // The blocks off the diagonal must hold the zero point, which is the byte that stands for real
    // 0. Were it 0 here, the checks below could not tell a correct fill from plain zeroed memory.
    ASSERT_NE(zp, 0);
    // [o][i]: group 0 is outputs 0-1 x input 0, group 1 outputs 2-3 x input 1.
    EXPECT_EQ(v[1], zp);
    EXPECT_EQ(v[3], zp);
    EXPECT_EQ(v[4], zp);
    EXPECT_EQ(v[6], zp);
    // Index 0 is output 0 with input 0, and index 5 is output 2 with input 1: the same original
    // filter, repeated in the second group. Indexes 2 and 7 pair up likewise for the other filter.
    EXPECT_EQ(v[0], v[5]);
    EXPECT_EQ(v[2], v[7]);
    EXPECT_NE(v[0], v[2]);
    // The node names no bias, yet operand 2 exists with one entry per folded output, so a bias is
    // supplied and sized after folding.
    EXPECT_EQ(operand(*b, 0, 2)->get_shape().to_dims(false), std::vector<int32_t>{4});
    EXPECT_EQ(b->find_tensor("y")->get_shape().to_dims(true), (std::vector<int32_t>{1, 4, 3, 3}));
}

// Four filters folded by 3 give 12 outputs, and the input's 6 channels are three groups of the
// filter's 2. Scales and bias must grow along with the outputs.
TEST(ChannelFolding, PerChannelScalesRepeat) {
    onnx::GraphProto g;
    add_float_initializer(&g, "w", {4, 2, 1, 1}, {1, 2, 3, 4, 5, 6, 7, 8});
    add_float_initializer(&g, "b", {4}, {0, 0, 0, 0});
    add_node(&g, "Conv", {"x", "w", "b"}, {"y"});
    add_io(&g, {"x"}, {"y"});
    QIVDeviceCapability cap = capability(QUInt8PerTensor);
    cap.per_channel_supported = true;
    cap.channel_folding = 3;
    const Built b = build_onnx(g, cap, QIV::NNAPIShape::nchw(1, 6, 2, 2), R"({"x_scale": 0.5})");
    ASSERT_TRUE(b->complete()) << b->build_error;
    const auto w = b->find_tensor("w");
    EXPECT_EQ(w->get_dtype(), QInt8PerChannel);
    const std::vector<float> s = w->get_scales();
    ASSERT_EQ(s.size(), 12u);
    // Output k is a copy of original filter k % 4, so output 9 must carry the scale of filter 1.
    for (size_t k = 0; k < 12; ++k) EXPECT_EQ(s[k], s[k % 4]);
    EXPECT_EQ(b->find_tensor("b")->get_shape().to_dims(false), std::vector<int32_t>{12});
}

// A depthwise filter has no separate input dimension to widen, so folding just repeats the three
// filters and biases in order: channels 3 to 5 use the values of channels 0 to 2.
TEST(ChannelFolding, DepthwiseFiltersRepeat) {
    onnx::GraphProto g;
    add_float_initializer(&g, "w", {3, 1, 1, 1}, {0.5f, 1.5f, 2.5f});
    add_float_initializer(&g, "b", {3}, {0.1f, 0.2f, 0.3f});
    add_int(add_node(&g, "Conv", {"x", "w", "b"}, {"y"}), "group", 3);
    add_io(&g, {"x"}, {"y"});
    QIVDeviceCapability cap = capability(FP32);
    cap.channel_folding = 2;
    const Built b = build_onnx(g, cap, QIV::NNAPIShape::nchw(1, 6, 2, 2));
    ASSERT_TRUE(b->complete()) << b->build_error;
    EXPECT_EQ(values<float>(*b->find_tensor("w")), (std::vector<float>{0.5f, 1.5f, 2.5f, 0.5f, 1.5f, 2.5f}));
    EXPECT_EQ(values<float>(*b->find_tensor("b")), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(b->find_tensor("y")->get_shape().to_dims(true), (std::vector<int32_t>{1, 6, 2, 2}));
}

// Two convolutions share one weight and bias: the second finds them already
// folded and leaves them so.
TEST(ChannelFolding, SharedConstantsAreFoldedOnce) {
    for (bool depthwise : {false, true}) {
        onnx::GraphProto g;
        if (depthwise) {
            add_float_initializer(&g, "w", {2, 1, 1, 1}, {1, 2});
        } else {
            add_float_initializer(&g, "w", {2, 2, 1, 1}, {1, 2, 3, 4});
        }
        add_float_initializer(&g, "b", {2}, {0.5f, -0.5f});
        onnx::NodeProto* first = add_node(&g, "Conv", {"x", "w", "b"}, {"c"});
        // This one reads "c", which already has the folded 4 channels, and so needs the weight
        // exactly as the first convolution left it.
        onnx::NodeProto* second = add_node(&g, "Conv", {"c", "w", "b"}, {"y"});
        if (depthwise) {
            add_int(first, "group", 2);
            add_int(second, "group", 2);
        }
        add_io(&g, {"x"}, {"y"});
        QIVDeviceCapability cap = capability(FP32);
        cap.channel_folding = 2;
        const Built b = build_onnx(g, cap, QIV::NNAPIShape::nchw(1, 4, 3, 3));
        ASSERT_TRUE(b->complete()) << depthwise << " " << b->build_error;
        // Folding a second time would double the sizes again: 8 filters here and 8 bias values
        // below instead of 4.
        EXPECT_EQ(b->find_tensor("w")->get_shape().to_dims(false),
                  depthwise ? (std::vector<int32_t>{1, 1, 1, 4}) : (std::vector<int32_t>{4, 1, 1, 4}));
        EXPECT_EQ(values<float>(*b->find_tensor("b")), (std::vector<float>{0.5f, -0.5f, 0.5f, -0.5f}));
        EXPECT_EQ(b->find_tensor("y")->get_shape().to_dims(true), (std::vector<int32_t>{1, 4, 3, 3}));
    }
}

}  // namespace

namespace {

using namespace optest;

// Adds a one-dimensional initializer whose single dimension is the number of values, which is the
// form Reshape requires of its shape input.
onnx::TensorProto* add_int64_initializer(onnx::GraphProto* g, const std::string& name,
                                         const std::vector<int64_t>& values) {
    onnx::TensorProto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto_DataType_INT64);
    t->add_dims(int64_t(values.size()));
    for (int64_t v : values) t->add_int64_data(v);
    return t;
}

TEST(Reshape, MinusOneFollowsTheInputAndZeroIsLiteral) {
    onnx::GraphProto g;
    onnx::NodeProto* c = add_node(&g, "Constant", {}, {"s"});
    onnx::AttributeProto* a = c->add_attribute();
    a->set_name("value");
    a->mutable_t()->set_data_type(onnx::TensorProto_DataType_INT64);
    a->mutable_t()->add_dims(3);
    for (int64_t v : {1, -1, 2}) a->mutable_t()->add_int64_data(v);
    add_node(&g, "Reshape", {"x", "s"}, {"y"});
    add_io(&g, {"x"}, {"y"});
    // The 1 x 1 x 4 x 4 input has 16 elements, so {1, -1, 2} resolves to 16 / 2 = 8.
    const Built b = build_onnx(g, capability(FP16), QIV::NNAPIShape::nchw(1, 1, 4, 4));
    ASSERT_TRUE(b->complete()) << b->build_error;
    EXPECT_EQ(b->find_tensor("s")->get_dtype(), Int32_TENSOR);  // made Int32 by the Constant
    // The Constant still takes a place in the operator list, with code -1 and no inputs, so
    // operator indexes count it.
    EXPECT_EQ(b->operators[0]->get_op_code(), -1);
    EXPECT_TRUE(b->operators[0]->get_inputs().empty());
    EXPECT_EQ(b->find_tensor("y")->get_shape().to_dims(false), (std::vector<int32_t>{1, 8, 2}));
    // The resized input has 32 elements, and the same shape constant must now give 32 / 2 = 16.
    // This goes wrong if the -1 was overwritten with 8 at build time.
    b->resize({{"x", QIV::NNAPIShape::nchw(1, 1, 8, 4)}});
    EXPECT_EQ(b->find_tensor("y")->get_shape().to_dims(false), (std::vector<int32_t>{1, 16, 2}));

    onnx::GraphProto zero;
    // ONNX by default reads 0 as "copy the input's extent"; here it stays 0. The product of the
    // known entries is then 0, which makes the -1 entry 0 as well.
    add_int64_initializer(&zero, "s", {0, -1});
    add_node(&zero, "Reshape", {"x", "s"}, {"y"});
    add_io(&zero, {"x"}, {"y"});
    const Built z = build_onnx(zero, capability(FP32), QIV::NNAPIShape::nchw(1, 1, 4, 4));
    ASSERT_TRUE(z->complete()) << z->build_error;
    EXPECT_EQ(z->find_tensor("y")->get_shape().to_dims(false), (std::vector<int32_t>{0, 0}));
}

TEST(Constant, FloatValuesStaySinglePrecision) {
    onnx::GraphProto g;
    onnx::NodeProto* c = add_node(&g, "Constant", {}, {"k"});
    onnx::AttributeProto* a = c->add_attribute();
    a->set_name("value");
    a->mutable_t()->set_data_type(onnx::TensorProto_DataType_FLOAT);
    a->mutable_t()->add_float_data(2.5f);
    add_node(&g, "Relu", {"x"}, {"y"});
    add_io(&g, {"x"}, {"y"});
    // The model computes in FP16, but the constant must keep FP32 and its four-byte element.
    const Built b = build_onnx(g, capability(FP16));
    ASSERT_TRUE(b->complete()) << b->build_error;
    EXPECT_EQ(b->find_tensor("k")->get_dtype(), FP32);
    EXPECT_EQ(values<float>(*b->find_tensor("k")), std::vector<float>{2.5f});

    onnx::GraphProto empty;
    // A Constant without a value attribute must make the whole model incomplete, even though no
    // node reads "k".
    add_node(&empty, "Constant", {}, {"k"});
    add_node(&empty, "Relu", {"x"}, {"y"});
    add_io(&empty, {"x"}, {"y"});
    EXPECT_FALSE(build_onnx(empty, capability(FP32))->complete());
}

// Below level 29 a quantised FULLY_CONNECTED needs an output scale above
// input scale times weight scale.
TEST(Gemm, OutputScaleIsRaisedBelowLevel29) {
    for (const char* level : {"28", "29"}) {
        // Has to be alive while the model is built, because the constructors read the level. Its
        // scope is one loop pass, so each level is reset before the next is set.
        const SdkLevel sdk(level);
        onnx::GraphProto g;
        add_node(&g, "GlobalAveragePool", {"x"}, {"p"});
        add_float_initializer(&g, "B", {2, 2}, {0.5f, -0.5f, 1.0f, 0.25f});
        add_int(add_node(&g, "Gemm", {"p", "B"}, {"f"}), "transB", 1);
        add_node(&g, "Relu", {"f"}, {"y"});
        add_io(&g, {"x"}, {"y"});
        const Built b = build_onnx(g, capability(QUInt8PerTensor), QIV::NNAPIShape::nchw(1, 2, 2, 2),
                                   R"({"x_scale": 0.02, "f_scale": 0.0001})");
        ASSERT_TRUE(b->complete()) << b->build_error;
        // Uses the scale of "x" although Gemm reads "p": the pooling output has no entry in the
        // map and is expected to carry its input's scale.
        const float product = 0.02f * b->find_tensor("B")->get_scale(0);
        // If the weight scale is 1.5 / 255, the product is about 0.000118, above the requested
        // 0.0001. Level 28 then needs about 0.000128, while 29 keeps 0.0001. The sum is taken in
        // double and narrowed once, since the comparison below is exact.
        const float expected = std::string(level) == "28" ? float(double(product) + 1e-5) : 0.0001f;
        EXPECT_EQ(b->find_tensor("f")->get_scales(), std::vector<float>{expected}) << level;
    }
}

}  // namespace
