// Operator builders: leaves, element-wise unary and binary ops, the cast,
// reductions and the layout conversion.
#include <android/log.h>

#include <cstring>

#include "builder_util.h"
#include "hnq_core/utils.h"
#include "hnq_express/builders.h"
#include "hnq_model/object_form.h"

namespace hnq::express {

using detail::finishedOp;

namespace {

// Shared by the leaf builders below. It describes the tensor in a VariableInfo, wraps it in an
// input node of the given kind and hands back output 0 of that node, or null when no node could be
// created. Null data is what exprPlaceholder passes for a tensor without content yet.
VarPtr leaf(std::vector<int32_t> dims, int32_t layout, ElementType type, const void* data, InputKind kind) {
  VariableInfo info;
  info.dims = std::move(dims);
  info.layout = layout;
  info.type = type;
  // MEMORY_COPY matters here: exprScalar(float) and exprConstFill pass the address of a local that
  // is gone once they return.
  NodePtr node = ExprNode::createInput(info, data, kind, MEMORY_COPY);
  return node != nullptr ? Variable::create(node, 0) : nullptr;
}

// The element count comes from syncSize() and not from a product taken here, so the buffer has the
// size that VariableInfo works out for these dims and this layout.
std::vector<float> filled(const std::vector<int32_t>& dims, int32_t layout, float value) {
  VariableInfo info;
  info.dims = dims;
  info.layout = layout;
  info.syncSize();
  return std::vector<float>(size_t(info.size), value);
}

}  // namespace

VarPtr exprPlaceholder(std::vector<int32_t> dims, int32_t layout, ElementType type) {
  return leaf(std::move(dims), layout, type, nullptr, INPUT_PLACEHOLDER);
}

// Empty dims make this a scalar, so data has to point at one element of the given type.
VarPtr exprScalar(const void* data, ElementType type) { return leaf({}, LAYOUT_NHWC, type, data, INPUT_CONSTANT); }

VarPtr exprScalar(float value) { return exprScalar(&value, kFloat32); }

VarPtr exprConst(const void* data, std::vector<int32_t> dims, int32_t layout, ElementType type) {
  return leaf(std::move(dims), layout, type, data, INPUT_CONSTANT);
}

VarPtr exprConstFill(std::vector<int32_t> dims, int32_t layout, float value) {
  // The values must be built before the next line moves dims away. A shape without elements gives
  // an empty vector, and the leaf then gets null data.
  const std::vector<float> values = filled(dims, layout, value);
  return leaf(std::move(dims), layout, kFloat32, values.empty() ? nullptr : values.data(), INPUT_CONSTANT);
}

VarPtr exprTrainable(const void* data, std::vector<int32_t> dims, int32_t layout, ElementType type) {
  VarPtr v = exprConst(data, std::move(dims), layout, type);
  v->freeze(INPUT_TRAINABLE);
  return v;
}

VarPtr exprTrainableFill(std::vector<int32_t> dims, int32_t layout, float value) {
  VarPtr v = exprConstFill(std::move(dims), layout, value);
  v->freeze(INPUT_TRAINABLE);
  return v;
}

// A shallow clone is a second Variable on the same node and output index, so it shares its content
// with x. A deep clone reads x and copies the bytes into a fresh placeholder that has no link to
// the graph behind x.
VarPtr exprClone(const VarPtr& x, bool deep) {
  if (x == nullptr || x->node() == nullptr) return nullptr;
  if (!deep) return Variable::create(x->node(), x->index());
  const VariableInfo* info = x->info();
  const void* from = x->readData(false);
  if (info == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Source buffer info is not available.\n");
    return nullptr;
  }
  // A clone whose source cannot be read would claim content it does not hold.
  if (from == nullptr) return nullptr;
  VarPtr copy = exprPlaceholder(info->dims, info->layout, info->type);
  void* to = copy->writeData(true);
  // The length is elements times bytes per element, so six 4-byte floats copy 24 bytes.
  if (to != nullptr && info->size != 0) std::memcpy(to, from, size_t(info->size) * size_t(info->type.bytes()));
  return copy;
}

// Builds a layout conversion node, unless x is known to be in the wanted layout. When x has no
// info yet, its layout can't be compared and the node is built anyway.
VarPtr exprConvert(const VarPtr& x, int32_t layout) {
  // Already in that layout: nothing to convert, the caller keeps its handle.
  if (x != nullptr && x->info() != nullptr && x->info()->layout == layout) return x;
  ModelOpObject op;
  op.type = OpType_ConvertTensor;
  TensorConvertParamsObject p;
  // The execution takes the source layout from its input tensor.
  p.source = DataFormat_NCHW;
  p.dest = layoutToFormat(layout);
  op.params.set(std::move(p));
  return Variable::create(exprFromOpObject(op, {x}, 1), 0);
}

// Lets a caller feed an input in another layout while the graph behind it keeps the old one. The
// new placeholder p takes the data, c converts it back to the old layout, and c takes the place of
// the input. The caller has to fill the returned p from then on; with an equal layout it gets its
// own input back.
VarPtr exprChangeInputLayout(const VarPtr& input, int32_t layout) {
  if (input == nullptr) return nullptr;
  const VariableInfo* info = input->info();
  if (info == nullptr) return nullptr;
  if (info->layout == layout) return input;
  const int32_t oldLayout = info->layout;
  VarPtr p = exprPlaceholder(info->dims, layout, info->type);
  VarPtr c = exprConvert(p, oldLayout);
  // The parameter is a const reference, so replace() works on a local copy of the handle.
  VarPtr handle = input;
  Variable::replace(handle, c);
  return p;
}

NodePtr exprFromOpObject(const ModelOpObject& op, const VarList& inputs, int outputCount) {
  return ExprNode::createFromOp(op, inputs, outputCount);
}

VarPtr exprUnaryOp(const VarPtr& x, int32_t code) {
  // 32 is only the starting size in bytes; the builder grows when it needs more.
  flatbuffers::FlatBufferBuilder builder(32);
  UnaryOpParamsBuilder params(builder);
  params.add_opType(code);
  return finishedOp(builder, OpType_UnaryOp, OpParams_UnaryOpParams, params.Finish(), {x});
}

VarPtr exprBinaryOp(const VarPtr& x, const VarPtr& y, int32_t code) {
  flatbuffers::FlatBufferBuilder builder(32);
  BinaryOpParamsBuilder params(builder);
  params.add_opType(code);
  return finishedOp(builder, OpType_BinaryOp, OpParams_BinaryOpParams, params.Finish(), {x, y});
}

// Only the target type is recorded. Nothing compares it with the type of x, so a cast to the same
// type still adds a node.
VarPtr exprCast(const VarPtr& x, ElementType target) {
  ModelOpObject op;
  op.type = OpType_Cast;
  op.defaultFormat = DataFormat_NHWC;
  CastParamsObject p;
  p.x4 = 0;
  p.dstType = elementTypeToDataType(target);
  op.params.set(std::move(p));
  return Variable::create(exprFromOpObject(op, {x}, 1), 0);
}

// Each entry of the included list expands to one builder that fixes the operation code. Both
// macros must be defined before the include, and they are undefined right after it so that they
// don't leak further.
#define HNQ_EXPRESS_UNARY(name, code) \
  VarPtr name(const VarPtr& x) { return exprUnaryOp(x, code); }
#define HNQ_EXPRESS_BINARY(name, code) \
  VarPtr name(const VarPtr& x, const VarPtr& y) { return exprBinaryOp(x, y, code); }
#include "hnq_express/elementwise_codes.inc"
#undef HNQ_EXPRESS_UNARY
#undef HNQ_EXPRESS_BINARY

// Element-wise addition of two variables under a second name, not a reduction over axes.
VarPtr exprSum(const VarPtr& x, const VarPtr& y) { return exprAdd(x, y); }

VarPtr exprReduce(const VarPtr& x, const std::vector<int32_t>& axes, int8_t operation, bool keepDims) {
  flatbuffers::FlatBufferBuilder builder(32);
  flatbuffers::Offset<flatbuffers::Vector<int32_t>> dims;
  // FlatBuffers doesn't allow a vector to be created while a table is open, so this has to come
  // before the ReductionParamsBuilder. With empty axes the dims field is left out of the table.
  if (!axes.empty()) dims = builder.CreateVector(axes);
  ReductionParamsBuilder params(builder);
  params.add_operation(operation);
  params.add_keepDims(keepDims);
  if (!axes.empty()) params.add_dims(dims);
  return finishedOp(builder, OpType_Reduction, OpParams_ReductionParams, params.Finish(), {x});
}

// The axes are a second graph input here and the dims field stays unset, so they can be computed
// by other nodes.
VarPtr exprReduceFromInput(const VarPtr& x, const VarPtr& axes, int8_t operation, bool keepDims) {
  flatbuffers::FlatBufferBuilder builder(1024);
  ReductionParamsBuilder params(builder);
  params.add_operation(operation);
  params.add_keepDims(keepDims);
  return finishedOp(builder, OpType_Reduction, OpParams_ReductionParams, params.Finish(), {x, axes});
}

// One list entry gives two builders with the same operation code: one takes the axes as numbers,
// the other, with FromInput added to its name, takes them as a variable.
#define HNQ_EXPRESS_REDUCE(name, code)                                                  \
  VarPtr name(const VarPtr& x, const std::vector<int32_t>& axes, bool keepDims) {       \
    return exprReduce(x, axes, code, keepDims);                                         \
  }                                                                                     \
  VarPtr name##FromInput(const VarPtr& x, const VarPtr& axes, bool keepDims) {          \
    return exprReduceFromInput(x, axes, code, keepDims);                                \
  }
#include "hnq_express/reduce_codes.inc"
#undef HNQ_EXPRESS_REDUCE

// Mean of the squared distances from the mean, so it divides by n and not by n - 1. For 1, 2, 3, 4
// the mean is 2.5, the squares are 2.25, 0.25, 0.25, 2.25 and the result is 1.25.
VarPtr exprReduceVariance(const VarPtr& x, const std::vector<int32_t>& axes, bool keepDims) {
  // The inner mean keeps its reduced axes as size 1 whatever keepDims says, so that it broadcasts
  // against x in the subtraction. The caller's keepDims applies only to the outer mean.
  VarPtr m = exprReduceMean(x, axes, true);
  VarPtr d = exprSubtract(x, m);
  VarPtr s = exprSquare(d);
  return exprReduceMean(s, axes, keepDims);
}

}  // namespace hnq::express
