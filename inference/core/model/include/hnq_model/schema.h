// The engine's model format as C++ types: the tables, enums and the op-parameter
// union generated from the schema, plus the engine's names for the union.
#pragma once

#include "hnq_model/model_graph_generated.h"

namespace hnq {

// Type values of the op-parameter union: 0 none, 1 to 94 the member tables
// (OpParams_<Table>). Any larger value is invalid.
using OpParamsType = OpParams;
constexpr int kOpParamsMemberCount = 94;

}  // namespace hnq
