// Float convolutions as "Convolution" or "ConvolutionDepthwise" with weight
// and bias constants, a fused ReLU or ReLU6 as an "Activation" behind them.
#include "hnq_core/convolution_common.h"
#include "converter_common.h"

namespace hnq {
namespace {

// The float weights of the op: decoded quantised ones, else the plain vector.
bool resolveWeights(const ModelOp* op, std::shared_ptr<DecodedWeights>& holder, const float*& weights, int64_t& count) {
  // The parameters are used untested here; accepts checks them for null before calling.
  const ConvParams* conv = op->paramsAsConvParams();
  weights = nullptr;
  count = 0;
  if (conv->quantWeights() != nullptr) {
    // holder shares ownership of the decoded buffer, and weights will point into it. A caller must
    // keep its holder for as long as it reads the weights.
    holder = ConvolutionCommon::decodeQuantizedWeights(conv->quantWeights(), true, false);
    if (!holder) {
      NPU_LOGE("Memory not Enough, can't extract QORB Convolution: %s \n", op->name()->c_str());
      return false;
    }
    if (holder->floatWeights.get() == nullptr) {
      // Decoding without float values is no failure: control falls through to the plain weight
      // vector below.
      NPU_LOGI("quanCommon->weightFloat.get() == nullptr \n");
    } else {
      weights = holder->floatWeights.get();
      count = int64_t(holder->floatWeights.count());
      return true;
    }
  }
  if (conv->weight() != nullptr) {
    weights = conv->weight()->data();
    count = int64_t(conv->weight()->size());
  }
  // True does not promise weights. With neither source present the pointer is still null and count
  // is 0, which is why both callers test the pointer as well.
  return true;
}

// One converter for both kinds of convolution. The flag selects the operator type, its input and
// attribute names and the way the bias constant is made; weights, geometry and fused activation
// are handled alike.
template <bool kDepthwise>
class HiAiConvolutionConverter : public HiAiOpConverter {
 public:
  HiAiConvolutionConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&)
      : HiAiOpConverter(backend, op) {}

  // The op needs its geometry, weights that fill whole {oc, ic, kh, kw}
  // blocks, a bias of oc values when it has one, and an operator for input 0.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&,
                      const ModelOp* op) {
    const ConvParams* conv = op->paramsAsConvParams();
    if (!hasName(op) || conv == nullptr || conv->common() == nullptr || inputs.size() != 1) return false;
    if (!inputHasProducer(backend, op, inputs, 0)) return false;
    const ConvCommon* c = conv->common();
    const int64_t oc = c->outputCount();
    std::shared_ptr<DecodedWeights> holder;
    const float* w = nullptr;
    int64_t count = 0;
    if (!resolveWeights(op, holder, w, count) || w == nullptr) return false;
    // For a 3 x 3 kernel and 32 outputs a block is 3 * 3 * 32 = 288 values. 864 weights give 3
    // input channels, 288 give 1, and 900 are refused because they leave a remainder.
    if (weightInputChannels(count, c->kernelX(), c->kernelY(), oc) == 0) return false;
    if (conv->bias() != nullptr && int64_t(conv->bias()->size()) != oc) return false;
    return true;
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    const std::string n = opName();
    const ConvParams* conv = mOp->paramsAsConvParams();
    const ConvCommon* c = conv->common();
    const int64_t kw = c->kernelX(), kh = c->kernelY(), oc = c->outputCount();
    // Weights are resolved anew on each resize, as accepts let go of its own holder on return.
    // This one must stay in scope until the weight constant has been made from its buffer.
    std::shared_ptr<DecodedWeights> holder;
    const float* weights = nullptr;
    int64_t count = 0;
    if (!resolveWeights(mOp, holder, weights, count) || weights == nullptr) return NOT_SUPPORTED;
    auto op = kDepthwise ? std::make_shared<ge::Operator>(n, "ConvolutionDepthwise", 3)
                         : std::make_shared<ge::Operator>(n, "Convolution");
    OperatorPtr producer = mNpuBackend->findProducerOp(mOp, 0);
    if (!producer) return NOT_SUPPORTED;
    const int64_t ic = weightInputChannels(count, kw, kh, oc);
    if (ic == 0) return NOT_SUPPORTED;
    // The shape puts kernel height before width, the reverse of the engine's X, Y order. The byte
    // size is count * 4 because the values are floats.
    mConstWeight = makeConstOperator(n + "_w_const", {oc, ic, kh, kw}, weights, size_t(count) * 4);
    // Drops the bias of an earlier resize, because the branches below test this member to decide
    // whether to connect a bias input.
    mConstBias.reset();
    if (conv->bias() != nullptr)
      mConstBias = makeConstOperator(n + "_b_const", {1, oc, 1, 1}, conv->bias()->data(), conv->bias()->size() * 4,
                                     ge::DT_FLOAT, !kDepthwise);
    const int padType = c->padMode();
    // The engine has one amount per direction, so each is given twice, the vertical pair first:
    // padY 1 and padX 2 become {1, 1, 2, 2}.
    const std::vector<int64_t> pads = {c->padY(), c->padY(), c->padX(), c->padX()};
    // The two operators name the same things differently: filter, bias, strides and dilations
    // here; w, b, stride and dilation below. A change to the geometry has to be made in both
    // branches.
    if (kDepthwise) {
      op->SetInput("x", *producer).SetInput("filter", *mConstWeight);
      if (mConstBias) op->SetInput("bias", *mConstBias);
      op->SetAttr("strides", ge::AttrValue::CreateFrom(std::vector<int64_t>{c->strideY(), c->strideX()}));
      op->SetAttr("dilations", ge::AttrValue::CreateFrom(std::vector<int64_t>{c->dilateY(), c->dilateX()}));
      op->SetAttr("pads", ge::AttrValue::CreateFrom(pads));
      op->SetAttr("pad_mode", ge::AttrValue::CreateFrom(std::string(padType == 2 ? "SAME" : "VALID")));
    } else {
      // Registers the optional input under the name that the bias is connected to below.
      op->OptionalInputRegister("b");
      op->SetInput("x", *producer).SetInput("w", *mConstWeight);
      // Without a bias vector the optional bias input stays unconnected.
      if (mConstBias) op->SetInput("b", *mConstBias);
      op->SetAttr("kernel", ge::AttrValue::CreateFrom(std::vector<int64_t>{kh, kw}));
      op->SetAttr("mode", ge::AttrValue::CreateFrom(int64_t(1)));
      op->SetAttr("stride", ge::AttrValue::CreateFrom(std::vector<int64_t>{c->strideY(), c->strideX()}));
      op->SetAttr("dilation", ge::AttrValue::CreateFrom(std::vector<int64_t>{c->dilateY(), c->dilateX()}));
      op->SetAttr("group", ge::AttrValue::CreateFrom(int64_t(c->group())));
      op->SetAttr("pad", ge::AttrValue::CreateFrom(pads));
      op->SetAttr("pad_mode", ge::AttrValue::CreateFrom(int64_t(padType == 1 ? 5 : padType == 2 ? 6 : 0)));
      op->SetAttr("num_output", ge::AttrValue::CreateFrom(oc));
    }
    // Comes last, when the operator has its inputs and attributes, since it hands the operator to
    // the back end as the op's output. It also assigns mRelu when no activation is fused; that
    // operator is then left unregistered.
    registerWithFusedActivation(mNpuBackend, mOp, n, op, c, mRelu, outputs);
    return NO_ERROR;
  }

 private:
  // The constants and the activation are kept as members, so the converter holds them after
  // onResize returns; the next resize replaces them.
  OperatorPtr mConstWeight;
  OperatorPtr mConstBias;
  OperatorPtr mRelu;
};

}  // namespace

void registerHiAiConvolutionConverter() {
  registerConverterFor<HiAiConvolutionConverter<false>>({OpType_Convolution});
}
void registerHiAiConvolutionDepthwiseConverter() {
  registerConverterFor<HiAiConvolutionConverter<true>>({OpType_ConvolutionDepthwise});
}

}  // namespace hnq
