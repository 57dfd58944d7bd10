// Shape rules of the ops that only move data: joins and splits along an axis
// (Concat, QuantizedConcat, Pack, Unpack, Slice), slices (StridedSlice,
// SliceTf), gathers (Gather, GatherV2, GatherND), crop and padding, the
// block rearrangements between space, depth and batch, layout conversion and
// Fill.
//
// Their geometry rules turn the outputs into views of the inputs, and the
// Raster execution trusts those views. So every value these rules read from
// a model (axes, block sizes, pads, begin and size entries) is checked here
// against the input it addresses: a shape the views could not express gives
// a refusal at resize, not a view reaching outside a tensor.
#include <android/log.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "hnq_core/utils.h"
#include "hnq_shape/shape_rules.h"
#include "hnq_shape/data_movement.h"
#include "rule_helpers.h"

namespace hnq {

namespace {

// Reads element i of a host-side tensor as int32, the one way the rules here get at input values.
// It returns false and leaves the value untouched when the tensor or its host data is null, the
// width is not 32 bits, the type code is 2, or i lies outside the element count. Callers lean on
// that last test: several loop over the entries they need without first checking how many the
// tensor holds.
bool readInt(const Tensor* t, int i, int* value) {
  if (t == nullptr || t->host == nullptr || t->type.bits != 32 || t->type.code == 2 || i < 0 ||
      i >= shapeElementCount(t))
    return false;
  *value = reinterpret_cast<const int32_t*>(t->host)[i];
  // Only the null, type and bounds tests guard the read, so the cast must stay behind them.
  return true;
}

// Final gate for nearly every rule: extents are computed in 64 bits, then narrowed to int here. A
// negative size, one above INT_MAX or a rank above kMaxTensorDimensions is refused, so callers may
// subtract crops or add pads and leave the range test to this function. Zero extents are accepted.
bool setExtents(Tensor* out, const std::vector<int64_t>& extents) {
  if (extents.size() > size_t(kMaxTensorDimensions)) return false;
  // All entries are checked before the first write, so a refusal leaves the rank and extents of
  // the output as they were.
  for (int64_t e : extents)
    if (e < 0 || e > INT_MAX) return false;
  out->dimensionCount = int(extents.size());
  for (size_t i = 0; i < extents.size(); ++i) out->dims[i].extent = int(extents[i]);
  return true;
}

// Widens the extents to 64 bits so that sums and products made from them can exceed int without
// wrapping before setExtents checks them.
std::vector<int64_t> extentsOf(const Tensor* t) {
  std::vector<int64_t> e(t->dimensionCount);
  for (int i = 0; i < t->dimensionCount; ++i) e[i] = t->dims[i].extent;
  return e;
}

using shape_helpers::formatOf;
using shape_helpers::refuse;
using shape_helpers::setFormat;

// Looks at the type code alone and not at the width; readInt is what insists on 32 bits when
// values are read.
bool isSignedInt(const Tensor* t) { return t->type.code == 0; }

// Passes the text as an argument of a fixed "%s" format, so a percent sign in a message is printed
// and not taken as a conversion.
void logError(const char* text) { __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "%s", text); }

// Height, width and channel dimensions of a 4-d tensor by its dimension order.
void layoutAxes(const Tensor* t, int* h, int* w, int* c) {
  // Every format other than NHWC takes the second branch, so NC4HW4 is addressed with the same
  // dimension order as NCHW.
  if (formatOf(t) == DataFormat_NHWC) {
    *h = 1, *w = 2, *c = 3;
  } else {
    *h = 2, *w = 3, *c = 1;
  }
}

// Serves Concat and QuantizedConcat, which differ here only in the parameter table that holds the
// axis. The output copies the extents of a reference input, except that the axis extent is the sum
// over all inputs: [2,3] and [2,5] on axis 1 give [2,8].
class ConcatShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    // The axis stays 0 when the op carries no parameter table of the expected kind.
    int axis = 0;
    if (op->type() == OpType_QuantizedConcat) {
      if (const QuantizedConcatParams* p = op->paramsAsQuantizedConcatParams()) axis = p->axis();
    } else if (const AxisParams* p = op->paramsAsAxisParams()) {
      axis = p->axis();
    }
    // The reference shape comes from the first input that holds data. If every input is empty
    // there is no reference and the op is refused.
    const Tensor* first = nullptr;
    for (const Tensor* t : inputs)
      if (t->byteSize() >= 1) {
        first = t;
        break;
      }
    if (first == nullptr) return false;
    Tensor* out = outputs[0];
    const int n = first->dimensionCount;
    // A negative axis counts from the end: with 4 dimensions, -1 becomes 3. The range test has to
    // follow this step, as it only accepts the wrapped value.
    if (axis < 0) axis += n;
    if (axis < 0 || axis >= n) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Concat axis out of range in op [ %s ]\n",
                          op->name() != nullptr ? op->name()->c_str() : "");
      return false;
    }
    std::vector<int64_t> extents = extentsOf(first);
    int64_t sum = 0;
    // Empty inputs are held to the same test as the others: same rank, and equal extents
    // everywhere but on the axis. An input of [2,0] joins [2,3] on axis 1 and adds nothing to the
    // sum.
    for (size_t j = 0; j < inputs.size(); ++j) {
      const Tensor* t = inputs[j];
      out->type = t->type;
      bool match = t->dimensionCount == n;
      for (int i = 0; match && i < n; ++i)
        if (i != axis && t->dims[i].extent != extents[i]) match = false;
      if (!match) {
        __android_log_print(ANDROID_LOG_INFO, kEngineLogTag,
                            "Error for concat size of op [ %s ], the %d input not match output\n",
                            op->name() != nullptr ? op->name()->c_str() : "", int(j));
        return false;
      }
      // Summed in 64 bits, so many large inputs cannot wrap to a small extent; setExtents refuses
      // the total if it passes INT_MAX.
      sum += t->dims[axis].extent;
    }
    extents[axis] = sum;
    if (!setExtents(out, extents)) return false;
    setFormat(out, formatOf(inputs[0]));
    return true;
  }
};

// Stacks inputs of one shape along a new dimension whose extent is the number of inputs: three
// inputs of [4,5] packed at axis 1 give [4,3,5].
class PackShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    // The axis addresses the output, which has one dimension more than the inputs. For inputs of
    // rank 2, axis 2 is therefore valid and -1 means 2, appending the new dimension at the end.
    const int n = in->dimensionCount + 1;
    int axis = 0;
    if (const PackParams* p = op->paramsAsPackParams()) axis = p->axis();
    if (axis < 0) axis += n;
    if (axis < 0 || axis >= n) return false;
    // Every input is copied whole into its place: one of another shape would
    // be read past its end.
    for (const Tensor* t : inputs) {
      if (t->dimensionCount != in->dimensionCount) return false;
      for (int i = 0; i < t->dimensionCount; ++i)
        if (t->dims[i].extent != in->dims[i].extent) return false;
    }
    std::vector<int64_t> extents = extentsOf(in);
    // The axis test above keeps this position between begin and end of the vector, where end is a
    // legal place to insert.
    extents.insert(extents.begin() + axis, int64_t(inputs.size()));
    Tensor* out = outputs[0];
    if (!setExtents(out, extents)) return false;
    out->type = in->type;
    setFormat(out, formatOf(in));
    return true;
  }
};

// Reverse of Pack: the axis is removed and each output gets the remaining extents, so [4,3,5] on
// axis 1 gives outputs of [4,5].
class UnpackShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (op == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    const int n = in->dimensionCount;
    int axis = 0;
    if (const AxisParams* p = op->paramsAsAxisParams()) axis = p->axis();
    if (axis < 0) axis += n;
    if (axis < 0 || axis >= n) return false;
    // Each output takes one index of the axis. Fewer outputs than indices are accepted, but more
    // outputs than indices would leave some with nothing to view.
    if (in->dims[axis].extent < int(outputs.size())) return false;
    std::vector<int64_t> extents = extentsOf(in);
    extents.erase(extents.begin() + axis);
    for (Tensor* out : outputs) {
      if (!setExtents(out, extents)) return false;
      out->type = in->type;
      setFormat(out, formatOf(in));
    }
    return true;
  }
};

// Cuts one axis into consecutive pieces, one per output. The first half of the method works out a
// size per output in one of three ways (cut positions, one common size, or a list of sizes); the
// second half checks that the sizes are not negative and fit the axis, and then sets every output.
class SliceShapeRule : public ShapeRule {
 public:
  // Names the input whose values, and not only its shape, decide the result: the slice sizes may
  // be read from input 1.
  SliceShapeRule() { contentInputs = {1}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    const SliceParams* p = op->paramsAsSliceParams();
    const int n = in->dimensionCount;
    int axis = p != nullptr ? p->axis() : 0;
    if (axis < 0) axis += n;
    if (axis < 0 || axis >= n) return refuse(op, "axis %d is outside the %d dimensions of input 0", axis, n);
    const int64_t X = in->dims[axis].extent;
    const int style = p != nullptr ? p->x8() : 0;
    const auto* points = p != nullptr ? p->slicePoints() : nullptr;
    const int outs = int(outputs.size());
    // Sizes start at -1, a value the check further down refuses, so an output that no branch
    // assigns cannot pass as an empty slice.
    std::vector<int64_t> sizes(outs, -1);
    if (style == 0) {
      if (points == nullptr) return refuse(op, "no slicePoints");
      const int count = int(points->size());
      // One point between each two outputs: more would drop the data past
      // the last output, fewer would leave outputs without a slice.
      if (count != outs - 1) return refuse(op, "%d slicePoints for %d outputs", count, outs);
      // In this style the points are cut positions along the axis, and each size is the distance
      // from the previous cut. With an extent of 10 and points 3 and 7 the three outputs get 3, 4
      // and 3. Points that run backwards, or a last point past the extent, yield a negative size,
      // which is refused below.
      int64_t previous = 0;
      for (int i = 0; i < outs; ++i) {
        if (i < count) {
          sizes[i] = int64_t(points->Get(i)) - previous;
          previous = points->Get(i);
        } else if (i == count) {
          sizes[i] = X - previous;
        }
      }
    } else if (inputs.size() == 1 && (points == nullptr || points->size() == 1)) {
      // Equal slices, rounded down: an extent of 10 over 3 outputs gives 3 each and leaves one
      // element unused, which the final check allows because it only limits the total.
      int64_t each = X / outs;
      // A single point is read in two ways: style 4 takes it as the size of every slice, while
      // style 1 takes it as the number of slices to divide the extent by. With an extent of 10, a
      // point of 5 and two outputs, style 1 gives 2 per output.
      if (points != nullptr && style == 4) each = points->Get(0);
      if (points != nullptr && style == 1 && points->Get(0) != outs) {
        // Guards the division below against zero and against a negative number of slices.
        if (points->Get(0) < 1) return false;
        each = X / points->Get(0);
      }
      for (int64_t& s : sizes) s = each;
    } else {
      // An explicit size per output, taken from the parameters when there is one input and from
      // the second input when there are two. With more inputs the list stays empty and fails the
      // count test below.
      std::vector<int64_t> given;
      if (inputs.size() == 1) {
        for (int v : *points) given.push_back(v);
      } else if (inputs.size() == 2) {
        const int count = shapeElementCount(inputs[1]);
        for (int i = 0; i < count; ++i) {
          int v = 0;
          if (!readInt(inputs[1], i, &v)) return false;
          given.push_back(v);
        }
      }
      // One -1 entry takes what the others leave of the axis.
      int64_t known = 0;
      // Only the first -1 is the open entry. With an extent of 10 and sizes 2, -1 and 5 it becomes
      // 3. A second -1 is added up as a plain number and later refused as a negative slice.
      int rest = -1;
      for (size_t i = 0; i < given.size(); ++i) {
        if (given[i] == -1 && rest < 0) {
          rest = int(i);
        } else {
          known += given[i];
        }
      }
      if (rest >= 0) given[rest] = X - known;
      if (int(given.size()) != outs) return refuse(op, "%zu slice sizes for %d outputs", given.size(), outs);
      int64_t sum = 0;
      for (int64_t g : given) sum += g;
      // Unlike equal slices, listed sizes must cover the axis exactly. An open entry always makes
      // the sum match, so here the test catches lists without one; an open entry that came out
      // negative is caught by the next loop.
      if (sum != X) return refuse(op, "slice sizes add up to %lld, axis %d holds %lld", (long long)sum, axis, (long long)X);
      for (int i = 0; i < outs && i < int(given.size()); ++i) sizes[i] = given[i];
    }
    // The outputs are cut from the axis one after the other: together they
    // must fit into it.
    int64_t used = 0;
    // The sign has to be tested per slice and not only on the total: 12 and -2 add up to 10, yet
    // the first slice would run past an axis of 10.
    for (int i = 0; i < outs; ++i) {
      if (sizes[i] < 0) return refuse(op, "output %d gets a slice of %lld", i, (long long)sizes[i]);
      used += sizes[i];
    }
    if (used > X) return refuse(op, "slices of %lld exceed the %lld of axis %d", (long long)used, (long long)X, axis);
    for (int i = 0; i < outs; ++i) {
      Tensor* out = outputs[i];
      std::vector<int64_t> extents = extentsOf(in);
      extents[axis] = sizes[i];
      if (!setExtents(out, extents)) return false;
      out->type = in->type;
      setFormat(out, formatOf(in));
    }
    return true;
  }
};

// Takes one begin and one size per input dimension from inputs 1 and 2. An input of [5,6] with
// begin 1,-2 and size 3,-1 gives [3,2].
class SliceTfShapeRule : public ShapeRule {
 public:
  SliceTfShapeRule() { contentInputs = {1, 2}; }
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 3 || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    const int n = in->dimensionCount;
    std::vector<int64_t> extents(n);
    for (int i = 0; i < n; ++i) {
      int begin = 0, size = 0;
      // Both tensors need at least one entry per dimension, as a missing entry makes readInt fail
      // and the op is refused.
      if (!readInt(inputs[1], i, &begin) || !readInt(inputs[2], i, &size)) return false;
      const int64_t W = in->dims[i].extent;
      // A negative begin counts from the end. A begin equal to the extent is allowed, but then
      // only an empty slice fits behind it.
      int64_t b = begin < 0 ? begin + W : begin;
      if (b < 0 || b > W) return false;
      // A size of -1 means everything from begin to the end; any other negative size is refused.
      // The sum of begin and size is formed in 64 bits, so a huge size cannot wrap past the test.
      const int64_t s = size == -1 ? W - b : size;
      if (s < 0 || b + s > W) return false;
      extents[i] = s;
    }
    for (Tensor* out : outputs) {
      if (!setExtents(out, extents)) return false;
      out->type = in->type;
      setFormat(out, formatOf(in));
    }
    return true;
  }
};

// Leaves all the index arithmetic to computeStridedSliceAxes and uses only its output extents; the
// begins, strides and counts it also works out are not needed for the shape.
class StridedSliceShapeRule : public ShapeRule {
 public:
  StridedSliceShapeRule() { contentInputs = {1, 2, 3}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (outputs.empty()) return false;
    StridedSliceAxes axes;
    // Must come before any use of inputs[0], because this call is what checks the number of
    // inputs.
    if (!computeStridedSliceAxes(op, inputs, &axes)) return false;
    Tensor* out = outputs[0];
    std::vector<int64_t> extents(axes.outExtents.begin(), axes.outExtents.end());
    if (!setExtents(out, extents)) return false;
    out->type = inputs[0]->type;
    setFormat(out, formatOf(inputs[0]));
    return true;
  }
};

// Replaces the gathered dimension of the data by all dimensions of the indices. Data of [5,7,9]
// with indices of [2,3] on axis 1 gives [5,2,3,9]; scalar indices simply remove the axis.
class GatherShapeRule : public ShapeRule {
 public:
  // The flag is set for the op that carries its axis as a third input, so that the value of that
  // input is listed as one the shape depends on.
  explicit GatherShapeRule(bool axisInput) {
    if (axisInput) contentInputs = {2};
  }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const Tensor* data = inputs[0];
    const Tensor* indices = inputs[1];
    if (!isSignedInt(indices)) return false;
    const int p = data->dimensionCount;
    int axis = 0;
    if (inputs.size() == 3 && !readInt(inputs[2], 0, &axis)) return false;
    // An axis in the parameters takes precedence over the one read from the third input.
    if (const AxisParams* params = op->paramsAsAxisParams()) axis = params->axis();
    // -p names dimension 0, as in numpy.
    if (axis < -p || axis >= p) return false;
    if (axis < 0) axis += p;
    std::vector<int64_t> extents;
    for (int i = 0; i < axis; ++i) extents.push_back(data->dims[i].extent);
    for (int i = 0; i < indices->dimensionCount; ++i) extents.push_back(indices->dims[i].extent);
    for (int i = axis + 1; i < p; ++i) extents.push_back(data->dims[i].extent);
    Tensor* out = outputs[0];
    if (!setExtents(out, extents)) return false;
    out->type = data->type;
    setFormat(out, formatOf(data));
    return true;
  }
};

// The last dimension of the indices holds index tuples, and its extent says how many leading data
// dimensions one tuple fixes. Data of [4,5,6] with indices of [10,2] gives [10,6]: ten tuples,
// each selecting a row of 6.
class GatherNDShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const Tensor* data = inputs[0];
    const Tensor* indices = inputs[1];
    if (!isSignedInt(indices)) {
      logError("Don't support not int indices\n");
      return false;
    }
    const int p = data->dimensionCount, r = indices->dimensionCount;
    if (p < 1 || r < 1) {
      logError("params->dimensions() < 1 || indices->dimensions() < 1\n");
      return false;
    }
    const int q = indices->dims[r - 1].extent;
    // A tuple cannot name more dimensions than the data has. Equal numbers are fine: each tuple
    // then picks a single element and no data dimension is appended.
    if (q > p) {
      logError("indiceNd >  params->dimensions()\n");
      return false;
    }
    std::vector<int64_t> extents;
    for (int i = 0; i < r - 1; ++i) extents.push_back(indices->dims[i].extent);
    for (int i = q; i < p; ++i) extents.push_back(data->dims[i].extent);
    Tensor* out = outputs[0];
    if (!setExtents(out, extents)) return false;
    out->type = data->type;
    setFormat(out, formatOf(data));
    return true;
  }
};

// Dimensions before the axis keep the extents of input 0; from the axis on they follow input 1,
// which is used for its shape and not for its values.
class CropShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    const Tensor* like = inputs[1];
    if (like->dimensionCount != in->dimensionCount) return false;
    const CropParams* p = op->paramsAsCropParams();
    int axis = p != nullptr ? p->axis() : 2;
    const int n = in->dimensionCount;
    if (axis < 0) axis += n;
    // An axis equal to the rank is accepted and leaves no dimension to crop, so the output keeps
    // the shape of input 0.
    if (axis < 0 || axis > n) return false;
    std::vector<int64_t> extents = extentsOf(like);
    for (int i = 0; i < axis; ++i) extents[i] = in->dims[i].extent;
    Tensor* out = outputs[0];
    if (!setExtents(out, extents)) return false;
    out->type = in->type;
    setFormat(out, formatOf(in));
    return true;
  }
};

// Input 1 holds a before and an after amount for each dimension, stored as consecutive pairs. An
// extent of 4 with the pair 1,2 becomes 7.
class PaddingShapeRule : public ShapeRule {
 public:
  PaddingShapeRule() { contentInputs = {1}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if ((inputs.size() != 2 && inputs.size() != 3) || outputs.size() != 1) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Padding inputs or outputs number error: %d -> %d\n",
                          int(inputs.size()), int(outputs.size()));
      return false;
    }
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    out->type = in->type;
    copyShape(in, out, true);
    const int n = out->dimensionCount;
    // Extra entries are tolerated and not read; too few are refused before the loop starts.
    if (shapeElementCount(inputs[1]) < 2 * n) {
      logError("Padding blob size not match output's dimension\n");
      return false;
    }
    const PadParams* params = op->paramsAsPadParams();
    const int mode = params != nullptr ? params->mode() : 0;
    std::vector<int64_t> extents(n);
    for (int i = 0; i < n; ++i) {
      int before = 0, after = 0;
      if (!readInt(inputs[1], 2 * i, &before) || !readInt(inputs[1], 2 * i + 1, &after)) return false;
      const int64_t e = in->dims[i].extent;
      if (before < 0 || after < 0) {
        logError("Padding amounts must not be negative\n");
        return false;
      }
      // A mirror has only so many elements to repeat: reflect leaves out the
      // edge element, symmetric repeats it.
      if (e > 0 && mode != 0) {
        // On an extent of 4, mode 1 allows at most 3 on each side and mode 3 has no practical
        // limit, while the remaining nonzero modes allow 4. Mode 0 skips the test altogether.
        const int64_t limit = mode == 1 ? e - 1 : (mode == 3 ? INT_MAX : e);
        if (before > limit || after > limit) {
          __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                              "Padding of %d and %d is wider than mode %d allows on an extent of %d\n", before, after,
                              mode, int(e));
          return false;
        }
      }
      // The 64-bit extent comes first in the sum, so both additions are done in 64 bits and cannot
      // wrap.
      extents[i] = e + before + after;
    }
    return setExtents(out, extents);
  }
};

// Trades channels against height and width in either direction. With a block size of 2,
// DepthToSpace turns NCHW [1,12,5,5] into [1,3,10,10], and the other op turns that back. Any op
// type other than DepthToSpace is handled as the second direction, which matters if the rule is
// ever registered for another op.
class DepthSpaceShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    const DepthSpaceParams* p = op->paramsAsDepthSpaceParams();
    const int64_t b = p != nullptr ? p->blockSize() : 0;
    // The modulo and division steps below need a block size of at least 1; missing parameters
    // count as 0 and are refused here as well.
    if (b < 1) return refuse(op, "blockSize %lld", (long long)b);
    if (in->dimensionCount != 4) return refuse(op, "input 0 has %d dimensions, 4 needed", in->dimensionCount);
    int h, w, c;
    layoutAxes(in, &h, &w, &c);
    std::vector<int64_t> extents = extentsOf(in);
    // A remainder would be dropped from the output.
    if (op->type() == OpType_DepthToSpace && extents[c] % (b * b) != 0)
      return refuse(op, "%lld channels do not divide by blockSize squared (%lld)", (long long)extents[c],
                    (long long)(b * b));
    if (op->type() != OpType_DepthToSpace && (extents[h] % b != 0 || extents[w] % b != 0))
      return refuse(op, "%lld x %lld input does not divide by blockSize %lld", (long long)extents[h],
                    (long long)extents[w], (long long)b);
    if (op->type() == OpType_DepthToSpace) {
      extents[h] *= b;
      extents[w] *= b;
      extents[c] /= b * b;
    } else {
      extents[h] /= b;
      extents[w] /= b;
      extents[c] *= b * b;
    }
    Tensor* out = outputs[0];
    if (!setExtents(out, extents)) return false;
    out->type = in->type;
    setFormat(out, formatOf(in));
    return true;
  }
};

// Moves blocks between the batch dimension and the spatial ones. In the BatchToSpaceND direction,
// a batch of 8 with blocks 2,2 becomes 2, and a height of 5 with crops 1,0 becomes 5 * 2 - 1 = 9.
class SpaceBatchShapeRule : public ShapeRule {
 public:
  SpaceBatchShapeRule() { contentInputs = {1, 2}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    std::vector<int> block, pads;
    if (!readSpaceBatchValues(op, inputs, &block, &pads)) return false;
    const int k = int(block.size());
    const int n = in->dimensionCount;
    // Two dimensions, batch and channel, never take part, so at most n - 2 can be blocked. The
    // bound also keeps first + i inside the extents in both layouts.
    if (k < 1 || k > n - 2) return false;
    // Spatial dimensions start right after the batch in NHWC and after the channel otherwise.
    const int first = formatOf(in) == DataFormat_NHWC ? 1 : 2;
    std::vector<int64_t> extents = extentsOf(in);
    int64_t product = 1;
    for (int b : block) product *= b;
    if (op->type() == OpType_BatchToSpaceND) {
      if (extents[0] % product != 0) return false;
      extents[0] /= product;
      // Crops larger than the enlarged extent make it negative, which setExtents then refuses.
      for (int i = 0; i < k; ++i) extents[first + i] = extents[first + i] * block[i] - pads[2 * i] - pads[2 * i + 1];
    } else {
      extents[0] *= product;
      for (int i = 0; i < k; ++i)
        extents[first + i] = (extents[first + i] + pads[2 * i] + pads[2 * i + 1]) / block[i];
    }
    Tensor* out = outputs[0];
    if (!setExtents(out, extents)) return false;
    out->type = in->type;
    setFormat(out, formatOf(in));
    return true;
  }
};

// Reorders the extents when the layout order changes: NCHW [1,3,20,30] becomes NHWC [1,20,30,3].
// The values are not involved, and the target layout is NCHW when the op has no parameters.
class ConvertTensorShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const TensorConvertParams* p = op->paramsAsTensorConvertParams();
    const DataFormat target = p != nullptr ? p->dest() : DataFormat_NCHW;
    // NC4HW4 lists its extents in NCHW order, so converting between the two changes the format tag
    // but no extent.
    auto logical = [](DataFormat f) { return f == DataFormat_NC4HW4 ? DataFormat_NCHW : f; };
    const DataFormat s = logical(formatOf(in)), t = logical(target);
    const int n = in->dimensionCount;
    out->type = in->type;
    out->dimensionCount = n;
    // The plain copy is the result for every case the branches below do not handle; they overwrite
    // only the dimensions that move, and dimension 0 keeps its extent.
    for (int i = 0; i < n; ++i) out->dims[i].extent = in->dims[i].extent;
    if (s != t && n != 2 && n >= 1) {
      if (s == DataFormat_NCHW && t == DataFormat_NHWC) {
        for (int i = 1; i + 1 < n; ++i) out->dims[i].extent = in->dims[i + 1].extent;
        // The channel extent moves to the end. With a single dimension there is no channel, so
        // index 0 is used and the extent stays unchanged.
        out->dims[n - 1].extent = in->dims[1 < n ? 1 : 0].extent;
      } else if (s == DataFormat_NHWC && t == DataFormat_NCHW) {
        if (n > 1) out->dims[1].extent = in->dims[n - 1].extent;
        for (int i = 2; i < n; ++i) out->dims[i].extent = in->dims[i - 1].extent;
      }
    }
    // Records the requested format itself and not its logical form, so an NC4HW4 target stays
    // distinguishable from NCHW.
    setFormat(out, target);
    return true;
  }
};

// The values of input 0 are the output extents, and input 1 supplies the type and format. A shape
// input holding 2,3 gives an output of [2,3].
class FillShapeRule : public ShapeRule {
 public:
  FillShapeRule() { contentInputs = {0}; }
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const Tensor* shape = inputs[0];
    // A shape input without dimensions gives an output of rank 0; its value is not read.
    const int n = shape->dimensionCount >= 1 ? shape->dims[0].extent : 0;
    // The count comes from the model: a rank the output cannot have, or more
    // entries than the shape input holds, is refused before anything is
    // sized by it.
    if (n < 0 || n > kMaxTensorDimensions || n > shapeElementCount(shape)) return false;
    std::vector<int64_t> extents(n);
    for (int i = 0; i < n; ++i) {
      int v = 0;
      if (!readInt(shape, i, &v)) return false;
      extents[i] = v;
    }
    Tensor* out = outputs[0];
    // Negative entries in the shape input are caught here, since the loop above copies them
    // unchecked; zero entries give an empty output.
    if (!setExtents(out, extents)) return false;
    out->type = inputs[1]->type;
    setFormat(out, formatOf(inputs[1]));
    return true;
  }
};

}  // namespace

// Collects the block sizes and the pad pairs of the space and batch ops, either from inputs 1 and
// 2 or from the op's parameters. On success there is at least one block, every block is at least
// 1, no pad is negative, and pads holds exactly two entries per block. The vectors may be partly
// filled when it returns false, so callers must not use them then.
bool readSpaceBatchValues(const ModelOp* op, const std::vector<Tensor*>& inputs, std::vector<int>* block,
                          std::vector<int>* pads) {
  block->clear();
  pads->clear();
  if (inputs.size() == 3) {
    const int k = inputs[1]->dimensionCount >= 1 ? inputs[1]->dims[0].extent : 0;
    for (int i = 0; i < k; ++i) {
      int v = 0;
      if (!readInt(inputs[1], i, &v)) return false;
      block->push_back(v);
    }
    // Pads are read as one flat list, before and after for each block in turn; a tensor with too
    // few entries fails in readInt.
    for (int i = 0; i < 2 * k; ++i) {
      int v = 0;
      if (!readInt(inputs[2], i, &v)) return false;
      pads->push_back(v);
    }
  } else {
    const SpaceBatchParams* p = op->paramsAsSpaceBatchParams();
    if (p == nullptr || p->blockShape() == nullptr || p->padding() == nullptr) return false;
    const TensorData* b = p->blockShape();
    const TensorData* pd = p->padding();
    if (b->dims() == nullptr || b->dims()->size() < 1 || b->int32s() == nullptr || pd->int32s() == nullptr)
      return false;
    const int k = b->dims()->Get(0);
    // The element count comes from the declared dimension while the values sit in separate arrays,
    // so both arrays must be long enough before they are indexed.
    if (k < 0 || int(b->int32s()->size()) < k || int(pd->int32s()->size()) < 2 * k) return false;
    for (int i = 0; i < k; ++i) block->push_back(b->int32s()->Get(i));
    for (int i = 0; i < 2 * k; ++i) pads->push_back(pd->int32s()->Get(i));
  }
  // Common to both sources. Callers divide by the blocks and by their product, so a zero must not
  // get through.
  for (int b : *block)
    if (b < 1) return false;
  for (int p : *pads)
    if (p < 0) return false;
  return !block->empty();
}

// Resolves begin, end, stride and the masks into plain numbers. begin, stride and count get one
// entry per input dimension, while outExtents gets one per output dimension; the two differ when
// an entry adds or shrinks an axis. For an extent of 10 with begin 1, end 8 and stride 3 the
// result is begin 1, stride 3 and count 3. The axes are valid only when the function returns true,
// because a late refusal leaves them partly filled.
bool computeStridedSliceAxes(const ModelOp* op, const std::vector<Tensor*>& inputs, StridedSliceAxes* axes) {
  if (inputs.size() < 4) return false;
  const Tensor* data = inputs[0];
  const int n = data->dimensionCount;
  if (n < 1 || n > kMaxTensorDimensions) return false;
  const StridedSliceParams* p = op->paramsAsStridedSliceParams();
  const int beginMask = p != nullptr ? p->beginMask() : 0;
  const int endMask = p != nullptr ? p->endMask() : 0;
  const int ellipsisMask = p != nullptr ? p->ellipsisMask() : 0;
  const int newAxisMask = p != nullptr ? p->newAxisMask() : 0;
  const int shrinkMask = p != nullptr ? p->shrinkAxisMask() : 0;
  // Subtracting 1 and masking clears the lowest set bit, so anything left over means a second bit:
  // 4 & 3 is 0, but 6 & 5 is 4.
  if (ellipsisMask != 0 && (unsigned(ellipsisMask) & (unsigned(ellipsisMask) - 1)) != 0) {
    logError("only one non-zero bit is allowed in ellipsisMask\n");
    return false;
  }
  const Tensor* beginT = inputs[1];
  int m = beginT->dimensionCount >= 1 ? beginT->dims[0].extent : shapeElementCount(beginT);
  // Each entry has one bit in the int masks, so 32 is the most that the shifts below can address.
  if (m < 0 || m > 32) return refuse(op, "begin holds %d entries", m);
  // begin, end and strides describe the same axes, entry by entry.
  if (shapeElementCount(inputs[2]) != shapeElementCount(beginT) ||
      shapeElementCount(inputs[3]) != shapeElementCount(beginT))
    return refuse(op, "begin, end and strides hold %d, %d and %d entries", shapeElementCount(beginT),
                  shapeElementCount(inputs[2]), shapeElementCount(inputs[3]));
  struct SliceEntry {
    int begin, end, stride;
    bool beginBit, endBit, shrink, newAxis;
  };
  std::vector<SliceEntry> entries(m);
  for (int j = 0; j < m; ++j) {
    SliceEntry& s = entries[j];
    if (!readInt(inputs[1], j, &s.begin) || !readInt(inputs[2], j, &s.end) || !readInt(inputs[3], j, &s.stride))
      return false;
    s.beginBit = (beginMask >> j) & 1;
    s.endBit = (endMask >> j) & 1;
    s.shrink = (shrinkMask >> j) & 1;
    s.newAxis = (newAxisMask >> j) & 1;
  }
  if (ellipsisMask > 0) {
    int e = -1;
    for (int j = 0; j < m; ++j)
      if ((ellipsisMask >> j) & 1) {
        e = j;
        break;
      }
    // The ellipsis entry itself names no dimension, hence the 1 taken off before comparing with
    // the rank.
    if (m - (e >= 0 ? 1 : 0) > n) {
      logError("StridedSlice has more slice entries than the input has dimensions\n");
      return false;
    }
    std::vector<SliceEntry> expanded;
    int next = 0;
    for (int u = 0; u < n; ++u) {
      // Entries before the ellipsis stay at the front and those after it line up with the last
      // dimensions. With 4 dimensions, 3 entries and the ellipsis at position 1, entry 0 goes to
      // dimension 0, entry 2 to dimension 3, and dimensions 1 and 2 are taken whole.
      if (u < e || u > n - m + e) {
        if (next == e) ++next;
        if (next < m) {
          expanded.push_back(entries[next++]);
          continue;
        }
      }
      expanded.push_back(SliceEntry{0, data->dims[u].extent, 1, false, false, false, false});
    }
    entries = expanded;
  }
  axes->begin.clear();
  axes->stride.clear();
  axes->count.clear();
  axes->outExtents.clear();
  // Stays -1 when no axis is walked backwards; otherwise it ends as the highest input dimension
  // with a negative stride.
  axes->lastNegative = -1;
  int k = 0;
  for (const SliceEntry& s : entries) {
    // A new axis adds an output extent of 1 without using up an input dimension, so k does not
    // advance.
    if (s.newAxis) {
      axes->outExtents.push_back(1);
      continue;
    }
    if (k >= n) {
      logError("StridedSlice has more slice entries than the input has dimensions\n");
      return false;
    }
    const int W = data->dims[k].extent;
    // A shrunk axis yields one element, so its stride is ignored; using 1 also sends its begin
    // through the forward rules below.
    const int st = s.shrink ? 1 : s.stride;
    if (st == 0) {
      logError("StridedSlice with a step of 0\n");
      return false;
    }
    int64_t b, e;
    if (s.beginBit) {
      b = st < 0 ? W - 1 : 0;
    } else if (st < 0) {
      // Walking down, the begin is clamped to an existing element: on an extent of 5, 9 becomes 4,
      // -1 becomes 4 and -9 becomes 0.
      b = std::min<int64_t>(std::max<int64_t>(s.begin, -int64_t(W)), W - 1);
      if (b < 0) b += W;
    } else {
      // Walking up, a begin past the end becomes the extent itself and yields an empty slice. A
      // negative begin is wrapped by the extent, so on an extent of 5 both -2 and -7 become 3. An
      // empty axis skips the modulo, which would divide by zero, and falls back to 0.
      b = std::min<int64_t>(s.begin, W);
      if (b < 0 && W > 0) b = ((b % W) + W) % W;
      if (b < 0) b = 0;
    }
    if (s.endBit) {
      // The end is exclusive, so walking down has to stop at -1 for index 0 to be included.
      e = st < 0 ? -1 : W;
    } else if (st < 0) {
      // Walking down, any negative end means "through index 0": models made
      // for this engine write -1 (or any negative) for that, and it is never
      // counted from the axis end as a negative begin is.
      e = std::min<int64_t>(s.end, W);
      if (e < 0) e = -1;
    } else {
      // A forward end counts from the axis end when negative: on an extent of 5, -1 becomes 4. The
      // lower clamp lets far negative values land on -1, which is below any begin and gives an
      // empty slice.
      e = std::min<int64_t>(std::max<int64_t>(s.end, -int64_t(W) - 1), W);
      if (e < 0) e += W;
    }
    int64_t count;
    if (s.shrink) {
      // The forward clamp turns a begin past the end into the extent itself, so that case is
      // caught here. An empty axis has no element to pick and is refused too.
      if (b < 0 || b >= W) {
        logError("StridedSlice shrinks an axis at an index outside it\n");
        return false;
      }
      count = 1;
    } else if (st > 0) {
      // Rounds up the number of steps: begin 1, end 8 and stride 3 give 6 / 3 + 1 = 3 elements, at
      // 1, 4 and 7.
      count = e > b ? (e - b - 1) / st + 1 : 0;
    } else {
      // Mirrors the forward case: begin 4, end -1 and stride -2 give 4 / 2 + 1 = 3 elements, at 4,
      // 2 and 0. Widening the stride before negating it keeps the smallest int from overflowing.
      count = e < b ? (b - e - 1) / (-int64_t(st)) + 1 : 0;
    }
    // An empty slice may have its begin at the extent or, on an empty axis, at -1; resetting it to
    // 0 avoids storing an offset outside the axis.
    if (count == 0) b = 0;
    if (st < 0) axes->lastNegative = k;
    axes->begin.push_back(int(b));
    axes->stride.push_back(st);
    axes->count.push_back(int(count));
    // A shrunk axis still has its begin, stride and count recorded, as the input dimension exists,
    // but it adds nothing to the output shape.
    if (!s.shrink) axes->outExtents.push_back(int(count));
    ++k;
  }
  // Input dimensions without an entry are taken whole, which keeps begin, stride and count at one
  // entry per input dimension.
  for (; k < n; ++k) {
    axes->begin.push_back(0);
    axes->stride.push_back(1);
    axes->count.push_back(data->dims[k].extent);
    axes->outExtents.push_back(data->dims[k].extent);
  }
  // New axes can push the output past the rank limit even though the input is within it.
  return int(axes->outExtents.size()) <= kMaxTensorDimensions;
}

// Installs a separate rule object for each op type. The concat, depth and batch rules serve two
// ops each and tell them apart by op->type() while computing the shape; the gather rule is told
// through its constructor argument instead. A new op type added for one of these classes must also
// fit the branches in it.
void registerDataMovementShapeRules() {
  ShapeRuleTable* table = shapeRuleTable();
  installShapeRule(table, new ConcatShapeRule, OpType_Concat);
  installShapeRule(table, new ConcatShapeRule, OpType_QuantizedConcat);
  installShapeRule(table, new PackShapeRule, OpType_Pack);
  installShapeRule(table, new UnpackShapeRule, OpType_Unpack);
  installShapeRule(table, new DepthSpaceShapeRule, OpType_DepthToSpace);
  installShapeRule(table, new DepthSpaceShapeRule, OpType_SpaceToDepth);
  installShapeRule(table, new SpaceBatchShapeRule, OpType_BatchToSpaceND);
  installShapeRule(table, new SpaceBatchShapeRule, OpType_SpaceToBatchND);
  installShapeRule(table, new StridedSliceShapeRule, OpType_StridedSlice);
  installShapeRule(table, new SliceTfShapeRule, OpType_SliceTf);
  installShapeRule(table, new SliceShapeRule, OpType_Slice);
  installShapeRule(table, new GatherShapeRule(true), OpType_GatherV2);
  installShapeRule(table, new GatherShapeRule(false), OpType_Gather);
  installShapeRule(table, new GatherNDShapeRule, OpType_GatherND);
  installShapeRule(table, new CropShapeRule, OpType_Crop);
  installShapeRule(table, new PaddingShapeRule, OpType_Padding);
  installShapeRule(table, new ConvertTensorShapeRule, OpType_ConvertTensor);
  installShapeRule(table, new FillShapeRule, OpType_Fill);
}

}  // namespace hnq
