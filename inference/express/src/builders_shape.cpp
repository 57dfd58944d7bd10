// Data-movement and shape ops: reshape, transposition, concatenation and
// splitting, slicing, dimension insertion and removal, shape queries,
// filling, cropping, padding, resizing, block rearrangement and sequence
// reversal, plus the composed channel shuffle.
#include <android/log.h>

#include <cstring>
#include <utility>

#include "builder_util.h"
#include "hnq_core/utils.h"

namespace hnq::express {

using detail::allOutputs;
using detail::opRecord;
using detail::singleOutput;

// Builds graph nodes for ops that move or reshape data, with the same pattern throughout: fill a
// parameter record, wrap it with opRecord, attach the inputs through singleOutput or allOutputs.
// Some ops take a setting in the record and others as a further input variable, which can then be
// computed by the graph. exprSplit and exprUnstack must know their output count at build time and
// return an empty list when there is none. The two block ops read their int32 arguments at once
// through readNow and store them in the op. exprChannelShuffle adds no op of its own but chains
// other builders.
VarPtr exprReshape(const VarPtr& x, std::vector<int32_t> dims, int32_t layout) {
  ReshapeParamsObject p;
  p.dims = std::move(dims);
  p.dimsFormat = int8_t(layoutToFormat(layout));
  return singleOutput(opRecord(OpType_Reshape, std::move(p)), {x});
}

VarPtr exprReshapeFromInput(const VarPtr& x, const VarPtr& shape) {
  ReshapeParamsObject p;
  const VariableInfo* info = x != nullptr ? x->info() : nullptr;
  // The target dims stay unset in the record because they come from the second input. Only the
  // format is taken from x, with NHWC when x is null or has no info yet.
  p.dimsFormat = int8_t(info != nullptr ? layoutToFormat(info->layout) : DataFormat_NHWC);
  return singleOutput(opRecord(OpType_Reshape, std::move(p)), {x, shape});
}

VarPtr exprTranspose(const VarPtr& x, const VarPtr& permutation) {
  OpParams69Object p;
  p.x4 = 3;  // the permutation's data type: int32
  return singleOutput(opRecord(OpType_Transpose, std::move(p)), {x, permutation});
}

VarPtr exprTransposeList(const VarPtr& x, const std::vector<int32_t>& permutation) {
  // The list becomes a one-dimensional int32 constant, so {0, 2, 1} is a tensor with dims {3}.
  // exprTranspose can then take it like any other variable.
  VarPtr perm = exprConst(permutation.data(), {int32_t(permutation.size())}, LAYOUT_NHWC, kInt32);
  return exprTranspose(x, perm);
}

// Unlike exprTranspose, the order is stored in the op itself, so the node has x as its single
// input and the order is fixed at build time.
VarPtr exprPermute(const VarPtr& x, std::vector<int32_t> dims) {
  PermuteParamsObject p;
  p.dims = std::move(dims);
  return singleOutput(opRecord(OpType_Permute, std::move(p)), {x});
}

VarPtr exprConcat(const VarList& inputs, int32_t axis) {
  AxisParamsObject p;
  p.axis = axis;
  return singleOutput(opRecord(OpType_Concat, std::move(p)), inputs);
}

VarPtr exprStack(const VarList& inputs, int32_t axis) {
  PackParamsObject p;
  p.x4 = 0;
  p.axis = axis;
  return singleOutput(opRecord(OpType_Pack, std::move(p)), inputs);
}

VarList exprSplit(const VarPtr& x, std::vector<int32_t> points, int32_t axis) {
  // A single entry is the number of parts, several entries give one output each: {3} makes 3
  // outputs, and {2, 5, 9} makes 3 as well. The count has to be taken before points is moved into
  // the record below.
  const int n = points.size() == 1 ? points[0] : int(points.size());
  // An empty list, {0} and a negative single entry all end here with no outputs and no node.
  if (n <= 0) return {};
  SliceParamsObject p;
  p.axis = axis;
  p.slicePoints = std::move(points);
  p.x8 = 1;
  return allOutputs(opRecord(OpType_Slice, std::move(p)), {x}, n);
}

VarList exprUnstack(const VarPtr& x, int32_t axis) {
  // The output count is the input's extent: without an info there is none.
  const VariableInfo* info = x != nullptr ? x->info() : nullptr;
  // The test for empty dims also keeps r above zero, as the wrap of the axis below divides by it.
  if (info == nullptr || info->dims.empty()) return {};
  const int32_t r = int32_t(info->dims.size());
  // Brings the axis into 0..r-1 by wrapping, not by refusing it. With r = 4, axis -1 gives -1 - 0
  // = -1 and then 3; axis 5 gives 5 - 4 = 1; axis -6 gives -6 + 4 = -2 and then 2.
  int32_t a = axis - (axis / r) * r;
  if (a < 0) a += r;
  const int n = info->dims[size_t(a)];
  if (n <= 0) return {};
  AxisParamsObject p;
  // The wrapped axis is stored, so the op and the output count above refer to the same dimension.
  p.axis = a;
  return allOutputs(opRecord(OpType_Unpack, std::move(p)), {x}, n);
}

VarPtr exprSlice(const VarPtr& x, const VarPtr& begin, const VarPtr& size) {
  return singleOutput(opRecord(OpType_SliceTf), {x, begin, size});
}

VarPtr exprStridedSlice(const VarPtr& x, const VarPtr& begin, const VarPtr& end, const VarPtr& strides,
                        int32_t beginMask, int32_t endMask, int32_t ellipsisMask, int32_t newAxisMask,
                        int32_t shrinkAxisMask) {
  StridedSliceParamsObject p;
  p.x4 = 0;
  p.x6 = 1;
  p.beginMask = beginMask;
  p.endMask = endMask;
  p.ellipsisMask = ellipsisMask;
  p.newAxisMask = newAxisMask;
  p.shrinkAxisMask = shrinkAxisMask;
  return singleOutput(opRecord(OpType_StridedSlice, std::move(p)), {x, begin, end, strides});
}

VarPtr exprSqueeze(const VarPtr& x, std::vector<int32_t> axes) {
  SqueezeParamsObject p;
  p.squeezeDims = std::move(axes);
  return singleOutput(opRecord(OpType_Squeeze, std::move(p)), {x});
}

VarPtr exprUnsqueeze(const VarPtr& x, std::vector<int32_t> axes) {
  SqueezeParamsObject p;
  // Unsqueeze shares the record type of exprSqueeze: here squeezeDims holds the axes to insert,
  // and only the op type tells the two apart.
  p.squeezeDims = std::move(axes);
  return singleOutput(opRecord(OpType_Unsqueeze, std::move(p)), {x});
}

VarPtr exprExpandDims(const VarPtr& x, int32_t axis) {
  ExpandDimsParamsObject p;
  p.axis = axis;
  return singleOutput(opRecord(OpType_ExpandDims, std::move(p)), {x});
}

VarPtr exprExpandDimsFromInput(const VarPtr& x, const VarPtr& axis) {
  // The record is left at its defaults, as the axis comes from the second input and not from the
  // axis field.
  return singleOutput(opRecord(OpType_ExpandDims, ExpandDimsParamsObject()), {x, axis});
}

VarPtr exprShape(const VarPtr& x, bool nchw) {
  ModelOpObject op = opRecord(OpType_Shape);
  // The format is a field of the op and not of a parameter record, so the op is made first and
  // then changed. Without nchw it keeps the default from opRecord.
  if (nchw) op.defaultFormat = DataFormat_NCHW;
  return singleOutput(op, {x});
}

VarPtr exprRank(const VarPtr& x) { return singleOutput(opRecord(OpType_Rank), {x}); }
VarPtr exprSize(const VarPtr& x) { return singleOutput(opRecord(OpType_Size), {x}); }
VarPtr exprTile(const VarPtr& x, const VarPtr& multiples) { return singleOutput(opRecord(OpType_Tile), {x, multiples}); }
VarPtr exprFill(const VarPtr& dims, const VarPtr& value) {
  return singleOutput(opRecord(OpType_Fill, OpParams16Object()), {dims, value});
}
VarPtr exprZerosLike(const VarPtr& x) { return singleOutput(opRecord(OpType_ZerosLike), {x}); }
VarPtr exprZeroGrad(const VarPtr& x) { return singleOutput(opRecord(OpType_ZeroGrad), {x}); }

VarPtr exprCrop(const VarPtr& x, const VarPtr& reference, int32_t axis, std::vector<int32_t> offsets) {
  CropParamsObject p;
  p.axis = axis;
  p.offsets = std::move(offsets);
  return singleOutput(opRecord(OpType_Crop, std::move(p)), {x, reference});
}

VarPtr exprPad(const VarPtr& x, const VarPtr& pads, int32_t mode) {
  PadParamsObject p;
  // The range is tested before the cast to int8, so 257 becomes 0 and not 1. Modes 0, 1 and 2 are
  // kept; -1 or 3 also become 0.
  p.mode = int8_t(mode >= 0 && mode <= 2 ? mode : 0);
  return singleOutput(opRecord(OpType_Padding, std::move(p)), {x, pads});
}

VarPtr exprResize(const VarPtr& x, float xScale, float yScale) {
  ResizeParamsObject p;
  p.xScale = xScale;
  p.yScale = yScale;
  return singleOutput(opRecord(OpType_Resize, std::move(p)), {x});
}

VarPtr exprInterp(const VarList& inputs, float widthScale, float heightScale, int32_t outputWidth,
                  int32_t outputHeight, int32_t resizeType, bool alignCorners) {
  InterpParamsObject p;
  p.widthScale = widthScale;
  p.heightScale = heightScale;
  p.outputWidth = outputWidth;
  p.outputHeight = outputHeight;
  p.resizeType = resizeType;
  p.alignCorners = alignCorners;
  // From here on the values are fixed and not open to the caller: no half-pixel centres, no
  // offsets and transformation mode 0. This leaves alignCorners as the caller's one choice of how
  // coordinates are mapped.
  p.halfPixelCenters = false;
  p.widthOffset = 0;
  p.heightOffset = 0;
  p.cubicCoeffA = -0.75f;
  p.ctm = CoordinateTransformationMode(0);
  return singleOutput(opRecord(OpType_Interp, std::move(p)), inputs);
}

VarPtr exprSpaceToDepth(const VarPtr& x, int32_t blockSize) {
  DepthSpaceParamsObject p;
  p.blockSize = blockSize;
  p.mode = 0;
  return singleOutput(opRecord(OpType_SpaceToDepth, std::move(p)), {x});
}

VarPtr exprDepthToSpace(const VarPtr& x, int32_t blockSize) {
  DepthSpaceParamsObject p;
  p.blockSize = blockSize;
  p.mode = 0;
  return singleOutput(opRecord(OpType_DepthToSpace, std::move(p)), {x});
}

namespace {

// The int32 content of `v` as a tensor record, read now. Null when there is
// nothing to read or the content is not int32.
std::unique_ptr<TensorDataObject> readNow(const VarPtr& v) {
  if (v == nullptr) return nullptr;
  const VariableInfo* info = v->info();
  if (info == nullptr || info->type != kInt32) return nullptr;
  const auto* data = static_cast<const int32_t*>(v->readData(false));
  // A null pointer is a failure only when there should be content. An empty int32 variable still
  // gives a record, with dims but no values, so callers can tell empty from unreadable.
  if (data == nullptr && info->size > 0) return nullptr;
  auto t = std::make_unique<TensorDataObject>();
  t->dims = info->dims;
  t->format = layoutToFormat(info->layout);
  t->dataType = elementTypeToDataType(info->type);
  // The values are copied into the record, so it does not depend on the variable's memory
  // afterwards.
  if (info->size > 0) t->int32s.assign(data, data + info->size);
  return t;
}

// Only x becomes an input of the node; the other two are read now and stored in the op, so later
// changes to them do not reach it. Either one being unreadable or not int32 gives null before any
// node is made.
VarPtr spaceBatch(OpType type, const VarPtr& x, const VarPtr& blockShape, const VarPtr& second) {
  std::unique_ptr<TensorDataObject> block = readNow(blockShape);
  if (block == nullptr) return nullptr;
  std::unique_ptr<TensorDataObject> other = readNow(second);
  if (other == nullptr) return nullptr;
  SpaceBatchParamsObject p;
  p.blockShape = std::move(block);
  p.padding = std::move(other);
  return singleOutput(opRecord(type, std::move(p)), {x});
}

}  // namespace

// The crops go into the record's padding field, the same one that exprSpaceToBatchND uses for its
// paddings; the op type decides how they are meant.
VarPtr exprBatchToSpaceND(const VarPtr& x, const VarPtr& blockShape, const VarPtr& crops) {
  return spaceBatch(OpType_BatchToSpaceND, x, blockShape, crops);
}

VarPtr exprSpaceToBatchND(const VarPtr& x, const VarPtr& blockShape, const VarPtr& paddings) {
  return spaceBatch(OpType_SpaceToBatchND, x, blockShape, paddings);
}

VarPtr exprReverseSequence(const VarPtr& x, const VarPtr& lengths, int32_t batchDim, int32_t sequenceDim) {
  ReverseSequenceParamsObject p;
  p.batchDim = batchDim;
  p.seqDim = sequenceDim;
  return singleOutput(opRecord(OpType_ReverseSequence, std::move(p)), {x, lengths});
}

// Interleaves the channel groups by a reshape, a swap and a reshape back. With 6 channels and
// group 2, channels 0 1 2 3 4 5 become the rows 0 1 2 and 3 4 5, and the swap reads them out as 0
// 3 1 4 2 5. The channel count must be a multiple of group. The result is NC4HW4 whatever layout x
// had.
VarPtr exprChannelShuffle(const VarPtr& x, int32_t group) {
  VarPtr y = exprConvert(x, LAYOUT_NHWC);
  // In NHWC the channel is the last axis, so it can be split without touching the others: 0 keeps
  // an extent and -1 takes what is left, here channels / group.
  y = exprReshape(y, {0, 0, 0, group, -1}, LAYOUT_NHWC);
  y = exprTransposeList(y, {0, 1, 2, 4, 3});
  y = exprReshape(y, {0, 0, 0, -1}, LAYOUT_NHWC);
  return exprConvert(y, LAYOUT_NC4HW4);
}

}  // namespace hnq::express
