// Expression nodes and variables: creation, naming, consumer links and
// replacement inside a built graph, and the tensor helpers of the layer.
#include <android/log.h>

#include <cstring>

#include "hnq_core/utils.h"
#include "hnq_express/executor.h"
#include "hnq_model/object_form.h"
#include "orvia_common/half_float.h"

namespace hnq::express {

// Builds the nodes of an expression graph and rewires them in place while keeping shape, element
// type and storage in step. A node holds its inputs through strong handles, and a producer knows
// its consumers through weak references, so linking never keeps a consumer alive. Dimensions,
// tensors, dirty flags and the run cache sit in a state object that two nodes may share after a
// replacement. Creation fills the description first, derives the element count, shapes the tensor
// from it and then attaches storage. Replacement fixes the links before it overwrites the inputs,
// then marks what lies downstream.
void VariableInfo::syncSize() {
  // Starting from one makes an empty dimension list count as a scalar with one element.
  int64_t n = 1;
  for (size_t i = 0; i < dims.size(); ++i) {
    const int32_t d = dims[i];
    // A zero or unresolved negative dimension makes the whole count zero, which callers read as
    // "no storage yet".
    if (d <= 0) {
      n = 0;
      break;
    }
    // In the NC4HW4 layout the second dimension is padded to a multiple of four. For {1, 3, 224,
    // 224} it counts as (3 + 3) / 4 * 4 = 4, so the size is 200704 elements and not 150528. The
    // product is taken in 64 bits, and n is at most INT32_MAX before each step, so it cannot
    // overflow ahead of the check below.
    n *= (i == 1 && layout == LAYOUT_NC4HW4) ? (int64_t(d) + 3) / 4 * 4 : d;
    // A count that does not fit in 32 bits has no storage either.
    if (n > INT32_MAX) {
      n = 0;
      break;
    }
  }
  size = int32_t(n);
}

DataFormat layoutToFormat(int32_t layout) {
  switch (layout) {
    case LAYOUT_NHWC: return DataFormat_NHWC;
    case LAYOUT_NC4HW4: return DataFormat_NC4HW4;
    case LAYOUT_NCHW: return DataFormat_NCHW;
    default: return DataFormat_UNKNOWN;
  }
}

// The reverse of layoutToFormat for the three known layouts. Any other format falls back to NCHW,
// so an unknown format does not survive a round trip.
int32_t formatToLayout(int32_t format) {
  if (format == DataFormat_NC4HW4) return LAYOUT_NC4HW4;
  if (format == DataFormat_NHWC) return LAYOUT_NHWC;
  return LAYOUT_NCHW;
}

// Codes without a case become 32-bit floats. Code 19 relies on this: createFromOp widens its
// two-byte values to float before storing them, so the type and the stored data agree.
ElementType dataTypeToElementType(int32_t dataType) {
  switch (dataType) {
    case 3: return kInt32;
    case 4: return kUInt8;
    case 6: return kInt8;
    case 9: return kInt32;
    default: return kFloat32;
  }
}

// Returns 0 when no code matches, for example for a 16-bit integer. The mapping is not a full
// inverse: codes 3 and 9 both load as kInt32, which is written back as 3.
int32_t elementTypeToDataType(ElementType type) {
  if (type.code == 2) return 1;
  if (type.code == 1) return type.bits == 8 ? 4 : 0;
  if (type.code == 0) {
    if (type.bits == 8) return 6;
    if (type.bits == 32) return 3;
  }
  return 0;
}

void infoFromTensor(VariableInfo& info, const Tensor* tensor) {
  info.type = tensor->type;
  info.dims = tensor->shape();
  const int width = tensor->type.bytes();
  // The size comes from the bytes the tensor reports, so 48 bytes of a 4-byte type give 12. A type
  // of zero width would divide by zero and yields 0 instead.
  info.size = width == 0 ? 0 : tensor->byteSize() / width;
  info.layout = formatToLayout(getTensorDescription(tensor)->format);
}

// Writes an info into a tensor but leaves its storage alone: a caller that changes the shape must
// release and allocate the host memory itself. Without an info the tensor merely loses its
// dimensions, and its type and format stay.
void applyInfoToTensor(Tensor* tensor, const VariableInfo* info) {
  if (info == nullptr) {
    tensor->dimensionCount = 0;
    return;
  }
  const int n = int(info->dims.size()) > kMaxTensorDimensions ? kMaxTensorDimensions : int(info->dims.size());
  tensor->dimensionCount = n;
  for (int i = 0; i < n; ++i) tensor->dims[i].extent = info->dims[size_t(i)];
  tensor->type = info->type;
  getTensorDescription(tensor)->format = layoutToFormat(info->layout);
  // The strides are computed after the extents have been written, since they follow from them.
  computeStrides(tensor);
}

bool allocateHostMemory(Tensor* tensor) {
  // An existing block is kept whatever its size, which is why resize and feed free the old one
  // before they allocate for a new shape.
  if (tensor->host != nullptr) return true;
  // Memory that the tensor does not own is never allocated here. A shape without bytes also
  // reports failure, so createInput and resize test the element count first.
  if (getTensorDescription(tensor)->memoryKind != MEMORY_HOST_OWNED) return false;
  const int bytes = tensor->byteSize();
  if (bytes <= 0) return false;
  tensor->host = static_cast<uint8_t*>(alignedMalloc(size_t(bytes), 64));
  return tensor->host != nullptr;
}

// Succeeds when there is nothing to free. Memory marked as external is refused and its pointer
// stays, because it belongs to whoever passed it in. Clearing the pointer after the release makes
// a second call harmless.
bool freeHostMemory(Tensor* tensor) {
  if (tensor->host == nullptr) return true;
  if (getTensorDescription(tensor)->memoryKind != MEMORY_HOST_OWNED) return false;
  alignedFree(tensor->host);
  tensor->host = nullptr;
  return true;
}

ExprNodeState::ExprNodeState(int outputCount) {
  outputInfos.resize(size_t(outputCount));
  for (int i = 0; i < outputCount; ++i) {
    auto* t = new Tensor(4, DIMENSION_NCHW);
    // The tensors start without storage, but marking them host-owned is what lets
    // allocateHostMemory and freeHostMemory work on them later.
    getTensorDescription(t)->memoryKind = MEMORY_HOST_OWNED;
    outputTensors.push_back(t);
  }
}

// Wraps an existing tensor as a single output, taking shape and type from it. The flag decides
// whether the destructor deletes the tensor.
ExprNodeState::ExprNodeState(Tensor* tensor, bool owns) {
  outputTensors.push_back(tensor);
  outputInfos.resize(1);
  // The count taken from the byte size is replaced at once by syncSize, so that it follows the
  // same padding and overflow rules as other infos.
  infoFromTensor(outputInfos[0], tensor);
  outputInfos[0].syncSize();
  ownsTensors = owns ? 1 : 0;
}

ExprNodeState::~ExprNodeState() {
  // Tensors and the host copy are deleted before the references that keep a back end or a source
  // state alive, so whatever they point at still exists while they are destroyed.
  if (ownsTensors)
    for (Tensor* t : outputTensors) delete t;
  delete hostCopy;
  keepBackend.reset();
  keepSource.reset();
  cache.reset();
  unit.reset();
}

ExprNode::ExprNode(int outputCount)
    : outputNames_(size_t(outputCount)), state_(std::make_shared<ExprNodeState>(outputCount)) {}

// Creates a node without an operator. MEMORY_COPY allocates storage and copies into it,
// MEMORY_REFER points at the caller's memory and marks it external, and MEMORY_TAKE points at the
// block while the tensor stays host-owned. Null data leaves the content flag as the state set it.
NodePtr ExprNode::createInput(const VariableInfo& info, const void* data, InputKind kind, MemoryUse use) {
  // The size counts every dimension the info gives, the tensor holds at most
  // kMaxTensorDimensions: more would leave its storage short of the size.
  if (info.dims.size() > size_t(kMaxTensorDimensions)) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Input of %d dimensions: at most %d are supported\n",
                        int(info.dims.size()), kMaxTensorDimensions);
    return nullptr;
  }
  NodePtr node(new ExprNode(1));
  ExprNodeState* s = node->state_.get();
  s->outputInfos[0] = info;
  s->infoDirty = 0;
  s->outputInfos[0].syncSize();
  Tensor* t = s->outputTensors[0];
  applyInfoToTensor(t, &s->outputInfos[0]);
  node->kind_ = kind;
  TensorDescription* d = getTensorDescription(t);
  if (kind == INPUT_CONSTANT) {
    d->role = ROLE_CONSTANT;
    d->isMutable = false;
  } else if (kind == INPUT_TRAINABLE) {
    d->role = ROLE_TRAINABLE;
  } else {
    d->role = ROLE_INPUT;
  }
  const int32_t count = s->outputInfos[0].size;
  // Storage is reserved even when no data is given, so that a placeholder can be written later. A
  // count below one needs none and is not an error.
  if (use != MEMORY_COPY || count < 1) {
    t->host = nullptr;
  } else if (!allocateHostMemory(t)) {
    return nullptr;
  }
  if (data != nullptr) {
    s->contentDirty = 0;
    if (use == MEMORY_COPY) {
      // The count includes channel padding, so the source must hold it too: {1, 3, 2, 2} in NC4HW4
      // reads 16 elements and not 12.
      if (count > 0) std::memcpy(t->host, data, size_t(count) * size_t(info.type.bytes()));
    } else {
      t->host = static_cast<uint8_t*>(const_cast<void*>(data));
      if (use == MEMORY_REFER) d->memoryKind = MEMORY_EXTERNAL;
    }
  }
  return node;
}

// Creates an operator node on a serialized operator. The buffer is shared, so clones and repeated
// evaluations can use the same bytes without packing them again.
NodePtr ExprNode::createFromBuffer(std::shared_ptr<OpBuffer> buffer, VarList&& inputs, int outputCount) {
  NodePtr node(new ExprNode(outputCount));
  node->opBuffer_ = std::move(buffer);
  // The operator is a plain pointer into the buffer, so the node must hold the buffer for as long
  // as it uses the operator.
  node->op_ = flatbuffers::GetRoot<ModelOp>(node->opBuffer_->storage + node->opBuffer_->offset);
  node->inputs_ = std::move(inputs);
  // The requirement is asked of the node itself, so operator and inputs have to be in place first.
  // Its two lists tell the lazy code which inputs matter by content and which of them already
  // matter for the shape.
  const InputRequirement req = GraphExecutor::inputRequirement(*node);
  node->state_->contentNeeded = req.contentNeeded;
  node->state_->shapeNeedsContent = req.shapeNeedsContent;
  linkInputs(node);
  return node;
}

NodePtr ExprNode::createFromOp(const ModelOpObject& op, const VarList& inputs, int outputCount) {
  const int type = int(op.type);
  if (type == OpType_Const || type == OpType_TrainableParam) {
    const TensorDataObject* blob = op.params.asTensorData();
    if (blob == nullptr) return nullptr;
    VariableInfo info;
    info.dims = blob->dims;
    info.layout = formatToLayout(blob->format);
    info.type = dataTypeToElementType(blob->dataType);
    info.syncSize();
    const void* data = nullptr;
    MemoryUse use = MEMORY_COPY;
    // The vector of the data type holds the whole shape, or nothing: a
    // constant saved without its content (a 16-bit type, content never
    // given) loads as one of unknown content. A vector that holds some
    // elements but fewer than the shape is a damaged model.
    const size_t need = size_t(info.size);
    // Types without a case here, among them 19, leave this at zero and pass the check below. Type
    // 19 makes its own length check. For a shape of {2, 3}, 4 held elements are refused while 0
    // load as a constant without content.
    size_t held = 0;
    switch (blob->dataType) {
      case 1: held = blob->floats.size(); break;
      case 3: held = blob->int32s.size(); break;
      case 4: held = blob->uint8s.size(); break;
      case 6: held = blob->int8s.size(); break;
      default: break;
    }
    if (held > 0 && held < need) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Constant %s holds %zu elements of data for a shape of %zu\n",
                          op.name.c_str(), held, need);
      return nullptr;
    }
    switch (blob->dataType) {
      case 1: if (held >= need && need > 0) data = blob->floats.data(); break;
      case 3: if (held >= need && need > 0) data = blob->int32s.data(); break;
      case 4: if (held >= need && need > 0) data = blob->uint8s.data(); break;
      case 6: if (held >= need && need > 0) data = blob->int8s.data(); break;
      case 19: {
        // Two bytes are needed per element, so six elements require at least 12 bytes.
        if (blob->uint8s.empty() || blob->uint8s.size() < need * 2) return nullptr;
        auto* widened = static_cast<float*>(alignedMalloc(need * 4 > 0 ? need * 4 : 4, 64));
        if (widened == nullptr) return nullptr;
        for (size_t i = 0; i < need; ++i) {
          // The low byte comes first: the bytes 0x00, 0x3C form 0x3C00, which widens to 1.0.
          const uint16_t h = uint16_t(blob->uint8s[2 * i] | (blob->uint8s[2 * i + 1] << 8));
          widened[i] = orvia::half_to_float(h);
        }
        data = widened;
        use = MEMORY_TAKE;
        break;
      }
      default: break;
    }
    // A constant without content gets no storage: its shape is the model's
    // word alone (a few bytes can declare gigabytes), and an execution that
    // needs its content is refused as not ready.
    if (data == nullptr) use = MEMORY_REFER;
    NodePtr node = createInput(info, data, INPUT_CONSTANT, use);
    if (node == nullptr) {
      // With MEMORY_TAKE, createInput can fail only before it stores the pointer, so the block
      // still belongs to this method and is freed here.
      if (use == MEMORY_TAKE) alignedFree(const_cast<void*>(data));
      return nullptr;
    }
    if (use == MEMORY_TAKE) {
      // The taken block is freed with the tensor, which owns host memory.
      getTensorDescription(node->state_->outputTensors[0])->memoryKind = MEMORY_HOST_OWNED;
    }
    // The node was created as a constant, so kind, role and mutability are all changed together.
    // Without content it stays a plain constant.
    if (type == OpType_TrainableParam && data != nullptr) {
      node->kind_ = INPUT_TRAINABLE;
      getTensorDescription(node->state_->outputTensors[0])->role = ROLE_TRAINABLE;
      getTensorDescription(node->state_->outputTensors[0])->isMutable = true;
    }
    return node;
  }
  if (type == OpType_Input) {
    const InputParamsObject* in = op.params.asInputParams();
    if (in == nullptr) return nullptr;
    VariableInfo info;
    info.dims = in->dims;
    // An open leading dimension becomes one: {-1, 3, 224, 224} is created as {1, 3, 224, 224} with
    // storage ready to write.
    if (!info.dims.empty() && info.dims[0] == -1) info.dims[0] = 1;
    info.layout = formatToLayout(in->format);
    info.type = dataTypeToElementType(in->dataType);
    return createInput(info, nullptr, INPUT_PLACEHOLDER, MEMORY_COPY);
  }
  flatbuffers::FlatBufferBuilder builder(1024);
  builder.Finish(packModelOp(builder, op));
  auto buffer = std::make_shared<OpBuffer>();
  size_t size = 0, offset = 0;
  // The builder fills its block from the back, so the finished data starts at an offset and not at
  // the beginning. Both values are kept, because createFromBuffer finds the root through the
  // offset.
  buffer->storage = builder.ReleaseRaw(size, offset);
  buffer->allocatedSize = size;
  buffer->offset = offset;
  VarList copy = inputs;
  NodePtr node = createFromBuffer(std::move(buffer), std::move(copy), outputCount);
  node->name_ = op.name;
  return node;
}

NodePtr ExprNode::createFromTensor(Tensor* tensor, bool owns) {
  // Created with zero outputs because the state is replaced on the next line, so the names must
  // then be resized to the one output by hand.
  NodePtr node(new ExprNode(0));
  node->state_ = std::make_shared<ExprNodeState>(tensor, owns);
  node->outputNames_.resize(1);
  node->kind_ = INPUT_CONSTANT;
  node->state_->infoDirty = 0;
  node->state_->contentDirty = 0;
  return node;
}

// Registers the node with the producers of its inputs, reusing expired slots so the lists do not
// grow without need. A node that reads one producer twice gets two slots there, so walks over
// consumers must cope with meeting it again.
void ExprNode::linkInputs(const NodePtr& node) {
  for (const VarPtr& in : node->inputs_) {
    if (in == nullptr || in->node() == nullptr) continue;
    auto& list = in->node()->consumers_;
    bool placed = false;
    for (auto& slot : list) {
      if (slot.expired()) {
        slot = node;
        placed = true;
        break;
      }
    }
    if (!placed) list.push_back(node);
  }
}

// Walks the consumers depth first. The visitor is called for each input that reads the node until
// it returns true, which ends that loop and descends into the consumer. Nothing here remembers
// visited nodes, so a visitor that must act once needs its own guard.
void ExprNode::visitConsumers(const NodePtr& node,
                              const std::function<bool(const NodePtr&, int)>& visitor) {
  auto& list = node->consumers_;
  size_t i = 0;
  while (i < list.size()) {
    NodePtr consumer = list[i].lock();
    if (consumer == nullptr) {
      // Erasing moves the next slot to this index, so the index must not advance.
      list.erase(list.begin() + long(i));
      continue;
    }
    bool descend = false;
    for (size_t k = 0; k < consumer->inputs_.size(); ++k) {
      const VarPtr& in = consumer->inputs_[k];
      if (in == nullptr || in->node() != node) continue;
      if (visitor(consumer, int(k))) {
        descend = true;
        break;
      }
    }
    if (descend) visitConsumers(consumer, visitor);
    ++i;
  }
}

namespace {

// Every node downstream of `node`, each once: drop its cache link and make it
// recompute its shapes (and, with `content`, its content).
void invalidateDownstream(const NodePtr& node, bool content) {
  std::vector<NodePtr> marked;
  std::function<void(const NodePtr&)> walk = [&](const NodePtr& n) {
    for (auto& slot : n->consumers()) {
      NodePtr c = slot.lock();
      if (c == nullptr || c->visited) continue;
      // The mark is set before going deeper and cleared after the whole walk. Where two branches
      // meet again, the shared node is thus handled once.
      c->visited = true;
      marked.push_back(c);
      ExprNodeState* s = c->state();
      s->cache.reset();
      s->cacheOffset = 0;
      // An earlier failure is forgotten, so ensureInfo tries again with the new inputs.
      c->valid_ = 1;
      s->infoDirty = 1;
      if (content) s->contentDirty = 1;
      walk(c);
    }
  };
  walk(node);
  for (const NodePtr& n : marked) n->visited = false;
}

}  // namespace

// Turns the target into the source without changing its identity, so handles and consumers that
// point at the target see the new operator. Afterwards both nodes share one state. The target's
// own consumer list is kept.
void ExprNode::replace(const NodePtr& target, const NodePtr& source) {
  if (target == source) return;
  // The old links have to go while the target still holds its old inputs, since the assignment
  // further down overwrites them.
  for (const VarPtr& in : target->inputs_) {
    if (in == nullptr || in->node() == nullptr) continue;
    for (auto& slot : in->node()->consumers_)
      if (!slot.expired() && slot.lock() == target) slot.reset();
  }
  for (const VarPtr& in : source->inputs_) {
    if (in == nullptr || in->node() == nullptr) continue;
    auto& list = in->node()->consumers_;
    bool present = false;
    for (auto& slot : list)
      if (slot.lock() == target) present = true;
    if (present) continue;
    bool placed = false;
    for (auto& slot : list)
      if (slot.expired()) {
        slot = target;
        placed = true;
        break;
      }
    if (!placed) list.push_back(target);
  }
  target->op_ = source->op_;
  target->name_ = source->name_;
  target->outputNames_ = source->outputNames_;
  target->opBuffer_ = source->opBuffer_;
  target->kind_ = source->kind_;
  target->valid_ = source->valid_;
  target->state_ = source->state_;
  target->inputs_ = source->inputs_;
  invalidateDownstream(target, false);
}

// Each call makes a new handle. Two handles on the same output are different objects, which
// matters where Variable::replace compares addresses.
VarPtr Variable::create(const NodePtr& node, int index) {
  auto v = std::make_shared<Variable>();
  v->node_ = node;
  v->index_ = index;
  return v;
}

void Variable::setName(const std::string& name) {
  if (node_ == nullptr || index_ < 0 || index_ >= node_->outputCount()) return;
  node_->outputNames_[size_t(index_)] = name;
  // The first name given to an output also names a node that has none yet; later names leave the
  // node alone.
  if (node_->name_.empty()) node_->name_ = name;
}

const std::string& Variable::name() const {
  // The result is a reference, so the fallback needs an object that outlives the call.
  static const std::string empty;
  if (node_ == nullptr || index_ < 0 || index_ >= node_->outputCount()) return empty;
  return node_->outputNames_[size_t(index_)];
}

// May compute shapes all the way up the graph. The pointer leads into the node's state, so copy
// the info before changing or replacing the node.
const VariableInfo* Variable::info() {
  if (node_ == nullptr || !node_->ensureInfo()) return nullptr;
  if (index_ < 0 || size_t(index_) >= node_->state_->outputInfos.size()) return nullptr;
  return &node_->state_->outputInfos[size_t(index_)];
}

void Variable::replace(VarPtr& target, const VarPtr& source) {
  if (target == nullptr && source == nullptr) return;
  if (source == nullptr) {
    target->node_.reset();
    target->index_ = 0;
    return;
  }
  if (target == nullptr) {
    target = source;
    return;
  }
  // Another output of the same node needs no relinking, just a new index.
  if (target->node_ == source->node_) {
    target->index_ = source->index_;
    return;
  }
  // With equal output counts the node is rewritten in place, which reaches every handle on it.
  // Otherwise the code below moves the consumers that hold this very handle.
  if (target->node_ != nullptr && source->node_ != nullptr &&
      target->node_->outputCount() == source->node_->outputCount()) {
    ExprNode::replace(target->node_, source->node_);
    target->index_ = source->index_;
    return;
  }
  if (target->node_ != nullptr) {
    // Marking runs first, while the old consumer list still leads to the nodes that depend on the
    // target.
    invalidateDownstream(target->node_, true);
    for (auto& slot : target->node_->consumers_) {
      NodePtr c = slot.lock();
      if (c == nullptr) continue;
      for (VarPtr& in : c->inputs_) {
        if (in.get() != target.get()) continue;
        in = source;
        // The two nodes differ here, so adding to the source's list cannot disturb the list being
        // walked.
        if (source->node_ != nullptr) source->node_->consumers_.push_back(c);
      }
    }
  }
  target->node_ = source->node_;
  target->index_ = source->index_;
}

}  // namespace hnq::express
