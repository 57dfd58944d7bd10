// Helpers of the CPU back-end tests: ops built with the FlatBuffers builder,
// a runtime of a chosen thread count, tensors with back-end storage.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/thread_pool.h"

namespace hnq {
namespace testing_util {

// An op held in its own buffer.
struct OwnedOp {
  flatbuffers::DetachedBuffer buffer;
  const ModelOp* op() const { return flatbuffers::GetRoot<ModelOp>(buffer.data()); }
};

template <typename MakeParams>
OwnedOp makeOp(OpType type, OpParams paramsType, MakeParams makeParams, const char* name = "op") {
  flatbuffers::FlatBufferBuilder fbb;
  flatbuffers::Offset<void> params = makeParams(fbb);
  auto nameOffset = fbb.CreateString(name);
  fbb.Finish(CreateModelOp(fbb, 0, paramsType, params, nameOffset, 0, type));
  return OwnedOp{fbb.Release()};
}

inline OwnedOp makeBareOp(OpType type, const char* name = "op") {
  return makeOp(type, OpParams_NONE, [](flatbuffers::FlatBufferBuilder&) { return flatbuffers::Offset<void>(); }, name);
}

struct CpuFixture {
  explicit CpuFixture(int threads, const BackendTuning* tuning = nullptr) {
    // Every test process makes the pool with 4 threads first.
    CPUThreadPool::ensureCreated(4);
    registerCPUBackend();
    RuntimeRequest request;
    request.threadCount = threads;
    request.tuning = tuning;
    runtime.reset(new CPUBackendRuntime(request));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreateBackend(nullptr)));
  }
  ~CpuFixture() {
    tensors.clear();
    backend.reset();
    runtime.reset();
  }
  Tensor* tensor(const std::vector<int>& shape, ElementType type = kFloat32,
                 DimensionType dimType = DIMENSION_NCHW, StorageKind kind = STORAGE_DYNAMIC) {
    tensors.emplace_back(Tensor::createUnallocated(shape, type, dimType));
    Tensor* t = tensors.back().get();
    getTensorDescription(t)->backend = backend.get();
    if (!acquireTensorMemory(backend.get(), t, kind)) return nullptr;
    return t;
  }
  // Resize and run an execution made by the back end.
  ErrorCode run(const ModelOp* op, const std::vector<Tensor*>& in, const std::vector<Tensor*>& out) {
    std::unique_ptr<Execution> e(backend->onCreateExecution(in, out, op));
    if (!e) return NO_EXECUTION;
    if (!e->valid()) return OUT_OF_MEMORY;
    ErrorCode code = e->onResize(in, out);
    if (code != NO_ERROR) return code;
    backend->onBeginExecute();
    code = e->onExecute(in, out);
    backend->onEndExecute();
    return code;
  }
  std::unique_ptr<CPUBackendRuntime> runtime;
  std::unique_ptr<CPUBackend> backend;
  std::vector<std::unique_ptr<Tensor>> tensors;
};

}  // namespace testing_util
}  // namespace hnq
