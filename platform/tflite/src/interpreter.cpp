/*
 * Takes a built graph through shape changes, allocation and execution of its nodes.
 * AllocateTensors must succeed before Invoke; resizing an input or accepting a delegate clears
 * allocated_, and Invoke then refuses until tensors are allocated again. The interpreter owns the
 * graph but only points to the error reporter, which must outlive it.
 */
#include "tensorflow/lite/interpreter.h"

#include <cstring>

#include "context.h"
#include "graph.h"
#include "orvia_platform/tflite_faults.h"

namespace tflite {

using orvia::tflite_faults::Step;

Interpreter::Interpreter(std::unique_ptr<internal::Graph> graph, ErrorReporter* reporter)
    : graph_(std::move(graph)), error_reporter_(reporter) {}

Interpreter::~Interpreter() = default;

const std::vector<int>& Interpreter::inputs() const { return graph_->inputs; }
const std::vector<int>& Interpreter::outputs() const { return graph_->outputs; }
size_t Interpreter::tensors_size() const { return graph_->tensors.size(); }
size_t Interpreter::nodes_size() const { return graph_->nodes.size(); }

TfLiteTensor* Interpreter::tensor(int tensor_index) {
  if (tensor_index < 0 || static_cast<size_t>(tensor_index) >= graph_->tensors.size())
    return nullptr;
  return &graph_->tensor(tensor_index);
}

const TfLiteTensor* Interpreter::tensor(int tensor_index) const {
  return const_cast<Interpreter*>(this)->tensor(tensor_index);
}

TfLiteStatus Interpreter::ModifyGraphWithDelegate(TfLiteDelegate* delegate) {
  if (!delegate || !delegate->Prepare) {
    error_reporter_->Report("ModifyGraphWithDelegate: no delegate");
    return kTfLiteError;
  }
  TfLiteContext context{graph_.get(), error_reporter_};
  const TfLiteStatus s = delegate->Prepare(&context, delegate);
  if (s != kTfLiteOk) {
    error_reporter_->Report("Delegate refused the graph");
    return s;
  }
  delegated_ = true;
  // A refusal returns earlier and leaves both flags as they were.
  allocated_ = false;
  return kTfLiteOk;
}

TfLiteStatus Interpreter::ResizeInputTensor(int tensor_index, const std::vector<int>& dims) {
  TfLiteTensor* t = tensor(tensor_index);
  // The slot is indexed only once tensor() has accepted the index.
  if (!t || graph_->tensors[static_cast<size_t>(tensor_index)].constant) {
    error_reporter_->Report("ResizeInputTensor: tensor %d cannot be resized", tensor_index);
    return kTfLiteError;
  }
  if (internal::element_count(dims) < 0) {
    error_reporter_->Report("ResizeInputTensor: invalid shape %s",
                            internal::shape_text(dims).c_str());
    return kTfLiteError;
  }
  // Only the shape changes here; data and bytes still describe the old storage until
  // AllocateTensors runs.
  internal::set_dims(*t, dims);
  allocated_ = false;
  return kTfLiteOk;
}

TfLiteStatus Interpreter::AllocateTensors() {
  // Cleared first, so that each early return below leaves Invoke refusing.
  allocated_ = false;
  if (!orvia::tflite_faults::pass(Step::kAllocateTensors)) {
    error_reporter_->Report("AllocateTensors: out of memory");
    return kTfLiteError;
  }
  // Each prepare reads its input shapes and sets its output shapes, so a node must come after
  // those that produce its inputs.
  for (const internal::Node& node : graph_->nodes) {
    if (node.kernel->prepare(*graph_, node, error_reporter_) != kTfLiteOk) {
      error_reporter_->Report("Node %s failed to prepare.", node.kernel->name);
      return kTfLiteError;
    }
  }
  for (internal::TensorSlot& slot : graph_->tensors) {
    if (slot.constant) continue;
    const long long count = internal::element_count(internal::dims_of(slot.t));
    if (count < 0) {
      error_reporter_->Report("AllocateTensors: tensor '%s' has an invalid shape", slot.name.c_str());
      return kTfLiteError;
    }
    const size_t bytes = static_cast<size_t>(count) * sizeof(float);
    // Storage of the right size is kept along with its contents: going from [1,2,2,1] to [1,4,1,1]
    // reuses the same 16 bytes.
    if (!slot.storage || slot.t.bytes != bytes) {
      // An empty tensor still gets one float, so data.f is not null, while bytes stays 0. New
      // memory is not initialised.
      slot.storage.reset(new float[static_cast<size_t>(count ? count : 1)]);
      slot.t.bytes = bytes;
    }
    slot.t.data.f = slot.storage.get();
    slot.t.allocation_type = kTfLiteArenaRw;
  }
  allocated_ = true;
  return kTfLiteOk;
}

TfLiteStatus Interpreter::Invoke() {
  if (!allocated_) {
    error_reporter_->Report("Invoke called on model that is not ready.");
    return kTfLiteError;
  }
  if (!orvia::tflite_faults::pass(Step::kInvoke)) {
    error_reporter_->Report("Node number failed to invoke with status 1");
    return kTfLiteError;
  }
  for (const internal::Node& node : graph_->nodes) node.kernel->eval(*graph_, node);
  return kTfLiteOk;
}

}  // namespace tflite
