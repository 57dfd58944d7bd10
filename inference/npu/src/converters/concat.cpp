// Concat as one "Concat" operator with a dynamic input per engine input.
#include "converter_common.h"

namespace hnq {
namespace {

// Joins the outputs of several producers along one axis. accepts makes sure that the op's input
// list matches the tensors given, that the axis has an NPU counterpart, and that each input will
// have an operator. onResize then maps the graph input, declares as many dynamic inputs as the op
// lists, and connects them in order, so the order of the joined parts is that of the op's input
// indexes.
class HiAiConcatConverter : public HiAiOpConverter {
 public:
  HiAiConcatConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&) : HiAiOpConverter(backend, op) {}

  static int32_t axisOf(const ModelOp* op) {
    const AxisParams* p = op->paramsAsAxisParams();
    return p != nullptr ? p->axis() : 0;
  }

  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&,
                      const ModelOp* op) {
    if (!hasName(op) || inputs.empty() || inputs.size() != inputCount(op)) return false;
    // A negative result means that the axis cannot be expressed on the NPU. onResize repeats the
    // conversion without this test.
    if (convertAxisToNpu(inputs[0], axisOf(op)) < 0) return false;
    for (size_t k = 0; k < inputs.size(); ++k)
      if (!inputHasProducer(backend, op, inputs, k)) return false;
    return true;
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    auto concat = std::make_shared<ge::Operator>(opName(), "Concat");
    const uint32_t n = uint32_t(inputCount(mOp));
    // The dynamic inputs must exist before the loop can connect them.
    concat->DynamicInputRegister("x", n);
    concat->SetAttr("axis", ge::AttrValue::CreateFrom(int64_t(convertAxisToNpu(inputs[0], axisOf(mOp)))));
    for (uint32_t i = 0; i < n; ++i) {
      OperatorPtr p = mNpuBackend->producerOfTensor(inputIndex(mOp, i));
      if (!p) return NOT_SUPPORTED;
      // Dynamic inputs are numbered from 1, so engine input 0 goes to slot 1.
      concat->SetInput("x", i + 1, *p);
    }
    mNpuBackend->registerOutputOps(mOp, {concat}, outputs);
    return NO_ERROR;
  }
};

}  // namespace

void registerHiAiConcatConverter() { registerConverterFor<HiAiConcatConverter>({OpType_Concat}); }

}  // namespace hnq
