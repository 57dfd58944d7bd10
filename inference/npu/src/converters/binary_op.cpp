// BinaryOp as one element-wise operator; a constant operand becomes a
// constant operator built from the values copied when the converter is made.
#include <cstring>
#include <functional>

#include "converter_common.h"

namespace hnq {
namespace {

// Turns an element-wise op on two operands into the NPU operator that a small table gives for its
// code. accepts refuses codes outside the table and operands that could not be supplied. The
// constructor prepares at most one constant operand, reordering it to channel-first if needed, and
// stores a builder for it. onResize runs that builder first, then takes each operand either from
// the built constant or from the operator that produces its tensor, and connects both under the
// input names of the table row.
struct BinaryForm {
  int32_t code;
  const char* type;
  const char* a;
  const char* b;
  int version;
};

const BinaryForm kForms[] = {
    {0, "Add", "x1", "x2", 0},     {1, "Sub", "x1", "x2", 0},     {2, "Mul", "x", "y", 0},
    {7, "RealDiv", "x1", "x2", 0}, {8, "Minimum", "x1", "x2", 0}, {9, "Maximum", "x1", "x2", 0},
    {15, "Equal", "x1", "x2", 0},  {16, "LessEqual", "x1", "x2", 3},
};

// The result points into the static table, so it stays valid. A null result also serves as the
// test for an unsupported code, in accepts and in the constructor.
const BinaryForm* formOf(int32_t code) {
  for (const auto& f : kForms)
    if (f.code == code) return &f;
  return nullptr;
}

int32_t codeOf(const ModelOp* op) {
  const BinaryOpParams* p = op->paramsAsBinaryOpParams();
  // An op without parameters counts as code 0, which the table maps to "Add".
  return p != nullptr ? p->opType() : 0;
}

class HiAiBinaryOpConverter : public HiAiOpConverter {
 public:
  HiAiBinaryOpConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>& inputs)
      : HiAiOpConverter(backend, op) {
    if (inputs.size() < 2 || formOf(codeOf(op)) == nullptr) {
      // A constructor cannot return an error, so the refusal is kept in valid_ and onResize
      // reports it as NOT_SUPPORTED.
      valid_ = false;
      return;
    }
    const std::string n = opName();
    const bool c0 = isConstant(inputs[0]), c1 = isConstant(inputs[1]);
    if (c0 && c1) {
      NPU_LOGE("Both const node must be fused.");
      return;
    }
    // With two computed operands there is nothing to build; mConstBuilder stays empty and onResize
    // skips it.
    if (!c0 && !c1) return;
    const Tensor* c = c0 ? inputs[0] : inputs[1];
    // The constant's values are copied as 32-bit words; reordered ones must
    // be as many as its NPU shape holds.
    const std::vector<int64_t> s = tensorShapeToNpu4D(c);
    const bool planar = getTensorDescription(c)->format == DataFormat_NCHW;
    if (c->host == nullptr || c->type.bits != 32 ||
        (!planar && int64_t(c->byteSize() / 4) < s[0] * s[1] * s[2] * s[3])) {
      valid_ = false;
      return;
    }
    // Only 32-bit values get this far, so the divisor is (32 + 7) / 8 = 4 bytes.
    const size_t count = size_t(c->byteSize()) / size_t((c->type.bits + 7) / 8);
    std::vector<uint32_t> d(count);
    const uint32_t* source = reinterpret_cast<const uint32_t*>(c->host);
    if (planar) {
      std::memcpy(d.data(), source, count * 4);
    } else {
      const size_t nb = size_t(s[0]), ch = size_t(s[1]), p = size_t(s[2] * s[3]);
      // Channels-last values become channel-first. With 3 channels and 4 pixels in batch 0,
      // channel 2 of pixel 1 is read from source[1 * 3 + 2 = 5] and written to d[2 * 4 + 1 = 9].
      for (size_t b = 0; b < nb; ++b)
        for (size_t j = 0; j < p; ++j)
          for (size_t k = 0; k < ch; ++k) d[b * ch * p + k * p + j] = source[b * ch * p + j * ch + k];
    }
    // The lambda owns copies of the name, shape and values, so each resize can rebuild the
    // constant without reading the tensor's host memory again. It also captures this, because it
    // assigns mConstInput, and so must not outlive the converter.
    mConstBuilder = [this, n, s, d]() {
      mConstInput = makeConstOperator(n + "_w_const", s, d.data(), d.size() * 4);
    };
  }

  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&,
                      const ModelOp* op) {
    if (!hasName(op) || inputs.size() < 2 || inputCount(op) < 2) return false;
    if (formOf(codeOf(op)) == nullptr) {
      NPU_LOGE("npu binary not support type : %d \n", codeOf(op));
      return false;
    }
    const bool c0 = isConstant(inputs[0]), c1 = isConstant(inputs[1]);
    if (c0 && c1) return false;
    // A constant goes to the NPU as 32-bit floats; its values must be those.
    for (int k = 0; k < 2; ++k) {
      // Each operand is held to the rule for its kind: a constant needs float values in host
      // memory, a computed one needs an operator. A graph input in the second position passes only
      // if it already has a producer.
      const Tensor* t = inputs[size_t(k)];
      if ((k == 0 ? c0 : c1) ? (t->type != kFloat32 || t->host == nullptr)
                             : !inputHasProducer(backend, op, inputs, size_t(k)))
        return false;
    }
    return true;
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (!valid_) return NOT_SUPPORTED;
    // This must come before mConstInput is read below, since the builder is what fills it.
    if (mConstBuilder) mConstBuilder();
    mNpuBackend->mapGraphInput(inputs, mOp);
    const std::string n = opName();
    const BinaryForm* form = formOf(codeOf(mOp));
    const bool c0 = isConstant(inputs[0]), c1 = isConstant(inputs[1]);
    OperatorPtr a = c0 ? mConstInput : mNpuBackend->producerOfTensor(inputIndex(mOp, 0));
    OperatorPtr b = c1 ? mConstInput : mNpuBackend->producerOfTensor(inputIndex(mOp, 1));
    // Covers a computed operand without an operator as well as a constant that was never built.
    if (!a || !b) return NOT_SUPPORTED;
    auto op = std::make_shared<ge::Operator>(n, form->type, form->version);
    op->SetInput(form->a, *a).SetInput(form->b, *b);
    mNpuBackend->registerOutputOps(mOp, {op}, outputs);
    return NO_ERROR;
  }

 private:
  std::function<void()> mConstBuilder;
  OperatorPtr mConstInput;
};

}  // namespace

void registerHiAiBinaryOpConverter() { registerConverterFor<HiAiBinaryOpConverter>({OpType_BinaryOp}); }

}  // namespace hnq
