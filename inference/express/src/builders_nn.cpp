// Pooling and its gradient, per-channel scaling, activations with
// parameters, softmax, moments and two composed activations.
#include <utility>

#include "builder_util.h"

namespace hnq::express {

using detail::allOutputs;
using detail::opRecord;
using detail::singleOutput;

namespace {

// Shared by pooling and its gradient, so that both read the same arguments the same way. Lists
// hold x first, then y.
PoolParamsObject poolParams(const std::vector<int32_t>& kernel, const std::vector<int32_t>& stride,
                            int32_t poolType, int32_t padMode, const std::vector<int32_t>& pads) {
  PoolParamsObject p;
  p.x22 = 1;
  p.ceilModel = true;
  // Padding needs both values: a list of one is ignored and the record keeps its default pads.
  if (pads.size() >= 2) {
    p.padX = pads[0];
    p.padY = pads[1];
  }
  const int32_t kx = kernel.size() > 0 ? kernel[0] : 0, ky = kernel.size() > 1 ? kernel[1] : 0;
  // A global pool is asked for with kernel {-1, -1}. A single {-1} doesn't count, because the
  // missing y is read as 0.
  p.isGlobal = kx == -1 && ky == -1;
  p.kernelX = kx;
  p.kernelY = ky;
  // A missing stride is stored as 0, not as 1 as in the convolution builders, so callers should
  // pass both values.
  p.strideX = stride.size() > 0 ? stride[0] : 0;
  p.strideY = stride.size() > 1 ? stride[1] : 0;
  p.type = int8_t(poolType);
  p.padType = int8_t(padMode == 1 || padMode == 2 ? padMode : 0);
  return p;
}

}  // namespace

VarPtr exprPool(const VarPtr& x, const std::vector<int32_t>& kernel, const std::vector<int32_t>& stride,
                int32_t poolType, int32_t padMode, const std::vector<int32_t>& pads) {
  return singleOutput(opRecord(OpType_Pooling, poolParams(kernel, stride, poolType, padMode, pads)), {x});
}

VarPtr exprAvePool(const VarPtr& x, const std::vector<int32_t>& kernel, const std::vector<int32_t>& stride,
                   int32_t padMode, const std::vector<int32_t>& pads) {
  // Pool type 1 selects the average and 0, used by exprMaxPool, the maximum.
  return exprPool(x, kernel, stride, 1, padMode, pads);
}

VarPtr exprMaxPool(const VarPtr& x, const std::vector<int32_t>& kernel, const std::vector<int32_t>& stride,
                   int32_t padMode, const std::vector<int32_t>& pads) {
  return exprPool(x, kernel, stride, 0, padMode, pads);
}

// Kernel, stride, type and padding must repeat those of the forward pool, since nothing here ties
// the two nodes together. The inputs are the forward input, the forward output and the gradient of
// that output, in this order.
VarPtr exprPoolGrad(const VarPtr& input, const VarPtr& output, const VarPtr& outputGradient,
                    const std::vector<int32_t>& kernel, const std::vector<int32_t>& stride, int32_t poolType,
                    int32_t padMode, const std::vector<int32_t>& pads) {
  return singleOutput(opRecord(OpType_PoolGrad, poolParams(kernel, stride, poolType, padMode, pads)),
                      {input, output, outputGradient});
}

// The channel count is stored next to the two vectors without a comparison of their lengths, so
// the caller has to keep them consistent.
VarPtr exprScale(const VarPtr& x, int32_t channels, std::vector<float> scale, std::vector<float> bias) {
  ScaleParamsObject p;
  p.x4 = channels;
  p.scaleData = std::move(scale);
  p.biasData = std::move(bias);
  return singleOutput(opRecord(OpType_Scale, std::move(p)), {x});
}

VarPtr exprRelu(const VarPtr& x, float slope) {
  ReluParamsObject p;
  p.slope = slope;
  return singleOutput(opRecord(OpType_ReLU, std::move(p)), {x});
}

VarPtr exprRelu6(const VarPtr& x, float minValue, float maxValue) {
  Relu6ParamsObject p;
  p.minValue = minValue;
  p.maxValue = maxValue;
  return singleOutput(opRecord(OpType_ReLU6, std::move(p)), {x});
}

VarPtr exprPRelu(const VarPtr& x, const std::vector<float>& slopes) {
  PReluParamsObject p;
  // The count is taken from the list itself, so it can't disagree with the stored slopes.
  p.slopeCount = int32_t(slopes.size());
  p.slope = slopes;
  return singleOutput(opRecord(OpType_PReLU, std::move(p)), {x});
}

VarPtr exprSoftmax(const VarPtr& x, int32_t axis) {
  AxisParamsObject p;
  p.axis = axis;
  return singleOutput(opRecord(OpType_Softmax, std::move(p)), {x});
}

VarPtr exprElu(const VarPtr& x, float alpha) {
  ELUParamsObject p;
  p.alpha = alpha;
  return singleOutput(opRecord(OpType_ELU, std::move(p)), {x});
}

VarPtr exprThreshold(const VarPtr& x, float threshold) {
  // Threshold borrows the ELU record and keeps its limit in alpha; the op type alone tells the two
  // apart.
  ELUParamsObject p;
  p.alpha = threshold;
  return singleOutput(opRecord(OpType_Threshold, std::move(p)), {x});
}

VarPtr exprSelu(const VarPtr& x, float scale, float alpha) {
  SeluParamsObject p;
  p.scale = scale;
  p.alpha = alpha;
  return singleOutput(opRecord(OpType_Selu, std::move(p)), {x});
}

VarList exprMoments(const VarPtr& x, const std::vector<int32_t>& /*axes*/) {
  // The op always reduces the two spatial axes of an N, C, H, W tensor.
  MomentsParamsObject p;
  // With dims kept, an input of {2, 8, 16, 16} gives two outputs of {2, 8, 1, 1}, both from the
  // same node.
  p.dims = {2, 3};
  p.keepDims = true;
  p.x8 = 1;
  return allOutputs(opRecord(OpType_Moments, std::move(p)), {x}, 2);
}

// Composed as log(exp(x) + 1) from existing ops, so an input of 0 gives log 2, about 0.693. The 1
// is a constant with empty dims and broadcasts over any shape of x.
VarPtr exprSoftplus(const VarPtr& x) {
  VarPtr e = exprExp(x);
  VarPtr one = exprConstFill({}, LAYOUT_NHWC, 1.0f);
  return exprLog(exprAdd(e, one));
}

// Composed as x / (|x| + 1), so -3 gives -3 / 4 = -0.75. The divisor is at least 1, so there is no
// division by zero, and the sign of x is kept.
VarPtr exprSoftsign(const VarPtr& x) {
  VarPtr a = exprAbs(x);
  VarPtr one = exprConstFill({}, LAYOUT_NHWC, 1.0f);
  return exprDivide(x, exprAdd(a, one));
}

}  // namespace hnq::express
