// Shape rules of the matrix products (MatMul, BatchMatMul, InnerProduct) and
// the recurrent ops (LSTM, LSTMBlockCell, RNN, RNNSequenceGRU).
#include <android/log.h>

#include <algorithm>
#include <cstdint>

#include "hnq_core/utils.h"
#include "hnq_shape/shape_rules.h"
#include "output_extents.h"

namespace hnq {

namespace {

// Lets one rule serve both product ops: whichever parameter table the op carries supplies the
// flags, and an op with neither is treated as not transposed.
void transposeFlags(const ModelOp* op, bool* tA, bool* tB) {
  *tA = *tB = false;
  if (const MatMulParams* p = op->paramsAsMatMulParams()) {
    *tA = p->transposeA();
    *tB = p->transposeB();
  } else if (const BatchMatMulParams* q = op->paramsAsBatchMatMulParams()) {
    *tA = q->transposeA();
    *tB = q->transposeB();
  }
}

// Batch extents broadcast where one side is 1; the last two are the product's.
class MatMulShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const Tensor* A = inputs[0];
    const Tensor* B = inputs[1];
    const int a = A->dimensionCount, b = B->dimensionCount;
    // Both inputs need a row and a column dimension, as a - 2 and b - 2 are used as indices below.
    if (a < 2 || b < 2) return false;
    bool tA, tB;
    transposeFlags(op, &tA, &tB);
    // The extent summed over: A's columns, or its rows when A is transposed. It has to match B's
    // rows, or B's columns when B is transposed. A [2, 3] times B [3, 4] shares 3 and gives [2,
    // 4]; a transposed A would have to be [3, 2].
    const int shared = tA ? A->dims[a - 2].extent : A->dims[a - 1].extent;
    if (shared != (tB ? B->dims[b - 1].extent : B->dims[b - 2].extent)) return false;
    Tensor* out = outputs[0];
    const int r = std::max(a, b);
    out->type = A->type;
    out->dimensionCount = r;
    // The input with more dimensions provides the starting batch extents, and the other is then
    // merged into them. On equal rank A is the longer one.
    const Tensor* longer = a >= b ? A : B;
    const Tensor* other = a >= b ? B : A;
    for (int i = 0; i < r - 2; ++i) out->dims[i].extent = longer->dims[i].extent;
    const int otherBatch = other->dimensionCount - 2;
    for (int i = 0; i < otherBatch; ++i) {
      // Batch dimensions line up from the right. For A [5, 1, 2, 3] and B [7, 3, 4], r is 4 and
      // otherBatch is 1, so B's extent 7 lands at position 4 - 2 - 1 + 0 = 1, and the output is
      // [5, 7, 2, 4].
      const int pos = r - 2 - otherBatch + i;
      const int x = out->dims[pos].extent, y = other->dims[i].extent;
      if (x != y) {
        if (x != 1 && y != 1) {
          __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "Don't support broadcast for MatMulOp, i0=%d, i1=%d\n",
                              x, y);
          return false;
        }
        // One of the two is 1 at this point, so the product is simply the other extent, including
        // when that is 0.
        out->dims[pos].extent = x * y;
      }
    }
    // The rows come from A and the columns from B, each taken from the dimension that was not
    // matched as the shared extent.
    out->dims[r - 2].extent = tA ? A->dims[a - 1].extent : A->dims[a - 2].extent;
    out->dims[r - 1].extent = tB ? B->dims[b - 2].extent : B->dims[b - 1].extent;
    getTensorDescription(out)->format = getTensorDescription(A)->format;
    return true;
  }

  float estimateFlops(const ModelOp* op, const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) const override {
    const Tensor* out = outputs[0];
    const Tensor* A = inputs[0];
    // Two extents of each tensor are read below, so tensors of lower rank use the base class
    // estimate.
    if (A->dimensionCount < 2 || out->dimensionCount < 2) return ShapeRule::estimateFlops(op, inputs, outputs);
    const MatMulParams* p = op->paramsAsMatMulParams();
    const float K = float(p != nullptr && p->transposeA() ? A->dims[0].extent : A->dims[1].extent);
    // For plain 2-D inputs this is rows * columns * shared extent in millions: a [100, 200] output
    // with K = 50 gives 1.0.
    float f = float(out->dims[0].extent) * (1e-6f * float(out->dims[1].extent) * K);
    for (int i = 0; i <= out->dimensionCount - 3; ++i) f *= float(out->dims[i].extent);
    return f;
  }
};

// The first extent is kept and the second becomes the op's output count: [8, 512] with a count of
// 10 gives [8, 10]. A negative count is refused after it was written.
class InnerProductShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty() || inputs[0]->dimensionCount < 2) return false;
    const InnerProductParams* p = op->paramsAsInnerProductParams();
    Tensor* out = outputs[0];
    out->dimensionCount = inputs[0]->dimensionCount;
    out->dims[0].extent = inputs[0]->dims[0].extent;
    out->dims[1].extent = p != nullptr ? p->outputCount() : 0;
    out->type = kFloat32;
    getTensorDescription(out)->format = getTensorDescription(inputs[0])->format;
    return out->dims[1].extent >= 0;
  }
};

// Serves both LSTM and RNN. An LSTM with a single output takes a short path of its own; otherwise
// the two ops differ only in how many state outputs they need.
class LSTMShapeRule : public ShapeRule {
 public:
  explicit LSTMShapeRule(bool rnn) : rnn_(rnn) {}
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty() || inputs[0]->dimensionCount < 2) return false;
    const LSTMParams* p = op->paramsAsLSTMParams();
    const int64_t O = p != nullptr ? p->outputChannels() : 0;
    const Tensor* in = inputs[0];
    const DataFormat format = getTensorDescription(in)->format;
    if (!rnn_ && outputs.size() == 1) {
      Tensor* out = outputs[0];
      // Only the first two extents survive the copy, as the rank is forced to 4 and the last two
      // are replaced. A [20, 1, 80] input with 256 output channels gives [20, 1, 1, 256].
      copyShape(in, out);
      out->dimensionCount = 4;
      out->dims[2].extent = 1;
      // The clamp keeps the conversion to int in range; a negative count is still caught by the
      // return below.
      out->dims[3].extent = int(std::min<int64_t>(O, INT32_MAX));
      out->type = kFloat32;
      getTensorDescription(out)->format = format;
      return O >= 0;
    }
    // The sequence outputs [T, S, F, O] and the states [S, F, O].
    const size_t needed = rnn_ ? 2 : 3;
    if (outputs.size() < needed || inputs.size() < 2 || inputs[1]->dimensionCount < 1) return false;
    // S is taken from the first extent of input 1, which is why that input is required on this
    // path. With T = 10, S = 1, F = 2 and O = 64 the sequence is [10, 1, 2, 64] and each state [1,
    // 2, 64].
    const int64_t T = in->dims[0].extent, F = in->dims[1].extent, S = inputs[1]->dims[0].extent;
    if (!setExtents(outputs[0], {T, S, F, O})) return false;
    for (size_t i = 1; i < needed; ++i)
      if (!setExtents(outputs[i], {S, F, O})) return false;
    for (size_t i = 0; i < needed; ++i) getTensorDescription(outputs[i])->format = format;
    return true;
  }

 private:
  // Fixed at registration: true for the instance installed for RNN, false for the one for LSTM.
  bool rnn_;
};

// Each output, however many there are, gets the shape of input 1. Whole dimension entries are
// copied, not just the extents.
class LSTMBlockCellShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2) return false;
    for (Tensor* out : outputs) {
      out->dimensionCount = inputs[1]->dimensionCount;
      for (int i = 0; i < out->dimensionCount; ++i) out->dims[i] = inputs[1]->dims[i];
    }
    return true;
  }
};

class RNNSequenceGRUShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty() || inputs[0]->dimensionCount < 2) return false;
    const RNNParams* p = op->paramsAsRNNParams();
    // Two directions when bidirectional, otherwise one; the count becomes an extent of its own in
    // each output.
    const int64_t D = p != nullptr && p->bidirectional() ? 2 : 1;
    const int64_t U = p != nullptr ? p->numUnits() : 0;
    const Tensor* in = inputs[0];
    const DataFormat format = getTensorDescription(in)->format;
    Tensor* out = outputs[0];
    getTensorDescription(out)->format = format;
    out->type = in->type;
    const int64_t T = in->dims[0].extent, B = in->dims[1].extent;
    // Without keepAllOutputs there is no time dimension and only output 0 is shaped. The comma
    // expression runs computeStrides only after the extents were accepted, and then yields true.
    if (p == nullptr || !p->keepAllOutputs()) return setExtents(out, {D, B, U}) && (computeStrides(out), true);
    if (!setExtents(out, {T, D, B, U})) return false;
    computeStrides(out);
    // The final state is an optional extra beside the full sequence. With T = 5, B = 3, U = 16 and
    // both directions, output 0 is [5, 2, 3, 16] and this one [2, 3, 16].
    if (outputs.size() > 1) {
      Tensor* last = outputs[1];
      if (!setExtents(last, {D, B, U})) return false;
      last->type = in->type;
      getTensorDescription(last)->format = format;
    }
    return true;
  }
};

}  // namespace

// MatMul and BatchMatMul get separate instances of one rule, while the flag passed to
// LSTMShapeRule is what tells LSTM from RNN.
void registerMatrixRecurrentShapeRules() {
  installShapeRule(shapeRuleTable(), new MatMulShapeRule, OpType_MatMul);
  installShapeRule(shapeRuleTable(), new MatMulShapeRule, OpType_BatchMatMul);
  installShapeRule(shapeRuleTable(), new InnerProductShapeRule, OpType_InnerProduct);
  installShapeRule(shapeRuleTable(), new LSTMShapeRule(false), OpType_LSTM);
  installShapeRule(shapeRuleTable(), new LSTMBlockCellShapeRule, OpType_LSTMBlockCell);
  installShapeRule(shapeRuleTable(), new LSTMShapeRule(true), OpType_RNN);
  installShapeRule(shapeRuleTable(), new RNNSequenceGRUShapeRule, OpType_RNNSequenceGRU);
}

}  // namespace hnq
