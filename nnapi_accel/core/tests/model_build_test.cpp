// Model build: inputs, fusion, operators, quantisation values, outputs,
// resize and initializer updates.
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <cstring>

#include "model.h"
#include "onnx_builder.h"

namespace {

using namespace qivtest;

// Builds small ONNX graphs in memory and checks the NNAPI model that comes out. A test fills a
// GraphProto through the onnx_builder helpers, serialises it, imports the bytes as a TmpGraph and
// passes that to a QIVModel with input shapes, a capability and optional JSON. Assertions then
// look up operators by code, tensors by name and memory blocks by input or output name. Tests that
// read the captured log clear it first, since a line left by an earlier graph would satisfy them.
// Tests that need more than a dtype in the capability construct the model themselves.
QIVDeviceCapability capability(int32_t dtype) {
    QIVDeviceCapability c;
    c.dtype = dtype;
    return c;
}

struct Built {
    // Declared before the model, so the model is destroyed first. Being on the heap, the graph
    // also keeps its address when a Built is moved.
    std::unique_ptr<QIV::TmpGraph> graph;
    std::unique_ptr<QIVModel> model;
};

// The shape is bound to the name x, so graphs built here must call their input x. The default
// gives it two channels of 5 x 5, which convolution weights have to match.
Built build(const onnx::GraphProto& g, int32_t dtype, const char* json = nullptr,
            QIV::NNAPIShape shape = QIV::NNAPIShape::nchw(1, 2, 5, 5)) {
    const std::string bytes = serialise(g);
    Built b;
    b.graph = std::make_unique<QIV::TmpGraph>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                              int32_t(bytes.size()), "onnx");
    b.model = std::make_unique<QIVModel>(*b.graph, QIVShapeMap{{"x", shape}}, capability(dtype), json);
    return b;
}

int count_ops(const QIVModel& m, int32_t code) {
    int n = 0;
    for (const auto& op : m.operators) n += op->get_op_code() == code;
    return n;
}

TEST(Fusion, ReluAfterASingleUseConvIsFused) {
    orvia::platform::log_clear();
    onnx::GraphProto g;
    // A 3 x 3 convolution from 2 to 3 channels whose output c has the Relu as its one reader, the
    // condition for fusing.
    add_conv(&g, "x", "c", 2, 3, 3, 1);
    add_node(&g, "Relu", {"c"}, {"r"});
    add_io(&g, {"x"}, {"r"});
    const Built b = build(g, FP32);
    ASSERT_TRUE(b.model->complete()) << b.model->build_error;
    EXPECT_EQ(b.model->operators.size(), 1u);
    EXPECT_EQ(count_ops(*b.model, ANEURALNETWORKS_CONV_2D), 1);
    const auto out = b.model->find_tensor("r");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->get_role(), QIV::TensorRole::Output);
    // The fused convolution writes r directly, so the intermediate name c never gets a tensor.
    EXPECT_FALSE(b.model->find_tensor("c"));
    // The fused activation operand holds RELU.
    const auto& inputs = b.model->operators[0]->get_inputs();
    int32_t fuse = -1;
    // Operator inputs are indexes into the model's tensors. Index 9 of a CONV_2D with explicit
    // padding is the fuse code, after input, filter, bias, four pads and two strides.
    std::memcpy(&fuse, b.model->tensors[inputs[9]]->get_data(), 4);
    EXPECT_EQ(fuse, ANEURALNETWORKS_FUSED_RELU);
    EXPECT_FALSE(orvia::platform::log_contains("QIVJNI[EXT]", "Stop fuse node"));
}

TEST(Fusion, ASecondReaderStopsTheFusion) {
    orvia::platform::log_clear();
    onnx::GraphProto g;
    add_conv(&g, "x", "c", 2, 2, 1, 0);
    add_node(&g, "Relu", {"c"}, {"r"});
    // The Add needs c as it was before the activation. Fusing would leave only the activated
    // values, so the Relu has to stay an operator of its own.
    add_node(&g, "Add", {"r", "c"}, {"s"});
    add_io(&g, {"x"}, {"s"});
    const Built b = build(g, FP32);
    ASSERT_TRUE(b.model->complete()) << b.model->build_error;
    EXPECT_TRUE(orvia::platform::log_contains("QIVJNI[EXT]", "Stop fuse node:c"));
    EXPECT_EQ(count_ops(*b.model, ANEURALNETWORKS_RELU), 1);
    EXPECT_EQ(count_ops(*b.model, ANEURALNETWORKS_CONV_2D), 1);
    EXPECT_TRUE(b.model->find_tensor("c"));
}

TEST(Fusion, ReluOfAGraphInputOrASecondUseIsNotFused) {
    onnx::GraphProto g;
    // x is a graph input, so no operator comes before this Relu that could take over its
    // activation. Its result r0 then has two readers, the convolution and the Add.
    add_node(&g, "Relu", {"x"}, {"r0"});
    add_conv(&g, "r0", "c", 2, 2, 1, 0);
    add_node(&g, "Add", {"c", "r0"}, {"a"});
    add_node(&g, "Relu", {"a"}, {"r1"});  // first use of a: fused into the Add
    add_io(&g, {"x"}, {"r1"});
    const Built b = build(g, FP32);
    ASSERT_TRUE(b.model->complete()) << b.model->build_error;
    // Of the two Relu nodes only the one over x is left; the other lives on as the fuse code of
    // the Add.
    EXPECT_EQ(count_ops(*b.model, ANEURALNETWORKS_RELU), 1);
    EXPECT_EQ(count_ops(*b.model, ANEURALNETWORKS_ADD), 1);
    EXPECT_TRUE(b.model->find_tensor("r1"));
    const QIV::FusionPlan plan = QIV::plan_fusion(*b.graph);
    // The plan names a skipped node by its output. The nodes made here have empty names, so the
    // output is what identifies them.
    EXPECT_EQ(plan.skip, std::vector<std::string>{"r1"});
}

TEST(Build, UnsupportedNodesRefuseTheModel) {
    for (const char* op : {"Relu6", "Softmax"}) {
        orvia::platform::log_clear();
        onnx::GraphProto g;
        add_node(&g, op, {"x"}, {"y"});
        add_io(&g, {"x"}, {"y"});
        const Built b = build(g, FP32);
        EXPECT_FALSE(b.model->complete()) << op;
        // The log line carries the node's output name y, and streaming op tells which of the two
        // loop rounds failed.
        EXPECT_TRUE(orvia::platform::log_contains("QIVJNI[EXT]", "Unsupported node:y")) << op;
    }
    onnx::GraphProto grouped;
    // Two 1 x 1 filters of one input channel each, which with group 2 cover the two channels of x.
    add_float_initializer(&grouped, "w", {2, 1, 1, 1}, {1, 1});
    onnx::NodeProto* n = add_node(&grouped, "Conv", {"x", "w"}, {"y"});
    add_int(n, "group", 2);
    add_io(&grouped, {"x"}, {"y"});
    // One input channel per group: a depthwise convolution, which is built.
    EXPECT_TRUE(build(grouped, FP32).model->complete());
}

TEST(Build, ConvWeightsBecomeNhwcFilters) {
    onnx::GraphProto g;
    // Weight [out 1][in 2][kh 1][kw 2]: values 0 1 / 2 3 by input channel.
    add_float_initializer(&g, "w", {1, 2, 1, 2}, {0, 1, 2, 3});
    add_node(&g, "Conv", {"x", "w"}, {"y"});
    add_io(&g, {"x"}, {"y"});
    const Built b = build(g, FP32);
    ASSERT_TRUE(b.model->complete()) << b.model->build_error;
    const auto w = b.model->find_tensor("w");
    ASSERT_TRUE(w);
    // With false, to_dims lists the channels last, so this reads as one output, kernel height 1,
    // kernel width 2 and two inputs.
    EXPECT_EQ(w->get_shape().to_dims(false), (std::vector<int32_t>{1, 1, 2, 2}));
    float v[4];
    std::memcpy(v, w->get_data(), 16);
    // The values of both input channels now sit side by side for each kernel column: column 0
    // takes 0 and 2, column 1 takes 1 and 3.
    EXPECT_EQ(std::vector<float>(v, v + 4), (std::vector<float>{0, 2, 1, 3}));  // [o][y][x][i]
    const auto y = b.model->find_tensor("y");
    // Without padding the height stays 5 - 1 + 1 = 5 and the width shrinks to 5 - 2 + 1 = 4.
    EXPECT_EQ(y->get_shape().to_dims(true), (std::vector<int32_t>{1, 1, 5, 4}));
}

TEST(QuantValues, JsonDefaultsAndTruncation) {
    onnx::GraphProto g;
    add_node(&g, "Relu", {"x"}, {"y"});
    add_io(&g, {"x"}, {"y"});
    // Mixes fractional zero points with two awkward entries: a text value, and a nested object
    // that repeats the key y_zp and must not override the outer one.
    const char* json = R"({"x_scale": 0.5, "x_zp": 127.9, "y_scale": 0.25, "y_zp": -0.5, "s": "text", "o": {"y_zp": 3}})";
    const Built q = build(g, QUInt8PerTensor, json);
    ASSERT_TRUE(q.model->complete());
    const auto x = q.model->find_tensor("x");
    EXPECT_EQ(x->get_zero_point(), 127);
    EXPECT_EQ(x->get_scales(), std::vector<float>{0.5f});
    const auto y = q.model->find_tensor("y");
    // Truncation goes toward zero, so -0.5 becomes 0 and not -1. A 3 here would mean the nested
    // y_zp had been picked up.
    EXPECT_EQ(y->get_zero_point(), 0);
    EXPECT_EQ(y->get_scales(), std::vector<float>{0.25f});
    // Starts at -1 so that the 0 expected below can only come from the call writing it.
    float v = -1;
    EXPECT_EQ(q.model->get_quant_value("s", &v), 0);
    EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(q.model->get_quant_value("y_zp", &v), 0);
    // The stored value keeps its fraction; it is cut to an integer only when it becomes a tensor's
    // zero point.
    EXPECT_EQ(v, -0.5f);
    const Built none = build(g, QUInt8PerTensor, nullptr);
    // Without JSON a quantised tensor falls back to a scale of 1e-5 and zero point 0.
    EXPECT_EQ(none.model->find_tensor("x")->get_scales(), std::vector<float>{1e-5f});
    EXPECT_EQ(none.model->find_tensor("x")->get_zero_point(), 0);
    const Built fp = build(g, FP16, json);
    // A floating-point capability leaves the quantisation values unread, even when JSON is passed.
    EXPECT_TRUE(fp.model->quant_values.empty());
    EXPECT_EQ(fp.model->find_tensor("x")->get_dtype(), FP16);
    const Built bad = build(g, QUInt8PerTensor, "{not json");
    EXPECT_TRUE(bad.model->quant_values.empty());
}

TEST(Registry, ATensorRegisteredTwiceKeepsItsIndex) {
    onnx::GraphProto g;
    add_node(&g, "Relu", {"x"}, {"y"});
    add_io(&g, {"x"}, {"y"});
    const Built b = build(g, FP32);
    const size_t before = b.model->tensors.size();
    const auto y = b.model->find_tensor("y");
    const uint32_t index = b.model->get_tensor_index(y);
    EXPECT_EQ(b.model->add_tensor(y), index);
    EXPECT_EQ(b.model->tensors.size(), before);
    // A different object under a name already taken. Registration goes by object and not by name,
    // so it is appended and its index is the old tensor count.
    auto other = std::make_shared<QIV::NNAPITensor>(QIV::TensorRole::Immediate, "y", QIV::NNAPIShape{}, FP32, nullptr, size_t(0));
    EXPECT_EQ(b.model->add_tensor(other), uint32_t(before));
    EXPECT_EQ(b.model->find_tensor("y"), y);  // the first of a name stays
    // The largest 32-bit value marks a tensor that has no index.
    EXPECT_EQ(b.model->get_tensor_index(nullptr), 0xFFFFFFFFu);
}

TEST(Resize, SameShapesKeepTheBlocksNewShapesReshapeEverything) {
    onnx::GraphProto g;
    add_conv(&g, "x", "c", 2, 3, 3, 0);
    add_node(&g, "Relu", {"c"}, {"r"});
    add_io(&g, {"x"}, {"r"});
    // A 3 x 3 kernel without padding turns 6 x 6 into 4 x 4, the size of the first output block.
    Built b = build(g, FP32, nullptr, QIV::NNAPIShape::nchw(1, 2, 6, 6));
    ASSERT_TRUE(b.model->complete());
    ASSERT_EQ(b.model->input_memories.size(), 1u);
    const void* before = b.model->input_memories["x"]->addr;
    // Vector shapes are in channel-last order, so {1, 6, 6, 2} equals nchw(1, 2, 6, 6) and the
    // input block must keep its address.
    b.model->resize({{"x", QIV::NNAPIShape::vector({1, 6, 6, 2})}});  // the same shape in vector form
    EXPECT_EQ(b.model->input_memories["x"]->addr, before);
    // A second holder of the output block, to show that a resize swaps in a new block and does not
    // alter the old one.
    auto held = b.model->output_memories["r"];
    b.model->resize({{"x", QIV::NNAPIShape::nchw(1, 2, 10, 8)}});
    // Each side loses 2 to the kernel: 10 x 8 becomes 8 x 6.
    EXPECT_EQ(b.model->find_tensor("r")->get_shape().to_dims(true), (std::vector<int32_t>{1, 3, 8, 6}));
    EXPECT_EQ(b.model->input_memories["x"]->size, size_t(2 * 10 * 8 * 4));
    EXPECT_EQ(b.model->output_memories["r"]->size, size_t(3 * 8 * 6 * 4));
    EXPECT_NE(b.model->output_memories["r"], held);
    EXPECT_EQ(held->size, size_t(3 * 4 * 4 * 4));  // a holder keeps the old block
}

// Shapes whose element count leaves 32 bits: the shape's own count wraps
// (3 x 32770 x 32770 output elements below zero, 3 x 65536 x 65536 to 0), so
// the blocks are sized from an exact count and such a tensor is refused
// instead of given a block that does not hold it.
TEST(Resize, TensorsPastA32BitCountAreRefused) {
    struct Case {
        int pad;
        QIV::NNAPIShape resized;
    };
    // The first case overflows at build time through padding alone: 6 + 2 x 16383 - 2 = 32770 per
    // side, and the resize to the same shape must not undo the refusal. The second builds normally
    // and overflows on resize, where 65538 - 2 = 65536 per side.
    for (const Case& c : {Case{16383, QIV::NNAPIShape::nchw(1, 2, 6, 6)},
                          Case{0, QIV::NNAPIShape::nchw(1, 2, 65538, 65538)}}) {
        orvia::platform::log_clear();
        onnx::GraphProto g;
        add_conv(&g, "x", "c", 2, 3, 3, c.pad);
        add_io(&g, {"x"}, {"c"});
        Built b = build(g, FP32, nullptr, QIV::NNAPIShape::nchw(1, 2, 6, 6));
        b.model->resize({{"x", c.resized}});
        EXPECT_FALSE(b.model->complete()) << c.pad;
        // A refused model must not keep output blocks from before the resize, as a caller could
        // take them for blocks of the new shape.
        EXPECT_TRUE(b.model->output_memories.empty()) << c.pad;
        EXPECT_TRUE(orvia::platform::log_contains("QIVJNI[EXT]", "holds more elements than a 32-bit count")) << c.pad;
    }
}

TEST(Update, SizeMismatchIsRefusedMatchingDataReplaced) {
    orvia::platform::log_clear();
    onnx::GraphProto g;
    // One output, two inputs and a 1 x 1 kernel give two weights, so the initializer is exactly 8
    // bytes long.
    add_conv(&g, "x", "c", 2, 1, 1, 0);
    add_io(&g, {"x"}, {"c"});
    Built b = build(g, FP32);
    const auto w = b.model->find_tensor("c.w");
    ASSERT_TRUE(w);
    const std::vector<float> fresh = {7.0f, 8.0f};
    // One byte short of the 8 needed. The update is refused as a whole, so not even the first
    // float may change.
    b.model->unsafe_update_initialzer("c.w", fresh.data(), 7, {}, 0.0f);
    EXPECT_TRUE(orvia::platform::log_contains("QIVJNI[EXT]", "Fail to reset data for initializer:c.w"));
    float v[2];
    std::memcpy(v, w->get_data(), 8);
    EXPECT_NE(v[0], 7.0f);
    // Keeps the old buffer alive, so the address comparison at the end cannot be fooled by memory
    // that was freed and reused.
    const auto old = w->shared_data();
    b.model->unsafe_update_initialzer("c.w", fresh.data(), 8, {0.5f}, 3.7f);
    // Read through the same w as before: the update changes the registered tensor itself, so
    // pointers to it stay valid.
    std::memcpy(v, w->get_data(), 8);
    EXPECT_EQ(v[0], 7.0f);
    EXPECT_EQ(v[1], 8.0f);
    EXPECT_EQ(w->get_scales(), std::vector<float>{0.5f});
    // The zero point arrives as a float and is truncated, 3.7 to 3.
    EXPECT_EQ(w->get_zero_point(), 3);
    EXPECT_NE(old.get(), w->get_data());  // earlier holders keep their values
}

TEST(Quantised, PerChannelWeightsAndTheirBias) {
    onnx::GraphProto g;
    add_float_initializer(&g, "w", {2, 2, 1, 1}, {0.0f, 0.0f, 0.5f, -1.0f});  // channel 0 all zero
    add_float_initializer(&g, "b", {2}, {0.7f, -0.7f});
    add_node(&g, "Conv", {"x", "w", "b"}, {"y"});
    add_io(&g, {"x"}, {"y"});
    const std::string bytes = serialise(g);
    QIV::TmpGraph graph(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()), "onnx");
    QIVDeviceCapability cap = capability(QUInt8PerTensor);
    cap.per_channel_supported = true;
    const QIVModel m(graph, {{"x", QIV::NNAPIShape::nchw(1, 2, 3, 3)}}, cap, R"({"x_scale": 0.25})");
    ASSERT_TRUE(m.complete()) << m.build_error;
    const auto w = m.find_tensor("w");
    EXPECT_EQ(w->get_dtype(), QInt8PerChannel);
    ASSERT_EQ(w->get_scales().size(), 2u);
    // A channel of zeros has no range to derive a scale from, yet its scale must stay positive
    // because the bias is divided by it.
    EXPECT_GT(w->get_scales()[0], 0.0f);
    const auto b = m.find_tensor("b");
    EXPECT_EQ(b->get_dtype(), QInt32);
    // NNAPI wants a bias scale of 0 beside a per-channel filter; the real scale of channel i is
    // the input scale times filter scale i.
    EXPECT_EQ(b->get_scales(), std::vector<float>{0.0f});
    int32_t q[2];
    std::memcpy(q, b->get_data(), 8);
    // The scale product is formed in float and only the division runs in double. The expectation
    // repeats that order, because other rounding could move the truncated result by one.
    EXPECT_EQ(q[1], int32_t(double(-0.7f) / double(w->get_scales()[1] * 0.25f)));
}

}  // namespace

namespace {

TEST(ChannelFolding, WeightsBecomeBlockDiagonalAndBiasesRepeat) {
    onnx::GraphProto g;
    add_float_initializer(&g, "w", {1, 1, 1, 1}, {0.5f});
    add_float_initializer(&g, "b", {1}, {0.25f});
    add_node(&g, "Conv", {"x", "w", "b"}, {"y"});
    add_io(&g, {"x"}, {"y"});
    const std::string bytes = serialise(g);
    QIV::TmpGraph graph(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()), "onnx");
    QIVDeviceCapability cap = capability(FP32);
    // The filter takes one channel while x has two, so a fold of 2 applies the same weights and
    // bias to each channel.
    cap.channel_folding = 2;
    const QIVModel m(graph, {{"x", QIV::NNAPIShape::nchw(1, 2, 3, 3)}}, cap, nullptr);
    ASSERT_TRUE(m.complete()) << m.build_error;
    // A one-in, one-out filter is built as a depthwise convolution, whose fold
    // repeats the filter per channel group.
    const auto w = m.find_tensor("w");
    EXPECT_EQ(w->get_shape().to_dims(false), (std::vector<int32_t>{1, 1, 1, 2}));
    float v[2];
    std::memcpy(v, w->get_data(), 8);
    EXPECT_EQ(std::vector<float>(v, v + 2), (std::vector<float>{0.5f, 0.5f}));
    const auto b = m.find_tensor("b");
    float bv[2];
    std::memcpy(bv, b->get_data(), 8);
    EXPECT_EQ(std::vector<float>(bv, bv + 2), (std::vector<float>{0.25f, 0.25f}));
    EXPECT_EQ(m.find_tensor("y")->get_shape().to_dims(true), (std::vector<int32_t>{1, 2, 3, 3}));
}

TEST(Quantised, PerTensorBiasIsTruncated) {
    onnx::GraphProto g;
    add_float_initializer(&g, "w", {1, 1, 1, 1}, {1.0f});  // one input channel: per-tensor weight
    add_float_initializer(&g, "b", {1}, {0.7f});
    add_node(&g, "Conv", {"x", "w", "b"}, {"y"});
    add_io(&g, {"x"}, {"y"});
    const std::string bytes = serialise(g);
    QIV::TmpGraph graph(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()), "onnx");
    QIVDeviceCapability cap = capability(QUInt8PerTensor);
    // Per-channel support is on, yet the weight below is expected per-tensor, because a filter
    // with one input channel does not use it.
    cap.per_channel_supported = true;
    const QIVModel m(graph, {{"x", QIV::NNAPIShape::nchw(1, 1, 2, 2)}}, cap, R"({"x_scale": 64.0})");
    ASSERT_TRUE(m.complete()) << m.build_error;
    const auto w = m.find_tensor("w");
    EXPECT_EQ(w->get_dtype(), QUInt8PerTensor);
    const float product = 64.0f * w->get_scale(0);
    const auto b = m.find_tensor("b");
    // A per-tensor bias does carry its scale: input scale times weight scale.
    EXPECT_EQ(b->get_scales(), std::vector<float>{product});
    int32_t q;
    std::memcpy(&q, b->get_data(), 4);
    // Here the value is multiplied by a float reciprocal, unlike the double division for
    // per-channel weights. The cast then drops the fraction: a product of 0.25 would give 2.8,
    // stored as 2.
    EXPECT_EQ(q, int32_t(0.7f * (1.0f / product)));
}

}  // namespace
