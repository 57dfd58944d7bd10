// The engine's int8 ops on the NPU. Between NPU operators an "int8" tensor is
// a float tensor on the quantised scale (values in -127..127, not rounded):
// FloatToInt8 and Int8ToFloat are a per-channel "Scale" and a clip to ±127,
// EltwiseInt8 rescales and clips both operands and adds them, and the int8
// convolutions hand their stored int8 weights, int32 bias and per-channel
// scales to the quantised convolution operators, which quantise their float
// input with the fixed pair offset 127, scale 1.
#include <vector>

#include "converter_common.h"

namespace hnq {
namespace {

// The NPU channel count of an engine tensor.
int64_t npuChannels(const Tensor* t) { return tensorShapeToNpu4D(t)[1]; }

// A graph input feeds the NPU only as float data.
bool readsFloatGraphInputOnly(const std::vector<Tensor*>& inputs) {
  for (const Tensor* t : inputs)
    if (getTensorDescription(t)->role == ROLE_INPUT && t->type != kFloat32) return false;
  return true;
}

OperatorPtr floatConstant(const std::string& name, const std::vector<int64_t>& shape, const std::vector<float>& v) {
  return makeConstOperator(name, shape, v.data(), v.size() * 4);
}

OperatorPtr clipBound(const std::string& name, float value) { return floatConstant(name, {}, {value}); }

// "ClipByValue" of x to ±127 with its two bound constants.
OperatorPtr clip127(const std::string& name, const ge::Operator& x, OperatorPtr& lo, OperatorPtr& hi,
                    const std::string& loName, const std::string& hiName) {
  lo = clipBound(loName, -127.0f);
  hi = clipBound(hiName, 127.0f);
  auto c = std::make_shared<ge::Operator>(name, "ClipByValue", 3);
  c->SetInput("x", x).SetInput("clip_value_min", *lo).SetInput("clip_value_max", *hi);
  return c;
}

OperatorPtr scaleBy(const std::string& name, const ge::Operator& x, const ge::Operator& filter) {
  auto s = std::make_shared<ge::Operator>(name, "Scale");
  s->SetInput("x", x).SetInput("filter", filter);
  return s;
}

// One factor per channel: a list of one value serves every channel.
bool perChannel(const flatbuffers::Vector<float>* list, int64_t channels, std::vector<float>& out) {
  if (list == nullptr || channels < 1) return false;
  if (int64_t(list->size()) == channels) {
    out.assign(list->begin(), list->end());
    return true;
  }
  if (list->size() != 1) return false;
  out.assign(size_t(channels), list->Get(0));
  return true;
}

const flatbuffers::Vector<float>* tensorScales(const Int8QuantParams* q) { return q != nullptr ? q->x10() : nullptr; }

// The op's Int8QuantParams, the convolution's own table for the int8
// convolutions.
const Int8QuantParams* convQuant(const ModelOp* op) {
  const ConvParams* conv = op->paramsAsConvParams();
  return conv != nullptr ? conv->int8Params() : nullptr;
}

// op type 517 (kToInt8) or 514: clip(x · s, ±127) or clip(x, ±127) · s, s
// per channel.
template <bool kToInt8>
class HiAiQuantStepConverter : public HiAiOpConverter {
 public:
  HiAiQuantStepConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&)
      : HiAiOpConverter(backend, op) {}

  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&,
                      const ModelOp* op) {
    std::vector<float> factors;
    return hasName(op) && inputs.size() == 1 && channelFirst(inputs[0]) && readsFloatGraphInputOnly(inputs) &&
           perChannel(tensorScales(op->paramsAsInt8QuantParams()), npuChannels(inputs[0]), factors) &&
           inputHasProducer(backend, op, inputs, 0);
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    const std::string n = opName();
    const int64_t c = npuChannels(inputs[0]);
    std::vector<float> factors;
    if (!perChannel(tensorScales(mOp->paramsAsInt8QuantParams()), c, factors)) return NOT_SUPPORTED;
    OperatorPtr p = mNpuBackend->findProducerOp(mOp, 0);
    if (!p) return NOT_SUPPORTED;
    mConstFilter = floatConstant(n + "_filter_const", {1, c, 1, 1}, factors);
    if (kToInt8) {
      auto scale = scaleBy(n, *p, *mConstFilter);
      auto clip = clip127(n + "clip", *scale, mConstClipMin, mConstClipMax, n + "_clip_min", n + "_clip_max");
      mNpuBackend->registerOutputOps(mOp, {scale, clip}, outputs);
    } else {
      auto clip = clip127(n + "_clip", *p, mConstClipMin, mConstClipMax, n + "_clip_min", n + "_clip_max");
      auto scale = scaleBy(n, *clip, *mConstFilter);
      mNpuBackend->registerOutputOps(mOp, {clip, scale}, outputs);
    }
    return NO_ERROR;
  }

 private:
  OperatorPtr mConstFilter, mConstClipMax, mConstClipMin;
};

// op type 518: clip(clip(a) · s0·so + clip(b) · s1·so), every clip to ±127.
// The output's scales pair with the inputs' channel by channel; a single
// output scale serves every channel.
class HiAiEltwiseInt8Converter : public HiAiOpConverter {
 public:
  HiAiEltwiseInt8Converter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&)
      : HiAiOpConverter(backend, op) {}

  static bool factors(const ModelOp* op, int64_t channels, std::vector<float>& f0, std::vector<float>& f1) {
    const EltwiseInt8Params* p = op->paramsAsEltwiseInt8Params();
    if (p == nullptr) return false;
    const auto* q0 = tensorScales(p->x6());
    const auto* q1 = tensorScales(p->x8());
    std::vector<float> so;
    if (q0 == nullptr || q1 == nullptr || int64_t(q0->size()) != channels || int64_t(q1->size()) != channels ||
        !perChannel(tensorScales(p->x10()), channels, so))
      return false;
    f0.resize(size_t(channels));
    f1.resize(size_t(channels));
    for (size_t k = 0; k < size_t(channels); ++k) {
      f0[k] = q0->Get(uint32_t(k)) * so[k];
      f1[k] = q1->Get(uint32_t(k)) * so[k];
    }
    return true;
  }

  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&,
                      const ModelOp* op) {
    if (!hasName(op) || inputs.size() != 2 || !channelFirst(inputs[0]) || !channelFirst(inputs[1])) return false;
    if (tensorShapeToNpu4D(inputs[0]) != tensorShapeToNpu4D(inputs[1]) || !readsFloatGraphInputOnly(inputs))
      return false;
    std::vector<float> f0, f1;
    return factors(op, npuChannels(inputs[0]), f0, f1) && inputHasProducer(backend, op, inputs, 0) &&
           inputHasProducer(backend, op, inputs, 1);
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    const std::string n = opName();
    const int64_t c = npuChannels(inputs[0]);
    std::vector<float> f0, f1;
    if (!factors(mOp, c, f0, f1)) return NOT_SUPPORTED;
    OperatorPtr a = mNpuBackend->producerOfTensor(inputIndex(mOp, 0));
    OperatorPtr b = mNpuBackend->producerOfTensor(inputIndex(mOp, 1));
    if (!a || !b) return NOT_SUPPORTED;
    mConstScale0 = floatConstant(n + "_scale0_const", {1, c, 1, 1}, f0);
    mConstScale1 = floatConstant(n + "_scale1_const", {1, c, 1, 1}, f1);
    auto clip0 = clip127(n + "_clip0", *a, mConstClipMin0, mConstClipMax0, n + "_clip_min0", n + "_clip_max0");
    auto scale0 = scaleBy(n + "_scale0", *clip0, *mConstScale0);
    auto clip1 = clip127(n + "_clip1", *b, mConstClipMin1, mConstClipMax1, n + "_clip_min1", n + "_clip_max1");
    auto scale1 = scaleBy(n + "_scale1", *clip1, *mConstScale1);
    auto sum = std::make_shared<ge::Operator>(n, "Eltwise");
    sum->SetInput("x1", *scale0).SetInput("x2", *scale1);
    sum->SetAttr("coeff", ge::AttrValue::CreateFrom(std::vector<float>{1.0f, 1.0f}));
    sum->SetAttr("mode", ge::AttrValue::CreateFrom(int64_t(1)));
    auto clip = clip127(n + "_clip", *sum, mConstClipMin, mConstClipMax, n + "_clip_min", n + "_clip_max");
    mNpuBackend->registerOutputOps(mOp, {scale0, scale1, clip0, clip1, sum, clip}, outputs);
    return NO_ERROR;
  }

 private:
  OperatorPtr mConstScale0, mConstScale1, mConstClipMin0, mConstClipMax0, mConstClipMin1, mConstClipMax1,
      mConstClipMin, mConstClipMax;
};

// Above this many output channels an int8 convolution runs as a float
// "Convolution" with weights and bias dequantised on the host.
constexpr int64_t kQuantizedOutputLimit = 10000;

// op types 513 and 515 (kDepthwise).
template <bool kDepthwise>
class HiAiConvInt8Converter : public HiAiOpConverter {
 public:
  HiAiConvInt8Converter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&)
      : HiAiOpConverter(backend, op) {}

  // The op needs its geometry and int8 tables: weights filling whole
  // {outC, inC, kh, kw} blocks that fit the input's channels, one bias and
  // one scale per output channel, and no pad list beyond padX and padY (which
  // is all the NPU form carries).
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&,
                      const ModelOp* op) {
    const ConvParams* conv = op->paramsAsConvParams();
    const Int8QuantParams* q = convQuant(op);
    if (!hasName(op) || conv == nullptr || conv->common() == nullptr || q == nullptr || inputs.size() != 1) return false;
    if (q->weight() == nullptr || q->bias() == nullptr || q->scale() == nullptr) return false;
    if (!channelFirst(inputs[0]) || !readsFloatGraphInputOnly(inputs)) return false;
    const ConvCommon* c = conv->common();
    if (c->pads() != nullptr && c->pads()->size() != 0) return false;
    const int64_t oc = c->outputCount();
    const int64_t ic = weightInputChannels(q->weight()->size(), c->kernelX(), c->kernelY(), oc);
    if (ic == 0) return false;
    if (int64_t(q->bias()->size()) != oc || int64_t(q->scale()->size()) != oc) return false;
    if (c->strideX() < 1 || c->strideY() < 1 || c->dilateX() < 1 || c->dilateY() < 1) return false;
    const int64_t channels = npuChannels(inputs[0]);
    if (kDepthwise) {
      if (ic != 1 || oc % channels != 0) return false;
    } else if (c->group() < 1 || ic * c->group() != channels || oc % c->group() != 0) {
      return false;
    }
    return inputHasProducer(backend, op, inputs, 0);
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    const std::string n = opName();
    const ConvCommon* c = mOp->paramsAsConvParams()->common();
    const Int8QuantParams* q = convQuant(mOp);
    const int64_t kw = c->kernelX(), kh = c->kernelY(), oc = c->outputCount();
    const int64_t w = q->weight()->size(), ic = weightInputChannels(w, kw, kh, oc);
    if (ic == 0) return NOT_SUPPORTED;
    const int padType = c->padMode();
    const std::vector<int64_t> storedPads = {c->padY(), c->padY(), c->padX(), c->padX()};
    OperatorPtr x = mNpuBackend->findProducerOp(mOp, 0);
    if (!x) return NOT_SUPPORTED;
    const bool quantised = kDepthwise || oc <= kQuantizedOutputLimit;
    OperatorPtr op;
    if (quantised) {
      op = std::make_shared<ge::Operator>(n, kDepthwise ? "QuantizedConvolutionDepthwise" : "QuantizedConvolution");
      mConstWeight = makeConstOperator(n + "_w_const", {oc, ic, kh, kw}, q->weight()->data(), size_t(w), ge::DT_INT8);
      mConstBias = makeConstOperator(n + "_b_const", {1, oc, 1, 1}, q->bias()->data(), size_t(oc) * 4, ge::DT_INT32);
      op->SetInput("x", *x).SetInput("filter", *mConstWeight).SetInput("bias", *mConstBias);
      // Stored explicit pads (mode 0) are "5" on the depthwise form.
      const int64_t padMode = padType == 0 ? (kDepthwise ? 5 : 0) : padType == 1 ? 5 : padType == 2 ? 6 : 0;
      op->SetAttr("pad", ge::AttrValue::CreateFrom(padType == 2 ? std::vector<int64_t>{0, 0, 0, 0} : storedPads));
      op->SetAttr("pad_mode", ge::AttrValue::CreateFrom(padMode));
      op->SetAttr("filter_quant_type", ge::AttrValue::CreateFrom(int64_t(1)));
      op->SetAttr("x_quant_type", ge::AttrValue::CreateFrom(int64_t(1)));
      op->SetAttr("x_quant_offset", ge::AttrValue::CreateFrom(int64_t(127)));
      op->SetAttr("x_quant_scale", ge::AttrValue::CreateFrom(1.0f));
      op->SetAttr("filter_quant_scales",
                  ge::AttrValue::CreateFrom(std::vector<float>(q->scale()->begin(), q->scale()->end())));
    } else {
      // Dequantised on the host: weight = scale[o] · w, bias = scale[o] · b.
      const int64_t k = w / oc;
      std::vector<float> weights(static_cast<size_t>(w)), bias(static_cast<size_t>(oc));
      for (int64_t o = 0; o < oc; ++o) {
        const float s = q->scale()->Get(uint32_t(o));
        for (int64_t j = 0; j < k; ++j) weights[size_t(o * k + j)] = s * float(q->weight()->Get(uint32_t(o * k + j)));
        bias[size_t(o)] = s * float(q->bias()->Get(uint32_t(o)));
      }
      op = std::make_shared<ge::Operator>(n, "Convolution");
      op->OptionalInputRegister("b");
      mConstWeight = floatConstant(n + "_w_const", {oc, ic, kh, kw}, weights);
      mConstBias = floatConstant(n + "_b_const", {1, oc, 1, 1}, bias);
      op->SetInput("x", *x).SetInput("w", *mConstWeight).SetInput("b", *mConstBias);
      op->SetAttr("pad", ge::AttrValue::CreateFrom(storedPads));
      op->SetAttr("pad_mode", ge::AttrValue::CreateFrom(int64_t(padType == 1 ? 5 : padType == 2 ? 6 : 0)));
      op->SetAttr("mode", ge::AttrValue::CreateFrom(int64_t(1)));
    }
    op->SetAttr("kernel", ge::AttrValue::CreateFrom(std::vector<int64_t>{kh, kw}));
    op->SetAttr("stride", ge::AttrValue::CreateFrom(std::vector<int64_t>{c->strideY(), c->strideX()}));
    op->SetAttr("dilation", ge::AttrValue::CreateFrom(std::vector<int64_t>{c->dilateY(), c->dilateX()}));
    op->SetAttr("group", ge::AttrValue::CreateFrom(int64_t(c->group())));
    op->SetAttr("num_output", ge::AttrValue::CreateFrom(oc));
    registerWithFusedActivation(mNpuBackend, mOp, n, op, c, mRelu, outputs);
    return NO_ERROR;
  }

 private:
  OperatorPtr mConstWeight, mConstBias, mRelu;
};

}  // namespace

void registerHiAiConvInt8Converter() { registerConverterFor<HiAiConvInt8Converter<false>>({OpType_ConvInt8}); }
void registerHiAiDepthwiseConvInt8Converter() {
  registerConverterFor<HiAiConvInt8Converter<true>>({OpType_DepthwiseConvInt8});
}
void registerHiAiFloatToInt8Converter() { registerConverterFor<HiAiQuantStepConverter<true>>({OpType_FloatToInt8}); }
void registerHiAiInt8ToFloatConverter() { registerConverterFor<HiAiQuantStepConverter<false>>({OpType_Int8ToFloat}); }
void registerHiAiEltwiseInt8Converter() { registerConverterFor<HiAiEltwiseInt8Converter>({OpType_EltwiseInt8}); }

}  // namespace hnq
