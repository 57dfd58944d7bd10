#include <algorithm>
#include <cmath>

#include "hnq_cpu/cast.h"

#include <android/log.h>

#include <cstring>
#include <memory>

#include "hnq_core/utils.h"
#include "hnq_kernels/core_kernel_table.h"
#include "hnq_kernels/int8_kernel_table.h"

namespace hnq {

namespace {

// A value of the quantisation record as an int8 (truncated, as the record's
// integers are): false for NaN or a value outside the int8 range, which the
// record cannot mean for int8 data.
bool recordInt8(float v, int8_t* out) {
  if (!(v > -129.0f && v < 128.0f)) return false;
  *out = int8_t(int(v));
  return true;
}

// A clamp bound of the record: bounds beyond the int8 range clamp nothing
// that the kernels' saturation does not, so they are taken at the range's
// ends; a NaN bound bounds nothing.
int8_t recordBound(float v, int8_t nanValue) {
  if (std::isnan(v)) return nanValue;
  return int8_t(std::min(127.0f, std::max(-128.0f, std::trunc(v))));
}

}  // namespace

int castFloatInt8(const void* source, void* destination, int32_t direction, int count,
                  const Backend* backend, float scale, float zero, float min, float max) {
  const CoreKernelTable* core = getCoreKernelTable();
  const Int8KernelTable* int8 = getInt8KernelTable();
  const int P = core->channelPack;
  const int blocks = count / P, rest = count % P;
  int8_t zp = 0;
  if ((direction == 0 || direction == 1) && !recordInt8(zero, &zp)) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Cast: zero point %g is not an int8 value\n",
                        double(zero));
    return 5;
  }
  if (direction == 1) {
    const float inv = scale == 0.0f ? 0.0f : 1.0f / scale;
    const float scales[4] = {inv, inv, inv, inv};
    const int8_t lo = recordBound(min, -128), hi = recordBound(max, 127);
    const float* src = static_cast<const float*>(source);
    int8_t* dst = static_cast<int8_t*>(destination);
    int8->quantizeFloatToInt8(src, dst, size_t(blocks), scales, lo, hi, zp);
    if (rest != 0) {
      float stage[4] = {0, 0, 0, 0};
      int8_t out[4];
      std::memcpy(stage, src + size_t(blocks) * P, size_t(rest) * sizeof(float));
      int8->quantizeFloatToInt8(stage, out, 1, scales, lo, hi, zp);
      std::memcpy(dst + size_t(blocks) * P, out, size_t(rest));
    }
    return 0;
  }
  if (direction == 0) {
    const float scales[4] = {scale, scale, scale, scale};
    const int8_t* src = static_cast<const int8_t*>(source);
    float* dst = static_cast<float*>(destination);
    int8->dequantizeInt8ToFloat(dst, src, scales, size_t(blocks), zp);
    if (rest != 0) {
      int8_t stage[4] = {0, 0, 0, 0};
      float out[4];
      std::memcpy(stage, src + size_t(blocks) * P, size_t(rest));
      int8->dequantizeInt8ToFloat(out, stage, scales, 1, zp);
      std::memcpy(dst + size_t(blocks) * P, out, size_t(rest) * sizeof(float));
    }
    return 0;
  }
  __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Don't support cast type \n");
  return 2;
}

namespace {

// Elements a tensor's storage holds (channels rounded up to whole groups of
// four when packed), held at 2^40.
int64_t storedElements(const Tensor* t) {
  int64_t n = 1;
  const bool packed = getTensorDescription(t)->format == DataFormat_NC4HW4;
  for (int i = 0; i < t->dimensionCount; ++i) {
    int64_t e = std::max(t->dims[i].extent, 0);
    if (i == 1 && packed) e = (e + 3) / 4 * 4;
    n = std::min<int64_t>(n * e, int64_t(1) << 40);
  }
  return n;
}

// Bytes per stored element: a tensor quantised to int8 stores bytes
// whatever its element type says.
int storedWidth(const Tensor* t) {
  const TensorDescription* d = getTensorDescription(t);
  return d->quant && d->quantDataType == 6 ? 1 : t->type.bytes();
}

}  // namespace

int CPUCast::castWithQuantInfo(const Tensor* source, const Tensor* destination,
                               const Backend* backend, int32_t direction) {
  initCoreKernelTable();
  const int64_t n = storedElements(source);
  // Int8 to float (direction 0) or float to int8, element for element: the
  // destination holds as many elements of the other width (the type asked
  // of a copy can be any).
  const int fromBytes = direction == 0 ? 1 : 4, toBytes = direction == 0 ? 4 : 1;
  if (storedWidth(source) != fromBytes || storedWidth(destination) != toBytes || storedElements(destination) < n) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Cast of %d-byte elements into %d-byte ones, %lld into %lld\n",
                        storedWidth(source), storedWidth(destination), static_cast<long long>(n),
                        static_cast<long long>(storedElements(destination)));
    return 5;
  }
  // Hold a share of the record for the call.
  std::shared_ptr<QuantInfo> quant = getTensorDescription(source)->quant;
  if (!quant) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "No quant info for Cast\n");
    return 5;
  }
  // No tensor with storage has more elements than an int holds.
  if (n > INT32_MAX) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Error in CPUCast\n");
    return 5;
  }
  const int code = castFloatInt8(source->host, destination->host, direction, int(n), backend,
                                 quant->scale, quant->zero, quant->min, quant->max);
  if (code != 0) __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Error in CPUCast\n");
  return code;
}

}  // namespace hnq
