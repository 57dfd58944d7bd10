// Convolutions and deconvolutions (weights as graph variables or arrays,
// half-precision, constant-filled and int8 variants), the filter gradient and
// the fully connected op. The depthwise op type is chosen from the weight
// shape or the channel counts.
#include <cmath>
#include <utility>

#include "builder_util.h"

namespace hnq::express {

using detail::opRecord;
using detail::singleOutput;

namespace {

// Reads an optional list entry: for {2}, index 0 gives 2 and index 1 gives the fallback.
int32_t at(const std::vector<int32_t>& v, size_t i, int32_t fallback) { return v.size() > i ? v[i] : fallback; }

// Fills the common record in a fixed order: pad mode, pads, stride, group,
// channel counts, dilation, kernel size, flags.
std::unique_ptr<ConvCommonObject> common(int32_t padMode, std::vector<int32_t> pads,
                                         const std::vector<int32_t>& stride, int32_t group, int32_t outputCount,
                                         int32_t inputCount, const std::vector<int32_t>& dilation,
                                         int32_t kernelX, int32_t kernelY, bool relu, bool relu6) {
  auto c = std::make_unique<ConvCommonObject>();
  c->padX = 0;
  c->padY = 0;
  c->kernelX = 1;
  c->kernelY = 1;
  c->strideX = 1;
  c->strideY = 1;
  c->dilateX = 1;
  c->dilateY = 1;
  c->group = 1;
  // Only modes 1 and 2 pass through; any other value, such as 5, is stored as 0.
  c->padMode = int8_t(padMode == 1 || padMode == 2 ? padMode : 0);
  // Exactly two values are taken as x and y padding. Any other count goes whole into the pads list
  // and leaves padX and padY at 0: {1, 2} sets padX 1 and padY 2, while {1, 2, 3, 4} is kept as a
  // list.
  if (pads.size() == 2) {
    c->padX = pads[0];
    c->padY = pads[1];
  } else {
    c->pads = std::move(pads);
  }
  // Stride and dilation lists hold x first, then y, and a missing entry counts as 1. So {2} means
  // 2 along x and 1 along y.
  c->strideX = at(stride, 0, 1);
  c->strideY = at(stride, 1, 1);
  c->group = group;
  c->outputCount = outputCount;
  c->inputCount = inputCount;
  c->dilateX = at(dilation, 0, 1);
  c->dilateY = at(dilation, 1, 1);
  c->kernelX = kernelX;
  c->kernelY = kernelY;
  c->relu = relu;
  c->relu6 = relu6;
  return c;
}

// Depthwise means one group per channel on both sides: counts {32, 32} with group 32 qualify, {32,
// 64} with group 32 do not. Counts {1, 1} with group 1 qualify as well.
bool depthwise(const ChannelPair& channels, int32_t group) {
  return group == channels[0] && group == channels[1];
}

// A convolution record whose counts come from the channel pair and whose
// kernel size comes from `kernel` (1 where missing).
ConvParamsObject convRecord(const ChannelPair& channels, const std::vector<int32_t>& kernel, int32_t padMode,
                            const std::vector<int32_t>& stride, const std::vector<int32_t>& dilation, int32_t group,
                            std::vector<int32_t> pads, bool relu, bool relu6) {
  ConvParamsObject p;
  // The channel pair is {input, output}, but common() takes the output count first, hence the
  // swapped order.
  p.common = common(padMode, std::move(pads), stride, group, channels[1], channels[0], dilation, at(kernel, 0, 1),
                    at(kernel, 1, 1), relu, relu6);
  return p;
}

}  // namespace

// Convolution whose weight is a graph variable. Kernel size and channel counts are read from the
// weight's shape, so that shape must be known when the graph is built; the result is null if it
// isn't or if it doesn't have four dims.
VarPtr exprConv(VarPtr weight, const VarPtr& bias, const VarPtr& x, int32_t padMode,
                const std::vector<int32_t>& stride, const std::vector<int32_t>& dilation, int32_t group,
                std::vector<int32_t> pads) {
  if (weight == nullptr) return nullptr;
  const VariableInfo* info = weight->info();
  if (info == nullptr) return nullptr;
  // The dims are read below as output, input, height, width. A weight in NHWC layout is permuted
  // to that order first, so {16, 3, 3, 8} becomes {16, 8, 3, 3}. The info must then be fetched
  // again, because weight now refers to the transposed variable.
  if (info->layout == LAYOUT_NHWC) {
    weight = exprTransposeList(weight, {0, 3, 1, 2});
    info = weight->info();
    if (info == nullptr) return nullptr;
  }
  if (info->dims.size() != 4) return nullptr;
  const int32_t o = info->dims[0], i = info->dims[1], kh = info->dims[2], kw = info->dims[3];
  OpType type = OpType_Convolution;
  int32_t inputCount = i;
  // A depthwise weight has one input channel per filter, so the true input count comes from the
  // group. Weight {32, 1, 3, 3} with group 32 is depthwise with 32 inputs; with group 1 it is a
  // plain convolution with one input.
  if (i == 1 && group == o) {
    type = OpType_ConvolutionDepthwise;
    inputCount = group;
  }
  ConvParamsObject p;
  // Width goes before height because common() takes the kernel as x, then y.
  p.common = common(padMode, std::move(pads), stride, group, o, inputCount, dilation, kw, kh, false, false);
  // The inputs are positional: data, weight, then the bias if there is one. Without a bias the
  // node simply has two inputs.
  VarList inputs = {x, weight};
  if (bias != nullptr) inputs.push_back(bias);
  return singleOutput(opRecord(type, std::move(p)), inputs);
}

// Counterpart of exprConv with two differences: the weight's first dim is the input count and the
// second the output count, and the weight is not transposed, so its dims must already be in that
// order.
VarPtr exprDeconv(const VarPtr& weight, const VarPtr& bias, const VarPtr& x, int32_t padMode,
                  const std::vector<int32_t>& stride, const std::vector<int32_t>& dilation, int32_t group,
                  std::vector<int32_t> pads) {
  if (weight == nullptr) return nullptr;
  const VariableInfo* info = weight->info();
  if (info == nullptr || info->dims.size() != 4) return nullptr;
  int32_t inputCount = info->dims[0], outputCount = info->dims[1];
  const int32_t kh = info->dims[2], kw = info->dims[3];
  OpType type = OpType_Deconvolution;
  // Depthwise when the group equals the product of both dims: {32, 1, 3, 3} with group 32 gives 32
  // * 1 = 32, and both counts are then set to 32. The product is taken in 64 bits so that large
  // counts can't overflow.
  if (int64_t(group) == int64_t(inputCount) * outputCount) {
    type = OpType_DeconvolutionDepthwise;
    inputCount = group;
    outputCount = group;
  }
  ConvParamsObject p;
  p.common = common(padMode, std::move(pads), stride, group, outputCount, inputCount, dilation, kw, kh, false, false);
  VarList inputs = {x, weight};
  if (bias != nullptr) inputs.push_back(bias);
  return singleOutput(opRecord(type, std::move(p)), inputs);
}

namespace {

// Common path of the float array builders. The weights sit in the op record and x is the only
// graph input. The op type follows from deconv and the depthwise test; the channel counts come
// from the caller, not from the size of the weights.
VarPtr floatConv(bool deconv, std::vector<float> weights, std::vector<float> bias, const VarPtr& x,
                 const ChannelPair& channels, const std::vector<int32_t>& kernel, int32_t padMode,
                 const std::vector<int32_t>& stride, const std::vector<int32_t>& dilation, int32_t group,
                 std::vector<int32_t> pads, bool relu, bool relu6) {
  const bool dw = depthwise(channels, group);
  const OpType type = deconv ? (dw ? OpType_DeconvolutionDepthwise : OpType_Deconvolution)
                             : (dw ? OpType_ConvolutionDepthwise : OpType_Convolution);
  ConvParamsObject p = convRecord(channels, kernel, padMode, stride, dilation, group, std::move(pads), relu, relu6);
  p.weight = std::move(weights);
  // A convolution without bias is written with a zero bias per output
  // channel: the CPU back end refuses float weights without a bias vector
  // (the mark of a model whose constants were stripped).
  if (!deconv && bias.empty()) bias.assign(size_t(channels[1] > 0 ? channels[1] : 0), 0.0f);
  p.bias = std::move(bias);
  return singleOutput(opRecord(type, std::move(p)), {x});
}

}  // namespace

VarPtr exprConvFloat(std::vector<float> weights, std::vector<float> bias, const VarPtr& x, ChannelPair channels,
                     const std::vector<int32_t>& kernel, int32_t padMode, const std::vector<int32_t>& stride,
                     const std::vector<int32_t>& dilation, int32_t group, std::vector<int32_t> pads, bool relu,
                     bool relu6) {
  return floatConv(false, std::move(weights), std::move(bias), x, channels, kernel, padMode, stride, dilation, group,
                   std::move(pads), relu, relu6);
}

VarPtr exprDeconvFloat(std::vector<float> weights, std::vector<float> bias, const VarPtr& x, ChannelPair channels,
                       const std::vector<int32_t>& kernel, int32_t padMode, const std::vector<int32_t>& stride,
                       const std::vector<int32_t>& dilation, int32_t group, std::vector<int32_t> pads, bool relu,
                       bool relu6) {
  return floatConv(true, std::move(weights), std::move(bias), x, channels, kernel, padMode, stride, dilation, group,
                   std::move(pads), relu, relu6);
}

// The weights arrive as raw bytes, two for each half-precision value, and go into the quantWeights
// buffer; the float weight vector stays empty. The bias is still full float and is stored as
// given.
VarPtr exprConvHalf(std::vector<int8_t> halfWeights, std::vector<float> bias, const VarPtr& x, ChannelPair channels,
                    const std::vector<int32_t>& kernel, int32_t padMode, const std::vector<int32_t>& stride,
                    const std::vector<int32_t>& dilation, int32_t group, std::vector<int32_t> pads, bool relu,
                    bool relu6) {
  const OpType type = depthwise(channels, group) ? OpType_ConvolutionDepthwise : OpType_Convolution;
  ConvParamsObject p = convRecord(channels, kernel, padMode, stride, dilation, group, std::move(pads), relu, relu6);
  p.quantWeights = std::make_unique<QuantWeightsObject>();
  p.quantWeights->buffer = std::move(halfWeights);
  p.quantWeights->type = 3;  // half-precision values, widened when the convolution is prepared
  p.bias = std::move(bias);
  return singleOutput(opRecord(type, std::move(p)), {x});
}

// Builds a convolution with every weight and every bias entry set to one value, sized from the
// channels and the kernel. Explicit padding is fixed at 0, 0 and no activation is fused.
VarPtr exprConvFilled(const VarPtr& x, ChannelPair channels, const std::vector<int32_t>& kernel, int32_t padMode,
                      const std::vector<int32_t>& stride, const std::vector<int32_t>& dilation, int32_t group,
                      float weightValue, float biasValue) {
  const int32_t kx = at(kernel, 0, 1), ky = at(kernel, 1, 1);
  int64_t count = 0;
  // One kernel per output channel and per input channel of its group. Channels {8, 16} with group
  // 2 and a 3 x 3 kernel give 16 * (8 / 2) * 9 = 576 weights. The group test avoids a division by
  // zero, and the leading cast keeps the whole product in 64 bits.
  if (group != 0) count = int64_t(channels[1]) * (channels[0] / group) * kx * ky;
  // Negative channel or kernel values could make the product negative, which must not reach the
  // size_t conversion below.
  if (count < 0) count = 0;
  std::vector<float> weights(size_t(count), weightValue);
  std::vector<float> bias(size_t(channels[1] > 0 ? channels[1] : 0), biasValue);
  return floatConv(false, std::move(weights), std::move(bias), x, channels, kernel, padMode, stride, dilation, group,
                   {0, 0}, false, false);
}

namespace {

// Base record for the int8 builders. It allocates int8Params, so they can write through that
// pointer without a test, and it has no relu6 option.
ConvParamsObject int8Record(const ChannelPair& channels, const std::vector<int32_t>& kernel, int32_t padMode,
                            const std::vector<int32_t>& stride, const std::vector<int32_t>& dilation, int32_t group,
                            std::vector<int32_t> pads, bool relu) {
  ConvParamsObject p = convRecord(channels, kernel, padMode, stride, dilation, group, std::move(pads), relu, false);
  p.int8Params = std::make_unique<Int8QuantParamsObject>();
  return p;
}

OpType int8Type(const ChannelPair& channels, int32_t group) {
  return depthwise(channels, group) ? OpType_DepthwiseConvInt8 : OpType_ConvInt8;
}

// The four bytes are the input zero point, the output zero point and the lower and upper clamp, in
// that order. With flag false, x12 keeps its default.
void setBytes(Int8QuantParamsObject& q, int8_t b0, int8_t b1, int8_t b2, int8_t b3, bool flag) {
  q.inputZero = b0;
  q.outputZero = b1;
  q.clampMin = b2;
  q.clampMax = b3;
  if (flag) q.x12 = 1;
}

}  // namespace

// Takes an integer bias and scales and records the bit count. The zero points and clamp fields are
// not touched; exprConvInt8ZeroPoints is the variant that sets them.
VarPtr exprConvInt8(std::vector<int8_t> weights, std::vector<int32_t> bias, std::vector<float> scales,
                    const VarPtr& x, ChannelPair channels, const std::vector<int32_t>& kernel, int32_t padMode,
                    const std::vector<int32_t>& stride, const std::vector<int32_t>& dilation, int32_t group,
                    std::vector<int32_t> pads, bool relu, int32_t bits) {
  ConvParamsObject p = int8Record(channels, kernel, padMode, stride, dilation, group, std::move(pads), relu);
  p.int8Params->weight = std::move(weights);
  p.int8Params->bias = std::move(bias);
  p.int8Params->scale = std::move(scales);
  p.int8Params->nbits = bits;
  return singleOutput(opRecord(int8Type(channels, group), std::move(p)), {x});
}

VarPtr exprConvInt8ZeroPoints(std::vector<int8_t> weights, std::vector<int32_t> bias, std::vector<float> scales,
                              const VarPtr& x, ChannelPair channels, const std::vector<int32_t>& kernel,
                              int32_t padMode, const std::vector<int32_t>& stride,
                              const std::vector<int32_t>& dilation, int32_t group, std::vector<int32_t> pads,
                              bool relu, int8_t b0, int8_t b1, int8_t b2, int8_t b3, bool flag) {
  // An absent bias becomes one zero per output channel, and must be filled in before the vector is
  // moved into the record.
  if (bias.empty()) bias.assign(size_t(channels[1] > 0 ? channels[1] : 0), 0);
  ConvParamsObject p = int8Record(channels, kernel, padMode, stride, dilation, group, std::move(pads), relu);
  p.int8Params->weight = std::move(weights);
  p.int8Params->bias = std::move(bias);
  p.int8Params->scale = std::move(scales);
  setBytes(*p.int8Params, b0, b1, b2, b3, flag);
  return singleOutput(opRecord(int8Type(channels, group), std::move(p)), {x});
}

// Unlike the other int8 variants, this one splits its data over two places: the int8 weights, zero
// points and clamps go into int8Params, while the weight scales and both tensor scales go into
// quantWeights. The bias is float and goes into the record's own bias field.
VarPtr exprConvInt8QuantWeights(std::vector<int8_t> weights, std::vector<float> bias,
                                std::vector<float> weightScales, const VarPtr& x, ChannelPair channels,
                                const std::vector<int32_t>& kernel, int32_t padMode,
                                const std::vector<int32_t>& stride, const std::vector<int32_t>& dilation,
                                int32_t group, std::vector<int32_t> pads, bool relu, float scaleA, float scaleB,
                                float clampValue, int8_t b0, int8_t b1, int8_t b2, int8_t b3, bool flag) {
  ConvParamsObject p = int8Record(channels, kernel, padMode, stride, dilation, group, std::move(pads), relu);
  p.int8Params->weight = std::move(weights);
  setBytes(*p.int8Params, b0, b1, b2, b3, flag);
  if (bias.empty()) bias.assign(size_t(channels[1] > 0 ? channels[1] : 0), 0.0f);
  p.bias = bias;
  // The bit count that holds the clamp range: 127 -> 8, 63 -> 7.
  p.int8Params->nbits = int32_t(std::log(2.0f * clampValue + 2.0f) * 1.442695f);
  p.quantWeights = std::make_unique<QuantWeightsObject>();
  p.quantWeights->alpha = std::move(weightScales);
  p.quantWeights->inputScale = scaleA;
  p.quantWeights->outputScale = scaleB;
  // The clamp is cut to an integer and negated, so 127 is stored as -127.
  p.quantWeights->x18 = -int32_t(clampValue);
  return singleOutput(opRecord(int8Type(channels, group), std::move(p)), {x});
}

VarPtr exprConv2DBackPropFilter(const VarPtr& input, const VarPtr& outputGradient, const std::vector<int32_t>& kernel,
                                int32_t padMode, const std::vector<int32_t>& stride,
                                const std::vector<int32_t>& dilation, int32_t group,
                                const std::vector<int32_t>& pads) {
  // Both shapes must be known with at least two dims, because dims[1] of each supplies a channel
  // count: the input's for inputCount, the gradient's for outputCount.
  if (input == nullptr || outputGradient == nullptr) return nullptr;
  const VariableInfo* in = input->info();
  const VariableInfo* grad = outputGradient->info();
  if (in == nullptr || grad == nullptr || in->dims.size() < 2 || grad->dims.size() < 2) return nullptr;
  // Passing exactly two pads makes common() store them as padX and padY: {1} becomes 1, 0, and
  // entries after the second are dropped.
  ConvParamsObject p;
  // Missing pad values are 0.
  p.common = common(padMode, {at(pads, 0, 0), at(pads, 1, 0)}, stride, group, grad->dims[1], in->dims[1], dilation,
                    at(kernel, 0, 1), at(kernel, 1, 1), false, false);
  return singleOutput(opRecord(OpType_Conv2DBackPropFilter, std::move(p)), {input, outputGradient});
}

VarPtr exprInnerProduct(std::vector<float> weights, std::vector<float> bias, const VarPtr& x,
                        const std::vector<int32_t>& outputShape) {
  InnerProductParamsObject p;
  // The output count is the second entry of the shape, so {1, 1000} gives 1000. A shorter shape
  // gives 0.
  p.outputCount = at(outputShape, 1, 0);
  p.x6 = bias.empty() ? 0 : 1;  // bias term
  // The bias flag and the weight count have to be taken before the two vectors are moved out
  // below.
  p.x8 = int32_t(weights.size());
  p.weights = std::move(weights);
  p.bias = std::move(bias);
  return singleOutput(opRecord(OpType_InnerProduct, std::move(p)), {x});
}

}  // namespace hnq::express
