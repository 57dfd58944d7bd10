// The operand lists each operator class gives its NNAPI operation, and how
// they differ between platform levels 28 and 29.
#include <gtest/gtest.h>

#include "op_test_util.h"

namespace {

using namespace optest;

// Translates one small ONNX graph per operator with build_onnx and checks the operand list of the
// resulting NNAPI operation. The parameterised test pairs a graph function with an operation code
// and two input counts, and runs each row at levels 28, 29 and 33. A graph function adds its nodes
// and constants; the test then declares x and y, builds, and looks at the last operator. The
// platform level has to be set before the build, because the length of some lists depends on it. A
// second test checks one convolution operand by operand.
struct TableCase {
    const char* name;
    // Has to read x and end with the node that writes y, since the test declares those two names
    // and inspects the last operator.
    void (*graph)(onnx::GraphProto* g);
    int32_t op_code;
    size_t inputs_at_28;
    // Also expected at level 33, so a row states that its list stays the same after 29.
    size_t inputs_at_29;
};

void conv(onnx::GraphProto* g) {
    add_float_initializer(g, "w", {2, 4, 3, 3}, std::vector<float>(72, 0.1f));
    add_node(g, "Conv", {"x", "w"}, {"y"});
}
void depthwise(onnx::GraphProto* g) {
    // Eight filters of one channel each over four groups: a multiplier of 8 / 4 = 2. The grouped
    // graph below holds the same 72 values as four filters of two channels, which selects another
    // operation.
    add_float_initializer(g, "w", {8, 1, 3, 3}, std::vector<float>(72, 0.1f));
    add_int(add_node(g, "Conv", {"x", "w"}, {"y"}), "group", 4);
}
void grouped(onnx::GraphProto* g) {
    add_float_initializer(g, "w", {4, 2, 3, 3}, std::vector<float>(72, 0.1f));
    add_int(add_node(g, "Conv", {"x", "w"}, {"y"}), "group", 2);
}
void maxpool(onnx::GraphProto* g) { add_ints(add_node(g, "MaxPool", {"x"}, {"y"}), "kernel_shape", {2, 2}); }
void global_max(onnx::GraphProto* g) { add_node(g, "GlobalMaxPool", {"x"}, {"y"}); }
void global_average(onnx::GraphProto* g) { add_node(g, "GlobalAveragePool", {"x"}, {"y"}); }
void gemm(onnx::GraphProto* g) {
    // The pool leaves one value per channel. With transB 1, B is already [N 3][K 4], so K matches
    // the four channels of x.
    add_node(g, "GlobalAveragePool", {"x"}, {"p"});
    add_float_initializer(g, "B", {3, 4}, std::vector<float>(12, 0.5f));
    add_int(add_node(g, "Gemm", {"p", "B"}, {"y"}), "transB", 1);
}
void add(onnx::GraphProto* g) { add_node(g, "Add", {"x", "x"}, {"y"}); }
void prelu(onnx::GraphProto* g) {
    add_float_initializer(g, "s", {1}, {0.25f});
    add_node(g, "PRelu", {"x", "s"}, {"y"});
}
void relu(onnx::GraphProto* g) { add_node(g, "Relu", {"x"}, {"y"}); }
void clip(onnx::GraphProto* g) {
    // Empty dimensions make a scalar that still holds one value. The bounds 0 and 6 select
    // operation 21 and do not become operands, hence one input in the table.
    add_float_initializer(g, "lo", {}, {0.0f});
    add_float_initializer(g, "hi", {}, {6.0f});
    add_node(g, "Clip", {"x", "lo", "hi"}, {"y"});
}
void reshape(onnx::GraphProto* g) {
    add_node(g, "GlobalAveragePool", {"x"}, {"p"});
    onnx::TensorProto* s = g->add_initializer();
    s->set_name("s");
    s->set_data_type(onnx::TensorProto_DataType_INT64);
    s->add_dims(2);
    // The target {1, -1} flattens the tensor. After the global pool height and width are 1, so the
    // elements have the same order in NHWC and NCHW and the reshape is accepted.
    s->add_int64_data(1);
    s->add_int64_data(-1);
    add_node(g, "Reshape", {"p", "s"}, {"y"});
}

class OperandTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(OperandTable, InputCountsByPlatformLevel) {
    const TableCase& c = GetParam();
    for (const char* level : {"28", "29", "33"}) {
        // Declared before the build so that the graph is translated under this level.
        const SdkLevel sdk(level);
        onnx::GraphProto g;
        c.graph(&g);
        add_io(&g, {"x"}, {"y"});
        const Built b = build_onnx(g, capability(FP32));
        ASSERT_TRUE(b->complete()) << c.name << " " << b->build_error;
        // The tested operation comes last; in the gemm and reshape graphs a pool stands before it.
        // The assertion above keeps back() away from a model that was refused.
        const auto& op = *b->operators.back();
        EXPECT_EQ(const_cast<QIV::NNAPIOperator&>(op).get_op_code(), c.op_code) << c.name;
        const size_t expected = std::string(level) == "28" ? c.inputs_at_28 : c.inputs_at_29;
        EXPECT_EQ(const_cast<QIV::NNAPIOperator&>(op).get_inputs().size(), expected)
            << c.name << " at level " << level;
        EXPECT_EQ(const_cast<QIV::NNAPIOperator&>(op).get_outputs().size(), 1u) << c.name;
        // Inputs are indices into the model's tensors, so one at or past the end would name no
        // operand.
        for (uint32_t index : const_cast<QIV::NNAPIOperator&>(op).get_inputs()) {
            EXPECT_LT(index, b->tensors.size()) << c.name;
        }
    }
}

// From level 29 a convolution gains the layout flag and two dilations, 10 + 3 = 13, and a pool
// gains the layout flag, 10 + 1 = 11. Depthwise has one more than conv at both levels, its
// multiplier. The other rows keep one length.
INSTANTIATE_TEST_SUITE_P(
    Operators, OperandTable,
    ::testing::Values(TableCase{"conv", conv, 3, 10, 13},
                      TableCase{"depthwise", depthwise, 4, 11, 14},
                      TableCase{"grouped", grouped, 55, 12, 12},
                      TableCase{"maxpool", maxpool, 17, 10, 11},
                      TableCase{"global_max", global_max, 17, 10, 11},
                      TableCase{"global_average", global_average, 1, 10, 11},
                      TableCase{"gemm", gemm, 9, 4, 4}, TableCase{"add", add, 0, 3, 3},
                      TableCase{"prelu", prelu, 71, 2, 2}, TableCase{"relu", relu, 19, 1, 1},
                      TableCase{"clip", clip, 21, 1, 1}, TableCase{"reshape", reshape, 22, 2, 2}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

// The operands of CONV_2D in NNAPI's order, and the operand names: one running
// number per class, a zero bias before the scalars.
TEST(OperandTable, ConvolutionOperandsInOrder) {
    const SdkLevel sdk("29");
    onnx::GraphProto g;
    add_float_initializer(&g, "w", {2, 4, 3, 5}, std::vector<float>(120, 0.1f));
    onnx::NodeProto* n = add_node(&g, "Conv", {"x", "w"}, {"y"});
    // ONNX orders pads top, left, bottom, right and puts height before width in strides and
    // dilations; NNAPI wants left, right, top, bottom and width first. Four different pads and
    // unequal pairs make a swap visible.
    add_ints(n, "pads", {1, 2, 3, 4});
    add_ints(n, "strides", {2, 3});
    add_ints(n, "dilations", {1, 2});
    add_io(&g, {"x"}, {"y"});
    const Built b = build_onnx(g, capability(FP32), QIV::NNAPIShape::nchw(1, 4, 10, 12));
    ASSERT_TRUE(b->complete()) << b->build_error;
    const QIVModel& m = *b;
    // input, weight, bias, left, right, top, bottom, stride w, stride h, fuse,
    // layout, dilation w, dilation h
    EXPECT_EQ(scalar(m, 0, 3), 2);
    EXPECT_EQ(scalar(m, 0, 4), 4);
    EXPECT_EQ(scalar(m, 0, 5), 1);
    EXPECT_EQ(scalar(m, 0, 6), 3);
    EXPECT_EQ(scalar(m, 0, 7), 3);
    EXPECT_EQ(scalar(m, 0, 8), 2);
    EXPECT_EQ(scalar(m, 0, 9), ANEURALNETWORKS_FUSED_NONE);
    EXPECT_EQ(operand(m, 0, 10)->get_dtype(), BOOL);
    // One byte of 0 selects NHWC.
    EXPECT_EQ(values<uint8_t>(*operand(m, 0, 10)), std::vector<uint8_t>{0});
    EXPECT_EQ(scalar(m, 0, 11), 2);
    EXPECT_EQ(scalar(m, 0, 12), 1);
    // Height (10 + 1 + 3 - 2 - 1) / 2 + 1 = 6; width (12 + 2 + 4 - 8 - 1) / 3 + 1 = 4.
    EXPECT_EQ(m.find_tensor("y")->get_shape().to_dims(true), (std::vector<int32_t>{1, 2, 6, 4}));
    const std::string bias = operand(m, 0, 2)->get_name();
    const std::string prefix = "NNAPIOperator_Conv2d::bias_";
    ASSERT_EQ(bias.rfind(prefix, 0), 0u) << bias;
    // The counter runs on across models in the process, so its start is read from the bias name
    // and the others are checked relative to it. Numbers do not follow operand positions: pad_top
    // is operand 5 but comes right after the bias.
    const long first = std::stol(bias.substr(prefix.size()));
    EXPECT_EQ(operand(m, 0, 5)->get_name(), "NNAPIOperator_Conv2d::pad_top_" + std::to_string(first + 1));
    EXPECT_EQ(operand(m, 0, 12)->get_name(), "NNAPIOperator_Conv2d::dilation_h_" + std::to_string(first + 9));
}

}  // namespace
