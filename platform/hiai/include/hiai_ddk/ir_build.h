// The NPU toolkit's offline model builder (libhiai_ir_build): checks an IR
// model against the operator definitions and compiles it into model bytes that
// the model manager loads.
#pragma once

#include <cstdint>

#include "hiai_ddk/graph.h"

namespace domi {

struct ModelBufferData {
  void* data = nullptr;
  uint32_t length = 0;
};

class HiaiIrBuild {
 public:
  // Allocates the buffer the build writes into; false when the model cannot
  // be serialised.
  bool CreateModelBuff(ge::Model& model, ModelBufferData& output);
  // Checks the graph (operator types, ports, attributes, constant sizes and
  // shapes) and writes the compiled model; false on any fault.
  bool BuildIRModel(ge::Model& model, ModelBufferData& output);
  void ReleaseModelBuff(ModelBufferData& output);
};

// The substitute's own account, for tests (the toolkit has none): buffers
// CreateModelBuff allocated and ReleaseModelBuff freed in this process.
struct ModelBuffCounts {
  uint64_t created = 0;
  uint64_t released = 0;
};
ModelBuffCounts modelBuffCountsForTesting();

}  // namespace domi
