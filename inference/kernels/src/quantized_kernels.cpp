/*
 * Scalar kernels for quantised inference, plus float cubic resampling, working on buffers the
 * caller owns and keeping no mutable state between calls. Real scales become a 31-bit multiplier
 * and a shift pair in a QuantizedOutputStage, which the convolution and depthwise kernels use to
 * turn 32-bit sums into bytes. For convolution, tfQuantizedPrepareSource packs a tile and its
 * pixel sums, tfQuantizedGemmTile consumes both, and tfQuantizedRequantize adds the bias and
 * narrows. The depthwise kernels take int16 samples, the form widenUint8MinusZero writes. Logistic
 * and softmax are built on the fixed-point exponential and reciprocal defined here.
 */
#include "hnq_kernels/quantized_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hnq {

// Splits r into m x 2^e with |m| in [0.5, 1) and stores m as Q0.31. For r = 0.1, m = 0.8 and e =
// -3, so the multiplier is 1717986918. Zero, NaN and infinity give multiplier 0 and exponent 0,
// which makes every product zero.
void quantizeMultiplier(double r, int32_t* multiplier, int* exponent) {
  if (r == 0.0 || !std::isfinite(r)) {
    *multiplier = 0;
    *exponent = 0;
    return;
  }
  int e = 0;
  const double m = std::frexp(r, &e);
  int64_t q = std::llround(m * double(int64_t(1) << 31));  // halves away from zero
  // An m just below 1 can round up to 2^31, which does not fit int32_t. Halving it and raising e
  // keeps the same value.
  if (q == (int64_t(1) << 31)) {
    q = int64_t(1) << 30;
    ++e;
  }
  *multiplier = int32_t(q);
  *exponent = e;
}

// Sets only the multiplier and the shifts; the zero point and activation bounds are left as they
// were. At most one shift is non-zero, and rightShift is stored as zero or negative, so users
// negate it. r = 3 gives e = 2, hence leftShift 2 and rightShift 0; r = 0.1 gives leftShift 0 and
// rightShift -3.
void makeOutputStage(double r, QuantizedOutputStage* stage) {
  int e = 0;
  quantizeMultiplier(r, &stage->multiplier, &e);
  stage->leftShift = e >= 0 ? e : 0;
  stage->rightShift = e < 0 ? e : 0;
}

// Maps real activation limits to uint8 codes: type 1 bounds below at 0, type 2 to [-1, 1], type 3
// to [0, 6], and other values keep 0 .. 255. With type 3, scale 0.5 and zero point 10, 6 / 0.5 =
// 12, so the range is 10 .. 22.
void quantizedActivationRange(int activationType, int32_t zeroPoint, float scale, int32_t* lo, int32_t* hi) {
  auto quantize = [&](float f) {
    const double v = std::round(double(f / scale));  // halves away from zero
    const double q = double(zeroPoint) + v;
    // A tiny or zero scale makes the quotient huge or infinite. The clamp happens in double
    // because converting an out-of-range double to int32_t is undefined.
    return int32_t(std::max(-2147483648.0, std::min(2147483647.0, q)));
  };
  *lo = 0;
  *hi = 255;
  if (activationType == 1) {
    *lo = std::max(zeroPoint, 0);
  } else if (activationType == 2) {
    *lo = std::max(0, quantize(-1.0f));
    *hi = std::min(quantize(1.0f), 255);
  } else if (activationType == 3) {
    *lo = std::max(zeroPoint, 0);
    *hi = std::min(quantize(6.0f), 255);
  }
}

namespace {

// exp on [-1/4, 0): a fourth-order expansion around -1/8; a in Q0.31.
int32_t expOnQuarterInterval(int32_t a) {
  const int32_t constantTerm = 1895147668;  // exp(-1/8)
  const int32_t oneThird = 715827883;
  // Recentring puts x in [-1/8, 1/8), where the short series converges quickly; 2^28 / 2^31 is
  // 1/8.
  const int32_t x = a + (1 << 28);  // a + 1/8
  const int32_t x2 = fixedMulHigh(x, x);
  const int32_t x3 = fixedMulHigh(x2, x);
  const int32_t x4 = fixedMulHigh(x2, x2);
  const int32_t x4Over4 = fixedDivPow2(x4, 2);
  // Nested form of x^2/2 + x^3/6 + x^4/24. The series' leading 1 cannot be held in Q0.31, so the
  // return line adds constantTerm itself instead of multiplying by 1 + x + poly.
  const int32_t poly = fixedDivPow2(fixedMulHigh(x4Over4 + x3, oneThird) + x2, 1);
  return constantTerm + fixedMulHigh(constantTerm, x + poly);
}

}  // namespace

// Computes exp(a) for a <= 0, with a holding integerBits integer bits, as Q0.31. It splits a into
// a part in [-1/4, 0) and a multiple of 1/4, then multiplies in one stored factor per set bit of
// that multiple. For a = -1 the parts are -1/4 and 3/4 = 1/2 + 1/4, giving exp(-1/4) x exp(-1/2) x
// exp(-1/4).
int32_t fixedPointExpNegative(int32_t a, int integerBits) {
  const int fractionalBits = 31 - integerBits;
  const int32_t oneQuarter = int32_t(1) << (fractionalBits - 2);
  const int32_t mask = oneQuarter - 1;
  const int32_t modQuarterMinusQuarter = (a & mask) - oneQuarter;
  int32_t result = expOnQuarterInterval(fixedShlSat(modQuarterMinusQuarter, integerBits));
  const int32_t remainder = modQuarterMinusQuarter - a;
  // exp(-2^k) for k = -2 .. 4 in Q0.31.
  static const int32_t kFactors[7] = {1672461947, 1302514674, 790015084, 290630308, 39332535, 720401, 242};
  for (int k = -2; k <= 4; ++k) {
    // Bit fractionalBits + k would reach the sign bit at k = integerBits, so the loop stops before
    // that shift.
    if (integerBits <= k) break;
    const int32_t bit = int32_t(1) << (fractionalBits + k);
    if (remainder & bit) result = fixedMulHigh(result, kFactors[k + 2]);
  }
  // The factors cover multiples up to 31.75, so wider formats need this cut-off. The callers here
  // pass 4 or 5 and do not enter it.
  if (integerBits > 5) {
    // exp below -32 is 0 in Q0.31.
    const int64_t clampAt = -(int64_t(1) << (fractionalBits + 5));
    if (int64_t(a) < clampAt) result = 0;
  }
  // For a = 0 the split gives a remainder of -1/4, whose bits would select wrong factors. The
  // largest Q0.31 value stands for 1 instead.
  return a == 0 ? std::numeric_limits<int32_t>::max() : result;
}

void fixedPointExpNegativeX4(const int32_t* a, int32_t* out) {
  for (int l = 0; l < 4; ++l) out[l] = fixedPointExpNegative(a[l], 4);
}

// Returns 1 / (1 + x) for x in [0, 1], both in Q0.31, by Newton-Raphson division on d = (1 + x) /
// 2, which lies in [1/2, 1]. For x = 0, d is 1/2, v tends to 2 and the final shift saturates just
// below 1; for x near 1 the result is about 2^30, or one half.
int32_t reciprocalOfOnePlus(int32_t x) {
  // Half the denominator, (x + 1) / 2, rounded: Q0.31.
  const int64_t sum = int64_t(x) + int64_t(std::numeric_limits<int32_t>::max());
  const int32_t halfDenominator = int32_t((sum + (sum >= 0 ? 1 : -1)) / 2);
  const int32_t c48Over17 = 1515870810;     // Q2.29
  const int32_t cNeg32Over17 = -1010580540;  // Q2.29
  int32_t v = c48Over17 + fixedMulHigh(halfDenominator, cNeg32Over17);
  const int32_t oneQ2 = int32_t(1) << 29;
  // Each step v += v x (1 - d x v) squares the relative error. The linear first guess is within
  // 1/17, so three steps reach about 1.4e-10, finer than the Q2.29 resolution.
  for (int i = 0; i < 3; ++i) {
    const int32_t hdTimesV = fixedMulHigh(halfDenominator, v);  // Q2
    const int32_t oneMinus = oneQ2 - hdTimesV;
    v = v + fixedShlSat(fixedMulHigh(v, oneMinus), 2);  // Q4 product back to Q2
  }
  // v approximates 1 / (2 x halfDenominator) scaled: read as Q1, then Q0.
  return fixedShlSat(v, 1);
}

// Takes Q4.27 and returns Q0.31. Only 1 / (1 + exp(-|a|)) is evaluated; negative inputs use
// logistic(-x) = 1 - logistic(x). Zero returns exactly one half.
int32_t fixedPointLogistic(int32_t a) {
  if (a == 0) return int32_t(1) << 30;
  // Negating the minimum int32_t would overflow, so its magnitude is taken as the maximum.
  const int32_t magnitude = a > 0 ? a : (a == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : -a);
  const int32_t p = reciprocalOfOnePlus(fixedPointExpNegative(-magnitude, 4));
  return a > 0 ? p : std::numeric_limits<int32_t>::max() - p;
}

// Each lane has its own three scales, repeated for every group of four. The scaled sum is cut
// toward zero, not rounded: 3.7 gives 3 and -3.7 gives -3.
void eltwiseInt8AddC4(int8_t* dst, const int8_t* a, const int8_t* b, const float* scaleA, const float* scaleB,
                      const float* outputScale, size_t groups) {
  for (size_t g = 0; g < groups; ++g) {
    for (int l = 0; l < 4; ++l) {
      const size_t i = g * 4 + l;
      const float v = (float(a[i]) * scaleA[l] + float(b[i]) * scaleB[l]) * outputScale[l];
      const float t = std::trunc(v);
      // NaN (from a model's scales) gives 0, as the vector conversion does.
      dst[i] = int8_t(t > 127.0f ? 127 : (t < -128.0f ? -128 : (t == t ? int(t) : 0)));
    }
  }
}

namespace {

// The part of a window (origin s, extent k) that lies inside [0, n).
inline void windowSpan(int s, int k, int n, int* first, int* end) {
  *first = std::max(0, -s);
  *end = std::min(k, n - s);
}

// Shared pooling loop over channel-last data: combine folds each in-bounds sample into acc, and
// finish receives the total and the number of positions n. With kernel 3, padding 1 and oy = 0, sy
// is -1 and the span is 1 .. 3, so rows 0 and 1 are read.
template <typename Combine, typename Finish, typename Acc>
void poolInt8(const int8_t* src, int8_t* dst, const Int8PoolGeometry& g, Acc initial, Combine combine,
              Finish finish) {
  constexpr int kBlock = 128;
  Acc acc[kBlock];
  for (int oy = 0; oy < g.outputHeight; ++oy) {
    const int sy = oy * g.strideY - g.padY;
    int y0, y1;
    windowSpan(sy, g.kernelY, g.inputHeight, &y0, &y1);
    for (int ox = 0; ox < g.outputWidth; ++ox) {
      const int sx = ox * g.strideX - g.padX;
      int x0, x1;
      windowSpan(sx, g.kernelX, g.inputWidth, &x0, &x1);
      // Both extents are held at zero first; otherwise two negative spans would multiply to a
      // positive count.
      const int n = std::max(0, y1 - y0) * std::max(0, x1 - x0);
      int8_t* out = dst + (size_t(oy) * g.outputWidth + ox) * g.channels;
      // Channels go through in blocks so the accumulators fit a fixed stack array; 300 channels
      // run as 128, 128 and 44, each block rescanning the window.
      for (int c0 = 0; c0 < g.channels; c0 += kBlock) {
        const int cn = std::min(kBlock, g.channels - c0);
        std::fill(acc, acc + cn, initial);
        for (int ky = y0; ky < y1; ++ky) {
          for (int kx = x0; kx < x1; ++kx) {
            const int8_t* in = src + (size_t(sy + ky) * g.inputWidth + size_t(sx + kx)) * g.channels + c0;
            for (int c = 0; c < cn; ++c) acc[c] = combine(acc[c], in[c]);
          }
        }
        for (int c = 0; c < cn; ++c) out[c0 + c] = finish(acc[c], n);
      }
    }
  }
}

}  // namespace

// Starting from -128 leaves any sample able to win, and a window wholly in the padding yields
// -128.
void maxPoolInt8NHWC(const int8_t* src, int8_t* dst, const Int8PoolGeometry& g) {
  poolInt8<>(
      src, dst, g, int8_t(-128), [](int8_t a, int8_t v) { return std::max(a, v); },
      [](int8_t a, int) { return a; });
}

// The divisor is the count of in-bounds positions, so padding does not pull the average toward
// zero.
void averagePoolInt8NHWC(const int8_t* src, int8_t* dst, const Int8PoolGeometry& g) {
  // 32-bit sums: exact for any window (16-bit lanes hold 256 positions).
  poolInt8<>(
      src, dst, g, int32_t(0), [](int32_t a, int8_t v) { return a + int32_t(v); },
      [](int32_t sum, int n) {
        if (n == 0) return int8_t(0);
        const int32_t half = n / 2;
        // Integer division truncates, so half the divisor is added with the sign of the sum: -5
        // over 2 becomes -6 / 2 = -3.
        const int32_t r = sum > 0 ? (sum + half) / n : (sum - half) / n;  // ties away from zero
        return int8_t(std::max(-128, std::min(127, r)));
      });
}

// Data is stored as planes of four interleaved channels, with C rounded up, so both buffers need
// room for the padding lanes, which are averaged too. Batch and channel counts come from inputDims
// alone.
void averagePoolUint8C4(const uint8_t* src, const int32_t* inputDims, int strideX, int strideY, int padX, int padY,
                        int kernelX, int kernelY, int outputMin, int outputMax, uint8_t* dst,
                        const int32_t* outputDims) {
  const int batch = inputDims[0], H = inputDims[1], W = inputDims[2], C = inputDims[3];
  const int OH = outputDims[1], OW = outputDims[2];
  const int blocks = (C + 3) / 4;
  const size_t inImage = size_t(H) * W * blocks * 4, outImage = size_t(OH) * OW * blocks * 4;
  for (int b = 0; b < batch; ++b) {
    for (int z = 0; z < blocks; ++z) {
      const uint8_t* plane = src + b * inImage + size_t(z) * H * W * 4;
      uint8_t* out = dst + b * outImage + size_t(z) * OH * OW * 4;
      for (int oy = 0; oy < OH; ++oy) {
        const int y0 = oy * strideY - padY;
        int r0, r1;
        windowSpan(y0, kernelY, H, &r0, &r1);
        for (int ox = 0; ox < OW; ++ox) {
          const int x0 = ox * strideX - padX;
          int c0, c1;
          windowSpan(x0, kernelX, W, &c0, &c1);
          const int count = std::max(0, r1 - r0) * std::max(0, c1 - c0);
          uint32_t sum[4] = {0, 0, 0, 0};
          for (int r = r0; r < r1; ++r)
            for (int c = c0; c < c1; ++c) {
              const uint8_t* p = plane + (size_t(y0 + r) * W + size_t(x0 + c)) * 4;
              for (int l = 0; l < 4; ++l) sum[l] += p[l];
            }
          for (int l = 0; l < 4; ++l) {
            // Rounds halves up: a sum of 10 over 4 gives 12 / 4 = 3. An empty window gives 0,
            // which the bounds below may still raise.
            int avg = count > 0 ? int((sum[l] + uint32_t(count / 2)) / uint32_t(count)) : 0;
            avg = std::min(avg, outputMax);
            avg = std::max(avg, outputMin);
            out[(size_t(oy) * OW + ox) * 4 + l] = uint8_t(avg);
          }
        }
      }
    }
  }
}

// Inputs farther than rangeRadius from the zero point go straight to 0 or 255; those exactly at
// the radius are computed.
void logisticUint8(const uint8_t* src, size_t count, int32_t zeroPoint, int32_t rangeRadius, int32_t multiplier,
                   int32_t leftShift, uint8_t* dst) {
  for (size_t i = 0; i < count; ++i) {
    const int32_t d = int32_t(src[i]) - zeroPoint;
    if (d < -rangeRadius) {
      dst[i] = 0;
    } else if (d > rangeRadius) {
      dst[i] = 255;
    } else {
      // Plain shift (the radius keeps d x 2^leftShift in range).
      const int32_t scaled = int32_t(uint32_t(d) << (leftShift > 0 ? leftShift : 0));
      const int32_t r = fixedMulHigh(scaled, multiplier);
      // Shifting Q0.31 by 23 leaves units of 1/256: one half becomes 128, and values near 1 round
      // to 256, hence the cap at 255.
      const int32_t o = fixedDivPow2(fixedPointLogistic(r), 23);
      dst[i] = uint8_t(o >= 256 ? 255 : (o < 0 ? 0 : o));
    }
  }
}

// Handles each row in two passes: the first sums exp of every entry's scaled distance below the
// row maximum, the second multiplies each exp by the reciprocal of that sum. Entries below diffMin
// are left out of the sum and written as 0, so both passes must use the same test.
void softmaxUint8(const uint8_t* src, size_t rows, size_t depth, int32_t multiplier, int32_t shift, int32_t diffMin,
                  uint8_t* dst) {
  const int s = shift > 0 ? shift : 0;
  for (size_t row = 0; row < rows; ++row) {
    const uint8_t* in = src + row * depth;
    uint8_t* out = dst + row * depth;
    uint8_t maxValue = 0;
    for (size_t i = 0; i < depth; ++i) maxValue = std::max(maxValue, in[i]);
    int32_t sum = 0;  // Q12.19
    for (size_t i = 0; i < depth; ++i) {
      const int32_t d = int32_t(in[i]) - int32_t(maxValue);
      if (d >= diffMin) {
        const int32_t scaled = fixedMulHigh(fixedShlSat(d, s), multiplier);
        // Dropping 12 bits leaves headroom: a term is at most 2^19, so up to 4095 entries equal to
        // the maximum fit the sum.
        sum += fixedDivPow2(fixedPointExpNegative(scaled, 5), 12);
      }
    }
    // Normalises the sum to (1 + f) x 2^(31 - h), so that f can go to reciprocalOfOnePlus as
    // Q0.31.
    int h = 0;
    for (uint32_t v = uint32_t(sum); h < 32 && (v & 0x80000000u) == 0; v <<= 1) ++h;
    const uint32_t shifted = h >= 32 ? 0u : (uint32_t(sum) << h);
    const int32_t scale = reciprocalOfOnePlus(int32_t(shifted - 0x80000000u));
    for (size_t i = 0; i < depth; ++i) {
      const int32_t d = int32_t(in[i]) - int32_t(maxValue);
      if (d >= diffMin) {
        const int32_t scaled = fixedMulHigh(fixedShlSat(d, s), multiplier);
        const int32_t e = fixedPointExpNegative(scaled, 5);
        // The shift undoes the normalisation and scales to 1/256 units. Two equal entries give sum
        // 2^20, h = 11 and f = 0, so each result is about 2^31 >> 24 = 128.
        const int32_t o = fixedDivPow2(fixedMulHigh(scale, e), 35 - h);
        out[i] = uint8_t(std::max(0, std::min(255, o)));
      } else {
        out[i] = 0;
      }
    }
  }
}

// Packs 16 channels per pixel and 64 bytes per depth step, so pixels must not exceed 4. The signed
// sample sum times factor is kept for tfQuantizedGemmTile, where subtracting it equals lowering
// each weight by factor: sample 3, weight 10, factor 4 gives 30 - 12 = 3 x 6.
void tfQuantizedPrepareSource(int32_t* pixelSums, int8_t* tile, const uint8_t* src, size_t channelBlockStride,
                              size_t srcDepthQuad, size_t pixels, int32_t factor) {
  for (size_t p = 0; p < pixels; ++p) {
    uint32_t sum = 0;
    for (size_t d = 0; d < srcDepthQuad; ++d)
      for (size_t j = 0; j < 4; ++j) {
        const uint8_t* s = src + (4 * d + j) * channelBlockStride + 4 * p;
        for (size_t l = 0; l < 4; ++l) {
          const int v = int(s[l]) - 128;
          tile[d * 64 + 16 * p + 4 * j + l] = int8_t(v);
          sum += uint32_t(v);
        }
      }
    pixelSums[p] = int32_t(uint32_t(factor) * sum);
  }
}

// Works on all four pixels whatever count was packed, so tile and pixelSums must have room for
// four. Each 64-byte weight step holds 16 inputs for each of four output channels.
void tfQuantizedGemmTile(int32_t* dst, const int8_t* tile, const int8_t* weight, const int32_t* pixelSums,
                         size_t srcDepthQuad, size_t dstStep, size_t dstDepthQuad) {
  for (size_t z = 0; z < dstDepthQuad; ++z) {
    const int8_t* w = weight + z * srcDepthQuad * 64;
    uint32_t acc[4][4] = {};  // wraps as 32-bit accumulators do
    for (size_t d = 0; d < srcDepthQuad; ++d) {
      const int8_t* t = tile + d * 64;
      const int8_t* wd = w + d * 64;
      for (int p = 0; p < 4; ++p)
        for (int c = 0; c < 4; ++c) {
          int32_t s = 0;
          for (int l = 0; l < 16; ++l) s += int32_t(t[16 * p + l]) * int32_t(wd[16 * c + l]);
          acc[p][c] += uint32_t(s);
        }
    }
    // dstStep counts bytes, not int32_t elements, hence the detour through a byte pointer.
    int32_t* out = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(dst) + z * dstStep);
    for (int p = 0; p < 4; ++p)
      for (int c = 0; c < 4; ++c) out[4 * p + c] = int32_t(acc[p][c] - uint32_t(pixelSums[p]));
  }
}

// Both strides are in bytes, and each block uses its own four bias values for all its pixels.
void tfQuantizedRequantize(uint8_t* dst, const int32_t* src, const int32_t* bias, size_t blocks, size_t pixels,
                           size_t dstStride, size_t srcStride, const QuantizedOutputStage* stage) {
  for (size_t z = 0; z < blocks; ++z) {
    const int32_t* s = reinterpret_cast<const int32_t*>(reinterpret_cast<const uint8_t*>(src) + z * srcStride);
    uint8_t* d = dst + z * dstStride;
    for (size_t p = 0; p < pixels; ++p)
      for (size_t c = 0; c < 4; ++c)
        d[4 * p + c] = requantizeUint8(int32_t(uint32_t(s[4 * p + c]) + uint32_t(bias[4 * z + c])), *stage);
  }
}

// Differences span -255 .. 255, which needs int16_t. Both row steps are in bytes, unlike the
// depthwise steps, which count int16_t elements.
void widenUint8MinusZero(int16_t* dst, const uint8_t* src, uint8_t zeroPoint, size_t pixels, size_t rows,
                         size_t dstRowStep, size_t srcRowStep) {
  for (size_t r = 0; r < rows; ++r) {
    int16_t* d = reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(dst) + r * dstRowStep);
    const uint8_t* s = src + r * srcRowStep;
    for (size_t i = 0; i < pixels * 4; ++i) d[i] = int16_t(int(s[i]) - int(zeroPoint));
  }
}

namespace {

// Four lanes of sum(src x weight) over a fw x fh window, wrapping in 32 bits.
// Kept scalar: g++ 12's loop vectoriser for aarch64 turns this loop (in this
// and in simpler forms) into code that steps over two taps per iteration but
// multiplies only the first, so every second tap of a row was lost.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-vectorize")))
#endif
void windowSums(int32_t* acc, const int16_t* src, const int16_t* weight, size_t fw, size_t fh,
                const QuantizedDepthwiseParams* p) {
  // Unsigned accumulators make overflow wrap; signed overflow would be undefined. A single int16
  // product is at most 2^30 and fits int32_t.
  uint32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  for (size_t ky = 0; ky < fh; ++ky) {
    const int16_t* s = src + ky * p->dilateYStep;
    const int16_t* w = weight + ky * p->weightRowStep;
    for (size_t kx = 0; kx < fw; ++kx, s += p->dilateXStep, w += 4) {
      a0 += uint32_t(int32_t(s[0]) * int32_t(w[0]));
      a1 += uint32_t(int32_t(s[1]) * int32_t(w[1]));
      a2 += uint32_t(int32_t(s[2]) * int32_t(w[2]));
      a3 += uint32_t(int32_t(s[3]) * int32_t(w[3]));
    }
  }
  acc[0] = int32_t(a0);
  acc[1] = int32_t(a1);
  acc[2] = int32_t(a2);
  acc[3] = int32_t(a3);
}

}  // namespace

// Reads the full kernel for every output with no bounds check, so each window must lie inside the
// source.
void quantizedDepthwiseLine(uint8_t* dst, const int16_t* src, const int16_t* weight, size_t width,
                            const QuantizedDepthwiseParams* p, const int32_t* bias) {
  for (size_t x = 0; x < width; ++x) {
    const int16_t* origin = src + x * p->sourcePixelStep;
    int32_t acc[4];
    windowSums(acc, origin, weight, p->kernelX, p->kernelY, p);
    for (int l = 0; l < 4; ++l) dst[x * 4 + l] = requantizeUint8(int32_t(uint32_t(acc[l]) + uint32_t(bias[l])), p->stage);
  }
}

// Takes its own window size fw x fh, so a caller can pass a window cut at the border, with src and
// weight already moved to its first tap.
void quantizedDepthwisePixel(uint8_t* dst, const int16_t* src, const int16_t* weight, size_t fw, size_t fh,
                             const QuantizedDepthwiseParams* p, const int32_t* bias) {
  int32_t acc[4];
  windowSums(acc, src, weight, fw, fh, p);
  const QuantizedOutputStage& s = p->stage;
  for (int l = 0; l < 4; ++l) {
    // Multiplying before the left shift affects rounding. With value 1, multiplier 2^30 and
    // leftShift 1, this order gives 1 then 2, while shifting first would give 1.
    int32_t v = fixedMulHigh(int32_t(uint32_t(acc[l]) + uint32_t(bias[l])), s.multiplier);
    v = fixedShlSat(v, s.leftShift);
    v = fixedDivPow2(v, -s.rightShift);
    // The zero point is added in 64 bits so that a saturated value cannot overflow.
    int64_t r = int64_t(v) + s.outputZeroPoint;
    r = std::max<int64_t>(r, s.activationMin);
    r = std::min<int64_t>(r, s.activationMax);
    dst[l] = uint8_t(r < 0 ? 0 : (r > 255 ? 255 : r));
  }
}

// ---- Cubic line kernels ----

namespace {

// Keys weights with a = -0.75. The outer terms' 3.75 d^2 and the cubic term
// of w2 are formed in double precision and rounded to float once; the rest
// stays in float. Resized images depend on these exact roundings.
inline void cubicWeights(float t, float w[4]) {
  // Distances from the sample point to its four neighbours. At t = 0 the weights are 0, 1, 0, 0;
  // at t = 0.5 they are -0.09375, 0.59375, 0.59375, -0.09375.
  const float d0 = 1.0f + t, d1 = t, d2 = 1.0f - t, d3 = 2.0f - t;
  w[0] = -0.75f * d0 * d0 * d0 + float(3.75 * double(d0) * double(d0)) - 6.0f * d0 + 3.0f;
  w[1] = 1.25f * d1 * d1 * d1 - 2.25f * d1 * d1 + 1.0f;
  w[2] = float(1.25 * double(d2) * double(d2) * double(d2)) - 2.25f * d2 * d2 + 1.0f;
  w[3] = -0.75f * d3 * d3 * d3 + float(3.75 * double(d3) * double(d3)) - 6.0f * d3 + 3.0f;
}

// Each fused step rounds once, so plain multiply-and-add or another order of terms could change
// the last bits.
inline void cubicBlend(const float* p0, const float* p1, const float* p2, const float* p3, const float w[4],
                       float* out) {
  for (int l = 0; l < 4; ++l) {
    float acc = p0[l] * w[0];
    acc = std::fmaf(p1[l], w[1], acc);
    acc = std::fmaf(p2[l], w[2], acc);
    acc = std::fmaf(p3[l], w[3], acc);
    out[l] = acc;
  }
}

}  // namespace

FloatC4 cubicCombineC4(const float* p0, const float* p1, const float* p2, const float* p3, float t) {
  float w[4];
  cubicWeights(t, w);
  FloatC4 r;
  cubicBlend(p0, p1, p2, p3, w, r.v);
  return r;
}

// Each output has its own fraction and four source pixel indices. Nothing is clamped here, so the
// indices must already be non-negative and inside the row.
void cubicResampleRowC4(const float* source, float* dst, const int32_t* index, const float* fraction,
                        size_t count) {
  for (size_t i = 0; i < count; ++i) {
    float w[4];
    cubicWeights(fraction[i], w);
    const int32_t* k = index + 4 * i;
    cubicBlend(source + size_t(k[0]) * 4, source + size_t(k[1]) * 4, source + size_t(k[2]) * 4,
               source + size_t(k[3]) * 4, w, dst + 4 * i);
  }
}

void cubicBlendLinesC4(float* dst, const float* line0, const float* line1, const float* line2, const float* line3,
                       const float* t, size_t count) {
  // Returning first means t is not read for an empty line. Otherwise one fraction serves the whole
  // line, and its weights are computed once.
  if (count == 0) return;
  float w[4];
  cubicWeights(*t, w);
  for (size_t i = 0; i < count; ++i) {
    const size_t o = 4 * i;
    cubicBlend(line0 + o, line1 + o, line2 + o, line3 + o, w, dst + o);
  }
}

}  // namespace hnq
