// The interpreter of one subgraph: tensors, operators in execution order,
// shape propagation on allocation, and a CPU run of every operator.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "tensorflow/lite/c/common.h"
#include "tensorflow/lite/core/api/error_reporter.h"

namespace tflite {

namespace internal {
struct Graph;
}

class InterpreterBuilder;

class Interpreter {
 public:
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Hands the graph to a delegate; the delegate must outlive the interpreter.
  TfLiteStatus ModifyGraphWithDelegate(TfLiteDelegate* delegate);

  // Gives an input tensor a new shape; AllocateTensors must follow.
  TfLiteStatus ResizeInputTensor(int tensor_index, const std::vector<int>& dims);
  // Works out every shape from the inputs and gives each working tensor its
  // memory. Fails when an operator cannot take the shapes it is given.
  TfLiteStatus AllocateTensors();
  // Runs every operator once; the tensors must be allocated.
  TfLiteStatus Invoke();

  void SetNumThreads(int num_threads) { num_threads_ = num_threads; }

  const std::vector<int>& inputs() const;
  const std::vector<int>& outputs() const;
  size_t tensors_size() const;
  size_t nodes_size() const;
  TfLiteTensor* tensor(int tensor_index);
  const TfLiteTensor* tensor(int tensor_index) const;
  TfLiteTensor* input_tensor(size_t index) { return tensor(inputs()[index]); }
  TfLiteTensor* output_tensor(size_t index) { return tensor(outputs()[index]); }
  template <class T>
  T* typed_input_tensor(int index) {
    return reinterpret_cast<T*>(input_tensor(static_cast<size_t>(index))->data.raw);
  }
  template <class T>
  T* typed_output_tensor(int index) {
    return reinterpret_cast<T*>(output_tensor(static_cast<size_t>(index))->data.raw);
  }

  // True once a delegate took the graph.
  bool delegated() const { return delegated_; }

 private:
  friend class InterpreterBuilder;
  Interpreter(std::unique_ptr<internal::Graph> graph, ErrorReporter* reporter);

  std::unique_ptr<internal::Graph> graph_;
  ErrorReporter* error_reporter_;
  int num_threads_ = 1;
  bool allocated_ = false;
  bool delegated_ = false;
};

}  // namespace tflite
