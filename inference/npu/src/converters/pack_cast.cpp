// Pack as "Pack" of every input followed by a "Reshape" to the output's NPU
// shape; Cast as "Cast"; ConvertTensor (a layout change, no change of the
// values an NPU tensor holds) as "Reshape".
#include "converter_common.h"

namespace hnq {
namespace {

// The toolkit's number of an engine element type; -1 without one.
int64_t hiaiTypeOf(ElementType t) {
  if (t.lanes != 1) return -1;
  if (t.code == 2) return t.bits == 32 ? 0 : t.bits == 64 ? 11 : -1;
  if (t.code == 0) return t.bits == 8 ? 2 : t.bits == 16 ? 6 : t.bits == 32 ? 3 : t.bits == 64 ? 9 : -1;
  if (t.code == 1 && t.bits == 8) return 4;
  return -1;
}

// The toolkit's number of a model data-type code; -1 without one.
int64_t hiaiTypeOfCode(int32_t code) {
  switch (code) {
    case 1: return 0;   // float32
    case 2: return 11;  // float64
    case 3: return 3;   // int32
    case 4: return 4;   // uint8
    case 5: return 6;   // int16
    case 6: return 2;   // int8
    case 9: return 9;   // int64
    default: return -1;
  }
}

class HiAiPackConverter : public HiAiOpConverter {
 public:
  HiAiPackConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&) : HiAiOpConverter(backend, op) {}

  // The new dimension's position among the output's dimensions.
  static int32_t axisOf(const ModelOp* op, const Tensor* in) {
    const int32_t a = op->paramsAsPackParams()->axis();
    return a < 0 ? a + in->dimensionCount + 1 : a;
  }
  // Channel-first inputs keep the engine's element order on the NPU, so the
  // stack along an engine axis is the same stack there; the output must fit
  // the NPU's four dimensions.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    if (!hasName(op) || op->paramsAsPackParams() == nullptr || outputs.empty() || inputs.empty() ||
        inputs.size() != inputCount(op))
      return false;
    const Tensor* x = inputs[0];
    const int32_t a = axisOf(op, x);
    if (a < 0 || a > x->dimensionCount || outputs[0]->dimensionCount != x->dimensionCount + 1 ||
        outputs[0]->dimensionCount > 4 || !channelFirst(outputs[0]))
      return false;
    for (const Tensor* t : inputs) {
      if (!channelFirst(t) || t->dimensionCount != x->dimensionCount) return false;
      for (int k = 0; k < x->dimensionCount; ++k)
        if (t->extent(k) != x->extent(k)) return false;
    }
    return inputsHaveProducers(backend, op, inputs);
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    const std::string n = opName();
    auto pack = std::make_shared<ge::Operator>(n, "Pack");
    const uint32_t count = uint32_t(inputs.size());
    pack->DynamicInputRegister("values", count);
    for (uint32_t i = 0; i < count; ++i) {
      OperatorPtr p = mNpuBackend->producerOfTensor(inputIndex(mOp, i));
      if (!p) return NOT_SUPPORTED;
      pack->SetInput("values", i + 1, *p);
    }
    pack->SetAttr("axis", ge::AttrValue::CreateFrom(int64_t(axisOf(mOp, inputs[0]))))
        .SetAttr("N", ge::AttrValue::CreateFrom(int64_t(count)));
    // The NPU inputs carry trailing unit dimensions: the stack has five.
    mNpuBackend->registerOutputOps(mOp, {pack, reshapeToOutput(n + "_reshape", *pack, outputs[0])}, outputs);
    return NO_ERROR;
  }
};

class HiAiCastConverter : public HiAiOpConverter {
 public:
  HiAiCastConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&) : HiAiOpConverter(backend, op) {}
  // The source type is the input tensor's own; a type the toolkit has no
  // number for stays on the CPU.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    const CastParams* p = op->paramsAsCastParams();
    return hasName(op) && p != nullptr && !inputs.empty() && !outputs.empty() && hiaiTypeOf(inputs[0]->type) >= 0 &&
           hiaiTypeOfCode(p->dstType()) >= 0 && inputHasProducer(backend, op, inputs, 0);
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    OperatorPtr p = mNpuBackend->findProducerOp(mOp, 0);
    if (!p) return NOT_SUPPORTED;
    auto cast = std::make_shared<ge::Operator>(opName(), "Cast");
    cast->SetInput("x", *p)
        .SetAttr("SrcT", ge::AttrValue::CreateFrom(hiaiTypeOf(inputs[0]->type)))
        .SetAttr("DstT", ge::AttrValue::CreateFrom(hiaiTypeOfCode(mOp->paramsAsCastParams()->dstType())));
    mNpuBackend->registerOutputOps(mOp, {cast}, outputs);
    return NO_ERROR;
  }
};

class HiAiConvertTensorConverter : public HiAiReshapeToOutputConverter {
 public:
  using HiAiReshapeToOutputConverter::HiAiReshapeToOutputConverter;
  // A 4-D tensor is {N, C, H, W} on the NPU in every layout, and channel-first
  // layouts of any rank share the NPU's element order: both are a reshape to
  // the same values. Other ranks with a channels-last side would reorder.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    if (!hasName(op) || inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    if (in->dimensionCount != out->dimensionCount || in->elementCount() != out->elementCount()) return false;
    const bool sameOrder = in->dimensionCount == 4 ? tensorShapeToNpu4D(in) == tensorShapeToNpu4D(out)
                                                   : channelFirst(in) && channelFirst(out);
    return sameOrder && inputHasProducer(backend, op, inputs, 0);
  }
};

}  // namespace

void registerHiAiPackConverter() { registerConverterFor<HiAiPackConverter>({OpType_Pack}); }
void registerHiAiCastConverter() { registerConverterFor<HiAiCastConverter>({OpType_Cast}); }
void registerHiAiConvertTensorConverter() { registerConverterFor<HiAiConvertTensorConverter>({OpType_ConvertTensor}); }

}  // namespace hnq
