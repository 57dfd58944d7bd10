// Lowerings of the tensor-array ops: every new state of an array, every
// element read and every join or split is a view of the old array, of the
// value tensors or of a zero constant; the array's size is a constant.
// Indexes outside the array and pieces outside the value are refused.
#include <android/log.h>

#include <algorithm>
#include <cstring>

#include "hnq_core/utils.h"
#include "hnq_geometry/geometry.h"
#include "hnq_shape/tensor_array.h"
#include "view_helpers.h"

namespace hnq {

using views::makeSlice;
using views::makeVirtual;
using views::slicesInside;

namespace {

// Only logs, so each caller has to return false itself after the call.
void refuse(const char* what) {
  __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "%s: an index or length is outside the array\n", what);
}

// A run of count elements from origin[src] (stride 0: one element repeated) to dst.
RasterSlice run(Tensor* origin, int64_t src, int64_t count, int64_t dst, int srcStride = 1) {
  // Only the innermost of the three sizes moves, so the outer strides of 1 have no effect. The
  // 64-bit arguments are narrowed to int here, which is why range checks belong before the call.
  // With srcStride 0 and count 6, the element at src is read six times and lands at dst to dst +
  // 5.
  return makeSlice(origin, {1, 1, int(count)}, int(src), {1, 1, srcStride}, int(dst), {1, 1, 1});
}

// Guards the narrowing to 32-bit offsets. It also turns away the -1 that logicalCount gives for a
// negative extent.
bool fits(int64_t v) { return v >= 0 && v <= INT32_MAX; }

// A one-element zero of the array's element type.
Tensor* zeroConstant(GeometryContext& ctx, const ModelOp* op, const Tensor* array) {
  std::shared_ptr<Tensor> t = ctx.makeConstTensor(op, {}, array->type, DIMENSION_NCHW);
  if (t == nullptr || t->host == nullptr) return nullptr;
  std::memset(t->host, 0, size_t(t->byteSize()));
  return t.get();
}

// The 0 returned on failure looks like a valid index, so callers must test ok before they use the
// value.
int firstInt(const Tensor* t, bool& ok) {
  std::vector<int> v;
  ok = views::readInts(t, 1, v);
  return ok ? v[0] : 0;
}

// Gives a new array its starting state: each output becomes a view that repeats one shared zero
// element over its whole length, so no buffer of zeros is needed. The array's attributes are read
// from the second output.
class TensorArrayGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>&, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList&) const override {
    if (outputs.size() < 2) return false;
    const TensorArrayAttributes* a = tensorArrayAttributes(outputs[1]);
    if (a == nullptr) return false;
    // An array with no slots succeeds before the zero constant is made, and its outputs get no
    // view here.
    if (a->arraySize == 0) return true;
    Tensor* zero = zeroConstant(ctx, op, outputs[1]);
    if (zero == nullptr) return false;
    for (Tensor* out : outputs) {
      const int64_t n = views::logicalCount(out);
      if (!fits(n)) return false;
      makeVirtual(out, {run(zero, 0, n, 0, 0)});
      if (!slicesInside(out, "TensorArray")) return false;
    }
    return true;
  }
};

// The size is known at lowering time, so it is written straight into the output's constant memory
// instead of being described by slices.
class TensorArraySizeGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp*, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList&) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const TensorArrayAttributes* a = tensorArrayAttributes(inputs[1]);
    // The order matters: the host pointer and byte size are tested only after the allocation has
    // succeeded, and the 4-byte copy below depends on both tests.
    if (a == nullptr || !ctx.allocConstMemory(outputs[0]) || outputs[0]->host == nullptr ||
        outputs[0]->byteSize() < 4)
      return false;
    const int32_t size = a->arraySize;
    std::memcpy(outputs[0]->host, &size, 4);
    return true;
  }
};

// Exposes one element of the flat array as the output. The offset helper gives a pair used as
// start and element count, so for equal elements of 4, index 2 reads elements 8 to 11. A negative
// index is refused, not counted from the end.
class TensorArrayReadGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp*, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.size() < 3 || outputs.empty()) return false;
    Tensor* array = inputs[2];
    const TensorArrayAttributes* a = tensorArrayAttributes(array);
    bool ok = false;
    const int index = firstInt(inputs[1], ok);
    if (a == nullptr || !ok) return false;
    if (index < 0 || index >= a->arraySize) {
      refuse("TensorArrayRead");
      return false;
    }
    const auto e = tensorArrayElementOffset(array, index);
    // The element must have exactly as many values as the output, or the single run would leave
    // part of the output unwritten or reach past it.
    if (!fits(e.first) || !fits(e.second) || e.second != views::logicalCount(outputs[0])) {
      refuse("TensorArrayRead");
      return false;
    }
    makeVirtual(outputs[0], {run(array, e.first, e.second, 0)});
    return slicesInside(outputs[0], "TensorArrayRead");
  }
};

// The source of the parts of a new array the op does not write: the old
// array, or zeros when the old array holds no defined element yet.
Tensor* keptSource(GeometryContext& ctx, const ModelOp* op, Tensor* old, int& stride) {
  // Both callers have already tested these attributes for null, so a new caller must do the same.
  const TensorArrayAttributes* a = tensorArrayAttributes(old);
  bool undefined = a->elementShapes.empty();
  // Only the first element shape is examined. One negative extent in it, as in {-1, 4}, marks the
  // array as undefined.
  if (!undefined)
    for (int e : a->elementShapes[0]) undefined = undefined || e < 0;
  // Stride 0 repeats the single zero and must be paired with source offset 0, since that constant
  // has no other element. Stride 1 walks through the old array.
  stride = undefined ? 0 : 1;
  return undefined ? zeroConstant(ctx, op, old) : old;
}

// Serves both write and insert by building the new array from up to three runs: the value at its
// slot, the old elements before it and the old elements after it. The two ops differ in whether
// old element m is dropped or shifted up, and in how a negative index is treated.
class TensorArrayWriteGeometryRule : public GeometryRule {
 public:
  explicit TensorArrayWriteGeometryRule(bool insert) : insert_(insert) {}
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList&) const override {
    if (inputs.size() < 4 || outputs.empty()) return false;
    Tensor* value = inputs[2];
    Tensor* old = inputs[3];
    Tensor* out = outputs[0];
    const TensorArrayAttributes* a = tensorArrayAttributes(old);
    const TensorArrayAttributes* b = tensorArrayAttributes(out);
    bool ok = false;
    int m = firstInt(inputs[1], ok);
    if (a == nullptr || b == nullptr || !ok) return false;
    const int n = a->arraySize;
    // For an insert, a negative index counts back from the old size: with n = 3, -1 becomes 2,
    // which puts the value before the last old element. A write keeps the negative index and is
    // refused below.
    if (insert_ && m < 0) m += n;
    const char* what = insert_ ? "TensorArrayInsert" : "TensorArrayWrite";
    const int T = b->arraySize;
    // The bound is the new array's size, not the old one's, so a write may land past the old end
    // and an insert may append.
    if (m < 0 || m >= T) {
      refuse(what);
      return false;
    }
    // The offset is taken in the new array's layout, because that is where the value is placed.
    const auto e = tensorArrayElementOffset(out, m);
    if (!fits(e.first) || !fits(e.second) || e.second != views::logicalCount(value)) {
      refuse(what);
      return false;
    }
    const int64_t off = e.first, sz = e.second;
    std::vector<RasterSlice> slices = {run(value, 0, sz, off)};
    int stride = 1;
    Tensor* kept = keptSource(ctx, op, old, stride);
    if (kept == nullptr) return false;
    // What the old array holds before and after element m. A write past the
    // end of a dynamic array keeps only the old elements; the gap reads 0.
    const int64_t oldCount = views::logicalCount(old);
    // Take an old array of 8 values and a write at offset 16: the head copies 8 values and
    // elements 8 to 15 get no slice. When the source is the zero constant, the head covers all 16.
    if (m > 0) {
      const int64_t head = stride == 0 ? off : std::min(off, oldCount);
      if (head > 0) slices.push_back(run(kept, 0, head, 0, stride));
    }
    // A write needs an old element after m, while an insert also moves m itself, so one remaining
    // element is enough. The test also keeps m within the old array for the offset lookups inside.
    if ((!insert_ && n - m > 1) || (insert_ && n - m > 0)) {
      const auto last = tensorArrayElementOffset(old, n - 1);
      const auto here = tensorArrayElementOffset(old, m);
      if (!fits(last.first) || !fits(here.first)) {
        refuse(what);
        return false;
      }
      const int64_t end = last.first + last.second;
      // The old element m is skipped by a write (whatever its size) and
      // moved up by an insert.
      const int64_t p = insert_ ? here.first : here.first + here.second;
      // The flat tensors hold only their listed elements: an old tail past
      // what the new array lists (or the old one holds) is not copied.
      int64_t count = std::min(end - p, views::logicalCount(out) - (off + sz));
      // The zero constant can be repeated to any length, so only a real old array limits the
      // count. The result may drop to 0 or below, in which case no slice is added.
      if (stride != 0) count = std::min(count, oldCount - p);
      // With three old elements of 4 values and m = 1, a write copies old 8 to 11 to new 8 to 11,
      // while an insert copies old 4 to 11 to new 8 to 15.
      if (count > 0) slices.push_back(run(kept, stride == 0 ? 0 : p, count, off + sz, stride));
    }
    makeVirtual(out, std::move(slices));
    // The check reads the slices stored in the output, so it has to follow makeVirtual.
    return slicesInside(out, what);
  }

 private:
  bool insert_;
};

// Packs the chosen elements one after another in the order of the index list. Indices {2, 0} over
// elements of 4 values read 8 to 11 into 0 to 3, then 0 to 3 into 4 to 7. A repeated index simply
// reads the same element again.
class TensorArrayGatherGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp*, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.size() < 3 || outputs.empty()) return false;
    Tensor* array = inputs[2];
    const TensorArrayAttributes* a = tensorArrayAttributes(array);
    std::vector<int> indices;
    if (a == nullptr || !views::readAllInts(inputs[1], indices)) return false;
    std::vector<RasterSlice> slices;
    int64_t dst = 0;
    for (int k : indices) {
      if (k < 0 || k >= a->arraySize) {
        refuse("TensorArrayGather");
        return false;
      }
      const auto e = tensorArrayElementOffset(array, k);
      // dst is a running 64-bit total, so it is checked on each pass before run narrows it.
      if (!fits(e.first) || !fits(e.second) || !fits(dst)) {
        refuse("TensorArrayGather");
        return false;
      }
      if (e.second > 0) slices.push_back(run(array, e.first, e.second, dst));
      dst += e.second;
    }
    makeVirtual(outputs[0], std::move(slices));
    return slicesInside(outputs[0], "TensorArrayGather");
  }
};

// Sends the i-th block of the value to slot indices[i], then fills the old slots that were not
// named from the old array or from zeros. Offsets are slot times one block size, taken from
// element 0 of the new array, so the layout assumes elements of equal size.
class TensorArrayScatterGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList&) const override {
    if (inputs.size() < 4 || outputs.empty()) return false;
    Tensor* value = inputs[2];
    Tensor* old = inputs[3];
    Tensor* out = outputs[0];
    const TensorArrayAttributes* a = tensorArrayAttributes(old);
    const TensorArrayAttributes* b = tensorArrayAttributes(out);
    std::vector<int> indices;
    if (a == nullptr || b == nullptr || !views::readAllInts(inputs[1], indices)) return false;
    const int n = a->arraySize;
    const auto e = tensorArrayElementOffset(out, 0);
    if (!fits(e.second)) return false;
    const int64_t sz = e.second;
    // Sized for the larger of the two arrays because it is indexed by new slots in the first loop
    // and by old slots in the second.
    std::vector<bool> named(size_t(std::max(n, b->arraySize)), false);
    std::vector<RasterSlice> slices;
    for (size_t i = 0; i < indices.size(); ++i) {
      const int k = indices[i];
      if (k < 0 || k >= b->arraySize || !fits(int64_t(k) * sz) || !fits(int64_t(i) * sz)) {
        refuse("TensorArrayScatter");
        return false;
      }
      named[size_t(k)] = true;
      if (sz > 0) slices.push_back(run(value, int64_t(i) * sz, sz, int64_t(k) * sz));
    }
    int stride = 1;
    Tensor* kept = keptSource(ctx, op, old, stride);
    if (kept == nullptr) return false;
    const int64_t oldCount = views::logicalCount(old);
    for (int slot = 0; slot < n; ++slot) {
      if (named[size_t(slot)] || sz == 0) continue;
      // With blocks of 4 and an old array of 8 values, slot 2 starts at 8 and would end at 12, so
      // it is skipped.
      const int64_t at = int64_t(slot) * sz;
      // Slots the old array never held stay 0.
      if (stride != 0 && at + sz > oldCount) continue;
      slices.push_back(run(kept, stride == 0 ? 0 : at, sz, at, stride));
    }
    makeVirtual(out, std::move(slices));
    return slicesInside(out, "TensorArrayScatter");
  }
};

// Cuts the value along one axis and stores each piece contiguously, one after another. The lengths
// are first expanded into a list of pieces, then neighbouring pieces of equal length share one
// slice.
class TensorArraySplitGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.size() < 4 || outputs.empty()) return false;
    Tensor* value = inputs[1];
    const Tensor* lengths = inputs[2];
    if (tensorArrayAttributes(inputs[3]) == nullptr || value->dimensionCount < 1 || !views::addressable(value))
      return false;
    const TensorArrayParams* p = op->paramsAsTensorArrayParams();
    const int r = value->dimensionCount;
    // Wraps the axis into 0 to r - 1, as % keeps the sign in C++: for r = 3, -1 becomes 2. Absent
    // parameters mean axis 0.
    const int axis = (((p != nullptr ? p->x12() : 0) % r) + r) % r;
    int outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= value->dims[i].extent;
    for (int i = axis + 1; i < r; ++i) inner *= value->dims[i].extent;
    const int C = value->dims[axis].extent;
    std::vector<int> all;
    if (!views::readAllInts(lengths, all) || all.empty()) return false;
    std::vector<int> pieces;
    if (all.size() > 1) {
      // The number of pieces comes from the first extent, which must not exceed the values
      // actually read.
      if (lengths->dimensionCount < 1 || size_t(lengths->dims[0].extent) > all.size()) return false;
      pieces.assign(all.begin(), all.begin() + lengths->dims[0].extent);
    } else {
      // A single length is repeated along the axis and the last piece takes what is left: extent 7
      // with length 3 gives 3, 3, 1. A length below 1 would keep the loop from advancing.
      if (all[0] < 1) return false;
      for (int start = 0; start < C; start += all[0]) pieces.push_back(std::min(all[0], C - start));
    }
    std::vector<RasterSlice> slices;
    int64_t start = 0;
    int previous = -1;
    for (int d : pieces) {
      if (d < 0 || start + d > C) {
        refuse("TensorArraySplit");
        return false;
      }
      // The outermost stride of a slice is already the step to the next piece of the same length,
      // so raising size[0] adds that piece.
      if (d == previous && !slices.empty()) {
        slices.back().size[0] += 1;
      } else {
        // A value of {2, 5} split on axis 1 into 2, 2, 1 gives a first slice of size {2, 2, 2}
        // after merging, with source strides {2, 5, 1} and destination strides {4, 2, 1}. The last
        // piece reads from offset 4 and writes from offset 8.
        slices.push_back(makeSlice(value, {1, outer, inner * d}, int(inner * start), {inner * d, inner * C, 1},
                                   int(int64_t(outer) * inner * start), {outer * inner * d, inner * d, 1}));
      }
      previous = d;
      start += d;
    }
    makeVirtual(outputs[0], std::move(slices));
    return slicesInside(outputs[0], "TensorArraySplit");
  }
};

// The reverse of the split: elements lie contiguously in the array and are interleaved along the
// axis in the output. The first element shape supplies the rank and the extents off the axis; only
// the axis extent may differ per element.
class TensorArrayConcatGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    Tensor* array = inputs[1];
    const TensorArrayAttributes* a = tensorArrayAttributes(array);
    if (a == nullptr || a->elementShapes.empty()) return false;
    const std::vector<int>& first = a->elementShapes[0];
    const int rank = int(first.size());
    if (rank < 1) return false;
    const TensorArrayParams* p = op->paramsAsTensorArrayParams();
    const int axis = (((p != nullptr ? p->x12() : 0) % rank) + rank) % rank;
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= first[size_t(i)];
    for (int i = axis + 1; i < rank; ++i) inner *= first[size_t(i)];
    // With identical shapes the first one stands for all elements. A shape too short to have the
    // axis yields -1, which the slice loop refuses.
    auto extentAlong = [&](int i) {
      const std::vector<int>& s = a->identicalShapes ? first : a->elementShapes[size_t(i)];
      return axis < int(s.size()) ? s[size_t(axis)] : -1;
    };
    // Needed before extentAlong is called, since it indexes the shape list by element number.
    if (!a->identicalShapes && a->elementShapes.size() < size_t(a->arraySize)) {
      refuse("TensorArrayConcat");
      return false;
    }
    int64_t M = 0;
    for (int i = 0; i < a->arraySize; ++i) M += extentAlong(i);
    // Done in 64 bits ahead of the int casts in the slices below.
    if (!fits(outer * inner * M)) return false;
    std::vector<RasterSlice> slices;
    int64_t w = 0;
    int previous = -1;
    for (int i = 0; i < a->arraySize; ++i) {
      const int A = extentAlong(i);
      if (A < 0) {
        refuse("TensorArrayConcat");
        return false;
      }
      if (A == previous && !slices.empty()) {
        slices.back().size[0] += 1;
      } else {
        // Elements {2, 2} and {2, 3} joined on axis 1 give M = 5. The second reads from offset 4
        // with row stride 3 and writes from offset 2 with row stride 5, beside the first element's
        // columns.
        slices.push_back(makeSlice(array, {1, int(outer), int(inner * A)}, int(outer * inner * w),
                                   {int(outer * inner * A), int(inner * A), 1}, int(inner * w),
                                   {int(inner * A), int(inner * M), 1}));
      }
      previous = A;
      w += A;
    }
    makeVirtual(outputs[0], std::move(slices));
    return slicesInside(outputs[0], "TensorArrayConcat");
  }
};

// Closes the gap left by one element with at most two runs: the part before it stays in place and
// the part after it moves down. For three elements of 4 values and m = 1, old 0 to 3 stay and old
// 8 to 11 go to 4 to 7.
class TensorArrayEraseGeometryRule : public GeometryRule {
 public:
  bool lower(const ModelOp*, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.size() < 3 || outputs.empty()) return false;
    Tensor* array = inputs[2];
    const TensorArrayAttributes* a = tensorArrayAttributes(array);
    bool ok = false;
    int m = firstInt(inputs[1], ok);
    if (a == nullptr || !ok) return false;
    const int n = a->arraySize;
    // Negative indexes count from the end, as for an insert; anything still outside the array is
    // refused.
    if (m < 0) m += n;
    if (m < 0 || m >= n) {
      refuse("TensorArrayErase");
      return false;
    }
    const auto e = tensorArrayElementOffset(array, m);
    const int64_t count = views::logicalCount(array);
    // The element must lie within the values the flat array lists, or the tail length below would
    // be wrong.
    if (!fits(e.first) || !fits(e.second) || e.first + e.second > count) {
      refuse("TensorArrayErase");
      return false;
    }
    std::vector<RasterSlice> slices;
    if (m > 0 && e.first > 0) slices.push_back(run(array, 0, e.first, 0));
    if (m < n - 1 && count > e.first + e.second)
      slices.push_back(run(array, e.first + e.second, count - e.first - e.second, e.first));
    makeVirtual(outputs[0], std::move(slices));
    return slicesInside(outputs[0], "TensorArrayErase");
  }
};

}  // namespace

// Write and insert are two objects of one class, told apart by the constructor flag, so a change
// to that class affects both op types.
void registerTensorArrayRules() {
  registerGeometryRule(std::make_shared<TensorArrayGeometryRule>(), {OpType_TensorArray}, 0);
  registerGeometryRule(std::make_shared<TensorArraySizeGeometryRule>(), {OpType_TensorArraySize}, 0);
  registerGeometryRule(std::make_shared<TensorArrayReadGeometryRule>(), {OpType_TensorArrayRead}, 0);
  registerGeometryRule(std::make_shared<TensorArrayWriteGeometryRule>(false), {OpType_TensorArrayWrite}, 0);
  registerGeometryRule(std::make_shared<TensorArrayGatherGeometryRule>(), {OpType_TensorArrayGather}, 0);
  registerGeometryRule(std::make_shared<TensorArrayScatterGeometryRule>(), {OpType_TensorArrayScatter}, 0);
  registerGeometryRule(std::make_shared<TensorArraySplitGeometryRule>(), {OpType_TensorArraySplit}, 0);
  registerGeometryRule(std::make_shared<TensorArrayConcatGeometryRule>(), {OpType_TensorArrayConcat}, 0);
  registerGeometryRule(std::make_shared<TensorArrayWriteGeometryRule>(true), {OpType_TensorArrayInsert}, 0);
  registerGeometryRule(std::make_shared<TensorArrayEraseGeometryRule>(), {OpType_TensorArrayErase}, 0);
}

}  // namespace hnq
