// Reference implementations of the operators the substitute runs: plain loops
// over NCHW float data, one function per operator type.
#pragma once

#include <string>
#include <vector>

#include "hiai_om/om.h"

namespace hiai_sub {

struct Value {
  std::vector<int64_t> shape;
  std::vector<float> data;
  // A constant's own tensor (its declared type and bytes), null for a
  // computed value.
  const hiai_om::TensorData* constant = nullptr;
};

// Computes the node's outputs (shapes already inferred) from its inputs (null
// for an unconnected optional input). False when the type has no kernel.
bool runKernel(const hiai_om::Node& node, const std::vector<const Value*>& in, std::vector<Value>& out);

}  // namespace hiai_sub
