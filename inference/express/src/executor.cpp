// The graph executor (runtimes, input requirements, shape computation, run
// cache building) and the per-thread executor stack.
#include <android/log.h>

#include <mutex>

#include "hnq_core/utils.h"
#include "hnq_express/executor.h"
#include "hnq_shape/shape_rules.h"

namespace hnq::express {
namespace {

// Holds the runtimes an executor works with, derives input needs and output shapes for nodes, and
// turns wanted variables into run caches. Runtimes are kept by forward type and thread count, with
// the pair (0, 1) as CPU fallback. makeCache walks back from the variables with visit, which gives
// op nodes a RunUnit, then collectUnits moves the units into one cache with producers before their
// users. configure, makeCacheLocked and runCache take the executor's mutex, while makeCache itself
// takes none. ExecutorStack picks the executor for the calling thread and falls back to the global
// one.
std::shared_ptr<Runtime> makeRuntime(int32_t type, int32_t threads, const BackendTuning* tuning) {
  const RuntimeFactory* factory = findRuntimeFactory(type);
  if (factory == nullptr) return nullptr;
  RuntimeRequest request;
  request.forwardType = type;
  request.threadCount = threads;
  request.tuning = tuning;
  request.mode = 0;
  return std::shared_ptr<Runtime>(factory->onCreate(request));
}

const BackendTuning* cpuTuning() {
  // A static, so the pointer handed out stays valid for the whole process.
  static const BackendTuning tuning{0, 0, 0, 4};
  return &tuning;
}

}  // namespace

GraphExecutor::GraphExecutor(std::shared_ptr<Runtime> runtime, int32_t forwardType, int32_t threadCount)
    : callbacks_(std::make_shared<ExecutorCallbacks>()), current_(forwardType, threadCount) {
  runtimes_.emplace(current_, std::move(runtime));
  // makeCache and currentRuntimeSet look up (0, 1) directly, so it needs an entry. If the executor
  // itself is (0, 1), the runtime passed in fills that role and no second one is made.
  if (current_ != Key(0, 1)) runtimes_.emplace(Key(0, 1), makeRuntime(0, 1, nullptr));
}

GraphExecutor::~GraphExecutor() {
  callbacks_.reset();
  runtimes_.clear();
}

std::shared_ptr<GraphExecutor> GraphExecutor::global() {
  // Never destroyed: executions may still be released at process exit.
  static std::shared_ptr<GraphExecutor>* instance = nullptr;
  static std::once_flag once;
  // Threads that race for the first call wait here and all get the same executor.
  std::call_once(once, [] {
    instance = new std::shared_ptr<GraphExecutor>(std::make_shared<GraphExecutor>(makeRuntime(0, 1, nullptr), 0, 1));
  });
  return *instance;
}

std::shared_ptr<GraphExecutor> GraphExecutor::create(int32_t forwardType, const BackendTuning* tuning,
                                                     int32_t threadCount) {
  std::shared_ptr<Runtime> runtime = makeRuntime(forwardType, threadCount, tuning);
  // A type without a factory gives no executor at all, unlike configure, which falls back to type
  // 0.
  if (runtime == nullptr) return nullptr;
  return std::make_shared<GraphExecutor>(std::move(runtime), forwardType, threadCount);
}

void GraphExecutor::configure(int32_t forwardType, const BackendTuning* tuning, int32_t threadCount) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = Key(forwardType, threadCount);
  std::shared_ptr<Runtime> runtime;
  if (forwardType == FORWARD_AUTO) {
    SessionConfig config;
    config.forwardType = FORWARD_AUTO;
    config.threadCount = 4;
    config.backupForwardType = FORWARD_CPU;
    const int32_t resolved = resolveForwardType(config);
    // For auto, types 1 and 3 get 4 threads whatever the caller asked: a request for 8 gives the
    // key (3, 4), while auto resolved to 0 keeps (0, 8). current_ is set again so that it matches
    // the runtime stored below.
    const int32_t count = (resolved == 1 || resolved == 3) ? 4 : threadCount;
    current_ = Key(resolved, count);
    runtime = makeRuntime(resolved, count, tuning);
  } else if (findRuntimeFactory(forwardType) == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Error to find creator of %d, set CPU default\n",
                        forwardType);
    // The runtime is of type 0, but current_ keeps the requested type, so lookups through current_
    // still find the entry.
    runtime = makeRuntime(0, threadCount, tuning);
  } else {
    runtime = makeRuntime(forwardType, threadCount, tuning);
  }
  // Assignment replaces a runtime already stored under this key. If creation failed the entry is
  // null, and makeCache then returns without making a cache.
  runtimes_[current_] = std::move(runtime);
}

int GraphExecutor::runtimeStatus(int which) {
  auto found = runtimes_.find(current_);
  if (found == runtimes_.end() || found->second == nullptr) return 0;
  return found->second->onQueryStatus(which);
}

void GraphExecutor::releaseUnused(int flag) {
  for (auto& entry : runtimes_)
    if (entry.second != nullptr) entry.second->onReleaseUnused(flag == 0 ? 100 : 0);
}

void GraphExecutor::setCallbacks(StepCallback before, StepCallback after) {
  // The shared record is changed in place, so whoever already holds it sees the new callbacks.
  callbacks_->before = std::move(before);
  callbacks_->after = std::move(after);
}

std::vector<bool> GraphExecutor::runtimeAvailability(const std::vector<int32_t>& forwardTypes) {
  std::vector<bool> result;
  for (int32_t t : forwardTypes) result.push_back(findRuntimeFactory(t) != nullptr);
  return result;
}

RuntimeSet GraphExecutor::currentRuntimeSet() {
  std::shared_ptr<GraphExecutor> executor = ExecutorStack::current();
  RuntimeSet set;
  // When the executor runs as (0, 1), this and the entry below are the same runtime.
  set.defaultRuntime = executor->runtimes_[Key(0, 1)];
  set.runtimes[executor->current_.first] = executor->runtimes_[executor->current_];
  return set;
}

InputRequirement GraphExecutor::inputRequirement(const ExprNode& node) {
  // The shape rules say which inputs a shape reads; they are registered with
  // the engine's components on its first use, which may come after the first
  // node is made (nodes describe work, they run nothing). Without them the
  // answer would be "none" for good.
  ensureEngineRegistered();
  const size_t n = node.inputs().size();
  InputRequirement req;
  req.contentNeeded.assign(n, false);
  req.shapeNeedsContent.assign(n, false);
  const ModelOp* op = node.op();
  if (op == nullptr) return req;
  // For an Extra op all inputs are taken as needed, while shapeNeedsContent stays false
  // throughout.
  if (int(op->type()) == OpType_Extra) {
    req.contentNeeded.assign(n, true);
    return req;
  }
  for (size_t i = 0; i < n; ++i) req.contentNeeded[i] = opNeedsInputContent(int(op->type()), int(i));
  // Indices outside the node's inputs are dropped: with two inputs, a rule that names index 2 has
  // no effect.
  for (int i : contentInputIndices(op, int(n)))
    if (i >= 0 && size_t(i) < n) req.shapeNeedsContent[size_t(i)] = true;
  return req;
}

// Returns 0 on success, 2 when there is no op to apply a shape rule to or it is an Extra op, and 3
// when an input refers to an output its node lacks or the shape rule fails. Inputs must not be
// null and should have their own shapes computed first, since their tensors are read as they are.
int GraphExecutor::computeInfo(ExprNode& node) {
  const ModelOp* op = node.op();
  if (op == nullptr || int(op->type()) == OpType_Extra) return 2;
  std::vector<Tensor*> inputs;
  for (const VarPtr& in : node.inputs()) {
    ExprNodeState* s = in->node()->state();
    if (in->index() < 0 || size_t(in->index()) >= s->outputTensors.size()) return 3;
    inputs.push_back(s->outputTensors[size_t(in->index())]);
  }
  ExprNodeState* s = node.state();
  if (!computeOpOutputShape(op, inputs, s->outputTensors)) return 3;
  for (size_t i = 0; i < s->outputTensors.size(); ++i) {
    // The strides follow from the shape just computed, and the info is taken from the tensor
    // afterwards so that the two agree.
    computeStrides(s->outputTensors[i]);
    infoFromTensor(s->outputInfos[i], s->outputTensors[i]);
  }
  return 0;
}

// Depth-first walk that makes units for inputs before the node that reads them, since a unit takes
// pointers to its producers' output tensors. Inputs whose content is not needed are not followed.
// The units stay in the node states until collectUnits takes them out.
void GraphExecutor::visit(const VarPtr& var, std::set<std::shared_ptr<RunCache>>& caches,
                          std::set<std::shared_ptr<ExprNodeState>>& placeholders) {
  ExprNode& node = *var->node();
  ExprNodeState* s = node.state();
  const VarList& inputs = node.inputs();
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (i >= s->contentNeeded.size() || !s->contentNeeded[i]) continue;
    ExprNodeState* t = inputs[i]->node()->state();
    // Already visited in this walk: a node read by two others is given one unit.
    if (t->unit != nullptr) continue;
    // The input is covered by an earlier cache, so the walk stops here and the new cache just
    // records that it depends on it.
    if (t->cache != nullptr) {
      caches.insert(t->cache);
      continue;
    }
    visit(inputs[i], caches, placeholders);
  }
  if (node.op() == nullptr || s->unit != nullptr) return;
  auto unit = std::make_shared<RunUnit>();
  unit->inputs.resize(inputs.size());
  const size_t outputs = s->outputTensors.size();
  unit->outputs.resize(outputs);
  unit->outputTensors.resize(outputs);
  for (size_t k = 0; k < outputs; ++k) {
    // The unit writes to its own fresh tensors and not to the state's outputTensors, which keep
    // describing the shape.
    unit->outputTensors[k] = std::make_shared<Tensor>(4, DIMENSION_NCHW);
    unit->outputs[k] = unit->outputTensors[k].get();
  }
  unit->op = node.op();
  unit->opBuffer = node.opBuffer_;
  unit->state = node.sharedState();
  for (size_t i = 0; i < inputs.size(); ++i) {
    const ExprNode& m = *inputs[i]->node();
    ExprNodeState* t = m.state();
    const size_t k = size_t(inputs[i]->index());
    // The state's tensor is the starting choice and remains for constants, placeholders and inputs
    // whose content is not needed. A producer in this walk replaces it with its unit's output, one
    // in an earlier cache with that cache's output.
    unit->inputs[i] = t->outputTensors[k];
    if (i >= s->contentNeeded.size() || !s->contentNeeded[i]) continue;
    if (m.op() != nullptr) {
      if (t->unit != nullptr) {
        unit->inputs[i] = t->unit->outputs[k];
      } else if (t->cache != nullptr) {
        caches.insert(t->cache);
        // A cache lists the outputs of several nodes in a row: with cacheOffset 3, output 1 of the
        // node is entry 4.
        unit->inputs[i] = t->cache->output(t->cacheOffset + int(k));
      }
    } else if (m.kind() == INPUT_PLACEHOLDER) {
      // The cache keeps the placeholders it reads, as their content comes from outside the graph.
      placeholders.insert(m.sharedState());
    }
  }
  s->unit = unit;
}

// Puts a node's producers into the list before the node itself, so running the units in order
// finds each input ready. Nodes that already belong to a cache are left out.
void GraphExecutor::collectUnits(ExprNode& node, RunCache& cache) {
  ExprNodeState* s = node.state();
  const VarList& inputs = node.inputs();
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (i >= s->contentNeeded.size() || !s->contentNeeded[i]) continue;
    ExprNode& m = *inputs[i]->node();
    if (m.state()->unit != nullptr && m.state()->cache == nullptr) collectUnits(m, cache);
  }
  if (s->unit != nullptr) {
    cache.units_.push_back(s->unit);
    // Taking the unit out of the state makes sure it is added once, even when several wanted nodes
    // lead to it.
    s->unit.reset();
  }
}

void GraphExecutor::makeCache(const VarList& vars, bool forceCPU) {
  std::set<std::shared_ptr<RunCache>> caches;
  std::set<std::shared_ptr<ExprNodeState>> placeholders;
  for (const VarPtr& v : vars)
    if (v != nullptr && v->node() != nullptr) visit(v, caches, placeholders);

  std::vector<ExprNode*> nodes;
  // Nodes without an op have nothing to run, and those with a cache are not given a new one.
  for (const VarPtr& v : vars)
    if (v != nullptr && v->node() != nullptr && v->node()->op() != nullptr && v->node()->state()->cache == nullptr)
      nodes.push_back(v->node().get());
  if (nodes.empty()) return;

  std::shared_ptr<Runtime> cpu = runtimes_[Key(0, 1)];
  std::shared_ptr<Runtime> runtime = runtimes_[current_];
  if (cpu == nullptr || runtime == nullptr) return;
  std::shared_ptr<Backend> primary, backup;
  if (forceCPU) {
    primary.reset(cpu->onCreateBackend(cpuTuning()));
    // With forceCPU one backend serves as both primary and backup; otherwise the CPU backend
    // stands behind the current runtime's.
    backup = primary;
  } else {
    primary.reset(runtime->onCreateBackend(nullptr));
    backup.reset(cpu->onCreateBackend(cpuTuning()));
  }
  if (primary == nullptr || backup == nullptr) return;
  auto cache = std::make_shared<RunCache>(primary, backup);
  cache->geometryMode_ = GeometryMode(runtime->onQueryGeometryMode());
  cache->inputCaches_ = std::move(caches);
  cache->placeholders_ = std::move(placeholders);
  for (ExprNode* n : nodes) {
    ExprNodeState* s = n->state();
    // The offset is where this node's outputs begin: nodes with 2 and 1 outputs get 0 and 2. If
    // two wanted variables belong to one node, it appears twice here and its outputs are listed
    // twice; the offset then points to the second run, which holds the same tensors.
    s->cacheOffset = int32_t(cache->outputs_.size());
    if (s->unit == nullptr) continue;
    for (Tensor* t : s->unit->outputs) {
      getTensorDescription(t)->role = ROLE_OUTPUT;
      cache->outputs_.push_back(t);
    }
  }
  // Must follow the loop above, which still reads each unit's outputs from the state; collectUnits
  // clears them there.
  for (ExprNode* n : nodes) collectUnits(*n, *cache);
  for (ExprNode* n : nodes) n->state()->cache = cache;
}

void GraphExecutor::makeCacheLocked(const VarList& vars, bool forceCPU) {
  std::lock_guard<std::mutex> lock(mutex_);
  makeCache(vars, forceCPU);
}

int GraphExecutor::runCache(const std::shared_ptr<RunCache>& cache) {
  // The lock is held for the whole run and is not recursive, so nothing called from the run may
  // enter configure, makeCacheLocked or runCache of the same executor.
  std::lock_guard<std::mutex> lock(mutex_);
  return cache->run();
}

namespace {

// Made at the thread's first use and destroyed when the thread ends (guards
// are gone by then, so it is empty): a stack left behind by every short-lived
// thread that once asked for its executor would be a leak per thread.
thread_local std::unique_ptr<ExecutorStack> threadStack;

ExecutorStack& stackOfThread() {
  if (threadStack == nullptr) threadStack.reset(new ExecutorStack());
  return *threadStack;
}

}  // namespace

void ExecutorStack::push(const std::string& name, std::shared_ptr<GraphExecutor> executor) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The depth before the push is part of the name, so nested scopes read "scope/0", "scope/1" and
  // so on.
  entries_.emplace_back(name + "/" + std::to_string(depth_), std::move(executor));
  ++depth_;
}

void ExecutorStack::pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A pop on an empty stack is ignored: the depth never goes negative.
  if (depth_ == 0) return;
  --depth_;
  // Shrinking the list also drops the stack's reference to the removed executor.
  entries_.resize(size_t(depth_));
}

std::shared_ptr<GraphExecutor> ExecutorStack::current() {
  ExecutorStack& s = stackOfThread();
  {
    std::lock_guard<std::mutex> lock(s.mutex_);
    // The innermost entry wins. The returned shared_ptr keeps the executor alive even if the entry
    // is popped meanwhile.
    if (!s.entries_.empty()) return s.entries_.back().second;
  }
  return GraphExecutor::global();
}

std::vector<std::string> ExecutorStack::entryNames() {
  ExecutorStack& s = stackOfThread();
  std::lock_guard<std::mutex> lock(s.mutex_);
  std::vector<std::string> names;
  for (const auto& e : s.entries_) names.push_back(e.first);
  return names;
}

ExecutorStackGuard::ExecutorStackGuard(std::shared_ptr<GraphExecutor> executor)
    : ExecutorStackGuard("scope", std::move(executor)) {}

ExecutorStackGuard::ExecutorStackGuard(const std::string& name, std::shared_ptr<GraphExecutor> executor) {
  stackOfThread().push(name, std::move(executor));
}

// pop removes the top entry whoever pushed it, and it works on the calling thread's stack. Guards
// must therefore end on the thread that made them and in reverse order, as they do as local
// variables.
ExecutorStackGuard::~ExecutorStackGuard() { stackOfThread().pop(); }

}  // namespace hnq::express
