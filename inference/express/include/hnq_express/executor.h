// The expression layer's owner of runtimes (GraphExecutor), the compiled form
// of a group of nodes (RunCache), the per-thread stack of current executors
// and the runtime bundles modules create sessions from.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hnq_express/expr.h"
#include "hnq_geometry/geometry.h"
#include "hnq_interpreter/session.h"

namespace hnq::express {

struct InputRequirement {
  std::vector<bool> contentNeeded;
  std::vector<bool> shapeNeedsContent;
};

// One op node waiting to be (or put into) a run cache.
struct RunUnit {
  std::vector<Tensor*> inputs;
  std::vector<Tensor*> outputs;
  const ModelOp* op = nullptr;
  std::shared_ptr<OpBuffer> opBuffer;
  std::weak_ptr<ExprNodeState> state;
  std::vector<std::shared_ptr<Tensor>> outputTensors;
};

// Result codes of resize and run.
enum RunCacheCode : int {
  RUN_OK = 0,
  RUN_OUT_OF_MEMORY = 1,
  RUN_NO_EXECUTION = 2,
  RUN_NEGATIVE_EXTENT = 10,
  RUN_INPUT_NOT_READY = 11,
};

class RunCache {
 public:
  RunCache(std::shared_ptr<Backend> primary, std::shared_ptr<Backend> backup);
  ~RunCache();
  RunCache(const RunCache&) = delete;
  RunCache& operator=(const RunCache&) = delete;

  int resize();
  int run();
  Tensor* output(int index) const { return outputs_[size_t(index)]; }
  int outputCount() const { return int(outputs_.size()); }
  std::pair<std::shared_ptr<Backend>, std::shared_ptr<Backend>> backends() const { return {primary_, backup_}; }
  // Host pointer of output `index`; hostTarget receives it (or a copy of
  // device content).
  void* hostData(int index, Tensor* hostTarget);
  void markShapeDirty() { shapeDirty_ = 1; }
  void markContentDirty() { contentDirty_ = 1; }
  bool shapeDirty() const { return shapeDirty_ != 0; }
  bool contentDirty() const { return contentDirty_ != 0; }

  // Counters for tests and profiling: completed resizes and runs of this
  // cache's own executions, and executions created (not reused).
  int resizeCount() const { return resizeCount_; }
  int runCount() const { return runCount_; }
  int executionsCreated() const { return executionsCreated_; }
  size_t unitCount() const { return units_.size(); }

 private:
  friend class GraphExecutor;
  int resizeUnits();

  std::set<std::shared_ptr<RunCache>> inputCaches_;
  std::vector<Tensor*> outputs_;
  std::vector<std::shared_ptr<RunUnit>> units_;
  std::shared_ptr<Backend> primary_;
  std::shared_ptr<Backend> backup_;
  std::set<std::shared_ptr<ExprNodeState>> placeholders_;
  uint8_t contentDirty_ = 1;
  uint8_t shapeDirty_ = 1;
  // Set while the primary's resize bracket is open after a failed resize.
  bool resizeOpen_ = false;
  std::unique_ptr<GeometryContext> context_;
  std::vector<LoweredOpList> loweredLists_;
  std::map<const ModelOp*, std::shared_ptr<Execution>> executionReuse_;
  GeometryMode geometryMode_ = GeometryMode::WithLoops;
  std::map<Tensor*, std::shared_ptr<Tensor>> constantCopies_;
  int resizeCount_ = 0;
  int runCount_ = 0;
  int executionsCreated_ = 0;
};

struct ExecutorCallbacks {
  StepCallback before;
  StepCallback after;
};

class GraphExecutor {
 public:
  using Key = std::pair<int32_t, int32_t>;  // forward type, thread count

  GraphExecutor(std::shared_ptr<Runtime> runtime, int32_t forwardType, int32_t threadCount);
  ~GraphExecutor();

  static std::shared_ptr<GraphExecutor> global();
  // Null when no runtime factory is registered for the type (or it fails).
  static std::shared_ptr<GraphExecutor> create(int32_t forwardType, const BackendTuning* tuning,
                                               int32_t threadCount);

  void configure(int32_t forwardType, const BackendTuning* tuning, int32_t threadCount);
  int runtimeStatus(int which);
  void releaseUnused(int flag);
  void setCallbacks(StepCallback before, StepCallback after);
  static std::vector<bool> runtimeAvailability(const std::vector<int32_t>& forwardTypes);
  static RuntimeSet currentRuntimeSet();
  static InputRequirement inputRequirement(const ExprNode& node);
  int computeInfo(ExprNode& node);
  void makeCache(const VarList& vars, bool forceCPU);
  void makeCacheLocked(const VarList& vars, bool forceCPU);
  int runCache(const std::shared_ptr<RunCache>& cache);

  Key current() const { return current_; }
  // The runtimes by key (the map is the executor's; the runtime bundle adds
  // to it).
  std::map<Key, std::shared_ptr<Runtime>>& runtimes() { return runtimes_; }
  const std::shared_ptr<ExecutorCallbacks>& callbacks() const { return callbacks_; }

 private:
  void visit(const VarPtr& var, std::set<std::shared_ptr<RunCache>>& caches,
             std::set<std::shared_ptr<ExprNodeState>>& placeholders);
  void collectUnits(ExprNode& node, RunCache& cache);

  std::map<Key, std::shared_ptr<Runtime>> runtimes_;
  std::mutex mutex_;
  std::shared_ptr<ExecutorCallbacks> callbacks_;
  Key current_{0, 1};
};

// The calling thread's current executor: the top of its stack, else the
// process-wide one.
class ExecutorStack {
 public:
  virtual ~ExecutorStack() = default;
  static std::shared_ptr<GraphExecutor> current();
  // Entry names of the calling thread's stack, bottom first.
  static std::vector<std::string> entryNames();

  void push(const std::string& name, std::shared_ptr<GraphExecutor> executor);
  void pop();

 private:
  std::mutex mutex_;
  int32_t depth_ = 0;
  std::vector<std::pair<std::string, std::shared_ptr<GraphExecutor>>> entries_;
};

class ExecutorStackGuard {
 public:
  explicit ExecutorStackGuard(std::shared_ptr<GraphExecutor> executor);
  ExecutorStackGuard(const std::string& name, std::shared_ptr<GraphExecutor> executor);
  virtual ~ExecutorStackGuard();
  ExecutorStackGuard(const ExecutorStackGuard&) = delete;
  ExecutorStackGuard& operator=(const ExecutorStackGuard&) = delete;
};

// The six session mode words and the hint, with the interpreter's defaults.
struct RuntimeBundleSettings {
  int32_t words[6] = {1, 3, 5, 8, 6, 5};
};

struct RuntimeCacheFile {
  std::vector<uint8_t> buffer;
  std::string path;
  uint64_t lastSize = 0;
};

class RuntimeBundle {
 public:
  static RuntimeBundle* create(const SessionConfig& config);
  static RuntimeBundle* create(const std::vector<SessionConfig>& configs);
  ~RuntimeBundle();
  RuntimeBundle(const RuntimeBundle&) = delete;
  RuntimeBundle& operator=(const RuntimeBundle&) = delete;

  void setMode(int mode);
  void setHint(int hint, int value);
  bool memoryInfo(int code, float* out) const;
  void setCacheFile(const std::string& path);
  void updateCacheFile();

  const RuntimeSet& runtimeSet() const { return runtimeSet_; }
  const std::shared_ptr<Runtime>& primaryRuntime() const { return primaryRuntime_; }
  const RuntimeBundleSettings& settings() const { return *settings_; }
  const RuntimeCacheFile* cacheFile() const { return cacheFile_.get(); }

 private:
  RuntimeBundle() : settings_(new RuntimeBundleSettings) {}
  RuntimeSet runtimeSet_;
  std::shared_ptr<Runtime> primaryRuntime_;
  std::shared_ptr<RuntimeCacheFile> cacheFile_;
  std::unique_ptr<RuntimeBundleSettings> settings_;
};

}  // namespace hnq::express
