// Executions that fill their output from scalars or indices: OneHot, Range,
// LinSpace and the uniform and normal random generators. The random
// generators start from a fresh state at every run, so every run of an op
// gives the same values.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/registrations.h"
#include "tensor_count.h"

namespace hnq {

namespace {

using cpu_ops::elementsOf;

// Computes output tensors from a few scalars, an index tensor or a random engine, in plain loops
// on the calling thread. Checks are spread over two stages: a factory returns null for types or
// input counts it can refuse early, and the execution returns an error code for what it finds in
// the tensors. The one-hot execution keeps sizes from onResize for its runs, so onResize must come
// first; the others derive everything in onExecute. Both random ops share one execution, which
// builds its engine anew inside each run.
class CPUOneHot : public Execution {
 public:
  CPUOneHot(Backend* backend, int axis) : Execution(backend), axis_(axis) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 4 || outputs.empty()) return NOT_SUPPORTED;
    // A negative axis counts back from the output's rank. With indices of shape [2, 3] and an
    // output of rank 3, axis -1 becomes 2, which puts the depth last.
    int axis = axis_ < 0 ? axis_ + outputs[0]->dimensionCount : axis_;
    const Tensor* indices = inputs[0];
    // The axis may equal the rank of the indices, since the depth can be added after their last
    // dimension.
    if (axis < 0 || axis > indices->dimensionCount || indices->type != kInt32 || elementsOf(inputs[1]) < 1 ||
        inputs[1]->type != kInt32)
      return NOT_SUPPORTED;
    // outer_ is the product of the index dimensions before the axis and inner_ covers the rest.
    // Indices [2, 3] with axis 1 give outer 2 and inner 3, so depth 5 fills a 2 x 5 x 3 output.
    outer_ = 1;
    for (int i = 0; i < axis; ++i) outer_ *= indices->dims[i].extent;
    // A zero extent before the axis makes outer_ 0; the test avoids dividing by it.
    inner_ = outer_ > 0 ? elementsOf(indices) / outer_ : 0;
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const ElementType vt = inputs[2]->type;
    if (vt.bits != 32 || vt.lanes != 1 || (vt.code != 0 && vt.code != 2)) return ErrorCode(2);
    if (elementsOf(inputs[2]) < 1 || elementsOf(inputs[3]) < 1 || inputs[3]->type.bits != 32) return ErrorCode(2);
    const int depth = inputs[1]->data<int32_t>()[0];
    // The depth is read again at every run: the output, sized by the shape
    // rule, must hold outer x depth x inner words.
    if (depth < 0 || int64_t(outer_) * depth * inner_ > elementsOf(outputs[0])) return ErrorCode(2);
    uint32_t on, off;
    // The on and off values are copied as raw 32-bit words, so one loop serves float and int32
    // alike.
    std::memcpy(&on, inputs[2]->host, 4);
    std::memcpy(&off, inputs[3]->host, 4);
    const int32_t* indices = inputs[0]->data<int32_t>();
    uint32_t* out = outputs[0]->data<uint32_t>();
    for (int o = 0; o < outer_; ++o) {
      for (int d = 0; d < depth; ++d) {
        for (int i = 0; i < inner_; ++i) {
          // An index outside 0 .. depth - 1 matches no d and leaves only off values. With depth 3,
          // index 1 gives off, on, off, while -1 or 7 gives off three times.
          out[(size_t(o) * depth + d) * inner_ + i] = indices[size_t(o) * inner_ + i] == d ? on : off;
        }
      }
    }
    return NO_ERROR;
  }

 private:
  int axis_;
  int outer_ = 1, inner_ = 1;
};

// Writes start, start + delta and so on. The second input is not read here: the length comes from
// the first extent of the output, or is 1 for a scalar output.
template <typename T>
class CPURange : public Execution {
 public:
  explicit CPURange(Backend* backend) : Execution(backend) {}
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 3 || elementsOf(inputs[0]) < 1 || elementsOf(inputs[2]) < 1) return NOT_SUPPORTED;
    const Tensor* out = outputs[0];
    const int n = out->dimensionCount > 0 ? out->dims[0].extent : 1;
    if (n > elementsOf(out)) return NOT_SUPPORTED;
    T v = inputs[0]->data<T>()[0];
    const T delta = inputs[2]->data<T>()[0];
    T* dst = out->data<T>();
    // Each value is built from the one before: start 2, delta 3 and n 4 give 2, 5, 8, 11. For
    // floats the rounding therefore adds up along the row, and start + i * delta could give
    // slightly different values.
    for (int i = 0; i < n; ++i) {
      dst[i] = v;
      if constexpr (std::is_integral<T>::value) {
        // The sum is made in unsigned arithmetic, where overflow wraps; signed overflow would be
        // undefined. It also happens after the last element, whose successor is computed but not
        // stored.
        v = T(uint32_t(v) + uint32_t(delta));
      } else {
        v = v + delta;
      }
    }
    return NO_ERROR;
  }
};

class CPULinSpace : public Execution {
 public:
  explicit CPULinSpace(Backend* backend) : Execution(backend) {}
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    // Start and stop are float32 scalars and the count an int32 scalar; an
    // input without an element (an empty constant) or of another type is
    // refused rather than read.
    auto scalar = [](const Tensor* t, ElementType type) {
      return t->host != nullptr && t->type == type && elementsOf(t) >= 1;
    };
    if (inputs.size() < 3 || !scalar(inputs[0], kFloat32) || !scalar(inputs[1], kFloat32) ||
        !scalar(inputs[2], kInt32))
      return NOT_SUPPORTED;
    const float start = inputs[0]->data<float>()[0];
    const float stop = inputs[1]->data<float>()[0];
    const int count = inputs[2]->data<int32_t>()[0];
    float* out = outputs[0]->data<float>();
    // An empty output (count below 1) gets nothing written.
    if (count < 1 || count > elementsOf(outputs[0])) return NO_ERROR;
    out[0] = start;
    if (count == 1) return NO_ERROR;
    // Both end points are stored directly, so stop is exact and does not depend on the rounding of
    // the formula below.
    out[count - 1] = stop;
    if (count == 2) return NO_ERROR;
    // At least three values are wanted here, so the divisor is 2 or more. From 0 to 1 with count
    // 5, r is 0.25 and the inner values are 0.25, 0.5 and 0.75.
    const float r = 1.0f / float(count - 1);
    for (int i = 1; i < count - 1; ++i) out[i] = std::fma((stop - start) * float(i), r, start);
    return NO_ERROR;
  }
};

// 32-bit Mersenne Twister started from seed value 1, or the minimal-standard
// generator started from 1 when the op has no seed.
class RandomEngine {
 public:
  // Fills the twister's table from the value 1, each word depending on the one before; state_[1]
  // becomes 1812433254. The table is filled for either generator.
  explicit RandomEngine(bool twister) : twister_(twister) {
    state_[0] = 1;
    for (int i = 1; i < 624; ++i) state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + uint32_t(i);
  }
  bool twister() const { return twister_; }
  // A Mersenne Twister word, or the minimal-standard x (1 .. 2^31 - 2).
  uint32_t next() {
    if (!twister_) {
      // The product needs 64 bits before the remainder is taken. The modulus is prime and x_
      // starts at 1, so x_ never becomes 0, where it would stay. The first value returned is
      // 48271.
      x_ = uint32_t(uint64_t(x_) * 48271u % 2147483647u);
      return x_;
    }
    // index_ starts at 624, so the first call already mixes the table before a word is read.
    if (index_ >= 624) twist();
    uint32_t y = state_[index_++];
    // These shifts change only the returned word; the table entry stays as it is for the next
    // twist.
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
  }

 private:
  // Renews the table in place and in ascending order. From i = 227 on, the word 397 places ahead
  // wraps round to one already renewed in this pass, so the order of the loop is part of the
  // result.
  void twist() {
    for (int i = 0; i < 624; ++i) {
      const uint32_t y = (state_[i] & 0x80000000u) | (state_[(i + 1) % 624] & 0x7fffffffu);
      state_[i] = state_[(i + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
    }
    index_ = 0;
  }
  bool twister_;
  uint32_t state_[624];
  int index_ = 624;
  uint32_t x_ = 1;
};

class CPURandom : public Execution {
 public:
  // Only the op pointer is kept and its parameters are read at each run, so the op must outlive
  // the execution.
  CPURandom(Backend* backend, const ModelOp* op, bool uniform) : Execution(backend), op_(op), uniform_(uniform) {}
  ErrorCode onExecute(const std::vector<Tensor*>&, const std::vector<Tensor*>& outputs) override {
    const RandomParams* p = op_->paramsAsRandomParams();
    const int seed = p != nullptr ? p->x4() : 0, seed2 = p != nullptr ? p->x6() : 0;
    // The uniform case uses a and b as its bounds; the normal case uses them as mean and standard
    // deviation. The defaults are 0 and 1.
    const float a = p != nullptr ? p->low() : 0.0f, b = p != nullptr ? p->high() : 1.0f;
    if (outputs[0]->type != kFloat32) return NOT_SUPPORTED;
    const int n = elementsOf(outputs[0]);
    float* out = outputs[0]->data<float>();
    // One nonzero seed of the two is enough to select the twister.
    RandomEngine engine(seed != 0 || seed2 != 0);
    const bool mt = engine.twister();
    if (uniform_) {
      // The scale matches the engine's range: 32-bit words for the twister, 31-bit values
      // otherwise. With bounds -1 and 1, the twister word 0x80000000 gives 0.
      const float scale = (b - a) * (mt ? 0x1p-32f : 0x1p-31f);
      for (int i = 0; i < n; ++i) {
        const uint32_t w = engine.next();
        // The minimal-standard values begin at 1, so 1 is subtracted to let the range start at a.
        out[i] = std::fma(scale, float(mt ? w : w - 1), a);
      }
      return NO_ERROR;
    }
    // Maps an engine value to the range -1 to 1; for the twister, word 0 gives -1 and 0x80000000
    // gives 0.
    auto draw = [&]() {
      const uint32_t w = engine.next();
      return mt ? std::fma(float(w), 0x1p-31f, -1.0f) : std::fma(float(w - 1), 0x1p-30f, -1.0f);
    };
    for (int i = 0; i < n; i += 2) {
      float u1, u2, s;
      // Polar method: points outside the unit circle are drawn again, and so is s = 0, for which
      // the logarithm and the division below have no finite result. The number of engine values
      // used thus varies.
      do {
        u1 = draw();
        u2 = draw();
        s = std::fma(u2, u2, u1 * u1);
      } while (s > 1.0f || s == 0.0f);
      // With u1 = 0.6 and u2 = 0, s is 0.36 and f about 2.38, so mean 0 and deviation 1 give about
      // 1.43 and 0.
      const float f = std::sqrt(-2.0f * std::log(s) / s);
      out[i] = std::fma(b, f * u1, a);
      // For an odd n the second value of the last pair is dropped.
      if (i + 1 < n) out[i + 1] = std::fma(b, f * u2, a);
    }
    return NO_ERROR;
  }

 private:
  const ModelOp* op_;
  bool uniform_;
};

class OneHotFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const ModelOp* op,
                      Backend* backend) const override {
    const OneHotParams* p = op->paramsAsOneHotParams();
    // Without parameters the axis is -1, the last output dimension. Inputs are checked later, in
    // onResize.
    return new CPUOneHot(backend, p != nullptr ? p->axis() : -1);
  }
};

class RangeFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp*,
                      Backend* backend) const override {
    if (inputs.size() < 3 || outputs.empty()) return nullptr;
    const ElementType t = inputs[0]->type;
    // The three scalars and the output share one 32-bit element type.
    for (const Tensor* x : {inputs[1], inputs[2], outputs[0]}) {
      if (x->type != t) return nullptr;
    }
    // The element type is fixed here as the template argument, so the run reads its scalars
    // without testing their type.
    if (t == kInt32) return new CPURange<int32_t>(backend);
    if (t == kFloat32) return new CPURange<float>(backend);
    return nullptr;
  }
};

class LinSpaceFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp*,
                      Backend* backend) const override {
    if (inputs.size() < 3 || outputs.empty()) return nullptr;
    if (inputs[0]->type != kFloat32 || inputs[1]->type != kFloat32 || inputs[2]->type != kInt32 ||
        outputs[0]->type != kFloat32)
      return nullptr;
    return new CPULinSpace(backend);
  }
};

class RandomFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>& outputs, const ModelOp* op,
                      Backend* backend) const override {
    if (outputs.empty()) return nullptr;
    // One factory serves both random ops; the op type decides between uniform and normal.
    return new CPURandom(backend, op, op->type() == OpType_RandomUniform);
  }
};

}  // namespace

void registerCPUGeneratorFactories() {
  static const OneHotFactory oneHot;
  static const RangeFactory range;
  static const LinSpaceFactory linSpace;
  static const RandomFactory random;
  registerCPUExecutionFactory(OpType_Range, &range);
  registerCPUExecutionFactory(OpType_OneHot, &oneHot);
  registerCPUExecutionFactory(OpType_LinSpace, &linSpace);
  registerCPUExecutionFactory(OpType_RandomUniform, &random);
  registerCPUExecutionFactory(OpType_RandomNormal, &random);
}

}  // namespace hnq
