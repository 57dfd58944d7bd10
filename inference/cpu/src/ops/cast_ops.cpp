// The Cast op: one small execution per (source, destination) element-type
// pair, chosen at creation from the destination data type and the tensors'
// element types.
#include <android/log.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "hnq_core/utils.h"
#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/registrations.h"

namespace hnq {

namespace {

// Stored elements: a channel-packed tensor holds its channels rounded up to
// four, and every stored lane is converted in place order.
int elementsOf(const Execution* e, const Tensor* t) {
  // The default form of tensorSize counts elements; CPUCastCopy passes true to get bytes instead.
  return static_cast<const CPUBackend*>(e->backend())->tensorSize(t);
}

// Truncation toward zero, saturating at the int32 limits; NaN gives 0.
int32_t truncateToInt32(float x) {
  // NaN is tested first because it fails both comparisons below and would reach the conversion,
  // which is undefined for it.
  if (std::isnan(x)) return 0;
  // The limit is 2^31 because INT32_MAX has no exact float value. The largest float below it is
  // 2147483520, which converts without overflow; anything from 2^31 up saturates.
  if (x >= 2147483648.0f) return INT32_MAX;
  if (x <= -2147483648.0f) return INT32_MIN;
  // The value is now within range, and the conversion drops the fraction: -2.9 gives -2.
  return int32_t(x);
}

// The shared loop for casts that change the element type. The conversion is a template argument,
// so it is fixed at compile time and costs no indirect call per element. Nothing here checks Src
// and Dst against the tensors: CastFactory must pick an instance that fits them.
template <typename Src, typename Dst, Dst (*Convert)(Src)>
class CPUCastElements : public Execution {
 public:
  explicit CPUCastElements(Backend* backend) : Execution(backend) {}
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    // Every converted element has its place in the output.
    const int n = elementsOf(this, inputs[0]);
    // Element counts are compared, not bytes, since the two types may differ in width. A packed
    // tensor of 3 channels and a planar one of the same shape differ in count and are refused.
    return n == elementsOf(this, outputs[0]) ? NO_ERROR : NOT_SUPPORTED;
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const int n = elementsOf(this, inputs[0]);
    const Src* src = reinterpret_cast<const Src*>(inputs[0]->host);
    Dst* dst = reinterpret_cast<Dst*>(outputs[0]->host);
    for (int i = 0; i < n; ++i) dst[i] = Convert(src[i]);
    return NO_ERROR;
  }
};

// The test is on the raw 32 bits, so one instance serves every 32-bit source type: 7 and 0.5f both
// give 1.
int32_t boolOfWord(uint32_t v) { return v != 0 ? 1 : 0; }
// Integers beyond 2^24 in magnitude may be rounded, since a float has 24 significant bits:
// 16777217 becomes 16777216.
float int32ToFloat(int32_t v) { return float(v); }
float uint8ToFloat(uint8_t v) { return float(v); }
float int8ToFloat(int8_t v) { return float(v); }
int32_t floatToInt32(float v) { return truncateToInt32(v); }
int32_t uint8ToInt32(uint8_t v) { return v; }
int32_t int8ToInt32(int8_t v) { return v; }
// The low eight bits: no clamp to the 8-bit range (300.7 becomes 44).
uint8_t floatToUint8(float v) { return uint8_t(uint32_t(truncateToInt32(v)) & 0xFFu); }
// Wraps modulo 256 like the float version: 300 gives 44 and -1 gives 255.
uint8_t int32ToUint8(int32_t v) { return uint8_t(uint32_t(v) & 0xFFu); }
int8_t floatToInt8(float v) {
  // The low byte is kept and its bits are then read as signed: 200.0 becomes 0xC8, which is -56.
  // Copying the byte avoids a narrowing conversion of an out-of-range value.
  const uint8_t low = uint8_t(uint32_t(truncateToInt32(v)) & 0xFFu);
  int8_t r;
  std::memcpy(&r, &low, 1);
  return r;
}

using CPUCastToBool = CPUCastElements<uint32_t, int32_t, boolOfWord>;
using CPUCastInt32ToFloat = CPUCastElements<int32_t, float, int32ToFloat>;
using CPUCastUint8ToFloat = CPUCastElements<uint8_t, float, uint8ToFloat>;
using CPUCastInt8ToFloat = CPUCastElements<int8_t, float, int8ToFloat>;
using CPUCastFloatToInt32 = CPUCastElements<float, int32_t, floatToInt32>;
using CPUCastUint8ToInt32 = CPUCastElements<uint8_t, int32_t, uint8ToInt32>;
using CPUCastInt8ToInt32 = CPUCastElements<int8_t, int32_t, int8ToInt32>;
using CPUCastFloatToUint8 = CPUCastElements<float, uint8_t, floatToUint8>;
using CPUCastInt32ToUint8 = CPUCastElements<int32_t, uint8_t, int32ToUint8>;
using CPUCastFloatToInt8 = CPUCastElements<float, int8_t, floatToInt8>;

// Handles a cast between equal element types as one block copy, whatever the type is. The sizes
// are compared in bytes on each run, before anything is written.
class CPUCastCopy : public Execution {
 public:
  explicit CPUCastCopy(Backend* backend) : Execution(backend) {}
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    const int bytes = cpu->tensorSize(inputs[0], true);
    if (bytes != cpu->tensorSize(outputs[0], true)) return ErrorCode(10);
    std::memcpy(outputs[0]->host, inputs[0]->host, size_t(bytes));
    return NO_ERROR;
  }
};

class CastFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp* op,
                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    const CastParams* p = op->paramsAsCastParams();
    const int source = p != nullptr ? p->x4() : 0;
    int dst = p != nullptr ? p->dstType() : 0;
    const ElementType in = inputs[0]->type;
    // This has to come before the equal-type test. An int32 input with an int32 output would
    // otherwise be copied unchanged, leaving 7 where the result should be 1.
    if ((in.bits + 7) / 8 * 8 == 32 && dst == 10) return new CPUCastToBool(backend);
    if (outputs[0]->type == in) return new CPUCastCopy(backend);
    // Destination types that share a stored form are folded together, so the switch needs one case
    // for each form that is written.
    if (dst == 9 || dst == 10) dst = 3;
    if (dst == 2) dst = 1;
    if (in.lanes == 1) {
      const bool isInt32 = in.code == 0 && in.bits == 32, isUint8 = in.code == 1 && in.bits == 8,
                 isInt8 = in.code == 0 && in.bits == 8, isFloat = in.code == 2 && in.bits == 32;
      // The output must hold the destination type the execution writes.
      const ElementType out = outputs[0]->type;
      // Leaving the switch through a break means no conversion fits; control then reaches the log
      // line and a null result.
      switch (dst) {
        case 1:
          if (out != kFloat32) break;
          if (isInt32) return new CPUCastInt32ToFloat(backend);
          if (isUint8) return new CPUCastUint8ToFloat(backend);
          if (isInt8) return new CPUCastInt8ToFloat(backend);
          break;
        case 3:
          if (out != kInt32) break;
          if (isFloat) return new CPUCastFloatToInt32(backend);
          if (isUint8) return new CPUCastUint8ToInt32(backend);
          if (isInt8) return new CPUCastInt8ToInt32(backend);
          break;
        case 4:
          // Just the width of the output is compared here, so either signedness is accepted; the
          // case label decides how the byte is produced.
          if (out.bits != 8) break;
          if (isFloat) return new CPUCastFloatToUint8(backend);
          if (isInt32) return new CPUCastInt32ToUint8(backend);
          break;
        case 6:
          if (out.bits != 8) break;
          if (isFloat) return new CPUCastFloatToInt8(backend);
          break;
        default:
          break;
      }
    }
    // The message reports the destination type as the model gives it, not the folded value in
    // `dst`. The source number is used for this message alone; the choice above rests on the
    // tensor's own type.
    __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "Don't support cast form %d to %d\n", source,
                        p != nullptr ? p->dstType() : 0);
    return nullptr;
  }
};

}  // namespace

void registerCPUCastFactory() {
  static const CastFactory factory;
  registerCPUExecutionFactory(OpType_Cast, &factory);
}

}  // namespace hnq
