// The CPU image-process execution driven directly (not through a model op) by
// ImageProcess over host tensors.
#pragma once

#include <cstdint>

#include "hnq_core/backend.h"
#include "hnq_core/transform_matrix.h"

namespace hnq {

// What an ImageProcess is configured with: twelve 32-bit words in this order.
struct ImageProcessConfig {
  int32_t filter = 0;        // 1 bilinear, otherwise nearest
  int32_t sourceFormat = 0;  // image-format code of the source
  int32_t destFormat = 0;    // image-format code of the destination
  float mean[4] = {0, 0, 0, 0};
  float normal[4] = {1, 1, 1, 1};
  int32_t wrap = 0;  // 1: pixels mapped outside the source take the fill value
};
static_assert(sizeof(ImageProcessConfig) == 48, "twelve 32-bit words");

// A new execution with no back end, an identity transform and fill value 0.
Execution* createImageProcessExecution(const ImageProcessConfig& config);
// The map from output to source pixel positions; false when it cannot be
// inverted (the transform is taken, the previous inverse stays).
bool setImageProcessTransform(Execution* execution, const TransformMatrix& m);
// The byte written where wrapping clips a source position off the image.
void setImageProcessPaddingValue(Execution* execution, uint8_t value);

}  // namespace hnq
