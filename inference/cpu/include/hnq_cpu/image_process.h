// The engine's entry for turning a caller's 8-bit image into the contents of
// a tensor: format conversion, resampling through a TransformMatrix with a
// filter and a wrap mode, and, for float destinations, a per-channel mean and
// scale. The CPU image-process execution does the pixel work; this class
// drives it directly over host buffers.
#pragma once

#include <cstdint>
#include <memory>

#include "hnq_core/backend.h"
#include "hnq_core/tensor.h"
#include "hnq_core/transform_matrix.h"
#include "hnq_cpu/ops/image_process_execution.h"

namespace hnq {

class ImageProcess {
 public:
  // Channels per image-format code: codes 0 to 10 have 4, 3, 3, 1, 4, 3, 3,
  // 3, 3, 2, 2; every other code 0.
  static int formatChannelCount(int format);

  static ImageProcess* create(const ImageProcessConfig& config);
  // Filter and wrap 0; the first meanCount means and normalCount normals
  // (at most four each) replace the defaults 0 and 1.
  static ImageProcess* createWithFormats(int sourceFormat, int destFormat, const float* means = nullptr,
                                         int meanCount = 0, const float* normals = nullptr, int normalCount = 0);
  ~ImageProcess();
  ImageProcess(const ImageProcess&) = delete;
  ImageProcess& operator=(const ImageProcess&) = delete;

  // m maps destination pixel positions to source positions. False when m
  // cannot be inverted: the previous inverse then stays in the execution.
  bool setTransform(const TransformMatrix& m);
  const TransformMatrix& transform() const { return transform_; }
  const ImageProcessConfig& config() const { return config_; }

  // Converts the height x width source image (rows stride bytes apart; 0 or
  // less than a row's bytes means dense rows) into destination. 10 for a
  // null argument or a destination without storage, else the execution's
  // result.
  ErrorCode convert(const uint8_t* source, int width, int height, int stride, Tensor* destination);
  // Runs the execution from a dense source image into host memory holding a
  // destination of the given size, channel count (0: the destination
  // format's) and element type.
  ErrorCode runOnHostBuffers(const uint8_t* source, int width, int height, void* destination, int destWidth,
                             int destHeight, int destChannels, ElementType destType);

  // A host tensor {1, height, width, channels} in NHWC over data, which stays
  // the caller's.
  static Tensor* wrapHostImage(ElementType type, int width, int height, int channels, void* data);

 private:
  explicit ImageProcess(const ImageProcessConfig& config);

  TransformMatrix transform_, inverse_;
  ImageProcessConfig config_;
  std::unique_ptr<Execution> execution_;
  uint8_t fillValue_ = 0;
};

}  // namespace hnq
