// libFuzzer target that runs engine models: load, a CPU session, inputs
// filled, the session run, the outputs read back; then the batch doubled,
// resized and run again. It reaches the executions and kernels with the
// shapes and parameters a mutated model gives them, where a fault reads or
// writes outside a buffer. A model the engine cannot run must end in a
// refusal (null interpreter or session, a resize or run code), never a crash.
//
// Budgets keep every input cheap: the shared size budget before the session
// is made, then the session's own memory and work estimates after the
// resize, a cap on every input and output, and a deadline checked after
// every step of a run (a run past it is stopped by its observer).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "hnq_interpreter/interpreter.h"
#include "model_budget.h"

namespace {

// A quarter of the model target's budget: the session's buffers are made
// at the resize, before its own estimates can be read.
constexpr double kModelBudget = double(1 << 20);
constexpr float kMemoryBudgetMB = 256.0f;
constexpr float kWorkBudgetMFlops = 200.0f;
constexpr int64_t kTensorBudget = int64_t(1) << 20;  // elements per input or output
constexpr auto kRunDeadline = std::chrono::milliseconds(500);

// Deterministic input contents from the model's bytes, so that a finding
// replays from the model file alone.
class Filler {
 public:
  explicit Filler(uint64_t seed) : state_(seed | 1) {}
  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return uint32_t(state_ >> 16);
  }

 private:
  uint64_t state_;
};

uint64_t hashBytes(const uint8_t* data, size_t size) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

int64_t elementsOf(const hnq::Tensor* t) {
  int64_t n = 1;
  for (int d : t->shape()) {
    if (d < 0) return -1;
    n *= d;
    if (n > kTensorBudget) return n;
  }
  return n;
}

// Floats mostly small, with zeros, negatives and a large value now and then; integers small, with negatives and values past common
// extents (index ops must check them).
void fillValues(hnq::ElementType type, std::vector<uint8_t>& bytes, size_t count, Filler& f) {
  if (type == hnq::kFloat32) {
    static const float kSpecial[] = {0.0f, -0.0f, 1.0f, -1.0f, 1e4f, -3.5f, 0.5f, 2.0f};
    float* v = reinterpret_cast<float*>(bytes.data());
    for (size_t i = 0; i < count; ++i) {
      const uint32_t r = f.next();
      v[i] = (r & 31) == 0 ? kSpecial[(r >> 5) & 7] : float(int32_t(r >> 8) % 4001) / 1000.0f;
    }
  } else if (type == hnq::kInt32) {
    int32_t* v = reinterpret_cast<int32_t*>(bytes.data());
    for (size_t i = 0; i < count; ++i) {
      const uint32_t r = f.next();
      v[i] = (r & 15) == 0 ? int32_t(r >> 4) % 1000 - 500 : int32_t(r % 9) - 2;
    }
  } else {
    for (uint8_t& b : bytes) b = uint8_t(f.next());
  }
}

// Fills every input that has storage (an input read only for its shape has
// none). False when an input is over the budget or cannot be filled.
bool fillInputs(hnq::ModelInterpreter& net, hnq::Session* session, Filler& f) {
  for (const auto& in : net.sessionInputs(session)) {
    hnq::Tensor* t = in.second;
    if (hnq::getTensorDescription(t)->backend == nullptr) continue;
    const int64_t count = elementsOf(t);
    if (count < 0 || count > kTensorBudget) return false;
    const hnq::ElementType type = t->type;
    if (type.bytes() <= 0 || type.bytes() > 8 || type.lanes != 1) return false;
    std::vector<uint8_t> bytes(size_t(count) * size_t(type.bytes()) + 1);
    fillValues(type, bytes, size_t(count), f);
    std::unique_ptr<hnq::Tensor> host(hnq::Tensor::createHost(t->shape(), type, bytes.data(), hnq::DIMENSION_NCHW));
    if (host == nullptr || !t->copyFromHost(host.get())) return false;
  }
  return true;
}

// Reads every output back to the host (the layout conversions), and touches
// the values so that nothing is optimised away.
void readOutputs(hnq::ModelInterpreter& net, hnq::Session* session) {
  volatile uint8_t sink = 0;
  for (const auto& out : net.sessionOutputs(session)) {
    hnq::Tensor* t = out.second;
    const int64_t count = elementsOf(t);
    if (count <= 0 || count > kTensorBudget || hnq::getTensorDescription(t)->backend == nullptr) continue;
    const hnq::ElementType type = t->type;
    if (type.bytes() <= 0 || type.bytes() > 8 || type.lanes != 1) continue;
    std::vector<uint8_t> bytes(size_t(count) * size_t(type.bytes()));
    std::unique_ptr<hnq::Tensor> host(hnq::Tensor::createHost(t->shape(), type, bytes.data(), hnq::DIMENSION_NCHW));
    if (host == nullptr || !t->copyToHost(host.get())) continue;
    for (uint8_t b : bytes) sink = uint8_t(sink + b);
  }
  (void)sink;
}

// Resizes, checks the budgets, fills and runs once.
void runOnce(hnq::ModelInterpreter& net, hnq::Session* session, Filler& f) {
  net.resizeSession(session);
  if (session->needsResize()) return;
  float mb = 0.0f, mflops = 0.0f;
  if (!net.sessionInfo(session, 0, &mb) || !net.sessionInfo(session, 1, &mflops)) return;
  if (!(mb <= kMemoryBudgetMB) || !(mflops <= kWorkBudgetMFlops)) return;
  for (const auto& out : net.sessionOutputs(session)) {
    const int64_t count = elementsOf(out.second);
    if (count < 0 || count > kTensorBudget) return;
  }
  if (!fillInputs(net, session, f)) return;
  const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
  const auto always = [](const std::vector<hnq::Tensor*>&, const std::string&) { return true; };
  const auto inTime = [&](const std::vector<hnq::Tensor*>&, const std::string&) {
    return std::chrono::steady_clock::now() < deadline;
  };
  if (net.runSessionWithObservers(session, always, inTime, true) != hnq::NO_ERROR) return;
  readOutputs(net, session);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<hnq::ModelInterpreter> net(hnq::ModelInterpreter::loadFromBuffer(data, size));
  if (net == nullptr) return 0;
  const auto* root = flatbuffers::GetRoot<hnq::ModelGraph>(net->modelBuffer().first);
  if (!hnq_fuzz::modestSizes(root, kModelBudget)) return 0;
  const uint64_t seed = hashBytes(data, size);
  net->setSessionMode(hnq::SESSION_RESIZE_ON_DEMAND);
  hnq::SessionConfig config;
  config.forwardType = hnq::FORWARD_CPU;
  // One thread or two (the pool's second slot), as the model's bytes say.
  config.threadCount = 1 + int(seed >> 63);
  hnq::Session* session = net->createSession(config);
  if (session == nullptr) return 0;
  Filler filler(seed);
  runOnce(*net, session, filler);
  // The batch doubled: every execution resized to new shapes, run again.
  bool changed = false;
  for (auto& in : net->sessionInputs(session)) {
    std::vector<int> shape = in.second->shape();
    if (!shape.empty() && shape[0] == 1) {
      shape[0] = 2;
      net->setTensorShape(in.second, shape);
      changed = true;
    }
  }
  if (changed) runOnce(*net, session, filler);
  net->dropSession(session);
  return 0;
}
