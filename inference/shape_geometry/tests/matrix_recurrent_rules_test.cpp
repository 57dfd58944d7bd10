// Shape rules of the matrix products and recurrent ops: the worked numbers as
// a table, and the broadcast conflict's message.
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <functional>
#include <memory>
#include <vector>

#include "hnq_shape/shape_rules.h"

namespace hnq::matrix_recurrent_rules_test {
namespace {

// The returned buffer owns the bytes, and an op read from it is valid only while that buffer
// lives.
flatbuffers::DetachedBuffer matMulOp(OpType type, bool tA, bool tB) {
  flatbuffers::FlatBufferBuilder fbb;
  // Union() drops the table's type, so the tag passed to CreateModelOp has to be chosen by the
  // same condition as the table.
  flatbuffers::Offset<void> p = type == OpType_MatMul ? CreateMatMulParams(fbb, 0, tA, tB).Union()
                                                      : CreateBatchMatMulParams(fbb, tA, tB).Union();
  fbb.Finish(CreateModelOp(fbb, 0, type == OpType_MatMul ? OpParams_MatMulParams : OpParams_BatchMatMulParams, p, 0,
                           0, type));
  return fbb.Release();
}

flatbuffers::DetachedBuffer gruOp(int units, bool bidirectional, bool allSteps) {
  flatbuffers::FlatBufferBuilder fbb;
  auto p = CreateRNNParams(fbb, units, bidirectional, false, allSteps);
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_RNNParams, p.Union(), 0, 0, OpType_RNNSequenceGRU));
  return fbb.Release();
}

// Serves LSTM, RNN and LSTMBlockCell alike; fields other than the output channels keep their
// schema defaults.
flatbuffers::DetachedBuffer lstmOp(OpType type, int outputs) {
  flatbuffers::FlatBufferBuilder fbb;
  LSTMParamsBuilder b(fbb);
  b.add_outputChannels(outputs);
  // The parameter table must be finished before the op is begun, as FlatBuffers tables cannot be
  // built nested.
  auto p = b.Finish();
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_LSTMParams, p.Union(), 0, 0, type));
  return fbb.Release();
}

struct RuleCase {
  const char* name;
  // A factory and not a buffer, because DetachedBuffer can only be moved while the parameter
  // generator copies its cases.
  std::function<flatbuffers::DetachedBuffer()> op;
  std::vector<std::vector<int>> inputs;
  int outputs;
  bool ok;
  std::vector<std::vector<int>> expected;
};

class MatrixRecurrentRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(MatrixRecurrentRules, Table) {
  // The rules must be registered before a shape is computed, and a case may be run on its own
  // through a filter.
  initShapeRules();
  const RuleCase& c = GetParam();
  auto buffer = c.op();
  const ModelOp* op = flatbuffers::GetRoot<ModelOp>(buffer.data());
  // Owns inputs and outputs together. Growing the vector moves the pointers but not the tensors,
  // so the raw pointers stay valid.
  std::vector<std::unique_ptr<Tensor>> owned;
  std::vector<Tensor*> inputs, outputs;
  for (const std::vector<int>& shape : c.inputs) {
    owned.emplace_back(Tensor::createUnallocated(shape, kFloat32, DIMENSION_NCHW));
    inputs.push_back(owned.back().get());
  }
  for (int i = 0; i < c.outputs; ++i) {
    // Outputs start with rank 4, so a rule has to set the rank as well, for instance 2 for a plain
    // product.
    owned.emplace_back(new Tensor(4, DIMENSION_NCHW));
    outputs.push_back(owned.back().get());
  }
  ASSERT_EQ(computeOpOutputShape(op, inputs, outputs), c.ok) << c.name;
  // Shapes are compared only for cases that should succeed; expected must not have more rows than
  // there are outputs.
  for (size_t i = 0; c.ok && i < c.expected.size(); ++i)
    EXPECT_EQ(outputs[i]->shape(), c.expected[i]) << c.name << " output " << i;
}

// For batch_broadcast, batch extents {2, 1} and {5} align from the right to {2, 5}, and 3x4 times
// 4x6 gives 3x6. In the GRU cases a bidirectional op yields 2 in the direction place; asking for
// all steps puts {10, 2, 1, 16} before the final state. In lstm_three_outputs the 2 comes from the
// first extent of {2, 9}, and the 9 appears nowhere in the results. lstm_block_cell copies {2, 7}
// from its state inputs, so 0 output channels do no harm.
const RuleCase kCases[] = {
    {"matmul", [] { return matMulOp(OpType_MatMul, false, false); }, {{3, 4}, {4, 5}}, 1, true, {{3, 5}}},
    {"matmul_transpose_a", [] { return matMulOp(OpType_MatMul, true, false); }, {{4, 3}, {4, 5}}, 1, true, {{3, 5}}},
    {"matmul_transpose_b", [] { return matMulOp(OpType_MatMul, false, true); }, {{3, 4}, {5, 4}}, 1, true, {{3, 5}}},
    {"matmul_mismatch", [] { return matMulOp(OpType_MatMul, false, false); }, {{3, 4}, {5, 6}}, 1, false, {}},
    {"matmul_rank1", [] { return matMulOp(OpType_MatMul, false, false); }, {{4}, {4, 5}}, 1, false, {}},
    {"batch_broadcast", [] { return matMulOp(OpType_BatchMatMul, false, false); }, {{2, 1, 3, 4}, {5, 4, 6}}, 1,
     true, {{2, 5, 3, 6}}},
    {"batch_conflict", [] { return matMulOp(OpType_BatchMatMul, false, false); }, {{2, 3, 4}, {3, 4, 6}}, 1, false,
     {}},
    {"gru_final", [] { return gruOp(16, true, false); }, {{10, 1, 32}}, 1, true, {{2, 1, 16}}},
    {"gru_all_steps", [] { return gruOp(16, true, true); }, {{10, 1, 32}}, 2, true, {{10, 2, 1, 16}, {2, 1, 16}}},
    {"gru_unidirectional", [] { return gruOp(5, false, false); }, {{4, 3, 7}}, 1, true, {{1, 3, 5}}},
    {"lstm_one_output", [] { return lstmOp(OpType_LSTM, 8); }, {{6, 5, 3}}, 1, true, {{6, 5, 1, 8}}},
    {"lstm_three_outputs", [] { return lstmOp(OpType_LSTM, 8); }, {{6, 5, 3}, {2, 9}}, 3, true,
     {{6, 2, 5, 8}, {2, 5, 8}, {2, 5, 8}}},
    {"rnn", [] { return lstmOp(OpType_RNN, 4); }, {{6, 5, 3}, {2, 9}}, 2, true, {{6, 2, 5, 4}, {2, 5, 4}}},
    {"lstm_block_cell", [] { return lstmOp(OpType_LSTMBlockCell, 0); }, {{2, 3}, {2, 7}, {2, 7}}, 2, true,
     {{2, 7}, {2, 7}}},
};

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MatrixRecurrentRules, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(MatrixRecurrentRulesMessages, BatchConflictNamesBothExtents) {
  // The batch_conflict case uses the same shapes, so a message left over from it could satisfy the
  // check below.
  orvia::platform::log_clear();
  initShapeRules();
  auto buffer = matMulOp(OpType_BatchMatMul, false, false);
  const ModelOp* op = flatbuffers::GetRoot<ModelOp>(buffer.data());
  std::unique_ptr<Tensor> a(Tensor::createUnallocated({2, 3, 4}, kFloat32));
  std::unique_ptr<Tensor> b(Tensor::createUnallocated({3, 4, 6}, kFloat32));
  Tensor out(4);
  EXPECT_FALSE(computeOpOutputShape(op, {a.get(), b.get()}, {&out}));
  // i0 and i1 are the batch extents of the first and second input. Neither is 1, so 2 and 3 cannot
  // be broadcast.
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "Don't support broadcast for MatMulOp, i0=2, i1=3"));
}

}  // namespace
}  // namespace hnq::matrix_recurrent_rules_test
