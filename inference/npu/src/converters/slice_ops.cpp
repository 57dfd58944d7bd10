// Slice as "SplitD" (equal parts along one axis, one output per part) and
// StridedSlice as "StridedSlice" with constant begin, end and strides laid out
// in the NPU's dimension order.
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
void registerHiAiStridedSliceConverter() { registerConverterFor<HiAiStridedSliceConverter>({OpType_StridedSlice}); }

}  // namespace hnq
