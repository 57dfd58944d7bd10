// What the converters share: the checks that let a factory refuse an op it
// cannot express (the op then runs on the pipeline's backup CPU back end),
// and the factory registration of one converter kind.
#pragma once

#include <string>
#include <vector>

#include "hnq_npu/hiai_backend.h"
#include "../npu_log.h"

namespace hnq {

inline bool hasName(const ModelOp* op) { return op != nullptr && op->name() != nullptr; }

inline int32_t inputIndex(const ModelOp* op, size_t k) {
  const auto* v = op->inputIndexes();
  return v != nullptr && k < v->size() ? v->Get(uint32_t(k)) : -1;
}

inline size_t inputCount(const ModelOp* op) { return op->inputIndexes() != nullptr ? op->inputIndexes()->size() : 0; }

// Input k will have an operator: it is produced by a converted op, or it is a
// graph input in the first position (which mapGraphInput maps).
inline bool inputHasProducer(Backend* backend, const ModelOp* op, const std::vector<Tensor*>& inputs, size_t k) {
  if (k >= inputs.size() || k >= inputCount(op)) return false;
  if (static_cast<HiAiBackend*>(backend)->producerOfTensor(inputIndex(op, k))) return true;
  return k == 0 && getTensorDescription(inputs[0])->role == ROLE_INPUT;
}

inline bool isConstant(const Tensor* t) { return getTensorDescription(t)->role == ROLE_CONSTANT; }

template <typename T>
void registerConverterFor(std::initializer_list<int32_t> types) {
  for (int32_t type : types) registerHiAiConverterFactory(type, new SimpleConverterFactory<T>);
}

}  // namespace hnq
