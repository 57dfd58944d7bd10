// InstanceNorm as one "InstanceNorm" operator with per-channel gamma and beta
// constants.
//
// The engine's op normalises x with the mean and variance it is given as its
// inputs 1 and 2; the NPU operator always normalises with x's own statistics
// and has no ports for given ones. The two agree only when inputs 1 and 2 are
// x's own per-channel moments, so the op is converted only when they are
// outputs 0 (mean) and 1 (variance) of one Moments op over the spatial axes
// of this very x. Any other statistics (constants, another tensor's moments,
// moments over other axes) would be silently replaced by x's own: such an op
// stays on the CPU back end.
//
// The operator keeps its own epsilon (1e-7); the model's is not passed on.
#include <set>

#include "converter_common.h"

namespace hnq {
namespace {

// Mean and variance of every channel plane of x, as the CPU's Moments writes
// them: axes 2 and 3 of a channel-first 4-D tensor.
bool isPlaneMomentsOf(const ModelOp* moments, int32_t x) {
  if (moments == nullptr || moments->type() != OpType_Moments || inputCount(moments) != 1) return false;
  if (inputIndex(moments, 0) != x) return false;
  const MomentsParams* p = moments->paramsAsMomentsParams();
  if (p == nullptr || p->dims() == nullptr) return false;
  const std::set<int32_t> axes(p->dims()->begin(), p->dims()->end());
  return axes == std::set<int32_t>{2, 3};
}

class HiAiInstanceNormConverter : public HiAiOpConverter {
 public:
  HiAiInstanceNormConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&)
      : HiAiOpConverter(backend, op) {}

  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    const BatchNormParams* p = op->paramsAsBatchNormParams();
    if (!hasName(op) || p == nullptr || inputs.size() != 3 || inputCount(op) != 3 || outputs.empty()) return false;
    const Tensor* x = inputs[0];
    if (x->dimensionCount != 4 || !channelFirst(x) || x->type != kFloat32) return false;
    // One gamma and one beta per channel; the CPU op reads `channels` values
    // of each list, so that count must be the tensor's too.
    const int32_t c = x->extent(1);
    if (p->scaleData() == nullptr || p->biasData() == nullptr || p->channels() != c) return false;
    if (int32_t(p->scaleData()->size()) != c || int32_t(p->biasData()->size()) != c) return false;
    if (!inputHasProducer(backend, op, inputs, 0)) return false;
    const auto* npu = static_cast<const HiAiBackend*>(backend);
    int32_t meanAt = -1, varianceAt = -1;
    const ModelOp* meanWriter = npu->writerOfTensor(inputIndex(op, 1), &meanAt);
    const ModelOp* varianceWriter = npu->writerOfTensor(inputIndex(op, 2), &varianceAt);
    return meanWriter == varianceWriter && meanAt == 0 && varianceAt == 1 &&
           isPlaneMomentsOf(meanWriter, inputIndex(op, 0));
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    OperatorPtr x = mNpuBackend->producerOfTensor(inputIndex(mOp, 0));
    if (!x) return NOT_SUPPORTED;
    const std::string n = opName();
    const BatchNormParams* p = mOp->paramsAsBatchNormParams();
    const int64_t c = int64_t(p->scaleData()->size());
    mConstScale = makeConstOperator(n + "_scale", {1, c, 1, 1}, p->scaleData()->data(), size_t(c) * 4, ge::DT_FLOAT,
                                    false);
    const int64_t m = int64_t(p->biasData()->size());
    mConstBias = makeConstOperator(n + "_bias", {1, m, 1, 1}, p->biasData()->data(), size_t(m) * 4, ge::DT_FLOAT,
                                   false);
    auto norm = std::make_shared<ge::Operator>(n, "InstanceNorm");
    norm->SetInput("x", *x).SetInput("gamma", *mConstScale).SetInput("beta", *mConstBias);
    mNpuBackend->registerOutputOps(mOp, {norm}, outputs);
    return NO_ERROR;
  }

 private:
  OperatorPtr mConstScale, mConstBias;
};

}  // namespace

void registerHiAiInstanceNormConverter() {
  registerConverterFor<HiAiInstanceNormConverter>({OpType_InstanceNorm});
}

}  // namespace hnq
