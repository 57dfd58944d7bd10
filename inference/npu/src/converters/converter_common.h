// What the converters share: the checks that let a factory refuse an op it
// cannot express (the op then runs on the pipeline's backup CPU back end),
// and the factory registration of one converter kind.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "hnq_npu/hiai_backend.h"
#include "../npu_log.h"

namespace hnq {

inline bool hasName(const ModelOp* op) { return op != nullptr && op->name() != nullptr; }

inline int32_t inputIndex(const ModelOp* op, size_t k) {
  const auto* v = op->inputIndexes();
  return v != nullptr && k < v->size() ? v->Get(uint32_t(k)) : -1;
}

inline size_t inputCount(const ModelOp* op) { return op->inputIndexes() != nullptr ? op->inputIndexes()->size() : 0; }

// Input k will have an operator: it is produced by a converted op, or it is a
// graph input in the first position (which mapGraphInput maps). A graph input
// that an earlier op on the CPU back end already holds reaches the converter
// only as a transfer copy, which is no graph input and has no operator: the
// op is refused (and runs on the CPU too) instead of failing the resize.
inline bool inputHasProducer(Backend* backend, const ModelOp* op, const std::vector<Tensor*>& inputs, size_t k) {
  if (k >= inputs.size() || k >= inputCount(op)) return false;
  if (static_cast<HiAiBackend*>(backend)->producerOfTensor(inputIndex(op, k))) return true;
  const TensorDescription* d = getTensorDescription(inputs[0]);
  if (k != 0 || d->role != ROLE_INPUT) return false;
  return d->backend == nullptr || !needsConversion(inputs[0], backend);
}

// The input channels of `count` convolution weights in whole blocks of
// kw * kh * oc values, or 0 when an extent is below 1, the count is empty or
// not a whole multiple. The extents are checked against the count before
// their product is formed: a model's extents near INT32_MAX would overflow
// it in 64 bits too.
inline int64_t weightInputChannels(int64_t count, int64_t kw, int64_t kh, int64_t oc) {
  if (count < 1 || kw < 1 || kh < 1 || oc < 1) return 0;
  if (kw > count || kh > count / kw || oc > count / (kw * kh)) return 0;
  const int64_t block = kw * kh * oc;
  return count % block == 0 ? count / block : 0;
}

inline bool isConstant(const Tensor* t) { return getTensorDescription(t)->role == ROLE_CONSTANT; }

// The NPU holds a channel-first tensor in its own element order (extents
// padded with ones at the end); channels-last ones are reordered.
inline bool channelFirst(const Tensor* t) {
  const DataFormat f = getTensorDescription(t)->format;
  return f == DataFormat_NCHW || f == DataFormat_NC4HW4;
}

// The engine dimensions of a tensor in the order the NPU's {N, C, H, W}
// holds them: their own order for channel-first layouts and for five or more
// dimensions, the NHWC order of channels-last ones of up to four.
inline std::vector<int> npuDimensionOrder(const Tensor* t) {
  const int r = t->dimensionCount;
  std::vector<int> order;
  if (channelFirst(t) || r > 4 || r < 1) {
    for (int k = 0; k < r; ++k) order.push_back(k);
    return order;
  }
  static const int orders[4][4] = {{0}, {1, 0}, {2, 0, 1}, {0, 3, 1, 2}};
  return std::vector<int>(orders[r - 1], orders[r - 1] + r);
}

// How the NPU orders the values of a tensor, skipping the dimensions in
// `skip` and those of one element: for each dimension that remains, in NPU
// order, its rank among them in the engine's order. Two tensors with the same
// values in the engine's order hold them in the same NPU order exactly when
// these agree, so a reshape between them moves nothing.
inline std::vector<int> npuValueOrder(const Tensor* t, const std::vector<int>& skip = {}) {
  std::vector<int> kept;
  for (int d = 0; d < t->dimensionCount; ++d)
    if (t->extent(d) != 1 && std::find(skip.begin(), skip.end(), d) == skip.end()) kept.push_back(d);
  std::vector<int> ranks;
  for (int d : npuDimensionOrder(t)) {
    auto found = std::find(kept.begin(), kept.end(), d);
    if (found != kept.end()) ranks.push_back(int(found - kept.begin()));
  }
  return ranks;
}

// A constant int32 tensor whose values are in host memory.
inline bool constantInts(const Tensor* t) {
  return isConstant(t) && t->host != nullptr && t->type == kInt32;
}

// Every input from k on has an operator.
inline bool inputsHaveProducers(Backend* backend, const ModelOp* op, const std::vector<Tensor*>& inputs) {
  for (size_t k = 0; k < inputs.size(); ++k)
    if (!inputHasProducer(backend, op, inputs, k)) return false;
  return !inputs.empty();
}

// Output k of a multi-output operator as its own operator: a "Reshape" to the
// output's NPU shape reading that output, so that any consumer (and the model
// outputs, which are the first output of an operator) reads the right part.
inline void registerSelectedOutputs(HiAiBackend* backend, const ModelOp* op, const std::string& name,
                                    const OperatorPtr& multi, const std::vector<Tensor*>& outputs) {
  for (size_t k = 0; k < outputs.size(); ++k) {
    auto select = std::make_shared<ge::Operator>(name + "_out" + std::to_string(k), "Reshape");
    select->SetInput(0, *multi, uint32_t(k));
    select->SetAttr("shape", ge::AttrValue::CreateFrom(tensorShapeToNpu4D(outputs[k])));
    backend->registerOutputOp(op->outputIndexes()->Get(uint32_t(k)), {multi, select}, outputs[k]);
  }
}

// Registers a convolution-like operator as the op's output, behind it an
// "Activation" (name + "_Relu", kept in `relu`) for a fused ReLU (mode 1,
// which wins when both flags are set) or ReLU6 (mode 14).
inline void registerWithFusedActivation(HiAiBackend* backend, const ModelOp* op, const std::string& name,
                                        const OperatorPtr& main, const ConvCommon* c, OperatorPtr& relu,
                                        const std::vector<Tensor*>& outputs) {
  relu = std::make_shared<ge::Operator>(name + "_Relu", "Activation");
  if (c->relu() || c->relu6()) {
    relu->SetInput("x", *main).SetAttr("mode", ge::AttrValue::CreateFrom(int64_t(c->relu() ? 1 : 14)));
    backend->registerOutputOps(op, {main, relu}, outputs);
  } else {
    backend->registerOutputOps(op, {main}, outputs);
  }
}

// A "Reshape" of src's output to the NPU shape of an engine tensor.
inline OperatorPtr reshapeToOutput(const std::string& name, const ge::Operator& src, const Tensor* output) {
  auto r = std::make_shared<ge::Operator>(name, "Reshape");
  r->SetInput("tensor", src).SetAttr("shape", ge::AttrValue::CreateFrom(tensorShapeToNpu4D(output)));
  return r;
}

// An op that changes only how the NPU tensor's values are described: one
// "Reshape" to the output's NPU shape. Subclasses decide what they accept.
class HiAiReshapeToOutputConverter : public HiAiOpConverter {
 public:
  HiAiReshapeToOutputConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&)
      : HiAiOpConverter(backend, op) {}
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    OperatorPtr p = mNpuBackend->findProducerOp(mOp, 0);
    if (!p) return NOT_SUPPORTED;
    mNpuBackend->registerOutputOps(mOp, {reshapeToOutput(opName(), *p, outputs[0])}, outputs);
    return NO_ERROR;
  }
};

template <typename T>
void registerConverterFor(std::initializer_list<int32_t> types) {
  for (int32_t type : types) registerHiAiConverterFactory(type, new SimpleConverterFactory<T>);
}

}  // namespace hnq
