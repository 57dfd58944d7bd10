// Plain element cast of an unquantised bias initializer into the element type
// the operation needs (no scale, no zero point).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tensor.h"

namespace QIV {

// count[0] elements of `source` become a new Initializer in `bias` (named
// `name`, shaped `shape`, element type `target`). An element type outside the
// ten handled leaves `bias` as it was. The caller makes sure the source holds
// count[0] elements.
void cast_bias(const QIV_DTYPE& source, const QIV_DTYPE& target, const void* data,
               const std::vector<int32_t>& count, std::shared_ptr<NNAPITensor>& bias,
               const std::string& name, const NNAPIShape& shape);

}  // namespace QIV
