// Operator builders: free functions that add one node to an expression graph
// and return its output. They only describe work; shapes and contents are
// computed when a variable is read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "hnq_express/expr.h"

namespace hnq::express {

// Leaves: inputs, constants and trainable parameters.
VarPtr exprPlaceholder(std::vector<int32_t> dims, int32_t layout = LAYOUT_NC4HW4, ElementType type = kFloat32);
VarPtr exprScalar(const void* data, ElementType type);
VarPtr exprScalar(float value);
VarPtr exprConst(const void* data, std::vector<int32_t> dims, int32_t layout = LAYOUT_NHWC,
                 ElementType type = kFloat32);
VarPtr exprConstFill(std::vector<int32_t> dims, int32_t layout, float value);
VarPtr exprTrainable(const void* data, std::vector<int32_t> dims, int32_t layout = LAYOUT_NC4HW4,
                     ElementType type = kFloat32);
VarPtr exprTrainableFill(std::vector<int32_t> dims, int32_t layout, float value);
// Shallow: a second handle on the same output. Deep: a placeholder holding a
// copy of the content (null when the content cannot be read).
VarPtr exprClone(const VarPtr& x, bool deep);
// The placeholder the caller feeds from now on in `layout`; the consumers of
// `input` read its conversion back to the old layout.
VarPtr exprChangeInputLayout(const VarPtr& input, int32_t layout);
// Layout conversion (op ConvertTensor); x itself when already in `layout`.
VarPtr exprConvert(const VarPtr& x, int32_t layout);

// Shared by the builders.
NodePtr exprFromOpObject(const ModelOpObject& op, const VarList& inputs, int outputCount);

VarPtr exprUnaryOp(const VarPtr& x, int32_t code);
VarPtr exprBinaryOp(const VarPtr& x, const VarPtr& y, int32_t code);
VarPtr exprCast(const VarPtr& x, ElementType target);

#define HNQ_EXPRESS_UNARY(name, code) VarPtr name(const VarPtr& x);
#define HNQ_EXPRESS_BINARY(name, code) VarPtr name(const VarPtr& x, const VarPtr& y);
#include "hnq_express/elementwise_codes.inc"
#undef HNQ_EXPRESS_UNARY
#undef HNQ_EXPRESS_BINARY
VarPtr exprSum(const VarPtr& x, const VarPtr& y);

// Reductions (operation codes 0 sum, 3 mean, 4 max, 5 min, 6 product, 7 any, 8 all).
VarPtr exprReduce(const VarPtr& x, const std::vector<int32_t>& axes, int8_t operation, bool keepDims);
// The axes are the int32 content of `axes`, read when the node is computed.
VarPtr exprReduceFromInput(const VarPtr& x, const VarPtr& axes, int8_t operation, bool keepDims);
#define HNQ_EXPRESS_REDUCE(name, code)                                                     \
  VarPtr name(const VarPtr& x, const std::vector<int32_t>& axes, bool keepDims = false); \
  VarPtr name##FromInput(const VarPtr& x, const VarPtr& axes, bool keepDims = false);
#include "hnq_express/reduce_codes.inc"
#undef HNQ_EXPRESS_REDUCE
// The population variance: the mean of the squared deviation from the mean.
VarPtr exprReduceVariance(const VarPtr& x, const std::vector<int32_t>& axes, bool keepDims = false);

// Matrix products, normalisation and element-wise combinations. Element-wise
// type codes: 0 product, 1 sum, 2 maximum, 3 subtraction.
VarPtr exprMatMul(const VarPtr& a, const VarPtr& b, bool transposeA = false, bool transposeB = false);
VarPtr exprBatchMatMul(const VarPtr& x, const VarPtr& y, bool adjointX = false, bool adjointY = false);
VarPtr exprNormalize(const VarPtr& x, int32_t acrossSpatial, int32_t channelShared, float eps,
                     std::vector<float> scale);
VarPtr exprEltwise(const VarPtr& a, const VarPtr& b, int32_t type, std::vector<float> coefficients = {});
VarPtr exprEltwiseProd(const VarPtr& a, const VarPtr& b, std::vector<float> coefficients = {});
VarPtr exprEltwiseSum(const VarPtr& a, const VarPtr& b, std::vector<float> coefficients = {});
VarPtr exprEltwiseMax(const VarPtr& a, const VarPtr& b, std::vector<float> coefficients = {});
VarPtr exprEltwiseSub(const VarPtr& a, const VarPtr& b, std::vector<float> coefficients = {});
VarPtr exprArgMax(const VarPtr& x, int32_t axis = 0);
VarPtr exprArgMin(const VarPtr& x, int32_t axis = 0);
VarPtr exprUnravelIndex(const VarPtr& indices, const VarPtr& dims);
VarPtr exprScatterNd(const VarPtr& indices, const VarPtr& updates, const VarPtr& shape);
VarPtr exprOneHot(const VarPtr& indices, const VarPtr& depth, const VarPtr& onValue, const VarPtr& offValue,
                  int32_t axis = -1);
VarPtr exprBroadcastTo(const VarPtr& x, const VarPtr& shape);
VarPtr exprLinSpace(const VarPtr& start, const VarPtr& stop, const VarPtr& count);
// Int8 element-wise ops: one quantisation group (weights, bias, scales,
// tensor scales) for x, one for y and one for the output.
VarPtr exprEltwiseInt8(const VarPtr& x, const VarPtr& y, int32_t type, std::vector<int8_t> xWeights,
                       std::vector<int32_t> xBias, std::vector<float> xScales, std::vector<float> xTensorScales,
                       std::vector<int8_t> yWeights, std::vector<int32_t> yBias, std::vector<float> yScales,
                       std::vector<float> yTensorScales, std::vector<int8_t> outWeights,
                       std::vector<int32_t> outBias, std::vector<float> outScales,
                       std::vector<float> outTensorScales);
#define HNQ_EXPRESS_ELTWISE_INT8(name)                                                                      \
  VarPtr name(const VarPtr& x, const VarPtr& y, std::vector<int8_t> xWeights, std::vector<int32_t> xBias,   \
              std::vector<float> xScales, std::vector<float> xTensorScales, std::vector<int8_t> yWeights,   \
              std::vector<int32_t> yBias, std::vector<float> yScales, std::vector<float> yTensorScales,     \
              std::vector<int8_t> outWeights, std::vector<int32_t> outBias, std::vector<float> outScales,   \
              std::vector<float> outTensorScales);
HNQ_EXPRESS_ELTWISE_INT8(exprEltwiseProdInt8)
HNQ_EXPRESS_ELTWISE_INT8(exprEltwiseSumInt8)
HNQ_EXPRESS_ELTWISE_INT8(exprEltwiseMaxInt8)
HNQ_EXPRESS_ELTWISE_INT8(exprEltwiseSubInt8)
#undef HNQ_EXPRESS_ELTWISE_INT8
// Uniform random values of `type` in [low, high) with the extents held by `shape`.
VarPtr exprRandomUniform(const VarPtr& shape, ElementType type, int32_t seed = 0, int32_t seed2 = 0,
                         float low = 0.0f, float high = 1.0f);
// The remainder of x / y with the sign of x (fmod), unlike exprFloorMod.
VarPtr exprMod(const VarPtr& x, const VarPtr& y);

// Shape and layout ops. Layout arguments are VariableLayout values.
VarPtr exprReshape(const VarPtr& x, std::vector<int32_t> dims, int32_t layout = LAYOUT_NCHW);
VarPtr exprReshapeFromInput(const VarPtr& x, const VarPtr& shape);
VarPtr exprTranspose(const VarPtr& x, const VarPtr& permutation);
VarPtr exprTransposeList(const VarPtr& x, const std::vector<int32_t>& permutation);
VarPtr exprPermute(const VarPtr& x, std::vector<int32_t> dims);
VarPtr exprConcat(const VarList& inputs, int32_t axis);
VarPtr exprStack(const VarList& inputs, int32_t axis = 0);
// points {n}: n equal parts; otherwise one part per point (the slice points).
VarList exprSplit(const VarPtr& x, std::vector<int32_t> points, int32_t axis);
// Empty when x has no info or no extents (the output count is x's extent).
VarList exprUnstack(const VarPtr& x, int32_t axis = 0);
VarPtr exprSlice(const VarPtr& x, const VarPtr& begin, const VarPtr& size);
VarPtr exprStridedSlice(const VarPtr& x, const VarPtr& begin, const VarPtr& end, const VarPtr& strides,
                        int32_t beginMask, int32_t endMask, int32_t ellipsisMask, int32_t newAxisMask,
                        int32_t shrinkAxisMask);
VarPtr exprSqueeze(const VarPtr& x, std::vector<int32_t> axes = {});
VarPtr exprUnsqueeze(const VarPtr& x, std::vector<int32_t> axes = {});
VarPtr exprExpandDims(const VarPtr& x, int32_t axis);
VarPtr exprExpandDimsFromInput(const VarPtr& x, const VarPtr& axis);
VarPtr exprShape(const VarPtr& x, bool nchw = false);
VarPtr exprRank(const VarPtr& x);
VarPtr exprSize(const VarPtr& x);
VarPtr exprTile(const VarPtr& x, const VarPtr& multiples);
VarPtr exprFill(const VarPtr& dims, const VarPtr& value);
VarPtr exprZerosLike(const VarPtr& x);
VarPtr exprZeroGrad(const VarPtr& x);
VarPtr exprCrop(const VarPtr& x, const VarPtr& reference, int32_t axis, std::vector<int32_t> offsets);
// Modes 0 constant, 1 reflect, 2 symmetric; any other value is written as 0.
VarPtr exprPad(const VarPtr& x, const VarPtr& pads, int32_t mode = 0);
VarPtr exprResize(const VarPtr& x, float xScale, float yScale);
VarPtr exprInterp(const VarList& inputs, float widthScale, float heightScale, int32_t outputWidth,
                  int32_t outputHeight, int32_t resizeType, bool alignCorners);
VarPtr exprSpaceToDepth(const VarPtr& x, int32_t blockSize);
VarPtr exprDepthToSpace(const VarPtr& x, int32_t blockSize);
// The block shape and the crops or paddings are int32 variables read now and
// written into the op; null when one has no info, is not int32 or cannot be read.
VarPtr exprBatchToSpaceND(const VarPtr& x, const VarPtr& blockShape, const VarPtr& crops);
VarPtr exprSpaceToBatchND(const VarPtr& x, const VarPtr& blockShape, const VarPtr& paddings);
VarPtr exprReverseSequence(const VarPtr& x, const VarPtr& lengths, int32_t batchDim, int32_t sequenceDim);
// Interleaves the channels of `group` groups; the result is in LAYOUT_NC4HW4.
VarPtr exprChannelShuffle(const VarPtr& x, int32_t group);

// Pooling (type 0 maximum, 1 average; kernel {-1, -1} pools globally; pad
// mode 1 and 2 kept, other values 0; pads: the first two are pad x, pad y).
VarPtr exprPool(const VarPtr& x, const std::vector<int32_t>& kernel, const std::vector<int32_t>& stride,
                int32_t poolType, int32_t padMode = 0, const std::vector<int32_t>& pads = {0, 0});
VarPtr exprAvePool(const VarPtr& x, const std::vector<int32_t>& kernel, const std::vector<int32_t>& stride,
                   int32_t padMode = 0, const std::vector<int32_t>& pads = {0, 0});
VarPtr exprMaxPool(const VarPtr& x, const std::vector<int32_t>& kernel, const std::vector<int32_t>& stride,
                   int32_t padMode = 0, const std::vector<int32_t>& pads = {0, 0});
VarPtr exprPoolGrad(const VarPtr& input, const VarPtr& output, const VarPtr& outputGradient,
                    const std::vector<int32_t>& kernel, const std::vector<int32_t>& stride, int32_t poolType,
                    int32_t padMode = 0, const std::vector<int32_t>& pads = {0, 0});
// Activations and normalisation.
VarPtr exprScale(const VarPtr& x, int32_t channels, std::vector<float> scale, std::vector<float> bias);
VarPtr exprRelu(const VarPtr& x, float slope = 0.0f);
VarPtr exprRelu6(const VarPtr& x, float minValue = 0.0f, float maxValue = 6.0f);
VarPtr exprPRelu(const VarPtr& x, const std::vector<float>& slopes);
VarPtr exprSoftmax(const VarPtr& x, int32_t axis = -1);
VarPtr exprElu(const VarPtr& x, float alpha = 1.0f);
VarPtr exprThreshold(const VarPtr& x, float threshold = 0.0f);
VarPtr exprSelu(const VarPtr& x, float scale, float alpha);
// {mean, variance} over the two spatial axes of an N, C, H, W input; `axes`
// is not used.
VarList exprMoments(const VarPtr& x, const std::vector<int32_t>& axes);
// log(exp(x) + 1) and x / (|x| + 1), composed of element-wise ops.
VarPtr exprSoftplus(const VarPtr& x);
VarPtr exprSoftsign(const VarPtr& x);

// Convolutions. A channel pair is {input channels, output channels}; kernel,
// stride and dilation hold {x, y}; pads {x, y} or {top, left, bottom, right};
// pad mode 1 and 2 kept, other values 0. The depthwise op is chosen when the
// group equals both channel counts (weight {O, 1, KH, KW} with group O for
// exprConv, group = I x O of weight {I, O, KH, KW} for exprDeconv).
// exprConv, exprDeconv and exprConv2DBackPropFilter give null when a weight
// or input has no info; an NHWC weight of exprConv is transposed to
// {O, I, KH, KW} first.
using ChannelPair = std::array<int32_t, 2>;
VarPtr exprConv(VarPtr weight, const VarPtr& bias, const VarPtr& x, int32_t padMode = 0,
                const std::vector<int32_t>& stride = {1, 1}, const std::vector<int32_t>& dilation = {1, 1},
                int32_t group = 1, std::vector<int32_t> pads = {0, 0});
VarPtr exprDeconv(const VarPtr& weight, const VarPtr& bias, const VarPtr& x, int32_t padMode = 0,
                  const std::vector<int32_t>& stride = {1, 1}, const std::vector<int32_t>& dilation = {1, 1},
                  int32_t group = 1, std::vector<int32_t> pads = {0, 0});
VarPtr exprConvFloat(std::vector<float> weights, std::vector<float> bias, const VarPtr& x, ChannelPair channels,
                     const std::vector<int32_t>& kernel, int32_t padMode = 0,
                     const std::vector<int32_t>& stride = {1, 1}, const std::vector<int32_t>& dilation = {1, 1},
                     int32_t group = 1, std::vector<int32_t> pads = {0, 0}, bool relu = false, bool relu6 = false);
VarPtr exprDeconvFloat(std::vector<float> weights, std::vector<float> bias, const VarPtr& x, ChannelPair channels,
                       const std::vector<int32_t>& kernel, int32_t padMode = 0,
                       const std::vector<int32_t>& stride = {1, 1}, const std::vector<int32_t>& dilation = {1, 1},
                       int32_t group = 1, std::vector<int32_t> pads = {0, 0}, bool relu = false, bool relu6 = false);
// Weights as little-endian half-precision bytes, two per value.
VarPtr exprConvHalf(std::vector<int8_t> halfWeights, std::vector<float> bias, const VarPtr& x, ChannelPair channels,
                    const std::vector<int32_t>& kernel, int32_t padMode = 0,
                    const std::vector<int32_t>& stride = {1, 1}, const std::vector<int32_t>& dilation = {1, 1},
                    int32_t group = 1, std::vector<int32_t> pads = {0, 0}, bool relu = false, bool relu6 = false);
// Every weight `weightValue`, every bias `biasValue`; no padding.
VarPtr exprConvFilled(const VarPtr& x, ChannelPair channels, const std::vector<int32_t>& kernel, int32_t padMode,
                      const std::vector<int32_t>& stride, const std::vector<int32_t>& dilation, int32_t group,
                      float weightValue, float biasValue);
VarPtr exprConvInt8(std::vector<int8_t> weights, std::vector<int32_t> bias, std::vector<float> scales,
                    const VarPtr& x, ChannelPair channels, const std::vector<int32_t>& kernel, int32_t padMode,
                    const std::vector<int32_t>& stride, const std::vector<int32_t>& dilation, int32_t group,
                    std::vector<int32_t> pads, bool relu, int32_t bits);
// b0..b3: input and output zero points, clamp minimum and maximum; `flag`
// sets the quantisation method 1.
VarPtr exprConvInt8ZeroPoints(std::vector<int8_t> weights, std::vector<int32_t> bias, std::vector<float> scales,
                              const VarPtr& x, ChannelPair channels, const std::vector<int32_t>& kernel,
                              int32_t padMode, const std::vector<int32_t>& stride,
                              const std::vector<int32_t>& dilation, int32_t group, std::vector<int32_t> pads,
                              bool relu, int8_t b0, int8_t b1, int8_t b2, int8_t b3, bool flag);
VarPtr exprConvInt8QuantWeights(std::vector<int8_t> weights, std::vector<float> bias,
                                std::vector<float> weightScales, const VarPtr& x, ChannelPair channels,
                                const std::vector<int32_t>& kernel, int32_t padMode,
                                const std::vector<int32_t>& stride, const std::vector<int32_t>& dilation,
                                int32_t group, std::vector<int32_t> pads, bool relu, float scaleA, float scaleB,
                                float clampValue, int8_t b0, int8_t b1, int8_t b2, int8_t b3, bool flag);
// Pads: the first two values are pad x and pad y (missing ones are 0).
VarPtr exprConv2DBackPropFilter(const VarPtr& input, const VarPtr& outputGradient, const std::vector<int32_t>& kernel,
                                int32_t padMode, const std::vector<int32_t>& stride,
                                const std::vector<int32_t>& dilation, int32_t group,
                                const std::vector<int32_t>& pads);
// Fully connected: output count = outputShape[1].
VarPtr exprInnerProduct(std::vector<float> weights, std::vector<float> bias, const VarPtr& x,
                        const std::vector<int32_t>& outputShape);

// Selection, detection and image ops.
VarPtr exprGather(const VarPtr& params, const VarPtr& indices);
// `axis` may be null: the node then has two inputs.
VarPtr exprGatherV2(const VarPtr& params, const VarPtr& indices, const VarPtr& axis = nullptr);
VarPtr exprGatherND(const VarPtr& params, const VarPtr& indices);
VarPtr exprSelect(const VarPtr& condition, const VarPtr& x, const VarPtr& y);
VarPtr exprWhere(const VarPtr& x);
// {values, indices}, two outputs of one node.
VarList exprTopKV2(const VarPtr& x, const VarPtr& k);
VarPtr exprSetDiff1D(const VarPtr& x, const VarPtr& y);
// The output type is the start's; null when the start has no info.
VarPtr exprRange(const VarPtr& start, const VarPtr& limit, const VarPtr& delta);
VarPtr exprMatrixBandPart(const VarPtr& x, const VarPtr& lower, const VarPtr& upper);
VarPtr exprCosineSimilarity(const VarPtr& x1, const VarPtr& x2, const VarPtr& dim);
// mode: 1 kept, others 0; padMode: 1 and 2 kept, others 0.
VarPtr exprGridSample(const VarPtr& input, const VarPtr& grid, int32_t mode, int32_t padMode, bool alignCorners);
// method: 1 kept, others 0.
VarPtr exprCropAndResize(const VarPtr& image, const VarPtr& boxes, const VarPtr& boxIndices, const VarPtr& cropSize,
                         int32_t method, float extrapolationValue);
// Steps are truncated to integers; a zero image size or step is taken from
// the image input when the shape is computed.
VarPtr exprPriorBox(const VarPtr& feature, const VarPtr& image, const std::vector<float>& minSizes,
                    const std::vector<float>& maxSizes, const std::vector<float>& aspectRatios, bool flip, bool clip,
                    const std::vector<float>& variances, int32_t imageHeight, int32_t imageWidth, float stepHeight,
                    float stepWidth, float offset);
VarPtr exprDetectionOutput(const VarPtr& location, const VarPtr& confidence, const VarPtr& priorBoxes,
                           int32_t classCount, bool shareLocation, int32_t backgroundLabel, float nmsThreshold,
                           int32_t nmsTopK, int32_t codeType, bool varianceEncodedInTarget, int32_t keepTopK,
                           float confidenceThreshold, float objectnessScore);
// Four outputs of one node.
VarList exprDetectionPostProcess(const VarPtr& boxes, const VarPtr& scores, const VarPtr& anchors,
                                 int32_t classCount, int32_t maxDetections, int32_t maxClassesPerDetection,
                                 int32_t detectionsPerClass, bool regularNms, float scoreThreshold,
                                 float iouThreshold, const std::vector<float>& boxScales);
struct ImageProcessConfig {
  int32_t filterType = 0;
  int32_t sourceFormat = 0;
  int32_t destinationFormat = 0;
  float mean[4] = {0, 0, 0, 0};
  float normal[4] = {1, 1, 1, 1};
  int32_t wrap = 0;
};
// `matrix`: the 3 x 3 transform, row by row.
VarPtr exprImageProcess(const VarPtr& input, const ImageProcessConfig& config, const float matrix[9],
                        int32_t outputHeight, int32_t outputWidth, int32_t outputChannels, int32_t outputType,
                        uint8_t fillValue);

// Quantisation. x must be LAYOUT_NC4HW4 and float (to int8) or signed
// integer (to float); the scale holds 1 value or one per channel and is read
// now. A refused call logs one error and gives null.
VarPtr _FloatToInt8(const VarPtr& x, const VarPtr& scale);
VarPtr _FloatToInt8(const VarPtr& x, const VarPtr& scale, int8_t minValue, int8_t maxValue, int8_t zero);
VarPtr _Int8ToFloat(const VarPtr& x, const VarPtr& scale);
VarPtr _Int8ToFloat(const VarPtr& x, const VarPtr& scale, int8_t zero);

}  // namespace hnq::express
