// Engine tensors at the edges of an NPU session live in the toolkit's
// tensors: direct access to those buffers, copies with layout conversion, and
// the binding of tensors the caller owns.
#include <algorithm>
#include <cstring>
#include <memory>

#include "hnq_model/names.h"
#include "hnq_npu/hiai_backend.h"
#include "npu_log.h"
#include "orvia_common/half_float.h"

namespace hnq {
namespace {

const char* formatText(int format) { return format >= 0 && format <= 4 ? dataFormatName(format) : ""; }

template <typename T>
void packNC4HW4(const T* src, T* dst, int channels, int area, bool pack) {
  for (int c = 0; c < channels; ++c)
    for (int p = 0; p < area; ++p) {
      const size_t planar = size_t(c) * size_t(area) + size_t(p);
      const size_t packed = size_t(c / 4) * size_t(area) * 4 + size_t(p) * 4 + size_t(c % 4);
      if (pack)
        dst[packed] = src[planar];
      else
        dst[planar] = src[packed];
    }
}

size_t hiaiElementBytes(const hiai::AiTensor& t) { return t.GetDataType() == hiai::HIAI_DATATYPE_FLOAT16 ? 2 : 4; }

// Float32 values into a toolkit buffer (narrowed for a half-precision one).
void writeToHiAi(const float* values, size_t count, hiai::AiTensor& t) {
  const size_t room = t.GetSize() / hiaiElementBytes(t);
  count = std::min(count, room);
  if (t.GetDataType() == hiai::HIAI_DATATYPE_FLOAT16) {
    uint16_t* dst = static_cast<uint16_t*>(t.GetBuffer());
    for (size_t i = 0; i < count; ++i) dst[i] = orvia::float_to_half(values[i]);
  } else {
    std::memcpy(t.GetBuffer(), values, count * 4);
  }
}

std::vector<float> readFromHiAi(const hiai::AiTensor& t) {
  const size_t count = t.GetSize() / hiaiElementBytes(t);
  std::vector<float> v(count);
  if (t.GetDataType() == hiai::HIAI_DATATYPE_FLOAT16) {
    const uint16_t* src = static_cast<const uint16_t*>(t.GetBuffer());
    for (size_t i = 0; i < count; ++i) v[i] = orvia::half_to_float(src[i]);
  } else if (count) {
    std::memcpy(v.data(), t.GetBuffer(), count * 4);
  }
  return v;
}

}  // namespace

int32_t convertHiAiTensorLayout(const Tensor* src, Tensor* dst) {
  const DataFormat sf = getTensorDescription(src)->format, df = getTensorDescription(dst)->format;
  if (src->dimensionCount < 2 || sf == df) {
    const int bytes = std::min(src->byteSize(), dst->byteSize());
    if (bytes > 0) std::memcpy(dst->host, src->host, size_t(bytes));
    return 0;
  }
  if (sf == DataFormat_UNKNOWN || df == DataFormat_UNKNOWN || sf > 4 || df > 4) {
    NPU_LOGE("unknown data format!\nsrc: %s, dst: %s\n", formatText(sf), formatText(df));
    return 5;
  }
  const int n = src->dimensionCount;
  const int batch = src->extent(0);
  int channels, area = 1;
  if (sf == DataFormat_NHWC || sf == DataFormat_NHWC4) {
    channels = src->extent(n - 1);
    for (int k = 1; k < n - 1; ++k) area *= src->extent(k);
  } else {
    channels = src->extent(1);
    for (int k = 2; k < n; ++k) area *= src->extent(k);
  }
  const int bytes = (src->type.bits + 7) / 8;
  if ((sf == DataFormat_NC4HW4 && df == DataFormat_NCHW) || (sf == DataFormat_NCHW && df == DataFormat_NC4HW4)) {
    const bool pack = df == DataFormat_NC4HW4;
    const size_t srcStride = size_t(src->stride(0)), dstStride = size_t(dst->stride(0));
    for (int b = 0; b < batch; ++b) {
      if (bytes == 1) {
        const int8_t* s = reinterpret_cast<const int8_t*>(src->host) + b * srcStride;
        int8_t* d = reinterpret_cast<int8_t*>(dst->host) + b * dstStride;
        if (pack) std::memset(d, 0, size_t(area) * 4 * size_t((channels + 3) / 4));
        packNC4HW4(s, d, channels, area, pack);
      } else {
        const int32_t* s = reinterpret_cast<const int32_t*>(src->host) + b * srcStride;
        int32_t* d = reinterpret_cast<int32_t*>(dst->host) + b * dstStride;
        if (pack) std::memset(d, 0, size_t(area) * 4 * size_t((channels + 3) / 4) * 4);
        packNC4HW4(s, d, channels, area, pack);
      }
    }
    return 0;
  }
  if ((sf == DataFormat_NHWC && df == DataFormat_NCHW) || (sf == DataFormat_NCHW && df == DataFormat_NHWC)) {
    if (bytes != 4) return 2;
    const float* s = src->data<float>();
    float* d = dst->data<float>();
    const size_t plane = size_t(channels) * size_t(area);
    for (int b = 0; b < batch; ++b)
      for (int c = 0; c < channels; ++c)
        for (int p = 0; p < area; ++p) {
          const size_t planar = b * plane + size_t(c) * area + size_t(p);
          const size_t interleaved = b * plane + size_t(p) * channels + size_t(c);
          if (sf == DataFormat_NHWC)
            d[planar] = s[interleaved];
          else
            d[interleaved] = s[planar];
        }
    return 0;
  }
  return 2;
}

std::shared_ptr<hiai::AiTensor> HiAiBackend::inputTensorFor(const Tensor* tensor, bool external) const {
  auto found = mInputTensorOrder.find(tensor);
  if (found == mInputTensorOrder.end()) return nullptr;
  const size_t k = size_t(found->second);
  if (external && k < mExternalInputTensors.size()) return mExternalInputTensors[k];
  return k < mInputTensors.size() ? mInputTensors[k] : nullptr;
}

std::shared_ptr<hiai::AiTensor> HiAiBackend::outputTensorFor(const Tensor* tensor, bool external) const {
  auto found = std::find(mGraphOutputTensors.begin(), mGraphOutputTensors.end(), tensor);
  if (found == mGraphOutputTensors.end()) return nullptr;
  const size_t k = size_t(found - mGraphOutputTensors.begin());
  if (external && k < mExternalOutputTensors.size()) return mExternalOutputTensors[k];
  return k < mOutputTensors.size() ? mOutputTensors[k] : nullptr;
}

void* HiAiBackend::onGetTensorMemory(const Tensor* tensor) {
  if (getTensorDescription(tensor)->role == ROLE_INPUT) {
    auto t = inputTensorFor(tensor, true);
    return t ? t->GetBuffer() : nullptr;
  }
  auto t = outputTensorFor(tensor, true);
  if (!t) {
    NPU_LOGI("HNQTensor and HIAITensor mismatch!");
    return nullptr;
  }
  return t->GetBuffer();
}

void HiAiBackend::onCopyBuffer(const Tensor* src, const Tensor* dst) const {
  const TensorRole sr = getTensorDescription(src)->role, dr = getTensorDescription(dst)->role;
  if (sr == ROLE_CONSTANT || dr == ROLE_CONSTANT) return;
  if (dr == ROLE_INPUT) {
    auto target = inputTensorFor(dst, false);
    if (!target || src->host == nullptr) return;
    // Every layout goes through a planar float copy shaped like the input;
    // at most the toolkit buffer's size is written, at most the source's read.
    std::unique_ptr<Tensor> planar(new Tensor(dst, DIMENSION_NCHW, true));
    if (planar->host == nullptr) return;
    if (getTensorDescription(src)->format == DataFormat_NCHW) {
      std::memcpy(planar->host, src->host, size_t(std::min(src->byteSize(), planar->byteSize())));
    } else if (convertHiAiTensorLayout(src, planar.get()) != 0) {
      return;
    }
    writeToHiAi(planar->data<float>(), size_t(planar->byteSize()) / 4, *target);
    return;
  }
  // Out of the toolkit: a model output, or a model input that an op on the
  // backup back end reads as well (the input's values live in the toolkit's
  // tensor the model runs on).
  if (sr == ROLE_OUTPUT || sr == ROLE_INPUT) {
    auto source = sr == ROLE_OUTPUT ? outputTensorFor(src, false) : inputTensorFor(src, true);
    if (!source) {
      NPU_LOGI("HNQTensor and HIAITensor mismatch!");
      return;
    }
    if (dst->host == nullptr) return;
    std::vector<float> values = readFromHiAi(*source);
    const std::vector<int64_t> nchw = tensorShapeToNpu4D(src);
    std::vector<int> shape(nchw.begin(), nchw.end());
    int64_t count = 1;
    for (int64_t e : nchw) count *= e;
    if (size_t(count) > values.size()) return;
    std::unique_ptr<Tensor> planar(Tensor::createHost(shape, kFloat32, values.data(), DIMENSION_NCHW));
    if (getTensorDescription(dst)->format == DataFormat_NCHW)
      std::memcpy(dst->host, values.data(), size_t(std::min<int64_t>(dst->byteSize(), count * 4)));
    else
      convertHiAiTensorLayout(planar.get(), const_cast<Tensor*>(dst));
  }
}

bool HiAiBackend::setExternalIOTensors(std::shared_ptr<hiai::AiTensor> input, std::shared_ptr<hiai::AiTensor> output) {
  // A bound tensor must hold exactly what the model reads or writes: the run
  // would otherwise read or write past it.
  const size_t elementBytes = mPrecision == 2 ? 2 : 4;
  auto fits = [&](const std::shared_ptr<hiai::AiTensor>& t, const std::vector<hiai::TensorDimension>& dims) {
    if (!t) return true;
    if (dims.empty() || t->GetBuffer() == nullptr) return false;
    const auto& d = dims.front();
    const uint64_t want = uint64_t(d.GetNumber()) * d.GetChannel() * d.GetHeight() * d.GetWidth() * elementBytes;
    return t->GetSize() == want && hiaiElementBytes(*t) == elementBytes;
  };
  if (!fits(input, mInputDimension) || !fits(output, mOutputDimension)) {
    NPU_LOGE("[NPU] external tensor does not match the model's size\n");
    return false;
  }
  if (input) {
    mExternalInputTensors = {input};
    mInputTensors.clear();
  }
  if (output) {
    mExternalOutputTensors = {output};
    mOutputTensors.clear();
  }
  return true;
}

bool bindExternalIOTensors(const Tensor* tensor, std::shared_ptr<hiai::AiTensor> input,
                           std::shared_ptr<hiai::AiTensor> output) {
  if (!npuAvailable.load(std::memory_order_relaxed)) return false;
  Backend* backend = tensor != nullptr ? getTensorDescription(tensor)->backend : nullptr;
  if (backend == nullptr || !backend->onQueryReady() || backend->forwardType() != FORWARD_NPU) return false;
  return static_cast<HiAiBackend*>(backend)->setExternalIOTensors(std::move(input), std::move(output));
}

}  // namespace hnq
