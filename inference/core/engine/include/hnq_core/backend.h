// The device interfaces of the engine: a Runtime per device kind (made by a
// RuntimeFactory registered under a forward type), the Backend objects a
// runtime makes for each pipeline, the Execution objects a back end makes per
// lowered op, and the ExecutionFactory objects of the per-op registries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <utility>
#include <vector>

#include "hnq_core/tensor.h"
#include "hnq_model/schema.h"

namespace hnq {

// Result codes of executions, pipelines and sessions.
enum ErrorCode : int32_t {
  NO_ERROR = 0,
  OUT_OF_MEMORY = 1,
  NOT_SUPPORTED = 2,
  COMPUTE_SIZE_ERROR = 3,
  NO_EXECUTION = 4,
  INVALID_VALUE = 5,
  MODEL_RELEASED = 10,
  CALL_BACK_STOP = 11,
};

// Device kinds: 0 CPU, 4 automatic choice, 8 NPU; 13 is treated like the CPU.
using ForwardType = int32_t;
constexpr ForwardType FORWARD_CPU = 0;
constexpr ForwardType FORWARD_AUTO = 4;
constexpr ForwardType FORWARD_NPU = 8;

enum StorageKind : int32_t {
  STORAGE_STATIC = 0,
  STORAGE_DYNAMIC = 1,
  STORAGE_DYNAMIC_OWN = 2,
};

// Borrowed tuning of a session: three words and an 8-byte word (non-zero: a
// separate CPU backup back end).
struct BackendTuning {
  int32_t algorithmMode = 0;
  int32_t powerMode = 0;
  int32_t precisionMode = 0;
  int64_t backupFlag = 0;
};

struct RuntimeRequest {
  ForwardType forwardType = FORWARD_CPU;
  int32_t threadCount = 1;
  const BackendTuning* tuning = nullptr;
  int32_t mode = 0;
};

// Owns the storage a back end gave a tensor; deleting it returns the storage.
class BufferHandle {
 public:
  virtual ~BufferHandle() = default;
};

class Execution;

class Backend {
 public:
  explicit Backend(ForwardType type) : forwardType_(type) {}
  virtual ~Backend() = default;
  virtual Execution* onCreateExecution(const std::vector<Tensor*>& inputs,
                                       const std::vector<Tensor*>& outputs,
                                       const ModelOp* op) = 0;
  virtual void onBeginResize() {}
  virtual bool onQueryReady() { return false; }
  virtual void onEndResize() {}
  virtual void onBeginExecute() = 0;
  virtual void onEndExecute() = 0;
  virtual BufferHandle* onAcquireBuffer(const Tensor* tensor, StorageKind kind) = 0;
  virtual bool onReleaseAllBuffers() = 0;
  virtual void onCopyBuffer(const Tensor* src, const Tensor* dst) const = 0;
  virtual void* onGetTensorMemory(const Tensor* tensor) = 0;
  virtual void* onMapTensorToHost(MapKind kind, DimensionType dimType, const Tensor* tensor) {
    return nullptr;
  }
  virtual bool onUnmapTensorFromHost(MapKind kind, DimensionType dimType, const Tensor* tensor,
                                     void* block) {
    return false;
  }
  virtual int onSyncTensor(MapKind kind, bool finish, const Tensor* tensor) { return 0; }
  // The outcome of the last onEndExecute: a device that runs the whole graph
  // there (the NPU) reports a failed or abandoned run here.
  virtual ErrorCode onQueryExecuteResult() const { return NO_ERROR; }

  ForwardType forwardType() const { return forwardType_; }

 private:
  ForwardType forwardType_;
};

class Runtime {
 public:
  virtual int onQueryGeometryMode() const { return 2; }
  virtual ~Runtime() = default;
  virtual Backend* onCreateBackend(const BackendTuning* tuning) const = 0;
  virtual void onReleaseUnused(int level) = 0;
  virtual float onGetMemoryMB() { return 0.0f; }
  virtual bool onSetCache(const void* buffer, size_t size) { return true; }
  virtual std::pair<const void*, size_t> onGetCache() { return {nullptr, 0}; }
  virtual int onQueryStatus(int which) { return 0; }
  virtual bool onCheckOp(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                         const ModelOp* op, bool* defer) const {
    return true;
  }
  virtual void onPrepareOp(const std::vector<Tensor*>& inputs,
                           const std::vector<Tensor*>& outputs, const ModelOp* op) const {}

  // At most one background task (deferred preparation of executions).
  std::future<int> pendingTask;
};

class RuntimeFactory {
 public:
  virtual ~RuntimeFactory() = default;
  virtual Runtime* onCreate(const RuntimeRequest& request) const = 0;
  virtual bool onValidate(RuntimeRequest& request) const { return true; }
};

class Execution {
 public:
  explicit Execution(Backend* backend) : backend_(backend) {}
  virtual ~Execution() = default;
  virtual ErrorCode onResize(const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) {
    return NO_ERROR;
  }
  virtual ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                              const std::vector<Tensor*>& outputs) = 0;
  virtual bool onClone(Backend* backend, const ModelOp* op, Execution** out) { return false; }

  bool valid() const { return valid_; }
  Backend* backend() const { return backend_; }

 protected:
  bool valid_ = true;

 private:
  Backend* backend_;
};

class ExecutionFactory {
 public:
  virtual ~ExecutionFactory() = default;
  virtual Execution* onCreate(const std::vector<Tensor*>& inputs,
                              const std::vector<Tensor*>& outputs, const ModelOp* op,
                              Backend* backend) const = 0;
};

// "CPU", "METAL", "OPENCL", "OPENGLES", "VULKAN" for 0..4, "" otherwise.
const char* forwardTypeName(ForwardType type);

// Inserts the factory; false (old entry kept) when the type is registered.
bool registerRuntimeFactory(ForwardType type, const RuntimeFactory* factory, bool checkFlag);
// The factory of a type, after the engine's once-only registration; a factory
// registered with the check flag is returned only when a trial runtime can be
// made.
const RuntimeFactory* findRuntimeFactory(ForwardType type);
void ensureEngineRegistered();
void registerEngineComponents();

bool acquireTensorMemory(Backend* backend, const Tensor* tensor, StorageKind kind);
bool releaseTensorMemory(Backend* backend, const Tensor* tensor, StorageKind kind);
void waitPendingTask(Runtime* runtime);

class StopWatch {
 public:
  StopWatch() { restart(); }
  void restart();
  int64_t elapsedMicros() const;

 private:
  int64_t start_ = 0;
};

class ScopedCostLog {
 public:
  ScopedCostLog(int line, const char* name);
  ~ScopedCostLog();
  ScopedCostLog(const ScopedCostLog&) = delete;
  ScopedCostLog& operator=(const ScopedCostLog&) = delete;

 private:
  int64_t start_;
  int32_t line_;
  char* name_;
};

}  // namespace hnq
