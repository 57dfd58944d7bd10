// Weights, bias and rescale factors of an int8 convolution, their one-time
// requantisation, the sparse-weight test and the block reordering of byte
// matrices.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "hnq_core/convolution_common.h"
#include "hnq_cpu/conv/convolution.h"
#include "hnq_cpu/conv/int8_convolution.h"
#include "hnq_kernels/int8_kernel_table.h"
#include "pack_math.h"

namespace hnq {

namespace {

using conv_pack::roundUp;

// Truncation toward zero; out-of-range values saturate and NaN gives 0, so a
// zero scale in a model cannot make the conversion undefined.
int32_t truncateToInt(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

int8_t toInt8(float v) {
  const int32_t i = truncateToInt(v);
  return int8_t(i < -128 ? -128 : (i > 127 ? 127 : i));
}

void releaseStatic(Backend* backend, std::shared_ptr<Tensor>& t) {
  if (t) releaseTensorMemory(backend, t.get(), STORAGE_STATIC);
  t.reset();
}

}  // namespace

Int8ConvolutionResource::~Int8ConvolutionResource() {
  releaseStatic(backend, weight);
  releaseStatic(backend, bias);
  releaseStatic(backend, scale);
}

std::shared_ptr<Int8ConvolutionResource> createInt8ConvolutionResource(Backend* backend,
                                                                       const ConvParams* conv,
                                                                       std::vector<float> inputQuant,
                                                                       std::vector<float> outputQuant) {
  if (conv == nullptr || conv->common() == nullptr) return nullptr;
  // A side without quantisation reads as the neutral one (the factory passes
  // both empty for an op without tensors; one empty side alone would
  // otherwise be read past its end).
  const std::vector<float> neutral = {0.0f, 0.0f, -127.0f, 127.0f};
  if (inputQuant.size() < 4) inputQuant = neutral;
  if (outputQuant.size() < 4) outputQuant = neutral;
  int unit = 4, sourceUnit = 16, destinationUnit = 4;
  const Int8KernelTable* table = getInt8KernelTable();
  if (table != nullptr && table->getInt8GemmTileShape != nullptr)
    table->getInt8GemmTileShape(&unit, &sourceUnit, &destinationUnit);

  auto resource = std::make_shared<Int8ConvolutionResource>();
  resource->backend = backend;
  resource->inputScale = inputQuant[0];
  resource->outputScale = outputQuant[0];
  const int oc = conv->common()->outputCount();
  const int aligned = roundUp(std::max(oc, 0), unit);
  resource->bias = makeBackendTensor(backend, {aligned}, STORAGE_STATIC, kInt32);
  resource->scale = makeBackendTensor(backend, {aligned}, STORAGE_STATIC, kFloat32);
  if (!resource->bias || !resource->scale) return nullptr;
  std::memset(resource->bias->host, 0, size_t(aligned) * 4);
  std::memset(resource->scale->host, 0, size_t(aligned) * 4);
  const Int8QuantParams* int8 = conv->int8Params();
  resource->bitCount = int8 != nullptr ? int8->nbits() : 8;
  resource->outputChannels = oc;

  std::shared_ptr<DecodedWeights> holder;
  const int8_t* weights = nullptr;
  int weightCount = 0;
  float* scales = resource->scale->data<float>();
  int32_t* biases = resource->bias->data<int32_t>();
  if (!ConvolutionCommon::getConvInt8Parameters(conv, holder, weights, weightCount, scales, biases,
                                                int8 != nullptr ? int8->inputZero() : 0,
                                                int8 != nullptr ? int8->outputZero() : 0,
                                                resource->inputScale, resource->outputScale))
    return nullptr;
  resource->weight = makeBackendTensor(backend, {weightCount}, STORAGE_STATIC, kInt8);
  if (!resource->weight) return nullptr;
  const int kernelSize = weightCount / oc;
  resource->weightSums.reserve(size_t(oc));
  for (int c = 0; c < oc; ++c) {
    int32_t sum = 0;
    for (int k = 0; k < kernelSize; ++k) sum += weights[size_t(c) * kernelSize + k];
    resource->weightSums.push_back(sum);
  }
  std::memcpy(resource->weight->host, weights, size_t(weightCount));
  if (int8 != nullptr) {
    resource->inputZeroPoint = int8->inputZero();
    resource->outputZeroPoint = int8->outputZero();
    resource->clampMin = int8->clampMin();
    resource->clampMax = int8->clampMax();
  }
  resource->reluFlag = conv->common()->relu() || conv->common()->relu6() ? 1 : 0;
  return resource;
}

void Int8ConvolutionResource::updateQuantScales(Int8ConvolutionResource* r,
                                                const std::vector<float>& inputQuant,
                                                const std::vector<float>& outputQuant) {
  std::call_once(r->quantOnce, [&] {
    if (inputQuant.size() < 4 || outputQuant.size() < 4) return;
    const float newInScale = inputQuant[0], newOutScale = outputQuant[0];
    if (newInScale == 0.0f || newOutScale == 0.0f) return;
    if (newInScale == r->inputScale && newOutScale == r->outputScale) return;
    const int newInZero = truncateToInt(inputQuant[1]);
    const float ratio = r->inputScale / newInScale;
    int32_t* bias = r->bias->data<int32_t>();
    float* scale = r->scale->data<float>();
    const int newOutZero = truncateToInt(outputQuant[1]);
    // A resource built without quantisation (scales 0) has nothing to convert
    // from: its factors are taken as those of the tensors (a ratio of 0 would
    // make every factor infinite).
    const int converted = r->inputScale != 0.0f && r->outputScale != 0.0f ? r->outputChannels : 0;
    for (int c = 0; c < converted; ++c) {
      // The bias holds, in accumulator units of the input scale, the real
      // bias, the input zero point times the weight sum (taken off) and the
      // output zero point over the scale. The part in the old input's units
      // is carried over by the ratio of the input scales; the zero-point terms
      // are those of the new quantisation. 64-bit sums, saturated back.
      const int64_t sum = r->weightSums[size_t(c)];
      const float oldScale = scale[c];
      const float newScale = oldScale * r->outputScale * (1.0f / (ratio * newOutScale));
      const int64_t carried = int64_t(bias[c]) - truncateToInt(float(r->outputZeroPoint) / oldScale) +
                              sum * r->inputZeroPoint;
      const int64_t b = int64_t(truncateToInt(ratio * float(carried))) - sum * newInZero +
                        truncateToInt(float(newOutZero) / newScale);
      bias[c] = int32_t(std::min<int64_t>(std::max<int64_t>(b, std::numeric_limits<int32_t>::min()),
                                          std::numeric_limits<int32_t>::max()));
      scale[c] = newScale;
    }
    r->inputScale = newInScale;
    r->outputScale = newOutScale;
    r->inputZeroPoint = newInZero;
    r->outputZeroPoint = newOutZero;
    r->clampMin = toInt8(outputQuant[2]);
    r->clampMax = toInt8(outputQuant[3]);
  });
}

bool hasSparseInt8Weights(const ConvParams* conv) {
  const ConvCommon* common = conv != nullptr ? conv->common() : nullptr;
  const SparseParams* sparse = conv != nullptr ? conv->sparse() : nullptr;
  if (common == nullptr || sparse == nullptr || sparse->args() == nullptr) return false;
  const AttrEntry* entry = sparse->args()->LookupByKey("NNZElement");
  // Without the count of non-zero weights nothing says the weights are sparse.
  if (entry == nullptr) return false;
  const uint32_t total = uint32_t(common->outputCount()) * uint32_t(common->inputCount()) *
                         uint32_t(common->kernelY()) * uint32_t(common->kernelX());
  const int32_t nnz = entry->intValue();
  const uint64_t zeros = uint64_t(int64_t(int32_t(total)) - nnz);
  return float(uint64_t(int32_t(total))) * 0.2f <= float(zeros);
}

size_t reorderBlockedSize(int columns, int rows, int elementBytes, int a, int b) {
  if (columns <= 0 || rows <= 0 || elementBytes <= 0 || a <= 0 || b <= 0) return 0;
  return size_t(elementBytes) * a * b * size_t((rows + b - 1) / b) * size_t((columns + a - 1) / a);
}

void reorderBlocked(uint8_t* dst, const uint8_t* src, int columns, int rows, int elementBytes, int a,
                    int b, int flags) {
  const size_t bytes = reorderBlockedSize(columns, rows, elementBytes, a, b);
  if (bytes == 0) return;
  std::memset(dst, 0, bytes);
  const size_t tileColumns = size_t((columns + a - 1) / a);
  const size_t rowBlockBytes = size_t(a) * b * elementBytes * tileColumns;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) {
      const size_t inner = (flags & 1) != 0 ? size_t(a) * (i % b) + (j % a) : size_t(i % b) + size_t(b) * (j % a);
      for (int k = 0; k < elementBytes; ++k)
        dst[size_t(i / b) * rowBlockBytes + size_t(a) * b * (k + size_t(elementBytes) * (j / a)) + inner] =
            src[(size_t(i) * columns + j) * elementBytes + k];
    }
}

}  // namespace hnq
