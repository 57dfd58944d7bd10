// libFuzzer's custom mutator for the engine targets that run models: most
// mutations edit one to three sizing or indexing fields of a well-formed
// model (see engine_mutator.h); one in sixteen, and every input that is no
// model the mutator can read, falls back to libFuzzer's byte mutations.
// An input whose first byte selects the variable-graph path of the session
// target keeps that byte and has the model after it mutated.
#include <cstddef>
#include <cstdint>

#include "hnq_fuzz/engine_mutator.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  static hnq_fuzz::EngineModelMutator mutator(HNQ_MODEL_ROOT_SCHEMA);
  if (seed % 16 != 0 && size > 1 && max_size > 1) {
    const size_t skip = (data[0] & 3) != 0 ? 1 : 0;
    const size_t n = mutator.mutate(data + skip, size - skip, max_size - skip, seed);
    if (n != 0) return n + skip;
  }
  return LLVMFuzzerMutate(data, size, max_size);
}
