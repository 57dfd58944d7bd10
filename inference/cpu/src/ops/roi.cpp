// ROIPooling (maximum over integer bins) and ROIAlign (average or maximum of
// bilinear samples inside each bin) over an NC4HW4 feature map. Regions come
// as rows (batch, x1, y1, x2, y2), or (x1, y1, x2, y2) with a separate int32
// batch input for ROIAlign; the output plane of region r and channel block c
// is block c * R + r, like every NC4HW4 tensor of the back end.
//
// A region naming a batch outside the feature map gets a zero output (its
// index comes from data and would read outside the map).
#include <android/log.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>

#include "hnq_core/utils.h"
#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/registrations.h"
#include "hnq_cpu/ops/vision_util.h"

namespace hnq {

namespace {

// The batch index of a region row, -1 when it names no batch of the map.
int batchOf(float v, int N) { return v >= 0.0f && v < float(N) ? int(v) : -1; }

// Samples per bin and axis: the ratio, or the bin's extent rounded up, held
// at 256 so a hostile region cannot make a bin endless.
int samplesPerBin(int ratio, float extent, int pooled) {
  if (ratio >= 1) return std::min(ratio, 256);
  const float q = std::ceil(extent / float(pooled));
  return q >= 256.0f ? 256 : (q >= 1.0f ? int(q) : 1);
}

class CPURoiBase : public Execution {
 public:
  CPURoiBase(CPUBackend* backend, const RoiPoolingParams* p)
      : Execution(backend),
        pooledWidth_(p ? p->pooledWidth() : 0),
        pooledHeight_(p ? p->pooledHeight() : 0),
        spatialScale_(p ? p->spatialScale() : 0.0f),
        samplingRatio_(p ? p->samplingRatio() : -1),
        aligned_(p ? p->aligned() : false),
        poolType_(p ? p->poolType() : 1) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* map = inputs[0];
    const Tensor* rois = inputs[1];
    const Tensor* out = outputs[0];
    if (map->dimensionCount != 4 || out->dimensionCount != 4 || rois->dimensionCount < 2) return NOT_SUPPORTED;
    // The map and the region rows are read as floats (the regions copied
    // whole into a float scratch): another element type would be read past
    // its end.
    if (map->type != kFloat32 || rois->type != kFloat32) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "ROI pooling: the feature map and regions must be float\n");
      return NOT_SUPPORTED;
    }
    // The map is read and the output written as packed float planes.
    if (out->type != kFloat32 || getTensorDescription(map)->format != DataFormat_NC4HW4 ||
        getTensorDescription(out)->format != DataFormat_NC4HW4) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "ROI pooling: the feature map and output must be packed float planes\n");
      return NOT_SUPPORTED;
    }
    const int R = rois->dims[0].extent;
    int columns = 1;
    for (int i = 1; i < rois->dimensionCount; ++i) columns *= rois->dims[i].extent;
    const int needed = inputs.size() >= 3 && separateBatch() ? 4 : 5;
    // Every region row must hold its coordinates; the output holds R regions
    // of the map's channels.
    if (columns < needed || out->dims[0].extent != R || out->dims[1].extent != map->dims[1].extent ||
        out->dims[2].extent != pooledHeight_ || out->dims[3].extent != pooledWidth_ ||
        (needed == 4 && inputs[2]->byteSize() < int64_t(R) * 4)) {
      return NOT_SUPPORTED;
    }
    std::vector<int> shape(size_t(rois->dimensionCount));
    for (int i = 0; i < rois->dimensionCount; ++i) shape[size_t(i)] = rois->dims[i].extent;
    scratch_.reset(Tensor::createUnallocated(shape, kFloat32, DIMENSION_NCHW));
    if (!acquireTensorMemory(backend(), scratch_.get(), STORAGE_DYNAMIC)) return OUT_OF_MEMORY;
    releaseTensorMemory(backend(), scratch_.get(), STORAGE_DYNAMIC);
    return NO_ERROR;
  }

 protected:
  virtual bool separateBatch() const { return false; }

  struct Extents {
    int N, C4, H, W, R, PH, PW, rowStride;
    size_t inPlane, outPlane;
  };
  // Feature map batch, channel blocks and plane; region count and the
  // output plane.
  Extents extentsOf(const Tensor* map, const Tensor* out) const {
    Extents e;
    e.N = map->dims[0].extent;
    e.C4 = (map->dims[1].extent + 3) / 4;
    e.H = map->dims[2].extent;
    e.W = map->dims[3].extent;
    e.R = out->dims[0].extent;
    e.PH = pooledHeight_;
    e.PW = pooledWidth_;
    e.rowStride = scratch_->dims[0].stride;
    e.inPlane = size_t(e.H) * e.W * 4;
    e.outPlane = size_t(pooledHeight_) * pooledWidth_ * 4;
    return e;
  }

  // The region rows as a planar float copy; false for an unknown layout.
  bool copyRois(const Tensor* rois) {
    const DataFormat f = getTensorDescription(rois)->format;
    float* dst = scratch_->data<float>();
    if (f == DataFormat_NCHW) {
      std::memcpy(dst, rois->host, size_t(scratch_->byteSize()));
      return true;
    }
    if (f != DataFormat_NC4HW4) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "rois dimension format: %d not supported now!", int(f));
      return false;
    }
    const int R = rois->dims[0].extent, C = rois->dims[1].extent;
    int area = 1;
    for (int i = 2; i < rois->dimensionCount; ++i) area *= rois->dims[i].extent;
    const float* src = rois->data<float>();
    for (int r = 0; r < R; ++r)
      for (int c = 0; c < C; ++c)
        for (int p = 0; p < area; ++p)
          dst[(size_t(r) * C + c) * area + p] = src[(nc4PlaneIndex(r, c / 4, R) * area + p) * 4 + c % 4];
    return true;
  }

  int pooledWidth_, pooledHeight_;
  float spatialScale_;
  int samplingRatio_;
  bool aligned_;
  int poolType_;
  std::unique_ptr<Tensor> scratch_;
};

class CPUROIPooling : public CPURoiBase {
 public:
  using CPURoiBase::CPURoiBase;

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (!copyRois(inputs[1])) return NOT_SUPPORTED;
    const Tensor* map = inputs[0];
    Tensor* out = outputs[0];
    const Extents e = extentsOf(map, out);
    for (int i = 0; i < e.R; ++i) {
      const float* row = scratch_->data<float>() + size_t(i) * e.rowStride;
      const int b = batchOf(row[0], e.N);
      const bool valid = b >= 0;
      // Corners held within +-2^24 keep the extents below in int32.
      auto corner = [&](float v) {
        return std::min(std::max(clampToInt(std::round(spatialScale_ * v)), -(1 << 24)), 1 << 24);
      };
      const int startW = corner(row[1]), startH = corner(row[2]);
      const int endW = corner(row[3]), endH = corner(row[4]);
      const int roiW = endW < startW ? 1 : endW - startW + 1, roiH = endH < startH ? 1 : endH - startH + 1;
      const float binW = float(roiW) / float(e.PW), binH = float(roiH) / float(e.PH);
      for (int c = 0; c < e.C4; ++c) {
        float* o = out->data<float>() + nc4PlaneIndex(i, c, e.R) * e.outPlane;
        if (!valid) {
          std::memset(o, 0, e.outPlane * 4);
          continue;
        }
        const float* plane = map->data<float>() + nc4PlaneIndex(b, c, e.N) * e.inPlane;
        float ys = 0.0f;
        for (int ph = 0; ph < e.PH; ++ph, ys += binH) {
          const int hs = std::min(std::max(startH + int(std::floor(ys)), 0), e.H);
          const int he = std::min(std::max(startH + int(std::ceil(ys + binH)), 0), e.H);
          float xs = 0.0f;
          for (int pw = 0; pw < e.PW; ++pw, xs += binW) {
            const int ws = std::min(std::max(startW + int(std::floor(xs)), 0), e.W);
            const int we = std::min(std::max(startW + int(std::ceil(xs + binW)), 0), e.W);
            float* v = o + (size_t(ph) * e.PW + pw) * 4;
            if (he <= hs || we <= ws) {
              std::memset(v, 0, 16);
              continue;
            }
            float m[4] = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
            for (int y = hs; y < he; ++y)
              for (int x = ws; x < we; ++x)
                for (int l = 0; l < 4; ++l) m[l] = std::max(m[l], plane[(size_t(y) * e.W + x) * 4 + l]);
            std::memcpy(v, m, 16);
          }
        }
      }
    }
    return NO_ERROR;
  }
};

class CPUROIAlign : public CPURoiBase {
 public:
  using CPURoiBase::CPURoiBase;

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (!copyRois(inputs[1])) return NOT_SUPPORTED;
    if (poolType_ != 0 && poolType_ != 1) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "pooling mode: %d not supported now!", poolType_);
      return NOT_SUPPORTED;
    }
    const Tensor* map = inputs[0];
    Tensor* out = outputs[0];
    const Extents e = extentsOf(map, out);
    const bool separate = inputs.size() >= 3;
    for (int i = 0; i < e.R; ++i) {
      const float* row = scratch_->data<float>() + size_t(i) * e.rowStride;
      int b;
      if (separate) {
        b = inputs[2]->data<int32_t>()[i];
      } else {
        b = batchOf(row[0], e.N);
        ++row;
      }
      if (b < 0 || b >= e.N) {
        for (int c = 0; c < e.C4; ++c) std::memset(out->data<float>() + nc4PlaneIndex(i, c, e.R) * e.outPlane, 0, e.outPlane * 4);
        continue;
      }
      const float offset = aligned_ ? -0.5f : 0.0f;
      const float startW = std::fmaf(row[0], spatialScale_, offset);
      const float startH = std::fmaf(row[1], spatialScale_, offset);
      float roiW = std::fmaf(row[2], spatialScale_, -(row[0] * spatialScale_));
      float roiH = std::fmaf(row[3], spatialScale_, -(row[1] * spatialScale_));
      if (!aligned_) {
        roiW = std::max(roiW, 1.0f);
        roiH = std::max(roiH, 1.0f);
      }
      const float binW = roiW / float(e.PW), binH = roiH / float(e.PH);
      const int gridW = samplesPerBin(samplingRatio_, roiW, e.PW);
      const int gridH = samplesPerBin(samplingRatio_, roiH, e.PH);
      const float inverse = 1.0f / float(gridH * gridW);
      const float stepH = binH / float(gridH), stepW = binW / float(gridW);
      // A sample beyond one pixel outside the map is 0. The sample rows and
      // columns of a bin are classified once for all channels: a bin whose
      // rows or columns all lie outside holds 0 (its average and maximum of
      // zeros), and a row outside adds zeros only, so neither is visited
      // sample by sample. A huge or non-finite box (a hostile scale) would
      // otherwise cost 256 x 256 samples per bin far outside the map.
      float ys[256], xs[256];
      bool rowIn[256], colIn[256];
      for (int ph = 0; ph < e.PH; ++ph) {
        const float yBin = std::fmaf(float(ph), binH, startH);
        bool anyRow = false;
        for (int iy = 0; iy < gridH; ++iy) {
          ys[iy] = float(double(yBin) + (iy + 0.5) * double(stepH));
          rowIn[iy] = ys[iy] >= -1.0f && ys[iy] <= float(e.H);
          anyRow = anyRow || rowIn[iy];
        }
        for (int pw = 0; pw < e.PW; ++pw) {
          const float xBin = std::fmaf(float(pw), binW, startW);
          bool anyCol = false;
          for (int ix = 0; ix < gridW; ++ix) {
            xs[ix] = float(double(xBin) + (ix + 0.5) * double(stepW));
            colIn[ix] = xs[ix] >= -1.0f && xs[ix] <= float(e.W);
            anyCol = anyCol || colIn[ix];
          }
          for (int c = 0; c < e.C4; ++c) {
            float* d = out->data<float>() + nc4PlaneIndex(i, c, e.R) * e.outPlane + (size_t(ph) * e.PW + pw) * 4;
            if (!anyRow || !anyCol) {
              for (int l = 0; l < 4; ++l) d[l] = 0.0f;
              continue;
            }
            const float* plane = map->data<float>() + nc4PlaneIndex(b, c, e.N) * e.inPlane;
            float acc[4] = {0, 0, 0, 0};
            float m[4] = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
            for (int iy = 0; iy < gridH; ++iy) {
              if (!rowIn[iy]) {
                // Zeros only: the sum keeps its value, the maximum meets 0.
                for (int l = 0; l < 4; ++l) m[l] = std::max(m[l], 0.0f);
                continue;
              }
              for (int ix = 0; ix < gridW; ++ix) {
                float v[4];
                sample(plane, e.H, e.W, ys[iy], xs[ix], v);
                for (int l = 0; l < 4; ++l) {
                  acc[l] += v[l];
                  m[l] = std::max(m[l], v[l]);
                }
              }
            }
            for (int l = 0; l < 4; ++l) d[l] = poolType_ == 1 ? acc[l] * inverse : m[l];
          }
        }
      }
    }
    return NO_ERROR;
  }

 protected:
  bool separateBatch() const override { return true; }

 private:
  // One bilinear sample; positions beyond one pixel outside the map give 0.
  static void sample(const float* plane, int H, int W, float y, float x, float v[4]) {
    if (!(y >= -1.0f && y <= float(H) && x >= -1.0f && x <= float(W))) {
      v[0] = v[1] = v[2] = v[3] = 0.0f;
      return;
    }
    y = std::max(y, 0.0f);
    x = std::max(x, 0.0f);
    int yl = int(y), xl = int(x), yh, xh;
    if (yl >= H - 1) {
      yl = yh = H - 1;
      y = float(yl);
    } else {
      yh = yl + 1;
    }
    if (xl >= W - 1) {
      xl = xh = W - 1;
      x = float(xl);
    } else {
      xh = xl + 1;
    }
    const float ly = y - float(yl), lx = x - float(xl);
    const float w1 = (1.0f - lx) * (1.0f - ly), w2 = lx * (1.0f - ly), w3 = (1.0f - lx) * ly, w4 = lx * ly;
    const float* p1 = plane + (size_t(yl) * W + xl) * 4;
    const float* p2 = plane + (size_t(yl) * W + xh) * 4;
    const float* p3 = plane + (size_t(yh) * W + xl) * 4;
    const float* p4 = plane + (size_t(yh) * W + xh) * 4;
    for (int l = 0; l < 4; ++l) {
      float s = p1[l] * w1;
      s = std::fmaf(p2[l], w2, s);
      s = std::fmaf(p3[l], w3, s);
      v[l] = std::fmaf(p4[l], w4, s);
    }
  }
};

template <typename Exec>
class RoiFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op, Backend* backend) const override {
    if (inputs.size() < 2 || outputs.empty()) return nullptr;
    return new Exec(static_cast<CPUBackend*>(backend), op->paramsAsRoiPoolingParams());
  }
};

}  // namespace

void registerCPUROIPoolingFactory() {
  static const RoiFactory<CPUROIPooling> factory;
  registerCPUExecutionFactory(OpType_ROIPooling, &factory);
}

void registerCPUROIAlignFactory() {
  static const RoiFactory<CPUROIAlign> factory;
  registerCPUExecutionFactory(OpType_ROIAlign, &factory);
}

}  // namespace hnq
