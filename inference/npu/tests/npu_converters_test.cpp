// Every converter through a whole NPU session: a small model is converted,
// built and run on the toolkit substitute (binary16 arithmetic) and compared
// with the same model on the engine's CPU back end.
//
// Tolerance: the NPU rounds inputs, weights and every operator's result to
// binary16 (relative step 2^-11); with inputs below 1.5 in magnitude, weights
// below 0.4 and at most 36 products per sum, |npu - cpu| <= 1.5e-2 (1 + |cpu|).
#include <algorithm>
#include <cmath>
#include <functional>

#include "npu_test_util.h"

namespace hnq {
namespace {

using npu_test::KirinDevice;
using npu_test::wave;
using test::NetBuilder;

struct ConverterCase {
  const char* name;
  std::vector<int32_t> inputShape;  // one graph input "x"
  DataFormat format;
  std::function<void(NetBuilder&)> body;  // reads "x", writes "y"
  // The same computation for the CPU session where the CPU back end spells
  // the op differently (Sigmoid and TanH are unary operations there).
  std::function<void(NetBuilder&)> cpuBody = nullptr;
  // Ops the CPU back end of this build cannot run are data movement: their
  // result is worked out here from the input instead.
  std::function<std::vector<double>(const std::vector<float>&)> reference = nullptr;
  // Input values other than the default wave.
  std::function<std::vector<float>(size_t)> input = nullptr;
  // |npu - cpu| <= absTol + relTol |cpu|.
  double absTol = 1.5e-2, relTol = 1.5e-2;
};

ConvParamsObject convParams(int ic, int oc, int k, int stride, int pad, int group, int padMode, bool relu, bool relu6,
                            bool withBias, bool depthwise) {
  ConvParamsObject p;
  p.common = npu_test::convCommon(ic, oc, k, stride, pad, group, padMode, relu, relu6);
  p.weight = wave(size_t(oc) * size_t(depthwise ? 1 : ic / group) * size_t(k * k), 0.3, 0.4);
  if (withBias) p.bias = wave(size_t(oc), 0.5, 1.3);
  return p;
}

void activation(NetBuilder& b, OpType type, float slope = 0.0f) {
  if (type == OpType_PReLU) {
    PReluParamsObject p;
    p.slope = {0.1f, -0.2f, 0.3f, 0.05f};
    p.slopeCount = 4;
    b.op(type, "act", {"x"}, {"y"}, std::move(p));
  } else if (type == OpType_ReLU) {
    ReluParamsObject p;
    p.slope = slope;
    b.op(type, "act", {"x"}, {"y"}, std::move(p));
  } else {
    b.op(type, "act", {"x"}, {"y"});
  }
}

// Two computed operands a = relu(x), c = relu6(x) for the two-input ops.
void twoBranches(NetBuilder& b) {
  b.op(OpType_ReLU, "left", {"x"}, {"a"}, ReluParamsObject());
  b.op(OpType_ReLU6, "right", {"x"}, {"c"});
}

void pooling(NetBuilder& b, int k, int s, int pad, int type, int padType, bool global) {
  PoolParamsObject p;
  p.kernelX = p.kernelY = k;
  p.strideX = p.strideY = s;
  p.padX = p.padY = pad;
  p.type = int8_t(type);
  p.padType = int8_t(padType);
  p.isGlobal = global;
  p.ceilModel = false;
  b.op(OpType_Pooling, "pool", {"x"}, {"y"}, std::move(p));
}

void eltwise(NetBuilder& b, int type) {
  twoBranches(b);
  EltwiseParamsObject p;
  p.type = int8_t(type);
  b.op(OpType_Eltwise, "elt", {"a", "c"}, {"y"}, std::move(p));
}

const std::vector<int32_t> k4x5x6 = {1, 4, 5, 6};

void intConstant(NetBuilder& b, const std::string& name, const std::vector<int32_t>& values,
                 DataFormat format = DataFormat_NCHW) {
  TensorDataObject t;
  t.dims = {int32_t(values.size())};
  t.dataType = 3;
  t.format = format;
  t.int32s = values;
  b.op(OpType_Const, name, {}, {name}, std::move(t));
}

void slice(NetBuilder& b, int axis, const std::vector<int32_t>& points, const std::vector<std::string>& outputs) {
  SliceParamsObject p;
  p.axis = axis;
  p.slicePoints = points;
  b.op(OpType_Slice, "slice", {"x"}, outputs, std::move(p));
}

// x {1, H, W, C} to the 3-D channels-last "x3", and "y3" back to 4-D "y":
// the session's edges stay four-dimensional around a 3-D body.
void squeezeInput(NetBuilder& b) {
  SqueezeParamsObject p;
  p.squeezeDims = {0};
  b.op(OpType_Squeeze, "sq", {"x"}, {"x3"}, std::move(p));
}
void expandOutput(NetBuilder& b, const std::string& from) {
  intConstant(b, "axis0", {0});
  b.op(OpType_ExpandDims, "ex", {from, "axis0"}, {"y"});
}
// x {H, W} channel-first to the channels-last "x2", and "y2" back to "y".
// {H, W} is {H, W, 1, 1} on the NPU channel-first and {1, W, H, 1}
// channels-last: both conversions are a permutation, which the strided
// slice between them (not symmetric in H and W) shows.
void toChannelsLast2D(NetBuilder& b) {
  TensorConvertParamsObject p;
  p.source = DataFormat_NCHW;
  p.dest = DataFormat_NHWC;
  b.op(OpType_ConvertTensor, "to_nhwc", {"x"}, {"x2"}, std::move(p));
}
void toPlanar2D(NetBuilder& b) {
  TensorConvertParamsObject p;
  p.source = DataFormat_NHWC;
  p.dest = DataFormat_NCHW;
  b.op(OpType_ConvertTensor, "to_nchw", {"y2"}, {"y"}, std::move(p));
}

// The lists are in the layout of the model (a channels-last model's
// constants are channels-last).
void stridedSlice(NetBuilder& b, const std::vector<int32_t>& begin, const std::vector<int32_t>& end,
                  const std::vector<int32_t>& strides, int beginMask, int endMask, int shrinkMask = 0,
                  DataFormat format = DataFormat_NCHW, const std::string& in = "x", const std::string& out = "y",
                  int ellipsisMask = 0) {
  intConstant(b, "begin", begin, format);
  intConstant(b, "end", end, format);
  intConstant(b, "strides", strides, format);
  StridedSliceParamsObject p;
  p.beginMask = beginMask;
  p.endMask = endMask;
  p.shrinkAxisMask = shrinkMask;
  p.ellipsisMask = ellipsisMask;
  b.op(OpType_StridedSlice, "ss", {in, "begin", "end", "strides"}, {out}, std::move(p));
}

void sliceTf(NetBuilder& b, const std::vector<int32_t>& begin, const std::vector<int32_t>& size) {
  intConstant(b, "begin", begin);
  intConstant(b, "size", size);
  b.op(OpType_SliceTf, "stf", {"x", "begin", "size"}, {"y"});
}

// Split (op type 88) of x into the single part "a", read by a ReLU: the one
// part is x itself, so the CPU spelling is the ReLU alone.
void splitWhole(NetBuilder& b, int axis) {
  SliceParamsObject p;
  p.axis = axis;
  b.op(OpType_Split, "split", {"x"}, {"a"}, std::move(p));
  b.op(OpType_ReLU, "r", {"a"}, {"y"}, ReluParamsObject());
}

void pack(NetBuilder& b, int axis) {
  twoBranches(b);
  PackParamsObject p;
  p.axis = axis;
  b.op(OpType_Pack, "pack", {"a", "c"}, {"y"}, std::move(p));
}

void cast(NetBuilder& b, const std::string& in, const std::string& out, int from, int code) {
  CastParamsObject p;
  p.x4 = from;
  p.dstType = code;
  b.op(OpType_Cast, "cast_" + out, {in}, {out}, std::move(p));
}

void matMul(NetBuilder& b, const std::string& right, bool ta, bool tb) {
  MatMulParamsObject p;
  p.transposeA = ta;
  p.transposeB = tb;
  b.op(OpType_MatMul, "mm", {"x", right}, {"y"}, std::move(p));
}

void reduction(NetBuilder& b, int code, const std::vector<int32_t>& dims, bool keep, bool axesAsInput = false) {
  ReductionParamsObject p;
  p.operation = int8_t(code);
  p.keepDims = keep;
  if (axesAsInput) {
    intConstant(b, "axes", dims);
    b.op(OpType_Reduction, "red", {"x", "axes"}, {"y"}, std::move(p));
  } else {
    p.dims = dims;
    b.op(OpType_Reduction, "red", {"x"}, {"y"}, std::move(p));
  }
}

void interp(NetBuilder& b, int type, int h, int w, bool align) {
  InterpParamsObject p;
  p.resizeType = type;
  p.outputHeight = h;
  p.outputWidth = w;
  p.alignCorners = align;
  b.op(OpType_Interp, "interp", {"x"}, {"y"}, std::move(p));
}

void argMax(NetBuilder& b, int axis) {
  ArgMaxParamsObject p;
  p.axis = axis;
  b.op(OpType_ArgMax, "am", {"x"}, {"i"}, std::move(p));
  cast(b, "i", "y", 3, 1);
}

void gather(NetBuilder& b, const std::vector<int32_t>& indices, int axis) {
  b.op(OpType_ReLU, "r", {"x"}, {"a"}, ReluParamsObject());
  intConstant(b, "idx", indices);
  intConstant(b, "axis", {axis});
  b.op(OpType_GatherV2, "g", {"a", "idx", "axis"}, {"y"});
}

void convertTensor(NetBuilder& b, DataFormat from, DataFormat to) {
  b.op(OpType_ReLU, "r", {"x"}, {"a"}, ReluParamsObject());
  TensorConvertParamsObject p;
  p.source = from;
  p.dest = to;
  b.op(OpType_ConvertTensor, "ct", {"a"}, {"y"}, std::move(p));
}

const ConverterCase kConverterCases[] = {
    {"ReLU", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { activation(b, OpType_ReLU); }},
    {"LeakyReLU", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { activation(b, OpType_ReLU, 0.1f); }},
    {"ReLU6", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { activation(b, OpType_ReLU6); }},
    {"Sigmoid", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { activation(b, OpType_Sigmoid); },
     [](NetBuilder& b) { b.unary(29, "act", "x", "y"); }},
    {"TanH", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { activation(b, OpType_TanH); },
     [](NetBuilder& b) { b.unary(30, "act", "x", "y"); }},
    {"PReLU", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { activation(b, OpType_PReLU); }},
    {"PReLUPlanar", k4x5x6, DataFormat_NCHW, [](NetBuilder& b) { activation(b, OpType_PReLU); }},
    {"AddComputed", k4x5x6, DataFormat_NC4HW4,
     [](NetBuilder& b) {
       twoBranches(b);
       b.binary(0, "add", "a", "c", "y");
     }},
    {"MulConstantScalar", k4x5x6, DataFormat_NC4HW4,
     [](NetBuilder& b) {
       b.constant("k", {1}, {-1.5f});
       b.binary(2, "mul", "x", "k", "y");
     }},
    {"SubConstantFirst", k4x5x6, DataFormat_NC4HW4,
     [](NetBuilder& b) {
       b.op(OpType_ReLU, "left", {"x"}, {"a"}, ReluParamsObject());
       b.constant("k", {1, 4, 1, 1}, {0.5f, -0.25f, 1.0f, 2.0f});
       b.binary(1, "sub", "k", "a", "y");
     }},
    {"MaximumAndDivide", k4x5x6, DataFormat_NC4HW4,
     [](NetBuilder& b) {
       twoBranches(b);
       b.binary(9, "max", "a", "c", "m");
       b.constant("k", {1, 4, 1, 1}, {2.0f, 4.0f, 0.5f, 1.0f});
       b.binary(7, "div", "m", "k", "y");
     }},
    {"Conv3x3GroupedRelu", {1, 4, 7, 6}, DataFormat_NC4HW4,
     [](NetBuilder& b) { b.op(OpType_Convolution, "conv", {"x"}, {"y"}, convParams(4, 6, 3, 1, 1, 2, 0, true, false, true, false)); }},
    // The NPU road reads a missing bias as zero; the CPU back end refuses
    // float weights without a bias vector, so its session gets the zero bias
    // written out.
    {"Conv3x3Stride2SameNoBiasPlanar", {1, 4, 9, 8}, DataFormat_NCHW,
     [](NetBuilder& b) { b.op(OpType_Convolution, "conv", {"x"}, {"y"}, convParams(4, 5, 3, 2, 0, 1, 2, false, false, false, false)); },
     [](NetBuilder& b) {
       ConvParamsObject p = convParams(4, 5, 3, 2, 0, 1, 2, false, false, false, false);
       p.bias.assign(5, 0.0f);
       b.op(OpType_Convolution, "conv", {"x"}, {"y"}, std::move(p));
     }},
    {"Conv1x1Relu6Packed", {1, 4, 5, 6}, DataFormat_NC4HW4,
     [](NetBuilder& b) { b.op(OpType_Convolution, "conv", {"x"}, {"y"}, convParams(4, 8, 1, 1, 0, 1, 0, false, true, true, false)); }},
    {"Depthwise3x3Relu6", {1, 4, 7, 6}, DataFormat_NC4HW4,
     [](NetBuilder& b) {
       b.op(OpType_ConvolutionDepthwise, "dw", {"x"}, {"y"}, convParams(4, 4, 3, 1, 1, 4, 0, false, true, true, true));
     }},
    {"Deconv3x3Stride2", {1, 4, 5, 6}, DataFormat_NC4HW4,
     [](NetBuilder& b) {
       ConvParamsObject p = convParams(4, 3, 3, 2, 1, 1, 0, false, false, true, false);
       p.weight = wave(size_t(4 * 3 * 9), 0.3, 0.4);  // {inC, outC, kh, kw}
       b.op(OpType_Deconvolution, "deconv", {"x"}, {"y"}, std::move(p));
     }},
    {"Deconv4x4Stride2Relu", {1, 4, 5, 6}, DataFormat_NC4HW4,
     [](NetBuilder& b) {
       ConvParamsObject p = convParams(4, 2, 4, 2, 1, 1, 0, true, false, true, false);
       p.weight = wave(size_t(4 * 2 * 16), 0.3, 0.9);
       b.op(OpType_Deconvolution, "deconv", {"x"}, {"y"}, std::move(p));
     }},
    {"MaxPool2x2", {1, 4, 8, 6}, DataFormat_NC4HW4, [](NetBuilder& b) { pooling(b, 2, 2, 0, 0, 0, false); }},
    {"MaxPool2x2Planar", {1, 4, 8, 6}, DataFormat_NCHW, [](NetBuilder& b) { pooling(b, 2, 2, 0, 0, 0, false); }},
    {"Depthwise3x3Planar", {1, 4, 7, 6}, DataFormat_NCHW,
     [](NetBuilder& b) {
       b.op(OpType_ConvolutionDepthwise, "dw", {"x"}, {"y"}, convParams(4, 4, 3, 1, 1, 4, 0, false, true, true, true));
     }},
    {"AvgPool3x3Stride2", {1, 4, 9, 7}, DataFormat_NC4HW4, [](NetBuilder& b) { pooling(b, 3, 2, 0, 1, 0, false); }},
    {"GlobalAvgPool", {1, 4, 9, 7}, DataFormat_NC4HW4, [](NetBuilder& b) { pooling(b, 0, 1, 0, 1, 0, true); }},
    {"EltwiseProduct", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { eltwise(b, 0); }},
    {"EltwiseSum", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { eltwise(b, 1); }},
    {"EltwiseMax", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { eltwise(b, 2); }},
    {"EltwiseSub", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { eltwise(b, 3); }},
    {"DepthToSpace", {1, 8, 3, 4}, DataFormat_NC4HW4,
     [](NetBuilder& b) {
       DepthSpaceParamsObject p;
       p.blockSize = 2;
       b.op(OpType_DepthToSpace, "d2s", {"x"}, {"y"}, std::move(p));
     },
     nullptr,
     [](const std::vector<float>& x) {
       // Depth-column-row: output channel c at (h b + i, w b + j) is input
       // channel (i b + j) C' + c at (h, w); C' = 2, block 2, 3 x 4 input.
       const int bs = 2, oc = 2, ih = 3, iw = 4;
       std::vector<double> y(x.size());
       for (int c = 0; c < oc; ++c)
         for (int oy = 0; oy < ih * bs; ++oy)
           for (int ox = 0; ox < iw * bs; ++ox) {
             const int src = ((oy % bs) * bs + ox % bs) * oc + c;
             y[size_t((c * ih * bs + oy) * iw * bs + ox)] = x[size_t((src * ih + oy / bs) * iw + ox / bs)];
           }
       return y;
     }},
    {"Scale", k4x5x6, DataFormat_NC4HW4,
     [](NetBuilder& b) {
       ScaleParamsObject p;
       p.scaleData = {0.5f, -1.0f, 2.0f, 0.25f};
       p.biasData = {0.1f, 0.0f, -0.3f, 1.0f};
       b.op(OpType_Scale, "scale", {"x"}, {"y"}, std::move(p));
     }},
    {"ScalePlanar", k4x5x6, DataFormat_NCHW,
     [](NetBuilder& b) {
       ScaleParamsObject p;
       p.scaleData = {0.5f, -1.0f, 2.0f, 0.25f};
       p.biasData = {0.1f, 0.0f, -0.3f, 1.0f};
       b.op(OpType_Scale, "scale", {"x"}, {"y"}, std::move(p));
     }},
    {"UnaryAbs", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { b.unary(0, "u", "x", "y"); }},
    {"UnaryNeg", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { b.unary(1, "u", "x", "y"); }},
    {"UnarySqrtOfRelu", k4x5x6, DataFormat_NC4HW4,
     [](NetBuilder& b) {
       b.op(OpType_ReLU, "left", {"x"}, {"a"}, ReluParamsObject());
       b.unary(5, "u", "a", "y");
     }},
    {"UnaryExp", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { b.unary(7, "u", "x", "y"); }},
    {"SoftmaxChannels", k4x5x6, DataFormat_NC4HW4,
     [](NetBuilder& b) {
       AxisParamsObject p;
       p.axis = 1;
       b.op(OpType_Softmax, "sm", {"x"}, {"y"}, std::move(p));
     }},
    {"ReshapeTo3D", k4x5x6, DataFormat_NCHW,
     [](NetBuilder& b) {
       ReshapeParamsObject p;
       p.dims = {1, 2, 60};
       b.op(OpType_Reshape, "rs", {"x"}, {"y"}, std::move(p));
     },
     nullptr, [](const std::vector<float>& x) { return std::vector<double>(x.begin(), x.end()); }},
    {"TransposeToChannelsLast", k4x5x6, DataFormat_NCHW,
     [](NetBuilder& b) {
       TensorDataObject perm;
       perm.dims = {4};
       perm.dataType = 3;
       perm.int32s = {0, 2, 3, 1};
       b.op(OpType_Const, "perm", {}, {"perm"}, std::move(perm));
       b.op(OpType_Transpose, "tr", {"x", "perm"}, {"y"});
     },
     nullptr,
     [](const std::vector<float>& x) {
       // {1, 4, 5, 6} to {1, 5, 6, 4}: read back channel-first as stored.
       std::vector<double> y(x.size());
       for (int c = 0; c < 4; ++c)
         for (int p = 0; p < 30; ++p) y[size_t(p * 4 + c)] = x[size_t(c * 30 + p)];
       return y;
     }},
    {"ExpandDims3DTo4D", {1, 4, 30}, DataFormat_NCHW,
     [](NetBuilder& b) {
       TensorDataObject axis;
       axis.dims = {1};
       axis.dataType = 3;
       axis.int32s = {1};
       b.op(OpType_Const, "axis", {}, {"axis"}, std::move(axis));
       b.op(OpType_ReLU, "r", {"x"}, {"a"}, ReluParamsObject());
       b.op(OpType_ExpandDims, "ed", {"a", "axis"}, {"y"});
     }},
    {"PaddingZeros", k4x5x6, DataFormat_NCHW,
     [](NetBuilder& b) {
       TensorDataObject pads;
       pads.dims = {4, 2};
       pads.dataType = 3;
       pads.int32s = {0, 0, 1, 0, 2, 1, 0, 3};
       b.op(OpType_Const, "pads", {}, {"pads"}, std::move(pads));
       b.op(OpType_ReLU, "r", {"x"}, {"a"}, ReluParamsObject());
       b.op(OpType_Padding, "pad", {"a", "pads"}, {"y"});
     }},
    // Three rows pad a channels-last {H, W, C} tensor: C, H, W on the NPU.
    {"PaddingRank3ChannelsLast", {1, 5, 6, 4}, DataFormat_NHWC,
     [](NetBuilder& b) {
       squeezeInput(b);
       TensorDataObject pads;
       pads.dims = {3, 2};
       pads.dataType = 3;
       pads.int32s = {1, 0, 0, 2, 1, 1};
       b.op(OpType_Const, "pads", {}, {"pads"}, std::move(pads));
       b.op(OpType_ReLU, "r", {"x3"}, {"a"}, ReluParamsObject());
       b.op(OpType_Padding, "pad", {"a", "pads"}, {"y3"});
       expandOutput(b, "y3");
     }},
    // {H, W, C} into {1, H, W, C}: the same NPU tensor.
    {"ExpandDimsChannelsLast", {1, 5, 6, 4}, DataFormat_NHWC,
     [](NetBuilder& b) {
       squeezeInput(b);
       b.op(OpType_ReLU, "r", {"x3"}, {"a"}, ReluParamsObject());
       expandOutput(b, "a");
     }},
    // Rows of a constant table picked by computed indices (the input cast to
    // int32): x holds 2, 0, 1.
    {"GatherFromConstantTable", {3}, DataFormat_NCHW,
     [](NetBuilder& b) {
       cast(b, "x", "i", 1, 3);
       b.constant("table", {3, 2, 2, 3}, wave(36, 1.0, 0.3));
       b.op(OpType_GatherV2, "g", {"table", "i"}, {"y"});
     },
     nullptr, nullptr, [](size_t) { return std::vector<float>{2, 0, 1}; }},
    // Equal parts along the channels of a packed tensor, combined again.
    {"SliceChannels", k4x5x6, DataFormat_NC4HW4,
     [](NetBuilder& b) {
       slice(b, 1, {2}, {"a", "c"});
       b.binary(1, "sub", "a", "c", "y");
     }},
    {"SliceLastAxisIntoThree", k4x5x6, DataFormat_NCHW,
     [](NetBuilder& b) {
       slice(b, -1, {2, 4}, {"a", "c", "d"});
       b.binary(0, "add", "a", "c", "m");
       b.binary(2, "mul", "m", "d", "y");
     }},
    {"SliceSecondPartIsTheModelOutput", k4x5x6, DataFormat_NCHW, [](NetBuilder& b) { slice(b, 1, {2}, {"a", "y"}); }},
    {"SliceChannelsLast", {1, 5, 6, 4}, DataFormat_NHWC,
     [](NetBuilder& b) {
       slice(b, 3, {2}, {"a", "c"});
       b.binary(0, "add", "a", "c", "y");
     }},
    {"StridedSliceSteps", k4x5x6, DataFormat_NCHW,
     [](NetBuilder& b) { stridedSlice(b, {0, 1, 0, 1}, {1, 4, 5, 6}, {1, 2, 2, 2}, 0, 0); }},
    {"StridedSliceBackwardsWithMasks", k4x5x6, DataFormat_NC4HW4,
     [](NetBuilder& b) { stridedSlice(b, {0, 3, -1, 0}, {1, 4, 0, 6}, {1, 1, -1, 3}, 0b0010, 0b0100); }},
    {"StridedSliceChannelsLast", {1, 5, 6, 4}, DataFormat_NHWC,
     [](NetBuilder& b) { stridedSlice(b, {0, 1, 0, 0}, {1, 5, 6, 3}, {1, 1, 2, 1}, 0, 0, 0, DataFormat_NHWC); }},
    // Two values name the dimensions of a channels-last {H, W} tensor: W
    // the NPU's channels, H its height. Masks move with them.
    {"StridedSliceRank2", {6, 8}, DataFormat_NCHW,
     [](NetBuilder& b) {
       toChannelsLast2D(b);
       stridedSlice(b, {1, -7}, {6, 8}, {2, 3}, 0, 0, 0, DataFormat_NCHW, "x2", "y2");
       toPlanar2D(b);
     }},
    {"StridedSliceRank2WithMasks", {6, 8}, DataFormat_NCHW,
     [](NetBuilder& b) {
       toChannelsLast2D(b);
       stridedSlice(b, {3, -7}, {0, 8}, {2, 3}, 0b10, 0b01, 0, DataFormat_NCHW, "x2", "y2");
       toPlanar2D(b);
     }},
    {"StridedSliceRank3ChannelsLast", {1, 5, 6, 4}, DataFormat_NHWC,
     [](NetBuilder& b) {
       squeezeInput(b);
       stridedSlice(b, {1, 0, 1}, {5, 6, 4}, {2, 3, 1}, 0b100, 0, 0, DataFormat_NCHW, "x3", "y3");
       expandOutput(b, "y3");
     }},
    // A shrunk dimension leaves the NPU tensor too: three dimensions there,
    // in the order of the engine's output.
    {"StridedSliceShrinkingAnAxis", k4x5x6, DataFormat_NCHW,
     [](NetBuilder& b) { stridedSlice(b, {0, 1, 0, 1}, {1, 2, 5, 6}, {1, 1, 2, 2}, 0, 0, 0b0010); }},
    // An ellipsis over the channels: a channel-first 4-D input's NPU
    // dimensions are the engine's, so the mask, passed as it is, means the
    // same there.
    {"StridedSliceEllipsis", k4x5x6, DataFormat_NCHW,
     [](NetBuilder& b) {
       stridedSlice(b, {0, 0, 1, 2}, {1, 0, 5, 6}, {1, 1, 2, 2}, 0, 0, 0, DataFormat_NCHW, "x", "y", 0b0010);
     }},
    {"SliceTfBox", k4x5x6, DataFormat_NCHW, [](NetBuilder& b) { sliceTf(b, {0, 1, 1, 2}, {1, 2, -1, 3}); }},
    {"SliceTfBoxPacked", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { sliceTf(b, {0, 2, 0, 1}, {1, 2, 5, -1}); }},
    {"SplitIntoOnePart", k4x5x6, DataFormat_NCHW, [](NetBuilder& b) { splitWhole(b, 1); },
     [](NetBuilder& b) { b.op(OpType_ReLU, "r", {"x"}, {"y"}, ReluParamsObject()); }},
    {"SplitChannelsLastLastAxis", {1, 5, 6, 4}, DataFormat_NHWC, [](NetBuilder& b) { splitWhole(b, -1); },
     [](NetBuilder& b) { b.op(OpType_ReLU, "r", {"x"}, {"y"}, ReluParamsObject()); }},
    {"PackRank3Axis1", {4, 5, 6}, DataFormat_NCHW, [](NetBuilder& b) { pack(b, 1); }},
    {"PackRank3LastAxis", {4, 5, 6}, DataFormat_NCHW, [](NetBuilder& b) { pack(b, -1); }},
    {"PackRank2First", {5, 6}, DataFormat_NCHW, [](NetBuilder& b) { pack(b, 0); }},
    // float -> int32 truncates; back to float for the model output. The
    // products lie 0.4 from an integer, far beyond binary16 rounding.
    {"CastToInt32AndBack", k4x5x6, DataFormat_NC4HW4,
     [](NetBuilder& b) {
       b.constant("k", {1}, {4.0f});
       b.binary(2, "mul", "x", "k", "m");
       cast(b, "m", "i", 1, 3);
       cast(b, "i", "y", 3, 1);
     },
     nullptr, nullptr,
     [](size_t n) {
       std::vector<float> v(n);
       for (size_t i = 0; i < n; ++i) v[i] = float(int(i % 41) - 20) * 0.25f + 0.1f;
       return v;
     }},
    {"MatMulConstantRight", {6, 8}, DataFormat_NCHW,
     [](NetBuilder& b) {
       b.constant("w", {8, 5}, wave(40, 0.4, 0.9));
       matMul(b, "w", false, false);
     }},
    {"MatMulTransposedLeft", {8, 6}, DataFormat_NCHW,
     [](NetBuilder& b) {
       b.constant("w", {8, 5}, wave(40, 0.4, 0.3));
       matMul(b, "w", true, false);
     }},
    {"MatMulComputedTransposedRight", {6, 8}, DataFormat_NCHW,
     [](NetBuilder& b) {
       twoBranches(b);
       MatMulParamsObject p;
       p.transposeB = true;
       b.op(OpType_MatMul, "mm", {"a", "c"}, {"y"}, std::move(p));
     }},
    {"ReduceSumSpatial", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { reduction(b, 0, {2, 3}, false); },
     nullptr, nullptr, nullptr, 1.5e-2, 4e-3},
    {"ReduceMeanChannelsKept", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { reduction(b, 3, {1}, true); }},
    {"ReduceMaxLastAxisFromInput", k4x5x6, DataFormat_NCHW,
     [](NetBuilder& b) { reduction(b, 4, {-1}, false, true); }},
    {"ReduceMeanTwoAxes", k4x5x6, DataFormat_NCHW, [](NetBuilder& b) { reduction(b, 3, {1, 3}, false); }},
    // Channels-last inputs reduce over their NPU axes: H and W are 2 and 3
    // there, the channels of a 3-D {H, W, C} tensor 1.
    {"ReduceSumChannelsLastSpatialKept", {1, 5, 6, 4}, DataFormat_NHWC, [](NetBuilder& b) { reduction(b, 0, {1, 2}, true); },
     nullptr, nullptr, nullptr, 1.5e-2, 4e-3},
    {"ReduceMaxRank3ChannelsLastChannels", {1, 5, 6, 4}, DataFormat_NHWC,
     [](NetBuilder& b) {
       squeezeInput(b);
       ReductionParamsObject p;
       p.operation = 4;
       p.dims = {2};
       p.keepDims = true;
       b.op(OpType_Reduction, "red", {"x3"}, {"y3"}, std::move(p));
       expandOutput(b, "y3");
     }},
    {"InterpBilinear", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { interp(b, 2, 9, 11, false); }},
    {"InterpBilinearAlignedCorners", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { interp(b, 2, 10, 12, true); }},
    {"InterpNearestDouble", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { interp(b, 1, 10, 12, false); }},
    {"InterpNearestOdd", k4x5x6, DataFormat_NCHW, [](NetBuilder& b) { interp(b, 1, 7, 9, false); }},
    // A cubic Interp (type 3) is resized bilinearly on the NPU: the CPU
    // session's bilinear Interp is the reference.
    {"InterpCubicAsBilinear", k4x5x6, DataFormat_NC4HW4, [](NetBuilder& b) { interp(b, 3, 9, 11, false); },
     [](NetBuilder& b) { interp(b, 2, 9, 11, false); }},
    // Over 10000 channels: the elementary chain shifted by the maximum, on
    // ordinary logits (a fixed shift would lose every term in binary16).
    // The values are about 1e-4: compared relatively (binary16 keeps 11
    // bits, a few roundings on the way).
    {"SoftmaxWideChannels", {1, 10240, 1, 1}, DataFormat_NCHW,
     [](NetBuilder& b) {
       AxisParamsObject p;
       p.axis = 1;
       b.op(OpType_Softmax, "sm", {"x"}, {"y"}, std::move(p));
     },
     nullptr, nullptr, [](size_t n) { return wave(n, 3.0, 0.4); }, 1e-7, 1e-2},
    {"ArgMaxChannels", k4x5x6, DataFormat_NCHW, [](NetBuilder& b) { argMax(b, 1); }},
    {"ArgMaxLastAxis", k4x5x6, DataFormat_NCHW, [](NetBuilder& b) { argMax(b, -1); }},
    {"GatherChannels", k4x5x6, DataFormat_NCHW, [](NetBuilder& b) { gather(b, {3, 0, 2}, 1); }},
    {"GatherLastAxisRepeated", k4x5x6, DataFormat_NCHW, [](NetBuilder& b) { gather(b, {5, 1, 1}, -1); }},
    // Values and indices of the three largest per row, summed into one output.
    {"TopKThree", k4x5x6, DataFormat_NCHW,
     [](NetBuilder& b) {
       intConstant(b, "k", {3});
       b.op(OpType_TopKV2, "topk", {"x", "k"}, {"v", "i"});
       cast(b, "i", "f", 3, 1);
       b.binary(0, "add", "v", "f", "y");
     }},
    {"ConvertPackedToPlanar", k4x5x6, DataFormat_NC4HW4,
     [](NetBuilder& b) { convertTensor(b, DataFormat_NC4HW4, DataFormat_NCHW); }},
    {"ConvertPlanarToChannelsLast", k4x5x6, DataFormat_NCHW,
     [](NetBuilder& b) { convertTensor(b, DataFormat_NCHW, DataFormat_NHWC); }},
};

class NpuConverters : public KirinDevice, public ::testing::WithParamInterface<ConverterCase> {};

TEST_P(NpuConverters, MatchCpuBackEnd) {
  const ConverterCase& c = GetParam();
  auto model = [&](const std::function<void(NetBuilder&)>& body) {
    NetBuilder b;
    b.input("x", c.inputShape, c.format);
    body(b);
    b.output("y");
    return b.finish();
  };
  const std::vector<uint8_t> bytes = model(c.body);
  size_t count = 1;
  for (int32_t d : c.inputShape) count *= size_t(d);
  const std::vector<float> x = c.input ? c.input(count) : wave(count, 1.5, 0.2);

  auto cpu = c.reference ? nullptr : npu_test::open(c.cpuBody ? model(c.cpuBody) : bytes, FORWARD_CPU);
  auto npu = npu_test::open(bytes, FORWARD_NPU);
  ASSERT_TRUE(cpu != nullptr || c.reference);
  ASSERT_NE(npu, nullptr);
  // The output really is an NPU tensor, and the whole model was built.
  ASSERT_EQ(npu->forwardOf("y"), FORWARD_NPU);
  Backend* backend = getTensorDescription(npu->net->sessionOutput(npu->session, "y"))->backend;
  ASSERT_TRUE(backend->onQueryReady()) << "the IR model was not built and loaded";
  for (auto* r : {cpu.get(), npu.get()}) {
    if (r == nullptr) continue;
    npu_test::writePlanar(r->net->sessionInput(r->session, "x"), x);
    ASSERT_EQ(r->net->runSession(r->session), NO_ERROR) << (r == cpu.get() ? "cpu" : "npu");
  }
  std::vector<double> want;
  if (c.reference) {
    want = c.reference(x);
  } else {
    const std::vector<float> cpuOut = npu_test::readPlanar(cpu->net->sessionOutput(cpu->session, "y"));
    want.assign(cpuOut.begin(), cpuOut.end());
  }
  const std::vector<float> got = npu_test::readPlanar(npu->net->sessionOutput(npu->session, "y"));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_NEAR(got[i], want[i], c.absTol + c.relTol * std::fabs(want[i])) << c.name << " [" << i << "]";
}

INSTANTIATE_TEST_SUITE_P(Models, NpuConverters, ::testing::ValuesIn(kConverterCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hnq
