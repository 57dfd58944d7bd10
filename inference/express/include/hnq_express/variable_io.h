// Loading expression graphs from engine model buffers and files, and saving
// the graph a list of variables depends on as a model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hnq_express/expr.h"

namespace hnq::express {

using VarMap = std::map<std::string, VarPtr>;

VarList loadVariables(const uint8_t* buffer, size_t length);
VarList loadVariables(const char* path);
VarMap loadVariableMap(const uint8_t* buffer, size_t length);
VarMap loadVariableMap(const char* path);
VarList variableMapToList(const VarMap& map);
// (placeholder inputs, variables nobody consumes)
std::pair<VarMap, VarMap> splitInputsOutputs(const VarMap& map);
std::vector<NodePtr> executionOrder(const VarList& vars);
void saveVariables(const VarList& vars, ModelGraphObject* destination);
// The saved model's bytes (empty when nothing could be saved).
std::vector<uint8_t> saveVariablesToBuffer(const VarList& vars);
void saveVariables(const VarList& vars, const char* path);

}  // namespace hnq::express
