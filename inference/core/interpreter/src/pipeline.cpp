// One session path on one device kind: encode (shapes and lowering), allocate
// (an execution per step, planned storage) and execute.
#include <android/log.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "hnq_core/utils.h"
#include "hnq_interpreter/session.h"
#include "hnq_model/names.h"
#include "hnq_shape/shape_rules.h"

namespace hnq {
namespace {

// The null test is needed because a step may carry no op; such a step counts as not Raster.
bool isRaster(const LoweredOp* step) { return step->op != nullptr && step->op->type() == OpType_Raster; }

// The tensors a step reads: for a Raster step the origins of its input's slices.
std::vector<Tensor*> readTensors(const LoweredOp* step) {
  // An origin appears once per slice, so a Raster with two slices of A and one of B yields A, A,
  // B. Use counts are raised and lowered through this same list, which keeps them in balance.
  if (!isRaster(step)) return step->inputs;
  std::vector<Tensor*> origins;
  if (!step->inputs.empty())
    for (const RasterSlice& s : getTensorDescription(step->inputs[0])->regions)
      if (s.origin != nullptr) origins.push_back(s.origin);
  return origins;
}

// Decides how a tensor's storage is planned. Only STORAGE_DYNAMIC tensors lose their handle when
// the plan is finished; the other kinds keep theirs for the next one.
StorageKind storageKindFor(const Tensor* t, bool outputsStatic) {
  const TensorRole role = getTensorDescription(t)->role;
  if (role == ROLE_OUTPUT && outputsStatic) return STORAGE_STATIC;
  if (role == ROLE_INPUT || role == ROLE_CONSTANT || role == ROLE_TRAINABLE || t->type.isHandle())
    return STORAGE_DYNAMIC_OWN;
  return STORAGE_DYNAMIC;
}

bool acquireIfNeeded(Tensor* t, Backend* backend, bool outputsStatic) {
  TensorDescription* d = getTensorDescription(t);
  // A handle means the tensor already has storage, from an earlier step or an earlier plan, so
  // calling this again for each reader is harmless.
  if (d->bufferHandle != nullptr) return true;
  // Strides are brought up to date with the extents before storage is asked for, since a resize
  // may have changed the shape.
  computeStrides(t);
  d->backend = backend;
  return acquireTensorMemory(backend, t, storageKindFor(t, outputsStatic));
}

// Called for each read of a step once that step is set up. A tensor with two reads goes from 2 to
// 1 and stays, then from 1 to 0 and is handed back, so a later step may be planned onto the same
// memory.
void releaseIfLastUse(Tensor* t, bool inputsOwned, const std::set<const Tensor*>& shared) {
  TensorDescription* d = getTensorDescription(t);
  if (--d->useCount != 0) return;
  // Another pipeline still reads or writes this tensor, and its reads are not in this pipeline's
  // count.
  if (shared.count(t) != 0) return;
  if (d->memoryKind != MEMORY_BACKEND || d->backend == nullptr) return;
  bool release;
  // With owned inputs, an input's memory is also reused after its last read. Its content may
  // therefore be overwritten during a run and has to be filled in again before the next one.
  if (inputsOwned)
    release = (d->role == ROLE_NORMAL || d->role == ROLE_INPUT) && !t->type.isHandle();
  else
    release = d->role == ROLE_NORMAL;
  if (release) releaseTensorMemory(d->backend, t, STORAGE_DYNAMIC);
}

// Clears the handles left by planning, so that acquireIfNeeded asks for storage afresh in the next
// plan. A tensor met in several steps is deleted once, as its handle is null from then on.
void releaseLoweredOpMemory(LoweredOp* step, bool outputsStatic, const std::set<const Tensor*>& shared) {
  auto drop = [&](Tensor* t) {
    if (storageKindFor(t, outputsStatic) != STORAGE_DYNAMIC || shared.count(t) != 0) return;
    TensorDescription* d = getTensorDescription(t);
    delete d->bufferHandle;
    d->bufferHandle = nullptr;
  };
  for (Tensor* t : step->outputs) drop(t);
  for (Tensor* t : step->inputs) drop(t);
}

// Null until describeSteps has run, which encode does only when asked to collect information.
OpInfo* infoOf(const LoweredOp* step) { return static_cast<OpInfo*>(step->info.get()); }

}  // namespace

Pipeline::Pipeline(std::vector<OpUnit>&& units, std::shared_ptr<Backend> primary, std::shared_ptr<Backend> backup,
                   std::shared_ptr<Backend> constBackend, bool inputsOwned, bool outputsStatic,
                   bool deferAllowed, int deferLimit, Runtime* runtime, Runtime* defaultRuntime,
                   ExecutionCache* cache)
    : primary_(std::move(primary)),
      backup_(std::move(backup)),
      constBackend_(std::move(constBackend)),
      units_(std::move(units)),
      inputsOwned_(inputsOwned),
      outputsStatic_(outputsStatic),
      deferAllowed_(deferAllowed),
      deferLimit_(deferLimit),
      cache_(cache),
      runtime_(runtime),
      defaultRuntime_(defaultRuntime) {
  // Both contexts are given the backup back end, but each has its own device type: the first
  // lowers for the primary device, the second for ops that the primary refuses.
  context_.reset(new GeometryContext(backup_, primary_->forwardType()));
  backupContext_.reset(new GeometryContext(backup_, backup_->forwardType()));
  mode_ = GeometryMode(runtime_ != nullptr ? runtime_->onQueryGeometryMode() : 2);
  // One quantised output is enough to switch on propagateQuantisation; for other pipelines encode
  // skips that walk.
  for (const OpUnit& u : units_)
    for (const Tensor* t : u.outputs)
      if (getTensorDescription(t)->quant != nullptr) hasQuantised_ = true;
}

// Releases users before what they use: steps with their executions, then constant copies and
// lowering contexts, and the back ends last.
Pipeline::~Pipeline() {
  units_.clear();
  constantCopies_.clear();
  context_.reset();
  backupContext_.reset();
  constBackend_.reset();
  backup_.reset();
  primary_.reset();
}

// First half of setting up: fills each unit's list of steps, which allocate then gives executions
// and storage. It has to succeed before allocate is called.
ErrorCode Pipeline::encode(bool isStatic, bool collectInfo) {
  // One writer per tensor: the shapes are all derived before anything is
  // set up, so the first of two ops naming one output would be set up and
  // run on the second one's shape and storage.
  std::set<const Tensor*> written;
  for (const OpUnit& u : units_)
    for (const Tensor* t : u.outputs)
      if (!written.insert(t).second) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Output of op %s is written by an earlier op\n",
                            u.op != nullptr && u.op->name() != nullptr ? u.op->name()->c_str() : "");
        return INVALID_VALUE;
      }
  staticEncode_ = isStatic;
  // A static encode derives no shapes and lowers nothing: each op becomes one step with the unit's
  // own tensors.
  if (isStatic) {
    for (OpUnit& u : units_) {
      u.execute.clear();
      auto* step = new LoweredOp();
      step->op = u.op;
      step->inputs = u.inputs;
      step->outputs = u.outputs;
      u.execute.ops.push_back(step);
    }
  } else {
    // Drops what the previous encode's lowering left in both contexts before new steps are made.
    context_->clearTemporaries();
    backupContext_->clearTemporaries();
    const int code = runShapeAndGeometry(units_, *context_, backup_, mode_);
    if (code != 0) return ErrorCode(code);
  }
  // Has to follow the lowering, because the links it walks are taken from the finished steps.
  if (hasQuantised_) propagateQuantisation();
  collectInfo_ = collectInfo;
  if (collectInfo) describeSteps();
  return NO_ERROR;
}

void Pipeline::describeSteps() {
  // Starts again from zero, because lowerForBackup calls this a second time after it has replaced
  // a unit's steps.
  flops_ = 0.0f;
  int k = 0;
  for (OpUnit& u : units_) {
    int j = 0;
    for (LoweredOp* step : u.execute.ops) {
      auto info = std::make_shared<OpInfo>();
      if (step->op != nullptr && step->op->name() != nullptr)
        info->name_ = step->op->name()->str();
      else if (u.op->name() != nullptr)
        info->name_ = u.op->name()->str() + "_raster_" + std::to_string(j);
      else
        info->name_ = "_raster_" + std::to_string(k);
      const int type = step->op != nullptr ? int(step->op->type()) : 0;
      info->type_ = type >= 0 && type < kGeometryOpTypeCount ? opTypeName(type) : "";
      info->flops_ = estimateOpFlops(step->op, step->inputs, step->outputs);
      flops_ += info->flops_;
      step->info = info;
      ++j;
      ++k;
    }
  }
}

// Spreads quantisation attributes along steps of the op types listed below. `forward` links each
// tensor read to the step's first output and `backward` holds the same links reversed; both are
// pruned where several tensors meet, then walked from their roots.
void Pipeline::propagateQuantisation() {
  using Graph = std::map<Tensor*, std::set<Tensor*>>;
  Graph forward, backward;
  for (OpUnit& u : units_)
    for (LoweredOp* step : u.execute.ops) {
      if (step->op == nullptr || step->outputs.empty()) continue;
      switch (int(step->op->type())) {
        case OpType_Raster: case OpType_ReLU: case OpType_ReLU6: case OpType_Interp: case OpType_CropAndResize:
        case OpType_ROIPooling: case OpType_Gather: case OpType_GatherV2: case OpType_ScatterNd: break;
        // Any other op ends the chain, so no attributes pass through it in either direction.
        default: continue;
      }
      Tensor* out = step->outputs[0];
      for (Tensor* in : readTensors(step)) {
        forward[in].insert(out);
        backward[out].insert(in);
      }
    }
  // Removes the tensor both as a source and as a target, so no walk can reach it or leave from it.
  auto removeNode = [](Graph& g, Tensor* t) {
    g.erase(t);
    for (auto& e : g) e.second.erase(t);
  };
  // A root has links going out and none coming in, so a walk from the roots follows a chain from
  // its start.
  auto rootsOf = [](const Graph& g) {
    std::set<Tensor*> targets;
    for (const auto& e : g) targets.insert(e.second.begin(), e.second.end());
    std::vector<Tensor*> roots;
    for (const auto& e : g)
      if (targets.count(e.first) == 0) roots.push_back(e.first);
    return roots;
  };
  // An output made from several tensors cannot take attributes from one of them, as the others may
  // differ. For a Raster joining A and B into C, A and B leave `forward`, while the backward walk
  // can still carry C's attributes to both.
  for (const auto& e : backward)
    if (e.second.size() > 1)
      for (Tensor* n : e.second) removeNode(forward, n);
  const std::vector<Tensor*> forwardRoots = rootsOf(forward);
  // The mirror case: if X feeds both Y and Z, those two leave `backward`, so they do not compete
  // to set X. This looks at the already pruned `forward`, so the order of the two loops matters.
  for (const auto& e : forward)
    if (e.second.size() > 1)
      for (Tensor* n : e.second) removeNode(backward, n);
  const std::vector<Tensor*> backwardRoots = rootsOf(backward);
  // Depth-first with an explicit stack; a visited set keeps a cyclic graph
  // (only a damaged model has one) from looping.
  auto propagate = [](const Graph& g, Tensor* root) {
    bool changed = false;
    std::vector<Tensor*> stack{root};
    std::set<Tensor*> seen;
    while (!stack.empty()) {
      Tensor* t = stack.back();
      stack.pop_back();
      if (!seen.insert(t).second) continue;
      auto q = getTensorDescription(t)->quant;
      // A tensor without attributes has nothing to pass on, so the walk stops at it.
      if (q == nullptr) continue;
      auto found = g.find(t);
      if (found == g.end()) continue;
      for (Tensor* n : found->second) {
        TensorDescription* nd = getTensorDescription(n);
        // Compares the attribute objects and not their values; after the assignment both tensors
        // share one object.
        if (nd->quant != q) {
          nd->quant = q;
          changed = true;
        }
        stack.push_back(n);
      }
    }
    return changed;
  };
  // At most three rounds. The backward walks start only in a round where the forward walks changed
  // nothing, and their result is carried forward in the next one.
  for (int iteration = 0; iteration < 3; ++iteration) {
    bool changed = false;
    // The call stands left of `||` on purpose: with `changed` first, the walks after the first
    // change would be skipped.
    for (Tensor* r : forwardRoots) changed = propagate(forward, r) || changed;
    if (changed) continue;
    for (Tensor* r : backwardRoots) changed = propagate(backward, r) || changed;
    if (!changed) break;
  }
}

bool Pipeline::awaitsBackupLowering(const OpUnit& u, const LoweredOp* step) const {
  if (staticEncode_ || primary_ == backup_ || mode_ == GeometryMode::WithLoops || u.op == nullptr) return false;
  // The step must still be the unit's only one, with the model's own op and no op bytes of its
  // own; otherwise some lowering has already taken place.
  if (step->op != u.op || step->opBytes != nullptr || u.execute.ops.size() != 1) return false;
  const int type = int(u.op->type());
  GeometryRule* cpuRule = findGeometryRule(type, GeometryMode::WithLoops);
  // True when this pipeline's mode merely passes the op through while the WithLoops mode has a
  // rule of its own for it.
  return findGeometryRule(type, mode_) == findGeometryRule(type, GeometryMode::PassThrough) &&
         cpuRule != findGeometryRule(type, GeometryMode::PassThrough);
}

// The unit keeps its old steps until the new ones are complete, so after a failure allocate can
// still walk them to give storage back.
ErrorCode Pipeline::lowerForBackup(OpUnit& u) {
  GeometryRule* rule = findGeometryRule(int(u.op->type()), GeometryMode::WithLoops);
  LoweredOpList lowered, steps;
  if (!rule->lower(u.op, u.inputs, u.outputs, *backupContext_, lowered)) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Geometry Error for %s\n",
                        u.op->name() != nullptr ? u.op->name()->c_str() : "");
    return NOT_SUPPORTED;
  }
  collectLoweredOps(lowered, steps, *backupContext_);
  for (Tensor* out : u.outputs) {
    TensorDescription* d = getTensorDescription(out);
    // An output may still hold storage from an earlier plan; with the handle gone, acquireIfNeeded
    // will request it anew.
    if (d->role == ROLE_OUTPUT) {
      delete d->bufferHandle;
      d->bufferHandle = nullptr;
    }
    backupContext_->materializeVirtual(out, steps);
  }
  if (backupContext_->failed()) {
    // The context is used again for other units, so the failure must not stick to it.
    backupContext_->resetFailure();
    return NOT_SUPPORTED;
  }
  // The planned last uses follow the new steps' reads.
  for (LoweredOp* step : u.execute.ops)
    for (Tensor* t : readTensors(step)) --getTensorDescription(t)->useCount;
  for (LoweredOp* step : steps.ops)
    for (Tensor* t : readTensors(step)) ++getTensorDescription(t)->useCount;
  u.execute = std::move(steps);
  // The new steps have neither the attributes nor the step information of those they replace, so
  // both passes run again over the whole pipeline.
  if (hasQuantised_) propagateQuantisation();
  if (collectInfo_) describeSteps();
  return NO_ERROR;
}

// Second half of setting up, run in the order of execution: that order is what lets a tensor's
// memory pass to a later step after its last read. Execution needs a successful return, because a
// refused plan can leave steps without an execution.
ErrorCode Pipeline::allocate(bool afterEncode) {
  (void)afterEncode;
  // All counts are cleared before any is raised. In a single pass, a tensor read by steps 1 and 3
  // would lose the first count when step 3 cleared it.
  for (OpUnit& u : units_)
    for (LoweredOp* step : u.execute.ops)
      for (Tensor* t : readTensors(step)) getTensorDescription(t)->useCount = 0;
  for (OpUnit& u : units_)
    for (LoweredOp* step : u.execute.ops)
      for (Tensor* t : readTensors(step)) ++getTensorDescription(t)->useCount;

  const ForwardType device = primary_->forwardType();
  // Comes before the buffers are released and the resize begins, because it may put a CPU back end
  // in place of primary_.
  if (device != FORWARD_CPU && device != 13 && deferAllowed_) deferUnits();

  primary_->onReleaseAllBuffers();
  backup_->onReleaseAllBuffers();
  primary_->onBeginResize();

  // A step that fails leaves the tensors acquired so far (the owned inputs
  // among them) holding storage that the next plan's release above hands
  // back to the allocators: their handles go now, as they would at their
  // last use, or the next plan would keep them and a caller write freed
  // memory.
  const auto refuse = [&](ErrorCode code) {
    for (OpUnit& u : units_)
      for (LoweredOp* step : u.execute.ops) {
        std::vector<Tensor*> held = readTensors(step);
        // Covers reads and outputs, since the failing step may already have acquired some of
        // either.
        held.insert(held.end(), step->outputs.begin(), step->outputs.end());
        for (Tensor* t : held) {
          TensorDescription* d = getTensorDescription(t);
          if (shared_.count(t) != 0 || d->memoryKind != MEMORY_BACKEND || d->backend == nullptr) continue;
          // The same test as at a last use: an input is handed back only if the pipeline owns it
          // and it is no handle type.
          const bool owned = inputsOwned_ && d->role == ROLE_INPUT && !t->type.isHandle();
          if (d->role == ROLE_NORMAL || owned) releaseTensorMemory(d->backend, t, STORAGE_DYNAMIC);
        }
      }
    return code;
  };
  for (OpUnit& u : units_) {
    bool backupOnly = false, accepted = false;
    if (!u.execute.ops.empty() && awaitsBackupLowering(u, u.execute.ops[0]) &&
        u.execute.ops[0]->rawExecution == nullptr) {
      // An op the primary back end refuses runs on the backup back end the
      // way the CPU road runs it: lowered first (views, scales, layouts).
      LoweredOp* step = u.execute.ops[0];
      // An op refused once goes straight to the backup on later resizes, without asking the
      // primary back end again.
      bool lower = loweredForBackup_.count(u.op) != 0;
      // With an execution in the cache there is no need to try the primary; allocateStep picks up
      // the cached one.
      if (!lower && cache_->find(step->op) == cache_->end()) {
        // Creating the execution is itself the test of support. If it succeeds the result is kept,
        // and `accepted` tells allocateStep to put it into the cache.
        Execution* e = primary_->onCreateExecution(step->inputs, step->outputs, step->op);
        if (e != nullptr)
          step->rawExecution.reset(e), accepted = true;
        else
          lower = true;
      }
      if (lower) {
        loweredForBackup_.insert(u.op);
        const ErrorCode code = lowerForBackup(u);
        if (code != NO_ERROR) return refuse(code);
        backupOnly = true;
      }
    }
    // Reads the list only now, because lowerForBackup may just have replaced it with several
    // steps.
    for (LoweredOp* step : u.execute.ops) {
      const ErrorCode code = allocateStep(step, backupOnly, accepted);
      if (code != NO_ERROR) return refuse(code);
      accepted = false;
    }
  }
  // Waits until every step is set up: until then, a handle is how later steps see that a tensor
  // already has storage.
  for (OpUnit& u : units_)
    for (LoweredOp* step : u.execute.ops) releaseLoweredOpMemory(step, outputsStatic_, shared_);
  primary_->onEndResize();
  return NO_ERROR;
}

namespace {

// A copy of deferred steps over tensors of their own (same shapes, formats
// and slices), so that the background preparation never touches the
// session's tensors or storage.
struct DeferredSteps {
  std::vector<std::shared_ptr<LoweredOp>> steps;
  // Maps each session tensor to its one copy, so steps that share a tensor also share the copy and
  // remain linked.
  std::map<const Tensor*, std::shared_ptr<Tensor>> tensors;

  Tensor* copyOf(const Tensor* t) {
    auto found = tensors.find(t);
    if (found != tensors.end()) return found->second.get();
    std::shared_ptr<Tensor> copy(new Tensor(t->dimensionCount));
    copy->dimensionCount = t->dimensionCount;
    for (int i = 0; i < kMaxTensorDimensions; ++i) copy->dims[i] = t->dims[i];
    copy->type = t->type;
    const TensorDescription* from = getTensorDescription(t);
    TensorDescription* to = getTensorDescription(copy.get());
    to->format = from->format;
    to->role = ROLE_NORMAL;
    // Entered before the slices are followed, so a slice that leads back to this tensor finds the
    // copy and the recursion ends.
    tensors.emplace(t, copy);
    for (const RasterSlice& s : from->regions) {
      RasterSlice slice = s;
      if (slice.origin != nullptr) slice.origin = copyOf(slice.origin);
      to->regions.push_back(slice);
    }
    to->memoryKind = from->memoryKind;
    return copy.get();
  }

  void add(const LoweredOp* step) {
    // The copy is ended through its release method and not by a plain delete. Its op pointer still
    // refers to the session's op, so the model bytes must outlast the task.
    std::shared_ptr<LoweredOp> copy(new LoweredOp(), [](LoweredOp* op) { op->release(); });
    copy->op = step->op;
    copy->opBytes = step->opBytes;
    for (Tensor* t : step->inputs) copy->inputs.push_back(copyOf(t));
    for (Tensor* t : step->outputs) copy->outputs.push_back(copyOf(t));
    steps.push_back(copy);
  }
};

// Creates and resizes every deferred step on the device's back end, giving
// each step's storage back right after; the executions are dropped (only
// the device's preparation counts). -1 on any failure; a failure still gives
// back what the step held and closes the device's resize.
int prepareDeferred(const std::shared_ptr<DeferredSteps>& work, const std::shared_ptr<Backend>& device,
                    Runtime* runtime) {
  device->onReleaseAllBuffers();
  device->onBeginResize();
  int result = 0;
  for (const auto& step : work->steps) {
    runtime->onPrepareOp(step->inputs, step->outputs, step->op);
    std::unique_ptr<Execution> e(device->onCreateExecution(step->inputs, step->outputs, step->op));
    // An op this device does not take is passed over and does not count as a failure.
    if (e == nullptr) continue;
    std::vector<Tensor*> held = readTensors(step.get());
    held.insert(held.end(), step->outputs.begin(), step->outputs.end());
    bool acquired = true;
    for (Tensor* t : held) {
      computeStrides(t);
      getTensorDescription(t)->backend = device.get();
      if (!acquireTensorMemory(device.get(), t, STORAGE_DYNAMIC)) {
        acquired = false;
        break;
      }
    }
    const ErrorCode code = acquired ? e->onResize(step->inputs, step->outputs) : OUT_OF_MEMORY;
    // Given back before the next step starts, so the preparation needs storage for one step at a
    // time and not for the whole list.
    for (Tensor* t : held) releaseTensorMemory(device.get(), t, STORAGE_DYNAMIC);
    if (code != NO_ERROR) {
      result = -1;
      break;
    }
  }
  device->onEndResize();
  return result;
}

}  // namespace

// Returns false and changes nothing when a runtime is missing, no step asks for deferral or no CPU
// back end can be had; allocate then prepares on the device itself.
bool Pipeline::deferUnits() {
  if (runtime_ == nullptr || defaultRuntime_ == nullptr) return false;
  std::vector<const OpUnit*> deferred;
  for (const OpUnit& u : units_) {
    // The limit counts units and not steps: with a limit of 2 the search ends after two units,
    // however many steps they have.
    if (int(deferred.size()) >= deferLimit_) break;
    for (const LoweredOp* step : u.execute.ops) {
      bool defer = false;
      runtime_->onCheckOp(step->inputs, step->outputs, step->op, &defer);
      if (defer) {
        // One step that asks is enough to defer its whole unit, so the rest of its steps need not
        // be checked.
        deferred.push_back(&u);
        break;
      }
    }
  }
  if (deferred.empty()) return false;
  std::shared_ptr<Backend> replacement(defaultRuntime_->onCreateBackend(nullptr));
  // Without a CPU back end to run on meanwhile, the device prepares inline.
  if (replacement == nullptr) return false;
  __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "Turn back to cpu\n");
  for (OpUnit& u : units_)
    for (LoweredOp* step : u.execute.ops) {
      // These executions belong to the back end being replaced, so each step has to get a new one
      // from the CPU.
      step->execution.reset();
      step->rawExecution.reset();
      releaseLoweredOpMemory(step, outputsStatic_, shared_);
    }
  // The cache holds executions of the old device as well, and allocateStep would hand them out
  // again.
  cache_->clear();
  // This reference keeps the old back end alive inside the task after primary_ has been replaced.
  std::shared_ptr<Backend> device = primary_;
  // A finished task is no longer pending: a later deferral on this runtime
  // starts a task of its own. One still running keeps the device.
  if (runtime_->pendingTask.valid() &&
      runtime_->pendingTask.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
    runtime_->pendingTask = std::future<int>();
  if (!runtime_->pendingTask.valid()) {
    auto work = std::make_shared<DeferredSteps>();
    // The copies are made on this thread, before the task starts, while the session's tensors are
    // not being changed.
    for (const OpUnit* u : deferred)
      for (const LoweredOp* step : u->execute.ops) work->add(step);
    Runtime* runtime = runtime_;
    std::packaged_task<int()> task([work, device, runtime] { return prepareDeferred(work, device, runtime); });
    // The future must be taken before the task is moved into the thread. It is also the only way
    // to wait for the work, because the thread is detached.
    runtime_->pendingTask = task.get_future();
    std::thread(std::move(task)).detach();
  }
  primary_ = std::move(replacement);
  return true;
}

// `fresh`: the step's execution was just created (it goes into the cache).
ErrorCode Pipeline::allocateStep(LoweredOp* step, bool backupOnly, bool fresh) {
  // Looks for an execution in order: one already on the step, one in the cache, a new one from the
  // primary and at last one from the backup. `backupOnly` leaves out the primary for steps lowered
  // for the CPU.
  if (step->rawExecution == nullptr) {
    auto cached = cache_->find(step->op);
    if (cached != cache_->end()) {
      step->rawExecution = cached->second.first;
      // Creating an execution may set the output's data type; a reused one skips creation, so the
      // recorded type is put back by hand.
      for (Tensor* t : step->outputs) getTensorDescription(t)->quantDataType = cached->second.second;
    } else {
      Execution* e = backupOnly ? nullptr : primary_->onCreateExecution(step->inputs, step->outputs, step->op);
      if (e == nullptr) e = backup_->onCreateExecution(step->inputs, step->outputs, step->op);
      if (e == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Create exection error : %d\n",
                            step->op != nullptr ? int(step->op->type()) : 0);
        return NOT_SUPPORTED;
      }
      step->rawExecution.reset(e);
      fresh = true;
    }
  }
  if (!step->rawExecution->valid()) {
    // Both pointers are cleared so that a later allocate creates a new execution and does not find
    // the invalid one on the step.
    step->execution.reset();
    step->rawExecution.reset();
    return OUT_OF_MEMORY;
  }
  // The cache is keyed by the op's address, so a step that carries its own op bytes is left out;
  // Raster and BinaryOp steps are not kept either.
  if (fresh && step->opBytes == nullptr && !isRaster(step) && step->op->type() != OpType_BinaryOp &&
      !step->outputs.empty()) {
    cache_->emplace(step->op, std::make_pair(step->rawExecution,
                                              getTensorDescription(step->outputs[0])->quantDataType));
  }
  // Taken from the execution and not from primary_, because the step may have ended up on the
  // backup; storage and conversions below must match the device that runs it.
  Backend* b = step->rawExecution->backend();
  // With external inputs nothing is acquired here; tensors between steps get their storage as
  // outputs of the step that writes them.
  if (inputsOwned_)
    for (Tensor* t : readTensors(step))
      if (!acquireIfNeeded(t, b, outputsStatic_)) return OUT_OF_MEMORY;
  bool transfer = false;
  if (isRaster(step)) {
    if (!step->inputs.empty())
      for (RasterSlice& s : getTensorDescription(step->inputs[0])->regions) {
        if (s.origin == nullptr || !needsConversion(s.origin, b)) continue;
        // A constant is copied once and the step then reads the copy, which costs nothing per run.
        // Where no copy can be had, the step is wrapped so that its inputs are transferred before
        // each run.
        Tensor* copy = copyConstantToBackend(s.origin, b, constantCopies_);
        if (copy != nullptr)
          s.origin = copy;
        else
          transfer = true;
      }
  } else {
    for (Tensor*& t : step->inputs) {
      if (!needsConversion(t, b)) continue;
      Tensor* copy = copyConstantToBackend(t, b, constantCopies_);
      if (copy != nullptr)
        t = copy;
      else
        transfer = true;
    }
  }
  for (Tensor* t : step->outputs) {
    // A tensor already written by a step on another back end (a model may
    // name one output for two ops) holds that back end's storage, which this
    // step's execution cannot write: a device tensor has no host memory.
    const TensorDescription* d = getTensorDescription(t);
    if (d->bufferHandle != nullptr && d->backend != nullptr && d->backend != b) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "Output of op %s is written on two back ends\n",
                          step->op != nullptr && step->op->name() != nullptr ? step->op->name()->c_str() : "");
      return INVALID_VALUE;
    }
    // Outputs are acquired while the inputs are still held, so an output is never planned onto
    // memory this step reads.
    if (!acquireIfNeeded(t, b, outputsStatic_)) return OUT_OF_MEMORY;
  }
  if (transfer)
    step->execution = std::make_shared<InputTransferExecution>(backup_.get(), step->rawExecution, true);
  else
    step->execution = step->rawExecution;
  // Called only once inputs and outputs have their storage, since the execution may prepare itself
  // for those buffers.
  const ErrorCode code = step->execution->onResize(step->inputs, step->outputs);
  // A step that could not be set up must not run: the failure ends the
  // allocation and the session stays in need of a resize.
  if (code != NO_ERROR) return code;
  // Comes after onResize, so that scratch memory the execution asks for there cannot be planned
  // over its own inputs.
  for (Tensor* t : readTensors(step)) releaseIfLastUse(t, inputsOwned_, shared_);
  return NO_ERROR;
}

// Needs a successful allocate, which sets `execution` on every step. The first failing step ends
// the run, and onEndExecute is called on each way out to match onBeginExecute.
ErrorCode Pipeline::execute() {
  primary_->onBeginExecute();
  for (OpUnit& u : units_)
    for (LoweredOp* step : u.execute.ops) {
      const ErrorCode code = step->execution->onExecute(step->inputs, step->outputs);
      if (code != NO_ERROR) {
        primary_->onEndExecute();
        return code;
      }
    }
  primary_->onEndExecute();
  // Asked after the end of the run, so a back end can still report an error that no single step
  // returned.
  return primary_->onQueryExecuteResult();
}

ErrorCode Pipeline::executeWithCallback(const StepCallback& before, const StepCallback& after) {
  primary_->onBeginExecute();
  for (OpUnit& u : units_)
    for (LoweredOp* step : u.execute.ops) {
      const OpInfo* info = infoOf(step);
      // If `before` returns false the step is skipped, but `after` is still called with its
      // outputs. Steps without information run with no callbacks at all.
      if (info == nullptr || before(step->inputs, info)) {
        const ErrorCode code = step->execution->onExecute(step->inputs, step->outputs);
        if (code != NO_ERROR) {
          primary_->onEndExecute();
          return code;
        }
      }
      // A false result from `after` stops the run at this step; the caller sees CALL_BACK_STOP and
      // the later steps do not run.
      if (info != nullptr && !after(step->outputs, info)) {
        primary_->onEndExecute();
        return CALL_BACK_STOP;
      }
    }
  primary_->onEndExecute();
  return primary_->onQueryExecuteResult();
}

}  // namespace hnq
