/*
 * Implements the tensor and shape helpers shared by the model reader, the interpreter and the
 * kernels, with dims arrays owned by the graph's tensors.
 */
#include "graph.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

// The count and its elements share one malloc block, so a single free releases both.
extern "C" TfLiteIntArray* TfLiteIntArrayCreate(int size) {
  auto* a = static_cast<TfLiteIntArray*>(
      std::malloc(sizeof(TfLiteIntArray) + sizeof(int) * static_cast<size_t>(std::max(size, 0))));
  if (a) a->size = size;
  return a;
}

extern "C" void TfLiteIntArrayFree(TfLiteIntArray* a) { std::free(a); }

namespace tflite::internal {

Graph::~Graph() {
  for (auto& slot : tensors) TfLiteIntArrayFree(slot.t.dims);
}

std::vector<int> dims_of(const TfLiteTensor& t) {
  if (!t.dims) return {};
  return std::vector<int>(t.dims->data, t.dims->data + t.dims->size);
}

void set_dims(TfLiteTensor& t, const std::vector<int>& dims) {
  TfLiteIntArray* a = TfLiteIntArrayCreate(static_cast<int>(dims.size()));
  if (!a) throw std::bad_alloc();
  std::copy(dims.begin(), dims.end(), a->data);
  // Freed only after the new array is filled, so a failed allocation leaves the old shape intact.
  TfLiteIntArrayFree(t.dims);
  t.dims = a;
}

// The limit is tested after each factor, so the product of two int-sized values cannot overflow
// long long. An empty shape counts 1 and [2,0] counts 0, but [65536,65536,0] gives -1 because the
// limit is passed before the zero.
long long element_count(const std::vector<int>& dims) {
  long long n = 1;
  for (int d : dims) {
    if (d < 0) return -1;
    n *= d;
    if (n > INT_MAX) return -1;
  }
  return n;
}

std::string shape_text(const std::vector<int>& dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(dims[i]);
  }
  return s + "]";
}

bool activation_supported(Activation a) {
  return a == Activation::kNone || a == Activation::kRelu || a == Activation::kReluN1To1 ||
         a == Activation::kRelu6;
}

float activate(Activation a, float v) {
  switch (a) {
    case Activation::kRelu: return std::max(v, 0.0f);
    case Activation::kReluN1To1: return std::min(std::max(v, -1.0f), 1.0f);
    case Activation::kRelu6: return std::min(std::max(v, 0.0f), 6.0f);
    case Activation::kNone: break;
  }
  return v;
}

}  // namespace tflite::internal
