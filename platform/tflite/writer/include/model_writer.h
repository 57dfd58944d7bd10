// Writes float32 TensorFlow Lite models ("TFL3", schema version 3) from a list
// of tensors and operators. Used by the network generator and by tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvia::tflite_writer {

enum class Op { kAdd = 0, kConv2D = 3, kDepthwiseConv2D = 4, kDepthToSpace = 5 };
enum class Padding { kSame = 0, kValid = 1 };
enum class Activation { kNone = 0, kRelu = 1, kReluN1To1 = 2, kRelu6 = 3 };

struct OpOptions {
  Padding padding = Padding::kSame;
  int stride_w = 1;
  int stride_h = 1;
  int depth_multiplier = 1;
  Activation activation = Activation::kNone;
  int block_size = 2;
};

class ModelWriter {
 public:
  // A working tensor (no data) or a constant one (data.size() elements).
  int add_tensor(const std::string& name, const std::vector<int>& shape,
                 const std::vector<float>& data = {});
  void add_op(Op op, const std::vector<int>& inputs, const std::vector<int>& outputs,
              const OpOptions& options = {});
  void set_inputs(const std::vector<int>& inputs) { inputs_ = inputs; }
  void set_outputs(const std::vector<int>& outputs) { outputs_ = outputs; }

  // The model: description "TOCO Converted." unless given, and the metadata
  // "min_runtime_version" naming the oldest runtime that can run it.
  std::vector<uint8_t> finish(const std::string& description = "TOCO Converted.",
                              const std::string& min_runtime_version = "1.5.0") const;

 private:
  struct TensorDef {
    std::string name;
    std::vector<int> shape;
    std::vector<float> data;
  };
  struct OpDef {
    Op op;
    std::vector<int> inputs, outputs;
    OpOptions options;
  };
  std::vector<TensorDef> tensors_;
  std::vector<OpDef> ops_;
  std::vector<int> inputs_, outputs_;
};

}  // namespace orvia::tflite_writer
