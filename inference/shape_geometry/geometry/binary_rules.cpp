// Lowering of the ops whose operands differ in shape: BinaryOp hands the CPU
// execution operands of the output's shape (through broadcast views, or a
// loop over the broadcast boxes that reads the repeated operand through zero
// strides), BroadcastTo only turns its output into a view of its input.
#include <flatbuffers/flatbuffers.h>

#include "hnq_geometry/geometry.h"
#include "hnq_geometry/views.h"
#include "view_helpers.h"

namespace hnq {
namespace {

using views::elementsOf;
using views::formatOf;

// An operand passes as it is only when its element count and format match the output's. For
// operands that broadcast to c, an equal count means no axis is repeated: [1, 3] into [3] needs
// nothing, while [3] into [2, 3] has 3 of 6 elements and does.
bool needsBroadcast(const Tensor* x, const Tensor* c) {
  if (elementsOf(x) != elementsOf(c)) return true;
  if (formatOf(x) != formatOf(c)) return true;
  // Packing follows the channel axis, so in NC4HW4 the same elements under another rank can lie in
  // a different order.
  return formatOf(x) == DataFormat_NC4HW4 && x->dimensionCount != c->dimensionCount;
}

// A tensor of the output's dimensions, format and element type.
void shapeLikeOutput(Tensor* t, const Tensor* c) {
  // The dimension entries are copied whole, up to the maximum rank, so nothing of the tensor's
  // former shape survives when relower reuses it.
  t->dimensionCount = c->dimensionCount;
  for (int i = 0; i < kMaxTensorDimensions; ++i) t->dims[i] = c->dims[i];
  t->type = c->type;
  getTensorDescription(t)->format = formatOf(c);
}

// The rank given to the constructor is a placeholder that shapeLikeOutput overwrites. The caller
// must put the result in list.tensors, since steps hold only raw pointers.
std::shared_ptr<Tensor> newBroadcastTensor(const Tensor* c) {
  std::shared_ptr<Tensor> t(new Tensor(4, DIMENSION_NCHW));
  shapeLikeOutput(t.get(), c);
  return t;
}

int binaryOpCode(const ModelOp* op) {
  const BinaryOpParams* p = op->paramsAsBinaryOpParams();
  return p != nullptr ? p->opType() : 0;
}

// The step points at the model's own op instead of a rebuilt table, which is how relower later
// recognises it.
void appendWholeOp(const ModelOp* op, Tensor* a, Tensor* b, const std::vector<Tensor*>& outputs,
                   LoweredOpList& list) {
  auto* step = new LoweredOp();
  step->op = op;
  step->inputs = {a, b};
  step->outputs = outputs;
  list.ops.push_back(step);
}

flatbuffers::Offset<RegionView> regionView(flatbuffers::FlatBufferBuilder& fbb, const StridedView& v) {
  auto strides = fbb.CreateVector(std::vector<int32_t>{v.stride[0], v.stride[1], v.stride[2]});
  return CreateRegionView(fbb, v.offset, strides);
}

// One While step: for every box of the broadcast, the binary op over strided
// views of the output (slot 2), A (slot 0) and B (slot 1).
LoweredOp* makeLoopStep(const ModelOp* op, Tensor* a, Tensor* b, const std::vector<Tensor*>& outputs,
                        bool broadcastA) {
  Tensor* c = outputs[0];
  Tensor* x = broadcastA ? a : b;
  // The scratch tensor is never an operand. It only collects the boxes of the broadcast, whose
  // offsets and strides are copied into the command table before it goes out of scope.
  Tensor scratch(4, DIMENSION_NCHW);
  shapeLikeOutput(&scratch, c);
  makeBroadcastView(x, &scratch, false);
  const int p = broadcastA ? 1 : 2;

  flatbuffers::FlatBufferBuilder fbb;
  BinaryOpParamsBuilder bp(fbb);
  bp.add_opType(binaryOpCode(op));
  auto params = bp.Finish();
  auto binary = CreateModelOp(fbb, 0, OpParams_BinaryOpParams, params.Union(), 0, 0, OpType_BinaryOp);
  std::vector<flatbuffers::Offset<LoopCommand>> commands;
  for (const RasterSlice& s : getTensorDescription(&scratch)->regions) {
    auto size = fbb.CreateVector(std::vector<int32_t>{s.size[0], s.size[1], s.size[2]});
    std::vector<flatbuffers::Offset<RegionView>> views(3);
    // The views follow the order of the indexes below: output, A, B. Only the repeated operand
    // uses the source side of the box; the other one has the output's shape and shares its
    // offsets. For A [1, 3] into [2, 3], A advances by 0 per row while B and the output advance by
    // 3.
    for (int v = 0; v < 3; ++v) views[v] = regionView(fbb, v == p ? s.src : s.dst);
    auto viewVector = fbb.CreateVector(views);
    auto indexes = fbb.CreateVector(std::vector<int32_t>{2, 0, 1});
    auto steps = fbb.CreateVector(std::vector<int32_t>{0, 0, 0});
    auto iter = fbb.CreateVector(std::vector<int32_t>{-1, -1, -1});
    // FlatBuffers cannot nest objects, so the vectors above must be finished before this table is
    // started.
    LoopCommandBuilder cb(fbb);
    cb.add_op(binary);
    cb.add_size(size);
    cb.add_view(viewVector);
    cb.add_indexes(indexes);
    cb.add_steps(steps);
    cb.add_iterIndexes(iter);
    commands.push_back(cb.Finish());
  }
  auto commandVector = fbb.CreateVector(commands);
  auto inputIndexes = fbb.CreateVector(std::vector<int32_t>{0, 1});
  auto outputIndexes = fbb.CreateVector(std::vector<int32_t>{2});
  LoopParamsBuilder lp(fbb);
  lp.add_tensorNumber(3);
  lp.add_inputIndexes(inputIndexes);
  lp.add_outputIndexes(outputIndexes);
  // The boxes are separate commands, so one pass covers the output and the steps can stay 0.
  lp.add_loopNumber(1);
  lp.add_commands(commandVector);
  fbb.Finish(makeLoopOpTable(fbb, op, lp.Finish()));
  return makeLoweredOp(fbb, {a, b}, outputs);
}

class BinaryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList& list) const override {
    if (inputs.size() != 2 || outputs.empty()) return false;
    Tensor* a = inputs[0];
    Tensor* b = inputs[1];
    Tensor* c = outputs[0];
    // A one-element operand goes to the execution unexpanded, so [1] with [2, 3] needs no
    // temporary tensor.
    if (elementsOf(a) == 1 || elementsOf(b) == 1) {
      appendWholeOp(op, a, b, outputs, list);
      return true;
    }
    const bool needA = needsBroadcast(a, c), needB = needsBroadcast(b, c);
    if (!needA && !needB) {
      appendWholeOp(op, a, b, outputs, list);
      return true;
    }
    const int ft = ctx.forwardType();
    const bool loopDevice = ft == 0 || ft == 2 || ft == 13;
    // Exactly one operand may need broadcasting, because makeLoopStep reads the other with the
    // output's strides. With A [2, 1] and B [1, 3] both do, and the views below are used. The
    // formats must agree and be unpacked, as the loop addresses elements by plain offsets.
    if (loopDevice && formatOf(a) == formatOf(c) && formatOf(b) == formatOf(c) &&
        formatOf(c) != DataFormat_NC4HW4 && needA != needB && a->type.code == 2) {
      list.ops.push_back(makeLoopStep(op, a, b, outputs, needA));
      return true;
    }
    if (needA) {
      auto t = newBroadcastTensor(c);
      list.tensors.push_back(t);
      makeBroadcastView(a, t.get(), false);
      a = t.get();
    }
    if (needB) {
      auto t = newBroadcastTensor(c);
      list.tensors.push_back(t);
      makeBroadcastView(b, t.get(), false);
      b = t.get();
    }
    appendWholeOp(op, a, b, outputs, list);
    return true;
  }

  bool relower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
               GeometryContext& ctx, LoweredOpList& list) const override {
    // Only a step made by appendWholeOp can be patched; a loop step has the old boxes written into
    // its table. A whole step stays whole here, even for shapes where lower would choose the loop.
    if (list.ops.size() != 1 || list.ops[0]->op == nullptr || list.ops[0]->op->type() != OpType_BinaryOp)
      return false;
    if (inputs.size() != 2 || outputs.empty()) return false;
    LoweredOp* step = list.ops[0];
    Tensor* a = inputs[0];
    Tensor* b = inputs[1];
    Tensor* c = outputs[0];
    if (elementsOf(a) == 1 || elementsOf(b) == 1) {
      step->inputs = {a, b};
      return true;
    }
    const bool needA = needsBroadcast(a, c), needB = needsBroadcast(b, c);
    std::vector<std::shared_ptr<Tensor>> taken;
    // The old temporaries are set aside for reuse. Any left over are freed on return, after
    // step->inputs has stopped pointing at them.
    taken.swap(list.tensors);
    auto reuse = [&](Tensor* operand) {
      std::shared_ptr<Tensor> t;
      if (!taken.empty()) {
        t = taken.back();
        taken.pop_back();
      } else {
        t.reset(new Tensor(4, DIMENSION_NCHW));
      }
      // The tensor still carries the state of the previous shapes, so its backend, shape and view
      // are all reset. It therefore does not matter whether it served A or B before.
      getTensorDescription(t.get())->backend = nullptr;
      shapeLikeOutput(t.get(), c);
      makeBroadcastView(operand, t.get(), false);
      list.tensors.push_back(t);
      return t.get();
    };
    if (needA) a = reuse(a);
    if (needB) b = reuse(b);
    step->inputs = {a, b};
    return true;
  }
};

class BroadcastToRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const AxisParams* axis = op->paramsAsAxisParams();
    // No step is added to the list. An op without axis parameters is treated like one whose axis
    // is 0.
    makeBroadcastView(inputs[0], outputs[0], axis != nullptr && axis->axis() != 0);
    return true;
  }
};

}  // namespace

void registerBroadcastToRule() {
  registerGeometryRule(std::make_shared<BroadcastToRule>(), {OpType_BroadcastTo}, 0);
}

void registerBinaryRule() { registerGeometryRule(std::make_shared<BinaryRule>(), {OpType_BinaryOp}, 0); }

}  // namespace hnq
