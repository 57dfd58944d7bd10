// DEPTHWISE_CONV_2D: input [N, H, W, I], filter [1, KH, KW, I * M], bias
// [I * M]; output channel i * M + m filters input channel i.
#include "../graph.h"
#include "conv_geometry.h"

namespace tflite::internal {
namespace {

// Checks all that depthwiseConv2dEval relies on without testing again, then gives the output
// tensor its shape. A failed check reports and returns before set_dims, so the output shape is
// left as it was.
TfLiteStatus depthwiseConv2dPrepare(Graph& g, const Node& node, ErrorReporter* r) {
  if (node.inputs.size() < 2 || node.inputs.size() > 3 || node.outputs.size() != 1) {
    r->Report("DEPTHWISE_CONV_2D: expects 2 or 3 inputs and 1 output");
    return kTfLiteError;
  }
  const std::vector<int> in = dims_of(g.tensor(node.inputs[0]));
  const std::vector<int> f = dims_of(g.tensor(node.inputs[1]));
  const OpParams& p = node.params;
  if (in.size() != 4 || f.size() != 4 || f[0] != 1) {
    r->Report("DEPTHWISE_CONV_2D: input %s or filter %s has the wrong rank",
              shape_text(in).c_str(), shape_text(f).c_str());
    return kTfLiteError;
  }
  // The last filter axis counts output channels: 3 input channels with multiplier 2 need f[3] ==
  // 6. This equality keeps oc / m in the eval loop below the input channel count.
  if (p.depth_multiplier < 1 || f[3] != in[3] * p.depth_multiplier) {
    r->Report("DEPTHWISE_CONV_2D: filter %s is not input channels %d x multiplier %d",
              shape_text(f).c_str(), in[3], p.depth_multiplier);
    return kTfLiteError;
  }
  // A negative third index means the same as leaving the bias out, and the eval function uses the
  // same test to pick a null bias.
  if (node.inputs.size() == 3 && node.inputs[2] >= 0 &&
      element_count(dims_of(g.tensor(node.inputs[2]))) != f[3]) {
    r->Report("DEPTHWISE_CONV_2D: bias does not match %d output channels", f[3]);
    return kTfLiteError;
  }
  // This comes before axis_geometry, which divides by the stride.
  if (p.stride_w < 1 || p.stride_h < 1 || p.dilation_w < 1 || p.dilation_h < 1 ||
      !activation_supported(p.activation)) {
    r->Report("DEPTHWISE_CONV_2D: unsupported stride, dilation or activation");
    return kTfLiteError;
  }
  const AxisGeometry y = axis_geometry(p.padding, in[1], f[1], p.stride_h, p.dilation_h);
  const AxisGeometry x = axis_geometry(p.padding, in[2], f[2], p.stride_w, p.dilation_w);
  // A VALID window wider than the input gives out == 0, for example input 3 with kernel 5.
  if (y.out <= 0 || x.out <= 0 || in[1] <= 0 || in[2] <= 0) {
    r->Report("DEPTHWISE_CONV_2D: input %s gives an empty output", shape_text(in).c_str());
    return kTfLiteError;
  }
  set_dims(g.tensor(node.outputs[0]), {in[0], y.out, x.out, f[3]});
  return kTfLiteOk;
}

void depthwiseConv2dEval(Graph& g, const Node& node) {
  const std::vector<int> in = dims_of(g.tensor(node.inputs[0]));
  const std::vector<int> f = dims_of(g.tensor(node.inputs[1]));
  const OpParams& p = node.params;
  const int n = in[0], h = in[1], w = in[2], in_c = in[3], kh = f[1], kw = f[2], out_c = f[3];
  const int m = p.depth_multiplier;
  // The same arguments as in the prepare step, so y.out and x.out agree with the output shape set
  // there.
  const AxisGeometry y = axis_geometry(p.padding, h, kh, p.stride_h, p.dilation_h);
  const AxisGeometry x = axis_geometry(p.padding, w, kw, p.stride_w, p.dilation_w);
  const float* input = g.tensor(node.inputs[0]).data.f;
  const float* filter = g.tensor(node.inputs[1]).data.f;
  const float* bias =
      node.inputs.size() == 3 && node.inputs[2] >= 0 ? g.tensor(node.inputs[2]).data.f : nullptr;
  float* out = g.tensor(node.outputs[0]).data.f;

  for (int b = 0; b < n; ++b) {
    for (int oy = 0; oy < y.out; ++oy) {
      for (int ox = 0; ox < x.out; ++ox) {
        for (int oc = 0; oc < out_c; ++oc) {
          // With m = 2, output channels 0 and 1 read input channel 0, and channels 2 and 3 read
          // channel 1.
          const int ic = oc / m;
          float total = 0.0f;
          for (int ky = 0; ky < kh; ++ky) {
            // For 3 rows, kernel 5 and stride 1 under SAME, pad_before is 2, so the window of oy =
            // 0 starts at row -2 and its first two taps are skipped.
            const int iy = oy * p.stride_h - y.pad_before + ky * p.dilation_h;
            if (iy < 0 || iy >= h) continue;
            for (int kx = 0; kx < kw; ++kx) {
              const int ix = ox * p.stride_w - x.pad_before + kx * p.dilation_w;
              if (ix < 0 || ix >= w) continue;
              // The size_t cast comes first in each index so that the products after it are not
              // computed in int.
              total += input[((static_cast<size_t>(b) * h + iy) * w + ix) * in_c + ic] *
                       filter[(static_cast<size_t>(ky) * kw + kx) * out_c + oc];
            }
          }
          if (bias) total += bias[oc];
          out[((static_cast<size_t>(b) * y.out + oy) * x.out + ox) * out_c + oc] =
              activate(p.activation, total);
        }
      }
    }
  }
}

}  // namespace

const OpKernel kDepthwiseConv2DKernel = {"DEPTHWISE_CONV_2D", depthwiseConv2dPrepare, depthwiseConv2dEval};

}  // namespace tflite::internal
