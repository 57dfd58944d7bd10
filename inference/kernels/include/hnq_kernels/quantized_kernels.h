// Kernels of the quantised CPU executions: the engine's own int8 scheme
// (float per-channel scales, no zero points) and the TensorFlow-style uint8
// scheme (zero points, 32-bit fixed-point multipliers with shifts).
//
// The fixed-point primitives are inline: the executions use them per element
// and the tests compare them with an independent fixed-point library.
//
// The float cubic line kernels of the resize sit here too: like the uint8
// pooling and logistic they are the whole arithmetic of one CPU execution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace hnq {

// ---- Fixed-point primitives (signed 32-bit, products in 64 bits) ----

// Upper word of 2ab, rounded to nearest with halves toward +infinity; the one
// overflowing case (both -2^31) gives 2^31 - 1.
inline int32_t fixedMulHigh(int32_t a, int32_t b) {
  if (a == b && a == std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::max();
  const int64_t p = int64_t(a) * int64_t(b);
  const int64_t nudge = p >= 0 ? (int64_t(1) << 30) : (1 - (int64_t(1) << 30));
  return int32_t((p + nudge) / (int64_t(1) << 31));
}

// x / 2^n rounded to nearest, halves away from zero (n in 0..31).
inline int32_t fixedDivPow2(int32_t x, int n) {
  if (n <= 0) return x;
  if (n > 31) n = 31;
  const int32_t mask = int32_t((int64_t(1) << n) - 1);
  const int32_t remainder = x & mask;
  const int32_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
  return (x >> n) + (remainder > threshold ? 1 : 0);
}

// x * 2^n saturated to the int32 range (n in 0..31).
inline int32_t fixedShlSat(int32_t x, int n) {
  if (n <= 0) return x;
  const int64_t v = int64_t(x) * (int64_t(1) << (n > 31 ? 31 : n));
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

// A real multiplier r as q x 2^(e - 31) with q in [2^30, 2^31): (q, e); 0
// gives (0, 0).
void quantizeMultiplier(double r, int32_t* multiplier, int* exponent);

// The uint8 requantisation record: multiplier, leftShift (>= 0), rightShift
// (<= 0), output zero point, activation bounds.
struct QuantizedOutputStage {
  int32_t multiplier = 0;
  int32_t leftShift = 0;
  int32_t rightShift = 0;
  int32_t outputZeroPoint = 0;
  int32_t activationMin = 0;
  int32_t activationMax = 255;
};

// The output stage of the real multiplier r (shifts split by sign).
void makeOutputStage(double r, QuantizedOutputStage* stage);

// The uint8 range a fused activation leaves (1 ReLU, 2 ReLU1, 3 ReLU6, other
// none) on the output's zero point and scale.
void quantizedActivationRange(int activationType, int32_t zeroPoint, float scale, int32_t* lo, int32_t* hi);

// Saturating left shift, doubling high multiply, rounding right shift, zero
// point, clamp.
inline uint8_t requantizeUint8(int32_t v, const QuantizedOutputStage& s) {
  v = fixedShlSat(v, s.leftShift);
  v = fixedMulHigh(v, s.multiplier);
  v = fixedDivPow2(v, -s.rightShift);
  int64_t r = int64_t(v) + s.outputZeroPoint;
  if (r < s.activationMin) r = s.activationMin;
  if (r > s.activationMax) r = s.activationMax;
  return uint8_t(r < 0 ? 0 : (r > 255 ? 255 : r));
}

// ---- Fixed-point transcendental functions (gemmlowp's published forms) ----

// exp(a) for a <= 0; a has integerBits integer bits (4 for the logistic, 5
// for the softmax); the result is Q0.31.
int32_t fixedPointExpNegative(int32_t a, int integerBits);
// The four-lane form of fixedPointExpNegative with 4 integer bits.
void fixedPointExpNegativeX4(const int32_t* a, int32_t* out);
// 1 / (1 + x) for x in [0, 1), Q0.31 in and out.
int32_t reciprocalOfOnePlus(int32_t x);
// logistic(a), a with 4 integer bits, result Q0.31.
int32_t fixedPointLogistic(int32_t a);

// ---- Engine int8 kernels ----

// groups of 4 lanes: dst = saturate8(trunc((a x scaleA + b x scaleB) x outputScale)).
void eltwiseInt8AddC4(int8_t* dst, const int8_t* a, const int8_t* b, const float* scaleA, const float* scaleB,
                      const float* outputScale, size_t groups);

// Pooling of the first batch of int8 NHWC data (dims: height, width,
// channels); windows clipped to the input.
struct Int8PoolGeometry {
  int inputHeight, inputWidth, outputHeight, outputWidth, channels;
  int kernelX, kernelY, strideX, strideY, padX, padY;
};
void maxPoolInt8NHWC(const int8_t* src, int8_t* dst, const Int8PoolGeometry& g);
void averagePoolInt8NHWC(const int8_t* src, int8_t* dst, const Int8PoolGeometry& g);

// ---- TensorFlow-style uint8 kernels ----

// Average pooling of uint8 C4 data ([batch][blocks][H][W][4], one image after
// another); dims {N, H, W, C}.
void averagePoolUint8C4(const uint8_t* src, const int32_t* inputDims, int strideX, int strideY, int padX, int padY,
                        int kernelX, int kernelY, int outputMin, int outputMax, uint8_t* dst,
                        const int32_t* outputDims);

// Logistic of count bytes.
void logisticUint8(const uint8_t* src, size_t count, int32_t zeroPoint, int32_t rangeRadius, int32_t multiplier,
                   int32_t leftShift, uint8_t* dst);

// Softmax over rows of depth bytes.
void softmaxUint8(const uint8_t* src, size_t rows, size_t depth, int32_t multiplier, int32_t shift, int32_t diffMin,
                  uint8_t* dst);

// The uint8 convolution's product on signed bytes: inputs and weights are
// offset by -128, tiles hold 4 pixel slots of 16 depth bytes per depth step
// (64 bytes a step), weights 4 output channels of 16 bytes per step and
// output block.

// Tile slots of pixels (1..4) source pixels (4 bytes each, consecutive) over
// srcDepthQuad steps of four channel blocks channelBlockStride bytes apart:
// x - 128; pixelSums[p] = factor x the sum of pixel p's values.
void tfQuantizedPrepareSource(int32_t* pixelSums, int8_t* tile, const uint8_t* src, size_t channelBlockStride,
                              size_t srcDepthQuad, size_t pixels, int32_t factor);
// dst (4 pixels of 4 int32 per output block, blocks dstStep bytes apart) =
// sum of weight x tile over the depth - pixelSums[pixel]. Sums are exact
// (32-bit) for any bytes.
void tfQuantizedGemmTile(int32_t* dst, const int8_t* tile, const int8_t* weight, const int32_t* pixelSums,
                         size_t srcDepthQuad, size_t dstStep, size_t dstDepthQuad);
// Requantises blocks x pixels C4 groups of int32 (blocks srcStride bytes
// apart) plus one bias group per block into uint8 (blocks dstStride bytes
// apart).
void tfQuantizedRequantize(uint8_t* dst, const int32_t* src, const int32_t* bias, size_t blocks, size_t pixels,
                           size_t dstStride, size_t srcStride, const QuantizedOutputStage* stage);

// dst = src - zeroPoint in 16 bits, four channels per pixel, rows of pixels.
void widenUint8MinusZero(int16_t* dst, const uint8_t* src, uint8_t zeroPoint, size_t pixels, size_t rows,
                         size_t dstRowStep, size_t srcRowStep);

// Window geometry and requantisation of the uint8 depthwise kernels: steps in
// elements of int16 (source) or int16 weights.
struct QuantizedDepthwiseParams {
  size_t kernelX, kernelY;
  size_t weightRowStep;  // weights between kernel rows
  size_t dilateXStep, dilateYStep, sourcePixelStep;  // source elements
  QuantizedOutputStage stage;
};
// width outputs of one channel block (4 lanes) over the whole window.
void quantizedDepthwiseLine(uint8_t* dst, const int16_t* src, const int16_t* weight, size_t width,
                            const QuantizedDepthwiseParams* params, const int32_t* bias);
// One output over a clipped fw x fh window; multiplies before the left shift.
void quantizedDepthwisePixel(uint8_t* dst, const int16_t* src, const int16_t* weight, size_t fw, size_t fh,
                             const QuantizedDepthwiseParams* params, const int32_t* bias);

// The directly called quantised kernels as the process runs them: the NEON
// forms on aarch64, elsewhere per kernel the form that measured faster. Built
// once, on first use.
struct QuantizedKernels {
  void (*clampInt8AtZero)(int8_t* dst, const int8_t* src, size_t count);
  decltype(&hnq::eltwiseInt8AddC4) eltwiseInt8AddC4;
  decltype(&hnq::tfQuantizedPrepareSource) tfQuantizedPrepareSource;
  decltype(&hnq::tfQuantizedGemmTile) tfQuantizedGemmTile;
  decltype(&hnq::tfQuantizedRequantize) tfQuantizedRequantize;
  decltype(&hnq::widenUint8MinusZero) widenUint8MinusZero;
  decltype(&hnq::quantizedDepthwiseLine) quantizedDepthwiseLine;
  decltype(&hnq::quantizedDepthwisePixel) quantizedDepthwisePixel;
};
const QuantizedKernels& quantizedKernels();

// ---- Cubic line kernels of the resize (float C4 pixels, 4 floats each) ----

struct FloatC4 {
  float v[4];
};

// Keys cubic convolution (a = -0.75) at distances 1 + t, t, 1 - t, 2 - t:
// ((p0 w0 + p1 w1) + p2 w2) + p3 w3 lane by lane, the last three as fused
// multiply-adds. Not clamped: the outer weights are negative.
FloatC4 cubicCombineC4(const float* p0, const float* p1, const float* p2, const float* p3, float t);
// Horizontal pass: pixel i of dst combines the source pixels at
// index[4i .. 4i+3] (C4 pixels of the row, already clamped) with fraction[i].
void cubicResampleRowC4(const float* source, float* dst, const int32_t* index, const float* fraction,
                        size_t count);
// Vertical pass: pixel i of dst combines pixel i of the four lines with the
// one fraction *t.
void cubicBlendLinesC4(float* dst, const float* line0, const float* line1, const float* line2, const float* line3,
                       const float* t, size_t count);

}  // namespace hnq
