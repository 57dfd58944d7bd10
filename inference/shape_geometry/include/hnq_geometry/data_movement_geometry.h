// Lowerings of the data-movement ops into views and copy loops.
#pragma once

#include <vector>

#include "hnq_core/tensor.h"

namespace hnq {

// True when every slice of t's list reads inside its origin and writes
// inside t (logical element counts; empty slices are ignored). The view
// rules end with this check, so a model whose numbers would make a slice
// leave its tensors fails at resize instead of reaching the Raster step.
bool slicesInBounds(const Tensor* t);

// Replaces holder's slices with a copy of every index x of B's extents from
// origin at x + offsets (addressed with A's extents) to x (addressed with
// B's extents); the holder becomes virtual.
void setBoxView(TensorDescription* holder, const Tensor* A, const Tensor* B, Tensor* origin,
                const std::vector<int>& offsets);

}  // namespace hnq
