/*
 * Wraps an execution whose inputs arrive in another compute type than it works in. onResize
 * creates the cast copies and sizes the inner execution on them, and onExecute fills the copies
 * and then runs it, so a resize must come first. Copies are shared through the back end's
 * castCache: the wrapper that creates one also performs the cast, and later wrappers reading the
 * same tensor just use the result.
 */
#include <memory>

#include "hnq_core/utils.h"
#include "hnq_cpu/cast.h"
#include "hnq_cpu/cpu_backend.h"

namespace hnq {

InputCastExecution::InputCastExecution(const ExecutionFactory* factory, const ModelOp* op,
                                       CPUBackend* backend, const std::vector<Tensor*>& inputs,
                                       const std::vector<Tensor*>& outputs, int32_t computeType)
    : Execution(backend),
      cpu_(backend),
      opType_(op->type()),
      computeType_(computeType),
      constructionInputs_(inputs) {
  inner_.reset(factory->onCreate(inputs, outputs, op, backend));
  // Without an inner execution the wrapper cannot run: it reports itself
  // invalid, and the pipeline fails the op with 1.
  if (!inner_ || !inner_->valid()) valid_ = false;
}

// Used by onClone. The cast state starts empty, so the clone needs its own onResize before it can
// run.
InputCastExecution::InputCastExecution(CPUBackend* backend, int32_t opType, int32_t computeType,
                                       std::shared_ptr<Execution> inner)
    : Execution(backend),
      cpu_(backend),
      opType_(opType),
      computeType_(computeType),
      inner_(std::move(inner)) {}

InputCastExecution::~InputCastExecution() = default;

ErrorCode InputCastExecution::onResize(const std::vector<Tensor*>& inputs,
                                       const std::vector<Tensor*>& outputs) {
  if (!inner_) return OUT_OF_MEMORY;
  wrappedInputs_.clear();
  castMap_.clear();
  copies_.clear();
  const bool raster = opType_ == OpType_Raster;
  std::vector<Tensor*> list;
  if (raster) {
    if (inputs.empty()) return INVALID_VALUE;
    for (const RasterSlice& s : getTensorDescription(inputs[0])->regions) list.push_back(s.origin);
  } else {
    list = inputs;
  }
  wrappedInputs_ = list;
  for (size_t i = 0; i < list.size(); ++i) {
    Tensor* t = list[i];
    if (getQuantizedDataType(t) == computeType_ || !opNeedsInputContent(opType_, int(i))) continue;
    auto cached = cpu_->castCache.find(t);
    // A cached copy is not added to castMap_, so this wrapper relies on its creator having
    // executed earlier.
    if (cached != cpu_->castCache.end()) {
      wrappedInputs_[i] = cached->second.get();
      continue;
    }
    std::shared_ptr<Tensor> c(new Tensor(t->dimensionCount));
    TensorDescription* cd = getTensorDescription(c.get());
    const TensorDescription* td = getTensorDescription(t);
    cd->format = td->format;
    for (int k = 0; k < t->dimensionCount; ++k) c->dims[k] = t->dims[k];
    c->type = t->type;
    if (td->quant) {
      cd->quant = std::make_shared<QuantInfo>(*td->quant);
      cd->quantDataType = computeType_;
    }
    if (computeType_ == 6) c->type = kInt8;
    else if (computeType_ == 1) c->type = kFloat32;
    if (!acquireTensorMemory(cpu_, c.get(), STORAGE_DYNAMIC)) return OUT_OF_MEMORY;
    cd->backend = cpu_;
    // The copy inherits the number of uses of the original, which the loop at the end counts down.
    cd->useCount = td->useCount;
    wrappedInputs_[i] = c.get();
    castMap_[t] = c.get();
    cpu_->castCache[t] = c;
    // castMap_ and wrappedInputs_ hold raw pointers, so this reference keeps the copy alive if the
    // back end clears its cache.
    copies_.push_back(c);
  }
  ErrorCode code;
  if (raster) {
    // The regions are redirected on a private tensor, leaving the original input's origins as they
    // were. Region i matches entry i of wrappedInputs_.
    virtualTensor_.reset(new Tensor(inputs[0], DimensionType(dimensionTypeOf(inputs[0])), false));
    TensorDescription* vd = getTensorDescription(virtualTensor_.get());
    vd->memoryKind = MEMORY_VIRTUAL;
    vd->regions = getTensorDescription(inputs[0])->regions;
    for (size_t i = 0; i < vd->regions.size(); ++i) vd->regions[i].origin = wrappedInputs_[i];
    rasterTensor_ = virtualTensor_.get();
    code = inner_->onResize({rasterTensor_}, outputs);
  } else {
    code = inner_->onResize(wrappedInputs_, outputs);
  }
  // Copies are released only after the inner resize, so buffers it acquires cannot overlap its
  // inputs. With two uses, the first wrapper takes the count from 2 to 1 and the second to 0,
  // which returns the memory to the pool. A tensor listed twice counts down twice.
  for (Tensor* t : list) {
    auto cached = cpu_->castCache.find(t);
    if (cached == cpu_->castCache.end()) continue;
    TensorDescription* cd = getTensorDescription(cached->second.get());
    if (--cd->useCount <= 0) releaseTensorMemory(cpu_, cached->second.get(), STORAGE_DYNAMIC);
  }
  return code;
}

ErrorCode InputCastExecution::onExecute(const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs) {
  if (!inner_) return OUT_OF_MEMORY;
  for (const auto& entry : castMap_) {
    // The last argument is the direction: 1 casts to int8, 0 to float.
    CPUCast::castWithQuantInfo(entry.first, entry.second, cpu_, computeType_ == 6 ? 1 : 0);
  }
  if (opType_ == OpType_Raster) return inner_->onExecute({rasterTensor_}, outputs);
  return inner_->onExecute(wrappedInputs_, outputs);
}

// Writes out only when the inner execution could be cloned.
bool InputCastExecution::onClone(Backend* backend, const ModelOp* op, Execution** out) {
  if (!inner_) return false;
  Execution* cloned = nullptr;
  if (!inner_->onClone(backend, op, &cloned)) return false;
  *out = new InputCastExecution(static_cast<CPUBackend*>(backend), opType_, computeType_,
                                std::shared_ptr<Execution>(cloned));
  return true;
}

}  // namespace hnq
