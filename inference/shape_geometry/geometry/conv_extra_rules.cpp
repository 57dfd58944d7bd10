// The filter gradient of a 2-D convolution and the 3-D convolution, both
// expressed with im2col views and matrix products (the depthwise filter
// gradient with per-tap products and sums).
#include <android/log.h>

#include <cfloat>
#include <cstring>

#include "hnq_core/convolution_common.h"
#include "hnq_core/utils.h"
#include "hnq_geometry/conv_geometry.h"
#include "hnq_geometry/geometry.h"
#include "hnq_geometry/views.h"
#include "view_helpers.h"

namespace hnq {

using views::makeSlice;
using views::makeTemporary;
using views::makeVirtual;
using views::slicesInside;

namespace {

// First and last output index whose input index o x stride - pad + tap
// lies in [0, extent); first > last when there is none. In 64 bits: the
// tap (kernel offset times dilation) and the padding are any int.
std::pair<int, int> usableRange(int outExtent, int inExtent, int stride, int pad, int64_t tap) {
  // With 4 outputs, 4 inputs, stride 1 and padding 1, tap 0 reads input o - 1 and gives 1 to 3;
  // tap 2 reads o + 1 and gives 0 to 2.
  return usableWindows(tap - pad, stride, outExtent, inExtent);
}

// The input index of output index o's window at tap; inside the input for
// the o usableRange returns.
int windowStart(int o, int stride, int pad, int64_t tap) { return int(int64_t(o) * stride - pad + tap); }

// True when the product fits an int. The test follows each factor, so int-sized factors cannot
// overflow the 64-bit product: 65536 x 32768 is 2^31 and is refused. A leading zero passes, but a
// zero after the limit has been exceeded does not undo the refusal.
bool fits32(std::initializer_list<int64_t> factors) {
  int64_t p = 1;
  for (int64_t f : factors) {
    if (f < 0) return false;
    p *= f;
    if (p > INT32_MAX) return false;
  }
  return true;
}

// Each weight's gradient is the sum, over batch and output positions, of the input seen through
// its tap times the output gradient there. The general case gets all sums from one matrix product
// over im2col patches; the depthwise case pairs each channel only with itself and builds up to
// three steps per tap.
class Conv2DBackPropFilterGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList& list) const override {
    const ConvParams* conv = op->paramsAsConvParams();
    if (conv == nullptr || conv->common() == nullptr || inputs.size() < 2 || outputs.empty()) return false;
    Tensor* X = inputs[0];
    Tensor* dY = inputs[1];
    Tensor* dW = outputs[0];
    if (X->dimensionCount != 4 || dY->dimensionCount != 4) return false;
    const ConvCommon* c = conv->common();
    const int kw = c->kernelX(), kh = c->kernelY(), sx = c->strideX(), sy = c->strideY(), dx = c->dilateX(),
              dy = c->dilateY();
    const bool xNhwc = getTensorDescription(X)->format == DataFormat_NHWC;
    const bool yNhwc = getTensorDescription(dY)->format == DataFormat_NHWC;
    const int batch = X->dims[0].extent;
    const int ic = xNhwc ? X->dims[3].extent : X->dims[1].extent;
    const int ih = xNhwc ? X->dims[1].extent : X->dims[2].extent, iw = xNhwc ? X->dims[2].extent : X->dims[3].extent;
    const int oc = yNhwc ? dY->dims[3].extent : dY->dims[1].extent;
    const int oh = yNhwc ? dY->dims[1].extent : dY->dims[2].extent, ow = yNhwc ? dY->dims[2].extent : dY->dims[3].extent;
    // For shapes without a zero extent, the first product bounds the sizes of col, dYt and R
    // together, so the int offsets computed below cannot overflow. The kernel, stride and dilation
    // must be positive before any window range is computed.
    if (kw < 1 || kh < 1 || sx < 1 || sy < 1 || dx < 1 || dy < 1 || dY->dims[0].extent != batch ||
        !fits32({int64_t(ic) * kh * kw, int64_t(batch) * oh * ow, oc}) || !fits32({ic, kh, kw, batch, oh, ow}) ||
        !views::addressable(X) || !views::addressable(dY)) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Conv2DBackPropFilter: the shapes do not fit\n");
      return false;
    }
    // dY has the shape of the forward convolution's output, so this yields the padding the forward
    // pass used.
    const std::pair<int, int> pads = ConvolutionCommon::computePadding(X, dY, c);
    const int padX = pads.first, padY = pads.second;
    // A plain convolution with one input and one output channel and group 1 also lands here, and
    // both forms give the same sums for it.
    if (ic == oc && oc == c->group()) {
      // Depthwise: per tap, the input each output position sees through
      // it, times the output gradient, summed over positions and batch.
      const int ch = ic;
      // Both are read in planar order (the product walks dY's buffer linearly).
      if (getTensorDescription(X)->format != DataFormat_NCHW) {
        Tensor* t = makeTemporary(list, {batch, ch, ih, iw}, X->type, DataFormat_NCHW);
        makeLayoutView(X, t);
        X = t;
      }
      if (getTensorDescription(dY)->format != DataFormat_NCHW) {
        Tensor* t = makeTemporary(list, {batch, ch, oh, ow}, dY->type, DataFormat_NCHW);
        makeLayoutView(dY, t);
        dY = t;
      }
      makeVirtual(dW, {});
      std::vector<RasterSlice> weights;
      for (int ky = 0; ky < kh; ++ky) {
        const auto rows = usableRange(oh, ih, sy, padY, int64_t(ky) * dy);
        // A tap that never meets the input adds no slice, so its weight's gradient reads 0.
        if (rows.first > rows.second) continue;
        for (int kx = 0; kx < kw; ++kx) {
          const auto cols = usableRange(ow, iw, sx, padX, int64_t(kx) * dx);
          if (cols.first > cols.second) continue;
          const int usedRows = rows.second - rows.first + 1, usedCols = cols.second - cols.first + 1;
          Tensor* xt = makeTemporary(list, {batch, ch, oh, ow}, kFloat32, DataFormat_NCHW);
          // Batch and channel are merged into one axis, as both tensors are planar. For a 4 x 4
          // input and output, stride 1, padding 1 and tap (0, 0), the usable rows and columns are
          // 1 to 3: the slice starts at input offset 0 and at output offset 1 x 4 + 1 = 5.
          // Uncovered positions read 0, so padding adds nothing to the sum.
          makeVirtual(xt, {makeSlice(X, {ch * batch, usedRows, usedCols},
                                     windowStart(rows.first, sy, padY, int64_t(ky) * dy) * iw +
                                         windowStart(cols.first, sx, padX, int64_t(kx) * dx),
                                     {ih * iw, windowStep(iw, sy, usedRows), windowStep(1, sx, usedCols)},
                                     rows.first * ow + cols.first, {oh * ow, ow, 1})});
          if (!slicesInside(xt, "Conv2DBackPropFilter")) return false;
          Tensor* p = makeTemporary(list, {batch, ch, oh, ow}, kFloat32, DataFormat_NCHW);
          list.ops.push_back(makeBinaryOp(2, xt, dY, p));
          // The positions become one axis so that a single reduction sums them, leaving one value
          // per batch and channel.
          Tensor* p1 = makeTemporary(list, {ch * batch, oh * ow, 1}, kFloat32, DataFormat_NCHW);
          makeVirtual(p1, {makeWholeTensorSlice(p)});
          Tensor* p2 = makeTemporary(list, {ch * batch, 1, 1}, kFloat32, DataFormat_NCHW);
          list.ops.push_back(makeReduceOp(0, p1, p2));
          // The values lie in [batch, ch] order, index b x ch + c, so the same buffer can be
          // viewed with batch as the middle axis and reduced over it.
          Tensor* p3 = makeTemporary(list, {1, batch, ch}, kFloat32, DataFormat_NCHW);
          makeVirtual(p3, {makeWholeTensorSlice(p2)});
          Tensor* p4 = makeTemporary(list, {1, 1, ch}, kFloat32, DataFormat_NCHW);
          list.ops.push_back(makeReduceOp(0, p3, p4));
          // Channel c's sum goes to c x kh x kw + ky x kw + kx. With a 3 x 3 kernel, tap (1, 2) of
          // channel 2 is written at 18 + 5 = 23.
          weights.push_back(makeSlice(p4, {1, 1, ch}, 0, {0, 0, 1}, ky * kw + kx, {0, 0, kh * kw}));
        }
      }
      makeVirtual(dW, std::move(weights));
      return slicesInside(dW, "Conv2DBackPropFilter");
    }
    const int rows = ic * kh * kw, cols = batch * oh * ow;
    // The shape is a placeholder; the im2col builder is given the real extents.
    Tensor* col = makeTemporary(list, {1, 1, 1, 1}, kFloat32, DataFormat_NCHW);
    buildIm2ColView(col, X, ic, kh, kw, batch, oh, ow, ih, iw, sy, sx, dy, dx, pads, 0, nullptr);
    Tensor* dYt = makeTemporary(list, {oc, cols}, kFloat32, DataFormat_NCHW);
    // Row o gathers output channel o of every batch, with batch b starting at column b x oh x ow.
    // This must match col's column order, or the product would pair patches with the wrong
    // positions.
    makeVirtual(dYt, {makeSlice(dY, {oc, batch, oh * ow}, 0, {oh * ow, oc * oh * ow, 1}, 0, {cols, oh * ow, 1})});
    Tensor* R = makeTemporary(list, {rows, oc}, kFloat32, DataFormat_NCHW);
    // col is [rows, cols] and dYt is transposed to [cols, oc], which gives R as [rows, oc].
    list.ops.push_back(makeMatMulOp(col, dYt, R, nullptr, false, true));
    // Transposes R into the filter's order, output channel first. With 9 rows and oc 2, row 4 of
    // channel 1 moves from 4 x 2 + 1 = 9 to 1 x 9 + 4 = 13.
    makeVirtual(dW, {makeSlice(R, {1, oc, rows}, 0, {0, 1, oc}, 0, {0, rows, 1})});
    return slicesInside(col, "Conv2DBackPropFilter") && slicesInside(dYt, "Conv2DBackPropFilter") &&
           slicesInside(dW, "Conv2DBackPropFilter");
  }
};

// col becomes the [ic x kd x kh x kw, batch x od x oh x ow] matrix of the
// input's 3-D patches; positions outside the input read 0 (no slice).
void buildIm2ColView3D(Tensor* col, Tensor* input, int ic, const int k[3], int batch, const int o[3],
                       const int in[3], const int stride[3], const int dilate[3], const int pad[3]) {
  // These int products, and the offsets below, rely on the caller having checked them with fits32.
  const int rows = ic * k[0] * k[1] * k[2], cols = batch * o[0] * o[1] * o[2];
  col->dimensionCount = 2;
  col->dims[0].extent = rows;
  col->dims[1].extent = cols;
  // The strides derive from the extents, so they are recomputed after col gets its two real
  // dimensions.
  computeStrides(col);
  col->type = kFloat32;
  getTensorDescription(col)->format = DataFormat_NCHW;
  std::vector<RasterSlice> slices;
  // At most one slice is made per channel, tap and batch: a tap's usable positions form one
  // regular 3-D box.
  slices.reserve(size_t(rows) * size_t(batch));
  const int plane = in[1] * in[2];
  for (int c = 0; c < ic; ++c) {
    for (int b = 0; b < batch; ++b) {
      for (int z = 0; z < k[0]; ++z) {
        const int64_t tz = int64_t(z) * dilate[0];
        const auto rz = usableRange(o[0], in[0], stride[0], pad[0], tz);
        for (int y = 0; y < k[1]; ++y) {
          const int64_t ty = int64_t(y) * dilate[1];
          const auto ry = usableRange(o[1], in[1], stride[1], pad[1], ty);
          for (int x = 0; x < k[2]; ++x) {
            const int64_t tx = int64_t(x) * dilate[2];
            const auto rx = usableRange(o[2], in[2], stride[2], pad[2], tx);
            // One empty axis leaves the whole box empty, and those positions keep reading 0.
            if (rz.first > rz.second || ry.first > ry.second || rx.first > rx.second) continue;
            // Rows run over channel, depth, height and width, the order of the weights. For a 2 x
            // 3 x 3 kernel, channel 1 at tap (0, 1, 2) is row 18 + 5 = 23.
            const int row = ((c * k[0] + z) * k[1] + y) * k[2] + x;
            const int iz = windowStart(rz.first, stride[0], pad[0], tz);
            const int iy = windowStart(ry.first, stride[1], pad[1], ty);
            const int ix = windowStart(rx.first, stride[2], pad[2], tx);
            const int used[3] = {rz.second - rz.first + 1, ry.second - ry.first + 1, rx.second - rx.first + 1};
            // The source starts at the first input element the tap reaches, the destination at the
            // matching output position in this row. Along a width of 4 with padding 1, stride 1
            // and tap 0, inputs 0 to 2 go to columns 1 to 3 and column 0 stays uncovered.
            slices.push_back(makeSlice(
                input, {used[0], used[1], used[2]}, ((b * ic + c) * in[0] + iz) * plane + iy * in[2] + ix,
                {windowStep(plane, stride[0], used[0]), windowStep(in[2], stride[1], used[1]),
                 windowStep(1, stride[2], used[2])},
                row * cols + ((b * o[0] + rz.first) * o[1] + ry.first) * o[2] + rx.first, {o[1] * o[2], o[2], 1}));
          }
        }
      }
    }
  }
  makeVirtual(col, std::move(slices));
}

// The convolution becomes one matrix product: each output position is a row of K patch values
// multiplied by every filter. An optional clamp follows, and the output is only a view that
// rearranges the result.
class Convolution3DGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList& list) const override {
    const Conv3DParams* p = op->paramsAsConv3DParams();
    if (p == nullptr || p->common() == nullptr || inputs.empty() || outputs.empty()) return false;
    const Conv3DCommon* c = p->common();
    Tensor* X = inputs[0];
    Tensor* Y = outputs[0];
    // Fails on a missing or short vector. The three values run depth, height, width, matching the
    // extents taken from axes 2 to 4.
    auto three = [](const flatbuffers::Vector<int32_t>* v, int out[3]) {
      if (v == nullptr || v->size() < 3) return false;
      for (int i = 0; i < 3; ++i) out[i] = v->Get(i);
      return true;
    };
    int k[3], s[3], d[3], pad[3];
    if (!three(c->kernels(), k) || !three(c->strides(), s) || !three(c->dilates(), d) || !three(c->pads(), pad) ||
        X->dimensionCount != 5 || Y->dimensionCount != 5) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Convolution3D: the parameters do not fit\n");
      return false;
    }
    const int batch = X->dims[0].extent, ic = X->dims[1].extent, oc = Y->dims[1].extent;
    const int in[3] = {X->dims[2].extent, X->dims[3].extent, X->dims[4].extent};
    const int o[3] = {Y->dims[2].extent, Y->dims[3].extent, Y->dims[4].extent};
    // The three products are the element counts of the weights, of R and of col. fits32 refuses
    // negative factors but lets zeros through, so the loop below also demands positive kernels,
    // strides and dilations.
    bool ok = views::addressable(X) && views::addressable(Y) && p->weight() != nullptr &&
              fits32({ic, k[0], k[1], k[2], oc}) && fits32({batch, o[0], o[1], o[2], oc}) &&
              fits32({ic, k[0], k[1], k[2], batch, o[0], o[1], o[2]});
    for (int i = 0; ok && i < 3; ++i) ok = k[i] >= 1 && s[i] >= 1 && d[i] >= 1;
    // K is computed only once the checks hold, since the int product could overflow otherwise.
    const int K = ok ? ic * k[0] * k[1] * k[2] : 0;
    // The weights must fill [oc, ic x kd x kh x kw] and the bias (when given) oc values.
    if (!ok || int64_t(p->weight()->size()) != int64_t(K) * oc ||
        (p->bias() != nullptr && int(p->bias()->size()) != oc)) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Convolution3D: the weights do not fit\n");
      return false;
    }
    std::shared_ptr<Tensor> wc = ctx.makeConstTensor(op, {K * oc}, kFloat32, DIMENSION_NCHW);
    std::shared_ptr<Tensor> bc = ctx.makeConstTensor(op, {oc}, kFloat32, DIMENSION_NCHW);
    if (wc == nullptr || bc == nullptr || wc->host == nullptr || bc->host == nullptr) return false;
    std::memcpy(wc->host, p->weight()->data(), size_t(K) * oc * 4);
    // Without a bias the constant is zeroed, so the product can be given one in either case.
    if (p->bias() != nullptr) std::memcpy(bc->host, p->bias()->data(), size_t(oc) * 4);
    else std::memset(bc->host, 0, size_t(oc) * 4);
    Tensor* col = makeTemporary(list, {1, 1}, kFloat32, DataFormat_NCHW);
    buildIm2ColView3D(col, X, ic, k, batch, o, in, s, d, pad);
    Tensor* wv = makeTemporary(list, {oc, K}, kFloat32, DataFormat_NCHW);
    // The stored weights are already in [oc, K] order, so a linear view is enough.
    setLinearView(wv, wc.get(), 0, oc * K, 0);
    const int Q = o[0] * o[1] * o[2];
    Tensor* R = makeTemporary(list, {batch * Q, oc}, kFloat32, DataFormat_NCHW);
    // Both operands are transposed: [batch x Q, K] times [K, oc] gives one row per output position
    // and one column per channel, to which that channel's bias is added.
    list.ops.push_back(makeMatMulOp(col, wv, R, bc.get(), true, true));
    if (c->relu() || c->relu6()) {
      Tensor* clamped = makeTemporary(list, {batch * Q, oc}, kFloat32, DataFormat_NCHW);
      flatbuffers::FlatBufferBuilder fbb(1024);
      // Both activations are a clamp from 0; plain relu uses the largest float as its upper bound.
      // If both flags are set, the limit of 6 applies.
      fbb.Finish(buildRelu6Op(fbb, 0.0f, c->relu6() ? 6.0f : FLT_MAX));
      list.ops.push_back(makeLoweredOp(fbb, {R}, {clamped}));
      // The output view below must read the clamped values, not the raw product.
      R = clamped;
    }
    // With one position per batch, R is already in the output's order. Otherwise channels and
    // positions swap: for Q 4 and oc 3, channel 2 at position 1 of the first batch moves from 1 x
    // 3 + 2 = 5 to 2 x 4 + 1 = 9.
    if (Q == 1) {
      setLinearView(Y, R, 0, oc * batch, 0);
    } else {
      makeVirtual(Y, {makeSlice(R, {batch, oc, Q}, 0, {Q * oc, 1, oc}, 0, {Q * oc, Q, 1})});
    }
    // Refuses the op when a slice of the patch matrix or of the output would fall outside its
    // tensors.
    return slicesInside(col, "Convolution3D") && slicesInside(Y, "Convolution3D");
  }
};

}  // namespace

void registerConv2DBackPropFilterRule() {
  registerGeometryRule(std::make_shared<Conv2DBackPropFilterGeometryRule>(), {OpType_Conv2DBackPropFilter}, 0);
}

void registerConvolution3DRule() {
  registerGeometryRule(std::make_shared<Convolution3DGeometryRule>(), {OpType_Convolution3D}, 0);
}

}  // namespace hnq
