// Slice as "SplitD" (equal parts along one axis, one output per part), Split
// as "Split" (parts of any size along one axis), SliceTf as "Slice" (one box
// at constant offsets) and StridedSlice as "StridedSlice" with constant
// begin, end and strides and the masks laid out in the NPU's dimension order.
#include "converter_common.h"

namespace hnq {
namespace {

using Ints = std::vector<int64_t>;

bool outputIndexesMatch(const ModelOp* op, const std::vector<Tensor*>& outputs) {
  return op->outputIndexes() != nullptr && op->outputIndexes()->size() == outputs.size() && !outputs.empty();
}

class HiAiSliceConverter : public HiAiOpConverter {
 public:
  HiAiSliceConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&) : HiAiOpConverter(backend, op) {}

  static int32_t engineAxis(const ModelOp* op, const Tensor* in) {
    int32_t a = op->paramsAsSliceParams()->axis();
    return a < 0 ? a + in->dimensionCount : a;
  }

  // The NPU cuts equal parts: the outputs must be that cut, whatever slice
  // points the op carries.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    if (!hasName(op) || op->paramsAsSliceParams() == nullptr || inputs.empty() || !outputIndexesMatch(op, outputs))
      return false;
    const Tensor* in = inputs[0];
    const int32_t a = engineAxis(op, in);
    if (a < 0 || a >= in->dimensionCount || convertAxisToNpu(in, a) < 0) return false;
    const int32_t part = outputs[0]->dimensionCount > a ? outputs[0]->extent(a) : 0;
    if (part < 1 || int64_t(part) * int64_t(outputs.size()) != in->extent(a)) return false;
    for (const Tensor* out : outputs) {
      if (out->dimensionCount != in->dimensionCount || getTensorDescription(out)->format != getTensorDescription(in)->format)
        return false;
      for (int k = 0; k < in->dimensionCount; ++k)
        if (out->extent(k) != (k == a ? part : in->extent(k))) return false;
    }
    return inputHasProducer(backend, op, inputs, 0);
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    OperatorPtr p = mNpuBackend->findProducerOp(mOp, 0);
    if (!p) return NOT_SUPPORTED;
    const std::string n = opName();
    auto split = std::make_shared<ge::Operator>(n, "SplitD");
    split->DynamicOutputRegister("y", uint32_t(outputs.size()));
    split->SetInput("x", *p)
        .SetAttr("split_dim", ge::AttrValue::CreateFrom(int64_t(convertAxisToNpu(inputs[0], engineAxis(mOp, inputs[0])))))
        .SetAttr("num_split", ge::AttrValue::CreateFrom(int64_t(outputs.size())));
    registerSelectedOutputs(mNpuBackend, mOp, n, split, outputs);
    return NO_ERROR;
  }
};

// Split (op type 88) cut by its SliceParams axis into as many parts as it has
// outputs, each part as large as its output. The engine has no CPU execution
// for this op type, so its outputs feed further NPU operators only: an op
// whose output is a model output is refused (its parts are reached through
// per-output selectors, which are not model outputs).
class HiAiSplitConverter : public HiAiOpConverter {
 public:
  HiAiSplitConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&) : HiAiOpConverter(backend, op) {}

  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    if (!hasName(op) || op->paramsAsSliceParams() == nullptr || inputs.empty() || !outputIndexesMatch(op, outputs))
      return false;
    const Tensor* in = inputs[0];
    const int32_t a = HiAiSliceConverter::engineAxis(op, in);
    const int32_t npuAxis = a >= 0 && a < in->dimensionCount ? convertAxisToNpu(in, a) : -1;
    if (npuAxis < 0 || npuAxis > 3 || in->dimensionCount > 4 || !(channelFirst(in) || channelsLastTensor(in)))
      return false;
    int64_t total = 0;
    for (const Tensor* out : outputs) {
      if (getTensorDescription(out)->role == ROLE_OUTPUT) return false;
      if (out->dimensionCount != in->dimensionCount || getTensorDescription(out)->format != getTensorDescription(in)->format)
        return false;
      for (int k = 0; k < in->dimensionCount; ++k)
        if (k != a && out->extent(k) != in->extent(k)) return false;
      if (out->extent(a) < 1) return false;
      total += out->extent(a);
    }
    return total == in->extent(a) && inputHasProducer(backend, op, inputs, 0);
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    OperatorPtr p = mNpuBackend->producerOfTensor(inputIndex(mOp, 0));
    if (!p) return NOT_SUPPORTED;
    const std::string n = opName();
    const int32_t a = HiAiSliceConverter::engineAxis(mOp, inputs[0]);
    auto split = std::make_shared<ge::Operator>(n, "Split");
    split->DynamicOutputRegister("y", uint32_t(outputs.size()));
    std::vector<int64_t> sizes;
    for (const Tensor* out : outputs) sizes.push_back(out->extent(a));
    split->SetInput("x", *p)
        .SetAttr("axis", ge::AttrValue::CreateFrom(int64_t(convertAxisToNpu(inputs[0], a))))
        .SetAttr("output_num", ge::AttrValue::CreateFrom(int64_t(outputs.size())))
        .SetAttr("size_split", ge::AttrValue::CreateFrom(sizes));
    registerSelectedOutputs(mNpuBackend, mOp, n, split, outputs);
    return NO_ERROR;
  }

 private:
  static bool channelsLastTensor(const Tensor* t) { return getTensorDescription(t)->format == DataFormat_NHWC; }
};

// SliceTf's start or size constant: the tensor's int32 values copied as
// they are, declared float32 with the shape {d0, d1, d2, d3} of the tensor's
// first four extents ({d0, d3, d1, d2} for a channels-last one), an extent
// the tensor does not have being 0.
OperatorPtr sliceTfConstant(const std::string& name, const Tensor* t) {
  Ints d(4, 0);
  for (int k = 0; k < 4 && k < t->dimensionCount; ++k) d[size_t(k)] = t->extent(k);
  if (t->dimensionOrder() == DIMENSION_NHWC) d = {d[0], d[3], d[1], d[2]};
  const size_t bytes = t->host != nullptr ? size_t(t->elementCount()) * 4 : 0;
  return makeConstOperator(name, d, t->host, bytes);
}

class HiAiSliceTfConverter : public HiAiOpConverter {
 public:
  // The box is fixed here, from the constants' data (later resizes keep it).
  HiAiSliceTfConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>& inputs)
      : HiAiOpConverter(backend, op) {
    if (inputs.size() != 3) {
      valid_ = false;
      return;
    }
    if (!isConstant(inputs[1]) || !isConstant(inputs[2])) NPU_LOGE("slice tf not support input != const now !!! \n");
    // The constants' values are copied as int32 words.
    if (!constantInts(inputs[1]) || !constantInts(inputs[2])) {
      valid_ = false;
      return;
    }
    const std::string n = opName();
    mConstStart = sliceTfConstant(n + "_start_const", inputs[1]);
    mConstSize = sliceTfConstant(n + "_size_const", inputs[2]);
  }
  // The toolkit's box takes offsets and sizes in the NPU's dimension order
  // as they stand: the engine's, for a channel-first 4-D input and four
  // constant values each; offsets count from the start, sizes are positive
  // or -1 (the rest). Other forms stay on the CPU.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    if (!hasName(op) || inputs.size() != 3 || outputs.empty()) return false;
    if (!isConstant(inputs[1]) || !isConstant(inputs[2])) {
      NPU_LOGE("slice tf not support input != const now !!! \n");
      return false;
    }
    const Tensor* x = inputs[0];
    if (x->dimensionCount != 4 || !channelFirst(x) || !channelFirst(outputs[0])) return false;
    for (size_t k = 1; k <= 2; ++k) {
      const Tensor* t = inputs[k];
      if (!constantInts(t) || t->dimensionCount != 1 || t->extent(0) != 4) return false;
    }
    const int32_t* begin = inputs[1]->data<int32_t>();
    const int32_t* size = inputs[2]->data<int32_t>();
    for (int k = 0; k < 4; ++k) {
      const int64_t s = size[k] == -1 ? int64_t(x->extent(k)) - begin[k] : int64_t(size[k]);
      if (begin[k] < 0 || s < 1 || begin[k] + s > x->extent(k)) return false;
    }
    return inputHasProducer(backend, op, inputs, 0);
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (!valid_) return NOT_SUPPORTED;
    mNpuBackend->mapGraphInput(inputs, mOp);
    OperatorPtr p = mNpuBackend->findProducerOp(mOp, 0);
    if (!p) return NOT_SUPPORTED;
    auto slice = std::make_shared<ge::Operator>(opName(), "Slice");
    slice->SetInput("input", *p).SetInput("offsets", *mConstStart).SetInput("size", *mConstSize);
    mNpuBackend->registerOutputOps(mOp, {slice}, outputs);
    return NO_ERROR;
  }

 private:
  OperatorPtr mConstStart, mConstSize;
};

// StridedSlice's begin, end and strides in the NPU's four dimensions, taken
// from a list of n values held by a tensor t: one to three values are those
// of a channels-last tensor of that rank (its last dimension the NPU's
// channels), four are in t's own layout; the dimensions the list does not
// name take the fill value.
Ints toNpuOrder(const std::vector<int64_t>& v, const Tensor* t, int64_t f) {
  switch (v.size()) {
    case 1: return {f, v[0], f, f};
    case 2: return {f, v[1], v[0], f};
    case 3: return {f, v[2], v[0], v[1]};
    case 4: {
      const DataFormat format = getTensorDescription(t)->format;
      if (format == DataFormat_NCHW || format == DataFormat_NC4HW4) return {v[0], v[1], v[2], v[3]};
      if (format == DataFormat_NHWC) return {v[0], v[3], v[1], v[2]};
      return {1, 1, 1, 1};
    }
    default: return {};
  }
}

// An engine mask over the n entries of t in the NPU's order: bit j is set
// when the entry at NPU position j has its bit (or the fill is set there).
int64_t toNpuMask(int32_t mask, const Tensor* t, int64_t f) {
  std::vector<int64_t> v;
  for (int i = 0; i < t->extent(0); ++i) v.push_back(mask & (1 << i));
  const Ints r = toNpuOrder(v, t, f);
  int64_t out = 0;
  for (size_t j = 0; j < r.size(); ++j)
    if (r[j] > 0) out |= int64_t(1) << j;
  return out;
}

class HiAiStridedSliceConverter : public HiAiOpConverter {
 public:
  HiAiStridedSliceConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>& inputs)
      : HiAiOpConverter(backend, op) {
    const std::string n = opName();
    const char* suffixes[3] = {"_b_const", "_e_const", "_s_const"};
    const int64_t fills[3] = {0, 0, 1};
    OperatorPtr* members[3] = {&mConstBegin, &mConstEnd, &mConstStrides};
    const StridedSliceParams* p = op->paramsAsStridedSliceParams();
    if (p == nullptr || !listsReadable(inputs)) {
      valid_ = false;
      return;
    }
    for (size_t k = 1; k <= 3; ++k) {
      const Tensor* t = inputs[k];
      const int32_t* d = t->data<int32_t>();
      const Ints order = toNpuOrder(std::vector<int64_t>(d, d + t->extent(0)), t, fills[k - 1]);
      const std::vector<int32_t> values(order.begin(), order.end());
      *members[k - 1] = makeConstOperator(n + suffixes[k - 1], {4}, values.data(), 16, ge::DT_INT32, false);
    }
    mBeginMask = toNpuMask(p->beginMask(), inputs[1], 1);
    mEndMask = toNpuMask(p->endMask(), inputs[1], 1);
    mEllipsisMask = p->ellipsisMask();
    mNewAxisMask = p->newAxisMask();
    mShrinkAxisMask = toNpuMask(p->shrinkAxisMask(), inputs[1], 0);
  }
  // Begin, end and strides as constant int32 lists of one to four values in
  // host memory, one length for all three: what the constructor reads.
  static bool listsReadable(const std::vector<Tensor*>& inputs) {
    if (inputs.size() != 4) return false;
    for (size_t k = 1; k <= 3; ++k) {
      const Tensor* t = inputs[k];
      if (!constantInts(t) || t->dimensionCount != 1 || t->extent(0) < 1 || t->extent(0) > 4 ||
          t->extent(0) != inputs[1]->extent(0) || t->elementCount() < t->extent(0))
        return false;
    }
    return true;
  }
  // Needs its parameters and constant int32 lists of one to four values
  // each, one length for all three (a list of another length has no NPU
  // order), laid out as the input is: one to three values for a
  // channels-last input of that rank, four for a 4-D input of the lists'
  // own family of layouts (channel-first or channels-last). Every mask is
  // taken; the ellipsis and new-axis masks pass in the engine's order.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    if (!hasName(op) || outputs.empty() || op->paramsAsStridedSliceParams() == nullptr || !listsReadable(inputs))
      return false;
    const Tensor* x = inputs[0];
    const int n = inputs[1]->extent(0);
    const bool xLast = getTensorDescription(x)->format == DataFormat_NHWC;
    if (n < 4) {
      if (!xLast || x->dimensionCount != n) return false;
    } else {
      for (size_t k = 1; k <= 3; ++k) {
        const bool tLast = getTensorDescription(inputs[k])->format == DataFormat_NHWC;
        if (tLast != xLast || (!tLast && !channelFirst(inputs[k]))) return false;
      }
      if (x->dimensionCount != 4 || !(xLast || channelFirst(x))) return false;
    }
    return inputHasProducer(backend, op, inputs, 0);
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (!valid_) return NOT_SUPPORTED;
    mNpuBackend->mapGraphInput(inputs, mOp);
    OperatorPtr p = mNpuBackend->producerOfTensor(inputIndex(mOp, 0));
    if (!p) return NOT_SUPPORTED;
    auto slice = std::make_shared<ge::Operator>(opName(), "StridedSlice");
    slice->SetInput("x", *p)
        .SetInput("begin", *mConstBegin)
        .SetInput("end", *mConstEnd)
        .SetInput("strides", *mConstStrides)
        .SetAttr("begin_mask", ge::AttrValue::CreateFrom(mBeginMask))
        .SetAttr("end_mask", ge::AttrValue::CreateFrom(mEndMask))
        .SetAttr("ellipsis_mask", ge::AttrValue::CreateFrom(mEllipsisMask))
        .SetAttr("new_axis_mask", ge::AttrValue::CreateFrom(mNewAxisMask))
        .SetAttr("shrink_axis_mask", ge::AttrValue::CreateFrom(mShrinkAxisMask));
    mNpuBackend->registerOutputOps(mOp, {slice}, outputs);
    return NO_ERROR;
  }

 private:
  OperatorPtr mConstBegin, mConstEnd, mConstStrides;
  int64_t mBeginMask = 0, mEndMask = 0, mEllipsisMask = 0, mNewAxisMask = 0, mShrinkAxisMask = 0;
};

}  // namespace

void registerHiAiSliceConverter() { registerConverterFor<HiAiSliceConverter>({OpType_Slice}); }
void registerHiAiSplitConverter() { registerConverterFor<HiAiSplitConverter>({OpType_Split}); }
void registerHiAiSliceTfConverter() { registerConverterFor<HiAiSliceTfConverter>({OpType_SliceTf}); }
void registerHiAiStridedSliceConverter() { registerConverterFor<HiAiStridedSliceConverter>({OpType_StridedSlice}); }

}  // namespace hnq
