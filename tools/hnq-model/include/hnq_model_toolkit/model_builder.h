// Builds whole engine-format models in C++ through the object form: tensors by
// name, ops in running order, constants and inputs with their shapes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hnq_model/model_format.h"

namespace hnq::toolkit {

// Packs a model finished as a root without file identifier.
std::vector<uint8_t> packModelBuffer(const ModelGraphObject& graph);

class ModelBuilder {
 public:
  // The index of the named tensor, created on first use.
  int tensor(const std::string& name);

  // Appends an op reading and writing the named tensors; returns it for
  // further fields.
  ModelOpObject& op(OpType type, const std::string& name, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs);

  // Appends an op with a parameter table (any <Table>Object of the union).
  template <typename Params>
  ModelOpObject& op(OpType type, const std::string& name, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs, Params&& params) {
    ModelOpObject& added = op(type, name, inputs, outputs);
    added.params.set(std::forward<Params>(params));
    return added;
  }

  // An Input op for a float tensor of the given shape (layout NC4HW4 unless given).
  ModelOpObject& input(const std::string& name, const std::vector<int32_t>& dims,
                       DataFormat format = DataFormat_NC4HW4);

  // A Const op holding 32-bit floats in NCHW layout.
  ModelOpObject& constant(const std::string& name, const std::vector<int32_t>& dims,
                          const std::vector<float>& values);

  // Names a tensor as an output of the model.
  void output(const std::string& name);

  ModelGraphObject& graph() { return graph_; }

  std::vector<uint8_t> finish() const { return packModelBuffer(graph_); }

 private:
  ModelGraphObject graph_;
};

}  // namespace hnq::toolkit
