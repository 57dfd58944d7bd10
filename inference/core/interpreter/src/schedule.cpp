// From a loaded model and the caller's session paths to a schedule: every
// tensor of the net, the constants filled on a constant back end, and per
// path the device it runs on and its op units.
#include <android/log.h>

#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "hnq_core/utils.h"
#include "hnq_interpreter/session.h"
#include "orvia_common/half_float.h"

namespace hnq {
namespace {

// An absent flatbuffers vector is a null pointer. Counting it as length zero lets callers loop
// over optional model fields without a null check of their own, since the loop body is then not
// entered.
template <typename T>
uint32_t lengthOf(const flatbuffers::Vector<T>* v) {
  return v != nullptr ? v->size() : 0;
}

// A missing name table, an index outside it and a null entry give an empty string, so the result
// can go straight into a std::string or a map key. The pointer otherwise points into the model
// buffer and lives only as long as that buffer.
const char* nameOf(const ModelGraph* net, int index) {
  const auto* names = net->tensorName();
  if (names == nullptr || index < 0 || uint32_t(index) >= names->size()) return "";
  const auto* s = names->Get(uint32_t(index));
  return s != nullptr ? s->c_str() : "";
}

// Dimensions from a model vector. A tensor holds at most six; a longer
// vector cannot be represented and refuses the model.
bool setDims(Tensor* t, const flatbuffers::Vector<int32_t>* dims) {
  // An absent vector has length zero and succeeds, leaving a tensor with no dimensions. The length
  // is checked before anything is written, so a refused tensor keeps its earlier shape.
  const uint32_t n = lengthOf(dims);
  if (n > uint32_t(kMaxTensorDimensions)) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Tensor of %u dimensions, at most %d are supported\n", n,
                        kMaxTensorDimensions);
    return false;
  }
  t->dimensionCount = int(n);
  for (uint32_t i = 0; i < n; ++i) t->dims[i].extent = dims->Get(i);
  return true;
}

// Gives a borrowed pointer, or null for an index outside the table. A slot nothing has filled yet
// is null too, so callers can't tell the two cases apart.
Tensor* tensorAt(const std::vector<std::shared_ptr<Tensor>>& tensors, int index) {
  return index >= 0 && size_t(index) < tensors.size() ? tensors[size_t(index)].get() : nullptr;
}

}  // namespace

// One function-local static serves every caller; it is built on the first call and then only read.
const BackendTuning* engineTuning() {
  static const BackendTuning tuning{0, 0, 0, 4};
  return &tuning;
}

// Works in two steps: FORWARD_AUTO is first replaced by the earliest listed type that has a
// registered factory, then the result is checked again. With no factory for 8 or 5 but one for 9,
// the answer is 9. If no candidate has one, t is still FORWARD_AUTO at the second check and
// normally ends in the backup type.
ForwardType resolveForwardType(const SessionConfig& config) {
  ForwardType t = config.forwardType;
  if (t == FORWARD_AUTO) {
    for (ForwardType candidate : {8, 5, 9, 2, 3, 1, 0}) {
      if (findRuntimeFactory(candidate) != nullptr) {
        t = candidate;
        break;
      }
    }
  }
  if (findRuntimeFactory(t) != nullptr) return t;
  __android_log_print(ANDROID_LOG_WARN, kEngineLogTag, "Can't Find type=%d backend, use %d instead\n", t,
                      config.backupForwardType);
  // The backup type is returned without a lookup. If it has no factory either, that shows up only
  // in createRuntime, which looks the type up again and returns null.
  return config.backupForwardType;
}

// Null means either that no factory is registered for the type or that the factory itself returned
// null; the log message tells which. Callers must test the result.
Runtime* createRuntime(const RuntimeRequest& request) {
  const RuntimeFactory* factory = findRuntimeFactory(request.forwardType);
  if (factory == nullptr) {
    __android_log_print(ANDROID_LOG_WARN, kEngineLogTag, "Create Runtime Failed because no creator for %d\n",
                        request.forwardType);
    return nullptr;
  }
  Runtime* runtime = factory->onCreate(request);
  if (runtime == nullptr) {
    __android_log_print(ANDROID_LOG_WARN, kEngineLogTag,
                        "Create Runtime failed, the creator return nullptr, type = %d\n", request.forwardType);
  }
  return runtime;
}

// These op types yield tensors without running: initConstantTensors fills the constants and
// parameters, and setUpNetTensors shapes the inputs. buildOpUnits uses this test to leave them out
// of the units.
bool opNeedsExecution(const ModelOp* op) {
  const int type = int(op->type());
  return type != OpType_Input && type != OpType_Const && type != OpType_TrainableParam;
}

// Sizes the table to one slot per tensor name and fills only the slots of constants and trainable
// parameters; the others stay null for setUpNetTensors. errorCode is written only on failure, so
// the caller must set it to zero first. A failure leaves the slots filled so far in place.
bool initConstantTensors(std::vector<std::shared_ptr<Tensor>>& tensors, const ModelGraph* net,
                         Backend* constBackend, int& errorCode) {
  tensors.resize(lengthOf(net->tensorName()));
  const auto* ops = net->oplist();
  for (uint32_t k = 0; k < lengthOf(ops); ++k) {
    const ModelOp* op = ops->Get(k);
    const int type = int(op->type());
    if (type != OpType_Const && type != OpType_TrainableParam) continue;
    const auto* outs = op->outputIndexes();
    // Only the first output of a constant op is used. The length test comes first because Get(0)
    // may not be called on an empty vector.
    if (lengthOf(outs) == 0 || size_t(outs->Get(0)) >= tensors.size() || outs->Get(0) < 0) {
      errorCode = INVALID_VALUE;
      return false;
    }
    auto t = std::make_shared<Tensor>(4, DIMENSION_NCHW);
    tensors[size_t(outs->Get(0))] = t;
    const TensorData* data = op->paramsAsTensorData();
    if (data == nullptr || !setDims(t.get(), data->dims())) {
      errorCode = INVALID_VALUE;
      return false;
    }
    bool unknown = false;
    // An extent below 1 means the constant has no usable size. With dims 2, 0, 3 the tensor keeps
    // its type, format and role but is skipped before memory is acquired, so it has no storage.
    for (int i = 0; i < t->dimensionCount; ++i) unknown = unknown || t->dims[i].extent < 1;
    const int dataType = data->dataType();
    // Type 19 arrives as half floats and is widened on load. The tensor is declared kFloat32 here
    // so that byteSize counts four bytes per element when the memory is sized.
    if (dataType == 19)
      t->type = kFloat32;
    else
      applyDataType(t.get(), dataType);
    TensorDescription* d = getTensorDescription(t.get());
    d->format = data->format();
    d->role = type == OpType_TrainableParam ? ROLE_TRAINABLE : ROLE_CONSTANT;
    // scheduleNet relies on this flag to refuse an Input op or any other op that would write to a
    // constant.
    d->isMutable = false;
    // Type and extents must be final by this point, because the strides and the memory size follow
    // from them.
    computeStrides(t.get());
    d->backend = constBackend;
    if (unknown) continue;
    if (!acquireTensorMemory(constBackend, t.get(), STORAGE_STATIC)) {
      errorCode = OUT_OF_MEMORY;
      return false;
    }
    const size_t bytes = size_t(t->byteSize());
    if (dataType == 19) {
      const auto* halves = data->uint8s();
      if (halves == nullptr) {
        errorCode = INVALID_VALUE;
        return false;
      }
      // bytes measures the widened tensor, so it is divided by the four bytes of a float. Ten
      // elements make 40 bytes here and take 20 bytes of the model's data.
      const size_t count = bytes / 4;
      float* out = t->data<float>();
      // Each half is joined from two bytes, low byte first, whatever the byte order of the host.
      // The bytes 0x00 and 0x3C give 0x3C00, which is 1.0.
      for (size_t i = 0; i < count; ++i) {
        // The model checker made sure the vector holds two bytes per element.
        const uint16_t h = uint16_t(halves->Get(uint32_t(2 * i)) | (halves->Get(uint32_t(2 * i + 1)) << 8));
        out[i] = orvia::half_to_float(h);
      }
      continue;
    }
    const void* source = constantDataOf(op);
    if (source != nullptr)
      std::memcpy(t->host, source, bytes);
    else
      std::memset(t->host, 0, bytes);  // a type without a data vector: zeros rather than stale memory
  }
  return true;
}

// Completes the table after the constants are in: only null slots get a new tensor, so constants
// keep their storage. The result says whether the input shapes are usable. False is not a failure;
// scheduleNet stores it in shapesKnown and goes on.
bool setUpNetTensors(std::vector<std::shared_ptr<Tensor>>& tensors, const ModelGraph* net) {
  for (auto& t : tensors)
    if (t == nullptr) t = std::make_shared<Tensor>(4, DIMENSION_NCHW);
  const auto* descs = net->tensorDescs();
  std::map<int, const TensorDesc*> byIndex;
  // When two descriptions carry the same index, the later one replaces the earlier.
  for (uint32_t i = 0; i < lengthOf(descs); ++i) byIndex[descs->Get(i)->index()] = descs->Get(i);
  for (auto& entry : byIndex) {
    Tensor* t = tensorAt(tensors, entry.first);
    const TensorQuant* q = entry.second->quant();
    if (t == nullptr || q == nullptr) continue;
    auto info = std::make_shared<QuantInfo>();
    info->scale = q->scale();
    info->zero = q->zero();
    info->min = q->min();
    info->max = q->max();
    getTensorDescription(t)->quant = info;
  }
  bool known = true;
  const auto* ops = net->oplist();
  for (uint32_t k = 0; k < lengthOf(ops); ++k) {
    const ModelOp* op = ops->Get(k);
    if (op->type() != OpType_Input) continue;
    const auto* outs = op->outputIndexes();
    Tensor* t = lengthOf(outs) > 0 ? tensorAt(tensors, outs->Get(0)) : nullptr;
    if (t == nullptr) continue;
    const InputParams* p = op->paramsAsInputParams();
    const auto* dims = p != nullptr ? p->dims() : nullptr;
    if (dims != nullptr) {
      const uint32_t n = std::min<uint32_t>(dims->size(), kMaxTensorDimensions);
      // A shape with too many dimensions is cut to the first kMaxTensorDimensions, which keeps the
      // writes inside dims, and is reported as unknown.
      if (dims->size() > uint32_t(kMaxTensorDimensions)) known = false;
      t->dimensionCount = int(n);
      for (uint32_t j = 0; j < n; ++j) {
        int e = dims->Get(j);
        // Only a leading -1 is taken as a batch of one. Dims -1, 3, 224, 224 become 1, 3, 224, 224
        // and count as known, while 1, 3, -1, -1 keep their negative extents and make the result
        // false.
        if (j == 0 && e == -1) e = 1;
        t->dims[j].extent = e;
        if (e < 0) known = false;
      }
      computeStrides(t);
    } else {
      // An input without declared dims gets no dimensions, and known is left as it was.
      t->dimensionCount = 0;
    }
    applyDataType(t, p != nullptr ? p->dataType() : 1);
    getTensorDescription(t)->format = p != nullptr ? p->format() : DataFormat_NC4HW4;
  }
  return known;
}

// Appends one unit per op that runs, in the order of ops. An index outside the table becomes a
// null entry rather than being dropped, so the positions of inputs and outputs still match the
// op's. scheduleNet refuses null outputs afterwards.
void buildOpUnits(std::vector<OpUnit>& units, const std::vector<const ModelOp*>& ops,
                  const std::vector<std::shared_ptr<Tensor>>& tensors) {
  for (const ModelOp* op : ops) {
    if (!opNeedsExecution(op)) continue;
    OpUnit unit;
    // The unit borrows the op and its tensors, so the model buffer and the tensor table must
    // outlive it.
    unit.op = op;
    if (op->inputIndexes() != nullptr)
      for (int32_t i : *op->inputIndexes()) unit.inputs.push_back(tensorAt(tensors, i));
    if (op->outputIndexes() != nullptr)
      for (int32_t i : *op->outputIndexes()) unit.outputs.push_back(tensorAt(tensors, i));
    unit.kind = 0;
    units.push_back(std::move(unit));
  }
}

// Derives roles from use: read but not written makes an input, written but not read an output, and
// a tensor that is both keeps its role. An Input op in ops counts as a writer of its tensor.
// scheduleNet passes only ops that run, and that is why model inputs come out as ROLE_INPUT there.
void assignTensorRoles(std::vector<std::shared_ptr<Tensor>>& tensors, const std::vector<const ModelOp*>& ops,
                       bool staticModel) {
  std::set<int> written, read;
  for (const ModelOp* op : ops) {
    if (op->outputIndexes() != nullptr)
      for (int32_t i : *op->outputIndexes()) written.insert(i);
    if (op->inputIndexes() != nullptr)
      for (int32_t i : *op->inputIndexes()) read.insert(i);
  }
  // In a static model a tensor may be put together from regions of others without an op writing
  // it. If tensor 7 has a region whose origin is tensor 3, then 7 counts as written and 3 as read.
  // A slice holds a pointer and not an index, hence the search through the table.
  if (staticModel) {
    for (size_t i = 0; i < tensors.size(); ++i) {
      const auto& regions = getTensorDescription(tensors[i].get())->regions;
      if (regions.empty()) continue;
      written.insert(int(i));
      for (const RasterSlice& s : regions)
        for (size_t j = 0; j < tensors.size(); ++j)
          if (tensors[j].get() == s.origin) read.insert(int(j));
    }
  }
  for (int i : read) {
    if (written.count(i) != 0) continue;
    Tensor* t = tensorAt(tensors, i);
    if (t == nullptr) continue;
    TensorDescription* d = getTensorDescription(t);
    if (d->role != ROLE_CONSTANT) d->role = ROLE_INPUT;
  }
  for (int i : written) {
    if (read.count(i) != 0) continue;
    Tensor* t = tensorAt(tensors, i);
    if (t == nullptr) continue;
    TensorDescription* d = getTensorDescription(t);
    // Only a normal tensor is promoted, so a constant that no op reads does not turn up as an
    // output.
    if (d->role == ROLE_NORMAL) d->role = ROLE_OUTPUT;
  }
}

// Takes the whole op list without choosing a path or a back end. The units are appended, and the
// tensor table must already be filled, because buildOpUnits stores its pointers as they are.
void scheduleAllOps(std::vector<OpUnit>& units, const ModelGraph* net,
                    std::vector<std::shared_ptr<Tensor>>& tensors) {
  std::vector<const ModelOp*> ops;
  for (uint32_t k = 0; k < lengthOf(net->oplist()); ++k) ops.push_back(net->oplist()->Get(k));
  buildOpUnits(units, ops, tensors);
  assignTensorRoles(tensors, ops, false);
}

namespace {

// Walks back from the requested outputs to the given inputs and returns the ops met, in model
// order. A tensor mark of 0 means not reached, 1 means its producer is needed, and 2 means the
// caller supplies it, so the walk stops there.
std::vector<const ModelOp*> selectPath(const ModelGraph* net, const SessionConfig& config) {
  const auto* ops = net->oplist();
  const uint32_t opCount = lengthOf(ops);
  const size_t tensorCount = lengthOf(net->tensorName());
  std::vector<int> tensorMark(tensorCount, 0), opMark(opCount, 0);
  const std::set<std::string> inputs(config.pathInputs.begin(), config.pathInputs.end());
  const std::set<std::string> outputs(config.pathOutputs.begin(), config.pathOutputs.end());
  auto mark = [&](int index, int value, bool keepTwo) {
    if (index < 0 || size_t(index) >= tensorCount) return;
    // A stop mark must survive later requests for the same tensor, or the walk would go on past
    // the caller's inputs.
    if (keepTwo && tensorMark[size_t(index)] == 2) return;
    tensorMark[size_t(index)] = value;
  };
  // In mode 1 the path names are tensor names; otherwise they are op names. Inputs are marked
  // after outputs, so a tensor named as both ends with 2 and pulls in no producer.
  if (config.pathMode == 1) {
    for (size_t i = 0; i < tensorCount; ++i)
      if (outputs.count(nameOf(net, int(i))) != 0) tensorMark[i] = 1;
    for (size_t i = 0; i < tensorCount; ++i)
      if (inputs.count(nameOf(net, int(i))) != 0) tensorMark[i] = 2;
  } else {
    for (uint32_t k = 0; k < opCount; ++k) {
      const ModelOp* op = ops->Get(k);
      if (op->name() == nullptr) continue;
      const std::string name = op->name()->str();
      if (outputs.count(name) != 0) {
        opMark[k] = 1;
        for (int32_t i : *op->outputIndexes()) mark(i, 1, true);
        if (op->inputIndexes() != nullptr)
          for (int32_t i : *op->inputIndexes()) mark(i, 1, true);
      }
      if (inputs.count(name) != 0) {
        // A named input op runs itself, but its own inputs are not marked on its account. Its
        // outputs are set to 2 even if an output op earlier in the list had marked them 1.
        opMark[k] = 1;
        for (int32_t i : *op->outputIndexes()) mark(i, 2, false);
      }
    }
  }
  // Repeats until a pass adds no op, because needs travel backwards while the list is read
  // forwards. For ops A, B, C in a chain with C's tensor requested, the first pass selects C, the
  // second B, the third A, and the fourth changes nothing. Each pass that repeats has marked a new
  // op, so the loop ends.
  for (bool changed = true; changed;) {
    changed = false;
    for (uint32_t k = 0; k < opCount; ++k) {
      if (opMark[k] != 0) continue;
      const ModelOp* op = ops->Get(k);
      bool feeds = false;
      for (int32_t i : *op->outputIndexes())
        if (i >= 0 && size_t(i) < tensorCount && tensorMark[size_t(i)] == 1) feeds = true;
      if (!feeds) continue;
      opMark[k] = 1;
      changed = true;
      if (op->inputIndexes() != nullptr)
        for (int32_t i : *op->inputIndexes()) mark(i, 1, true);
    }
  }
  std::vector<const ModelOp*> selected;
  for (uint32_t k = 0; k < opCount; ++k)
    if (opMark[k] == 1) selected.push_back(ops->Get(k));
  return selected;
}

// Gives the tensors of a static model their stored shapes, types and copy regions. It must run
// before assignTensorRoles, which reads the regions and changes the ROLE_NORMAL tested here.
void applyTensorDescriptions(SchedulePlan& plan, const ModelGraph* net) {
  std::map<int, const TensorDesc*> byIndex;
  const auto* descs = net->tensorDescs();
  for (uint32_t i = 0; i < lengthOf(descs); ++i) byIndex[descs->Get(i)->index()] = descs->Get(i);
  for (size_t i = 0; i < plan.tensors.size(); ++i) {
    Tensor* t = plan.tensors[i].get();
    auto found = byIndex.find(int(i));
    const TensorDesc* desc = found != byIndex.end() ? found->second : nullptr;
    const TensorData* data = desc != nullptr ? desc->data() : nullptr;
    TensorDescription* d = getTensorDescription(t);
    // Constants have another role by now and keep the shape their storage was sized for. A normal
    // tensor without stored data gets no dimensions and type 1.
    if (d->role == ROLE_NORMAL) {
      if (data == nullptr || !setDims(t, data->dims())) t->dimensionCount = 0;
      applyDataType(t, data != nullptr ? data->dataType() : 1);
    }
    d->format = data != nullptr ? data->format() : DataFormat_NCHW;
    if (desc == nullptr || desc->regions() == nullptr) continue;
    d->memoryKind = MEMORY_BACKEND;
    for (const CopyRegion* r : *desc->regions()) {
      RasterSlice s;
      // The model checker made sure every view has three strides, every size
      // three entries and every origin names a tensor.
      if (r->src() != nullptr) {
        s.src.offset = r->src()->offset();
        for (int k = 0; k < 3; ++k) s.src.stride[k] = r->src()->strides()->Get(uint32_t(k));
      }
      if (r->dst() != nullptr) {
        s.dst.offset = r->dst()->offset();
        for (int k = 0; k < 3; ++k) s.dst.stride[k] = r->dst()->strides()->Get(uint32_t(k));
      }
      for (int k = 0; k < 3; ++k) s.size[k] = r->size()->Get(uint32_t(k));
      // The origin is a borrowed pointer into the plan's own table; assignTensorRoles compares it
      // with the table entries to find the index again.
      s.origin = tensorAt(plan.tensors, r->origin());
      s.flag = 0;
      d->regions.push_back(s);
    }
  }
}

}  // namespace

// The order matters: constants first, then input shapes and stored descriptions, then the units of
// each path, and last the roles, from which inputs and outputs are collected. A false return can
// leave the plan partly filled, so it must not be used then.
bool scheduleNet(SchedulePlan& plan, const ModelGraph* net, const std::vector<SessionConfig>& configs,
                 const RuntimeSet& runtimes) {
  if (net->oplist() == nullptr) {
    __android_log_print(ANDROID_LOG_WARN, kEngineLogTag, "Empty net for schedule\n");
    return false;
  }
  // A model without ops computes nothing: a session over it would hand back
  // tensors no one wrote.
  if (net->oplist()->size() == 0) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Invalid Model, it has no ops\n");
    return false;
  }
  // Constants are loaded only into a fresh plan; one that already has its back end or tensors
  // keeps them. The plan owns the new back end, which the constant tensors point to.
  if (plan.constBackend == nullptr && plan.tensors.empty()) {
    if (runtimes.defaultRuntime == nullptr) return false;
    plan.constBackend.reset(runtimes.defaultRuntime->onCreateBackend(engineTuning()));
    int errorCode = 0;
    if (plan.constBackend == nullptr) errorCode = OUT_OF_MEMORY;
    if (errorCode == 0) initConstantTensors(plan.tensors, net, plan.constBackend.get(), errorCode);
    if (errorCode != 0) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Schedule Const init errorcode = %d\n", errorCode);
      return false;
    }
  }
  // An Input op naming a constant's tensor would reshape it past the storage
  // sized for the constant.
  for (const ModelOp* op : *net->oplist()) {
    if (op->type() != OpType_Input || op->outputIndexes()->size() == 0) continue;
    // In a fresh plan only constants have a tensor at this point, so a null slot is free for the
    // input.
    const Tensor* t = tensorAt(plan.tensors, op->outputIndexes()->Get(0));
    if (t != nullptr && !getTensorDescription(t)->isMutable) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Invalid Model, input %s is a constant\n",
                          op->name() != nullptr ? op->name()->c_str() : "");
      return false;
    }
  }
  const bool known = setUpNetTensors(plan.tensors, net);
  if (net->usage() == 2) applyTensorDescriptions(plan, net);
  plan.shapesKnown = known;
  for (const SessionConfig& config : configs) {
    const ForwardType type = resolveForwardType(config);
    int threads = config.threadCount;
    // The override depends on the caller having asked for FORWARD_AUTO. Someone who names type 1
    // or 3 directly keeps their own threadCount.
    if (config.forwardType == FORWARD_AUTO && (type == 1 || type == 3)) threads = 16;
    std::vector<const ModelOp*> ops;
    if (config.pathInputs.empty() && config.pathOutputs.empty()) {
      for (const ModelOp* op : *net->oplist()) ops.push_back(op);
    } else {
      ops = selectPath(net, config);
    }
    PipelinePlan p;
    p.request.forwardType = type;
    p.request.threadCount = threads;
    p.request.tuning = config.tuning;
    p.request.mode = 0;
    // An output index outside the tensor table reaches the check below as a null pointer and is
    // refused in the same way as a constant.
    buildOpUnits(p.units, ops, plan.tensors);
    // A constant's storage is sized once from the model; an op that wrote
    // into it would reshape it past that storage.
    for (const OpUnit& u : p.units)
      for (const Tensor* out : u.outputs)
        if (out == nullptr || !getTensorDescription(out)->isMutable) {
          __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Invalid Model, op %s writes a constant\n",
                              u.op->name() != nullptr ? u.op->name()->c_str() : "");
          return false;
        }
    plan.pipelinePlans.push_back(std::move(p));
  }
  std::vector<const ModelOp*> scheduled;
  std::unordered_set<int> written;
  // A session over a chosen path runs only part of the ops.
  bool wholeNet = true;
  for (const SessionConfig& config : configs)
    if (!config.pathInputs.empty() || !config.pathOutputs.empty()) wholeNet = false;
  for (const PipelinePlan& p : plan.pipelinePlans)
    for (const OpUnit& u : p.units) {
      // Ops of all paths are gathered before roles are assigned, so a tensor written on one path
      // and read on another counts as neither input nor output.
      scheduled.push_back(u.op);
      if (u.op->outputIndexes() != nullptr)
        for (int32_t index : *u.op->outputIndexes()) written.insert(index);
    }
  assignTensorRoles(plan.tensors, scheduled, net->usage() == 2);

  std::unordered_map<std::string, int> indexOfName;
  // If a name occurs twice in the table, the later index wins.
  for (uint32_t i = 0; i < lengthOf(net->tensorName()); ++i) indexOfName[nameOf(net, int(i))] = int(i);
  bool requested = false;
  // Adds a tensor to the outputs by name. A normal intermediate tensor becomes ROLE_OUTPUT, while
  // an input or constant keeps its role and is still listed.
  auto addOutput = [&](const std::string& name, bool logUnknown) {
    auto found = indexOfName.find(name);
    if (found == indexOfName.end()) {
      if (logUnknown) __android_log_print(ANDROID_LOG_WARN, kEngineLogTag, "Bad outputname: %s\n", name.c_str());
      return;
    }
    Tensor* t = tensorAt(plan.tensors, found->second);
    if (t == nullptr) return;
    TensorDescription* d = getTensorDescription(t);
    if (d->role == ROLE_NORMAL) d->role = ROLE_OUTPUT;
    plan.outputs.emplace(name, t);
  };
  for (const SessionConfig& config : configs)
    for (const std::string& name : config.extraOutputs) {
      // Set even if the name turns out to be unknown, which is only logged; hadOutputs later shows
      // whether any request was met.
      requested = true;
      addOutput(name, true);
    }
  if (net->outputNames() != nullptr && net->outputNames()->size() > 0) {
    requested = true;
    // The model's own output names must each name a tensor that something
    // gives a value: an unknown name used to be skipped (and another tensor
    // returned in its place), a tensor no op writes was read uninitialised.
    for (const auto* name : *net->outputNames()) {
      if (name == nullptr) continue;
      auto found = indexOfName.find(name->str());
      if (found == indexOfName.end()) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                            "Invalid Model, output name %s is not in the tensor table\n", name->c_str());
        return false;
      }
      const Tensor* t = tensorAt(plan.tensors, found->second);
      // A tensor may lack a writer for good reason: a chosen path left its op out, it is a
      // constant, or it is an input. Only when none of these holds is the model refused.
      if (t != nullptr && wholeNet && written.count(found->second) == 0 && getTensorDescription(t)->isMutable &&
          getTensorDescription(t)->role != ROLE_INPUT) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Invalid Model, output %s is written by no op\n",
                            name->c_str());
        return false;
      }
      addOutput(name->str(), false);
    }
  }
  // Must be read before the loop, which adds to plan.outputs itself; a live test would change its
  // answer after the first insertion.
  const bool hadOutputs = !plan.outputs.empty();
  for (size_t i = 0; i < plan.tensors.size(); ++i) {
    Tensor* t = plan.tensors[i].get();
    const TensorRole role = getTensorDescription(t)->role;
    // Tensors found to be outputs by their role are listed unless a request was made and outputs
    // are present. If the only request was an unknown extra name and the plan had no outputs yet,
    // all of them are listed as a fallback.
    if (role == ROLE_OUTPUT && !(requested && hadOutputs)) plan.outputs.emplace(nameOf(net, int(i)), t);
    if (role == ROLE_INPUT) plan.inputs.emplace(nameOf(net, int(i)), t);
  }
  // Every pipeline's units are passed on, and a single true result is enough to set contentShapes;
  // nothing here clears it.
  for (PipelinePlan& p : plan.pipelinePlans)
    if (markConstantOps(p.units)) plan.contentShapes = true;
  return true;
}

}  // namespace hnq
