// ExpandDims as "Reshape" to the output's four NPU extents; Padding as "Pad"
// with a constant table of the eight (before, after) amounts.
#include <cstring>

#include "converter_common.h"

namespace hnq {
namespace {

bool channelsLast(const Tensor* t) { return getTensorDescription(t)->format == DataFormat_NHWC; }

class HiAiExpandDimsConverter : public HiAiReshapeToOutputConverter {
 public:
  using HiAiReshapeToOutputConverter::HiAiReshapeToOutputConverter;
  // The NPU keeps tensors channel-first: a channels-last tensor's element
  // order would change under the reshape, so it stays on the CPU.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    return hasName(op) && !outputs.empty() && outputs[0]->dimensionCount <= 4 && !channelsLast(inputs[0]) &&
           inputHasProducer(backend, op, inputs, 0);
  }
};

// The eight amounts of a constant int32 table of four (before, after) rows;
// empty when the table is missing or of another form.
std::vector<int32_t> paddingAmounts(const std::vector<Tensor*>& inputs) {
  if (inputs.size() < 2) return {};
  const Tensor* t = inputs[1];
  if (!isConstant(t) || t->host == nullptr || t->type != kInt32 || t->elementCount() != 8 ||
      t->dimensionCount < 1 || t->extent(0) != 4)
    return {};
  const int32_t* v = t->data<int32_t>();
  return std::vector<int32_t>(v, v + 8);
}

class HiAiPaddingConverter : public HiAiOpConverter {
 public:
  HiAiPaddingConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>& inputs)
      : HiAiOpConverter(backend, op), mPaddings(paddingAmounts(inputs)) {
    mConstPaddings = makeConstOperator(opName() + "_w_const", {4, 2}, mPaddings.data(), mPaddings.size() * 4,
                                       ge::DT_INT32);
  }
  // Zero padding of a channel-first 4-D tensor by constant amounts; the
  // mirroring modes, a non-zero pad value and computed amounts stay on the CPU.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    const PadParams* p = op->paramsAsPadParams();
    if (!hasName(op) || outputs.empty() || inputs.size() != 2 || (p != nullptr && p->mode() != 0)) return false;
    if (inputs[0]->dimensionCount != 4 || channelsLast(inputs[0]) || paddingAmounts(inputs).empty()) return false;
    return inputHasProducer(backend, op, inputs, 0);
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    OperatorPtr p = mNpuBackend->findProducerOp(mOp, 0);
    if (!p) return NOT_SUPPORTED;
    auto pad = std::make_shared<ge::Operator>(opName(), "Pad", 3);
    pad->SetInput("x", *p).SetInput("paddings", *mConstPaddings);
    mNpuBackend->registerOutputOps(mOp, {pad}, outputs);
    return NO_ERROR;
  }

 private:
  std::vector<int32_t> mPaddings;
  OperatorPtr mConstPaddings;
};

}  // namespace

void registerHiAiExpandDimsConverter() { registerConverterFor<HiAiExpandDimsConverter>({OpType_ExpandDims}); }
void registerHiAiPaddingConverter() { registerConverterFor<HiAiPaddingConverter>({OpType_Padding}); }

}  // namespace hnq
