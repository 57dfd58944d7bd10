// ReLU, ReLU6, Sigmoid, TanH and PReLU as one "Activation" or "PRelu"
// operator.
#include "converter_common.h"

namespace hnq {
namespace {

// Picks an NPU mode number for an activation op and lets that number steer the rest. The factory
// looks it up once, refuses op types that have none, and hands it to the converter, which keeps it
// as mMode. On each resize the converter maps the graph input before it looks up the producer of
// input 0, then builds and registers a fresh operator. onResize reads the PReLU slopes without
// testing them, so it depends on the checks made in onCreate.
int32_t activationMode(int32_t type) {
  switch (type) {
    case OpType_ReLU: return 1;
    case OpType_ReLU6: return 14;
    case OpType_Sigmoid: return 0;
    case OpType_PReLU: return 5;
    case OpType_TanH: return 2;
    default: return -1;
  }
}

class HiAiActivationConverter : public HiAiOpConverter {
 public:
  HiAiActivationConverter(Backend* backend, const ModelOp* op, int32_t mode)
      : HiAiOpConverter(backend, op), mMode(mode) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    const std::string n = opName();
    OperatorPtr producer = mNpuBackend->findProducerOp(mOp, 0);
    if (!producer) return NOT_SUPPORTED;
    if (mMode == 5) {
      auto prelu = std::make_shared<ge::Operator>(n + "_prelu", "PRelu", 3);
      const auto* slopes = mOp->paramsAsPReluParams()->slope();
      const int64_t count = int64_t(slopes->size());
      // The slopes lie along the channel dimension of the NPU's {N, C, H, W}, four bytes each.
      // onCreate has made sure that count is either 1 or the channel extent of the input.
      mConstWeight = makeConstOperator(n + "_w_const", {1, count, 1, 1}, slopes->data(), size_t(count) * 4);
      prelu->SetInput("x", *producer).SetInput("weight", *mConstWeight);
      mNpuBackend->registerOutputOps(mOp, {prelu}, outputs);
      return NO_ERROR;
    }
    auto act = std::make_shared<ge::Operator>(n + "_relu", "Activation");
    act->SetInput("x", *producer);
    int64_t mode = mMode;
    const ReluParams* relu = mOp->paramsAsReluParams();
    // A ReLU with a non-zero slope changes mode: a slope of 0.1 sets negative_slope to 0.1 and
    // turns mode 1 into 5. PReLU has already returned above, so mode 5 on an "Activation" comes
    // only from here.
    if (mMode == 1 && relu != nullptr && relu->slope() != 0.0f) {
      act->SetAttr("negative_slope", ge::AttrValue::CreateFrom(relu->slope()));
      mode = 5;
    }
    act->SetAttr("mode", ge::AttrValue::CreateFrom(mode));
    mNpuBackend->registerOutputOps(mOp, {act}, outputs);
    return NO_ERROR;
  }

 private:
  OperatorPtr mConstWeight;
  int32_t mMode;
};

class ActivationFactory : public HiAiConverterFactory {
 public:
  HiAiOpConverter* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                            const ModelOp* op, Backend* backend) const override {
    const int32_t type = int32_t(op->type());
    const int32_t mode = activationMode(type);
    // The test is for a negative value because 0 is a valid mode, that of Sigmoid.
    if (mode < 0) {
      NPU_LOGE("Activation not support this case %d \n", type);
      return nullptr;
    }
    // The slopes of a PReLU and the op's name are needed; an op without them
    // is left to the CPU.
    if (!hasName(op) || !inputHasProducer(backend, op, inputs, 0)) return nullptr;
    if (mode == 5) {
      const PReluParams* p = op->paramsAsPReluParams();
      if (p == nullptr || p->slope() == nullptr || p->slope()->size() == 0) return nullptr;
      const int64_t count = p->slope()->size();
      const auto shape = tensorShapeToNpu4D(inputs[0]);
      // One slope serves all channels; otherwise there must be one per channel. With an NPU shape
      // of {1, 16, 8, 8}, 1 or 16 slopes pass and 8 are refused.
      if (count != 1 && count != shape[1]) return nullptr;
    }
    return new HiAiActivationConverter(backend, op, mode);
  }
};

}  // namespace

void registerHiAiActivationConverter() {
  for (int32_t type : {OpType_ReLU, OpType_ReLU6, OpType_Sigmoid, OpType_PReLU, OpType_TanH})
    registerHiAiConverterFactory(type, new ActivationFactory);
}

}  // namespace hnq
