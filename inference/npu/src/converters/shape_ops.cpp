// Reshape, Squeeze/Unsqueeze and Transpose as "Reshape" or "Permute";
// Scale as "Scale" with constant factors and bias; UnaryOp as "Activation"
// (absolute value), "Neg", "Sqrt" or "Exp"; Softmax as "Softmax" or, for very
// wide channels, a chain of elementary operators.
#include <algorithm>
#include <cstring>

#include "converter_common.h"

namespace hnq {
namespace {

using Ints = std::vector<int64_t>;

// Builds NPU operators for operations that rearrange a tensor or work on its elements, plus
// softmax along one axis. The recurring difficulty is layout: the engine may hold a tensor
// channels-last while the NPU works channel-first, so shapes pass through tensorShapeToNpu4D and
// axes through convertAxisToNpu before they reach an attribute. As elsewhere, accepts screens the
// op and onResize maps inputs, finds the producer and registers the new operators. Transpose
// settles its order at construction, while Scale and Softmax hold their constant operators as
// members.
bool sameExtents(const Tensor* a, const Tensor* b) {
  if (a->dimensionCount != b->dimensionCount) return false;
  for (int k = 0; k < a->dimensionCount; ++k)
    if (a->extent(k) != b->extent(k)) return false;
  return true;
}

// The target shape is taken from the output tensor and not from the op's parameters, so the
// output's extents must be set before onResize runs.
class HiAiReshapeConverter : public HiAiOpConverter {
 public:
  HiAiReshapeConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&) : HiAiOpConverter(backend, op) {}
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    return hasName(op) && !outputs.empty() && inputHasProducer(backend, op, inputs, 0);
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    const std::string n = opName();
    auto reshape = std::make_shared<ge::Operator>(n, "Reshape");
    // Both shapes are in the NPU's order: batch, channels, height, width.
    const Ints in = tensorShapeToNpu4D(inputs[0]), out = tensorShapeToNpu4D(outputs[0]);
    OperatorPtr p = mNpuBackend->producerOfTensor(inputIndex(mOp, 0));
    if (!p) return NOT_SUPPORTED;
    // The detour through NHWC is needed only when elements would otherwise land in the wrong
    // place. With equal engine extents or equal NPU shapes nothing has to move, and a
    // channel-first input already has its elements in the NPU's order; one "Reshape" serves all
    // these cases.
    const bool permuting =
        getTensorDescription(inputs[0])->format == DataFormat_NHWC && !sameExtents(inputs[0], outputs[0]) && in != out;
    if (!permuting) {
      reshape->SetInput("tensor", *p).SetAttr("shape", ge::AttrValue::CreateFrom(out));
      mNpuBackend->registerOutputOps(mOp, {reshape}, outputs);
      return NO_ERROR;
    }
    // The engine's element order of an NHWC tensor is kept: into NHWC order,
    // reshaped there, back to the NPU's NCHW.
    auto first = std::make_shared<ge::Operator>(n + "_perm1", "Permute");
    auto second = std::make_shared<ge::Operator>(n + "_perm2", "Permute");
    first->SetInput("x", *p).SetAttr("order", ge::AttrValue::CreateFrom(Ints{0, 2, 3, 1}));
    // The output's NPU shape rewritten channels-last. Reshaping NHWC {1, 2, 3, 4} to {1, 3, 2, 4}:
    // the input is {1, 4, 2, 3} on the NPU, the first permute makes it {1, 2, 3, 4}, this step {1,
    // 3, 2, 4}, and the last permute {1, 4, 3, 2}, which equals out.
    reshape->SetInput("tensor", *first).SetAttr("shape", ge::AttrValue::CreateFrom(Ints{out[0], out[2], out[3], out[1]}));
    second->SetInput("x", *reshape).SetAttr("order", ge::AttrValue::CreateFrom(Ints{0, 3, 1, 2}));
    mNpuBackend->registerOutputOps(mOp, {first, reshape, second}, outputs);
    return NO_ERROR;
  }
};

// Adds only the acceptance test; constructor and graph building are inherited. Registered for both
// Squeeze and Unsqueeze, since either one changes just the extents.
class HiAiSqueezeConverter : public HiAiReshapeToOutputConverter {
 public:
  using HiAiReshapeToOutputConverter::HiAiReshapeToOutputConverter;
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    return hasName(op) && !outputs.empty() && inputHasProducer(backend, op, inputs, 0);
  }
};

class HiAiTransposeConverter : public HiAiOpConverter {
 public:
  // The order is worked out here from the values of input 1, by the same function accepts uses, so
  // an accepted op gets a non-empty order as long as the inputs are unchanged.
  HiAiTransposeConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>& inputs)
      : HiAiOpConverter(backend, op), mPerm(permutation(inputs)) {}

  // The NPU order of a rank-4 input of any layout or a rank-3 NHWC input;
  // other ranks are left to the CPU (empty order).
  static Ints permutation(const std::vector<Tensor*>& inputs) {
    if (inputs.size() < 2 || inputs[1]->host == nullptr || inputs[1]->type != kInt32) return {};
    const Tensor* x = inputs[0];
    const bool nhwc = getTensorDescription(x)->format == DataFormat_NHWC;
    const int r = x->dimensionCount;
    // Input 1 must hold exactly one entry per dimension, which also bounds the reads in the loop
    // below.
    if (inputs[1]->dimensionCount < 1 || inputs[1]->extent(0) != r || !(r == 4 || (r == 3 && nhwc))) return {};
    Ints perm;
    for (int k = 0; k < r; ++k) {
      // A negative result marks an axis that has no NPU counterpart, and the whole order is given
      // up.
      const int32_t axis = convertAxisToNpu(x, inputs[1]->data<int32_t>()[k]);
      if (axis < 0) return {};
      perm.push_back(axis);
    }
    // A rank-3 tensor gets a leading batch that stays in place. The three converted axes must then
    // be 1 to 3 in some order; a 0 among them would be a duplicate and fail the check at the end.
    if (r == 3) perm.insert(perm.begin(), 0);
    // So far the entries follow the engine's output dimensions, batch, height, width, channels;
    // the NPU wants them listed for batch, channels, height, width. Swapping height and width, the
    // engine's {0, 2, 1, 3}, converts to {0, 3, 2, 1} and is reordered here to {0, 1, 3, 2}:
    // channels stay, the last two change places.
    if (nhwc) perm = {perm[0], perm[3], perm[1], perm[2]};
    Ints sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    // Sorting exposes a repeated or missing axis: {0, 2, 2, 1} sorts to {0, 1, 2, 2} and yields
    // the empty order, which accepts reads as a refusal.
    return sorted == Ints{0, 1, 2, 3} ? perm : Ints{};
  }
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    return hasName(op) && !outputs.empty() && !permutation(inputs).empty() && inputHasProducer(backend, op, inputs, 0);
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    OperatorPtr p = mNpuBackend->findProducerOp(mOp, 0);
    if (!p) return NOT_SUPPORTED;
    OperatorPtr op;
    // An order that moves nothing on the NPU needs no permute; a "Reshape" to the output's shape
    // passes the elements through.
    if (mPerm == Ints{0, 1, 2, 3}) {
      op = std::make_shared<ge::Operator>(opName(), "Reshape");
      op->SetInput("tensor", *p).SetAttr("shape", ge::AttrValue::CreateFrom(tensorShapeToNpu4D(outputs[0])));
    } else {
      op = std::make_shared<ge::Operator>(opName(), "Permute");
      op->SetInput("x", *p).SetAttr("order", ge::AttrValue::CreateFrom(mPerm));
    }
    mNpuBackend->registerOutputOps(mOp, {op}, outputs);
    return NO_ERROR;
  }

 private:
  // NPU axis for each NPU output dimension. Later resizes reuse it without reading input 1 again.
  Ints mPerm;
};

class HiAiScaleConverter : public HiAiOpConverter {
 public:
  HiAiScaleConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&) : HiAiOpConverter(backend, op) {}
  // Needs a factor and a bias per channel.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&,
                      const ModelOp* op) {
    const ScaleParams* p = op->paramsAsScaleParams();
    if (!hasName(op) || p == nullptr || p->scaleData() == nullptr || p->biasData() == nullptr) return false;
    if (!inputHasProducer(backend, op, inputs, 0)) return false;
    // Index 1 is the channel count in NPU order whatever the engine's layout. Comparing both sizes
    // with it ensures that the constants built later match the input's channels.
    const int64_t c = tensorShapeToNpu4D(inputs[0])[1];
    return int64_t(p->scaleData()->size()) == c && int64_t(p->biasData()->size()) == c;
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    const std::string n = opName();
    const ScaleParams* p = mOp->paramsAsScaleParams();
    auto scale = std::make_shared<ge::Operator>(n + "_scale", "Scale");
    OperatorPtr x = mNpuBackend->findProducerOp(mOp, 0);
    if (!x) return NOT_SUPPORTED;
    const int64_t cs = p->scaleData()->size(), cb = p->biasData()->size();
    // One float per channel, shaped to spread over batch, height and width; the byte count is four
    // per value, so 32 channels take 128 bytes.
    mConstFilter = makeConstOperator(n + "_filter_const", {1, cs, 1, 1}, p->scaleData()->data(), size_t(cs) * 4);
    mConstBias = makeConstOperator(n + "_bias_const", {1, cb, 1, 1}, p->biasData()->data(), size_t(cb) * 4);
    scale->SetInput("x", *x).SetInput("filter", *mConstFilter).SetInput("bias", *mConstBias);
    // Can be fixed to true because accepts refuses an op without bias data.
    scale->SetAttr("has_bias_value", ge::AttrValue::CreateFrom(true));
    mNpuBackend->registerOutputOps(mOp, {scale}, outputs);
    return NO_ERROR;
  }

 private:
  // The constants are not in the list given to registerOutputOps, so the converter holds its own
  // reference to them.
  OperatorPtr mConstFilter, mConstBias;
};

// An op without parameters gets code 0, the absolute value. accepts and onResize both go through
// this function, so they judge the same code.
int32_t unaryCode(const ModelOp* op) {
  const UnaryOpParams* p = op->paramsAsUnaryOpParams();
  return p != nullptr ? p->opType() : 0;
}

class HiAiUnaryOpConverter : public HiAiOpConverter {
 public:
  HiAiUnaryOpConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&) : HiAiOpConverter(backend, op) {}
  // Operations without an NPU operator stay on the CPU.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&,
                      const ModelOp* op) {
    const int32_t code = unaryCode(op);
    // This set must match the choice of type in onResize. There "Exp" is the fall-through for 7,
    // so a code admitted here without a branch of its own there would silently become an
    // exponential.
    if (code != 0 && code != 1 && code != 5 && code != 7) {
      NPU_LOGE("unary not support this case : %d \n", code);
      return false;
    }
    return hasName(op) && inputHasProducer(backend, op, inputs, 0);
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    OperatorPtr p = mNpuBackend->findProducerOp(mOp, 0);
    if (!p) return NOT_SUPPORTED;
    const int32_t code = unaryCode(mOp);
    const char* type = code == 0 ? "Activation" : code == 1 ? "Neg" : code == 5 ? "Sqrt" : "Exp";
    auto op = std::make_shared<ge::Operator>(opName(), type);
    op->SetInput("x", *p);
    // Only "Activation" takes a mode, which selects the function; the other three types name
    // theirs.
    if (code == 0) op->SetAttr("mode", ge::AttrValue::CreateFrom(int64_t(6)));
    mNpuBackend->registerOutputOps(mOp, {op}, outputs);
    return NO_ERROR;
  }
};

// The axis is still in the engine's numbering, and both callers convert it before use. Without
// parameters it is axis 0.
int32_t softmaxAxis(const ModelOp* op) {
  const AxisParams* p = op->paramsAsAxisParams();
  return p != nullptr ? p->axis() : 0;
}

class HiAiSoftmaxConverter : public HiAiOpConverter {
 public:
  HiAiSoftmaxConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&) : HiAiOpConverter(backend, op) {}
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&,
                      const ModelOp* op) {
    if (!hasName(op) || !inputHasProducer(backend, op, inputs, 0)) return false;
    // The axis must have an NPU counterpart; onResize converts it again and uses the result
    // untested.
    return convertAxisToNpu(inputs[0], softmaxAxis(op)) >= 0;
  }
  // Very wide channels (above 10000, one column, as many rows as batches) go
  // through elementary operators: exp(x - m) / sum exp(x - m). The shift m is
  // the maximum along the axis, so no term overflows and the largest is 1. A
  // fixed shift (50, say) keeps binary16's terms finite and non-zero only for
  // inputs near it: ordinary logits would all underflow and give 0 / 0.
  static bool wide(const Tensor* in) {
    const Ints s = tensorShapeToNpu4D(in);
    // All three conditions must hold. {1, 20000, 1, 1} takes the long way; {1, 10000, 1, 1} does
    // not, as the limit is exclusive, nor does {1, 20000, 2, 1}, whose two rows differ from its
    // one batch.
    return s[1] > 10000 && s[3] == 1 && s[0] == s[2];
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    OperatorPtr p = mNpuBackend->findProducerOp(mOp, 0);
    if (!p) return NOT_SUPPORTED;
    const std::string n = opName();
    const int64_t axis = convertAxisToNpu(inputs[0], softmaxAxis(mOp));
    if (!wide(inputs[0])) {
      auto op = std::make_shared<ge::Operator>(n, "Softmax");
      op->SetInput("x", *p);
      op->SetAttr("axis", ge::AttrValue::CreateFrom(axis));
      op->SetAttr("algo", ge::AttrValue::CreateFrom(int64_t(1)));
      mNpuBackend->registerOutputOps(mOp, {op}, outputs);
      return NO_ERROR;
    }
    // Narrowed to int32 because the constant below is declared DT_INT32 and filled with exactly
    // four bytes; the "axis" attribute above takes the int64 value instead.
    const int32_t axisValue = int32_t(axis);
    mConstAxis = std::make_shared<ge::Operator>(n + "_axis", "Const");
    auto axisTensor = std::make_shared<ge::Tensor>(ge::TensorDesc(ge::Shape({1}), ge::FORMAT_ND, ge::DT_INT32));
    axisTensor->SetData(reinterpret_cast<const uint8_t*>(&axisValue), 4);
    mConstAxis->SetAttr("value", ge::AttrValue::CreateFrom(axisTensor));
    // The reduced axis stays as an extent of 1, so the maximum and the sum line up with the full
    // tensor when "Sub" and "Mul" combine them.
    const auto keep = ge::AttrValue::CreateFrom(true);
    // For the values 1, 2, 3 along the axis the maximum is 3, the differences are -2, -1, 0, the
    // exponentials about 0.135, 0.368, 1, and their sum 1.503. Its reciprocal 0.665 scales them to
    // 0.090, 0.245, 0.665, which add up to 1.
    auto max = std::make_shared<ge::Operator>(n + "_max", "ReduceMax");
    max->SetInput("x", *p).SetInput("axes", *mConstAxis).SetAttr("keep_dims", keep);
    auto sub = std::make_shared<ge::Operator>(n + "_sub", "Sub");
    sub->SetInput("x1", *p).SetInput("x2", *max);
    auto exp = std::make_shared<ge::Operator>(n + "_exp", "Exp");
    exp->SetInput("x", *sub);
    auto sum = std::make_shared<ge::Operator>(n + "_sum", "ReduceSum");
    sum->SetInput("x", *exp).SetInput("w", *mConstAxis).SetAttr("keep_dims", keep);
    // The division is done as one reciprocal of the sum and a multiplication. The sum cannot be
    // zero for finite inputs, since the largest element contributes exp(0) = 1.
    auto rec = std::make_shared<ge::Operator>(n + "_rec", "Reciprocal");
    rec->SetInput("x", *sum);
    auto mul = std::make_shared<ge::Operator>(n + "_mul", "Mul");
    mul->SetInput("x", *exp).SetInput("y", *rec);
    // Listed so that each operator follows the ones it reads from, with the one that yields the
    // softmax last.
    mNpuBackend->registerOutputOps(mOp, {max, sub, exp, sum, rec, mul}, outputs);
    return NO_ERROR;
  }

 private:
  // One constant feeds both reductions, so maximum and sum run along the same axis.
  OperatorPtr mConstAxis;
};

}  // namespace

void registerHiAiReshapeConverter() { registerConverterFor<HiAiReshapeConverter>({OpType_Reshape}); }
void registerHiAiScaleConverter() { registerConverterFor<HiAiScaleConverter>({OpType_Scale}); }
void registerHiAiSoftmaxConverter() { registerConverterFor<HiAiSoftmaxConverter>({OpType_Softmax}); }
// Two op types share this converter; the other functions here register one type each.
void registerHiAiSqueezeConverter() { registerConverterFor<HiAiSqueezeConverter>({OpType_Squeeze, OpType_Unsqueeze}); }
void registerHiAiTransposeConverter() { registerConverterFor<HiAiTransposeConverter>({OpType_Transpose}); }
void registerHiAiUnaryOpConverter() { registerConverterFor<HiAiUnaryOpConverter>({OpType_UnaryOp}); }

}  // namespace hnq
