// Modules: reusable pieces of computation over expression-graph values, and
// the loader that turns a model in the engine's format into a tree of them.
//
// A loaded model is a NetModule (type "Net") around the module of its main
// graph: one StaticModule that runs the graph through its own session, or,
// when the graph holds control-flow or data-dependent ops, a PipelineModule
// whose steps are StaticModules over sub-nets, If and While modules over the
// model's subgraphs and NMS modules, wired through value slots.
//
// Concurrency: a module tree is used by one thread at a time and takes no
// lock. A NetModule and its clones share one inner module, so they too must
// not be evaluated concurrently; a StaticModule's clone owns its session and
// may run beside its source on another thread when it was cloned under that
// thread's own executor (it takes its runtimes from the cloning thread's
// current executor). Failures give a false, null or empty result.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hnq_express/executor.h"
#include "hnq_express/expr.h"

namespace hnq::express {

class Module;
struct NetInfo;
using ModulePtr = std::shared_ptr<Module>;

// Copies an expression graph once per clone: every node and variable reached
// through several paths is cloned once, so the clone keeps the sharing.
class CloneContext {
 public:
  CloneContext() {
    exprs_.max_load_factor(1.0f);
    vars_.max_load_factor(1.0f);
  }
  VarPtr cloneVariable(const VarPtr& source);
  NodePtr cloneExpr(const NodePtr& source);

 private:
  std::unordered_map<const ExprNode*, NodePtr> exprs_;
  std::unordered_map<const Variable*, VarPtr> vars_;
};

class Module {
 public:
  Module() = default;
  virtual ~Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  virtual VarList evaluate(const VarList& inputs) = 0;
  // Null for a kind that cannot be cloned.
  virtual Module* cloneModule(CloneContext* context) const;
  virtual void clearCachedState() {}

  // evaluate on one input; the first output, or null when there is none.
  VarPtr forward(const VarPtr& input);
  VarList parameters() const;
  bool loadParameters(const VarList& parameters);
  void setIsTraining(bool training);
  bool isTraining() const { return training_; }
  void registerModel(const std::vector<ModulePtr>& children);
  int32_t addParameter(const VarPtr& parameter);
  void setParameter(const VarPtr& parameter, int32_t index);
  void clearCache();
  Module* clone() const;
  Module* copyStateTo(CloneContext* context, Module* clone) const;
  // The NetInfo of a module loaded from a model (type "Net"), else null.
  const NetInfo* getInfo() const;

  const std::string& name() const { return name_; }
  void setName(const std::string& name) { name_ = name; }
  // Set by each kind; a type of "Net" promises a NetModule.
  const std::string& type() const { return type_; }
  const std::vector<ModulePtr>& children() const { return children_; }

 protected:
  std::vector<ModulePtr> children_;
  VarList parameters_;
  bool training_ = true;
  std::string name_;
  std::string type_;
};

// ---- loading ----

struct BackendChoice {
  int32_t forwardType = FORWARD_CPU;
  const BackendTuning* tuning = nullptr;
};

struct ModuleLoadConfig {
  // Build a pipeline even when no op of the graph splits it.
  bool alwaysSplit = false;
  // Static modules defer resizing and bind their input tensors in place.
  bool shapesMayChange = true;
  // Static modules create convolution executions once, at load time.
  bool prebuildConvolutions = false;
  // Back end of a static module that is given no runtime bundle.
  const BackendChoice* backendChoice = nullptr;
};

struct NetInfo {
  std::vector<VariableInfo> inputInfos;
  int32_t defaultLayout = LAYOUT_NCHW;
  std::shared_ptr<RuntimeBundle> runtimeBundle;
};

class NetModule : public Module {
 public:
  NetModule(ModulePtr inner, std::shared_ptr<NetInfo> info);
  VarList evaluate(const VarList& inputs) override;
  Module* cloneModule(CloneContext* context) const override;
  const NetInfo* info() const { return info_.get(); }
  const ModulePtr& inner() const { return inner_; }

 private:
  ModulePtr inner_;
  std::shared_ptr<NetInfo> info_;
};

struct SubGraphEntry {
  std::vector<std::string> inputNames;
  std::vector<std::string> outputNames;
  ModulePtr module;
};
using SubGraphTable = std::map<std::string, SubGraphEntry>;

// Empty name lists are found in the graph: inputs are the outputs of Input
// ops, outputs the tensors some op writes and none reads (ascending index).
// The bytes are verified first and not kept.
Module* loadModule(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                   const uint8_t* bytes, size_t length, std::shared_ptr<RuntimeBundle> bundle,
                   const ModuleLoadConfig* config);
Module* loadModule(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                   const uint8_t* bytes, size_t length, const ModuleLoadConfig* config = nullptr);
Module* loadModuleFromFile(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                           const char* path, std::shared_ptr<RuntimeBundle> bundle, const ModuleLoadConfig* config);
Module* loadModuleFromFile(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                           const char* path, const ModuleLoadConfig* config = nullptr);
// The graph's module without the NetModule wrapper.
Module* loadPipelineModule(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                           const uint8_t* bytes, size_t length, std::shared_ptr<RuntimeBundle> bundle,
                           const ModuleLoadConfig* config);
void loadSubGraphs(const ModelGraph* graph, std::shared_ptr<RuntimeBundle> bundle, const ModuleLoadConfig& config,
                   SubGraphTable& table);
// The partition of one graph into module kinds; the config is never null.
Module* loadPipeline(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                     const uint8_t* bytes, size_t length, std::shared_ptr<RuntimeBundle> bundle,
                     const ModuleLoadConfig* config, SubGraphTable& table);
void fillNetInfo(NetInfo& info, const std::vector<std::string>& inputs, const ModelGraph* graph);
// If, While, Where, Segment, Unique and NonMaxSuppressionV2 cut a graph.
bool opSplitsPipeline(const ModelOp* op);

// ---- pipeline ----

struct PipelineStep {
  ModulePtr module;
  std::vector<int32_t> inputSlots;
  std::vector<int32_t> outputSlots;
};

// (input positions of the node, module); a null module makes the default step.
using StepFactory = std::function<std::pair<std::vector<int32_t>, ModulePtr>(const NodePtr&)>;

class PipelineModule : public Module {
 public:
  PipelineModule() = default;
  PipelineModule(const VarList& inputs, const VarList& outputs, const StepFactory& factory);
  static PipelineModule* extract(const VarList& inputs, const VarList& outputs);

  VarList evaluate(const VarList& inputs) override;
  Module* cloneModule(CloneContext* context) const override;
  std::vector<int32_t> countInputUses(const std::vector<int32_t>& slots) const;

  std::vector<PipelineStep> steps;
  std::vector<int32_t> inputSlots;
  std::vector<int32_t> outputSlots;
  int32_t stackSize = 0;
  VarList initialValues;
  // The constants of a loaded net, which the initial values read in place.
  std::shared_ptr<SchedulePlan> constants;
};

// ---- static module ----

struct StaticResource {
  std::vector<std::string> inputNames;
  std::vector<std::string> outputNames;
  int32_t outputCount = 0;
  std::vector<int32_t> computedOutputs;
  std::vector<std::pair<int32_t, int32_t>> passThrough;  // (output, input)
  bool contentShapes = false;
  std::shared_ptr<OpBuffer> netBytes;
  SessionConfig sessionConfig;
  std::shared_ptr<SchedulePlan> sharedConstants;
  SessionModes modes;
  // The back ends the prebuilt convolutions were made on; declared before
  // the executions, which go first.
  std::shared_ptr<Backend> prebuildPrimary;
  std::shared_ptr<Backend> prebuildSecondary;
  // Executions made at load time (prebuilt convolutions), keyed by op table
  // of netBytes, with their kind (1 float, 6 int8).
  ExecutionCache prebuilt;
};

class StaticModule : public Module {
 public:
  StaticModule(const uint8_t* bytes, size_t length, const std::vector<std::string>& inputs,
               const std::vector<std::string>& outputs, std::shared_ptr<RuntimeBundle>& bundle,
               const ModuleLoadConfig& config, std::shared_ptr<SchedulePlan> sharedConstants);
  ~StaticModule() override;

  VarList evaluate(const VarList& inputs) override;
  Module* cloneModule(CloneContext* context) const override;

  const StaticResource& resource() const { return *resource_; }
  Session* session() const { return session_.get(); }

 private:
  StaticModule() = default;
  // Creates the convolutions' executions once and keeps the net without
  // their weights.
  void prebuild(const uint8_t* bytes, size_t length, const RuntimeSet& runtimes);
  bool makeSession(const RuntimeSet& runtimes, const Session* executionsFrom);

  std::shared_ptr<Session> session_;
  std::vector<Tensor*> inputTensors_;
  std::vector<Tensor*> outputTensors_;
  std::shared_ptr<Backend> primary_;
  std::shared_ptr<Backend> secondary_;
  std::shared_ptr<StaticResource> resource_;
};

// ---- control flow ----

int32_t indexOfName(const std::vector<std::string>& names, const std::string& name);

class IfModule : public Module {
 public:
  // Null when a branch is not in the table or an alias names no branch output.
  static IfModule* create(const ModelOp* op, const SubGraphTable& table);
  VarList evaluate(const VarList& inputs) override;
  Module* cloneModule(CloneContext* context) const override;

  std::vector<std::pair<int32_t, int32_t>> thenInputs, elseInputs;  // (branch input, op input)
  std::vector<int32_t> thenOutputs, elseOutputs;
  ModulePtr thenModule, elseModule;
};

struct WhileWiring {
  int32_t conditionInputCount = 0;
  int32_t bodyInputCount = 0;
  int32_t outputCount = 0;
  using Pairs = std::vector<std::pair<int32_t, int32_t>>;  // (target, source)
  Pairs inputToCondition, inputToBody, bodyOutputToOutput, bodyInputToOutput;
  std::vector<int32_t> initialOutputs;
  Pairs bodyOutputToCondition, bodyOutputToBody, conditionToCondition, conditionToBody;
};

// The counted form (no condition graph) takes (trip count, first condition,
// carried...) and gives (carried..., per-iteration values stacked on a new
// first axis...). When it runs no iteration (a trip count or a first
// condition below 1) the carried values leave as they came and each
// per-iteration output is null.
class WhileModule : public Module {
 public:
  // Null when a graph is not in the table.
  static WhileModule* create(const ModelOp* op, const SubGraphTable& table);
  VarList evaluate(const VarList& inputs) override;
  Module* cloneModule(CloneContext* context) const override;

  std::shared_ptr<WhileWiring> wiring;
  ModulePtr condModule;  // null in the counted form
  ModulePtr bodyModule;
};

// ---- expression, NMS and empty modules ----

class ExprModule : public Module {
 public:
  explicit ExprModule(const NodePtr& node);
  VarList evaluate(const VarList& inputs) override;
  Module* cloneModule(CloneContext* context) const override;

  const VarList& inputs() const { return inputs_; }
  const std::vector<int32_t>& inputSlotIndexes() const { return inputSlotIndexes_; }

 private:
  NodePtr node_;
  VarList inputs_;
  std::vector<int32_t> inputSlotIndexes_;
};

class NMSModule : public Module {
 public:
  NMSModule() { type_ = "NMSModule"; }
  static NMSModule* create(const ModelOp* op);
  // boxes, scores, maximum per class, [IoU threshold], [score threshold]
  VarList evaluate(const VarList& inputs) override;
  Module* cloneModule(CloneContext* context) const override;
};

class EmptyModule : public Module {
 public:
  explicit EmptyModule(const VarList& parameters);
  VarList evaluate(const VarList&) override { return {}; }
  Module* cloneModule(CloneContext* context) const override;
};

}  // namespace hnq::express
