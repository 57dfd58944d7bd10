// Model import (ONNX and the engine format) and node parameter access.
#include <gtest/gtest.h>
#include <hnq_model/object_form.h>

#include "onnx_builder.h"
#include "tmp_graph.h"

namespace {

using namespace qivtest;
using QIV::TmpGraph;

// The serialised bytes are destroyed on return, so the graph must not keep pointers into them; the
// NodeAccess test reads weights from a graph made this way.
TmpGraph import_onnx(const onnx::GraphProto& g) {
    const std::string bytes = serialise(g);
    return TmpGraph(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()), "onnx");
}

TEST(OnnxImport, NodesAreKnownByTheirFirstOutput) {
    onnx::GraphProto g;
    add_float_initializer(&g, "w", {2, 1, 1, 1}, {1, 2});
    // The node has a name and two outputs so that the lookups below can tell the keys apart: "y"
    // finds it and "named_conv" does not.
    add_node(&g, "Conv", {"x", "w"}, {"y", "y2"}, "named_conv");
    add_node(&g, "LeakyRelu", {"y"}, {"z"});
    add_node(&g, "GlobalMaxPool", {"z"}, {"p"});
    add_node(&g, "Softmax", {"p"}, {"s"});
    add_io(&g, {"x", "w"}, {"s"});
    const std::string bytes = serialise(g);
    const TmpGraph t(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()), "onnx");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t.order, (std::vector<std::string>{"y", "z", "p", "s"}));
    EXPECT_EQ(t.inputs, (std::vector<std::string>{"x", "w"}));  // initializers not filtered
    EXPECT_EQ(t.outputs, std::vector<std::string>{"s"});
    const auto conv = t.get_node("y");
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->kind, QIV::NodeKind_Conv);
    EXPECT_EQ(conv->outputs, (std::vector<std::string>{"y", "y2"}));
    // A node's initializers hold only those of its inputs that the graph defines as initializers,
    // so the runtime input x is absent.
    EXPECT_EQ(conv->initializers.count("w"), 1u);
    EXPECT_EQ(conv->initializers.count("x"), 0u);
    // Several operators share one kind: LeakyRelu is treated as PRelu and GlobalMaxPool as
    // MaxPool. Code that needs the difference cannot rely on kind alone. An unsupported operator
    // such as Softmax does not fail the import; it stays in the order with kind Unknown.
    EXPECT_EQ(t.get_node("z")->kind, QIV::NodeKind_PRelu);
    EXPECT_EQ(t.get_node("p")->kind, QIV::NodeKind_MaxPool);
    EXPECT_EQ(t.get_node("s")->kind, QIV::NodeKind_Unknown);
    EXPECT_FALSE(t.get_node("named_conv"));
}

TEST(OnnxImport, UnparsableBytesAndUnknownKeysAreRefused) {
    const uint8_t junk[] = {0xFF, 0xFF, 0xFF, 0x0F, 0x12};
    EXPECT_FALSE(TmpGraph(junk, sizeof junk, "onnx").ok());
    onnx::GraphProto g;
    // A graph without nodes whose input is also its output imports under "onnx", so the refusal
    // under "tflite" can come only from the format key.
    add_io(&g, {"x"}, {"x"});
    const std::string bytes = serialise(g);
    EXPECT_FALSE(TmpGraph(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()), "tflite").ok());
    EXPECT_TRUE(TmpGraph(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()), "onnx").ok());
}

TEST(NameLists, UniqueAppendReplaceAndLinks) {
    std::vector<std::string> list = {"a"};
    // The result is -1 when the name is already present, which leaves the list as it was, and 0
    // when it has been appended.
    EXPECT_EQ(QIV::append_unique(list, "a"), -1);
    EXPECT_EQ(QIV::append_unique(list, "b"), 0);
    // The new name comes before the one it replaces. "c" takes the position of "a", so order is
    // kept, while "zz" is not found and "d" goes to the end.
    QIV::replace_or_append(list, "c", "a");
    QIV::replace_or_append(list, "d", "zz");
    EXPECT_EQ(list, (std::vector<std::string>{"c", "b", "d"}));
    QIV::TmpNode producer, consumer;
    producer.outputs = {"t"};
    onnx::GraphProto g;
    add_io(&g, {"x"}, {"x"});
    TmpGraph graph = import_onnx(g);
    // The producer already lists "t" and must not get it twice; the consumer's empty input list
    // gains it. The nodes are changed directly and need not belong to the graph.
    EXPECT_EQ(graph.link_nodes(producer, consumer, "t", "t"), 0);
    EXPECT_EQ(producer.outputs, std::vector<std::string>{"t"});
    EXPECT_EQ(consumer.inputs, std::vector<std::string>{"t"});
}

TEST(NodeKinds, OnnxAndEngineTables) {
    struct Row {
        const char* op;
        QIV::NodeKind kind;
    };
    // Operator names are matched with their case, so "conv" is Unknown although "Conv" is not.
    for (const Row& r : {Row{"Conv", QIV::NodeKind_Conv}, Row{"Relu", QIV::NodeKind_Relu}, Row{"PRelu", QIV::NodeKind_PRelu},
                         Row{"Relu6", QIV::NodeKind_Relu6}, Row{"GlobalAveragePool", QIV::NodeKind_GlobalAveragePool},
                         Row{"Constant", QIV::NodeKind_Constant}, Row{"Reshape", QIV::NodeKind_Reshape},
                         Row{"Add", QIV::NodeKind_Add}, Row{"Gemm", QIV::NodeKind_Gemm}, Row{"Clip", QIV::NodeKind_Clip},
                         Row{"MaxPool", QIV::NodeKind_MaxPool}, Row{"conv", QIV::NodeKind_Unknown}}) {
        onnx::NodeProto n;
        n.set_op_type(r.op);
        EXPECT_EQ(QIV::onnx_node_kind(n), r.kind) << r.op;
    }
    // Engine operators are looked up by number, and one without an entry, such as 34, gives
    // Unknown instead of an error.
    EXPECT_EQ(QIV::hnq_node_kind(7), QIV::NodeKind_Add);
    EXPECT_EQ(QIV::hnq_node_kind(13), QIV::NodeKind_Conv);
    EXPECT_EQ(QIV::hnq_node_kind(112), QIV::NodeKind_MaxPool);
    EXPECT_EQ(QIV::hnq_node_kind(49), QIV::NodeKind_PRelu);
    EXPECT_EQ(QIV::hnq_node_kind(34), QIV::NodeKind_Unknown);
}

TEST(NodeAccess, OnnxWeightShapeBiasAndAttributes) {
    onnx::GraphProto g;
    // ONNX stores the weight as outputs, inputs, height, width, while get_weight_shape() moves the
    // inputs last: {32, 16, 3, 5} becomes {32, 3, 5, 16}. The four sizes differ, so any wrong
    // permutation shows.
    add_float_initializer(&g, "w", {32, 16, 3, 5}, std::vector<float>(32 * 16 * 15, 0.0f));
    onnx::NodeProto* n = add_node(&g, "Conv", {"x", "w"}, {"y"});
    // Integer attributes are narrowed to 32 bits by dropping the high part, so 2^32 + 5 reads back
    // as 5.
    add_int(n, "big", (int64_t(1) << 32) + 5);
    // An attribute that is present but empty counts as present for has(), yet get_ints() returns
    // the caller's default for it. Testing has() therefore does not show that the list came from
    // the model.
    add_ints(n, "empty", {});
    add_io(&g, {"x"}, {"y"});
    const TmpGraph t = import_onnx(g);
    const auto node = t.get_node("y");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->get_weight_shape(), (std::vector<int32_t>{32, 3, 5, 16}));
    EXPECT_FALSE(node->has_bias());
    EXPECT_EQ(node->get_initializer_dtype("w"), FP32);
    // x is an input without stored data, and asking for it is no error: the type is QIV_DTYPE_NONE
    // and the data pointer is null.
    EXPECT_EQ(node->get_initializer_dtype("x"), QIV_DTYPE_NONE);
    EXPECT_EQ(node->get_weight_bytes("w"), size_t(32 * 16 * 15 * 4));
    EXPECT_EQ(node->get_weight_data("x"), nullptr);
    const QIV::AttributeReader attrs(node->onnx_node);
    EXPECT_EQ(attrs.get_int("big", 0), 5);
    EXPECT_EQ(attrs.get_ints("empty", {9}), std::vector<int32_t>{9});
    EXPECT_TRUE(attrs.has("empty"));
    EXPECT_FALSE(attrs.has("missing"));
    EXPECT_EQ(attrs.get_int("missing", 3), 3);
}

TEST(ConvOutputShape, ExtentsTruncateTowardZero) {
    struct Row {
        int32_t in, pad, dil, kernel, stride, out;
    };
    // The extent is (in + 2 * pad - dil * (kernel - 1) - 1) / stride + 1 with integer division.
    // For 5 and kernel 7 the numerator is -2: stride 2 gives -1 + 1 = 0, while stride 3 truncates
    // to 0 + 1 = 1, where flooring would give 0. A stride of 0 must yield 1 and not divide.
    // Dilation 2 widens kernel 3 to 5, so 10 gives 6.
    for (const Row& r : {Row{5, 0, 1, 7, 2, 0}, Row{5, 0, 1, 7, 3, 1}, Row{5, 0, 1, 3, 0, 1},
                         Row{299, 1, 1, 3, 1, 299}, Row{299, 1, 1, 3, 2, 150}, Row{10, 0, 2, 3, 1, 6}}) {
        const QIV::NNAPIShape in = QIV::NNAPIShape::nchw(1, 3, r.in, r.in);
        const QIV::NNAPIShape out = QIV::conv_output_shape(in, 8, r.pad, r.pad, r.stride, r.stride, r.dil, r.dil,
                                                           r.kernel, r.kernel);
        EXPECT_EQ(out.h, r.out) << r.in << " k" << r.kernel << " s" << r.stride;
        EXPECT_EQ(out.w, r.out);
        EXPECT_EQ(out.c, 8);
        EXPECT_EQ(out.n, 1);
    }
}

// Engine-format models built with the engine's own object form.
std::vector<uint8_t> pack(const hnq::ModelGraphObject& graph) {
    flatbuffers::FlatBufferBuilder fbb;
    // Fields equal to their schema default are left out of the buffer, so the importer has to get
    // them from the schema; the default weight shape test depends on this.
    fbb.ForceDefaults(false);
    fbb.Finish(hnq::packModelGraph(fbb, graph));
    // The builder owns its buffer and dies on return, so the finished bytes are copied out. The
    // buffer pointer may be read only after Finish().
    return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

hnq::ModelGraphObject engine_graph() {
    hnq::ModelGraphObject g;
    // Operators refer to tensors by position in this list, so its order must agree with the
    // indexes passed to op() below.
    g.tensorName = {"data", "conv_out", "relu_out", "prelu_out"};
    g.outputNames = {"prelu_out"};
    auto op = [&](const std::string& name, hnq::OpType type, std::vector<int32_t> in, std::vector<int32_t> out) {
        auto o = std::make_unique<hnq::ModelOpObject>();
        o->name = name;
        o->type = type;
        o->inputIndexes = std::move(in);
        o->outputIndexes = std::move(out);
        return o;
    };
    g.oplist.push_back(op("data", hnq::OpType_Input, {}, {0}));
    auto conv = op("conv", hnq::OpType_Convolution, {0}, {1});
    hnq::ConvParamsObject params;
    params.common = std::make_unique<hnq::ConvCommonObject>();
    params.common->outputCount = 2;
    params.common->inputCount = 1;
    // The weights sit in quantWeights and not in a plain float list: 2 outputs times 1 input make
    // two values in four bytes, which the import test expects to see as FP16.
    params.quantWeights = std::make_unique<hnq::QuantWeightsObject>();
    params.quantWeights->type = 3;
    params.quantWeights->buffer = {0, 0x3C, 0, 0x40};
    params.bias = {0.5f, -0.5f};
    conv->params.set(std::move(params));
    g.oplist.push_back(std::move(conv));
    auto relu = op("relu", hnq::OpType_ReLU, {1}, {2});
    g.oplist.push_back(std::move(relu));
    // This has the same operator type as the plain ReLU above, and only the nonzero slope makes
    // the importer classify it as PRelu.
    auto leaky = op("leaky", hnq::OpType_ReLU, {2}, {3});
    hnq::ReluParamsObject slope;
    slope.slope = 0.1f;
    leaky->params.set(std::move(slope));
    g.oplist.push_back(std::move(leaky));
    // The type number has no name in the importer, so the node is kept with an empty op_type and
    // kind Unknown.
    g.oplist.push_back(op("odd", hnq::OpType(605), {3}, {3}));
    return g;
}

TEST(EngineImport, OpsBecomeNodesAndInputs) {
    const std::vector<uint8_t> bytes = pack(engine_graph());
    const TmpGraph t(bytes.data(), int32_t(bytes.size()), "hnq");
    ASSERT_TRUE(t.ok());
    // The Input operator becomes a graph input and gets no node, so it is missing from the order.
    // Engine nodes are known by operator name, unlike ONNX nodes, which go by their first output.
    EXPECT_EQ(t.inputs, std::vector<std::string>{"data"});
    EXPECT_EQ(t.outputs, std::vector<std::string>{"prelu_out"});
    EXPECT_EQ(t.order, (std::vector<std::string>{"conv", "relu", "leaky", "odd"}));
    const auto conv = t.get_node("conv");
    EXPECT_EQ(conv->op_type, "Convolution");
    EXPECT_EQ(conv->kind, QIV::NodeKind_Conv);
    EXPECT_EQ(conv->inputs, std::vector<std::string>{"data"});
    EXPECT_EQ(conv->outputs, std::vector<std::string>{"conv_out"});
    EXPECT_EQ(conv->get_weight_shape(), (std::vector<int32_t>{2, 1, 1, 1}));
    // The engine format has no initializer names, so the importer forms them from the operator
    // name with ".weight" and ".bias".
    EXPECT_EQ(conv->get_initializer_dtype("conv.weight"), FP16);
    EXPECT_EQ(conv->get_initializer_dtype("conv.bias"), FP32);
    EXPECT_TRUE(conv->has_bias());
    // For an engine convolution the name argument has no effect: any string returns the size of
    // its one weight buffer.
    EXPECT_EQ(conv->get_weight_bytes("ignored"), 4u);
    EXPECT_EQ(t.get_node("relu")->kind, QIV::NodeKind_Relu);
    EXPECT_EQ(t.get_node("leaky")->kind, QIV::NodeKind_PRelu);
    EXPECT_EQ(t.get_node("odd")->op_type, "");
    EXPECT_EQ(t.get_node("odd")->kind, QIV::NodeKind_Unknown);
}

TEST(EngineImport, DefaultConvCommonGivesTheDefaultWeightShape) {
    hnq::ModelGraphObject g;
    g.tensorName = {"a", "b"};
    auto o = std::make_unique<hnq::ModelOpObject>();
    o->name = "c";
    o->type = hnq::OpType_Convolution;
    o->inputIndexes = {0};
    o->outputIndexes = {1};
    hnq::ConvParamsObject params;
    // Only an empty common block is set. Both channel counts then read as 0 and both kernel sides
    // as 1, giving {0, 1, 1, 0}, and the import still succeeds, so a successful import does not
    // mean the weights exist.
    params.common = std::make_unique<hnq::ConvCommonObject>();
    o->params.set(std::move(params));
    g.oplist.push_back(std::move(o));
    const std::vector<uint8_t> bytes = pack(g);
    const TmpGraph t(bytes.data(), int32_t(bytes.size()), "hnq");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t.get_node("c")->get_weight_shape(), (std::vector<int32_t>{0, 1, 1, 0}));
    EXPECT_FALSE(t.get_node("c")->has_bias());
}

TEST(EngineImport, MalformedBytesAndIndicesOutOfRangeAreRefused) {
    std::vector<uint8_t> bytes = pack(engine_graph());
    // The cuts cover an empty buffer, one too short for the four-byte root offset, and two that
    // end inside the data.
    for (size_t cut : {size_t(0), size_t(3), size_t(16), bytes.size() / 2}) {
        EXPECT_FALSE(TmpGraph(bytes.data(), int32_t(cut), "hnq").ok()) << cut;
    }
    hnq::ModelGraphObject g = engine_graph();
    // Entry 1 is the convolution, and index 7 lies beyond the four tensor names. The buffer itself
    // is well formed, so the importer must check the range itself, and on failure it must leave no
    // nodes in the order.
    g.oplist[1]->inputIndexes = {7};
    const std::vector<uint8_t> bad = pack(g);
    const TmpGraph t(bad.data(), int32_t(bad.size()), "hnq");
    EXPECT_FALSE(t.ok());
    EXPECT_TRUE(t.order.empty());
}

}  // namespace
