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
//
// Built with the expression layer (HNQ_SESSION_FUZZ_EXPRESS), the input can
// also be a saved variable graph. A model file's first four bytes are its
// root offset, a multiple of four, so a first byte with either low bit set
// cannot start one and selects the variable-graph path for the bytes after
// it: bit 0 loads them as variables and reads the outputs through the graph
// executor, bit 1 saves what was loaded again and runs that model through a
// session as above. The plain model files (seeds and regressions) keep
// their meaning.
//
// Built with HNQ_SESSION_FUZZ_NPU, the sessions run on the NPU device
// (through the HiAI toolkit substitute, on a device that reports a Kirin chip
// and a toolkit), which takes the ops its converters know and leaves the rest
// to the CPU. The structure-aware targets link structured_mutator.cpp beside
// this file, which mutates the fields of well-formed models instead of bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "hnq_interpreter/interpreter.h"
#include "model_budget.h"

#if defined(HNQ_SESSION_FUZZ_NPU) || defined(HNQ_SESSION_FUZZ_HOST_LAYOUTS)
#include "orvia_platform/device_files.h"
#include "orvia_platform/log_capture.h"
#include "orvia_platform/properties.h"
#endif

#ifdef HNQ_SESSION_FUZZ_EXPRESS
#include "hnq_express/executor.h"
#include "hnq_express/variable_io.h"
#include "hnq_model/verify.h"
#endif

namespace {

// A quarter of the model target's budget: the session's buffers are made
// at the resize, before its own estimates can be read.
constexpr double kModelBudget = double(1 << 20);
constexpr float kMemoryBudgetMB = 256.0f;
constexpr float kWorkBudgetMFlops = 200.0f;
constexpr int64_t kTensorBudget = int64_t(1) << 20;  // elements per input or output
constexpr auto kRunDeadline = std::chrono::milliseconds(500);
#ifdef HNQ_SESSION_FUZZ_NPU
constexpr hnq::ForwardType kForward = hnq::FORWARD_NPU;
#else
constexpr hnq::ForwardType kForward = hnq::FORWARD_CPU;
#endif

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

// Whether a host copy takes the session tensor's own layout instead of the
// planar one (the structure-aware targets only: they reach the back ends'
// layout conversions this way; the byte-mutating target keeps its inputs'
// meaning).
bool ownLayout(Filler& f) {
#ifdef HNQ_SESSION_FUZZ_HOST_LAYOUTS
  return (f.next() & 1) != 0;
#else
  (void)f;
  return false;
#endif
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
    if (ownLayout(f)) {
      // A host tensor in the session tensor's own layout (packed channels
      // included), as a caller gets from createHostTensorFromDevice.
      std::unique_ptr<hnq::Tensor> host(hnq::Tensor::createHostTensorFromDevice(t, false));
      if (host == nullptr || host->host == nullptr || host->byteSize() <= 0) return false;
      std::vector<uint8_t> bytes(size_t(host->byteSize()) + 1);
      fillValues(type, bytes, size_t(host->byteSize()) / size_t(type.bytes()), f);
      std::memcpy(host->host, bytes.data(), size_t(host->byteSize()));
      if (!t->copyFromHost(host.get())) return false;
      continue;
    }
    std::vector<uint8_t> bytes(size_t(count) * size_t(type.bytes()) + 1);
    fillValues(type, bytes, size_t(count), f);
    std::unique_ptr<hnq::Tensor> host(hnq::Tensor::createHost(t->shape(), type, bytes.data(), hnq::DIMENSION_NCHW));
    if (host == nullptr || !t->copyFromHost(host.get())) return false;
  }
  return true;
}

// Reads every output back to the host (the layout conversions), and touches
// the values so that nothing is optimised away.
void readOutputs(hnq::ModelInterpreter& net, hnq::Session* session, Filler& f) {
  volatile uint8_t sink = 0;
  for (const auto& out : net.sessionOutputs(session)) {
    hnq::Tensor* t = out.second;
    const int64_t count = elementsOf(t);
    if (count <= 0 || count > kTensorBudget || hnq::getTensorDescription(t)->backend == nullptr) continue;
    const hnq::ElementType type = t->type;
    if (type.bytes() <= 0 || type.bytes() > 8 || type.lanes != 1) continue;
    if (ownLayout(f)) {
      std::unique_ptr<hnq::Tensor> host(hnq::Tensor::createHostTensorFromDevice(t, true));
      if (host != nullptr && host->host != nullptr)
        for (int i = 0; i < host->byteSize(); ++i) sink = uint8_t(sink + host->host[i]);
      continue;
    }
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
  readOutputs(net, session, f);
}

void runModel(const uint8_t* data, size_t size, uint64_t seed) {
  std::unique_ptr<hnq::ModelInterpreter> net(hnq::ModelInterpreter::loadFromBuffer(data, size));
  if (net == nullptr) return;
  const auto* root = flatbuffers::GetRoot<hnq::ModelGraph>(net->modelBuffer().first);
  if (!hnq_fuzz::modestSizes(root, kModelBudget)) return;
  net->setSessionMode(hnq::SESSION_RESIZE_ON_DEMAND);
  hnq::SessionConfig config;
  config.forwardType = kForward;
  // One thread or two (the pool's second slot), as the model's bytes say.
  config.threadCount = 1 + int(seed >> 63);
  hnq::Session* session = net->createSession(config);
  if (session == nullptr) return;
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
}

#ifdef HNQ_SESSION_FUZZ_EXPRESS
// Loads the bytes as a variable graph; with `execute`, fills its
// placeholders and reads every output through the graph executor (shapes
// first, each within the budget); with `resave`, saves what was loaded and
// runs that model through a session.
void runVariableGraph(const uint8_t* data, size_t size, uint64_t seed, bool execute, bool resave) {
  // The loader reads the model in place: give it an aligned copy.
  std::vector<uint64_t> aligned((size + 7) / 8);
  if (size != 0) std::memcpy(aligned.data(), data, size);
  const auto* bytes = reinterpret_cast<const uint8_t*>(aligned.data());
  if (!hnq::verifyModelGraph(bytes, size)) return;
  if (!hnq_fuzz::modestSizes(hnq::GetModelGraph(bytes), kModelBudget)) return;
  namespace ex = hnq::express;
  ex::VarMap map = ex::loadVariableMap(bytes, size);
  if (map.empty()) return;
  const auto io = ex::splitInputsOutputs(map);
  if (execute) {
    auto executor = ex::GraphExecutor::create(hnq::FORWARD_CPU, nullptr, 1 + int(seed >> 63));
    if (executor == nullptr) return;
    ex::ExecutorStackGuard guard(executor);
    Filler filler(seed);
    bool fits = true;
    for (const auto& in : io.first) {
      const ex::VariableInfo* info = in.second->info();
      if (info == nullptr) continue;
      const hnq::ElementType type = info->type;
      if (info->size < 0 || info->size > kTensorBudget || type.bytes() <= 0 || type.bytes() > 8 || type.lanes != 1) {
        fits = false;
        break;
      }
      void* p = in.second->writeData();
      if (p == nullptr || info->size == 0) continue;
      std::vector<uint8_t> values(size_t(info->size) * size_t(type.bytes()) + 1);
      fillValues(type, values, size_t(info->size), filler);
      std::memcpy(p, values.data(), size_t(info->size) * size_t(type.bytes()));
    }
    // Every variable's shape within the budget before any content is read
    // (a shape may need content: that is read within the same budget).
    if (fits) {
      for (const auto& v : ex::variableMapToList(map)) {
        const ex::VariableInfo* info = v->info();
        if (info != nullptr && (info->size < 0 || info->size > kTensorBudget)) {
          fits = false;
          break;
        }
      }
    }
    if (fits) {
      volatile uint8_t sink = 0;
      for (const auto& out : io.second) {
        const ex::VariableInfo* info = out.second->info();
        const auto* p = static_cast<const uint8_t*>(out.second->readData());
        if (info == nullptr || p == nullptr || info->size <= 0 || info->type.bytes() <= 0) continue;
        const size_t n = size_t(info->size) * size_t(info->type.bytes());
        for (size_t i = 0; i < n; i += 61) sink = uint8_t(sink + p[i]);
      }
      (void)sink;
    }
  }
  if (resave) {
    const std::vector<uint8_t> saved = ex::saveVariablesToBuffer(ex::variableMapToList(io.second));
    if (!saved.empty()) runModel(saved.data(), saved.size(), seed);
  }
}
#endif

}  // namespace

#if defined(HNQ_SESSION_FUZZ_NPU) || defined(HNQ_SESSION_FUZZ_HOST_LAYOUTS)
// The structure-aware targets run quietly (the engine's log lines echoed to
// stderr cost more than most runs); the NPU one on a device with the NPU
// service: a Kirin chip and a toolkit version that builds models.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvia::platform::log_set_echo(false);
#ifdef HNQ_SESSION_FUZZ_NPU
  orvia::platform::override_proc_cpuinfo(orvia::platform::FileProbe{"Processor : AArch64\nHardware : Kirin 990 5G\n"});
  orvia::platform::set_property("ro.vendor.hiai.version", "100.500.010.011");
#endif
  return 0;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint64_t seed = hashBytes(data, size);
#ifdef HNQ_SESSION_FUZZ_EXPRESS
  if (size != 0 && (data[0] & 3) != 0) {
    runVariableGraph(data + 1, size - 1, seed, (data[0] & 1) != 0, (data[0] & 2) != 0);
    return 0;
  }
#endif
  runModel(data, size, seed);
  return 0;
}
