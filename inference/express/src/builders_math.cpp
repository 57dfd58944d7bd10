// Matrix products, normalisation, element-wise combinations (float and
// int8), arg-max and arg-min, index and broadcast ops, the uniform random
// source and the remainder.
#include <utility>

#include "builder_util.h"

namespace hnq::express {

using detail::opRecord;
using detail::singleOutput;

// The transposes are only recorded as flags on the op; no transpose nodes are added to the graph.
VarPtr exprMatMul(const VarPtr& a, const VarPtr& b, bool transposeA, bool transposeB) {
  MatMulParamsObject p;
  p.x4 = 0;
  p.transposeA = transposeA;
  p.transposeB = transposeB;
  return singleOutput(opRecord(OpType_MatMul, std::move(p)), {a, b});
}

// The adjoint flags are stored in the record's transpose fields, the same way exprMatMul stores
// its own.
VarPtr exprBatchMatMul(const VarPtr& x, const VarPtr& y, bool adjointX, bool adjointY) {
  BatchMatMulParamsObject p;
  p.transposeA = adjointX;
  p.transposeB = adjointY;
  return singleOutput(opRecord(OpType_BatchMatMul, std::move(p)), {x, y});
}

// The four settings go into fields that carry only numbers as names, so this mapping must stay in
// step with whatever reads the record: x4 across spatial, x6 channel shared, x8 epsilon, x10 the
// scale values.
VarPtr exprNormalize(const VarPtr& x, int32_t acrossSpatial, int32_t channelShared, float eps,
                     std::vector<float> scale) {
  NormalizeParamsObject p;
  p.x4 = acrossSpatial;
  p.x6 = channelShared;
  p.x8 = eps;
  p.x10 = std::move(scale);
  return singleOutput(opRecord(OpType_Normalize, std::move(p)), {x});
}

// General form behind the four named builders below. The type code is narrowed to 8 bits, and the
// named builders use 0 for product, 1 for sum, 2 for maximum and 3 for difference. The
// coefficients are stored for each type without a check of their count.
VarPtr exprEltwise(const VarPtr& a, const VarPtr& b, int32_t type, std::vector<float> coefficients) {
  EltwiseParamsObject p;
  p.type = int8_t(type);
  p.coefficients = std::move(coefficients);
  return singleOutput(opRecord(OpType_Eltwise, std::move(p)), {a, b});
}

VarPtr exprEltwiseProd(const VarPtr& a, const VarPtr& b, std::vector<float> coefficients) {
  return exprEltwise(a, b, 0, std::move(coefficients));
}
VarPtr exprEltwiseSum(const VarPtr& a, const VarPtr& b, std::vector<float> coefficients) {
  return exprEltwise(a, b, 1, std::move(coefficients));
}
VarPtr exprEltwiseMax(const VarPtr& a, const VarPtr& b, std::vector<float> coefficients) {
  return exprEltwise(a, b, 2, std::move(coefficients));
}
// With type 3 the operand order counts, and a is the first input.
VarPtr exprEltwiseSub(const VarPtr& a, const VarPtr& b, std::vector<float> coefficients) {
  return exprEltwise(a, b, 3, std::move(coefficients));
}

namespace {
// Arg-max and arg-min share one parameter record and differ only in the op type. The axis is
// stored as given, without a range check or a change of negative values; the other fields are set
// to 0.
VarPtr argExtreme(OpType type, const VarPtr& x, int32_t axis) {
  ArgMaxParamsObject p;
  p.outMaxVal = 0;
  p.topK = 0;
  p.axis = axis;
  p.x10 = 0;
  return singleOutput(opRecord(type, std::move(p)), {x});
}
}  // namespace

VarPtr exprArgMax(const VarPtr& x, int32_t axis) { return argExtreme(OpType_ArgMax, x, axis); }
VarPtr exprArgMin(const VarPtr& x, int32_t axis) { return argExtreme(OpType_ArgMin, x, axis); }

// This op has no parameters, so opRecord gets only the type. The meaning of each input follows
// from its position, which makes the order of the list part of the contract.
VarPtr exprUnravelIndex(const VarPtr& indices, const VarPtr& dims) {
  return singleOutput(opRecord(OpType_UnravelIndex), {indices, dims});
}

// The target shape is the third input and not a parameter, so it can be the result of other nodes.
VarPtr exprScatterNd(const VarPtr& indices, const VarPtr& updates, const VarPtr& shape) {
  return singleOutput(opRecord(OpType_ScatterNd), {indices, updates, shape});
}

// Depth and the on and off values are graph inputs and may be computed, while the axis is fixed in
// the record when the graph is built.
VarPtr exprOneHot(const VarPtr& indices, const VarPtr& depth, const VarPtr& onValue, const VarPtr& offValue,
                  int32_t axis) {
  OneHotParamsObject p;
  p.x4 = 1;
  p.axis = axis;
  return singleOutput(opRecord(OpType_OneHot, std::move(p)), {indices, depth, onValue, offValue});
}

VarPtr exprBroadcastTo(const VarPtr& x, const VarPtr& shape) {
  return singleOutput(opRecord(OpType_BroadcastTo), {x, shape});
}

// Start, stop and count are all variables, so the length of the result depends on the content of
// an input and not just on input shapes.
VarPtr exprLinSpace(const VarPtr& start, const VarPtr& stop, const VarPtr& count) {
  return singleOutput(opRecord(OpType_LinSpace), {start, stop, count});
}

namespace {
// Bundles the int8 data of one tensor. The per-tensor scales go into x10, apart from the scales in
// the scale field; the remaining fields keep their defaults.
std::unique_ptr<Int8QuantParamsObject> quantGroup(std::vector<int8_t> weights, std::vector<int32_t> bias,
                                                  std::vector<float> scales, std::vector<float> tensorScales) {
  auto q = std::make_unique<Int8QuantParamsObject>();
  q->weight = std::move(weights);
  q->bias = std::move(bias);
  q->scale = std::move(scales);
  q->x10 = std::move(tensorScales);
  return q;
}
}  // namespace

// Holds one quantisation group per operand and one for the result, in x6, x8 and x10. Only x and y
// become graph inputs; the groups are stored inside the op record. Type uses the same codes as
// exprEltwise.
VarPtr exprEltwiseInt8(const VarPtr& x, const VarPtr& y, int32_t type, std::vector<int8_t> xWeights,
                       std::vector<int32_t> xBias, std::vector<float> xScales, std::vector<float> xTensorScales,
                       std::vector<int8_t> yWeights, std::vector<int32_t> yBias, std::vector<float> yScales,
                       std::vector<float> yTensorScales, std::vector<int8_t> outWeights,
                       std::vector<int32_t> outBias, std::vector<float> outScales,
                       std::vector<float> outTensorScales) {
  EltwiseInt8ParamsObject p;
  p.x4 = int8_t(type);
  p.x6 = quantGroup(std::move(xWeights), std::move(xBias), std::move(xScales), std::move(xTensorScales));
  p.x8 = quantGroup(std::move(yWeights), std::move(yBias), std::move(yScales), std::move(yTensorScales));
  p.x10 = quantGroup(std::move(outWeights), std::move(outBias), std::move(outScales), std::move(outTensorScales));
  return singleOutput(opRecord(OpType_EltwiseInt8, std::move(p)), {x, y});
}

// Generates wrappers that differ only in the type code. The vectors are taken by value and moved
// on, so a caller that passes temporaries pays for no copy of the data.
#define HNQ_EXPRESS_ELTWISE_INT8(name, code)                                                                     \
  VarPtr name(const VarPtr& x, const VarPtr& y, std::vector<int8_t> xWeights, std::vector<int32_t> xBias,        \
              std::vector<float> xScales, std::vector<float> xTensorScales, std::vector<int8_t> yWeights,        \
              std::vector<int32_t> yBias, std::vector<float> yScales, std::vector<float> yTensorScales,          \
              std::vector<int8_t> outWeights, std::vector<int32_t> outBias, std::vector<float> outScales,        \
              std::vector<float> outTensorScales) {                                                              \
    return exprEltwiseInt8(x, y, code, std::move(xWeights), std::move(xBias), std::move(xScales),                \
                           std::move(xTensorScales), std::move(yWeights), std::move(yBias), std::move(yScales), \
                           std::move(yTensorScales), std::move(outWeights), std::move(outBias),                 \
                           std::move(outScales), std::move(outTensorScales));                                    \
  }
// The codes 0 to 3 must match those of the float builders exprEltwiseProd, exprEltwiseSum,
// exprEltwiseMax and exprEltwiseSub.
HNQ_EXPRESS_ELTWISE_INT8(exprEltwiseProdInt8, 0)
HNQ_EXPRESS_ELTWISE_INT8(exprEltwiseSumInt8, 1)
HNQ_EXPRESS_ELTWISE_INT8(exprEltwiseMaxInt8, 2)
HNQ_EXPRESS_ELTWISE_INT8(exprEltwiseSubInt8, 3)
#undef HNQ_EXPRESS_ELTWISE_INT8

VarPtr exprRandomUniform(const VarPtr& shape, ElementType type, int32_t seed, int32_t seed2, float low,
                         float high) {
  // All parameters are scalars, so the table can be opened at once, with no vector to create
  // beforehand. The two seeds go into x4 and x6, and the shape of the result is the node's only
  // input.
  flatbuffers::FlatBufferBuilder builder(32);
  RandomParamsBuilder params(builder);
  params.add_dataType(elementTypeToDataType(type));
  params.add_low(low);
  params.add_high(high);
  params.add_x4(seed);
  params.add_x6(seed2);
  return detail::finishedOp(builder, OpType_RandomUniform, OpParams_RandomParams, params.Finish(), {shape});
}

// Goes through the general binary builder with its code written out here, not taken from the list
// that generates the other binary operators. Operand order matters for a remainder.
VarPtr exprMod(const VarPtr& x, const VarPtr& y) { return exprBinaryOp(x, y, 19); }

}  // namespace hnq::express
