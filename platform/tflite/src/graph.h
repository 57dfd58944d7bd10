// The interpreter's own view of a subgraph: tensors with their storage,
// operators with their decoded options, and the kernel table.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tensorflow/lite/c/common.h"
#include "tensorflow/lite/core/api/error_reporter.h"

namespace tflite::internal {

// Values of the model format's Padding and ActivationFunctionType enums.
enum class Padding { kSame = 0, kValid = 1 };
enum class Activation { kNone = 0, kRelu = 1, kReluN1To1 = 2, kRelu6 = 3 };

struct OpParams {
  Padding padding = Padding::kSame;
  int stride_w = 1;
  int stride_h = 1;
  int dilation_w = 1;
  int dilation_h = 1;
  int depth_multiplier = 1;
  Activation activation = Activation::kNone;
  int block_size = 0;
};

struct Graph;
struct Node;

struct OpKernel {
  const char* name;
  // Checks the inputs' shapes and options and sets the outputs' shapes.
  TfLiteStatus (*prepare)(Graph& graph, const Node& node, ErrorReporter* reporter);
  // Computes the outputs; runs only after a successful prepare.
  void (*eval)(Graph& graph, const Node& node);
};

struct Node {
  const OpKernel* kernel = nullptr;
  std::vector<int> inputs;
  std::vector<int> outputs;
  OpParams params;
};

struct TensorSlot {
  TfLiteTensor t{};
  std::string name;
  bool constant = false;             // data read from the model, never resized
  std::unique_ptr<float[]> storage;  // working memory
};

struct Graph {
  std::vector<TensorSlot> tensors;
  std::vector<int> inputs;
  std::vector<int> outputs;
  std::vector<Node> nodes;

  ~Graph();
  TfLiteTensor& tensor(int index) { return tensors[static_cast<size_t>(index)].t; }
};

// Shape helpers.
std::vector<int> dims_of(const TfLiteTensor& t);
void set_dims(TfLiteTensor& t, const std::vector<int>& dims);
// Number of elements of a shape, or -1 when a dimension is negative or the
// count overflows int.
long long element_count(const std::vector<int>& dims);
std::string shape_text(const std::vector<int>& dims);

float activate(Activation a, float v);
bool activation_supported(Activation a);

// The builtin kernels.
extern const OpKernel kAddKernel;
extern const OpKernel kConv2DKernel;
extern const OpKernel kDepthwiseConv2DKernel;
extern const OpKernel kDepthToSpaceKernel;

}  // namespace tflite::internal
