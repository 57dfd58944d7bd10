// Element-wise CPU executions: BinaryOp, Eltwise and UnaryOp.
#include <android/log.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "hnq_core/utils.h"
#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/registrations.h"
#include "hnq_cpu/thread_pool.h"

namespace hnq {

namespace {

// Applies per-element kernels to flat arrays. The factories refuse unsuitable ops by returning
// null; binary and unary ops get their kernel at creation, while Eltwise looks its own up at each
// run. Every onExecute takes its element count from the back end and hands runElementParts a body
// that works on one slice, so a kernel sees only a start address and a length. Float offsets use
// the width in the core table instead of the tensor type's own, so counts are kept in elements and
// turned into bytes only at the kernel call.
int countOf(const Tensor* t) {
  const int e = t->type.bytes();
  return e > 0 ? t->byteSize() / e : 0;
}

// Runs body(start, end) over [0, count) in the back end's element-wise parts.
template <typename Body>
void runElementParts(const CPUBackend* cpu, int count, Body body) {
  // The split is a step S and a number of parts. For example, count 10 with step 4 and 3 parts
  // runs [0, 4), [4, 8) and [8, 10).
  const std::pair<int, int> split = cpu->splitForThreads(count);
  const int S = split.first, parts = split.second;
  CPUPoolTask task;
  task.partCount = parts;
  // The lambda captures S, parts, count and body by reference, so it relies on runTask not
  // returning before the last part is done.
  task.function = [&](int k) {
    const int start = S < 1 ? 0 : k * S;
    // The last part runs up to count whatever the step, so a remainder is not dropped. A step
    // below 1 means the range is not divided.
    const int end = S < 1 || k == parts - 1 ? count : std::min(count, start + S);
    // Parts past the end, or a count of 0, come out empty and are skipped, so a body can rely on a
    // positive length.
    if (end > start) body(start, end);
  };
  CPUThreadPool::runTask(std::move(task), cpu->taskSlot());
}

// Combines two inputs of equal count, or one input with a single element that is reused against
// the whole of the other.
class CpuBinary : public Execution {
 public:
  CpuBinary(CPUBackend* backend, BinaryElementKernel kernel) : Execution(backend), kernel_(kernel) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    choose(countOf(inputs[0]), countOf(inputs[1]));
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    // The counts are taken again from the back end at each run and replace those onResize stored
    // from the byte sizes.
    choose(cpu->tensorSize(inputs[0]), cpu->tensorSize(inputs[1]));
    // Input and output widths are kept apart because the output may have another element type than
    // the inputs.
    const int e0 = inputs[0]->type.code == 2 ? cpu->coreTable()->floatBytes : inputs[0]->type.bytes();
    const int eo = outputs[0]->type.code == 2 ? cpu->coreTable()->floatBytes : outputs[0]->type.bytes();
    const uint8_t* a = inputs[0]->host;
    const uint8_t* b = inputs[1]->host;
    uint8_t* out = outputs[0]->host;
    const int side = broadcastSide_;
    runElementParts(cpu, totalCount_, [&](int start, int end) {
      // The single-element input is not advanced. With side 0 and 4-byte elements, a part starting
      // at 250 reads b from byte 1000 but a from byte 0.
      const uint8_t* pa = side == 0 ? a : a + size_t(start) * e0;
      const uint8_t* pb = side == 1 ? b : b + size_t(start) * e0;
      kernel_(out + size_t(start) * eo, pa, pb, end - start, side);
    });
    return NO_ERROR;
  }

 private:
  // Equality is tested first, so counts 1 and 1 need no broadcast (-1). Counts 6 and 1 give side 1
  // and total 6; counts 1 and 6 give side 0 and total 6.
  void choose(int count0, int count1) {
    if (count0 == count1) {
      broadcastSide_ = -1;
      totalCount_ = count0;
    } else if (count0 != 1) {
      broadcastSide_ = 1;
      totalCount_ = count0;
    } else {
      broadcastSide_ = 0;
      totalCount_ = count1;
    }
  }
  BinaryElementKernel kernel_;
  // Index of the input held at its first element, or -1 when both advance.
  int32_t broadcastSide_ = -1;
  int32_t totalCount_ = 0;
};

class BinaryFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op, Backend* backend) const override {
    if (inputs.size() < 2 || outputs.empty()) return nullptr;
    const BinaryOpParams* params = op->paramsAsBinaryOpParams();
    // An op without parameters falls back to operation code 0.
    const int code = params != nullptr ? params->opType() : 0;
    const ElementType t = inputs[0]->type;
    CPUBackend* cpu = static_cast<CPUBackend*>(backend);
    if (t.bits != 32 || (t.code != 0 && t.code != 2)) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "CpuBinary: unsupported data type (bits: %d, code: %d)\n", t.bits, t.code);
      return nullptr;
    }
    // Float kernels come from the back end's table, int32 ones from a free function. A null result
    // means there is no kernel for this code, and the op is refused.
    BinaryElementKernel kernel =
        t.code == 2 ? cpu->coreTable()->binaryKernelForOp(code) : binaryInt32KernelForOp(code);
    if (kernel == nullptr) return nullptr;
    return new CpuBinary(cpu, kernel);
  }
};

// Folds two or more inputs from left to right: ((in0 op in1) op in2) and so on. A coefficient list
// starting with 1, 0 replaces the fold by a copy of input 0.
class CPUEltwise : public Execution {
 public:
  CPUEltwise(CPUBackend* backend, int32_t operation, std::vector<float> coefficients, std::string name)
      : Execution(backend), operation_(operation), coefficients_(std::move(coefficients)), name_(std::move(name)) {}

  // The inputs are folded element by element, so every one must hold as
  // many elements of the same type as input 0 (the output is shaped from
  // input 0): a smaller one would be read past its end. Float and int32
  // elements are folded, int32 with the exact integer kernels.
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    // Weighted folds are not computed here: of the coefficient lists only
    // 1, 0 (input 0 itself) is. Any other used to pass here and fail every run.
    if (coefficients_.size() >= 2 && !(coefficients_[0] == 1.0f && coefficients_[1] == 0.0f)) {
      std::string listed;
      for (float c : coefficients_) {
        char text[32];
        // The separator is written only once something is listed, so 0.5 and 2 are logged as "0.5,
        // 2".
        std::snprintf(text, sizeof text, "%s%g", listed.empty() ? "" : ", ", double(c));
        listed += text;
      }
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "Eltwise %s: coefficients %s: the CPU computes no weighted fold, only 1, 0 (input 0)\n",
                          name_.c_str(), listed.c_str());
      return NOT_SUPPORTED;
    }
    const ElementType t = inputs[0]->type;
    if (t.bits != 32 || (t.code != 0 && t.code != 2)) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "Eltwise: unsupported data type (bits: %d, code: %d)\n", int(t.bits), int(t.code));
      return INVALID_VALUE;
    }
    // Input 0 sets the reference count for the other inputs and the output.
    const int n = cpu->tensorSize(inputs[0]);
    for (size_t k = 1; k < inputs.size(); ++k) {
      const Tensor* in = inputs[k];
      if (in->type != t || cpu->tensorSize(in) != n) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                            "Eltwise: input %d holds %d elements of %d bits (type code %d), input 0 holds %d of "
                            "%d bits (type code %d)\n",
                            int(k), cpu->tensorSize(in), int(in->type.bits), int(in->type.code), n, int(t.bits),
                            int(t.code));
        return INVALID_VALUE;
      }
    }
    // The output may be larger than n; a run writes its first n elements only.
    if (outputs[0]->type != t || cpu->tensorSize(outputs[0]) < n) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "Eltwise: the output holds %d elements of %d bits for %d of %d bits\n",
                          cpu->tensorSize(outputs[0]), int(outputs[0]->type.bits), n, int(t.bits));
      return INVALID_VALUE;
    }
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    const int n = cpu->tensorSize(inputs[0]);
    const bool integer = inputs[0]->type.code == 0;
    // The integer width can be fixed at 4 because onResize lets only 32-bit types through.
    const int fb = integer ? 4 : cpu->coreTable()->floatBytes;
    // The copy happens before operation_ is looked at, so the operation has no effect here. A list
    // with a single coefficient is ignored and the fold runs as usual.
    if (coefficients_.size() >= 2) {
      if (coefficients_[0] == 1.0f && coefficients_[1] == 0.0f) {
        std::memcpy(outputs[0]->host, inputs[0]->host, size_t(n) * fb);
        return NO_ERROR;
      }
      return NOT_SUPPORTED;
    }
    // This check also keeps the index into kCode within its four entries.
    if (operation_ > 3 || operation_ < 0) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Don't support %d type for eltwise", operation_);
      return ErrorCode(10);
    }
    // Translates the Eltwise operation number, used as index, into the code the binary kernel
    // lookups expect; the order of the entries matters.
    static const int kCode[4] = {2, 0, 9, 1};
    BinaryElementKernel kernel = integer ? binaryInt32KernelForOp(kCode[operation_])
                                         : cpu->coreTable()->binaryKernelForOp(kCode[operation_]);
    if (kernel == nullptr) return NOT_SUPPORTED;
    uint8_t* out = outputs[0]->host;
    // Each part does the whole fold for its own slice, so parts share no output. With an adding
    // kernel and inputs 3, 4 and 5, an output element holds 7 and then 12.
    runElementParts(cpu, n, [&](int start, int end) {
      const size_t off = size_t(start) * fb;
      kernel(out + off, inputs[0]->host + off, inputs[1]->host + off, end - start, -1);
      for (size_t k = 2; k < inputs.size(); ++k) {
        // The output is both destination and left operand, so the kernels must work in place.
        kernel(out + off, out + off, inputs[k]->host + off, end - start, -1);
      }
    });
    return NO_ERROR;
  }

 private:
  int32_t operation_;
  std::vector<float> coefficients_;
  std::string name_;
};

class EltwiseFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op, Backend* backend) const override {
    if (inputs.size() < 2 || outputs.empty()) return nullptr;
    const EltwiseParams* params = op->paramsAsEltwiseParams();
    std::vector<float> coefficients;
    // Without parameters the op runs as operation 0 with no coefficients.
    int operation = 0;
    if (params != nullptr) {
      operation = params->type();
      if (params->coefficients() != nullptr) {
        coefficients.assign(params->coefficients()->begin(), params->coefficients()->end());
      }
    }
    // The op name serves the log message in onResize; an unnamed op passes an empty one.
    return new CPUEltwise(static_cast<CPUBackend*>(backend), operation, std::move(coefficients),
                          op->name() != nullptr ? op->name()->str() : std::string());
  }
};

// Maps one input to the output with a single kernel call per part.
class CPUUnaryOp : public Execution {
 public:
  CPUUnaryOp(CPUBackend* backend, UnaryElementKernel kernel) : Execution(backend), kernel_(kernel) {}
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    const int n = cpu->tensorSize(inputs[0]);
    // One width, taken from the output type, moves both pointers, so input and output elements
    // must be equally wide.
    const int eb = outputs[0]->type.code == 2 ? cpu->coreTable()->floatBytes : outputs[0]->type.bytes();
    uint8_t* out = outputs[0]->host;
    const uint8_t* in = inputs[0]->host;
    runElementParts(cpu, n, [&](int start, int end) {
      kernel_(out + size_t(start) * eb, in + size_t(start) * eb, end - start);
    });
    return NO_ERROR;
  }

 private:
  UnaryElementKernel kernel_;
};

class UnaryFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op, Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    const UnaryOpParams* params = op->paramsAsUnaryOpParams();
    const int code = params != nullptr ? params->opType() : 0;
    CPUBackend* cpu = static_cast<CPUBackend*>(backend);
    UnaryElementKernel kernel = nullptr;
    const ElementType t = inputs[0]->type;
    // Integer kernels are int32 only: narrower integer tensors are refused
    // rather than read past their storage.
    if (t.code == 2 && t.bits == 32) {
      // The float lookup also depends on the back end's precision mode, which is read once, when
      // the execution is created.
      kernel = cpu->coreTable()->unaryKernelForOp(code, cpu->precisionMode());
    } else if (t.code == 0 && t.bits == 32) {
      kernel = unaryInt32KernelForOp(code);
    }
    return kernel != nullptr ? new CPUUnaryOp(cpu, kernel) : nullptr;
  }
};

}  // namespace

void registerCPUBinaryFactory() {
  // The registry is given a pointer, so the factory is static and outlives this call. It has no
  // state of its own and can serve every op of its type.
  static const BinaryFactory factory;
  registerCPUExecutionFactory(OpType_BinaryOp, &factory);
}

void registerCPUEltwiseFactory() {
  static const EltwiseFactory factory;
  registerCPUExecutionFactory(OpType_Eltwise, &factory);
}

void registerCPUUnaryFactory() {
  static const UnaryFactory factory;
  registerCPUExecutionFactory(OpType_UnaryOp, &factory);
}

}  // namespace hnq
