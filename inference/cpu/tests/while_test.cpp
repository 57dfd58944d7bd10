// The loop execution (op type 600): loops built here as op tables, run on
// the CPU back end with 1 and 4 threads, compared with the same arithmetic
// written as plain loops (copies and exact element-wise operations) or in
// double precision (matrix products).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "cpu_test_util.h"

namespace hnq {
namespace {

using testing_util::CpuFixture;

struct View {
  int32_t offset;
  std::vector<int32_t> strides;
};

struct Cmd {
  OpType type = OpType_UnaryOp;
  int code = -1;  // unary/binary operation; -1: a copy (no parameters)
  bool transposeA = false, transposeB = false;
  std::vector<int32_t> size, indexes, steps, sources;
  std::vector<View> views;
};

struct Loop {
  int tensors = 0;
  std::vector<int32_t> inputs, outputs;
  int iterations = 0;
  bool parallel = true, parallelGiven = false;
  std::vector<Cmd> commands;
};

flatbuffers::DetachedBuffer build(const Loop& l) {
  flatbuffers::FlatBufferBuilder fbb;
  std::vector<flatbuffers::Offset<LoopCommand>> cmds;
  for (const Cmd& c : l.commands) {
    flatbuffers::Offset<ModelOp> op;
    if (c.type == OpType_MatMul) {
      MatMulParamsBuilder p(fbb);
      p.add_transposeA(c.transposeA);
      p.add_transposeB(c.transposeB);
      auto params = p.Finish();
      op = CreateModelOp(fbb, 0, OpParams_MatMulParams, params.Union(), 0, 0, OpType_MatMul);
    } else if (c.type == OpType_BinaryOp) {
      BinaryOpParamsBuilder p(fbb);
      p.add_opType(c.code);
      auto params = p.Finish();
      op = CreateModelOp(fbb, 0, OpParams_BinaryOpParams, params.Union(), 0, 0, OpType_BinaryOp);
    } else if (c.code >= 0) {
      UnaryOpParamsBuilder p(fbb);
      p.add_opType(c.code);
      auto params = p.Finish();
      op = CreateModelOp(fbb, 0, OpParams_UnaryOpParams, params.Union(), 0, 0, OpType_UnaryOp);
    } else {
      ModelOpBuilder b(fbb);
      b.add_type(OpType_UnaryOp);
      op = b.Finish();
    }
    std::vector<flatbuffers::Offset<RegionView>> views;
    for (const View& v : c.views) views.push_back(CreateRegionView(fbb, v.offset, fbb.CreateVector(v.strides)));
    auto viewVector = fbb.CreateVector(views);
    auto size = fbb.CreateVector(c.size);
    auto indexes = fbb.CreateVector(c.indexes);
    auto steps = fbb.CreateVector(c.steps);
    std::vector<int32_t> sources = c.sources.empty() ? std::vector<int32_t>(c.indexes.size(), -1) : c.sources;
    auto sourceVector = fbb.CreateVector(sources);
    LoopCommandBuilder cb(fbb);
    cb.add_op(op);
    cb.add_steps(steps);
    cb.add_size(size);
    cb.add_indexes(indexes);
    cb.add_view(viewVector);
    cb.add_iterIndexes(sourceVector);
    cmds.push_back(cb.Finish());
  }
  auto in = fbb.CreateVector(l.inputs);
  auto out = fbb.CreateVector(l.outputs);
  auto cmdVector = fbb.CreateVector(cmds);
  LoopParamsBuilder lp(fbb);
  lp.add_tensorNumber(l.tensors);
  lp.add_outputIndexes(out);
  lp.add_inputIndexes(in);
  if (l.parallelGiven) lp.add_x12(l.parallel);
  lp.add_loopNumber(l.iterations);
  lp.add_commands(cmdVector);
  auto loop = lp.Finish();
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_LoopParams, loop.Union(), 0, 0, OpType_While));
  return fbb.Release();
}

ErrorCode runLoop(CpuFixture& f, const Loop& l, const std::vector<Tensor*>& in, const std::vector<Tensor*>& out) {
  flatbuffers::DetachedBuffer bytes = build(l);
  return f.run(flatbuffers::GetRoot<ModelOp>(bytes.data()), in, out);
}

void fill(Tensor* t, float first, float step) {
  for (int i = 0; i < t->elementCount(); ++i) t->data<float>()[i] = first + step * float(i % 97) - float(i % 5);
}

class WhileTest : public ::testing::TestWithParam<int> {};

// A Gather-like copy loop: iteration i copies row ids[i] of a [6, 4] table
// into row i; ids outside the table give a zero row; a destination index
// outside the output writes nothing.
TEST_P(WhileTest, SingleCopyReadsIndexInputsAndZeroesRowsOutsideTheSource) {
  CpuFixture f(GetParam());
  Tensor* table = f.tensor({6, 4});
  Tensor* ids = f.tensor({5}, kInt32);
  Tensor* dstIds = f.tensor({5}, kInt32);
  Tensor* out = f.tensor({5, 4});
  fill(table, 1.0f, 0.5f);
  const int32_t src[5] = {5, -1, 2, 6, 0};
  const int32_t dst[5] = {0, 1, 2, 3, 9};
  for (int i = 0; i < 5; ++i) {
    ids->data<int32_t>()[i] = src[i];
    dstIds->data<int32_t>()[i] = dst[i];
  }
  for (int i = 0; i < 20; ++i) out->data<float>()[i] = -7.0f;
  Loop l;
  l.tensors = 4;
  l.inputs = {0, 1, 2};
  l.outputs = {3};
  l.iterations = 5;
  Cmd c;
  c.size = {1, 1, 4};
  c.indexes = {3, 0};
  c.steps = {4, 4};
  c.sources = {2, 1};  // the destination row from input 2, the source row from input 1
  c.views = {{0, {4, 4, 1}}, {0, {4, 4, 1}}};
  l.commands = {c};
  ASSERT_EQ(runLoop(f, l, {table, ids, dstIds}, {out}), NO_ERROR);
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 4; ++k) {
      float want = -7.0f;  // row 4's destination (9) is outside: untouched
      if (i < 4) want = src[i] >= 0 && src[i] < 6 ? table->data<float>()[src[i] * 4 + k] : 0.0f;
      EXPECT_EQ(out->data<float>()[i * 4 + k], want) << i << "," << k;
    }
}

// Element-wise commands on views whose inner stride is not 1 (gathered into
// the thread's scratch rows), with per-iteration steps, run in parallel.
TEST_P(WhileTest, ElementwiseCommandsOnStridedViews) {
  CpuFixture f(GetParam());
  const int N = 7, R = 3, C = 5;
  Tensor* a = f.tensor({N, C, R});  // read transposed: element (r, c) at c * R + r
  Tensor* b = f.tensor({N, R, C});
  Tensor* sum = f.tensor({N, R, C});
  Tensor* mag = f.tensor({N, R, C});
  fill(a, -3.0f, 0.25f);
  fill(b, 2.0f, -0.125f);
  Loop l;
  l.tensors = 4;
  l.inputs = {0, 1};
  l.outputs = {2, 3};
  l.iterations = N;
  Cmd add;
  add.type = OpType_BinaryOp;
  add.code = 0;
  add.size = {1, R, C};
  add.indexes = {2, 0, 1};
  add.steps = {R * C, R * C, R * C};
  add.views = {{0, {0, C, 1}}, {0, {0, 1, R}}, {0, {0, C, 1}}};
  Cmd abs;
  abs.code = 0;
  abs.size = {1, R, C};
  abs.indexes = {3, 0};
  abs.steps = {R * C, R * C};
  abs.views = {{0, {0, C, 1}}, {0, {0, 1, R}}};
  l.commands = {add, abs};
  ASSERT_EQ(runLoop(f, l, {a, b}, {sum, mag}), NO_ERROR);
  for (int n = 0; n < N; ++n)
    for (int r = 0; r < R; ++r)
      for (int c = 0; c < C; ++c) {
        const float x = a->data<float>()[n * R * C + c * R + r];
        const float y = b->data<float>()[n * R * C + r * C + c];
        EXPECT_EQ(sum->data<float>()[n * R * C + r * C + c], x + y);
        EXPECT_EQ(mag->data<float>()[n * R * C + r * C + c], std::fabs(x));
      }
}

// Element-wise commands over int32 tensors compute in integers: signed
// values whose bit patterns, read as floats, would be negative or tiny
// numbers. The source is read transposed (gathered into scratch rows).
TEST_P(WhileTest, Int32CommandsComputeInIntegers) {
  CpuFixture f(GetParam());
  const int N = 5, R = 3, C = 7;
  Tensor* a = f.tensor({N, C, R}, kInt32);  // element (r, c) at c * R + r
  Tensor* b = f.tensor({N, R, C}, kInt32);
  for (int i = 0; i < N * R * C; ++i) {
    a->data<int32_t>()[i] = int32_t((int64_t(i) * 7919) % 80001) - 40000;
    b->data<int32_t>()[i] = int32_t((int64_t(i) * 104729) % 60001) - 30000;
  }
  struct Op {
    OpType type;
    int code;
    int64_t (*want)(int64_t x, int64_t y);
  };
  const Op ops[] = {
      {OpType_BinaryOp, 0, [](int64_t x, int64_t y) { return x + y; }},
      {OpType_BinaryOp, 1, [](int64_t x, int64_t y) { return x - y; }},
      {OpType_BinaryOp, 2, [](int64_t x, int64_t y) { return x * y; }},
      {OpType_BinaryOp, 9, [](int64_t x, int64_t y) { return std::max(x, y); }},
      {OpType_UnaryOp, 0, [](int64_t x, int64_t) { return x < 0 ? -x : x; }},
      {OpType_UnaryOp, 1, [](int64_t x, int64_t) { return -x; }},
  };
  for (const Op& op : ops) {
    Tensor* out = f.tensor({N, R, C}, kInt32);
    Loop l;
    l.tensors = 3;
    l.inputs = {0, 1};
    l.outputs = {2};
    l.iterations = N;
    Cmd cmd;
    cmd.type = op.type;
    cmd.code = op.code;
    cmd.size = {1, R, C};
    cmd.steps = {R * C, R * C, R * C};
    cmd.indexes = {2, 0, 1};
    cmd.views = {{0, {0, C, 1}}, {0, {0, 1, R}}, {0, {0, C, 1}}};
    if (op.type == OpType_UnaryOp) {
      cmd.indexes.pop_back();
      cmd.steps.pop_back();
      cmd.views.pop_back();
    }
    l.commands = {cmd};
    ASSERT_EQ(runLoop(f, l, {a, b}, {out}), NO_ERROR) << op.code;
    for (int n = 0; n < N; ++n)
      for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) {
          const int64_t x = a->data<int32_t>()[n * R * C + c * R + r];
          const int64_t y = b->data<int32_t>()[n * R * C + r * C + c];
          ASSERT_EQ(out->data<int32_t>()[n * R * C + r * C + c], op.want(x, y))
              << "type " << int(op.type) << " code " << op.code << " at " << n << "," << r << "," << c;
        }
  }
  // Sources of different types, or of a type without kernels, are refused.
  Tensor* x = f.tensor({N, R, C});
  Tensor* bytes = f.tensor({N, R, C}, kInt8);
  Tensor* out = f.tensor({N, R, C}, kInt32);
  Loop l;
  l.tensors = 3;
  l.inputs = {0, 1};
  l.outputs = {2};
  l.iterations = 1;
  Cmd add;
  add.type = OpType_BinaryOp;
  add.code = 0;
  add.size = {1, 1, 4};
  add.steps = {0, 0, 0};
  add.indexes = {2, 0, 1};
  add.views = {{0, {0, 0, 1}}, {0, {0, 0, 1}}, {0, {0, 0, 1}}};
  l.commands = {add};
  EXPECT_EQ(runLoop(f, l, {x, b}, {out}), NOT_SUPPORTED);
  EXPECT_EQ(runLoop(f, l, {bytes, bytes}, {out}), NOT_SUPPORTED);
  l.commands[0].code = 20;  // atan has no integer kernel
  EXPECT_EQ(runLoop(f, l, {a, b}, {out}), NOT_SUPPORTED);
}

// A loop that asks for one thread runs its iterations in order: a running
// sum where every iteration reads the previous one's result.
TEST_P(WhileTest, InOrderLoopCarriesAResult) {
  CpuFixture f(GetParam());
  const int N = 40, W = 6;
  Tensor* in = f.tensor({N, W});
  Tensor* acc = f.tensor({N, W});
  fill(in, 0.5f, 0.75f);
  for (int k = 0; k < W; ++k) acc->data<float>()[k] = in->data<float>()[k];
  Loop l;
  l.tensors = 2;
  l.inputs = {0, 1};
  l.outputs = {1};
  l.iterations = N - 1;
  l.parallel = false;
  l.parallelGiven = true;
  Cmd add;
  add.type = OpType_BinaryOp;
  add.code = 0;
  add.size = {1, 1, W};
  add.indexes = {1, 1, 0};
  add.steps = {W, W, W};
  add.views = {{W, {0, 0, 1}}, {0, {0, 0, 1}}, {W, {0, 0, 1}}};
  l.commands = {add};
  ASSERT_EQ(runLoop(f, l, {in, acc}, {acc}), NO_ERROR);
  std::vector<float> want(in->data<float>(), in->data<float>() + W);
  for (int i = 1; i < N; ++i)
    for (int k = 0; k < W; ++k) {
      want[size_t(k)] += in->data<float>()[i * W + k];
      ASSERT_EQ(acc->data<float>()[i * W + k], want[size_t(k)]) << i << "," << k;
    }
}

struct ProductCase {
  int e, l, h;
  bool transposeA, transposeB, bias, columnOutput;
};

// Batched products: iteration i multiplies the i-th A and B (steps move the
// views), with bias, transposes and a transposed (column) output.
TEST_P(WhileTest, MatrixProductCommandsAgainstDouble) {
  const ProductCase cases[] = {
      {5, 7, 6, false, false, true, false},  {6, 9, 3, true, false, false, false}, {4, 5, 9, false, true, true, false},
      {13, 17, 11, true, true, true, false}, {5, 3, 1, false, false, true, false}, {1, 6, 7, false, true, false, false},
      {6, 4, 3, false, true, false, true},   {9, 5, 2, false, true, true, true}};
  for (const ProductCase& p : cases) {
    CpuFixture f(GetParam());
    const int N = 3;
    Tensor* A = f.tensor({N, p.e * p.l});
    Tensor* B = f.tensor({N, p.l * p.h});
    Tensor* bias = f.tensor({p.h});
    Tensor* C = f.tensor({N, p.e * p.h});
    fill(A, 0.25f, 0.125f);
    fill(B, -1.0f, 0.0625f);
    fill(bias, 3.0f, -0.5f);
    Loop l;
    l.tensors = 4;
    l.inputs = p.bias ? std::vector<int32_t>{0, 1, 2} : std::vector<int32_t>{0, 1};
    l.outputs = {3};
    l.iterations = N;
    Cmd m;
    m.type = OpType_MatMul;
    m.transposeA = p.transposeA;
    m.transposeB = p.transposeB;
    m.size = {p.e, p.l, p.h};
    m.indexes = {3, 0, 1};
    m.steps = {p.e * p.h, p.e * p.l, p.l * p.h};
    // Outer stride 1 on the destination: C stored column by column.
    m.views = {{0, {p.columnOutput ? 1 : p.h, 0, p.columnOutput ? p.e : 1}}, {0, {1, 1, 0}}, {0, {0, 1, 1}}};
    if (p.bias) {
      m.indexes.push_back(2);
      m.steps.push_back(0);
      m.views.push_back({0, {0, 0, 1}});
    }
    l.commands = {m};
    std::vector<Tensor*> ins = {A, B};
    if (p.bias) ins.push_back(bias);
    ASSERT_EQ(runLoop(f, l, ins, {C}), NO_ERROR);
    for (int n = 0; n < N; ++n)
      for (int i = 0; i < p.e; ++i)
        for (int j = 0; j < p.h; ++j) {
          double s = p.bias ? bias->data<float>()[j] : 0.0;
          for (int k = 0; k < p.l; ++k) {
            const float a = A->data<float>()[n * p.e * p.l + (p.transposeA ? k * p.e + i : i * p.l + k)];
            const float b = B->data<float>()[n * p.l * p.h + (p.transposeB ? j * p.l + k : k * p.h + j)];
            s += double(a) * b;
          }
          const float got = C->data<float>()[n * p.e * p.h + (p.columnOutput ? j * p.e + i : i * p.h + j)];
          EXPECT_NEAR(got, s, 1e-4 * (1.0 + std::fabs(s))) << p.e << "x" << p.l << "x" << p.h << " n" << n;
        }
  }
}

// Index tensors in the loop table move views; an entry that would take a
// source view outside its tensor zeroes the destination box, one that
// would take the destination outside leaves everything alone.
TEST_P(WhileTest, IndexDrivenViewsAreBoundsChecked) {
  CpuFixture f(GetParam());
  const int W = 3;
  Tensor* data = f.tensor({4, W});
  Tensor* rows = f.tensor({6}, kInt32);
  Tensor* out = f.tensor({6, W});
  fill(data, 1.0f, 1.0f);
  const int32_t r[6] = {3, 4, -2, 0, 2, 1};
  for (int i = 0; i < 6; ++i) rows->data<int32_t>()[i] = r[i];
  for (int i = 0; i < 6 * W; ++i) out->data<float>()[i] = 99.0f;
  Loop l;
  l.tensors = 3;
  l.inputs = {0, 1};
  l.outputs = {2};
  l.iterations = 6;
  // Two commands, so the general path runs: out[i] = data[rows[i]] * 2 (a
  // binary command reading the same row twice), then a copy of it onto
  // itself.
  Cmd twice;
  twice.type = OpType_BinaryOp;
  twice.code = 0;
  twice.size = {1, 1, W};
  twice.indexes = {2, 0, 0};
  twice.steps = {W, W, W};
  twice.sources = {-1, 1, 1};
  twice.views = {{0, {0, 0, 1}}, {0, {0, 0, 1}}, {0, {0, 0, 1}}};
  Cmd copy;
  copy.size = {1, 1, W};
  copy.indexes = {2, 2};
  copy.steps = {W, W};
  copy.views = {{0, {0, 0, 1}}, {0, {0, 0, 1}}};
  l.commands = {twice, copy};
  ASSERT_EQ(runLoop(f, l, {data, rows}, {out}), NO_ERROR);
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < W; ++k) {
      const bool inside = r[i] >= 0 && r[i] < 4;
      const float want = inside ? 2.0f * data->data<float>()[r[i] * W + k] : 0.0f;
      EXPECT_EQ(out->data<float>()[i * W + k], want) << i;
    }
  // Destination rows past the output: iterations 4 and 5 write nothing.
  l.commands[0].steps = {2 * W, W, W};
  for (int i = 0; i < 6 * W; ++i) out->data<float>()[i] = 99.0f;
  // The copy follows the same rows, so that no two iterations (which may run
  // on different threads) touch one row.
  copy.steps = {2 * W, 2 * W};
  l.commands = {l.commands[0]};
  l.commands.push_back(copy);
  ASSERT_EQ(runLoop(f, l, {data, rows}, {out}), NO_ERROR);
  for (int i = 0; i < 6; ++i) {
    const int row = 2 * i;
    if (row >= 6) continue;
    const bool inside = r[i] >= 0 && r[i] < 4;
    for (int k = 0; k < W; ++k)
      EXPECT_EQ(out->data<float>()[row * W + k], inside ? 2.0f * data->data<float>()[r[i] * W + k] : 0.0f) << i;
  }
  for (int k = 0; k < W; ++k) EXPECT_EQ(out->data<float>()[1 * W + k], 99.0f);
}

// Loop tables that do not describe a loop are refused when resized.
TEST_P(WhileTest, MalformedLoopsAreRefused) {
  CpuFixture f(GetParam());
  Tensor* a = f.tensor({4});
  Tensor* b = f.tensor({4});
  Cmd copy;
  copy.size = {1, 1, 4};
  copy.indexes = {1, 0};
  copy.steps = {0, 0};
  copy.views = {{0, {0, 0, 1}}, {0, {0, 0, 1}}};
  Loop good;
  good.tensors = 2;
  good.inputs = {0};
  good.outputs = {1};
  good.iterations = 1;
  good.commands = {copy};
  a->data<float>()[2] = 5.0f;
  ASSERT_EQ(runLoop(f, good, {a}, {b}), NO_ERROR);
  EXPECT_EQ(b->data<float>()[2], 5.0f);
  struct Bad {
    const char* what;
    void (*spoil)(Loop&);
  };
  const Bad bad[] = {
      {"slot outside the table", [](Loop& l) { l.commands[0].indexes = {2, 0}; }},
      {"binding outside the table", [](Loop& l) { l.outputs = {5}; }},
      {"unbound slot", [](Loop& l) { l.tensors = 3; l.commands[0].indexes = {2, 0}; }},
      {"short view list", [](Loop& l) { l.commands[0].views.pop_back(); }},
      {"short strides", [](Loop& l) { l.commands[0].views[1].strides = {0, 1}; }},
      {"short size", [](Loop& l) { l.commands[0].size = {1, 4}; }},
      {"negative size", [](Loop& l) { l.commands[0].size = {1, -1, 4}; }},
      {"binary with two slots", [](Loop& l) { l.commands[0].type = OpType_BinaryOp; l.commands[0].code = 0; }},
      {"unknown unary code", [](Loop& l) { l.commands[0].code = 900; }},
      {"no tensor table", [](Loop& l) { l.tensors = 0; }},
  };
  for (const Bad& x : bad) {
    Loop l = good;
    x.spoil(l);
    EXPECT_NE(runLoop(f, l, {a}, {b}), NO_ERROR) << x.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, WhileTest, ::testing::Values(1, 4));

}  // namespace
}  // namespace hnq
