// The static module: a fixed net in the engine's format run through one
// session of its own. Inputs are bound to the session's input tensors by
// name, the session is resized when shapes or storage changed, and its output
// tensors come back as variables.
#include <android/log.h>

#include <cstring>

#include "hnq_core/utils.h"
#include "hnq_express/module.h"
#include "hnq_express/object_form.h"

namespace hnq::express {
namespace {

// Loads a serialized net, keeps a session for it and runs it on variables. The constructor stores
// the net bytes and mode words in a resource, separates outputs that merely repeat an input from
// those to compute, and calls makeSession if any are left to compute. evaluate brings the inputs
// into the session's tensors, either bound in place or copied, then resizes, runs and wraps the
// output tensors. A clone shares the resource but builds its own session, taking executions from
// the session it is cloned from.
int32_t smallestForwardType(const RuntimeSet& runtimes) {
  return runtimes.runtimes.empty() ? FORWARD_CPU : runtimes.runtimes.begin()->first;
}

// The tensor that holds a variable's value once it is computed.
Tensor* tensorOf(const VarPtr& v) {
  if (v == nullptr || v->node() == nullptr) return nullptr;
  ExprNodeState* s = v->node()->state();
  // A cache can hold outputs of more than this node, hence the offset: with cacheOffset 2 and
  // index 1, cache output 3 is the value.
  if (s->cache != nullptr) return s->cache->output(s->cacheOffset + v->index());
  if (v->index() < 0 || size_t(v->index()) >= s->outputTensors.size()) return nullptr;
  return s->outputTensors[size_t(v->index())];
}

// Compares extents only; evaluate checks element type and format separately.
bool sameExtents(const Tensor* a, const Tensor* b) {
  if (a->dimensionCount != b->dimensionCount) return false;
  for (int i = 0; i < a->dimensionCount; ++i)
    if (a->dims[i].extent != b->dims[i].extent) return false;
  return true;
}

// The source's strides are not taken over, so they are computed again for the target once its
// extents are set.
void takeExtents(Tensor* target, const Tensor* source) {
  target->dimensionCount = source->dimensionCount;
  for (int i = 0; i < source->dimensionCount; ++i) target->dims[i].extent = source->dims[i].extent;
  computeStrides(target);
}

}  // namespace

StaticModule::StaticModule(const uint8_t* bytes, size_t length, const std::vector<std::string>& inputs,
                           const std::vector<std::string>& outputs, std::shared_ptr<RuntimeBundle>& bundle,
                           const ModuleLoadConfig& config, std::shared_ptr<SchedulePlan> sharedConstants) {
  type_ = "StaticModule";
  resource_ = std::make_shared<StaticResource>();
  StaticResource& r = *resource_;
  r.inputNames = inputs;
  r.outputNames = outputs;
  r.sharedConstants = std::move(sharedConstants);
  // Word 1 steers this class: 3 makes evaluate bind inputs in place, while 2 lets makeSession
  // resize at load and makes evaluate copy inputs.
  const int32_t defaults[6] = {0, config.shapesMayChange ? 3 : 2, 5, 8, 6, 5};
  std::memcpy(r.modes.words, defaults, sizeof(defaults));

  if (bundle == nullptr && config.backendChoice != nullptr) {
    SessionConfig choice;
    choice.forwardType = config.backendChoice->forwardType;
    choice.threadCount = 4;
    choice.tuning = config.backendChoice->tuning;
    // The bundle is the caller's own pointer, so one created here is handed back through it.
    bundle.reset(RuntimeBundle::create(choice));
  }
  RuntimeSet runtimes;
  if (bundle != nullptr) {
    // A bundle's settings replace all the mode words, so the choice made from shapesMayChange
    // holds only when there is no bundle.
    std::memcpy(r.modes.words, bundle->settings().words, sizeof(r.modes.words));
    runtimes = bundle->runtimeSet();
  } else {
    runtimes = GraphExecutor::currentRuntimeSet();
  }

  r.sessionConfig.extraOutputs = outputs;
  r.sessionConfig.forwardType = smallestForwardType(runtimes);
  r.sessionConfig.threadCount = 1;
  r.sessionConfig.pathInputs = inputs;
  r.sessionConfig.pathOutputs = outputs;
  r.sessionConfig.pathMode = 1;
  r.sessionConfig.backupForwardType = FORWARD_CPU;
  r.sessionConfig.tuning = nullptr;

  if (config.prebuildConvolutions) {
    prebuild(bytes, length, runtimes);
  } else {
    r.netBytes = std::make_shared<OpBuffer>();
    // The module keeps its own copy because the session is scheduled from these bytes, and clones
    // read them again later.
    r.netBytes->storage = new uint8_t[length > 0 ? length : 1];
    if (length > 0) std::memcpy(r.netBytes->storage, bytes, length);
    r.netBytes->allocatedSize = length;
    r.netBytes->offset = 0;
  }

  r.outputCount = int32_t(outputs.size());
  // With inputs {a, b} and outputs {b, c}, output 0 passes input 1 through and computedOutputs
  // becomes {1}.
  for (size_t k = 0; k < outputs.size(); ++k) {
    const int32_t i = indexOfName(inputs, outputs[k]);
    if (i >= 0)
      r.passThrough.emplace_back(int32_t(k), i);
    else
      r.computedOutputs.push_back(int32_t(k));
  }
  if (r.computedOutputs.empty()) return;
  // A failure leaves session_ null, which evaluate answers with an empty list.
  makeSession(runtimes, nullptr);
}

// Creates convolution executions while the weights are still present, then drops those weights and
// packs the net again. The executions are kept in the resource, keyed by the ops of the new
// buffer.
void StaticModule::prebuild(const uint8_t* bytes, size_t length, const RuntimeSet& runtimes) {
  StaticResource& r = *resource_;
  if (!runtimes.runtimes.empty() && runtimes.runtimes.begin()->second != nullptr)
    r.prebuildPrimary.reset(runtimes.runtimes.begin()->second->onCreateBackend(nullptr));
  // A second backend is made only when the first is not a CPU one; otherwise both pointers name
  // the same backend and makeExecution skips the second try.
  if (r.prebuildPrimary != nullptr && r.prebuildPrimary->forwardType() != FORWARD_CPU &&
      runtimes.defaultRuntime != nullptr)
    r.prebuildSecondary.reset(runtimes.defaultRuntime->onCreateBackend(engineTuning()));
  else
    r.prebuildSecondary = r.prebuildPrimary;
  primary_ = r.prebuildPrimary;
  secondary_ = r.prebuildSecondary;

  ModelGraphObject net;
  unpackModelGraph(flatbuffers::GetRoot<ModelGraph>(bytes), &net);
  std::map<int32_t, const TensorQuantObject*> quantOf;
  for (const auto& d : net.tensorDescs)
    if (d != nullptr && d->quant != nullptr) quantOf.emplace(d->index, d->quant.get());
  auto makeExecution = [&](const std::vector<Tensor*>& in, const std::vector<Tensor*>& out,
                           const ModelOp* op) -> Execution* {
    Execution* e = r.prebuildPrimary != nullptr ? r.prebuildPrimary->onCreateExecution(in, out, op) : nullptr;
    if (e == nullptr && r.prebuildSecondary != nullptr && r.prebuildSecondary != r.prebuildPrimary)
      e = r.prebuildSecondary->onCreateExecution(in, out, op);
    return e;
  };
  std::map<int32_t, std::pair<std::shared_ptr<Execution>, int>> made;
  const ModelGraph* root = flatbuffers::GetRoot<ModelGraph>(bytes);
  const auto* ops = root->oplist();
  for (uint32_t k = 0; ops != nullptr && k < ops->size() && r.prebuildPrimary != nullptr; ++k) {
    const ModelOp* op = ops->Get(k);
    const int type = int(op->type());
    // An op passed over here or below keeps its weights in the packed net and gets no prebuilt
    // execution.
    if (op->inputIndexes() == nullptr || op->inputIndexes()->size() != 1 || op->outputIndexes() == nullptr ||
        op->outputIndexes()->size() == 0)
      continue;
    if (type != OpType_Convolution && type != OpType_ConvolutionDepthwise && type != OpType_ConvInt8 &&
        type != OpType_DepthwiseConvInt8)
      continue;
    Execution* e = nullptr;
    int kind = 1;
    if (net.tensorDescs.empty()) {
      e = makeExecution({}, {}, op);
    } else {
      kind = 6;
      // These one-element tensors serve to carry the quantization data into the creation of the
      // execution, not any contents.
      std::unique_ptr<Tensor> in(Tensor::createHost({1}, kFloat32, nullptr));
      std::unique_ptr<Tensor> out(Tensor::createHost({1}, kFloat32, nullptr));
      auto quantFor = [&](Tensor* t, int32_t index, int32_t quantType) {
        auto found = quantOf.find(index);
        if (found == quantOf.end()) return false;
        auto q = std::make_shared<QuantInfo>();
        q->scale = found->second->scale;
        q->zero = found->second->zero;
        q->min = found->second->min;
        q->max = found->second->max;
        getTensorDescription(t)->quant = q;
        getTensorDescription(t)->quantDataType = quantType;
        return true;
      };
      const bool inQuant = quantFor(in.get(), op->inputIndexes()->Get(0), 1);
      const bool outQuant = quantFor(out.get(), op->outputIndexes()->Get(0), 6);
      const ConvParams* conv = op->paramsAsConvParams();
      // Without quantization data on both sides and quantized weights, e stays null and the op is
      // left as it was.
      if (inQuant && outQuant && conv != nullptr && conv->quantWeights() != nullptr)
        e = makeExecution({in.get()}, {out.get()}, op);
    }
    if (e == nullptr) continue;
    std::shared_ptr<Execution> held(e);
    // Only an execution another session can take a copy of is worth keeping.
    if (!held->onClone(nullptr, op, nullptr)) continue;
    // Keyed by position, since the op pointers of the incoming bytes do not carry over to the
    // repacked buffer.
    made.emplace(int32_t(k), std::make_pair(held, kind));
    // Only ops whose execution was kept lose their weights; clearing them for any other op would
    // leave nothing to compute with.
    if (ConvParamsObject* conv = net.oplist[k]->params.asConvParams()) {
      conv->weight.clear();
      conv->bias.clear();
      conv->quantWeights.reset();
      conv->sparse.reset();
    }
  }
  flatbuffers::FlatBufferBuilder builder(1024);
  builder.Finish(packModelGraph(builder, net, nullptr));
  r.netBytes = std::make_shared<OpBuffer>();
  size_t size = 0, offset = 0;
  // ReleaseRaw hands over the whole allocation, and the finished net begins at offset within it,
  // so both must be kept.
  r.netBytes->storage = builder.ReleaseRaw(size, offset);
  r.netBytes->allocatedSize = size;
  r.netBytes->offset = offset;
  const ModelGraph* stripped = flatbuffers::GetRoot<ModelGraph>(r.netBytes->storage + r.netBytes->offset);
  // Packing keeps the op order, so position k finds the same op in the new buffer. These keys
  // point into netBytes and hold only while it lives.
  for (auto& m : made) r.prebuilt.emplace(stripped->oplist()->Get(uint32_t(m.first)), m.second);
}

StaticModule::~StaticModule() {
  // The session goes first because it works with the backends and net bytes held by the members
  // released after it. The tensor lists hold plain pointers and are only emptied.
  session_.reset();
  primary_.reset();
  secondary_.reset();
  resource_.reset();
  inputTensors_.clear();
  outputTensors_.clear();
}

// Schedules the net and installs a new session, with executions taken from the given session or,
// if there is none, from the prebuilt ones. session_ is assigned only after every check has
// passed, so a failure leaves it unchanged.
bool StaticModule::makeSession(const RuntimeSet& runtimes, const Session* executionsFrom) {
  StaticResource& r = *resource_;
  SchedulePlan plan;
  if (r.sharedConstants != nullptr) {
    plan.constBackend = r.sharedConstants->constBackend;
    plan.tensors = r.sharedConstants->tensors;
  }
  const ModelGraph* root = flatbuffers::GetRoot<ModelGraph>(r.netBytes->storage + r.netBytes->offset);
  if (!scheduleNet(plan, root, {r.sessionConfig}, runtimes)) return false;
  // Contents that decide shapes must be looked at on every run. Clones find
  // the flag in the resource they share.
  if (plan.contentShapes && executionsFrom == nullptr) {
    r.contentShapes = true;
    r.modes.words[1] = 3;
  }
  // Read before the plan is moved into the session.
  const bool shapesKnown = plan.shapesKnown;
  auto session = std::make_shared<Session>(std::move(plan), r.modes, runtimes);
  if (!session->valid()) return false;
  // Comes before the resize because prebuilt convolutions no longer have weights in the net, so
  // the session needs their executions first.
  session->cloneExecutionsFrom(executionsFrom != nullptr ? executionsFrom->executionCache() : r.prebuilt);
  // In the other cases the first resize is left to evaluate.
  if (shapesKnown && r.modes.words[1] == 2) session->resize(false);
  session_ = std::move(session);
  inputTensors_.clear();
  outputTensors_.clear();
  for (const std::string& name : r.inputNames) inputTensors_.push_back(session_->getInput(name.c_str()));
  // Entry j belongs to computedOutputs[j], not to output j of the module; evaluate relies on this
  // pairing.
  for (int32_t k : r.computedOutputs)
    outputTensors_.push_back(session_->getOutput(r.outputNames[size_t(k)].c_str()));
  return true;
}

VarList StaticModule::evaluate(const VarList& inputs) {
  const StaticResource& r = *resource_;
  // Surplus inputs are accepted; only the named ones are bound.
  if (inputs.size() < r.inputNames.size()) return {};
  VarList outputs(size_t(r.outputCount));
  for (const auto& p : r.passThrough) outputs[size_t(p.first)] = inputs[size_t(p.second)];
  if (r.computedOutputs.empty()) return outputs;
  // Scheduling failed at load: nothing can be computed.
  if (session_ == nullptr) return {};
  // Must run before tensorOf, which only looks up tensors and computes nothing.
  Variable::computeAll(inputs, false);
  const bool deferred = r.modes.words[1] == 3;
  std::vector<std::pair<Tensor*, const Tensor*>> copies;
  for (size_t i = 0; i < inputTensors_.size(); ++i) {
    Tensor* target = inputTensors_[i];
    // The session has no tensor for this name, so the input is skipped.
    if (target == nullptr) continue;
    const Tensor* source = tensorOf(inputs[i]);
    if (source == nullptr) return {};
    TensorDescription* to = getTensorDescription(target);
    const TensorDescription* from = getTensorDescription(source);
    if (deferred) {
      // Bound in place: the session reads the input's own storage. The
      // storage handle stays with its owner (each description deletes its
      // own handle), so only the words that locate the content are taken.
      to->quant = from->quant;
      to->quantDataType = from->quantDataType;
      // Another layout or element type is another shape for the ops.
      if (to->format != from->format || target->type != source->type) session_->markNeedsResize();
      to->format = from->format;
      to->backend = from->backend;
      target->type = source->type;
      if (!sameExtents(target, source)) {
        takeExtents(target, source);
        session_->markNeedsResize();
      } else {
        // Strides are refreshed even with equal extents, since the format may have changed just
        // above.
        computeStrides(target);
      }
      // New storage with an unchanged shape asks only for allocation, not for a full resize.
      if (target->host != source->host || target->device != source->device) {
        session_->markNeedsAllocate();
        target->host = source->host;
        target->device = source->device;
      }
    } else {
      if (to->format != from->format || target->type != source->type) session_->markNeedsResize();
      to->format = from->format;
      target->type = source->type;
      if (!sameExtents(target, source)) {
        takeExtents(target, source);
        session_->markNeedsResize();
      }
      // Copying waits until after the resize, because the target's storage may not exist or may
      // still have the old size.
      copies.emplace_back(target, source);
    }
  }
  // Equal extents prove nothing when contents decide shapes, so each run resizes.
  if (deferred && r.contentShapes) session_->markNeedsResize();
  if (session_->resize(false) != NO_ERROR) return {};
  for (auto& c : copies) {
    // An input read only for its shape has no storage in the session.
    if (getTensorDescription(c.first)->backend == nullptr) continue;
    if (!c.first->copyFromHost(c.second)) return {};
  }
  ErrorCode code;
  std::shared_ptr<ExecutorCallbacks> callbacks = ExecutorStack::current()->callbacks();
  // Callbacks are used only when mode word 0 is 0 and both of them are set; otherwise the plain
  // run is taken.
  if (r.modes.words[0] == 0 && callbacks != nullptr && callbacks->before && callbacks->after)
    code = session_->runWithCallback(callbacks->before, callbacks->after);
  else
    code = session_->run();
  if (code != NO_ERROR) return {};
  for (size_t j = 0; j < r.computedOutputs.size(); ++j) {
    Tensor* out = outputTensors_[j];
    if (out == nullptr) return {};
    // With computedOutputs {1}, session tensor 0 lands in output 1, beside the pass-through
    // already placed in output 0.
    outputs[size_t(r.computedOutputs[j])] =
        Variable::create(ExprNode::createFromTensor(Tensor::createReference(out), true), 0);
  }
  return outputs;
}

// Net bytes, names, modes and prebuilt executions are shared through the resource, while the
// session is new. If no session can be made the result is null, which a pipeline clone stores as a
// step without a module.
Module* StaticModule::cloneModule(CloneContext* context) const {
  auto* clone = new StaticModule();
  clone->resource_ = resource_;
  if (!resource_->computedOutputs.empty()) {
    // The clone's runtimes are the cloning thread's.
    if (!clone->makeSession(GraphExecutor::currentRuntimeSet(), session_.get())) {
      delete clone;
      return nullptr;
    }
    clone->primary_ = primary_;
    clone->secondary_ = secondary_;
  }
  return copyStateTo(context, clone);
}

}  // namespace hnq::express
