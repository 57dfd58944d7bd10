// ADD of two tensors of the same shape, with a fused activation. (Broadcasting
// between different shapes is not part of this runtime; such a graph is
// refused when its tensors are allocated.)
#include "../graph.h"

namespace tflite::internal {
namespace {

TfLiteStatus addPrepare(Graph& g, const Node& node, ErrorReporter* r) {
  if (node.inputs.size() != 2 || node.outputs.size() != 1) {
    r->Report("ADD: expects 2 inputs and 1 output");
    return kTfLiteError;
  }
  const std::vector<int> a = dims_of(g.tensor(node.inputs[0]));
  const std::vector<int> b = dims_of(g.tensor(node.inputs[1]));
  if (a != b) {
    r->Report("ADD: shapes %s and %s do not match", shape_text(a).c_str(), shape_text(b).c_str());
    return kTfLiteError;
  }
  if (!activation_supported(node.params.activation)) {
    r->Report("ADD: unsupported activation");
    return kTfLiteError;
  }
  set_dims(g.tensor(node.outputs[0]), a);
  return kTfLiteOk;
}

void addEval(Graph& g, const Node& node) {
  const long long n = element_count(dims_of(g.tensor(node.inputs[0])));
  const float* a = g.tensor(node.inputs[0]).data.f;
  const float* b = g.tensor(node.inputs[1]).data.f;
  float* out = g.tensor(node.outputs[0]).data.f;
  for (long long i = 0; i < n; ++i) out[i] = activate(node.params.activation, a[i] + b[i]);
}

}  // namespace

const OpKernel kAddKernel = {"ADD", addPrepare, addEval};

}  // namespace tflite::internal
