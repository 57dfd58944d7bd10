// Interp: resizes the two spatial dimensions of an NC4HW4 float tensor with
// nearest, bilinear, cubic or rounded-nearest sampling. The source coordinate
// of output index i on an axis is i * scale + offset (one fused multiply-add);
// the pairs arrive ready in the op's parameters.
//
// Every kernel works on whole 4-float vectors of one channel block. Plane
// (n, block c) of an NC4HW4 tensor of batch N starts at (c * N + n) * H * W * 4
// floats: the back end keeps all batches inside each channel block.
//
// All coordinate tables and row caches are planned at resize (tables in
// static storage, row caches reserved in the dynamic plan); a run allocates
// nothing.
#include <android/log.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "hnq_core/utils.h"
#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/registrations.h"
#include "hnq_cpu/ops/vision_util.h"
#include "hnq_cpu/thread_pool.h"
#include "hnq_kernels/quantized_kernels.h"

namespace hnq {

namespace {

inline int clampIndex(int v, int last) { return v < 0 ? 0 : (v > last ? last : v); }

// A source coordinate as an int, held within two of the axis' ends (taps
// further out clamp the same way; a model's scale can make any float, and a
// NaN counts as 0).
inline int coordinateToInt(float v, int last) {
  if (!(v == v)) return 0;
  if (v < -2.0f) return -2;
  if (v > float(last) + 2.0f) return last + 2;
  return int(v);
}

class CPUInterp : public Execution {
 public:
  CPUInterp(CPUBackend* backend, float widthScale, float heightScale, float widthOffset, float heightOffset,
            int method)
      : Execution(backend),
        widthScale_(widthScale),
        heightScale_(heightScale),
        widthOffset_(widthOffset),
        heightOffset_(heightOffset),
        method_(method) {}

  ~CPUInterp() override { releaseTables(); }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (method_ < 1 || method_ > 4) return NO_ERROR;
    CPUBackend* cpu = static_cast<CPUBackend*>(backend());
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    if (in->dimensionCount < 4 || out->dimensionCount < 4) return NOT_SUPPORTED;
    // The kernels read and write packed float planes of one batch and channel
    // count: a model can give the tensors any element type or layout.
    if (in->type != kFloat32 || out->type != kFloat32) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "Interp: tensors of element code %d, %d bits (output %d, %d bits) are not supported\n",
                          in->type.code, in->type.bits, out->type.code, out->type.bits);
      return NOT_SUPPORTED;
    }
    if (getTensorDescription(in)->format != DataFormat_NC4HW4 ||
        getTensorDescription(out)->format != DataFormat_NC4HW4 || in->dims[0].extent != out->dims[0].extent ||
        in->dims[1].extent != out->dims[1].extent) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "Interp: tensors not packed or of other batch and channel counts are not supported\n");
      return NOT_SUPPORTED;
    }
    const int IH = in->dims[2].extent, IW = in->dims[3].extent;
    const int OH = out->dims[2].extent, OW = out->dims[3].extent;
    if (IH < 1 || IW < 1) return NOT_SUPPORTED;
    releaseTables();
    // Tables: column pairs or quadruples with their fractions, row likewise.
    const int taps = method_ == 3 ? 4 : (method_ == 2 ? 2 : 1);
    widthPosition_.reset(Tensor::createUnallocated({taps * std::max(OW, 1)}, kInt32));
    widthFactor_.reset(Tensor::createUnallocated({std::max(OW, 1)}, kFloat32));
    heightPosition_.reset(Tensor::createUnallocated({taps * std::max(OH, 1)}, kInt32));
    heightFactor_.reset(Tensor::createUnallocated({std::max(OH, 1)}, kFloat32));
    for (Tensor* t : {widthPosition_.get(), widthFactor_.get(), heightPosition_.get(), heightFactor_.get()}) {
      if (!acquireTensorMemory(cpu, t, STORAGE_STATIC)) return OUT_OF_MEMORY;
      ++tablesHeld_;
    }
    fillAxis(widthPosition_->data<int32_t>(), widthFactor_->data<float>(), OW, IW, widthScale_, widthOffset_, true);
    fillAxis(heightPosition_->data<int32_t>(), heightFactor_->data<float>(), OH, IH, heightScale_,
             heightOffset_, false);
    // Row caches: two rows (bilinear) or four (cubic) of OW vectors per part.
    const int threads = std::max(1, cpu->threadNumber());
    if (method_ == 2 || method_ == 3) {
      lineBuffer_.reset(Tensor::createUnallocated({taps * 4 * std::max(OW, 1) * threads}, kFloat32));
      if (!acquireTensorMemory(cpu, lineBuffer_.get(), STORAGE_DYNAMIC)) return OUT_OF_MEMORY;
      releaseTensorMemory(cpu, lineBuffer_.get(), STORAGE_DYNAMIC);
    }
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (method_ < 1 || method_ > 4) return NOT_SUPPORTED;
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const int N = in->dims[0].extent;
    const int C4 = (in->dims[1].extent + 3) / 4;
    const int IH = in->dims[2].extent, IW = in->dims[3].extent;
    const int OH = out->dims[2].extent, OW = out->dims[3].extent;
    if (OH < 1 || OW < 1 || N < 1 || C4 < 1) return NO_ERROR;
    const float* src = in->data<float>();
    float* dst = out->data<float>();
    const size_t inPlane = size_t(IH) * IW * 4, outPlane = size_t(OH) * OW * 4;
    const int threads = std::max(1, cpu->threadNumber());
    for (int n = 0; n < N; ++n) {
      CPUPoolTask task;
      if (method_ == 2 || method_ == 3) {
        task.partCount = threads;
        task.function = [&, n](int t) {
          float* rows = lineBuffer_->data<float>() + size_t(t) * (method_ == 2 ? 8 : 16) * OW;
          for (int c = t; c < C4; c += threads) {
            const float* s = src + nc4PlaneIndex(n, c, N) * inPlane;
            float* d = dst + nc4PlaneIndex(n, c, N) * outPlane;
            if (method_ == 2) {
              bilinearPlane(s, d, rows, IW, OH, OW);
            } else {
              cubicPlane(s, d, rows, IW, OH, OW);
            }
          }
        };
      } else {
        task.partCount = C4;
        task.function = [&, n](int c) {
          const float* s = src + nc4PlaneIndex(n, c, N) * inPlane;
          float* d = dst + nc4PlaneIndex(n, c, N) * outPlane;
          const int32_t* col = widthPosition_->data<int32_t>();
          const int32_t* row = heightPosition_->data<int32_t>();
          for (int y = 0; y < OH; ++y) {
            const float* sr = s + size_t(row[y]) * IW * 4;
            float* dr = d + size_t(y) * OW * 4;
            for (int x = 0; x < OW; ++x) std::memcpy(dr + size_t(x) * 4, sr + size_t(col[x]) * 4, 16);
          }
        };
      }
      CPUThreadPool::runTask(std::move(task), cpu->taskSlot());
    }
    return NO_ERROR;
  }

 private:
  void releaseTables() {
    Tensor* tables[4] = {widthPosition_.get(), widthFactor_.get(), heightPosition_.get(), heightFactor_.get()};
    for (int i = 0; i < tablesHeld_; ++i) releaseTensorMemory(backend(), tables[i], STORAGE_STATIC);
    tablesHeld_ = 0;
  }

  // Source taps and fractions of one axis for the op's method.
  void fillAxis(int32_t* pos, float* factor, int outExtent, int inExtent, float scale, float offset,
                bool widthAxis) const {
    const int last = inExtent - 1;
    for (int i = 0; i < outExtent; ++i) {
      const float fi = float(i);
      switch (method_) {
        case 1: {
          pos[i] = clampIndex(coordinateToInt(std::floor(std::fmaf(fi, scale, offset)), last), last);
          factor[i] = 0.0f;
          break;
        }
        case 4: {
          // The two axes add the rounding half differently: the width joins
          // it to the offset first, the height to the product.
          const float s = widthAxis ? std::fmaf(fi, scale, offset + 0.499f) : std::fmaf(fi, scale, 0.499f) + offset;
          pos[i] = clampIndex(coordinateToInt(std::floor(s), last), last);
          factor[i] = 0.0f;
          break;
        }
        case 2: {
          const float s = std::fmaf(fi, scale, offset);
          const float f = std::floor(s);
          const int k = coordinateToInt(f, last);
          pos[2 * i] = clampIndex(k, last);
          pos[2 * i + 1] = clampIndex(k + 1, last);
          factor[i] = s - f;
          break;
        }
        default: {
          // The integer part is truncated toward zero, the fraction taken
          // against the floor.
          const float s = std::fmaf(fi, scale, offset);
          const int k = coordinateToInt(s, last);
          for (int j = 0; j < 4; ++j) pos[4 * i + j] = clampIndex(k - 1 + j, last);
          factor[i] = s - std::floor(s);
          break;
        }
      }
    }
  }

  // One source row interpolated horizontally into a cache row.
  void bilinearRow(const float* srcRow, float* cache, int OW) const {
    const int32_t* col = widthPosition_->data<int32_t>();
    const float* fx = widthFactor_->data<float>();
    for (int x = 0; x < OW; ++x) {
      const float* a = srcRow + size_t(col[2 * x]) * 4;
      const float* b = srcRow + size_t(col[2 * x + 1]) * 4;
      const float f = fx[x];
      for (int l = 0; l < 4; ++l) cache[x * 4 + l] = std::fmaf(f, b[l], a[l] * (1.0f - f));
    }
  }

  void bilinearPlane(const float* s, float* d, float* rows, int IW, int OH, int OW) const {
    const int32_t* rowPos = heightPosition_->data<int32_t>();
    const float* fy = heightFactor_->data<float>();
    int key[2] = {-1, -1};
    float* slot[2] = {rows, rows + size_t(4) * OW};
    for (int y = 0; y < OH; ++y) {
      const int need[2] = {rowPos[2 * y], rowPos[2 * y + 1]};
      const float* serve[2];
      serveRows(s, IW, OW, need, 2, key, slot, serve, [this](const float* sr, float* cache, int ow) {
        bilinearRow(sr, cache, ow);
      });
      const float f = fy[y];
      float* dr = d + size_t(y) * OW * 4;
      for (int i = 0; i < OW * 4; ++i) dr[i] = std::fmaf(serve[1][i], f, serve[0][i] * (1.0f - f));
    }
  }

  // Finds or fills the cache rows of the `count` source rows an output row
  // needs: a slot already holding a row serves it; otherwise the first slot
  // neither taken for this output row nor holding a row it needs is refilled.
  template <typename Fill>
  static void serveRows(const float* s, int IW, int OW, const int* need, int count, int* key, float** slot,
                        const float** serve, Fill fill) {
    bool taken[4] = {false, false, false, false};
    for (int k = 0; k < count; ++k) {
      int hit = -1;
      for (int j = 0; j < count && hit < 0; ++j)
        if (key[j] == need[k]) hit = j;
      if (hit < 0) {
        for (int j = 0; j < count && hit < 0; ++j) {
          bool needed = false;
          for (int m = 0; m < count; ++m) needed = needed || key[j] == need[m];
          if (!taken[j] && !needed) hit = j;
        }
        key[hit] = need[k];
        fill(s + size_t(need[k]) * IW * 4, slot[hit], OW);
      }
      taken[hit] = true;
      serve[k] = slot[hit];
    }
  }

  void cubicPlane(const float* s, float* d, float* rows, int IW, int OH, int OW) const {
    const int32_t* col = widthPosition_->data<int32_t>();
    const float* tx = widthFactor_->data<float>();
    const int32_t* rowPos = heightPosition_->data<int32_t>();
    const float* ty = heightFactor_->data<float>();
    int key[4] = {-1, -1, -1, -1};
    float* slot[4];
    for (int j = 0; j < 4; ++j) slot[j] = rows + size_t(j) * 4 * OW;
    for (int y = 0; y < OH; ++y) {
      const float* serve[4];
      serveRows(s, IW, OW, rowPos + 4 * y, 4, key, slot, serve, [&](const float* sr, float* cache, int ow) {
        cubicResampleRowC4(sr, cache, col, tx, size_t(ow));
      });
      cubicBlendLinesC4(d + size_t(y) * OW * 4, serve[0], serve[1], serve[2], serve[3], ty + y, size_t(OW));
    }
  }

  float widthScale_, heightScale_, widthOffset_, heightOffset_;
  int method_;
  std::unique_ptr<Tensor> widthPosition_, widthFactor_, heightPosition_, heightFactor_, lineBuffer_;
  int tablesHeld_ = 0;
};

class InterpFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op, Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    const InterpParams* p = op->paramsAsInterpParams();
    // An op without its parameters resizes with method 0, which every run
    // refuses, instead of reading an absent table.
    if (p == nullptr) return new CPUInterp(static_cast<CPUBackend*>(backend), 0, 0, 0, 0, 0);
    return new CPUInterp(static_cast<CPUBackend*>(backend), p->widthScale(), p->heightScale(), p->widthOffset(),
                         p->heightOffset(), p->resizeType());
  }
};

}  // namespace

void registerCPUInterpFactory() {
  static const InterpFactory factory;
  registerCPUExecutionFactory(OpType_Interp, &factory);
}

}  // namespace hnq
