// Nodes whose plain translation would compute something else, or read a
// tensor that is not there: each is either translated correctly or refused
// with a log line (the model is then refused as a whole).
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include "op_test_util.h"

namespace {

using namespace optest;

// Builds small models from ONNX graphs or from engine op objects and checks that each is either
// translated with the right operands or left incomplete. For many refusals the log is checked as
// well, so the model must fail for the expected reason. Those tests clear the log first, build,
// and then search it, since the log is shared by the whole process. Accepted models are checked
// through operation codes, scalar operands, constant values and output shapes, some of them again
// after a resize. Tables of cases put accepted inputs beside refused ones that differ in a single
// property.
bool logged(const std::string& text) { return orvia::platform::log_contains("QIVJNI[EXT]", text); }

TEST(Refusal, GemmWithTransposedAIsRefused) {
    // Without this, a message from an earlier test could satisfy the check at the end.
    orvia::platform::log_clear();
    onnx::GraphProto g;
    add_node(&g, "GlobalAveragePool", {"x"}, {"p"});
    add_float_initializer(&g, "B", {3, 4}, std::vector<float>(12, 0.5f));
    onnx::NodeProto* n = add_node(&g, "Gemm", {"p", "B"}, {"y"});
    add_int(n, "transA", 1);
    add_io(&g, {"x"}, {"y"});
    EXPECT_FALSE(build_onnx(g, capability(FP32))->complete());
    EXPECT_TRUE(logged("transA is not supported"));
}

TEST(Refusal, GemmTransposesAndScalesItsConstants) {
    // B stored [K 2][N 3] with transB 0, alpha 2, beta 0.5: the weight
    // becomes [N][K] times 2 and the bias C times 0.5.
    const SdkLevel sdk("30");
    onnx::GraphProto g;
    add_node(&g, "GlobalAveragePool", {"x"}, {"p"});
    // The rows {1,2,3} and {4,5,6} transpose to {1,4}, {2,5}, {3,6}; doubled, they read 2, 8, 4,
    // 10, 6, 12. C halves from {2,4,6} to {1,2,3}.
    add_float_initializer(&g, "B", {2, 3}, {1, 2, 3, 4, 5, 6});
    add_float_initializer(&g, "C", {3}, {2, 4, 6});
    onnx::NodeProto* n = add_node(&g, "Gemm", {"p", "B", "C"}, {"y"});
    onnx::AttributeProto* a = n->add_attribute();
    a->set_name("alpha");
    a->set_f(2.0f);
    a = n->add_attribute();
    a->set_name("beta");
    a->set_f(0.5f);
    add_io(&g, {"x"}, {"y"});
    // Two channels, so that the pooled input has the K of 2 that B expects.
    const Built b = build_onnx(g, capability(FP32), QIV::NNAPIShape::nchw(1, 2, 3, 3));
    ASSERT_TRUE(b->complete()) << b->build_error;
    EXPECT_EQ(values<float>(*b->find_tensor("B")), (std::vector<float>{2, 8, 4, 10, 6, 12}));
    EXPECT_EQ(b->find_tensor("B")->get_shape().to_dims(false), (std::vector<int32_t>{3, 2}));
    EXPECT_EQ(values<float>(*b->find_tensor("C")), (std::vector<float>{1, 2, 3}));
    // FULLY_CONNECTED gives [batch, N] whatever the rank of its input.
    EXPECT_EQ(b->find_tensor("y")->get_shape().to_dims(true), (std::vector<int32_t>{1, 3}));
}

struct BinaryCase {
    int32_t operation;
    bool built;
};

class EngineBinary : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(EngineBinary, OnlyAdditionBecomesAdd) {
    orvia::platform::log_clear();
    std::vector<std::unique_ptr<hnq::ModelOpObject>> ops;
    // The numbers index the tensor names given to build_engine: x is added to itself and the
    // result is y.
    auto op = engine_op("sum", hnq::OpType_BinaryOp, {0, 0}, {1});
    hnq::BinaryOpParamsObject p;
    p.opType = GetParam().operation;
    op->params.set(std::move(p));
    ops.push_back(std::move(op));
    const Built b = build_engine(std::move(ops), {"x", "y"}, "y", capability(FP32));
    EXPECT_EQ(b->complete(), GetParam().built);
    if (GetParam().built) {
        // Must hold before element 0 is read.
        ASSERT_EQ(b->operators.size(), 1u);
        EXPECT_EQ(b->operators[0]->get_op_code(), ANEURALNETWORKS_ADD);
    } else {
        // The message carries the refused code, so each row looks for its own number.
        EXPECT_TRUE(logged("operation " + std::to_string(GetParam().operation) + " is not supported"));
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, EngineBinary,
                         ::testing::Values(BinaryCase{0, true}, BinaryCase{1, false},
                                           BinaryCase{2, false}, BinaryCase{7, false}));

// Makes a pool with type 0 for maximum and 1 for average. The window is 3 wide and 1 high with
// strides 2 and 1, so an exchange of X and Y changes the operands and the output shape.
std::unique_ptr<hnq::ModelOpObject> engine_pool(int8_t type, int32_t pad_x, int32_t pad_y) {
    auto op = engine_op("pool", hnq::OpType_Pooling, {0}, {1});
    hnq::PoolParamsObject p;
    p.type = type;
    p.kernelX = 3;
    p.kernelY = 1;
    p.strideX = 2;
    p.strideY = 1;
    p.padX = pad_x;
    p.padY = pad_y;
    op->params.set(std::move(p));
    return op;
}

TEST(EnginePooling, TypeXAndYReachTheirOperands) {
    const SdkLevel sdk("29");
    for (int8_t type : {int8_t(0), int8_t(1)}) {
        std::vector<std::unique_ptr<hnq::ModelOpObject>> ops;
        // The maximum pool gets one column of padding on each side; the average pool gets none,
        // because a padded average is refused.
        ops.push_back(engine_pool(type, type == 0 ? 1 : 0, 0));
        const Built b = build_engine(std::move(ops), {"x", "y"}, "y", capability(FP32),
                                     QIV::NNAPIShape::nchw(1, 2, 5, 9));
        ASSERT_TRUE(b->complete()) << b->build_error;
        const QIVModel& m = *b;
        EXPECT_EQ(m.operators[0]->get_op_code(),
                  type == 1 ? ANEURALNETWORKS_AVERAGE_POOL_2D : ANEURALNETWORKS_MAX_POOL_2D);
        // input, left, right, top, bottom, stride w, stride h, kernel w, kernel h
        EXPECT_EQ(scalar(m, 0, 1), type == 0 ? 1 : 0);
        EXPECT_EQ(scalar(m, 0, 3), 0);
        EXPECT_EQ(scalar(m, 0, 5), 2);
        EXPECT_EQ(scalar(m, 0, 6), 1);
        EXPECT_EQ(scalar(m, 0, 7), 3);
        EXPECT_EQ(scalar(m, 0, 8), 1);
        // The maximum gives 8 / 2 + 1 = 5 columns and the average 6 / 2 + 1 = 4. The height stays
        // 5, as the window is one row high with stride 1.
        const int32_t width = type == 0 ? (9 + 2 - 3) / 2 + 1 : (9 - 3) / 2 + 1;
        EXPECT_EQ(m.find_tensor("y")->get_shape().to_dims(true), (std::vector<int32_t>{1, 2, 5, width}));
    }
}

TEST(EnginePooling, PaddedAverageIsRefused) {
    orvia::platform::log_clear();
    std::vector<std::unique_ptr<hnq::ModelOpObject>> ops;
    // Same window as the accepted average pool above, so the padding is what causes the refusal.
    ops.push_back(engine_pool(1, 1, 1));
    EXPECT_FALSE(build_engine(std::move(ops), {"x", "y"}, "y", capability(FP32))->complete());
    EXPECT_TRUE(logged("padded average pooling is not supported"));
}

TEST(EngineConvolution, XIsTheWidthAndYTheHeight) {
    const SdkLevel sdk("29");
    std::vector<std::unique_ptr<hnq::ModelOpObject>> ops;
    auto op = engine_op("conv", hnq::OpType_Convolution, {0}, {1});
    hnq::ConvParamsObject p;
    p.common = std::make_unique<hnq::ConvCommonObject>();
    p.common->outputCount = 2;
    p.common->inputCount = 2;
    p.common->kernelX = 3;
    p.common->kernelY = 1;
    p.common->strideX = 2;
    p.common->strideY = 1;
    p.common->padX = 1;
    p.common->padY = 0;
    p.common->dilateX = 1;
    p.common->dilateY = 1;
    // Two outputs times two inputs times a 3 by 1 kernel: 12 weights.
    p.weight = std::vector<float>(2 * 2 * 3, 0.5f);
    op->params.set(std::move(p));
    ops.push_back(std::move(op));
    const Built b = build_engine(std::move(ops), {"x", "y"}, "y", capability(FP32),
                                 QIV::NNAPIShape::nchw(1, 2, 4, 9));
    ASSERT_TRUE(b->complete()) << b->build_error;
    const QIVModel& m = *b;
    EXPECT_EQ(scalar(m, 0, 3), 1);  // left
    EXPECT_EQ(scalar(m, 0, 5), 0);  // top
    EXPECT_EQ(scalar(m, 0, 7), 2);  // stride w
    EXPECT_EQ(scalar(m, 0, 8), 1);  // stride h
    // The filter is stored as output, height, width, input. The kernel's X of 3 therefore has to
    // appear in the third place.
    EXPECT_EQ(operand(m, 0, 1)->get_shape().to_dims(false), (std::vector<int32_t>{2, 1, 3, 2}));
    // Width (9 + 2 - 3) / 2 + 1 = 5; height (4 - 1) / 1 + 1 = 4.
    EXPECT_EQ(m.find_tensor("y")->get_shape().to_dims(true), (std::vector<int32_t>{1, 2, 4, 5}));
}

// A large window stays a fixed size when the input is resized, unlike a global pool, whose window
// follows the input.
TEST(MaxPool, WindowsAbove10StayWindows) {
    const SdkLevel sdk("29");
    onnx::GraphProto g;
    add_ints(add_node(&g, "MaxPool", {"x"}, {"y"}), "kernel_shape", {11, 11});
    add_io(&g, {"x"}, {"y"});
    const Built b = build_onnx(g, capability(FP32), QIV::NNAPIShape::nchw(1, 2, 64, 64));
    ASSERT_TRUE(b->complete()) << b->build_error;
    EXPECT_EQ(scalar(*b, 0, 7), 11);
    EXPECT_EQ(scalar(*b, 0, 8), 11);
    // With stride 1 and no padding, 64 - 11 + 1 = 54; after the resize below, 32 - 11 + 1 = 22.
    EXPECT_EQ(b->find_tensor("y")->get_shape().to_dims(true), (std::vector<int32_t>{1, 2, 54, 54}));
    b->resize({{"x", QIV::NNAPIShape::nchw(1, 2, 32, 32)}});
    EXPECT_EQ(scalar(*b, 0, 7), 11);
    EXPECT_EQ(b->find_tensor("y")->get_shape().to_dims(true), (std::vector<int32_t>{1, 2, 22, 22}));
}

TEST(MaxPool, GlobalWindowFollowsTheResize) {
    const SdkLevel sdk("29");
    onnx::GraphProto g;
    add_node(&g, "GlobalMaxPool", {"x"}, {"y"});
    add_io(&g, {"x"}, {"y"});
    const Built b = build_onnx(g, capability(FP32), QIV::NNAPIShape::nchw(1, 8, 50, 50));
    ASSERT_TRUE(b->complete());
    EXPECT_EQ(scalar(*b, 0, 7), 50);
    // Unequal height and width show which operand is which: operand 7 takes the width of 60 and
    // operand 8 the height of 100. The square input before it could not tell them apart.
    b->resize({{"x", QIV::NNAPIShape::nchw(1, 8, 100, 60)}});
    EXPECT_EQ(scalar(*b, 0, 7), 60);
    EXPECT_EQ(scalar(*b, 0, 8), 100);
    EXPECT_EQ(b->find_tensor("y")->get_shape().to_dims(true), (std::vector<int32_t>{1, 8, 1, 1}));
}

TEST(MaxPool, CeilModeAndDilationAreRefused) {
    for (const char* attr : {"ceil_mode", "dilations"}) {
        onnx::GraphProto g;
        onnx::NodeProto* n = add_node(&g, "MaxPool", {"x"}, {"y"});
        // This window is accepted on its own, as the operand table test shows, so the added
        // attribute is what gets the node refused.
        add_ints(n, "kernel_shape", {2, 2});
        // ceil_mode is a single integer while dilations is a list, so they need different helpers.
        if (std::string(attr) == "ceil_mode") add_int(n, attr, 1);
        else add_ints(n, attr, {2, 2});
        add_io(&g, {"x"}, {"y"});
        EXPECT_FALSE(build_onnx(g, capability(FP32))->complete()) << attr;
    }
}

// PReLU slopes on devices that take one slope per channel, or only one slope.
struct SlopeCase {
    const char* name;
    std::vector<float> slopes;
    // What the device takes: one slope per channel, one slope for the whole tensor, or both.
    bool per_channel, single;
    // How many times the model's channels are repeated in the tensor; 1 means no folding.
    int32_t folding;
    bool built;
    std::vector<float> alpha;  // expected operand values
};

class PReluSlopes : public ::testing::TestWithParam<SlopeCase> {};

// Fits the slopes to what the device takes and checks the operand, or expects a refusal when they
// cannot be made to fit without changing the result.
TEST_P(PReluSlopes, FitTheDeviceOrRefuse) {
    const SlopeCase& c = GetParam();
    orvia::platform::log_clear();
    QIVDeviceCapability cap = capability(FP32);
    cap.prelu_channel_alpha_supported = c.per_channel;
    cap.prelu_single_alpha_supported = c.single;
    cap.channel_folding = c.folding;
    std::vector<std::unique_ptr<hnq::ModelOpObject>> ops;
    auto op = engine_op("prelu", hnq::OpType_PReLU, {0}, {1});
    hnq::PReluParamsObject p;
    // The count always matches the vector here; wrong_count is wrong against the tensor's
    // channels, not against its own data.
    p.slopeCount = int32_t(c.slopes.size());
    p.slope = c.slopes;
    op->params.set(std::move(p));
    ops.push_back(std::move(op));
    // Four channels, the number that the slopes in the table are measured against.
    const Built b = build_engine(std::move(ops), {"x", "y"}, "y", cap,
                                 QIV::NNAPIShape::nchw(1, 4, 3, 3));
    EXPECT_EQ(b->complete(), c.built) << c.name;
    // A refused model has no slope operand to look at.
    if (!c.built) return;
    const auto& alpha = operand(*b, 0, 1);
    EXPECT_EQ(values<float>(*alpha), c.alpha) << c.name;
    EXPECT_EQ(alpha->get_shape().rank, 1);
    // A rank-1 operand keeps its length in w, so this checks that the declared shape agrees with
    // the number of values.
    EXPECT_EQ(alpha->get_shape().w, int32_t(c.alpha.size()));
}

// Four equal slopes shrink to one for a single-slope device, while four distinct ones cannot. One
// slope is repeated four times for a per-channel device. With folding 2, the slopes {0.1, 0.2}
// repeat to cover four channels. Three slopes fit neither one channel nor four.
INSTANTIATE_TEST_SUITE_P(
    Devices, PReluSlopes,
    ::testing::Values(
        SlopeCase{"per_channel", {0.1f, 0.2f, 0.3f, 0.4f}, true, true, 1, true, {0.1f, 0.2f, 0.3f, 0.4f}},
        SlopeCase{"single_only_distinct", {0.1f, 0.2f, 0.3f, 0.4f}, false, true, 1, false, {}},
        SlopeCase{"single_only_equal", {0.5f, 0.5f, 0.5f, 0.5f}, false, true, 1, true, {0.5f}},
        SlopeCase{"one_slope_per_channel_device", {0.25f}, true, false, 1, true, {0.25f, 0.25f, 0.25f, 0.25f}},
        SlopeCase{"folded", {0.1f, 0.2f}, true, true, 2, true, {0.1f, 0.2f, 0.1f, 0.2f}},
        SlopeCase{"wrong_count", {0.1f, 0.2f, 0.3f}, true, true, 1, false, {}}),
    [](const ::testing::TestParamInfo<SlopeCase>& info) { return std::string(info.param.name); });

// Three separate graphs: a constant slope per channel, a slope name that nothing defines, and a
// LeakyRelu that leaves its slope out.
TEST(PRelu, OnnxSlopesKeepTheirChannelsAndAMissingSlopeIsRefused) {
    QIVDeviceCapability cap = capability(FP32);
    cap.prelu_channel_alpha_supported = true;
    {
        onnx::GraphProto g;
        // Shape {4,1,1} lines up with the channel axis of an NCHW input, giving one slope per
        // channel. Distinct values would reveal a reordering.
        add_float_initializer(&g, "s", {4, 1, 1}, {1, 2, 3, 4});
        add_node(&g, "PRelu", {"x", "s"}, {"y"});
        add_io(&g, {"x"}, {"y"});
        const Built b = build_onnx(g, cap);
        ASSERT_TRUE(b->complete()) << b->build_error;
        EXPECT_EQ(values<float>(*b->find_tensor("s")), (std::vector<float>{1, 2, 3, 4}));
    }
    {
        orvia::platform::log_clear();
        onnx::GraphProto g;
        // No node writes this name and no initializer holds it.
        add_node(&g, "PRelu", {"x", "nowhere"}, {"y"});
        add_io(&g, {"x"}, {"y"});
        EXPECT_FALSE(build_onnx(g, cap)->complete());
        EXPECT_TRUE(logged("slope nowhere is neither produced nor constant"));
    }
    {
        onnx::GraphProto g;
        add_node(&g, "LeakyRelu", {"x"}, {"y"});  // ONNX's default slope 0.01
        add_io(&g, {"x"}, {"y"});
        const Built b = build_onnx(g, capability(FP32));
        ASSERT_TRUE(b->complete());
        // One value, not one per channel, with the test capability left as it is.
        EXPECT_EQ(values<float>(*operand(*b, 0, 1)), std::vector<float>{0.01f});
    }
}

// Clip is accepted when its bounds equal those of an NNAPI activation: 0 to 6 is RELU6 and -1 to 1
// is RELU1. Other bounds have no matching operation, and a Clip without bounds is refused too.
TEST(Clip, BoundsMustBeConstantAndMatchAnActivation) {
    struct C {
        const char* name;
        std::vector<float> bounds;  // empty: no bound inputs
        bool built;
        // Read for accepted rows only; refused rows hold 0.
        int32_t code;
    };
    for (const C& c : {C{"relu6", {0, 6}, true, ANEURALNETWORKS_RELU6},
                       C{"relu1", {-1, 1}, true, ANEURALNETWORKS_RELU1},
                       C{"zero_one", {0, 1}, false, 0}, C{"zero_three", {0, 3}, false, 0},
                       C{"no_bounds", {}, false, 0}}) {
        onnx::GraphProto g;
        // Leaves the inputs off the node altogether, so bounds[0] and bounds[1] are not touched
        // for an empty list.
        if (c.bounds.empty()) {
            add_node(&g, "Clip", {"x"}, {"y"});
        } else {
            add_float_initializer(&g, "lo", {}, {c.bounds[0]});
            add_float_initializer(&g, "hi", {}, {c.bounds[1]});
            add_node(&g, "Clip", {"x", "lo", "hi"}, {"y"});
        }
        add_io(&g, {"x"}, {"y"});
        const Built b = build_onnx(g, capability(FP32));
        EXPECT_EQ(b->complete(), c.built) << c.name;
        if (c.built) {
            EXPECT_EQ(b->operators[0]->get_op_code(), c.code) << c.name;
        }
    }
}

TEST(Reshape, ShapeMustBeAConstantAndTheOrderMustHold) {
    {
        orvia::platform::log_clear();
        onnx::GraphProto g;
        // The shape name has no initializer, so the target shape cannot be known while the model
        // is built.
        add_node(&g, "Reshape", {"x", "nowhere"}, {"y"});
        add_io(&g, {"x"}, {"y"});
        EXPECT_FALSE(build_onnx(g, capability(FP32))->complete());
        EXPECT_TRUE(logged("constant integer shape is missing"));
    }
    {
        // NHWC elements of a 4-channel plane are not in NCHW order.
        onnx::GraphProto g;
        onnx::TensorProto* s = g.add_initializer();
        s->set_name("s");
        s->set_data_type(onnx::TensorProto_DataType_INT64);
        s->add_dims(2);
        s->add_int64_data(1);
        s->add_int64_data(-1);
        add_node(&g, "Reshape", {"x", "s"}, {"y"});
        add_io(&g, {"x"}, {"y"});
        EXPECT_FALSE(build_onnx(g, capability(FP32))->complete());
        // The same graph with one channel is accepted: NHWC and NCHW then give the same order, and
        // -1 resolves to 6 * 6 = 36.
        const Built one = build_onnx(g, capability(FP32), QIV::NNAPIShape::nchw(1, 1, 6, 6));
        ASSERT_TRUE(one->complete()) << one->build_error;
        EXPECT_EQ(one->find_tensor("y")->get_shape().to_dims(false), (std::vector<int32_t>{1, 36}));
        // ONNX gives the shape as 64-bit integers; the model's tensor holds 32-bit ones.
        EXPECT_EQ(one->find_tensor("s")->get_dtype(), Int32_TENSOR);
    }
}

// The plain grouped graph in the middle is the control: it builds, so dilation in the first graph
// and folding in the last are what get them refused.
TEST(GroupedConvolution, DilationAndFoldingAreRefused) {
    onnx::GraphProto g;
    add_float_initializer(&g, "w", {4, 2, 3, 3}, std::vector<float>(72, 0.1f));
    onnx::NodeProto* n = add_node(&g, "Conv", {"x", "w"}, {"y"});
    add_int(n, "group", 2);
    add_ints(n, "dilations", {2, 2});
    add_io(&g, {"x"}, {"y"});
    EXPECT_FALSE(build_onnx(g, capability(FP32))->complete());
    onnx::GraphProto plain;
    add_float_initializer(&plain, "w", {4, 2, 3, 3}, std::vector<float>(72, 0.1f));
    add_int(add_node(&plain, "Conv", {"x", "w"}, {"y"}), "group", 2);
    add_io(&plain, {"x"}, {"y"});
    EXPECT_TRUE(build_onnx(plain, capability(FP32))->complete());
    QIVDeviceCapability folded = capability(FP32);
    folded.channel_folding = 2;
    // Eight channels are the filter's four, two groups of two, repeated twice by folding. The
    // channel count thus fits and does not cause the refusal.
    EXPECT_FALSE(build_onnx(plain, folded, QIV::NNAPIShape::nchw(1, 8, 6, 6))->complete());
}

}  // namespace

namespace {

using namespace optest;

// Makes a convolution with a 1 by 1 kernel, so the weight count depends on channels alone and the
// output keeps the height and width of the input.
std::unique_ptr<hnq::ModelOpObject> engine_conv(hnq::OpType type, int32_t out, int32_t input_count,
                                                int32_t group, bool set_group, size_t weights) {
    auto op = engine_op("conv", type, {0}, {1});
    hnq::ConvParamsObject p;
    p.common = std::make_unique<hnq::ConvCommonObject>();
    p.common->outputCount = out;
    p.common->inputCount = input_count;
    p.common->kernelX = 1;
    p.common->kernelY = 1;
    // When the flag is off, the group field keeps the default of its object, which is how an op
    // without a group count is made.
    if (set_group) p.common->group = group;
    p.weight = std::vector<float>(weights, 0.25f);
    op->params.set(std::move(p));
    return op;
}

// The engine's inputCount of a grouped convolution may hold all input
// channels; the filter still gets the channels of one group.
TEST(EngineConvolution, GroupedFilterTakesTheChannelsOfOneGroup) {
    // The same filter is described in two ways: 2 is the count for one group, and 4 the count for
    // both, 4 / 2 = 2. Either way the 12 weights are six outputs of two channels.
    for (int32_t input_count : {2, 4}) {
        std::vector<std::unique_ptr<hnq::ModelOpObject>> ops;
        ops.push_back(engine_conv(hnq::OpType_Convolution, 6, input_count, 2, true, 6 * 2));
        const Built b = build_engine(std::move(ops), {"x", "y"}, "y", capability(FP32));
        ASSERT_TRUE(b->complete()) << input_count << " " << b->build_error;
        EXPECT_EQ(b->operators[0]->get_op_code(), ANEURALNETWORKS_GROUPED_CONV_2D);
        EXPECT_EQ(operand(*b, 0, 1)->get_shape().to_dims(false), (std::vector<int32_t>{6, 1, 1, 2}));
    }
}

// An engine depthwise op without a group count is depthwise over all its
// input channels; a group count that does not fit the channels is refused.
TEST(EngineConvolution, DepthwiseMultiplierFromTheChannels) {
    // Says whether the op states a group count at all; the multiplier below is compared only for
    // accepted rows.
    struct C {
        bool set_group;
        int32_t group;
        bool built;
        int32_t multiplier;
    };
    // Eight outputs over four input channels give a multiplier of 2, with the group missing or
    // stated as 4. A group of 8 does not fit four channels.
    for (const C& c : {C{false, 1, true, 2}, C{true, 4, true, 2}, C{true, 8, false, 0}}) {
        std::vector<std::unique_ptr<hnq::ModelOpObject>> ops;
        ops.push_back(engine_conv(hnq::OpType_ConvolutionDepthwise, 8, 4, c.group, c.set_group, 8));
        const Built b = build_engine(std::move(ops), {"x", "y"}, "y", capability(FP32));
        EXPECT_EQ(b->complete(), c.built) << c.set_group << " " << c.group;
        if (!c.built) continue;
        // Operand 9 of a depthwise operation is the multiplier, which comes after the strides.
        EXPECT_EQ(scalar(*b, 0, 9), c.multiplier);
        EXPECT_EQ(b->find_tensor("y")->get_shape().to_dims(true), (std::vector<int32_t>{1, 8, 6, 6}));
    }
}

}  // namespace

namespace {

using namespace optest;

// Filter dimensions come from the model. Negative ones used to be cast to
// size_t, where two of them multiply back to a small positive count that a
// tiny weight passes, and the reorder then wrote far past it; huge ones
// overflowed the count the same way. Each such filter is refused with a log
// line, by every convolution translation.
struct HostileFilter {
    const char* label;
    // Chooses the path through the test; for ONNX rows the engine op type is ignored.
    bool onnx;
    hnq::OpType type;           // engine op
    std::vector<int64_t> dims;  // ONNX {out, in, kh, kw}; engine {out, ky, kx, inputCount}
    int32_t group;
    size_t weights;
    // A part of the expected log line. Where it lists dimensions, they are in the order output,
    // height, width, input for both kinds of model.
    const char* message;
};

class HostileFilters : public ::testing::TestWithParam<HostileFilter> {};

// Builds the same kind of filter through the ONNX or the engine path and expects an incomplete
// model together with the row's message, which shows that the dimension check caused it.
TEST_P(HostileFilters, AreRefusedBeforeTheyAreReordered) {
    const HostileFilter& c = GetParam();
    orvia::platform::log_clear();
    // Filled by one of the two branches, so the checks at the end are shared.
    Built b;
    if (c.onnx) {
        onnx::GraphProto g;
        add_float_initializer(&g, "w", c.dims, std::vector<float>(c.weights, 0.5f));
        onnx::NodeProto* n = add_node(&g, "Conv", {"x", "w"}, {"y"});
        // A group of 1 is ONNX's default and is left off the node.
        if (c.group != 1) add_int(n, "group", c.group);
        add_io(&g, {"x"}, {"y"});
        b = build_onnx(g, capability(FP32));
    } else {
        std::vector<std::unique_ptr<hnq::ModelOpObject>> ops;
        auto op = engine_op("conv", c.type, {0}, {1});
        hnq::ConvParamsObject p;
        p.common = std::make_unique<hnq::ConvCommonObject>();
        // The engine fields are 32 bits wide; the values in the table, up to 65536, survive the
        // casts.
        p.common->outputCount = int32_t(c.dims[0]);
        p.common->kernelY = int32_t(c.dims[1]);
        p.common->kernelX = int32_t(c.dims[2]);
        p.common->inputCount = int32_t(c.dims[3]);
        p.common->group = c.group;
        p.weight = std::vector<float>(c.weights, 0.5f);
        op->params.set(std::move(p));
        ops.push_back(std::move(op));
        b = build_engine(std::move(ops), {"x", "y"}, "y", capability(FP32));
    }
    EXPECT_FALSE(b->complete());
    EXPECT_TRUE(logged(c.message)) << c.label;
}

// The fourth power of this is 2^64, which wraps to 0 in 64 bits, although each dimension fits an
// int32.
constexpr int64_t kHuge = 65536;

// In the negative rows the signs cancel: -2 * 1 * 1 * -2 = 4, exactly the number of weights given,
// so a test of the count alone would not notice them. The ONNX rows are written as output, input,
// height, width, which is why {-2,-2,1,1} is logged as {-2,1,1,-2}. The overflowing rows differ in
// their group and expect different messages.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileFilters,
    ::testing::Values(
        HostileFilter{"engine_conv_two_negative", false, hnq::OpType_Convolution, {-2, 1, 1, -2}, 1, 4,
                      "dimensions {-2,1,1,-2} are not positive"},
        HostileFilter{"engine_depthwise_two_negative", false, hnq::OpType_ConvolutionDepthwise,
                      {-2, -2, 1, 4}, 1, 4, "dimensions {-2,-2,1,4} are not positive"},
        HostileFilter{"onnx_conv_two_negative", true, hnq::OpType_Convolution, {-2, -2, 1, 1}, 1, 4,
                      "dimensions {-2,1,1,-2} are not positive"},
        HostileFilter{"onnx_depthwise_two_negative", true, hnq::OpType_Convolution, {-2, 1, -2, 1}, 2, 4,
                      "dimensions {-2,-2,1,1} are not positive"},
        HostileFilter{"engine_conv_count_overflows", false, hnq::OpType_Convolution,
                      {kHuge, kHuge, kHuge, kHuge}, 1, 4, "are not positive or too large"},
        HostileFilter{"engine_grouped_count_overflows", false, hnq::OpType_Convolution,
                      {kHuge, kHuge, kHuge, kHuge}, 2, 4, "unsupported element type or shape"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

namespace {

using namespace optest;

// Slope dimensions whose product wraps int64 to the four values the
// initializer holds ({2^62 + 1, 4} is 2^64 + 4) were taken as four slopes;
// a negative dimension or a product past int64 now has no count. A count
// that fits int64 but whose bytes wrap size_t ({2^62 + 1} four-byte slopes
// are 2^64 + 4 bytes) was read 2^62 + 1 slopes far from 16 bytes.
TEST(PRelu, SlopeDimensionsThatWrapAreRefused) {
    QIVDeviceCapability cap = capability(FP32);
    // The device takes a slope per channel, so four slopes would fit it and the refusal has to
    // come from the dimensions.
    cap.prelu_channel_alpha_supported = true;
    // The middle entry is the negative case: -2 * -2 = 4 equals the number of values stored.
    for (const std::vector<int64_t>& dims :
         {std::vector<int64_t>{(int64_t(1) << 62) + 1, 4}, std::vector<int64_t>{-2, -2},
          std::vector<int64_t>{(int64_t(1) << 62) + 1}}) {
        // Cleared for each shape, since all three expect the same message and the first would
        // otherwise satisfy the later ones.
        orvia::platform::log_clear();
        onnx::GraphProto g;
        add_float_initializer(&g, "s", dims, {1, 2, 3, 4});
        add_node(&g, "PRelu", {"x", "s"}, {"y"});
        add_io(&g, {"x"}, {"y"});
        EXPECT_FALSE(build_onnx(g, cap)->complete()) << dims[0];
        EXPECT_TRUE(logged("slope s has no usable data")) << dims[0];
    }
}

}  // namespace
