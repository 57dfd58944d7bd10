// Lowerings into element-wise steps, reductions and views: Select with
// broadcast operands, Threshold, SpatialProduct, TanH and Sigmoid, the
// exponential-linear units, cosine similarity, LRN and Normalize, and the
// morphological Dilation2D.
//
// The element-wise executions walk their buffers linearly, which is the
// element order only for plain tensors: a channel-packed operand is first
// viewed in planar order and a channel-packed result is a view of a planar
// one.
#include <android/log.h>

#include <cmath>
#include <cstring>
#include <limits>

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

using views::extentsOf;

// Narrows the 64-bit count to int, so callers should have checked the tensor with
// views::addressable first, as Select does.
int countOf(const Tensor* t) { return int(views::logicalCount(t)); }

// t itself when it is stored in element order, else a planar view of it.
Tensor* planar(LoweredOpList& list, Tensor* t) {
  // Only a channel-packed tensor gets a temporary. Otherwise the caller receives t itself, so the
  // result must be treated as an input and not be written to.
  if (getTensorDescription(t)->format != DataFormat_NC4HW4) return t;
  Tensor* p = makeTemporary(list, extentsOf(t), t->type, DataFormat_NCHW);
  makeVirtual(p, {makeWholeTensorSlice(t)});
  return p;
}

// Where a result for t is written: t itself, or a planar tensor that t then views.
Tensor* planarResult(LoweredOpList& list, Tensor* t) {
  // In the packed case the temporary is not yet tied to t. The caller must write the result into
  // it and then call finishResult with the same t.
  if (getTensorDescription(t)->format != DataFormat_NC4HW4) return t;
  return makeTemporary(list, extentsOf(t), t->type, DataFormat_NCHW);
}

// Completes planarResult: when a separate tensor was handed out, t becomes a whole view of it.
// When both are the same tensor, the result is already in place.
void finishResult(Tensor* t, Tensor* result) {
  if (t != result) makeVirtual(t, {makeWholeTensorSlice(result)});
}

// A constant of the given shape filled with values (the shape's element count of them).
Tensor* floatConstant(GeometryContext& ctx, const ModelOp* op, const std::vector<int>& shape,
                      const float* values, size_t count) {
  std::shared_ptr<Tensor> t = ctx.makeConstTensor(op, shape, kFloat32, DIMENSION_NCHW);
  // A missing tensor, missing memory or too small a buffer all give nullptr, which callers must
  // test before they use the constant.
  if (t == nullptr || t->host == nullptr || size_t(t->byteSize()) < count * 4) return nullptr;
  std::memcpy(t->host, values, count * 4);
  // The local shared_ptr ends here, so the plain pointer relies on the context keeping its own
  // reference to the tensor.
  return t.get();
}

// An empty shape stands for a single value, which the element-wise steps combine with a whole
// tensor.
Tensor* scalarConstant(GeometryContext& ctx, const ModelOp* op, float value) {
  return floatConstant(ctx, op, {}, &value, 1);
}

// Builds a select step from scratch for rules whose own op is something else. The op table carries
// only its type. Inputs are in the order condition, value where it holds, value where it does not.
LoweredOp* makeSelectOp(Tensor* condition, Tensor* a, Tensor* b, Tensor* out) {
  flatbuffers::FlatBufferBuilder fbb(1024);
  ModelOpBuilder ob(fbb);
  ob.add_type(OpType_Select);
  fbb.Finish(ob.Finish());
  return makeLoweredOp(fbb, {condition, a, b}, {out});
}

// An empty list counts as addressable, so callers test the number of tensors separately.
bool allAddressable(const std::vector<Tensor*>& ts) {
  for (const Tensor* t : ts)
    if (!views::addressable(t)) return false;
  return true;
}

// Keeps the model's own select op and brings its three operands to the output's size first. An
// operand of another element count is replaced by a broadcast view.
class SelectGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList& list) const override {
    if (inputs.size() < 3 || outputs.empty() || !allAddressable(inputs) || !allAddressable(outputs)) return false;
    Tensor* out = outputs[0];
    const int E = countOf(out);
    std::vector<Tensor*> operands(inputs.begin(), inputs.begin() + 3);
    for (Tensor*& in : operands) {
      // Operands are compared by element count and not by shape. A matching count means that the
      // tensor can be walked together with the output, so it is used as it is.
      if (countOf(in) == E) continue;
      Tensor* b = makeTemporary(list, extentsOf(out), out->type, getTensorDescription(out)->format);
      // The condition keeps its own element type. The temporary was created with the output's
      // type, which suits only the two value operands.
      if (in == inputs[0]) b->type = in->type;
      makeBroadcastView(in, b, false);
      if (!slicesInside(b, "Select")) return false;
      in = b;
    }
    LoweredOp* step = new LoweredOp();
    step->op = op;
    step->inputs = operands;
    step->outputs = {out};
    list.ops.push_back(step);
    return true;
  }
};

// Lowers to two steps: one forms an integer mask from the input and the threshold, the other picks
// the constant 1 or 0 by that mask. A packed input or output goes through planar tensors, so mask
// and values share one element order.
class ThresholdGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList& list) const override {
    if (inputs.empty() || outputs.empty() || !allAddressable(inputs)) return false;
    const ELUParams* p = op->paramsAsELUParams();
    // A model without parameters uses a threshold of 0.
    Tensor* t = scalarConstant(ctx, op, p != nullptr ? p->alpha() : 0.0f);
    Tensor* one = scalarConstant(ctx, op, 1.0f);
    Tensor* zero = scalarConstant(ctx, op, 0.0f);
    if (t == nullptr || one == nullptr || zero == nullptr) return false;
    Tensor* x = planar(list, inputs[0]);
    // The mask has an integer type although both operands of the step are floats, as the select
    // step takes it as its condition.
    Tensor* m = makeTemporary(list, extentsOf(x), kInt32, DataFormat_NCHW);
    list.ops.push_back(makeBinaryOp(10, x, t, m));
    Tensor* y = planarResult(list, outputs[0]);
    list.ops.push_back(makeSelectOp(m, one, zero, y));
    finishResult(outputs[0], y);
    return true;
  }
};

// Combines every channel of the first input with the one spatial plane that the second input holds
// for each batch item. Both become planar views of equal shape, so the element-wise step needs no
// broadcasting of its own.
class SpatialProductGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp*, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList& list) const override {
    if (inputs.size() < 2 || outputs.empty() || !allAddressable(inputs) || !allAddressable(outputs)) return false;
    Tensor* x = inputs[0];
    Tensor* w = inputs[1];
    Tensor* out = outputs[0];
    if (x->dimensionCount != 4 || out->dimensionCount != 4) return false;
    const bool nhwc = getTensorDescription(x)->format == DataFormat_NHWC;
    const int n = x->dims[0].extent, c = nhwc ? x->dims[3].extent : x->dims[1].extent,
              h = nhwc ? x->dims[1].extent : x->dims[2].extent, wd = nhwc ? x->dims[2].extent : x->dims[3].extent;
    const int hw = h * wd;
    Tensor* a = makeTemporary(list, {n, c, h, wd}, kFloat32, DataFormat_NCHW);
    makeVirtual(a, {makeSlice(x, {n, c, hw}, 0, {c * hw, hw, 1}, 0, {c * hw, hw, 1})});
    Tensor* b = makeTemporary(list, {n, c, h, wd}, kFloat32, DataFormat_NCHW);
    // The stride 0 on the channel loop reads the same plane for each channel. With n = 2, c = 3
    // and a plane of 4, the element at item 1, channel 2, position 3 comes from 4 + 3 = 7 and is
    // seen at 12 + 8 + 3 = 23.
    makeVirtual(b, {makeSlice(w, {n, c, hw}, 0, {hw, 0, 1}, 0, {c * hw, hw, 1})});
    Tensor* prod = makeTemporary(list, {n, c, h, wd}, kFloat32, DataFormat_NCHW);
    list.ops.push_back(makeBinaryOp(2, a, b, prod));
    makeVirtual(out, {makeSlice(prod, {n, c, hw}, 0, {c * hw, hw, 1}, 0, {c * hw, hw, 1})});
    // The spatial input must hold one plane per batch item.
    return slicesInside(a, "SpatialProduct") && slicesInside(b, "SpatialProduct") &&
           slicesInside(out, "SpatialProduct");
  }
};

// Replaces the op by one unary step between the original tensors, without constants or
// temporaries.
class TanHSigmoidGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList& list) const override {
    if (inputs.empty() || outputs.empty()) return false;
    // Anything that is not TanH takes the second code, so this rule must be registered only for
    // the two ops it knows.
    list.ops.push_back(makeUnaryOp(op->type() == OpType_TanH ? 30 : 29, inputs[0], outputs[0]));
    return true;
  }
};

// ELU: y = x > 0 ? x : alpha (exp(x) - 1); Selu scales both sides.
class EluGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList& list) const override {
    if (inputs.empty() || outputs.empty() || !allAddressable(inputs)) return false;
    // With no parameters the factor stays 0 and the scale 1. For Selu the factor already contains
    // the scale, so the negative side needs a single multiplication: a scale of 2 and an alpha of
    // 1.5 give 3.
    float h = 0.0f, scale = 1.0f;
    const bool selu = op->type() == OpType_Selu;
    if (op->type() == OpType_ELU) {
      if (const ELUParams* p = op->paramsAsELUParams()) h = p->alpha();
    } else if (selu) {
      if (const SeluParams* p = op->paramsAsSeluParams()) {
        scale = p->scale();
        h = p->scale() * p->alpha();
      }
    }
    Tensor* one = scalarConstant(ctx, op, 1.0f);
    Tensor* hc = scalarConstant(ctx, op, h);
    Tensor* zero = scalarConstant(ctx, op, 0.0f);
    // Only Selu needs this constant, so a null pointer here is an error for Selu alone.
    Tensor* sc = selu ? scalarConstant(ctx, op, scale) : nullptr;
    if (one == nullptr || hc == nullptr || zero == nullptr || (selu && sc == nullptr)) return false;
    Tensor* x = planar(list, inputs[0]);
    const std::vector<int> shape = extentsOf(x);
    Tensor* e = makeTemporary(list, shape, kFloat32, DataFormat_NCHW);
    // The negative side is computed for every element, including those that will not use it. The
    // select step at the end keeps one side per element, so whatever this side yields for large
    // positive inputs does not reach the output.
    list.ops.push_back(makeUnaryOp(7, x, e));
    Tensor* e1 = makeTemporary(list, shape, kFloat32, DataFormat_NCHW);
    list.ops.push_back(makeBinaryOp(1, e, one, e1));
    Tensor* neg = makeTemporary(list, shape, kFloat32, DataFormat_NCHW);
    list.ops.push_back(makeBinaryOp(2, e1, hc, neg));
    Tensor* m = makeTemporary(list, shape, kInt32, DataFormat_NCHW);
    list.ops.push_back(makeBinaryOp(10, x, zero, m));
    // For ELU the positive side is the input itself and costs no step. Selu adds one step that
    // applies the scale.
    Tensor* pos = x;
    if (selu) {
      pos = makeTemporary(list, shape, kFloat32, DataFormat_NCHW);
      list.ops.push_back(makeBinaryOp(2, x, sc, pos));
    }
    Tensor* y = planarResult(list, outputs[0]);
    list.ops.push_back(makeSelectOp(m, pos, neg, y));
    finishResult(outputs[0], y);
    return true;
  }
};

// Views both inputs as {outer, C, inner} with C on the compared axis, reduces three element-wise
// combinations along C and joins them into one value per outer and inner position. All steps run
// on planar temporaries, and the output is a view of the last one.
class CosineSimilarityGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList& list) const override {
    if (inputs.size() < 3 || outputs.empty() || !allAddressable(inputs)) return false;
    Tensor* A = inputs[0];
    Tensor* B = inputs[1];
    std::vector<int> axis;
    // The axis is not wrapped, so a negative one is refused. The inputs are compared by element
    // count only, and the extents of A decide how both are split.
    if (!views::readInts(inputs[2], 1, axis) || axis[0] < 0 || axis[0] >= A->dimensionCount ||
        views::logicalCount(A) != views::logicalCount(B)) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "CosineSimilarity: the axis or the shapes do not fit\n");
      return false;
    }
    // Extents {2,8,4,4} with axis 1 give outer 2, C 8 and inner 16.
    int outer = 1, inner = 1;
    for (int i = 0; i < axis[0]; ++i) outer *= A->dims[i].extent;
    for (int i = axis[0] + 1; i < A->dimensionCount; ++i) inner *= A->dims[i].extent;
    const int C = A->dims[axis[0]].extent;
    auto full = [&] { return makeTemporary(list, {outer, C, inner}, kFloat32, DataFormat_NCHW); };
    auto reduced = [&] { return makeTemporary(list, {outer, 1, inner}, kFloat32, DataFormat_NCHW); };
    Tensor* a3 = full();
    makeVirtual(a3, {makeSlice(A, {outer, C, inner}, 0, {C * inner, inner, 1}, 0, {C * inner, inner, 1})});
    Tensor* b3 = full();
    makeVirtual(b3, {makeSlice(B, {outer, C, inner}, 0, {C * inner, inner, 1}, 0, {C * inner, inner, 1})});
    Tensor* t1 = full();
    Tensor* t2 = full();
    Tensor* t3 = full();
    // t1 pairs A with itself, t2 A with B and t3 B with itself. Their reductions keep that order,
    // so s1 and s3 belong to the inputs alone and s2 to both.
    list.ops.push_back(makeBinaryOp(2, a3, a3, t1));
    list.ops.push_back(makeBinaryOp(2, a3, b3, t2));
    list.ops.push_back(makeBinaryOp(2, b3, b3, t3));
    Tensor* s1 = reduced();
    Tensor* s2 = reduced();
    Tensor* s3 = reduced();
    list.ops.push_back(makeReduceOp(0, t1, s1));
    list.ops.push_back(makeReduceOp(0, t2, s2));
    list.ops.push_back(makeReduceOp(0, t3, s3));
    Tensor* p = reduced();
    list.ops.push_back(makeBinaryOp(2, s1, s3, p));
    // The small constant joins p before r is formed, so the last operand of the final step already
    // contains it.
    const float epsValue = 1e-8f;
    Tensor* eps = floatConstant(ctx, op, {1}, &epsValue, 1);
    if (eps == nullptr) return false;
    Tensor* q = reduced();
    list.ops.push_back(makeBinaryOp(0, p, eps, q));
    Tensor* r = reduced();
    list.ops.push_back(makeUnaryOp(5, q, r));
    Tensor* d = reduced();
    list.ops.push_back(makeBinaryOp(7, s2, r, d));
    // Only the linear order matters here, so the same slice serves an output that keeps the
    // reduced axis with extent 1 and one that drops it.
    makeVirtual(outputs[0], {makeSlice(d, {1, outer, inner}, 0, {outer * inner, inner, 1}, 0,
                                       {outer * inner, inner, 1})});
    return slicesInside(a3, "CosineSimilarity") && slicesInside(b3, "CosineSimilarity") &&
           slicesInside(outputs[0], "CosineSimilarity");
  }
};

// The op's cached constants, or those the maker fills when there are none yet.
template <typename Make>
bool cachedConstants(GeometryContext& ctx, const ModelOp* op, size_t count, Make make,
                     std::vector<Tensor*>& out) {
  // The first request only opens the key's entry; the maker's constants land there.
  std::vector<std::shared_ptr<Tensor>>* cached = &ctx.cachedConstTensors(op);
  // The maker runs only while the entry is empty. Later lowerings of the same op reuse the stored
  // values, and the entry is looked up again after the maker has added to it.
  if (cached->empty()) {
    if (!make()) return false;
    cached = &ctx.cachedConstTensors(op);
  }
  // An entry with fewer constants than asked for is an error, because callers index the result up
  // to count.
  if (cached->size() < count) return false;
  out.clear();
  // The order is that in which the maker created the constants. Changing that order means changing
  // the indices at the call sites too.
  for (size_t i = 0; i < count; ++i) out.push_back((*cached)[i].get());
  return true;
}

// Serves both normalisations. Each derives a tensor of factors from the input through a fixed
// chain of steps and combines it with the input again. Normalize reduces over channels or a whole
// item, while LRN pools over a padded neighbourhood.
class LRNGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList& list) const override {
    if (inputs.empty() || outputs.empty() || !allAddressable(inputs)) return false;
    if (inputs[0]->dimensionCount < 2) return false;
    return op->type() == OpType_Normalize ? lowerNormalize(op, inputs[0], outputs[0], ctx, list)
                                          : lowerLRN(op, inputs[0], outputs[0], ctx, list);
  }

 private:
  static bool lowerNormalize(const ModelOp* op, Tensor* x, Tensor* y, GeometryContext& ctx, LoweredOpList& list) {
    const NormalizeParams* p = op->paramsAsNormalizeParams();
    if (p == nullptr) return false;
    const int N = x->dims[0].extent, C = x->dims[1].extent;
    // All axes after the channel are folded into one, so a 2-D input simply has HW = 1.
    int HW = 1;
    for (int i = 2; i < x->dimensionCount; ++i) HW *= x->dims[i].extent;
    // One scale per channel; a shorter vector would be read past its end.
    if (p->x10() == nullptr || int(p->x10()->size()) < C) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Normalize: fewer scales than channels\n");
      return false;
    }
    std::vector<Tensor*> k;
    const bool made = cachedConstants(ctx, op, 2, [&] {
      // A local variable is enough here, since floatConstant copies the values before it returns.
      // It is created first and so becomes k[0], with the scales as k[1].
      const float eps = p->x8();
      return floatConstant(ctx, op, {}, &eps, 1) != nullptr &&
             floatConstant(ctx, op, {1, C, 1}, p->x10()->data(), size_t(C)) != nullptr;
    }, k);
    if (!made) return false;
    Tensor* E = k[0];
    Tensor* Sc = k[1];
    const bool across = p->x4() != 0;
    // The reduction always runs over the middle axis, and this choice sets what that axis covers.
    // With C = 3 and HW = 4, the shape is {N,12,1} for one value per item, or {N,3,4} for one
    // value per position.
    const int G = across ? C * HW : C, S = across ? 1 : HW;
    Tensor* t0 = makeTemporary(list, {N, C, HW}, kFloat32, DataFormat_NCHW);
    // Stride 0 on the batch and position loops repeats the scale of a channel over its whole plane
    // and over every item.
    makeVirtual(t0, {makeSlice(Sc, {N, C, HW}, 0, {0, 1, 0}, 0, {C * HW, HW, 1})});
    Tensor* X = makeTemporary(list, {N, G, S}, kFloat32, DataFormat_NCHW);
    setLinearView(X, x, 0, N * C * HW, 0);
    Tensor* Q = makeTemporary(list, {N, G, S}, kFloat32, DataFormat_NCHW);
    list.ops.push_back(makeUnaryOp(4, X, Q));
    Tensor* R = makeTemporary(list, {N, 1, S}, kFloat32, DataFormat_NCHW);
    list.ops.push_back(makeReduceOp(0, Q, R));
    Tensor* R2 = makeTemporary(list, {N, 1, S}, kFloat32, DataFormat_NCHW);
    list.ops.push_back(makeBinaryOp(0, R, E, R2));
    Tensor* I = makeTemporary(list, {N, 1, S}, kFloat32, DataFormat_NCHW);
    list.ops.push_back(makeUnaryOp(6, R2, I));
    Tensor* O = makeTemporary(list, {N, G, S}, kFloat32, DataFormat_NCHW);
    // Spreads the S values of each item back over the G entries they were reduced from, so the
    // next step works on equal shapes.
    makeVirtual(O, {makeSlice(I, {N, G, S}, 0, {S, 0, 1}, 0, {G * S, S, 1})});
    Tensor* U = makeTemporary(list, {N, G, S}, kFloat32, DataFormat_NCHW);
    list.ops.push_back(makeBinaryOp(2, X, O, U));
    Tensor* Z = makeTemporary(list, {N, C, HW}, kFloat32, DataFormat_NCHW);
    // U has the shape {N,G,S} and t0 the shape {N,C,HW}. They still match element by element, as
    // both hold N * C * HW elements in the same linear order.
    list.ops.push_back(makeBinaryOp(2, U, t0, Z));
    setLinearView(y, Z, 0, N * C * HW, 0);
    return slicesInside(t0, "Normalize") && slicesInside(X, "Normalize") && slicesInside(O, "Normalize") &&
           slicesInside(y, "Normalize");
  }

  static bool lowerLRN(const ModelOp* op, Tensor* x, Tensor* y, GeometryContext& ctx, LoweredOpList& list) {
    const LRNParams* p = op->paramsAsLRNParams();
    if (p == nullptr) return false;
    // h is the padding on each side. With an odd window the pooled size equals the unpadded one: a
    // window of 5 gives h = 2, and C + 4 entries pool to C.
    const int ls = p->x6(), h = ls / 2;
    // An even window gives averages one wider than the tensor.
    if (ls < 1 || ls % 2 == 0) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "LRN: the window size %d is not odd\n", ls);
      return false;
    }
    const int N = x->dims[0].extent, C = x->dims[1].extent;
    int HW = 1;
    for (int i = 2; i < x->dimensionCount; ++i) HW *= x->dims[i].extent;
    // The padded view must stay addressable with 32-bit offsets.
    const int64_t padded = x->dimensionCount == 4
                               ? int64_t(N) * C * (int64_t(x->dims[2].extent) + 2 * h) * (int64_t(x->dims[3].extent) + 2 * h)
                               : 0;
    if (int64_t(N) * HW * (int64_t(C) + 2 * h) > INT32_MAX || padded > INT32_MAX) return false;
    // From here on x is in planar order, which both the first step and the last one need, as they
    // combine it with planar tensors.
    x = planar(list, x);
    Tensor* Q = makeTemporary(list, extentsOf(x), kFloat32, DataFormat_NCHW);
    list.ops.push_back(makeUnaryOp(4, x, Q));
    Tensor* P = nullptr;
    Tensor* A = nullptr;
    const bool across = p->x4() == 0;
    if (across) {
      P = makeTemporary(list, {N, HW, 1, C + 2 * h}, kFloat32, DataFormat_NC4HW4);
      // Turns each position into a row with its channels side by side, shifted by h so that
      // padding remains at both ends. With C = 4 and a window of 3, channel c of position p moves
      // from c * HW + p to p * 6 + 1 + c.
      makeVirtual(P, {makeSlice(Q, {N, HW, C}, 0, {C * HW, 1, HW}, h, {(C + 2 * h) * HW, C + 2 * h, 1})});
      A = makeTemporary(list, {N, HW, 1, C}, kFloat32, DataFormat_NC4HW4);
    } else {
      // Pooling inside a plane needs separate height and width, which only a 4-D input provides.
      if (x->dimensionCount != 4) return false;
      const int H = x->dims[2].extent, W = x->dims[3].extent;
      P = makeTemporary(list, {N, C, H + 2 * h, W + 2 * h}, kFloat32, DataFormat_NC4HW4);
      // Every plane is placed inside a larger one, after h full rows and h columns. For W = 4 and
      // h = 1 the padded row is 6 wide and the first element lands at 6 + 1 = 7.
      makeVirtual(P, {makeSlice(Q, {N * C, H, W}, 0, {H * W, W, 1}, h * (W + 2 * h) + h,
                                {(H + 2 * h) * (W + 2 * h), W + 2 * h, 1})});
      A = makeTemporary(list, {N, C, H, W}, kFloat32, DataFormat_NC4HW4);
    }
    {
      flatbuffers::FlatBufferBuilder fbb(1024);
      // Across channels the window covers ls entries of the last axis and one row; otherwise it is
      // a square. The step is 1 and no further padding is requested, because P already contains
      // it.
      fbb.Finish(makePoolOp(fbb, across ? std::pair<int, int>{ls, 1} : std::pair<int, int>{ls, ls}, {1, 1}, 1, 1,
                            {0, 0}, false, 0));
      list.ops.push_back(makeLoweredOp(fbb, {P}, {A}));
    }
    Tensor* Av = makeTemporary(list, {N, C, HW}, kFloat32, DataFormat_NCHW);
    if (across) {
      // Undoes the swap made for P: A holds the channels side by side for each position, and Av
      // needs the positions side by side for each channel.
      makeVirtual(Av, {makeSlice(A, {N, C, HW}, 0, {C * HW, 1, C}, 0, {C * HW, HW, 1})});
    } else {
      setLinearView(Av, A, 0, N * C * HW, 0);
    }
    std::vector<Tensor*> k;
    const bool made = cachedConstants(ctx, op, 3, [&] {
      // The exponent is stored with its sign already changed. The creation order fixes k[0] as x8,
      // k[1] as the negated x10 and k[2] as x12.
      const float alpha = p->x8(), negBeta = -p->x10(), bias = p->x12();
      return floatConstant(ctx, op, {}, &alpha, 1) != nullptr && floatConstant(ctx, op, {}, &negBeta, 1) != nullptr &&
             floatConstant(ctx, op, {}, &bias, 1) != nullptr;
    }, k);
    if (!made) return false;
    Tensor* W1 = makeTemporary(list, {N, C, HW}, kFloat32, DataFormat_NCHW);
    list.ops.push_back(makeBinaryOp(2, Av, k[0], W1));
    Tensor* W2 = makeTemporary(list, {N, C, HW}, kFloat32, DataFormat_NCHW);
    // The constants are not used in the order they are stored: k[0] comes first, then k[2], then
    // k[1].
    list.ops.push_back(makeBinaryOp(0, W1, k[2], W2));
    Tensor* W3 = makeTemporary(list, {N, C, HW}, kFloat32, DataFormat_NCHW);
    list.ops.push_back(makeBinaryOp(6, W2, k[1], W3));
    Tensor* Z = makeTemporary(list, {N, C, HW}, kFloat32, DataFormat_NCHW);
    list.ops.push_back(makeBinaryOp(2, x, W3, Z));
    setLinearView(y, Z, 0, N * C * HW, 0);
    return slicesInside(P, "LRN") && slicesInside(Av, "LRN") && slicesInside(y, "LRN");
  }
};

// Whether the im2col view's steps fit in int32: a stride or dilation times
// the input's column step (at most max(channels, 4) elements in any layout)
// or row step (that times the width).
bool stepsFit(int kh, int kw, int sx, int sy, int dx, int dy, int ic, int iw) {
  const int64_t column = std::max(ic, 4), row = column * std::max(iw, 1);
  // The products of kernel and dilation are tested before they are multiplied by the element
  // steps. An oversized window thus ends the chain early, and the last two products are formed
  // only from factors that have already passed.
  return int64_t(std::max(sx, dx)) * column <= INT32_MAX && int64_t(std::max(sy, dy)) * row <= INT32_MAX &&
         int64_t(kw) * dx <= INT32_MAX && int64_t(kh) * dy <= INT32_MAX &&
         int64_t(kw) * dx * column <= INT32_MAX && int64_t(kh) * dy * row <= INT32_MAX;
}

// Unfolds the input into a matrix with one row per channel and kernel tap and one column per
// output position. The weights are combined with it row by row, the taps of each channel are
// reduced to one value, and the output views the result with the batch and channel axes swapped.
class Dilation2DGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList& list) const override {
    const ConvParams* conv = op->paramsAsConvParams();
    if (conv == nullptr || conv->common() == nullptr || inputs.empty() || outputs.empty()) return false;
    Tensor* x = inputs[0];
    Tensor* y = outputs[0];
    if (x->dimensionCount != 4 || y->dimensionCount != 4 || !views::addressable(x) || !views::addressable(y))
      return false;
    const ConvCommon* c = conv->common();
    const int kw = c->kernelX(), kh = c->kernelY(), sx = c->strideX(), sy = c->strideY(), dx = c->dilateX(),
              dy = c->dilateY();
    const int n = x->dims[0].extent, ic = x->dims[1].extent, ih = x->dims[2].extent, iw = x->dims[3].extent;
    const int oh = y->dims[2].extent, ow = y->dims[3].extent, oc = y->dims[1].extent;
    // Both counts are kept in 64 bits so that the test below sees their true product. They are
    // narrowed to int only after it has passed.
    const int64_t K = int64_t(kh) * kw, P = int64_t(n) * oh * ow;
    // The rule pairs the patches of input channel c with the weights of
    // output channel c: the counts must agree and the weights be complete.
    // The view's offsets (tap x positions) must fit in int32 even when there
    // are no channels, no extent may be negative, and the window's steps
    // times the input's element steps must fit in int32 too.
    if (kw < 1 || kh < 1 || sx < 1 || sy < 1 || dx < 1 || dy < 1 || oc != ic || conv->weight() == nullptr ||
        n < 0 || ic < 0 || ih < 0 || iw < 0 || oh < 0 || ow < 0 || !stepsFit(kh, kw, sx, sy, dx, dy, ic, iw) ||
        int64_t(conv->weight()->size()) != K * oc || K * std::max(oc, 1) * P > INT32_MAX) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Dilation2D: the kernel or weights do not fit\n");
      return false;
    }
    // Dilation takes a maximum over the window, so taps outside the input read negative infinity
    // and cannot win against a finite element.
    const float ninf = -std::numeric_limits<float>::infinity();
    Tensor* Wc = floatConstant(ctx, op, {int(conv->weight()->size())}, conv->weight()->data(), conv->weight()->size());
    Tensor* Ninf = floatConstant(ctx, op, {1}, &ninf, 1);
    if (Wc == nullptr || Ninf == nullptr) return false;
    const std::pair<int, int> pads = ConvolutionCommon::computePadding(x, y, c);
    // The shape given here is only a start. buildIm2ColView receives the tensor to describe it as
    // the unfolded matrix.
    Tensor* col = makeTemporary(list, {1, 1, 1, 1}, kFloat32, DataFormat_NCHW);
    buildIm2ColView(col, x, ic, kh, kw, n, oh, ow, ih, iw, sy, sx, dy, dx, pads, 0, Ninf);
    const int rows = int(K) * oc, cols = int(P);
    // Wb[j][i] = w[j]: one slice repeating each weight along its row (the
    // same values as one slice per column, without a slice per position).
    Tensor* Wb = makeTemporary(list, {rows, cols}, kFloat32, DataFormat_NCHW);
    makeVirtual(Wb, {makeSlice(Wc, {1, rows, cols}, 0, {0, 1, 0}, 0, {0, cols, 1})});
    Tensor* M = makeTemporary(list, {rows, cols}, kFloat32, DataFormat_NCHW);
    list.ops.push_back(makeBinaryOp(0, col, Wb, M));
    Tensor* R = makeTemporary(list, {oc, int(K), cols}, kFloat32, DataFormat_NCHW);
    // Splits the rows into channel and tap without moving data, so the reduction runs over the
    // taps alone. With a 3 x 3 kernel, row 20 is tap 2 of channel 2, which is also how the weights
    // are ordered.
    makeVirtual(R, {makeWholeTensorSlice(M)});
    Tensor* Wm = makeTemporary(list, {oc, 1, cols}, kFloat32, DataFormat_NCHW);
    list.ops.push_back(makeReduceOp(4, R, Wm));
    // Wm is ordered by channel first, with the positions of all batch items in one row, while the
    // output has the batch first. With n = 2, three channels and 4 positions, item 1, channel 1,
    // position 3 is read from 4 + 8 + 3 = 15 and seen at 12 + 4 + 3 = 19.
    makeVirtual(y, {makeSlice(Wm, {n, oc, oh * ow}, 0, {oh * ow, cols, 1}, 0, {oc * oh * ow, oh * ow, 1})});
    return slicesInside(col, "Dilation2D") && slicesInside(Wb, "Dilation2D") && slicesInside(y, "Dilation2D");
  }
};

}  // namespace

void registerSelectRule() { registerGeometryRule(std::make_shared<SelectGeometryRule>(), {OpType_Select}, 0); }

void registerSpatialProductRule() {
  registerGeometryRule(std::make_shared<SpatialProductGeometryRule>(), {OpType_SpatialProduct}, 0);
}

void registerCosineSimilarityRule() {
  registerGeometryRule(std::make_shared<CosineSimilarityGeometryRule>(), {OpType_CosineSimilarity}, 0);
}

void registerDilation2DRule() {
  registerGeometryRule(std::make_shared<Dilation2DGeometryRule>(), {OpType_Dilation2D}, 0);
}

// The rule tells the two ops apart by type. Any other type registered here would run with a factor
// of 0 and a scale of 1.
void registerEluRule() { registerGeometryRule(std::make_shared<EluGeometryRule>(), {OpType_ELU, OpType_Selu}, 0); }

void registerThresholdRule() {
  registerGeometryRule(std::make_shared<ThresholdGeometryRule>(), {OpType_Threshold}, 0);
}

void registerLRNRule() {
  // Normalize shares the rule with LRN, and lower sends every type other than Normalize down the
  // LRN path.
  registerGeometryRule(std::make_shared<LRNGeometryRule>(), {OpType_LRN, OpType_Normalize}, 0);
}

void registerTanHSigmoidRule() {
  registerGeometryRule(std::make_shared<TanHSigmoidGeometryRule>(), {OpType_TanH, OpType_Sigmoid}, 0);
}

}  // namespace hnq
