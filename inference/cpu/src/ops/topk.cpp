// TopKV2: the k best values of every row (the last dimension) with their
// indices, best first; largest by default, smallest when the op asks. Float32
// and int32 data. k = 1 in the largest mode takes a parallel four-lane
// arg-max; every other case keeps a bounded heap of indices per row.
#include <android/log.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hnq_core/utils.h"
#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/registrations.h"
#include "hnq_cpu/thread_pool.h"
#include "hnq_kernels/core_kernel_table.h"

namespace hnq {

namespace {

// Index order of one row: largest mode puts greater values first and, among
// equals, lower indices; smallest mode puts smaller values first and, among
// equals, higher indices.
template <typename T>
struct RowOrder {
  const T* row;
  bool largest;
  bool operator()(int p, int q) const {
    if (largest) return row[p] > row[q] || (row[p] == row[q] && p < q);
    return row[p] < row[q] || (row[p] == row[q] && p > q);
  }
};

// Keeps the k best indices of a row pushed in order. Up to k + 1 indices in
// list mode; then a heap whose root is the worst kept index.
template <typename T>
class TopKSelector {
 public:
  void reset(const T* row, int k, bool largest, std::vector<int32_t>* storage) {
    order_ = RowOrder<T>{row, largest};
    k_ = k;
    heap_ = false;
    v_ = storage;
    v_->clear();
  }

  void push(int p) {
    if (!heap_) {
      v_->push_back(p);
      if (int(v_->size()) == k_ + 1) {
        std::make_heap(v_->begin(), v_->end(), order_);
        std::pop_heap(v_->begin(), v_->end(), order_);
        heap_ = true;
      }
      return;
    }
    if (order_(p, v_->front())) {
      v_->back() = p;
      std::push_heap(v_->begin(), v_->end(), order_);
      std::pop_heap(v_->begin(), v_->end(), order_);
    }
  }

  // The selected indices in order (at most k).
  void sortedIndices() {
    if (heap_) {
      v_->pop_back();
      std::sort_heap(v_->begin(), v_->end(), order_);
    } else {
      std::sort(v_->begin(), v_->end(), order_);
    }
  }

 private:
  RowOrder<T> order_{nullptr, true};
  int k_ = 0;
  bool heap_ = false;
  std::vector<int32_t>* v_ = nullptr;
};

// The four-lane block kernel of each element type.
void argMaxBlocks(const float* row, size_t blocks, float* value, int32_t* index) {
  directKernels().argMaxFloat(row, value, index, blocks);
}
void argMaxBlocks(const int32_t* row, size_t blocks, int32_t* value, int32_t* index) {
  directKernels().argMaxInt32(row, value, index, blocks);
}

// Arg-max of a row: the block kernel over its whole blocks of four (lanes
// keep their first maximum, only a strictly greater element replaces it;
// lanes reduced 0-2 and 1-3, then 0-1), then the scalar tail. A row shorter
// than one block is scanned as a tail.
template <typename T>
void argMaxRow(const T* row, int L, T* value, int32_t* index) {
  const int blocks = L / 4;
  T best = row[0];
  int32_t at = 0;
  if (blocks > 0) argMaxBlocks(row, size_t(blocks), &best, &at);
  for (int i = blocks > 0 ? 4 * blocks : 1; i < L; ++i) {
    if (row[i] > best) {
      best = row[i];
      at = i;
    }
  }
  *value = best;
  *index = at;
}

class CPUTopKV2 : public Execution {
 public:
  CPUTopKV2(CPUBackend* backend, bool largest, std::string name)
      : Execution(backend), largest_(largest), name_(std::move(name)) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 2 || outputs.size() < 2) return NOT_SUPPORTED;
    // Only float32 and int32 values are ranked: others used to pass here and
    // fail every run.
    if (inputs[0]->type != kFloat32 && inputs[0]->type != kInt32) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "TopKV2 %s: input 0 holds %d-bit elements of type code %d; only float32 and int32 are "
                          "ranked\n",
                          name_.c_str(), int(inputs[0]->type.bits), int(inputs[0]->type.code));
      return NOT_SUPPORTED;
    }
    // The selector's storage is sized here from the k the shapes were made
    // for; a run never grows it.
    const Tensor* in = inputs[0];
    const int L = in->dimensionCount > 0 ? in->dims[in->dimensionCount - 1].extent : 1;
    if (inputs[1]->host != nullptr && inputs[1]->byteSize() >= 4) {
      const int k = inputs[1]->data<int32_t>()[0];
      if (k > 0 && L > 0) indices_.reserve(size_t(std::min(k, L)) + 1);
    }
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    if (inputs[1]->byteSize() < 4) return INVALID_VALUE;
    const int k = inputs[1]->data<int32_t>()[0];
    const int L = in->dimensionCount > 0 ? in->dims[in->dimensionCount - 1].extent : 1;
    const int count = in->type.bytes() > 0 ? in->byteSize() / in->type.bytes() : 0;
    if (L < 1 || count < 1) return NO_ERROR;
    const int R = count / L;
    // k comes from data: a k below 1, or outputs too small for R rows of k,
    // would write outside the outputs.
    if (k < 1 || int64_t(outputs[0]->byteSize()) < int64_t(R) * k * in->type.bytes() ||
        int64_t(outputs[1]->byteSize()) < int64_t(R) * k * 4) {
      return INVALID_VALUE;
    }
    const bool isFloat = in->type == kFloat32;
    const bool isInt = in->type == kInt32;
    if (!isFloat && !isInt) {
      __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "TopKV2 data type not supported\n");
      return NOT_SUPPORTED;
    }
    if (k == 1 && largest_) {
      const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
      CPUPoolTask task;
      task.partCount = R;
      task.function = [&](int i) {
        if (isFloat) {
          argMaxRow(in->data<float>() + size_t(i) * L, L, outputs[0]->data<float>() + i,
                    outputs[1]->data<int32_t>() + i);
        } else {
          argMaxRow(in->data<int32_t>() + size_t(i) * L, L, outputs[0]->data<int32_t>() + i,
                    outputs[1]->data<int32_t>() + i);
        }
      };
      CPUThreadPool::runTask(std::move(task), cpu->taskSlot());
      return NO_ERROR;
    }
    if (isFloat) {
      selectRows(in->data<float>(), outputs[0]->data<float>(), outputs[1]->data<int32_t>(), R, L, k);
    } else {
      selectRows(in->data<int32_t>(), outputs[0]->data<int32_t>(), outputs[1]->data<int32_t>(), R, L, k);
    }
    return NO_ERROR;
  }

 private:
  template <typename T>
  void selectRows(const T* data, T* values, int32_t* indices, int R, int L, int k) {
    TopKSelector<T> selector;
    for (int i = 0; i < R; ++i) {
      const T* row = data + size_t(i) * L;
      selector.reset(row, k, largest_, &indices_);
      for (int p = 0; p < L; ++p) selector.push(p);
      selector.sortedIndices();
      const int n = std::min(L, k);
      for (int m = 0; m < n; ++m) {
        indices[size_t(i) * k + m] = indices_[m];
        values[size_t(i) * k + m] = row[indices_[m]];
      }
      // A row shorter than k leaves defined zeros, not stale memory.
      for (int m = n; m < k; ++m) {
        indices[size_t(i) * k + m] = 0;
        values[size_t(i) * k + m] = T(0);
      }
    }
  }

  bool largest_;
  std::string name_;
  std::vector<int32_t> indices_;
};

class TopKV2Factory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op, Backend* backend) const override {
    if (inputs.size() < 2 || outputs.size() < 2) return nullptr;
    const TopKV2Params* p = op->paramsAsTopKV2Params();
    return new CPUTopKV2(static_cast<CPUBackend*>(backend), p == nullptr || p->largest(),
                         op->name() != nullptr ? op->name()->str() : std::string());
  }
};

}  // namespace

void registerCPUTopKV2Factory() {
  static const TopKV2Factory factory;
  registerCPUExecutionFactory(OpType_TopKV2, &factory);
}

}  // namespace hnq
