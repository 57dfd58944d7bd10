// Region builders shared by the geometry rules: each makes a target tensor
// virtual, its slices reading another tensor without copying.
#pragma once

#include "hnq_core/tensor.h"

namespace hnq {

// dst reads src reordered between channel-first and channel-last order (a
// plain copy when the orders agree or src has 2 dimensions). Always true.
bool makeLayoutView(Tensor* src, Tensor* dst);

// dst repeats src over its larger shape (numpy broadcasting, shapes right
// aligned). With leadingAxis and different element counts, each element of
// src's first dimension is repeated over the rest of dst.
void makeBroadcastView(Tensor* src, Tensor* dst, bool leadingAxis);

}  // namespace hnq
