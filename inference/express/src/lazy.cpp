// Variable data access and lazy computation: reads compute on demand, writes
// and reshapes only mark what depends on them.
#include <android/log.h>

#include <cstring>

#include "hnq_core/utils.h"
#include "hnq_express/builders.h"
#include "hnq_express/executor.h"

namespace hnq::express {

// Computes shapes and content when they are asked for, and passes changes downstream as dirty
// marks. A read first settles the shapes of the inputs recursively, then obtains a run cache, runs
// it and returns host memory. Writing, resizing and feeding work on nodes without an operator and
// mark their consumers, either for new shapes or for new content alone. The validity flag
// remembers a failed shape computation until a change upstream sets it again. The walks borrow a
// shared visited flag on the nodes, which must be cleared before they return.
bool ExprNode::ensureInfo() {
  ExprNodeState* s = state_.get();
  if (!s->infoDirty) return true;
  // A remembered failure ends the call early, so a broken graph is not computed again on each
  // read. markInfoDirty and resize set the flag back.
  if (!valid_) return false;
  if (op_ == nullptr) {
    // Without an operator there is nothing to compute: the shape is usable once no dimension is
    // negative. Zero is accepted.
    for (int32_t d : s->outputInfos[0].dims)
      if (d < 0) return false;
    return true;
  }
  for (const VarPtr& in : inputs_) {
    // Calling info() on an input brings in its own ensureInfo, so shapes are settled from the far
    // end of the graph towards this node.
    if (in == nullptr || in->node() == nullptr || in->info() == nullptr) {
      valid_ = 0;
      return false;
    }
  }
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (i < s->shapeNeedsContent.size() && s->shapeNeedsContent[i]) {
      // Some shapes depend on values, so those inputs are computed here. Content that is not there
      // yet does not clear the validity flag, so the same call can succeed once the input has been
      // written.
      if (inputs_[i]->readData(true) == nullptr) return false;
    }
  }
  const int code = ExecutorStack::current()->computeInfo(*this);
  if (code != 0) {
    valid_ = 0;
    return false;
  }
  s->infoDirty = 0;
  return true;
}

// Returns memory that belongs to the cache or the node state, so the caller must not free it. Null
// means that the shape, the content or the run failed, or that there is no storage.
const void* Variable::readData(bool forShape) {
  if (node_ == nullptr) return nullptr;
  ExprNodeState* s = node_->state();
  if (node_->op() != nullptr) {
    if (!node_->ensureInfo()) return nullptr;
    auto executor = ExecutorStack::current();
    if (s->cache == nullptr) {
      executor->makeCacheLocked({Variable::create(node_, index_)}, forShape);
      if (s->cache == nullptr) return nullptr;
    }
    // The local reference keeps the cache alive during the run, even if the state lets go of its
    // own.
    std::shared_ptr<RunCache> cache = s->cache;
    if (executor->runCache(cache) != 0) return nullptr;
    // Several nodes can share one cache, each from its own offset: with offset 2, output 1 of this
    // node is output 3 of the cache.
    return cache->hostData(s->cacheOffset + index_, s->outputTensors[size_t(index_)]);
  }
  // A placeholder has storage before it has values, so the flag and not the pointer tells whether
  // reading makes sense.
  if (node_->kind() == INPUT_PLACEHOLDER && s->contentDirty) return nullptr;
  Tensor* t = s->outputTensors[size_t(index_)];
  // No storage (a constant loaded without content): nothing to read or convert.
  if (t->host == nullptr && t->device == 0) return nullptr;
  TensorDescription* d = getTensorDescription(t);
  const bool quantised = d->quant != nullptr && d->quantDataType == 6;
  if (needsConversion(t, nullptr) || quantised) {
    // The converted copy is made on the first read and kept in the state, which deletes it. Later
    // reads return the same pointer.
    if (s->hostCopy == nullptr) {
      auto* copy = new Tensor(4, DIMENSION_NCHW);
      copyShape(t, copy, true);
      copy->type = t->type;
      computeStrides(copy);
      getTensorDescription(copy)->memoryKind = MEMORY_HOST_OWNED;
      const int bytes = copy->byteSize();
      copy->host = bytes > 0 ? static_cast<uint8_t*>(alignedMalloc(size_t(bytes), 64)) : nullptr;
      if (copy->host != nullptr) t->copyToHost(copy);
      s->hostCopy = copy;
    }
    return s->hostCopy->host;
  }
  return t->host;
}

// Hands out the storage of a node without an operator. The content counts as present from this
// call on, so the caller has to fill the memory before anything downstream is read.
void* Variable::writeData(bool markDirty) {
  if (node_ == nullptr || node_->op() != nullptr) return nullptr;
  if (markDirty) markContentDirty();
  node_->state()->contentDirty = 0;
  return node_->state()->outputTensors[0]->host;
}

// Marks one node for new shapes and content. The result steers visitConsumers: true goes on to its
// consumers, false stops.
bool markInfoDirty(const NodePtr& node) {
  ExprNodeState* s = node->state();
  // A node that is already dirty and valid has passed its mark on before, so the walk can end
  // here. One that is dirty but invalid is handled again, to make it valid and reach its
  // consumers.
  if (s->infoDirty && node->valid_) return false;
  s->infoDirty = 1;
  s->contentDirty = 1;
  node->valid_ = 1;
  if (s->cache != nullptr) s->cache->markShapeDirty();
  // Storage sized for the old shape is dropped; memory the tensor does not own stays.
  for (Tensor* t : s->outputTensors) freeHostMemory(t);
  return true;
}

// Tells consumers that values changed while shapes did not. An input that determines the shape
// escalates to a full shape mark, one that is needed by content marks the cache and continues, and
// one used in neither way ends the walk on that path.
void Variable::markContentDirty() {
  if (node_ == nullptr) return;
  std::vector<NodePtr> marked;
  ExprNode::visitConsumers(node_, [&](const NodePtr& consumer, int inputIndex) {
    if (consumer->visited) return false;
    consumer->visited = true;
    marked.push_back(consumer);
    ExprNodeState* s = consumer->state();
    if (s->shapeNeedsContent.empty()) return false;
    if (size_t(inputIndex) < s->shapeNeedsContent.size() && s->shapeNeedsContent[size_t(inputIndex)]) {
      markInfoDirty(consumer);
      // This inner walk already covers everything below the consumer, so the outer one does not
      // descend again.
      ExprNode::visitConsumers(consumer, [](const NodePtr& c, int) { return markInfoDirty(c); });
      return false;
    }
    if (size_t(inputIndex) < s->contentNeeded.size() && s->contentNeeded[size_t(inputIndex)]) {
      if (s->cache != nullptr) s->cache->markContentDirty();
      return true;
    }
    return false;
  });
  // The flags are cleared after the walk, since clearing them earlier would let a node reached by
  // two paths be handled twice.
  for (const NodePtr& n : marked) n->visited = false;
}

bool Variable::resize(const std::vector<int>& dims) {
  if (node_ == nullptr) return false;
  if (node_->op() != nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Can't resize variable not from input\n");
    return false;
  }
  if (dims.size() > size_t(kMaxTensorDimensions)) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Input of %d dimensions: at most %d are supported\n",
                        int(dims.size()), kMaxTensorDimensions);
    return false;
  }
  ExprNodeState* s = node_->state();
  VariableInfo& info = s->outputInfos[0];
  // With unchanged dimensions the content stays valid and no consumer is marked.
  if (info.dims == std::vector<int32_t>(dims.begin(), dims.end())) return true;
  info.dims.assign(dims.begin(), dims.end());
  info.syncSize();
  Tensor* t = s->outputTensors[0];
  applyInfoToTensor(t, &info);
  freeHostMemory(t);
  if (info.size > 0 && allocateHostMemory(t)) {
    node_->valid_ = 1;
    s->infoDirty = 0;
    // The new storage holds no values yet, so a placeholder reads as null until it is written or
    // fed.
    s->contentDirty = 1;
    ExprNode::visitConsumers(node_, [](const NodePtr& c, int) { return markInfoDirty(c); });
    return true;
  }
  // Reached when the new shape has no elements or memory ran out. The new dimensions are kept and
  // the consumers are not marked.
  return false;
}

bool Variable::feed(const VarPtr& source) {
  if (node_ == nullptr) return false;
  if (node_->op() != nullptr || node_->kind() == INPUT_CONSTANT) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Can't input to no-input op\n");
    return false;
  }
  // Feeding null withdraws the input: the consumers become invalid and the call returns false by
  // design of this branch.
  if (source == nullptr) {
    std::vector<NodePtr> marked;
    ExprNode::visitConsumers(node_, [&](const NodePtr& c, int) {
      if (c->visited) return false;
      c->visited = true;
      marked.push_back(c);
      // The old flag is read before it is cleared, so the walk stops at nodes that were invalid
      // already.
      const bool wasValid = c->valid_ != 0;
      c->valid_ = 0;
      return wasValid;
    });
    for (const NodePtr& n : marked) n->visited = false;
    node_->valid_ = 0;
    return false;
  }
  VariableInfo sourceInfo;
  if (const VariableInfo* si = source->info()) {
    // Copied by value, because the pointer leads into the source's state.
    sourceInfo = *si;
  } else {
    sourceInfo.layout = LAYOUT_NHWC;
    sourceInfo.size = 0;
  }
  const VariableInfo* mine = info();
  const bool changed = mine == nullptr || mine->layout != sourceInfo.layout || mine->type != sourceInfo.type ||
                       mine->dims != sourceInfo.dims;
  ExprNodeState* s = node_->state();
  if (s->cache == nullptr) ExecutorStack::current()->makeCacheLocked({Variable::create(node_, index_)}, false);
  Tensor* t = s->outputTensors[0];
  if (changed) {
    s->outputInfos[0] = sourceInfo;
    // The old block goes first, since allocateHostMemory would otherwise keep it for the new
    // shape.
    freeHostMemory(t);
    applyInfoToTensor(t, &s->outputInfos[0]);
    allocateHostMemory(t);
  }
  if (sourceInfo.size != 0) {
    const void* from = source->readData(false);
    // Marking is left to the end of the method, where it is known whether shapes changed too.
    void* to = writeData(false);
    if (from == nullptr || to == nullptr) return false;
    std::memcpy(to, from, size_t(sourceInfo.size) * size_t(sourceInfo.type.bytes()));
  }
  if (changed)
    ExprNode::visitConsumers(node_, [](const NodePtr& c, int) { return markInfoDirty(c); });
  else
    markContentDirty();
  s->contentDirty = 0;
  return true;
}

bool Variable::freeze(InputKind kind) {
  if (node_ == nullptr) return false;
  if (node_->op() == nullptr) {
    node_->kind_ = kind;
    return true;
  }
  if (!node_->ensureInfo()) return false;
  // A copy is needed, because the replacement below exchanges the state this info lives in.
  const VariableInfo info = node_->state()->outputInfos[size_t(index_)];
  VarPtr fresh;
  if (kind == INPUT_TRAINABLE || kind == INPUT_CONSTANT) {
    const void* data = readData(false);
    if (data == nullptr) return false;
    fresh = kind == INPUT_TRAINABLE ? exprTrainable(data, info.dims, info.layout, info.type)
                                    : exprConst(data, info.dims, info.layout, info.type);
  } else if (kind == INPUT_PLACEHOLDER) {
    // A placeholder needs just the shape. Its content is copied when it can be read, but missing
    // content is not a failure, unlike for a constant.
    fresh = exprPlaceholder(info.dims, info.layout, info.type);
    if (const void* data = readData(false)) {
      void* to = fresh->writeData(true);
      if (to != nullptr && info.size > 0) std::memcpy(to, data, size_t(info.size) * size_t(info.type.bytes()));
    }
  } else {
    return false;
  }
  if (fresh == nullptr) return false;
  // The new handle shares the node with this one. For a node with one output the replacement
  // rewrites that node in place, so this handle sees the result as well.
  VarPtr self = Variable::create(node_, index_);
  Variable::replace(self, fresh);
  return true;
}

// Visits a node, its inputs, then the node again through the second callback. A false result from
// the first skips both the inputs and the second call. Shared inputs are met once per path unless
// the first callback refuses repeats.
void ExprNode::visitGraph(const NodePtr& node, const std::function<bool(const NodePtr&)>& before,
                          const std::function<bool(const NodePtr&)>& after) {
  if (!before(node)) return;
  for (const VarPtr& in : node->inputs_)
    if (in != nullptr && in->node() != nullptr) visitGraph(in->node(), before, after);
  after(node);
}

// Gathers the operator nodes that have no cache yet and requests caches for them in one call.
void Variable::prepareAll(const VarList& vars, bool forceCPU) {
  VarList collected;
  for (const VarPtr& v : vars) {
    if (v == nullptr || v->node_ == nullptr) continue;
    ExprNode* n = v->node_.get();
    // The flag keeps two outputs of one node from being collected twice.
    if (n->op() == nullptr || n->visited || n->state()->cache != nullptr) continue;
    n->ensureInfo();
    n->visited = true;
    collected.push_back(v);
  }
  for (const VarPtr& v : vars)
    if (v != nullptr && v->node_ != nullptr) v->node_->visited = false;
  ExecutorStack::current()->makeCacheLocked(collected, forceCPU);
}

// Runs the given variables and then cuts them loose from the graph: each computed one ends up on a
// node without an operator that refers to its result. Changes to the former inputs no longer reach
// it.
void Variable::computeAll(const VarList& vars, bool forceCPU) {
  prepareAll(vars, forceCPU);
  auto executor = ExecutorStack::current();
  for (const VarPtr& v : vars) {
    if (v == nullptr || v->node_ == nullptr || v->node_->op() == nullptr) continue;
    if (auto cache = v->node_->state()->cache) executor->runCache(cache);
  }
  // Detaching waits until the runs are done, as it takes away the nodes through which the caches
  // are found. A handle listed twice is skipped the second time, because its new node has no
  // operator.
  for (const VarPtr& v : vars) {
    if (v == nullptr || v->node_ == nullptr || v->node_->op() == nullptr) continue;
    ExprNodeState* s = v->node_->state();
    std::shared_ptr<RunCache> cache = s->cache;
    if (cache == nullptr) continue;
    Tensor* out = cache->output(s->cacheOffset + v->index_);
    // The new tensor is a reference to the cache's output, so the node owns the tensor object but
    // not the memory behind it.
    NodePtr detached = ExprNode::createFromTensor(Tensor::createReference(out), true);
    // The memory belongs to one of the cache's two back ends. The one that matches is kept with
    // the detached node, so the result outlives the cache.
    auto backends = cache->backends();
    Backend* owner = getTensorDescription(out)->backend;
    if (owner != nullptr && owner == backends.first.get())
      detached->state()->keepBackend = backends.first;
    else if (owner != nullptr && owner == backends.second.get())
      detached->state()->keepBackend = backends.second;
    v->node_ = detached;
    v->index_ = 0;
  }
}

VarPtr Variable::sum(const std::vector<int>& axes) const {
  return exprReduceSum(Variable::create(node_, index_), axes, false);
}
VarPtr Variable::mean(const std::vector<int>& axes) const {
  return exprReduceMean(Variable::create(node_, index_), axes, false);
}

VarPtr operator+(const VarPtr& a, const VarPtr& b) { return exprAdd(a, b); }
VarPtr operator-(const VarPtr& a, const VarPtr& b) { return exprSubtract(a, b); }
VarPtr operator*(const VarPtr& a, const VarPtr& b) { return exprMultiply(a, b); }
VarPtr operator/(const VarPtr& a, const VarPtr& b) { return exprDivide(a, b); }

}  // namespace hnq::express
