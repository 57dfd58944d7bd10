// Convolution weights stored compressed in a model (codebook, sparse codebook,
// half floats, raw int8 with per-channel scales), their restoration, the int8
// parameters of a quantised convolution and the padding every convolution
// user shares.
#pragma once

#include <cstdint>
#include <memory>
#include <tuple>

#include "hnq_core/tensor.h"
#include "hnq_core/utils.h"
#include "hnq_model/schema.h"

namespace hnq {

// Restored weights; callers keep the holder while they use pointers into it.
struct DecodedWeights {
  AlignedStorage<int8_t> int8Weights;
  AlignedStorage<float> alpha;
  AlignedStorage<float> floatWeights;
  const QuantWeights* source = nullptr;
};

class ConvolutionCommon {
 public:
  // keepInt8: int8 codes and alpha only. Otherwise float weights are restored
  // unless the table says its int8 codes are ready and forceFloat is not set.
  static std::shared_ptr<DecodedWeights> decodeQuantizedWeights(const QuantWeights* table,
                                                                bool forceFloat, bool keepInt8);
  // Float weights of a convolution: restored quantised ones when there are
  // any, else the plain weight vector (null and 0 when absent).
  static void resolveFloatWeights(std::shared_ptr<DecodedWeights>& holder, const ConvParams* conv,
                                  const float*& weights, int& count);
  // Int8 weights, int32 biases and float scales of an int8 convolution; the
  // scale and bias buffers take outputCount entries.
  static bool getConvInt8Parameters(const ConvParams* conv, std::shared_ptr<DecodedWeights>& holder,
                                    const int8_t*& weights, int& weightCount, float*& scales,
                                    int32_t*& bias, int inputZero, int outputZero, float inputScale,
                                    float outputScale);
  static std::pair<int, int> computePadding(const Tensor* input, const Tensor* output,
                                            const ConvCommon* common);
  // (padX, padY, extraX, extraY): extra is the padding needed after the last window.
  static std::tuple<int, int, int, int> computeFullPadding(const Tensor* input, const Tensor* output,
                                                           const ConvCommon* common);
  static std::pair<int, int> computeTransposedPadding(const Tensor* input, const Tensor* output,
                                                      const ConvCommon* common);
};

// Reads a weight-buffer shape header (count byte, then little-endian uint16
// dims); advances the cursor past it. Returns the dimension count, 0 when
// refused (five or more dimensions; the cursor then moves by one byte).
int readQuantShape(const uint8_t*& cursor, uint16_t* dims);

// count values of `bits` bits (1 to 8), most significant bit first, packed
// continuously across byte boundaries.
void unpackBitIndices(const uint8_t* packed, uint8_t* out, int64_t count, int bits);

}  // namespace hnq
