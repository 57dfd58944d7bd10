// CONV_2D: input [N, H, W, I], filter [O, KH, KW, I], bias [O].
#include "../graph.h"
#include "conv2d_paths.h"
#include "conv_geometry.h"

namespace tflite::internal {
namespace {

// Sizes taken from the input and filter shapes, with y the geometry along the height and x along
// the width.
struct ConvShape {
  int n, h, w, in_c, out_c, kh, kw;
  AxisGeometry y, x;
};

// Indexes both shapes without checking their length, so conv2dPrepare calls it only after its test
// for 4 dimensions, and conv2dEval relies on that prepare having passed.
ConvShape shape_of(Graph& g, const Node& node) {
  const std::vector<int> in = dims_of(g.tensor(node.inputs[0]));
  const std::vector<int> f = dims_of(g.tensor(node.inputs[1]));
  const OpParams& p = node.params;
  ConvShape s{in[0], in[1], in[2], in[3], f[0], f[1], f[2], {}, {}};
  s.y = axis_geometry(p.padding, s.h, s.kh, p.stride_h, p.dilation_h);
  s.x = axis_geometry(p.padding, s.w, s.kw, p.stride_w, p.dilation_w);
  return s;
}

TfLiteStatus conv2dPrepare(Graph& g, const Node& node, ErrorReporter* r) {
  if (node.inputs.size() < 2 || node.inputs.size() > 3 || node.outputs.size() != 1) {
    r->Report("CONV_2D: expects 2 or 3 inputs and 1 output");
    return kTfLiteError;
  }
  const std::vector<int> in = dims_of(g.tensor(node.inputs[0]));
  const std::vector<int> f = dims_of(g.tensor(node.inputs[1]));
  const OpParams& p = node.params;
  if (in.size() != 4 || f.size() != 4) {
    r->Report("CONV_2D: input %s and filter %s must have 4 dimensions", shape_text(in).c_str(),
              shape_text(f).c_str());
    return kTfLiteError;
  }
  if (f[3] != in[3]) {
    r->Report("CONV_2D: filter %s does not match input channels of %s", shape_text(f).c_str(),
              shape_text(in).c_str());
    return kTfLiteError;
  }
  // The bias can be left out by giving two inputs or by an index of -1, which must not reach
  // tensor(). Only its element count is compared, so [1,1,1,8] serves 8 output channels as well as
  // [8].
  if (node.inputs.size() == 3 && node.inputs[2] >= 0) {
    const std::vector<int> b = dims_of(g.tensor(node.inputs[2]));
    if (element_count(b) != f[0]) {
      r->Report("CONV_2D: bias %s does not match %d output channels", shape_text(b).c_str(), f[0]);
      return kTfLiteError;
    }
  }
  // Tested before shape_of passes strides and dilations on to axis_geometry.
  if (p.stride_w < 1 || p.stride_h < 1 || p.dilation_w < 1 || p.dilation_h < 1 ||
      !activation_supported(p.activation)) {
    r->Report("CONV_2D: unsupported stride, dilation or activation");
    return kTfLiteError;
  }
  const ConvShape s = shape_of(g, node);
  // A batch size of 0 is let through; the output is then empty and conv2d_fast has no rows to
  // compute.
  if (s.y.out <= 0 || s.x.out <= 0 || s.h <= 0 || s.w <= 0) {
    r->Report("CONV_2D: input %s gives an empty output", shape_text(in).c_str());
    return kTfLiteError;
  }
  set_dims(g.tensor(node.outputs[0]), {s.n, s.y.out, s.x.out, s.out_c});
  return kTfLiteOk;
}

// Works the geometry out again from the current shapes, since the node is const and stores none.
// It agrees with the allocated output because a resize makes Invoke refuse until prepare has run
// again.
void conv2dEval(Graph& g, const Node& node) {
  const ConvShape s = shape_of(g, node);
  const OpParams& p = node.params;
  Conv2DArgs a{};
  a.n = s.n, a.h = s.h, a.w = s.w, a.in_c = s.in_c, a.out_c = s.out_c, a.kh = s.kh, a.kw = s.kw;
  a.out_h = s.y.out, a.out_w = s.x.out;
  a.stride_h = p.stride_h, a.stride_w = p.stride_w;
  a.dilation_h = p.dilation_h, a.dilation_w = p.dilation_w;
  // Only the leading padding is passed on; trailing padding follows from the output size and the
  // bounds tests.
  a.pad_top = s.y.pad_before, a.pad_left = s.x.pad_before;
  a.activation = p.activation;
  a.input = g.tensor(node.inputs[0]).data.f;
  a.filter = g.tensor(node.inputs[1]).data.f;
  a.bias =
      node.inputs.size() == 3 && node.inputs[2] >= 0 ? g.tensor(node.inputs[2]).data.f : nullptr;
  a.out = g.tensor(node.outputs[0]).data.f;
  conv2d_fast(a);
}

}  // namespace

const OpKernel kConv2DKernel = {"CONV_2D", conv2dPrepare, conv2dEval};

}  // namespace tflite::internal
