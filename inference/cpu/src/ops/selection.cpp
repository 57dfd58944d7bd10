// Executions that pick, place or count elements: Select, Where,
// MatrixBandPart, ScatterNd, Segment (mean), SetDiff1D, Unique and
// UnravelIndex. Indices read from tensors are checked against the tensor
// they address: an index outside it is an error (or, for ScatterNd, a tuple
// left out), never a read or write outside a tensor.
#include <android/log.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "hnq_core/utils.h"
#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/registrations.h"
#include "hnq_kernels/core_kernel_table.h"
#include "tensor_count.h"

namespace hnq {

namespace {

// Runs the element-picking ops as small single-threaded executions that share one pattern: types
// and sizes are tested first, then a plain loop walks the input and writes the output. What
// depends on shapes is settled in onResize where a class has one, and its fields carry the result
// to onExecute, so a resize must come before a run. Failures found at resize give NOT_SUPPORTED,
// those found during a run give kRefused. SimpleFactory builds the executions from the backend
// alone, since these ops read no parameters from the model.
constexpr ErrorCode kRefused = ErrorCode(2);

using cpu_ops::elementsOf;

// Picks per element between two inputs by copying 32-bit patterns, so a single loop serves float
// and int32 data alike.
class CPUSelect : public Execution {
 public:
  explicit CPUSelect(Backend* backend) : Execution(backend) {}
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const int n = elementsOf(outputs[0]);
    for (int k = 0; k < 3; ++k) {
      const int m = elementsOf(inputs[k]);
      // A value input may hold one element, which is then used for the whole output; otherwise it
      // must cover all n. The condition has no such exception and needs n elements of its own.
      if (inputs[k]->type.bits != 32 || (m != 1 && m < n) || (k == 0 && m < n)) return NOT_SUPPORTED;
    }
    return outputs[0]->type.bits == 32 ? NO_ERROR : NOT_SUPPORTED;
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const int n = elementsOf(outputs[0]);
    const int32_t* c = inputs[0]->data<int32_t>();
    const uint32_t* a = inputs[1]->data<uint32_t>();
    const uint32_t* b = inputs[2]->data<uint32_t>();
    const bool a1 = elementsOf(inputs[1]) == 1, b1 = elementsOf(inputs[2]) == 1;
    uint32_t* out = outputs[0]->data<uint32_t>();
    // A single-element input stays at index 0 while the other advances: with c = {1, 0}, a = {9}
    // and b = {5, 6} the output is {9, 6}.
    for (int i = 0; i < n; ++i) out[i] = c[i] != 0 ? a[a1 ? 0 : i] : b[b1 ? 0 : i];
    return NO_ERROR;
  }
};

// Lists the coordinates of the true elements, one output row of rank values per element, in the
// order the elements lie in memory.
class CPUWhere : public Execution {
 public:
  explicit CPUWhere(Backend* backend) : Execution(backend) {}
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* c = inputs[0];
    const Tensor* out = outputs[0];
    const int rank = c->dimensionCount;
    const int rows = out->dimensionCount > 0 ? out->dims[0].extent : 0;
    // Guarantees that the rows written below fit the output, with the product in 64 bits so that
    // it cannot wrap.
    if (out->type != kInt32 || int64_t(rows) * rank > elementsOf(out)) return kRefused;
    const int n = elementsOf(c);
    int32_t* dst = outputs[0]->data<int32_t>();
    int t = 0;
    // Stops when the output rows are used up, so true elements beyond them are not listed.
    for (int i = 0; i < n && t < rows; ++i) {
      bool on = false;
      // A float or int32 element counts as true when it is above zero, so -1 is false, while a
      // uint8 element is true when nonzero. Any other type leaves the element false.
      if (c->type == kFloat32) {
        on = c->data<float>()[i] > 0.0f;
      } else if (c->type == kInt32) {
        on = c->data<int32_t>()[i] > 0;
      } else if (c->type == kUInt8) {
        on = c->host[i] != 0;
      }
      if (!on) continue;
      int rest = i;
      for (int j = 0; j < rank; ++j) {
        const int stride = c->dims[j].stride;
        // Divides by the strides from the outermost dimension inwards: with strides 3 and 1,
        // element 5 gives 5 / 3 = 1, rest 2, then 2 / 1 = 2, the row (1, 2). A stride of 0 cannot
        // be divided by, so that dimension takes the rest.
        const int coordinate = stride == 0 ? rest : rest / stride;
        rest -= stride * coordinate;
        dst[size_t(t) * rank + j] = coordinate;
      }
      ++t;
    }
    // Rows the shape rule reserved beyond the true elements (all of them
    // when none is true) would otherwise hand stale memory to later ops.
    if (t < rows) std::memset(dst + size_t(t) * rank, 0, size_t(rows - t) * size_t(rank) * sizeof(int32_t));
    return NO_ERROR;
  }
};

// Keeps a diagonal band of each matrix and clears the remainder, by multiplying with a mask of
// ones and zeros built once per run and shared by the batches.
class CPUMatrixBandPart : public Execution {
 public:
  explicit CPUMatrixBandPart(Backend* backend) : Execution(backend) {}
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* x = inputs[0];
    const int k = x->dimensionCount;
    if (k < 2 || x->type != kFloat32 || inputs.size() < 3 || elementsOf(inputs[1]) < 1 || elementsOf(inputs[2]) < 1)
      return NOT_SUPPORTED;
    if (elementsOf(outputs[0]) < elementsOf(x)) return NOT_SUPPORTED;
    rows_ = x->dims[k - 2].extent;
    cols_ = x->dims[k - 1].extent;
    // The dimensions before the last two are folded into one batch count, which stays 1 for a
    // plain matrix.
    batches_ = 1;
    for (int i = 0; i < k - 2; ++i) batches_ *= x->dims[i].extent;
    mask_.reset(Tensor::createUnallocated({1, rows_ * cols_}, kFloat32));
    if (!acquireTensorMemory(backend(), mask_.get(), STORAGE_DYNAMIC)) return OUT_OF_MEMORY;
    // The mask is rewritten at the start of a run, so its memory need not be held between runs.
    releaseTensorMemory(backend(), mask_.get(), STORAGE_DYNAMIC);
    return NO_ERROR;
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    // The band limits are tensor data and may change without a resize, which is why the mask is
    // built here and not in onResize.
    const int lower = inputs[1]->data<int32_t>()[0], upper = inputs[2]->data<int32_t>()[0];
    float* mask = mask_->data<float>();
    for (int i = 0; i < rows_; ++i) {
      for (int j = 0; j < cols_; ++j) {
        // A negative limit leaves its side of the diagonal open. With lower = 1 and upper = 0,
        // element (1, 0) is kept, while (2, 0) lies two below the diagonal and (0, 1) one above
        // it, so both are cleared.
        const bool keep = (lower < 0 || i - j <= lower) && (upper < 0 || j - i <= upper);
        mask[size_t(i) * cols_ + j] = keep ? 1.0f : 0.0f;
      }
    }
    const size_t m = size_t(rows_) * cols_;
    for (int b = 0; b < batches_; ++b) {
      multiplyMatricesElementwise(outputs[0]->data<float>() + b * m, inputs[0]->data<float>() + b * m, mask, m, 0, 0,
                                  0, 1);
    }
    return NO_ERROR;
  }

 private:
  int rows_ = 0, cols_ = 0, batches_ = 0;
  std::unique_ptr<Tensor> mask_;
};

// Adds slices of the updates into a zeroed output. The last dimension of the indices is the tuple
// length: a tuple fixes that many leading output dimensions, and the slice covers what follows.
class CPUScatterNd : public Execution {
 public:
  explicit CPUScatterNd(Backend* backend) : Execution(backend) {}
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* indices = inputs[0];
    const Tensor* updates = inputs[1];
    const Tensor* out = outputs[0];
    // The slices are added and not stored, so the output has to start from zero; places that no
    // tuple names stay 0.
    std::memset(out->host, 0, size_t(out->byteSize()));
    const ElementType t = updates->type;
    if (t != kFloat32 && t != kInt32) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "TODO, ScatterNd support data type: %d\n", t.code);
      return kRefused;
    }
    if (indices->type != kInt32 || out->type != t || indices->dimensionCount < 1) return kRefused;
    const int depth = indices->dims[indices->dimensionCount - 1].extent;
    if (depth <= 0) return NO_ERROR;
    // A longer tuple would read output extents and strides that do not exist.
    if (depth > out->dimensionCount) return kRefused;
    int64_t slice = 1;
    // The leading dimensions of updates match those of indices without its last one. With indices
    // of 4 x 2 and updates of 4 x 5 the product starts at dimension 1 and a slice is 5 elements.
    for (int i = indices->dimensionCount - 1; i < updates->dimensionCount; ++i) slice *= updates->dims[i].extent;
    const int tuples = elementsOf(indices) / depth;
    const int64_t outCount = elementsOf(out);
    // Every slice read must lie inside the updates and every slice written
    // inside the output.
    if (int64_t(tuples) * slice > elementsOf(updates)) return kRefused;
    int64_t strides[kMaxTensorDimensions];
    int64_t s = 1;
    // Strides are counted in elements from the innermost dimension outwards: an output of 2 x 3 x
    // 4 gets 12, 4 and 1, so the tuple (1, 2) starts at 12 + 8 = 20.
    for (int j = out->dimensionCount - 1; j >= 0; --j) {
      strides[j] = s;
      s *= out->dims[j].extent;
    }
    const int32_t* idx = indices->data<int32_t>();
    for (int tu = 0; tu < tuples; ++tu) {
      int64_t offset = 0;
      bool inside = true;
      for (int j = 0; j < depth; ++j) {
        const int32_t v = idx[size_t(tu) * depth + j];
        if (v < 0 || v >= out->dims[j].extent) inside = false;
        offset += int64_t(v) * strides[j];
      }
      // A tuple that falls outside is left out whole and the others still apply. The second test
      // also stops a slice that starts inside the output but would run past its end.
      if (!inside || offset + slice > outCount) continue;
      if (t == kFloat32) {
        float* o = out->data<float>() + offset;
        const float* u = updates->data<float>() + size_t(tu) * slice;
        // Tuples that repeat accumulate: updates of 1 and 2 for the same place leave 3.
        for (int64_t k = 0; k < slice; ++k) o[k] += u[k];
      } else {
        int32_t* o = out->data<int32_t>() + offset;
        const int32_t* u = updates->data<int32_t>() + size_t(tu) * slice;
        // Added as unsigned so that an overflow wraps around; signed overflow is undefined in C++.
        for (int64_t k = 0; k < slice; ++k) o[k] = int32_t(uint32_t(o[k]) + uint32_t(u[k]));
      }
    }
    return NO_ERROR;
  }
};

// Segment mean over sorted ids: row i goes to segment ids[i]. Ids that skip
// segments leave those segments 0; an id outside the output or smaller than
// the one before is an error.
class CPUSegment : public Execution {
 public:
  explicit CPUSegment(Backend* backend) : Execution(backend) {}
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* data = inputs[0];
    if (inputs.size() < 2 || data->type != kFloat32 || data->dimensionCount < 1 || inputs[1]->type != kInt32)
      return NOT_SUPPORTED;
    rows_ = data->dims[0].extent;
    row_ = 1;
    for (int i = 1; i < data->dimensionCount; ++i) row_ *= data->dims[i].extent;
    segments_ = outputs[0]->dimensionCount > 0 ? outputs[0]->dims[0].extent : 0;
    // There must be an id for each row, and the output must hold segments_ rows of row_ elements.
    // The run indexes by these three fields without testing the tensors again.
    if (elementsOf(inputs[1]) < rows_ || int64_t(segments_) * row_ > elementsOf(outputs[0])) return NOT_SUPPORTED;
    return NO_ERROR;
  }
  // The ids are sorted segment numbers: a segment closes when an id one
  // above the current segment arrives; ids that stay equal, or jump by more
  // than one, keep adding to the current segment. An empty segment (a first
  // id of 1) stays zero.
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    float* out = outputs[0]->data<float>();
    std::fill(out, out + size_t(segments_) * row_, 0.0f);
    const int32_t* ids = inputs[1]->data<int32_t>();
    const float* data = inputs[0]->data<float>();
    // Tested before the segment count, so empty data succeeds even when the output has no
    // segments.
    if (rows_ == 0) return NO_ERROR;
    if (segments_ < 1) return kRefused;
    int s = 0, members = 0;
    // Turns the sum of segment s into its mean: two rows holding 2 and 4 sum to 6 and become 6 *
    // 0.5 = 3. A segment without rows returns early, which avoids dividing by zero when the first
    // id is 1.
    auto close = [&] {
      if (members == 0) return;
      const float r = 1.0f / float(members);
      float* o = out + size_t(s) * row_;
      for (int k = 0; k < row_; ++k) o[k] *= r;
    };
    for (int i = 0; i < rows_; ++i) {
      // The difference is taken in 64 bits because an id near the int32 minimum less s would
      // overflow.
      if (int64_t(ids[i]) - s == 1) {
        close();
        // More segments than the output holds: the ids do not belong to it.
        if (++s >= segments_) return kRefused;
        members = 0;
      }
      float* o = out + size_t(s) * row_;
      const float* d = data + size_t(i) * row_;
      for (int k = 0; k < row_; ++k) o[k] += d[k];
      ++members;
    }
    // No later id arrives to close the last segment, so without this call it would keep its sum.
    close();
    return NO_ERROR;
  }

 private:
  int rows_ = 0, row_ = 1, segments_ = 0;
};

// Copies the elements of x that do not occur in y, keeping their order and repeats: {1, 2, 2, 3}
// without {3} gives {1, 2, 2}. It scans y for each element of x, so the time grows with the
// product of the two sizes.
class CPUSetDiff1D : public Execution {
 public:
  explicit CPUSetDiff1D(Backend* backend) : Execution(backend) {}
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    // Remembered here because a run shrinks the output's extent to what it wrote; a later run
    // measuring the output then would see that smaller count as its limit.
    capacity_ = elementsOf(outputs[0]);
    return NO_ERROR;
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* x = inputs[0];
    const Tensor* y = inputs[1];
    if (x->type != kInt32 || y->type != kInt32 || outputs[0]->type != kInt32) return kRefused;
    const int nx = elementsOf(x), ny = elementsOf(y);
    const int32_t* xv = x->data<int32_t>();
    const int32_t* yv = y->data<int32_t>();
    int32_t* out = outputs[0]->data<int32_t>();
    int written = 0;
    for (int i = 0; i < nx; ++i) {
      bool found = false;
      for (int j = 0; j < ny && !found; ++j) found = xv[i] == yv[j];
      if (found) continue;
      // More survivors than the output was sized for (the inputs changed
      // after shape inference): refused.
      if (written >= capacity_) return kRefused;
      out[written++] = xv[i];
    }
    // Tells readers of the output how many elements are valid. An output of rank 0 has no extent
    // to set.
    if (outputs[0]->dimensionCount > 0) outputs[0]->dims[0].extent = written;
    return NO_ERROR;
  }

 private:
  int capacity_ = 0;
};

// Distinct values in order of first appearance, with each element's
// position among them. Works on (value, index) pairs sorted at run in
// vectors planned at resize.
class CPUUnique : public Execution {
 public:
  explicit CPUUnique(Backend* backend) : Execution(backend) {}
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const int n = elementsOf(inputs[0]);
    pairs_.assign(size_t(n), {0, 0});
    groups_.assign(size_t(n), {0, 0});
    positions_.assign(size_t(n), 0);
    return NO_ERROR;
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    if (in->type != kInt32 || outputs[0]->type.bits != 32) return kRefused;
    const int n = elementsOf(in);
    // The vectors are sized for the element count seen at resize, and a larger input would write
    // past them.
    if (size_t(n) != pairs_.size()) return kRefused;
    const int32_t* v = in->data<int32_t>();
    for (int i = 0; i < n; ++i) pairs_[i] = {v[i], i};
    // Pairs compare by value and then by index, so equal values become neighbours and the first of
    // a run holds the earliest position.
    std::sort(pairs_.begin(), pairs_.end());
    // groups_: (first index, start in pairs_) of every distinct value.
    int groupCount = 0;
    for (int i = 0; i < n; ++i) {
      if (i == 0 || pairs_[i].first != pairs_[i - 1].first) groups_[groupCount++] = {pairs_[i].second, i};
    }
    if (groupCount > elementsOf(outputs[0])) return kRefused;
    // Orders the distinct values by first appearance. For {7, 3, 7} the sorted pairs are (3, 1),
    // (7, 0), (7, 2) and the groups (1, 0), (0, 1); sorting puts 7 first, giving values {7, 3} and
    // positions {0, 1, 0}. Entries past groupCount are leftovers and stay out of the sort.
    std::sort(groups_.begin(), groups_.begin() + groupCount);
    int32_t* values = outputs[0]->data<int32_t>();
    for (int g = 0; g < groupCount; ++g) {
      int k = groups_[g].second;
      values[g] = pairs_[k].first;
      for (; k < n && pairs_[k].first == values[g]; ++k) positions_[pairs_[k].second] = g;
    }
    // The positions are an optional second output.
    if (outputs.size() >= 2) {
      if (elementsOf(outputs[1]) < n || outputs[1]->type.bits != 32) return kRefused;
      std::memcpy(outputs[1]->host, positions_.data(), size_t(n) * 4);
    }
    return NO_ERROR;
  }

 private:
  std::vector<std::pair<int32_t, int32_t>> pairs_;
  std::vector<std::pair<int32_t, int32_t>> groups_;
  std::vector<int32_t> positions_;
};

// Turns flat indices into coordinates within a shape that is itself read from a tensor, so the
// shape is validated on each run.
class CPUUnravelIndex : public Execution {
 public:
  explicit CPUUnravelIndex(Backend* backend) : Execution(backend) {}
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* indices = inputs[0];
    const Tensor* dims = inputs[1];
    if (indices->type != kInt32 || dims->type != kInt32 || outputs[0]->type != kInt32) return kRefused;
    const int count = elementsOf(indices);
    const int k = elementsOf(dims);
    // The bound on k comes before the arrays of kMaxTensorDimensions entries below are filled.
    if (k > kMaxTensorDimensions || int64_t(k) * count > elementsOf(outputs[0])) return kRefused;
    int shape[kMaxTensorDimensions], strides[kMaxTensorDimensions];
    int64_t total = 1;
    for (int j = 0; j < k; ++j) {
      shape[j] = dims->data<int32_t>()[j];
      if (shape[j] < 1) return kRefused;
      total *= shape[j];
      // Tested after each factor: the product so far then fits 31 bits, so multiplying by the next
      // int32 extent cannot overflow 64.
      if (total > INT32_MAX) return kRefused;
    }
    computeShapeStrides(strides, shape, k);
    int32_t* out = outputs[0]->data<int32_t>();
    int coordinates[kMaxTensorDimensions];
    for (int i = 0; i < count; ++i) {
      const int32_t index = indices->data<int32_t>()[i];
      // A flat index outside the shape has no coordinates.
      if (index < 0 || index >= total) return kRefused;
      unravelByStrides(coordinates, strides, k, index);
      // The output keeps one coordinate of the indices together, dimension by dimension: with two
      // indices and k = 2, the first index fills out[0] and out[2], the second out[1] and out[3].
      for (int j = 0; j < k; ++j) out[size_t(j) * count + i] = coordinates[j];
    }
    return NO_ERROR;
  }
};

// MinInputs is the smallest input count an op is built with; below it, or without an output,
// creation yields null. The executions index their inputs relying on this.
template <typename E, int MinInputs>
class SimpleFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp*,
                      Backend* backend) const override {
    if (int(inputs.size()) < MinInputs || outputs.empty()) return nullptr;
    return new E(backend);
  }
};

}  // namespace

void registerCPUSelectionFactories() {
  // The factories are static because their addresses are registered and must outlive this call.
  static const SimpleFactory<CPUUnique, 1> unique;
  static const SimpleFactory<CPUSegment, 2> segment;
  static const SimpleFactory<CPUWhere, 1> where;
  static const SimpleFactory<CPUMatrixBandPart, 3> bandPart;
  static const SimpleFactory<CPUUnravelIndex, 2> unravel;
  static const SimpleFactory<CPUScatterNd, 3> scatter;
  static const SimpleFactory<CPUSelect, 3> select;
  static const SimpleFactory<CPUSetDiff1D, 2> setDiff;
  registerCPUExecutionFactory(OpType_Unique, &unique);
  registerCPUExecutionFactory(OpType_Segment, &segment);
  registerCPUExecutionFactory(OpType_Where, &where);
  registerCPUExecutionFactory(OpType_MatrixBandPart, &bandPart);
  registerCPUExecutionFactory(OpType_UnravelIndex, &unravel);
  registerCPUExecutionFactory(OpType_ScatterNd, &scatter);
  registerCPUExecutionFactory(OpType_Select, &select);
  registerCPUExecutionFactory(OpType_SetDiff1D, &setDiff);
}

}  // namespace hnq
