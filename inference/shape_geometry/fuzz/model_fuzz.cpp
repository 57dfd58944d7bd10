// libFuzzer target over engine model files: loading (verification and the
// model checker), scheduling, the shape driver, geometry lowering with
// constant folding, and the memory plan of a CPU session. A malformed model
// must end in a refusal (null interpreter or session, a resize code), never a
// crash.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "hnq_interpreter/interpreter.h"
#include "model_budget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<hnq::ModelInterpreter> net(hnq::ModelInterpreter::loadFromBuffer(data, size));
  if (net == nullptr) return 0;
  const auto* root = flatbuffers::GetRoot<hnq::ModelGraph>(net->modelBuffer().first);
  if (!hnq_fuzz::modestSizes(root)) return 0;
  hnq::SessionConfig config;
  config.forwardType = hnq::FORWARD_CPU;
  config.threadCount = 1;
  hnq::Session* session = net->createSession(config);
  if (session == nullptr) return 0;
  // A second encode and plan with the same shapes (relowering paths).
  for (auto& in : net->sessionInputs(session)) {
    std::vector<int> shape = in.second->shape();
    if (!shape.empty() && shape[0] == 1) {
      shape[0] = 2;
      net->setTensorShape(in.second, shape);
    }
  }
  net->resizeSession(session);
  net->dropSession(session);
  return 0;
}
