// Arithmetic shared by the shape rules and the lowerings of the data-movement
// ops, so that the output shapes and the slices always agree.
#pragma once

#include <vector>

#include "hnq_core/tensor.h"
#include "hnq_model/schema.h"

namespace hnq {

struct StridedSliceAxes {
  // Per input dimension: first index, step and element count.
  std::vector<int> begin, stride, count;
  // The output's extents (new axes as 1, shrunk axes left out).
  std::vector<int> outExtents;
  // The last input dimension with a negative step, or -1.
  int lastNegative = -1;
};

// Reads begin, end and stride (inputs 1 to 3) and the op's masks. False, with
// a log line where the reason is the model's, when the slice cannot be
// expressed: wrong rank, several ellipsis bits, a zero step, more slice entries than
// dimensions, missing values or an output of more than six dimensions.
bool computeStridedSliceAxes(const ModelOp* op, const std::vector<Tensor*>& inputs, StridedSliceAxes* axes);

// Block shape and paddings of SpaceToBatchND and BatchToSpaceND, from inputs 1
// and 2 (three inputs) or the op's parameters. False when missing, when a
// block entry is below 1 or a padding negative.
bool readSpaceBatchValues(const ModelOp* op, const std::vector<Tensor*>& inputs, std::vector<int>* block,
                          std::vector<int>* pads);

}  // namespace hnq
