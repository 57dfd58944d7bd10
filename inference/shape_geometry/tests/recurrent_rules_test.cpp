// The LSTM/RNN loop lowering and the LSTMBlockCell lowering: which rules the
// modes find, the loops' tables for the edge cases (one step, initial states,
// two directions), the views of the last states, the cached constants of the
// parameter-table form and the refusals. The values the loops compute are
// checked end to end against numpy in the interpreter's loop fixtures.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "hnq_cpu/cpu_backend.h"
#include "hnq_geometry/geometry.h"
#include "hnq_shape/shape_rules.h"

namespace hnq::recurrent_rules_test {
namespace {

// Lowers recurrent ops through their geometry rules and inspects the resulting op lists without
// running them. Each test builds an op in a flatbuffer, makes shape-only tensors, finds a rule by
// op type and mode, and calls lower with a context that also keeps constants between calls. The
// checks then follow the list into loop parameters, commands, views and the regions of virtual
// outputs. The fixture must register the backend and rules before the first lookup. An op pointer
// refers to bytes inside its builder, so that object has to outlive each use of the op.
struct OpBytes {
  flatbuffers::FlatBufferBuilder fbb;
  const ModelOp* op() const { return flatbuffers::GetRoot<ModelOp>(fbb.GetBufferPointer()); }
};

// The parameter table holds just the output channel count and no weight data. An LSTM built here
// therefore needs its weights as inputs, which the refusal test relies on. The parameters are
// finished before the op is created because flatbuffers tables cannot be built nested.
std::unique_ptr<OpBytes> recurrentOp(OpType type, int H) {
  auto b = std::make_unique<OpBytes>();
  LSTMParamsBuilder p(b->fbb);
  p.add_outputChannels(H);
  auto params = p.Finish();
  b->fbb.Finish(CreateModelOp(b->fbb, 0, OpParams_LSTMParams, params.Union(), 0, 0, type));
  return b;
}

// Gives a shape without storage, so the tests can check the structure of a lowering but no
// computed values.
std::unique_ptr<Tensor> tensor(std::vector<int> shape) {
  return std::unique_ptr<Tensor>(Tensor::createUnallocated(shape, kFloat32, DIMENSION_NCHW));
}

// An absent vector becomes an empty one, so a missing field shows up as a failed comparison
// instead of a null dereference.
std::vector<int32_t> vec(const flatbuffers::Vector<int32_t>* v) {
  return v == nullptr ? std::vector<int32_t>{} : std::vector<int32_t>(v->begin(), v->end());
}

struct RecurrentRules : ::testing::Test {
  // Runs once for the suite and ahead of each SetUp, which needs the registered factory to create
  // its runtime.
  static void SetUpTestSuite() {
    registerCPUBackend();
    initShapeRules();
    initGeometryRules();
  }
  void SetUp() override {
    RuntimeRequest request;
    request.threadCount = 1;
    // The cast is unchecked and relies on factory 0 being the CPU one registered above.
    runtime.reset(static_cast<CPUBackendRuntime*>(findRuntimeFactory(0)->onCreate(request)));
    backend.reset(runtime->onCreateBackend(nullptr));
  }
  // Declared before the backend so that it is destroyed after it: members go in reverse order, and
  // the backend was created from this runtime.
  std::unique_ptr<CPUBackendRuntime> runtime;
  std::shared_ptr<Backend> backend;
};

// The rule found for op type 0 is the yardstick for having no rule of one's own: equality with it
// means the op is not lowered specially in that mode.
TEST_F(RecurrentRules, ModesFindTheRules) {
  GeometryRule* lstm = findGeometryRule(OpType_LSTM, GeometryMode::WithLoops);
  // Both layer types share one rule object, so the rule has to tell them apart by the op's type.
  EXPECT_EQ(findGeometryRule(OpType_RNN, GeometryMode::WithLoops), lstm);
  // Without loops the recurrent layers stay whole.
  EXPECT_EQ(findGeometryRule(OpType_LSTM, GeometryMode::Basic), findGeometryRule(0, GeometryMode::Basic));
  EXPECT_NE(lstm, findGeometryRule(0, GeometryMode::Basic));
  GeometryRule* cell = findGeometryRule(OpType_LSTMBlockCell, GeometryMode::Basic);
  EXPECT_NE(cell, findGeometryRule(0, GeometryMode::Basic));
  EXPECT_EQ(findGeometryRule(OpType_LSTMBlockCell, GeometryMode::WithLoops), cell);
  EXPECT_EQ(findGeometryRule(OpType_LSTM, GeometryMode::PassThrough), findGeometryRule(0, GeometryMode::PassThrough));
}

// One row of the table. The expected counts depend on the layer type and on whether initial states
// are given; restIterations is S - 1, since the first step has its own loop.
struct LoopCase {
  const char* what;
  OpType type;
  int S, directions;
  bool initialStates;
  // Per direction: tensor counts and iteration counts of the three loops.
  int firstCount, restIterations, firstCommands, restCommands;
};

TEST_F(RecurrentRules, LoopTablesForTheEdgeCases) {
  // The extents differ from each other, so an offset or size built from the wrong one gives a
  // different number.
  const int Bt = 2, I = 3, H = 5;
  // Without initial states the first step has fewer commands: 6 instead of 14 for the LSTM, 1
  // instead of 3 for the RNN. With states it has as many as a remaining step. The first tensor
  // count grows from 7 to 11 with h0 and to 12 with h0 and c0. The one-step row still expects all
  // three loops, the last with 0 iterations.
  const LoopCase cases[] = {
      {"LSTM, one step, no states", OpType_LSTM, 1, 1, false, 7, 0, 6, 14},
      {"LSTM, two directions, states", OpType_LSTM, 4, 2, true, 12, 3, 14, 14},
      {"RNN with h0", OpType_RNN, 3, 1, true, 11, 2, 3, 3},
      {"RNN, no state", OpType_RNN, 3, 2, false, 7, 2, 1, 3},
  };
  for (const LoopCase& k : cases) {
    const bool rnn = k.type == OpType_RNN;
    // Number of gate blocks stacked in the weights: with H = 5 the LSTM has 20 rows per direction
    // and the RNN 5.
    const int G = rnn ? 1 : 4;
    auto op = recurrentOp(k.type, H);
    auto X = tensor({k.S, Bt, I}), W = tensor({k.directions, G * H, I}), R = tensor({k.directions, G * H, H});
    auto B = tensor({k.directions, G * H}), h0 = tensor({k.directions, Bt, H}), c0 = tensor({k.directions, Bt, H});
    auto Y = tensor({k.S, k.directions, Bt, H}), Yh = tensor({k.directions, Bt, H}), Yc = tensor({k.directions, Bt, H});
    std::vector<Tensor*> ins = {X.get(), W.get(), R.get(), B.get()};
    // States follow the four required inputs, h0 before c0; the RNN has no cell state to pass.
    if (k.initialStates) {
      ins.push_back(h0.get());
      if (!rnn) ins.push_back(c0.get());
    }
    std::vector<Tensor*> outs = {Y.get(), Yh.get()};
    if (!rnn) outs.push_back(Yc.get());
    // A fresh context for each row keeps constants cached by one row out of the next.
    GeometryContext ctx(backend, 0);
    LoweredOpList list;
    ASSERT_TRUE(findGeometryRule(k.type, GeometryMode::WithLoops)->lower(op->op(), ins, outs, ctx, list)) << k.what;
    // Each direction contributes three consecutive loops: the input projection, the first step and
    // the remaining steps. The indexing by 3 * d below depends on this order.
    ASSERT_EQ(list.ops.size(), size_t(3 * k.directions)) << k.what;
    for (int d = 0; d < k.directions; ++d) {
      const LoopParams* a = list.ops[size_t(3 * d)]->op->paramsAsLoopParams();
      const LoopParams* first = list.ops[size_t(3 * d + 1)]->op->paramsAsLoopParams();
      const LoopParams* rest = list.ops[size_t(3 * d + 2)]->op->paramsAsLoopParams();
      ASSERT_TRUE(a != nullptr && first != nullptr && rest != nullptr) << k.what;
      EXPECT_EQ(a->tensorNumber(), 4);
      EXPECT_EQ(a->loopNumber(), 1);
      // The input product is done once for the whole sequence, with time and batch merged into
      // rows. For S = 4 and two LSTM directions the size is {8, 3, 20}.
      const LoopCommand* project = a->commands()->Get(0);
      EXPECT_EQ(project->op()->type(), OpType_MatMul);
      EXPECT_EQ(vec(project->size()), (std::vector<int32_t>{k.S * Bt, I, G * H}));
      // The offset selects the direction's own weights: direction 1 of the LSTM starts at 1 * 4 *
      // 5 * 3 = 60, and its bias at 20.
      EXPECT_EQ(project->view()->Get(2)->offset(), d * G * H * I) << k.what;
      EXPECT_EQ(project->view()->Get(3)->offset(), d * G * H) << k.what;
      EXPECT_EQ(first->tensorNumber(), k.firstCount) << k.what;
      EXPECT_EQ(first->loopNumber(), 1);
      // A single iteration has no order to keep, so the flag that must be off for the remaining
      // steps is on here.
      EXPECT_TRUE(first->x12());
      EXPECT_EQ(int(first->commands()->size()), k.firstCommands) << k.what;
      EXPECT_EQ(rest->tensorNumber(), 10);
      EXPECT_EQ(rest->loopNumber(), k.restIterations) << k.what;
      EXPECT_FALSE(rest->x12()) << k.what;  // in order, on one thread
      EXPECT_EQ(int(rest->commands()->size()), k.restCommands) << k.what;
      // The loop's four inputs are bound to these tensor slots in this order, for LSTM and RNN
      // alike. The position matters further down, where inputs[3] is taken as the cell state.
      EXPECT_EQ(vec(rest->inputIndexes()), (std::vector<int32_t>{3, 7, 2, 1}));
      EXPECT_EQ(list.ops[size_t(3 * d + 2)]->inputs.size(), 4u);
      // The recurrent product of the remaining steps walks Y backwards for
      // the second direction, starting at the previous step's place.
      const LoopCommand* q = rest->commands()->Get(0);
      // Y is [S, directions, Bt, H], so neighbouring time steps lie directions * Bt * H apart: 20
      // for two directions, negative when time runs backwards.
      const int32_t ystep = (d == 0 ? 1 : -1) * H * Bt * k.directions;
      EXPECT_EQ(vec(q->steps()), (std::vector<int32_t>{0, 0, ystep})) << k.what;
      // The first remaining step reads the hidden state written by the first loop: time 0 forward,
      // time S - 1 backward. With S = 4 and d = 1 the offset is 10 * (1 + 2 * 3) = 70, and the
      // three iterations read at 70, 50 and 30, which are times 3, 2 and 1.
      const int32_t tp = d == 0 ? 0 : k.S - 1;
      EXPECT_EQ(q->view()->Get(2)->offset(), H * Bt * (d + k.directions * tp)) << k.what;
      EXPECT_EQ(vec(q->view()->Get(0)->strides()), (std::vector<int32_t>{1, 0, G * H}));
      // Initial states take the extra slots 10 and 11, and the first command then reads h0 at the
      // direction's part, 10 elements in for direction 1.
      if (k.initialStates) {
        const std::vector<int32_t> bound = rnn ? std::vector<int32_t>{3, 7, 10} : std::vector<int32_t>{3, 7, 10, 11};
        EXPECT_EQ(vec(first->inputIndexes()), bound);
        EXPECT_EQ(first->commands()->Get(0)->view()->Get(2)->offset(), d * Bt * H) << k.what;
      }
    }
    // The last hidden state: a view of Y at the last processed step of each
    // direction (time S - 1 forward, time 0 backward).
    const std::vector<RasterSlice>& yh = getTensorDescription(Yh.get())->regions;
    // Yh gets no copy step of its own; it is described as regions of Y, one for each direction.
    EXPECT_EQ(getTensorDescription(Yh.get())->memoryKind, MEMORY_VIRTUAL);
    ASSERT_EQ(int(yh.size()), k.directions) << k.what;
    EXPECT_EQ(yh[0].origin, Y.get());
    // For S = 4 and two directions the forward state starts at 10 * 2 * 3 = 60. The backward one,
    // checked below, is at time 0, just past direction 0's block of 10.
    EXPECT_EQ(yh[0].src.offset, H * Bt * k.directions * (k.S - 1));
    EXPECT_EQ(yh[0].size[2], Bt * H);
    if (k.directions == 2) {
      EXPECT_EQ(yh[1].src.offset, H * Bt);
      EXPECT_EQ(yh[1].dst.offset, Bt * H);
    }
    if (!rnn) {
      const std::vector<RasterSlice>& yc = getTensorDescription(Yc.get())->regions;
      // The cell state is not part of Y, so each direction's region points at that direction's own
      // state tensor. This also holds for the one-step row, whose last loop does not iterate.
      ASSERT_EQ(int(yc.size()), k.directions);
      for (int d = 0; d < k.directions; ++d) {
        EXPECT_EQ(yc[size_t(d)].dst.offset, d * Bt * H);
        // The cell state a direction's last loop writes.
        const std::vector<Tensor*>& restInputs = list.ops[size_t(3 * d + 2)]->inputs;
        EXPECT_EQ(yc[size_t(d)].origin, restInputs[3]) << k.what;
      }
    }
  }
}

// Weights given as model data: the constants are made and filled once; a
// second lowering on the same context takes them from the cache.
TEST_F(RecurrentRules, ParameterTableConstantsAreCached) {
  // These extents give 24 input weights, 36 recurrent weights and 24 bias values, the bias being
  // two halves of 4 * H.
  const int Bt = 2, S = 3, I = 2, H = 3;
  auto b = std::make_unique<OpBytes>();
  std::vector<float> w(size_t(4 * H * I)), r(size_t(4 * H * H)), bias(size_t(8 * H));
  // Ramps make each value name its source position. The recurrent weights start at 100, above the
  // largest input weight of 23, so the two tables cannot be mistaken for each other.
  for (size_t i = 0; i < w.size(); ++i) w[i] = float(i);
  for (size_t i = 0; i < r.size(); ++i) r[i] = 100.0f + float(i);
  for (size_t i = 0; i < bias.size(); ++i) bias[i] = float(i);
  // The three data tables are finished before the parameter builder starts, since flatbuffers does
  // not allow nested construction.
  auto wd = CreateTensorData(b->fbb, b->fbb.CreateVector(std::vector<int32_t>{4 * H, I}), DataFormat_NCHW, 1, 0, 0,
                             0, 0, b->fbb.CreateVector(w));
  auto rd = CreateTensorData(b->fbb, b->fbb.CreateVector(std::vector<int32_t>{4 * H, H}), DataFormat_NCHW, 1, 0, 0,
                             0, 0, b->fbb.CreateVector(r));
  auto bd = CreateTensorData(b->fbb, b->fbb.CreateVector(std::vector<int32_t>{8 * H}), DataFormat_NCHW, 1, 0, 0, 0,
                             0, b->fbb.CreateVector(bias));
  LSTMParamsBuilder p(b->fbb);
  p.add_outputChannels(H);
  p.add_x10(wd);
  p.add_x12(rd);
  p.add_x14(bd);
  auto params = p.Finish();
  b->fbb.Finish(CreateModelOp(b->fbb, 0, OpParams_LSTMParams, params.Union(), 0, 0, OpType_LSTM));
  // This form is batch first, [Bt, S, 1, I], unlike the [S, Bt, I] input of the loop table test.
  auto X = tensor({Bt, S, 1, I}), Y = tensor({Bt, S, 1, H});
  GeometryContext ctx(backend, 0);
  GeometryRule* rule = findGeometryRule(OpType_LSTM, GeometryMode::WithLoops);
  LoweredOpList list;
  ASSERT_TRUE(rule->lower(b->op(), {X.get()}, {Y.get()}, ctx, list));
  std::vector<std::shared_ptr<Tensor>> cached = ctx.cachedConstTensors(b->op());
  // The cache order is input weights, recurrent weights, bias; the checks below index it that way.
  ASSERT_EQ(cached.size(), 3u);
  // Gate blocks reordered from (input, forget, output, candidate) to
  // (input, output, forget, candidate); the bias halves summed.
  const float* wi = cached[0]->data<float>();
  // Entry g is the source block of destination block g. Block 1 comes from source block 2, so
  // wi[6] must equal w[12], which is 12.
  const int order[4] = {0, 2, 1, 3};
  for (int g = 0; g < 4; ++g)
    for (int e = 0; e < H * I; ++e) ASSERT_EQ(wi[g * H * I + e], w[size_t(order[g] * H * I + e)]);
  const float* wh = cached[1]->data<float>();
  for (int g = 0; g < 4; ++g)
    for (int e = 0; e < H * H; ++e) ASSERT_EQ(wh[g * H * H + e], r[size_t(order[g] * H * H + e)]);
  // Reordering and summing combine here: bi[3] is bias[6] + bias[18] = 6 + 18 = 24.
  const float* bi = cached[2]->data<float>();
  for (int g = 0; g < 4; ++g)
    for (int e = 0; e < H; ++e)
      ASSERT_EQ(bi[g * H + e], bias[size_t(order[g] * H + e)] + bias[size_t(order[g] * H + e + 4 * H)]);
  // Output 0 is [Bt, S, H] read from the loops' [S, Bt, H].
  const std::vector<RasterSlice>& view = getTensorDescription(Y.get())->regions;
  ASSERT_EQ(view.size(), 1u);
  // The region's outer axis is time and the next is batch, so in the batch-first output one time
  // step moves by 3 and one batch entry by 9.
  EXPECT_EQ(view[0].dst.stride[0], H);
  EXPECT_EQ(view[0].dst.stride[1], S * H);
  // The second lowering reuses the filled constants.
  cached[0]->data<float>()[0] = -1.0f;
  LoweredOpList again;
  ASSERT_TRUE(rule->lower(b->op(), {X.get()}, {Y.get()}, ctx, again));
  ASSERT_EQ(ctx.cachedConstTensors(b->op()).size(), 3u);
  // The value was 0 before it was overwritten with -1, so finding -1 shows that the second
  // lowering did not fill the constant again.
  EXPECT_EQ(ctx.cachedConstTensors(b->op())[0]->data<float>()[0], -1.0f);
  EXPECT_EQ(again.ops[0]->inputs[1], cached[0].get());
}

TEST_F(RecurrentRules, RefusedOperands) {
  const int S = 3, Bt = 2, I = 3, H = 4;
  // One context and one list serve all the refusals. The list is cleared after each, so steps left
  // by a failed call cannot reach the next.
  GeometryContext ctx(backend, 0);
  GeometryRule* rule = findGeometryRule(OpType_LSTM, GeometryMode::WithLoops);
  auto lstm = recurrentOp(OpType_LSTM, H), rnn = recurrentOp(OpType_RNN, H);
  auto X = tensor({S, Bt, I}), W = tensor({1, 4 * H, I}), R = tensor({1, 4 * H, H}), B = tensor({1, 4 * H});
  auto shortW = tensor({1, 4 * H, I - 1}), Y = tensor({S, 1, Bt, H}), Yh = tensor({1, Bt, H});
  LoweredOpList list;
  // An RNN with its weights in parameters does not exist.
  EXPECT_FALSE(rule->lower(rnn->op(), {X.get()}, {Y.get(), Yh.get()}, ctx, list));
  list.clear();
  // No bias input.
  EXPECT_FALSE(rule->lower(lstm->op(), {X.get(), W.get(), R.get()}, {Y.get()}, ctx, list));
  list.clear();
  // Weights shorter than the gates read.
  EXPECT_FALSE(rule->lower(lstm->op(), {X.get(), shortW.get(), R.get(), B.get()}, {Y.get()}, ctx, list));
  list.clear();
  // The parameter-table form without weights.
  auto X4 = tensor({Bt, S, 1, I}), Y4 = tensor({Bt, S, 1, H});
  EXPECT_FALSE(rule->lower(lstm->op(), {X4.get()}, {Y4.get()}, ctx, list));
  list.clear();
  // The same op and context succeed with complete operands, so the refusals above come from the
  // operands. It also shows that Yh and Yc may be left out.
  ASSERT_TRUE(rule->lower(lstm->op(), {X.get(), W.get(), R.get(), B.get()}, {Y.get()}, ctx, list));
}

// Without parameters the clip and peephole arguments are ignored and the op carries its type
// alone, which makes the rule fall back to its defaults.
std::unique_ptr<OpBytes> cellOp(bool withParams, float clip, bool peephole) {
  auto b = std::make_unique<OpBytes>();
  if (!withParams) {
    ModelOpBuilder ob(b->fbb);
    ob.add_type(OpType_LSTMBlockCell);
    b->fbb.Finish(ob.Finish());
    return b;
  }
  auto p = CreateOpParams90(b->fbb, clip, 1.0f, peephole);
  b->fbb.Finish(CreateModelOp(b->fbb, 0, OpParams_OpParams90, p.Union(), 0, 0, OpType_LSTMBlockCell));
  return b;
}

TEST_F(RecurrentRules, BlockCellSteps) {
  // The weight matrix has I + H = 7 rows and 4 * H = 16 columns, covering x and h together.
  const int Bt = 2, I = 3, H = 4;
  auto x = tensor({Bt, I}), cs = tensor({Bt, H}), h = tensor({Bt, H}), w = tensor({I + H, 4 * H});
  auto p0 = tensor({H}), p1 = tensor({H}), p2 = tensor({H}), b = tensor({4 * H});
  std::vector<std::unique_ptr<Tensor>> outs;
  std::vector<Tensor*> outPtrs;
  for (int k = 0; k < 7; ++k) {
    outs.push_back(tensor({Bt, H}));
    outPtrs.push_back(outs.back().get());
  }
  const std::vector<Tensor*> ins = {x.get(), cs.get(), h.get(), w.get(), p0.get(), p1.get(), p2.get(), b.get()};
  GeometryRule* rule = findGeometryRule(OpType_LSTMBlockCell, GeometryMode::Basic);
  // The plain cell takes 11 steps. Clipping adds 4, two of them selects, giving 15; peepholes add
  // 6 more, giving 21. The first row passes clip 0 but has no parameter table, so the default clip
  // applies, while an explicit 0 turns it off.
  const struct {
    const char* what;
    bool params;
    float clip;
    bool peephole;
    size_t steps;
    int selects;
  } cases[] = {
      {"no table: clip at 3", false, 0.0f, false, 15, 2},
      {"clip off", true, 0.0f, false, 11, 0},
      {"negative clip is off", true, -2.0f, false, 11, 0},
      {"peepholes and clip", true, 1.5f, true, 21, 2},
  };
  for (const auto& k : cases) {
    auto op = cellOp(k.params, k.clip, k.peephole);
    GeometryContext ctx(backend, 0);
    LoweredOpList list;
    ASSERT_TRUE(rule->lower(op->op(), ins, outPtrs, ctx, list)) << k.what;
    EXPECT_EQ(list.ops.size(), k.steps) << k.what;
    ASSERT_FALSE(list.ops.empty());
    EXPECT_EQ(list.ops[0]->op->type(), OpType_MatMul);
    int selects = 0;
    bool csWritten = false;
    // The position of the step that writes cs shifts with the optional steps, so the whole list is
    // searched for it.
    for (LoweredOp* step : list.ops) {
      if (step->op->type() == OpType_Select) ++selects;
      if (step->outputs[0] == outPtrs[1]) csWritten = true;
    }
    EXPECT_EQ(selects, k.selects) << k.what;
    EXPECT_TRUE(csWritten) << k.what;
    // The last step is h = co x o.
    EXPECT_EQ(list.ops.back()->outputs[0], outPtrs[6]);
    EXPECT_EQ(list.ops.back()->inputs, (std::vector<Tensor*>{outPtrs[5], outPtrs[3]}));
  }
  // Weights that are not [I + H, 4H] are refused.
  auto op = cellOp(true, 0.0f, false);
  auto wrong = tensor({I + H, 4 * H - 1});
  std::vector<Tensor*> bad = ins;
  // Slot 3 holds the weights; they are one column short of 16 while the other operands stay valid.
  bad[3] = wrong.get();
  GeometryContext ctx(backend, 0);
  LoweredOpList list;
  EXPECT_FALSE(rule->lower(op->op(), bad, outPtrs, ctx, list));
}

}  // namespace
}  // namespace hnq::recurrent_rules_test
