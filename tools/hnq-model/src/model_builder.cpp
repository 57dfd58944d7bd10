/*
 * Collects a model graph op by op and turns it into serialized bytes. Ops name their tensors as
 * text, and each name becomes an index into one table shared by the whole graph, so the order of
 * the calls decides both the op order and the tensor numbers.
 */
#include "hnq_model_toolkit/model_builder.h"

#include <algorithm>

namespace hnq::toolkit {

std::vector<uint8_t> packModelBuffer(const ModelGraphObject& graph) {
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(packModelGraph(builder, graph));
  // The bytes are copied out because the buffer belongs to the local builder and goes away with
  // it.
  return std::vector<uint8_t>(builder.GetBufferPointer(),
                              builder.GetBufferPointer() + builder.GetSize());
}

// A known name returns its old index and a new one is appended: after a and b, asking for a again
// gives 0.
int ModelBuilder::tensor(const std::string& name) {
  auto& names = graph_.tensorName;
  const auto found = std::find(names.begin(), names.end(), name);
  if (found != names.end()) return static_cast<int>(found - names.begin());
  names.push_back(name);
  return static_cast<int>(names.size()) - 1;
}

ModelOpObject& ModelBuilder::op(OpType type, const std::string& name,
                                const std::vector<std::string>& inputs,
                                const std::vector<std::string>& outputs) {
  auto added = std::make_unique<ModelOpObject>();
  added->type = type;
  added->name = name;
  // Inputs are numbered before outputs, so swapping these two loops would change the indexes in
  // the finished model.
  for (const std::string& in : inputs) added->inputIndexes.push_back(tensor(in));
  for (const std::string& out : outputs) added->outputIndexes.push_back(tensor(out));
  graph_.oplist.push_back(std::move(added));
  // The list holds pointers, so this reference stays good when later ops make the list grow.
  return *graph_.oplist.back();
}

ModelOpObject& ModelBuilder::input(const std::string& name, const std::vector<int32_t>& dims,
                                   DataFormat format) {
  InputParamsObject params;
  params.dims = dims;
  params.format = format;
  return op(OpType_Input, name, {}, {name}, std::move(params));
}

ModelOpObject& ModelBuilder::constant(const std::string& name, const std::vector<int32_t>& dims,
                                      const std::vector<float>& values) {
  TensorDataObject data;
  data.dims = dims;
  data.floats = values;
  return op(OpType_Const, name, {}, {name}, std::move(data));
}

void ModelBuilder::output(const std::string& name) { graph_.outputNames.push_back(name); }

}  // namespace hnq::toolkit
