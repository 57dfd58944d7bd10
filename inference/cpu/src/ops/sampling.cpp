// GridSample: an NC4HW4 float tensor sampled at a grid of normalised
// coordinates (bilinear or nearest, zero or border padding).
// CropAndResize: boxes cut out of a batch of NHWC float images and resampled
// to one crop size (bilinear or nearest), an extrapolation value where a box
// reaches outside its image.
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

namespace hnq {

namespace {

// Resamples float images at fractional positions with two executions, each checking layouts,
// element types and shapes in onResize so that onExecute need not repeat those checks.
// CPUGridSample leaves the arithmetic to the backend's kernel table: per batch, one call turns the
// grid into sampling coordinates in cache_, then pool threads interpolate separate output rows
// from them. CPUCropAndResize needs no scratch and computes its crop pixels itself on the calling
// thread. The factories build the executions, with defaults for missing parameters, and the
// register functions hand the factories to the backend.
class CPUGridSample : public Execution {
 public:
  CPUGridSample(CPUBackend* backend, int sampleMode, int paddingMode, bool alignCorners)
      : Execution(backend), sampleMode_(sampleMode), paddingMode_(paddingMode), alignCorners_(alignCorners) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    const Tensor* grid = inputs[1];
    const Tensor* out = outputs[0];
    if (in->dimensionCount != 4 || grid->dimensionCount != 4 || out->dimensionCount != 4) return NOT_SUPPORTED;
    // The map and the output are read and written as float channel blocks
    // of four (the packed layout) and the grid as floats: another layout or
    // element type would be addressed past its buffer.
    if (getTensorDescription(in)->format != DataFormat_NC4HW4 ||
        getTensorDescription(out)->format != DataFormat_NC4HW4 || in->type != kFloat32 || out->type != kFloat32 ||
        grid->type != kFloat32) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "GridSample: the map and output must be packed float tensors, the grid float\n");
      return NOT_SUPPORTED;
    }
    // The grid must hold an (x, y) pair for every output pixel of every batch.
    if (grid->dims[0].extent != in->dims[0].extent || grid->dims[3].extent != 2 ||
        grid->dims[1].extent != out->dims[2].extent || grid->dims[2].extent != out->dims[3].extent ||
        out->dims[0].extent != in->dims[0].extent || out->dims[1].extent != in->dims[1].extent) {
      return NOT_SUPPORTED;
    }
    const int OH = out->dims[2].extent, OW = out->dims[3].extent;
    // Holds two floats per output pixel of a single batch, so a 3 x 4 output takes 24 floats
    // whatever the batch count. The floor of 1 keeps an empty output from asking for a tensor of
    // no elements.
    cache_.reset(Tensor::createUnallocated({std::max(1, OH * OW * 2)}, kFloat32));
    if (!acquireTensorMemory(backend(), cache_.get(), STORAGE_DYNAMIC)) return OUT_OF_MEMORY;
    // Released as soon as it is reserved: onExecute refills the coordinates before reading them,
    // so nothing in this memory has to survive between runs.
    releaseTensorMemory(backend(), cache_.get(), STORAGE_DYNAMIC);
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    const Tensor* in = inputs[0];
    const Tensor* grid = inputs[1];
    Tensor* out = outputs[0];
    const int N = in->dims[0].extent, C4 = (in->dims[1].extent + 3) / 4;
    const int IH = in->dims[2].extent, IW = in->dims[3].extent;
    const int OH = out->dims[2].extent, OW = out->dims[3].extent;
    // An empty map has no pixel to interpolate from, so the output is plain zeros. The host
    // pointer is tested because an output may come without memory here.
    if (IH < 1 || IW < 1) {
      if (out->host != nullptr) std::memset(out->host, 0, size_t(out->byteSize()));
      return NO_ERROR;
    }
    const int T = std::max(1, cpu->threadNumber());
    const size_t inPlane = size_t(IH) * IW * 4, outPlane = size_t(OH) * OW * 4;
    float* coords = cache_->data<float>();
    for (int n = 0; n < N; ++n) {
      // Fills coords for batch n and overwrites those of batch n - 1, so the rows of one batch
      // must be finished before the next pass of this loop.
      cpu->coreTable()->gridSampleCoordinates(coords, grid->data<float>() + size_t(n) * grid->dims[0].stride, IH, IW, OH, OW,
                            size_t(grid->dims[1].stride), alignCorners_);
      CPUPoolTask task;
      task.partCount = T;
      // Part t takes rows t, t + T, t + 2T and so on: with T = 4 and OH = 10, part 1 handles rows
      // 1, 5 and 9. No row belongs to two parts, so the writes need no lock, and a part with t >=
      // OH does nothing.
      task.function = [&, n](int t) {
        for (int y = t; y < OH; y += T) {
          // The pointers address channel block 0 of batch n, and the kernel gets the distance to
          // the next block. Blocks of one batch lie N planes apart (with N = 2, batch 1 owns
          // planes 1, 3, 5), hence the strides of N * inPlane and N * outPlane.
          cpu->coreTable()->gridSampleInterpolate(out->data<float>() + nc4PlaneIndex(n, 0, N) * outPlane + size_t(y) * OW * 4,
                                in->data<float>() + nc4PlaneIndex(n, 0, N) * inPlane, coords + size_t(2) * y * OW,
                                IH, IW, OW, C4, size_t(N) * inPlane, size_t(N) * outPlane, sampleMode_ == 1,
                                paddingMode_ == 0);
        }
      };
      // The task refers to locals of this method and reads the shared coords, so the loop relies
      // on the call returning after the parts are done.
      CPUThreadPool::runTask(std::move(task), cpu->taskSlot());
    }
    return NO_ERROR;
  }

 private:
  int sampleMode_, paddingMode_;
  bool alignCorners_;
  std::unique_ptr<Tensor> cache_;
};

class GridSampleFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op, Backend* backend) const override {
    if (inputs.size() < 2 || outputs.empty()) return nullptr;
    // Sampling needs the kernel table's interpolation step; a table built
    // without it cannot run the op.
    if (static_cast<CPUBackend*>(backend)->coreTable()->gridSampleInterpolate == nullptr) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Don't has function for CPUGridSample\n");
      return nullptr;
    }
    const GridSampleParams* p = op->paramsAsGridSampleParams();
    // An op without parameters runs with both modes 0 and corners not aligned.
    return new CPUGridSample(static_cast<CPUBackend*>(backend), p ? p->sampleMode() : 0, p ? p->paddingMode() : 0,
                             p ? p->alignCorners() : false);
  }
};

// A half goes away from zero, so 2.5 gives 3, whatever rounding mode the processor is set to.
inline float roundHalfAway(float v) { return std::round(v); }

class CPUCropAndResize : public Execution {
 public:
  CPUCropAndResize(CPUBackend* backend, int method, float extrapolation)
      : Execution(backend), method_(method), extrapolation_(extrapolation) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* image = inputs[0];
    const Tensor* out = outputs[0];
    if (image->dimensionCount != 4 || out->dimensionCount != 4) return NOT_SUPPORTED;
    // The image and the crops are read and written as planar float pixels,
    // the boxes as floats and the indices as int32: another element type or
    // the packed layout would be addressed past the buffers (or misread).
    if (image->type != kFloat32 || out->type != kFloat32 || inputs[1]->type != kFloat32 ||
        inputs[2]->type != kInt32 || getTensorDescription(image)->format == DataFormat_NC4HW4 ||
        getTensorDescription(out)->format == DataFormat_NC4HW4) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "CropAndResize: the image and output must be planar float tensors, the boxes float, "
                          "the indices int32\n");
      return NOT_SUPPORTED;
    }
    const int boxes = out->dims[0].extent;
    // Every box needs four coordinates and an index, and the crop's channels
    // cannot exceed the image's.
    if (inputs[1]->byteSize() < int64_t(boxes) * 16 || inputs[2]->byteSize() < int64_t(boxes) * 4 ||
        out->dims[3].extent > image->dims[3].extent) {
      return NOT_SUPPORTED;
    }
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* image = inputs[0];
    const float* boxes = inputs[1]->data<float>();
    const int32_t* index = inputs[2]->data<int32_t>();
    Tensor* out = outputs[0];
    const int B = image->dims[0].extent, IH = image->dims[1].extent, IW = image->dims[2].extent,
              ID = image->dims[3].extent;
    const int NB = out->dims[0].extent, CH = out->dims[1].extent, CW = out->dims[2].extent,
              D = out->dims[3].extent;
    // A box whose index names no image is skipped below and keeps these zeros; it does not get the
    // extrapolation value.
    std::memset(out->host, 0, size_t(out->byteSize()));
    const float* img = image->data<float>();
    float* dst = out->data<float>();
    for (int i = 0; i < NB; ++i) {
      const int b = index[i];
      if (b < 0 || b >= B) continue;
      const float y1 = boxes[4 * i], x1 = boxes[4 * i + 1], y2 = boxes[4 * i + 2], x2 = boxes[4 * i + 3];
      // Maps the first crop row to y1 * (IH - 1) and the last to y2 * (IH - 1). With IH = 5, CH =
      // 3 and a box from 0 to 1, sy is 4 / 2 = 2 and the rows read 0, 2 and 4. If y2 < y1 the step
      // is negative and the crop is flipped. A single row would divide by zero, so it is taken
      // from the box centre instead.
      const float sy = CH >= 2 ? (y2 - y1) * float(IH - 1) / float(CH - 1) : 0.0f;
      const float sx = CW >= 2 ? (x2 - x1) * float(IW - 1) / float(CW - 1) : 0.0f;
      for (int r = 0; r < CH; ++r) {
        const float inY = CH >= 2 ? std::fmaf(float(r), sy, y1 * float(IH - 1))
                                  : float(0.5 * (double(y1) + double(y2)) * double(IH - 1));
        float* row = dst + size_t(i * CH + r) * CW * D;
        // Written as a negated range test so that a NaN position also takes the extrapolation
        // value. What passes lies in 0 to IH - 1, which keeps the floor, ceiling and rounded rows
        // below inside the image.
        if (!(inY >= 0.0f && inY <= float(IH - 1))) {
          std::fill(row, row + size_t(CW) * D, extrapolation_);
          continue;
        }
        for (int k = 0; k < CW; ++k) {
          const float inX = CW >= 2 ? std::fmaf(float(k), sx, x1 * float(IW - 1))
                                    : float(0.5 * (double(x1) + double(x2)) * double(IW - 1));
          float* o = row + size_t(k) * D;
          if (!(inX >= 0.0f && inX <= float(IW - 1))) {
            std::fill(o, o + D, extrapolation_);
            continue;
          }
          // Steps by the image's own channel count ID, not D: a crop with fewer channels takes the
          // first D of the pixel.
          auto at = [&](int y, int x) { return img + ((size_t(b) * IH + y) * IW + x) * ID; };
          if (method_ == 0) {
            // On a whole position floor and ceiling agree, so the last row, IH - 1, does not reach
            // for a row IH. A position of 2.25 blends rows 2 and 3 with fy = 0.25.
            const float ty = std::floor(inY), by = std::ceil(inY), fy = inY - ty;
            const float lx = std::floor(inX), rx = std::ceil(inX), fx = inX - lx;
            const float* TL = at(int(ty), int(lx));
            const float* TR = at(int(ty), int(rx));
            const float* BL = at(int(by), int(lx));
            const float* BR = at(int(by), int(rx));
            for (int d = 0; d < D; ++d) {
              const float top = std::fmaf(TR[d] - TL[d], fx, TL[d]);
              // The inner step gives bottom minus top directly. With TL = 0, TR = 4, BL = 8, BR =
              // 12, fx = 0.5 and fy = 0.25, top is 2, the difference is 2 + 6 = 8 and the result
              // is 8 * 0.25 + 2 = 4.
              o[d] = std::fmaf(std::fmaf(BR[d] - BL[d], fx, BL[d] - top), fy, top);
            }
          } else if (method_ == 1) {
            std::memcpy(o, at(int(roundHalfAway(inY)), int(roundHalfAway(inX))), size_t(D) * 4);
          }
        }
      }
    }
    return NO_ERROR;
  }

 private:
  int method_;
  float extrapolation_;
};

class CropAndResizeFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op, Backend* backend) const override {
    // The execution reads the image, the boxes and the indices without looking at the input count
    // again.
    if (inputs.size() < 3 || outputs.empty()) return nullptr;
    const CropAndResizeParams* p = op->paramsAsCropAndResizeParams();
    return new CPUCropAndResize(static_cast<CPUBackend*>(backend), p ? p->method() : 0,
                                p ? p->extrapolationValue() : 0.0f);
  }
};

}  // namespace

void registerCPUGridSampleFactory() {
  // Static because the registry is given its address, which has to stay valid after this function
  // returns.
  static const GridSampleFactory factory;
  registerCPUExecutionFactory(OpType_GridSample, &factory);
}

void registerCPUCropAndResizeFactory() {
  static const CropAndResizeFactory factory;
  registerCPUExecutionFactory(OpType_CropAndResize, &factory);
}

}  // namespace hnq
