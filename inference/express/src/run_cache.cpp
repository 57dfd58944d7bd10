// The run cache: a group of op nodes lowered into steps, one execution per
// step on the primary or the backup back end, with the memory plan.
#include "hnq_core/utils.h"
#include "hnq_express/executor.h"

namespace hnq::express {
namespace {

bool isRaster(const LoweredOp* step) { return step->op != nullptr && int(step->op->type()) == OpType_Raster; }

// The tensors whose content a step reads: a Raster step's slice origins, else
// the inputs the op reads the content of.
std::vector<Tensor*> contentInputs(const LoweredOp* step) {
  std::vector<Tensor*> read;
  if (isRaster(step)) {
    // The first input of a Raster step only carries the region list; the data comes from the slice
    // origins. Use counts, conversion and the readiness check have to follow those origins, so
    // they go through this function instead of step->inputs.
    if (!step->inputs.empty())
      for (const RasterSlice& s : getTensorDescription(step->inputs[0])->regions)
        if (s.origin != nullptr) read.push_back(s.origin);
    return read;
  }
  const int type = step->op != nullptr ? int(step->op->type()) : -1;
  for (size_t j = 0; j < step->inputs.size(); ++j)
    if (opNeedsInputContent(type, int(j))) read.push_back(step->inputs[j]);
  return read;
}

// Takes back one use counted in resizeUnits. At zero the tensor's dynamic memory goes back to its
// back end while later steps are still being planned: a tensor read by two steps starts at 2 and
// is released after the second.
void dropUse(Tensor* t) {
  TensorDescription* d = getTensorDescription(t);
  if (d->role != ROLE_NORMAL || d->memoryKind != MEMORY_BACKEND) return;
  // A count already at zero stays there, so the memory is not released a second time.
  if (d->useCount <= 0) return;
  if (--d->useCount == 0 && d->backend != nullptr) releaseTensorMemory(d->backend, t, STORAGE_DYNAMIC);
}

}  // namespace

RunCache::RunCache(std::shared_ptr<Backend> primary, std::shared_ptr<Backend> backup)
    : primary_(std::move(primary)), backup_(std::move(backup)) {
  // Reads the member, because the parameter has already been moved from.
  context_.reset(new GeometryContext(backup_, primary_->forwardType()));
}

RunCache::~RunCache() {
  // Order matters: units, reusable executions, constant copies and step lists are let go while
  // this cache still holds the context and the back ends they were made with.
  units_.clear();
  executionReuse_.clear();
  constantCopies_.clear();
  loweredLists_.clear();
  context_.reset();
  placeholders_.clear();
  backup_.reset();
  primary_.reset();
  inputCaches_.clear();
}

int RunCache::resize() {
  if (!shapeDirty_) return RUN_OK;
  for (const auto& p : placeholders_)
    if (p->infoDirty) return RUN_INPUT_NOT_READY;
  // Input caches come first because a step here may read a tensor that one of them allocates.
  for (const auto& c : inputCaches_) {
    const int code = c->resize();
    if (code != 0) return code;
  }
  // A failed resize leaves shapeDirty set and closes the primary's bracket,
  // so the next read resizes again instead of running half-planned steps.
  const int code = resizeUnits();
  // On success resizeUnits has closed the bracket and cleared the flag itself. The flag is still
  // set only after an early return past onBeginResize; a failure while lowering comes before that
  // and has no bracket to end.
  if (resizeOpen_) {
    primary_->onEndResize();
    resizeOpen_ = false;
  }
  if (code != RUN_OK) {
    shapeDirty_ = 1;
    contentDirty_ = 1;
    return code;
  }
  ++resizeCount_;
  return RUN_OK;
}

// Works in phases that cannot be swapped: copy shapes and lower each unit, count the readers of
// each tensor, then create executions and plan memory in step order. The counts must be complete
// before the first dropUse, or a tensor would be released while a later step still reads it.
int RunCache::resizeUnits() {
  // Cleared first because the loops below may raise it again: a unit whose node state is gone or
  // still waits for its info keeps the cache dirty for the next resize.
  shapeDirty_ = 0;
  loweredLists_.resize(units_.size());
  context_->clearTemporaries();
  context_->resetFailure();
  LoweredOpList scratch;
  for (size_t u = 0; u < units_.size(); ++u) {
    RunUnit& unit = *units_[u];
    std::shared_ptr<ExprNodeState> state = unit.state.lock();
    if (state == nullptr || state->infoDirty) {
      shapeDirty_ = 1;
      continue;
    }
    scratch.clear();
    bool empty = false;
    for (size_t k = 0; k < unit.outputs.size(); ++k) {
      Tensor* from = state->outputTensors[k];
      Tensor* to = unit.outputs[k];
      copyShape(from, to, true);
      getTensorDescription(to)->arrayAttributes = getTensorDescription(from)->arrayAttributes;
      to->type = from->type;
      TensorDescription* d = getTensorDescription(to);
      // Forgets the previous plan, whose memory onReleaseAllBuffers gives back below. The null
      // back end is also what makes the allocation loop acquire memory for this output again.
      if (d->memoryKind == MEMORY_BACKEND) {
        d->backend = nullptr;
        delete d->bufferHandle;
        d->bufferHandle = nullptr;
        to->host = nullptr;
        to->device = 0;
      }
      d->regions.clear();
      for (int i = 0; i < to->dimensionCount; ++i) {
        if (to->dims[i].extent < 0) return RUN_NEGATIVE_EXTENT;
        if (to->dims[i].extent == 0) empty = true;
      }
    }
    LoweredOpList& list = loweredLists_[u];
    list.clear();
    // One zero extent, as in {2, 0, 4}, leaves the unit without steps; a negative extent has
    // already failed the whole resize.
    if (empty) continue;
    // A shape too large to address is refused here, as a session refuses it
    // when it computes the shapes.
    for (const std::vector<Tensor*>* side : {&unit.inputs, &unit.outputs})
      for (const Tensor* t : *side)
        if (t != nullptr && !tensorAddressable(t)) return RUN_NO_EXECUTION;
    GeometryRule* rule = findGeometryRule(int(unit.op->type()), geometryMode_);
    if (!rule->lower(unit.op, unit.inputs, unit.outputs, *context_, scratch)) return RUN_NO_EXECUTION;
    collectLoweredOps(scratch, list, *context_);
    for (Tensor* out : unit.outputs)
      if (getTensorDescription(out)->role == ROLE_OUTPUT) context_->materializeVirtual(out, list);
    if (context_->failed()) return RUN_NO_EXECUTION;
  }
  scratch.clear();
  for (const auto& unit : units_) {
    std::shared_ptr<ExprNodeState> state = unit->state.lock();
    if (state == nullptr || state->infoDirty) shapeDirty_ = 1;
  }

  // Zeroing is a pass of its own: a tensor can feed steps in several lists, and resetting it while
  // counting would wipe uses already added.
  for (LoweredOpList& list : loweredLists_)
    for (LoweredOp* step : list.ops)
      for (Tensor* t : contentInputs(step)) getTensorDescription(t)->useCount = 0;
  for (LoweredOpList& list : loweredLists_)
    for (LoweredOp* step : list.ops)
      for (Tensor* t : contentInputs(step)) {
        TensorDescription* d = getTensorDescription(t);
        if (d->memoryKind == MEMORY_BACKEND && d->role == ROLE_NORMAL) ++d->useCount;
      }

  primary_->onReleaseAllBuffers();
  // Both names may refer to one back end, which must not be released twice.
  if (backup_ != primary_) backup_->onReleaseAllBuffers();
  primary_->onBeginResize();
  resizeOpen_ = true;

  for (LoweredOpList& list : loweredLists_) {
    for (LoweredOp* step : list.ops) {
      std::shared_ptr<Execution> execution;
      bool reused = false;
      // Filled below for convolutions with a single input, whose weights are in the op and not in
      // an input tensor. Such an execution outlives a resize and is only resized again.
      auto found = executionReuse_.find(step->op);
      if (found != executionReuse_.end()) {
        execution = found->second;
        reused = true;
      } else {
        Execution* e = primary_->onCreateExecution(step->inputs, step->outputs, step->op);
        // The backup gets the step when the primary offers no execution for it; if neither does,
        // the resize fails.
        if (e == nullptr && backup_ != primary_) e = backup_->onCreateExecution(step->inputs, step->outputs, step->op);
        if (e == nullptr) return RUN_NO_EXECUTION;
        execution.reset(e);
        if (!execution->valid()) return RUN_OUT_OF_MEMORY;
        ++executionsCreated_;
      }
      step->rawExecution = execution;
      Backend* b = execution->backend();
      bool transfer = false;
      // Takes the pointer by reference so that a constant's copy replaces the step input or slice
      // origin in place. A tensor that cannot be copied ahead sets transfer instead, and the
      // step's execution is wrapped to move its inputs.
      auto convert = [&](Tensor*& t) {
        if (!needsConversion(t, b)) return;
        Tensor* copy = copyConstantToBackend(t, b, constantCopies_);
        if (copy != nullptr)
          t = copy;
        else
          transfer = true;
      };
      if (isRaster(step)) {
        if (!step->inputs.empty())
          for (RasterSlice& s : getTensorDescription(step->inputs[0])->regions)
            if (s.origin != nullptr) convert(s.origin);
      } else {
        const int type = step->op != nullptr ? int(step->op->type()) : -1;
        for (size_t j = 0; j < step->inputs.size(); ++j)
          if (opNeedsInputContent(type, int(j))) convert(step->inputs[j]);
      }
      if (reused || !transfer)
        step->execution = execution;
      else
        step->execution = std::make_shared<InputTransferExecution>(backup_.get(), execution, false);
      if (step->op != nullptr && int(step->op->type()) == OpType_Convolution && step->inputs.size() == 1)
        executionReuse_.emplace(step->op, execution);
      for (Tensor* out : step->outputs) {
        TensorDescription* d = getTensorDescription(out);
        // An output that already has a back end was allocated by an earlier step and keeps that
        // memory.
        if (d->backend != nullptr) continue;
        computeStrides(out);
        // Outputs of the cache get static memory, since dynamic memory is handed on to other steps
        // once its last reader is planned.
        if (!acquireTensorMemory(b, out, d->role == ROLE_OUTPUT ? STORAGE_STATIC : STORAGE_DYNAMIC))
          return RUN_OUT_OF_MEMORY;
        d->backend = b;
      }
      // Every content input is a step's output (allocated above, by this or
      // an input cache) or a variable holding its data; a constant loaded
      // without data cannot feed an execution.
      for (Tensor* t : contentInputs(step)) {
        const TensorDescription* d = getTensorDescription(t);
        if (d->backend == nullptr && t->host == nullptr && t->device == 0 && t->byteSize() > 0)
          return RUN_INPUT_NOT_READY;
      }
      const ErrorCode code = step->execution->onResize(step->inputs, step->outputs);
      if (code != NO_ERROR) return int(code);
      // Uses are dropped after the outputs are allocated and onResize is done, so neither can be
      // given the memory this step still reads. When input and output are the same tensor, the
      // reads go to its region origins.
      if (step->inputs.size() == 1 && !step->outputs.empty() && step->inputs[0] == step->outputs[0]) {
        for (const RasterSlice& s : getTensorDescription(step->inputs[0])->regions)
          if (s.origin != nullptr) dropUse(s.origin);
      } else {
        for (Tensor* t : contentInputs(step)) dropUse(t);
      }
    }
  }
  // No dropUse follows, so the handles of non-output tensors can go; outputs keep theirs until the
  // next resize.
  for (LoweredOpList& list : loweredLists_)
    for (LoweredOp* step : list.ops)
      for (Tensor* out : step->outputs) {
        TensorDescription* d = getTensorDescription(out);
        if (d->role == ROLE_OUTPUT) continue;
        delete d->bufferHandle;
        d->bufferHandle = nullptr;
      }
  primary_->onEndResize();
  resizeOpen_ = false;
  contentDirty_ = 1;
  return RUN_OK;
}

// Does only the work that is due: resize if shapes changed, then run the input caches, then the
// own steps. contentDirty_ is cleared after the last step succeeds, so a failed run is repeated on
// the next call.
int RunCache::run() {
  if (shapeDirty_) {
    const int code = resize();
    if (code != 0) return code;
  }
  if (!contentDirty_) return RUN_OK;
  for (const auto& p : placeholders_)
    if (p->contentDirty) return RUN_INPUT_NOT_READY;
  for (const auto& c : inputCaches_) {
    const int code = c->run();
    if (code != 0) return code;
  }
  primary_->onBeginExecute();
  if (backup_ != primary_) backup_->onBeginExecute();
  for (LoweredOpList& list : loweredLists_)
    for (LoweredOp* step : list.ops) {
      const ErrorCode code = step->execution->onExecute(step->inputs, step->outputs);
      if (code != NO_ERROR) {
        primary_->onEndExecute();
        return int(code);
      }
    }
  primary_->onEndExecute();
  if (backup_ != primary_) backup_->onEndExecute();
  contentDirty_ = 0;
  ++runCount_;
  return RUN_OK;
}

// Device content is copied into memory owned by hostTarget, null if that cannot be allocated. Host
// content is lent without a copy.
void* RunCache::hostData(int index, Tensor* hostTarget) {
  Tensor* t = outputs_[size_t(index)];
  if (t->device != 0) {
    if (!allocateHostMemory(hostTarget)) return nullptr;
    t->copyToHost(hostTarget);
    return hostTarget->host;
  }
  freeHostMemory(hostTarget);
  // Marks the pointer as not owned by hostTarget, because it still belongs to the output tensor.
  getTensorDescription(hostTarget)->memoryKind = MEMORY_BACKEND;
  hostTarget->host = t->host;
  return t->host;
}

}  // namespace hnq::express
