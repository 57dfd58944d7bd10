// CONV_2D: input [N, H, W, I], filter [O, KH, KW, I], bias [O].
#include "../graph.h"
#include "conv_geometry.h"

namespace tflite::internal {
namespace {

struct ConvShape {
  int n, h, w, in_c, out_c, kh, kw;
  AxisGeometry y, x;
};

ConvShape shape_of(Graph& g, const Node& node) {
  const std::vector<int> in = dims_of(g.tensor(node.inputs[0]));
  const std::vector<int> f = dims_of(g.tensor(node.inputs[1]));
  const OpParams& p = node.params;
  ConvShape s{in[0], in[1], in[2], in[3], f[0], f[1], f[2], {}, {}};
  s.y = axis_geometry(p.padding, s.h, s.kh, p.stride_h, p.dilation_h);
  s.x = axis_geometry(p.padding, s.w, s.kw, p.stride_w, p.dilation_w);
  return s;
}

TfLiteStatus prepare(Graph& g, const Node& node, ErrorReporter* r) {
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
  if (node.inputs.size() == 3 && node.inputs[2] >= 0) {
    const std::vector<int> b = dims_of(g.tensor(node.inputs[2]));
    if (element_count(b) != f[0]) {
      r->Report("CONV_2D: bias %s does not match %d output channels", shape_text(b).c_str(), f[0]);
      return kTfLiteError;
    }
  }
  if (p.stride_w < 1 || p.stride_h < 1 || p.dilation_w < 1 || p.dilation_h < 1 ||
      !activation_supported(p.activation)) {
    r->Report("CONV_2D: unsupported stride, dilation or activation");
    return kTfLiteError;
  }
  const ConvShape s = shape_of(g, node);
  if (s.y.out <= 0 || s.x.out <= 0 || s.h <= 0 || s.w <= 0) {
    r->Report("CONV_2D: input %s gives an empty output", shape_text(in).c_str());
    return kTfLiteError;
  }
  set_dims(g.tensor(node.outputs[0]), {s.n, s.y.out, s.x.out, s.out_c});
  return kTfLiteOk;
}

void eval(Graph& g, const Node& node) {
  const ConvShape s = shape_of(g, node);
  const OpParams& p = node.params;
  const float* input = g.tensor(node.inputs[0]).data.f;
  const float* filter = g.tensor(node.inputs[1]).data.f;
  const float* bias =
      node.inputs.size() == 3 && node.inputs[2] >= 0 ? g.tensor(node.inputs[2]).data.f : nullptr;
  float* out = g.tensor(node.outputs[0]).data.f;

  for (int b = 0; b < s.n; ++b) {
    for (int oy = 0; oy < s.y.out; ++oy) {
      for (int ox = 0; ox < s.x.out; ++ox) {
        for (int oc = 0; oc < s.out_c; ++oc) {
          float total = 0.0f;
          for (int ky = 0; ky < s.kh; ++ky) {
            const int iy = oy * p.stride_h - s.y.pad_before + ky * p.dilation_h;
            if (iy < 0 || iy >= s.h) continue;
            for (int kx = 0; kx < s.kw; ++kx) {
              const int ix = ox * p.stride_w - s.x.pad_before + kx * p.dilation_w;
              if (ix < 0 || ix >= s.w) continue;
              const float* in_px = input + ((static_cast<size_t>(b) * s.h + iy) * s.w + ix) * s.in_c;
              const float* f_px = filter + ((static_cast<size_t>(oc) * s.kh + ky) * s.kw + kx) * s.in_c;
              for (int ic = 0; ic < s.in_c; ++ic) total += in_px[ic] * f_px[ic];
            }
          }
          if (bias) total += bias[oc];
          out[((static_cast<size_t>(b) * s.y.out + oy) * s.x.out + ox) * s.out_c + oc] =
              activate(p.activation, total);
        }
      }
    }
  }
}

}  // namespace

const OpKernel kConv2DKernel = {"CONV_2D", prepare, eval};

}  // namespace tflite::internal
