// Shape rules of the sliding-window ops: convolutions, Dilation2D, Im2Col,
// the filter gradient, 3-D convolution, deconvolution and pooling.
//
// Window arithmetic runs in 64 bits: a model's kernel, padding and stride
// values can make a 32-bit product wrap into a plausible-looking size, so a
// result outside the int32 range fails the rule. A zero or negative stride
// fails it too (the division would be undefined).
#include <android/log.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "hnq_core/utils.h"
#include "hnq_shape/shape_rules.h"
#include "rule_helpers.h"

namespace hnq {

namespace {

using shape_helpers::installNew;
using shape_helpers::refuse;

// Dimension indices of channel, height and width in a tensor's dims. Batch is index 0 in both
// layouts, so it has no field.
struct Axes {
  int channel, height, width;
};

// Any format but NHWC, NC4HW4 included, is addressed channel-first. The indices are fixed for four
// dimensions and are not checked against the tensor's rank, so reads of tensors that may have
// fewer go through extentAt.
Axes axesOf(const Tensor* t) {
  if (getTensorDescription(t)->format == DataFormat_NHWC) return {3, 1, 2};
  return {1, 2, 3};
}

// A missing dimension counts as extent 1. A 2-d channel-first tensor [8, 16] thus reads as 16
// channels of height 1 and width 1, and the window formulas need no case for low ranks.
int extentAt(const Tensor* t, int axis) { return axis < t->dimensionCount ? t->dims[axis].extent : 1; }

// Single-precision quotient, rounded up; a result outside int64 (only from
// extreme model values) is held at the int64 ends, which the callers' range
// checks refuse.
int64_t ceilDiv(int64_t a, int64_t b) {
  // Rounds toward positive infinity: ceilDiv(7, 2) is 3.5 and gives 4, ceilDiv(-3, 2) is -1.5 and
  // gives -1. The divisor must not be 0; callers refuse strides below 1 first.
  const double q = std::ceil(double(float(a) / float(b)));
  // Converting a double outside the int64 range is undefined in C++, so both ends are tested
  // before the cast. The limits lie just inside 2^63, about 9.22e18.
  if (q >= 9.2e18) return INT64_MAX;
  if (q <= -9.2e18) return INT64_MIN;
  return int64_t(q);
}

// Window sizes are computed in 64 bits and stored as int extents. This test has to pass before
// such a value is cast down.
bool fitsInt(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Product of int32 factors, held within +-2^40 so that later products of the
// result stay inside int64.
int64_t product(std::initializer_list<int64_t> factors) {
  // The cap is far outside int32, so a product that was held at it and ends there is refused by
  // fitsInt instead of passing as a real size.
  constexpr int64_t cap = int64_t(1) << 40;
  int64_t p = 1;
  for (int64_t f : factors) {
    // A factor may itself be such a product (up to 2^40): the step saturates
    // instead of leaving int64.
    int64_t next;
    // The builtin returns true when the exact product does not fit int64, and next is then a
    // wrapped value. The sign is rebuilt from the operands: negative only when exactly one of them
    // is. A zero p cannot overflow, so zero stays zero.
    if (__builtin_mul_overflow(p, f, &next)) next = (p < 0) != (f < 0) ? -cap : cap;
    p = std::clamp(next, -cap, cap);
  }
  return p;
}

// Float and TensorFlow-quantized convolutions store the shared window fields in different tables.
// The result is null when the op carries neither table or the table lacks the fields, so each
// caller checks it: the convolution and deconvolution shape rules refuse, the cost estimates and
// the filter gradient fall back to 1.
const ConvCommon* convCommonOf(const ModelOp* op) {
  if (const ConvParams* p = op->paramsAsConvParams()) return p->common();
  if (const TfQuantizedConv2DParams* p = op->paramsAsTfQuantizedConv2DParams()) return p->common();
  return nullptr;
}

// Places batch, channel, height and width into a 4-d output by the layout of
// `layoutOf`, keeping its dimension count.
void writeNCHW(Tensor* out, const Tensor* layoutOf, int n, int c, int h, int w) {
  // The positions come from layoutOf, so the format the caller copies to the output must be that
  // same tensor's. Otherwise channel and height would be read back from the wrong slots.
  const Axes a = axesOf(layoutOf);
  out->dims[0].extent = n;
  out->dims[a.channel].extent = c;
  out->dims[a.height].extent = h;
  out->dims[a.width].extent = w;
}

// Shapes every 2-d convolution form. It settles kernel and output count, refuses unusable fields,
// then counts windows by padding mode. Output 0 is written only after the last check, so a refused
// op leaves it as it was. Dilation2D inherits the shape part, and Im2Col calls it to count its
// windows.
class ConvolutionShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    const ConvCommon* common = convCommonOf(op);
    if (common == nullptr || inputs.empty() || outputs.empty()) return false;
    int kernelX = common->kernelX(), kernelY = common->kernelY(), outC = common->outputCount();
    // An output count of 0 together with a second input means the weight tensor supplies the
    // sizes. A weight of [16, 8, 3, 5] gives 16 output channels, kernelY 3 and kernelX 5. All four
    // dimensions must exist because indices 0, 2 and 3 are read.
    if (outC == 0 && inputs.size() >= 2) {
      const Tensor* w = inputs[1];
      if (w->dimensionCount < 4) return false;
      kernelX = w->dims[3].extent;
      kernelY = w->dims[2].extent;
      outC = w->dims[0].extent;
    }
    const Tensor* in = inputs[0];
    if (in->dimensionCount < 2) return refuse(op, "input 0 has %d dimensions, at least 2 needed", in->dimensionCount);
    // Fields that make no window or no output: refused before they size
    // anything (a negative channel count would size the output negative).
    // Im2Col's rows come from the kernel and the input channels alone.
    if (outC < 1 && op->type() != OpType_Im2Col) return refuse(op, "outputCount %d", outC);
    // Runs after the weight input may have replaced the kernel, so it covers sizes from either
    // source.
    if (kernelX < 1 || kernelY < 1) return refuse(op, "kernel %d x %d", kernelX, kernelY);
    if (common->group() < 1) return refuse(op, "group %d", common->group());
    if (common->padX() < 0 || common->padY() < 0) return refuse(op, "pad %d x %d", common->padX(), common->padY());
    // The entries are checked even when the padding mode below does not use them.
    if (common->pads() != nullptr)
      for (int32_t v : *common->pads())
        if (v < 0) return refuse(op, "pads entry %d", v);
    const Axes ax = axesOf(in);
    const int W = extentAt(in, ax.width), H = extentAt(in, ax.height), C = extentAt(in, ax.channel),
              N = in->dims[0].extent;
    // Only for a plain convolution whose weights are not an input. inputCount may be 0 (not
    // stated), the full channel count, or the count per group: with 32 channels and group 4, both
    // 32 and 8 pass, while 16 fails because 16 x 4 is 64.
    if (op->type() == OpType_Convolution && inputs.size() == 1) {
      const int64_t ic = common->inputCount();
      if (ic != 0 && ic != C && ic * common->group() != C) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                            "Error for compute convolution shape, inputCount:%d, group:%d, inputChannel: %d, "
                            "batch:%d, width:%d, height:%d. Input data channel may be mismatch with filter "
                            "channel count\n",
                            common->inputCount(), common->group(), C, N, W, H);
        return false;
      }
    }
    const int64_t sx = common->strideX(), sy = common->strideY();
    // The strides are divisors in every branch below, so this check must come before them.
    if (sx < 1 || sy < 1) return refuse(op, "stride %d x %d", common->strideX(), common->strideY());
    // Input span one window covers, dilation gaps included: kernel 3 with dilation 2 touches
    // positions 0, 2 and 4, so kw is (3 - 1) x 2 + 1 = 5.
    const int64_t kw = (int64_t(kernelX) - 1) * common->dilateX() + 1;
    const int64_t kh = (int64_t(kernelY) - 1) * common->dilateY() + 1;
    int64_t ow, oh;
    // Mode 2 depends on input and stride alone: width 7 with stride 2 gives 4, whatever the
    // kernel.
    if (common->padMode() == 2) {
      ow = ceilDiv(W, sx);
      oh = ceilDiv(H, sy);
    } else if (common->padMode() == 1) {
      // Mode 1 counts only windows that fit the unpadded input: width 7, span 3 and stride 2 give
      // ceil(5 / 2) = 3, the windows starting at 0, 2 and 4.
      ow = ceilDiv(W - kw + 1, sx);
      oh = ceilDiv(H - kh + 1, sy);
    } else if (common->pads() != nullptr) {
      const auto* p = common->pads();
      if (p->size() < 4) return false;  // the four sides are read
      // Entries 0 and 2 pad the height, entries 1 and 3 the width. The sum is taken in 64 bits
      // because each entry may be any non-negative int.
      const int64_t wp = int64_t(W) + p->Get(1) + p->Get(3), hp = int64_t(H) + p->Get(0) + p->Get(2);
      // The comparison is needed because integer division truncates toward zero: a padded width of
      // 4 with span 5 and stride 2 would give -1 / 2 + 1 = 1, a window that does not fit. It
      // yields 0 here, which the check below refuses for a non-empty input.
      ow = wp >= kw ? (wp - kw) / sx + 1 : 0;
      oh = hp >= kh ? (hp - kh) / sy + 1 : 0;
    } else {
      // The same padding applies on both sides: width 224, padX 3, span 7 and stride 2 give 223 /
      // 2 + 1 = 112.
      ow = (int64_t(W) + 2 * int64_t(common->padX()) - kw) / sx + 1;
      oh = (int64_t(H) + 2 * int64_t(common->padY()) - kh) / sy + 1;
    }
    if (!fitsInt(ow) || !fitsInt(oh)) return refuse(op, "output extents %lld x %lld out of range", (long long)oh, (long long)ow);
    // An input that already has a zero height or width is not refused here, so its empty output
    // extents pass through.
    if ((ow < 1 || oh < 1) && W > 0 && H > 0)
      return refuse(op, "window %lld x %lld (kernel times dilation) is larger than the padded %d x %d input",
                    (long long)kh, (long long)kw, H, W);
    Tensor* out = outputs[0];
    out->dimensionCount = in->dimensionCount;
    // Copies all extents first so that dimensions past the fourth keep the input's values;
    // writeNCHW then replaces the four it knows.
    for (int i = 0; i < in->dimensionCount; ++i) out->dims[i].extent = in->dims[i].extent;
    out->type = in->type;
    getTensorDescription(out)->format = getTensorDescription(in)->format;
    writeNCHW(out, in, N, outC, int(oh), int(ow));
    return true;
  }

  // Multiply-adds in millions: kernel area x output positions x batch x input channels x output
  // channels / groups. A 3 x 3 kernel with 64 channels in and out and a 56 x 56 output costs 9 x
  // 3136 x 4096 / 10^6, about 115.6. It reads output 0's extents, so the shape must have been
  // computed before.
  float estimateFlops(const ModelOp* op, const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) const override {
    const ConvCommon* common = convCommonOf(op);
    const int kernelX = common ? common->kernelX() : 1, kernelY = common ? common->kernelY() : 1;
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    const int cin = extentAt(in, axesOf(in).channel);
    const Axes oa = axesOf(out);
    const int cout = extentAt(out, oa.channel);
    int64_t g = common && common->group() != 0 ? common->group() : 1;
    // This op type works on each channel alone, so its group count is the channel count whatever
    // the table holds.
    if (op->type() == OpType_QuantizedDepthwiseConv2D) g = cin;
    // A stated input count that differs from the real channel count is taken as the count per
    // group and overrides the group field: 32 channels with inputCount 8 make 4 groups.
    if (common && common->inputCount() > 0 && common->inputCount() != cin) g = cin / common->inputCount();
    // The integer division above gives 0 when inputCount exceeds the channel count, and g is a
    // divisor below.
    if (g == 0) g = 1;
    const float pixels = float(extentAt(out, oa.width)) * float(extentAt(out, oa.height)) * float(out->dims[0].extent);
    // The channel product is formed in 64 bits before the division, since two int extents can
    // exceed 32 bits when multiplied.
    return float(kernelY) * (1e-6f * float(kernelX)) * pixels * float((int64_t(cin) * cout) / g);
  }
};

// Output shape as for a convolution, but a different cost: one operation per kernel tap and output
// element, with no factor for input channels.
class Dilation2DShapeRule : public ConvolutionShapeRule {
 public:
  float estimateFlops(const ModelOp* op, const std::vector<Tensor*>&,
                      const std::vector<Tensor*>& outputs) const override {
    const ConvCommon* common = convCommonOf(op);
    const int kernelX = common ? common->kernelX() : 1, kernelY = common ? common->kernelY() : 1;
    const Tensor* out = outputs[0];
    float n = 1.0f;
    for (int i = 0; i < 4; ++i) n *= float(extentAt(out, i));
    return n * float(kernelY) * float(kernelX) * 1e-6f;
  }
};

// Lays each window out as one column of a matrix. Rows are kernelY x kernelX x channels, columns
// are output height x output width x batch. An input of [1, 3, 8, 8] with a 3 x 3 kernel, stride 1
// and no padding has 6 x 6 windows and becomes [27, 36].
class Im2ColShapeRule : public ConvolutionShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    const ConvCommon* common = convCommonOf(op);
    if (common == nullptr || inputs.empty() || outputs.empty() || inputs[0]->dimensionCount < 2) return false;
    // The windows are counted by the convolution rule; its refusal (a stride
    // below 1, extents out of range) is this rule's too.
    if (!ConvolutionShapeRule::computeOutputShape(op, inputs, outputs)) return false;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const Axes oa = axesOf(out);
    // Output 0 still holds the convolution's 4-d result here. The window counts must be taken
    // before its dimensions are overwritten below.
    const int64_t oh = extentAt(out, oa.height), ow = extentAt(out, oa.width);
    const int64_t C = extentAt(in, axesOf(in).channel), N = in->dims[0].extent;
    const int64_t rows = product({common->kernelY(), common->kernelX(), C}), cols = product({oh, ow, N});
    if (!fitsInt(rows) || !fitsInt(cols)) return false;
    out->dimensionCount = 2;
    out->dims[0].extent = int(rows);
    out->dims[1].extent = int(cols);
    return true;
  }
};

// The result has the shape of the filter, not of a feature map: [channels of input 1, channels of
// input 0 / group, kernelY, kernelX]. With 64 and 32 channels, group 1 and a 3 x 3 kernel it is
// [64, 32, 3, 3]. It is set to float and channel-first whatever the inputs' layout.
class Conv2DBackPropFilterShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const ConvCommon* common = convCommonOf(op);
    const int group = common ? common->group() : 1, kx = common ? common->kernelX() : 1,
              ky = common ? common->kernelY() : 1;
    // The group divides the channel count below.
    if (group == 0) return false;
    Tensor* out = outputs[0];
    out->dimensionCount = 4;
    out->dims[0].extent = extentAt(inputs[1], axesOf(inputs[1]).channel);
    out->dims[1].extent = extentAt(inputs[0], axesOf(inputs[0]).channel) / group;
    out->dims[2].extent = ky;
    out->dims[3].extent = kx;
    out->type = kFloat32;
    getTensorDescription(out)->format = DataFormat_NCHW;
    return true;
  }
};

// Works on 5-d tensors with batch at index 0, channel at 1 and the three spatial axes at 2 to 4.
// Each spatial axis is computed on its own from entry i of the strides, kernels, pads and dilates.
class Convolution3DShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    const Conv3DParams* params = op->paramsAsConv3DParams();
    const Conv3DCommon* c = params ? params->common() : nullptr;
    if (c == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    if (in->dimensionCount != 5) return false;
    // The loop below reads entries 0 to 2 of each vector, and a model may leave a vector out or
    // store it short.
    auto has3 = [](const flatbuffers::Vector<int32_t>* v) { return v != nullptr && v->size() >= 3; };
    if (!has3(c->strides()) || !has3(c->kernels()) || !has3(c->pads()) || !has3(c->dilates())) return false;
    Tensor* out = outputs[0];
    out->dimensionCount = 5;
    out->dims[0].extent = in->dims[0].extent;
    out->dims[1].extent = c->outputCount();
    for (int i = 0; i < 3; ++i) {
      const int64_t e = in->dims[2 + i].extent, s = c->strides()->Get(i);
      if (e < 1 || s < 1) return false;
      int64_t r;
      if (c->padMode() == 2) {
        // Rounds up with integers, which relies on e and s being at least 1: extent 7 with stride
        // 2 gives 8 / 2 = 4.
        r = (e + s - 1) / s;
      } else {
        // The kernel's span is dilate x (kernel - 1) + 1. Extent 16, pad 1, dilation 1, kernel 3
        // and stride 1 give (16 + 2 - 2 - 1) / 1 + 1 = 16.
        r = (e + 2 * int64_t(c->pads()->Get(i)) - int64_t(c->dilates()->Get(i)) * (int64_t(c->kernels()->Get(i)) - 1) - 1) / s + 1;
      }
      if (!fitsInt(r)) return false;
      out->dims[2 + i].extent = int(r);
    }
    out->type = in->type;
    getTensorDescription(out)->format = getTensorDescription(in)->format;
    return true;
  }
};

// Sizes the output from the input by running the window formula backwards, unless the op carries a
// usable requested size. All checks come before the first write to output 0.
class DeconvolutionShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    const ConvCommon* common = convCommonOf(op);
    if (common == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    if (in->dimensionCount < 2) return refuse(op, "input 0 has %d dimensions, at least 2 needed", in->dimensionCount);
    if (common->outputCount() < 1) return refuse(op, "outputCount %d", common->outputCount());
    if (common->kernelX() < 1 || common->kernelY() < 1)
      return refuse(op, "kernel %d x %d", common->kernelX(), common->kernelY());
    if (common->strideX() < 1 || common->strideY() < 1)
      return refuse(op, "stride %d x %d", common->strideX(), common->strideY());
    if (common->group() < 1) return refuse(op, "group %d", common->group());
    if (common->padX() < 0 || common->padY() < 0) return refuse(op, "pad %d x %d", common->padX(), common->padY());
    if (common->pads() != nullptr)
      for (int32_t v : *common->pads())
        if (v < 0) return refuse(op, "pads entry %d", v);
    const Axes ax = axesOf(in);
    const int64_t W = extentAt(in, ax.width), H = extentAt(in, ax.height);
    int64_t oh = 0, ow = 0;
    bool requested = false;
    // The last input may state the output size. Only its elements 1 and 2 are used, as height and
    // width. When it has no host data, is not 32-bit, is too short or holds a value below 1 there,
    // the size is computed from the strides as usual.
    if (common->hasOutputShape() && inputs.size() >= 2) {
      const Tensor* shape = inputs.back();
      // Elements 1 and 2 are read: the shape input must hold three.
      if (shape->host != nullptr && shape->type.bits == 32 && shapeElementCount(shape) >= 3) {
        const int32_t* v = shape->data<int32_t>();
        if (v[1] > 0 && v[2] > 0) {
          oh = v[1];
          ow = v[2];
          requested = true;
        }
      }
    }
    // Stride steps between the first and last input position plus one dilated kernel span: height
    // 4, stride 2 and kernel 3 without dilation give 2 x 3 + 2 + 1 = 9. Padding is then taken off,
    // so 1 on each side leaves 7.
    if (!requested) {
      oh = int64_t(common->strideY()) * (H - 1) + int64_t(common->dilateY()) * (int64_t(common->kernelY()) - 1) + 1;
      ow = int64_t(common->strideX()) * (W - 1) + int64_t(common->dilateX()) * (int64_t(common->kernelX()) - 1) + 1;
      // Mode 2 replaces the full size instead of trimming it: height 4 with stride 2 gives 8,
      // independent of the kernel.
      if (common->padMode() == 2) {
        oh = H * common->strideY();
        ow = W * common->strideX();
      } else if (common->pads() != nullptr) {
        const auto* p = common->pads();
        if (p->size() < 4) return false;
        // Same side order as in the convolution rule, but subtracted: entries 0 and 2 from the
        // height, 1 and 3 from the width.
        oh -= int64_t(p->Get(0)) + p->Get(2);
        ow -= int64_t(p->Get(1)) + p->Get(3);
      } else {
        oh -= 2 * int64_t(common->padY());
        ow -= 2 * int64_t(common->padX());
      }
      // "Same" padding already fixes the output at the input times the
      // stride; the extra rows and columns belong to the explicit forms.
      if (common->padMode() != 2 && common->outPads() != nullptr) {
        // Entry 0 enlarges the height and entry 1 the width. In the example above, an entry of 1
        // turns 7 into 8, which settles the size that rounding in a strided convolution leaves
        // open.
        if (common->outPads()->size() < 2) return false;
        oh += common->outPads()->Get(0);
        ow += common->outPads()->Get(1);
      }
    }
    if (!fitsInt(oh) || !fitsInt(ow)) return refuse(op, "output extents %lld x %lld out of range", (long long)oh, (long long)ow);
    if ((oh < 1 || ow < 1) && W > 0 && H > 0)
      return refuse(op, "padding leaves an output of %lld x %lld", (long long)oh, (long long)ow);
    Tensor* out = outputs[0];
    out->dimensionCount = in->dimensionCount;
    for (int i = 0; i < in->dimensionCount; ++i) out->dims[i].extent = in->dims[i].extent;
    out->type = in->type;
    getTensorDescription(out)->format = getTensorDescription(in)->format;
    writeNCHW(out, in, in->dims[0].extent, common->outputCount(), int(oh), int(ow));
    return true;
  }

  // Counts over input positions, where the convolution estimate counts over output positions,
  // because here each input element is spread over a whole kernel.
  float estimateFlops(const ModelOp* op, const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) const override {
    const ConvCommon* common = convCommonOf(op);
    const int kx = common ? common->kernelX() : 1, ky = common ? common->kernelY() : 1;
    const int64_t group = common && common->group() != 0 ? common->group() : 1;
    const Tensor* in = inputs[0];
    const Axes ax = axesOf(in);
    const int64_t cin = extentAt(in, ax.channel), cout = extentAt(outputs[0], axesOf(outputs[0]).channel);
    const float pixels = float(extentAt(in, ax.width)) * float(extentAt(in, ax.height)) * float(in->dims[0].extent);
    return float(ky) * (1e-6f * float(kx)) * pixels * float((cin * cout) / group);
  }
};

// Batch and channels pass through unchanged; only height and width are replaced. Output 0 is
// filled from the input before the window fields are checked, so after a false return its contents
// mean nothing.
class PoolingShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    const PoolParams* p = op->paramsAsPoolParams();
    if (p == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    if (in->dimensionCount < 2) return false;
    out->dimensionCount = in->dimensionCount;
    for (int i = 0; i < in->dimensionCount; ++i) out->dims[i] = in->dims[i];
    const Axes ax = axesOf(in);
    // These values are the answer for a global pool, whose kernel, strides and padding are not
    // looked at.
    int64_t oh = 1, ow = 1;
    if (!p->isGlobal()) {
      // Padding types 1 and 2 imply their own padding, so a non-zero padX or padY contradicts
      // them.
      if ((p->padType() == 1 || p->padType() == 2) && (p->padX() != 0 || p->padY() != 0)) {
        __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "tensorflow mode pool should not have explict pad value\n");
        return false;
      }
      if (p->kernelX() < 1 || p->kernelY() < 1) return refuse(op, "kernel %d x %d", p->kernelX(), p->kernelY());
      if (p->padX() < 0 || p->padY() < 0) return refuse(op, "pad %d x %d", p->padX(), p->padY());
      if (p->pads() != nullptr)
        for (int32_t v : *p->pads())
          if (v < 0) return refuse(op, "pads entry %d", v);
      const int64_t H = extentAt(in, ax.height), W = extentAt(in, ax.width);
      int64_t hp = H, wp = W;
      // A pads list replaces padX and padY. Four entries are split as in the convolution rule, two
      // both belong to the height, and any other length leaves the input unpadded.
      if (const auto* pads = p->pads()) {
        if (pads->size() == 4) {
          hp = H + pads->Get(0) + pads->Get(2);
          wp = W + pads->Get(1) + pads->Get(3);
        } else if (pads->size() == 2) {
          hp = H + pads->Get(0) + pads->Get(1);
        }
      } else {
        hp = H + 2 * int64_t(p->padY());
        wp = W + 2 * int64_t(p->padX());
      }
      const int64_t sx = p->strideX(), sy = p->strideY();
      if (sx < 1 || sy < 1) return refuse(op, "stride %d x %d", p->strideX(), p->strideY());
      // A "valid" window must fit inside the input (the clamp below would
      // shrink it silently).
      if (p->padType() == 1 && (p->kernelY() > hp || p->kernelX() > wp))
        return refuse(op, "valid window %d x %d is larger than the %lld x %lld input", p->kernelY(), p->kernelX(),
                      (long long)hp, (long long)wp);
      // Distance the window can travel. The kernel is cut to the padded extent, so the value
      // cannot go negative: extent 10 with kernel 3 gives 7, extent 2 with kernel 3 gives 0 and
      // hence one window in the explicit modes.
      const int64_t dh = hp - std::min<int64_t>(hp, p->kernelY()), dw = wp - std::min<int64_t>(wp, p->kernelX());
      if (p->padType() == 2) {
        ow = ceilDiv(wp, sx);
        oh = ceilDiv(hp, sy);
      } else if (p->padType() == 1) {
        ow = ceilDiv(dw + 1, sx);
        oh = ceilDiv(dh + 1, sy);
      } else if (p->ceilModel()) {
        // Ceil mode adds a window for a partial last step. Width 6 with kernel 3 and stride 2 has
        // dw 3: this gives (3 + 1) / 2 + 1 = 3, the floor form below gives 3 / 2 + 1 = 2.
        ow = (dw + sx - 1) / sx + 1;
        oh = (dh + sy - 1) / sy + 1;
      } else {
        ow = dw / sx + 1;
        oh = dh / sy + 1;
      }
    }
    if (oh < 1 || ow < 1 || !fitsInt(oh) || !fitsInt(ow)) return false;
    // A tensor of lower rank may have no height or width dimension to store into; its computed
    // size is then dropped.
    if (ax.height < out->dimensionCount) out->dims[ax.height].extent = int(oh);
    if (ax.width < out->dimensionCount) out->dims[ax.width].extent = int(ow);
    getTensorDescription(out)->format = getTensorDescription(in)->format;
    out->type = in->type;
    return true;
  }

  float estimateFlops(const ModelOp* op, const std::vector<Tensor*>&,
                      const std::vector<Tensor*>& outputs) const override {
    const PoolParams* p = op->paramsAsPoolParams();
    const float k = p ? float(p->kernelX()) * float(p->kernelY()) : 0.0f;
    // One operation per kernel element and output element. The constant is 2^-20, the scale the
    // base class estimate uses.
    return float(shapeElementCount(outputs[0])) * 9.536743e-7f * k;
  }
};

// Despite the name it takes any rank from 3 up: all dimensions except batch and channel are
// pooled, each with its own entry in the kernels and strides.
class Pooling3DShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    const Pool3DParams* p = op->paramsAsPool3DParams();
    if (p == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    const int n = in->dimensionCount;
    if (n < 3) return false;
    if (p->isGlobal()) {
      if (in->dims[1].extent <= 0) return false;
    } else {
      for (int i = 1; i < n; ++i)
        if (in->dims[i].extent <= 0) return false;
    }
    Tensor* out = outputs[0];
    out->dimensionCount = n;
    for (int i = 0; i < n; ++i) out->dims[i] = in->dims[i];
    const bool nhwc = getTensorDescription(in)->format == DataFormat_NHWC;
    if (p->isGlobal()) {
      // The spatial dimensions are 1 to n - 2 with the channel last, and 2 to n - 1 otherwise.
      for (int i = nhwc ? 1 : 2; i <= (nhwc ? n - 2 : n - 1); ++i) out->dims[i].extent = 1;
    } else {
      const int spatial = n - 2;
      auto enough = [spatial](const flatbuffers::Vector<int32_t>* v) { return v != nullptr && int(v->size()) >= spatial; };
      if (!enough(p->kernels()) || !enough(p->strides())) return false;
      for (int i = 0; i < spatial; ++i) {
        const int d = nhwc ? i + 1 : i + 2;
        const int64_t e = in->dims[d].extent, k = p->kernels()->Get(i), s = p->strides()->Get(i);
        // Padding is optional here: a missing list, or one too short for this axis, means 0.
        const int64_t pad = p->pads() != nullptr && int(p->pads()->size()) > i ? p->pads()->Get(i) : 0;
        if (s < 1) return false;
        int64_t r;
        // Extent 7, kernel 3, stride 2 and pad 1 give 8 / 2 = 4 for type 2, 4 / 2 + 1 = 3 for type
        // 1 and 6 / 2 + 1 = 4 for type 0.
        switch (p->padType()) {
          case 2: r = (e + s - 1) / s; break;
          case 1: r = (e - k) / s + 1; break;
          case 0: r = (e - k + 2 * pad) / s + 1; break;
          default:
            __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "PoolPadType %d not support\n", int(p->padType()));
            return false;
        }
        if (r < 1 || !fitsInt(r)) return false;
        out->dims[d].extent = int(r);
      }
    }
    getTensorDescription(out)->format = getTensorDescription(in)->format;
    out->type = in->type;
    return true;
  }

  float estimateFlops(const ModelOp* op, const std::vector<Tensor*>&,
                      const std::vector<Tensor*>& outputs) const override {
    const Pool3DParams* p = op->paramsAsPool3DParams();
    float k = 1.0f;
    if (p != nullptr && p->kernels() != nullptr)
      for (int32_t v : *p->kernels()) k *= float(v);
    return float(shapeElementCount(outputs[0])) * 9.536743e-7f * k;
  }
};

// One body for both quantized pools, whose parameter tables are different types with the same
// field names. IsMax additionally refuses empty results and writes the output as [batch, height,
// width, channel].
template <typename Params, bool IsMax>
class QuantizedPoolShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    const Params* p = op->template params_as<Params>();
    if (p == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    if (in->dimensionCount < 4) return false;
    const Axes ax = axesOf(in);
    const int64_t W = extentAt(in, ax.width), H = extentAt(in, ax.height);
    int64_t ow = 1, oh = 1;
    // Any other padding type keeps the 1 x 1 output set above, and its strides are not checked.
    if (p->padType() == 2 || p->padType() == 1) {
      const int64_t sx = p->strideX(), sy = p->strideY();
      if (sx < 1 || sy < 1) return false;
      if (p->padType() == 2) {
        ow = ceilDiv(W, sx);
        oh = ceilDiv(H, sy);
      } else {
        ow = ceilDiv(W - p->kernelX() + 1, sx);
        oh = ceilDiv(H - p->kernelY() + 1, sy);
      }
    }
    if (IsMax && (ow < 1 || oh < 1)) return false;
    if (!fitsInt(ow) || !fitsInt(oh)) return false;
    Tensor* out = outputs[0];
    out->dimensionCount = in->dimensionCount;
    getTensorDescription(out)->format = getTensorDescription(in)->format;
    applyDataType(out, 4);
    const int n0 = in->dims[0].extent;
    if (IsMax) {
      const int c = in->dims[3].extent;
      out->dims[0].extent = n0;
      out->dims[1].extent = int(oh);
      out->dims[2].extent = int(ow);
      out->dims[3].extent = c;
    } else if (getTensorDescription(in)->format == DataFormat_NHWC) {
      const int c = in->dims[3].extent;
      out->dims[0].extent = n0;
      out->dims[1].extent = int(oh);
      out->dims[2].extent = int(ow);
      out->dims[3].extent = c;
    } else {
      const int c = in->dims[1].extent;
      out->dims[0].extent = n0;
      out->dims[1].extent = c;
      out->dims[2].extent = int(oh);
      out->dims[3].extent = int(ow);
    }
    return true;
  }
};

}  // namespace

// Op types that size their output the same way share a class: the depthwise, quantized and int8
// convolutions differ in how they compute values, not in how windows are counted. The bool
// argument of the quantized pools must match the table type beside it.
void registerConvPoolShapeRules() {
  for (int type : {OpType_Convolution, OpType_ConvolutionDepthwise, OpType_TfQuantizedConv2D,
                   OpType_QuantizedDepthwiseConv2D, OpType_ConvInt8, OpType_DepthwiseConvInt8}) {
    installNew<ConvolutionShapeRule>(type);
  }
  installNew<Dilation2DShapeRule>(OpType_Dilation2D);
  installNew<Im2ColShapeRule>(OpType_Im2Col);
  installNew<Conv2DBackPropFilterShapeRule>(OpType_Conv2DBackPropFilter);
  installNew<Convolution3DShapeRule>(OpType_Convolution3D);
  installNew<DeconvolutionShapeRule>(OpType_Deconvolution);
  installNew<DeconvolutionShapeRule>(OpType_DeconvolutionDepthwise);
  installNew<PoolingShapeRule>(OpType_Pooling);
  installNew<PoolingShapeRule>(OpType_PoolInt8);
  installNew<Pooling3DShapeRule>(OpType_Pooling3D);
  installNew<QuantizedPoolShapeRule<QuantizedAvgPoolParams, false>>(OpType_QuantizedAvgPool);
  installNew<QuantizedPoolShapeRule<QuantizedMaxPoolParams, true>>(OpType_QuantizedMaxPool);
}

}  // namespace hnq
