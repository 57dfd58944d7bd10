// Inputs that live on another device than the execution reading them: a
// constant is copied once per pipeline, anything else before every run.
#include "hnq_interpreter/session.h"

namespace hnq {
namespace {

// A 4-d copy with the source's shape, layout, strides, element type and
// (shared) quantisation record.
std::shared_ptr<Tensor> makeCopy(const Tensor* source) {
  std::shared_ptr<Tensor> c(new Tensor(4, DIMENSION_NCHW));
  copyShape(source, c.get(), true);
  for (int i = 0; i < source->dimensionCount; ++i) c->dims[i].stride = source->dims[i].stride;
  c->type = source->type;
  getTensorDescription(c.get())->quant = getTensorDescription(source)->quant;
  getTensorDescription(c.get())->quantDataType = getTensorDescription(source)->quantDataType;
  return c;
}

}  // namespace

Tensor* copyConstantToBackend(Tensor* tensor, Backend* backend, std::map<Tensor*, std::shared_ptr<Tensor>>& copies) {
  // Null means that no copy is handed out. It is returned for a mutable tensor, for a CPU backend
  // and, further down, when static memory cannot be acquired.
  if (getTensorDescription(tensor)->isMutable || backend->forwardType() == FORWARD_CPU) return nullptr;
  auto found = copies.find(tensor);
  // The key is the source tensor alone, without the backend, so one map must serve one backend
  // only. Later readers of the same constant get the copy made for the first.
  if (found != copies.end()) return found->second.get();
  std::shared_ptr<Tensor> copy = makeCopy(tensor);
  getTensorDescription(copy.get())->role = ROLE_CONSTANT;
  if (!acquireTensorMemory(backend, copy.get(), STORAGE_STATIC)) return nullptr;
  getTensorDescription(copy.get())->backend = backend;
  backend->onCopyBuffer(tensor, copy.get());
  // Recorded last, so a failed acquisition leaves no entry behind and a later call tries again.
  copies[tensor] = copy;
  return copy.get();
}

// The base class is initialised before the members, so wrapped->backend() is read before the
// pointer is moved into wrapped_. In the body the parameter is already empty, hence the use of the
// member.
InputTransferExecution::InputTransferExecution(Backend* hostBackend, std::shared_ptr<Execution> wrapped,
                                               bool isStatic)
    : Execution(wrapped->backend()), host_(hostBackend), wrapped_(std::move(wrapped)), static_(isStatic) {
  valid_ = wrapped_->valid();
}

InputTransferExecution::~InputTransferExecution() = default;

Tensor* InputTransferExecution::transferTensor(Tensor* t) {
  Backend* target = wrapped_->backend();
  Backend* source = getTensorDescription(t)->backend;
  // A tensor without a backend counts as living on the host.
  if (source == nullptr) source = host_;
  // Equal forward types need no copy, and the execution reads the original tensor directly.
  if (source->forwardType() == target->forwardType()) return t;
  auto found = transfers_.find(t);
  if (found != transfers_.end()) return found->second.copy.get();
  const ForwardType hostType = host_->forwardType();
  // From host to device the target backend fills both backend slots of the entry. In the opposite
  // direction, below, the slots hold the host and the source backend.
  if (source->forwardType() == hostType) {
    auto c = makeCopy(t);
    transfers_[t] = Transfer{target, target, c};
    return c.get();
  }
  if (target->forwardType() == hostType) {
    auto c = makeCopy(t);
    transfers_[t] = Transfer{host_, source, c};
    return c.get();
  }
  // Neither side is the host: through a host copy, filled first (the map
  // orders entries by tensor identity, so the host copy's entry is made
  // here and copied before the device one in onExecute below).
  auto h = makeCopy(t);
  // The second hop is keyed by h, and onResize and onExecute decide by the role of the key whether
  // an entry is a constant. Without the role of t on h, the two hops of one constant would be
  // classed differently.
  getTensorDescription(h.get())->role = getTensorDescription(t)->role;
  auto d = makeCopy(t);
  transfers_[t] = Transfer{host_, source, h};
  transfers_[h.get()] = Transfer{target, target, d};
  hostHops_.push_back(h.get());
  return d.get();
}

ErrorCode InputTransferExecution::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
  // The copies depend on the shapes and backends of the current inputs, so everything from the
  // previous resize is dropped before new entries are made.
  wrappedInputs_.assign(inputs.size(), nullptr);
  transfers_.clear();
  hostHops_.clear();
  inPlace_.reset();
  // An operator whose only input is also its first output reads through the regions of that
  // tensor. The wrapped execution therefore gets a virtual stand-alone tensor with the same
  // regions, in which each origin is replaced by one the target can read; the original's regions
  // stay as they were.
  if (inputs.size() == 1 && !outputs.empty() && inputs[0] == outputs[0]) {
    Tensor* in = inputs[0];
    inPlace_.reset(new Tensor(4, DIMENSION_NCHW));
    copyShape(in, inPlace_.get(), true);
    inPlace_->type = in->type;
    TensorDescription* d = getTensorDescription(inPlace_.get());
    d->memoryKind = MEMORY_VIRTUAL;
    d->regions = getTensorDescription(in)->regions;
    for (RasterSlice& s : d->regions) s.origin = transferTensor(s.origin);
    wrappedInputs_[0] = inPlace_.get();
  } else {
    for (size_t i = 0; i < inputs.size(); ++i) wrappedInputs_[i] = transferTensor(inputs[i]);
  }
  for (auto& entry : transfers_) {
    Tensor* source = entry.first;
    Transfer& tr = entry.second;
    // Both conditions are needed for the one-time copy: the source is a constant and this
    // execution was created as static. Other entries get dynamic memory here and their contents in
    // onExecute.
    const bool staticConstant = getTensorDescription(source)->role == ROLE_CONSTANT && static_;
    if (staticConstant) {
      if (!acquireTensorMemory(tr.acquireOn, tr.copy.get(), STORAGE_STATIC)) return OUT_OF_MEMORY;
      getTensorDescription(tr.copy.get())->backend = tr.acquireOn;
      tr.copyWith->onCopyBuffer(source, tr.copy.get());
      getTensorDescription(tr.copy.get())->role = getTensorDescription(source)->role;
    } else {
      if (!acquireTensorMemory(tr.acquireOn, tr.copy.get(), STORAGE_DYNAMIC)) return OUT_OF_MEMORY;
      getTensorDescription(tr.copy.get())->backend = tr.acquireOn;
    }
  }
  // The dynamic copies hold their memory while the wrapped execution plans its own, so its buffers
  // cannot land on its inputs. They are released right afterwards for later steps to reuse, also
  // when this call fails, because code is returned only after the loop.
  const ErrorCode code = wrapped_->onResize(wrappedInputs_, outputs);
  for (auto& entry : transfers_) {
    const bool staticConstant = getTensorDescription(entry.first)->role == ROLE_CONSTANT && static_;
    if (!staticConstant) releaseTensorMemory(entry.second.acquireOn, entry.second.copy.get(), STORAGE_DYNAMIC);
  }
  return code;
}

ErrorCode InputTransferExecution::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
  auto copyEntry = [&](Tensor* source, Transfer& tr) {
    // This test must match the one in onResize, which has already filled these copies.
    const bool staticConstant = getTensorDescription(source)->role == ROLE_CONSTANT && static_;
    if (!staticConstant) tr.copyWith->onCopyBuffer(source, tr.copy.get());
  };
  // Host hops first: a device copy reads one of them.
  for (auto& entry : transfers_) {
    // An entry is a host hop if its copy is listed in hostHops_. For a tensor going t to h to d,
    // this pass fills h and the next one fills d from h.
    bool hop = false;
    for (Tensor* h : hostHops_) hop = hop || entry.second.copy.get() == h;
    if (hop) copyEntry(entry.first, entry.second);
  }
  for (auto& entry : transfers_) {
    bool hop = false;
    for (Tensor* h : hostHops_) hop = hop || entry.second.copy.get() == h;
    if (!hop) copyEntry(entry.first, entry.second);
  }
  // The inputs argument is not used; the tensors prepared by the last onResize are passed on, so
  // that call has to come first.
  return wrapped_->onExecute(wrappedInputs_, outputs);
}

}  // namespace hnq
