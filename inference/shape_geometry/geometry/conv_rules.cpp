// Lowering of the convolution family and the matrix products.
//
// A convolution or deconvolution whose weights live in the op stays one step
// on NC4HW4 tensors (the back end's own convolution executions). One whose
// weights come as a tensor becomes an im2col view and a MatMul step (the
// deconvolution scatters the product back through the same view geometry
// and sums the taps). InnerProduct becomes a MatMul with cached constant
// weights and a bias addition; a batched MatMul becomes one loop step.
#include <android/log.h>

#include <array>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstring>

#include <flatbuffers/flatbuffers.h>

#include "hnq_core/convolution_common.h"
#include "hnq_core/utils.h"
#include "hnq_geometry/conv_geometry.h"
#include "hnq_geometry/geometry.h"
#include "hnq_geometry/views.h"
#include "hnq_model/object_form.h"
#include "view_helpers.h"

namespace hnq {
namespace {

using views::formatOf;
using views::extentOr1;
using views::elementsOf;

// Batch, channels, height and width through the tensor's dimension order.
struct ImageExtents {
  int batch, channels, height, width;
};

// Only NHWC is told apart. Every other format, NC4HW4 included, is read with channels in dimension
// 1, so callers can use the named fields without looking at the layout again.
ImageExtents imageExtents(const Tensor* t) {
  if (formatOf(t) == DataFormat_NHWC)
    return {extentOr1(t, 0), extentOr1(t, 3), extentOr1(t, 1), extentOr1(t, 2)};
  return {extentOr1(t, 0), extentOr1(t, 1), extentOr1(t, 2), extentOr1(t, 3)};
}

// Element strides of (batch, channel, row, column) in the order the Raster
// execution addresses the tensor: channel-first for planar and NC4HW4
// tensors, channel-last for NHWC ones.
struct ImageStrides {
  int batch, channel, row, column;
};

// With c = 3, h = 4, w = 5, a planar tensor gets {60, 20, 5, 1} and an NHWC one {60, 1, 15, 3}.
// The batch stride is the same either way, and rows follow each other without gaps. That is why
// callers can fold height and width into one run of h * w positions stepped by `column`.
ImageStrides imageStrides(const Tensor* t, int c, int h, int w) {
  if (formatOf(t) == DataFormat_NHWC) return {h * w * c, 1, w * c, c};
  return {c * h * w, h * w, w, 1};
}

// A new float tensor of the shape, planar, kept by the list.
Tensor* newListTensor(LoweredOpList& list, const std::vector<int>& shape) {
  // The shared pointer goes into list.tensors and callers get the raw one, so the result is valid
  // only as long as the list keeps it. Extents must be set before computeStrides runs.
  std::shared_ptr<Tensor> t(new Tensor(int(shape.size()), DIMENSION_NCHW));
  t->type = kFloat32;
  for (size_t i = 0; i < shape.size(); ++i) t->dims[i].extent = shape[i];
  computeStrides(t.get());
  getTensorDescription(t.get())->format = DataFormat_NCHW;
  list.tensors.push_back(t);
  return t.get();
}

// The step points at the model's own op and carries no bytes of its own. MatMulRule::relower
// relies on that identity (kept->op == op) to recognise a step that was passed through unchanged.
void appendStep(LoweredOpList& list, const ModelOp* op, const std::vector<Tensor*>& inputs,
                const std::vector<Tensor*>& outputs) {
  auto* step = new LoweredOp();
  step->op = op;
  step->inputs = inputs;
  step->outputs = outputs;
  list.ops.push_back(step);
}

using views::makeSlice;

// t becomes virtual with exactly the one slice.
void setSingleSlice(Tensor* t, const RasterSlice& s) {
  // assign replaces whatever slices an earlier lowering left behind, so calling this again on the
  // same tensor does not pile them up.
  TensorDescription* d = getTensorDescription(t);
  d->memoryKind = MEMORY_VIRTUAL;
  d->regions.assign(1, s);
}

// The clamp a fused relu or relu6 flag asks for, from `in` into a new tensor
// of its shape; returns the tensor that holds the result from now on.
Tensor* appendClamp(const ConvCommon* common, Tensor* in, const std::vector<int>& shape, LoweredOpList& list) {
  // Without a flag no step is added and `in` itself comes back, so callers must go on with the
  // returned tensor and not with the one they passed. relu6 wins if both flags are set; plain relu
  // uses the same op with FLT_MAX as its upper bound.
  if (common == nullptr || (!common->relu() && !common->relu6())) return in;
  Tensor* clamped = newListTensor(list, shape);
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(buildRelu6Op(fbb, 0.0f, common->relu6() ? 6.0f : FLT_MAX));
  list.ops.push_back(makeLoweredOp(fbb, {in}, {clamped}));
  return clamped;
}

// Copies element 0 of padSource into a block of `rows` x `columns` positions of
// every channel at dstOffset (dst row stride 0 repeats one run of columns).
void appendPadSlice(TensorDescription* d, Tensor* padSource, int channels, int rows, int rowStride, int columns,
                    int dstOffset, int channelStride) {
  // Zero counts are normal here: a window grid that needs no padding on one side yields rows or
  // columns of 0 for that side. The source strides are all 0, so every destination position reads
  // the same element.
  if (rows <= 0 || columns <= 0) return;
  d->regions.push_back(
      makeSlice(padSource, {channels, rows, columns}, 0, {0, 0, 0}, dstOffset, {channelStride, rowStride, 1}));
}

// The ConvCommon of a two-input convolution without an output count: a copy
// with the output count and kernel size taken from the weight tensor.
const ConvCommon* completedCommon(const ConvCommon* common, const Tensor* weight,
                                  flatbuffers::FlatBufferBuilder& fbb) {
  // The returned pointer looks into the builder's buffer, so fbb must outlive every use of it. A
  // null common leaves the object's defaults in place for stride, dilation and pads. The weight is
  // read as [out][in][ky][kx].
  ConvCommonObject object;
  if (common != nullptr) common->UnPackTo(&object);
  object.outputCount = extentOr1(weight, 0);
  object.kernelY = extentOr1(weight, 2);
  object.kernelX = extentOr1(weight, 3);
  fbb.Finish(packConvCommon(fbb, object));
  return flatbuffers::GetRoot<ConvCommon>(fbb.GetBufferPointer());
}

// Builds col (K x M), views the weights as oc x K, multiplies to M x oc, clamps if asked, and
// makes Y a view of the result. For 3 input channels, a 3 x 3 kernel and a 1 x 8 x 4 x 4 output, K
// = 27 and M = 16: col is 27 x 16, the weights 8 x 27 and the product 16 x 8. common must not be
// null. A false return can leave tensors already added to the list.
bool lowerThroughIm2Col(const ConvCommon* common, const std::vector<Tensor*>& inputs,
                        const std::vector<Tensor*>& outputs, LoweredOpList& list) {
  Tensor* X = inputs[0];
  Tensor* W = inputs[1];
  Tensor* bias = inputs.size() >= 3 ? inputs[2] : nullptr;
  Tensor* Y = outputs[0];
  const int kw = common->kernelX(), kh = common->kernelY();
  const int sx = common->strideX(), sy = common->strideY();
  const int dx = common->dilateX(), dy = common->dilateY();
  const ImageExtents x = imageExtents(X), y = imageExtents(Y);
  const int batch = y.batch, oh = y.height, ow = y.width, oc = y.channels;
  const int ic = x.channels;
  // The pair is horizontal first, vertical second; buildIm2ColView subtracts pads.first from
  // columns and pads.second from rows.
  const std::pair<int, int> pads = ConvolutionCommon::computePadding(X, Y, common);
  if (kh < 1 || kw < 1 || ic < 0 || oc < 0 || batch < 0 || oh < 0 || ow < 0) return false;
  // Extents whose products leave 32 bits cannot be addressed by the views.
  if (int64_t(ic) * kh * kw * batch * oh * ow > INT32_MAX || int64_t(oc) * ic * kh * kw > INT32_MAX ||
      int64_t(batch) * oh * ow * oc > INT32_MAX)
    return false;
  // K is the number of inputs to one output value and M the number of output positions over all
  // batches. Both are plain int, which is why the 64-bit checks come first.
  const int K = ic * kh * kw, M = batch * oh * ow;
  // The weight input must hold the oc x K values the product reads.
  if (elementsOf(W) < int64_t(oc) * K) return false;

  Tensor* col = newListTensor(list, {K, M});
  buildIm2ColView(col, X, ic, kh, kw, batch, oh, ow, x.height, x.width, sy, sx, dy, dx, pads, 0, nullptr);
  Tensor* weightView = newListTensor(list, {oc, K});
  setLinearView(weightView, W, 0, oc * K, 0);
  Tensor* product = newListTensor(list, {M, oc});
  // Both operands are transposed: (K x M) turned gives M x K, (oc x K) turned gives K x oc, so the
  // product is M x oc with one row per output position. The bias, if there is one, goes into the
  // same step.
  list.ops.push_back(makeMatMulOp(col, weightView, product, bias, true, true));
  Tensor* result = appendClamp(common, product, {M, oc}, list);

  // With a single position per batch the result is batch x oc, which is already Y's element order
  // in both channel-first and channel-last layouts, so no transpose is needed.
  if (oh == 1 && ow == 1) {
    setLinearView(Y, result, 0, oc * batch, 0);
    return true;
  }
  // A plane of oh x ow positions is one column step of Y.
  const ImageStrides ys = imageStrides(Y, oc, oh, ow);
  // Turns [batch][position][channel] into Y's order. With oc = 8 and a plane of 16, batch 1,
  // channel 3, position 5 is read at 128 + 3 + 40 = 171 and lands, for a planar Y, at 128 + 48 + 5
  // = 181.
  setSingleSlice(Y, makeSlice(result, {batch, oc, oh * ow}, 0, {oh * ow * oc, 1, oc}, 0,
                              {ys.batch, ys.channel, ys.column}));
  return true;
}

// Picks between three routes: one input keeps the op on NC4HW4 tensors, a weight tensor with an
// output count in the op may keep the op or go through im2col, and a missing output count is first
// filled in from the weight tensor.
class ConvolutionRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList& list) const override {
    if (inputs.empty() || outputs.empty()) return false;
    if (inputs.size() == 1) return wrapToNC4HW4(op, inputs, outputs, ctx, list);
    const ConvParams* params = op->paramsAsConvParams();
    const ConvCommon* common = params != nullptr ? params->common() : nullptr;
    if (common != nullptr && common->outputCount() > 0) {
      const int f = ctx.forwardType();
      // The op is passed through only when both hold: one of these forward types and an input that
      // is already NC4HW4. No packing is done here, so any other layout takes the im2col route.
      if ((f == 0 || f == 3 || f == 13) && formatOf(inputs[0]) == DataFormat_NC4HW4) {
        appendStep(list, op, inputs, outputs);
        return true;
      }
      return lowerThroughIm2Col(common, inputs, outputs, list);
    }
    // Declared in this scope because the completed common lives inside its buffer; it has to stay
    // alive until lowerThroughIm2Col returns.
    flatbuffers::FlatBufferBuilder fbb;
    return lowerThroughIm2Col(completedCommon(common, inputs[1], fbb), inputs, outputs, list);
  }
};

// Produces no step at all: the output becomes a view of the input. Without parameters it falls
// back to a 1 x 1 kernel with stride 1 and no padding.
class Im2ColRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const ConvParams* params = op->paramsAsConvParams();
    const ConvCommon* common = params != nullptr ? params->common() : nullptr;
    int kw = 1, kh = 1, sx = 1, sy = 1, dx = 1, dy = 1, padX = 0, padY = 0;
    if (common != nullptr) {
      kw = common->kernelX(), kh = common->kernelY(), sx = common->strideX(), sy = common->strideY();
      dx = common->dilateX(), dy = common->dilateY(), padX = common->padX(), padY = common->padY();
    }
    const ImageExtents x = imageExtents(inputs[0]);
    // Without dilation or pad mode, as the op defines its window count; in
    // 64 bits, since pads, extents and kernels come from the model (a
    // negative stride counts no windows, and is never divided by).
    const auto windows = [](int64_t pad, int64_t extent, int64_t kernel, int64_t stride) -> int64_t {
      if (stride == 0) return 1;
      if (stride < 0) return 0;
      return (2 * pad + extent - kernel) / stride + 1;
    };
    // For example, extent 5, kernel 3, pad 1 and stride 2 give (2 + 5 - 3) / 2 + 1 = 3 windows.
    const int64_t oh = windows(padY, x.height, kh, sy), ow = windows(padX, x.width, kw, sx);
    Tensor* col = outputs[0];
    // The shape rule counts windows with dilation and pad mode; when the two
    // disagree no slice is made, so nothing lands outside the output.
    const int64_t kMaxExtent = INT32_MAX;
    // The order of the tests matters. oh and ow are each bounded before they are multiplied, and
    // oh * ow is bounded before batch and kernel join in, so that the last product, compared with
    // the output's size, stays within 64 bits.
    if (oh < 1 || ow < 1 || oh > kMaxExtent || ow > kMaxExtent || kh < 1 || kw < 1 || x.batch < 0 ||
        x.channels < 0 || oh * ow > kMaxExtent || int64_t(x.batch) * kh * kw > kMaxExtent ||
        oh * ow * x.batch * kh * kw > kMaxExtent || int64_t(x.batch) * x.channels * kh * kw > kMaxExtent ||
        oh * ow * x.batch * x.channels * kh * kw != elementsOf(col)) {
      TensorDescription* d = getTensorDescription(col);
      d->memoryKind = MEMORY_VIRTUAL;
      d->regions.clear();
      return true;
    }
    // This also rewrites the output's shape to {channels * kh * kw, batch * oh * ow}. The element
    // count was matched above, so only the shape changes and not the size.
    buildIm2ColView(col, inputs[0], x.channels, kh, kw, x.batch, int(oh), int(ow), x.height, x.width, sy, sx, dy,
                    dx, {padX, padY}, 0, nullptr);
    return true;
  }
};

// With a weight tensor, each input position is multiplied by the kernel to give T contributions
// per output channel (G). These are scattered into one full copy of the output per tap (S), and
// the copies are summed to R. Bias, clamp and the output's layout follow in that order.
class DeconvolutionRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& allInputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList& list) const override {
    if (allInputs.empty() || outputs.empty()) return false;
    const ConvParams* params = op->paramsAsConvParams();
    const ConvCommon* common = params != nullptr ? params->common() : nullptr;
    std::vector<Tensor*> inputs = allInputs;
    // The output-shape tensor comes last and carries no data for the computation. Dropping it
    // first means an op with only an image and a shape counts as single-input, and the bias test
    // below does not mistake the shape for a bias.
    if (common != nullptr && common->hasOutputShape() && inputs.size() > 1) inputs.pop_back();
    if (inputs.size() == 1) return wrapToNC4HW4(op, inputs, outputs, ctx, list);
    if (common == nullptr) return false;
    if (common->group() > 1) {
      // The weight tensor is read as [in][out][ky][kx] for all channels at
      // once; groups are not split.
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "Deconvolution \"%s\": grouped deconvolution (group %d) is not supported\n",
                          op->name() != nullptr ? op->name()->c_str() : "", common->group());
      return false;
    }

    Tensor* X = inputs[0];
    Tensor* W = inputs[1];
    Tensor* bias = inputs.size() >= 3 ? inputs[2] : nullptr;
    Tensor* Y = outputs[0];
    const int kw = common->kernelX(), kh = common->kernelY();
    const ImageExtents x = imageExtents(X), y = imageExtents(Y);
    const int batch = x.batch, ic = x.channels, ih = x.height, iw = x.width;
    const int oc = y.channels, oh = y.height, ow = y.width;
    if (kh < 1 || kw < 1 || ic < 0 || oc < 0 || batch < 0 || ih < 0 || iw < 0 || oh < 0 || ow < 0) return false;
    // The three products are the sizes of G, S and the weights. Each is used below as an int
    // extent, offset or stride.
    if (int64_t(kh) * kw * oc * batch * ih * iw > INT32_MAX || int64_t(kh) * kw * batch * oc * oh * ow > INT32_MAX ||
        int64_t(ic) * kh * kw * oc > INT32_MAX)
      return false;
    // T is the number of kernel taps and P the element count of one whole output.
    const int T = kh * kw;
    const int P = batch * oc * oh * ow;
    if (elementsOf(W) < int64_t(ic) * T * oc) return false;
    const std::pair<int, int> pads = ConvolutionCommon::computeTransposedPadding(X, Y, common);

    // Xt[c, b x ih x iw + p] = X[b, c, p].
    Tensor* Xt = newListTensor(list, {ic, batch * ih * iw});
    {
      const ImageStrides xs = imageStrides(X, ic, ih, iw);
      // Channels move to the outside so that they become the summed dimension of the product.
      // Height and width are folded into one run, which works in either layout because rows are
      // contiguous.
      setSingleSlice(Xt, makeSlice(X, {ic, batch, ih * iw}, 0, {xs.channel, xs.batch, xs.column}, 0,
                                   {batch * ih * iw, ih * iw, 1}));
    }
    Tensor* Wv = newListTensor(list, {ic, T * oc});
    setLinearView(Wv, W, 0, ic * T * oc, 0);
    Tensor* G = newListTensor(list, {T * oc, batch * ih * iw});
    // Wv turned is (T * oc) x ic, times Xt gives G with one row per output channel and tap. Row c
    // * T + tap matches both the [in][out][ky][kx] weight order and the row order of
    // buildIm2ColView, which the scatter below depends on.
    list.ops.push_back(makeMatMulOp(Wv, Xt, G, nullptr, true, false));

    // The im2col geometry backwards: Y in the input's role, shifted by a
    // plane of P per tap, then every slice turned around to read G.
    Tensor* S = newListTensor(list, {1, T, P});
    {
      // Both stack tensors exist only to have their geometry computed. The slices name planarY as
      // their origin until the loop below points them at G, and that must happen before this block
      // ends.
      Tensor scratch(2, DIMENSION_NCHW);
      scratch.dims[0].extent = oc * T;
      scratch.dims[1].extent = batch * ih * iw;
      computeStrides(&scratch);
      getTensorDescription(&scratch)->format = DataFormat_NCHW;
      // Y is addressed channel-first here: S is a planar {1, T, P} tensor.
      Tensor planarY(4, DIMENSION_NCHW);
      planarY.dims[0].extent = batch;
      planarY.dims[1].extent = oc;
      planarY.dims[2].extent = oh;
      planarY.dims[3].extent = ow;
      computeStrides(&planarY);
      getTensorDescription(&planarY)->format = DataFormat_NCHW;
      // The roles are swapped: ih x iw is the number of windows and oh x ow the image they slide
      // over. Passing P as `extra` adds tap * P to each source offset, which becomes the layer
      // offset in S once source and destination trade places.
      buildIm2ColView(&scratch, &planarY, oc, kh, kw, batch, ih, iw, oh, ow, common->strideY(),
                      common->strideX(), common->dilateY(), common->dilateX(), pads, P, nullptr);
      TensorDescription* d = getTensorDescription(S);
      d->memoryKind = MEMORY_VIRTUAL;
      d->regions = getTensorDescription(&scratch)->regions;
      for (RasterSlice& s : d->regions) {
        std::swap(s.src, s.dst);
        s.origin = G;
      }
    }
    Tensor* R = newListTensor(list, {1, 1, P});
    // Collapses the T axis, adding the layers into one output of P elements in channel-first
    // order.
    list.ops.push_back(makeReduceOp(0, S, R));
    Tensor* result = R;
    if (bias != nullptr) {
      Tensor* Bv = newListTensor(list, {1, 1, P});
      // Source strides {0, 1, 0} read bias[c] for every batch and every position of channel c,
      // giving an operand the same size as R.
      setSingleSlice(Bv, makeSlice(bias, {batch, oc, oh * ow}, 0, {0, 1, 0}, 0, {oc * oh * ow, oh * ow, 1}));
      Tensor* R2 = newListTensor(list, {1, 1, P});
      list.ops.push_back(makeBinaryOp(0, R, Bv, R2));
      result = R2;
    }
    result = appendClamp(common, result, {1, 1, P}, list);
    if (formatOf(Y) == DataFormat_NHWC) {
      // The result is channel-first; an NHWC output takes it transposed.
      setSingleSlice(Y, makeSlice(result, {batch, oc, oh * ow}, 0, {oc * oh * ow, oh * ow, 1}, 0,
                                  {oc * oh * ow, 1, oc}));
    } else {
      setLinearView(Y, result, 0, P, 0);
    }
    return true;
  }
};

// Flattens everything after the batch dimension into one row per batch entry, multiplies by the
// constant weights, adds the bias and exposes the sum as a view in the output.
class InnerProductRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList& list) const override {
    const InnerProductParams* p = op->paramsAsInnerProductParams();
    if (p == nullptr || inputs.empty() || outputs.empty()) return false;
    const int N = p->outputCount();
    const uint32_t weightCount = p->weights() != nullptr ? p->weights()->size() : 0;
    // The input width is not stored but derived: 60 weights with 5 outputs give 12, which must
    // equal the product of the input's extents past the first, such as 3 x 4. The test for N <= 0
    // avoids dividing by zero, and such an op is refused just below.
    const int Kin = N <= 0 ? 0 : int(weightCount / uint32_t(N));
    int64_t F = 1;
    for (int k = 1; k < inputs[0]->dimensionCount; ++k) F *= inputs[0]->dims[k].extent;
    if (Kin != F || N <= 0) return false;
    const int biasCount = p->bias() != nullptr ? int(p->bias()->size()) : 0;
    const int M = extentOr1(outputs[0], 0);
    // M comes from the output, so both tensors are checked to hold at least M rows before views of
    // that size are laid over them.
    if (int64_t(M) * Kin > elementsOf(inputs[0]) || int64_t(M) * N > elementsOf(outputs[0])) return false;

    Tensor* A = newListTensor(list, {M, Kin});
    setSingleSlice(A, makeSlice(inputs[0], {1, M, Kin}, 0, {1, Kin, 1}, 0, {1, Kin, 1}));
    // Constants made in an earlier lowering of the same op are reused, which skips the copies. The
    // uses below take index 0 as the weights and index 1 as the bias, so the two must keep being
    // created in this order.
    std::vector<std::shared_ptr<Tensor>> constants = ctx.cachedConstTensors(op);
    if (constants.size() < 2) {
      std::shared_ptr<Tensor> w = ctx.makeConstTensor(op, {N, Kin}, kFloat32, DIMENSION_NHWC);
      std::shared_ptr<Tensor> b = ctx.makeConstTensor(op, {N}, kFloat32, DIMENSION_NHWC);
      if (!w || !b) return false;
      // N * Kin never exceeds the stored count because Kin was rounded down; with 61 weights and N
      // = 5 the last one is not copied.
      std::memcpy(w->host, p->weights()->data(), size_t(N) * Kin * sizeof(float));
      // A short bias vector leaves its tail at zero (the rest of the model is
      // read as it stands; nothing past the vector is read).
      std::memset(b->host, 0, size_t(N) * sizeof(float));
      if (biasCount > 0) std::memcpy(b->host, p->bias()->data(), size_t(std::min(biasCount, N)) * sizeof(float));
      constants = {w, b};
    }
    Tensor* P = newListTensor(list, {M, N});
    Tensor* D = newListTensor(list, {M, N});
    // The bias row repeated for every row of the product: the lowered
    // element-wise add takes operands of one size (or a single value).
    Tensor* B = newListTensor(list, {M, N});
    setSingleSlice(B, makeSlice(constants[1].get(), {1, M, N}, 0, {0, 0, 1}, 0, {0, N, 1}));
    // The weights are stored as N x Kin, one row per output, so only the second operand is
    // transposed: (M x Kin) times (Kin x N) gives M x N.
    list.ops.push_back(makeMatMulOp(A, constants[0].get(), P, nullptr, false, true));
    list.ops.push_back(makeBinaryOp(0, P, B, D));
    RasterSlice s = makeLinearSlice(D, 0, M * N, 0);
    TensorDescription* d = getTensorDescription(outputs[0]);
    d->memoryKind = MEMORY_VIRTUAL;
    d->regions.assign(1, s);
    return true;
  }
};

// The numbers of a batched product.
struct ProductExtents {
  bool transposeA = false, transposeB = false;
  int M = 0, K = 0, N = 0;
  // count is the number of matrices in the output, batchA and batchB how many each operand really
  // holds. stepA and stepB tell, per batch dimension, how many matrices to move on in the operand
  // for one step in the output; 0 means that the operand is repeated there.
  int count = 1;
  int batchA = 1, batchB = 1;
  std::vector<int> stepA, stepB, batchExtents;
};

// Shared by lower and relower so that both derive sizes and broadcasting in the same way. M, K and
// N are the logical sizes after transposition; K is taken from A alone.
ProductExtents productExtents(const ModelOp* op, const Tensor* A, const Tensor* B, const Tensor* C) {
  ProductExtents e;
  if (op->type() == OpType_BatchMatMul) {
    if (const BatchMatMulParams* p = op->paramsAsBatchMatMulParams()) {
      e.transposeA = p->transposeA();
      e.transposeB = p->transposeB();
    }
  } else if (const MatMulParams* p = op->paramsAsMatMulParams()) {
    e.transposeA = p->transposeA();
    e.transposeB = p->transposeB();
  }
  const int ad = A->dimensionCount, bd = B->dimensionCount, cd = C->dimensionCount;
  // A missing leading dimension counts as 1, so a one-dimensional operand is read as a single row.
  const int a0 = ad >= 2 ? A->dims[ad - 2].extent : 1, a1 = ad >= 1 ? A->dims[ad - 1].extent : 1;
  const int b0 = bd >= 2 ? B->dims[bd - 2].extent : 1, b1 = bd >= 1 ? B->dims[bd - 1].extent : 1;
  e.M = e.transposeA ? a1 : a0;
  e.K = e.transposeA ? a0 : a1;
  e.N = e.transposeB ? b0 : b1;
  const int batchDims = cd - 2 > 0 ? cd - 2 : 0;
  e.batchExtents.resize(size_t(batchDims));
  e.stepA.assign(size_t(batchDims), 0);
  e.stepB.assign(size_t(batchDims), 0);
  // Batch dimensions line up from the right, and the last two are never returned since they are
  // the matrix. With an output of rank 4 and an operand {3, K, N}, k = 0 maps to index -1 and
  // yields 1, while k = 1 maps to index 0 and yields 3.
  auto aligned = [&](const Tensor* t, int k) {
    const int i = t->dimensionCount - cd + k;
    return i >= 0 && i < t->dimensionCount - 2 ? t->dims[i].extent : 1;
  };
  for (int k = 0; k < batchDims; ++k) {
    e.batchExtents[size_t(k)] = C->dims[k].extent;
    e.count *= C->dims[k].extent;
    const int ea = aligned(A, k), eb = aligned(B, k);
    if (ea > 1) e.batchA *= ea;
    if (eb > 1) e.batchB *= eb;
    // The step is the product of the operand's own batch extents further right. For batches {2, 1}
    // against {3} the output is {2, 3}, count is 6, stepA is {1, 0} and stepB is {0, 1}.
    int sa = 1, sb = 1;
    for (int j = k + 1; j < batchDims; ++j) {
      if (aligned(A, j) > 1) sa *= aligned(A, j);
      if (aligned(B, j) > 1) sb *= aligned(B, j);
    }
    e.stepA[size_t(k)] = ea > 1 ? sa : 0;
    e.stepB[size_t(k)] = eb > 1 ? sb : 0;
  }
  return e;
}

// A two-dimensional output keeps the op as its step. Higher ranks become a loop op that runs one M
// x K x N product per output matrix, with lookup tables for the operands' matrices when they are
// broadcast.
class MatMulRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList& list) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    Tensor* A = inputs[0];
    Tensor* B = inputs[1];
    Tensor* bias = inputs.size() >= 3 ? inputs[2] : nullptr;
    Tensor* C = outputs[0];
    // An empty operand leaves nothing to multiply: the output is a view without slices and no step
    // is added.
    if (elementsOf(A) == 0 || elementsOf(B) == 0) {
      TensorDescription* d = getTensorDescription(C);
      d->memoryKind = MEMORY_VIRTUAL;
      d->regions.clear();
      return true;
    }
    if (C->dimensionCount == 2) {
      appendStep(list, op, inputs, outputs);
      return true;
    }
    // The loop writes C directly, so C needs real memory; an earlier pass with an empty operand
    // may have left it virtual.
    getTensorDescription(C)->memoryKind = MEMORY_BACKEND;
    const ProductExtents e = productExtents(op, A, B, C);
    // Tables are needed as soon as either operand holds fewer matrices than the output. Otherwise
    // matrix i of the output uses matrix i of both.
    const bool broadcast = !(e.batchA == e.count && e.batchB == e.count);
    std::vector<Tensor*> stepInputs = {A, B};
    if (broadcast) {
      // The step stores raw pointers to these two tensors, so they have to live on in ctx after
      // the local shared pointers are gone.
      std::shared_ptr<Tensor> offA = ctx.makeConstTensor(op, {e.count}, kInt32, DIMENSION_NHWC);
      std::shared_ptr<Tensor> offB = ctx.makeConstTensor(op, {e.count}, kInt32, DIMENSION_NHWC);
      if (!offA || !offB) return false;
      int32_t* pa = offA->data<int32_t>();
      int32_t* pb = offB->data<int32_t>();
      const int dims = int(e.batchExtents.size());
      for (int i = 0; i < e.count; ++i) {
        // Splits i into one index per batch dimension, the last running fastest. With output
        // batches {2, 3}, stepA {1, 0} and stepB {0, 1}, i = 4 gives indexes (1, 1) and therefore
        // matrix 1 of A and matrix 1 of B.
        int rest = i, oa = 0, ob = 0;
        for (int k = dims - 1; k >= 0; --k) {
          const int idx = rest % e.batchExtents[size_t(k)];
          rest /= e.batchExtents[size_t(k)];
          oa += idx * e.stepA[size_t(k)];
          ob += idx * e.stepB[size_t(k)];
        }
        pa[i] = oa;
        pb[i] = ob;
      }
      stepInputs.push_back(offA.get());
      stepInputs.push_back(offB.get());
    }
    if (bias != nullptr) stepInputs.push_back(bias);

    flatbuffers::FlatBufferBuilder fbb;
    MatMulParamsBuilder mp(fbb);
    mp.add_transposeA(e.transposeA);
    mp.add_transposeB(e.transposeB);
    auto matParams = mp.Finish();
    auto matOp = CreateModelOp(fbb, 0, OpParams_MatMulParams, matParams.Union(), 0, 0, OpType_MatMul);
    auto size = fbb.CreateVector(std::vector<int32_t>{e.M, e.K, e.N});
    // Elements from one matrix to the next, in the order output, A, B and then bias. The strides
    // and `indexes` below use the same order and have to change together. The bias step is 0
    // because every product adds the same row.
    std::vector<int32_t> steps = {e.M * e.N, e.M * e.K, e.K * e.N};
    if (bias != nullptr) steps.push_back(0);
    auto stepVector = fbb.CreateVector(steps);
    // Each triple holds the strides along (M, K, N). A transposed A is stored K x M, so with M = 2
    // and K = 3 it has {1, 2, 0}, and m = 1, k = 2 reads element 1 + 4 = 5, the last of six. A
    // zero marks an axis the tensor does not have.
    std::vector<std::vector<int32_t>> strides = {
        {e.N, 0, 1},
        e.transposeA ? std::vector<int32_t>{1, e.M, 0} : std::vector<int32_t>{e.K, 1, 0},
        e.transposeB ? std::vector<int32_t>{0, 1, e.K} : std::vector<int32_t>{0, e.N, 1}};
    if (bias != nullptr) strides.push_back({0, 0, 1});
    std::vector<flatbuffers::Offset<RegionView>> views;
    for (const auto& s : strides) views.push_back(CreateRegionView(fbb, 0, fbb.CreateVector(s)));
    auto viewVector = fbb.CreateVector(views);
    std::vector<int32_t> indexes, iterIndexes, inputIndexes, outputIndexes;
    int tensorNumber;
    if (!broadcast) {
      // Tensors are numbered inputs first, then the output, then the bias. inputIndexes maps the
      // order of stepInputs to these numbers: here the bias is the third input but tensor 3, as 2
      // is the output.
      indexes = {2, 0, 1};
      iterIndexes = {-1, -1, -1};
      inputIndexes = {0, 1};
      outputIndexes = {2};
      tensorNumber = 3;
      if (bias != nullptr) {
        indexes.push_back(3);
        iterIndexes.push_back(-1);
        inputIndexes.push_back(3);
        tensorNumber = 4;
      }
    } else {
      indexes = {4, 0, 1};
      // Entries 2 and 3 are the tensor numbers of the offset tables for A and B; the output has -1
      // and no table.
      iterIndexes = {-1, 2, 3};
      inputIndexes = {0, 1, 2, 3};
      outputIndexes = {4};
      tensorNumber = 5;
      if (bias != nullptr) {
        indexes.push_back(5);
        iterIndexes.push_back(-1);
        inputIndexes.push_back(5);
        tensorNumber = 6;
      }
    }
    // Every vector is created before a table builder opens, since flatbuffers does not allow
    // nested objects to be built while a table is under construction.
    auto indexVector = fbb.CreateVector(indexes);
    auto iterVector = fbb.CreateVector(iterIndexes);
    LoopCommandBuilder cb(fbb);
    cb.add_op(matOp);
    cb.add_size(size);
    cb.add_view(viewVector);
    cb.add_indexes(indexVector);
    cb.add_steps(stepVector);
    cb.add_iterIndexes(iterVector);
    auto command = cb.Finish();
    auto commands = fbb.CreateVector(std::vector<flatbuffers::Offset<LoopCommand>>{command});
    auto inVector = fbb.CreateVector(inputIndexes);
    auto outVector = fbb.CreateVector(outputIndexes);
    LoopParamsBuilder lp(fbb);
    lp.add_tensorNumber(tensorNumber);
    lp.add_inputIndexes(inVector);
    lp.add_outputIndexes(outVector);
    lp.add_loopNumber(e.count);
    lp.add_commands(commands);
    fbb.Finish(makeLoopOpTable(fbb, op, lp.Finish()));
    list.ops.push_back(makeLoweredOp(fbb, stepInputs, outputs));
    return true;
  }

  // Reuses the step of an earlier lowering by patching its sizes in place. Every check that can
  // return false runs before the first size is changed, so a refused loop step still holds its old
  // numbers.
  bool relower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
               GeometryContext&, LoweredOpList& list) const override {
    // Four or more inputs mean a broadcast step with offset tables, which depend on the batch
    // shape and are not patched here.
    if (list.ops.empty() || list.ops[0]->inputs.size() >= 4 || inputs.size() < 2 || outputs.empty()) return false;
    Tensor* A = inputs[0];
    Tensor* B = inputs[1];
    Tensor* C = outputs[0];
    LoweredOp* kept = list.ops[0];
    if (elementsOf(A) == 0 || elementsOf(B) == 0) {
      TensorDescription* d = getTensorDescription(C);
      d->memoryKind = MEMORY_VIRTUAL;
      d->regions.clear();
      return true;
    }
    // A kept step of the other form (the op itself, or a loop) is rebuilt.
    const bool keptLoop = kept->op != nullptr && kept->op->type() == OpType_While;
    // A passed-through op has no sizes baked into it, so there is nothing to patch as long as the
    // step still points at this op.
    if (C->dimensionCount == 2) return !keptLoop && kept->op == op;
    if (!keptLoop || kept->opBytes == nullptr) return false;
    const ProductExtents e = productExtents(op, A, B, C);
    // Shapes that now need broadcasting cannot be patched into the plain loop.
    if (e.batchA != e.count || e.batchB != e.count) return false;
    const LoopParams* loop = kept->op->paramsAsLoopParams();
    if (loop == nullptr || loop->commands() == nullptr || loop->commands()->size() < 1) return false;
    const LoopCommand* command = loop->commands()->Get(0);
    // The kept op's bytes belong to the step (opBytes), so they may be patched.
    auto* size = const_cast<flatbuffers::Vector<int32_t>*>(command->size());
    auto* steps = const_cast<flatbuffers::Vector<int32_t>*>(command->steps());
    const auto* views = command->view();
    if (size == nullptr || size->size() < 3 || steps == nullptr || steps->size() < 3 || views == nullptr ||
        views->size() < 3)
      return false;
    auto stridesOf = [&](int v) {
      return const_cast<flatbuffers::Vector<int32_t>*>(views->Get(flatbuffers::uoffset_t(v))->strides());
    };
    for (int v = 0; v < 3; ++v)
      if (stridesOf(v) == nullptr || stridesOf(v)->size() < 3) return false;
    auto* loopTable = reinterpret_cast<flatbuffers::Table*>(const_cast<LoopParams*>(loop));
    // SetField changes a scalar only if it was written into the table; a loop number equal to the
    // default 0 may have been left out, and then a nonzero count cannot be stored. It goes first
    // so that such a failure leaves the rest untouched.
    if (!loopTable->SetField<int32_t>(LoopParams::VT_LOOPNUMBER, e.count, 0)) return false;
    size->Mutate(0, e.M);
    size->Mutate(1, e.K);
    size->Mutate(2, e.N);
    steps->Mutate(0, e.M * e.N);
    steps->Mutate(1, e.M * e.K);
    steps->Mutate(2, e.K * e.N);
    stridesOf(0)->Mutate(0, e.N);
    // Only the one stride that depends on the shape changes, and the slot depends on the layout
    // lower() chose: {1, M, 0} when transposed, {K, 1, 0} when not. The transpose flags come from
    // the op, so the same slot is hit again.
    if (e.transposeA) stridesOf(1)->Mutate(1, e.M);
    else stridesOf(1)->Mutate(0, e.K);
    if (e.transposeB) stridesOf(2)->Mutate(2, e.K);
    else stridesOf(2)->Mutate(1, e.N);
    getTensorDescription(C)->memoryKind = MEMORY_BACKEND;
    kept->inputs = {A, B};
    if (inputs.size() >= 3) kept->inputs.push_back(inputs[2]);
    kept->outputs = outputs;
    return true;
  }
};

}  // namespace

// Bounds of 0 and 6 are left out of the table, which relies on them being the values a reader gets
// for absent fields. The caller still has to finish the builder with the returned offset.
flatbuffers::Offset<ModelOp> buildRelu6Op(flatbuffers::FlatBufferBuilder& builder, float minValue, float maxValue) {
  Relu6ParamsBuilder params(builder);
  if (minValue != 0.0f) params.add_minValue(minValue);
  if (maxValue != 6.0f) params.add_maxValue(maxValue);
  auto p = params.Finish();
  return CreateModelOp(builder, 0, OpParams_Relu6Params, p.Union(), 0, 0, OpType_ReLU6);
}

// Returns the first and last window index i in [0, count) for which base + stride * i lies in [0,
// extent), or {1, 0} when there is none; callers test first > second. The results are narrowed to
// int only after that check, when both are known to lie below count.
std::pair<int, int> usableWindows(int64_t base, int stride, int count, int extent) {
  if (stride < 1 || count < 1) return {1, 0};
  int64_t first = 0;
  // Rounds up to the first window at or past 0: base -1 with stride 2 gives (1 + 1) / 2 = 1, which
  // reads position 1.
  if (base < 0) first = (-base + stride - 1) / stride;
  int64_t last = count - 1;
  const int64_t end = base + int64_t(stride) * (count - 1);
  // Drops the windows that end up past the extent. With base 1, stride 2, count 3 and extent 5 the
  // last window would read 5, so (5 - 5 + 2) / 2 = 1 is dropped and last is 1, reading position 3.
  if (end >= extent) last = count - 1 - (end - extent + stride) / stride;
  if (first > last || base + int64_t(stride) * first >= extent) return {1, 0};
  return {int(first), int(last)};
}

// With two or more used windows the product fits, because the second one still lies inside the
// input. With a single window the stride is never applied, so a product beyond 32 bits, such as
// 100000 * 100000, can be replaced by any value that fits.
int windowStep(int elementStride, int windowStride, int used) {
  const int64_t s = int64_t(elementStride) * windowStride;
  return used > 1 || s <= INT32_MAX ? int(s) : elementStride;
}

// Lays out col so that row c * kh * kw + tap, column b * oh * ow + window holds the input element
// this tap sees in this window. Each batch and tap gets one slice covering all channels. Positions
// that fall into the padding get no slice unless padSource is given. `extra` shifts the source by
// that many elements per tap and is 0 for a plain im2col.
void buildIm2ColView(Tensor* col, Tensor* input, int ic, int kh, int kw, int batch, int oh, int ow, int ih,
                     int iw, int strideY, int strideX, int dilateY, int dilateX, std::pair<int, int> pads,
                     int extra, Tensor* padSource) {
  col->type = kFloat32;
  col->dimensionCount = 2;
  col->dims[0].extent = ic * kh * kw;
  col->dims[1].extent = batch * oh * ow;
  computeStrides(col);
  TensorDescription* d = getTensorDescription(col);
  d->format = DataFormat_NCHW;
  d->memoryKind = MEMORY_VIRTUAL;
  d->regions.clear();
  // A window that never moves forward has no usable positions.
  if (strideX < 1 || strideY < 1 || oh < 1 || ow < 1) return;
  if (padSource == nullptr) d->regions.reserve(size_t(batch) * kh * kw);
  const ImageStrides xs = imageStrides(input, ic, ih, iw);
  const int plane = batch * oh * ow;
  // Distance in col between the same tap and window of two neighbouring channels: all taps of one
  // channel lie in between.
  const int channelStride = kh * kw * plane;
  for (int b = 0; b < batch; ++b) {
    for (int ky = 0; ky < kh; ++ky) {
      // The input row that window 0 reads for this tap; it is negative inside the top padding.
      // With pad 1, stride 1 and 5 rows in and out, ky = 0 starts at -1 and uses windows 1 to 4,
      // while ky = 2 starts at 1 and uses 0 to 3.
      const int64_t base = int64_t(ky) * dilateY - pads.second;
      const std::pair<int, int> rows = usableWindows(base, strideY, oh, ih);
      for (int kx = 0; kx < kw; ++kx) {
        const int64_t cbase = int64_t(kx) * dilateX - pads.first;
        const std::pair<int, int> cols = usableWindows(cbase, strideX, ow, iw);
        if (rows.first > rows.second || cols.first > cols.second) continue;
        const int tap = ky * kw + kx;
        const int blockOffset = tap * plane + b * oh * ow;
        const int usedRows = rows.second - rows.first + 1, usedCols = cols.second - cols.first + 1;
        if (padSource != nullptr) {
          // The four pieces frame the used rectangle: full rows above, full rows below, then the
          // strips left and right of it. With a 5 x 5 grid and rows and columns 1 to 4 used, they
          // cover 5, 0, 4 and 0 positions, which with the 16 copied ones makes 25.
          appendPadSlice(d, padSource, ic, 1, 0, rows.first * ow, blockOffset, channelStride);
          appendPadSlice(d, padSource, ic, 1, 0, (oh - 1 - rows.second) * ow, blockOffset + (rows.second + 1) * ow,
                         channelStride);
          appendPadSlice(d, padSource, ic, usedRows, ow, cols.first, blockOffset + rows.first * ow, channelStride);
          appendPadSlice(d, padSource, ic, usedRows, ow, ow - 1 - cols.second,
                         blockOffset + rows.first * ow + cols.second + 1, channelStride);
        }
        // The first used window's row and column lie inside the input.
        const int firstRow = int(base + int64_t(strideY) * rows.first);
        const int firstColumn = int(cbase + int64_t(strideX) * cols.first);
        const int srcOffset = b * xs.batch + firstRow * xs.row + firstColumn * xs.column + tap * extra;
        // The source moves by whole window strides, while the destination keeps a row step of ow
        // even when fewer columns are used, so the skipped padding positions stay in their place.
        d->regions.push_back(makeSlice(input, {ic, usedRows, usedCols}, srcOffset,
                                       {xs.channel, windowStep(xs.row, strideY, usedRows),
                                        windowStep(xs.column, strideX, usedCols)},
                                       blockOffset + rows.first * ow + cols.first, {channelStride, ow, 1}));
      }
    }
  }
}

// Runs the op on packed tensors. An input that is already NC4HW4 is passed through with the
// original tensors; otherwise the first input gets a packed view, the op writes a packed output,
// and the real output becomes a view of that. Other inputs are handed on as they are.
bool wrapToNC4HW4(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                  GeometryContext&, LoweredOpList& list) {
  if (formatOf(inputs[0]) == DataFormat_NC4HW4) {
    appendStep(list, op, inputs, outputs);
    return true;
  }
  std::vector<Tensor*> stepInputs = inputs, stepOutputs = outputs;
  std::shared_ptr<Tensor> packedIn(new Tensor(inputs[0], DIMENSION_NC4HW4, false));
  makeLayoutView(inputs[0], packedIn.get());
  stepInputs[0] = packedIn.get();
  // The step holds raw pointers only, so the list has to own the packed tensors for as long as the
  // step exists.
  list.tensors.push_back(packedIn);
  std::shared_ptr<Tensor> packedOut(new Tensor(outputs[0], DIMENSION_NC4HW4, false));
  stepOutputs[0] = packedOut.get();
  list.tensors.push_back(packedOut);
  appendStep(list, op, stepInputs, stepOutputs);
  makeLayoutView(packedOut.get(), outputs[0]);
  return true;
}

// The rule classes have no fields and their methods are const, so a single shared instance can
// serve every op of its type.
void registerConvolutionRules() {
  registerGeometryRule(std::make_shared<ConvolutionRule>(), {OpType_Convolution}, 0);
  registerGeometryRule(std::make_shared<DeconvolutionRule>(), {OpType_Deconvolution}, 0);
  registerGeometryRule(std::make_shared<Im2ColRule>(), {OpType_Im2Col}, 0);
}

void registerMatMulRule() {
  // One rule object handles both op types; productExtents looks at the op's type to find the
  // transpose flags in the right parameter table.
  registerGeometryRule(std::make_shared<MatMulRule>(), {OpType_BatchMatMul, OpType_MatMul}, 2);
}

void registerInnerProductRule() {
  registerGeometryRule(std::make_shared<InnerProductRule>(), {OpType_InnerProduct}, 0);
}

}  // namespace hnq
