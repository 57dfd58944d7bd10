// The engine's NPU device (forward type 8) over the HiAI toolkit: the runtime
// factory that probes the toolkit, the back end that turns a session's ops
// into one IR graph through per-op converters, builds, loads and runs it as a
// whole, and gives the engine access to the toolkit's input and output tensors.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hiai_ddk/graph.h"
#include "hiai_ddk/ir_build.h"
#include "hiai_ddk/model_manager.h"
#include "hnq_core/backend.h"
#include "hnq_core/tensor.h"

namespace hnq {

// Set by the first successful toolkit probe, never reset.
extern std::atomic<bool> npuAvailable;

class HiAiBackend;

class HiAiBackendRuntime : public Runtime {
 public:
  explicit HiAiBackendRuntime(const RuntimeRequest& request);
  int onQueryGeometryMode() const override { return 1; }
  Backend* onCreateBackend(const BackendTuning* tuning) const override;
  void onReleaseUnused(int level) override {}
  bool onSetCache(const void* buffer, size_t size) override { return true; }
  std::pair<const void*, size_t> onGetCache() override { return {nullptr, 0}; }
  int32_t precision() const { return mPrecision; }

 private:
  RuntimeRequest mRequest;
  int32_t mPrecision = 0;
};

class HiAiBackendRuntimeFactory : public RuntimeFactory {
 public:
  Runtime* onCreate(const RuntimeRequest& request) const override;
  bool onValidate(RuntimeRequest& request) const override { return true; }
};

using OperatorPtr = std::shared_ptr<ge::Operator>;

class HiAiBackend : public Backend {
 public:
  HiAiBackend(const HiAiBackendRuntime* runtime, int32_t precision);
  ~HiAiBackend() override;

  Execution* onCreateExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                               const ModelOp* op) override;
  void onBeginResize() override;
  bool onQueryReady() override { return mModelClient != nullptr; }
  void onEndResize() override { buildModel(); }
  void onBeginExecute() override {}
  void onEndExecute() override;
  ErrorCode onQueryExecuteResult() const override { return mLastRunResult; }
  BufferHandle* onAcquireBuffer(const Tensor* tensor, StorageKind kind) override;
  bool onReleaseAllBuffers() override { return true; }
  void onCopyBuffer(const Tensor* src, const Tensor* dst) const override;
  void* onGetTensorMemory(const Tensor* tensor) override;

  // For converters.
  void mapGraphInput(const std::vector<Tensor*>& inputs, const ModelOp* op);
  OperatorPtr findProducerOp(const ModelOp* op, int index) const;
  // The operator registered last for an engine tensor index; null if none.
  OperatorPtr producerOfTensor(int tensorIndex) const;
  void registerOutputOps(const ModelOp* op, const std::vector<OperatorPtr>& operators,
                         const std::vector<Tensor*>& outputs);
  // One output of an op whose outputs come from different operators (the
  // selectors of a multi-output operator): `operators` produce the engine
  // tensor `tensorIndex`, the last one its value.
  void registerOutputOp(int32_t tensorIndex, const std::vector<OperatorPtr>& operators, Tensor* output);
  int32_t outputSlotOf(int tensorIndex);
  // The op of this resize that writes an engine tensor (whichever back end
  // runs it) and the tensor's position among its outputs; null when no op
  // offered to this back end since the resize began writes it.
  const ModelOp* writerOfTensor(int32_t tensorIndex, int32_t* position = nullptr) const;
  int32_t precision() const { return mPrecision; }
  // The IR model of the last build, as the toolkit serialised it: what the
  // converters made of the session, whether or not the toolkit took it.
  const ge::Buffer& savedModel() const { return mSavedModel; }

  void buildModel();
  int32_t createIOTensors(const std::string& name);
  int32_t runModel(int32_t modelId);
  // Replaces the own input and/or output tensor by the caller's; false (and
  // nothing changed) when a tensor does not have exactly the model's size.
  bool setExternalIOTensors(std::shared_ptr<hiai::AiTensor> input, std::shared_ptr<hiai::AiTensor> output);


 private:
  void addGraphOutputs(const OperatorPtr& last, const std::vector<Tensor*>& outputs);
  std::shared_ptr<hiai::AiTensor> inputTensorFor(const Tensor* tensor, bool external) const;
  std::shared_ptr<hiai::AiTensor> outputTensorFor(const Tensor* tensor, bool external) const;

  std::map<int32_t, std::vector<std::pair<OperatorPtr, std::string>>> mTensorProducers;
  // In registration order: the model's outputs come in a fixed order.
  std::vector<std::pair<OperatorPtr, std::vector<Tensor*>>> mOutputOps;
  std::map<int32_t, std::vector<OperatorPtr>> mInputOps;
  std::map<int32_t, int32_t> mOutputSlot;
  std::map<int32_t, std::pair<const ModelOp*, int32_t>> mTensorSources;
  std::map<const Tensor*, int32_t> mInputTensorOrder;
  std::shared_ptr<hiai::AiModelMngerClient> mModelClient;
  std::vector<std::string> mModelNames;
  std::vector<hiai::TensorDimension> mInputDimension, mOutputDimension;
  std::vector<std::shared_ptr<hiai::AiTensor>> mInputTensors, mOutputTensors;
  std::vector<Tensor*> mGraphOutputTensors;
  int32_t mPrecision;
  std::vector<std::shared_ptr<hiai::AiTensor>> mExternalInputTensors, mExternalOutputTensors;
  ErrorCode mLastRunResult = NO_ERROR;
  ge::Buffer mSavedModel;
};

// {N, C, H, W} of an engine tensor on the NPU.
std::vector<int64_t> tensorShapeToNpu4D(const Tensor* tensor, const Tensor* other = nullptr);
// An engine axis in the NPU's numbering; -1 for an axis outside the tensor.
int32_t convertAxisToNpu(const Tensor* tensor, int32_t axis);
// 0 done, 2 combination not supported, 5 unknown data format.
int32_t convertHiAiTensorLayout(const Tensor* src, Tensor* dst);
bool bindExternalIOTensors(const Tensor* tensor, std::shared_ptr<hiai::AiTensor> input,
                           std::shared_ptr<hiai::AiTensor> output);
std::shared_ptr<hiai::AiModelMngerClient> loadOfflineModel(const void* data, uint32_t size, const std::string& name);
// Writes a built model to the file at `path`; true when every byte reached
// the file (a message on standard output otherwise).
bool dumpOfflineModel(const domi::ModelBufferData& buffer, const std::string& path);
bool dumpOfflineModel(const void* data, size_t size, const std::string& path);

class HiAiOpConverter : public Execution {
 public:
  HiAiOpConverter(Backend* backend, const ModelOp* op)
      : Execution(backend), mNpuBackend(static_cast<HiAiBackend*>(backend)), mOp(op) {}
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    return NO_ERROR;
  }

 protected:
  std::string opName() const;
  HiAiBackend* mNpuBackend;
  const ModelOp* mOp;
};

class HiAiConverterFactory {
 public:
  virtual HiAiOpConverter* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                    const ModelOp* op, Backend* backend) const = 0;
  // The converter built without the factory's acceptance test. A
  // constructor checks whatever it reads of the inputs itself: one that
  // cannot be built from them comes back invalid (valid() false) and refuses
  // its resize. Null from a factory that builds nothing this way.
  virtual HiAiOpConverter* construct(const std::vector<Tensor*>& inputs, const ModelOp* op, Backend* backend) const {
    return nullptr;
  }
  virtual ~HiAiConverterFactory() = default;
};

// One factory per op type; the registry owns a factory it accepts. False
// (the first kept, the caller still owning the new one) when the type has one.
bool registerHiAiConverterFactory(int32_t opType, const HiAiConverterFactory* factory);
const HiAiConverterFactory* findHiAiConverterFactory(int32_t opType);

// The toolkit's model outputs are float: an op writing a model output of
// another element type stays on the CPU.
inline bool modelOutputsAreFloat(const std::vector<Tensor*>& outputs) {
  for (const Tensor* t : outputs)
    if (getTensorDescription(t)->role == ROLE_OUTPUT && t->type != kFloat32) return false;
  return true;
}

// A factory that makes converter T for every op it is asked about; T's
// constructor takes (backend, op, inputs) and may mark itself refused.
template <typename T>
class SimpleConverterFactory : public HiAiConverterFactory {
 public:
  HiAiOpConverter* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                            const ModelOp* op, Backend* backend) const override {
    if (op == nullptr || !modelOutputsAreFloat(outputs) || !T::accepts(backend, inputs, outputs, op)) return nullptr;
    HiAiOpConverter* converter = construct(inputs, op, backend);
    if (converter != nullptr && !converter->valid()) {
      delete converter;
      return nullptr;
    }
    return converter;
  }
  HiAiOpConverter* construct(const std::vector<Tensor*>& inputs, const ModelOp* op, Backend* backend) const override {
    return op != nullptr ? new T(backend, op, inputs) : nullptr;
  }
};

// Constant operators.
OperatorPtr makeConstOperator(const std::string& name, const std::vector<int64_t>& shape, const void* data,
                              size_t bytes, ge::DataType type = ge::DT_FLOAT, bool withFormat = true);

void registerHiAiBackendRuntimeFactory();
void registerHiAiConverters();

}  // namespace hnq
