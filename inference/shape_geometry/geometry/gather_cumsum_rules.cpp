// Lowerings into copy and add loops (While ops): Gather and GatherV2 copy one
// box of the data per index, GatherND turns index tuples into flat offsets
// (Cast, MatMul, Cast) and copies one box per tuple, CumSum adds slab after
// slab along its axis.
//
// The loop execution reads the data at the offsets the indices give. Indices
// known at lowering (constants) are checked here, so a model with an index
// outside the data fails at resize; indices computed at run time are the
// loop execution's to check.
#include <android/log.h>

#include <cstring>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "hnq_core/utils.h"
#include "hnq_geometry/geometry.h"
#include "view_helpers.h"

namespace hnq {

namespace {

// Multiplies the extents of dims from..to-1 in 64 bits, so that callers can compare products with
// 2^31 before narrowing them to int32. An empty range gives 1, which is what the outer count of
// axis 0 and the inner count of the last axis need; a zero extent inside the range gives 0.
int64_t productOf(const Tensor* t, int from, int to) {
  int64_t p = 1;
  for (int i = from; i < to; ++i) p *= t->dims[i].extent;
  return p;
}

using views::elementsOf;

// True when the values can be read during lowering. The test covers the width but not the kind of
// type, so callers also check type.code before reading int32 values.
bool isConstantWithContent(const Tensor* t) {
  return getTensorDescription(t)->role == ROLE_CONSTANT && t->host != nullptr && t->type.bits == 32;
}

// The limit is exclusive, hence the minus one: an axis of extent 5 is reported as 0..4.
void logIndexError(const ModelOp* op, int64_t value, int64_t limit) {
  __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Op [ %s ]: index %lld is outside 0..%lld\n",
                      op->name() != nullptr ? op->name()->c_str() : "", static_cast<long long>(value),
                      static_cast<long long>(limit - 1));
}

flatbuffers::Offset<RegionView> regionView(flatbuffers::FlatBufferBuilder& fbb, int32_t s0, int32_t s1, int32_t s2,
                                           int32_t offset = 0) {
  // FlatBuffers does not allow a vector to be built while a table is open, so the strides are
  // written before CreateRegionView starts its table. The same rule orders the builders in the
  // functions below: children first, then the table that refers to them.
  auto strides = fbb.CreateVector(std::vector<int32_t>{s0, s1, s2});
  return CreateRegionView(fbb, offset, strides);
}

// Finishes fbb with a While op of one command over three slots (0 and 1 in,
// 2 out), named like named. A loop whose iterations depend on each other
// asks for one thread (iterations in order).
void finishLoop(flatbuffers::FlatBufferBuilder& fbb, const ModelOp* named,
                flatbuffers::Offset<LoopCommand> command, int32_t loops, bool parallel = true) {
  auto commands = fbb.CreateVector(std::vector<flatbuffers::Offset<LoopCommand>>{command});
  auto inputIndexes = fbb.CreateVector(std::vector<int32_t>{0, 1});
  auto outputIndexes = fbb.CreateVector(std::vector<int32_t>{2});
  LoopParamsBuilder lp(fbb);
  lp.add_tensorNumber(3);
  lp.add_inputIndexes(inputIndexes);
  lp.add_outputIndexes(outputIndexes);
  lp.add_loopNumber(loops);
  lp.add_commands(commands);
  // The field is written only for ordered loops; a parallel loop leaves it out and gets the
  // schema's default.
  if (!parallel) lp.add_x12(false);
  fbb.Finish(makeLoopOpTable(fbb, named, lp.Finish()));
}

// A one-command copy loop: iteration i copies a box of slot 0 at
// steps[1] x slot1[i] into slot 2 at steps[0] x i.
LoweredOp* makeCopyLoop(const ModelOp* named, int loops, const std::vector<int32_t>& size,
                        const std::vector<int32_t>& steps, const int32_t dstStrides[3], const int32_t srcStrides[3],
                        Tensor* data, Tensor* indices, const std::vector<Tensor*>& outputs) {
  flatbuffers::FlatBufferBuilder fbb;
  // The copy is a unary op that carries a type and no parameters. Its table has to be finished
  // before the vectors below are created.
  ModelOpBuilder unary(fbb);
  unary.add_type(OpType_UnaryOp);
  auto copyOp = unary.Finish();
  auto sizeV = fbb.CreateVector(size);
  auto stepsV = fbb.CreateVector(steps);
  // The destination view comes first and the source view second, in step with the indexes vector.
  // GatherRule and GatherNDRule rely on this order when relower patches view 0 as destination and
  // view 1 as source.
  std::vector<flatbuffers::Offset<RegionView>> views{
      regionView(fbb, dstStrides[0], dstStrides[1], dstStrides[2]),
      regionView(fbb, srcStrides[0], srcStrides[1], srcStrides[2])};
  auto viewV = fbb.CreateVector(views);
  // Slot 2 is written and slot 0 is read.
  auto indexes = fbb.CreateVector(std::vector<int32_t>{2, 0});
  // With -1 the offset follows the iteration number, so destination boxes are packed one after
  // another; with 1 it follows the value in slot 1, so the source box is picked by the index.
  auto iter = fbb.CreateVector(std::vector<int32_t>{-1, 1});
  LoopCommandBuilder cb(fbb);
  cb.add_op(copyOp);
  cb.add_steps(stepsV);
  cb.add_size(sizeV);
  cb.add_indexes(indexes);
  cb.add_view(viewV);
  cb.add_iterIndexes(iter);
  finishLoop(fbb, named, cb.Finish(), loops);
  return makeLoweredOp(fbb, {data, indices}, outputs);
}

// Splits the data around the gather axis: outer is the product of extents before it, D its own
// extent, inner the product after it, and N the number of indices. Data of shape [2, 5, 3]
// gathered on axis 1 with 4 indices gives outer 2, D 5, inner 3 and N 4.
struct GatherGeometry {
  int axis = 0;
  int64_t N = 0, outer = 1, inner = 1, D = 0;
};

// Shared by lower and relower of GatherRule so that both derive the same numbers. It returns false
// when the axis cannot be read now or is out of range, or when the sizes reach 2^31 elements.
bool gatherGeometry(const ModelOp* op, const std::vector<Tensor*>& inputs, GatherGeometry* g) {
  if (inputs.size() < 2) return false;
  const Tensor* data = inputs[0];
  int axis = 0;
  if (inputs.size() == 3) {
    const Tensor* a = inputs[2];
    // The axis shapes the whole loop, so its value has to be readable at this point; a third input
    // without host content refuses the lowering.
    if (a->host == nullptr || a->type.bits != 32 || elementsOf(a) < 1) return false;
    std::memcpy(&axis, a->host, 4);
  }
  // Axis parameters on the op win over the third input. With neither present the axis stays 0.
  if (const AxisParams* params = op->paramsAsAxisParams()) axis = params->axis();
  const int p = data->dimensionCount;
  // A negative axis counts from the end: -1 on rank 3 becomes 2. An axis still outside the rank
  // after this is refused, which protects the dims access below.
  if (axis < 0) axis += p;
  if (axis < 0 || axis >= p) return false;
  g->axis = axis;
  // Indices of any rank are taken as one flat list, because the copied boxes lie in the output in
  // that same order.
  g->N = elementsOf(inputs[1]);
  g->outer = productOf(data, 0, axis);
  g->inner = productOf(data, axis + 1, p);
  g->D = data->dims[axis].extent;
  const int64_t limit = int64_t(1) << 31;
  // Bounds the element counts of both the data and the output, since the loop's sizes, strides and
  // steps are stored as int32.
  return g->outer * g->D * g->inner < limit && g->outer * g->N * g->inner < limit;
}

// Constant indices outside 0..limit-1 refuse the lowering.
bool constantIndicesInRange(const ModelOp* op, const Tensor* indices, int64_t limit) {
  // True here also means not checked: indices without constant content, or of another type, pass
  // through.
  if (!isConstantWithContent(indices) || indices->type.code != 0) return true;
  const int32_t* v = indices->data<int32_t>();
  const int n = elementsOf(indices);
  // Negative indices are not wrapped round; -1 is refused like any other value outside the range.
  for (int i = 0; i < n; ++i)
    if (v[i] < 0 || v[i] >= limit) {
      logIndexError(op, v[i], limit);
      return false;
    }
  return true;
}

// Lowers to a single copy loop with one iteration per index. A resize changes only numbers in that
// loop, so relower overwrites them inside the existing buffer; a size or stride that lower derives
// from the shapes must be patched there as well.
class GatherRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList& list) const override {
    GatherGeometry g;
    if (outputs.empty() || !gatherGeometry(op, inputs, &g)) return false;
    if (!constantIndicesInRange(op, inputs[1], g.D)) return false;
    // Row strides differ because the output has N entries along the axis and the data has D. For
    // data [2, 5, 3], axis 1 and 4 indices, dst is {12, 3, 1} and src is {15, 3, 1}.
    const int32_t dst[3] = {int32_t(g.inner * g.N), int32_t(g.inner), 1};
    const int32_t src[3] = {int32_t(g.inner * g.D), int32_t(g.inner), 1};
    // Each iteration copies outer rows of inner elements. In the same example the size is {2, 1,
    // 3} and both steps are 3, so index 4 in iteration 1 reads from offset 12 and writes from
    // offset 3, with the second row 15 further in the data and 12 further in the output.
    LoweredOp* step = makeCopyLoop(op, int(g.N), {int32_t(g.outer), 1, int32_t(g.inner)},
                                   {int32_t(g.inner), int32_t(g.inner)}, dst, src, inputs[0], inputs[1], outputs);
    getTensorDescription(outputs[0])->memoryKind = MEMORY_BACKEND;
    list.ops.push_back(step);
    return true;
  }

  bool relower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
               GeometryContext&, LoweredOpList& list) const override {
    // The kept list must have the form lower leaves, one loop step; anything else is refused
    // before it is touched.
    if (list.ops.size() != 1 || outputs.empty()) return false;
    GatherGeometry g;
    if (!gatherGeometry(op, inputs, &g)) return false;
    if (!constantIndicesInRange(op, inputs[1], g.D)) return false;
    LoweredOp* step = list.ops[0];
    if (step->opBytes == nullptr || step->op == nullptr) return false;
    // The generated accessors return const pointers, so the casts are what allows writing into the
    // step's own buffer. Each vector's length is checked below before an element is mutated.
    auto* loop = const_cast<LoopParams*>(step->op->paramsAsLoopParams());
    if (loop == nullptr || loop->commands() == nullptr || loop->commands()->size() != 1) return false;
    auto* command = const_cast<LoopCommand*>(loop->commands()->Get(0));
    auto* steps = const_cast<flatbuffers::Vector<int32_t>*>(command->steps());
    auto* size = const_cast<flatbuffers::Vector<int32_t>*>(command->size());
    auto* views = command->view();
    if (steps == nullptr || steps->size() < 2 || size == nullptr || size->size() < 3 || views == nullptr ||
        views->size() < 2)
      return false;
    auto* dst = const_cast<flatbuffers::Vector<int32_t>*>(views->Get(0)->strides());
    auto* src = const_cast<flatbuffers::Vector<int32_t>*>(views->Get(1)->strides());
    if (dst == nullptr || src == nullptr || dst->size() < 2 || src->size() < 2) return false;
    // loopNumber is written by lower, so the field is present in the table.
    auto* loopTable = reinterpret_cast<flatbuffers::Table*>(loop);
    // SetField cannot add a missing field: it then returns false unless the new value equals the
    // default passed, 0. This runs before the other writes, so a refusal leaves the command's
    // numbers as they were.
    if (!loopTable->SetField<int32_t>(LoopParams::VT_LOOPNUMBER, int32_t(g.N), 0)) return false;
    steps->Mutate(0, int32_t(g.inner));
    steps->Mutate(1, int32_t(g.inner));
    // Entry 1 of the size and entry 2 of both stride vectors are 1 for every shape, so they are
    // not rewritten.
    size->Mutate(0, int32_t(g.outer));
    size->Mutate(2, int32_t(g.inner));
    dst->Mutate(0, int32_t(g.inner * g.N));
    dst->Mutate(1, int32_t(g.inner));
    src->Mutate(0, int32_t(g.inner * g.D));
    src->Mutate(1, int32_t(g.inner));
    // The step holds tensor pointers from the previous lowering, so it is bound again to those of
    // this call.
    step->inputs = {inputs[0], inputs[1]};
    step->outputs = outputs;
    getTensorDescription(outputs[0])->memoryKind = MEMORY_BACKEND;
    return true;
  }
};

// ---------------------------------------------------------------- GatherND

struct GatherNDGeometry {
  // b is the number of index tuples, K the length of a tuple and c the number of elements copied
  // per tuple. Data [4, 5, 6] with indices [7, 2] gives b 7, K 2 and c 6.
  int64_t b = 1, K = 0, c = 1;
};

bool gatherNDGeometry(const std::vector<Tensor*>& inputs, GatherNDGeometry* g) {
  if (inputs.size() < 2) return false;
  const Tensor* data = inputs[0];
  const Tensor* indices = inputs[1];
  const int r = indices->dimensionCount;
  if (r < 1) return false;
  g->K = indices->dims[r - 1].extent;
  // A tuple may address at most all dims of the data, which keeps later reads of dims[k] in
  // bounds. K may be 0: each tuple then selects the whole data, and c is its full element count.
  if (g->K < 0 || g->K > data->dimensionCount) return false;
  g->b = productOf(indices, 0, r - 1);
  g->c = productOf(data, int(g->K), data->dimensionCount);
  const int64_t limit = int64_t(1) << 31;
  // The max keeps b itself under the limit when K is 0, where b * K would always be 0.
  return g->b * std::max<int64_t>(g->K, 1) < limit && g->b * g->c < limit && productOf(data, 0, data->dimensionCount) < limit;
}

// Writes the element distance of each addressed dim by dividing the total count by one extent
// after another. For data [4, 5, 6] and K 2 the total goes 120, 30, 6, so the strides are 30 and
// 6, and tuple (3, 2) leads to offset 3 * 30 + 2 * 6 = 102.
void fillStrides(Tensor* strides, const Tensor* data, int64_t K) {
  int64_t total = productOf(data, 0, data->dimensionCount);
  float* s = strides->data<float>();
  for (int64_t k = 0; k < K; ++k) {
    const int e = data->dims[k].extent;
    // A zero extent would divide by zero; the total becomes 0 instead and stays 0 for the
    // remaining dims.
    total = e > 0 ? total / e : 0;
    s[k] = float(total);
  }
}

// dstType has to agree with the type of out: the callers pass 1 with a float tensor and 3 with an
// int32 tensor.
LoweredOp* makeCastOp(int dstType, Tensor* in, Tensor* out) {
  flatbuffers::FlatBufferBuilder fbb;
  CastParamsBuilder cp(fbb);
  cp.add_dstType(dstType);
  auto p = cp.Finish();
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_CastParams, p.Union(), 0, 0, OpType_Cast));
  return makeLoweredOp(fbb, {in}, {out});
}

// Constant index tuples must address an element of the data.
bool constantTuplesInRange(const ModelOp* op, const Tensor* data, const Tensor* indices, const GatherNDGeometry& g) {
  if (!isConstantWithContent(indices) || indices->type.code != 0) return true;
  const int32_t* v = indices->data<int32_t>();
  for (int64_t i = 0; i < g.b; ++i)
    for (int64_t k = 0; k < g.K; ++k) {
      // Tuples are stored one after another, K values each, and component k is held against the
      // extent of data dim k. With K equal to 0 nothing is read and the check passes.
      const int32_t x = v[i * g.K + k];
      if (x < 0 || x >= data->dims[k].extent) {
        logIndexError(op, x, data->dims[k].extent);
        return false;
      }
    }
  return true;
}

// The four steps run in list order, each reading what the one before wrote: U to F, F times
// strides to P, P to X, and X as the index slot of the copy loop. relower finds the loop as ops[3]
// and the tensors by position, so the order in both lists is fixed.
class GatherNDRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList& list) const override {
    GatherNDGeometry g;
    if (outputs.empty() || !gatherNDGeometry(inputs, &g)) return false;
    Tensor* data = inputs[0];
    Tensor* indices = inputs[1];
    if (!constantTuplesInRange(op, data, indices, g)) return false;
    const int b = int(g.b), K = int(g.K), c = int(g.c);
    std::shared_ptr<Tensor> strides(Tensor::createUnallocated({K, 1}, kFloat32));
    // Allocation comes before anything is added to the list, so a refusal leaves the list
    // unchanged.
    if (!ctx.allocConstMemory(strides.get())) return false;
    fillStrides(strides.get(), data, K);
    std::shared_ptr<Tensor> U(Tensor::createUnallocated({b, K}, kInt32));
    std::shared_ptr<Tensor> F(Tensor::createUnallocated({b, K}, kFloat32));
    std::shared_ptr<Tensor> P(Tensor::createUnallocated({b, 1}, kFloat32));
    std::shared_ptr<Tensor> X(Tensor::createUnallocated({b, 1}, kInt32));
    // U presents the indices as b rows of K values whatever their rank, which is the matrix form
    // the product needs.
    setLinearView(U.get(), indices, 0, b * K, 0);
    list.ops.push_back(makeCastOp(1, U.get(), F.get()));
    // A [b, K] matrix times the [K, 1] strides gives one flat offset per tuple. The indices are
    // cast to float first to match the type of the strides.
    list.ops.push_back(makeMatMulOp(F.get(), strides.get(), P.get(), nullptr, false, false));
    list.ops.push_back(makeCastOp(3, P.get(), X.get()));
    const int32_t view[3] = {c, c, 1};
    // The source step is 1 because X already holds element offsets, unlike in Gather, where the
    // index still has to be multiplied by inner. The destination advances by c per tuple.
    list.ops.push_back(makeCopyLoop(op, b, {1, 1, c}, {c, 1}, view, view, data, X.get(), outputs));
    // The steps were given raw pointers; the list holds the shared ownership that outlives this
    // function.
    list.tensors = {strides, U, F, P, X};
    getTensorDescription(outputs[0])->memoryKind = MEMORY_BACKEND;
    return true;
  }

  // A resize keeps the four steps and five tensors: the tensors take the new
  // extents, the strides constant is refilled (and given more memory when
  // the tuples grew longer), and the loop is patched in place.
  bool relower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
               GeometryContext& ctx, LoweredOpList& list) const override {
    if (list.tensors.size() != 5 || list.ops.size() != 4 || outputs.empty()) return false;
    GatherNDGeometry g;
    if (!gatherNDGeometry(inputs, &g)) return false;
    Tensor* data = inputs[0];
    Tensor* indices = inputs[1];
    if (!constantTuplesInRange(op, data, indices, g)) return false;
    const int b = int(g.b), K = int(g.K), c = int(g.c);
    LoweredOp* loopStep = list.ops[3];
    if (loopStep->opBytes == nullptr || loopStep->op == nullptr) return false;
    auto* loop = const_cast<LoopParams*>(loopStep->op->paramsAsLoopParams());
    if (loop == nullptr || loop->commands() == nullptr || loop->commands()->size() != 1) return false;
    auto* command = const_cast<LoopCommand*>(loop->commands()->Get(0));
    auto* steps = const_cast<flatbuffers::Vector<int32_t>*>(command->steps());
    auto* size = const_cast<flatbuffers::Vector<int32_t>*>(command->size());
    auto* views = command->view();
    if (steps == nullptr || steps->size() < 2 || size == nullptr || size->size() < 3 || views == nullptr ||
        views->size() < 2)
      return false;
    auto* dst = const_cast<flatbuffers::Vector<int32_t>*>(views->Get(0)->strides());
    auto* src = const_cast<flatbuffers::Vector<int32_t>*>(views->Get(1)->strides());
    if (dst == nullptr || src == nullptr || dst->size() < 3 || src->size() < 3) return false;
    Tensor* strides = list.tensors[0].get();
    // The old tuple length is read from the shape, not from the size of the storage. Going from K
    // 3 to 2 and back to 3 therefore requests memory again.
    const int previousK = strides->dimensionCount >= 1 ? strides->dims[0].extent : 0;
    if (K > previousK || strides->host == nullptr) {
      // The storage is sized from the shape, so the constant takes the new
      // shape for the request; refused, it gets its old shape back, and the
      // kept list stays as the last lowering left it (a later resize then
      // still sees the short storage and asks again).
      const std::vector<int> previousShape = strides->shape();
      setShapeAndStrides(strides, {K, 1});
      if (!ctx.allocConstMemory(strides)) {
        setShapeAndStrides(strides, previousShape);
        return false;
      }
    }
    setShapeAndStrides(strides, {K, 1});
    fillStrides(strides, data, K);
    setShapeAndStrides(list.tensors[1].get(), {b, K});
    setShapeAndStrides(list.tensors[2].get(), {b, K});
    setShapeAndStrides(list.tensors[3].get(), {b, 1});
    setShapeAndStrides(list.tensors[4].get(), {b, 1});
    // The view is set again because both the indices tensor and its element count can differ from
    // the last lowering.
    setLinearView(list.tensors[1].get(), indices, 0, b * K, 0);
    // loopNumber is written by lower, so the field is present in the table.
    auto* loopTable = reinterpret_cast<flatbuffers::Table*>(loop);
    if (!loopTable->SetField<int32_t>(LoopParams::VT_LOOPNUMBER, b, 0)) return false;
    // Only c appears in the loop's numbers. The source step, the first two sizes and the last
    // strides are 1 for every shape and stay as they are.
    steps->Mutate(0, c);
    size->Mutate(2, c);
    for (auto* v : {dst, src}) {
      v->Mutate(0, c);
      v->Mutate(1, c);
    }
    loopStep->inputs = {data, list.tensors[4].get()};
    loopStep->outputs = outputs;
    getTensorDescription(outputs[0])->memoryKind = MEMORY_BACKEND;
    return true;
  }
};

// ---------------------------------------------------------------- CumSum

class CumSumRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList& list) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const Tensor* axisT = inputs[1];
    if (axisT->host == nullptr || axisT->type.bits != 32 || elementsOf(axisT) < 1) return false;
    int axis = 0;
    std::memcpy(&axis, axisT->host, 4);
    const int rank = in->dimensionCount;
    // A rank of 0 is refused here too, before the modulo below would divide by it.
    if (axis < -rank || axis >= rank || rank < 1) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "CumSum [ %s ]: axis %d outside a rank of %d\n",
                          op->name() != nullptr ? op->name()->c_str() : "", axis, rank);
      return false;
    }
    axis = (axis + rank) % rank;
    const CumSumParams* p = op->paramsAsCumSumParams();
    const bool exclusive = p != nullptr && p->exclusive();
    const bool reverse = p != nullptr && p->reverse();
    const int64_t outer = productOf(in, 0, axis), C = in->dims[axis].extent, inner = productOf(in, axis + 1, rank);
    if (outer * C * inner >= (int64_t(1) << 31)) return false;
    TensorDescription* d = getTensorDescription(out);
    d->memoryKind = MEMORY_VIRTUAL;
    // Regions from an earlier lowering of the same output are dropped, so they do not pile up.
    d->regions.clear();
    // An empty tensor needs neither regions nor a loop, and is a success.
    if (outer < 1 || C < 1 || inner < 1) return true;
    if (!exclusive) {
      RasterSlice s;
      s.origin = in;
      // The running sum starts at slab 0, or at slab C - 1 when reversed. Source and destination
      // share offset and strides because input and output have the same layout.
      s.src.offset = s.dst.offset = int(reverse ? inner * (C - 1) : 0);
      s.src.stride[0] = s.dst.stride[0] = int(inner * C);
      s.size[0] = int(outer);
      s.size[1] = int(inner);
      s.size[2] = 1;
      d->regions.push_back(s);
    }
    // With a single slab there is nothing to add, and the reverse start offset below, inner * (C -
    // 2), would be negative.
    if (C == 1) return true;
    const int32_t dstep = int32_t(reverse ? -inner : inner);
    // Offset of the first slab the loop writes: slab 1 going forward, slab C - 2 in reverse. With
    // C 4 and inner 3, reverse gives f 6 and dstep -3, so f - dstep is 9, the last slab.
    const int32_t f = int32_t(reverse ? inner * (C - 2) : inner);
    const int32_t stride0 = int32_t(inner * C);
    flatbuffers::FlatBufferBuilder fbb;
    BinaryOpParamsBuilder bp(fbb);
    bp.add_opType(0);
    auto params = bp.Finish();
    auto add = CreateModelOp(fbb, 0, OpParams_BinaryOpParams, params.Union(), 0, 0, OpType_BinaryOp);
    auto sizeV = fbb.CreateVector(std::vector<int32_t>{int32_t(outer), int32_t(inner), 1});
    auto stepsV = fbb.CreateVector(std::vector<int32_t>{dstep, dstep, dstep});
    // In the order of indexes: the slab written, the output slab before it, and the input slab.
    // Exclusive takes the input one slab behind, so out[k] = out[k-1] + in[k-1] going forward;
    // inclusive uses in[k].
    std::vector<flatbuffers::Offset<RegionView>> views{
        regionView(fbb, stride0, 1, 1, f), regionView(fbb, stride0, 1, 1, f - dstep),
        regionView(fbb, stride0, 1, 1, exclusive ? f - dstep : f)};
    auto viewV = fbb.CreateVector(views);
    auto indexes = fbb.CreateVector(std::vector<int32_t>{2, 0, 1});
    // No index tensor is involved: all three offsets advance by dstep per iteration number.
    auto iter = fbb.CreateVector(std::vector<int32_t>{-1, -1, -1});
    LoopCommandBuilder cb(fbb);
    cb.add_op(add);
    cb.add_steps(stepsV);
    cb.add_size(sizeV);
    cb.add_indexes(indexes);
    cb.add_view(viewV);
    cb.add_iterIndexes(iter);
    // Slab k + 1 adds to slab k: the iterations run in order.
    finishLoop(fbb, op, cb.Finish(), int32_t(C - 1), false);
    // The output is bound as slot 0 as well as slot 2, since each iteration reads the slab the
    // previous one wrote.
    list.ops.push_back(makeLoweredOp(fbb, {out, in}, {out}));
    return true;
  }
};

}  // namespace

void registerGatherRules() {
  // One rule object serves both Gather types; gatherGeometry settles where the axis comes from.
  registerGeometryRule(std::make_shared<GatherRule>(), {OpType_Gather, OpType_GatherV2}, 2);
  registerGeometryRule(std::make_shared<GatherNDRule>(), {OpType_GatherND}, 2);
}

void registerCumSumRule() { registerGeometryRule(std::make_shared<CumSumRule>(), {OpType_CumSum}, 0); }

}  // namespace hnq
