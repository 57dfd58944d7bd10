// libFuzzer target over engine model files: loading (verification and the
// model checker), scheduling, the shape driver, geometry lowering with
// constant folding, and the memory plan of a CPU session. A malformed model
// must end in a refusal (null interpreter or session, a resize code), never a
// crash.
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <memory>

#include "hnq_interpreter/interpreter.h"

namespace {

// Models whose tensors could grow past a few million elements are skipped:
// they test allocation limits and run time, not parsing. Broadcasting
// multiplies the sizes of its operands and BroadcastTo takes its extents from
// int32 constants, so the budget covers the product of all Input sizes and
// of all int32 constant values together.
bool modestSizes(const hnq::ModelGraph* net) {
  constexpr double kBudget = double(1 << 22);
  if (net->oplist() == nullptr) return true;
  double total = 1.0;
  for (const hnq::ModelOp* op : *net->oplist()) {
    if (const hnq::InputParams* p = op->paramsAsInputParams()) {
      if (p->dims() != nullptr)
        for (int32_t d : *p->dims()) total *= d > 1 ? double(d) : 1.0;
    }
    if (const hnq::TensorData* t = op->paramsAsTensorData()) {
      if (t->int32s() != nullptr)
        for (int32_t v : *t->int32s()) total *= v > 1 || v < -1 ? std::fabs(double(v)) : 1.0;
    }
    // Parameters that size temporaries: tensor-array element shapes, the
    // LRN window (its padded view), convolution padding and the 3-D kernels
    // and pads (the im2col matrices).
    if (const hnq::TensorArrayParams* t = op->paramsAsTensorArrayParams()) {
      if (t->x8() != nullptr)
        for (int32_t v : *t->x8()) total *= v > 1 ? double(v) : 1.0;
    }
    if (const hnq::LRNParams* l = op->paramsAsLRNParams()) total *= l->x6() > 1 ? double(l->x6()) : 1.0;
    // Padding enlarges a convolution's output (and its im2col view).
    if (const hnq::ConvParams* c = op->paramsAsConvParams()) {
      if (const hnq::ConvCommon* k = c->common()) {
        total *= k->padX() > 1 ? double(k->padX()) : 1.0;
        total *= k->padY() > 1 ? double(k->padY()) : 1.0;
      }
    }
    if (const hnq::Conv3DParams* c = op->paramsAsConv3DParams()) {
      if (c->common() != nullptr) {
        for (const auto* v : {c->common()->kernels(), c->common()->pads()})
          if (v != nullptr)
            for (int32_t e : *v) total *= e > 1 ? double(e) : 1.0;
      }
    }
    if (total > kBudget) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<hnq::ModelInterpreter> net(hnq::ModelInterpreter::loadFromBuffer(data, size));
  if (net == nullptr) return 0;
  const auto* root = flatbuffers::GetRoot<hnq::ModelGraph>(net->modelBuffer().first);
  if (!modestSizes(root)) return 0;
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
