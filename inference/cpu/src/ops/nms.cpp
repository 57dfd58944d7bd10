// NonMaxSuppressionV2: greedy suppression over boxes (y1, x1, y2, x2) in
// descending score order, writing the indices of the kept boxes. Corners may
// come in either order. Entries after the kept ones are set to -1 (never a
// box index), so an output never carries stale memory.
#include <algorithm>
#include <cfloat>
#include <vector>

#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/registrations.h"
#include "hnq_cpu/ops/vision_util.h"

namespace hnq {

namespace {

// Max-heap of box indices by score. Push sifts up while the parent's score is
// strictly below; pop moves the last entry to the root and sifts it down,
// taking the right child only when the left one scores strictly below it.
// Equal scores therefore leave in this heap's own order.
class ScoreHeap {
 public:
  void reset(const float* scores, std::vector<int32_t>* storage) {
    scores_ = scores;
    v_ = storage;
    v_->clear();
  }
  bool empty() const { return v_->empty(); }
  void push(int32_t i) {
    v_->push_back(i);
    size_t c = v_->size() - 1;
    while (c > 0) {
      const size_t p = (c - 1) / 2;
      if (!(scores_[(*v_)[p]] < scores_[(*v_)[c]])) break;
      std::swap((*v_)[p], (*v_)[c]);
      c = p;
    }
  }
  int32_t pop() {
    const int32_t top = v_->front();
    v_->front() = v_->back();
    v_->pop_back();
    const size_t n = v_->size();
    size_t c = 0;
    for (;;) {
      size_t child = 2 * c + 1;
      if (child >= n) break;
      if (child + 1 < n && scores_[(*v_)[child]] < scores_[(*v_)[child + 1]]) ++child;
      // A child of equal score also moves up.
      if (scores_[(*v_)[child]] < scores_[(*v_)[c]]) break;
      std::swap((*v_)[c], (*v_)[child]);
      c = child;
    }
    return top;
  }

 private:
  const float* scores_ = nullptr;
  std::vector<int32_t>* v_ = nullptr;
};

float boxArea(const float* b) {
  return (std::max(b[1], b[3]) - std::min(b[1], b[3])) * (std::max(b[0], b[2]) - std::min(b[0], b[2]));
}

float intersectionOverUnion(const float* a, const float* b) {
  const float areaA = boxArea(a), areaB = boxArea(b);
  if (areaA <= 0.0f || areaB <= 0.0f) return 0.0f;
  const float lo0 = std::max(std::min(a[0], a[2]), std::min(b[0], b[2]));
  const float hi0 = std::min(std::max(a[0], a[2]), std::max(b[0], b[2]));
  const float lo1 = std::max(std::min(a[1], a[3]), std::min(b[1], b[3]));
  const float hi1 = std::min(std::max(a[1], a[3]), std::max(b[1], b[3]));
  const float inter = std::max(hi0 - lo0, 0.0f) * std::max(hi1 - lo1, 0.0f);
  return inter / (areaA + areaB - inter);
}

}  // namespace

// Greedy suppression: at most maxOutput indices with score above the score
// threshold, none overlapping a kept box by more than the IoU threshold.
// `heap` and `kept` are the caller's planned storage.
void nonMaxSuppression(const float* boxes, const float* scores, int count, int maxOutput, float iouThreshold,
                       float scoreThreshold, std::vector<int32_t>* heap, std::vector<int32_t>* kept) {
  kept->clear();
  const int M = std::min(count, maxOutput);
  ScoreHeap h;
  h.reset(scores, heap);
  for (int i = 0; i < count; ++i)
    if (scores[i] > scoreThreshold) h.push(i);
  while (int(kept->size()) < M && !h.empty()) {
    const int32_t c = h.pop();
    bool keep = true;
    for (auto it = kept->rbegin(); it != kept->rend() && keep; ++it) {
      const float iou = intersectionOverUnion(boxes + size_t(*it) * 4, boxes + size_t(c) * 4);
      keep = iou == 0.0f || iou <= iouThreshold;
    }
    if (keep) kept->push_back(c);
  }
}

namespace {

class CPUNonMaxSuppressionV2 : public Execution {
 public:
  explicit CPUNonMaxSuppressionV2(Backend* backend) : Execution(backend) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* boxes = inputs[0];
    const int N = boxes->dimensionCount >= 1 ? boxes->dims[0].extent : 0;
    // Four floats per box, a score per box and the scalars of the inputs.
    if (boxes->byteSize() < int64_t(N) * 16 || inputs[1]->byteSize() < int64_t(N) * 4 ||
        inputs[2]->byteSize() < 4 || (inputs.size() > 3 && inputs[3]->byteSize() < 4) ||
        (inputs.size() > 4 && inputs[4]->byteSize() < 4) || outputs[0]->type != kInt32) {
      return NOT_SUPPORTED;
    }
    heap_.reserve(size_t(std::max(N, 1)));
    kept_.reserve(size_t(std::max(N, 1)));
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const int N = inputs[0]->dims[0].extent;
    const int maxOutput = inputs[2]->data<int32_t>()[0];
    const float iou = inputs.size() > 3 ? inputs[3]->data<float>()[0] : 0.0f;
    const float scoreThreshold = inputs.size() > 4 ? inputs[4]->data<float>()[0] : -FLT_MAX;
    nonMaxSuppression(inputs[0]->data<float>(), inputs[1]->data<float>(), N, maxOutput, iou, scoreThreshold, &heap_,
                      &kept_);
    Tensor* out = outputs[0];
    const int capacity = out->byteSize() / 4;
    int32_t* o = out->data<int32_t>();
    const int n = std::min(int(kept_.size()), capacity);
    for (int i = 0; i < n; ++i) o[i] = kept_[size_t(i)];
    for (int i = n; i < capacity; ++i) o[i] = -1;
    return NO_ERROR;
  }

 private:
  std::vector<int32_t> heap_, kept_;
};

class NonMaxSuppressionV2Factory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp*,
                      Backend* backend) const override {
    if (inputs.size() < 3 || outputs.empty()) return nullptr;
    return new CPUNonMaxSuppressionV2(backend);
  }
};

}  // namespace

void registerCPUNonMaxSuppressionV2Factory() {
  static const NonMaxSuppressionV2Factory factory;
  registerCPUExecutionFactory(OpType_NonMaxSuppressionV2, &factory);
}

}  // namespace hnq
