/*
 * Collects float tensors and operators in memory and serializes them as a TensorFlow Lite model.
 * Adding only appends to lists; a tensor's position in its list is the number operators use to
 * refer to it. Finishing walks the lists and emits buffers, tensors, operator codes and operators,
 * then ties them into one subgraph and a model. It leaves the lists unchanged, so a model can be
 * extended and finished again.
 */
#include "model_writer.h"

#include <cstring>
#include <map>

#include "tflite_subset_generated.h"

namespace orvia::tflite_writer {

int ModelWriter::add_tensor(const std::string& name, const std::vector<int>& shape,
                            const std::vector<float>& data) {
  // Empty data marks a working tensor, whose contents are computed at run time; the first tensor
  // added gets index 0.
  tensors_.push_back({name, shape, data});
  return static_cast<int>(tensors_.size() - 1);
}

void ModelWriter::add_op(Op op, const std::vector<int>& inputs, const std::vector<int>& outputs,
                         const OpOptions& options) {
  // List order becomes the execution order, so an operator must be added after those that produce
  // its inputs.
  ops_.push_back({op, inputs, outputs, options});
}

std::vector<uint8_t> ModelWriter::finish(const std::string& description,
                                         const std::string& min_runtime_version) const {
  // FlatBuffers are built from the leaves up: strings, vectors and child tables must be complete
  // before the table that refers to them is started.
  flatbuffers::FlatBufferBuilder fbb;

  // Buffer 0 is the empty buffer of every working tensor, by convention.
  std::vector<flatbuffers::Offset<tflite::Buffer>> buffers;
  buffers.push_back(tflite::CreateBuffer(fbb));
  // Index 0 is the default. If only the second of three tensors has data, this ends as {0, 1, 0}
  // and the version buffer becomes 2.
  std::vector<uint32_t> tensor_buffer(tensors_.size(), 0);
  for (size_t i = 0; i < tensors_.size(); ++i) {
    const auto& t = tensors_[i];
    if (t.data.empty()) continue;
    // The alignment request must come right before the vector it applies to; 16 bytes let the
    // floats be read in place.
    fbb.ForceVectorAlignment(t.data.size() * sizeof(float), sizeof(uint8_t), 16);
    auto data = fbb.CreateVector(reinterpret_cast<const uint8_t*>(t.data.data()),
                                 t.data.size() * sizeof(float));
    tensor_buffer[i] = static_cast<uint32_t>(buffers.size());
    buffers.push_back(tflite::CreateBuffer(fbb, data));
  }
  // The runtime-version string, zero-padded to 16 bytes like the converter.
  std::vector<uint8_t> version(16, 0);
  // Copying at most 15 bytes keeps the last one zero, so the string stays terminated.
  std::memcpy(version.data(), min_runtime_version.data(),
              std::min(min_runtime_version.size(), version.size() - 1));
  const uint32_t version_buffer = static_cast<uint32_t>(buffers.size());
  buffers.push_back(tflite::CreateBuffer(fbb, fbb.CreateVector(version)));

  std::vector<flatbuffers::Offset<tflite::Tensor>> tensors;
  for (size_t i = 0; i < tensors_.size(); ++i) {
    const auto& t = tensors_[i];
    tensors.push_back(tflite::CreateTensor(fbb, fbb.CreateVector(t.shape), tflite::TensorType_FLOAT32,
                                           tensor_buffer[i], fbb.CreateString(t.name)));
  }

  // One operator code per distinct operator, in order of first use.
  std::map<Op, uint32_t> code_index;
  std::vector<flatbuffers::Offset<tflite::OperatorCode>> codes;
  std::vector<flatbuffers::Offset<tflite::Operator>> operators;
  for (const auto& o : ops_) {
    auto found = code_index.find(o.op);
    if (found == code_index.end()) {
      const auto op = static_cast<tflite::BuiltinOperator>(o.op);
      // The index is the list size before the push: Add, Conv2D, Add gives 0, 1, 0.
      found = code_index.emplace(o.op, static_cast<uint32_t>(codes.size())).first;
      codes.push_back(tflite::CreateOperatorCode(fbb, static_cast<int8_t>(op), 0, 1, op));
    }
    const auto act = static_cast<tflite::ActivationFunctionType>(o.options.activation);
    const auto pad = static_cast<tflite::Padding>(o.options.padding);
    // Operators without a case below keep NONE and a null offset.
    tflite::BuiltinOptions type = tflite::BuiltinOptions_NONE;
    flatbuffers::Offset<void> options;
    switch (o.op) {
      case Op::kAdd:
        type = tflite::BuiltinOptions_AddOptions;
        options = tflite::CreateAddOptions(fbb, act).Union();
        break;
      case Op::kConv2D:
        type = tflite::BuiltinOptions_Conv2DOptions;
        options = tflite::CreateConv2DOptions(fbb, pad, o.options.stride_w, o.options.stride_h, act)
                      .Union();
        break;
      case Op::kDepthwiseConv2D:
        type = tflite::BuiltinOptions_DepthwiseConv2DOptions;
        options = tflite::CreateDepthwiseConv2DOptions(fbb, pad, o.options.stride_w,
                                                       o.options.stride_h,
                                                       o.options.depth_multiplier, act)
                      .Union();
        break;
      case Op::kDepthToSpace:
        type = tflite::BuiltinOptions_DepthToSpaceOptions;
        options = tflite::CreateDepthToSpaceOptions(fbb, o.options.block_size).Union();
        break;
    }
    operators.push_back(tflite::CreateOperator(fbb, found->second, fbb.CreateVector(o.inputs),
                                               fbb.CreateVector(o.outputs), type, options));
  }

  auto subgraph = tflite::CreateSubGraph(fbb, fbb.CreateVector(tensors), fbb.CreateVector(inputs_),
                                         fbb.CreateVector(outputs_), fbb.CreateVector(operators),
                                         fbb.CreateString("main"));
  // The entry links a name to a buffer index, so the version buffer must already be in the list.
  std::vector<flatbuffers::Offset<tflite::Metadata>> metadata{
      tflite::CreateMetadata(fbb, fbb.CreateString("min_runtime_version"), version_buffer)};
  auto model = tflite::CreateModel(
      fbb, 3, fbb.CreateVector(codes), fbb.CreateVector(std::vector{subgraph}),
      fbb.CreateString(description), fbb.CreateVector(buffers), 0, fbb.CreateVector(metadata));
  tflite::FinishModelBuffer(fbb, model);
  // The builder owns its memory and frees it on return, hence the copy.
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

}  // namespace orvia::tflite_writer
