// Pack as "Pack" of every input followed by a "Reshape" to the output's NPU
// shape; Cast as "Cast"; ConvertTensor (a layout change, no change of the
// values an NPU tensor holds) as "Reshape", or "Permute" for two dimensions.
#include <cstdio>

#include "converter_common.h"

namespace hnq {
namespace {

using Ints = std::vector<int64_t>;

// The toolkit's number of a model data-type code. A code without one is
// named on standard output and becomes 17, which the toolkit's build then
// judges.
int64_t hiaiTypeOfCode(int32_t code) {
  switch (code) {
    case 1: return 0;   // float32
    case 2: return 11;  // float64
    case 3: return 3;   // int32
    case 4: return 4;   // uint8
    case 5: return 6;   // int16
    case 6: return 2;   // int8
    case 9: return 9;   // int64
    default:
      std::printf("cast Datatype : %d \n", code);
      return 17;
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
  // Both types come from the op's parameters (the source type is field 0).
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    const CastParams* p = op->paramsAsCastParams();
    return hasName(op) && p != nullptr && !inputs.empty() && !outputs.empty() &&
           inputHasProducer(backend, op, inputs, 0);
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    OperatorPtr p = mNpuBackend->findProducerOp(mOp, 0);
    if (!p) return NOT_SUPPORTED;
    auto cast = std::make_shared<ge::Operator>(opName(), "Cast");
    const CastParams* params = mOp->paramsAsCastParams();
    cast->SetInput("x", *p);
    cast->SetAttr("SrcT", ge::AttrValue::CreateFrom(hiaiTypeOfCode(params->x4())));
    cast->SetAttr("DstT", ge::AttrValue::CreateFrom(hiaiTypeOfCode(params->dstType())));
    mNpuBackend->registerOutputOps(mOp, {cast}, outputs);
    return NO_ERROR;
  }
};

// A layout change moves no data on the NPU, whose tensors are all {N, C, H,
// W}: a 4-D output is a "Reshape" to its NPU extents, and a 2-D one, which
// the NPU holds as {d0, d1, 1, 1} channel-first and {1, d1, d0, 1}
// channels-last, swaps the first and third NPU dimensions.
class HiAiConvertTensorConverter : public HiAiOpConverter {
 public:
  HiAiConvertTensorConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&)
      : HiAiOpConverter(backend, op) {}
  // Other ranks keep their element order only between two channel-first
  // layouts; a channels-last side would reorder, which a reshape cannot.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    if (!hasName(op) || inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    if (in->dimensionCount != out->dimensionCount || in->elementCount() != out->elementCount()) return false;
    const int r = out->dimensionCount;
    if (r != 2 && r != 4 && !(channelFirst(in) && channelFirst(out))) return false;
    return inputHasProducer(backend, op, inputs, 0);
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    OperatorPtr p = mNpuBackend->findProducerOp(mOp, 0);
    if (!p) return NOT_SUPPORTED;
    const Tensor* out = outputs[0];
    OperatorPtr op;
    if (out->dimensionCount == 2) {
      op = std::make_shared<ge::Operator>(opName(), "Permute");
      op->SetInput("x", *p).SetAttr("order", ge::AttrValue::CreateFrom(Ints{2, 1, 0, 3}));
    } else {
      Ints shape = tensorShapeToNpu4D(out);
      if (out->dimensionCount == 4) {
        const Ints d = {out->extent(0), out->extent(1), out->extent(2), out->extent(3)};
        shape = out->dimensionOrder() == DIMENSION_NHWC ? Ints{d[0], d[3], d[1], d[2]} : d;
      }
      op = std::make_shared<ge::Operator>(opName(), "Reshape");
      op->SetInput("tensor", *p).SetAttr("shape", ge::AttrValue::CreateFrom(shape));
    }
    mNpuBackend->registerOutputOps(mOp, {op}, outputs);
    return NO_ERROR;
  }
};

}  // namespace

void registerHiAiPackConverter() { registerConverterFor<HiAiPackConverter>({OpType_Pack}); }
void registerHiAiCastConverter() { registerConverterFor<HiAiCastConverter>({OpType_Cast}); }
void registerHiAiConvertTensorConverter() { registerConverterFor<HiAiConvertTensorConverter>({OpType_ConvertTensor}); }

}  // namespace hnq
