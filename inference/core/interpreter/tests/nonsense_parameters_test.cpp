// Models whose parameters make no sense for their inputs: each used to load,
// resize and run with success and a meaningless result (a wrong shape,
// dropped or made-up data, another tensor returned), or to resize with
// success and then fail every run with a bare code. Each is refused now, at
// the latest at resize, with a message that names the op and the field at
// fault; the same model with the field mended runs. The session fuzz target replays the hostile
// models (fuzz/session_regressions/nonsense_*.bin; HNQ_WRITE_NONSENSE_DIR
// writes them again).
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hnq_core/utils.h"
#include "hnq_interpreter/interpreter.h"
#include "hnq_test_support/net_builder.h"

namespace hnq {
namespace nonsense_parameters {
namespace {

using test::NetBuilder;

// Checks a table of models in pairs: a hostile form with one bad value and a mended form without
// it. A row of kCases carries a builder that takes a flag, plus the text expected in the log. The
// parameterised test builds the mended model, wants a clean run and no such text, then builds the
// hostile one and wants a refusal before any run, with the text logged. Because the log is shared
// by the whole process, it is cleared before each phase. The last two tests fetch single rows
// through caseNamed and look closer at the shape error and at a split's values.
constexpr int kInt32Type = 3, kInt8Type = 6;

// Loads, makes a CPU session and runs it: true when every step succeeds.
bool runs(const std::vector<uint8_t>& bytes) {
  // The interpreter is owned here, while the session is a plain pointer that belongs to it; the
  // session is dropped before net goes out of scope.
  std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
  if (!net) return false;
  Session* s = net->createSession(SessionConfig{});
  if (s == nullptr) return false;
  // A session that still needs a resize counts as a failure, and the short circuit keeps
  // runSession from being called on it. This is why a false result alone does not tell a refusal
  // from a failed run.
  const bool ok = !s->needsResize() && net->runSession(s) == NO_ERROR;
  net->dropSession(s);
  return ok;
}

// True when the model is refused before anything runs: at load, at the
// session's creation or at its resize.
bool refusedBeforeRunning(const std::vector<uint8_t>& bytes) {
  // The same three stages as in runs, but runSession is never called. A model that resizes with
  // success and would fail later gives false here, which is the difference the parameterised test
  // relies on.
  std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
  if (!net) return true;
  Session* s = net->createSession(SessionConfig{});
  if (s == nullptr) return true;
  const bool refused = s->needsResize();
  net->dropSession(s);
  return refused;
}

// Adds an op without inputs whose output tensor has the op's own name, so another op can list that
// name as an input. The shape has one dimension, the number of values: {5} gives [1], {0, 0} gives
// [2].
void int32Constant(NetBuilder& b, const std::string& name, const std::vector<int32_t>& values) {
  TensorDataObject d;
  d.dataType = kInt32Type;
  d.dims = {int32_t(values.size())};
  d.int32s = values;
  b.op(OpType_Const, name, {}, {name}, std::move(d));
}

// Builds a one-op model on a 1 x 2 x 4 x 4 input. The callback edits the parameters after the
// defaults are set and before the weights are sized, so a changed kernel gets a matching weight
// count.
std::vector<uint8_t> convolution(OpType type, const std::function<void(ConvCommonObject&)>& set) {
  NetBuilder b;
  b.input("x", {1, 2, 4, 4}, DataFormat_NC4HW4);
  ConvParamsObject p;
  p.common = std::make_unique<ConvCommonObject>();
  // Both counts start at the 2 channels of x. A case that changes one field therefore leaves the
  // others consistent, and the refusal can be put down to that field.
  p.common->outputCount = p.common->inputCount = 2;
  set(*p.common);
  // Weights are sized from the edited kernel: 5 x 5 gives 2 * 2 * 25 = 100 values. The counts are
  // the literal 2 and a kernel product below 1 is taken as 1, so a hostile -3 or 0 never turns
  // into a huge size_t.
  const int k = p.common->kernelX * p.common->kernelY;
  p.weight.assign(size_t(2 * 2 * (k > 0 ? k : 1)), 0.25f);
  p.bias.assign(2, 0.5f);
  b.op(type, "conv", {"x"}, {"y"}, std::move(p));
  b.output("y");
  return b.finish();
}

// As with convolution, the callback runs after the defaults, here a 2 x 2 window with stride 1 on
// a 4 x 4 input, so a case names just the fields it is about.
std::vector<uint8_t> pooling(const std::function<void(PoolParamsObject&)>& set) {
  NetBuilder b;
  b.input("x", {1, 2, 4, 4}, DataFormat_NC4HW4);
  PoolParamsObject p;
  p.kernelX = p.kernelY = 2;
  p.strideX = p.strideY = 1;
  set(p);
  b.op(OpType_Pooling, "pool", {"x"}, {"y"}, std::move(p));
  b.output("y");
  return b.finish();
}

// Both inputs have the shape {1, 4}, which leaves the type and the coefficients as the only things
// a case can get wrong.
std::vector<uint8_t> eltwise(int type, const std::vector<float>& coefficients) {
  NetBuilder b;
  b.input("x", {1, 4}, DataFormat_NCHW);
  b.input("y", {1, 4}, DataFormat_NCHW);
  EltwiseParamsObject p;
  p.type = int8_t(type);
  p.coefficients = coefficients;
  b.op(OpType_Eltwise, "elt", {"x", "y"}, {"z"}, std::move(p));
  b.output("z");
  return b.finish();
}

// One row of the table. The name is also the test's suffix, the key of caseNamed and part of the
// written file's name, so it must be unique and made of letters, digits and underscores, as
// GoogleTest requires of parameter names.
struct Case {
  const char* name;
  // The model with the hostile field (true) or the mended one (false).
  std::function<std::vector<uint8_t>(bool)> model;
  // The text must also be absent from the mended model's log, so it has to be specific enough to
  // come from the refusal alone.
  const char* message;  // logged for the hostile model
};

// Messages quote the hostile value, so a row's value and text have to be changed together. The
// inner lambdas capture h by value, and the flag picks between two values that otherwise share one
// model.
const Case kCases[] = {
    {"conv_negative_output_count",
     [](bool h) { return convolution(OpType_Convolution, [h](ConvCommonObject& c) { c.outputCount = h ? -3 : 2; }); },
     "Convolution conv: outputCount -3"},
    {"conv_group_zero",
     [](bool h) { return convolution(OpType_Convolution, [h](ConvCommonObject& c) { c.group = h ? 0 : 1; }); },
     "Convolution conv: group 0"},
    {"conv_valid_window_larger_than_input",
     [](bool h) {
       // Without padding, a window of 5 cannot be placed on an extent of 4, while 3 fits.
       return convolution(OpType_Convolution, [h](ConvCommonObject& c) {
         c.padMode = 1;
         c.kernelX = c.kernelY = h ? 5 : 3;
       });
     },
     "Convolution conv: window 5 x 5"},
    {"deconv_negative_pad",
     [](bool h) {
       return convolution(OpType_Deconvolution, [h](ConvCommonObject& c) {
         c.kernelX = c.kernelY = 3;
         c.padX = c.padY = h ? -1 : 1;
       });
     },
     "Deconvolution conv: pad -1 x -1"},
    {"deconv_group_zero",
     [](bool h) { return convolution(OpType_Deconvolution, [h](ConvCommonObject& c) { c.group = h ? 0 : 1; }); },
     "Deconvolution conv: group 0"},
    {"pool_kernel_zero", [](bool h) { return pooling([h](PoolParamsObject& p) { p.kernelX = p.kernelY = h ? 0 : 2; }); },
     "Pooling pool: kernel 0 x 0"},
    {"pool_valid_window_larger_than_input",
     [](bool h) {
       return pooling([h](PoolParamsObject& p) {
         p.padType = 1;
         p.kernelX = p.kernelY = h ? 5 : 3;
       });
     },
     "Pooling pool: valid window 5 x 5 is larger than the 4 x 4 input"},
    {"pool_negative_pad", [](bool h) { return pooling([h](PoolParamsObject& p) { p.padX = p.padY = h ? -1 : 1; }); },
     "Pooling pool: pad -1 x -1"},
    {"reduction_axis_outside_rank",
     [](bool h) {
       // The input has 4 dimensions, so valid axes end at 3; axis 5 lies beyond them and the
       // mended axis 1 is the channel.
       NetBuilder b;
       b.input("x", {1, 2, 3, 4}, DataFormat_NCHW);
       ReductionParamsObject p;
       p.dims = {h ? 5 : 1};
       b.op(OpType_Reduction, "sum", {"x"}, {"y"}, std::move(p));
       b.output("y");
       return b.finish();
     },
     "Reduction sum: axis 5 is outside the 4 dimensions"},
    {"reshape_two_unknown_extents",
     [](bool h) {
       // One -1 can be solved from the element count: 8 values with {-1, 4} give 2 x 4. Two of
       // them leave 1 x 8, 2 x 4 and others equally possible.
       NetBuilder b;
       b.input("x", {1, 2, 2, 2}, DataFormat_NCHW);
       ReshapeParamsObject p;
       p.dims = {-1, h ? -1 : 4};
       b.op(OpType_Reshape, "reshape", {"x"}, {"y"}, std::move(p));
       b.output("y");
       return b.finish();
     },
     "Reshape reshape: dims entries 0 and 1 are both -1"},
    {"topk_k_above_axis",
     [](bool h) {
       // k is a constant inside the model, so it needs no input from the caller. Axis 1 has 3
       // values: 2 can be taken, 5 cannot.
       NetBuilder b;
       b.input("x", {2, 3}, DataFormat_NCHW);
       int32Constant(b, "k", {h ? 5 : 2});
       b.op(OpType_TopKV2, "topk", {"x", "k"}, {"values", "indices"});
       b.output("values");
       b.output("indices");
       return b.finish();
     },
     "TopKV2 topk: k 5 is above the 3 values of axis 1"},
    {"split_points_not_matching_outputs",
     [](bool h) {
       // Points are cuts along the axis, so n points make n + 1 pieces. One cut at 1 divides 4
       // channels into 1 and 3 for outputs a and b; cuts at 1 and 2 would make three pieces.
       NetBuilder b;
       b.input("x", {1, 4, 2, 2}, DataFormat_NCHW);
       SliceParamsObject p;
       p.axis = 1;
       p.slicePoints = h ? std::vector<int32_t>{1, 2} : std::vector<int32_t>{1};
       b.op(OpType_Slice, "split", {"x"}, {"a", "b"}, std::move(p));
       b.output("a");
       b.output("b");
       return b.finish();
     },
     "Slice split: 2 slicePoints for 2 outputs"},
    {"depth_to_space_channels_not_dividing",
     [](bool h) {
       // Here the input shape varies and the op's parameter stays. A block of 2 takes 2 * 2 = 4
       // channels per output channel: 8 gives 2, while 6 leaves a remainder.
       NetBuilder b;
       b.input("x", {1, h ? 6 : 8, 2, 2}, DataFormat_NCHW);
       DepthSpaceParamsObject p;
       p.blockSize = 2;
       b.op(OpType_DepthToSpace, "d2s", {"x"}, {"y"}, std::move(p));
       b.output("y");
       return b.finish();
     },
     "DepthToSpace d2s: 6 channels do not divide by blockSize squared (4)"},
    {"strided_slice_lengths_differ",
     [](bool h) {
       // The input has two dimensions and the mended lists have an entry for each, selecting the 2
       // x 2 corner. The hostile begin has one entry against two in end and strides.
       NetBuilder b;
       b.input("x", {4, 4}, DataFormat_NCHW);
       int32Constant(b, "begin", h ? std::vector<int32_t>{0} : std::vector<int32_t>{0, 0});
       int32Constant(b, "end", {2, 2});
       int32Constant(b, "strides", {1, 1});
       b.op(OpType_StridedSlice, "slice", {"x", "begin", "end", "strides"}, {"y"}, StridedSliceParamsObject{});
       b.output("y");
       return b.finish();
     },
     "StridedSlice slice: begin, end and strides hold 1, 2 and 2 entries"},
    {"output_name_not_in_tensor_table",
     [](bool h) {
       NetBuilder b;
       b.input("x", {1, 4}, DataFormat_NCHW);
       b.unary(0, "abs", "x", "y");
       b.output(h ? "nowhere" : "y");
       return b.finish();
     },
     "output name nowhere is not in the tensor table"},
    {"output_written_by_no_op",
     [](bool h) {
       // Both forms put loose in the tensor table, so the name lookup succeeds. Choosing it as
       // output then fails for a different reason than an unknown name does.
       NetBuilder b;
       b.input("x", {1, 4}, DataFormat_NCHW);
       b.unary(0, "abs", "x", "y");
       b.tensor("loose");
       b.output(h ? "loose" : "y");
       return b.finish();
     },
     "output loose is written by no op"},
    {"model_without_ops",
     [](bool h) {
       if (!h) {
         NetBuilder b;
         b.input("x", {1, 4}, DataFormat_NCHW);
         b.unary(0, "abs", "x", "y");
         b.output("y");
         return b.finish();
       }
       // An empty op list (the object form leaves an empty list out).
       flatbuffers::FlatBufferBuilder fbb;
       // The strings and the op vector are created before the ModelGraphBuilder, because
       // FlatBuffers does not allow nested objects to be built while a table is open. The same
       // vector serves as tensor table and output list, so y is a known name and the missing ops
       // remain the fault.
       const auto names = fbb.CreateVectorOfStrings({"y"});
       const auto ops = fbb.CreateVector(std::vector<flatbuffers::Offset<ModelOp>>{});
       ModelGraphBuilder g(fbb);
       g.add_oplist(ops);
       g.add_tensorName(names);
       g.add_outputNames(names);
       fbb.Finish(g.Finish());
       // Copies the bytes out, since the builder's buffer is freed on return.
       return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
     },
     "it has no ops"},
    // The next six used to resize with success and then fail every run with
    // code 2 (not supported) or 10, which said nothing of the cause.
    {"interp_resize_type_unset",
     [](bool h) {
       NetBuilder b;
       b.input("x", {1, 1, 4, 4}, DataFormat_NCHW);
       InterpParamsObject p;
       p.resizeType = h ? 0 : 2;
       p.outputWidth = p.outputHeight = 8;
       b.op(OpType_Interp, "interp", {"x"}, {"y"}, std::move(p));
       b.output("y");
       return b.finish();
     },
     "Interp interp: resizeType 0 is not 1 (nearest), 2 (bilinear), 3 (cubic) or 4 (rounded nearest)"},
    {"eltwise_unknown_type", [](bool h) { return eltwise(h ? 5 : 1, {}); },
     "Eltwise elt: type 5 is not 0 (product), 1 (sum), 2 (maximum) or 3 (subtraction)"},
    {"eltwise_weighted_sum", [](bool h) { return eltwise(1, h ? std::vector<float>{2, 1} : std::vector<float>{1, 0}); },
     "Eltwise elt: coefficients 2, 1: the CPU computes no weighted fold"},
    {"detection_regular_nms",
     [](bool h) {
       // The shapes and other fields stay the same in both forms; regularNms alone decides between
       // refusal and a run.
       NetBuilder b;
       b.input("boxes", {1, 2, 4}, DataFormat_NCHW);
       b.input("scores", {1, 2, 4}, DataFormat_NCHW);
       b.input("anchors", {2, 4}, DataFormat_NCHW);
       DetectionPostProcessParamsObject p;
       p.maxDetections = 2;
       p.maxClassesPerDetection = 1;
       p.numClasses = 3;
       p.iouThreshold = 0.5f;
       p.regularNms = h;
       p.boxScales = {10, 10, 5, 5};
       b.op(OpType_DetectionPostProcess, "detect", {"boxes", "scores", "anchors"}, {"b", "c", "s", "n"},
            std::move(p));
       for (const char* out : {"b", "c", "s", "n"}) b.output(out);
       return b.finish();
     },
     "DetectionPostProcess detect: regularNms is set"},
    {"prelu_integer_input",
     [](bool h) {
       // The 8 slopes match the 8 channels in both forms, which leaves the element type as the one
       // difference.
       NetBuilder b;
       b.input("x", {1, 8, 2, 2}, DataFormat_NCHW, h ? kInt32Type : 1);
       PReluParamsObject p;
       p.slopeCount = 8;
       p.slope.assign(8, 0.5f);
       b.op(OpType_PReLU, "prelu", {"x"}, {"y"}, std::move(p));
       b.output("y");
       return b.finish();
     },
     "PReLU prelu: input 0 holds 32-bit elements of type code 0"},
    {"topk_int8_input",
     [](bool h) {
       // k is 2 of 3 in both forms, so the refusal cannot come from the k check of the earlier
       // TopKV2 row.
       NetBuilder b;
       b.input("x", {2, 3}, DataFormat_NCHW, h ? kInt8Type : 1);
       int32Constant(b, "k", {2});
       b.op(OpType_TopKV2, "topk", {"x", "k"}, {"values", "indices"});
       b.output("values");
       b.output("indices");
       return b.finish();
     },
     "TopKV2 topk: input 0 holds 8-bit elements of type code 0"},
};

// An unknown name marks the test as failed but does not stop it, as ADD_FAILURE is not fatal. The
// first row is returned because the function has to give a valid reference.
const Case& caseNamed(const std::string& name) {
  for (const Case& c : kCases)
    if (name == c.name) return c;
  ADD_FAILURE() << "no case " << name;
  return kCases[0];
}

class NonsenseParameters : public ::testing::TestWithParam<Case> {};

// Running the mended model first shows that the rest of the model is sound, so the hostile refusal
// can be tied to the changed value.
TEST_P(NonsenseParameters, RefusedWithTheFieldNamedWhileTheMendedModelRuns) {
  const Case& c = GetParam();
  orvia::platform::log_clear();
  EXPECT_TRUE(runs(c.model(false))) << "the mended model";
  EXPECT_FALSE(orvia::platform::log_contains(kEngineLogTag, c.message));
  // Drops what the mended model logged. From here the hostile model is loaded twice, by runs and
  // by refusedBeforeRunning, and the expected text may come from either load.
  orvia::platform::log_clear();
  const std::vector<uint8_t> hostile = c.model(true);
  EXPECT_FALSE(runs(hostile)) << "the hostile model";
  EXPECT_TRUE(refusedBeforeRunning(hostile)) << "the hostile model is refused at resize, not at its run";
  EXPECT_TRUE(orvia::platform::log_contains(kEngineLogTag, c.message)) << "expected: " << c.message;
  // Writes a file only when the variable is set. The directory must exist already, as ofstream
  // creates none, and binary mode keeps newline bytes unaltered.
  if (const char* dir = std::getenv("HNQ_WRITE_NONSENSE_DIR")) {
    std::ofstream f(std::string(dir) + "/nonsense_" + c.name + ".bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(hostile.data()), std::streamsize(hostile.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Models, NonsenseParameters, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Beside the rule's own reason, the shape error names the op's type and the
// extents of the inputs it was given.
TEST(NonsenseParametersValues, ShapeErrorGivesTheInputs) {
  orvia::platform::log_clear();
  EXPECT_FALSE(runs(caseNamed("topk_k_above_axis").model(true)));
  EXPECT_TRUE(orvia::platform::log_contains(kEngineLogTag, "Compute Shape Error for topk"));
  // The [1] of input 1 is the shape int32Constant gives to the single value k, not the value 5
  // itself.
  EXPECT_TRUE(orvia::platform::log_contains(kEngineLogTag, "  TopKV2 topk: input 0 [2,3] input 1 [1]"));
}

// A split with matching points keeps every value: the second output is the
// rest of the axis, not a slice cut short.
TEST(NonsenseParametersValues, MendedSplitKeepsTheWholeAxis) {
  const std::vector<uint8_t> bytes = caseNamed("split_points_not_matching_outputs").model(false);
  std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
  ASSERT_NE(net, nullptr);
  Session* s = net->createSession(SessionConfig{});
  ASSERT_NE(s, nullptr);
  std::vector<float> x(16);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(i);
  Tensor* in = net->sessionInput(s, "x");
  std::unique_ptr<Tensor> host(Tensor::createHost(in->shape(), kFloat32, x.data(), DIMENSION_NCHW));
  ASSERT_TRUE(in->copyFromHost(host.get()));
  ASSERT_EQ(net->runSession(s), NO_ERROR);
  Tensor* b = net->sessionOutput(s, "b");
  ASSERT_NE(b, nullptr);
  // The cut at channel 1 leaves 4 - 1 = 3 channels for b, which is 3 * 2 * 2 = 12 values.
  ASSERT_EQ(b->shape(), (std::vector<int>{1, 3, 2, 2}));
  std::vector<float> got(12);
  std::unique_ptr<Tensor> out(Tensor::createHost(b->shape(), kFloat32, got.data(), DIMENSION_NCHW));
  ASSERT_TRUE(b->copyToHost(out.get()));
  // Output a takes channel 0, the values 0 to 3. So b starts at 4 and ends at 15, the last input
  // value.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], float(i + 4));
  net->dropSession(s);
}

}  // namespace
}  // namespace nonsense_parameters
}  // namespace hnq
