// Deconvolution as "ConvTranspose" with weight and bias constants as stored,
// a fused ReLU or ReLU6 as an "Activation" behind it.
#include "converter_common.h"

namespace hnq {
namespace {

// Builds a transposed convolution from an op whose weights are plain floats. accepts derives the
// input channels from the weight count and compares them with the input tensor, so that onResize
// can derive them again from the count alone. onResize maps the graph input, looks up its
// producer, wraps weights and bias as constants, sets the geometry and finally registers the
// operator with its optional activation. The constants are kept as members between resizes.
class HiAiDeconvolutionConverter : public HiAiOpConverter {
 public:
  HiAiDeconvolutionConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&)
      : HiAiOpConverter(backend, op) {}

  // The op needs its geometry and float weights filling whole {inC, outC,
  // kh, kw} blocks (weights stored only in quantised form, grouped weights and
  // an output shape taken from an input stay on the CPU).
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&,
                      const ModelOp* op) {
    const ConvParams* conv = op->paramsAsConvParams();
    if (!hasName(op) || conv == nullptr || conv->common() == nullptr || conv->weight() == nullptr) return false;
    const ConvCommon* c = conv->common();
    // These tests come after the null checks above because they read the geometry.
    if (inputs.size() != 1 || c->hasOutputShape() || c->group() != 1) return false;
    // With a 2 x 2 kernel and 8 outputs a block is 32 values, so 512 weights give 16 input
    // channels. A count that does not fill whole blocks gives 0 and is refused below.
    const int64_t ic = weightInputChannels(conv->weight()->size(), c->kernelX(), c->kernelY(), c->outputCount());
    if (ic == 0) return false;
    if (conv->bias() != nullptr && int64_t(conv->bias()->size()) != c->outputCount()) return false;
    // The weight count alone cannot show that the weights fit this input: in NPU order its channel
    // extent, at index 1, must equal the derived count.
    return inputHasProducer(backend, op, inputs, 0) && tensorShapeToNpu4D(inputs[0])[1] == ic;
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    const std::string n = opName();
    const ConvParams* conv = mOp->paramsAsConvParams();
    const ConvCommon* c = conv->common();
    const int64_t kx = c->kernelX(), ky = c->kernelY(), oc = c->outputCount();
    const int64_t d = conv->weight()->size();
    const int64_t ic = weightInputChannels(d, kx, ky, oc);
    if (ic == 0) return NOT_SUPPORTED;
    auto op = std::make_shared<ge::Operator>(n, "ConvTranspose", 3);
    OperatorPtr x = mNpuBackend->findProducerOp(mOp, 0);
    if (!x) return NOT_SUPPORTED;
    // Input channels come first, unlike in the forward convolution, whose weights are {oc, ic, kh,
    // kw}. The values are passed in their stored order; only the shape describes them.
    mConstWeight = makeConstOperator(n + "_w_const", {ic, oc, ky, kx}, conv->weight()->data(), size_t(d) * 4);
    op->SetInput("x", *x).SetInput("filter", *mConstWeight);
    if (conv->bias() != nullptr) {
      mConstBias = makeConstOperator(n + "_b_const", {1, oc, 1, 1}, conv->bias()->data(), conv->bias()->size() * 4);
      op->SetInput("bias", *mConstBias);
    }
    // Modes 1 and 2 have names of their own; any other value becomes "SPECIFIC". The pads below
    // are set in each case.
    const char* padMode = c->padMode() == 1 ? "VALID" : c->padMode() == 2 ? "SAME" : "SPECIFIC";
    op->SetAttr("strides", ge::AttrValue::CreateFrom(std::vector<int64_t>{c->strideY(), c->strideX()}));
    op->SetAttr("dilations", ge::AttrValue::CreateFrom(std::vector<int64_t>{c->dilateY(), c->dilateX()}));
    // This is 1 for an op that passed accepts, which refuses grouped weights.
    op->SetAttr("groups", ge::AttrValue::CreateFrom(int64_t(c->group())));
    op->SetAttr("pads", ge::AttrValue::CreateFrom(std::vector<int64_t>{c->padY(), c->padY(), c->padX(), c->padX()}));
    op->SetAttr("pad_mode", ge::AttrValue::CreateFrom(std::string(padMode)));
    // The operator must be complete by now, as this registers it, or the activation behind it, as
    // the source of the op's output.
    registerWithFusedActivation(mNpuBackend, mOp, n, op, c, mRelu, outputs);
    return NO_ERROR;
  }

 private:
  OperatorPtr mConstWeight, mConstBias, mRelu;
};

}  // namespace

void registerHiAiDeconvolutionConverter() {
  registerConverterFor<HiAiDeconvolutionConverter>({OpType_Deconvolution});
}

}  // namespace hnq
