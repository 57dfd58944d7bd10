// Shape rules of the reshape family, transposes, tiling, the shape queries
// and cosine similarity. Extents that no view could address (a negative
// extent, an axis or a permutation outside the input) fail here.
#include <android/log.h>

#include <algorithm>
#include <cmath>

#include "hnq_core/utils.h"
#include "hnq_shape/shape_rules.h"
#include "rule_helpers.h"

namespace hnq {

namespace {

// Copies the first count 32-bit entries of t into values and returns false when they can't be
// read: no tensor, no host memory, type code 2, another width, or too few bytes. The vector is
// cleared first, so after a failure it is empty rather than stale. A count of zero succeeds with
// an empty list as long as host memory exists. The type test refuses one code only; a caller that
// needs a particular code has to check it itself, as the transpose rule does.
bool readInt32s(const Tensor* t, int count, std::vector<int>& values) {
  values.clear();
  if (t == nullptr || t->host == nullptr || t->type.code == 2 || t->type.bits != 32) return false;
  // The byte count is worked out in 64 bits, so a large count can't wrap and slip under
  // byteSize().
  if (count < 0 || int64_t(count) * 4 > int64_t(t->byteSize())) return false;
  const int32_t* p = t->data<int32_t>();
  values.assign(p, p + count);
  return true;
}

// Number of whole entries the tensor's bytes hold, with the bit width rounded up to bytes: 16
// bytes at 32 bits give 16 / 4 = 4. A width of zero yields 0 instead of a division by zero.
int entryCount(const Tensor* t) { return t->type.bits == 0 ? 0 : t->byteSize() / ((t->type.bits + 7) / 8); }

// Writes rank and extents only; type and format are left to the caller. There is no bound check
// here, so rules that take their rank from a target list or raise it compare it with
// kMaxTensorDimensions beforehand. An empty list makes a rank-0 output.
void setExtents(Tensor* out, const std::vector<int>& extents) {
  out->dimensionCount = int(extents.size());
  for (size_t i = 0; i < extents.size(); ++i) out->dims[i].extent = extents[i];
}

void takeTypeAndFormat(const Tensor* in, Tensor* out) {
  out->type = in->type;
  getTensorDescription(out)->format = getTensorDescription(in)->format;
}

// Serves both reshape op types. The target comes from the parameter table or from input 1, its 0
// and -1 entries are resolved against the input, and the result is accepted only if the element
// counts agree.
class ReshapeShapeRule : public ShapeRule {
 public:
  ReshapeShapeRule() { contentInputs = {1}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    // The type is set before any target check, so it has changed even when the rule later returns
    // false; extents and format are written only on success.
    out->type = in->type;
    std::vector<int> target;
    // Whether a 0 in the target means "copy the input's extent at this position". It stays true
    // for targets from the parameter table.
    bool zerosCopy = true;
    if (inputs.size() == 1) {
      const flatbuffers::Vector<int32_t>* dims = nullptr;
      // A params union may name its type and still hold no table.
      if (const ReshapeParams* r = op->paramsAsReshapeParams()) {
        dims = r->dims();
      } else if (const QuantizedReshapeParams* q = op->paramsAsQuantizedReshapeParams()) {
        dims = q->dims();
      }
      if (dims == nullptr) return false;
      target.assign(dims->begin(), dims->end());
    } else {
      const Tensor* shape = inputs[1];
      if (!readInt32s(shape, entryCount(shape), target)) return false;
      // With a shape tensor marked NHWC, a 0 is taken literally and gives an extent of zero.
      zerosCopy = getTensorDescription(shape)->format != DataFormat_NHWC;
      // Without a parameter table the layout is the table's default (as
      // written, channels first), as the lowering reads it too.
      const ReshapeParams* p = op->paramsAsReshapeParams();
      if (getTensorDescription(in)->format == DataFormat_NC4HW4 && p != nullptr &&
          p->dimsFormat() == DataFormat_NHWC) {
        // A target written in channels-last order becomes channels-first.
        std::vector<int> reordered(target.size(), 0);
        // Entry i of the new target is taken from position order[i] of the old one, so {1, 8, 8,
        // 16} becomes {1, 16, 8, 8}. This has to happen before the 0 entries are resolved, since
        // they are looked up by position in the input's extents.
        const int order[4] = {0, 3, 1, 2};
        for (size_t i = 0; i < target.size() && i < 4; ++i) {
          reordered[i] = size_t(order[i]) < target.size() ? target[size_t(order[i])] : 0;
        }
        target = reordered;
      }
    }
    if (target.size() > size_t(kMaxTensorDimensions)) return false;
    int inferred = -1;
    for (size_t i = 0; i < target.size(); ++i) {
      int v = target[i];
      if (v == -1) {
        // Two unknown extents have no single answer.
        if (inferred >= 0) return shape_helpers::refuse(op, "dims entries %d and %zu are both -1", inferred, i);
        inferred = int(i);
        // Standing in as 1 keeps the unknown extent neutral in Q, which then holds the product of
        // the known extents alone.
        v = 1;
      } else if (v == 0 && zerosCopy) {
        // A 0 can copy only from an axis the input has, so one beyond its rank is refused.
        if (int(i) >= in->dimensionCount) return false;
        v = in->dims[i].extent;
      } else if (v < 0) {
        return false;
      }
      target[i] = v;
    }
    // Both products stop at the first step past INT32_MAX: each factor is
    // below 2^31, so no partial product can leave int64 (and a product that
    // wrapped could have come back equal to the other, or to zero).
    int64_t P = 1, Q = 1;
    // An extent of zero counts as 1 in both products. That keeps Q at 1 or more, so the division
    // below can't be by zero.
    for (int i = 0; i < in->dimensionCount; ++i) {
      P *= std::max(1, in->dims[i].extent);
      if (P > INT32_MAX) return false;
    }
    for (int v : target) {
      Q *= std::max(1, v);
      if (Q > INT32_MAX) return false;
    }
    // An input of {2, 3, 4} has P = 24; the target {4, -1} gives Q = 4, so the unknown becomes 6
    // and Q becomes 24. With {5, -1} the division truncates to 4, Q ends at 20, and the comparison
    // below refuses it. The division therefore needs no remainder test of its own.
    if (inferred >= 0) {
      target[size_t(inferred)] = int(P / Q);
      Q *= P / Q;
    }
    if (P != Q) {
      __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "Reshape error: %d -> %d\n", int(P), int(Q));
      return false;
    }
    setExtents(out, target);
    getTensorDescription(out)->format = getTensorDescription(in)->format;
    return true;
  }
};

// Folds the input into two extents, the product before the axis and the product from the axis on:
// {2, 3, 4, 5} with axis 2 becomes {6, 20}. A negative axis counts from the end, so -1 on that
// input means 3.
class FlattenShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    const FlattenParams* p = op->paramsAsFlattenParams();
    if (p == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    const int n = in->dimensionCount;
    int a = p->axis() < 0 ? p->axis() + n : p->axis();
    // An axis equal to the rank is allowed: the second loop then has nothing to multiply and the
    // inner extent is 1. Likewise, axis 0 gives an outer extent of 1.
    if (a < 0 || a > n) return false;
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < a; ++i) outer *= in->dims[i].extent;
    for (int i = a; i < n; ++i) inner *= in->dims[i].extent;
    if (outer > INT32_MAX || inner > INT32_MAX) return false;
    setExtents(outputs[0], {int(outer), int(inner)});
    takeTypeAndFormat(in, outputs[0]);
    return true;
  }
};

// The axes of Squeeze and Unsqueeze: squeezeDims, else input 1, else none.
bool squeezeAxes(const ModelOp* op, const std::vector<Tensor*>& inputs, std::vector<int>& axes) {
  axes.clear();
  const SqueezeParams* p = op->paramsAsSqueezeParams();
  // A squeezeDims list that is present wins even when it is empty; input 1 is consulted only when
  // the list is absent.
  if (p != nullptr && p->squeezeDims() != nullptr) {
    axes.assign(p->squeezeDims()->begin(), p->squeezeDims()->end());
    return true;
  }
  if (inputs.size() >= 2) return readInt32s(inputs[1], entryCount(inputs[1]), axes);
  return true;
}

// With no axes given, removes every axis of extent 1, so {1, 3, 1, 5} becomes {3, 5}. With axes
// given, only those go: axis 0 on the same input leaves {3, 1, 5}.
class SqueezeShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    const int n = in->dimensionCount;
    std::vector<int> axes;
    if (!squeezeAxes(op, inputs, axes)) return false;
    std::vector<bool> drop(size_t(n), axes.empty());
    if (axes.empty()) {
      for (int i = 0; i < n; ++i) drop[size_t(i)] = in->dims[i].extent == 1;
    } else {
      // Axes only set flags, so a repeated axis does no harm and the order of the list doesn't
      // matter.
      for (int a : axes) {
        if (a < 0) a += n;
        // An axis outside the input names nothing to remove.
        if (a < 0 || a >= n) return false;
        drop[size_t(a)] = true;
      }
    }
    std::vector<int> extents;
    for (int i = 0; i < n; ++i)
      if (!drop[size_t(i)]) extents.push_back(in->dims[i].extent);
    setExtents(outputs[0], extents);
    takeTypeAndFormat(in, outputs[0]);
    return true;
  }
};

// Inserts axes of extent 1. The axes name positions in the output, not the input, so negative ones
// wrap by the output rank: {3, 4} with axes {0, -1} has total 4 and becomes {1, 3, 4, 1}.
class UnsqueezeShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    std::vector<int> axes;
    if (!squeezeAxes(op, inputs, axes)) return false;
    const int total = in->dimensionCount + int(axes.size());
    if (total > kMaxTensorDimensions) return false;
    std::vector<bool> added(size_t(total), false);
    for (int a : axes) {
      if (a < 0) a += total;
      // Duplicates must be refused here. Two equal axes would set one flag but raise total by two,
      // and the loop below would then read past the input's last extent.
      if (a < 0 || a >= total || added[size_t(a)]) return false;
      added[size_t(a)] = true;
    }
    std::vector<int> extents;
    // k advances only on positions that aren't inserted. Exactly dimensionCount of those remain,
    // so each input extent is used once and in order.
    for (int i = 0, k = 0; i < total; ++i) extents.push_back(added[size_t(i)] ? 1 : in->dims[k++].extent);
    setExtents(outputs[0], extents);
    takeTypeAndFormat(in, outputs[0]);
    return true;
  }
};

// Inserts a single axis of extent 1 before the given input axis: {5, 6} with axis 1 becomes {5, 1,
// 6}. The axis comes from input 1 when there are exactly two inputs, else from the parameters,
// else it is 0.
class ExpandDimsShapeRule : public ShapeRule {
 public:
  ExpandDimsShapeRule() { contentInputs = {1}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    const int n = in->dimensionCount;
    int axis = 0;
    if (inputs.size() == 2) {
      std::vector<int> v;
      if (!readInt32s(inputs[1], 1, v)) return false;
      axis = v[0];
    } else if (const ExpandDimsParams* p = op->paramsAsExpandDimsParams()) {
      axis = p->axis();
    }
    // -1 means after the last axis, so it maps to n and not to n - 1.
    if (axis == -1) axis = n;
    if (n + 1 > kMaxTensorDimensions) return false;
    std::vector<int> extents;
    for (int i = 0; i < n; ++i) {
      if (i == axis) extents.push_back(1);
      extents.push_back(in->dims[i].extent);
    }
    // The loop stops at n - 1, so the trailing position has to be handled separately. It also
    // covers a rank-0 input, which becomes {1}.
    if (axis == n) extents.push_back(1);
    setExtents(outputs[0], extents);
    takeTypeAndFormat(in, outputs[0]);
    return true;
  }
};

// True when perm has n entries, all in range and none repeated; together these mean each axis
// appears exactly once.
bool isPermutation(const std::vector<int>& perm, int n) {
  if (int(perm.size()) != n) return false;
  std::vector<bool> seen(size_t(n), false);
  for (int a : perm) {
    if (a < 0 || a >= n || seen[size_t(a)]) return false;
    seen[size_t(a)] = true;
  }
  return true;
}

// Output axis i takes the extent of input axis perm[i]: {2, 3, 4} with {2, 0, 1} becomes {4, 2,
// 3}. The entries index dims unchecked, so callers run isPermutation first.
void permuteInto(const Tensor* in, Tensor* out, const std::vector<int>& perm) {
  std::vector<int> extents;
  for (int a : perm) extents.push_back(in->dims[a].extent);
  setExtents(out, extents);
  takeTypeAndFormat(in, out);
}

// Takes the permutation from the values of input 1, which must be of type code 0, 32 bits wide,
// and have a first extent equal to the input's rank.
class TransposeShapeRule : public ShapeRule {
 public:
  TransposeShapeRule() { contentInputs = {1}; }
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    const Tensor* perm = inputs[1];
    if (perm->type.code != 0 || perm->type.bits != 32 || perm->dimensionCount < 1 ||
        perm->dims[0].extent != in->dimensionCount)
      return false;
    std::vector<int> p;
    // Repeated or out-of-range axes would make views that leave the input.
    if (!readInt32s(perm, in->dimensionCount, p) || !isPermutation(p, in->dimensionCount)) return false;
    permuteInto(in, outputs[0], p);
    return true;
  }
};

// Does the same as the transpose rule, but with the permutation stored in the op's parameters, so
// no tensor contents are read.
class PermuteShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    const PermuteParams* params = op->paramsAsPermuteParams();
    if (params == nullptr || params->dims() == nullptr || inputs.empty() || outputs.empty()) return false;
    std::vector<int> p(params->dims()->begin(), params->dims()->end());
    if (!isPermutation(p, inputs[0]->dimensionCount)) return false;
    permuteInto(inputs[0], outputs[0], p);
    return true;
  }
};

// Multiplies each extent by its own repeat count from input 1: {2, 3} with {1, 4} becomes {2, 12}.
// A count of 0 is accepted and gives an empty axis.
class TileShapeRule : public ShapeRule {
 public:
  TileShapeRule() { contentInputs = {1}; }
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    std::vector<int> mul;
    // Asks for one count per input axis. Fewer make the read fail; entries beyond the rank are
    // ignored.
    if (!readInt32s(inputs[1], in->dimensionCount, mul)) return false;
    std::vector<int> extents;
    for (int i = 0; i < in->dimensionCount; ++i) {
      // Widened before multiplying, so the product of two ints is exact and can be compared with
      // INT32_MAX before it is narrowed.
      const int64_t e = int64_t(in->dims[i].extent) * mul[size_t(i)];
      if (mul[size_t(i)] < 0 || e > INT32_MAX) return false;
      extents.push_back(int(e));
    }
    setExtents(outputs[0], extents);
    takeTypeAndFormat(in, outputs[0]);
    return true;
  }
};

// The op's defaultFormat field (NHWC when absent).
DataFormat defaultFormatOf(const ModelOp* op) { return DataFormat(op->defaultFormat()); }

// Sizes the list of extents, a 1-D int32 tensor with one entry per input axis. The entries
// themselves aren't computed here.
class ShapeOpShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    out->type = kInt32;
    getTensorDescription(out)->format = defaultFormatOf(op);
    int extent = in->dimensionCount;
    // For a packed input reported in channels-last order, the list has four entries whatever the
    // input's own rank.
    if (getTensorDescription(in)->format == DataFormat_NC4HW4 && defaultFormatOf(op) == DataFormat_NHWC) extent = 4;
    setExtents(out, {extent});
    return true;
  }
};

// The result is a single int32 without axes. Its format follows the input, whereas the size rule
// below takes the op's default format.
class RankShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    setExtents(outputs[0], {});
    outputs[0]->type = kInt32;
    getTensorDescription(outputs[0])->format = getTensorDescription(inputs[0])->format;
    return true;
  }
};

class SizeShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    setExtents(outputs[0], {});
    outputs[0]->type = kInt32;
    getTensorDescription(outputs[0])->format = defaultFormatOf(op);
    return true;
  }
};

// Drops the compared axis from the extents of input 0: {2, 8, 4} with axis 1 becomes {2, 4}. The
// axis is the first value of input 2.
class CosineSimilarityShapeRule : public ShapeRule {
 public:
  CosineSimilarityShapeRule() { contentInputs = {2}; }
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 3 || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    std::vector<int> axis;
    // A negative axis is refused here, not wrapped by the rank as in the flatten and squeeze
    // rules. The read comes first in the condition, since axis[0] exists only once it has
    // succeeded.
    if (!readInt32s(inputs[2], 1, axis) || axis[0] < 0 || axis[0] >= in->dimensionCount) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "CosineSimilarity: the axis is out of range\n");
      return false;
    }
    std::vector<int> extents;
    for (int i = 0; i < in->dimensionCount; ++i)
      if (i != axis[0]) extents.push_back(in->dims[i].extent);
    setExtents(outputs[0], extents);
    outputs[0]->type = in->type;
    // The output is marked NCHW whatever the input's format.
    getTensorDescription(outputs[0])->format = DataFormat_NCHW;
    return true;
  }
};

using shape_helpers::installNew;

}  // namespace

// Builds the ratio list in order, starting with 1 and, when flip is set, following each new ratio
// with its reciprocal. For {2, 0.5, 3} with flip the result is 1, 2, 0.5, 3, 1/3.
std::vector<float> priorBoxAspectRatios(const PriorBoxParams* p) {
  std::vector<float> ratios = {1.0f};
  if (p->aspectRatios() == nullptr) return ratios;
  for (float r : *p->aspectRatios()) {
    bool seen = false;
    // Compares with everything collected so far, reciprocals included, so the 0.5 in that example
    // is skipped because the flip of 2 already added it. The tolerance absorbs float rounding.
    for (float q : ratios) seen = seen || std::fabs(q - r) < 1e-6f;
    if (seen) continue;
    ratios.push_back(r);
    if (p->flip()) ratios.push_back(1.0f / r);
  }
  return ratios;
}

// The rule classes are local to this file, so this function is how they become reachable from
// outside. An op type needs an entry here as well as a class.
void registerViewShapeRules() {
  installNew<ReshapeShapeRule>(OpType_Reshape);
  // Shares the class with plain reshape, which looks for either parameter table.
  installNew<ReshapeShapeRule>(OpType_QuantizedReshape);
  installNew<FlattenShapeRule>(OpType_Flatten);
  installNew<SqueezeShapeRule>(OpType_Squeeze);
  installNew<UnsqueezeShapeRule>(OpType_Unsqueeze);
  installNew<ExpandDimsShapeRule>(OpType_ExpandDims);
  installNew<TransposeShapeRule>(OpType_Transpose);
  installNew<PermuteShapeRule>(OpType_Permute);
  installNew<TileShapeRule>(OpType_Tile);
  installNew<ShapeOpShapeRule>(OpType_Shape);
  installNew<RankShapeRule>(OpType_Rank);
  installNew<SizeShapeRule>(OpType_Size);
  installNew<CosineSimilarityShapeRule>(OpType_CosineSimilarity);
}

}  // namespace hnq
