#include "hnq_core/backend.h"

#include <android/log.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "hnq_core/utils.h"

namespace hnq {

namespace {

struct FactoryEntry {
  const RuntimeFactory* factory;
  bool check;
};

// Created on first use and destroyed with the library: a library that holds
// the engine (libSRQIV) registers factories when it is loaded and can be
// unloaded again, which must not leave the table behind on the heap.
std::map<int, FactoryEntry>& runtimeCreatorTable() {
  static std::map<int, FactoryEntry> table;
  return table;
}

std::mutex& tableMutex() {
  static std::mutex m;
  return m;
}

int64_t nowMicros() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace

const char* forwardTypeName(ForwardType type) {
  static const char* const kNames[] = {"CPU", "METAL", "OPENCL", "OPENGLES", "VULKAN"};
  return type >= 0 && type <= 4 ? kNames[type] : "";
}

bool registerRuntimeFactory(ForwardType type, const RuntimeFactory* factory, bool checkFlag) {
  // Registration happens at library load (type 8) and under the once-only
  // engine registration, possibly on different threads: the table is guarded.
  std::lock_guard<std::mutex> lock(tableMutex());
  return runtimeCreatorTable().emplace(type, FactoryEntry{factory, checkFlag}).second;
}

// Weak: the library that sits above the CPU back end and the rule tables
// (the interpreter's) defines the real registration; a program linking only
// the core gets this empty one.
__attribute__((weak)) void registerEngineComponents() {
  // The components register themselves in this order: the CPU back end
  // (executions, kernel tables, runtime factory 0), the shape rules, the
  // geometry rules. Each joins here as it is built into the engine.
}

void ensureEngineRegistered() {
  static std::once_flag once;
  std::call_once(once, registerEngineComponents);
}

const RuntimeFactory* findRuntimeFactory(ForwardType type) {
  ensureEngineRegistered();
  FactoryEntry entry;
  {
    std::lock_guard<std::mutex> lock(tableMutex());
    auto it = runtimeCreatorTable().find(type);
    if (it == runtimeCreatorTable().end()) return nullptr;
    entry = it->second;
  }
  if (!entry.check) return entry.factory;
  RuntimeRequest request;
  request.forwardType = type;
  request.threadCount = 4;
  request.tuning = nullptr;
  request.mode = 0;
  Runtime* trial = entry.factory->onCreate(request);
  if (trial == nullptr) return nullptr;
  delete trial;
  return entry.factory;
}

bool acquireTensorMemory(Backend* backend, const Tensor* tensor, StorageKind kind) {
  BufferHandle* handle = backend->onAcquireBuffer(tensor, kind);
  if (handle == nullptr) return false;
  TensorDescription* d = getTensorDescription(tensor);
  if (handle != d->bufferHandle) {
    delete d->bufferHandle;
    d->bufferHandle = handle;
  }
  return true;
}

bool releaseTensorMemory(Backend* backend, const Tensor* tensor, StorageKind kind) {
  TensorDescription* d = getTensorDescription(tensor);
  delete d->bufferHandle;
  d->bufferHandle = nullptr;
  return true;
}

void waitPendingTask(Runtime* runtime) {
  if (runtime != nullptr && runtime->pendingTask.valid()) runtime->pendingTask.wait();
}

void StopWatch::restart() { start_ = nowMicros(); }

int64_t StopWatch::elapsedMicros() const { return nowMicros() - start_; }

ScopedCostLog::ScopedCostLog(int line, const char* name)
    : start_(nowMicros()), line_(line), name_(strdup(name != nullptr ? name : "")) {}

ScopedCostLog::~ScopedCostLog() {
  const float ms = float(nowMicros() - start_) * 0.001f;
  __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "%s, %d, cost time: %f ms\n",
                      name_ != nullptr ? name_ : "", line_, ms);
  std::free(name_);
}

}  // namespace hnq
