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

// The range test keeps a format outside 0 to 4 from reaching dataFormatName, so the error message
// can be built for formats the converter refuses.
const char* formatText(int format) { return format >= 0 && format <= 4 ? dataFormatName(format) : ""; }

// Handles one batch in either direction: pack true reads planar and writes packed, false the
// reverse. Bounds are the caller's duty; convertPacked checks them first.
template <typename T>
void packNC4HW4(const T* src, T* dst, int channels, int area, bool pack) {
  for (int c = 0; c < channels; ++c)
    for (int p = 0; p < area; ++p) {
      // Packed data groups four channels per block and interleaves them at each position. With
      // area 6, channel 5 at position 2 is planar element 5*6+2 = 32 and packed element
      // 1*6*4+2*4+1 = 33.
      const size_t planar = size_t(c) * size_t(area) + size_t(p);
      const size_t packed = size_t(c / 4) * size_t(area) * 4 + size_t(p) * 4 + size_t(c % 4);
      if (pack)
        dst[packed] = src[planar];
      else
        dst[planar] = src[packed];
    }
}

// NC4HW4 <-> NCHW of elements of type T, batch by batch at each tensor's
// dimension-0 stride. Elements move with their own size, and only when both
// tensors hold elements of that size and every batch lies inside them: a
// destination of another element size (a planar float copy of a 16-bit
// tensor, say) or too small is refused with 2, untouched.
template <typename T>
int32_t convertPacked(const Tensor* src, Tensor* dst, int batch, int channels, int area) {
  const bool pack = getTensorDescription(dst)->format == DataFormat_NC4HW4;
  // T was chosen from the source's element size, so only the destination's is left to compare.
  // Bits are rounded up to whole bytes.
  if ((dst->type.bits + 7) / 8 != int(sizeof(T)) || channels < 0 || area < 0) return 2;
  const int64_t planar = int64_t(channels) * area;
  // Channels are rounded up to a multiple of four: 5 channels of area 6 take 30 planar elements
  // but 48 packed ones.
  const int64_t packed = int64_t((channels + 3) / 4) * 4 * area;
  const int64_t srcStride = src->stride(0), dstStride = dst->stride(0);
  const auto holds = [&](const Tensor* t, int64_t stride, int64_t span) {
    // The last batch needs only its span, not a full stride, hence batch - 1 strides plus one
    // span. This relies on batch being at least 1, which the caller ensures.
    return stride >= 0 && t->host != nullptr &&
           ((int64_t(batch) - 1) * stride + span) * int64_t(sizeof(T)) <= int64_t(t->byteSize());
  };
  if (!holds(src, srcStride, pack ? planar : packed) || !holds(dst, dstStride, pack ? packed : planar)) {
    NPU_LOGE("layout conversion: %d batches of %d channels x %d do not fit the tensors (%d and %d bytes)\n",
             batch, channels, area, src->byteSize(), dst->byteSize());
    return 2;
  }
  for (int b = 0; b < batch; ++b) {
    // Strides count elements, since they are added to a T pointer, not to a byte pointer.
    const T* s = reinterpret_cast<const T*>(src->host) + b * srcStride;
    T* d = reinterpret_cast<T*>(dst->host) + b * dstStride;
    // The copy writes only real channels, so the padding lanes must be cleared beforehand; with 5
    // channels, three lanes of the second block would otherwise keep old memory.
    if (pack) std::memset(d, 0, size_t(packed) * sizeof(T));
    packNC4HW4(s, d, channels, area, pack);
  }
  return 0;
}

// Half precision counts as 2 bytes and every other data type as 4, so the float paths below treat
// anything else as 32-bit.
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

// Returns the whole buffer as float32 in the toolkit's own order, widening half-precision values;
// a zero-sized buffer gives an empty vector.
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

// Returns 0 when done, 5 for a format it does not know and 2 for a pair, element size or buffer
// size it cannot handle.
int32_t convertHiAiTensorLayout(const Tensor* src, Tensor* dst) {
  const DataFormat sf = getTensorDescription(src)->format, df = getTensorDescription(dst)->format;
  // Equal formats, or a rank below two, need no reordering, so raw bytes are copied up to the
  // smaller size. This comes before the unknown-format test, so two tensors both marked unknown
  // are still copied.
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
  // Area is the product of the spatial extents and stays 1 for a rank-2 tensor. NHWC {2,3,4,5}
  // gives 5 channels and area 12, as does NCHW {2,5,3,4}.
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
    // An empty batch is a success with nothing to move, and returning here keeps the batch - 1 in
    // convertPacked's size check from going negative.
    if (batch < 1) return 0;
    // Elements are moved, never interpreted, so the type is picked by width alone: float32 travels
    // as int32_t and half precision as uint16_t.
    switch (bytes) {
      case 1:
        return convertPacked<int8_t>(src, dst, batch, channels, area);
      case 2:
        return convertPacked<uint16_t>(src, dst, batch, channels, area);
      case 4:
        return convertPacked<int32_t>(src, dst, batch, channels, area);
      case 8:
        return convertPacked<int64_t>(src, dst, batch, channels, area);
      default:
        return 2;
    }
  }
  if ((sf == DataFormat_NHWC && df == DataFormat_NCHW) || (sf == DataFormat_NCHW && df == DataFormat_NHWC)) {
    if (bytes != 4 || (dst->type.bits + 7) / 8 != 4 || channels < 0 || area < 0) return 2;
    if (batch < 1) return 0;
    // Batches are taken as tightly packed here, one plane after another, with no use of the
    // tensors' strides.
    const size_t plane = size_t(channels) * size_t(area);
    const size_t need = size_t(batch) * plane * 4;
    if (src->host == nullptr || dst->host == nullptr || size_t(src->byteSize()) < need ||
        size_t(dst->byteSize()) < need) {
      NPU_LOGE("layout conversion: %d batches of %d channels x %d do not fit the tensors (%d and %d bytes)\n",
               batch, channels, area, src->byteSize(), dst->byteSize());
      return 2;
    }
    const float* s = src->data<float>();
    float* d = dst->data<float>();
    for (int b = 0; b < batch; ++b)
      for (int c = 0; c < channels; ++c)
        for (int p = 0; p < area; ++p) {
          // With 3 channels of area 4, channel 2 at position 1 is planar element 2*4+1 = 9 and
          // interleaved element 1*3+2 = 5.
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

// The map gives the tensor's position in the model's input list. With external set, a caller-bound
// tensor at that position wins over the back end's own; null means neither exists.
std::shared_ptr<hiai::AiTensor> HiAiBackend::inputTensorFor(const Tensor* tensor, bool external) const {
  auto found = mInputTensorOrder.find(tensor);
  if (found == mInputTensorOrder.end()) return nullptr;
  const size_t k = size_t(found->second);
  if (external && k < mExternalInputTensors.size()) return mExternalInputTensors[k];
  return k < mInputTensors.size() ? mInputTensors[k] : nullptr;
}

// Outputs have no map: the position in mGraphOutputTensors is itself the index into both tensor
// lists.
std::shared_ptr<hiai::AiTensor> HiAiBackend::outputTensorFor(const Tensor* tensor, bool external) const {
  auto found = std::find(mGraphOutputTensors.begin(), mGraphOutputTensors.end(), tensor);
  if (found == mGraphOutputTensors.end()) return nullptr;
  const size_t k = size_t(found - mGraphOutputTensors.begin());
  if (external && k < mExternalOutputTensors.size()) return mExternalOutputTensors[k];
  return k < mOutputTensors.size() ? mOutputTensors[k] : nullptr;
}

// Hands out the toolkit buffer itself, without a copy, preferring a bound tensor. The back end's
// lists own that buffer, so the pointer must not outlive a rebinding.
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
    // The lookup skips bound tensors. Once an input is bound the own list is empty, so this copy
    // does nothing and the caller's buffer keeps its content.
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
    // A bound output is not copied out either, as its values are already in the caller's buffer.
    // An input is read from the bound tensor if there is one.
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
    // The buffer must hold at least as many values as the four-dimensional shape names, or the
    // planar tensor would read past the vector.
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
  // A null tensor fits, meaning that side is left as it is. The first factor is widened so the
  // product is 64-bit: 1x3x224x224 at 2 bytes is 301056.
  auto fits = [&](const std::shared_ptr<hiai::AiTensor>& t, const std::vector<hiai::TensorDimension>& dims) {
    if (!t) return true;
    if (dims.empty() || t->GetBuffer() == nullptr) return false;
    const auto& d = dims.front();
    const uint64_t want = uint64_t(d.GetNumber()) * d.GetChannel() * d.GetHeight() * d.GetWidth() * elementBytes;
    return t->GetSize() == want && hiaiElementBytes(*t) == elementBytes;
  };
  // Both sides are checked before either is changed, so a refusal leaves the earlier bindings
  // intact.
  if (!fits(input, mInputDimension) || !fits(output, mOutputDimension)) {
    NPU_LOGE("[NPU] external tensor does not match the model's size\n");
    return false;
  }
  if (input) {
    // Dropping the own tensors is what makes the lookups in onCopyBuffer that pass false come back
    // empty.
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
  // Tested first, so without a successful probe the tensor is not even looked at.
  if (!npuAvailable.load(std::memory_order_relaxed)) return false;
  Backend* backend = tensor != nullptr ? getTensorDescription(tensor)->backend : nullptr;
  // The forward type test is what makes the downcast below valid.
  if (backend == nullptr || !backend->onQueryReady() || backend->forwardType() != FORWARD_NPU) return false;
  return static_cast<HiAiBackend*>(backend)->setExternalIOTensors(std::move(input), std::move(output));
}

}  // namespace hnq
