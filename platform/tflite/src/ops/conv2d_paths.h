// CONV_2D's arithmetic in two forms that give the same bits:
//   conv2d_reference  one output at a time, tap by tap (the oracle);
//   conv2d_fast       vectorised across output channels, blocks of output
//                     pixels sharing the filter loads, rows spread over cores.
// Each output is formed in the same order in both (0, each tap inside the
// input in filter order, then the bias), so the float rounding is the same.
#pragma once

#include "../graph.h"

namespace tflite::internal {

struct Conv2DArgs {
  int n, h, w, in_c, out_c, kh, kw;
  int out_h, out_w;
  int stride_h, stride_w, dilation_h, dilation_w;
  int pad_top, pad_left;
  Activation activation;
  const float* input;   // [n][h][w][in_c]
  const float* filter;  // [out_c][kh][kw][in_c]
  const float* bias;    // [out_c] or null
  float* out;           // [n][out_h][out_w][out_c]
};

void conv2d_reference(const Conv2DArgs& a);
// Runs on up to `threads` threads (0: one per core).
void conv2d_fast(const Conv2DArgs& a, unsigned threads = 0);

}  // namespace tflite::internal
