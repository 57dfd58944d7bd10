// ImageProcess: an 8-bit image to a tensor, through a transform, an optional
// pixel-format conversion and an optional normalisation to floats. Each
// output row goes in chunks of at most 256 pixels: a sampler reads the source
// pixels along the line the transform maps the chunk to, a converter changes
// the format, a normaliser makes floats. With wrap set, the part of the line
// outside the image is clipped off and filled with the padding value.
//
// A YUV source (NV21, NV12, I420) is a one-channel tensor holding the Y plane
// followed by the chroma planes: 3/2 of the luma height rows of the luma
// width, luma height and width even.
#include <android/log.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "hnq_core/transform_matrix.h"
#include "hnq_core/utils.h"
#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/image_process_execution.h"
#include "hnq_cpu/ops/registrations.h"
#include "hnq_kernels/core_kernel_table.h"
#include "hnq_kernels/image_kernels.h"

namespace hnq {

namespace {

constexpr int kChunk = 256;
constexpr int kCacheBytes = 1024;

using Converter = void (*)(const uint8_t* src, uint8_t* dst, size_t count);

template <bool kBgr, bool kYuv>
void toYUV(const uint8_t* s, uint8_t* d, size_t n) { convertRGBToYUV(s, d, n, kBgr, kYuv); }
template <bool kBgr>
void toXYZ(const uint8_t* s, uint8_t* d, size_t n) { convertRGBToXYZ(s, d, n, kBgr); }
template <bool kBgr, bool kFull>
void toHSV(const uint8_t* s, uint8_t* d, size_t n) { convertRGBToHSV(s, d, n, kBgr, kFull); }
template <bool kBgr>
void to555(const uint8_t* s, uint8_t* d, size_t n) { convertRGBToBGR555(s, d, n, kBgr); }
template <bool kBgr>
void to565(const uint8_t* s, uint8_t* d, size_t n) { convertRGBToBGR565(s, d, n, kBgr); }
void copyLuma(const uint8_t* s, uint8_t* d, size_t n) { std::memmove(d, s, n); }

// The converter of a (source, destination) pair, nullptr when missing. The
// NV21 converters and the red-blue swap of 4-byte pixels come from the
// kernel table, so the back end's forms (NEON on aarch64) run.
Converter chooseConverter(int src, int dst, const CoreKernelTable& kernels) {
  const bool bgr = src == IMAGE_BGR;
  if ((src == IMAGE_RGB || src == IMAGE_BGR) && dst >= IMAGE_YCrCb && dst != IMAGE_YUV_NV21 &&
      dst != IMAGE_YUV_NV12 && dst != IMAGE_YUV_I420) {
    switch (dst) {
      case IMAGE_YCrCb: return bgr ? toYUV<true, false> : toYUV<false, false>;
      case IMAGE_YUV: return bgr ? toYUV<true, true> : toYUV<false, true>;
      case IMAGE_HSV: return bgr ? toHSV<true, false> : toHSV<false, false>;
      case IMAGE_HSV_FULL: return bgr ? toHSV<true, true> : toHSV<false, true>;
      case IMAGE_XYZ: return bgr ? toXYZ<true> : toXYZ<false>;
      case IMAGE_BGR555: return bgr ? to555<true> : to555<false>;
      case IMAGE_BGR565: return bgr ? to565<true> : to565<false>;
      default: return nullptr;
    }
  }
  if (isYuvFormat(src)) {
    switch (dst) {
      case IMAGE_RGBA: return kernels.convertNV21ToRGBA;
      case IMAGE_RGB: return kernels.convertNV21ToRGB;
      case IMAGE_BGR: return kernels.convertNV21ToBGR;
      case IMAGE_GRAY: return copyLuma;
      case IMAGE_BGRA: return kernels.convertNV21ToBGRA;
      default: return nullptr;
    }
  }
  const Converter swapC4 = kernels.swapRedBlueC4;
  const Converter table[5][5] = {
      // to RGBA, RGB, BGR, GRAY, BGRA
      {nullptr, convertRGBAToRGB, convertRGBAToBGR, convertRGBAToGray, swapC4},         // from RGBA
      {convertRGBToRGBA, nullptr, swapRedBlueC3, convertRGBToGray, nullptr},            // from RGB
      {nullptr, swapRedBlueC3, nullptr, convertBGRToGray, convertRGBToRGBA},            // from BGR
      {convertGrayToRGBA, convertGrayToRGB, convertGrayToRGB, nullptr, convertGrayToRGBA},  // from GRAY
      {swapC4, convertRGBAToBGR, convertRGBAToRGB, convertBGRAToGray, nullptr},         // from BGRA
  };
  if (src < 0 || src > 4 || dst < 0 || dst > 4) return nullptr;
  return table[src][dst];
}

PixelSampler chooseSampler(int format, int filter, bool copy) {
  const bool bilinear = filter == 1;
  switch (format) {
    case IMAGE_RGBA:
    case IMAGE_BGRA:
      return copy ? sampleNearestPixelC4 : (bilinear ? sampleBilinearC4Wrapper : sampleNearestC4Wrapper);
    case IMAGE_RGB:
    case IMAGE_BGR:
      return copy ? sampleNearestPixelC3 : (bilinear ? sampleBilinearC3 : sampleNearestC3);
    case IMAGE_GRAY:
      return copy ? sampleNearestPixelC1 : (bilinear ? sampleBilinearC1Wrapper : sampleNearestC1Wrapper);
    case IMAGE_YUV_NV21: return copy ? copyNV21Row : sampleNearestNV21;
    case IMAGE_YUV_NV12: return copy ? copyNV12RowToNV21 : sampleNearestNV12;
    case IMAGE_YUV_I420: return copy ? copyI420RowToNV21 : sampleNearestI420;
    default: return nullptr;
  }
}

class CPUImageProcess : public Execution {
 public:
  CPUImageProcess(Backend* backend, const ImageProcessParams* p) : Execution(backend) {
    if (p != nullptr) {
      filterType_ = p->filterType();
      sourceFormat_ = p->sourceFormat();
      destinationFormat_ = p->destinationFormat();
      wrap_ = p->wrap();
      paddingValue_ = uint8_t(p->paddingValue());
      // Short vectors keep the defaults of their missing entries.
      copyFloats(p->mean(), mean_, 4);
      copyFloats(p->normScale(), normal_, 4);
      // A short vector keeps the identity's missing entries.
      float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      copyFloats(p->transform(), m, 9);
      transform_.setValues(m);
    }
    // A singular map keeps the identity as its inverse.
    if (!transform_.invert(&inverse_)) inverse_.reset();
  }

  // An execution that no model op describes: driven directly by ImageProcess
  // over host buffers.
  explicit CPUImageProcess(const ImageProcessConfig& c) : Execution(nullptr) {
    filterType_ = c.filter;
    sourceFormat_ = c.sourceFormat;
    destinationFormat_ = c.destFormat;
    wrap_ = c.wrap;
    for (int i = 0; i < 4; ++i) {
      mean_[i] = c.mean[i];
      normal_[i] = c.normal[i];
    }
  }

  // The map from output to source pixels; false (previous inverse kept) when
  // it cannot be inverted.
  bool setTransform(const TransformMatrix& m) {
    transform_ = m;
    return transform_.invert(&inverse_);
  }
  void setPaddingValue(uint8_t v) { paddingValue_ = v; }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    if (in->dimensionCount != 4 || out->dimensionCount != 4 || in->type.bits != 8 || in->type.code == 2) {
      return NOT_SUPPORTED;
    }
    imageSize(in, &IH_, &IW_, &IC_);
    imageSize(out, &OH_, &OW_, &OC_);
    floatOutput_ = out->type == kFloat32;
    const bool yuv = isYuvFormat(sourceFormat_);
    if (yuv) {
      // The tensor's rows: luma rows, then half as many chroma rows.
      if (IC_ != 1 || IH_ % 3 != 0 || IW_ % 2 != 0) return NOT_SUPPORTED;
      IH_ = IH_ / 3 * 2;
    }
    if (IH_ < 1 || IW_ < 1 || OH_ < 0 || OW_ < 0 || OC_ < 1) return NOT_SUPPORTED;
    const bool copy = transform_.isIdentity() && IW_ >= OW_ && IH_ >= OH_;
    sampler_ = chooseSampler(sourceFormat_, filterType_, copy);
    if (sampler_ == nullptr) {
      __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "Don't support sampler for format:%d, type:%d",
                          sourceFormat_, int(filterType_));
      return MODEL_RELEASED;
    }
    // A pixel of the source format must fit the tensor's channels, so no
    // row is read past its end.
    const int sourceBytes = imageFormatBytes(sourceFormat_);
    if (!yuv && IC_ < sourceBytes) return NOT_SUPPORTED;
    const CoreKernelTable& kernels = kernelTable();
    converter_ = nullptr;
    if (sourceFormat_ != destinationFormat_) {
      converter_ = chooseConverter(sourceFormat_, destinationFormat_, kernels);
      if (converter_ == nullptr) return MODEL_RELEASED;
    } else if (yuv) {
      // An NV21-ordered line is no pixel layout of the output.
      return NOT_SUPPORTED;
    }
    normalizer_ = nullptr;
    int written = imageFormatBytes(destinationFormat_) * (floatOutput_ ? 0 : 1);
    if (floatOutput_) {
      if (destinationFormat_ < 0 || destinationFormat_ > 4) return MODEL_RELEASED;
      const bool c4 = OC_ == 4;
      switch (destinationFormat_) {
        case IMAGE_RGBA:
        case IMAGE_BGRA:
          normalizer_ = normalizePixelsC4Planar;
          written = 4;
          break;
        case IMAGE_RGB:
        case IMAGE_BGR:
          normalizer_ = c4 ? kernels.normalizePixelsC4 : kernels.normalizePixelsC3;
          written = c4 ? 4 : 3;
          break;
        default:
          // Gray into four lanes: the wrapper over the chosen form of the
          // gray normaliser, which has no table word.
          normalizer_ = c4 ? normalizeGrayToC4Lanes : kernels.normalizePixelsC1;
          written = c4 ? 4 : 1;
          break;
      }
    } else if (out->type.bits != 8) {
      return NOT_SUPPORTED;
    }
    // Every pixel written must fit the output pixel, and the image the tensors.
    // In double: the extents come from the model and their product can pass int64.
    const double outBytes = double(OH_) * OW_ * OC_ * out->type.bytes();
    const double inBytes = yuv ? double(yuvImageBytes(IW_, IH_)) : double(IH_) * IW_ * IC_;
    if (written > OC_ || double(out->byteSize()) < outBytes || double(in->byteSize()) < inBytes) return NOT_SUPPORTED;
    // Pixels narrower than the output's (three bytes into four channels, one
    // float into three) are spread to the output's pitch, the rest zeroed.
    writtenElements_ = written;
    spread_ = written < OC_;
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const uint8_t* src = inputs[0]->data<uint8_t>();
    uint8_t* outBase = outputs[0]->data<uint8_t>();
    const int elementBytes = outputs[0]->type.bytes();
    const bool yuv = isYuvFormat(sourceFormat_);
    const int sourceBytes = imageFormatBytes(sourceFormat_);
    for (int y = 0; y < OH_; ++y) {
      for (int h = 0; h < OW_; h += kChunk) {
        const int len = std::min(kChunk, OW_ - h);
        uint8_t* dst = outBase + (size_t(y) * OW_ + h) * OC_ * elementBytes;
        uint8_t* last = spread_ ? reinterpret_cast<uint8_t*>(spreadCache_) : dst;
        uint8_t* normSource = normalizer_ != nullptr ? convertCache_ : last;
        uint8_t* sampleTarget = converter_ != nullptr ? sampleCache_ : normSource;
        float p0x, p0y, p1x, p1y;
        mapPoint(transform_, float(h), float(y), &p0x, &p0y);
        mapPoint(transform_, float(h + len), float(y), &p1x, &p1y);
        const float dx = p1x - p0x, dy = p1y - p0y;
        int B = 0, A = len;
        if (wrap_ == 1) {
          clipLine(p0x, p0y, p1x, p1y, h, len, &B, &A);
          mapPoint(transform_, float(h + B), float(y), &p0x, &p0y);
          if (B > 0 || A < len) {
            if (!yuv) {
              std::memset(sampleTarget, paddingValue_, size_t(B) * sourceBytes);
              std::memset(sampleTarget + size_t(A) * sourceBytes, paddingValue_, size_t(len - A) * sourceBytes);
            } else {
              std::memset(sampleTarget, paddingValue_, size_t(len));
              std::memset(sampleTarget + len, 128, size_t(len + 1) & ~size_t(1));
            }
          }
        }
        if (A > B) {
          SamplerArgs a{src, sampleTarget, {p0x, p0y, dx / float(len), dy / float(len)},
                        size_t(B), size_t(A - B), size_t(len), IW_, IH_, IW_ * (yuv ? 1 : IC_)};
          sampler_(a);
        }
        if (converter_ != nullptr) converter_(sampleCache_, normSource, size_t(len));
        if (normalizer_ != nullptr) normalizer_(convertCache_, reinterpret_cast<float*>(last), mean_, normal_, size_t(len));
        if (spread_) {
          const size_t pixelBytes = size_t(writtenElements_) * size_t(elementBytes);
          const size_t outPixelBytes = size_t(OC_) * size_t(elementBytes);
          for (int k = 0; k < len; ++k) {
            std::memcpy(dst + size_t(k) * outPixelBytes, last + size_t(k) * pixelBytes, pixelBytes);
            std::memset(dst + size_t(k) * outPixelBytes + pixelBytes, 0, outPixelBytes - pixelBytes);
          }
        }
      }
    }
    return NO_ERROR;
  }

 private:
  // The back end's kernel table; the process-wide one for an execution
  // driven over host buffers, which has no back end.
  const CoreKernelTable& kernelTable() const {
    if (backend() != nullptr) return *static_cast<const CPUBackend*>(backend())->coreTable();
    initCoreKernelTable();
    return *getCoreKernelTable();
  }

  static void mapPoint(const TransformMatrix& m, float x, float y, float* ox, float* oy) {
    float p[2];
    m.mapSinglePoint(x, y, p);
    *ox = p[0];
    *oy = p[1];
  }

  static void copyFloats(const flatbuffers::Vector<float>* v, float* dst, int n) {
    if (v == nullptr) return;
    for (int i = 0; i < n && i < int(v->size()); ++i) dst[i] = v->Get(flatbuffers::uoffset_t(i));
  }

  // Height, width and channels of an NHWC tensor, or of an NCHW-ordered one.
  static void imageSize(const Tensor* t, int* H, int* W, int* C) {
    if (getTensorDescription(t)->format == DataFormat_NHWC) {
      *H = t->dims[1].extent;
      *W = t->dims[2].extent;
      *C = t->dims[3].extent;
    } else {
      *H = t->dims[2].extent;
      *W = t->dims[3].extent;
      *C = t->dims[1].extent;
    }
  }

  int outcode(float x, float y) const {
    int c = 0;
    if (x < 0) c |= 1;
    if (x > float(IW_ - 1)) c |= 2;
    if (y < 0) c |= 4;
    if (y > float(IH_ - 1)) c |= 8;
    return c;
  }

  // Output column of a source point, through the inverse map, as a double
  // held inside int range.
  double columnOf(float x, float y) const {
    float cx, cy;
    mapPoint(inverse_, x, y, &cx, &cy);
    const double c = double(cx);
    if (!(c == c)) return 0.0;
    return std::min(std::max(c, -1e9), 1e9);
  }

  // Clips the segment P0-P1 of a chunk to the image: B is the first pixel
  // inside, A the end.
  void clipLine(float x0, float y0, float x1, float y1, int h, int len, int* Bout, int* Aout) const {
    const float dx = x1 - x0, dy = y1 - y0;
    const float k = (dx >= -0.01f && dx <= 0.01f) ? 0.0f : dy / dx;
    const float m = (k >= -0.01f && k <= 0.01f) ? 0.0f : dx / dy;
    int c0 = outcode(x0, y0), c1 = outcode(x1, y1);
    int B = 0, A = len;
    // Each pass moves one point onto an edge, so a few passes end it; a
    // position that does not settle (NaN, huge slopes) clips the whole chunk.
    int pass = 0;
    for (; (c0 | c1) != 0 && pass < 16; ++pass) {
      if ((c0 & c1) != 0) {
        B = A;
        break;
      }
      const bool first = c0 != 0;
      float& x = first ? x0 : x1;
      float& y = first ? y0 : y1;
      const int code = first ? c0 : c1;
      const float xo = x, yo = y;
      if (code & 1) {
        x = 0;
        y = y - xo * k;
      } else if (code & 2) {
        x = float(IW_ - 1);
        y = (float(IW_ - 1) - xo) * k + y;
      } else if (code & 8) {
        y = float(IH_ - 1);
        x = (float(IH_ - 1) - yo) * m + x;
      } else {
        x = x - yo * m;
        y = 0;
      }
      const double c = columnOf(x, y);
      if (first) {
        B = int(std::round(c)) - h;
        c0 = outcode(x, y);
      } else {
        A = int(std::floor(c)) - h + 1;
        c1 = outcode(x, y);
      }
    }
    if ((c0 | c1) != 0) B = A;
    A = std::max(0, std::min(A, len));
    B = std::max(0, std::min(B, A));
    *Bout = B;
    *Aout = A;
  }

  int filterType_ = 0;
  int sourceFormat_ = 0, destinationFormat_ = 0;
  int wrap_ = 0;
  uint8_t paddingValue_ = 0;
  float mean_[4] = {0, 0, 0, 0};
  float normal_[4] = {1, 1, 1, 1};
  TransformMatrix transform_, inverse_;
  int IH_ = 0, IW_ = 0, IC_ = 0, OH_ = 0, OW_ = 0, OC_ = 0;
  bool floatOutput_ = false;
  PixelSampler sampler_ = nullptr;
  Converter converter_ = nullptr;
  PixelNormalizer normalizer_ = nullptr;
  // The sample and convert caches: 256 pixels of 4 bytes, or 256 Y samples
  // and 256 chroma bytes.
  alignas(16) uint8_t sampleCache_[kCacheBytes] = {};
  alignas(16) uint8_t convertCache_[kCacheBytes] = {};
  // A chunk's finished pixels before they are spread: up to four floats each.
  alignas(16) float spreadCache_[kChunk * 4] = {};
  int writtenElements_ = 0;
  bool spread_ = false;
};

class ImageProcessFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp* op,
                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    return new CPUImageProcess(backend, op != nullptr ? op->paramsAsImageProcessParams() : nullptr);
  }
};

}  // namespace

Execution* createImageProcessExecution(const ImageProcessConfig& config) { return new CPUImageProcess(config); }

bool setImageProcessTransform(Execution* execution, const TransformMatrix& m) {
  return static_cast<CPUImageProcess*>(execution)->setTransform(m);
}

void setImageProcessPaddingValue(Execution* execution, uint8_t value) {
  static_cast<CPUImageProcess*>(execution)->setPaddingValue(value);
}

void registerCPUImageProcessFactory() {
  static const ImageProcessFactory factory;
  registerCPUExecutionFactory(OpType_ImageProcess, &factory);
}

}  // namespace hnq
