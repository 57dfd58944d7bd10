// The CPU runtime (forward type 0) and its back ends: executions from the
// op registry, tensor memory from two pools, copies with type and layout
// conversion. Parallel work goes to the process-wide worker pool through the
// runtime's task slot.
#pragma once

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "hnq_core/backend.h"
#include "hnq_core/chunk_allocator.h"
#include "hnq_kernels/core_kernel_table.h"
#include "hnq_kernels/int8_kernel_table.h"

namespace hnq {

constexpr StorageKind STORAGE_DYNAMIC_SEPARATE = STORAGE_DYNAMIC_OWN;

class CPUBackendRuntime : public Runtime {
 public:
  explicit CPUBackendRuntime(const RuntimeRequest& request);
  ~CPUBackendRuntime() override;

  int onQueryGeometryMode() const override { return 2; }
  Backend* onCreateBackend(const BackendTuning* tuning) const override;
  void onReleaseUnused(int level) override;
  float onGetMemoryMB() override;
  bool onSetCache(const void* buffer, size_t size) override { return true; }
  std::pair<const void*, size_t> onGetCache() override { return {nullptr, 0}; }
  int onQueryStatus(int which) override;

  std::shared_ptr<ChunkAllocator> staticAllocator;
  int32_t threadCount = 1;
  int32_t taskSlot = -1;
  int32_t algorithmMode = 0;
  int32_t powerMode = 0;
  int32_t precisionMode = 0;
};

class CPUBackendRuntimeFactory : public RuntimeFactory {
 public:
  Runtime* onCreate(const RuntimeRequest& request) const override;
  bool onValidate(RuntimeRequest& request) const override;
};

class CPUBackend : public Backend {
 public:
  CPUBackend(const CPUBackendRuntime* runtime, int32_t precisionMode, ForwardType type = 0);
  ~CPUBackend() override;

  Execution* onCreateExecution(const std::vector<Tensor*>& inputs,
                               const std::vector<Tensor*>& outputs, const ModelOp* op) override;
  void onBeginExecute() override;
  void onEndExecute() override;
  BufferHandle* onAcquireBuffer(const Tensor* tensor, StorageKind kind) override;
  bool onReleaseAllBuffers() override;
  void onCopyBuffer(const Tensor* src, const Tensor* dst) const override;
  void* onGetTensorMemory(const Tensor* tensor) override { return nullptr; }

  int threadNumber() const { return runtime_->threadCount; }
  int taskSlot() const { return runtime_->taskSlot; }
  int precisionMode() const { return precisionMode_; }
  const CPUBackendRuntime* runtime() const { return runtime_; }
  const CoreKernelTable* coreTable() const { return coreTable_; }
  const Int8KernelTable* int8Table() const { return int8Table_; }
  ChunkAllocator* staticAllocator() const { return staticAllocator_.get(); }
  ChunkAllocator* dynamicAllocator() const { return dynamicAllocator_.get(); }

  // Element count (NC4HW4 channels rounded up to 4; 1 for a scalar), times
  // the stored element size with the flag.
  int tensorSize(const Tensor* tensor, bool withBytes = false) const;
  int elementBytes(const Tensor* tensor) const;
  // (part size, part count) for an element-wise split over the threads.
  std::pair<int, int> splitForThreads(int count) const;
  BufferHandle* allocBuffer(int size, const Tensor* tensor, StorageKind kind);

  // Converted copies made by the Raster execution, keyed by (source, tag).
  std::map<std::pair<const Tensor*, int>, std::shared_ptr<Tensor>> convertedTensorCache;
  // Cast copies shared by the input-cast wrappers of this back end. Shared
  // ownership: a copy stays valid for every wrapper that found it here, even
  // when the wrapper that made it is destroyed first.
  std::map<const Tensor*, std::shared_ptr<Tensor>> castCache;

 private:
  const CoreKernelTable* coreTable_;
  const Int8KernelTable* int8Table_;
  std::shared_ptr<ChunkAllocator> staticAllocator_;
  std::shared_ptr<ChunkAllocator> dynamicAllocator_;
  const CPUBackendRuntime* runtime_;
  int32_t precisionMode_;
};

class CPUBufferHandle : public BufferHandle {
 public:
  CPUBufferHandle(ChunkAllocator* allocator, ChunkRef chunk, int32_t size)
      : allocator_(allocator), chunk_(chunk), size_(size) {}
  ~CPUBufferHandle() override { allocator_->releaseChunk(chunk_); }
  int32_t size() const { return size_; }
  ChunkRef chunk() const { return chunk_; }

 private:
  ChunkAllocator* allocator_;
  ChunkRef chunk_;
  int32_t size_;
};

int getQuantizedDataType(const Tensor* tensor);

// Registry of CPU executions by op type.
bool registerCPUExecutionFactory(int opType, const ExecutionFactory* factory);
const ExecutionFactory* findCPUExecutionFactory(int opType);
// Number of registered op types (for inspection).
size_t cpuExecutionFactoryCount();
void registerCPUExecutionFactories();
// Once per process: the registry, the kernel tables and runtime factory 0.
void registerCPUBackend();

// Copies one host tensor's contents into another, converting the layout
// (no element-type conversion). False when either has no host memory; a
// conversion that fails is logged and the copy still counts as done.
bool copyHostTensorData(const Tensor* src, const Tensor* dst);

// Wraps an execution whose inputs are quantised differently from its
// computation type; converts those inputs before every run.
class InputCastExecution : public Execution {
 public:
  InputCastExecution(const ExecutionFactory* factory, const ModelOp* op, CPUBackend* backend,
                     const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                     int32_t computeType);
  ~InputCastExecution() override;
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const ModelOp* op, Execution** out) override;

 private:
  InputCastExecution(CPUBackend* backend, int32_t opType, int32_t computeType,
                     std::shared_ptr<Execution> inner);
  CPUBackend* cpu_;
  int32_t opType_;
  int32_t computeType_;
  std::shared_ptr<Execution> inner_;
  Tensor* rasterTensor_ = nullptr;
  std::vector<Tensor*> wrappedInputs_;
  std::vector<Tensor*> constructionInputs_;
  std::unique_ptr<Tensor> virtualTensor_;
  std::vector<std::shared_ptr<Tensor>> copies_;
  std::map<const Tensor*, Tensor*> castMap_;
};

}  // namespace hnq
