// A tensor array is one flat 1-dimensional tensor holding its elements back
// to back; its description carries these attributes. The tensor-array shape
// rules create and edit them, the lowerings address elements through them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "hnq_core/tensor.h"

namespace hnq {

struct TensorArrayAttributes {
  bool dynamicSize = false;      // writes at or past the end enlarge the array
  bool identicalShapes = false;  // every element has element shape 0
  int32_t arraySize = 0;
  std::vector<std::vector<int>> elementShapes;
};

// The tensor's attributes, or null when it is no tensor array.
TensorArrayAttributes* tensorArrayAttributes(const Tensor* tensor);

// Makes the tensor the flat 1-dimensional holder of its array's elements;
// false when the elements would not fit 32-bit offsets.
bool updateTensorArrayShape(Tensor* tensor);

// destination takes source's data format and an independent copy of its attributes.
void copyTensorArrayAttr(const Tensor* source, Tensor* destination);

// Element count of one element shape (1 for no extents); -1 when it is
// negative somewhere or too large.
int64_t elementShapeCount(const std::vector<int>& shape);

// (offset, size) of element k in the flat tensor, in elements; (0, 0)
// without any element shape. -1 offsets mean the numbers do not fit.
std::pair<int64_t, int64_t> tensorArrayElementOffset(const Tensor* tensor, int k);

}  // namespace hnq
