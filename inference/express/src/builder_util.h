// Shared by the builder sources: turning an op record or a finished
// FlatBuffers op table into a node and its output variables.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "hnq_express/builders.h"
#include "hnq_model/object_form.h"

namespace hnq::express::detail {

inline std::shared_ptr<OpBuffer> takeBuffer(flatbuffers::FlatBufferBuilder& builder) {
  auto buffer = std::make_shared<OpBuffer>();
  size_t size = 0, offset = 0;
  buffer->storage = builder.ReleaseRaw(size, offset);
  buffer->allocatedSize = size;
  buffer->offset = offset;
  return buffer;
}

// Finishes an op table around one params table already built in `builder`
// and makes the single output of a node reading `inputs`.
template <typename ParamsTable>
inline VarPtr finishedOp(flatbuffers::FlatBufferBuilder& builder, OpType type, OpParams paramsType,
                         flatbuffers::Offset<ParamsTable> params, VarList inputs) {
  ModelOpBuilder op(builder);
  op.add_params(params.Union());
  op.add_type(type);
  op.add_paramsType(paramsType);
  builder.Finish(op.Finish());
  NodePtr node = ExprNode::createFromBuffer(takeBuffer(builder), std::move(inputs), 1);
  return Variable::create(node, 0);
}

// A record with an op type and the default dimension format (NHWC).
inline ModelOpObject opRecord(OpType type) {
  ModelOpObject op;
  op.type = type;
  op.defaultFormat = DataFormat_NHWC;
  return op;
}

template <typename Params>
inline ModelOpObject opRecord(OpType type, Params&& params) {
  ModelOpObject op = opRecord(type);
  op.params.set(std::forward<Params>(params));
  return op;
}

inline VarPtr singleOutput(const ModelOpObject& op, const VarList& inputs) {
  return Variable::create(exprFromOpObject(op, inputs, 1), 0);
}

inline VarList allOutputs(const ModelOpObject& op, const VarList& inputs, int count) {
  NodePtr node = exprFromOpObject(op, inputs, count);
  VarList out;
  if (node == nullptr) return out;
  for (int i = 0; i < count; ++i) out.push_back(Variable::create(node, i));
  return out;
}

}  // namespace hnq::express::detail
