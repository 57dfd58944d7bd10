// Shape rules of the ops that reduce dimensions (Reduction, Moments, ArgMax,
// ArgMin, TopKV2), of the ops whose output size depends on input values
// (Unique, SetDiff1D, Where, Segment) or on index arithmetic (UnravelIndex),
// and of the casts, generators, Select and ScatterNd whose executions sit
// beside them.
//
// Every value a rule reads from a content input is bounds-checked against
// that tensor's element count first: a damaged model can give any shape to
// any input.
#include <android/log.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "hnq_core/utils.h"
#include "hnq_shape/shape_rules.h"
#include "rule_helpers.h"

namespace hnq {

namespace {

// Element i of a 32-bit content input, or false when it has no such element.
bool readInt32(const Tensor* t, int i, int32_t* value) {
  // The null tests come first because the later ones dereference t. Only the width is tested, not
  // the type code, so a rule that accepts integers alone has to check the code itself.
  if (t == nullptr || t->host == nullptr || t->type.bits != 32 || i < 0 || i >= shapeElementCount(t)) return false;
  *value = reinterpret_cast<const int32_t*>(t->host)[i];
  return true;
}

// Reads a scalar: element 0 is used and further elements are ignored. An empty tensor is refused.
bool readFloat(const Tensor* t, float* value) {
  if (t == nullptr || t->host == nullptr || t->type.bits != 32 || shapeElementCount(t) < 1) return false;
  *value = reinterpret_cast<const float*>(t->host)[0];
  return true;
}

// Sets rank and extents only; type, format and strides are left to the caller. The rank is not
// checked here, so a rule whose rank comes from input values has to compare it with
// kMaxTensorDimensions first.
void setShape(Tensor* out, const std::vector<int>& extents) {
  out->dimensionCount = int(extents.size());
  for (size_t i = 0; i < extents.size(); ++i) out->dims[i].extent = extents[i];
}

using shape_helpers::formatOf;
using shape_helpers::refuse;
using shape_helpers::setFormat;

// The axes come from the op's parameters or, if it has none, from the values of input 1. Reducing
// [2, 3, 4] over axis 1 gives [2, 4], or [2, 1, 4] with keepDims.
class ReductionShapeRule : public ShapeRule {
 public:
  ReductionShapeRule() { contentInputs = {1}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const ReductionParams* p = op->paramsAsReductionParams();
    setFormat(out, formatOf(in));
    out->type = in->type;
    const bool hasDims = p != nullptr && p->dims() != nullptr;
    // No axes from either source means a reduction over everything: the result is a scalar of rank
    // 0, and keepDims is not consulted.
    if (!hasDims && inputs.size() == 1) {
      out->dimensionCount = 0;
      return true;
    }
    const int n = in->dimensionCount;
    // A set, so that an axis named twice, such as 2 and -1 at rank 3, is dropped only once.
    std::set<int> axes;
    if (hasDims) {
      for (int a : *p->dims()) axes.insert(a < 0 ? a + n : a);
    } else {
      // The count is the tensor's own element count, and readInt32 still refuses an input with no
      // host data or another width. An empty axis input leaves the set empty, and the output keeps
      // the input's extents.
      const int count = shapeElementCount(inputs[1]);
      for (int i = 0; i < count; ++i) {
        int32_t a = 0;
        if (!readInt32(inputs[1], i, &a)) return false;
        axes.insert(a < 0 ? a + n : a);
      }
    }
    if (axes.count(-1) != 0) {
      axes.erase(-1);
      axes.insert(n - 1);
    }
    // An axis the input does not have would reduce nothing and hand the
    // input on as the result.
    for (int a : axes)
      if (a < 0 || a >= n)
        return refuse(op, "axis %d is outside the %d dimensions of input 0", a < 0 ? a - n : a, n);
    const bool keep = p != nullptr && p->keepDims();
    std::vector<int> extents;
    for (int i = 0; i < n; ++i) {
      // Axes are matched against the input's positions, so the kept extents stay in their original
      // order.
      if (axes.count(i) == 0) {
        extents.push_back(in->dims[i].extent);
      } else if (keep) {
        extents.push_back(1);
      }
    }
    setShape(out, extents);
    return true;
  }
};

// Both outputs get the same shape and the input's type. For a [1, 8, 5, 5] input and axes 2 and 3
// with keepDims, each is [1, 8, 1, 1]; without keepDims, each is [1, 8].
class MomentsShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.size() < 2) return false;
    const Tensor* in = inputs[0];
    const MomentsParams* p = op->paramsAsMomentsParams();
    for (int k = 0; k < 2; ++k) {
      Tensor* out = outputs[k];
      out->type = in->type;
      // Without a list of axes each output is a scalar, and it is marked NCHW instead of the
      // NC4HW4 used for the reduced shapes.
      if (p == nullptr || p->dims() == nullptr) {
        out->dimensionCount = 0;
        setFormat(out, DataFormat_NCHW);
        continue;
      }
      std::set<int> axes(p->dims()->begin(), p->dims()->end());
      const bool keep = p->keepDims();
      std::vector<int> extents;
      for (int i = 0; i < in->dimensionCount; ++i) {
        if (axes.count(i) == 0) {
          extents.push_back(in->dims[i].extent);
        } else if (keep) {
          extents.push_back(1);
        }
      }
      setShape(out, extents);
      setFormat(out, DataFormat_NC4HW4);
    }
    return true;
  }
};

// Works in two modes chosen by the input's format. Outside NC4HW4 the axis is removed and the
// result is int32; in NC4HW4 the rank stays, the axis is resized and the result is float32.
class ArgMaxShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const ArgMaxParams* p = op->paramsAsArgMaxParams();
    const int axisField = p != nullptr ? p->axis() : 0;
    const int topK = p != nullptr ? p->topK() : 0;
    const bool values = p != nullptr && p->outMaxVal() != 0;
    const int n = in->dimensionCount;
    out->dimensionCount = n;
    for (int i = 0; i < n; ++i) out->dims[i] = in->dims[i];
    setFormat(out, formatOf(in));
    if (formatOf(in) != DataFormat_NC4HW4) {
      const int axis = axisField < 0 ? axisField + n : axisField;
      if (axis < 0 || axis >= n) return false;
      // Closes the gap left by the axis by moving later dimensions down one place: [2, 5, 3] with
      // axis 1 becomes [2, 3].
      for (int i = axis; i + 1 < n; ++i) out->dims[i] = in->dims[i + 1];
      out->dimensionCount = n - 1;
      out->type = kInt32;
      return true;
    }
    out->type = kFloat32;
    // When maximum values are wanted as well, the axis is made twice as long: a topK of 5 gives
    // 10.
    const int K = values ? 2 * topK : topK;
    // The choices below read or write up to dims[3], so a lower rank is refused before them.
    if (n < 4) return false;
    if (axisField != 0) {
      // This axis value is a marker, not a position, so it has to be tested before the range check
      // that would refuse it. Values get an extent of their own here instead of doubling topK:
      // with topK 5 and values the output is [n, 2, 5, 1], n being the input's first extent.
      if (axisField == 10000) {
        out->dims[1].extent = values ? 2 : 1;
        out->dims[2].extent = topK;
        for (int i = 3; i < n; ++i) out->dims[i].extent = 1;
        return true;
      }
      const int axis = axisField < 0 ? axisField + n : axisField;
      if (axis < 0 || axis >= n) return false;
      out->dims[axis].extent = K;
      return true;
    }
    // Axis 0 means the axis is picked from the shape: dims[3] if it holds at least 2 entries, else
    // dims[2] if that does, else dims[1]. A [1, 1000, 1, 1] input with topK 1 therefore becomes
    // [1, 1, 1, 1], while [1, 21, 64, 1] has its 64 replaced.
    if (in->dims[3].extent >= 2) {
      out->dims[3].extent = K;
    } else if (in->dims[2].extent < 2) {
      out->dims[1].extent = K;
    } else {
      out->dims[2].extent = K;
    }
    return true;
  }
};

// Both outputs take the input's shape with the chosen axis cut to k: [4, 10] with k = 3 gives two
// [4, 3] tensors, the first in the input's type and the second int32.
class TopKV2ShapeRule : public ShapeRule {
 public:
  TopKV2ShapeRule() { contentInputs = {1}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.size() < 2) return refuse(op, "needs 2 inputs and 2 outputs");
    const Tensor* in = inputs[0];
    int32_t k = 0;
    if (!readInt32(inputs[1], 0, &k)) return refuse(op, "input 1 (k) holds no 32-bit value");
    if (k < 0) return refuse(op, "k %d", k);
    // The last axis is the default, and a third input replaces it. That value is used as given, so
    // a negative axis is refused, as is a scalar input 0, whose default would be -1.
    int axis = in->dimensionCount - 1;
    if (inputs.size() == 3) {
      int32_t a = 0;
      if (!readInt32(inputs[2], 0, &a)) return false;
      axis = a;
    }
    if (axis < 0 || axis >= in->dimensionCount)
      return refuse(op, "axis %d is outside the %d dimensions of input 0", axis, in->dimensionCount);
    // More values than the axis holds would be padded with made-up ones.
    if (k > in->dims[axis].extent) return refuse(op, "k %d is above the %d values of axis %d", k, in->dims[axis].extent, axis);
    for (int o = 0; o < 2; ++o) {
      Tensor* out = outputs[o];
      out->dimensionCount = in->dimensionCount;
      for (int i = 0; i < in->dimensionCount; ++i) out->dims[i] = in->dims[i];
      // Has to follow the copy of the dimensions, which would otherwise restore the full extent.
      out->dims[axis].extent = k;
    }
    outputs[0]->type = in->type;
    setFormat(outputs[0], formatOf(in));
    outputs[1]->type = kInt32;
    setFormat(outputs[1], formatOf(inputs[1]));
    return true;
  }
};

// The output length is the number of distinct values, so the rule has to read the whole input: {4,
// 4, 7} gives [2]. An optional second output has one int32 entry per input element.
class UniqueShapeRule : public ShapeRule {
 public:
  UniqueShapeRule() { contentInputs = {0}; }
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    if (in->type.code != 0) return false;
    Tensor* out = outputs[0];
    setFormat(out, formatOf(in));
    out->type = in->type;
    // The set below reads count elements of four bytes straight from host, without readInt32, so
    // presence and width have to be settled here.
    if (in->host == nullptr || in->type.bits != 32) return false;
    const int count = shapeElementCount(in);
    std::set<int32_t> seen(reinterpret_cast<const int32_t*>(in->host),
                           reinterpret_cast<const int32_t*>(in->host) + count);
    setShape(out, {int(seen.size())});
    if (outputs.size() >= 2) {
      copyShape(in, outputs[1], true);
      outputs[1]->type = kInt32;
    }
    return true;
  }
};

// The output length is the number of elements of input 0 that do not occur in input 1. Both inputs
// have to be 32-bit integers with host data.
class SetDiff1DShapeRule : public ShapeRule {
 public:
  SetDiff1DShapeRule() { contentInputs = {0, 1}; }
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const Tensor* x = inputs[0];
    const Tensor* y = inputs[1];
    if (x->type.code != 0 || y->type.code != 0) return false;
    Tensor* out = outputs[0];
    setFormat(out, formatOf(x));
    out->type = x->type;
    if (x->host == nullptr || y->host == nullptr || x->type.bits != 32 || y->type.bits != 32) return false;
    const int nx = shapeElementCount(x), ny = shapeElementCount(y);
    const int32_t* xv = reinterpret_cast<const int32_t*>(x->host);
    const std::set<int32_t> ys(reinterpret_cast<const int32_t*>(y->host),
                               reinterpret_cast<const int32_t*>(y->host) + ny);
    int kept = 0;
    // Repeated values in x are counted each time: x {1, 5, 5, 2} against y {2} keeps 3. The set on
    // y's side makes each lookup cheap and ignores repeats there.
    for (int i = 0; i < nx; ++i) kept += ys.count(xv[i]) == 0 ? 1 : 0;
    setShape(out, {kept});
    return true;
  }
};

// Each output row holds one index per input dimension. The shape starts at the upper bound, one
// row for each element, and is narrowed only when the values can be counted.
class WhereShapeRule : public ShapeRule {
 public:
  WhereShapeRule() { contentInputs = {0}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const int count = shapeElementCount(in);
    setShape(out, {count, in->dimensionCount});
    out->type = kInt32;
    setFormat(out, formatOf(in));
    // For other parameter types, or without host data, the upper bound stands.
    if (op->paramsType() == OpParams_OpParams78 && in->host != nullptr) {
      int trues = 0;
      const ElementType t = in->type;
      // For int32 and float32 only values above zero count as true, so {0, 3, -1, 2} gives 2 rows;
      // for uint8 any nonzero byte counts. Other element types are refused because their values
      // cannot be counted here.
      if (t == kInt32) {
        const int32_t* v = reinterpret_cast<const int32_t*>(in->host);
        for (int i = 0; i < count; ++i) trues += v[i] > 0 ? 1 : 0;
      } else if (t == kUInt8) {
        for (int i = 0; i < count; ++i) trues += in->host[i] != 0 ? 1 : 0;
      } else if (t == kFloat32) {
        const float* v = reinterpret_cast<const float*>(in->host);
        for (int i = 0; i < count; ++i) trues += v[i] > 0.0f ? 1 : 0;
      } else {
        return false;
      }
      // A count of zero leaves the upper bound in place.
      if (trues > 0) out->dims[0].extent = trues;
    }
    return true;
  }
};

// The number of output rows is the last segment id plus one, with the other extents taken from the
// data. Only that last id is read, so the result covers all segments when the ids are in ascending
// order: ids {0, 0, 1, 3} give 4 rows.
class SegmentShapeRule : public ShapeRule {
 public:
  SegmentShapeRule() { contentInputs = {1}; }
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.empty() || inputs[0]->dimensionCount < 1) return false;
    const Tensor* data = inputs[0];
    Tensor* out = outputs[0];
    // An id input shorter than the data rows, or a last id that is negative,
    // leaves no defined output: refused.
    int32_t last = 0;
    // Data with no rows asks for index -1, which readInt32 refuses. INT32_MAX is refused because
    // last + 1 would overflow.
    if (!readInt32(inputs[1], data->dims[0].extent - 1, &last) || last < 0 || last == INT32_MAX) return false;
    out->dimensionCount = data->dimensionCount;
    for (int i = 0; i < data->dimensionCount; ++i) out->dims[i] = data->dims[i];
    out->dims[0].extent = last + 1;
    out->type = data->type;
    setFormat(out, formatOf(data));
    return true;
  }
};

// The output has one row for each entry of input 1 and one column for each index: 6 indices into
// dimensions {3, 4} give [2, 6].
class UnravelIndexShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const Tensor* indices = inputs[0];
    const Tensor* dims = inputs[1];
    if (dims->dimensionCount != 1) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Check failed: %s ==> %s\n", "dims->dimensions() == 1",
                          "\"dims should be one dimension tensor!\"");
    }
    Tensor* out = outputs[0];
    const int k = dims->dimensionCount > 0 ? dims->dims[0].extent : 1;
    // A scalar index has no column dimension, so its result is just the k coordinates.
    if (indices->dimensionCount >= 1) {
      setShape(out, {k, shapeElementCount(indices)});
    } else {
      setShape(out, {k});
    }
    out->type = kInt32;
    return true;
  }
};

// The shape is input 0's and only the element type changes. Three of the four ops registered with
// this rule have a fixed result type, so only the remaining one reads CastParams.
class CastShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    Tensor* out = outputs[0];
    copyShape(inputs[0], out, true);
    out->type = inputs[0]->type;
    if (op->type() == OpType_FloatToInt8) {
      out->type = kInt8;
    } else if (op->type() == OpType_Int8ToFloat || op->type() == OpType_Dequantize) {
      out->type = kFloat32;
    } else {
      const CastParams* p = op->paramsAsCastParams();
      applyDataType(out, p != nullptr ? p->dstType() : 0);
    }
    return true;
  }
};

// The result takes its type and format from input 1, not from input 0, while all inputs take part
// in the broadcast.
class SelectShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 3 || outputs.empty()) return false;
    outputs[0]->type = inputs[1]->type;
    if (!broadcastShape(op, inputs, outputs)) return false;
    // Set after broadcastShape, so input 1's format is the one that stays.
    setFormat(outputs[0], formatOf(inputs[1]));
    return true;
  }
};

// The values of input 0 are the extents of the output: {2, 3} gives a [2, 3] tensor. No random
// numbers are involved at this stage.
class RandomShapeRule : public ShapeRule {
 public:
  RandomShapeRule() { contentInputs = {0}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    Tensor* out = outputs[0];
    const RandomParams* p = op->paramsAsRandomParams();
    applyDataType(out, p != nullptr ? p->dataType() : 1);
    const int n = shapeElementCount(inputs[0]);
    // Checked before the extents are read, because setShape would write past the tensor's
    // dimension entries for a longer list.
    if (n > kMaxTensorDimensions) return false;
    std::vector<int> extents(n);
    for (int i = 0; i < n; ++i) {
      if (!readInt32(inputs[0], i, &extents[i]) || extents[i] < 0) return false;
    }
    setShape(out, extents);
    // Strides depend on the extents, so this has to come after setShape.
    computeStrides(out);
    return true;
  }
};

// Only the count in input 2 decides the shape; the values of the first two inputs are not read
// here. A count of 0 gives an empty output and a negative one is refused.
class LinSpaceShapeRule : public ShapeRule {
 public:
  LinSpaceShapeRule() { contentInputs = {2}; }
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 3 || outputs.empty()) return false;
    int32_t count = 0;
    if (!readInt32(inputs[2], 0, &count) || count < 0) return false;
    setShape(outputs[0], {count});
    outputs[0]->type = kFloat32;
    setFormat(outputs[0], formatOf(inputs[0]));
    return true;
  }
};

// The output length follows from start s, limit l and step d, so all three inputs are read. From 0
// to 10 by 3 is ceil(3.33) = 4 elements, and from 10 to 0 by -4 is ceil(2.5) = 3.
class RangeShapeRule : public ShapeRule {
 public:
  RangeShapeRule() { contentInputs = {0, 1, 2}; }
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 3 || outputs.empty()) return false;
    Tensor* out = outputs[0];
    float s = 0.0f, l = 0.0f, d = 0.0f;
    // The type code of input 0 decides how all three scalars are read and what type the output
    // gets: 2 reads them as float32, 0 as int32.
    const int code = inputs[0]->type.code;
    if (code == 2) {
      if (!readFloat(inputs[0], &s) || !readFloat(inputs[1], &l) || !readFloat(inputs[2], &d)) return false;
      out->type = kFloat32;
    } else if (code == 0) {
      int32_t a = 0, b = 0, c = 0;
      if (!readInt32(inputs[0], 0, &a) || !readInt32(inputs[1], 0, &b) || !readInt32(inputs[2], 0, &c)) return false;
      s = float(a), l = float(b), d = float(c);
      out->type = kInt32;
    }
    double count = 0.0;
    if (code == 0 || code == 2) {
      // A step that leads away from the limit gives an empty range, not a failure: from 5 to 2 by
      // 1 has 0 elements. A zero step below the limit also ends up here.
      if ((d > 0 && s > l) || (d <= 0 && s < l)) {
        count = 0.0;
      } else {
        // A zero delta (or a NaN) gives no count that could be written:
        // refused rather than sized without end.
        count = std::ceil(std::fabs(double((l - s) / d)));
        // Written as a negated range test so that NaN, which fails every comparison, is refused
        // too. With the step 0, s == l gives NaN and s > l gives infinity.
        if (!(count >= 0.0 && count <= double(INT32_MAX))) return false;
      }
    }
    setShape(out, {int(count)});
    setFormat(out, formatOf(inputs[0]));
    return true;
  }
};

// Inserts a dimension of size depth into the shape of input 0. For [2, 3] and depth 5 the default
// gives [2, 3, 5], and axis 1 gives [2, 5, 3].
class OneHotShapeRule : public ShapeRule {
 public:
  OneHotShapeRule() { contentInputs = {1}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 4 || outputs.empty()) return false;
    int32_t depth = 0;
    if (!readInt32(inputs[1], 0, &depth) || depth < 0) return false;
    const Tensor* in = inputs[0];
    const int n = in->dimensionCount;
    // The output has one dimension more than the input, so the input's rank has to leave room for
    // it.
    if (n + 1 > kMaxTensorDimensions) return false;
    const OneHotParams* p = op->paramsAsOneHotParams();
    int axis = n;
    // Negative axes count from the end of the output, which has n + 1 dimensions: at n = 2, -2
    // becomes 1. An axis of -1 keeps the default n.
    if (p != nullptr && p->axis() != -1) axis = p->axis() < 0 ? p->axis() + n + 1 : p->axis();
    // The axis may equal n, which appends the new dimension after the last one.
    if (axis < 0 || axis > n) return false;
    std::vector<int> extents;
    for (int i = 0; i < axis; ++i) extents.push_back(in->dims[i].extent);
    extents.push_back(depth);
    for (int i = axis; i < n; ++i) extents.push_back(in->dims[i].extent);
    Tensor* out = outputs[0];
    setShape(out, extents);
    // The output's element type is that of input 2, not that of the indices.
    out->type = inputs[2]->type;
    setFormat(out, formatOf(in));
    return true;
  }
};

// The output's extents are the values of input 2, while its type and format come from the updates
// in input 1. The indices are used only for the consistency check against the updates.
class ScatterNdShapeRule : public ShapeRule {
 public:
  ScatterNdShapeRule() { contentInputs = {2}; }
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 3 || outputs.empty()) return false;
    const Tensor* indices = inputs[0];
    const Tensor* updates = inputs[1];
    const Tensor* shape = inputs[2];
    const char* kCheck = "Check failed: %s ==> %s\n";
    if (shape->dimensionCount != 1) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, kCheck, "shape->dimensions() == 1",
                          "\"shape rank should be one\"");
    }
    // All but the last dimension of the indices should match the leading dimensions of the
    // updates. A mismatch is logged, not refused; the shape does not depend on it. The test of i
    // against the updates' rank comes first, so no dimension beyond it is read.
    for (int i = 0; i + 1 < indices->dimensionCount; ++i) {
      if (i >= updates->dimensionCount || indices->dims[i].extent != updates->dims[i].extent) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, kCheck, "indices->length(i) == updates->length(i)",
                            "\"indices shape does not match updates'\"");
      }
    }
    const int n = shapeElementCount(shape);
    if (updates->dimensionCount != n) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, kCheck, "updates->dimensions() == dimension",
                          "\"updates dimension should be equal to given shape\"");
    }
    // Unlike the logged checks above, this one has to refuse, since setShape writes one dimension
    // entry for each extent.
    if (n > kMaxTensorDimensions) return false;
    std::vector<int> extents(n);
    for (int i = 0; i < n; ++i) {
      // An extent that cannot be read or is negative stops the rule before the output is touched.
      if (!readInt32(shape, i, &extents[i]) || extents[i] < 0) return false;
    }
    Tensor* out = outputs[0];
    setShape(out, extents);
    out->type = updates->type;
    setFormat(out, formatOf(updates));
    return true;
  }
};

using shape_helpers::installNew;

}  // namespace

// ArgMax and ArgMin share a rule because the output's size does not depend on which end of the
// values is searched for.
void registerReductionIndexShapeRules() {
  installNew<ReductionShapeRule>(OpType_Reduction);
  installNew<ArgMaxShapeRule>(OpType_ArgMax);
  installNew<ArgMaxShapeRule>(OpType_ArgMin);
  installNew<TopKV2ShapeRule>(OpType_TopKV2);
  installNew<MomentsShapeRule>(OpType_Moments);
  installNew<UniqueShapeRule>(OpType_Unique);
  installNew<SetDiff1DShapeRule>(OpType_SetDiff1D);
  installNew<WhereShapeRule>(OpType_Where);
  installNew<SegmentShapeRule>(OpType_Segment);
  installNew<UnravelIndexShapeRule>(OpType_UnravelIndex);
}

// The four conversion ops share CastShapeRule, which tells them apart by op type, and both random
// ops share one rule because the distribution has no effect on the shape. An op added to
// CastShapeRule without a branch of its own is treated as Cast and takes its type from CastParams.
void registerCastGeneratorShapeRules() {
  installNew<CastShapeRule>(OpType_Cast);
  installNew<CastShapeRule>(OpType_FloatToInt8);
  installNew<CastShapeRule>(OpType_Int8ToFloat);
  installNew<CastShapeRule>(OpType_Dequantize);  // input 0's shape, float32
  installNew<SelectShapeRule>(OpType_Select);
  installNew<RandomShapeRule>(OpType_RandomUniform);
  installNew<RandomShapeRule>(OpType_RandomNormal);
  installNew<LinSpaceShapeRule>(OpType_LinSpace);
  installNew<RangeShapeRule>(OpType_Range);
  installNew<OneHotShapeRule>(OpType_OneHot);
  installNew<ScatterNdShapeRule>(OpType_ScatterNd);
}

}  // namespace hnq
