// Lowerings of the recurrent layers.
//
// LSTM and RNN (loop-building mode only) become three loops per direction:
// the input projection of the whole sequence in one matrix product, the
// first step, and the remaining steps in order. Gate rows of every weight
// block are in the order input, output, forget, candidate (RNN: one gate).
// Loop tensor slots: 0 Y, 1 C (cell state), 2 N (listed, unused), 3 P
// (input projection), 4 K, 5 L, 6 M (gate scratch), 7 R, 8 Q (recurrent
// projection), 9 T (pre-activation scratch), 10 h0, 11 c0.
//
// LSTMBlockCell (one step with seven outputs) becomes a matrix product over
// [x | h_prev] and element-wise ops on views of the product's gate columns.
#include <android/log.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "hnq_core/utils.h"
#include "hnq_geometry/geometry.h"
#include "view_helpers.h"

namespace hnq {

namespace {

// Turns recurrent layers into lists of simple ops joined by virtual views. For LSTM and RNN, the
// sizes are checked, the input is flattened, and each direction's loops are described as LoopPlan
// objects that makeLoop serialises. Those loops share scratch tensors, so they depend on the order
// in which they are pushed: projection, first step, remaining steps. An LSTM that keeps its
// weights inside the op is first rearranged into the same operands and then takes the same path.
// The block cell builds no loops and chains its ops through temporaries owned by the list. Both
// rules return false when the operands do not fit.
constexpr int kSigmoid = 29;
constexpr int kTanh = 30;
constexpr int kAdd = 0;
constexpr int kMultiply = 2;
constexpr int kGreater = 10;
constexpr int kLess = 12;

// Gives an empty string for an unnamed op, so the log calls below do not hand a null pointer to
// %s.
const char* nameOf(const ModelOp* op) { return op->name() != nullptr ? op->name()->c_str() : ""; }

// ------------------------------------------------------------ loop building

struct LoopView {
  // Counted in elements, not bytes. At loop indices (i, j, k) an operand is addressed at offset +
  // i * stride[0] + j * stride[1] + k * stride[2], the indices running over the three extents of
  // the command's size. A stride of 0 means the operand does not vary along that axis.
  int32_t offset = 0;
  int32_t stride[3] = {0, 0, 0};
};

enum class CommandOp { MatMul, Unary, Binary };

// indexes, steps and views run in parallel with the destination first, so an operand added to one
// must be added to all three. A step is the number of elements its operand moves per loop
// iteration, on top of the view's offset. code is read for unary and binary commands only.
struct Command {
  CommandOp op = CommandOp::Unary;
  int code = 0;
  std::vector<int32_t> size, indexes, steps;
  std::vector<LoopView> views;
};

LoopView view(int32_t offset, int32_t s0, int32_t s1, int32_t s2) {
  LoopView v;
  v.offset = offset;
  v.stride[0] = s0;
  v.stride[1] = s1;
  v.stride[2] = s2;
  return v;
}

// Builds the bare op of one command: its kind and, for element-wise ops, its code. The tensor
// lists stay empty because the enclosing loop command carries indexes and views. transposeB is set
// since both matrix products below lay out the second factor with rows along the third size axis
// and columns along the shared second one.
flatbuffers::Offset<ModelOp> commandOp(flatbuffers::FlatBufferBuilder& fbb, const Command& c) {
  switch (c.op) {
    case CommandOp::MatMul: {
      MatMulParamsBuilder p(fbb);
      p.add_transposeA(false);
      p.add_transposeB(true);
      auto params = p.Finish();
      return CreateModelOp(fbb, 0, OpParams_MatMulParams, params.Union(), 0, 0, OpType_MatMul);
    }
    case CommandOp::Unary: {
      UnaryOpParamsBuilder p(fbb);
      p.add_opType(c.code);
      auto params = p.Finish();
      return CreateModelOp(fbb, 0, OpParams_UnaryOpParams, params.Union(), 0, 0, OpType_UnaryOp);
    }
    case CommandOp::Binary:
    default: {
      BinaryOpParamsBuilder p(fbb);
      p.add_opType(c.code);
      auto params = p.Finish();
      return CreateModelOp(fbb, 0, OpParams_BinaryOpParams, params.Union(), 0, 0, OpType_BinaryOp);
    }
  }
}

// inputIndexes[i] is the slot of inputs[i], and likewise for the outputs, so each pair must keep
// the same length and order. tensorCount has to exceed the highest slot used by the loop: the
// remaining steps reach slot 9 and therefore set 10.
struct LoopPlan {
  int tensorCount = 0;
  std::vector<int32_t> inputIndexes, outputIndexes;
  std::vector<Tensor*> inputs, outputs;
  bool inOrder = false;  // one thread, iterations in order
  int iterations = 1;
  std::vector<Command> commands;
};

// Serialises a plan into one While op. FlatBuffers does not allow a vector or table to be started
// while another table is open, so the inner op, the views and the vectors are finished before the
// command's builder starts, and the commands before the loop's parameters.
LoweredOp* makeLoop(const LoopPlan& plan) {
  flatbuffers::FlatBufferBuilder fbb(1024);
  std::vector<flatbuffers::Offset<LoopCommand>> commands;
  for (const Command& c : plan.commands) {
    auto op = commandOp(fbb, c);
    std::vector<flatbuffers::Offset<RegionView>> views;
    for (const LoopView& v : c.views)
      views.push_back(CreateRegionView(fbb, v.offset, fbb.CreateVector(std::vector<int32_t>(v.stride, v.stride + 3))));
    auto steps = fbb.CreateVector(c.steps);
    auto size = fbb.CreateVector(c.size);
    auto indexes = fbb.CreateVector(c.indexes);
    auto viewVector = fbb.CreateVector(views);
    auto sources = fbb.CreateVector(std::vector<int32_t>(c.indexes.size(), -1));
    LoopCommandBuilder cb(fbb);
    cb.add_op(op);
    cb.add_steps(steps);
    cb.add_size(size);
    cb.add_indexes(indexes);
    cb.add_view(viewVector);
    cb.add_iterIndexes(sources);
    commands.push_back(cb.Finish());
  }
  auto outputIndexes = fbb.CreateVector(plan.outputIndexes);
  auto inputIndexes = fbb.CreateVector(plan.inputIndexes);
  auto commandVector = fbb.CreateVector(commands);
  LoopParamsBuilder lp(fbb);
  lp.add_tensorNumber(plan.tensorCount);
  lp.add_outputIndexes(outputIndexes);
  lp.add_inputIndexes(inputIndexes);
  // Written only when the order matters; otherwise the field keeps its schema default. The loop
  // over the remaining steps needs it, as each iteration reads the state that the previous one
  // wrote.
  if (plan.inOrder) lp.add_x12(false);
  lp.add_loopNumber(plan.iterations);
  lp.add_commands(commandVector);
  auto loop = lp.Finish();
  ModelOpBuilder ob(fbb);
  ob.add_paramsType(OpParams_LoopParams);
  ob.add_params(loop.Union());
  ob.add_type(OpType_While);
  fbb.Finish(ob.Finish());
  return makeLoweredOp(fbb, plan.inputs, plan.outputs);
}

// Element-wise commands over [Bt, H] scratch as one flat row.
Command flatUnary(int code, int32_t dst, int32_t src, int32_t n) {
  Command c;
  c.op = CommandOp::Unary;
  c.code = code;
  // All n elements lie on the innermost axis, which works only for dense operands. Gate columns of
  // P and Q have gaps between their rows and need the {1, Bt, H} size used in the gate lambdas.
  c.size = {1, 1, n};
  c.indexes = {dst, src};
  c.steps = {0, 0};
  c.views = {view(0, 0, 0, 1), view(0, 0, 0, 1)};
  return c;
}

// Callers patch the returned command when an operand does not start at element 0 or moves between
// iterations. They index views and steps in the order dst, a, b, so that order must stay.
Command flatBinary(int code, int32_t dst, int32_t a, int32_t b, int32_t n) {
  Command c;
  c.op = CommandOp::Binary;
  c.code = code;
  c.size = {1, 1, n};
  c.indexes = {dst, a, b};
  c.steps = {0, 0, 0};
  c.views = {view(0, 0, 0, 1), view(0, 0, 0, 1), view(0, 0, 0, 1)};
  return c;
}

// The values are positions in the tensor table of the first-step and remaining-steps loops, so
// renumbering them also changes the tensorCount those loops need. The projection loop does not use
// them and numbers its four tensors 0 to 3 itself.
enum Slot : int32_t { kY = 0, kC = 1, kN = 2, kP = 3, kK = 4, kL = 5, kM = 6, kR = 7, kQ = 8, kT = 9, kH0 = 10, kC0 = 11 };

struct Sizes {
  int32_t S = 0, Bt = 0, I = 0, H = 0, ND = 1, G = 4;
};

// The commands of one processed step: a is the first processed step of the
// loop, hSlot and cSlot where the previous hidden and cell states are read.
std::vector<Command> stepCommands(const Sizes& z, bool rnn, int d, int a, int32_t hSlot, int32_t cSlot) {
  const int32_t S = z.S, Bt = z.Bt, H = z.H, ND = z.ND, G = z.G, GH = G * H;
  // The a-th processed step is time a going forward and S - 1 - a going backward, hence the
  // negative step through Y. With S = 5, H = 2, Bt = 1, ND = 2, d = 1 and a = 1, t0 is 3, ycur is
  // 2 * (2 * 3 + 1) = 14, and four iterations write at 14, 10, 6 and 2.
  const int32_t t0 = d == 0 ? a : S - 1 - a;
  const int32_t ystep = d == 0 ? H * Bt * ND : -(H * Bt * ND);
  const int32_t ycur = H * Bt * (ND * t0 + d);
  // P is in processed order for both directions, because the backward input is reversed before the
  // projection. Its offset therefore grows with a whatever d is.
  const int32_t pstep = a * Bt * GH;
  std::vector<Command> out;
  // Q = h(t - 1) x R_d^T, built as R_d x h^T stored transposed.
  Command q;
  q.op = CommandOp::MatMul;
  // The extents are the rows of R_d, the shared width H and the batch rows. Q's strides 1 and GH
  // put the gate values of one batch row side by side, in the same column order as P, so gatePair
  // can add the two with equal row strides.
  q.size = {GH, H, Bt};
  q.indexes = {kQ, kR, hSlot};
  q.steps = {0, 0, ystep};
  // Time of the previous processed step. In the example above (S = 5, d = 1, a = 1) it is 4, and
  // the state is read at 2 * (1 + 2 * 4) = 18, one ystep behind the row written at 14. An initial
  // state has no time axis, so there only the direction selects the rows.
  const int32_t tp = d == 0 ? a - 1 : S - a;
  const int32_t hOffset = hSlot == kH0 ? d * Bt * H : H * Bt * (d + ND * tp);
  q.views = {view(0, 1, 0, GH), view(d * GH * H, H, 1, 0), view(hOffset, 0, 1, H)};
  out.push_back(q);
  // Adds one gate's columns of P and Q into the dense scratch T, then writes the activation of T
  // to dst. Only P moves between iterations, by the Bt * H * G elements of one step. Each call
  // overwrites T, so anything else kept there must be consumed first.
  auto gatePair = [&](int32_t dst, int code, int32_t pOffset, int32_t qOffset) {
    Command add;
    add.op = CommandOp::Binary;
    add.code = kAdd;
    add.size = {1, Bt, H};
    add.indexes = {kT, kP, kQ};
    add.steps = {0, Bt * H * G, 0};
    add.views = {view(0, H * Bt, H, 1), view(pOffset, GH * S * Bt, GH, 1), view(qOffset, GH * Bt, GH, 1)};
    out.push_back(add);
    out.push_back(flatUnary(code, dst, kT, Bt * H));
  };
  if (rnn) {
    gatePair(kY, kTanh, pstep, 0);
    // The new hidden state goes straight into Y: the activation that gatePair has just appended is
    // redirected to this step's row and made to follow ystep.
    out.back().views[0].offset = ycur;
    out.back().steps[0] = ystep;
    return out;
  }
  // K receives the input gate, L the candidate and M the forget gate; the multiples of H select
  // each gate's block within a row of GH values.
  gatePair(kK, kSigmoid, pstep, 0);
  gatePair(kL, kTanh, pstep + 3 * H, 3 * H);
  gatePair(kM, kSigmoid, pstep + 2 * H, 2 * H);
  // T takes input gate times candidate, after which K and L are free. K is reused for the forget
  // term and L for the output gate, so these commands cannot change places.
  out.push_back(flatBinary(kMultiply, kT, kK, kL, Bt * H));
  Command forget = flatBinary(kMultiply, kK, kM, cSlot, Bt * H);
  // c0 holds the directions one after the other, while C belongs to the current direction alone.
  // In the remaining-steps loop cSlot is C itself, so this read has to come before the add that
  // overwrites C.
  forget.views[2].offset = cSlot == kC0 ? d * Bt * H : 0;
  out.push_back(forget);
  out.push_back(flatBinary(kAdd, kC, kT, kK, Bt * H));
  // T may serve as scratch again now that C has been written. K then becomes tanh(C), and its
  // product with the output gate in L is this step's row of Y, which the next iteration reads back
  // as the hidden state.
  gatePair(kL, kSigmoid, pstep + H, H);
  out.push_back(flatUnary(kTanh, kK, kC, Bt * H));
  Command y = flatBinary(kMultiply, kY, kK, kL, Bt * H);
  y.views[0].offset = ycur;
  y.steps = {ystep, 0, 0};
  out.push_back(y);
  return out;
}

// Makes a float tensor with a shape but no memory. The list holds the shared pointer, so the
// returned raw pointer is valid only while the list keeps it.
Tensor* shapeOnly(LoweredOpList& list, const std::vector<int>& shape) {
  std::shared_ptr<Tensor> t(Tensor::createUnallocated(shape, kFloat32));
  list.tensors.push_back(t);
  return t.get();
}

// h0, c0, Yh and Yc may be null, meaning no initial state or a result nobody asked for. X, W, R, B
// and Y must be set before readSizes, which dereferences them directly.
struct LoopOperands {
  Tensor *X = nullptr, *W = nullptr, *R = nullptr, *B = nullptr, *h0 = nullptr, *c0 = nullptr;
  Tensor *Y = nullptr, *Yh = nullptr, *Yc = nullptr;
};

int64_t elementCountOf(const Tensor* t) { return views::logicalCount(t); }

// The sizes the loops address, checked against the operands: the loops
// would otherwise read weights or states past their tensors.
bool readSizes(const ModelOp* op, const LoopOperands& o, bool rnn, Sizes* z) {
  const Tensor* X = o.X;
  const Tensor* Y = o.Y;
  if (X->dimensionCount < 3 || Y->dimensionCount != 4) return false;
  z->S = X->dims[0].extent;
  z->Bt = X->dims[1].extent;
  z->I = X->dims[2].extent;
  z->H = Y->dims[3].extent;
  z->ND = Y->dims[1].extent;
  z->G = rnn ? 1 : 4;
  // Widened to 64 bits so the products can be compared with the limits before the loop builders
  // repeat them in 32 bits.
  const int64_t S = z->S, Bt = z->Bt, I = z->I, H = z->H, ND = z->ND, GH = int64_t(z->G) * H;
  // At most two directions are lowered, so a larger ND asks for no more weights than two do. Y is
  // still strided by the full ND.
  const int64_t dirs = std::min<int64_t>(ND, 2);
  // Y must match S and Bt exactly because its layout [S, ND, Bt, H] sets the strides; the other
  // operands only need enough elements.
  bool ok = S >= 1 && Bt >= 1 && I >= 1 && H >= 1 && ND >= 1 && Y->dims[0].extent == S && Y->dims[2].extent == Bt &&
            elementCountOf(X) >= S * Bt * I && elementCountOf(o.W) >= dirs * GH * I &&
            elementCountOf(o.R) >= dirs * GH * H && elementCountOf(o.B) >= dirs * GH;
  for (const Tensor* t : {o.X, o.W, o.R, o.B}) ok = ok && t->type == kFloat32;
  for (const Tensor* t : {o.h0, o.c0})
    if (t != nullptr) ok = ok && t->type == kFloat32 && elementCountOf(t) >= dirs * Bt * H;
  // Every loop offset is a 32-bit element count.
  ok = ok && S * Bt * GH <= INT32_MAX && ND * S * Bt * H <= INT32_MAX && S * Bt * I <= INT32_MAX &&
       dirs * GH * std::max(I, H) <= INT32_MAX;
  if (!ok)
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "%s [ %s ]: operands do not match the sequence\n",
                        rnn ? "RNN" : "LSTM", nameOf(op));
  return ok;
}

// Emits the loops of direction d and the views of its final states. Xd must already be in
// processed order. c0 is passed apart from o because the caller may have put zeros in place of a
// missing one.
void lowerDirection(const Sizes& z, bool rnn, int d, Tensor* Xd, const LoopOperands& o, Tensor* c0,
                    LoweredOpList& list) {
  const int32_t S = z.S, Bt = z.Bt, I = z.I, H = z.H, G = z.G, GH = G * H;
  Tensor* P = shapeOnly(list, {S * Bt, GH});
  // Loop A: P = Xd x W_d^T + B_d over the whole sequence.
  LoopPlan a;
  a.tensorCount = 4;
  a.inputIndexes = {0, 1, 2};
  a.inputs = {Xd, o.W, o.B};
  a.outputIndexes = {3};
  a.outputs = {P};
  Command project;
  project.op = CommandOp::MatMul;
  // Rows of P are (step, batch) pairs and columns are gate values. The bias has stride 0 along the
  // rows, so every row gets the same GH values. With G = 4, H = 2 and I = 3, direction 1 reads W
  // from element 8 * 3 = 24 and B from element 8.
  project.size = {S * Bt, I, GH};
  project.indexes = {3, 0, 1, 2};
  project.steps = {0, 0, 0, 0};
  project.views = {view(0, GH, 0, 1), view(0, I, 1, 0), view(d * GH * I, 0, 1, I), view(d * GH, 0, 0, 1)};
  a.commands = {project};
  list.ops.push_back(makeLoop(a));

  // These tensors are made anew for each direction. For an LSTM, C carries the cell state from the
  // first step into the remaining steps, and its content after the last loop is the final cell
  // state.
  Tensor* K = shapeOnly(list, {Bt, H});
  Tensor* L = shapeOnly(list, {Bt, H});
  Tensor* M = shapeOnly(list, {Bt, H});
  Tensor* N = shapeOnly(list, {Bt, H});
  Tensor* C = shapeOnly(list, {Bt, H});
  Tensor* Q = shapeOnly(list, {Bt, GH});
  Tensor* T = shapeOnly(list, {Bt, H});

  // The first step.
  LoopPlan first;
  if (o.h0 != nullptr || c0 != nullptr) {
    first.tensorCount = rnn ? 11 : 12;
    first.inputIndexes = {kP, kR, kH0};
    first.inputs = {P, o.R, o.h0};
    if (!rnn) {
      first.inputIndexes.push_back(kC0);
      first.inputs.push_back(c0);
    }
    first.outputIndexes = {kY, kK, kL, kM, kQ, kT, kN, kC};
    first.outputs = {o.Y, K, L, M, Q, T, N, C};
    first.commands = stepCommands(z, rnn, d, 0, kH0, kC0);
  } else {
    // With a zero hidden state the recurrent product adds nothing, so R, Q and T are left out and
    // the gates are activated directly from P.
    first.tensorCount = 7;
    first.inputIndexes = {kP};
    first.inputs = {P};
    first.outputIndexes = {kY, kC, kN, kK, kL, kM};
    first.outputs = {o.Y, C, N, K, L, M};
    // Start of the first processed step in Y: 0 going forward, the last time step going backward.
    // With S = 3, Bt = 1, H = 2 and ND = 2, d = 1 gives 2 * (2 * 2 + 1) = 10, the last two of Y's
    // 12 elements.
    const int32_t y0 = d * Bt * H * (z.ND * (S - 1) + 1);
    auto gate = [&](int32_t dst, int code, int g) {
      Command c;
      c.op = CommandOp::Unary;
      c.code = code;
      c.size = {1, Bt, H};
      c.indexes = {dst, kP};
      c.steps = {0, 0};
      c.views = {view(0, Bt * H, H, 1), view(g * H, GH * S * Bt, GH, 1)};
      return c;
    };
    if (rnn) {
      Command c = gate(kY, kTanh, 0);
      c.views[0].offset = y0;
      first.commands = {c};
    } else {
      // Built here but placed last in the list, when K has become tanh(C) and L holds the output
      // gate.
      Command y = flatBinary(kMultiply, kY, kK, kL, Bt * H);
      y.views[0].offset = y0;
      // (The forget gate meets a zero cell state: c = i x candidate.)
      first.commands = {gate(kK, kSigmoid, 0), gate(kL, kTanh, 3), flatBinary(kMultiply, kC, kK, kL, Bt * H),
                        gate(kL, kSigmoid, 1), flatUnary(kTanh, kK, kC, Bt * H), y};
    }
  }
  list.ops.push_back(makeLoop(first));

  // Loop D: the remaining steps, in order.
  LoopPlan rest;
  rest.tensorCount = 10;
  rest.inputIndexes = {kP, kR, kN, kC};
  rest.inputs = {P, o.R, N, C};
  rest.outputIndexes = {kY, kK, kL, kM, kQ, kT};
  rest.outputs = {o.Y, K, L, M, Q, T};
  rest.inOrder = true;
  // Iterations start at processed step 1, so a one-step sequence gives 0 of them. The previous
  // hidden state is read from Y, one ystep behind the row being written, so running iterations out
  // of order would read rows not yet filled.
  rest.iterations = S - 1;
  rest.commands = stepCommands(z, rnn, d, 1, kY, kC);
  list.ops.push_back(makeLoop(rest));

  if (o.Yh != nullptr) {
    // The final hidden state belongs to the last processed step: time S - 1 going forward, time 0
    // going backward, where direction 1 starts H * Bt elements in.
    const int32_t source = d == 0 ? H * Bt * z.ND * (S - 1) : H * Bt;
    getTensorDescription(o.Yh)->regions.push_back(makeLinearSlice(o.Y, source, Bt * H, d * Bt * H));
  }
  if (o.Yc != nullptr) getTensorDescription(o.Yc)->regions.push_back(makeLinearSlice(C, 0, Bt * H, d * Bt * H));
}

bool lowerLoopForm(const ModelOp* op, LoopOperands o, bool rnn, GeometryContext& ctx, LoweredOpList& list) {
  Sizes z;
  if (!readSizes(op, o, rnn, &z)) return false;
  // The loops write Y themselves, so it needs real memory, whereas the final states merely refer
  // to parts of Y and C.
  getTensorDescription(o.Y)->memoryKind = MEMORY_BACKEND;
  for (Tensor* v : {o.Yh, o.Yc}) {
    if (v == nullptr) continue;
    TensorDescription* d = getTensorDescription(v);
    // Each direction appends its own region to these outputs, so regions left by an earlier
    // lowering have to go first.
    d->regions.clear();
    d->memoryKind = MEMORY_VIRTUAL;
  }
  // An LSTM given h0 without c0 starts from a zero cell state.
  Tensor* c0 = o.c0;
  if (!rnn && o.h0 != nullptr && c0 == nullptr) {
    static const char zeroKey = 0;
    // Sized for two directions even when one is lowered, because direction d reads its rows from d
    // * Bt * H.
    std::shared_ptr<Tensor> zero = ctx.makeConstTensor(&zeroKey, {2 * z.Bt * z.H}, kFloat32, DIMENSION_NCHW);
    if (zero == nullptr || zero->host == nullptr) return false;
    std::memset(zero->host, 0, size_t(zero->byteSize()));
    list.tensors.push_back(zero);
    c0 = zero.get();
  }
  Tensor* X2 = shapeOnly(list, {z.S * z.Bt, z.I});
  setLinearView(X2, o.X, 0, z.S * z.Bt * z.I, 0);
  lowerDirection(z, rnn, 0, X2, o, c0, list);
  if (z.ND > 1) {
    Tensor* Xr = shapeOnly(list, {z.S * z.Bt, z.I});
    const int32_t row = z.Bt * z.I;
    // Takes whole steps from last to first and leaves the order inside a step alone. With S = 3
    // and row = 4, source rows starting at 8, 4 and 0 land at 0, 4 and 8.
    views::makeVirtual(Xr, {views::makeSlice(o.X, {1, z.S, row}, z.I * z.Bt * (z.S - 1), {0, -row, 1}, 0,
                                             {0, row, 1})});
    lowerDirection(z, rnn, 1, Xr, o, c0, list);
  }
  return true;
}

// The parameter-table form: weights in the op's LSTMParams, gates stored as
// input, forget, output, candidate (packed: input, forget, candidate,
// output), reordered once into constants of the loop form.
bool fillParameterConstants(const ModelOp* op, int32_t I, int32_t H, Tensor* Wi, Tensor* Wh, Tensor* Bi) {
  const LSTMParams* p = op->paramsAsLSTMParams();
  const TensorData* input = p != nullptr ? p->x10() : nullptr;
  if (input == nullptr || input->floats() == nullptr) return false;
  const TensorData* recurrent = p->x12();
  const TensorData* bias = p->x14();
  const int64_t H4 = int64_t(4) * H;
  // Packed means one array with I * 4H input weights, H * 4H recurrent weights and then the
  // biases. For I = 3 and H = 2 the first dimension must be (2 + 3 + 2) * 8 = 56; the recurrent
  // part starts at 24 and, unless a separate bias is given, the biases are read from 40 to 47.
  const bool packed = recurrent == nullptr && input->dims() != nullptr && input->dims()->size() >= 1 &&
                      int64_t(input->dims()->Get(0)) == (int64_t(H) + I + 2) * H4;
  const auto* w = input->floats();
  const flatbuffers::Vector<float>* r = packed ? w : (recurrent != nullptr ? recurrent->floats() : nullptr);
  const int64_t rBase = packed ? int64_t(I) * H4 : 0;
  if (r == nullptr || int64_t(w->size()) < H4 * I || int64_t(r->size()) < rBase + H4 * H) return false;
  float* bi = Bi->data<float>();
  if (bias != nullptr && bias->floats() != nullptr) {
    const auto* b = bias->floats();
    // Exactly 4H values are taken as they are. With 8H or more, the second 4H are added to the
    // first, since the loop form applies a single bias per gate and unit. Other sizes are refused.
    if (int64_t(b->size()) == H4) {
      for (int64_t k = 0; k < H4; ++k) bi[k] = b->Get(flatbuffers::uoffset_t(k));
    } else if (int64_t(b->size()) >= 2 * H4) {
      for (int64_t k = 0; k < H4; ++k) bi[k] = b->Get(flatbuffers::uoffset_t(k)) + b->Get(flatbuffers::uoffset_t(k + H4));
    } else {
      return false;
    }
  } else {
    const int64_t from = (int64_t(I) + H) * H4;
    if (int64_t(w->size()) < from + H4) return false;
    for (int64_t k = 0; k < H4; ++k) bi[k] = w->Get(flatbuffers::uoffset_t(from + k));
  }
  // Destination block k takes source block order[k].
  const int order[4] = {0, packed ? 3 : 2, 1, packed ? 2 : 3};
  // The biases are reordered within one buffer, so the source is copied first: writing block 1
  // would destroy the values that block 2 is about to take.
  std::vector<float> copy(bi, bi + H4);
  for (int k = 0; k < 4; ++k) std::memcpy(bi + int64_t(k) * H, copy.data() + int64_t(order[k]) * H, size_t(H) * 4);
  // Applies the same order to whole weight blocks, starting at base in the source. In the separate
  // layout with H = 2 and I = 3, a block is 6 elements, and destination elements 6 to 11 come from
  // source elements 12 to 17.
  auto blocks = [&](float* dst, const flatbuffers::Vector<float>* src, int64_t base, int64_t block) {
    for (int k = 0; k < 4; ++k)
      for (int64_t e = 0; e < block; ++e)
        dst[k * block + e] = src->Get(flatbuffers::uoffset_t(base + order[k] * block + e));
  };
  blocks(Wi->data<float>(), w, 0, int64_t(H) * I);
  blocks(Wh->data<float>(), r, rBase, int64_t(H) * H);
  return true;
}

// Adapts batch-first tensors to the loop form. One view swaps batch and steps on the way in,
// lowerLoopForm runs with one direction and no initial state, and a second view swaps them back
// into the output.
bool lowerParameterForm(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                        GeometryContext& ctx, LoweredOpList& list) {
  Tensor* X = inputs[0];
  Tensor* out = outputs[0];
  if (X->dimensionCount < 4 || out->dimensionCount < 4) return false;
  const int32_t Bt = X->dims[0].extent, S = X->dims[1].extent, I = X->dims[3].extent, H = out->dims[3].extent;
  if (Bt < 1 || S < 1 || I < 1 || H < 1 || X->type != kFloat32 || elementCountOf(X) < int64_t(S) * Bt * I ||
      int64_t(4) * H * std::max(I, H) > INT32_MAX || int64_t(S) * Bt * 4 * H > INT32_MAX)
    return false;
  std::vector<std::shared_ptr<Tensor>> cached = ctx.cachedConstTensors(op);
  if (cached.empty()) {
    auto Wi = ctx.makeConstTensor(op, {1, 4 * H, I}, kFloat32, DIMENSION_NCHW);
    auto Wh = ctx.makeConstTensor(op, {1, 4 * H, H}, kFloat32, DIMENSION_NCHW);
    auto Bi = ctx.makeConstTensor(op, {4 * H}, kFloat32, DIMENSION_NCHW);
    if (Wi == nullptr || Wh == nullptr || Bi == nullptr) return false;
    if (!fillParameterConstants(op, I, H, Wi.get(), Wh.get(), Bi.get())) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "LSTM [ %s ]: weights do not match the sizes\n",
                          nameOf(op));
      // Without this, the next call would find the partly filled constants and take them for
      // finished weights.
      ctx.cachedConstTensors(op).clear();
      return false;
    }
    cached = {Wi, Wh, Bi};
  }
  // Cached weights fit only the sizes they were filled for, so a changed input width or unit count
  // is refused rather than read with wrong strides.
  if (cached.size() < 3 || cached[0]->dims[1].extent != 4 * H || cached[0]->dims[2].extent != I) return false;
  Tensor* Xt = shapeOnly(list, {S, Bt, I});
  views::makeVirtual(Xt, {views::makeSlice(X, {S, Bt, I}, 0, {I, S * I, 1}, 0, {Bt * I, I, 1})});
  Tensor* Yt = shapeOnly(list, {S, 1, Bt, H});
  LoopOperands o;
  o.X = Xt;
  o.W = cached[0].get();
  o.R = cached[1].get();
  o.B = cached[2].get();
  o.Y = Yt;
  if (!lowerLoopForm(op, o, false, ctx, list)) return false;
  views::makeVirtual(out, {views::makeSlice(Yt, {S, Bt, H}, 0, {Bt * H, H, 1}, 0, {H, S * H, 1})});
  return true;
}

class LSTMGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList& list) const override {
    // One rule serves both types, and the number of inputs picks the form: three or more mean the
    // weights are tensors, fewer mean they are stored in the op, which is accepted for LSTM only.
    const bool rnn = op->type() == OpType_RNN;
    if (inputs.empty() || outputs.empty()) return false;
    if (inputs.size() >= 3) {
      // The bias is read as input 3 in every form.
      if (inputs.size() < 4) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "%s [ %s ]: no bias input\n", rnn ? "RNN" : "LSTM",
                            nameOf(op));
        return false;
      }
      LoopOperands o;
      o.X = inputs[0];
      o.W = inputs[1];
      o.R = inputs[2];
      o.B = inputs[3];
      if (inputs.size() >= 5) o.h0 = inputs[4];
      if (inputs.size() >= 6) o.c0 = inputs[5];
      o.Y = outputs[0];
      if (outputs.size() >= 2) o.Yh = outputs[1];
      if (outputs.size() >= 3) o.Yc = outputs[2];
      return lowerLoopForm(op, o, rnn, ctx, list);
    }
    if (rnn) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Navie RNN only support onnx model\n");
      return false;
    }
    return lowerParameterForm(op, inputs, outputs, ctx, list);
  }
};

// ------------------------------------------------------------ LSTMBlockCell

class LSTMBlockCellGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList& list) const override {
    // The cell's parameters (cell clip, forget bias, peephole flag).
    const OpParams90* p = op->paramsAsOpParams90();
    // An op without a parameter table gets a clip of 3, a forget bias of 1 and no peepholes. A
    // clip of 0 or less turns clipping off.
    const float cellClip = p != nullptr ? p->x4() : 3.0f;
    const float forgetBias = p != nullptr ? p->x6() : 1.0f;
    const bool peephole = p != nullptr && p->x8();
    if (inputs.size() < 8 || outputs.size() < 7) return refuse(op);
    Tensor* x = inputs[0];
    Tensor* csPrev = inputs[1];
    Tensor* hPrev = inputs[2];
    Tensor* w = inputs[3];
    Tensor* b = inputs[7];
    if (x->dimensionCount < 2 || hPrev->dimensionCount < 2) return refuse(op);
    const int32_t Bt = x->dims[0].extent, I = x->dims[1].extent, H = hPrev->dims[1].extent;
    const int64_t rows = int64_t(I) + H;
    // The product needs w as a dense [I + H, 4H] matrix; the views below
    // read Bt x H of both states and 4H biases.
    bool ok = Bt >= 1 && I >= 1 && H >= 1 && rows * 4 * H <= INT32_MAX && int64_t(Bt) * rows <= INT32_MAX &&
              w->dimensionCount == 2 && w->dims[0].extent == rows && w->dims[1].extent == 4 * H &&
              elementCountOf(x) >= int64_t(Bt) * I && elementCountOf(hPrev) >= int64_t(Bt) * H &&
              elementCountOf(csPrev) >= int64_t(Bt) * H && elementCountOf(b) >= 4 * int64_t(H);
    if (peephole)
      for (int k = 4; k <= 6; ++k) ok = ok && elementCountOf(inputs[size_t(k)]) >= H;
    if (!ok) return refuse(op);

    auto temp = [&](const std::vector<int>& shape) {
      return views::makeTemporary(list, shape, kFloat32, DataFormat_NHWC, DIMENSION_NHWC);
    };
    auto scalar = [&](float v) -> Tensor* {
      // Returns null when the constant cannot be made, so callers test the result before using it
      // in an op.
      std::shared_ptr<Tensor> t = ctx.makeConstTensor(op, {}, kFloat32, DIMENSION_NHWC);
      if (t == nullptr || t->host == nullptr) return nullptr;
      t->data<float>()[0] = v;
      list.tensors.push_back(t);
      return t.get();
    };
    auto binary = [&](int code, Tensor* a, Tensor* c, Tensor* out) { list.ops.push_back(makeBinaryOp(code, a, c, out)); };
    auto unary = [&](int code, Tensor* in, Tensor* out) { list.ops.push_back(makeUnaryOp(code, in, out)); };

    Tensor* xh = temp({Bt, I + H});
    views::makeVirtual(xh, {views::makeSlice(x, {Bt, I, 1}, 0, {I, 1, 1}, 0, {I + H, 1, 1}),
                            views::makeSlice(hPrev, {Bt, H, 1}, 0, {H, 1, 1}, I, {I + H, 1, 1})});
    Tensor* gates = temp({Bt, 4 * H});
    list.ops.push_back(makeMatMulOp(xh, w, gates, b, false, false));
    // The column blocks are input, candidate, forget and output. This differs from the gate order
    // of the loop form, so indices must not be carried over from there.
    Tensor* g[4];
    for (int k = 0; k < 4; ++k) {
      g[k] = temp({Bt, H});
      views::makeVirtual(g[k], {views::makeSlice(gates, {Bt, H, 1}, k * H, {4 * H, 1, 1}, 0, {H, 1, 1})});
    }
    Tensor* Fb = scalar(forgetBias);
    if (Fb == nullptr) return false;
    Tensor* fb = temp({Bt, H});
    binary(kAdd, g[2], Fb, fb);
    // Peephole weights hold one value per unit; they are seen as [Bt, H]
    // rows so that every batch row meets the same H weights.
    auto perRow = [&](Tensor* weights) {
      Tensor* t = temp({Bt, H});
      views::makeVirtual(t, {views::makeSlice(weights, {Bt, H, 1}, 0, {0, 1, 1}, 0, {H, 1, 1})});
      return t;
    };
    // The input and forget gates look at the previous cell state and can be computed now. The
    // output gate looks at the new, clipped state and has to wait until cs is written.
    if (peephole) {
      Tensor* peepIn = temp({Bt, H});
      Tensor* peepForget = temp({Bt, H});
      Tensor* preIn = temp({Bt, H});
      Tensor* preForget = temp({Bt, H});
      binary(kMultiply, csPrev, perRow(inputs[4]), peepIn);
      binary(kMultiply, csPrev, perRow(inputs[5]), peepForget);
      binary(kAdd, peepIn, g[0], preIn);
      binary(kAdd, peepForget, fb, preForget);
      unary(kSigmoid, preIn, outputs[0]);
      unary(kSigmoid, preForget, outputs[2]);
    } else {
      unary(kSigmoid, g[0], outputs[0]);
      unary(kSigmoid, fb, outputs[2]);
    }
    unary(kTanh, g[1], outputs[4]);
    Tensor* cs = outputs[1];
    // Without clipping the sum goes straight to the cell state output; otherwise e holds it
    // unclipped for the comparisons.
    Tensor* e = cellClip > 0 ? temp({Bt, H}) : cs;
    Tensor* u = temp({Bt, H});
    Tensor* v = temp({Bt, H});
    binary(kMultiply, outputs[4], outputs[0], u);
    binary(kMultiply, csPrev, outputs[2], v);
    binary(kAdd, u, v, e);
    if (cellClip > 0) {
      Tensor* gt = temp({Bt, H});
      Tensor* lt = temp({Bt, H});
      Tensor* s1 = temp({Bt, H});
      Tensor* Cp = scalar(std::fabs(cellClip));
      Tensor* Cn = scalar(-std::fabs(cellClip));
      if (Cp == nullptr || Cn == nullptr) return false;
      // The two selects apply the upper and then the lower limit. With a clip of 3, a sum of 5
      // becomes 3 in s1 and stays 3, while -4 passes the first select and becomes -3 in the
      // second.
      binary(kGreater, e, Cp, gt);
      binary(kLess, e, Cn, lt);
      list.ops.push_back(makeSelect(gt, Cp, e, s1));
      list.ops.push_back(makeSelect(lt, Cn, s1, cs));
    }
    if (peephole) {
      Tensor* peepOut = temp({Bt, H});
      Tensor* preOut = temp({Bt, H});
      binary(kMultiply, cs, perRow(inputs[6]), peepOut);
      binary(kAdd, peepOut, g[3], preOut);
      unary(kSigmoid, preOut, outputs[3]);
    } else {
      unary(kSigmoid, g[3], outputs[3]);
    }
    unary(kTanh, cs, outputs[5]);
    binary(kMultiply, outputs[5], outputs[3], outputs[6]);
    return true;
  }

 private:
  static bool refuse(const ModelOp* op) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "LSTMBlockCell [ %s ]: operands do not match\n",
                        nameOf(op));
    return false;
  }

  // Picks a where condition holds and b elsewhere. The op needs no parameter table, only its type.
  static LoweredOp* makeSelect(Tensor* condition, Tensor* a, Tensor* b, Tensor* out) {
    flatbuffers::FlatBufferBuilder fbb(1024);
    ModelOpBuilder ob(fbb);
    ob.add_type(OpType_Select);
    fbb.Finish(ob.Finish());
    return makeLoweredOp(fbb, {condition, a, b}, {out});
  }
};

}  // namespace

void registerRecurrentRules() {
  registerGeometryRule(std::make_shared<LSTMGeometryRule>(), {OpType_LSTM, OpType_RNN}, 2);
  registerGeometryRule(std::make_shared<LSTMBlockCellGeometryRule>(), {OpType_LSTMBlockCell}, 0);
}

}  // namespace hnq
