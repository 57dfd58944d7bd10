// Builds small engine-format models for the tests through the object form.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "hnq_model/model_format.h"

namespace hnq::test {

// Collects operators, tensor names and outputs in one graph object and packs it into model bytes
// on request. Callers refer to tensors by name, and the first mention of a name gives it the next
// free index, so operators are wired together simply by repeating names. The typed helpers fill a
// parameter object and pass it to op(), which appends in call order. Nothing is checked here, so a
// misspelt input name becomes a new tensor that no operator writes.
class NetBuilder {
 public:
  int tensor(const std::string& name) {
    auto& names = graph_.tensorName;
    auto found = std::find(names.begin(), names.end(), name);
    if (found != names.end()) return int(found - names.begin());
    names.push_back(name);
    return int(names.size()) - 1;
  }
  ModelOpObject& op(OpType type, const std::string& name, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs) {
    auto added = std::make_unique<ModelOpObject>();
    added->type = type;
    added->name = name;
    // Inputs are numbered before outputs: on an empty graph, inputs {"a", "b"} and output {"c"}
    // get 0, 1 and 2.
    for (const auto& in : inputs) added->inputIndexes.push_back(tensor(in));
    for (const auto& out : outputs) added->outputIndexes.push_back(tensor(out));
    graph_.oplist.push_back(std::move(added));
    // The operator lives on the heap behind a unique_ptr, so the reference stays good when oplist
    // grows, and callers can still change fields before finish().
    return *graph_.oplist.back();
  }
  template <typename P>
  ModelOpObject& op(OpType type, const std::string& name, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs, P&& params) {
    ModelOpObject& added = op(type, name, inputs, outputs);
    added.params.set(std::forward<P>(params));
    return added;
  }
  ModelOpObject& input(const std::string& name, const std::vector<int32_t>& dims,
                       DataFormat format = DataFormat_NC4HW4, int dataType = 1) {
    InputParamsObject p;
    p.dims = dims;
    p.format = format;
    p.dataType = dataType;
    return op(OpType_Input, name, {}, {name}, std::move(p));
  }
  ModelOpObject& constant(const std::string& name, const std::vector<int32_t>& dims,
                          const std::vector<float>& values, DataFormat format = DataFormat_NCHW) {
    TensorDataObject d;
    d.dims = dims;
    d.floats = values;
    d.format = format;
    return op(OpType_Const, name, {}, {name}, std::move(d));
  }
  ModelOpObject& binary(int code, const std::string& name, const std::string& a, const std::string& b,
                        const std::string& out) {
    BinaryOpParamsObject p;
    p.opType = code;
    return op(OpType_BinaryOp, name, {a, b}, {out}, std::move(p));
  }
  ModelOpObject& unary(int code, const std::string& name, const std::string& in, const std::string& out) {
    UnaryOpParamsObject p;
    p.opType = code;
    return op(OpType_UnaryOp, name, {in}, {out}, std::move(p));
  }
  void output(const std::string& name) { graph_.outputNames.push_back(name); }
  ModelGraphObject& graph() { return graph_; }
  std::vector<uint8_t> finish() const {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(packModelGraph(builder, graph_));
    // The bytes are copied out because the builder frees its buffer on return. The graph itself is
    // unchanged, so more operators can be added and finish() called again.
    return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  }

 private:
  ModelGraphObject graph_;
};

}  // namespace hnq::test
