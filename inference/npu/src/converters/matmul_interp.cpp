// MatMul as "MatMul" between 2-D "Reshape"s of its operands (a constant
// right-hand matrix as a constant operator), reshaped back to the NPU's four
// dimensions; Interp as "ResizeNearestNeighbor" or "ResizeBilinear" to the
// output's size.
#include "converter_common.h"

namespace hnq {
namespace {

using Ints = std::vector<int64_t>;

bool isMatrix(const Tensor* t) { return t->dimensionCount == 2 && channelFirst(t); }

class HiAiMatMulConverter : public HiAiOpConverter {
 public:
  HiAiMatMulConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>& inputs)
      : HiAiOpConverter(backend, op) {
    if (inputs.size() != 2 || (constantWeight(inputs[1]) && inputs[1]->dimensionCount != 2)) {
      valid_ = false;
      return;
    }
    if (constantWeight(inputs[1]))
      mConstWeight = makeConstOperator(opName() + "_w_const", {inputs[1]->extent(0), inputs[1]->extent(1)},
                                       inputs[1]->host, size_t(inputs[1]->elementCount()) * 4);
  }
  static bool constantWeight(const Tensor* t) { return isConstant(t) && t->host != nullptr && t->type == kFloat32; }

  // Channel-first matrices hold the engine's element order on the NPU.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    if (!hasName(op) || op->paramsAsMatMulParams() == nullptr || inputs.size() != 2 || outputs.empty()) return false;
    if (!isMatrix(inputs[0]) || !isMatrix(inputs[1]) || !isMatrix(outputs[0])) return false;
    if (!inputHasProducer(backend, op, inputs, 0)) return false;
    return constantWeight(inputs[1]) || inputHasProducer(backend, op, inputs, 1);
  }
  // Both forms multiply the operands as the engine holds them (2-D
  // reshapes of their producers, or the constant) with the op's own
  // transpose flags, and reshape the product to the output's NPU shape. A
  // computed right-hand operand takes the same route as a constant one, not
  // a negated left-hand flag followed by a {1, 0} permutation and a
  // {1, e1, e0, 1} reshape: with "transpose_x1" meaning what it means for a
  // matrix product, that graph multiplies A^T (l x e for an e x l A) by an
  // l x h B, which has no product unless e equals l, and then gives
  // (A^T B)^T instead of A B.
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (!valid_) return NOT_SUPPORTED;
    mNpuBackend->mapGraphInput(inputs, mOp);
    const std::string n = opName();
    const MatMulParams* params = mOp->paramsAsMatMulParams();
    OperatorPtr a = mNpuBackend->producerOfTensor(inputIndex(mOp, 0));
    if (!a) return NOT_SUPPORTED;
    auto left = std::make_shared<ge::Operator>(n + "_reshape", "Reshape");
    left->SetInput("tensor", *a).SetAttr("shape", ge::AttrValue::CreateFrom(Ints{inputs[0]->extent(0), inputs[0]->extent(1)}));
    std::vector<OperatorPtr> ops{left};
    auto matMul = std::make_shared<ge::Operator>(n, "MatMul");
    matMul->SetInput("x1", *left);
    if (mConstWeight) {
      matMul->SetInput("x2", *mConstWeight);
    } else {
      OperatorPtr b = mNpuBackend->producerOfTensor(inputIndex(mOp, 1));
      if (!b) return NOT_SUPPORTED;
      auto right = std::make_shared<ge::Operator>(n + "_reshape2", "Reshape");
      right->SetInput("tensor", *b).SetAttr("shape", ge::AttrValue::CreateFrom(Ints{inputs[1]->extent(0), inputs[1]->extent(1)}));
      matMul->SetInput("x2", *right);
      ops.push_back(right);
    }
    matMul->SetAttr("transpose_x1", ge::AttrValue::CreateFrom(params->transposeA()))
        .SetAttr("transpose_x2", ge::AttrValue::CreateFrom(params->transposeB()));
    ops.push_back(matMul);
    ops.push_back(reshapeToOutput(n + "_reshape3", *matMul, outputs[0]));
    mNpuBackend->registerOutputOps(mOp, ops, outputs);
    return NO_ERROR;
  }

 private:
  OperatorPtr mConstWeight;
};

class HiAiInterpConverter : public HiAiOpConverter {
 public:
  HiAiInterpConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&) : HiAiOpConverter(backend, op) {}

  // Source coordinates with aligned corners: (in - 1) / (out - 1) per step.
  static bool alignedCorners(const InterpParams* p) {
    return p->ctm() == CoordinateTransformationMode_AlignCorners ||
           (p->ctm() == CoordinateTransformationMode_Legacy && p->alignCorners());
  }
  // The NPU's resizes map output i to input i x scale (scale in / out, or
  // with aligned corners (in - 1) / (out - 1)); nearest takes the lower
  // neighbour, bilinear blends two, and a cubic resize (type 3) is taken as
  // bilinear too. Interps mapping otherwise (half-pixel centres, offsets or
  // scales of the model's own, rounded nearest) stay on the CPU.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    const InterpParams* p = op->paramsAsInterpParams();
    if (!hasName(op) || p == nullptr || inputs.size() != 1 || outputs.empty()) return false;
    if (inputs[0]->dimensionCount != 4 || outputs[0]->dimensionCount != 4) return false;
    if (p->heightScale() > 0.0f && p->widthScale() > 0.0f) return false;
    const bool legacy = p->ctm() == CoordinateTransformationMode_Legacy && !p->halfPixelCenters();
    if (!legacy && p->ctm() != CoordinateTransformationMode_AlignCorners &&
        p->ctm() != CoordinateTransformationMode_Asymmetric)
      return false;
    const bool typeFits = p->resizeType() == 2 || p->resizeType() == 3 || (p->resizeType() == 1 && !alignedCorners(p));
    return typeFits && inputHasProducer(backend, op, inputs, 0);
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    OperatorPtr p = mNpuBackend->findProducerOp(mOp, 0);
    if (!p) return NOT_SUPPORTED;
    const std::string n = opName();
    const InterpParams* params = mOp->paramsAsInterpParams();
    const Ints shape = tensorShapeToNpu4D(outputs[0]);
    const int32_t size[2] = {int32_t(shape[2]), int32_t(shape[3])};
    mConstSize = makeConstOperator(n + "_w_const", {2}, size, 8, ge::DT_INT32);
    auto resize = std::make_shared<ge::Operator>(n, params->resizeType() == 1 ? "ResizeNearestNeighbor" : "ResizeBilinear");
    resize->SetInput("x", *p).SetInput("size", *mConstSize).SetAttr("align_corners",
                                                                     ge::AttrValue::CreateFrom(alignedCorners(params)));
    mNpuBackend->registerOutputOps(mOp, {resize}, outputs);
    return NO_ERROR;
  }

 private:
  OperatorPtr mConstSize;
};

}  // namespace

void registerHiAiMatMulConverter() { registerConverterFor<HiAiMatMulConverter>({OpType_MatMul}); }
void registerHiAiInterpConverter() { registerConverterFor<HiAiInterpConverter>({OpType_Interp}); }

}  // namespace hnq
