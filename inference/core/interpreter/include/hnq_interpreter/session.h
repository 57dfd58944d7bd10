// The runnable form of a model: the schedule (tensors, constant tensors and
// one plan of op units per session path), the pipelines that lower, allocate
// and run the units, the wrappers that move inputs between devices, and the
// session that holds it all.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "hnq_core/backend.h"
#include "hnq_core/tensor.h"
#include "hnq_geometry/geometry.h"
#include "hnq_model/schema.h"

namespace hnq {

// One session path: where it runs and which ops it takes.
struct SessionConfig {
  std::vector<std::string> extraOutputs;
  ForwardType forwardType = FORWARD_CPU;
  int32_t threadCount = 4;
  std::vector<std::string> pathInputs;
  std::vector<std::string> pathOutputs;
  int32_t pathMode = 0;  // 1: path names are tensor names; otherwise op names
  ForwardType backupForwardType = FORWARD_CPU;
  const BackendTuning* tuning = nullptr;
};

struct RuntimeSet {
  std::map<int, std::shared_ptr<Runtime>> runtimes;
  std::shared_ptr<Runtime> defaultRuntime;
};

struct PipelinePlan {
  RuntimeRequest request;
  std::vector<OpUnit> units;
};

struct SchedulePlan {
  std::vector<PipelinePlan> pipelinePlans;
  std::map<std::string, Tensor*> inputs;
  std::map<std::string, Tensor*> outputs;
  std::vector<std::shared_ptr<Tensor>> tensors;
  bool shapesKnown = false;
  // Some op's output shape depends on the content of a tensor the net
  // computes (not only on shapes and constants).
  bool contentShapes = false;
  std::shared_ptr<Backend> constBackend;
};

// The tuning the engine gives its own backup and constant back ends.
const BackendTuning* engineTuning();

ForwardType resolveForwardType(const SessionConfig& config);
Runtime* createRuntime(const RuntimeRequest& request);
bool scheduleNet(SchedulePlan& plan, const ModelGraph* net, const std::vector<SessionConfig>& configs,
                 const RuntimeSet& runtimes);
bool initConstantTensors(std::vector<std::shared_ptr<Tensor>>& tensors, const ModelGraph* net,
                         Backend* constBackend, int& errorCode);
bool setUpNetTensors(std::vector<std::shared_ptr<Tensor>>& tensors, const ModelGraph* net);
void buildOpUnits(std::vector<OpUnit>& units, const std::vector<const ModelOp*>& ops,
                  const std::vector<std::shared_ptr<Tensor>>& tensors);
void assignTensorRoles(std::vector<std::shared_ptr<Tensor>>& tensors, const std::vector<const ModelOp*>& ops,
                       bool staticModel);
bool opNeedsExecution(const ModelOp* op);
void scheduleAllOps(std::vector<OpUnit>& units, const ModelGraph* net,
                    std::vector<std::shared_ptr<Tensor>>& tensors);

// Wraps an execution whose non-constant inputs live on another device: copies
// them to the execution's device before every run.
class InputTransferExecution : public Execution {
 public:
  InputTransferExecution(Backend* hostBackend, std::shared_ptr<Execution> wrapped, bool isStatic);
  ~InputTransferExecution() override;
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

 private:
  struct Transfer {
    Backend* acquireOn;
    Backend* copyWith;
    std::shared_ptr<Tensor> copy;
  };
  Tensor* transferTensor(Tensor* t);

  Backend* host_;
  std::shared_ptr<Execution> wrapped_;
  std::vector<Tensor*> wrappedInputs_;
  std::shared_ptr<Tensor> inPlace_;
  std::map<Tensor*, Transfer> transfers_;
  std::vector<Tensor*> hostHops_;  // host copies of the two-hop transfers
  bool static_;
};

// A copy of a constant on another back end, made once per pipeline; null for
// a mutable tensor, a CPU target, or when storage cannot be had.
Tensor* copyConstantToBackend(Tensor* tensor, Backend* backend,
                              std::map<Tensor*, std::shared_ptr<Tensor>>& copies);

class OpInfo {
 public:
  const std::string& name() const { return name_; }
  const std::string& type() const { return type_; }
  float flops() const { return flops_; }

  std::string name_;
  std::string type_;
  float flops_ = 0.0f;
};

using StepCallback = std::function<bool(const std::vector<Tensor*>&, const OpInfo*)>;

// Executions kept across encodes, per model op, with the quantised data type
// of the step's first output.
using ExecutionCache = std::map<const ModelOp*, std::pair<std::shared_ptr<Execution>, int>>;

class Pipeline {
 public:
  Pipeline(std::vector<OpUnit>&& units, std::shared_ptr<Backend> primary, std::shared_ptr<Backend> backup,
           std::shared_ptr<Backend> constBackend, bool inputsOwned, bool outputsStatic, bool deferAllowed,
           int deferLimit, Runtime* runtime, Runtime* defaultRuntime, ExecutionCache* cache);
  ~Pipeline();

  ErrorCode encode(bool isStatic, bool collectInfo);
  ErrorCode allocate(bool afterEncode);
  ErrorCode execute();
  ErrorCode executeWithCallback(const StepCallback& before, const StepCallback& after);

  float flops() const { return flops_; }
  // Tensors other pipelines of the session also read or write: their storage
  // must outlive this pipeline's run, so planning never hands it on.
  void setSharedTensors(std::set<const Tensor*> shared) { shared_ = std::move(shared); }
  Backend* primary() const { return primary_.get(); }
  Backend* backup() const { return backup_.get(); }
  std::vector<OpUnit>& units() { return units_; }

 private:
  void propagateQuantisation();
  void describeSteps();
  // A step that is its unit's op as the model gives it, where the CPU road
  // would lower the op first: the op must be lowered before the backup back
  // end can take it.
  bool awaitsBackupLowering(const OpUnit& u, const LoweredOp* step) const;
  // Replaces the unit's steps by the CPU road's lowering, every output made
  // real (later units read them as they are).
  ErrorCode lowerForBackup(OpUnit& u);
  ErrorCode allocateStep(LoweredOp* step, bool backupOnly, bool fresh);
  // Units whose device preparation the runtime asks to run in the
  // background: they are prepared on the old primary back end by a detached
  // task while this pipeline turns back to the CPU. True when some unit was
  // deferred.
  bool deferUnits();

  std::shared_ptr<Backend> primary_;
  std::shared_ptr<Backend> backup_;
  std::shared_ptr<Backend> constBackend_;
  std::vector<OpUnit> units_;
  bool inputsOwned_;
  bool outputsStatic_;
  bool deferAllowed_;
  int deferLimit_;
  float flops_ = 0.0f;
  bool hasQuantised_ = false;
  ExecutionCache* cache_;
  std::map<Tensor*, std::shared_ptr<Tensor>> constantCopies_;
  std::unique_ptr<GeometryContext> context_;
  // Lowering state of the ops the primary back end refused (CPU numbering).
  std::unique_ptr<GeometryContext> backupContext_;
  // Those ops: they stay with the backup back end on every later resize.
  std::set<const ModelOp*> loweredForBackup_;
  bool collectInfo_ = false;
  bool staticEncode_ = false;
  GeometryMode mode_;
  Runtime* runtime_;
  Runtime* defaultRuntime_;
  std::set<const Tensor*> shared_;
};

struct SessionModes {
  int32_t words[6] = {0, 2, 4, 8, 6, 5};
};

class Session {
 public:
  Session(SchedulePlan&& plan, const SessionModes& modes, const RuntimeSet& runtimes);
  ~Session();

  void setRuntimes(const RuntimeSet& runtimes);
  ErrorCode resize(bool isStatic = false);
  ErrorCode run();
  ErrorCode runWithCallback(const StepCallback& before, const StepCallback& after);
  Tensor* getInput(const char* name);
  Tensor* getOutput(const char* name);
  const std::map<std::string, Tensor*>& inputs() const { return inputs_; }
  const std::map<std::string, Tensor*>& outputs() const { return outputs_; }
  void clearRegions();
  void waitPendingTasks();
  bool setCache(const void* buffer, size_t size);
  std::pair<const void*, size_t> getCache();
  bool info(int code, void* out);
  Backend* backendOfTensor(const Tensor* tensor) const;
  ErrorCode updateToModel(const ModelGraph* root);

  bool valid() const { return valid_; }
  bool needsResize() const { return needResize_; }
  void markNeedsResize() { needResize_ = true; }
  // Storage of an input changed: executions are set up again at the next
  // resize even when no shape changed.
  void markNeedsAllocate() { needAllocate_ = true; }
  bool needsAllocate() const { return needAllocate_; }
  const ExecutionCache& executionCache() const { return cache_; }
  // Copies into this session's cache every execution of `source` that can be
  // cloned onto one of this session's back ends of the same device kind.
  void cloneExecutionsFrom(const ExecutionCache& source);
  size_t pipelineCount() const { return pipelines_.size(); }
  Pipeline* pipeline(size_t i) const { return pipelines_[i].get(); }

 private:
  std::map<int, std::shared_ptr<Runtime>> runtimes_;
  std::shared_ptr<Runtime> defaultRuntime_;
  std::vector<std::shared_ptr<Pipeline>> pipelines_;
  std::vector<std::shared_ptr<Tensor>> tensors_;
  std::map<std::string, Tensor*> inputs_;
  std::map<std::string, Tensor*> outputs_;
  bool needResize_ = true;
  bool valid_ = true;
  bool needAllocate_ = true;
  int32_t opInfoMode_ = 0;
  ExecutionCache cache_;
  std::set<const Tensor*> shared_;
};

}  // namespace hnq
