// Slice as "SplitD" (equal parts along one axis, one output per part), Split
// as "Split" (parts of any size along one axis), SliceTf as "Slice" (one box
// at constant offsets) and StridedSlice as "StridedSlice" with constant
// begin, end and strides laid out in the NPU's dimension order.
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

// SliceTf's box in the NPU's four dimensions: engine dimension k lies at NPU
// position convertAxisToNpu(k); the positions no engine dimension maps to
// have extent 1 and are taken whole. The box comes from the constant begin
// (negative values count from the end) and sizes (-1: the rest), as the
// engine's shape rule reads them.
bool npuBoxOf(const std::vector<Tensor*>& inputs, std::vector<int32_t>& offsets, std::vector<int32_t>& sizes) {
  if (inputs.size() != 3) return false;
  const Tensor* x = inputs[0];
  const int r = x->dimensionCount;
  if (r < 1 || r > 4) return false;
  if (!(channelFirst(x) || getTensorDescription(x)->format == DataFormat_NHWC)) return false;
  for (size_t k = 1; k <= 2; ++k) {
    const Tensor* t = inputs[k];
    if (!constantInts(t) || t->dimensionCount != 1 || t->extent(0) != r) return false;
  }
  const int32_t* begin = inputs[1]->data<int32_t>();
  const int32_t* size = inputs[2]->data<int32_t>();
  offsets.assign(4, 0);
  sizes.assign(4, 1);
  for (int k = 0; k < r; ++k) {
    const int32_t j = convertAxisToNpu(x, k);
    const int64_t extent = x->extent(k);
    const int64_t b = begin[k] < 0 ? int64_t(begin[k]) + extent : int64_t(begin[k]);
    const int64_t s = size[k] == -1 ? extent - b : int64_t(size[k]);
    if (j < 0 || j > 3 || b < 0 || s < 1 || b + s > extent) return false;
    offsets[size_t(j)] = int32_t(b);
    sizes[size_t(j)] = int32_t(s);
  }
  return true;
}

class HiAiSliceTfConverter : public HiAiOpConverter {
 public:
  // The box is fixed here, from the constants' data (later resizes keep it).
  HiAiSliceTfConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>& inputs)
      : HiAiOpConverter(backend, op) {
    std::vector<int32_t> offsets(4, 0), sizes(4, 1);
    npuBoxOf(inputs, offsets, sizes);
    const std::string n = opName();
    mConstStart = makeConstOperator(n + "_start_const", {4}, offsets.data(), 16, ge::DT_INT32, false);
    mConstSize = makeConstOperator(n + "_size_const", {4}, sizes.data(), 16, ge::DT_INT32, false);
  }
  // Computed begin or size tensors stay on the CPU: the NPU box is fixed when
  // the model is built.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    if (!hasName(op)) return false;
    if (inputs.size() == 3 && (!isConstant(inputs[1]) || !isConstant(inputs[2])))
      NPU_LOGE("slice tf not support input != const now !!! \n");
    std::vector<int32_t> offsets, sizes;
    return inputs.size() == 3 && !outputs.empty() && outputs[0]->dimensionCount == inputs[0]->dimensionCount &&
           getTensorDescription(outputs[0])->format == getTensorDescription(inputs[0])->format &&
           npuBoxOf(inputs, offsets, sizes) && inputHasProducer(backend, op, inputs, 0);
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    OperatorPtr p = mNpuBackend->producerOfTensor(inputIndex(mOp, 0));
    if (!p) return NOT_SUPPORTED;
    auto slice = std::make_shared<ge::Operator>(opName(), "Slice");
    slice->SetInput("input", *p).SetInput("offsets", *mConstStart).SetInput("size", *mConstSize);
    mNpuBackend->registerOutputOps(mOp, {slice}, outputs);
    return NO_ERROR;
  }

 private:
  OperatorPtr mConstStart, mConstSize;
};

// begin, end and strides in the NPU's four dimensions, with the begin and
// end masks; positions no engine dimension maps to take the whole (unit)
// extent.
struct NpuSlice {
  Ints begin{0, 0, 0, 0}, end{0, 0, 0, 0}, strides{1, 1, 1, 1};
  int64_t beginMask = 0xF, endMask = 0xF;
};

// Empty when the op's form has no NPU equivalent: the masks that add or drop
// dimensions (the NPU tensor keeps four), lists that are not one constant
// int32 value per dimension, a zero stride.
bool npuSliceOf(const std::vector<Tensor*>& inputs, const StridedSliceParams* p, NpuSlice& s) {
  if (p == nullptr || inputs.size() != 4) return false;
  const Tensor* x = inputs[0];
  const int r = x->dimensionCount;
  const DataFormat f = getTensorDescription(x)->format;
  if (r < 1 || r > 4 || !(channelFirst(x) || f == DataFormat_NHWC)) return false;
  if (p->ellipsisMask() != 0 || p->newAxisMask() != 0 || p->shrinkAxisMask() != 0) return false;
  for (int k = 1; k <= 3; ++k) {
    const Tensor* t = inputs[size_t(k)];
    if (!constantInts(t) || t->dimensionCount != 1 || t->extent(0) != r) return false;
  }
  const int32_t* b = inputs[1]->data<int32_t>();
  const int32_t* e = inputs[2]->data<int32_t>();
  const int32_t* st = inputs[3]->data<int32_t>();
  s = NpuSlice();
  for (int k = 0; k < r; ++k) {
    const int32_t j = convertAxisToNpu(x, k);
    if (j < 0 || j > 3 || st[k] == 0) return false;
    s.begin[size_t(j)] = b[k];
    s.end[size_t(j)] = e[k];
    s.strides[size_t(j)] = st[k];
    if (!(p->beginMask() >> k & 1)) s.beginMask &= ~(int64_t(1) << j);
    if (!(p->endMask() >> k & 1)) s.endMask &= ~(int64_t(1) << j);
  }
  return true;
}

class HiAiStridedSliceConverter : public HiAiOpConverter {
 public:
  HiAiStridedSliceConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>& inputs)
      : HiAiOpConverter(backend, op) {
    NpuSlice s;
    npuSliceOf(inputs, op->paramsAsStridedSliceParams(), s);
    mSlice = s;
    const std::string n = opName();
    auto ints = [](const Ints& v) {
      std::vector<int32_t> w(v.begin(), v.end());
      return w;
    };
    const auto b = ints(s.begin), e = ints(s.end), st = ints(s.strides);
    mConstBegin = makeConstOperator(n + "_b_const", {4}, b.data(), 16, ge::DT_INT32, false);
    mConstEnd = makeConstOperator(n + "_e_const", {4}, e.data(), 16, ge::DT_INT32, false);
    mConstStrides = makeConstOperator(n + "_s_const", {4}, st.data(), 16, ge::DT_INT32, false);
  }
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    NpuSlice s;
    return hasName(op) && !outputs.empty() && npuSliceOf(inputs, op->paramsAsStridedSliceParams(), s) &&
           inputHasProducer(backend, op, inputs, 0);
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    OperatorPtr p = mNpuBackend->producerOfTensor(inputIndex(mOp, 0));
    if (!p) return NOT_SUPPORTED;
    auto slice = std::make_shared<ge::Operator>(opName(), "StridedSlice");
    slice->SetInput("x", *p)
        .SetInput("begin", *mConstBegin)
        .SetInput("end", *mConstEnd)
        .SetInput("strides", *mConstStrides)
        .SetAttr("begin_mask", ge::AttrValue::CreateFrom(mSlice.beginMask))
        .SetAttr("end_mask", ge::AttrValue::CreateFrom(mSlice.endMask))
        .SetAttr("ellipsis_mask", ge::AttrValue::CreateFrom(int64_t(0)))
        .SetAttr("new_axis_mask", ge::AttrValue::CreateFrom(int64_t(0)))
        .SetAttr("shrink_axis_mask", ge::AttrValue::CreateFrom(int64_t(0)));
    mNpuBackend->registerOutputOps(mOp, {slice}, outputs);
    return NO_ERROR;
  }

 private:
  NpuSlice mSlice;
  OperatorPtr mConstBegin, mConstEnd, mConstStrides;
};

}  // namespace

void registerHiAiSliceConverter() { registerConverterFor<HiAiSliceConverter>({OpType_Slice}); }
void registerHiAiSplitConverter() { registerConverterFor<HiAiSplitConverter>({OpType_Split}); }
void registerHiAiSliceTfConverter() { registerConverterFor<HiAiSliceTfConverter>({OpType_SliceTf}); }
void registerHiAiStridedSliceConverter() { registerConverterFor<HiAiStridedSliceConverter>({OpType_StridedSlice}); }

}  // namespace hnq
