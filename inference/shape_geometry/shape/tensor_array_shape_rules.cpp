// Shape rules of the tensor-array ops: each new state of an array is a copy
// of the attributes flowing in, edited, and the flat tensor sized from it.
// Indexes that no element answers and sizes past 32-bit offsets fail here.
#include <android/log.h>

#include <algorithm>
#include <memory>

#include "hnq_core/utils.h"
#include "hnq_shape/shape_rules.h"
#include "hnq_shape/tensor_array.h"
#include "rule_helpers.h"

namespace hnq {

// The pointer is borrowed from the tensor's description and is good only until its arrayAttributes
// are replaced. Null means no tensor or a tensor that carries no array state.
TensorArrayAttributes* tensorArrayAttributes(const Tensor* tensor) {
  return tensor == nullptr ? nullptr : getTensorDescription(tensor)->arrayAttributes.get();
}

// An empty shape counts as 1 element, and a zero extent gives 0. The result is -1 for a negative
// extent or once the product passes int32, as with {70000, 70000}.
int64_t elementShapeCount(const std::vector<int>& shape) {
  int64_t n = 1;
  for (int e : shape) {
    if (e < 0) return -1;
    n *= e;
    // Checking after every factor keeps n within int32 before the next multiplication, so the
    // 64-bit product can't overflow.
    if (n > INT32_MAX) return -1;
  }
  return n;
}

// Sizes the flat, one-dimensional tensor that holds all elements end to end. Rules call it last,
// after editing arraySize and elementShapes, since it reads both. On failure it returns before
// touching the tensor's extents.
bool updateTensorArrayShape(Tensor* tensor) {
  const TensorArrayAttributes* a = tensorArrayAttributes(tensor);
  if (a == nullptr) return false;
  int64_t extent = 0;
  // A single listed shape stands for every element, even if identicalShapes is not set: {2,3} with
  // an arraySize of 4 gives 24. Otherwise the listed shapes are summed, so {2,3} and {4} give 10.
  if (a->elementShapes.size() == 1 && a->arraySize > 1) {
    const int64_t one = elementShapeCount(a->elementShapes[0]);
    if (one < 0) return false;
    extent = one * a->arraySize;
  } else {
    for (const std::vector<int>& s : a->elementShapes) {
      const int64_t n = elementShapeCount(s);
      if (n < 0) return false;
      extent += n;
      if (extent > INT32_MAX) return false;
    }
    // An array with no listed shapes still gets an extent of 1 rather than an empty tensor.
    if (extent == 0) extent = 1;
  }
  if (extent > INT32_MAX) return false;
  tensor->dimensionCount = 1;
  tensor->dims[0].extent = int(extent);
  for (int i = 1; i < 4; ++i) tensor->dims[i].extent = 1;
  return true;
}

void copyTensorArrayAttr(const Tensor* source, Tensor* destination) {
  TensorDescription* d = getTensorDescription(destination);
  d->format = getTensorDescription(source)->format;
  const TensorArrayAttributes* a = tensorArrayAttributes(source);
  // The attributes are copied, not shared, so a rule can edit the new state without changing the
  // one that flowed in. A source without attributes clears those of the destination. Type and
  // extents are left to the caller.
  d->arrayAttributes = a != nullptr ? std::make_shared<TensorArrayAttributes>(*a) : nullptr;
}

// Returns where element k starts in the flat tensor and how long it is, both counted in elements,
// not bytes. {0, 0} means that no shapes are known, and {-1, -1} a negative index or a shape that
// can't be counted.
std::pair<int64_t, int64_t> tensorArrayElementOffset(const Tensor* tensor, int k) {
  const TensorArrayAttributes* a = tensorArrayAttributes(tensor);
  if (a == nullptr || a->elementShapes.empty()) return {0, 0};
  if (k < 0) return {-1, -1};
  // An index past the list falls back to the first shape, as for identical elements. With {2,3}
  // and k = 4 the result is offset 24 and size 6.
  if (a->identicalShapes || size_t(k) >= a->elementShapes.size()) {
    const int64_t size = elementShapeCount(a->elementShapes[0]);
    if (size < 0) return {-1, -1};
    return {size * k, size};
  }
  // With differing shapes the offset is the sum of all earlier elements: for {2,3}, {4} and {5}, k
  // = 2 gives offset 10 and size 5.
  int64_t offset = 0;
  for (int i = 0; i < k; ++i) {
    const int64_t n = elementShapeCount(a->elementShapes[size_t(i)]);
    if (n < 0) return {-1, -1};
    offset += n;
  }
  const int64_t size = elementShapeCount(a->elementShapes[size_t(k)]);
  if (size < 0) return {-1, -1};
  return {offset, size};
}

namespace {

// Leaves value unchanged on failure. It refuses a tensor without host data, a float one, one that
// is not 32 bits wide, and one too small to hold a single entry.
bool readFirstInt(const Tensor* t, int& value) {
  if (t == nullptr || t->host == nullptr || t->type.code == 2 || t->type.bits != 32 || t->byteSize() < 4) return false;
  value = t->data<int32_t>()[0];
  return true;
}

std::vector<int> shapeOf(const Tensor* t) {
  std::vector<int> s;
  for (int i = 0; i < t->dimensionCount; ++i) s.push_back(t->dims[i].extent);
  return s;
}

// The list must not be longer than kMaxTensorDimensions; Gather and Concat check that before they
// call. Dimensions past the new rank keep their old extents.
void setShape(Tensor* t, const std::vector<int>& s) {
  t->dimensionCount = int(s.size());
  for (size_t i = 0; i < s.size(); ++i) t->dims[i].extent = s[i];
}

const TensorArrayParams* paramsOf(const ModelOp* op) { return op->paramsAsTensorArrayParams(); }

void applyType(const ModelOp* op, Tensor* out) {
  const TensorArrayParams* p = paramsOf(op);
  applyDataType(out, p != nullptr ? p->dataType() : 1);
}

// An array holds at most this many elements: larger sizes come only from
// damaged models and would make shape lists without end.
constexpr int kMaxArraySize = 1 << 20;

// Creates the first state of an array. The element count comes from the value of input 0, which is
// why that input is listed in contentInputs.
class TensorArrayShapeRule : public ShapeRule {
 public:
  TensorArrayShapeRule() { contentInputs = {0}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    int size = 0;
    if (inputs.empty() || !readFirstInt(inputs[0], size) || size < 0 || size > kMaxArraySize) return false;
    const TensorArrayParams* p = paramsOf(op);
    for (Tensor* out : outputs) {
      // Each output gets its own attributes object, so later edits to one don't show in another.
      auto a = std::make_shared<TensorArrayAttributes>();
      if (p != nullptr) {
        a->dynamicSize = p->x4();
        a->identicalShapes = p->x6();
        if (p->x8() != nullptr && p->x8()->size() > 0) {
          std::vector<int> shape;
          // Negative entries become 0, so {-1, 8} is stored as {0, 8}; elementShapeCount would
          // otherwise reject the shape and fail the op.
          for (int e : *p->x8()) shape.push_back(std::max(e, 0));
          a->elementShapes.push_back(shape);
        }
      }
      a->arraySize = size;
      getTensorDescription(out)->arrayAttributes = a;
      applyType(op, out);
      getTensorDescription(out)->format = DataFormat(op->defaultFormat());
      // Needs the attributes attached above, because it reads them back from the tensor. A size of
      // 3 with elements of {2,4} gives a flat extent of 24.
      if (!updateTensorArrayShape(out)) return false;
    }
    return true;
  }
};

class TensorArraySizeShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    setShape(outputs[0], {1});
    outputs[0]->type = kInt32;
    getTensorDescription(outputs[0])->format = getTensorDescription(inputs[1])->format;
    return true;
  }
};

// Returns the shape of one element, picked by the value of input 1 from the state in input 2. An
// array without any listed shape yields a tensor of rank 0.
class TensorArrayReadShapeRule : public ShapeRule {
 public:
  TensorArrayReadShapeRule() { contentInputs = {1}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 3 || outputs.empty()) return false;
    const TensorArrayAttributes* a = tensorArrayAttributes(inputs[2]);
    int index = 0;
    if (a == nullptr || !readFirstInt(inputs[1], index)) return false;
    std::vector<int> shape;
    if (!a->elementShapes.empty()) {
      // Identical arrays, and indexes outside the list, use the first shape. With {2,3} and {4}
      // listed, index 1 reads {4} and index 7 reads {2,3}.
      const bool listed = !a->identicalShapes && index >= 0 && size_t(index) < a->elementShapes.size();
      shape = a->elementShapes[listed ? size_t(index) : 0];
    }
    setShape(outputs[0], shape);
    applyType(op, outputs[0]);
    getTensorDescription(outputs[0])->format = getTensorDescription(inputs[2])->format;
    return true;
  }
};

// Checks shared by Write, Scatter and Insert: flow has attributes and the
// value the same data format.
bool writable(const Tensor* value, const Tensor* flow) {
  return tensorArrayAttributes(flow) != nullptr &&
         getTensorDescription(value)->format == getTensorDescription(flow)->format;
}

// Copies the state from input 3, then records the shape of the value in input 2 at the index read
// from input 1.
class TensorArrayWriteShapeRule : public ShapeRule {
 public:
  TensorArrayWriteShapeRule() { contentInputs = {1}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 4 || outputs.empty() || !writable(inputs[2], inputs[3])) return false;
    int index = 0;
    // The upper bound also limits the padding loop below, which may add one shape for every
    // position up to the index.
    if (!readFirstInt(inputs[1], index) || index < 0 || index >= kMaxArraySize) return false;
    Tensor* out = outputs[0];
    copyTensorArrayAttr(inputs[3], out);
    applyType(op, out);
    TensorArrayAttributes* a = tensorArrayAttributes(out);
    const TensorArrayAttributes* in = tensorArrayAttributes(inputs[3]);
    // A dynamic array grows just enough to hold the index: a size of 3 and an index of 5 make it
    // 6.
    if (in->dynamicSize && index >= in->arraySize) a->arraySize = index + 1;
    const std::vector<int> value = shapeOf(inputs[2]);
    if (a->identicalShapes) {
      if (a->elementShapes.empty()) a->elementShapes.push_back(value);
      else a->elementShapes[0] = value;
    } else {
      while (a->elementShapes.size() < size_t(index) + 1) a->elementShapes.push_back(value);
      // The loop above has filled any gap with the value's own shape, so this position exists.
      // With one shape listed and an index of 3, it adds entries 1 to 3.
      a->elementShapes[size_t(index)] = value;
    }
    return updateTensorArrayShape(out);
  }
};

// The output stacks the picked elements: its first extent is the number of indices, and the
// element shape follows.
class TensorArrayGatherShapeRule : public ShapeRule {
 public:
  TensorArrayGatherShapeRule() { contentInputs = {1}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 3 || outputs.empty()) return false;
    const TensorArrayAttributes* a = tensorArrayAttributes(inputs[2]);
    if (a == nullptr || inputs[1]->dimensionCount < 1) return false;
    Tensor* out = outputs[0];
    applyType(op, out);
    getTensorDescription(out)->format = getTensorDescription(inputs[2])->format;
    std::vector<int> shape = {inputs[1]->dims[0].extent};
    const TensorArrayParams* p = paramsOf(op);
    if (p != nullptr && p->x8() != nullptr && p->x8()->size() > 0) {
      for (size_t i = 0; i < p->x8()->size(); ++i) {
        int e = p->x8()->Get(flatbuffers::uoffset_t(i));
        // A negative entry is filled in from the first stored shape, and the rule fails if that
        // has no such dimension. With 3 indices, a declared {-1, 8} and a stored {5, 8}, the
        // output is {3, 5, 8}.
        if (e < 0) {
          if (a->elementShapes.empty() || i >= a->elementShapes[0].size()) return false;
          e = a->elementShapes[0][i];
        }
        shape.push_back(e);
      }
    } else if (a->elementShapes.size() == 1) {
      // Without a declared shape, the element shape is added only if exactly one is stored;
      // otherwise the output keeps just the index count.
      for (int e : a->elementShapes[0]) shape.push_back(e);
    }
    // Has to come before setShape, which writes one dimension per list entry without checking.
    if (shape.size() > size_t(kMaxTensorDimensions)) return false;
    setShape(out, shape);
    return true;
  }
};

// Stores slices of the value in input 2 at the positions given by input 1, on a copy of the state
// from input 3.
class TensorArrayScatterShapeRule : public ShapeRule {
 public:
  TensorArrayScatterShapeRule() { contentInputs = {1}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 4 || outputs.empty() || !writable(inputs[2], inputs[3])) return false;
    Tensor* out = outputs[0];
    copyTensorArrayAttr(inputs[3], out);
    TensorArrayAttributes* a = tensorArrayAttributes(out);
    const TensorArrayAttributes* in = tensorArrayAttributes(inputs[3]);
    const Tensor* indices = inputs[1];
    if (indices->host == nullptr || indices->type.code == 2 || indices->type.bits != 32) return false;
    const int count = indices->byteSize() / 4;
    // The largest index decides how far a dynamic array grows.
    for (int i = 0; i < count; ++i) {
      const int k = indices->data<int32_t>()[i];
      if (k < 0 || k >= kMaxArraySize) return false;
      // For a dynamic array of size 3, the indices {0, 4, 2} give a size of 5. The bound checked
      // above keeps k + 1 from overflowing.
      if (in->dynamicSize && k >= in->arraySize) a->arraySize = std::max(a->arraySize, k + 1);
    }
    std::vector<int> element = shapeOf(inputs[2]);
    // The value's first dimension runs over the scattered elements, so it is dropped: {3,4,5}
    // leaves elements of {4,5}. The emptiness test is needed because erasing from an empty vector
    // is undefined.
    if (!element.empty()) element.erase(element.begin());
    if (a->elementShapes.empty()) a->elementShapes.push_back(element);
    else a->elementShapes[0] = element;
    applyType(op, out);
    return updateTensorArrayShape(out);
  }
};

// Cuts the value in input 1 along one axis into elements. Identical arrays get one slice per step
// of the axis; others are cut by the lengths in input 2.
class TensorArraySplitShapeRule : public ShapeRule {
 public:
  TensorArraySplitShapeRule() { contentInputs = {2}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 4 || outputs.empty() || tensorArrayAttributes(inputs[3]) == nullptr) return false;
    const Tensor* value = inputs[1];
    const Tensor* lengths = inputs[2];
    const TensorArrayParams* p = paramsOf(op);
    const int n = value->dimensionCount;
    const int axisField = p != nullptr ? p->x12() : 0;
    const bool keepDims = p != nullptr ? p->x14() : true;
    if (n == 0) return false;
    // The C++ remainder keeps the sign of the dividend, so n is added and the remainder taken
    // again: -1 with rank 3 gives axis 2. The rank-0 return above prevents a division by zero.
    const int axis = ((axisField % n) + n) % n;
    Tensor* out = outputs[0];
    copyTensorArrayAttr(inputs[3], out);
    applyType(op, out);
    TensorArrayAttributes* a = tensorArrayAttributes(out);
    std::vector<int> shape = shapeOf(value);
    // Splitting {6,4} along axis 0 makes 6 elements of {1,4} with keepDims, or of {4} without. The
    // lengths are not read on this path.
    if (a->identicalShapes) {
      a->arraySize = shape[size_t(axis)];
      if (keepDims) shape[size_t(axis)] = 1;
      else shape.erase(shape.begin() + axis);
      a->elementShapes.push_back(shape);
      return updateTensorArrayShape(out);
    }
    const int X = shape[size_t(axis)];
    if (lengths->host == nullptr || lengths->type.code == 2 || lengths->type.bits != 32) return false;
    const int count = lengths->byteSize() / 4;
    std::vector<std::vector<int>> pieces;
    if (count != 1) {
      // The loop runs over the first extent, so that must not exceed the number of entries
      // actually held in the buffer.
      if (lengths->dimensionCount < 1 || lengths->dims[0].extent > count) return false;
      for (int j = 0; j < lengths->dims[0].extent; ++j) {
        const int L = lengths->data<int32_t>()[j];
        if (L < 0) return false;
        std::vector<int> s = shape;
        s[size_t(axis)] = L;
        pieces.push_back(s);
      }
    } else {
      // A single length is a piece size, which must be at least 1 because it is the divisor that
      // follows.
      const int F = lengths->data<int32_t>()[0];
      if (F < 1) return false;
      // Rounds the number of pieces up, in 64 bits so that the sum can't overflow. An extent of 7
      // cut by 3 gives 3 pieces, and with keepDims the minimum below makes their lengths 3, 3 and
      // 1.
      const int64_t k = (int64_t(X) + F - 1) / F;
      if (k > kMaxArraySize) return false;
      for (int64_t j = 0; j < k; ++j) {
        std::vector<int> s = shape;
        if (keepDims) s[size_t(axis)] = int(std::min<int64_t>(F, X - F * j));
        else s.erase(s.begin() + axis);
        pieces.push_back(s);
      }
    }
    // Bounds the path with one length per piece, which has had no limit on its count so far.
    if (pieces.size() > size_t(kMaxArraySize)) return false;
    a->arraySize = int(pieces.size());
    for (auto& s : pieces) a->elementShapes.push_back(s);
    return updateTensorArrayShape(out);
  }
};

// Joins all elements into one tensor, either along an existing axis or stacked along a new one.
// The running shape starts as element 0 and absorbs the others in turn.
class TensorArrayConcatShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const TensorArrayAttributes* in = tensorArrayAttributes(inputs[1]);
    if (in == nullptr || in->arraySize == 0 || in->elementShapes.empty()) return false;
    Tensor* out = outputs[0];
    copyTensorArrayAttr(inputs[1], out);
    applyType(op, out);
    const TensorArrayParams* p = paramsOf(op);
    const bool newAxis = p != nullptr && p->x16();
    const int axis = p != nullptr ? p->x12() : 0;
    std::vector<int> running = in->elementShapes[0];
    const int rank = int(running.size());
    // A new axis may be placed after the last dimension, so there axis may equal the rank. Joining
    // needs an axis that already exists.
    if (axis < 0 || axis > rank || (!newAxis && axis >= rank)) return false;
    // Identical arrays store one shape for all elements, so the loop repeats that shape arraySize
    // times instead of walking the list.
    const int count = in->identicalShapes ? in->arraySize : int(in->elementShapes.size());
    for (int i = 1; i < count; ++i) {
      const std::vector<int>& s = in->elementShapes[in->identicalShapes ? 0 : size_t(i)];
      bool same = s.size() == running.size();
      for (int d = 0; same && d < rank; ++d) {
        // Stacking needs equal shapes throughout, while joining lets the extents differ on the
        // join axis alone.
        const bool mustMatch = newAxis || d != axis;
        same = !mustMatch || s[size_t(d)] == running[size_t(d)];
      }
      if (!same) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                            "Invalid input, elements in seq have different shape [new_axis=true need same shape, "
                            "new_axis=false need same shape except concat_axis dim]\n");
        return false;
      }
      if (!newAxis) {
        // Added in 64 bits so that a total past int32 is refused instead of wrapping. Joining
        // {2,4} and {3,4} on axis 0 gives {5,4}.
        const int64_t sum = int64_t(running[size_t(axis)]) + s[size_t(axis)];
        if (sum > INT32_MAX) return false;
        running[size_t(axis)] = int(sum);
      }
    }
    // Stacking three elements of {2,4} with axis 1 gives {2,3,4}.
    if (newAxis) running.insert(running.begin() + axis, in->arraySize);
    if (running.size() > size_t(kMaxTensorDimensions)) return false;
    setShape(out, running);
    return true;
  }
};

// Adds the value in input 2 to a copy of the state in input 3, moving later elements up by one.
// The type is taken from the incoming array, not from the parameters.
class TensorArrayInsertShapeRule : public ShapeRule {
 public:
  TensorArrayInsertShapeRule() { contentInputs = {1}; }
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 4 || outputs.empty() || !writable(inputs[2], inputs[3])) return false;
    int index = 0;
    if (!readFirstInt(inputs[1], index)) return false;
    Tensor* out = outputs[0];
    copyTensorArrayAttr(inputs[3], out);
    out->type = inputs[3]->type;
    TensorArrayAttributes* a = tensorArrayAttributes(out);
    const int n = a->arraySize;
    // Negative indexes count from the end: with 4 elements, -1 becomes 3 and the value goes before
    // the last one.
    if (index < 0) index += n;
    // Inserting places the value before an existing element or at the end.
    if (index < 0 || index > n || n >= kMaxArraySize) return false;
    a->arraySize = n + 1;
    // An identical array that already has its shape needs only the new count. Otherwise the
    // value's shape goes into the list, and the index must lie within it or at its end for the
    // insertion to be valid.
    if (!a->identicalShapes || a->elementShapes.empty()) {
      if (size_t(index) > a->elementShapes.size()) return false;
      a->elementShapes.insert(a->elementShapes.begin() + index, shapeOf(inputs[2]));
    }
    return updateTensorArrayShape(out);
  }
};

// Removes one element from a copy of the state in input 2 and sizes the flat tensor again.
class TensorArrayEraseShapeRule : public ShapeRule {
 public:
  TensorArrayEraseShapeRule() { contentInputs = {1}; }
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 3 || outputs.empty() || tensorArrayAttributes(inputs[2]) == nullptr) return false;
    int index = 0;
    if (!readFirstInt(inputs[1], index)) return false;
    Tensor* out = outputs[0];
    copyTensorArrayAttr(inputs[2], out);
    out->type = inputs[2]->type;
    TensorArrayAttributes* a = tensorArrayAttributes(out);
    const int n = a->arraySize;
    if (index < 0) index += n;
    // Stricter than Insert: an index equal to the size names no element here, so erasing from an
    // empty array fails for any index.
    if (index < 0 || index >= n) return false;
    a->arraySize = n - 1;
    // Identical arrays keep their shared shape and lose only the count. Otherwise the element's
    // own shape goes too: dropping index 1 from {2,3}, {4} and {5} leaves an extent of 11.
    if (!a->identicalShapes) {
      if (size_t(index) >= a->elementShapes.size()) return false;
      a->elementShapes.erase(a->elementShapes.begin() + index);
    }
    return updateTensorArrayShape(out);
  }
};

using shape_helpers::installNew;

}  // namespace

// Needs the table to exist already, since installNew passes on whatever shapeRuleTable() returns.
// Each constructor has set its contentInputs by then, and contentInputIndices later reports them.
void registerTensorArrayShapeRules() {
  installNew<TensorArrayShapeRule>(OpType_TensorArray);
  installNew<TensorArraySizeShapeRule>(OpType_TensorArraySize);
  installNew<TensorArrayReadShapeRule>(OpType_TensorArrayRead);
  installNew<TensorArrayWriteShapeRule>(OpType_TensorArrayWrite);
  installNew<TensorArrayGatherShapeRule>(OpType_TensorArrayGather);
  installNew<TensorArrayScatterShapeRule>(OpType_TensorArrayScatter);
  installNew<TensorArraySplitShapeRule>(OpType_TensorArraySplit);
  installNew<TensorArrayConcatShapeRule>(OpType_TensorArrayConcat);
  installNew<TensorArrayInsertShapeRule>(OpType_TensorArrayInsert);
  installNew<TensorArrayEraseShapeRule>(OpType_TensorArrayErase);
}

}  // namespace hnq
