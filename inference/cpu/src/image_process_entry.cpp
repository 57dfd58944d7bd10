/*
 * Converts camera or bitmap style pixel rows into a tensor through an image-process execution.
 * convert checks the destination, chooses the memory to write into, packs padded rows and hands
 * everything to runOnHostBuffers, which resizes and runs the execution. Device and planar
 * destinations are written through an NC4HW4 temporary and copied over afterwards. The transform
 * and the fill value are state kept between calls, so they have to be set before convert to affect
 * it.
 */
#include "hnq_cpu/image_process.h"

#include <android/log.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "hnq_core/utils.h"
#include "hnq_cpu/tensor_converter.h"
#include "hnq_kernels/core_kernel_table.h"

namespace hnq {

// Formats outside the table give 0 channels, which convert also relies on to skip row packing.
int ImageProcess::formatChannelCount(int format) {
  static const int kChannels[11] = {4, 3, 3, 1, 4, 3, 3, 3, 3, 2, 2};
  return format >= 0 && format < 11 ? kChannels[format] : 0;
}

ImageProcess::ImageProcess(const ImageProcessConfig& config) : config_(config) {
  ensureEngineRegistered();
  // The layout conversion of planar destinations reads the process-wide
  // kernel table, which a program without the interpreter never builds
  // otherwise (once only; later calls do nothing).
  initCoreKernelTable();
  execution_.reset(createImageProcessExecution(config_));
}

ImageProcess::~ImageProcess() = default;

ImageProcess* ImageProcess::create(const ImageProcessConfig& config) { return new ImageProcess(config); }

ImageProcess* ImageProcess::createWithFormats(int sourceFormat, int destFormat, const float* means, int meanCount,
                                              const float* normals, int normalCount) {
  ImageProcessConfig c;
  c.sourceFormat = sourceFormat;
  c.destFormat = destFormat;
  // The configuration holds four of each: more would write past it.
  if (means != nullptr && meanCount > 0) std::memcpy(c.mean, means, sizeof(float) * size_t(std::min(meanCount, 4)));
  if (normals != nullptr && normalCount > 0) {
    std::memcpy(c.normal, normals, sizeof(float) * size_t(std::min(normalCount, 4)));
  }
  return create(c);
}

// Keeps the matrix and its inverse in the object; the result reports only whether the execution
// accepted the matrix.
bool ImageProcess::setTransform(const TransformMatrix& m) {
  transform_ = m;
  transform_.invert(&inverse_);
  return setImageProcessTransform(execution_.get(), m);
}

// Takes width before height, while the tensor shape puts height first.
Tensor* ImageProcess::wrapHostImage(ElementType type, int width, int height, int channels, void* data) {
  return Tensor::createHost({1, height, width, channels}, type, data, DIMENSION_NHWC);
}

// A destChannels of 0 means the channel count of the configured destination format. The output
// tensor sits directly on destination, as nothing is copied back after the run.
ErrorCode ImageProcess::runOnHostBuffers(const uint8_t* source, int width, int height, void* destination,
                                         int destWidth, int destHeight, int destChannels, ElementType destType) {
  const int sourceChannels = formatChannelCount(config_.sourceFormat);
  const int targetChannels = destChannels != 0 ? destChannels : formatChannelCount(config_.destFormat);
  std::unique_ptr<Tensor> in(wrapHostImage(kUInt8, width, height, sourceChannels, const_cast<uint8_t*>(source)));
  std::unique_ptr<Tensor> out(wrapHostImage(destType, destWidth, destHeight, targetChannels, destination));
  setImageProcessPaddingValue(execution_.get(), fillValue_);
  const std::vector<Tensor*> inputs{in.get()}, outputs{out.get()};
  // Resizing on every call lets image sizes and the transform change between calls; a failed
  // resize skips execution.
  ErrorCode code = execution_->onResize(inputs, outputs);
  if (code == NO_ERROR) code = execution_->onExecute(inputs, outputs);
  return code;
}

ErrorCode ImageProcess::convert(const uint8_t* source, int width, int height, int stride, Tensor* destination) {
  if (source == nullptr || destination == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "null dest or source for image process\n");
    return MODEL_RELEASED;
  }
  Backend* backend = getTensorDescription(destination)->backend;
  if (backend == nullptr && destination->host == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Invalid Tensor, the session may not be ready\n");
    return MODEL_RELEASED;
  }
  int ow, oh, oc;
  // Dimension order 0 is batch, height, width, channel; otherwise channels come second.
  if (destination->dimensionOrder() == 0) {
    ow = destination->extent(2);
    oh = destination->extent(1);
    oc = destination->extent(3);
  } else {
    ow = destination->extent(3);
    oh = destination->extent(2);
    oc = destination->extent(1);
  }
  // The target the execution writes: a host NC4HW4 temporary for a device
  // tensor or a planar one, otherwise the destination itself.
  std::unique_ptr<Tensor> temporary;
  // A tensor without a back end counts as host memory, so it needs a host pointer, which was
  // checked above.
  const bool onDevice = backend != nullptr && backend->forwardType() != FORWARD_CPU;
  const bool planar = getTensorDescription(destination)->format == DataFormat_NCHW;
  if (onDevice) {
    temporary.reset(Tensor::createHost({1, oc, oh, ow}, destination->type, nullptr, DIMENSION_NC4HW4));
  } else if (planar) {
    temporary.reset(Tensor::createHost(destination->shape(), destination->type, nullptr, DIMENSION_NC4HW4));
  }
  Tensor* target = temporary ? temporary.get() : destination;
  if (target->host == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Invalid Tensor, the session may not be ready\n");
    return MODEL_RELEASED;
  }
  // One NC4HW4 block stores its pixels as interleaved groups of 4, so the execution can treat it
  // as a 4-channel image. A 1 x 3 x 224 x 224 target is thus written as 224 x 224 x 4.
  const int channels = getTensorDescription(target)->format == DataFormat_NC4HW4 ? 4 : oc;
  // Rows further apart than their pixels are packed first: the execution
  // reads dense rows.
  const int rowBytes = width * formatChannelCount(config_.sourceFormat);
  std::vector<uint8_t> packed;
  // With 100 pixels of 3 bytes and a stride of 320, each row keeps 300 bytes and drops 20. A
  // stride of 0, or one no larger than the row, is taken as dense.
  if (stride > rowBytes && rowBytes > 0 && height > 0) {
    packed.resize(size_t(rowBytes) * size_t(height));
    for (int y = 0; y < height; ++y) {
      std::memcpy(packed.data() + size_t(y) * size_t(rowBytes), source + size_t(y) * size_t(stride), size_t(rowBytes));
    }
    source = packed.data();
  }
  ErrorCode code = runOnHostBuffers(source, width, height, target->host, ow, oh, channels, target->type);
  // The temporary reaches the destination only after a successful run, so a failed one leaves a
  // device or planar destination untouched.
  if (code == NO_ERROR && temporary) {
    if (onDevice) {
      if (!destination->copyFromHost(temporary.get())) code = MODEL_RELEASED;
    } else if (CPUTensorConver::convert(temporary.get(), destination, nullptr, 0, 1) != 0) {
      code = MODEL_RELEASED;
    }
  }
  return code;
}

}  // namespace hnq
