// Normalisation by the data's own statistics: LayerNorm over trailing
// dimensions, Moments (per-channel plane mean and variance of a packed
// tensor) and InstanceNorm (given per-channel statistics, gamma and beta).
//
// Packed (NC4HW4) tensors on this back end keep every batch inside each
// channel group: block z of batch b starts at (z x batch + b) x plane x 4.
#include <android/log.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <memory>

#include "hnq_core/utils.h"
#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/registrations.h"
#include "hnq_cpu/ops/run_parts.h"
#include "hnq_cpu/thread_pool.h"
#include "hnq_kernels/core_kernel_table.h"

namespace hnq {

namespace {


class CPULayerNorm : public Execution {
 public:
  CPULayerNorm(CPUBackend* backend, const LayerNormParams* p) : Execution(backend) {
    if (p->axes() != nullptr) axisCount_ = int(p->axes()->size());
    group_ = p->x12();
    epsilon_ = p->x6();
    if (p->gamma() != nullptr && p->beta() != nullptr) {
      const int n = int(p->gamma()->size());
      if (int(p->beta()->size()) != n) {
        // A beta shorter than gamma would be read past its end: the op is
        // refused instead.
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Size of gamma and beta are not match in CPULayerNorm.\n");
        valid_ = false;
        return;
      }
      gamma_.reset(Tensor::createUnallocated({n}, kFloat32));
      beta_.reset(Tensor::createUnallocated({n}, kFloat32));
      if (!acquireTensorMemory(backend, gamma_.get(), STORAGE_STATIC)) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Out of memory when gamma is acquired in CPULayerNorm.\n");
        gamma_.reset();
        valid_ = false;
        return;
      }
      if (!acquireTensorMemory(backend, beta_.get(), STORAGE_STATIC)) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Out of memory when beta is acquired in CPULayerNorm.\n");
        beta_.reset();
        valid_ = false;
        return;
      }
      if (n > 0) {
        std::memcpy(gamma_->host, p->gamma()->data(), size_t(n) * 4);
        std::memcpy(beta_->host, p->beta()->data(), size_t(n) * 4);
      }
      hasGammaBeta_ = true;
      gammaCount_ = n;
    }
  }
  ~CPULayerNorm() override {
    if (gamma_) releaseTensorMemory(backend(), gamma_.get(), STORAGE_STATIC);
    if (beta_) releaseTensorMemory(backend(), beta_.get(), STORAGE_STATIC);
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (inputs.empty() || outputs.empty()) return NOT_SUPPORTED;
    const Tensor* in = inputs[0];
    const int k = in->dimensionCount;
    // Counted in 64 bits: the group count and the extents come from the
    // model, and rows or row counts that leave int are refused.
    int64_t inner = 1, outer = 1;
    const auto times = [](int64_t a, int64_t b) { return a > INT32_MAX || b > INT32_MAX ? int64_t(INT32_MAX) + 1 : a * b; };
    if (group_ >= 2) {
      int64_t rest = 1;
      for (int i = 1; i < k; ++i) rest = times(rest, in->dims[i].extent);
      // More groups than a batch holds elements would make empty rows, as
      // many as the model's group count says: a run of nothing that takes
      // as long as a tensor of that many rows.
      if (group_ > rest) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "LayerNorm: %d groups for %lld elements per batch\n",
                            group_, static_cast<long long>(rest));
        return NOT_SUPPORTED;
      }
      outer = times(group_, k > 0 ? in->dims[0].extent : 1);
      inner = rest / group_;
    } else {
      const int m = std::min(axisCount_, k);
      for (int i = 0; i < k - m; ++i) outer = times(outer, in->dims[i].extent);
      for (int i = k - m; i < k; ++i) inner = times(inner, in->dims[i].extent);
    }
    if (inner < 0 || outer < 0 || inner > INT32_MAX || outer > INT32_MAX) return NOT_SUPPORTED;
    inner_ = int(inner), outer_ = int(outer);
    // Gamma and beta are read per row element: they must cover the row.
    if (hasGammaBeta_ && gammaCount_ < inner_) return NOT_SUPPORTED;
    if (int64_t(outer_) * inner_ * 4 > in->byteSize() || in->byteSize() > outputs[0]->byteSize()) return NOT_SUPPORTED;
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (inputs.empty() || outputs.empty()) return NOT_SUPPORTED;
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    const float* in = inputs[0]->data<float>();
    float* out = outputs[0]->data<float>();
    const float* gamma = hasGammaBeta_ ? gamma_->data<float>() : nullptr;
    const float* beta = hasGammaBeta_ ? beta_->data<float>() : nullptr;
    const int inner = inner_;
    const float eps = epsilon_;
    runCPUParts(cpu, outer_, [&](int r) {
      layerNormVector(out + size_t(r) * inner, in + size_t(r) * inner, gamma, beta, size_t(inner), eps);
    });
    return NO_ERROR;
  }

 private:
  int axisCount_ = 0, group_ = 1, inner_ = 1, outer_ = 1, gammaCount_ = 0;
  float epsilon_ = 0.0f;
  std::unique_ptr<Tensor> gamma_, beta_;
  bool hasGammaBeta_ = false;
};

struct PackedPlanes {
  int batch = 1, blocks = 1, plane = 1;
};

PackedPlanes packedPlanesOf(const Tensor* x, const Tensor* channelSource) {
  PackedPlanes p;
  const bool nhwc = getTensorDescription(x)->format == DataFormat_NHWC;
  p.batch = x->dimensionCount > 0 ? x->dims[0].extent : 1;
  const int c = channelSource->dimensionCount > (nhwc ? 3 : 1) ? channelSource->dims[nhwc ? 3 : 1].extent : 1;
  p.blocks = (c + 3) / 4;
  p.plane = 1;
  for (int i = 2; i < x->dimensionCount; ++i) p.plane *= x->dims[i].extent;
  return p;
}

// Per-lane mean of each block's plane vectors, one batch at a time.
void planeMeans(const CPUBackend* cpu, const float* src, float* means, const PackedPlanes& p) {
  // An empty plane has mean 0 (no division by zero).
  const float r = p.plane > 0 ? 1.0f / float(p.plane) : 0.0f;
  for (int b = 0; b < p.batch; ++b) {
    runCPUParts(cpu, p.blocks, [&](int z) {
      const size_t block = size_t(z) * p.batch + b;
      const float* s = src + block * p.plane * 4;
      float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int i = 0; i < p.plane; ++i) {
        for (int l = 0; l < 4; ++l) acc[l] += s[size_t(i) * 4 + l];
      }
      for (int l = 0; l < 4; ++l) means[block * 4 + l] = acc[l] * r;
    });
  }
}

class CPUMoments : public Execution {
 public:
  explicit CPUMoments(CPUBackend* backend) : Execution(backend) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (inputs.empty() || outputs.size() < 2) return NOT_SUPPORTED;
    const Tensor* x = inputs[0];
    if (getTensorDescription(x)->format != DataFormat_NC4HW4 || x->type != kFloat32) return NOT_SUPPORTED;
    planes_ = packedPlanesOf(x, outputs[0]);
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    // The statistics hold one four-lane vector per block and batch; the
    // input's blocks must come from the same channel count.
    const int64_t stats = int64_t(planes_.batch) * planes_.blocks * 4;
    for (int k = 0; k < 2; ++k) {
      if (cpu->tensorSize(outputs[k]) < stats) return NOT_SUPPORTED;
    }
    if (cpu->tensorSize(x) < stats * planes_.plane) return NOT_SUPPORTED;
    scratch_.reset(new Tensor(x, DIMENSION_NC4HW4, false));
    getTensorDescription(scratch_.get())->format = DataFormat_NC4HW4;
    if (!acquireTensorMemory(backend(), scratch_.get(), STORAGE_DYNAMIC)) return OUT_OF_MEMORY;
    releaseTensorMemory(backend(), scratch_.get(), STORAGE_DYNAMIC);
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    const PackedPlanes p = planes_;
    const float* x = inputs[0]->data<float>();
    float* mean = outputs[0]->data<float>();
    float* var = outputs[1]->data<float>();
    float* dev = scratch_->data<float>();
    planeMeans(cpu, x, mean, p);
    for (int b = 0; b < p.batch; ++b) {
      runCPUParts(cpu, p.blocks, [&](int z) {
        const size_t block = size_t(z) * p.batch + b;
        const float* s = x + block * p.plane * 4;
        float* d = dev + block * p.plane * 4;
        for (int i = 0; i < p.plane; ++i) {
          for (int l = 0; l < 4; ++l) {
            const float v = s[size_t(i) * 4 + l] - mean[block * 4 + l];
            d[size_t(i) * 4 + l] = v * v;
          }
        }
      });
    }
    planeMeans(cpu, dev, var, p);
    return NO_ERROR;
  }

 private:
  PackedPlanes planes_;
  std::unique_ptr<Tensor> scratch_;
};

// Reciprocal square-root estimate of about 9 bits (relative error below
// 1/256): the exponent-halving seed with one Newton step, no refinement.
float reciprocalSqrtEstimate(float v) {
  if (!(v > 0.0f)) return v == 0.0f ? INFINITY : NAN;
  if (std::isinf(v)) return 0.0f;
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  bits = 0x5f3759dfu - (bits >> 1);
  float y;
  std::memcpy(&y, &bits, 4);
  return y * (1.5f - 0.5f * v * y * y);
}

class CPUInstanceNorm : public Execution {
 public:
  // The op's channel count is only a claim of the model's: the per-channel
  // arrays are sized at resize from the tensor, so a count far beyond the
  // tensor costs no memory. Only the values the model carries are kept.
  CPUInstanceNorm(CPUBackend* backend, const BatchNormParams* p) : Execution(backend) {
    channels_ = p != nullptr ? std::max(0, p->channels()) : 0;
    if (p != nullptr && p->scaleData() != nullptr) {
      const int n = std::min(channels_, int(p->scaleData()->size()));
      for (int i = 0; i < n; ++i) scale_.push_back(p->scaleData()->Get(i));
    }
    if (p != nullptr && p->biasData() != nullptr) {
      const int n = std::min(channels_, int(p->biasData()->size()));
      for (int i = 0; i < n; ++i) bias_.push_back(p->biasData()->Get(i));
    }
    epsilon_ = p != nullptr ? p->epsilon() : 0.001f;
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 3 || outputs.empty()) return NOT_SUPPORTED;
    const Tensor* x = inputs[0];
    if (getTensorDescription(x)->format != DataFormat_NC4HW4 || x->type != kFloat32) return NOT_SUPPORTED;
    planes_ = packedPlanesOf(x, x);
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    const int64_t stats = int64_t(planes_.batch) * planes_.blocks * 4;
    // The per-channel arrays, statistics and output must cover every block.
    const int64_t padded = int64_t(planes_.blocks) * 4;
    if ((int64_t(channels_) + 3) / 4 * 4 < padded) return NOT_SUPPORTED;
    gamma_.assign(size_t(padded), 0.0f);
    beta_.assign(size_t(padded), 0.0f);
    std::copy_n(scale_.begin(), std::min(scale_.size(), gamma_.size()), gamma_.begin());
    std::copy_n(bias_.begin(), std::min(bias_.size(), beta_.size()), beta_.begin());
    if (cpu->tensorSize(inputs[1]) < stats || cpu->tensorSize(inputs[2]) < stats) return NOT_SUPPORTED;
    if (cpu->tensorSize(outputs[0]) < cpu->tensorSize(x)) return NOT_SUPPORTED;
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    const PackedPlanes p = planes_;
    const float* x = inputs[0]->data<float>();
    const float* mean = inputs[1]->data<float>();
    const float* var = inputs[2]->data<float>();
    float* y = outputs[0]->data<float>();
    for (int b = 0; b < p.batch; ++b) {
      runCPUParts(cpu, p.blocks, [&](int z) {
        const size_t block = size_t(z) * p.batch + b;
        float m[4], s[4], bb[4];
        for (int l = 0; l < 4; ++l) {
          m[l] = mean[block * 4 + l];
          s[l] = gamma_[size_t(z) * 4 + l] * reciprocalSqrtEstimate(var[block * 4 + l] + epsilon_);
          bb[l] = beta_[size_t(z) * 4 + l];
        }
        const float* src = x + block * p.plane * 4;
        float* dst = y + block * p.plane * 4;
        for (int i = 0; i < p.plane; ++i) {
          for (int l = 0; l < 4; ++l) dst[size_t(i) * 4 + l] = std::fma(src[size_t(i) * 4 + l] - m[l], s[l], bb[l]);
        }
      });
    }
    return NO_ERROR;
  }

 private:
  int channels_ = 0;
  std::vector<float> scale_, bias_;  // as the model carries them
  std::vector<float> gamma_, beta_;  // padded to the tensor's channel blocks
  float epsilon_ = 0.001f;
  PackedPlanes planes_;
};

class LayerNormFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp* op,
                      Backend* backend) const override {
    const LayerNormParams* p = op->paramsAsLayerNormParams();
    if (p == nullptr || inputs.empty() || outputs.empty() || inputs[0]->type != kFloat32) return nullptr;
    auto* e = new CPULayerNorm(static_cast<CPUBackend*>(backend), p);
    if (!e->valid()) {
      delete e;
      return nullptr;
    }
    return e;
  }
};

class MomentsFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>& outputs, const ModelOp*,
                      Backend* backend) const override {
    if (outputs.size() < 2) return nullptr;
    return new CPUMoments(static_cast<CPUBackend*>(backend));
  }
};

class InstanceNormFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&, const ModelOp* op,
                      Backend* backend) const override {
    if (inputs.size() < 3) return nullptr;
    return new CPUInstanceNorm(static_cast<CPUBackend*>(backend), op->paramsAsBatchNormParams());
  }
};

}  // namespace

void registerCPUNormalizationFactories() {
  static const LayerNormFactory layerNorm;
  static const MomentsFactory moments;
  static const InstanceNormFactory instanceNorm;
  registerCPUExecutionFactory(OpType_InstanceNorm, &instanceNorm);
  registerCPUExecutionFactory(OpType_Moments, &moments);
  registerCPUExecutionFactory(OpType_LayerNorm, &layerNorm);
}

}  // namespace hnq
