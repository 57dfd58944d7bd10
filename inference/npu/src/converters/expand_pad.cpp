// ExpandDims as "Reshape" to the output's four NPU extents; Padding as "Pad"
// with a constant {4, 2} table of the (before, after) amounts.
#include <cstring>

#include "converter_common.h"

namespace hnq {
namespace {

bool channelsLast(const Tensor* t) { return getTensorDescription(t)->format == DataFormat_NHWC; }

class HiAiExpandDimsConverter : public HiAiReshapeToOutputConverter {
 public:
  using HiAiReshapeToOutputConverter::HiAiReshapeToOutputConverter;
  // A reshape keeps the NPU's element order: the input and the output must
  // hold their values in the same NPU order, in any layout (channels-last
  // {H, W, C} into {1, H, W, C} does; into {H, W, C, 1} it would not).
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    return hasName(op) && !outputs.empty() && !inputs.empty() && outputs[0]->dimensionCount <= 4 &&
           npuValueOrder(inputs[0]) == npuValueOrder(outputs[0]) && inputHasProducer(backend, op, inputs, 0);
  }
};

// The eight NPU amounts, (before, after) for N, C, H and W, of a constant
// int32 table of (before, after) rows: four rows as they stand; three rows,
// those of a channels-last {H, W, C} tensor, reordered behind a zero batch
// row as {0, 0, C, H, W}. Empty for any other table.
std::vector<int32_t> paddingAmounts(const std::vector<Tensor*>& inputs) {
  if (inputs.size() < 2) return {};
  const Tensor* t = inputs[1];
  if (!isConstant(t) || t->host == nullptr || t->type != kInt32 || t->dimensionCount < 1) return {};
  const int32_t* s = t->data<int32_t>();
  const int rows = t->extent(0);
  if (rows == 4 && t->elementCount() == 8) return std::vector<int32_t>(s, s + 8);
  if (rows == 3 && t->elementCount() == 6) return {0, 0, s[4], s[5], s[0], s[1], s[2], s[3]};
  return {};
}

class HiAiPaddingConverter : public HiAiOpConverter {
 public:
  HiAiPaddingConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>& inputs)
      : HiAiOpConverter(backend, op), mPaddings(paddingAmounts(inputs)) {
    mConstPaddings = makeConstOperator(opName() + "_w_const", {4, 2}, mPaddings.data(), mPaddings.size() * 4,
                                       ge::DT_INT32);
  }
  // Zero padding by constant amounts of a channel-first 4-D tensor (four
  // rows) or a channels-last 3-D one (three rows); the rows of other tensors
  // would pad other NPU dimensions than they name. The mirroring modes, a
  // non-zero pad value and computed amounts stay on the CPU.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    const PadParams* p = op->paramsAsPadParams();
    if (!hasName(op) || outputs.empty() || inputs.size() != 2 || (p != nullptr && p->mode() != 0)) return false;
    if (paddingAmounts(inputs).empty()) return false;
    const Tensor* x = inputs[0];
    const int rows = inputs[1]->extent(0);
    const bool planar4 = x->dimensionCount == 4 && !channelsLast(x) && rows == 4;
    const bool channelsLast3 = x->dimensionCount == 3 && channelsLast(x) && rows == 3;
    if (!(planar4 || channelsLast3)) return false;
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
