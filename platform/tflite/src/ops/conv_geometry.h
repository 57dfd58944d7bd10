// Output size and leading padding of one spatial axis, as the model format
// defines them for SAME and VALID padding.
#pragma once

#include "../graph.h"

namespace tflite::internal {

struct AxisGeometry {
  int out = 0;
  int pad_before = 0;
};

inline AxisGeometry axis_geometry(Padding padding, int in, int kernel, int stride, int dilation) {
  const int effective = (kernel - 1) * dilation + 1;
  AxisGeometry g;
  if (padding == Padding::kSame) {
    g.out = (in + stride - 1) / stride;
  } else {
    g.out = in >= effective ? (in - effective + stride) / stride : 0;
  }
  const int total = (g.out - 1) * stride + effective - in;
  g.pad_before = total > 0 ? total / 2 : 0;
  return g;
}

}  // namespace tflite::internal
