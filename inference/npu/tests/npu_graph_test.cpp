// The IR graph the converters emit, read back from the model the back end
// saved: operator types, wiring, attribute values and the shape, format,
// data type and bytes of every constant, against worked conversions written
// out by hand. The numeric tests (npu_converters_test.cpp) show what the
// graphs compute on the toolkit substitute; these show that the graph handed
// to the toolkit is the intended one, whatever the substitute makes of it.
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>

#include "npu_test_util.h"
#include "hiai_om/om.h"

namespace hnq {
namespace {

using npu_test::KirinDevice;
using test::NetBuilder;

// An expected attribute value.
struct AttrIs {
  std::string name;
  std::optional<int64_t> i;
  std::optional<bool> b;
  std::optional<std::vector<int64_t>> list;
};
AttrIs I(const std::string& n, int64_t v) { return {n, v, std::nullopt, std::nullopt}; }
AttrIs L(const std::string& n, std::vector<int64_t> v) { return {n, std::nullopt, std::nullopt, std::move(v)}; }

// One operator: its type, every input as port -> source ("name" for output
// 0, "name:k" for output k), exactly these attributes (the operator carries
// no others), and for a constant its tensor.
struct OpIs {
  std::string name;
  std::string type;
  std::vector<std::pair<std::string, std::string>> inputs;
  std::vector<AttrIs> attrs;
  struct Tensor {
    std::vector<int64_t> shape;
    int32_t format;
    int32_t dataType;
    std::vector<uint8_t> bytes;
  };
  std::optional<Tensor> value = std::nullopt;
};
// The saved IR model of an NPU session.
struct SavedGraph {
  hiai_om::Graph g;
  const hiai_om::Node* node(const std::string& name) const {
    for (const auto& n : g.nodes)
      if (n.name == name) return &n;
    return nullptr;
  }
  std::string sourceOf(const hiai_om::Node& n, const std::string& port) const {
    for (const auto& in : n.inputs)
      if (in.port == port) {
        const std::string src = g.nodes[size_t(in.src)].name;
        return in.srcOut == 0 && in.srcName.empty() ? src : src + ":" + (in.srcName.empty() ? std::to_string(in.srcOut) : in.srcName);
      }
    return "<unconnected>";
  }
  std::vector<std::string> outputNames() const {
    std::vector<std::string> v;
    for (int32_t id : g.outputs) v.push_back(g.nodes[size_t(id)].name);
    return v;
  }
};

void expectOp(const SavedGraph& graph, const OpIs& want) {
  SCOPED_TRACE(want.name);
  const hiai_om::Node* n = graph.node(want.name);
  ASSERT_NE(n, nullptr) << "no operator " << want.name;
  EXPECT_EQ(n->type, want.type);
  EXPECT_EQ(n->inputs.size(), want.inputs.size());
  for (const auto& [port, src] : want.inputs) EXPECT_EQ(graph.sourceOf(*n, port), src) << "input " << port;
  const size_t valueAttr = want.value ? 1 : 0;
  EXPECT_EQ(n->attrs.size(), want.attrs.size() + valueAttr);
  for (const AttrIs& a : want.attrs) {
    auto found = n->attrs.find(a.name);
    ASSERT_NE(found, n->attrs.end()) << "attribute " << a.name;
    if (a.i) {
      EXPECT_EQ(found->second.kind, hiai_om::A_INT) << a.name;
      EXPECT_EQ(found->second.i, *a.i) << a.name;
    }
    if (a.b) {
      EXPECT_EQ(found->second.kind, hiai_om::A_BOOL) << a.name;
      EXPECT_EQ(found->second.b, *a.b) << a.name;
    }
    if (a.list) {
      EXPECT_EQ(found->second.kind, hiai_om::A_LIST_INT) << a.name;
      EXPECT_EQ(found->second.il, *a.list) << a.name;
    }
  }
  if (want.value) {
    auto found = n->attrs.find("value");
    ASSERT_NE(found, n->attrs.end());
    const hiai_om::TensorData& t = found->second.t;
    EXPECT_EQ(t.shape, want.value->shape);
    EXPECT_EQ(t.format, want.value->format);
    EXPECT_EQ(t.dataType, want.value->dataType);
    EXPECT_EQ(t.bytes, want.value->bytes);
  }
}

struct GraphCase {
  const char* name;
  std::vector<int32_t> inputShape;  // graph input "x"
  DataFormat format;
  std::function<void(NetBuilder&)> body;  // reads "x", writes "y"
  std::vector<OpIs> ops;
  // Operator names that must not be in the graph.
  std::vector<std::string> absent = {};
  // The substitute builds and loads the graph.
  bool builds = true;
  // The model outputs, in order (default: not checked).
  std::vector<std::string> outputs = {};
  // What the conversion writes to standard output.
  std::string prints = "";
};

class NpuGraphs : public KirinDevice, public ::testing::WithParamInterface<GraphCase> {};

TEST_P(NpuGraphs, AreTheWorkedConversions) {
  const GraphCase& c = GetParam();
  NetBuilder b;
  b.input("x", c.inputShape, c.format);
  c.body(b);
  b.output("y");
  const std::vector<uint8_t> bytes = b.finish();
  testing::internal::CaptureStdout();
  auto npu = npu_test::open(bytes, FORWARD_NPU);
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_NE(npu, nullptr);
  ASSERT_EQ(npu->forwardOf("y"), FORWARD_NPU) << "the op was not converted";
  auto* backend = static_cast<HiAiBackend*>(getTensorDescription(npu->net->sessionOutput(npu->session, "y"))->backend);
  EXPECT_EQ(backend->onQueryReady(), c.builds);
  SavedGraph graph;
  std::string error;
  ASSERT_TRUE(hiai_om::deserialise(backend->savedModel().GetData(), backend->savedModel().GetSize(),
                                   hiai_om::kSavedMagic, graph.g, &error))
      << error;
  // Every model a back end builds is named "0", in the graph "Graph1".
  EXPECT_EQ(graph.g.modelName, "0");
  EXPECT_EQ(graph.g.modelVersion, "model_v000011");
  EXPECT_EQ(graph.g.graphName, "Graph1");
  for (const OpIs& op : c.ops) expectOp(graph, op);
  for (const std::string& name : c.absent) EXPECT_EQ(graph.node(name), nullptr) << name;
  if (!c.outputs.empty()) {
    EXPECT_EQ(graph.outputNames(), c.outputs);
  }
  EXPECT_EQ(printed, c.prints);
}

void relu(NetBuilder& b, const std::string& in, const std::string& out) {
  b.op(OpType_ReLU, "r", {in}, {out}, ReluParamsObject());
}

void intConstant(NetBuilder& b, const std::string& name, const std::vector<int32_t>& dims,
                 const std::vector<int32_t>& values, DataFormat format = DataFormat_NCHW) {
  TensorDataObject t;
  t.dims = dims;
  t.dataType = 3;
  t.format = format;
  t.int32s = values;
  b.op(OpType_Const, name, {}, {name}, std::move(t));
}

// A constant operator with its tensor, and the bytes of its values.
std::vector<uint8_t> bytesOf(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}
std::vector<uint8_t> ints(const std::vector<int32_t>& v) { return bytesOf(v.data(), v.size() * 4); }
std::vector<uint8_t> floats(const std::vector<float>& v) { return bytesOf(v.data(), v.size() * 4); }
OpIs Const(const std::string& name, std::vector<int64_t> shape, int32_t format, int32_t dataType,
           std::vector<uint8_t> bytes) {
  return {name, "Const", {}, {}, OpIs::Tensor{std::move(shape), format, dataType, std::move(bytes)}};
}

AttrIs B(const std::string& n, bool v) { return {n, std::nullopt, v, std::nullopt}; }

// Cast of x into `mid` and back into y, with model type codes.
std::function<void(NetBuilder&)> castThere(int from, int to) {
  return [=](NetBuilder& b) {
    CastParamsObject there, back;
    there.x4 = from;
    there.dstType = to;
    back.x4 = to;
    back.dstType = from;
    b.op(OpType_Cast, "c1", {"x"}, {"mid"}, std::move(there));
    b.op(OpType_Cast, "c2", {"mid"}, {"y"}, std::move(back));
  };
}

std::function<void(NetBuilder&)> convertTensor(DataFormat to) {
  return [=](NetBuilder& b) {
    relu(b, "x", "a");
    TensorConvertParamsObject p;
    p.dest = to;
    b.op(OpType_ConvertTensor, "ct", {"a"}, {"y"}, std::move(p));
  };
}

std::function<void(NetBuilder&)> padding(std::vector<int32_t> dims, std::vector<int32_t> amounts) {
  return [=](NetBuilder& b) {
    relu(b, "x", "a");
    intConstant(b, "pads", dims, amounts);
    b.op(OpType_Padding, "pad", {"a", "pads"}, {"y"});
  };
}

std::function<void(NetBuilder&)> interp(int type, bool align) {
  return [=](NetBuilder& b) {
    InterpParamsObject p;
    p.resizeType = type;
    p.alignCorners = align;
    p.outputHeight = 540;
    p.outputWidth = 960;
    b.op(OpType_Interp, "interp", {"x"}, {"y"}, std::move(p));
  };
}

std::function<void(NetBuilder&)> reduction(int code, std::vector<int32_t> dims, bool keep) {
  return [=](NetBuilder& b) {
    relu(b, "x", "a");
    ReductionParamsObject p;
    p.operation = int8_t(code);
    p.dims = dims;
    p.keepDims = keep;
    b.op(OpType_Reduction, "red", {"a"}, {"y"}, std::move(p));
  };
}

std::function<void(NetBuilder&)> softmax(int axis) {
  return [=](NetBuilder& b) {
    AxisParamsObject p;
    p.axis = axis;
    b.op(OpType_Softmax, "sm", {"x"}, {"y"}, std::move(p));
  };
}

// The six operators of the wide softmax, shifted by the maximum, of input0.
std::vector<OpIs> wideSoftmax() {
  return {Const("sm_axis", {1}, 2, 3, ints({1})),
          {"sm_max", "ReduceMax", {{"x", "input0"}, {"axes", "sm_axis"}}, {B("keep_dims", true)}},
          {"sm_sub", "Sub", {{"x1", "input0"}, {"x2", "sm_max"}}, {}},
          {"sm_exp", "Exp", {{"x", "sm_sub"}}, {}},
          {"sm_sum", "ReduceSum", {{"x", "sm_exp"}, {"w", "sm_axis"}}, {B("keep_dims", true)}},
          {"sm_rec", "Reciprocal", {{"x", "sm_sum"}}, {}},
          {"sm_mul", "Mul", {{"x", "sm_exp"}, {"y", "sm_rec"}}, {}}};
}

// StridedSlice of "x" by constant lists in the given layout.
std::function<void(NetBuilder&)> stridedSlice(std::vector<int32_t> begin, std::vector<int32_t> end,
                                              std::vector<int32_t> strides, DataFormat format, int beginMask,
                                              int endMask, int shrinkMask, int ellipsisMask = 0) {
  return [=](NetBuilder& b) {
    const int32_t n = int32_t(begin.size());
    intConstant(b, "begin", {n}, begin, format);
    intConstant(b, "end", {n}, end, format);
    intConstant(b, "strides", {n}, strides, format);
    StridedSliceParamsObject p;
    p.beginMask = beginMask;
    p.endMask = endMask;
    p.shrinkAxisMask = shrinkMask;
    p.ellipsisMask = ellipsisMask;
    b.op(OpType_StridedSlice, "ss", {"x", "begin", "end", "strides"}, {"y"}, std::move(p));
  };
}

OpIs stridedSliceOp(int64_t beginMask, int64_t endMask, int64_t shrinkMask, int64_t ellipsisMask = 0) {
  return {"ss",
          "StridedSlice",
          {{"x", "input0"}, {"begin", "ss_b_const"}, {"end", "ss_e_const"}, {"strides", "ss_s_const"}},
          {I("begin_mask", beginMask), I("end_mask", endMask), I("ellipsis_mask", ellipsisMask),
           I("new_axis_mask", 0), I("shrink_axis_mask", shrinkMask)}};
}

const std::vector<float> kTable = {0.5f, -1, 2, 3.25f, -4, 5, 6, 7.5f, -8, 9, 10, 11};

// A ReLU named `name` from `in` to `out`: the operator "<name>_relu".
void namedRelu(NetBuilder& b, const std::string& name, const std::string& in, const std::string& out) {
  b.op(OpType_ReLU, name, {in}, {out}, ReluParamsObject());
}

std::function<void(NetBuilder&)> matMulConstant(std::vector<int32_t> weightShape, bool ta, bool tb) {
  return [=](NetBuilder& b) {
    b.constant("w", weightShape, std::vector<float>(kTable.begin(), kTable.begin() + weightShape[0] * weightShape[1]));
    MatMulParamsObject p;
    p.transposeA = ta;
    p.transposeB = tb;
    b.op(OpType_MatMul, "mm", {"x", "w"}, {"y"}, std::move(p));
  };
}

// Both operands computed (ReLUs of x); x {6, 8}.
std::function<void(NetBuilder&)> matMulComputed(bool ta, bool tb) {
  return [=](NetBuilder& b) {
    namedRelu(b, "r1", "x", "a");
    namedRelu(b, "r2", "x", "c");
    MatMulParamsObject p;
    p.transposeA = ta;
    p.transposeB = tb;
    b.op(OpType_MatMul, "mm", {"a", "c"}, {"y"}, std::move(p));
  };
}

std::vector<OpIs> matMulComputedOps(bool ta, bool tb, std::vector<int64_t> out) {
  return {{"mm_reshape", "Reshape", {{"tensor", "r1_relu"}}, {L("shape", {6, 8})}},
          {"mm_reshape2", "Reshape", {{"tensor", "r2_relu"}}, {L("shape", {6, 8})}},
          {"mm", "MatMul", {{"x1", "mm_reshape"}, {"x2", "mm_reshape2"}}, {B("transpose_x1", ta), B("transpose_x2", tb)}},
          {"mm_reshape3", "Reshape", {{"tensor", "mm"}}, {L("shape", std::move(out))}}};
}

// Three ReLUs of x concatenated in the order `order` (of r1, r2, r3).
std::function<void(NetBuilder&)> concat(std::vector<std::string> order, int axis) {
  return [=](NetBuilder& b) {
    namedRelu(b, "r1", "x", "t1");
    namedRelu(b, "r2", "x", "t2");
    namedRelu(b, "r3", "x", "t3");
    AxisParamsObject p;
    p.axis = axis;
    b.op(OpType_Concat, "cat", order, {"y"}, std::move(p));
  };
}

const std::vector<float> kNormGamma = {0.5f, -1.0f, 2.0f}, kNormBeta = {3.25f, -4.0f, 5.0f};


const GraphCase kGraphCases[] = {
    // Cast: both types from the op's parameters, in the toolkit's numbers.
    {"CastFloatToInt32AndBack", {1, 4, 5, 6}, DataFormat_NCHW, castThere(1, 3),
     {{"c1", "Cast", {{"x", "input0"}}, {I("SrcT", 0), I("DstT", 3)}},
      {"c2", "Cast", {{"x", "c1"}}, {I("SrcT", 3), I("DstT", 0)}}}},
    {"CastFloatToInt64AndBack", {1, 4, 5, 6}, DataFormat_NCHW, castThere(1, 9),
     {{"c1", "Cast", {{"x", "input0"}}, {I("SrcT", 0), I("DstT", 9)}},
      {"c2", "Cast", {{"x", "c1"}}, {I("SrcT", 9), I("DstT", 0)}}}},
    // uint16 has no toolkit number: 17, named on standard output at each
    // conversion; the toolkit's build refuses the type.
    {"CastToUint16", {1, 4, 5, 6}, DataFormat_NCHW, castThere(1, 17),
     {{"c1", "Cast", {{"x", "input0"}}, {I("SrcT", 0), I("DstT", 17)}},
      {"c2", "Cast", {{"x", "c1"}}, {I("SrcT", 17), I("DstT", 0)}}},
     {}, false, {}, "cast Datatype : 17 \ncast Datatype : 17 \n"},
    // ConvertTensor: a 4-D output is a reshape to its NPU extents, {n, c, h,
    // w} in either layout; a 2-D one swaps the first and third NPU dimensions.
    {"ConvertTensorToChannelsLast", {1, 3, 64, 64}, DataFormat_NCHW, convertTensor(DataFormat_NHWC),
     {{"ct", "Reshape", {{"tensor", "r_relu"}}, {L("shape", {1, 3, 64, 64})}}}},
    {"ConvertTensorToPlanar", {1, 64, 64, 3}, DataFormat_NHWC, convertTensor(DataFormat_NCHW),
     {{"ct", "Reshape", {{"tensor", "r_relu"}}, {L("shape", {1, 3, 64, 64})}}}},
    {"ConvertTensorRank2ToChannelsLast", {6, 8}, DataFormat_NCHW, convertTensor(DataFormat_NHWC),
     {{"ct", "Permute", {{"x", "r_relu"}}, {L("order", {2, 1, 0, 3})}}}},
    {"ConvertTensorRank2ToPlanar", {6, 8}, DataFormat_NHWC, convertTensor(DataFormat_NCHW),
     {{"ct", "Permute", {{"x", "r_relu"}}, {L("order", {2, 1, 0, 3})}}}},
        // ExpandDims: a reshape to the output's NPU shape.
    {"ExpandDims", {1, 3, 4}, DataFormat_NCHW,
     [](NetBuilder& b) {
       relu(b, "x", "a");
       intConstant(b, "axis", {1}, {1});
       b.op(OpType_ExpandDims, "ed", {"a", "axis"}, {"y"});
     },
     {{"ed", "Reshape", {{"tensor", "r_relu"}}, {L("shape", {1, 1, 3, 4})}}}},
    {"ExpandDimsChannelsLast", {5, 6, 4}, DataFormat_NHWC,
     [](NetBuilder& b) {
       relu(b, "x", "a");
       intConstant(b, "axis", {1}, {0});
       b.op(OpType_ExpandDims, "ed", {"a", "axis"}, {"y"});
     },
     {{"ed", "Reshape", {{"tensor", "r_relu"}}, {L("shape", {1, 4, 5, 6})}}}},
    // GatherV2: a constant float table feeds "params" as {batch, channels,
    // height, width} float32 with its bytes; the computed indices "indices";
    // with two inputs the axis is 0.
    {"GatherFromConstantTable", {2}, DataFormat_NCHW,
     [](NetBuilder& b) {
       CastParamsObject c;
       c.x4 = 1;
       c.dstType = 3;
       b.op(OpType_Cast, "c", {"x"}, {"i"}, std::move(c));
       b.constant("table", {3, 2, 1, 2}, kTable);
       b.op(OpType_GatherV2, "g", {"table", "i"}, {"y"});
     },
     {Const("g_w_const", {3, 2, 1, 2}, 0, 0, floats(kTable)),
      {"g", "Gather", {{"params", "g_w_const"}, {"indices", "c"}}, {I("axis", 0)}},
      {"g_reshape", "Reshape", {{"tensor", "g"}}, {L("shape", {2, 2, 1, 2})}}}},
    // Three inputs: the axis from the third, raised by input 0's rank.
    {"GatherLastAxisOfAComputedTable", {1, 4, 5, 6}, DataFormat_NCHW,
     [](NetBuilder& b) {
       relu(b, "x", "a");
       intConstant(b, "idx", {3}, {5, 1, 1});
       intConstant(b, "axis", {1}, {-1});
       b.op(OpType_GatherV2, "g", {"a", "idx", "axis"}, {"y"});
     },
     {Const("g_w_const", {3}, 0, 3, ints({5, 1, 1})),
      {"g", "Gather", {{"params", "r_relu"}, {"indices", "g_w_const"}}, {I("axis", 3)}}}},
    // Padding: four rows as they stand; three rows (a channels-last {H, W,
    // C} tensor) as {0, 0, s4, s5, s0, s1, s2, s3}; a {4, 2} int32 constant.
    {"PaddingThreeRows", {4, 5, 6}, DataFormat_NHWC, padding({3, 2}, {1, 1, 2, 2, 3, 3}),
     {Const("pad_w_const", {4, 2}, 0, 3, ints({0, 0, 3, 3, 1, 1, 2, 2})),
      {"pad", "Pad", {{"x", "r_relu"}, {"paddings", "pad_w_const"}}, {}}}},
    {"PaddingFourRows", {1, 4, 5, 6}, DataFormat_NCHW, padding({4, 2}, {0, 0, 1, 0, 2, 1, 0, 3}),
     {Const("pad_w_const", {4, 2}, 0, 3, ints({0, 0, 1, 0, 2, 1, 0, 3})),
      {"pad", "Pad", {{"x", "r_relu"}, {"paddings", "pad_w_const"}}, {}}}},
    // Interp: the size constant {height, width} of the output, int32, in
    // either layout; type 1 nearest, types 2 and 3 bilinear.
    {"InterpNearest", {1, 3, 270, 480}, DataFormat_NCHW, interp(1, false),
     {Const("interp_w_const", {2}, 0, 3, ints({540, 960})),
      {"interp", "ResizeNearestNeighbor", {{"x", "input0"}, {"size", "interp_w_const"}}, {B("align_corners", false)}}}},
    {"InterpNearestChannelsLast", {1, 270, 480, 3}, DataFormat_NHWC, interp(1, false),
     {Const("interp_w_const", {2}, 0, 3, ints({540, 960})),
      {"interp", "ResizeNearestNeighbor", {{"x", "input0"}, {"size", "interp_w_const"}}, {B("align_corners", false)}}}},
    {"InterpCubicAlignedCorners", {1, 3, 270, 480}, DataFormat_NCHW, interp(3, true),
     {Const("interp_w_const", {2}, 0, 3, ints({540, 960})),
      {"interp", "ResizeBilinear", {{"x", "input0"}, {"size", "interp_w_const"}}, {B("align_corners", true)}}}},
    // Reduction: NPU axes by the input's rank and layout, as an int32 vector
    // constant (format 2), and "keep_dims" as the op says.
    {"ReduceSumChannelsLast", {1, 4, 5, 6}, DataFormat_NHWC, reduction(0, {1, 2}, true),
     {Const("red_axis", {2}, 2, 3, ints({2, 3})),
      {"red", "ReduceSum", {{"x", "r_relu"}, {"axes", "red_axis"}}, {B("keep_dims", true)}}}},
    {"ReduceSumPlanar", {1, 4, 5, 6}, DataFormat_NCHW, reduction(0, {1, 2}, true),
     {Const("red_axis", {2}, 2, 3, ints({1, 2})),
      {"red", "ReduceSum", {{"x", "r_relu"}, {"axes", "red_axis"}}, {B("keep_dims", true)}}}},
    {"ReduceMaxRank3ChannelsLast", {5, 6, 4}, DataFormat_NHWC, reduction(4, {2}, true),
     {Const("red_axis", {1}, 2, 3, ints({1})),
      {"red", "ReduceMax", {{"x", "r_relu"}, {"axes", "red_axis"}}, {B("keep_dims", true)}}}},
    {"ReduceMeanKept", {1, 4, 5, 6}, DataFormat_NCHW, reduction(3, {1}, true),
     {Const("red_axis", {1}, 2, 3, ints({1})),
      {"red", "ReduceMean", {{"x", "r_relu"}, {"axes", "red_axis"}}, {B("keep_dims", true)}}},
     {"redreshape1"}},
    {"ReduceMeanDropped", {1, 4, 5, 6}, DataFormat_NCHW, reduction(3, {1, 3}, false),
     {Const("red_axis", {2}, 2, 3, ints({1, 3})),
      {"red", "ReduceMean", {{"x", "r_relu"}, {"axes", "red_axis"}}, {B("keep_dims", false)}},
      {"redreshape1", "Reshape", {{"tensor", "red"}}, {L("shape", {1, 5, 1, 1})}}},
     {}, true, {"redreshape1"}},
    // Code 7: the axes as a list attribute; the axis constant is made all
    // the same, and wired to nothing.
    {"ReduceAll", {1, 4, 5, 6}, DataFormat_NCHW, reduction(7, {2, 3}, false),
     {{"red", "ReduceAll", {{"x", "r_relu"}}, {L("axes", {2, 3}), B("keep_dims", false)}}},
     {"red_axis"}},
    // Softmax: the plain form, or above 10000 channels (one column, as many
    // rows as batches) the chain with the fixed shift 50.
    {"SoftmaxChannelsLastLastAxis", {1, 4, 5, 6}, DataFormat_NHWC, softmax(-1),
     {{"sm", "Softmax", {{"x", "input0"}}, {I("axis", 1), I("algo", 1)}}}},
    {"Softmax10000Channels", {1, 10000, 1, 1}, DataFormat_NCHW, softmax(1),
     {{"sm", "Softmax", {{"x", "input0"}}, {I("axis", 1), I("algo", 1)}}}},
    {"Softmax20000ChannelsThreeColumns", {1, 20000, 1, 3}, DataFormat_NCHW, softmax(1),
     {{"sm", "Softmax", {{"x", "input0"}}, {I("axis", 1), I("algo", 1)}}}},
    {"Softmax20000Channels", {1, 20000, 1, 1}, DataFormat_NCHW, softmax(1), wideSoftmax(), {"sm"}, true,
     {"sm_mul"}},
    {"Softmax20000ChannelsTwoRows", {2, 20000, 2, 1}, DataFormat_NCHW, softmax(1), wideSoftmax(), {"sm"}, true,
     {"sm_mul"}},
    // StridedSlice: the lists in NPU order by their own layout and length,
    // int32 of shape {4} without a format (read back as format 0); the begin
    // and end masks with fill 1 and the shrink mask with fill 0 the same way.
    {"StridedSliceChannelsLastLists", {1, 4, 5, 6}, DataFormat_NHWC,
     stridedSlice({0, 1, 2, 3}, {1, 4, 5, 6}, {1, 1, 1, 2}, DataFormat_NHWC, 0, 0, 0),
     {Const("ss_b_const", {4}, 0, 3, ints({0, 3, 1, 2})), Const("ss_e_const", {4}, 0, 3, ints({1, 6, 4, 5})),
      Const("ss_s_const", {4}, 0, 3, ints({1, 2, 1, 1})), stridedSliceOp(0, 0, 0)}},
    // Two values {5, 7}: {0, 7, 5, 0}; strides {2, 3}: {1, 3, 2, 1}; begin
    // mask 0b01: {1, 0, 1, 1} = 13; no end mask: {1, 0, 0, 1} = 9; shrink
    // mask 0b01: {0, 0, 1, 0} = 4.
    {"StridedSliceTwoValuesWithMasks", {8, 9}, DataFormat_NHWC,
     stridedSlice({5, 7}, {8, 9}, {2, 3}, DataFormat_NCHW, 0b01, 0, 0b01),
     {Const("ss_b_const", {4}, 0, 3, ints({0, 7, 5, 0})), Const("ss_e_const", {4}, 0, 3, ints({0, 9, 8, 0})),
      Const("ss_s_const", {4}, 0, 3, ints({1, 3, 2, 1})), stridedSliceOp(13, 9, 4)}},
    // The ellipsis mask passes as the op gives it.
    {"StridedSliceEllipsis", {1, 4, 5, 6}, DataFormat_NCHW,
     stridedSlice({0, 0, 1, 2}, {1, 0, 5, 6}, {1, 1, 2, 2}, DataFormat_NCHW, 0, 0, 0, 0b0010),
     {Const("ss_b_const", {4}, 0, 3, ints({0, 0, 1, 2})), Const("ss_e_const", {4}, 0, 3, ints({1, 0, 5, 6})),
      Const("ss_s_const", {4}, 0, 3, ints({1, 1, 2, 2})), stridedSliceOp(0, 0, 0, 0b0010)}},
    // SliceTf: start and size copied as they are, float32 of shape {d0, d1,
    // d2, d3} of the one-dimensional lists (the extents they lack are 0).
    {"SliceTfConstants", {1, 3, 6, 6}, DataFormat_NCHW,
     [](NetBuilder& b) {
       intConstant(b, "begin", {4}, {0, 0, 2, 2});
       intConstant(b, "size", {4}, {1, 3, 4, 4});
       b.op(OpType_SliceTf, "stf", {"x", "begin", "size"}, {"y"});
     },
     {Const("stf_start_const", {4, 0, 0, 0}, 0, 0, ints({0, 0, 2, 2})),
      Const("stf_size_const", {4, 0, 0, 0}, 0, 0, ints({1, 3, 4, 4})),
      {"stf", "Slice", {{"input", "input0"}, {"offsets", "stf_start_const"}, {"size", "stf_size_const"}}, {}}}},
    // MatMul, constant right-hand matrix: the constant {d0, d1} float32 with
    // its bytes, the left operand reshaped to its two extents, the flags as
    // the op gives them, the product reshaped to the output's NPU shape.
    {"MatMulConstantRight", {6, 4}, DataFormat_NCHW, matMulConstant({4, 3}, false, false),
     {Const("mm_w_const", {4, 3}, 0, 0, floats(std::vector<float>(kTable.begin(), kTable.begin() + 12))),
      {"mm_reshape", "Reshape", {{"tensor", "input0"}}, {L("shape", {6, 4})}},
      {"mm", "MatMul", {{"x1", "mm_reshape"}, {"x2", "mm_w_const"}}, {B("transpose_x1", false), B("transpose_x2", false)}},
      {"mm_reshape3", "Reshape", {{"tensor", "mm"}}, {L("shape", {6, 3, 1, 1})}}},
     {"mm_reshape2", "mm_permute"}, true, {"mm_reshape3"}},
    {"MatMulConstantRightTransposedLeft", {4, 6}, DataFormat_NCHW, matMulConstant({4, 3}, true, false),
     {Const("mm_w_const", {4, 3}, 0, 0, floats(std::vector<float>(kTable.begin(), kTable.begin() + 12))),
      {"mm_reshape", "Reshape", {{"tensor", "input0"}}, {L("shape", {4, 6})}},
      {"mm", "MatMul", {{"x1", "mm_reshape"}, {"x2", "mm_w_const"}}, {B("transpose_x1", true), B("transpose_x2", false)}},
      {"mm_reshape3", "Reshape", {{"tensor", "mm"}}, {L("shape", {6, 3, 1, 1})}}},
     {"mm_reshape2", "mm_permute"}, true, {"mm_reshape3"}},
    // MatMul, computed right-hand matrix: both operands reshaped, the flags
    // as the op gives them (no negated left flag, no permutation), the
    // product reshaped to the output's NPU shape.
    {"MatMulComputedRightTransposed", {6, 8}, DataFormat_NCHW, matMulComputed(false, true),
     matMulComputedOps(false, true, {6, 6, 1, 1}), {"mm_permute", "mm_w_const"}, true, {"mm_reshape3"}},
    {"MatMulComputedLeftTransposed", {6, 8}, DataFormat_NCHW, matMulComputed(true, false),
     matMulComputedOps(true, false, {8, 8, 1, 1}), {"mm_permute", "mm_w_const"}, true, {"mm_reshape3"}},
    // InstanceNorm: gamma and beta as float32 {1, C, 1, 1} constants without
    // a format; the model's epsilon is no attribute of the operator.
    {"InstanceNormThreeChannels", {1, 3, 4, 5}, DataFormat_NC4HW4,
     [](NetBuilder& b) {
       namedRelu(b, "r", "x", "a");
       npu_test::moments(b, "moments", "a", {"mean", "variance"}, {2, 3});
       npu_test::instanceNorm(b, "norm", {"a", "mean", "variance"}, "y", 3, kNormGamma, kNormBeta, 1e-3f);
     },
     {Const("norm_scale", {1, 3, 1, 1}, 0, 0, floats(kNormGamma)), Const("norm_bias", {1, 3, 1, 1}, 0, 0, floats(kNormBeta)),
      {"norm", "InstanceNorm", {{"x", "r_relu"}, {"gamma", "norm_scale"}, {"beta", "norm_bias"}}, {}}},
     {}, true, {"norm"}},
    // Concat: dynamic inputs x1, x2, x3 wired to the producers of the op's
    // inputs in order, "axis" in NPU numbering ("N" left at its default).
    {"ConcatThreePlanarAlongChannels", {1, 4, 5, 6}, DataFormat_NCHW, concat({"t2", "t3", "t1"}, 1),
     {{"cat", "Concat", {{"x1", "r2_relu"}, {"x2", "r3_relu"}, {"x3", "r1_relu"}}, {I("axis", 1)}}}, {}, true,
     {"cat"}},
    {"ConcatChannelsLastLastAxis", {1, 5, 6, 4}, DataFormat_NHWC, concat({"t1", "t2", "t3"}, -1),
     {{"cat", "Concat", {{"x1", "r1_relu"}, {"x2", "r2_relu"}, {"x3", "r3_relu"}}, {I("axis", 1)}}}},
    {"ConcatChannelsLastHeight", {1, 5, 6, 4}, DataFormat_NHWC, concat({"t1", "t2", "t3"}, 1),
     {{"cat", "Concat", {{"x1", "r1_relu"}, {"x2", "r2_relu"}, {"x3", "r3_relu"}}, {I("axis", 2)}}}},
    // Slice into equal parts: one "SplitD" with "split_dim" and "num_split",
    // and per output a "Reshape" selecting that output of it; consumers read
    // the selectors.
    {"SliceThreeEqualParts", {1, 6, 4, 5}, DataFormat_NCHW,
     [](NetBuilder& b) {
       SliceParamsObject p;
       p.axis = 1;
       p.slicePoints = {2, 4};
       b.op(OpType_Slice, "slice", {"x"}, {"p0", "p1", "p2"}, std::move(p));
       AxisParamsObject a;
       a.axis = 1;
       b.op(OpType_Concat, "cat", {"p2", "p0", "p1"}, {"y"}, std::move(a));
     },
     {{"slice", "SplitD", {{"x", "input0"}}, {I("split_dim", 1), I("num_split", 3)}},
      {"slice_out0", "Reshape", {{"#0", "slice"}}, {L("shape", {1, 2, 4, 5})}},
      {"slice_out1", "Reshape", {{"#0", "slice:1"}}, {L("shape", {1, 2, 4, 5})}},
      {"slice_out2", "Reshape", {{"#0", "slice:2"}}, {L("shape", {1, 2, 4, 5})}},
      {"cat", "Concat", {{"x1", "slice_out2"}, {"x2", "slice_out0"}, {"x3", "slice_out1"}}, {I("axis", 1)}}}},
    // Split (op type 88): "Split" with "axis", "output_num" and the part
    // sizes, read through its selector.
    {"SplitWhole", {1, 6, 4, 5}, DataFormat_NCHW,
     [](NetBuilder& b) {
       SliceParamsObject p;
       p.axis = 1;
       b.op(OpType_Split, "split", {"x"}, {"a"}, std::move(p));
       namedRelu(b, "r", "a", "y");
     },
     {{"split", "Split", {{"x", "input0"}}, {I("axis", 1), I("output_num", 1), L("size_split", {6})}},
      {"split_out0", "Reshape", {{"#0", "split"}}, {L("shape", {1, 6, 4, 5})}},
      {"r_relu", "Activation", {{"x", "split_out0"}}, {I("mode", 1)}}}},
    // Pack: dynamic inputs values1, values2 in order, "axis" and "N", and
    // the five-dimensional stack reshaped to the output's NPU shape.
    {"PackTwoAlongTheFirstAxis", {3, 4}, DataFormat_NCHW,
     [](NetBuilder& b) {
       namedRelu(b, "r1", "x", "a");
       namedRelu(b, "r2", "x", "c");
       PackParamsObject p;
       p.axis = 0;
       b.op(OpType_Pack, "pack", {"c", "a"}, {"y"}, std::move(p));
     },
     {{"pack", "Pack", {{"values1", "r2_relu"}, {"values2", "r1_relu"}}, {I("axis", 0), I("N", 2)}},
      {"pack_reshape", "Reshape", {{"tensor", "pack"}}, {L("shape", {2, 3, 4, 1})}}},
     {}, true, {"pack_reshape"}},
    // TopKV2: k's four bytes under shape {1, 1, 1, 1}, float32; the values
    // are output 0 of the "TopK", the indices output 1, each behind its own
    // selector, which the consumers read.
    {"TopKFive", {1, 4, 5, 8}, DataFormat_NCHW,
     [](NetBuilder& b) {
       intConstant(b, "k", {1}, {5});
       b.op(OpType_TopKV2, "t", {"x", "k"}, {"v", "i"});
       CastParamsObject c;
       c.x4 = 3;
       c.dstType = 1;
       b.op(OpType_Cast, "c", {"i"}, {"f"}, std::move(c));
       b.binary(0, "add", "v", "f", "y");
     },
     {Const("t_w_const", {1, 1, 1, 1}, 0, 0, ints({5})), {"t", "TopK", {{"x", "input0"}, {"k", "t_w_const"}}, {}},
      {"t_out0", "Reshape", {{"#0", "t"}}, {L("shape", {1, 4, 5, 5})}},
      {"t_out1", "Reshape", {{"#0", "t:1"}}, {L("shape", {1, 4, 5, 5})}},
      {"c", "Cast", {{"x", "t_out1"}}, {I("SrcT", 3), I("DstT", 0)}}}},
};

INSTANTIATE_TEST_SUITE_P(Converters, NpuGraphs, ::testing::ValuesIn(kGraphCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The saved IR model of an NPU session's back end (the one that holds `output`).
bool savedGraphOf(const npu_test::Run& run, const char* output, SavedGraph& graph, HiAiBackend** backend = nullptr) {
  auto* b = static_cast<HiAiBackend*>(getTensorDescription(run.net->sessionOutput(run.session, output))->backend);
  if (backend != nullptr) *backend = b;
  std::string error;
  const bool ok = hiai_om::deserialise(b->savedModel().GetData(), b->savedModel().GetSize(), hiai_om::kSavedMagic,
                                       graph.g, &error);
  EXPECT_TRUE(ok) << error;
  return ok;
}

// Precision mode 2: each model output ends in a "NetOutput" operator named
// netoutput_k by its position among the outputs, whose input "x" and output
// "y" are described as the output's NPU shape in format 2 (ND) and binary16,
// flagged by the boolean "is_output_datatype_set".
TEST_F(KirinDevice, HalfPrecisionOutputsEndInNetOutputOperators) {
  NetBuilder b;
  b.input("x", {1, 3, 4, 5}, DataFormat_NCHW);
  namedRelu(b, "ry", "x", "y");
  AxisParamsObject a;
  a.axis = 3;
  namedRelu(b, "rz", "x", "t");
  b.op(OpType_Concat, "cz", {"t", "t"}, {"z"}, std::move(a));
  b.output("y");
  b.output("z");
  BackendTuning tuning;
  tuning.precisionMode = 2;
  auto npu = npu_test::open(b.finish(), FORWARD_NPU, &tuning);
  ASSERT_NE(npu, nullptr);
  ASSERT_EQ(npu->forwardOf("y"), FORWARD_NPU);
  ASSERT_EQ(npu->forwardOf("z"), FORWARD_NPU);
  SavedGraph graph;
  HiAiBackend* backend = nullptr;
  ASSERT_TRUE(savedGraphOf(*npu, "y", graph, &backend));
  EXPECT_TRUE(backend->onQueryReady());
  EXPECT_EQ(graph.g.modelName, "0");
  EXPECT_EQ(graph.outputNames(), (std::vector<std::string>{"netoutput_0", "netoutput_1"}));
  const std::pair<const char*, std::vector<int64_t>> want[] = {{"ry_relu", {1, 3, 4, 5}}, {"cz", {1, 3, 4, 10}}};
  for (int k = 0; k < 2; ++k) {
    const std::string name = "netoutput_" + std::to_string(k);
    SCOPED_TRACE(name);
    expectOp(graph, {name, "NetOutput", {{"x", want[k].first}}, {B("is_output_datatype_set", true)}});
    const hiai_om::Node* n = graph.node(name);
    ASSERT_NE(n, nullptr);
    for (const auto* descs : {&n->inputDescs, &n->outputDescs}) {
      const char* port = descs == &n->inputDescs ? "x" : "y";
      auto found = descs->find(port);
      ASSERT_NE(found, descs->end()) << port;
      EXPECT_EQ(found->second.shape, want[k].second) << port;
      EXPECT_EQ(found->second.format, 2) << port;
      EXPECT_EQ(found->second.dataType, 1) << port;
    }
  }
  // Precision mode 0 has no such operators: the outputs are the converters'.
  auto plain = npu_test::open(b.finish(), FORWARD_NPU);
  ASSERT_NE(plain, nullptr);
  SavedGraph full;
  ASSERT_TRUE(savedGraphOf(*plain, "y", full));
  EXPECT_EQ(full.outputNames(), (std::vector<std::string>{"ry_relu", "cz"}));
  EXPECT_EQ(full.node("netoutput_0"), nullptr);
}

// A model the toolkit's builder refuses still reaches the loader; without a
// client the back end says so, creates no IO tensors, and releases the
// builder's buffer exactly once.
TEST_F(KirinDevice, RefusedModelLeavesNoClientAndReleasesItsBufferOnce) {
  NetBuilder b;
  b.input("x", {1, 4, 5, 6}, DataFormat_NCHW);
  castThere(1, 17)(b);
  b.output("y");
  const std::vector<uint8_t> bytes = b.finish();
  const domi::ModelBuffCounts before = domi::modelBuffCountsForTesting();
  testing::internal::CaptureStdout();
  auto npu = npu_test::open(bytes, FORWARD_NPU);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(npu, nullptr);
  const domi::ModelBuffCounts after = domi::modelBuffCountsForTesting();
  ASSERT_EQ(npu->forwardOf("y"), FORWARD_NPU);
  auto* backend = static_cast<HiAiBackend*>(getTensorDescription(npu->net->sessionOutput(npu->session, "y"))->backend);
  EXPECT_FALSE(backend->onQueryReady());
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "[NPU] IR model build failed  \n"));
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "[NPU] Model Manager Client is null \n"));
  EXPECT_EQ(after.created - before.created, 1u);
  EXPECT_EQ(after.released - before.released, 1u);
  EXPECT_EQ(backend->createIOTensors("0"), -1);
}

// Converters built without the factory's acceptance test, from inputs they
// cannot read: each comes back invalid and refuses its resize, reading
// nothing it was not given.
struct UnreadableCase {
  const char* name;
  OpType type;
  std::function<void(NetBuilder&)> body;  // the op, reading "x" (and more)
  // The op's inputs: 'x' a computed tensor, 'n' a constant without host
  // memory, 'b' a constant int8 vector of four, 'l' a constant int32 vector
  // of five, 'k' a constant int32 scalar 2, 'f' a constant float {2, 3}.
  std::string inputs;
  bool valid = false;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class ConverterConstruction : public KirinDevice, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(ConverterConstruction, ChecksWhatItReads) {
  const UnreadableCase& c = GetParam();
  NetBuilder b;
  b.input("x", {1, 4, 5, 6}, DataFormat_NCHW);
  c.body(b);
  b.output("y");
  const std::vector<uint8_t> bytes = b.finish();
  const ModelGraph* graph = flatbuffers::GetRoot<ModelGraph>(bytes.data());
  const ModelOp* op = nullptr;
  for (const ModelOp* o : *graph->oplist())
    if (o->type() == c.type) op = o;
  ASSERT_NE(op, nullptr);
  // The converters are registered when the library is loaded.
  const HiAiConverterFactory* factory = findHiAiConverterFactory(c.type);
  ASSERT_NE(factory, nullptr);
  HiAiBackend backend(nullptr, 0);
  backend.onBeginResize();
  std::vector<std::unique_ptr<Tensor>> owned;
  std::vector<std::vector<uint8_t>> memory;
  auto constant = [&](std::vector<int> shape, ElementType type, std::vector<uint8_t> data) {
    memory.push_back(std::move(data));
    Tensor* t = memory.back().empty() ? Tensor::createUnallocated(shape, type, DIMENSION_NCHW)
                                      : Tensor::createHost(shape, type, memory.back().data(), DIMENSION_NCHW);
    getTensorDescription(t)->role = ROLE_CONSTANT;
    owned.emplace_back(t);
    return t;
  };
  std::vector<Tensor*> ins;
  for (char k : c.inputs) {
    switch (k) {
      case 'x':
        owned.emplace_back(Tensor::createUnallocated({1, 4, 5, 6}, kFloat32, DIMENSION_NCHW));
        getTensorDescription(owned.back().get())->role = ROLE_INPUT;
        ins.push_back(owned.back().get());
        break;
      case 'n': ins.push_back(constant({4}, kInt32, {})); break;
      case 'b': ins.push_back(constant({4}, kInt8, {0, 1, 2, 3})); break;
      case 'l': ins.push_back(constant({5}, kInt32, ints({0, 1, 2, 3, 4}))); break;
      case 'k': ins.push_back(constant({1}, kInt32, ints({2}))); break;
      case 'f': ins.push_back(constant({2, 3}, kFloat32, floats({1, 2, 3, 4, 5, 6}))); break;
      default: FAIL() << k;
    }
  }
  owned.emplace_back(Tensor::createUnallocated({1, 4, 5, 6}, kFloat32, DIMENSION_NCHW));
  std::vector<Tensor*> outs = {owned.back().get()};
  if (c.type == OpType_TopKV2) {
    owned.emplace_back(Tensor::createUnallocated({1, 4, 5, 6}, kInt32, DIMENSION_NCHW));
    outs.push_back(owned.back().get());
  }
  std::unique_ptr<HiAiOpConverter> converter(factory->construct(ins, op, &backend));
  ASSERT_NE(converter, nullptr);
  EXPECT_EQ(converter->valid(), c.valid);
  if (!c.valid) {
    EXPECT_EQ(converter->onResize(ins, outs), NOT_SUPPORTED);
    // The factory refuses the op before building anything.
    EXPECT_EQ(factory->onCreate(ins, outs, op, &backend), nullptr);
  }
}

std::function<void(NetBuilder&)> opOf(OpType type, std::vector<std::string> inputs, std::vector<std::string> outputs) {
  return [=](NetBuilder& b) {
    for (const std::string& in : inputs)
      if (in != "x") intConstant(b, in, {1}, {1});
    switch (type) {
      case OpType_StridedSlice: b.op(type, "op", inputs, outputs, StridedSliceParamsObject()); break;
      case OpType_MatMul: b.op(type, "op", inputs, outputs, MatMulParamsObject()); break;
      case OpType_BinaryOp: b.binary(0, "op", inputs[0], inputs.size() > 1 ? inputs[1] : inputs[0], outputs[0]); break;
      default: b.op(type, "op", inputs, outputs); break;
    }
  };
}

const UnreadableCase kUnreadable[] = {
    {"TopKWithoutK", OpType_TopKV2, opOf(OpType_TopKV2, {"x"}, {"y", "i"}), "x"},
    {"TopKWithoutHostMemory", OpType_TopKV2, opOf(OpType_TopKV2, {"x", "k"}, {"y", "i"}), "xn"},
    {"TopKReadsK", OpType_TopKV2, opOf(OpType_TopKV2, {"x", "k"}, {"y", "i"}), "xk", true},
    {"StridedSliceWithoutLists", OpType_StridedSlice, opOf(OpType_StridedSlice, {"x"}, {"y"}), "x"},
    {"StridedSliceListWithoutHostMemory", OpType_StridedSlice,
     opOf(OpType_StridedSlice, {"x", "b0", "e0", "s0"}, {"y"}), "xnkk"},
    {"StridedSliceListsOfFive", OpType_StridedSlice, opOf(OpType_StridedSlice, {"x", "b0", "e0", "s0"}, {"y"}),
     "xlll"},
    {"StridedSliceInt8Lists", OpType_StridedSlice, opOf(OpType_StridedSlice, {"x", "b0", "e0", "s0"}, {"y"}), "xbbb"},
    {"SliceTfWithoutBox", OpType_SliceTf, opOf(OpType_SliceTf, {"x"}, {"y"}), "x"},
    {"SliceTfInt8Box", OpType_SliceTf, opOf(OpType_SliceTf, {"x", "b0", "s0"}, {"y"}), "xbb"},
    {"SliceTfBoxWithoutHostMemory", OpType_SliceTf, opOf(OpType_SliceTf, {"x", "b0", "s0"}, {"y"}), "xnn"},
    {"GatherAxisWithoutHostMemory", OpType_GatherV2, opOf(OpType_GatherV2, {"x", "i0", "a0"}, {"y"}), "xkn"},
    {"GatherTableWithoutHostMemory", OpType_GatherV2, opOf(OpType_GatherV2, {"t0", "x"}, {"y"}), "nx"},
    {"GatherAlone", OpType_GatherV2, opOf(OpType_GatherV2, {"x"}, {"y"}), "x"},
    {"MatMulAlone", OpType_MatMul, opOf(OpType_MatMul, {"x"}, {"y"}), "x"},
    {"BinaryAlone", OpType_BinaryOp, opOf(OpType_BinaryOp, {"x"}, {"y"}), "x"},
    {"BinaryConstantWithoutHostMemory", OpType_BinaryOp, opOf(OpType_BinaryOp, {"x", "c0"}, {"y"}), "xn"},
    {"BinaryInt8Constant", OpType_BinaryOp, opOf(OpType_BinaryOp, {"x", "c0"}, {"y"}), "xb"},
};

INSTANTIATE_TEST_SUITE_P(Converters, ConverterConstruction, ::testing::ValuesIn(kUnreadable),
                         [](const auto& info) { return std::string(info.param.name); });

// A built model written out whole; a file that cannot be opened or written
// is reported, on standard output, with false.
TEST(NpuModelDump, WritesEveryByteOrReportsWhy) {
  const std::vector<uint8_t> model = {0x48, 0x4F, 0x4D, 0x31, 0, 1, 2, 3, 254, 255};
  const std::string path = ::testing::TempDir() + "npu_dump_test.om";
  domi::ModelBufferData buffer;
  buffer.data = const_cast<uint8_t*>(model.data());
  buffer.length = uint32_t(model.size());
  ASSERT_TRUE(dumpOfflineModel(buffer, path));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), model);
  in.close();
  std::remove(path.c_str());

  const std::string missing = ::testing::TempDir() + "no_such_directory/model.om";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(dumpOfflineModel(model.data(), model.size(), missing));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), missing + " open failed !!!");

  // The device is full: the bytes are taken into the stream's buffer but
  // never reach the file.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(dumpOfflineModel(model.data(), model.size(), "/dev/full"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "write om file failed !!!");
}

}  // namespace
}  // namespace hnq
