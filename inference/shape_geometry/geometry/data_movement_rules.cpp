// Lowerings that only move data: transposes and permutes, reshapes and the
// squeeze family, reversal along one axis or per sequence, tiling, the
// top-k axis move and the shape queries (written as constants at lowering).
// Every output is a view; a view that would reach outside a tensor (an axis
// out of range, a permutation that is none, a damaged length) is refused
// here with a message, so the lowering fails at resize.
#include <android/log.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstring>

#include "hnq_core/utils.h"
#include "hnq_cpu/cpu_backend.h"
#include "hnq_geometry/geometry.h"
#include "hnq_geometry/views.h"
#include "hnq_shape/shape_rules.h"
#include "view_helpers.h"

namespace hnq {

using views::makeSlice;
using views::makeTemporary;
using views::makeVirtual;
using views::slicesInside;

namespace {

// The text is passed as an argument to a fixed "%s" format, so a percent sign in a message is
// printed and not parsed as a conversion.
void logError(const char* text) { __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "%s", text); }

// The permutation of a Transpose (input 1) or Permute (its dims); false when
// it is not a permutation of 0 .. n-1.
bool permutationOf(const ModelOp* op, const std::vector<Tensor*>& inputs, int n, std::vector<int>& perm) {
  // A Permute carries its axes in the op's parameters. A list longer than n is accepted and only
  // its first n entries are used, while a shorter one is refused.
  if (op->type() == OpType_Permute) {
    const PermuteParams* p = op->paramsAsPermuteParams();
    if (p == nullptr || p->dims() == nullptr || int(p->dims()->size()) < n) return false;
    perm.assign(p->dims()->begin(), p->dims()->begin() + n);
  } else if (inputs.size() < 2 || !views::readInts(inputs[1], n, perm)) {
    return false;
  }
  // n entries that are all in range and all different must name each axis exactly once. The range
  // test comes before the lookup, so seen is not indexed with a bad axis.
  std::vector<bool> seen(size_t(n), false);
  for (int a : perm) {
    if (a < 0 || a >= n || seen[size_t(a)]) return false;
    seen[size_t(a)] = true;
  }
  return true;
}

// Lowers a transpose to as few slices as it can. Axes that stay neighbours are merged into groups,
// the last three groups become the three loops of a slice, and any groups before them are
// enumerated with one slice per index combination. For extents {2,3,4,5} and permutation {0,2,3,1}
// the groups are (2,60), (20,1) and (3,20), so one slice with source strides {60,1,20} and output
// strides {60,3,1} is enough.
class TransposeGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.empty() || outputs.empty()) return false;
    Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const int n = in->dimensionCount;
    if (!views::addressable(in)) return false;
    // A tensor without dimensions has nothing to permute, so the output views it whole and the
    // permutation is not read.
    if (n < 1) {
      makeVirtual(out, {makeWholeTensorSlice(in)});
      return slicesInside(out, "Transpose");
    }
    std::vector<int> perm;
    if (n > kMaxTensorDimensions || !permutationOf(op, inputs, n, perm)) {
      logError("Transpose: the permutation does not fit the input's dimensions\n");
      return false;
    }
    // The product of the extents from axis "from" on. Called with a+1 it gives the element stride
    // of axis a in a dense input, and with from equal to n it gives 1.
    auto tailProduct = [&](int from) {
      int p = 1;
      for (int i = from; i < n; ++i) p *= in->dims[i].extent;
      return p;
    };
    // Groups of consecutive input axes, in output order: (size, source stride).
    std::vector<std::pair<int, int>> groups;
    // Starting at -2 keeps axis 0 from looking like the successor of an earlier axis. With -1 the
    // first step would call back() on an empty vector.
    int prev = -2;
    for (int k = 0; k < n; ++k) {
      const int a = perm[size_t(k)];
      const int e = in->dims[a].extent;
      // Axes of extent 1 do not move any element, so they open no group and leave prev alone.
      // Neighbours on both sides of such an axis stay two groups, which costs a loop but gives the
      // same order.
      if (e == 1) continue;
      if (a - prev == 1) {
        groups.back().first *= e;
      } else {
        // A group steps through memory by the stride of its last axis, which is known only once
        // the next axis fails to extend the group. The stride is therefore filled in late, here
        // and once more after the loop for the last group.
        if (prev >= 0) groups.back().second = tailProduct(prev + 1);
        groups.push_back({e, 0});
      }
      prev = a;
    }
    if (prev >= 0) groups.back().second = tailProduct(prev + 1);
    // No group means that every extent is 1, so a whole view is already the transposed tensor.
    if (groups.empty()) {
      makeVirtual(out, {makeWholeTensorSlice(in)});
      return slicesInside(out, "Transpose");
    }
    const int g = int(groups.size());
    // Positions before the first group read as size 1 with stride 0, so one or two groups still
    // fill the three loops of a slice.
    auto group = [&](int i) { return i >= 0 ? groups[size_t(i)] : std::pair<int, int>{1, 0}; };
    const auto outer = group(g - 3), middle = group(g - 2), inner = group(g - 1);
    const int leading = std::max(0, g - 3);
    int count = 1;
    for (int i = 0; i < leading; ++i) count *= groups[size_t(i)].first;
    std::vector<int> divisor(size_t(leading), 1);
    // Divisors turn the running number l into one index per leading group, the last of them
    // running fastest. Leading sizes {2,3} give divisors {3,1}, and l = 4 splits into the indices
    // 1 and 1.
    for (int i = leading - 2; i >= 0; --i) divisor[size_t(i)] = divisor[size_t(i) + 1] * groups[size_t(i) + 1].first;
    const int block = inner.first * middle.first * outer.first;
    std::vector<RasterSlice> slices;
    slices.reserve(size_t(count));
    for (int l = 0; l < count; ++l) {
      int r = l, offset = 0;
      for (int i = 0; i < leading; ++i) {
        const int digit = r / divisor[size_t(i)];
        r -= digit * divisor[size_t(i)];
        offset += groups[size_t(i)].second * digit;
      }
      // The output is written densely in order, so slice l starts at l * block. Only the source
      // side carries the permutation, through its offset and strides.
      slices.push_back(makeSlice(in, {outer.first, middle.first, inner.first}, offset,
                                 {outer.second, middle.second, inner.second}, l * block,
                                 {inner.first * middle.first, inner.first, 1}));
    }
    makeVirtual(out, std::move(slices));
    return slicesInside(out, "Transpose");
  }
};

// A plain view: the output's elements in linear order are the input's.
bool plainView(Tensor* in, Tensor* out, const char* what) {
  if (!views::addressable(in) || !views::addressable(out)) return false;
  makeVirtual(out, {makeWholeTensorSlice(in)});
  return slicesInside(out, what);
}

// Lowers a reshape to a view. Normally the element order is kept and only the counts must agree. A
// channel-packed 4-D source with a channels-last target goes through two NHWC temporaries instead,
// because there the order itself depends on the layout.
class ReshapeGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList& list) const override {
    if (inputs.empty() || outputs.empty()) return false;
    Tensor* src = inputs[0];
    Tensor* out = outputs[0];
    const ReshapeParams* p = op->paramsAsReshapeParams();
    const bool nhwcTarget = p != nullptr && p->dimsFormat() == DataFormat_NHWC;
    if (getTensorDescription(src)->format == DataFormat_NC4HW4 && nhwcTarget && src->dimensionCount == 4 &&
        out->dimensionCount == 4) {
      if (!views::addressable(src) || views::logicalCount(src) != views::logicalCount(out)) return false;
      // The target was written in channels-last order: the elements follow
      // the source's channels-last order, read back with the output's shape.
      Tensor* a = makeTemporary(list, {1, 1, 1, 1}, src->type, DataFormat_NHWC, DIMENSION_NHWC);
      copyShapeToFormat(src, a, DataFormat_NHWC);
      makeLayoutView(src, a);
      Tensor* b = makeTemporary(list, {1, 1, 1, 1}, out->type, DataFormat_NHWC, DIMENSION_NHWC);
      copyShapeToFormat(out, b, DataFormat_NHWC);
      // The slices that describe a are copied to b, so b refers straight to what a views and does
      // not read through a. This works because both are NHWC with the same element count, so a
      // linear position in one is the same position in the other. When a has no slices of its own,
      // b views a whole.
      std::vector<RasterSlice> slices = getTensorDescription(a)->regions;
      if (slices.empty()) slices.push_back(makeWholeTensorSlice(a));
      makeVirtual(b, std::move(slices));
      makeLayoutView(b, out);
      return slicesInside(a, "Reshape") && slicesInside(b, "Reshape") && slicesInside(out, "Reshape");
    }
    // Unequal counts must stop here, since a plain view of the whole source would not match the
    // output's size.
    if (views::logicalCount(src) != views::logicalCount(out)) {
      logError("Reshape: the output does not hold the input's elements\n");
      return false;
    }
    return plainView(src, out, "Reshape");
  }
};

// Serves the ops that change only the dimensions and never the element order. lower builds a
// single whole view, and relower patches that slice in place when the shapes change.
class SqueezeGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp*, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.empty() || outputs.empty()) return false;
    if (views::logicalCount(inputs[0]) != views::logicalCount(outputs[0])) {
      logError("Squeeze: the output does not hold the input's elements\n");
      return false;
    }
    return plainView(inputs[0], outputs[0], "Squeeze");
  }
  // A shortcut that reuses the slice left by an earlier lower. It declines when the output does
  // not have exactly one slice or when the input is itself a view. Every refusal comes before the
  // first write, so the description is unchanged when it returns false.
  bool relower(const ModelOp*, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
               GeometryContext&, LoweredOpList&) const override {
    if (inputs.empty() || outputs.empty()) return false;
    Tensor* in = inputs[0];
    TensorDescription* d = getTensorDescription(outputs[0]);
    if (d->regions.size() != 1 || !getTensorDescription(in)->regions.empty()) return false;
    const int64_t n = views::logicalCount(in);
    // The count goes into an int size below, so it must fit in 32 bits as well as match the
    // output.
    if (n < 0 || n > INT32_MAX || n != views::logicalCount(outputs[0])) return false;
    RasterSlice& s = d->regions[0];
    s.origin = in;
    // The whole tensor becomes one run of n elements on the innermost loop. The strides of the two
    // outer loops need no update, because with size 1 their index stays 0.
    s.size[0] = s.size[1] = 1;
    s.size[2] = int(n);
    s.src.offset = s.dst.offset = 0;
    s.src.stride[2] = s.dst.stride[2] = 1;
    d->memoryKind = MEMORY_VIRTUAL;
    return true;
  }
};

// Reverses the first len[b] steps of the sequence axis for each batch item b and keeps the steps
// after them in place. Each pair of batch item and outer index gives one reversed slice, plus one
// straight slice when the length is shorter than the axis.
class ReverseSequenceGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    Tensor* x = inputs[0];
    Tensor* lengths = inputs[1];
    Tensor* out = outputs[0];
    computeStrides(out);
    computeStrides(x);
    computeStrides(lengths);
    const ReverseSequenceParams* p = op->paramsAsReverseSequenceParams();
    if (p == nullptr) {
      logError("Dont's has Parameters for OpType_ReverseSequence\n");
      return false;
    }
    const int n = x->dimensionCount;
    int batchAxis = p->batchDim(), seqAxis = p->seqDim();
    // Negative axes count from the end, so -1 in a 4-D input becomes 3. The range test after this
    // also catches values that are still negative.
    if (batchAxis < 0) batchAxis += n;
    if (seqAxis < 0) seqAxis += n;
    if (batchAxis < 0 || batchAxis >= n || seqAxis < 0 || seqAxis >= n) {
      logError("ReverseSequence: an axis is out of range\n");
      return false;
    }
    if (seqAxis == batchAxis) {
      logError("seq and batch dim can't be the same\n");
      return false;
    }
    if (x->type.bits != 32) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Don't support %d bit's ReverseSequence\n",
                          int(x->type.bits));
      return false;
    }
    // There must be one length per batch item, because len is indexed by the batch position below.
    if (lengths->dimensionCount < 1 || x->dims[batchAxis].extent != lengths->dims[0].extent ||
        !views::addressable(x) || views::logicalCount(out) != views::logicalCount(x)) {
      logError("ReverseSequence info error\n");
      return false;
    }
    const std::vector<int64_t> xs = views::denseStrides(x);
    // The input is seen as outer, lo, span, hi, inner, whichever of the batch and sequence axes
    // comes first. outerStep is the element count of one outer item and spanStride that of one
    // step between the two axes. For extents {4,6,8} with batch axis 0 and sequence axis 1, outer
    // is 1, span is 1, spanStride is 48 and inner is 8.
    const int lo = std::min(batchAxis, seqAxis), hi = std::max(batchAxis, seqAxis);
    int outer = 1, outerStep = 1, span = 1, spanStride = 1, inner = 1;
    for (int i = 0; i < lo; ++i) outer *= x->dims[i].extent;
    for (int i = lo; i < n; ++i) outerStep *= x->dims[i].extent;
    for (int i = lo + 1; i < hi; ++i) span *= x->dims[i].extent;
    for (int i = hi; i < n; ++i) spanStride *= x->dims[i].extent;
    for (int i = hi + 1; i < n; ++i) inner *= x->dims[i].extent;
    const int S = x->dims[seqAxis].extent, Bt = x->dims[batchAxis].extent;
    const int seqStride = int(xs[size_t(seqAxis)]), batchStride = int(xs[size_t(batchAxis)]);
    std::vector<int> len;
    // An empty batch skips the read, as there is no length to fetch. The loop below then adds no
    // slice.
    if (Bt >= 1 && !views::readInts(lengths, Bt, len)) {
      logError("ReverseSequence info error\n");
      return false;
    }
    std::vector<RasterSlice> slices;
    for (int b = 0; b < Bt; ++b) {
      const int L = len[size_t(b)];
      // A length must lie in 1 .. S. Zero is refused too, and a larger value would start the
      // reversed slice beyond the sequence.
      if (L < 1 || L > S) {
        logError("ReverseSequence info error\n");
        return false;
      }
      for (int k = 0; k < outer; ++k) {
        const int o = k * outerStep;
        // The source starts at the last valid step and walks back while the output walks forward.
        // With extents {4,6,8}, b = 1 and L = 3, it reads from 2 * 8 + 48 = 64 with stride -8 and
        // writes from 48 with stride 8.
        slices.push_back(makeSlice(x, {L, span, inner}, o + (L - 1) * seqStride + b * batchStride,
                                   {-seqStride, spanStride, 1}, o + b * batchStride, {seqStride, spanStride, 1}));
      }
      if (L < S) {
        for (int k = 0; k < outer; ++k) {
          const int o = k * outerStep;
          // Steps from L on are copied to their own place, so offset and strides are the same on
          // both sides. Without this slice the tail of a shorter sequence would have no source in
          // the output.
          slices.push_back(makeSlice(x, {S - L, span, inner}, o + b * batchStride + L * seqStride,
                                     {seqStride, spanStride, 1}, o + b * batchStride + L * seqStride,
                                     {seqStride, spanStride, 1}));
        }
      }
    }
    makeVirtual(out, std::move(slices));
    return slicesInside(out, "ReverseSequence");
  }
};

// Reverses one axis for all outer items alike. The input is treated as outer x L x inner, with one
// slice per outer item.
class ReverseGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp*, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    Tensor* x = inputs[0];
    std::vector<int> axis;
    const int n = x->dimensionCount;
    // The axis is used as given; one outside the input has no meaning.
    if (!views::readInts(inputs[1], 1, axis) || axis[0] < 0 || axis[0] >= n || !views::addressable(x)) {
      logError("Reverse: the axis is out of range\n");
      return false;
    }
    const int a = axis[0];
    int outer = 1, inner = 1;
    for (int i = 0; i < a; ++i) outer *= x->dims[i].extent;
    for (int i = a + 1; i < n; ++i) inner *= x->dims[i].extent;
    const int L = x->dims[a].extent;
    std::vector<RasterSlice> slices;
    slices.reserve(size_t(outer));
    for (int i = 0; i < outer; ++i) {
      // Each slice begins at the last block of its axis and steps back by inner elements. For
      // extents {2,3,4} and axis 1, the first slice reads from 8 and the second from 12 + 8 = 20,
      // both with stride -4, while the output positions 0 and 12 move forward.
      slices.push_back(makeSlice(x, {L, inner, 1}, i * L * inner + (L - 1) * inner, {-inner, 1, 1}, i * L * inner,
                                 {inner, 1, 1}));
    }
    makeVirtual(outputs[0], std::move(slices));
    return slicesInside(outputs[0], "Reverse");
  }
};

// Writes the input once for every combination of the multiples. The last three axes fit in a
// slice; with more than three axes the leading ones are enumerated as well, so the slice count is
// the number of copies times the product of the leading extents.
class TileGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp*, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const int r = in->dimensionCount;
    std::vector<int> mul;
    if (r < 1 || out->dimensionCount != r || !views::readInts(inputs[1], r, mul) || !views::addressable(in) ||
        !views::addressable(out)) {
      logError("Tile: the multiples do not fit the input\n");
      return false;
    }
    int64_t count = 1;
    for (int d = 0; d < r; ++d) {
      // Every output extent must be exactly the input extent times its multiple, compared in 64
      // bits so that the product cannot wrap. A multiple below 1 is refused, which also keeps the
      // divisions by mul below away from zero.
      if (mul[size_t(d)] < 1 || int64_t(in->dims[d].extent) * mul[size_t(d)] != out->dims[d].extent) {
        logError("Tile: the multiples do not fit the input\n");
        return false;
      }
      count *= mul[size_t(d)];
    }
    const std::vector<int64_t> is = views::denseStrides(in), os = views::denseStrides(out);
    // A rank of 5 leaves two axes to enumerate, and a rank up to 3 leaves none, so n stays 1.
    const int enumerated = r >= 4 ? r - 3 : 0;
    int64_t n = 1;
    for (int d = 0; d < enumerated; ++d) n *= in->dims[d].extent;
    if (n * count > INT32_MAX) return false;
    std::vector<RasterSlice> slices;
    slices.reserve(size_t(n * count));
    std::array<int, 3> size{1, 1, 1}, ss{1, 1, 1}, ds{1, 1, 1};
    // The axes are aligned to the right of the slice. A rank of 2 fills the entries 1 and 2 and
    // leaves entry 0 at size 1.
    for (int d = r - std::min(r, 3), k = 3 - std::min(r, 3); d < r; ++d, ++k) {
      size[size_t(k)] = in->dims[d].extent;
      ss[size_t(k)] = int(is[size_t(d)]);
      ds[size_t(k)] = int(os[size_t(d)]);
    }
    for (int64_t t = 0; t < count; ++t) {
      int64_t rest = t, base = 0;
      // t is split into one copy index per axis, the last axis running fastest, and base is where
      // that copy starts in the output. For an input {2,3} with multiples {2,2} the output strides
      // are {6,1}, and t = 3 gives 1 * 3 + 1 * 2 * 6 = 15, which is row 2, column 3.
      for (int d = r - 1; d >= 0; --d) {
        const int c = int(rest % mul[size_t(d)]);
        rest /= mul[size_t(d)];
        base += int64_t(c) * in->dims[d].extent * os[size_t(d)];
      }
      for (int64_t j = 0; j < n; ++j) {
        int64_t restJ = j, src = 0, dst = base;
        // The same leading indices advance the source by the input's strides and the destination
        // by the output's strides. The two differ as soon as a later axis is repeated.
        for (int d = enumerated - 1; d >= 0; --d) {
          const int64_t c = restJ % in->dims[d].extent;
          restJ /= in->dims[d].extent;
          src += c * is[size_t(d)];
          dst += c * os[size_t(d)];
        }
        slices.push_back(makeSlice(in, size, int(src), ss, int(dst), ds));
      }
    }
    makeVirtual(out, std::move(slices));
    return slicesInside(out, "Tile");
  }
};

// Makes the top-k step always work on the last axis. When the axis input names another one, views
// move that axis to the end, the step runs on two-dimensional temporaries and views of its results
// move the axis back. The lowered step gets only the data and k, because the axis has been dealt
// with by then.
class TopKV2GeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList& list) const override {
    if (outputs.size() != 2 || inputs.size() < 2 || inputs.size() > 3) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "TopK should have 2 output and 2~3 input, get %lu in and %lu out\n",
                          static_cast<unsigned long>(inputs.size()), static_cast<unsigned long>(outputs.size()));
      return false;
    }
    Tensor* in = inputs[0];
    const int rank = in->dimensionCount;
    // The axis input is optional. Without it the last axis is meant and the op is passed on below.
    if (inputs.size() == 3) {
      std::vector<int> axis, k;
      if (!views::readInts(inputs[2], 1, axis)) {
        logError("Invalid k or axis\n");
        return false;
      }
      int a = axis[0] < 0 ? axis[0] + rank : axis[0];
      if (a < 0 || a >= rank) {
        logError("TopKV2: the axis is out of range\n");
        return false;
      }
      if (a != rank - 1) {
        // k is read at lowering only on this path, because the shapes of the temporaries and the
        // strides of the output views depend on it.
        if (!views::readInts(inputs[1], 1, k)) {
          logError("Invalid k or axis\n");
          return false;
        }
        if (!views::addressable(in)) return false;
        int M = 1, N = 1;
        for (int i = 0; i < a; ++i) M *= in->dims[i].extent;
        for (int i = a + 1; i < rank; ++i) N *= in->dims[i].extent;
        const int L = in->dims[a].extent, K = k[0];
        // k may not exceed the extent of the chosen axis and must be at least 1.
        if (K < 1 || K > L) {
          logError("Invalid k or axis\n");
          return false;
        }
        Tensor* A = makeTemporary(list, {M * N, L}, in->type, DataFormat_NCHW);
        // The input is seen as {M,L,N} and A as {M,N,L} flattened to M * N rows. For extents
        // {2,5,3} and axis 1, the element (1,1,2) is read from 15 + 3 + 2 = 20 and lands at 15 + 2
        // * 5 + 1 = 26.
        makeVirtual(A, {makeSlice(in, {M, N, L}, 0, {N * L, 1, N}, 0, {N * L, L, 1})});
        Tensor* V = makeTemporary(list, {M * N, K}, outputs[0]->type, DataFormat_NCHW);
        Tensor* I = makeTemporary(list, {M * N, K}, outputs[1]->type, DataFormat_NCHW);
        // The inverse move: V holds K results per row, so a step along k is 1 in V and N in the
        // output, and a step along N is K in V and 1 in the output. The index output below uses
        // the same strides.
        makeVirtual(outputs[0], {makeSlice(V, {M, K, N}, 0, {K * N, 1, K}, 0, {K * N, N, 1})});
        makeVirtual(outputs[1], {makeSlice(I, {M, K, N}, 0, {K * N, 1, K}, 0, {K * N, N, 1})});
        if (!slicesInside(A, "TopKV2") || !slicesInside(outputs[0], "TopKV2") ||
            !slicesInside(outputs[1], "TopKV2"))
          return false;
        LoweredOp* step = new LoweredOp();
        step->op = op;
        step->inputs = {A, inputs[1]};
        step->outputs = {V, I};
        list.ops.push_back(step);
        return true;
      }
    }
    // The axis is already the last one, so the original op runs directly on the input and writes
    // the real outputs without temporaries.
    LoweredOp* step = new LoweredOp();
    step->op = op;
    step->inputs = {inputs[0], inputs[1]};
    step->outputs = outputs;
    list.ops.push_back(step);
    return true;
  }
};

// The shape queries write their answer into constant memory of the output.
bool writeConstInts(GeometryContext& ctx, Tensor* out, const std::vector<int>& values, int room) {
  // Memory is requested only while the output has none. Later calls write into the existing
  // buffer.
  if (out->host == nullptr) {
    // Room for the largest answer, so that a later resize reuses the buffer.
    const int saved = out->dimensionCount > 0 ? out->dims[0].extent : 0;
    if (out->dimensionCount > 0) out->dims[0].extent = std::max(saved, room);
    const bool ok = ctx.allocConstMemory(out);
    // The widened extent serves the allocation alone. It is put back before the result is tested,
    // so the declared shape is restored even when the allocation fails.
    if (out->dimensionCount > 0) out->dims[0].extent = saved;
    if (!ok || out->host == nullptr) return false;
  }
  // The size is measured with the declared shape, not with the room allocated above, so values
  // that do not fit the output's own shape are refused before the copy.
  if (int64_t(values.size()) * 4 > int64_t(out->byteSize())) return false;
  if (!values.empty()) std::memcpy(out->host, values.data(), values.size() * 4);
  return true;
}

// Writes the input's extents as integers while lowering and adds no step to the list. A
// channel-packed input with a channels-last output reports the order batch, height, width,
// channels.
class ShapeGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp*, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList&) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    std::vector<int> values;
    if (getTensorDescription(in)->format == DataFormat_NC4HW4 &&
        getTensorDescription(outputs[0])->format == DataFormat_NHWC) {
      // Four values whatever the input's dimension count (the shape rule
      // sized the output so); missing dimensions count as 1.
      auto e = [in](int i) { return i < in->dimensionCount ? in->dims[i].extent : 1; };
      // The stored order is batch, channel, height, width, so the channel extent moves to the end.
      // Extents {1,8,32,16} are reported as {1,32,16,8}, and a 2-D {4,10} as {4,1,1,10}.
      values = {e(0), e(2), e(3), e(1)};
    } else {
      for (int i = 0; i < in->dimensionCount; ++i) values.push_back(in->dims[i].extent);
    }
    return writeConstInts(ctx, outputs[0], values, kMaxTensorDimensions);
  }
};

// Writes the number of dimensions as a single integer. The input's data is not read.
class RankGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp*, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList&) const override {
    if (inputs.empty() || outputs.empty()) return false;
    return writeConstInts(ctx, outputs[0], {inputs[0]->dimensionCount}, 1);
  }
};

// Writes the element count as a single integer. A count that is negative or does not fit in 32
// bits is refused.
class SizeGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp*, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList&) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const int64_t n = views::logicalCount(inputs[0]);
    if (n < 0 || n > INT32_MAX) return false;
    return writeConstInts(ctx, outputs[0], {int(n)}, 1);
  }
};

// Prior boxes of a detection head: per cell, per minimum size, the square
// box, the box of the geometric mean with the maximum size and one box per
// further aspect ratio; then the four variances once per box.
class PriorBoxGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList&) const override {
    const PriorBoxParams* p = op->paramsAsPriorBoxParams();
    if (p == nullptr || inputs.size() < 2 || outputs.empty()) return false;
    Tensor* out = outputs[0];
    const Tensor* feature = inputs[0];
    const Tensor* image = inputs[1];
    // All three tensors are indexed up to dims[2] or dims[3] below, so fewer than four dimensions
    // cannot be handled.
    if (feature->dimensionCount < 4 || image->dimensionCount < 4 || out->dimensionCount < 4) return false;
    // Height and width sit at 1 and 2 in a channels-last tensor and at 2 and 3 otherwise. The
    // feature map and the image are looked at separately, since their formats may differ.
    auto hw = [](const Tensor* t, int& h, int& w) {
      const bool nhwc = getTensorDescription(t)->format == DataFormat_NHWC;
      h = t->dims[nhwc ? 1 : 2].extent;
      w = t->dims[nhwc ? 2 : 3].extent;
    };
    int fh = 0, fw = 0, ih = 0, iw = 0;
    hw(feature, fh, fw);
    hw(image, ih, iw);
    // Positive parameters replace the image size taken from the tensor. This comes before the
    // checks and the derived steps, so the replaced values also drive the scaling and the
    // normalisation.
    if (p->x16() > 0) iw = p->x16();
    if (p->x18() > 0) ih = p->x18();
    const std::vector<float> minSizes = p->minSizes() ? std::vector<float>(p->minSizes()->begin(), p->minSizes()->end())
                                                : std::vector<float>();
    const std::vector<float> maxSizes = p->maxSizes() ? std::vector<float>(p->maxSizes()->begin(), p->maxSizes()->end())
                                                : std::vector<float>();
    // One maximum size per minimum size (or none) and four variances: other
    // models would be read past their vectors.
    if ((!maxSizes.empty() && maxSizes.size() != minSizes.size()) || p->x10() == nullptr ||
        p->x10()->size() < 4 || fw < 1 || fh < 1 || iw < 1 || ih < 1) {
      logError("PriorBox: the sizes, variances or maps do not fit\n");
      return false;
    }
    const std::vector<float> ratios = priorBoxAspectRatios(p);
    // Without an explicit step, a cell covers the image size divided by the map size. An image 320
    // wide with a map 20 wide gives a step of 16.
    const float sx = p->x20() > 0 ? float(p->x20()) : float(iw) / float(fw);
    const float sy = p->x22() > 0 ? float(p->x22()) : float(ih) / float(fh);
    const float rw = 1.0f / float(iw), rh = 1.0f / float(ih), offset = p->x24();
    // B counts floats and not boxes: each box takes four, and the output holds B box values
    // followed by B variances.
    const int B = out->dims[2].extent;
    std::vector<float> boxes;
    for (int y = 0; y < fh; ++y) {
      for (int x = 0; x < fw; ++x) {
        const float cx = (float(x) + offset) * sx, cy = (float(y) + offset) * sy;
        auto box = [&](float hw2, float hh2) {
          // Takes half a width and half a height around the cell's centre and appends left, top,
          // right and bottom as fractions of the image. With a centre of 8, a half width of 16 and
          // an image width of 320, the left edge is -0.05.
          boxes.insert(boxes.end(), {(cx - hw2) * rw, (cy - hh2) * rh, (cx + hw2) * rw, (cy + hh2) * rh});
        };
        for (size_t k = 0; k < minSizes.size(); ++k) {
          const float h = minSizes[k] / 2.0f;
          box(h, h);
          if (!maxSizes.empty()) {
            // A minimum of 30 with a maximum of 60 gives a side of about 42.4, so a half side of
            // about 21.2.
            const float h2 = std::sqrt(minSizes[k] * maxSizes[k]) / 2.0f;
            box(h2, h2);
          }
          for (float r : ratios) {
            const float v = std::sqrt(r);
            // A ratio of 1 would repeat the square box that was pushed first, so it is skipped,
            // with a small tolerance for rounding in the square root.
            if (std::fabs(v - 1.0f) < 1e-6f) continue;
            // Multiplying the width and dividing the height by the root keeps the area. A half
            // side of 10 with ratio 4 gives a half width of 20 and a half height of 5.
            box(h * v, h / v);
          }
        }
      }
    }
    // The output was sized before the boxes were counted here, so both must agree before anything
    // is written. It also means that B is a multiple of 4 from here on.
    if (int64_t(boxes.size()) != B || int64_t(B) * 2 != views::logicalCount(out)) {
      logError("PriorBox: the output does not hold the boxes\n");
      return false;
    }
    if (p->x14()) {
      // Clamps to 0 .. 1. The test is written so that a NaN fails it and becomes 0.
      for (float& v : boxes) v = v >= 0.0f ? std::min(v, 1.0f) : 0.0f;
    }
    if (B > 3) {
      // Runs after the clamp, so the variances are appended unclamped. B / 4 boxes times four
      // values fill the second half of the output.
      for (int i = 0; i < B / 4; ++i)
        for (int k = 0; k < 4; ++k) boxes.push_back(p->x10()->Get(flatbuffers::uoffset_t(k)));
    }
    boxes.resize(size_t(B) * 2, 0.0f);
    if (!ctx.allocConstMemory(out)) return false;
    // The host tensor is declared after boxes and is therefore destroyed first, while the memory
    // it was created from still exists. The copy goes through copyHostTensorData because out may
    // have another layout than this planar one.
    std::unique_ptr<Tensor> host(Tensor::createHost({1, 2, B, 1}, kFloat32, boxes.data(), DIMENSION_NCHW));
    return copyHostTensorData(host.get(), out);
  }
};

}  // namespace

void registerShapeQueryRules() {
  registerGeometryRule(std::make_shared<ShapeGeometryRule>(), {OpType_Shape}, 0);
  registerGeometryRule(std::make_shared<RankGeometryRule>(), {OpType_Rank}, 0);
  registerGeometryRule(std::make_shared<PriorBoxGeometryRule>(), {OpType_PriorBox}, 0);
  registerGeometryRule(std::make_shared<SizeGeometryRule>(), {OpType_Size}, 0);
}

// Both ops share one rule, and permutationOf decides by the op type where the axes are read from.
void registerTransposeRule() {
  registerGeometryRule(std::make_shared<TransposeGeometryRule>(), {OpType_Transpose, OpType_Permute}, 0);
}

void registerTileRule() { registerGeometryRule(std::make_shared<TileGeometryRule>(), {OpType_Tile}, 0); }

void registerReshapeRules() {
  registerGeometryRule(std::make_shared<ReshapeGeometryRule>(), {OpType_Reshape}, 0);
  // A new op type belongs in this list only if it keeps the linear element order, because the rule
  // checks nothing but the element counts.
  registerGeometryRule(std::make_shared<SqueezeGeometryRule>(),
                       {OpType_Squeeze, OpType_Unsqueeze, OpType_ExpandDims, OpType_Flatten,
                        OpType_QuantizedReshape},
                       0);
}

void registerTopKV2Rule() { registerGeometryRule(std::make_shared<TopKV2GeometryRule>(), {OpType_TopKV2}, 0); }

void registerReverseRules() {
  registerGeometryRule(std::make_shared<ReverseSequenceGeometryRule>(), {OpType_ReverseSequence}, 0);
  registerGeometryRule(std::make_shared<ReverseGeometryRule>(), {OpType_Reverse}, 0);
}

}  // namespace hnq
