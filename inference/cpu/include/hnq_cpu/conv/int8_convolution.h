// The part every int8 convolution shares: its weights, int32 bias and float
// rescale factors, built once from the op and requantised once when the
// session first knows the tensors' quantisation; and the block reordering of
// byte matrices the int8 kernels read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "hnq_core/backend.h"
#include "hnq_core/tensor.h"
#include "hnq_model/schema.h"

namespace hnq {

struct Int8ConvolutionResource {
  ~Int8ConvolutionResource();
  // Per output channel, the sum of its int8 weights.
  std::vector<int32_t> weightSums;
  // int8 [weight count], output channel after output channel, unpacked.
  std::shared_ptr<Tensor> weight;
  // int32 and float [roundUp(outputChannels, unit)].
  std::shared_ptr<Tensor> bias;
  std::shared_ptr<Tensor> scale;
  uint8_t reluFlag = 0;
  int32_t bitCount = 8;
  int32_t inputZeroPoint = 0;
  int32_t outputZeroPoint = 0;
  int8_t clampMin = -128;
  int8_t clampMax = 127;
  Backend* backend = nullptr;
  float inputScale = 0.0f;
  float outputScale = 0.0f;
  int32_t outputChannels = 0;
  std::once_flag quantOnce;

  // Moves bias and scale from the quantisation the op was built for to the
  // tensors' {scale, zero point, min, max}; only the first call counts.
  static void updateQuantScales(Int8ConvolutionResource* resource, const std::vector<float>& inputQuant,
                                const std::vector<float>& outputQuant);
};

// Empty on failure (buffers, or weights the decoder refuses). Empty
// quantisation vectors stand for {0, 0, -127, 127}.
std::shared_ptr<Int8ConvolutionResource> createInt8ConvolutionResource(Backend* backend,
                                                                       const ConvParams* conv,
                                                                       std::vector<float> inputQuant,
                                                                       std::vector<float> outputQuant);

// True when at least a fifth of the weights the sparse description counts
// are zero ("NNZElement" against outputChannels x inputCount x kernel area).
bool hasSparseInt8Weights(const ConvParams* conv);

// A (rows x columns) matrix of elementBytes-byte elements rewritten as tiles of
// b rows by a columns, the bytes of one position grouped per tile; flags bit 0
// orders a tile's cells row-wise (a x row + column), else column-wise.
size_t reorderBlockedSize(int columns, int rows, int elementBytes, int a, int b);
void reorderBlocked(uint8_t* dst, const uint8_t* src, int columns, int rows, int elementBytes, int a,
                    int b, int flags);

}  // namespace hnq
