// ReLU, PReLU, ReLU6 and channel Scale on the CPU float layout, in groups of
// four with a staging group for the rest.
#include <android/log.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "hnq_core/utils.h"
#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/registrations.h"
#include "hnq_cpu/thread_pool.h"
#include "hnq_kernels/quantized_kernels.h"

namespace hnq {

namespace {

// Runs body(firstGroup, groupCount) over G groups in T contiguous parts, the
// last part taking the rest.
template <typename Body>
void runGroupParts(const CPUBackend* cpu, int G, Body body) {
  // Each part takes G / T whole groups and the last also takes the remainder: 10 groups on 4
  // threads give parts of 2, 2, 2 and 4. With fewer groups than threads `per` is 0, so the last
  // part does all the work and the others skip the body.
  const int T = cpu->threadNumber();
  CPUPoolTask task;
  task.partCount = T;
  task.function = [&](int k) {
    const int per = G / T;
    const int first = k * per;
    const int count = k == T - 1 ? G - first : per;
    if (count > 0) body(first, count);
  };
  // The part function captures G, T and body by reference, so the task has to be finished before
  // this function returns and those locals go away.
  CPUThreadPool::runTask(std::move(task), cpu->taskSlot());
}

// Runs body(z) for blocks z = k, k + T, ... in T parts.
template <typename Body>
void runStridedBlocks(const CPUBackend* cpu, int blocks, Body body) {
  // Blocks are dealt out in turn, so part sizes differ by at most one: 10 blocks on 4 threads give
  // 0,4,8 then 1,5,9 then 2,6 then 3,7. A part whose first index is already past the end does
  // nothing. The body must therefore tolerate blocks being handled in no fixed order.
  const int T = cpu->threadNumber();
  CPUPoolTask task;
  task.partCount = T;
  task.function = [&](int k) {
    for (int z = k; z < blocks; z += T) body(z);
  };
  CPUThreadPool::runTask(std::move(task), cpu->taskSlot());
}

// The float kernels below read and write their tensors as floats: any other
// element kind (an int16 or int32 model input, say) would be read past its
// end or misread, so it is refused at resize. The 8-bit path of ReLU is
// checked apart.
ErrorCode refuseUnlessFloat(const char* name, const Tensor* input, const Tensor* output) {
  // Both tensors must agree in bit width as well as being float, since the same pass reads one and
  // writes the other.
  if (input->type.code == 2 && output->type.code == 2 && input->type.bits == output->type.bits)
    return NO_ERROR;
  __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                      "%s: tensors of element code %d, %d bits (output %d, %d bits) are not supported\n", name,
                      int(input->type.code), int(input->type.bits), int(output->type.code), int(output->type.bits));
  return NOT_SUPPORTED;
}

// ReLU and ReLU6 walk the input's elements (packed channels included) and
// write as many to the output: an output that holds fewer (another layout or
// shape) is refused at resize instead of written past its end.
ErrorCode refuseUnlessOutputHolds(const char* name, const CPUBackend* cpu, const Tensor* input,
                                  const Tensor* output) {
  // The sizes include the padding lanes of a packed layout. A packed input of 3 channels with a
  // plane of 4 counts 16 elements, so a planar output of 12 is refused; a larger output is
  // accepted and its surplus is left unwritten.
  const int in = cpu->tensorSize(input), out = cpu->tensorSize(output);
  if (out >= in) return NO_ERROR;
  __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "%s: the output holds %d elements for the input's %d\n", name,
                      out, in);
  return NOT_SUPPORTED;
}

// Applies one slope to the whole tensor. Because no element depends on its channel, the buffer can
// be treated as a flat run of values in whatever layout it is stored, and only the element count
// matters.
class CPUReLU : public Execution {
 public:
  CPUReLU(CPUBackend* backend, float slope) : Execution(backend) {
    // The kernel takes a slope for each of its four lanes, so the single slope is repeated to make
    // all lanes behave alike.
    for (float& s : slope_) s = slope;
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    // The input alone decides between the float and the 8-bit path, and onExecute repeats the same
    // test, so the output has to be validated here against the path the input selects.
    if (!int8Path(inputs[0])) {
      const ErrorCode code = refuseUnlessFloat("ReLU", inputs[0], outputs[0]);
      if (code != NO_ERROR) return code;
    } else if (outputs[0]->type.bytes() != 1 && getQuantizedDataType(outputs[0]) != 6) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "ReLU: an 8-bit input needs an 8-bit output\n");
      return NOT_SUPPORTED;
    }
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    const ErrorCode held = refuseUnlessOutputHolds("ReLU", cpu, inputs[0], outputs[0]);
    if (held != NO_ERROR) return held;
    // Execution relies on this stored count and does not measure the tensors again. A change of
    // shape must come through onResize first; before the first resize the count is 0 and nothing
    // is written.
    count_ = cpu->tensorSize(inputs[0]);
    return NO_ERROR;
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    const int n = count_;
    if (int8Path(inputs[0])) {
      const int8_t* in = reinterpret_cast<const int8_t*>(inputs[0]->host);
      int8_t* out = reinterpret_cast<int8_t*>(outputs[0]->host);
      // The 8-bit kernel is given whole groups of 16 values, so the offsets and lengths are group
      // numbers times 16.
      runGroupParts(cpu, n / 16, [&](int first, int count) {
        quantizedKernels().clampInt8AtZero(out + size_t(first) * 16, in + size_t(first) * 16, size_t(count) * 16);
      });
      // The values after the last full group are clamped one by one: with n = 37 the kernel covers
      // 0 to 31 and this loop covers 32 to 36.
      for (int i = n / 16 * 16; i < n; ++i) out[i] = in[i] < 0 ? int8_t(0) : in[i];
      return NO_ERROR;
    }
    const float* in = reinterpret_cast<const float*>(inputs[0]->host);
    float* out = reinterpret_cast<float*>(outputs[0]->host);
    PreluPerChannelC4Kernel kernel = cpu->coreTable()->preluPerChannelC4;
    // A group is four consecutive floats. The offsets are widened to size_t before the
    // multiplication so that large tensors do not overflow int.
    runGroupParts(cpu, n / 4, [&](int first, int count) {
      kernel(out + size_t(first) * 4, in + size_t(first) * 4, slope_, size_t(count), 1);
    });
    const int rest = n % 4;
    // The kernel works on four lanes at a time, so calling it directly on a partial group would
    // read and write past the buffers. With n = 10, elements 8 and 9 are copied to the staging
    // group, processed there, and just those two results are copied back; the zero lanes are
    // discarded.
    if (rest != 0) {
      float stageIn[4] = {0, 0, 0, 0}, stageOut[4];
      std::memcpy(stageIn, in + (n - rest), size_t(rest) * 4);
      kernel(stageOut, stageIn, slope_, 1, 1);
      std::memcpy(out + (n - rest), stageOut, size_t(rest) * 4);
    }
    return NO_ERROR;
  }

 private:
  // Either sign of 8-bit data is enough: the quantized data type recorded for the tensor, or a
  // one-byte element type.
  static bool int8Path(const Tensor* input) {
    return getQuantizedDataType(input) == 6 || input->type.bytes() == 1;
  }

  float slope_[4];
  int count_ = 0;
};

// Applies a separate slope to each channel, so unlike CPUReLU it has to know the layout. Channels
// last, planar and packed-by-four tensors each get their own loop in onExecute, all reading the
// same slope table.
class CPUPReLU : public Execution {
 public:
  CPUPReLU(CPUBackend* backend, const float* slopes, int count, std::string name)
      : Execution(backend), name_(std::move(name)) {
    // The count is rounded up to whole groups of four, so 5 slopes take 8 entries. The packed
    // kernel can then load four slopes for the last channel block without leaving the storage.
    const int padded = (count + 3) / 4 * 4;
    slopes_.reset(Tensor::createUnallocated({padded}, kFloat32));
    // A constructor cannot return an error, so failure is reported through valid_. A count of 0
    // gives a padded size of 0 and ends here too, which means a valid object has at least one
    // slope group.
    if (padded < 1 || !acquireTensorMemory(backend, slopes_.get(), STORAGE_STATIC)) {
      valid_ = false;
      return;
    }
    // Clearing comes before the copy so that the padding entries after the last real slope hold 0
    // and not leftover memory.
    std::memset(slopes_->host, 0, size_t(padded) * 4);
    if (slopes != nullptr) std::memcpy(slopes_->host, slopes, size_t(count) * 4);
  }
  // The slopes are held from construction to destruction, not per resize, so the backend must
  // still be alive when this object is destroyed. The storage kind must match the one used to
  // acquire them.
  ~CPUPReLU() override {
    if (slopes_) releaseTensorMemory(backend(), slopes_.get(), STORAGE_STATIC);
  }
  // Per-channel slopes are applied to float32 values only: other elements
  // used to pass here and fail every run.
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    for (const Tensor* t : {inputs[0], outputs[0]}) {
      if (t->type == kFloat32) continue;
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "PReLU %s: %s holds %d-bit elements of type code %d; per-channel slopes apply to float32 "
                          "only\n",
                          name_.c_str(), t == inputs[0] ? "input 0" : "output 0", int(t->type.bits),
                          int(t->type.code));
      return NOT_SUPPORTED;
    }
    return NO_ERROR;
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    const Tensor* in = inputs[0];
    int plane = 1;
    for (int i = 2; i < in->dimensionCount; ++i) plane *= in->dims[i].extent;
    const int channels = in->dimensionCount > 1 ? in->dims[1].extent : 1;
    const int batch = in->dimensionCount > 0 ? in->dims[0].extent : 1;
    const int quads = (channels + 3) / 4;
    const int slopeQuads = slopes_->dims[0].extent / 4;
    const float* src = reinterpret_cast<const float*>(in->host);
    float* dst = reinterpret_cast<float*>(outputs[0]->host);
    const float* slopes = slopes_->data<float>();
    if (in->type != kFloat32 || outputs[0]->type != kFloat32) return NOT_SUPPORTED;
    const DataFormat format = getTensorDescription(in)->format;
    // Channels beyond the stored slope groups reuse the last group, keeping their lane. With 8
    // slopes, channel 9 has its group limited from 2 to 1 and its lane stays 1, so it reads slope
    // 5. All three layouts follow this rule, so a model gives the same result in each.
    auto slopeOf = [&](int c) { return slopes[4 * std::min(c / 4, slopeQuads - 1) + c % 4]; };
    if (format == DataFormat_NHWC && in->dimensionCount >= 2) {
      // Channels last: element i belongs to channel i mod channels.
      const int last = in->dims[in->dimensionCount - 1].extent;
      // In this layout dims[1] is not the channel count, but the product still covers every
      // element: for 1x8x8x3, `channels` is 8 and `plane` is 24, giving 192. The real channel
      // count is `last`, here 3.
      const int64_t total = int64_t(batch) * plane * channels;
      for (int64_t i = 0; i < total; ++i)
        dst[i] = src[i] < 0.0f ? src[i] * slopeOf(int(i % std::max(last, 1))) : src[i];
      return NO_ERROR;
    }
    // Only a tensor of two or more dimensions has the packed layout's channel
    // blocks; a shorter one is stored plainly, like a planar tensor.
    if (format != DataFormat_NC4HW4 || in->dimensionCount < 2) {
      // Planar channels (a channel-first model input): plane by plane, each
      // channel with the slope its channel block gives it in the packed layout.
      runStridedBlocks(cpu, batch * channels, [&](int z) {
        // Planes are numbered batch by batch, so the remainder gives the channel: with 3 channels,
        // plane 4 is channel 1 of the second batch item. A one-dimensional tensor has channels = 1
        // and plane = 1, so each of its elements uses slope 0.
        const int c = z % channels;
        const float slope = slopeOf(c);
        const float* from = src + size_t(z) * plane;
        float* to = dst + size_t(z) * plane;
        for (int i = 0; i < plane; ++i) to[i] = from[i] < 0.0f ? from[i] * slope : from[i];
      });
      return NO_ERROR;
    }
    PreluPerChannelC4Kernel kernel = cpu->coreTable()->preluPerChannelC4;
    runStridedBlocks(cpu, quads * batch, [&](int z) {
      // A model with fewer slopes than channel blocks reads its last block's
      // slopes rather than past the slope storage.
      const int q = std::min(z / batch, slopeQuads - 1);
      kernel(dst + size_t(z) * plane * 4, src + size_t(z) * plane * 4, slopes + 4 * q, size_t(plane), 1);
    });
    return NO_ERROR;
  }

 private:
  std::unique_ptr<Tensor> slopes_;
  std::string name_;
};

// Clamps by running the bias-and-clamp kernel with a bias of zero, so that just the two limits
// affect the values. As in CPUReLU, the elements are handled as one flat run and the layout does
// not matter.
class CPUReLU6 : public Execution {
 public:
  CPUReLU6(CPUBackend* backend, float minimum, float maximum) : Execution(backend) {
    // The kernel reads these by position, so the order of the four entries must not change: the
    // limits belong in the third and fourth.
    params_[0] = 1.0f;
    params_[1] = 0.0f;
    params_[2] = minimum;
    params_[3] = maximum;
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const ErrorCode code = refuseUnlessFloat("ReLU6", inputs[0], outputs[0]);
    if (code != NO_ERROR) return code;
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    const ErrorCode held = refuseUnlessOutputHolds("ReLU6", cpu, inputs[0], outputs[0]);
    if (held != NO_ERROR) return held;
    count_ = cpu->tensorSize(inputs[0]);
    return NO_ERROR;
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    const int n = count_;
    const float* in = reinterpret_cast<const float*>(inputs[0]->host);
    float* out = reinterpret_cast<float*>(outputs[0]->host);
    const float zeroBias[4] = {0, 0, 0, 0};
    AddBiasAndClampKernel kernel = cpu->coreTable()->addBiasAndClamp;
    runGroupParts(cpu, n / 4, [&](int first, int count) {
      kernel(out + size_t(first) * 4, in + size_t(first) * 4, zeroBias, size_t(count), 0, 0, 1, params_);
    });
    // The last one to three values go through a staging group so the kernel does not touch memory
    // outside the tensors. The padding zeros are clamped as well, but they are not copied out.
    const int rest = n % 4;
    if (rest != 0) {
      float stageIn[4] = {0, 0, 0, 0}, stageOut[4];
      std::memcpy(stageIn, in + (n - rest), size_t(rest) * 4);
      kernel(stageOut, stageIn, zeroBias, 1, 0, 0, 1, params_);
      std::memcpy(out + (n - rest), stageOut, size_t(rest) * 4);
    }
    return NO_ERROR;
  }

 private:
  float params_[4];
  int count_ = 0;
};

// Computes value * scale + bias with one pair of factors per channel. Both sets sit in one static
// tensor of two rows, scales first and biases second, each padded to whole groups of four.
class CPUScale : public Execution {
 public:
  CPUScale(CPUBackend* backend, const ScaleParams* p) : Execution(backend) {
    // Missing parameters or scale data give a count of 0, which makes the padded size 0 and marks
    // the object invalid below, before the data pointer is used.
    count_ = p != nullptr && p->scaleData() != nullptr ? int(p->scaleData()->size()) : 0;
    padded_ = (count_ + 3) / 4 * 4;
    const int fb = backend->coreTable()->floatBytes;
    // The tensor is declared in bytes, so its second extent is the padded count times the float
    // size. With 5 scales and 4-byte floats each row has 32 bytes and the biases start at float 8.
    parameters_.reset(Tensor::createUnallocated({2, padded_ * fb}, kUInt8));
    if (padded_ < 1 || !acquireTensorMemory(backend, parameters_.get(), STORAGE_STATIC)) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Error for alloc buffer for CPUScale\n");
      valid_ = false;
      return;
    }
    float* rows = parameters_->data<float>();
    // Zeroing both rows first makes an absent or short bias vector mean "add nothing" and gives
    // the padding lanes defined values.
    std::memset(rows, 0, size_t(2) * padded_ * fb);
    std::memcpy(rows, p->scaleData()->data(), size_t(count_) * 4);
    if (p->biasData() != nullptr) {
      // Only as many biases as the vector holds (at most one per scale).
      const int biases = std::min<int>(count_, int(p->biasData()->size()));
      std::memcpy(rows + padded_, p->biasData()->data(), size_t(biases) * 4);
    }
  }
  ~CPUScale() override {
    if (parameters_) releaseTensorMemory(backend(), parameters_.get(), STORAGE_STATIC);
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    const Tensor* in = inputs[0];
    const bool nhwc = getTensorDescription(in)->format == DataFormat_NHWC;
    const int batch = in->dimensionCount > 0 ? in->dims[0].extent : 1;
    const int channels = nhwc ? (in->dimensionCount > 3 ? in->dims[3].extent : 1)
                              : (in->dimensionCount > 1 ? in->dims[1].extent : 1);
    int plane = 1;
    for (int i = 2; i < in->dimensionCount; ++i) plane *= in->dims[i].extent;
    const int quads = (channels + 3) / 4;
    const int paramQuads = padded_ / 4;
    const float* scales = parameters_->data<float>();
    const float* biases = scales + padded_;
    const float* src = reinterpret_cast<const float*>(in->host);
    float* dst = reinterpret_cast<float*>(outputs[0]->host);
    if (getTensorDescription(in)->format == DataFormat_NCHW) {
      // Planar channels, with the factors the packed layout would give them.
      runStridedBlocks(cpu, batch * channels, [&](int z) {
        const int c = z % channels;
        // Channels past the stored factors fall back to the last group in the same lane: with 8
        // factors channel 6 uses entry 6, while channel 9 uses 4 * 1 + 1 = 5.
        const int k = 4 * std::min(c / 4, paramQuads - 1) + c % 4;
        const float* from = src + size_t(z) * plane;
        float* to = dst + size_t(z) * plane;
        for (int i = 0; i < plane; ++i) to[i] = from[i] * scales[k] + biases[k];
      });
      return NO_ERROR;
    }
    ChannelScaleBiasC4Kernel kernel = cpu->coreTable()->channelScaleBiasC4;
    runStridedBlocks(cpu, batch * quads, [&](int z) {
      // Blocks of one channel group are adjacent across the batch, so z / batch is the group
      // number, limited to the last stored one.
      const int q = std::min(z / batch, paramQuads - 1);
      // The kernel takes the biases ahead of the scales, the reverse of their order in storage.
      // Both are plain float pointers, so swapping them would compile without complaint.
      kernel(dst + size_t(z) * 4 * plane, src + size_t(z) * 4 * plane, biases + 4 * q, scales + 4 * q,
             size_t(plane), 1);
    });
    return NO_ERROR;
  }

 private:
  int count_ = 0;
  int padded_ = 0;
  std::shared_ptr<Tensor> parameters_;
};

// Serves both ReLU and PReLU, choosing the class by how many slopes the model supplies. The op
// type is tested first because it decides which parameter table may be read.
class ReluFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op, Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    CPUBackend* cpu = static_cast<CPUBackend*>(backend);
    if (op->type() == OpType_ReLU) {
      const ReluParams* p = op->paramsAsReluParams();
      // Without parameters the slope is 0, which is the plain ReLU.
      return new CPUReLU(cpu, p != nullptr ? p->slope() : 0.0f);
    }
    const PReluParams* p = op->paramsAsPReluParams();
    const int count = p != nullptr ? p->slopeCount() : 0;
    const flatbuffers::Vector<float>* slopes = p != nullptr ? p->slope() : nullptr;
    // The slope vector must hold the slopes the count announces.
    if (slopes == nullptr || count < 1 || int(slopes->size()) < count) return nullptr;
    // A single slope needs no channel lookup, so it takes the flat CPUReLU path, which also
    // accepts 8-bit tensors; CPUPReLU takes float32 alone.
    if (count == 1) return new CPUReLU(cpu, slopes->Get(0));
    return new CPUPReLU(cpu, slopes->data(), count, op->name() != nullptr ? op->name()->str() : std::string());
  }
};

class Relu6Factory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op, Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    // The usual range of 0 to 6 applies just when the op has no parameters; otherwise both limits
    // come from the model.
    float minimum = 0.0f, maximum = 6.0f;
    if (const Relu6Params* p = op->paramsAsRelu6Params()) {
      minimum = p->minValue();
      maximum = p->maxValue();
    }
    return new CPUReLU6(static_cast<CPUBackend*>(backend), minimum, maximum);
  }
};

class ScaleFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op, Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    // Null parameters are passed on as they are: the constructor turns them into an invalid
    // object, so the caller has to look at its validity and not just at the pointer.
    return new CPUScale(static_cast<CPUBackend*>(backend), op->paramsAsScaleParams());
  }
};

}  // namespace

void registerCPUReluFactory() {
  // The registry receives a pointer, so the factory is static and outlives this call. One instance
  // can serve two op types because it holds no state.
  static const ReluFactory factory;
  registerCPUExecutionFactory(OpType_ReLU, &factory);
  registerCPUExecutionFactory(OpType_PReLU, &factory);
}

void registerCPURelu6Factory() {
  static const Relu6Factory factory;
  registerCPUExecutionFactory(OpType_ReLU6, &factory);
}

void registerCPUScaleFactory() {
  static const ScaleFactory factory;
  registerCPUExecutionFactory(OpType_Scale, &factory);
}

}  // namespace hnq
