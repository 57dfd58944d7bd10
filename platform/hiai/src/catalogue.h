// The operator definitions the substitute knows: ports, attributes and how
// each operator's output shapes follow from its inputs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "hiai_om/om.h"

namespace hiai_om {

enum PortKind : char { REQUIRED = 'r', OPTIONAL = 'o', DYNAMIC = 'd' };

struct PortSpec {
  const char* name;
  PortKind kind;
};

struct AttrSpec {
  const char* name;
  int32_t kind;
  bool required;
};

using Shapes = std::vector<std::vector<int64_t>>;
// Input shapes (empty for an unconnected optional input) and the constant
// tensors feeding the inputs (null when not constant) → output shapes; false
// with a reason when the operator cannot be formed.
struct ShapeContext {
  const Node& node;
  const Shapes& in;
  const std::vector<const TensorData*>& constIn;
  std::string* error;
  bool fail(const std::string& why) const {
    if (error) *error = node.type + " " + node.name + ": " + why;
    return false;
  }
};
using ShapeRule = std::function<bool(const ShapeContext&, Shapes&)>;

struct OpSpec {
  std::string type;
  std::vector<PortSpec> inputs;
  std::vector<PortSpec> outputs;
  std::vector<AttrSpec> attrs;
  ShapeRule shapes;  // empty: the device has no implementation of the operator
};

// The definition of an operator type, or null for an unknown type.
const OpSpec* findOpSpec(const std::string& type);
// The node's outputs: fixed ports, and dynamic groups as declared (one when
// not declared).
size_t outputCount(const Node& node, const OpSpec& def);

}  // namespace hiai_om
