/*
 * Maps op types to the geometry rules that lower them, builds the steps and views those rules
 * emit, and schedules the raster work that makes views real. A rule fills a LoweredOpList;
 * collectLoweredOps then copies its steps into an execution list, first adding raster steps for
 * any virtual input whose content a step needs. GeometryContext holds the state shared by this
 * work: one raster op, a pool of used raster steps, cached constants and a failure flag.
 * markConstantOps decides beforehand which units are folded instead of lowered for execution.
 */
#include <flatbuffers/flatbuffers.h>

#include "hnq_geometry/geometry.h"

#include "hnq_core/utils.h"
#include "hnq_shape/shape_rules.h"

namespace hnq {
namespace {

// Both tables are indexed directly by op type, and a null slot means that no rule was registered
// for that type.
struct GeometryRuleRegistry {
  std::vector<std::shared_ptr<GeometryRule>> basic = std::vector<std::shared_ptr<GeometryRule>>(kGeometryOpTypeCount);
  std::vector<std::shared_ptr<GeometryRule>> withLoops =
      std::vector<std::shared_ptr<GeometryRule>>(kGeometryOpTypeCount);
  PassThroughRule passThrough;
};

// Created on first use and never freed: rules are looked up until process exit.
GeometryRuleRegistry& registry() {
  static GeometryRuleRegistry* instance = new GeometryRuleRegistry();
  return *instance;
}

}  // namespace

// The list owns one reference to each of its steps, so a step retained by another list or by the
// raster pool outlives this call.
void LoweredOpList::clear() {
  for (LoweredOp* step : ops) step->release();
  ops.clear();
  tensors.clear();
}

bool PassThroughRule::lower(const ModelOp* op, const std::vector<Tensor*>& inputs,
                            const std::vector<Tensor*>& outputs, GeometryContext&, LoweredOpList& list) const {
  auto* step = new LoweredOp();
  // The step borrows the model's own op and leaves opBytes unset, so the model must outlive the
  // step.
  step->op = op;
  step->inputs = inputs;
  step->outputs = outputs;
  list.ops.push_back(step);
  return true;
}

bool PassThroughRule::relower(const ModelOp*, const std::vector<Tensor*>&, const std::vector<Tensor*>&,
                              GeometryContext&, LoweredOpList& list) const {
  // The earlier step already names this unit's tensors, so nothing is rebuilt. An empty list gives
  // false, which sends lowerUnit on to lower().
  return list.ops.size() == 1;
}

// Mode 2 fills the loop table and mode 0 the basic one; other modes store nothing. One rule object
// is shared by all the listed types, and a later registration replaces an earlier one.
void registerGeometryRule(std::shared_ptr<GeometryRule> rule, const std::vector<int>& opTypes, int mode) {
  auto& r = registry();
  for (int type : opTypes) {
    if (type < 0 || type >= kGeometryOpTypeCount) continue;
    if (mode == 2) r.withLoops[type] = rule;
    if (mode == 0) r.basic[type] = rule;
  }
}

GeometryRule* findGeometryRule(int opType, GeometryMode mode) {
  auto& r = registry();
  // Op types outside the tables (a damaged model) get the pass-through rule.
  if (mode == GeometryMode::PassThrough || opType < 0 || opType >= kGeometryOpTypeCount) return &r.passThrough;
  // A type without a loop rule falls back to its basic rule and then to pass-through, so the
  // result is never null. The registry keeps ownership of it.
  if (mode == GeometryMode::WithLoops && r.withLoops[opType] != nullptr) return r.withLoops[opType].get();
  if (r.basic[opType] != nullptr) return r.basic[opType].get();
  return &r.passThrough;
}

// The builder must already be finished, because Release() takes its buffer away. The new step's
// first reference goes to the caller, normally to be handed on to a list.
LoweredOp* makeLoweredOp(flatbuffers::FlatBufferBuilder& builder, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs) {
  auto bytes = std::make_shared<flatbuffers::DetachedBuffer>(builder.Release());
  auto* step = new LoweredOp();
  // This pointer addresses the bytes but shares ownership of the DetachedBuffer, which keeps op
  // valid for as long as opBytes is held.
  step->opBytes = std::shared_ptr<const uint8_t>(bytes, bytes->data());
  step->op = flatbuffers::GetRoot<ModelOp>(bytes->data());
  step->inputs = inputs;
  step->outputs = outputs;
  return step;
}

flatbuffers::Offset<ModelOp> makeLoopOpTable(flatbuffers::FlatBufferBuilder& builder, const ModelOp* named,
                                             flatbuffers::Offset<LoopParams> loop) {
  flatbuffers::Offset<flatbuffers::String> name;
  // FlatBuffers cannot create a string while a table is open, so the name is written before
  // ModelOpBuilder starts. The loop table must likewise be finished already, in this same builder.
  if (named->name() != nullptr) name = builder.CreateString(named->name()->str());
  ModelOpBuilder ob(builder);
  ob.add_paramsType(OpParams_LoopParams);
  ob.add_params(loop.Union());
  if (named->name() != nullptr) ob.add_name(name);
  ob.add_type(OpType_While);
  return ob.Finish();
}

LoweredOp* makeBinaryOp(int operation, Tensor* in0, Tensor* in1, Tensor* out) {
  flatbuffers::FlatBufferBuilder fbb;
  BinaryOpParamsBuilder params(fbb);
  params.add_opType(operation);
  auto p = params.Finish();
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_BinaryOpParams, p.Union(), 0, 0, OpType_BinaryOp));
  return makeLoweredOp(fbb, {in0, in1}, {out});
}

LoweredOp* makeUnaryOp(int operation, Tensor* in, Tensor* out) {
  flatbuffers::FlatBufferBuilder fbb;
  UnaryOpParamsBuilder params(fbb);
  params.add_opType(operation);
  auto p = params.Finish();
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_UnaryOpParams, p.Union(), 0, 0, OpType_UnaryOp));
  return makeLoweredOp(fbb, {in}, {out});
}

// Reduces axis 1 only and keeps it with extent 1, so [2,5,3] becomes [2,1,3]. Callers have to
// arrange their data so that the axis to reduce is axis 1.
LoweredOp* makeReduceOp(int operation, Tensor* in, Tensor* out) {
  flatbuffers::FlatBufferBuilder fbb;
  auto dims = fbb.CreateVector(std::vector<int32_t>{1});
  ReductionParamsBuilder params(fbb);
  params.add_operation(int8_t(operation));
  params.add_dims(dims);
  params.add_keepDims(true);
  auto p = params.Finish();
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_ReductionParams, p.Union(), 0, 0, OpType_Reduction));
  return makeLoweredOp(fbb, {in}, {out});
}

LoweredOp* makeMatMulOp(Tensor* a, Tensor* b, Tensor* c, Tensor* bias, bool transposeA, bool transposeB) {
  flatbuffers::FlatBufferBuilder fbb;
  MatMulParamsBuilder params(fbb);
  params.add_transposeA(transposeA);
  params.add_transposeB(transposeB);
  auto p = params.Finish();
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_MatMulParams, p.Union(), 0, 0, OpType_MatMul));
  std::vector<Tensor*> inputs = {a, b};
  // The step has a third input only when there is a bias; a null entry is never added.
  if (bias != nullptr) inputs.push_back(bias);
  return makeLoweredOp(fbb, inputs, {c});
}

// Only the innermost size exceeds 1, and strides stay at the RasterSlice defaults. With srcOffset
// 6 and count 4, the slice reads four elements starting at element 6 of origin.
RasterSlice makeLinearSlice(Tensor* origin, int srcOffset, int count, int dstOffset) {
  RasterSlice s;
  s.size[0] = 1;
  s.size[1] = 1;
  s.size[2] = count;
  s.src.offset = srcOffset;
  s.dst.offset = dstOffset;
  s.origin = origin;
  s.flag = 0;
  return s;
}

void setLinearView(Tensor* t, Tensor* origin, int srcOffset, int count, int dstOffset) {
  TensorDescription* d = getTensorDescription(t);
  d->memoryKind = MEMORY_VIRTUAL;
  // Replaces any slices the tensor had. No data moves here; a raster step appears only once
  // materializeVirtual reaches the tensor.
  d->regions = {makeLinearSlice(origin, srcOffset, count, dstOffset)};
}

}  // namespace hnq

namespace hnq {
namespace {
// Longer chains of single-slice views than any net builds mean a cycle.
constexpr int kMaxViewChain = 4096;
}  // namespace

// The raster op carries nothing but its type, since the slices live in the tensor's description.
// It is therefore serialized once and shared by the raster steps that appendRasterOp creates.
GeometryContext::GeometryContext(std::shared_ptr<Backend> constBackend, int forwardType)
    : constBackend_(std::move(constBackend)), forwardType_(forwardType) {
  flatbuffers::FlatBufferBuilder fbb;
  ModelOpBuilder op(fbb);
  op.add_type(OpType_Raster);
  fbb.Finish(op.Finish());
  auto bytes = std::make_shared<flatbuffers::DetachedBuffer>(fbb.Release());
  rasterOp_ = std::shared_ptr<const uint8_t>(bytes, bytes->data());
}

GeometryContext::~GeometryContext() {
  // The pool holds its own reference to each step, taken in recycleRasterOps.
  for (LoweredOp* step : rasterOpPool_) step->release();
  rasterOpPool_.clear();
  constBackend_.reset();
  clearTemporaries();
  constCache_.clear();
}

void GeometryContext::clearTemporaries() {
  while (!temporaries_.empty()) temporaries_.pop_back();
}

// The first call for a key returns an empty list but also inserts an entry, and that entry is what
// makes makeConstTensor cache later tensors under the key. A rule therefore looks up first,
// creates what is missing, and finds it on the next call.
std::vector<std::shared_ptr<Tensor>>& GeometryContext::cachedConstTensors(const void* key) {
  auto found = constCache_.find(key);
  if (found != constCache_.end()) return found->second;
  constCache_.emplace(key, std::vector<std::shared_ptr<Tensor>>());
  return empty_;
}

std::shared_ptr<Tensor> GeometryContext::makeConstTensor(const void* key, const std::vector<int>& shape,
                                                         ElementType type, DimensionType dimType) {
  std::shared_ptr<Tensor> tensor(Tensor::createUnallocated(shape, type, dimType));
  TensorDescription* d = getTensorDescription(tensor.get());
  d->role = ROLE_CONSTANT;
  if (constBackend_ == nullptr || !acquireTensorMemory(constBackend_.get(), tensor.get(), STORAGE_STATIC))
    return nullptr;
  d->backend = constBackend_.get();
  // A key that was looked up before keeps the tensor until the context is destroyed; otherwise it
  // lasts until clearTemporaries, unless the caller holds on to it.
  auto found = constCache_.find(key);
  if (found != constCache_.end())
    found->second.push_back(tensor);
  else
    temporaries_.push_back(tensor);
  return tensor;
}

// Role and backend are set only after the memory is acquired, so a failure leaves both as they
// were. The context takes no ownership of the tensor.
bool GeometryContext::allocConstMemory(Tensor* tensor) {
  if (constBackend_ == nullptr || !acquireTensorMemory(constBackend_.get(), tensor, STORAGE_STATIC)) return false;
  TensorDescription* d = getTensorDescription(tensor);
  d->role = ROLE_CONSTANT;
  d->backend = constBackend_.get();
  return true;
}

// Works depth first: the origins of a view get their raster steps before the view itself, so the
// list can run in order. materializing_ holds the tensors open on the current recursion path. Once
// failed_ is set, later calls add nothing until it is reset.
void GeometryContext::materializeVirtual(Tensor* tensor, LoweredOpList& list) {
  TensorDescription* d = getTensorDescription(tensor);
  if (d->memoryKind != MEMORY_VIRTUAL) return;
  // Views of views are acyclic when rules build them; a damaged model (an op
  // whose output is its own input) can close a cycle, which fails the encode.
  for (const Tensor* open : materializing_)
    if (open == tensor) {
      failed_ = true;
      return;
    }
  if (failed_) return;
  materializing_.push_back(tensor);
  for (RasterSlice& s : d->regions) {
    // Collapse chains of single-slice views into this slice.
    int merges = 0;
    // If C views B through one slice and B views A through one slice, C's slice is rewritten to
    // read A directly, and B needs no raster step for C's sake. The walk stops at real memory, at
    // a view with several slices, or where two slices cannot be merged.
    while (s.origin != nullptr && s.origin != tensor) {
      if (++merges > kMaxViewChain) {
        failed_ = true;
        break;
      }
      const TensorDescription* od = getTensorDescription(s.origin);
      if (od->memoryKind != MEMORY_VIRTUAL || od->regions.size() != 1) break;
      if (od->regions[0].origin == s.origin) break;
      const RasterSlice inner = od->regions[0];
      if (!mergeRasterSlices(inner, s)) break;
    }
    if (s.origin == tensor) failed_ = true;
    // Leaves the loop rather than the function, so that the pop below still runs and
    // materializing_ stays balanced.
    if (failed_) break;
    if (s.origin != nullptr) materializeVirtual(s.origin, list);
    if (failed_) break;
  }
  materializing_.pop_back();
  if (failed_) return;
  appendRasterOp(tensor, list);
}

void GeometryContext::appendRasterOp(Tensor* tensor, LoweredOpList& list) {
  TensorDescription* d = getTensorDescription(tensor);
  if (d->memoryKind != MEMORY_VIRTUAL) return;
  // Changing the kind first means a second consumer of this tensor finds it no longer virtual and
  // adds no duplicate raster step.
  d->memoryKind = MEMORY_BACKEND;
  LoweredOp* step;
  if (rasterOpPool_.empty()) {
    step = new LoweredOp();
    step->opBytes = rasterOp_;
    step->op = flatbuffers::GetRoot<ModelOp>(rasterOp_.get());
    step->inputs = {tensor};
    step->outputs = {tensor};
  } else {
    // A pooled step keeps its op and any execution it already has, so foldUnit need not create one
    // again; only the tensors change. The pool's reference passes to the list.
    step = rasterOpPool_.back();
    rasterOpPool_.pop_back();
    step->inputs = {tensor};
    step->outputs = {tensor};
  }
  list.ops.push_back(step);
}

void GeometryContext::recycleRasterOps(LoweredOpList& list) {
  for (LoweredOp* step : list.ops) {
    if (step->op != nullptr && step->op->type() == OpType_Raster) {
      // foldUnit clears the list right after this call, which would drop the steps without this
      // extra reference.
      step->retain();
      rasterOpPool_.push_back(step);
    }
  }
}

void collectLoweredOps(LoweredOpList& src, LoweredOpList& dst, GeometryContext& ctx) {
  // Carries over the temporaries that the rule created, so they stay alive along with the steps
  // that point to them.
  if (&src != &dst) dst.tensors = src.tensors;
  // Index loop: when src and dst are one list, appending grows it.
  const size_t count = src.ops.size();
  for (size_t k = 0; k < count; ++k) {
    LoweredOp* step = src.ops[k];
    const int type = step->op == nullptr ? -1 : int(step->op->type());
    for (size_t i = 0; i < step->inputs.size(); ++i) {
      Tensor* input = step->inputs[i];
      // Runs before the step is appended, so the raster that fills an input comes ahead of its
      // reader.
      if (input != nullptr && opNeedsInputContent(type, int(i))) ctx.materializeVirtual(input, dst);
    }
    // Both lists release their steps when cleared, so each needs a reference of its own.
    step->retain();
    dst.ops.push_back(step);
  }
}

}  // namespace hnq

namespace hnq {
namespace {

bool isConstant(const Tensor* t) { return getTensorDescription(t)->role == ROLE_CONSTANT; }
void makeConstant(Tensor* t) { getTensorDescription(t)->role = ROLE_CONSTANT; }

}  // namespace

// A tensor with no dimensions counts as a scalar, not as empty. The driver neither folds nor
// lowers a unit for which this is true.
bool hasEmptyOutput(const OpUnit& unit) {
  for (const Tensor* t : unit.outputs)
    for (int i = 0; i < t->dimensionCount; ++i)
      if (t->extent(i) < 1) return true;
  return false;
}

// Sets kind to 1 on units to fold, in three stages: forward from constant inputs, then inputs
// whose values a shape depends on, then back through their producers. Returns true only if the
// second stage had to force an input that was not yet constant.
bool markConstantOps(std::vector<OpUnit>& units) {
  for (OpUnit& unit : units) {
    const int type = int(unit.op->type());
    if (type == OpType_Const) continue;
    // An op that needs no input content, or has no inputs, also ends up constant. Marking outputs
    // at once lets a chain listed in order be resolved in this single pass.
    bool constant = true;
    for (size_t i = 0; i < unit.inputs.size(); ++i)
      if (!isConstant(unit.inputs[i]) && opNeedsInputContent(type, int(i))) constant = false;
    if (constant) {
      for (Tensor* t : unit.outputs) makeConstant(t);
      unit.kind = 1;
    }
  }
  bool changed = false;
  bool contentShapes = false;
  for (OpUnit& unit : units) {
    const int type = int(unit.op->type());
    if (type == OpType_Const) continue;
    if (type == OpType_Where && int(unit.op->paramsType()) != 78) continue;
    const int count = int(unit.inputs.size());
    for (int index : contentInputIndices(unit.op, count)) {
      if (index < 0 || index >= count || isConstant(unit.inputs[index])) continue;
      // The shape pass reads this input's values, so its producer must be folded before this
      // unit's shape is computed.
      makeConstant(unit.inputs[index]);
      changed = true;
      contentShapes = true;
    }
  }
  // Moves from constant outputs back to their producers. With units A, B, C in a chain and C's
  // output constant, the sweeps mark C, then B, then A, and a fourth finds nothing. Every repeat
  // follows a newly marked unit, so the loop ends.
  while (changed) {
    changed = false;
    for (OpUnit& unit : units) {
      if (unit.kind == 1) continue;
      bool anyConstant = false;
      for (const Tensor* t : unit.outputs) anyConstant = anyConstant || isConstant(t);
      if (!anyConstant) continue;
      for (Tensor* t : unit.outputs) makeConstant(t);
      for (Tensor* t : unit.inputs) makeConstant(t);
      unit.kind = 1;
      changed = true;
    }
  }
  // Also covers units that were already kind 1 on entry, which the loop above skips.
  for (OpUnit& unit : units)
    if (unit.kind == 1)
      for (Tensor* t : unit.outputs) makeConstant(t);
  return contentShapes;
}

}  // namespace hnq
