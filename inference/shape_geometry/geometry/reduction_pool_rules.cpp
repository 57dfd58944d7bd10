// Lowerings of multi-axis reductions (a chain of single-axis reductions over
// [outside, axis, inside] views), 3-D pooling (two 2-D poolings between
// views that move depth next to batch and back) and the pooling gradient
// (per window position: views of the output gradient, combined by a mean
// reduction or, for maximum pooling, masked and summed).
#include <android/log.h>

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstring>

#include "hnq_core/utils.h"
#include "hnq_geometry/geometry.h"
#include "view_helpers.h"

namespace hnq {

using views::makeSlice;
using views::makeTemporary;
using views::makeVirtual;

namespace {

using views::extentOr1;

// Replaces reductions, 3-D poolings and pooling gradients with simpler ops joined by virtual
// tensors, which only describe where their elements lie in other tensors. The rules refuse sizes
// they cannot index, then append temporaries and ops so that each op reads what earlier ones
// produced, and make the output either a view of the last result or the target of the last op.
// Slice offsets and strides are 32-bit element counts, so products of extents are tested before
// slices are built. No rule keeps state between calls.
class ReductionGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList& list) const override {
    const ReductionParams* p = op->paramsAsReductionParams();
    if (p == nullptr || inputs.empty() || outputs.empty()) return false;
    Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const int operation = p->operation();
    // Bits are rounded up to whole bytes. A type of zero width counts as having no elements, which
    // also avoids dividing by zero.
    const int width = (in->type.bits + 7) / 8;
    const int count = width == 0 ? 0 : in->byteSize() / width;
    if (operation == 6 && count == 0) {
      // The product of nothing is 1, held as a constant.
      if (!ctx.allocConstMemory(out)) return false;
      if (out->host != nullptr && out->byteSize() >= 4) {
        if (out->type == kFloat32) {
          const float one = 1.0f;
          std::memcpy(out->host, &one, 4);
        } else {
          const int32_t one = 1;
          std::memcpy(out->host, &one, 4);
        }
      }
      return true;
    }
    // Views address elements with 32-bit offsets: a tensor past that range
    // (only a damaged model makes one) is refused. A zero extent counts as 1:
    // the views and axis groups multiply the other extents all the same.
    int64_t elements = 1;
    for (int i = 0; i < in->dimensionCount; ++i) {
      elements *= std::max(1, in->dims[i].extent);
      if (elements > INT32_MAX) return false;
    }
    const std::vector<std::array<int32_t, 3>> groups = groupReductionAxes(inputs, op);
    const DimensionType dimType =
        getTensorDescription(in)->format == DataFormat_NHWC ? DIMENSION_NHWC : DIMENSION_NCHW;
    const DataFormat format = dataFormatOf(dimType);
    Tensor* src = in;
    // Each link views the previous result as three axes and reduces the middle one to 1. Groups
    // {2, 3, 20} and then {8, 5, 1} would take 120 elements to 40 and then to 8. Repeating the
    // same operation also suits a mean, because the slices along one axis are equally long, so a
    // mean of means is the overall mean.
    for (size_t g = 0; g < groups.size(); ++g) {
      const auto& t = groups[g];
      Tensor* a = makeTemporary(list, {t[0], t[1], t[2]}, in->type, format, dimType);
      makeVirtual(a, {makeWholeTensorSlice(src)});
      Tensor* r = makeTemporary(list, {t[0], 1, t[2]}, in->type, format, dimType);
      list.ops.push_back(makeReduceOp(operation, a, r));
      if (g + 1 == groups.size()) makeVirtual(out, {makeWholeTensorSlice(r)});
      src = r;
    }
    // Without groups no op was added and the output was never described, so the lowering must not
    // count as done.
    return !groups.empty();
  }
};

class Pooling3DGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList& list) const override {
    const Pool3DParams* p = op->paramsAsPool3DParams();
    if (p == nullptr || inputs.empty() || outputs.empty()) return false;
    Tensor* x = inputs[0];
    Tensor* y = outputs[0];
    const int8_t type = p->type(), padType = p->padType();
    const bool global = p->isGlobal();
    // Up to four dimensions there is no separate depth to handle, and one global 2-D pooling does
    // the whole job.
    if (global && x->dimensionCount <= 4) {
      flatbuffers::FlatBufferBuilder fbb(1024);
      fbb.Finish(makePoolOp(fbb, {0, 0}, {0, 0}, type, padType, {0, 0}, true, 0));
      list.ops.push_back(makeLoweredOp(fbb, {x}, {y}));
      return true;
    }
    if (x->dimensionCount != 5 || y->dimensionCount != 5) return false;
    int k[3] = {0, 0, 0}, s[3] = {0, 0, 0}, pd[3] = {0, 0, 0};
    if (!global) {
      // The three window vectors hold depth, height and width.
      if (p->kernels() == nullptr || p->strides() == nullptr || p->pads() == nullptr || p->kernels()->size() < 3 ||
          p->strides()->size() < 3 || p->pads()->size() < 3)
        return false;
      for (int i = 0; i < 3; ++i) {
        k[i] = p->kernels()->Get(i);
        s[i] = p->strides()->Get(i);
        pd[i] = p->pads()->Get(i);
      }
    }
    const int N = x->dims[0].extent, C = x->dims[1].extent, D = x->dims[2].extent, H = x->dims[3].extent,
              W = x->dims[4].extent;
    const int OD = y->dims[2].extent, OH = y->dims[3].extent, OW = y->dims[4].extent;
    // Element counts of the input, of the result after height and width are pooled, and of the
    // final output. They bound every offset and stride used in the slices below.
    const int64_t products[] = {int64_t(N) * D * C * H * W, int64_t(N) * D * C * OH * OW,
                                int64_t(N) * C * OD * OH * OW};
    for (int64_t v : products) {
      if (v > INT32_MAX) return false;
    }
    Tensor* t1 = makeTemporary(list, {N * D, C, H, W}, kFloat32, DataFormat_NC4HW4, DIMENSION_NHWC);
    std::vector<RasterSlice> s1;
    for (int n = 0; n < N; ++n) {
      const int base = n * C * D * H * W;
      // Swaps channel and depth within one batch item, so that each depth plane becomes a batch
      // entry of its own. With C = 2, D = 3 and H * W = 4, the plane at channel 1, depth 0 moves
      // from element 12 to element 4. The total per item is unchanged, hence the same base on both
      // sides.
      s1.push_back(makeSlice(x, {D, C, H * W}, base, {H * W, D * H * W, 1}, base, {C * H * W, H * W, 1}));
    }
    makeVirtual(t1, s1);
    Tensor* t2 = makeTemporary(list, {N * D, C, OH, OW}, kFloat32, DataFormat_NC4HW4, DIMENSION_NHWC);
    {
      flatbuffers::FlatBufferBuilder fbb(1024);
      // Window vectors are in depth, height, width order while the 2-D pooling is given width
      // first, hence indices 2 and 1.
      fbb.Finish(makePoolOp(fbb, {k[2], k[1]}, {s[2], s[1]}, type, padType, {pd[2], pd[1]}, global, 0));
      list.ops.push_back(makeLoweredOp(fbb, {t1}, {t2}));
    }
    Tensor* t3 = makeTemporary(list, {N, C, D, OH * OW}, kFloat32, DataFormat_NC4HW4, DIMENSION_NHWC);
    std::vector<RasterSlice> s3;
    for (int n = 0; n < N; ++n) {
      // The inverse swap on the smaller planes: depth returns behind the channel and becomes the
      // height axis, with OH * OW flattened into the width.
      s3.push_back(makeSlice(t2, {C, D, OH * OW}, n * D * C * OH * OW, {OH * OW, C * OH * OW, 1},
                             n * C * D * OH * OW, {D * OH * OW, OH * OW, 1}));
    }
    makeVirtual(t3, s3);
    Tensor* t4 = makeTemporary(list, {N, C, OD, OH * OW}, kFloat32, DataFormat_NC4HW4, DIMENSION_NHWC);
    {
      flatbuffers::FlatBufferBuilder fbb(1024);
      // Pools along depth only: the width kernel and stride are 1, so the flattened plane
      // positions do not mix. Depth uses index 0 of each window vector.
      fbb.Finish(makePoolOp(fbb, {1, k[0]}, {1, s[0]}, type, padType, {0, pd[0]}, global, type == 1 ? 2 : 0));
      list.ops.push_back(makeLoweredOp(fbb, {t3}, {t4}));
    }
    getTensorDescription(y)->format = DataFormat_NC4HW4;
    // t4 differs from y only in having the last two axes merged, so the element order already
    // matches.
    makeVirtual(y, {makeWholeTensorSlice(t4)});
    return true;
  }
};

// Rounds a / b up for a >= 0 and b >= 1; 5 over 2 gives 3.
int ceilDivPositive(int a, int b) { return (a + b - 1) / b; }

class PoolGradGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList& list) const override {
    const PoolParams* p = op->paramsAsPoolParams();
    if (p == nullptr || inputs.size() < 3 || outputs.empty()) return false;
    Tensor* x = inputs[0];
    Tensor* y = inputs[1];
    Tensor* dy = inputs[2];
    const bool nhwc = getTensorDescription(dy)->format == DataFormat_NHWC;
    const int ch = nhwc ? 3 : 1, hi = nhwc ? 1 : 2, wi = nhwc ? 2 : 3;
    const int B = extentOr1(dy, 0), C = extentOr1(dy, ch), OH = extentOr1(dy, hi), OW = extentOr1(dy, wi);
    // The layout of x is looked up separately, since it need not be the one dy has.
    const bool xnhwc = getTensorDescription(x)->format == DataFormat_NHWC;
    const int IH = extentOr1(x, xnhwc ? 1 : 2), IW = extentOr1(x, xnhwc ? 2 : 3);
    int kx, ky, sx, sy, px, py;
    if (p->isGlobal()) {
      // A global pooling is treated as a single window that covers the whole input plane.
      kx = sx = IW;
      ky = sy = IH;
      px = py = 0;
    } else {
      kx = p->kernelX(), ky = p->kernelY(), sx = p->strideX(), sy = p->strideY(), px = p->padX(), py = p->padY();
      if (p->padType() == 2) {
        // Half of the overhang of the last window, rounded down and never negative. With kernel 3,
        // stride 2, 3 outputs and 5 inputs it is (3 + 4 - 5) / 2 = 1.
        px = std::max(0, (kx + sx * (OW - 1) - IW) / 2);
        py = std::max(0, (ky + sy * (OH - 1) - IH) / 2);
      } else if (p->padType() == 1) {
        px = py = 0;
      }
    }
    const int poolType = p->type();
    if (poolType != 0 && poolType != 1) {
      __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "Pool type not supported!\n");
      return false;
    }
    // Strides below 1 have no window positions; extreme values that would
    // wrap the index arithmetic are refused too.
    if (sx < 1 || sy < 1 || kx < 1 || ky < 1 || px < 0 || py < 0 || OH < 1 || OW < 1 || IH < 1 || IW < 1) return false;
    // Size of the averaging temporary, which holds one input-sized layer per window position. It
    // is the largest tensor built for that case.
    const int64_t planes = int64_t(ky) * kx * B * C * IH * IW;
    if (planes > INT32_MAX || int64_t(B) * C * OH * OW > INT32_MAX) return false;
    const int BC = B * C;
    struct Range {
      int o0, i0, count;
    };
    // For position r inside the window, output o touches input o * stride - pad + r. The range
    // keeps the outputs whose input index lies inside the plane. With pad 1, stride 2, 3 outputs
    // and 5 inputs, r = 0 starts at output 1 and r = 2 ends at output 1; both give i0 = 1 and
    // count 2, that is inputs 1 and 3. A count below 1 means no output qualifies.
    auto validRange = [](int r, int pad, int stride, int outCount, int inCount) {
      Range v;
      v.o0 = r >= pad ? 0 : ceilDivPositive(pad - r, stride);
      int o1 = outCount - 1;
      const int64_t last = int64_t(outCount - 1) * stride - pad + r;
      if (last >= inCount) o1 = outCount - 1 - int(ceilDivPositive(int(last - inCount + 1), stride));
      v.i0 = v.o0 * stride - pad + r;
      v.count = o1 - v.o0 + 1;
      return v;
    };
    if (poolType == 1) {
      Tensor* t = makeTemporary(list, {ky * kx, B, C, IH, IW}, kFloat32, DataFormat_NCHW, DIMENSION_NCHW);
      std::vector<RasterSlice> slices;
      for (int r = 0; r < ky; ++r) {
        const Range vy = validRange(r, py, sy, OH, IH);
        for (int q = 0; q < kx; ++q) {
          const Range vx = validRange(q, px, sx, OW, IW);
          if (vy.count < 1 || vx.count < 1) continue;
          const int k = r * kx + q;
          // Layer k spreads dy over the input cells that window position (r, q) touches, sy rows
          // and sx columns apart. Cells outside the slices have to read as zero for the mean to be
          // right.
          slices.push_back(makeSlice(dy, {BC, vy.count, vx.count}, vy.o0 * OW + vx.o0, {OH * OW, OW, 1},
                                     k * (BC * IH * IW) + vy.i0 * IW + vx.i0, {IH * IW, sy * IW, sx}));
        }
      }
      makeVirtual(t, slices);
      Tensor* a = makeTemporary(list, {B, C, IH, IW}, kFloat32, DataFormat_NCHW, DIMENSION_NCHW);
      flatbuffers::FlatBufferBuilder fbb(1024);
      auto dims = fbb.CreateVector(std::vector<int32_t>{0});
      ReductionParamsBuilder params(fbb);
      // Averaging over the ky * kx layers sums the gradients that reach a cell and divides by the
      // full window size, also at borders where some positions fall outside the input.
      params.add_operation(3);
      params.add_dims(dims);
      params.add_keepDims(false);
      auto pp = params.Finish();
      fbb.Finish(CreateModelOp(fbb, 0, OpParams_ReductionParams, pp.Union(), 0, 0, OpType_Reduction));
      list.ops.push_back(makeLoweredOp(fbb, {t}, {a}));
      makeVirtual(outputs[0], {makeSlice(a, {BC, IH, IW}, 0, {IH * IW, IW, 1}, 0, {IH * IW, IW, 1})});
      return true;
    }
    std::vector<Tensor*> sums;
    for (int r = 0; r < ky; ++r) {
      const Range vy = validRange(r, py, sy, OH, IH);
      for (int q = 0; q < kx; ++q) {
        const Range vx = validRange(q, px, sx, OW, IW);
        if (vy.count < 1 || vx.count < 1) continue;
        const std::vector<int> outShape = {B, C, OH, OW};
        Tensor* s = makeTemporary(list, {B, C, IH, IW}, kFloat32, DataFormat_NC4HW4, DIMENSION_NCHW);
        Tensor* w = makeTemporary(list, outShape, kFloat32, DataFormat_NC4HW4, DIMENSION_NCHW);
        Tensor* f = makeTemporary(list, outShape, kFloat32, DataFormat_NC4HW4, DIMENSION_NCHW);
        Tensor* m = makeTemporary(list, outShape, kInt32, DataFormat_NC4HW4, DIMENSION_NCHW);
        Tensor* g = makeTemporary(list, outShape, kFloat32, DataFormat_NC4HW4, DIMENSION_NCHW);
        // w lines up, for each output cell, the input value at window position (r, q). Cells
        // outside the valid range are not covered, and they do not matter because s later reads
        // the same rectangle back.
        makeVirtual(w, {makeSlice(x, {BC, vy.count, vx.count}, vy.i0 * IW + vx.i0, {IH * IW, sy * IW, sx},
                                  vy.o0 * OW + vx.o0, {OH * OW, OW, 1})});
        // The comparison of window value and pooled value gives an integer mask, which is cast to
        // float so that it can multiply dy. Each position is masked on its own, so nothing picks a
        // single winner among equal maxima.
        list.ops.push_back(makeBinaryOp(11, w, y, m));
        flatbuffers::FlatBufferBuilder fbb(1024);
        CastParamsBuilder cast(fbb);
        cast.add_x4(0);
        cast.add_dstType(1);
        auto cp = cast.Finish();
        fbb.Finish(CreateModelOp(fbb, 0, OpParams_CastParams, cp.Union(), 0, 0, OpType_Cast));
        list.ops.push_back(makeLoweredOp(fbb, {m}, {f}));
        list.ops.push_back(makeBinaryOp(2, dy, f, g));
        // The slice of w with source and destination exchanged, which sends each masked gradient
        // back to the input cell its value came from.
        makeVirtual(s, {makeSlice(g, {BC, vy.count, vx.count}, vy.o0 * OW + vx.o0, {OH * OW, OW, 1},
                                  vy.i0 * IW + vx.i0, {IH * IW, sy * IW, sx})});
        sums.push_back(s);
      }
    }
    // No window position meets the input, so there is nothing to build the gradient from.
    if (sums.empty()) return false;
    if (sums.size() == 1) {
      // One contributing position: the gradient is that view.
      makeVirtual(outputs[0], {makeWholeTensorSlice(sums[0])});
      return true;
    }
    // Overlapping windows can reach the same input cell from several positions, so the
    // contributions are added across all the views.
    flatbuffers::FlatBufferBuilder fbb(1024);
    EltwiseParamsBuilder e(fbb);
    e.add_type(1);
    auto ep = e.Finish();
    fbb.Finish(CreateModelOp(fbb, 0, OpParams_EltwiseParams, ep.Union(), 0, 0, OpType_Eltwise));
    list.ops.push_back(makeLoweredOp(fbb, sums, outputs));
    return true;
  }
};

}  // namespace

void registerReductionRule() {
  registerGeometryRule(std::make_shared<ReductionGeometryRule>(), {OpType_Reduction}, 0);
}

void registerPoolGradRule() { registerGeometryRule(std::make_shared<PoolGradGeometryRule>(), {OpType_PoolGrad}, 0); }

void registerPooling3DRule() {
  registerGeometryRule(std::make_shared<Pooling3DGeometryRule>(), {OpType_Pooling3D}, 0);
}

}  // namespace hnq
