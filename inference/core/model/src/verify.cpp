#include "hnq_model/verify.h"

namespace hnq {

bool verifyModelGraph(const void* bytes, size_t length) {
  // The verifier asserts on lengths it cannot address; such a buffer is invalid.
  if (bytes == nullptr || length >= FLATBUFFERS_MAX_BUFFER_SIZE) return false;
  flatbuffers::Verifier verifier(static_cast<const uint8_t*>(bytes), length, kModelMaxDepth,
                                 kModelMaxTables, /*check_alignment=*/true);
  return VerifyModelGraphBuffer(verifier);
}

const ModelGraph* checkedModelGraph(const void* bytes, size_t length) {
  if (!verifyModelGraph(bytes, length)) return nullptr;
  const ModelGraph* graph = GetModelGraph(bytes);
  return validateModelGraph(*graph) ? graph : nullptr;
}

}  // namespace hnq
