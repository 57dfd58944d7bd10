// DEPTH_TO_SPACE: [N, H, W, C * b * b] to [N, H * b, W * b, C]; output pixel
// (y * b + dy, x * b + dx) channel c is input (y, x) channel (dy * b + dx) * C + c.
#include "../graph.h"

namespace tflite::internal {
namespace {

TfLiteStatus depthToSpacePrepare(Graph& g, const Node& node, ErrorReporter* r) {
  if (node.inputs.size() != 1 || node.outputs.size() != 1) {
    r->Report("DEPTH_TO_SPACE: expects 1 input and 1 output");
    return kTfLiteError;
  }
  const std::vector<int> in = dims_of(g.tensor(node.inputs[0]));
  const int bs = node.params.block_size;
  if (in.size() != 4 || bs < 1 || in[3] % (bs * bs) != 0) {
    r->Report("DEPTH_TO_SPACE: input %s does not split into blocks of %d", shape_text(in).c_str(),
              bs);
    return kTfLiteError;
  }
  set_dims(g.tensor(node.outputs[0]), {in[0], in[1] * bs, in[2] * bs, in[3] / (bs * bs)});
  return kTfLiteOk;
}

void depthToSpaceEval(Graph& g, const Node& node) {
  const std::vector<int> in = dims_of(g.tensor(node.inputs[0]));
  const int bs = node.params.block_size;
  const int n = in[0], h = in[1], w = in[2], c = in[3] / (bs * bs);
  const float* input = g.tensor(node.inputs[0]).data.f;
  float* out = g.tensor(node.outputs[0]).data.f;
  const int oh = h * bs, ow = w * bs;
  for (int b = 0; b < n; ++b)
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x) {
        const float* src = input + ((static_cast<size_t>(b) * h + y / bs) * w + x / bs) * in[3] +
                           ((y % bs) * bs + x % bs) * c;
        float* dst = out + ((static_cast<size_t>(b) * oh + y) * ow + x) * c;
        for (int k = 0; k < c; ++k) dst[k] = src[k];
      }
}

}  // namespace

const OpKernel kDepthToSpaceKernel = {"DEPTH_TO_SPACE", depthToSpacePrepare, depthToSpaceEval};

}  // namespace tflite::internal
