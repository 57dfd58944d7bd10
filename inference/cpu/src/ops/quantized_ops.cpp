// Quantised executions outside the convolution family: the engine's int8
// conversions, int8 addition and pooling, and TensorFlow's Dequantize; the
// TensorFlow-style uint8 operations are in tf_quantized_ops.cpp.
#include <android/log.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "hnq_core/utils.h"
#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/registrations.h"
#include "hnq_cpu/ops/run_parts.h"
#include "hnq_kernels/int8_kernel_table.h"
#include "hnq_kernels/quantized_kernels.h"

#include "quantized_ops_shared.h"

namespace hnq {

namespace {

using namespace quantized_ops;

// ---------------------------------------------------------------------------
// FloatToInt8 and Int8ToFloat: per-channel scales, one value for all
// channels when the op carries a single scale.

class QuantStepExecution : public Execution {
 public:
  // Needs at least one scale; the factory checks that before it constructs this.
  QuantStepExecution(Backend* backend, const Int8QuantParams* p, bool toInt8) : Execution(backend), toInt8_(toInt8) {
    const flatbuffers::Vector<float>* scales = p->x10();
    const size_t count = scales->size();
    single_ = count == 1;
    // Kernels read scales four at a time, so the length is rounded up to a multiple of four and is
    // at least 4: 5 scales take 8 entries, the last three 0.
    scale_.assign(std::max<size_t>(4, (count + 3) / 4 * 4), 0.0f);
    if (single_) {
      // A single scale is repeated in all four lanes, so that one quad of scales fits every plane.
      std::fill(scale_.begin(), scale_.end(), scales->Get(0));
    } else {
      for (size_t i = 0; i < count; ++i) scale_[i] = scales->Get(flatbuffers::uoffset_t(i));
    }
    zeroPoint_ = p->inputZero();
    clampMin_ = p->clampMin();
    clampMax_ = p->clampMax();
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    // Elements are converted one to one at equal offsets, so the shapes must be equal and the
    // types must fit the direction.
    if (in->shape() != out->shape() || in->type != (toInt8_ ? kFloat32 : kInt8) ||
        out->type != (toInt8_ ? kInt8 : kFloat32))
      return refuse("FloatToInt8/Int8ToFloat: input and output differ in shape or type");
    // Shapes can change between resizes, so the scale vector may grow here; it never shrinks.
    const Planes p = planesOf(in);
    // Channels beyond the scales read as scale 0 (the per-channel vector is
    // zero-padded) but never beyond the vector.
    if (!single_ && size_t(p.quads) * 4 > scale_.size()) scale_.resize(size_t(p.quads) * 4, 0.0f);
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const Planes p = planesOf(in);
    // Both paths below use the same kernels, so rounding and clamping do not depend on the layout.
    const Int8KernelTable* table = getInt8KernelTable();
    const float* scale = scale_.data();
    // The plane loop further down needs packed data on both sides; if either tensor is not packed,
    // elements go one by one.
    if (!packedPlanesFit(this, in) || !packedPlanesFit(this, out)) {
      // Planar or channel-last data: one scale per element's channel.
      const bool last = getTensorDescription(in)->format == DataFormat_NHWC;
      const int channels = last && in->dimensionCount > 0 ? in->extent(in->dimensionCount - 1) : p.channels;
      const int64_t inner = last ? 1 : p.area;
      const int64_t n = in->elementCount();
      for (int64_t i = 0; i < n; ++i) {
        // Finds the channel of element i. Channel-last with 3 channels puts element 7 in channel 7
        // % 3 = 1; planar with an area of 4 puts element 17 in channel (17 / 4) % 3 = 1. The lower
        // bound of 1 avoids a modulo by zero.
        const int c = int((i / inner) % std::max(1, channels));
        // The kernels work on groups of four, so one value is placed in lane 0 of a group with
        // zeros beside it, and only lane 0 is read back.
        const float s[4] = {scale[single_ ? 0 : c], 0, 0, 0};
        float f[4] = {0, 0, 0, 0};
        int8_t q[4] = {0, 0, 0, 0};
        if (toInt8_) {
          f[0] = in->data<float>()[i];
          table->quantizeFloatToInt8(f, q, 1, s, clampMin_, clampMax_, zeroPoint_);
          out->data<int8_t>()[i] = q[0];
        } else {
          q[0] = in->data<int8_t>()[i];
          table->dequantizeInt8ToFloat(f, q, s, 1, zeroPoint_);
          out->data<float>()[i] = f[0];
        }
      }
      return NO_ERROR;
    }
    // A plane is one quad of channels of one batch. The batches of a quad follow each other, so
    // with batch 2 planes 0 and 1 are quad 0, and planes 2 and 3 are quad 1.
    const int planes = p.batch * p.quads;
    const size_t groups = size_t(p.area);
    const int T = threadsOf(this);
    // Each buffer is viewed as both types, but the direction flag decides which source and
    // destination pair is used.
    const float* src = in->data<float>();
    const int8_t* qsrc = in->data<int8_t>();
    float* dst = out->data<float>();
    int8_t* qdst = out->data<int8_t>();
    const bool toInt8 = toInt8_;
    // Local copies let the task capture plain values; the scale pointer still refers to scale_,
    // which must not be resized during a run.
    const int8_t lo = clampMin_, hi = clampMax_, zero = zeroPoint_;
    const int batch = p.batch;
    const bool single = single_;
    // Parts take every T-th plane, so no two of them write the same output.
    runCPUParts(cpuOf(this), T, [=](int t) {
      for (int plane = t; plane < planes; plane += T) {
        // One scale serves every quad (its vector holds only four copies).
        const float* s = single ? scale : scale + 4 * (plane / batch);
        // An offset in elements, valid for the float and the int8 side alike.
        const size_t offset = size_t(plane) * groups * 4;
        if (toInt8)
          table->quantizeFloatToInt8(src + offset, qdst + offset, groups, s, lo, hi, zero);
        else
          table->dequantizeInt8ToFloat(dst + offset, qsrc + offset, s, groups, zero);
      }
    });
    return NO_ERROR;
  }

 private:
  bool toInt8_;
  bool single_ = false;
  // One scale per channel, zero-padded to whole quads, or four equal copies when single_ is set.
  std::vector<float> scale_;
  int8_t zeroPoint_ = 0, clampMin_ = -128, clampMax_ = 127;
};

class QuantStepFactory : public ExecutionFactory {
 public:
  // One class serves both operations; the flag is handed on to each execution it creates.
  explicit QuantStepFactory(bool toInt8) : toInt8_(toInt8) {}
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp* op,
                      Backend* backend) const override {
    const Int8QuantParams* p = op->paramsAsInt8QuantParams();
    // Without scales there is nothing to convert by: refused.
    if (p == nullptr || p->x10() == nullptr || p->x10()->size() == 0 || inputs.empty() || outputs.empty())
      return nullptr;
    return new QuantStepExecution(backend, p, toInt8_);
  }

 private:
  bool toInt8_;
};

// ---------------------------------------------------------------------------
// Dequantize: TensorFlow's three modes over five quantised element types, or
// scale x (q - zero point).

struct DequantizeType {
  // Matched against the op's x10 in the factory, and later selects how an element is read.
  int code;
  int bytes;
  bool isSigned;
  // Added to a signed value so that the lowest code becomes 0: for int8, -128 + 128. Unsigned
  // types need no shift.
  float halfRange;
  // One over the number of steps between the lowest and highest code, 255 for one byte. Kept in
  // double because 4294967295 has no exact float form.
  double inverseRange;
};

const DequantizeType kDequantizeTypes[] = {
    {11, 1, true, 128.0f, 1.0 / 255.0},
    {12, 1, false, 0.0f, 1.0 / 255.0},
    {13, 4, true, 2147483648.0f, 1.0 / 4294967295.0},
    {15, 2, true, 32768.0f, 1.0 / 65535.0},
    {16, 2, false, 0.0f, 1.0 / 65535.0},
};

class DequantizeExecution : public Execution {
 public:
  // The table row is copied into the execution. Without an x4 record the zero point and scale stay
  // 0.
  DequantizeExecution(Backend* backend, const DequantizeParams* p, const DequantizeType& type)
      : Execution(backend), type_(type) {
    mode_ = p->x6();
    useQuantizedParam_ = p->x8() == 1;
    if (p->x4() != nullptr) {
      zeroPoint_ = p->x4()->zeroPoint();
      scale_ = p->x4()->x6();
    }
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    // Output i is computed from input i alone, so only the counts must agree, not the shapes. The
    // element size must match the table row because elements are addressed by that many bytes.
    if (out->type != kFloat32 || in->type.bytes() != type_.bytes || in->elementCount() != out->elementCount())
      return refuse("Dequantize: output is not float or sizes differ");
    // The range is needed only when the op does not bring its own scale; onExecute then reads the
    // first element of inputs 1 and 2.
    if (!useQuantizedParam_) {
      if (inputs.size() < 3 || inputs[1]->type != kFloat32 || inputs[2]->type != kFloat32 ||
          inputs[1]->elementCount() < 1 || inputs[2]->elementCount() < 1)
        return refuse("Dequantize: min and max inputs missing");
    }
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    float* out = outputs[0]->data<float>();
    const int64_t n = in->elementCount();
    // Reads element i as a float. memcpy makes the wider reads independent of alignment, and int32
    // values beyond 2^24 may lose low bits in the conversion.
    auto value = [&](int64_t i) -> float {
      const uint8_t* p = in->host + i * type_.bytes;
      switch (type_.code) {
        case 11: return float(int8_t(*p));
        case 12: return float(*p);
        case 13: { int32_t v; std::memcpy(&v, p, 4); return float(v); }
        case 15: { int16_t v; std::memcpy(&v, p, 2); return float(v); }
        default: { uint16_t v; std::memcpy(&v, p, 2); return float(v); }
      }
    };
    if (useQuantizedParam_) {
      for (int64_t i = 0; i < n; ++i) {
        const uint8_t* p = in->host + i * type_.bytes;
        // The difference is taken in 64 bits, so an int32 value far from the zero point cannot
        // overflow. With q = 130, zero point 128 and scale 0.5 the result is 1.0.
        int64_t q = 0;
        switch (type_.code) {
          case 11: q = int8_t(*p); break;
          case 12: q = *p; break;
          case 13: { int32_t v; std::memcpy(&v, p, 4); q = v; break; }
          case 15: { int16_t v; std::memcpy(&v, p, 2); q = v; break; }
          default: { uint16_t v; std::memcpy(&v, p, 2); q = v; break; }
        }
        out[i] = scale_ * float(q - zeroPoint_);
      }
      return NO_ERROR;
    }
    // Not const, because mode 1 moves it.
    float minValue = inputs[1]->data<float>()[0];
    const float maxValue = inputs[2]->data<float>()[0];
    if (mode_ == 0 || mode_ == 1) {
      // The size of one code step: a range of -1 to 1 in one byte gives 2 / 255, about 0.0078.
      const float step = float(double(maxValue - minValue) * type_.inverseRange);
      // Moves the minimum to a multiple of the step so that one code decodes to 0. Minimum -0.503
      // and maximum 2.047 give a step of 0.01 and a minimum of about -0.5, and the code 50 steps
      // up is then 0. An empty range has step 0 and is left out to avoid dividing by it.
      if (mode_ == 1 && maxValue != minValue) minValue = std::round(minValue / step) * step;
      // The lowest code lands on the minimum and the highest on about the maximum: for int8, -128
      // gives 0 steps and 127 gives 255.
      for (int64_t i = 0; i < n; ++i) out[i] = std::fma(value(i) + type_.halfRange, step, minValue);
    } else if (mode_ == 2) {
      float factor;
      // Mode 2 has no offset, so 0 stays 0. Signed types take the larger factor of the two sides:
      // minimum -2 and maximum 1 in int8 give max(2 / 128, 1 / 127) = 0.015625, and -128 decodes
      // to -2. Unsigned types use the maximum only.
      switch (type_.code) {
        case 11: factor = std::max(minValue * (-1.0f / 128.0f), maxValue * (1.0f / 127.0f)); break;
        case 12: factor = maxValue * (1.0f / 255.0f); break;
        case 13: factor = std::max(minValue * -0x1p-31f, maxValue * 0x1p-31f); break;
        case 15: factor = std::max(minValue * (-1.0f / 32768.0f), maxValue * (1.0f / 32767.0f)); break;
        default: factor = maxValue * (1.0f / 65535.0f); break;
      }
      for (int64_t i = 0; i < n; ++i) out[i] = value(i) * factor;
    }
    // Any other mode leaves the output as it was.
    return NO_ERROR;
  }

 private:
  DequantizeType type_;
  int mode_ = 0;
  bool useQuantizedParam_ = false;
  // This and scale_ are read only when useQuantizedParam_ is set; otherwise the range inputs
  // decide.
  int32_t zeroPoint_ = 0;
  float scale_ = 0.0f;
};

class DequantizeFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp* op,
                      Backend* backend) const override {
    const DequantizeParams* p = op->paramsAsDequantizeParams();
    if (p == nullptr || inputs.empty() || outputs.empty()) return nullptr;
    // An element type without a table row gets no execution, so onExecute meets only the five
    // codes listed.
    for (const DequantizeType& t : kDequantizeTypes)
      if (t.code == p->x10()) return new DequantizeExecution(backend, p, t);
    return nullptr;
  }
};

// ---------------------------------------------------------------------------
// EltwiseInt8: a x scaleA + b x scaleB, times the output multiplier,
// truncated and saturated.

std::vector<float> int8ScalesOf(const Int8QuantParams* p) {
  // A missing record or list gives an empty vector, which the resize later fills with zeros.
  std::vector<float> s;
  if (p != nullptr && p->x10() != nullptr) s.assign(p->x10()->begin(), p->x10()->end());
  // Rounded up to whole quads: 6 scales become 8 entries. A single scale is not repeated as in the
  // conversions above; it becomes itself and three zeros.
  s.resize((s.size() + 3) / 4 * 4, 0.0f);
  return s;
}

class EltwiseInt8Execution : public Execution {
 public:
  // The records are read without a null check; the factory has already refused an op that lacks
  // one.
  EltwiseInt8Execution(Backend* backend, const EltwiseInt8Params* p) : Execution(backend) {
    scales_[0] = int8ScalesOf(p->x6());
    scales_[1] = int8ScalesOf(p->x8());
    scales_[2] = int8ScalesOf(p->x10());
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 2) return refuse("EltwiseInt8: two inputs expected");
    const Tensor* a = inputs[0];
    // The kernel walks both inputs and the output with one common offset, so the three must agree
    // in shape, type and packing. Checking the packing of the first input is enough once the
    // shapes are known to match.
    if (!sameShape(a, inputs[1]) || !sameShape(a, outputs[0]) || !packedPlanesFit(this, a) || a->type != kInt8 ||
        inputs[1]->type != kInt8 || outputs[0]->type != kInt8)
      return refuse("EltwiseInt8: inputs and output must be packed int8 tensors of one shape");
    // One entry per lane, padding lanes included: 5 channels are 2 quads and need 8.
    const size_t need = size_t(planesOf(a).quads) * 4;
    for (auto& s : scales_)
      if (s.size() < need) s.resize(need, 0.0f);  // channels without a scale add to 0
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Planes p = planesOf(inputs[0]);
    const int8_t* a = inputs[0]->data<int8_t>();
    const int8_t* b = inputs[1]->data<int8_t>();
    int8_t* d = outputs[0]->data<int8_t>();
    const float* sa = scales_[0].data();
    const float* sb = scales_[1].data();
    const float* so = scales_[2].data();
    const size_t groups = size_t(p.area);
    const int planes = p.batch * p.quads, batch = p.batch, T = threadsOf(this);
    runCPUParts(cpuOf(this), T, [=](int t) {
      for (int plane = t; plane < planes; plane += T) {
        const size_t o = size_t(plane) * groups * 4;
        // Batches of one quad are adjacent, so the quad is the plane number divided by the batch;
        // its scales start at 4 x z. With batch 2, plane 5 belongs to quad 2 and reads scales 8 to
        // 11.
        const int z = plane / batch;
        quantizedKernels().eltwiseInt8AddC4(d + o, a + o, b + o, sa + 4 * z, sb + 4 * z, so + 4 * z, groups);
      }
    });
    return NO_ERROR;
  }

 private:
  // In order: first input, second input, output multiplier.
  std::vector<float> scales_[3];
};

class EltwiseInt8Factory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp* op,
                      Backend* backend) const override {
    const EltwiseInt8Params* p = op->paramsAsEltwiseInt8Params();
    // All three scale records are needed: without them there is no sum.
    if (p == nullptr || p->x6() == nullptr || p->x8() == nullptr || p->x10() == nullptr || outputs.empty())
      return nullptr;
    return new EltwiseInt8Execution(backend, p);
  }
};

// ---------------------------------------------------------------------------
// PoolInt8: pooling on channel-last copies of the packed tensors.

class PoolInt8Execution : public Execution {
 public:
  // The parameters are borrowed and read again at each resize, so they must outlive the execution.
  PoolInt8Execution(Backend* backend, const PoolParams* p) : Execution(backend), params_(p) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    // The extents below are read as batch, channel, height, width, which would be wrong for
    // channel-last tensors.
    if (in->dimensionCount != 4 || out->dimensionCount != 4 || in->type != kInt8 || out->type != kInt8 ||
        getTensorDescription(in)->format == DataFormat_NHWC || getTensorDescription(out)->format == DataFormat_NHWC)
      return refuse("PoolInt8: four-dimension int8 tensors expected");
    Int8PoolGeometry& g = geometry_;
    g.inputWidth = in->extent(3), g.inputHeight = in->extent(2);
    g.outputWidth = out->extent(3), g.outputHeight = out->extent(2);
    g.channels = in->extent(1);
    if (out->extent(1) != g.channels || out->extent(0) != in->extent(0))
      return refuse("PoolInt8: output channels or batch differ from the input's");
    const PoolParams* p = params_;
    // A kernel wider than the input is cut to it: 7 on a width of 5 becomes 5.
    g.kernelX = std::min(g.inputWidth, p->kernelX());
    g.kernelY = std::min(g.inputHeight, p->kernelY());
    g.strideX = p->strideX(), g.strideY = p->strideY();
    g.padX = p->padX(), g.padY = p->padY();
    // Replaces the kernel, stride and padding set just above, so it must come after them.
    if (p->isGlobal()) {
      g.kernelX = g.strideX = g.inputWidth;
      g.kernelY = g.strideY = g.inputHeight;
      g.padX = g.padY = 0;
    }
    if (p->padType() == 2) {
      // Computed in 64 bits because the stride has not been limited yet. Input 5, output 3, stride
      // 2 and kernel 3 give 3 + 4 - 5 = 2, so a padding of 1; a negative difference gives 0. For
      // global pooling to a single output the difference is 0.
      const int64_t dx = int64_t(g.kernelX) + int64_t(g.strideX) * (g.outputWidth - 1) - g.inputWidth;
      const int64_t dy = int64_t(g.kernelY) + int64_t(g.strideY) * (g.outputHeight - 1) - g.inputHeight;
      g.padX = dx >= 1 ? int(std::min<int64_t>(dx / 2, INT32_MAX)) : 0;
      g.padY = dy >= 1 ? int(std::min<int64_t>(dy / 2, INT32_MAX)) : 0;
    }
    // Stride times output size is included because it bounds the window positions, not just the
    // stride itself.
    for (int64_t v : {int64_t(g.kernelX), int64_t(g.kernelY), int64_t(g.strideX), int64_t(g.strideY),
                      int64_t(g.padX), int64_t(g.padY), int64_t(g.strideX) * g.outputWidth,
                      int64_t(g.strideY) * g.outputHeight})
      if (!smallValue(v)) return refuse("PoolInt8: kernel, stride or padding too large");
    average_ = p->type() == 1;
    const int batch = in->extent(0);
    // The pooling routines work on channel-last images, so each resize makes fresh copies with the
    // new shapes.
    inCopy_.reset(Tensor::createUnallocated({batch, g.inputHeight, g.inputWidth, g.channels}, kInt8, DIMENSION_NHWC));
    outCopy_.reset(
        Tensor::createUnallocated({batch, g.outputHeight, g.outputWidth, g.channels}, kInt8, DIMENSION_NHWC));
    for (Tensor* t : {inCopy_.get(), outCopy_.get()}) {
      // The copies are created without memory and must know their backend before it is asked for
      // any.
      getTensorDescription(t)->backend = backend();
      if (!acquireTensorMemory(backend(), t, STORAGE_DYNAMIC)) return OUT_OF_MEMORY;
    }
    // Both copies are acquired before either is released, so they cannot be given the same memory.
    // onExecute still uses them after this release.
    releaseTensorMemory(backend(), inCopy_.get(), STORAGE_DYNAMIC);
    releaseTensorMemory(backend(), outCopy_.get(), STORAGE_DYNAMIC);
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    // Copies the packed input into the channel-last tensor; the copy at the end brings the result
    // back to the output's layout.
    backend()->onCopyBuffer(inputs[0], inCopy_.get());
    const Int8PoolGeometry& g = geometry_;
    // Elements per image, which for int8 are also bytes; widened to size_t before multiplying.
    const size_t inImage = size_t(g.inputHeight) * g.inputWidth * g.channels;
    const size_t outImage = size_t(g.outputHeight) * g.outputWidth * g.channels;
    // Every batch image is pooled.
    for (int b = 0; b < inCopy_->extent(0); ++b) {
      const int8_t* s = inCopy_->data<int8_t>() + b * inImage;
      int8_t* d = outCopy_->data<int8_t>() + b * outImage;
      // Source and destination are separate buffers, so pooling never overwrites pixels it has yet
      // to read.
      average_ ? averagePoolInt8NHWC(s, d, g) : maxPoolInt8NHWC(s, d, g);
    }
    backend()->onCopyBuffer(outCopy_.get(), outputs[0]);
    return NO_ERROR;
  }

 private:
  const PoolParams* params_;
  Int8PoolGeometry geometry_{};
  bool average_ = false;
  // Owned here and replaced at each resize; unset until the first one, so onExecute cannot run
  // before it.
  std::unique_ptr<Tensor> inCopy_, outCopy_;
};

class PoolInt8Factory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp* op,
                      Backend* backend) const override {
    // Only the parameters and tensor lists are checked here; types, shapes and sizes are judged at
    // resize.
    const PoolParams* p = op->paramsAsPoolParams();
    if (p == nullptr || inputs.empty() || outputs.empty()) return nullptr;
    return new PoolInt8Execution(backend, p);
  }
};

}  // namespace

void registerCPUQuantizedFactories() {
  // The registry holds addresses, so all factories are static. The two conversions are one class
  // with opposite flags.
  static const QuantStepFactory floatToInt8(true), int8ToFloat(false);
  static const DequantizeFactory dequantize;
  static const EltwiseInt8Factory eltwiseInt8;
  static const PoolInt8Factory poolInt8;
  registerCPUExecutionFactory(OpType_FloatToInt8, &floatToInt8);
  registerCPUExecutionFactory(OpType_Int8ToFloat, &int8ToFloat);
  registerCPUExecutionFactory(OpType_Dequantize, &dequantize);
  registerCPUExecutionFactory(OpType_EltwiseInt8, &eltwiseInt8);
  registerCPUExecutionFactory(OpType_PoolInt8, &poolInt8);
  quantized_ops::registerTfQuantizedFactories();
}

}  // namespace hnq
